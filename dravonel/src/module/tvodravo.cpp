// tvodravo.cpp - start-up, threads and main loop of the bank module (see tvodravo.h).
//
// The reception of a request is pdv_reception.h's, the fate of an expired exchange
// exchange_expiry.h's, the handling of a host answer leresp.h's.
#include "tvodravo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit.h"
#include "aux_routines.h"
#include "context.h"
#include "key_material.h"
#include "transaction_log.h"
#include "host_load.h"
#include "utilities.h"
#include "base_directory.h"
#include "brand_table.h"
#include "company_table.h"
#include "console_status.h"
#include "fuel_control.h"
#include "leresp.h"
#include "interpdv.h"
#include "intercom.h"
#include "libcomdrivers.h"
#include "mirror_log.h"
#include "nbibllog.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "nv_time.h"
#include "company_opening.h"
#include "exchange_expiry.h"
#include "pdv_reception.h"
#include "timeout_table.h"
#include "prodtarvo.h"
#include "record_cipher.h"
#include "server_core.h"
#include "trace_routing.h"
#include "trn_requests.h"
#include "kept_outcomes.h"
#include "kept_requests.h"
#include "last_requests.h"
#include "owed_journal.h"
#include "reversal_sequence.h"

namespace {

const char kTraceId[] = "tvodravo";
const char kFuelSection[] = "Lumo";

NV_THREAD g_rxPdv = nullptr;
NV_THREAD g_rxHost = nullptr;

const char* Config()
{
    return ResolveBasePath(kBankConfigPath);
}

void StartThread(NV_THREAD* handle, NV_THREAD_ENTRY entry, const char* message)
{
    if (NV_ThreadInit(handle, entry, nullptr, nullptr) == NV_SUCCESS) return;
    DebugPrint("ERRO no NV_ThreadInit");
    WriteFrontEndMessage(kTraceId, "main", __FILE__, __LINE__, message);
    std::exit(1);
}

void StopThreads()
{
    PosEndpointWakeReader();
    // Stopping the channels ends the wait of "RxHost".
    StopHostCommunication(kBankModuleId);
    if (g_rxPdv) NV_ThreadJoin(&g_rxPdv, nullptr);
    if (g_rxHost) NV_ThreadJoin(&g_rxHost, nullptr);
}

}  // namespace

void FillBankModuleMeta(NV_BASICO_META* meta, int argc, char** argv, const char* version, const char* buildDate)
{
    static const char kCompanyName[] = "Tarvo Sistemas";
    std::memset(meta, 0, sizeof *meta);
    meta->version = version;
    meta->description = kBankDescription;
    meta->buildKind = kBankBuildKind;
    meta->buildId = kModuleBuildId;
    meta->buildDate = buildDate;
    meta->architecture = kModuleArchitecture;
    meta->platform = kModulePlatform;
    meta->toolchain = kModuleToolchain;
    meta->companyName = kCompanyName;
    meta->legalNotice = "Copyright (C) Tarvo Sistemas";
    meta->trademark = kCompanyName;
    meta->moduleType = kBankModuleType;
    meta->argc = argc;
    meta->moduleId = kBankModuleId;
    meta->argv = argv;
}

// ----- start-up ----------------------------------------------------------------------------------

void create_module_mutex()
{
    if (NV_MutexCreate(&Bank().mutex, 0) != NV_SUCCESS) FatalErrorExit(9);
}

int read_establishment_code(const char* iniPath, char* network, char* establishment)
{
    char code[16] = "";
    if (NV_InifileGetString("geral", "CodigoEstabelecimento", "", code, sizeof code, iniPath) <= 0 || !code[0])
        return 0;
    PadRightTerminated(establishment, 16, code, kOwnLength, ' ');
    if (network) NV_InifileGetString("geral", "CodigoVevo", "", network, 11, iniPath);
    return 1;
}

void register_establishment(const char* company, const char* iniPath)
{
    char establishment[16];
    if (read_establishment_code(iniPath, nullptr, establishment)) InsereEmpresaEstab(company, establishment);
}

