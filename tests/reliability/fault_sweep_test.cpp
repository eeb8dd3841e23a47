// Focus: one ODBC call failing at a time. For each operation the sweep fails its first call, then
// its second, and so on until the operation runs without meeting the fault. After every fault the
// operation either succeeded with the right answer or failed with its failure value and an error
// text; the rows are as they were before it or as they are after it (the one state between is a
// delete whose report rows live apart, which says which jobs' rows remain); and the same operation
// run again without a fault does its work, so a fault leaves no state behind in the view (an open
// transaction, a stale handle). Leaks show under the sanitizer build.
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "job_view/page_fixture.h"
#include "reliability/reliability_support.h"
#include "view_base/odbc_faults.h"

namespace histview::test {
namespace {

using P = CJobAbstractionProbe;
namespace hooks = histview::test_hooks;

const std::vector<int> kJobs = {5, 9, 17, 100, 150, 200};
const std::vector<int> kReports = {5, 17, 17, 100, 150, 200};  // job 9 has none
const std::vector<std::wstring> kRequests = {L"a", L"b", L"c"};

// What the three tables hold, in key order.
struct Rows {
    std::vector<int> arrJobs;
    std::vector<int> arrReports;
    std::vector<std::wstring> arrRequests;
    bool operator==(const Rows& o) const {
        return arrJobs == o.arrJobs && arrReports == o.arrReports && arrRequests == o.arrRequests;
    }
};

void PrintTo(const Rows& rows, std::ostream* os) {
    *os << "jobs " << ::testing::PrintToString(rows.arrJobs) << " reports "
        << ::testing::PrintToString(rows.arrReports) << " requests "
        << ::testing::PrintToString(rows.arrRequests);
}

std::vector<int> Without(const std::vector<int>& arrAll, const std::set<int>& setGone) {
    std::vector<int> arr;
    for (int n : arrAll)
        if (!setGone.count(n))
            arr.push_back(n);
    return arr;
}

// The state after a delete of these jobs (and their report rows) or requests.
Rows After(const std::set<int>& setJobs, const std::set<std::wstring>& setRequests = {}) {
    Rows rows{Without(kJobs, setJobs), Without(kReports, setJobs), {}};
    for (const std::wstring& str : kRequests)
        if (!setRequests.count(str))
            rows.arrRequests.push_back(str);
    return rows;
}

struct DeleteCase {
    const char* pszName;
    unsigned int nMode;
    std::function<int(CJobAbstraction&)> run;
    std::set<int> setJobsGone;
    std::set<std::wstring> setRequestsGone;
};

std::function<int(CJobAbstraction&)> Selected(int nState, std::vector<unsigned int> arrJobs) {
    return [=](CJobAbstraction& v) {
        v.SetSelectionState(nState);  // empties the list
        for (unsigned int n : arrJobs)
            v.AddSelectionItem(n);
        return v.DeleteSelectedRecords();
    };
}

// Every delete form, with the rows each one removes from kJobs, kReports and kRequests.
std::vector<DeleteCase> DeleteCases() {
    return {
        {"DeleteRecord number",
         JOB_MODE,
         [](auto& v) { return v.DeleteRecord(17, nullptr, 1); },
         {17},
         {}},
        {"DeleteRecord text",
         REQUEST_MODE,
         [](auto& v) { return v.DeleteRecord(CString(L"b"), nullptr, 1); },
         {},
         {L"b"}},
        {"DeleteRecords number",
         JOB_MODE,
         [](auto& v) { return v.DeleteRecords(150, 17, 1, nullptr, 1); },
         {17, 100, 150},
         {}},
        {"DeleteRecords number under a filter",
         JOB_MODE,
         [](auto& v) {
             JobFilter* pFilter = v.GetJobFilter();
             pFilter->SetAppFilter(FILTER_ONLY);
             pFilter->GetOnlyAppList()->clear();
             pFilter->GetOnlyAppList()->append(L"x");
             P::ConstructFilterClause(v);
             const int nResult = v.DeleteRecords(200, 9, 1, nullptr, 1);
             pFilter->SetAppFilter(FILTER_OFF);
             P::ConstructFilterClause(v);
             return nResult;
         },
         {9, 17, 100, 200},
         {}},
        {"DeleteRecords text",
         REQUEST_MODE,
         [](auto& v) { return v.DeleteRecords(CString(L"b"), CString(L"a"), 1, nullptr, 1); },
         {},
         {L"a", L"b"}},
        {"DeleteAllRecords",
         JOB_MODE,
         [](auto& v) { return v.DeleteAllRecords(nullptr); },
         {5, 9, 17, 100, 150, 200},
         {}},
        {"DeleteSelectedRecords", JOB_MODE, Selected(0, {5, 100}), {5, 100}, {}},
        {"DeleteSelectedRecords inverted", JOB_MODE, Selected(1, {5, 100}), {9, 17, 150, 200}, {}},
    };
}

class FaultSweepTest : public PageFixture {
  protected:
    static constexpr const char* kApart = "HvFaultReports";
    // The sweep's bound: no operation here makes this many ODBC calls.
    static constexpr long kMaxCalls = 2000;

