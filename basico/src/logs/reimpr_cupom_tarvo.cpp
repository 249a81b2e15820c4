// reimpr_cupom_tarvo.cpp - the receipt-reprint database (see the header).
#include "reimpr_cupom_tarvo.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "audit.h"
#include "aux_routines.h"
#include "base_directory.h"
#include "handle_util.h"
#include "module_startup.h"
#include "nv_inifile.h"
#include "nv_path.h"
#include "nv_random.h"
#include "nv_string.h"
#include "nv_sync.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "nv_trace.h"
#include "trace_routing.h"

namespace {

// Keeps printed receipts in a per-module SQLite file so that they can be printed again, and
// switches each stored row between inactive and active. The ReprintDb functions do the database
// work under the handle's own mutex. The front end below them holds one process-wide handle in
// g_front, converts dates, masks the card number and audits failures. Inicializa must run first;
// if all its tries to open fail, the next receipt tries again. A new row starts with Ativo 0 until
// ActivateReceiptLine sets it. Rows can be grouped between IniciaLote and FechaLote, and without a
// batch each row commits on its own.
const char kContext[] = "basico/reimpr";
const char kSourceName[] = "reimpr_cupom_tarvo.cpp";

// The schema as every module has always created it; readers of the file rely on it.
const char* const kSetUp[] = {
    "CREATE TABLE CupomTrn(NsuHost VARCHAR(30), Data VARCHAR(10), CodIf INTEGER, Empresa CHAR(8), Hora "
    "VARCHAR(6), CupomEstab TEXT, RodapeCupomEstab TEXT, CupomCliente TEXT, RodapeCupomCliente "
    "TEXT,CharPulaLinha VARCHAR(4), Valor VARCHAR(12), NomeProduto VARCHAR(45), Cartao VARCHAR(30), Pdv "
    "CHAR(8), StrExtra TEXT, CodTrn INTEGER ,PRIMARY KEY (NsuHost, Data, CodIf, Empresa))",
    "PRAGMA synchronous = FULL;",
    "PRAGMA case_sensitive_like = OFF;",
    "PRAGMA foreign_keys = ON;",
    "PRAGMA encoding = \"UTF-8\";",
    "PRAGMA shrink_memory;",
    "PRAGMA temp_store = FILE;",
    "PRAGMA journal_mode = WAL;",
    "PRAGMA wal_autocheckpoint = 500;",
    "CREATE INDEX idx_p ON CupomTrn(NsuHost, Data, CodIf, Empresa)",
    "ALTER TABLE CupomTrn ADD Ativo INT",
    "ALTER TABLE CupomTrn ALTER COLUMN Ativo SET DEFAULT 0",  // refused by SQLite; rows give Ativo
};

// The order of the columns here fixes the bind numbers 1 to 17 used in InsertReceiptRow; a column
// added or moved must change both places.
const char kInsert[] =
    "INSERT INTO CupomTrn (NsuHost, Data, CodIf, Empresa, Pdv, Hora, CupomEstab, CupomCliente, CharPulaLinha, "
    "Valor, NomeProduto, Cartao, RodapeCupomEstab, RodapeCupomCliente, StrExtra, CodTrn, Ativo) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The WHERE clause names the four columns of the table's primary key, so one update touches at
// most one row.
const char kUpdate[] = "UPDATE CupomTrn SET Ativo = ? WHERE NsuHost = ? AND Data = ? AND CodIf = ? AND Empresa = ?";

// Read once per opening, so a change affects databases opened afterwards and not a handle that is
// already open.
std::atomic<int> g_busyTimeoutMs{kReprintBusyTimeoutMs};

// A null buffer or a size of 0 drops the text, which makes the message optional for the caller.
void SetError(char* error, size_t size, const char* text)
{
    if (error && size) NV_StrCopy(error, size, text);
}

// Makes the directory with its parents (owner-only, like every directory the runtime makes) and
// narrows an existing one that others may enter. Failures are traced; the open then reports them.
void PrepareDirectory(const char* dir)
{
    NV_RESULT rc = NV_PathMkdir(dir, 1);
    if (rc != NV_SUCCESS) return;
    struct stat st;
    // lstat does not follow a link, so a symbolic link in the directory's place fails the S_ISDIR
    // test and its target's mode is left alone.
    if (nv_sys.lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // The owner test comes before chmod because the && chain stops there: a directory of another
    // user is not touched. The mask only removes bits, so 0755 becomes 0700 and 0550 becomes 0500.
    if ((st.st_mode & 077) && st.st_uid == nv_sys.geteuid() && nv_sys.chmod(dir, st.st_mode & 0700) != 0) {
        NV_TraceLibcError(30, kContext, "chmod", errno, __FILE__, __LINE__);
    }
}

// Creates the database file owner-only before SQLite opens it (SQLite would use 0644), and
// narrows an existing one. A symbolic link in its place is refused.
bool PrepareFile(const char* path, char* error, size_t size)
{
    // O_CREAT without O_EXCL or O_TRUNC opens an existing database with its content intact;
    // O_NOFOLLOW makes the open fail on a symbolic link. The mode 0600 counts only when the file
    // is created here, which is why an existing file's mode is checked below.
    int fd = nv_sys.open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // errno is copied first because the trace call and the formatting that follow could
        // overwrite it.
        int err = errno;
        NV_TraceLibcError(30, kContext, "open", err, __FILE__, __LINE__);
        if (error && size) NV_StrFormat(error, size, "%s %d open", std::strerror(err), err);
        return false;
    }
    struct stat st;
    bool ok = true;
    if (nv_sys.fstat(fd, &st) != 0) {
        int err = errno;
        NV_TraceLibcError(30, kContext, "fstat", err, __FILE__, __LINE__);
        if (error && size) NV_StrFormat(error, size, "%s %d fstat", std::strerror(err), err);
        ok = false;
    } else if (!S_ISREG(st.st_mode)) {
        // A device, pipe or other non-regular file opened without an error, so there is no errno
        // to report and EINVAL stands in for it.
        if (error && size) NV_StrFormat(error, size, "%s %d open", std::strerror(EINVAL), EINVAL);
        // Unlike the directory, a file whose mode cannot be narrowed stops the opening. The check
        // works on the open descriptor, so it concerns the very file that was opened; 0644 becomes
        // 0600.
        ok = false;
    } else if ((st.st_mode & 077) && nv_sys.fchmod(fd, st.st_mode & 0600) != 0) {
        int err = errno;
        NV_TraceLibcError(30, kContext, "fchmod", err, __FILE__, __LINE__);
        if (error && size) NV_StrFormat(error, size, "%s %d fchmod", std::strerror(err), err);
        ok = false;
    }
    // The descriptor served only to create and check the file; SQLite opens the path itself
    // afterwards.
    nv_sys.close(fd);
    return ok;
}

// Maps an SQLite code to the runtime's codes. SQLITE_OK and SQLITE_DONE both give NV_SUCCESS, so
// callers that already know a statement failed turn that result into NV_EIO.
NV_RESULT FromSqlite(int rc)
{
    // Extended codes carry the primary code in their low byte: SQLITE_CONSTRAINT_PRIMARYKEY is
    // 1555, and 1555 & 0xff is 19, SQLITE_CONSTRAINT.
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
        return NV_SUCCESS;
    case SQLITE_CONSTRAINT:
        return NV_EEXIST;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return NV_EBUSY;
    case SQLITE_NOMEM:
        return NV_ENOMEM;
    default:
        return NV_EIO;
    }
}

