// Focus: the count and key-range statements of both modes on a real database: their exact text,
// their results on filled, empty and missing tables, and the choice between the last clause and
// a rebuilt one.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_db.h"

namespace {

using P = CJobAbstractionProbe;
using histview::test::Engine;
using histview::test::OdbcTime;
using histview::test::ScopedTimeZone;
using histview::test::TestDatabase;

// 2024-03-05 14:07:09 local time (UTC+2); the requests are submitted an hour apart from it.
constexpr DWORD kFirstSubmit = 3887093229u;
constexpr int kSubmitted = 5;
// Request i comes i hours after the first, so request 3 is submitted at 17:07:09.
DWORD SubmitTime(int i) {
    return kFirstSubmit + static_cast<DWORD>(i) * 3600u;
}

// The tests use the view's own calls and, by way of the probe, its inner state: the last clause,
// the last statement and the event that says the worker is idle.
class TotalsTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        m_pView = std::make_unique<CJobAbstraction>();
    }
    void TearDown() override {
        // The view goes first, while the database it reads is still there.
        m_pView.reset();
        m_pDb.reset();
    }

    // Jobs 1 to 250; five requests with a submit time and two without.
    void Fill() {
        std::vector<std::wstring> arrSql;
        // Five statements of 50 rows give the numbers 1 to 250 without a gap, so expected results
        // can be worked out from the condition alone: JOB_NUMBER<100 keeps 99 jobs.
        for (int nFirst = 1; nFirst <= 250; nFirst += 50) {
            std::wstring strSql = L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values ";
            for (int n = nFirst; n < nFirst + 50; ++n) {
                if (n != nFirst)
                    strSql += L", ";
                strSql += L"(" + std::to_wstring(n) + L", 'app')";
            }
            arrSql.push_back(strSql);
        }
        for (int i = 0; i < kSubmitted; ++i)
            arrSql.push_back(
                L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) values ('" +
                OdbcTime(SubmitTime(i)) + L"', 'q" + std::to_wstring(i) + L"')");
        // SUBMIT_TIME is not named here and stays NULL. These two rows are why a count of requests
        // must give 5 and not 7.
        arrSql.push_back(
            L"insert into AgentSS0_12REQUESTHISTORY (REQUEST_ID) values ('n0'), ('n1')");
        ASSERT_TRUE(m_pDb->ExecAll(arrSql));
    }

    // GetSql waits for the worker like the other calls and gives an empty text while it is busy.
    // The tests of a busy view therefore read the statement through the probe instead.
    std::wstring Sql() {
        CString strSql;
        m_pView->GetSql(strSql);
        return strSql.str();
    }

    // Declared first, so it is in place before the database and the view are created and outlives
    // both. A fixed UTC+2 without daylight-saving time keeps the stored texts the same on every
    // machine.
    ScopedTimeZone m_tz{"XST-2"};
    std::unique_ptr<TestDatabase> m_pDb;
    std::unique_ptr<CJobAbstraction> m_pView;
};

using Call = std::function<std::wstring(CJobAbstraction&)>;
// u says whether the filter clause is applied, r whether it is first rebuilt from the filter's
// criteria; with u at 0 the clause is neither applied nor rebuilt. Results are turned into text so
// that counts, keys and key texts fit into one table.
Call Total(int u, int r) {
    return [=](CJobAbstraction& v) { return std::to_wstring(v.GetTotalRecords(u, r)); };
}
Call MinNumber(int u, int r) {
    return [=](CJobAbstraction& v) { return std::to_wstring(v.GetMinRecordKey(u, r)); };
}
Call MaxNumber(int u, int r) {
    return [=](CJobAbstraction& v) { return std::to_wstring(v.GetMaxRecordKey(u, r)); };
}
// "result:key" of the text forms.
Call MinText(int u, int r) {
    return [=](CJobAbstraction& v) {
        // The start value shows that the call overwrites the text: with no matching record the
        // answer is "1:", not "1:stale".
        CString strKey(L"stale");
        int n = v.GetMinRecordKey(strKey, u, r);
        return std::to_wstring(n) + L":" + strKey.str();
    };
}
Call MaxText(int u, int r) {
    return [=](CJobAbstraction& v) {
        CString strKey(L"stale");
        int n = v.GetMaxRecordKey(strKey, u, r);
        return std::to_wstring(n) + L":" + strKey.str();
    };
}

struct StatementCase {
    const char* pszName;
    unsigned int nMode;
    // The probe puts this in directly, so a case does not depend on how criteria are turned into a
    // clause.
    std::wstring strClause;  // m_strFilterClause as last built
    Call call;
    std::wstring strSql;
    std::wstring strResult;
};

