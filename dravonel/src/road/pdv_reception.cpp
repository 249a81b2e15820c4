// pdv_reception.cpp - reception, dispatch and replies of the terminal requests (see
// pdv_reception.h).
#include "pdv_reception.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "aux_routines.h"
#include "context.h"
#include "utilities.h"
#include "company_opening.h"
#include "console_status.h"
#include "crash_point.h"
#include "crash_points.h"
#include "interpdv.h"
#include "intercom.h"
#include "last_requests.h"
#include "nv_memory.h"
#include "confirmations.h"
#include "undo.h"
#include "service_fields.h"
#include "timeout_table.h"
#include "trace_routing.h"
#include "trn_requests.h"
#include "tvodravo.h"

namespace {

const char kTraceId[] = "tvodravo";

void SendToCore(void* reply, uint16_t length)
{
    SendPdvMessageAndClear(reply, length);
}

// Set around a send whose refusal the caller tells the operator of itself, with the sensitive
// fields of its message when it was built before the module mutex was given up.
struct QuietSend {
    // SendToHostAs reads this while a quiet send is under way; it then passes the fields and the
    // quiet flag on to envia_msg_host_ex.
    bool on;
    const MessageFieldList* fields;
};
// Kept per thread because a send that may wait runs without the module mutex: another thread
// sending at the same moment must not pick up its quiet mark or its fields.
thread_local QuietSend t_quietSend = {false, nullptr};

// The quiet mark comes through t_quietSend and not as a parameter, since the BankLinkOps
// signatures, which tests implement too, have no place for it.
int SendToHostAs(bool wait, uint8_t kind, const char routing[kHostRoutingLength], const void* message, size_t length)
{
    if (t_quietSend.on) return envia_msg_host_ex(kind, routing, message, length, t_quietSend.fields, true, wait);
    return envia_msg_host_ex(kind, routing, message, length, nullptr, false, wait);
}

int SendToHost(uint8_t kind, const char routing[kHostRoutingLength], const void* message, size_t length)
{
    return SendToHostAs(true, kind, routing, message, length);
}

int SendToHostNow(uint8_t kind, const char routing[kHostRoutingLength], const void* message, size_t length)
{
    return SendToHostAs(false, kind, routing, message, length);
}

const BankLinkOps kQueues = {SendToCore, SendToHost, SendToHostNow};
const BankLinkOps* g_link = &kQueues;

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kTraceId, function, __FILE__, line);
}

// Points at 8 bytes inside the request with no terminator: compare them with memcmp, as a string
// function would run on into the length bytes 28-29. After TrataGarantiaEstendida it gives the
// mapped code, not the one the terminal sent.
const char* RequestCompany()
{
    return reinterpret_cast<const char*>(Bank().request + kReqCompany);
}

const char* RequestTerminal()
{
    return reinterpret_cast<const char*>(Bank().request + kReqTerminalId);
}

// A terminal's transaction request (not its opening or closing, nor a service) becomes its last
// request before anything of it is logged or sent: refused without a record until its record is
// inserted.
void NoteTransactionRequest()
{
    // Called before the busy check and before the blocked-warranty refusal, so a request turned
    // away by either still becomes its terminal's last one. The service test looks at the
    // transaction code and, for code 240, also at the first text of the variable part.
    const uint8_t* request = Bank().request;
    if (request[kReqMessageType] != kPdvTransaction || request_is_terminal_service()) return;
    switch (request[kReqTrnCode]) {
    case kPdvOpen:
    case kPdvOpenLoad:
    case kPdvClose:
    case kPdvCloseSilent:
        return;
    default:
        note_terminal_request(request);
        CrashPoint(kCrashLastRequestNoted);
    }
}

}  // namespace

// Only the pointer is kept, so the operations given must outlive every send made through them.
void SetBankLinkOps(const BankLinkOps* ops)
{
    g_link = ops ? ops : &kQueues;
}

