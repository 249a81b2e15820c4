// cupom.cpp - the receipt buffer and its writers, the establishment header, the copy of
// the receipt into a reply, the dispatcher with the cardholder name, and the formatters (see
// cupom.h).
#include "cupom.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "context.h"
#include "transaction_log.h"
#include "cupom_internal.h"
#include "utilities.h"
#include "console_status.h"
#include "nv_memory.h"

namespace {

// Builds the receipt of an approved answer in the answer's receipt buffer.
// BuildReceiptByProcessingCode copies the log record, finds the cardholder name and hands the
// copies to one builder, chosen by transaction code, processing code or product. Text is added
// through the writers here, which append at receiptLength and move it on. A line without room is
// reported and left out whole, so the buffer holds complete lines only. Query lines take a plain
// form for companies flagged newReceiptClient and the ordinary form otherwise.
const char kOverflow[] = "Overflow Buffer de Impressao";

// The .cnf record's establishment header: a u16 count at 260, 50-byte lines from 262.
constexpr size_t kCnfHeaderCount = 260;
constexpr size_t kCnfHeaderLines = 262;
constexpr size_t kCnfHeaderLineSize = 50;
// The division drops a partial last line, so a count held to this limit never reads beyond the
// record.
constexpr size_t kCnfHeaderLinesMax = (kCompanyCnfSize - kCnfHeaderLines) / kCnfHeaderLineSize;

// Emptied at the start of each receipt and filled before a builder runs, so a name cannot carry
// over from the answer before.
char g_cardholderName[kReceiptNameSize];

HostAnswerState& Answer()
{
    return Bank().answer;
}

void ReportOverflow()
{
    PrintConsistencyError(kOverflow, nullptr, 0, false);
}

// Without a current company this is false, and query lines take the ordinary form.
bool PlainForm()
{
    const CompanyTableEntry* company = Bank().currentCompany;
    return company && company->newReceiptClient;
}

// The header lines of the current company's record; 0 without one. A count beyond what the record
// holds is read as the lines the record holds.
size_t HeaderLineCount(const uint8_t** cnf)
{
    const CompanyTableEntry* company = Bank().currentCompany;
    if (!company || !company->cnf) return 0;
    *cnf = company->cnf;
    // Low byte first: bytes 3 and 0 mean 3 lines.
    const size_t count = size_t((*cnf)[kCnfHeaderCount] | (*cnf)[kCnfHeaderCount + 1] << 8);
    return count < kCnfHeaderLinesMax ? count : kCnfHeaderLinesMax;
}

// Both header functions share this walk and differ only in the writer they pass as add. A record
// with no lines still adds the closing empty line; no record adds nothing.
template <typename AddFn>
void AddHeader(int width, AddFn add)
{
    const uint8_t* cnf = nullptr;
    const size_t count = HeaderLineCount(&cnf);
    if (!cnf) return;
    // A width of 0 or less gives limit 0, so each header line is written empty but still takes its
    // place.
    const size_t limit = width > 0 ? size_t(width) : 0;
    for (size_t i = 0; i < count; ++i) {
        const char* line = reinterpret_cast<const char*>(cnf + kCnfHeaderLines + i * kCnfHeaderLineSize);
        // A line that fills all 50 bytes has no terminator, so the length is bounded by the field.
        const size_t n = strnlen(line, kCnfHeaderLineSize);
        add(line, uint16_t(n < limit ? n : limit));
    }
    add("", 0);
}

void VLine(bool query, const char* format, va_list args)
{
    // Formatted text is cut at 511 characters here; the ordinary form cuts it again at
    // kReceiptLineWidth, the plain form does not.
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    const uint16_t n = uint16_t(std::strlen(line));
    if (query) AddQueryReceiptLine(line, n);
    else AddReceiptLine(line, n);
}

// The cardholder name of the answer: bit 44, the track 1 of the exchange, the chip's name.
void CompleteCardholderName(const uint8_t* complement)
{
    HostAnswerState& a = Answer();
    receipts::FieldText(a.bit44, sizeof a.bit44 - 1, g_cardholderName);
    if (!g_cardholderName[0] && a.exchangeText[0]) {
        char track[sizeof a.exchangeText];
        // track1_cardholder_name searches for '^' up to a terminator, hence the copy with one byte
        // reserved for it. Without two '^' the name stays empty and the complement's field is
        // tried next.
        receipts::FieldText(a.exchangeText, sizeof a.exchangeText - 1, track);
        track1_cardholder_name(track, g_cardholderName);
    }
    if (!g_cardholderName[0]) receipts::FieldText(complement + kCompCardholder, kReceiptNameSize - 1, g_cardholderName);
}

bool IsCancellationReceipt(uint8_t trnCode, const uint8_t* complement)
{
    if (trnCode == 35 || trnCode == 54 || trnCode == 55 || trnCode == 58) return true;
    // Transaction 18 counts by its operation: 0 and 3 are not cancellations, any other value is.
    return trnCode == 18 && complement[kCompPreAuthOperation] != 0 && complement[kCompPreAuthOperation] != 3;
}

}  // namespace

