// field_builders_original.cpp - the field builders of cancellations that read the original: the
// cancelled transaction's log record and complement that the cancellation service read into the
// second pair of record buffers (Module().logRecord[1], logComplement[1]; zero when the service
// went on without one).
//
// Original data elements (bit 90, 42 digits): original MTI (4: "0200", "0220" for an offline
// transaction 131, "0209" for the entry modes "910" and "999"), NSU (6), date MMDD (4), time
// hhmmss (6), the original's issuer-identification field (11, left-aligned, '0'-filled) and the
// forwarding field (11: the current issuer-identification field when it differs from the
// original's, else '0').
#include <cstdio>
#include <cstring>

#include "nv_memory.h"

#include "field_builder_util.h"

using namespace fb;

namespace {

// Position of the issuer-identification text in the raw log record, used to read that one value
// from the record in preparation without decoding all of it.
constexpr size_t kLogOffsetFirstSix = 157;

// Decodes the second record pair for the duration of one builder call. The destructor wipes the
// decoded copies on every return path, refusals and omissions included; helpers take the view by
// reference because copying is deleted.
struct OriginalView {
    TransactionLogRecord r;
    TransactionLogComplement c;
    bool present;
    OriginalView()
    {
        DecodeLogRecord(Module().logRecord[1], &r);
        DecodeLogComplement(Module().logComplement[1], &c);
        // The NSU decides whether there is an original: a record whose NSU is empty counts as
        // absent.
        present = r.nsu[0] != '\0';
    }
    ~OriginalView()
    {
        NV_MemWipe(&r, sizeof r);
        NV_MemWipe(&c, sizeof c);
    }
    OriginalView(const OriginalView&) = delete;
    OriginalView& operator=(const OriginalView&) = delete;
};

// Digits of a field copied over the '0'-filled text.
void DigitsInto(char* out, const char* field, size_t width)
{
    // A non-digit leaves the '0' beneath it and later digits keep their place, so "12 4" over
    // zeros gives "1204". A zero byte ends the copy.
    for (size_t i = 0; i < width && field[i]; ++i)
        if (field[i] >= '0' && field[i] <= '9') out[i] = field[i];
}

// The 42 characters of bit 90 with the MTI given (the NSU, date and time only when withOriginal).
void OriginalDataElements(const OriginalView& v, const char* mti, bool withOriginal, char text[43])
{
    // Filling with '0' first means short or skipped parts need no padding. The offsets add up the
    // field widths: 4+6+4+6 puts the issuer field at 20, and its 11 characters put the forwarding
    // field at 31.
    std::memset(text, '0', 42);
    text[42] = '\0';
    std::memcpy(text, mti, 4);
    if (!withOriginal) return;
    DigitsInto(text + 4, v.r.nsu, sizeof v.r.nsu);
    DigitsInto(text + 10, v.r.date, sizeof v.r.date);
    DigitsInto(text + 14, v.r.time, sizeof v.r.time);
    DigitsInto(text + 20, v.r.firstSix, sizeof v.r.firstSix);
    char current[7];
    LogTextOf(reinterpret_cast<const char*>(Module().logRecord[0]) + kLogOffsetFirstSix, 6, current);
    // The forwarding field stays all '0' when both records hold the same issuer identification or
    // the current one is empty.
    if (std::memcmp(current, v.r.firstSix, 6) != 0 && current[0]) DigitsInto(text + 31, current, 6);
}

// The entry mode is tested before the code, so a record of code 131 with entry mode "910" gives
// "0209", not "0220".
const char* OriginalMti(const OriginalView& v)
{
    if (std::memcmp(v.r.entryMode, "910", 3) == 0 || std::memcmp(v.r.entryMode, "999", 3) == 0) return "0209";
    return v.r.code == 131 ? "0220" : "0200";
}

// Stores the date alone; the time part of the field is written only by InlineOriginalData.
void OriginalDateIntoComplement(const OriginalView& v)
{
    SetFieldBytes(COMPLEMENT_FIELD(originalDateTime), v.r.date, sizeof v.r.date);
}

// Both conditions are checked before the log is touched, so an omitted bit leaves the expiry in
// preparation as it was. With keyedOnly the bit goes out only for CaptureKind 2.
uint16_t ExpiryOfOriginal(bool keyedOnly, int fieldIndex)
{
    OriginalView v;
    const auto expiry = TextOf(v.r.expiry);
    if (expiry.text[0] == '\0' || (keyedOnly && Ctx().CaptureKind != 2)) return Omit(fieldIndex);
    SetFieldBytes(LOG_FIELD(expiry), v.r.expiry, sizeof v.r.expiry);
    return Put(expiry.text, fieldIndex);
}

// Shared by 90d (capture) and 90e. Only a capture without an original skips the original's data:
// the text is then the MTI and 38 zeros, and the record fields stay untouched.
uint16_t InlineOriginalData(bool capture, int fieldIndex)
{
    OriginalView v;
    const bool fill = !capture || v.present;
    char text[43];
    // The condition groups as (capture and TrnCode other than 26), so 90e sends "0200" for any
    // code.
    OriginalDataElements(v, capture && Ctx().TrnCode != 26 ? "0220" : "0200", fill, text);
    if (fill) SetFieldBytes(LOG_FIELD(referenceNsu), v.r.nsu, sizeof v.r.nsu);
    if (!capture) SetField(LOG_FIELD(authorisation), Ctx().OriginalDocument);
    if (fill) {
        SetFieldByte(COMPLEMENT_FIELD(cancelledCode), v.r.code);
        const LogFieldRef original = COMPLEMENT_FIELD(originalDateTime);
        SetFieldBytes(original, v.r.date, sizeof v.r.date);
        // The time goes directly behind the date, at the offset given by the date's size.
        SetFieldBytesAt(original, sizeof v.r.date, v.r.time, sizeof v.r.time);
    }
    return Put(text, fieldIndex);
}

}  // namespace

