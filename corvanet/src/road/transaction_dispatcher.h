// transaction_dispatcher.h - ObtemParametro: the step of the request road (request_routing.h
// trata_trn_pdv) that reads the request fields every service shares into the transaction
// context and hands the request to the one service of its transaction code.
//
// Shared fields (searched within the bytes received, from the variable part on):
//   "DPIN:"   tokens split at ';': 1 PIN-pad serial number (its last 20 characters when longer,
//             blank-filled to 20), 2 PIN-pad version (the first character, then the third on:
//             "1.07" is kept as "107"), 3 device data 1, 4 device data 2 (without its last
//             character), 5 skipped, 6 device data 4, 7 device data 3; further tokens ignored; a
//             missing token leaves its field as it was
//   "ESPEC:"  special data; "ECHO:" the echo
//   "VRSCLI:" client version and detail; the client-interface flag
//   then the chip data (hook, below), "TCRIP:" and the enciphered card data, "KSNKC:"
//   (card_data_checks.h).
// Every value is cut to its context field; a request without them goes on with the fields empty.
//
// Dispatch on byte 3 (PosTransactionCode, pos_message.h): the table in the source names one
// service per code (transaction_services.h); code 32 is the fleet purchase when the request holds
// a field beginning "FUELCTRL:1"; code 99 goes on as internal code 99 without any service; every
// other code is refused with "Transacao invalida"/"FF".
//
// Steps reached through hooks: the chip-data parse ("EMV:"/"DPCHIP:", chip_data.h TakeChipData by
// default) and the "TRAT:" option 1 that the log record's cash-back flag takes
// (terminal_trn_table.h HasTratOption1 by default).
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "request_routing.h"
#include "transaction_services.h"

// The dispatcher (RoutingHooks::obtainParameter): 1 go on with *internalCode, 0 refused with
// text and code for the terminal.
int ObtemParametro(char text[kRefusalTextSize], char code[3], uint8_t* internalCode);

// Steps 2 to 5 of the dispatcher: "DPIN:", "ESPEC:", "VRSCLI:", "ECHO:" from position on.
void TakeGeneralFields(size_t position);

// The client-interface flag of the request: set when the terminal's client version is recent
// enough ("Cc106" or above for 'C' versions, "M1.3" or above for 'M' versions).
int ClientInterfaceFlag();

// One entry of the dispatch table.
enum class DispatchKind : uint8_t {
    kRefused,     // "Transacao invalida"/"FF"
    kService,     // the service named
    kDebitOrFleet,  // code 32: the fleet service with "FUELCTRL:1", else the debit service
    kNoService,   // code 99: internal code 99, no check
};
struct DispatchEntry {
    uint8_t code;
    DispatchKind kind;
    TransactionService service;
    const char* serviceName;
};
// The entry of a transaction code (kind kRefused for codes not served).
DispatchEntry FindDispatchEntry(uint8_t transactionCode);
// The service that serves the request (message of length bytes), null when none; *name (may be
// null) receives its name.
TransactionService ServiceForRequest(const uint8_t* request, size_t length, const char** name);

// Steps provided by other units.
struct DispatcherHooks {
    // Parses "EMV:"/"DPCHIP:" from position on; 1 when one was found.
    int (*takeChipData)(size_t position);
    // 1 when the request's "TRAT:" field lists the option 1.
    int (*hasTratOption1)(const uint8_t* request, size_t length);
};
const DispatcherHooks& Dispatcher();
// Puts hooks in place (null members keep the ones that do nothing); null puts those back.
void SetDispatcherHooks(const DispatcherHooks* hooks);

// Tests only: every service call goes to fn instead (null: the table again); flags reset.
void SetServiceOverrideForTest(TransactionService fn);
void ResetDispatcherForTest();
