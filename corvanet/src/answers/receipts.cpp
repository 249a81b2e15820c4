// receipts.cpp - receipt lines, templates, the host's receipt text and the receipt copy file.
#include "receipts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "aux_fields.h"
#include "aux_routines.h"
#include "company_entry.h"
#include "console_status.h"
#include "corvanet_module.h"
#include "field_builder_sources.h"
#include "transaction_context.h"
#include "transaction_log_record.h"
#include "host_answer.h"
#include "host_answer_hooks.h"
#include "host_answer_reply.h"
#include "module_config.h"
#include "module_startup.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_time.h"
#include "base_directory.h"
#include "scramblers.h"
#include "server_core.h"

namespace {

// The character '@' in ASCII. Host texts and summary fields are split at it, and AppendToCopy puts
// one in front of each piece it stores, so a text copy reads back with the same separator.
constexpr char kSeparator = 0x40;
// The two layout widths. Header lines are cut to them and RestLines takes its chunks by them; what
// the printer really holds is asked of Columns, Narrow and LineLimit.
constexpr size_t kWide = 40;
constexpr size_t kNarrow = 20;

int g_copy = 0;           // the text copy lines go to: 0 full receipt, 1 reduced ticket
// Set anew by each AppendHostReceiptText that gets past its checks: true for processing code
// 183000, whose balance line must stay out of some of the copies.
bool g_balanceQuery = false;

HostAnswerWork& W()
{
    return HostAnswer();
}

// Null when the answer has no establishment. The callers test for it and then treat the bilingual
// and reduced-ticket options as off.
const AcquirerConfig* Acquirer()
{
    const CompanyTableEntry* e = AnswerEstablishment();
    return e ? e->acquirerConfig : nullptr;
}

// The printer's column count of the company record.
int Columns()
{
    const CompanyTableEntry* e = AnswerEstablishment();
    if (!e || !e->companyRecord) return int(kWide);
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        // Eight hexadecimal digits start at offset 18 of the company record. A character that is
        // no hexadecimal digit counts as 0, so a damaged field still gives a number.
        const char c = char(e->companyRecord[18 + i]);
        int d = 0;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        v = v << 4 | uint32_t(d);
    }
    // The column count is the 8 bits from bit 9 up. For example the digits "00005000" are 20480,
    // and 20480 >> 9 is 40 columns.
    return int((v >> 9) & 0xFF);
}

// Chooses between the 20-column and the 38 to 40-column layouts. Without a company record Columns
// gives 40, so the wide layout is the default.
bool Narrow()
{
    return Columns() < 38;
}

// Keeps the cut of host lines between 1 and 41 characters: a 48-column printer gives 41 and a
// count of 0 gives 1. The result must not be 0, because a limit of 0 would empty each line in
// SplitLines.
size_t LineLimit()
{
    const int c = Columns();
    return size_t(c > 41 ? 41 : (c < 1 ? 1 : c));
}

// Compares exactly six characters, so pc must be a six-character literal. The record's field is
// compared in place and needs no terminating zero.
bool ProcessingCodeIs(const char* pc)
{
    return std::memcmp(W().log.processingCode, pc, 6) == 0;
}

// Either sign is enough: one of the listed processing codes, or internal code 26, 27 or 175. Both
// receipt builders ask this to leave out the reduced ticket, which a cancellation does not get.
bool IsCancellation()
{
    static const char* const kCodes[] = {"200000", "200020", "200030", "280020", "280030", "290020", "290030"};
    for (const char* pc : kCodes)
        if (ProcessingCodeIs(pc)) return true;
    const uint8_t code = W().log.code;
    return code == 26 || code == 27 || code == 175;
}

void AppendToCopy(const char* text, size_t n)
{
    HostAnswerWork& w = W();
    uint16_t& used = w.textCopyLength[g_copy];
    // Room is needed for the separator, the text and the terminating zero. A piece that does not
    // fit is left out of the text copy without a message, although the receipt itself already
    // holds it.
    if (size_t(used) + 1 + n >= kReceiptTextCopyRoom) return;
    char* copy = w.textCopy[g_copy];
    copy[used++] = kSeparator;
    std::memcpy(copy + used, text, n);
    used = uint16_t(used + n);
    copy[used] = '\0';
}

// One stored piece: {n + 1, 'I', text}, or dropped when it does not fit.
void StorePiece(const char* text, size_t n)
{
    HostAnswerWork& w = W();
    if (n == 0) {
        // A long line that starts with blanks: its first piece is empty, stored as the empty
        // line is (one blank), never as an item without text.
        text = " ";
        n = 1;
    }
    // The first byte of an item is n + 1 and must fit in one byte, hence at most 254 characters.
    // The room is checked for each piece, so after a long piece is dropped a shorter one may still
    // go in.
    if (size_t(w.receiptLength) + n + 2 > kReceiptBufferRoom || n > 254) {
        PrintConsistencyError("Overflow Buffer de Impressao", nullptr, 0, false);
        return;
    }
    w.receipt[w.receiptLength++] = uint8_t(n + 1);
    w.receipt[w.receiptLength++] = 'I';
    std::memcpy(w.receipt + w.receiptLength, text, n);
    w.receiptLength = uint16_t(w.receiptLength + n);
    // Reached only for a piece the receipt took, so the text copy holds no line that the receipt
    // lacks.
    AppendToCopy(text, n);
}

// Cuts blanks at the end only; a text made of blanks gives 0, which AppendReceiptLine stores as a
// line of one blank.
size_t TrimmedLength(const char* text, size_t n)
{
    while (n > 0 && text[n - 1] == ' ') --n;
    return n;
}

// Replaces what at position (its length) by with, within a 100-character line (the end is cut).
void ReplaceAt(char line[101], size_t at, size_t whatLength, const char* with)
{
    const size_t n = strnlen(line, 100);
    // A range that runs past the end of the text leaves the line untouched.
    if (at + whatLength > n) return;
    char out[101];
    size_t used = 0;
    // The new line is built apart, since the replacement may be longer than what it replaces and
    // the tail would be overwritten before it was moved. Each part is cut to what is left of 100
    // characters: 95 characters with 8 replaced by 20 would be 107, so the last 7 are lost.
    auto add = [&](const char* p, size_t k) {
        if (k > 100 - used) k = 100 - used;
        std::memcpy(out + used, p, k);
        used += k;
    };
    add(line, at);
    add(with, std::strlen(with));
    add(line + at + whatLength, n - at - whatLength);
    out[used] = '\0';
    std::memcpy(line, out, used + 1);
}

// A text line of the templates (terminated).
void Line(const char* text)
{
    AppendReceiptLine(text, std::strlen(text));
}

void Empty()
{
    Line("");
}

// The company record's header lines cut to width, and an empty line after them; the number of
// header lines.
int HeaderLines(size_t width)
{
    const CompanyTableEntry* e = AnswerEstablishment();
    if (!e || !e->companyRecord) return 0;
    // The line count is two bytes, low byte first, at offset 260, and the lines follow from 262 in
    // slots of 50 bytes.
    const int count = e->companyRecord[260] | e->companyRecord[261] << 8;
    int printed = 0;
    // The bound on the record's size stops the loop whatever the count says. The third line (i =
    // 2), for instance, takes bytes 362 to 411 and is read only if the record reaches that far.
    for (int i = 0; i < count && 262 + size_t(i + 1) * 50 <= kCompanyRecordSize; ++i, ++printed) {
        const char* text = reinterpret_cast<const char*>(e->companyRecord + 262 + size_t(i) * 50);
        const size_t n = strnlen(text, width < 50 ? width : 50);
        AppendReceiptLine(text, n);
    }
    if (printed > 0) Empty();
    return printed;
}

// Lines of text split at the separator, each cut to limit; keep(line) may skip one.
template <typename Keep>
void SplitLines(const char* text, size_t length, size_t limit, Keep keep, bool hostText)
{
    size_t start = 0;
    // A separator at the very end adds no line, while two in a row give an empty one: "A@@B@"
    // yields "A", an empty line and "B".
    while (start < length) {
        size_t end = start;
        while (end < length && text[end] != kSeparator) ++end;
        char line[101];
        size_t n = end - start;
        // The cut to the limit comes before the card number is put in, so a "[CARTAO]" that the
        // limit cuts in two is not replaced, and a line may grow past the limit again.
        // AppendReceiptLine then splits what reaches 40 characters.
        if (n > limit) n = limit;
        if (n > 100) n = 100;
        std::memcpy(line, text + start, n);
        line[n] = '\0';
        if (hostText) {
            if (char* p = std::strstr(line, "[CARTAO]")) ReplaceAt(line, size_t(p - line), 8, W().maskedCard);
            // The two texts have the same five characters of length, so nothing after them moves.
            // Only the first "TOTAL" of a line is changed.
            if (char* p = std::strstr(line, "TOTAL")) std::memcpy(p, "TOT. ", 5);
            // The "[]" the host leaves after "ARQC:" or "TC:" for the chip's cryptogram stays as
            // it came: the complement record keeps no cryptogram to put there.
        }
        // The filter sees the line after the cut and the replacements, and a skipped line leaves
        // no empty line behind.
        if (keep(line)) AppendReceiptLine(line, std::strlen(line));
        start = end + 1;
    }
}

