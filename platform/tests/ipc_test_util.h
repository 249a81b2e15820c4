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
#include "nv_fork_peer.h"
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
