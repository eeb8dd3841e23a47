// Focus: the view's lifecycle and the hand-over of page requests to the worker: refusals, the
// same-page answer on the caller's thread, the 1000 ms refusal while a fetch runs, failed fetches,
// modes, the fetch's own copy of the settings, the stop tests, and destruction while the worker
// waits or works.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "job_view/page_fixture.h"

namespace {

using P = CJobAbstractionProbe;
using histview::test::Engine;
using histview::test::PageFixture;
using histview::test::Pair;
using histview::test::WaitWorkDone;
using Clock = std::chrono::steady_clock;

class LifecycleTest : public PageFixture {
  protected:
    // No message within a short wait: nothing was notified.
    bool NothingNotified() {
        MSG msg;
        return !m_window.WaitMessage(msg, 200);
    }
};

// A view of its own whose connections were closed: every statement fails.
void Disconnect(CJobAbstraction& v) {
    P::DisconnectDb(v);
    v.SetMode(JOB_MODE);
}

TEST_P(LifecycleTest, RefusedRequestsChangeNothingAndNotifyNothing) {
    MakeView();
    EXPECT_EQ(View().SetRecords(-1, 10, 0, 1), 0);
    EXPECT_EQ(View().SetRecords(0, 0, 0, 1), 0);
    EXPECT_EQ(View().SetRecords(0, -5, 1, 1), 0);
    EXPECT_TRUE(NothingNotified());
    EXPECT_EQ(P::RequestedTop(View()), -1);
    EXPECT_EQ(View().GetCurrentTopIndex(), -1);
}

TEST_P(LifecycleTest, ViewWithoutConnectionsAnswersEveryRequestWithAFailure) {
    InsertJobs(PageFixture::Range(1, 50));
    MakeView();
    Disconnect(View());
    for (unsigned int nMode : {JOB_MODE, REQUEST_MODE}) {
        View().SetMode(nMode);
        for (int nTop : {0, 20, 5}) {
            EXPECT_EQ(Fetch(nTop, 10), (Pair{1, 0})) << nMode << " " << nTop;
            EXPECT_EQ(View().GetNumOfRecordsInView(), 0);
            EXPECT_EQ(View().GetCurrentTopIndex(), nTop);
        }
    }
}

struct CallbackLog {
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<std::thread::id> arrThreads;
    static void OnDone(void* p) {
        auto* pLog = static_cast<CallbackLog*>(p);
        std::lock_guard<std::mutex> lock(pLog->mtx);
        pLog->arrThreads.push_back(std::this_thread::get_id());
        pLog->cv.notify_all();
    }
};

TEST_P(LifecycleTest, SamePageIsAnsweredAtOnceOnTheCallersThreadUnlessForced) {
    InsertJobs(PageFixture::Range(1, 100));
    MakeView();
    CallbackLog log;
    View().SetFuncWorkDone(&CallbackLog::OnDone, &log);
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    ASSERT_EQ(Fetch(40, 20), (Pair{0, 19}));
    CRecord* pBefore = View().GetRecord(40);
    {
        // The worker posts before it calls back: wait for its callback too.
        std::unique_lock<std::mutex> lock(log.mtx);
        ASSERT_TRUE(log.cv.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return log.arrThreads.size() == 2; }));
    }

    EXPECT_EQ(Fetch(40, 20), (Pair{0, 0}));
    EXPECT_EQ(View().GetRecord(40), pBefore) << "the page was read again";
    {
        std::lock_guard<std::mutex> lock(log.mtx);
        ASSERT_EQ(log.arrThreads.size(), 3u);
        EXPECT_NE(log.arrThreads[1], std::this_thread::get_id());
        EXPECT_EQ(log.arrThreads[2], std::this_thread::get_id());
    }

    EXPECT_EQ(Fetch(40, 20, 1), (Pair{-1, -1}));
    EXPECT_EQ(KeysInView(), PageFixture::Down(60, 20));
    m_pView.reset();  // its worker may still be in the callback, which uses the log
}

