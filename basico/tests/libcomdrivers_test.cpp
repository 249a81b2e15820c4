// Communication-driver channels: names, registration and lookups, the limits of the send list,
// frames too long for the reader, the age limit of unsent frames, the control messages, the
// stop of a waiting reader, and frames round-tripping through the channel threads against the
// driver in a peer process. Also the date helper of the unit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base_directory.h"
#include "hostlink_test_support.h"
#include "nv_msgqueue.h"

namespace {

using hltest::Bytes;
using hltest::Eventually;
using hltest::Text;

// ----- pure parts ----------------------------------------------------------------------------

TEST(CommDriverNames, QueueNamesAndFilePrefixesFollowTheNetworkInBase36)
{
    struct Case { bool tx; uint16_t network; const char* queue; const char* prefix; } cases[] = {
        {true, 5, "Tarvo/Drivers/TX-5", "TX5-"},
        {false, 5, "Tarvo/Drivers/RX-5", "RX5-"},
        {true, 35, "Tarvo/Drivers/TX-z", "TXz-"},
        {true, 36, "Tarvo/Drivers/TX-10", "T-10"},
        {false, 36, "Tarvo/Drivers/RX-10", "R-10"},
        {false, 65535, "Tarvo/Drivers/RX-1ekf", "R-1ekf"},
    };
    for (const auto& c : cases) {
        char name[kCommQueueNameMax];
        char prefix[kCommPrefixMax];
        ASSERT_EQ(BuildCommQueueName(c.tx, c.network, name, sizeof name), NV_OK);
        ASSERT_EQ(BuildCommFilePrefix(c.tx, c.network, prefix, sizeof prefix), NV_OK);
        EXPECT_STREQ(name, c.queue);
        EXPECT_STREQ(prefix, c.prefix);
    }
    char small[8];
    EXPECT_EQ(BuildCommQueueName(true, 5, small, sizeof small), NV_ERANGE);
    EXPECT_EQ(BuildCommFilePrefix(true, 65535, small, 4), NV_ERANGE);
}

// Leaves TARVO_TMP unset however the test ends.
struct TarvoTmpGuard {
    ~TarvoTmpGuard() { unsetenv(kCommTmpDriveEnv); }
};

TEST(CommDriverNames, FileDirectoryTakesOnlyADriveFromTarvoTmp)
{
    TarvoTmpGuard guard;
    const std::string tmp = ResolveBasePath(kCommTmpDir);
    struct Case { const char* value; std::string directory; } cases[] = {
        {nullptr, tmp},
        {"Q:", "Q:/Tarvo/" + tmp},
        {"q:", "q:/Tarvo/" + tmp},
        {"", tmp},
        {"Q", tmp},
        {"QQ:", tmp},
        {"1:", tmp},
        {"Q:/etc", tmp},   // never more than a drive becomes part of the path
        {"../:", tmp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) setenv(kCommTmpDriveEnv, c.value, 1);
        else unsetenv(kCommTmpDriveEnv);
        char dir[kCommDirMax];
        ASSERT_EQ(BuildCommFileDirectory(dir, sizeof dir), NV_OK);
        EXPECT_EQ(std::string(dir), c.directory);
    }
    setenv(kCommTmpDriveEnv, "Q:", 1);
    char small[8] = "x";
    EXPECT_EQ(BuildCommFileDirectory(small, sizeof small), NV_ERANGE);
    EXPECT_STREQ(small, "");
}

TEST(AddDaysDdmmyy, AddsAndSubtractsDaysOverMonthsAndYears)
{
    struct Case { const char* date; int days; const char* expected; } cases[] = {
        {"280200", 1, "290200"},   // 00 is divisible by 4: February has 29 days
        {"311299", 1, "010100"},
        {"280201", 1, "010301"},
        {"290224", 1, "010324"},
        {"150624", 365, "150625"},
        {"010100", 1461, "010104"},  // four years
        {"010199", 14610, "010139"}, // forty years, wrapping the two-digit year
        {"010100", -1, "311299"},
        {"010324", -1, "290224"},
        {"150624", 0, "150624"},
    };
    for (const auto& c : cases) {
        char out[7];
        ASSERT_EQ(AddDaysDdmmyy(c.date, c.days, out), NV_OK) << c.date;
        EXPECT_STREQ(out, c.expected) << c.date << " + " << c.days;
    }
    for (const char* bad : {"290201", "320124", "011324", "000124", "12345", "1234567", "12a456"}) {
        char out[7] = "x";
        EXPECT_EQ(AddDaysDdmmyy(bad, 1, out), NV_EINVAL) << bad;
        EXPECT_STREQ(out, "");
    }
    char out[7];
    EXPECT_EQ(AddDaysDdmmyy(nullptr, 1, out), NV_EINVAL);
}

// ----- channels in this process --------------------------------------------------------------

class CommChannels : public hltest::HostLinkTree {
protected:
    // The driver's receive queue, created here (the module's send thread opens it).
    NV_MSGQUEUE* CreateDriverQueue(int network)
    {
        char name[kCommQueueNameMax];
        BuildCommQueueName(true, uint16_t(network), name, sizeof name);
        NV_MSGQUEUE* q = nullptr;
        EXPECT_EQ(NV_MsgQueueCreate(&q, name, kCommQueueFlags), NV_OK);
        return q;
    }
    // The module's receive queue, opened here once its thread has created it.
    NV_MSGQUEUE* OpenModuleQueue(int network)
    {
        char name[kCommQueueNameMax];
        BuildCommQueueName(false, uint16_t(network), name, sizeof name);
        NV_MSGQUEUE* q = nullptr;
        EXPECT_TRUE(Eventually([&] { return NV_MsgQueueOpen(&q, name, kCommQueueFlags) == NV_OK; }));
        return q;
    }
    // The next data message of a created queue (control messages skipped).
    NV_RESULT ReadData(NV_MSGQUEUE** q, Bytes* out)
    {
        uint8_t buf[70000];
        for (;;) {
            size_t n = 0;
            const NV_RESULT rc = NV_MsgQueueRead(q, buf, sizeof buf, &n);
            if (rc == NV_NEGREQUEST) continue;
            if (rc == NV_OK) out->assign(buf, buf + n);
            return rc;
        }
    }
    CommDriverStats Stats(int network, bool sendSide)
    {
        CommDriverStats s = {};
        EXPECT_EQ(CommDriverGetStats(network, sendSide, &s), NV_OK);
        return s;
    }
};

TEST_F(CommChannels, RegistrationNamesTheQueuesByTheSideAndFindsThePairAgain)
{
    ASSERT_EQ(StartHostCommunication(5, 1), 0);
    EXPECT_EQ(CommDriverCurrentNetwork(), 5);
    const CommDriverChannel* send = CommDriverSendChannel(0);
    const CommDriverChannel* receive = CommDriverReceiveChannel(0);
    ASSERT_NE(send, nullptr);
    ASSERT_NE(receive, nullptr);
    EXPECT_STREQ(send->queueName, "Tarvo/Drivers/TX-5");
    EXPECT_STREQ(receive->queueName, "Tarvo/Drivers/RX-5");
    EXPECT_EQ(send->flags, 3u);
    EXPECT_EQ(send->queueFlags, kCommQueueFlags);
    EXPECT_FALSE(send->fileDriver);
    EXPECT_TRUE(send->queueDriver);
    EXPECT_EQ(send->partner, receive);
    // Registration creates the module's queue.
    EXPECT_TRUE(Eventually([] { return fwtest::Exists("tmp/ipc/mailslot.tarvo:drivers:rx-5"); }));

    EXPECT_EQ(StartHostCommunication(5, 1), 0) << "the same network and side: the same pair";
    EXPECT_EQ(FindCommChannel(5, 1), 0);
    EXPECT_EQ(FindCommChannel(5, 0), -1);
    EXPECT_EQ(FindCommChannel(6, 1), -1);

    // The driver's view of another network, with the legacy queue format.
    ASSERT_EQ(IniciaComunicacao_interna_NAO_USAR(40, kCommFlagNoFileDriver, 1), 1);
    EXPECT_STREQ(CommDriverSendChannel(1)->queueName, "Tarvo/Drivers/RX-14");
    EXPECT_STREQ(CommDriverReceiveChannel(1)->queueName, "Tarvo/Drivers/TX-14");
    EXPECT_EQ(CommDriverSendChannel(1)->queueFlags, kCommLegacyQueueFlags);
    EXPECT_EQ(CommDriverCurrentNetwork(), 40);
    EXPECT_EQ(FindCommChannel(40, 0), 1);
    EXPECT_EQ(CommDriverSendChannel(2), nullptr);

    uint8_t buf[16] = {};
    EXPECT_EQ(CommDriverSend(6, buf, sizeof buf), -1);
    EXPECT_EQ(CommDriverReceive(6, buf, sizeof buf, 0), -1);
    EXPECT_EQ(StopHostCommunication(6), -1);
    EXPECT_EQ(StopHostCommunication(5), 0);
    EXPECT_EQ(CommDriverSend(5, buf, sizeof buf), 0) << "a stopped channel stores nothing";
}

TEST_F(CommChannels, FullSendListRefusesAfterTwoSecondsOfWaiting)
{
    struct Case { int network; size_t frameSize; int stored; } cases[] = {
        {5, 10, kCommMaxFrames},             // 100 frames besides the one the send thread holds
        {6, kCommRingSize / 2, 2},           // 60000 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network);
        ASSERT_GE(StartHostCommunication(c.network, 1), 0);
        const Bytes frame(c.frameSize, 0x5A);
        // No driver: the send thread holds the first frame and retries it.
        ASSERT_EQ(CommDriverSend(c.network, frame.data(), frame.size()), int(frame.size()));
        ASSERT_TRUE(Eventually([&] { return CommDriverPendingSend(c.network) == 0; }));
        // With room, the send that never waits stores as the other does.
        for (int i = 0; i < c.stored; ++i)
            ASSERT_EQ(i % 2 ? CommDriverSendNow(c.network, frame.data(), frame.size())
                            : CommDriverSend(c.network, frame.data(), frame.size()),
                      int(frame.size()))
                << i;
        EXPECT_EQ(CommDriverPendingSend(c.network), c.stored);

        fwtest::FdCapture err(2);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CommDriverSend(c.network, frame.data(), frame.size()), 0);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(kCommSendWaitMs - 50));
        EXPECT_NE(err.Finish().find("\nNV_ENOSPC NV_ETIMEDOUT\n"), std::string::npos);
        EXPECT_EQ(Stats(c.network, true).refused, 1u);
        EXPECT_EQ(CommDriverPendingSend(c.network), c.stored);
        // The send that never waits is refused at once.
        const auto now = std::chrono::steady_clock::now();
        EXPECT_EQ(CommDriverSendNow(c.network, frame.data(), frame.size()), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - now, std::chrono::milliseconds(kCommSendWaitMs));
        EXPECT_EQ(Stats(c.network, true).refused, 2u);
        EXPECT_EQ(CommDriverPendingSend(c.network), c.stored);
    }
    // A frame longer than a whole list can never fit: refused at once; an empty one too.
    const Bytes huge(kCommRingSize + 1, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CommDriverSend(5, huge.data(), huge.size()), 0);
    EXPECT_EQ(CommDriverSend(5, huge.data(), 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kCommSendWaitMs));
}

