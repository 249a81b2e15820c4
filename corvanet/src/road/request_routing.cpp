// request_routing.cpp - routing of transaction requests to the host, establishment openings,
// parked requests and time-outs of host exchanges.
#include "request_routing.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "cancellation_services.h"
#include "aux_routines.h"
#include "card_data_checks.h"
#include "card_protection.h"
#include "chip_data.h"
#include "company_table.h"
#include "control_files.h"
#include "crash_point.h"
#include "kill_points.h"
#include "emv_files.h"
#include "corvanet_module.h"
#include "field_builder_sources.h"
#include "host_answer_hooks.h"
#include "host_answer_reply.h"
#include "intercom.h"
#include "log_recovery.h"
#include "module_config.h"
#include "montamsg.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "offline_transmission.h"
#include "base_directory.h"
#include "bin_query.h"
#include "parameter_tables.h"
#include "pos_intake.h"
#include "pos_reply.h"
#include "request_chip_steps.h"
#include "reversal_hooks.h"
#include "reversals.h"
#include "server_core.h"
#include "service_rules.h"
#include "terminal_trn_table.h"
#include "trace_routing.h"
#include "transaction_context.h"
#include "transaction_dispatcher.h"
#include "transaction_log_record.h"
#include "undo_reach.h"

namespace {

const char kAuditId[] = "corvanet/roteamento";

RoutingState g_state = {-1, {}, {}, {}, {}, 0};

// ----- default hooks ------------------------------------------------------------------------
// The card number the track formatter found: the clear copy in the card work area, the masked
// one in the log record.
void KeepCardNumber(const char* cardNumber, size_t length)
{
    CorvanetModule& m = Module();
    NV_MemWipe(m.workArea, sizeof m.workArea);
    if (length > sizeof m.workArea - 1) length = sizeof m.workArea - 1;
    std::memcpy(m.workArea, cardNumber, length);
    SetLogCardNumberInImage(m.logRecord[0], reinterpret_cast<const char*>(m.workArea), nullptr);
}

// The request builder (montamsg.h) over the module's request, log record in preparation and
// current establishment.
uint16_t BuildWithRequestBuilder(uint8_t internalCode, const char* mti, uint8_t* out, size_t size, uint16_t* length)
{
    CorvanetModule& m = Module();
    if (length) *length = 0;
    PrepareHostBuildInputsFromImage(m.exchange.request, m.exchange.requestLength, m.logRecord[0], CurrentEstablishment());
    HostBuildInputs& in = CurrentHostBuildInputs();
    in.keepCardNumber = KeepCardNumber;
    in.clearMessageBuildState = ClearMessageBuildState;
    PrepareCardDataInputs(in);
    in.consoleTrace = m.traceFlag != 0;
    const char key[2] = {char(internalCode), '\0'};
    const uint16_t rc = mti ? monta_msg_host(1, mti, out, size, nullptr) : monta_msg_host(0, key, out, size, nullptr);
    if (rc == 0 && length) *length = HostMessageLength();
    return rc;
}

// The NSU, time and date the log insertion allocated, over the fields the builders kept for them.
void FillAllocatedFields(uint8_t*, uint16_t, const char* nsu, const char* mmdd, const char* hhmmss)
{
    FillKeptHostField(11, nsu, 6);
    FillKeptHostField(12, hhmmss, 6);
    FillKeptHostField(13, mmdd, 4);
}
void SendThroughHostLink(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    envia_msg_host(kind, routing, message, length);
}

const RoutingHooks kDefaultHooks = {ObtemParametro, BuildWithRequestBuilder, FillAllocatedFields, SendThroughHostLink};
RoutingHooks g_hooks = kDefaultHooks;

// ----- steps of other units --------------------------------------------------------------------
void FreeRoutingParts(CompanyTableEntry& e)              // pending lists and fleet data
{
    FreeEmvPendingList(e);
}
void MarkTransactionCancelled(int index)                 // earlier exchange of the terminal
{
    marca_trn_cancelada(index);
}
void WriteStatisticsLine(const TimeoutTableEntry& e)     // statistics of the exchange, result "1"
{
    AnswerHooks().statistics(e.mti, e.nsu, e.date, e.time, '1');
}

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

// The sent transaction becomes the terminal's last one (what its undo is matched with).
void RecordTerminalTransaction()
{
    const CorvanetModule& m = Module();
    const int32_t nid = m.exchange.request[kPosHdrNid];
    RecordTerminalTrn(m.logRecord[0], &nid);
}

void Reply(uint8_t result, const char* text, const char* code)
{
    ReplyToRequest(result, text, code);
}

CompanyTableEntry* EntryAt(int32_t index)
{
    EstablishmentTable& t = Establishments();
    if (!t.entries || index < 0 || index >= t.count) return nullptr;
    return &t.entries[index];
}

void RequestCompany(char out[9])
{
    const CorvanetModule& m = Module();
    std::memcpy(out, m.exchange.request + kPosHdrCompanyCode, kPosCompanyCodeSize);
    out[8] = '\0';
}

// Step 1 of a request: the log-record buffers, the card work area and the EMV key cleared; the
// main record filled from the request header.
void StartRecordsFromRequest()
{
    CorvanetModule& m = Module();
    NV_MemWipe(m.logRecord, sizeof m.logRecord);
    NV_MemWipe(m.logComplement, sizeof m.logComplement);
    NV_MemWipe(m.workArea, sizeof m.workArea);
    std::memset(g_state.emvKey, 0, sizeof g_state.emvKey);
    std::memset(g_state.tableLoadCode, 0, sizeof g_state.tableLoadCode);
    ClearBuilderCardIssuer();
    const uint8_t* q = m.exchange.request;
    TransactionLogRecord r = {};
    std::memcpy(r.terminalId, q + kPosHdrTerminalId, sizeof r.terminalId);
    std::memcpy(r.terminalNumber, q + kPosHdrTerminalNumber, sizeof r.terminalNumber);
    r.state = kLogStateSent;
    r.code = q[kPosHdrTransactionCode];
    r.moduleId = uint8_t(m.traits ? m.traits->moduleId : 0);
    r.nid = q[kPosHdrNid];
    std::memcpy(r.company, q + kPosHdrCompanyCode, sizeof r.company);
    r.interfaceVersion = LoadLe16(q);
    EncodeLogRecord(r, m.logRecord[0]);
}

void SetRecordByte(size_t offset, uint8_t value)
{
    Module().logRecord[0][offset] = value;
}

// A record that could not be entered in the timeout table: state 5, rewritten.
void MarkRecordFailed(const char* company, bool withComplement, const char* nsu, const char* mmdd)
{
    CorvanetModule& m = Module();
    SetRecordByte(kLogOffsetState, kLogStateFailed);
    WriteTerminalLog(company, m.logRecord[0], withComplement ? m.logComplement[0] : nullptr, nsu, mmdd);
}

void RoutingField(const char* nsu, char out[8])
{
    out[0] = '0';
    out[1] = '0';
    std::memcpy(out + 2, nsu, 6);
}

uint16_t AnswerTimeout(const CompanyTableEntry& entry)
{
    return entry.companyRecord ? CompanyRecordAnswerTimeout(entry.companyRecord) : 0;
}

// The number at the start of the variable part (digits only, bounded by the bytes received).
int LeadingNumber(const uint8_t* request, size_t length)
{
    int n = 0;
    for (size_t i = kPosHeaderSize; i < length && i < kPosHeaderSize + 6; ++i) {
        if (request[i] < '0' || request[i] > '9') break;
        n = n * 10 + (request[i] - '0');
    }
    return n;
}

// Step 3: the request waits in the opening wait table.
void ParkForOpening(CompanyTableEntry& entry)
{
    CorvanetModule& m = Module();
    const uint8_t* q = m.exchange.request;
    const char* company = reinterpret_cast<const char*>(q + kPosHdrCompanyCode);
    const char* terminal = reinterpret_cast<const char*>(q + kPosHdrTerminalId);
    int slot = 0;
    if (!FindOpeningWaitRequest(company, terminal, &slot) && OpeningWaitTable().count >= kWaitTableUsable) {
        Reply(kReplyUnavailable, kServiceUnavailableText, kCodeUnavailable);
        return;
    }
    if (q[kPosHdrTransactionCode] == 240 && LeadingNumber(q, m.exchange.requestLength) == 31 &&
        (!TablesLoaded(entry) || entry.tableLoadState == 2 || entry.tableLoadState == 3))
        entry.tableLoadRequested = 1;
    if (!ParkRequest(OpeningWaitTable(), company, terminal, q, m.exchange.requestLength)) {
        Reply(kReplyUnavailable, kServiceUnavailableText, kCodeUnavailable);
        return;
    }
    // Parked, it is not yet the terminal's last request: its terminal's undo of the one before
    // still acts on that (the undo of the parked one takes it out of the wait); its send makes it
    // the last.
    ForgetTerminalRequestNote();
}

// Re-runs one request taken from a wait table: it is handled as a new request, and every buffer of
// a request is wiped after it as the POS intake wipes them.
void RerunRequest(size_t length)
{
    CorvanetModule& m = Module();
    m.exchange.requestLength = length;
    ClearTransactionContext();
    trata_trn_pdv();
    WipeRequestBuffers();
}

// The slots of the company in the opening wait table, counted before a walk: a request that the
// walk parks again (its establishment went back to opening) is left for the next answer.
int CountSlotsOf(const char* company)
{
    const WaitTable& t = OpeningWaitTable();
    int n = 0;
    for (int i = 0; i < t.count; ++i)
        if (std::memcmp(t.slots[i].companyCode, company, 8) == 0) ++n;
    return n;
}

int NextSlotOf(const char* company, int from)
{
    const WaitTable& t = OpeningWaitTable();
    for (int i = from; i < t.count; ++i)
        if (std::memcmp(t.slots[i].companyCode, company, 8) == 0) return i;
    return -1;
}

bool KeepCompanyWithExchange(const void* entry)
{
    const auto* e = static_cast<const CompanyTableEntry*>(entry);
    const TimeoutTable& t = Timeouts();
    for (int i = 0; i < t.count; ++i)
        if (std::memcmp(t.entries[i].companyCode, e->companyCode, 8) == 0) return true;
    return false;
}
int KeepFn(const void* entry)
{
    return KeepCompanyWithExchange(entry) ? 1 : 0;
}
void ReleaseFn(void* entry)
{
    auto* e = static_cast<CompanyTableEntry*>(entry);
    FreeRoutingParts(*e);
    ReleaseCompanyEntry(*e);
}

// Drops entry index from the table (the later entries move down).
void DropEntry(int32_t index)
{
    EstablishmentTable& t = Establishments();
    ReleaseCompanyEntry(t.entries[index]);
    FreeRoutingParts(t.entries[index]);
    std::memmove(&t.entries[index], &t.entries[index + 1], size_t(t.count - index - 1) * sizeof(CompanyTableEntry));
    --t.count;
    std::memset(&t.entries[t.count], 0, sizeof(CompanyTableEntry));
    g_state.current = -1;
}

void MakeTransmissionDirectory(const char* company)
{
    const CorvanetModule& m = Module();
    if (!m.traits || !m.traits->transmissionDir) return;
    char path[512];
    const int n = std::snprintf(path, sizeof path, "%s%.8s/", m.traits->transmissionDir, company);
    if (n <= 0 || size_t(n) >= sizeof path) return;
    NV_PathMkdirEx(ResolveBasePath(path), 1, 0700);
}

// The reply source of a log record for the time-out reply.
LogRecordReplySource ReplySourceOf(const TransactionLogRecord& r, const CompanyTableEntry& entry,
                                   uint8_t exchangeCode)
{
    LogRecordReplySource s = {};
    s.establishmentKnown = true;
    s.interfaceVersion = entry.interfaceVersion;
    s.transactionCode = TerminalCodeOf(r.code, exchangeCode);
    s.internalCode = r.code;
    std::memcpy(s.terminalId, r.terminalId, sizeof s.terminalId);
    std::memcpy(s.terminalNumber, r.terminalNumber, sizeof s.terminalNumber);
    s.nid = r.nid;
    std::memcpy(s.companyCode, r.company, sizeof s.companyCode);
    s.hostNsu = r.hostNsu;
    s.hostNsuLength = sizeof r.hostNsu;
    return s;
}

// The table-load outcome of a timed-out exchange: state 1 and the parked requests re-run when
// tables are loaded, else state 0 and the parked requests refused.
void SettleTableLoad(int32_t index)
{
    CompanyTableEntry* e = EntryAt(index);
    if (!e) return;
    if (TablesLoaded(*e)) {
        e->tableLoadState = 1;
        ResumeOpeningWaitRequests(index);
    } else {
        e->tableLoadState = 0;
        RejectPendingServiceUnavailable(index);
    }
}

}  // namespace

