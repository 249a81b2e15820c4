// final_handlers.cpp - the final handlers of the host answers (see final_handlers.h).
#include "final_handlers.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "context.h"
#include "transaction_log.h"
#include "cupom.h"
#include "reply_items.h"
#include "utilities.h"
#include "chip_records.h"
#include "crash_point.h"
#include "crash_points.h"
#include "interpdv.h"
#include "console_status.h"
#include "exchange_expiry.h"
#include "../messages/field_builders.h"
#include "../messages/montamsg.h"
#include "nv_memory.h"
#include "pdv_reception.h"
#include "host_load.h"
#include "kept_outcomes.h"
#include "service_fields.h"

namespace {

const char kTraceId[] = "leresp";

uint8_t* Main() { return Bank().answerLog.main; }
uint8_t* Comp() { return Bank().answerLog.complement; }
const char* MainText(size_t offset) { return reinterpret_cast<const char*>(Main() + offset); }

bool Approved() { return std::memcmp(Main() + kLogResponseCode, "00", 2) == 0; }
bool IsCancellation(uint8_t code) { return code == 35 || code == 54 || code == 55 || code == 58; }

uint8_t ResultOfCode()
{
    const uint8_t* c = Main() + kLogResponseCode;
    if (c[0] < '0' || c[0] > '9' || c[1] < '0' || c[1] > '9') return kReplyRefused;
    return uint8_t((c[0] - '0') * 10 + (c[1] - '0'));
}

// Terminated keys of the record in hand.
struct RecordKeys {
    char company[9];
    char nsu[7];
};

RecordKeys KeysOfRecord()
{
    RecordKeys k = {};
    std::memcpy(k.company, Main() + kLogCompany, 8);
    std::memcpy(k.nsu, Main() + kLogNsu, 6);
    return k;
}

int RewriteRecords()
{
    const RecordKeys k = KeysOfRecord();
    return write_log_record(k.company, Main(), Comp(), k.nsu, Bank().answer.logDate);
}


// Reply bytes 2-17 from the record.
void ReplyHeader(uint8_t* reply, uint8_t result)
{
    const uint8_t* m = Main();
    reply[kReqMessageType] = result;
    reply[kReqTrnCode] = m[kLogTrnCode];
    std::memcpy(reply + kReqTerminalId, m + kLogTerminalId, 8);
    std::memcpy(reply + kReqTerminalNumber, m + kLogTerminalNumber, 3);
    reply[kReqKeyByte] = m[kLogKeyByte];
    reply[kReqCarried] = 0;
    reply[kReqCarried + 1] = 0;
}

void ReplySlotAndCompany(uint8_t* reply)
{
    const uint16_t slot = Bank().currentCompany ? Bank().currentCompany->slot : 0;
    reply[kReqSlot] = uint8_t(slot & 0xFF);
    reply[kReqSlot + 1] = uint8_t(slot >> 8);
    std::memcpy(reply + kReqCompany, Main() + kLogCompany, 8);
}

void SetVariableLength(uint8_t* reply, uint16_t length)
{
    reply[kReqVariableLength] = uint8_t(length & 0xFF);
    reply[kReqVariableLength + 1] = uint8_t(length >> 8);
}

void ResetCounter(const char* format)
{
    char counter[8];
    std::snprintf(counter, sizeof counter, format, 0u);
    std::memcpy(Main() + kLogAnswerDigits, counter, 4);
}

uint16_t AppendDisplayText(uint16_t length)
{
    const HostAnswerState& a = Bank().answer;
    if (a.textLength == 0) return length;
    uint8_t* out = Bank().reply + kReqHeaderSize + length;
    out[0] = uint8_t(a.textLength + 1);
    out[1] = 'D';
    std::memcpy(out + 2, a.text, a.textLength);
    return uint16_t(length + a.textLength + 2);
}

// The receipt items, whole, within the room that reserve bytes after them leave.
uint16_t AppendReceipt(uint16_t length, size_t reserve)
{
    HostAnswerState& a = Bank().answer;
    if (a.receiptLength == 0) return length;
    const size_t used = kReqHeaderSize + length + reserve;
    const size_t room = used < kBankReplyMax ? kBankReplyMax - used : 0;
    const uint16_t n = ReceiptBytesThatFit(a.receipt, a.receiptLength, room);
    std::memcpy(Bank().reply + kReqHeaderSize + length, a.receipt, n);
    return uint16_t(length + n);
}

// The undo path: the transaction that the terminal gave up is reversed and the terminal told so.
// A transaction that takes a reversal is written cancelled, its card copy kept, before the
// reversal goes: a reversal that cannot go now stays owed (listed, sent by the paced sender or by
// the recovery after a stop, and answered "78" to the host's probe meanwhile), never
// settled with the approval standing. One without a reversal is simply settled.
void UndoOnArrival()
{
    const RecordKeys k = KeysOfRecord();
    const char* mmdd = Bank().answer.logDate;
    if (reversal_owed(Main())) {
        // A mark that cannot be written leaves the reversal owed all the same, the mark with it.
        if (mark_then_reverse(k.company, k.nsu, mmdd, Main(), Comp(), kTrnCancelled, kCrashUndoOnArrivalRecorded,
                              true) < 0)
            WriteAuditText('\0', "Erro ao gravar Log 0400", kTraceId, "UndoOnArrival", __FILE__, __LINE__);
    } else {
        Main()[kLogState] = kTrnFinished;
        if (RewriteRecords() != 0)
            WriteAuditText('\0', "Erro ao gravar Log 0400", kTraceId, "UndoOnArrival", __FILE__, __LINE__);
    }
    reply_table_load_result("FF", "Trn. desfeita", Main());
}

// The original an approved cancellation cancels: its host NSU (9 digits) and date (DDMM). False
// when the record is no approved cancellation, or names itself.
bool OriginalOfCancellation(bool fromReversalAnswer, char nsu9[10], char ddmm[5])
{
    const uint8_t* m = Main();
    if (!IsCancellation(m[kLogTrnCode]) || !Approved()) return false;
    const bool sameDate = std::memcmp(m + kLogOriginalDate, m + kLogDate, 4) == 0;
    if (fromReversalAnswer) {
        if (std::memcmp(m + kLogOriginalNsu, Comp() + kCompHostReference, 11) == 0 && sameDate) return false;
    } else if (std::memcmp(m + kLogOriginalNsu, m + kLogHostNsu, 9) == 0 && sameDate) {
        return false;
    }
    return cancelled_original_of(m, nsu9, ddmm);
}

// An approved cancellation cancels its original (state 0x87) before its own record says it is
// approved. The approval is kept first (kept_outcomes.h), so that neither a stop nor a log that
// cannot take the mark leaves the original standing beside a cancellation recorded approved, nor
// the original cancelled beside a cancellation the recovery would take for unanswered and
// reverse; it leaves the list once the cancellation's record is written. False when the mark could
// not be written, or found no original to write it on: the terminal is answered "Servico indisp."
// (no approval that is not on record), and so that the host does not hold what the terminal was
// told failed, the cancellation is reversed as not completed, its original left as it was.
bool MarkOriginalFirst(bool fromReversalAnswer, uint8_t state)
{
    char nsu9[10], ddmm[5];
    if (!OriginalOfCancellation(fromReversalAnswer, nsu9, ddmm)) return true;
    const RecordKeys k = KeysOfRecord();
    keep_approved_cancellation(k.company, k.nsu, Bank().answer.logDate, MainText(kLogTerminalId), state, nsu9, ddmm);
    CrashPoint(kCrashCancellationKept);
    // One awaiting its confirmation (a 58), or finished at its answer (a 54, which its terminal may
    // still undo), may yet end reversed: a sale awaiting its word keeps its card copy under the mark.
    const bool mayEndReversed = state == kTrnApproved || ends_at_its_answer(Main()[kLogTrnCode]);
    const OriginalMark marked =
        mark_original(k.company, nsu9, ddmm, __func__, mayEndReversed, k.nsu, Bank().answer.logDate);
    if (marked == OriginalMark::Marked) {
        CrashPoint(kCrashCancellationMarked);
        return true;
    }
    // Not marked (the log failed it, the original was given up while the cancellation was with the
    // host, or it is no longer where its request found it): the cancellation does not stand either.
    // One that stood beside an unmarked original would leave that original to be reversed, or
    // cancelled again, under it.
    reverse_unmarked_cancellation(k.company, k.nsu, Bank().answer.logDate, Main(), Comp(), __func__);
    uint16_t total = 0;
    if (build_unavailable_reply(Bank().reply, Main(), Comp(), &total)) send_pdv_reply(Bank().reply, total);
    return false;
}

// The outcome written, or the module ends (a log it cannot write). A refusal is kept first where
// the start-up finds it: what the host refused is never taken for a sale the host may have
// approved (an approved cancellation was kept before its original was marked).
void RewriteOrEnd()
{
    if (RewriteRecords() == 0) {
        if (IsCancellation(Main()[kLogTrnCode]) && Approved()) CrashPoint(kCrashCancellationWritten);
        const RecordKeys k = KeysOfRecord();
        forget_kept_outcome(k.company, k.nsu, Bank().answer.logDate);
        return;
    }
    if (Main()[kLogState] == kTrnFinished && !Approved()) {
        const RecordKeys k = KeysOfRecord();
        char code[3] = {};
        std::memcpy(code, Main() + kLogResponseCode, 2);
        keep_refusal(k.company, k.nsu, Bank().answer.logDate, MainText(kLogTerminalId), code);
    }
    FatalErrorExit(5);
}

bool TransactionAwaitsAnswer() { return Main()[kLogState] == kTrnSent; }

uint16_t AppendChipBlock(uint16_t length)
{
    const HostAnswerState& a = Bank().answer;
    const uint8_t* field55 = a.fieldPtr[55 - 1];
    if (!field55 && Main()[kLogChipFlag] != 1) return length;
    char code[3] = {};
    std::memcpy(code, Main() + kLogResponseCode, 2);
    char group[4] = {};
    std::memcpy(group, Comp() + kCompProductCode, 3);
    const size_t n = BuildChipTagsR11(Bank().reply + kReqHeaderSize + length, reinterpret_cast<const char*>(field55),
                                      field55 ? a.fieldLen[55 - 1] : 0, code, '0', group);
    return uint16_t(length + n);
}

// The size of the chip block that AppendChipBlock would write (built aside).
size_t ChipBlockSize()
{
    const HostAnswerState& a = Bank().answer;
    const uint8_t* field55 = a.fieldPtr[55 - 1];
    if (!field55 && Main()[kLogChipFlag] != 1) return 0;
    static uint8_t scratch[kBankReplyBufferSize];
    char code[3] = {};
    std::memcpy(code, Main() + kLogResponseCode, 2);
    char group[4] = {};
    std::memcpy(group, Comp() + kCompProductCode, 3);
    const size_t n = BuildChipTagsR11(scratch, reinterpret_cast<const char*>(field55), field55 ? a.fieldLen[55 - 1] : 0,
                                      code, '0', group);
    std::memset(scratch, 0, n);
    return n;
}

void SendReply(uint16_t length)
{
    uint8_t* reply = Bank().reply;
    SetVariableLength(reply, length);
    send_pdv_reply(reply, uint16_t(kReqHeaderSize + length));
}

}  // namespace

