// The report of a chip transaction that the card refused: its content, the three rotating files,
// the card data kept out of it, and the dump of the chip data's objects.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "advice_report.h"
#include "transaction_log.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "trn_parameters.h"
#include "trn_requests.h"
#include "trn_test_support.h"

namespace {

// Builds a refused chip transaction from fixed card data and a single AID record, then compares
// what the module writes with literal text. The fixture fills the state behind Bank(), and the
// report is made from it, so a test that wants another terminal, card or chip data writes it there
// before the call. One test goes through report_chip_refused and checks the log record as well;
// two call WriteAdviceOfflineLog directly. The dump cases need no fixture and write to a memory
// stream.
const char kLabel[] = "500B564953412044454249544F";            // 50: "VISA DEBITO"
// Length 0x13 is 19 bytes, or 38 hexadecimal digits: the 37 characters of the track, with D as
// separator, and an F that fills the last byte.
const char kTrack57[] = "57135100000000000001D29122010000012345678F";
// Lengths must follow any edit of the values: object 70 announces 9 bytes, 5 for 9F36 (2 tag, 1
// length, 2 value) and 4 for 9F27. The second 9F27 shows that a repeated tag is dumped each time
// it occurs.
const char kChipData[] =
    "8407A0000000041010"
    "5F340101"
    "9505" "0000008000"
    "9F270180"
    "70099F360200019F270180"
    "9F0E0500000000009B02E800";

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each replacement is as long as the span it replaces, so the record keeps its size and the later
// offsets hold. "2841" is read back as TamTabela 284 and Id 1; "07A0000000041010" is the AID's
// length followed by its digits.
std::string AidRecord()
{
    std::string r(kAidRecordSize, '0');
    r.replace(0, 4, "2841");
    r.replace(8, 16, "07A0000000041010");
    r.replace(44, 16, "DEBITO PADRAO   ");
    r.replace(156, 8, "00001000");
    return r;
}

class AdviceReport : public trntest::TrnTree {
protected:
    void SetUp() override
    {
        TrnTree::SetUp();
        const std::string record = AidRecord();
        CompanyTableEntry& company = Bank().companies[0];
        company.tables.aids = static_cast<char*>(NV_MemMalloc(record.size()));
        // The record is copied without a terminator; its extent is known only from the record size
        // and aid_count.
        std::memcpy(company.tables.aids, record.data(), record.size());
        company.tables.aid_count = 1;
        SetRequest(banktest::Request({}, 1, 32));
        RequestContext& c = Bank().context;
        // Label and track go in front of the common objects; tests that rewrite chipData with
        // kChipData alone drop both.
        std::snprintf(c.chipData, sizeof c.chipData, "%s%s%s", kLabel, kTrack57, kChipData);
        std::strcpy(c.cardData, "5100000000000001=29122010000012345678");
        std::strcpy(c.amount, "000000001000");
    }
    static std::string Path(int number)
    {
        char path[256];
        // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
        EXPECT_EQ(AdviceReportPath("EMP00001", number, path, sizeof path), 1);
        return path;
    }
};

TEST_F(AdviceReport, RefusedChipTransactionIsLoggedAndReported)
{
    const std::string nsu = LogChipRefused();
    // Taken from the log record rather than a clock, so HoraTrans can be compared exactly:
    // "153042" must appear as 15:30:42.
    const std::string time(reinterpret_cast<const char*>(Bank().requestLog.main + kLogTime), 6);
    fwtest::FdCapture capture(1);
    ASSERT_EQ(report_chip_refused(Bank().request, Bank().workText), 28);
    char text[kPdvTextSize], code[3];
    MapErrorToPdvText(28, text, code);
    EXPECT_EQ(std::string(text).substr(0, 24), "Trans negada pelo Cartao");
    EXPECT_STREQ(code, "S4");

    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    // today_ has the day first and the log is looked up by month and day, so the pairs are
    // swapped: "2802" becomes "0228".
    const char mmdd[5] = {today_[2], today_[3], today_[0], today_[1], 0};
    ASSERT_EQ(read_log_record("EMP00001", main, complement, nsu.c_str(), mmdd), 0);
    EXPECT_EQ(main[kLogState], kTrnFinished);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(main + kLogResponseCode), 2), "28");

    const std::string report = Read(Path(1));
    struct stat st;
    ASSERT_EQ(stat(Path(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string rule = "----------------------------------------------\n";
    // Stops before the date and time, which differ on every run; the body below resumes at the
    // line break after them.
    const std::string head = rule + "LOG Transacao Recusada Advice/Offline - INICIO\n\nEMPRESA.....: EMP00001\n"
                                    "TERMINAL....: TERM0001\nDATA/HORA...: ";
    EXPECT_EQ(report.substr(0, head.size()), head);
    const std::string body =
        "\nPAN.........: 0001 (VISA DEBITO)\nPANseq......: 001\nNsuTarvo....: " + nsu + "\nHoraTrans...: " +
        time.substr(0, 2) + ":" + time.substr(2, 2) + ":" + time.substr(4, 2) +
        "\nIAC-Denial..: 0000000000\nTVR.........: 0000008000\nTSI.........: E800\n\nTAGs DE55\n"
        "Tag   57 13: *\n"
        "Tag   84 07: A0 00 00 00 04 10 10\n"
        "Tag   95 05: 00 00 00 80 00\n"
        "Tag 9F27 01: 80\n"
        "Tag 9F36 02: 00 01\n"
        "Tag 9F27 01: 80\n"
        "\nREGISTRO EMV (Tabela Dravonel)\nTamTabela.: 284\nId........: 1\n";
    EXPECT_NE(report.find(body), std::string::npos) << report;
    EXPECT_NE(report.find("Aid.......: 07 A0000000041010000000000000000000\n"), std::string::npos);
    EXPECT_NE(report.find("FloorLimit: 00001000\nReservado.: "), std::string::npos);
    EXPECT_NE(report.find("TipoTerm..: 00 (TerminalType)\n"), std::string::npos);
    const std::string tail = "ToGoOnDecl: 00\n\nLOG Transacao Recusada Advice/Offline - FIM\n" + rule;
    // Comparing the very end of the file also shows that nothing follows the closing rule.
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);

    // No digit of the card's track data, and its number only by its last four digits.
    EXPECT_EQ(report.find("5100000000000001"), std::string::npos);
    // These digits end the track both in cardData and in tag 57, so one search covers both
    // sources.
    EXPECT_EQ(report.find("12345678"), std::string::npos);
    // The D separator occurs only in the tag 57 form; cardData has '=' there.
    EXPECT_EQ(report.find("D2912"), std::string::npos);
    // The tags the module keeps leave the chip data before the dump.
    EXPECT_EQ(report.find("Tag   50"), std::string::npos);
    // Its value still reaches the report, as the PANseq line.
    EXPECT_EQ(report.find("Tag 5F34"), std::string::npos);
    EXPECT_EQ(report.find("Tag 9F0E"), std::string::npos);
}

TEST_F(AdviceReport, FourReportsKeepTheLastThree)
{
    const uint8_t main[kBankMainRecordSize] = {};
    for (const char* terminal : {"TERMINA1", "TERMINA2", "TERMINA3", "TERMINA4"}) {
        std::memcpy(Bank().request + kReqTerminalId, terminal, 8);
        // Written anew for each report, so that every one starts from whole chip data, with 5F34
        // present and tag 50 absent.
        std::snprintf(Bank().context.chipData, sizeof Bank().context.chipData, "%s", kChipData);
        WriteAdviceOfflineLog(Bank().request, AidRecord().c_str(), &Bank().context, main);
    }
    // Number 1 is the newest file; the fourth report pushes out that of TERMINA1.
    const char* expected[] = {"TERMINA4", "TERMINA3", "TERMINA2"};
    for (int number = 1; number <= 3; ++number) {
        const std::string report = Read(Path(number));
        EXPECT_NE(report.find(std::string("TERMINAL....: ") + expected[number - 1]), std::string::npos) << number;
        // First and last occurrence coincide only if the heading is not repeated, so a report
        // appended to an older one would fail here.
        EXPECT_EQ(report.find("LOG Transacao Recusada Advice/Offline - INICIO"),
                  report.rfind("LOG Transacao Recusada Advice/Offline - INICIO"))
            << "one report a file";
    }
    char path[256];
    // Only numbers 1 to 3 name a file, and a company code with a slash is refused, since it would
    // lead into another directory.
    EXPECT_EQ(AdviceReportPath("EMP00001", 4, path, sizeof path), 0);
    EXPECT_EQ(AdviceReportPath("EMP/0001", 1, path, sizeof path), 0);
    // Without tag 50 the PAN line ends at the four digits.
    EXPECT_NE(Read(Path(1)).find("PAN.........: 0001\nPANseq......: 001\n"), std::string::npos);
}

// The PAN line shows the card number's last four characters whether the terminal sent a track 2 or
// the typed number; a number shorter than four is right-aligned in blanks.
TEST_F(AdviceReport, PanLineByCardData)
{
    // Each expected line includes its line break, so a label or further digits after the four
    // characters would fail. The 19-digit number gives 1222, the characters just before '='.
    struct Case {
        const char* card;
        const char* line;
    } cases[] = {
        {"5100000000000001=29122010000012345678", "PAN.........: 0001\n"},
        {"4111111111111234", "PAN.........: 1234\n"},
        {"5111111111111111222=2912", "PAN.........: 1222\n"},
        {"12", "PAN.........:   12\n"},
    };
    const uint8_t main[kBankMainRecordSize] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        // Without tag 57 the chip data holds no card number, so the four characters can come only
        // from cardData.
        std::snprintf(Bank().context.chipData, sizeof Bank().context.chipData, "%s", kChipData);
        std::snprintf(Bank().context.cardData, sizeof Bank().context.cardData, "%s", c.card);
        WriteAdviceOfflineLog(Bank().request, AidRecord().c_str(), &Bank().context, main);
        EXPECT_NE(Read(Path(1)).find(c.line), std::string::npos) << Read(Path(1));
    }
}

