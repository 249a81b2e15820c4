// Mailslot: messages between processes, opening before the reader exists, stale and live names,
// the bounded write, oversized and foreign messages, the first-read time-out and the wake event.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ipc_test_util.h"

namespace {

ssize_t WriteVec(NV_MAILSLOT* ms, const std::vector<unsigned char>& v)
{
    return NV_MailslotWrite(ms, v.data(), v.size());
}

}  // namespace

TEST_F(IpcTest, MailslotCarriesMessagesBetweenProcesses)
{
    const size_t sizes[] = {0, 1, 100, 2500, 16383, NV_MAILSLOT_MAX_MESSAGE};
    NV_MAILSLOT rd;
    ASSERT_EQ(NV_MailslotCreate(&rd, "Tarvo/queues/pdvwr.5", 0), 0);
    Child writer([&] {
        NV_MAILSLOT wr;
        if (NV_MailslotOpen(&wr, "tarvo\\QUEUES\\pdvwr.5", 0) != 0) return 1;  // same queue
        unsigned seed = 0;
        for (size_t n : sizes) {
            if (WriteVec(&wr, Pattern(n, ++seed)) != static_cast<ssize_t>(n)) return 2;
        }
        return NV_MailslotClose(&wr) == 0 ? 0 : 3;
    });
    unsigned seed = 0;
    for (size_t n : sizes) {
        std::vector<unsigned char> got;
        NV_IPC_MSGINFO info;
        ASSERT_EQ(ReadMailslot(&rd, &got, NV_MAILSLOT_MAX_MESSAGE + 1, &info), 0) << n;
        EXPECT_EQ(got, Pattern(n, ++seed)) << "message of " << n << " bytes";
        EXPECT_EQ(info.pid, writer.pid());
        EXPECT_EQ(info.uid, geteuid());
    }
    EXPECT_EQ(writer.Wait(), 0);
    EXPECT_EQ(NV_MailslotClose(&rd), 0);
}

TEST_F(IpcTest, WriterOpenedBeforeReaderFailsLikeMissingFileThenSucceeds)
{
    Turn readerMissing, readerMade;
    Child writer([&] {
        NV_MAILSLOT wr;
        if (NV_MailslotOpen(&wr, "q/late", 0) != -ENOENT) return 1;
        if (wr.fd != -1) return 2;
        readerMissing.Give();
        if (!readerMade.Take()) return 3;
        if (NV_MailslotOpen(&wr, "q/late", 0) != 0) return 4;
        if (NV_MailslotWrite(&wr, "hello", 5) != 5) return 5;
        NV_MailslotClose(&wr);
        return 0;
    });
    ASSERT_TRUE(readerMissing.Take());
    NV_MAILSLOT rd;
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/late", 0), 0);
    readerMade.Give();
    std::vector<unsigned char> got;
    ASSERT_EQ(ReadMailslot(&rd, &got, 100), 0);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    EXPECT_EQ(writer.Wait(), 0);
    NV_MailslotClose(&rd);
}

TEST_F(IpcTest, StaleSocketOfDeadReaderIsReplaced)
{
    // A reader that ends without closing leaves its socket file behind.
    Child dead([] {
        NV_MAILSLOT rd;
        return NV_MailslotCreate(&rd, "q/stale", 0) == 0 ? 0 : 1;
    });
    ASSERT_EQ(dead.Wait(), 0);
    struct stat st;
    ASSERT_EQ(lstat(PathOf(NV_IPC_MAILSLOT, "q/stale").c_str(), &st), 0);
    // Nobody holds the name: writers fail as if it were missing.
    NV_MAILSLOT wr;
    EXPECT_EQ(NV_MailslotOpen(&wr, "q/stale", 0), -ENOENT);

    NV_MAILSLOT rd;
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/stale", 0), 0);
    ASSERT_EQ(NV_MailslotOpen(&wr, "q/stale", 0), 0);
    EXPECT_EQ(NV_MailslotWrite(&wr, "abc", 3), 3);
    std::vector<unsigned char> got;
    ASSERT_EQ(ReadMailslot(&rd, &got, 100), 0);
    EXPECT_EQ(got.size(), 3u);
    NV_MailslotClose(&wr);
    NV_MailslotClose(&rd);
}

