// debit_services.cpp - the debit services (32, 34, 39, 40, 42), the cash-back checks and the
// establishment's pre-dated dates.
#include "debit_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit.h"
#include "aux_fields.h"
#include "aux_routines.h"
#include "card_data_checks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "credit_services.h"
#include "module_config.h"
#include "module_traits.h"
#include "nv_inifile.h"
#include "nv_path.h"
#include "pos_message.h"
#include "service_fields.h"
#include "service_utilities.h"
#include "transaction_context.h"
#include "transaction_services.h"

namespace {

using namespace svc;

const char kAuditId[] = "corvanet/debito";
// Index in the log complement of the byte that TakeTrnMarker sets to '1' for a carnet payment and
// to '0' otherwise.
constexpr size_t kComplementTrnMarker = 76;

// The caller passes its own function name and __LINE__, so the audit entry points at the check
// that refused and not at this helper.
void AuditNotEnabled(const char* function, int line, const char* text)
{
    WriteAuditText('E', text, kAuditId, function, __FILE__, line);
}

// ----- dates --------------------------------------------------------------------------------------

// Today + days as YYYYMMDD and a zero.
void YmdInDays(int days, char out[9])
{
    // DateDaysAgo counts backwards, so the sign is turned: 3 days ahead is asked for as -3.
    DateDaysAgo(-days, out);
}

// DDMMYYYY <-> YYYYMMDD.
void DdmmyyyyOfYmd(const char* ymd, char out[9])
{
    // "20250307" becomes "07032025". The pieces are copied straight across, so ymd and out must be
    // different buffers.
    std::memcpy(out, ymd + 6, 2);
    std::memcpy(out + 2, ymd + 4, 2);
    std::memcpy(out + 4, ymd, 4);
    out[8] = '\0';
}
// The inverse of DdmmyyyyOfYmd, needed wherever two dates are compared. It reads exactly 8
// characters of dmy, and out must be another buffer.
void YmdOfDdmmyyyy(const char* dmy, char out[9])
{
    std::memcpy(out, dmy + 4, 4);
    std::memcpy(out + 4, dmy + 2, 2);
    std::memcpy(out + 6, dmy, 2);
    out[8] = '\0';
}

// Reads a two-digit day count from the Terminal record of the entry given, not of the current
// company, so that the refresh loop can go through the whole table. Without a Terminal record the
// count is 0, which makes the date today.
int EntryTerminalDays(const CompanyTableEntry& entry, int position)
{
    return entry.tables.terminal ? AtoiN(entry.tables.terminal + position, 2) : 0;
}

// A day count of a setting: its number, kept within 0 to 9999 days.
int DaysOf(const char* value)
{
    // strtol stops at the first character that is not part of the number: "12x" gives 12, and text
    // with no leading number gives 0, that is today. A number too large for a long comes back as
    // the largest long and ends at 9999.
    const long n = std::strtol(value, nullptr, 10);
    return n < 0 ? 0 : (n > 9999 ? 9999 : int(n));
}

// Tells a date setting from a day count by form alone: exactly 8 digits. The length is tested
// first so that IsDigits has 8 characters to read.
bool IsDateText(const char* value)
{
    return std::strlen(value) == 8 && IsDigits(value, 8);
}

// A month and day of the calendar (digits already checked): month 01 to 12 and a day the month
// has in the given year (29 February only in a leap year).
bool IsCalendarDay(const char* mm, const char* dd, int year)
{
    const int month = AtoiN(mm, 2), day = AtoiN(dd, 2);
    return day >= 1 && day <= CalendarDaysInMonth(year, month);
}

// ----- request pieces -------------------------------------------------------------------------------

// "TRN:58": the carnet payment flag and the complement's marker.
void TakeTrnMarker()
{
    const char* value = nullptr;
    size_t n = 0;
    // The value is compared by length and bytes because it lies inside the request; n must be
    // exactly 2, so "580" does not count as the marker.
    const bool carnet = FindRequestValue("TRN:", kPosHeaderSize, &value, &n) && n == 2 && std::memcmp(value, "58", 2) == 0;
    Context().DebitTrn58Flag = carnet ? 1 : 0;
    // Flag and marker are written in both cases, so nothing from an earlier request stays behind.
    LogComplement()[kComplementTrnMarker] = carnet ? '1' : '0';
}

// The first fields of every debit service: amount (not zero when nonZeroAmount), card data and
// PIN block.
int TakeAmountCardPin(FieldCursor& fields, char text[kRefusalTextSize], char code[3], bool nonZeroAmount = false)
{
    // The Next calls follow the order of the fields in the request; moving or dropping one would
    // shift every later field, including those the caller takes from the same cursor.
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (!TakeAmount(f, n) || (nonZeroAmount && AllCharsEqual(f, n, '0')))
        return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    // The amount goes to the log only once its format has been accepted.
    AmountToLog();
    f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    f = fields.Next(&n);
    TakePinBlock(f, n);
    return 1;
}

// The debit range of the kind and its issuer; "Vevo nao habilitada"/"FF" without either.
int SelectDebitRange(char kind, char text[kRefusalTextSize], char code[3])
{
    // rangeFound is not looked at here: a missing range and a missing issuer give the same
    // refusal. Code 34 calls SelectRangeAndIssuer itself because it tells the two apart.
    bool rangeFound = false;
    if (SelectRangeAndIssuer(kind, &rangeFound)) return 1;
    return Refuse(text, code, kTextNetworkNotEnabled, kCodeRefused);
}

// The last steps: brand code, security code and (unless the chip rule came first) the chip rule.
int FinishDebit(bool chipRuleFirst, char text[kRefusalTextSize], char code[3])
{
    // The order decides which refusal the terminal sees when both the chip rule and the security
    // code fail. With chipRuleFirst false, the brand code has already been handled when the chip
    // rule refuses.
    if (chipRuleFirst && !RejectSwipedChipCard(text, code, '1')) return 0;
    BrandCodeToLog(2);
    if (!CheckCvv(1, true, text, code)) return 0;
    if (!chipRuleFirst && !RejectSwipedChipCard(text, code, '1')) return 0;
    return 1;
}

// The voucher road of code 32 (issuer position 40 '1').
int VoucherSale(char text[kRefusalTextSize], char code[3])
{
    // The issuer position has only chosen this road; the Terminal record must allow vouchers as
    // well.
    if (TerminalAt(kTerminalVoucherAllowed) != '1') {
        AuditNotEnabled("ObtemParamDebitoVista", __LINE__, "Voucher nao habilitada");
        return Refuse(text, code, kTextOperationNotAllowed, kCodeRefused);
    }
    if (!AmountWithinTerminalLimits(kTerminalLimitsVoucher)) return Refuse(text, code, kTextAmountOutOfLimit, kCodeBusinessRule);
    ProductDigitsToComplement();
    // Replaces the "002000" that the service set at its start, and only after the voucher limits
    // have been passed.
    SetProcessingCode("183000");
    const char* value = nullptr;
    size_t n = 0;
    if (FindRequestValue("VLDISP:", kPosHeaderSize, &value, &n))
        Context().PartialApprovalCapability = Module().voucherPartialBlock ? '\0' : (n > 0 ? value[0] : '\0');
    return 1;
}

// The plain debit and the purchase with cash of code 32.
int DebitOrCashSale(char text[kRefusalTextSize], char code[3])
{
    // Applies to the purchase with cash too, since the test stands before the cash amount is
    // looked for.
    if (IssuerPosition(kIssuerDebit) != '1') {
        AuditNotEnabled("ObtemParamDebitoVista", __LINE__, "Debito nao habilitada");
        return Refuse(text, code, kTextOperationNotAllowed, kCodeRefused);
    }
    TransactionContext& ctx = Context();
    // Leaves CashAmount empty and the flag 0 when no usable cash amount was sent, so the sale goes
    // on as a plain debit.
    ctx.CashBackFlag = TakeCashAmount(kPosHeaderSize, ctx.CashAmount);
    if (ctx.CashBackFlag) {
        // Reads Amount and CashAmount from the context, so both must be stored by now. It checks
        // the limits for purchases with cash, which is why the plain debit limits below are
        // skipped on this road.
        if (!TrataCompreSaque(text, code)) return 0;
        SetProcessingCode("090000");
        return 1;
    }
    if (!AmountWithinTerminalLimits(kTerminalLimitsDebitSale)) return Refuse(text, code, kTextAmountOutOfLimit, kCodeBusinessRule);
    return 1;
}

// The instalment fields of 39, 40 and 42: down payment, instalments, first-instalment date DDMM
// (kept as MMDD), reference.
int TakeInstalmentFields(FieldCursor& fields, char text[kRefusalTextSize], char code[3])
{
    TransactionContext& ctx = Context();
    size_t n = 0;
    const char* f = fields.Next(&n);
    // A down payment of more than 12 characters is refused, not shortened.
    if (n > 12 || !IsDigits(f, n)) return Refuse(text, code, kTextInvalidDownPayment, kCodeMalformed);
    CopyText(ctx.DownPayment, sizeof ctx.DownPayment, f, n);
    f = fields.Next(&n);
    if (!TakeInstalments(f, n, false)) return Refuse(text, code, kTextInvalidInstalments, kCodeMalformed);
    f = fields.Next(&n);
    // The year of the first instalment is not given: 29 February passes.
    if (n < 4 || !IsDigits(f, 4) || !IsCalendarDay(f + 2, f, 2000))
        return Refuse(text, code, kTextInvalidInstalmentDate, kCodeMalformed);
    // "1503" (15 March) is kept as "0315". The array has no closing NUL, so its length of 4 must
    // be given to CopyText.
    const char mmdd[4] = {f[2], f[3], f[0], f[1]};
    CopyText(ctx.SettlementDate, sizeof ctx.SettlementDate, mmdd, 4);
    f = fields.Next(&n);
    TakeReference(f, n);
    return 1;
}

bool InstalmentsWithin(int lowAt)
{
    // The low limit is the two digits at lowAt and the high limit the two after them: "0212"
    // allows 2 to 12 instalments, both ends included.
    return IsWithinTwoDigitRange(InstalmentCount(), TerminalTwoDigits(lowAt), TerminalTwoDigits(lowAt + 2)) != 0;
}

// Codes 39, 40 and 42 after their first field.
struct InstalmentService {
    // Goes into the context at the start and into *internalCode only after every check has passed.
    uint8_t trnCode;
    const char* processingCode;
    char rangeKind;
    bool issuerCheck;      // issuer positions 41 and 44 both '1'
    int amountLimits;
    // Position in the Terminal record of the low limit; InstalmentsWithin finds the high one two
    // places further on.
    int instalmentLimits;
    bool chipRuleFirst;
    bool nonZeroAmount;    // a zero amount is a malformed field, not an amount out of limits
};
const InstalmentService kDebitInstalment = {40, "173000", '5', true, kTerminalLimitsInstalmentDebit, kTerminalInstalmentMin, false, false};
// Runs as transaction code 40 like the entry above, but without the issuer check and with a zero
// amount refused as malformed. InstalmentDebit also recognises this very object by its address.
const InstalmentService kDebitInstalmentTyped = {40, "173000", '5', false, kTerminalLimitsInstalmentDebit, kTerminalInstalmentMin, false, true};
const InstalmentService kDebitQuery = {39, "300020", '1', false, kTerminalLimitsDebitQuery, kTerminalQueryInstalmentMin, true, false};

// The road shared by the three instalment services. The cursor comes by reference because the
// typed service has already taken its type field from it. A refusal returns 0 with text and code
// set and leaves *internalCode untouched, though the context and the log may already hold fields
// of the request.
int InstalmentDebit(const InstalmentService& s, FieldCursor& fields, uint8_t* internalCode,
                    char text[kRefusalTextSize], char code[3])
{
    TransactionContext& ctx = Context();
    ctx.TrnCode = s.trnCode;
    SetProcessingCode(s.processingCode);
    ChipOrEntryMode("021");
    TakeSecurityAndPrompts();
    TakeTrnMarker();
    if (!TakeAmountCardPin(fields, text, code, s.nonZeroAmount)) return 0;
    if (!TakeInstalmentFields(fields, text, code)) return 0;
    // The test compares addresses, not contents: a copy of the table entry would skip this step.
    if (&s == &kDebitInstalmentTyped) {
        // Right-aligned in 2 digits.
        const int count = InstalmentCount();
        // A count of 3 is stored as "03" and 12 as "12"; this holds for counts up to 99. The count
        // is read before the field is overwritten.
        ctx.Installments[0] = char('0' + count / 10);
        ctx.Installments[1] = char('0' + count % 10);
        ctx.Installments[2] = '\0';
    }
    // Must come after the card data is parsed and before the issuer positions are read, since it
    // selects the issuer they belong to.
    if (!SelectDebitRange(s.rangeKind, text, code)) return 0;
    if (s.issuerCheck && (IssuerPosition(kIssuerDebit2) != '1' || IssuerPosition(kIssuerDebit) != '1'))
        return Refuse(text, code, kTextOperationNotAllowed, kCodeBusinessRule);
    if (!AmountWithinTerminalLimits(s.amountLimits)) return Refuse(text, code, kTextAmountOutOfLimit, kCodeBusinessRule);
    if (!InstalmentsWithin(s.instalmentLimits))
        return Refuse(text, code, kTextInstalmentsOutOfLimit, kCodeBusinessRule);
    if (!FinishDebit(s.chipRuleFirst, text, code)) return 0;
    *internalCode = s.trnCode;
    return 1;
}

// The date field of code 34: MMDD (this year, or the next when the day has passed) or YYYYMMDD.
int TakePreDatedDate(const char* f, size_t n)
{
    TransactionContext& ctx = Context();
    char yymmdd[7];
    const char* mmdd = nullptr;
    if (n == 4 && IsDigits(f, 4)) {
        char today[9];
        YmdInDays(0, today);
        int year = AtoiN(today, 4);
        // With today 20251215, "0110" sorts before "1215" and is taken as 10 January 2026. Today's
        // own month and day stay in this year.
        if (std::memcmp(f, today + 4, 4) < 0) ++year;
        // Not a day of the calendar (month 13, 31 April, 29 February of a common year): refused.
        if (!IsCalendarDay(f, f + 2, year)) return 0;
        // Only the last two digits of the year are kept: 2026 gives '2' and '6'.
        // IsPreDateWithinLimits works out the century again.
        yymmdd[0] = char('0' + year % 100 / 10);
        yymmdd[1] = char('0' + year % 10);
        std::memcpy(yymmdd + 2, f, 4);
        yymmdd[6] = '\0';
        mmdd = f;
    } else if (n == 8 && IsDigits(f, 8)) {
        // Only the calendar is checked here; a past date with an explicit year gets through and is
        // left to IsPreDateWithinLimits.
        if (!IsCalendarDay(f + 4, f + 6, AtoiN(f, 4))) return 0;
        // "20260110" is stored as "260110", and its month and day start at f + 4.
        std::memcpy(yymmdd, f + 2, 6);
        yymmdd[6] = '\0';
        mmdd = f + 4;
    } else {
        return 0;
    }
    CopyText(ctx.PreDatedDate, sizeof ctx.PreDatedDate, yymmdd, 6);
    // The log field is 4 raw bytes of MMDD without a closing NUL.
    std::memset(LogMain() + kLogOffsetPreDated, 0, 4);
    std::memcpy(LogMain() + kLogOffsetPreDated, mmdd, 4);
    return 1;
}

}  // namespace

