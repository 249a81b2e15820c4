// undo.cpp - a terminal's undo of its latest transaction (see undo.h).
#include "undo.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit.h"
#include "context.h"
#include "crash_point.h"
#include "crash_points.h"
#include "transaction_log.h"
#include "utilities.h"
#include "exchange_expiry.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "nv_thread_local.h"
#include "nv_time.h"
#include "pdv_reception.h"
#include "timeout_table.h"
#include "kept_outcomes.h"
#include "kept_requests.h"
#include "last_requests.h"
#include "host_load.h"
#include "owed_journal.h"
#include "trn_requests.h"

namespace {

const char kTraceId[] = "tvodravo";

std::atomic<int> g_undoThreads{0};
std::atomic<void (*)()> g_searchedHook{nullptr};

int32_t UndoThreadEntry(void* header)
{
    const auto* h = static_cast<const uint8_t*>(header);
    undo_thread(h, kUndoSize);
    {
        // Done: the journal lets it go, unless the passes keep it for a log that failed it.
        BankMutexHold hold;
        if (!IsRequestKept(h, kUndoSize)) journal_remove(kJournalKeptRequest, h, kUndoSize);
    }
    g_undoThreads.fetch_sub(1);
    return 0;
}

// Under the module mutex: the slot of the request the undo was sent for (the key byte before the
// undo's) when it is still parked behind its company's sign-on, else -1. The request is its
// terminal's by the company the terminal sent: one its extended warranty mapped to another company
// is parked under that one.
int32_t ParkedUndoneBy(const uint8_t* header)
{
    const BankModule& b = Bank();
    for (int32_t i = 0; i < b.parkedCount && i < kParkedRequestSlots; ++i) {
        const ParkedRequest& slot = b.parked[i];
        const char* sent = slot.savedCompany[0] ? slot.savedCompany : slot.companyCode;
        if (std::memcmp(sent, header + kReqCompany, 8) != 0 || std::memcmp(slot.terminalId, header + kReqTerminalId, 8) != 0)
            continue;
        if (!slot.request || slot.length < kReqHeaderSize || uint8_t(slot.request[kReqKeyByte] + 1) != header[kReqKeyByte])
            return -1;
        return i;
    }
    return -1;
}

// Under the module mutex: the parked request of the slot goes, never sent, and its terminal is told
// that it was undone, as when an undone sale's approval comes.
void DropParkedRequest(int32_t index)
{
    ParkedRequest& slot = Bank().parked[index];
    uint8_t parked[kReqHeaderSize];
    std::memcpy(parked, slot.request, sizeof parked);
    if (slot.savedCompany[0]) std::memcpy(parked + kReqCompany, slot.savedCompany, 8);
    NV_MemWipe(slot.request, slot.length);
    NV_MemFree(slot.request);
    slot.request = nullptr;
    remove_parked_request(index);
    reply_error_to(parked, kReplyRefused, "Trn. desfeita", "FF");
}

// Under the module mutex: acts on the record as it is now.
// header: the undo (length bytes: its header, and the request it names when it came).
void UndoLoggedTransaction(const uint8_t* header, size_t length, const char* terminal, const char* company,
                           const char* mmdd, const char* nsu, uint8_t* main, uint8_t* complement)
{
    const int read = read_log_record(company, main, complement, nsu, mmdd);
    if (log_record_missing(read)) return;  // not there (any more): nothing to undo
    if (read != 0) {
        // A failed read is no missing record: the sale is neither marked nor reversed yet. The
        // terminal, answered "Desfaz. recebido" already, asks no more: the undo is kept and done
        // at a later pass, once the record reads.
        keep_request_for_retry(header, length, read, "na leitura da LOG: desfazimento nao feito",
                               "undo_thread");
        return;
    }
    // The record under that day and NSU is the terminal's request the undo names, or nothing is done.
    if (std::memcmp(main + kLogTerminalId, terminal, 8) != 0 || std::memcmp(main + kLogCompany, company, 8) != 0 ||
        uint8_t(main[kLogKeyByte] + 1) != header[kReqKeyByte])
        return;
    const UndoAct act = undo_act_on(main, complement, owed_mark_of(company, nsu, mmdd) != 0);
    switch (act) {
    case UndoAct::Nothing:
        return;
    case UndoAct::FlagExchange: {
        int index = -1;
        if (find_timeout_entry(1, terminal, company, &index)) PendingExchanges().entries[index].undoRequested = 1;
        return;
    }
    case UndoAct::Cancel: {
        // A sale that takes no reversal is only marked undone: settled, its card copy goes.
        main[kLogState] = kTrnCancelled;
        drop_card_copy(complement);
        // Not written: the sale still reads approved, and the terminal asks no more. The undo
        // is kept and done at a later pass.
        const int written = write_log_record(company, main, complement, nsu, mmdd);
        if (written != 0)
            keep_request_for_retry(header, length, written, "ao gravar Log: desfazimento nao feito",
                                   "undo_thread");
        return;
    }
    case UndoAct::Reverse: {
        // Written cancelled, whatever the send gives, before its reversal goes: the terminal was
        // told "Desfaz. recebido" and asks no more. A reversal that did not go is owed, sent by the
        // paced sender (or the recovery after a stop); the operator is told. A mark that could
        // not be written is owed with it, for the sender to write first. An approved cancellation
        // with no confirmation step (its reply may never have reached its terminal) is reversed so
        // too, its original given back.
        const bool awaited = main[kLogState] == kTrnApproved;
        if (mark_then_reverse(company, nsu, mmdd, main, complement, kTrnCancelled, kCrashUndoRecorded, true) < 0 &&
            awaited) {
            char text[96];
            std::snprintf(text, sizeof text, "Erro ao gravar Log: desfazimento devido (E:%.8s NSU:%.6s)", company, nsu);
            WriteAuditText('\0', text, "tvodravo", "undo_thread", __FILE__, __LINE__);
        }
        return;
    }
    case UndoAct::KeepWord:
        // Marked by a cancellation awaiting its own confirmation: kept, done when that one ends.
        keep_word_of_marked_sale(company, nsu, mmdd, main, complement, kTrnCancelled);
        return;
    }
}

}  // namespace

