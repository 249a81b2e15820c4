// Receipts: how a line is split and stored, the 4000-byte bound per stored piece, the bilingual
// transform, the host's receipt text with the masked card, the templates, and the copy file's
// whole-line records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework_test_support.h"
#include "host_answer.h"
#include "nv_syscall.h"
#include "receipt_lines.h"
#include "receipts.h"

namespace {

using rcpttest::Lines;

// Exercises receipt storage from a raw line to the pieces kept for printing. Text goes through
// AppendReceiptLine or CaptureSummaryReceiptLines into the work area behind HostAnswer(), and
// Lines() reads the stored pieces back for comparison. That area outlives a test, so SetUp empties
// its buffers and lengths first. The derived fixture also fixes the clock and the log's date and
// time for the sales summaries. The last two tests use a local line buffer and a temporary file
// instead.
class Receipt : public ::testing::Test {
protected:
    void SetUp() override
    {
        HostAnswerWork& w = HostAnswer();
        std::memset(w.receipt, 0, sizeof w.receipt);
        w.receiptLength = 0;
        std::memset(w.textCopy, 0, sizeof w.textCopy);
        w.textCopyLength[0] = w.textCopyLength[1] = 0;
        w.establishmentIndex = -1;
        ResetReceiptsForTest();
    }
    static void Append(const std::string& line) { AppendReceiptLine(line.data(), line.size()); }
};

TEST_F(Receipt, LongLinesSplitAtTheirFirstBlankOrAt39)
{
    // 45 characters whose first word has 4 letters.
    Append("ABCD EFGHIJKLMNOPQRSTUVWXYZ0123456789 ABCDEFG");
    // With no blank to cut at, 80 characters go in as 39 + 39 + 2.
    Append(std::string(80, 'X'));
    // A line of blanks alone is kept as a single blank, while blanks after text are dropped.
    Append("   ");
    Append("TEXTO   ");
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "ABCD");
    // The rest is 40 characters: cut at its first blank again.
    EXPECT_EQ(lines[1], "EFGHIJKLMNOPQRSTUVWXYZ0123456789");
    EXPECT_EQ(lines[2], "ABCDEFG");
    EXPECT_EQ(lines[3], std::string(39, 'X'));
    EXPECT_EQ(lines[4], std::string(39, 'X'));
    EXPECT_EQ(lines[5], "XX");
    EXPECT_EQ(lines[6], " ");
    EXPECT_EQ(lines[7], "TEXTO");
    // The text copy holds each stored piece behind the separator 0x40.
    EXPECT_EQ(std::string(HostAnswer().textCopy[0], 6), "@ABCD@");
}

TEST_F(Receipt, ALongLineStartingWithBlanksStoresNoItemWithoutText)
{
    // The 53 characters are over the limit and begin with a blank. The three leading blanks give
    // one blank line, not empty pieces, and the 50 letters then split as 39 + 11.
    Append("   " + std::string(50, 'Z'));
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], " ");
    EXPECT_EQ(lines[1], std::string(39, 'Z'));
    EXPECT_EQ(lines[2], std::string(11, 'Z'));
}

TEST_F(Receipt, EveryPieceIsCheckedAgainstTheBuffer)
{
    HostAnswerWork& w = HostAnswer();
    // A stored piece takes its text plus two bytes, so 39 characters cost 41. From 3916 two pieces
    // reach 3998; the last one, 2 characters in 4 bytes, would end at 4002 and is dropped.
    w.receiptLength = 3916;
    Append(std::string(80, 'Y'));
    EXPECT_EQ(w.receiptLength, 3916 + 2 * 41);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(w.receipt) + 3916 + 2, 39), std::string(39, 'Y'));
    // Nothing more fits, not even a separator.
    w.receiptLength = 3999;
    // A separator takes two bytes: from 3999 it would end at 4001 and is refused, from 3998 it
    // ends exactly on 4000, which is still allowed.
    AppendCopySeparator();
    EXPECT_EQ(w.receiptLength, 3999);
    w.receiptLength = 3998;
    AppendCopySeparator();
    EXPECT_EQ(w.receiptLength, 4000);
}

