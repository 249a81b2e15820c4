// field_builders.cpp - the field builders of the bank module's host messages (see
// field_builders.h).
#include "field_builders.h"
#include "reversal_sequence.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "context.h"
#include "audit.h"
#include "transaction_log.h"
#include "host_load.h"
#include "utilities.h"
#include "chip_records.h"
#include "console_status.h"
#include "host_templates.h"
#include "kept_outcomes.h"
#include "montamsg.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "nv_block8.h"
#include "timeout_table.h"
#include "trn_parameters.h"
#include "tlv_walker.h"

namespace {

// The builders read the request from Ctx() and, as they add a field to the message, many also
// write the same value to Rec() or Comp(), so that the record logged later agrees with what was
// sent. Rev() is const: the reversal builders take their values from the logged record and leave
// it as it is.
RequestContext& Ctx() { return Bank().context; }
uint8_t* Rec() { return Bank().requestLog.main; }
uint8_t* Comp() { return Bank().requestLog.complement; }
const uint8_t* Rev() { return Bank().reversalLog.main; }

// A record text of at most width characters (stops at a NUL).
size_t RecText(const uint8_t* record, size_t offset, size_t width, char* out)
{
    // Record texts have no terminator when they fill their width, so the length is bounded first
    // and the NUL is added in the copy. out must hold width + 1 characters.
    const size_t n = strnlen(reinterpret_cast<const char*>(record + offset), width);
    std::memcpy(out, record + offset, n);
    out[n] = 0;
    return n;
}

// Copies at most width characters of text into the record and zeroes the rest of the width.
void PutRec(uint8_t* record, size_t offset, const char* text, size_t width)
{
    // The whole width is zeroed before the copy, so a shorter text leaves no tail of an earlier
    // value. A text that fills the width gets no terminator; callers that want one pass a place
    // more, such as 13 for a 12-digit amount. Because the place is cleared first, text must not
    // point into it.
    const size_t n = strnlen(text, width);
    std::memset(record + offset, 0, width);
    std::memcpy(record + offset, text, n);
}

uint16_t Field(const char* text, size_t n, uint16_t index) { return monta_campo(text, uint16_t(n), index); }
uint16_t Field(const char* text, uint16_t index) { return Field(text, std::strlen(text), index); }

// Code 63 is not in this list. IsCancellationKind adds it where an original is judged, and the two
// tests must stay apart: the log search uses this one.
bool IsCancellation(uint8_t code) { return code == 35 || code == 54 || code == 55 || code == 58; }
bool NoPinBlock() { return Ctx().pinBlock[0] == 0; }
bool Is801() { return std::strncmp(Ctx().chipEntryMode, "801", 3) == 0; }
bool GroupIs001() { return std::strcmp(Ctx().binGroup, "001") == 0; }
bool ProcessingCodeIsOneOf(const char* const* list)
{
    // The list must end with a null pointer. Codes are compared as whole strings, so a processing
    // code with extra characters matches none of them.
    for (; *list; ++list)
        if (std::strcmp(Ctx().processingCode, *list) == 0) return true;
    return false;
}
const char* const kInquiryCodes[] = {"932000", "922000", "912000", nullptr};

// The card number of a card text: up to '=', 0x04 or 19 characters (a leading ';' skipped when
// skipSemicolon).
size_t CardNumberOf(const char* card, char out[20])
{
    // "1234567890123456=2512" gives the 16 digits before '='. A leading ';' would be copied as
    // part of the number, so bit35_track2 steps past it before it calls this. An empty text gives
    // an empty number and 0, which callers test to leave a field out or refuse it.
    size_t n = 0;
    while (n < 19 && card[n] && card[n] != '=' && card[n] != 0x04) {
        out[n] = card[n];
        ++n;
    }
    out[n] = 0;
    return n;
}

// The card number (n characters) as a card-data field: span, then the field.
uint16_t CardField(const char* card, size_t n, uint16_t index)
{
    // The span is marked before the field is added, the same order as in the other builders that
    // mark one. A card number sent with a plain Field() call would go without this mark.
    mark_card_number_span(n);
    return Field(card, n, index);
}

void LocalNow(struct tm* out)
{
    local_time_now(out);
}

// The message's clock: read once, at the first date the message carries, so that every date of
// the message (and of the record logged with it) is of one moment, whatever midnight passes
// while it is built and logged.
void BuildNow(struct tm* out)
{
    // A moment of 0 means that no date has been asked for in this message yet. bit7_now,
    // bit13_placeholder and monta_datas_parcelas all come through here and so agree on the day,
    // while LocalNow reads the clock afresh and serves the log searches, which need only the
    // current year.
    HostBuildState& s = Bank().build;
    if (s.moment == 0) s.moment = module_clock_now();
    local_time_at(s.moment, out);
}

// MMDD of a "ddmmyyyy" record date.
void MmddOfRecordDate(const uint8_t* record, char out[5])
{
    // The record keeps the day first and the host wants the month first: "25122024" becomes
    // "1225".
    const char* d = reinterpret_cast<const char*>(record + kLogDate);
    out[0] = d[2];
    out[1] = d[3];
    out[2] = d[0];
    out[3] = d[1];
    out[4] = 0;
}

uint16_t RecordField(const uint8_t* record, size_t offset, size_t width, uint16_t index)
{
    // A width of 64 or more is cut to 63 so that the text and its NUL fit. An empty record place
    // is still passed on, with length 0, instead of being left out; builders that must omit an
    // empty value, such as bit38_record, test the length themselves.
    char text[64];
    const size_t n = RecText(record, offset, width < sizeof text ? width : sizeof text - 1, text);
    return Field(text, n, index);
}

// The field of the host answer in hand, as received; left out when the answer has none.
uint16_t ReceivedField(int bit, uint16_t index)
{
    // Bits are numbered from 1 and the answer's arrays from 0, hence bit - 1. The length comes
    // from the answer and not from a terminator, so the value goes back with the exact length it
    // was received with.
    const HostAnswerState& a = Bank().answer;
    const uint8_t* value = a.fieldPtr[bit - 1];
    if (!value) return iso_omit_field(index);
    return Field(reinterpret_cast<const char*>(value), a.fieldLen[bit - 1], index);
}

// The transaction record that the host's probe names (the answer's records).
const uint8_t* Probed() { return Bank().answerLog.main; }
// The code "80" in the answer's record stands for a probe that found no transaction. bit32_probe
// and monta_codigo_resp both ask this first, because the other places of that record are not to be
// quoted then.
bool ProbedNotFound() { return std::memcmp(Probed() + kLogResponseCode, "80", 2) == 0; }

// The cursor is saved before the zeros are added, so *place points at the field inside the message
// and the real value can be written over it later. The zeros fix the width: the later value must
// have exactly as many characters, or it would run into the next field.
uint16_t Placeholder(uint8_t** place, const char* zeros, uint16_t index)
{
    *place = Bank().build.cursor;
    return Field(zeros, index);
}

// The nine "SADQ:" items at their widths: texts blank-padded, numbers zero-padded (117
// characters) after the prefix.
size_t FormatSadq(const char* prefix, char* out, size_t size)
{
    // The widths are 22 + 40 + 13 + 2 + 3 for the texts and 8 + 4 + 14 + 11 for the numbers, 117
    // in all. Each text is cut by its precision and each number by its modulus, which keeps the
    // low digits: "12345" in the four-digit place becomes 2345. Without both cuts one long item
    // would shift all that follow it.
    const RequestContext& c = Ctx();
    const int n = std::snprintf(out, size, "%s%-22.22s%-40.40s%-13.13s%-2.2s%-3.3s%08lld%04lld%014lld%011lld", prefix,
                                c.sadq1, c.sadq2, c.sadq3, c.sadq4, c.sadq5, std::atoll(c.sadq6) % 100000000LL,
                                std::atoll(c.sadq7) % 10000LL, std::atoll(c.sadq8) % 100000000000000LL,
                                std::atoll(c.sadq9) % 100000000000LL);
    // snprintf returns the length it wanted to write, which can exceed the buffer; the result is
    // limited to what is really there.
    return n < 0 ? 0 : (size_t(n) < size ? size_t(n) : size - 1);
}

uint16_t SadqBlock(const char* prefix, uint16_t index)
{
    // Room for a prefix of one character, the 117 characters and the NUL. A longer prefix would
    // cut the end of the last item.
    char block[1 + 117 + 1];
    const size_t n = FormatSadq(prefix, block, sizeof block);
    return Field(block, n, index);
}

void TraceBuildError(const char* function, int line)
{
    // The line number is the caller's, passed as __LINE__, so the trace tells which of several
    // refusals in the same builder was taken.
    char trace[64];
    std::snprintf(trace, sizeof trace, "Erro!! --> %s : %d", "montamsg", line);
    WriteAuditData(65, trace, uint16_t(std::strlen(trace)), "montamsg", function, __FILE__, line);
}

}  // namespace

