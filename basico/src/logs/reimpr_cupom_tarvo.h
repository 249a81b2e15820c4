// reimpr_cupom_tarvo.h - the receipt-reprint database: every approved transaction's receipt is
// kept as one row of a small SQLite database so that it can be printed again later.
//
// The module only writes rows and switches their active flag (0 when written, 1 once the
// terminal confirms the transaction, 0 again when it is undone); the programs that print copies
// read them. Several modules share the file; the module id is part of every row's key.
//
// File: "<base>/log/basico/reimpr_c/reimpr_c.db" (table CupomTrn, see the .cpp for its exact
// schema), opened read-write without a key, in SQLite's full-mutex mode and WAL journal. The
// directory is created owner-only (0700) and the file owner-only (0600); an existing directory or
// file that others may read is narrowed to the owner. SQLite gives its -wal and -shm files the
// database file's permissions. Switch: "config/reimpr.ini" [geral] ativo (default 0: no database).
//
// Layers: OpenReprintDb / CloseReprintDb / InsertReceiptRow / SetReceiptRowActive work on one
// handle; the ReimprCupomTarvo_* front end keeps the module's one handle, opens it at start-up
// (three tries) and, when that failed, once more before each receipt until it works. Failures of
// the front end only write audit texts (and two operator messages); the results are there for
// callers that want them and for tests.
//
// Every outside value reaches SQLite as a bound parameter of a statement prepared once.
//
// Thread-safety: the handle's mutex serialises every use of its prepared statements (inserts and
// flag updates); the reprint mutex serialises the late opening. ReimprCupomTarvo_Inicializa runs
// once at start-up before the transaction threads; the other front-end calls may come from any
// thread. A write that meets another process's lock waits up to the busy time-out (1 s) and then
// fails (reported, never taken for success).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

struct ReprintDb;  // the user part of a HANDLEUTIL handle

inline constexpr char kReprintIniPath[] = "/tarvo/./config/reimpr.ini";
inline constexpr char kReprintIniSection[] = "geral";
inline constexpr char kReprintIniKey[] = "ativo";
inline constexpr char kReprintBaseDir[] = "/tarvo/.";
inline constexpr char kReprintDirFormat[] = "%s/log/basico/reimpr_c";
inline constexpr char kReprintFileFormat[] = "%s/reimpr_c.db";
inline constexpr int kReprintOpenAttempts = 3;
inline constexpr uint32_t kReprintPauseLow = 15;   // ms, drawn in [low, high)
inline constexpr uint32_t kReprintPauseHigh = 65;
inline constexpr int kReprintBusyTimeoutMs = 1000;
inline constexpr size_t kReprintLineBreakMax = 4;   // characters of the line-break text kept
inline constexpr size_t kReprintCardMax = 20;       // characters of the card number stored
inline constexpr size_t kReprintErrorSize = 256;    // error texts of the front end

// Results of OpenReprintDb besides 0.
inline constexpr NV_RESULT kReprintDisabled = NV_ENODATA;    // 61: switch off
inline constexpr NV_RESULT kReprintNoMemory = NV_ENOMEM;     // 12: "Memoria"
inline constexpr NV_RESULT kReprintOpenFailed = NV_ENOENT;   // 2: "<msg> <code> sqlite3_open_v2"
inline constexpr NV_RESULT kReprintPrepareFailed = NV_EBADF; // 9: "<msg> <code> sqlite3_prepare_v2 <line>"

// ---- Database layer ---------------------------------------------------------------------------

// One receipt row. Texts are NUL-terminated Latin-1 bytes stored as given; a null text is stored
// empty. date is YYYYMMDD; card is stored as given (the front end masks it first).
struct ReprintReceipt {
    const char* nsu;
    const char* date;
    const char* company;
    const char* terminal;
    const char* time;
    const char* merchantCopy;
    const char* merchantFooter;
    const char* customerCopy;
    const char* customerFooter;
    const char* lineBreak;
    int64_t amount;
    const char* product;
    const char* card;
    const char* extra;
    int32_t transactionCode;
};

// Opens the database for the module id into *handle (null on failure). 0; kReprintDisabled;
// kReprintNoMemory; kReprintOpenFailed (also when the directory or file cannot be set up, the
// text then naming the system call, or when SQLite could open the file read-only only);
// kReprintPrepareFailed (a file that is not a database, or one locked past the busy time-out,
// ends here); 22 for a null handle. The error text (cut to size) says why.
NV_RESULT OpenReprintDb(int moduleId, ReprintDb** handle, char* error, size_t size);

// Finalises the statements, closes the connection, destroys the mutex, frees the handle and
// clears the pointer. A null or unknown handle is left alone.
void CloseReprintDb(ReprintDb** handle);

// Inserts the row with Ativo 0 under the handle's mutex. 0; 22 without either copy ("Nenhum
// cupom enviado") or without NSU, date, company, terminal or time; 17 when the key (NSU, date,
// module id, company) exists; 16 when the database stayed locked; 5 for any other failure. The
// error text holds SQLite's message.
NV_RESULT InsertReceiptRow(ReprintDb* handle, const ReprintReceipt& receipt, char* error, size_t size);