TEST_F(IpcTest, NameHeldByLiveReaderIsRefused)
{
    NV_MAILSLOT rd;
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/live", 0), 0);
    Child rival([] {
        NV_MAILSLOT other;
        int rc = NV_MailslotCreate(&other, "q/live", 0);
        return rc == -EADDRINUSE && other.fd == -1 ? 0 : 1;
    });
    EXPECT_EQ(rival.Wait(), 0);
    // The first reader still holds its name and gets its messages.
    NV_MAILSLOT wr;
    ASSERT_EQ(NV_MailslotOpen(&wr, "q/live", 0), 0);
    EXPECT_EQ(NV_MailslotWrite(&wr, "still", 5), 5);
    std::vector<unsigned char> got;
    ASSERT_EQ(ReadMailslot(&rd, &got, 100), 0);
    EXPECT_EQ(got.size(), 5u);
    NV_MailslotClose(&wr);
    NV_MailslotClose(&rd);
}

TEST_F(IpcTest, FileThatIsNoSocketIsNeverRemoved)
{
    NV_MAILSLOT rd;
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/first", 0), 0);  // makes the directory
    NV_MailslotClose(&rd);
    const std::string path = PathOf(NV_IPC_MAILSLOT, "q/file");
    std::ofstream(path) << "keep me";
    EXPECT_EQ(NV_MailslotCreate(&rd, "q/file", 0), -EEXIST);
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

TEST_F(IpcTest, CloseRemovesOnlyItsOwnSocketFile)
{
    NV_MAILSLOT a, b, wr;
    ASSERT_EQ(NV_MailslotCreate(&a, "q/own", 0), 0);
    // Someone removed a's file and another reader took the name meanwhile.
    ASSERT_EQ(unlink(PathOf(NV_IPC_MAILSLOT, "q/own").c_str()), 0);
    ASSERT_EQ(NV_MailslotCreate(&b, "q/own", 0), 0);
    EXPECT_EQ(NV_MailslotClose(&a), 0);
    ASSERT_EQ(NV_MailslotOpen(&wr, "q/own", 0), 0);
    EXPECT_EQ(NV_MailslotWrite(&wr, "b", 1), 1);
    std::vector<unsigned char> got;
    ASSERT_EQ(ReadMailslot(&b, &got, 10), 0);
    EXPECT_EQ(NV_MailslotClose(&b), 0);
    // The reader has gone: the writer's handle leads nowhere, and the name is free again.
    EXPECT_EQ(NV_MailslotWrite(&wr, "b", 1), -ECONNREFUSED);
    NV_MailslotClose(&wr);
    EXPECT_EQ(NV_MailslotOpen(&wr, "q/own", 0), -ENOENT);
}

TEST_F(IpcTest, RolesAreKept)
{
    NV_MAILSLOT rd, wr;
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/role", 0), 0);
    ASSERT_EQ(NV_MailslotOpen(&wr, "q/role", 0), 0);
    char buf[8];
    EXPECT_EQ(NV_MailslotWrite(&rd, "x", 1), -EOPNOTSUPP);
    EXPECT_EQ(NV_MailslotRead(&wr, buf, sizeof(buf), NV_IPC_NOWAIT, nullptr, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(NV_MailslotNextSize(&wr), -EOPNOTSUPP);
    EXPECT_EQ(NV_MailslotRead(&rd, buf, sizeof(buf), NV_IPC_NOWAIT, nullptr, nullptr), -EAGAIN);
    EXPECT_EQ(NV_MailslotNextSize(&rd), -EAGAIN);
    NV_MailslotClose(&wr);
    NV_MailslotClose(&rd);
    EXPECT_EQ(NV_MailslotWrite(&wr, "x", 1), -EBADF);
}

// Messages waiting together keep their order and each its own answer: one too long for the
// mailslot is dropped, one too long for the buffer stays for a larger one, the size of the next
// is known before it is read, and a wake still goes first.
TEST_F(IpcTest, MessagesWaitingTogetherKeepTheirOrderAndAnswers)
{
    NV_MAILSLOT rd, wr;
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/together", 200), 0);
    ASSERT_EQ(NV_MailslotOpen(&wr, "q/together", 0), 0);
    NV_WAKE wake;
    ASSERT_EQ(NV_WakeCreate(&wake), 0);
    const std::vector<size_t> sizes = {10, 300, 150, 20, 0, 200};
    for (size_t i = 0; i < sizes.size(); ++i) ASSERT_EQ(WriteVec(&wr, Pattern(sizes[i], unsigned(i))), ssize_t(sizes[i]));
    std::vector<unsigned char> buf(200);
    NV_IPC_MSGINFO info;
    ASSERT_EQ(NV_MailslotRead(&rd, buf.data(), 200, 0, &wake, &info), 0);
    EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + long(info.length)), Pattern(10, 0));
    EXPECT_EQ(info.uid, geteuid());
    EXPECT_EQ(info.pid, getpid());
    EXPECT_EQ(NV_MailslotNextSize(&rd), 300);
    EXPECT_EQ(NV_MailslotRead(&rd, buf.data(), 200, 0, &wake, &info), -EMSGSIZE);
    EXPECT_EQ(info.length, 300u);
    EXPECT_EQ(NV_MailslotRead(&rd, buf.data(), 100, 0, &wake, &info), -ENOBUFS);
    EXPECT_EQ(info.length, 150u);
    EXPECT_EQ(NV_MailslotNextSize(&rd), 150) << "kept for a larger buffer";
    ASSERT_EQ(NV_WakeSet(&wake), 0);
    EXPECT_EQ(NV_MailslotRead(&rd, buf.data(), 200, 0, &wake, &info), -EINTR) << "the wake goes first";
    for (size_t i : {2, 3, 4, 5}) {
        ASSERT_EQ(NV_MailslotRead(&rd, buf.data(), 200, 0, &wake, &info), 0) << i;
        EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + long(info.length)),
                  Pattern(sizes[i], unsigned(i)))
            << i;
    }
    EXPECT_EQ(NV_MailslotRead(&rd, buf.data(), 200, NV_IPC_NOWAIT, &wake, &info), -EAGAIN);
    EXPECT_EQ(NV_MailslotNextSize(&rd), -EAGAIN);
    // Closing with messages taken but not read leaves nothing behind (the sanitizers' build).
    ASSERT_EQ(WriteVec(&wr, Pattern(5, 9)), 5);
    ASSERT_EQ(WriteVec(&wr, Pattern(6, 9)), 6);
    ASSERT_EQ(NV_MailslotRead(&rd, buf.data(), 200, 0, &wake, &info), 0);
    EXPECT_EQ(NV_MailslotClose(&rd), 0);
    EXPECT_EQ(NV_MailslotClose(&wr), 0);
    EXPECT_EQ(NV_WakeClose(&wake), 0);
}

