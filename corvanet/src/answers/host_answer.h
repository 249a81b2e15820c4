// host_answer.h - every message the acquirer's host sends to the module enters here: the answer
// is split into its fields by the field-definition table (montamsg_tables.h), its MTI selects an
// entry of the response table, the exchange waiting for it is found in the timeout table by NSU
// (bit 11) and establishment code (bit 42), the transaction-log record of the request is read,
// the captures of the entry copy the interesting fields into the log record and the response
// work area, and the entry's handler (host_answer_reply.h, or a unit reached through
// host_answer_hooks.h) decides what the answer means.
//
// Wire form of an answer: an optional 3-byte header (absent when the first three bytes are ASCII
// digits; three EBCDIC digits are turned into ASCII in place and count as no header), the MTI
// (4 characters), the bitmap as 16 hexadecimal characters (32 when bit 1 is set) and the fields
// in bit order: fixed fields at their length (binary ones as hexadecimal text, max bits / 4
// characters), LLVAR and LLLVAR fields behind 2 or 3 decimal length digits. The last bit of the
// bitmap (64 or 128) is never split.
//
// Safety: the host is outside the system. Every length prefix is checked to be digits and within
// the bit's maximum, every field to lie inside the bytes received; nothing is read past them. An
// answer that cannot be parsed or matched is audited and dropped: no log change, no reply, and
// its exchange (when there is one) stays in the timeout table and finishes by the time-out road.
// The audit copy of an answer masks the card data (bit 2: all but the first six and last four
// digits, whole when it is not all digits; bits 35, 45 and 52 whole, and any bytes behind the
// last field); an answer that does not split cleanly (head, fields, MTI, bytes left over) is
// audited with every byte behind its MTI masked. The split never succeeds on a bitmap that was
// not read whole. Texts copied from the answer are cut to the room they go into (display text
// 207 characters, host reference 9).
//
// The response tables are a variation point: each layout's answer rules (host_answer_rules.h,
// chosen by the module's traits) name its entries and response-code texts; SetHostResponseTables
// puts other tables in place over them.
//
// Thread-safety: the work area, the field table and the log buffers are module state, touched
// only under the module mutex ("RxHost" for the answers; ReplyOfflineApproved on "RxPdv").
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvanet_module.h"
#include "intercom.h"
#include "routing_tables.h"
#include "transaction_log_record.h"

inline constexpr size_t kHostAnswerBufferSize = 4096;
inline constexpr int kHostAnswerFieldSlots = 129;        // indexed by bit 0..128; 0 and 1 stay empty
inline constexpr size_t kDisplayTextRoom = 207;
inline constexpr size_t kMessageTextSize = 115;
inline constexpr size_t kBalanceTextRoom = 20;
inline constexpr size_t kHostReceiptRoom = 4000;
inline constexpr size_t kReceiptBufferRoom = 4000;
inline constexpr size_t kReferralTextSize = 257;
inline constexpr size_t kReceiptTextCopyRoom = 9000;
inline constexpr size_t kHostReferenceMax = 9;
inline constexpr char kBit62Separator = 0x40;
inline constexpr int kResponseMaxPairs = 32;

// Network codes of bit 70 ("001" 3, "002" 4, anything else 255; 0 when the message has none).
enum : uint8_t { kNetworkCodeNone = 0, kNetworkCode001 = 3, kNetworkCode002 = 4, kNetworkCodeOther = 255 };

// A capture: the field's first character and its length; the result is not used.
typedef int (*HostFieldCapture)(const char* field, uint16_t length);
typedef void (*HostAnswerHandler)();

struct IsoResponsePair {
    int bit;                 // compared by its low byte
    HostFieldCapture capture;
};

struct IsoResponseDefinition {
    const char* mti;
    HostAnswerHandler handler;   // null: nothing after the captures
    int fieldCount;              // only the low byte is read, signed
    IsoResponsePair pairs[kResponseMaxPairs];
};

struct ResponseCodeText {
    const char* code;  // 2 characters
    const char* text;  // 16 characters, Latin-1
};

struct HostResponseTables {
    const char* layout;
    const IsoResponseDefinition* entries;
    int entryCount;
    const ResponseCodeText* codes;
    int codeCount;
};

inline constexpr int kL0503ResponseCount = 13;
inline constexpr int kL0503ResponseCodeCount = 43;

const HostResponseTables& CorvanetL0503ResponseTables();
const HostResponseTables& ActiveResponseTables();
// Null puts the module's own tables (those of its answer rules) back.
void SetHostResponseTables(const HostResponseTables* tables);

// One slot of the field table.
struct HostFieldSlot {
    const char* data;  // inside the received buffer; null when the bit is absent
    uint16_t length;
};

