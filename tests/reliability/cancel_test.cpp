// Focus: destroying a view while its worker waits in a long statement: the destructor returns
// within its 1000 ms wait plus the cancel, and the statement is cancelled on the server rather than
// left running there.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "reliability/reliability_support.h"
#include "support/test_db.h"

namespace {

using namespace std::chrono_literals;
using histview::reliability::WaitUntil;
using histview::test::Engine;
using histview::test::TestDatabase;
using Clock = std::chrono::steady_clock;

long long SleepingStatements(TestDatabase& db) {
    return db.QueryInt(
        L"select count(*) from pg_stat_activity where datname = current_database() and "
        L"state = 'active' and pid <> pg_backend_pid() and query like '%pg_sleep(5)%'");
}

TEST(CancelTest, DestructionDuringSlowPageStatementReturnsPromptly) {
    HISTVIEW_REQUIRE_ENGINE(Engine::PostgreSQL);
    TestDatabase db(Engine::PostgreSQL);
    ASSERT_TRUE(db.Exec(
        L"insert into AgentSS0_12JOBHISTORY (JOB_NUMBER) select n from generate_series(1, 20) n"));
    MessageWindow window;
    for (unsigned int nMode : {JOB_MODE, REQUEST_MODE}) {
        SCOPED_TRACE(nMode == JOB_MODE ? "job mode" : "request mode");
        if (nMode == REQUEST_MODE) {
            ASSERT_TRUE(
                db.Exec(L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) select "
                        L"timestamp '2024-01-01' + n * interval '1 hour', 'R' || n from "
                        L"generate_series(1, 20) n"));
        }
        auto pView = std::make_unique<CJobAbstraction>();
        pView->SetHwndNotify(window.GetHwnd());
        pView->SetMode(nMode);
        pView->SetColFilter(nMode == JOB_MODE ? L"JOB_NUMBER, pg_sleep(5)"
                                              : L"SUBMIT_TIME, REQUEST_ID, pg_sleep(5)");
        ASSERT_EQ(pView->SetRecords(0, 10, 0, 1), 1);
        ASSERT_TRUE(WaitUntil([&] { return SleepingStatements(db) > 0; }, 10s));

        const auto t0 = Clock::now();
        pView.reset();
        const auto elapsed = Clock::now() - t0;
        EXPECT_LT(elapsed, 2500ms);
        // Cancelled, not merely abandoned: nothing of it still runs on the server.
        EXPECT_TRUE(WaitUntil([&] { return SleepingStatements(db) == 0; }, 2s));
    }
}

}  // namespace