TEST_F(IpcTest, WriteToReaderThatNeverReadsFailsAfterItsWait)
{
    NV_MAILSLOT rd, wr;
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/full", 0), 0);
    ASSERT_EQ(NV_MailslotOpen(&wr, "q/full", 0), 0);
    wr.writeWaitMs = 20;
    const auto msg = Pattern(100);
    ssize_t rc = 0;
    int sent = 0;
    while (sent < 100000 && (rc = WriteVec(&wr, msg)) == 100) ++sent;
    EXPECT_EQ(rc, -ETIMEDOUT) << "after " << sent << " messages";
    EXPECT_GT(sent, 0);
    // Once the reader takes a message there is room again.
    std::vector<unsigned char> got;
    ASSERT_EQ(ReadMailslot(&rd, &got, 200), 0);
    EXPECT_EQ(WriteVec(&wr, msg), 100);
    NV_MailslotClose(&wr);
    NV_MailslotClose(&rd);
}

namespace {

// The reader of the test below: it takes one message while the writer waits for room.
NV_MAILSLOT* g_drain = nullptr;
int g_drained = 0;

int PollThatMakesRoom(struct pollfd* fds, nfds_t n, int timeout)
{
    if (g_drain != nullptr && n == 1 && (fds[0].events & POLLOUT) != 0) {
        char buf[200];
        if (NV_MailslotRead(g_drain, buf, sizeof(buf), NV_IPC_NOWAIT, nullptr, nullptr) == 0) {
            ++g_drained;
        }
        g_drain = nullptr;
    }
    return ::poll(fds, n, timeout);
}

}  // namespace

