// pos_confirmation.cpp - confirmations and non-confirmations of the terminals.
#include "pos_confirmation.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "crash_point.h"
#include "kill_points.h"
#include "aux_fields.h"
#include "aux_routines.h"
#include "cancel_marks.h"
#include "card_data_checks.h"
#include "chip_data.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "host_answer_hooks.h"
#include "host_answer_reply.h"
#include "montamsg.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "pos_intake.h"
#include "pos_message.h"
#include "reimpr_cupom_tarvo.h"
#include "request_routing.h"
#include "reversals.h"
#include "reversal_hooks.h"
#include "server_core.h"
#include "transaction_context.h"
#include "transaction_log_record.h"
#include "undo_reach.h"
#include "transaction_undo.h"

namespace {

const char kAuditId[] = "corvanet/confirmacao";
constexpr size_t kVariableDate = kPosHeaderSize;
constexpr size_t kVariableNsu = kPosHeaderSize + 4;
constexpr size_t kConfirmationLength = kPosHeaderSize + 10;
constexpr size_t kComplementCancelledCode = 21;
constexpr size_t kComplementEmvPending = 321;

void NoOfflineSend(CompanyTableEntry*, const char*, const char*) {}
void NoOfflineRelease(CompanyTableEntry*, const char*) {}
const ConfirmationHooks kNone = {NoOfflineSend, NoOfflineRelease};
ConfirmationHooks g_hooks = kNone;

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

// The transaction a (non-)confirmation names, read into the module's log buffers.
struct Target {
    int32_t index;
    CompanyTableEntry* entry;
    char company[9];
    char nsu[7];
    char mmdd[5];
    TransactionLogRecord r;
    bool withComplement;
    // The terminal's EMV results sent with the message.
    char data[kEmvScriptMax + 1];
    size_t dataLength;
    char script[kEmvScriptMax + 1];
    size_t scriptLength;
    bool HasEmv() const { return dataLength > 0 || scriptLength > 0; }
};

Target g_target;

uint8_t* Main()
{
    return Module().logRecord[0];
}
uint8_t* Complement()
{
    return Module().logComplement[0];
}

// Steps 1 and 2 of every handler: the establishment and the record. False: stop (no reply).
bool LoadTarget(const char* function)
{
    CorvanetModule& m = Module();
    Target& t = g_target;
    NV_MemWipe(&t, sizeof t);
    t.index = -1;
    const uint8_t* q = m.exchange.request;
    if (m.exchange.requestLength < kConfirmationLength || !IsDigits(q + kVariableDate, 10)) {
        Audit(function, __LINE__, "Confirmacao sem data e NSU validos");
        return false;
    }
    std::memcpy(t.company, q + kPosHdrCompanyCode, 8);
    if (!IsValidCompanyCode(t.company)) {
        Audit(function, __LINE__, "Codigo de empresa invalido na confirmacao");
        return false;
    }
    if (!FindOrOpenEstablishment(t.company, &t.index)) return false;
    t.entry = &Establishments().entries[t.index];
    if (!TablesLoaded(*t.entry)) return false;
    SetCurrentEstablishment(t.index);
    std::memcpy(t.mmdd, q + kVariableDate, 4);
    std::memcpy(t.nsu, q + kVariableNsu, 6);
    NV_MemWipe(m.logRecord, sizeof m.logRecord);
    NV_MemWipe(m.logComplement, sizeof m.logComplement);
    // Not found or not readable: nothing is marked; a failed read is audited with its cause.
    const int rc = ReadTerminalLog(t.company, Main(), Complement(), t.nsu, t.mmdd);
    if (rc != 0) {
        if (LogReadFailed(rc)) {
            char text[96];
            std::snprintf(text, sizeof text, "Erro na leitura da LOG na confirmacao E:%.8s N:%.6s rc=%d", t.company,
                          t.nsu, rc);
            Audit(function, __LINE__, text);
        }
        return false;
    }
    // A confirmation whose state write failed stands as written until the pass writes it.
    ApplyUnwrittenConfirmation(t.company, t.nsu, t.mmdd, Main());
    DecodeLogRecord(Main(), &t.r);
    const uint8_t moduleId = uint8_t(m.traits ? m.traits->moduleId : 0);
    if (std::memcmp(t.r.terminalId, q + kPosHdrTerminalId, 8) != 0 || t.r.moduleId != moduleId) {
        char text[96];
        std::snprintf(text, sizeof text, "Confirmacao de outro terminal E:%.8s N:%.6s", t.company, t.nsu);
        Audit(function, __LINE__, text);
        return false;
    }
    t.withComplement = LogRecordHasComplement(Main()) != 0;
    return true;
}

void TakeEmvResults()
{
    Target& t = g_target;
    TakeDpchipEmvResults(t.data, &t.dataLength, kPosHeaderSize, t.script, &t.scriptLength);
}

bool Rewrite(const char* auditText, const char* function, int line)
{
    Target& t = g_target;
    EncodeLogRecord(t.r, Main());
    if (WriteTerminalLog(t.company, Main(), t.withComplement ? Complement() : nullptr, t.nsu, t.mmdd) == 0) return true;
    if (auditText[0]) Audit(function, line, auditText);
    return false;
}

bool IsOfflineOriginal()
{
    return IsCreditOrCancellationCode(g_target.r.code) && Complement()[kComplementCancelledCode] == kLogCodeOfflineApproved;
}

void ReferenceNsu(char out[7])
{
    LogTextOf(g_target.r.referenceNsu, sizeof g_target.r.referenceNsu, out);
}

bool ResponseIs(const char* code)
{
    return std::memcmp(g_target.r.responseCode, code, 2) == 0;
}

// A cash withdrawal answered "87" counts as approved once confirmed. The record buffer takes the
// change too: the confirmation's build reads the record back from it.
void CashBackRule()
{
    TransactionLogRecord& r = g_target.r;
    if (r.cashBack == 1 && ResponseIs("87") && std::memcmp(r.processingCode, "090000", 6) == 0) {
        std::memcpy(r.responseCode, "00", 2);
        EncodeLogRecord(r, Main());
    }
}

void Statistics(const char* mti)
{
    const Target& t = g_target;
    char time[7];
    LogTextOf(t.r.time, sizeof t.r.time, time);
    AnswerHooks().statistics(mti, t.nsu, t.mmdd, time, '0');
}

// Stores the terminal's EMV results of the target as a pending result (no log rewrite).
void StoreEmvResults()
{
    Target& t = g_target;
    if (!t.HasEmv()) return;
    uint8_t key[kEmvResultKeySize] = {};
    int32_t record = 0;
    char today[5];
    FormatTodayMmdd(today);
    if (!InsereRegResultEmv(Main(), Complement(), t.dataLength, t.data, t.scriptLength, t.script, key, &record,
                            today)) {
        Audit("StoreEmvResults", __LINE__, "Erro grava resultado EMV");
        return;
    }
    Complement()[kComplementEmvPending] = 1;
    if (IncluiTabelaEnvioEmvFinish(*t.entry, today, t.nsu, record)) EmvControl().writePendingList(t.entry);
}

// Builds and sends the confirmation advice of the target; false when it could not be built.
bool BuildConfirmation(uint8_t* out, size_t size, uint16_t* length)
{
    CorvanetModule& m = Module();
    Target& t = g_target;
    char issuerCode[3] = {char(Complement()[53]), char(Complement()[54]), '\0'};
    SetCurrentIssuer(FindIssuerEntry(issuerCode));
    PrepareHostBuildInputs(m.exchange.request, m.exchange.requestLength, t.r, t.entry);
    CurrentHostBuildInputs().clearMessageBuildState = ClearMessageBuildState;
    const uint16_t rc = monta_msg_confirmacao(t.r.code, out, size);
    // The builders may have written into the record buffer: take it back as they left it.
    DecodeLogRecord(Main(), &t.r);
    if (rc != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Erro montamsg confirmacao %d", rc);
        Audit("BuildConfirmation", __LINE__, text);
        return false;
    }
    *length = HostMessageLength();
    return *length > 0 && *length <= size;
}

void SendConfirmation(const uint8_t* message, uint16_t length)
{
    const Target& t = g_target;
    char routing[8] = {'0', '0'};
    std::memcpy(routing + 2, t.nsu, 6);
    SendHostMessage(1, routing, message, length);
}

void ActivateReceipt()
{
    const Target& t = g_target;
    char host[10];
    LogTextOf(t.r.hostNsu, sizeof t.r.hostNsu, host);
    ReprintOrderHold order;
    ActivateReceiptLine(host, t.mmdd, t.company);
}

// Build, state, rewrite, statistics, send, receipt: the confirmation of an approved transaction.
void ConfirmApproved(uint8_t newState, const char* rewriteAudit, bool buildFirst)
{
    uint8_t message[kHostRequestMax];
    uint16_t length = 0;
    if (buildFirst && !BuildConfirmation(message, sizeof message, &length)) return;
    Target& t = g_target;
    t.r.state = newState;
    // Not written (a full disk): the confirmation is kept for the pass to write, and stands for the
    // terminal's later messages meanwhile.
    if (!Rewrite(rewriteAudit, "trata_confirmacao_pdv", __LINE__)) {
        char response[3];
        LogTextOf(t.r.responseCode, sizeof t.r.responseCode, response);
        KeepUnwrittenConfirmation(t.company, t.nsu, t.mmdd, newState, response);
    }
    if (!buildFirst && !BuildConfirmation(message, sizeof message, &length)) return;
    Statistics(ConfirmationMti(g_target.r.code, char(g_target.r.billPayment)));
    SendConfirmation(message, length);
    NV_MemWipe(message, sizeof message);
    ActivateReceipt();
}

// A transaction answered (2) whose reversal is owed already (a non-confirmation or undo whose
// state write failed): the terminal's first word stands, the confirmation finds it undone and
// changes nothing, as for a record written undone. The module's memory says so (ReversalOwed):
// an ordinary confirmation reads no more of the log than its own record.
bool UndoneBefore(const char* function)
{
    const Target& t = g_target;
    if (t.r.state != kLogStateAnswered || !ReversalOwed(t.company, t.nsu, t.mmdd)) return false;
    char text[96];
    std::snprintf(text, sizeof text, "Confirmacao de transacao desfeita E:%.8s N:%.6s", t.company, t.nsu);
    Audit(function, __LINE__, text);
    return true;
}

// The cancelled transaction of the target back to state 4, while it is still marked cancelled by
// the target (the restore the undo and the start-up recovery use).
void RestoreCancelled()
{
    const Target& t = g_target;
    RestoreOriginalOfUndoneCancellation(Main(), t.withComplement ? Complement() : nullptr);
}

void RecordReversal()
{
    const Target& t = g_target;
    Reversals().record(t.nsu, t.company, t.mmdd, Main(), t.withComplement ? Complement() : nullptr);
    Statistics("0420");
}

// A transaction a cancellation marks while it still awaited its terminal's word: the word (the
// state it asks for) is kept on it, done by the give-back should the cancellation end reversed;
// while the cancellation stands it stays cancelled and nothing goes to the host for it. The first
// word counts, as on the transaction itself; a pre-authorisation's is only its non-confirmation (a
// confirmation asks nothing of it). True when the target is such a transaction and the word kept.
bool KeepWordOfMarkedSale(uint8_t asks, const char* function)
{
    Target& t = g_target;
    if (!MarkedSaleAwaitsWord(Main(), t.withComplement ? Complement() : nullptr)) return false;
    if (IsPreauthorisationCode(t.r.code) && asks != kLogStateUndone && asks != kLogStatePendingNotConfirmed)
        return false;
    Complement()[kComplementHeldWord] = asks;
    if (WriteTerminalLog(t.company, Main(), Complement(), t.nsu, t.mmdd) != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "Erro regrava palavra da trn cancelada E:%.8s N:%.6s", t.company, t.nsu);
        Audit(function, __LINE__, text);
    }
    return true;
}

