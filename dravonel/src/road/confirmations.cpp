// confirmations.cpp - confirmations and pending transactions of a terminal (see
// confirmations.h).
#include "confirmations.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "audit.h"
#include "aux_routines.h"
#include "chip_results.h"
#include "context.h"
#include "crash_point.h"
#include "crash_points.h"
#include "transaction_log.h"
#include "utilities.h"
#include "company_opening.h"
#include "console_status.h"
#include "exchange_expiry.h"
#include "../messages/field_builders.h"
#include "../messages/montamsg.h"
#include "nv_memory.h"
#include "pdv_reception.h"
#include "trace_routing.h"
#include "kept_outcomes.h"
#include "kept_requests.h"
#include "last_requests.h"

namespace {

const char kTraceId[] = "tvodravo";
constexpr uint8_t kFatalLogWrite = 5;

// The logged transaction a request names: company code, NSU and log date (MMDD).
struct LoggedKey {
    char company[9] = {};
    char nsu[7] = {};
    char mmdd[5] = {};
};

// The key of the request in hand: the NSU as sent (variable part 4-9) or normalized.
LoggedKey RequestKey(bool normalize)
{
    const uint8_t* r = Bank().request;
    LoggedKey k;
    std::memcpy(k.company, r + kReqCompany, 8);
    std::memcpy(k.mmdd, r + kReqHeaderSize, 4);
    char sent[7] = {};
    std::memcpy(sent, r + kReqHeaderSize + 4, 6);
    if (normalize) normalize_nsu(sent, k.nsu);
    else std::memcpy(k.nsu, sent, sizeof sent);
    return k;
}

// The company of the request in hand, found or opened, becomes the current one: false when it
// can be neither.
bool TakeRequestCompany()
{
    BankModule& b = Bank();
    int32_t index = -1;
    if (!find_company_entry(reinterpret_cast<const char*>(b.request + kReqCompany), &index) &&
        !abre_pdv(&index, nullptr))
        return false;
    if (!b.companies || index < 0 || index >= b.companyCount) return false;
    CompanyTableEntry& company = b.companies[index];
    b.currentCompany = &company;
    if (company.cnf) std::memcpy(b.currentCnf, company.cnf, kCompanyCnfSize);
    else std::memset(b.currentCnf, 0, sizeof b.currentCnf);
    std::memset(b.currentNetworkCode, 0, sizeof b.currentNetworkCode);
    std::memcpy(b.currentNetworkCode, company.networkCode, sizeof b.currentNetworkCode);
    return true;
}

bool TextIs(const uint8_t* record, size_t offset, const char* text)
{
    return std::memcmp(record + offset, text, std::strlen(text)) == 0;
}

void Rewrite(const LoggedKey& k, uint8_t* main, uint8_t* complement)
{
    if (write_log_record(k.company, main, complement, k.nsu, k.mmdd) != 0) FatalErrorExit(kFatalLogWrite);
}

// The confirmation of the request's record into the host message buffer: 0 or the build error.
uint16_t BuildConfirmation(const uint8_t* main)
{
    char pc[7] = {};
    std::memcpy(pc, main + kLogProcessingCode, 6);
    return monta_msg_confirmacao(main[kLogTrnCode], Bank().hostRequest, pc);
}

void SendConfirmation(const char* routing)
{
    BankModule& b = Bank();
    send_host_message(1, routing, b.hostRequest, host_message_length());
}

// The original a cancellation names, looked up before the cancellation's record is written.
struct OriginalOf {
    bool cancellation = false;  // the record is a cancellation
    LogFind find = LogFind::NotFound;
    uint8_t main[kBankMainRecordSize] = {};
    uint8_t complement[kBankComplementSize] = {};
    char ddmm[5] = {};
    ~OriginalOf()
    {
        NV_MemWipe(main, sizeof main);
        NV_MemWipe(complement, sizeof complement);
    }
};

// The request in hand could not be acted on for a log that could not be searched or read: it is
// kept and handed again to its handler at the next passes; the terminal gets no reply, as the
// protocol answers none to these messages.
void KeepRequest(int cause, const char* what, const char* function)
{
    const BankModule& b = Bank();
    if (!b.savedCompany[0] || b.requestLength < kReqHeaderSize) {
        keep_request_for_retry(b.request, b.requestLength, cause, what, function);
        return;
    }
    // Kept as its terminal sent it: handed again, it is mapped again.
    uint8_t sent[sizeof b.request];
    std::memcpy(sent, b.request, b.requestLength);
    std::memcpy(sent + kReqCompany, b.savedCompany, 8);
    keep_request_for_retry(sent, b.requestLength, cause, what, function);
    NV_MemWipe(sent, b.requestLength);
}

// Looks up the original of the request's record when it is a cancellation. False when the log
// could not be searched: nothing is written or sent, and the request is kept for the next pass.
// A cancellation that names itself has no original to find.
bool LookUpOriginal(const char* company, const uint8_t* main, OriginalOf* o, const char* function)
{
    o->cancellation = is_cancellation_record(main);
    if (!o->cancellation) return true;
    if (std::memcmp(main + kLogOriginalNsu, main + kLogHostNsu, 9) == 0 &&
        std::memcmp(main + kLogOriginalDate, main + kLogDate, 4) == 0)
        return true;
    char original[10] = {};
    std::memcpy(original, main + kLogOriginalNsu, 9);
    char nsu9[24];
    std::snprintf(nsu9, sizeof nsu9, "%09lld", std::atoll(original) % 1000000000LL);
    std::memcpy(o->ddmm, main + kLogOriginalDate, 4);
    int cause = 0;
    o->find = FindLoggedTransaction(company, o->main, o->complement, nsu9, o->ddmm, &cause);
    if (o->find != LogFind::Failed) return true;
    KeepRequest(cause, "na procura na LOG: confirmacao do cancelamento nao tratada", function);
    return false;
}

// A confirmed cancellation marks its original (state 135). False when the confirmation must not
// go: the cancellation names itself as its original, or the original is not in the log. written:
// whether the mark reached the log.
bool MarkOriginal(const LoggedKey& cancellation, OriginalOf* o, bool failureIsFatal, bool* written = nullptr)
{
    const char* company = cancellation.company;
    if (!o->cancellation) return true;
    if (o->find != LogFind::Found) return false;
    o->main[kLogState] = kTrnOriginalOfCancellation;
    note_marked_by(o->complement, cancellation.nsu, cancellation.mmdd);
    LoggedKey k;
    std::memcpy(k.company, company, 8);
    std::memcpy(k.nsu, o->main + kLogNsu, 6);
    const char mmdd[5] = {o->ddmm[2], o->ddmm[3], o->ddmm[0], o->ddmm[1], 0};
    std::memcpy(k.mmdd, mmdd, sizeof mmdd);
    const int rc = write_log_record(k.company, o->main, o->complement, k.nsu, k.mmdd);
    if (rc != 0 && failureIsFatal) FatalErrorExit(kFatalLogWrite);
    if (written) {
        // The mark drops the card copy the sale kept under the mark of a cancellation awaiting its
        // confirmation. Its state does not change: a rewrite whose complement did not go reads as
        // done. The record is read again to see the copy gone; one that lingers is no mark written.
        *written = rc == 0;
        if (rc == 0 && card_copy_kept(o->complement)) {
            LogRecordPair now;
            *written = read_log_record(k.company, now.main, now.complement, k.nsu, k.mmdd) == 0 &&
                       !card_copy_kept(now.complement);
            NV_MemWipe(&now, sizeof now);
        }
    }
    return true;
}

// The cancellation in hand (its key and main record) is about to be written confirmed (state) and
// its original marked for good, the card copy its mark kept dropped. Kept first (journaled) as an
// approved cancellation to write with that state: a stop or a log failure between the two writes
// leaves the mark for the passes to settle, not a sale still marked with its copy beside a
// confirmed cancellation (which reads as a cancellation that may yet end reversed, so that the
// sale's own confirmation would go to the host). False when nothing was kept (no original to mark).
bool KeepConfirmedCancellation(const LoggedKey& k, const uint8_t* main, const OriginalOf& o, uint8_t state)
{
    char nsu9[10], ddmm[5];
    if (!o.cancellation || o.find != LogFind::Found || !cancelled_original_of(main, nsu9, ddmm)) return false;
    char terminal[9] = {};
    std::memcpy(terminal, main + kLogTerminalId, 8);
    // An approval of it still kept (its write reported failed though it landed) gives way to this.
    forget_kept_outcome(k.company, k.nsu, k.mmdd);
    keep_approved_cancellation(k.company, k.nsu, k.mmdd, terminal, state, nsu9, ddmm);
    return true;
}

// What is audited when the record a request names cannot be read (nothing without a text).
struct ReadFailureAudit {
    char kind = 0;
    const char* text = nullptr;
    const char* function = nullptr;
    int line = 0;
};

// A word (a confirmation, a non-confirmation, a pending transaction's request) about a request
// its terminal's extended warranty handled for another company comes under the company the
// terminal sends, as its words carry no "GAREST:1". When that company does not hold the record and
// the terminal's last request is the one the word names (its day and NSU), logged under another
// company, the word is handled for that company as a mapped request is: the terminal's code saved,
// the request's taking the other's. False when the word stays as it came.
bool TakeLastRequestCompany(const LoggedKey& k)
{
    BankModule& b = Bank();
    if (b.savedCompany[0]) return false;
    char terminal[9] = {};
    std::memcpy(terminal, b.request + kReqTerminalId, 8);
    LastRequest last;
    if (!last_request_of(k.company, terminal, &last) || !last.logCompany[0] ||
        std::memcmp(last.logCompany, k.company, 8) == 0 || std::memcmp(last.mmdd, k.mmdd, 4) != 0 ||
        std::memcmp(last.nsu, k.nsu, 6) != 0)
        return false;
    std::memcpy(b.savedCompany, b.request + kReqCompany, 8);
    b.savedCompany[8] = '\0';
    std::memcpy(b.request + kReqCompany, last.logCompany, 8);
    return true;
}

// Takes the request's company and reads the record the request names (its key into k) into the
// request-side log buffers. False when the company cannot be taken or the record not read.
bool ReadRequestRecord(bool normalize, LoggedKey* k, const ReadFailureAudit& audit = {})
{
    LogRecordPair& log = Bank().requestLog;
    *k = RequestKey(normalize);
    const bool taken = TakeRequestCompany();
    int read = taken ? read_log_record(k->company, log.main, log.complement, k->nsu, k->mmdd) : 0;
    if ((!taken || log_record_missing(read)) && TakeLastRequestCompany(*k)) {
        if (!TakeRequestCompany()) return false;
        *k = RequestKey(normalize);
        read = read_log_record(k->company, log.main, log.complement, k->nsu, k->mmdd);
    } else if (!taken) {
        return false;
    }
    if (read == 0) return true;
    if (log_record_missing(read)) {
        if (audit.text) WriteAuditText(audit.kind, audit.text, kTraceId, audit.function, __FILE__, audit.line);
        return false;
    }
    // A failed read is no missing record. The terminal's messages about a pending transaction
    // take no reply and are not sent again: each is kept for the next pass (a non-confirmation or
    // a pending reversal lost here would leave an approved sale pending for good).
    const uint8_t type = Bank().request[kReqMessageType];
    if (type == kPdvConfirmation || type == kPdvConfirmationAlt || type == kPdvPendingResend ||
        type == kPdvNonConfirmation || type == kPdvNonConfirmationAlt || type == kPdvPendingReversal) {
        KeepRequest(read, "na leitura da LOG: transacao nao tratada", audit.function ? audit.function : __func__);
        return false;
    }
    char text[112];
    std::snprintf(text, sizeof text, "Erro %d na leitura da LOG: transacao nao tratada (E:%.8s NSU:%.6s)", read,
                  k->company, k->nsu);
    WriteAuditText(audit.kind, text, kTraceId, audit.function ? audit.function : __func__, __FILE__, __LINE__);
    return false;
}

// A sale that was reversed or cancelled (time-out, undo, non-confirmation, reversal on request, a
// later cancellation) while its terminal held it approved.
bool ReversedOrCancelled(uint8_t state)
{
    return state == kTrnTimedOut || state == kTrnCancelled || state == kTrnReversedOnRequest ||
           state == kTrnOriginalOfCancellation;
}

// The state still to write of a record approved on record (its key k, its main record) whose
// reversal is owed with it: its terminal gave it up first (a 129, a 135 or an undo whose write the
// log did not take), and that word stands: a later one changes nothing. 0 when none is owed.
uint8_t OwedMarkOf(const LoggedKey& k, const uint8_t* main)
{
    return main[kLogState] == kTrnApproved ? owed_mark_of(k.company, k.nsu, k.mmdd) : 0;
}

// A terminal confirms a sale that no longer stands: nothing goes to the host, and the audit trail
// and the operator hear of it once, with the terminal, the NSU and the amount (the merchant may
// hold a receipt of it).
void TellConfirmationOfEndedSale(const char* function, const uint8_t* main)
{
    char amount[kFormatAmountOutSize] = {};
    char digits[13] = {};
    std::memcpy(digits, main + kLogAmount, 12);
    if (FormatAmount(digits, amount, sizeof amount) != 0) std::snprintf(amount, sizeof amount, "%s", "?");
    char text[160];
    std::snprintf(text, sizeof text, "Confirmacao de transacao desfeita ou cancelada (PDV:%.8s NSU:%.6s Valor:%s Estado:%u)",
                  reinterpret_cast<const char*>(main + kLogTerminalId), reinterpret_cast<const char*>(main + kLogNsu),
                  amount, unsigned(main[kLogState]));
    WriteAuditAndMessage(kTraceId, function, __FILE__, __LINE__, text);
}

// The cancellation a sale's mark names (its complement given) is on record confirmed, with no undo
// of its own to come (a cancellation by reference confirmed, or its confirmation sent again): the
// mark holds for good, and only the copy it kept is still to drop (the passes do it).
bool MarkHeldForGood(const char* company, const uint8_t* comp)
{
    char nsu[7] = {}, mmdd[5] = {};
    std::memcpy(nsu, comp + kCompMarkedBy, 6);
    std::memcpy(mmdd, comp + kCompMarkedBy + 6, 4);
    if (!nsu[0]) return false;
    LogRecordPair c;
    const bool held = read_log_record(company, c.main, c.complement, nsu, mmdd) == 0 &&
                      (c.main[kLogState] == kTrnFinished || c.main[kLogState] == kTrnConfirmationResent) &&
                      TextIs(c.main, kLogResponseCode, "00") && !ends_at_its_answer(c.main[kLogTrnCode]);
    NV_MemWipe(&c, sizeof c);
    return held;
}

// A sale marked cancelled while it awaited its confirmation keeps its card copy under the mark: the
// cancellation that marked it still awaits its own confirmation and may end reversed, giving the
// sale back. The terminal's confirmation of the sale is then the sale's own: its 0202 goes, built
// as for the sale before the mark, and the mark is rewritten without the copy (the sale stays
// 135), so that a give-back puts it back confirmed (4) and a confirmed cancellation leaves it
// cancelled. The terminal's resend of its confirmation (134) is the same confirmation. Nothing goes
// before the record says so; a rewrite the log does not take keeps the request for the next
// passes. routing is the 0202's (null: the terminal's own). False when the record is no such sale.
bool ConfirmMarkedSale(const LoggedKey& k, uint8_t* main, uint8_t* comp, const char* routing = nullptr,
                       const char* function = "trata_confirmacao_pdv")
{
    if (main[kLogState] != kTrnOriginalOfCancellation || !card_copy_kept(comp) ||
        TextIs(main, kLogProcessingCode, "000001") || !TextIs(main, kLogResponseCode, "00"))
        return false;
    // Its terminal gave it up first (kept on the sale): that word stands.
    if (word_kept_for(k.company, k.nsu, k.mmdd)) return false;
    if (MarkHeldForGood(k.company, comp)) return false;
    BankModule& b = Bank();
    read_chip_results(b.request, sizeof b.request);
    main[kLogState] = kTrnApproved;
    restore_card_number(main, comp);
    const bool built = BuildConfirmation(main) == kIsoOk;
    main[kLogState] = kTrnOriginalOfCancellation;
    if (!built) return true;
    int rc = write_log_record(k.company, main, comp, k.nsu, k.mmdd);
    if (rc == 0) {
        // The state does not change: a rewrite whose complement did not go reads as done. The
        // record is read again to see the copy gone.
        LogRecordPair now;
        rc = read_log_record(k.company, now.main, now.complement, k.nsu, k.mmdd);
        if (rc == 0 && card_copy_kept(now.complement)) rc = -1;
        NV_MemWipe(&now, sizeof now);
    }
    if (rc != 0) {
        KeepRequest(rc, "na gravacao da LOG: confirmacao nao tratada", function);
        return true;
    }
    CrashPoint(kCrashConfirmationRecorded);
    char own[kHostRoutingLength + 1] = {};
    std::memcpy(own, main + kLogTerminalId, kHostRoutingLength);
    SendConfirmation(routing ? routing : own);
    CrashPoint(kCrashConfirmationSent);
    return true;
}

// A pending transaction the request names, approved or already given this mark: act on it (false
// leaves it as it is), then mark it and rewrite it. True when it was marked. A failed rewrite is
// not fatal here: nothing follows it (no 0202 goes before the record says so), and the request is
// kept for the next passes, as for a log that cannot be read.
bool MarkPendingRecord(uint8_t mark, LoggedKey* k,
                       const std::function<bool(const LoggedKey& k, const uint8_t* main)>& act)
{
    if (!ReadRequestRecord(true, k)) return false;
    LogRecordPair& log = Bank().requestLog;
    if (mark == kTrnConfirmationResent) {
        if (const uint8_t owed = OwedMarkOf(*k, log.main)) {
            log.main[kLogState] = owed;
            TellConfirmationOfEndedSale("resend_pending_transaction", log.main);
            return false;
        }
    }
    const uint8_t state = log.main[kLogState];
    if (mark == kTrnConfirmationResent && ReversedOrCancelled(state)) {
        char routing[kHostRoutingLength + 1];
        std::snprintf(routing, sizeof routing, "00%.6s", k->nsu);
        if (!ConfirmMarkedSale(*k, log.main, log.complement, routing, "resend_pending_transaction"))
            TellConfirmationOfEndedSale("resend_pending_transaction", log.main);
        return false;
    }
    if ((state != mark && state != kTrnApproved) || !act(*k, log.main)) return false;
    log.main[kLogState] = mark;
    const int rc = write_log_record(k->company, log.main, log.complement, k->nsu, k->mmdd);
    if (rc == 0) return true;
    KeepRequest(rc, "na gravacao da LOG: transacao pendente nao tratada", "resend_pending_transaction");
    return false;
}

}  // namespace