uint16_t bit1_secondary_bitmap(const char*, uint16_t) { return iso_reserve(16, true); }
namespace {

// The original is cancelled (its mark), or another cancellation of it is on its way: its answer
// awaited, its approval kept for a log that did not take it yet, or its give-back (it ended
// reversed) kept for the passes. A second cancellation would be a second refund, or a mark the
// other's give-back would undo: it is refused, and nothing goes to the host. So is one of an
// original that does not stand approved at the host: refused by it, or reversed, its reversal
// sent or owed (timed out, cancelled, reversed on request).
bool CancelledOrBeingCancelled(const char* company, const uint8_t* original)
{
    // The states come first because they settle the question from the record alone; the two
    // lookups at the end are made only for an original that still looks cancellable.
    const uint8_t state = original[kLogState];
    if (state == kTrnOriginalOfCancellation || state == kTrnTimedOut || state == kTrnCancelled ||
        state == kTrnReversedOnRequest)
        return true;
    // The response code is judged only in the finished state. An original approved but not yet
    // finished passes this test and goes on to the lookups.
    if (state == kTrnFinished && std::memcmp(original + kLogResponseCode, "00", 2) != 0) return true;
    const char* nsu = reinterpret_cast<const char*>(original + kLogNsu);
    const char* ddmm = reinterpret_cast<const char*>(original + kLogDate);
    char nsu9[10];
    // Only the six characters of the NSU are converted, so that what follows it in the record
    // cannot add digits. "001234" becomes "000001234", the nine-digit form that
    // cancellation_kept_for is asked with, while cancellation_awaits_answer gets the record's own
    // text.
    std::snprintf(nsu9, sizeof nsu9, "%09lld", std::atoll(std::string(nsu, 6).c_str()));
    return cancellation_awaits_answer(company, nsu, ddmm) || cancellation_kept_for(company, nsu9, ddmm);
}

// The transaction of the terminal with the NSU (6 characters) in the company's log of the day.
LogFind FindTerminalTransactionOnDay(const char* company, const char* terminal, const char* nsu, const char* mmdd,
                                     uint8_t* main, uint8_t* complement, int* cause)
{
    // The NSU is compared here as its six raw characters and together with the terminal, unlike
    // FindOnDay, which compares it as a number and asks for the module. The module is therefore
    // checked by the caller after a hit.
    return search_log_day(company, mmdd, 1, main, complement, [&](const uint8_t* m, const uint8_t*) {
        return std::memcmp(m + kLogTerminalId, terminal, 8) == 0 && std::memcmp(m + kLogNsu, nsu, 6) == 0;
    }, cause);
}

// An empty range counts as all digits, so the caller must check the length before, as
// bit1_cancel_by_reference does with strnlen.
bool AllDigits(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

// The cancellation by reference: the value names the original (MMDD, NSU, module number); the
// original of this terminal gives the cancellation its card number, amount, dates and
// authorisation. The card number is the one the original still keeps enciphered: a settled
// original keeps only the masked number, and then the cancellation cannot be built.
uint16_t bit1_cancel_by_reference(const char* value, uint16_t index)
{
    RequestContext& c = Ctx();
    uint8_t* rec = Rec();
    // The whole context is cleared because this cancellation starts from a reference and not from
    // a terminal's card entry: nothing of the request handled before may reach its fields. The
    // builders that run later read what is set below, so this one must run before them.
    std::memset(&c, 0, sizeof c);
    c.trnCode = 58;
    c.entryMode = '2';
    std::memcpy(c.installments, "01", 3);
    std::memcpy(c.processingCode, "200030", 7);
    std::memcpy(rec + kLogEntryMode, "012", 3);
    // The value "122500123407" names month 12, day 25, NSU 001234 and module 07. Fewer than 12
    // characters or any non-digit is answered as an original not found, before the log is touched;
    // the digit arithmetic below relies on this check.
    if (!value || strnlen(value, 12) < 12 || !AllDigits(value, 12)) return kIsoErrorOriginalNotFound;
    char mmdd[5] = {value[0], value[1], value[2], value[3], 0};
    char nsu[7] = {};
    std::memcpy(nsu, value + 4, 6);
    const int moduleNumber = (value[10] - '0') * 10 + (value[11] - '0');
    const CompanyTableEntry* company = Bank().currentCompany;
    if (!company) return kIsoErrorEstablishment;
    char companyCode[9] = {};
    std::memcpy(companyCode, company->companyCode, 8);
    const char* terminal = reinterpret_cast<const char*>(Bank().request + kReqTerminalId);

    uint8_t original[kBankMainRecordSize];
    uint8_t originalComplement[kBankComplementSize];
    int cause = 0;
    LogFind find = FindTerminalTransactionOnDay(companyCode, terminal, nsu, mmdd, original, originalComplement, &cause);
    // The original may stand in the log of the day before the date given, so that day is searched
    // too. Only a plain NotFound leads here; a failed search keeps its result, since a log that
    // could not be read proves nothing about the original.
    if (find == LogFind::NotFound) {
        uint16_t day = uint16_t((mmdd[2] - '0') * 10 + (mmdd[3] - '0'));
        uint16_t month = uint16_t((mmdd[0] - '0') * 10 + (mmdd[1] - '0'));
        struct tm t;
        LocalNow(&t);
        uint16_t year = uint16_t(t.tm_year + 1900);
        // The digits may still form no date, such as "1399", and previous_day is called only with
        // a day and month in range. "0101" leads to "1231"; only month and day are kept, so the
        // current year matters just for the step back from 1 March.
        if (day >= 1 && day <= 31 && month >= 1 && month <= 12) {
            previous_day(&day, &month, &year);
            std::snprintf(mmdd, sizeof mmdd, "%02u%02u", unsigned(month % 100), unsigned(day % 100));
            find = FindTerminalTransactionOnDay(companyCode, terminal, nsu, mmdd, original, originalComplement, &cause);
        }
    }
    uint16_t result = kIsoOk;
    char card[20] = {};
    // An unreadable log gets its own result and an audit entry, so that it is not taken for a
    // missing original. An original of another module is answered as not found.
    if (find == LogFind::Failed) {
        AuditFailedLogSearch(cause, "cancelamento por referencia nao montado", companyCode, nsu, __func__);
        result = kIsoErrorLogUnreadable;
    } else if (find == LogFind::NotFound || original[kLogModuleId] != moduleNumber) {
        result = kIsoErrorOriginalNotFound;
    } else {
        const uint8_t code = original[kLogTrnCode];
        // What remains cancellable is 48 to 53, 56, 57 and 59 to 62: the cancellation codes and 63
        // inside the range are taken out. The state of the original is asked only after its kind
        // has passed.
        if (code < 48 || code >= 64 || code == 54 || code == 55 || code == 58 || code == 63) result = kIsoErrorCannotCancel;
        else if (CancelledOrBeingCancelled(companyCode, original)) result = kErrorCancelledAlready;
    }
    if (result == kIsoOk) {
        const size_t n = CardNumberOf(reinterpret_cast<const char*>(original + kLogCard), card);
        // A '*' shows that only the masked number is left, and such a number cannot be sent to the
        // host. An empty place is refused the same way.
        if (n == 0 || std::strchr(card, '*')) {
            WriteAuditText('\0', "Cancelamento por referencia: a original guarda so o cartao mascarado", "montamsg",
                           "bit1_cancel_by_reference", __FILE__, __LINE__);
            result = kIsoBadTrack;
        } else {
            std::memcpy(c.cardData, card, n + 1);
        }
    }
    if (result == kIsoOk) {
        PutRec(rec, kLogOriginalNsu, nsu, 9);
        std::memcpy(c.originalNsu, nsu, 7);
        // The record date is ddmmyyyy, so these four characters are day and month, the order that
        // FindLoggedTransaction expects.
        std::memcpy(c.originalDate, original + kLogDate, 4);
        char amount[13];
        RecText(original, kLogAmount, 12, amount);
        // An original without an amount gives "0", which bit4_amount refuses as not positive
        // instead of sending it.
        if (!amount[0]) std::memcpy(amount, "0", 2);
        PutRec(rec, kLogAmount, amount, 13);
        std::memcpy(c.amount, amount, sizeof c.amount);
        std::memcpy(rec + kLogOriginalDate, original + kLogDate, 8);
        std::memcpy(rec + kLogOriginalTime, original + kLogTime, 6);
        std::memcpy(rec + kLogAuthorisation, original + kLogAuthorisation, 9);
        std::memcpy(rec + kLogBrandNsu, original + kLogBrandNsu, 6);
        std::memcpy(rec + kLogInstallments, original + kLogInstallments, 3);
        std::memcpy(rec + kLogAcquirerId, original + kLogAcquirerId, 8);
        std::memcpy(rec + kLogResponseCode, original + kLogResponseCode, 2);
        std::memcpy(rec + kLogExpiry, original + kLogExpiry, 4);
        // The reference itself is not sent: field 1 of the message is the same reserved room that
        // bit1_secondary_bitmap makes. It is reserved only when the original has been accepted and
        // its values are in place.
        result = iso_reserve(16, true);
    }
    // Each outcome after the search passes here, so the buffers with the card number are wiped on
    // refusals as well. A new early return above would skip this.
    NV_MemWipe(card, sizeof card);
    NV_MemWipe(original, sizeof original);
    NV_MemWipe(originalComplement, sizeof originalComplement);
    (void)index;
    return result;
}

uint16_t bit2_card_number(const char*, uint16_t index)
{
    RequestContext& c = Ctx();
    // A swiped card without chip has its number in the track and field 2 is left out; so it is for
    // entry mode "801", even with a chip. The record then gets the number from bit35_track2
    // through KeepTrackCardNumber.
    const bool send = ((c.entryMode != '1' && c.cardData[0]) || c.chipFlag == 1) && !Is801();
    if (!send) return iso_omit_field(index);
    char card[20];
    const size_t n = CardNumberOf(c.cardData, card);
    PutRec(Rec(), kLogCard, card, kLogCardWidth + 1);
    const uint16_t r = CardField(card, n, index);
    std::memset(card, 0, sizeof card);
    return r;
}

namespace {

LogFind FindOnDay(const char* company, uint8_t* main, uint8_t* complement, const char* nsu9, const char mmdd[5],
                  int* cause)
{
    // The logged NSU is brought to nine digits before the comparison, so nsu9 must be zero-filled
    // too: "000001234" and not "1234". Cancellations are skipped because a cancellation record can
    // carry the number looked for without being the original.
    return search_log_day(company, mmdd, 0, main, complement, [&](const uint8_t* m, const uint8_t*) {
        char nsu[10];
        std::snprintf(nsu, sizeof nsu, "%09lld", std::atoll(reinterpret_cast<const char*>(m + kLogNsu)));
        return std::strncmp(nsu, nsu9, 9) == 0 && m[kLogModuleId] == kBankModuleId && !IsCancellation(m[kLogTrnCode]);
    }, cause);
}

// A record of code 63 is found by FindOnDay, which skips only the codes of IsCancellation, and is
// then refused as not cancellable. Were 63 added there, the terminal would be told that the
// original does not exist.
bool IsCancellationKind(uint8_t code) { return IsCancellation(code) || code == 63; }

}  // namespace

bool same_logged_card(const char* logged, const char* card)
{
    // The lengths are compared first so that the wildcard comparison works digit against digit: a
    // masked number of 16 places can match only a card of 16.
    return std::strlen(logged) == std::strlen(card) && wildcard_equal(logged, card);
}

LogFind FindLoggedTransaction(const char* company, uint8_t* main, uint8_t* complement, const char* nsu9,
                              const char* ddmm, int* cause)
{
    if (cause) *cause = 0;
    if (!company || !nsu9 || !ddmm || strnlen(ddmm, 4) < 4) return LogFind::NotFound;
    char mmdd[5] = {ddmm[2], ddmm[3], ddmm[0], ddmm[1], 0};
    const LogFind today = FindOnDay(company, main, complement, nsu9, mmdd, cause);
    // Found and Failed both end the search. Going on to the day before after a failure could
    // report NotFound for a transaction that stands in the log that could not be read.
    if (today != LogFind::NotFound) return today;
    struct tm t;
    LocalNow(&t);
    // Each part is converted from a two-character copy, since atoi on the whole text would read
    // day and month as one number. "0103" is 1 March and leads to 28 or 29 February by the current
    // year.
    uint16_t day = uint16_t(std::atoi(std::string(ddmm, 2).c_str()));
    uint16_t month = uint16_t(std::atoi(std::string(ddmm + 2, 2).c_str()));
    uint16_t year = uint16_t(t.tm_year + 1900);
    if (day < 1 || day > 31 || month < 1 || month > 12) return LogFind::NotFound;
    previous_day(&day, &month, &year);
    std::snprintf(mmdd, sizeof mmdd, "%02u%02u", unsigned(month % 100), unsigned(day % 100));
    return FindOnDay(company, main, complement, nsu9, mmdd, cause);
}

LogFind FindCancelledOriginal(const char* company, uint8_t* main, uint8_t* complement, const char* nsu9,
                              const char* ddmm, int* cause, bool* byPlace)
{
    if (byPlace) *byPlace = false;
    if (cause) *cause = 0;
    if (!company || !nsu9 || !ddmm || strnlen(nsu9, 9) != 9 || strnlen(ddmm, 4) < 4) return LogFind::NotFound;
    // Its place: its own NSU (six digits) in the day file of its date.
    if (std::strncmp(nsu9, "000", 3) == 0) {
        char nsu[7] = {}, mmdd[5] = {ddmm[2], ddmm[3], ddmm[0], ddmm[1], 0};
        std::memcpy(nsu, nsu9 + 3, 6);
        if (read_log_record(company, main, complement, nsu, mmdd) == 0) {
            char found[10];
            std::snprintf(found, sizeof found, "%09lld", std::atoll(reinterpret_cast<const char*>(main + kLogNsu)));
            // Still the original the request's search found: this module's, no cancellation, the
            // same NSU and date.
            if (std::strncmp(found, nsu9, 9) == 0 && main[kLogModuleId] == kBankModuleId &&
                !IsCancellation(main[kLogTrnCode]) && std::memcmp(main + kLogDate, ddmm, 4) == 0) {
                // The caller learns here that the record was read at its own place and not met in
                // a search. It stays false on every other way out.
                if (byPlace) *byPlace = true;
                return LogFind::Found;
            }
        }
    }
    return FindLoggedTransaction(company, main, complement, nsu9, ddmm, cause);
}

void AuditFailedLogSearch(int cause, const char* what, const char* company, const char* nsu, const char* function)
{
    char text[160];
    // The precisions bound the company and the NSU, which may come without a terminator. No card
    // number belongs in this text.
    std::snprintf(text, sizeof text, "Erro %d na procura na LOG: %s (E:%.8s NSU:%.9s)", cause, what, company, nsu);
    WriteAuditText('\0', text, "tvodravo", function, __FILE__, __LINE__);
}

uint16_t GuardaNumCartaoCancelEMV(const char*, uint16_t index)
{
    RequestContext& c = Ctx();
    uint8_t* rec = Rec();
    char card[20];
    const size_t n = CardNumberOf(c.cardData, card);
    PutRec(rec, kLogCard, card, kLogCardWidth + 1);
    std::memcpy(rec + kLogTerminalId, Bank().request + kReqTerminalId, 8);
    rec[kLogTerminalId + 8] = 0;
    const CompanyTableEntry* company = Bank().currentCompany;
    // Without a company or its establishment code the cancellation could not be sent, so it is
    // refused before the log is searched.
    if (!company || !company->establishment[0]) return kIsoErrorEstablishment;
    char companyCode[9] = {};
    std::memcpy(companyCode, company->companyCode, 8);
    char nsu9[24];
    // The modulus keeps the text to nine digits and the format fills it with zeros: "1234" becomes
    // "000001234", the form the searches compare with.
    std::snprintf(nsu9, sizeof nsu9, "%09lld", std::atoll(c.originalNsu) % 1000000000LL);

    uint8_t original[kBankMainRecordSize];
    uint8_t originalComplement[kBankComplementSize];
    uint16_t result = kIsoOk;
    int cause = 0;
    const LogFind find = FindLoggedTransaction(companyCode, original, originalComplement, nsu9, c.originalDate, &cause);
    if (find == LogFind::Failed) {
        AuditFailedLogSearch(cause, "cancelamento nao montado", companyCode, nsu9, __func__);
        result = kIsoErrorLogUnreadable;
    } else if (find == LogFind::NotFound) {
        result = kIsoErrorOriginalNotFound;
    } else if (IsCancellationKind(original[kLogTrnCode])) {
        result = kIsoErrorCannotCancel;
    } else if (CancelledOrBeingCancelled(companyCode, original)) {
        result = kErrorCancelledAlready;
    } else {
        char originalCard[20];
        CardNumberOf(reinterpret_cast<const char*>(original + kLogCard), originalCard);
        char originalNsu[10];
        std::snprintf(originalNsu, sizeof originalNsu, "%09lld",
                      std::atoll(reinterpret_cast<const char*>(original + kLogNsu)));
        // Amounts are compared as numbers because the two sides may be filled differently: "100"
        // equals "000000000100". The card of the original may be masked, hence same_logged_card
        // and not strcmp. Any difference refuses the cancellation, so that a mistyped NSU cannot
        // cancel another sale.
        const bool same = std::atoll(reinterpret_cast<const char*>(original + kLogAmount)) == std::atoll(c.amount) &&
                          std::strcmp(originalNsu, nsu9) == 0 && same_logged_card(originalCard, card);
        std::memset(originalCard, 0, sizeof originalCard);
        if (!same) {
            TraceBuildError("GuardaNumCartaoCancelEMV", __LINE__);
            result = kIsoErrorInconsistent;
        }
    }
    // The record is filled from the original only after every check has passed. From here on the
    // cancellation carries the original's authorisation, date, time and entry mode, which
    // MontaCampo90Cancel and the record builders read back.
    if (result == kIsoOk) {
        char text[16];
        RecText(original, kLogNsu, 6, text);
        PutRec(rec, kLogOriginalNsu, text, 9);
        std::memcpy(rec + kLogAuthorisation, original + kLogAuthorisation, 9);
        std::memcpy(rec + kLogInstallments, original + kLogInstallments, 3);
        std::memcpy(rec + kLogEntryMode, original + kLogEntryMode, 3);
        std::memcpy(rec + kLogOriginalDate, original + kLogDate, 8);
        std::memcpy(rec + kLogOriginalTime, original + kLogTime, 6);
        std::memcpy(rec + kLogResponseCode, original + kLogResponseCode, 2);
        std::memcpy(rec + kLogAcquirerId, original + kLogAcquirerId, 8);
        std::memcpy(rec + kLogProcessingCode, original + kLogProcessingCode, 7);
        // The original's processing code replaces the request's in the context, because
        // bit3_processing_code sends the context's value. This builder therefore has to run before
        // that one.
        RecText(original, kLogProcessingCode, 6, c.processingCode);
        PutRec(rec, kLogAmount, c.amount, 13);
        if (original[kLogTrnCode] == 34)
            std::memcpy(rec + kLogSettlementDate, original + kLogSettlementDate, 4);
        else if (c.trnCode >= 32 && c.trnCode <= 47)
            std::memcpy(rec + kLogSettlementDate, "0000", 4);
        // The number sent is the one of the request: the original's can be masked, and the
        // comparison above has shown that both name the same card.
        result = CardField(card, n, index);
    }
    NV_MemWipe(original, sizeof original);
    NV_MemWipe(originalComplement, sizeof originalComplement);
    std::memset(card, 0, sizeof card);
    return result;
}

uint16_t bit2_typed_card(const char*, uint16_t index)
{
    RequestContext& c = Ctx();
    if (c.entryMode == '1') return iso_omit_field(index);
    const size_t n = strnlen(c.cardData, sizeof c.cardData);
    // The typed text is logged and sent as it is, without the cut at '=' that CardNumberOf makes
    // in the other field 2 builders.
    PutRec(Rec(), kLogCard, c.cardData, kLogCardWidth + 1);
    return CardField(c.cardData, n, index);
}

uint16_t bit2_confirmation(const char*, uint16_t index)
{
    const uint8_t* r = Rec();
    char card[20];
    const size_t n = CardNumberOf(reinterpret_cast<const char*>(r + kLogCard), card);
    // The confirmation is built from the logged record and not from the request context. Only a
    // chip transaction that is no cancellation and still has a card number sends the field.
    if (IsCancellation(r[kLogTrnCode]) || r[kLogChipFlag] != 1 || n == 0) return iso_omit_field(index);
    const uint16_t result = CardField(card, n, index);
    std::memset(card, 0, sizeof card);
    return result;
}

uint16_t bit3_processing_code(const char*, uint16_t index)
{
    const char* pc = Ctx().processingCode;
    if (!pc[0]) return iso_omit_field(index);
    PutRec(Rec(), kLogProcessingCode, pc, 7);
    return Field(pc, index);
}

uint16_t bit3_template_code(const char*, uint16_t index)
{
    PutRec(Rec(), kLogProcessingCode, Bank().build.processingCode, 7);
    return Field(Bank().build.processingCode, index);
}

uint16_t bit3_received(const char*, uint16_t index) { return ReceivedField(3, index); }
uint16_t bit3_reversal(const char*, uint16_t index) { return RecordField(Rev(), kLogProcessingCode, 6, index); }
uint16_t bit3_record(const char*, uint16_t index) { return RecordField(Rec(), kLogProcessingCode, 6, index); }

uint16_t bit4_amount(const char*, uint16_t index)
{
    const char* amount = Ctx().amount;
    // An empty, zero, negative or non-numeric amount stops the build before anything is written to
    // the record. A message that carries no money uses bit4_zero instead.
    if (!amount[0] || std::strtoll(amount, nullptr, 10) <= 0) return kIsoErrorAmount;
    PutRec(Rec(), kLogAmount, amount, 13);
    return Field(amount, index);
}

uint16_t bit4_zero(const char*, uint16_t index)
{
    PutRec(Rec(), kLogAmount, "000", 13);
    return Field("000", index);
}

uint16_t bit4_cheque(const char*, uint16_t index)
{
    const ChequeQueryData& q = ChequeQuery();
    const size_t n = strnlen(q.amount, 12);
    PutRec(Rec(), kLogAmount, q.amount, 13);
    return Field(q.amount, n, index);
}
uint16_t bit4_reversal(const char*, uint16_t index) { return RecordField(Rev(), kLogAmount, 12, index); }
uint16_t bit4_record(const char*, uint16_t index) { return RecordField(Rec(), kLogAmount, 12, index); }

uint16_t bit7_placeholder(const char*, uint16_t index) { return Placeholder(&Bank().build.field7, "0000000000", index); }
uint16_t bit7_received(const char*, uint16_t index) { return ReceivedField(7, index); }

uint16_t bit7_now(const char*, uint16_t index)
{
    struct tm t;
    BuildNow(&t);
    char text[64];
    // tm_mon counts from 0, hence the + 1. 5 March at 14:07:09 gives "0305140709".
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return Field(text, index);
}

uint16_t bit11_placeholder(const char*, uint16_t index) { return Placeholder(&Bank().build.field11, "000000", index); }
uint16_t bit11_received(const char*, uint16_t index) { return ReceivedField(11, index); }

uint32_t next_reversal_counter()
{
    return next_reversal_value();
}

uint16_t bit11_reversal_counter(const char*, uint16_t index)
{
    char text[12];
    std::snprintf(text, sizeof text, "%u", unsigned(next_reversal_counter()));
    return Field(text, index);
}

uint16_t bit11_record(const char*, uint16_t index) { return RecordField(Rec(), kLogNsu, 6, index); }
uint16_t bit12_placeholder(const char*, uint16_t index) { return Placeholder(&Bank().build.field12, "000000", index); }
uint16_t bit12_received(const char*, uint16_t index) { return ReceivedField(12, index); }
uint16_t bit12_record(const char*, uint16_t index) { return RecordField(Rec(), kLogTime, 6, index); }

uint16_t bit13_placeholder(const char*, uint16_t index)
{
    struct tm t;
    BuildNow(&t);
    char today[32];
    std::snprintf(today, sizeof today, "%02d%02d%04d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
    // The record gets the full date ddmmyyyy at once, while the message gets four zeros that are
    // filled through field13 later. The date comes from BuildNow, so it is of the same moment as
    // the other dates of the message.
    PutRec(Rec(), kLogDate, today, 9);
    return Placeholder(&Bank().build.field13, "0000", index);
}

uint16_t bit13_received(const char*, uint16_t index) { return ReceivedField(13, index); }

uint16_t bit13_reversal(const char*, uint16_t index)
{
    char mmdd[5];
    MmddOfRecordDate(Rev(), mmdd);
    return Field(mmdd, index);
}

uint16_t bit13_record(const char*, uint16_t index)
{
    char mmdd[5];
    MmddOfRecordDate(Rec(), mmdd);
    return Field(mmdd, index);
}

uint16_t bit14_expiry(const char*, uint16_t index)
{
    const RequestContext& c = Ctx();
    // The expiry goes out only for a chip card and not for the inquiry codes. It is also logged
    // only then.
    if (c.chipFlag != 1 || !c.expiry[0] || ProcessingCodeIsOneOf(kInquiryCodes)) return iso_omit_field(index);
    PutRec(Rec(), kLogExpiry, c.expiry, 4);
    return Field(c.expiry, index);
}

uint16_t bit_always_omitted(const char*, uint16_t index) { return iso_omit_field(index); }

uint16_t bit15_post_dated(const char*, uint16_t index)
{
    const char* date = Ctx().postDatedDate;
    const size_t n = std::strlen(date);
    if (n != 4 && n != 8) return iso_omit_field(index);
    // The last four characters are taken, so "1225" and "20251225" both give "1225". Any other
    // length is treated as no post-dating and the field is left out.
    const char* mmdd = date + (n - 4);
    PutRec(Rec(), kLogSettlementDate, mmdd, 4);
    return Field(mmdd, 4, index);
}

uint16_t bit22_entry_mode(const char*, uint16_t index)
{
    RequestContext& c = Ctx();
    char mode[4];
    if (c.chipFlag == 1) {
        std::snprintf(mode, sizeof mode, "%.3s", c.chipEntryMode);
        // A chip entry "051" without a PIN block but with a signature line in the record is
        // reported as "059". The PIN block is read from the context, so this does not depend on
        // field 52 having been built.
        if (std::strcmp(mode, "051") == 0 && NoPinBlock() && Rec()[kLogSignatureLine]) std::strcpy(mode, "059");
    } else if (c.entryMode == '2') {
        std::strcpy(mode, "012");
    } else {
        std::strcpy(mode, "021");
    }
    // This applies to whatever gave "021", the default above or the chip's own mode: without a PIN
    // block it becomes "028". It must come after the choice above.
    if (std::strcmp(mode, "021") == 0 && NoPinBlock()) std::strcpy(mode, "028");
    // The chip record code is only given a default here, "990" for typed and "000" for other
    // entries; a code already present is kept.
    if (!c.chipRecordCode[0]) std::strcpy(c.chipRecordCode, c.entryMode == '2' ? "990" : "000");
    PutRec(Rec(), kLogEntryMode, mode, 3);
    return Field(mode, index);
}

uint16_t bit22_record(const char*, uint16_t index) { return RecordField(Rec(), kLogEntryMode, 3, index); }
uint16_t bit22_reversal(const char*, uint16_t index) { return RecordField(Rev(), kLogEntryMode, 3, index); }

uint16_t bit23_pan_sequence(const char*, uint16_t index)
{
    RequestContext& c = Ctx();
    if (c.chipFlag != 1) return iso_omit_field(index);
    char text[12];
    int sequence = std::atoi(c.panSequence);
    // For group 001 the sequence is the one the request brought. For the others it is tag 5F34 of
    // the chip data, and the context's value is replaced by its first two digits, which
    // bit55_chip_data later logs in the complement. A value "01" goes out as "001"; a missing tag
    // leaves the field out.
    if (!GroupIs001()) {
        size_t n = 0;
        const char* v = FindTlvTagHex(c.chipData, 0x5F34, &n);
        if (!v || n < 1 || n > 10) return iso_omit_field(index);
        std::memcpy(text, v, n);
        text[n] = 0;
        sequence = std::atoi(text);
        std::memcpy(c.panSequence, text, n < 2 ? n : 2);
        c.panSequence[n < 2 ? n : 2] = 0;
    }
    std::snprintf(text, sizeof text, "%03d", sequence % 1000);
    return Field(text, index);
}

uint16_t bit23_complement(const char*, uint16_t index)
{
    char text[4];
    const size_t n = RecText(Comp(), kCompPanSequence, 2, text);
    if (n == 0) return iso_omit_field(index);
    return Field(text, n, index);
}

uint16_t bit32_card_prefix(const char*, uint16_t index)
{
    const char* card = Ctx().cardData;
    if (card[0] == ';') ++card;
    char prefix[9];
    const size_t n = strnlen(card, 8);
    std::memcpy(prefix, card, n);
    prefix[n] = 0;
    PutRec(Rec(), kLogAcquirerId, prefix, 8);
    return Field(prefix, n, index);
}

uint16_t bit32_network(const char*, uint16_t index)
{
    const CompanyTableEntry* company = Bank().currentCompany;
    const char* network = company ? company->networkCode : "";
    // sizeof does not evaluate its operand, so this is valid with a null company; the network is
    // then an empty text. The message carries the whole code, the record at most its first eight
    // characters.
    const size_t n = strnlen(network, sizeof company->networkCode);
    char text[13];
    std::memcpy(text, network, n);
    text[n] = 0;
    PutRec(Rec(), kLogAcquirerId, text, 8);
    return Field(text, n, index);
}

uint16_t bit32_probe(const char*, uint16_t index)
{
    if (ProbedNotFound()) return Field("0", index);
    return RecordField(Probed(), kLogAcquirerId, 8, index);
}
uint16_t bit32_reversal(const char*, uint16_t index) { return RecordField(Rev(), kLogAcquirerId, 8, index); }
uint16_t bit32_record(const char*, uint16_t index) { return RecordField(Rec(), kLogAcquirerId, 8, index); }

namespace {

// The card number of the track becomes the transaction's: a template without field 2 (or a swiped
// card, whose field 2 is left out) logs it from here, so that the record's card number is there for
// the protection at the insert, the reversal, the cancellations, the receipt and the confirmation.
// A number that field 2 already wrote stays.
void KeepTrackCardNumber(const char* card)
{
    uint8_t* rec = Rec();
    // The first writer wins: a number already put there by a field 2 builder is not replaced by
    // the one from the track. An empty card text changes nothing.
    if (rec[kLogCard] != 0 || !card || !card[0]) return;
    char number[20];
    size_t n = 0;
    while (n < kLogCardWidth && card[n]) {
        number[n] = card[n];
        ++n;
    }
    number[n] = 0;
    PutRec(rec, kLogCard, number, kLogCardWidth + 1);
    NV_MemWipe(number, sizeof number);
}

}  // namespace

uint16_t bit35_track2(const char*, uint16_t index)
{
    const RequestContext& c = Ctx();
    // For group 001 a chip or typed entry sends no track, except in mode "801". The number is
    // still logged from here.
    if ((c.chipFlag == 1 || c.entryMode == '2') && !Is801() && GroupIs001()) {
        // Left out of the message, the track still names the card of the transaction.
        char card[20];
        CardNumberOf(c.cardData[0] == ';' ? c.cardData + 1 : c.cardData, card);
        // Only a text made of digits alone is taken as a card number for the record; anything else
        // is passed over without refusing the message.
        if (std::strspn(card, "0123456789") == std::strlen(card)) KeepTrackCardNumber(card);
        NV_MemWipe(card, sizeof card);
        return iso_omit_field(index);
    }
    const size_t n = strnlen(c.cardData, sizeof c.cardData);
    const uint16_t r = CardField(c.cardData, n, index);
    // The card number is logged only when the track was accepted, and it is the one
    // montamsg_track_card_number() gives after the field has been added, so the two calls cannot
    // change places.
    if (r == kIsoOk) KeepTrackCardNumber(montamsg_track_card_number());
    return r;
}

uint16_t bit35_reversal(const char*, uint16_t index)
{
    char card[20];
    const size_t n = CardNumberOf(reinterpret_cast<const char*>(Rev() + kLogCard), card);
    char track[38];
    // The logged record keeps no track, so one of 37 characters is made up from the card number,
    // '=' and zeros. A number of 16 digits is followed by '=' and 20 zeros. CardNumberOf gives at
    // most 19 digits, so the separator always fits.
    std::memset(track, '0', 37);
    track[37] = 0;
    std::memcpy(track, card, n);
    track[n] = '=';
    mark_card_number_span(38);
    const uint16_t r = Field(track, 37, index);
    std::memset(card, 0, sizeof card);
    std::memset(track, 0, sizeof track);
    return r;
}

// The code the host gave in its field 38 (the record's 106 holds it behind "000").
uint16_t bit38_record(const char*, uint16_t index)
{
    char text[7];
    const size_t n = RecText(Rec(), kLogBrandNsu, 6, text);
    if (n == 0) return iso_omit_field(index);
    return Field(text, n, index);
}

uint16_t bit39_78(const char*, uint16_t index) { return Field("78", index); }

uint16_t bit39_response(const char*, uint16_t index)
{
    if (Ctx().nonConfirmation) return Field("01", index);
    return RecordField(Rec(), kLogResponseCode, 2, index);
}

uint16_t monta_codigo_resp(const char*, uint16_t index)
{
    const uint8_t* r = Probed();
    if (ProbedNotFound()) return Field("80", index);
    const char* date = reinterpret_cast<const char*>(r + kLogDate);
    // The logged state is translated for the host's probe: cancelled, timed out or reversed gives
    // "78", approved but not finished "77", sent and still without an outcome "09". Any other
    // state answers with the response code in the record. A new state falls into that last case
    // unless it is added here.
    switch (r[kLogState]) {
    case kTrnCancelled:
    case kTrnTimedOut:
    case kTrnReversedOnRequest: return Field("78", index);
    case kTrnApproved:
        DebugPrint("Transacao DRAVONEL pendente em %c%c/%c%c.", date[0], date[1], date[2], date[3]);
        return Field("77", index);
    case kTrnSent:
        DebugPrint("Transacao DRAVONEL pendente em %c%c/%c%c.", date[0], date[1], date[2], date[3]);
        return Field("09", index);
    default: return RecordField(r, kLogResponseCode, 2, index);
    }
}

uint16_t bit41_terminal(const char*, uint16_t index)
{
    char terminal[9];
    std::memcpy(terminal, Bank().request + kReqTerminalId, 8);
    terminal[8] = 0;
    std::memcpy(Rec() + kLogTerminalId, terminal, 9);
    return Field(terminal, 8, index);
}

uint16_t bit41_reversal(const char*, uint16_t index) { return RecordField(Rev(), kLogTerminalId, 8, index); }
uint16_t bit41_record(const char*, uint16_t index) { return RecordField(Rec(), kLogTerminalId, 8, index); }

uint16_t bit42_establishment(const char*, uint16_t index)
{
    const CompanyTableEntry* company = Bank().currentCompany;
    if (!company) return kIsoErrorEstablishment;
    char code[16];
    const size_t n = strnlen(company->establishment, 15);
    std::memcpy(code, company->establishment, n);
    code[n] = 0;
    // A code made only of zeros or only of blanks counts as not configured and is refused like an
    // empty one. The empty case is tested first, since strspn would also return 0 for it.
    if (n == 0 || std::strspn(code, "0") == n || std::strspn(code, " ") == n) return kIsoErrorEstablishment;
    PutRec(Rec(), kLogEstablishment, code, 16);
    return Field(code, n, index);
}

uint16_t bit42_received(const char*, uint16_t index) { return ReceivedField(42, index); }
uint16_t bit42_reversal(const char*, uint16_t index) { return RecordField(Rev(), kLogEstablishment, 15, index); }
uint16_t bit42_record(const char*, uint16_t index) { return RecordField(Rec(), kLogEstablishment, 15, index); }

uint16_t bit45_track1(const char*, uint16_t index)
{
    const RequestContext& c = Ctx();
    static const char* const kNoTrack1[] = {"932000", "922000", "912000", "903000", nullptr};
    if (!c.track1[0] || ProcessingCodeIsOneOf(kNoTrack1) || GroupIs001()) return iso_omit_field(index);
    const size_t n = strnlen(c.track1, sizeof c.track1);
    return CardField(c.track1, n, index);
}

uint16_t bit49_currency(const char*, uint16_t index)
{
    PutRec(Rec(), kLogCurrency, "986", 3);
    return Field("986", index);
}

uint16_t bit49_record(const char*, uint16_t index) { return RecordField(Rec(), kLogCurrency, 3, index); }

uint16_t bit52_pin_block(const char*, uint16_t index)
{
    RequestContext& c = Ctx();
    if (!c.pinBlock[0]) {
        c.pinPresent = 0;
        return iso_omit_field(index);
    }
    const size_t n = strnlen(c.pinBlock, 16);
    // A PIN block that is present but not exactly 16 hexadecimal digits refuses the whole message;
    // only an empty one leaves the field out. Treating a damaged block as absent would send the
    // transaction as one without PIN.
    if (n != 16 || std::strspn(c.pinBlock, "0123456789ABCDEFabcdef") != 16) {
        PrintConsistencyError("DADOS INCONSISTENTES", c.pinBlock, n, true);
        return kIsoDataInconsistent;
    }
    uint8_t block[8];
    if (hex_to_bytes_f(c.pinBlock, 16, block) != 0) return kIsoDataInconsistent;
    // The flag is set only after the conversion has succeeded and is cleared when there is no
    // block, so it follows what the message carries.
    c.pinPresent = 1;
    // The whole block is masked in the audit copy.
    mark_span_at_cursor(0, 16);
    const uint16_t r = Field(reinterpret_cast<const char*>(block), 8, index);
    std::memset(block, 0, sizeof block);
    return r;
}

uint16_t bit53_sign_on_text(const char*, uint16_t index)
{
    const CompanyTableEntry* company = Bank().currentCompany;
    const size_t n = company ? strnlen(company->field53, 16) : 0;
    if (n == 0) return iso_omit_field(index);
    return Field(company->field53, n, index);
}

namespace {

// The walk of well-formed chip data: at every level the elements follow one another without a
// gap and the last one ends with its sequence; every length is one of the encodings the card and
// the terminal use (a byte below 0x80, or 0x81/0x82 and its bytes).
struct ChipDataCheck {
    const uint8_t* data;
    // next[d] is the offset where the next element at depth d must start, and end[d] the offset
    // where that sequence must stop. Depth 0 is the whole data, hence one place more than the
    // depth of the walk.
    size_t next[kTlvMaxDepth + 1];
    size_t end[kTlvMaxDepth + 1];
    int depth;
    bool bad;
};

bool CheckChipElement(const TlvMatch& e, uint32_t, bool descends, void* context)
{
    auto* k = static_cast<ChipDataCheck*>(context);
    const size_t start = size_t(e.tag - k->data);
    const size_t stop = start + e.totalLength;
    // An element that starts at or past the end of the open sequence belongs to a level further
    // out, so the finished levels are closed first. A level whose last element stopped short of
    // its end has a gap and marks the data bad.
    while (k->depth > 0 && start >= k->end[k->depth]) {
        if (k->next[k->depth] != k->end[k->depth]) k->bad = true;
        --k->depth;
    }
    // Low five bits all set announce a second tag byte: 9F26 takes two bytes and 5A one. The
    // length byte that follows is read from the data itself, because totalLength alone does not
    // show how the length was encoded.
    const size_t tagSize = (e.tag[0] & 0x1F) == 0x1F ? 2 : 1;
    const uint8_t lengthByte = e.tag[tagSize];
    // The element must start exactly where the previous one stopped; a skipped byte, even a
    // filler, is refused. Returning false ends the walk, and bad stays set for ChipDataWellFormed.
    if (k->bad || start != k->next[k->depth] || (lengthByte >= 0x80 && lengthByte != 0x81 && lengthByte != 0x82)) {
        k->bad = true;
        return false;
    }
    k->next[k->depth] = stop;
    // In 70 04 5A 02 12 34, if the walk descends into tag 70, next[0] becomes 6 and level 1 opens
    // with next 2 and end 6; tag 5A then starts at 2 and stops at 6. An empty template opens no
    // level, as it has no children to follow.
    if (descends && e.valueLength > 0) {
        ++k->depth;
        k->next[k->depth] = size_t(e.value - k->data);
        k->end[k->depth] = stop;
    }
    return true;
}

// The chip data is hexadecimal text (an even number of hexadecimal digits) of well-formed
// BER-TLV elements.
bool ChipDataWellFormed(const char* text, size_t n)
{
    if (n == 0 || n % 2 != 0 || std::strspn(text, "0123456789ABCDEFabcdef") < n) return false;
    uint8_t bytes[sizeof(RequestContext::chipData) / 2];
    // The size is checked before the conversion in the same condition, so the bytes cannot run
    // past the buffer.
    if (n / 2 > sizeof bytes || hex_to_bytes_f(text, n, bytes) != 0) return false;
    ChipDataCheck check{};
    check.data = bytes;
    check.end[0] = n / 2;
    WalkTlv(bytes, n / 2, 0, CheckChipElement, &check);
    // Levels close in the callback only when a later element arrives, so those open at the end are
    // checked here, from the innermost to depth 0. This also catches data at which the walk
    // stopped early: with 4 good bytes of 5, next[0] is 4 and end[0] is 5.
    for (; !check.bad && check.depth >= 0; --check.depth)
        if (check.next[check.depth] != check.end[check.depth]) check.bad = true;
    std::memset(bytes, 0, sizeof bytes);
    return !check.bad;
}

// The value of a tag of the chip data that the record keeps: out holds width + 1 characters;
// an absent tag gives an empty text. false when the value is longer than width.
bool ChipTagValue(const char* chip, uint32_t tag, size_t width, char* out)
{
    size_t n = 0;
    const char* value = FindTlvTagHex(chip, tag, &n);
    out[0] = 0;
    // An absent tag is no error and gives an empty text, whereas a value that is too long returns
    // false. The caller must keep the two apart: the first leaves the record place alone, the
    // second refuses the message.
    if (!value) return true;
    if (n > width) return false;
    std::memcpy(out, value, n);
    out[n] = 0;
    return true;
}

// The text that a hexadecimal value (an even number of digits) stands for.
void DecodeHexText(const char* hex, char* out, size_t outSize)
{
    const size_t n = std::strlen(hex) / 2;
    std::memset(out, 0, outSize);
    // Two digits make one character: "43524544" becomes "CRED". Since n must be below outSize, the
    // zeroing above leaves a terminator; a text that does not fit stays empty.
    if (n < outSize) hex_to_bytes_f(hex, 2 * n, reinterpret_cast<uint8_t*>(out));
}

}  // namespace

uint16_t bit55_chip_data(const char*, uint16_t index)
{
    RequestContext& c = Ctx();
    if (c.chipFlag != 1 || !c.chipData[0]) return iso_omit_field(index);
    // Worked on in a terminated copy: the request's chip data stays whole for the steps after
    // the build.
    char field[sizeof c.chipData];
    const size_t n = strnlen(c.chipData, sizeof c.chipData - 1);
    std::memcpy(field, c.chipData, n);
    field[n] = 0;
    uint16_t r = kIsoDataInconsistent;
    // What the record keeps of the card's answer; a value wider than its place is refused.
    char cryptogram[17], label[34], atc[5], name[62], cvm[21];
    // The structure and all five values are checked before the first write to the complement, so
    // refused chip data leaves no partial values there. The widths count hexadecimal digits: 32
    // for a label of 16 characters and 60 for a name of 30.
    if (ChipDataWellFormed(field, n) && ChipTagValue(field, 0x9F26, 16, cryptogram) &&
        ChipTagValue(field, 0x50, 32, label) && ChipTagValue(field, 0x9F36, 4, atc) &&
        ChipTagValue(field, 0x5F20, 60, name) && ChipTagValue(field, 0x9F34, 20, cvm)) {
        if (cryptogram[0]) PutRec(Comp(), kCompCryptogram, cryptogram, 16);
        if (atc[0]) PutRec(Comp(), kCompAtc, atc, 4);
        char text[31];
        if (label[0]) {
            DecodeHexText(label, text, 17);
            PutRec(Comp(), kCompApplicationLabel, text, 16);
        }
        if (name[0]) {
            DecodeHexText(name, text, sizeof text);
            PutRec(Comp(), kCompCardholder, text, 30);
        }
        if (cvm[0]) std::memcpy(c.cvmResults, cvm, sizeof c.cvmResults);
        // The sequence may be the one bit23_pan_sequence took from the chip data, so field 23 has
        // to be built before this field for the complement to hold it.
        if (c.panSequence[0]) PutRec(Comp(), kCompPanSequence, c.panSequence, 2);
        // The tags the module keeps for itself stay here.
        RemoveKeptChipTags(field);
        // The length is measured again because the removal above shortens the text. The values for
        // the record were read before it, while the kept tags were still there.
        r = Field(field, std::strlen(field), index);
    } else {
        PrintConsistencyError("DADOS INCONSISTENTES", field, n, true);
    }
    std::memset(field, 0, sizeof field);
    return r;
}

uint16_t bit60_cmc7(const char*, uint16_t index)
{
    const ChequeQueryData& q = ChequeQuery();
    const size_t n = strnlen(q.cmc7, 30);
    std::memcpy(Rec() + kLogCmc7, q.cmc7, n);
    return Field(q.cmc7, n, index);
}

uint16_t bit61_configuration(const char*, uint16_t index)
{
    // A reversal and a cheque query's confirmation are built from their logged record, often on
    // another thread than the terminal request whose values the request context still holds.
    const uint8_t* mti = Bank().build.messageStart;
    const uint8_t* record = nullptr;
    // The message type at the start of the buffer decides the source: "0420" reads the reversal
    // record, "9002" the request's record, and any other type the context.
    if (mti && std::memcmp(mti, "0420", 4) == 0) record = Rev();
    else if (mti && std::memcmp(mti, "9002", 4) == 0) record = Rec();
    bool inquiry = false, cancellation = false;
    if (record) {
        char pc[7] = {};
        RecText(record, kLogProcessingCode, 6, pc);
        for (const char* const* code = kInquiryCodes; *code; ++code) inquiry = inquiry || std::strcmp(pc, *code) == 0;
        cancellation = IsCancellation(record[kLogTrnCode]);
    } else {
        inquiry = ProcessingCodeIsOneOf(kInquiryCodes);
        cancellation = IsCancellation(Ctx().trnCode);
    }
    // An inquiry leaves the field out, but the cancellation of one still sends it, because it
    // carries the inquiry's processing code and is known only by its transaction code.
    if (inquiry && !cancellation) return iso_omit_field(index);
    const char* hex = reinterpret_cast<const char*>(Bank().currentCnf + 18);
    // Eight hexadecimal digits of the configuration become four binary bytes. Fewer valid digits
    // refuse the message, since the host would otherwise be told a false configuration.
    if (std::strspn(hex, "0123456789ABCDEFabcdef") < 8) {
        PrintConsistencyError("DADOS INCONSISTENTES", hex, 8, false);
        return kIsoDataInconsistent;
    }
    uint8_t bytes[4];
    if (hex_to_bytes_f(hex, 8, bytes) != 0) return kIsoDataInconsistent;
    return Field(reinterpret_cast<const char*>(bytes), 4, index);
}

uint16_t bit62_table_key(const char*, uint16_t index)
{
    const uint8_t code = Rec()[kLogTrnCode];
    const CompanyTableEntry* company = Bank().currentCompany;
    // Transaction codes 1 and 3 and a company in load state 10 carry no table key;
    // bit70_table_code tests the same state and then sends "001". An empty key also leaves the
    // field out.
    if (code == 1 || code == 3 || (company && company->tableLoadState == 10)) return iso_omit_field(index);
    char key[25];
    const size_t n = table_load_key(company, key);
    if (n == 0) return iso_omit_field(index);
    return Field(key, n, index);
}

uint16_t bit62_debit(const char*, uint16_t index)
{
    // The order matters: group 001 gets the bare block of 117 characters even when the BIN flag is
    // 'B'. Other debit cards get the fuel data for 'B' and otherwise the block behind "0", 118
    // characters.
    if (GroupIs001()) return SadqBlock("", index);
    if (Ctx().binFlag == 'B') return DadosCombustivelEMV(nullptr, index);
    return SadqBlock("0", index);
}

uint16_t DadosCombustivelEMV(const char*, uint16_t index)
{
    const RequestContext& c = Ctx();
    // A missing answer means that this is no complete fuel sale, and the field is left out without
    // an error. Answers that are present but do not fit are refused below.
    if (c.fuelProductCount == 0 || !c.fuelOdometer[0] || !c.fuelDriver[0] || !c.fuelPlate[0])
        return iso_omit_field(index);
    const FuelDebitProduct& p = c.fuelProducts[0];
    // The terminal asks at most 7 digits of odometer and 11 characters of registration: longer
    // answers would not fit their places and are not cut into other values.
    const size_t odometer = strnlen(c.fuelOdometer, 20);
    const size_t driver = strnlen(c.fuelDriver, 20);
    const size_t quantity = strnlen(p.value1, 12);
    const size_t product = strnlen(p.tableNumber, 20);
    // The field has room for one product with a two-digit number, so a second product, a number of
    // 100 or more, or one that is not all digits is refused. The refusal comes before the
    // complement is written.
    if (c.fuelProductCount > 1 || odometer > 7 || driver > 11 || product == 0 ||
        std::strspn(p.tableNumber, "0123456789") != product || std::atoi(p.tableNumber) >= 100) {
        TraceBuildError("DadosCombustivelEMV", __LINE__);
        return kIsoErrorInconsistent;
    }
    uint8_t* comp = Comp();
    // Each width is the distance to the next place in the complement, so the widths follow the
    // layout by themselves. Moving or inserting a place changes the width of its neighbour.
    PutRec(comp, kCompFuelFirst, c.fuelFirst, kCompOdometer - kCompFuelFirst);
    PutRec(comp, kCompOdometer, c.fuelOdometer, kCompDriver - kCompOdometer);
    PutRec(comp, kCompDriver, c.fuelDriver, kCompPlate - kCompDriver);
    PutRec(comp, kCompPlate, c.fuelPlate, 8);
    // The count is stored in two bytes, the low one first.
    comp[kCompFuelItemCount] = uint8_t(c.fuelProductCount & 0xFF);
    comp[kCompFuelItemCount + 1] = uint8_t(c.fuelProductCount >> 8);
    PutRec(comp, kCompFuelProductCode, p.code, kCompService - kCompFuelProductCode);
    PutRec(comp, kCompService, p.name, kCompQuantity - kCompService);
    PutRec(comp, kCompQuantity, p.value1, kCompFuelValue - kCompQuantity);
    PutRec(comp, kCompFuelValue, p.value2, 13);

    // Odometer (7, zero-filled), product (2), registration (11, blank-filled), quantity (12,
    // zero-filled), plate (8, blank-filled).
    char field[7 + 2 + 11 + 12 + 8 + 1];
    // The precision of the zero text supplies the filling: an odometer "12345" takes two zeros and
    // becomes "0012345". The parts add up to 7 + 2 + 11 + 12 + 8 = 40 characters, and the limits
    // checked above keep every precision from going negative.
    const int n = std::snprintf(field, sizeof field, "%.*s%.*s%02d%-11.11s%.*s%.*s%-8.8s", int(7 - odometer),
                                "0000000", int(odometer), c.fuelOdometer, std::atoi(p.tableNumber), c.fuelDriver,
                                int(12 - quantity), "000000000000", int(quantity), p.value1, c.fuelPlate);
    return Field(field, size_t(n), index);
}

uint16_t bit62_sadq(const char*, uint16_t index) { return SadqBlock("", index); }

namespace {

// 1 or 2 digits at *p (value out), then *p past them; false when there are none or more.
bool ReadSmallNumber(const char** p, int* value)
{
    // Up to three digits are looked at so that a third one is noticed: "12" gives 12 and "123" is
    // refused instead of being read as 12 with a digit left over. On failure neither *p nor *value
    // changes.
    int n = 0;
    int v = 0;
    while (n < 3 && (*p)[n] >= '0' && (*p)[n] <= '9') v = v * 10 + ((*p)[n++] - '0');
    if (n < 1 || n > 2) return false;
    *p += n;
    *value = v;
    return true;
}

int DaysInMonth(int month, int year)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2) return year % 4 == 0 ? 29 : 28;
    return kDays[(month - 1) % 12];
}

struct PlanDate {
    int day, month, year;
};

void AdvancePlanDate(PlanDate* d, int mode, int interval, int firstDay)
{
    // Monthly steps return to the first date's day and cut it only for the month at hand: 31
    // January is followed by 28 February and then 31 March. Counting from d->day instead would
    // stay at 28 after February.
    if (mode == 1) {
        if (++d->month > 12) {
            d->month = 1;
            ++d->year;
        }
        const int last = DaysInMonth(d->month, d->year);
        d->day = firstDay > last ? last : firstDay;
        return;
    }
    // The other modes add days and carry them over the months: 20 January plus 30 is day 50, less
    // 31 gives 19 February. The loop lets an interval cross several months.
    d->day += interval;
    while (d->day > DaysInMonth(d->month, d->year)) {
        d->day -= DaysInMonth(d->month, d->year);
        if (++d->month > 12) {
            d->month = 1;
            ++d->year;
        }
    }
}

bool ParseDdmmyyyy(const char* text, PlanDate* d)
{
    // Looking at nine characters makes sure the text ends after the eighth. The month is checked
    // before DaysInMonth is asked for the day's limit.
    if (strnlen(text, 9) != 8 || std::strspn(text, "0123456789") != 8) return false;
    d->day = (text[0] - '0') * 10 + (text[1] - '0');
    d->month = (text[2] - '0') * 10 + (text[3] - '0');
    d->year = std::atoi(text + 4);
    return d->month >= 1 && d->month <= 12 && d->day >= 1 && d->day <= DaysInMonth(d->month, d->year);
}

}  // namespace

uint16_t monta_datas_parcelas(const char*, uint16_t index)
{
    RequestContext& c = Ctx();
    const char plan = c.installmentPlan[0];
    int count = 0;
    int interval = 0;
    int mode = 0;
    const char* p = c.installmentPlan + 1;
    const uint8_t* cnf = Bank().currentCnf;
    // The plan's first character tells where count, interval and mode come from: '1' takes them
    // from the configuration, '2' and '4' from the text behind it, with 0x04 between the parts.
    // '3' and unknown plans are refused.
    switch (plan) {
    case '1':
        count = cnf[512] | cnf[513] << 8;
        interval = cnf[514] | cnf[515] << 8;
        mode = cnf[517];
        break;
    case '2':
        // With 0x04 shown as a bar, "2|30|06|0" gives interval 30, count 6 and mode 0, six dates
        // 30 days apart. The conditions move p as they are tested and stop at the first that
        // fails, so their order is the format and p does not run past the end of a short text.
        if (*p++ != 0x04 || !ReadSmallNumber(&p, &interval) || interval < 1 || *p++ != 0x04 ||
            !ReadSmallNumber(&p, &count) || count == 0 || *p++ != 0x04 || *p < '0' || *p > '9') {
            TraceBuildError("monta_datas_parcelas", __LINE__);
            return kIsoErrorInconsistent;
        }
        mode = *p - '0';
        break;
    case '4':
        if (*p++ != 0x04 || !ReadSmallNumber(&p, &count) || count == 0) {
            TraceBuildError("monta_datas_parcelas", __LINE__);
            return kIsoErrorInconsistent;
        }
        mode = 1;
        interval = 30;
        break;
    case '3':
        TraceBuildError("monta_datas_parcelas", __LINE__);
        return kIsoErrorInconsistent;
    default: {
        char trace[80];
        std::snprintf(trace, sizeof trace, "Erro!!(switch valor: %d) --> %s : %d", int(plan), "montamsg", __LINE__);
        WriteAuditData(65, trace, uint16_t(std::strlen(trace)), "montamsg", "monta_datas_parcelas", __FILE__, __LINE__);
        return kIsoErrorInconsistent;
    }
    }
    // The count from the configuration can be any 16-bit number, so the limit is checked for all
    // plans together. It also guarantees the size of schedule below, which holds 99 entries.
    if (count < 1 || count > 99) {
        TraceBuildError("monta_datas_parcelas", __LINE__);
        return kIsoErrorInconsistent;
    }
    char countText[8];
    std::snprintf(countText, sizeof countText, "%02d", count);
    PutRec(Rec(), kLogInstallments, countText, 3);

    char first[24];
    char other[24];
    if (SplitAmountInstallments(c.amount, count, first, sizeof first, other, sizeof other) != 0) {
        TraceBuildError("monta_datas_parcelas", __LINE__);
        return kIsoErrorInconsistent;
    }
    PlanDate date{};
    const bool given = plan == '4';
    if (given) {
        if (!ParseDdmmyyyy(c.firstInstallmentDate, &date)) {
            TraceBuildError("monta_datas_parcelas", __LINE__);
            return kIsoErrorInconsistent;
        }
    } else {
        struct tm t;
        BuildNow(&t);
        date = {t.tm_mday, t.tm_mon + 1, t.tm_year + 1900};
    }
    // The day is kept before any step, because a step can shorten it and AdvancePlanDate needs the
    // original day to return to.
    const int firstDay = date.day;
    // For transaction 38 the first installment falls one period after today. In the other cases it
    // falls on the starting date, and a date given by the terminal is used as it stands.
    if (c.trnCode == 38 && !given) AdvancePlanDate(&date, mode, interval, firstDay);

    char schedule[99 * 20 + 1];
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        const long long amount = std::atoll(i == 0 ? first : other);
        // Each entry has 20 characters: 12 of amount and 8 of date, year first. Two monthly
        // installments from 31 January 2025 carry the dates "20250131" and "20250228". The first
        // amount may differ from the others, as SplitAmountInstallments returns it apart.
        at += size_t(std::snprintf(schedule + at, sizeof schedule - at, "%012lld%04d%02d%02d", amount % 1000000000000LL,
                                   date.year % 10000, date.month, date.day));
        AdvancePlanDate(&date, mode, interval, firstDay);
    }
    std::memcpy(Rec() + kLogSettlementDate, "00000", 5);
    std::string field(schedule, at);
    char block[1 + 117 + 1];
    // The "SADQ:" block follows the schedule directly: three installments make 60 + 117 = 177
    // characters.
    const size_t n = FormatSadq("", block, sizeof block);
    field.append(block, n);
    const uint16_t r = Field(field.data(), field.size(), index);
    // The context takes the count only when the field was accepted, so a refused build leaves the
    // request's installments as they were. bit67_installments reads this value afterwards.
    if (r == kIsoOk) std::memcpy(c.installments, countText, sizeof c.installments);
    return r;
}

