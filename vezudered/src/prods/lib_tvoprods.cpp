// lib_tvoprods.cpp - the products database library (see the header).
//
// Statements, prepared once in this order (every outside value is a parameter):
//   0  brand and product of an issuer code
//   1  brand and product of a known BIN range, limited to the type/subtype of the issuer's product
//   2  insert into EMPRESA_IF_BIN        3  insert into IF_BIN        4  insert into BIN
//   5  service-1 product code            6  product record            7  delete a company's ranges
//   8  delete an institution's IF_BIN    9  delete every BIN          (8, 9: not used here)
//   10 brand works with the group        11 group enabled per brand   (optional; the bank module's)
// The bank module's rules leave statement 1 out.
#include "prods/lib_tvoprods.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "nv_memory.h"
#include "nv_string.h"
#include "nv_sync.h"
#include "nv_trace.h"

// Initialisers follow the field order: use the known BIN ranges, result for an unknown issuer,
// whether a failed insert fails the call, trace context, and trace level for an unknown issuer
// while adding ranges. With these rules a refused insert is traced but BT_ProdsAdicionaBin still
// returns PRODS_OK.
const ProdsRules kProdsRulesTvo = {true, PRODS_UNKNOWN_CARD, false, "vezudered/lib_tvoprods", 30};
// Here a refused insert gives PRODS_FAILED, an unknown issuer is reported as a plain failure, and
// lookups go by issuer code alone because statement 1 is not prepared.
const ProdsRules kProdsRulesBank = {false, PRODS_FAILED, true, "vezudered", 20};

namespace {

const char kTraceFile[] = "vezudered\\src\\prods\\lib_tvoprods";

enum : int { kStatementCount = 12 };

// The position in this array is the statement's number, so an insertion in the middle shifts the
// constants below and the optional statements with them. Parameters are bound by position from 1
// and their order differs: statement 0 takes the institution, then the issuer, while statement 1
// takes low, high, issuer, institution. Statement 6 selects Produto.*, so its column positions
// depend on the table and its reader goes by column name.
const char* const kStatements[kStatementCount] = {
    "SELECT Id_bandeira, Id_produto FROM IF_ISSUER_COD_PROD WHERE IF_Tarvo = ? AND Issuer_vevo = ?",
    "SELECT BINS_CONHECIDOS.Id_bandeira, BINS_CONHECIDOS.Id_produto FROM BINS_CONHECIDOS, Produto "
    "WHERE BINS_CONHECIDOS.Bin_inferior = ? AND BINS_CONHECIDOS.Bin_superior = ? "
    "AND Produto.Id_Bandeira = BINS_CONHECIDOS.Id_bandeira AND Produto.Id_Produto = BINS_CONHECIDOS.Id_produto "
    "AND Produto.Id_TipoSubTipo = (SELECT Emissor.Id_TipoSubTipo FROM IF_ISSUER_COD_PROD, Produto AS Emissor "
    "WHERE IF_ISSUER_COD_PROD.Issuer_vevo = ? AND IF_ISSUER_COD_PROD.IF_Tarvo = ? "
    "AND Emissor.Id_Bandeira = IF_ISSUER_COD_PROD.Id_bandeira AND Emissor.Id_Produto = IF_ISSUER_COD_PROD.Id_produto)",
    "INSERT INTO EMPRESA_IF_BIN (Id_bandeira, Id_produto, Bin_inferior, Bin_superior, IF_Tarvo, Cod_Empresa) "
    "VALUES(?, ?, ?, ?, ?, ?)",
    "INSERT INTO IF_BIN (Id_bandeira, Id_produto, Bin_inferior, Bin_superior, IF_Tarvo) VALUES(?, ?, ?, ?, ?)",
    "INSERT INTO BIN (Id_Bandeira, Id_Produto, Bin_inferior, Bin_superior) VALUES(?, ?, ?, ?)",
    "SELECT Cod_Produto_Servico1 FROM CODPROD_SERVICO1 WHERE Id_bandeira = ? AND id_produto = ?",
    "SELECT Produto.* , Tipo_Subtipo_Prod.Id_Tipo AS tipo, Tipo_Subtipo_Prod.Id_Subtipo AS subtipo, "
    "Bandeira.Criado_pelo_usuario as bandeira_criada_pelo_usuario FROM Produto, Tipo_Subtipo_Prod, Bandeira "
    "WHERE Produto.Id_Bandeira = ? AND Produto.Id_Produto = ? "
    "AND Produto.Id_TipoSubTipo = Tipo_Subtipo_Prod.Id_TipoSubTipo AND Bandeira.Id_Bandeira = Produto.Id_Bandeira",
    "DELETE FROM EMPRESA_IF_BIN WHERE Cod_Empresa = ? AND IF_Tarvo = ?",
    "DELETE FROM IF_BIN WHERE IF_Tarvo = ?",
    "DELETE FROM BIN",
    "SELECT habilitado FROM BANDEIRA_TRABALHA_GRUPO WHERE Id_Bandeira = ? AND IF_Tarvo = ?",
    "SELECT HabilitaPorBandeira FROM GRUPO_IF_HAB WHERE IF_Tarvo = ?",
};

// Indexes into kStatements and ProdsDb::statements; both arrays have to keep the same order as
// these values.
enum : int {
    kIssuer = 0,
    kKnownBin = 1,
    kInsertCompanyBin = 2,
    kInsertIfBin = 3,
    kInsertBin = 4,
    kServiceCode = 5,
    kProduct = 6,
    kDeleteCompanyBins = 7,
    kGroupBrand = 10,
    kGroupEnabled = 11,
};

// Run in this order on each new connection, stopping at the first error. SQLite keeps foreign_keys
// per connection, so it has to be set again at every open, and it has no effect inside a
// transaction, so it must come before one begins.
const char* const kPragmas[] = {
    "PRAGMA synchronous = FULL;",   "PRAGMA foreign_keys = ON;",  "PRAGMA automatic_index = ON;",
    "PRAGMA temp_store = FILE;",    "PRAGMA journal_mode = WAL;", "PRAGMA encoding = \"UTF-8\";",
};

const size_t kIdSize = 32;    // brand and product identifiers as the database gives them
const size_t kCompanySize = 12;

}  // namespace