// The state letter of a thread of this process ('S' while it sleeps in a call).
char ThreadState(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(f, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// A send that a signal cut short: the rest of the wait goes on in poll.
ssize_t InterruptedSend(int fd, const struct msghdr* msg, int flags)
{
    if ((flags & MSG_DONTWAIT) == 0) {
        errno = EINTR;
        return -1;
    }
    return ::sendmsg(fd, msg, flags);
}

// A full reader's queue: the next write waits, and sends as soon as the reader takes a message;
// the same when a signal ends the first part of the wait.
TEST_F(IpcTest, WriteWaitsForRoomAndThenSends)
{
    for (bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "after a signal" : "waiting in the send");
        NV_MAILSLOT rd, wr;
        ASSERT_EQ(NV_MailslotCreate(&rd, "q/room", 0), 0);
        ASSERT_EQ(NV_MailslotOpen(&wr, "q/room", 0), 0);
        wr.writeWaitMs = 20;
        const auto msg = Pattern(100);
        int sent = 0;
        while (sent < 100000 && WriteVec(&wr, msg) == 100) ++sent;
        // Full now. The next write has to wait; during its wait the reader takes one message.
        wr.writeWaitMs = 60000;
        g_drained = 0;
        std::thread reader;
        if (interrupted) {
            g_drain = &rd;
            nv_sys.poll = PollThatMakesRoom;
            nv_sys.sendmsg = InterruptedSend;
        } else {
            const pid_t writer = static_cast<pid_t>(syscall(SYS_gettid));
            reader = std::thread([&rd, writer] {
                while (ThreadState(writer) != 'S') std::this_thread::yield();
                char buf[200];
                if (NV_MailslotRead(&rd, buf, sizeof(buf), NV_IPC_NOWAIT, nullptr, nullptr) == 0) ++g_drained;
            });
        }
        EXPECT_EQ(WriteVec(&wr, msg), 100);
        if (reader.joinable()) reader.join();
        EXPECT_EQ(g_drained, 1);
        NV_SyscallReset();
        NV_MailslotClose(&wr);
        NV_MailslotClose(&rd);
    }
}

struct SizeCase {
    size_t sent;
    size_t buffer;
    int rc;           // result of the first read
    bool kept;        // the message is still there after the first read
};

void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.sent << " bytes into " << c.buffer;
}

class IpcMailslotSize : public IpcTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(IpcMailslotSize, OversizedIsDroppedTooLargeForBufferIsKept)
{
    const SizeCase& c = GetParam();
    NV_MAILSLOT rd, wr;
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/size", 0), 0);
    // This writer allows more than the reader takes, as a foreign writer might.
    ASSERT_EQ(NV_MailslotOpen(&wr, "q/size", 65536), 0);
    const auto big = Pattern(c.sent, 7);
    const auto next = Pattern(10, 8);
    ASSERT_EQ(WriteVec(&wr, big), static_cast<ssize_t>(c.sent));
    ASSERT_EQ(WriteVec(&wr, next), 10);
    EXPECT_EQ(NV_MailslotNextSize(&rd), static_cast<ssize_t>(c.sent));

    // A guard byte after the buffer shows a read past its end.
    std::vector<unsigned char> buf(c.buffer + 1, 0xEE);
    NV_IPC_MSGINFO info;
    int rc;
    do {
        rc = NV_MailslotRead(&rd, buf.data(), c.buffer, 0, nullptr, &info);
    } while (rc == -ETIMEDOUT);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(info.length, c.sent);
    EXPECT_EQ(buf[c.buffer], 0xEE);
    if (rc == 0) {
        EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));
    }

    std::vector<unsigned char> got;
    if (c.kept) {
        ASSERT_EQ(ReadMailslot(&rd, &got, c.sent), 0);
        EXPECT_EQ(got, big);
    }
    ASSERT_EQ(ReadMailslot(&rd, &got, NV_MAILSLOT_MAX_MESSAGE + 1), 0);
    EXPECT_EQ(got, next);
    NV_MailslotClose(&wr);
    NV_MailslotClose(&rd);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, IpcMailslotSize,
    ::testing::Values(SizeCase{16384, 16385, 0, false},        // the largest accepted message
                      SizeCase{16385, 16385, -EMSGSIZE, false},  // one byte over: dropped
                      SizeCase{40000, 16385, -EMSGSIZE, false},
                      SizeCase{40000, 100, -EMSGSIZE, false},
                      SizeCase{3000, 100, -ENOBUFS, true},       // fits the mailslot, not the buffer
                      SizeCase{0, 0, 0, false}));

