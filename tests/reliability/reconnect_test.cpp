// Focus: a view whose server connections were cut (the server ended the sessions) connects again
// at its next request, with the connection settings applied again, and says so in its last error;
// and a statement that a standby cancels for a recovery conflict runs once more after a pause.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/probe.h"
#include "support/test_db.h"

namespace {

using histview::test::Engine;
using histview::test::ServerReadsEscapes;
using histview::test::TestDatabase;
using histview::test::WaitWorkDone;
using P = CJobAbstractionProbe;

constexpr int kJobs = 30;

class ReconnectTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        HISTVIEW_REQUIRE_ENGINE(GetParam());
        if (GetParam() == Engine::SQLite)
            GTEST_SKIP() << "a SQLite file has no connection to lose";
        m_pDb = std::make_unique<TestDatabase>(GetParam());
        std::vector<std::wstring> arrRows;
        for (int i = 1; i <= kJobs; ++i)
            arrRows.push_back(L"(" + std::to_wstring(i) + L", 'app')");
        ASSERT_TRUE(m_pDb->InsertRows(
            L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER, JDName) values", arrRows));
        // New sessions start with backslash escapes: only the view's own setting avoids them.
        ASSERT_TRUE(m_pDb->StartSessionsWithBackslashEscapes());
    }

    // Fetches the top page of nCount jobs; the (nFirst, nLast) pair notified.
    std::pair<int, int> Page(CJobAbstraction& view, MessageWindow& window, int nCount) {
        if (view.SetRecords(0, nCount, 1, 0) != 1)
            return {-1, -1};
        auto done = WaitWorkDone(window);
        // The tests read the view's handles, which the worker renews after the notification.
        if (!done || !P::WaitIdle(view))
            return {-2, -2};
        return *done;
    }

    // On PostgreSQL, what the server answers to "show jit" on a connection of the view (the view
    // turns JIT off on each of its sessions); "off" elsewhere, where there is nothing to turn off.
    std::wstring ServerJit(CJobAbstraction& view, DbConnection& db) {
        if (GetParam() != Engine::PostgreSQL)
            return L"off";
        CString strText, strOdbc;
        EXPECT_EQ(view.ExecuteSql(db.Env(), db.Dbc(), db.Stmt(), L"show jit"), 1);
        EXPECT_EQ(view.GetSqlResult(db.Stmt(), strText, strOdbc, 0), 1);
        return strText.str();
    }

    std::unique_ptr<TestDatabase> m_pDb;
};

TEST_P(ReconnectTest, NextRequestAfterALostConnectionConnectsAgain) {
    MessageWindow window;
    CJobAbstraction view;
    view.SetHwndNotify(window.GetHwnd());
    P::ConnectDeferred(view);  // the request connection too, so that the cuts meet it unused
    ASSERT_EQ(Page(view, window, 10), std::make_pair(0, 9));
    EXPECT_EQ(ServerJit(view, P::JobDb(view)), L"off");
    EXPECT_EQ(ServerJit(view, P::RequestDb(view)), L"off");

    m_pDb->CutOtherSessions();
    // The request that meets the cut connection fails ...
    EXPECT_EQ(Page(view, window, 12), std::make_pair(1, 0));
    // ... and the next one connects again and reads the page.
    EXPECT_EQ(Page(view, window, 10), std::make_pair(0, 9));
    EXPECT_EQ(view.GetNumOfRecordsInView(), 10);
    CString strState, strMessage;
    view.GetLastError(strState, strMessage);
    EXPECT_NE(strMessage.str().find(L"was lost and has been made again"), std::wstring::npos);
    EXPECT_EQ(P::Dbc(view), P::JobDb(view).Dbc());
    EXPECT_FALSE(ServerReadsEscapes(view, P::JobDb(view), GetParam()));
    EXPECT_EQ(ServerJit(view, P::JobDb(view)), L"off");

    // Record operations take the same road.
    EXPECT_EQ(view.GetTotalRecords(0, 0), kJobs);
    m_pDb->CutOtherSessions();
    EXPECT_EQ(view.GetTotalRecords(0, 0), 0);  // meets the cut connection
    EXPECT_EQ(view.GetTotalRecords(0, 0), kJobs);
    EXPECT_FALSE(ServerReadsEscapes(view, P::JobDb(view), GetParam()));
    // The request connection was cut twice while unused: it too comes back after one failure.
    view.SetMode(REQUEST_MODE);
    ASSERT_TRUE(
        m_pDb->Exec(L"insert into AgentSS0_12REQUESTHISTORY (REQUEST_ID, SUBMIT_TIME) "
                    L"values ('R1', '2024-03-01 10:00:00')"));
    EXPECT_EQ(view.GetTotalRecords(0, 0), 0);
    EXPECT_EQ(view.GetTotalRecords(0, 0), 1);
    EXPECT_FALSE(ServerReadsEscapes(view, P::RequestDb(view), GetParam()));
    EXPECT_EQ(ServerJit(view, P::RequestDb(view)), L"off");
}

// psqlODBC reports the cancel of a standby's recovery conflict as 40001; raised here by a function
// that fails that way the first time it runs.
TEST_P(ReconnectTest, RecoveryConflictIsRetriedOnceOutsideATransaction) {
    if (GetParam() != Engine::PostgreSQL)
        GTEST_SKIP() << "recovery conflicts are a PostgreSQL standby's";
    ASSERT_TRUE(m_pDb->ExecAll(
        {L"create sequence hv_attempts",
         L"create function hv_conflicted() returns integer language plpgsql as $$ begin if "
         L"nextval('hv_attempts') % 2 = 1 then raise exception using errcode = '40001', "
         L"message = 'canceling statement due to conflict with recovery'; end if; return 7; "
         L"end $$"}));
    CJobAbstraction view;
    DbConnection& db = P::JobDb(view);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(view.ExecuteSql(db.Env(), db.Dbc(), db.Stmt(), L"select hv_conflicted()"), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    int nValue = 0;
    EXPECT_EQ(view.GetSqlResult(db.Stmt(), nValue), 1);
    EXPECT_EQ(nValue, 7);
    CString strState, strMessage;
    view.GetLastError(strState, strMessage);
    EXPECT_EQ(strState.str(), L"40001");
    EXPECT_NE(strMessage.str().find(L"retried once"), std::wstring::npos);

    // Inside a transaction the engine has rolled back what came before: no retry.
    ASSERT_EQ(view.SetAutoCommit(db.Dbc(), 0), 1);
    EXPECT_EQ(view.ExecuteSql(db.Env(), db.Dbc(), db.Stmt(), L"select hv_conflicted()"), 0);
    view.EndTransaction(db.Dbc(), 0);
    view.SetAutoCommit(db.Dbc(), 1);
    EXPECT_EQ(m_pDb->QueryInt(L"select last_value from hv_attempts"), 3);
}

INSTANTIATE_TEST_SUITE_P(Engines, ReconnectTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
