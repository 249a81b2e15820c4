// Host answers against a scratch installation with the transaction log defined: the split of an
// answer by the field definitions (fixed, LLVAR, LLLVAR, binary, bitmaps, headers) and the
// malformed answers it refuses; the match of an answer to its exchange by NSU and establishment
// and the drops that leave the exchange to the time-out road; the captures; each handler's effect
// on the log record and the reply to the terminal; the audit copy with the card data masked.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "card_data_scan.h"
#include "config_fixture.h"
#include "host_answer.h"
#include "host_answer_hooks.h"
#include "host_answer_reply.h"
#include "host_answer_rules.h"
#include "log_test_support.h"
#include "montamsg_tables.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "nv_syscall.h"
#include "request_routing.h"

namespace {

using cfgtest::g_sent;

// Fifteen characters, the width bit 42 takes here. Inject writes them in the log record and
// InjectEntry in the timeout entry, and Approved and Declined send them as bit 42, so the three
// agree unless a test changes one of them.
const char kEstab[] = "123456789012345";

// ----- an answer as the host writes it ------------------------------------------------------------
struct Answer {
    std::string header;  // "" or 3 bytes
    std::string mti = "0210";
    std::map<int, std::string> fields;
    bool secondary = false;        // force the secondary bitmap
    // Wire sets these bits in the bitmap but writes no bytes for them. A test uses this to
    // announce bit 64 and then either sends nothing for it or appends the bytes after the text
    // Wire returns.
    std::vector<int> extraBits;    // bits set without a field

