// Request routing against a scratch installation with the transaction log defined: establishment
// opening and its states, "Terminal Aberto", parking while an opening runs and the release of
// parked requests in order, the road of a request to the host, its refusals, the busy refusal,
// and the timeout scan's effects.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "card_data_checks.h"
#include "card_protection.h"
#include "config_fixture.h"
#include "log_test_support.h"
#include "nbibllog.h"
#include "nv_crypto.h"
#include "nv_memory.h"
#include "record_cipher.h"
#include "request_chip_steps.h"
#include "request_routing.h"
#include "reversal_hooks.h"
#include "server_core.h"

namespace {

using cfgtest::g_sent;

// The log helpers of the log fixture, for a fixture that is not one.
struct LogAccess : logtest::LogFixture {
    using LogFixture::AllRecords;
    using LogFixture::Insert;
    using LogFixture::ReadBack;
};

// ----- hooks: a dispatcher, builder and host link that the tests steer and watch -----------------
struct Frame {
    uint8_t kind;
    std::string routing;
    std::string mti;
};
std::vector<Frame> g_frames;
std::vector<std::string> g_dispatched;  // terminal ids in the order ObtemParametro saw them
int g_dispatchResult = 1;
uint8_t g_internalCode = 16;
std::string g_refusalText, g_refusalCode;
uint16_t g_buildError = 0;
bool g_openingFails = false;
std::string g_cardData;
std::string g_keptCard;          // a card number the service hands to the work area, as the real ones do
std::string g_workAreaAtSend;    // the card work area when the host message left
char g_chipDecision = 0;         // the chip's own decision the service found ('1' declined: advice)
bool g_selectRange = false;      // the service selects the establishment's first card range
int g_builds = 0;                // host requests built (the opening's 0800 included)

int Dispatch(char text[kRefusalTextSize], char code[3], uint8_t* internal)
{
    g_dispatched.emplace_back(reinterpret_cast<const char*>(Module().exchange.request + 4), 8);
    if (!g_dispatchResult) {
        std::snprintf(text, kRefusalTextSize, "%s", g_refusalText.c_str());
        std::memcpy(code, g_refusalCode.c_str(), 3);
    }
    std::snprintf(Context().CardData, sizeof Context().CardData, "%s", g_cardData.c_str());
    if (!g_keptCard.empty()) {
        KeepClearCardNumber(g_keptCard.data(), g_keptCard.size());
        std::memset(Module().emvWork, 0x5A, sizeof Module().emvWork);
    }
    Context().ChipDataFromTerminal = 1;
    Context().ChipDecision = g_chipDecision;
    if (g_selectRange) SetCurrentCardRange(Establishments().entries[0].tables.ranges);
    if (!g_dispatchResult) return 0;
    *internal = g_internalCode;
    return 1;
}

uint16_t Build(uint8_t internal, const char* mti, uint8_t* out, size_t size, uint16_t* length)
{
    const bool opening = mti && std::strcmp(mti, "0800") == 0;
    if (opening ? g_openingFails : g_buildError != 0) return opening ? 99 : g_buildError;
    ++g_builds;
    // The request carries the card data as the real builder's bits 35, 52 and 55 would.
    const std::string m = std::string("\x00\x00\x50", 3) + (mti ? mti : internal == 16 ? "0200" : "0100") + "BODY" +
                          (opening ? "" : g_cardData);
    if (m.size() > size) return 6;
    std::memcpy(out, m.data(), m.size());
    *length = uint16_t(m.size());
    return 0;
}

void Send(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    const char* p = static_cast<const char*>(message);
    g_frames.push_back({kind, std::string(routing, 8), length >= 7 ? std::string(p + 3, 4) : ""});
    g_workAreaAtSend = reinterpret_cast<const char*>(Module().workArea);
}

const RoutingHooks kHooks = {Dispatch, Build, nullptr, Send};

class Routed : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        ResetTransactionLogForTest();
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0));
        std::memcpy(Module().currentDate, "03/05/24", 9);
        ASSERT_EQ(DefineModuleLog(5, kL0503LogTraits), 0);
        SetRoutingHooks(&kHooks);
        SetReversalHooks(&logtest::kRecordingReversals);
        logtest::g_reversals.clear();
        g_frames.clear();
        g_dispatched.clear();
        g_dispatchResult = 1;
        g_internalCode = 16;
        g_buildError = 0;
        g_openingFails = false;
        g_cardData.clear();
        g_keptCard.clear();
        g_workAreaAtSend.clear();
        g_chipDecision = 0;
        g_selectRange = false;
        g_builds = 0;
        ClearCardSelection();
        WriteCompany("EMP00001");
    }
    void TearDown() override
    {
        ClearCardSelection();
        SetReversalHooks(nullptr);
        SetOfflineRoadHooks(nullptr);
        ResetRoutingForTest();
        ResetTransactionLogForTest();
        ConfigTree::TearDown();
    }

    static std::vector<uint8_t> Request(uint8_t code, const std::string& terminal = "TERM0001",
                                        const std::vector<std::string>& fields = {"TRN:16"},
                                        const char* company = "EMP00001")
    {
        std::vector<uint8_t> m(30, 0);
        m[1] = 0x03;
        m[2] = kPosMsgTransaction;
        m[3] = code;
        std::memcpy(&m[4], terminal.data(), 8);
        std::memcpy(&m[12], "012", 3);
        m[15] = 7;
        m[16] = 0x34;
        m[17] = 0x12;
        std::memcpy(&m[20], company, 8);
        for (const std::string& f : fields) {
            m.insert(m.end(), f.begin(), f.end());
            m.push_back(0);
        }
        StoreLe16(&m[28], uint16_t(m.size() - 30));
        return m;
    }
    static void Handle(const std::vector<uint8_t>& m) { HandlePosMessage(m.data(), m.size()); }

    void WriteTables() { WriteConfig("config/corvanet/EMP00001/corvanet0503.ini", cfgtest::MinimalTables().Text()); }
    CompanyTableEntry& Entry(int32_t index = 0) { return Establishments().entries[index]; }
    // The establishment opened by a terminal opening; its state afterwards.
    int OpenEstablishment()
    {
        Handle(Request(kPosTrnTerminalOpen, "TERM0001", {}));
        int32_t index = -1;
        return FindEstablishment("EMP00001", &index);
    }
    static std::string Text(const std::vector<uint8_t>& r, size_t at, size_t n)
    {
        return std::string(reinterpret_cast<const char*>(r.data()) + at, n);
    }
    static std::string DisplayText(const std::vector<uint8_t>& r) { return Text(r, 32, r[30] - 1); }
    static std::string Code(const std::vector<uint8_t>& r) { return Text(r, 30 + 1 + r[30] + 2, 2); }
};

