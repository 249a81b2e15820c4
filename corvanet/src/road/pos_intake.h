// pos_intake.h - the "RxPdv" side of the module: every message the core writes into the module's
// input queue is checked, handled under the module mutex by its message type, and answered
// through the POS queue endpoint when its handler answers.
//
// Checks before any field is read: an empty message, one shorter than its 30-byte header, or one
// whose variable-part length claims more bytes than were received is refused with an audit
// line and dropped; the thread goes on with the next message. Every field search is bounded by
// the bytes received. A message of an unknown type is dumped on standard output as
// "MSG PDV ERRADO" (header only: the variable part carries track and PIN data) and dropped.
//
// Replies leave through the POS link (PosLinkOps): the POS queue endpoint, or a test's own. The
// endpoint's reply writer (interpdv.h) writes them outside the module mutex, in order.
//
// Thread-safety: recebe_msg_pdv runs on "RxPdv" only; HandlePosMessage takes the module mutex;
// the registrations are sent under the module mutex by their callers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module_startup.h"
#include "pos_message.h"

// The POS queue endpoint as the module uses it.
struct PosLinkOps {
    void (*open)(const NV_BASICO_META* meta, size_t size);  // opens both queues; blocks for the core
    uint16_t (*receive)(void* buffer, size_t size);          // next request (decrypted, audited)
    void (*sendAndClear)(void* reply, uint16_t length);      // one reply, then the buffer zeroed
    void (*wake)();                                          // ends a waiting receive at stop
    void (*close)();                                         // closes both queues at the end
};
// The link in use: the POS queue endpoint (interpdv.h) unless a test put its own in place;
// SetPosLinkOps(null) puts the endpoint back.
const PosLinkOps& PosLink();
void SetPosLinkOps(const PosLinkOps* ops);

// Body of "RxPdv": receive, HandlePosMessage, until the stop flag is set. Returns 0.
int32_t recebe_msg_pdv();

// Handles one message as received (takes the module mutex, wipes every request buffer after).
void HandlePosMessage(const uint8_t* message, size_t length);
// Wipes every buffer of one request: the request and its length, the EMV work area, the card work
// area, both main and both complement log-record buffers, the transaction context. Run after each
// request, whether it came from the terminal or was re-run from a wait table (module mutex held).
void WipeRequestBuffers();

// Handlers of the message types; they work on the request buffer, under the module mutex.
void HandleTerminalClose();
void HandleTerminalOpenOrLoad();
void trata_trn_pdv();
void TrataTrnDesfazimento();
void trata_confirmacao_pdv();
void trata_nao_confirmacao_pdv();
void TrataConfirmacaoPendencia();
void TrataNaoConfirmacaoPendencia();
// The busy check of a transaction request: true when the terminal has an exchange in progress.
bool TerminalHasExchangeInProgress(const PosMessageHeader& header);

// Sends the reply in the module's reply buffer (length from a builder).
void SendReply(uint16_t length);

// ----- registrations with the core (transaction code 254) ------------------------------------
inline constexpr size_t kServiceRegistrationSize = 36;
inline constexpr char kRegistrationAnyCompany[] = "********";
inline constexpr char kServiceRegistrationText[] = "1;3;";

// The module registration: header zero except code 254, company "********", variable length 6;
// one item {5, 'y', "1;3;"}. Writes 36 bytes.
void BuildServiceRegistration(uint8_t out[kServiceRegistrationSize]);
void RegisterServicesWithServer();

// One card range of the registration: kind 'c' credit, 'd' debit, 'f' fleet; 9-digit ends.
struct BinRangeEntry {
    char kind;
    char low[9];
    char high[9];
};
inline constexpr size_t kBinRangeItemSize = 21;  // length byte 20, kind, low, '-', high
// Header zero except code 254, the company code and the variable length; one 21-byte item per
// entry; no entry gives the single entry 'c' 000000000-000000000. Entries beyond what one message
// holds are left out (*written tells how many went in). Returns the message length, 0 when out
// is smaller than 30 + 21 bytes or the company code is null.
size_t BuildBinRangeRegistration(const char* companyCode, const BinRangeEntry* entries, size_t count, uint8_t* out,
                                 size_t size, size_t* written);
void RegisterBinRangesWithServer(const char* companyCode, const BinRangeEntry* entries, size_t count);
