// Focus: on a history made from schema/postgresql_partitioned.sql, 30 partitions of jobs by
// JOB_NUMBER and of requests by SUBMIT_TIME, which of the statements the view runs the planner
// confines to the partitions they read (pruned when planned), as EXPLAIN of the very statement
// texts shows. A statement that plans every partition costs planning and locks for each of them
// on every run; the cases say which ones do, so that a change either way is seen.
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_view/page_fixture.h"

namespace histview::test {
namespace {

constexpr int kPartitions = 30;
constexpr int kJobsPerPartition = 1000;

class PartitionsTest : public PageFixture {
  public:
    // For the cases' steps.
    using PageFixture::Fetch;
    using PageFixture::View;

  protected:
    void SetUp() override {
        if (GetParam() != Engine::PostgreSQL)
            GTEST_SKIP() << "declarative partitions of PostgreSQL";
        PageFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::vector<std::wstring> arrSql = {L"drop table AgentSS0_12JOBHISTORY",
                                            L"drop table AgentSS0_12REQUESTHISTORY",
                                            L"drop table AgentSS0_12APP_REPORT_FIELD"};
        for (const std::wstring& str : SchemaStatements("postgresql_partitioned.sql"))
            arrSql.push_back(str);
        for (int i = 0; i < kPartitions; ++i) {
            const std::wstring strN = std::to_wstring(i);
            arrSql.push_back(L"create table AgentSS0_12JOBHISTORY_p" + strN +
                             L" partition of AgentSS0_12JOBHISTORY for values from (" +
                             std::to_wstring(i * kJobsPerPartition + 1) + L") to (" +
                             std::to_wstring((i + 1) * kJobsPerPartition + 1) + L")");
            arrSql.push_back(L"create table AgentSS0_12REQUESTHISTORY_p" + strN +
                             L" partition of AgentSS0_12REQUESTHISTORY for values from "
                             L"(timestamp '2024-01-01' + interval '" +
                             strN + L" day') to (timestamp '2024-01-01' + interval '" +
                             std::to_wstring(i + 1) + L" day')");
        }
        // A job every 86.4 s and a request every 864 s: the partitions' ranges are full.
        arrSql.push_back(
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, StartTime) select n, "
            L"'app' || (n % 3), timestamp '2024-01-01' + (n - 1) * interval '86.4 second' from "
            L"generate_series(1, " +
            std::to_wstring(kPartitions * kJobsPerPartition) + L") n");
        arrSql.push_back(
            L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, JDName) select "
            L"timestamp '2024-01-01' + (n - 1) * interval '864 second', 'R' || lpad(n::text, 5, "
            L"'0'), 'app' || (n % 3) from generate_series(1, 3000) n");
        ASSERT_TRUE(m_pDb->ExecAll(arrSql));
        ASSERT_TRUE(m_pDb->Exec(L"analyze"));
    }

    // The partitions that the plan of the view's last statement reads.
    std::set<std::wstring> PlannedPartitions() {
        CString strSql;
        View().GetSql(strSql);
        m_strLastSql = strSql.str();
        // A job delete ends with its report rows, under the same condition as the jobs'.
        const std::wstring strReports = L"delete from AgentSS0_12APP_REPORT_FIELD ";
        if (m_strLastSql.rfind(strReports, 0) == 0)
            m_strLastSql =
                L"delete from AgentSS0_12JOBHISTORY " + m_strLastSql.substr(strReports.size());
        std::set<std::wstring> setParts;
        const std::wregex part(L"agentss0_12(?:job|request)history_(?:p\\d+|default)");
        for (const auto& row : m_pDb->Query(L"explain " + m_strLastSql)) {
            const std::wstring strLine = row.at(0).value_or(L"");
            for (auto it = std::wsregex_iterator(strLine.begin(), strLine.end(), part);
                 it != std::wsregex_iterator(); ++it)
                setParts.insert(it->str());
        }
        return setParts;
    }
    std::wstring m_strLastSql;
};

