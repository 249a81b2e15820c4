// transaction_log_record.cpp - layouts of the transaction-log records, the module's log
// definition and the small text rules of the log's fields.
#include "transaction_log_record.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "module_traits.h"
#include "nbibllog.h"
#include "nv_atomic.h"
#include "nv_memory.h"
#include "nv_result.h"
#include "trace_routing.h"

namespace {

const char kTraceId[] = "corvanet/log";

// The kind decides whether bytes are copied as they stand (kText, kByte) or converted between a
// native integer and little-endian file order (kLe16, kLe32).
enum class FieldKind : uint8_t { kText, kByte, kLe16, kLe32 };

// One field: its place in the file and its member in the structure.
struct FieldSpec {
    LogFieldPosition position;
    FieldKind kind;
    size_t member;  // offsetof in the structure
};

// A text field takes its file width from sizeof the member, so enlarging a char array in the
// structure also enlarges its span in the file and can run into the next offset. The numeric
// macros fix the width at 1, 2 or 4 bytes, which has to agree with the member's type.
#define TEXT(S, name, at) {{#name, at, sizeof(S::name)}, FieldKind::kText, offsetof(S, name)}
#define BYTE(S, name, at) {{#name, at, 1}, FieldKind::kByte, offsetof(S, name)}
#define LE16(S, name, at) {{#name, at, 2}, FieldKind::kLe16, offsetof(S, name)}
#define LE32(S, name, at) {{#name, at, 4}, FieldKind::kLe32, offsetof(S, name)}

using R = TransactionLogRecord;
// Encoding, decoding and the position lookups all read this table, so a member left out of it is
// neither loaded from nor stored to the file. Entries stay in offset order because LogRecordFields
// hands them out in table order.
const FieldSpec kRecordFields[] = {
    TEXT(R, terminalId, 0),      TEXT(R, terminalNumber, 9), TEXT(R, nsu, 12),
    TEXT(R, hostNsu, 19),        BYTE(R, state, 29),         BYTE(R, code, 30),
    TEXT(R, processingCode, 31), TEXT(R, responseCode, 38),  BYTE(R, originalCode, 40),
    TEXT(R, originalMti, 41),    TEXT(R, date, 45),          TEXT(R, time, 50),
    TEXT(R, cardNumber, 57),     TEXT(R, cashAmount, 80),    TEXT(R, fee, 93),
    TEXT(R, amount, 112),        TEXT(R, expiry, 125),       TEXT(R, instalments, 130),
    TEXT(R, document, 133),      BYTE(R, moduleId, 140),     TEXT(R, preDated, 141),
    BYTE(R, nid, 146),           TEXT(R, authorisation, 147), TEXT(R, firstSix, 157),
    TEXT(R, establishment, 169), TEXT(R, company, 185),      TEXT(R, entryMode, 194),
    LE32(R, complementLink, 197), TEXT(R, referenceNsu, 201), LE16(R, interfaceVersion, 207),
    BYTE(R, billPayment, 209),   BYTE(R, partialVoucher, 212), BYTE(R, cashBack, 213),
};

using C = TransactionLogComplement;
const FieldSpec kComplementFields[] = {
    TEXT(C, issuerName, 0),          BYTE(C, cancelledCode, 21),     TEXT(C, originalDateTime, 22),
    TEXT(C, pinpadSerial, 32),       TEXT(C, issuerCode, 53),        TEXT(C, deviceData4, 55),
    TEXT(C, planData, 82),           TEXT(C, operatorCode, 103),     BYTE(C, billKind, 123),
    TEXT(C, billBarCode, 124),       LE32(C, receiptPosition, 174),
    TEXT(C, currency, 210),          TEXT(C, hostAmount, 214),       TEXT(C, cashBit54, 227),
    TEXT(C, bit47Sub003First, 248),  TEXT(C, bit47Sub003Second, 258), BYTE(C, offlineOriginalCode, 268),
    TEXT(C, chipResult, 269),        TEXT(C, chipExtraCodes, 278),   TEXT(C, cardSequence, 307),
    TEXT(C, debitBlock, 310),        BYTE(C, emvPending, 321),
};

#undef TEXT
#undef BYTE
#undef LE16
#undef LE32

constexpr size_t kRecordFieldCount = sizeof kRecordFields / sizeof kRecordFields[0];
constexpr size_t kComplementFieldCount = sizeof kComplementFields / sizeof kComplementFields[0];

// The specs carry more than a LogFieldPosition, so the public field lists need arrays of their
// own. Positions fills them on each call with the same values, and callers get a pointer to this
// static storage.
LogFieldPosition g_recordPositions[kRecordFieldCount];
LogFieldPosition g_complementPositions[kComplementFieldCount];

const LogFieldPosition* Positions(const FieldSpec* specs, size_t count, LogFieldPosition* out)
{
    for (size_t i = 0; i < count; ++i) out[i] = specs[i].position;
    return out;
}

// Writes only the bytes named in the table; the caller must have filled out beforehand, since the
// gaps between fields are left as they are.
void EncodeFields(const FieldSpec* specs, size_t count, const uint8_t* structure, uint8_t* out)
{
    for (size_t i = 0; i < count; ++i) {
        const FieldSpec& f = specs[i];
        const uint8_t* from = structure + f.member;
        uint8_t* to = out + f.position.offset;
        switch (f.kind) {
        case FieldKind::kText:
        case FieldKind::kByte:
            std::memcpy(to, from, f.position.width);
            break;
        case FieldKind::kLe16: {
            // memcpy reads the member without alignment or aliasing trouble from a plain byte
            // pointer. The shifts then put the low byte first whatever the host's byte order:
            // 0x1234 is stored as 34 12.
            uint16_t v;
            std::memcpy(&v, from, sizeof v);
            to[0] = uint8_t(v);
            to[1] = uint8_t(v >> 8);
            break;
        }
        case FieldKind::kLe32: {
            uint32_t v;
            std::memcpy(&v, from, sizeof v);
            for (int b = 0; b < 4; ++b) to[b] = uint8_t(v >> (8 * b));
            break;
        }
        }
    }
}

// Mirror of EncodeFields: it sets the named members only, so the structure's image member has to
// be filled separately by the caller.
void DecodeFields(const FieldSpec* specs, size_t count, const uint8_t* in, uint8_t* structure)
{
    for (size_t i = 0; i < count; ++i) {
        const FieldSpec& f = specs[i];
        const uint8_t* from = in + f.position.offset;
        uint8_t* to = structure + f.member;
        switch (f.kind) {
        case FieldKind::kText:
        case FieldKind::kByte:
            std::memcpy(to, from, f.position.width);
            break;
        case FieldKind::kLe16: {
            const uint16_t v = uint16_t(from[0] | (from[1] << 8));
            std::memcpy(to, &v, sizeof v);
            break;
        }
        case FieldKind::kLe32: {
            // Each byte is widened to uint32_t before shifting, so a top byte of 0x80 or more does
            // not shift into the sign bit of an int.
            const uint32_t v = uint32_t(from[0]) | uint32_t(from[1]) << 8 | uint32_t(from[2]) << 16 |
                               uint32_t(from[3]) << 24;
            std::memcpy(to, &v, sizeof v);
            break;
        }
        }
    }
}

// Module id of the definition, read by the record filter on any thread.
volatile int32_t g_filterModuleId = -1;

}  // namespace