bool HostTextLines(const char* text, size_t length, bool skipBalance, size_t limit = 0)
{
    const HostAnswerWork& w = W();
    const size_t before = w.receiptLength;
    // A limit of 0 stands for the printer's own width. A balance line is recognised by "SALDO
    // DISP." within what the cut left of it.
    SplitLines(text, length, limit ? limit : LineLimit(),
               [&](const char* l) { return !(skipBalance && std::strstr(l, "SALDO DISP.")); }, true);
    // The closing line depends on the buffer holding anything at all, so header lines written
    // earlier are enough to bring it out even when the host text gave no line.
    if (W().receiptLength != 0) Line(Narrow() ? "             (Tarvo)" : "                               (Tarvo)");
    return W().receiptLength != before;
}

// Bit 47 "002" + 3-digit length + text: its lines; false when it has none.
bool Bit47Lines()
{
    const HostFieldSlot& b47 = AnswerField(47);
    if (!b47.data || b47.length < 6 || std::memcmp(b47.data, "002", 3) != 0) return false;
    const int n = AtoiN(b47.data + 3, 3);
    // The declared length must fit behind the six characters of prefix, or nothing is printed.
    // With "002005AB@CD" the length is 5 and the field 11 characters, so 5 + 6 fits and the lines
    // are "AB" and "CD".
    if (n <= 0 || size_t(n) >= b47.length || size_t(n) + 6 > b47.length) return false;
    SplitLines(b47.data + 6, size_t(n), LineLimit(), [](const char*) { return true; }, false);
    return true;
}

// The rest of bit 62 after its separator, in chunks of the width.
void RestLines(size_t width)
{
    const HostAnswerWork& w = W();
    if (!w.messageRest) return;
    // The chunks are cut by position alone, with no regard to words or separators; the last one
    // takes what remains.
    for (size_t at = 0; at < w.messageRestLength; at += width) {
        const size_t n = w.messageRestLength - at < width ? w.messageRestLength - at : width;
        AppendReceiptLine(w.messageRest + at, n);
    }
}

void Text(const char* field, size_t width, char* out)
{
    LogTextOf(field, width, out);
}

// The host reference without its leading zeros.
void HostReference(char out[10])
{
    char ref[10];
    Text(W().log.hostNsu, sizeof W().log.hostNsu, ref);
    StripLeadingZeros(ref, out, std::strlen(ref));
}

void FormattedAmount(char* out, size_t size)
{
    char digits[13];
    Text(W().log.amount, sizeof W().log.amount, digits);
    // An empty amount is formatted as 0, and one that cannot be formatted prints "0,00", so the
    // value line is never left without a figure.
    if (FormatAmount(digits[0] ? digits : "0", out, size) != 0) std::snprintf(out, size, "0,00");
}

// A 39-column line: left text, then right text ending at column 39 (at least nothing between).
const char* EndingAt39(const char* left, const char* right, char* out, size_t size)
{
    const size_t l = std::strlen(left), r = std::strlen(right);
    // The comparison comes first because the subtraction is unsigned and would wrap round. "VLR
    // SAQUE: 50,00" (16) and "VLR TOT: 150,00" (15) get 8 blanks between them; texts that together
    // reach 39 or more are simply joined.
    const size_t pad = 39 > r + l ? 39 - r - l : 0;
    std::string line(left, l);
    line.append(pad, ' ').append(right, r);
    const size_t n = line.size() < size - 1 ? line.size() : size - 1;
    std::memcpy(out, line.data(), n);
    out[n] = '\0';
    return out;
}

// A digits field of the record formatted as an amount; false when it holds no amount above zero.
bool FormattedField(const char* field, size_t width, char* out, size_t size)
{
    char digits[32];
    Text(field, width < sizeof digits - 1 ? width : sizeof digits - 1, digits);
    if (!digits[0] || !IsDigits(digits, std::strlen(digits))) return false;
    // The first digit other than '0' decides that there is an amount, and then the whole field is
    // formatted, not just the rest from that digit. A field of zeros runs to the end and gives
    // false, which lets the caller leave its line out.
    for (const char* p = digits; *p; ++p)
        if (*p != '0') return FormatAmount(digits, out, size) == NV_SUCCESS;
    return false;
}

void Now(struct tm* t)
{
    const time_t now = time_t(NowSeconds());
    localtime_r(&now, t);
}

// The transaction's local date and time as the record keeps them (the answer's bits 13 and 12,
// or the insert's date and time): MMDD and hhmmss. A field without its digits takes the clock's,
// so that a receipt never prints an empty stamp.
//
// The record keeps no year, so the receipt's YY is chosen against today's date: this year for a
// month up to the current one, last year for a later month, and next year for a January read in
// December (the host's date may already be in the new year). A record older than a year thus
// prints the year its day and month last came round, not its own: a sale of 5 March 2023
// reprinted on 15 March 2024 shows 05.03.24. A 29 February of a year without one takes the
// clock's year.
struct RecordStamp {
    char mmdd[5];
    char hhmmss[7];
    char yy[3];
};

RecordStamp StampOfRecord()
{
    const TransactionLogRecord& log = W().log;
    struct tm t;
    Now(&t);
    RecordStamp s = {};
    // The structure was zeroed just before, so the copied digits are already terminated.
    if (IsDigits(log.date, sizeof log.date)) std::memcpy(s.mmdd, log.date, 4);
    else std::snprintf(s.mmdd, sizeof s.mmdd, "%02u%02u", unsigned(t.tm_mon + 1) % 100u, unsigned(t.tm_mday) % 100u);
    if (IsDigits(log.time, sizeof log.time)) std::memcpy(s.hhmmss, log.time, 6);
    else
        std::snprintf(s.hhmmss, sizeof s.hhmmss, "%02u%02u%02u", unsigned(t.tm_hour) % 100u, unsigned(t.tm_min) % 100u,
                      unsigned(t.tm_sec) % 100u);
    char date[9];
    // The year is taken from characters 3 and 4 of YYYYMMDD: "20240315" gives "24".
    if (MmddToYyyymmdd(date, s.mmdd, &t) == NV_SUCCESS) std::memcpy(s.yy, date + 2, 2);
    else std::snprintf(s.yy, sizeof s.yy, "%02u", unsigned(t.tm_year) % 100u);
    return s;
}

// The year that puts the date MMDD on today or after it.
int YearNotPast(const char* mmdd)
{
    struct tm t;
    Now(&t);
    // Both dates are compared as the number month * 100 + day. On 15 December (1215) the date
    // "0110" is lower and falls in the next year, while "1220" and today's own date stay in this
    // one.
    const int date = AtoiN(mmdd, 4), today = (t.tm_mon + 1) * 100 + t.tm_mday;
    return t.tm_year + 1900 + (date < today ? 1 : 0);
}

// Writes over a line already padded with blanks and adds no terminating zero, so the padding must
// reach every column written to. What would pass width is dropped.
void PutAt(char* line, size_t at, const char* text, size_t width)
{
    const size_t n = std::strlen(text);
    for (size_t i = 0; i < n && at + i < width; ++i) line[at + i] = text[i];
}

void WideBlock()
{
    HostAnswerWork& w = W();
    char line[101];
    std::snprintf(line, sizeof line, "ESTAB: %s", w.establishment);
    Line(line);
    std::snprintf(line, sizeof line, "N. CARTAO: %s", w.maskedCard);
    Line(line);
    const RecordStamp s = StampOfRecord();
    char stamp[41];
    // The blanks of the template match the stamp: "15/03 14:05:09" puts its colons at columns 8
    // and 11 as the template does, and "TERM.:" ends at column 21, so the terminal starts at 22.
    std::snprintf(stamp, sizeof stamp, "%-40s", "  /     :  :    TERM.:");
    char date[24];
    std::snprintf(date, sizeof date, "%c%c/%c%c %c%c:%c%c:%c%c", s.mmdd[2], s.mmdd[3], s.mmdd[0], s.mmdd[1],
                  s.hhmmss[0], s.hhmmss[1], s.hhmmss[2], s.hhmmss[3], s.hhmmss[4], s.hhmmss[5]);
    PutAt(stamp, 0, date, 40);
    char terminal[9];
    Text(w.log.terminalId, sizeof w.log.terminalId, terminal);
    PutAt(stamp, 22, terminal, 40);
    Line(stamp);
    char doc[41];
    std::snprintf(doc, sizeof doc, "%-40s", "DOC:            VALOR:");
    char ref[10], amount[kFormatAmountOutSize];
    HostReference(ref);
    // A reference of 9 characters starts one column earlier than a shorter one, and so ends at
    // column 13, clear of "VALOR:" at 16. The amount starts at 23, one blank after that label.
    PutAt(doc, std::strlen(ref) == 9 ? 5 : 6, ref, 40);
    FormattedAmount(amount, sizeof amount);
    PutAt(doc, 23, amount, 40);
    Line(doc);
}

