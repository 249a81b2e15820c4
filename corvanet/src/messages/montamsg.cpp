// montamsg.cpp - the host request builder, the field formatters and the NII of a message.
#include "montamsg.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "audit.h"
#include "aux_routines.h"
#include "chip_card_marks.h"
#include "company_entry.h"
#include "console_status.h"
#include "interpdv.h"
#include "nv_inifile_cache.h"
#include "nv_memory.h"
#include "transaction_log_record.h"

namespace {

// Longest track the track formatter takes (bit 36 holds up to 104 characters).
constexpr size_t kTrackWorkSize = 128;

HostBuildInputs g_inputs;
HostBuildState g_state;
// The tables of the build under way (null between builds): looked up once per message.
const HostMessageTables* g_buildTables;
// Terminated copy of a last request field that had no terminator inside the request, and how
// much of it was written since the last wipe.
char g_valueCopy[kPosRequestMax + 1];
size_t g_valueCopyUsed;

const HostMessageTables& BuildTables()
{
    return g_buildTables ? *g_buildTables : ActiveHostTables();
}

void Consistency(const char* text, const void* data, size_t length, bool sensitive)
{
    PrintConsistencyError(text, data, length, sensitive);
}

void AuditText(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kBuilderAuditId, function, __FILE__, line);
}

void AuditBitError(int bit, int line)
{
    char text[48];
    const int n = std::snprintf(text, sizeof text, "Erro montamsg bit: %d", bit);
    WriteAudit('E', text, uint16_t(n > 0 ? n : 0), kBuilderAuditId, "monta_msg_host", __FILE__, line);
}

// Room for n more bytes in the message.
bool HasRoom(size_t n)
{
    return g_state.start && g_state.position <= g_state.capacity && n <= g_state.capacity - g_state.position;
}

void Put(const void* data, size_t n)
{
    std::memcpy(g_state.start + g_state.position, data, n);
    g_state.position += n;
    g_state.length = uint16_t(g_state.position);
}

void PutFill(char c, size_t n)
{
    std::memset(g_state.start + g_state.position, c, n);
    g_state.position += n;
    g_state.length = uint16_t(g_state.position);
}

void ResetState(uint8_t* out, size_t outSize)
{
    std::memset(&g_state, 0, sizeof g_state);
    g_state.start = out;
    g_state.capacity = out ? (outSize < kHostMessageLengthMax ? outSize : kHostMessageLengthMax) : 0;
    g_state.cursor = kPosHeaderSize;
    if (g_inputs.request && g_inputs.requestLength >= 2) g_state.interfaceVersion = LoadLe16(g_inputs.request);
}

// End of the request's variable part: 30 + its length word, or the bytes received when fewer.
size_t RequestEnd()
{
    const HostBuildInputs& in = g_inputs;
    if (!in.request || in.requestLength < kPosHeaderSize) return 0;
    const size_t declared = kPosHeaderSize + LoadLe16(in.request + kPosVariableLengthOffset);
    return declared < in.requestLength ? declared : in.requestLength;
}

// The request field under the cursor, and the cursor moved past its terminator; "" when the
// request has no more fields.
const char* NextRequestField()
{
    const size_t end = RequestEnd();
    if (g_state.cursor >= end) return "";
    const char* at = reinterpret_cast<const char*>(g_inputs.request) + g_state.cursor;
    const size_t left = end - g_state.cursor;
    const void* nul = std::memchr(at, '\0', left);
    if (nul) {
        g_state.cursor += size_t(static_cast<const char*>(nul) - at) + 1;
        return at;
    }
    const size_t n = left < sizeof g_valueCopy - 1 ? left : sizeof g_valueCopy - 1;
    std::memcpy(g_valueCopy, at, n);
    g_valueCopy[n] = '\0';
    if (n + 1 > g_valueCopyUsed) g_valueCopyUsed = n + 1;
    g_state.cursor = end;
    return g_valueCopy;
}

void WipeBuildCopies()
{
    NV_MemWipe(g_valueCopy, g_valueCopyUsed);
    g_valueCopyUsed = 0;
}

