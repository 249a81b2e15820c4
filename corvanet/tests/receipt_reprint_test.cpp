// The receipt reprint (240, sub-code 26) against a real transaction log and receipt copy file,
// the reprint mark, the day windows and the clean-up of old receipt and control files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "card_tables_fixture.h"
#include "field_builder_sources.h"
#include "host_answer.h"
#include "log_test_support.h"
#include "module_config.h"
#include "receipt_reprint.h"
#include "receipts.h"
#include "reprint_service.h"

namespace {

using cardtest::Request;

// The length byte counts the tag and the text but not itself: 0x27 is 39, the 'I' plus 38
// characters (14 blanks, the 10 of the word, 14 blanks). The whole mark therefore takes 40 bytes.
const std::string kMark = std::string("\x27" "I") + std::string(14, ' ') + "REIMPRESSO" + std::string(14, ' ');

// Builds one item in the receipt's form: a length byte, the tag, then the text. "LINHA" gives a
// length of 6, and the '/' separator with its empty text a length of 1. The length must fit in one
// byte, so the text may have at most 254 characters.
std::string Line(char tag, const std::string& text)
{
    return std::string(1, char(text.size() + 1)) + tag + text;
}

// Returns the marked copy of the lines, cut to the length that MarkReceiptReprint reports. The
// buffer has to hold the marks as well: four "LINHA" lines are 28 bytes and grow to 68 with their
// mark, well within the 176 given here.
std::string Mark(const std::string& lines, int n = 4)
{
    std::vector<uint8_t> out(lines.size() * 4 + 64);
    const size_t used = MarkReceiptReprint(reinterpret_cast<const uint8_t*>(lines.data()), lines.size(), n,
                                           out.data(), out.size());
    return std::string(reinterpret_cast<const char*>(out.data()), used);
}

TEST(ReprintMark, RunsOfFourLinesGetOneMarkEach)
{
    const std::string i = Line('I', "LINHA");
    const std::string sep = Line('/', "");
    struct Case {
        std::string lines;
        std::string marked;
    };
    // A separator restarts the count, so three lines on either side of it get no mark although
    // they are six in all. In a block of six, the mark follows the fourth line and the last two go
    // without. In the last case the length byte promises 48 bytes where only 6 follow, so that
    // line is dropped and the two whole ones stay.
    const Case cases[] = {
        {i + i + i + sep + i + i + i, i + i + i + sep + i + i + i},
        {i + i + i + i, i + i + i + i + kMark},
        {i + i + i + i + i + i + sep + i + i + i + i, i + i + i + i + kMark + i + i + sep + i + i + i + i + kMark},
        {"", ""},
        // A line running past the end ends the copy.
        {i + i + std::string("\x30" "Ishort"), i + i},
    };
    for (const Case& c : cases) EXPECT_EQ(Mark(c.lines), c.marked);
    // No room for the mark: the lines alone.
    std::vector<uint8_t> out(4 * i.size());
    // The output holds exactly these 28 bytes. The mark's 40 do not fit, and the result must then
    // be the plain length, not a failure or a partial mark.
    const std::string four = i + i + i + i;
    EXPECT_EQ(MarkReceiptReprint(reinterpret_cast<const uint8_t*>(four.data()), four.size(), 4, out.data(), out.size()),
              four.size());
}

TEST(ReprintWindow, DatesAreCompletedWithTheNearestPastYear)
{
    struct Case {
        int year, month, day;
        int days;
        const char* ddmm;
        int within;
    };
    // The dates are day then month. On 1 January 2025 "3112" means 31 December 2024, one day back:
    // inside a window of 5 days, outside one of 0. On 5 March 2024 a window of 30 days reaches
    // back to 4 February, since that February has 29 days. "0603" is taken as 6 March 2023, 365
    // days back, so only the window of 400 holds it. An impossible day or a non-digit is never
    // within the window.
    const Case cases[] = {
        {2025, 1, 1, 5, "3112", 1},    // 31 December of the year before
        {2025, 1, 1, 0, "3112", 0},
        {2025, 1, 1, 0, "0101", 1},
        {2024, 3, 5, 30, "0502", 1},
        {2024, 3, 5, 30, "0302", 0},
        {2024, 3, 5, 30, "0402", 1},   // the cut-off day itself
        {2024, 3, 5, 30, "0603", 0},   // tomorrow is a year ago
        {2024, 3, 5, 400, "0603", 1},
        {2024, 3, 5, 30, "3202", 0},
        {2024, 3, 5, 30, "ab03", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsWithinDaysAt(fwtest::LocalSeconds(c.year, c.month, c.day, 12, 0, 0), c.days, c.ddmm), c.within)
            << c.ddmm << " on " << c.year << "-" << c.month << "-" << c.day << " within " << c.days;
}

// ----- the reprint service -------------------------------------------------------------------------

struct Logged {
    // The defaults describe a transaction that can be reprinted: finished, answered "00", and of a
    // code whose receipt is rebuilt from the log. Each test changes just the fields it is about. A
    // receiptPosition of 0 means no copy record was kept.
    uint8_t code = 48;
    uint8_t state = kLogStateFinished;
    const char* response = "00";
    const char* host = "123456789";
    const char* company = "EMP00001";
    uint32_t receiptPosition = 0;
};

class ReceiptReprint : public logtest::LogFixture {
protected:
    // The base fixture comes first, then the configuration and the establishment table are emptied
    // before anything is put in them, so that nothing from an earlier test remains.
    void SetUp() override
    {
        LogFixture::SetUp();
        ResetModuleConfigForTest();
        ResetEstablishmentsForTest();
        InitEstablishmentTable();
        CompanyTableEntry* e = PrepareNewEstablishment("EMP00001");
        ASSERT_NE(e, nullptr);
        // The prepared entry is counted by hand here; PrepareNewEstablishment only hands it out.
        Establishments().count += 1;
        e->state = kEstabOpen;
        MutableConfig().reprintEnabled = 1;
        // With the tests' clock at 5 March 2024, ten days reach back to 24 February; the dates in
        // the requests below are chosen around that.
        MutableConfig().reprintDays = 10;
        NV_TraceInstallHandler(&cardtest::g_catcher);
        cardtest::g_caught.clear();
    }
    void TearDown() override
    {
        // The catcher writes to a list shared by the tests, so it is taken out before the other
        // state is reset.
        NV_TraceSetHandler(nullptr, nullptr, NV_TRACE_CMD_RESET);
        ResetRoutingForTest();
        ResetEstablishmentsForTest();
        ResetModuleConfigForTest();
        ClearTransactionContext();
        LogFixture::TearDown();
    }
    // Logs one transaction and returns its six-digit NSU. The insert gives the record its NSU,
    // date and time, writing them into the encoded bytes and the NSU also into the text returned.
    // mmdd is month then day, the reverse of the request's date; null logs it under the current
    // day.
    static std::string Put(const Logged& l, const char* mmdd = nullptr)
    {
        TransactionLogRecord r = {};
        SetLogText(r.terminalId, sizeof r.terminalId, "TERM0001");
        r.state = l.state;
        r.code = l.code;
        SetLogText(r.responseCode, sizeof r.responseCode, l.response);
        SetLogCardNumber(&r, "4111111111111111", nullptr);
        SetLogText(r.amount, sizeof r.amount, "000000001000");
        SetLogText(r.hostNsu, sizeof r.hostNsu, l.host);
        SetLogText(r.document, sizeof r.document, "4321");
        SetLogText(r.establishment, sizeof r.establishment, "123456789012345");
        r.moduleId = 5;
        SetLogText(r.company, sizeof r.company, l.company);
        uint8_t main[kLogRecordSize], complement[kLogComplementSize];
        EncodeLogRecord(r, main);
        TransactionLogComplement c = {};
        c.receiptPosition = l.receiptPosition;
        EncodeLogComplement(c, complement);
        char nsu[7] = "";
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_EQ(InsertTerminalLog("EMP00001", main, complement, mmdd, kLogFieldNsuText, nsu, kLogFieldNsu,
                                    main + kLogOffsetNsu, kLogFieldMmdd, main + kLogOffsetDate, kLogFieldHhmmss,
                                    main + kLogOffsetTime, 0),
                  0);
        return nsu;
    }
    // A receipt copy record of the lines for the host reference, written by the receipt layer;
    // its position.
    static uint32_t WriteCopy(const std::string& host, const std::string& lines, const char* mmdd = "0305")
    {
        std::filesystem::create_directories("log");
        HostAnswerWork& w = HostAnswer();
        std::memset(&w.log, 0, sizeof w.log);
        SetLogText(w.log.hostNsu, sizeof w.log.hostNsu, host.c_str());
        // The four characters of the date also appear in the copy file's name: "0305" leads to
        // log/tck_0305.005, which a test below opens directly.
        std::memcpy(w.log.date, mmdd, 4);
        std::memcpy(w.receipt, lines.data(), lines.size());
        w.receiptLength = uint16_t(lines.size());
        // Cleared first, so that the value returned can only come from this write and not from an
        // earlier one.
        w.complement.receiptPosition = 0;
        WriteReceiptCopy();
        return w.complement.receiptPosition;
    }
    // Sends one reprint request and returns the handler's result: 1 when a receipt was replied, 0
    // when refused. ddmm is day then month, so "0503" finds a transaction logged under "0305"; an
    // empty one leaves the date open. The request goes into the module's exchange area as well as
    // into the arguments, so both hold the same bytes.
    int Run(const std::string& document, const std::string& ddmm = "")
    {
        const std::vector<uint8_t> m = Request(240, {"26", "", document, ddmm});
        CorvanetModule& mod = Module();
        std::memset(mod.exchange.request, 0, sizeof mod.exchange.request);
        std::memcpy(mod.exchange.request, m.data(), m.size());
        mod.exchange.requestLength = m.size();
        // After a successful run these stay empty and Refusal() gives "/"; without the clearing,
        // the refusal of an earlier run would still show.
        std::memset(text_, 0, sizeof text_);
        std::memset(code_, 0, sizeof code_);
        logtest::g_replies.clear();
        return TrataReimpressaoCupom(m.data(), m.size(), text_, code_);
    }
    std::string Refusal() const { return std::string(text_) + "/" + code_; }
    // The reply's items after the header.
    static std::vector<std::string> Items(const std::vector<uint8_t>& reply)
    {
        // Each item keeps its length byte, so it can be compared with what Line() builds and
        // joined back into a run of lines. The walk starts after the 30-byte header and ends at a
        // zero length, at the end of the reply, or at an item that would run past it.
        std::vector<std::string> out;
        for (size_t at = 30; at < reply.size() && reply[at] != 0 && at + 1 + reply[at] <= reply.size();
             at += size_t(reply[at]) + 1)
            out.emplace_back(reinterpret_cast<const char*>(&reply[at]), size_t(reply[at]) + 1);
        return out;
    }

    char text_[kRefusalTextSize];
    char code_[3];
};

TEST_F(ReceiptReprint, RefusalsOfTheRequest)
{
    Put(Logged{});
    Logged declined;
    declined.host = "555";
    declined.response = "05";
    Put(declined);
    Logged sent;
    sent.host = "556";
    sent.state = kLogStateSent;
    Put(sent);
    Logged bill;
    bill.code = 100;
    bill.host = "557";
    Put(bill);
    struct Case {
        std::string document, ddmm;
        const char* refusal;
    };
    // The first document is on file, but 20 February is 14 days before 5 March, beyond the window
    // of 10. A declined and an unfinished transaction get the same answer as an unknown number.
    // The bill payment is found in the log and fails only at the next step, for want of its copy.
    const Case cases[] = {
        {"123456789", "2002", "Reimpressao vencida/FF"},
        {"999", "", "DOC inexistente/FF"},
        {"555", "", "DOC inexistente/FF"},
        {"556", "", "DOC inexistente/FF"},
        {"557", "", "Cupom inexistente/FF"},  // a bill payment without its copy record
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.document, c.ddmm), 0) << c.document;
        EXPECT_EQ(Refusal(), c.refusal) << c.document;
        EXPECT_TRUE(logtest::g_replies.empty());
    }
    // The same document without a date would be reprinted with the option on, so the refusal here
    // comes from the option alone.
    MutableConfig().reprintEnabled = 0;
    EXPECT_EQ(Run("123456789"), 0);
    EXPECT_EQ(Refusal(), "Operacao nao permitida/FF");
    EXPECT_FALSE(cardtest::g_caught.empty());
    EXPECT_EQ(cardtest::g_caught.back().kind, 'E');
    EXPECT_EQ(cardtest::g_caught.back().text, "Reimpressao nao habilitada");
}