uint16_t ReceiptBytesThatFit(const uint8_t* receipt, uint16_t count, size_t room)
{
    size_t at = 0;
    while (at < count) {
        size_t item = size_t(receipt[at]) + 1;
        if (receipt[at] == 1 && at + 3 < count && receipt[at + 1] == 'X')
            item = 4 + (size_t(receipt[at + 2]) | size_t(receipt[at + 3]) << 8);
        if (at + item > count || at + item > room) break;
        at += item;
    }
    if (at < count)
        WriteAuditFormat(kTraceId, "ReceiptBytesThatFit", __FILE__, __LINE__, '\0',
                         "Comprovante cortado: %zu de %u bytes cabem na resposta", at, unsigned(count));
    return uint16_t(at);
}

void trata_resp_200()
{
    BankModule& b = Bank();
    HostAnswerState& a = b.answer;
    if (!b.currentCompany) {
        WriteAuditFormat(kTraceId, "trata_resp_200", __FILE__, __LINE__, '\0', "Nao achou empr=%.8s",
                         MainText(kLogCompany));
        return;
    }
    if (!TransactionAwaitsAnswer()) return;
    CrashPoint(kCrashSaleAnswerArrived);
    if (Approved() && a.undoRequested) {
        UndoOnArrival();
        return;
    }
    a.receiptTrnCode = Main()[kLogTrnCode];
    if (!a.hostReceiptSupplied) BuildReceiptByProcessingCode();
    uint8_t* reply = b.reply;
    std::memset(reply, 0, kBankReplyBufferSize);
    ReplyHeader(reply, ResultOfCode());
    uint16_t length = AppendDisplayText(0);
    length = AppendReceipt(length, TrailingItemsSize() + ChipBlockSize());
    ResetCounter("%4u");
    ReplySlotAndCompany(reply);
    CrashPoint(kCrashSaleReplyReady);
    // The outcome is in the log before the terminal hears of it. A stop after an approval's write
    // leaves the sale approved for its terminal to end: a terminal that got the reply confirms it
    // (134 after the stop), one that did not undoes or reverses it (type 2 or 135); the host's
    // probe meanwhile hears it pending ("77").
    const bool approved = Approved();
    if (!MarkOriginalFirst(false, kTrnApproved)) return;
    Main()[kLogState] = approved ? kTrnApproved : kTrnFinished;
    RewriteOrEnd();
    if (approved) CrashPoint(kCrashSaleApproved);
    length = AppendReplyItemU(length);
    length = AppendReplyItemH(length);
    length = AppendReplyItemZ(length);
    length = AppendReplyItemQ011(length);
    length = AppendReplyItemQ029(length);
    length = AppendChipBlock(length);
    SendReply(length);
}

