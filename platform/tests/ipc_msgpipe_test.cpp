// Message-mode pipe: record boundaries between processes, the client before the server, a
// record larger than the buffer, the end of a client and the next one, foreign clients, the
// bounded write, and the wake of a server waiting for its client.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ipc_test_util.h"

namespace {

int ReadPipe(NV_MSGPIPE* p, std::vector<unsigned char>* out, size_t size,
             NV_IPC_MSGINFO* info = nullptr)
{
    out->assign(size, 0);
    NV_IPC_MSGINFO local;
    if (info == nullptr) info = &local;
    int rc = NV_MsgPipeRead(p, out->data(), size, -1, nullptr, info);
    if (rc == 0) out->resize(info->length);
    return rc;
}

size_t OpenDescriptors()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

TEST_F(IpcTest, PipeKeepsMessageBoundariesBetweenProcesses)
{
    const size_t sizes[] = {1, 100, 2500, 3, 70000, NV_MSGPIPE_MAX_MESSAGE, 2};
    NV_MSGPIPE srv;
    ASSERT_EQ(NV_MsgPipeCreate(&srv, "Tarvo/queues/host.1", 0), 0);
    Child client([&] {
        NV_MSGPIPE cl;
        if (NV_MsgPipeOpen(&cl, "Tarvo/queues/host.1", 0) != 0) return 1;
        unsigned seed = 0;
        for (size_t n : sizes) {
            auto v = Pattern(n, ++seed);
            if (NV_MsgPipeWrite(&cl, v.data(), n) != static_cast<ssize_t>(n)) return 2;
        }
        return NV_MsgPipeClose(&cl) == 0 ? 0 : 3;
    });
    unsigned seed = 0;
    for (size_t n : sizes) {
        std::vector<unsigned char> got;
        NV_IPC_MSGINFO info;
        ASSERT_EQ(ReadPipe(&srv, &got, NV_MSGPIPE_MAX_MESSAGE, &info), 0) << n;
        EXPECT_EQ(got, Pattern(n, ++seed)) << "message of " << n << " bytes";
    }
    EXPECT_EQ(client.Wait(), 0);
    // The client has gone: its end is reported once, then the server waits for the next one.
    std::vector<unsigned char> got;
    EXPECT_EQ(ReadPipe(&srv, &got, 100), -EPIPE);
    EXPECT_EQ(srv.conn, -1);
    EXPECT_EQ(NV_MsgPipeRead(&srv, got.data(), 100, 0, nullptr, nullptr), -EAGAIN);
    EXPECT_EQ(NV_MsgPipeClose(&srv), 0);
}

TEST_F(IpcTest, PipeClientBeforeServerFailsLikeMissingFile)
{
    NV_MSGPIPE cl, srv;
    EXPECT_EQ(NV_MsgPipeOpen(&cl, "q/pipe", 0), -ENOENT);
    EXPECT_EQ(cl.fd, -1);
    ASSERT_EQ(NV_MsgPipeCreate(&srv, "q/pipe", 0), 0);
    // A second server of the same name is refused; a client now gets through.
    NV_MSGPIPE rival;
    EXPECT_EQ(NV_MsgPipeCreate(&rival, "q/pipe", 0), -EADDRINUSE);
    ASSERT_EQ(NV_MsgPipeOpen(&cl, "q/pipe", 0), 0);
    EXPECT_EQ(NV_MsgPipeWrite(&cl, "abc", 3), 3);
    std::vector<unsigned char> got;
    ASSERT_EQ(ReadPipe(&srv, &got, 10), 0);
    EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
    NV_MsgPipeClose(&cl);
    NV_MsgPipeClose(&srv);
    EXPECT_EQ(NV_MsgPipeOpen(&cl, "q/pipe", 0), -ENOENT);
}

TEST_F(IpcTest, PipeOfDeadServerIsReplaced)
{
    Child dead([] {
        NV_MSGPIPE srv;
        return NV_MsgPipeCreate(&srv, "q/stale", 0) == 0 ? 0 : 1;
    });
    ASSERT_EQ(dead.Wait(), 0);
    NV_MSGPIPE cl, srv;
    EXPECT_EQ(NV_MsgPipeOpen(&cl, "q/stale", 0), -ENOENT);
    ASSERT_EQ(NV_MsgPipeCreate(&srv, "q/stale", 0), 0);
    ASSERT_EQ(NV_MsgPipeOpen(&cl, "q/stale", 0), 0);
    NV_MsgPipeClose(&cl);
    NV_MsgPipeClose(&srv);
}

TEST_F(IpcTest, PipeRecordLargerThanBufferStaysForLargerRead)
{
    NV_MSGPIPE srv, cl;
    ASSERT_EQ(NV_MsgPipeCreate(&srv, "q/big", 0), 0);
    ASSERT_EQ(NV_MsgPipeOpen(&cl, "q/big", 0), 0);
    EXPECT_EQ(NV_MsgPipeNextSize(&srv), -ENOTCONN);
    const auto big = Pattern(3000);
    ASSERT_EQ(NV_MsgPipeWrite(&cl, big.data(), big.size()), 3000);
    ASSERT_EQ(NV_MsgPipeWrite(&cl, "z", 1), 1);
    std::vector<unsigned char> small(101, 0xEE);
    NV_IPC_MSGINFO info;
    EXPECT_EQ(NV_MsgPipeRead(&srv, small.data(), 100, -1, nullptr, &info), -ENOBUFS);
    EXPECT_EQ(info.length, 3000u);
    EXPECT_EQ(small[100], 0xEE);
    EXPECT_EQ(NV_MsgPipeNextSize(&srv), 3000);
    std::vector<unsigned char> got;
    ASSERT_EQ(ReadPipe(&srv, &got, 3000), 0);
    EXPECT_EQ(got, big);
    ASSERT_EQ(ReadPipe(&srv, &got, 100), 0);
    EXPECT_EQ(got.size(), 1u);
    // Over the pipe's maximum: refused by the writer.
    const auto huge = Pattern(NV_MSGPIPE_MAX_MESSAGE + 1);
    EXPECT_EQ(NV_MsgPipeWrite(&cl, huge.data(), huge.size()), -EMSGSIZE);
    NV_MsgPipeClose(&cl);
    NV_MsgPipeClose(&srv);
}

TEST_F(IpcTest, PipeWriteToServerThatNeverReadsFailsAfterItsWait)
{
    NV_MSGPIPE srv, cl;
    ASSERT_EQ(NV_MsgPipeCreate(&srv, "q/full", 0), 0);
    ASSERT_EQ(NV_MsgPipeOpen(&cl, "q/full", 0), 0);
    cl.writeWaitMs = 20;
    const auto msg = Pattern(2500);
    ssize_t rc = 0;
    int sent = 0;
    while (sent < 100000 && (rc = NV_MsgPipeWrite(&cl, msg.data(), msg.size())) == 2500) ++sent;
    EXPECT_EQ(rc, -ETIMEDOUT) << "after " << sent << " messages";
    EXPECT_GT(sent, 0);
    NV_MsgPipeClose(&cl);
    NV_MsgPipeClose(&srv);
}

TEST_F(IpcTest, PipeClientOfAnotherUserIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    NV_MSGPIPE srv;
    ASSERT_EQ(NV_MsgPipeCreate(&srv, "q/foreign", 0), 0);
    OpenToEveryone(srv.path);
    Turn written;
    Child foreign([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
        NV_MSGPIPE cl;
        if (NV_MsgPipeOpen(&cl, "q/foreign", 0) != 0) return 2;
        if (NV_MsgPipeWrite(&cl, "intruder", 8) != 8) return 3;
        written.Give();
        NV_MsgPipeClose(&cl);
        return 0;
    });
    ASSERT_TRUE(written.Take());
    std::vector<unsigned char> got;
    NV_IPC_MSGINFO info;
    EXPECT_EQ(ReadPipe(&srv, &got, 100, &info), -EPERM);
    EXPECT_EQ(info.uid, 65534u);
    EXPECT_EQ(srv.conn, -1);
    EXPECT_EQ(foreign.Wait(), 0);
    // A client of the server's own user is taken next.
    NV_MSGPIPE cl;
    ASSERT_EQ(NV_MsgPipeOpen(&cl, "q/foreign", 0), 0);
    ASSERT_EQ(NV_MsgPipeWrite(&cl, "own", 3), 3);
    ASSERT_EQ(ReadPipe(&srv, &got, 100), 0);
    EXPECT_EQ(std::string(got.begin(), got.end()), "own");
    NV_MsgPipeClose(&cl);
    NV_MsgPipeClose(&srv);
}

// A peer that passes descriptors along with its records leaves none open in the reader: the
// record arrives, the descriptors are closed, whether the read looks first or takes at once.
TEST_F(IpcTest, PipeClosesDescriptorsAPeerPassesWithItsRecords)
{
    NV_MSGPIPE srv, cl;
    ASSERT_EQ(NV_MsgPipeCreate(&srv, "q/rights", 0), 0);
    ASSERT_EQ(NV_MsgPipeOpen(&cl, "q/rights", 0), 0);
    std::vector<unsigned char> got;
    ASSERT_EQ(NV_MsgPipeWrite(&cl, "first", 5), 5);
    ASSERT_EQ(ReadPipe(&srv, &got, 100), 0);  // the connection is taken
    const size_t before = OpenDescriptors();
    for (size_t bufferSize : {size_t(100), size_t(NV_MSGPIPE_MAX_MESSAGE)}) {
        const int passed[2] = {open("/dev/null", O_RDONLY), open("/dev/null", O_RDONLY)};
        ASSERT_GE(passed[0], 0);
        ASSERT_GE(passed[1], 0);
        char text[] = "abc";
        struct iovec iov = {text, 3};
        union {
            struct cmsghdr align;
            char bytes[CMSG_SPACE(sizeof passed)];
        } control;
        std::memset(&control, 0, sizeof control);
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.bytes;
        msg.msg_controllen = sizeof control.bytes;
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof passed);
        std::memcpy(CMSG_DATA(c), passed, sizeof passed);
        ASSERT_EQ(sendmsg(cl.fd, &msg, 0), 3);
        close(passed[0]);
        close(passed[1]);
        ASSERT_EQ(ReadPipe(&srv, &got, bufferSize), 0);
        EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
        EXPECT_EQ(OpenDescriptors(), before) << "read with a buffer of " << bufferSize;
    }
    NV_MsgPipeClose(&cl);
    NV_MsgPipeClose(&srv);
}

TEST_F(IpcTest, WakeEndsServerWaitingForClient)
{
    NV_MSGPIPE srv;
    NV_WAKE wake;
    ASSERT_EQ(NV_MsgPipeCreate(&srv, "q/idle", 0), 0);
    ASSERT_EQ(NV_WakeCreate(&wake), 0);
    ASSERT_EQ(NV_WakeSet(&wake), 0);
    char buf[8];
    EXPECT_EQ(NV_MsgPipeRead(&srv, buf, sizeof(buf), -1, &wake, nullptr), -EINTR);
    EXPECT_EQ(NV_MsgPipeAccept(&srv, 0, &wake, nullptr), -EAGAIN);
    NV_WakeClose(&wake);
    NV_MsgPipeClose(&srv);
}
