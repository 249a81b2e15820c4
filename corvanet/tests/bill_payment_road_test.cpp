// A bill paid by debit card through the module's own roads, in this process: the terminal's 242
// request (HandlePosMessage) is routed to the bar-code services, built, logged and sent to a
// captured host link; the host simulator's library reads the request and answers it; the answer
// is handled and the reply reaches the recorded POS link.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chip_data.h"
#include "config_fixture.h"
#include "installed_tree_fixture.h"
#include "host_answer.h"
#include "host_answer_hooks.h"
#include "host_sim.h"
#include "receipts.h"
#include "request_routing.h"
#include "reversal_hooks.h"
#include "transaction_log_record.h"

namespace {

using cfgtest::g_sent;
using cfgtest::Padded;
using cfgtest::TableFile;

// The card number lies inside the single range of DebitTables, which leads to issuer 21; a card
// outside that range would have no issuer in these tables.
const char kTrack[] = "5187590000000001=29121010000000000000";
const char kSlipBar[] = "00199100000000123450000000000000000000000000";

// One message the module handed to the host link. The texts are built with explicit lengths, so
// NUL bytes in the message survive and the routing needs no terminator.
struct SentFrame {
    uint8_t kind;
    std::string routing;
    std::string message;
};
// File-wide because CaptureSend is a free function with no fixture to write to. It outlives each
// test, so SetUp and the tests clear it before counting frames.
std::vector<SentFrame> g_frames;
void CaptureSend(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    g_frames.push_back({kind, std::string(routing, 8), std::string(static_cast<const char*>(message), length)});
}

// The smallest table file the tests here open an establishment with: one record each of Terminal,
// Acquirer, Range, Issuer, ICC and AID, and no crypto table. The six must all be there, as an
// establishment lacking one has its requests refused.
std::string DebitTables()
{
    TableFile t;
    std::string terminal(kTerminalRecordWidth, '0');
    // Each write puts two 12-digit numbers back to back, 1 and 999999999999, and the second starts
    // where the first ends (499 + 24 = 523). The rest of the record stays '0'.
    std::memcpy(&terminal[499], "000000000001999999999999", 24);
    std::memcpy(&terminal[523], "000000000001999999999999", 24);
    t.Record("Terminal", terminal);
    t.Count("NumeroAcquirer", 1);
    t.Record("Acquirer_01", Padded("ACQ", kAcquirerRecordWidth, '0'));
    t.Count("NumeroTabCripto", 0);
    t.Count("NumeroRanges", 1);
    // First card, last card and issuer number in one run: 16 + 16 + 2 digits. The closing "21" has
    // to match the number that opens the issuer record below.
    t.Record("Range_001", Padded("5187590000000000518759999999999921", kRangeRecordWidth, '0'));
    std::string issuer = Padded("21" + Padded("MAESTRO", 20), kIssuerRecordWidth, '0');
    issuer[25] = issuer[26] = issuer[44] = '1';
    t.Count("NumeroIssuers", 1);
    t.Record("Issuer_01", issuer);
    t.Count("NumeroIcc", 1);
    t.Record("Icc_001", Padded("01ICC", kIccRecordWidth));
    t.Count("NumeroAid", 1);
    t.Record("Aid_001", std::string(200, '0'));
    treetest::AddTableTail(t);
    return t.Text();
}

// Fixture that runs the module's real roads with only its edges replaced: CaptureSend takes what
// goes to the host, g_sent holds what goes to the terminal, and the reversal hooks do nothing.
// SetUp writes the configuration and installs the hooks before it sends the opening request, since
// that request reads the tables and goes through the routing.
class BillRoad : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        ResetTransactionLogForTest();
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        RefreshCurrentDate();
        ASSERT_EQ(DefineModuleLog(5, kL0503LogTraits), 0);
        WriteCompany("EMP00001");
        WriteConfig("config/corvanet/EMP00001/corvanet0503.ini", DebitTables());
        g_frames.clear();
        RoutingHooks hooks = {};
        hooks.sendHost = CaptureSend;
        SetRoutingHooks(&hooks);
        // Static, so the hooks stay valid after SetUp returns and until TearDown takes them out.
        // Each one only returns 0.
        static const ReversalHooks kNoReversal = {
            [](const char*, const char*, const char*, const uint8_t*, const uint8_t*) { return 0; },
            [](const char*, const char*, const char*, int*) { return 0; },
            [](const char*, const char*, const char*, int) { return 0; }};
        SetReversalHooks(&kNoReversal);
        // Cleared first so nothing from an earlier test remains, then the chip and receipt hooks
        // are put in; the other order would wipe them out again.
        SetHostAnswerHooks(nullptr);
        InstallChipAnswerHooks();
        InstallReceiptHooks();
        Send(Request(1, 1, {}));  // the establishment opened
        // Drops whatever the opening itself produced, so the counts in the tests start from zero.
        g_sent.clear();
        g_frames.clear();
    }
    void TearDown() override
    {
        SetHostAnswerHooks(nullptr);
        SetReversalHooks(nullptr);
        ResetRoutingForTest();
        ResetTransactionLogForTest();
        ConfigTree::TearDown();
    }
    // Builds a terminal message: a 30-byte header, then the fields, each ended by a NUL. An empty
    // field is a lone NUL and still holds its place, which is why the long requests below carry so
    // many empty strings: the services go by field order.
    static std::vector<uint8_t> Request(uint8_t type, uint8_t code, const std::vector<std::string>& fields)
    {
        std::vector<uint8_t> m(30, 0);
        StoreLe16(&m[0], 768);
        m[2] = type;
        m[3] = code;
        std::memcpy(&m[4], "TERM0001", 8);
        std::memcpy(&m[12], "012", 3);
        m[15] = 1;
        std::memcpy(&m[20], "EMP00001", 8);
        for (const std::string& f : fields) {
            m.insert(m.end(), f.begin(), f.end());
            m.push_back(0);
        }
        // Written last because the body length is known only once the fields are in; it leaves out
        // the 30 header bytes.
        StoreLe16(&m[28], uint16_t(m.size() - 30));
        return m;
    }
    static void Send(const std::vector<uint8_t>& m) { HandlePosMessage(m.data(), m.size()); }
};

