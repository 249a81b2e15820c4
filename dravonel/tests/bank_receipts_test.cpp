// bank_receipts_test.cpp - the receipts of the bank module: the buffer's items and its limits, the
// formatters, the choice of the receipt by the dispatcher, the cardholder name, the financing
// lines, the cheque query and whole receipts compared with the files under tests/golden/.
//
// The formatter tests fill the answer's log records (Bank().answerLog), the answer fields and the
// current company by hand, as the host-answer handling leaves them: they are about reading a
// stored record, and their whole receipts are compared with fixed files, which a real sale's date,
// time and NSU would not match; many of their kinds (cheque query, post-dated debit, convenio,
// issuer instalments) no sale made here takes. The receipt of a sale made through the module's own
// road is checked at the end (MadeSaleReceipt).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cupom.h"
#include "bank_test_support.h"
#include "bank_sale_maker.h"
#include "trn_test_support.h"
#include "utilities.h"

namespace {

// The message the two buffer tests look for on standard output. They count how often it appears,
// so each dropped item has to report itself once.
const char kOverflowText[] = "Overflow Buffer de Impressao";

// The receipt as text: "I|line|" per printed line and "/" per separator; anything that is not a
// well-formed item shows as a line starting with '!'.
std::string Render()
{
    // An item is a length byte, a kind byte and the text, and the length counts the kind but not
    // itself. A line of 10 characters thus has length 11 and takes 12 bytes, and an empty line or
    // a separator has length 1 and takes 2. The walk stops at the first item that does not fit in
    // receiptLength, because after a wrong length no later item start can be found.
    const HostAnswerState& a = Bank().answer;
    std::string out;
    for (size_t i = 0; i < a.receiptLength;) {
        const size_t length = a.receipt[i];
        if (i + 2 > a.receiptLength || length == 0 || i + 1 + length > a.receiptLength) {
            out += "!bad item at " + std::to_string(i) + "\n";
            break;
        }
        const char kind = char(a.receipt[i + 1]);
        const std::string text(reinterpret_cast<const char*>(a.receipt + i + 2), length - 1);
        // An 'I' item above 40 characters falls through to the '!item' form, so comparing the text
        // also checks the cut at the paper width.
        if (kind == 'I' && text.size() <= 40) out += "I|" + text + "|\n";
        else if (kind == '/' && length == 1) out += "/\n";
        else out += std::string("!item ") + kind + " " + text + "\n";
        i += 1 + length;
    }
    return out;
}

// The plain form: "@|line|" per line; characters after the last '@' show as "!tail".
std::string RenderPlain()
{
    // There are no length or kind bytes in this form, just text ended by '@', so Render cannot
    // read it. An empty line shows as "@||", and text left after the last '@' means that a line
    // was stored without its end mark.
    const HostAnswerState& a = Bank().answer;
    const std::string all(reinterpret_cast<const char*>(a.receipt), a.receiptLength);
    std::string out;
    size_t from = 0;
    for (size_t at = all.find('@'); at != std::string::npos; at = all.find('@', from)) {
        out += "@|" + all.substr(from, at - from) + "|\n";
        from = at + 1;
    }
    if (from < all.size()) out += "!tail " + all.substr(from) + "\n";
    return out;
}

// The printed lines of each copy (split at the separators).
std::vector<std::vector<std::string>> Copies()
{
    // Starting with one copy means that a receipt without a separator counts as one copy, and so
    // does an empty buffer. A separator at the very end would add an empty copy, so a test that
    // expects two copies also checks that the separator stands between them and not after the
    // last.
    std::vector<std::vector<std::string>> copies(1);
    std::istringstream in(Render());
    for (std::string line; std::getline(in, line);) {
        // Cuts off the leading "I|" and the closing "|" that Render adds, which leaves the line's
        // own text with its blanks.
        if (line == "/") copies.emplace_back();
        else copies.back().push_back(line.substr(2, line.size() - 3));
    }
    return copies;
}

// Compares the whole line, trailing blanks included, so "NOME: " matches just a label with nothing
// after it.
bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line == text) return true;
    return false;
}

// With start position 0, rfind can match nowhere but at the beginning of the line. This serves the
// lines whose value varies, and the checks that a kind of line is absent whatever its value.
bool HasPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

