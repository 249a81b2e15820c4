// pos_intake.cpp - the module's intake of POS requests, the handlers of the message types and
// the registration messages to the core.
#include "pos_intake.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "aux_routines.h"
#include "console_status.h"
#include "corvanet_module.h"
#include "emv_files.h"
#include "interpdv.h"
#include "module_config.h"
#include "multi_brand.h"
#include "nv_memory.h"
#include "parameter_tables.h"
#include "pos_reply.h"
#include "request_routing.h"
#include "terminal_trn_table.h"
#include "trace_routing.h"
#include "transaction_context.h"
#include "server_core.h"

namespace {

const char kAuditId[] = "corvanet/pdv";

void WakeEndpointReader()
{
    PosEndpointWakeReader();
}

// Opens the endpoint and starts its reply writer: the replies built under the module mutex are
// written by the writer's thread, so that a core that stops reading holds up only the replies,
// not the answers of the host, the time-outs or the next requests. Without the writer thread the
// replies are written by their callers, as before.
// A null record is the set-up with plain arguments (the module's id and type).
void OpenEndpoint(const NV_BASICO_META* meta, size_t size)
{
    if (meta) {
        inicia_comunicacao_pdv(meta, size);
    } else {
        const ModuleTraits& traits = *Module().traits;
        StartPdvCommunication(traits.moduleId, traits.moduleType);
    }
    if (StartPdvReplyWriter() != NV_SUCCESS)
        WriteFrontEndMessage(kAuditId, "OpenEndpoint", __FILE__, __LINE__,
                             "ERRO na criacao da thread \"EnviaPdv\": respostas enviadas sob o mutex");
}

// The POS queue endpoint of the installation.
const PosLinkOps kEndpoint = {OpenEndpoint, recebe_pdv, SendPdvMessageAndClear, WakeEndpointReader,
                             ClosePdvCommunication};
const PosLinkOps* g_link = nullptr;

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

void ReplyFromRequest(uint8_t result, const char* text, const char* code)
{
    uint16_t length = 0;
    BuildPosReply(Module().exchange, result, text, code, &length);
    SendReply(length);
}

// A request that may be the terminal's transaction, what its undo acts on: its reception makes it
// the terminal's last request (terminal_trn_table.h), before anything refuses, logs or sends it.
// Not the terminal's opening and closing, nor the BIN and fuel-product queries the module answers
// itself; any other request the module turns out to answer itself gives its note back.
bool IsTerminalTransactionRequest(const PosMessageHeader& header)
{
    if (header.type != kPosMsgTransaction) return false;
    char company[9];
    std::memcpy(company, header.companyCode, 8);
    company[8] = '\0';
    if (!IsValidCompanyCode(company)) return false;  // refused before it names any company's terminal
    switch (header.transactionCode) {
    case kPosTrnTerminalOpen:
    case kPosTrnTerminalLoad:
    case kPosTrnTerminalClose:
    case kPosTrnTerminalCloseSilent:
    case kPosTrnBinQuery:
    case kPosTrnFuelProductQuery:
        return false;
    default:
        return true;
    }
}

void DispatchTransactionRequest(const PosMessageHeader& header)
{
    if (TerminalHasExchangeInProgress(header)) {
        ReplyFromRequest(kReplyRefused, "Trn em andamento", kCodeInProgress);
        return;
    }
    switch (header.transactionCode) {
    case kPosTrnTerminalOpen:
    case kPosTrnTerminalLoad:
        HandleTerminalOpenOrLoad();
        break;
    case kPosTrnTerminalClose:
    case kPosTrnTerminalCloseSilent:
        HandleTerminalClose();
        break;
    default:
        trata_trn_pdv();
        break;
    }
}

}  // namespace

// ----- POS link --------------------------------------------------------------------------------

const PosLinkOps& PosLink()
{
    return g_link ? *g_link : kEndpoint;
}

void SetPosLinkOps(const PosLinkOps* ops)
{
    g_link = ops;
}

void SendReply(uint16_t length)
{
    CorvanetModule& m = Module();
    if (PosLink().sendAndClear) PosLink().sendAndClear(m.exchange.reply, length);
    else NV_MemWipe(m.exchange.reply, sizeof m.exchange.reply);
}

// ----- intake ------------------------------------------------------------------------------------