namespace receipts {

void Line(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VLine(false, format, args);
    va_end(args);
}

void QueryLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VLine(true, format, args);
    va_end(args);
}

void EmptyLine()
{
    AddReceiptLine("", 0);
}

void QueryEmptyLine()
{
    AddQueryReceiptLine("", 0);
}

}  // namespace receipts

uint16_t AddReceiptLine(const char* text, uint16_t length)
{
    HostAnswerState& a = Answer();
    // Longer text is cut, not refused. n + 1 goes into one byte below, so kReceiptLineWidth has to
    // stay under 255.
    const size_t n = length < kReceiptLineWidth ? length : kReceiptLineWidth;
    // Checked in size_t before anything is written, so the sum cannot wrap in 16 bits.
    if (size_t(a.receiptLength) + n + 2 > kReceiptBufferSize) {
        ReportOverflow();
        return 0;
    }
    uint8_t* p = a.receipt + a.receiptLength;
    // The length byte counts the 'I' and the text but not itself: "ABC" is stored as 4, 'I', 'A',
    // 'B', 'C' and moves receiptLength by 5.
    p[0] = uint8_t(n + 1);
    p[1] = 'I';
    if (n) std::memcpy(p + 2, text, n);
    a.receiptLength = uint16_t(a.receiptLength + n + 2);
    return uint16_t(n);
}

uint16_t AddReceiptText(const char* text)
{
    return AddReceiptLine(text, uint16_t(strnlen(text, kReceiptLineWidth)));
}

void AddCopySeparator()
{
    HostAnswerState& a = Answer();
    if (size_t(a.receiptLength) + 2 > kReceiptBufferSize) {
        ReportOverflow();
        return;
    }
    // Same shape as a line record, with length 1 for the '/' alone.
    a.receipt[a.receiptLength] = 1;
    a.receipt[a.receiptLength + 1] = '/';
    a.receiptLength = uint16_t(a.receiptLength + 2);
}

void AddEstablishmentHeader(int width)
{
    AddHeader(width, AddReceiptLine);
}

uint16_t AddQueryReceiptLine(const char* text, uint16_t length)
{
    if (!PlainForm()) return AddReceiptLine(text, length);
    HostAnswerState& a = Answer();
    // In the plain form a line is its text and a closing '@', with no length byte and no cut at
    // the line width: "ABC" takes 4 bytes.
    if (size_t(a.receiptLength) + length + 1 > kReceiptBufferSize) {
        ReportOverflow();
        return 0;
    }
    if (length) std::memcpy(a.receipt + a.receiptLength, text, length);
    a.receipt[a.receiptLength + length] = '@';
    a.receiptLength = uint16_t(a.receiptLength + length + 1);
    return length;
}

uint16_t AddQueryReceiptText(const char* text)
{
    // A text as long as the whole buffer fails the room check of the plain form, so there is no
    // need to count further.
    return AddQueryReceiptLine(text, uint16_t(strnlen(text, kReceiptBufferSize)));
}

void AddQueryEstablishmentHeader(int width)
{
    AddHeader(width, AddQueryReceiptLine);
}

// Points at the module-wide name, which the next receipt overwrites; copy it to keep it longer.
const char* ReceiptCardholderName()
{
    return g_cardholderName;
}

namespace {

// The receipt of the records' copies; the copies hold the clear card number and are wiped after.
void BuildReceiptFromCopies(const uint8_t* main, const uint8_t* complement)
{
    HostAnswerState& a = Answer();
    // Any other response code leaves the receipt and the name as they are.
    if (std::memcmp(main + kLogResponseCode, "00", 2) != 0) return;
    CompleteCardholderName(complement);

    // Tested before the processing code, so a cancellation gets its own receipt whatever code the
    // record carries.
    if (IsCancellationReceipt(a.receiptTrnCode, complement)) {
        BuildCancellationReceipt(main, complement);
        return;
    }
    char code[7];
    receipts::FieldText(main + kLogProcessingCode, 6, code);
    struct Route {
        const char* code;
        void (*build)(const uint8_t*, const uint8_t*);
    };
    // Matched on all 6 characters. Codes may share a builder, as "932000" and "912000" do; a new
    // receipt type is one more row.
    static const Route kRoutes[] = {
        {"932000", BuildConvenioReceipt},          {"912000", BuildConvenioReceipt},
        {"922000", BuildConvenioBalanceReceipt},   {"903000", BuildPrivateLabelReceipt},
        {"003000", BuildCreditReceipt},            {"003100", BuildStoreInstallmentReceipt},
        {"003800", BuildIssuerInstallmentReceipt}, {"002900", BuildOwnPreDatedReceipt},
        {"002800", BuildInstallmentDebitReceipt},  {"002890", BuildInstallmentDebitReceipt},
        {"002899", BuildK9RReceipt},
    };
    for (const Route& route : kRoutes) {
        if (std::strcmp(code, route.code) == 0) {
            route.build(main, complement);
            return;
        }
    }
    // This code covers two receipts, told apart by the product code, so it cannot be a row of the
    // table.
    if (std::strcmp(code, "002000") == 0) {
        if (std::memcmp(complement + kCompProductCode, "001", 3) == 0) BuildOwnDebitReceipt(main, complement);
        else BuildDebitReceipt(main, complement);
        return;
    }
    // The cheque query reads bit 62; an answer without it gets no receipt.
    const uint8_t* block = a.fieldPtr[kReceiptAnswerBit62];
    if (a.receiptTrnCode == 112 && block && a.fieldLen[kReceiptAnswerBit62])
        BuildChequeQueryReceipt(Bank().currentCompany, block, a.fieldLen[kReceiptAnswerBit62]);
}

}  // namespace

