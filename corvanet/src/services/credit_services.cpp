// credit_services.cpp - the credit services (16, 17, 48, 50, 56, 63) and their shared checks.
#include "credit_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fininvest_checks.h"
#include "aux_fields.h"
#include "aux_routines.h"
#include "brand_table.h"
#include "card_data_checks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "module_config.h"
#include "nv_memory.h"
#include "pos_message.h"
#include "service_fields.h"
#include "service_rules.h"
#include "transaction_context.h"
#include "transaction_log_record.h"
#include "transaction_services.h"

namespace {

using namespace svc;

// ----- hooks ------------------------------------------------------------------------------------
const CreditHooks kDefaultHooks = {ConvertCreditToFininvest};
// Services 48, 50 and 56 reach the conversion through this table, so SetCreditHooks can replace it
// without touching them.
CreditHooks g_hooks = kDefaultHooks;

bool FininvestOption()
{
    return Config().creditConversion != 0;
}

// Reads the current issuer entry, so it has a meaning only after SelectRangeAndIssuer; without an
// entry the position reads '0' and the answer is false.
bool PrivateLabelIssuer()
{
    return IssuerPosition(kIssuerPrivateLabel) == '1';
}

// The last steps every credit service shares: brand code of the credit list and "CTAH:".
void FinishCredit()
{
    BrandCodeToLog(1);
    TakeCtahValue(kPosHeaderSize);
}

// Null without a current establishment or without its configuration; both callers supply their own
// fallback.
const AcquirerConfig* EstablishmentConfig()
{
    const CompanyTableEntry* e = CurrentEstablishment();
    return e ? e->acquirerConfig : nullptr;
}

// The configured instalment limits of the credit block: max/min without and with interest.
void ConfiguredInstalments(int* maxNo, int* minNo, int* maxWith, int* minWith)
{
    const AcquirerConfig* c = EstablishmentConfig();
    // Without a configuration the limits are set to 0 to 99, the widest two digits allow, instead
    // of refusing.
    if (!c) {
        *maxNo = *maxWith = 99;
        *minNo = *minWith = 0;
        return;
    }
    // The limits are two-digit texts without a terminator, hence AtoiN with a width. With "12" at
    // 16 and "02" at 18, plans without interest run from 2 to 12 instalments.
    const char* b = reinterpret_cast<const char*>(c->credit);
    *maxNo = AtoiN(b + 16, 2);
    *minNo = AtoiN(b + 18, 2);
    *maxWith = AtoiN(b + 20, 2);
    *minWith = AtoiN(b + 22, 2);
}

// Both limit checks pass at once when this is true. Services 48, 50 and 56 refuse a private-label
// card when the option is off, so the private-label cards that reach the checks there skip the
// limits.
bool SkipsLimitsAsPrivateLabel()
{
    return PrivateLabelIssuer() && FininvestOption();
}

// Steps shared by 48 and 50 after the card and fields are in the context.
int CreditWithFeeChecks(bool keyed, uint8_t* internalCode, char text[kRefusalTextSize], char code[3])
{
    // The limits are chosen by TrnCode and the instalment count, and the skip by the current
    // issuer, so the caller must have set all three before this point.
    if (!CheckCreditAmountLimits()) return Refuse(text, code, kTextAmountOutOfLimit, kCodeBusinessRule);
    if (!CheckInstallmentLimits(text, code)) return 0;
    // A keyed card has no swipe to reject, so the chip rule is left out for service 50.
    if (!keyed && !RejectSwipedChipCard(text, code, '0')) return 0;
    *internalCode = keyed ? 50 : 48;
    // The hook receives internalCode by pointer, so the code has to be stored before the call. A 0
    // from it ends the service before the shared last steps.
    if (!g_hooks.convertCreditToFininvest(internalCode, text, code)) return 0;
    FinishCredit();
    return 1;
}

}  // namespace

// ----- helpers ------------------------------------------------------------------------------------