TEST_P(LifecycleTest, ShortPageIsFetchedAgain) {
    InsertJobs(PageFixture::Range(1, 5));
    MakeView();
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    ASSERT_EQ(View().GetNumOfRecordsInView(), 5);
    // A job that arrived since shows only if the page was read again.
    InsertJobs({6});
    EXPECT_EQ(Fetch(0, 20), (Pair{0, 19}));
    EXPECT_EQ(KeysInView(), PageFixture::Down(6, 6));
}

TEST_P(LifecycleTest, RequestWhileAFetchRunsPastTheWaitIsRefusedAndTheFetchStillNotifies) {
    InsertJobs(PageFixture::Range(1, 100));
    MakeView();
    // The work-done callback runs at the end of the fetch, before the worker goes idle: holding
    // it holds the fetch.
    struct Gate {
        std::mutex mtx;
        std::condition_variable cv;
        bool bEntered = false, bOpen = false;
        static void Hold(void* p) {
            auto* g = static_cast<Gate*>(p);
            std::unique_lock<std::mutex> lock(g->mtx);
            g->bEntered = true;
            g->cv.notify_all();
            g->cv.wait(lock, [g] { return g->bOpen; });
        }
    } gate;
    View().SetFuncWorkDone(&Gate::Hold, &gate);
    ASSERT_EQ(View().SetRecords(0, 20, 0, 1), 1);
    {
        std::unique_lock<std::mutex> lock(gate.mtx);
        ASSERT_TRUE(
            gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.bEntered; }));
    }
    const auto t0 = Clock::now();
    EXPECT_EQ(View().SetRecords(20, 20, 0, 1), 0);
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_EQ(P::RequestedTop(View()), 0);
    {
        std::lock_guard<std::mutex> lock(gate.mtx);
        gate.bOpen = true;
    }
    gate.cv.notify_all();
    EXPECT_EQ(WaitWorkDone(m_window), (std::make_pair(0, 19)));
    View().SetFuncWorkDone(nullptr, nullptr);
    // The worker went idle: the next request is served.
    EXPECT_EQ(Fetch(20, 20), (Pair{0, 19}));
    EXPECT_EQ(KeysInView(), PageFixture::Down(80, 20));
    m_pView.reset();  // before the gate goes
}

TEST_P(LifecycleTest, RunningFetchKeepsTheSettingsItWasGiven) {
    InsertJobs(PageFixture::Range(1, 100), 2);
    MakeView();
    ASSERT_EQ(View().SetRecords(0, 10, 0, 1), 1);
    // Edits right after the acceptance belong to the next request.
    View().GetJobFilter()->SetAppFilter(FILTER_ONLY);
    View().GetJobFilter()->GetOnlyAppList()->append(L"app1");
    View().SetColFilter(L"JOB_NUMBER");
    View().SetMode(REQUEST_MODE);
    ASSERT_EQ(WaitWorkDone(m_window), (std::make_pair(0, 9)));
    EXPECT_EQ(KeysInView(), PageFixture::Down(100, 10));
    EXPECT_EQ(View().GetRecord(0)->m_arrColumns.GetSize(), 12);

    View().SetMode(JOB_MODE);
    ASSERT_EQ(Fetch(0, 10, 1), (Pair{0, 9}));
    EXPECT_EQ(KeysInView(), (std::vector<long long>{99, 97, 95, 93, 91, 89, 87, 85, 83, 81}));
    EXPECT_EQ(View().GetRecord(0)->m_arrColumns.GetSize(), 1);
}

TEST_P(LifecycleTest, ModesSwitchConnectionsButKeepThePage) {
    InsertJobs(PageFixture::Range(1, 30));
    MakeView();
    ASSERT_EQ(Fetch(0, 10), (Pair{0, 9}));
    View().SetMode(REQUEST_MODE);
    EXPECT_EQ(P::Stmt(View()), P::RequestDb(View()).Stmt());
    EXPECT_EQ(View().GetNumOfRecordsInView(), 10) << "the job page stays until the next fetch";
    // Any other mode value uses the request connection, and the request fill refuses it.
    View().SetMode(3);
    EXPECT_EQ(P::Stmt(View()), P::RequestDb(View()).Stmt());
    EXPECT_EQ(Fetch(0, 10, 1), (Pair{1, 0}));
    EXPECT_EQ(View().GetNumOfRecordsInView(), 0);
    View().SetMode(JOB_MODE);
    EXPECT_EQ(P::Stmt(View()), P::JobDb(View()).Stmt());
    EXPECT_EQ(Fetch(0, 10), (Pair{0, 9}));
}

