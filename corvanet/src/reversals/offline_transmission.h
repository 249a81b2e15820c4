// offline_transmission.h - the transactions the module keeps for a later send to the host: the
// sales the terminal approved offline and the advices of transactions the card declined. Each is
// kept twice: in the transaction log (state 35 while it waits for the sender) and in a
// transmission file per transaction, "tmp/corvanet/transmissao/<company>/off-<NSU>.atx", which
// holds the enciphered stored record (request_chip_steps.h BuildOfflineRecord, CryptRecord). Per
// establishment a PendingOfflineList mirrors the files in memory.
//
// Entries are held (1) while in flight, just stored or just loaded, and ready (0) once released
// (a send that timed out, a terminal's non-confirmation of the cancellation of an offline sale, a
// send that could not enter the timeout table). The periodic pass ("trn offline", EnviaTrnOffLine)
// sends ready entries only; the host's answer removes entry and file. A file whose log record
// is in state 35 is loaded ready: nothing else would ever send it.
//
// Files: created owner-only. A write that fails or comes short is reported (audit and operator
// message) and the file removed: no entry is made, and the caller refuses the transaction. A file
// name that is not "off-" and six digits (14 characters) is deleted when the directory is
// loaded; an empty file too. Removal wipes the file's first bytes before deleting it.
//
// The send pass takes the module mutex per establishment and gives it up for the one-second
// pause after each send, so requests and answers are served in between; after the pause it finds
// the establishment again by its code (the table may have moved); gone or not open ends the
// establishment's pass. A stored record that cannot be deciphered is held and reported, never
// sent; an entry whose log record is gone leaves with its file ("off-line nao encontrada na log
// E:%s N:%s", audit and operator message).
//
// A send that finds the timeout table full puts the record back to state 35 and releases its
// entry (the try not counted): the next pass sends it. State 33 there would never be sent again.
// The same release (the record still in state 35 on disk) follows a record the pass cannot read
// for another reason than its absence (the entry also moves behind the others, so that one that
// keeps failing never holds them up), and a rewrite to state 36 that fails; either ends the
// establishment's pass. Held, such an entry would wait for the next start of the module. A sale
// the terminal confirmed whose immediate send failed so can still read 33 (waiting for the
// confirmation) in the log: its entry is marked, and the pass sends a marked entry in 33 too.
//
// The layout-L0502 module (its ModuleTraits): the timeout entry of every re-sent offline
// transaction has kind 0x83, whatever the logged code; the sender's interval counts from the
// establishment's first pending store (stamped once by the store, never by a pass), so once it
// has passed every pass serves the establishment; an entry removed past its retry limit ends the
// establishment's pass. Both builds take the advice's track and chip data from the deciphered
// stored record: the log records keep only the masked card number, and an advice rebuilt from
// them alone would reach the host without the card.
//
// Thread-safety: everything here except EnviaTrnOffLine runs under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transaction_log_record.h"

struct CompanyTableEntry;

inline constexpr size_t kOfflineEntryDataMax = 4548;
inline constexpr size_t kOfflineFileReadMax = 1544;
inline constexpr size_t kOfflineWipeBytes = 2500;
inline constexpr uint16_t kOfflineLoadLimit = 50;      // entries the directory load fills up to
inline constexpr int kOfflinePicksPerPass = 10;
inline constexpr int kOfflineDefaultRetries = 3;
inline constexpr int kOfflineDefaultIntervalSeconds = 900;
inline constexpr int kOfflinePauseMs = 1000;
inline constexpr int kOfflineAnswerSeconds = 30;
inline constexpr char kOfflineFileExtension[] = "atx";
inline constexpr char kOfflineIncomingExtension[] = "tx";
inline constexpr size_t kOfflineStoredSize = 1246;      // the deciphered stored record
inline constexpr size_t kOfflineTrackSize = 40;
inline constexpr uint8_t kOfflineAdviceCode = 131;     // request entry 33

struct PendingOfflineEntry {
    char nsu[7];
    uint16_t held;             // 1 held, 0 ready
    int32_t sendCount;
    uint16_t confirmedUnsent;  // 1: confirmed by the terminal, its send failed with the record in 33
    PendingOfflineEntry* next;
    uint16_t length;
    uint8_t data[kOfflineEntryDataMax];
};

