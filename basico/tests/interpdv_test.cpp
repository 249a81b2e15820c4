// POS queue endpoint: the endpoint runs in the test process, the server core's side (the core
// simulator of tools/) in a forked peer process that reports what it saw through a pipe. Covered:
// queue names, the start-up control message, 4096 answered with 8192, the reply prefix and
// cipher, skipped writer failures, the audit of requests by module type, the retries and reopen
// with the core's queue gone, the legacy format, and the refusals that end the process.
#include <gtest/gtest.h>
#include "nv_bytes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_sim.h"
#include "framework_test_support.h"
#include "audit.h"
#include "interpdv.h"
#include "ipc_cipher.h"
#include "nv_fork_peer.h"
#include "nv_ipc.h"
#include "nv_syscall.h"
#include "console_status.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kKeyVar[] = "TVPDVTSTKEY";  // 11 characters
const char kKeyValue[] = "valor-da-chave-de-teste-0123";
const int kPeerWaitMs = 20000;  // generous: a peer step that takes this long has failed


Bytes Request(uint8_t code, const std::vector<std::string>& fields, const char* terminalNumber = "007")
{
    coresim::RequestHeader h;
    h.code = code;
    h.terminalNumber = terminalNumber;
    return coresim::BuildRequest(h, fields);
}

// A reply as the module builds it: the request header with a result and a 'D' item.
Bytes Reply(const char* terminalNumber, const std::string& text)
{
    Bytes r = Request(1, {}, terminalNumber);
    r[2] = 0;
    r.push_back(uint8_t(text.size() + 1));
    r.push_back('D');
    r.insert(r.end(), text.begin(), text.end());
    r[28] = uint8_t(r.size() - 30);
    r[29] = 0;
    return r;
}

// The server core's side in a child process. The script gets a started simulator (output queue
// created, input queue open) and a writer for its report lines; its return value is the child's
// exit code.
class Peer {
public:
    using Script = std::function<int(coresim::CoreSim& sim, std::string& report)>;

    void Start(int moduleId, Script script, bool legacy = false)
    {
        peer_.Start([moduleId, script, legacy](std::string& report) {
            coresim::CoreSim sim;
            coresim::Config config;
            config.moduleId = moduleId;
            config.legacy = legacy;
            std::string why;
            if (sim.Start(config, &why) != NV_OK) report = "start failed: " + why + "\n";
            else if (sim.OpenModuleQueue(kPeerWaitMs) != NV_OK) report = "module queue not there\n";
            else return script(sim, report);
            return 10;
        });
    }

    // Waits for the child; returns its exit code (or -1) and its report.
    int Finish(std::string* report) { return peer_.Finish(report); }

private:
    ReportingPeer peer_;
};

// Peer steps.
std::string EventName(coresim::EventKind k)
{
    switch (k) {
    case coresim::EventKind::Reply: return "reply";
    case coresim::EventKind::ControlOpen: return "4096";
    case coresim::EventKind::ControlAnswer: return "8192";
    case coresim::EventKind::Malformed: return "malformed";
    case coresim::EventKind::TooLong: return "too-long";
    }
    return "?";
}

// Next event as a report line: its name, and for a reply the deciphered record in hex.
std::string NextEvent(coresim::CoreSim& sim)
{
    coresim::Event ev;
    NV_RESULT rc = sim.Receive(&ev, kPeerWaitMs);
    if (rc != NV_OK) return "receive " + std::to_string(rc) + "\n";
    std::string line = EventName(ev.kind);
    if (ev.kind == coresim::EventKind::Reply) line += " " + nvtest::HexOf(ev.data);
    return line + "\n";
}