// ----- cash-back --------------------------------------------------------------------------------------

int TakeCashAmount(size_t position, char out[13])
{
    // Emptied first, so that every return of 0 leaves an empty text and not an old amount.
    out[0] = '\0';
    const char* value = nullptr;
    size_t n = 0;
    if (!FindRequestValue("T:", position, &value, &n)) return 0;
    if (n < 1 || n > 12 || !IsDigits(value, n)) return 0;
    size_t zeros = 0;
    while (zeros < n && value[zeros] == '0') ++zeros;
    // An amount of zeros only means that no cash was asked for; it is not an error. In other
    // amounts leading zeros are kept, so "000500" is copied as it stands.
    if (zeros == n) return 0;
    CopyText(out, 13, value, n);
    return 1;
}

// Needs Amount and CashAmount in the context and leaves their sum in TotalAmount. It returns 1 to
// go on, or 0 with text and code set.
int TrataCompreSaque(char text[kRefusalTextSize], char code[3])
{
    TransactionContext& ctx = Context();
    // Only '0' switches cash-back off; any other character lets the request go on, unlike the
    // debit and voucher positions, which must be '1'.
    if (IssuerPosition(kIssuerCashBack) == '0') {
        AuditNotEnabled("TrataCompreSaque", __LINE__, "CashBack nao habilitado");
        return Refuse(text, code, kTextOperationNotAllowed, kCodeRefused);
    }
    char maximum[5];
    TerminalText(kTerminalCashMaximum, 4, maximum);
    const long long cash = std::atoll(ctx.CashAmount);
    // The Terminal's maximum is in whole currency units and the cash amount in hundredths: "0100"
    // allows up to 10000, so 10000 passes and 10001 is refused.
    if (cash == 0 || cash > (long long)AtoiN(maximum, 4) * 100) return Refuse(text, code, kTextCashOutOfLimit, kCodeRefused);
    char total[24];
    const int digits = std::snprintf(total, sizeof total, "%lld", std::atoll(ctx.Amount) + cash);
    // A total past 12 digits has no place in the request: refused, never sent cut.
    if (digits < 1 || size_t(digits) >= sizeof ctx.TotalAmount)
        return Refuse(text, code, kTextAmountOutOfLimit, kCodeBusinessRule);
    CopyText(ctx.TotalAmount, sizeof ctx.TotalAmount, total, size_t(digits));
    if (!AmountWithinTerminalLimits(kTerminalLimitsCashBackPurchase))
        return Refuse(text, code, kTextAmountOutOfLimit, kCodeBusinessRule);
    return 1;
}

