// The host's probe 0600 and the module's 0610, the referral list of bit 48 and the daily
// statistics file, against a scratch installation with the transaction log defined and the clock
// set through the system-call table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "chip_data.h"
#include "config_fixture.h"
#include "host_answer.h"
#include "host_answer_hooks.h"
#include "host_probe.h"
#include "host_sim.h"
#include "log_test_support.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "nv_syscall.h"
#include "request_routing.h"
#include "server_core.h"

namespace {

// Fifteen digits used on both sides of a match: the company's configuration and log records carry
// it, and so does bit 42 of each probe unless a test takes that field out.
const char kEstab[] = "123456789012345";

// Holds copies, so a frame can be checked after the module's call has returned and its buffers are
// gone.
struct SentFrame {
    uint8_t kind;
    std::string routing;
    std::string message;
};
std::vector<SentFrame> g_frames;
// Stands in for the host connection. It is a free function that stores into a global because the
// routing hook takes a plain function pointer, with no place for a test object.
void CaptureSend(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    // Both strings are built with a length: the routing is exactly eight characters, and a message
    // may start with a binary header holding zero bytes.
    g_frames.push_back({kind, std::string(routing, 8), std::string(static_cast<const char*>(message), length)});
}

// Gives each test one company, EMP00001, a defined log for module 5 and a captured host line. A
// test usually puts a record in the log with Insert, sends a 0600 about its NSU with Probe, and
// reads the 0610 from g_frames. No frame there means that the module stayed silent.
class HostProbeTest : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        ResetTransactionLogForTest();
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        // The fixed moment shows up all over the tests: log records are looked up under date 0305,
        // the statistics file is named 20240305 and its lines show 10:00:00.
        UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0));
        ASSERT_EQ(DefineModuleLog(5, kL0503LogTraits), 0);
        WriteCompany("EMP00001", kEstab);
        ASSERT_NE(AddEntry("EMP00001"), nullptr);
        ScanCompanyRecords();  // the establishment index, and the records counted as loaded
        // The vector is global and outlives a test, so frames of an earlier test would otherwise
        // be counted in this one.
        g_frames.clear();
        // Zeroed first, so the only routing hook set is the one that sends to the host.
        RoutingHooks hooks = {};
        hooks.sendHost = CaptureSend;
        SetRoutingHooks(&hooks);
        SetHostAnswerHooks(nullptr);
        InstallProbeHooks();
        // Operator messages are looked for here as arq_ files. The result is ignored, since a
        // directory that already exists serves as well.
        mkdir("tmp", 0700);
    }
    // The hooks, routing and log are process-wide state, so they are put back before the base
    // fixture takes down the tree they worked on.
    void TearDown() override
    {
        SetHostAnswerHooks(nullptr);
        ResetRoutingForTest();
        ResetTransactionLogForTest();
        ConfigTree::TearDown();
    }

    // A record of the company in the given state; its NSU.
    std::string Insert(uint8_t state, const char* responseCode = "00", uint8_t partialVoucher = 0,
                       const char* establishment = kEstab, const char* hostNsu = "")
    {
        TransactionLogRecord r = {};
        SetLogText(r.hostNsu, sizeof r.hostNsu, hostNsu);
        SetLogText(r.terminalId, sizeof r.terminalId, "TERM0001");
        r.state = state;
        r.code = 48;
        SetLogText(r.processingCode, sizeof r.processingCode, "003000");
        SetLogText(r.responseCode, sizeof r.responseCode, responseCode);
        // The same module number as in DefineModuleLog of SetUp.
        r.moduleId = 5;
        r.partialVoucher = partialVoucher;
        SetLogText(r.establishment, sizeof r.establishment, establishment);
        SetLogText(r.company, sizeof r.company, "EMP00001");
        uint8_t main[kLogRecordSize], complement[kLogComplementSize] = {};
        EncodeLogRecord(r, main);
        // Room for six digits and the terminator. The insert assigns the number and writes it
        // here, which is how the caller learns what to probe.
        char nsu[7] = "";
        // The trailing arguments are pairs of a field code and the place that receives it, ended
        // by 0. The assigned NSU and date are also put back into main. EXPECT is used because
        // ASSERT cannot return from a function with a result.
        EXPECT_EQ(InsertTerminalLog("EMP00001", main, complement, nullptr, kLogFieldNsuText, nsu, kLogFieldNsu,
                                    main + kLogOffsetNsu, kLogFieldMmdd, main + kLogOffsetDate, 0),
                  0);
        return nsu;
    }

    // The 0600 about the NSU (bit 125 as given); extra fields replace or add.
    static void Probe(const std::string& bit125, std::map<int, std::string> extra = {}, const std::string& header = "")
    {
        // Starts from a complete probe, so a test names only what differs. The defaults carry the
        // fake clock's date and time and the terminal and establishment that Insert stores.
        hostsim::IsoMessage m;
        m.header = header;
        m.mti = "0600";
        m.fields = {{3, "000000"}, {7, "0305100000"}, {11, "000777"}, {12, "100000"}, {13, "0305"},
                    {41, "TERM0001"}, {42, kEstab}, {125, bit125}};
        // The value "-" removes a field: {42, "-"} sends a probe without bit 42, while any other
        // value replaces or adds the field.
        for (const auto& [bit, value] : extra) {
            if (value == "-") m.fields.erase(bit);
            else m.fields[bit] = value;
        }
        std::string wire, why;
        ASSERT_TRUE(hostsim::BuildIso(m, &wire, &why)) << why;
        // The message is handled with the module mutex held, and the hold lasts until Probe
        // returns. The checks on g_frames therefore run after it has been released.
        ModuleMutexHold hold;
        HandleHostMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    }
    // Decodes a captured frame back into its header, MTI and fields. A frame that does not parse
    // fails the test through EXPECT, but the partly filled message is still returned, and a later
    // at() on an absent field then throws.
    static hostsim::IsoMessage Parsed(const SentFrame& f)
    {
        hostsim::IsoMessage m;
        std::string why;
        EXPECT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(f.message.data()), f.message.size(), &m, &why))
            << why;
        return m;
    }
    // The audit records of probes refused for another host NSU.
    size_t Mismatches()
    {
        // Counts records and not just their presence, so a test can tell one audit line per
        // refused probe from a single line for several.
        const auto texts = AuditTexts();
        return size_t(std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
            return t.find("Sonda:nsu host diferente") != std::string::npos;
        }));
    }
    static std::vector<std::string> OperatorMessages() { return fwtest::OperatorMessageTexts(); }
};