uint16_t bit62_credit(const char*, uint16_t index)
{
    if (std::strcmp(Ctx().processingCode, "903000") == 0) return iso_omit_field(index);
    // A pre-authorisation of kind 0 (its service keeps the kind in the complement) is marked "1".
    const bool preAuthKind0 = Bank().request[kReqTrnCode] == 18 && Comp()[kCompPreAuthOperation] == 0;
    return SadqBlock(preAuthKind0 ? "1" : "0", index);
}

uint16_t bit62_cheque_count(const char*, uint16_t index)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", int(Ctx().chequeCount));
    return Field(text, index);
}

uint16_t bit63_identification(const char*, uint16_t index)
{
    const CompanyTableEntry* company = Bank().currentCompany;
    const char* version = Bank().versionText ? Bank().versionText : "";
    char text[64];
    // The text has 36 characters: two digits, the ten fixed ones, the version padded or cut to 20,
    // and "0001". Without a company the first two digits are "00".
    const int n = std::snprintf(text, sizeof text, "%02d4000100003%-20.20s0001", company ? int(company->mkUsed) % 100 : 0,
                                version);
    return Field(text, size_t(n), index);
}

uint16_t bit64_placeholder(const char*, uint16_t index)
{
    // The length 8 is passed explicitly, since these are zero bytes and strlen would give 0.
    // write_field64_value later writes the real value at the place saved here.
    static const char kZeros[8] = {};
    Bank().build.field64 = Bank().build.cursor;
    return Field(kZeros, 8, index);
}