class PosEndpoint : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        ResetPosEndpointForTest();
        ClearStopRequestForTest();
        CemResetForTest();
        ASSERT_EQ(mkdir("etc", 0700), 0);
        IpcCipherKeys keys = {};
        std::snprintf(keys.keyEnvName, sizeof keys.keyEnvName, "%s", kKeyVar);
        for (size_t i = 0; i < sizeof keys.keyMaterial; ++i) keys.keyMaterial[i] = uint8_t(0xA0 + i);
        char text[256];
        ASSERT_EQ(FormatIpcCipherKeys(keys, text, sizeof text), 0);
        int fd = open("etc/ipccipher.key", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text, std::strlen(text)), ssize_t(std::strlen(text)));
        close(fd);
        setenv(kKeyVar, kKeyValue, 1);
        unsetenv("TVTRACE");
    }
    void TearDown() override
    {
        NV_SyscallReset();
        ResetPosEndpointForTest();
        CemResetForTest();
        ClearStopRequestForTest();
        unsetenv(kKeyVar);
        fwtest::InstallTree::TearDown();
    }

    NV_BASICO_META Meta(int moduleId, int moduleType = 1, const char* buildKind = "producao")
    {
        NV_BASICO_META m = {};
        m.version = "6.1.1.21";
        m.description = "Modulo de teste";
        m.buildKind = buildKind;
        m.moduleType = moduleType;
        m.moduleId = moduleId;
        return m;
    }

    // The texts of every operator-message file.
    std::vector<std::string> OperatorMessages()
    {
        std::vector<std::string> texts;
        for (const std::string& name : fwtest::ListDir("tmp")) {
            if (name.rfind("arq_", 0) != 0 || name.size() != 12) continue;
            std::string rec = fwtest::ReadFile("tmp/" + name);
            if (rec.size() != kOperatorMessageRecordSize) continue;
            std::string text = rec.substr(kOperatorMessageTextOffset, kOperatorMessageTextSize);
            texts.push_back(text.substr(0, text.find('\0')));
        }
        return texts;
    }
    int CountMessages(const std::string& text)
    {
        int n = 0;
        for (const std::string& t : OperatorMessages()) n += t == text;
        return n;
    }

    // Records of the audit file written so far, of one kind.
    std::vector<std::string> AuditData(char kind)
    {
        std::vector<std::string> out;
        const std::string path = AuditCurrentFile();
        if (path.empty()) return out;
        for (const auto& r : fwtest::ReadAuditFile(path, constants_))
            if (r.kind == kind) out.push_back(r.data);
        return out;
    }
};

// ----- pure parts ----------------------------------------------------------------------------