// The one host request the module sent, parsed.
hostsim::IsoMessage OnlyRequest()
{
    hostsim::IsoMessage request;
    std::string why;
    // When no single frame went out, the failure message shows the terminal's reply instead: its
    // text starts at byte 32, after the length at 30 and the item letter at 31, hence the length
    // less 1.
    EXPECT_EQ(g_frames.size(), 1u) << (g_sent.empty() ? std::string("no reply")
                                                       : std::string(reinterpret_cast<const char*>(&g_sent[0][32]),
                                                                     g_sent[0][30] - 1));
    // An empty message goes back here; its empty type then stops the callers that assert on it
    // before they look up a field.
    if (g_frames.size() != 1) return request;
    const SentFrame& frame = g_frames[0];
    EXPECT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(frame.message.data()), frame.message.size(),
                                  &request, &why))
        << why;
    return request;
}

// The host simulator's approval of the request handled by the module; the answer's host reference
// (bit 127) back.
std::string Approve(const hostsim::IsoMessage& request, uint32_t* reference)
{
    hostsim::Rule rule;
    std::string why;
    EXPECT_TRUE(hostsim::ParseRule("* approve", &rule, &why)) << why;
    hostsim::Frame f;
    // The answer needs the kind and routing of the captured frame, so Approve must be called while
    // g_frames still holds the request; it empties both captures afterwards, before the answer is
    // handled.
    f.kind = g_frames[0].kind;
    f.routing = g_frames[0].routing;
    const hostsim::Answer a = hostsim::BuildAnswer(request, f, rule, reference);
    std::string wire;
    EXPECT_TRUE(hostsim::BuildIso(a.message, &wire, &why)) << why;
    g_sent.clear();
    g_frames.clear();
    {
        // The host side is entered with the module mutex already held by the caller, and the block
        // releases it before the checks.
        ModuleMutexHold hold;
        HandleHostMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    }
    EXPECT_EQ(g_sent.size(), 1u);
    if (!g_sent.empty()) {
        EXPECT_EQ(g_sent[0][2], 0) << "the approval reaches the terminal";
    }
    g_sent.clear();
    return a.message.fields.count(127) ? a.message.fields.at(127) : std::string();
}

TEST_F(BillRoad, ABillPaidByDebitCardReachesTheHostAs0200WithProcessingCode002800)
{
    Send(Request(1, 242, {"X", "18", "", "5000", "", "", "", "0", kSlipBar, "", "32", "", kTrack, "0123456789ABCDEF"}));
    const hostsim::IsoMessage request = OnlyRequest();
    ASSERT_EQ(request.mti, "0200");
    EXPECT_EQ(request.fields.at(3), "002800");
    EXPECT_EQ(request.fields.at(4), "000000005000");
    // In "PC044" the 0 is the kind (a bar code) and 44 the length of what follows.
    EXPECT_NE(request.fields.at(48).find("PC044" + std::string(kSlipBar)), std::string::npos) << request.fields.at(48);
    uint32_t reference = 0;
    Approve(request, &reference);
}