TEST_P(LifecycleTest, IterationRestartsOnlyOnRequestAfterEachFetchAndReset) {
    InsertJobs(PageFixture::Range(1, 30));
    MakeView();
    EXPECT_EQ(View().GetNextRecord(0), nullptr);
    for (int nTop : {0, 10, 5}) {
        ASSERT_EQ(Fetch(nTop, 10).has_value(), true);
        EXPECT_EQ(View().GetNextRecord(0), nullptr) << nTop;
        ASSERT_NE(View().GetNextRecord(1), nullptr);
        ASSERT_NE(View().GetNextRecord(0), nullptr);
    }
    View().ResetRecords();
    EXPECT_EQ(View().GetNumOfRecordsInView(), 0);
    EXPECT_EQ(View().GetNextRecord(0), nullptr);
    EXPECT_EQ(View().GetCurrentTopIndex(), 5) << "a reset keeps the position";
}

TEST_P(LifecycleTest, StopIsSeenBeforeTheStatementAndBeforeTheRow) {
    InsertJobs(PageFixture::Range(1, 30));
    MakeView();
    ASSERT_EQ(Fetch(0, 10), (Pair{0, 9}));
    CJobAbstraction& v = View();
    v.ResetRecords();
    P::StopEvent(v).SetEvent();
    P::Sql(v) = L"before";
    int bKeepRunning = 1;
    EXPECT_EQ(
        P::FillRecordList(v, L" where", L" order by JOB_NUMBER DESC", 0, 1, 30, 30, bKeepRunning),
        0);
    EXPECT_EQ(bKeepRunning, 0);
    EXPECT_EQ(P::Sql(v).str(), L"before") << "no statement after the stop";

    // The request fill sees the stop in the same place, and fails alike.
    v.SetMode(REQUEST_MODE);
    P::ConnectDeferred(v);
    bKeepRunning = 1;
    EXPECT_EQ(P::FillReqRecordList(v, L" where", L" order by SUBMIT_TIME DESC", 0, 0,
                                   L"2100-01-01 00:00:00", 1, bKeepRunning),
              0);
    EXPECT_EQ(bKeepRunning, 0);
    EXPECT_EQ(v.GetNumOfRecordsInView(), 0);

    // A stopping view refuses requests at once.
    const auto t0 = Clock::now();
    EXPECT_EQ(v.SetRecords(20, 10, 1, 1), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_P(LifecycleTest, DestroyingAWaitingViewIsQuick) {
    InsertJobs(PageFixture::Range(1, 30));
    MakeView();
    ASSERT_EQ(Fetch(0, 10), (Pair{0, 9}));
    const auto t0 = Clock::now();
    m_pView.reset();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));

    // Never asked for anything.
    MakeView();
    const auto t1 = Clock::now();
    m_pView.reset();
    EXPECT_LT(Clock::now() - t1, std::chrono::milliseconds(500));
}

// A page statement that runs for half a minute on PostgreSQL: the destructor cancels it.
TEST_P(LifecycleTest, DestroyingAViewInsideASlowStatementCancelsIt) {
    if (GetParam() != Engine::PostgreSQL)
        GTEST_SKIP() << "needs a statement that sleeps on the server";
    InsertJobs(PageFixture::Range(1, 30));
    MakeView();
    ASSERT_EQ(Fetch(0, 10), (Pair{0, 9}));
    View().SetColFilter(L"JOB_NUMBER, (select pg_sleep(30))::text as s");
    ASSERT_EQ(View().SetRecords(10, 10, 0, 1), 1);
    // The worker is inside the statement once a SetRecords cannot get through.
    EXPECT_EQ(View().SetRecords(20, 10, 0, 1), 0);
    const auto t0 = Clock::now();
    m_pView.reset();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Engines, LifecycleTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
