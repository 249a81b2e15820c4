// service_fields.cpp - the request-field and card steps the services share.
#include "service_fields.h"

#include <cstdio>
#include <cstring>

#include "aux_fields.h"
#include "card_data_checks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "credit_services.h"
#include "module_config.h"
#include "nv_memory.h"
#include "pos_message.h"
#include "transaction_context.h"

namespace svc {

// Cuts a request into its null-separated fields and stores them in the transaction context and the
// first log record, which these functions share. FieldCursor hands out a field with its length,
// and the Take functions check or shorten it before storing. SelectRangeAndIssuer reads the stored
// card number, so the card must be taken first.
FieldCursor::FieldCursor(const uint8_t* request, size_t length)
{
    end_ = length;
    if (length >= kPosHeaderSize) {
        // The smaller length wins: 100 bytes received with 10 declared end at 30 + 10 = 40. A
        // request shorter than the header yields no fields.
        const size_t declared = kPosHeaderSize + LoadLe16(request + kPosVariableLengthOffset);
        if (declared < end_) end_ = declared;
    }
    base_ = reinterpret_cast<const char*>(request);
    at_ = kPosHeaderSize;
}

const char* FieldCursor::Next(size_t* n)
{
    // An empty field inside the request also gives length 0, so the length alone does not tell the
    // end.
    if (at_ >= end_) {
        *n = 0;
        return "";
    }
    const char* f = base_ + at_;
    *n = strnlen(f, end_ - at_);
    // Steps over the terminator. A last field without one leaves at_ one past end_, which the >=
    // test above catches.
    at_ += *n + 1;
    return f;
}

size_t FieldCursor::Room(const char* f) const
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(f), start = reinterpret_cast<uintptr_t>(base_);
    // A pointer outside the request, such as the "" Next returns at the end, has room 1: its
    // terminator.
    return at >= start && at < start + end_ ? end_ - size_t(at - start) : 1;
}

void CopyText(char* out, size_t room, const char* value, size_t n)
{
    // room must be at least 1, since 0 would wrap; room 13 keeps 12 characters and the terminator.
    if (n > room - 1) n = room - 1;
    std::memcpy(out, value, n);
    out[n] = '\0';
}

int Refuse(char text[kRefusalTextSize], char code[3], const char* why, const char* refusalCode)
{
    std::snprintf(text, kRefusalTextSize, "%s", why);
    std::memcpy(code, refusalCode, 2);
    code[2] = '\0';
    return 0;
}

uint8_t* LogMain()
{
    return Module().logRecord[0];
}

void SetLogEntryMode(const char* mode)
{
    std::memcpy(LogMain() + kLogEntryMode, mode, 3);
}

void SetProcessingCode(const char* pc)
{
    CopyText(Context().ProcessingCode, sizeof Context().ProcessingCode, pc, 6);
    std::memcpy(LogMain() + kLogProcessingCode, pc, 6);
}

void ChipOrEntryMode(const char* fallback)
{
    const TransactionContext& ctx = Context();
    // A shorter mode would put its terminator into the three-byte log field.
    if (ChipReadFlag() && strnlen(ctx.EntryMode, 3) == 3) SetLogEntryMode(ctx.EntryMode);
    else SetLogEntryMode(fallback);
}

void KeyedEntryMode()
{
    const TransactionContext& ctx = Context();
    SetLogEntryMode(std::memcmp(ctx.EntryMode, "791", 3) == 0 ? "791" : "011");
}

void TakeSecurityAndPrompts()
{
    TransactionContext& ctx = Context();
    char cvv[6];
    GetCardSecurityCode(kPosHeaderSize, cvv);
    std::memcpy(ctx.SecurityCode, cvv, sizeof cvv);
    // The context keeps the code; the stack copy must not outlive the call.
    NV_MemWipe(cvv, sizeof cvv);
    ctx.CollectedPromptCount = ParseCnfpFields(kPosHeaderSize);
}

bool TakeAmount(const char* f, size_t n)
{
    // A refused amount leaves the context's earlier one in place.
    if (n < 1 || n > 12 || !IsDigits(f, n)) return false;
    CopyText(Context().Amount, sizeof Context().Amount, f, n);
    return true;
}

void TakePinBlock(const char* f, size_t n)
{
    if (n >= 5 && std::memcmp(f, "TDES:", 5) == 0) {
        f += 5;
        n -= 5;
    }
    CopyText(Context().PinBlock, sizeof Context().PinBlock, f, n);
}

bool TakeExpiry(const char* f, size_t n)
{
    if (n != 4 || !IsDigits(f, 4)) return false;
    char* e = Context().Expiry;
    // Swaps the two halves: "1228" is stored as "2812".
    e[0] = f[2];
    e[1] = f[3];
    e[2] = f[0];
    e[3] = f[1];
    e[4] = '\0';
    return true;
}

bool TakeKeyedCard(const char* f, size_t n)
{
    TransactionContext& ctx = Context();
    // Wiped before the length check, so a refused number does not leave the previous card behind.
    NV_MemWipe(ctx.CardData, sizeof ctx.CardData);
    if (n < 1 || n > 19) return false;
    CopyText(ctx.CardData, sizeof ctx.CardData, f, n);
    return true;
}

int SelectRangeAndIssuer(char kind, bool* rangeFound)
{
    const char* range = FindCardRange(kind, Context().CardData);
    *rangeFound = range != nullptr;
    // Both failures return 0; rangeFound tells a missing range from a missing issuer, where the
    // range stays current.
    if (!range) return 0;
    SetCurrentCardRange(range);
    char issuerCode[3] = {range[kRangeIssuerOffset], range[kRangeIssuerOffset + 1], '\0'};
    const char* issuer = FindIssuerEntry(issuerCode);
    SetCurrentIssuer(issuer);
    return issuer ? 1 : 0;
}

bool PrivateLabelIssuer()
{
    return IssuerPosition(kIssuerPrivateLabel) == '1';
}

bool FininvestOption()
{
    return Config().creditConversion != 0;
}

int CheckCvv(int kind, bool allowWaiver, char text[kRefusalTextSize], char code[3])
{
    TransactionContext& ctx = Context();
    // The waiver counts only when the caller allows it, and then the stored code is not adjusted.
    if (allowWaiver && ctx.SecurityCodeWaived) return 1;
    if (AdjustCvvIndicator(ctx.SecurityCode, kind)) return 1;
    return Refuse(text, code, kTextCardNeedsCvc2, kCodeBusinessRule);
}

const char* TerminalRecord()
{
    const CompanyTableEntry* e = CurrentEstablishment();
    return e ? e->tables.terminal : nullptr;
}

char TerminalAt(int position)
{
    const char* t = TerminalRecord();
    // A missing record or a position out of range reads as '0', so callers need no null check.
    return (t && position >= 0 && position < kTerminalRecordWidth) ? t[position] : '0';
}

const AcquirerConfig* EstablishmentConfig()
{
    const CompanyTableEntry* e = CurrentEstablishment();
    return e ? e->acquirerConfig : nullptr;
}

void TakeKeyedPeripheral()
{
    const AcquirerConfig* c = EstablishmentConfig();
    Context().PeripheralCode[0] = c ? c->typedTerminalKind : '0';
    TakePeripheralCode(kPosHeaderSize);
}

}  // namespace svc