// Binds a text (null: empty); false when SQLite refused it.
bool BindText(sqlite3_stmt* st, int index, const char* text)
{
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text need not outlive the
    // call. The length -1 reads up to the terminating zero.
    return sqlite3_bind_text(st, index, text ? text : "", -1, SQLITE_TRANSIENT) == SQLITE_OK;
}

// Holds an NV_MUTEX for a scope.
class Hold {
public:
    // held_ records whether the lock was really taken, so the destructor never unlocks a mutex
    // this object does not own. Copying is deleted because two copies would unlock twice.
    explicit Hold(NV_MUTEX* m) : m_(m), held_(m && *m && NV_MutexLock(m) == NV_SUCCESS) {}
    ~Hold()
    {
        if (held_) NV_MutexUnlock(m_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    NV_MUTEX* m_;
    bool held_;
};

}  // namespace

// One open database with its two prepared statements, reused for each row. The statements belong
// to the connection and carry bindings between calls, so bind, step and reset must happen as one
// unit under the mutex.
struct ReprintDb {
    // Stored in, and matched against, the CodIf column, which is part of the key.
    int32_t moduleId;
    sqlite3* db;
    sqlite3_stmt* insert;
    sqlite3_stmt* update;
    int32_t opened;  // 1 after opening
    NV_MUTEX mutex;  // serialises the statements' use
    // A batch began (BeginReceiptBatch) and has not ended; when SQLite rolled it back on its own
    // (a full disk, an I/O error, no memory, a lock, a trigger's ROLLBACK), rolledBack holds the
    // failing statement's message: the batch's earlier rows are gone.
    bool batch;
    bool rolledBack;
    char rollbackCause[128];
};

namespace {

// Serves the normal close and the early exits of OpenReprintDb, so it must accept a half-built
// handle: finalizing a null statement does nothing, and the connection and mutex are tested first.
// This relies on each part being null until it is created. Statements go before the connection,
// because sqlite3_close_v2 keeps a connection alive while statements remain on it.
void ReleaseParts(ReprintDb* h)
{
    sqlite3_finalize(h->insert);
    sqlite3_finalize(h->update);
    h->insert = h->update = nullptr;
    if (h->db) sqlite3_close_v2(h->db);
    h->db = nullptr;
    if (h->mutex) NV_MutexDestroy(&h->mutex);
    h->mutex = nullptr;
    HANDLEUTIL_Desaloca(h);
}

// user_version of 1 or above, or set it to 1.
void CheckSchemaVersion(sqlite3* db)
{
    sqlite3_stmt* st = nullptr;
    bool current = false;
    // A new database has user_version 0 and is set to 1; a file at 3 stays at 3, so a higher
    // version is never lowered. A read that fails counts as not current.
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        current = text && text[0] && sqlite3_column_int64(st, 0) >= 1;
    }
    sqlite3_finalize(st);
    if (!current) sqlite3_exec(db, "PRAGMA user_version = 1", nullptr, nullptr, nullptr);
}

}  // namespace