TEST_F(CommChannels, FrameTooLongForTheReaderIsDroppedAndTheNextOneDelivered)
{
    ASSERT_EQ(StartHostCommunication(5, 1), 0);
    NV_MSGQUEUE* q = OpenModuleQueue(5);
    ASSERT_NE(q, nullptr);
    const Bytes big(100, 'B');
    const Bytes small(10, 's');
    ASSERT_EQ(NV_MsgQueueWrite(&q, big.data(), big.size()), NV_OK);
    ASSERT_EQ(NV_MsgQueueWrite(&q, small.data(), small.size()), NV_OK);
    ASSERT_TRUE(Eventually([] { return CommDriverPendingReceive(5) == 2; }));

    uint8_t buf[50];
    NV_RESULT why = NV_OK;
    EXPECT_EQ(CommDriverReceiveEx(5, buf, sizeof buf, 0, &why), 0);
    EXPECT_EQ(why, NV_EMSGSIZE);
    EXPECT_EQ(CommDriverReceiveEx(5, buf, sizeof buf, 0, &why), 10);
    EXPECT_EQ(Bytes(buf, buf + 10), small);
    EXPECT_EQ(CommDriverReceiveEx(5, buf, sizeof buf, 50, &why), 0);
    EXPECT_EQ(why, NV_ENOENT) << "nothing within the time-out";
    EXPECT_TRUE(Eventually([this] { return HasMessage("Vevo 5 Via MsgQueue"); }));
    NV_MsgQueueClose(&q);
}