// 16 and 17 are tested by hand because they cancel nothing and so have no entry in
// kOriginalMarkingKinds.
bool IsCreditOrCancellationCode(uint8_t code)
{
    return code == 16 || code == 17 || IsCancellationCode(code);
}

uint8_t LoggedCodeOf(uint8_t internalCode, uint8_t transactionCode)
{
    // Both conditions are needed: internal code 18 with transaction code 17 is logged as 17, while
    // 18 with any code other than 16 or 17 stays 18.
    const bool preauthorisation =
        internalCode == kInternalPreauthorisation && (transactionCode == 16 || transactionCode == 17);
    return preauthorisation ? transactionCode : internalCode;
}

uint8_t TerminalCodeOf(uint8_t loggedCode, uint8_t exchangeCode)
{
    // Undoes LoggedCodeOf for the reply: logged 17 with exchange code 18 gives 18, but logged 17
    // with another exchange code stays 17.
    const bool preauthorisation =
        exchangeCode == kInternalPreauthorisation && (loggedCode == 16 || loggedCode == 17);
    return preauthorisation ? exchangeCode : loggedCode;
}

// The table is the single list of cancellations, so an entry added there also changes the answers
// of GivesOriginalBack and IsCreditOrCancellationCode.
bool IsCancellationCode(uint8_t code)
{
    for (const OriginalMarkingKind& k : kOriginalMarkingKinds)
        if (k.code == code) return true;
    return false;
}

bool GivesOriginalBack(uint8_t state, uint8_t code)
{
    const bool endedUndone =
        state == kLogStateUndone || state == kLogStatePendingNotConfirmed || state == kLogStateCreditUndone;
    return endedUndone && IsCancellationCode(code);
}

const LogFieldPosition* LogRecordFields(size_t* count)
{
    if (count) *count = kRecordFieldCount;
    return Positions(kRecordFields, kRecordFieldCount, g_recordPositions);
}

