// pos_reply.h - the replies of the module to a terminal: layout, result codes, response codes and
// the builders every service uses.
//
// A reply is a PosMessage: the request's 30-byte header with byte 2 replaced by the result, the
// variable length at offset 28, then items. An item (PosReplyItem) is a length byte L, then L
// bytes: a tag character and its data (no terminator). Items built here:
//   'D'  length text + 1   display text
//   'H'  length 86         the 2-character response code followed by 83 '0' (in the replies
//                          built from a log record: 83 of the build's fill, service_rules.h)
//   '5'  length text + 1   "ECHO:" and the host NSU of a log record
// Result 15 is the code byte's way of saying "F0": the reply goes out with result 0 and 15 in
// byte 3 (the transaction-code byte).
//
// A reply is always built whole in the one reply buffer and then sent at once by the POS queue
// endpoint, which clears it. BuildPosReply clears the request buffer as well: nothing of a
// request may be read after a reply was built from it.
//
// Thread-safety: the buffers are the module's and are touched only under the module mutex; the
// builders keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pos_message.h"

// Result codes (byte 2 of a reply).
enum : uint8_t {
    kReplyDone = 0,
    kReplyF0 = 15,            // sent as result 0 with 15 in byte 3
    kReplyUnavailable = 131,  // the terminal may try again
    kReplyRefusedF8 = 248,
    kReplyRefused = 255,
};

// Response codes of the request road.
inline constexpr char kCodeDone[] = "00";
inline constexpr char kCodeRefused[] = "FF";
inline constexpr char kCodeUnavailable[] = "S0";
inline constexpr char kCodeNotConfigured[] = "S5";
inline constexpr char kCodeInProgress[] = "V7";
inline constexpr char kCodeTimeout[] = "TM";

inline constexpr size_t kReplyCodeItemLength = 86;   // length byte of 'H'
inline constexpr size_t kReplyCodeZeros = 83;
inline constexpr size_t kReplyTextMax = 254;         // longest text of one item
inline constexpr char kReplyEchoPrefix[] = "ECHO:";
inline constexpr char kServiceUnavailableText[] = "Servico indisp.";

// The request being handled and the one reply buffer.
struct PosExchangeBuffers {
    uint8_t request[kPosRequestMax];
    size_t requestLength;
    uint8_t reply[kPosRequestMax];
};

// Item writers: write at `at` when the item fits in room bytes and return its size (length
// byte included); write nothing and return 0 otherwise. Texts longer than kReplyTextMax are cut.
size_t PutDisplayItem(uint8_t* at, size_t room, const char* text);
size_t PutCodeItem(uint8_t* at, size_t room, const char* code);
size_t PutTextItem(uint8_t* at, size_t room, char tag, const char* text, size_t length);

// Byte 2 (and byte 3 for result 15) of a reply header.
void SetReplyResult(uint8_t* reply, uint8_t result);
// The result of a refusal by its response code: 248 for "F8", 15 for "F0", else 255.
uint8_t ResultForRefusalCode(const char* code);

// The standard reply: header of the request, result, item 'D' with the text, item 'H' with the
// code; variable length = text length + 89; *lengthOut = 30 + variable length. Clears the whole
// request buffer (and its length) afterwards.
void BuildPosReply(PosExchangeBuffers& buffers, uint8_t result, const char* text, const char* code,
                   uint16_t* lengthOut);
// BuildPosReply with the result chosen by ResultForRefusalCode.
void BuildRefusalReply(PosExchangeBuffers& buffers, const char* text, const char* code, uint16_t* lengthOut);
// Header of the request with the result and no item; length 30. The request is kept.
void BuildBareReply(PosExchangeBuffers& buffers, uint8_t result, uint16_t* lengthOut);
// From a given 30-byte header into reply: the result and, when text is not null, one 'D' item.
void BuildShortReply(const uint8_t* header, uint8_t* reply, uint8_t result, const char* text, uint16_t* lengthOut);

// What the replies built from a transaction-log record take from the record and its
// establishment entry (the log unit fills it from its records).
struct LogRecordReplySource {
    bool establishmentKnown;    // the record's establishment is in the table
    uint16_t interfaceVersion;  // the one stored in the establishment entry
    uint8_t transactionCode;
    uint8_t internalCode;       // internal codes 0x30..0x3F give R11 kind '0', others '1'
    char terminalId[kPosTerminalIdSize];
    char terminalNumber[kPosTerminalNumberSize];
    uint8_t nid;
    char companyCode[kPosCompanyCodeSize];
    const char* hostNsu;        // the record's host NSU field (may be null)
    size_t hostNsuLength;
};

// Writes the 'X' "R11" item of a time-out reply at `at` (code and kind given) and returns its
// size, 0 when it does not fit. The control-file unit provides it; context is its own.
typedef size_t (*R11ItemWriter)(uint8_t* at, size_t room, const char* code, char kind, void* context);
struct R11Appender {
    R11ItemWriter write;
    void* context;
};
// R11 kind of a time-out reply for an internal code.
char TimeoutR11Kind(uint8_t internalCode);

// The time-out reply: header from the record (result 131, reference word 0), items
// {16, 'D', "Servico indisp."} and 'H' "TM"; variable length 104, plus the R11 item (code "00")
// when r11 is set and an appender is given. False (nothing built, *lengthOut 0) when the
// record's establishment is not known.
bool BuildServiceUnavailableReply(uint8_t* reply, const LogRecordReplySource& record, uint16_t* lengthOut, bool r11,
                                  const R11Appender* appender);
// The reply from a log record with echo: the same header; 'H' "TM" then {'5', "ECHO:" + host NSU};
// the R11 item under the same rule. False (nothing built) when the establishment is not known.
bool BuildReplyForLogRecord(uint8_t* reply, const LogRecordReplySource& record, uint16_t* lengthOut, bool r11,
                            const R11Appender* appender);