// Compares the text byte by byte with a stored file; binary mode keeps the line ends as they are
// on disk. A missing file fails the test through ASSERT_TRUE, which returns from this helper and
// not from the test that called it, so checks placed after the call still run.
void ExpectGolden(const std::string& name, const std::string& actual)
{
    const std::string path = std::string(DRAVONEL_GOLDEN_DIR) + "/" + name;
    if (std::getenv("UPDATE_GOLDEN")) {
        // A rewrite is never a pass: the new file is read line by line against the receipt's
        // rules before it is kept, and the run without the variable is the one that counts.
        std::ofstream(path, std::ios::binary) << actual;
        ADD_FAILURE() << "golden file " << path << " rewritten (UPDATE_GOLDEN set): review it, then run again "
                      << "without the variable";
        return;
    }
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << "missing " << path;
    std::stringstream expected;
    expected << file.rdbuf();
    EXPECT_EQ(expected.str(), actual) << "golden file " << path;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Fixture for receipts built from records written by hand. SetUp leaves one company with a
// two-line header and an approved credit sale; a test then changes single fields, calls
// BuildReceiptByProcessingCode and reads the buffer through Render or Copies. The company and the
// field texts belong to the fixture, while the global Bank() state merely points at them.
class Receipts : public banktest::BankTree {
protected:
    void SetUp() override
    {
        BankTree::SetUp();
        // Nothing else initialises these members. With zeros, switches such as reducedTicket and
        // newReceiptClient start off, and a test turns on the one it needs.
        std::memset(&company_, 0, sizeof company_);
        std::memset(cnf_, 0, sizeof cnf_);
        std::memcpy(company_.companyCode, "EMP00001", 8);
        company_.cnf = cnf_;
        Header({"DRAVO MERCADO LTDA", "AV. BRASIL 1500 - CENTRO - SAO PAULO/SP"});
        Bank().currentCompany = &company_;
        Sale("003000", 48);
    }
    void TearDown() override
    {
        // company_ goes away with the fixture, so the global pointer to it is cleared before the
        // base class takes down its own part.
        Bank().currentCompany = nullptr;
        BankTree::TearDown();
    }

    void Header(const std::vector<std::string>& lines)
    {
        // The number of header lines stands at offset 260 and the lines follow from 262 in slots
        // of 50 bytes. strncpy fills a short line with zeros but leaves a line of 50 characters
        // without a terminator, so a reader has to stop at the slot's end.
        cnf_[260] = uint8_t(lines.size());
        cnf_[261] = 0;
        for (size_t i = 0; i < lines.size(); ++i)
            std::strncpy(reinterpret_cast<char*>(cnf_ + 262 + i * 50), lines[i].c_str(), 50);
    }
    // Writes the characters alone, with no terminator and no padding. A shorter value put over a
    // longer one would leave the old tail in place, and nothing checks the record's size, so
    // offset and length must fit the field.
    static void Put(uint8_t* record, size_t offset, const std::string& text)
    {
        std::memcpy(record + offset, text.data(), text.size());
    }
    void Main(size_t offset, const std::string& text) { Put(Bank().answerLog.main, offset, text); }
    void Comp(size_t offset, const std::string& text) { Put(Bank().answerLog.complement, offset, text); }

    // An approved sale of R$ 123,45 in one instalment with a card typed in.
    void Sale(const char* processingCode, uint8_t trnCode, const char* product = "CREDITO VISA")
    {
        // Both the log records and the answer are wiped, which also sets receiptLength to 0 and
        // the field and span pointers to null. That is what lets a loop run case after case. It
        // also means that names, flags and bit 62 data must be set after this call, while company_
        // keeps its switches from one call to the next.
        Bank().answerLog = LogRecordPair{};
        std::memset(&Bank().answer, 0, sizeof Bank().answer);
        Main(kLogTerminalId, "TERM0001");
        // The record holds nine digits and the receipt prints the last eight: 012345678 comes out
        // as "NSU DRAVS:12345678". The original NSU of a cancellation is shortened in the same
        // way.
        Main(kLogHostNsu, "012345678");
        // A binary byte, unlike the text fields around it, so it is assigned directly instead of
        // going through Main.
        Bank().answerLog.main[kLogTrnCode] = trnCode;
        Main(kLogProcessingCode, processingCode);
        Main(kLogResponseCode, "00");
        // This date is stored day first (DDMMYYYY). The settlement date used further down is MMDD
        // and the dates inside the bit 62 blocks are YYYYMMDD, so a value cannot be moved from one
        // field to another as it stands.
        Main(kLogDate, "14122026");
        Main(kLogTime, "153045");
        Main(kLogCard, "4111111111111234");
        // Twelve digits in cents: 000000012345 is printed as 123,45.
        Main(kLogAmount, "000000012345");
        Main(kLogInstallments, "01");
        Main(kLogBrandNsu, "654321");
        Main(kLogEstablishment, "000000012345678");
        Main(kLogCompany, "EMP00001");
        Comp(kCompProductCode, "002");
        Comp(kCompProductName, product);
        Bank().answer.receiptTrnCode = trnCode;
        // Three bytes, so that the terminator is copied too; the cheque tests read this code as a
        // C string.
        std::memcpy(Bank().answer.secondaryCode, "00", 3);
    }

    void ChequeBlock(const std::string& block)
    {
        // The text is stored in the fixture first because the answer gets just a pointer and a
        // length. The pointer has to be taken after the assignment, which may move the string's
        // memory. The index is the bit number less one, so bit 62 is entry 61.
        block_ = block;
        Bank().answer.fieldPtr[62 - 1] = reinterpret_cast<const uint8_t*>(block_.data());
        Bank().answer.fieldLen[62 - 1] = uint16_t(block_.size());
    }
    void ChequeQuery(const std::string& block)
    {
        // Sale comes first because it clears the answer; a block set before it would lose its
        // pointer and the query would get no receipt.
        Sale("382900", 112);
        Comp(kCompHostReference, "00000123456");
        ChequeBlock(block);
    }

    CompanyTableEntry company_;
    uint8_t cnf_[kCompanyCnfSize];
    std::string block_;
    // Holds the bytes that bit62SpanA or bit62SpanB point at. It must stay unchanged from the
    // moment the pointer is set until the receipt has been built.
    std::string span_;
};

// ---- The buffer ------------------------------------------------------------------------------

TEST_F(Receipts, LinesAreCutAt40AndWhatDoesNotFitIsDroppedAndReported)
{
    HostAnswerState& a = Bank().answer;
    const std::string long45(45, 'x');
    // The return value is the number of characters kept. 45 are cut to 40, stored as a length byte
    // of 41, the kind and the text, 42 bytes in all. The empty line that follows therefore starts
    // at offset 42 and has length 1.
    EXPECT_EQ(AddReceiptLine(long45.c_str(), 45), 40);
    ASSERT_EQ(a.receiptLength, 42);
    EXPECT_EQ(a.receipt[0], 41);
    EXPECT_EQ(a.receipt[1], 'I');
    EXPECT_EQ(AddReceiptLine("", 0), 0);
    EXPECT_EQ(a.receipt[42], 1);
    EXPECT_EQ(a.receipt[43], 'I');

    // Moves the end of the buffer to 10 bytes before its limit of 9000 without filling it, so that
    // the next calls meet the edge directly.
    a.receiptLength = 8990;
    fwtest::FdCapture out(1);
    EXPECT_EQ(AddReceiptLine("0123456789", 10), 0);  // 8990 + 10 + 2 > 9000
    EXPECT_EQ(a.receiptLength, 8990);
    EXPECT_EQ(AddReceiptLine("01234567", 8), 8);  // exactly 9000
    EXPECT_EQ(a.receiptLength, 9000);
    EXPECT_EQ(a.receipt[8990], 9);
    // A separator needs two bytes and the buffer is now full, so it is dropped as well. Together
    // with the refused line of 10 characters that makes the two reports counted below.
    AddCopySeparator();
    EXPECT_EQ(a.receiptLength, 9000);
    EXPECT_EQ(Count(out.Finish(), kOverflowText), 2u);
}

TEST_F(Receipts, PlainFormKeepsWholeLinesEndedByAt)
{
    HostAnswerState& a = Bank().answer;
    company_.newReceiptClient = 1;
    const std::string long45(45, 'y');
    // The plain form does not cut at 40, so all 45 characters are kept.
    EXPECT_EQ(AddQueryReceiptLine(long45.c_str(), 45), 45);
    AddQueryReceiptLine("", 0);
    EXPECT_EQ(RenderPlain(), "@|" + long45 + "|\n@||\n");

    a.receiptLength = 8990;
    fwtest::FdCapture out(1);
    // A plain line costs its text plus one '@'. With 10 bytes free, 10 characters need 11 and are
    // refused whole, while 9 need exactly 10 and end with '@' in the last byte of the buffer.
    EXPECT_EQ(AddQueryReceiptLine("0123456789", 10), 0);
    EXPECT_EQ(AddQueryReceiptLine("012345678", 9), 9);
    EXPECT_EQ(a.receiptLength, 9000);
    EXPECT_EQ(a.receipt[8999], '@');
    EXPECT_EQ(Count(out.Finish(), kOverflowText), 1u);

    // Without the switch the query lines are ordinary items.
    company_.newReceiptClient = 0;
    a.receiptLength = 0;
    AddQueryReceiptLine(long45.c_str(), 45);
    EXPECT_EQ(Render(), "I|" + std::string(40, 'y') + "|\n");
}

TEST_F(Receipts, EstablishmentHeaderCutsItsLinesAndNeedsACompany)
{
    Header({std::string(50, 'H'), "LINHA 2"});
    // The header's first line is cut from 50 to the given width of 40, and an empty line closes
    // the header.
    AddEstablishmentHeader(40);
    EXPECT_EQ(Render(), "I|" + std::string(40, 'H') + "|\nI|LINHA 2|\nI||\n");

    // A count beyond what the record holds reads the lines the record holds.
    Bank().answer.receiptLength = 0;
    // The count now reads far beyond the stored lines. The nine lines expected are eight slots of
    // the record, most of them empty, and the closing blank line; a loop that trusted the count
    // would run past the end of cnf_.
    cnf_[260] = 0xff;
    cnf_[261] = 0xff;
    AddEstablishmentHeader(20);
    EXPECT_EQ(Count(Render(), "\n"), 9u);

    Bank().answer.receiptLength = 0;
    Bank().currentCompany = nullptr;
    AddEstablishmentHeader(40);
    EXPECT_EQ(Bank().answer.receiptLength, 0);
}

// ---- Formatters ------------------------------------------------------------------------------

TEST(ReceiptFormatters, CardLastFour)
{
    // The result has four characters in every row. A card number shorter than that is moved to the
    // right and filled with blanks, so "12" gives two blanks and "12", and an empty one gives four
    // blanks.
    struct Case {
        const char* card;
        const char* four;
    } cases[] = {
        {"4111111111111234=29121010000", "1234"},  // a track 2
        {"4111111111111234", "1234"},              // its card number
        {"5111111111111111222", "1222"},           // 19 characters: the last four
        {"123456789012345678901", "3456"},         // more than 19, no '=': characters 13 to 16
        {"123456789012", "9012"},
        {"12", "  12"},
        {"", "    "},
    };
    for (const Case& c : cases) {
        char out[5];
        CardLastFour(c.card, out);
        EXPECT_STREQ(out, c.four) << c.card;
    }
}

TEST(ReceiptFormatters, CenterTrimAndDates)
{
    // The centred text has a fixed width of 38 plus the terminator. Trailing blanks are removed
    // before centring, and an odd blank goes to the right: 17 characters leave 21 blanks, 10
    // before and 11 after. Longer text is cut at 38.
    char out[39];
    CenterReceiptText(out, "AQUI REPRESENTADA");
    EXPECT_EQ(std::string(out), std::string(10, ' ') + "AQUI REPRESENTADA" + std::string(11, ' '));
    CenterReceiptText(out, "AB   ");
    EXPECT_EQ(std::string(out), std::string(18, ' ') + "AB" + std::string(18, ' '));
    CenterReceiptText(out, std::string(45, 'z').c_str());
    EXPECT_EQ(std::string(out), std::string(38, 'z'));

    // Leading blanks stay, and a text of blanks alone becomes empty, which is the case where a
    // backward scan could run past the start.
    struct Trim {
        const char* in;
        const char* out;
    } trims[] = {{"ab  ", "ab"}, {"  ab", "  ab"}, {"   ", "   "}, {"", ""}};
    for (const Trim& t : trims) {
        char text[16];
        std::strcpy(text, t.in);
        TrimTrailingBlanks(text);
        EXPECT_STREQ(text, t.out) << '"' << t.in << '"';
    }

    // The rows try the ends of each range: day 1 to 31, month 1 to 12 and a year that is not
    // negative. Year 0 counts as valid. No row asks whether a day exists in its month.
    struct Date {
        int day, month, year, invalid;
    } dates[] = {{1, 1, 2027, 0}, {31, 12, 0, 0}, {0, 5, 2027, 1}, {32, 5, 2027, 1},
                 {10, 0, 2027, 1}, {10, 13, 2027, 1}, {10, 5, -1, 1}};
    for (const Date& d : dates)
        EXPECT_EQ(IsInvalidDate(d.day, d.month, d.year) != 0, d.invalid != 0) << d.day << "/" << d.month << "/" << d.year;
}

TEST(ReceiptFormatters, FillDigitMask)
{
    // The mask is filled from the right, and a separator is written just when a digit still
    // follows to its left. "12345" puts 2345 after the comma and 1 before it, giving "1,2345",
    // while "2345" ends before the comma is reached and comes out without it. The return value is
    // the length written.
    struct Case {
        const char* digits;
        const char* mask;
        const char* out;
    } cases[] = {
        {"00052345", "9999,9999", "0005,2345"},
        {"12345", "9999,9999", "1,2345"},
        {"2345", "9999,9999", "2345"},
        {"000002678901234", "9999999,99999999", "0000026,78901234"},
        {"1234567890", "99.999999.9-9", "12.345678.9-0"},
        {"123456789012", "9999,9999", "5678,9012"},  // the rightmost digits, as many as the mask holds
        {"", "9999,9999", ""},
    };
    for (const Case& c : cases) {
        char out[32];
        EXPECT_EQ(FillDigitMask(c.digits, c.mask, out, sizeof out), std::strlen(c.out)) << c.digits;
        EXPECT_STREQ(out, c.out) << c.digits << " into " << c.mask;
    }
}

TEST(ReceiptFormatters, ProductTitlesAndStatusTexts)
{
    // A processing code that is given settles the title even if it has none, so "003000" yields an
    // empty text although transaction 48 has a title. The transaction code and the number of
    // instalments count when the code is null or empty.
    struct Title {
        const char* code;
        uint8_t trn;
        int installments;
        const char* title;
    } titles[] = {
        {"903000", 48, 1, "COMPRA PRIVATE LABEL"},   {"932000", 33, 1, "COMPRA CONVENIO COMBUSTIVEL"},
        {"003000", 48, 1, ""},                       // a processing code alone decides
        {nullptr, 48, 1, "COMPRA CREDITO A VISTA"},  {"", 50, 3, "COMPRA CREDITO PARCELADA"},
        {nullptr, 34, 1, "COMPRA CARTAO DEB PREDATADA"}, {nullptr, 112, 0, "CONSULTA DE CHEQUES"},
        {nullptr, 99, 1, ""},
    };
    for (const Title& t : titles) {
        char out[39];
        ProductTitle(t.code, t.trn, t.installments, out);
        EXPECT_STREQ(out, t.title) << (t.code ? t.code : "none") << " " << int(t.trn);
    }
    EXPECT_STREQ(ChequeStatusText("00"), "SEM RESTRICOES");
    EXPECT_STREQ(ChequeStatusText("N0"), "CONTA BLOQUEADA");
    // Lower case is accepted, and a status that is not known gives "OUTROS" instead of an empty
    // text.
    EXPECT_STREQ(ChequeStatusText("n5"), "AG/CONTA INVALIDA");
    EXPECT_STREQ(ChequeStatusText("N7"), "OUTROS");
}

// ---- The dispatcher --------------------------------------------------------------------------

TEST_F(Receipts, TheDispatcherPicksTheReceipt)
{
    // The rows show what outranks what. A refused response gives no receipt. Transactions 35 and
    // 58 print a cancellation even with a sale's processing code, and transaction 18 is decided by
    // preAuthKind: 0 authorises, 3 prints the credit sale and 2 the cancellation. For code 002000,
    // product code 001 changes "VENDA DEBITO A VISTA" into "PAGAMENTO A VISTA".
    struct Case {
        const char* what;
        const char* response;
        uint8_t trn;
        const char* code;
        uint8_t preAuthKind;
        const char* productCode;
        const char* secondLine;  // null: no receipt
    } cases[] = {
        {"refused", "51", 48, "003000", 0, "002", nullptr},
        {"credit", "00", 48, "003000", 0, "002", "VENDA CREDITO A VISTA"},
        {"pre-authorisation", "00", 18, "003000", 0, "002", "PRE-AUTORIZACAO DE PAGAMENTO"},
        {"its completion", "00", 18, "003000", 3, "002", "VENDA CREDITO A VISTA"},
        {"its cancellation", "00", 18, "003000", 2, "002", "DEMONSTRATIVO DE CANCELAMENTO"},
        {"cancellation 35", "00", 35, "002000", 0, "002", "DEMONSTRATIVO DE CANCELAMENTO"},
        {"cancellation 58", "00", 58, "003000", 0, "002", "DEMONSTRATIVO DE CANCELAMENTO"},
        {"store instalments", "00", 50, "003100", 0, "002", "VENDA CREDITO PARCELADO LOJISTA"},
        {"issuer instalments", "00", 50, "003800", 0, "002", "VENDA CREDITO PARCELADO EMISSOR"},
        {"debit", "00", 32, "002000", 0, "002", "VENDA DEBITO A VISTA"},
        {"own debit", "00", 32, "002000", 0, "001", "PAGAMENTO A VISTA"},
        {"own pre-dated", "00", 34, "002900", 0, "001", "PAGAMENTO PRE-DATADO"},
        {"debit instalments", "00", 38, "002890", 0, "001", "PAGAMENTO PARCELADO"},
        {"K9R", "00", 37, "002899", 0, "001", "PAGAMENTO COM K9R"},
        {"convenio", "00", 33, "912000", 0, "002", "CONVENIO "},
        {"convenio balance", "00", 33, "922000", 0, "002", "CONVENIO "},
        {"unknown code", "00", 48, "123456", 0, "002", nullptr},
        {"cheque query", "00", 112, "382900", 0, "002", "CONSULTA DE CHEQUES"},
    };
    for (const Case& c : cases) {
        Sale(c.code, c.trn);
        Main(kLogResponseCode, c.response);
        Bank().answerLog.complement[kCompPreAuthOperation] = c.preAuthKind;
        Comp(kCompProductCode, c.productCode);
        // Set for every row, after Sale has cleared the pointers, but needed by the cheque query
        // row, which would otherwise get no receipt.
        ChequeBlock("14122026000000" "00" "JOAO DA SILVA            " "00");
        BuildReceiptByProcessingCode();
        const std::vector<std::vector<std::string>> copies = Copies();
        if (!c.secondLine) {
            EXPECT_EQ(Bank().answer.receiptLength, 0) << c.what;
            continue;
        }
        ASSERT_GE(copies[0].size(), 2u) << c.what;
        // The title is the second line of the first copy and is compared as a prefix, because the
        // "CONVENIO " rows carry more text after it.
        EXPECT_EQ(copies[0][1].rfind(c.secondLine, 0), 0u) << c.what << ": " << copies[0][1];
    }

    // A cheque query answer without bit 62 gets no receipt.
    Sale("382900", 112);
    BuildReceiptByProcessingCode();
    EXPECT_EQ(Bank().answer.receiptLength, 0);
}

TEST_F(Receipts, CardholderNameComesFromBit44TheTrackOrTheChip)
{
    // Every source is filled in the first row, and each later row takes one away, which shows the
    // order: bit 44, then the part of track 1 between the two '^', then the chip's name. A track
    // without '^' gives no name and lets the chip's name through.
    struct Case {
        const char* bit44;
        const char* track1;
        const char* chipName;
        const char* name;
    } cases[] = {
        {"MARIA A SOUZA", "B4111111111111234^SILVA/JOAO^2912", "CHIP NAME", "MARIA A SOUZA"},
        {"", "B4111111111111234^SILVA/JOAO^2912", "CHIP NAME", "SILVA/JOAO"},
        {"", "B4111111111111234 SEM CIRCUNFLEXO", "CHIP NAME", "CHIP NAME"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        Sale("003000", 48);
        // The flag asks for the signature block. It is set after Sale, which clears the record.
        Bank().answerLog.main[kLogSignatureLine] = 1;
        std::strcpy(Bank().answer.bit44, c.bit44);
        std::strcpy(Bank().answer.exchangeText, c.track1);
        Comp(kCompCardholder, c.chipName);
        BuildReceiptByProcessingCode();
        EXPECT_STREQ(ReceiptCardholderName(), c.name) << c.bit44 << "|" << c.track1;
        // The signature block names the holder when one is known, centred.
        const std::vector<std::string> merchant = Copies().at(1);
        // The line of 38 dashes is the place to sign, and the text looked for stands directly
        // below it.
        const std::string dashes(38, '-');
        size_t at = 0;
        while (at < merchant.size() && merchant[at] != dashes) ++at;
        ASSERT_LT(at + 1, merchant.size());
        const std::string expected = c.name[0] ? c.name : "CONFIRA A ASSINATURA";
        EXPECT_NE(merchant[at + 1].find(expected), std::string::npos) << merchant[at + 1];
    }
}

// ---- Sale receipts ---------------------------------------------------------------------------

TEST_F(Receipts, CopiesCarryTheirOwnLines)
{
    struct Case {
        const char* what;
        const char* code;
        uint8_t trn;
        const char* line;
        bool inCustomer, inMerchant;
    } cases[] = {
        {"voucher: no fleet lines", "912000", 33, "PLACA: ABC1D23   HODOMETRO: 123456", false, false},
        {"fuel: fleet lines in both", "932000", 33, "PLACA: ABC1D23   HODOMETRO: 123456", true, true},
        {"fuel quantity", "932000", 33, "QTDE: 40,50", true, true},
        {"balance: customer only", "912000", 33, "SALDO DISPONIVEL: 1.500,00", true, false},
        {"credit: no signature without the flag", "003000", 48, "CONFIRA A ASSINATURA", false, false},
        {"store instalments count", "003100", 50, "NUMERO DE PARCELAS: 03", true, true},
        {"pre-dated debit date", "002900", 34, "DEBITO EM: 20/12", true, true},
        {"name on own debit", "002000", 32, "NOME: JOAO DA SILVA", true, true},
    };
    for (const Case& c : cases) {
        Sale(c.code, c.trn);
        // The name is expected on the store's own debit, which is told from other debits by
        // product code 001 and not by the processing code.
        if (std::strcmp(c.code, "002000") == 0) Comp(kCompProductCode, "001");
        Main(kLogInstallments, "03");
        Main(kLogSettlementDate, "1220");
        std::strcpy(Bank().answer.bit44, "JOAO DA SILVA");
        // Nine characters, then the balance in twelve digits of cents, then a text: 000000150000
        // is printed as "1.500,00". The quantity below works alike, 000000004050 giving "40,50".
        std::strcpy(Bank().answer.bit62Text, "123456789000000150000CONVENIO TESTE");
        Comp(kCompPlate, "ABC1D23");
        Comp(kCompOdometer, "123456");
        Comp(kCompQuantity, "000000004050");
        BuildReceiptByProcessingCode();
        const auto copies = Copies();
        ASSERT_EQ(copies.size(), 2u) << c.what;
        EXPECT_EQ(Has(copies[0], c.line), c.inCustomer) << c.what;
        EXPECT_EQ(Has(copies[1], c.line), c.inMerchant) << c.what;
    }

    // A pre-dated debit without a settlement date prints no debit date.
    Sale("002900", 34);
    BuildReceiptByProcessingCode();
    EXPECT_FALSE(HasPrefix(Copies()[0], "DEBITO EM"));

    // The balance receipt prints the name label even without a name.
    Sale("922000", 33);
    BuildReceiptByProcessingCode();
    // The balance query has no merchant copy, and without bit 62 text its balance is printed as
    // 0,00 instead of being left out.
    ASSERT_EQ(Copies().size(), 1u);
    EXPECT_TRUE(Has(Copies()[0], "NOME: "));
    EXPECT_TRUE(Has(Copies()[0], "SALDO DISPONIVEL: 0,00"));
}

TEST_F(Receipts, ReducedTicketReplacesTheCustomerCopy)
{
    struct Case {
        const char* code;
        uint8_t trn;
        size_t ticketLines;
    } cases[] = {{"002000", 32, 5}, {"003000", 48, 5}, {"003100", 50, 6}};
    for (const Case& c : cases) {
        // The switch is in company_, which Sale does not reset, so each round sets it here and
        // clears it again for the second half.
        company_.reducedTicket = 1;
        Sale(c.code, c.trn);
        Main(kLogInstallments, "03");
        BuildReceiptByProcessingCode();
        auto copies = Copies();
        ASSERT_EQ(copies.size(), 2u) << c.code;
        // The exact count matters because the ticket replaces the customer's copy; lines of the
        // full copy slipping in would change it. Store instalments take one line more than the
        // other two.
        EXPECT_EQ(copies[0].size(), c.ticketLines) << c.code;
        EXPECT_EQ(copies[0].back(), "PDV:000000012345678/TERM0001   (Tarvo)");
        EXPECT_TRUE(Has(copies[1], "------------- via - loja -------------"));

        company_.reducedTicket = 0;
        Sale(c.code, c.trn);
        BuildReceiptByProcessingCode();
        copies = Copies();
        EXPECT_TRUE(Has(copies[0], "----------- via - cliente ------------")) << c.code;
    }
}

TEST_F(Receipts, ChipLines)
{
    struct Case {
        const char* cryptogram;
        bool sequenceLine;
    } cases[] = {{"1234567890ABCDEF", true}, {"", false}};
    for (const Case& c : cases) {
        Sale("003000", 48);
        Bank().answerLog.main[kLogChipFlag] = 1;
        Comp(kCompApplicationLabel, "VISA CREDITO");
        // One digit is stored and two are printed: sequence "1" gives "01-001A-..." in the line
        // below the application label.
        Comp(kCompPanSequence, "1");
        Comp(kCompAtc, "001A");
        Comp(kCompCryptogram, c.cryptogram);
        BuildReceiptByProcessingCode();
        const auto customer = Copies()[0];
        size_t at = 0;
        while (at < customer.size() && customer[at] != "VISA CREDITO") ++at;
        ASSERT_LT(at + 1, customer.size());
        if (c.sequenceLine) {
            EXPECT_EQ(customer[at + 1], "01-001A-1234567890ABCDEF");
            EXPECT_EQ(customer[at + 2], "");
        } else {
            // Without a cryptogram the whole sequence line is left out, together with the blank
            // line after it, so the fiscal notice follows the label at once.
            EXPECT_EQ(customer[at + 1], "ESTE DEMONSTRATIVO NAO TEM VLR. FISCAL");
        }
    }
}

TEST_F(Receipts, PrivateLabelAndCancellationLines)
{
    struct Case {
        const char* what;
        const char* code;
        uint8_t trn;
        // The private label block holds the authorisation code (9 characters), 12 digits, the
        // plan's name (29), the first due date as YYYYMMDD, the instalment value and the value
        // with interest, 8 digits each in cents. 00001500 is printed as 15,00. When the block is
        // empty the labels still appear, with zero amounts and an empty date.
        std::string block903;
        std::vector<std::string> lines;
    } cases[] = {
        {"private label", "903000", 48,
         "AUT123456" "000000000000" "PLANO DRAVO 10X              " "20270120" "00001500" "00015000",
         {"PLANO DRAVO 10X              ", "NSU DRAVS:12345678   COD AUT:AUT123456", "VALOR PARCELA: 15,00",
          "VALOR COM JUROS: 150,00", "DATA VENC PRIMEIRA PARC: 20/01/2027", "NUMERO DE PARCELAS: 10"}},
        {"private label without its block", "903000", 48, "",
         {"NSU DRAVS:12345678   COD AUT:", "VALOR PARCELA: 0,00", "DATA VENC PRIMEIRA PARC: "}},
        {"cancellation", "002000", 55, "",
         {"DEMONSTRATIVO DE CANCELAMENTO", "DATA DO CANCELAMENTO: 14/12/2026", "NSU DRAVS:12345678",
          "VALOR: 123,45", "DATA OPERACAO CANCELADA: 10/12/2026", "NSU OPERACAO CANCELADA: 87654321"}},
    };
    for (const Case& c : cases) {
        Sale(c.code, c.trn);
        Main(kLogInstallments, "10");
        Main(kLogOriginalNsu, "087654321");
        Main(kLogOriginalDate, "10122026");
        std::strcpy(Bank().answer.bit62Text903, c.block903.c_str());
        BuildReceiptByProcessingCode();
        const auto copies = Copies();
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(Has(copies[0], line)) << c.what << ": " << line;
            if (copies.size() > 1) {
                EXPECT_TRUE(Has(copies[1], line)) << c.what << " (merchant): " << line;
            }
        }
        // The cancellation has one copy where the private label sale has two, so the merchant
        // check above is skipped for it.
        EXPECT_EQ(copies.size(), c.trn == 55 ? 1u : 2u) << c.what;
    }
}

// ---- Financing lines -------------------------------------------------------------------------

TEST_F(Receipts, K9RAndIssuerFinancingLines)
{
    // first value, other values, due date, monthly rate, annual rate, CET, financed, total
    const std::string k9r = "000000010000" "000000009000" "20270115" "00199" "000002678901234" "00052345"
                            "000000100000" "000000120000";
    // The same values as they should be printed. The rates have an implied comma in different
    // places: 00199 is 1,99 with two decimals, the annual rate has eight and the CET 00052345 has
    // four, giving 5,2345. Leading zeros are dropped.
    const std::vector<std::string> all = {
        "NUMERO DE PARCELAS: 03",       "VALOR PRIMEIRA PARCELA: 100,00",   "VALOR DEMAIS PARCELAS : 90,00",
        "DATA DO VENCIMENTO   : 15/01/2027", "TAXA DE JUROS MENSAL : 1,99", "TAXA DE JUROS ANUAL  : 26,78901234",
        "CET-CUSTO EFETIVO TOTAL: 5,2345", "VALOR FINANCIADO: 1.000,00",     "VALOR TOTAL     : 1.200,00",
    };
    // A value of zero, an impossible date (month 13) or a blank field drops its own line and
    // leaves the others alone. The short block ends after 30 characters, inside the due date that
    // fills offsets 24 to 31, so the two instalment values before it are still printed and the
    // date and rates are not.
    struct Case {
        const char* what;
        std::string block;
        std::vector<std::string> absent;
    } cases[] = {
        {"complete", k9r, {}},
        {"zeros, bad date, blank CET",
         "000000000000" "000000000000" "20271301" "00000" "000000000000000" "        " "000000000000"
         "            ",
         {"DATA DO VENCIMENTO", "TAXA DE JUROS", "CET-", "VALOR FINANCIADO", "VALOR TOTAL"}},
        {"short block", k9r.substr(0, 30), {"DATA DO VENCIMENTO", "TAXA DE JUROS", "CET-", "VALOR FINANCIADO"}},
    };
    for (const Case& c : cases) {
        Sale("002899", 37, "DRAVOCREDITO");
        Main(kLogInstallments, "03");
        span_ = c.block;
        Bank().answer.bit62SpanB = reinterpret_cast<const uint8_t*>(span_.data());
        Bank().answer.bit62SpanBLength = uint16_t(span_.size());
        BuildReceiptByProcessingCode();
        const auto copies = Copies();
        ASSERT_EQ(copies.size(), 2u);
        EXPECT_TRUE(HasPrefix(copies[0], "VALOR PRIMEIRA PARCELA: ")) << c.what;
        EXPECT_TRUE(HasPrefix(copies[0], "VALOR DEMAIS PARCELAS : ")) << c.what;
        for (const std::string& line : all) {
            bool absent = false;
            for (const std::string& prefix : c.absent) absent |= line.rfind(prefix, 0) == 0;
            if (absent) {
                // The first 12 characters are the label without its value, so the check fails for
                // any value printed under that label.
                EXPECT_FALSE(HasPrefix(copies[0], line.substr(0, 12))) << c.what << ": " << line;
            } else if (c.what == std::string("complete")) {
                EXPECT_TRUE(Has(copies[0], line)) << line;
            }
            // The financing data belongs to the customer's copy. On a K9R receipt even the number
            // of instalments is missing from the merchant's, while the issuer's receipt further
            // down prints it there.
            EXPECT_FALSE(HasPrefix(copies[1], line.substr(0, 12))) << "merchant copy: " << line;
        }
    }

    // Without bit 62 the K9R receipt is the skeleton alone.
    Sale("002899", 37);
    BuildReceiptByProcessingCode();
    EXPECT_FALSE(HasPrefix(Copies()[0], "NUMERO DE PARCELAS"));
    EXPECT_FALSE(HasPrefix(Copies()[0], "VALOR PRIMEIRA"));

    // The issuer's block: the same lines after its instalment value, in the customer's copy only.
    Sale("003800", 50);
    Main(kLogInstallments, "03");
    // 15 zeros and a 12-digit instalment value of 50,00 take the place of the first 24 characters
    // of the K9R block, so the due date and all that follows move from offset 24 to 27. The result
    // is cut from 87 to 86 characters, which takes the last digit of the total; the total is not
    // among the lines checked.
    const std::string issuer = (std::string(15, '0') + "000000005000" + k9r.substr(24)).substr(0, 86);
    std::strcpy(Bank().answer.bit62Text3800, issuer.c_str());
    BuildReceiptByProcessingCode();
    const auto copies = Copies();
    for (const char* line : {"VALOR DAS PARCELAS: 50,00", "CET-CUSTO EFETIVO TOTAL: 5,2345", "TAXA DE JUROS MENSAL : 1,99"}) {
        EXPECT_TRUE(Has(copies[0], line)) << line;
        EXPECT_FALSE(Has(copies[1], line)) << line;
    }
    EXPECT_TRUE(Has(copies[1], "NUMERO DE PARCELAS: 03"));
}

// ---- Whole receipts against their golden files ------------------------------------------------

TEST_F(Receipts, DebitWithReducedTicket)
{
    company_.reducedTicket = 1;
    Sale("002000", 32, "MAESTRO");
    BuildReceiptByProcessingCode();
    ExpectGolden("receipt_debit_reduced_ticket.txt", Render());
}

TEST_F(Receipts, CreditWithSignature)
{
    Sale("003000", 48);
    Bank().answerLog.main[kLogSignatureLine] = 1;
    std::strcpy(Bank().answer.bit44, "MARIA A SOUZA");
    BuildReceiptByProcessingCode();
    ExpectGolden("receipt_credit_signature.txt", Render());
}

TEST_F(Receipts, ChipCredit)
{
    Sale("003000", 48);
    Bank().answerLog.main[kLogChipFlag] = 1;
    Comp(kCompApplicationLabel, "VISA CREDITO");
    Comp(kCompPanSequence, "01");
    Comp(kCompAtc, "001A");
    Comp(kCompCryptogram, "1234567890ABCDEF");
    Comp(kCompCardholder, "CLIENTE CHIP");
    BuildReceiptByProcessingCode();
    ExpectGolden("receipt_chip_credit.txt", Render());
}

TEST_F(Receipts, InstallmentDebitStoresTheFirstPostingDate)
{
    Sale("002800", 38, "DRAVOCREDITO");
    Main(kLogInstallments, "03");
    // three entries and a trailing part that is not a whole entry
    span_ = "000000004115" "20270110" "000000004115" "20270210" "000000004115" "20270310" "00000000";
    // Each entry has 20 characters, a value in 12 and a posting date in 8, and the 8 zeros at the
    // end are too few for a fourth. The three values of 41,15 add up to the sale's 123,45.
    Bank().answer.bit62SpanA = reinterpret_cast<const uint8_t*>(span_.data());
    Bank().answer.bit62SpanALength = uint16_t(span_.size());
    BuildReceiptByProcessingCode();
    ExpectGolden("receipt_installment_debit.txt", Render());
    // Building the receipt also writes to the log record: the first entry's date 20270110 is
    // turned round and stored day first as 10012027.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Bank().answerLog.complement + kCompFirstInstallment), 8),
              "10012027");
}