// The same data as WideBlock, but with one value to a line, since two labelled values do not fit
// side by side in 20 columns.
void NarrowBlock()
{
    HostAnswerWork& w = W();
    char line[101];
    std::snprintf(line, sizeof line, "ESTAB.: %s", w.establishment);
    Line(line);
    Line("N. CARTAO: ");
    char card[21];
    Text(w.log.cardNumber, sizeof w.log.cardNumber, card);
    Line(card);
    const RecordStamp s = StampOfRecord();
    std::snprintf(line, sizeof line, "%c%c/%c%c  %c%c:%c%c:%c%c", s.mmdd[2], s.mmdd[3], s.mmdd[0], s.mmdd[1],
                  s.hhmmss[0], s.hhmmss[1], s.hhmmss[2], s.hhmmss[3], s.hhmmss[4], s.hhmmss[5]);
    Line(line);
    char terminal[9];
    Text(w.log.terminalId, sizeof w.log.terminalId, terminal);
    std::snprintf(line, sizeof line, "TERM.: %s", terminal);
    Line(line);
    char ref[10];
    HostReference(ref);
    std::snprintf(line, sizeof line, "DOC: %s", ref);
    Line(line);
    char amount[kFormatAmountOutSize];
    FormattedAmount(amount, sizeof amount);
    std::snprintf(line, sizeof line, "VALOR:%s", amount);
    Line(line);
}

void Instalments(char out[3])
{
    Text(W().log.instalments, sizeof W().log.instalments, out);
}

void CreditReceipt()
{
    HostAnswerWork& w = W();
    const char first = w.log.cardNumber[0];
    char instalments[3];
    Instalments(instalments);
    char authorisation[10], code[10];
    Text(w.log.authorisation, sizeof w.log.authorisation, authorisation);
    StripLeadingZeros(authorisation, code, std::strlen(authorisation));
    // A code that is empty once its leading zeros are gone prints as "0", so the label does not
    // stand alone.
    if (!code[0]) std::snprintf(code, sizeof code, "0");
    if (Narrow()) {
        HeaderLines(kNarrow);
        Line(" COMPRA C. CREDITO  ");
        // The first digit of the card picks the brand line. For the other digits a blank line
        // keeps its place, so the layout has the same number of lines for each card.
        Line(first == '5' ? "     CREDICARD" : first == '3' ? "       DINERS" : "            ");
        Empty();
        NarrowBlock();
        char line[64];
        std::snprintf(line, sizeof line, "PARCELAS: %s", instalments);
        Line(line);
        std::snprintf(line, sizeof line, "COD.AUTORIZ.: %s", code);
        Line(line);
        for (const char* l : {"", "RECONHECO E PAGAREI ", "ESTA DIVIDA         ", "", "", "--------------------",
                              "     ASSINATURA     ", "      CORV SHOP     ", "", ""})
            Line(l);
        RestLines(kNarrow);
        Bit47Lines();
        Line("             (Tarvo)");
        Empty();
        return;
    }
    HeaderLines(kWide);
    Line("    COMPRA COM CARTAO DE CREDITO      ");
    char brand[41];
    std::snprintf(brand, sizeof brand, "%-38s", "");
    if (first == '5') PutAt(brand, 12, "CREDICARD", 38);
    else if (first == '3') PutAt(brand, 15, "DINERS", 38);
    Line(brand);
    Empty();
    WideBlock();
    char line[41];
    // The columns follow from the template: "PARCELAS:" ends at column 8 and "COD.AUTORIZ:" at 27,
    // so the values at 10 and 29 each stand one blank after their label.
    std::snprintf(line, sizeof line, "%-38s", "PARCELAS:       COD.AUTORIZ:");
    PutAt(line, 10, instalments, 38);
    PutAt(line, 29, code, 38);
    Line(line);
    for (const char* l : {"    RECONHECO E PAGAREI A DIVIDA", "         AQUI REPRESENTADA", "",
                          "    ----------------------------------", "               ASSINATURA", "",
                          "               CORVANET               "})
        Line(l);
    RestLines(kWide);
    Bit47Lines();
    Line("                               (Tarvo)");
}

// Template lines: a text, or kRest for the rest of the bit-62 text in chunks of the width.
const char* const kRest = nullptr;

// The lines are printed in the order given, and a null among them is replaced by the rest of bit
// 62. An empty string is not the same as null: it prints an empty line.
void TemplateLines(std::initializer_list<const char*> lines, size_t width)
{
    for (const char* l : lines) {
        if (l) Line(l);
        else RestLines(width);
    }
}

// The debit receipts: the plain one (wide only), the pre-dated and the installment ones (wide or
// narrow), each with its own line (label and value) after the block.
enum class DebitKind { kPlain, kPreDated, kInstalments };

void DebitReceipt(DebitKind kind, const char* extraLabel, const char* extraValue)
{
    char extra[64] = "";
    if (extraLabel) std::snprintf(extra, sizeof extra, "%s%s", extraLabel, extraValue);
    // The plain receipt has one layout, so it goes on to the wide form even on a narrow printer;
    // the other two kinds return from this branch.
    if (kind != DebitKind::kPlain && Narrow()) {
        HeaderLines(kNarrow);
        if (kind == DebitKind::kPreDated) {
            Line(" DEBITO  PRE-DATADO");
            NarrowBlock();
            TemplateLines({extra, "", "", "      CORV SHOP     ", "", "", kRest, "             (Tarvo)"}, kNarrow);
        } else {
            Line("DEBITO PARCELADO");
            NarrowBlock();
            TemplateLines({extra, "", "      CORV SHOP     ", "", "", kRest, "             (Tarvo)", ""}, kNarrow);
        }
        return;
    }
    HeaderLines(kWide);
    static const char kCorvanet[] = "               CORVANET               ";
    static const char kTarvo[] = "                               (Tarvo)";
    switch (kind) {
    case DebitKind::kPlain:
        TemplateLines({"     DEBITO EM CONTA CORRENTE         ", ""}, kWide);
        WideBlock();
        TemplateLines({"", kCorvanet, kRest, "", kTarvo}, kWide);
        break;
    case DebitKind::kPreDated:
        TemplateLines({"  DEBITO EM CONTA CORRENTE PRE-DATADO ", ""}, kWide);
        WideBlock();
        TemplateLines({extra, "", "", kCorvanet, "", "", kRest, kTarvo}, kWide);
        break;
    case DebitKind::kInstalments:
        TemplateLines({"  DEBITO EM CONTA CORRENTE PARCELADO  ", ""}, kWide);
        WideBlock();
        TemplateLines({extra, "", kCorvanet, kRest, "", kTarvo}, kWide);
        break;
    }
}

void CancellationReceipt(const char* title)
{
    HostAnswerWork& w = W();
    HeaderLines(kWide);
    Line(title);
    Empty();
    WideBlock();
    char line[41];
    std::snprintf(line, sizeof line, "%-38s", "DOC.CANCEL.:            INST.:");
    // The original transaction's data is 9 characters of document, then MMDD, then hhmmss.
    // "0001234560315140509" prints document 000123456, date 15/03 and time 14:05:09.
    char doc[10] = "";
    std::memcpy(doc, w.originalData, 9);
    doc[9] = '\0';
    PutAt(line, 13, doc, 38);
    char institution[sizeof w.originalInstitution];
    std::memcpy(institution, w.originalInstitution, sizeof institution - 1);
    institution[sizeof institution - 1] = '\0';
    PutAt(line, 30, institution, 38);
    Line(line);
    std::snprintf(line, sizeof line, "%-38s", "DATA CANCEL:  /   HORA CANCEL:  :  :");
    const char* o = w.originalData + 9;
    // Day and month change places here, from MMDD to DD/MM. If the data holds zero bytes, these
    // strings are empty or short and PutAt leaves the template's blanks standing.
    const char date[6] = {o[2], o[3], '/', o[0], o[1], '\0'};
    const char time[9] = {o[4], o[5], ':', o[6], o[7], ':', o[8], o[9], '\0'};
    PutAt(line, 12, date, 38);
    // The time starts at column 30, right after "HORA CANCEL:", and its 8 characters fill the line
    // exactly to its 38 columns.
    PutAt(line, 30, time, 38);
    Line(line);
    Empty();
    Line("               CORVANET               ");
    RestLines(kWide);
    Empty();
    Line("                               (Tarvo)");
}