    // Builds the message as header, MTI, bitmap in hexadecimal characters, then the fields. The
    // fields go out in ascending bit order because std::map iterates by key, and that is the order
    // in which the split must meet them. Length prefixes follow the module's own field
    // definitions. A fixed field is written at whatever length the test gave it, without padding
    // or cutting, so a value of the wrong width shifts everything behind it.
    std::string Wire() const
    {
        uint8_t bitmap[16] = {};
        bool needSecondary = secondary;
        for (const auto& [bit, value] : fields)
            if (bit > 64) needSecondary = true;
        // Bit 1 is the highest bit of byte 0. For bit 11, (11 - 1) / 8 gives byte 1 and 0x80 >> 2
        // gives 0x20; for bit 64 it is byte 7 and 0x01.
        auto set = [&](int bit) { bitmap[(bit - 1) / 8] |= uint8_t(0x80 >> ((bit - 1) % 8)); };
        // Bit 1 stands for no field of its own: it announces the second half of the bitmap. With
        // it the bitmap takes 32 characters instead of 16, so the fields begin at character 36
        // rather than 20 when there is no header.
        if (needSecondary) set(1);
        for (const auto& [bit, value] : fields) set(bit);
        for (int bit : extraBits) set(bit);
        std::string out = header + mti;
        static const char hex[] = "0123456789ABCDEF";
        for (int i = 0; i < (needSecondary ? 16 : 8); ++i) {
            out += hex[bitmap[i] >> 4];
            out += hex[bitmap[i] & 15];
        }
        for (const auto& [bit, value] : fields) {
            int index = 0;
            // A bit without a definition fails the test here, which points at the test's own data
            // rather than at the module under test.
            EXPECT_TRUE(FindFieldDefinition(bit, &index));
            const IsoFieldDefinition& d = IsoFieldDefinitions()[index];
            char prefix[4];
            if (d.formatKind == kIsoLlvar) std::snprintf(prefix, sizeof prefix, "%02zu", value.size());
            else if (d.formatKind == kIsoLllvar) std::snprintf(prefix, sizeof prefix, "%03zu", value.size() % 1000);
            else prefix[0] = '\0';
            out += prefix + value;
        }
        return out;
    }
};

// Text of n characters that begins with 'F', the first character an approved 0210 needs in bit 62.
// The tests hold 120 characters as accepted and 99 as refused. The 'F' is there even for n of 0.
std::string Receipt(size_t n)
{
    std::string r = "F";
    while (r.size() < n) r += 'x';
    return r;
}

// An approved 0210 for the NSU.
Answer Approved(const std::string& nsu, const std::string& mti = "0210")
{
    Answer a;
    a.mti = mti;
    // Holds the fields whose absence or bad form makes an approved 0210 be dropped (bits 11, 39,
    // 42, 62 and 127), so a test can spoil one and know that it alone decides. The date 0305 is
    // the day of the fixture's clock and of the log file; the time 101112 differs from the clock's
    // 10:00:00, so a record showing it took it from the host.
    a.fields = {{3, "003000"}, {4, "000000001000"}, {11, nsu}, {12, "101112"}, {13, "0305"}, {38, "A1B2C3"},
                {39, "00"}, {41, "TERM0001"}, {42, kEstab}, {62, Receipt(120)}, {127, "000000777"}};
    return a;
}

// The short form, without amount, authorisation, receipt or host reference. The code is free, so
// with "00" it also serves as an approval for the answers that need no receipt, such as 0430 or
// 9070; tests add the one field they are about.
Answer Declined(const std::string& nsu, const std::string& code, const std::string& mti = "0210")
{
    Answer a;
    a.mti = mti;
    a.fields = {{3, "003000"}, {11, nsu}, {12, "101112"}, {13, "0305"}, {39, code}, {41, "TERM0001"}, {42, kEstab}};
    return a;
}

// ----- hooks that record ----------------------------------------------------------------------
struct StatLine {
    std::string mti, nsu, date, time;
    // The tests expect '0' for an answer that was handled and '2' for one whose exchange had
    // already been answered.
    char result;
};
// The hooks are plain functions and lambdas without captures, so what they record has to live in
// globals. SetUp empties the lists and resets the two receipt values; the message texts below keep
// what the last statistics call left, so they are read right after the Send they belong to.
std::vector<StatLine> g_stats;
std::vector<std::string> g_reversalRemovals;
std::string g_messageText, g_messageRest, g_displayAtHandler;
// Bytes of local receipt FillReceipt may write. With 0 it writes no line but still records the
// kind it was called with.
size_t g_fillReceiptBytes = 0;
// -1 means the receipt builder was not called since SetUp.
int g_receiptKind = -1;

// Besides its arguments this keeps a copy of parts of the shared work area as they stand at the
// moment of the call, which is how Bit62Forms sees the message texts that do not show in the
// reply. The four text pointers go straight into std::string, so they must not be null.
void RecordStatistics(const char* mti, const char* nsu, const char* date, const char* time, char result)
{
    g_stats.push_back({mti, nsu, date, time, result});
    const HostAnswerWork& w = HostAnswer();
    // The message text is a field of fixed width filled up with blanks, so it is copied by its
    // size and not up to a terminator. "TEXT" is compared as those four characters plus blanks up
    // to kMessageTextSize.
    g_messageText.assign(w.messageText, kMessageTextSize);
    g_messageRest = w.messageRest ? std::string(w.messageRest, w.messageRestLength) : "";
    g_displayAtHandler = w.displayText;
}
void RecordReversalRemoval(const char* nsu, const char* mmdd)
{
    g_reversalRemovals.push_back(std::string(nsu) + "/" + mmdd);
}
// A local receipt of g_fillReceiptBytes bytes of 41-byte lines.
void FillReceipt(uint8_t kind)
{
    g_receiptKind = kind;
    HostAnswerWork& w = HostAnswer();
    // One line takes 42 bytes: a length byte of 41, the tag 'I' and 40 characters. The length
    // counts the tag but not itself. The loop stops before the first line that would pass either
    // the bytes asked for or the buffer's room: 84 gives two lines, and 4000 gives 95 (3990 bytes)
    // if the room allows.
    while (size_t(w.receiptLength) + 42 <= g_fillReceiptBytes && size_t(w.receiptLength) + 42 <= kReceiptBufferRoom) {
        uint8_t* at = w.receipt + w.receiptLength;
        at[0] = 41;
        at[1] = 'I';
        std::memset(at + 2, 'L', 40);
        w.receiptLength = uint16_t(w.receiptLength + 42);
    }
}
// Writes one item of 8 bytes and returns its size, or writes nothing and returns 0 when fewer than
// 8 are left. The length byte 7 covers the tag 'X', the three-character item name, the two
// characters of the response code and the kind. Code "05" with kind '0' is therefore read back by
// Items as tag 'X' with value "R11050".
size_t WriteR11(uint8_t* at, size_t room, EmvReplyItem item, const char* code, char kind, const char*, size_t)
{
    if (room < 8) return 0;
    at[0] = 7;
    at[1] = 'X';
    std::memcpy(at + 2, item == EmvReplyItem::kR11 ? "R11" : "R03", 3);
    std::memcpy(at + 5, code, 2);
    at[7] = uint8_t(kind);
    return 8;
}

// The NSUs taken off the pending-offline list, in order. Tests compare the whole vector with a
// single NSU, so a second removal of the same transaction fails them as surely as a missing one.
std::vector<std::string> g_offlineRemovals;
void RecordOfflineRemoval(CompanyTableEntry*, const char* nsu)
{
    g_offlineRemovals.push_back(nsu);
}

HostAnswerHooks RecordingHooks()
{
    // The hooks not assigned below stay null. ReceiptRecordingHooks starts from this set and adds
    // three for the host's receipt.
    HostAnswerHooks h = {};
    h.removePendingOffline = RecordOfflineRemoval;
    h.statistics = RecordStatistics;
    h.removeReversalRetry = RecordReversalRemoval;
    h.buildReceiptByKind = FillReceipt;
    h.emvItem = WriteR11;
    return h;
}

// ----- the reply ------------------------------------------------------------------------------
struct Item {
    char tag;
    std::string value;
};
// Takes a reply apart into tag and value. An ordinary item is a length byte, the tag and the
// value, the length counting the tag: 7, 'X', six characters. For these a zero length or one that
// passes the end stops the walk, so a broken reply shows up as missing items in the tests that
// look for them.
std::vector<Item> Items(const std::vector<uint8_t>& r)
{
    std::vector<Item> out;
    // The header takes 30 bytes; the two bytes at 28, low byte first, hold the length of what
    // follows it.
    size_t at = 30;
    while (at < r.size()) {
        const size_t n = r[at];
        // The host receipt item can be longer than a one-byte length allows: a byte 1, the tag
        // 'X', a two-byte length, then '0' and the text. That length counts the '0' and the text,
        // so "Linha 1 da consulta", 19 characters, has length 20 and the item takes 24 bytes. The
        // '0' in the fifth place separates it from an ordinary 'X' item, whose first byte is
        // larger.
        if (n == 1 && at + 4 < r.size() && r[at + 1] == 'X' && r[at + 4] == '0') {  // host receipt item
            const size_t len = LoadLe16(&r[at + 2]);
            out.push_back({'X', std::string(reinterpret_cast<const char*>(&r[at + 5]), len - 1)});
            at += 4 + len;
            continue;
        }
        if (n == 0 || at + 1 + n > r.size()) break;
        out.push_back({char(r[at + 1]), std::string(reinterpret_cast<const char*>(&r[at + 2]), n - 1)});
        at += 1 + n;
    }
    return out;
}
// Gives the first item with the tag, or null. The pointer goes into the vector passed, so a test
// that reads the item afterwards keeps the vector in a variable; calling this on a temporary is
// good only for comparing the result with null within the same expression.
const Item* Find(const std::vector<Item>& items, char tag)
{
    for (const Item& i : items)
        if (i.tag == tag) return &i;
    return nullptr;
}
std::string Value(const std::vector<Item>& items, char tag)
{
    const Item* i = Find(items, tag);
    return i ? i->value : "<none>";
}

// What Inject needs to know of a request. The defaults make a sale (code 16, MTI 0200) already
// sent to the host and waiting for its answer; a test changes only what it is about. The texts are
// bare pointers, so a string lent through c_str(), such as the NSU of a cancelled sale, must live
// until Inject returns.
struct Exchange {
    uint8_t code = 16;
    // In this state an answer is still awaited. With kLogStateAnswered the same answer is counted
    // in the statistics and changes nothing else.
    uint8_t state = kLogStateSent;
    const char* processing = "003000";
    const char* mti = "0200";
    const char* estab = kEstab;
    // Goes to the timeout entry, not to the log record. The chip test sets it to 1 and finds an
    // R11 item in the reply.
    uint8_t r11 = 0;
    const char* reference = "";
    const char* document = "";
    const char* amount = "000000001000";  // the amount the request road logged (offset 112)
    const char* cancelledDate = "";
    uint8_t cancelledCode = 0;
    const char* entryMode = "021";
    const char* company = "EMP00001";  // of the record (the timeout entry keeps EMP00001)
    // Written as one byte into the complement's image. '1' is the value that, together with the
    // terminal's own switch, lets code 87 become an approval for the available balance.
    char balanceSwitch = '\0';
};

struct RecordRead {
    // Stays -1 until the log is read; 0 means the record was found. Tests that expect a record to
    // be unchanged can check this first, because a failed read decodes zeroed buffers and gives
    // empty texts.
    int rc = -1;
    TransactionLogRecord main = {};
    TransactionLogComplement complement = {};
};

// Gives each test a scratch installation with the log of module 5, the establishment EMP00001
// loaded, the clock stopped at 10:00 on 5 March 2024 and the recording hooks in place. The usual
// course is Inject to create the exchange, Send to deliver the answer, then g_sent, Record and the
// recorded hook calls to see what it did.
class HostAnswerTest : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        // The log and the routing tables are kept by the module and not by the test object, so
        // they must be set back here and in TearDown; otherwise an NSU or a timeout entry of one
        // test could be matched in the next.
        ResetTransactionLogForTest();
        SetTransactionLogMirror(nullptr);
        // The same constants are used by HostCopies to decipher the audit file.
        SetTransactionLogScramblers(constants_);
        // The date matters throughout: the records are read back under "0305", and the answers
        // carry 0305 in bit 13.
        UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0));
        // Nine bytes are the eight characters of the date and its terminator.
        std::memcpy(Module().currentDate, "03/05/24", 9);
        ASSERT_EQ(DefineModuleLog(5, kL0503LogTraits), 0);
        WriteCompany("EMP00001", kEstab);
        ASSERT_NE(AddEntry("EMP00001"), nullptr);
        const HostAnswerHooks hooks = RecordingHooks();
        SetHostAnswerHooks(&hooks);
        g_stats.clear();
        g_reversalRemovals.clear();
        g_offlineRemovals.clear();
        g_fillReceiptBytes = 0;
        g_receiptKind = -1;
        // The answer's work area is shared between tests, and the network code stays in it after
        // an answer has been handled, so a value left by an earlier test is cleared.
        HostAnswer().networkCode = 0;
    }
    // Undoes SetUp from the inside out: the hooks first, then the routing tables and the log, and
    // the base fixture last.
    void TearDown() override
    {
        SetHostAnswerHooks(nullptr);
        ResetRoutingForTest();
        ResetTransactionLogForTest();
        ConfigTree::TearDown();
    }

    // Inserts the log record of a request and its timeout entry; returns the NSU.
    std::string Inject(const Exchange& x = {})
    {
        TransactionLogRecord r = {};
        SetLogText(r.terminalId, sizeof r.terminalId, "TERM0001");
        SetLogText(r.terminalNumber, sizeof r.terminalNumber, "012");
        r.state = x.state;
        r.code = x.code;
        SetLogText(r.processingCode, sizeof r.processingCode, x.processing);
        SetLogCardNumber(&r, "4111111111111111", nullptr);
        SetLogText(r.amount, sizeof r.amount, x.amount);
        SetLogText(r.document, sizeof r.document, x.document);
        SetLogText(r.entryMode, sizeof r.entryMode, x.entryMode);
        // The module number given to DefineModuleLog in SetUp.
        r.moduleId = 5;
        // Comes back as byte 15 of the reply, where the approval test looks for it.
        r.nid = 7;
        SetLogText(r.establishment, sizeof r.establishment, x.estab);
        SetLogText(r.company, sizeof r.company, x.company);
        SetLogText(r.referenceNsu, sizeof r.referenceNsu, x.reference);
        r.interfaceVersion = 768;
        uint8_t main[kLogRecordSize], complement[kLogComplementSize];
        EncodeLogRecord(r, main);
        TransactionLogComplement c = {};
        SetLogText(c.issuerName, sizeof c.issuerName, "EMISSOR TESTE");
        SetLogText(c.originalDateTime, sizeof c.originalDateTime, x.cancelledDate);
        c.cancelledCode = x.cancelledCode;
        c.image[kComplementOffsetBalanceSwitch] = uint8_t(x.balanceSwitch);
        EncodeLogComplement(c, complement);
        // The encoded record itself says whether its code has a complement. Where it has none a
        // null pointer is passed instead of a block the log would not expect.
        const bool withComplement = LogRecordHasComplement(main) != 0;
        char nsu[7] = "";
        // The log assigns the NSU, so it is unknown until this call returns. The arguments after
        // the null are pairs of a field name and its destination, closed by 0: the NSU as text for
        // the test, and NSU, date and time written back into the encoded record. EXPECT is used
        // because ASSERT needs a function returning void.
        EXPECT_EQ(InsertTerminalLog("EMP00001", main, withComplement ? complement : nullptr, nullptr, kLogFieldNsuText,
                                    nsu, kLogFieldNsu, main + kLogOffsetNsu, kLogFieldMmdd, main + kLogOffsetDate,
                                    kLogFieldHhmmss, main + kLogOffsetTime, 0),
                  0);
        // The timeout entry can be made only now that the NSU exists. Each Inject thus adds one
        // entry, and a test that wants an older, settled transaction takes its entry out again
        // with RemoveTimeoutEntry.
        InjectEntry(nsu, x);
        return nsu;
    }
    void InjectEntry(const std::string& nsu, const Exchange& x = {})
    {
        // The length 3 is given because the header holds a zero byte, at which a plain C string
        // would end. The request's MTI follows it; tests that change x.mti expect to find it in
        // the statistics of the handled answer.
        const std::string message = std::string("\x60\x00\x01", 3) + x.mti;
        TimeoutEntryInput in = {};
        in.terminalId = "TERM0001";
        in.nsu = nsu.c_str();
        in.seconds = 30;
        in.companyCode = "EMP00001";
        in.exchangeCode = x.code;
        in.maskedCard = "411111******1111";
        in.message = reinterpret_cast<const uint8_t*>(message.data());
        in.messageLength = message.size();
        // The establishment side of the match: these characters are what bit 42 of the answer must
        // equal for the entry to be found. It comes from x.estab, as does the record's own copy.
        in.moduleBlock = reinterpret_cast<const uint8_t*>(x.estab);
        in.date = "0305";
        in.time = "100000";
        in.origin = x.code;
        in.r11 = x.r11;
        ASSERT_EQ(InsertTimeoutEntry(in, fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0)), 1);
    }

    static void Send(const Answer& a) { SendBytes(a.Wire()); }
    static void SendBytes(const std::string& bytes)
    {
        // The handler runs with the module mutex held, as does the direct call of
        // ReplyOfflineApproved further down. What it reads and changes (timeout table, log, work
        // area) is shared by the module.
        ModuleMutexHold hold;
        HandleHostMessage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // Runs the split alone, without match or handler, and returns 1 for an answer taken apart and
    // 0 for one refused. The buffer is zeroed first so that bytes of a longer earlier answer
    // cannot be read as part of this one. The copy has no limit of its own: the test's message
    // must fit in the buffer.
    static int Split(const std::string& bytes)
    {
        HostAnswerWork& w = HostAnswer();
        std::memset(w.received, 0, sizeof w.received);
        std::memcpy(w.received, bytes.data(), bytes.size());
        w.receivedLength = uint16_t(bytes.size());
        return SplitReceivedAnswer();
    }
    static std::string Field(int bit)
    {
        const HostFieldSlot& s = AnswerField(bit);
        // A null pointer marks a field the answer did not bring. A field that came with length 0
        // gives an empty text instead, so the two can be told apart.
        return s.data ? std::string(s.data, s.length) : "<absent>";
    }
    // The audit copies of the host answers (kind '4'), deciphered.
    std::vector<std::string> HostCopies()
    {
        // The name is asked for while the audit is still open, and the file is closed before it is
        // read. A test therefore sends all its answers first and calls this once.
        const std::string file = AuditCurrentFile();
        CloseAudit();
        std::vector<std::string> out;
        if (file.empty()) return out;
        for (const auto& r : fwtest::ReadAuditFile(file, constants_))
            if (r.kind == '4') out.push_back(r.data);
        return out;
    }
    // Reads a record back from the log file under the fixture's day and decodes both parts. The
    // buffers begin as zeros, so an NSU that is not there gives empty fields and a non-zero rc
    // rather than leftover bytes.
    static RecordRead Record(const std::string& nsu)
    {
        RecordRead r;
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        r.rc = ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), "0305");
        DecodeLogRecord(main, &r.main);
        DecodeLogComplement(complement, &r.complement);
        return r;
    }
    // Sets one switch in the terminal record of the first establishment. The record is made on the
    // first call with every character '0', all switches off, and one zero byte behind it; later
    // calls keep the switches already set.
    static void SetTerminalRecordByte(size_t offset, char c)
    {
        CompanyTableEntry& e = Establishments().entries[0];
        if (!e.tables.terminal) {
            e.tables.terminal = static_cast<char*>(NV_MemMallocZero(kTerminalRecordWidth + 1));
            std::memset(e.tables.terminal, '0', kTerminalRecordWidth);
        }
        e.tables.terminal[offset] = c;
    }
};

// ----- the split --------------------------------------------------------------------------------

TEST_F(HostAnswerTest, FieldsAreSplitByTheirDefinitions)
{
    Answer a;
    a.mti = "0210";
    // One field of each length form, with 90 and 127 above bit 64 so that Wire adds the secondary
    // bitmap. A wrong length for any of them would move the start of the ones behind it, so the
    // values that follow check the earlier lengths too.
    a.fields = {{2, "4111111111111111"},          // LLVAR
                {3, "003000"},                     // fixed
                {52, "0123456789ABCDEF"},          // binary 64 bits: 16 hexadecimal characters
                {62, "Ttexto do host"},            // LLLVAR
                {90, std::string(42, '1')},        // secondary bitmap
                {127, "123"}};
    ASSERT_EQ(Split(a.Wire()), 1);
    const HostAnswerWork& w = HostAnswer();
    EXPECT_STREQ(w.mti, "0210");
    EXPECT_EQ(w.headerLength, 0);
    // Counted in bytes of bitmap, not in characters: 16 bytes came as 32 hexadecimal characters.
    EXPECT_EQ(w.bitmapLength, 16);
    EXPECT_EQ(Field(2), "4111111111111111");
    EXPECT_EQ(Field(3), "003000");
    EXPECT_EQ(Field(52), "0123456789ABCDEF");
    EXPECT_EQ(Field(62), "Ttexto do host");
    EXPECT_EQ(Field(90), std::string(42, '1'));
    EXPECT_EQ(Field(127), "123");
    EXPECT_EQ(Field(4), "<absent>");
}