TEST_P(TotalsTest, StatementsAndResults) {
    Fill();
    // The comparison is a strict "<", so request 3 itself drops out and requests 0 to 2 remain.
    const std::wstring strU = OdbcTime(SubmitTime(3));
    const std::wstring strBefore = L"SUBMIT_TIME<{ts '" + strU + L"'}";
    // With no match the number forms answer -1, while the text forms report success with an empty
    // key. Counts of requests add "SUBMIT_TIME IS NOT NULL"; the lowest and highest time go
    // without it, since SQL's min and max pass over NULLs.
    const StatementCase cases[] = {
        {"CountFiltered", JOB_MODE, L"JOB_NUMBER<100", Total(1, 0),
         L"select count(*) from AgentSS0_12JOBHISTORY where JOB_NUMBER<100", L"99"},
        {"CountUnfilteredNeverRebuilds", JOB_MODE, L"JOB_NUMBER<100", Total(0, 1),
         L"select count(*) from AgentSS0_12JOBHISTORY", L"250"},
        {"CountFilterUsedButEmpty", JOB_MODE, L"", Total(1, 0),
         L"select count(*) from AgentSS0_12JOBHISTORY", L"250"},
        {"MinFiltered", JOB_MODE, L"JOB_NUMBER>17", MinNumber(1, 0),
         L"select min(JOB_NUMBER) from AgentSS0_12JOBHISTORY where JOB_NUMBER>17", L"18"},
        {"MaxUnfiltered", JOB_MODE, L"JOB_NUMBER<100", MaxNumber(0, 0),
         L"select max(JOB_NUMBER) from AgentSS0_12JOBHISTORY", L"250"},
        {"MaxNothingMatches", JOB_MODE, L"JOB_NUMBER>1000", MaxNumber(1, 0),
         L"select max(JOB_NUMBER) from AgentSS0_12JOBHISTORY where JOB_NUMBER>1000", L"-1"},
        {"MaxTextOfJobs", JOB_MODE, L"", MaxText(0, 0),
         L"select max(JOB_NUMBER) from AgentSS0_12JOBHISTORY", L"1:250"},
        {"MinTextFiltered", JOB_MODE, L"JOB_NUMBER>17", MinText(1, 0),
         L"select min(JOB_NUMBER) from AgentSS0_12JOBHISTORY where JOB_NUMBER>17", L"1:18"},
        {"MinTextNothingMatches", JOB_MODE, L"JOB_NUMBER>1000", MinText(1, 0),
         L"select min(JOB_NUMBER) from AgentSS0_12JOBHISTORY where JOB_NUMBER>1000", L"1:"},
        {"RequestCountWithoutFilter", REQUEST_MODE, L"", Total(1, 0),
         L"select count(*) from AgentSS0_12REQUESTHISTORY where SUBMIT_TIME IS NOT NULL", L"5"},
        {"RequestCountFilterOff", REQUEST_MODE, strBefore, Total(0, 0),
         L"select count(*) from AgentSS0_12REQUESTHISTORY where SUBMIT_TIME IS NOT NULL", L"5"},
        {"RequestCountFiltered", REQUEST_MODE, strBefore, Total(1, 0),
         L"select count(*) from AgentSS0_12REQUESTHISTORY where " + strBefore +
             L" and SUBMIT_TIME IS NOT NULL",
         L"3"},
        {"RequestMinText", REQUEST_MODE, L"", MinText(0, 0),
         L"select min(SUBMIT_TIME) from AgentSS0_12REQUESTHISTORY",
         L"1:" + OdbcTime(SubmitTime(0))},
        {"RequestMaxTextFiltered", REQUEST_MODE, strBefore, MaxText(1, 0),
         L"select max(SUBMIT_TIME) from AgentSS0_12REQUESTHISTORY where " + strBefore,
         L"1:" + OdbcTime(SubmitTime(2))},
    };
    for (const StatementCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_pView->SetMode(c.nMode);
        // The cases share one view, so each plants its own clause. The last check of the loop
        // shows that the call left it alone, even where a rebuild was asked for with the filter
        // unused.
        P::FilterClause(*m_pView) = c.strClause;
        EXPECT_EQ(c.call(*m_pView), c.strResult);
        EXPECT_EQ(Sql(), c.strSql);
        EXPECT_EQ(P::FilterClause(*m_pView).str(), c.strClause);
    }
}