TEST_F(Receipts, InstallmentDebitTracesTheFirstPostingDateOnce)
{
    Sale("002890", 38, "DRAVOCREDITO");
    Main(kLogInstallments, "02");
    span_ = "000000004115" "20270110" "000000004115" "20270210";
    Bank().answer.bit62SpanA = reinterpret_cast<const uint8_t*>(span_.data());
    Bank().answer.bit62SpanALength = uint16_t(span_.size());
    std::string out;
    {
        // The capture starts before the trace is switched on and is read after it is switched off,
        // so it holds the output of this one build.
        fwtest::FdCapture capture(1);
        set_debug_switch(1);
        BuildReceiptByProcessingCode();
        set_debug_switch(0);
        out = capture.Finish();
    }
    // Written and traced while the customer's copy is built, not again for the merchant's.
    EXPECT_EQ(Count(out, "DataLancPrimeiraParc: 10012027\n"), 1u) << out;
    // Counts the label without its date, so a second trace with another or an empty date would be
    // noticed too.
    EXPECT_EQ(Count(out, "DataLancPrimeiraParc"), 1u) << out;
}

TEST_F(Receipts, ChequeQueryOfABlockedAccount)
{
    // The block is a date and time of 14 characters, the account's status in 2, the name in 25 and
    // the number of cheques in 2. The status N0 ends up in secondaryCode, replacing the "00" that
    // Sale put there.
    ChequeQuery("14122026000000" "N0" "JOAO DA SILVA            " "00");
    BuildReceiptByProcessingCode();
    ExpectGolden("receipt_cheque_n0.txt", Render());
    EXPECT_STREQ(Bank().answer.secondaryCode, "N0");
}