TEST_F(Routed, TerminalOpeningSendsThe0800AndAnswersTerminalAberto)
{
    ASSERT_EQ(OpenEstablishment(), kEstabOpening);  // no tables: requests will be parked
    ASSERT_EQ(g_sent.size(), 1u);
    const auto& r = g_sent[0];
    ASSERT_EQ(r.size(), 130u);
    EXPECT_EQ(r[2], kReplyDone);
    EXPECT_EQ(r[16], 0x34);  // reference word copied back
    EXPECT_EQ(LoadLe16(&r[28]), 100);
    EXPECT_EQ(Text(r, 30, 17), "\x10" "DTerminal Aberto");
    EXPECT_EQ(r[47], 82);
    EXPECT_EQ(r[48], 'C');
    // Answer time-out of the record (30 seconds, little-endian) at characters 72-73.
    EXPECT_EQ(r[49 + 72], 30);
    EXPECT_EQ(r[49 + 73], 0);

    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(g_frames[0].mti, "0800");
    EXPECT_EQ(g_frames[0].kind, 0);
    ASSERT_EQ(Timeouts().count, 1);
    const TimeoutTableEntry& t = Timeouts().entries[0];
    EXPECT_EQ(t.exchangeCode, kLogCodeOpening);
    EXPECT_EQ(t.origin, 1);
    EXPECT_STREQ(t.terminalId, "TERM0001");
    EXPECT_STREQ(t.mti, "0800");
    EXPECT_EQ(t.expiry, fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0) + 30);
    EXPECT_EQ(g_frames[0].routing, std::string("00") + t.nsu);
    const auto rec = LogAccess::ReadBack(t.nsu);
    ASSERT_EQ(rec.rc, 0);
    EXPECT_EQ(rec.main.code, kLogCodeOpening);
    EXPECT_EQ(rec.main.state, kLogStateSent);
    EXPECT_EQ(LOGTEXT(rec.main.terminalId), "TERM0001");
    // An opening is no exchange of the terminal's own.
    EXPECT_FALSE(TerminalExchangeInProgress("TERM0001", "EMP00001"));
}

TEST_F(Routed, OpeningStates)
{
    // Tables already loaded: open at once.
    WriteTables();
    EXPECT_EQ(OpenEstablishment(), kEstabOpen);
    EXPECT_EQ(std::string(Entry().sentTableVersion), "V000000001");
    ResetRoutingForTest();
    SetRoutingHooks(&kHooks);
    ResetEstablishmentsForTest();
    InitEstablishmentTable();

    // The 0800 cannot be built: closed, and the terminal is still told it is open.
    g_sent.clear();
    g_openingFails = true;
    EXPECT_EQ(OpenEstablishment(), kEstabClosed);
    ASSERT_FALSE(g_sent.empty());  // the table load's registrations, then the reply
    EXPECT_EQ(DisplayText(g_sent.back()), "Terminal Aberto");
    EXPECT_EQ(Timeouts().count, 0);

    // Timeout table full: closed as well; the 0800's record is marked failed.
    g_openingFails = false;
    for (int i = 0; i < kTimeoutTableSize; ++i) {
        TimeoutEntryInput in = {};
        in.terminalId = "OTHER001";
        in.companyCode = "EMP00002";
        in.exchangeCode = 16;
        ASSERT_EQ(InsertTimeoutEntry(in, 0), 1);
    }
    EXPECT_EQ(OpenEstablishment(), kEstabClosed);
    const auto texts = AuditTexts();
    EXPECT_TRUE(Holds(texts, "Erro montamsg 0800"));
    EXPECT_TRUE(Holds(texts, "Overflow tab.timeout [2]"));
    const auto all = LogAccess::AllRecords();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().state, kLogStateFailed);
}

