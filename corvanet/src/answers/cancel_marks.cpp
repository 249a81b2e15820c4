// cancel_marks.cpp - the cancelled transaction's mark and the marks kept for the pass (see
// cancel_marks.h).
#include "cancel_marks.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "kept_entries.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "pos_confirmation.h"
#include "reversal_hooks.h"
#include "reversals.h"
#include "trace_routing.h"
#include "transaction_log_record.h"
#include "undo_reach.h"

namespace {

const char kAuditId[] = "corvanet/resposta";

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

KeptCancelMark g_marks[kKeptCancelMarkSlots];

void CopyKey(char* out, size_t room, const char* text)
{
    std::snprintf(out, room, "%s", text ? text : "");
}

KeptCancelMark* Find(const char* company, const char* nsu, const char* mmdd)
{
    return FindKeptEntry(g_marks, company, nsu, mmdd);
}

// Whether the cancellation still stands approved: 1 yes, 0 no (undone, reversed, refused or gone),
// -1 the log could not say.
int CancellationStands(const KeptCancelMark& m)
{
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    const int rc = ReadTerminalLog(m.company, main, complement, m.cancelNsu, m.cancelDate);
    int stands = LogReadFailed(rc) ? -1 : 0;
    if (rc == 0) {
        TransactionLogRecord r;
        DecodeLogRecord(main, &r);
        const bool approved = (r.state == kLogStateFinished || r.state == kLogStatePendingConfirmed) &&
                              std::memcmp(r.responseCode, "00", 2) == 0;
        NV_MemWipe(&r, sizeof r);
        stands = approved && !ReversalOwed(m.company, m.cancelNsu, m.cancelDate) ? 1 : 0;
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return stands;
}

// The kept mark's cancellation, whose transaction was reversed or undone before the mark could be
// made, reversed as an approval that finds it so (module mutex held): its record, read again here,
// is rewritten undone with its reversal on record while it still stands approved; one the log
// cannot rewrite is kept among the unwritten undos. False when it could not be read: the pass
// tries again.
bool ReverseCancellationOfEndedSale(const KeptCancelMark& m)
{
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    const int rc = ReadTerminalLog(m.company, main, complement, m.cancelNsu, m.cancelDate);
    const bool standing = rc == 0 &&
                          (main[kLogOffsetState] == kLogStateFinished ||
                           main[kLogOffsetState] == kLogStatePendingConfirmed) &&
                          std::memcmp(main + kLogOffsetResponse, "00", 2) == 0 &&
                          !ReversalOwed(m.company, m.cancelNsu, m.cancelDate);
    if (standing) {
        const bool withComplement = LogRecordHasComplement(main) != 0;
        main[kLogOffsetState] = kLogStateUndone;
        Reversals().record(m.cancelNsu, m.company, m.cancelDate, main, withComplement ? complement : nullptr);
        if (WriteTerminalLog(m.company, main, withComplement ? complement : nullptr, m.cancelNsu, m.cancelDate) != 0) {
            Audit("RetryKeptCancelMarks", __LINE__, "Erro GravaLog cancelamento sem marca");
            KeepUnwrittenUndo(m.company, m.cancelNsu, m.cancelDate);
        }
        char text[128];
        std::snprintf(text, sizeof text, "Cancelamento de trn desfeita desfeito E:%.8s N:%.6s NSU canc:%.6s", m.company,
                      m.nsu, m.cancelNsu);
        Audit("RetryKeptCancelMarks", __LINE__, text);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return !LogReadFailed(rc);
}

// The word a dropped mark held, done on its transaction as the give-back does it on a marked one
// (module mutex held): while the transaction still awaits its word (read again here), it ends
// as the word asked, a reversal on record before the rewrite (one the log cannot rewrite is kept
// among the unwritten undos), a confirmation sent once written. False when the log could not be
// read or written: the pass tries again.
bool DoHeldWord(const KeptCancelMark& m)
{
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    const int rc = ReadTerminalLog(m.company, main, complement, m.nsu, m.date);
    bool done = !LogReadFailed(rc);
    if (rc == 0) {
        TransactionLogRecord r;
        DecodeLogRecord(main, &r);
        const bool preauth = IsPreauthorisationCode(r.code);
        const bool reverse = m.heldWord == kLogStateUndone || m.heldWord == kLogStatePendingNotConfirmed;
        const bool confirm = !preauth && (m.heldWord == kLogStateFinished || m.heldWord == kLogStatePendingConfirmed);
        if ((reverse || confirm) && AwaitsWordWhenMarked(r.state, r.code, r.responseCode) &&
            !ReversalOwed(m.company, m.nsu, m.date)) {
            const bool withComplement = LogRecordHasComplement(main) != 0;
            r.state = m.heldWord;
            EncodeLogRecord(r, main);
            if (reverse) Reversals().record(m.nsu, m.company, m.date, main, withComplement ? complement : nullptr);
            if (WriteTerminalLog(m.company, main, withComplement ? complement : nullptr, m.nsu, m.date) != 0) {
                Audit("DoHeldWord", __LINE__, "Erro GravaLog palavra guardada");
                if (reverse) KeepUnwrittenUndo(m.company, m.nsu, m.date);
                else done = false;
            } else if (confirm) {
                SendConfirmationOfGivenBackSale(main, withComplement ? complement : nullptr);
            }
        }
        NV_MemWipe(&r, sizeof r);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return done;
}

// One kept mark made, or dropped, as the pass does it; true when it is done with (emptied).
bool RetryKeptCancelMark(KeptCancelMark& m)
{
    const int stands = m.ended ? 0 : CancellationStands(m);
    if (stands < 0) return false;
    const CancelMark made = stands == 0 ? CancelMark::kDone
                                        : MarkCancelled(m.company, m.nsu, m.date, m.cancelNsu, m.terminal,
                                                        m.heldWord ? m.heldWord : kHeldAwaitsWord);
    if (made == CancelMark::kNotMade) return false;
    if (made == CancelMark::kSaleEnded && !ReverseCancellationOfEndedSale(m)) return false;
    if (stands == 0) {
        if (m.heldWord && !DoHeldWord(m)) {
            m.ended = true;
            return false;
        }
        char text[128];
        std::snprintf(text, sizeof text, "Marca de cancelada guardada descartada, cancelamento nao vigente E:%.8s N:%.6s NSU canc:%.6s",
                      m.company, m.nsu, m.cancelNsu);
        Audit("RetryKeptCancelMarks", __LINE__, text);
    }
    std::memset(&m, 0, sizeof m);
    return true;
}

}  // namespace

CancelMark MarkCancelled(const char* company, const char* nsu, const char* mmdd, const char* cancelNsu,
                         const char* terminal, uint8_t heldWord)
{
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    CancelMark done = CancelMark::kDone;
    const int rc = ReadTerminalLog(company, main, complement, nsu, mmdd);
    if (rc == 0) {
        TransactionLogRecord cancelled;
        DecodeLogRecord(main, &cancelled);
        char reference[7];
        LogTextOf(cancelled.referenceNsu, sizeof cancelled.referenceNsu, reference);
        const bool marked = cancelled.state == kLogStateCancelled && reference[0];
        // Reversed or undone while the cancellation waited for the host (its terminal's 129, 135 or
        // undo, or its time-out; or its reversal held for the pass while the record still reads
        // as before): it stays so, and the cancellation must not stand over it - the host would
        // hold the sale reversed and its refund approved. A mark would let the cancellation's own
        // end give it back as standing.
        const bool ended = !marked && (cancelled.state == kLogStateFailed || cancelled.state == kLogStateUndone ||
                                       cancelled.state == kLogStatePendingNotConfirmed ||
                                       cancelled.state == kLogStateCreditUndone || ReversalOwed(company, nsu, mmdd));
        if (ended) {
            done = CancelMark::kSaleEnded;
            char text[128];
            std::snprintf(text, sizeof text, "Cancelamento aprovado de trn desfeita T:%s N:%s NSU trn:%s E:%s", terminal,
                          cancelNsu, nsu, company);
            WriteAuditAndMessage(kAuditId, "trata_resp_400", __FILE__, __LINE__, text);
        } else if (marked && std::strcmp(reference, cancelNsu) != 0) {
            // Another cancellation cancels it already: its mark stays (its own undo or
            // non-confirmation gives the transaction back, never this one's). The host approved
            // a second cancellation of one transaction: the operator must see it.
            char text[128];
            std::snprintf(text, sizeof text, "Cancelamento aprovado de trn ja cancelada T:%s N:%s NSU trn:%s E:%s",
                          terminal, cancelNsu, nsu, company);
            WriteAuditAndMessage(kAuditId, "trata_resp_400", __FILE__, __LINE__, text);
        } else if (!marked) {
            const bool awaited = AwaitsWordWhenMarked(cancelled.state, cancelled.code, cancelled.responseCode);
            cancelled.state = kLogStateCancelled;
            SetLogText(cancelled.referenceNsu, sizeof cancelled.referenceNsu, cancelNsu);
            EncodeLogRecord(cancelled, main);
            const bool withComplement = LogRecordHasComplement(main) != 0;
            // What the sale was: its terminal's word may still come, and a give-back must not
            // take it for confirmed; a confirmed sale's holds nothing (not a word an earlier
            // give-back could not clear).
            if (withComplement && MarkKeepsWord(cancelled.code))
                complement[kComplementHeldWord] = awaited ? heldWord : 0;
            if (WriteTerminalLog(company, main, withComplement ? complement : nullptr, nsu, mmdd) != 0) {
                Audit("GravaLog", __LINE__, "Erro GravaLog [8]");
                done = CancelMark::kNotMade;
            }
        }
        NV_MemWipe(&cancelled, sizeof cancelled);
    } else if (LogReadFailed(rc)) {
        done = CancelMark::kNotMade;
    } else {
        // The host cancelled a transaction this log cannot find: the operator must see that it
        // stays unmarked.
        Audit("trata_resp_400", __LINE__, "Sem trn para mudar estado");
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return done;
}

bool MarkedSaleAwaitsWord(const uint8_t* main, const uint8_t* complement)
{
    return main && SaleMarkAwaitsWord(main[kLogOffsetState], main[kLogOffsetCode], complement);
}

bool SaleMarkAwaitsWord(uint8_t state, uint8_t code, const uint8_t* complement)
{
    return complement && state == kLogStateCancelled && MarkKeepsWord(code) &&
           complement[kComplementHeldWord] == kHeldAwaitsWord;
}

bool KeepCancelMark(const char* company, const char* nsu, const char* mmdd, const char* cancelNsu,
                    const char* cancelDate, const char* terminal)
{
    char text[128];
    if (Find(company, nsu, mmdd)) return true;
    for (KeptCancelMark& m : g_marks) {
        if (m.used) continue;
        m.used = true;
        CopyKey(m.company, sizeof m.company, company);
        CopyKey(m.nsu, sizeof m.nsu, nsu);
        CopyKey(m.date, sizeof m.date, mmdd);
        CopyKey(m.cancelNsu, sizeof m.cancelNsu, cancelNsu);
        CopyKey(m.cancelDate, sizeof m.cancelDate, cancelDate);
        CopyKey(m.terminal, sizeof m.terminal, terminal);
        std::snprintf(text, sizeof text, "Marca de cancelada nao gravada, guardada E:%.8s N:%.6s D:%.4s NSU canc:%.6s",
                      m.company, m.nsu, m.date, m.cancelNsu);
        Audit("KeepCancelMark", __LINE__, text);
        return true;
    }
    std::snprintf(text, sizeof text, "Tabela de marcas de cancelada cheia, trn nao marcada E:%.8s N:%.6s D:%.4s",
                  company, nsu, mmdd);
    WriteAuditAndMessage(kAuditId, "KeepCancelMark", __FILE__, __LINE__, text);
    return false;
}

bool CancelMarkKept(const char* company, const char* nsu, const char* mmdd)
{
    return company && nsu && mmdd && Find(company, nsu, mmdd) != nullptr;
}

const char* KeptCancelMarkBy(const char* company, const char* nsu, const char* mmdd)
{
    const KeptCancelMark* m = company && nsu && mmdd ? Find(company, nsu, mmdd) : nullptr;
    return m ? m->cancelNsu : "";
}

void DropCancelMark(const char* company, const char* cancelNsu)
{
    if (!company || !cancelNsu) return;
    for (KeptCancelMark& m : g_marks)
        if (m.used && std::strcmp(m.company, company) == 0 && std::strcmp(m.cancelNsu, cancelNsu) == 0) {
            // A word held for the transaction is done now; one the log does not take, by the pass.
            if (m.heldWord && !DoHeldWord(m)) m.ended = true;
            else std::memset(&m, 0, sizeof m);
        }
}

bool KeptCancelMarkStillWaits(const char* company, const char* nsu, const char* mmdd)
{
    KeptCancelMark* m = company && nsu && mmdd ? Find(company, nsu, mmdd) : nullptr;
    return m && !RetryKeptCancelMark(*m);
}

bool HoldWordOnKeptMark(const char* company, const char* nsu, const char* mmdd, uint8_t asks)
{
    KeptCancelMark* m = company && nsu && mmdd ? Find(company, nsu, mmdd) : nullptr;
    if (!m) return false;
    if (!m->heldWord) {
        m->heldWord = asks;
        char text[128];
        std::snprintf(text, sizeof text, "Palavra da trn guardada na marca nao gravada E:%.8s N:%.6s NSU canc:%.6s",
                      m->company, m->nsu, m->cancelNsu);
        Audit("HoldWordOnKeptMark", __LINE__, text);
    }
    return true;
}

void RetryKeptCancelMarks()
{
    for (KeptCancelMark& m : g_marks)
        if (m.used) RetryKeptCancelMark(m);
}

const KeptCancelMark& KeptCancelMarkAt(int index)
{
    return g_marks[index];
}

void InitCancelMarks()
{
    NV_MemClearTouched(g_marks, sizeof g_marks);
}