TEST_F(IpcTest, WriterRefusesMessageOverItsMaximum)
{
    NV_MAILSLOT rd, wr;
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/max", 0), 0);
    ASSERT_EQ(NV_MailslotOpen(&wr, "q/max", 0), 0);
    EXPECT_EQ(WriteVec(&wr, Pattern(NV_MAILSLOT_MAX_MESSAGE + 1)), -EMSGSIZE);
    EXPECT_EQ(WriteVec(&wr, Pattern(NV_MAILSLOT_MAX_MESSAGE)),
              static_cast<ssize_t>(NV_MAILSLOT_MAX_MESSAGE));
    NV_MailslotClose(&wr);
    NV_MailslotClose(&rd);
}

TEST_F(IpcTest, WriterOfAnotherUserIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a writer as another user";
    NV_MAILSLOT rd;
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/foreign", 0), 0);
    OpenToEveryone(rd.path);
    Child foreign([] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
        NV_MAILSLOT wr;
        if (NV_MailslotOpen(&wr, "q/foreign", 0) != 0) return 2;
        if (NV_MailslotWrite(&wr, "intruder", 8) != 8) return 3;
        NV_MailslotClose(&wr);
        return 0;
    });
    ASSERT_EQ(foreign.Wait(), 0);
    NV_MAILSLOT wr;
    ASSERT_EQ(NV_MailslotOpen(&wr, "q/foreign", 0), 0);
    ASSERT_EQ(NV_MailslotWrite(&wr, "own", 3), 3);

    std::vector<unsigned char> got;
    NV_IPC_MSGINFO info;
    EXPECT_EQ(ReadMailslot(&rd, &got, 100, &info), -EPERM);
    EXPECT_EQ(info.uid, 65534u);
    EXPECT_EQ(info.length, 8u);
    ASSERT_EQ(ReadMailslot(&rd, &got, 100, &info), 0);
    EXPECT_EQ(std::string(got.begin(), got.end()), "own");
    NV_MailslotClose(&wr);
    NV_MailslotClose(&rd);
}

TEST_F(IpcTest, ReaderTakesOnlyItsOwnUsersMessages)
{
    // A reader that runs for another user: this process's messages are foreign to it.
    NV_MAILSLOT rd, wr;
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/uid", 0), 0);
    rd.allowedUid = geteuid() + 4242;
    ASSERT_EQ(NV_MailslotOpen(&wr, "q/uid", 0), 0);
    ASSERT_EQ(NV_MailslotWrite(&wr, "x", 1), 1);
    std::vector<unsigned char> got;
    NV_IPC_MSGINFO info;
    EXPECT_EQ(ReadMailslot(&rd, &got, 100, &info), -EPERM);
    EXPECT_EQ(info.uid, geteuid());
    EXPECT_EQ(NV_MailslotRead(&rd, got.data(), 100, NV_IPC_NOWAIT, nullptr, nullptr), -EAGAIN);
    NV_MailslotClose(&wr);
    NV_MailslotClose(&rd);
}

namespace {

std::vector<int> g_pollTimeouts;
NV_MAILSLOT* g_feed = nullptr;  // when set, the next wait finds a message sent through it

int RecordingPoll(struct pollfd* fds, nfds_t n, int timeout)
{
    g_pollTimeouts.push_back(timeout);
    if (g_feed != nullptr) {
        NV_MailslotWrite(g_feed, "two", 3);
        g_feed = nullptr;
    }
    return ::poll(fds, n, timeout);
}

}  // namespace

TEST_F(IpcTest, OnlyTheFirstTimedOutReadOfNewMailslotEnds)
{
    NV_MAILSLOT rd, wr;
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/timeout", 0), 0);
    ASSERT_EQ(NV_MailslotOpen(&wr, "q/timeout", 0), 0);
    char buf[32];
    g_pollTimeouts.clear();
    nv_sys.poll = RecordingPoll;

    // A message before any time-out: the next read still waits the first-read time-out.
    ASSERT_EQ(NV_MailslotWrite(&wr, "one", 3), 3);
    ASSERT_EQ(NV_MailslotRead(&rd, buf, sizeof(buf), 0, nullptr, nullptr), 0);
    EXPECT_EQ(rd.timeoutState, 1);
    EXPECT_EQ(NV_MailslotRead(&rd, buf, sizeof(buf), 0, nullptr, nullptr), -ETIMEDOUT);
    EXPECT_EQ(rd.timeoutState, 2);
    ASSERT_FALSE(g_pollTimeouts.empty());
    for (int t : g_pollTimeouts) {
        EXPECT_GE(t, 0);
        EXPECT_LE(t, NV_MAILSLOT_READ_TIMEOUT_MS);
    }
    // From now on reads wait until a message arrives.
    g_pollTimeouts.clear();
    g_feed = &wr;
    NV_IPC_MSGINFO info;
    ASSERT_EQ(NV_MailslotRead(&rd, buf, sizeof(buf), 0, nullptr, &info), 0);
    EXPECT_EQ(info.length, 3u);
    EXPECT_EQ(rd.timeoutState, 0);
    ASSERT_EQ(g_pollTimeouts.size(), 1u);
    EXPECT_EQ(g_pollTimeouts[0], -1);
    NV_SyscallReset();
    NV_MailslotClose(&wr);
    NV_MailslotClose(&rd);
}