// ----- replies -----------------------------------------------------------------------------------

namespace {

// The total is 30 header bytes, 2 + |text| for the 'D' item and 87 for the 'H' item. "Terminal
// Fechado" (16 characters) gives 30 + 18 + 87 = 135, of which 105 are announced as the variable
// part. The result goes over byte 2 after the header is copied, so the request itself keeps its
// message type.
void BuildErrorReplyTo(const uint8_t* header, uint8_t result, const char* text, const char* code, uint16_t* total)
{
    BankModule& b = Bank();
    const size_t textLength = std::strlen(text);
    std::memcpy(b.reply, header, kReqHeaderSize);
    b.reply[kReqMessageType] = result;
    size_t used = kReqHeaderSize;
    used += PutServiceField(b.reply + used, sizeof b.reply - used, 'D', text, textLength);
    uint8_t block[kResponseBlockSize] = {};
    // Exactly two characters are taken, without a terminator; the other 83 bytes of the block stay
    // zero.
    std::memcpy(block, code, 2);
    used += PutServiceField(b.reply + used, sizeof b.reply - used, 'H', block, sizeof block);
    const uint16_t variable = uint16_t(used - kReqHeaderSize);
    // The length goes low byte first: 105 is written as 105, 0.
    b.reply[kReqVariableLength] = uint8_t(variable & 0xFF);
    b.reply[kReqVariableLength + 1] = uint8_t(variable >> 8);
    *total = uint16_t(used);
}

}  // namespace

void build_error_reply(uint8_t result, const char* text, const char* code, uint16_t* total)
{
    BuildErrorReplyTo(Bank().request, result, text, code, total);
}

// Goes out through send_core_message and not send_pdv_reply: the saved company code belongs to the
// request in hand and must not be written into a reply for another header.
void reply_error_to(const uint8_t* header, uint8_t result, const char* text, const char* code)
{
    uint16_t total = 0;
    BuildErrorReplyTo(header, result, text, code, &total);
    send_core_message(Bank().reply, total);
}

void reply_error(uint8_t result, const char* text, const char* code)
{
    uint16_t total = 0;
    build_error_reply(result, text, code, &total);
    send_pdv_reply(Bank().reply, total);
}

void send_pdv_reply(uint8_t* reply, uint16_t total)
{
    BankModule& b = Bank();
    // A first byte other than zero marks a mapped request. The length check keeps the copy inside
    // the message, since a total below the header size may not reach the company bytes.
    if (b.savedCompany[0] && total >= kReqHeaderSize) std::memcpy(reply + kReqCompany, b.savedCompany, 8);
    send_core_message(reply, total);
}

void send_core_message(uint8_t* message, uint16_t total)
{
    g_link->sendPdv(message, total);
    // The marks of this message's sensitive items served its audit copy.
    ClearPdvReplyFields();
}

namespace {

int SendHost(bool mayWait, uint8_t kind, const char* routing, uint8_t* message, uint16_t length)
{
    // A caller that may not wait gets the single-try operation; where the operations leave it
    // null, sendHost serves for both.
    const int sent = mayWait || !g_link->sendHostNow ? g_link->sendHost(kind, routing, message, length)
                                                     : g_link->sendHostNow(kind, routing, message, length);
    // Wiped whether the link took the message or refused it, so a caller that means to send it
    // again must hold its own copy.
    NV_MemWipe(message, length);
    return sent;
}

}  // namespace

int send_host_message(uint8_t kind, const char* routing, uint8_t* message, uint16_t length)
{
    return SendHost(false, kind, routing, message, length);
}

int send_host_message_quiet(uint8_t kind, const char* routing, uint8_t* message, uint16_t length,
                            const MessageFieldList* fields, bool mayWait)
{
    // The mark must cover this one send only. It is set back to off rather than to its earlier
    // value, so quiet sends do not nest.
    t_quietSend = {true, fields};
    const int sent = SendHost(mayWait, kind, routing, message, length);
    t_quietSend = {false, nullptr};
    return sent;
}

