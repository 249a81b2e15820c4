// nv_fork_peer.h - a forked peer process and a turn signal between two processes, for the tests
// that talk across processes (IPC endpoints, message queues).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// A forked peer process. The body's return value becomes the exit code (0: all went as
// expected, otherwise a number that says which step failed).
class Child {
public:
    explicit Child(const std::function<int()>& body)
    {
        pid_ = fork();
        if (pid_ == 0) {
            int rc = body();
            _exit(rc);
        }
    }
    ~Child()
    {
        if (pid_ > 0) Wait();
    }
    pid_t pid() const { return pid_; }
    // Exit code of the peer, or -1 when it did not exit normally.
    int Wait()
    {
        if (pid_ <= 0) return -1;
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_;
};

// One-way turn signal between two processes (created before the fork).
class Turn {
public:
    Turn() { EXPECT_EQ(pipe(fds_), 0); }
    ~Turn()
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    void Give() { (void)!write(fds_[1], "x", 1); }
    bool Take()
    {
        char c;
        ssize_t n;
        do {
            n = read(fds_[0], &c, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1;
    }

private:
    int fds_[2];
};

// A forked peer that writes a report for the test. The body fills the report and returns the
// exit code; Finish collects both. A peer still running when Finish's deadline passes, or when
// the test ends without Finish, is killed, and Finish says so in the report.
class ReportingPeer {
public:
    using Body = std::function<int(std::string& report)>;

    void Start(const Body& body)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fflush(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            close(fds[0]);
            std::string report;
            const int code = body(report);
            ssize_t unused = write(fds[1], report.data(), report.size());
            (void)unused;
            close(fds[1]);
            _exit(code);
        }
        close(fds[1]);
        reportFd_ = fds[0];
    }

    // Waits for the peer (at most `deadline`); its exit code (-1: killed or crashed) and report.
    int Finish(std::string* report, std::chrono::milliseconds deadline = std::chrono::seconds(120))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        int status = 0;
        bool killed = false;
        for (;;) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= end) {
                kill(pid_, SIGKILL);
                while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                killed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(reportFd_, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        close(reportFd_);
        reportFd_ = -1;
        if (killed) text += "peer did not end in time: killed\n";
        if (report) *report = text;
        return !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~ReportingPeer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reportFd_ >= 0) close(reportFd_);
    }

private:
    pid_t pid_ = -1;
    int reportFd_ = -1;
};
