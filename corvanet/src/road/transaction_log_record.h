// transaction_log_record.h - the module's two transaction-log records, their states and codes,
// and the log definition the module gives the transaction-log library (nbibllog.h) at start.
//
// Every transaction is one main record of 214 bytes and, except for openings (code 1) and table
// loads (code 12), one complement record of 324 bytes, kept by the library in its day files.
// Both are file formats: TransactionLogRecord and TransactionLogComplement name their fields,
// and EncodeLogRecord / DecodeLogRecord (and the complement's pair) move them to and from the
// byte image field by field at fixed offsets (16- and 32-bit numbers little-endian). Text fields
// are ASCII without terminators; a field narrower than its text is cut, a shorter text is
// followed by zero bytes. Bytes the structures do not name (the zero byte after a field, and the
// positions other units of the module fill) are kept in `image`: decoding copies the whole
// record there and encoding starts from it, so a record read, changed in one field and written
// back keeps every other byte as it was.
//
// Card data: the card number (main record, offset 57, 20 bytes) is the record's protected area:
// the library keeps it scrambled on disk and hands it back in clear. What the module puts there
// is already masked (MaskCardNumber): first six and last four digits, the rest '*'.
//
// Thread-safety: pure functions, except DefineLog (start-up, once) and the record filter, which
// reads the module id DefineLog stored.
#pragma once

#include <cstddef>
#include <cstdint>

struct ModuleTraits;

inline constexpr size_t kLogRecordSize = 214;
inline constexpr size_t kLogComplementSize = 324;
inline constexpr char kLogMainExtension[] = "dat";
inline constexpr int kLogLinkOffset = 197;
inline constexpr int kLogCardOffset = 57;
inline constexpr int kLogCardLength = 20;

// State byte (offset 29).
enum : uint8_t {
    kLogStateSent = 1,                 // sent to the host, no answer yet
    kLogStateAnswered = 2,             // answered, waiting for the terminal's confirmation
    kLogStateFinished = 4,             // confirmed, or not confirmed after a denial; undo records
    kLogStateFailed = 5,               // timed out, or not entered in the timeout table
    kLogStateUndone = 6,               // not confirmed after an approval, or undone: reversal recorded
    kLogStateOfflineStored = 33,       // approved offline, waiting for the terminal's confirmation
    kLogStateOfflineNotConfirmed = 34,
    kLogStateOfflineToSend = 35,       // waiting for the offline sender
    kLogStateOfflineSent = 36,         // sent by the offline sender, waiting for the answer
    kLogStatePendingConfirmed = 132,
    kLogStatePendingNotConfirmed = 134,
    kLogStateCancelled = 0x87,         // cancelled by an approved cancellation (its NSU at offset 201)
    kLogStateCreditUndone = 137,       // credit or cancellation undone by the terminal
};

// Internal transaction codes (offset 30) this unit knows by name.
enum : uint8_t {
    kLogCodeOpening = 1,
    kLogCodeReversal = 8,
    kLogCodeTableLoad = 12,
    kLogCodeElectronicUndo = 0x81,
    kLogCodeCardDeclinedAdvice = 0x82,
    kLogCodeOfflineApproved = 0x83,
};

// The pre-authorisation family's internal code: the request definition of a pre-authorisation.
inline constexpr uint8_t kInternalPreauthorisation = 18;

// The code a request is logged with: a pre-authorisation (internal code 18) by its own code, 16
// swiped or 17 keyed, which every later step (bit 61, the reversal's MTI, the confirmation, the
// undo, its cancellation) reads; any other request by its internal code.
uint8_t LoggedCodeOf(uint8_t internalCode, uint8_t transactionCode);
// The code a reply to the terminal carries for a logged record whose exchange had the given
// internal code: the pre-authorisation's 18, as the terminal sent it; otherwise the logged code.
uint8_t TerminalCodeOf(uint8_t loggedCode, uint8_t exchangeCode);

// The kinds that mark an original: each 0400 cancellation, at its approval, marks the transaction
// it cancels (0x87, its reference NSU the cancellation's), and gives it back (state 4, or the word
// it awaited: GivesOriginalBack) on every word or event that ends it undone: its terminal's
// non-confirmation (129/131: 6), pending non-confirmation (135: 134), undo (137), a start that
// finds it so, or a recovery that reverses it unanswered (6). One timed out or refused never
// marked its original; its confirmation (message 128, or 134 as pending) keeps the mark.
struct OriginalMarkingKind {
    uint8_t code;            // the cancellation
    const char* originals;   // the kinds it cancels
};
inline constexpr OriginalMarkingKind kOriginalMarkingKinds[] = {
    {26, "16 17 (pre-authorisation, by its authorisation code)"},
    {27, "25 (capture)"},
    {35, "32-47, 131 (debit sale)"},
    {54, "48-63, 131, 160-175 (credit sale)"},
    {55, "48-63, 131, 160-175 (credit sale, keyed)"},
    {58, "48-63, 160-175 (credit sale, by its NSU)"},
    {65, "64 (bill paid by card)"},
    {175, "160-163, 168, 169 (consumer-credit sale)"},
};

