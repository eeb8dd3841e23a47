// Focus: pruning. What remains after a prune is exactly what the rule keeps, computed here by an
// SQL query of another form (a count of newer records per row, not a bound); running work stays
// unless asked for; report rows go with their jobs; the dry run counts what the run removes and
// changes nothing; a run stopped between batches (or refused by its archive) leaves whole batches
// and the same rule run again finishes, with every removed row handed to the archive first.
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_db.h"

namespace {

using histview::test::Engine;
using histview::test::TestDatabase;

const wchar_t* const kJobs = L"AgentSS0_12JOBHISTORY";
const wchar_t* const kRequests = L"AgentSS0_12REQUESTHISTORY";
const wchar_t* const kReports = L"AgentSS0_12APP_REPORT_FIELD";

DWORD Base() {
    return histview::test::LocalTime(2024, 1, 1, 0, 0, 0);
}
std::wstring Ts(DWORD n) {
    return L"{ts '" + histview::test::OdbcTime(n) + L"'}";
}
// The cutoffs of the cases: just after job 29 ended, just after job 55 ended, and the second of
// requests 20 and 21.
const DWORD kJobCut = 29 * 60 + 45;
const DWORD kLateJobCut = 55 * 60 + 45;
const DWORD kRequestCut = 10 * 60;

struct PruneCase {
    const char* pszName;
    unsigned int nMode;
    PruneRule rule;
    const wchar_t* pszOnlyApp;  // the filter: only this application; null: no filter
    // The records that go, as a condition on "t" (the history) with "k" for the newer records.
    std::wstring strGoes;
};

PruneRule Rule(int bByAge, DWORD nCut, int nKeep, int bPerApp, int bIncludeRunning) {
    PruneRule rule;
    rule.bByAge = bByAge;
    rule.nCutoff = Base() + nCut;
    rule.nKeep = nKeep;
    rule.bPerApp = bPerApp;
    rule.bIncludeRunning = bIncludeRunning;
    rule.nBudgetMs = 1;  // the smallest batches: several per case
    return rule;
}

std::wstring NewerJobs(const std::wstring& strWhere) {
    return L"(select count(*) from AgentSS0_12JOBHISTORY k where k.JOB_NUMBER > t.JOB_NUMBER" +
           strWhere + L")";
}
std::wstring NewerRequests(const std::wstring& strWhere) {
    return L"(select count(*) from AgentSS0_12REQUESTHISTORY k where (k.SUBMIT_TIME > "
           L"t.SUBMIT_TIME or (k.SUBMIT_TIME = t.SUBMIT_TIME and k.REQUEST_ID > t.REQUEST_ID))" +
           strWhere + L")";
}
const std::wstring kNotRunning =
    L" and (t.Status is null or t.Status not in ('Running', 'Queued'))";

std::vector<PruneCase> Cases() {
    return {
        {"JobsByAge", JOB_MODE, Rule(1, kJobCut, 0, 0, 0), nullptr,
         L"t.EndTime < " + Ts(Base() + kJobCut)},
        {"JobsByAgeWithRunning", JOB_MODE, Rule(1, kJobCut, 0, 0, 1), nullptr,
         L"(t.EndTime < " + Ts(Base() + kJobCut) + L" or (t.EndTime is null and t.StartTime < " +
             Ts(Base() + kJobCut) + L"))"},
        {"JobsKeepNewest", JOB_MODE, Rule(0, 0, 10, 0, 0), nullptr,
         L"t.EndTime is not null and " + NewerJobs(L"") + L" >= 10"},
        {"JobsKeepPerAppAndAge", JOB_MODE, Rule(1, kLateJobCut, 4, 1, 0), nullptr,
         L"t.EndTime < " + Ts(Base() + kLateJobCut) + L" and " +
             NewerJobs(L" and k.JDName = t.JDName") + L" >= 4"},
        {"JobsUnderFilter", JOB_MODE, Rule(1, kLateJobCut, 3, 0, 0), L"b",
         L"t.JDName = 'b' and t.EndTime < " + Ts(Base() + kLateJobCut) + L" and " +
             NewerJobs(L" and k.JDName = 'b'") + L" >= 3"},
        {"RequestsByAge", REQUEST_MODE, Rule(1, kRequestCut, 0, 0, 0), nullptr,
         L"t.SUBMIT_TIME < " + Ts(Base() + kRequestCut) + kNotRunning},
        {"RequestsKeepPerAppWithRunning", REQUEST_MODE, Rule(0, 0, 7, 1, 1), nullptr,
         NewerRequests(L" and k.JDName = t.JDName") + L" >= 7"},
        {"RequestsKeepNewest", REQUEST_MODE, Rule(0, 0, 5, 0, 0), nullptr,
         L"1=1" + kNotRunning + L" and " + NewerRequests(L"") + L" >= 5"},
    };
}

// Collects what a prune hands over, and may stop it.
struct RecordingSink : PruneSink {
    std::set<std::wstring> setArchivedKeys;
    long long nArchivedReports = 0;
    int nBatches = 0;
    int nStopAfter = -1;      // BatchDone answers 0 after this many batches
    int nRefuseArchive = -1;  // ArchiveRows answers 0 for this batch (from 1)
    int ArchiveRows(const PruneRows& rows) override {
        if (nBatches + 1 == nRefuseArchive)
            return 0;
        if (rows.strTable == kReports) {
            nArchivedReports += static_cast<long long>(rows.arrRows.size());
            return 1;
        }
        // The key column: JOB_NUMBER first, or REQUEST_ID second.
        const std::size_t nKey = rows.strTable == kJobs ? 0 : 1;
        for (const auto& row : rows.arrRows)
            setArchivedKeys.insert(row.at(nKey).str());
        return 1;
    }
    int BatchDone(const PruneBatch& batch) override {
        nBatches = batch.nBatch;
        return nStopAfter < 0 || nBatches < nStopAfter ? 1 : 0;
    }
};

class RetentionTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        Fill();
    }
    // A fresh database with the rows below, and a view on it.
    void Fill() {
        m_pView.reset();
        m_pDb.reset();  // one TestDatabase at a time
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        // Jobs 1-60 of applications a, b, c, each started a minute after the one before and ended
        // 30 s later; jobs 7, 33, 50 and 58 still run. Even jobs have two report rows.
        std::vector<std::wstring> arrJobs, arrReports, arrRequests;
        for (int n = 1; n <= 60; ++n) {
            const bool bRunning = n == 7 || n == 33 || n == 50 || n == 58;
            const std::wstring strApp = std::wstring(1, static_cast<wchar_t>(L'a' + n % 3));
            arrJobs.push_back(L"(" + std::to_wstring(n) + L", '" + strApp + L"', " +
                              Ts(Base() + n * 60) + L", " +
                              (bRunning ? std::wstring(L"NULL") : Ts(Base() + n * 60 + 30)) + L")");
            if (n % 2 == 0)
                for (const wchar_t* pszField : {L"f1", L"f2"})
                    arrReports.push_back(L"(" + std::to_wstring(n) + L", '" + pszField +
                                         L"', 'v')");
        }
        // Requests 1-40, two in each second (the pair orders them), of applications a and b; some
        // running or queued, one without a status.
        for (int n = 1; n <= 40; ++n) {
            wchar_t szId[8];
            std::swprintf(szId, 8, L"R%02d", n);
            const wchar_t* pszStatus = n % 10 == 3   ? L"'Running'"
                                       : n % 10 == 6 ? L"'Queued'"
                                       : n == 20     ? L"NULL"
                                                     : L"'Completed'";
            arrRequests.push_back(L"(" + Ts(Base() + (n / 2) * 60) + L", '" + szId + L"', '" +
                                  (n % 2 ? L"a" : L"b") + L"', " + pszStatus + L")");
        }
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, StartTime, EndTime) values",
            arrJobs));
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12APP_REPORT_FIELD (JOB_NUMBER, FIELD_NAME, FIELD_VALUE) values",
            arrReports));
        ASSERT_TRUE(
            m_pDb->InsertRows(L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, "
                              L"REQUEST_ID, JDName, Status) values",
                              arrRequests));
        m_pView = std::make_unique<CJobAbstraction>();
        m_pView->SetDeleteOnFallback(1);  // the test database is the default data source
    }

    std::vector<std::wstring> Keys(unsigned int nMode, const std::wstring& strWhere = L"") {
        std::vector<std::wstring> arr;
        const std::wstring strSql =
            nMode == JOB_MODE
                ? L"select JOB_NUMBER from AgentSS0_12JOBHISTORY t" + strWhere + L" order by 1"
                : L"select REQUEST_ID from AgentSS0_12REQUESTHISTORY t" + strWhere + L" order by 1";
        for (const auto& row : m_pDb->Query(strSql))
            arr.push_back(row.at(0).value());
        std::sort(arr.begin(), arr.end());  // as texts, for the set operations
        return arr;
    }
    void ApplyCase(const PruneCase& c) {
        m_pView->SetMode(c.nMode);
        JobFilter& jf = *m_pView->GetJobFilter();
        ReqFilter& rf = *m_pView->GetReqFilter();
        jf.ClearFilters();
        rf.ClearFilters();
        if (c.pszOnlyApp) {
            for (auto* pList : {jf.GetOnlyAppList(), rf.GetOnlyAppList()})
                pList->append(RWWString(c.pszOnlyApp));
            jf.SetAppFilter(FILTER_ONLY);
            rf.SetAppFilter(FILTER_ONLY);
        }
    }
    // Every report row of a job that remains is there, and none of a job that went.
    void ExpectReportsFollowJobs() {
        EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12APP_REPORT_FIELD r where not "
                                  L"exists (select 1 from AgentSS0_12JOBHISTORY j where "
                                  L"j.JOB_NUMBER = r.JOB_NUMBER)"),
                  0);
        EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12APP_REPORT_FIELD"),
                  2 * m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY where "
                                      L"JOB_NUMBER % 2 = 0"));
    }

    std::unique_ptr<TestDatabase> m_pDb;
    std::unique_ptr<CJobAbstraction> m_pView;
};