void trata_resp_400()
{
    BankModule& b = Bank();
    HostAnswerState& a = b.answer;
    if (!TransactionAwaitsAnswer() || !b.currentCompany) return;
    a.receiptTrnCode = Main()[kLogTrnCode];
    if (!a.hostReceiptSupplied) BuildReceiptByProcessingCode();
    uint8_t result = kReplyRefused;
    if (Approved()) {
        if (a.undoRequested) {
            UndoOnArrival();
            return;
        }
        result = kReplyAccepted;
    }
    uint8_t* reply = b.reply;
    std::memset(reply, 0, kBankReplyBufferSize);
    ReplyHeader(reply, result);
    std::memcpy(reply + kReqCompany, Main() + kLogCompany, 8);
    uint16_t length = AppendDisplayText(0);
    length = AppendReceipt(length, kReplyItemHSize);
    ResetCounter("%04u");
    // The original is marked cancelled before the terminal hears of it, like every outcome.
    if (!MarkOriginalFirst(true, kTrnFinished)) return;
    Main()[kLogState] = kTrnFinished;
    RewriteOrEnd();
    if (result == kReplyAccepted) CrashPoint(kCrashCancellationApproved);
    length = AppendReplyItemH(length);
    ReplySlotAndCompany(reply);
    SendReply(length);
}