TEST(PosReplyTerminalNumber, DecimalCharactersAtBytes12To14)
{
    struct Case { const char* header; size_t length; uint16_t expected; } cases[] = {
        {"VVRCTERM0001007N", 16, 7},
        {"VVRCTERM000112aN", 16, 12},     // leading digits only
        {"VVRCTERM0001999N", 16, 999},
        {"VVRCTERM0001abcN", 16, 0},
        {"VVRCTERM00014", 13, 4},          // bytes past the reply count as absent
        {"VVRCTERM0001", 12, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(PosReplyTerminalNumber(c.header, c.length), c.expected) << c.header;
    EXPECT_EQ(PosReplyTerminalNumber(nullptr, 30), 0);
}

class HostMessageFields : public fwtest::FrameworkState {};

TEST_F(HostMessageFields, MarkRecordsOffsetsAndIgnoresBadFields)
{
    char message[300] = {};
    ClearHostMessageFields();
    MarkHostMessageField(message, message + 20, 19);
    MarkHostMessageField(message, message + 5, 0);       // no length
    MarkHostMessageField(message, message + 5, -3);
    MarkHostMessageField(message + 10, message + 5, 4);  // before the start
    MarkHostMessageField(message, message + 120, 37);
    MessageFieldList list;
    GetMessageFieldList(1, &list);
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.fields[0].offset, 20);
    EXPECT_EQ(list.fields[0].length, 19);
    EXPECT_EQ(list.fields[1].offset, 120);
    EXPECT_EQ(list.fields[1].length, 37);
    GetMessageFieldList(0, &list);
    EXPECT_EQ(list.count, 0) << "the terminal list is not touched";
    ClearHostMessageFields();
    GetMessageFieldList(1, &list);
    EXPECT_EQ(list.count, 0);
}

// ----- against the core simulator ------------------------------------------------------------

TEST_F(PosEndpoint, QueueNamesFollowTheModuleIdInBase36)
{
    struct Case { int id; const char* suffix; } cases[] = {{5, "5"}, {40, "14"}, {35, "z"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ResetPosEndpointForTest();
        Peer peer;
        peer.Start(c.id, [](coresim::CoreSim& sim, std::string& report) {
            report = std::string(sim.OutputQueueName()) + " " + sim.InputQueueName() + " " + NextEvent(sim);
            return 0;
        });
        NV_BASICO_META meta = Meta(c.id);
        inicia_comunicacao_pdv(&meta, sizeof meta);
        EXPECT_EQ(PosInputQueueName(), std::string("Tarvo/queues/pdvwr.") + c.suffix);
        EXPECT_EQ(PosOutputQueueName(), std::string("Tarvo/queues/pdvrd.") + c.suffix);
        std::string report;
        EXPECT_EQ(peer.Finish(&report), 0);
        EXPECT_EQ(report, std::string("Tarvo/queues/pdvrd.") + c.suffix + " Tarvo/queues/pdvwr." + c.suffix + " 4096\n");
        struct stat st;
        EXPECT_EQ(stat((std::string("tmp/ipc/mailslot.tarvo:queues:pdvwr.") + c.suffix).c_str(), &st), 0);
    }
}

TEST_F(PosEndpoint, ControlMessagesAtStartAndFromTheCore)
{
    const Bytes request = Request(1, {"ECHO:1"});
    Peer peer;
    peer.Start(5, [&](coresim::CoreSim& sim, std::string& report) {
        report += NextEvent(sim);                       // the module's 4096 (answered with 8192)
        if (sim.SendControl(4096) != NV_OK) return 1;   // the core asks...
        report += NextEvent(sim);                       // ...and the module answers 8192
        return sim.SendRequest(request.data(), request.size()) == NV_OK ? 0 : 2;
    });
    NV_BASICO_META meta = Meta(5);
    inicia_comunicacao_pdv(&meta, sizeof meta);
    uint8_t buffer[2500];
    const uint16_t n = recebe_pdv(buffer, sizeof buffer);  // handles the 4096 and the 8192 on the way
    ASSERT_EQ(n, request.size());
    EXPECT_EQ(Bytes(buffer, buffer + n), request) << "deciphered";
    EXPECT_TRUE(std::all_of(buffer + n, buffer + sizeof buffer, [](uint8_t c) { return c == 0; }));
    std::string report;
    EXPECT_EQ(peer.Finish(&report), 0);
    EXPECT_EQ(report, "4096\n8192\n");
}

TEST_F(PosEndpoint, ReplyGoesOutPrefixedWithTheTerminalNumberAndEnciphered)
{
    Bytes reply = Reply("007", "Terminal Aberto");
    Peer peer;
    peer.Start(5, [](coresim::CoreSim& sim, std::string& report) {
        report += NextEvent(sim);
        report += NextEvent(sim);
        return 0;
    });
    NV_BASICO_META meta = Meta(5);
    inicia_comunicacao_pdv(&meta, sizeof meta);
    const Bytes sent = reply;
    SendPdvMessageAndClear(reply.data(), uint16_t(reply.size()));
    EXPECT_TRUE(std::all_of(reply.begin(), reply.end(), [](uint8_t c) { return c == 0; })) << "reply cleared";
    std::string report;
    EXPECT_EQ(peer.Finish(&report), 0);
    Bytes expected = {0x07, 0x00};
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_EQ(report, "4096\nreply " + nvtest::HexOf(expected) + "\n");
    const auto out = AuditData('1');
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::string(sent.begin(), sent.end())) << "the reply as built, without the prefix";
}

TEST_F(PosEndpoint, WriterFailuresAreReportedAndTheNextRequestIsDelivered)
{
    struct Case { const char* what; int code; std::function<NV_RESULT(coresim::CoreSim&)> bad; } cases[] = {
        {"longer than the buffer", 90,
         [](coresim::CoreSim& sim) {
             Bytes big = Request(1, {std::string(2600, 'x')});
             return sim.SendRequest(big.data(), big.size());
         }},
        {"malformed part sequence", 74,
         [](coresim::CoreSim& sim) {
             NV_MAILSLOT raw;
             int rc = NV_MailslotOpen(&raw, sim.InputQueueName(), 0);
             if (rc == 0) rc = int(NV_MailslotWrite(&raw, "\x01\x02\x03\x04garbage", 11)) == 11 ? 0 : -1;
             NV_MailslotClose(&raw);
             return NV_RESULT(rc);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetPosEndpointForTest();
        const Bytes good = Request(17, {"4111111111111111", "000000001000", "1229"});
        Peer peer;
        peer.Start(5, [&](coresim::CoreSim& sim, std::string& report) {
            report += NextEvent(sim);
            if (c.bad(sim) != NV_OK) return 1;
            return sim.SendRequest(good.data(), good.size()) == NV_OK ? 0 : 2;
        });
        NV_BASICO_META meta = Meta(5);
        inicia_comunicacao_pdv(&meta, sizeof meta);
        uint8_t buffer[2500];
        const uint16_t n = recebe_pdv(buffer, sizeof buffer);
        EXPECT_EQ(Bytes(buffer, buffer + n), good);
        std::string report;
        EXPECT_EQ(peer.Finish(&report), 0) << report;
        const std::string text = "Erro - NV_MsgQueueRead retornou " + std::to_string(c.code);
        EXPECT_EQ(CountMessages(text), 1);
        const auto texts = AuditData('\0');
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(text, 0) == 0; }));
    }
}

class PosEndpointAuditByModuleType : public PosEndpoint, public ::testing::WithParamInterface<std::pair<int, bool>> {};

