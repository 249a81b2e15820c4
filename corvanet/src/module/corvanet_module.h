// corvanet_module.h - the module-wide state of an acquirer module process and the operations of
// its process shell: the start-up sequence, the threads and the main loop.
//
// Everything in CorvanetModule except the thread handles is touched only under the module mutex
// (ModuleMutexHold), the outermost lock of the process: request handling ("RxPdv"), answer
// handling ("RxHost"), the reversal and offline passes and the main loop's tick never run at the
// same time. Inside it only leaf locks are taken (POS send mutex, audit lock, ini cache, ...).
//
// Stop: SIGTERM and SIGINT set the stop flag (console_status.h). The main loop sees it within its
// one-second wait, wakes the POS receive, lets every thread it started end, joins them, releases
// the undo queue and returns 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bounded_queue.h"
#include "module_traits.h"
#include "nv_sync.h"
#include "nv_thread_local.h"
#include "pos_reply.h"
#include "transaction_context.h"

inline constexpr int kMainLoopTickMs = 1000;
// A build with crash points takes another tick period (milliseconds) from this variable: a test
// holds the main loop's periodic work back across a midnight.
inline constexpr char kMainLoopTickVariable[] = "NV_MAIN_LOOP_TICK_MS";
inline constexpr int kSlowPassEvery = 61;         // the slow pass runs when the counter exceeds 60
inline constexpr int kForcedReopenLimit = 10;
inline constexpr int kReversalPassMs = 5000;      // "desfazimento"
inline constexpr int kOfflinePassMs = 900000;     // "trn offline"
inline constexpr size_t kHostReceiveBufferSize = 4096;
inline constexpr size_t kHostMessageMax = 2048;
inline constexpr char kModuleConfigPath[] = "/tarvo/./config/tarvocfg.ini";
inline constexpr char kDefaultTransitionTime[] = "060000";

// Daily-transition phases.
enum : int { kTransitionUnknown = 0, kTransitionBefore = 1, kTransitionAfter = 2 };

struct CorvanetModule {
    const ModuleTraits* traits;
    int traceFlag;                   // the console trace switch of the start-up
    NV_MUTEX mutex;                  // the module mutex
    char currentDate[9];             // "%m/%d/%y" of the last request or periodic check
    char storedDate[6];              // month, '/', day at the last periodic check
    int passCounter;                 // main-loop passes since the last slow pass
    int forcedReopenCounter;         // establishments re-opened since the last slow pass
    int transitionPhase;
    char transitionTime[7];          // HoraTransicao; the default until the configuration is read
    int tableLoadBlock;              // [section] BloqueioDaCargaTabela
    int voucherPartialBlock;         // [section] BloqueioLocalAprovaParcialVoucher
    BoundedQueue* undoQueue;
    NV_THREAD undoConsumer;
    NV_THREAD rxPdv, rxHost, reversal, offline;
    // Buffers of one request (wiped after every request).
    PosExchangeBuffers exchange;
    uint8_t emvWork[20];
    uint8_t workArea[41];
    uint8_t logRecord[2][214];
    uint8_t logComplement[2][324];
    TransactionContext context;      // the per-request work area (transaction_context.h)
    // Whether the card-brand table is on: layout L0502, what the bank table's start-up reported;
    // layout L0503, "HabilitaBandeira" of config/bandeiras.ini, read at start and on every slow pass.
    int32_t brandTableEnabled;
};

CorvanetModule& Module();

// Holds the module mutex for a scope.
class ModuleMutexHold {
public:
    ModuleMutexHold();
    ~ModuleMutexHold();
    ModuleMutexHold(const ModuleMutexHold&) = delete;
    ModuleMutexHold& operator=(const ModuleMutexHold&) = delete;
};

// The program: identity, start-up, inicializa, the threads, the main loop; returns the exit code.
int RunModule(const ModuleTraits& traits, int argc, char** argv);

// The start-up sequence (after the framework's start-up); exits on the fatal failures.
void inicializa();
// The start-up's steps from the emptied wait and retry tables to the log recovery's walk (started
// on its thread, not waited for), in their order: the part of inicializa that takes up what the
// last run left in the log. Exits when the log cannot be defined.
void StartLogAndRecovery();

// Reports a thread that could not be created: "ERRO na criacao da thread \"%s\": %s" (cut at 79
// characters) on standard output and as operator message; ends the process with exit code 1
// when exitFlag is set.
void erro_cria_thread(const char* name, NV_RESULT error, int exitFlag);
// The text erro_cria_thread writes, into an 80-byte buffer.
void FormatThreadCreateError(const char* name, NV_RESULT error, char out[80]);

// Thread bodies.
int32_t RxPdvThread(void*);
int32_t RxHostThread(void*);
int32_t ReversalThread(void*);
int32_t OfflineThread(void*);

// One tick of the main loop (takes the module mutex).
void MainLoopTick();
// The slow pass of every 61st tick (caller holds the module mutex).
void SlowPass();
// The periodic check of every tick (caller holds the module mutex).
void PeriodicConfigCheck();
// Refreshes the current date text.
void RefreshCurrentDate();

// The daily-transition decision of one tick: the new phase, and whether the transition runs now.
// Times are "HHMMSS" texts compared as texts.
struct TransitionStep {
    int phase;
    bool fire;
};
TransitionStep NextTransitionPhase(int phase, const char* nowHhmmss, const char* transitionHhmmss);

// Tests only: the state back to zero (mutex kept) with the given traits; the routing tables
// emptied and the routing hooks back to their defaults.
void ResetModuleForTest(const ModuleTraits& traits);