// ----- dates --------------------------------------------------------------------------------------------

// The bounds are compared as full dates: a two-digit year far behind this year's belongs to the
// next century (a window that crosses a century would otherwise hold nothing).
int IsPreDateWithinLimits(const char* yymmdd)
{
    // strnlen looks at no more than 7 characters, so a longer or unterminated text is refused
    // without reading on.
    if (!yymmdd || strnlen(yymmdd, 7) != 6 || !IsDigits(yymmdd, 6)) return 0;
    char low[9], high[9], today[9], date[9];
    // The window runs from today plus the earliest days to today plus the latest days, both ends
    // included.
    YmdInDays(TerminalTwoDigits(kTerminalEarliestDays), low);
    YmdInDays(TerminalTwoDigits(kTerminalLatestDays), high);
    YmdInDays(0, today);
    int century = AtoiN(today, 2);
    // In 2099 a date with year "00" gives 99 - 0 = 99, more than 50, so it is read as 2100. In
    // 2025 year "26" gives -1 and stays in 2026.
    if (AtoiN(today + 2, 2) - AtoiN(yymmdd, 2) > 50) ++century;
    date[0] = char('0' + century % 100 / 10);
    date[1] = char('0' + century % 10);
    std::memcpy(date + 2, yymmdd, 6);
    date[8] = '\0';
    // Year, month and day stand in that order with fixed widths, so comparing bytes compares
    // dates.
    return std::memcmp(low, date, 8) <= 0 && std::memcmp(date, high, 8) <= 0 ? 1 : 0;
}

