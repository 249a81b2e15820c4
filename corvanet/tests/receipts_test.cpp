// Receipts: how a line is split and stored, the 4000-byte bound per stored piece, the bilingual
// transform, the host's receipt text with the masked card, the templates, and the copy file's
// whole-line records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_answer.h"
#include "receipts.h"

namespace {

std::vector<std::string> Lines()
{
    const HostAnswerWork& w = HostAnswer();
    std::vector<std::string> out;
    for (size_t at = 0; at < w.receiptLength;) {
        const size_t n = w.receipt[at];
        if (w.receipt[at + 1] == '/') out.push_back("/");
        else out.emplace_back(reinterpret_cast<const char*>(w.receipt) + at + 2, n - 1);
        at += n + 1;
    }
    return out;
}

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
    Append(std::string(80, 'X'));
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
    w.receiptLength = 3916;
    Append(std::string(80, 'Y'));
    EXPECT_EQ(w.receiptLength, 3916 + 2 * 41);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(w.receipt) + 3916 + 2, 39), std::string(39, 'Y'));
    // Nothing more fits, not even a separator.
    w.receiptLength = 3999;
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
    EXPECT_EQ(CaptureSummaryReceiptLines(field.data(), uint16_t(field.size())), 1);
    const std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(39, 'S'));
    EXPECT_EQ(lines[1], std::string(21, 'S'));
    EXPECT_EQ(lines[2], "TOT.  1,00");
    EXPECT_EQ(CaptureSummaryReceiptLines("RD1@2@", 6), 0);
}

TEST_F(Receipt, BilingualTransform)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"VALOR: 12,34", "VALOR / AMOUNT: 12,34"},
        {"CORVANET VALOR 1,00", "         VALOR / AMOUNT 1,00"},
        {"                         VALOR", "                VALOR / AMOUNT"},
        {"VIA-CLIENTE", "VIA-CLIENTE / CARDHOLDER COPY"},
        {"VENDA CREDITO A VISTA", "VENDA CREDITO A VISTA / CREDIT SALE"},
        {"  (Tarvo)", "         "},
    };
    for (const Case& c : cases) {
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
    const std::string bytes = std::string(1512, 'a') + std::string(1512, 'b');
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    FILE* f = std::fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    char buffer[1512];
    EXPECT_EQ(ReadFileBlockAt(f, buffer, sizeof buffer, 1512), 0);
    EXPECT_EQ(buffer[0], 'b');
    EXPECT_EQ(ReadFileBlockAt(f, buffer, sizeof buffer, 2000), -1);
    std::fclose(f);
    unlink(path);
}

}  // namespace
