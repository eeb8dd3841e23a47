// The focus of this file is PostMessageW and MessageWindow: order, time-outs, posts to null and
// destroyed windows, and posts from several threads, also while the window is destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "histview/platform/window.h"

namespace {

constexpr unsigned kGenerous = 10000;  // ms

TEST(MessageWindow, MessagesArriveInPostOrderWithTheirWords) {
    MessageWindow window;
    ASSERT_NE(window.GetHwnd(), nullptr);
    EXPECT_NE(PostMessageW(window.GetHwnd(), WM_USER + 1, 10, -5), 0);
    EXPECT_NE(PostMessageW(window.GetHwnd(), WM_USER + 2, 20, 0), 0);

    MSG msg;
    ASSERT_TRUE(window.WaitMessage(msg, kGenerous));
    EXPECT_EQ(msg.hwnd, window.GetHwnd());
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_EQ(msg.wParam, 10u);
    EXPECT_EQ(msg.lParam, -5);
    ASSERT_TRUE(window.PeekMessage(msg));
    EXPECT_EQ(msg.message, WM_USER + 2);
    EXPECT_FALSE(window.PeekMessage(msg));
    EXPECT_FALSE(window.WaitMessage(msg, 20));
}

TEST(PostMessageW, NullAndDestroyedWindowsTakeNothing) {
    EXPECT_EQ(PostMessageW(nullptr, WM_USER, 0, 0), 0);
    HWND hOld;
    {
        MessageWindow window;
        hOld = window.GetHwnd();
    }
    EXPECT_EQ(PostMessageW(hOld, WM_USER, 0, 0), 0);

    MessageWindow next;  // a new window never gets a handle that was given out before
    EXPECT_NE(next.GetHwnd(), hOld);
    EXPECT_EQ(PostMessageW(hOld, WM_USER, 0, 0), 0);
    MSG msg;
    EXPECT_FALSE(next.PeekMessage(msg));
}

TEST(PostMessageW, PostsFromSeveralThreadsAllArriveInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    MessageWindow window;
    const HWND hWnd = window.GetHwnd();
    std::vector<std::thread> arrThreads;
    for (int t = 0; t < kThreads; ++t) {
        arrThreads.emplace_back([hWnd, t] {
            for (int i = 0; i < kPerThread; ++i)
                PostMessageW(hWnd, WM_USER, static_cast<WPARAM>(t), i);
        });
    }
    std::vector<LPARAM> arrNext(kThreads, 0);
    for (int n = 0; n < kThreads * kPerThread; ++n) {
        MSG msg;
        ASSERT_TRUE(window.WaitMessage(msg, kGenerous)) << "after " << n << " messages";
        ASSERT_LT(msg.wParam, static_cast<WPARAM>(kThreads));
        EXPECT_EQ(msg.lParam, arrNext[msg.wParam]++);
    }
    for (std::thread& t : arrThreads)
        t.join();
    for (LPARAM n : arrNext)
        EXPECT_EQ(n, kPerThread);
}

// A worker may post its notification while the viewer destroys the window; the post must either
// queue or return 0, never touch a freed queue (the sanitizer builds check the latter).
TEST(PostMessageW, PostingWhileTheWindowIsDestroyedIsHarmless) {
    auto pWindow = std::make_unique<MessageWindow>();
    const HWND hWnd = pWindow->GetHwnd();
    std::atomic<bool> bPosted{false};
    std::thread poster([&] {
        while (PostMessageW(hWnd, WM_USER, 0, 0) != 0)
            bPosted = true;
    });
    MSG msg;
    ASSERT_TRUE(pWindow->WaitMessage(msg, kGenerous));
    pWindow.reset();
    poster.join();  // ends because posts to the destroyed window return 0
    EXPECT_TRUE(bPosted.load());
}

}  // namespace