// ----- shared with the offline and advice roads -------------------------------------------------

void ReplyToRequest(uint8_t result, const char* text, const char* code)
{
    uint16_t length = 0;
    BuildPosReply(Module().exchange, result, text, code, &length);
    SendReply(length);
}

int InsertRequestRecord(const char* company, bool withComplement, char nsu[7], char mmdd[5], char hhmmss[7])
{
    CorvanetModule& m = Module();
    uint8_t* main = m.logRecord[0];
    const int rc = InsertTerminalLog(company, main, withComplement ? m.logComplement[0] : nullptr, nullptr,
                                     kLogFieldNsu, main + kLogOffsetNsu, kLogFieldMmdd, main + kLogOffsetDate,
                                     kLogFieldHhmmss, main + kLogOffsetTime, 0);
    if (rc != 0) return rc;
    std::memcpy(nsu, main + kLogOffsetNsu, 6);
    nsu[6] = '\0';
    std::memcpy(mmdd, main + kLogOffsetDate, 4);
    mmdd[4] = '\0';
    std::memcpy(hhmmss, main + kLogOffsetTime, 6);
    hhmmss[6] = '\0';
    return 0;
}

// ----- hooks and state --------------------------------------------------------------------------

const RoutingHooks& Routing()
{
    return g_hooks;
}

