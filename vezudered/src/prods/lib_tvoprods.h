// lib_tvoprods.h - the products database: card brands and products of the whole server.
//
// The products database is the SQLite file "config/prods/prods.db" under the base directory,
// delivered with the installation (this library creates no table). It tells which brand and
// product an acquirer's issuer code or a BIN range belongs to, which product code the terminals'
// service-1 replies carry, and it records the BIN ranges that a company's table load brings. The
// library opens it without a key (it is plain SQLite), prepares its statements once and binds
// every outside value as a parameter.
//
// Results: 0 done, 6 missing handle or failed set-up step, 12 neither the BIN range nor the issuer
// code leads to a brand and product (the bank module's rules: 6). Failures are traced with the
// rules' context ("vezudered/lib_tvoprods", the bank module's "vezudered") and the function's name,
// as "[label][SQLite message][SQLite code]".
//
// Thread-safety: the connection is opened in SQLite's full-mutex mode and every call that uses a
// statement holds the handle's mutex for its whole work, so a statement is never used by two
// threads at once. A BIN update (begin, adds, end) spans several calls; callers serialise it
// (the products mutex of the module's products layer).
#pragma once

#include <cstddef>
#include <cstdint>

struct sqlite3;
struct ProdsDb;

enum : int {
    PRODS_OK = 0,
    PRODS_NOT_AVAILABLE = 3,  // schema older than asked for
    PRODS_FAILED = 6,
    PRODS_UNKNOWN_CARD = 12,
};

inline constexpr size_t kProdsBinLength = 9;
inline constexpr size_t kProdsNameSize = 48;

// The product record of BT_ProdsRetornaProdutov2 (zeroed first).
struct ProdsProduct {
    int32_t brandId;
    int32_t productId;
    int32_t type;                // 4 for a private-label product
    int32_t subtype;
    int32_t temporary;
    int32_t createdByUser;
    int32_t brandCreatedByUser;
    int32_t privateLabel;        // 0 or 1
    char name[kProdsNameSize];   // terminated, at most 47 characters
};

// The bank module's product record (BT_ProdsRetornaProduto; zeroed first).
struct ProductInfo {
    int32_t brandId;
    int32_t productId;
    int32_t type;                // 4 for a private-label product
    int32_t subtype;
    int32_t temporary;
    int32_t createdByUser;
    int32_t brandCreatedByUser;
    int32_t reserved;            // always 0
    int32_t privateLabel;        // 0 or 1
    char name[kProdsNameSize];   // terminated, at most 47 characters
};

// How a build of the library answers where the module builds differ. This module's rules are
// kProdsRulesTvo; the bank module's (kProdsRulesBank) find brand and product from the issuer code
// alone, report an unknown issuer and a failed insert as failures, trace with the context
// "vezudered" and trace an unknown issuer of a BIN update at level 20.
struct ProdsRules {
    bool knownBins;            // look BIN ranges up in BINS_CONHECIDOS first
    int unknownIssuerResult;   // result for a card that leads to no brand and product
    bool insertFailureFails;   // a failed insert of a BIN update gives PRODS_FAILED
    const char* traceContext;  // context of the library's trace messages
    int addUnknownLevel;       // trace level of an unknown issuer in a BIN update
};
extern const ProdsRules kProdsRulesTvo;
extern const ProdsRules kProdsRulesBank;

// Opens "<base>/config/prods/prods.db" (base null: the current directory, which the module's
// start-up made the base directory) read-write, never creating it, in full-mutex mode, and runs
// the connection's PRAGMAs (synchronous FULL, foreign keys, automatic indexes, temporary store in
// files, WAL journal, UTF-8). With minimumVersion > 0 "SELECT Id FROM PATCH" must give exactly
// one row and column of at least that version (else 3). Returns 0 with the connection, 21 when
// SQLite is not thread-safe, 3, or SQLite's error (connection closed, *out null).
int OpenProductsDatabase(const char* baseDir, sqlite3** out, int minimumVersion);

// OpenProductsDatabase under the base directory (the current directory once the module's
// start-up made it so); without a version: no schema check.
int OpenProductsDatabaseDefault(sqlite3** out, int minimumVersion = -1);

