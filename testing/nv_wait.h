// nv_wait.h - waiting in tests for what another thread or process does: the condition is polled
// until it holds or the time is up, never a fixed sleep that hopes the other side was quick.
//
// Thread-safety: the condition runs on the calling thread; it must read shared state safely
// (atomics, a lock, the file system, a child's exit).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace nvtest {

// Polls condition every pollMs until it holds (true) or timeoutMs passed; the condition is asked
// once more at the end, so a slow last poll does not turn a success into a failure.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int pollMs = 10)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return condition();
}

}  // namespace nvtest
