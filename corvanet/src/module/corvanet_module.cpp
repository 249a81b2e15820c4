// corvanet_module.cpp - the process shell of an acquirer module: identity and start-up, the
// start-up sequence, the long-running threads and the main loop.
//
// Key files: besides the framework's (checked by the start-up), the record-key bootstrap file
// etc/recordkey.key must be readable: without it the transactions kept for later transmission
// could not be enciphered, and the module stops at start with exit code 1.
#include "corvanet_module.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit.h"
#include "bank_build.h"
#include "base_directory.h"
#include "brand_table.h"
#include "chip_data.h"
#include "receipts.h"
#include "reimpr_cupom_tarvo.h"
#include "host_answer.h"
#include "host_answer_reply.h"
#include "host_probe.h"
#include "intercom.h"
#include "kept_answers.h"
#include "interpdv.h"
#include "libcomdrivers.h"
#include "console_status.h"
#include "control_files.h"
#include "crash_point.h"
#include "emv_reply_items.h"
#include "log_recovery.h"
#include "mirror_log.h"
#include "nbibllog.h"
#include "module_identity.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_time.h"
#include "offline_transmission.h"
#include "module_config.h"
#include "pos_intake.h"
#include "prodtarvo.h"
#include "request_routing.h"
#include "reversals.h"
#include "table_load.h"
#include "terminal_trn_table.h"
#include "debit_services.h"
#include "receipt_reprint.h"
#include "record_cipher.h"
#include "trace_routing.h"
#include "transaction_log_record.h"
#include "transaction_undo.h"

namespace {

const char kTraceId[] = "corvanet/main";

CorvanetModule g_module;

// The receipt-reprint database of the module (a disabled or failed database does not stop the
// start-up; the receipts then try again).
void OpenReprintDatabase()
{
    ReimprCupomTarvo_Inicializa(g_module.traits->moduleId, "@");
}

// The card-brand table, when it is switched on (the credit services append the brand code).
// The bank module's framework (layout L0502) sets up its default lists for the module id and,
// when that reports the table enabled, loads the credit and the debit list; the enabled result
// is kept for the brand-code lookup. Layout L0503 keeps the switch of config/bandeiras.ini
// module-wide (the slow pass reads it again) and loads the table when it is on.
void LoadBrandTable(CorvanetModule& m)
{
    if (m.traits->bankFrameworkStart) {
        m.brandTableEnabled = LoadDefaultBrandTable(m.traits->moduleId) == 1 ? 1 : 0;
        if (m.brandTableEnabled) {
            ::LoadBrandTable(1);
            ::LoadBrandTable(2);
        }
        return;
    }
    m.brandTableEnabled = IsBrandTableEnabled();
    if (m.brandTableEnabled && InitBrandTableOnce() != 0)
        WriteAuditText('\0', "Erro na carga da tabela de bandeiras", kTraceId, "inicializa", __FILE__, __LINE__);
}

// The host-link channels of the module's network (the module's side of the driver's queues);
// the mode passed on always has bits 0 and 1 set.
void OpenHostLink(const CorvanetModule& m)
{
    const unsigned mode = m.traits->bankFrameworkStart ? kCommModuleFlags : kCommFlagModuleSide;
    if (StartHostCommunication(m.traits->moduleId, mode) < 0)
        WriteAuditText('\0', "Erro StartHostCommunication", kTraceId, "inicializa", __FILE__, __LINE__);
}

// The POS queues: the layout-L0503 set-up takes the identity record; the bank module's framework
// (layout L0502) takes the module id and type as plain arguments (a null record).
void OpenPosQueues(const CorvanetModule& m)
{
    if (m.traits->bankFrameworkStart) {
        PosLink().open(nullptr, 0);
        return;
    }
    NV_BASICO_META queueMeta;
    FillPosQueueMeta(*m.traits, &queueMeta);
    PosLink().open(&queueMeta, sizeof queueMeta);
}

struct ThreadSpec {
    const char* name;
    NV_THREAD_ENTRY entry;
    NV_THREAD CorvanetModule::*handle;
};
const ThreadSpec kMainThreads[] = {
    {"RxPdv", RxPdvThread, &CorvanetModule::rxPdv},
    {"RxHost", RxHostThread, &CorvanetModule::rxHost},
    {"desfazimento", ReversalThread, &CorvanetModule::reversal},
    {"trn offline", OfflineThread, &CorvanetModule::offline},
};

void StartMainThreads(CorvanetModule& m)
{
    for (const ThreadSpec& t : kMainThreads) {
        const NV_RESULT rc = NV_ThreadInit(&(m.*t.handle), t.entry, nullptr, nullptr);
        if (rc != NV_SUCCESS) erro_cria_thread(t.name, rc, 1);
    }
}

void JoinMainThreads(CorvanetModule& m)
{
    if (PosLink().wake) PosLink().wake();
    // Stopping the channels ends the wait of "RxHost" in RecebeMsgHostCfg.
    if (m.rxHost) StopHostCommunication(m.traits->moduleId);
    for (const ThreadSpec& t : kMainThreads) {
        NV_THREAD& handle = m.*t.handle;
        if (handle) NV_ThreadJoin(&handle, nullptr);
    }
}

void MakeDirectory(const char* builtInPath)
{
    // The transmission files hold card data: the directories are owner-only.
    NV_PathMkdirEx(ResolveBasePath(builtInPath), 1, 0700);
}

}  // namespace