// A transaction whose cancellation's mark the log could not take at the approval (kept for the
// pass): the mark is made now if the log takes it, and the record read again (marked, its word
// then kept on it as above). While the mark still cannot be made, its cancellation may stand
// approved at its terminal: the word the transaction still awaited is kept on the kept mark
// instead (written with the mark, or done should the cancellation end reversed), and nothing goes
// to the host for it. True when the word was kept so, or the record could not be read again.
bool KeepWordUnderKeptMark(uint8_t asks, const char* function)
{
    Target& t = g_target;
    if (!CancelMarkKept(t.company, t.nsu, t.mmdd)) return false;
    if (!KeptCancelMarkStillWaits(t.company, t.nsu, t.mmdd)) return !LoadTarget(function);
    const bool confirmation = asks == kLogStateFinished || asks == kLogStatePendingConfirmed;
    if (!MarkKeepsWord(t.r.code) || !AwaitsWordWhenMarked(t.r.state, t.r.code, t.r.responseCode) ||
        (IsPreauthorisationCode(t.r.code) && confirmation))
        return false;
    return HoldWordOnKeptMark(t.company, t.nsu, t.mmdd, asks);
}

void Finish()
{
    NV_MemWipe(&g_target, sizeof g_target);
    g_target.index = -1;
}

}  // namespace