TEST_F(ReceiptReprint, RebuiltReceiptAndItsCode)
{
    const std::string nsu = Put(Logged{});
    // A 12-digit document keeps its first 9.
    ASSERT_EQ(Run("123456789012", "0503"), 1) << Refusal();
    EXPECT_EQ(Context().TrnCode, 104);
    ASSERT_EQ(logtest::g_replies.size(), 1u);
    const std::vector<uint8_t>& reply = logtest::g_replies[0];
    EXPECT_EQ(reply[2], 0);
    const std::vector<std::string> items = Items(reply);
    ASSERT_GE(items.size(), 3u);
    // 0x0F is 15: the 'D' and the 14 characters of the message. The literal is split because D is
    // a hexadecimal digit and would otherwise be read as part of the escape.
    EXPECT_EQ(items.front(), std::string("\x0f" "D") + "Reimpressao OK");
    bool marked = false;
    for (const std::string& i : items)
        if (i.find("REIMPRESSO") != std::string::npos) marked = true;
    EXPECT_TRUE(marked);
    // The time was set by the insert, so the expected code has to take it from the stored record.
    const TransactionLogRecord r = ReadBack(nsu).main;
    const std::string code = items.back();
    // One length byte and the 86 (0x56) it announces: the tag 'H' and 85 characters. Among those,
    // the logged document "4321" is filled with zeros on the left to "004321".
    ASSERT_EQ(code.size(), 87u);
    EXPECT_EQ(code.substr(0, 2), std::string("\x56" "H"));
    EXPECT_EQ(code.substr(2), "00" "0305" + std::string(r.time, 6) + "123456789" "123456789012345" "004321" +
                                  std::string(19, '0') + "CORVANET        " + nsu + "05");
    // Record buffers are wiped.
    EXPECT_EQ(Module().logRecord[1][kLogOffsetCode], 0);
}