// Approval counts from either place: the code in the log record or the code of the answer being
// handled. Both receipt builders for approved transactions print nothing without it.
bool Approved()
{
    return std::memcmp(W().log.responseCode, "00", 2) == 0 || std::memcmp(W().responseCode, "00", 2) == 0;
}

// The long or short title of the internal code.
const char* Title(uint8_t code, bool shortForm)
{
    const bool manyInstalments = AtoiN(W().log.instalments, 2) >= 2;
    switch (code) {
    case 16: case 17: case 18: return "PRE-AUTORIZACAO";
    case 25: return shortForm ? "CONFIRM.PRE-AUT" : "CONFIRMACAO PRE-AUTORIZACAO";
    case 26: return shortForm ? "ESTORNO PRE-AUT" : "ESTORNO PRE-AUTORIZACAO";
    case 27: return shortForm ? "ESTORNO CONF PA" : "ESTORNO CONFIRM. PRE-AUTORIZACAO";
    case 32:
        if (ProcessingCodeIs("090000")) return shortForm ? "COMPRE&SAQUE   " : "VENDA COMPRE & SAQUE";
        if (ProcessingCodeIs("183000")) return shortForm ? "VOUCHER        " : "VENDA VOUCHER";
        if (ProcessingCodeIs("182000")) return shortForm ? "VOUCHER FROTA  " : "VENDA VOUCHER FROTA";
        return shortForm ? "DEBITO A VISTA " : "VENDA DEBITO";
    case 34: return shortForm ? "DEBITO PRE-DAT." : "VENDA DEBITO PRE-DATADA";
    case 35:
        if (ProcessingCodeIs("290030")) return shortForm ? "ESTORNO VOUCHER" : "ESTORNO VENDA VOUCHER";
        if (ProcessingCodeIs("290020")) return shortForm ? "ESTORNO FROTA  " : "ESTORNO VENDA FROTA";
        return shortForm ? "ESTORNO DEBITO " : "ESTORNO VENDA DEBITO";
    case 36: return shortForm ? "DEBITO PARCELA." : "VENDA DEBITO PARCELADA";
    case 40: case 42: return shortForm ? "DEBITO CDC     " : "VENDA DEBITO CDC";
    case 48: case 50:
        if (manyInstalments) return shortForm ? "CREDITO PAR.EST" : "VENDA CREDITO PARC. SEM JUROS";
        return shortForm ? "CREDITO A VISTA" : "VENDA CREDITO";
    case 49: case 51: return shortForm ? "IATA A VISTA   " : "VENDA IATA A VISTA";
    case 54: case 55: case 58: return shortForm ? "ESTORNO CREDITO" : "ESTORNO VENDA CREDITO";
    case 56: case 57: return shortForm ? "CREDITO PAR.ADM" : "VENDA CREDITO PARC. COM JUROS";
    case 59: case 60: return shortForm ? "IATA PARC.ADM. " : "VENDA IATA PARC. COM JUROS";
    case 61: case 62: return shortForm ? "IATA PARC.ESTAB" : "VENDA IATA PARC. SEM JUROS";
    case 64:
        if (ProcessingCodeIs("002800")) return shortForm ? "PAGAM. DEBITO" : "PAGAMENTO DE CONTA DEBITO";
        return shortForm ? "PAGAM. DINHEIRO" : "PAGAMENTO DE CONTA EM DINHEIRO";
    case 65: return shortForm ? "ESTORNO PAGAM." : "ESTORNO DE PAGAMENTO DE CONTA";
    case 160: case 161: return shortForm ? "PL. ROTATIVO   " : "VENDA PRIVATE ROTATIVO";
    case 162: case 163: return shortForm ? "PL. PARCELADA  " : "VENDA PRIVATE PARCELADA";
    case 168: case 169: return "CASH PRIVATE";
    case 175: return shortForm ? "ESTORNO PRIVATE" : "ESTORNO VENDA PRIVATE";
    default: return " ";
    }
}

const char* ProductLabel()
{
    // The returned text may point into this static buffer, so it holds until the next call and
    // must be used before then.
    static char label[21];
    const HostAnswerWork& w = W();
    size_t n = strnlen(w.complement.issuerName, 20);
    while (n > 0 && w.complement.issuerName[n - 1] == ' ') --n;
    // The issuer's name is used when, without its trailing blanks, it has 1 to 19 characters. An
    // empty name, or one that fills all 20, falls through to the label chosen by the processing
    // code.
    if (n > 0 && n < 20) {
        std::memcpy(label, w.complement.issuerName, n);
        label[n] = '\0';
        return label;
    }
    const char* pc = w.log.processingCode;
    if (std::memcmp(pc, "003", 3) == 0 || ProcessingCodeIs("200030")) return "CREDITO";
    if (std::memcmp(pc, "002", 3) == 0 || ProcessingCodeIs("200020") || ProcessingCodeIs("090000") ||
        ProcessingCodeIs("173000"))
        return "DEBITO";
    if (ProcessingCodeIs("290030") || ProcessingCodeIs("183000")) return "VOUCHER  ";
    if (ProcessingCodeIs("009000") || ProcessingCodeIs("019000")) return "PRIVLABEL";
    return "CORV     ";
}

// The "SALDO DISP" text of bit 62 up to its separator, at most 39 characters; false without one.
bool BalanceText(char* out, size_t size)
{
    const HostFieldSlot& b62 = AnswerField(62);
    if (!b62.data) return false;
    const std::string_view text(b62.data, b62.length);
    const size_t at = text.find("SALDO DISP");
    if (at == std::string_view::npos) return false;
    size_t n = text.find(kSeparator, at);
    // The text ends at the next separator or, without one, at the end of the field. From "X@SALDO
    // DISP. 10,00@Y" it takes "SALDO DISP. 10,00".
    n = (n == std::string_view::npos ? text.size() : n) - at;
    if (n > 39) n = 39;
    std::snprintf(out, size, "%.*s", int(n), b62.data + at);
    return true;
}

void AuthorisationText(char out[12])
{
    char code[10];
    Text(W().log.authorisation, sizeof W().log.authorisation, code);
    std::snprintf(out, 12, "A:%s", code);
}

// "AUTORIZACAO:" of bit 62: its 6 characters (after one blank) become the record's code when it
// has none.
void CompleteAuthorisation(const char* text, size_t length)
{
    HostAnswerWork& w = W();
    // A code already in the record is kept; the host's text only fills an empty one.
    if (w.log.authorisation[0]) return;
    static const char kTag[] = "AUTORIZACAO:";
    const size_t tag = sizeof kTag - 1;
    // Only the first tag counts. With "AUTORIZACAO: 123456" the blank is skipped and "123456" is
    // stored; if fewer than six characters follow, the record stays as it was.
    for (size_t i = 0; i + tag < length; ++i) {
        if (std::memcmp(text + i, kTag, tag) != 0) continue;
        size_t at = i + tag;
        if (at < length && text[at] == ' ') ++at;
        if (at + 6 > length) return;
        char code[7];
        std::memcpy(code, text + at, 6);
        code[6] = '\0';
        SetLogText(w.log.authorisation, sizeof w.log.authorisation, code);
        return;
    }
}

bool IsCreditKind(uint8_t kind)
{
    // The characters are the internal codes of Title written in ASCII: '0' to '3' are 48 to 51,
    // '8' and '9' are 56 and 57, ';' to '>' are 59 to 62. The gaps matter: '6', '7' and ':' (54,
    // 55, 58) are credit cancellations and have a receipt of their own.
    return (kind >= '0' && kind <= '3') || kind == '8' || kind == '9' || (kind >= ';' && kind <= '>');
}

}  // namespace