int IsAmountInRange(const char* amount, const char* minimum, const char* maximum)
{
    // Both limits must have 12 readable digits, because they are compared by width and not by
    // terminator.
    if (!amount || !minimum || !maximum) return 0;
    char a[13];
    const size_t n = strnlen(amount, 12);
    // Right-aligns the amount in 12 zeros, so that byte order equals numeric order: "1500" becomes
    // "000000001500". Of a longer text the first 12 characters count.
    std::memset(a, '0', 12);
    std::memcpy(a + 12 - n, amount, n);
    a[12] = '\0';
    // A zero or empty amount is refused even when the minimum is zero.
    if (std::memcmp(a, "000000000000", 12) == 0) return 0;
    return std::memcmp(minimum, a, 12) <= 0 && std::memcmp(a, maximum, 12) <= 0 ? 1 : 0;
}

int IsWithinTwoDigitRange(int value, int low, int high)
{
    return low <= value && value <= high ? 1 : 0;
}

// Writes exactly three bytes and no terminator: '#', then the brand low byte first. Brand 300
// (0x012C) gives 0x2C, 0x01. Either brand byte can be zero, so the field can't be handled as a C
// string. On a 0 result the field is untouched.
int AppendBrandCode(int list, char* field, const char* cardNumber)
{
    if (!field || !cardNumber) return 0;
    const int brand = CardBrandTableCode(list == 2 ? kBrandDebit : kBrandCredit, cardNumber);
    if (brand < 1 || brand > 65535) return 0;
    field[0] = '#';
    field[1] = char(brand & 0xFF);
    field[2] = char((brand >> 8) & 0xFF);
    return 1;
}

// The terminal table keeps a minimum and a maximum of 12 digits for each group of transaction
// codes; TrnCode, and for 48 and 50 also the instalment count, picks the pair. The caller turns a
// 0 into the refusal text.
int CheckCreditAmountLimits()
{
    if (SkipsLimitsAsPrivateLabel()) return 1;
    const int trn = Context().TrnCode;
    int minAt = -1, maxAt = -1;
    switch (trn) {
    case 48:
    case 50:
        // A count of 0 or 1 is a single payment and has its own pair at 211 and 223.
        if (InstalmentCount() > 1) minAt = 259, maxAt = 271;
        else minAt = 211, maxAt = 223;
        break;
    case 49: case 51: minAt = 283, maxAt = 295; break;
    case 56: case 57: minAt = 235, maxAt = 247; break;
    case 59: case 60: minAt = 307, maxAt = 319; break;
    case 61: case 62: minAt = 331, maxAt = 343; break;
    // A code not listed keeps both limits at zero and is therefore refused: a zero amount fails in
    // IsAmountInRange, and a larger one exceeds the maximum.
    default: break;
    }
    char minimum[13] = "000000000000", maximum[13] = "000000000000";
    if (minAt >= 0) {
        TerminalText(minAt, 12, minimum);
        TerminalText(maxAt, 12, maximum);
    }
    return IsAmountInRange(Context().Amount, minimum, maximum);
}

// Checks the instalment count against limits that come from the establishment's credit block when
// local configuration is on, else from the terminal table. Unlike the amount check it fills in the
// refusal itself.
int CheckInstallmentLimits(char text[kRefusalTextSize], char code[3])
{
    if (SkipsLimitsAsPrivateLabel()) return 1;
    const int trn = Context().TrnCode;
    const int n = InstalmentCount();
    const bool local = Config().localConfigEnabled != 0;
    int maxNo, minNo, maxWith, minWith;
    ConfiguredInstalments(&maxNo, &minNo, &maxWith, &minWith);
    // Codes without a case of their own accept 0 to 99.
    int low = 0, high = 99;
    switch (trn) {
    case 48:
    case 50:
        // A single payment has no instalment limits under 48 and 50, so a minimum of 2 or more
        // does not refuse it.
        if (n < 2) return 1;
        if (local) low = minNo, high = maxNo;
        else low = TerminalTwoDigits(187), high = TerminalTwoDigits(189);
        break;
    case 56:
    case 57:
        if (local) low = minWith, high = maxWith;
        else low = TerminalTwoDigits(183), high = TerminalTwoDigits(185);
        break;
    // Codes 59 to 62 use the terminal's limits whether or not local configuration is on.
    case 59: case 60: low = TerminalTwoDigits(191), high = TerminalTwoDigits(193); break;
    case 61: case 62: low = TerminalTwoDigits(195), high = TerminalTwoDigits(197); break;
    // 49 and 51 are set by ObtemParamCredito for a count of 0 or 1, so there is nothing to limit.
    case 49: case 51: return 1;
    default: break;
    }
    if (IsWithinTwoDigitRange(n, low, high)) return 1;
    const char* why = kTextInstalmentsOutOfLimit;
    // Picks a more exact text when the count has reached the maximum without interest but still
    // fits the one with interest. With maxNo 6, maxWith 12 and both minimums 2, a refused count of
    // 10 under code 48 gets the no-interest text. These are the credit block's limits even when
    // the refusal came from the terminal's.
    if (n >= minNo && n >= minWith && n >= maxNo && n <= maxWith) {
        if (trn == 48 || trn == 50) why = kTextInstalmentsNoInterest;
        else if (trn == 56 || trn == 57) why = kTextInstalmentsWithInterest;
    }
    return Refuse(text, code, why, kCodeBusinessRule);
}

