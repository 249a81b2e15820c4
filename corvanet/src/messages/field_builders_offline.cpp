// field_builders_offline.cpp - the field builders of the advice that re-sends a stored offline
// transaction (request entry 33): they read the stored main record, its complement and the
// deciphered stored record of the offline sender's work area (offline_transmission.h), never the
// request in the buffers. Bits 47 and 48 of the advice are field_builders_private.cpp.
#include <cstring>

#include "card_protection.h"
#include "field_builder_util.h"
#include "offline_transmission.h"

using namespace fb;

namespace {

struct StoredView : RecordView {
    StoredView() : RecordView(OfflineWork().main, OfflineWork().complement) {}
};

// A stored text field as it is, or the bit left out when it is empty.
template <size_t N>
uint16_t PutOrOmit(const char (&field)[N], int fieldIndex)
{
    const auto text = TextOf(field);
    if (text.text[0] == '\0') return Omit(fieldIndex);
    return Put(text.text, fieldIndex);
}

}  // namespace

uint16_t BuildBit3e(const char*, int fieldIndex)
{
    StoredView v;
    return Put(TextOf(v.r.processingCode).text, fieldIndex);
}

uint16_t BuildBit4e(const char*, int fieldIndex)
{
    StoredView v;
    if (HasTransactionKey()) Ctx().Tag015Flag = 1;
    return Put(TextOf(v.r.amount).text, fieldIndex);
}

uint16_t BuildBit7b(const char* value, int fieldIndex)
{
    return BuildBit7a(value, fieldIndex);
}

uint16_t BuildBit11d(const char*, int fieldIndex)
{
    StoredView v;
    return Put(TextOf(v.r.nsu).text, fieldIndex);
}

uint16_t BuildBit12d(const char*, int fieldIndex)
{
    StoredView v;
    return Put(TextOf(v.r.time).text, fieldIndex);
}

uint16_t BuildBit13d(const char*, int fieldIndex)
{
    StoredView v;
    return Put(TextOf(v.r.date).text, fieldIndex);
}

uint16_t BuildBit14h(const char*, int fieldIndex)
{
    StoredView v;
    return PutOrOmit(v.r.expiry, fieldIndex);
}

uint16_t BuildBit22g(const char*, int fieldIndex)
{
    StoredView v;
    return Put(TextOf(v.r.entryMode).text, fieldIndex);
}

uint16_t BuildBit23b(const char*, int fieldIndex)
{
    StoredView v;
    return PutOrOmit(v.c.cardSequence, fieldIndex);
}

uint16_t BuildBit32d(const char*, int fieldIndex)
{
    StoredView v;
    return Put(TextOf(v.r.firstSix).text, fieldIndex);
}

// The stored track text; the track formatter sends it as the enciphered track 2 the sender
// placed in the context.
uint16_t BuildBit35e(const char*, int fieldIndex)
{
    const char* track = reinterpret_cast<const char*>(OfflineWork().data);
    return FormatField(track, strnlen(track, kOfflineTrackSize), fieldIndex);
}

uint16_t BuildBit39e(const char*, int fieldIndex)
{
    return Put(OfflineWork().main[kLogOffsetCode] == kLogCodeCardDeclinedAdvice ? "99" : "00", fieldIndex);
}

uint16_t BuildBit41c(const char*, int fieldIndex)
{
    StoredView v;
    return FormatField(v.r.terminalId, strnlen(v.r.terminalId, sizeof v.r.terminalId), fieldIndex);
}

uint16_t BuildBit42f(const char*, int fieldIndex)
{
    StoredView v;
    char text[16];
    Blanked(text, 15, v.r.establishment, sizeof v.r.establishment);
    return FormatField(text, 15, fieldIndex);
}

uint16_t BuildBit49c(const char*, int fieldIndex)
{
    StoredView v;
    const bool present = v.c.currency[0] >= '0' && v.c.currency[0] <= '9';
    return FormatField(present ? v.c.currency : "076", 3, fieldIndex);
}

uint16_t BuildBit55c(const char*, int fieldIndex)
{
    const char* chip = reinterpret_cast<const char*>(OfflineWork().data) + kOfflineTrackSize;
    const size_t n = strnlen(chip, kOfflineStoredSize - kOfflineTrackSize);
    if (n == 0) return Omit(fieldIndex);
    return FormatField(chip, n, fieldIndex);
}

uint16_t BuildBit60b(const char*, int fieldIndex)
{
    StoredView v;
    char text[8];
    std::memcpy(text, "201", 3);
    Blanked(text + 3, 4, v.c.chipResult, sizeof v.c.chipResult);
    text[7] = '\0';
    return FormatField(text, 7, fieldIndex);
}

uint16_t BuildBit61c(const char*, int fieldIndex)
{
    StoredView v;
    char text[12];
    const uint8_t original = v.c.offlineOriginalCode;
    PosDataText(original == 16 || original == 17 || original == 26, text);
    return Put(text, fieldIndex);
}

uint16_t BuildBit67c(const char*, int fieldIndex)
{
    StoredView v;
    const auto text = TextOf(v.r.instalments);
    const size_t n = std::strlen(text.text);
    bool digits = n > 0;
    for (size_t i = 0; i < n; ++i) digits = digits && text.text[i] >= '0' && text.text[i] <= '9';
    if (!digits || AtoiN(text.text, n) <= 1) return Omit(fieldIndex);
    return Put(text.text, fieldIndex);
}

uint16_t BuildBit124d(const char*, int fieldIndex)
{
    StoredView v;
    char text[21];
    Blanked(text, 20, v.c.pinpadSerial, sizeof v.c.pinpadSerial);
    text[20] = '\0';
    return FormatField(text, 20, fieldIndex);
}

// The terminal's echo kept for the offline transaction.
uint16_t BuildBit127c(const char*, int fieldIndex)
{
    StoredView v;
    return PutOrOmit(v.r.authorisation, fieldIndex);
}