CorvanetModule& Module()
{
    return g_module;
}

// How long a thread that finds the module mutex held spins before it sleeps: about what a sleep
// and its wake-up cost the two threads together. A longer spin would burn more processor time
// than the wake-up it saves: an answer's handling holds the mutex for far longer than this, and
// a waiter that meets one sleeps after this short spin.
constexpr uint32_t kModuleMutexSpinNs = 5000;

ModuleMutexHold::ModuleMutexHold()
{
    // A request that arrives while an answer is being finished (its reply sent, its records
    // written) waits for it a short while on the processor rather than asleep: no wake-up.
    NV_MutexLockSpinning(&g_module.mutex, kModuleMutexSpinNs);
}

ModuleMutexHold::~ModuleMutexHold()
{
    NV_MutexUnlock(&g_module.mutex);
}

void RefreshCurrentDate()
{
    char text[9];
    if (NV_TimeFormatNow(text, sizeof text, NV_TIME_LOCAL, "%m/%d/%y") && text[0])
        std::memcpy(g_module.currentDate, text, sizeof text);
}

void FormatThreadCreateError(const char* name, NV_RESULT error, char out[80])
{
    std::snprintf(out, 80, "ERRO na criacao da thread \"%s\": %s", name ? name : "", NV_ErrorName(error));
}

void erro_cria_thread(const char* name, NV_RESULT error, int exitFlag)
{
    char text[80];
    FormatThreadCreateError(name, error, text);
    std::printf("%s\n", text);
    std::fflush(stdout);
    WriteFrontEndMessage(kTraceId, "erro_cria_thread", __FILE__, __LINE__, text);
    if (exitFlag) std::exit(1);
}

// ----- threads -----------------------------------------------------------------------------------

int32_t RxPdvThread(void*)
{
    return recebe_msg_pdv();
}

// The host link audits nothing here: trata_msg_host writes the audit copy of each answer (the
// whole frame, kind and routing field included) with its card data masked.
int32_t RxHostThread(void*)
{
    static uint8_t buffer[kHostReceiveBufferSize];
    static_assert(kHostReceiveBufferSize >= kHostMessageMax + kHostFrameHeadSize);
    // Sales' receipts go to the reprint database after the module mutex is given up: those of
    // the answers that came together in one transaction, before the thread waits for the host.
    DeferReceiptsOnThisThread(true);
    while (!IsStopRequested()) {
        NV_MemWipe(buffer, sizeof buffer);
        const size_t room = kHostMessageMax + kHostFrameHeadSize;
        size_t length = 0;
        if (DeferredReceiptsWaiting()) {
            length = RecebeMsgHostCfgTimed(buffer, room, kHostReceiveWholeFrame, 0);
            if (length == 0) {
                FinishDeferredReceipts();
                continue;
            }
        } else {
            length = RecebeMsgHostCfg(buffer, room, kHostReceiveWholeFrame);
        }
        if (length == 0) continue;
        if (IsStopRequested()) break;
        {
            ModuleMutexHold hold;
            HandleHostFrame(buffer, length);
        }
        if (DeferredReceiptsFull()) FinishDeferredReceipts();
    }
    FinishDeferredReceipts();
    NV_MemWipe(buffer, sizeof buffer);
    return 0;
}