// Takes the fee in SecondAmount off Amount when the request asks for treatment 2. Returns 1 also
// when there is nothing to deduct; 0 means that the fee would use up the whole amount.
int ApplyFeeDeduction(const uint8_t* request, size_t length)
{
    const char* value = nullptr;
    size_t n = 0;
    if (!FindRequestValue("TRAT:", kPosHeaderSize, &value, &n)) return 1;
    bool option2 = false;
    // Splits the value at ';' and accepts only a token that is exactly "2": "1;2;5" matches,
    // "12;5" does not.
    for (size_t i = 0; i < n && !option2;) {
        size_t j = i;
        while (j < n && value[j] != ';') ++j;
        if (j - i == 1 && value[i] == '2') option2 = true;
        i = j + 1;
    }
    if (!option2 && !FindRequestField(request, length, "TRAT:2", kPosHeaderSize)) return 1;
    TransactionContext& ctx = Context();
    // The processing code decides whether the fee applies, so SetProcessingCode must have run.
    // ObtemParamCredito uses these two codes for kinds '6' and '7'.
    if (std::strcmp(ctx.ProcessingCode, "003009") != 0 && std::strcmp(ctx.ProcessingCode, "003900") != 0) return 1;
    const long long amount = std::atoll(ctx.Amount);
    const long long fee = std::atoll(ctx.SecondAmount);
    // A fee equal to the amount is refused too, as it would leave zero to pay. An empty fee counts
    // as 0.
    if (fee >= amount) return 0;
    char difference[24];
    // Amount 10000 and fee 500 give "9500", without leading zeros; IsAmountInRange pads it again
    // for the limit check. SecondAmount keeps the fee.
    std::snprintf(difference, sizeof difference, "%lld", amount - fee);
    CopyText(ctx.Amount, sizeof ctx.Amount, difference, std::strlen(difference));
    return 1;
}

// Looks up the plan by planKind, then uses the place of subKind in the plan's list as the index of
// its transaction code. Kind '4' with sub-kind '3' is place 1 of "13", so the transaction code is
// 173 while the internal code stays 172.
int MapConsumerCreditCode(char planKind, char subKind, char text[kRefusalTextSize], uint8_t* internalCode,
                          uint8_t* transactionCode, char code[3])
{
    struct Plan {
        char kind;
        uint8_t internal;
        const char* subKinds;
        uint8_t codes[4];
    };
    static const Plan kPlans[] = {
        {'1', 160, "1234", {160, 161, 162, 163}},
        {'3', 170, "34", {170, 171}},
        {'4', 172, "13", {172, 173}},
        {'6', 164, "1234", {164, 165, 166, 167}},
    };
    for (const Plan& p : kPlans) {
        if (p.kind != planKind) continue;
        // strchr also finds the terminating zero, so a zero subKind would give an index past the
        // plan's codes; it is filtered out first.
        const char* at = subKind ? std::strchr(p.subKinds, subKind) : nullptr;
        if (!at) return Refuse(text, code, "Tipo Operacao Invalido", kCodeMalformed);
        // Either output may be null when the caller doesn't need it.
        if (internalCode) *internalCode = p.internal;
        if (transactionCode) *transactionCode = p.codes[at - p.subKinds];
        return 1;
    }
    return Refuse(text, code, "Tipo Trn Invalido", kCodeMalformed);
}