int is_cancellation_record(const uint8_t* main)
{
    const uint8_t code = main[kLogTrnCode];
    return TextIs(main, kLogProcessingCode, "900020") || code == '#' || code == '6' || code == '7' || code == ':';
}

void trata_confirmacao_pdv()
{
    LoggedKey k;
    if (!ReadRequestRecord(false, &k, {'1', "Erro na leitura da LOG * 1 *", __func__, __LINE__})) return;
    BankModule& b = Bank();
    uint8_t* main = b.requestLog.main;
    uint8_t* comp = b.requestLog.complement;
    if (ReversedOrCancelled(main[kLogState])) {
        if (!ConfirmMarkedSale(k, main, comp)) TellConfirmationOfEndedSale(__func__, main);
        return;
    }
    if (const uint8_t owed = OwedMarkOf(k, main)) {
        main[kLogState] = owed;
        TellConfirmationOfEndedSale(__func__, main);
        return;
    }
    if (main[kLogState] != kTrnApproved || TextIs(main, kLogProcessingCode, "000001") ||
        !TextIs(main, kLogResponseCode, "00"))
        return;
    read_chip_results(b.request, sizeof b.request);
    if (BuildConfirmation(main) != kIsoOk) return;
    OriginalOf original;
    if (!LookUpOriginal(k.company, main, &original, __func__)) return;
    const bool kept = KeepConfirmedCancellation(k, main, original, kTrnFinished);
    main[kLogState] = kTrnFinished;
    Rewrite(k, main, comp);
    CrashPoint(kCrashConfirmationRecorded);
    // A mark the log did not take stays kept: the passes settle it.
    bool written = false;
    const bool marked = MarkOriginal(k, &original, true, &written);
    if (kept && written) forget_kept_outcome(k.company, k.nsu, k.mmdd);
    if (!marked) return;
    char routing[kHostRoutingLength + 1] = {};
    std::memcpy(routing, main + kLogTerminalId, kHostRoutingLength);
    SendConfirmation(routing);
    CrashPoint(kCrashConfirmationSent);
}

