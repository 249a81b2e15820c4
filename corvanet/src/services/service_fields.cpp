// service_fields.cpp - the pieces the card services share (service_fields.h).
#include "service_fields.h"

#include <cstring>

#include "aux_fields.h"
#include "aux_routines.h"
#include "bin_query.h"
#include "card_data_checks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "credit_services.h"
#include "nv_memory.h"
#include "pos_message.h"
#include "transaction_context.h"

namespace svc {

// Forwards to RefuseRequest and hands back its result, so a service can refuse and leave in one
// statement, as CheckCvv does.
int Refuse(char text[kRefusalTextSize], char code[3], const char* why, const char* c)
{
    return RefuseRequest(text, code, why, c);
}

// Points at the start of log record slot 0; the writers below add a fixed kLogOffset to it, so
// they all change the same record.
uint8_t* LogMain()
{
    return Module().logRecord[0];
}

// Copies exactly 3 characters with no terminator, so mode must hold at least 3.
void SetLogEntryMode(const char* mode)
{
    std::memcpy(LogMain() + kLogOffsetEntryMode, mode, 3);
}

// The chip's entry mode (first 3 characters) when the card was read by chip, else fallback.
void ChipOrEntryMode(const char* fallback)
{
    const TransactionContext& ctx = Context();
    // A chip entry mode shorter than 3 characters counts as absent, since SetLogEntryMode would
    // copy bytes beyond its text.
    if (ChipReadFlag() && strnlen(ctx.EntryMode, 3) == 3) SetLogEntryMode(ctx.EntryMode);
    else SetLogEntryMode(fallback);
}

// Keyed entry: "791" when the chip's entry mode is "791", else "011".
void KeyedEntryMode()
{
    const TransactionContext& ctx = Context();
    SetLogEntryMode(std::memcmp(ctx.EntryMode, "791", 3) == 0 ? "791" : "011");
}

// Both lookups start at kPosHeaderSize, so the fixed header is not searched for tagged values.
void TakeSecurityAndPrompts()
{
    TransactionContext& ctx = Context();
    char cvv[6];
    GetCardSecurityCode(kPosHeaderSize, cvv);
    std::memcpy(ctx.SecurityCode, cvv, sizeof cvv);
    // Clears the stack copy, so that the security code remains only in the context.
    NV_MemWipe(cvv, sizeof cvv);
    ctx.CollectedPromptCount = ParseCnfpFields(kPosHeaderSize);
}

// Amount field: 1 to 12 digits.
bool TakeAmount(const char* f, size_t n)
{
    if (n < 1 || n > 12 || !IsDigits(f, n)) return false;
    CopyText(Context().Amount, sizeof Context().Amount, f, n);
    return true;
}

void TakePinBlock(const char* f, size_t n)
{
    // The length is tested first, so a field under 5 characters is never compared past its end.
    if (n >= 5 && std::memcmp(f, "TDES:", 5) == 0) {
        f += 5;
        n -= 5;
    }
    CopyText(Context().PinBlock, sizeof Context().PinBlock, f, n);
}

// Expiry MMYY (exactly 4 digits) stored as YYMM.
bool TakeExpiry(const char* f, size_t n)
{
    if (n != 4 || !IsDigits(f, 4)) return false;
    // Swaps the two pairs: "1227" (December 2027) is stored as "2712".
    char* e = Context().Expiry;
    e[0] = f[2];
    e[1] = f[3];
    e[2] = f[0];
    e[3] = f[1];
    e[4] = '\0';
    return true;
}

// A keyed card number of 1 to 19 characters.
bool TakeKeyedCard(const char* f, size_t n)
{
    TransactionContext& ctx = Context();
    // Wiped before the length check, so a refused field leaves no earlier card number behind.
    NV_MemWipe(ctx.CardData, sizeof ctx.CardData);
    if (n < 1 || n > 19) return false;
    CopyText(ctx.CardData, sizeof ctx.CardData, f, n);
    return true;
}

// Instalments: 1 or 2 digits (empty is taken as none for 48 and 50).
bool TakeInstalments(const char* f, size_t n, bool allowEmpty)
{
    if (n > 2 || (n == 0 && !allowEmpty) || !IsDigits(f, n)) return false;
    CopyText(Context().Installments, sizeof Context().Installments, f, n);
    return true;
}

int InstalmentCount()
{
    const char* i = Context().Installments;
    return AtoiN(i, strnlen(i, 2));
}

// Fee value: at most 12 digits.
bool TakeFee(const char* f, size_t n)
{
    if (n > 12 || !IsDigits(f, n)) return false;
    // TakeReference stores into the same context field, so whichever of the two runs last wins.
    CopyText(Context().SecondAmount, sizeof Context().SecondAmount, f, n);
    return true;
}

namespace {

// Null without a current establishment or without its Terminal table; the callers then supply
// their own defaults.
const char* TerminalRecord()
{
    const CompanyTableEntry* e = CurrentEstablishment();
    return e ? e->tables.terminal : nullptr;
}

}  // namespace

char TerminalAt(int position)
{
    return TerminalPosition(position);
}

// 12-character text at the Terminal position ("000000000000" without a Terminal record).
void TerminalText(int position, size_t width, char* out)
{
    // The caller's buffer needs width + 1 characters, because the terminator goes behind the
    // copied text.
    const char* t = TerminalRecord();
    if (t) std::memcpy(out, t + position, width);
    else std::memset(out, '0', width);
    out[width] = '\0';
}

int TerminalTwoDigits(int position)
{
    const char* t = TerminalRecord();
    return t ? AtoiN(t + position, 2) : 0;
}

// The two limits lie side by side: for position 100 the minimum is read from 100 to 111 and the
// maximum from 112 to 123. Without a Terminal record both are twelve '0's.
bool AmountWithinTerminalLimits(int position)
{
    char minimum[13], maximum[13];
    TerminalText(position, 12, minimum);
    TerminalText(position + 12, 12, maximum);
    return IsAmountInRange(Context().Amount, minimum, maximum) != 0;
}

uint8_t* LogComplement()
{
    return Module().logComplement[0];
}

// pc must hold 6 characters: the context copy is terminated, the log field is not.
void SetProcessingCode(const char* pc)
{
    CopyText(Context().ProcessingCode, sizeof Context().ProcessingCode, pc, 6);
    std::memcpy(LogMain() + kLogOffsetProcessingCode, pc, 6);
}

void AmountToLog()
{
    const char* amount = Context().Amount;
    // Cleared first because the amount is left-aligned: "1500" fills 4 bytes and the other 8 stay
    // zero bytes, not '0' characters.
    std::memset(LogMain() + kLogOffsetAmount, 0, 12);
    std::memcpy(LogMain() + kLogOffsetAmount, amount, strnlen(amount, 12));
}

void BrandCodeToLog(int list)
{
    AppendBrandCode(list, reinterpret_cast<char*>(LogMain() + kLogOffsetTerminalNumber), Context().CardData);
}

void ProductDigitsToComplement()
{
    const int digits = GetIssuer24ProductDigits(CurrentIssuer(), Context().CardData);
    // Stored as one binary byte, so 19 becomes 0x13; a result of 0 or less leaves the byte
    // untouched.
    if (digits > 0) LogComplement()[kComplementProductDigits] = uint8_t(digits);
}

// A length outside 1 to 9 is ignored without a refusal, and the second amount keeps its earlier
// value.
void TakeReference(const char* f, size_t n)
{
    if (n >= 1 && n <= 9) CopyText(Context().SecondAmount, sizeof Context().SecondAmount, f, n);
}

int SelectRangeAndIssuer(char kind, bool* rangeFound)
{
    // *rangeFound is set on both outcomes, so a return of 0 with true means that the issuer is
    // missing.
    const char* range = FindCardRange(kind, Context().CardData);
    *rangeFound = range != nullptr;
    return SelectRangeAndIssuer(range);
}

// A null range leaves the current range and issuer as they were. When only the issuer is missing,
// the new range stays current and the current issuer is set to null.
int SelectRangeAndIssuer(const char* range)
{
    if (!range) return 0;
    SetCurrentCardRange(range);
    // The range holds the code as 2 characters inside a longer record, so it is copied out to get
    // a terminator.
    char issuerCode[3] = {range[kRangeIssuerOffset], range[kRangeIssuerOffset + 1], '\0'};
    const char* issuer = FindIssuerEntry(issuerCode);
    SetCurrentIssuer(issuer);
    return issuer ? 1 : 0;
}

int CheckCvv(int kind, bool allowWaiver, char text[kRefusalTextSize], char code[3])
{
    TransactionContext& ctx = Context();
    // The chip's waiver counts only if the caller allows it; otherwise the code is checked even
    // when waived.
    if (allowWaiver && ctx.SecurityCodeWaived) return 1;
    if (AdjustCvvIndicator(ctx.SecurityCode, kind)) return 1;
    return Refuse(text, code, kTextCardNeedsCvc2, kCodeBusinessRule);
}

}  // namespace svc