// ----- acquirer configuration -------------------------------------------------------------------

void DeriveCreditBlockFromTerminal(CompanyTableEntry& entry)
{
    // An entry without a configuration or a terminal record is left as it is.
    if (!entry.acquirerConfig || !entry.tables.terminal) return;
    uint8_t* b = entry.acquirerConfig->credit;
    const char* t = entry.tables.terminal;
    uint8_t boarding[4];
    // The four boarding-check bytes don't come from the terminal record, so they are saved across
    // the refill of the block and put back.
    std::memcpy(boarding, b + kCreditBoardingCheckOffset, 4);
    std::memset(b, '0', kCreditBlockSize);
    std::memcpy(b + kCreditBoardingCheckOffset, boarding, 4);
    b[0] = uint8_t(t[kTerminalCreditAllowed]);
    b[1] = uint8_t(t[kTerminalMerchantInstalments]);
    b[2] = uint8_t(t[kTerminalIssuerInstalments]);
    b[5] = uint8_t(t[kTerminalCancelAllowed]);
    b[6] = uint8_t(t[kTerminalPreAuthAllowed]);
    b[7] = '1';
    // The limits are two-digit texts, so comparing their bytes orders them as numbers; on a tie
    // the first position is taken.
    auto larger = [&](int a, int c) { return std::memcmp(t + a, t + c, 2) >= 0 ? t + a : t + c; };
    auto smaller = [&](int a, int c) { return std::memcmp(t + a, t + c, 2) <= 0 ? t + a : t + c; };
    // The block has one pair of limits where the terminal has two, so the widest span is kept:
    // maximums "06" at 189 and "12" at 197 give "12", minimums "03" at 187 and "02" at 195 give
    // "02".
    std::memcpy(b + 16, larger(189, 197), 2);
    std::memcpy(b + 18, smaller(187, 195), 2);
    std::memcpy(b + 20, larger(185, 193), 2);
    std::memcpy(b + 22, smaller(183, 191), 2);
    // From here on the fields end in a zero byte, unlike the '0' characters that fill the rest of
    // the block.
    std::memcpy(b + 88, "99", 2);
    b[90] = 0;
    std::memset(b + 91, '9', 12);
    b[103] = 0;
    std::memset(b + 104, 0, 6);
}

// Lowers the two digits at position 12 of the debit block (kind 2) or credit block (any other
// kind) to the smallest fee limit in the terminal record. The value already there takes part and
// is never raised: "10" against "08" and "12" ends as "08".
void SmallestServiceFeeLimit(CompanyTableEntry& entry, int kind)
{
    if (!entry.acquirerConfig || !entry.tables.terminal) return;
    uint8_t* fee = kind == 2 ? entry.acquirerConfig->debit + 12 : entry.acquirerConfig->credit + 12;
    static const int kCredit[] = {551, 553, 555, 557, 559, 561};
    static const int kDebit[] = {563, 565, 567, 569, 571};
    const int* at = kind == 2 ? kDebit : kCredit;
    const size_t count = kind == 2 ? 5 : 6;
    for (size_t i = 0; i < count; ++i) {
        const char* v = entry.tables.terminal + at[i];
        if (std::memcmp(v, fee, 2) < 0) std::memcpy(fee, v, 2);
    }
}