// Rewrites one line for the bilingual receipt, in place. The searches run on an upper-case copy
// taken at the start, so they ignore case and do not see the changes made meanwhile. The line must
// be a buffer of the full 101 bytes, because all of them are copied.
void BilingualTransform(char line[101])
{
    char upper[101];
    for (size_t i = 0; i <= 100; ++i) upper[i] = char(std::toupper(static_cast<unsigned char>(line[i])));
    // The words are overwritten with as many blanks, not removed, so positions found in the
    // upper-case copy stay valid for the line.
    auto blankOut = [&](const char* what) {
        if (char* p = std::strstr(upper, what)) std::memset(line + (p - upper), ' ', std::strlen(what));
    };
    blankOut("CORVANET");
    blankOut("(TARVO)");
    if (char* p = std::strstr(upper, "VALOR")) {
        const size_t at = size_t(p - upper);
        // Near the left edge there is no room before the label, so it grows to the right and
        // pushes the amount 9 columns on.
        if (at < 20) {
            ReplaceAt(line, at, 5, "VALOR / AMOUNT");
        } else {
            // Further right the longer label grows to the left, and the amount keeps its column.
            // "VALOR" at 24 ends at 29, so the 14 characters start at 15 and cover the 9 columns
            // before the old label.
            const size_t end = at + 5;
            const size_t start = end >= 14 ? end - 14 : 0;
            std::memcpy(line + start, "VALOR / AMOUNT", end - start);
        }
    } else if (char* q = std::strstr(upper, "VIA-CLIENTE")) {
        ReplaceAt(line, size_t(q - upper), 11, "VIA-CLIENTE / CARDHOLDER COPY");
    }
    static const char* const kTitles[][2] = {
        {"VENDA CREDITO A VISTA", "VENDA CREDITO A VISTA / CREDIT SALE"},
        {"VENDA DEBITO A VISTA", "VENDA DEBITO A VISTA / DEBIT SALE"},
        {"ESTORNO CREDITO", "ESTORNO CREDITO / CREDIT REFUND"},
        {"ESTORNO DEBITO", "ESTORNO DEBITO / DEBIT REFUND"},
    };
    // A title found here replaces the whole line, and the search stops at the first one that
    // matches.
    for (const auto& t : kTitles) {
        if (std::strstr(upper, t[0])) {
            std::snprintf(line, 101, "%s", t[1]);
            break;
        }
    }
}

// The way in for every printed line: it cuts the text to the maximum, applies the bilingual form,
// drops trailing blanks and splits what is too long for one item. Text after a zero byte is not
// printed, since the length is measured again once the line is copied.
void AppendReceiptLine(const char* text, size_t length)
{
    char line[101];
    if (length > kReceiptLineMax) length = kReceiptLineMax;
    std::memcpy(line, text, length);
    line[length] = '\0';
    const AcquirerConfig* c = Acquirer();
    if (c && c->bilingualMode == 1) BilingualTransform(line);
    size_t n = TrimmedLength(line, std::strlen(line));
    const char* p = line;
    // An empty line is stored as one blank, because an item has to carry some text.
    if (n == 0) {
        StorePiece(" ", 1);
        return;
    }
    while (n >= 40) {
        // The break is at the first blank, not at the last that would fit, and is repeated until
        // fewer than 40 characters remain. "ESTORNO VENDA CREDITO OFFLINE SMART CARD" has 40
        // characters and becomes "ESTORNO" and "VENDA CREDITO OFFLINE SMART CARD"; the same title
        // with DEBITO has 39 and stays whole.
        const char* blank = static_cast<const char*>(std::memchr(p, ' ', 40));
        if (blank) {
            const size_t piece = TrimmedLength(p, size_t(blank - p));
            StorePiece(p, piece);
            // The blanks between two pieces belong to neither. At least one is skipped each time,
            // so the loop moves on even when the line begins with a blank.
            size_t skip = size_t(blank - p);
            while (skip < n && p[skip] == ' ') ++skip;
            p += skip;
            n -= skip;
        } else {
            // Without a blank in the first 40 characters the text is cut hard at 39.
            StorePiece(p, 39);
            p += 39;
            n -= 39;
        }
    }
    if (n > 0) StorePiece(p, n);
}

// Adds the item that divides one printed copy from the next. Its length byte is 1 because it has a
// kind, '/', and no text. It goes into the receipt only, not into the text copies.
void AppendCopySeparator()
{
    HostAnswerWork& w = W();
    if (size_t(w.receiptLength) + 2 > kReceiptBufferRoom) {
        PrintConsistencyError("Overflow Buffer de Impressao", nullptr, 0, false);
        return;
    }
    w.receipt[w.receiptLength++] = 1;
    w.receipt[w.receiptLength++] = '/';
}

void BuildReducedTicket(int)
{
    HostAnswerWork& w = W();
    const int previous = g_copy;
    // From here the lines also go to the second text copy. The earlier choice is put back on the
    // last line, so a return added in between would send the following full receipt to the
    // ticket's copy.
    g_copy = 1;
    char line[101];
    std::snprintf(line, sizeof line, "%-20s              CORV", ProductLabel());
    Line(line);
    char authorisation[12];
    AuthorisationText(authorisation);
    std::snprintf(line, sizeof line, "%-19s           %s", w.maskedCard, authorisation);
    Line(line);
    char amount[kFormatAmountOutSize], value[64];
    FormattedAmount(amount, sizeof amount);
    std::snprintf(value, sizeof value, "VALOR:%s", amount);
    Line(EndingAt39(Title(w.log.code, true), value, line, sizeof line));
    char withdrawal[kFormatAmountOutSize];
    // The withdrawal line appears only for processing code 090000 with a cash amount above zero.
    // The total is the host's amount, or "0,00" when the complement holds none.
    if (ProcessingCodeIs("090000") && FormattedField(w.log.cashAmount, sizeof w.log.cashAmount, withdrawal,
                                                     sizeof withdrawal)) {
        char total[kFormatAmountOutSize], left[64], right[64];
        if (!FormattedField(w.complement.hostAmount, sizeof w.complement.hostAmount, total, sizeof total))
            std::snprintf(total, sizeof total, "0,00");
        std::snprintf(left, sizeof left, "VLR SAQUE: %s", withdrawal);
        std::snprintf(right, sizeof right, "VLR TOT: %s", total);
        Line(EndingAt39(left, right, line, sizeof line));
    }
    const int instalments = AtoiN(w.log.instalments, 2);
    // A single instalment, or an empty field, which is no plan to announce, prints no line.
    if (instalments > 1) {
        std::snprintf(line, sizeof line, "NUMERO DE PARCELAS: %d", instalments);
        Line(line);
    }
    if (w.log.code == 0x22 && IsDigits(w.log.preDated, sizeof w.log.preDated)) {
        const char* p = w.log.preDated;  // MMDD
        // The record keeps only MMDD, so the year is the one that puts the debit today or later:
        // "0110" printed in December 2024 reads 10/01/2025.
        std::snprintf(line, sizeof line, "DATA DEBITO: %c%c/%c%c/%04d", p[2], p[3], p[0], p[1], YearNotPast(p));
        Line(line);
    }
    if (BalanceText(line, sizeof line)) Line(line);
    char ref[10];
    Text(w.log.hostNsu, sizeof w.log.hostNsu, ref);
    std::snprintf(line, sizeof line, "%s DOC:%9s  (Tarvo)", w.establishment, ref);
    Line(line);
    uint8_t kind = w.log.code;
    // Any code from 0x30 to 0x3F is taken as '0' and so passes the credit test. Here the credit
    // cancellations get the lines of bit 47 too, for example '6' (0x36), which IsCreditKind alone
    // would refuse.
    if ((kind >> 4) == 3) kind = '0';
    if (IsCreditKind(kind)) Bit47Lines();
    g_copy = previous;
}

// Lays out the module's own receipt for an approved transaction: first the reduced ticket and a
// separator where the acquirer asks for it, then the full receipt of the kind. A kind without a
// layout adds nothing after the ticket.
void BuildReceiptByKind(uint8_t kind)
{
    HostAnswerWork& w = W();
    if (!Approved() || !AnswerEstablishment()) return;
    const AcquirerConfig* c = Acquirer();
    const bool reduced = c && c->reducedTicket == 1;
    if (reduced && w.log.code != 22 && w.log.code != 39 && !IsCancellation()) {
        BuildReducedTicket(c->reducedTicketLines);
        AppendCopySeparator();
    }
    char instalments[3];
    Instalments(instalments);
    char extra[16];
    // The hexadecimal kinds are numbers that Title lists in decimal: 0x20 is 32, a debit, 0x22 is
    // 34, pre-dated, 0x23 is 35, a debit cancellation, and 0x24 is 36, in instalments.
    switch (kind) {
    case 0x20:
        DebitReceipt(DebitKind::kPlain, nullptr, "");
        break;
    case 0x22: {
        const char* p = w.log.preDated;  // MMDD
        std::snprintf(extra, sizeof extra, "%c%c/%c%c", p[2], p[3], p[0], p[1]);
        DebitReceipt(DebitKind::kPreDated, "DATA LANCAMENTO: ", extra);
        break;
    }
    case 0x23:
        CancellationReceipt("CANCELAMENTO COMPRA- CARTAO DE DEBITO");
        // With the reduced ticket on, a cancellation prints its full text twice with a separator
        // between, in place of a ticket and one full copy.
        if (reduced) {
            AppendCopySeparator();
            CancellationReceipt("CANCELAMENTO COMPRA- CARTAO DE DEBITO");
        }
        break;
    case 0x24: case 0x26: case 0x28:
        std::snprintf(extra, sizeof extra, " %s", instalments);
        DebitReceipt(DebitKind::kInstalments, Narrow() ? "PARCELAS: " : "NUMERO DE PARCELAS: ", extra);
        break;
    case '6': case '7': case ':':
        CancellationReceipt("CANCELAMENTO COMPRA- CARTAO DE CREDITO");
        if (reduced) {
            AppendCopySeparator();
            CancellationReceipt("CANCELAMENTO COMPRA- CARTAO DE CREDITO");
        }
        break;
    default:
        if (IsCreditKind(kind)) CreditReceipt();
        break;
    }
}