void SetRoutingHooks(const RoutingHooks* hooks)
{
    g_hooks = kDefaultHooks;
    if (!hooks) return;
    if (hooks->obtainParameter) g_hooks.obtainParameter = hooks->obtainParameter;
    if (hooks->buildHostRequest) g_hooks.buildHostRequest = hooks->buildHostRequest;
    if (hooks->fillAllocatedFields) g_hooks.fillAllocatedFields = hooks->fillAllocatedFields;
    if (hooks->sendHost) g_hooks.sendHost = hooks->sendHost;
}

RoutingState& CurrentRouting()
{
    return g_state;
}

CompanyTableEntry* CurrentEstablishment()
{
    return EntryAt(g_state.current);
}

void SetCurrentEstablishment(int32_t index)
{
    const CompanyTableEntry* e = EntryAt(index);
    g_state.current = e ? index : -1;
    std::memset(g_state.moduleBlock, 0, sizeof g_state.moduleBlock);
    if (!e || !e->companyRecord) return;
    const CorvanetModule& m = Module();
    const uint8_t* block = CompanyRecordModuleBlock(e->companyRecord, m.traits ? m.traits->moduleId : 0);
    if (block) std::memcpy(g_state.moduleBlock, block, sizeof g_state.moduleBlock);
}

void SendHostMessage(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    if (g_hooks.sendHost) g_hooks.sendHost(kind, routing, message, length);
    ClearTransactionContext();
}

int InsertRoutingLogRecord(const char* company, bool withComplement, char nsu[7], char mmdd[5], char hhmmss[7])
{
    return InsertRequestRecord(company, withComplement, nsu, mmdd, hhmmss);
}

void ClearMessageBuildState()
{
    ClearFieldBuilderMessageState();
}

// ----- trata_trn_pdv ------------------------------------------------------------------------------
// The steps of a terminal's request, in the order trata_trn_pdv takes them. A step that answers the
// terminal itself returns false and the request ends there.

// A closed establishment: its configuration is read again and its opening asked for.
static bool ReopenClosedEstablishment(int32_t index)
{
    if (!ReloadCompanyConfig(*EntryAt(index)))
        Audit("trata_trn_pdv", __LINE__, "Problema ao recarregar config da empresa, mantendo os dados j\xe1 lidos");
    uint8_t local = 0;
    if (!solicita_abertura(index, &local)) {
        Reply(kReplyRefused, kTextInvalidEstablishment, kCodeNotConfigured);
        return false;
    }
    StartRecordsFromRequest();
    return true;
}

// An establishment not in the table yet: it is added and opened.
static bool OpenNewEstablishment(const char* company, int32_t* index)
{
    if (!abre_pdv(company, index)) {
        Reply(kReplyRefused, kTextNotConfigured, kCodeNotConfigured);
        return false;
    }
    StartRecordsFromRequest();
    return true;
}

// An establishment in the table: a reopening marked by the console is forced (within the module's
// limit and never during a table load), and an opening asked for is sent.
static bool ResumeKnownEstablishment(int32_t index)
{
    CorvanetModule& m = Module();
    CompanyTableEntry& e = *EntryAt(index);
    if (e.state == kEstabOpen && e.reopenMark && m.forcedReopenCounter < kForcedReopenLimit) {
        e.reopenMark = 0;
        if (e.tableLoadState != 2 && e.tableLoadState != 3) {
            e.tableLoadState = 0;
            ++m.forcedReopenCounter;
            e.state = kEstabOpenRequested;
        }
    }
    if (e.state == kEstabOpenRequested) {
        if (!solicita_abertura(index, &e.state)) {
            Reply(kReplyRefused, kTextInvalidEstablishment, kCodeNotConfigured);
            return false;
        }
        StartRecordsFromRequest();
    }
    return true;
}

// The establishment the request names, by its state in the table.
static bool ResolveEstablishment(const char* company, int32_t* indexOut)
{
    int32_t index = -1;
    int state = FindEstablishment(company, &index);
    if (index < 0) state = kEstabNone;
    bool ok;
    if (state == kEstabClosed)
        ok = ReopenClosedEstablishment(index);
    else if (state == kEstabNone)
        ok = OpenNewEstablishment(company, &index);
    else
        ok = ResumeKnownEstablishment(index);
    *indexOut = index;
    return ok;
}

// A refusal of the request before it went to the host, with the R11 item of the card range when
// the chip's decision waits for the host (the terminal then learns the range's chip tags).
static void ReplyWithRangeR11(uint8_t result, const char* text, const char* code)
{
    CorvanetModule& m = Module();
    const uint8_t transactionCode = m.exchange.request[kPosHdrTransactionCode];
    uint16_t length = 0;
    BuildPosReply(m.exchange, result, text, code, &length);
    SendReply(AppendRangeR11Field(transactionCode, length));
}

// The internal code of the request; a request the parameter refuses is answered with the
// parameter's text and code.
static bool ObtainRequestParameter(uint8_t* internal)
{
    char text[kRefusalTextSize] = "";
    char code[3] = "FF";
    if (g_hooks.obtainParameter(text, code, internal)) return true;
    text[kRefusalTextSize - 1] = '\0';
    code[2] = '\0';
    ReplyWithRangeR11(ResultForRefusalCode(code), text, code);
    return false;
}

