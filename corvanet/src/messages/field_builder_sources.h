// field_builder_sources.h - what the host-message field builders read besides the transaction
// context (transaction_context.h), the log records in preparation (CorvanetModule::logRecord[0],
// logComplement[0]) and the current establishment (request_routing.h), and what they keep for
// the messages that follow.
//
// Sources set by other units of the module:
//   - the card's issuer entry, chosen by the card-data checks when they find the card's range
//     (cleared at the start of every terminal request); null: no card selected, every issuer
//     switch reads '0';
//   - the dispatcher's client-interface flag (the terminal's client is recent enough to deliver
//     the chip's expiry with the chip-read item);
//   - the administrative services' request positions in TransactionContext::AdminFieldRefs, in
//     the order of kAdminRef* below (0: none);
//   - named hooks of steps whose units the module does not have yet (null: the default below).
//
// Kept by the builders: the PIN-pad serial number sent in bit 124 (the confirmation sends it
// again), the chip's cryptogram sent in bit 55 (for the receipt) and the protection indicator of
// an advice (bit 48 "NE").
//
// Thread-safety: module-wide, touched only under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

// Positions kept in TransactionContext::AdminFieldRefs by the administrative services.
enum : int {
    kAdminRefPinpadSerial = 0,      // the PIN-pad serial number (sub-codes 38, 39, 40)
    kAdminRefStatistics = 1,        // the statistics text (sub-code 39)
    kAdminRefRegistration = 2,      // fields 4 to 8 of the registration request (sub-code 40), 2..6
    kAdminRefCount = 7,
};

struct FieldBuilderSources {
    const char* issuer;             // the card's issuer entry (kIssuerRecordWidth characters) or null
    int32_t clientInterface;        // the dispatcher's client-interface flag
    // Number of prompt entries of all prompt groups of the card's issuer (prompt tables of the
    // BIN query). Default: counted in the current establishment's group and prompt tables.
    int (*countGroupPrompts)();
    // A typed bill line of kind '1' turned into its bar code (terminated, at most size - 1
    // characters): 1 done, 0 not. Default: TypedLineToBarCodeCopy (bill_payment_checks.h).
    int (*typedLineToBarCode)(const char* line, char* out, size_t size);
    // The fleet-card block of bit 48 (processing code "182000") into out: 0 and *length, or a
    // refusal. Default: the fleet unit's block (fleet_services.h BuildFleetDataField).
    uint16_t (*buildFleetBlock)(char* out, size_t size, size_t* length);
};
FieldBuilderSources& BuilderSources();
// The issuer entry the builders read: the one the card-data checks made current
// (card_data_checks.h CurrentIssuer), unless BuilderSources().issuer names one (tests of the
// builders alone); null when none.
const char* BuilderIssuer();

struct FieldBuilderKept {
    char pinpadSerial[21];          // bit 124 as sent (20 characters, blank-filled)
    char cryptogram[17];            // tag 9F26 of the chip data of bit 55
    char adviceIndicator[3];        // the protection indicator of bit 48 "NE"
};
const FieldBuilderKept& KeptBuilderValues();
FieldBuilderKept& MutableKeptBuilderValues();

struct HostBuildInputs;  // montamsg.h
// The card-data parts of the request builder's inputs: the issuer's expiry switch (byte 34),
// the expiry check and the enciphered track 2 of the context.
void PrepareCardDataInputs(HostBuildInputs& in);
// The per-message state of the builders (called with the request builder's reset).
void ClearFieldBuilderMessageState();
// A new terminal request: no card selected.
void ClearBuilderCardIssuer();

// Tests only: sources, hooks and kept values back to zero.
void ResetFieldBuilderSourcesForTest();