// The wake on both roads of a read: waiting in poll (a buffer smaller than the largest message,
// no wake bound to the mailslot) and waiting inside the receive (the wake bound, a buffer for the
// largest message). Every case below holds on both.
class IpcWake : public IpcTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        IpcTest::SetUp();
        ASSERT_EQ(NV_WakeCreate(&wake_), 0);
        ASSERT_EQ(NV_MailslotCreate(&rd_, "q/wake", 0), 0);
        ASSERT_EQ(NV_MailslotOpen(&wr_, "q/wake", 0), 0);
        rd_.timeoutState = 0;  // as after the first time-out: reads wait for ever
        if (Bound()) {
            ASSERT_EQ(NV_MailslotBindWake(&rd_, &wake_), 0);
        }
    }
    void TearDown() override
    {
        NV_SyscallReset();
        NV_MailslotClose(&wr_);
        NV_MailslotClose(&rd_);
        EXPECT_EQ(NV_WakeClose(&wake_), 0);
        EXPECT_EQ(wake_.kick, -1);
        IpcTest::TearDown();
    }
    static bool Bound() { return GetParam(); }
    int Read(int flags = 0)
    {
        return NV_MailslotRead(&rd_, buf_.data(), Bound() ? buf_.size() : 64, flags, &wake_, &info_);
    }
    std::string Text() const { return std::string(buf_.data(), info_.length); }
    NV_WAKE wake_;
    NV_MAILSLOT rd_, wr_;
    std::vector<char> buf_ = std::vector<char>(NV_MAILSLOT_MAX_MESSAGE);
    NV_IPC_MSGINFO info_;
};

std::string WakeRoad(const ::testing::TestParamInfo<bool>& p)
{
    return p.param ? "InsideReceive" : "InPoll";
}

TEST_P(IpcWake, SeveralWakesBeforeReadCountAsOne)
{
    EXPECT_EQ(NV_WakeSet(&wake_), 0);
    EXPECT_EQ(NV_WakeSet(&wake_), 0);
    EXPECT_EQ(Read(), -EINTR);
    EXPECT_EQ(Read(NV_IPC_NOWAIT), -EAGAIN);
    EXPECT_EQ(NV_WakeClear(&wake_), 0);
}

TEST_P(IpcWake, WakeEndsBlockedReadFromAnotherThread)
{
    int rc = 0;
    std::thread reader([&] { rc = Read(); });
    EXPECT_EQ(NV_WakeSet(&wake_), 0);
    reader.join();
    EXPECT_EQ(rc, -EINTR);
    // A message sent afterwards is read by the next call.
    ASSERT_EQ(NV_MailslotWrite(&wr_, "after", 5), 5);
    EXPECT_EQ(Read(), 0);
    EXPECT_EQ(Text(), "after");
    EXPECT_EQ(Read(NV_IPC_NOWAIT), -EAGAIN) << "nothing of the wake is left as a message";
}

TEST_P(IpcWake, WakeDoesNotLoseWaitingMessage)
{
    ASSERT_EQ(NV_MailslotWrite(&wr_, "queued", 6), 6);
    EXPECT_EQ(NV_WakeSet(&wake_), 0);
    EXPECT_EQ(Read(), -EINTR);
    EXPECT_EQ(Read(), 0);
    EXPECT_EQ(Text(), "queued");
}