// The head of an answer comes in three forms: MTI alone, three header bytes before it, or an MTI
// whose first three digits are in EBCDIC. The second and third both begin with bytes that are not
// ASCII digits, so the split must not take the EBCDIC digits for a header.
TEST_F(HostAnswerTest, HeaderForms)
{
    Answer plain = Declined("000001", "05");
    ASSERT_EQ(Split(plain.Wire()), 1);
    EXPECT_EQ(HostAnswer().headerLength, 0);
    EXPECT_STREQ(HostAnswer().header, "000");

    Answer withHeader = plain;
    withHeader.header = std::string("\x60\x00\x01", 3);
    ASSERT_EQ(Split(withHeader.Wire()), 1);
    EXPECT_EQ(HostAnswer().headerLength, 3);
    // Compared as memory because the second header byte is zero.
    EXPECT_EQ(std::memcmp(HostAnswer().header, "\x60\x00\x01", 3), 0);
    EXPECT_STREQ(HostAnswer().mti, "0210");
    EXPECT_EQ(Field(11), "000001");

    // Three EBCDIC digits become ASCII digits and the message has no header.
    std::string ebcdic = plain.Wire();
    // F0, F2 and F1 are the digits 0, 2 and 1 in EBCDIC. The fourth digit stays as the ASCII '0'
    // it was, and the MTI read must again be "0210".
    ebcdic[0] = char(0xF0);
    ebcdic[1] = char(0xF2);
    ebcdic[2] = char(0xF1);
    ASSERT_EQ(Split(ebcdic), 1);
    EXPECT_EQ(HostAnswer().headerLength, 0);
    EXPECT_STREQ(HostAnswer().mti, "0210");
}

// Bit 64 is set but no bytes follow. If the split asked for the field it would run past the end
// and refuse the answer, so the result 1 shows that the bit is passed over.
TEST_F(HostAnswerTest, TheLastBitOfThePrimaryBitmapIsNeverSplit)
{
    Answer a = Declined("000001", "05", "0810");
    a.extraBits = {64};  // no bytes for it follow
    ASSERT_EQ(Split(a.Wire()), 1);
    EXPECT_EQ(Field(64), "<absent>");
}

TEST_F(HostAnswerTest, MalformedAnswersAreRefused)
{
    // The cases below each break one thing. In a primary bitmap ending in 04 the bit set is 62,
    // and in one beginning with 40 it is 2, so the text after it is that field's length prefix and
    // value. The case of 25 characters in bit 2 brings all 25, so the definition's maximum refuses
    // it and not a lack of bytes; "900abc" promises 900 characters and has three.
    const std::string good = Declined("000001", "05").Wire();
    const std::string head = good.substr(0, 20);  // MTI and primary bitmap
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"shorter than MTI and bitmap", good.substr(0, 12)},
        {"bitmap not hexadecimal", "0210" + std::string("Z0000000000000000")},
        {"secondary bitmap cut", "0210" + std::string("8000000000000000") + "00000"},
        {"field runs past the end", good.substr(0, good.size() - 3)},
        {"LLLVAR prefix not digits", "0210" + std::string("0000000000000004") + "12aTEXT"},  // bit 62
        {"LLVAR above its maximum", "0210" + std::string("4000000000000000") + "25" + std::string(25, '4')},  // bit 2
        {"length prefix cut", "0210" + std::string("0000000000000004") + "01"},
        {"LLLVAR longer than the rest", "0210" + std::string("0000000000000004") + "900abc"},
    };
    for (const Case& c : cases) EXPECT_EQ(Split(c.bytes), 0) << c.name;
}

// ----- match and drops -----------------------------------------------------------------------------

TEST_F(HostAnswerTest, ApprovedAnswerIsMatchedByNsuAndEstablishment)
{
    // A second exchange of the same establishment stands first in the table. Matching by
    // establishment alone would take that one, so its entry and its record are checked to be
    // untouched afterwards.
    const std::string other = Inject();
    const std::string nsu = Inject();
    ASSERT_EQ(Timeouts().count, 2);
    Send(Approved(nsu));

    ASSERT_EQ(Timeouts().count, 1);
    EXPECT_STREQ(Timeouts().entries[0].nsu, other.c_str());
    const auto rec = Record(nsu);
    ASSERT_EQ(rec.rc, 0);
    // An approved 0210 leaves the record answered but not finished; a refusal goes straight to
    // finished.
    EXPECT_EQ(rec.main.state, kLogStateAnswered);
    EXPECT_EQ(LOGTEXT(rec.main.responseCode), "00");
    EXPECT_EQ(LOGTEXT(rec.main.hostNsu), "000000777");
    EXPECT_EQ(LOGTEXT(rec.main.authorisation), "A1B2C3");
    EXPECT_EQ(LOGTEXT(rec.main.time), "101112");
    EXPECT_EQ(Record(other).main.state, kLogStateSent);

    ASSERT_EQ(g_sent.size(), 1u);
    const auto& r = g_sent[0];
    EXPECT_EQ(r[2], 0);       // result: response code 00
    EXPECT_EQ(r[3], 16);      // internal code
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[4]), 8), "TERM0001");
    EXPECT_EQ(r[15], 7);
    // The length in the header must equal the bytes behind the 30 of the header, or the receiver
    // would cut the reply or wait for more.
    EXPECT_EQ(LoadLe16(&r[28]), r.size() - 30);
    const auto items = Items(r);
    ASSERT_NE(Find(items, 'D'), nullptr);
    EXPECT_EQ(Value(items, 'D'), "Transacao Aprov.");
    const Item* h = Find(items, 'H');
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->value.size(), kAnswerBlockLength);
    // The block has fixed places: response code, date and time in characters 0 to 11, host
    // reference from 12, establishment from 21, authorisation from 36, 19 characters on a
    // cancelled transaction from 42, issuer from 61, NSU from 77. A change in the width of one
    // part moves all that follow, which is why each is checked at its offset.
    EXPECT_EQ(h->value.substr(0, 12), "000305101112");
    EXPECT_EQ(h->value.substr(12, 9), "000000777");
    EXPECT_EQ(h->value.substr(21, 15), kEstab);
    EXPECT_EQ(h->value.substr(36, 6), "A1B2C3");
    // Nine characters of document and ten of date and time, filled only by a cancellation; for a
    // sale they are zeros.
    EXPECT_EQ(h->value.substr(42, 19), std::string(19, '0'));
    EXPECT_EQ(h->value.substr(61, 16), "EMISSOR TESTE   ");
    EXPECT_EQ(h->value.substr(77, 6), nsu);
    EXPECT_EQ(h->value.substr(83, 2), "05");
    ASSERT_NE(Find(items, 'Z'), nullptr);
    EXPECT_EQ(Value(items, 'Z'), "0305" + nsu + "05");
    ASSERT_EQ(g_stats.size(), 1u);
    // The MTI in the statistics is the request's 0200, not the 0210 that arrived.
    EXPECT_EQ(g_stats[0].mti, "0200");
    EXPECT_EQ(g_stats[0].result, '0');
    EXPECT_EQ(g_stats[0].date, "0305");
}

TEST_F(HostAnswerTest, AnswersThatCannotBeHandledLeaveTheExchangeToTheTimeOut)
{
    struct Case {
        const char* name;
        std::string wire;
        const char* audit;
    };
    // One exchange serves all the cases. Since none of the answers may settle it, the count must
    // still be 1 after each, and a case that wrongly consumed the entry would also be noticed by
    // those after it.
    const std::string nsu = Inject();
    Answer otherEstab = Approved(nsu);
    otherEstab.fields[42] = "999999999999999";
    Answer unknownNsu = Approved("999999");
    Answer shortReceipt = Approved(nsu);
    // One defect each from here on; everything else stays as in an answer that is accepted. The
    // reference of ten characters below is refused in an approval because the host reference has
    // nine.
    shortReceipt.fields[62] = Receipt(99);
    Answer noReceipt = Approved(nsu);
    noReceipt.fields.erase(62);
    Answer longReference = Approved(nsu);
    longReference.fields[127] = "0123456789";
    Answer noResponse = Approved(nsu);
    noResponse.fields.erase(39);
    Answer badResponse = Approved(nsu);
    badResponse.fields[39] = "0#";
    Answer noNsu = Approved(nsu);
    noNsu.fields.erase(11);
    const std::string wire = Approved(nsu).Wire();
    // Everything up to the receipt's length prefix is kept, and "120F" becomes "12aF". The bitmap
    // is then correct and the split fails only on reaching bit 62.
    const std::string badPrefix =
        "0210" + wire.substr(4, 16) + wire.substr(20, wire.find("120F") - 20) + "12aF";  // bit 62 "12a"
    // The text each drop leaves in the audit tells which check stopped it. In the last case 60
    // characters are exactly the MTI (4), both bitmaps (32) and bits 3, 4 and 11 (6, 12 and 6), so
    // bit 12 is announced with nothing left for it.
    const Case cases[] = {
        {"establishment differs", otherEstab.Wire(), "Erro procura_tab_timeout"},
        {"unknown NSU", unknownNsu.Wire(), "Erro procura_tab_timeout"},
        {"receipt of 99 characters", shortReceipt.Wire(), "Cupom incompleto"},
        {"no receipt", noReceipt.Wire(), "Falta cupom"},
        {"approval with a long bit 127", longReference.Wire(), "Falta bit 127"},
        {"no bit 39", noResponse.Wire(), "Falta bit 39"},
        {"bit 39 not alphanumeric", badResponse.Wire(), "Bit 39 invalido"},
        {"no bit 11", noNsu.Wire(), "Falta bit 11/42"},
        {"bad length prefix", badPrefix, "Erro AnalisaMensagemIsoHost"},
        {"cut in the middle", wire.substr(0, 60), "Erro AnalisaMensagemIsoHost"},
    };
    for (const Case& c : cases) {
        SendBytes(c.wire);
        EXPECT_EQ(Timeouts().count, 1) << c.name;
    }
    // (The audit file is read once: reading it closes it.)
    const auto texts = AuditTexts();
    for (const Case& c : cases) EXPECT_TRUE(Holds(texts, c.audit)) << c.name;
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(Record(nsu).main.state, kLogStateSent);
}

TEST_F(HostAnswerTest, AnswerWhoseRecordIsOfAnotherEstablishmentIsDropped)
{
    Exchange x;
    const std::string nsu = Inject(x);
    // The timeout entry says the establishment, the record another one.
    uint8_t main[kLogRecordSize], complement[kLogComplementSize];
    ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), "0305"), 0);
    // The establishment sits at byte 169 of the encoded record. The timeout entry still carries
    // the right one, so the answer passes the first match and is stopped at the second comparison,
    // once the record has been read. The entry must survive that, since the exchange is still
    // open.
    std::memcpy(main + 169, "999999999999999", 15);
    ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, nsu.c_str(), "0305"), 0);
    Send(Approved(nsu));
    EXPECT_EQ(Timeouts().count, 1);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(Holds(AuditTexts(), "Erro LeLog"));
}

// NSU, establishment and all fields are those of a good answer, so the MTI alone is the reason
// nothing happens: the timeout entry stays, the record stays sent and the terminal gets no reply.
TEST_F(HostAnswerTest, UnknownMtiChangesNothing)
{
    const std::string nsu = Inject();
    Answer a = Approved(nsu);
    a.mti = "0999";
    Send(a);
    EXPECT_EQ(Timeouts().count, 1);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(Record(nsu).main.state, kLogStateSent);
}

