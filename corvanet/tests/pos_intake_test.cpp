// Request intake: the checks of a message as received, the GAREST and unknown-type handling,
// terminal closing, the wiping of the request buffers, and the registration messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audit.h"
#include "corvanet_module.h"
#include "framework_test_support.h"
#include "pos_intake.h"

namespace {

// One entry for each message sent, in sending order. It outlives a single test, so the fixture
// clears it in SetUp.
std::vector<std::vector<uint8_t>> g_sent;

// The copy must be taken before the wipe. The wipe matters as well: ExpectRequestBuffersWiped
// expects a zeroed reply buffer after an answered request, and the link's send is what clears it.
void FakeSendAndClear(void* reply, uint16_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(reply);
    g_sent.emplace_back(p, p + length);
    std::memset(reply, 0, length);
}
void FakeOpen(const NV_BASICO_META*, size_t) {}
// Nothing ever arrives over this link; the tests pass their messages straight to HandlePosMessage.
uint16_t FakeReceive(void*, size_t)
{
    return 0;
}
const PosLinkOps kFakeLink = {FakeOpen, FakeReceive, FakeSendAndClear, nullptr, nullptr};

// A request: header fields given, then the texts (each zero-terminated).
std::vector<uint8_t> Request(uint8_t type, uint8_t code, const std::vector<std::string>& fields = {})
{
    // The header is 30 bytes, and what is not set below stays zero. The texts in it are copied
    // without a terminator because their fields have fixed widths.
    std::vector<uint8_t> m(30, 0);
    // The version is stored low byte first: 00 03 is 0x0300, or 768.
    m[0] = 0x00; m[1] = 0x03;
    m[2] = type;
    m[3] = code;
    std::memcpy(&m[4], "TERM0001", 8);
    std::memcpy(&m[12], "012", 3);
    m[15] = 7;
    std::memcpy(&m[20], "EMP00001", 8);
    for (const std::string& f : fields) {
        m.insert(m.end(), f.begin(), f.end());
        m.push_back(0);
    }
    // Set last because it counts what the loop appended: "TRN:2" with its zero byte, for example,
    // gives 6.
    StoreLe16(&m[28], uint16_t(m.size() - 30));
    return m;
}

std::string Text(const std::vector<uint8_t>& v, size_t at, size_t n)
{
    return std::string(reinterpret_cast<const char*>(v.data()) + at, n);
}

// Runs each test against a freshly reset module in an install tree of its own, with the fake link
// in place of the real one, so a handled message leaves its answer in g_sent and its audit lines
// in the tree.
class Intake : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        InstallTree::SetUp();
        ResetModuleForTest(CorvanetL0503Traits());
        SetPosLinkOps(&kFakeLink);
        g_sent.clear();
    }
    void TearDown() override
    {
        // Takes the fake link out again, so that tests outside this fixture do not send through
        // it.
        SetPosLinkOps(nullptr);
        InstallTree::TearDown();
    }
    void Handle(const std::vector<uint8_t>& m) { HandlePosMessage(m.data(), m.size()); }
    // Deciphered texts of the audit trail so far.
    std::vector<std::string> AuditTexts()
    {
        // The file name is asked for while the audit is still open, and the audit is then closed
        // so that the whole trail can be read back. With no audit file the result is an empty
        // list.
        const std::string file = AuditCurrentFile();
        CloseAudit();
        std::vector<std::string> out;
        if (file.empty()) return out;
        for (const auto& r : fwtest::ReadAuditFile(file, constants_)) out.push_back(r.data);
        return out;
    }
    static bool Holds(const std::vector<std::string>& texts, const std::string& what)
    {
        for (const auto& t : texts)
            if (t.find(what) != std::string::npos) return true;
        return false;
    }
    // Checks the entire buffers, not just the bytes used, so remains of an earlier and longer
    // message would be found too. An ASSERT in here ends only this helper, not the calling test.
    void ExpectRequestBuffersWiped()
    {
        const CorvanetModule& m = Module();
        EXPECT_EQ(m.exchange.requestLength, 0u);
        for (size_t i = 0; i < sizeof m.exchange.request; ++i) ASSERT_EQ(m.exchange.request[i], 0) << i;
        for (size_t i = 0; i < sizeof m.exchange.reply; ++i) ASSERT_EQ(m.exchange.reply[i], 0) << i;
    }
};