// ----- probe ---------------------------------------------------------------------------------

TEST_F(HostProbeTest, TheProbeAnswersTheTransactionState)
{
    // The state picks the code in bit 39. The stored response code goes back only for the finished
    // record, where "51" returns as "51". An undone record gives "86", or "05" when it is a
    // partial voucher, although "00" is stored in both.
    struct Case {
        const char* name;
        uint8_t state;
        const char* stored;
        uint8_t partial;
        const char* code;
        // Whether the operator must be shown the pending message; here that goes with the two
        // states whose outcome is still open.
        bool message;
    } const cases[] = {
        {"answered, not confirmed", kLogStateAnswered, "00", 0, "77", true},
        {"sent, not answered", kLogStateSent, "", 0, "09", true},
        {"reversed", kLogStateUndone, "00", 0, "86", false},
        {"reversed partial voucher", kLogStateUndone, "00", 1, "05", false},
        {"failed", kLogStateFailed, "", 0, "86", false},
        {"pending not confirmed", kLogStatePendingNotConfirmed, "00", 0, "86", false},
        {"credit undone by the terminal", kLogStateCreditUndone, "00", 0, "86", false},
        {"finished", kLogStateFinished, "51", 0, "51", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_frames.clear();
        // Each case gets a record and NSU of its own, so the answer cannot come from the state of
        // an earlier case.
        const std::string nsu = Insert(c.state, c.stored, c.partial);
        Probe("000" + nsu);  // leading zeros dropped
        ASSERT_EQ(g_frames.size(), 1u);
        const SentFrame& f = g_frames[0];
        EXPECT_EQ(f.kind, 0);
        // The routing is the NSU filled with zeros to eight characters, so six digits get two
        // zeros in front.
        EXPECT_EQ(f.routing, "00" + nsu);
        ASSERT_EQ(f.message.compare(0, 4, "0610"), 0) << "no header";
        const hostsim::IsoMessage m = Parsed(f);
        EXPECT_EQ(m.fields.at(39), c.code);
        EXPECT_EQ(m.fields.at(11), "000777");
        EXPECT_EQ(m.fields.at(12), "100000");
        EXPECT_EQ(m.fields.at(13), "0305");
        EXPECT_EQ(m.fields.at(42), kEstab);
        // Bit 125 goes back as received, with the zeros that were dropped for the log search.
        EXPECT_EQ(m.fields.at(125), "000" + nsu);
        EXPECT_EQ(m.fields.count(127), 0u) << "the 0600 had no bit 127";
        EXPECT_EQ(m.fields.count(47), 0u) << "no EMV results wait";
        const auto messages = OperatorMessages();
        const bool shown = std::find(messages.begin(), messages.end(), kProbeMessagePending) != messages.end();
        EXPECT_EQ(shown, c.message);
        // The messages are removed after each case. Without this the one left by "sent, not
        // answered" would still be found in "reversed", which expects none.
        for (const std::string& name : fwtest::ListDir("tmp"))
            if (name.rfind("arq_", 0) == 0) std::remove(("tmp/" + name).c_str());
    }
    // No probe may stay marked as in progress once its answer has gone out.
    EXPECT_EQ(ProbeWork().inProgress, 0);
}

TEST_F(HostProbeTest, AnUnknownTransactionIsAnswered80AndOptionalBitsFollowThe0600)
{
    // The header is built with an explicit length because its second byte is zero and would end a
    // plain C string. Bit 12 is taken out and bit 127 added to show that the answer mirrors both
    // changes.
    Probe("4711", {{127, "000000123"}, {12, "-"}}, std::string("\x60\x00\x05", 3));
    ASSERT_EQ(g_frames.size(), 1u);
    const SentFrame& f = g_frames[0];
    // The four digits 4711 are filled up to eight.
    EXPECT_EQ(f.routing, "00004711");
    EXPECT_EQ(f.message.substr(0, 3), std::string("\x60\x00\x05", 3)) << "the received header goes back";
    const hostsim::IsoMessage m = Parsed(f);
    EXPECT_EQ(m.fields.at(39), "80");
    EXPECT_EQ(m.fields.at(127), "000000123");
    EXPECT_EQ(m.fields.count(12), 0u);
    EXPECT_TRUE(Holds(AuditTexts(), "Sonda:nao achou na log"));
}

// A record the log cannot read is not an unknown one: no "80" goes back (the host asks again), the
// audit names the read failure; the same record read again is answered from its state.
TEST_F(HostProbeTest, ARecordThatCannotBeReadIsNotAnswered80)
{
    const std::string nsu = Insert(kLogStateFinished, "51");
    // Replaced only after the insert, so the record itself is written normally and just the
    // probe's reading fails.
    nv_sys.pread = logtest::FailingLogRead;
    Probe("000" + nsu);
    // Put back before the second probe, which must reach the real file. A failed ASSERT inside
    // Probe returns from Probe alone, so this line still runs.
    nv_sys.pread = pread;
    EXPECT_TRUE(g_frames.empty());
    // If the failed probe stayed in progress, the host's repeated question could not be handled as
    // a new one.
    EXPECT_EQ(ProbeWork().inProgress, 0);
    Probe("000" + nsu);
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(Parsed(g_frames[0]).fields.at(39), "51");
    const std::vector<std::string> audit = AuditTexts();
    EXPECT_TRUE(Holds(audit, "Sonda:erro na leitura da log"));
    EXPECT_FALSE(Holds(audit, "Sonda:nao achou na log"));
}

// A probed number longer than an NSU once its leading zeros are dropped names no transaction of
// this module: its last six digits name another one, whose state must not answer for it.
TEST_F(HostProbeTest, ANumberLongerThanAnNsuIsAnswered80)
{
    // The stored "51" tells the two outcomes apart: a search by the last six digits would find
    // this record and answer "51" where "80" is expected. With NSU 000012, "1000012" and
    // "100000012" are too long, while "000000012" still names the record.
    const std::string nsu = Insert(kLogStateFinished, "51");
    struct Case {
        std::string bit125;
        const char* code;
    } const cases[] = {
        {"1" + nsu, "80"},
        {"100" + nsu, "80"},
        {"000" + nsu, "51"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit125);
        g_frames.clear();
        Probe(c.bit125);
        ASSERT_EQ(g_frames.size(), 1u);
        const hostsim::IsoMessage m = Parsed(g_frames[0]);
        EXPECT_EQ(m.fields.at(39), c.code);
        EXPECT_EQ(m.fields.at(125), c.bit125);
        EXPECT_EQ(ProbeWork().inProgress, 0);
    }
}

// The EMV results of the probed transaction still waiting for the host go back in bit 47.
uint8_t g_emvRecord[kEmvResultRecordSize];
// What ReadEmvRecord returns: 0 for a record that was read, -1 for a read failure.
int g_emvReadResult = 0;
// Hands out the prepared record whatever is asked for. The buffer is filled even when a failure is
// returned, so the caller must go by the result and not by the contents.
int ReadEmvRecord(const char*, uint8_t* buffer, int32_t, const char*)
{
    std::memcpy(buffer, g_emvRecord, kEmvResultRecordSize);
    return g_emvReadResult;
}

TEST_F(HostProbeTest, WaitingEmvResultsTravelInBit47)
{
    const std::string nsu = Insert(kLogStateFinished);
    uint8_t main[kLogRecordSize] = {};
    // Read back from the log because the EMV record is built from the stored transaction,
    // including the NSU and date that the insert assigned.
    ASSERT_EQ(ReadTerminalLog("EMP00001", main, nullptr, nsu.c_str(), "0305"), 0);
    // The length is in hex characters: the string has 18 of them, for nine bytes.
    BuildEmvResultRecord(main, "9F2701809F3602001A", 18, "", 0, g_emvRecord);
    CompanyTableEntry& e = Establishments().entries[0];
    // Puts the transaction on the company's list of EMV results waiting to be sent; 1 means it was
    // added.
    ASSERT_EQ(IncluiTabelaEnvioEmvFinish(e, "0305", nsu.c_str(), 3), 1);
    // Starts from the hooks in force, so only the reading of the record is replaced.
    EmvControlHooks hooks = EmvControl();
    hooks.readResultRecord = ReadEmvRecord;
    SetEmvControlHooks(&hooks);

    g_emvReadResult = 0;
    Probe(nsu);
    ASSERT_EQ(g_frames.size(), 1u);
    const hostsim::IsoMessage m = Parsed(g_frames[0]);
    ASSERT_EQ(m.fields.count(47), 1u);
    // The last four digits are the length of what follows: 18 characters in front of the data and
    // 18 of data make 0036. The data therefore starts at offset 6 + 18 = 24.
    EXPECT_EQ(m.fields.at(47).substr(0, 6), "010036");
    EXPECT_EQ(m.fields.at(47).substr(6 + 18), "9F2701809F3602001A");

    g_frames.clear();
    // The entry is still waiting after the first answer, so the second probe tries to read it
    // again. A failed read costs only bit 47: the 0610 still goes out and the audit names the
    // failure.
    g_emvReadResult = -1;
    Probe(nsu);
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(Parsed(g_frames[0]).fields.count(47), 0u);
    EXPECT_TRUE(Holds(AuditTexts(), "Sonda:erro leitura controle emv"));
    SetEmvControlHooks(nullptr);
    FreeEmvPendingList(e);
}

// The layout-L0502 0610 keeps one bit-47 piece within 600 bytes (the 0420's 500 do not apply):
// a larger second-GAC piece leaves the field out whole. The layout-L0503 0610 sends it.
TEST_F(HostProbeTest, L0502ProbeBit47PieceFitsItsBuffer)
{
    // With 500 characters the piece has 524, already above the 0420's limit. With 574 it has 598
    // and is sent; with 576 it reaches 600 and is left out under layout L0502, but travels under
    // L0503.
    struct Case {
        bool l0502;
        size_t data;  // hex characters of chip data: the piece is 6 + 18 + data
        bool present;
    } const cases[] = {{true, 500, true}, {true, 574, true}, {true, 576, false}, {false, 576, true}};
    // Kept so that the layout changed in the loop can be put back at the end.
    const ModuleTraits* traits = Module().traits;
    CompanyTableEntry& e = Establishments().entries[0];
    EmvControlHooks hooks = EmvControl();
    hooks.readResultRecord = ReadEmvRecord;
    SetEmvControlHooks(&hooks);
    g_emvReadResult = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.data) + (c.l0502 ? " L0502" : " L0503"));
        Module().traits = c.l0502 ? &CorvanetL0502Traits() : &CorvanetL0503Traits();
        const std::string nsu = Insert(kLogStateFinished);
        uint8_t main[kLogRecordSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, nullptr, nsu.c_str(), "0305"), 0);
        std::string data;
        while (data.size() < c.data) data += "9F";
        BuildEmvResultRecord(main, data.c_str(), data.size(), "", 0, g_emvRecord);
        ASSERT_EQ(IncluiTabelaEnvioEmvFinish(e, "0305", nsu.c_str(), 3), 1);
        g_frames.clear();
        Probe(nsu);
        ASSERT_EQ(g_frames.size(), 1u);
        const hostsim::IsoMessage m = Parsed(g_frames[0]);
        // An ASSERT, because reading an absent bit 47 below would throw instead of reporting the
        // case.
        ASSERT_EQ(m.fields.count(47), c.present ? 1u : 0u);
        if (c.present) {
            EXPECT_EQ(m.fields.at(47).substr(6 + 18), data);
        }
        // Frees this case's entry, so the next one starts with nothing waiting and its bit 47 can
        // only come from its own record.
        FreeEmvPendingList(e);
    }
    SetEmvControlHooks(nullptr);
    Module().traits = traits;
    EXPECT_TRUE(Holds(AuditTexts(), "Bit 47 maior que o buffer, campo nao enviado"));
}