bool undo_target_of(const uint8_t* header, char mmdd[5], char nsu[7], char logCompany[9])
{
    char terminal[9] = {}, company[9] = {};
    std::memcpy(terminal, header + kReqTerminalId, 8);
    std::memcpy(company, header + kReqCompany, 8);
    LastRequest last;
    // The undo is for the terminal's last request, the one sent under the key byte before its own:
    // a request of another key byte, or one refused without a record, leaves nothing to undo (an
    // older request of the terminal is never taken for it).
    if (!last_request_of(company, terminal, &last) || !last.logged || uint8_t(last.keyByte + 1) != header[kReqKeyByte])
        return false;
    std::memcpy(mmdd, last.mmdd, 4);
    mmdd[4] = '\0';
    std::memcpy(nsu, last.nsu, 6);
    nsu[6] = '\0';
    std::memcpy(logCompany, last.logCompany, 8);
    logCompany[8] = '\0';
    return true;
}

void undo_thread(const uint8_t* undo, size_t length)
{
    char terminal[9] = {}, company[9] = {}, mmdd[5] = {}, nsu[7] = {};
    std::memcpy(terminal, undo + kReqTerminalId, 8);
    std::memcpy(company, undo + kReqCompany, 8);
    if (void (*hook)() = g_searchedHook.load()) hook();
    BankMutexHold hold;
    if (length >= kUndoSize) {
        // The request named when the undo came, under the company its record is logged.
        std::memcpy(mmdd, undo + kReqHeaderSize, 4);
        std::memcpy(nsu, undo + kReqHeaderSize + 4, 6);
        std::memcpy(company, undo + kReqHeaderSize + 10, 8);
    } else if (!undo_target_of(undo, mmdd, nsu, company)) {
        return;
    }
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    UndoLoggedTransaction(undo, length < kUndoSize ? kReqHeaderSize : kUndoSize, terminal, company, mmdd, nsu, main,
                          complement);
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
}

void TrataTrnDesfazimento()
{
    uint8_t undo[kUndoSize] = {};
    std::memcpy(undo, Bank().request, kReqHeaderSize);
    // A request still parked behind its company's sign-on is undone here and now: it never goes.
    const int32_t parked = ParkedUndoneBy(undo);
    if (parked >= 0) {
        reply_error(kReplyRefused, "Desfaz. recebido", "00");
        DropParkedRequest(parked);
        return;
    }
    // The terminal's last request, as the undo comes: one refused without a record, or sent under
    // another key byte, leaves nothing to undo.
    char mmdd[5] = {}, nsu[7] = {}, company[9] = {};
    if (!undo_target_of(undo, mmdd, nsu, company)) {
        reply_error(kReplyRefused, "Desfaz. recebido", "00");
        return;
    }
    std::memcpy(undo + kReqHeaderSize, mmdd, 4);
    std::memcpy(undo + kReqHeaderSize + 4, nsu, 6);
    std::memcpy(undo + kReqHeaderSize + 10, company, 8);
    // Kept in the journal, with the request it names, before the terminal hears "Desfaz.
    // recebido": a stop or a kill before the undo ends leaves it to the next start, whose passes
    // do it. The thread lets it go once done.
    journal_add(kJournalKeptRequest, undo, sizeof undo, sizeof undo);
    reply_error(kReplyRefused, "Desfaz. recebido", "00");
    CrashPoint(kCrashUndoAnswered);
    g_undoThreads.fetch_add(1);
    if (NV_ThreadInitEx(nullptr, UndoThreadEntry, undo, sizeof undo, nullptr) != NV_SUCCESS) {
        g_undoThreads.fetch_sub(1);
        WriteAuditText('\0', "Erro ao iniciar thread de desfazimento", kTraceId, __func__, __FILE__, __LINE__);
        // The passes do it instead.
        keep_request_for_retry(undo, sizeof undo, 0, "ao iniciar thread: desfazimento nao feito",
                               "TrataTrnDesfazimento");
    }
}

int UndoThreadsRunning()
{
    return g_undoThreads.load();
}

void SetUndoSearchedHookForTest(void (*hook)())
{
    g_searchedHook.store(hook);
}