// Each rule: the dry run's figures, then the run, leave exactly what the rule keeps.
TEST_P(RetentionTest, LeavesExactlyWhatTheRuleKeeps) {
    for (const PruneCase& c : Cases()) {
        SCOPED_TRACE(c.pszName);
        Fill();
        ApplyCase(c);
        const std::vector<std::wstring> arrAll = Keys(c.nMode);
        const std::vector<std::wstring> arrGoes = Keys(c.nMode, L" where " + c.strGoes);
        ASSERT_FALSE(arrGoes.empty());
        ASSERT_LT(arrGoes.size(), arrAll.size());

        std::vector<PruneTableSummary> arrTables;
        ASSERT_EQ(m_pView->PreviewPrune(c.rule, arrTables), 1);
        ASSERT_EQ(arrTables.size(), c.nMode == JOB_MODE ? 2u : 1u);
        EXPECT_EQ(arrTables[0].nRows, static_cast<long long>(arrGoes.size()));
        if (c.nMode == JOB_MODE) {
            std::vector<long long> arrNumbers;
            for (const auto& s : arrGoes)
                arrNumbers.push_back(std::stoll(s));
            EXPECT_EQ(arrTables[0].strMinKey.str(),
                      std::to_wstring(*std::min_element(arrNumbers.begin(), arrNumbers.end())));
            EXPECT_EQ(arrTables[0].strMaxKey.str(),
                      std::to_wstring(*std::max_element(arrNumbers.begin(), arrNumbers.end())));
            long long nEven = 0;
            for (long long n : arrNumbers)
                nEven += n % 2 == 0;
            EXPECT_EQ(arrTables[1].nRows, 2 * nEven);
        }
        EXPECT_EQ(Keys(c.nMode), arrAll) << "the dry run changed nothing";

        RecordingSink sink;
        ASSERT_EQ(m_pView->Prune(c.rule, &sink, 0), 1);
        std::vector<std::wstring> arrKept;
        std::set_difference(arrAll.begin(), arrAll.end(), arrGoes.begin(), arrGoes.end(),
                            std::back_inserter(arrKept));
        EXPECT_EQ(Keys(c.nMode), arrKept);
        long long nRows = 0, nReports = 0;
        int nBatches = 0;
        m_pView->GetLastPruneCounts(nRows, nReports, nBatches);
        EXPECT_EQ(nRows, static_cast<long long>(arrGoes.size()));
        EXPECT_GT(nBatches, 1) << "a 1 ms budget runs small batches";
        EXPECT_EQ(sink.nBatches, nBatches);
        if (c.nMode == JOB_MODE)
            ExpectReportsFollowJobs();
        // Run again: nothing more goes.
        ASSERT_EQ(m_pView->Prune(c.rule, nullptr, 0), 1);
        EXPECT_EQ(Keys(c.nMode), arrKept);
    }
}

