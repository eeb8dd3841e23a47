// Waiting on a condition in a test: a deadline loop that polls a predicate, for the states that
// give no event to wait on (a server's session list, another thread's progress). The deadline only
// bounds a wait that would otherwise never end; it is set far above what a loaded two-core machine
// under a sanitizer needs, so that only a state that does not come makes the wait fail.
#pragma once

#include <chrono>
#include <thread>

namespace histview::test {

// Polls pred() every nPoll until it holds (true) or the time-out has passed (false, after a last
// look).
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30),
               std::chrono::milliseconds nPoll = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(nPoll);
    }
    return true;
}

}  // namespace histview::test