// Codes whose services answer the terminal themselves (code 9 goes to the host where the build's
// rules say so).
static bool AnsweredByService(uint8_t internal)
{
    switch (internal) {
    case 9:
        return !ModuleServiceRules().code9GoesToHost;
    case 21: case 23: case 104: case 240: case 242:
        return true;
    default:
        return false;
    }
}

// A terminal set to protect the card data must not send it in clear.
static bool RefuseClearCardData(const CompanyTableEntry& entry, const TransactionContext& ctx)
{
    if (entry.tables.terminal && entry.tables.terminal[kTerminalCardDataCipher] == '1' && !ctx.CipherFieldsSeen && ctx.CardData[0]) {
        Reply(kReplyRefused, kTextCardNeedsCipher, kCodeRefused);
        return true;
    }
    return false;
}

// Codes whose exchange may carry an EMV result kept from an earlier step.
static bool TakesPendingEmvResult(uint8_t internal)
{
    return (internal >= 16 && internal <= 24) || (internal >= 26 && internal <= 63) ||
           (internal >= 160 && internal <= 175);
}

// The host message of the request, built into the routing state.
static bool BuildHostMessage(uint8_t internal, int32_t index)
{
    const TransactionContext& ctx = Context();
    ClearMessageBuildState();
    const char* mti = (internal == 64 && ctx.BarCodeSubCode == 16) ? "9200" : nullptr;
    uint16_t hostLength = 0;
    const uint16_t kind = g_hooks.buildHostRequest(internal, mti, g_state.hostMessage, sizeof g_state.hostMessage,
                                                   &hostLength);
    if (kind != 0 || hostLength == 0 || hostLength > sizeof g_state.hostMessage) {
        char kindText[17], kindCode[3];
        GetErrorReplyText(kind ? kind : kBuilderNotAvailable, kindText, kindCode);
        ReplyWithRangeR11(kReplyRefused, kindText, kindCode);
        if (internal == kLogCodeTableLoad) SettleTableLoad(index);  // the load asked for never started
        return false;
    }
    g_state.hostLength = hostLength;
    return true;
}

// The operator the request names ("OPR:"), into the log complement.
static void KeepOperatorInComplement()
{
    CorvanetModule& m = Module();
    if (const char* opr = FindRequestField(m.exchange.request, m.exchange.requestLength, "OPR:", kPosHeaderSize)) {
        const size_t room = m.exchange.requestLength - size_t(reinterpret_cast<const uint8_t*>(opr) - m.exchange.request);
        const size_t n = strnlen(opr, room < 20 ? room : 20);
        std::memset(m.logComplement[0] + 103, 0, 20);
        std::memcpy(m.logComplement[0] + 103, opr, n);
    }
}

// The log record of the request; its number, date and time come back for the host message.
static bool InsertRequestLog(const char* company, bool withComplement, uint8_t internal, int32_t index,
                             char nsu[7], char mmdd[5], char hhmmss[7])
{
    const int rc = InsertRequestRecord(company, withComplement, nsu, mmdd, hhmmss);
    if (rc == 0) return true;
    char line[64];
    std::snprintf(line, sizeof line, "Erro na gravacao da Log [1] - Erro: %d", rc);
    Audit("trata_trn_pdv", __LINE__, line);
    Reply(kReplyUnavailable, kServiceUnavailableText, kCodeUnavailable);
    if (internal == kLogCodeTableLoad) SettleTableLoad(index);
    return false;
}

// From here on the work area holds the card number masked only; the timeout entry takes it so.
static const char* MaskWorkAreaCard()
{
    CorvanetModule& m = Module();
    char* card = reinterpret_cast<char*>(m.workArea);
    card[sizeof m.workArea - 1] = '\0';
    MaskCardNumber(card, std::strlen(card), nullptr);
    return card;
}

// The entry that waits for the host's answer; a full table fails the request and its log record.
static bool EnterTimeout(const CompanyTableEntry& entry, const char* company, bool withComplement, uint8_t internal,
                         int32_t index, const char* card, const char* nsu, const char* mmdd, const char* hhmmss)
{
    CorvanetModule& m = Module();
    TimeoutEntryInput in = {};
    in.nsu = nsu;
    in.seconds = AnswerTimeout(entry);
    in.companyCode = company;
    in.exchangeCode = internal;
    in.maskedCard = card;
    in.message = g_state.hostMessage;
    in.messageLength = g_state.hostLength;
    in.moduleBlock = g_state.moduleBlock;
    in.date = mmdd;
    in.time = hhmmss;
    in.origin = internal;
    in.r11 = Context().ChipDataFromTerminal ? 1 : 0;
    in.emvKey = g_state.emvKey;
    char terminal[9];
    std::memcpy(terminal, m.logRecord[0], 8);
    terminal[8] = '\0';
    in.terminalId = terminal;
    in.terminalNumber = reinterpret_cast<const char*>(m.exchange.request + kPosHdrTerminalNumber);
    // A cancellation names the transaction it cancels by the keys its approval marks it by: the
    // reference NSU, on the day the complement kept (else the cancellation's own day).
    char cancelledNsu[7] = "", cancelledDate[5] = "";
    if (IsCancellationCode(m.logRecord[0][kLogOffsetCode])) {
        LogTextOf(reinterpret_cast<const char*>(m.logRecord[0]) + kLogOffsetReferenceNsu, 6, cancelledNsu);
        const char* kept = reinterpret_cast<const char*>(m.logComplement[0]) + kComplementOffsetOriginalDate;
        bool digits = true;
        for (int i = 0; i < 4; ++i) digits = digits && kept[i] >= '0' && kept[i] <= '9';
        std::memcpy(cancelledDate, digits ? kept : mmdd, 4);
        if (cancelledNsu[0]) {
            in.cancelledNsu = cancelledNsu;
            in.cancelledDate = cancelledDate;
        }
    }
    if (InsertTimeoutEntry(in, NowSeconds())) return true;
    Audit("trata_trn_pdv", __LINE__, "Overflow tab.timeout [1]");
    Reply(kReplyUnavailable, kServiceUnavailableText, kCodeUnavailable);
    MarkRecordFailed(company, withComplement, nsu, mmdd);
    if (internal == kLogCodeTableLoad) SettleTableLoad(index);
    return false;
}

