// module_config.h - the module's configuration: module-wide settings, the company records the
// server core writes, each company's acquirer configuration and settings, and the "TabEstab"
// scan of every company record.
//
// Files (relative to the base directory; every read goes through the ini layer and gives the
// default on any failure):
//   config/tarvocfg.ini            module-wide settings in the module's section ([Corvanet]);
//                                   per-company settings in the company's section, else [Geral]
//                                   or [Config]
//   config/corvanet.ini            the acquirer's settings; "config/empresas/<code>/corvanet.ini"
//                                   replaces it for one company when it exists
//   config/extracorvanet.ini       per-company extras: the company's section, else [Geral]
//   config/BloqueioCorvanet.ini    [Geral] HabilitaBloqueio; [Voucher] and [Debito] per company
//   config/CorvanetCashBack.ini    [CashBack] BinsEspeciais
//   config/privatecorvanet.ini     private-label BINs (company copy first)
//   config/tabusomk.ini            MK usage: section = module id, key = company code
//   config/consultacdc.ini, config/cadastroestab.ini   print consultation; name, address, phone
//   config/<code>.cnf              the company record (688 bytes, server_core.h)
// The file names that differ between the module programs come from ModuleTraits: the layout-L0502
// module names its files in lower case ("config/bloqueiocorvanet.ini",
// "config/corvanetcashback.ini"), reads the special BINs of field 48 from
// "config/corvanet.ini" [TabBinsEspeciaisBit48] and its transition time from [HoraTransicao]
// "Corvanet".
//
// A company code becomes part of paths and ini sections: it is used only when it is exactly 8
// ASCII letters or digits; anything else is refused (0, with an audit line). A company record
// that cannot be opened or read, is shorter than 688 bytes, has a version below 272 or an
// unusable module block is refused with an audit line and the entry keeps what it had.
//
// Thread-safety: everything here runs under the module mutex, except the "TabEstab" scan, which
// touches only the log's company index (it has its own lock) and the loaded flag (atomic).
#pragma once

#include <cstddef>
#include <cstdint>

#include "company_entry.h"
#include "module_traits.h"

// ----- module-wide settings ---------------------------------------------------------------------
inline constexpr int kCashBackPatternMax = 100;
inline constexpr int32_t kCashBackListCharsMax = 2047;  // the longest cut of the cash-back list
inline constexpr size_t kCashBackPatternSize = 16;  // 15 characters and a zero
inline constexpr char kDefaultCashBackBins[] =
    "518759;518760;522978;546452;546499;546451;546479;547606;548573;548595;552289;554927;554906;589916";
inline constexpr int kDefaultLocalConfigHours = 24;

struct ModuleConfig {
    int32_t creditConversion;       // ConverteCreditoEmFininvest
    int32_t reprintEnabled;         // HabilitaReimpressao == 1
    int32_t reprintDays;            // DiasReimpressao
    int32_t blockingEnabled;        // [Geral] HabilitaBloqueio of the block file
    int32_t localConfigEnabled;     // HabilitaConfigLocal
    int64_t localConfigInterval;    // IntervaloConfigLocal, in seconds
    int32_t controlFileDays;        // DiasArqEmv
    int32_t traceRecording;         // HabilitaGravacaoTrace
    int32_t cashBackPatternCount;
    char cashBackPatterns[kCashBackPatternMax][kCashBackPatternSize];
    // Layout L0502 only (ModuleTraits::bit48BinsPath): the special BINs of field 48
    // ([TabBinsEspeciaisBit48] BinsEspeciais, with "602651" always among them) and the
    // ticket-card switch ("TrataCartaoTcketCar", else "TabBinsEspeciaisBit48").
    int32_t bit48BinCount;
    char bit48Bins[kCashBackPatternMax][kCashBackPatternSize];
    int32_t ticketCardHandling;
};
const ModuleConfig& Config();
ModuleConfig& MutableConfig();

// Reads the module-wide settings once at start (the transition time and the two block switches
// go to the module state). The layout-L0503 module reads the credit-conversion option first; the
// layout-L0502 module leaves it to LoadFininvestOption, a later step of its start-up. Returns 1.
int CarregaConfigGeral();
// [<section>] ConverteCreditoEmFininvest of "config/tarvocfg.ini" (default 0) into
// ModuleConfig::creditConversion.
void LoadFininvestOption();
// The daily transition's configuration work: IntervaloConfigLocal again when local configuration
// is on; every open establishment is marked for re-opening.
void DailyTransitionWork();
// The special-BIN patterns are split by SplitPatternList (bin_query.h).

// ----- value helpers ------------------------------------------------------------------------------
// A product switch is on when its value is "Sim" in any case or exactly "1".
bool IsSwitchOn(const char* value);
// "config/<name>" built into out: "/tarvo/./" prefixed and resolved against the base directory.
// Returns out's resolved text, or null when it does not fit.
const char* ConfigFilePath(char* out, size_t size, const char* relative);
// The company's own file "config/empresas/<code>/<name>" when it exists, else "config/<name>"
// (which may not exist; *companyFile tells which). Null for a company code that is not 8
// letters or digits.
const char* CompanyOrGlobalFile(char* out, size_t size, const char* companyCode, const char* name,
                                int* companyFile);