// Gives DDMMYYYY, the form of the date settings; 0 days is today.
void DateInDays(char out[9], int days)
{
    char ymd[9];
    YmdInDays(days, ymd);
    DdmmyyyyOfYmd(ymd, out);
}

// Returns 1 when the date (8 digits, DDMMYYYY) lies in the past, and then overwrites it with
// today. Today or a later date returns 0 and stays unchanged. Callers that need the original text
// must copy it first.
int CompareTodayWithDate(char date[9])
{
    char today[9], ymd[9];
    YmdInDays(0, today);
    YmdOfDdmmyyyy(date, ymd);
    // Compared as YYYYMMDD because DDMMYYYY does not sort by date: "01122025" would come before
    // "31012025".
    if (std::memcmp(ymd, today, 8) >= 0) return 0;
    DdmmyyyyOfYmd(today, date);
    return 1;
}

// The dates when no settings file applies: everything comes from the company's Terminal record,
// and the first instalment uses the same latest-days count as the window of code 34.
void ComputeDateLimits(const CompanyTableEntry& entry, PreDatedDates* out)
{
    ComputePreDatedLimits(entry, out->latest);
    DateInDays(out->earliest, EntryTerminalDays(entry, kTerminalEarliestDays));
    DateInDays(out->firstInstalment, EntryTerminalDays(entry, kTerminalLatestDays));
}