    void SetUp() override {
        PageFixture::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(m_pDb->Exec(L"delete from AgentSS0_12JOBHISTORY"));
    }
    void TearDown() override {
        hooks::ArmOdbcFault(0);
        PageFixture::TearDown();
    }

    // The report table on a data source of its own, configured for the views made from now on.
    void PutReportsApart() {
        m_bApart = true;
        m_pDb->AddSeparateDsn(kApart);
        std::vector<std::wstring> arrSchema;
        for (const std::wstring& strSql : SchemaStatements(SchemaFile(GetParam())))
            if (strSql.find(L"APP_REPORT_FIELD") != std::wstring::npos)
                arrSchema.push_back(strSql);
        ASSERT_TRUE(m_pDb->ExecOn(kApart, arrSchema));
        ASSERT_TRUE(m_pDb->Exec(L"drop table AgentSS0_12APP_REPORT_FIELD"));
        const std::string strConfig = m_pDb->Folder() + "/faults.toml";
        const std::wstring strUserW = m_pDb->User();
        std::ofstream out(strConfig);
        out << "[subsystems.AgentSS0_12]\n";
        for (auto [pszType, pszDsn] :
             {std::pair{"JobHistory", "QRNReportsDB"}, std::pair{"App_Report_Field", kApart}})
            out << "[[subsystems.AgentSS0_12.databases]]\ndsn = \"" << pszDsn << "\"\nuser = \""
                << reliability::Narrow(strUserW) << "\"\ntype = \"" << pszType << "\"\n";
        out.close();
        setenv("HISTVIEW_CONFIG", strConfig.c_str(), 1);
    }

