// A short spin before a thread sleeps on a condition (private to platform/).
//
// Waking a thread that sleeps in the kernel costs tens of microseconds on each side of a
// hand-off, which is as much as reading a page takes. When the answer is near, looking again for a
// moment is cheaper. The spin is bounded in time and gives the processor away between looks, so on
// a machine with few cores the thread that is to produce the answer still gets to run.
#pragma once

#include <chrono>
#include <thread>

namespace histview::detail {

// Looks at bReady() until it is true or the bound has passed; returns its last answer.
template <class Ready>
bool SpinUntil(Ready bReady, std::chrono::microseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (bReady())
            return true;
        std::this_thread::yield();
        if (std::chrono::steady_clock::now() >= until)
            return bReady();
    }
}

}  // namespace histview::detail