TEST_F(HostProbeTest, AProbeWithoutItsKeyFieldsIsDropped)
{
    // A complete probe of a record in this state is answered "77", so the silence below comes from
    // the missing or oversized field and not from the record.
    const std::string nsu = Insert(kLogStateAnswered);
    Probe(nsu, {{42, "-"}});
    Probe(nsu, {{13, "-"}});
    Probe("1234567890", {});  // bit 125 longer than 9
    EXPECT_TRUE(g_frames.empty());
}

TEST_F(HostProbeTest, AnotherEstablishmentIsAnswered77OnlyOnceTheCompaniesAreLoaded)
{
    // The record belongs to another establishment than bit 42 of the probe. It is finished with
    // "00", so a "77" can come only from that difference.
    const std::string nsu = Insert(kLogStateFinished, "00", 0, "999999999999999");
    // Until the company records have been scanned the module cannot judge the establishment, so it
    // audits the difference and sends nothing.
    ResetModuleConfigForTest();  // the "TabEstab" scan not finished
    Probe(nsu);
    EXPECT_TRUE(g_frames.empty());
    EXPECT_TRUE(Holds(AuditTexts(), "Sonda:cod estabel diferente"));

    ScanCompanyRecords();
    Probe(nsu);
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(Parsed(g_frames[0]).fields.at(39), "77");
}

