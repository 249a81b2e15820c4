// msgqueue_test_util.h - fixture and helpers of the queue tests: a private endpoint directory per
// test, handles closed at the end, a forked peer process that reports through its exit code, a
// one-byte turn signal between processes, and patterned messages.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "nv_ipc.h"
#include "nv_msgqueue.h"
#include "nv_fork_peer.h"
#include "nv_syscall.h"

class MsgQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/nvmsgq-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
        base_ = tmpl;
        dir_ = base_ + "/tmp/ipc";
        ASSERT_EQ(NV_IpcSetEndpointDir(dir_.c_str()), 0);
    }

    void TearDown() override
    {
        NV_SyscallReset();
        for (NV_MSGQUEUE* q : handles_) NV_MsgQueueClose(&q);
        for (auto& ms : raw_) NV_MailslotClose(ms.get());
        NV_IpcSetEndpointDir(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }

    // Creates or opens a queue that the fixture closes at the end.
    NV_MSGQUEUE* Create(const char* name, unsigned flags)
    {
        NV_MSGQUEUE* q = nullptr;
        EXPECT_EQ(NV_MsgQueueCreate(&q, name, flags), NV_OK) << name;
        if (q) handles_.push_back(q);
        return q;
    }
    NV_MSGQUEUE* Open(const char* name, unsigned flags)
    {
        NV_MSGQUEUE* q = nullptr;
        EXPECT_EQ(NV_MsgQueueOpen(&q, name, flags), NV_OK) << name;
        if (q) handles_.push_back(q);
        return q;
    }
    // Closes a handle before the end of the test.
    void Close(NV_MSGQUEUE* q)
    {
        for (auto it = handles_.begin(); it != handles_.end(); ++it) {
            if (*it == q) {
                handles_.erase(it);
                break;
            }
        }
        EXPECT_EQ(NV_MsgQueueClose(&q), NV_OK);
    }
    // A bare platform mailslot (reader or writer) under a queue name, to see or make the
    // datagrams; the fixture closes it at the end.
    NV_MAILSLOT* Raw(const char* name, bool reader, uint32_t maxMessage)
    {
        raw_.push_back(std::make_unique<NV_MAILSLOT>());
        NV_MAILSLOT* ms = raw_.back().get();
        int rc = reader ? NV_MailslotCreate(ms, name, maxMessage) : NV_MailslotOpen(ms, name, maxMessage);
        EXPECT_EQ(rc, 0) << strerror(-rc);
        return ms;
    }

    std::string base_;
    std::string dir_;

private:
    std::vector<NV_MSGQUEUE*> handles_;
    std::vector<std::unique_ptr<NV_MAILSLOT>> raw_;
};

// Takes one datagram from a bare mailslot reader, riding over the first-read time-out.
inline int TakeDatagram(NV_MAILSLOT* ms, std::vector<unsigned char>* out)
{
    out->assign(ms->maxMessage, 0);
    NV_IPC_MSGINFO info;
    int rc;
    do {
        rc = NV_MailslotRead(ms, out->data(), out->size(), 0, nullptr, &info);
    } while (rc == -ETIMEDOUT);
    if (rc == 0) out->resize(info.length);
    return rc;
}

// Reads one message through the queue into a buffer of `size` bytes.
inline NV_RESULT ReadMessage(NV_MSGQUEUE* q, std::vector<unsigned char>* out, size_t size)
{
    out->assign(size, 0);
    size_t len = 0;
    NV_RESULT r = NV_MsgQueueRead(&q, out->data(), size, &len);
    out->resize(len);
    return r;
}

// Message of n bytes whose content depends on n and a seed, so that a swapped or cut message
// shows.
inline std::vector<unsigned char> Pattern(size_t n, unsigned seed = 1)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 31 + n + seed) & 0xFF);
    return v;
}
