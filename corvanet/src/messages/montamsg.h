// montamsg.h - the host request builder: turns the transaction being processed into one host
// message (monta_msg_host) or the confirmation advice that follows an approved transaction
// (monta_msg_confirmacao), both driven by the tables of montamsg_tables.h.
//
// Wire layout (ASCII unless said otherwise):
//   offset 0  3        header: the network identifier (NII), 6 hexadecimal digits packed two per
//                      byte ("000050" gives 00 00 50); absent for MTI "0610"
//          3  4        MTI (offset 0 without header)
//         +4  16 / 32  bitmap as upper-case hexadecimal text; 32 characters when bit 1 (the
//                      secondary bitmap) is set, which every table definition does
//       +16/32 ...     the fields in ascending bit order, each formatted by FormatField
// Bitmap bit n (1..128) is bit 7 - (n-1) mod 8 of byte (n-1)/8, most significant bit first.
//
// What the builder reads of the transaction is the HostBuildInputs record below: the terminal's
// request, the few values of the log record in preparation that choose the NII and the "OPR:"
// search, the establishment's Acquirer record, and the hooks of the card-data checks. It is the
// narrow view of the transaction context that the request routing will own: the routing fills
// it before each build (PrepareHostBuildInputs for the request, log and establishment parts)
// and adds to it, rather than beside it, what later builders need. The field builders read the
// rest of the transaction context themselves.
//
// Bounds: every write is checked against the caller's buffer (and the 16-bit message length)
// and every value against its field's data type and maximum before a byte is written; a value
// or message that does not fit is refused with kIsoWrongSize ("TAMANHO ERRADO"), a character
// outside the type with kIsoDataInconsistent. A request field without terminator is handed to
// its builder as a terminated copy; the request is never read past its received length.
//
// Card data: bits 2, 34, 35, 36, 45 and 52 are recorded in the thread's host sensitive-field
// list (MarkHostMessageField) as they are written, so the audit copy of the message masks them
// (a clear card number keeps its first 6 and last 4 digits); consistency messages show those
// fields, and the private bits 47 and 48 (security codes, PIN blocks, key blocks), as "**" only. The request-field copy and the track work area are wiped after use.
//
// Thread-safety: the build state and the inputs are module-wide and not re-entrant; every call
// here runs with the module mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "field_builders.h"
#include "montamsg_tables.h"
#include "pos_message.h"

inline constexpr size_t kHostHeaderSize = 3;
inline constexpr size_t kMtiSize = 4;
inline constexpr size_t kBitmapChars = 16;
inline constexpr size_t kBitmapBytes = 16;
inline constexpr size_t kNiiChars = 6;
inline constexpr char kMtiWithoutHeader[] = "0610";
inline constexpr char kDefaultNii[] = "000050";
inline constexpr uint16_t kOprSearchMinVersion = 518;
inline constexpr char kOprTag[] = "OPR:";
inline constexpr char kBuilderAuditId[] = "corvanet/montamsg";
inline constexpr size_t kHostMessageLengthMax = 0xFFFF;

// Offsets of the NII texts in the establishment's first Acquirer record.
inline constexpr size_t kNiiOffsetOther = 80;         // every other MTI
inline constexpr size_t kNiiOffset0800Code12 = 86;
inline constexpr size_t kNiiOffset9600 = 92;
inline constexpr size_t kNiiOffset9060 = 104;         // also 9062
inline constexpr size_t kNiiOffset0800Code103 = 110;
inline constexpr size_t kNiiOffset0800Code106 = 116;
inline constexpr size_t kNiiOffset0800Code1 = 128;

// What the builder reads of the transaction being processed (see above).
struct HostBuildInputs {
    // The terminal's request: 30-byte header (word 0 the interface version) and the variable
    // part of zero-terminated "TAG:value" texts. requestLength is the number of bytes received.
    const uint8_t* request;
    size_t requestLength;
    // The log record in preparation.
    uint8_t logTransactionCode;
    char logProcessingCode[7];
    char logBillPaymentMarker;          // main-record byte 209: '1' for a bill payment
    // The establishment's first Acquirer record of its loaded host tables; null when none.
    const uint8_t* acquirerRecord;
    size_t acquirerRecordSize;
    // Card data of the track formatter.
    bool issuerChecksExpiry;            // the card's issuer record asks for the expiry check
    const char* encryptedTrack2;        // the "TR2CRP:" value, or null / empty
    // 1 when the card is not expired by its YYMM (4 characters); null: no date check.
    int (*checkCardExpiry)(const char* yymm);
    // Takes the card number of the track (not terminated): the log record keeps it masked, the
    // module its clear copy. Null: nobody keeps it.
    void (*keepCardNumber)(const char* cardNumber, size_t length);
    // The per-message state of the field builders, reset before every build; may be null.
    void (*clearMessageBuildState)();
    bool consoleTrace;                  // print "saiu do montamsg"
};
HostBuildInputs& CurrentHostBuildInputs();