// The characters each checked data type takes, one bit a type, by character.
enum : uint8_t { kFitsNumeric = 1, kFitsAlpha = 2, kFitsAlphaNumeric = 4 };
struct CharClasses {
    uint8_t of[256];
    constexpr CharClasses() : of()
    {
        for (int c = 0; c < 256; ++c) {
            const bool digit = c >= '0' && c <= '9';
            const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            const bool sign = c == '+' || c == '-';
            of[c] = uint8_t((digit || sign ? kFitsNumeric : 0) | (letter || c == ' ' ? kFitsAlpha : 0) |
                            (letter || digit || c == ' ' || sign ? kFitsAlphaNumeric : 0));
        }
    }
};
constexpr CharClasses kCharClasses;

// The class bit a data type's characters must have; 0: any character fits.
uint8_t ClassOf(uint8_t dataType)
{
    switch (dataType) {
    case kIsoNumeric:
        return kFitsNumeric;
    case kIsoAlpha:
        return kFitsAlpha;
    case kIsoAlphaNumeric:
        return kFitsAlphaNumeric;
    default:
        return 0;
    }
}

bool CharFits(uint8_t dataType, uint8_t c)
{
    const uint8_t need = ClassOf(dataType);
    return !need || (kCharClasses.of[c] & need);
}

bool AllCharsFit(uint8_t dataType, const char* text, size_t length)
{
    const uint8_t need = ClassOf(dataType);
    if (!need) return true;
    for (size_t i = 0; i < length; ++i)
        if (!(kCharClasses.of[uint8_t(text[i])] & need)) return false;
    return true;
}

bool IsFixedKind(uint8_t kind)
{
    return kind == kIsoFixed || (kind >= kIsoMmdd && kind <= kIsoYymm);
}

size_t PrefixDigits(uint8_t kind)
{
    return kind == kIsoLlvar ? 2 : 3;
}

// Records the written card data of bit in the sensitive-field list: a clear card number of
// more than 10 digits keeps its first 6 and last 4 digits visible, anything else is masked whole.
// In the chip data of bit 55 only the values of the card-number and track tags are masked, so the
// audit copy keeps the rest of the chip's answer readable.
void MarkCardData(int bit, size_t dataOffset, size_t length)
{
    if (bit == 55 && length > 0) {
        MarkChipCardDataTags(g_state.start, g_state.start + dataOffset, length, 1);
        return;
    }
    if (!IsCardDataBit(bit) || length == 0) return;
    const uint8_t* data = g_state.start + dataOffset;
    size_t from = 0;
    size_t count = length;
    if (bit == 2 && length > 10) {
        bool digits = true;
        for (size_t i = 0; i < length && digits; ++i) digits = data[i] >= '0' && data[i] <= '9';
        if (digits) {
            from = 6;
            count = length - 10;
        }
    }
    MarkHostMessageField(g_state.start, data + from, int(count));
}

// A consistency message shows no data of the card-data bits, of the private bits 47 and 48,
// whose texts carry security codes, PIN blocks and key blocks, nor of the chip data of bit 55,
// which carries the card number and the track-2 equivalent.
bool HidesData(int bit)
{
    return IsCardDataBit(bit) || bit == 47 || bit == 48 || bit == 55;
}

uint16_t TooLong(const IsoFieldDefinition& d, const void* value, size_t length)
{
    Consistency("TAMANHO ERRADO", value, length, HidesData(d.bit));
    return kIsoWrongSize;
}

// Writes a checked value as a fixed field (right- or left-aligned in width) or with its prefix.
uint16_t WriteText(const IsoFieldDefinition& d, const char* value, size_t length, size_t width, bool rightAlign,
                   char fill)
{
    if (IsFixedKind(d.formatKind)) {
        if (!HasRoom(width)) return TooLong(d, value, length);
        const size_t dataOffset = g_state.position;
        if (rightAlign) {
            PutFill(fill, width - length);
            Put(value, length);
        } else {
            Put(value, length);
            PutFill(fill, width - length);
        }
        MarkCardData(d.bit, dataOffset, width);
        return kIsoBuildOk;
    }
    const size_t digits = PrefixDigits(d.formatKind);
    if (length > (digits == 2 ? 99u : 999u) || !HasRoom(digits + length)) return TooLong(d, value, length);
    char prefix[4];
    FormatZeroPadded(prefix, digits, uint16_t(length));
    Put(prefix, digits);
    const size_t dataOffset = g_state.position;
    Put(value, length);
    MarkCardData(d.bit, dataOffset, length);
    return kIsoBuildOk;
}