// No exchange is injected, and bit 13 is left out of a 0600. Neither a statistics line nor a reply
// may come of it.
TEST_F(HostAnswerTest, ProbeWithoutBit13IsIgnoredSilently)
{
    Answer a;
    a.mti = "0600";
    a.fields = {{11, "000001"}, {42, kEstab}, {125, "12345"}};
    Send(a);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(g_stats.empty());
}

// The masked form keeps the first six and the last four digits, so a 16-digit number shows six
// asterisks between them. The answer is otherwise well formed, so the copy is made from fields
// that were split.
TEST_F(HostAnswerTest, AuditCopyMasksTheCardNumber)
{
    const std::string nsu = Inject();
    Answer a = Declined(nsu, "05", "9090");
    a.fields[2] = "4111111111111111";
    Send(a);
    const auto texts = AuditTexts();
    EXPECT_FALSE(Holds(texts, "4111111111111111"));
    EXPECT_TRUE(Holds(texts, "411111******1111"));
}

// Bit 2 has already been read in full when bit 3 turns out to have two of its six characters. The
// digits split before the failure must stay out of the audit as well.
TEST_F(HostAnswerTest, UnsplittableAnswerIsAuditedWithoutItsFields)
{
    // Bit 2 whole, bit 3 cut short.
    const std::string wire = "0210" + std::string("6000000000000000") + "164111111111111111" + "99";
    SendBytes(wire);
    const auto texts = AuditTexts();
    EXPECT_FALSE(Holds(texts, "4111111111111111"));
    EXPECT_TRUE(Holds(texts, "Erro AnalisaMensagemIsoHost"));
}

// Answers whose bitmap cannot be trusted: every audit record they leave, deciphered, holds no card
// number and no track 2 in clear, whatever way the split goes wrong.
TEST_F(HostAnswerTest, MalformedAnswersLeaveNoCardDataInTheAudit)
{
    const std::string card = "4111111111111111";
    const std::string track = card + "=25121010512345678901";  // 37 characters
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        // A plain frame of the driver whose primary bitmap holds a 'G'.
        {"bad primary bitmap",
         "021060200000224000G016411111111111111100300000012324411111111111111=251210105123456789012345"},
        {"bad secondary bitmap", "0210" + std::string("E000000020000000") + "00000000000000G0" + "16" + card +
                                     "003000" + "37" + track},
        {"secondary bitmap cut short", "0210" + std::string("C000000020000000") + "16" + card.substr(0, 8)},
        // Bit 1 set without a secondary: the card's length and first 14 digits read as one.
        {"valid-looking secondary over the card number",
         "0210" + std::string("C000000020000000") + "16" + card + "37" + track},
        // EBCDIC "021" read as the start of the MTI: the real MTI's last characters begin the
        // bitmap and the card number lands in fields that are not the card's.
        {"EBCDIC header of three digits", std::string("\xF0\xF2\xF1", 3) + "0210" + "4000000000000004" + "16" +
                                              card + "003ABC"},
        {"EBCDIC header before a track", std::string("\xF0\xF0\xF1", 3) + "0210" + "2000000020000000" +
                                             "003000" + "37" + track},
        {"card number where the bitmap belongs", "0210" + track},
        {"truncated track", "0210" + std::string("6000000020000000") + "16" + card + "003000" + "37" +
                                track.substr(0, 30)},
        {"length prefix not digits", "0210" + std::string("4000000020000004") + "16" + card + "37" + track +
                                         "0x9TEXT"},
        {"shorter than its head", "0210" + card.substr(0, 12)},
    };
    // Thirteen digits from the second one on. A masked number shows six digits and then asterisks,
    // so it cannot contain this run, while a number that lost its first digit to a wrong split
    // still does.
    const std::string fragment = card.substr(1, 13);  // 13 of the card's digits in a row
    for (const Case& c : cases) {
        // Five minutes on: the audit closed by AuditTexts opens again, in a file of its own.
        fwtest::g_fakeNow += kAuditRetrySeconds;
        SendBytes(c.bytes);
        const auto texts = AuditTexts();
        // Without this, a case that left no audit record would pass the loop below with nothing
        // examined.
        ASSERT_FALSE(texts.empty()) << c.name << ": no audit record";
        for (const std::string& t : texts) {
            // The scan looks for whole card numbers and tracks; the search for the fragment after
            // it covers a number cut or shifted so that it no longer looks like one.
            EXPECT_EQ(cardscan::FindClearCardData(t), "") << c.name << ": " << t;
            EXPECT_EQ(t.find(fragment), std::string::npos) << c.name << ": " << t;
        }
    }
}

TEST_F(HostAnswerTest, TheSplitNeedsABitmapReadWhole)
{
    // A bad secondary leaves no bitmap: the split of what follows gives 0.
    const std::string wire = "0210" + std::string("C000000000000000") + "000000000000000G" + "164111111111111111";
    EXPECT_EQ(Split(wire), 0);
    EXPECT_EQ(HostAnswer().bitmapLength, 0);
    // Called directly, the field split still refuses: the failed bitmap has left nothing in the
    // work area to go by, whichever first argument it is given.
    EXPECT_EQ(AnalisaMensagemIsoHost(8, uint16_t(wire.size())), 0);
    EXPECT_EQ(AnalisaMensagemIsoHost(0, uint16_t(wire.size())), 0);
}

TEST_F(HostAnswerTest, CleanAnswersShowTheirFieldsInTheAudit)
{
    // A declined 9090 with the card and a MAC in bit 64: the fields show, the card is masked, and
    // the MAC (bit 64 is never split) is masked as the bytes behind the last field.
    Answer a = Declined("000001", "05", "9090");
    a.fields[2] = "4111111111111111";
    a.extraBits = {64};
    SendBytes(a.Wire() + "0123456789ABCDEF");
    // Bytes left over without the bitmap's last bit: the copy is masked after the MTI.
    a.extraBits.clear();
    // Here sixteen characters follow the last field and no bit accounts for them. The framing can
    // no longer be relied on, so none of the fields are shown, not even those that were split in
    // order.
    const std::string leftOver = a.Wire() + "4111111111111111";
    SendBytes(leftOver);
    // A bit 2 that is not a card number alone (a track here) is masked whole.
    a.fields[2] = "4111111111111111=2512101";
    SendBytes(a.Wire());

    const auto copies = HostCopies();
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_NE(copies[2].find("24" + std::string(24, '*') + "003000"), std::string::npos) << copies[2];
    EXPECT_NE(copies[0].find("16411111******1111003000000001"), std::string::npos) << copies[0];
    EXPECT_NE(copies[0].find("TERM0001" + std::string(kEstab) + std::string(16, '*')), std::string::npos)
        << copies[0];
    EXPECT_EQ(copies[1], "9090" + std::string(leftOver.size() - 4, '*'));
}

// ----- captures ------------------------------------------------------------------------------------

TEST_F(HostAnswerTest, ResponseCodeTexts)
{
    // Code "58" has several texts, and the order of choice matters: the row with processing code
    // 900800 has internal code 16, the same value as 0x10 in the row after it, and still shows the
    // bar-code text, so the processing code is looked at first. Code "99" has no text and is shown
    // as it came.
    struct Case {
        const char* code;
        const char* processing;
        uint8_t internal;
        const char* text;
    } cases[] = {
        {"05", "003000", 16, "05 Nao Autoriz. "},
        {"99", "003000", 16, "99"},
        {"58", "900800", 16, "58 C.Barra inval"},
        {"58", "003000", 0x10, "58 Excede n. pre"},
        {"58", "003000", 0x1A, "58 Pre inexist. "},
        {"58", "003000", 0x12, "58 Nao autoriz. "},
        {"81", "003000", 16, "Transa\xE7\xE3o Estorn"},
    };
    for (const Case& c : cases) {
        g_sent.clear();
        Exchange x;
        x.processing = c.processing;
        x.code = c.internal;
        Send(Declined(Inject(x), c.code));
        ASSERT_EQ(g_sent.size(), 1u) << c.code;
        EXPECT_EQ(Value(Items(g_sent[0]), 'D'), c.text) << c.code;
        // The result byte is the code as a number, so "05" gives 5 and "99" gives 99. For a code
        // that does not begin with a digit the expression expects 255.
        EXPECT_EQ(g_sent[0][2], c.code[0] >= '0' && c.code[0] <= '9' ? uint8_t(std::atoi(c.code)) : 255) << c.code;
    }
}

TEST_F(HostAnswerTest, Bit62Forms)
{
    // The first character of bit 62 decides its use. 'T' gives the text to display; 'A' has one
    // more character before the text; a blank gives a message, split at '@' into text and rest;
    // 'M' on this refusal leaves the text of the response code in place. A null balance means the
    // 'e' item is not checked for that row.
    struct Case {
        const char* value;
        const char* display;
        const char* balance;  // 'e' item
        std::string message, rest;
    } cases[] = {
        {"TSaldo insuficiente", "Saldo insuficiente", nullptr, "", ""},
        {"TCurto", "Curto", "Curto", "", ""},
        {"AXAutorizado", "Autorizado", "Autorizado", "", ""},
        {" TEXT@REST", "05 Nao Autoriz. ", "05 Nao Autoriz. ", "TEXT", "REST"},
        {"Mqualquer", "05 Nao Autoriz. ", "05 Nao Autoriz. ", "", ""},
    };
    for (const Case& c : cases) {
        g_sent.clear();
        Answer a = Declined(Inject(), "05");
        a.fields[62] = c.value;
        Send(a);
        ASSERT_EQ(g_sent.size(), 1u) << c.value;
        const auto items = Items(g_sent[0]);
        EXPECT_EQ(Value(items, 'D'), c.display) << c.value;
        const Item* e = Find(items, 'e');
        if (c.balance) {
            ASSERT_NE(e, nullptr) << c.value;
            EXPECT_EQ(e->value, c.balance) << c.value;
        }
        if (!c.message.empty()) {
            EXPECT_EQ(g_messageText, c.message + std::string(kMessageTextSize - c.message.size(), ' '));
            EXPECT_EQ(g_messageRest, c.rest);
        }
    }
}

// Both texts exceed their places and are cut rather than refused. The host reference of 30
// characters is allowed because this is a refusal: an approved 0210 with ten characters there is
// dropped. The record keeps the first nine.
TEST_F(HostAnswerTest, LongHostTextsAreCutToTheirRoom)
{
    const std::string nsu = Inject();
    Answer a = Declined(nsu, "05");
    a.fields[62] = "T" + std::string(400, 'y');
    a.fields[127] = std::string(30, '7');
    Send(a);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(Value(Items(g_sent[0]), 'D'), std::string(kDisplayTextRoom, 'y'));
    EXPECT_EQ(LOGTEXT(Record(nsu).main.hostNsu), "777777777");
}

TEST_F(HostAnswerTest, NetworkCodeOfBit70)
{
    // Two values of bit 70 have a code of their own, 3 for "001" and 4 for "002"; another one
    // gives 255. The code is read from the work area, where it remains after the answer has been
    // handled.
    for (auto [value, code] : std::vector<std::pair<const char*, uint8_t>>{{"001", 3}, {"002", 4}, {"123", 255}}) {
        Exchange x;
        x.code = kLogCodeOpening;
        x.mti = "0800";
        Answer a = Declined(Inject(x), "05", "0810");
        a.fields[70] = value;
        Send(a);
        EXPECT_EQ(HostAnswer().networkCode, code) << value;
    }
}

// ----- handlers -----------------------------------------------------------------------------------