TEST_F(Routed, CompaniesWithoutConfigurationAreRefused)
{
    for (const char* company : {"EMP00009", "EMP/.._0"}) {
        g_sent.clear();
        Handle(Request(16, "TERM0001", {"TRN:16"}, company));
        ASSERT_EQ(g_sent.size(), 1u) << company;
        EXPECT_EQ(g_sent[0][2], kReplyRefused);
        EXPECT_EQ(DisplayText(g_sent[0]), "Nao existe conf.");
        EXPECT_EQ(Code(g_sent[0]), "S5");
    }
    EXPECT_EQ(Establishments().count, 0);
    EXPECT_TRUE(g_frames.empty());
}

// A company record older than version 272 is not opened: the request is refused as unconfigured,
// nothing stays in the table and nothing goes to the host; from version 272 on it is opened.
TEST_F(Routed, CompanyRecordsBeforeVersion272AreNotOpened)
{
    struct Case {
        uint16_t version;
        bool opened;
    } const cases[] = {{0, false}, {271, false}, {272, true}, {273, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ResetRoutingForTest();
        SetRoutingHooks(&kHooks);
        ResetEstablishmentsForTest();
        InitEstablishmentTable();
        WriteCompany("EMP00003", "123456789012345", c.version);
        g_sent.clear();
        g_frames.clear();
        Handle(Request(16, "TERM0001", {"TRN:16"}, "EMP00003"));
        EXPECT_EQ(Establishments().count, c.opened ? 1 : 0);
        EXPECT_EQ(g_frames.size(), c.opened ? 1u : 0u);
        if (c.opened) {
            EXPECT_EQ(g_frames[0].mti, "0800");
            continue;
        }
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0][2], kReplyRefused);
        EXPECT_EQ(DisplayText(g_sent[0]), "Nao existe conf.");
        EXPECT_EQ(Code(g_sent[0]), "S5");
    }
}

TEST_F(Routed, RequestsWaitForTheOpeningAndAreReleasedInOrder)
{
    ASSERT_EQ(OpenEstablishment(), kEstabOpening);
    g_sent.clear();
    Handle(Request(16, "TERM0002", {"TRN:16", "first"}));
    Handle(Request(16, "TERM0003"));
    Handle(Request(16, "TERM0002", {"TRN:16", "second"}));  // replaces the first copy
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(g_dispatched.empty());
    ASSERT_EQ(OpeningWaitTable().count, 2);

    // The opening's answer: tables loaded, the parked requests go on in arrival order.
    WriteTables();
    ASSERT_EQ(CarregaTabelaControle(0), 1);
    g_frames.clear();
    ResumeOpeningWaitRequests(0);
    EXPECT_EQ(Entry().state, kEstabOpen);
    EXPECT_EQ(OpeningWaitTable().count, 0);
    ASSERT_EQ(g_dispatched.size(), 2u);
    EXPECT_EQ(g_dispatched[0], "TERM0002");
    EXPECT_EQ(g_dispatched[1], "TERM0003");
    EXPECT_EQ(g_frames.size(), 2u);
    EXPECT_TRUE(TerminalExchangeInProgress("TERM0002", "EMP00001"));
    EXPECT_EQ(Module().exchange.requestLength, 0u);
}

TEST_F(Routed, ParkedRequestsAreRefusedWhenTheOpeningFails)
{
    ASSERT_EQ(OpenEstablishment(), kEstabOpening);
    // Another company's request stays parked.
    WriteCompany("EMP00002");
    Handle(Request(kPosTrnTerminalOpen, "TERM0009", {}, "EMP00002"));
    Handle(Request(16, "TERM0009", {"TRN:16"}, "EMP00002"));
    g_sent.clear();
    Handle(Request(16, "TERM0002"));
    Handle(Request(16, "TERM0003"));
    RejectPendingServiceUnavailable(0);
    EXPECT_EQ(Entry().state, kEstabOpenRequested);
    ASSERT_EQ(g_sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(g_sent[i][2], kReplyUnavailable);
        EXPECT_EQ(Text(g_sent[i], 4, 8), i == 0 ? "TERM0002" : "TERM0003");
        EXPECT_EQ(DisplayText(g_sent[i]), "Servico indisp.");
        EXPECT_EQ(Code(g_sent[i]), "S0");
    }
    ASSERT_EQ(OpeningWaitTable().count, 1);
    EXPECT_EQ(std::string(OpeningWaitTable().slots[0].companyCode, 8), "EMP00002");
}

