// transaction_undo.cpp - undo requests: the queueing road of TrataTrnDesfazimento, the consumer
// "ConsomeFilaDesfaz", ProcuraTrnDesfazimento and the electronic-undo record.
#include "transaction_undo.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "audit.h"
#include "cancel_marks.h"
#include "company_entry.h"
#include "console_status.h"
#include "crash_point.h"
#include "corvanet_module.h"
#include "log_recovery.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "nv_time.h"
#include "pos_confirmation.h"
#include "pos_intake.h"
#include "pos_reply.h"
#include "request_routing.h"
#include "reversal_hooks.h"
#include "reversals.h"
#include "routing_tables.h"
#include "service_utilities.h"
#include "terminal_trn_table.h"
#include "trace_routing.h"
#include "transaction_log_record.h"
#include "undo_reach.h"

namespace {

const char kAuditId[] = "corvanet/desfaz";

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

bool IsCodeText(const char* code, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const char c = code[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

bool CompanyCodeReady(const PosMessageHeader& header)
{
    return IsCodeText(header.companyCode, sizeof header.companyCode);
}

bool EstablishmentReady(const PosMessageHeader& header);
bool UndoKnownTransaction(const PosMessageHeader& header);

const UndoIntakeHooks kDefaultIntake = {EstablishmentReady, UndoKnownTransaction};
UndoIntakeHooks g_intake = kDefaultIntake;

// Sends a short reply (result, and a display item when text is given) built from a header.
void ShortReply(const uint8_t* header, uint8_t result, const char* text)
{
    uint16_t length = 0;
    BuildShortReply(header, Module().exchange.reply, result, text, &length);
    SendReply(length);
}

// The standard reply (display text and response code) built from a header (module mutex held).
void ReplyFromHeader(const uint8_t* header, uint8_t result, const char* text, const char* code)
{
    PosExchangeBuffers& x = Module().exchange;
    if (header != x.request) {
        NV_MemWipe(x.request, sizeof x.request);
        std::memcpy(x.request, header, kPosHeaderSize);
    }
    StoreLe16(x.request + kPosVariableLengthOffset, 0);
    x.requestLength = kPosHeaderSize;
    uint16_t length = 0;
    BuildPosReply(x, result, text, code, &length);
    SendReply(length);
}

// The terminal's last transaction in the log: the newest record of the header's terminal id and
// company code that is a transaction of the terminal (undo_reach.h: not an opening, a table-load
// block, a reversal or an undo record), in the day files of the company of the date.
// True with the search left open on it (for the rewrite).
bool FindInDay(const PosMessageHeader& header, const char* mmdd, LogSearchHandle** search, uint8_t* main,
               uint8_t* complement)
{
    char company[9];
    std::memcpy(company, header.companyCode, 8);
    company[8] = '\0';
    if (IniciaProcuraRegistroLog(search, mmdd, company, 1) != 0) return false;
    for (;;) {
        NV_MemWipe(complement, kLogComplementSize);
        const int rc = LeProcuraRegistroLog(*search, main, complement);
        if (rc == 2) break;
        if (rc != 0) {
            if (!(*search)->mainFile && !(*search)->pending) break;
            continue;
        }
        if (!IsTerminalsTransaction(main[kLogOffsetCode])) continue;
        if (std::memcmp(main, header.terminalId, sizeof header.terminalId) == 0 &&
            std::memcmp(main + 185, header.companyCode, sizeof header.companyCode) == 0)
            return true;
    }
    FinalizaProcuraRegistroLog(search);
    NV_MemWipe(main, kLogRecordSize);
    NV_MemWipe(complement, kLogComplementSize);
    return false;
}

// The terminal's last transaction in today's log, else yesterday's; startUpReach: then in the
// other days the start-up reached (a stop of days: the last run's days, and those a start cut
// short left), in the order it walked them.
bool FindUndoTarget(const PosMessageHeader& header, LogSearchHandle** search, uint8_t* main, uint8_t* complement,
                    bool startUpReach = false)
{
    if (!CompanyCodeReady(header)) return false;
    char date[9] = "";
    char today[5], yesterday[5];
    if (!NV_TimeFormatNow(date, sizeof date, 0, "%m/%d/%y") || !SearchDatesOf(date, today, yesterday)) return false;
    if (FindInDay(header, today, search, main, complement) || FindInDay(header, yesterday, search, main, complement))
        return true;
    if (!startUpReach) return false;
    for (const std::string& day : RecoveryReach())
        if (day != today && day != yesterday && FindInDay(header, day.c_str(), search, main, complement)) return true;
    return false;
}

void RestoreCancelledTransaction(const TransactionLogRecord& undone, const uint8_t* complement);

// The record found by the search, read again under the module mutex: between the search and the
// mutex a confirmation or an answer may have moved it on, and the undo must act on its state as
// it is now. A record that cannot be read again is taken as the search found it.
void RefreshFoundRecord(uint8_t* main, uint8_t* complement)
{
    char nsu[7], company[9], date[5];
    TransactionLogRecord r;
    DecodeLogRecord(main, &r);
    LogTextOf(r.nsu, sizeof r.nsu, nsu);
    LogTextOf(r.company, sizeof r.company, company);
    LogTextOf(r.date, sizeof r.date, date);
    NV_MemWipe(&r, sizeof r);
    uint8_t freshMain[kLogRecordSize];
    uint8_t freshComplement[kLogComplementSize];
    std::memcpy(freshComplement, complement, sizeof freshComplement);
    if (ReadTerminalLog(company, freshMain, freshComplement, nsu, date) == 0 &&
        std::memcmp(freshMain, main, kPosTerminalIdSize) == 0 &&
        std::memcmp(freshMain + kLogOffsetNsu, main + kLogOffsetNsu, 6) == 0) {
        std::memcpy(main, freshMain, sizeof freshMain);
        std::memcpy(complement, freshComplement, sizeof freshComplement);
    }
    NV_MemWipe(freshMain, sizeof freshMain);
    NV_MemWipe(freshComplement, sizeof freshComplement);
}

// True when the day file of the company holds the electronic-undo record of the transaction: a
// record of code 0x81 of the same terminal and module whose authorisation field holds its NSU.
bool UndoRecordInDay(const TransactionLogRecord& undone, const char* mmdd)
{
    char company[9], nsu[7];
    LogTextOf(undone.company, sizeof undone.company, company);
    LogTextOf(undone.nsu, sizeof undone.nsu, nsu);
    LogSearchHandle* search = nullptr;
    if (IniciaProcuraRegistroLog(&search, mmdd, company, 1) != 0) return false;
    uint8_t main[kLogRecordSize];
    bool found = false;
    while (!found) {
        const int rc = LeProcuraRegistroLog(search, main, nullptr);
        if (rc == 2) break;
        if (rc != 0) {
            if (!search->mainFile && !search->pending) break;
            continue;
        }
        if (main[kLogOffsetCode] != kLogCodeElectronicUndo || main[kLogOffsetModuleId] != undone.moduleId ||
            std::memcmp(main, undone.terminalId, kPosTerminalIdSize) != 0)
            continue;
        char authorisation[16];
        LogTextOf(reinterpret_cast<const char*>(main + kLogOffsetAuthorisation), sizeof undone.authorisation,
                  authorisation);
        found = std::strcmp(authorisation, nsu) == 0;
    }
    FinalizaProcuraRegistroLog(&search);
    NV_MemWipe(main, sizeof main);
    return found;
}

// The electronic-undo record of the transaction is in the log: in the file of the transaction's
// day or of today (where an undo of yesterday's transaction puts it).
bool HasElectronicUndoRecord(const TransactionLogRecord& undone)
{
    char day[5];
    LogTextOf(undone.date, sizeof undone.date, day);
    if (day[0] && UndoRecordInDay(undone, day)) return true;
    char date[9] = "";
    char today[5], yesterday[5];
    if (!NV_TimeFormatNow(date, sizeof date, 0, "%m/%d/%y") || !SearchDatesOf(date, today, yesterday)) return false;
    return std::strcmp(today, day) != 0 && UndoRecordInDay(undone, today);
}

// The found record of a matching undo (module mutex held). What the undo changes is on disk
// before the terminal hears "done": the reversal, then the electronic-undo record of a credit or
// cancellation, then the record rewritten as undone, and only then the reply. A module that dies
// on the way leaves a state that the terminal's repeated undo completes: a credit still in state
// 4 whose undo record exists is only rewritten; one already undone whose undo record is missing
// (left so by a run that wrote in the older order) gets it. Without a search the record is
// rewritten by its NSU.
//
// Only what the host approved is undone: a credit or cancellation in state 4 whose answer was a
// refusal has nothing to reverse, and gets the bare reply like any other state. A record in state
// 6 is left as it is: a non-confirmation leaves it so (its reversal recorded), and so does the
// start-up recovery of an undo that a stop cut short after its reversal. On disk the two differ
// only by the electronic-undo record, which the non-confirmation never writes and the undo writes
// right after its reversal; with it the undo was under way and its reversal stands, without it
// the record may be a non-confirmed one, which an undo must not turn into an undo. Either way the
// reversal is on record once and the terminal hears "done".
void UndoFoundTransaction(const uint8_t* item, LogSearchHandle* search, uint8_t* main, uint8_t* complement)
{
    TransactionLogRecord r;
    DecodeLogRecord(main, &r);
    {
        // A confirmation whose state write failed stands as written until the pass writes it.
        char keyNsu[7], keyCompany[9], keyDate[5];
        LogTextOf(r.nsu, sizeof r.nsu, keyNsu);
        LogTextOf(r.company, sizeof r.company, keyCompany);
        LogTextOf(r.date, sizeof r.date, keyDate);
        if (ApplyUnwrittenConfirmation(keyCompany, keyNsu, keyDate, main)) DecodeLogRecord(main, &r);
        // A cancellation approved while the log could not take its mark on the transaction (kept
        // for the pass): the mark is made now if the log takes it, and the record read again.
        // While it still cannot be made, the undo is kept on the kept mark, as on a marked
        // transaction, and the terminal hears "done": the cancellation may stand approved.
        if (CancelMarkKept(keyCompany, keyNsu, keyDate)) {
            if (KeptCancelMarkStillWaits(keyCompany, keyNsu, keyDate)) {
                if (MarkKeepsWord(r.code) && AwaitsWordWhenMarked(r.state, r.code, r.responseCode) &&
                    HoldWordOnKeptMark(keyCompany, keyNsu, keyDate, kLogStateUndone)) {
                    ShortReply(item, kReplyDone, nullptr);
                    NV_MemWipe(&r, sizeof r);
                    return;
                }
            } else if (ReadTerminalLog(keyCompany, main, complement, keyNsu, keyDate) != 0) {
                Audit("ProcuraTrnDesfazimento", __LINE__, "Erro na leitura da LOG [A]");
                ReplyFromHeader(item, kReplyUnavailable, kServiceUnavailableText, kCodeUnavailable);
                NV_MemWipe(&r, sizeof r);
                return;
            } else {
                ApplyUnwrittenConfirmation(keyCompany, keyNsu, keyDate, main);
                DecodeLogRecord(main, &r);
            }
        }
    }
    const bool credit = IsCreditOrCancellationCode(r.code);
    const UndoAction act = UndoActionOf(r.state, r.code, r.responseCode, complement);
    if (act == UndoAction::kAwaitsHost) {
        NV_MemWipe(&r, sizeof r);
        return;  // the host's answer is still to come
    }
    if (act == UndoAction::kHoldWord) {
        // A cancellation marks the transaction (a sale, a capture, a pre-authorisation), which
        // still awaited its terminal's word: the undo is kept on it before the terminal hears
        // "done", and done should the cancellation end reversed (it stays cancelled while the
        // cancellation stands).
        char keyNsu[7], keyCompany[9], keyDate[5];
        LogTextOf(r.nsu, sizeof r.nsu, keyNsu);
        LogTextOf(r.company, sizeof r.company, keyCompany);
        LogTextOf(r.date, sizeof r.date, keyDate);
        complement[kComplementHeldWord] = kLogStateUndone;
        const int written = search ? RegravaProcuraRegistroLog(search, main, complement)
                                   : WriteTerminalLog(keyCompany, main, complement, keyNsu, keyDate);
        if (written != 0) {
            complement[kComplementHeldWord] = kHeldAwaitsWord;
            Audit("ProcuraTrnDesfazimento", __LINE__, "Erro GravaLog [A]");
            ReplyFromHeader(item, kReplyUnavailable, kServiceUnavailableText, kCodeUnavailable);
        } else {
            ShortReply(item, kReplyDone, nullptr);
        }
        NV_MemWipe(&r, sizeof r);
        return;
    }
    if (act == UndoAction::kDoneAgain) {
        // Undone before: answered again, with the undo record written when it is missing.
        if (HasElectronicUndoRecord(r) || InsereLogDesfazimentoEletronico(main, item, complement) == 0)
            ShortReply(item, kReplyDone, nullptr);
        NV_MemWipe(&r, sizeof r);
        return;
    }
    if (act != UndoAction::kReverse) {
        ShortReply(item, kReplyDone, nullptr);
        NV_MemWipe(&r, sizeof r);
        return;
    }
    char nsu[7], company[9], date[5];
    LogTextOf(r.nsu, sizeof r.nsu, nsu);
    LogTextOf(r.company, sizeof r.company, company);
    LogTextOf(r.date, sizeof r.date, date);
    Reversals().record(nsu, company, date, nullptr, nullptr);
    CrashPoint("undo-reversal-recorded");
    if (credit) {
        int rc = 0;
        if (!HasElectronicUndoRecord(r))
            rc = InsereLogDesfazimentoEletronico(main, item, complement);  // refused: it answered "Servico indisp."
        else if (IsCancellationCode(r.code))
            RestoreCancelledTransaction(r, complement);  // the undo record came before a stop; this may not have
        if (rc != 0) {
            // Its reversal stands: a confirmation finds it undone, and the pass settles it.
            KeepUnwrittenUndo(company, nsu, date);
            NV_MemWipe(&r, sizeof r);
            return;
        }
        CrashPoint("undo-record-inserted");
    }
    r.state = credit ? kLogStateCreditUndone : kLogStateUndone;
    EncodeLogRecord(r, main);
    const bool hasComplement = LogRecordHasComplement(main) != 0;
    const int written = search ? RegravaProcuraRegistroLog(search, main, hasComplement ? complement : nullptr)
                               : WriteTerminalLog(company, main, hasComplement ? complement : nullptr, nsu, date);
    if (written != 0) {
        // Not undone on disk: the terminal is told to try again, and its next undo finishes it.
        // Meanwhile its reversal stands: a confirmation finds it undone, and the pass settles it.
        Audit("ProcuraTrnDesfazimento", __LINE__, "Erro GravaLog [A]");
        KeepUnwrittenUndo(company, nsu, date);
        ReplyFromHeader(item, kReplyUnavailable, kServiceUnavailableText, kCodeUnavailable);
        NV_MemWipe(&r, sizeof r);
        return;
    }
    CrashPoint("undo-original-rewritten");
    ShortReply(item, kReplyDone, nullptr);
    NV_MemWipe(&r, sizeof r);
}

// The day (MMDD) of the transaction a cancellation cancelled: the original's date the
// cancellation kept in its complement (and by which its approval marked the original cancelled),
// else the cancellation's own day. A cancellation of yesterday's sale names yesterday's file.
void CancelledDay(const TransactionLogRecord& cancellation, const uint8_t* complement, char out[5])
{
    LogTextOf(cancellation.date, sizeof cancellation.date, out);
    if (!complement) return;
    TransactionLogComplement c;
    DecodeLogComplement(complement, &c);
    const char* kept = c.originalDateTime;
    bool digits = true;
    for (int i = 0; i < 4; ++i) digits = digits && kept[i] >= '0' && kept[i] <= '9';
    if (digits) {
        std::memcpy(out, kept, 4);
        out[4] = '\0';
    }
    NV_MemWipe(&c, sizeof c);
}

// Whether a cancellation of a later day than the undone one (day MMDD), under the same NSU (NSUs
// come round again from month to month), cancelled the same transaction (NSU and day) with the
// host's approval: the transaction's mark may be that one's. The days after the undone one's up
// to today, each only when the NSU can be one of its own.
bool CancelledSinceUnderTheSameNsu(const char* company, const char* nsu, const char* undoneDay, const char* reference,
                                   const char* referenceDay)
{
    uint8_t main[kLogRecordSize];
    uint8_t complement[kLogComplementSize];
    bool found = false;
    for (int back = 0; !found && back < kReversalSearchDays; ++back) {
        char date[9] = "", day[5] = "";
        DateDaysAgo(back, date);
        std::memcpy(day, date + 4, 4);
        if (std::strcmp(day, undoneDay) == 0) break;
        if (!LogNsuFitsDay(nsu, AtoiN(day + 2, 2), -1, 0)) continue;
        std::memset(complement, 0, sizeof complement);
        if (ReadTerminalLog(company, main, complement, nsu, day) != 0) continue;
        TransactionLogRecord r;
        DecodeLogRecord(main, &r);
        char cancelledDay[5], cancelled[7];
        CancelledDay(r, LogRecordHasComplement(main) ? complement : nullptr, cancelledDay);
        LogTextOf(r.referenceNsu, sizeof r.referenceNsu, cancelled);
        found = IsCancellationCode(r.code) && std::memcmp(r.responseCode, "00", 2) == 0 &&
                std::strcmp(cancelled, reference) == 0 && std::strcmp(cancelledDay, referenceDay) == 0;
        NV_MemWipe(&r, sizeof r);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return found;
}

// A give-back the log could not take (the read or the rewrite of the cancelled transaction
// failed), kept for the reversal pass: the cancelled transaction and the cancellation.
struct KeptGiveBack {
    bool used;
    char company[9];
    char nsu[7];
    char date[5];
    char cancelNsu[7];
    char cancelDate[5];
};
constexpr int kKeptGiveBackSlots = 64;
KeptGiveBack g_giveBacks[kKeptGiveBackSlots];

void KeepGiveBack(const char* company, const char* nsu, const char* mmdd, const char* cancelNsu,
                  const char* cancelDate)
{
    char text[128];
    KeptGiveBack* slot = nullptr;
    for (KeptGiveBack& k : g_giveBacks) {
        if (k.used && std::strcmp(k.company, company) == 0 && std::strcmp(k.cancelNsu, cancelNsu) == 0 &&
            std::strcmp(k.cancelDate, cancelDate) == 0)
            return;
        if (!slot && !k.used) slot = &k;
    }
    if (!slot) {
        std::snprintf(text, sizeof text, "Tabela de canceladas a devolver cheia, trn nao devolvida E:%.8s N:%.6s D:%.4s",
                      company, nsu, mmdd);
        WriteAuditAndMessage(kAuditId, "KeepGiveBack", __FILE__, __LINE__, text);
        // No room to keep it: the passes walk the cancellation's day again, which gives the
        // transaction back as a start-up does for a cancellation whose reversal is on record.
        WalkDayAgain(cancelDate);
        return;
    }
    slot->used = true;
    std::snprintf(slot->company, sizeof slot->company, "%s", company);
    std::snprintf(slot->nsu, sizeof slot->nsu, "%s", nsu);
    std::snprintf(slot->date, sizeof slot->date, "%s", mmdd);
    std::snprintf(slot->cancelNsu, sizeof slot->cancelNsu, "%s", cancelNsu);
    std::snprintf(slot->cancelDate, sizeof slot->cancelDate, "%s", cancelDate);
    std::snprintf(text, sizeof text, "Cancelada nao devolvida, guardada E:%.8s N:%.6s D:%.4s NSU canc:%.6s", company,
                  nsu, mmdd, cancelNsu);
    Audit("KeepGiveBack", __LINE__, text);
}

// Sets the cancelled transaction (company, reference NSU, day) back to state 4 (module mutex
// held), read here, and only while it is still marked cancelled by the cancellation cancelNsu of
// cancelDay (state 0x87, its reference NSU the cancellation's, and no approved cancellation of it
// on a later day under the same NSU). Another cancellation may have cancelled it since this one
// was undone or not confirmed; its mark is left alone. False when the log could not read or
// rewrite it (audited): the give-back is still to do.
bool RestoreCancelledTransaction(const char* company, const char* reference, const char* date, const char* cancelNsu,
                                 const char* cancelDate)
{
    uint8_t main[kLogRecordSize];
    uint8_t complement[kLogComplementSize] = {};
    bool done = true;
    const int rc = ReadTerminalLog(company, main, complement, reference, date);
    if (rc == 0) {
        const bool hasComplement = LogRecordHasComplement(main) != 0;
        TransactionLogRecord r;
        DecodeLogRecord(main, &r);
        char markedBy[7];
        LogTextOf(r.referenceNsu, sizeof r.referenceNsu, markedBy);
        const bool markedByIt = r.state == kLogStateCancelled && std::strcmp(markedBy, cancelNsu) == 0 &&
                                !CancelledSinceUnderTheSameNsu(company, cancelNsu, cancelDate, reference, date);
        if (markedByIt) {
            // A sale marked while it awaited its terminal's word goes back to waiting, or ends as
            // its word asked meanwhile; a reversal goes on record before the sale is rewritten
            // (recorded once: a give-back done again finds it).
            // A pre-authorisation awaits its word finished (4), and a confirmation asks nothing of it.
            const bool preauth = IsPreauthorisationCode(r.code);
            const uint8_t held = hasComplement && MarkKeepsWord(r.code) ? complement[kComplementHeldWord] : 0;
            uint8_t to = kLogStateFinished;
            bool reverse = false;
            bool confirm = false;
            switch (held) {
            case kHeldAwaitsWord: to = preauth ? kLogStateFinished : kLogStateAnswered; break;
            case kLogStateFinished:
            case kLogStatePendingConfirmed:
                to = preauth ? uint8_t(kLogStateFinished) : held;
                confirm = !preauth;
                break;
            case kLogStateUndone:
            case kLogStatePendingNotConfirmed:
                to = held;
                reverse = true;
                break;
            default: break;
            }
            r.state = to;
            EncodeLogRecord(r, main);
            if (held) complement[kComplementHeldWord] = 0;
            if (reverse) Reversals().record(reference, company, date, main, complement);
            // The sale's new state goes before its complement lets go of the word: a rewrite that
            // fails leaves the mark and its word for the give-back done again.
            if (WriteTerminalLogMainFirst(company, main, hasComplement ? complement : nullptr, reference, date) != 0) {
                char text[96];
                std::snprintf(text, sizeof text, "Erro GravaLog cancelada E:%s N:%s", company, reference);
                Audit("RestoreCancelledTransaction", __LINE__, text);
                if (reverse) KeepUnwrittenUndo(company, reference, date);
                done = false;
            } else if (confirm) {
                // Confirmed by its terminal while marked: its confirmation goes now, the record
                // written first.
                SendConfirmationOfGivenBackSale(main, hasComplement ? complement : nullptr);
            }
        }
        NV_MemWipe(&r, sizeof r);
    } else if (LogReadFailed(rc)) {
        char text[96];
        std::snprintf(text, sizeof text, "Erro na leitura da LOG da cancelada E:%s N:%s rc=%d", company, reference, rc);
        Audit("RestoreCancelledTransaction", __LINE__, text);
        done = false;
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return done;
}

// The cancelled transaction of an undone cancellation given back; what the log could not take is
// kept for the reversal pass.
void RestoreCancelledTransaction(const TransactionLogRecord& undone, const uint8_t* undoneComplement)
{
    char reference[7], company[9], date[5], undoneNsu[7], undoneDay[5];
    LogTextOf(undone.referenceNsu, sizeof undone.referenceNsu, reference);
    LogTextOf(undone.company, sizeof undone.company, company);
    LogTextOf(undone.nsu, sizeof undone.nsu, undoneNsu);
    LogTextOf(undone.date, sizeof undone.date, undoneDay);
    // A mark this cancellation still keeps for the pass is never made now.
    DropCancelMark(company, undoneNsu);
    CancelledDay(undone, undoneComplement, date);
    if (!reference[0]) return;
    if (!RestoreCancelledTransaction(company, reference, date, undoneNsu, undoneDay))
        KeepGiveBack(company, reference, date, undoneNsu, undoneDay);
}

// ----- the undo of the terminal's last transaction (terminal transaction table) -------------------

// The establishment of the header's company, found or opened, with its tables loaded, current.
bool EstablishmentReady(const PosMessageHeader& header)
{
    if (!CompanyCodeReady(header)) return false;
    char company[9];
    std::memcpy(company, header.companyCode, 8);
    company[8] = '\0';
    int32_t index = -1;
    if (!FindOrOpenEstablishment(company, &index) || index < 0 || index >= Establishments().count) return false;
    if (!TablesLoaded(Establishments().entries[index])) return false;
    SetCurrentEstablishment(index);
    return true;
}

// The refusal of an undo: result 255, the text and "FF", audited.
void RefuseUndo(const char* text, const char* audit)
{
    Audit("TrataTrnDesfazimento", __LINE__, audit);
    ReplyFromHeader(Module().exchange.request, kReplyRefused, text, kCodeRefused);
}

bool UndoKnownTransaction(const PosMessageHeader& header)
{
    const int at = FindTerminalTrn(header.terminalId, header.companyCode);
    if (at < 0) return false;
    const TerminalTrnEntry& e = TerminalTrnAt(at);
    CorvanetModule& m = Module();
    uint8_t item[kPosHeaderSize];
    std::memcpy(item, m.exchange.request, sizeof item);
    if (header.nid != NextNid(uint8_t(e.nid))) {
        RefuseUndo("Nid invalido", "Nid invalido");
        return true;
    }
    // The terminal's last request was refused without a record: nothing of it reached the host,
    // and nothing older is the terminal's to undo.
    if (!TerminalTrnLogged(e)) {
        RefuseUndo(kTextTrnNotFound, "Trn nao existe [2]: ultimo pedido recusado sem registro");
        return true;
    }
    char company[9], nsu[7], mmdd[5];
    std::memcpy(company, e.companyCode, 8);
    company[8] = '\0';
    std::memcpy(nsu, e.nsu, 6);
    nsu[6] = '\0';
    std::memcpy(mmdd, e.mmdd, 4);
    mmdd[4] = '\0';
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    const int32_t moduleId = m.traits ? m.traits->moduleId : -1;
    // A log that could not be read says nothing about the transaction: it is refused apart from
    // a missing one and nothing is undone.
    const int rc = ReadTerminalLog(company, main, complement, nsu, mmdd);
    if (LogReadNotFound(rc)) {
        RefuseUndo(kTextTrnNotFound, "Trn nao existe [1]");
    } else if (rc != 0) {
        char audit[96];
        std::snprintf(audit, sizeof audit, "Erro na leitura da LOG E:%s N:%s rc=%d", company, nsu, rc);
        RefuseUndo(kTextUndoReadFailed, audit);
    } else if (main[kLogOffsetState] == kLogStateSent) {
        Audit("TrataTrnDesfazimento", __LINE__, "Estado pend_host");
    } else if (std::memcmp(main, header.terminalId, sizeof header.terminalId) == 0 && moduleId >= 0 &&
               main[kLogOffsetModuleId] == uint8_t(moduleId) && IsTerminalsTransaction(main[kLogOffsetCode]) &&
               header.nid == NextNid(main[146])) {
        UndoFoundTransaction(item, nullptr, main, complement);
    } else {
        ReplyFromHeader(item, kReplyRefused, kTextTrnNotFound, kCodeRefused);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    NV_MemWipe(item, sizeof item);
    return true;
}

}  // namespace

void RetryKeptGiveBacks()
{
    for (KeptGiveBack& k : g_giveBacks)
        if (k.used && RestoreCancelledTransaction(k.company, k.nsu, k.date, k.cancelNsu, k.cancelDate)) {
            char text[128];
            std::snprintf(text, sizeof text, "Cancelada guardada devolvida E:%.8s N:%.6s NSU canc:%.6s", k.company,
                          k.nsu, k.cancelNsu);
            Audit("RetryKeptGiveBacks", __LINE__, text);
            std::memset(&k, 0, sizeof k);
        }
}

void InitKeptGiveBacks()
{
    NV_MemClearTouched(g_giveBacks, sizeof g_giveBacks);
}

void RestoreOriginalOfUndoneCancellation(const uint8_t* cancellationMain, const uint8_t* complement)
{
    TransactionLogRecord r;
    DecodeLogRecord(cancellationMain, &r);
    RestoreCancelledTransaction(r, complement);
    NV_MemWipe(&r, sizeof r);
}

const UndoIntakeHooks& UndoIntake()
{
    return g_intake;
}

void SetUndoIntakeHooks(const UndoIntakeHooks* hooks)
{
    g_intake = kDefaultIntake;
    if (!hooks) return;
    if (hooks->establishmentReady) g_intake.establishmentReady = hooks->establishmentReady;
    if (hooks->handleKnownTransaction) g_intake.handleKnownTransaction = hooks->handleKnownTransaction;
}

namespace {

// An undo of the request its terminal left parked behind its establishment's opening (the NID
// the undo names): the request never reached the host and now never goes; the terminal hears
// "done" as for an undone sale. The log does not hold such a request, and the undo would
// otherwise be refused or dropped while the request went out after the opening, to stand
// approved with no word of its terminal to come.
bool UndoParkedRequest(const PosMessageHeader& header)
{
    int slot = -1;
    if (!FindOpeningWaitRequest(header.companyCode, header.terminalId, &slot)) return false;
    const WaitTableSlot& parked = OpeningWaitTable().slots[slot];
    if (!parked.request || parked.length < kPosHeaderSize || parked.request[kPosHdrType] != kPosMsgTransaction ||
        header.nid != NextNid(parked.request[kPosHdrNid]))
        return false;
    RemoveWaitSlot(OpeningWaitTable(), slot);
    char text[96];
    std::snprintf(text, sizeof text, "Desfazimento de trn aguardando abertura T:%.8s E:%.8s", header.terminalId,
                  header.companyCode);
    Audit("TrataTrnDesfazimento", __LINE__, text);
    ShortReply(Module().exchange.request, kReplyDone, nullptr);
    return true;
}

}  // namespace

// Message type 2 (module mutex held by the intake).
void TrataTrnDesfazimento()
{
    CorvanetModule& m = Module();
    PosMessageHeader header;
    if (!ParsePosMessageHeader(m.exchange.request, m.exchange.requestLength, &header)) return;
    if (UndoParkedRequest(header)) return;
    if (!UndoIntake().establishmentReady(header)) return;
    if (UndoIntake().handleKnownTransaction(header)) return;
    QueueUndoRequest(m.undoQueue, m.exchange.request);
}

NV_RESULT QueueUndoRequest(BoundedQueue* queue, const uint8_t header[kPosHeaderSize])
{
    const NV_RESULT rc = QueuePut(queue, header, 0);
    if (rc == NV_SUCCESS) return rc;
    char text[96];
    if (rc == NV_ENOBUFS)  // full: 2000 undos wait
        std::snprintf(text, sizeof text, kUndoOverflowFormat, int(kUndoQueueCapacity));
    else
        std::snprintf(text, sizeof text, "Desfazimento descartado: fila indisponivel (%s)", NV_ErrorName(rc));
    Audit("TrataTrnDesfazimento", __LINE__, text);
    return rc;
}

int32_t ConsomeFilaDesfaz(void* argument)
{
    BoundedQueue* queue = static_cast<BoundedQueue*>(argument);
    uint8_t item[kUndoQueueItemSize];
    while (!IsStopRequested()) {
        const NV_RESULT rc = QueueGet(queue, item, -1);
        if (rc == NV_SUCCESS) {
            ProcuraTrnDesfazimento(item);
            NV_MemWipe(item, sizeof item);
        } else if (rc == NV_EINTR || rc == NV_EINVAL) {
            break;  // closed (stop), or no queue
        } else {
            WaitStopSignal(100);  // a lock or wait failure: try again without spinning
        }
    }
    return 0;
}

void StartUndoConsumer()
{
    CorvanetModule& m = Module();
    if (!m.undoQueue) return;
    const NV_RESULT rc = NV_ThreadInit(&m.undoConsumer, ConsomeFilaDesfaz, m.undoQueue, nullptr);
    if (rc != NV_SUCCESS) {
        m.undoConsumer = nullptr;
        erro_cria_thread("ConsomeFilaDesfaz", rc, 0);
    }
}

bool FindTerminalLastTransaction(const PosMessageHeader& header, uint8_t* main, uint8_t* complement)
{
    LogSearchHandle* search = nullptr;
    const bool found = FindUndoTarget(header, &search, main, complement);
    FinalizaProcuraRegistroLog(&search);
    return found;
}

void ProcuraTrnDesfazimento(const uint8_t item[kPosHeaderSize])
{
    PosMessageHeader header;
    if (!ParsePosMessageHeader(item, kPosHeaderSize, &header)) return;
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    LogSearchHandle* search = nullptr;
    const bool found = FindUndoTarget(header, &search, main, complement, true);
    {
        ModuleMutexHold hold;
        const int32_t moduleId = Module().traits ? Module().traits->moduleId : -1;
        if (found) RefreshFoundRecord(main, complement);
        if (!found) {
            ShortReply(item, kReplyRefused, "Trn nao existe");
            Audit("ProcuraTrnDesfazimento", __LINE__, "Trn nao existe [1]");
        } else if (header.nid == NextNid(main[146]) && moduleId >= 0 && main[kLogOffsetModuleId] == uint8_t(moduleId)) {
            UndoFoundTransaction(item, search, main, complement);
        } else {
            ShortReply(item, kReplyRefused, "Trn dado inv");
        }
        FinalizaProcuraRegistroLog(&search);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
}

int InsereLogDesfazimentoEletronico(uint8_t* mainRecord, const uint8_t replyHeader[kPosHeaderSize],
                                    const uint8_t* complement)
{
    uint8_t copy[kLogRecordSize];
    std::memcpy(copy, mainRecord, sizeof copy);
    TransactionLogRecord undone;
    DecodeLogRecord(copy, &undone);

    TransactionLogRecord r = undone;
    char nsu[7];
    LogTextOf(undone.nsu, sizeof undone.nsu, nsu);
    r.code = kLogCodeElectronicUndo;
    r.state = kLogStateFinished;
    SetLogText(r.authorisation, sizeof r.authorisation, nsu);
    SetLogText(r.hostNsu, sizeof r.hostNsu, "");  // the insert puts the new NSU there
    EncodeLogRecord(r, mainRecord);
    char company[9];
    LogTextOf(undone.company, sizeof undone.company, company);

    const int rc = InsertTerminalLog(company, mainRecord, nullptr, nullptr, kLogFieldNsu, mainRecord + kLogOffsetNsu,
                                     kLogFieldNsuText, mainRecord + kLogOffsetHostNsu, kLogFieldMmdd,
                                     mainRecord + kLogOffsetDate, kLogFieldHhmmss, mainRecord + kLogOffsetTime, 0);
    std::memcpy(mainRecord, copy, sizeof copy);
    if (rc != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Erro na gravacao da Log [9] - Erro: %d", rc);
        Audit("InsereLogDesfazimentoEletronico", __LINE__, text);
        ReplyFromHeader(replyHeader, kReplyUnavailable, kServiceUnavailableText, kCodeUnavailable);
    } else if (IsCancellationCode(undone.code)) {
        // Every cancellation: once its undo has it reversed, the host holds the transaction it
        // cancelled standing again (a pre-authorisation cancelled by its authorisation code, 26,
        // as a sale).
        RestoreCancelledTransaction(undone, complement);
    }
    NV_MemWipe(copy, sizeof copy);
    NV_MemWipe(&undone, sizeof undone);
    NV_MemWipe(&r, sizeof r);
    return rc;
}