TEST_P(PosEndpointAuditByModuleType, RequestAuditedWholeOrItsFirst30Bytes)
{
    const auto [moduleType, whole] = GetParam();
    const Bytes request = Request(17, {"5555666677778884", "000000001000", "1229", "TRAT:1"});
    ASSERT_GT(request.size(), 30u);
    Peer peer;
    peer.Start(5, [&](coresim::CoreSim& sim, std::string& report) {
        report += NextEvent(sim);
        return sim.SendRequest(request.data(), request.size()) == NV_OK ? 0 : 1;
    });
    NV_BASICO_META meta = Meta(5, moduleType);
    inicia_comunicacao_pdv(&meta, sizeof meta);
    uint8_t buffer[2500];
    ASSERT_EQ(recebe_pdv(buffer, sizeof buffer), request.size());
    EXPECT_EQ(peer.Finish(nullptr), 0);
    const auto in = AuditData('2');
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0], std::string(request.begin(), request.begin() + long(whole ? request.size() : 30)));
}

INSTANTIATE_TEST_SUITE_P(Types, PosEndpointAuditByModuleType,
                         ::testing::Values(std::make_pair(1, false), std::make_pair(3, true), std::make_pair(5, true)));

// Counts the pauses of the retries instead of sleeping them, and the reopen attempts.
int64_t g_sleptMs = 0;
int g_connects = 0;
int CountingSleep(const struct timespec* request, struct timespec*)
{
    g_sleptMs += int64_t(request->tv_sec) * 1000 + request->tv_nsec / 1000000;
    return 0;
}
// The pauses between attempts wait on the stop event: each wait counts its whole time-out and
// ends at once, as a sleep of that length would.
int CountingPoll(struct pollfd* fds, nfds_t n, int timeout)
{
    if (n == 1 && timeout > 0 && fds[0].fd == StopEventForTest()) {
        g_sleptMs += timeout;
        return 0;
    }
    return poll(fds, n, timeout);
}
int CountingConnect(int fd, const struct sockaddr* addr, socklen_t len)
{
    ++g_connects;
    return connect(fd, addr, len);
}

TEST_F(PosEndpoint, ReplyRetriedTwentyTimesWithoutTheCoreQueueThenReopened)
{
    {
        Peer peer;
        peer.Start(5, [](coresim::CoreSim& sim, std::string& report) {
            report += NextEvent(sim);
            return 0;  // the core goes: its queue with it
        });
        NV_BASICO_META meta = Meta(5);
        inicia_comunicacao_pdv(&meta, sizeof meta);
        EXPECT_EQ(peer.Finish(nullptr), 0);
    }
    g_sleptMs = 0;
    g_connects = 0;
    nv_sys.nanosleep = CountingSleep;
    nv_sys.poll = CountingPoll;
    nv_sys.connect = CountingConnect;
    Bytes reply = Reply("012", "Perdida");
    EnviaMensagemPdv(reply.data(), uint16_t(reply.size()));
    NV_SyscallReset();
    EXPECT_EQ(g_sleptMs, int64_t(kPosSendAttempts) * kPosSendRetryMs) << "200 ms after each of 20 attempts";
    EXPECT_EQ(g_connects, kPosSendAttempts - 1) << "the first write fails, then every attempt reopens";
    int writeFailures = 0;
    for (const std::string& t : OperatorMessages()) writeFailures += t.rfind("Erro - DosWriteQueue ", 0) == 0;
    EXPECT_EQ(writeFailures, 1) << "reported by the failed write; the failed reopens return at once";
    EXPECT_EQ(CountMessages("Erro - DosWriteQueue " + std::to_string(NV_ECONNREFUSED)), 1);

    // The core is back: the next reply reopens its queue, with no control message.
    Peer again;
    again.Start(5, [](coresim::CoreSim& sim, std::string& report) {
        report += NextEvent(sim);
        return 0;
    });
    Bytes next = Reply("012", "Entregue");
    const Bytes sent = next;
    EnviaMensagemPdv(next.data(), uint16_t(next.size()));
    std::string report;
    EXPECT_EQ(again.Finish(&report), 0);
    Bytes expected = {12, 0};
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_EQ(report, "reply " + nvtest::HexOf(expected) + "\n");
}

// A core queue that takes nothing: every send off the test's own thread waits until released.
// On the test's own thread (the one that replies) a send that must not wait finds the queue
// full while callerFull is set, and goes through otherwise.
struct StuckCore {
    std::mutex mutex;
    std::condition_variable cond;
    bool released = false;
    bool callerFull = true;
    int waiting = 0;        // sends held up now
    int onCaller = 0;       // sends on the thread that replied that could have waited
    int triedOnCaller = 0;  // sends on that thread that must not wait
    int directOnCaller = 0; //   of which went through
    pthread_t caller;
};
StuckCore* g_stuck = nullptr;