// Prints the receipt text sent by the host, with what goes before and after it. With copies 1 it
// opens a second part behind a dashed line; with 2 it puts the reduced ticket first, where that
// applies; other values print the text straight away. Nothing happens unless the transaction is
// approved and has an establishment.
void AppendHostReceiptText(const char* text, size_t length, int copies)
{
    HostAnswerWork& w = W();
    if (!AnswerEstablishment() || !Approved() || !text || length == 0) return;
    g_balanceQuery = ProcessingCodeIs("183000");
    w.hostSendsReceipt = 1;
    const AcquirerConfig* c = Acquirer();
    const bool reduced = c && c->reducedTicket == 1;
    // True once something has been printed ahead of the host text and divided from it. The text is
    // then the last copy, and the function ends right after it.
    bool secondPart = false;
    if (copies == 1) {
        Line("--------------------------------------");
        Empty();
        AppendCopySeparator();
        secondPart = true;
    } else if (copies == 2) {
        if (reduced && !ProcessingCodeIs("383000") && !ProcessingCodeIs("399000") && !IsCancellation()) {
            BuildReducedTicket(c->reducedTicketLines);
            AppendCopySeparator();
            secondPart = true;
        } else if (!reduced) {
            // Without the reduced ticket, the host's text is searched for an authorisation code
            // that the record may still lack.
            CompleteAuthorisation(text, length);
        }
    }
    HeaderLines(Columns() >= 38 ? kWide : kNarrow);
    // The first character of the text is not printed. The length was checked to be at least 1, so
    // the body may be empty but its length cannot wrap round.
    const char* body = text + 1;
    const size_t bodyLength = length - 1;
    // The balance is left out here only when this text is the second part of a 183000 transaction;
    // a first copy still shows it.
    HostTextLines(body, bodyLength, g_balanceQuery && secondPart);
    if (secondPart) return;
    const bool bit47 = Bit47Lines();
    if (bit47) Line(Narrow() ? "             (Tarvo)" : "                               (Tarvo)");
    // A 183000 transaction gets a further copy, this time without the balance. Other transactions
    // get a second copy only when bit 47 had lines to print, and with the text unchanged.
    if (g_balanceQuery) {
        AppendCopySeparator();
        HostTextLines(body, bodyLength, true);
    } else if (bit47) {
        AppendCopySeparator();
        HostTextLines(body, bodyLength, false);
    }
}

namespace {

// text centred in width columns (trailing blanks of text trimmed first).
void Centred(const char* text, size_t length, size_t width)
{
    length = TrimmedLength(text, length);
    while (length > 0 && *text == ' ') {
        ++text;
        --length;
    }
    char line[101];
    // An odd blank left over falls on the right. "CORV" in 38 columns gets (38 - 4) / 2 = 17
    // blanks in front; a text as wide as the line or wider gets none.
    const size_t left = length < width ? (width - length) / 2 : 0;
    std::memset(line, ' ', left);
    std::memcpy(line + left, text, length < 100 - left ? length : 100 - left);
    line[left + (length < 100 - left ? length : 100 - left)] = '\0';
    Line(line);
}

// The header lines and "CORV" centred. The offline receipt has its empty line after the header
// lines even without any; the cancellation's only after some.
void OfflineHeader(bool emptyAlways)
{
    if (HeaderLines(kWide) == 0 && emptyAlways) Empty();
    Centred("CORV", 4, 38);
}

bool IsDebitKind(uint8_t kind)
{
    // The debit cancellation 0x23 is left out, so OfflineReceipt prints no sale title for it.
    return kind == 0x20 || kind == 0x22 || kind == 0x24 || kind == 0x26 || kind == 0x28;
}

}  // namespace

namespace {

void OfflineReceipt(bool reprint)
{
    HostAnswerWork& w = W();
    // The receipt is started afresh and what the buffer held is lost. The wipe uses the old
    // length, so it must come before the length is set to 0.
    NV_MemWipe(w.receipt, w.receiptLength);
    w.receiptLength = 0;
    const bool offline = w.log.code == kLogCodeOfflineApproved;
    OfflineHeader(true);
    const TransactionContext& ctx = Context();
    Centred(ctx.ChipValues, strnlen(ctx.ChipValues, 16), 38);
    char line[101], card[41];
    // The work area holds the card number masked already; masked again in case it does not.
    std::snprintf(card, sizeof card, "%.20s", reinterpret_cast<const char*>(Module().workArea));
    MaskCardNumber(card, std::strlen(card), nullptr);
    std::snprintf(line, sizeof line, "CARTAO:%s", card);
    NV_MemWipe(card, sizeof card);
    Line(line);
    const RecordStamp s = StampOfRecord();
    char estab[16], authorisation[10], ref[10];
    Text(w.log.establishment, sizeof w.log.establishment, estab);
    Text(w.log.authorisation, sizeof w.log.authorisation, authorisation);
    Text(w.log.hostNsu, sizeof w.log.hostNsu, ref);
    // The establishment number is spread over two lines: its first six characters follow "TERM:PV"
    // and the rest follow "ESTAB.:". "012345678901234" prints 678901234 here and 012345 below; a
    // number of six characters or fewer leaves this place empty.
    std::snprintf(line, sizeof line, "ESTAB.: %s            %c%c.%c%c.%s", std::strlen(estab) > 6 ? estab + 6 : "",
                  s.mmdd[2], s.mmdd[3], s.mmdd[0], s.mmdd[1], s.yy);
    Line(line);
    std::snprintf(line, sizeof line, "TERM:PV%.6s/%s         %c%c:%c%c:%c%c", estab, authorisation, s.hhmmss[0],
                  s.hhmmss[1], s.hhmmss[2], s.hhmmss[3], s.hhmmss[4], s.hhmmss[5]);
    Line(line);
    // An offline approval shows its authorisation as the document number, and "OFF" where the
    // authorisation would be. Otherwise the document is the host's reference.
    if (offline) std::snprintf(line, sizeof line, "COMPROV(DOC): %.6s         AUTO: OFF", authorisation);
    else std::snprintf(line, sizeof line, "COMPROV(DOC): %.9s               ", ref);
    Line(line);
    // An offline approval is titled by the code its sale had before it went offline: the debit
    // kinds and the credit sales of IsCreditKind; any other code (a cancellation's '6', '7' or
    // ':', the '?' of code 63) prints no title.
    const uint8_t original = w.complement.offlineOriginalCode;
    if (!offline) Line(Title(w.log.code, false));
    else if (IsDebitKind(original))
        Line(ProcessingCodeIs("183000") ? "VENDA VOUCHER OFFLINE SMART CARD" : "VENDA DEBITO OFFLINE SMART CARD");
    else if (IsCreditKind(original))
        Line("VENDA CREDITO OFFLINE SMART CARD");
    if (reprint) Centred("REIMPRESSO", 10, 38);
    // The kept cryptogram is that of the last chip message built: the request being answered for
    // an offline approval, another transaction's by the time a receipt is reprinted.
    const char* cryptogram = reprint ? "" : KeptBuilderValues().cryptogram;
    if (cryptogram[0]) {
        // The label follows the kind of cryptogram in EMV: a TC closes a transaction approved
        // offline, and an ARQC is the one sent to ask for online authorisation.
        std::snprintf(line, sizeof line, offline ? "TC: %s" : "ARQC: %s", cryptogram);
        Line(line);
    }
    // A voucher's receipt would name its CNE here, but no field of the terminal's request carries
    // one, so the line is not printed.
    char amount[kFormatAmountOutSize];
    FormattedAmount(amount, sizeof amount);
    std::snprintf(line, sizeof line, "TOT. APROVADO: %s", amount);
    Line(line);
    // The cardholder's verification as the chip told it (the two extra codes of its decision, kept
    // in the complement), read as the credit request's signature flag reads it: a first code '0'
    // asks no signature, anything else does; a second code '1' says the PIN was verified. The
    // chip's decision carries no signature text of its own and the record keeps none, so the
    // signature block ends at its title.
    const bool signature = w.complement.chipExtraCodes[0] != '0';
    const bool pinVerified = w.complement.chipExtraCodes[1] == '1';
    if (signature) {
        Empty();
        Line("ASSINATURA DO CLIENTE");
    }
    // The two flags are independent. Codes "01" print the PIN line alone, "00" the issuer's
    // approval, "11" the signature block and the PIN line, and "10" the signature block alone.
    if (pinVerified) Line("AUTORIZADA MEDIANTE SENHA PESSOAL");
    else if (!signature) Line("TRANSACAO APROVADA PELO EMISSOR");
    Empty();
}

}  // namespace