void trata_nao_confirmacao_pdv()
{
    LoggedKey k;
    if (!ReadRequestRecord(false, &k, {'1', "Erro na leitura da LOG * 2 *", __func__, __LINE__})) return;
    BankModule& b = Bank();
    uint8_t* main = b.requestLog.main;
    uint8_t* comp = b.requestLog.complement;
    // Marked by a cancellation awaiting its own confirmation: kept, done when that one ends.
    if (keep_word_of_marked_sale(k.company, k.nsu, k.mmdd, main, comp, kTrnCancelled)) return;
    if (main[kLogState] != kTrnApproved || OwedMarkOf(k, main)) return;
    read_chip_results(b.request, sizeof b.request);
    if (!TextIs(main, kLogResponseCode, "00")) {
        main[kLogState] = kTrnFinished;
        Rewrite(k, main, comp);
        return;
    }
    RequestContext& c = b.context;
    if (c.chipFlag == 1 && std::atoi(c.chipDecision) == 1) {
        // The card refused at the end: the host hears it through the confirmation.
        c.nonConfirmation = 1;
        if (BuildConfirmation(main) != kIsoOk) return;
        char routing[kHostRoutingLength + 1] = {};
        std::memcpy(routing, main + kLogTerminalId, kHostRoutingLength);
        // Written cancelled with its card copy before the 0202 goes, as a reversal's record is: a
        // 0202 the link does not take is owed, and a stop leaves the record owing its reversal.
        const uint16_t length = host_message_length();
        uint8_t frame[kBankHostBufferSize];
        std::memcpy(frame, b.hostRequest, length);
        MessageFieldList fields;
        GetMessageFieldList(1, &fields);
        main[kLogState] = kTrnCancelled;
        // A cancellation reported not completed gives back the original its approval marked.
        keep_give_back(main, k.mmdd);
        Rewrite(k, main, comp);
        give_back_original(main, k.mmdd);
        if (send_host_message_quiet(1, routing, b.hostRequest, length)) {
            // No reversal follows: the card copy kept for one goes.
            drop_card_copy(comp);
            Rewrite(k, main, comp);
        } else if (!owe_confirmation(k.company, k.nsu, k.mmdd, routing, routing, frame, length, fields)) {
            owe_reversal(__func__, k.company, routing, k.nsu, k.mmdd);
        }
        NV_MemWipe(frame, length);
        return;
    }
    // Written cancelled before its reversal goes; a reversal that cannot go now is owed, the
    // record staying cancelled with its card copy (the terminal asks no more).
    if (mark_then_reverse(k.company, k.nsu, k.mmdd, main, comp, kTrnCancelled, kCrashNonConfirmationRecorded) < 0)
        FatalErrorExit(kFatalLogWrite);
}