void load_establishment_map()
{
    char kind[20] = "";
    NV_InifileGetString("Config", "TipoConfTarvo", "monoempresa", kind, sizeof kind, Config());
    if (NV_StrCaseCompare(kind, "monoempresa") == 0) {
        register_establishment("00000000", ResolveBasePath(kBankEstablishmentPath));
        return;
    }
    const char* dir = ResolveBasePath(kBankCompaniesDir);
    NV_DIR_ITERATOR* it = nullptr;
    if (NV_PathDirOpen(&it, dir) != NV_SUCCESS) return;
    if (NV_PathDirSetFilter(&it, NV_DIR_FILTER_WILDCARD, "????????") == NV_SUCCESS) {
        while (NV_PathDirRead(&it) == NV_SUCCESS) {
            const char* name = it->entryName;
            // The name becomes part of a path and the company code of the index.
            if (!IsValidCompanyCode(name)) continue;
            char path[512];
            std::snprintf(path, sizeof path, "%s/%s/dravonel.ini", dir, name);
            register_establishment(name, path);
        }
    }
    NV_PathDirClose(&it);
}

void load_garest_table()
{
    BankModule& b = Bank();
    b.garestCount = 0;
    b.garest = nullptr;
    const char* path = ResolveBasePath(kGarestPath);
    char* names = static_cast<char*>(NV_MemMalloc(kGarestNamesSize));
    if (!names) return;
    std::memset(names, 0, kGarestNamesSize);
    if (NV_InifileGetString(nullptr, nullptr, "", names, kGarestNamesSize, path) <= 0 || !names[0]) {
        NV_MemFree(names);
        return;
    }
    int count = 0;
    for (const char* n = names; *n; n += std::strlen(n) + 1) ++count;
    auto* table = static_cast<GarestEntry*>(NV_MemMallocZero(size_t(count) * sizeof(GarestEntry)));
    if (!table) {
        NV_MemFree(names);
        return;
    }
    int filled = 0;
    for (const char* n = names; *n; n += std::strlen(n) + 1) {
        char value[9] = "";
        if (NV_InifileGetString(n, "GAREST", "", value, sizeof value, path) <= 0 || !value[0]) continue;
        std::snprintf(table[filled].code, sizeof table[filled].code, "%.8s", n);
        std::snprintf(table[filled].value, sizeof table[filled].value, "%s", value);
        ++filled;
    }
    NV_MemFree(names);
    if (filled == 0) {
        NV_MemFree(table);
        return;
    }
    b.garest = table;
    b.garestCount = filled;
}

const char* find_garest_entry(const char* code)
{
    if (!code) return nullptr;
    char key[9] = {};
    std::strncpy(key, code, 8);
    const BankModule& b = Bank();
    for (int i = 0; i < b.garestCount; ++i)
        if (NV_StrCaseCompareBytes(b.garest[i].code, key, 8) == 0) return b.garest[i].value;
    return nullptr;
}

void recover_log_and_journal()
{
    BankModule& b = Bank();
    // What only the journal kept comes back first: the recovery below journals what it adds, and
    // the journal is written whole. Then the transactions still waiting for their answer when the
    // module stopped are cancelled, and the reversals still owed are listed from every day file.
    journal_replay();
    // Each terminal's last request as the table kept it; the recovery's survey of the log brings
    // up to date an entry whose record went in and whose note did not.
    last_requests_load();
    recover_transaction_log(b.requestLog.main, b.requestLog.complement);
    NV_MemWipe(&b.requestLog, sizeof b.requestLog);
    // What the host decided and the log did not take (the recovery left those records alone).
    BankMutexHold hold;
    write_kept_outcomes();
}

// What the start-up opens between the log's recovery and the first sends: the queues, the host
// link and the tables the requests read.
static void open_links_and_tables()
{
    BankModule& b = Bank();
    DebugPrint("inicializa_comunicacao_pdv");
    StartPdvCommunication(kBankModuleId, kBankModuleType);
    StartHostCommunication(kBankModuleId, kBankHostOption);

    b.brandTable = IsBrandTableEnabled();
    if (b.brandTable) {
        LoadBrandTable(1);
        LoadBrandTable(2);
    }

    NV_InifileGetString("HoraTransicao", "Dravonel", kDefaultTransitionTime, b.transitionTime,
                        sizeof b.transitionTime, Config());

    SetFuelControlSettings(kBankModuleId, kFuelSection, kFuelPageMax);
    load_garest_table();
}