TEST_F(Receipts, ChequeQueryWithReturnedCheques)
{
    // Each returned cheque adds 8 characters, six for its number and two for its alinea. The
    // account's own status is 00, yet secondaryCode ends as 12, the alinea of the second cheque.
    ChequeQuery("14122026000000" "00" "JOAO DA SILVA            " "02" "000123" "00" "000456" "12");
    Bank().answer.bit2Present = 1;
    std::strcpy(Bank().answer.bit2Parts[0], "0341");
    std::strcpy(Bank().answer.bit2Parts[1], "1234");
    std::strcpy(Bank().answer.bit2Parts[2], "1234567890");
    BuildReceiptByProcessingCode();
    ExpectGolden("receipt_cheque_alineas.txt", Render());
    EXPECT_STREQ(Bank().answer.secondaryCode, "12");
}

TEST_F(Receipts, ChequeQueryForANewerClient)
{
    // With this switch on, the query's lines are stored in the plain form, so the result has to be
    // read with RenderPlain.
    company_.newReceiptClient = 1;
    ChequeQuery("14122026000000" "00" "JOAO DA SILVA            " "01" "000123" "00");
    BuildReceiptByProcessingCode();
    ExpectGolden("receipt_cheque_plain.txt", RenderPlain());
    EXPECT_STREQ(Bank().answer.secondaryCode, "00");
}