TEST_F(HostAnswerTest, DeclinedAnswerFinishesTheRecordWithoutApprovalItem)
{
    // A refused sale needs no confirmation from the terminal, so the record is finished at once
    // and the 'Z' item, which marks an approval, is left out.
    const std::string nsu = Inject();
    Send(Declined(nsu, "51"));
    const auto rec = Record(nsu);
    EXPECT_EQ(rec.main.state, kLogStateFinished);
    EXPECT_EQ(LOGTEXT(rec.main.responseCode), "51");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], 51);
    EXPECT_EQ(Find(Items(g_sent[0]), 'Z'), nullptr);
    EXPECT_EQ(Value(Items(g_sent[0]), 'H').substr(0, 2), "51");
}

TEST_F(HostAnswerTest, SecondAnswerForAFinishedExchangeOnlyWritesStatistics)
{
    Exchange x;
    // Inject still adds a timeout entry, so the answer is matched as usual; it is the state read
    // from the record that stops it. The empty host NSU at the end shows that the record was not
    // rewritten with the second answer's data. The statistics line differs too: result '2', the
    // answer's own MTI and no date.
    x.state = kLogStateAnswered;  // the first answer was handled
    const std::string nsu = Inject(x);
    Send(Approved(nsu));
    EXPECT_TRUE(g_sent.empty());
    ASSERT_EQ(g_stats.size(), 1u);
    EXPECT_EQ(g_stats[0].result, '2');
    EXPECT_EQ(g_stats[0].mti, "0210");
    EXPECT_EQ(g_stats[0].date, "");
    EXPECT_EQ(Record(nsu).main.state, kLogStateAnswered);
    EXPECT_EQ(LOGTEXT(Record(nsu).main.hostNsu), "");
}

TEST_F(HostAnswerTest, WithdrawalDeniedWithTheSwitchOn)
{
    // Byte 59 of the terminal record is the switch. With it on, code 87 to processing code 090000
    // becomes an approval of the purchase without the withdrawal: result 0, "00" in the record and
    // a 'Z' item, while the display still tells of the denied withdrawal.
    SetTerminalRecordByte(59, '1');
    Exchange x;
    x.processing = "090000";
    x.amount = "000000002500";  // the purchase without its withdrawal
    const std::string nsu = Inject(x);
    Answer a = Declined(nsu, "87");
    a.fields[3] = "090000";
    Send(a);
    ASSERT_EQ(g_sent.size(), 1u);
    const auto& r = g_sent[0];
    EXPECT_EQ(r[2], 0);
    const auto items = Items(r);
    EXPECT_EQ(Value(items, 'D'), "87 Saque negado ");
    ASSERT_NE(Find(items, 'Q'), nullptr);
    // The item is "010" followed by the twelve digits of the approved amount, here the one logged
    // with the request.
    EXPECT_EQ(Value(items, 'Q'), "010000000002500");
    // The tests hold the 'Q' item to the last place in the reply.
    EXPECT_EQ(items.back().tag, 'Q');
    EXPECT_NE(Find(items, 'Z'), nullptr);
    const auto rec = Record(nsu);
    EXPECT_EQ(rec.main.state, kLogStateAnswered);
    EXPECT_EQ(LOGTEXT(rec.main.responseCode), "00");
    EXPECT_EQ(LOGTEXT(rec.complement.hostAmount), "000000002500");
}

TEST_F(HostAnswerTest, ResponseCode73AnswersAsATimeOut)
{
    const std::string nsu = Inject();
    Send(Declined(nsu, "73"));
    ASSERT_EQ(g_sent.size(), 1u);
    // The code is not passed on as 73: the terminal gets the unavailable result and "TM" in the
    // answer block, as if no answer had come. The record is finished all the same.
    EXPECT_EQ(g_sent[0][2], kReplyUnavailable);
    const auto items = Items(g_sent[0]);
    EXPECT_EQ(Value(items, 'H').substr(0, 2), "TM");
    EXPECT_EQ(Value(items, '5'), "ECHO:");  // no host reference on a 73
    EXPECT_EQ(Record(nsu).main.state, kLogStateFinished);
}

TEST_F(HostAnswerTest, ChipAnswerCarriesTheR11Item)
{
    Exchange x;
    x.r11 = 1;
    const std::string nsu = Inject(x);
    Send(Declined(nsu, "05"));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(Value(Items(g_sent[0]), 'X'), "R1105" "0");
}

TEST_F(HostAnswerTest, ReplyNeverPassesItsLimitWithALongReceipt)
{
    g_fillReceiptBytes = 4000;
    // This first exchange is never answered; only its answer is copied into b, which then takes
    // the NSU of the second exchange.
    Answer a = Approved(Inject());
    a.fields[62] = "G" + std::string(150, 'g');  // approved, receipt built locally
    Exchange x;
    // The mandatory check wants 'F' on an approved 0210: use a 9210 instead (no such check).
    Answer b = a;
    b.mti = "9210";
    const std::string nsu = Inject(x);
    b.fields[11] = nsu;
    Send(b);
    ASSERT_EQ(g_sent.size(), 1u);
    const auto& r = g_sent[0];
    // The local receipt asks for 4000 bytes, more than a reply may carry. What gives way is the
    // receipt: the answer block and the approval item must still be there, since without them the
    // terminal could not complete the sale.
    EXPECT_LE(r.size(), kPosRequestMax);
    const auto items = Items(r);
    EXPECT_NE(Find(items, 'H'), nullptr);
    EXPECT_NE(Find(items, 'Z'), nullptr);
    EXPECT_EQ(g_receiptKind, 16);
    size_t lines = 0;
    for (const Item& i : items) lines += i.tag == 'I';
    EXPECT_GT(lines, 0u);
    // 4000 / 42 is 95 lines at most, so some but fewer than 95 lines must have reached the reply.
    EXPECT_LT(lines, 4000u / 42u);
}

TEST_F(HostAnswerTest, ConsultationOn393000WithCode31)
{
    // Code 31 has a text of its own for processing code 393000. Its 24 characters exceed the 16 of
    // the usual response texts and must arrive uncut.
    Exchange x;
    x.processing = "393000";
    const std::string nsu = Inject(x);
    Answer a = Declined(nsu, "31", "0110");
    a.fields[3] = "393000";
    Send(a);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(Value(Items(g_sent[0]), 'D'), "Emissor nao participante");
    EXPECT_EQ(Record(nsu).main.state, kLogStateFinished);
}

TEST_F(HostAnswerTest, PreAuthorisationAnswerCarriesTheAItem)
{
    const std::string nsu = Inject();
    Answer a = Approved(nsu, "0110");
    // The first character of bit 48 is dropped; the other eight head the 'A' item, followed by the
    // six characters of the authorisation and the nine of the host reference.
    a.fields[48] = "P12345678";
    Send(a);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(Value(Items(g_sent[0]), 'A'), "12345678" "A1B2C3" "000000777");
    EXPECT_EQ(Record(nsu).main.state, kLogStateFinished);  // every 0110
}

// The state of one log record at the moment a reply leaves (the record named by g_watchNsu).
std::string g_watchNsu;
// -1 means that no reply has left yet or that the record could not be read, so it cannot be taken
// for a state.
int g_watchedStateAtReply = -1;
// Stands in for the link's send. It reads the watched record from the log file before passing the
// reply to the usual recorder, so g_sent fills as in the other tests and the state kept is the one
// the file held before the terminal could know of the answer.
void KeepReplyAndWatchRecord(void* reply, uint16_t length)
{
    uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    g_watchedStateAtReply =
        ReadTerminalLog("EMP00001", main, complement, g_watchNsu.c_str(), "0305") == 0 ? main[kLogOffsetState] : -1;
    corvatest::KeepPosSend(reply, length);
}

// The cancelled transaction is marked before the terminal is told of its cancellation.
TEST_F(HostAnswerTest, ApprovedCancellationMarksTheCancelledTransaction)
{
    static const PosLinkOps kWatchingLink = {corvatest::NoPosOpen, corvatest::NoPosReceive, KeepReplyAndWatchRecord,
                                             nullptr, nullptr};
    SetPosLinkOps(&kWatchingLink);
    Exchange original;
    original.state = kLogStateFinished;
    const std::string originalNsu = Inject(original);
    g_watchNsu = originalNsu;
    g_watchedStateAtReply = -1;
    // The original sale is long settled and must not wait for an answer. Its entry is the only one
    // at this point, so it is at index 0; the cancellation is injected after it.
    RemoveTimeoutEntry(0);
    Exchange x;
    x.code = 27;
    x.mti = "0400";
    x.reference = originalNsu.c_str();
    x.document = "123456";
    x.cancelledDate = "0305101010";
    const std::string nsu = Inject(x);
    Answer a = Approved(nsu, "0410");
    a.fields.erase(62);
    // Bit 90 names the original transaction in 42 characters: MTI (4), NSU (6), date (4), time (6)
    // and 22 zeros.
    a.fields[90] = "0200" + originalNsu + "0305" + "101010" + std::string(22, '0');
    Send(a);
    ASSERT_EQ(g_sent.size(), 1u);
    const std::string h = Value(Items(g_sent[0]), 'H');
    ASSERT_EQ(h.size(), kAnswerBlockLength);
    // The document is filled with zeros on the left to nine characters and followed by the ten of
    // the cancelled transaction's date and time: the 19 places that are zeros for a sale.
    EXPECT_EQ(h.substr(42, 19), "000123456" "0305101010");
    EXPECT_EQ(Record(nsu).main.state, kLogStateFinished);
    const auto cancelled = Record(originalNsu);
    EXPECT_EQ(cancelled.main.state, kLogStateCancelled);
    EXPECT_EQ(LOGTEXT(cancelled.main.referenceNsu), nsu);
    // The final state of the file would be the same in either order; only the state seen as the
    // reply left proves that the mark came first.
    EXPECT_EQ(g_watchedStateAtReply, kLogStateCancelled);
}