// An integer read from the company's section first (absent: -1), then from fallbackSection,
// with the default.
int ReadCompanyFirstInt(const char* companyCode, const char* key, const char* fallbackSection, int def,
                        const char* path);

// ----- acquirer configuration ---------------------------------------------------------------------
inline constexpr size_t kCreditBlockSize = 118;
inline constexpr size_t kDebitBlockSize = 99;
inline constexpr size_t kCreditBoardingCheckOffset = 110;  // int32 little-endian
inline constexpr size_t kEstabTextSize = 22;               // 21 characters and a zero

// The establishment's pre-dated dates, DDMMYYYY and a zero each (debit_services.h).
struct PreDatedDates {
    char earliest[9];          // the earliest pre-dated date ("DATAPRE:" of the debit BIN query)
    char latest[9];            // the latest pre-dated date
    char firstInstalment[9];   // the latest first-instalment date
};

struct AcquirerConfig {
    int32_t currencyCode;
    int32_t undoLoop;
    int32_t internetPurchase;
    int32_t minPinDigits, maxPinDigits;
    int32_t decimalPlaces;
    uint8_t credit[kCreditBlockSize];
    int32_t reducedTicket, reducedTicketLines;
    int32_t printConsultation;
    char name[kEstabTextSize], address[kEstabTextSize], telephone[kEstabTextSize];
    int32_t mkUsage;
    uint8_t debit[kDebitBlockSize];
    int32_t voucherCodeCollection;
    char typedTerminalKind;          // '1' INTERNET, '2' TELEVENDA, '0' otherwise
    int32_t multiBrandEnabled;
    int32_t unknownBrandSending;
    int32_t bilingualMode;
    int32_t carnetPayment;
    char carnetEstablishment[17];
    int32_t boardingFeeLimitCheck;
    PreDatedDates preDated;
    int32_t traceTagEmv;             // layout L0502: "TraceTagEmv" (company section, else [Geral])
};

// The credit and debit product blocks from [Credito] and [Debito] of the acquirer file.
// *boardingCheck (may be null) receives ConsisteLimiteTaxaEmbarque of [Credito].
void LoadCreditProductSwitches(const char* path, uint8_t block[kCreditBlockSize], int32_t* boardingCheck);
void LoadDebitProductSwitches(const char* path, uint8_t block[kDebitBlockSize]);
// The debit block that a Terminal record implies when there is no acquirer file.
void DeriveDebitBlockFromTerminal(const char* terminal, uint8_t block[kDebitBlockSize]);
// The typed-terminal kind of a TipoTermDigitado value.
char TypedTerminalKind(const char* value);

// Builds the company's acquirer configuration record (heap, owned by the caller); null without
// memory or for an invalid company code.
AcquirerConfig* BuildAcquirerConfig(const char* companyCode, int moduleId);

// ----- company configuration --------------------------------------------------------------------
// Reads the first kCompanyRecordSize bytes of "config/<code>.cnf" into record: 1 when they were
// read, the version is 272 or more and the module's block is usable; else 0 with an audit line
// naming the fault (the buffer's contents are then undefined).
int ReadCompanyRecord(const char* companyCode, int moduleId, uint8_t* record);
// The company-configuration load of an entry (its company code): 1 loaded, 0 failed (the entry
// keeps what it had).
int ReloadCompanyConfig(CompanyTableEntry& entry);
// The acquirer file's credit and debit blocks (local configuration) or the Terminal defaults.
void LoadCompanyAcquirerConfig(CompanyTableEntry& entry);
// The periodic re-read of the acquirer file (before a BIN query); now in seconds since 1970.
void VerificaConfigLocal(CompanyTableEntry& entry, int64_t now);
// Applies the local configuration to the entry's Terminal record (the layout-L0502 module first
// audits "Config local habilitado").
void AtribuiConfigLocal(CompanyTableEntry& entry);
// The voucher and debit blocks of the company when blocking is enabled, else 0 and 0.
void ReadCompanyBlocks(const char* companyCode, int32_t* voucher, int32_t* debit);

// The pre-dated limit date of the entry, DDMMYYYY and a zero (today when nothing applies).
void ComputePreDatedLimits(const CompanyTableEntry& entry, char out[9]);

// Multi-brand configuration present for the company ("config/empresas/<code>/multibandeira.ini"
// or "config/multibandeira.ini").
int HasMultiBrandFile(const char* companyCode);
// 1 when the issuer (2 characters) may be used by the company.
int IsIssuerEnabled(const CompanyTableEntry& entry, const char* issuerCode);

// Private-label BINs as range records (44 characters and a zero each, issuer "09"); null with
// *count 0 when there are none.
char* LoadPrivateLabelBins(const char* companyCode, int32_t* count);

// ----- "TabEstab" -------------------------------------------------------------------------------
// One company record of the scan: enters (company, module block) in the log's company index.
// 1 entered, 0 refused.
int RegisterCompanyFromCnf(const char* companyCode, const char* fileName);
// The scan itself (the thread body runs it once): every "config/*.cnf" of 12 characters.
// Returns the number of companies entered.
int ScanCompanyRecords();
// Starts the thread "TabEstab"; a thread that cannot be created ends the process.
void StartCompanyScan();
// Set once the scan went through.
bool CompanyRecordsLoaded();

// Seconds since 1970 (through the system-call table).
int64_t NowSeconds();

// Tests only: settings back to their zero state.
void ResetModuleConfigForTest();
