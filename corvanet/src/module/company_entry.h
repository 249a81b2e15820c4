// company_entry.h - the module's establishment table: one CompanyTableEntry per company the
// module has seen, kept in the growable company table (company_table.h).
//
// An entry carries what the module knows of a company: its company record ("config/<code>.cnf",
// written by the server core), its acquirer configuration, its settings, its parameter tables
// (the tables the acquirer's table load leaves in "config/corvanet/<code>/"), and the routing
// state of its opening and exchanges. The configuration part is filled by module_config and
// parameter_tables; the routing fields by the request-routing unit.
//
// The entry is plain data: the company table zero-fills new entries and moves entries with
// memmove when it compacts. Heap parts (company record, acquirer configuration, tables) are owned
// by the entry and released by ReleaseCompanyEntry.
//
// Thread-safety: the table and its entries are touched only under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aux_routines.h"
#include "table_hash.h"

struct AcquirerConfig;       // module_config.h
struct PendingOfflineList;   // offline transactions of the company
struct EmvPendingEntry;      // EMV results waiting for the host
struct FleetProductData;     // fleet product data of the card in use

// Widths of the parameter-table records (characters; each record is stored with a terminator).
inline constexpr int kTerminalRecordWidth = 603;
inline constexpr int kAcquirerRecordWidth = 142;
inline constexpr int kCryptoRecordWidth = 68;
inline constexpr int kRangeRecordWidth = 44;
inline constexpr int kIssuerRecordWidth = 74;
inline constexpr int kIccRecordWidth = 107;
inline constexpr int kAidRecordWidth = 2178;
inline constexpr int kCaKeyRecordWidth = 563;
inline constexpr int kSpecialBinWidth = 6;
inline constexpr int kPrivateLabelRecordWidth = 44;
inline constexpr int kGroupRecordWidth = 4;
inline constexpr int kPromptRecordWidth = 30;

// Positions in the Terminal record (from 0). A switch is one character, '1' on; a number or an
// amount is named by its first character.
inline constexpr int kTerminalDebitAllowed = 41;
inline constexpr int kTerminalVoucherAllowed = 42;         // voucher and fleet
inline constexpr int kTerminalPrivateLabelAllowed = 43;
inline constexpr int kTerminalCreditAllowed = 44;
inline constexpr int kTerminalCdcAllowed = 45;             // CDC and issuer-interest instalments
inline constexpr int kTerminalMerchantInstalments = 47;    // credit, merchant's interest
inline constexpr int kTerminalIssuerInstalments = 48;      // credit, issuer's interest
inline constexpr int kTerminalCancelAllowed = 49;          // cancellations, credit and debit
inline constexpr int kTerminalPreAuthAllowed = 50;
inline constexpr int kTerminalPreAuthInstalments = 51;
inline constexpr int kTerminalCardDataCipher = 52;         // card data must come enciphered
inline constexpr int kTerminalAvsAllowed = 54;
inline constexpr int kTerminalCashBackAllowed = 57;
inline constexpr int kTerminalCashBackSpecialBins = 58;    // the cash-back card patterns apply
inline constexpr int kTerminalPartialApproval = 60;
inline constexpr int kTerminalStatisticsAllowed = 69;
inline constexpr int kTerminalPreDatedAllowed = 70;
inline constexpr int kTerminalEchoOn = 72;
inline constexpr int kTerminalEchoMinutes = 142;           // up to 4 digits
inline constexpr int kTerminalOfflineRetries = 154;        // 2 digits
inline constexpr int kTerminalOfflineInterval = 156;       // 2 digits, minutes
inline constexpr int kTerminalCashMaximum = 159;           // 4 digits, whole currency units
inline constexpr int kTerminalInstalmentMin = 203;         // 2 digits each: codes 40 and 42
inline constexpr int kTerminalInstalmentMax = 205;
inline constexpr int kTerminalQueryInstalmentMin = 207;    // 2 digits each: code 39
inline constexpr int kTerminalQueryInstalmentMax = 209;
// Amount limits: a 12-digit minimum and a 12-digit maximum each.
inline constexpr int kTerminalLimitsDebitSale = 355;
inline constexpr int kTerminalLimitsPreDated = 403;
inline constexpr int kTerminalLimitsVoucher = 427;         // voucher and fleet
inline constexpr int kTerminalLimitsInstalmentDebit = 451;
inline constexpr int kTerminalLimitsDebitQuery = 475;
inline constexpr int kTerminalLimitsCashBackPurchase = 579;
// The pre-dated window, days from today (2 digits each).
inline constexpr int kTerminalEarliestDays = 547;
inline constexpr int kTerminalLatestDays = 549;

// Record i of a table of records of the given width (each stored as width characters and a zero).
inline char* TableRecord(char* table, int width, int index)
{
    return table + size_t(index) * size_t(width + 1);
}
inline const char* TableRecord(const char* table, int width, int index)
{
    return table + size_t(index) * size_t(width + 1);
}