// The host message out, then the request and the message wiped.
static void SendToHost(const char* nsu)
{
    CorvanetModule& m = Module();
    char routing[8];
    RoutingField(nsu, routing);
    SendHostMessage(0, routing, g_state.hostMessage, g_state.hostLength);
    CrashPoint(kKillSaleRequestSent);
    MarkPendingEmvInProgress(g_state.emvKey);
    if (m.traceFlag) {
        std::printf("apos o envia_host\n");
        std::fflush(stdout);
    }
    // A table-load block copies its opening's terminal and NID: the terminal's undo names its own
    // transaction, never one of the module's records.
    if (IsTerminalsTransaction(m.logRecord[0][kLogOffsetCode])) {
        RecordTerminalTransaction();
        CrashPoint(kKillTerminalTrnRecorded);
    }
    NV_MemWipe(g_state.hostMessage, sizeof g_state.hostMessage);
    g_state.hostLength = 0;
    NV_MemWipe(m.exchange.request, sizeof m.exchange.request);
    m.exchange.requestLength = 0;
}

// The host request holds the card's track, PIN block and chip data: whatever way the request
// leaves the road (sent, refused, failed after the build), the buffer is wiped behind it.
namespace {
struct HostRequestWipe {
    ~HostRequestWipe() { WipeHostRequestBuffer(); }
};
}  // namespace

void WipeHostRequestBuffer()
{
    NV_MemWipe(g_state.hostMessage, sizeof g_state.hostMessage);
    g_state.hostLength = 0;
}

void trata_trn_pdv()
{
    CorvanetModule& m = Module();
    if (m.exchange.requestLength < kPosHeaderSize) return;
    const HostRequestWipe wipe;
    StartRecordsFromRequest();
    char company[9];
    RequestCompany(company);
    if (!IsValidCompanyCode(company)) {
        Audit("trata_trn_pdv", __LINE__, "Codigo de empresa invalido na requisicao");
        Reply(kReplyRefused, kTextNotConfigured, kCodeNotConfigured);
        return;
    }

    int32_t index = -1;
    if (!ResolveEstablishment(company, &index)) return;
    CompanyTableEntry& entry = *EntryAt(index);
    if (entry.state == kEstabOpening) {
        ParkForOpening(entry);
        return;
    }

    entry.interfaceVersion = LoadLe16(m.exchange.request);
    SetCurrentEstablishment(index);
    uint8_t internal = 0;
    if (!ObtainRequestParameter(&internal)) return;
    TransactionContext& ctx = Context();
    // A service the module answers itself, or a table load, is no transaction of the terminal's:
    // its last transaction stays what its undo acts on.
    if (AnsweredByService(internal) || !IsTerminalsTransaction(LoggedCodeOf(internal, ctx.TrnCode)))
        ForgetTerminalRequestNote();
    if (AnsweredByService(internal)) return;
    PrepareIssuerForRecords();
    if (ctx.ChipDecision == '1') {
        TrataAdvice(internal);
        return;
    }
    if (ctx.ChipDecision == '0') {
        TrataTrnOffLine(internal);
        return;
    }
    SetRecordByte(kLogOffsetCode, LoggedCodeOf(internal, ctx.TrnCode));
    if (RefuseClearCardData(entry, ctx)) return;
    if (TakesPendingEmvResult(internal)) TakePendingEmvResult(g_state.emvKey);

    if (!BuildHostMessage(internal, index)) return;
    KeepOperatorInComplement();

    const bool withComplement = internal != kLogCodeTableLoad;
    char nsu[7], mmdd[5], hhmmss[7];
    if (!InsertRequestLog(company, withComplement, internal, index, nsu, mmdd, hhmmss)) return;
    CrashPoint(kKillSaleRecordInserted);
    g_hooks.fillAllocatedFields(g_state.hostMessage, g_state.hostLength, nsu, mmdd, hhmmss);
    FillTransactionBlock(g_state.hostMessage, g_state.hostLength, nsu);
    const char* card = MaskWorkAreaCard();

    if (!EnterTimeout(entry, company, withComplement, internal, index, card, nsu, mmdd, hhmmss)) return;
    SendToHost(nsu);
}

// ----- establishment opening ----------------------------------------------------------------------

int abre_pdv(const char* companyCode, int32_t* indexOut)
{
    CorvanetModule& m = Module();
    if (m.exchange.requestLength >= kPosHeaderSize) StartRecordsFromRequest();
    if (!companyCode || !IsValidCompanyCode(companyCode)) return 0;
    EstablishmentTable& t = Establishments();
    if (!t.entries) return 0;
    int32_t index = -1;
    FindEstablishment(companyCode, &index);
    if (index < 0) {
        CompanyTableEntry* e = PrepareNewEstablishment(companyCode);
        if (!e) {
            WriteFrontEndMessage(kAuditId, "abre_pdv", __FILE__, __LINE__, "Compactando tabela empresas...");
            CompactaTabEmpresas(KeepFn, ReleaseFn, &t.count, t.entries);
            g_state.current = -1;
            e = PrepareNewEstablishment(companyCode);
            if (!e) {
                WriteFrontEndMessage(kAuditId, "abre_pdv", __FILE__, __LINE__, "Limite de empresas excedido");
                return 0;
            }
        }
        e->reopenMark = 0;
        if (!ReloadCompanyConfig(*e)) {
            ReleaseCompanyEntry(*e);
            std::memset(e, 0, sizeof *e);
            return 0;
        }
        index = t.count++;
        MakeTransmissionDirectory(companyCode);
        LoadPendingOfflineList(*e);
        LoadPendingEmvFile(*e);
        CarregaTabelaControle(index);
        CompanyTableEntry& loaded = t.entries[index];
        BuildEmvFilesOf(loaded);
        loaded.tableLoadRequested = 0;
    }
    CompanyTableEntry& e = t.entries[index];
    if (m.exchange.requestLength >= kPosHeaderSize) e.interfaceVersion = LoadLe16(m.exchange.request);
    e.state = kEstabOpenRequested;
    if (!e.companyRecord || CompanyRecordVersion(e.companyRecord) < kCompanyRecordMinVersion) {
        DropEntry(index);
        return 0;
    }
    if (!solicita_abertura(index, &t.entries[index].state)) t.entries[index].state = kEstabClosed;
    CompanyTableEntry& opened = t.entries[index];
    char code[9];
    EntryCompanyCode(opened, code);
    ReadCompanyBlocks(code, &opened.voucherBlock, &opened.debitBlock);
    if (indexOut) *indexOut = index;
    return 1;
}