void BuildOfflineReceipt()
{
    OfflineReceipt(false);
}

void BuildOfflineReprintReceipt()
{
    OfflineReceipt(true);
}

// Builds the receipt for undoing an offline sale, also from an empty buffer. Unlike OfflineReceipt
// it takes the card from the log record, not from the work area, and prints the establishment
// number whole, with the company in the terminal line.
void BuildOfflineCancelReceipt()
{
    HostAnswerWork& w = W();
    NV_MemWipe(w.receipt, w.receiptLength);
    w.receiptLength = 0;
    OfflineHeader(false);
    Centred(reinterpret_cast<const char*>(w.complement.image) + 178, 16, 38);
    char line[101], card[21], estab[16], authorisation[10], company[9];
    ReceiptCardOf(w.log, card);
    std::snprintf(line, sizeof line, "CARTAO:%s", card);
    Line(line);
    Text(w.log.establishment, sizeof w.log.establishment, estab);
    Text(w.log.authorisation, sizeof w.log.authorisation, authorisation);
    Text(w.log.company, sizeof w.log.company, company);
    const RecordStamp s = StampOfRecord();
    std::snprintf(line, sizeof line, "ESTAB.: %s    %c%c.%c%c.%s", estab, s.mmdd[2], s.mmdd[3], s.mmdd[0], s.mmdd[1],
                  s.yy);
    Line(line);
    std::snprintf(line, sizeof line, "TERM:%s/%s    %c%c:%c%c:%c%c", company, authorisation, s.hhmmss[0], s.hhmmss[1],
                  s.hhmmss[2], s.hhmmss[3], s.hhmmss[4], s.hhmmss[5]);
    Line(line);
    std::snprintf(line, sizeof line, "COMPROV/DOC: OFF             AUTO:%s", authorisation);
    Line(line);
    // Code 0x23 is a debit cancellation, and processing code 290030 makes it a voucher's. Any
    // other code is titled as a credit cancellation.
    if (w.log.code == 0x23)
        Line(ProcessingCodeIs("290030") ? "ESTORNO VENDA VOUCHER OFFLINE SMART CARD" : "ESTORNO VENDA DEBITO OFFLINE SMART CARD");
    else
        Line("ESTORNO VENDA CREDITO OFFLINE SMART CARD");
    const char* cryptogram = KeptBuilderValues().cryptogram;
    std::snprintf(line, sizeof line, "TC: %s", cryptogram);
    Line(line);
    char amount[kFormatAmountOutSize];
    FormattedAmount(amount, sizeof amount);
    std::snprintf(line, sizeof line, "TOT. APROVADO: %s", amount);
    Line(line);
    Empty();
}

int ReadFileBlockAt(FILE* file, void* buffer, size_t length, long offset)
{
    if (!file || !buffer) return -1;
    if (std::fseek(file, offset, SEEK_SET) != 0) return -1;
    // A block that is only partly there counts as a failure, and the buffer may already hold the
    // part that was read. The file stays open in either case.
    return std::fread(buffer, 1, length, file) == length ? 0 : -1;
}

// Appends the finished receipt to the day's copy file as one record of fixed size and notes its
// place in the complement. It must run after the receipt is built, and it leaves receiptPosition
// as it was if any step fails.
void WriteReceiptCopy()
{
    HostAnswerWork& w = W();
    const ScramblerConstants* k = ModuleStartUpScramblers();
    // Without the scrambler constants no copy is written, so a receipt does not reach the file in
    // plain text.
    if (!k) return;
    uint8_t record[kReceiptCopyRecordSize] = {};
    char ref[10];
    Text(w.log.hostNsu, sizeof w.log.hostNsu, ref);
    std::memcpy(record, ref, std::strlen(ref));
    // Whole items only, within the 1500 bytes of the record.
    size_t used = 0;
    while (used < w.receiptLength) {
        // The length byte does not count itself, hence the + 1. With 1480 bytes taken, an item of
        // 32 would reach 1512, so the copy ends before it.
        const size_t item = size_t(w.receipt[used]) + 1;
        if (used + item > w.receiptLength || used + item > kReceiptCopyTextSize) break;
        used += item;
    }
    // The length of the text goes in low byte first: 1300 is stored as 0x14, 0x05. It stands
    // outside the scrambled part, which starts at byte 12.
    record[10] = uint8_t(used);
    record[11] = uint8_t(used >> 8);
    std::memcpy(record + 12, w.receipt, used);
    // The whole text area is scrambled, including the zeros after the last item, and not just the
    // bytes in use.
    ScrambleTicketText(*k, record + 12, kReceiptCopyTextSize);
    char date[5], relative[64];
    Text(w.log.date, sizeof w.log.date, date);
    std::snprintf(relative, sizeof relative, "/tarvo/./log/tck_%s.005", date);
    const char* path = ResolveBasePath(relative);
    // The copies hold receipts: the file is the owner's only.
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "r+b") : nullptr;
    if (!f) {
        // Once fdopen succeeds, fclose closes the descriptor as well; only when fdopen fails must
        // it be closed here.
        if (fd >= 0) close(fd);
        return;
    }
    std::fseek(f, 0, SEEK_END);
    long offset = std::ftell(f);
    // A new file starts with one record of zeros, so the first real copy stands at
    // kReceiptCopyRecordSize and no copy has position 0.
    if (offset <= 0) {
        static const uint8_t kZero[kReceiptCopyRecordSize] = {};
        if (std::fwrite(kZero, 1, sizeof kZero, f) != sizeof kZero) {
            std::fclose(f);
            return;
        }
        offset = long(kReceiptCopyRecordSize);
    }
    const bool ok = std::fwrite(record, 1, sizeof record, f) == sizeof record;
    std::fclose(f);
    NV_MemWipe(record, sizeof record);
    // The position is noted only after a complete write, so it does not point at a record cut
    // short.
    if (ok && offset > 0) w.complement.receiptPosition = uint32_t(offset);
}

namespace {

// The fields of a sales summary: each ended by the separator (the last one may end with the text).
class SummaryFields {
public:
    // Keeps a pointer to the text without copying it, and the fields returned point into it too,
    // so the text must outlive both.
    SummaryFields(const char* text, size_t length) : text_(text), length_(length) {}
    // The next field (empty once the text is used up).
    std::string_view Next()
    {
        if (at_ >= length_) return {};
        size_t end = at_;
        while (end < length_ && text_[end] != kSeparator) ++end;
        const std::string_view f(text_ + at_, end - at_);
        // Steps over the separator. "A@@B" gives "A", an empty field and "B", and after that each
        // call gives an empty field.
        at_ = end + 1;
        return f;
    }

private:
    const char* text_;
    size_t length_;
    size_t at_ = 0;
};

// Character i of a field, a blank past its end.
char At(std::string_view f, size_t i)
{
    // Short or missing fields print as blanks, and nothing is read past their end.
    return i < f.size() ? f[i] : ' ';
}

// A label and a field in one line of at most 80 characters (the field cut to what remains).
void LabelledLine(const char* label, std::string_view value, const char* tail = "")
{
    char line[kReceiptLineMax + 1];
    const size_t labelLength = std::strlen(label) < kReceiptLineMax ? std::strlen(label) : kReceiptLineMax;
    std::memcpy(line, label, labelLength);
    size_t n = labelLength;
    const size_t room = kReceiptLineMax - n;
    const size_t take = value.size() < room ? value.size() : room;
    if (take) std::memcpy(line + n, value.data(), take);
    n += take;
    const size_t tailLength = std::strlen(tail);
    // The value is cut to fit, but the tail is printed whole or not at all.
    if (n + tailLength <= kReceiptLineMax) {
        std::memcpy(line + n, tail, tailLength);
        n += tailLength;
    }
    AppendReceiptLine(line, n);
}

// "DD/MM/YY" of the first six characters of a DDMMYY field.
std::string DayMonthYear(std::string_view f)
{
    const char text[9] = {At(f, 0), At(f, 1), '/', At(f, 2), At(f, 3), '/', At(f, 4), At(f, 5), '\0'};
    return text;
}

// "hh:mm:ss" of six characters of a field from offset.
std::string Clock(std::string_view f, size_t offset)
{
    const char text[9] = {At(f, offset), At(f, offset + 1), ':', At(f, offset + 2), At(f, offset + 3), ':',
                          At(f, offset + 4), At(f, offset + 5), '\0'};
    return text;
}

// The currency symbol and the formatted amount of a digits field (a field that is no amount is
// printed as it came).
std::string Money(std::string_view symbol, std::string_view digits)
{
    char text[kFormatAmountMaxDigits + 1];
    const size_t n = digits.size() < kFormatAmountMaxDigits ? digits.size() : kFormatAmountMaxDigits;
    if (n) std::memcpy(text, digits.data(), n);
    text[n] = '\0';
    char amount[kFormatAmountOutSize];
    bool isAmount = n > 0;
    for (size_t i = 0; i < n; ++i) isAmount = isAmount && text[i] >= '0' && text[i] <= '9';
    std::string out(symbol);
    // A field with anything but digits is added as it came, and an empty one leaves the currency
    // symbol alone.
    if (isAmount && FormatAmount(text, amount, sizeof amount) == 0) out += amount;
    else out.append(digits);
    return out;
}

}  // namespace