// A transaction is marked cancelled by one cancellation only: an approval that finds it already
// marked by another cancellation leaves that mark (so that only the other's undo or
// non-confirmation gives it back), answers the terminal as usual, and tells the audit and the
// operator: the terminal, this cancellation's NSU and the transaction's.
TEST_F(HostAnswerTest, AnApprovedCancellationNeverOverwritesAnotherCancellationsMark)
{
    // The sale's state decides, not its reference. In the last row the reference still names
    // 999999 but the state is back to finished, so the new cancellation may mark it; in the two
    // rows before it the state is cancelled and the old mark stays.
    const struct Case {
        const char* name;
        uint8_t saleState;
        const char* markedBy;   // the NSU the sale's reference carries ("" none, "-" this cancellation's)
        uint8_t code;
        bool keptOther;         // the sale keeps the other cancellation's mark, and that is told
    } cases[] = {
        {"a confirmed sale", kLogStateFinished, "", 54, false},
        {"a sale cancelled by another", kLogStateCancelled, "999999", 54, true},
        {"a pre-authorisation cancelled by another", kLogStateCancelled, "999999", 26, true},
        {"a sale given back by another (state 4, its reference left)", kLogStateFinished, "999999", 35, false},
    };
    // The audit can be read once, since reading it closes it. The expected texts are gathered here
    // over both layouts and checked together at the end; each holds its own pair of NSUs, so one
    // case cannot satisfy another.
    std::vector<std::pair<std::string, bool>> told;  // the text, and whether it must be in the audit
    for (const bool l0502 : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(l0502 ? "L0502: " : "L0503: ") + c.name);
            Module().traits = l0502 ? &CorvanetL0502Traits() : &CorvanetL0503Traits();
            g_sent.clear();
            ResetRoutingTablesForTest();
            Exchange sale;
            sale.state = c.saleState;
            sale.reference = c.markedBy;
            const std::string saleNsu = Inject(sale);
            // Takes out the sale's own entry, which must be the first in the table; the
            // cancellation's is added below and is the one the answer is matched to.
            RemoveTimeoutEntry(0);
            Exchange x;
            x.code = c.code;
            x.mti = "0400";
            x.reference = saleNsu.c_str();
            x.document = "123456";
            x.cancelledDate = "0305101010";
            const std::string nsu = Inject(x);
            Answer a = Approved(nsu, "0410");
            a.fields.erase(62);
            Send(a);
            ASSERT_EQ(g_sent.size(), 1u) << "the terminal hears of its approved cancellation";
            EXPECT_EQ(g_sent[0][2], 0);
            EXPECT_EQ(Record(nsu).main.state, kLogStateFinished);
            const auto after = Record(saleNsu);
            EXPECT_EQ(after.main.state, kLogStateCancelled);
            // After an approval that found another's mark the reference must still be the old one;
            // otherwise it is the NSU of this cancellation. The state is cancelled in both cases,
            // so only the reference tells them apart.
            EXPECT_EQ(LOGTEXT(after.main.referenceNsu), c.keptOther ? std::string(c.markedBy) : nsu);
            const std::string text =
                "Cancelamento aprovado de trn ja cancelada T:TERM0001 N:" + nsu + " NSU trn:" + saleNsu;
            bool operatorTold = false;
            for (const std::string& m : fwtest::OperatorMessageTexts())
                operatorTold = operatorTold || m.find(text) == 0;
            EXPECT_EQ(operatorTold, c.keptOther);
            told.emplace_back(text, c.keptOther);
        }
    }
    Module().traits = &CorvanetL0503Traits();
    const auto audit = AuditTexts();
    for (const auto& [text, expected] : told) EXPECT_EQ(Holds(audit, text), expected) << text;
}

// An approved cancellation whose cancelled transaction cannot be marked (code 26 without its
// date, or a linked NSU the log does not hold) is still answered, and says so in the audit.
struct UnmarkedCancellation {
    const char* name;
    uint8_t code;
    const char* reference;
    const char* cancelledDate;
};

// Joins the fixture above with the parameter, so that each way of missing the cancelled
// transaction runs as a test of its own with a fresh log.
class ApprovedCancellationWithoutItsTransaction : public HostAnswerTest,
                                                  public ::testing::WithParamInterface<UnmarkedCancellation> {};

// The host has already approved, so the terminal must have its reply and the cancellation's record
// must be finished even though there is no transaction to mark. The audit line is then the only
// trace of what was not done.
TEST_P(ApprovedCancellationWithoutItsTransaction, StillAnswersAndAuditsIt)
{
    const UnmarkedCancellation& c = GetParam();
    Exchange x;
    x.code = c.code;
    x.mti = "0400";
    x.reference = c.reference;
    x.cancelledDate = c.cancelledDate;
    const std::string nsu = Inject(x);
    Answer a = Approved(nsu, "0410");
    a.fields.erase(62);
    Send(a);
    EXPECT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(Record(nsu).main.state, kLogStateFinished);
    EXPECT_TRUE(Holds(AuditTexts(), "Sem trn para mudar estado"));
}

// The names become part of the test names, for which gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(HostAnswer, ApprovedCancellationWithoutItsTransaction,
                         ::testing::Values(UnmarkedCancellation{"Code26WithoutTheCancelledDate", 26, "", ""},
                                           UnmarkedCancellation{"LinkedNsuNotInTheLog", 27, "000999", "0305101010"}),
                         [](const ::testing::TestParamInfo<UnmarkedCancellation>& i) { return i.param.name; });

TEST_F(HostAnswerTest, ReversalAnswers)
{
    Exchange x;
    x.code = kLogCodeReversal;
    x.mti = "0420";
    const std::string acknowledged = Inject(x);
    // Declined is used for its short form only; with "00" this is an acknowledgement.
    Answer ack = Declined(acknowledged, "00", "0430");
    ack.fields[127] = "000000001";  // an approval carries its host reference
    Send(ack);
    EXPECT_EQ(Record(acknowledged).main.state, kLogStateFinished);
    ASSERT_EQ(g_reversalRemovals.size(), 1u);
    EXPECT_EQ(g_reversalRemovals[0], acknowledged + "/0305");

    // A 9310 with "83": the reversal stays for a retry, the record unchanged.
    x.mti = "9300";
    const std::string retried = Inject(x);
    Send(Declined(retried, "83", "9310"));
    EXPECT_EQ(Record(retried).main.state, kLogStateSent);
    // Still the one removal from the first part: "83" must not take the reversal off the retry
    // list, or it would not be sent again.
    EXPECT_EQ(g_reversalRemovals.size(), 1u);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(HostAnswerTest, OfflineAdviceDeniedStaysApproved)
{
    Exchange x;
    x.code = kLogCodeOfflineApproved;
    x.mti = "0220";
    const std::string nsu = Inject(x);
    // The transaction was approved before the host was asked, so its refusal cannot undo it. The
    // record keeps "00" as its response, the host's "05" goes to a place of its own in the
    // complement, and an alert in the audit tells of the difference.
    Send(Declined(nsu, "05", "0230"));  // no mandatory-field check for advices
    const auto rec = Record(nsu);
    EXPECT_EQ(rec.main.state, kLogStateFinished);
    EXPECT_EQ(LOGTEXT(rec.main.responseCode), "00");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.complement.image + kComplementOffsetOfflineHostCode), 2),
              "05");
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(Holds(AuditTexts(), "ALERTA: Offline Negada pelo Autorizador [NSU:" + nsu + "][Resp:05]"));
}

// ----- layout L0502 ---------------------------------------------------------------------------------

const ModuleTraits& Layout(bool l0502)
{
    return l0502 ? CorvanetL0502Traits() : CorvanetL0503Traits();
}

// Each layout shows field 39 with its own texts; a code outside the table shows itself, and the
// texts for "58" by processing and internal code hold in both.
TEST_F(HostAnswerTest, ResponseCodeTextsOfEachLayout)
{
    struct Case {
        bool l0502;
        const char* code;
        const char* processing;
        uint8_t internal;
        const char* text;
    } cases[] = {
        {true, "51", "003000", 16, "51 Excede Limite"},
        {true, "06", "003000", 16, "06 "},
        {true, "96", "003000", 16, "96"},
        {true, "80", "003000", 16, "80"},
        {true, "05", "003000", 16, "05 Nao Autoriz. "},
        {true, "87", "003000", 16, "87 Nao Autoriz. "},
        {true, "91", "003000", 16, "91 Refaca Trans."},
        {true, "75", "003000", 16, "75"},  // the layout-L0503 table has it, this one not
        {true, "58", "003000", 0x12, "58 Nao autoriz. "},
        {true, "58", "900800", 16, "58 C.Barra inval"},
        {true, "58", "003000", 0x10, "58 Excede n. pre"},
        {false, "51", "003000", 16, "Saldo insuficie."},
        {false, "06", "003000", 16, "Erro "},
        {false, "96", "003000", 16, "Erro de sistema "},
        {false, "80", "003000", 16, "Trn n Existe bas"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.l0502 ? "L0502 " : "L0503 ") + c.code + " " + c.processing);
        Module().traits = &Layout(c.l0502);
        g_sent.clear();
        Exchange x;
        x.processing = c.processing;
        x.code = c.internal;
        Send(Declined(Inject(x), c.code));
        ASSERT_EQ(g_sent.size(), 1u);
        const auto items = Items(g_sent[0]);
        EXPECT_EQ(Value(items, 'D'), c.text);
        // With no bit 62 in the answer the 'e' item repeats the display text.
        EXPECT_EQ(Value(items, 'e'), c.text);
        EXPECT_EQ(g_sent[0][2], uint8_t(std::atoi(c.code)));
    }
}

TEST(L0502ResponseCodes, FortyRowsOfDistinctCodesAndShortTexts)
{
    const HostResponseTables& t = CorvanetL0502ResponseTables();
    ASSERT_EQ(t.codeCount, 40);
    // The pointers are compared, not the contents: both layouts must use the very same entries,
    // while their code texts differ.
    EXPECT_EQ(t.entries, CorvanetL0503ResponseTables().entries) << "the response entries are shared";
    EXPECT_EQ(t.entryCount, CorvanetL0503ResponseTables().entryCount);
    std::set<std::string> codes;
    for (int i = 0; i < t.codeCount; ++i) {
        EXPECT_EQ(std::strlen(t.codes[i].code), 2u) << i;
        EXPECT_LE(std::strlen(t.codes[i].text), 16u) << t.codes[i].code;
        // Each text begins with its own code, except the first row, whose text is that of an
        // approval. A row put before it would break both this check and the one on row 0 below.
        EXPECT_EQ(std::string(t.codes[i].text).substr(0, 2), i == 0 ? "Tr" : t.codes[i].code) << t.codes[i].code;
        codes.insert(t.codes[i].code);
    }
    // A set drops duplicates, so 40 here means that no code appears twice and hides a later row.
    EXPECT_EQ(codes.size(), 40u);
    EXPECT_STREQ(t.codes[0].text, "Transacao OK    ");
}

// The answer to a card-declined advice (0x82): the layout-L0502 module only takes its exchange
// out of the timeout table (record, statistics and pending-offline list untouched, no reply);
// the layout-L0503 module handles it in full.
TEST_F(HostAnswerTest, AdviceAnswerOfEachLayout)
{
    // The same answer is sent under both layouts. In both the timeout entry goes and no terminal
    // hears of it; the rest of the effects are expected in one and must be absent in the other,
    // which is why the lists are emptied for each round.
    for (bool l0502 : {true, false}) {
        SCOPED_TRACE(l0502 ? "L0502" : "L0503");
        Module().traits = &Layout(l0502);
        g_sent.clear();
        g_stats.clear();
        g_offlineRemovals.clear();
        Exchange x;
        x.code = kLogCodeCardDeclinedAdvice;
        x.mti = "0220";
        const std::string nsu = Inject(x);
        Answer a = Approved(nsu, "0230");
        a.fields.erase(62);  // neither layout checks the mandatory fields of an advice's answer
        Send(a);
        EXPECT_EQ(Timeouts().count, 0);
        const auto rec = Record(nsu);
        ASSERT_EQ(rec.rc, 0);
        EXPECT_TRUE(g_sent.empty());
        if (l0502) {
            EXPECT_EQ(rec.main.state, kLogStateSent);
            EXPECT_EQ(LOGTEXT(rec.main.responseCode), "");
            EXPECT_EQ(LOGTEXT(rec.main.hostNsu), "");
            EXPECT_TRUE(g_offlineRemovals.empty());
            EXPECT_TRUE(g_stats.empty());
        } else {
            EXPECT_EQ(rec.main.state, kLogStateFinished);
            EXPECT_EQ(LOGTEXT(rec.main.responseCode), "00");
            EXPECT_EQ(g_offlineRemovals, std::vector<std::string>{nsu});
        }
    }
}

