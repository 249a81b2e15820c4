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
    undo_thread(h);
    {
        // Done: the journal lets it go, unless the passes keep it for a log that failed it.
        BankMutexHold hold;
        if (!IsRequestKept(h, kReqHeaderSize)) journal_remove(kJournalKeptRequest, h, kReqHeaderSize);
    }
    g_undoThreads.fetch_sub(1);
    return 0;
}

// Under the module mutex: the slot of the request the undo was sent for (the key byte before the
// undo's) when it is still parked behind its company's sign-on, else -1.
int32_t ParkedUndoneBy(const uint8_t* header)
{
    int32_t index = -1;
    if (!find_parked_request(reinterpret_cast<const char*>(header + kReqCompany),
                             reinterpret_cast<const char*>(header + kReqTerminalId), &index))
        return -1;
    const ParkedRequest& slot = Bank().parked[index];
    if (!slot.request || slot.length < kReqHeaderSize || uint8_t(slot.request[kReqKeyByte] + 1) != header[kReqKeyByte])
        return -1;
    return index;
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

// The log NSU of a main record as a number (its 6 digits).
long NsuOf(const uint8_t* main)
{
    char nsu[7] = {};
    std::memcpy(nsu, main + kLogNsu, 6);
    return std::atol(nsu);
}

// Today's log date (MMDD) and the day before's.
bool LogDates(char today[5], char yesterday[5])
{
    NV_DATETIME now;
    if (NV_DateTimeNow(&now, NV_TIME_LOCAL) != NV_SUCCESS) return false;
    uint16_t day = now.day, month = now.month, year = now.year;
    std::snprintf(today, 5, "%02u%02u", unsigned(month % 100), unsigned(day % 100));
    previous_day(&day, &month, &year);
    std::snprintf(yesterday, 5, "%02u%02u", unsigned(month % 100), unsigned(day % 100));
    return true;
}

// Under the module mutex: acts on the record as it is now.
void UndoLoggedTransaction(const uint8_t* header, const char* terminal, const char* company, const char* mmdd,
                           uint8_t* main, uint8_t* complement)
{
    char nsu[7] = {};
    std::memcpy(nsu, main + kLogNsu, 6);
    const int read = read_log_record(company, main, complement, nsu, mmdd);
    if (log_record_missing(read)) return;  // gone since the search: nothing to undo
    if (read != 0) {
        // A failed read is no missing record: the sale is neither marked nor reversed yet. The
        // terminal, answered "Desfaz. recebido" already, asks no more: the undo is kept and done
        // at a later pass, once the record reads.
        keep_request_for_retry(header, kReqHeaderSize, read, "na leitura da LOG: desfazimento nao feito",
                               "undo_thread");
        return;
    }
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
            keep_request_for_retry(header, kReqHeaderSize, written, "ao gravar Log: desfazimento nao feito",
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

int search_day_log(const char* terminalId, const char* companyCode, uint8_t* main, uint8_t* complement,
                   const char* mmdd, int* cause, uint8_t keyByte)
{
    char company[9] = {};
    std::memcpy(company, companyCode, 8);
    uint8_t m[kBankMainRecordSize], c[kBankComplementSize];
    bool found = false;
    // The whole day is read: of the terminal's requests with that key byte, the latest (the highest
    // NSU) is the one the undo was sent for. The company's sign-on and table-load records, which
    // carry the fields of the request that opened the company, are the module's own.
    const LogFind search = search_log_day(company, mmdd, 1, m, c, [&](const uint8_t* r, const uint8_t* rc) {
        if (std::memcmp(r + kLogTerminalId, terminalId, 8) != 0 || std::memcmp(r + kLogCompany, companyCode, 8) != 0)
            return false;
        if (r[kLogKeyByte] != keyByte || !is_terminal_request_record(r)) return false;
        if (found && NsuOf(r) <= NsuOf(main)) return false;
        std::memcpy(main, r, kBankMainRecordSize);
        std::memcpy(complement, rc, kBankComplementSize);
        found = true;
        return false;
    }, cause);
    NV_MemWipe(m, sizeof m);
    NV_MemWipe(c, sizeof c);
    if (search == LogFind::Failed) return -1;
    return found ? 1 : 0;
}

int find_terminal_transaction(const char* terminalId, const char* companyCode, uint8_t* main, uint8_t* complement,
                              char* mmdd, int* cause, uint8_t keyByte)
{
    char days[2 + kUndoReachDaysMax][5] = {};
    if (!LogDates(days[0], days[1])) return 0;
    // Then the days the start-up reached (the previous run's last ones), newest first.
    char company[9] = {};
    std::memcpy(company, companyCode, 8);
    // Past midnight, the days kept within reach are brought up to date first (the main loop's pass
    // may not have come since).
    keep_undo_reach_across_midnight();
    char reach[kUndoReachDaysMax][5];
    const int reached = undo_reach_days(company, reach, kUndoReachDaysMax);
    int count = 2;
    for (int i = 0; i < reached; ++i) {
        bool listed = false;
        for (int j = 0; j < count; ++j) listed = listed || std::memcmp(days[j], reach[i], 4) == 0;
        if (!listed) std::memcpy(days[count++], reach[i], 5);
    }
    for (int i = 0; i < count; ++i) {
        const int found = search_day_log(terminalId, companyCode, main, complement, days[i], cause, keyByte);
        if (found < 0) return -1;
        if (found) {
            std::memcpy(mmdd, days[i], 5);
            return 1;
        }
    }
    return 0;
}

void undo_thread(const uint8_t* header)
{
    char terminal[9] = {}, company[9] = {}, mmdd[5] = {};
    std::memcpy(terminal, header + kReqTerminalId, 8);
    std::memcpy(company, header + kReqCompany, 8);
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    int cause = 0;
    // The undo is for the transaction it was sent for (the key byte before its own), whatever the
    // terminal (its next request) or the module (a sign-on, a table load) logged under the terminal
    // since: not for the terminal's latest record.
    const int found = find_terminal_transaction(terminal, company, main, complement, mmdd, &cause,
                                                uint8_t(header[kReqKeyByte] - 1));
    if (found < 0) {
        // The log could not be searched: nothing is undone yet. The terminal, answered "Desfaz.
        // recebido" already, gets nothing more; the undo is kept and done at a later pass.
        BankMutexHold hold;
        keep_request_for_retry(header, kReqHeaderSize, cause, "na procura na LOG: desfazimento nao feito",
                               "undo_thread");
    } else if (found) {
        if (void (*hook)() = g_searchedHook.load()) hook();
        BankMutexHold hold;
        UndoLoggedTransaction(header, terminal, company, mmdd, main, complement);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
}

void TrataTrnDesfazimento()
{
    uint8_t undo[kReqHeaderSize];
    std::memcpy(undo, Bank().request, sizeof undo);
    // A request still parked behind its company's sign-on is undone here and now: it never goes.
    const int32_t parked = ParkedUndoneBy(undo);
    if (parked >= 0) {
        reply_error(kReplyRefused, "Desfaz. recebido", "00");
        DropParkedRequest(parked);
        return;
    }
    // Kept in the journal before the terminal hears "Desfaz. recebido": a stop or a kill before
    // the undo ends leaves it to the next start, whose passes do it. The thread lets it go once
    // done.
    journal_add(kJournalKeptRequest, undo, kReqHeaderSize, kReqHeaderSize);
    reply_error(kReplyRefused, "Desfaz. recebido", "00");
    CrashPoint(kCrashUndoAnswered);
    g_undoThreads.fetch_add(1);
    if (NV_ThreadInitEx(nullptr, UndoThreadEntry, undo, kReqHeaderSize, nullptr) != NV_SUCCESS) {
        g_undoThreads.fetch_sub(1);
        WriteAuditText('\0', "Erro ao iniciar thread de desfazimento", kTraceId, __func__, __FILE__, __LINE__);
        // The passes do it instead.
        keep_request_for_retry(undo, kReqHeaderSize, 0, "ao iniciar thread: desfazimento nao feito",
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
