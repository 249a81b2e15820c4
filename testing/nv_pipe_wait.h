// nv_pipe_wait.h - waiting in tests for a line a child process writes to a pipe: what comes is
// read as it comes until the text holds what is awaited or the time is up, never a fixed sleep.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace nvtest {

// Reads fd into *text (appending) until *text holds wanted (true), the writer closes its end or
// timeoutMs passed (false).
inline bool ReadPipeUntil(int fd, std::string* text, const std::string& wanted, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text->find(wanted) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, int(left.count()));
        if (ready < 0) continue;
        if (ready == 0) return false;
        char buf[1024];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        text->append(buf, size_t(n));
    }
    return true;
}

}  // namespace nvtest
