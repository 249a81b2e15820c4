// tvodravo.h - the spine of the bank module tvodrav4: the start-up sequence (inicializa), the two
// receiver threads "RxPdv" and "RxHost", and the one-second main loop with the time-out watchdog
// and the daily transition.
//
// Start-up is strictly sequential on the main thread: everything of inicializa, the log recovery
// and the opening of both queue pairs included, is done before "RxPdv" and "RxHost" start; the
// operator hears "ativado corretamente" once all of it succeeded. Then the main loop sleeps
// 1000 ms and makes one pass (main_loop_pass): under the module mutex the watchdog, the daily
// transition and the log files the recovery could not read, then, with the mutex given up, the
// paced sender of the reversals owed and the requests kept for a log that could not be searched.
// The recovery reads every day file the log keeps for the reversals still owed; then the module's
// journal (owed_journal.h) gives back the kept requests and the states still to write that only
// memory held. "RxPdv" handles one terminal request at a time and "RxHost" one
// host answer at a time, each under the module mutex for the whole unit of work.
//
// Stop: SIGTERM and SIGINT set the stop flag; the main loop sees it within a second, wakes the
// POS reader, stops the host-link channels, joins both threads and the program exits with 0. An
// empty message on the POS queue is audited and skipped: only the stop wake ends "RxPdv".
//
// Configuration (paths under the installation's base directory):
//   config/tarvocfg.ini  [Dravonel] BloqueiaChip (0), BloqueiaGarest (1); [HoraTransicao]
//                        Dravonel ("080000"); [Config] TipoConfTarvo ("monoempresa")
//   config/dravonel.ini and config/empresas/<company>/dravonel.ini
//                        [geral] CodigoEstabelecimento, CodigoVevo
//   config/garantiaestendida.ini  [<company>] GAREST
//
// Thread-safety: inicializa and the loop run on the main thread; everything they touch after the
// threads start is under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module_startup.h"

inline constexpr char kBankDescription[] = "Modulo Tarvo - Dravonel";
inline constexpr char kBankBuildKind[] = "producao";
inline constexpr int32_t kBankModuleType = 1;
inline constexpr int kBankMainLoopMs = 1000;
inline constexpr int kBankHostOption = 3;
inline constexpr char kBankConfigPath[] = "/tarvo/./config/tarvocfg.ini";
inline constexpr char kBankEstablishmentPath[] = "/tarvo/./config/dravonel.ini";
inline constexpr char kBankCompaniesDir[] = "/tarvo/./config/empresas";
inline constexpr char kGarestPath[] = "/tarvo/./config/garantiaestendida.ini";
inline constexpr char kDefaultTransitionTime[] = "080000";
inline constexpr size_t kGarestNamesSize = 18000;

// Fills the identity record of the program (the version text and build date come from the build).
void FillBankModuleMeta(NV_BASICO_META* meta, int argc, char** argv, const char* version, const char* buildDate);

// The module after the framework's start-up: inicializa, the threads, the main loop. Returns the
// exit code once a stop was requested.
int tvodravo_main(const char* version);

void inicializa();
// inicializa's step over the log and the module's journal, once the log is defined: what the
// journal kept is taken back, then the records the last run left in flight are cancelled and the
// reversals still owed listed (the paced sender sends them once the host link is open).
void recover_log_and_journal();
// The transactions' side of the start-up, in this order: the reversal counter
// (start_reversal_sequence: before anything that may build a 0420, the kept outcomes among them,
// takes a value), the log and the journal (recover_log_and_journal), open (the queues, the host
// link and the tables the sends read; null when they are already there), then the owed reversals
// sent. inicializa calls it; it is the whole of what a restart does to the transactions.
void resume_transactions(void (*open)());
// The reversals' field-11 counter: 980000 + hour x 60 + minute of now, or after the last value
// an earlier run of today took (reversal_sequence.h).
void start_reversal_sequence();
void create_module_mutex();

// The establishment map (company, establishment) of the log library.
void load_establishment_map();
// "CodigoEstabelecimento" of [geral] of the file, 15 characters blank-padded and a NUL into
// establishment (16 bytes); "CodigoVevo" into network (11 bytes) when given. 1, or 0 when empty.
int read_establishment_code(const char* iniPath, char* network, char* establishment);
void register_establishment(const char* company, const char* iniPath);

// The extended-warranty table from config/garantiaestendida.ini.
void load_garest_table();
// The "GAREST" value of the entry whose first 8 characters equal the code's (case-insensitive),
// or null.
const char* find_garest_entry(const char* code);

// One pass of the daily transition (module mutex held).
void check_day_transition();
// One pass of the time-out watchdog (module mutex held): every exchange whose expiry is before
// now goes in the same pass (the walk stays on an index whose entry was removed). A reversal
// entry is handed back to the paced sender, which sends it again and arms it anew; any other
// exchange is cancelled (its terminal answered "Servico indisp.") and its transaction's reversal,
// when its code takes one, handed to the paced sender. Nothing is sent to the host here. An
// interrupted table load of the company is closed first.
void verifica_timeout();
// One pass of the main loop, called WITHOUT the module mutex: the watchdog, the daily transition
// and a new reading of the log files the start-up recovery could not read (retry_log_recovery)
// under the mutex, then the paced sender (send_owed_reversals) and, unless the sender
// met the link down, the requests kept for a log that could not be searched, each taking the mutex
// for its own steps.
void main_loop_pass();

// Thread bodies.
int32_t recebe_msg_pdv(void*);
int32_t receive_msg_host(void*);
