// timeout_table.h - the bank module's pending host exchanges: every request sent to the host
// whose answer is awaited (a company's sign-on, a transaction, a table-load part, a reversal)
// has an entry until its answer, its expiry, a newer exchange of the same terminal, or an undo.
//
// Entries stay packed from index 0 in insertion order. The requests (sign-ons, transactions,
// table-load parts) hold at most kTimeoutEntriesMax (1999) entries. A reversal (internal code 8)
// waits for its own answer in a room of its own beside them (kReversalEntriesMax entries), so that
// many owed reversals never refuse a sale and many sales never hold back a reversal: it is found
// only through find_reversal_entry, every other search passes over it, and at expiry it is sent
// again.
//
// Thread-safety: everything runs under the module mutex. Nothing survives a restart.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kTimeoutEntriesMax = 1999;   // requests awaiting their answer
inline constexpr int kReversalEntriesMax = 1999;  // reversals awaiting theirs
inline constexpr int kTimeoutTableMax = kTimeoutEntriesMax + kReversalEntriesMax;
inline constexpr uint8_t kTimeoutSignOn = 1;
inline constexpr uint8_t kTimeoutReversal = 8;

struct TimeoutTableEntry {
    uint32_t expiry;                 // seconds: insert time plus the answer time-out
    char terminalId[8];
    char nsu[6];
    char companyCode[8];
    uint8_t internalCode;            // 1 sign-on, 8 reversal, else the request's template code
    char text[101];                  // the request's track-1 text, terminated; empty when none
    char logDate[4];                 // MMDD
    char establishment[15];
    char savedCompany[9];            // the code the terminal sent before a mapping, terminated
    uint32_t undoRequested;
    char cvmResults[21];             // only with chipInfo
    char chipRecordCode[4];          // only with chipInfo
    uint32_t pinPresent;             // only with chipInfo
    uint32_t chipInfo;               // "InfoCvmPDV": the three fields above are filled
    // What the reply "Servico indisp." takes from the transaction's record, kept for an expiry
    // that cannot read it (remember_unavailable_reply); trnCode 0: nothing kept.
    uint8_t trnCode;
    char terminalNumber[3];
    uint8_t keyByte;
    uint8_t chipFlag;
    char productCode[3];
    // A cancellation's original: its log NSU and its date DDMM (empty for any other request).
    char cancelledNsu[6];
    char cancelledDate[4];
};

struct TimeoutTable {
    TimeoutTableEntry entries[kTimeoutTableMax];
    uint16_t count;      // entries held, reversals included
    uint16_t reversals;  // of them, reversals
};

TimeoutTable& PendingExchanges();

// 1 when a request's insert would be taken (the room is checked before a request is logged or sent).
int timeout_table_has_room();
// 1 when a reversal's insert would be taken.
int reversal_entry_has_room();
// Adds an entry expiring now + timeout seconds; text, savedCompany, chipRecordCode and
// cvmResults may be null. 1 added, 0 the room of its kind (request or reversal) is full.
int insert_timeout_entry(const char* terminalId, const char* nsu, uint16_t timeout, const char* companyCode,
                         uint8_t internalCode, const char* establishment, const char* logDate, const char* text,
                         const char* savedCompany, const char* chipRecordCode, const char* cvmResults,
                         uint32_t pinPresent, uint32_t chipInfo);
// Removes the entry; the later ones move one place down and the freed last slot is zeroed.
void remove_timeout_entry(int index);
// Mode 1: terminal id (8) and company code (8); mode 2: NSU (6) and establishment code (15).
// Reversal entries are passed over. 1 and the first matching index, else 0.
int find_timeout_entry(int mode, const char* key1, const char* key2, int* index);
// The reversal entry of the original NSU (6) and establishment code (15): 1 and its index, else 0.
int find_reversal_entry(const char* nsu, const char* establishment, int* index);
// 1 when a cancellation of the company's transaction (log NSU 6, date DDMM 4) awaits its answer.
int cancellation_awaits_answer(const char* companyCode, const char* nsu, const char* ddmm);
// The seconds the table counts in (the real-time clock).
uint32_t timeout_clock_now();

// Tests only: the table back to empty.
void ResetTimeoutTableForTest();