const LogFieldPosition* LogComplementFields(size_t* count)
{
    if (count) *count = kComplementFieldCount;
    return Positions(kComplementFields, kComplementFieldCount, g_complementPositions);
}

namespace {

// Matches the exact start of a member; an offset inside a field finds nothing and yields a null
// name with offset and width 0, which a caller must not take for a field at offset 0.
LogFieldPosition FieldOf(const FieldSpec* specs, size_t count, size_t member)
{
    for (size_t i = 0; i < count; ++i)
        if (specs[i].member == member) return specs[i].position;
    return {nullptr, 0, 0};
}

}  // namespace

LogFieldPosition LogRecordFieldOf(size_t member)
{
    return FieldOf(kRecordFields, kRecordFieldCount, member);
}

LogFieldPosition LogComplementFieldOf(size_t member)
{
    return FieldOf(kComplementFields, kComplementFieldCount, member);
}

void EncodeLogRecord(const TransactionLogRecord& record, uint8_t out[kLogRecordSize])
{
    // The image goes in first and the named fields over it; the reverse order would overwrite
    // changed members with the old bytes. A record built from nothing therefore needs its image
    // set to defined bytes before it is encoded.
    std::memcpy(out, record.image, kLogRecordSize);
    EncodeFields(kRecordFields, kRecordFieldCount, reinterpret_cast<const uint8_t*>(&record), out);
}

void DecodeLogRecord(const uint8_t in[kLogRecordSize], TransactionLogRecord* record)
{
    std::memcpy(record->image, in, kLogRecordSize);
    DecodeFields(kRecordFields, kRecordFieldCount, in, reinterpret_cast<uint8_t*>(record));
}

void EncodeLogComplement(const TransactionLogComplement& complement, uint8_t out[kLogComplementSize])
{
    std::memcpy(out, complement.image, kLogComplementSize);
    EncodeFields(kComplementFields, kComplementFieldCount, reinterpret_cast<const uint8_t*>(&complement), out);
}

void DecodeLogComplement(const uint8_t in[kLogComplementSize], TransactionLogComplement* complement)
{
    std::memcpy(complement->image, in, kLogComplementSize);
    DecodeFields(kComplementFields, kComplementFieldCount, in, reinterpret_cast<uint8_t*>(complement));
}

// A text that fills the field leaves no terminator, so fields are read back through LogTextOf.
// With width 6, "123" becomes three digits and three zero bytes; a null or empty text clears the
// whole field.
void SetLogText(char* field, size_t width, const char* text)
{
    size_t n = 0;
    if (text)
        while (n < width && text[n]) ++n;
    // The check keeps a null text away from memcpy, where a null source is not allowed even for
    // zero bytes.
    if (n) std::memcpy(field, text, n);
    std::memset(field + n, 0, width - n);
}

void TakeAsApprovedAndUndone(uint8_t main[kLogRecordSize])
{
    TransactionLogRecord r;
    DecodeLogRecord(main, &r);
    SetLogText(r.responseCode, sizeof r.responseCode, "00");
    r.state = kLogStateUndone;
    EncodeLogRecord(r, main);
    // The local copy holds the whole decoded record, card field included, so it is wiped before
    // the stack space is reused.
    NV_MemWipe(&r, sizeof r);
}

void LogTextOf(const char* field, size_t width, char* out)
{
    size_t n = 0;
    while (n < width && field[n]) ++n;
    std::memcpy(out, field, n);
    out[n] = '\0';
}

bool LogReadNotFound(int rc)
{
    return rc == 1 || rc == -NV_ENOENT || rc == NV_EINVAL || rc == -NV_EINVAL;
}

// Handed to the log library as a callback by DefineModuleLog, so it works on the raw record bytes
// without decoding them.
int LogRecordHasComplement(const void* mainRecord)
{
    if (!mainRecord) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(mainRecord);
    const int32_t id = NV_AtomicLoad(&g_filterModuleId);
    // A negative id means no definition has been made yet, and then no record is claimed. The
    // record keeps its module id in one byte, so only the low byte of the id is compared.
    if (id < 0 || p[kLogOffsetModuleId] != uint8_t(id)) return 0;
    const uint8_t code = p[kLogOffsetCode];
    return code != kLogCodeOpening && code != kLogCodeTableLoad && code != kLogCodeElectronicUndo;
}

const TransactionLogTraits& CorvanetL0503LogTraits()
{
    return kL0503LogTraits;
}