TEST_F(Receipt, SummaryAnswersKeepHostLinesOf80Characters)
{
    const std::string line(60, 'S');
    const std::string field = "F" + line + "\x40" + "TOTAL 1,00";
    // The leading letter is not printed. The 60 characters come out as 39 + 21, and TOTAL is
    // shortened with a blank added, so the amount keeps its column.
    EXPECT_EQ(CaptureSummaryReceiptLines(field.data(), uint16_t(field.size())), 1);
    const std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(39, 'S'));
    EXPECT_EQ(lines[1], std::string(21, 'S'));
    EXPECT_EQ(lines[2], "TOT.  1,00");
    EXPECT_EQ(CaptureSummaryReceiptLines("X1@2@", 5), 0);
}

// The clock of the sales summaries' year: 15 March 2024, local time.
int March2024(clockid_t id, struct timespec* ts)
{
    // Other clocks still answer with real time; only the calendar date is pinned.
    if (id != CLOCK_REALTIME) return clock_gettime(id, ts);
    ts->tv_sec = fwtest::LocalSeconds(2024, 3, 15, 12, 0, 0);
    ts->tv_nsec = 0;
    return 0;
}

class SalesSummary : public Receipt {
protected:
    void SetUp() override
    {
        // The base must run first, since it clears the receipt that the summary is captured into.
        Receipt::SetUp();
        nv_sys.clock_gettime = March2024;
        HostAnswerWork& w = HostAnswer();
        // Month then day, without a year or a terminator; it prints as 15/03/24.
        std::memcpy(w.log.date, "0315", 4);
        std::memcpy(w.log.time, "101112", 6);
    }
    void TearDown() override { NV_SyscallReset(); }
    static int Capture(const std::string& bit62) { return CaptureSummaryReceiptLines(bit62.data(), uint16_t(bit62.size())); }
    // Fields joined by the separator.
    static std::string Fields(const std::vector<std::string>& fields)
    {
        std::string out;
        // The last field gets its separator too.
        for (const std::string& f : fields) out += f + "\x40";
        return out;
    }
};

TEST_F(SalesSummary, DollarSummaryWithItsPayments)
{
    // The letter after R picks the product, and amounts are in cents. Each further payment is 11
    // characters, day and month then 7 digits: 15040002500 is 15/04 and R$25,00. After December,
    // 1501 prints as 15/01/25. The 7 characters left over make no line, and the final S adds the
    // closing notice.
    const std::string bit62 =
        "RD" + Fields({"150324", "R$", "VISA", "000123", "SHOP01", "TERM0001", "123456789012", "LINHA LIVRE",
                       "080000180000", "150424", "3", "02", "01", "0000010000", "5000", "100", "4900",
                       "15040002500" "15120002500" "15010002500" "1502000", "S"});
    ASSERT_EQ(Capture(bit62), 1);
    const std::vector<std::string> expected = {
        "           CORV", " ", "BANDEIRA: VISA", "PRODUTO: PARC.DOLAR", "RES.VENDAS: 000123", "CODIGO SHOP: SHOP01",
        "DATA: 15/03/24 10:11:12", "TERMINAL: TERM0001", "ESTABEL. : 123456789", "LINHA LIVRE",
        "DT RESUMO:  15/03/24 DE", " 08:00:00 A 18:00:00 HS", "CREDITO 1a.PARC: 15/04/24", "OPCAO: 3 - QTD2= 02",
        "          - QTD1= 01", "VENDA TOT:    R$100,00", "1a.PARC:      R$50,00", "DESCTO:       R$1,00",
        "LIQ.1a.PAGTO: R$49,00", " ", "DEMAIS PAGAMENTOS:", "VENCIMENTO      VALOR", "15/04/24    R$25,00",
        "15/12/24    R$25,00", "15/01/25    R$25,00", " ", "HA MAIS RESUMO"};
    EXPECT_EQ(Lines(), expected);
}

