// Host link: frames of ISO messages between the module's channels and the driver in a peer
// process (the host simulator of tools/). Covered: kind and routing field kept, the payload
// cipher, scrambling switched by the driver's frames (bit 7, kind 127, any other kind), the
// audit copies (plain message with the marked fields masked; the whole received frame), the
// whole-frame option, short and oversized frames from the driver, and a send without a channel.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "hostlink_test_support.h"
#include "interpdv.h"

namespace {

using hltest::Bytes;
using hltest::Text;

class HostLink : public hltest::HostLinkTree {};

// One report line for a frame the peer saw: kind, whether it came scrambled, routing, the plain
// ISO message, and whether the bytes on the wire differed from it.
std::string Describe(hostsim::HostSim& sim, const Bytes& deciphered)
{
    hostsim::Frame f;
    std::string why;
    if (!sim.Decode(deciphered, &f, &why)) return "undecodable: " + why + "\n";
    const std::string wire(deciphered.begin() + hostsim::kFrameHead, deciphered.end());
    const std::string plain(f.iso.begin(), f.iso.end());
    return "kind=" + std::to_string(f.kind & 0x7F) + " scrambled=" + ((f.kind & 0x80) ? "yes" : "no") +
           " routing=" + f.routing + " iso=" + plain + (wire == plain ? "" : " (wire differs)") + "\n";
}

TEST_F(HostLink, ScramblingFollowsTheKindOfTheDriversLastFrame)
{
    hltest::DriverPeer peer;
    peer.Start(5, [](hostsim::HostSim& sim, std::string& report) {
        // Each request is answered with a frame whose kind sets what the next request does.
        const struct { uint8_t kind; const char* iso; } answers[] = {
            {0x80 | 3, "ANSWER-A"},  // scrambled: scrambling on
            {0, "ANSWER-B"},         // plain kind 0: off
            {127, "ANSWER-C"},       // kind 127, plain: on
        };
        for (const auto& a : answers) {
            Bytes frame;
            if (!hltest::NextFrame(sim, &frame)) return 1;
            report += Describe(sim, frame);
            if (sim.SendFrame(a.kind, "R0UT1NG9", a.iso) != NV_OK) return 2;
        }
        Bytes frame;
        if (!hltest::NextFrame(sim, &frame)) return 3;
        report += Describe(sim, frame);
        return 0;
    });
    ASSERT_EQ(StartHostCommunication(5, 1), 0);
    EXPECT_EQ(HostScrambleOutgoing(), 0);

    const struct { uint8_t kind; const char* routing; const char* iso; const char* answer; int scrambleAfter; } steps[] = {
        {0, "00000001", "REQ-1", "ANSWER-A", 1},
        {1, "00000002", "REQ-2", "ANSWER-B", 0},
        {0, "00010002", "REQ-3", "ANSWER-C", 1},
    };
    char buf[kRxHostBufferSize];
    for (const auto& s : steps) {
        SCOPED_TRACE(s.iso);
        EXPECT_EQ(envia_msg_host(s.kind, s.routing, s.iso, std::strlen(s.iso)), 1);
        const uint16_t n = RecebeMsgHostCfgTimed(buf, sizeof buf, kHostReceiveAudit, hltest::kPeerWaitMs);
        ASSERT_EQ(std::string(buf, n), s.answer);
        EXPECT_EQ(HostScrambleOutgoing(), s.scrambleAfter);
    }
    envia_msg_host(0, "00000004", "REQ-4", 5);

    std::string report;
    EXPECT_EQ(peer.Finish(&report), 0) << report;
    EXPECT_EQ(report,
              "kind=0 scrambled=no routing=00000001 iso=REQ-1\n"
              "kind=1 scrambled=yes routing=00000002 iso=REQ-2 (wire differs)\n"
              "kind=0 scrambled=no routing=00010002 iso=REQ-3\n"
              "kind=0 scrambled=yes routing=00000004 iso=REQ-4 (wire differs)\n");

    // The audit holds the plain messages sent and the whole frames received, never wire bytes.
    EXPECT_EQ(AuditData('3'), (std::vector<std::string>{"REQ-1", "REQ-2", "REQ-3", "REQ-4"}));
    const std::vector<std::string> in = AuditData('4');
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[0], std::string("\x83R0UT1NG9ANSWER-A"));
    EXPECT_EQ(in[1], std::string("\x00R0UT1NG9ANSWER-B", 17));
    EXPECT_EQ(in[2], std::string("\x7FR0UT1NG9ANSWER-C"));
}