TEST_F(CommChannels, MalformedDriverMessageIsSkippedAndTheQueueKept)
{
    ASSERT_EQ(StartHostCommunication(5, 1), 0);
    NV_MSGQUEUE* q = OpenModuleQueue(5);
    ASSERT_NE(q, nullptr);
    // A raw datagram without the framed part header, then a good frame.
    NV_MAILSLOT raw;
    ASSERT_EQ(NV_MailslotOpen(&raw, "Tarvo/Drivers/RX-5", 0), 0);
    const char junk[] = "no part header";
    ASSERT_EQ(NV_MailslotWrite(&raw, junk, sizeof junk), ssize_t(sizeof junk));
    NV_MailslotClose(&raw);
    const Bytes good = {1, 2, 3};
    ASSERT_EQ(NV_MsgQueueWrite(&q, good.data(), good.size()), NV_OK);

    uint8_t buf[16];
    EXPECT_EQ(CommDriverReceive(5, buf, sizeof buf, hltest::kPeerWaitMs), 3);
    EXPECT_EQ(Bytes(buf, buf + 3), good);
    const CommDriverStats s = Stats(5, false);
    EXPECT_EQ(s.skipped, 1u);
    EXPECT_EQ(s.queueOpens, 1u) << "the queue was not recreated";
    NV_MsgQueueClose(&q);
}