TEST_F(Routed, The200thParkedRequestIsRefused)
{
    ASSERT_EQ(OpenEstablishment(), kEstabOpening);
    g_sent.clear();
    for (int i = 0; i < kWaitTableUsable; ++i) {
        char t[9];
        std::snprintf(t, sizeof t, "T%07u", unsigned(i) % 10000000u);
        Handle(Request(16, t));
    }
    EXPECT_TRUE(g_sent.empty());
    Handle(Request(16, "LASTTERM"));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], kReplyUnavailable);
    EXPECT_EQ(DisplayText(g_sent[0]), "Servico indisp.");
}

TEST_F(Routed, ATableLoadRequestParkedWithoutTablesIsFlagged)
{
    ASSERT_EQ(OpenEstablishment(), kEstabOpening);
    Handle(Request(240, "TERM0002", {"31", "SolicitaCarga"}));
    EXPECT_EQ(Entry().tableLoadRequested, 1);
}

TEST_F(Routed, ARequestGoesToTheHostAndASecondOneOfTheTerminalIsBusy)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    g_sent.clear();
    g_frames.clear();
    g_cardData = "4111111111111111=2512";
    std::memcpy(Module().workArea, "4111111111111111", 16);
    Handle(Request(16, "TERM0001", {"TRN:16", "OPR:operador01"}));
    EXPECT_TRUE(g_sent.empty());
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(g_frames[0].mti, "0200");
    ASSERT_EQ(Timeouts().count, 2);  // the opening and the transaction
    const TimeoutTableEntry& t = Timeouts().entries[1];
    EXPECT_EQ(t.exchangeCode, 16);
    EXPECT_EQ(t.origin, 16);
    EXPECT_EQ(t.r11, 1);
    EXPECT_STREQ(t.mti, "0200");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.moduleBlock), 15), "123456789012345");
    EXPECT_EQ(g_frames[0].routing, std::string("00") + t.nsu);
    const auto rec = LogAccess::ReadBack(t.nsu);
    ASSERT_EQ(rec.rc, 0);
    EXPECT_EQ(rec.main.code, 16);
    EXPECT_EQ(rec.main.state, kLogStateSent);
    EXPECT_EQ(rec.main.nid, 7);
    EXPECT_EQ(LOGTEXT(rec.complement.operatorCode), "operador01");
    // The host send cleared the context; the request buffers were wiped.
    EXPECT_EQ(Context().CardData[0], 0);
    EXPECT_EQ(Module().exchange.requestLength, 0u);

    Handle(Request(16, "TERM0001"));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], kReplyRefused);
    EXPECT_EQ(DisplayText(g_sent[0]), "Trn em andamento");
    EXPECT_EQ(Code(g_sent[0]), "V7");
    EXPECT_EQ(g_frames.size(), 1u);
    // Another terminal goes through.
    Handle(Request(16, "TERM0002"));
    EXPECT_EQ(g_frames.size(), 2u);
}

// The card number reaches the timeout entry masked (and with it the answer's masked card and the
// receipts); from the log insert on the work area holds it masked only.
TEST_F(Routed, TheTimeoutEntryKeepsTheMaskedCardNumber)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    g_keptCard = "4111111111111111";
    Handle(Request(16, "TERM0001"));
    ASSERT_EQ(g_frames.size(), 2u);  // the opening and the transaction
    ASSERT_EQ(Timeouts().count, 2);
    EXPECT_STREQ(Timeouts().entries[1].maskedCard, "411111******1111");
    EXPECT_EQ(g_workAreaAtSend, "411111******1111");
    const auto rec = LogAccess::ReadBack(Timeouts().entries[1].nsu);
    ASSERT_EQ(rec.rc, 0);
    EXPECT_EQ(LOGTEXT(rec.main.cardNumber), "411111******1111");
}