// Each setting may be a date DDMMYYYY, a number of days from today, or empty, in which case the
// Terminal record decides. They differ in what a past date turns into.
void ReadPreDatedDates(const CompanyTableEntry& entry, PreDatedDates* out, const char* path)
{
    char value[24];
    // The default is empty, so a missing key and an empty one are treated alike.
    NV_InifileGetString("Debito", "DataPreDatado", "", value, 21, path);
    if (IsDateText(value)) {
        // The result is not needed: a past date has been replaced by today in value, and that is
        // what gets copied.
        CompareTodayWithDate(value);
        CopyText(out->earliest, sizeof out->earliest, value, 8);
    } else if (value[0]) {
        DateInDays(out->earliest, DaysOf(value));
    } else {
        DateInDays(out->earliest, EntryTerminalDays(entry, kTerminalEarliestDays));
    }

    NV_InifileGetString("Debito", "DataLimitePreDatado", "", value, 21, path);
    if (IsDateText(value)) {
        // A past limit is not moved to today as the earliest date is; it falls back to today plus
        // the Terminal's latest days.
        if (CompareTodayWithDate(value)) DateInDays(out->latest, EntryTerminalDays(entry, kTerminalLatestDays));
        else CopyText(out->latest, sizeof out->latest, value, 8);
    } else if (value[0]) {
        DateInDays(out->latest, DaysOf(value));
    } else {
        ComputePreDatedLimits(entry, out->latest);
    }

    NV_InifileGetString("Debito", "DataLimitePrimParcela", "", value, 10, path);
    // Text of any length but 8 is read as a day count. An 8-character text must be a date not yet
    // past; otherwise it falls through to the Terminal's latest days, as an empty value does.
    if (value[0] && std::strlen(value) != 8) {
        DateInDays(out->firstInstalment, DaysOf(value));
    } else if (IsDateText(value) && !CompareTodayWithDate(value)) {
        CopyText(out->firstInstalment, sizeof out->firstInstalment, value, 8);
    } else {
        DateInDays(out->firstInstalment, EntryTerminalDays(entry, kTerminalLatestDays));
    }
}