TEST_P(PartitionsTest, WhichStatementsPlanOnlyThePartitionsTheyRead) {
    struct Case {
        const char* pszWhat;
        unsigned int nMode;
        std::function<void(PartitionsTest&)> run;
        bool bPruned;  // at most two partitions planned
    };
    const int nJobs = kPartitions * kJobsPerPartition;
    const std::vector<Case> arrCases = {
        // Page windows are key ranges: pruned, at either end and in the middle.
        {"job page at the top", JOB_MODE, [](PartitionsTest& t) { t.Fetch(0, 20, 1, 1); }, true},
        {"job page in the middle", JOB_MODE, [](PartitionsTest& t) { t.Fetch(15000, 20); }, true},
        {"job page at the end", JOB_MODE, [nJobs](PartitionsTest& t) { t.Fetch(nJobs - 20, 20); },
         true},
        {"job details", JOB_MODE,
         [](PartitionsTest& t) {
             CStringArray arr;
             t.View().GetJobRecordDetails(12345, arr, CString(), nullptr);
         },
         true},
        {"job delete by key", JOB_MODE,
         [](PartitionsTest& t) { t.View().DeleteRecord(12346, L"JOB_NUMBER", 1); }, true},
        {"job delete of a key range", JOB_MODE,
         [](PartitionsTest& t) { t.View().DeleteRecords(12400, 12390, 1, L"JOB_NUMBER", 1); },
         true},
        // The edges and the count: open at one end, they plan every partition (an ordered
        // append stops after the first, but planning and locks cover all).
        {"follow's highest key", JOB_MODE,
         [](PartitionsTest& t) {
             int n = 0;
             t.View().FollowNewRecords(n);
         },
         false},
        {"job count", JOB_MODE, [](PartitionsTest& t) { t.View().GetTotalRecords(1, 1); }, false},
        {"lowest job number under a start-time filter", JOB_MODE,
         [](PartitionsTest& t) {
             JobFilter* p = t.View().GetJobFilter();
             p->SetStartAfterFilter(FILTER_ONLY);
             p->SetStartAfterValue(LocalTime(2024, 1, 20, 0, 0, 0));
             t.View().GetMinRecordKey(1, 1);
             p->SetStartAfterFilter(FILTER_OFF);
         },
         false},
        // Request pages are bounded at one end and by their row limit: every partition is
        // planned, and the ordered append reads only the first ones it needs.
        {"request page at the top", REQUEST_MODE, [](PartitionsTest& t) { t.Fetch(0, 20, 1, 1); },
         false},
        {"request page in the middle", REQUEST_MODE, [](PartitionsTest& t) { t.Fetch(1500, 20); },
         false},
        {"request page at the end", REQUEST_MODE, [](PartitionsTest& t) { t.Fetch(2980, 20); },
         false},
        // The request history is partitioned by time; the id alone names no partition.
        {"request details by id", REQUEST_MODE,
         [](PartitionsTest& t) {
             CStringArray arr;
             t.View().GetRequestRecordDetails(L"R01234", arr, CString(), nullptr);
         },
         false},
        {"request delete by id", REQUEST_MODE,
         [](PartitionsTest& t) { t.View().DeleteRecord(CString(L"R01235"), L"REQUEST_ID", 1); },
         false},
        {"request count", REQUEST_MODE, [](PartitionsTest& t) { t.View().GetTotalRecords(1, 1); },
         false},
    };
    for (const Case& c : arrCases) {
        SCOPED_TRACE(c.pszWhat);
        if (!m_pView || m_pView->GetMode() != c.nMode) {
            MakeView(c.nMode);
            Fetch(0, 20, 1, 1);
        }
        c.run(*this);
        const std::set<std::wstring> setParts = PlannedPartitions();
        EXPECT_FALSE(setParts.empty()) << m_strLastSql;
        EXPECT_EQ(setParts.size() <= 2, c.bPruned)
            << setParts.size() << " partitions planned: " << m_strLastSql;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, PartitionsTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace histview::test
