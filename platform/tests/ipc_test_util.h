// ipc_test_util.h - fixture and helper-process tools for the IPC tests: a private endpoint
// directory per test, a forked peer process that reports through its exit code, and a one-byte
// pipe signal so that the two processes take turns without sleeping.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "nv_ipc.h"
#include "nv_test_support.h"
#include "nv_syscall.h"

// Each test gets its own endpoint directory under a fresh temporary directory.
class IpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = nvtest::MakeScratchDir("nvipc");
        ASSERT_FALSE(base_.empty()) << strerror(errno);
        dir_ = base_ + "/tmp/ipc";
        ASSERT_EQ(NV_IpcSetEndpointDir(dir_.c_str()), 0);
    }

    void TearDown() override
    {
        NV_SyscallReset();
        NV_IpcSetEndpointDir(nullptr);
        nvtest::RemoveTree(base_);
    }

    std::string PathOf(NV_IPC_KIND kind, const char* name)
    {
        char path[NV_IPC_PATH_MAX];
        EXPECT_EQ(NV_IpcEndpointPath(kind, name, path, sizeof(path)), 0);
        return path;
    }

    // Lets a process of another user reach the endpoints (the tests of foreign senders).
    void OpenToEveryone(const std::string& endpoint)
    {
        ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
        ASSERT_EQ(chmod((base_ + "/tmp").c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
        ASSERT_EQ(chmod(endpoint.c_str(), 0777), 0);
    }

    std::string base_;
    std::string dir_;
};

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

// Message of n bytes whose content depends on n and a seed, so that a swapped or cut message
// shows.
inline std::vector<unsigned char> Pattern(size_t n, unsigned seed = 1)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 31 + n + seed) & 0xFF);
    return v;
}

// Reads one mailslot message, riding over the first-read time-out of a new mailslot.
inline int ReadMailslot(NV_MAILSLOT* ms, std::vector<unsigned char>* out, size_t size,
                        NV_IPC_MSGINFO* info = nullptr)
{
    out->assign(size, 0);
    NV_IPC_MSGINFO local;
    if (info == nullptr) info = &local;
    int rc;
    do {
        rc = NV_MailslotRead(ms, out->data(), size, 0, nullptr, info);
    } while (rc == -ETIMEDOUT);
    if (rc == 0) out->resize(info->length);
    return rc;
}