void trata_resp_9000()
{
    BankModule& b = Bank();
    HostAnswerState& a = b.answer;
    CompanyTableEntry* company = b.currentCompany;
    if (!company || !TransactionAwaitsAnswer()) return;
    if (Approved()) {
        if (a.undoRequested) {
            UndoOnArrival();
            return;
        }
        if (company->cnf) std::memcpy(b.currentCnf, company->cnf, kCompanyCnfSize);
        // The confirmation is the record's own: nothing of the last terminal request handled
        // (a non-confirmation's switch above all) may go into it.
        clear_request_work_areas();
        std::memcpy(b.requestLog.main, Main(), kBankMainRecordSize);
        std::memcpy(b.requestLog.complement, Comp(), kBankComplementSize);
        if (monta_msg_confirmacao(Main()[kLogTrnCode], b.hostFollowUp, MainText(kLogProcessingCode)) == kIsoOk)
            send_host_message(1, MainText(kLogTerminalId), b.hostFollowUp, host_message_length());
    }
    uint8_t* reply = b.reply;
    std::memset(reply, 0, kBankReplyBufferSize);
    ReplyHeader(reply, ResultOfCode());
    a.receiptTrnCode = Main()[kLogTrnCode];
    std::memcpy(a.secondaryCode, "00", 3);
    if (!a.hostReceiptSupplied && a.fieldPtr[62 - 1]) BuildReceiptByProcessingCode();
    if (std::strcmp(a.secondaryCode, "00") != 0) {
        std::snprintf(a.text, sizeof a.text, "%s", "COM RESTRICAO");
        a.textLength = uint16_t(std::strlen(a.text));
        reply[kReqMessageType] = kReplyRefused;
        std::memcpy(Main() + kLogResponseCode, a.secondaryCode, 2);
    }
    uint16_t length = AppendDisplayText(0);
    const bool approved = Approved();
    size_t reserve = kReplyItemHSize + kReplyItemZSize + (approved ? kReplyItemKSize : 0) +
                     (company->sendJulianDate ? kReplyItemQ011Size : 0);
    if (a.receiptLength != 0) {
        if (company->newReceiptClient == 0) {
            length = AppendReceipt(length, reserve);
        } else {
            // The plain form: lines ended by '@', wrapped whole into one "Q018" item (8 + 5 + 4 bytes
            // of framing around the text).
            const size_t used = kReqHeaderSize + length + reserve + 17;
            size_t room = used < kBankReplyMax ? kBankReplyMax - used : 0;
            size_t count = a.receiptLength;
            if (count > room) {
                while (room > 0 && a.receipt[room - 1] != '@') --room;
                WriteAuditFormat(kTraceId, "trata_resp_9000", __FILE__, __LINE__, '\0',
                                 "Comprovante cortado: %zu de %zu bytes cabem na resposta", room, count);
                count = room;
            }
            if (count)
                length = uint16_t(length + PutServiceFieldQ018Basic(reply + kReqHeaderSize, kBankReplyMax - kReqHeaderSize,
                                                                     length, 0, nullptr, 0, 1,
                                                                     reinterpret_cast<const char*>(a.receipt), count));
        }
    }
    ResetCounter("%4u");
    ReplySlotAndCompany(reply);
    Main()[kLogState] = kTrnFinished;
    RewriteOrEnd();
    length = AppendReplyItemH(length);
    if (approved) length = AppendReplyItemK(length);
    length = AppendReplyItemZ(length);
    length = AppendReplyItemQ011(length);
    SendReply(length);
}