TEST_F(Intake, TerminalCloseIsAnsweredAndTheSilentCloseIsNot)
{
    Handle(Request(kPosMsgTransaction, kPosTrnTerminalClose));
    ASSERT_EQ(g_sent.size(), 1u);
    const auto& r = g_sent[0];
    // The 16 is the display text "Terminal Fechado". The 89 is everything else after the header: a
    // length byte and 'D' for the display item, then a length byte and 86 bytes for the 'H' item.
    ASSERT_EQ(r.size(), 30u + 16 + 89);
    EXPECT_EQ(r[2], 0);
    EXPECT_EQ(r[3], kPosTrnTerminalClose);
    EXPECT_EQ(Text(r, 4, 8), "TERM0001");
    EXPECT_EQ(Text(r, 12, 3), "012");
    EXPECT_EQ(r[15], 7);
    EXPECT_EQ(Text(r, 20, 8), "EMP00001");
    // 0x11 is 17: the letter 'D' and 16 characters. The literal is split because 'D' is also a hex
    // digit and would otherwise be read as part of the escape.
    EXPECT_EQ(Text(r, 30, 18), "\x11" "DTerminal Fechado");
    EXPECT_EQ(r[48], 86);
    EXPECT_EQ(Text(r, 49, 86), "H00" + std::string(83, '0'));
    ExpectRequestBuffersWiped();

    Handle(Request(kPosMsgTransaction, kPosTrnTerminalCloseSilent));
    // The count stays at the one answer from before, so the silent close sent nothing.
    EXPECT_EQ(g_sent.size(), 1u);
}

TEST_F(Intake, GarestBlockedIsRefusedWhateverTheType)
{
    // The list includes type 3, which without the GAREST field is unknown and gets no answer. The
    // field is therefore checked before the type.
    for (uint8_t type : {uint8_t(1), uint8_t(2), uint8_t(3), uint8_t(128), uint8_t(135)}) {
        g_sent.clear();
        Handle(Request(type, 48, {"TRN:48", "GAREST:1"}));
        ASSERT_EQ(g_sent.size(), 1u) << int(type);
        const auto& r = g_sent[0];
        EXPECT_EQ(r[2], 255);
        // 0x18 is 24, the 'D' and 23 characters. The item ends at byte 54, the next length byte is
        // at 55, and the 'H' item with code FF starts at 56.
        EXPECT_EQ(Text(r, 30, 25), "\x18" "DTransacao nao permitida");
        EXPECT_EQ(Text(r, 56, 3), "HFF");
        ExpectRequestBuffersWiped();
    }
    EXPECT_TRUE(Holds(AuditTexts(), "Garest bloqueado"));
}

TEST_F(Intake, GarestOtherThanOneGoesOn)
{
    // The value decides, not the presence of the field: with 0 the close is carried out and
    // answered with result 0.
    Handle(Request(kPosMsgTransaction, kPosTrnTerminalClose, {"GAREST:0"}));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], 0);
}

TEST_F(Intake, FieldSearchStopsAtTheBytesReceived)
{
    // "GAREST:1" lies behind the received bytes: the length word covers only the first field.
    std::vector<uint8_t> m = Request(kPosMsgTransaction, kPosTrnTerminalClose, {"TRN:2", "GAREST:1"});
    // "TRN:2" and its zero byte make 6, so 36 bytes count as received. "GAREST:1" is still in
    // memory right behind them, and a search running on would find it and answer 255 instead of 0.
    const size_t received = 30 + 6;
    StoreLe16(&m[28], 6);
    HandlePosMessage(m.data(), received);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], 0);
    EXPECT_EQ(Text(g_sent[0], 31, 17), "DTerminal Fechado");
}

TEST_F(Intake, UnknownTypeIsDumpedHeaderOnlyAndNotAnswered)
{
    // The fields look like card track and PIN data, which must not reach the output when the
    // message is dumped.
    std::vector<uint8_t> m = Request(3, 48, {"TRK2:4111111111111111=2512", "DPIN:0123456789ABCDEF"});
    // Captures file descriptor 1, the standard output, from here until Finish.
    fwtest::FdCapture out(1);
    Handle(m);
    const std::string text = out.Finish();
    EXPECT_TRUE(g_sent.empty());
    EXPECT_NE(text.find("MSG PDV ERRADO"), std::string::npos) << text;
    // 30 bytes shown as "xx  ", nothing of the variable part.
    const size_t dump = text.find('\n');
    ASSERT_NE(dump, std::string::npos);
    const std::string bytes = text.substr(dump + 1);
    // Each byte takes four characters, two hex digits and two spaces, so 30 bytes are 120
    // characters. Only a line end may follow, so a single dumped byte of the variable part would
    // fail this.
    EXPECT_EQ(bytes, std::string(bytes.substr(0, 30 * 4)) + "\n") << bytes;
    // Version bytes 00 03, type 3, and code 48, which is 0x30.
    EXPECT_EQ(bytes.substr(0, 16), "00  03  03  30  ");
    EXPECT_EQ(text.find("54  52  4b"), std::string::npos);  // "TRK"
    ExpectRequestBuffersWiped();
}