// The cancellation codes, the kinds that mark an original: 26, 27, 35, 54, 55, 58, 65, 175.
bool IsCancellationCode(uint8_t code);
// Whether a cancellation of the code, now in the state, has ended undone and gives its original
// back: 6 (not confirmed, or reversed unanswered), 134 (pending non-confirmation), 137 (undone by
// its terminal). Each way one ends undone reads this.
bool GivesOriginalBack(uint8_t state, uint8_t code);
// The credit and cancellation codes, finished at their answer (4) and still undone by their
// terminal: the pre-authorisation (16, 17) and every cancellation code.
bool IsCreditOrCancellationCode(uint8_t code);

// Main record (214 bytes). Offsets in the comments.
struct TransactionLogRecord {
    char terminalId[8];          //   0  (8: zero)
    char terminalNumber[3];      //   9  '#' and a 16-bit brand code once the card is known
    char nsu[6];                 //  12  given by the library on insert (18: zero)
    char hostNsu[9];             //  19  up to 9; key of the reprint database (28: zero)
    uint8_t state;               //  29
    uint8_t code;                //  30  internal transaction code
    char processingCode[6];      //  31  (37: zero)
    char responseCode[2];        //  38  "00" approved
    uint8_t originalCode;        //  40  reversal records: the original's transaction code
    char originalMti[4];         //  41  reversal records: the original's MTI
    char date[4];                //  45  MMDD, given on insert (49: zero)
    char time[6];                //  50  hhmmss, given on insert (56: zero)
    char cardNumber[20];         //  57  masked; the protected area
    char cashAmount[12];         //  80  (92: zero)
    char fee[9];                 //  93
    char amount[12];             // 112  (124: zero)
    char expiry[4];              // 125  YYMM (129: zero)
    char instalments[2];         // 130  (132: zero)
    char document[6];            // 133  (139: zero)
    uint8_t moduleId;            // 140
    char preDated[4];            // 141  MMDD (145: zero)
    uint8_t nid;                 // 146
    char authorisation[9];       // 147  up to 9; undo records: the undone NSU (156: zero)
    char firstSix[6];            // 157
    char establishment[15];      // 169  the module's block of the company record (184: zero)
    char company[8];             // 185  (193: zero)
    char entryMode[3];           // 194
    uint32_t complementLink;     // 197  little-endian, given by the library
    char referenceNsu[6];        // 201  the transaction cancelled or confirmed
    uint16_t interfaceVersion;   // 207  little-endian: header word 0 of the request
    uint8_t billPayment;         // 209  '1' for the 9200 registration, '0' otherwise
    uint8_t partialVoucher;      // 212
    uint8_t cashBack;            // 213
    uint8_t image[kLogRecordSize];  // the record as read: the bytes no field above names
};

// Complement record (324 bytes): the positions the module's units name so far.
struct TransactionLogComplement {
    char issuerName[20];         //   0
    uint8_t cancelledCode;       //  21  cancellations: the cancelled transaction's code
    char originalDateTime[10];   //  22  the original's MMDD and hhmmss
    char pinpadSerial[20];       //  32  up to 20 (bit 124)
    char issuerCode[2];          //  53
    char deviceData4[20];        //  55  "DPIN:" device data 4, blanks when absent
    char planData[20];           //  82  up to 20 (bit 62)
    char operatorCode[20];       // 103  "OPR:"
    char billKind;               // 123  bill payments: the bar-code kind sent in bit 48
    char billBarCode[25];        // 124  and its bar code: 0xFF, then 24 BCD bytes padded with 'F'
    uint32_t receiptPosition;    // 174  little-endian; byte position in the day's ticket log, 0 none
    char currency[3];            // 210  bit 49
    char hostAmount[12];         // 214
    char cashBit54[20];          // 227
    char bit47Sub003First[9];    // 248
    char bit47Sub003Second[9];   // 258
    uint8_t offlineOriginalCode; // 268  the service's code before 0x83 or 0x82
    char chipResult[4];          // 269
    char chipExtraCodes[2];      // 278
    char cardSequence[3];        // 307  bit 23
    char debitBlock[2];          // 310
    uint8_t emvPending;          // 321  1 while EMV results wait to be sent
    uint8_t image[kLogComplementSize];
};

// One named field of a record: where it lies and how wide it is (for tools and tests).
struct LogFieldPosition {
    const char* name;
    size_t offset;
    size_t width;
};
// The named fields of each record in offset order; *count gets the number of entries.
const LogFieldPosition* LogRecordFields(size_t* count);
const LogFieldPosition* LogComplementFields(size_t* count);

