// field_builders_reversal.cpp - the field builders of the reversal 0420 and the same-day reversal
// 9300: they read the reversal record and its complement of the reversal work area (reversals.h).
// The reversal record is a copy of the original's, so its processing code, amount, expiry, card
// and merchant fields are the original's; its NSU is the reversal's own, the original's NSU is
// kept at offset 147 and the original's date and time in the complement (offset 22).
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "nv_memory.h"

#include "field_builder_util.h"
#include "reversals.h"

using namespace fb;

namespace {

// Binds each builder to the current reversal work area: v.r is the reversal record and v.c its
// complement. Both must be filled before the message is built, since every builder that makes a
// view takes its values from there.
struct ReversalView : RecordView {
    ReversalView() : RecordView(ReversalWork().main, ReversalWork().complement) {}
};

// The uint8_t code is widened to int for the comparison, so a listed value above 255 could never
// match.
bool OneOf(uint8_t code, std::initializer_list<int> codes)
{
    for (int c : codes)
        if (code == c) return true;
    return false;
}

}  // namespace

uint16_t BuildBit3c(const char*, int fieldIndex)
{
    // A same-day reversal sends this fixed code whatever the record holds; bit 4 still decides by
    // the record's own processing code.
    if (ReversalWork().sameDay) return Put("293000", fieldIndex);
    ReversalView v;
    return Put(TextOf(v.r.processingCode).text, fieldIndex);
}

uint16_t BuildBit4c(const char*, int fieldIndex)
{
    ReversalView v;
    const auto pc = TextOf(v.r.processingCode);
    // For these two processing codes the amount comes from the complement, not from the record.
    if (std::strcmp(pc.text, "090000") == 0 || std::strcmp(pc.text, "200000") == 0)
        return Put(TextOf(v.c.hostAmount).text, fieldIndex);
    return Put(TextOf(v.r.amount).text, fieldIndex);
}

uint16_t BuildBit11b(const char*, int fieldIndex)
{
    ReversalView v;
    return Put(TextOf(v.r.nsu).text, fieldIndex);
}

uint16_t BuildBit14d(const char*, int fieldIndex)
{
    ReversalView v;
    const auto expiry = TextOf(v.r.expiry);
    // Left out when no expiry was kept, and for original codes 25 and 27 even when one was.
    if (expiry.text[0] == '\0' || v.r.originalCode == 25 || v.r.originalCode == 27) return Omit(fieldIndex);
    return Put(expiry.text, fieldIndex);
}

uint16_t BuildBit22d(const char*, int fieldIndex)
{
    ReversalView v;
    const auto mode = TextOf(v.r.entryMode);
    // The recorded entry mode wins; the original code picks a default only when it is empty, so
    // code 50 gives 011 and code 32 gives 021.
    if (mode.text[0] != '\0') return Put(mode.text, fieldIndex);
    return Put(OneOf(v.r.originalCode, {17, 50, 53, 57}) ? "011" : "021", fieldIndex);
}

uint16_t BuildBit32b(const char*, int fieldIndex)
{
    ReversalView v;
    return Put(TextOf(v.r.firstSix).text, fieldIndex);
}

uint16_t BuildBit39b(const char*, int fieldIndex)
{
    ReversalView v;
    // Tested before sameDay, so a failed same-day reversal answers 86, not 05.
    if (v.r.state == kLogStateFailed) return Put("86", fieldIndex);
    return Put(ReversalWork().sameDay ? "05" : "87", fieldIndex);
}

uint16_t BuildBit41b(const char*, int fieldIndex)
{
    ReversalView v;
    // The length is bounded by the array, as an identifier that fills it has no terminator.
    return FormatField(v.r.terminalId, strnlen(v.r.terminalId, sizeof v.r.terminalId), fieldIndex);
}

uint16_t BuildBit42d(const char*, int fieldIndex)
{
    ReversalView v;
    char text[16];
    Blanked(text, 15, v.r.establishment, sizeof v.r.establishment);
    return FormatField(text, 15, fieldIndex);
}

uint16_t BuildBit49b(const char*, int fieldIndex)
{
    ReversalView v;
    // Anything but 076 or 840, an empty currency included, is sent as 076.
    const bool known = std::memcmp(v.c.currency, "076", 3) == 0 || std::memcmp(v.c.currency, "840", 3) == 0;
    return FormatField(known ? v.c.currency : "076", 3, fieldIndex);
}

uint16_t BuildBit54c(const char*, int fieldIndex)
{
    ReversalView v;
    const auto cash = TextOf(v.c.cashBit54);
    // Needs both a stored cash text and original code 32 or 35.
    if (cash.text[0] == '\0' || (v.r.originalCode != 32 && v.r.originalCode != 35)) return Omit(fieldIndex);
    return Put(cash.text, fieldIndex);
}

uint16_t BuildBit61b(const char*, int fieldIndex)
{
    ReversalView v;
    char text[12];
    PosDataText(std::memcmp(v.r.originalMti, "0100", 4) == 0, text);
    return Put(text, fieldIndex);
}

uint16_t BuildBit62a(const char*, int fieldIndex)
{
    ReversalView v;
    const auto plan = TextOf(v.c.planData);
    if (!OneOf(v.r.originalCode, {160, 161, 162, 163, 168, 169, 175}) || plan.text[0] == '\0')
        return Omit(fieldIndex);
    return Put(plan.text, fieldIndex);
}

// Lays 42 digits over a ground of zeros: MTI at 0, NSU at 4, date and time at 10, first six at 20.
// With 0200, 001234, 0315142530 and 123456, sixteen zeros follow.
uint16_t BuildBit90b(const char*, int fieldIndex)
{
    ReversalView v;
    char text[43];
    std::memset(text, '0', 42);
    text[42] = '\0';
    std::memcpy(text, v.r.originalMti, 4);
    const auto nsu = TextOf(v.r.authorisation);
    char six[7];
    ToSixDigits(nsu.text, six);
    std::memcpy(text + 4, six, 6);
    // A character that is not a digit leaves its zero, so later positions never shift.
    for (size_t i = 0; i < 10; ++i)
        if (v.c.originalDateTime[i] >= '0' && v.c.originalDateTime[i] <= '9') text[10 + i] = v.c.originalDateTime[i];
    const size_t first = strnlen(v.r.firstSix, 6);
    std::memcpy(text + 20, v.r.firstSix, first);
    return Put(text, fieldIndex);
}

uint16_t BuildBit124c(const char*, int fieldIndex)
{
    ReversalView v;
    char text[21];
    Blanked(text, 20, v.c.pinpadSerial, sizeof v.c.pinpadSerial);
    text[20] = '\0';
    return FormatField(text, 20, fieldIndex);
}