// The module's response work area (cleared at the start of every message).
struct HostAnswerWork {
    uint8_t received[kHostAnswerBufferSize];
    uint16_t receivedLength;
    char header[4];              // "000" until a header is found
    uint16_t headerLength;       // 0 or 3
    char mti[5];
    uint8_t bitmap[16];
    uint16_t bitmapLength;       // 8 or 16
    size_t cursor;               // offset of the next unread character in received
    HostFieldSlot fields[kHostAnswerFieldSlots];
    uint16_t definitionIndex;
    char responseCode[3];
    char displayText[kDisplayTextRoom + 1];
    uint16_t displayLength;
    char terminalId[9];          // bit 41 (the 0410 handler puts the company code here)
    char establishment[16];      // bit 42
    uint8_t networkCode;         // bit 70 of this message
    // bit 62
    char messageText[kMessageTextSize];   // blank filled
    const char* messageRest;              // text behind the separator 0x40 (null: none)
    uint16_t messageRestLength;
    char balanceText[kBalanceTextRoom + 1];
    char extraAuthorisation;              // blank unless bit 62 starts with 'A'
    char hostReceipt[kHostReceiptRoom + 1];
    uint16_t hostReceiptLength;
    int hostSendsReceipt;
    // copies from the timeout entry
    char maskedCard[21];
    char terminalNumber[4];      // of the request (empty: the log record's field)
    char requestDate[5];
    char requestTime[7];
    char requestMti[5];
    uint8_t origin;
    uint8_t r11;                 // the request carried chip data
    uint8_t exchangeCode;
    uint8_t emvKey[kEmvKeySize];
    char companyCode[9];         // of the timeout entry
    char nsu[7];                 // bit 11
    // bit 90 of a 0410: 9 characters of the original document number, 10 of MMDDhhmmss
    char originalData[20];
    // bit 90 of a 0410: the original acquirer's six-digit identification (the cancelled card's
    // issuer-identification field), printed as the institution of the cancellation receipt
    char originalInstitution[7];
    // of a 0410 that approves: the whole host reference (up to 9) of the cancelled transaction as
    // its own log record holds it ("" when that record is not found)
    char cancelledReference[10];
    // areas of the referral (probe unit) and the receipts unit
    char referralText[kReferralTextSize];
    uint16_t referralLength;
    uint8_t receipt[kReceiptBufferRoom];  // items {length, 'I', text} and separators {1, '/'}
    uint16_t receiptLength;
    char textCopy[2][kReceiptTextCopyRoom];  // full receipt and reduced ticket for the reprint store
    uint16_t textCopyLength[2];
    // the log record of the request, as read and as changed by the captures and the handler
    uint8_t logImage[kLogRecordSize];
    uint8_t complementImage[kLogComplementSize];
    TransactionLogRecord log;
    TransactionLogComplement complement;
    int haveLog;
    uint8_t readState;           // the record's state as read (what a kept answer waits on)
    int32_t establishmentIndex;  // -1: the record's establishment is not in the table
    // Kind byte and routing field of the host-link frame the message came in (HandleHostFrame);
    // the audit record holds them before the message.
    uint8_t frameHead[kHostFrameHeadSize];
    uint8_t frameHeadLength;     // 0 or kHostFrameHeadSize (intercom.h)
};

HostAnswerWork& HostAnswer();

// Positions in the log records that the answer handling names and the record layouts leave
// unnamed: they are read and written in the records' images (TransactionLogRecord::image,
// TransactionLogComplement::image), which the encoders start from. (The second amount is not
// among them: it is the main record's 12-digit amount at offset 112, which the request road writes
// and a voucher's available balance replaces.)
inline constexpr size_t kLogOffsetPreAuthReference = 102;   // main: 8 characters and a zero
inline constexpr size_t kLogOffsetAuthorisationMark = 210;  // main: the character and a blank
inline constexpr size_t kComplementOffsetOfflineHostCode = 280;  // 2 characters
inline constexpr size_t kComplementOffsetAppVersion = 282;       // 3 characters
inline constexpr size_t kComplementOffsetBalanceSwitch = 285;    // '1': partial approval by balance

// ----- entry points ----------------------------------------------------------------------------

// Handles the message in the work area's received buffer. Called with the module mutex held.
// The answer to a card-declined advice (0x82) is, by the layout's answer rules, handled in full
// or only takes its exchange out of the timeout table (no log change, no handler, no reply);
// answers to advices (0x82, 0x83) skip the mandatory-field check.
void trata_msg_host();
// Copies a received message (at most kHostMessageMax bytes are taken) into the work area and
// handles it. Called with the module mutex held.
void HandleHostMessage(const uint8_t* message, size_t length);
// The same for a whole host-link frame (kind byte, 8-character routing field, message): the
// audit record of the answer holds the whole frame. A frame shorter than its head is dropped.
void HandleHostFrame(const uint8_t* frame, size_t length);

// The parts of trata_msg_host, over the work area.
// Header, MTI, bitmap and fields of the received message (nothing looked up): 1 split, 0 not.
int SplitReceivedAnswer();
// 1 when the whole message was split, 0 on an unknown field or a length error.
int AnalisaMensagemIsoHost(uint16_t bitmapLength, uint16_t remainingLength);
// Splits one field at the cursor; 0 when the bit has no definition or its length prefix is bad.
uint16_t SplitHostField(uint8_t bit, int32_t* remaining);
// 1 and the index when an entry has exactly this MTI.
int FindResponseDefinition(const char* mti, uint16_t* index);
// Runs the captures of the current definition for every set bit, in bitmap order.
void WalkAnswerBitmap(uint16_t bitmapLength);
// The mandatory-field check: 1 when the answer may be handled.
int ConsisteCamposObrigatorios(const char* mti);
// Zeroes the response buffers after a handler.
void WipeResponseBuffers();

// The terminal number a reply carries: the request's, kept with the timeout entry (the log
// record's field may hold the brand code instead), else the log record's.
const char* AnswerTerminalNumber();

// The document of the original data elements (the first 9 characters of the work area's copy of
// bit 90): the text right-aligned, '0'-filled; the rest '0' when bit 90 gave none.
void SetOriginalDocument(const char* document);

// The display text of a response code (the table's text, else the code itself).
const char* ResponseCodeDisplayText(const char* code);

// Helpers for the handlers.
bool AnswerHasField(int bit);
const HostFieldSlot& AnswerField(int bit);
void SetDisplayText(const char* text, size_t length);
// The log record of the work area into its images and back to disk with the request's NSU and
// date (complement when the record has one). 0 or the library's error.
int RewriteAnswerLog();