ssize_t StuckSend(int fd, const struct msghdr* msg, int flags)
{
    StuckCore& s = *g_stuck;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (pthread_equal(pthread_self(), s.caller) && (flags & MSG_DONTWAIT)) {
        ++s.triedOnCaller;
        if (s.callerFull) {
            errno = EAGAIN;
            return -1;
        }
        ++s.directOnCaller;
    } else if (pthread_equal(pthread_self(), s.caller)) {
        ++s.onCaller;
    } else {
        ++s.waiting;
        s.cond.notify_all();
        s.cond.wait(lock, [&] { return s.released; });
        --s.waiting;
    }
    lock.unlock();
    return sendmsg(fd, msg, flags);
}

// At the end of a test, whatever happened: the held sends are let go, the reply writer stops and
// the system calls are the real ones again.
struct StuckCoreRelease {
    StuckCore& s;
    ~StuckCoreRelease()
    {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.released = true;
        }
        s.cond.notify_all();
        StopPdvReplyWriter();
        NV_SyscallReset();
        g_stuck = nullptr;
    }
};

// With the reply writer running, a thread that replies (in the module: under its module mutex)
// hands the reply over and goes on while the core takes nothing; the replies reach the core in
// order once it reads again, each audited by the thread that built it.
TEST_F(PosEndpoint, AReplyWaitingForTheCoreHoldsUpOnlyTheReplies)
{
    Peer peer;
    peer.Start(5, [](coresim::CoreSim& sim, std::string& report) {
        for (int i = 0; i < 4; ++i) report += NextEvent(sim);
        return 0;
    });
    NV_BASICO_META meta = Meta(5);
    inicia_comunicacao_pdv(&meta, sizeof meta);
    ASSERT_EQ(StartPdvReplyWriter(), NV_OK);
    StuckCore stuck;
    stuck.caller = pthread_self();
    g_stuck = &stuck;
    nv_sys.sendmsg = StuckSend;
    StuckCoreRelease release{stuck};  // whatever happens below, the writer is let go before the test ends

    std::vector<Bytes> sent;
    for (const char* text : {"Primeira", "Segunda", "Terceira"}) {
        Bytes reply = Reply("012", text);
        sent.push_back(reply);
        SendPdvMessageAndClear(reply.data(), uint16_t(reply.size()));
    }
    {
        std::unique_lock<std::mutex> lock(stuck.mutex);
        ASSERT_TRUE(stuck.cond.wait_for(lock, std::chrono::seconds(30), [&] { return stuck.waiting == 1; }));
        EXPECT_EQ(stuck.onCaller, 0) << "the replying thread waited for the core's queue";
        EXPECT_EQ(stuck.triedOnCaller, 1) << "only the first reply, with the writer idle, is tried at once";
    }
    EXPECT_EQ(PendingPdvReplies(), 2u) << "the first reply waits for the core, the others behind it";
    EXPECT_EQ(AuditData('1').size(), 3u) << "audited when built, by the replying thread";
    {
        std::lock_guard<std::mutex> lock(stuck.mutex);
        stuck.released = true;
    }
    stuck.cond.notify_all();

    std::string report;
    EXPECT_EQ(peer.Finish(&report), 0);
    std::string expected = "4096\n";
    for (const Bytes& r : sent) {
        Bytes framed = {12, 0};
        framed.insert(framed.end(), r.begin(), r.end());
        expected += "reply " + nvtest::HexOf(framed) + "\n";
    }
    EXPECT_EQ(report, expected);
    EXPECT_EQ(PendingPdvReplies(), 0u);
}