TEST_F(CommChannels, FrameOlderThanTwentySecondsIsNeverDelivered)
{
    ASSERT_EQ(StartHostCommunication(5, 1), 0);
    const Bytes old = {'o', 'l', 'd'};
    const Bytes young = {'y', 'o', 'u', 'n', 'g'};
    ASSERT_EQ(CommDriverSend(5, old.data(), old.size()), 3);
    CommDriverAdvanceClockForTest(kCommFrameMaxAgeSeconds + 1);
    ASSERT_TRUE(Eventually([this] { return Stats(5, true).expired == 1; }));

    ASSERT_EQ(CommDriverSend(5, young.data(), young.size()), 5);
    // Younger than the limit by a few seconds, so the real time this test takes on a loaded
    // machine cannot age it past the limit.
    CommDriverAdvanceClockForTest(kCommFrameMaxAgeSeconds - 5);
    // The send thread retries it a few times without a driver, then the driver appears.
    ASSERT_TRUE(Eventually([] { return CommDriverPendingSend(5) == 0; }));
    const uint32_t missesBefore = Stats(5, true).openMisses;
    ASSERT_TRUE(Eventually([&] { return Stats(5, true).openMisses >= missesBefore + 3; }))
        << "the send thread did not retry the open";
    NV_MSGQUEUE* q = CreateDriverQueue(5);
    ASSERT_NE(q, nullptr);
    Bytes got;
    ASSERT_EQ(ReadData(&q, &got), NV_OK);
    EXPECT_EQ(got, young);
    // The send thread counts a frame once its write has returned, which may be just after the read.
    EXPECT_TRUE(Eventually([this] { return Stats(5, true).delivered >= 1; }));
    const CommDriverStats s = Stats(5, true);
    EXPECT_EQ(s.expired, 1u);
    EXPECT_EQ(s.delivered, 1u);
    NV_MsgQueueClose(&q);
}

TEST_F(CommChannels, OpenAnnouncesItselfAndTheDriversRequestIsAnswered)
{
    NV_MSGQUEUE* driver = CreateDriverQueue(5);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(StartHostCommunication(5, 1), 0);
    // The send thread opens the driver's queue with its first frame, then sends 4096.
    const Bytes frame = {'F'};
    ASSERT_EQ(CommDriverSend(5, frame.data(), frame.size()), 1);
    uint8_t buf[16];
    size_t n = 0;
    EXPECT_EQ(NV_MsgQueueRead(&driver, buf, sizeof buf, &n), NV_OK);
    EXPECT_EQ(Bytes(buf, buf + n), frame);
    EXPECT_EQ(NV_MsgQueueRead(&driver, buf, sizeof buf, &n), NV_NEGREQUEST);
    // The driver asks on the module's queue; the partner send channel answers with 8192.
    NV_MSGQUEUE* q = OpenModuleQueue(5);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(NV_MsgQueueControl(&q, nullptr, 0, NV_MSGQUEUE_CONTROL_REQUEST), NV_OK);
    EXPECT_TRUE(Eventually([this] { return Stats(5, true).controlsSent == 2; }));
    EXPECT_EQ(Stats(5, true).queueOpens, 1u);
    EXPECT_EQ(CommDriverPendingReceive(5), 0) << "control messages are not frames";
    NV_MsgQueueClose(&q);
    NV_MsgQueueClose(&driver);
}

// A driver that answers the first frame at once (a module restarted while the host is up) writes
// its answer on the module's queue with one open, no retry: the queue is there before anything
// goes on the send channel, and the answer is taken.
TEST_F(CommChannels, TheAnswerToTheFirstFrameIsTakenWhenTheDriverAnswersAtOnce)
{
    NV_MSGQUEUE* driver = CreateDriverQueue(5);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(StartHostCommunication(5, 1), 0);
    const Bytes frame = {'0', '8', '0', '0'};
    ASSERT_EQ(CommDriverSend(5, frame.data(), frame.size()), 4);
    Bytes got;
    ASSERT_EQ(ReadData(&driver, &got), NV_OK);
    EXPECT_EQ(got, frame);
    char name[kCommQueueNameMax];
    BuildCommQueueName(false, 5, name, sizeof name);
    NV_MSGQUEUE* q = nullptr;
    ASSERT_EQ(NV_MsgQueueOpen(&q, name, kCommQueueFlags), NV_OK) << "the module's queue was not there";
    const Bytes answer = {'0', '8', '1', '0'};
    ASSERT_EQ(NV_MsgQueueWrite(&q, answer.data(), answer.size()), NV_OK);
    uint8_t buf[16];
    EXPECT_EQ(CommDriverReceive(5, buf, sizeof buf, 10000), 4);
    EXPECT_EQ(Bytes(buf, buf + 4), answer);
    NV_MsgQueueClose(&q);
    NV_MsgQueueClose(&driver);
}