// ----- reception ---------------------------------------------------------------------------------

void TrataGarantiaEstendida(uint8_t* request)
{
    BankModule& b = Bank();
    char company[9] = {};
    std::memcpy(company, request + kReqCompany, 8);
    const char* value = find_garest_entry(company);
    if (!value) value = find_garest_entry("Geral");
    // With neither an entry of the company nor "Geral", the operator and the audit trail are told
    // and the request stays as it came: handle_pdv_message still dispatches it, under the
    // terminal's own code.
    if (!value) {
        char text[128];
        std::snprintf(text, sizeof text, "Garantia Estendida nao configurada (E:%.8s, PDV:%.8s)", company,
                      reinterpret_cast<const char*>(request + kReqTerminalId));
        WriteFrontEndMessage(kTraceId, "TrataGarantiaEstendida", __FILE__, __LINE__, text);
        Audit("TrataGarantiaEstendida", __LINE__, text);
        return;
    }
    // The terminal's code is saved before the copy below overwrites it; send_pdv_reply needs it to
    // address the reply.
    std::memcpy(b.savedCompany, request + kReqCompany, 8);
    b.savedCompany[8] = '\0';
    // The value takes the code's 8 bytes; a shorter value leaves zero bytes, which no opening takes.
    char mapped[8] = {};
    std::memcpy(mapped, value, strnlen(value, sizeof mapped));
    std::memcpy(request + kReqCompany, mapped, 8);
}

// Scans the whole table for an entry with both the terminal and the company of the request. The
// company compared is the mapped one, which is also what handle_trn_pdv stores in the entry.
int terminal_has_exchange_in_progress()
{
    const TimeoutTable& t = PendingExchanges();
    for (int i = 0; i < t.count; ++i) {
        const TimeoutTableEntry& e = t.entries[i];
        // A sign-on does not make the terminal busy: handle_trn_pdv parks a request that arrives
        // while its company's sign-on is awaited. An owed reversal does not hold back new requests
        // either.
        if (e.internalCode == kTimeoutSignOn || e.internalCode == kTimeoutReversal) continue;
        if (std::memcmp(e.terminalId, RequestTerminal(), 8) == 0 && std::memcmp(e.companyCode, RequestCompany(), 8) == 0)
            return 1;
    }
    return 0;
}

// Runs one request from copy to wipe under a single hold of the mutex, because the request, the
// work areas and the reply buffer are shared by the whole module.
void handle_pdv_message(const uint8_t* message, size_t length)
{
    BankMutexHold hold;
    BankModule& b = Bank();
    // The whole buffer is cleared, not just the part to be filled: AsksTableLoad and KeepEcho
    // search it to its full size and would otherwise find values of an earlier request.
    std::memset(b.request, 0, sizeof b.request);
    // A message larger than the buffer is cut to it, and the check below is given the cut length.
    if (length > sizeof b.request) length = sizeof b.request;
    if (message && length) std::memcpy(b.request, message, length);
    std::memset(b.savedCompany, 0, sizeof b.savedCompany);
    b.requestLength = uint16_t(length);
    format_today_ddmmyyyy(b.today);
    clear_request_work_areas();
    ClearPdvReplyFields();

    const PosRequestFault fault = CheckPosRequest(b.request, length);
    if (fault != PosRequestFault::kNone) {
        char text[128];
        std::snprintf(text, sizeof text, "Mensagem PDV recusada: %s (%zu bytes)", PosRequestFaultText(fault), length);
        Audit("recebe_msg_pdv", __LINE__, text);
    } else if (FindRequestField(b.request, length, kGarestBlockedTag, kReqHeaderSize) && b.blockGarest) {
        // Refused before any mapping, so the saved code is still empty and the reply carries the
        // company code exactly as the terminal sent it.
        Audit("recebe_msg_pdv", __LINE__, "Garest bloqueado");
        NoteTransactionRequest();
        reply_error(kReplyRefused, "Transacao nao permitida", "FF");
    } else {
        // The mapping comes before the dispatch so that the last-request note, the busy check and
        // the company search all use the mapped code.
        if (FindRequestField(b.request, length, kGarestBlockedTag, kReqHeaderSize)) TrataGarantiaEstendida(b.request);
        dispatch_pdv_request();
    }
    // The refusals and early returns of the dispatch come back here too, so tracks and PIN blocks
    // do not stay in the buffer after the request.
    NV_MemWipe(b.request, sizeof b.request);
    b.requestLength = 0;
    // The saved code belongs to this request only: the watchdog's and the host answers' replies
    // must not take it.
    std::memset(b.savedCompany, 0, sizeof b.savedCompany);
}