// Carries the establishment's configuration into the terminal record, which the limit checks and
// the credit switch of service 48 read. It changes the loaded table in place, and the fee limits
// flow back into the configuration at the end.
void ApplyAcquirerConfigToTerminal(CompanyTableEntry& entry)
{
    if (!entry.tables.terminal || !entry.acquirerConfig) return;
    char* t = entry.tables.terminal;
    const uint8_t* c = entry.acquirerConfig->credit;
    const uint8_t* d = entry.acquirerConfig->debit;
    t[kTerminalCreditAllowed] = char(c[0]);
    t[kTerminalMerchantInstalments] = char(c[1]);
    t[kTerminalIssuerInstalments] = char(c[2]);
    t[kTerminalPreAuthAllowed] = char(c[6]);
    t[kTerminalAvsAllowed] = char(c[10]);
    // The terminal has one cancel switch for credit and debit, so it changes only when both blocks
    // agree; otherwise it keeps its value.
    if (c[5] == d[8]) t[kTerminalCancelAllowed] = char(c[5]);
    t[kTerminalDebitAllowed] = char(d[0]);
    t[kTerminalPreDatedAllowed] = char(d[1]);
    t[kTerminalCdcAllowed] = char(d[5]);
    t[kTerminalCashBackAllowed] = char(d[37]);
    t[kTerminalVoucherAllowed] = char(d[10]);
    struct Amount {
        const uint8_t* from;
        int to;
    };
    // Pairs of block field and terminal position. The credit targets are those
    // CheckCreditAmountLimits reads: 235 and 247 for codes 56 and 57, 259 and 271 for 48 and 50
    // with more than one instalment.
    const Amount amounts[] = {
        {c + 24, 247}, {c + 37, 271}, {c + 50, 235}, {c + 63, 259},
        {d + 60, 463}, {d + 86, 415}, {d + 47, 451}, {d + 73, 403},
    };
    for (const Amount& a : amounts) {
        // Only a field with 12 characters before any zero byte is copied; a shorter one leaves the
        // terminal's limit in force.
        const size_t n = strnlen(reinterpret_cast<const char*>(a.from), 12);
        if (n == 12) std::memcpy(t + a.to, a.from, 12);
    }
    // The fee limit counts as set when it is two digits followed by a zero byte; then it replaces
    // three of the six credit fee positions.
    if (c[85] >= '0' && c[85] <= '9' && c[86] >= '0' && c[86] <= '9' && c[87] == 0) {
        for (int at : {557, 559, 561}) std::memcpy(t + at, c + 85, 2);
    }
    // Must follow the copy above, because 557, 559 and 561 are among the positions compared.
    SmallestServiceFeeLimit(entry, 1);
    SmallestServiceFeeLimit(entry, 2);
    entry.lastLocalCheck = NowSeconds();
}

// ----- hooks ----------------------------------------------------------------------------------------

const CreditHooks& Credit()
{
    return g_hooks;
}

void SetCreditHooks(const CreditHooks* hooks)
{
    // Starting from the defaults means that null, or a table with a null member, restores the
    // standard conversion instead of keeping an earlier replacement.
    g_hooks = kDefaultHooks;
    if (hooks && hooks->convertCreditToFininvest) g_hooks.convertCreditToFininvest = hooks->convertCreditToFininvest;
}

// ----- the services -----------------------------------------------------------------------------------