void start_reversal_sequence()
{
    char now[9] = "";
    FormatNowHhMmSsColons(now);
    // Today's values already sent by an earlier run are not sent again.
    struct tm today;
    local_time_now(&today);
    Bank().reversalSequence = reversal_sequence_start(NV_AtoiN(now, 2), NV_AtoiN(now + 3, 2), today.tm_mday,
                                                      today.tm_mon + 1, today.tm_year + 1900);
}

void resume_transactions(void (*open)())
{
    // The day's field-11 sequence first: the kept outcomes written below may reverse a cancellation,
    // and a value taken before today's note was read would be one an earlier run sent already (and
    // its note would then hide what that run took).
    start_reversal_sequence();
    recover_log_and_journal();

    if (open) open();

    // Sales that were in flight at the stop are reversed, now that the host link is open (the
    // ones the link does not take wait for the main loop's passes).
    send_owed_reversals();
}

void inicializa()
{
    BankModule& b = Bank();
    SetLogMode500k(0);

    format_today_ddmmyyyy(b.today);
    create_module_mutex();
    InicializaProdutoTarvo(kBankModuleId);

    const char* trace = std::getenv("TVTRACE");
    set_debug_switch(trace && std::strcmp(trace, "OFF") != 0 ? 1 : 0);

    b.companies = static_cast<CompanyTableEntry*>(
        InicializaTabEmpresas(&b.companyCount, &b.companyLimit, int32_t(sizeof(CompanyTableEntry))));

    b.blockChip = NV_InifileGetInt("Dravonel", "BloqueiaChip", 0, Config());
    b.blockGarest = NV_InifileGetInt("Dravonel", "BloqueiaGarest", 1, Config());

    b.parkedCount = 0;
    std::memset(b.parked, 0, sizeof b.parked);

    InitAudit();

    if (DefineBankLog() != 0) {
        WriteFrontEndMessage(kTraceId, "inicializa", __FILE__, __LINE__, "Erro na definicao da Log");
        std::exit(1);
    }
    // Every record the log writes is copied to the mirror log (nothing while its switch is off);
    // the recovery below rewrites records already.
    MirrorLogAttach();

    load_establishment_map();

    resume_transactions(open_links_and_tables);

    // Told only now: a start that stops on the way is no activation.
    char text[160];
    std::snprintf(text, sizeof text, "Versao %s%s ativado corretamente...", b.versionText ? b.versionText : "", "");
    WriteFrontEndMessage(kTraceId, "inicializa", __FILE__, __LINE__, text);
    WriteAuditText('\0', text, kTraceId, "inicializa", __FILE__, __LINE__);
}

// ----- threads -----------------------------------------------------------------------------------

int32_t recebe_msg_pdv(void*)
{
    BankModule& b = Bank();
    for (;;) {
        const uint16_t length = recebe_pdv(b.receive, sizeof b.receive);
        if (length == 0) {
            if (IsStopRequested()) break;
            WriteAuditText('\0', "Mensagem vazia na fila do PDV", kTraceId, "recebe_msg_pdv", __FILE__, __LINE__);
            continue;
        }
        handle_pdv_message(b.receive, length);
        NV_MemWipe(b.receive, length);
    }
    return 0;
}

int32_t receive_msg_host(void*)
{
    BankModule& b = Bank();
    while (!IsStopRequested()) {
        const uint16_t length = ReceiveHostMessageQuiet(b.hostReceive, sizeof b.hostReceive);
        if (length == 0) {
            // Nothing usable: the channel is stopping or out of memory; do not spin on it.
            WaitStopSignal(kHostReceiveRetryMs);
            continue;
        }
        if (IsStopRequested()) break;
        BankMutexHold hold;
        trata_msg_host(b.hostReceive, length);
        NV_MemWipe(b.hostReceive, length);
    }
    return 0;
}

// ----- main loop ---------------------------------------------------------------------------------

void check_day_transition()
{
    BankModule& b = Bank();
    char now[7] = "";
    FormatNowHhmmss(now);
    format_today_ddmmyyyy(b.today);
    const int cmp = std::strncmp(now, b.transitionTime, 6);
    switch (b.transitionState) {
    case 0:
        b.transitionState = cmp > 0 ? 2 : 1;
        break;
    case 1:
        if (cmp > 0) {
            for (int32_t i = 0; i < b.companyCount; ++i)
                if (b.companies[i].state == kCompanyReady) fail_company_load(i);
            b.transitionState = 2;
        }
        break;
    default:
        if (cmp < 0) b.transitionState = 1;
        break;
    }
}