// While the send thread holds nothing and the list is empty, a frame goes to the driver's queue
// from the sender's own thread before CommDriverSend returns. When the driver's queue fills up,
// the frames go to the list and the send thread, and every later frame goes behind them: the
// driver reads them all in the order they were sent.
TEST_F(CommChannels, FramesGoAtOnceWhileTheSendThreadIsIdleAndKeepTheirOrder)
{
    NV_MSGQUEUE* driver = CreateDriverQueue(5);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(StartHostCommunication(5, 1), 0);
    // The first frame opens the queue through the send thread, which then sends 4096.
    const Bytes first = {'1'};
    ASSERT_EQ(CommDriverSend(5, first.data(), first.size()), 1);
    ASSERT_TRUE(Eventually([this] {
        const CommDriverStats s = Stats(5, true);
        return s.delivered == 1 && s.controlsSent == 1;
    }));
    Bytes got;
    ASSERT_EQ(ReadData(&driver, &got), NV_OK);
    EXPECT_EQ(got, first);

    const Bytes second = {'2', '2'};
    ASSERT_EQ(CommDriverSend(5, second.data(), second.size()), 2);
    CommDriverStats s = Stats(5, true);
    EXPECT_EQ(s.delivered, 2u) << "written before CommDriverSend returned";
    EXPECT_EQ(s.stored, s.taken);
    ASSERT_EQ(ReadData(&driver, &got), NV_OK);
    EXPECT_EQ(got, second);

    // Far more frames than the driver's queue holds, while the driver does not read.
    std::vector<Bytes> sent;
    for (int i = 0; i < 60; ++i) {
        Bytes f(100 + size_t(i), uint8_t(i));
        sent.push_back(f);
        ASSERT_EQ(CommDriverSend(5, f.data(), f.size()), int(f.size())) << i;
    }
    EXPECT_LT(Stats(5, true).delivered, 2u + sent.size()) << "the driver's queue never filled up";
    // The driver takes one, which makes room for one, and a new frame comes at once: it must not
    // take that room ahead of the frames waiting for it.
    size_t read = 0;
    for (int i = 0; i < 30; ++i, ++read) {
        ASSERT_EQ(ReadData(&driver, &got), NV_OK) << read;
        EXPECT_EQ(got, sent[read]) << read;
        Bytes f(300 + size_t(i), uint8_t(0x80 + i));
        sent.push_back(f);
        ASSERT_EQ(CommDriverSend(5, f.data(), f.size()), int(f.size())) << i;
    }
    for (; read < sent.size(); ++read) {
        ASSERT_EQ(ReadData(&driver, &got), NV_OK) << read;
        EXPECT_EQ(got, sent[read]) << read;
    }
    EXPECT_TRUE(Eventually([&] { return Stats(5, true).delivered == 2u + sent.size(); }));
    EXPECT_EQ(CommDriverPendingSend(5), 0);
    NV_MsgQueueClose(&driver);
}

TEST_F(CommChannels, StopEndsAReaderThatWaitsWithoutEnd)
{
    ASSERT_EQ(StartHostCommunication(5, 1), 0);
    NV_RESULT why = NV_OK;
    int got = 99;
    std::thread reader([&] {
        uint8_t buf[16];
        got = CommDriverReceiveEx(5, buf, sizeof buf, -1, &why);
    });
    // The stop comes while the reader waits for a frame.
    CommDriverChannel* channel = CommDriverReceiveChannel(FindCommChannel(5, 1));
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(Eventually([channel] { return __atomic_load_n(&channel->dataWaiters, __ATOMIC_ACQUIRE) > 0; }));
    EXPECT_EQ(StopCommChannels(5, 1), 0);
    reader.join();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(why, NV_EINTR);
    EXPECT_FALSE(fwtest::Exists("tmp/ipc/mailslot.tarvo:drivers:rx-5")) << "the receive thread closed its queue";
}

// ----- the file driver ------------------------------------------------------------------------

// A frame file as the other side writes it: whole, under its final name at once.
void PutFrameFile(const std::string& name, const std::string& content)
{
    fwtest::WriteFile("tmp/" + name + ".part", content);
    ASSERT_EQ(rename(("tmp/" + name + ".part").c_str(), ("tmp/" + name).c_str()), 0);
}