uint16_t bit67_installments(const char*, uint16_t index)
{
    const RequestContext& c = Ctx();
    static const char* const kScheduled[] = {"002800", "002890", "002899", nullptr};
    // Group 001 sends the installments only with the three listed processing codes; the other
    // groups send them whenever the number is above zero.
    if (!c.installments[0] || std::atoi(c.installments) <= 0 || (GroupIs001() && !ProcessingCodeIsOneOf(kScheduled)))
        return iso_omit_field(index);
    PutRec(Rec(), kLogInstallments, c.installments, 3);
    return Field(c.installments, index);
}

uint16_t bit70_table_code(const char*, uint16_t index)
{
    const CompanyTableEntry* company = Bank().currentCompany;
    if (company && company->tableLoadState == 10) return Field("001", index);
    // The table in load (three digits); without one the 0800 is not built.
    char code[4] = {};
    // Three characters are copied into a zeroed buffer of four, so a shorter code shows in its
    // length and is refused instead of being filled up.
    if (company) std::memcpy(code, company->tableLoad.load_table_code, 3);
    if (!company || std::strlen(code) != 3 || std::strspn(code, "0123456789") != 3) {
        TraceBuildError("bit70_table_code", __LINE__);
        return kIsoDataInconsistent;
    }
    PutRec(Rec(), kLogProcessingCode, "000000", 7);
    return Field(code, 3, index);
}