// The cancellation's 0400 carries the bill of the payment it cancels, as the payment sent it,
// taken from the payment's log records.
TEST_F(BillRoad, TheCancellationOfAPaidBillSendsTheOriginalBillInBit48)
{
    struct Case {
        const char* kind;
        const char* bill;
        const char* sent;  // kind, length and bar code of "PC"
    };
    const Case cases[] = {
        {"0", kSlipBar, "044" "00199100000000123450000000000000000000000000"},
        // typed lines of 44 characters or more go as typed
        {"1", "00190000090000000000000000000000910000000012345",
         "147" "00190000090000000000000000000000910000000012345"},
        {"1", "826520000009001234567897012345678903123456789015",
         "148" "826520000009001234567897012345678903123456789015"},
    };
    uint32_t reference = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bill);
        g_frames.clear();
        g_sent.clear();
        Send(Request(1, 242, {"X", "18", "", "5000", "", "", "", c.kind, c.bill, "", "32", "", kTrack, "0123456789ABCDEF"}));
        const hostsim::IsoMessage payment = OnlyRequest();
        ASSERT_EQ(payment.mti, "0200");
        const std::string document = Approve(payment, &reference);
        // Bit 127 of the approval is the document number the cancellation must quote; without it
        // there is nothing to cancel, so the test stops here.
        ASSERT_EQ(document.size(), 9u);

        // The bill's kind and text (the eighth and ninth fields) are left empty, so the bill found
        // in the 0400 cannot have come from this request.
        Send(Request(1, 242, {"X", "50", "", "5000", "", "", "", "", "", "", "", "35", kTrack, "5000", document}));
        const hostsim::IsoMessage cancel = OnlyRequest();
        ASSERT_EQ(cancel.mti, "0400");
        EXPECT_EQ(cancel.fields.at(3), "280020");
        const std::string& bit48 = cancel.fields.at(48);
        // Bit 48 opens with 2 + 2 + 14 = 18 characters before "PC". The check comes first because
        // substr(18) throws on a shorter text.
        ASSERT_GE(bit48.size(), 18u) << bit48;
        EXPECT_EQ(bit48.substr(0, 2), "AD");
        EXPECT_EQ(bit48.substr(2, 2), payment.fields.at(48).substr(2, 2)) << "the payment's protection indicator";
        EXPECT_EQ(bit48.substr(4, 14), std::string(14, ' '));
        EXPECT_EQ(bit48.substr(18), std::string("PC") + c.sent);
        // Answering the cancellation too leaves no request of this terminal waiting when the next
        // case sends its payment.
        Approve(cancel, &reference);
    }
}

// The registration goes to the host as 9200 with the bill-payment marker in its log record; the
// query as 9500; the check of a bill ends at the terminal without a host message.
TEST_F(BillRoad, RegistrationQueryAndCheckTakeTheirOwnRoads)
{
    struct Case {
        const char* terminal;
        std::vector<std::string> fields;
        const char* mti;  // "" answered at the terminal
    };
    const Case cases[] = {
        {"TERM0001", {"X", "16", "", "5000", "", "", "", "0", kSlipBar, ""}, "9200"},
        {"TERM0002", {"X", "70"}, "9500"},
        {"TERM0003", {"X", "65", "", "5000", "0", kSlipBar}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields[1]);
        g_frames.clear();
        g_sent.clear();
        std::vector<uint8_t> m = Request(1, 242, c.fields);
        // Each case uses its own terminal because the first two are never answered by the host and
        // leave their terminal waiting.
        std::memcpy(&m[4], c.terminal, 8);
        Send(m);
        if (*c.mti) {
            EXPECT_EQ(OnlyRequest().mti, c.mti);
            EXPECT_TRUE(g_sent.empty()) << "the terminal waits for the host's answer";
            continue;
        }
        EXPECT_TRUE(g_frames.empty());
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0][2], 0);
        // The item length is 13, less 1 for its letter gives the 12 characters of the text.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&g_sent[0][32]), g_sent[0][30] - 1), "Transacao OK");
    }
}

}  // namespace