// The handle owns the connection, the statements and the mutex; CloseParts releases them. It is
// zeroed with memset and copied by plain assignment into raw memory, so its members must stay
// trivially copyable.
struct ProdsDb {
    sqlite3* db;
    // An entry is null when its statement was left out by the rules or could not be prepared; code
    // using an optional statement must check that first.
    sqlite3_stmt* statements[kStatementCount];
    // One flag for statements 10 and 11 together: if either fails to prepare, both group calls
    // answer PRODS_NOT_AVAILABLE.
    int groupStatementsReady;
    sqlite3_mutex* mutex;
    // Set when an update starts and bound again for each range added, so the ranges deleted and
    // the ranges inserted belong to the same stored code, even if a long one was cut to fit.
    char company[kCompanySize];
    // Digits in a padded BIN bound. The callers of Bounds use 16-byte arrays, so this may be at
    // most 15 to leave room for the terminator.
    size_t binLength;
    int institution;
    ProdsRules rules;
};

namespace {


// One failure as the library traces it: "[label][SQLite message][SQLite code]" under the context,
// also copied into copyTo when given.
void Trace(const char* context, int level, const char* function, int line, const char* label, sqlite3* db,
           char* copyTo = nullptr, size_t copySize = 0)
{
    char text[384];
    // The message and code are the connection's most recent ones, so a failure has to be traced
    // before another SQLite call on the same connection replaces them. Without a connection the
    // text reads "[label][NULL][0]".
    if (db) {
        NV_StrFormat(text, sizeof text, "[%s][%s][%d]", label ? label : "", sqlite3_errmsg(db), sqlite3_errcode(db));
    } else {
        NV_StrFormat(text, sizeof text, "[%s][%s][%d]", label ? label : "", "NULL", 0);
    }
    if (copyTo && copySize) NV_StrCopy(copyTo, copySize, text);
    NV_TRACE_CONTEXT where;
    NV_TraceContextInit(&where, context, function, kTraceFile, line);
    where.part.next = reinterpret_cast<NV_TRACE_PART*>(NV_TraceContextTop());
    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, &where.part, context, text, kTraceFile, line, level};
    NV_TraceDispatch(&msg);
}

void Trace(const ProdsDb* h, int level, const char* function, int line, const char* label, sqlite3* db)
{
    Trace(h->rules.traceContext, level, function, line, label, db);
}