namespace {

NV_WAKE* g_wakeInPoll = nullptr;
NV_MAILSLOT* g_sendFirst = nullptr;  // when set, a message goes out before the wake is set

// Sets the wake event while the reader is inside its wait, as another thread would: in its poll,
// or just as it enters a receive that waits.
int PollThatWakes(struct pollfd* fds, nfds_t n, int timeout)
{
    if (g_wakeInPoll != nullptr && n == 2) {
        NV_WakeSet(g_wakeInPoll);
        g_wakeInPoll = nullptr;
    }
    return ::poll(fds, n, timeout);
}

ssize_t ReceiveThatWakes(int fd, struct msghdr* msg, int flags)
{
    if (g_wakeInPoll != nullptr && (flags & MSG_DONTWAIT) == 0) {
        if (g_sendFirst != nullptr) NV_MailslotWrite(g_sendFirst, "real", 4);
        NV_WakeSet(g_wakeInPoll);
        g_wakeInPoll = nullptr;
        g_sendFirst = nullptr;
    }
    return ::recvmsg(fd, msg, flags);
}

}  // namespace

TEST_P(IpcWake, WakeDuringWaitEndsItOnce)
{
    g_wakeInPoll = &wake_;
    nv_sys.poll = PollThatWakes;
    nv_sys.recvmsg = ReceiveThatWakes;
    EXPECT_EQ(Read(), -EINTR);
    EXPECT_EQ(g_wakeInPoll, nullptr);
    NV_SyscallReset();
    EXPECT_EQ(Read(NV_IPC_NOWAIT), -EAGAIN);
    EXPECT_EQ(NV_MailslotNextSize(&rd_), -EAGAIN);
}

INSTANTIATE_TEST_SUITE_P(Roads, IpcWake, ::testing::Bool(), WakeRoad);

// A wake set just as a message arrives for a reader blocked inside the receive: the message is
// read, the wake ends the next read, and the wake's datagram, still waiting in the queue, is
// dropped by whichever look at the queue meets it: it is never a message, never a size.
struct StaleKickCase {
    const char* name;
    int (*meet)(NV_MAILSLOT* rd, NV_WAKE* wake);  // the look at the queue; its expected answer is -EAGAIN
};

void PrintTo(const StaleKickCase& c, std::ostream* os)
{
    *os << c.name;
}

class IpcStaleKick : public IpcTest, public ::testing::WithParamInterface<StaleKickCase> {};