// The answer to an offline transaction (0x83) in the layout-L0502 module: the host's code stays
// in the record as it came, the transaction leaves the pending-offline list, nothing goes to a
// terminal; an answer lacking the fields every other answer needs is handled all the same.
TEST_F(HostAnswerTest, L0502OfflineAnswerKeepsTheHostsCode)
{
    Module().traits = &CorvanetL0502Traits();
    struct Case {
        const char* mti;
        const char* code;
        bool bare;  // without bits 62 and 127
    } cases[] = {{"0230", "05", false}, {"0230", "00", true}, {"9090", "51", false}, {"9090", "00", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mti) + " " + c.code);
        g_sent.clear();
        g_offlineRemovals.clear();
        Exchange x;
        x.code = kLogCodeOfflineApproved;
        // The request has to fit the answer: 0220 is answered by 0230 and 9080 by 9090.
        x.mti = std::strcmp(c.mti, "0230") == 0 ? "0220" : "9080";
        const std::string nsu = Inject(x);
        Answer a = std::strcmp(c.code, "00") == 0 ? Approved(nsu, c.mti) : Declined(nsu, c.code, c.mti);
        if (c.bare) {
            a.fields.erase(62);
            a.fields.erase(127);
        }
        Send(a);
        EXPECT_EQ(Timeouts().count, 0);
        const auto rec = Record(nsu);
        EXPECT_EQ(rec.main.state, kLogStateFinished);
        EXPECT_EQ(LOGTEXT(rec.main.responseCode), c.code);
        // In the other layout a refused offline sale has the host's code here and "00" in the
        // record. This layout writes the code in the record itself, so these two bytes must remain
        // zero. The length is given because zeros would otherwise end the text.
        const uint8_t* kept = rec.complement.image + kComplementOffsetOfflineHostCode;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept), 2), std::string(2, '\0'));
        EXPECT_EQ(g_offlineRemovals, std::vector<std::string>{nsu});
        EXPECT_TRUE(g_sent.empty());
    }
    EXPECT_FALSE(Holds(AuditTexts(), "ALERTA: Offline Negada"));
}

// Tag 91 in field 55: the layout-L0502 module reads only whole pairs of hexadecimal digits
// (either case); the layout-L0503 module packs the text as it is, an odd count padded.
TEST_F(HostAnswerTest, Tag91OfEachLayout)
{
    // A tag is found by walking tag, length and value, not by searching for "91". In
    // "9F1003911122" the 91 is the first of three value bytes of tag 9F10, and in "9F9101AA" it is
    // the second byte of a two-byte tag, so neither counts. "9104AABBCCDD" is the tag with a
    // length of 4 and its four bytes.
    struct Case {
        const char* name;
        std::string bit55;
        int l0502, l0503;  // -1: not asked
    } cases[] = {
        {"tag 91", "9104AABBCCDD", 1, 1},
        {"lower case", "9104aabbccdd", 1, 1},
        {"behind another tag", "5F2A020986" "9104AABBCCDD", 1, 1},
        {"odd length", "9104AABBCCDD0", 0, 1},
        {"not hexadecimal", "9104AABBCCDG", 0, -1},
        {"a blank inside", "91 4AABBCCDD", 0, -1},
        {"91 inside another tag's value", "9F1003911122", 0, 0},
        {"91 as the second byte of a tag", "9F9101AA", 0, 0},
        {"no tag 91", "9F2701809F3602001A", 0, 0},
        {"one character", "9", 0, 0},
        {"empty", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = Declined("000001", "05");
        a.fields[55] = c.bit55;
        // Only the split runs here. ResponseHasTag91 reads field 55 from the work area, so one
        // split serves the question under both layouts.
        ASSERT_EQ(Split(a.Wire()), 1);
        Module().traits = &CorvanetL0502Traits();
        EXPECT_EQ(ResponseHasTag91(), c.l0502 == 1);
        Module().traits = &CorvanetL0503Traits();
        if (c.l0503 >= 0) {
            EXPECT_EQ(ResponseHasTag91(), c.l0503 == 1);
        }
    }
}

// A declined chip sale whose answer holds tag 91 is an approval for the 'Z' item; an odd field
// 55 holds none in the layout-L0502 module.
TEST_F(HostAnswerTest, L0502OddField55GivesNoApprovalItem)
{
    Module().traits = &CorvanetL0502Traits();
    // The two values differ by one trailing digit. The first is read as tag 91 and turns the
    // refusal "05" of a chip sale into an approval for this item; the second has 13 characters and
    // is not whole pairs, so the item must be absent.
    struct Case {
        const char* bit55;
        bool z;
    } cases[] = {{"9104AABBCCDD", true}, {"9104AABBCCDD0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit55);
        g_sent.clear();
        Exchange x;
        x.entryMode = "051";
        Answer a = Declined(Inject(x), "05");
        a.fields[55] = c.bit55;
        Send(a);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(Find(Items(g_sent[0]), 'Z') != nullptr, c.z);
    }
}

// An offline answer whose record cannot be written is audited and the transaction still leaves
// the pending-offline list (the record is written once the answer is in hand, after the read).
int FailLocks(int fd, int cmd, void* arg)
{
    // Only the two lock commands fail, with EIO; any other fcntl goes to the system as usual. A
    // log write that has to take its lock first therefore fails without the file being touched.
    if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
        errno = EIO;
        return -1;
    }
    return ::fcntl(fd, cmd, arg);
}

TEST_F(HostAnswerTest, L0502OfflineAnswerWhoseRecordCannotBeWrittenStillLeavesTheList)
{
    Module().traits = &CorvanetL0502Traits();
    Exchange x;
    x.code = kLogCodeOfflineApproved;
    x.mti = "0220";
    const std::string nsu = Inject(x);
    HostAnswerHooks hooks = RecordingHooks();
    // The issuer lookup is called during the handling, after the record has been read. Setting the
    // failure there lets the read succeed and the later write fail, which a failure set before
    // Send would not allow.
    hooks.findIssuerEntry = [](CompanyTableEntry*, const char*) { nv_sys.fcntl = FailLocks; };
    SetHostAnswerHooks(&hooks);
    Send(Declined(nsu, "05", "0230"));
    // The real calls must be back before the record is read for the checks.
    NV_SyscallReset();
    EXPECT_EQ(Record(nsu).main.state, kLogStateSent);
    EXPECT_EQ(g_offlineRemovals, std::vector<std::string>{nsu});
    EXPECT_TRUE(g_sent.empty());
    const auto texts = AuditTexts();
    const auto failure = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("Erro GravaLog off") != std::string::npos;
    });
    ASSERT_NE(failure, texts.end());
    // The audit line must also name the routine it comes from, so that this failure can be told
    // from the other log write failures.
    EXPECT_NE(failure->find("TrataRespOffline"), std::string::npos) << *failure;
}

}  // namespace

// ----- handler roads, one by one --------------------------------------------------------------------

namespace {

struct ReceiptCall {
    std::string text;
    int copies;
};
// The calls for the host's receipt in order, with the number of copies asked for. A reduced second
// copy shows as a second call and not as a larger number.
std::vector<ReceiptCall> g_hostReceipts;
int g_copySeparators = 0;
int g_receiptCopies = 0;

HostAnswerHooks ReceiptRecordingHooks()
{
    // Starts from the common set, so statistics and removals are recorded in these tests too.
    HostAnswerHooks h = RecordingHooks();
    h.appendHostReceiptText = [](const char* text, size_t length, int copies) {
        g_hostReceipts.push_back({std::string(text, length), copies});
    };
    h.appendCopySeparator = [] { ++g_copySeparators; };
    h.writeReceiptCopy = [] { ++g_receiptCopies; };
    return h;
}

class HostAnswerRoadTest : public HostAnswerTest {
protected:
    void SetUp() override
    {
        // The base SetUp installs its own hooks, so the fuller set has to be put in place after
        // it.
        HostAnswerTest::SetUp();
        g_hostReceipts.clear();
        g_copySeparators = 0;
        g_receiptCopies = 0;
        const HostAnswerHooks hooks = ReceiptRecordingHooks();
        SetHostAnswerHooks(&hooks);
    }
};

}  // namespace

// 9070, 9510 and 9610: the state by the code (9610 always finishes the record), the host's
// receipt taken by 9510 always and by 9610 only when the host sends it, and the answer block
// without the approval item.
TEST_F(HostAnswerRoadTest, SummaryAnswers)
{
    // A null bit62 sends the answer without that field. The 9510 row takes a receipt that begins
    // with 'R', while of the two 9610 rows the text beginning with 'T' is not taken as a receipt
    // and the one beginning with 'F' is. An approved 9610 finishes its record, where the other two
    // leave it answered.
    struct Case {
        const char* mti;
        const char* request;
        const char* code;
        const char* bit62;
        uint8_t state;
        size_t hostReceipts;
    } cases[] = {
        {"9070", "9060", "00", nullptr, kLogStateAnswered, 0},
        {"9070", "9060", "05", nullptr, kLogStateFinished, 0},
        {"9510", "9500", "00", "Rlinhas", kLogStateAnswered, 1},
        {"9610", "9600", "00", "Texto", kLogStateFinished, 0},
        {"9610", "9600", "00", "Fcupom", kLogStateFinished, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mti) + " " + c.code + " " + (c.bit62 ? c.bit62 : "-"));
        g_sent.clear();
        g_stats.clear();
        g_hostReceipts.clear();
        Exchange x;
        x.mti = c.request;
        const std::string nsu = Inject(x);
        Answer a = Declined(nsu, c.code, c.mti);
        // These answers are sent without a processing code, so the handler must manage without
        // one.
        a.fields.erase(3);
        a.fields[127] = "000000123";
        if (c.bit62) a.fields[62] = c.bit62;
        Send(a);
        EXPECT_EQ(Record(nsu).main.state, c.state);
        ASSERT_EQ(g_stats.size(), 1u);
        EXPECT_EQ(g_stats[0].result, '0');
        EXPECT_EQ(g_stats[0].mti, c.request);
        ASSERT_EQ(g_hostReceipts.size(), c.hostReceipts);
        if (c.hostReceipts) {
            EXPECT_EQ(g_hostReceipts[0].copies, 2);
        }
        ASSERT_EQ(g_sent.size(), 1u);
        const auto items = Items(g_sent[0]);
        EXPECT_EQ(Value(items, 'H').substr(0, 2), c.code);
        EXPECT_EQ(Value(items, 'H').substr(12, 9), "000000123");
        EXPECT_EQ(Find(items, 'Z'), nullptr);
    }
}

// "87" on a balance inquiry with the terminal's switch and the record's balance flag on: a
// partial approval for the balance available (characters 9 to 20 of bit 54).
TEST_F(HostAnswerRoadTest, BalanceApprovalOnCode87)
{
    // Both switches must be on. In the second and third row one of them is '0', and the answer is
    // then an ordinary refusal with result 87, no 'Q' item and a finished record.
    struct Case {
        char terminal60;
        char balanceSwitch;
        bool approved;
    } cases[] = {{'1', '1', true}, {'0', '1', false}, {'1', '0', false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.terminal60) + c.balanceSwitch);
        g_sent.clear();
        SetTerminalRecordByte(60, c.terminal60);
        Exchange x;
        x.processing = "183000";
        x.balanceSwitch = c.balanceSwitch;
        const std::string nsu = Inject(x);
        Answer a = Declined(nsu, "87");
        a.fields[3] = "183000";
        // Eight characters of description and then the amount, so the twelve digits from the ninth
        // character on, 000000012345, are the balance that becomes the approved amount.
        a.fields[54] = "0000C986" "000000012345";
        Send(a);
        ASSERT_EQ(g_sent.size(), 1u);
        const auto items = Items(g_sent[0]);
        const auto rec = Record(nsu);
        if (c.approved) {
            EXPECT_EQ(g_sent[0][2], 0);
            EXPECT_EQ(Value(items, 'D'), "Aprov. Sdo. Disp");
            EXPECT_EQ(Value(items, 'Q'), "010000000012345");
            EXPECT_EQ(items.back().tag, 'Q');
            EXPECT_EQ(rec.main.state, kLogStateAnswered);
            EXPECT_EQ(LOGTEXT(rec.main.responseCode), "00");
            EXPECT_EQ(LOGTEXT(rec.complement.hostAmount), "000000012345");
            // The amount of the record itself is replaced by the balance, so what is later read
            // from the log is what was really approved and not what was asked for.
            EXPECT_EQ(LOGTEXT(rec.main.amount), "000000012345");
        } else {
            EXPECT_EQ(g_sent[0][2], 87);
            EXPECT_EQ(Find(items, 'Q'), nullptr);
            EXPECT_EQ(rec.main.state, kLogStateFinished);
            EXPECT_EQ(LOGTEXT(rec.main.responseCode), "87");
        }
    }
}

