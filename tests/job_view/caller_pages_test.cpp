// Focus: pages run on the caller's thread (SetPagesOnCallerThread): the notification and the
// callback before SetRecords returns and on the caller's thread, operations called from that
// callback, the pages and pairs the worker gives for the same requests (with and without shared
// connections, another view paging on the worker at the same time), and the requests that still
// go to the worker: reloads, far jumps and a busy worker.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "job_view/page_fixture.h"

namespace {

using P = CJobAbstractionProbe;
using histview::test::Engine;
using histview::test::LocalTime;
using histview::test::OdbcTime;
using histview::test::PageFixture;
using histview::test::Pair;
using histview::test::WaitWorkDone;

// Destroys the fixture's view when a test ends, also one that an assertion ended early: declared
// after the log its callback writes to, so that no callback outlives the log.
struct ViewFirst {
    std::unique_ptr<CJobAbstraction>& pView;
    ~ViewFirst() { pView.reset(); }
};

// The threads the work-done callback ran on; optionally an operation the callback runs on the
// view, with what it answered.
struct CallbackLog {
    std::mutex mtx;
    std::vector<std::thread::id> arrThreads;
    CJobAbstraction* pView = nullptr;
    std::vector<int> arrTotals;
    std::vector<int> arrBusy;
    std::vector<int> arrRequests;  // what a request made from the callback answered
    static void OnDone(void* p) {
        auto* pLog = static_cast<CallbackLog*>(p);
        std::lock_guard<std::mutex> lock(pLog->mtx);
        pLog->arrThreads.push_back(std::this_thread::get_id());
        if (pLog->pView != nullptr) {
            pLog->arrTotals.push_back(pLog->pView->GetTotalRecords(1, 0));
            pLog->arrBusy.push_back(pLog->pView->IsBusyResult());
            pLog->arrRequests.push_back(pLog->pView->SetRecords(60, 5, 1, 1));
        }
    }
    std::size_t Calls() {
        std::lock_guard<std::mutex> lock(mtx);
        return arrThreads.size();
    }
    std::thread::id Last() {
        std::lock_guard<std::mutex> lock(mtx);
        return arrThreads.empty() ? std::thread::id() : arrThreads.back();
    }
};

// Everything a record shows and keys by.
using Page = std::vector<std::vector<std::wstring>>;
Page PageOf(CJobAbstraction& v) {
    Page page;
    for (CRecord* p = v.GetNextRecord(1); p; p = v.GetNextRecord(0)) {
        std::vector<std::wstring> row;
        for (const CString& s : p->m_arrColumns)
            row.push_back(s.str());
        row.push_back(L"key=" + p->m_strKey.str());
        row.push_back(L"odbc=" + p->m_strOdbcTime.str());
        page.push_back(row);
    }
    return page;
}

std::optional<Pair> Signed(std::optional<std::pair<int, int>> pair) {
    if (!pair)
        return std::nullopt;
    return Pair{static_cast<short>(pair->first), static_cast<short>(pair->second)};
}

// Waits until the worker has gone idle after its notification, so that whether the next request
// may run on the caller's thread does not depend on how soon the worker got there.
bool WaitIdle(CJobAbstraction& v) {
    return WaitForSingleObject(P::WorkIdleEvent(v), 10000) == WAIT_OBJECT_0;
}

class CallerPagesTest : public PageFixture {};

TEST_P(CallerPagesTest, PageIsNotifiedBeforeSetRecordsReturnsAndCallbackOperationsRunAtOnce) {
    InsertJobs(PageFixture::Range(1, 100));
    CJobAbstraction& v = MakeView();
    EXPECT_EQ(v.GetPagesOnCallerThread(), 0) << "the worker is the default";
    v.SetPagesOnCallerThread(1);
    EXPECT_EQ(v.GetPagesOnCallerThread(), 1);
    CallbackLog log;
    const ViewFirst viewFirst{m_pView};
    log.pView = &v;
    v.SetFuncWorkDone(&CallbackLog::OnDone, &log);

    // The first page is a reload: the worker's.
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    ASSERT_TRUE(WaitIdle(v));
    ASSERT_EQ(log.Calls(), 1u);
    EXPECT_NE(log.Last(), std::this_thread::get_id());

    MSG msg;
    while (m_window.PeekMessage(msg)) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(v.SetRecords(20, 20, 0, 1), 1);
    // The request from the callback was refused at once, not after waiting for its own fetch.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(800));
    // Already done: no waiting for anything.
    ASSERT_EQ(log.Calls(), 2u);
    EXPECT_EQ(log.Last(), std::this_thread::get_id());
    ASSERT_TRUE(m_window.PeekMessage(msg)) << "posted before SetRecords returned";
    EXPECT_EQ(msg.message, WM_WORK_DONE);
    EXPECT_EQ(msg.wParam, (WPARAM{19} << 16));
    EXPECT_EQ(KeysInView(), PageFixture::Down(80, 20));
    {
        // The callback's operation ran without waiting for the fetch that called it.
        std::lock_guard<std::mutex> lock(log.mtx);
        EXPECT_EQ(log.arrTotals, (std::vector<int>{100, 100}));
        EXPECT_EQ(log.arrBusy, (std::vector<int>{0, 0}));
        EXPECT_EQ(log.arrRequests, (std::vector<int>{0, 0}));
    }
    // The view's operations after the page run as usual: the worker is idle again.
    EXPECT_EQ(v.GetTotalRecords(1, 0), 100);
    EXPECT_EQ(v.IsBusyResult(), 0);
    m_pView.reset();
}

// A request table walked by a worker view and a caller view over the same list: every page and
// every pair equal, the near requests served on the caller's thread and the others on the worker.
// With shared connections the two views use one connection, the worker's page of the one view
// running while the other view reads its own on the caller's thread.
TEST_P(CallerPagesTest, PagesEqualTheWorkersOverBothHistoriesAndSharedConnections) {
    histview::test::ScopedTimeZone tz("UTC0");
    std::vector<long long> arrJobs;
    for (long long n = 1; n <= 400; ++n)
        if (n % 7 != 3)  // gaps: the windows and the lookups after an empty one
            arrJobs.push_back(n);
    InsertJobs(arrJobs, 3);
    std::vector<std::wstring> arrRows;
    const DWORD nBase = LocalTime(2024, 3, 1, 0, 0, 0);
    for (int i = 0; i < 300; ++i) {
        // Up to five requests in one second: the request id orders them.
        wchar_t szId[16];
        swprintf(szId, 16, L"r%04d", (i * 37) % 1000);
        arrRows.push_back(L"('" + OdbcTime(nBase + static_cast<DWORD>(i / 5) * 9) + L"', '" + szId +
                          L"')");
    }
    ASSERT_TRUE(m_pDb->InsertRows(
        L"insert into AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID) values", arrRows));

    struct Step {
        int nTop, nCount, bForce, bRefresh;
        bool bOnCaller;
    };
    // nTop -1: the last page of the list.
    const Step kSteps[] = {
        {0, 20, 0, 1, false},    // the first page: a reload
        {20, 20, 0, 1, true},    // page down
        {21, 20, 0, 1, true},    // one down, inside the page in view
        {20, 20, 0, 1, true},    // one up, overlapping
        {0, 20, 0, 0, true},     // home without a refresh: from the top of the key range
        {30, 20, 0, 1, true},    // just below, ten records dropped
        {45, 30, 0, 1, true},    // a larger page, inside and below
        {40, 40, 0, 1, true},    // enclosing: two reads
        {40, 40, 1, 1, true},    // the same page, forced
        {150, 20, 0, 1, false},  // a far jump, from the key sample
        {130, 20, 0, 1, true},   // page up from there
        {90, 20, 0, 1, true},    // twenty above it
        {-1, 20, 0, 1, true},    // the end of the list
        {0, 20, 1, 1, false},    // home with a refresh: a reload
    };
    int nJobTotal = 0;
    for (long long n : arrJobs)
        nJobTotal += n % 3 != 2 ? 1 : 0;  // app2 hidden

    for (unsigned nMode : {JOB_MODE, REQUEST_MODE}) {
        for (int bShare : {0, 1}) {
            SCOPED_TRACE((nMode == JOB_MODE ? "jobs" : "requests") +
                         std::string(bShare ? ", shared" : ""));
            const int bWasSharing = CJobAbstraction::SetConnectionSharing(bShare);
            MessageWindow workerWindow, callerWindow;
            {
                CallbackLog log;  // before the views: no callback outlives it
                CJobAbstraction worker, caller;
                worker.SetHwndNotify(workerWindow.GetHwnd());
                caller.SetHwndNotify(callerWindow.GetHwnd());
                caller.SetFuncWorkDone(&CallbackLog::OnDone, &log);
                caller.SetPagesOnCallerThread(1);
                for (CJobAbstraction* pView : {&worker, &caller}) {
                    pView->SetMode(nMode);
                    pView->SetExactJumps(1);
                    if (nMode == JOB_MODE) {
                        pView->GetJobFilter()->SetAppFilter(FILTER_HIDE);
                        pView->GetJobFilter()->GetHideAppList()->append(L"app2");
                    }
                }
                for (const Step& s : kSteps) {
                    const int nTop =
                        s.nTop >= 0 ? s.nTop : (nMode == JOB_MODE ? nJobTotal : 300) - s.nCount;
                    SCOPED_TRACE("(" + std::to_string(nTop) + ", " + std::to_string(s.nCount) +
                                 ")");
                    MSG msg;
                    while (workerWindow.PeekMessage(msg) || callerWindow.PeekMessage(msg)) {
                    }
                    ASSERT_TRUE(WaitIdle(caller));
                    const std::size_t nCalls = log.Calls();
                    // The worker view's fetch runs while the caller view reads its own.
                    ASSERT_EQ(worker.SetRecords(nTop, s.nCount, s.bForce, s.bRefresh), 1);
                    ASSERT_EQ(caller.SetRecords(nTop, s.nCount, s.bForce, s.bRefresh), 1);
                    const bool bDoneAtReturn = log.Calls() == nCalls + 1;
                    const auto callerPair = Signed(WaitWorkDone(callerWindow));
                    const auto workerPair = Signed(WaitWorkDone(workerWindow));
                    ASSERT_TRUE(callerPair && workerPair);
                    EXPECT_EQ(*callerPair, *workerPair);
                    ASSERT_TRUE(WaitIdle(caller));
                    if (s.bOnCaller) {
                        EXPECT_TRUE(bDoneAtReturn) << "notified after SetRecords returned";
                    }
                    EXPECT_EQ(log.Last() == std::this_thread::get_id(), s.bOnCaller);
                    EXPECT_EQ(caller.GetCurrentTopIndex(), worker.GetCurrentTopIndex());
                    const Page page = PageOf(caller);
                    EXPECT_EQ(page, PageOf(worker));
                    EXPECT_EQ(static_cast<int>(page.size()), s.nCount);
                    if (HasFailure())
                        break;
                }
            }
            CJobAbstraction::SetConnectionSharing(bWasSharing);
            CJobAbstraction::SetSharedConnectionViews(0);
            if (HasFailure())
                return;
        }
    }
}

// A request made while the worker still reads the previous page waits for it, as without the mode,
// and the worker reads it.
TEST_P(CallerPagesTest, BusyWorkerTakesTheRequestOnceIdle) {
    InsertJobs(PageFixture::Range(1, 100));
    CJobAbstraction& v = MakeView();
    v.SetPagesOnCallerThread(1);
    CallbackLog log;
    const ViewFirst viewFirst{m_pView};
    v.SetFuncWorkDone(&CallbackLog::OnDone, &log);
    ASSERT_EQ(Fetch(0, 20), (Pair{0, 19}));
    ASSERT_TRUE(WaitIdle(v));
    // A column the engine computes once a statement: the reload that reads it is still running when
    // the next request comes right after it, and ends far inside the 1000 ms wait also on a small,
    // loaded machine under the sanitizers.
    // MariaDB stops a recursive query after max_recursive_iterations (1000 by default), so there
    // the column sleeps 10 ms a row instead: 200 ms for the page's 20 rows.
    v.SetColFilter(GetParam() == histview::test::Engine::MariaDB
                       ? L"JOB_NUMBER, sleep(0.01) as slow"
                       : L"JOB_NUMBER, (with recursive c(n) as (select 1 union all select n + 1 "
                         L"from c where n < 2000) select count(*) from c) as slow");
    // A reload: the worker's, and still running when the next request comes.
    MSG msg;
    while (m_window.PeekMessage(msg)) {
    }
    ASSERT_EQ(v.SetRecords(0, 20, 1, 1), 1);
    if (v.SetRecords(20, 20, 0, 1) == 0) {
        // The reload outlasted the 1000 ms wait (a small machine under the sanitizers): the
        // request is refused as busy, as it is without the mode, and nothing ran on this thread.
        EXPECT_EQ(v.IsBusyResult(), 1);
        EXPECT_EQ(Signed(WaitWorkDone(m_window)), (Pair{0, 19}));
        ASSERT_TRUE(WaitIdle(v));
        EXPECT_EQ(log.Calls(), 2u);
        EXPECT_NE(log.Last(), std::this_thread::get_id());
        return;
    }
    // It waited for the reload, and was handed to the worker.
    EXPECT_EQ(log.Calls(), 2u);
    EXPECT_EQ(Signed(WaitWorkDone(m_window)), (Pair{0, 19}));
    EXPECT_EQ(Signed(WaitWorkDone(m_window)), (Pair{0, 19}));
    ASSERT_TRUE(WaitIdle(v));
    ASSERT_EQ(log.Calls(), 3u);
    EXPECT_NE(log.Last(), std::this_thread::get_id());
    EXPECT_EQ(KeysInView(), PageFixture::Down(80, 20));
    EXPECT_EQ(View().GetRecord(20)->m_arrColumns.GetSize(), 2);
    m_pView.reset();
}

INSTANTIATE_TEST_SUITE_P(Engines, CallerPagesTest, histview::test::AllEngines(),
                         histview::test::EngineParamName);

}  // namespace