struct PendingOfflineList {
    uint16_t count;            // entries in memory
    uint16_t files;            // transmission files counted on disk
    PendingOfflineEntry* head;
    PendingOfflineEntry* tail;
    uint16_t noReload;         // 1 stops reloading from disk
    uint16_t secondCounter;    // a further count that also allows a reload
    PendingOfflineEntry* secondChain;  // freed with the list
};

// The work area of one send: the stored main record, its complement and the deciphered stored
// record (track text in its first 40 characters, the chip data from the 41st). The entry-33
// field builders read it.
struct OfflineWorkArea {
    uint8_t main[kLogRecordSize];
    uint8_t complement[kLogComplementSize];
    uint8_t data[kOfflineStoredSize];
};
OfflineWorkArea& OfflineWork();

// The path of the NSU's transmission file (nsu null: the pattern "*.<ext>") into out. False when
// it does not fit, or the company code or NSU is not what a path may hold.
bool BuildOfflineFilePath(char* out, size_t size, const char* company, const char* nsu, const char* extension);
// 0 and the NSU (7 bytes) for a valid name; -1 length not 14, -2 not "off-", -4 a non-digit.
int ParseOfflineFileName(const char* name, char nsu[7]);

// 1 written and counted; 0 on a failure (reported, the file removed, nothing counted).
int WriteOfflineFile(const char* company, const uint8_t* data, PendingOfflineList* list, const char* nsu,
                     size_t length);
void WipeOfflineFile(const char* path);
void RemoveOfflineFile(const char* company, const char* nsu);
// The data bytes a node takes in the module build (at most kOfflineEntryDataMax).
size_t OfflineEntryDataLimit();
// Appends a held entry; null when the data is longer than OfflineEntryDataLimit() or there is no
// memory (nothing appended).
PendingOfflineEntry* AppendOfflineEntry(size_t length, PendingOfflineList* list, const char* nsu,
                                        const uint8_t* data);
// 0 stored (file and entry); -1 without list or when the file could not be written.
int StoreOfflineTransaction(PendingOfflineList* list, const char* company, const char* nsu, const uint8_t* data,
                            size_t length);
// With remove: the file is removed, the entry unlinked and returned to the free pool (the pointer
// returned must not be used but as a found mark). Without: the entry set ready. Null: not found.
PendingOfflineEntry* TakeOfflineEntry(PendingOfflineList* list, const char* company, const char* nsu, int remove);
void LoadOfflineFile(PendingOfflineList* list, const char* company, const char* directory, const char* name);
void LoadOfflineDirectory(PendingOfflineList* list, const char* company);
// Renames "*.tx" to "*.atx", then a new list loaded from the directory; null without memory.
PendingOfflineList* CreateOfflineList(const char* company);
void FreeOfflineList(PendingOfflineList** list);
// Number found (0 or 1) with *out, the entry marked held; -1 without list.
int GetOfflineEntry(PendingOfflineList* list, const char* company, const char* nsu, PendingOfflineEntry** out);
// The first ready entry, its send count raised and marked held: 1 with *out, 0 none, -1 no list.
int TakeNextOfflineEntry(PendingOfflineList* list, const char* company, PendingOfflineEntry** out);

// Builds entry 33 from the work area and sends it (the current establishment set): 1 sent, 0 not.
int MontaOffLineEnviaHost();
// The terminal confirmed an offline sale whose records are given: 0 when the NSU has no pending
// entry, else MontaOffLineEnviaHost's result.
int SendOfflineNow(CompanyTableEntry& entry, const uint8_t main[kLogRecordSize],
                   const uint8_t complement[kLogComplementSize]);
// One pass over the open establishments (takes and gives up the module mutex itself).
void EnviaTrnOffLine();

// The establishment's list: loaded when it opens, freed with it.
void LoadPendingOfflineList(CompanyTableEntry& entry);
void FreePendingOfflineList(CompanyTableEntry& entry);
// The NSU's entry of the company ready again (a send timed out, recovery reset the record).
void ReturnToPendingOffline(const char* company, const char* nsu);

// Puts the store, the AID lookup, the removal on an answer, the immediate send and the release on
// a non-confirmation behind their hooks (start-up).
void InstallOfflineHooks();

// Tests only: the pause after each send of the pass (milliseconds); a hook that runs in place of
// the pause (the module mutex released; null: the pause); the free pool emptied, the hook gone
// and the pause back to one second.
void SetOfflinePauseForTest(int ms);
void SetOfflinePauseHookForTest(void (*hook)());
void ResetOfflineForTest();