const ConfirmationHooks& Confirmations()
{
    return g_hooks;
}

void SetConfirmationHooks(const ConfirmationHooks* hooks)
{
    g_hooks = kNone;
    if (!hooks) return;
    if (hooks->sendOfflineNow) g_hooks.sendOfflineNow = hooks->sendOfflineNow;
    if (hooks->releasePendingOffline) g_hooks.releasePendingOffline = hooks->releasePendingOffline;
}

void TrataFinishChipPreAutorizOuNegada(CompanyTableEntry& entry, const char* mmdd, const char* data, size_t dataLength,
                                       const char* script, size_t scriptLength)
{
    uint8_t key[kEmvResultKeySize] = {};
    int32_t record = 0;
    char today[5], nsu[7], company[9];
    FormatTodayMmdd(today);
    if (!InsereRegResultEmv(Main(), Complement(), dataLength, data, scriptLength, script, key, &record, today)) {
        Audit("TrataFinishChipPreAutorizOuNegada", __LINE__, "Erro grava resultado EMV");
        return;
    }
    Complement()[kComplementEmvPending] = 1;
    std::memcpy(nsu, Main() + kLogOffsetNsu, 6);
    nsu[6] = '\0';
    std::memcpy(company, Main() + 185, 8);
    company[8] = '\0';
    if (IncluiTabelaEnvioEmvFinish(entry, today, nsu, record)) EmvControl().writePendingList(&entry);
    if (WriteTerminalLog(company, Main(), LogRecordHasComplement(Main()) ? Complement() : nullptr, nsu, mmdd) != 0)
        Audit("TrataFinishChipPreAutorizOuNegada", __LINE__, "Erro grava confirm pre");
}

