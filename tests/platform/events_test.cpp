// The focus of this file is the events, the waits on one and on two events, the worker thread and
// its exit code. Waits that must time out use short time-outs; every other wait is bounded by a
// generous one, so a fault shows as a failure rather than a hung test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "histview/platform/events.h"

namespace {

constexpr DWORD kGenerous = 10000;  // ms: never reached unless a wake-up is lost

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort a measurement. The cast
// drops fractions: 59.9 ms counts as 59 and would fail a check for at least 60.
long ElapsedMs(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The first constructor argument selects manual reset, the second the initial state. The
// auto-reset event starts set, so the first wait takes the signal and the second times out.
TEST(CEvent, AutoResetIsTakenByOneWaitManualStaysSet) {
    CEvent autoEvent(FALSE, TRUE);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(autoEvent.IsSignalled());

    CEvent manualEvent(TRUE, FALSE);
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);
    manualEvent.SetEvent();
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(manualEvent.IsSignalled());
    manualEvent.ResetEvent();
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);
}

TEST(CEvent, OneSettingOfAnAutoResetEventReleasesOneOfTwoWaiters) {
    CEvent event(FALSE, FALSE);
    std::atomic<int> nReleased{0};
    auto wait = [&] {
        // One of the two waits has to fail, so the time-out is short: the losing thread waits it
        // out in full. It makes no difference whether SetEvent runs before or after the threads
        // begin to wait, as an untaken signal stays set.
        if (WaitForSingleObject(event, 300) == WAIT_OBJECT_0)
            ++nReleased;
    };
    std::thread a(wait), b(wait);
    event.SetEvent();
    a.join();
    b.join();
    EXPECT_EQ(nReleased.load(), 1);
    EXPECT_FALSE(event.IsSignalled());
}

TEST(CEvent, TimeOutsReturnWaitTimeoutWithinBounds) {
    CEvent a(TRUE, FALSE), b(FALSE, FALSE);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(a, 60), WAIT_TIMEOUT);
    long nMs = ElapsedMs(start);
    EXPECT_GE(nMs, 60);
    // The upper bound is loose on purpose, to leave room for scheduling delays on a busy machine.
    EXPECT_LT(nMs, 2000);

    start = Clock::now();
    EXPECT_EQ(WaitForMultipleObjects(a, b, 60), WAIT_TIMEOUT);
    nMs = ElapsedMs(start);
    EXPECT_GE(nMs, 60);
    EXPECT_LT(nMs, 2000);
}