TEST_F(Receipts, ChequeQueryCases)
{
    const std::string head = "14122026000000";
    const std::string name = "JOAO DA SILVA            ";
    // A count that is not a number is taken as zero, even with an entry behind it. A count of 5
    // over two whole entries and four odd characters gives two cheques, and the code comes from
    // the second, 13. A block that ends before the status leaves two blanks as the code and
    // "OUTROS" as the text.
    struct Case {
        const char* what;
        std::string block;
        const char* code;
        size_t cheques;
        const char* status;
    } cases[] = {
        {"lower-case N5", head + "n5" + name, "n5", 0, "SITUACAO DA CONTA: AG/CONTA INVALIDA"},
        {"no cheque", head + "00" + name + "00", "00", 0, "SITUACAO DA CONTA: SEM RESTRICOES"},
        {"count not a number", head + "00" + name + "XX" + "00012312", "00", 0, "SITUACAO DA CONTA: SEM RESTRICOES"},
        {"count beyond the block", head + "00" + name + "05" + "00012300" + "00045613" + "0007", "13", 2,
         "SITUACAO DA CONTA: SEM RESTRICOES"},
        {"block without status", head.substr(0, 10), "  ", 0, "SITUACAO DA CONTA: OUTROS"},
    };
    for (const Case& c : cases) {
        ChequeQuery(c.block);
        BuildReceiptByProcessingCode();
        const std::vector<std::string> lines = Copies()[0];
        EXPECT_STREQ(Bank().answer.secondaryCode, c.code) << c.what;
        EXPECT_TRUE(Has(lines, c.status)) << c.what;
        // Sale cleared bit2Present and no case sets it again, so no branch line may appear.
        EXPECT_FALSE(HasPrefix(lines, "AGENCIA")) << c.what;
        size_t at = 0;
        while (at < lines.size() && lines[at] != "CHEQUE  ALINEA") ++at;
        // The cheque list is printed for an account whose status is 00; the 13 here is such an
        // account with a returned cheque. For the other codes the search has to run to the end
        // without finding the heading.
        if (std::strcmp(c.code, "00") != 0 && std::strcmp(c.code, "13") != 0) {
            EXPECT_EQ(at, lines.size()) << c.what << ": no cheque list";
            continue;
        }
        ASSERT_LT(at + c.cheques + 1, lines.size()) << c.what;
        // After the heading come one line per cheque, a blank line and the legend, so the place of
        // the blank line proves the number of cheques printed.
        EXPECT_EQ(lines[at + c.cheques + 1], "") << c.what;
        EXPECT_EQ(lines[at + c.cheques + 2], "ALINEA \"00\" NADA CONSTA") << c.what;
    }
}