// A receipt rebuilt days later shows the transaction's own date, and no cryptogram: the one the
// field builders keep is that of the last chip message built, another transaction's.
TEST_F(ReceiptReprint, RebuiltReceiptShowsTheTransactionsDayAndNoOtherCryptogram)
{
    Put(Logged{}, "0303");
    // Plants a cryptogram that does not belong to the logged transaction; if the rebuilt receipt
    // took it from the kept values, an ARQC line would appear below.
    std::snprintf(MutableKeptBuilderValues().cryptogram, sizeof KeptBuilderValues().cryptogram, "FFEEDDCCBBAA9988");
    ASSERT_EQ(Run("123456789", "0303"), 1) << Refusal();
    std::string estab, arqc;
    for (const std::string& i : Items(logtest::g_replies.at(0))) {
        const std::string text = i.substr(2);
        if (text.rfind("ESTAB.: ", 0) == 0) estab = text;
        if (text.find("ARQC") != std::string::npos) arqc = text;
    }
    // The line shows the last nine of the establishment's 15 digits and the logged day, 3 March,
    // with its year completed, not the current 5 March.
    EXPECT_EQ(estab, "ESTAB.: 789012345            03.03.24");
    EXPECT_EQ(arqc, "");
    ResetFieldBuilderSourcesForTest();
}