// Stopped after a batch, or refused by the archive before one, a prune leaves whole batches; the
// same rule again finishes, and the archive got every removed row before it went.
TEST_P(RetentionTest, InterruptedRunsResumeAndTheArchiveHoldsEveryRemovedRow) {
    for (unsigned int nMode : {JOB_MODE, REQUEST_MODE}) {
        SCOPED_TRACE(nMode == JOB_MODE ? "jobs" : "requests");
        Fill();
        m_pView->SetMode(nMode);
        const PruneRule rule = Rule(1, nMode == JOB_MODE ? kLateJobCut : kRequestCut * 2, 0, 0, 0);
        const std::vector<std::wstring> arrAll = Keys(nMode);
        const long long nReportsBefore =
            m_pDb->QueryInt(L"select count(*) from AgentSS0_12APP_REPORT_FIELD");
        RecordingSink sink;
        sink.nStopAfter = 1;
        EXPECT_EQ(m_pView->Prune(rule, &sink, 1), 0);
        long long nFirst = 0, nReports = 0;
        int nBatches = 0;
        m_pView->GetLastPruneCounts(nFirst, nReports, nBatches);
        EXPECT_EQ(nBatches, 1);
        EXPECT_EQ(static_cast<long long>(Keys(nMode).size()),
                  static_cast<long long>(arrAll.size()) - nFirst);
        sink.nStopAfter = -1;
        sink.nRefuseArchive = 2;  // the next run's first batch: refused, so nothing goes
        sink.nBatches = 1;
        EXPECT_EQ(m_pView->Prune(rule, &sink, 1), 0);
        m_pView->GetLastPruneCounts(nReports, nReports, nBatches);
        EXPECT_EQ(nBatches, 0);
        EXPECT_EQ(static_cast<long long>(Keys(nMode).size()),
                  static_cast<long long>(arrAll.size()) - nFirst);
        sink.nRefuseArchive = -1;
        ASSERT_EQ(m_pView->Prune(rule, &sink, 1), 1);

        const std::vector<std::wstring> arrLeft = Keys(nMode);
        std::vector<std::wstring> arrRemoved;
        std::set_difference(arrAll.begin(), arrAll.end(), arrLeft.begin(), arrLeft.end(),
                            std::back_inserter(arrRemoved));
        EXPECT_EQ(arrRemoved, std::vector<std::wstring>(sink.setArchivedKeys.begin(),
                                                        sink.setArchivedKeys.end()));
        if (nMode == JOB_MODE) {
            ExpectReportsFollowJobs();
            EXPECT_EQ(sink.nArchivedReports,
                      nReportsBefore -
                          m_pDb->QueryInt(L"select count(*) from AgentSS0_12APP_REPORT_FIELD"));
        }
    }
}

