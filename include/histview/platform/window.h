// Posted window messages: the window handle, MSG, PostMessageW and a MessageWindow that owns a
// thread-safe message queue. A viewer without a GUI toolkit waits on its MessageWindow.
#pragma once

#include <memory>

#include "histview/platform/export.h"
#include "histview/platform/types.h"

// HWND (from <sqltypes.h>) is an opaque id here, never dereferenced: a destroyed window's handle
// stays harmless.

constexpr UINT WM_USER = 0x0400;

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// Queues the message for the window and returns at once: nonzero when queued, 0 for a null handle
// or a window that no longer exists. Any thread.
HISTVIEW_API BOOL PostMessageW(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

// A window that receives posted messages. Construct and destroy it on the thread that reads it;
// PostMessageW to its handle may come from any thread, also while it is being destroyed.
class HISTVIEW_API MessageWindow {
  public:
    MessageWindow();
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;
    ~MessageWindow();  // unregisters the handle; later posts to it return 0

    HWND GetHwnd() const { return m_hWnd; }
    // Takes the oldest message, waiting up to timeoutMs for one; false on time-out.
    bool WaitMessage(MSG& msg, unsigned timeoutMs);
    // Takes the oldest message if there is one, without waiting.
    bool PeekMessage(MSG& msg) { return WaitMessage(msg, 0); }

    struct Queue;

  private:
    HWND m_hWnd;
    std::shared_ptr<Queue> m_pQueue;
};