namespace {
void FinishWithEmv()
{
    Target& t = g_target;
    TrataFinishChipPreAutorizOuNegada(*t.entry, t.mmdd, t.data, t.dataLength, t.script, t.scriptLength);
}
}  // namespace

void SendConfirmationOfGivenBackSale(const uint8_t* main, const uint8_t* complement)
{
    CorvanetModule& m = Module();
    // What the caller may still hold in the module's buffers, put back at the end.
    const Target savedTarget = g_target;
    const CompanyTableEntry* savedCurrent = CurrentEstablishment();
    const size_t savedLength = m.exchange.requestLength;
    uint8_t savedRequest[sizeof m.exchange.request];
    uint8_t savedMain[kLogRecordSize];
    uint8_t savedComplement[kLogComplementSize];
    std::memcpy(savedRequest, m.exchange.request, sizeof savedRequest);
    std::memcpy(savedMain, Main(), sizeof savedMain);
    std::memcpy(savedComplement, Complement(), sizeof savedComplement);

    Target& t = g_target;
    NV_MemWipe(&t, sizeof t);
    t.index = -1;
    DecodeLogRecord(main, &t.r);
    LogTextOf(t.r.company, sizeof t.r.company, t.company);
    LogTextOf(t.r.nsu, sizeof t.r.nsu, t.nsu);
    LogTextOf(t.r.date, sizeof t.r.date, t.mmdd);
    std::memcpy(Main(), main, kLogRecordSize);
    if (complement) std::memcpy(Complement(), complement, kLogComplementSize);
    else NV_MemWipe(Complement(), kLogComplementSize);
    t.withComplement = complement != nullptr;
    if (FindEstablishment(t.company, &t.index) && t.index >= 0 && t.index < Establishments().count) {
        t.entry = &Establishments().entries[t.index];
        SetCurrentEstablishment(t.index);
        // The terminal's confirmation as it came: its header, the day and the NSU.
        uint8_t* q = m.exchange.request;
        NV_MemWipe(q, sizeof m.exchange.request);
        StoreLe16(q, t.r.interfaceVersion);
        q[kPosHdrType] = 128;
        q[kPosHdrTransactionCode] = t.r.code;
        std::memcpy(q + kPosHdrTerminalId, main, 8);
        std::memcpy(q + kPosHdrTerminalNumber, t.r.terminalNumber, 3);
        q[kPosHdrNid] = t.r.nid;
        std::memcpy(q + kPosHdrCompanyCode, t.company, 8);
        StoreLe16(q + kPosVariableLengthOffset, 10);
        std::memcpy(q + kVariableDate, t.mmdd, 4);
        std::memcpy(q + kVariableNsu, t.nsu, 6);
        m.exchange.requestLength = kConfirmationLength;
        uint8_t message[kHostRequestMax];
        uint16_t length = 0;
        if (BuildConfirmation(message, sizeof message, &length)) {
            Statistics(ConfirmationMti(t.r.code, char(t.r.billPayment)));
            SendConfirmation(message, length);
            ActivateReceipt();
        }
        NV_MemWipe(message, sizeof message);
    }
    g_target = savedTarget;
    const EstablishmentTable& table = Establishments();
    SetCurrentEstablishment(savedCurrent && table.entries ? int32_t(savedCurrent - table.entries) : -1);
    std::memcpy(m.exchange.request, savedRequest, sizeof savedRequest);
    m.exchange.requestLength = savedLength;
    std::memcpy(Main(), savedMain, sizeof savedMain);
    std::memcpy(Complement(), savedComplement, sizeof savedComplement);
    NV_MemWipe(savedRequest, sizeof savedRequest);
    NV_MemWipe(savedMain, sizeof savedMain);
    NV_MemWipe(savedComplement, sizeof savedComplement);
}