int32_t ReversalThread(void*)
{
    while (!IsStopRequested()) {
        WaitStopSignal(kReversalPassMs);
        if (IsStopRequested()) break;
        ModuleMutexHold hold;
        ReversalRetryPass();
    }
    return 0;
}

int32_t OfflineThread(void*)
{
    while (!IsStopRequested()) {
        WaitStopSignal(TestPassPeriodMs(kOfflinePassPeriodVariable, kOfflinePassMs));
        if (IsStopRequested()) break;
        // The pass takes the module mutex per establishment and gives it up for its pauses.
        EnviaTrnOffLine();
    }
    return 0;
}

// ----- main loop ---------------------------------------------------------------------------------

TransitionStep NextTransitionPhase(int phase, const char* now, const char* transition)
{
    const int cmp = std::strncmp(now, transition, 6);
    switch (phase) {
    case kTransitionBefore:
        if (cmp > 0) return {kTransitionAfter, true};
        return {kTransitionBefore, false};
    case kTransitionAfter:
        if (cmp < 0) return {kTransitionBefore, false};
        return {kTransitionAfter, false};
    default:
        return {cmp > 0 ? kTransitionAfter : kTransitionBefore, false};
    }
}

void PeriodicConfigCheck()
{
    CorvanetModule& m = g_module;
    char now[7];
    FormatNowHhmmss(now);
    RefreshCurrentDate();
    if (std::strncmp(m.currentDate, m.storedDate, 5) != 0) {
        std::memcpy(m.storedDate, m.currentDate, 5);
        m.storedDate[5] = '\0';
        RefreshPreDatedDates();
    }
    const TransitionStep step = NextTransitionPhase(m.transitionPhase, now, m.transitionTime);
    m.transitionPhase = step.phase;
    if (step.fire) {
        m.forcedReopenCounter = 0;
        DailyTransitionWork();
        StartReceiptCleanUp();
    }
}

void SlowPass()
{
    CorvanetModule& m = g_module;
    const char* ini = ResolveBasePath(kModuleConfigPath);
    m.tableLoadBlock = NV_InifileGetInt(m.traits->configSection, "BloqueioDaCargaTabela", 0, ini);
    m.voucherPartialBlock = NV_InifileGetInt(m.traits->configSection, "BloqueioLocalAprovaParcialVoucher", 0, ini);
    // Layout L0503: the card-brand switch is module-wide, read here rather than on every sale.
    if (!m.traits->bankFrameworkStart) m.brandTableEnabled = IsBrandTableEnabled();
    if (m.forcedReopenCounter >= kForcedReopenLimit) m.forcedReopenCounter = 0;
    TrataTimeoutCashBack();
}

void MainLoopTick()
{
    ModuleMutexHold hold;
    CorvanetModule& m = g_module;
    ScanTimeoutTable(NowSeconds());
    PeriodicConfigCheck();
    if (++m.passCounter >= kSlowPassEvery) {
        SlowPass();
        m.passCounter = 0;
    }
}

// ----- start-up ----------------------------------------------------------------------------------

void StartLogAndRecovery()
{
    CorvanetModule& m = g_module;
    ClearWaitTables();
    InitReversalRetryTable();
    // Before the log recovery: the unfinished transactions it finds are reversed.
    InstallReversalHooks();
    InitAudit();
    DefineLog(*m.traits);
    // Every record written is handed to the mirror log; with its switch off that does nothing.
    MirrorLogAttach();
    InitControlFiles(m.traits->controlFileExtension, m.traits->controlFileRecordSize, m.traits->moduleId);
    InstallTableLoadHandler();
    InstallEmvReplyItems();
    StartCompanyScan();
    TrataLeTodoLog();
}