// With the writer idle a reply goes out at once from the replying thread; one that finds the
// core's queue full goes to the writer, and every reply made while the writer has one queued or
// in hand goes behind it, even when the core's queue has room again: the core gets them in the
// order they were made. Once the writer is done, replies go out at once again.
TEST_F(PosEndpoint, RepliesGoOutAtOnceWhileTheWriterIsIdleAndNeverOvertakeIt)
{
    Peer peer;
    peer.Start(5, [](coresim::CoreSim& sim, std::string& report) {
        for (int i = 0; i < 5; ++i) report += NextEvent(sim);
        return 0;
    });
    NV_BASICO_META meta = Meta(5);
    inicia_comunicacao_pdv(&meta, sizeof meta);
    ASSERT_EQ(StartPdvReplyWriter(), NV_OK);
    StuckCore stuck;
    stuck.caller = pthread_self();
    stuck.callerFull = false;
    g_stuck = &stuck;
    nv_sys.sendmsg = StuckSend;
    StuckCoreRelease release{stuck};
    auto setFull = [&stuck](bool full) {
        std::lock_guard<std::mutex> lock(stuck.mutex);
        stuck.callerFull = full;
    };
    std::vector<Bytes> sent;
    auto reply = [&sent](const char* text) {
        Bytes r = Reply("012", text);
        sent.push_back(r);
        SendPdvMessageAndClear(r.data(), uint16_t(r.size()));
    };

    reply("A: direta");
    EXPECT_EQ(PendingPdvReplies(), 0u);
    setFull(true);
    reply("B: fila cheia");
    {
        std::unique_lock<std::mutex> lock(stuck.mutex);
        ASSERT_TRUE(stuck.cond.wait_for(lock, std::chrono::seconds(30), [&] { return stuck.waiting == 1; }));
    }
    setFull(false);
    reply("C: atras de B");
    EXPECT_EQ(PendingPdvReplies(), 1u);
    {
        std::lock_guard<std::mutex> lock(stuck.mutex);
        EXPECT_EQ(stuck.triedOnCaller, 2) << "C was tried while B was in the writer's hand";
        EXPECT_EQ(stuck.directOnCaller, 1);
        EXPECT_EQ(stuck.onCaller, 0);
        stuck.released = true;
    }
    stuck.cond.notify_all();
    for (int i = 0; i < 3000 && !PdvRepliesWritten(); ++i) usleep(10000);
    ASSERT_TRUE(PdvRepliesWritten());
    reply("D: direta de novo");
    {
        std::lock_guard<std::mutex> lock(stuck.mutex);
        EXPECT_EQ(stuck.directOnCaller, 2);
    }

    std::string report;
    EXPECT_EQ(peer.Finish(&report), 0);
    std::string expected = "4096\n";
    for (const Bytes& r : sent) {
        Bytes framed = {12, 0};
        framed.insert(framed.end(), r.begin(), r.end());
        expected += "reply " + nvtest::HexOf(framed) + "\n";
    }
    EXPECT_EQ(report, expected);
    EXPECT_EQ(AuditData('1').size(), 4u);
}

TEST_F(PosEndpoint, LegacyBuildUsesTheLegacyFormatWithoutControlMessages)
{
    const Bytes request = Request(1, {"ECHO:2"});
    Peer peer;
    peer.Start(
        5,
        [&](coresim::CoreSim& sim, std::string& report) {
            if (sim.SendControl(4096) != NV_ENOSYS) return 1;
            if (sim.SendRequest(request.data(), request.size()) != NV_OK) return 2;
            report += NextEvent(sim);
            return 0;
        },
        true);
    NV_BASICO_META meta = Meta(5, 1, "legado");
    inicia_comunicacao_pdv(&meta, sizeof meta);  // its 4096 meets 38: counted as sent
    EXPECT_TRUE(OperatorMessages().empty());
    uint8_t buffer[2500];
    const uint16_t n = recebe_pdv(buffer, sizeof buffer);
    EXPECT_EQ(Bytes(buffer, buffer + n), request);
    Bytes reply = Reply("003", "Terminal Aberto");
    const Bytes sent = reply;
    SendPdvMessageAndClear(reply.data(), uint16_t(reply.size()));
    std::string report;
    EXPECT_EQ(peer.Finish(&report), 0);
    Bytes expected = {3, 0};
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_EQ(report, "reply " + nvtest::HexOf(expected) + "\n");
}

TEST_F(PosEndpoint, StopRequestWakesTheReaderWithAnEmptyRead)
{
    Peer peer;
    peer.Start(5, [](coresim::CoreSim& sim, std::string& report) {
        report += NextEvent(sim);
        return 0;
    });
    NV_BASICO_META meta = Meta(5);
    inicia_comunicacao_pdv(&meta, sizeof meta);
    EXPECT_EQ(peer.Finish(nullptr), 0);
    EXPECT_EQ(PosEndpointWakeReader(), NV_OK);
    RequestStop();
    uint8_t buffer[64];
    EXPECT_EQ(recebe_pdv(buffer, sizeof buffer), 0);
}

// ----- refusals that end the process --------------------------------------------------------

using PosEndpointDeathTest = PosEndpoint;