bool AllZero(const void* p, size_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// A parked request re-run (after its establishment's opening, or after the answer to the offline
// transaction it waited for) leaves no buffer of the request behind, whether it went to the host or
// was refused before the card number was masked.
TEST_F(Routed, ARerunRequestLeavesNoRequestBufferBehind)
{
    struct Case {
        const char* name;
        bool offline;
        uint16_t buildError;
    } cases[] = {
        {"opening, sent to the host", false, 0},
        {"opening, refused by the builder", false, 6},
        {"offline wait, sent to the host", true, 0},
        {"offline wait, refused by the builder", true, 6},
    };
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    int terminal = 0;
    for (const Case& c : cases) {
        char id[9];
        std::snprintf(id, sizeof id, "TERM%04d", ++terminal);
        const auto request = Request(16, id);
        if (c.offline) {
            Entry().state = kEstabOpen;
            ASSERT_EQ(ParkRequest(OfflineWaitTable(), "EMP00001", id, request.data(), request.size()), 1);
        } else {
            Entry().state = kEstabOpening;
            Handle(request);
            ASSERT_EQ(OpeningWaitTable().count, 1) << c.name;
        }
        g_keptCard = "4111111111111111";
        g_buildError = c.buildError;
        g_dispatched.clear();
        if (c.offline) EXPECT_EQ(ResumeOfflineWaitRequest(0), 1) << c.name;
        else ResumeOpeningWaitRequests(0);
        ASSERT_EQ(g_dispatched.size(), 1u) << c.name;
        const CorvanetModule& m = Module();
        EXPECT_TRUE(AllZero(m.workArea, sizeof m.workArea)) << c.name;
        EXPECT_TRUE(AllZero(m.emvWork, sizeof m.emvWork)) << c.name;
        EXPECT_TRUE(AllZero(m.logRecord, sizeof m.logRecord)) << c.name;
        EXPECT_TRUE(AllZero(m.logComplement, sizeof m.logComplement)) << c.name;
        EXPECT_TRUE(AllZero(m.exchange.request, sizeof m.exchange.request)) << c.name;
        EXPECT_EQ(m.exchange.requestLength, 0u) << c.name;
        EXPECT_TRUE(AllZero(&m.context, sizeof m.context)) << c.name;
    }
}

TEST_F(Routed, RefusalsOnTheWayToTheHost)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    struct Case {
        const char* name;
        int dispatch;
        const char* text;
        const char* code;
        uint16_t buildError;
        bool needsCipher;
        uint8_t result, byte3;
        const char* replyText;
        const char* replyCode;
    } cases[] = {
        {"service refusal", 0, "Valor invalido", "F8", 0, false, 248, 16, "Valor invalido", "F8"},
        {"F0 refusal", 0, "Sem saldo", "F0", 0, false, 0, 15, "Sem saldo", "F0"},
        {"plain refusal", 0, "Cartao invalido", "14", 0, false, 255, 16, "Cartao invalido", "14"},
        {"builder refusal", 1, "", "", 999, false, 255, 16, "ERRO", "FF"},
        {"clear card data", 1, "", "", 0, true, 255, 16, "Cartao exige cripto", "FF"},
    };
    for (const Case& c : cases) {
        g_sent.clear();
        g_frames.clear();
        g_dispatchResult = c.dispatch;
        g_refusalText = c.text;
        g_refusalCode = c.code;
        g_buildError = c.buildError;
        g_cardData = "4111111111111111=2512";
        Entry().tables.terminal[52] = c.needsCipher ? '1' : '0';
        Handle(Request(16, "TERM0001"));
        ASSERT_EQ(g_sent.size(), 1u) << c.name;
        EXPECT_EQ(g_sent[0][2], c.result) << c.name;
        EXPECT_EQ(g_sent[0][3], c.byte3) << c.name;
        EXPECT_EQ(DisplayText(g_sent[0]), c.replyText) << c.name;
        EXPECT_EQ(Code(g_sent[0]), c.replyCode) << c.name;
        EXPECT_TRUE(g_frames.empty()) << c.name;
        EXPECT_EQ(Timeouts().count, 1) << c.name;  // only the opening
    }
}

// A chip request whose card range was found and whose decision waits for the host is refused with
// the range's R11 item behind the code, whether the service or the host request builder refuses it.
TEST_F(Routed, RefusalsOfAChipRequestCarryTheRangeR11)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    struct Case {
        const char* name;
        int dispatch;
        uint16_t buildError;
        char decision;
        bool r11;
    } const cases[] = {
        {"service refusal", 0, 0, '2', true},
        {"builder refusal", 1, 999, '2', true},
        {"builder refusal, no chip decision", 1, 999, 0, false},
    };
    for (const Case& c : cases) {
        g_sent.clear();
        g_dispatchResult = c.dispatch;
        g_refusalText = "Cartao invalido";
        g_refusalCode = "14";
        g_buildError = c.buildError;
        g_chipDecision = c.decision;
        g_selectRange = true;
        g_cardData = "4111111111111111=2512";
        Handle(Request(16, "TERM0001"));
        ASSERT_EQ(g_sent.size(), 1u) << c.name;
        const auto& r = g_sent[0];
        EXPECT_EQ(r[2], kReplyRefused) << c.name;
        const size_t items = 30 + 1 + r[30] + 1 + 86;  // after 'D' and 'H'
        ASSERT_EQ(r.size() == items, !c.r11) << c.name;
        EXPECT_EQ(LoadLe16(&r[28]), r.size() - 30) << c.name;
        if (c.r11) {
            EXPECT_EQ(r[items + 1], 'X') << c.name;
            EXPECT_EQ(Text(r, items + 4, 7), "R111054") << c.name;
        }
        EXPECT_TRUE(g_frames.size() <= 1u) << c.name;  // the opening only
    }
}