uint16_t FormatBinary(const IsoFieldDefinition& d, const uint8_t* value, size_t length)
{
    if (d.formatKind != kIsoFixed && d.formatKind != kIsoLlvar && d.formatKind != kIsoLllvar) return kIsoBuildOk;
    const size_t maxBytes = d.maxLength / 8u;
    if (length > maxBytes) return TooLong(d, value, length);
    char hex[2 * (0xFFFFu / 8u) + 2];
    BcdToAscii(hex, value, length);
    const uint16_t r = WriteText(d, hex, 2 * length, 2 * maxBytes, true, '0');
    NV_MemWipe(hex, 2 * length);  // the binary fields carry the PIN block
    return r;
}

// Track data: expiry check, the card number handed to the log, the enciphered track in place of
// the clear one, then the field; the work area is wiped on every way out.
uint16_t FormatTrack(const IsoFieldDefinition& d, const char* value, size_t length)
{
    const HostBuildInputs& in = g_inputs;
    const bool offlineAdvice = in.logTransactionCode == 130 || in.logTransactionCode == 131 ||
                               g_state.definitionCode == 131;
    if (!offlineAdvice && in.issuerChecksExpiry) {
        const void* eq = std::memchr(value, '=', length);
        if (!eq) return kIsoRefuseTrackMissing;
        const size_t at = size_t(static_cast<const char*>(eq) - value);
        if (at + 4 >= length) return kIsoRefuseInvalidExpiry;
        const char m1 = value[at + 3];
        const char m2 = value[at + 4];
        if (m1 < '0' || m1 > '9' || m2 < '0' || m2 > '9') return kIsoRefuseInvalidExpiry;
        const int month = (m1 - '0') * 10 + (m2 - '0');
        if (month < 1 || month > 12) return kIsoRefuseInvalidExpiry;
        if (in.checkCardExpiry && !in.checkCardExpiry(value + at + 1)) return kIsoRefuseExpiredCard;
    }

    // The track without its start sentinel, up to the end sentinel, 0x04 or a zero byte.
    size_t from = length > 0 && value[0] == ';' ? 1 : 0;
    size_t n = 0;
    while (from + n < length) {
        const char c = value[from + n];
        if (c == '?' || c == '\x04' || c == '\0') break;
        ++n;
    }
    // An enciphered track takes the place of this one: its own length is checked below, once its
    // pad is gone.
    const bool enciphered = in.encryptedTrack2 && in.encryptedTrack2[0];
    if ((!enciphered && n > d.maxLength) || n >= kTrackWorkSize) {
        Consistency("TAMANHO ERRADO", nullptr, 0, true);
        return kIsoWrongSize;
    }
    char work[kTrackWorkSize];
    std::memcpy(work, value + from, n);

    const void* eq = std::memchr(work, '=', n);
    const size_t panLength = eq ? size_t(static_cast<const char*>(eq) - work) : n;
    if (in.keepCardNumber) in.keepCardNumber(work, panLength);

    if (enciphered) {
        const size_t e = strnlen(in.encryptedTrack2, kTrackWorkSize);
        if (e >= kTrackWorkSize) {
            NV_MemWipe(work, sizeof work);
            Consistency("TAMANHO ERRADO", nullptr, 0, true);
            return kIsoWrongSize;
        }
        std::memcpy(work, in.encryptedTrack2, e);
        n = e;
        for (size_t i = 16; i <= 20 && i < n; ++i) {
            if (work[i] == 'D') {
                work[i] = '=';
                break;
            }
        }
        // The final 'F' only pads the hexadecimal text to whole bytes: the field's maximum is
        // that of the track without it.
        if (n > 0 && work[n - 1] == 'F') --n;
        if (n > d.maxLength) {
            NV_MemWipe(work, sizeof work);
            Consistency("TAMANHO ERRADO", nullptr, 0, true);
            return kIsoWrongSize;
        }
    }

    const uint16_t r = WriteText(d, work, n, d.maxLength, false, '0');
    NV_MemWipe(work, sizeof work);
    return r;
}