TEST_F(PosEndpointDeathTest, FailedCipherSetUpStopsTheModuleWithExitCode1)
{
    struct Case { const char* value; int code; } cases[] = {{nullptr, -11}, {"0123456789012345678", -13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        if (c.value)
            setenv(kKeyVar, c.value, 1);
        else
            unsetenv(kKeyVar);
        NV_BASICO_META meta = Meta(5);
        EXPECT_EXIT(inicia_comunicacao_pdv(&meta, sizeof meta), ::testing::ExitedWithCode(1),
                    "inicia_comunicacao_pdv: CEM retornou " + std::to_string(c.code));
        const std::string text = "inicia_comunicacao_pdv: CEM retornou " + std::to_string(c.code);
        EXPECT_TRUE(OperatorMessages().empty()) << "a failed start leaves no operator message";
        EXPECT_FALSE(fwtest::Exists("tmp/ipc/mailslot.tarvo:queues:pdvwr.5")) << "no queue was created";
        bool audited = false;
        for (const std::string& name : fwtest::ListDir("audit"))
            for (const auto& r : fwtest::ReadAuditFile("audit/" + name, constants_))
                audited |= r.kind == '\0' && r.data.rfind(text + "\n", 0) == 0 &&
                           r.data.find("IniciaComunicacaoPdv_Forbidden") != std::string::npos;
        EXPECT_TRUE(audited);
    }
}

TEST_F(PosEndpointDeathTest, WrongIdentityRecordSizeAndStopWhileWaitingForTheCore)
{
    NV_BASICO_META meta = Meta(5);
    EXPECT_DEATH(inicia_comunicacao_pdv(&meta, sizeof meta - 1), "TamMd == sizeof \\(NV_BASICO_META\\)");
    RequestStop();  // no core: the wait for its queue ends with the stop
    EXPECT_EXIT(inicia_comunicacao_pdv(&meta, sizeof meta), ::testing::ExitedWithCode(0), "");
}

ssize_t FailingRecvmsg(int, struct msghdr*, int)
{
    errno = EBADF;
    return -1;
}

TEST_F(PosEndpointDeathTest, DeadInputQueueEndsTheProcess)
{
    Peer peer;
    peer.Start(5, [](coresim::CoreSim& sim, std::string& report) {
        report += NextEvent(sim);
        return 0;
    });
    NV_BASICO_META meta = Meta(5);
    inicia_comunicacao_pdv(&meta, sizeof meta);
    EXPECT_EQ(peer.Finish(nullptr), 0);
    uint8_t buffer[64];
    EXPECT_DEATH(
        {
            nv_sys.recvmsg = FailingRecvmsg;
            recebe_pdv(buffer, sizeof buffer);
        },
        "Erro critico de leitura em NV_MsgQueueRead");
}

}  // namespace

// ----- the bank module's set-up with plain arguments and its reply field list -------------------

namespace {

// Process-wide field lists, as the bank module's program chooses them at start-up.
struct BankFieldScope {
    BankFieldScope()
    {
        SetMessageFieldScope(MessageFieldScope::Process);
        ClearPdvReplyFields();
    }
    ~BankFieldScope()
    {
        ClearPdvReplyFields();
        SetMessageFieldScope(MessageFieldScope::PerThread);
    }
};

TEST(PdvReplyFields, MarkRecordsUpToSixteenFieldsAfterTheStart)
{
    BankFieldScope scope;
    char reply[400] = {};
    MarkPdvReplyField(reply + 10, reply + 5, 4);  // before the start
    for (int i = 0; i < 17; ++i) MarkPdvReplyField(reply, reply + 20 * i, uint16_t(3 + i));
    MessageFieldList list;
    GetMessageFieldList(0, &list);
    ASSERT_EQ(list.count, 16) << "the 17th is ignored";
    EXPECT_EQ(list.fields[0].offset, 0);
    EXPECT_EQ(list.fields[15].offset, 300);
    EXPECT_EQ(list.fields[15].length, 18);
    GetMessageFieldList(1, &list);
    EXPECT_EQ(list.count, 0) << "the host list is not touched";
    ClearPdvReplyFields();
    GetMessageFieldList(0, &list);
    EXPECT_EQ(list.count, 0);
}

TEST(PdvReplyFields, ShiftMovesTheOffsetsOnlyForward)
{
    BankFieldScope scope;
    char area[200] = {};
    MarkPdvReplyField(area, area + 30, 5);
    MarkPdvReplyField(area, area + 70, 2);
    ShiftPdvReplyFields(area + 50, area + 40);  // new start before the old one: nothing changes
    ShiftPdvReplyFields(area + 40, area + 40);
    MessageFieldList list;
    GetMessageFieldList(0, &list);
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.fields[0].offset, 30);
    ShiftPdvReplyFields(area + 2, area + 14);
    GetMessageFieldList(0, &list);
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.fields[0].offset, 42);
    EXPECT_EQ(list.fields[1].offset, 82);
    EXPECT_EQ(list.fields[1].length, 2);
}

struct BankCase {
    int id;
    int type;
    const char* suffix;
    bool whole;
};

class BankPosEndpoint : public PosEndpoint, public ::testing::WithParamInterface<BankCase> {};

