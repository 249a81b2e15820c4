// host_answer_hooks.cpp - the hooks of the answer handling and the ones that do nothing yet.
#include "host_answer_hooks.h"

namespace {

// Keeps the one table of function pointers through which the answer handlers reach other units.
// Every place starts with a function that returns at once, so callers such as PutEmv call through
// the table without testing for null. SetHostAnswerHooks changes that table in place and
// AnswerHooks hands out a reference to it; neither takes a lock.
void NoHandler() {}
int NoCapture(const char*, uint16_t)
{
    return 0;
}
void NoStatistics(const char*, const char*, const char*, const char*, char) {}
void NoReceiptByKind(uint8_t) {}
void NoHostReceipt(const char*, size_t, int) {}
// The 0 makes PutEmv return its position unchanged, so the reply goes out without the item and its
// length field stays as it was.
size_t NoEmvItem(uint8_t*, size_t, EmvReplyItem, const char*, char, const char*, size_t)
{
    return 0;
}
void NoReversalRemoval(const char*, const char*) {}
void NoPendingOfflineRemoval(CompanyTableEntry*, const char*) {}
void NoIssuer(CompanyTableEntry*, const char[2]) {}
int NoEmvPendingRemoval(CompanyTableEntry*, const uint8_t*)
{
    return 0;
}
void NoEmvControl(CompanyTableEntry*) {}

// Filled by position: the order must follow the members of HostAnswerHooks. Swapping two places of
// the same signature, such as statistics-free handlers or the three captures, still compiles.
const HostAnswerHooks kNone = {
    NoHandler,       NoHandler,       NoCapture,        NoCapture,         NoCapture,
    NoStatistics,    NoReceiptByKind, NoHostReceipt,    NoHandler,         NoHandler,
    NoHandler,       NoHandler,       NoEmvItem,        NoReversalRemoval, NoPendingOfflineRemoval,
    NoIssuer,        NoEmvPendingRemoval, NoEmvControl,
};

HostAnswerHooks g_hooks = kNone;

// A null falls back to the do-nothing function, not to what is in place: installing probe, then a
// second set holding only statistics, puts probe back to NoHandler.
template <typename T>
void Take(T& to, T from, T fallback)
{
    to = from ? from : fallback;
}

}  // namespace

const HostAnswerHooks& AnswerHooks()
{
    return g_hooks;
}

// Members are copied, so the caller's struct may go away after the call. A member added to
// HostAnswerHooks needs its own Take line here, or it is never installed.
void SetHostAnswerHooks(const HostAnswerHooks* hooks)
{
    if (!hooks) {
        g_hooks = kNone;
        return;
    }
    Take(g_hooks.tableLoadAnswer, hooks->tableLoadAnswer, kNone.tableLoadAnswer);
    Take(g_hooks.probe, hooks->probe, kNone.probe);
    Take(g_hooks.referral, hooks->referral, kNone.referral);
    Take(g_hooks.probeRecord, hooks->probeRecord, kNone.probeRecord);
    Take(g_hooks.receiptLines, hooks->receiptLines, kNone.receiptLines);
    Take(g_hooks.statistics, hooks->statistics, kNone.statistics);
    Take(g_hooks.buildReceiptByKind, hooks->buildReceiptByKind, kNone.buildReceiptByKind);
    Take(g_hooks.appendHostReceiptText, hooks->appendHostReceiptText, kNone.appendHostReceiptText);
    Take(g_hooks.appendCopySeparator, hooks->appendCopySeparator, kNone.appendCopySeparator);
    Take(g_hooks.buildOfflineCancelReceipt, hooks->buildOfflineCancelReceipt, kNone.buildOfflineCancelReceipt);
    Take(g_hooks.buildOfflineReceipt, hooks->buildOfflineReceipt, kNone.buildOfflineReceipt);
    Take(g_hooks.writeReceiptCopy, hooks->writeReceiptCopy, kNone.writeReceiptCopy);
    Take(g_hooks.emvItem, hooks->emvItem, kNone.emvItem);
    Take(g_hooks.removeReversalRetry, hooks->removeReversalRetry, kNone.removeReversalRetry);
    Take(g_hooks.removePendingOffline, hooks->removePendingOffline, kNone.removePendingOffline);
    Take(g_hooks.findIssuerEntry, hooks->findIssuerEntry, kNone.findIssuerEntry);
    Take(g_hooks.removeEmvPending, hooks->removeEmvPending, kNone.removeEmvPending);
    Take(g_hooks.writeEmvControl, hooks->writeEmvControl, kNone.writeEmvControl);
}