// Holds the handle's mutex for a scope. The statements and their bindings are shared by all calls
// on a handle, so binding, stepping and reading columns have to happen under one hold. The mutex
// is SQLite's fast kind, which is not recursive: code running under a Hold must not call a
// function that takes another on the same handle.
class Hold {
public:
    explicit Hold(sqlite3_mutex* m) : m_(m) { sqlite3_mutex_enter(m_); }
    ~Hold() { sqlite3_mutex_leave(m_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    sqlite3_mutex* m_;
};

// Resets the statements and clears their bindings when the call ends.
class Used {
public:
    // Declare this after the Hold in the same scope. Destructors run in reverse order, so the
    // statements are then reset while the mutex is still held.
    explicit Used(ProdsDb* h) : h_(h) {}
    ~Used()
    {
        for (int i = 0; i < kStatementCount; ++i) {
            if (used_[i] && h_->statements[i]) {
                // A statement that returned a row stays active until reset, which can keep a read
                // transaction open, and SQLite refuses new bindings on it. Reset does not clear
                // bindings, so that is a separate step.
                sqlite3_reset(h_->statements[i]);
                sqlite3_clear_bindings(h_->statements[i]);
            }
        }
    }
    // Fetching a statement through this call is what marks it for the reset; taking it straight
    // from h->statements would leave it active for the next caller.
    sqlite3_stmt* operator()(int i)
    {
        used_[i] = true;
        return h_->statements[i];
    }
    Used(const Used&) = delete;
    Used& operator=(const Used&) = delete;

private:
    ProdsDb* h_;
    bool used_[kStatementCount] = {};
};

void BindText(sqlite3_stmt* st, int index, const char* text, int length = -1)
{
    // SQLITE_TRANSIENT makes SQLite copy the text before returning, so callers may bind local
    // buffers. A length of -1 means up to the terminator, and a null text is bound as an empty
    // string, not as SQL NULL.
    sqlite3_bind_text(st, index, text ? text : "", length, SQLITE_TRANSIENT);
}

void ColumnText(sqlite3_stmt* st, int column, char* out, size_t size)
{
    // SQLite's pointer is valid only until the next step, reset or type conversion of the column,
    // hence the copy. SQL NULL becomes an empty string.
    const unsigned char* t = sqlite3_column_text(st, column);
    NV_StrCopy(out, size, t ? reinterpret_cast<const char*>(t) : "");
}

// The value of the leading decimal digits of a text, 0 when there are none.
int32_t LeadingNumber(const char* text)
{
    int64_t v = 0;
    // Stops at the first character that is not a digit: "12ab" gives 12, while "-3" and "" give 0.
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Checked after each digit, so v never grows far enough to overflow 64 bits: "2147483648"
        // passes the limit on its tenth digit and gives 2147483647.
        if (v > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int32_t>(v);
}

// low = the first n characters of the start padded with '0', high = the end (or the start when
// none) padded with '9'; both terminated.
void Bounds(const char* start, const char* end, size_t n, char* low, char* high)
{
    // With n = 6, start "4011" and no end give low "401100" and high "401199"; with end "4012"
    // high becomes "401299". An empty start and no end give "000000" and "999999". Start itself
    // must not be null.
    if (!end || !*end) end = start;
    size_t s = NV_StrLenN(start, n);
    size_t e = NV_StrLenN(end, n);
    std::memcpy(low, start, s);
    std::memset(low + s, '0', n - s);
    low[n] = '\0';
    std::memcpy(high, end, e);
    std::memset(high + e, '9', n - e);
    high[n] = '\0';
}

bool BinGiven(const char* binLow) { return binLow && *binLow; }

// Runs statement 1 for the issuer: true with brand (and product) when the institution knows it.
bool IssuerKnown(ProdsDb* h, Used& use, const char* issuer, char* brand, char* product)
{
    sqlite3_stmt* st = use(kIssuer);
    sqlite3_bind_int(st, 1, h->institution);
    BindText(st, 2, issuer);
    // An error while stepping is treated like a missing row; the caller sees an unknown issuer,
    // and the trace it writes carries SQLite's message.
    if (sqlite3_step(st) != SQLITE_ROW) return false;
    ColumnText(st, 0, brand, kIdSize);
    ColumnText(st, 1, product, kIdSize);
    return true;
}

// Brand and product of a card, with the handle's mutex held: by its BIN range among the known
// ranges first, then by its issuer code.
bool FindBrandProduct(ProdsDb* h, Used& use, const char* issuer, const char* binLow, const char* binHigh,
                      char* brand, char* product)
{
    brand[0] = product[0] = '\0';
    // The range lookup needs all three: rules that allow it, a low BIN from the caller, and a
    // prepared statement 1. The range must equal a stored one at both padded ends; a card number
    // lying inside a wider range does not match. A miss falls through to the issuer code.
    if (h->rules.knownBins && BinGiven(binLow) && h->statements[kKnownBin]) {
        char low[16], high[16];
        Bounds(binLow, binHigh, h->binLength, low, high);
        sqlite3_stmt* st = use(kKnownBin);
        BindText(st, 1, low, static_cast<int>(h->binLength));
        BindText(st, 2, high, static_cast<int>(h->binLength));
        BindText(st, 3, issuer);
        sqlite3_bind_int(st, 4, h->institution);
        if (sqlite3_step(st) == SQLITE_ROW) {
            ColumnText(st, 0, brand, kIdSize);
            ColumnText(st, 1, product, kIdSize);
            return true;
        }
    }
    if (IssuerKnown(h, use, issuer, brand, product)) return true;
    brand[0] = product[0] = '\0';
    return false;
}

// Also works on a partly built handle, since null members are skipped or accepted by SQLite.
// Statements are finalized before the connection is closed, because sqlite3_close_v2 keeps a
// connection alive while statements remain. No call may still be using the handle.
void CloseParts(ProdsDb* h)
{
    for (sqlite3_stmt*& st : h->statements) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    if (h->mutex) sqlite3_mutex_free(h->mutex);
    h->mutex = nullptr;
    if (h->db) sqlite3_close_v2(h->db);
    h->db = nullptr;
}

bool InsertAccepted(int rc, bool duplicateAccepted)
{
    // The low byte of an extended SQLite code is its primary code, so the test works with either
    // form: 2067, a unique violation, & 0xff is 19, SQLITE_CONSTRAINT. This accepts every kind of
    // constraint violation, not just duplicates.
    return rc == SQLITE_DONE || (duplicateAccepted && (rc & 0xff) == SQLITE_CONSTRAINT);
}

}  // namespace

// Returns 0 with an open connection the caller must close, otherwise a SQLite or PRODS code with
// *out null. An empty or null baseDir means the current directory. Out must not be null here.
int OpenProductsDatabase(const char* baseDir, sqlite3** out, int minimumVersion)
{
    *out = nullptr;
    if (!sqlite3_threadsafe()) return 21;
    char path[1024];
    size_t n = NV_StrFormat(path, sizeof path, "%s/config/prods/prods.db", baseDir && *baseDir ? baseDir : ".");
    // A path that fills the buffer may have been cut, so 1023 characters or more are refused
    // rather than opening some other file.
    if (n >= sizeof path - 1) return SQLITE_CANTOPEN;
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing database is an error instead of a new empty file.
    // FULLMUTEX lets several threads share the connection, though the handle's statements still
    // need their own lock.
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    for (size_t i = 0; rc == SQLITE_OK && i < sizeof kPragmas / sizeof kPragmas[0]; ++i) {
        rc = sqlite3_exec(db, kPragmas[i], nullptr, nullptr, nullptr);
    }
    // Zero or a negative minimum skips the check. Otherwise PATCH must hold exactly one row with
    // Id at or above the minimum: for a minimum of 5, a single 7 passes, while a single 4, an
    // empty table or two rows give PRODS_NOT_AVAILABLE. A missing table fails at prepare, and
    // finalizing the null statement is harmless.
    if (rc == SQLITE_OK && minimumVersion > 0) {
        sqlite3_stmt* st = nullptr;
        bool ok = sqlite3_prepare_v2(db, "SELECT Id FROM PATCH", -1, &st, nullptr) == SQLITE_OK &&
                  sqlite3_column_count(st) == 1 && sqlite3_step(st) == SQLITE_ROW &&
                  sqlite3_column_int64(st, 0) >= minimumVersion && sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        if (!ok) rc = PRODS_NOT_AVAILABLE;
    }
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 usually hands back a connection even when it fails, so it is closed on
        // this path too; a null one is accepted.
        sqlite3_close_v2(db);
        return rc;
    }
    *out = db;
    return 0;
}

int OpenProductsDatabaseDefault(sqlite3** out, int minimumVersion)
{
    if (!out) return PRODS_FAILED;
    return OpenProductsDatabase(nullptr, out, minimumVersion);
}

// One connection shared across the process, with the number of opens not yet dropped. Both members
// are changed under g_sharedLock.
struct ProdsShared {
    sqlite3* db;
    int32_t count;
};

namespace {

NV_MUTEX_OBJ g_sharedLock;  // a zeroed block is a ready lock
ProdsShared* g_shared = nullptr;

class SharedHold {
public:
    SharedHold() { NV_MutexObjLock(&g_sharedLock); }
    ~SharedHold() { NV_MutexObjUnlock(&g_sharedLock); }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
};

}  // namespace

// The first call opens the connection and later ones count up and return the same record, so
// minimumVersion is checked only by the call that opens it. Each successful call needs one
// DropProductsDatabaseShared.
int OpenProductsDatabaseShared(ProdsShared** out, int minimumVersion)
{
    if (!out) return PRODS_FAILED;
    *out = nullptr;
    SharedHold hold;
    if (g_shared) {
        ++g_shared->count;
        *out = g_shared;
        return 0;
    }
    auto* record = static_cast<ProdsShared*>(NV_MemMallocZero(sizeof(ProdsShared)));
    if (!record) return SQLITE_NOMEM;
    // Opened while g_sharedLock is held, so two first callers cannot each create a connection. On
    // failure the record is freed and g_shared stays null, which lets a later call try again.
    int rc = OpenProductsDatabase(nullptr, &record->db, minimumVersion);
    if (rc != 0) {
        NV_MemFree(record);
        return rc;
    }
    record->count = 1;
    g_shared = record;
    *out = record;
    return 0;
}

void DropProductsDatabaseShared(ProdsShared** record)
{
    if (!record || !*record) return;
    SharedHold hold;
    ProdsShared* r = *record;
    *record = nullptr;
    // Only the pointer is compared, because a stale record may already be freed. After two opens
    // the first drop leaves the count at 1 and returns; the second reaches 0 and closes the
    // connection.
    if (r != g_shared) return;  // not the live record (dropped too often): nothing to count
    if (--r->count > 0) return;
    sqlite3_close_v2(r->db);
    NV_MemFree(r);
    g_shared = nullptr;
}

// The connection is borrowed: it belongs to the shared record, so the caller must not close it or
// use it after the last drop.
sqlite3* ProductsDatabaseConnection(const ProdsShared* record)
{
    return record ? record->db : nullptr;
}

// Builds the handle in a local variable and moves it to the heap once everything is ready, so *out
// is either null or complete. Null rules mean kProdsRulesTvo. On failure errorText receives the
// same text as the trace.
int BT_ProdsInicializaTvoEx(ProdsDb** out, int institution, const char* baseDir, const ProdsRules* rules,
                            char* errorText, size_t errorSize)
{
    static const char kFunction[] = "BT_ProdsInicializaTvo";
    if (errorText && errorSize) errorText[0] = '\0';
    if (!out) return PRODS_FAILED;
    *out = nullptr;
    ProdsDb h;
    std::memset(&h, 0, sizeof h);
    h.rules = rules ? *rules : kProdsRulesTvo;
    h.institution = institution;
    h.binLength = kProdsBinLength;
    // The trace comes first because it reads the error from the connection that CloseParts closes.
    auto fail = [&](int line, const char* label, sqlite3* db) {
        Trace(h.rules.traceContext, 20, kFunction, line, label, db, errorText, errorSize);
        CloseParts(&h);
        return PRODS_FAILED;
    };
    int rc = OpenProductsDatabase(baseDir, &h.db, -1);
    if (rc != 0) {
        char label[32];
        NV_StrFormat(label, sizeof label, "prods.rc[%d]", rc);
        return fail(__LINE__, label, nullptr);
    }
    h.mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
    if (!h.mutex) return fail(__LINE__, "sqlite3_mutex_alloc", h.db);
    h.groupStatementsReady = 1;
    // Preparing also checks the schema, since a missing table or column fails here. Statement 1
    // may be lost with a trace, statements 10 and 11 only clear groupStatementsReady, and a
    // failure of another statement ends the opening.
    for (int i = 0; i < kStatementCount; ++i) {
        if (i == kKnownBin && !h.rules.knownBins) continue;
        if (sqlite3_prepare_v2(h.db, kStatements[i], -1, &h.statements[i], nullptr) == SQLITE_OK) continue;
        h.statements[i] = nullptr;
        if (i == kKnownBin) {
            Trace(&h, 20, kFunction, __LINE__, "", h.db);  // lookups go by issuer code only
        } else if (i == kGroupBrand || i == kGroupEnabled) {
            h.groupStatementsReady = 0;
        } else {
            return fail(__LINE__, "", h.db);
        }
    }
    // The plain copy hands the connection, statements and mutex over to the heap block; the local
    // h must not be closed after this.
    ProdsDb* copy = static_cast<ProdsDb*>(NV_MemMalloc(sizeof(ProdsDb)));
    if (!copy) return fail(__LINE__, "NV_MemMalloc", nullptr);
    *copy = h;
    *out = copy;
    return PRODS_OK;
}

int BT_ProdsInicializaTvo(ProdsDb** out, int institution, const char* baseDir, char* errorText, size_t errorSize)
{
    return BT_ProdsInicializaTvoEx(out, institution, baseDir, &kProdsRulesTvo, errorText, errorSize);
}

// Starts a range update: BEGIN, then removal of the company's ranges at this institution. After
// PRODS_OK the caller adds ranges with BT_ProdsAdicionaBin and must end with one of the finishing
// calls. Starting again before that fails, since SQLite does not nest BEGIN.
int BT_ProdsComecaAtualizacaoBins(ProdsDb* h, const char* companyCode)
{
    static const char kFunction[] = "BT_ProdsComecaAtualizacaoBins";
    if (!h) return PRODS_FAILED;
    NV_StrCopy(h->company, sizeof h->company, companyCode ? companyCode : "");
    char* error = nullptr;
    // A plain BEGIN takes no write lock; SQLite asks for it at the first write, so a competing
    // writer shows up at the DELETE below, not here.
    if (sqlite3_exec(h->db, "BEGIN", nullptr, nullptr, &error) != SQLITE_OK) {
        Trace(h, 20, kFunction, __LINE__, "BEGIN", h->db);
        sqlite3_free(error);
        return PRODS_FAILED;
    }
    Hold hold(h->mutex);
    Used use(h);
    sqlite3_stmt* st = use(kDeleteCompanyBins);
    BindText(st, 1, h->company);
    sqlite3_bind_int(st, 2, h->institution);
    if (sqlite3_step(st) == SQLITE_DONE) return PRODS_OK;
    // The company's old ranges could not be removed (another process writing the base, a locked
    // or damaged file): the update would commit them beside the new ones, and the open transaction
    // would refuse every later update. It is abandoned and reported.
    Trace(h, 20, kFunction, __LINE__, "EMPRESA_IF_BIN", h->db);
    // After some errors SQLite has already rolled back by itself; autocommit is then on again and
    // a ROLLBACK would only fail.
    if (sqlite3_get_autocommit(h->db) == 0) sqlite3_exec(h->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return PRODS_FAILED;
}

// Adds one range to BIN, then IF_BIN, then EMPRESA_IF_BIN, stopping at the first insert not
// accepted. It opens no transaction itself: inside an update the rows wait for the final COMMIT,
// outside one SQLite commits each insert separately.
int BT_ProdsAdicionaBin(ProdsDb* h, const char* binLow, const char* binHigh, const char* issuerCode)
{
    static const char kFunction[] = "BT_ProdsAdicionaBin";
    if (!h) return PRODS_FAILED;
    const char* issuer = issuerCode ? issuerCode : "";
    char low[16], high[16];
    Bounds(binLow ? binLow : "", binHigh, h->binLength, low, high);
    char brand[kIdSize], product[kIdSize];
    char label[384];
    Hold hold(h->mutex);
    Used use(h);
    if (!FindBrandProduct(h, use, issuer, binLow, binHigh, brand, product)) {
        NV_StrFormat(label, sizeof label, "IR[%s]", issuer);
        Trace(h, h->rules.addUnknownLevel, kFunction, __LINE__, label, h->db);
        return h->rules.unknownIssuerResult;
    }
    const int n = static_cast<int>(h->binLength);
    sqlite3_stmt* st = use(kInsertBin);
    BindText(st, 1, brand);
    BindText(st, 2, product);
    BindText(st, 3, low, n);
    BindText(st, 4, high, n);
    int rc = sqlite3_step(st);
    // The range may already be in BIN or IF_BIN, because starting an update empties neither, so a
    // constraint violation lets the work continue with the next table.
    if (InsertAccepted(rc, true)) {
        st = use(kInsertIfBin);
        BindText(st, 1, brand);
        BindText(st, 2, product);
        BindText(st, 3, low, n);
        BindText(st, 4, high, n);
        sqlite3_bind_int(st, 5, h->institution);
        rc = sqlite3_step(st);
        if (InsertAccepted(rc, true)) {
            st = use(kInsertCompanyBin);
            BindText(st, 1, brand);
            BindText(st, 2, product);
            BindText(st, 3, low, n);
            BindText(st, 4, high, n);
            sqlite3_bind_int(st, 5, h->institution);
            BindText(st, 6, h->company);
            rc = sqlite3_step(st);
            // A constraint violation is not accepted here: the company's rows were deleted when
            // the update began, so a duplicate means the same range was added twice in this
            // update.
            if (InsertAccepted(rc, false)) return PRODS_OK;
            NV_StrFormat(label, sizeof label, "IR[%s]P[%s]B[%s]", issuer, brand, product);
            Trace(h, 20, kFunction, __LINE__, label, h->db);
            return h->rules.insertFailureFails ? PRODS_FAILED : PRODS_OK;
        }
    }
    // Reached when BIN or IF_BIN refused the row; rc is the result of the last insert tried.
    NV_StrFormat(label, sizeof label, "IR[%s]P[%s]B[%s]RC[%d]", issuer, brand, product, rc);
    Trace(h, 20, kFunction, __LINE__, label, h->db);
    return h->rules.insertFailureFails ? PRODS_FAILED : PRODS_OK;
}

namespace {

// "COMMIT" with the flag, else "ROLLBACK". A commit that failed would leave the transaction open,
// holding the database's write lock and swallowing every later update: it is traced and the
// update rolled back (6).
int EndBinUpdate(ProdsDb* h, int commit, const char* function)
{
    if (commit && sqlite3_exec(h->db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return PRODS_OK;
    if (commit) Trace(h, 20, function, __LINE__, "COMMIT", h->db);
    // The COMMIT error is traced above, before this ROLLBACK can replace it. When a rollback was
    // asked for, the result is PRODS_OK even if no transaction was open.
    if (sqlite3_get_autocommit(h->db) == 0) sqlite3_exec(h->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return commit ? PRODS_FAILED : PRODS_OK;
}

// The service-1 code of the card's product; noRowFails: a product without a code gives 6 (else 0
// with *code unchanged).
int ServiceCode(ProdsDb* h, const char* function, const char* issuerCode, const char* binLow,
                const char* binHigh, int32_t* code, bool noRowFails)
{
    if (!h || !code) return PRODS_FAILED;
    const char* issuer = issuerCode ? issuerCode : "";
    char brand[kIdSize], product[kIdSize];
    char label[384];
    Hold hold(h->mutex);
    Used use(h);
    if (!FindBrandProduct(h, use, issuer, binLow, binHigh, brand, product)) {
        NV_StrFormat(label, sizeof label, "IR[%s]", issuer);
        Trace(h, 30, function, __LINE__, label, h->db);
        // The code returned for an unknown issuer comes from the rules: PRODS_UNKNOWN_CARD or
        // PRODS_FAILED in the two sets defined here.
        return h->rules.unknownIssuerResult;
    }
    sqlite3_stmt* st = use(kServiceCode);
    BindText(st, 1, brand);
    BindText(st, 2, product);
    if (sqlite3_step(st) == SQLITE_ROW) {
        *code = sqlite3_column_int(st, 0);
        return PRODS_OK;
    }
    NV_StrFormat(label, sizeof label, "IR[%s]P[%s]B[%s]", issuer, brand, product);
    Trace(h, 30, function, __LINE__, label, h->db);
    return noRowFails ? PRODS_FAILED : PRODS_OK;
}

// The card's product record (the caller zeroed it).
int ProductRecord(ProdsDb* h, const char* function, const char* issuerCode, const char* binLow,
                  const char* binHigh, ProdsProduct* product)
{
    const char* issuer = issuerCode ? issuerCode : "";
    char brand[kIdSize], prod[kIdSize];
    char label[384];
    Hold hold(h->mutex);
    Used use(h);
    if (!FindBrandProduct(h, use, issuer, binLow, binHigh, brand, prod)) {
        NV_StrFormat(label, sizeof label, "IR[%s]", issuer);
        Trace(h, 20, function, __LINE__, label, h->db);
        return h->rules.unknownIssuerResult;
    }
    sqlite3_stmt* st = use(kProduct);
    BindText(st, 1, brand);
    BindText(st, 2, prod);
    if (sqlite3_step(st) != SQLITE_ROW) {
        NV_StrFormat(label, sizeof label, "IR[%s]P[%s]B[%s]", issuer, brand, prod);
        Trace(h, 20, function, __LINE__, label, h->db);
        return PRODS_FAILED;
    }
    // Same order as the enum below, which indexes both this list and values. The names are in
    // lower case because column names are lowered before comparing.
    static const char* const kNames[] = {"nome",       "tipo",         "subtipo", "criado_pelo_usuario",
                                         "temporario", "bandeira_criada_pelo_usuario", "privatelabel"};
    enum { kNome, kTipo, kSubtipo, kCriado, kTemporario, kBandeiraCriada, kPrivate, kCount };
    char values[kCount][kProdsNameSize] = {};
    const int columns = sqlite3_column_count(st);
    // For each wanted name the first matching column wins, and the columns of Produto come before
    // the joined ones. A column that is absent leaves its text empty, which becomes 0 in the
    // numeric fields.
    for (int k = 0; k < kCount; ++k) {
        for (int c = 0; c < columns; ++c) {
            char name[64];
            const char* raw = sqlite3_column_name(st, c);
            NV_StrCopy(name, sizeof name, raw ? raw : "");
            NV_StrToLower(name);
            if (std::strcmp(name, kNames[k]) == 0) {
                ColumnText(st, c, values[k], sizeof values[k]);
                break;
            }
        }
    }
    NV_StrCopy(product->name, sizeof product->name, values[kNome]);
    product->type = LeadingNumber(values[kTipo]);
    product->subtype = LeadingNumber(values[kSubtipo]);
    product->createdByUser = LeadingNumber(values[kCriado]);
    product->temporary = LeadingNumber(values[kTemporario]);
    product->brandCreatedByUser = LeadingNumber(values[kBandeiraCriada]);
    product->privateLabel = LeadingNumber(values[kPrivate]) != 0 ? 1 : 0;
    // A private label product is reported as type 4 whatever its stored type, so this must come
    // after the type is set above.
    if (product->privateLabel) product->type = 4;
    product->brandId = LeadingNumber(brand);
    product->productId = LeadingNumber(prod);
    return PRODS_OK;
}

// A flag statement's first column as 1 (nonzero) or 0; no row gives 0.
int32_t FlagOf(sqlite3_stmt* st)
{
    // Expects the parameters to be bound already. SQL NULL reads as 0, and a step that fails also
    // gives 0.
    return sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) != 0 ? 1 : 0;
}

}  // namespace

// Ends the update begun by BT_ProdsComecaAtualizacaoBins: nonzero commits, zero rolls back. After
// PRODS_FAILED from a commit the new ranges are not kept and the whole update has to be repeated.
int BT_ProdsFinalizaAtualizacaoBins(ProdsDb* h, int commit)
{
    if (!h) return PRODS_FAILED;
    return EndBinUpdate(h, commit, "BT_ProdsFinalizaAtualizacaoBins");
}

// A product without a service code still gives PRODS_OK with *code untouched, so the caller should
// set *code beforehand to tell the two cases apart.
int BT_ProdsRetornaCodigoServico1v2(ProdsDb* h, const char* issuerCode, const char* binLow, const char* binHigh,
                                    int32_t* code)
{
    return ServiceCode(h, "BT_ProdsRetornaCodigoServico1v2", issuerCode, binLow, binHigh, code, false);
}

int BT_ProdsRetornaProdutov2(ProdsDb* h, const char* issuerCode, const char* binLow, const char* binHigh,
                             ProdsProduct* product)
{
    // Cleared before the checks, and filled only once the row has been read, so a failed call
    // leaves a zeroed record.
    if (product) std::memset(product, 0, sizeof *product);
    if (!h || !product) return PRODS_FAILED;
    return ProductRecord(h, "BT_ProdsRetornaProdutov2", issuerCode, binLow, binHigh, product);
}

// ---- The bank module's calls ---------------------------------------------------------------

int BT_ProdsFinishBinUpdate(ProdsDb* h, int commit)
{
    // A null handle counts as success here, unlike in BT_ProdsFinalizaAtualizacaoBins.
    if (!h) return PRODS_OK;
    return EndBinUpdate(h, commit, "BT_ProdsFinishBinUpdate");
}

int BT_ProdsRetornaCodigoServico1(ProdsDb* h, const char* issuerCode, int32_t* code)
{
    // Passing no BIN skips the range lookup whatever the handle's rules, and the final true turns
    // a product without a service code into PRODS_FAILED.
    return ServiceCode(h, "BT_ProdsRetornaCodigoServico1", issuerCode, nullptr, nullptr, code, true);
}

int BT_ProdsRetornaProduto(ProdsDb* h, const char* issuerCode, ProductInfo* info)
{
    if (info) std::memset(info, 0, sizeof *info);
    if (!h || !info) return PRODS_FAILED;
    ProdsProduct p;
    std::memset(&p, 0, sizeof p);
    const int rc = ProductRecord(h, "BT_ProdsRetornaProduto", issuerCode, nullptr, nullptr, &p);
    if (rc != PRODS_OK) return rc;
    info->brandId = p.brandId;
    info->productId = p.productId;
    info->type = p.type;
    info->subtype = p.subtype;
    info->temporary = p.temporary;
    info->createdByUser = p.createdByUser;
    info->brandCreatedByUser = p.brandCreatedByUser;
    info->reserved = 0;
    info->privateLabel = p.privateLabel;
    // Copies the full size of the destination, so info->name must not be larger than
    // ProdsProduct's name.
    std::memcpy(info->name, p.name, sizeof info->name);
    return PRODS_OK;
}

// Reads the institution's own setting, so no issuer is involved; an institution without a row
// gives flag 0 and PRODS_OK.
int BT_ProdsHabilitaPorBandeira(ProdsDb* h, int32_t* flag)
{
    if (!h || !flag) return PRODS_FAILED;
    if (!h->groupStatementsReady) return PRODS_NOT_AVAILABLE;
    Hold hold(h->mutex);
    Used use(h);
    sqlite3_stmt* st = use(kGroupEnabled);
    sqlite3_bind_int(st, 1, h->institution);
    *flag = FlagOf(st);
    return PRODS_OK;
}

int BT_ProdsBandeiraTrabalhaComGrupo(ProdsDb* h, const char* issuerCode, int32_t* flag)
{
    static const char kFunction[] = "BT_ProdsBandeiraTrabalhaComGrupo";
    if (!h || !flag) return PRODS_FAILED;
    if (!h->groupStatementsReady) return PRODS_NOT_AVAILABLE;
    const char* issuer = issuerCode ? issuerCode : "";
    char brand[kIdSize], product[kIdSize];
    Hold hold(h->mutex);
    Used use(h);
    // Goes straight to the issuer code without the BIN ranges, and an unknown issuer gives
    // PRODS_FAILED here rather than the result set in the rules. *flag is then left unchanged.
    if (!IssuerKnown(h, use, issuer, brand, product)) {
        char label[384];
        NV_StrFormat(label, sizeof label, "IR[%s]", issuer);
        Trace(h, 30, kFunction, __LINE__, label, h->db);
        return PRODS_FAILED;
    }
    sqlite3_stmt* st = use(kGroupBrand);
    BindText(st, 1, brand);
    sqlite3_bind_int(st, 2, h->institution);
    *flag = FlagOf(st);
    return PRODS_OK;
}

int BT_ProdsIssuerConhecido(ProdsDb* h, const char* issuerCode, int32_t* flag)
{
    if (!h) {
        // Without a handle the issuer is reported as known, so a caller that looks only at the
        // flag does not take it for an unknown one.
        if (flag) *flag = 1;
        return PRODS_FAILED;
    }
    if (!flag) return PRODS_FAILED;
    char brand[kIdSize], product[kIdSize];
    Hold hold(h->mutex);
    Used use(h);
    *flag = IssuerKnown(h, use, issuerCode ? issuerCode : "", brand, product) ? 1 : 0;
    return PRODS_OK;
}

// Answers 0 without consulting the database; flag may be null.
int BT_ProdsSemBin(ProdsDb* h, const char* unused, int32_t* flag)
{
    (void)unused;
    if (!h) return PRODS_FAILED;
    if (flag) *flag = 0;
    return PRODS_OK;
}

// Frees the handle as well as its parts, so the pointer is dead afterwards. An update still open
// is not committed: closing the connection rolls it back.
void BT_ProdsFinaliza(ProdsDb* h)
{
    if (!h) return;
    CloseParts(h);
    NV_MemFree(h);
}