// The stored dates are fixed calendar days worked out from today, so they go out of date unless
// this is called again as days pass.
void RefreshPreDatedDates(CompanyTableEntry& entry)
{
    // The dates live in the acquirer configuration; an entry without one has nowhere to keep them.
    if (!entry.acquirerConfig) return;
    PreDatedDates dates = {};
    if (Config().localConfigEnabled) {
        char code[9], buffer[512];
        EntryCompanyCode(entry, code);
        const ModuleTraits& traits = Module().traits ? *Module().traits : CorvanetL0503Traits();
        const char* path = CompanyOrGlobalFile(buffer, sizeof buffer, code, traits.acquirerFileName, nullptr);
        // With no file for the company or the module, control drops to the Terminal values below.
        if (path && NV_PathExists(path)) {
            ReadPreDatedDates(entry, &dates, path);
            entry.acquirerConfig->preDated = dates;
            return;
        }
    }
    ComputeDateLimits(entry, &dates);
    entry.acquirerConfig->preDated = dates;
}

void RefreshPreDatedDates()
{
    EstablishmentTable& t = Establishments();
    // A table that has not been allocated ends the loop at once, and entries that are not open are
    // passed over.
    for (int32_t i = 0; t.entries && i < t.count; ++i)
        if (t.entries[i].state == kEstabOpen) RefreshPreDatedDates(t.entries[i]);
}

// ----- the services ---------------------------------------------------------------------------------------