int solicita_abertura(int32_t index, uint8_t* stateOut)
{
    CorvanetModule& m = Module();
    CompanyTableEntry* e = EntryAt(index);
    if (!e) return 0;
    TransactionLogRecord r;
    DecodeLogRecord(m.logRecord[0], &r);
    r.moduleId = uint8_t(m.traits ? m.traits->moduleId : 0);
    r.code = kLogCodeOpening;
    r.state = kLogStateSent;
    // The record names the establishment it opens, whatever request (if any) the buffer held:
    // its answer finds the establishment by this code.
    char opened[9];
    EntryCompanyCode(*e, opened);
    std::memcpy(r.company, opened, sizeof r.company);
    EncodeLogRecord(r, m.logRecord[0]);
    SetCurrentEstablishment(index);
    e->tableLoadState = 0;
    std::memcpy(e->sentTableVersion, e->loadedTableVersion, sizeof e->sentTableVersion);

    ClearMessageBuildState();
    std::memcpy(g_state.tableLoadCode, "001", 4);
    uint16_t length = 0;
    const uint16_t kind = g_hooks.buildHostRequest(kLogCodeOpening, "0800", g_state.hostMessage,
                                                   sizeof g_state.hostMessage, &length);
    if (kind != 0 || length == 0 || length > sizeof g_state.hostMessage) {
        Audit("solicita_abertura", __LINE__, "Erro montamsg 0800");
        return 0;
    }
    g_state.hostLength = length;
    char company[9];
    EntryCompanyCode(*e, company);
    char nsu[7], mmdd[5], hhmmss[7];
    const int rc = InsertRequestRecord(company, false, nsu, mmdd, hhmmss);
    if (rc != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "Erro na gravacao da Log [2] - Erro: %d", rc);
        Audit("solicita_abertura", __LINE__, line);
        return 0;
    }
    g_hooks.fillAllocatedFields(g_state.hostMessage, g_state.hostLength, nsu, mmdd, hhmmss);
    char terminal[9];
    std::memcpy(terminal, m.logRecord[0], 8);
    terminal[8] = '\0';
    int earlier = 0;
    if (procura_tab_timeout(kTimeoutByTerminal, terminal, company, &earlier)) MarkTransactionCancelled(earlier);

    TimeoutEntryInput in = {};
    in.terminalId = terminal;
    in.nsu = nsu;
    in.seconds = AnswerTimeout(*e);
    in.companyCode = company;
    in.exchangeCode = kLogCodeOpening;
    in.message = g_state.hostMessage;
    in.messageLength = g_state.hostLength;
    in.moduleBlock = g_state.moduleBlock;
    in.date = mmdd;
    in.time = hhmmss;
    in.origin = 1;
    if (!InsertTimeoutEntry(in, NowSeconds())) {
        Audit("solicita_abertura", __LINE__, "Overflow tab.timeout [2]");
        MarkRecordFailed(company, false, nsu, mmdd);
        return 0;
    }
    if (stateOut) *stateOut = TablesLoaded(*e) ? kEstabOpen : kEstabOpening;
    char routing[8];
    RoutingField(nsu, routing);
    SendHostMessage(0, routing, g_state.hostMessage, g_state.hostLength);
    NV_MemWipe(g_state.hostMessage, sizeof g_state.hostMessage);
    g_state.hostLength = 0;
    char block[kModuleBlockSize + 1];
    std::memcpy(block, g_state.moduleBlock, kModuleBlockSize);
    block[kModuleBlockSize] = '\0';
    InsereEmpresaEstab(company, block);
    return 1;
}

int FindOrOpenEstablishment(const char* companyCode, int32_t* index)
{
    int32_t i = -1;
    const int state = FindEstablishment(companyCode, &i);
    if (i >= 0 && state != kEstabClosed) {
        if (index) *index = i;
        return 1;
    }
    return abre_pdv(companyCode, index);
}

// ----- parked requests ----------------------------------------------------------------------------

void ResumeOpeningWaitRequests(int32_t index)
{
    CompanyTableEntry* e = EntryAt(index);
    if (!e) return;
    e->state = kEstabOpen;
    char company[9];
    EntryCompanyCode(*e, company);
    CorvanetModule& m = Module();
    int left = CountSlotsOf(company);
    int at = 0;
    while (left-- > 0 && (at = NextSlotOf(company, at)) >= 0) {
        size_t length = 0;
        if (TakeWaitRequest(OpeningWaitTable(), at, m.exchange.request, sizeof m.exchange.request, &length))
            RerunRequest(length);
    }
}

void RejectPendingRequests(int32_t index, const char* text, const char* code)
{
    CompanyTableEntry* e = EntryAt(index);
    if (!e) return;
    e->state = kEstabOpenRequested;
    // A parked table-load request is answered by this refusal: no load stays promised to it.
    e->tableLoadRequested = 0;
    char company[9];
    EntryCompanyCode(*e, company);
    CorvanetModule& m = Module();
    int at = 0;
    while ((at = NextSlotOf(company, at)) >= 0) {
        size_t length = 0;
        if (TakeWaitRequest(OpeningWaitTable(), at, m.exchange.request, sizeof m.exchange.request, &length)) {
            m.exchange.requestLength = length;
            Reply(kReplyUnavailable, text, code);
        }
    }
    NV_MemWipe(m.exchange.request, sizeof m.exchange.request);
    m.exchange.requestLength = 0;
}

void RejectPendingServiceUnavailable(int32_t index)
{
    RejectPendingRequests(index, kServiceUnavailableText, kCodeUnavailable);
}

int ResumeOfflineWaitRequest(int slot)
{
    CorvanetModule& m = Module();
    size_t length = 0;
    if (!TakeWaitRequest(OfflineWaitTable(), slot, m.exchange.request, sizeof m.exchange.request, &length)) return 0;
    RerunRequest(length);
    return 1;
}

void RejectOfflineWaitRequest(int slot)
{
    CorvanetModule& m = Module();
    size_t length = 0;
    if (TakeWaitRequest(OfflineWaitTable(), slot, m.exchange.request, sizeof m.exchange.request, &length)) {
        m.exchange.requestLength = length;
        Reply(kReplyRefused, kTextOfflineWaitRefused, kCodeRefused);
    }
}

// ----- time-outs ------------------------------------------------------------------------------------

