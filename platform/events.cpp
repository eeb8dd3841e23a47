// Events, the waits on them, the worker thread and thread ids.
//
// A wait on one event sleeps on the event's own condition variable. A wait on two events cannot
// sleep on both, so it registers a CEventWaiter with each; SetEvent wakes every registered waiter
// by bumping its generation. Lock order: an event's mutex may be held while taking a waiter's
// mutex, never the other way round, so two waits and two SetEvent calls in any interleaving cannot
// deadlock.
#include "histview/platform/events.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "platform/spin_wait.h"

// One multi-object wait in progress, as the events see it.
struct CEventWaiter {
    CMutex mtx;  // guards nGeneration; taken after a watched event's mutex, never before it
    CCondVar cv;
    // Bumped by every SetEvent of a watched event.
    std::uint64_t nGeneration HISTVIEW_GUARDED_BY(mtx) = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

// How long a wait looks for the signal before it sleeps: a worker that has just finished a request
// often gets the next one within this.
constexpr std::chrono::microseconds kSpinBeforeSleep{50};

Clock::time_point DeadlineAfter(DWORD dwMilliseconds) {
    return Clock::now() + std::chrono::milliseconds(dwMilliseconds);
}

std::atomic<DWORD> g_dwNextThreadId{1};
// 0 until the thread first asks for its id, or until CWorkerThread hands it the one it reserved.
thread_local DWORD t_dwThreadId = 0;

DWORD ReserveThreadId() {
    return g_dwNextThreadId.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

CEvent::CEvent(BOOL bManualReset, BOOL bInitialState)
    : m_bManualReset(bManualReset != FALSE),
      m_bSignalled(bInitialState != FALSE),
      m_bSignalledHint(bInitialState != FALSE) {}

// REQUIRES: no wait on this event is in progress.
CEvent::~CEvent() = default;

void CEvent::SetEvent() {
    CMutexLock lock(m_mtx);
    m_bSignalled = true;
    m_bSignalledHint.store(true, std::memory_order_release);
    for (CEventWaiter* pWaiter : m_arrWaiters) {
        CMutexLock waiterLock(pWaiter->mtx);
        ++pWaiter->nGeneration;
        pWaiter->cv.NotifyOne();
    }
    // Every single waiter wakes and re-tests: with notify_one, a waiter that was just timing out
    // could swallow the only wake-up of an auto-reset event that another waiter should have had.
    m_cv.NotifyAll();
}

void CEvent::ResetEvent() {
    CMutexLock lock(m_mtx);
    m_bSignalled = false;
    m_bSignalledHint.store(false, std::memory_order_relaxed);
}

bool CEvent::IsSignalled() const {
    CMutexLock lock(m_mtx);
    return m_bSignalled;
}

bool CEvent::TryConsume() {
    CMutexLock lock(m_mtx);
    if (!m_bSignalled)
        return false;
    if (!m_bManualReset) {
        m_bSignalled = false;
        m_bSignalledHint.store(false, std::memory_order_relaxed);
    }
    return true;
}

DWORD WaitForSingleObject(CEvent& event, DWORD dwMilliseconds) {
    if (dwMilliseconds != 0) {
        histview::detail::SpinUntil(
            [&event] { return event.m_bSignalledHint.load(std::memory_order_acquire); },
            std::min<std::chrono::microseconds>(kSpinBeforeSleep,
                                                std::chrono::milliseconds(dwMilliseconds)));
    }
    const Clock::time_point deadline =
        DeadlineAfter(dwMilliseconds == INFINITE ? 0 : dwMilliseconds);
    CMutexLock lock(event.m_mtx);
    while (!event.m_bSignalled) {
        if (dwMilliseconds == INFINITE)
            event.m_cv.Wait(event.m_mtx);
        else if (!event.m_cv.WaitUntil(event.m_mtx, deadline) && !event.m_bSignalled)
            return WAIT_TIMEOUT;
    }
    if (!event.m_bManualReset) {
        event.m_bSignalled = false;
        event.m_bSignalledHint.store(false, std::memory_order_relaxed);
    }
    return WAIT_OBJECT_0;
}

DWORD WaitForMultipleObjects(CEvent& first, CEvent& second, DWORD dwMilliseconds) {
    const Clock::time_point deadline =
        DeadlineAfter(dwMilliseconds == INFINITE ? 0 : dwMilliseconds);
    CEventWaiter waiter;
    CEvent* const arrEvents[2] = {&first, &second};
    for (CEvent* pEvent : arrEvents) {
        CMutexLock lock(pEvent->m_mtx);
        pEvent->m_arrWaiters.push_back(&waiter);
    }

    DWORD dwResult = WAIT_TIMEOUT;
    for (;;) {
        // The generation is read before the events are tried: a SetEvent that comes after a
        // failed try changes it, so the sleep below cannot miss that signal.
        std::uint64_t nSeen;
        {
            CMutexLock lock(waiter.mtx);
            nSeen = waiter.nGeneration;
        }
        if (first.TryConsume()) {
            dwResult = WAIT_OBJECT_0;
            break;
        }
        if (second.TryConsume()) {
            dwResult = WAIT_OBJECT_0 + 1;
            break;
        }
        CMutexLock lock(waiter.mtx);
        bool bTimedOut = false;
        while (waiter.nGeneration == nSeen && !bTimedOut) {
            if (dwMilliseconds == INFINITE)
                waiter.cv.Wait(waiter.mtx);
            else
                bTimedOut =
                    !waiter.cv.WaitUntil(waiter.mtx, deadline) && waiter.nGeneration == nSeen;
        }
        if (bTimedOut)
            break;
    }

    for (CEvent* pEvent : arrEvents) {
        CMutexLock lock(pEvent->m_mtx);
        auto& arr = pEvent->m_arrWaiters;
        auto it = std::find(arr.begin(), arr.end(), &waiter);
        if (it != arr.end())
            arr.erase(it);
    }
    return dwResult;
}

CWorkerThread::~CWorkerThread() {
    Join();
}

bool CWorkerThread::Start(std::function<DWORD()> proc) {
    if (m_thread.joinable() || m_dwThreadId != 0 || !proc)
        return false;
    // The id is reserved here and handed to the thread, so that it is known to both sides before
    // the procedure runs and before Start returns.
    const DWORD dwId = ReserveThreadId();
    {
        CMutexLock lock(m_mtx);
        m_bRunning = true;
        m_dwExitCode = STILL_ACTIVE;
    }
    m_dwThreadId = dwId;
    try {
        m_thread = std::thread([this, dwId, proc = std::move(proc)] {
            t_dwThreadId = dwId;
            const DWORD dwExitCode = proc();
            CMutexLock lock(m_mtx);
            m_dwExitCode = dwExitCode;
            m_bRunning = false;
        });
    } catch (const std::system_error&) {
        CMutexLock lock(m_mtx);
        m_bRunning = false;
        m_dwExitCode = 0;
        m_dwThreadId = 0;
        return false;
    }
    return true;
}

bool CWorkerThread::GetExitCodeThread(DWORD& dwExitCode) const {
    if (m_dwThreadId == 0)
        return false;
    CMutexLock lock(m_mtx);
    dwExitCode = m_bRunning ? STILL_ACTIVE : m_dwExitCode;
    return true;
}

void CWorkerThread::Join() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

DWORD GetCurrentThreadId() {
    if (t_dwThreadId == 0)
        t_dwThreadId = ReserveThreadId();
    return t_dwThreadId;
}