void resend_pending_transaction()
{
    LoggedKey k;
    // The confirmation's complement fields come from the transaction's own complement.
    OriginalOf original;
    bool kept = false;
    const bool built = MarkPendingRecord(kTrnConfirmationResent, &k, [&](const LoggedKey& key, const uint8_t* main) {
        if (BuildConfirmation(main) != kIsoOk ||
            !LookUpOriginal(key.company, main, &original, "resend_pending_transaction"))
            return false;
        kept = KeepConfirmedCancellation(key, main, original, kTrnConfirmationResent);
        return true;
    });
    if (!built) return;
    // A mark the log did not take stays kept: the passes settle it.
    bool written = false;
    const bool marked = MarkOriginal(k, &original, false, &written);
    if (kept && written) forget_kept_outcome(k.company, k.nsu, k.mmdd);
    if (!marked) return;
    char routing[kHostRoutingLength + 1];
    std::snprintf(routing, sizeof routing, "00%.6s", k.nsu);
    SendConfirmation(routing);
}

void reverse_pending_transaction()
{
    LoggedKey k;
    if (!ReadRequestRecord(true, &k)) return;
    LogRecordPair& log = Bank().requestLog;
    const uint8_t state = log.main[kLogState];
    if (OwedMarkOf(k, log.main)) return;
    if (state != kTrnReversedOnRequest && state != kTrnApproved) {
        // Marked by a cancellation awaiting its own confirmation: kept, done when that one ends.
        keep_word_of_marked_sale(k.company, k.nsu, k.mmdd, log.main, log.complement, kTrnReversedOnRequest);
        return;
    }
    // Written reversed before its reversal goes, as a non-confirmed sale is written cancelled; the
    // reversal is owed when it cannot go now, or when the mark cannot be written.
    mark_then_reverse(k.company, k.nsu, k.mmdd, log.main, log.complement, kTrnReversedOnRequest,
                      kCrashPendingReversalRecorded, true);
}