// The slots of a definition in order; audit: write "Erro montamsg bit" on a builder's refusal.
uint16_t BuildSlots(const IsoFieldBuilder* slots, int count, bool audit)
{
    if (count > kIsoMaxSlots) count = kIsoMaxSlots;
    for (int i = 0; i < count; ++i) {
        const IsoFieldBuilder& slot = slots[i];
        int fieldIndex = 0;
        if (!FindFieldDefinitionInline(BuildTables(), slot.bit, &fieldIndex) || !slot.builder) {
            Consistency("CAMPO INDEFINIDO", &slot.bit, 1, false);
            return kIsoUndefinedField;
        }
        // The slot's bitmap bit (a bit outside 1..128 has none).
        const bool mapped = slot.bit >= 1 && slot.bit <= kIsoFieldCount;
        uint8_t unmapped = 0;
        uint8_t& bitmapByte = mapped ? g_state.bitmap[(slot.bit - 1) / 8] : unmapped;
        const uint8_t mask = mapped ? uint8_t(0x80u >> ((slot.bit - 1) % 8)) : 0;
        bitmapByte |= mask;
        const char* value = slot.valueFlag != kIsoNoValue ? NextRequestField() : nullptr;
        const size_t before = g_state.position;
        const uint16_t r = slot.builder(value, fieldIndex);
        if (r != kIsoBuildOk) {
            if (audit) AuditBitError(slot.bit, __LINE__);
            return r;
        }
        // A set bit without its field, or a field behind a cleared bit, would garble every field
        // after it on the host's side: the message is not sent.
        if (((bitmapByte & mask) != 0) != (g_state.position != before)) {
            Consistency("CAMPO INDEFINIDO", &slot.bit, 1, false);
            if (audit) AuditBitError(slot.bit, __LINE__);
            return kIsoUndefinedField;
        }
    }
    return kIsoBuildOk;
}

// Header (given or from the NII), MTI and the room of the primary bitmap.
uint16_t StartMessage(const char* mti, const uint8_t* header, bool withHeader)
{
    if (withHeader) {
        uint8_t packed[kHostHeaderSize];
        if (header) {
            std::memcpy(packed, header, kHostHeaderSize);
        } else {
            char nii[kNiiChars];
            bool ok = ObtemNii(mti, nii) == 1;
            for (size_t i = 0; ok && i < kNiiChars; ++i) {
                const char c = nii[i];
                ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
            }
            if (!ok || AsciiToBcd(packed, nii, kNiiChars) != 0) {
                char text[32];
                std::snprintf(text, sizeof text, "Erro ObtemNii %s", mti);
                AuditText("monta_msg_host", __LINE__, text);
                return kIsoNoNetworkId;
            }
        }
        if (!HasRoom(kHostHeaderSize)) {
            Consistency("TAMANHO ERRADO", nullptr, 0, false);
            return kIsoWrongSize;
        }
        Put(packed, kHostHeaderSize);
    }
    if (!HasRoom(kMtiSize + kBitmapChars)) {
        Consistency("TAMANHO ERRADO", nullptr, 0, false);
        return kIsoWrongSize;
    }
    Put(mti, kMtiSize);
    g_state.bitmapOffset = g_state.position;
    PutFill('0', kBitmapChars);
    g_state.secondaryBitmap = false;
    return kIsoBuildOk;
}

bool InList(uint8_t code, std::initializer_list<uint8_t> list)
{
    for (uint8_t c : list) {
        if (c == code) return true;
    }
    return false;
}

// Step after a build by code: keep the request's "OPR:" value for the log writer.
void FindOperator()
{
    const HostBuildInputs& in = g_inputs;
    if (!in.request || g_state.interfaceVersion < kOprSearchMinVersion) return;
    const char* pc = in.logProcessingCode;
    if (std::strcmp(pc, "383000") == 0 || std::strcmp(pc, "399000") == 0 || std::strcmp(pc, "393000") == 0) return;
    if (InList(in.logTransactionCode, {26, 27, 35, 54, 55, 58, 175})) return;
    g_state.oprValue = FindRequestField(in.request, in.requestLength, kOprTag, g_state.cursor);
}