void WipeRequestBuffers()
{
    CorvanetModule& m = Module();
    NV_MemWipe(m.exchange.request, sizeof m.exchange.request);
    m.exchange.requestLength = 0;
    NV_MemWipe(m.emvWork, sizeof m.emvWork);
    NV_MemWipe(m.workArea, sizeof m.workArea);
    NV_MemWipe(m.logRecord, sizeof m.logRecord);
    NV_MemWipe(m.logComplement, sizeof m.logComplement);
    WipeHostRequestBuffer();
    ClearTransactionContext();
}

int32_t recebe_msg_pdv()
{
    if (!PosLink().receive) return 0;
    uint8_t buffer[kPosRequestMax];
    while (!IsStopRequested()) {
        const uint16_t length = PosLink().receive(buffer, sizeof buffer);
        if (IsStopRequested()) break;
        HandlePosMessage(buffer, length);
        NV_MemWipe(buffer, sizeof buffer);
    }
    NV_MemWipe(buffer, sizeof buffer);
    return 0;
}

void HandlePosMessage(const uint8_t* message, size_t length)
{
    ModuleMutexHold hold;
    CorvanetModule& m = Module();
    WipeRequestBuffers();
    if (length > sizeof m.exchange.request) length = sizeof m.exchange.request;
    if (message && length) std::memcpy(m.exchange.request, message, length);
    m.exchange.requestLength = length;
    RefreshCurrentDate();

    const PosRequestFault fault = CheckPosRequest(m.exchange.request, length);
    if (fault != PosRequestFault::kNone) {
        char text[128];
        std::snprintf(text, sizeof text, "Mensagem PDV recusada: %s (%zu bytes)", PosRequestFaultText(fault), length);
        Audit("recebe_msg_pdv", __LINE__, text);
        WipeRequestBuffers();
        return;
    }

    PosMessageHeader header = {};
    if (ParsePosMessageHeader(m.exchange.request, length, &header) && IsTerminalTransactionRequest(header))
        NoteTerminalRequest(header.terminalId, header.companyCode, header.nid);

    if (FindRequestField(m.exchange.request, length, kGarestBlockedTag, kPosHeaderSize)) {
        Audit("recebe_msg_pdv", __LINE__, "Garest bloqueado");
        ReplyFromRequest(kReplyRefused, "Transacao nao permitida", kCodeRefused);
        DropTerminalRequestNote();
        WipeRequestBuffers();
        return;
    }

    switch (header.type) {
    case kPosMsgTransaction:
        DispatchTransactionRequest(header);
        break;
    case kPosMsgUndo:
        TrataTrnDesfazimento();
        break;
    case kPosMsgConfirmation:
    case kPosMsgConfirmationAlt:
        trata_confirmacao_pdv();
        break;
    case kPosMsgNonConfirmation:
    case kPosMsgNonConfirmationAlt:
        trata_nao_confirmacao_pdv();
        break;
    case kPosMsgPendingConfirmation:
        TrataConfirmacaoPendencia();
        break;
    case kPosMsgPendingNonConfirmation:
        TrataNaoConfirmacaoPendencia();
        break;
    default:
        // The variable part carries tracks and PIN blocks: only the header is shown.
        PrintConsistencyError("MSG PDV ERRADO", m.exchange.request, kPosHeaderSize, false);
        break;
    }
    DropTerminalRequestNote();
    WipeRequestBuffers();
}

// ----- handlers ----------------------------------------------------------------------------------

void HandleTerminalClose()
{
    CorvanetModule& m = Module();
    if (m.exchange.request[kPosHdrTransactionCode] == kPosTrnTerminalClose)
        ReplyFromRequest(kReplyDone, "Terminal Fechado", kCodeDone);
    // Code 4 closes without a reply.
}

// The establishment is found, or opened when it is missing or closed (request_routing.h).
// Code 1 answers "Terminal Aberto" when the establishment exists afterwards, "Nao existe conf."
// otherwise; code 3 sends the registrations and rebuilds the company's EMV parameter files when
// the terminal asks for them ("SolicitaCarga") and the establishment is open, and is never
// answered.
void HandleTerminalOpenOrLoad()
{
    CorvanetModule& m = Module();
    char company[kPosCompanyCodeSize + 1];
    std::memcpy(company, m.exchange.request + kPosHdrCompanyCode, kPosCompanyCodeSize);
    company[kPosCompanyCodeSize] = '\0';
    const bool open = m.exchange.request[kPosHdrTransactionCode] == kPosTrnTerminalOpen;
    int32_t index = -1;
    if (!FindOrOpenEstablishment(company, &index)) {
        if (open) ReplyFromRequest(kReplyRefused, "Nao existe conf.", kCodeNotConfigured);
        return;
    }
    CompanyTableEntry& entry = Establishments().entries[index];
    if (open) {
        uint16_t length = 0;
        ReplyTerminalOpen(entry, &length);
        SendReply(length);
        return;
    }
    if (!FindRequestField(m.exchange.request, m.exchange.requestLength, "SolicitaCarga", kPosHeaderSize) ||
        entry.state != kEstabOpen)
        return;
    SetCurrentEstablishment(index);
    RefreshBrandsForRangeReport(company, entry);
    RegisterEstablishmentBinRanges(entry, company);
    RegisterServicesWithServer();
    BuildEmvFilesOf(entry);
}