// The place in the record image of the field at structure offset member (offsetof of a
// TransactionLogRecord / TransactionLogComplement member): its offset and width, and a null name
// when no field of the structure starts there. A text or byte field is the same bytes in the
// structure and in the image, so a change of one field can be made in the image alone.
LogFieldPosition LogRecordFieldOf(size_t member);
LogFieldPosition LogComplementFieldOf(size_t member);

void EncodeLogRecord(const TransactionLogRecord& record, uint8_t out[kLogRecordSize]);
void DecodeLogRecord(const uint8_t in[kLogRecordSize], TransactionLogRecord* record);
void EncodeLogComplement(const TransactionLogComplement& complement, uint8_t out[kLogComplementSize]);
void DecodeLogComplement(const uint8_t in[kLogComplementSize], TransactionLogComplement* complement);

// A text into a fixed field: at most width characters, the rest of the field zero bytes.
void SetLogText(char* field, size_t width, const char* text);
// A request the host never answered, taken as approved and undone (response "00", state 6): what
// a start-up makes of it before its reversal goes on record beside it.
void TakeAsApprovedAndUndone(uint8_t main[kLogRecordSize]);
// The field as a zero-terminated text (out holds width + 1 bytes; it stops at the first zero).
void LogTextOf(const char* field, size_t width, char* out);

// The bytes of the main record that the library and the module's readers look at directly.
inline constexpr size_t kLogOffsetNsu = 12;
inline constexpr size_t kLogOffsetHostNsu = 19;
inline constexpr size_t kLogOffsetState = 29;
inline constexpr size_t kLogOffsetCode = 30;
inline constexpr size_t kLogOffsetResponse = 38;
inline constexpr size_t kLogOffsetDate = 45;
inline constexpr size_t kLogOffsetTime = 50;
inline constexpr size_t kLogOffsetModuleId = 140;
inline constexpr size_t kLogOffsetAuthorisation = 147;
inline constexpr size_t kLogOffsetReferenceNsu = 201;
// The complement's day (MMDD) of the transaction a cancellation cancelled or a reversal reverses.
inline constexpr size_t kComplementOffsetOriginalDate = 22;

// The record filter of the definition: nonzero when the main record has a complement record -
// a record of this module (module byte = the module id of the definition) whose transaction code
// is neither 1 nor 12, nor 0x81: electronic-undo records are inserted without a complement, and a
// record the filter claims a complement for while its link is 0 could not be read back.
int LogRecordHasComplement(const void* mainRecord);

// A result of a read of the log by NSU that says the record is not there: 1 (no such record),
// no file of that day, a date or company code that names no file. Any other non-zero result is a
// log that could not be read, which says nothing about the record.
bool LogReadNotFound(int rc);
// A read that failed without telling whether the record is there (neither 0 nor "not found").
inline bool LogReadFailed(int rc)
{
    return rc != 0 && !LogReadNotFound(rc);
}

// The mirror areas of the complement, per build: the first firstLength bytes, and, when
// extraLength is positive, extraLength bytes from extraOffset.
struct TransactionLogTraits {
    int32_t mirrorFirstLength;
    int32_t mirrorExtraOffset;
    int32_t mirrorExtraLength;
};
// Layout L0503: the first 82 bytes and the 10 from offset 150.
inline constexpr TransactionLogTraits kL0503LogTraits = {82, 150, 10};
// Layout L0502: the first 82 bytes only.
inline constexpr TransactionLogTraits kL0502LogTraits = {82, 0, 0};
const TransactionLogTraits& CorvanetL0503LogTraits();

// Defines the log ("dat", 214, the module id as "%03d", 324, link 197, the record filter, the
// module id, protected area 57/20) and its mirror areas. 0 done, 1 refused (the library's
// answer). DefineLog is the start-up step: on refusal it writes the operator message
// "Erro na definicao da Log" and ends the process with exit code 1.
int DefineModuleLog(int32_t moduleId, const TransactionLogTraits& traits);
void DefineLog(const ModuleTraits& traits);

// The six-digit NSU text: the leading '0's of text dropped, the rest right-aligned in six
// '0'-filled digits (only its last six characters when longer). out holds 7 bytes.
void ToSixDigits(const char* text, char out[7]);

// Masks a card number for the log in place (text of length characters): 10 characters or fewer
// stay; a 19-character number ending in "000" of an issuer whose code starts with "19" has its
// characters 7 to 12 replaced by '*'; any other keeps its first 6 and last 4 characters and has
// the rest replaced by '*'. issuerCode may be null.
void MaskCardNumber(char* text, size_t length, const char* issuerCode);
// Puts the card number (up to '=' or the end, at most 20 characters) into the record, masked.
void SetLogCardNumber(TransactionLogRecord* record, const char* cardText, const char* issuerCode);
// The same in a record image, in place (the other bytes untouched).
void SetLogCardNumberInImage(uint8_t image[kLogRecordSize], const char* cardText, const char* issuerCode);
// The record's card number as a receipt shows it when it has no other: every character but the
// last four as '*' ("" when the record has none).
void ReceiptCardOf(const TransactionLogRecord& record, char out[21]);