// Holds the active tables for the build and wipes the request-field copy however it ends.
struct CopyWiper {
    CopyWiper() : outer(g_buildTables) { g_buildTables = &ActiveHostTables(); }
    ~CopyWiper()
    {
        g_buildTables = outer;
        WipeBuildCopies();
    }
    const HostMessageTables* outer;
};

}  // namespace

HostBuildInputs& CurrentHostBuildInputs()
{
    return g_inputs;
}

namespace {

// The request and Acquirer parts of the inputs.
void PrepareRequestAndAcquirer(const uint8_t* request, size_t requestLength, const CompanyTableEntry* entry)
{
    HostBuildInputs& in = g_inputs;
    in.request = request;
    in.requestLength = request ? requestLength : 0;
    const EstablishmentTables* tables = entry ? &entry->tables : nullptr;
    if (tables && tables->acquirerCount > 0 && tables->acquirers) {
        in.acquirerRecord = reinterpret_cast<const uint8_t*>(TableRecord(tables->acquirers, kAcquirerRecordWidth, 0));
        in.acquirerRecordSize = kAcquirerRecordWidth;
    } else {
        in.acquirerRecord = nullptr;
        in.acquirerRecordSize = 0;
    }
}

}  // namespace

void PrepareHostBuildInputs(const uint8_t* request, size_t requestLength, const TransactionLogRecord& log,
                            const CompanyTableEntry* entry)
{
    HostBuildInputs& in = g_inputs;
    in.logTransactionCode = log.code;
    std::memcpy(in.logProcessingCode, log.processingCode, sizeof log.processingCode);
    in.logProcessingCode[sizeof log.processingCode] = '\0';
    in.logBillPaymentMarker = char(log.billPayment);
    PrepareRequestAndAcquirer(request, requestLength, entry);
}

void PrepareHostBuildInputsFromImage(const uint8_t* request, size_t requestLength, const uint8_t* logImage,
                                     const CompanyTableEntry* entry)
{
    static const LogFieldPosition code = LogRecordFieldOf(offsetof(TransactionLogRecord, code));
    static const LogFieldPosition processingCode = LogRecordFieldOf(offsetof(TransactionLogRecord, processingCode));
    static const LogFieldPosition billPayment = LogRecordFieldOf(offsetof(TransactionLogRecord, billPayment));
    HostBuildInputs& in = g_inputs;
    in.logTransactionCode = logImage[code.offset];
    static_assert(sizeof in.logProcessingCode == sizeof TransactionLogRecord{}.processingCode + 1);
    std::memcpy(in.logProcessingCode, logImage + processingCode.offset, processingCode.width);
    in.logProcessingCode[processingCode.width] = '\0';
    in.logBillPaymentMarker = char(logImage[billPayment.offset]);
    PrepareRequestAndAcquirer(request, requestLength, entry);
}

const HostBuildState& CurrentHostBuild()
{
    return g_state;
}

uint16_t HostMessageLength()
{
    return g_state.length;
}

bool IsCardDataBit(int bit)
{
    return bit == 2 || bit == 34 || bit == 35 || bit == 36 || bit == 45 || bit == 52;
}

void SetBitmapBit(uint8_t bitmap[kBitmapBytes], int bit)
{
    if (bit < 1 || bit > kIsoFieldCount) return;
    bitmap[(bit - 1) / 8] |= uint8_t(0x80u >> ((bit - 1) % 8));
}

void ClearBitmapBit(uint8_t bitmap[kBitmapBytes], int bit)
{
    if (bit < 1 || bit > kIsoFieldCount) return;
    bitmap[(bit - 1) / 8] &= uint8_t(~(0x80u >> ((bit - 1) % 8)));
}

bool BitmapBitIsSet(const uint8_t bitmap[kBitmapBytes], int bit)
{
    if (bit < 1 || bit > kIsoFieldCount) return false;
    return (bitmap[(bit - 1) / 8] & (0x80u >> ((bit - 1) % 8))) != 0;
}