int DefineModuleLog(int32_t moduleId, const TransactionLogTraits& traits)
{
    // The upper limit keeps the "%03d" extension at three digits, which with the terminator
    // exactly fills the four-byte buffer: module 7 gives "007".
    if (moduleId < 0 || moduleId > 999) return 1;
    // Stored before the filter is handed to the library, so the filter already knows its module
    // from its first call.
    NV_AtomicStore(&g_filterModuleId, moduleId);
    char complementExtension[4];
    std::snprintf(complementExtension, sizeof complementExtension, "%03d", int(moduleId));
    const int rc = DefineEstruturaLogTarvo(kLogMainExtension, int(kLogRecordSize), complementExtension,
                                           int(kLogComplementSize), kLogLinkOffset, LogRecordHasComplement,
                                           moduleId, kLogCardOffset, kLogCardLength, 0, 0);
    if (rc != 0) return 1;
    // Each argument list closes with 0: L0503 passes 82, 150, 10, 0 and L0502 passes 82, 0. The
    // extra area is left out when its length is not positive.
    if (traits.mirrorExtraLength > 0)
        DefineLogAreas(traits.mirrorFirstLength, traits.mirrorExtraOffset, traits.mirrorExtraLength, 0);
    else
        DefineLogAreas(traits.mirrorFirstLength, 0);
    return 0;
}

// Returns only when the log is defined. A build whose traits name no log layout gets L0503.
void DefineLog(const ModuleTraits& traits)
{
    const TransactionLogTraits& log = traits.log ? *traits.log : CorvanetL0503LogTraits();
    if (DefineModuleLog(traits.moduleId, log) == 0) return;
    WriteFrontEndMessage(kTraceId, "DefineLog", __FILE__, __LINE__, "Erro na definicao da Log");
    std::fprintf(stderr, "Erro na definicao da Log\n");
    std::fflush(stderr);
    std::exit(1);
}

// "42" gives "000042", and "0001234567" first loses its zeros and then its leading 1, giving
// "234567". Null, empty and all-zero texts give "000000". Characters are not checked to be digits.
void ToSixDigits(const char* text, char out[7])
{
    std::memset(out, '0', 6);
    out[6] = '\0';
    if (!text) return;
    while (*text == '0') ++text;
    size_t n = std::strlen(text);
    if (n > 6) {
        text += n - 6;
        n = 6;
    }
    std::memcpy(out + 6 - n, text, n);
}

void MaskCardNumber(char* text, size_t length, const char* issuerCode)
{
    // Up to 10 characters there is nothing between the first six and last four, and the
    // subtraction below would wrap for shorter lengths.
    if (!text || length <= 10) return;
    // Under the general rule such a number would show only one digit beside the closing "000".
    // Masking just characters 7 to 12 keeps the four digits before "000" readable, as on a
    // 16-digit number.
    if (length == 19 && std::memcmp(text + 16, "000", 3) == 0 && issuerCode && issuerCode[0] == '1' &&
        issuerCode[1] == '9') {
        std::memset(text + 6, '*', 6);
        return;
    }
    std::memset(text + 6, '*', length - 10);
}

namespace {
// Masking happens in a local buffer, so the caller's text is unchanged and the field receives the
// number only after MaskCardNumber has run. The copy stops at '=' so that the last four characters
// kept are those of the card number and not of the data after it.
void SetMaskedCard(char* field, size_t width, const char* cardText, const char* issuerCode)
{
    char card[kLogCardLength + 1] = {};
    size_t n = 0;
    if (cardText)
        while (n < size_t(kLogCardLength) && cardText[n] && cardText[n] != '=') {
            card[n] = cardText[n];
            ++n;
        }
    MaskCardNumber(card, n, issuerCode);
    SetLogText(field, width, card);
    std::memset(card, 0, sizeof card);
}
}  // namespace

void ReceiptCardOf(const TransactionLogRecord& record, char out[21])
{
    LogTextOf(record.cardNumber, sizeof record.cardNumber, out);
    const size_t n = std::strlen(out);
    // Written as i + 4 < n because n - 4 would wrap for short texts; with four characters or fewer
    // nothing is replaced. A 16-character number gets twelve '*' and its last four.
    for (size_t i = 0; i + 4 < n; ++i) out[i] = '*';
}

void SetLogCardNumber(TransactionLogRecord* record, const char* cardText, const char* issuerCode)
{
    SetMaskedCard(record->cardNumber, sizeof record->cardNumber, cardText, issuerCode);
}

void SetLogCardNumberInImage(uint8_t image[kLogRecordSize], const char* cardText, const char* issuerCode)
{
    // The position comes from the field table, so it follows any change of layout. SetMaskedCard
    // zero-fills the rest of the field, so a shorter number leaves nothing of the earlier one
    // behind.
    const LogFieldPosition p = LogRecordFieldOf(offsetof(TransactionLogRecord, cardNumber));
    SetMaskedCard(reinterpret_cast<char*>(image + p.offset), p.width, cardText, issuerCode);
}