TEST_F(CommChannels, FileDriverWritesNumberedFramesAndReadsTheDriversFiles)
{
    // The module's side with only the file driver: frames go to tmp/TX5-NNNN, come from RX5-NNNN.
    ASSERT_EQ(IniciaComunicacao_interna_NAO_USAR(5, kCommFlagModuleSide | kCommFlagNoQueueDriver, 0), 0);
    const Bytes a = {'A', 1, 2};
    const Bytes b = {'B'};
    ASSERT_EQ(CommDriverSend(5, a.data(), a.size()), 3);
    ASSERT_EQ(CommDriverSend(5, b.data(), b.size()), 1);
    ASSERT_TRUE(Eventually([] { return fwtest::Exists("tmp/TX5-0001"); }));
    EXPECT_EQ(fwtest::ReadFile("tmp/TX5-0000"), Text(a));
    EXPECT_EQ(fwtest::ReadFile("tmp/TX5-0001"), Text(b));
    struct stat st;
    ASSERT_EQ(stat("tmp/TX5-0000", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const std::string& name : fwtest::ListDir("tmp")) EXPECT_EQ(name.find("tmp."), std::string::npos) << name;

    PutFrameFile("RX5-0007", "frame from the driver");
    uint8_t buf[64];
    const int n = CommDriverReceive(5, buf, sizeof buf, hltest::kPeerWaitMs);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n > 0 ? n : 0)), "frame from the driver");
    EXPECT_TRUE(Eventually([] { return !fwtest::Exists("tmp/RX5-0007"); }));
    EXPECT_TRUE(Eventually([this] { return HasMessage("Vevo 5 Via Arquivo"); }));

    // A file too large to be a frame is deleted and reported.
    PutFrameFile("RX5-0008", std::string(size_t(kCommMaxFileSize) + 1, 'x'));
    EXPECT_TRUE(Eventually([this] { return HasMessage("Erro Leitura (60001/0)"); }));
    EXPECT_FALSE(fwtest::Exists("tmp/RX5-0008"));
    EXPECT_TRUE(HasMessage("./tmp/RX5-0008"));
    EXPECT_EQ(CommDriverPendingReceive(5), 0);
}

TEST_F(CommChannels, WaitingFrameFilesAreTakenInTheOrderOfTheirNumbers)
{
    // Files the driver wrote before the module's channel started (the module's side keeps them),
    // created in an order of their own: the directory's listing order is not the frames' order.
    std::vector<std::string> names;
    for (int i = 0; i < 24; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "RX5-%04d", (i * 7) % 24);
        names.push_back(name);
    }
    for (const std::string& name : names) PutFrameFile(name, "frame " + name.substr(4));
    ASSERT_EQ(IniciaComunicacao_interna_NAO_USAR(5, kCommFlagModuleSide | kCommFlagNoQueueDriver, 0), 0);
    std::string order;
    for (size_t i = 0; i < names.size(); ++i) {
        uint8_t buf[32];
        const int n = CommDriverReceive(5, buf, sizeof buf, hltest::kPeerWaitMs);
        ASSERT_GT(n, 0) << i;
        order += std::string(reinterpret_cast<char*>(buf), size_t(n)) + "\n";
    }
    std::string expected;
    for (int i = 0; i < 24; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "frame %04u\n", unsigned(i) % 10000u);
        expected += line;
    }
    EXPECT_EQ(order, expected);
}

TEST_F(CommChannels, FileDriverMeetsTheDriverOnTheDriveOfTarvoTmp)
{
    {
        TarvoTmpGuard guard;
        setenv(kCommTmpDriveEnv, "Q:", 1);
        ASSERT_EQ(IniciaComunicacao_interna_NAO_USAR(5, kCommFlagModuleSide | kCommFlagNoQueueDriver, 0), 0);
    }
    EXPECT_STREQ(CommDriverSendChannel(0)->directory, "Q:/Tarvo/./tmp");
    EXPECT_STREQ(CommDriverReceiveChannel(0)->directory, "Q:/Tarvo/./tmp");
    const Bytes frame = {'F', 0, 'R'};
    ASSERT_EQ(CommDriverSend(5, frame.data(), frame.size()), 3);
    ASSERT_TRUE(Eventually([] { return fwtest::Exists("Q:/Tarvo/tmp/TX5-0000"); }));
    EXPECT_EQ(fwtest::ReadFile("Q:/Tarvo/tmp/TX5-0000"), Text(frame));
    EXPECT_FALSE(fwtest::Exists("tmp/TX5-0000"));

    fwtest::WriteFile("Q:/Tarvo/tmp/RX5-0003.part", "from the driver");
    ASSERT_EQ(rename("Q:/Tarvo/tmp/RX5-0003.part", "Q:/Tarvo/tmp/RX5-0003"), 0);
    uint8_t buf[32];
    const int n = CommDriverReceive(5, buf, sizeof buf, hltest::kPeerWaitMs);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n > 0 ? n : 0)), "from the driver");
}