void inicializa()
{
    CorvanetModule& m = g_module;
    RefreshCurrentDate();
    std::memcpy(m.storedDate, m.currentDate, 5);
    m.storedDate[5] = '\0';
    InitEstablishmentTable();
    if (NV_MutexCreate(&m.mutex, 0) != NV_SUCCESS) FatalErrorExit(9);
    StartLogAndRecovery();
    // The bank module's framework opens the reprint database after the general configuration.
    const bool bankFramework = m.traits->bankFrameworkStart != 0;
    if (!bankFramework) OpenReprintDatabase();
    CarregaConfigGeral();
    if (bankFramework) OpenReprintDatabase();
    StartReceiptCleanUp();
    // The bank module's framework reads the credit-conversion option here, after the clean-up
    // thread (the layout-L0503 configuration loader reads it first).
    if (bankFramework) LoadFininvestOption();
    // (The terminal transaction table was loaded by the start-up's recovery, before any request.)
    InitCashBackTable();
    LoadBrandTable(m);
    InstallChipAnswerHooks();
    InstallReceiptHooks();
    InstallProbeHooks();
    InstallOfflineHooks();
    MakeDirectory(m.traits->workDir);
    MakeDirectory(m.traits->transmissionDir);
    if (m.traceFlag) {
        std::printf("inicializa_comunicacao_pdv\n");
        std::fflush(stdout);
    }
    OpenPosQueues(m);
    // No products database in the bank module's framework: brands come from the multi-brand list.
    if (!bankFramework) InicializaProdutoTarvo(m.traits->moduleId);
    OpenHostLink(m);
    {
        ModuleMutexHold hold;
        RegisterServicesWithServer();
    }
    if (UndoQueueCreate(&m.undoQueue) != NV_SUCCESS)
        WriteFrontEndMessage(kTraceId, "inicializa", __FILE__, __LINE__, "Erro na criacao da fila de desfazimentos");
    StartUndoConsumer();
}

int RunModule(const ModuleTraits& traits, int argc, char** argv)
{
    CorvanetModule& m = g_module;
    m.traits = &traits;
    // The shared layer's build comes first: it must be in place before any file opens.
    if (traits.layer && SelectModuleLayer(traits.layer()) != 0) {
        std::fprintf(stderr, "Erro na selecao da camada do modulo\n");
        return 1;
    }
    std::memcpy(m.transitionTime, kDefaultTransitionTime, sizeof m.transitionTime);
    SetModuleIdentity(traits.moduleId, traits.acquirerName);

    NV_BASICO_META meta;
    FillModuleMeta(traits, argc, argv, &m.traceFlag, &meta);
    ModuleStartUp(&meta, sizeof meta);
    // Before any queue: a second process of this module on the tree stops here.
    LockModuleInstance(&meta);
    RequireRecordKeySecret();
    InstallStopSignals();
    SetLogMode500k(0);  // the standard NSU mode, chosen before the log is defined

    inicializa();
    WriteAuditText('\0', traits.versionText, kTraceId, "main", __FILE__, __LINE__);
    WriteFrontEndMessage(kTraceId, "main", __FILE__, __LINE__, traits.activatedText);

    StartMainThreads(m);
    while (!IsStopRequested()) {
        WaitStopSignal(TestPassPeriodMs(kMainLoopTickVariable, kMainLoopTickMs));
        if (IsStopRequested()) break;
        MainLoopTick();
    }

    JoinMainThreads(m);
    if (m.undoQueue) {
        QueueClose(m.undoQueue);
        if (m.undoConsumer) NV_ThreadJoin(&m.undoConsumer, nullptr);
        QueueDestroy(&m.undoQueue);
    }
    StopPdvReplyWriter();  // the replies still queued get their last attempt
    JoinLogRecovery();
    JoinReceiptCleanUp();
    MirrorLogStop();  // no thread writes log records any more
    // No thread stores receipts any more (the answer thread stored the ones it kept): the reprint
    // database is closed, its write-ahead file folded in, so that the file alone holds them all.
    ReimprCupomTarvo_Finaliza();
    // No thread sends or receives any more: the queues go, their socket files with them.
    if (PosLink().close) PosLink().close();
    CloseAudit();
    ReleaseModuleInstance();
    return 0;
}

void ResetModuleForTest(const ModuleTraits& traits)
{
    NV_MUTEX mutex = g_module.mutex;
    std::memset(&g_module, 0, sizeof g_module);
    g_module.mutex = mutex;
    g_module.traits = &traits;
    std::memcpy(g_module.transitionTime, kDefaultTransitionTime, sizeof g_module.transitionTime);
    if (!g_module.mutex) NV_MutexCreate(&g_module.mutex, 0);
    ResetRoutingForTest();
    InitKeptAnswers();
}
