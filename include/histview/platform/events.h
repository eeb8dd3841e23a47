// Events and the worker thread, in the shape of the Windows services the view's protocol is
// written against. Thin wrappers over CMutex, CCondVar and std::thread.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "histview/platform/export.h"
#include "histview/platform/mutex.h"
#include "histview/platform/types.h"

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD STILL_ACTIVE = 259;

struct CEventWaiter;

// An unnamed event. Manual-reset events stay signalled until ResetEvent; auto-reset events are
// reset by the wait that they satisfy, releasing one waiter. Thread-safe.
class HISTVIEW_API CEvent {
  public:
    CEvent(BOOL bManualReset, BOOL bInitialState);
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;
    ~CEvent();

    void SetEvent();
    void ResetEvent();
    // True when signalled, without waiting and without consuming an auto-reset event.
    bool IsSignalled() const;

  private:
    friend DWORD WaitForSingleObject(CEvent&, DWORD);
    friend DWORD WaitForMultipleObjects(CEvent&, CEvent&, DWORD);
    // Takes the signal if set (resets an auto-reset event).
    bool TryConsume() HISTVIEW_EXCLUDES(m_mtx);

    // Guards the signal and the registered waiters. Taken before a waiter's own mutex, never
    // after it.
    mutable CMutex m_mtx;
    CCondVar m_cv;
    const bool m_bManualReset;
    bool m_bSignalled HISTVIEW_GUARDED_BY(m_mtx);
    // m_bSignalled as a spinning wait may read it without the mutex; written with it.
    std::atomic<bool> m_bSignalledHint;
    // The multi-object waits currently registered.
    std::vector<CEventWaiter*> m_arrWaiters HISTVIEW_GUARDED_BY(m_mtx);
};

// Waits up to dwMilliseconds (INFINITE: no limit) for the event. Returns WAIT_OBJECT_0 when it was
// signalled, WAIT_TIMEOUT otherwise.
HISTVIEW_API DWORD WaitForSingleObject(CEvent& event, DWORD dwMilliseconds);
// Waits for either event. Returns WAIT_OBJECT_0 for the first, WAIT_OBJECT_0 + 1 for the second
// (the first wins when both are signalled), WAIT_TIMEOUT when neither came in time.
HISTVIEW_API DWORD WaitForMultipleObjects(CEvent& first, CEvent& second, DWORD dwMilliseconds);

// One thread running one procedure. There is no forced termination: the owner makes the procedure
// return (by its events) and the destructor joins it. Start and the destructor belong to the
// owning thread; GetExitCodeThread may be called from any thread.
class HISTVIEW_API CWorkerThread {
  public:
    CWorkerThread() = default;
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;
    ~CWorkerThread();  // joins a started thread

    // Starts the thread at once; false if it is already started or cannot be created.
    bool Start(std::function<DWORD()> proc);
    bool IsStarted() const { return m_thread.joinable(); }
    // The id the thread got (0 before Start), comparable with the calling thread's
    // GetCurrentThreadId().
    DWORD GetThreadId() const { return m_dwThreadId; }
    // STILL_ACTIVE while the procedure runs, then its result. False before Start.
    bool GetExitCodeThread(DWORD& dwExitCode) const;
    // Waits for the procedure to return. REQUIRES: not called from the thread itself.
    void Join();

  private:
    std::thread m_thread;
    DWORD m_dwThreadId = 0;
    mutable CMutex m_mtx;  // guards what the thread reports when its procedure returns
    bool m_bRunning HISTVIEW_GUARDED_BY(m_mtx) = false;
    DWORD m_dwExitCode HISTVIEW_GUARDED_BY(m_mtx) = 0;
};

// A small, process-unique, nonzero id of the calling thread.
HISTVIEW_API DWORD GetCurrentThreadId();
