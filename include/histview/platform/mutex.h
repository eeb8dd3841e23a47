// A mutex, its scoped lock and a condition variable: thin wrappers over std::mutex and
// std::condition_variable that carry the capability annotations, which the standard library's
// own types do not, so that clang checks every field declared HISTVIEW_GUARDED_BY one of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "histview/platform/thread_annotations.h"

class HISTVIEW_CAPABILITY("mutex") CMutex {
  public:
    constexpr CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void Lock() HISTVIEW_ACQUIRE() { m_mtx.lock(); }
    void Unlock() HISTVIEW_RELEASE() { m_mtx.unlock(); }

  private:
    friend class CCondVar;
    std::mutex m_mtx;
};

// Holds a CMutex from construction to destruction.
class HISTVIEW_SCOPED_CAPABILITY CMutexLock {
  public:
    explicit CMutexLock(CMutex& mtx) HISTVIEW_ACQUIRE(mtx) : m_mtx(mtx) { m_mtx.Lock(); }
    ~CMutexLock() HISTVIEW_RELEASE() { m_mtx.Unlock(); }
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

  private:
    CMutex& m_mtx;
};

// A condition variable waited on with a CMutex held. Waits may wake without a notification; the
// caller tests its condition in a loop.
class CCondVar {
  public:
    CCondVar() = default;
    CCondVar(const CCondVar&) = delete;
    CCondVar& operator=(const CCondVar&) = delete;

    // Releases mtx while it sleeps; holds it again on return.
    void Wait(CMutex& mtx) HISTVIEW_REQUIRES(mtx) {
        std::unique_lock<std::mutex> lock(mtx.m_mtx, std::adopt_lock);
        m_cv.wait(lock);
        lock.release();
    }
    // As Wait, up to the deadline; false when it passed without a wake-up.
    bool WaitUntil(CMutex& mtx, std::chrono::steady_clock::time_point deadline)
        HISTVIEW_REQUIRES(mtx) {
        std::unique_lock<std::mutex> lock(mtx.m_mtx, std::adopt_lock);
        const std::cv_status status = m_cv.wait_until(lock, deadline);
        lock.release();
        return status == std::cv_status::no_timeout;
    }
    void NotifyOne() { m_cv.notify_one(); }
    void NotifyAll() { m_cv.notify_all(); }

  private:
    std::condition_variable m_cv;
};
