// nv_fork_peer.h - a forked peer process and a turn signal between two processes, for the tests
// that talk across processes (IPC endpoints, message queues).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sys/wait.h>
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
