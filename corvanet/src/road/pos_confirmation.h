// pos_confirmation.h - the terminal's confirmations and non-confirmations of a transaction
// (message types 128/130, 129/131, 134 and 135; pos_intake.h declares the handlers). None of
// them is ever answered.
//
// Variable part: offset 30, the transaction's date MMDD; offset 34, its NSU (6 digits). A message
// too short for them, or whose date or NSU is not digits, is audited and dropped. The
// establishment of the header's company is found or opened and must have its tables loaded; the
// log record is read by company, NSU and date. A record of another terminal or another module
// is audited ("Confirmacao de outro terminal") and left as it is, as the undo does.
//
// A confirmation of an approved transaction (state 2) sends the confirmation advice to the host
// (0202 for a credit sale, kind 1, routing "00" + NSU), moves the record to state 4 and marks
// its receipt active in the reprint database. A non-confirmation (type 129 or 131 alike) of an
// approved one moves it to state 6 and records the reversal (reversal_hooks.h; an
// offline-approved transaction, code 131, is only marked); of a declined one to state 4. A pending
// non-confirmation (135) records the reversal of an approved one, then marks the record 134,
// once: a record already marked 134 is left alone. The reversal goes on record first, so that a
// module stopped in between leaves the record for the terminal's repeated message. The chip
// results the terminal sends with either are kept for a later host message (chip_data.h).
//
// The offline store's immediate send and the release of a pending-offline entry go through
// ConfirmationHooks (the offline unit puts its own in place, offline_transmission.h). Statistics
// lines go to the answer unit's statistics hook (host_answer_hooks.h).
//
// Thread-safety: on "RxPdv" under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

struct CompanyTableEntry;

struct ConfirmationHooks {
    // Sends the stored offline transaction of the NSU at once (the terminal confirmed it).
    void (*sendOfflineNow)(CompanyTableEntry* entry, const char* nsu, const char* mmdd);
    // Clears the busy mark of the NSU's pending-offline entry (it may be sent again).
    void (*releasePendingOffline)(CompanyTableEntry* entry, const char* nsu);
};
const ConfirmationHooks& Confirmations();
// Null members keep the do-nothing defaults; null puts them all back.
void SetConfirmationHooks(const ConfirmationHooks* hooks);

// Keeps the terminal's EMV results of the current transaction (the records in the module's log
// buffers) for a later send: the result record, the complement's pending-EMV byte, the
// establishment's pending list and its file, the rewritten log record ("Erro grava confirm pre"
// audited on failure). data/script: the results (hexadecimal text).
void TrataFinishChipPreAutorizOuNegada(CompanyTableEntry& entry, const char* mmdd, const char* data,
                                       size_t dataLength, const char* script, size_t scriptLength);

// The confirmation advice of a sale its terminal confirmed (128/130 or 134) while a cancellation
// marked it, sent once the give-back has written it confirmed (main and complement: the sale's
// records as written; complement null: none). Built as the terminal's own confirmation builds it,
// from a confirmation header made of the record; the module's request and record buffers are left
// as they were. The caller holds the module mutex.
void SendConfirmationOfGivenBackSale(const uint8_t* main, const uint8_t* complement);