// The states a logged transaction may be reprinted in: 4 and 132 in both builds, 135 (not
// confirmed after its answer) in the layout-L0503 build only.
TEST_F(ReceiptReprint, ReprintedStatesOfEachBuild)
{
    struct Case {
        const ModuleTraits& (*traits)();
        uint8_t state;
        const char* host;
        int reprinted;
    } const cases[] = {
        {CorvanetL0503Traits, kLogStateFinished, "601", 1},  {CorvanetL0503Traits, kLogStatePendingConfirmed, "602", 1},
        {CorvanetL0503Traits, 135, "603", 1},                {CorvanetL0503Traits, kLogStateSent, "604", 0},
        {CorvanetL0502Traits, kLogStateFinished, "601", 1},  {CorvanetL0502Traits, kLogStatePendingConfirmed, "602", 1},
        {CorvanetL0502Traits, 135, "603", 0},                {CorvanetL0502Traits, kLogStateSent, "604", 0},
    };
    // Both builds read the same four records, so only the rows of one build are logged; logging
    // all eight would put each host reference in the log twice.
    for (const Case& c : cases) {
        Logged l;
        l.state = c.state;
        l.host = c.host;
        if (c.traits == CorvanetL0503Traits) Put(l);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.traits().layout) + " state " + std::to_string(c.state));
        Module().traits = &c.traits();
        EXPECT_EQ(Run(c.host, "0503"), c.reprinted) << Refusal();
        EXPECT_EQ(Refusal(), c.reprinted ? "/" : "DOC inexistente/FF");
        EXPECT_EQ(logtest::g_replies.size(), size_t(c.reprinted));
    }
    // The traits pointer belongs to the shared module, so the build last set by the loop is not
    // left in place.
    Module().traits = &CorvanetL0503Traits();
}