void trata_confirmacao_pdv()
{
    if (!LoadTarget("trata_confirmacao_pdv")) return Finish();
    if (KeepWordUnderKeptMark(kLogStateFinished, "trata_confirmacao_pdv")) return Finish();
    if (KeepWordOfMarkedSale(kLogStateFinished, "trata_confirmacao_pdv")) return Finish();
    Target& t = g_target;
    if (IsOfflineOriginal()) {
        char reference[7];
        ReferenceNsu(reference);
        AnswerHooks().removePendingOffline(t.entry, reference);
        return Finish();
    }
    TakeEmvResults();
    if (UndoneBefore("trata_confirmacao_pdv")) return Finish();
    if (t.r.state == kLogStateAnswered || t.r.state == kLogStateOfflineStored) {
        CashBackRule();
        if (t.r.state == kLogStateOfflineStored) {
            g_hooks.sendOfflineNow(t.entry, t.nsu, t.mmdd);
            Statistics("0220");
        } else {
            StoreEmvResults();
            ConfirmApproved(kLogStateFinished, "Erro regrava confirmacao", true);
        }
    } else if (t.r.state == kLogStateFinished && t.r.code == 16 && t.HasEmv()) {
        FinishWithEmv();
    }
    if (IsCancellationCode(t.r.code)) CrashPoint(kKillCancellationConfirmed);
    Finish();
}