// The parameter tables of an establishment. The Terminal record is present exactly when the
// tables are loaded. Special BINs are one text of 6 characters per BIN.
struct EstablishmentTables {
    int32_t rangeCount, issuerCount, acquirerCount, iccCount, specialBinCount, promptCount, groupCount,
        aidCount, caKeyCount, privateLabelCount, cryptoCount;
    char* terminal;
    char* acquirers;
    char* ranges;
    char* issuers;
    char* specialBins;
    char* privateLabelBins;
    char* icc;
    char* groups;
    char* prompts;
    char* aids;
    char* crypto;
};

// One card-data cipher parameter set (ApplyCryptoTable).
struct CryptoParameterSet {
    char identifier[3];
    char key[33];
    char secondIdentifier[3];
    char secondKey[17];
    int32_t mode;  // 1 or 2; 0 while the set is clear
};

// Records stored by a running table load, one counter per table (table_load.h).
struct TableLoadCounters {
    int32_t terminal, acquirer, issuer, range, icc, aid, caKey, specialBins, prompt, group, crypto;
};

// Establishment states.
enum : uint8_t {
    kEstabNone = 0,
    kEstabOpen = 1,
    kEstabClosed = 2,
    kEstabOpening = 3,
    kEstabOpenRequested = 5,
};

inline constexpr size_t kTableVersionSize = 11;  // 10 characters and a zero
inline constexpr size_t kAcquirerFileStampSize = 12;

struct CompanyTableEntry {
    uint16_t interfaceVersion;          // header word 0 of the company's last request
    char companyCode[8];                // key; compared as 8 bytes
    uint8_t state;                      // kEstab*
    uint8_t tableLoadState;             // 1 to 3 while a table load runs or ran
    char sentTableVersion[kTableVersionSize];
    char loadedTableVersion[kTableVersionSize];  // VersaoTabela; blanks when the hash failed
    uint8_t oldLayout;                  // tables came from the older layout's table file
    int32_t lastLoadDate, lastLoadTime; // DataUltimaInicializacao, HorarioUltimaInicializacao
    uint8_t* companyRecord;             // the 688-byte company record
    AcquirerConfig* acquirerConfig;
    PendingOfflineList* pendingOffline;
    int32_t printCustomerReceipt;       // ImprimeTicketCliente
    EstablishmentTables tables;
    int32_t reopenMark;                 // set by the daily transition
    uint8_t acquirerFileStamp[kAcquirerFileStampSize];  // of the acquirer file last read
    int64_t lastLocalCheck;             // seconds since 1970 of the last local-configuration check
    int64_t firstOfflineTime;
    int64_t lastOfflinePass;            // seconds since 1970 of the offline sender's last pass
    EmvPendingEntry* pendingEmv;
    int32_t pendingEmvCount, pendingEmvLimit;
    int32_t multiBrandFile;             // a multi-brand configuration exists for the company
    int32_t defaultBrandEnabled;        // BandeiraPadraoHabilitada
    int32_t topUpEnvironment;           // AmbienteRecargaPOS
    FleetProductData* fleetData;
    int32_t cvvCollectionBlock;         // BloqueiaColetaCvv
    uint8_t tableHash[kTableHashSize];  // accumulator of the loaded tables
    uint16_t tableLoadRequested;
    int32_t secondFuelControlFile;
    EmvFallbackOptions emvFallback;
    CryptoParameterSet cryptoA, cryptoB;  // card-data cipher parameters of the tables
    int32_t voucherBlock, debitBlock;   // per-company blocks (HabilitaBloqueio)
    // The table load under way (table_load.h): the host's block sequence, the reload flag (1
    // forces a load at the next sign-on), the records stored so far, the hash of what was stored
    // and whether a write of the temporary table file failed.
    char tableSequence[4];
    uint8_t reloadTables;
    uint8_t loadWriteFailed;
    TableLoadCounters loadCounters;
    uint8_t loadHash[kTableHashSize];
};

// The table of the module (count entries in use, limit allocated).
struct EstablishmentTable {
    CompanyTableEntry* entries;
    int32_t count;
    int32_t limit;
};
EstablishmentTable& Establishments();

// Creates the table (2000 zero-filled entries); ends the process when there is no memory.
void InitEstablishmentTable();
// The entry's state, 0 when absent; *index receives the index when found. Compares 8 bytes.
int FindEstablishment(const char* companyCode, int32_t* index);
// A new entry for the company at the end of the table (grown when needed), not yet counted; null
// when the table cannot grow. The caller counts it (count + 1) once its configuration loaded.
CompanyTableEntry* PrepareNewEstablishment(const char* companyCode);

// Frees the parameter tables and sets their counts to 0.
void FreeEstablishmentTables(CompanyTableEntry& entry);
inline bool TablesLoaded(const CompanyTableEntry& entry)
{
    return entry.tables.terminal != nullptr;
}
// Wipes and frees everything the entry owns (company record, acquirer configuration, tables, pending
// EMV list, pending-offline list).
void ReleaseCompanyEntry(CompanyTableEntry& entry);
// The entry's company code with a terminator.
void EntryCompanyCode(const CompanyTableEntry& entry, char out[9]);

// Tests only: releases every entry and the table.
void ResetEstablishmentsForTest();