// The layout-L0502 module answers a probe of a transaction it found only when bit 127 starts
// with the host NSU of the record (all its characters there); the layout-L0503 module does not
// look at bit 127.
TEST_F(HostProbeTest, L0502AnswersOnlyAProbeCarryingTheStoredHostNsu)
{
    // The comparison runs over the length of the stored number: stored "123" accepts "123456",
    // while "00000012" is one character too short for "000000123". An empty stored number asks for
    // nothing, so even a missing bit 127 passes.
    struct Case {
        const char* name;
        bool l0502;
        const char* stored;
        const char* bit127;  // null: absent
        bool answered;
    } const cases[] = {
        {"same", true, "000000123", "000000123", true},
        {"longer, starting with it", true, "123", "123456", true},
        {"shorter", true, "000000123", "00000012", false},
        {"different", true, "000000123", "000000124", false},
        {"absent", true, "000000123", nullptr, false},
        {"nothing stored, absent", true, "", nullptr, true},
        {"nothing stored", true, "", "000000999", true},
        {"layout L0503, different", false, "000000123", "000000999", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Module().traits = c.l0502 ? &CorvanetL0502Traits() : &CorvanetL0503Traits();
        g_frames.clear();
        const std::string nsu = Insert(kLogStateFinished, "00", 0, kEstab, c.stored);
        std::map<int, std::string> extra;
        // A null leaves the map empty and the field out of the probe, which is a different case
        // from an empty value.
        if (c.bit127) extra[127] = c.bit127;
        Probe(nsu, extra);
        ASSERT_EQ(g_frames.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(Parsed(g_frames[0]).fields.at(39), "00");
        }
        EXPECT_EQ(ProbeWork().inProgress, 0);
        // A refused probe must also forget the record it found, or the next probe would start from
        // it.
        EXPECT_EQ(ProbeWork().found, 0);
    }
    // One audit record for each probe refused (shorter, different, absent).
    EXPECT_EQ(Mismatches(), 3u);
}

// A transaction the log does not hold is answered "80" by both layouts, whatever bit 127 holds.
TEST_F(HostProbeTest, L0502AnswersAnUnknownTransaction80)
{
    // With no record there is no host NSU to compare, so the rule on bit 127 does not apply.
    Module().traits = &CorvanetL0502Traits();
    Probe("4711", {{127, "000000123"}});
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(Parsed(g_frames[0]).fields.at(39), "80");
}

// ----- referral ------------------------------------------------------------------------------

class ReferralTest : public HostProbeTest {
protected:
    // Sets up the one combination in which a referral is made: byte 68 of the Terminal record is
    // '1', the response code is "77" and the entry mode is "021". RefusalsAreOnlyAudited then
    // changes one of them at a time.
    void SetUp() override
    {
        HostProbeTest::SetUp();
        CompanyTableEntry& e = Establishments().entries[0];
        // One zeroed byte more than the record, which stays as the terminator after the fill with
        // '0'.
        e.tables.terminal = static_cast<char*>(NV_MemMallocZero(kTerminalRecordWidth + 1));
        std::memset(e.tables.terminal, '0', kTerminalRecordWidth);
        e.tables.terminal[68] = '1';
        HostAnswerWork& w = HostAnswer();
        w.establishmentIndex = 0;
        std::memcpy(w.log.responseCode, "77", 2);
        std::memcpy(w.log.entryMode, "021", 3);
        w.referralText[0] = '\0';
        w.referralLength = 0;
    }
    // Calls the reader of bit 48 directly. Text and length are cleared first, so an empty result
    // means that this call wrote nothing and not that an older text was kept.
    static std::string Referral(const std::string& bit48)
    {
        HostAnswerWork& w = HostAnswer();
        w.referralText[0] = '\0';
        w.referralLength = 0;
        PegaRespostaReferida(bit48.data(), uint16_t(bit48.size()));
        EXPECT_EQ(w.referralLength, std::strlen(w.referralText));
        return w.referralText;
    }
    // One list entry of 21 characters: two digits of code, sixteen of text, two hex digits of
    // number and the kind. Entry(3) gives "03TEXTO000000000030AC".
    static std::string Entry(int code, char kind = 'C', const char* number = "0A")
    {
        char text[32];
        std::snprintf(text, sizeof text, "%02dTEXTO%011d%s%c", code, code, number, kind);
        return text;
    }
};

TEST_F(ReferralTest, EntriesBecomeTheReferralText)
{
    // The entry count is the two hex digits after the first four characters, which may hold
    // anything. The code grows to three digits, the hex number 0A becomes 10, and kind M becomes
    // 11 where C becomes 10.
    EXPECT_EQ(Referral("XXXX01" "01ABCDEFGHIJKLMNOP0AM"), "CNFP001:[001ABCDEFGHIJKLMNOP,10,11]");

    std::string two = "000002" + Entry(3) + Entry(4, 'M', "FF");
    EXPECT_EQ(Referral(two), "CNFP001:[003TEXTO00000000003,10,10][004TEXTO00000000004,255,11]");

    // Only whole entries inside the field are read.
    EXPECT_EQ(Referral("000002" + Entry(5) + Entry(6).substr(0, 20)), "CNFP001:[005TEXTO00000000005,10,10]");
    // Entries whose code or number is not digits are left out.
    EXPECT_EQ(Referral("000002" "X1ABCDEFGHIJKLMNOP0AM" + Entry(7, 'C', "G1")), "");
    // A count that is not hex gives no entries, even though a good one follows.
    EXPECT_EQ(Referral("0000ZZ" + Entry(8)), "");
}

TEST_F(ReferralTest, AtMostTenEntriesAreReadAndTheTextStaysWithin254)
{
    // Twelve announced: the first three are not usable, entries 4 to 10 are read, 11 and 12 not.
    std::string bit48 = "00000C";
    // The first three codes become "XX". They are left out of the text but still use up three of
    // the ten places, so seven entries remain.
    for (int i = 1; i <= 12; ++i) bit48 += i <= 3 ? "XX" + Entry(i).substr(2) : Entry(i);
    const std::string text = Referral(bit48);
    EXPECT_EQ(text.find("[011"), std::string::npos);
    EXPECT_EQ(text.find("[012"), std::string::npos);
    EXPECT_NE(text.find("[010"), std::string::npos);
    // The prefix "CNFP001:" has 8 characters and each entry 27, which makes 8 + 7 * 27 = 197.
    EXPECT_EQ(text.size(), 8 + 7 * 27u);

    // Ten good entries: nine fit in 254 characters, the tenth is left out.
    bit48 = "00000A";
    for (int i = 1; i <= 10; ++i) bit48 += Entry(i);
    const std::string full = Referral(bit48);
    // Nine entries make 251 characters; a tenth would make 278, so it is dropped whole and not
    // cut.
    EXPECT_EQ(full.size(), 8 + 9 * 27u);
    EXPECT_EQ(full.find("[010"), std::string::npos);
}

TEST_F(ReferralTest, RefusalsAreOnlyAudited)
{
    // Each case breaks one condition and keeps the other two good, so the audit text can name only
    // that reason.
    struct Case {
        const char* name;
        char terminal68;
        const char* code;
        const char* entryMode;
        const char* audit;
    } const cases[] = {
        {"terminal says no", '0', "77", "021", "Nao fez referida: TerminalCnf"},
        {"not a referral", '1', "00", "021", "Nao fez referida: Codresp != 77"},
        {"chip", '1', "77", "051", "Nao fez referida: bit22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three values are written in every round, which also undoes the change made by the
        // case before.
        Establishments().entries[0].tables.terminal[68] = c.terminal68;
        HostAnswerWork& w = HostAnswer();
        std::memcpy(w.log.responseCode, c.code, 2);
        std::memcpy(w.log.entryMode, c.entryMode, 3);
        EXPECT_EQ(Referral("XXXX01" "01ABCDEFGHIJKLMNOP0AM"), "");
    }
    const std::vector<std::string> audit = AuditTexts();
    for (const Case& c : cases) EXPECT_TRUE(Holds(audit, c.audit)) << c.audit;
}

// ----- statistics ----------------------------------------------------------------------------

TEST_F(HostProbeTest, StatisticsLines)
{
    // Named after the clock's date and the module number in three digits.
    const char kFile[] = "estatist/20240305.005";
    WriteStatistics("0200", "000123", "0305", "101112", "0");
    EXPECT_FALSE(fwtest::Exists(kFile)) << "HabilitaGravacaoTrace is off";

    MutableConfig().traceRecording = 1;
    // Succeeds only if the directory exists and is empty, which also confirms that the call above
    // wrote nothing.
    ASSERT_EQ(rmdir("estatist"), 0);
    WriteStatistics("0200", "000123", "0305", "101112", "0");  // no directory: the line is lost
    ASSERT_EQ(mkdir("estatist", 0700), 0);
    // A line has the MTI, the NSU, two pairs of date and time, and the result. The 0200 shows the
    // given moment and then the clock's, the 0202 only the given one. Without a given moment the
    // clock fills the first pair for the 0420 and the second for the 0210. Missing values are
    // blanks of the same width.
    struct Case {
        const char* mti;
        const char* nsu;
        const char* mmdd;
        const char* hhmmss;
        const char* result;
        const char* line;
    } const cases[] = {
        {"0200", "000123", "0304", "235959", "0", "0200;000123;04/03;23:59:59;05/03;10:00:00;0;\n"},
        {"0202", "000123", "0305", "101112", "0", "0202;000123;05/03;10:11:12;     ;        ;0;\n"},
        {"0420", "000124", "", "", "0", "0420;000124;05/03;10:00:00;     ;        ;0;\n"},
        {"0210", "000125", "", "", "2", "0210;000125;     ;        ;05/03;10:00:00;2;\n"},
    };
    // Grows with each case, so the final comparison also proves that lines are appended in order
    // and that the line lost above never turns up.
    std::string expected;
    for (const Case& c : cases) {
        WriteStatistics(c.mti, c.nsu, c.mmdd, c.hhmmss, c.result);
        expected += c.line;
    }
    EXPECT_EQ(fwtest::ReadFile(kFile), expected);
}

TEST_F(HostProbeTest, AnExchangeThatTimesOutLeavesItsStatisticsLine)
{
    MutableConfig().traceRecording = 1;
    const std::string nsu = Insert(kLogStateSent, "");
    // The statistics line must show "0200", so the MTI has to be found behind the three header
    // bytes.
    const std::string message = std::string("\x60\x00\x01", 3) + "0200";
    TimeoutEntryInput in = {};
    in.terminalId = "TERM0001";
    in.nsu = nsu.c_str();
    in.seconds = 30;
    in.companyCode = "EMP00001";
    in.exchangeCode = 48;
    in.message = reinterpret_cast<const uint8_t*>(message.data());
    in.messageLength = message.size();
    in.moduleBlock = reinterpret_cast<const uint8_t*>(kEstab);
    in.date = "0305";
    in.time = "095959";
    in.origin = 48;
    // The exchange starts at 09:59:59 with 30 seconds to run.
    ASSERT_EQ(InsertTimeoutEntry(in, fwtest::LocalSeconds(2024, 3, 5, 9, 59, 59)), 1);
    {
        ModuleMutexHold hold;
        // The scan is told it is 10:01:00, which is 61 seconds after the start and well past the
        // limit. The line below still shows 10:00:00 as its second time, because that comes from
        // the fake clock and not from this argument.
        ScanTimeoutTable(fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0) + 60);
    }
    EXPECT_EQ(fwtest::ReadFile("estatist/20240305.005"), "0200;" + nsu + ";05/03;09:59:59;05/03;10:00:00;1;\n");
}

}  // namespace