TEST_F(Routed, AFullTimeoutTableRefusesTheRequestAndMarksItsRecordFailed)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    while (Timeouts().count < kTimeoutTableSize) {
        TimeoutEntryInput in = {};
        in.terminalId = "OTHER001";
        in.companyCode = "EMP00002";
        in.exchangeCode = 16;
        ASSERT_EQ(InsertTimeoutEntry(in, 0), 1);
    }
    g_sent.clear();
    g_frames.clear();
    Handle(Request(16, "TERM0001"));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], kReplyUnavailable);
    EXPECT_EQ(Code(g_sent[0]), "S0");
    EXPECT_TRUE(g_frames.empty());
    EXPECT_TRUE(Holds(AuditTexts(), "Overflow tab.timeout [1]"));
    const auto all = LogAccess::AllRecords();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].code, 16);
    EXPECT_EQ(all[1].state, kLogStateFailed);
}

// A request whose host message was built but could not go (its log record not written, no room in
// the timeout table, the offline road refusing it) leaves no card data in the host request buffer.
TEST_F(Routed, NoRoadThatStopsAfterTheBuildLeavesTheHostRequestBehind)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    enum class Stop { kLogInsert, kTimeoutTable, kOfflineRefusal };
    struct Case {
        const char* name;
        char decision;
        Stop stop;
    } const cases[] = {
        {"host request, log insert fails", 0, Stop::kLogInsert},
        {"host request, timeout table full", 0, Stop::kTimeoutTable},
        {"advice, log insert fails", '1', Stop::kLogInsert},
        {"advice, timeout table full", '1', Stop::kTimeoutTable},
        {"offline approval refused without its AID", '0', Stop::kOfflineRefusal},
    };
    int terminal = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Timeouts().count = 0;
        if (c.stop == Stop::kTimeoutTable) {
            while (Timeouts().count < kTimeoutTableSize) {
                TimeoutEntryInput in = {};
                in.terminalId = "OTHER001";
                in.companyCode = "EMP00002";
                in.exchangeCode = 16;
                ASSERT_EQ(InsertTimeoutEntry(in, 0), 1);
            }
        }
        if (c.stop == Stop::kLogInsert) ResetTransactionLogForTest();  // no log to write the record into
        g_chipDecision = c.decision;
        g_selectRange = true;
        g_cardData = "4111111111111111=2512";
        g_builds = 0;
        g_sent.clear();
        g_frames.clear();
        char id[16];
        std::snprintf(id, sizeof id, "TERM%04d", ++terminal);
        Handle(Request(16, id));
        if (c.stop == Stop::kLogInsert) {
            SetTransactionLogScramblers(constants_);
            ASSERT_EQ(DefineModuleLog(5, kL0503LogTraits), 0);
        }
        EXPECT_EQ(g_builds, 1) << "the host request was not built";
        EXPECT_TRUE(g_frames.empty());
        ASSERT_EQ(g_sent.size(), 1u) << "the terminal was not answered";
        const RoutingState& s = CurrentRouting();
        EXPECT_EQ(s.hostLength, 0u);
        EXPECT_TRUE(AllZero(s.hostMessage, sizeof s.hostMessage));
    }
    Timeouts().count = 0;
}

TEST_F(Routed, AClosedEstablishmentSendsANewOpeningAndGoesOn)
{
    WriteTables();
    g_openingFails = true;
    ASSERT_EQ(OpenEstablishment(), kEstabClosed);
    g_openingFails = false;
    g_frames.clear();
    Handle(Request(16, "TERM0002"));
    ASSERT_EQ(g_frames.size(), 2u);
    EXPECT_EQ(g_frames[0].mti, "0800");
    EXPECT_EQ(g_frames[1].mti, "0200");
    EXPECT_EQ(Entry().state, kEstabClosed);

    // Still not sendable: refused.
    g_openingFails = true;
    g_sent.clear();
    Handle(Request(16, "TERM0003"));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(DisplayText(g_sent[0]), "Cod.estab inval.");
    EXPECT_EQ(Code(g_sent[0]), "S5");
}

TEST_F(Routed, TheDailyMarkReopensAtMostTenPerSlowPass)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    Entry().reopenMark = 1;
    g_frames.clear();
    Handle(Request(16, "TERM0002"));
    ASSERT_EQ(g_frames.size(), 2u);
    EXPECT_EQ(g_frames[0].mti, "0800");
    EXPECT_EQ(Entry().reopenMark, 0);
    EXPECT_EQ(Module().forcedReopenCounter, 1);

    Entry().reopenMark = 1;
    Module().forcedReopenCounter = kForcedReopenLimit;
    g_frames.clear();
    Handle(Request(16, "TERM0003"));
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(g_frames[0].mti, "0200");
    EXPECT_EQ(Entry().reopenMark, 1);
}