// An archived row is the only copy left once its batch is deleted: a Message of 1000 characters
// (several parts of a read, with characters of two, three and four bytes and a quote across their
// seams) and a report value of 255 two-byte characters reach the archive whole, then go.
TEST_P(RetentionTest, LongTextsAreArchivedWholeBeforeTheyGo) {
    const std::wstring strPattern = L"Zürich's job € \U0001F600 ";
    std::wstring strMessage;
    while (strMessage.size() < 1000)
        strMessage += strPattern;
    strMessage.resize(1000);
    std::wstring strValue(255, L'é');
    strValue[100] = L'\'';
    const auto Literal = [](std::wstring str) {
        for (std::size_t i = 0; (i = str.find(L'\'', i)) != std::wstring::npos; i += 2)
            str.insert(i, 1, L'\'');
        return L"'" + str + L"'";
    };
    ASSERT_TRUE(m_pDb->Exec(
        L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, StartTime, "
        L"EndTime, Message) values (61, 'a', " +
        Ts(Base() + 10) + L", " + Ts(Base() + 20) + L", " + Literal(strMessage) + L")"));
    ASSERT_TRUE(
        m_pDb->Exec(L"insert into AgentSS0_12APP_REPORT_FIELD (JOB_NUMBER, FIELD_NAME, "
                    L"FIELD_VALUE) values (61, 'long', " +
                    Literal(strValue) + L")"));
    struct TextSink : RecordingSink {
        std::wstring strMessage, strValue;
        int ArchiveRows(const PruneRows& rows) override {
            const auto Column = [&](const wchar_t* psz) {
                return std::find(rows.arrColumns.begin(), rows.arrColumns.end(), CString(psz)) -
                       rows.arrColumns.begin();
            };
            for (const auto& row : rows.arrRows) {
                if (row.at(Column(L"JOB_NUMBER")).str() != L"61")
                    continue;
                if (rows.strTable == kJobs)
                    strMessage = row.at(Column(L"Message")).str();
                else
                    strValue = row.at(Column(L"FIELD_VALUE")).str();
            }
            return RecordingSink::ArchiveRows(rows);
        }
    } sink;
    m_pView->SetMode(JOB_MODE);
    ASSERT_EQ(m_pView->Prune(Rule(1, kJobCut, 0, 0, 0), &sink, 1), 1);
    EXPECT_EQ(sink.strMessage, strMessage);
    EXPECT_EQ(sink.strValue, strValue);
    EXPECT_EQ(sink.setArchivedKeys.count(L"61"), 1u);
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY where JOB_NUMBER = 61"),
              0);
    EXPECT_EQ(
        m_pDb->QueryInt(L"select count(*) from AgentSS0_12APP_REPORT_FIELD where JOB_NUMBER = 61"),
        0);
}