// Both events start set. The first wait must report index 0 and consume at most the first event.
// With two auto-reset events, first ends up clear and second still set. The next wait then reports
// index 1 and clears second, while a manual-reset event stays set through its wait.
TEST(WaitForMultipleObjects, FirstWinsAndTheOtherSignalIsKept) {
    struct Case {
        BOOL bFirstManual, bSecondManual;
    };
    for (const Case& c : {Case{FALSE, FALSE}, Case{TRUE, FALSE}, Case{FALSE, TRUE}}) {
        CEvent first(c.bFirstManual, TRUE), second(c.bSecondManual, TRUE);
        EXPECT_EQ(WaitForMultipleObjects(first, second, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(second.IsSignalled()) << "the second was consumed by a wait it did not satisfy";
        EXPECT_EQ(first.IsSignalled(), c.bFirstManual == TRUE);
        // A manual-reset first event is still set at this point and would win again. For an
        // auto-reset one this changes nothing.
        first.ResetEvent();
        EXPECT_EQ(WaitForMultipleObjects(first, second, 0), WAIT_OBJECT_0 + 1);
        EXPECT_EQ(second.IsSignalled(), c.bSecondManual == TRUE);
    }
}

TEST(WaitForMultipleObjects, IsWokenBySettingEitherEventFromAnotherThread) {
    for (int nWhich = 0; nWhich < 2; ++nWhich) {
        CEvent first(TRUE, FALSE), second(FALSE, FALSE), waiting(TRUE, FALSE);
        std::atomic<DWORD> dwResult{WAIT_TIMEOUT};
        std::thread waiter([&] {
            waiting.SetEvent();
            dwResult = WaitForMultipleObjects(first, second, INFINITE);
        });
        // Shows that the thread is running, not that it already blocks in its wait. Both orders
        // must work, because the event set next keeps its signal until the wait sees it.
        ASSERT_EQ(WaitForSingleObject(waiting, kGenerous), WAIT_OBJECT_0);
        (nWhich == 0 ? first : second).SetEvent();
        waiter.join();
        EXPECT_EQ(dwResult.load(), WAIT_OBJECT_0 + static_cast<DWORD>(nWhich));
    }
}

// Two threads hand a turn back and forth through two auto-reset events, each waiting on two; a lost
// wake-up of either wait stalls the exchange until the generous time-out fails and ends it.
TEST(WaitForMultipleObjects, PingPongLosesNoWakeUp) {
    constexpr int kRounds = 2000;
    CEvent ping(FALSE, FALSE), pong(FALSE, FALSE), unused(FALSE, FALSE);
    std::atomic<int> nFailures{0};
    std::thread partner([&] {
        for (int i = 0; i < kRounds && nFailures == 0; ++i) {
            // The partner waits for ping in second place and the main thread for pong in first
            // place, so the exchange covers both positions. The unused event is never set, so any
            // other result counts as a failure.
            if (WaitForMultipleObjects(unused, ping, kGenerous) != WAIT_OBJECT_0 + 1)
                ++nFailures;
            // Set even after a failure, so that the main thread wakes at once and both loops end
            // through the shared counter.
            pong.SetEvent();
        }
    });
    for (int i = 0; i < kRounds && nFailures == 0; ++i) {
        ping.SetEvent();
        if (WaitForMultipleObjects(pong, unused, kGenerous) != WAIT_OBJECT_0)
            ++nFailures;
    }
    partner.join();
    EXPECT_EQ(nFailures.load(), 0);
}

TEST(CWorkerThread, ReportsStillActiveThenTheProcedureResult) {
    CWorkerThread thread;
    DWORD dwCode = 0;
    // Before Start there is neither an exit code nor a thread id.
    EXPECT_FALSE(thread.GetExitCodeThread(dwCode));
    EXPECT_EQ(thread.GetThreadId(), 0u);

    CEvent go(TRUE, FALSE);
    std::atomic<DWORD> dwIdInside{0};
    // The procedure blocks on go, which keeps the thread running during the checks below. If it
    // returned at once, the check for STILL_ACTIVE would depend on timing.
    ASSERT_TRUE(thread.Start([&]() -> DWORD {
        dwIdInside = GetCurrentThreadId();
        WaitForSingleObject(go, kGenerous);
        return 7;
    }));
    // A second Start during the run must be refused. Its procedure would return 0, and the check
    // below still expects 7 from the first.
    EXPECT_FALSE(thread.Start([]() -> DWORD { return 0; }));
    ASSERT_TRUE(thread.GetExitCodeThread(dwCode));
    EXPECT_EQ(dwCode, STILL_ACTIVE);

    go.SetEvent();
    // The exit code is certain only once the procedure has returned. The id must stay readable
    // after the join.
    thread.Join();
    ASSERT_TRUE(thread.GetExitCodeThread(dwCode));
    EXPECT_EQ(dwCode, 7u);
    EXPECT_NE(thread.GetThreadId(), 0u);
    EXPECT_EQ(thread.GetThreadId(), dwIdInside.load());
    EXPECT_NE(thread.GetThreadId(), GetCurrentThreadId());
}

TEST(CWorkerThread, DestructorWaitsForTheProcedure) {
    std::atomic<bool> bFinished{false};
    // Declared outside the inner block, as is bFinished, because the procedure uses both by
    // reference until the thread's destructor has waited for it.
    CEvent go(TRUE, FALSE);
    {
        CWorkerThread thread;
        ASSERT_TRUE(thread.Start([&]() -> DWORD {
            WaitForSingleObject(go, kGenerous);
            bFinished = true;
            return 0;
        }));
        // Set before the block ends; otherwise the destructor would sit until the procedure's own
        // wait timed out.
        go.SetEvent();
    }
    EXPECT_TRUE(bFinished.load());
}

TEST(GetCurrentThreadId, IsStableNonzeroAndDistinctPerThread) {
    const DWORD dwMine = GetCurrentThreadId();
    EXPECT_NE(dwMine, 0u);
    EXPECT_EQ(GetCurrentThreadId(), dwMine);
    // Sized before the threads start, because each one holds a reference to its element and a
    // reallocation would leave it dangling. Each thread writes only its own element, and the ids
    // are read after the joins.
    std::vector<DWORD> arrIds(4);
    std::vector<std::thread> arrThreads;
    for (DWORD& dw : arrIds)
        arrThreads.emplace_back([&dw] { dw = GetCurrentThreadId(); });
    for (std::thread& t : arrThreads)
        t.join();
    // Nothing keeps the four threads alive together, so an id must also differ from those of
    // threads that have already ended.
    for (std::size_t i = 0; i < arrIds.size(); ++i) {
        EXPECT_NE(arrIds[i], dwMine);
        for (std::size_t j = i + 1; j < arrIds.size(); ++j)
            EXPECT_NE(arrIds[i], arrIds[j]);
    }
}

}  // namespace