TEST_F(Routed, TheScanTimesOutExpiredExchangesOnly)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    const int64_t start = fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0);
    Handle(Request(16, "TERM0002"));
    UseFakeClock(start + 10);
    Handle(Request(16, "TERM0003"));
    ASSERT_EQ(Timeouts().count, 3);
    const std::string nsu2 = Timeouts().entries[1].nsu;
    g_sent.clear();

    ScanTimeoutTable(start + 30);  // nothing expired yet (expiry >= now is kept)
    EXPECT_EQ(Timeouts().count, 3);
    ScanTimeoutTable(start + 31);  // the opening and TERM0002's exchange
    ASSERT_EQ(Timeouts().count, 1);
    EXPECT_STREQ(Timeouts().entries[0].terminalId, "TERM0003");

    // The terminal is told; the opening (tables loaded) answers nobody.
    ASSERT_EQ(g_sent.size(), 1u);
    const auto& r = g_sent[0];
    EXPECT_EQ(r[2], kReplyUnavailable);
    EXPECT_EQ(Text(r, 4, 8), "TERM0002");
    EXPECT_EQ(DisplayText(r), "Servico indisp.");
    EXPECT_EQ(Code(r), "TM");
    EXPECT_EQ(LogAccess::ReadBack(nsu2).main.state, kLogStateFailed);
    // A reversal is recorded for each timed-out exchange.
    ASSERT_EQ(logtest::g_reversals.size(), 2u);
    EXPECT_EQ(logtest::g_reversals[1].nsu, nsu2);
    EXPECT_EQ(logtest::g_reversals[1].company, "EMP00001");
    EXPECT_FALSE(TerminalExchangeInProgress("TERM0002", "EMP00001"));
}

TEST_F(Routed, ATimedOutOpeningRefusesTheParkedRequests)
{
    ASSERT_EQ(OpenEstablishment(), kEstabOpening);
    Handle(Request(16, "TERM0002"));
    g_sent.clear();
    ScanTimeoutTable(fwtest::LocalSeconds(2024, 3, 5, 10, 1, 0));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(Text(g_sent[0], 4, 8), "TERM0002");
    EXPECT_EQ(g_sent[0][2], kReplyUnavailable);
    EXPECT_EQ(Code(g_sent[0]), "S0");
    EXPECT_EQ(Entry().state, kEstabOpenRequested);
    EXPECT_EQ(OpeningWaitTable().count, 0);
    EXPECT_EQ(Timeouts().count, 0);
}

TEST_F(Routed, AnExchangeWhoseRecordCannotBeReadIsDroppedWithoutAReply)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    TimeoutEntryInput in = {};
    in.terminalId = "TERM0002";
    in.companyCode = "EMP00001";
    in.nsu = "999999";
    in.date = "0305";
    in.exchangeCode = 16;
    in.origin = 16;
    Timeouts().count = 0;
    ASSERT_EQ(InsertTimeoutEntry(in, 0), 1);
    g_sent.clear();
    ScanTimeoutTable(100);
    EXPECT_EQ(Timeouts().count, 0);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(Holds(AuditTexts(), "Erro na leitura da LOG * 3 *"));
}

TEST_F(Routed, AnOfflineSendThatTimesOutGoesBackToTheSenderAndItsWaitingRequestIsRefused)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    logtest::Rec s;
    s.terminal = "TERM0002";
    s.code = kLogCodeOfflineApproved;
    s.state = kLogStateOfflineSent;
    const std::string nsu = LogAccess::Insert(s);
    Timeouts().count = 0;
    TimeoutEntryInput in = {};
    in.terminalId = "TERM0002";
    in.companyCode = "EMP00001";
    in.nsu = nsu.c_str();
    in.date = "0305";
    in.exchangeCode = kLogCodeOfflineApproved;
    in.seconds = kFixedResendTimeoutSeconds;
    ASSERT_EQ(InsertTimeoutEntry(in, 0), 1);
    const auto waiting = Request(35, "TERM0002", {"TRN:35"});
    ASSERT_EQ(ParkRequest(OfflineWaitTable(), "EMP00001", "TERM0002", waiting.data(), waiting.size()), 1);
    g_sent.clear();
    ScanTimeoutTable(100);
    EXPECT_EQ(LogAccess::ReadBack(nsu).main.state, kLogStateOfflineToSend);
    EXPECT_EQ(OfflineWaitTable().count, 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], kReplyRefused);
    EXPECT_EQ(DisplayText(g_sent[0]), "Servico Indisp.");
    EXPECT_EQ(Code(g_sent[0]), "FF");
    EXPECT_TRUE(logtest::g_reversals.empty());
}

TEST_F(Routed, AnOfflineWaitingRequestIsRerun)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    const auto waiting = Request(35, "TERM0002", {"TRN:35"});
    ASSERT_EQ(ParkRequest(OfflineWaitTable(), "EMP00001", "TERM0002", waiting.data(), waiting.size()), 1);
    g_frames.clear();
    EXPECT_EQ(ResumeOfflineWaitRequest(0), 1);
    EXPECT_EQ(OfflineWaitTable().count, 0);
    ASSERT_EQ(g_dispatched.size(), 1u);
    EXPECT_EQ(g_dispatched[0], "TERM0002");
    EXPECT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(ResumeOfflineWaitRequest(0), 0);
}

