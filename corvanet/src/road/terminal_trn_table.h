// terminal_trn_table.h - two in-memory tables that the request road and the main loop share, and
// the token helpers of the request option "TRAT:".
//
// The terminal transaction table remembers, for every terminal of every company, its last
// transaction request (terminal id, company code, the request's NID, the log date MMDD, the NSU
// and the log record's cash-back flag), so that an undo request can be matched with it
// (transaction_undo.h). 100000 entries; a new terminal of a full table takes the first entry
// whose NID and date differ from its own, or the last entry when every entry has them.
//
// Every transaction request moves its terminal's entry at its reception (NoteTerminalRequest):
// "this NID, nothing logged" (kTerminalTrnUnlogged set in the NID), the date and NSU left naming
// the terminal's latest request that went to the host. Its send then fills its date and NSU
// (RecordTerminalTrn). A request refused without a record, on whatever road, so stays the
// terminal's last request, and the terminal's undo of it undoes nothing ("Trn nao existe"),
// however often its NIDs came round since an older transaction of the same NID. A request that
// turns out to be a service the module answers itself (or a table load), or that is parked for
// its establishment's opening, gives the entry back as it was (ForgetTerminalRequestNote); the BIN
// and fuel-product queries are never noted.
//
// The table outlives the process: once KeepTerminalTrnFile has opened its file, every entry
// RecordTerminalTrn changes is written in place there (its slot of 32 bytes at its index, one
// positional write, no flush: a killed process leaves the write to the system), so that a start
// after any stop or kill and any number of midnights knows each terminal's last transaction
// before it serves a request. A write that fails is kept (the entry marked) and done again by
// RetryTerminalTrnWrites from the reversal passes and by the entry's next change; the operator is
// told once until a write goes. The file (owner-only) holds the entries in their order; a slot
// whose check byte does not match (never written whole) is dropped at the load, and the file is
// then written again whole from what was loaded.
//
// The cash-back table holds purchases with withdrawal approved with response code "87" that wait
// for the terminal: every 61st pass of the main loop (TrataTimeoutCashBack) an entry older than
// 1200 seconds is undone (DesfazTrnCaskBack) and removed; one whose record the log cannot read
// now stays for the next scan. No road of the module adds entries at
// present (AddCashBackEntry is the one way in); the scan runs all the same.
//
// Thread-safety: everything here runs under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kTerminalTrnCapacity = 100000;
inline constexpr int kCashBackCapacity = 100000;
inline constexpr int64_t kCashBackTimeoutSeconds = 1200;

struct TerminalTrnEntry {
    char terminalId[8];
    char companyCode[8];
    int32_t nid;          // the terminal's sequence number given by the caller (low byte);
                          // kTerminalTrnUnlogged set: that request has no record (yet)
    char mmdd[4];         // local date of the transaction
    char nsu[6];
    uint8_t flag;         // the log record's cash-back flag
    uint8_t check;        // in the file: the slot's check byte (kept at 0 in memory)
};
static_assert(sizeof(TerminalTrnEntry) == 32, "a slot of the terminal table's file");

// Set in an entry's nid: its request was refused without a record, or is still on its way to
// one; the entry's date and NSU then name the terminal's latest request sent to the host (none
// when they are zero). Older files never have it set (the NID is one byte).
inline constexpr int32_t kTerminalTrnUnlogged = 0x100;
inline bool TerminalTrnLogged(const TerminalTrnEntry& e)
{
    return (e.nid & kTerminalTrnUnlogged) == 0;
}

// The file of the terminal table, in the log directory: this prefix and the module id ("%03d").
inline constexpr char kTerminalTrnFilePrefix[] = "trn_terminais.";

struct CashBackEntry {
    char terminalId[8];
    char companyCode[8];
    char mmdd[4];
    char nsu[6];
    int64_t created;      // seconds since 1970
    void* saved;          // heap copy of saved data (wiped and freed with the entry), or null
};

// Both tables cleared (at start); the terminal table's file let go (KeepTerminalTrnFile).
void InitTerminalTrnTable();
void InitCashBackTable();
void InitTerminalTables();

// The entry of (terminal id, company code), 8 characters each: its index, or -1.
int FindTerminalTrn(const char* terminalId, const char* companyCode);
// Records the transaction of the main log record (214 bytes: terminal id, company, date, NSU and
// cash-back flag) with the NID; returns the entry's NSU (6 characters, not terminated).
// A terminal whose entry names a later request already (another NID, nothing logged: this request
// was parked for its establishment's opening and its terminal sent another since) keeps it.
const char* RecordTerminalTrn(const uint8_t* logRecord, const int32_t* nid);
// The reception of a terminal's transaction request (terminal id and company code, 8 characters
// each, and its NID): the terminal's last request, nothing logged, written to the file at once.
void NoteTerminalRequest(const char* terminalId, const char* companyCode, uint8_t nid);
// The request noted last turned out to be no transaction of the terminal's: its entry back as it
// was before the note (a terminal that had none loses the entry made for it). Nothing when the
// note was dropped or the entry changed since.
void ForgetTerminalRequestNote();
// The end of a request's handling: its note can no longer be given back.
void DropTerminalRequestNote();
const TerminalTrnEntry& TerminalTrnAt(int index);
int TerminalTrnCount();

// The start (before any request): the table cleared, then loaded from the file at path (created
// owner-only when there is none), which every later change is written to. False when the file
// could not be opened or read (audited, the operator told; the table then starts empty and is
// kept in memory only, each change trying the file again). Null path: the file is closed and the
// table kept in memory only (tests).
bool KeepTerminalTrnFile(const char* path);
// The entries whose write failed, written again (module mutex held); nothing when none.
void RetryTerminalTrnWrites();
// Tests only: how many entries wait for their write to be done again.
int TerminalTrnWritesOwed();

// Adds a cash-back entry (terminal id and company 8 characters, date MMDD, NSU 6 characters,
// creation time; saved data of savedLength bytes copied to the heap, or none). 1 added, 0 full or
// out of memory.
int AddCashBackEntry(const char* terminalId, const char* companyCode, const char* mmdd, const char* nsu,
                     int64_t created, const void* saved, size_t savedLength);
// Frees the entry's saved data (wiped), closes the gap, clears the last entry.
void RemoveCashBackEntry(int index);
const CashBackEntry& CashBackAt(int index);
int CashBackCount();
// The time-out scan (now: NowSeconds) and the undo of one entry's transaction.
void TrataTimeoutCashBack();
// Undoes the entry's withdrawal when it still waits for its confirmation; false when its record
// could not be read (the entry is then kept for the next scan).
bool DesfazTrnCaskBack(int index);

// 1 when the request's "TRAT:" field lists the value 1 (tokens of at most 2 characters).
int HasTratOption1(const uint8_t* request, size_t length);
// Copies up to the next ';' (at most capacity characters, then a zero: out holds capacity + 1)
// and consumes the ';'; returns the characters consumed.
size_t NextSemicolonToken(const char* text, char* out, size_t capacity);
// Copies up to either separator or the end (at most capacity characters and a zero), consumes the
// separator met; *met (may be null) is the separator that stopped it, 0 at the end. Returns the
// characters consumed.
size_t TakeTokenUntilEither(const char* text, char* out, size_t capacity, char separator1, char separator2,
                            char* met);