TEST_F(CommChannels, DriverSideDropsARepeatedFileAndClearsWaitingFilesAtStart)
{
    fwtest::WriteFile("tmp/TX7-0003", "left from before");
    // The driver's side of network 7 with only the file driver reads the module's TX7- files.
    ASSERT_EQ(IniciaComunicacao_interna_NAO_USAR(7, kCommFlagNoQueueDriver, 0), 0);
    EXPECT_FALSE(fwtest::Exists("tmp/TX7-0003")) << "waiting files are deleted at registration";

    const struct { const char* name; const char* content; bool delivered; } files[] = {
        {"TX7-0001", "first", true},
        {"TX7-0001", "first", false},   // the same number and content again: a duplicate
        {"TX7-0001", "other", true},    // the same number, new content
        {"TX7-0002", "first", true},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(std::string(f.name) + " " + f.content);
        PutFrameFile(f.name, f.content);
        ASSERT_TRUE(Eventually([&] { return !fwtest::Exists(std::string("tmp/") + f.name); }));
        uint8_t buf[32];
        const int n = CommDriverReceive(7, buf, sizeof buf, f.delivered ? hltest::kPeerWaitMs : 300);
        if (f.delivered) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n > 0 ? n : 0)), f.content);
        } else {
            EXPECT_EQ(n, 0);
        }
    }
}

TEST_F(CommChannels, FailedDeletesAreReportedThenQuietForFiveMinutes)
{
    auto count = [this](const std::string& text) {
        int n = 0;
        for (const std::string& t : OperatorMessages()) n += t == text;
        return n;
    };
    const std::string error = "Erro: NV_ENOENT (0/0)";
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(NV_RemoveFile("tmp/missing", 1), NV_ENOENT);
    EXPECT_EQ(count(error), 4) << "from the fifth failure on, quiet for 300 s after a report";
    EXPECT_EQ(count("tmp/missing"), 4);
    EXPECT_EQ(NV_RemoveFile("tmp/missing", 0), NV_ENOENT);
    EXPECT_EQ(count(error), 4) << "without the report flag";
    CommDriverAdvanceClockForTest(kCommRemoveQuietSeconds);
    EXPECT_EQ(NV_RemoveFile("tmp/missing", 1), NV_ENOENT);
    EXPECT_EQ(count(error), 5);
    EXPECT_EQ(count("Contador: 6"), 1) << "the failures counted meanwhile, then the count starts again";
    EXPECT_EQ(NV_RemoveFile("tmp/missing", 1), NV_ENOENT);
    EXPECT_EQ(count(error), 6);
    fwtest::WriteFile("tmp/present", "x");
    EXPECT_EQ(NV_RemoveFile("tmp/present", 1), NV_OK);
    EXPECT_FALSE(fwtest::Exists("tmp/present"));
}

// ----- against the driver in a peer process --------------------------------------------------

TEST_F(CommChannels, FramesRoundTripThroughTheChannelThreadsInOrder)
{
    // Sizes around a mailslot datagram (16384) and up to a whole list.
    const std::vector<size_t> sizes = {1, 9, 1000, 16380, 16384, 40000, kCommRingSize};
    hltest::DriverPeer peer;
    peer.Start(5, [&](hostsim::HostSim& sim, std::string& report) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            Bytes frame;
            if (!hltest::NextFrame(sim, &frame)) return 1;
            report += std::to_string(frame.size()) + "\n";
            // Back as it came (the channels do not look inside).
            if (sim.SendEnciphered(frame.data(), frame.size()) != NV_OK) return 2;
        }
        return 0;
    });
    ASSERT_EQ(StartHostCommunication(5, 1), 0);

    // The peer deciphers and re-enciphers, so the bytes come back unchanged.
    std::vector<Bytes> sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
        Bytes frame(sizes[i]);
        for (size_t j = 0; j < frame.size(); ++j) frame[j] = uint8_t(i * 31 + j * 7);
        sent.push_back(frame);
    }
    for (const Bytes& f : sent) ASSERT_EQ(CommDriverSend(5, f.data(), f.size()), int(f.size()));
    std::vector<uint8_t> buf(kCommRingSize);
    for (size_t i = 0; i < sent.size(); ++i) {
        const int n = CommDriverReceive(5, buf.data(), buf.size(), hltest::kPeerWaitMs);
        ASSERT_EQ(n, int(sent[i].size())) << i;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), sent[i]) << i;
    }
    std::string report;
    EXPECT_EQ(peer.Finish(&report), 0) << report;
    std::string expected;
    for (size_t s : sizes) expected += std::to_string(s) + "\n";
    EXPECT_EQ(report, expected);
    EXPECT_TRUE(Eventually([&] { return Stats(5, true).delivered >= sizes.size(); }));
    const CommDriverStats s = Stats(5, true);
    EXPECT_EQ(s.delivered, sizes.size());
    EXPECT_EQ(s.expired, 0u);
}

}  // namespace