// Request keys are times, so the forms that return a number answer -1 here. The flags ask for a
// rebuild and a criterion is on, yet the planted clause and statement must survive: the calls
// return before touching either.
TEST_P(TotalsTest, NumberFormsInRequestModeExecuteNothing) {
    Fill();
    m_pView->SetMode(REQUEST_MODE);
    m_pView->GetReqFilter()->SetSubmitAfterFilter(FILTER_ONLY);
    P::FilterClause(*m_pView) = L"stale";
    P::Sql(*m_pView) = L"previous statement";
    EXPECT_EQ(m_pView->GetMinRecordKey(1, 1), -1);
    EXPECT_EQ(m_pView->GetMaxRecordKey(1, 1), -1);
    EXPECT_EQ(Sql(), L"previous statement");
    EXPECT_EQ(P::FilterClause(*m_pView).str(), L"stale");
}

TEST_P(TotalsTest, EmptyTables) {
    EXPECT_EQ(m_pView->GetTotalRecords(1, 1), 0);
    // Starting at -1 shows that the 0 was written by the call. The return value 1 is what tells an
    // empty table from a failed count.
    int nTotal = -1;
    EXPECT_EQ(m_pView->GetTotalRecords(1, 1, nTotal), 1);  // counted: none
    EXPECT_EQ(nTotal, 0);
    EXPECT_EQ(m_pView->IsBusyResult(), 0);
    EXPECT_EQ(m_pView->GetMinRecordKey(1, 1), -1);
    EXPECT_EQ(m_pView->GetMaxRecordKey(0, 0), -1);
    EXPECT_EQ(MinText(1, 1)(*m_pView), L"1:");
    EXPECT_EQ(MaxText(0, 0)(*m_pView), L"1:");

    m_pView->SetMode(REQUEST_MODE);
    EXPECT_EQ(m_pView->GetTotalRecords(0, 0), 0);
    CString strKey(L"x"), strOdbcKey(L"x");
    // Success without a key: both texts are emptied, not left at "x".
    EXPECT_EQ(P::GetMaxRecordKey(*m_pView, strKey, strOdbcKey, 1, 1), 1);
    EXPECT_TRUE(strKey.IsEmpty());
    EXPECT_TRUE(strOdbcKey.IsEmpty());
}

TEST_P(TotalsTest, TimeFormsGiveDisplayAndOdbcText) {
    Fill();
    m_pView->SetMode(REQUEST_MODE);
    CString strKey, strOdbcKey;
    // One call gives the same time twice: strKey as text for display, strOdbcKey as the 19
    // characters of the database form, here 2024-03-05 14:07:09. The rebuild finds no criterion
    // on, so the statement has no condition.
    EXPECT_EQ(P::GetMinRecordKey(*m_pView, strKey, strOdbcKey, 1, 1), 1);
    CString strDisplay;
    CAbstraction::GetSystemStringTime(SubmitTime(0), strDisplay);
    EXPECT_EQ(strKey.str(), strDisplay.str());
    EXPECT_EQ(strOdbcKey.str(), OdbcTime(SubmitTime(0)));
    EXPECT_EQ(strOdbcKey.GetLength(), 19);
    EXPECT_EQ(Sql(), L"select min(SUBMIT_TIME) from AgentSS0_12REQUESTHISTORY");

    // Only submitted requests before the fourth: the latest is the third.
    m_pView->GetReqFilter()->SetSubmitBeforeFilter(FILTER_ONLY);
    // The bound is 17:07:09 and is excluded, which leaves 16:07:09 as the latest.
    m_pView->GetReqFilter()->SetSubmitBeforeValue(SubmitTime(3));
    EXPECT_EQ(P::GetMaxRecordKey(*m_pView, strKey, strOdbcKey, 1, 1), 1);
    EXPECT_EQ(strOdbcKey.str(), OdbcTime(SubmitTime(2)));
}

TEST_P(TotalsTest, RebuildChoosesBetweenOldAndNewClause) {
    Fill();
    JobFilter& f = *m_pView->GetJobFilter();
    f.SetJobIdBeforeFilter(FILTER_ONLY);
    f.SetJobIdBeforeValue(100);
    EXPECT_EQ(m_pView->GetTotalRecords(1, 1), 99);
    EXPECT_EQ(P::FilterClause(*m_pView).str(), L"JOB_NUMBER<100");

    // Changing a criterion does not touch the clause. The next call asks for no rebuild, so it
    // still counts with the one made for 100 and gives 99.
    f.SetJobIdBeforeValue(10);
    EXPECT_EQ(m_pView->GetTotalRecords(1, 0), 99);
    EXPECT_EQ(Sql(), L"select count(*) from AgentSS0_12JOBHISTORY where JOB_NUMBER<100");
    // The rebuild happens here, and the highest number below 10 is 9.
    EXPECT_EQ(m_pView->GetMaxRecordKey(1, 1), 9);
    EXPECT_EQ(Sql(), L"select max(JOB_NUMBER) from AgentSS0_12JOBHISTORY where JOB_NUMBER<10");
    EXPECT_EQ(P::FilterClause(*m_pView).str(), L"JOB_NUMBER<10");

    // A rebuild with every criterion off empties the clause: the statement has no condition.
    f.ClearFilters();
    EXPECT_EQ(m_pView->GetTotalRecords(1, 1), 250);
    EXPECT_EQ(Sql(), L"select count(*) from AgentSS0_12JOBHISTORY");
}