TEST_F(HostLink, AuditMasksTheMarkedFieldsOfTheMessageSent)
{
    hltest::DriverPeer peer;
    peer.Start(5, [](hostsim::HostSim& sim, std::string& report) {
        Bytes frame;
        if (!hltest::NextFrame(sim, &frame)) return 1;
        if (sim.SendFrame(0x80, "00000001", "SCRAMBLE-ON") != NV_OK) return 2;
        if (!hltest::NextFrame(sim, &frame)) return 3;
        report += Describe(sim, frame);
        return 0;
    });
    ASSERT_EQ(StartHostCommunication(5, 1), 0);
    envia_msg_host(0, "00000001", "HELLO", 5);
    char buf[64];
    ASSERT_EQ(RecebeMsgHostCfgTimed(buf, sizeof buf, 0, hltest::kPeerWaitMs), 11);
    ASSERT_EQ(HostScrambleOutgoing(), 1);

    const std::string message = "0200PAN=4111111111111111;CVV=123;END";
    ClearHostMessageFields();
    MarkHostMessageField(message.data(), message.data() + 8, 16);
    MarkHostMessageField(message.data(), message.data() + 29, 3);
    envia_msg_host(0, "00000002", message.data(), message.size());

    std::string report;
    EXPECT_EQ(peer.Finish(&report), 0) << report;
    EXPECT_EQ(report, "kind=0 scrambled=yes routing=00000002 iso=" + message + " (wire differs)\n");
    const std::vector<std::string> out = AuditData('3');
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "0200PAN=****************;CVV=***;END");
    EXPECT_TRUE(AuditData('4').empty()) << "received without the audit option";
}

TEST_F(HostLink, WholeFrameOptionAndFramesTheReaderCannotUse)
{
    hltest::DriverPeer peer;
    peer.Start(5, [](hostsim::HostSim& sim, std::string&) {
        const uint8_t shortFrame[] = {0, '1', '2', '3', '4'};
        if (sim.SendEnciphered(shortFrame, sizeof shortFrame) != NV_OK) return 1;
        if (sim.SendFrame(2, "ABCDEFGH", std::string(40, 'L')) != NV_OK) return 2;  // too long for 20 bytes
        if (sim.SendFrame(2, "ABCDEFGH", "OK") != NV_OK) return 3;
        return 0;
    });
    ASSERT_EQ(StartHostCommunication(5, 1), 0);
    char buf[20];
    const uint16_t n = RecebeMsgHostCfgTimed(buf, sizeof buf, kHostReceiveWholeFrame, hltest::kPeerWaitMs);
    EXPECT_EQ(std::string(buf, n), std::string("\x02" "ABCDEFGH" "OK"));
    EXPECT_EQ(peer.Finish(nullptr), 0);
    EXPECT_TRUE(HasMessage("Quadro curto do Host (5)"));
    EXPECT_EQ(RecebeMsgHostCfgTimed(buf, sizeof buf, 0, 50), 0) << "nothing more came";
}

// A caller that keeps its message and tells the operator itself sends it quietly: the refusal
// writes no operator message. The audit copy masks the sensitive fields the caller gives, not the
// list of whatever message is being built meanwhile.
TEST_F(HostLink, AQuietSendWithoutAChannelIsNotReportedAndMasksTheFieldsGiven)
{
    ClearMessageFields(1);
    AddMessageField(1, 0, 4);  // another message's field
    MessageFieldList fields = {};
    fields.fields[0] = {4, 8};
    fields.count = 1;
    EXPECT_EQ(envia_msg_host_ex(0, "00000001", "04205512345678901234", 20, &fields, true), 0);
    for (const std::string& text : OperatorMessages()) EXPECT_EQ(text.find("envio Host"), std::string::npos) << text;
    const std::vector<std::string> out = AuditData('3');
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].substr(0, 4), "0420");
    EXPECT_EQ(out[0].find("55123456"), std::string::npos) << out[0];
    EXPECT_EQ(out[0].substr(12), "78901234");
    ClearMessageFields(1);
}

// A send that must not wait for room (its caller holds a lock others wait on): with the send list
// full (no driver takes the frames) it is refused at once, where the ordinary send waits first.
TEST_F(HostLink, ASendThatMustNotWaitIsRefusedAtOnceByAFullList)
{
    ASSERT_EQ(StartHostCommunication(5, 1), 0);
    const Bytes frame(10, 0x5A);
    ASSERT_EQ(CommDriverSend(5, frame.data(), frame.size()), int(frame.size()));
    ASSERT_TRUE(hltest::Eventually([] { return CommDriverPendingSend(5) == 0; }));
    EXPECT_EQ(envia_msg_host_ex(0, "00000001", "0800", 4, nullptr, false, false), 1) << "room: taken at once";
    for (int i = 1; i < kCommMaxFrames; ++i) ASSERT_EQ(CommDriverSend(5, frame.data(), frame.size()), int(frame.size()));
    ASSERT_EQ(CommDriverPendingSend(5), kCommMaxFrames);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(envia_msg_host_ex(0, "00000001", "0420", 4, nullptr, true, false), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kCommSendWaitMs));
    CommDriverStats stats;
    ASSERT_EQ(CommDriverGetStats(5, true, &stats), NV_OK);
    EXPECT_EQ(stats.refused, 1u);
    EXPECT_EQ(CommDriverPendingSend(5), kCommMaxFrames);
    StopHostCommunication(5);
}