uint16_t bit70_082(const char*, uint16_t index) { return Field("082", index); }

uint16_t MontaCampo90Cancel(const char*, uint16_t index)
{
    const uint8_t* r = Rec();
    char nsu[10];
    char date[9];
    char time[7];
    RecText(r, kLogOriginalNsu, 9, nsu);
    RecText(r, kLogOriginalDate, 8, date);
    const size_t tn = RecText(r, kLogOriginalTime, 6, time);
    const size_t nn = std::strlen(nsu);
    if (std::strlen(date) < 4 || tn != 6 || nn == 0) {
        TraceBuildError("MontaCampo90Cancel", __LINE__);
        return kIsoErrorInconsistent;
    }
    // The record may hold nine digits and the field has eight places, so the last eight are used.
    const char* nsuTail = nsu + (nn > 8 ? nn - 8 : 0);
    char text[48];
    // NSU "001234" of 25122024 at 14:30:05 gives "0200", "00001234", "1225", "143005" and 20
    // zeros, 42 characters together.
    std::snprintf(text, sizeof text, "0200%08lld%c%c%c%c%s%020d", std::atoll(nsuTail), date[2], date[3], date[0], date[1],
                  time, 0);
    return Field(text, 42, index);
}

// "0200", the original's NSU, its month and day, its time, its acquirer identification from
// position 21, '0' up to 42 characters.
uint16_t bit90_by_reference(const char*, uint16_t index)
{
    const uint8_t* r = Rec();
    char text[43];
    std::memset(text, '0', 42);
    text[42] = 0;
    std::memcpy(text, "0200", 4);
    char nsu[10];
    RecText(r, kLogOriginalNsu, 9, nsu);
    const size_t n = std::strlen(nsu) < 6 ? std::strlen(nsu) : 6;
    // The NSU is set at the right of its six places and the zeros already there fill the left:
    // "1234" becomes "001234". Of a longer number the last six digits are used. The same filling
    // completes a short acquirer identification at the end.
    std::memcpy(text + 4 + 6 - n, nsu + std::strlen(nsu) - n, n);
    const char* date = reinterpret_cast<const char*>(r + kLogOriginalDate);
    text[10] = date[2];
    text[11] = date[3];
    text[12] = date[0];
    text[13] = date[1];
    std::memcpy(text + 14, r + kLogOriginalTime, 6);
    char acquirer[12];
    const size_t a = RecText(r, kLogAcquirerId, 8, acquirer);
    std::memcpy(text + 20, acquirer, a);
    return Field(text, 42, index);
}

