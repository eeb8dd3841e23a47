// Posted messages and the message window.
//
// A window handle is a number, never reused, that a registry of live windows maps to the window's
// queue. The registry stands in for the system's window manager and is the one process-wide
// object of the library. It holds weak references only: a post locks the queue for the time of
// the post, so a window being destroyed on its own thread never pulls its queue from under a
// posting thread, and a post that comes after the destruction finds nothing and returns 0.
#include "histview/platform/window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "histview/platform/mutex.h"

#include "platform/spin_wait.h"

struct MessageWindow::Queue {
    CMutex mtx;  // guards queMessages; taken after the registry's lock is given up, never with it
    CCondVar cv;
    std::deque<MSG> queMessages HISTVIEW_GUARDED_BY(mtx);
    std::atomic<std::size_t> nQueued{0};  // queMessages.size(), for a waiter that spins
};

namespace {

// How long a wait for a message looks for it before it sleeps: the answer to a page request on a
// fast database comes within this.
constexpr std::chrono::microseconds kSpinBeforeSleep{200};

class WindowRegistry {
  public:
    HWND Register(const std::shared_ptr<MessageWindow::Queue>& pQueue) {
        CMutexLock lock(m_mtx);
        const std::uintptr_t nId = m_nNextId++;
        m_mapWindows.emplace(nId, pQueue);
        return reinterpret_cast<HWND>(nId);
    }

    void Unregister(HWND hWnd) {
        CMutexLock lock(m_mtx);
        m_mapWindows.erase(reinterpret_cast<std::uintptr_t>(hWnd));
    }

    std::shared_ptr<MessageWindow::Queue> Find(HWND hWnd) {
        CMutexLock lock(m_mtx);
        auto it = m_mapWindows.find(reinterpret_cast<std::uintptr_t>(hWnd));
        return it != m_mapWindows.end() ? it->second.lock() : nullptr;
    }

  private:
    CMutex m_mtx;  // guards the ids and the live windows; no other lock is taken with it
    std::uintptr_t m_nNextId HISTVIEW_GUARDED_BY(m_mtx) = 1;  // 0 would be the null handle
    std::unordered_map<std::uintptr_t, std::weak_ptr<MessageWindow::Queue>> m_mapWindows
        HISTVIEW_GUARDED_BY(m_mtx);
};

// Created on first use and never destroyed, so that a worker thread may still post (and get 0)
// while the process runs its static destructors.
WindowRegistry& Registry() {
    static WindowRegistry* pRegistry = new WindowRegistry;
    return *pRegistry;
}

}  // namespace

BOOL PostMessageW(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (hWnd == nullptr)
        return FALSE;
    std::shared_ptr<MessageWindow::Queue> pQueue = Registry().Find(hWnd);
    if (pQueue == nullptr)
        return FALSE;
    {
        CMutexLock lock(pQueue->mtx);
        pQueue->queMessages.push_back(MSG{hWnd, uMsg, wParam, lParam});
        pQueue->nQueued.store(pQueue->queMessages.size(), std::memory_order_release);
    }
    pQueue->cv.NotifyOne();
    return TRUE;
}

MessageWindow::MessageWindow() : m_hWnd(nullptr), m_pQueue(std::make_shared<Queue>()) {
    m_hWnd = Registry().Register(m_pQueue);
}

MessageWindow::~MessageWindow() {
    Registry().Unregister(m_hWnd);
}

bool MessageWindow::WaitMessage(MSG& msg, unsigned timeoutMs) {
    if (timeoutMs != 0) {
        histview::detail::SpinUntil(
            [this] { return m_pQueue->nQueued.load(std::memory_order_acquire) != 0; },
            std::min<std::chrono::microseconds>(kSpinBeforeSleep,
                                                std::chrono::milliseconds(timeoutMs)));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    CMutexLock lock(m_pQueue->mtx);
    while (m_pQueue->queMessages.empty()) {
        if (!m_pQueue->cv.WaitUntil(m_pQueue->mtx, deadline) && m_pQueue->queMessages.empty())
            return false;
    }
    msg = m_pQueue->queMessages.front();
    m_pQueue->queMessages.pop_front();
    m_pQueue->nQueued.store(m_pQueue->queMessages.size(), std::memory_order_relaxed);
    return true;
}