// A transaction around several InsertReceiptRow, so that the rows cost one commit (one sync).
// Begin does nothing when a transaction is open already; End commits the open transaction (and
// rolls it back when the commit fails) and does nothing without one. A row that fails inside the
// transaction fails alone, as it would outside, unless SQLite rolls the whole transaction back
// for it (a full disk, an I/O error, no memory, a lock, a trigger's ROLLBACK): the rows before it
// are then gone, those after it were stored one by one, and End fails with "COMMIT: lote desfeito
// pelo SQLite (<SQLite's message>)". 0, or the failure (the error text says why).
NV_RESULT BeginReceiptBatch(ReprintDb* handle, char* error, size_t size);
NV_RESULT EndReceiptBatch(ReprintDb* handle, char* error, size_t size);

// Sets Ativo of the row (NSU, date YYYYMMDD, the handle's module id, company) under the handle's
// mutex. 0; 2 when no such row exists; 22 for a missing value; 16 locked; 5 other failures.
NV_RESULT SetReceiptRowActive(ReprintDb* handle, const char* nsu, const char* date, const char* company,
                              int active, char* error, size_t size);

// ---- Card masking (the variation point of the builds) ---------------------------------------

// Writes the stored form of the card number into out (at least kReprintCardMax + 1 bytes).
typedef void (*ReprintCardMask)(char* out, const char* card);

// The first 20 characters; with 16 or more all but the first 6 and the last 4 become '*', with 10
// to 15 all but the first 6, with 1 to 9 all of them. A null card gives the empty text.
void MaskReprintCardNumber(char* out, const char* card);

struct ReprintRules {
    ReprintCardMask maskCard;
    int openAttempts;
    // A reprint mutex that cannot be created also ends the start-up with the operator message of
    // a failed opening (the audit text "Erro ao criar mutex" is written either way).
    int mutexFailureMessage;
};
extern const ReprintRules kReprintRulesTarvo;  // this module: MaskReprintCardNumber, 3 tries
// The layout-L0502 module's rule: the first 20 characters; from 10 on, everything between the
// first 6 and the last 4 becomes '*' (10 characters stay as they are); 1 to 9 all of them; a null
// card gives the empty text.
void MaskReprintCardNumberL0502(char* out, const char* card);
extern const ReprintRules kReprintRulesL0502;  // MaskReprintCardNumberL0502, 3 tries, message on a mutex failure
// Selects the rules of the build (null: kReprintRulesTarvo). Call before start-up.
void SetReprintRules(const ReprintRules* rules);

// ---- Front end --------------------------------------------------------------------------------

// Creates the reprint mutex once. 0, or the error after the audit text "Erro ao criar mutex".
NV_RESULT VerificaCriaMutex();

// Start-up: 1 when the database is open (or was already), 0 when disabled ("Reimpressao
// desabilitada" audited) or when every try failed (each error audited; the operator message
// "Nao conseguiu abrir arquivos de controle de reimpressao"; later receipts try again). A mutex
// that cannot be created gives 0 (with that operator message where the rules ask for it).
// The initialisation runs once and the mutex is created once: a second call returns 1 at once
// (in both layouts; the .cpp says why the L0502 module keeps this too).
int ReimprCupomTarvo_Inicializa(int moduleId, const char* lineBreak);

// Stores one receipt (date as MMDD, completed with the nearest year). Without a database
// nothing is stored and the result is 0. Every failure is audited; the result is the
// InsertReceiptRow / OpenReprintDb result, or 22 for a date that is not MMDD.
NV_RESULT ReimprCupomTarvo_AdicionaCupom(const char* merchantCopy, const char* merchantFooter,
                                         const char* customerCopy, const char* customerFooter,
                                         const char* company, const char* terminal, const char* product,
                                         const char* nsu, const char* card, int64_t amount, const char* mmdd,
                                         const char* time, const char* extra, int32_t transactionCode);

// The receipts stored between these two calls go to the database in one transaction (one sync).
// Without a database nothing happens. A failure is audited; FechaLote returns it (a failed
// commit is rolled back, and a batch SQLite rolled back itself counts as failed: the batch's
// rows may be missing, some may be stored, and the caller stores them again one by one, a row
// refused then as already there counting as stored).
void ReimprCupomTarvo_IniciaLote();
NV_RESULT ReimprCupomTarvo_FechaLote();

// The clean stop: closes the database once nothing stores receipts any more, so that its
// write-ahead file is folded in and removed and the file alone holds every receipt. Later
// receipts are not stored.
void ReimprCupomTarvo_Finaliza();

// Sets the row's active flag. Without a database nothing happens (0). A failure, and an update
// that found no row, write "Linha nao ativa [nsu][date][company] <source> <line>".
NV_RESULT AtivaDesativaLinha(const char* nsu, const char* company, const char* mmdd, int active);
NV_RESULT ActivateReceiptLine(const char* nsu, const char* mmdd, const char* company);
NV_RESULT DeactivateReceiptLine(const char* nsu, const char* mmdd, const char* company);

// Tests only: whether a late open is pending; closes the database and forgets the front end's
// state; the busy time-out of handles opened afterwards (negative: the default).
bool ReprintOpenPendingForTest();
void ResetReimprCupomTarvoForTest();
void SetReprintBusyTimeoutForTest(int ms);
// The reprint mutex is not created (as when the system has no room for one) until called again
// with false.
void FailReprintMutexForTest(bool fail);