CORVANET_SERVICE(ObtemParamCreditoVista)
{
    // Swiped credit in one payment. The cursor hands out the fields in request order (amount, card
    // data, PIN block, second amount), so the calls to Next can't be reordered.
    TransactionContext& ctx = Context();
    FieldCursor fields(request, length);
    ctx.TrnCode = 16;
    SetProcessingCode("003000");
    ChipOrEntryMode("021");
    TakeSecurityAndPrompts();
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (!TakeAmount(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    f = fields.Next(&n);
    // The parser gets the room left from the field on instead of n, and finds the end of track 2
    // itself at the byte 0x04.
    if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    f = fields.Next(&n);
    TakePinBlock(f, n);
    f = fields.Next(&n);
    CopyText(ctx.SecondAmount, sizeof ctx.SecondAmount, f, n < 9 ? n : 9);
    bool rangeFound = false;
    // Needs the card data parsed above and makes the issuer current for the security code and chip
    // checks below. rangeFound tells a card outside the ranges from one whose range was found but
    // can't be used.
    if (!SelectRangeAndIssuer('0', &rangeFound))
        return Refuse(text, code, rangeFound ? kTextInvalidTransaction : kTextNetworkNotEnabled, kCodeRefused);
    if (!CheckCvv(1, true, text, code)) return 0;
    if (!RejectSwipedChipCard(text, code, '0')) return 0;
    *internalCode = 16;
    FinishCredit();
    return 1;
}

CORVANET_SERVICE(ObtemParamCreditoDigitado)
{
    // The keyed form of service 16: the card number comes first and the expiry is a field of its
    // own. There is no chip check, since nothing was swiped.
    TransactionContext& ctx = Context();
    FieldCursor fields(request, length);
    ctx.TrnCode = 17;
    SetProcessingCode("003000");
    TakeSecurityAndPrompts();
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (!TakeKeyedCard(f, n)) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    f = fields.Next(&n);
    if (!TakeAmount(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    f = fields.Next(&n);
    if (!TakeExpiry(f, n)) return Refuse(text, code, kTextInvalidDate, kCodeMalformed);
    f = fields.Next(&n);
    CopyText(ctx.SecondAmount, sizeof ctx.SecondAmount, f, n < 9 ? n : 9);
    ChipOrEntryMode("011");
    // The context takes the three entry-mode bytes as the log record holds them after
    // ChipOrEntryMode.
    std::memcpy(ctx.EntryMode, LogMain() + kLogOffsetEntryMode, 3);
    bool rangeFound = false;
    if (!SelectRangeAndIssuer('0', &rangeFound)) return Refuse(text, code, kTextNetworkNotEnabled, kCodeRefused);
    if (!CheckCvv(2, false, text, code)) return 0;
    *internalCode = 17;
    FinishCredit();
    return 1;
}

CORVANET_SERVICE(ObtemParamCreditoTaxa)
{
    TransactionContext& ctx = Context();
    FieldCursor fields(request, length);
    ctx.TrnCode = 48;
    ChipOrEntryMode("021");
    TakeSecurityAndPrompts();
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (!TakeAmount(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    f = fields.Next(&n);
    if (!TakeInstalments(f, n, true)) return Refuse(text, code, kTextInvalidInstalments, kCodeMalformed);
    // The processing code depends on the instalment count, so it can be set only once that field
    // is taken.
    SetProcessingCode(InstalmentCount() > 1 ? "003010" : "003000");
    f = fields.Next(&n);
    if (!TakeFee(f, n)) return Refuse(text, code, kTextInvalidFee, kCodeMalformed);
    f = fields.Next(&n);
    TakePinBlock(f, n);
    // Credit switched off for the terminal refuses the request before the card range is looked up.
    if (TerminalAt(kTerminalCreditAllowed) != '1') return Refuse(text, code, kTextTrnNotEnabled, kCodeRefused);
    bool rangeFound = false;
    if (!SelectRangeAndIssuer('0', &rangeFound))
        return Refuse(text, code, rangeFound ? kTextInvalidTransaction : kTextNetworkNotEnabled, kCodeRefused);
    // Private-label cards are accepted here only with the conversion option on; PrivateLabelIssuer
    // needs the issuer selected just above.
    if (PrivateLabelIssuer() && !FininvestOption()) return Refuse(text, code, kTextNetworkNotEnabled, kCodeRefused);
    if (!CheckCvv(1, true, text, code)) return 0;
    return CreditWithFeeChecks(false, internalCode, text, code);
}

CORVANET_SERVICE(ObtemParamCreditoTaxaDigitado)
{
    TransactionContext& ctx = Context();
    FieldCursor fields(request, length);
    ctx.TrnCode = 50;
    TakeSecurityAndPrompts();
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (!TakeKeyedCard(f, n)) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    f = fields.Next(&n);
    if (!TakeAmount(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    f = fields.Next(&n);
    if (!TakeExpiry(f, n)) return Refuse(text, code, kTextInvalidDate, kCodeMalformed);
    f = fields.Next(&n);
    if (!TakeInstalments(f, n, true)) return Refuse(text, code, kTextInvalidInstalments, kCodeMalformed);
    SetProcessingCode(InstalmentCount() > 1 ? "003010" : "003000");
    f = fields.Next(&n);
    if (!TakeFee(f, n)) return Refuse(text, code, kTextInvalidFee, kCodeMalformed);
    KeyedEntryMode();
    bool rangeFound = false;
    if (!SelectRangeAndIssuer('0', &rangeFound) || (PrivateLabelIssuer() && !FininvestOption()))
        return Refuse(text, code, kTextNetworkNotEnabled, kCodeRefused);
    // Keyed entry is the issuer's choice, so this follows the selection; without an issuer entry
    // the position reads '0' and the request is refused.
    if (IssuerPosition(kIssuerKeyedAllowed) != '1') return Refuse(text, code, kTextTrnNotEnabled, kCodeRefused);
    if (!CheckCvv(2, false, text, code)) return 0;
    return CreditWithFeeChecks(true, internalCode, text, code);
}

// The general credit service: an operation and a kind field, together with the instalment count,
// choose among the transaction codes 48 to 62, while the internal code handed to the conversion is
// always 56.
CORVANET_SERVICE(ObtemParamCredito)
{
    TransactionContext& ctx = Context();
    FieldCursor fields(request, length);
    size_t n = 0;
    const char* f = fields.Next(&n);
    // '1' is a swiped card; '2' and '9' are both handled as keyed.
    if (n != 1 || (f[0] != '1' && f[0] != '2' && f[0] != '9'))
        return Refuse(text, code, kTextInvalidOperation, kCodeMalformed);
    const bool swiped = f[0] == '1';
    const int cvvKind = swiped ? 1 : 2;
    if (swiped) ChipOrEntryMode("021");
    else KeyedEntryMode();
    TakeSecurityAndPrompts();
    f = fields.Next(&n);
    // The length test must come first: strchr would find its own terminator for the zero byte of
    // an empty field.
    if (n != 1 || !std::strchr("123467", f[0])) return Refuse(text, code, kTextInvalidTransaction, kCodeBusinessRule);
    const char kind = f[0];
    f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    f = fields.Next(&n);
    // Unlike the other credit services, this one refuses a zero amount at once.
    if (!TakeAmount(f, n) || std::atoll(ctx.Amount) == 0) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    f = fields.Next(&n);
    if (!TakeInstalments(f, n, false)) return Refuse(text, code, kTextInvalidInstalments, kCodeMalformed);
    const int count = InstalmentCount();
    LogMain()[kLogOffsetInstalments] = char('0' + count / 10);
    LogMain()[kLogOffsetInstalments + 1] = char('0' + count % 10);
    f = fields.Next(&n);
    if (!TakeFee(f, n)) return Refuse(text, code, kTextInvalidFee, kCodeMalformed);
    // Fewer than 20 characters are taken as a card number without a track, and then the request
    // has an expiry field here. Reading it in the other case would shift all the fields that
    // follow.
    if (strnlen(ctx.CardData, sizeof ctx.CardData) < 20) {
        f = fields.Next(&n);
        if (!TakeExpiry(f, n)) return Refuse(text, code, kTextInvalidDate, kCodeMalformed);
    }
    f = fields.Next(&n);
    if (n > 6) return Refuse(text, code, kTextInvalidInterest, kCodeMalformed);
    CopyText(ctx.InterestRate, sizeof ctx.InterestRate, f, n);
    f = fields.Next(&n);
    if (n > 12) return Refuse(text, code, kTextInvalidInstalmentValue, kCodeMalformed);
    CopyText(ctx.InstallmentValue, sizeof ctx.InstallmentValue, f, n);
    // The PIN block field is taken only for a swiped card.
    if (swiped) {
        f = fields.Next(&n);
        TakePinBlock(f, n);
    }

    const char* pc = "003000";
    uint8_t swipedCode = 48, keyedCode = 50;
    // Kinds '2' and '4' keep 003000 with 48 or 50 whatever the count. Kind '7' keyed with 3
    // instalments becomes 003009 and code 62.
    if (count != 0 && count != 1) {
        switch (kind) {
        case '1': case '3': pc = "003800"; swipedCode = 56; keyedCode = 57; break;
        case '6': pc = "003900"; swipedCode = 59; keyedCode = 60; break;
        case '7': pc = "003009"; swipedCode = 61; keyedCode = 62; break;
        default: break;
        }
    } else if (kind == '6' || kind == '7') {
        // For a single payment, kinds '6' and '7' share one processing code and the codes 49 and
        // 51, which have no instalment limits.
        pc = "003009";
        swipedCode = 49;
        keyedCode = 51;
    }
    SetProcessingCode(pc);
    ctx.TrnCode = swiped ? swipedCode : keyedCode;

    // Runs after SetProcessingCode, which decides whether a fee is deducted, and before the limit
    // check, so that the limits apply to the reduced amount.
    if (!ApplyFeeDeduction(request, length)) return Refuse(text, code, kTextInvalidFee, kCodeMalformed);
    bool rangeFound = false;
    if (!SelectRangeAndIssuer('0', &rangeFound) || (PrivateLabelIssuer() && !FininvestOption()))
        return Refuse(text, code, kTextNetworkNotEnabled, kCodeRefused);
    if (!CheckCvv(cvvKind, true, text, code)) return 0;
    if (!CheckCreditAmountLimits()) return Refuse(text, code, kTextAmountOutOfLimit, kCodeBusinessRule);
    if (!CheckInstallmentLimits(text, code)) return 0;
    *internalCode = 56;
    if (!g_hooks.convertCreditToFininvest(internalCode, text, code)) return 0;
    const char* plan = nullptr;
    size_t planLength = 0;
    // A plan code of another length is ignored and does not refuse the request.
    if (FindRequestValue("CPLANO:", kPosHeaderSize, &plan, &planLength) && planLength >= 1 && planLength <= 2)
        CopyText(ctx.PlanCode, sizeof ctx.PlanCode, plan, planLength);
    FinishCredit();
    if (!swiped) {
        const AcquirerConfig* c = EstablishmentConfig();
        // The configured kind is the default, or '0' without a configuration; "PERIFERICO:" in the
        // request can then replace it. The result of that call is not checked, so an unknown value
        // does not refuse the request.
        ctx.PeripheralCode[0] = c ? c->typedTerminalKind : '0';
        TakePeripheralCode(kPosHeaderSize);
    } else if (!RejectSwipedChipCard(text, code, '0')) {
        // Here the chip rule comes last, after the conversion and the shared last steps, so a
        // refusal leaves their changes in the context and the log record.
        return 0;
    }
    return 1;
}

CORVANET_SERVICE(ObtemParamConsultaCredito)
{
    // A credit inquiry: it takes card and amount like a sale but goes through neither the amount
    // and instalment limits nor the conversion.
    TransactionContext& ctx = Context();
    FieldCursor fields(request, length);
    ctx.TrnCode = 63;
    SetProcessingCode("300010");
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (n != 1 || (f[0] != '1' && f[0] != '2')) return Refuse(text, code, kTextInvalidOperation, kCodeMalformed);
    const bool swiped = f[0] == '1';
    // Kept in the context and used again below as the kind for CheckCvv, where 2 stands for a
    // keyed card.
    ctx.CaptureKind = swiped ? 1 : 2;
    ChipOrEntryMode(swiped ? "021" : "011");
    TakeSecurityAndPrompts();
    f = fields.Next(&n);
    if (!TakeAmount(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    // Cleared first, so that an amount shorter than 12 characters leaves zero bytes behind it and
    // not remains of an earlier value.
    std::memset(LogMain() + kLogOffsetAmount, 0, 12);
    std::memcpy(LogMain() + kLogOffsetAmount, ctx.Amount, strnlen(ctx.Amount, 12));
    f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    f = fields.Next(&n);
    if (!TakeInstalments(f, n, true)) return Refuse(text, code, kTextInvalidInstalments, kCodeMalformed);
    f = fields.Next(&n);
    TakePinBlock(f, n);
    f = fields.Next(&n);
    // The expiry is optional: up to 3 characters are passed over unread, 4 must form a valid date,
    // and more are refused.
    if (n > 4) return Refuse(text, code, kTextInvalidDate, kCodeMalformed);
    if (n == 4 && !TakeExpiry(f, n)) return Refuse(text, code, kTextInvalidDate, kCodeMalformed);
    f = fields.Next(&n);
    CopyText(ctx.SecondAmount, sizeof ctx.SecondAmount, f, n < 9 ? n : 9);
    bool rangeFound = false;
    if (!SelectRangeAndIssuer('0', &rangeFound))
        return Refuse(text, code, rangeFound ? kTextInvalidTransaction : kTextNetworkNotEnabled, kCodeRefused);
    if (!CheckCvv(ctx.CaptureKind, true, text, code)) return 0;
    if (swiped && !RejectSwipedChipCard(text, code, '0')) return 0;
    *internalCode = 63;
    FinishCredit();
    return 1;
}