// ---- The receipt of a sale made through the module's road ---------------------------------------

// The sale is a swiped credit sale of 20.00 of card 5500000000000004 made as the terminal's
// request makes it, and approved by the host with the code "A1B2C3"; the receipt is the one its
// answer handling built. The whole receipts above are built from records written with fixed values
// (date, time, NSU) so that they can be compared with the files under tests/golden/; this one
// checks that the values a real sale leaves reach the receipt.
class MadeSaleReceipt : public trntest::TrnTree {
protected:
    void SetUp() override
    {
        TrnTree::SetUp();
        // Static, so that the table outlives SetUp; the link uses it until TearDown passes a null
        // pointer. Both of its functions record what the module sends to the terminal and to the
        // host.
        static const BankLinkOps kCapture = {banktest::CaptureReply, banktest::CaptureHost};
        SetBankLinkOps(&kCapture);
        // The recorded messages are not part of the fixture and would carry over from an earlier
        // test. The check for exactly one reply depends on starting empty.
        banktest::SentReplies().clear();
        banktest::SentHostMessages().clear();
        // The base SetUp must have run by now, since it is the loaded company's own record that
        // gets the header line here.
        uint8_t* cnf = Bank().companies[0].cnf;
        cnf[260] = 1;
        cnf[261] = 0;
        std::strncpy(reinterpret_cast<char*>(cnf + 262), "DRAVO MERCADO LTDA", 50);
        std::memcpy(cnf + 18, "00005000", 8);  // 40 receipt columns
    }
    void TearDown() override
    {
        SetBankLinkOps(nullptr);
        TrnTree::TearDown();
    }
};