TEST_F(HostLink, SendWithoutAChannelIsReported)
{
    EXPECT_EQ(envia_msg_host(0, "00000001", "0800", 4), 0) << "the caller is told the frame did not go";
    EXPECT_TRUE(HasMessage("Erro -1 envio Host"));
    char buf[16];
    EXPECT_EQ(RecebeMsgHostCfgTimed(buf, sizeof buf, 0, 0), 0);
    EXPECT_TRUE(HasMessage("Erro Recepcao Host"));
}

}  // namespace

// ----- the bank module's receive road: quiet receive, marked answer, its own audit record -------

namespace {

// The bank module's build keeps one field list for the whole process.
class BankHostLink : public HostLink {
protected:
    void SetUp() override
    {
        HostLink::SetUp();
        SetMessageFieldScope(MessageFieldScope::Process);
        ClearHostMessageFields();
    }
    void TearDown() override
    {
        ClearHostMessageFields();
        SetMessageFieldScope(MessageFieldScope::PerThread);
        HostLink::TearDown();
    }
};

TEST_F(BankHostLink, QuietReceiveThenTheParsersAuditMasksTheMarkedFields)
{
    const std::string answer = "0210PAN=4111111111111111;TRK=9999;END";
    hltest::DriverPeer peer;
    peer.Start(5, [&](hostsim::HostSim& sim, std::string&) {
        return sim.SendFrame(0, "00000001", answer) == NV_OK ? 0 : 1;
    });
    ASSERT_EQ(StartHostCommunication(5, 1), 0);
    // ReceiveHostMessageQuiet waits without end: a watchdog stops the channel if the peer fails.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_for(l, std::chrono::milliseconds(hltest::kPeerWaitMs), [&] { return done; }))
            StopHostCommunication(5);
    });
    char buf[kBankPosMessageMax];
    const uint16_t n = ReceiveHostMessageQuiet(buf, sizeof buf);
    {
        std::lock_guard<std::mutex> l(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    ASSERT_EQ(std::string(buf, n), answer);
    EXPECT_EQ(peer.Finish(nullptr), 0);
    EXPECT_TRUE(AuditData('4').empty()) << "the quiet receive writes no audit record";

    // The parser (on another thread, under the module mutex) marks the sensitive fields; the
    // audit written afterwards masks them: the list is the process's, not the thread's.
    std::thread([&] {
        ClearHostMessageFields();
        MarkHostMessageField(buf, buf + 8, 16);
        MarkHostMessageField(buf, buf + 29, 4);
    }).join();
    AuditReceivedHostMessage(buf, n, "", "trata_msg_host", "basico\\intercom", __LINE__);
    // After a clear nothing is masked until fields are marked again.
    ClearHostMessageFields();
    AuditReceivedHostMessage(buf, n, "", "trata_msg_host", "basico\\intercom", __LINE__);
    const std::vector<std::string> in = AuditData('4');
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0], "0210PAN=****************;TRK=****;END");
    EXPECT_EQ(in[1], answer);
}

TEST_F(BankHostLink, SeventeenthMarkAndMarksBeforeTheStartAreIgnored)
{
    std::string message(40, 'D');
    ClearHostMessageFields();
    MarkHostMessageField(message.data() + 5, message.data() + 2, 1);  // before the start
    for (int i = 0; i < 17; ++i) MarkHostMessageField(message.data(), message.data() + 2 * i, 1);
    AuditReceivedHostMessage(message.data(), message.size(), "", "f", "basico\\intercom", __LINE__);
    AuditReceivedHostMessage(nullptr, 10, "", "f", "basico\\intercom", __LINE__);  // nothing to read
    const std::vector<std::string> in = AuditData('4');
    ASSERT_EQ(in.size(), 2u);
    std::string expected = message;
    for (int i = 0; i < 16; ++i) expected[size_t(2 * i)] = '*';
    EXPECT_EQ(in[0], expected) << "the 17th field (offset 32) is not masked";
    EXPECT_EQ(in[1], "");
}

}  // namespace
