// kept_answers.cpp - the host's answers kept for the reversal pass (see kept_answers.h).
#include "kept_answers.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "crash_point.h"
#include "kill_points.h"
#include "kept_entries.h"
#include "log_recovery.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "reversal_hooks.h"
#include "reversals.h"
#include "trace_routing.h"
#include "transaction_log_record.h"

namespace {

const char kAuditId[] = "corvanet/resposta";

struct KeptAnswer {
    bool used;
    KeptAnswerEnd end;
    uint8_t awaited;
    bool withComplement;
    bool reversalRecorded;  // kCancel: its reversal went on record, the record's write failed
    char company[9];
    char nsu[7];
    char date[5];
    char responseCode[3];
    uint8_t main[kLogRecordSize];
    uint8_t complement[kLogComplementSize];
};
KeptAnswer g_answers[kKeptAnswerSlots];

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

void Release(KeptAnswer& k)
{
    NV_MemWipe(&k, sizeof k);
}

KeptAnswer* Find(const char* company, const char* nsu, const char* mmdd)
{
    return FindKeptEntry(g_answers, company, nsu, mmdd);
}

bool Write(const KeptAnswer& k, uint8_t* main, uint8_t* complement, bool withComplement)
{
    return WriteTerminalLog(k.company, main, withComplement ? complement : nullptr, k.nsu, k.date) == 0;
}

// Settles one kept answer on its record as read again (still awaiting its answer). True when done.
bool Settle(KeptAnswer& k, uint8_t* main, uint8_t* complement)
{
    const bool hasComplement = LogRecordHasComplement(main) != 0;
    switch (k.end) {
    case KeptAnswerEnd::kWrite:
        return Write(k, k.main, k.complement, k.withComplement);
    case KeptAnswerEnd::kRefusal:
        main[kLogOffsetState] = kLogStateFinished;
        std::memcpy(main + kLogOffsetResponse, k.responseCode, 2);
        return Write(k, main, complement, hasComplement);
    case KeptAnswerEnd::kCancel: {
        TakeAsApprovedAndUndone(main);
        // The reversal goes on record before the record says undone: a stop in between leaves the
        // request unanswered with its reversal on record, which a start-up settles.
        if (!k.reversalRecorded) {
            Reversals().record(k.nsu, k.company, k.date, main, hasComplement ? complement : nullptr);
            k.reversalRecorded = true;
            CrashPoint(kKillKeptApprovalReversalRecorded);
        }
        return Write(k, main, complement, hasComplement);
    }
    }
    return true;
}

// Whether the record, read again, is still the kept answer's to settle: it awaits its answer as
// it did when the answer came; an approval to cancel also while it reads as that approval's own
// write left it (open: the write reached the log though it reported failure, and nothing has ended
// the transaction since - its terminal heard "Servico indisp.").
bool StillToSettle(const KeptAnswer& k, const uint8_t* main)
{
    if (main[kLogOffsetState] == k.awaited) return true;
    return k.end == KeptAnswerEnd::kCancel &&
           ReadsAsOpen(main[kLogOffsetState], main[kLogOffsetCode], main + kLogOffsetResponse);
}

}  // namespace

bool KeepAnswer(const char* company, const char* nsu, const char* mmdd, uint8_t awaited, KeptAnswerEnd end,
                const uint8_t* main, const uint8_t* complement, const char* responseCode)
{
    char text[128];
    KeptAnswer* k = Find(company, nsu, mmdd);
    for (KeptAnswer& free : g_answers)
        if (!k && !free.used) k = &free;
    if (!k) {
        std::snprintf(text, sizeof text, "Tabela de respostas nao gravadas cheia E:%.8s N:%.6s D:%.4s", company, nsu,
                      mmdd);
        WriteAuditAndMessage(kAuditId, "KeepAnswer", __FILE__, __LINE__, text);
        return false;
    }
    Release(*k);
    k->used = true;
    k->end = end;
    k->awaited = awaited;
    std::snprintf(k->company, sizeof k->company, "%s", company);
    std::snprintf(k->nsu, sizeof k->nsu, "%s", nsu);
    std::snprintf(k->date, sizeof k->date, "%s", mmdd);
    if (responseCode) std::memcpy(k->responseCode, responseCode, 2);
    if (main) std::memcpy(k->main, main, sizeof k->main);
    k->withComplement = complement != nullptr;
    if (complement) std::memcpy(k->complement, complement, sizeof k->complement);
    std::snprintf(text, sizeof text, "Resposta nao gravada na LOG, guardada E:%.8s N:%.6s D:%.4s", k->company,
                  k->nsu, k->date);
    Audit("KeepAnswer", __LINE__, text);
    return true;
}

bool AnswerKeptFor(const char* company, const char* nsu, const char* mmdd)
{
    return company && nsu && mmdd && Find(company, nsu, mmdd) != nullptr;
}

void RetryKeptAnswers()
{
    for (KeptAnswer& k : g_answers) {
        if (!k.used) continue;
        uint8_t main[kLogRecordSize] = {};
        uint8_t complement[kLogComplementSize] = {};
        const int rc = ReadTerminalLog(k.company, main, complement, k.nsu, k.date);
        bool done = true;
        if (LogReadFailed(rc)) {
            done = false;
        } else if (rc != 0 || !StillToSettle(k, main)) {
            // Gone, or settled by another road since (an undo, a start-up): nothing left to write.
            char text[128];
            std::snprintf(text, sizeof text, "Resposta guardada descartada, trn nao aguarda resposta E:%.8s N:%.6s D:%.4s",
                          k.company, k.nsu, k.date);
            Audit("RetryKeptAnswers", __LINE__, text);
        } else {
            done = Settle(k, main, complement);
        }
        NV_MemWipe(main, sizeof main);
        NV_MemWipe(complement, sizeof complement);
        if (done) Release(k);
    }
}

void InitKeptAnswers()
{
    NV_MemClearTouched(g_answers, sizeof g_answers);
}