// Lays out the host's sales summary for one product: 'D', 'I' or 'S'. Each call of Next takes the
// following field, so the order of the calls is the format of the text; moving a printed line
// means keeping its field in a variable first. Fields missing at the end print as empty, and
// another product prints nothing and returns 0.
int LayOutSalesSummary(char product, const char* text, size_t length)
{
    if (product != 'D' && product != 'I' && product != 'S') return 0;
    SummaryFields fields(text, length);
    // The date and the currency come first in the text but are printed later, so they are read
    // here and kept.
    const std::string_view summaryDate = fields.Next();
    const std::string_view currency = fields.Next();
    Line("           CORV");
    Empty();
    LabelledLine("BANDEIRA: ", fields.Next());
    Line(product == 'D' ? "PRODUTO: PARC.DOLAR" : product == 'I' ? "PRODUTO: PARC.IATA" : "PRODUTO: PARC. SEM JUROS");
    LabelledLine("RES.VENDAS: ", fields.Next());
    LabelledLine("CODIGO SHOP: ", fields.Next());
    // The answer's local date (bit 13) and time (bit 12), the year of today.
    const HostAnswerWork& w = W();
    NV_DATETIME now = {};
    NV_DateTimeNow(&now, NV_TIME_LOCAL);
    const std::string_view date(w.log.date, strnlen(w.log.date, sizeof w.log.date));
    const std::string_view time(w.log.time, strnlen(w.log.time, sizeof w.log.time));
    char line[kReceiptLineMax + 1];
    std::snprintf(line, sizeof line, "DATA: %c%c/%c%c/%02u %s", At(date, 2), At(date, 3), At(date, 0), At(date, 1),
                  unsigned(now.year % 100), Clock(time, 0).c_str());
    Line(line);
    LabelledLine("TERMINAL: ", fields.Next());
    const std::string_view establishment = fields.Next();
    LabelledLine("ESTABEL. : ", establishment.substr(0, establishment.size() < 9 ? establishment.size() : 9));
    LabelledLine("", fields.Next());
    LabelledLine("DT RESUMO:  ", DayMonthYear(summaryDate), " DE");
    const std::string_view period = fields.Next();
    // The period is two times of hhmmss in one field: "080000180000" prints as 08:00:00 A
    // 18:00:00.
    const std::string times = " " + Clock(period, 0) + " A " + Clock(period, 6) + (product == 'D' ? " HS" : "");
    Line(times.c_str());
    const std::string credit = DayMonthYear(fields.Next());
    LabelledLine(product == 'D' ? "CREDITO 1a.PARC: " : "DATA CREDITO: ", credit);
    const std::string_view option = fields.Next();
    const std::string optionLabel = "OPCAO: " + std::string(option.substr(0, option.size() < 40 ? option.size() : 40)) +
                                    " - QTD2= ";
    LabelledLine(optionLabel.c_str(), fields.Next());
    LabelledLine("          - QTD1= ", fields.Next());
    static const char* const kDolar[] = {"VENDA TOT:    ", "1a.PARC:      ", "DESCTO:       ", "LIQ.1a.PAGTO: "};
    static const char* const kIata[] = {"VENDA TOT:    ", "ENTR+1a.PARC: ", "DESCTO:       ", "TX.SERVICO:   ",
                                        "LIQ.1a.PGTO:  "};
    static const char* const kNoInterest[] = {"VENDA TOT:    ", "DESCTO:       ", "TX.SERVICO:   ", "PGTO LIQ.:    "};
    const char* const* labels = product == 'D' ? kDolar : product == 'I' ? kIata : kNoInterest;
    // The number of amounts must match the chosen label table, five for 'I' and four for the
    // others. It also sets how many fields are consumed before the list of payments.
    const size_t amounts = product == 'I' ? 5 : 4;
    for (size_t i = 0; i < amounts; ++i) LabelledLine(labels[i], Money(currency, fields.Next()));
    Empty();
    Line(product == 'S' ? "       PAGAMENTOS:" : "DEMAIS PAGAMENTOS:");
    Line(product == 'S' ? "VENCIMENTO      VALOR LIQ." : "VENCIMENTO      VALOR");
    // One line per 11-character entry {DD, MM, 7-digit amount}; the year runs on from the
    // summary's and turns after a December entry.
    const std::string_view entries = fields.Next();
    int year = (At(summaryDate, 4) - '0') * 10 + (At(summaryDate, 5) - '0');
    // If the date is missing its year characters, the blanks give a negative number and today's
    // year is used.
    if (year < 0 || year > 99) year = int(now.year % 100);
    // Only whole entries are read, so a remainder shorter than 11 characters is ignored.
    for (size_t at = 0; at + 11 <= entries.size(); at += 11) {
        const std::string_view e = entries.substr(at, 11);
        const std::string value = Money(currency, e.substr(4, 7));
        std::snprintf(line, sizeof line, "%c%c/%c%c/%02d    %.*s", e[0], e[1], e[2], e[3], year,
                      int(value.size() < 60 ? value.size() : 60), value.data());
        Line(line);
        // With the year at 24, entries for 15/11, 15/12 and 15/01 print 24, 24 and 25. The
        // remainder takes 99 on to 00.
        if (e[2] == '1' && e[3] == '2') year = (year + 1) % 100;
    }
    if (fields.Next() == "S") {
        Empty();
        Line("HA MAIS RESUMO");
    }
    return 1;
}

// The first character tells the form: 'F' is ready text, 'R' a summary whose second character is
// the product. It returns 1 when lines were laid out and 0 when the field is left alone.
int CaptureSummaryReceiptLines(const char* field, uint16_t length)
{
    if (!field || length < 1) return 0;
    if (field[0] == 'F') {
        // The limit is the maximum line and not the printer's width, so a long line is split by
        // AppendReceiptLine and not cut at the paper's edge.
        HostTextLines(field + 1, size_t(length - 1), false, kReceiptLineMax);
        return 1;
    }
    if (field[0] == 'R' && length >= 2) return LayOutSalesSummary(field[1], field + 2, size_t(length - 2));
    return 0;
}

namespace {
void HookAppendHostReceipt(const char* text, size_t length, int copies)
{
    AppendHostReceiptText(text, length, copies);
}
}  // namespace

void InstallReceiptHooks()
{
    // Starts from the hooks now in place and changes only the receipt ones, so those installed by
    // others stay.
    HostAnswerHooks h = AnswerHooks();
    h.buildReceiptByKind = BuildReceiptByKind;
    h.appendHostReceiptText = HookAppendHostReceipt;
    h.appendCopySeparator = AppendCopySeparator;
    h.writeReceiptCopy = WriteReceiptCopy;
    h.buildOfflineReceipt = BuildOfflineReceipt;
    h.receiptLines = CaptureSummaryReceiptLines;
    h.buildOfflineCancelReceipt = BuildOfflineCancelReceipt;
    SetHostAnswerHooks(&h);
}

// Returns the two file-level variables to their starting values; the receipt and the text copies
// belong to the answer's work area and are not touched.
void ResetReceiptsForTest()
{
    g_copy = 0;
    g_balanceQuery = false;
}
