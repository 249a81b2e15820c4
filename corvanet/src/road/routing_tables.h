// routing_tables.h - the tables that hold the state of requests on their way to the host: the
// opening wait table and the offline wait table (requests parked whole until an answer of the
// host lets them go on or refuses them) and the timeout table (one entry per exchange sent to
// the host and not yet answered).
//
// Wait tables: 200 slots each, at most 199 in use, kept packed in arrival order. A slot is found
// by company code and terminal id (8 bytes each, compared as bytes); a terminal has at most one
// slot per table: a second request of the same terminal replaces the first copy. The copy of the
// request is heap memory owned by the slot; it holds card data and is wiped before it is freed.
// A full table refuses a new slot; nothing is ever overwritten.
//
// Timeout table: 1999 entries kept in insertion order; an insert is refused when all are in use.
// Removing entry i moves the later entries down by one and clears the last.
//
// Thread-safety: everything here runs under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kWaitTableSlots = 200;
inline constexpr int kWaitTableUsable = 199;
inline constexpr int kTimeoutTableSize = 1999;
inline constexpr size_t kModuleBlockSize = 15;
inline constexpr size_t kEmvKeySize = 14;

struct WaitTableSlot {
    char companyCode[8];
    char terminalId[8];
    uint8_t reserved;   // stays 0
    uint8_t* request;   // heap copy of the whole request (null: none)
    uint32_t length;
};

struct WaitTable {
    WaitTableSlot slots[kWaitTableSlots];
    int count;
};

WaitTable& OpeningWaitTable();
WaitTable& OfflineWaitTable();

// Both tables empty (parked copies wiped and freed).
void ClearWaitTables();

// 1 with *index set when the table holds a slot of the company and terminal, else 0.
int FindWaitRequest(const WaitTable& table, const char* companyCode, const char* terminalId, int* index);
int FindOpeningWaitRequest(const char* companyCode, const char* terminalId, int* index);
int FindOfflineWaitRequest(const char* companyCode, const char* terminalId, int* index);

// Parks a copy of the request (length bytes) in the slot of the same company and terminal, or
// in a new slot at the end. 1 parked; 0 when a new slot would be the 200th, the request is empty
// or larger than a request can be, or there is no memory (the table is then unchanged: a slot
// being replaced keeps its old copy).
int ParkRequest(WaitTable& table, const char* companyCode, const char* terminalId, const uint8_t* request,
                size_t length);
// Removes slot index: its copy (if any) wiped and freed, the later slots moved down, the last
// cleared. An index outside the slots in use changes nothing.
void RemoveWaitSlot(WaitTable& table, int index);
// Moves the copy of slot index into out (at most size bytes; *length receives its length),
// wipes and frees it and removes the slot. 0 when the slot holds no request (the slot is then
// removed all the same) or the index is outside the slots in use; 1 otherwise.
int TakeWaitRequest(WaitTable& table, int index, uint8_t* out, size_t size, size_t* length);

// Parks the module's current request (its received length) in the offline wait table.
int ParkRequestForOffline(const char* companyCode, const char* terminalId);
void RemoveOfflineWaitRequest(int index);

// ----- timeout table ----------------------------------------------------------------------

struct TimeoutTableEntry {
    int64_t expiry;                  // seconds since 1970
    char terminalId[9];
    char nsu[7];
    char companyCode[9];
    char terminalNumber[4];          // of the request: replies built from the log record use it
    uint8_t exchangeCode;            // internal code of the exchange (1 opening, 8 reversal, ...)
    char maskedCard[20];             // first 6 and last 4 digits kept; empty for openings
    char date[5];                    // MMDD of the log record
    char time[7];                    // hhmmss of the log record
    char mti[5];                     // MTI of the message sent
    uint8_t moduleBlock[kModuleBlockSize];
    uint8_t origin;                  // 1 for an opening, else the internal code of the request
    uint8_t r11;                     // the time-out reply carries the R11 item
    uint8_t emvKey[kEmvKeySize];     // key of the pending EMV result sent along (zero: none)
    // A cancellation's exchange: the transaction it cancels (its NSU and day MMDD, the keys its
    // approval marks it cancelled by); empty for any other exchange.
    char cancelledNsu[7];
    char cancelledDate[5];
};

struct TimeoutTable {
    TimeoutTableEntry entries[kTimeoutTableSize];
    uint16_t count;
};
TimeoutTable& Timeouts();

// What an insert is given. Texts are copied up to their room (terminal id and company code: 8
// characters; NSU 6; masked card 19; date 4; time 6); the MTI is taken from the host message
// (its 4 characters after the 3-byte header, or at its start for "0610").
struct TimeoutEntryInput {
    const char* terminalId;
    const char* terminalNumber;      // 3 characters, may be null
    const char* nsu;
    int seconds;
    const char* companyCode;
    uint8_t exchangeCode;
    const char* maskedCard;          // may be null
    const uint8_t* message;          // the host message sent (may be null: no MTI)
    size_t messageLength;
    const uint8_t* moduleBlock;      // 15 bytes (may be null: zeros)
    const char* date;
    const char* time;
    uint8_t origin;
    uint8_t r11;
    const uint8_t* emvKey;           // 14 bytes or null
    const char* cancelledNsu;        // a cancellation: the cancelled transaction's NSU (may be null)
    const char* cancelledDate;       // ... and its day MMDD
};
// 1 inserted with expiry now + seconds; 0 when the table is full.
int InsertTimeoutEntry(const TimeoutEntryInput& input, int64_t now);
// Removes entry index (later entries move down, the last is cleared).
void RemoveTimeoutEntry(int index);

enum : int {
    kTimeoutByTerminal = 1,  // key 1 terminal id, key 2 company code (8 bytes each)
    kTimeoutByNsu = 2,       // key 1 the 6-character NSU, key 2 the 15-byte module block
};
// The first entry in table order that matches; 1 with *index set, else 0.
int procura_tab_timeout(int kind, const char* key1, const char* key2, int* index);

// The busy rule of a transaction request: 1 when the table holds an entry of the terminal and
// company whose exchange is a transaction in progress (any exchange code other than 1, 8 and
// 0x82, and other than 12 with origin 1). Every entry of the terminal is looked at, not only the
// first: an opening of the establishment entered before the terminal's own exchange must not
// hide it.
int TerminalExchangeInProgress(const char* terminalId, const char* companyCode);

// 1 when a cancellation of the company's transaction (its NSU and day MMDD) still waits for the
// host's answer: one sale is cancelled by one cancellation at a time.
int CancellationWaitingFor(const char* companyCode, const char* nsu, const char* mmdd);

// Tests only: both wait tables and the timeout table back to empty.
void ResetRoutingTablesForTest();