// The reversal is answered: the transaction is settled, and the enciphered card number it kept for
// a further 0420 goes (a start-up then knows that no reversal is owed). Whether or not its entry
// still waited: nothing more of it is owed, so it leaves the pending list too.
void handle_resp_0430()
{
    if (Comp()[kCompCardMarker] != '*') return;
    const uint8_t state = Main()[kLogState];
    if (state != kTrnTimedOut && state != kTrnCancelled && state != kTrnReversedOnRequest) return;
    CrashPoint(kCrashReversalAnswered);
    drop_card_copy(Comp());
    RewriteOrEnd();
    const RecordKeys k = KeysOfRecord();
    RemovePendingReversal(FindPendingReversal(k.company, k.nsu, Bank().answer.logDate));
}

namespace {

void AnswerProbe(const char* mti)
{
    BankModule& b = Bank();
    if (monta_msg_host(1, mti, b.hostFollowUp) != kIsoOk) return;
    const uint16_t length = host_message_length();
    if (std::strncmp(b.answer.establishment, MainText(kLogEstablishment), 15) == 0 &&
        b.answer.establishment[0] && Main()[kLogModuleId] == kBankModuleId) {
        send_host_message(1, MainText(kLogTerminalId), b.hostFollowUp, length);
    } else {
        std::memset(b.hostFollowUp, 0, length);
    }
}

}  // namespace

void handle_resp_0600() { AnswerProbe("0610"); }

// No "9610" template exists: the build fails and nothing is sent.
void handle_resp_9600() { AnswerProbe("9610"); }