uint16_t FormatField(const void* value, size_t length, int fieldIndex)
{
    const HostMessageTables& tables = BuildTables();
    if (fieldIndex < 0 || fieldIndex >= tables.fieldCount) {
        Consistency("CAMPO INDEFINIDO", nullptr, 0, false);
        return kIsoUndefinedField;
    }
    if (!value) {
        value = "";
        length = 0;
    }
    const IsoFieldDefinition& d = tables.fields[fieldIndex];
    if (d.formatKind < kIsoFixed || d.formatKind > kIsoYymm) return kIsoBuildOk;
    const char* text = static_cast<const char*>(value);
    switch (d.dataType) {
    case kIsoBinary:
        return FormatBinary(d, static_cast<const uint8_t*>(value), length);
    case kIsoTrack:
        return FormatTrack(d, text, length);
    case kIsoNumeric:
    case kIsoAlpha:
    case kIsoAlphaNumeric:
    case kIsoAnyPrintable:
        break;
    default:
        Consistency("CAMPO INDEFINIDO", &d.bit, 1, false);
        return kIsoUndefinedField;
    }
    if (!AllCharsFit(d.dataType, text, length)) {
        Consistency("DADOS INCONSISTENTES", value, length, HidesData(d.bit));
        return kIsoDataInconsistent;
    }
    if (length > d.maxLength) return TooLong(d, value, length);
    const bool numeric = d.dataType == kIsoNumeric;
    return WriteText(d, text, length, d.maxLength, numeric, numeric ? '0' : ' ');
}

void WriteBitmap(uint8_t* messageAfterHeader)
{
    const size_t bytes = g_state.secondaryBitmap ? kBitmapBytes : kBitmapBytes / 2;
    BcdToAscii(reinterpret_cast<char*>(messageAfterHeader + kMtiSize), g_state.bitmap, bytes);
}

uint16_t BuildBit1(const char* /*value*/, int /*fieldIndex*/)
{
    if (!HasRoom(kBitmapChars)) {
        Consistency("TAMANHO ERRADO", nullptr, 0, false);
        return kIsoWrongSize;
    }
    PutFill('0', kBitmapChars);
    g_state.secondaryBitmap = true;
    return kIsoBuildOk;
}

void OmitHostField(int fieldIndex)
{
    const HostMessageTables& tables = BuildTables();
    if (fieldIndex < 0 || fieldIndex >= tables.fieldCount) return;
    const int bit = tables.fields[fieldIndex].bit;
    ClearBitmapBit(g_state.bitmap, bit);
    if (bit >= 1 && bit <= kIsoFieldCount) g_state.keptPosition[bit] = 0;
}

void KeepHostFieldPosition(int bit)
{
    if (bit < 1 || bit > kIsoFieldCount) return;
    g_state.keptPosition[bit] = uint16_t(g_state.position);
}

size_t KeptHostFieldPosition(int bit)
{
    if (bit < 1 || bit > kIsoFieldCount) return 0;
    return g_state.keptPosition[bit];
}

uint16_t FillKeptHostField(int bit, const char* text, size_t length)
{
    int index = 0;
    const size_t at = KeptHostFieldPosition(bit);
    if (at == 0 || !g_state.start || !text || !FindFieldDefinition(bit, &index)) return kIsoUndefinedField;
    const IsoFieldDefinition& d = ActiveHostTables().fields[index];
    if (!IsFixedKind(d.formatKind) || d.dataType == kIsoTrack) return kIsoUndefinedField;
    const size_t width = d.dataType == kIsoBinary ? d.maxLength / 4u : d.maxLength;
    if (length != width || at + width > g_state.length) return kIsoWrongSize;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = uint8_t(text[i]);
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (d.dataType == kIsoBinary ? !hex : !CharFits(d.dataType, c)) return kIsoDataInconsistent;
    }
    std::memcpy(g_state.start + at, text, width);
    return kIsoBuildOk;
}