namespace {

// A time-out whose record could not be read, or rewritten: the entry as it stood and the state it
// gives the record, kept for the reversal pass; replied once the terminal had its reply (a record
// read whose rewrite failed), so that the pass only writes the state.
struct KeptTimeout {
    bool used;
    bool replied;
    TimeoutTableEntry entry;
    uint8_t newState;
};
constexpr int kKeptTimeoutSlots = 64;
KeptTimeout g_keptTimeouts[kKeptTimeoutSlots];

bool KeepTimeout(const TimeoutTableEntry& entry, uint8_t newState, bool replied)
{
    char text[128];
    for (KeptTimeout& k : g_keptTimeouts) {
        if (k.used) continue;
        k.used = true;
        k.replied = replied;
        k.entry = entry;
        k.newState = newState;
        std::snprintf(text, sizeof text, "Timeout sem %s da LOG, guardado E:%.8s N:%.6s D:%.4s",
                      replied ? "regravacao" : "leitura", entry.companyCode, entry.nsu, entry.date);
        Audit("cancela_transacao", __LINE__, text);
        return true;
    }
    std::snprintf(text, sizeof text, "Tabela de timeouts sem leitura cheia E:%.8s N:%.6s D:%.4s", entry.companyCode,
                  entry.nsu, entry.date);
    WriteAuditAndMessage(kAuditId, "cancela_transacao", __FILE__, __LINE__, text);
    return false;
}

// Whether the record read is a request whose reversal is still waiting for its insert (a full
// disk at the time-out): it keeps reading unanswered, where a start-up finds and reverses it, until
// the pass has put its reversal on record.
bool ReversalNotOnRecord(const TimeoutTableEntry& entry, const uint8_t* main)
{
    return main[kLogOffsetCode] != kLogCodeReversal &&
           ReversalInsertPending(entry.companyCode, entry.nsu, entry.date);
}

// The time-out of an exchange on its record as read (module mutex held): the record gets the new
// state and, when reply is set, the terminal its reply "Servico indisp." (an opening its parked
// requests refused, a table load settled) whether the write went or not. False when the record
// could not be rewritten, or was not because its reversal is not on record yet.
bool FinishTimeout(const TimeoutTableEntry& entry, uint8_t newState, uint8_t* main, uint8_t* complement, bool reply)
{
    int32_t estab = -1;
    const bool unreversed = ReversalNotOnRecord(entry, main);
    TransactionLogRecord r;
    DecodeLogRecord(main, &r);
    // The reversal's own record takes the time-out too (its next send says "86"); nobody waits
    // for a reply and its retry slot keeps its schedule.
    const bool reversal = r.code == kLogCodeReversal;
    r.state = newState;
    EncodeLogRecord(r, main);
    const bool withComplement = LogRecordHasComplement(main) != 0;
    const bool written =
        !unreversed &&
        WriteTerminalLog(entry.companyCode, main, withComplement ? complement : nullptr, entry.nsu, entry.date) == 0;
    if (!written && !unreversed) Audit("cancela_transacao", __LINE__, "Erro regravacao cancela_trn");
    if (reversal || !reply) {
        NV_MemWipe(&r, sizeof r);
        return written;
    }
    FindEstablishment(entry.companyCode, &estab);
    CompanyTableEntry* e = EntryAt(estab);
    if (e) {
        if (entry.origin == 1) {
            if (r.code == kLogCodeOpening && !TablesLoaded(*e)) RejectPendingServiceUnavailable(estab);
            else if (r.code == kLogCodeTableLoad) SettleTableLoad(estab);
        } else {
            CorvanetModule& m = Module();
            // The R11 item names the tags of the record's own issuer.
            SetCurrentEstablishment(estab);
            const char issuerCode[3] = {char(complement[53]), char(complement[54]), '\0'};
            SetCurrentIssuer(FindIssuerEntry(issuerCode));
            LogRecordReplySource source = ReplySourceOf(r, *e, entry.exchangeCode);
            if (entry.terminalNumber[0])
                std::memcpy(source.terminalNumber, entry.terminalNumber, sizeof source.terminalNumber);
            uint16_t length = 0;
            R11Appender r11 = LogRecordR11Appender();
            if (BuildServiceUnavailableReply(m.exchange.reply, source, &length, entry.r11 != 0, &r11))
                SendReply(length);
            if (entry.origin == kLogCodeTableLoad) SettleTableLoad(estab);
        }
    }
    NV_MemWipe(&r, sizeof r);
    return written;
}

}  // namespace

void cancela_transacao(int index, uint8_t newState)
{
    TimeoutTable& t = Timeouts();
    if (index < 0 || index >= t.count) return;
    const TimeoutTableEntry entry = t.entries[index];
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    const int rc = ReadTerminalLog(entry.companyCode, main, complement, entry.nsu, entry.date);
    if (rc != 0) {
        // A record that cannot be read now is not a missing one: its state write and its
        // terminal's reply wait for the reversal pass (an opening's parked requests are refused
        // at once, as before).
        if (LogReadFailed(rc) && entry.exchangeCode != kLogCodeOpening) {
            if (KeepTimeout(entry, newState, false)) {
                WriteStatisticsLine(entry);
                RemoveTimeoutEntry(index);
                return;
            }
            // No room to keep it: the passes walk its day again, and end the record as a start-up
            // ends a request the host never answered.
            WalkDayAgain(entry.date);
        }
        int32_t estab = -1;
        FindEstablishment(entry.companyCode, &estab);
        if (entry.exchangeCode == kLogCodeOpening && estab >= 0) RejectPendingServiceUnavailable(estab);
        Audit("cancela_transacao", __LINE__, "Erro na leitura da LOG * 3 *");
        RemoveTimeoutEntry(index);
        return;
    }
    WriteStatisticsLine(entry);
    RemoveTimeoutEntry(index);
    // The terminal hears its reply as on the ordinary road; a state the log did not take is
    // written by the reversal pass (the reversal went on record before).
    if (!FinishTimeout(entry, newState, main, complement, true) && !KeepTimeout(entry, newState, true))
        WalkDayAgain(entry.date);
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
}

void RetryKeptTimeouts()
{
    for (KeptTimeout& k : g_keptTimeouts) {
        if (!k.used) continue;
        uint8_t main[kLogRecordSize] = {};
        uint8_t complement[kLogComplementSize] = {};
        const int rc = ReadTerminalLog(k.entry.companyCode, main, complement, k.entry.nsu, k.entry.date);
        if (LogReadFailed(rc)) continue;
        // Read again here: only a record still awaiting its answer (a reversal not yet answered)
        // takes the time-out.
        const uint8_t state = main[kLogOffsetState];
        const bool awaited =
            main[kLogOffsetCode] == kLogCodeReversal ? state != kLogStateFinished : state == kLogStateSent;
        if (rc == 0 && awaited) {
            const int32_t previous = CurrentRouting().current;
            const bool written = FinishTimeout(k.entry, k.newState, main, complement, !k.replied);
            SetCurrentEstablishment(previous);
            NV_MemWipe(main, sizeof main);
            NV_MemWipe(complement, sizeof complement);
            // Not written: kept, its reply (when it was owed) given.
            if (!written) {
                k.replied = true;
                continue;
            }
        } else {
            char text[128];
            std::snprintf(text, sizeof text, "Timeout guardado descartado, trn nao aguarda resposta E:%.8s N:%.6s D:%.4s",
                          k.entry.companyCode, k.entry.nsu, k.entry.date);
            Audit("RetryKeptTimeouts", __LINE__, text);
        }
        NV_MemWipe(main, sizeof main);
        NV_MemWipe(complement, sizeof complement);
        std::memset(&k, 0, sizeof k);
    }
}