    void ResetRows() {
        std::vector<std::wstring> arrSql = {L"delete from AgentSS0_12JOBHISTORY",
                                            L"delete from AgentSS0_12REQUESTHISTORY"};
        for (int n : kJobs)
            arrSql.push_back(L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values (" +
                             std::to_wstring(n) + (n == 150 ? L", 'y')" : L", 'x')"));
        for (const std::wstring& str : kRequests)
            arrSql.push_back(
                L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID, "
                L"JOB_NUMBER) values ('2021-01-01 00:00:00', '" +
                str + L"', 1)");
        std::vector<std::wstring> arrReports = {L"delete from AgentSS0_12APP_REPORT_FIELD"};
        for (int n : kReports)
            arrReports.push_back(L"insert into AgentSS0_12APP_REPORT_FIELD values (" +
                                 std::to_wstring(n) + L", 'f', 'v')");
        if (m_bApart) {
            ASSERT_TRUE(m_pDb->ExecAll(arrSql));
            ASSERT_TRUE(m_pDb->ExecOn(kApart, arrReports));
        } else {
            arrSql.insert(arrSql.end(), arrReports.begin(), arrReports.end());
            ASSERT_TRUE(m_pDb->ExecAll(arrSql));
        }
    }

    // One statement per database (each a connection of its own on the servers).
    Rows ReadRows() {
        Rows rows;
        // Jobs as their numbers, report rows as negated ones, requests in the second column.
        std::wstring strSql = L"select JOB_NUMBER, null from AgentSS0_12JOBHISTORY";
        if (!m_bApart)
            strSql += L" union all select -JOB_NUMBER, null from AgentSS0_12APP_REPORT_FIELD";
        strSql += L" union all select null, REQUEST_ID from AgentSS0_12REQUESTHISTORY";
        for (const auto& row : m_pDb->Query(strSql)) {
            if (row.at(1)) {
                rows.arrRequests.push_back(*row[1]);
                continue;
            }
            const int n = std::stoi(row.at(0).value());
            (n < 0 ? rows.arrReports : rows.arrJobs).push_back(n < 0 ? -n : n);
        }
        if (m_bApart) {
            // The rows per job as the decimal digits of one number, job 5 the lowest.
            const std::vector<int> arrKeys = {5, 17, 100, 150, 200};
            std::wstring strCount = L"select coalesce(sum(case JOB_NUMBER";
            long long nWeight = 1;
            for (int n : arrKeys) {
                strCount += L" when " + std::to_wstring(n) + L" then " + std::to_wstring(nWeight);
                nWeight *= 10;
            }
            strCount += L" else 0 end), 0) from AgentSS0_12APP_REPORT_FIELD";
            long long nDigits = m_pDb->QueryIntOn(kApart, strCount);
            for (int n : arrKeys) {
                for (long long i = nDigits % 10; i > 0; --i)
                    rows.arrReports.push_back(n);
                nDigits /= 10;
            }
        }
        std::sort(rows.arrJobs.begin(), rows.arrJobs.end());
        std::sort(rows.arrReports.begin(), rows.arrReports.end());
        std::sort(rows.arrRequests.begin(), rows.arrRequests.end());
        return rows;
    }

    std::wstring LastError() {
        CString strState, strMessage;
        View().GetLastError(strState, strMessage);
        return strMessage.str();
    }

    // Runs run() with the n-th ODBC call failing, n = 1, 2, ... until run() meets no fault, then
    // once more. check(bFault, strCall) judges each run; the view's last error is cleared before
    // it. The number of faults run.
    long Sweep(const std::function<void()>& reset, const std::function<int()>& run,
               const std::function<void(bool, const std::string&, int)>& check) {
        const auto Failures = [] {
            return ::testing::UnitTest::GetInstance()
                ->current_test_info()
                ->result()
                ->total_part_count();
        };
        const int nFailuresBefore = Failures();
        for (long n = 1; n < kMaxCalls; ++n) {
            reset();
            if (::testing::Test::HasFatalFailure())
                return n;
            P::ClearLastError(View());
            hooks::ArmOdbcFault(n, m_eFault);
            const int nResult = run();
            const char* pszCall = hooks::OdbcFaultedCall();
            const std::string strCall = pszCall ? pszCall : "";
            hooks::ArmOdbcFault(0);
            {
                SCOPED_TRACE("fault at ODBC call " + std::to_string(n) + " (" + strCall + ")");
                check(pszCall != nullptr, strCall, nResult);
            }
            if (!pszCall)
                return n - 1;
            if (Failures() != nFailuresBefore)
                return n;  // one fault's failures are enough to read
        }
        ADD_FAILURE() << "the operation made more than " << kMaxCalls << " ODBC calls";
        return kMaxCalls;
    }

    // A delete under every fault: its result and the rows it leaves, then the same delete again.
    void SweepDelete(const DeleteCase& c) {
        SCOPED_TRACE(c.pszName);
        const Rows before = After({});
        const Rows after = After(c.setJobsGone, c.setRequestsGone);
        // The state between: jobs deleted, their report rows left on the other data source.
        Rows between = after;
        between.arrReports = before.arrReports;
        View().SetMode(c.nMode);
        // The connections a view makes when first needed are made before the sweep: a first
        // connect that fails stays failed for the view (the page and reconnect sweeps cover
        // connecting).
        View().GetTotalRecords(0, 0);
        if (m_bApart)
            View().DeleteRecord(424242, nullptr, 1);
        const long nFaults =
            Sweep([&] { ResetRows(); }, [&] { return c.run(View()); },
                  [&](bool bFault, const std::string&, int nResult) {
                      const Rows rows = ReadRows();
                      if (nResult == 1) {
                          EXPECT_EQ(rows, after);
                      } else {
                          EXPECT_TRUE(bFault);
                          EXPECT_EQ(nResult, 0);
                          EXPECT_FALSE(LastError().empty());
                          if (m_bApart && c.nMode == JOB_MODE && rows == between)
                              EXPECT_NE(LastError().find(L"remain"), std::wstring::npos)
                                  << reliability::Narrow(LastError());
                          else
                              EXPECT_EQ(rows, before) << reliability::Narrow(LastError());
                      }
                      // Run again, the view does the whole delete.
                      EXPECT_EQ(c.run(View()), 1) << reliability::Narrow(LastError());
                      EXPECT_EQ(ReadRows(), after);
                  });
        EXPECT_GT(nFaults, 2);
    }

    bool m_bApart = false;
    hooks::OdbcFault m_eFault = hooks::OdbcFault::Error;
};

const hooks::OdbcFault kBothFaults[] = {hooks::OdbcFault::Error, hooks::OdbcFault::ConnectionLost};

const char* FaultName(hooks::OdbcFault e) {
    return e == hooks::OdbcFault::Error ? "an error" : "a lost connection";
}

TEST_P(FaultSweepTest, EveryDeleteFormIsAllOrNothing) {
    MakeView();
    for (hooks::OdbcFault e : kBothFaults) {
        SCOPED_TRACE(FaultName(e));
        m_eFault = e;
        for (const DeleteCase& c : DeleteCases())
            SweepDelete(c);
    }
}

TEST_P(FaultSweepTest, EveryDeleteFormWithTheReportsApart) {
    PutReportsApart();
    MakeView();
    for (const DeleteCase& c : DeleteCases())
        if (c.nMode == JOB_MODE)
            SweepDelete(c);
}

// A page, a count and a reconnect: each one fails with its failure value and an error, or
// answers right, and answers right once the fault is gone; after a lost connection the next page
// request makes it again.
TEST_P(FaultSweepTest, PageCountAndReconnect) {
    ResetRows();
    MakeView();
    const std::vector<long long> arrTop = {200, 150, 100, 17};
    auto CheckPage = [&](const std::optional<Pair>& pair) {
        ASSERT_TRUE(pair.has_value());
        if (*pair == Pair{1, 0}) {
            EXPECT_FALSE(LastError().empty());
        } else {
            EXPECT_EQ(KeysInView(), arrTop) << reliability::Narrow(LastError());
        }
    };
    auto CheckAgain = [&] {
        const auto pair = Fetch(0, 4, 1, 1);
        ASSERT_TRUE(pair.has_value());
        EXPECT_NE(*pair, (Pair{1, 0})) << reliability::Narrow(LastError());
        EXPECT_EQ(KeysInView(), arrTop);
    };
    for (hooks::OdbcFault e : kBothFaults) {
        SCOPED_TRACE(FaultName(e));
        m_eFault = e;
        std::optional<Pair> pair;
        {
            SCOPED_TRACE("page");
            EXPECT_GT(Sweep([] {}, [&] { return (pair = Fetch(0, 4, 1, 1)).has_value() ? 1 : 0; },
                            [&](bool, const std::string&, int) {
                                CheckPage(pair);
                                CheckAgain();
                            }),
                      2);
        }
        {
            SCOPED_TRACE("count");
            EXPECT_GT(Sweep([] {}, [&] { return View().GetTotalRecords(1, 1); },
                            [&](bool bFault, const std::string&, int nTotal) {
                                if (nTotal != static_cast<int>(kJobs.size())) {
                                    EXPECT_TRUE(bFault);
                                    EXPECT_LE(nTotal, 0);
                                    EXPECT_FALSE(LastError().empty());
                                }
                                EXPECT_EQ(View().GetTotalRecords(1, 1),
                                          static_cast<int>(kJobs.size()));
                            }),
                      2);
        }
        {
            SCOPED_TRACE("reconnect");
            // The page request after a lost connection makes it again first.
            EXPECT_GT(Sweep([&] { P::JobDb(View()).Link().bReconnect = 1; },
                            [&] { return (pair = Fetch(0, 4, 1, 1)).has_value() ? 1 : 0; },
                            [&](bool, const std::string&, int) {
                                CheckPage(pair);
                                CheckAgain();
                                EXPECT_EQ(P::JobDb(View()).Link().bReconnect, 0);
                                EXPECT_EQ(P::JobDb(View()).Link().bConnected, 1);
                            }),
                      2);
        }
    }
}

// The reload whose count runs on a connection of its own: a fault in the page or in the count is
// reported where each is reported, and the next reload counts right.
TEST_P(FaultSweepTest, BackgroundCount) {
    ResetRows();
    MakeView();
    View().SetCountInBackground(1);
    const int nAll = static_cast<int>(kJobs.size());
    auto CountDone = [&](int& nTotal) {
        int nState = 0;
        EXPECT_TRUE(
            reliability::WaitUntil([&] { return (nState = View().GetCountedTotal(nTotal)) != 0; },
                                   std::chrono::seconds(30)));
        return nState;
    };
    std::optional<Pair> pair;
    int nState = 0;
    int nTotal = 0;
    EXPECT_GT(Sweep([] {},
                    [&] {
                        pair = Fetch(0, 4, 1, 1);
                        nState = CountDone(nTotal);
                        return pair.has_value() ? 1 : 0;
                    },
                    [&](bool bFault, const std::string&, int) {
                        ASSERT_TRUE(pair.has_value());
                        if (*pair == Pair{1, 0})
                            EXPECT_FALSE(LastError().empty());
                        else
                            EXPECT_EQ(KeysInView(), (std::vector<long long>{200, 150, 100, 17}));
                        if (nState == -1) {
                            EXPECT_TRUE(bFault);
                            CString strState, strMessage;
                            View().GetCountError(strState, strMessage);
                            EXPECT_FALSE(strMessage.IsEmpty());
                        } else if (*pair != Pair{1, 0}) {
                            EXPECT_EQ(nTotal, nAll);
                        }
                        pair = Fetch(0, 4, 1, 1);
                        ASSERT_TRUE(pair.has_value());
                        EXPECT_NE(*pair, (Pair{1, 0})) << reliability::Narrow(LastError());
                        EXPECT_EQ(CountDone(nTotal), 1);
                        EXPECT_EQ(nTotal, nAll);
                    }),
              2);
}

INSTANTIATE_TEST_SUITE_P(Engines, FaultSweepTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace histview::test