TEST_F(SalesSummary, ProductsAndOddFields)
{
    struct Case {
        const char* name;
        std::string bit62;
        int result;
        std::vector<std::pair<size_t, std::string>> lines;  // index, text
        size_t count;
    };
    // In the long-field row the line is cut to 80 characters: the label and its blank take 10,
    // leaving 70 letters that split as 39 + 31. That makes two lines more than the 22 of an empty
    // summary.
    const std::vector<Case> cases = {
        {"IATA: five amounts, no HS",
         "RI" + Fields({"010124", "US$", "MASTER", "1", "2", "3", "4", "5", "090000100000", "020224", "A", "1", "1",
                        "100", "200", "300", "400", "500", "", "N"}),
         1,
         {{3, "PRODUTO: PARC.IATA"}, {11, " 09:00:00 A 10:00:00"}, {12, "DATA CREDITO: 02/02/24"},
          {19, "LIQ.1a.PGTO:  US$5,00"}, {21, "DEMAIS PAGAMENTOS:"}},
         23},
        {"without interest",
         "RS" + Fields({"010124", "R$", "ELO", "1", "2", "3", "4", "5", "000000000000", "020224", "B", "1", "1", "100",
                        "200", "300", "ABC", "01020000001"}),
         1,
         {{3, "PRODUTO: PARC. SEM JUROS"}, {18, "PGTO LIQ.:    R$ABC"}, {20, "       PAGAMENTOS:"},
          {21, "VENCIMENTO      VALOR LIQ."}, {22, "01/02/24    R$0,01"}},
         23},
        {"nothing behind the letter", "RD", 1, {{2, "BANDEIRA:"}, {10, "DT RESUMO:    /  /   DE"}}, 22},
        {"a field of 100 characters is cut to its line", "RD" + Fields({"010124", "R$", std::string(100, 'B')}), 1,
         {{2, "BANDEIRA:"}, {3, std::string(39, 'B')}, {4, std::string(31, 'B')}, {5, "PRODUTO: PARC.DOLAR"}}, 24},
        {"another product", "RX" + Fields({"010124"}), 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework prepares the fixture once per test, so each row clears the receipt itself;
        // otherwise its lines would follow those of the row before.
        SetUp();
        EXPECT_EQ(Capture(c.bit62), c.result);
        const std::vector<std::string> lines = Lines();
        EXPECT_EQ(lines.size(), c.count);
        for (const auto& [index, text] : c.lines) {
            ASSERT_LT(index, lines.size());
            EXPECT_EQ(lines[index], text) << "line " << index;
        }
    }
}

TEST_F(Receipt, BilingualTransform)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Text grows in place. In the padded row 25 leading blanks shrink to 16, so the longer label
    // still ends at column 30. Names are overwritten with as many blanks, which keeps the columns.
    const Case cases[] = {
        {"VALOR: 12,34", "VALOR / AMOUNT: 12,34"},
        {"CORVANET VALOR 1,00", "         VALOR / AMOUNT 1,00"},
        {"                         VALOR", "                VALOR / AMOUNT"},
        {"VIA-CLIENTE", "VIA-CLIENTE / CARDHOLDER COPY"},
        {"VENDA CREDITO A VISTA", "VENDA CREDITO A VISTA / CREDIT SALE"},
        {"  (Tarvo)", "         "},
    };
    for (const Case& c : cases) {
        // The transform writes into its argument, so the literal is copied to a buffer with room
        // for the added words.
        char line[101];
        std::snprintf(line, sizeof line, "%s", c.in);
        BilingualTransform(line);
        EXPECT_STREQ(line, c.out) << c.in;
    }
}

TEST_F(Receipt, CopyFileReadsBackByOffset)
{
    char path[] = "/tmp/tarvo_tck_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Two records of 1512 bytes, so offset 1512 is the start of the second.
    const std::string bytes = std::string(1512, 'a') + std::string(1512, 'b');
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    FILE* f = std::fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    char buffer[1512];
    EXPECT_EQ(ReadFileBlockAt(f, buffer, sizeof buffer, 1512), 0);
    EXPECT_EQ(buffer[0], 'b');
    // Only 1024 of the 3024 bytes remain after offset 2000, and a partial block counts as a
    // failure.
    EXPECT_EQ(ReadFileBlockAt(f, buffer, sizeof buffer, 2000), -1);
    std::fclose(f);
    unlink(path);
}

}  // namespace