struct TransactionLogRecord;  // transaction_log_record.h
struct CompanyTableEntry;     // company_entry.h
// Fills the request, log and Acquirer parts of the inputs from the module's records: the
// request as received, the log record in preparation (decoded) and the establishment entry
// (its first Acquirer record when its tables are loaded; null entry: none). The card-data
// hooks, the build-state reset and the trace switch are left as they are.
void PrepareHostBuildInputs(const uint8_t* request, size_t requestLength, const TransactionLogRecord& log,
                            const CompanyTableEntry* entry);
// The same from the log record's image (its code, processing code and bill-payment marker are
// read in place).
void PrepareHostBuildInputsFromImage(const uint8_t* request, size_t requestLength, const uint8_t* logImage,
                                     const CompanyTableEntry* entry);

// The build state (module-wide, reset at the start of every build).
struct HostBuildState {
    uint8_t* start;               // message start: the caller's buffer
    size_t capacity;              // bytes the build may write (buffer size, at most 65535)
    size_t position;              // next write offset
    uint16_t length;              // bytes written, header, MTI and bitmap included
    uint8_t bitmap[kBitmapBytes];
    bool secondaryBitmap;
    size_t bitmapOffset;          // offset of the bitmap text
    char processingCode[7];       // the selected definition's ("" for none)
    uint8_t definitionCode;       // the selected definition's internal code
    uint16_t interfaceVersion;    // word 0 of the request header
    size_t cursor;                // offset in the request of the next request field
    const char* oprValue;         // the request's "OPR:" value, or null
    uint16_t keptPosition[kIsoFieldCount + 1];  // by bit: data offset of a field filled in later
};
const HostBuildState& CurrentHostBuild();

// Builds the host request of the definition found by internal code (byMti 0: key[0]) or by MTI
// (key's first 4 characters) into out (outSize bytes). header, when given, supplies the 3 header
// bytes verbatim. 0 = built (length: HostMessageLength()); 2 no definition ("TRN INDEFINIDA"),
// 3 a bit without definition, 4 no NII (audit text "Erro ObtemNii <MTI>"), 5 / 6 from the
// formatters, or the refusal of a field builder (audit record 'E' "Erro montamsg bit: <n>").
uint16_t monta_msg_host(uint16_t byMti, const char* key, uint8_t* out, size_t outSize, const uint8_t* header);
// The confirmation advice for the transaction code: 99 "9062", 100 "9502", 25 "0222", 64 "9202"
// with the log's bill-payment marker '1', 109 "9092", all others "0202". 0 = built, 9 no
// definition, 4 no NII, 3, 5, 6 or a builder's result (no audit record).
uint16_t monta_msg_confirmacao(uint8_t transactionCode, uint8_t* out, size_t outSize);
// The MTI monta_msg_confirmacao uses for the code and marker.
const char* ConfirmationMti(uint8_t transactionCode, char billPaymentMarker);
// Length of the last message built.
uint16_t HostMessageLength();

// Appends value (length bytes) as the field of the definition at fieldIndex, formatted by its
// format kind and data type. 0, or 3 / 5 / 6 (see above). Used by every field builder.
uint16_t FormatField(const void* value, size_t length, int fieldIndex);
// Writes the bitmap text (16 or 32 characters) after the MTI; messageAfterHeader points at the
// MTI. The build calls it itself at the end.
void WriteBitmap(uint8_t* messageAfterHeader);
// The bit-1 builder: reserves the 16 characters of the secondary bitmap and sets its flag.
uint16_t BuildBit1(const char* value, int fieldIndex);
// A builder leaving its bit out: clears the bit (and any position kept for it).
void OmitHostField(int fieldIndex);
// Keeps the current write position as the data position of bit, for FillKeptHostField.
void KeepHostFieldPosition(int bit);
// The kept data offset of bit in the last message, 0 when none.
size_t KeptHostFieldPosition(int bit);
// Writes text over the kept field of bit in the last message built (the NSU, time and date the
// log insertion allocates). The field must be of a fixed kind and text exactly its width, in
// its data type's characters: 0, 3 (nothing kept, bad bit), 5 or 6.
uint16_t FillKeptHostField(int bit, const char* text, size_t length);

// The NII for the MTI (6 characters, not terminated) from the inputs: 1 found, 0 not.
int ObtemNii(const char* mti, char out[kNiiChars]);

// Bitmap helpers (bit 1..128).
void SetBitmapBit(uint8_t bitmap[kBitmapBytes], int bit);
void ClearBitmapBit(uint8_t bitmap[kBitmapBytes], int bit);
bool BitmapBitIsSet(const uint8_t bitmap[kBitmapBytes], int bit);

// True for the bits that carry card data (masked in dumps and the audit copy).
bool IsCardDataBit(int bit);

// Tests only: build state and inputs back to zero.
void ResetHostBuildForTest();