TEST_P(TotalsTest, FailingStatementsGiveTheFailureValues) {
    Fill();
    // With the tables gone each statement fails in the database instead of matching nothing. The
    // answers below are to be read against those of EmptyTables.
    ASSERT_TRUE(m_pDb->Exec(L"drop table AgentSS0_12JOBHISTORY"));
    ASSERT_TRUE(m_pDb->Exec(L"drop table AgentSS0_12REQUESTHISTORY"));
    m_pView->GetJobFilter()->SetJobIdBeforeFilter(FILTER_ONLY);
    m_pView->GetJobFilter()->SetJobIdBeforeValue(100);

    // An empty table gives the same 0, so this form cannot tell the two apart.
    EXPECT_EQ(m_pView->GetTotalRecords(1, 1), 0);
    // The form that tells a failure from an empty history.
    const unsigned long long nErrors = m_pView->GetErrorCount();
    int nTotal = -1;
    EXPECT_EQ(m_pView->GetTotalRecords(1, 0, nTotal), 0);
    EXPECT_EQ(nTotal, 0);
    EXPECT_GT(m_pView->GetErrorCount(), nErrors);
    EXPECT_EQ(m_pView->IsBusyResult(), 0);  // a failure, not a busy view
    // The rebuild stays although the statement failed; the statement is still recorded.
    EXPECT_EQ(P::FilterClause(*m_pView).str(), L"JOB_NUMBER<100");
    // The statement is recorded even when it fails, so GetSql can show what was tried.
    EXPECT_EQ(Sql(), L"select count(*) from AgentSS0_12JOBHISTORY where JOB_NUMBER<100");
    EXPECT_EQ(m_pView->GetMinRecordKey(1, 0), -1);
    EXPECT_EQ(m_pView->GetMaxRecordKey(0, 0), -1);
    // "0:" where an empty table gives "1:". The key is emptied in both cases, so only the result
    // tells them apart.
    EXPECT_EQ(MinText(1, 0)(*m_pView), L"0:");
    EXPECT_EQ(MaxText(1, 0)(*m_pView), L"0:");

    m_pView->SetMode(REQUEST_MODE);
    EXPECT_EQ(m_pView->GetTotalRecords(1, 1), 0);
    CString strKey(L"x"), strOdbcKey(L"kept");
    // After a failure strKey is emptied, but strOdbcKey keeps what the caller had in it. Its
    // content means something only when the result is 1.
    EXPECT_EQ(P::GetMinRecordKey(*m_pView, strKey, strOdbcKey, 1, 0), 0);
    EXPECT_TRUE(strKey.IsEmpty());
    EXPECT_EQ(strOdbcKey.str(), L"kept");
}

TEST_P(TotalsTest, CallsWhileAFetchRunsFailWithoutExecuting) {
    // The worker might be using the statement handle: after the wait the calls give up.
    Fill();
    P::Sql(*m_pView) = L"previous statement";
    // Resetting the event makes the view take its worker for busy, although no fetch was started.
    P::WorkIdleEvent(*m_pView).ResetEvent();
    EXPECT_EQ(m_pView->GetTotalRecords(0, 0), 0);
    CString strKey(L"stale");
    EXPECT_EQ(m_pView->GetMaxRecordKey(strKey, 0, 0), 0);
    // Without this the last call of the test would wait and give up as well.
    P::WorkIdleEvent(*m_pView).SetEvent();
    EXPECT_TRUE(strKey.IsEmpty());
    EXPECT_EQ(P::Sql(*m_pView).str(), L"previous statement");
    EXPECT_EQ(m_pView->GetTotalRecords(0, 0), 250);
}

