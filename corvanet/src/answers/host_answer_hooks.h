// host_answer_hooks.h - how the answer handling reaches the units that are not part of the
// module yet: the table load (the 0810 handler), the probe and referral unit (0600, bit 48 of a
// 0210/0110 referral, bit 125 of a 0600, the daily statistics), the receipts (local receipts,
// the host's receipt text, the receipt copy file, bit 62 of 9070/9510), the reversal retry table,
// the pending-offline list, the issuer table and the pending EMV results with their control file,
// and the EMV reply items (R11, R03, R04).
//
// Until a unit comes, the hooks in place do nothing (a capture gives 0, an item writer writes
// nothing, a removal removes nothing). A unit puts its own functions here with SetHostAnswerHooks
// at start-up; tests put recorders in place.
//
// Thread-safety: called under the module mutex. SetHostAnswerHooks is for start-up and tests.
#pragma once

#include <cstddef>
#include <cstdint>

struct CompanyTableEntry;

// EMV reply items of the control-file unit.
enum class EmvReplyItem { kR11, kR03, kR04 };

struct HostAnswerHooks {
    // Handlers of the response table owned by other units.
    void (*tableLoadAnswer)();                               // 0810
    void (*probe)();                                         // 0600
    // Captures owned by other units (field, length; result unused).
    int (*referral)(const char* field, uint16_t length);     // bit 48 of 0210, bit 48 "77" of 0110
    int (*probeRecord)(const char* field, uint16_t length);  // bit 125 of 0600
    int (*receiptLines)(const char* field, uint16_t length); // bit 62 of 9070 and 9510
    // One line of daily statistics: MTI, NSU, date MMDD and time hhmmss (may be empty), result.
    void (*statistics)(const char* mti, const char* nsu, const char* date, const char* time, char result);
    // Receipts: into the work area's receipt buffer and text copies.
    void (*buildReceiptByKind)(uint8_t kind);
    void (*appendHostReceiptText)(const char* text, size_t length, int copies);
    void (*appendCopySeparator)();
    void (*buildOfflineCancelReceipt)();
    void (*buildOfflineReceipt)();
    void (*writeReceiptCopy)();
    // Writes an EMV item at `at` (room bytes): the response code, the R11 kind ('0', '1', '9'),
    // the EMV data (hexadecimal text, may be empty). Its size, 0 when nothing was written.
    size_t (*emvItem)(uint8_t* at, size_t room, EmvReplyItem item, const char* code, char kind, const char* data,
                      size_t length);
    // The reversal of NSU and date out of the retry table.
    void (*removeReversalRetry)(const char* nsu, const char* mmdd);
    // The NSU out of the establishment's pending-offline list (its transmission file deleted).
    void (*removePendingOffline)(CompanyTableEntry* entry, const char* nsu);
    // Makes the issuer of the code the current issuer entry.
    void (*findIssuerEntry)(CompanyTableEntry* entry, const char issuerCode[2]);
    // Removes the key from the establishment's pending EMV results: 1 when an entry was removed.
    int (*removeEmvPending)(CompanyTableEntry* entry, const uint8_t* key);
    // Rewrites the establishment's pending-EMV control file.
    void (*writeEmvControl)(CompanyTableEntry* entry);
};

const HostAnswerHooks& AnswerHooks();
// Puts hooks in place (null members keep the do-nothing ones); null puts them all back.
void SetHostAnswerHooks(const HostAnswerHooks* hooks);