void dispatch_pdv_request()
{
    BankModule& b = Bank();
    switch (b.request[kReqMessageType]) {
    case kPdvTransaction:
        NoteTransactionRequest();
        // Only type 1 is held back, openings and closings included. An undo, a confirmation or a
        // request about a pending transaction goes through while an exchange is still awaited.
        if (terminal_has_exchange_in_progress()) {
            reply_error(kReplyRefused, "Transacao em andamento", "V7");
            return;
        }
        switch (b.request[kReqTrnCode]) {
        case kPdvOpen:
        case kPdvOpenLoad:
            open_terminal_request();
            break;
        case kPdvClose:
        case kPdvCloseSilent:
            close_terminal_request();
            break;
        default:
            handle_trn_pdv();
            break;
        }
        break;
    case kPdvUndo:
        TrataTrnDesfazimento();
        break;
    case kPdvConfirmation:
    case kPdvConfirmationAlt:
        trata_confirmacao_pdv();
        break;
    case kPdvNonConfirmation:
    case kPdvNonConfirmationAlt:
        trata_nao_confirmacao_pdv();
        break;
    case kPdvPendingResend:
        resend_pending_transaction();
        break;
    case kPdvPendingReversal:
        reverse_pending_transaction();
        break;
    default:
        // The variable part carries tracks and PIN blocks: only the header is shown.
        PrintConsistencyError("MSG PDV ERRADO", b.request, kReqHeaderSize, false);
        break;
    }
}

// ----- opening and closing -----------------------------------------------------------------------

void open_terminal_request()
{
    BankModule& b = Bank();
    const uint8_t code = b.request[kReqTrnCode];
    int32_t index = -1;
    // The state is read once, before abre_pdv may open the company, and is not read again
    // afterwards.
    const int state = find_company_entry(RequestCompany(), &index);
    if (state == kCompanyUnknown || state == kCompanyStateTwo) {
        if (!abre_pdv(&index, nullptr)) {
            // Only the plain opening hears of the failure; the opening with load ends without a
            // reply here as well.
            if (code == kPdvOpen) reply_error(kReplyRefused, "Nao existe conf.", "S5");
            return;
        }
    }
    if (code == kPdvOpenLoad) {
        // A company opened just above still has its old state here, so it gets no list from this
        // request; a later one finds it ready.
        if (state == kCompanyReady && FindRequestField(b.request, b.requestLength, "SolicitaCarga", kReqHeaderSize))
            send_bin_list_to_core(&b.companies[index]);
        return;
    }
    uint16_t total = 0;
    build_terminal_open_reply(b.companies[index].cnf, &total);
    send_pdv_reply(b.reply, total);
}

void close_terminal_request()
{
    // The reply is built from the request in hand and sent before the entry is closed. A silent
    // close skips it and goes straight to the closing.
    if (Bank().request[kReqTrnCode] == kPdvClose) reply_error(kReplyAccepted, "Terminal Fechado", "00");
    close_company_entry();
}