uint16_t bit90_reversal(const char*, uint16_t index)
{
    char nsu[7];
    char mmdd[5];
    RecText(Rev(), kLogNsu, 6, nsu);
    MmddOfRecordDate(Rev(), mmdd);
    char text[48];
    // The parts are 4 + 6 + 4 + 28 = 42 characters. Unlike MontaCampo90Cancel this takes the NSU
    // and date of the reversed record itself and sends zeros where the time would stand.
    std::snprintf(text, sizeof text, "0200%6.6s%s%028d", nsu, mmdd, 0);
    return Field(text, 42, index);
}

uint16_t bit122_security_code(const char*, uint16_t index)
{
    const RequestContext& c = Ctx();
    const size_t n = strnlen(c.securityCode, sizeof c.securityCode);
    // A chip read in a mode beginning with "05" sends no security code even if the request holds
    // one. The code is not written to the record here.
    if (n == 0 || (c.chipFlag == 1 && std::strncmp(c.chipEntryMode, "05", 2) == 0)) return iso_omit_field(index);
    mark_span_at_cursor(3, n);
    return Field(c.securityCode, n, index);
}

uint16_t bit125_received(const char*, uint16_t index) { return ReceivedField(125, index); }

uint16_t bit127_preauth(const char*, uint16_t index)
{
    const RequestContext& c = Ctx();
    // The kind is read from the request's own transaction code and not from the context. Only a
    // pre-authorisation (18) outside group 001 that names an earlier NSU sends the field.
    if (Bank().request[kReqTrnCode] != 18 || GroupIs001() || !c.originalNsu[0]) return iso_omit_field(index);
    return Field(c.originalNsu, index);
}