// Opens the module's database, creating it when needed. On success the caller owns *handle and
// gives it back through CloseReprintDb; on each failure *handle is null, what was built so far is
// released, and the code tells disabled, no memory, open and prepare failures apart.
NV_RESULT OpenReprintDb(int moduleId, ReprintDb** handle, char* error, size_t size)
{
    if (!handle) return NV_EINVAL;
    *handle = nullptr;
    SetError(error, size, "");
    // Tested before anything is allocated or created, so a disabled feature leaves no directory or
    // file behind.
    if (NV_InifileGetInt(kReprintIniSection, kReprintIniKey, 0, ResolveBasePath(kReprintIniPath)) == 0) {
        return kReprintDisabled;
    }
    ReprintDb* h = static_cast<ReprintDb*>(HANDLEUTIL_Allocate(sizeof(ReprintDb)));
    if (!h) {
        SetError(error, size, "Memoria");
        return kReprintNoMemory;
    }
    if (NV_MutexCreate(&h->mutex, 0) != NV_SUCCESS) {
        // Cleared so that ReleaseParts does not try to destroy a mutex that was never made.
        h->mutex = nullptr;
        ReleaseParts(h);
        SetError(error, size, "Memoria");
        return kReprintNoMemory;
    }
    h->moduleId = moduleId;

    char dir[1024];
    char path[1024];
    size_t n = NV_StrFormat(dir, sizeof dir, kReprintDirFormat, ResolveBasePath(kReprintBaseDir));
    // A result that reaches the last usable position is treated as cut off: with 1024 bytes, a
    // length of 1023 or more is refused. When the directory is already too long, m takes the full
    // buffer size, so the one test below catches both cases.
    size_t m = n < sizeof dir - 1 ? NV_StrFormat(path, sizeof path, kReprintFileFormat, dir) : sizeof path;
    if (m >= sizeof path - 1) {
        if (error && size) {
            NV_StrFormat(error, size, "%s %d sqlite3_open_v2", sqlite3_errstr(SQLITE_CANTOPEN), SQLITE_CANTOPEN);
        }
        ReleaseParts(h);
        return kReprintOpenFailed;
    }
    // The order matters: the directory must exist before the file can be created in it, and the
    // file must have its narrow mode before SQLite opens it and writes to it.
    PrepareDirectory(dir);
    if (!PrepareFile(path, error, size)) {
        ReleaseParts(h);
        return kReprintOpenFailed;
    }
    int rc = sqlite3_open_v2(path, &h->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // SQLite can open a file read-only and still return SQLITE_OK when writing is not permitted.
    // That is turned into a failure here, as otherwise it would only show at the first insert.
    if (rc == SQLITE_OK && sqlite3_db_readonly(h->db, "main") == 1) rc = SQLITE_READONLY;
    if (rc != SQLITE_OK) {
        if (error && size) {
            // SQLITE_READONLY may have been set by the line above, in which case the connection
            // holds no matching message; a null connection has none at all. Both take the generic
            // text for the code.
            const char* text = rc == SQLITE_READONLY || !h->db ? sqlite3_errstr(rc) : sqlite3_errmsg(h->db);
            NV_StrFormat(error, size, "%s %d sqlite3_open_v2", text, rc);
        }
        // Released only after the message is formatted, since sqlite3_errmsg points into the
        // connection.
        ReleaseParts(h);
        return kReprintOpenFailed;
    }
    // Results ignored: on an existing file the creations and the first ALTER fail harmlessly. No
    // busy wait yet, so that a file that another process holds does not stall every statement.
    for (const char* statement : kSetUp) sqlite3_exec(h->db, statement, nullptr, nullptr, nullptr);
    CheckSchemaVersion(h->db);
    // From here on a statement that meets another connection's lock may wait up to this time
    // before it fails with SQLITE_BUSY.
    sqlite3_busy_timeout(h->db, g_busyTimeoutMs.load());

    // The line number goes into the error text, so the operator's message shows which of the two
    // statements was refused.
    struct Prepared {
        const char* sql;
        sqlite3_stmt** out;
        int line;
    } const prepared[] = {
        {kInsert, &h->insert, __LINE__},
        {kUpdate, &h->update, __LINE__},
    };
    for (const Prepared& p : prepared) {
        rc = sqlite3_prepare_v2(h->db, p.sql, -1, p.out, nullptr);
        if (rc != SQLITE_OK) {
            if (error && size) {
                NV_StrFormat(error, size, "%s %d sqlite3_prepare_v2 %d", sqlite3_errmsg(h->db), rc, p.line);
            }
            ReleaseParts(h);
            return kReprintPrepareFailed;
        }
    }
    h->opened = 1;
    *handle = h;
    return NV_SUCCESS;
}

// Clears the caller's pointer in every case, so a second close through the same pointer does
// nothing. The parts are released only when HANDLEUTIL_Checa accepts the handle.
void CloseReprintDb(ReprintDb** handle)
{
    if (!handle || !*handle) return;
    if (HANDLEUTIL_Checa(*handle) == 1) ReleaseParts(*handle);
    *handle = nullptr;
}

// Adds one receipt as an inactive row. At least one of the two copies must be given, and the five
// fields tested below must not be null; an empty text passes. A row with the same nsu, date,
// module and company gives NV_EEXIST and leaves the stored one unchanged.
NV_RESULT InsertReceiptRow(ReprintDb* h, const ReprintReceipt& r, char* error, size_t size)
{
    SetError(error, size, "");
    if (!h || HANDLEUTIL_Checa(h) != 1) return NV_EINVAL;
    if (!r.merchantCopy && !r.customerCopy) {
        SetError(error, size, "Nenhum cupom enviado");
        return NV_EINVAL;
    }
    if (!r.nsu || !r.date || !r.company || !r.terminal || !r.time) {
        SetError(error, size, "Campo obrigatorio ausente");
        return NV_EINVAL;
    }
    Hold hold(&h->mutex);
    sqlite3_stmt* st = h->insert;
    // The && chain stops at the first refused binding, so a partly bound row is never executed.
    // Optional texts that are null are stored as empty. The amount is bound as an integer, but the
    // column's text affinity stores it as text: 1234 becomes "1234".
    bool bound = BindText(st, 1, r.nsu) && BindText(st, 2, r.date) && sqlite3_bind_int(st, 3, h->moduleId) == 0 &&
                 BindText(st, 4, r.company) && BindText(st, 5, r.terminal) && BindText(st, 6, r.time) &&
                 BindText(st, 7, r.merchantCopy) && BindText(st, 8, r.customerCopy) &&
                 BindText(st, 9, r.lineBreak) && sqlite3_bind_int64(st, 10, r.amount) == SQLITE_OK &&
                 BindText(st, 11, r.product) && BindText(st, 12, r.card) && BindText(st, 13, r.merchantFooter) &&
                 BindText(st, 14, r.customerFooter) && BindText(st, 15, r.extra) &&
                 sqlite3_bind_int(st, 16, r.transactionCode) == SQLITE_OK && sqlite3_bind_int(st, 17, 0) == SQLITE_OK;
    int rc = bound ? sqlite3_step(st) : sqlite3_errcode(h->db);
    // The extended code and the message are read before the reset below, because later calls on
    // the connection may replace them.
    const int extended = rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(h->db);
    char cause[sizeof h->rollbackCause] = "";
    if (rc != SQLITE_DONE) {
        NV_StrCopy(cause, sizeof cause, sqlite3_errmsg(h->db));
        SetError(error, size, sqlite3_errmsg(h->db));
    }
    // Reset makes the shared statement ready for the next row, and clearing the bindings drops the
    // copies of this receipt's texts. Both run after a failure too; without the reset the next
    // binding would be refused.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc == SQLITE_DONE) return NV_SUCCESS;
    // A failure may have taken the whole batch with it: SQLite then ends the transaction itself
    // and the connection is back in autocommit. The batch's end reports it.
    if (h->batch && !h->rolledBack && sqlite3_get_autocommit(h->db)) {
        h->rolledBack = true;
        NV_StrCopy(h->rollbackCause, sizeof h->rollbackCause, cause);
    }
    // Only the key says "already there"; a constraint of another kind (a trigger's) is a failure.
    if ((rc & 0xff) == SQLITE_CONSTRAINT && extended != SQLITE_CONSTRAINT_PRIMARYKEY &&
        extended != SQLITE_CONSTRAINT_UNIQUE)
        return NV_EIO;
    // Reached with a constraint only when the key already exists, so NV_EEXIST here means exactly
    // a duplicate receipt.
    NV_RESULT result = FromSqlite(rc);
    // A refused binding can leave a code that maps to success; a row that was not written must not
    // be reported as stored.
    return result == NV_SUCCESS ? NV_EIO : result;
}

namespace {

// Runs BEGIN or COMMIT for the batch functions, which already hold the handle's mutex. The message
// starts with the statement's text, so the audit shows which of them failed.
NV_RESULT RunBatchStatement(ReprintDb* h, const char* sql, char* error, size_t size)
{
    const int rc = sqlite3_exec(h->db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return NV_SUCCESS;
    NV_StrFormat(error, size, "%s: %s", sql, sqlite3_errmsg(h->db));
    const NV_RESULT result = FromSqlite(rc);
    return result == NV_SUCCESS ? NV_EIO : result;
}

}  // namespace

NV_RESULT BeginReceiptBatch(ReprintDb* h, char* error, size_t size)
{
    SetError(error, size, "");
    if (!h || HANDLEUTIL_Checa(h) != 1) return NV_EINVAL;
    Hold hold(&h->mutex);
    // Autocommit off means a transaction is already open. A nested BEGIN would fail in SQLite, so
    // the call succeeds and later rows join the open transaction.
    if (!sqlite3_get_autocommit(h->db)) return NV_SUCCESS;
    const NV_RESULT rc = RunBatchStatement(h, "BEGIN", error, size);
    if (rc == NV_SUCCESS) {
        h->batch = true;
        // Cleared together with the old cause, so a rollback seen in an earlier batch cannot make
        // this one fail.
        h->rolledBack = false;
        h->rollbackCause[0] = '\0';
    }
    return rc;
}

// Commits the batch, or reports that its rows were lost. NV_SUCCESS is also the answer when no
// batch was begun, since rows then committed one by one.
NV_RESULT EndReceiptBatch(ReprintDb* h, char* error, size_t size)
{
    SetError(error, size, "");
    if (!h || HANDLEUTIL_Checa(h) != 1) return NV_EINVAL;
    Hold hold(&h->mutex);
    const bool batch = h->batch;
    // Cleared before any of the exits below, so the batch counts as ended whatever the result.
    h->batch = false;
    // SQLite ended the batch's transaction itself (a row's failure rolled it all back; the rows
    // after it, if any, went in one by one): the batch failed, whatever came after.
    if (batch && (h->rolledBack || sqlite3_get_autocommit(h->db))) {
        if (!sqlite3_get_autocommit(h->db)) sqlite3_exec(h->db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (error && size) {
            NV_StrFormat(error, size, "COMMIT: lote desfeito pelo SQLite (%s)",
                         h->rolledBack ? h->rollbackCause : "transacao encerrada");
        }
        h->rolledBack = false;
        return NV_EIO;
    }
    if (sqlite3_get_autocommit(h->db)) return NV_SUCCESS;
    const NV_RESULT rc = RunBatchStatement(h, "COMMIT", error, size);
    // A COMMIT refused with SQLITE_BUSY leaves the transaction open. Without this ROLLBACK the
    // following rows would silently join the failed batch. The error text was already copied, so
    // the rollback cannot replace it.
    if (rc != NV_SUCCESS && !sqlite3_get_autocommit(h->db)) sqlite3_exec(h->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

// Sets Ativo on the one row with this nsu, date, company and the handle's module. NV_ENOENT means
// that the statement ran but no row had that key.
NV_RESULT SetReceiptRowActive(ReprintDb* h, const char* nsu, const char* date, const char* company, int active,
                              char* error, size_t size)
{
    SetError(error, size, "");
    if (!h || HANDLEUTIL_Checa(h) != 1 || !nsu || !date || !company) return NV_EINVAL;
    // The module mutex already serialises the callers; the handle's mutex keeps the shared
    // statement's bindings whole for any other caller too.
    Hold hold(&h->mutex);
    sqlite3_stmt* st = h->update;
    bool bound = sqlite3_bind_int(st, 1, active) == SQLITE_OK && BindText(st, 2, nsu) && BindText(st, 3, date) &&
                 sqlite3_bind_int(st, 4, h->moduleId) == SQLITE_OK && BindText(st, 5, company);
    int rc = bound ? sqlite3_step(st) : sqlite3_errcode(h->db);
    // Read while the mutex is held, because the count belongs to the connection's latest completed
    // change. SQLite counts matched rows, so setting a value the row already has still gives 1 and
    // succeeds.
    int changed = rc == SQLITE_DONE ? sqlite3_changes(h->db) : 0;
    if (rc != SQLITE_DONE) SetError(error, size, sqlite3_errmsg(h->db));
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc == SQLITE_DONE) {
        if (changed > 0) return NV_SUCCESS;
        SetError(error, size, "no such row");
        return NV_ENOENT;
    }
    NV_RESULT result = FromSqlite(rc);
    return result == NV_SUCCESS ? NV_EIO : result;
}

// ---- Card masking -----------------------------------------------------------------------------

void MaskReprintCardNumber(char* out, const char* card)
{
    size_t n = card ? NV_StrLenN(card, kReprintCardMax) : 0;
    if (n) std::memcpy(out, card, n);
    out[n] = '\0';
    size_t from = 0, to = n;  // the characters [from, to) become '*'
    if (n >= 16) {
        from = 6;
        to = n - 4;
    } else if (n >= 10) {
        from = 6;
    }
    for (size_t i = from; i < to; ++i) out[i] = '*';
}

const ReprintRules kReprintRulesTarvo = {MaskReprintCardNumber, kReprintOpenAttempts, 0};

// Differs from MaskReprintCardNumber for lengths 10 to 15, where the last four characters stay
// visible too: 13 characters become the first six, three '*' and the last four.
void MaskReprintCardNumberL0502(char* out, const char* card)
{
    size_t n = card ? NV_StrLenN(card, kReprintCardMax) : 0;
    if (n) std::memcpy(out, card, n);
    out[n] = '\0';
    const size_t from = n >= 10 ? 6 : 0;
    const size_t to = n >= 10 ? n - 4 : n;
    for (size_t i = from; i < to; ++i) out[i] = '*';
}

// Besides its masking, this set makes Inicializa write the operator message when the mutex cannot
// be created.
const ReprintRules kReprintRulesL0502 = {MaskReprintCardNumberL0502, kReprintOpenAttempts, 1};

// ---- Front end --------------------------------------------------------------------------------

namespace {

// The process-wide state. db and openPending are atomic because receipt calls read them without
// the mutex; the mutex only serialises the late opening.
struct FrontEnd {
    std::atomic<ReprintDb*> db{nullptr};
    NV_MUTEX mutex = nullptr;
    bool mutexCreated = false;
    bool initialised = false;
    // Set when all tries at start-up failed; it tells AdicionaCupom to try the opening again.
    std::atomic<bool> openPending{false};
    int moduleId = 0;
    char lineBreak[kReprintLineBreakMax + 1] = {};
    NV_RANDOM rng = {};
    const ReprintRules* rules = &kReprintRulesTarvo;
};

FrontEnd g_front;
NV_MUTEX_OBJ g_createGuard = {};  // a zeroed block is a usable mutex
std::atomic<bool> g_failMutexForTest{false};

// Name under which audits and operator messages appear; the fixed text covers a start-up name that
// is null or empty.
const char* AuditId()
{
    const char* name = ModuleStartUpShortName();
    return name && *name ? name : "reimpr";
}

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, AuditId(), function, __FILE__, line);
}

}  // namespace

// Stores the pointer and not a copy, so the rules must outlive their use. Call it before
// Inicializa, which reads the number of tries and the message choice from them; null restores the
// default set.
void SetReprintRules(const ReprintRules* rules)
{
    g_front.rules = rules ? rules : &kReprintRulesTarvo;
}

// Creates the front end's mutex once, guarded by a static mutex that needs no creation. A failure
// leaves mutexCreated false, so a later call tries again.
NV_RESULT VerificaCriaMutex()
{
    NV_MutexObjLock(&g_createGuard);
    NV_RESULT rc = NV_SUCCESS;
    if (!g_front.mutexCreated) {
        rc = g_failMutexForTest.load() ? NV_ENOMEM : NV_MutexCreate(&g_front.mutex, 0);
        if (rc == NV_SUCCESS) {
            g_front.mutexCreated = true;
        } else {
            g_front.mutex = nullptr;
        }
    }
    NV_MutexObjUnlock(&g_createGuard);
    // Audited after the guard is released, so writing the text does not hold up other threads.
    if (rc != NV_SUCCESS) Audit("VerificaCriaMutex", __LINE__, "Erro ao criar mutex");
    return rc;
}

int ReimprCupomTarvo_Inicializa(int moduleId, const char* lineBreak)
{
    static const char kFunction[] = "ReimprCupomTarvo_Inicializa";
    // The L0502 module's own opening of the reprint database has neither the once-only flag nor
    // the once-only mutex: it runs whole and creates a fresh mutex at every call, and a mutex it
    // cannot create leaves no "Erro ao criar mutex" audit text. The L0503 opening, kept here for
    // both layouts, has both. Both modules call it once, at start-up, so the flag changes nothing
    // they do; a second call that made a new mutex would replace the one a receipt writer may hold
    // at that moment; and the audit text only joins the operator message that such a failure
    // writes in both layouts. So one opening serves both builds.
    if (g_front.initialised) return 1;
    // The generator only spreads the pauses between tries; mixing in the module id makes modules
    // differ, so they are less likely to retry in step.
    NV_RandomSeed(&g_front.rng, NV_RandomEntropy());
    NV_RandomMix(&g_front.rng, static_cast<uint64_t>(moduleId));
    g_front.moduleId = moduleId;
    NV_StrCopyLen(g_front.lineBreak, lineBreak ? lineBreak : "", lineBreak ? NV_StrLenN(lineBreak, kReprintLineBreakMax) : 0);
    if (VerificaCriaMutex() != NV_SUCCESS) {
        if (g_front.rules->mutexFailureMessage)
            WriteFrontEndMessage(AuditId(), kFunction, __FILE__, __LINE__,
                                 "Nao conseguiu abrir arquivos de controle de reimpressao");
        return 0;
    }
    // A rule set with 0 or fewer tries still gets one.
    const int attempts = g_front.rules->openAttempts > 0 ? g_front.rules->openAttempts : 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        char error[kReprintErrorSize];
        ReprintDb* h = nullptr;
        NV_RESULT rc = OpenReprintDb(moduleId, &h, error, sizeof error);
        if (rc == NV_SUCCESS) {
            // The handle is published only once it is completely open, since other threads may
            // load it without a lock.
            g_front.db.store(h);
            g_front.openPending.store(false);
            g_front.initialised = true;
            return 1;
        }
        // A disabled feature is a setting and not a fault, so there is no further try, no operator
        // message and no pending opening; later receipts find no handle and return success.
        if (rc == kReprintDisabled) {
            Audit(kFunction, __LINE__, "Reimpressao desabilitada");
            return 0;
        }
        Audit(kFunction, __LINE__, error);
        // No pause follows the last try: three tries would mean two pauses.
        if (attempt < attempts) NV_Sleep(NV_RandomRange(&g_front.rng, kReprintPauseLow, kReprintPauseHigh));
    }
    g_front.openPending.store(true);
    WriteFrontEndMessage(AuditId(), kFunction, __FILE__, __LINE__,
                         "Nao conseguiu abrir arquivos de controle de reimpressao");
    return 0;
}

namespace {

// The late opening after a failed start-up: one try, serialised by the reprint mutex (a second
// thread that waited finds it done). 0 when the database is open now.
NV_RESULT RetryPendingOpen(const char* function)
{
    NV_RESULT rc = VerificaCriaMutex();
    if (rc != NV_SUCCESS) return rc;
    Hold hold(&g_front.mutex);
    // Tested again under the mutex, because another thread may have finished the opening while
    // this one waited.
    if (!g_front.openPending.load()) return NV_SUCCESS;
    char error[kReprintErrorSize];
    ReprintDb* h = nullptr;
    rc = OpenReprintDb(g_front.moduleId, &h, error, sizeof error);
    if (rc != NV_SUCCESS) {
        Audit(function, __LINE__, rc == kReprintDisabled ? "Reimpressao desabilitada" : error);
        // openPending stays set, so the next receipt makes its own single try.
        return rc;
    }
    // The handle is stored before the flag is cleared. In the reverse order, a thread could see no
    // pending opening, load a null handle and drop its receipt while returning success.
    g_front.db.store(h);
    g_front.openPending.store(false);
    g_front.initialised = true;
    WriteFrontEndMessage(AuditId(), function, __FILE__, __LINE__,
                         "Conseguiu abrir arquivos de controle de reimpressao");
    return NV_SUCCESS;
}

}  // namespace

// Stores one receipt, first completing a pending opening. With no database it returns NV_SUCCESS
// and stores nothing, so a disabled reprint does not disturb the caller. Other failures, including
// a duplicate key, are audited and returned.
NV_RESULT ReimprCupomTarvo_AdicionaCupom(const char* merchantCopy, const char* merchantFooter,
                                         const char* customerCopy, const char* customerFooter,
                                         const char* company, const char* terminal, const char* product,
                                         const char* nsu, const char* card, int64_t amount, const char* mmdd,
                                         const char* time, const char* extra, int32_t transactionCode)
{
    static const char kFunction[] = "ReimprCupomTarvo_AdicionaCupom";
    char date[9];
    // The result is kept and judged only after the database check, so a bad date is an error only
    // when there is a database to write to.
    NV_RESULT dateRc = mmdd ? MmddToYyyymmdd(date, mmdd, nullptr) : NV_EINVAL;
    if (g_front.openPending.load()) {
        NV_RESULT rc = RetryPendingOpen(kFunction);
        if (rc != NV_SUCCESS) return rc;  // the receipt is dropped (audited)
    }
    ReprintDb* h = g_front.db.load();
    if (!h) return NV_SUCCESS;
    char error[kReprintErrorSize];
    if (dateRc != NV_SUCCESS) {
        NV_StrFormat(error, sizeof error, "Data invalida [%.8s]", mmdd ? mmdd : "");
        Audit(kFunction, __LINE__, error);
        return NV_EINVAL;
    }
    char masked[kReprintCardMax + 1];
    // Masked before the row is built, so the card column receives only the masked form.
    g_front.rules->maskCard(masked, card);
    // The fields borrow the caller's pointers; that is enough because binding copies the texts
    // before this call returns.
    ReprintReceipt r = {};
    r.nsu = nsu;
    r.date = date;
    r.company = company;
    r.terminal = terminal;
    r.time = time;
    r.merchantCopy = merchantCopy;
    r.merchantFooter = merchantFooter;
    r.customerCopy = customerCopy;
    r.customerFooter = customerFooter;
    r.lineBreak = g_front.lineBreak;
    r.amount = amount;
    r.product = product;
    r.card = masked;
    r.extra = extra;
    r.transactionCode = transactionCode;
    NV_RESULT rc = InsertReceiptRow(h, r, error, sizeof error);
    if (rc != NV_SUCCESS) Audit(kFunction, __LINE__, error);
    return rc;
}

// A BEGIN that fails is only audited. The rows that follow then commit one by one, and FechaLote
// finds nothing to commit and returns success.
void ReimprCupomTarvo_IniciaLote()
{
    ReprintDb* h = g_front.db.load();
    if (!h) return;
    char error[kReprintErrorSize];
    if (BeginReceiptBatch(h, error, sizeof error) != NV_SUCCESS) Audit("ReimprCupomTarvo_IniciaLote", __LINE__, error);
}

// A failure means the batch's rows, or those before SQLite's own rollback, are not stored; the
// caller must not treat them as kept.
NV_RESULT ReimprCupomTarvo_FechaLote()
{
    ReprintDb* h = g_front.db.load();
    if (!h) return NV_SUCCESS;
    char error[kReprintErrorSize];
    const NV_RESULT rc = EndReceiptBatch(h, error, sizeof error);
    if (rc != NV_SUCCESS) Audit("ReimprCupomTarvo_FechaLote", __LINE__, error);
    return rc;
}

// The exchange hands the handle to one caller only, so it cannot be closed twice. Clearing
// openPending keeps a later receipt from opening the database again. No other thread may still be
// using a handle it loaded before.
void ReimprCupomTarvo_Finaliza()
{
    ReprintDb* h = g_front.db.exchange(nullptr);
    g_front.openPending.store(false);
    CloseReprintDb(&h);
}

// Shared by the two functions below. It does not attempt a pending opening: while there is no
// handle it returns NV_SUCCESS and changes nothing.
NV_RESULT AtivaDesativaLinha(const char* nsu, const char* company, const char* mmdd, int active)
{
    ReprintDb* h = g_front.db.load();
    if (!h) return NV_SUCCESS;
    // Starts empty because the audit text below prints it even when no date was given.
    char date[9] = "";
    NV_RESULT rc = mmdd ? MmddToYyyymmdd(date, mmdd, nullptr) : NV_EINVAL;
    // Remembers the place of the last step taken, so the audit tells a failed date conversion from
    // a failed update.
    int line = __LINE__;
    if (rc == NV_SUCCESS) {
        char error[kReprintErrorSize];
        rc = SetReceiptRowActive(h, nsu, date, company, active, error, sizeof error);
        line = __LINE__;
    }
    if (rc != NV_SUCCESS) {
        char text[kReprintErrorSize];
        NV_StrFormat(text, sizeof text, "Linha nao ativa [%.30s][%.8s][%.8s] %s %d", nsu ? nsu : "", date,
                     company ? company : "", kSourceName, line);
        Audit("AtivaDesativaLinha", line, text);
    }
    return rc;
}

// The order of arguments differs from AtivaDesativaLinha, which takes company before mmdd. All are
// plain texts, so the compiler would not notice a swap.
NV_RESULT ActivateReceiptLine(const char* nsu, const char* mmdd, const char* company)
{
    return AtivaDesativaLinha(nsu, company, mmdd, 1);
}

NV_RESULT DeactivateReceiptLine(const char* nsu, const char* mmdd, const char* company)
{
    return AtivaDesativaLinha(nsu, company, mmdd, 0);
}

bool ReprintOpenPendingForTest()
{
    return g_front.openPending.load();
}

// Returns the front end to its state before Inicializa, so the next call opens again. The busy
// timeout is not reset, and no other thread may be using the front end meanwhile.
void ResetReimprCupomTarvoForTest()
{
    ReprintDb* h = g_front.db.exchange(nullptr);
    CloseReprintDb(&h);
    if (g_front.mutexCreated) NV_MutexDestroy(&g_front.mutex);
    g_front.mutex = nullptr;
    g_front.mutexCreated = false;
    g_front.initialised = false;
    g_front.openPending.store(false);
    g_front.moduleId = 0;
    g_front.lineBreak[0] = '\0';
    g_front.rules = &kReprintRulesTarvo;
    g_failMutexForTest.store(false);
}

// A negative value restores the default; 0 is kept and means no waiting.
void SetReprintBusyTimeoutForTest(int ms)
{
    g_busyTimeoutMs.store(ms < 0 ? kReprintBusyTimeoutMs : ms);
}

// Has an effect only while the mutex does not exist yet, since VerificaCriaMutex reads the flag
// just before creating it.
void FailReprintMutexForTest(bool fail)
{
    g_failMutexForTest.store(fail);
}