// The bank module's road: StartPdvCommunication, a request up to 4096 bytes, a reply whose
// marked fields the audit masks although another thread marked them.
TEST_P(BankPosEndpoint, PlainSetUpCarriesRequestsAndMaskedReplies)
{
    const BankCase c = GetParam();
    BankFieldScope scope;
    Bytes request = Request(17, {"5555666677778884", "000000001000", "1229"});
    request.resize(kBankPosMessageMax, 'v');
    Bytes reply = Reply("007", "Cartao 4111111111111111");
    const size_t card = reply.size() - 16;
    Peer peer;
    peer.Start(c.id, [&](coresim::CoreSim& sim, std::string& report) {
        report = std::string(sim.InputQueueName()) + " " + NextEvent(sim);
        if (sim.SendRequest(request.data(), request.size()) != NV_OK) return 1;
        report += NextEvent(sim);
        return 0;
    });
    StartPdvCommunication(c.id, c.type);
    EXPECT_EQ(PosInputQueueName(), std::string("Tarvo/queues/pdvwr.") + c.suffix);
    EXPECT_EQ(PosOutputQueueName(), std::string("Tarvo/queues/pdvrd.") + c.suffix);
    uint8_t buffer[kBankPosMessageMax];
    ASSERT_EQ(recebe_pdv(buffer, sizeof buffer), kBankPosMessageMax);
    EXPECT_EQ(Bytes(buffer, buffer + sizeof buffer), request);

    std::thread([&] { MarkPdvReplyField(reply.data(), reply.data() + card, 16); }).join();
    const Bytes sent = reply;
    SendPdvMessageAndClear(reply.data(), uint16_t(reply.size()));
    std::string report;
    EXPECT_EQ(peer.Finish(&report), 0);
    Bytes expected = {7, 0};
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_EQ(report, std::string("Tarvo/queues/pdvwr.") + c.suffix + " 4096\nreply " + nvtest::HexOf(expected) + "\n");

    const auto in = AuditData('2');
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0], std::string(request.begin(), request.begin() + long(c.whole ? request.size() : 30)));
    const auto out = AuditData('1');
    ASSERT_EQ(out.size(), 1u);
    std::string masked(sent.begin(), sent.end());
    masked.replace(card, 16, 16, '*');
    EXPECT_EQ(out[0], masked);
}

INSTANTIATE_TEST_SUITE_P(IdsAndTypes, BankPosEndpoint,
                         ::testing::Values(BankCase{5, 1, "5", false}, BankCase{36, 1, "10", false},
                                           BankCase{7, 5, "7", true}, BankCase{8, 3, "8", true}));

TEST_F(PosEndpoint, PlainSetUpWithTheLegacyFlagUsesTheLegacyFormat)
{
    const Bytes request = Request(1, {"ECHO:3"});
    Peer peer;
    peer.Start(
        6,
        [&](coresim::CoreSim& sim, std::string& report) {
            if (sim.SendControl(4096) != NV_ENOSYS) return 1;
            if (sim.SendRequest(request.data(), request.size()) != NV_OK) return 2;
            report += NextEvent(sim);
            return 0;
        },
        true);
    inicia_comunicacao_pdv(1, 6, 1);
    uint8_t buffer[kBankPosMessageMax];
    const uint16_t n = recebe_pdv(buffer, sizeof buffer);
    EXPECT_EQ(Bytes(buffer, buffer + n), request);
    Bytes reply = Reply("004", "Ok");
    const Bytes sent = reply;
    EnviaMensagemPdv(reply.data(), uint16_t(reply.size()));
    std::string report;
    EXPECT_EQ(peer.Finish(&report), 0);
    Bytes expected = {4, 0};
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_EQ(report, "reply " + nvtest::HexOf(expected) + "\n");
}

TEST_F(PosEndpoint, CloseReleasesBothQueuesAndASecondSetUpWorks)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Peer peer;
        peer.Start(9, [](coresim::CoreSim& sim, std::string& report) {
            report += NextEvent(sim);
            return 0;
        });
        StartPdvCommunication(9, 1);
        std::string report;
        EXPECT_EQ(peer.Finish(&report), 0);
        EXPECT_EQ(report, "4096\n");
        EXPECT_TRUE(fwtest::Exists("tmp/ipc/mailslot.tarvo:queues:pdvwr.9"));
        ClosePdvCommunication();
        EXPECT_FALSE(fwtest::Exists("tmp/ipc/mailslot.tarvo:queues:pdvwr.9")) << "the input queue is gone";
        EXPECT_EQ(SendPdvQueueRetry(0, "x", 1), NV_EBADF) << "nothing to send with";
        EXPECT_EQ(PosEndpointWakeReader(), NV_EBADF);
    }
    ClosePdvCommunication();  // a second close finds nothing to do
}

TEST_F(PosEndpointDeathTest, PlainSetUpRefusesAnIdWithoutAQueueName)
{
    EXPECT_DEATH(StartPdvCommunication(-1, 1), "Rc == NV_OK, file basico.interpdv");
    EXPECT_DEATH(StartPdvCommunication(kPosQueueMaxModuleId + 1, 1), "Rc == NV_OK");
}

}  // namespace