int tvodravo_main(const char* version)
{
    BankModule& b = Bank();
    b.versionText = version;
    RequireRecordKeySecret();
    RequireBankKeyFiles(b.field64KeyPrefix);
    InstallStopSignals();

    inicializa();
    WriteAuditText('\0', "ALOCACAO DINAMICA DA TABELA DE EMPRESAS", kTraceId, "main", __FILE__, __LINE__);
    DebugPrint("ALOCACAO DINAMICA DA TABELA DE EMPRESAS");

    StartThread(&g_rxPdv, recebe_msg_pdv, "ERRO no NV_ThreadInit (RxPdv)");
    StartThread(&g_rxHost, receive_msg_host, "ERRO no NV_ThreadInit (RxHost)");

    while (!IsStopRequested()) {
        WaitStopSignal(kBankMainLoopMs);
        if (IsStopRequested()) break;
        main_loop_pass();
    }
    StopThreads();
    MirrorLogStop();  // no thread writes log records any more
    // No thread reads or answers the terminals any more: the POS queues go, their socket files
    // with them.
    ClosePdvCommunication();
    CloseAudit();
    return 0;
}

void main_loop_pass()
{
    {
        BankMutexHold hold;
        verifica_timeout();
        check_day_transition();
        retry_log_recovery();
        write_kept_outcomes();
    }
    // A pass that met the link down leaves the kept requests for a later pass. Their handlers try
    // their sends at once, under the module mutex, never waiting for room; what did not go is
    // handed to the sender, whose second walk makes the pass's one wait for room at most.
    if (send_owed_reversals()) return;
    if (KeptRequestCount() == 0) return;
    retry_kept_requests();
    send_owed_reversals();
}

void verifica_timeout()
{
    const uint32_t now = timeout_clock_now();
    TimeoutTable& t = PendingExchanges();
    BankModule& b = Bank();
    int i = 0;
    while (i < t.count) {
        const TimeoutTableEntry e = t.entries[i];
        if (e.expiry >= now) {
            ++i;
            continue;
        }
        int32_t index = -1;
        // Only the expiry of a load's own 0800 interrupts the load: the other exchanges of the
        // company go on while it runs.
        if (e.internalCode == kTableLoadTrnCode && find_company_entry(e.companyCode, &index) &&
            b.companies[index].tableLoadState == 12) {
            char text[128];
            std::snprintf(text, sizeof text, "Carga de tabelas da empresa %.8s foi interrompida. (Caiu por timeout)",
                          e.companyCode);
            WriteAuditText('\0', text, kTraceId, "verifica_timeout", __FILE__, __LINE__);
            DebugPrint("%s", text);
            WriteFrontEndMessage(kTraceId, "verifica_timeout", __FILE__, __LINE__, text);
            AtualizaTimeStampETabelas(&b.companies[index]);
            b.companies[index].tableLoadState = 14;
        }
        // The entry goes first: its slot is then free for the reversal's own entry, which is
        // added at the end and expires no sooner than its time-out from now.
        char nsu[6], company[8], logDate[4];
        std::memcpy(nsu, e.nsu, sizeof nsu);
        std::memcpy(company, e.companyCode, sizeof company);
        std::memcpy(logDate, e.logDate, sizeof logDate);
        char terminal[8];
        std::memcpy(terminal, e.terminalId, sizeof terminal);
        bool unread = false;
        if (e.internalCode == kTimeoutReversal) {
            // A reversal is sent again until its answer comes; no terminal waits for it.
            remove_timeout_entry(i);
        } else {
            cancela_transacao(i, kCancelReasonTimeout, &unread);
        }
        // The reversal goes from the paced sender once the mutex is given up: with the link down,
        // one wait for room per pass, not one per expired exchange under the mutex. The operator
        // hears of it only if the link refuses it. A record that could not be read is given its
        // time-out state by the sender before the reversal goes.
        if (e.internalCode != kTimeoutSignOn && e.internalCode != kTableLoadTrnCode)
            owe_reversal("verifica_timeout", company, terminal, nsu, logDate, unread ? kCancelReasonTimeout : 0, false);
        std::memset(b.savedCompany, 0, sizeof b.savedCompany);
    }
}