TEST_F(Intake, MalformedMessagesAreRefusedAndTheNextIsAnswered)
{
    const std::vector<uint8_t> close = Request(kPosMsgTransaction, kPosTrnTerminalClose);
    std::vector<uint8_t> overlong = close;
    // The message is only its 30-byte header, yet the length word claims 40 more bytes.
    StoreLe16(&overlong[28], 40);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t length;
    } cases[] = {
        {"empty", close, 0},
        {"one byte", close, 1},
        {"29 bytes", close, 29},
        {"length word beyond the bytes", overlong, overlong.size()},
    };
    for (const Case& c : cases) {
        g_sent.clear();
        // The length is passed separately from the buffer, so the short cases still point at a
        // full close request and must be refused on the length alone.
        HandlePosMessage(c.bytes.data(), c.length);
        EXPECT_TRUE(g_sent.empty()) << c.what;
        ExpectRequestBuffersWiped();
        // A good request after each refusal shows that the refused one left nothing behind that
        // blocks the next.
        Handle(close);
        EXPECT_EQ(g_sent.size(), 1u) << "after " << c.what;
    }
    const auto texts = AuditTexts();
    EXPECT_TRUE(Holds(texts, "Mensagem PDV recusada: vazia"));
    EXPECT_TRUE(Holds(texts, "Mensagem PDV recusada: menor que o cabecalho (29 bytes)"));
    EXPECT_TRUE(Holds(texts, "Mensagem PDV recusada: parte variavel maior que o recebido"));
}

TEST_F(Intake, ServiceRegistrationBytes)
{
    RegisterServicesWithServer();
    ASSERT_EQ(g_sent.size(), 1u);
    const auto& m = g_sent[0];
    // The header and one item of 6 bytes: the length byte 5 and the text "y1;3;".
    ASSERT_EQ(m.size(), 36u);
    for (size_t i : {0u, 1u, 2u}) EXPECT_EQ(m[i], 0) << i;
    EXPECT_EQ(m[3], 254);
    for (size_t i = 4; i < 20; ++i) EXPECT_EQ(m[i], 0) << i;
    // The registration is not for one company, so the company field holds eight asterisks instead
    // of a code.
    EXPECT_EQ(Text(m, 20, 8), "********");
    EXPECT_EQ(LoadLe16(&m[28]), 6);
    EXPECT_EQ(m[30], 5);
    EXPECT_EQ(Text(m, 31, 5), "y1;3;");
}

TEST(BinRangeRegistration, EntriesInOrderAndTheEmptyList)
{
    const BinRangeEntry entries[] = {
        {'d', {'4', '1', '1', '1', '1', '1', '0', '0', '0'}, {'4', '1', '1', '1', '1', '1', '9', '9', '9'}},
        {'c', {'5', '0', '0', '0', '0', '0', '0', '0', '0'}, {'5', '5', '9', '9', '9', '9', '9', '9', '9'}},
    };
    uint8_t out[kPosRequestMax];
    size_t written = 0;
    size_t n = BuildBinRangeRegistration("EMP00001", entries, 2, out, sizeof out, &written);
    // Each item is 21 bytes: the length byte 20, the kind, nine digits, a dash and nine digits.
    // Two make 42, and the second starts at 30 + 21 = 51.
    ASSERT_EQ(n, 30u + 42);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(out[3], 254);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 20), 8), "EMP00001");
    EXPECT_EQ(LoadLe16(out + 28), 42);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 30), 21), "\x14" "d411111000-411111999");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 51), 21), "\x14" "c500000000-559999999");

    // An empty list still sends one item, a credit range made of zeros, but written stays 0
    // because it counts only the caller's entries.
    n = BuildBinRangeRegistration("EMP00001", nullptr, 0, out, sizeof out, &written);
    ASSERT_EQ(n, 30u + 21);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 30), 21), "\x14" "c000000000-000000000");
}

TEST(BinRangeRegistration, ListLongerThanOneMessageIsCutAtWholeEntries)
{
    std::vector<BinRangeEntry> entries(200, BinRangeEntry{'f', {'6', '0', '0', '0', '0', '0', '0', '0', '0'},
                                                          {'6', '0', '9', '9', '9', '9', '9', '9', '9'}});
    uint8_t out[kPosRequestMax];
    size_t written = 0;
    const size_t n = BuildBinRangeRegistration("EMP00001", entries.data(), entries.size(), out, sizeof out, &written);
    // 200 entries would need 4200 bytes. The cut falls between items, and written tells the caller
    // how many went in, so the rest can be reported.
    EXPECT_EQ(written, (kPosRequestMax - 30) / 21);
    EXPECT_EQ(n, 30 + written * 21);
    EXPECT_LE(n, kPosRequestMax);
    // The length word covers only the items kept, not the whole list.
    EXPECT_EQ(LoadLe16(out + 28), written * 21);
}

}  // namespace
