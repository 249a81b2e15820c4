// request_chip_steps.h - the steps of the request road (request_routing.h trata_trn_pdv) that the
// card's issuer and its chip decide: the issuer's name and the chip data carried into the log
// records, the pending EMV result sent along with a request, and the two roads of a transaction
// the card decided itself - approved offline (chip decision '0', TrataTrnOffLine) and declined
// by the card (decision '1', TrataAdvice, sent to the host as an advice).
//
// Offline store: a transaction approved offline is only approved when it can be kept for the
// later send. The store (offline_transmission.h) and the lookup of the AID entry of the card's
// issuer are reached through OfflineRoadHooks (the module installs them at start; without them
// the store refuses). A failed store is answered 255 "Transacao negada - ligue emissor" "FF",
// its log record in state 5, the failure audited: no sale is approved that could not be sent
// later; nothing is stored in the clear.
//
// An offline voucher sale without the terminal's echo repeats, as a rule, a chip voucher the host
// timed out: when the terminal's last transaction in the log is that one (this module's, the NID
// one before, entry mode "051", answer "73", the same amount and card), its host NSU becomes the
// sale's authorisation; without a last transaction the search is audited "Trn nao existe
// [Off/Voucher]".
//
// Stored offline record: 1246 bytes, enciphered with the per-record cipher (record_cipher.h
// CryptRecord) under the company code, the log record, the module id and the NID.
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "routing_tables.h"

struct CompanyTableEntry;

inline constexpr size_t kOfflineRecordSize = 1246;
inline constexpr char kTextCallIssuer[] = "Transacao negada - ligue emissor";
inline constexpr char kTextOfflineAmount[] = "Valor off invalido";

struct OfflineRoadHooks {
    // The AID entry of the issuer (its 2-character code) in the establishment's tables, or null.
    const char* (*findAidEntry)(const CompanyTableEntry& entry, const char* issuerCode);
    // Keeps the enciphered record under the NSU in the establishment's pending-offline list and
    // its transmission file: 1 kept, 0 not.
    int (*storeOfflineTransaction)(CompanyTableEntry& entry, const char* nsu, const uint8_t* record, size_t length);
};
const OfflineRoadHooks& OfflineRoad();
// Null members keep the defaults (no AID entry, a store that refuses); null puts them back.
void SetOfflineRoadHooks(const OfflineRoadHooks* hooks);

// Step 7 of the request road: the issuer's 20-character name and 2-character code into the
// complement, the chip data adjusted (tags 5F34 and 9F0B taken, the AID's discard list removed),
// the complement completed (packed card data, product code).
void PrepareIssuerForRecords();
// Step 10: the first pending EMV result of the current establishment goes along (its data in the
// context, its 14-byte entry key into key; zero when none).
void TakePendingEmvResult(uint8_t key[kEmvKeySize]);
// After the send: the result sent along is in progress (state 2).
void MarkPendingEmvInProgress(const uint8_t key[kEmvKeySize]);
// A timed-out exchange: the result it carried goes back to pending.
void ResetPendingEmvOf(const TimeoutTableEntry& entry);

// The offline and advice roads (both answer the terminal themselves).
void TrataTrnOffLine(uint8_t internalCode);
void TrataAdvice(uint8_t internalCode);

// The stored record of the current transaction (the context and the log buffers), clear text.
void BuildOfflineRecord(uint8_t out[kOfflineRecordSize]);