void BuildReceiptByProcessingCode()
{
    uint8_t main[kBankMainRecordSize];
    uint8_t complement[kBankComplementSize];
    std::memcpy(main, Bank().answerLog.main, sizeof main);
    std::memcpy(complement, Bank().answerLog.complement, sizeof complement);
    g_cardholderName[0] = '\0';
    // The building is a separate function because it returns early in several places; the wipes
    // below then run after each of them. Lines are appended after what receiptLength already
    // counts.
    BuildReceiptFromCopies(main, complement);
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
}

// ---- Formatters ------------------------------------------------------------------------------

void CardLastFour(const char* card, char out[5])
{
    const char* text = card ? card : "";
    // In track 2 data the card number ends at '=', so what follows is not counted.
    const char* equals = std::strchr(text, '=');
    const size_t length = equals ? size_t(equals - text) : std::strlen(text);
    const char* from;
    size_t n;
    if (!equals && length > 19) {
        // Over 19 characters without '=' is more than a card number; characters 13 to 16 are
        // taken, the last four of a 16-digit number with data behind it.
        from = text + 12;
        n = 4;
    } else {
        n = length < 4 ? length : 4;
        from = text + length - n;
    }
    // A number shorter than four characters is right-aligned in blanks.
    std::memset(out, ' ', 4 - n);
    // "12" gives two blanks and "12"; a null card gives four blanks.
    std::memcpy(out + 4 - n, from, n);
    out[4] = '\0';
}

void CenterReceiptText(char out[kReceiptColumns + 1], const char* text)
{
    char copy[kReceiptColumns + 1];
    size_t n = strnlen(text, kReceiptColumns + 512);
    while (n && text[n - 1] == ' ') --n;
    if (n > kReceiptColumns) n = kReceiptColumns;
    // Copied before out is blanked, so text and out may be the same buffer. Trailing blanks are
    // gone before the cut and do not shift the centre; an odd blank left over goes to the right.
    std::memcpy(copy, text, n);
    std::memset(out, ' ', kReceiptColumns);
    out[kReceiptColumns] = '\0';
    std::memcpy(out + (kReceiptColumns - n) / 2, copy, n);
}

void TrimTrailingBlanks(char* text)
{
    size_t n = std::strlen(text);
    size_t end = n;
    while (end && text[end - 1] == ' ') --end;
    // A text of blanks alone is left as it is.
    if (end) text[end] = '\0';
}

int IsInvalidDate(int day, int month, int year)
{
    // Tests ranges only and gives nonzero for an invalid date; the month's length plays no part,
    // so 31/2 gives 0.
    return year < 0 || month < 1 || month > 12 || day < 1 || day > 31;
}

size_t FillDigitMask(const char* digits, const char* mask, char* out, size_t outSize)
{
    char work[64];
    size_t maskLength = strnlen(mask, sizeof work - 1);
    std::memcpy(work, mask, maskLength);
    work[maskLength] = '\0';
    size_t d = std::strlen(digits);
    size_t written = 0;
    size_t leftmost = maskLength;
    // Fills from the right, so short numbers drop the mask's left part: "1234" in "999.999" puts
    // 4, 3, 2 behind the point and 1 before it. leftmost ends at 2, and the 5 characters from
    // there are "1.234".
    for (size_t m = maskLength; m > 0 && d > 0 && written + 1 < maskLength;) {
        --m;
        // Any letter or digit of the mask is a place for a digit; other characters stay as
        // punctuation.
        if (!std::isalnum(static_cast<unsigned char>(work[m]))) continue;
        work[m] = digits[--d];
        leftmost = m;
        ++written;
    }
    size_t n = maskLength - leftmost;
    if (written == 0) n = 0;
    if (outSize == 0) return 0;
    // When out is too small the right end is lost, not the left.
    if (n >= outSize) n = outSize - 1;
    std::memcpy(out, work + leftmost, n);
    out[n] = '\0';
    return n;
}