void trata_nao_confirmacao_pdv()
{
    if (!LoadTarget("trata_nao_confirmacao_pdv")) return Finish();
    if (KeepWordUnderKeptMark(kLogStateUndone, "trata_nao_confirmacao_pdv")) return Finish();
    if (KeepWordOfMarkedSale(kLogStateUndone, "trata_nao_confirmacao_pdv")) return Finish();
    Target& t = g_target;
    CorvanetModule& m = Module();
    TakeEmvResults();
    if (t.r.state == kLogStateFailed) {
        if (t.HasEmv()) FinishWithEmv();
        return Finish();
    }
    // The card ended the chip transaction: its EMV data is not kept.
    if (IsDpchipResult01(kPosHeaderSize)) t.dataLength = t.scriptLength = 0;

    const bool approved = ResponseIs("00");
    uint8_t newState = approved ? kLogStateUndone : kLogStateFinished;
    if (IsCreditOrCancellationCode(t.r.code)) {
        if (t.r.state != kLogStateFinished) return Finish();
        if (Complement()[kComplementCancelledCode] == kLogCodeOfflineApproved) {
            char reference[7];
            ReferenceNsu(reference);
            g_hooks.releasePendingOffline(t.entry, reference);
        }
        if (!approved && t.HasEmv()) {
            FinishWithEmv();
            return Finish();
        }
    } else if (t.r.state == kLogStateOfflineStored) {
        t.r.state = kLogStateOfflineNotConfirmed;
        if (!Rewrite("", "trata_nao_confirmacao_pdv", __LINE__)) {
            char text[96];
            std::snprintf(text, sizeof text, "Erro regrava offline nao confirmacao E:%.8s N:%.6s", t.company, t.nsu);
            Audit("trata_nao_confirmacao_pdv", __LINE__, text);
        }
        AnswerHooks().removePendingOffline(t.entry, t.nsu);
        return Finish();
    } else if (t.r.state != kLogStateAnswered) {
        if (t.r.state == kLogStateFinished && !approved && t.HasEmv()) FinishWithEmv();
        return Finish();
    }

    const char* vldisp = FindRequestField(m.exchange.request, m.exchange.requestLength, "VLDISP:", kPosHeaderSize);
    if (vldisp && std::memcmp(t.r.processingCode, "183000", 6) == 0) t.r.partialVoucher = 1;
    t.r.state = newState;
    EncodeLogRecord(t.r, Main());
    // Both message types (129 and 131) are the same non-confirmation. An offline-approved
    // transaction (code 131) reached the host as an advice with its chip results: neither they
    // nor a reversal go again.
    const bool offlineApproved = t.r.code == kLogCodeOfflineApproved;
    if (!offlineApproved) StoreEmvResults();
    // The reversal (of the record as it is about to be written, partial-voucher flag included)
    // goes on record before the record is rewritten as undone: a module stopped in between leaves
    // the sale waiting for its confirmation with its reversal in the log, which the start-up
    // recovery marks undone; a repeated non-confirmation records no second reversal.
    const bool reversed = approved && !offlineApproved;
    if (reversed) {
        RecordReversal();
        CrashPointOnceSent(kKillNotConfirmedReversalRecorded);
    }
    if (!Rewrite("Erro regrava nao-confirmacao", "trata_nao_confirmacao_pdv", __LINE__) && reversed)
        KeepUnwrittenUndo(t.company, t.nsu, t.mmdd);
    if (GivesOriginalBack(t.r.state, t.r.code)) {
        CrashPointOnceSent(kKillNotConfirmedRewritten);
        RestoreCancelled();
    }
    Finish();
}