TEST_F(ReceiptReprint, BillPaymentReceiptFromTheCopyFile)
{
    const std::string i = Line('I', "PAGAMENTO");
    const std::string lines = i + i + i + i + i + Line('/', "") + i + i + i + i;
    Logged bill;
    bill.code = 100;
    bill.host = "12345";
    // The copy has to be written before the transaction is logged, because its position is stored
    // in the log's complement and is the link between the two.
    bill.receiptPosition = WriteCopy("12345", lines);
    ASSERT_GT(bill.receiptPosition, 0u);
    Put(bill);
    // 5 digits stand for "000012345".
    ASSERT_EQ(Run("12345"), 1) << Refusal();
    const std::vector<std::string> items = Items(logtest::g_replies.at(0));
    std::string body;
    // The first item is the "Reimpressao OK" message and the last the receipt's code; what lies
    // between is the receipt itself.
    for (size_t k = 1; k + 1 < items.size(); ++k) body += items[k];
    EXPECT_EQ(body, i + i + i + i + kMark + i + Line('/', "") + i + i + i + i + kMark);

    // A copy record of another transaction, or with a stored length past 1500, is not this one's.
    Logged other = bill;
    // This record keeps the position of the first bill's copy but has another host reference. The
    // copy found there names "12345", so it must be refused although it can be read.
    other.host = "777";
    Put(other);
    EXPECT_EQ(Run("777"), 0);
    EXPECT_EQ(Refusal(), "Cupom inexistente/FF");
    // Opening for both input and output keeps the file's contents; output alone would empty it.
    std::fstream f("log/tck_0305.005", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    // The length is stored low byte first, ten bytes past the kept position: DD 05 is 0x05DD,
    // 1501, one more than the limit. Closing the file writes the change out before the next run
    // reads it.
    f.seekp(std::streamoff(bill.receiptPosition) + 10);
    f.put(char(0xDD));
    f.put(char(0x05));  // 1501
    f.close();
    EXPECT_EQ(Run("12345"), 0);
    EXPECT_EQ(Refusal(), "Cupom inexistente/FF");
}

// ----- clean-up ------------------------------------------------------------------------------------

class ReceiptCleanUp : public logtest::LogFixture {
protected:
    void SetUp() override
    {
        LogFixture::SetUp();
        ResetModuleConfigForTest();
        MutableConfig().controlFileDays = 3;
        MutableConfig().reprintDays = 10;
        MutableConfig().reprintEnabled = 1;
        std::filesystem::create_directories("log/controles/EMP00001");
    }
    void TearDown() override
    {
        ResetModuleConfigForTest();
        LogFixture::TearDown();
    }
    // The files are created during the test, so their age can only come from the month and day in
    // their names; the content does not matter.
    static void Touch(const std::string& path, size_t size = 100)
    {
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    }
    static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
};

TEST_F(ReceiptCleanUp, OldFilesGoReceiptFilesKeepTheirOwnWindow)
{
    // Today 5 March 2024: control files before 2 March go, receipt files before 24 February.
    const char* const controls[] = {"rsf_0301.005", "rsf_0302.005", "rsf_0305.005", "rsf_1231.005"};
    for (const char* c : controls) Touch(std::string("log/controles/EMP00001/") + c);
    Touch("log/controles/EMP00001/rsf_0301.0055");
    const char* const receipts[] = {"tck_0301.005", "tck_0223.005", "tck_1231.005"};
    for (const char* t : receipts) Touch(std::string("log/") + t, 9000);
    // The four are rsf_0301, rsf_1231, tck_0223 and tck_1231. "1231" counts as 31 December of the
    // year before, not as a day still to come. 2 March is the cut-off day itself and stays.
    EXPECT_EQ(CleanUpReceiptFiles(NowSeconds()), 4);
    EXPECT_FALSE(Exists("log/controles/EMP00001/rsf_0301.005"));
    EXPECT_TRUE(Exists("log/controles/EMP00001/rsf_0302.005"));
    EXPECT_TRUE(Exists("log/controles/EMP00001/rsf_0305.005"));
    EXPECT_FALSE(Exists("log/controles/EMP00001/rsf_1231.005"));
    EXPECT_TRUE(Exists("log/controles/EMP00001/rsf_0301.0055")) << "not a control file name";
    EXPECT_TRUE(Exists("log/tck_0301.005")) << "older than DiasArqEmv, within DiasReimpressao";
    EXPECT_FALSE(Exists("log/tck_0223.005"));
    EXPECT_FALSE(Exists("log/tck_1231.005"));

    // Without the reprint the receipt files stay.
    MutableConfig().reprintEnabled = 0;
    Touch("log/tck_0101.005");
    // The control files left by the first pass are all within their window, so nothing is removed,
    // even though the new receipt file is more than two months old.
    EXPECT_EQ(CleanUpReceiptFiles(NowSeconds()), 0);
    EXPECT_TRUE(Exists("log/tck_0101.005"));
}

TEST_F(ReceiptCleanUp, WipeFileZeroesEveryByte)
{
    // Two blocks of 4096 and 17 bytes more, so that a wipe working in whole blocks would be caught
    // missing the end or lengthening the file. The comparison below checks the size as well as the
    // zeros.
    Touch("log/wipe.bin", 4096 * 2 + 17);
    ASSERT_EQ(WipeFile("log/wipe.bin"), 0);
    std::ifstream in("log/wipe.bin", std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data, std::string(4096 * 2 + 17, '\0'));
    EXPECT_EQ(WipeFile("log/missing.bin"), -1);
}

TEST_F(ReceiptCleanUp, TheThreadMakesOnePass)
{
    Touch("log/tck_0101.005");
    StartReceiptCleanUp();
    // Waits for the thread to end, so that the check below sees the finished pass and needs no
    // delay.
    JoinReceiptCleanUp();
    EXPECT_FALSE(Exists("log/tck_0101.005"));
}

}  // namespace