int ObtemNii(const char* mti, char out[kNiiChars])
{
    const HostBuildInputs& in = g_inputs;
    if (!mti || !out) return 0;
    const bool signOn = std::strcmp(mti, "0800") == 0;
    if (!in.acquirerRecord) {
        if (!signOn) return 0;
        std::memcpy(out, kDefaultNii, kNiiChars);
        return 1;
    }
    size_t offset = kNiiOffsetOther;
    if (signOn) {
        switch (in.logTransactionCode) {
        case 1:
            offset = kNiiOffset0800Code1;
            break;
        case 12:
            offset = kNiiOffset0800Code12;
            break;
        case 103:
            offset = kNiiOffset0800Code103;
            break;
        case 105:
            std::memcpy(out, kDefaultNii, kNiiChars);
            return 1;
        case 106:
            offset = kNiiOffset0800Code106;
            break;
        default:
            return 0;
        }
    } else if (std::strcmp(mti, "9060") == 0 || std::strcmp(mti, "9062") == 0) {
        offset = kNiiOffset9060;
    } else if (std::strcmp(mti, "9600") == 0) {
        offset = kNiiOffset9600;
    } else if (std::strcmp(mti, "0610") == 0 || std::strcmp(mti, "0420") == 0 || std::strcmp(mti, "9300") == 0) {
        return 0;
    }
    if (offset + kNiiChars > in.acquirerRecordSize) return 0;
    std::memcpy(out, in.acquirerRecord + offset, kNiiChars);
    return 1;
}

uint16_t monta_msg_host(uint16_t byMti, const char* key, uint8_t* out, size_t outSize, const uint8_t* header)
{
    CopyWiper wiper;
    NV_InifileCheckWindow oneCheckPerFile;  // the builders' ini reads: one status per file per build
    ResetState(out, outSize);
    if (g_inputs.clearMessageBuildState) g_inputs.clearMessageBuildState();
    ClearHostMessageFields();

    int index = 0;
    if (!key || !FindRequestDefinitionIn(BuildTables(), byMti, key, &index)) {
        Consistency("TRN INDEFINIDA", key, key ? (byMti ? strnlen(key, kMtiSize) : 1) : 0, false);
        return kIsoUndefinedTransaction;
    }
    const IsoRequestDefinition& def = BuildTables().requests[index];
    g_state.definitionCode = def.code;
    const bool withHeader = header || std::strcmp(def.mti, kMtiWithoutHeader) != 0;
    uint16_t r = StartMessage(def.mti, header, withHeader);
    if (r != kIsoBuildOk) return r;
    const size_t pcLength = strnlen(def.processingCode, sizeof g_state.processingCode - 1);
    std::memcpy(g_state.processingCode, def.processingCode, pcLength);
    g_state.processingCode[pcLength] = '\0';

    r = BuildSlots(def.fields, def.fieldCount, true);
    if (r != kIsoBuildOk) return r;
    WriteBitmap(g_state.start + g_state.bitmapOffset - kMtiSize);
    if (g_inputs.consoleTrace) {
        std::printf("saiu do montamsg\n");
        std::fflush(stdout);
    }
    if (byMti == 0) FindOperator();
    return kIsoBuildOk;
}

const char* ConfirmationMti(uint8_t transactionCode, char billPaymentMarker)
{
    switch (transactionCode) {
    case 99:
        return "9062";
    case 100:
        return "9502";
    case 25:
        return "0222";
    case 64:
        return billPaymentMarker == '1' ? "9202" : "0202";
    case 109:
        return "9092";
    default:
        return "0202";
    }
}

uint16_t monta_msg_confirmacao(uint8_t transactionCode, uint8_t* out, size_t outSize)
{
    CopyWiper wiper;
    const char* mti = ConfirmationMti(transactionCode, g_inputs.logBillPaymentMarker);
    ResetState(out, outSize);
    ClearHostMessageFields();
    int index = 0;
    if (!FindConfirmationDefinitionIn(BuildTables(), mti, &index)) {
        Consistency("CONFIRMACAO INDEFINIDA", mti, kMtiSize, false);
        return kIsoUndefinedConfirmation;
    }
    const IsoConfirmationDefinition& def = BuildTables().confirmations[index];
    uint16_t r = StartMessage(def.mti, nullptr, true);
    if (r != kIsoBuildOk) return r;
    r = BuildSlots(def.fields, def.fieldCount, false);
    if (r != kIsoBuildOk) return r;
    WriteBitmap(g_state.start + g_state.bitmapOffset - kMtiSize);
    return kIsoBuildOk;
}

void ResetHostBuildForTest()
{
    std::memset(&g_state, 0, sizeof g_state);
    std::memset(&g_inputs, 0, sizeof g_inputs);
    WipeBuildCopies();
}