void TrataConfirmacaoPendencia()
{
    if (!LoadTarget("TrataConfirmacaoPendencia")) return Finish();
    if (KeepWordUnderKeptMark(kLogStatePendingConfirmed, "TrataConfirmacaoPendencia")) return Finish();
    if (KeepWordOfMarkedSale(kLogStatePendingConfirmed, "TrataConfirmacaoPendencia")) return Finish();
    Target& t = g_target;
    const uint8_t s = t.r.state;
    if (s != kLogStateAnswered && s != kLogStateOfflineStored && s != kLogStatePendingConfirmed) return Finish();
    if (IsOfflineOriginal()) {
        char reference[7];
        ReferenceNsu(reference);
        AnswerHooks().removePendingOffline(t.entry, reference);
        return Finish();
    }
    if (s == kLogStateOfflineStored) {
        g_hooks.sendOfflineNow(t.entry, t.nsu, t.mmdd);
        Statistics("0220");
        return Finish();
    }
    if (UndoneBefore("TrataConfirmacaoPendencia")) return Finish();
    CashBackRule();
    ConfirmApproved(kLogStatePendingConfirmed, "Erro regrava confirmacao[2]", false);
    Finish();
}

void TrataNaoConfirmacaoPendencia()
{
    if (!LoadTarget("TrataNaoConfirmacaoPendencia")) return Finish();
    if (KeepWordUnderKeptMark(kLogStatePendingNotConfirmed, "TrataNaoConfirmacaoPendencia")) return Finish();
    if (KeepWordOfMarkedSale(kLogStatePendingNotConfirmed, "TrataNaoConfirmacaoPendencia")) return Finish();
    Target& t = g_target;
    const uint8_t s = t.r.state;
    if (IsCreditOrCancellationCode(t.r.code)) {
        if (s != kLogStateFinished) return Finish();
        if (Complement()[kComplementCancelledCode] == kLogCodeOfflineApproved) {
            char reference[7];
            ReferenceNsu(reference);
            g_hooks.releasePendingOffline(t.entry, reference);
        }
    } else if (s != kLogStateAnswered && s != kLogStateOfflineStored && s != kLogStatePendingNotConfirmed) {
        return Finish();
    }
    if (s == kLogStateOfflineStored) {
        t.r.state = kLogStateOfflineNotConfirmed;
        if (!Rewrite("", "TrataNaoConfirmacaoPendencia", __LINE__)) {
            char text[96];
            std::snprintf(text, sizeof text, "Erro regrava offline nao confirmacao E:%.8s N:%.6s", t.company, t.nsu);
            Audit("TrataNaoConfirmacaoPendencia", __LINE__, text);
        }
        AnswerHooks().removePendingOffline(t.entry, t.nsu);
        return Finish();
    }
    // A repeated pending non-confirmation: the first one recorded the reversal, which its retry
    // table carries to the host; a second would be a second reversal of the same transaction.
    if (s == kLogStatePendingNotConfirmed) return Finish();
    // Only what the host approved is reversed: a denied credit or cancellation (state 4 with
    // another response) has no authorisation to undo, as for the plain non-confirmation. The
    // reversal goes on record before the record is marked 134: a module stopped in between
    // leaves the record waiting with its reversal in the log: the start-up recovery marks it
    // undone, and the terminal's repeated message records no second reversal.
    const bool reversed = !IsCreditOrCancellationCode(t.r.code) || ResponseIs("00");
    if (reversed) {
        RecordReversal();
        CrashPointOnceSent(kKillPendingReversalRecorded);
    }
    t.r.state = kLogStatePendingNotConfirmed;
    if (!Rewrite("Erro regrava nao confirmacao[2]", "TrataNaoConfirmacaoPendencia", __LINE__) && reversed)
        KeepUnwrittenUndo(t.company, t.nsu, t.mmdd);
    // Every cancellation given up gives back the transaction it marks, as its non-confirmation does.
    if (GivesOriginalBack(t.r.state, t.r.code)) {
        CrashPointOnceSent(kKillPendingRewritten);
        RestoreCancelled();
    }
    Finish();
}