TEST(AdviceDump, ObjectsOfTheChipData)
{
    struct Case {
        const char* what;
        std::string data;
        // 1 when the data is hexadecimal text, 0 when it is raw bytes.
        int hex;
        // In "9F27059501AA" tag 9F27 announces 5 bytes but only 3 follow, so the walk resumes
        // right after its length and reads 95 01 AA. Tags print in upper case, while hexadecimal
        // values keep the case they came in.
        std::string expected;
    } cases[] = {
        {"one- and two-byte tags end in the same column", "9F2701809505" "0000008000", 1,
         "Tag 9F27 01: 80\nTag   95 05: 00 00 00 80 00\n"},
        {"a constructed object's objects, then the next", "70099F360200019F2701809A03241214", 1,
         "Tag 9F36 02: 00 01\nTag 9F27 01: 80\nTag   9A 03: 24 12 14\n"},
        {"an object past the end is skipped after its length", "9F27059501AA", 1, "Tag   95 01: AA\n"},
        {"card data shows its length only", "5A085100000000000001" "9F1F0412345678" "56021234", 1,
         "Tag   5A 08: *\nTag 9F1F 04: *\nTag   56 02: *\n"},
        {"lower-case hexadecimal", "9f2701ab", 1, "Tag 9F27 01: ab\n"},
        {"binary data", std::string("\x95\x02\xAB\xCD\x9F\x27\x01\x80", 8), 0, "Tag   95 02: AB CD\nTag 9F27 01: 80\n"},
    };
    for (const Case& c : cases) {
        char* buffer = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&buffer, &size);
        ASSERT_NE(out, nullptr);
        // The size counts characters of the data as given, so hexadecimal text passes two for each
        // byte.
        EXPECT_EQ(DumpEmvTlv(out, c.data.data(), int(c.data.size()), c.hex), 0) << c.what;
        // Closing comes before the comparison because open_memstream sets buffer and size only on
        // a flush or close; the buffer is then the caller's to free.
        std::fclose(out);
        EXPECT_EQ(std::string(buffer, size), c.expected) << c.what;
        std::free(buffer);
    }
    // Null data and a zero or negative size are refused with -1, unlike a damaged object, which is
    // skipped and still returns 0.
    EXPECT_EQ(DumpEmvTlv(stdout, nullptr, 4, 1), -1);
    EXPECT_EQ(DumpEmvTlv(stdout, "9501AA", 0, 1), -1);
    EXPECT_EQ(DumpEmvTlv(stdout, "9501AA", -3, 1), -1);
}

}  // namespace