TEST_P(IpcStaleKick, WakeDatagramThatFindsReaderAwakeIsNeverHandedOut)
{
    NV_WAKE wake;
    NV_MAILSLOT rd, wr;
    ASSERT_EQ(NV_WakeCreate(&wake), 0);
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/stale", 0), 0);
    ASSERT_EQ(NV_MailslotOpen(&wr, "q/stale", 0), 0);
    ASSERT_EQ(NV_MailslotBindWake(&rd, &wake), 0);
    rd.timeoutState = 0;
    std::vector<char> buf(NV_MAILSLOT_MAX_MESSAGE);
    NV_IPC_MSGINFO info;
    g_wakeInPoll = &wake;
    g_sendFirst = &wr;
    nv_sys.recvmsg = ReceiveThatWakes;
    ASSERT_EQ(NV_MailslotRead(&rd, buf.data(), buf.size(), 0, &wake, &info), 0);
    EXPECT_EQ(std::string(buf.data(), info.length), "real");
    NV_SyscallReset();
    EXPECT_EQ(NV_MailslotRead(&rd, buf.data(), buf.size(), 0, &wake, &info), -EINTR);
    EXPECT_EQ(GetParam().meet(&rd, &wake), -EAGAIN);
    ASSERT_EQ(NV_MailslotWrite(&wr, "", 0), 0);
    ASSERT_EQ(NV_MailslotWrite(&wr, "next", 4), 4);
    ASSERT_EQ(NV_MailslotRead(&rd, buf.data(), buf.size(), 0, &wake, &info), 0);
    EXPECT_EQ(info.length, 0u) << "a writer's empty message still arrives";
    ASSERT_EQ(NV_MailslotRead(&rd, buf.data(), buf.size(), 0, &wake, &info), 0);
    EXPECT_EQ(std::string(buf.data(), info.length), "next");
    EXPECT_EQ(NV_MailslotNextSize(&rd), -EAGAIN);
    NV_MailslotClose(&wr);
    NV_MailslotClose(&rd);
    EXPECT_EQ(NV_WakeSet(&wake), 0) << "a wake whose mailslot has gone still sets";
    EXPECT_EQ(NV_WakeClose(&wake), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Looks, IpcStaleKick,
    ::testing::Values(StaleKickCase{"NextSize", [](NV_MAILSLOT* rd, NV_WAKE*) { return int(NV_MailslotNextSize(rd)); }},
                      StaleKickCase{"SmallBufferRead",
                                    [](NV_MAILSLOT* rd, NV_WAKE* w) {
                                        char small[8];
                                        return NV_MailslotRead(rd, small, sizeof small, NV_IPC_NOWAIT, w, nullptr);
                                    }},
                      StaleKickCase{"NoWaitRead",
                                    [](NV_MAILSLOT* rd, NV_WAKE* w) {
                                        std::vector<char> b(NV_MAILSLOT_MAX_MESSAGE);
                                        return NV_MailslotRead(rd, b.data(), b.size(), NV_IPC_NOWAIT, w, nullptr);
                                    }}),
    [](const ::testing::TestParamInfo<StaleKickCase>& p) { return std::string(p.param.name); });

namespace {

int g_polls = 0;
std::vector<long> g_receiveWaitsMs;  // SO_RCVTIMEO values set, in milliseconds (0: none)

int CountingPoll(struct pollfd* fds, nfds_t n, int timeout)
{
    ++g_polls;
    return ::poll(fds, n, timeout);
}

int RecordingSetsockopt(int fd, int level, int name, const void* val, socklen_t len)
{
    if (level == SOL_SOCKET && name == SO_RCVTIMEO) {
        const auto* tv = static_cast<const struct timeval*>(val);
        g_receiveWaitsMs.push_back(tv->tv_sec * 1000 + tv->tv_usec / 1000);
    }
    return ::setsockopt(fd, level, name, val, len);
}

}  // namespace

// With the wake bound, a read that waits does so inside the receive: no poll, the first-read
// time-out kept by the socket's receive time-out, and no time-out once the first one has passed.
TEST_F(IpcTest, BoundWakeReadsWaitInsideTheReceive)
{
    NV_WAKE wake;
    NV_MAILSLOT rd, wr;
    ASSERT_EQ(NV_WakeCreate(&wake), 0);
    ASSERT_EQ(NV_MailslotCreate(&rd, "q/inside", 0), 0);
    ASSERT_EQ(NV_MailslotOpen(&wr, "q/inside", 0), 0);
    ASSERT_EQ(NV_MailslotBindWake(&rd, &wake), 0);
    rd.readTimeoutMs = 30;
    g_polls = 0;
    g_receiveWaitsMs.clear();
    nv_sys.poll = CountingPoll;
    nv_sys.setsockopt = RecordingSetsockopt;
    std::vector<char> buf(NV_MAILSLOT_MAX_MESSAGE);
    NV_IPC_MSGINFO info;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NV_MailslotRead(&rd, buf.data(), buf.size(), 0, &wake, &info), -ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
    EXPECT_EQ(rd.timeoutState, 2);
    std::thread writer([&] { NV_MailslotWrite(&wr, "late", 4); });
    EXPECT_EQ(NV_MailslotRead(&rd, buf.data(), buf.size(), 0, &wake, &info), 0);
    writer.join();
    EXPECT_EQ(std::string(buf.data(), info.length), "late");
    EXPECT_EQ(rd.timeoutState, 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(NV_MailslotWrite(&wr, "more", 4), 4);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NV_MailslotRead(&rd, buf.data(), buf.size(), 0, &wake, &info), 0);
    EXPECT_EQ(g_polls, 0);
    EXPECT_EQ(g_receiveWaitsMs, (std::vector<long>{30, 0})) << "set once for the first read, cleared once";
    NV_SyscallReset();

    // The binding is made once, on the reading side only.
    EXPECT_EQ(NV_MailslotBindWake(&rd, &wake), -EALREADY);
    NV_WAKE other;
    ASSERT_EQ(NV_WakeCreate(&other), 0);
    EXPECT_EQ(NV_MailslotBindWake(&wr, &other), -EOPNOTSUPP);
    EXPECT_EQ(other.kick, -1);
    EXPECT_EQ(NV_WakeClose(&other), 0);
    NV_MailslotClose(&wr);
    NV_MailslotClose(&rd);
    EXPECT_EQ(NV_WakeClose(&wake), 0);
}