bool TimeoutKeptFor(const char* company, const char* nsu, const char* mmdd)
{
    for (const KeptTimeout& k : g_keptTimeouts)
        if (k.used && std::strcmp(k.entry.companyCode, company) == 0 && std::strcmp(k.entry.nsu, nsu) == 0 &&
            std::strcmp(k.entry.date, mmdd) == 0)
            return true;
    return false;
}

void InitKeptTimeouts()
{
    NV_MemClearTouched(g_keptTimeouts, sizeof g_keptTimeouts);
}

void PreparaParaRetryOffLine(const char* companyCode, const char* nsu, const char* mmdd)
{
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    char text[96];
    if (ReadTerminalLog(companyCode, main, complement, nsu, mmdd) != 0) {
        std::snprintf(text, sizeof text, "Erro LeLog PreparaParaRetryOffLine E:%s N:%s", companyCode, nsu);
        Audit("PreparaParaRetryOffLine", __LINE__, text);
    } else {
        main[kLogOffsetState] = kLogStateOfflineToSend;
        const bool withComplement = LogRecordHasComplement(main) != 0;
        if (WriteTerminalLog(companyCode, main, withComplement ? complement : nullptr, nsu, mmdd) == 0) {
            ReturnToPendingOffline(companyCode, nsu);
        } else {
            std::snprintf(text, sizeof text, "Erro GravaLog PreparaParaRetryOffLine E:%s N:%s", companyCode, nsu);
            Audit("PreparaParaRetryOffLine", __LINE__, text);
        }
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
}

void ScanTimeoutTable(int64_t now)
{
    TimeoutTable& t = Timeouts();
    int i = 0;
    while (i < t.count) {
        const TimeoutTableEntry entry = t.entries[i];
        if (entry.expiry >= now) {
            ++i;
            continue;
        }
        int32_t estab = -1;
        FindEstablishment(entry.companyCode, &estab);
        SetCurrentEstablishment(estab);
        switch (entry.exchangeCode) {
        case kLogCodeCardDeclinedAdvice:
            // The layout-L0502 module lets an unanswered advice go without a retry.
            if (Module().traits && Module().traits->adviceTimeoutRetries)
                PreparaParaRetryOffLine(entry.companyCode, entry.nsu, entry.date);
            RemoveTimeoutEntry(i);
            break;
        case kLogCodeOfflineApproved: {
            PreparaParaRetryOffLine(entry.companyCode, entry.nsu, entry.date);
            int slot = 0;
            if (FindOfflineWaitRequest(entry.companyCode, entry.terminalId, &slot)) RejectOfflineWaitRequest(slot);
            RemoveTimeoutEntry(i);
            break;
        }
        case kLogCodeReversal:
            // An unanswered 0420 only gets its statistics line: the retry table re-sends it.
            cancela_transacao(i, kLogStateFailed);
            break;
        default:
            // The reversal goes on record before the sale is marked failed: a module stopped in
            // between finds the sale unanswered at its start and its reversal already there.
            // (The reversal's own time-out entry goes to the end of the table: i stays on this one.)
            ResetPendingEmvOf(entry);
            Reversals().record(entry.nsu, entry.companyCode, entry.date, nullptr, nullptr);
            CrashPointOnceSent(kKillTimeoutReversalRecorded);
            cancela_transacao(i, kLogStateFailed);
            break;
        }
    }
}

// ----- "Terminal Aberto" --------------------------------------------------------------------------

void BuildTerminalDataItem(uint8_t* record, char out[81])
{
    std::memcpy(out, record + 28, 72);
    char mmdd[5] = "";
    if (record[91] != 0) {
        std::memcpy(mmdd, record + 88, 4);
    } else {
        const int days = AtoiN(reinterpret_cast<const char*>(record + 88), 3);
        char ddmmyy[7];
        TodayPlusDays(days, ddmmyy);
        mmdd[0] = ddmmyy[2];
        mmdd[1] = ddmmyy[3];
        mmdd[2] = ddmmyy[0];
        mmdd[3] = ddmmyy[1];
    }
    mmdd[4] = '\0';
    char yyyymmdd[9];
    if (MmddToFutureYyyymmdd(yyyymmdd, mmdd) != NV_SUCCESS) std::memcpy(yyyymmdd, "00000000", 9);
    std::memcpy(record + 48, yyyymmdd, 8);
    std::memcpy(out + 20, yyyymmdd, 8);
    std::memcpy(out + 60, yyyymmdd + 4, 4);
    std::memcpy(out + 72, record + 16, 2);
    std::memcpy(out + 74, record + 512, 2);
    std::memcpy(out + 76, record + 514, 2);
    std::memcpy(out + 78, record + 516, 3);
}

void ReplyTerminalOpen(const CompanyTableEntry& entry, uint16_t* length)
{
    CorvanetModule& m = Module();
    uint8_t* reply = m.exchange.reply;
    std::memcpy(reply, m.exchange.request, kPosHeaderSize);
    SetReplyResult(reply, kReplyDone);
    size_t at = kPosHeaderSize;
    at += PutDisplayItem(reply + at, sizeof m.exchange.reply - at, kTextTerminalOpen);
    char data[81];
    std::memset(data, '0', sizeof data);
    if (entry.companyRecord) BuildTerminalDataItem(entry.companyRecord, data);
    at += PutTextItem(reply + at, sizeof m.exchange.reply - at, 'C', data, sizeof data);
    StoreLe16(reply + kPosVariableLengthOffset, uint16_t(at - kPosHeaderSize));
    if (length) *length = uint16_t(at);
}

void ResetRoutingForTest()
{
    ResetRoutingTablesForTest();
    g_state = RoutingState{};
    g_state.current = -1;
    InitKeptTimeouts();
    g_hooks = kDefaultHooks;
    ResetDispatcherForTest();
}