// Refusals run nothing: a read-only view, and a rule with nothing to go by.
TEST_P(RetentionTest, RefusedPrunesRemoveNothing) {
    const std::vector<std::wstring> arrAll = Keys(JOB_MODE);
    m_pView->SetReadOnly(1);
    EXPECT_EQ(m_pView->Prune(Rule(1, kJobCut, 0, 0, 0), nullptr, 0), 0);
    m_pView->SetReadOnly(0);
    EXPECT_EQ(m_pView->Prune(Rule(0, 0, 0, 0, 0), nullptr, 0), 0);
    EXPECT_EQ(m_pView->Prune(Rule(0, 0, 0, 1, 0), nullptr, 0), 0);
    CString strState, strMessage;
    m_pView->GetLastError(strState, strMessage);
    EXPECT_NE(strMessage.str().find(L"nothing was removed"), std::wstring::npos);
    EXPECT_EQ(Keys(JOB_MODE), arrAll);
}

// A PostgreSQL history partitioned by job number: a partition whose rows all go is dropped whole
// with its jobs' report rows; one holding a running job, and the newest, are pruned in batches.
TEST_P(RetentionTest, WholePartitionsAreDroppedAndTheRestPrunedInBatches) {
    if (GetParam() != Engine::PostgreSQL)
        GTEST_SKIP() << "partitions are PostgreSQL's";
    std::vector<std::wstring> arrSql = {
        L"drop table AgentSS0_12JOBHISTORY",
        L"create table AgentSS0_12JOBHISTORY (JOB_NUMBER integer not null, JDName varchar(64), "
        L"RequestLabel varchar(64), Transaction_Number integer, LastError varchar(255), StartTime "
        L"timestamp, EndTime timestamp, REQUEST_ID varchar(64), UserName varchar(64), HostName "
        L"varchar(64), ExitCode integer, Message varchar(1024), primary key (JOB_NUMBER)) "
        L"partition by range (JOB_NUMBER)"};
    // Jobs 1-20, 21-40 (job 33 runs), 41-60 (the newest), and one empty for the next jobs.
    for (const wchar_t* pszPart :
         {L"p1 for values from (1) to (21)", L"p2 for values from (21) to (41)",
          L"p3 for values from (41) to (61)", L"p4 for values from (61) to (1000)"})
        arrSql.push_back(std::wstring(L"create table AgentSS0_12JOBHISTORY_") + pszPart);
    for (std::wstring& s : arrSql)
        if (s.rfind(L"create table AgentSS0_12JOBHISTORY_", 0) == 0)
            s.insert(s.find(L" for values"), L" partition of AgentSS0_12JOBHISTORY");
    ASSERT_TRUE(m_pDb->ExecAll(arrSql));
    std::vector<std::wstring> arrJobs;
    for (int n = 1; n <= 60; ++n)
        arrJobs.push_back(L"(" + std::to_wstring(n) + L", 'a', " + Ts(Base() + n * 60) + L", " +
                          (n == 33 ? std::wstring(L"NULL") : Ts(Base() + n * 60 + 30)) + L")");
    ASSERT_TRUE(m_pDb->InsertRows(
        L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName, StartTime, EndTime) values",
        arrJobs));
    m_pView.reset();
    m_pView = std::make_unique<CJobAbstraction>();
    m_pView->SetMode(JOB_MODE);
    const std::vector<std::wstring> arrKept =
        Keys(JOB_MODE,
             L" where not (t.EndTime < " + Ts(Base() + kLateJobCut) + L") or t.EndTime is null");
    ASSERT_EQ(m_pView->Prune(Rule(1, kLateJobCut, 0, 0, 0), nullptr, 0), 1);
    EXPECT_EQ(Keys(JOB_MODE), arrKept);
    EXPECT_EQ(m_pView->GetLastPrunePartitions(), 1);
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from pg_class where relname like "
                              L"'agentss0_12jobhistory_p%' and relkind = 'r'"),
              3);
    long long nRows = 0, nReports = 0;
    int nBatches = 0;
    m_pView->GetLastPruneCounts(nRows, nReports, nBatches);
    EXPECT_EQ(nRows, 60 - static_cast<long long>(arrKept.size()));
    EXPECT_GE(nBatches, 1);
    ExpectReportsFollowJobs();
}

INSTANTIATE_TEST_SUITE_P(Engines, RetentionTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