uint16_t BuildBit14c(const char*, int fieldIndex)
{
    return ExpiryOfOriginal(false, fieldIndex);
}

uint16_t BuildBit14g(const char*, int fieldIndex)
{
    return ExpiryOfOriginal(true, fieldIndex);
}

// Repeats the original's entry mode and also stores it in the record in preparation.
uint16_t BuildBit22c(const char*, int fieldIndex)
{
    OriginalView v;
    char mode[4];
    std::memcpy(mode, v.r.entryMode, 3);
    mode[3] = '\0';
    SetFieldBytes(LOG_FIELD(entryMode), v.r.entryMode, sizeof v.r.entryMode);
    return FormatField(mode, strnlen(mode, 3), fieldIndex);
}

uint16_t BuildBit42c(const char*, int fieldIndex)
{
    OriginalView v;
    // Refusing here, before any field is set, leaves the record in preparation unchanged.
    if (v.r.state == kLogStateFailed || v.r.state == kLogStateUndone) return kIsoRefuseOriginalUndone;
    char text[16];
    Blanked(text, 15, v.r.establishment, sizeof v.r.establishment);
    text[15] = '\0';
    SetFieldBytes(LOG_FIELD(establishment), text, 15);
    SetFieldByte(COMPLEMENT_FIELD(cancelledCode), v.r.code);
    return FormatField(text, 15, fieldIndex);
}

uint16_t BuildBit54b(const char*, int fieldIndex)
{
    OriginalView v;
    const auto cash = TextOf(v.c.cashBit54);
    if (cash.text[0] == '\0') return Omit(fieldIndex);
    SetFieldBytes(COMPLEMENT_FIELD(cashBit54), v.c.cashBit54, sizeof v.c.cashBit54);
    return Put(cash.text, fieldIndex);
}

// Reads the plan text straight from the first bytes of the raw complement, so it depends on
// planData staying at offset 0 and on text having room for its size plus the terminator.
uint16_t BuildBit62c(const char*, int fieldIndex)
{
    const char* start = reinterpret_cast<const char*>(Module().logComplement[1]);
    const size_t n = strnlen(start, sizeof TransactionLogComplement{}.planData);
    char text[21];
    std::memcpy(text, start, n);
    text[n] = '\0';
    SetField(COMPLEMENT_FIELD(planData), text);
    return Put(text, fieldIndex);
}

// The reference NSU and date are stored before Put runs, so they remain in the records even if
// writing the bit fails.
uint16_t BuildBit90a(const char*, int fieldIndex)
{
    OriginalView v;
    char text[43];
    OriginalDataElements(v, OriginalMti(v), true, text);
    SetFieldBytes(LOG_FIELD(referenceNsu), v.r.nsu, sizeof v.r.nsu);
    OriginalDateIntoComplement(v);
    return Put(text, fieldIndex);
}

// Sends the same text as 90a, but carries over the original's instalments and document instead of
// its NSU.
uint16_t BuildBit90c(const char*, int fieldIndex)
{
    OriginalView v;
    char text[43];
    OriginalDataElements(v, OriginalMti(v), true, text);
    SetFieldBytes(LOG_FIELD(instalments), v.r.instalments, sizeof v.r.instalments);
    SetFieldBytes(LOG_FIELD(document), v.r.document, sizeof v.r.document);
    OriginalDateIntoComplement(v);
    return Put(text, fieldIndex);
}

uint16_t BuildBit90d(const char*, int fieldIndex)
{
    return InlineOriginalData(true, fieldIndex);
}

uint16_t BuildBit90e(const char*, int fieldIndex)
{
    return InlineOriginalData(false, fieldIndex);
}
