// module_traits.h - what makes one acquirer module program what it is: its identity texts, its
// module id and the names of its own files and settings.
//
// The module code is one code base; each program (one per host layout) picks its ModuleTraits
// record in its small main file and hands it to RunModule. Everything that differs between the
// layouts and that a peer, a file or the operator sees (banner texts, version, module id, file
// extensions, directories) is a field here, never a constant scattered through the code.
//
// Thread-safety: the records are constant; the meta fillers write only the caller's record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module_startup.h"

struct TransactionLogTraits;
struct ModuleLayerChoices;
struct ServiceRules;
struct RequestFieldRules;
struct HostAnswerRules;

struct ModuleTraits {
    const char* layout;              // "L0503"
    const char* version;             // identity record word 0
    const char* description;         // word 1, first line of the banner
    const char* buildKind;           // word 2: "producao" (the POS queue flags depend on it)
    const char* buildDate;           // word 4, YYYYMMDD
    const char* companyName;         // words 8 and 10
    const char* legalNotice;         // word 9
    int32_t moduleType;              // word 11: 1 audits only the 30-byte header of requests
    int32_t moduleId;                // word 14: queue id, network number, module byte of the log
    const char* acquirerName;        // name of the module in operator messages and the audit trail
    const char* versionText;         // "Versao 6.1.1.21/L0503": audit text at start
    const char* activatedText;       // operator message once the start-up is through
    const char* configSection;       // section of the module's switches in config/tarvocfg.ini
    const char* controlFileExtension;  // extension of the per-day control files
    int32_t controlFileRecordSize;   // record size of the control files
    const char* workDir;             // "/tarvo/./tmp/corvanet/"
    const char* transmissionDir;     // "/tarvo/./tmp/corvanet/transmissao/"
    const TransactionLogTraits* log; // mirror areas of the transaction log (null: L0503's)
    // Configuration files of the module, relative to the base directory. A company's own copy of
    // a per-company file lives in "config/empresas/<company>/" under the same name.
    const char* acquirerFileName;      // "corvanet.ini": the acquirer's settings
    const char* privateLabelFileName;  // "privatecorvanet.ini": private-label BINs
    const char* extraSettingsPath;     // "config/extracorvanet.ini"
    const char* blockSettingsPath;     // "config/BloqueioCorvanet.ini"
    const char* cashBackSettingsPath;  // "config/CorvanetCashBack.ini"
    const char* tableDirFormat;        // "config/corvanet/%.8s": the company's table directory
    const char* tableFileBase;         // "corvanet0503": the company's parameter-table file
    const char* olderTableFileBase;    // "corvanet0502": read when the module's own is missing (or null)
    int32_t updatesProductBins;        // a table load copies the BIN ranges into the products database
    int32_t readsEmvFallbackOptions;   // a company load reads the EMV fall-back options
    // ----- where the layout-L0502 build goes its own way (0 / null: the layout-L0503 way) -----
    // The shared layer (runtime profile, ini rules, mirror log, field lists, reprint rules) the
    // program selects before its start-up; null keeps the defaults.
    const ModuleLayerChoices* (*layer)();
    const char* transitionSection;     // the daily transition time in config/tarvocfg.ini: section
    const char* transitionKey;         // and key (null: configSection and "HoraTransicao")
    int32_t directedBrands;            // the multi-brand file lists the brands directed to the module
    int32_t bankFrameworkStart;        // start-up order and units of the bank module's framework:
                                       // reprint set-up after the configuration, POS queues with plain
                                       // arguments, host link mode 3, the bank card-brand table, no
                                       // products database, the credit-conversion option read as a
                                       // start-up step of its own
    const char* bit48BinsPath;         // "config/corvanet.ini": special BINs of field 48 (null: none)
    int32_t adviceTimeoutRetries;      // an expired advice (timeout kind 130) is set up for a retry
    int32_t offlineEntryDataMax;       // data bytes of a pending-offline node
    int32_t lineHashRule;              // kLineHashRule* of HashConfigLineBy (aux_routines.h)
    int32_t readsTraceTagEmv;          // the company block carries "TraceTagEmv"
    int32_t auditsLocalConfig;         // "Config local habilitado" when the local configuration applies
    // ----- the layout's rule records (never null: each layout names its own) -----
    const ServiceRules* services;            // transaction services (service_rules.h)
    const RequestFieldRules* requestFields;  // request tables, field rules, EMV tag exchange
                                             // and reply blocks (request_field_rules.h)
    const HostAnswerRules* answers;          // host answers: response texts, advice, offline, probe
                                             // and table-load answers (host_answer_rules.h)
    // ----- offline sending and the fleet service record -----
    int32_t offlineTimeoutKind;        // kind of a re-sent offline transaction's timeout entry (0: its
                                       // logged transaction code)
    int32_t offlineFirstPendingTime;   // the sender's interval counts from the first pending store (set
                                       // once by the store), not from the last pass
    int32_t offlineLimitEndsPass;      // an entry removed past its retry limit ends the establishment's pass
    int32_t fleetRecordByIssuer;       // the fleet service record asks the four last digits for every
                                       // kind and the PIN by issuer position 36 alone; its trace names
                                       // the cancellation password
    // ----- start-up configuration -----
    int32_t cashBackListChars;         // characters read of the cash-back BIN list ("BinsEspeciais")
};

// The layout-L0503 module "tvocorvanetl0503".
const ModuleTraits& CorvanetL0503Traits();
// The layout-L0502 module "tvocorvanetl0502".
const ModuleTraits& CorvanetL0502Traits();

// Fills the identity record that main gives the start-up: argc, argv and the trace flag of the
// process (the flag may be null).
void FillModuleMeta(const ModuleTraits& traits, int argc, char** argv, int* traceFlag, NV_BASICO_META* meta);
// The copy given to the POS queue set-up: the same words with argc 0, argv null and no trace flag.
void FillPosQueueMeta(const ModuleTraits& traits, NV_BASICO_META* meta);