// A 0110: the authorisation character of bit 62 'A' heads the answer block of an approved
// "393000"; a consultation ("383000") shows "Transacao OK" and carries bit 62 without its first
// character as the host receipt item.
TEST_F(HostAnswerRoadTest, ConsultationAnswers)
{
    {
        Exchange x;
        x.processing = "393000";
        const std::string nsu = Inject(x);
        Answer a = Approved(nsu, "0110");
        a.fields[3] = "393000";
        a.fields[62] = "AKSaldo liberado";
        Send(a);
        ASSERT_EQ(g_sent.size(), 1u);
        const auto items = Items(g_sent[0]);
        // Of "AKSaldo liberado" the 'K' takes the place of the response code in the answer block,
        // with a blank behind it, and the text after it goes to the display.
        EXPECT_EQ(Value(items, 'H').substr(0, 2), "K ");
        EXPECT_EQ(Value(items, 'D'), "Saldo liberado");
        EXPECT_EQ(Find(items, 'X'), nullptr);
    }
    {
        g_sent.clear();
        Exchange x;
        x.processing = "383000";
        const std::string nsu = Inject(x);
        Answer a = Approved(nsu, "0110");
        a.fields[3] = "383000";
        a.fields[62] = "MLinha 1 da consulta";
        Send(a);
        ASSERT_EQ(g_sent.size(), 1u);
        const auto items = Items(g_sent[0]);
        EXPECT_EQ(Value(items, 'D'), "Transacao OK");
        // Only the leading 'M' is dropped. The item comes in the form with the two-byte length,
        // which Items recognises by the '0' before the text.
        EXPECT_EQ(Value(items, 'X'), "Linha 1 da consulta");
        EXPECT_EQ(Record(nsu).main.state, kLogStateFinished);
    }
}

// A record whose establishment is not in the table: a sale answer is dropped (no statistics, no
// reply); a 0110 goes on without it.
TEST_F(HostAnswerRoadTest, AnswerWithoutEstablishment)
{
    Exchange x;
    // The record is still stored in the log of EMP00001 and the timeout entry names that company,
    // so both are found. What fails is the search for the company named inside the record.
    x.company = "EMP00099";
    const std::string sale = Inject(x);
    Send(Approved(sale));
    EXPECT_TRUE(g_stats.empty());
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(Holds(AuditTexts(), "Empresa nao existe"));

    const std::string inquiry = Inject(x);
    Send(Declined(inquiry, "05", "0110"));
    ASSERT_EQ(g_stats.size(), 1u);
    EXPECT_EQ(g_sent.size(), 1u);
}

// The '$' item of a code 0x40 sale that has a receipt, and the approval item of a declined chip
// sale whose answer holds tag 91.
TEST_F(HostAnswerRoadTest, AmountItemAndChipApproval)
{
    // Two lines of 42 bytes, enough for the reply to have a receipt.
    g_fillReceiptBytes = 84;
    Exchange x;
    x.code = 0x40;
    x.amount = "000000004200";
    Answer a = Approved(Inject(x), "9210");
    a.fields.erase(62);  // the receipt is built here
    Send(a);
    ASSERT_EQ(g_sent.size(), 1u);
    // "01" and the twelve digits of the amount logged with the request.
    EXPECT_EQ(Value(Items(g_sent[0]), '$'), "01" "000000004200");

    g_sent.clear();
    Exchange chip;
    // Entry mode "051" marks the sale as made with the chip; with it, tag 91 in field 55 gives the
    // approval item although the code is "05".
    chip.entryMode = "051";
    Answer b = Declined(Inject(chip), "05");
    b.fields[55] = "9104AABBCCDD";
    Send(b);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_NE(Find(Items(g_sent[0]), 'Z'), nullptr);
}

// 0410 with the host's receipt: one copy, and a reduced second copy behind a separator when the
// establishment asks for it; two copies when it prints the customer's receipt.
TEST_F(HostAnswerRoadTest, CancellationReceiptCopies)
{
    CompanyTableEntry& e = Establishments().entries[0];
    struct Case {
        // A customer receipt gives one call for two copies. Without it there is one copy, and the
        // reduced ticket adds a second call with a separator before it, so the copies of the first
        // call stay at 1.
        int customer;
        bool reduced;
        size_t calls;
        int copies;
        int separators;
    } cases[] = {{1, false, 1, 2, 0}, {0, false, 1, 1, 0}, {0, true, 2, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.customer * 10 + c.reduced);
        g_hostReceipts.clear();
        g_copySeparators = 0;
        e.printCustomerReceipt = c.customer;
        // The next line writes through this pointer, so the test stops here if the establishment
        // was loaded without its acquirer part.
        ASSERT_NE(e.acquirerConfig, nullptr);
        e.acquirerConfig->reducedTicket = c.reduced ? 1 : 0;
        Exchange x;
        x.code = 27;
        x.mti = "0400";
        Answer a = Approved(Inject(x), "0410");
        Send(a);
        ASSERT_EQ(g_hostReceipts.size(), c.calls);
        EXPECT_EQ(g_hostReceipts[0].copies, c.copies);
        EXPECT_EQ(g_copySeparators, c.separators);
    }
}

// The reply to an offline sale approved here: result 0, "Transacao aceita", the answer block
// without host reference, the approval item dated by the record, and an R11 item "00".
TEST_F(HostAnswerRoadTest, OfflineApprovedReply)
{
    // No exchange and no log entry are made: the reply is built from the two encoded blocks alone.
    // The date 0307 is not that of the fixture's clock, so finding it in the 'H' and 'Z' items
    // shows that it comes from the record.
    TransactionLogRecord r = {};
    SetLogText(r.terminalId, sizeof r.terminalId, "TERM0001");
    SetLogText(r.terminalNumber, sizeof r.terminalNumber, "012");
    SetLogText(r.company, sizeof r.company, "EMP00001");
    SetLogText(r.establishment, sizeof r.establishment, kEstab);
    SetLogText(r.responseCode, sizeof r.responseCode, "00");
    SetLogText(r.date, sizeof r.date, "0307");
    SetLogText(r.time, sizeof r.time, "111213");
    SetLogText(r.nsu, sizeof r.nsu, "000321");
    r.code = kLogCodeOfflineApproved;
    uint8_t main[kLogRecordSize], complement[kLogComplementSize];
    EncodeLogRecord(r, main);
    TransactionLogComplement c = {};
    EncodeLogComplement(c, complement);
    {
        ModuleMutexHold hold;
        ReplyOfflineApproved(main, complement);
    }
    ASSERT_EQ(g_sent.size(), 1u);
    const auto& reply = g_sent[0];
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(reply[3], kLogCodeOfflineApproved);
    const auto items = Items(reply);
    EXPECT_EQ(Value(items, 'D'), "Transacao aceita");
    const std::string h = Value(items, 'H');
    ASSERT_EQ(h.size(), kAnswerBlockLength);
    EXPECT_EQ(h.substr(0, 12), "00" "0307" "111213");
    // No host has answered, so the nine places of its reference are zeros.
    EXPECT_EQ(h.substr(12, 9), "000000000");
    EXPECT_EQ(h.substr(77, 6), "000321");
    EXPECT_EQ(Value(items, 'Z'), "0307" "000321" "05");
    EXPECT_EQ(Value(items, 'X'), "R1100" "0");
}

// An answer to an offline sale's advice resumes the request its terminal parked for the send.
TEST_F(HostAnswerRoadTest, OfflineAnswerResumesTheParkedRequest)
{
    Exchange x;
    x.code = kLogCodeOfflineApproved;
    x.mti = "0220";
    const std::string nsu = Inject(x);
    // A request of the header alone is enough: the terminal and the company are what ties the
    // parked request to the advice being answered.
    std::vector<uint8_t> request(kPosHeaderSize, 0);
    std::memcpy(&request[kPosHdrTerminalId], "TERM0001", 8);
    std::memcpy(&request[kPosHdrCompanyCode], "EMP00001", 8);
    ASSERT_EQ(ParkRequest(OfflineWaitTable(), "EMP00001", "TERM0001", request.data(), request.size()), 1);
    Send(Approved(nsu, "0230"));
    // The parked request must have left the table, and the advice must have been settled as well:
    // one removal from the pending list and a finished record.
    EXPECT_EQ(OfflineWaitTable().count, 0);
    EXPECT_EQ(g_offlineRemovals, std::vector<std::string>{nsu});
    EXPECT_EQ(Record(nsu).main.state, kLogStateFinished);
}

// A record that cannot be rewritten is audited with the handler's number and the terminal still
// gets its reply.
TEST_F(HostAnswerRoadTest, RewriteFailureIsAuditedAndTheReplyGoesOut)
{
    // The number in the audit text tells which handler failed to write: 6 for sales, 7 for
    // cancellations, 8 for reversals, 10 for the 9070 summary and 11 for the 0110. A reversal has
    // no terminal waiting, so it is the one row without a reply.
    struct Case {
        const char* mti;
        const char* request;
        uint8_t code;
        const char* text;
        bool reply;
    } cases[] = {
        {"0210", "0200", 16, "Erro GravaLog [6]", true},   {"9210", "9200", 16, "Erro GravaLog [6]", true},
        {"0410", "0400", 27, "Erro GravaLog [7]", true},   {"0110", "0100", 16, "Erro GravaLog [11]", true},
        {"9070", "9060", 16, "Erro GravaLog [10]", true},  {"0430", "0420", kLogCodeReversal, "Erro GravaLog [8]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mti);
        g_sent.clear();
        Exchange x;
        x.code = c.code;
        x.mti = c.request;
        const std::string nsu = Inject(x);
        HostAnswerHooks hooks = ReceiptRecordingHooks();
        // The failure begins at the issuer lookup, when the record has been read and matched. Set
        // any earlier it would stop the answer at the read, and the rewrite would not be reached.
        hooks.findIssuerEntry = [](CompanyTableEntry*, const char*) { nv_sys.fcntl = FailLocks; };
        SetHostAnswerHooks(&hooks);
        // Kept before Send, while the working call is still in place, because the hook replaces it
        // during the handling. It has to be back before Record reads the file and before the next
        // case injects its exchange.
        const auto fcntlBefore = nv_sys.fcntl;
        Send(Approved(nsu, c.mti));
        nv_sys.fcntl = fcntlBefore;  // the fixture's clock stays
        const auto rec = Record(nsu);
        EXPECT_EQ(rec.rc, 0);
        // The rewrite failed, so the record still says sent although the terminal has had its
        // answer.
        EXPECT_EQ(rec.main.state, kLogStateSent);
        EXPECT_EQ(g_sent.size(), c.reply ? 1u : 0u);
    }
    const auto texts = AuditTexts();
    for (const Case& c : cases) EXPECT_TRUE(Holds(texts, c.text)) << c.mti;
}