// Every operation that waits for the worker, while it stays busy: each answers its failure value
// and runs nothing, and says "busy" where an empty or failed answer would not; once the worker is
// idle, the same calls say they ran. Each call waits out the full second, and the wait is the
// view's own, not the engine's: one engine is enough.
TEST_P(TotalsTest, EveryWaitingOperationTellsBusyFromItsAnswers) {
    if (GetParam() != Engine::SQLite)
        GTEST_SKIP() << "the wait does not depend on the engine";
    Fill();
    struct Case {
        const char* pszName;
        std::function<int(CJobAbstraction&)> call;
        int nBusy;  // the failure value answered while busy
    };
    // The calls write into these shared variables. Only the return value and the busy flag are
    // judged, so what one call leaves behind for the next does not matter.
    CStringArray arr;
    CString a, b;
    int n = 0;
    // Order counts in the second pass: the deletion of job 17 stands after the calls that ask for
    // its details and position. Of these calls only the count form has a separate value for busy,
    // VIEW_BUSY; the others answer the same 0 or -1 as for a failure or no result, which is why
    // IsBusyResult is needed.
    const std::vector<Case> arrCases = {
        {"total", [](CJobAbstraction& v) { return v.GetTotalRecords(0, 0); }, 0},
        {"total, count form", [&](CJobAbstraction& v) { return v.GetTotalRecords(1, 1, n); },
         VIEW_BUSY},
        {"lowest job number", [](CJobAbstraction& v) { return v.GetMinRecordKey(0, 0); }, -1},
        {"highest key text", [&](CJobAbstraction& v) { return v.GetMaxRecordKey(a, 1, 0); }, 0},
        {"last totals", [&](CJobAbstraction& v) { return v.GetLastTotals(n, a, b); }, 0},
        {"follow", [&](CJobAbstraction& v) { return v.FollowNewRecords(n); }, 0},
        {"job details",
         [&](CJobAbstraction& v) { return v.GetJobRecordDetails(17, arr, L"JDName", nullptr); }, 0},
        {"report details",
         [&](CJobAbstraction& v) { return v.GetJobRecordDetails(17, arr, L"", 1); }, 0},
        {"request details",
         [&](CJobAbstraction& v) { return v.GetRequestRecordDetails(L"q1", arr, L"", nullptr); },
         0},
        {"search",
         [&](CJobAbstraction& v) { return v.FindMatch(L"app", 1, L"250", L"", L"1", a, b); }, -1},
        {"position", [](CJobAbstraction& v) { return v.GetPositionOfKey(L"17", L""); }, -1},
        {"settings", [&](CJobAbstraction& v) { return v.GetConnectionSettings(0, a, n); }, 0},
        {"fall-back", [&](CJobAbstraction& v) { return v.GetConnectionFallback(0, a, b); }, -1},
        {"span count",
         [](CJobAbstraction& v) {
             return v.CountRequestSpan(L"2024-03-05 14:07:09", L"q0", L"2024-03-05 15:07:09",
                                       L"q1");
         },
         0},
        {"statement text",
         [&](CJobAbstraction& v) {
             // GetSql returns nothing, so an empty text is turned into the failure value 0.
             v.GetSql(a);
             return a.IsEmpty() ? 0 : 1;
         },
         0},
        {"delete", [](CJobAbstraction& v) { return v.DeleteRecord(17, nullptr, 1); }, 0},
        {"page request", [](CJobAbstraction& v) { return v.SetRecords(0, 10, 1, 1); }, 0},
    };

    // A planted text that is still there after each call shows that no new statement was recorded.
    P::Sql(*m_pView) = L"previous statement";
    P::WorkIdleEvent(*m_pView).ResetEvent();
    // There are 17 calls, each with a wait of one second, so this loop takes about 17 seconds.
    for (const Case& c : arrCases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(c.call(*m_pView), c.nBusy);
        EXPECT_EQ(m_pView->IsBusyResult(), 1);
        CString strState, strMessage;
        m_pView->GetLastError(strState, strMessage);
        // HYT00 is the ODBC state for an expired timeout.
        EXPECT_EQ(strState.str(), L"HYT00");
        EXPECT_EQ(P::Sql(*m_pView).str(), L"previous statement");
    }
    P::WorkIdleEvent(*m_pView).SetEvent();
    // All 250 jobs are still there, so the deletion among the calls did not reach the table.
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY"), 250);

    // The page request comes last: its fetch would make the worker busy again.
    for (const Case& c : arrCases) {
        SCOPED_TRACE(c.pszName);
        // The answers differ from call to call and are not checked. What counts is that the flag,
        // left at 1 by the first pass, is back at 0 after each call.
        c.call(*m_pView);
        EXPECT_EQ(m_pView->IsBusyResult(), 0);
    }
    // One job fewer: this time the deletion of job 17 really ran.
    EXPECT_EQ(m_pDb->QueryInt(L"select count(*) from AgentSS0_12JOBHISTORY"), 249);
}

INSTANTIATE_TEST_SUITE_P(Engines, TotalsTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
