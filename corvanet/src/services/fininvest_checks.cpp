// fininvest_checks.cpp - the private-label conversion of credit transactions.
#include "fininvest_checks.h"

#include <cstdio>
#include <cstring>

#include "aux_routines.h"
#include "card_data_checks.h"
#include "company_entry.h"
#include "module_config.h"
#include "transaction_context.h"

namespace {

const char kCodeFormat[] = "S4";
inline constexpr size_t kPrivateInstalments = 88;
inline constexpr size_t kPrivateMaximum = 91;
inline constexpr size_t kPrivatePlanWithInterest = 104;
inline constexpr size_t kPrivatePlanWithoutInterest = 107;

// Returns 0 so that a check can refuse in its own return statement. The three bytes copied into
// code are the two characters and the closing zero, and every refusal raised here carries that
// same code.
int Refuse(char text[kRefusalTextSize], char code[3], const char* why)
{
    std::snprintf(text, kRefusalTextSize, "%s", why);
    std::memcpy(code, kCodeFormat, 3);
    return 0;
}

bool PrivateLabelIssuer()
{
    // No current issuer counts as not private-label, so the credit transaction then goes on
    // unconverted.
    const char* issuer = CurrentIssuer();
    return issuer && issuer[39] == '1';
}

bool IsSale(uint8_t code)
{
    return code == 48 || code == 50 || code == 56 || code == 57;
}

// A text field of the credit block (at most n characters, up to a zero byte).
void BlockText(const uint8_t* block, size_t at, size_t n, char* out)
{
    size_t k = 0;
    while (k < n && block[at + k] != 0) {
        out[k] = char(block[at + k]);
        ++k;
    }
    // The zero goes after at most n characters, so out needs n + 1 bytes: 13 for the maximum
    // amount, 3 for the instalments and the plan.
    out[k] = '\0';
}

// All refusals come before the first write to the context, so a refused sale keeps its TrnCode and
// PlanCode. internalCode must not be null here, unlike in SetFininvestCancelCode.
int PrivateLabelConversion(uint8_t* internalCode, char text[kRefusalTextSize], char code[3])
{
    TransactionContext& ctx = Context();
    const CompanyTableEntry* e = CurrentEstablishment();
    const uint8_t* block = e && e->acquirerConfig ? e->acquirerConfig->credit : nullptr;
    char limit[13] = "", instalments[3] = "", plan[3] = "";
    // Without a credit block the limit stays empty, and IsAmountWithinLimit lets an empty limit
    // pass.
    if (block) BlockText(block, kPrivateMaximum, 12, limit);
    if (!IsAmountWithinLimit(ctx.Amount, limit)) return Refuse(text, code, "Valor fora do limite");
    const int wanted = AtoiN(ctx.Installments, strnlen(ctx.Installments, 2));
    if (wanted < 2) {
        ctx.TrnCode = kFininvestSingle;
        *internalCode = kFininvestSingle;
        return 1;
    }
    if (block) BlockText(block, kPrivateInstalments, 2, instalments);
    // An empty maximum sets no bound. With "06" configured, 6 instalments pass and 7 are refused.
    if (instalments[0] && wanted > AtoiN(instalments, std::strlen(instalments)))
        return Refuse(text, code, "Excede parcela");
    // Must be read before TrnCode is overwritten below, because the sale's code is what tells the
    // plan with interest (56, 57) from the one without (48, 50).
    const bool withInterest = ctx.TrnCode == 56 || ctx.TrnCode == 57;
    if (block) BlockText(block, withInterest ? kPrivatePlanWithInterest : kPrivatePlanWithoutInterest, 2, plan);
    std::snprintf(ctx.PlanCode, sizeof ctx.PlanCode, "%s", plan[0] ? plan : (withInterest ? "02" : "01"));
    ctx.TrnCode = kFininvestInstalments;
    // The host request is the one of the single-payment code.
    *internalCode = kFininvestSingle;
    return 1;
}

// The option as the start-up read it (LoadFininvestOption, module_config.h).
bool ConversionOptionOn()
{
    return Config().creditConversion != 0;
}

}  // namespace

int IsFininvestConversionOn()
{
    return ConversionOptionOn() && PrivateLabelIssuer() ? 1 : 0;
}

int IsAmountWithinLimit(const char* amount, const char* limit)
{
    if (!limit || !limit[0]) return 1;
    char a[13], l[13];
    // Equal widths make the byte comparison a numeric one: "5000" against "12000" becomes
    // 000000005000 against 000000012000 and passes, while the bare texts would compare '5' with
    // '1' and fail.
    PadLeft(a, 12, amount ? amount : "", amount ? strnlen(amount, 12) : 0, '0');
    PadLeft(l, 12, limit, strnlen(limit, 12), '0');
    return std::memcmp(a, l, 12) <= 0 ? 1 : 0;
}

void SetFininvestCancelCode(uint8_t* internalCode)
{
    TransactionContext& ctx = Context();
    ctx.TrnCode = kFininvestCancel;
    std::snprintf(ctx.ProcessingCode, sizeof ctx.ProcessingCode, "009000");
    if (internalCode) *internalCode = kFininvestCancel;
}

int ConvertCreditToFininvest(uint8_t* internalCode, char text[kRefusalTextSize], char code[3])
{
    const uint8_t trn = Context().TrnCode;
    // With the option off a private-label issuer is refused whatever the transaction code,
    // cancellations included; other issuers go on unchanged.
    if (!ConversionOptionOn()) return PrivateLabelIssuer() ? Refuse(text, code, "Oper nao permitida") : 1;
    if (IsSale(trn)) return PrivateLabelIssuer() ? PrivateLabelConversion(internalCode, text, code) : 1;
    if ((trn == 54 || trn == 55) && IsFininvestConversionOn()) SetFininvestCancelCode(internalCode);
    return 1;
}