// One connection shared by the callers of a process, counted: the first open opens it
// (OpenProductsDatabase under the base directory), later ones count one more user; the last drop
// closes it. Both hold one process-wide lock, created on first use.
struct ProdsShared;
// 0 with *out set to the shared record (count + 1), or the open's result with *out null.
int OpenProductsDatabaseShared(ProdsShared** out, int minimumVersion);
// One user fewer; the last closes the connection and frees the record. *record is nulled in every
// case (the caller's use ends); a null record does nothing.
void DropProductsDatabaseShared(ProdsShared** record);
// The record's connection (null for a null record).
sqlite3* ProductsDatabaseConnection(const ProdsShared* record);

// Opens the database for the institution code and prepares the statements. 0 with the handle,
// else 6 and *out null; errorText (when given, errorSize bytes) receives the text of the failure
// as the library traces it ("[detail][SQLite message][SQLite code]"), empty on success.
int BT_ProdsInicializaTvo(ProdsDb** out, int institution, const char* baseDir, char* errorText = nullptr,
                          size_t errorSize = 0);
int BT_ProdsInicializaTvoEx(ProdsDb** out, int institution, const char* baseDir, const ProdsRules* rules,
                            char* errorText = nullptr, size_t errorSize = 0);
// Keeps the company code, runs "BEGIN" (failure: 6) and deletes the company's EMPRESA_IF_BIN rows
// of the handle's institution.
int BT_ProdsComecaAtualizacaoBins(ProdsDb* db, const char* companyCode);
// Records a BIN range of the update's company: BIN, IF_BIN (an existing row is kept) and
// EMPRESA_IF_BIN. 0 (also when an insert failed: traced), 12 for a card of no known product.
int BT_ProdsAdicionaBin(ProdsDb* db, const char* binLow, const char* binHigh, const char* issuerCode);
// "COMMIT" with the flag, else "ROLLBACK". 0; 6 for a missing handle or a commit that failed
// (traced; the update is then rolled back, so the connection never stays inside it).
int BT_ProdsFinalizaAtualizacaoBins(ProdsDb* db, int commit);
// The service-1 product code of the card's product into *code; 0 also when the product has none
// (the code is then left as it was).
int BT_ProdsRetornaCodigoServico1v2(ProdsDb* db, const char* issuerCode, const char* binLow, const char* binHigh,
                                    int32_t* code);
// The card's product record: 0, 12 (card unknown) or 6 (no such product).
int BT_ProdsRetornaProdutov2(ProdsDb* db, const char* issuerCode, const char* binLow, const char* binHigh,
                             ProdsProduct* product);
// ---- The bank module's calls (the issuer code alone) ------------------------------------------
// Results: 0 done, 6 failed (null handle, unknown issuer, no row), 3 group statements missing.

// "COMMIT" with the flag, else "ROLLBACK": 0; 0 for a null handle (nothing done). A refused
// "COMMIT" is traced and rolled back and gives 6 (the update did not happen).
int BT_ProdsFinishBinUpdate(ProdsDb* db, int commit);
// The service-1 product code of the issuer's product into *code; 6 when the product has none.
int BT_ProdsRetornaCodigoServico1(ProdsDb* db, const char* issuerCode, int32_t* code);
// The issuer's product record (zeroed first, also for a null handle or an unknown issuer).
int BT_ProdsRetornaProduto(ProdsDb* db, const char* issuerCode, ProductInfo* product);
// *flag: 1 when GRUPO_IF_HAB enables the institution's group per brand, else 0 (also without row).
int BT_ProdsHabilitaPorBandeira(ProdsDb* db, int32_t* flag);
// *flag: 1 when BANDEIRA_TRABALHA_GRUPO enables the issuer's brand for the institution, else 0.
int BT_ProdsBandeiraTrabalhaComGrupo(ProdsDb* db, const char* issuerCode, int32_t* flag);
// *flag: 1 when the institution knows the issuer code, else 0: 0; a null handle gives 6, flag 1.
int BT_ProdsIssuerConhecido(ProdsDb* db, const char* issuerCode, int32_t* flag);
// *flag = 0: 0; 6 for a null handle. The second argument is not used.
int BT_ProdsSemBin(ProdsDb* db, const char* unused, int32_t* flag);

// Finalises the statements, frees the mutex, closes the connection and frees the handle.
void BT_ProdsFinaliza(ProdsDb* db);