CORVANET_SERVICE(ObtemParamDebitoVista)
{
    TransactionContext& ctx = Context();
    FieldCursor fields(request, length);
    ctx.TrnCode = 32;
    SetProcessingCode("002000");
    ChipOrEntryMode("021");
    TakeSecurityAndPrompts();
    TakeTrnMarker();
    if (!TakeAmountCardPin(fields, text, code)) return 0;
    size_t n = 0;
    const char* f = fields.Next(&n);
    TakeReference(f, n);
    if (!SelectDebitRange('5', text, code)) return 0;
    // Position 40 of the issuer just selected picks the road. Each road checks its own limits and
    // may replace the processing code set above.
    const int rc = IssuerPosition(kIssuerVoucher) == '1' ? VoucherSale(text, code)
                                                          : DebitOrCashSale(text, code);
    // The brand code, security code and chip rule are reached only when the chosen road has
    // accepted the sale.
    if (!rc || !FinishDebit(false, text, code)) return 0;
    *internalCode = 32;
    return 1;
}

CORVANET_SERVICE(ObtemParamDebitoPreDatado)
{
    TransactionContext& ctx = Context();
    FieldCursor fields(request, length);
    ctx.TrnCode = 34;
    SetProcessingCode("002900");
    ChipOrEntryMode("021");
    TakeSecurityAndPrompts();
    // The date stands between the amount and the card data, so TakeAmountCardPin cannot be used
    // and the fields are taken one by one.
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (!TakeAmount(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    AmountToLog();
    f = fields.Next(&n);
    if (!TakePreDatedDate(f, n)) return Refuse(text, code, kTextInvalidLaunchDate, kCodeMalformed);
    f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    f = fields.Next(&n);
    TakePinBlock(f, n);
    // One field is passed over unread; without this call the reference would be taken from the
    // wrong place.
    fields.Next(&n);
    f = fields.Next(&n);
    TakeReference(f, n);
    bool rangeFound = false;
    // A range that was found without a usable issuer is answered as an invalid transaction; no
    // range at all means the network is not enabled.
    if (!SelectRangeAndIssuer('5', &rangeFound))
        return Refuse(text, code, rangeFound ? kTextInvalidTransaction : kTextNetworkNotEnabled, kCodeRefused);
    if (IssuerPosition(kIssuerDebit) != '1') {
        AuditNotEnabled("ObtemParamDebitoPreDatado", __LINE__, "Debito nao habilitada");
        return Refuse(text, code, kTextOperationNotAllowed, kCodeRefused);
    }
    if (!AmountWithinTerminalLimits(kTerminalLimitsPreDated)) return Refuse(text, code, kTextAmountOutOfLimit, kCodeBusinessRule);
    // Uses the YYMMDD that TakePreDatedDate stored, and needs the Terminal record for the window.
    if (!IsPreDateWithinLimits(ctx.PreDatedDate)) return Refuse(text, code, kTextPreDateOutOfLimit, kCodeBusinessRule);
    if (!FinishDebit(false, text, code)) return 0;
    *internalCode = 34;
    return 1;
}

CORVANET_SERVICE(ObtemParamDebitoParcelado)
{
    FieldCursor fields(request, length);
    return InstalmentDebit(kDebitInstalment, fields, internalCode, text, code);
}

CORVANET_SERVICE(ObtemParamDebitoParceladoTipo)
{
    FieldCursor fields(request, length);
    size_t n = 0;
    const char* f = fields.Next(&n);
    // The type must be exactly "1". It is tested before InstalmentDebit runs, so a wrong type is
    // refused with the context unchanged.
    if (n != 1 || f[0] != '1') return Refuse(text, code, kTextInvalidInstalmentType, kCodeMalformed);
    return InstalmentDebit(kDebitInstalmentTyped, fields, internalCode, text, code);
}

// Takes the same fields as the instalment debit, but with the query's own limits and with the chip
// rule ahead of the security code.
CORVANET_SERVICE(ObtemParamConsultaDebito)
{
    FieldCursor fields(request, length);
    return InstalmentDebit(kDebitQuery, fields, internalCode, text, code);
}