uint16_t bit127_received(const char*, uint16_t index) { return ReceivedField(127, index); }
// The host's reference of the answer (its field 127), as the complement keeps it.
uint16_t bit127_complement(const char*, uint16_t index)
{
    char text[12];
    const size_t n = RecText(Comp(), kCompHostReference, 11, text);
    if (n == 0) return iso_omit_field(index);
    return Field(text, n, index);
}
uint16_t bit127_record(const char*, uint16_t index) { return RecordField(Rec(), kLogAdviceField127, 10, index); }

uint16_t write_field64_value(const char* keyPrefix, const char* nsu, const char* time)
{
    uint8_t* place = Bank().build.field64;
    // The message must have been built with bit64_placeholder first; without its place there is
    // nowhere to write. Errors after this point return 22 and leave the zeros in the message.
    if (!place) return kIsoBuilderUnavailable;
    const size_t nsuLength = nsu ? strnlen(nsu, 16) : 0;
    const size_t timeLength = time ? strnlen(time, 16) : 0;
    if (!keyPrefix || strnlen(keyPrefix, kField64KeyPrefixLength) < kField64KeyPrefixLength || nsuLength < 3 ||
        timeLength < 3)
        return 22;
    uint8_t key[kBlock8KeyLength];
    std::memcpy(key, keyPrefix, kField64KeyPrefixLength);
    // The key is the given prefix completed with bytes of the configuration from offset 4, as many
    // as are missing to the full key length.
    std::memcpy(key + kField64KeyPrefixLength, Bank().currentCnf + 4, kBlock8KeyLength - kField64KeyPrefixLength);
    uint8_t block[16];
    // The block is made of the last three characters of the NSU, the last three of the time and
    // "00": NSU "001234" and time "143005" give "23400500". This is why both texts need at least
    // three characters.
    std::memcpy(block, nsu + nsuLength - 3, 3);
    std::memcpy(block + 3, time + timeLength - 3, 3);
    std::memcpy(block + 6, "00", 2);
    const NV_RESULT r = CryptBlock8ByFlags(0, block, 8, key);
    // The key is cleared before the result is looked at, so a failed encryption leaves no copy of
    // it either.
    std::memset(key, 0, sizeof key);
    if (r != 0) return 22;
    // The eight enciphered bytes are written as pairs of hexadecimal digits, 16 characters,
    // directly over the reserved place in the message.
    BytesToHexPairs(block, reinterpret_cast<char*>(place), 8);
    std::memset(block, 0, sizeof block);
    return 0;
}