TEST_F(MadeSaleReceipt, TheReceiptCarriesTheSalesOwnValues)
{
    banktest::MadeSale sale;
    banktest::SaleOptions options;
    options.answerOptions = "set=62:X1";
    ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Approved, &sale, options));
    // Field 62 of the answer without the host's own receipt: the module builds its own.
    const std::vector<std::vector<std::string>> copies = Copies();
    ASSERT_EQ(copies.size(), 2u) << Render();
    // Field 12 of the request holds the sale's time as hhmmss. Taking it from the message that was
    // sent, and not from the clock, keeps the check right when a second passes during the test.
    const std::string& time = sale.request.fields.at(12);
    // The sale's date is MMDD and is printed day first: "1214" becomes "14/12/". The year is not
    // in it and is taken from the last four characters of today_.
    const std::string when = "DATA: " + sale.mmdd.substr(2, 2) + "/" + sale.mmdd.substr(0, 2) + "/" +
                             std::string(today_ + 4, 4) + "        HORA: " + time.substr(0, 2) + ":" +
                             time.substr(2, 2) + ":" + time.substr(4, 2);
    for (const std::vector<std::string>& copy : copies) {
        EXPECT_TRUE(Has(copy, "000001234567890    TERM0001")) << Render();
        EXPECT_TRUE(Has(copy, when)) << Render();
        // The host's reference (the simulator's after 122) and the code it gave in field 38.
        EXPECT_TRUE(Has(copy, "NSU DRAVS:00000123 NSU BANDEIRA:A1B2C3")) << Render();
        EXPECT_TRUE(Has(copy, "CARTAO: 0004   VALOR: 20,00")) << Render();
    }
    // Searches both copies at once, so the full number may not appear in any line of either.
    EXPECT_EQ(Render().find("5500000000000004"), std::string::npos) << "the card number only by its last four";
    // The receipt reaches the terminal in the approval's reply, line by line.
    ASSERT_EQ(banktest::SentReplies().size(), 1u);
    std::vector<std::string> sent;
    for (const coresim::ReplyItem& item : banktest::Decode(banktest::SentReplies()[0]).items)
        if (item.tag == 'I') sent.push_back(item.data);
    // The customer's lines must appear in the reply as one unbroken run in the same order; other
    // printed lines may stand before or after them.
    EXPECT_TRUE(std::search(sent.begin(), sent.end(), copies[0].begin(), copies[0].end()) != sent.end());
}

}  // namespace