// ----- the bank module's extra operations -----------------------------------------------------

namespace {

TEST_F(CommChannels, DefaultNetworkOperationsBeforeAndAfterRegistration)
{
    uint8_t buf[16] = {'x'};
    // No network yet: the default network is 0, which has no channel.
    EXPECT_EQ(CommDriverCurrentNetwork(), 0);
    EXPECT_EQ(CommDriverSendDefault(buf, 1), -1);
    EXPECT_EQ(CommDriverReceiveDefault(buf, sizeof buf), -1);
    EXPECT_EQ(CommDriverPoll(7, buf, sizeof buf), -1);

    ASSERT_EQ(StartHostCommunicationQueue(7), 0);
    EXPECT_EQ(CommDriverCurrentNetwork(), 7);
    const CommDriverChannel* send = CommDriverSendChannel(0);
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->flags, 3u) << "module side, no file driver";
    EXPECT_STREQ(send->queueName, "Tarvo/Drivers/TX-7");
    EXPECT_STREQ(CommDriverReceiveChannel(0)->queueName, "Tarvo/Drivers/RX-7");
    EXPECT_EQ(CommDriverReceiveDefault(buf, sizeof buf), 0) << "nothing waiting: no wait either";
    EXPECT_EQ(CommDriverPoll(7, buf, sizeof buf), 0);
    EXPECT_EQ(CommDriverSendDefault(buf, 1), 0);
    EXPECT_EQ(CommDriverSendDefault(buf, 0), -1) << "an empty frame is not stored";
}

TEST_F(CommChannels, PendingCountsFollowTheListsOfTheNetwork)
{
    EXPECT_EQ(CommDriverPendingSend(7), 0);
    EXPECT_EQ(CommDriverPendingReceive(7), 0);
    ASSERT_EQ(StartHostCommunicationQueue(7), 0);
    // No driver queue: the send thread holds the first frame and retries; the others wait.
    const Bytes frame = {'a', 'b'};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(CommDriverSendDefault(frame.data(), frame.size()), 0);
    EXPECT_TRUE(Eventually([] { return CommDriverPendingSend(7) == 2; }));
    EXPECT_EQ(CommDriverPendingReceive(7), 0);

    // Two frames from the driver wait in the receive list until taken.
    NV_MSGQUEUE* q = OpenModuleQueue(7);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(NV_MsgQueueWrite(&q, "one", 3), NV_OK);
    ASSERT_EQ(NV_MsgQueueWrite(&q, "two", 3), NV_OK);
    EXPECT_TRUE(Eventually([] { return CommDriverPendingReceive(7) == 2; }));
    uint8_t buf[16];
    ASSERT_EQ(CommDriverReceiveDefault(buf, sizeof buf), 3);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{'o', 'n', 'e'}));
    EXPECT_EQ(CommDriverPendingReceive(7), 1);
    ASSERT_EQ(CommDriverPoll(7, buf, sizeof buf), 3);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{'t', 'w', 'o'}));
    EXPECT_EQ(CommDriverPendingReceive(7), 0);
    NV_MsgQueueClose(&q);
}

TEST_F(CommChannels, StoppedNetworkRefusesFramesAndAnUnknownOneStopsNothing)
{
    ASSERT_EQ(StartHostCommunicationQueue(7), 0);
    EXPECT_EQ(StopHostCommunication(8), -1);
    EXPECT_EQ(StopCommChannels(7, 0), -1) << "the driver's side of network 7 was never started";
    EXPECT_EQ(CommDriverSendDefault("x", 1), 0) << "nothing was stopped";
    EXPECT_EQ(StopHostCommunication(7), 0);
    const CommDriverStats before = Stats(7, true);
    EXPECT_EQ(CommDriverSend(7, "x", 1), 0) << "stopped: result 4 inside, nothing stored";
    EXPECT_EQ(CommDriverSendDefault("x", 1), -1);
    EXPECT_EQ(Stats(7, true).stored, before.stored);
    uint8_t buf[4];
    NV_RESULT why = NV_OK;
    EXPECT_EQ(CommDriverReceiveEx(7, buf, sizeof buf, 1000, &why), 0);
    EXPECT_EQ(why, NV_EINTR);
    EXPECT_EQ(FindCommChannel(7, 1), 0) << "a stopped pair keeps its place";
}

}  // namespace
