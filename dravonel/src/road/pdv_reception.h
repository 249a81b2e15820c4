// pdv_reception.h - the terminal requests of the bank module: the reception of one request
// (length checks, the extended-warranty check and mapping), the busy check, the dispatch by
// message type, the opening and closing of a terminal, and the reply helpers with which the whole
// module answers a terminal and sends to the host.
//
// A request is handled only when it holds the whole 30-byte header and the variable part that
// bytes 28-29 announce; anything else is audited and dropped without a reply. A request of an
// unknown message type is dumped as "MSG PDV ERRADO" with its header only (the variable part
// carries tracks and PIN blocks).
//
// Reply (in Bank().reply): the request's header, byte 2 the result (0 accepted, 0xFF refused,
// 83 service unavailable), bytes 28-29 the length of the variable part, then items {length byte
// (tag and value), tag, value}: 'D' the display text, 'H' the 85-byte response block that starts
// with the 2-character code.
//
// Extended warranty: a request whose company has a "GAREST" value (or the entry "Geral") is
// handled for the company of that value; the code the terminal sent is kept for the request
// (Bank().savedCompany) and written back into bytes 20-27 of every reply (send_pdv_reply).
//
// Thread-safety: handle_pdv_message takes the module mutex; everything else runs with it held.
// The link operations are set by tests before the module's threads run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audit.h"

inline constexpr uint8_t kReplyAccepted = 0;
inline constexpr uint8_t kReplyRefused = 0xFF;
inline constexpr uint8_t kReplyUnavailable = 83;
inline constexpr size_t kResponseBlockSize = 85;  // the 'H' item's value
inline constexpr size_t kHostRoutingLength = 8;

// Message types of a request (byte 2).
enum : uint8_t {
    kPdvTransaction = 1,
    kPdvUndo = 2,
    kPdvConfirmation = 128,
    kPdvNonConfirmation = 129,
    kPdvConfirmationAlt = 130,
    kPdvNonConfirmationAlt = 131,
    kPdvPendingResend = 134,
    kPdvPendingReversal = 135,
};

// Byte 3 of a type-1 request that opens or closes a terminal.
enum : uint8_t {
    kPdvOpen = 1,
    kPdvClose = 2,
    kPdvOpenLoad = 3,     // may ask for the card-range list ("SolicitaCarga"); never answered
    kPdvCloseSilent = 4,  // closes without a reply
};

// Where the module's replies and host messages go: the core's POS queue and the host link,
// unless a test puts its own in place (SetBankLinkOps(null) puts them back).
struct BankLinkOps {
    void (*sendPdv)(void* reply, uint16_t length);  // sends and zeroes the reply over length
    // 1 when the frame was taken for the host, 0 when the link refused it: the link may wait for
    // room first (the paced sender's sends, made without the module mutex).
    int (*sendHost)(uint8_t kind, const char routing[kHostRoutingLength], const void* message, size_t length);
    // The same as one try that never waits for room (every send made with the module mutex held);
    // null: sendHost.
    int (*sendHostNow)(uint8_t kind, const char routing[kHostRoutingLength], const void* message,
                       size_t length) = nullptr;
};
void SetBankLinkOps(const BankLinkOps* ops);

// One request as read from the queue: steps of the reception under the module mutex.
void handle_pdv_message(const uint8_t* message, size_t length);

// The extended-warranty mapping of the request in hand.
void TrataGarantiaEstendida(uint8_t* request);
// 1 when the time-out table holds an exchange of the request's terminal and company other than
// a sign-on or a reversal.
int terminal_has_exchange_in_progress();
// Dispatches the request in hand by message type.
void dispatch_pdv_request();
void open_terminal_request();
void close_terminal_request();

// A reply to the request in hand with a 'D' and an 'H' item, in Bank().reply; *total = |text| + 119.
void build_error_reply(uint8_t result, const char* text, const char* code, uint16_t* total);
// build_error_reply and send_pdv_reply in one.
void reply_error(uint8_t result, const char* text, const char* code);
// The same for the request whose 30-byte header is given (a request handled after its reception,
// module mutex held); the code the terminal sent before an extended-warranty mapping is not known.
void reply_error_to(const uint8_t* header, uint8_t result, const char* text, const char* code);
// Puts the saved company code back (when the request was mapped), sends and zeroes the reply.
void send_pdv_reply(uint8_t* reply, uint16_t total);
// Sends and zeroes a message of the module's own to the core (not a reply: its company code
// stays the one it names).
void send_core_message(uint8_t* message, uint16_t total);
// Sends the host message and zeroes it over length: 1 sent, 0 refused by the host link. The
// caller holds the module mutex: the link takes the frame at once or refuses it, never waiting for
// room (with the host link down every terminal, answer and pass would wait on it).
int send_host_message(uint8_t kind, const char* routing, uint8_t* message, uint16_t length);
// The same, for a message the caller keeps (a reversal owed) and tells the operator of itself: the
// link's own operator message on a refusal is not written. fields: the message's sensitive fields
// when it is sent after the module mutex was given up (null: the list of the message just built).
// mayWait: the link may wait for room (only a send made without the module mutex held).
int send_host_message_quiet(uint8_t kind, const char* routing, uint8_t* message, uint16_t length,
                            const MessageFieldList* fields = nullptr, bool mayWait = false);