// Refusing a waiting request answers the terminal only when its copy is still parked; the slot
// goes either way, and the later slots move down.
TEST_F(Routed, RefusingAnOfflineWaitSlotWithoutItsCopyOnlyRemovesIt)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    OfflineWaitTable().count = 0;
    for (const char* terminal : {"TERM0002", "TERM0003"}) {
        const auto waiting = Request(35, terminal, {"TRN:35"});
        ASSERT_EQ(ParkRequest(OfflineWaitTable(), "EMP00001", terminal, waiting.data(), waiting.size()), 1);
    }
    WaitTableSlot& first = OfflineWaitTable().slots[0];
    NV_MemFree(first.request);
    first.request = nullptr;
    first.length = 0;
    g_sent.clear();
    RejectOfflineWaitRequest(0);
    EXPECT_TRUE(g_sent.empty());
    ASSERT_EQ(OfflineWaitTable().count, 1);
    EXPECT_EQ(std::string(OfflineWaitTable().slots[0].terminalId, 8), "TERM0003");
    RejectOfflineWaitRequest(0);
    EXPECT_EQ(OfflineWaitTable().count, 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], kReplyRefused);
    EXPECT_EQ(Text(g_sent[0], 4, 8), "TERM0003");
    EXPECT_EQ(DisplayText(g_sent[0]), "Servico Indisp.");
    EXPECT_EQ(Code(g_sent[0]), "FF");
}

// ----- the layout-L0502 build ------------------------------------------------------------------------

// Internal code 9 goes to the host in the layout-L0502 build; in the layout-L0503 build its
// service has answered the terminal.
TEST_F(Routed, Code9GoesToTheHostInTheLayoutL0502BuildOnly)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    g_internalCode = 9;
    struct Case {
        const ModuleTraits& (*traits)();
        const char* terminal;
        size_t frames;
    } const cases[] = {{CorvanetL0503Traits, "TERM0001", 0}, {CorvanetL0502Traits, "TERM0002", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traits().layout);
        Module().traits = &c.traits();
        g_frames.clear();
        g_sent.clear();
        Handle(Request(9, c.terminal, {"TRN:9"}));
        EXPECT_EQ(g_frames.size(), c.frames);
        EXPECT_TRUE(g_sent.empty());
        if (c.frames) {
            ASSERT_EQ(Timeouts().count, 2);
            EXPECT_EQ(Timeouts().entries[1].exchangeCode, 9);
        }
    }
}

// The advice of a transaction the card declined is sent and the terminal refused in both builds;
// only the layout-L0503 build keeps its transmission record, so that an unanswered advice can be
// sent again.
TEST_F(Routed, AnAdviceKeepsATransmissionRecordInTheLayoutL0503BuildOnly)
{
    WriteTables();
    ASSERT_EQ(OpenEstablishment(), kEstabOpen);
    // The record key the transmission record is enciphered under.
    RecordKeySecret secret;
    NV_CryptoRandom(&secret, sizeof secret);
    char text[512];
    ASSERT_EQ(FormatRecordKeySecret(secret, text, sizeof text), 0);
    WriteConfig(kRecordKeySecretFile, text);
    chmod(kRecordKeySecretFile, 0600);
    struct Forget {
        ~Forget() { ForgetRecordKeyForTest(); }
    } forget;
    static int s_stored;
    OfflineRoadHooks road = {};
    road.storeOfflineTransaction = [](CompanyTableEntry&, const char*, const uint8_t*, size_t) {
        ++s_stored;
        return 1;
    };
    SetOfflineRoadHooks(&road);
    g_chipDecision = '1';
    g_cardData = "4111111111111111=2512";
    struct Case {
        const ModuleTraits& (*traits)();
        const char* terminal;
        int stored;
    } const cases[] = {{CorvanetL0503Traits, "TERM0001", 1}, {CorvanetL0502Traits, "TERM0002", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traits().layout);
        Module().traits = &c.traits();
        s_stored = 0;
        Entry().firstOfflineTime = 0;
        Timeouts().count = 0;
        g_frames.clear();
        g_sent.clear();
        Handle(Request(16, c.terminal, {"TRN:16"}));
        ASSERT_EQ(g_frames.size(), 1u);
        ASSERT_EQ(Timeouts().count, 1);
        EXPECT_EQ(Timeouts().entries[0].exchangeCode, kLogCodeCardDeclinedAdvice);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0][2], kReplyRefused);
        EXPECT_EQ(DisplayText(g_sent[0]), "Transacao negada - ligue emissor");
        EXPECT_EQ(Code(g_sent[0]), "FF");
        EXPECT_EQ(s_stored, c.stored);
        EXPECT_EQ(Entry().firstOfflineTime != 0, c.stored != 0);
        const auto rec = LogAccess::ReadBack(Timeouts().entries[0].nsu);
        ASSERT_EQ(rec.rc, 0);
        EXPECT_EQ(rec.main.code, kLogCodeCardDeclinedAdvice);
    }
}

}  // namespace