// Transaction requests: request_routing.cpp.

// Confirmations and non-confirmations: pos_confirmation.cpp. Undo requests: transaction_undo.cpp.

bool TerminalHasExchangeInProgress(const PosMessageHeader& header)
{
    return TerminalExchangeInProgress(header.terminalId, header.companyCode) != 0;
}

// ----- registrations ---------------------------------------------------------------------------

void BuildServiceRegistration(uint8_t out[kServiceRegistrationSize])
{
    std::memset(out, 0, kServiceRegistrationSize);
    out[kPosHdrTransactionCode] = kPosTrnRegistration;
    std::memcpy(out + kPosHdrCompanyCode, kRegistrationAnyCompany, kPosCompanyCodeSize);
    const size_t item = PutTextItem(out + kPosHeaderSize, kServiceRegistrationSize - kPosHeaderSize, 'y',
                                    kServiceRegistrationText, sizeof kServiceRegistrationText - 1);
    StoreLe16(out + kPosVariableLengthOffset, uint16_t(item));
}

void RegisterServicesWithServer()
{
    uint8_t message[kServiceRegistrationSize];
    BuildServiceRegistration(message);
    if (PosLink().sendAndClear) PosLink().sendAndClear(message, uint16_t(sizeof message));
    NV_MemWipe(message, sizeof message);
}

size_t BuildBinRangeRegistration(const char* companyCode, const BinRangeEntry* entries, size_t count, uint8_t* out,
                                 size_t size, size_t* written)
{
    if (written) *written = 0;
    if (!out || !companyCode || size < kPosHeaderSize + kBinRangeItemSize) return 0;
    if (size > kPosRequestMax) size = kPosRequestMax;
    std::memset(out, 0, kPosHeaderSize);
    out[kPosHdrTransactionCode] = kPosTrnRegistration;
    for (size_t i = 0; i < kPosCompanyCodeSize && companyCode[i]; ++i) out[kPosHdrCompanyCode + i] = uint8_t(companyCode[i]);

    static const BinRangeEntry kEmpty = {'c', {'0', '0', '0', '0', '0', '0', '0', '0', '0'},
                                         {'0', '0', '0', '0', '0', '0', '0', '0', '0'}};
    if (!entries || count == 0) {
        entries = &kEmpty;
        count = 1;
    }
    size_t used = kPosHeaderSize, n = 0;
    for (; n < count && used + kBinRangeItemSize <= size; ++n, used += kBinRangeItemSize) {
        uint8_t* p = out + used;
        p[0] = uint8_t(kBinRangeItemSize - 1);
        p[1] = uint8_t(entries[n].kind);
        std::memcpy(p + 2, entries[n].low, 9);
        p[11] = '-';
        std::memcpy(p + 12, entries[n].high, 9);
    }
    StoreLe16(out + kPosVariableLengthOffset, uint16_t(used - kPosHeaderSize));
    if (written) *written = (entries == &kEmpty) ? 0 : n;
    return used;
}

void RegisterBinRangesWithServer(const char* companyCode, const BinRangeEntry* entries, size_t count)
{
    uint8_t message[kPosRequestMax];
    size_t written = 0;
    const size_t length = BuildBinRangeRegistration(companyCode, entries, count, message, sizeof message, &written);
    if (length && count > written) {
        char text[128];
        std::snprintf(text, sizeof text, "Registro de faixas: %zu de %zu faixas cabem na mensagem", written, count);
        Audit("RegisterBinRangesWithServer", __LINE__, text);
    }
    if (length && PosLink().sendAndClear) PosLink().sendAndClear(message, uint16_t(length));
    NV_MemWipe(message, sizeof message);
}
