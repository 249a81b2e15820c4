// host_answer_reply.cpp - the transaction answer handlers and the reply items they build.
#include "host_answer_reply.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "aux_routines.h"
#include "cancel_marks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "crash_point.h"
#include "kill_points.h"
#include "interpdv.h"
#include "host_answer.h"
#include "host_answer_hooks.h"
#include "host_answer_rules.h"
#include "kept_answers.h"
#include "module_config.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "nv_string.h"
#include "pos_intake.h"
#include "pos_reply.h"
#include "reimpr_cupom_tarvo.h"
#include "request_routing.h"
#include "reversal_hooks.h"
#include "reversals.h"
#include "routing_tables.h"
#include "tlv_walker.h"
#include "trace_routing.h"

namespace {

const char kAuditId[] = "corvanet/resposta";
constexpr size_t kEmvSplit = 250;

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

uint8_t* Reply()
{
    return Module().exchange.reply;
}

bool CodeIs(const char field[2], const char* code)
{
    return std::memcmp(field, code, 2) == 0;
}

bool LogCodeIs(const char* code)
{
    return CodeIs(HostAnswer().log.responseCode, code);
}

bool ProcessingCodeIs(const char* code)
{
    return std::memcmp(HostAnswer().log.processingCode, code, 6) == 0;
}

size_t TextLength(const char* text, size_t max)
{
    size_t n = 0;
    while (n < max && text[n]) ++n;
    return n;
}

void SetVariableLength(uint16_t pos)
{
    StoreLe16(Reply() + kPosVariableLengthOffset, uint16_t(pos - kPosHeaderSize));
}

// One item {1 + length, tag, value} at pos; left out whole when it does not fit.
uint16_t PutItem(uint16_t pos, char tag, const void* value, size_t length)
{
    if (length > kReplyTextMax || size_t(pos) + 2 + length > kPosRequestMax) return pos;
    uint8_t* at = Reply() + pos;
    at[0] = uint8_t(length + 1);
    at[1] = uint8_t(tag);
    if (length) std::memcpy(at + 2, value, length);
    pos = uint16_t(pos + 2 + length);
    SetVariableLength(pos);
    return pos;
}

uint16_t PutEmv(uint16_t pos, EmvReplyItem item, const char* code, char kind, const char* data, size_t length)
{
    const size_t n = AnswerHooks().emvItem(Reply() + pos, kPosRequestMax - pos, item, code, kind, data, length);
    if (n == 0 || n > kPosRequestMax - pos) return pos;
    pos = uint16_t(pos + n);
    SetVariableLength(pos);
    return pos;
}

}  // namespace

CompanyTableEntry* AnswerEstablishment()
{
    const int32_t index = HostAnswer().establishmentIndex;
    EstablishmentTable& t = Establishments();
    if (!t.entries || index < 0 || index >= t.count) return nullptr;
    return &t.entries[index];
}

namespace {

char TerminalRecordByte(const CompanyTableEntry* e, size_t offset)
{
    if (!e || !TablesLoaded(*e) || offset >= size_t(kTerminalRecordWidth)) return '\0';
    return e->tables.terminal[offset];
}

int ModuleId()
{
    return Module().traits ? Module().traits->moduleId : 0;
}

// The module id as "%02i" (its last two digits).
void ModuleIdDigits(char out[2])
{
    const int id = ModuleId() % 100;
    out[0] = char('0' + id / 10);
    out[1] = char('0' + id % 10);
}

// The second amount (the log record's 12-digit amount at offset 112, which the request road
// wrote and the voucher's available balance replaces) right-aligned in 12 '0'-filled digits.
void SecondAmount12(char out[13])
{
    const TransactionLogRecord& log = HostAnswer().log;
    PadLeft(out, 12, log.amount, TextLength(log.amount, sizeof log.amount), '0');
    out[12] = '\0';
}

// The second amount as a number, for the reprint store.
int64_t SecondAmountValue()
{
    char text[13];
    SecondAmount12(text);
    int64_t amount = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) amount = amount * 10 + (*p - '0');
    return amount;
}

void NsuText(char out[7])
{
    LogTextOf(HostAnswer().log.nsu, sizeof HostAnswer().log.nsu, out);
}

// ----- common frame ---------------------------------------------------------------------------

bool StillWaiting()
{
    HostAnswerWork& w = HostAnswer();
    if (w.log.state == kLogStateSent) return true;
    char nsu[7];
    NsuText(nsu);
    AnswerHooks().statistics(w.mti, nsu, "", "", '2');
    return false;
}

void AnsweredStatistics()
{
    HostAnswerWork& w = HostAnswer();
    char nsu[7];
    NsuText(nsu);
    AnswerHooks().statistics(w.requestMti, nsu, w.requestDate, w.requestTime, '0');
}

// Writes the record as the answer leaves it; one the log cannot take now is kept whole for the
// reversal pass (failureText audited under the function's name). False when not written.
bool Rewrite(const char* failureText, const char* function = "GravaLog")
{
    if (RewriteAnswerLog() == 0) return true;
    Audit(function, __LINE__, failureText);
    HostAnswerWork& w = HostAnswer();
    const bool withComplement = LogRecordHasComplement(w.logImage) != 0;
    KeepAnswer(w.companyCode, w.nsu, w.requestDate, w.readState, KeptAnswerEnd::kWrite, w.logImage,
               withComplement ? w.complementImage : nullptr, nullptr);
    return false;
}

// The reply source of the answer's own record.
LogRecordReplySource AnswerReplySource(const CompanyTableEntry* e)
{
    HostAnswerWork& w = HostAnswer();
    LogRecordReplySource s = {};
    s.establishmentKnown = e != nullptr;
    s.interfaceVersion = e ? e->interfaceVersion : w.log.interfaceVersion;
    s.transactionCode = TerminalCodeOf(w.log.code, w.exchangeCode);
    s.internalCode = w.log.code;
    std::memcpy(s.terminalId, w.log.terminalId, sizeof s.terminalId);
    std::memcpy(s.terminalNumber, AnswerTerminalNumber(), sizeof s.terminalNumber);
    s.nid = w.log.nid;
    std::memcpy(s.companyCode, w.log.company, sizeof s.companyCode);
    s.hostNsu = w.log.hostNsu;
    s.hostNsuLength = TextLength(w.log.hostNsu, sizeof w.log.hostNsu);
    return s;
}

// Writes the record of an approval. The terminal hears of an approval only once its record holds
// it: one the log cannot take now is not told - the terminal hears "Servico indisp." - and is
// reversed by the reversal pass as a start-up reverses a request the host never answered (the
// record cancelled, its reversal recorded). False when not written (the terminal answered).
bool WriteApproval(const CompanyTableEntry* e, const char* failureText)
{
    if (RewriteAnswerLog() == 0) return true;
    Audit("GravaLog", __LINE__, failureText);
    HostAnswerWork& w = HostAnswer();
    KeepAnswer(w.companyCode, w.nsu, w.requestDate, w.readState, KeptAnswerEnd::kCancel, nullptr, nullptr, nullptr);
    const LogRecordReplySource s = AnswerReplySource(e);
    R11Appender appender = LogRecordR11Appender();
    uint16_t length = 0;
    if (BuildServiceUnavailableReply(Reply(), s, &length, w.r11 != 0, &appender)) SendReply(length);
    return false;
}

uint16_t AppendHostReceiptItem(uint16_t pos)
{
    HostAnswerWork& w = HostAnswer();
    const size_t n = w.hostReceiptLength;
    if (size_t(pos) + 5 + n > kPosRequestMax) return pos;  // left out whole
    uint8_t* at = Reply() + pos;
    at[0] = 1;
    at[1] = 'X';
    StoreLe16(at + 2, uint16_t(n + 1));
    at[4] = '0';
    if (n) std::memcpy(at + 5, w.hostReceipt, n);
    pos = uint16_t(pos + 5 + n);
    SetVariableLength(pos);
    return pos;
}

uint16_t AppendAItem(uint16_t pos)
{
    const TransactionLogRecord& log = HostAnswer().log;
    char value[24];
    std::memset(value, '0', sizeof value);
    const char* ref = reinterpret_cast<const char*>(log.image + kLogOffsetPreAuthReference);
    PadRight(value, 8, ref, TextLength(ref, 8), '0');
    PadLeft(value + 8, 6, log.authorisation, TextLength(log.authorisation, sizeof log.authorisation), '0');
    char host[10];
    LogTextOf(log.hostNsu, sizeof log.hostNsu, host);
    char number[16];
    std::snprintf(number, sizeof number, "%09ld", long(AtoiN(host, 9)));
    std::memcpy(value + 14, number, 9);
    return PutItem(pos, 'A', value, 23);
}

uint16_t AppendReferralAndBalance(uint16_t pos)
{
    HostAnswerWork& w = HostAnswer();
    if (w.referralLength) pos = PutItem(pos, '5', w.referralText, TextLength(w.referralText, w.referralLength));
    if (w.balanceText[0]) pos = PutItem(pos, 'e', w.balanceText, std::strlen(w.balanceText));
    return pos;
}

const char* Bit55(size_t* length)
{
    const HostFieldSlot& s = AnswerField(55);
    *length = s.data ? s.length : 0;
    return s.data ? s.data : "";
}

uint16_t AppendR03R04(uint16_t pos, const char* code)
{
    size_t length = 0;
    const char* data = Bit55(&length);
    if (length <= kEmvSplit) return PutEmv(pos, EmvReplyItem::kR03, code, '0', data, length);
    pos = PutEmv(pos, EmvReplyItem::kR03, code, '0', data, kEmvSplit);
    return PutEmv(pos, EmvReplyItem::kR04, code, '0', data + kEmvSplit, length - kEmvSplit);
}

bool AppVersionAtLeast106()
{
    const uint8_t* v = HostAnswer().complement.image + kComplementOffsetAppVersion;
    return std::memcmp(v, "106", 3) >= 0;
}

// A rewrite of the record and the time-out form of the reply (response "73").
void ReplyAsTimedOut(CompanyTableEntry* e)
{
    HostAnswerWork& w = HostAnswer();
    Rewrite("Erro GravaLog [6]");
    const LogRecordReplySource s = AnswerReplySource(e);
    R11Appender appender = LogRecordR11Appender();
    uint16_t length = 0;
    if (BuildReplyForLogRecord(Reply(), s, &length, w.r11 != 0, &appender)) SendReply(length);
}

void HostReceipt(int copies)
{
    const HostFieldSlot& b62 = AnswerField(62);
    AnswerHooks().appendHostReceiptText(b62.data ? b62.data : "", b62.data ? b62.length : 0, copies);
}

// The common end of 0210/0230 and 9090.
void RespondTransaction(bool is9090)
{
    HostAnswerWork& w = HostAnswer();
    const uint8_t code = w.log.code;
    // Answers to offline advices; a layout that drops the answers to card-declined advices never
    // brings them here.
    const bool advice = !is9090 && !AnswerRules().dropsAdviceAnswers && code == kLogCodeCardDeclinedAdvice;
    if (code == kLogCodeOfflineApproved || advice) {
        TrataRespOffline(code);
        SaveReceiptForReprint();
        return;
    }
    CompanyTableEntry* e = AnswerEstablishment();
    if (!e) return;
    if (!StillWaiting()) return;
    AnsweredStatistics();

    uint8_t kind = code;
    if ((code >> 4) == 3) kind = '0';
    else if ((code >> 4) == 2) kind = '1';
    if (code == 0x19) kind = '0';

    bool wantQ = false;
    bool partialWithdrawal = false;
    if (LogCodeIs("00")) {
        w.log.state = kLogStateAnswered;
    } else {
        w.log.state = kLogStateFinished;
        if (LogCodeIs("87") && ProcessingCodeIs("090000") && TerminalRecordByte(e, 59) == '1') {
            w.log.state = kLogStateAnswered;
            char amount[13];
            SecondAmount12(amount);
            std::memcpy(w.complement.hostAmount, amount, 12);
            std::memset(w.log.cashAmount, 0, sizeof w.log.cashAmount);
            w.log.image[80 + 12] = 0;
            std::memcpy(w.log.responseCode, "00", 2);
            SetDisplayText("87 Saque negado ", 16);
            wantQ = partialWithdrawal = true;
        } else if (LogCodeIs("87") && ProcessingCodeIs("183000") && TerminalRecordByte(e, 60) == '1' &&
                   w.complement.image[kComplementOffsetBalanceSwitch] == '1') {
            const HostFieldSlot& b54 = AnswerField(54);
            w.log.state = kLogStateAnswered;
            if (b54.data && b54.length >= 20) {
                // The available balance becomes the second amount and the amount confirmed.
                std::memcpy(w.log.amount, b54.data + 8, sizeof w.log.amount);
                std::memcpy(w.complement.hostAmount, b54.data + 8, 12);
            }
            std::memcpy(w.log.responseCode, "00", 2);
            SetDisplayText("Aprov. Sdo. Disp", 16);
            wantQ = true;
        } else if (LogCodeIs("73")) {
            ReplyAsTimedOut(e);
            return;
        }
    }

    if (!is9090) {
        if (w.hostSendsReceipt) HostReceipt(e->printCustomerReceipt ? 2 : 1);
        else AnswerHooks().buildReceiptByKind(kind);
    }
    uint16_t pos = BuildPosReplyFromHost(0);
    if (w.log.state != kLogStateAnswered) Rewrite("Erro GravaLog [6]");
    else if (!WriteApproval(e, "Erro GravaLog [6]")) return;
    CrashPoint(kKillApprovalWritten);
    const HostFieldSlot& b127 = AnswerField(127);
    pos = BuildReplyVHBlock(pos, w.log, w.complement, b127.data, b127.length);
    pos = AppendNsuIdField(pos, w.log);

    const bool tag91 = ResponseHasTag91();
    const char* emvCode = partialWithdrawal ? "87" : w.responseCode;
    const char emvKind = partialWithdrawal ? '9' : '0';
    size_t b55Length = 0;
    const char* b55 = Bit55(&b55Length);
    if (tag91 && w.r11 && AppVersionAtLeast106()) pos = PutEmv(pos, EmvReplyItem::kR11, emvCode, emvKind, b55, b55Length);
    else if (tag91) pos = AppendR03R04(pos, w.responseCode);
    else if (w.r11) pos = PutEmv(pos, EmvReplyItem::kR11, emvCode, emvKind, "", 0);

    pos = AppendReferralAndBalance(pos);
    if (wantQ) pos = AppendAmountQField(pos);
    // The reply leaves before the receipt goes to the reprint database, so that it does not wait
    // for that database's sync. On the answer thread the receipt is kept until the module mutex
    // is given up (FinishDeferredReceipts), so that the sync holds no other request back either,
    // and the receipts of the answers already waiting go with it in one transaction; the reprint
    // order keeps the terminal's confirmation of this sale behind its receipt.
    SendReply(pos);
    if (DeferReceipt()) return;
    SaveReceiptForReprint();
    CrashPointOnce(kKillSaleReplied, PdvRepliesWritten);
}

// 9070, 9510 and 9610.
void RespondSummary(int which)
{
    HostAnswerWork& w = HostAnswer();
    if (!StillWaiting()) return;
    AnsweredStatistics();
    if (which == 9510) HostReceipt(2);
    else if (which == 9610 && w.hostSendsReceipt) HostReceipt(2);
    if (Config().reprintEnabled && (which != 9610 || w.hostSendsReceipt)) AnswerHooks().writeReceiptCopy();
    uint16_t pos = BuildPosReplyFromHost(0);
    w.log.state = (which != 9610 && LogCodeIs("00")) ? kLogStateAnswered : kLogStateFinished;
    Rewrite("Erro GravaLog [10]");
    const HostFieldSlot& b127 = AnswerField(127);
    pos = BuildReplyVHBlock(pos, w.log, w.complement, b127.data, b127.length);
    SendReply(pos);
}

void CloseReversal()
{
    HostAnswerWork& w = HostAnswer();
    w.log.state = kLogStateFinished;
    Rewrite("Erro GravaLog [8]");
    char nsu[7];
    NsuText(nsu);
    AnswerHooks().removeReversalRetry(nsu, w.requestDate);
}

// The keys of the transaction a 0410 cancelled: its date (the complement's date of the cancelled
// transaction, else the request's; "" for a code-26 cancellation without one) and its linked NSU.
// True when it has both.
bool CancelledTransactionKeys(char date[5], char linked[7])
{
    HostAnswerWork& w = HostAnswer();
    LogTextOf(w.log.referenceNsu, sizeof w.log.referenceNsu, linked);
    LogTextOf(w.complement.originalDateTime, 4, date);
    if (std::strlen(date) != 4) {
        if (w.log.code == 26) {
            date[0] = '\0';
            return false;
        }
        std::memcpy(date, w.requestDate, 5);
    }
    return std::strlen(date) == 4 && linked[0] != '\0';
}

// Before an approving 0410's receipt: what the receipt, the reply and the reprint store take from
// the cancelled transaction's own record, which holds its whole host reference (the
// cancellation's record keeps only its first six characters) and its card number (a
// cancellation's request sends none to the host).
void TakeCancelledTransaction()
{
    HostAnswerWork& w = HostAnswer();
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    char date[5], linked[7];
    if (CancelledTransactionKeys(date, linked) && ReadTerminalLog(w.companyCode, main, complement, linked, date) == 0) {
        TransactionLogRecord cancelled;
        DecodeLogRecord(main, &cancelled);
        LogTextOf(cancelled.hostNsu, sizeof cancelled.hostNsu, w.cancelledReference);
        if (w.cancelledReference[0]) SetOriginalDocument(w.cancelledReference);
        if (!w.maskedCard[0]) {
            char card[21];
            ReceiptCardOf(w.log.cardNumber[0] ? w.log : cancelled, card);
            std::memcpy(w.maskedCard, card, sizeof card);
        }
        NV_MemWipe(&cancelled, sizeof cancelled);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
}

// Step 4 of the 0410: the cancelled transaction marked; a mark the log cannot take now is kept for
// the reversal pass. The date used (for the reprint store) goes to dateOut ("" when there is none).
// False when the mark could be neither made nor kept (the table of kept marks full), or when the
// cancelled transaction was reversed or undone while the cancellation waited for the host: the
// cancellation must not stand.
bool MarkCancelledTransaction(char dateOut[5])
{
    HostAnswerWork& w = HostAnswer();
    char linked[7];
    if (!CancelledTransactionKeys(dateOut, linked)) {
        Audit("trata_resp_400", __LINE__, "Sem trn para mudar estado");
        return true;
    }
    char terminal[9], nsu[7], date[5];
    LogTextOf(w.log.terminalId, sizeof w.log.terminalId, terminal);
    LogTextOf(w.log.nsu, sizeof w.log.nsu, nsu);
    LogTextOf(w.log.date, sizeof w.log.date, date);
    const CancelMark made = MarkCancelled(w.companyCode, linked, dateOut, nsu, terminal);
    if (made == CancelMark::kSaleEnded) return false;
    return made == CancelMark::kDone || KeepCancelMark(w.companyCode, linked, dateOut, nsu, date, terminal);
}

// An approved cancellation whose cancelled transaction could be neither marked nor kept for the
// pass, or was reversed or undone meanwhile, does not stand: its reversal goes on record, its record is rewritten undone (kept for the
// pass when the log cannot take it) and its terminal hears "Servico indisp.", as for an approval
// whose record could not be written.
void ReverseUnmarkedCancellation(const CompanyTableEntry* e)
{
    HostAnswerWork& w = HostAnswer();
    w.log.state = kLogStateUndone;
    EncodeLogRecord(w.log, w.logImage);
    EncodeLogComplement(w.complement, w.complementImage);
    const bool withComplement = LogRecordHasComplement(w.logImage) != 0;
    Reversals().record(w.nsu, w.companyCode, w.requestDate, w.logImage, withComplement ? w.complementImage : nullptr);
    if (RewriteAnswerLog() != 0) {
        Audit("trata_resp_400", __LINE__, "Erro GravaLog cancelamento sem marca");
        KeepUnwrittenUndo(w.companyCode, w.nsu, w.requestDate);
    }
    const LogRecordReplySource s = AnswerReplySource(e);
    R11Appender appender = LogRecordR11Appender();
    uint16_t length = 0;
    if (BuildServiceUnavailableReply(Reply(), s, &length, w.r11 != 0, &appender)) SendReply(length);
}

}  // namespace

// ----- reply builders ----------------------------------------------------------------------------

uint16_t BuildPosReplyFromHost(int)
{
    HostAnswerWork& w = HostAnswer();
    const TransactionLogRecord& log = w.log;
    uint8_t* r = Reply();
    NV_MemWipe(r, kPosRequestMax);
    StoreLe16(r, log.interfaceVersion);
    const bool digits = log.responseCode[0] >= '0' && log.responseCode[0] <= '9' && log.responseCode[1] >= '0' &&
                        log.responseCode[1] <= '9';
    r[kPosHdrType] = digits ? uint8_t((log.responseCode[0] - '0') * 10 + (log.responseCode[1] - '0')) : 255;
    r[kPosHdrTransactionCode] = TerminalCodeOf(log.code, w.exchangeCode);
    std::memcpy(r + kPosHdrTerminalId, log.terminalId, kPosTerminalIdSize);
    std::memcpy(r + kPosHdrTerminalNumber, AnswerTerminalNumber(), kPosTerminalNumberSize);
    r[kPosHdrNid] = log.nid;
    std::memcpy(r + kPosHdrCompanyCode, log.company, kPosCompanyCodeSize);
    uint16_t pos = uint16_t(kPosHeaderSize);
    SetVariableLength(pos);

    pos = PutItem(pos, 'D', w.displayText, w.displayLength);
    if (w.balanceText[0]) pos = PutItem(pos, 'e', w.balanceText, std::strlen(w.balanceText));
    else if (w.displayLength <= 16) pos = PutItem(pos, 'e', w.displayText, w.displayLength);
    if (log.code == 0x40 && w.receiptLength) {
        char value[15] = "01";
        SecondAmount12(value + 2);
        pos = PutItem(pos, '$', value, 14);
    }
    // Receipt lines: whole items, while room stays for the items behind them.
    size_t at = 0;
    const size_t limit = kPosRequestMax - kReplyTrailerReserve;
    while (at < w.receiptLength) {
        const size_t item = size_t(w.receipt[at]) + 1;
        if (at + item > w.receiptLength || size_t(pos) + item > limit) break;
        std::memcpy(r + pos, w.receipt + at, item);
        pos = uint16_t(pos + item);
        at += item;
    }
    SetVariableLength(pos);
    return pos;
}

void FormatAnswerBlock(const TransactionLogRecord& log, const TransactionLogComplement& complement,
                       const char* bit127, uint16_t bit127Length, char out[kAnswerBlockLength])
{
    const HostAnswerWork& w = HostAnswer();
    std::memset(out, '0', kAnswerBlockLength);
    if (std::memcmp(log.processingCode, "393000", 6) == 0 && CodeIs(log.responseCode, "00")) {
        out[0] = w.extraAuthorisation;
        out[1] = ' ';
    } else {
        std::memcpy(out, log.responseCode, 2);
    }
    std::memcpy(out + 2, log.date, 4);
    std::memcpy(out + 6, log.time, 6);
    if (bit127) {
        const size_t n = bit127Length < kHostReferenceMax ? bit127Length : kHostReferenceMax;
        PadLeft(out + 12, 9, bit127, n, '0');
    }
    if (w.establishment[0]) std::memcpy(out + 21, w.establishment, 15);
    else std::memcpy(out + 21, log.establishment, 15);
    PadLeft(out + 36, 6, log.authorisation, TextLength(log.authorisation, sizeof log.authorisation), '0');
    switch (log.code) {
    case 26: case 27: case 35: case 54: case 55: case 58:
        if (w.originalData[0]) std::memcpy(out + 42, w.originalData, 19);
        break;
    default:
        break;
    }
    PadRight(out + 61, 16, complement.issuerName, TextLength(complement.issuerName, 16), ' ');
    std::memcpy(out + 77, log.nsu, 6);
    ModuleIdDigits(out + 83);
}

uint16_t BuildReplyVHBlock(uint16_t pos, const TransactionLogRecord& log, const TransactionLogComplement& complement,
                           const char* bit127, uint16_t bit127Length)
{
    char block[kAnswerBlockLength];
    FormatAnswerBlock(log, complement, bit127, bit127Length, block);
    return PutItem(pos, 'H', block, kAnswerBlockLength);
}

bool ResponseHasTag91()
{
    const HostFieldSlot& b55 = AnswerField(55);
    if (!b55.data || b55.length < 2) return false;
    if (!AnswerRules().strictTag91Hex) return SearchTlv(b55.data, b55.length, 1, 0x91, nullptr) == 0;
    // Whole pairs of hexadecimal digits only: an odd or damaged field holds no tag.
    uint8_t bytes[kHostAnswerBufferSize / 2];
    if (b55.length % 2 != 0 || b55.length / 2 > sizeof bytes ||
        NV_HexDecode(bytes, sizeof bytes, b55.data, b55.length, 0, 0) != NV_SUCCESS)
        return false;
    const bool found = SearchTlv(bytes, b55.length / 2, 0, 0x91, nullptr) == 0;
    NV_MemWipe(bytes, b55.length / 2);
    return found;
}

bool AnswerIsApproval(const TransactionLogRecord& log)
{
    if (CodeIs(log.responseCode, "00")) return true;
    if (std::memcmp(log.entryMode, "05", 2) == 0 && ResponseHasTag91()) return true;
    return CodeIs(log.responseCode, "87") && std::memcmp(log.processingCode, "090000", 6) == 0 &&
           TerminalRecordByte(AnswerEstablishment(), 59) == '1';
}

uint16_t AppendNsuIdField(uint16_t pos, const TransactionLogRecord& log)
{
    if (!AnswerIsApproval(log)) return pos;
    char value[13];
    std::memcpy(value, HostAnswer().requestDate, 4);
    std::memcpy(value + 4, log.nsu, 6);
    ModuleIdDigits(value + 10);
    return PutItem(pos, 'Z', value, 12);
}

uint16_t AppendAmountQField(uint16_t pos)
{
    char value[16] = "010";
    SecondAmount12(value + 3);
    return PutItem(pos, 'Q', value, 15);
}

namespace {

// The key and values of one receipt row, taken from the answer's work area.
struct ReceiptRowKey {
    char company[9], terminal[9], host[10], date[5], time[7], card[21];
    int64_t amount;
    uint8_t code;
};

// Whether the answer holds a receipt to keep: an approval with receipt text.
bool AnswerHasReceipt()
{
    const HostAnswerWork& w = HostAnswer();
    return LogCodeIs("00") && (w.textCopy[0][0] || w.textCopy[1][0]);
}

void TakeReceiptRowKey(ReceiptRowKey* key)
{
    HostAnswerWork& w = HostAnswer();
    LogTextOf(w.log.company, sizeof w.log.company, key->company);
    LogTextOf(w.log.terminalId, sizeof w.log.terminalId, key->terminal);
    LogTextOf(w.log.hostNsu, sizeof w.log.hostNsu, key->host);
    LogTextOf(w.log.date, sizeof w.log.date, key->date);
    LogTextOf(w.log.time, sizeof w.log.time, key->time);
    std::memcpy(key->card, w.maskedCard, sizeof key->card);
    key->card[sizeof key->card - 1] = '\0';
    key->amount = SecondAmountValue();
    key->code = w.log.code;
}

NV_RESULT StoreReceiptRow(const ReceiptRowKey& key, const char* merchantCopy, const char* customerCopy)
{
    return ReimprCupomTarvo_AdicionaCupom(merchantCopy, nullptr, customerCopy, nullptr, key.company, key.terminal,
                                          nullptr, key.host, key.card, key.amount, key.date, key.time, nullptr,
                                          key.code);
}

// Names a kept receipt that could not be stored (the reprint store audited its cause).
void AuditReceiptNotStored(const ReceiptRowKey& key)
{
    char text[96];
    std::snprintf(text, sizeof text, "Cupom nao gravado para reimpressao E:%.8s N:%.9s D:%.4s T:%.8s", key.company,
                  key.host, key.date, key.terminal);
    Audit("StoreDeferredReceipts", __LINE__, text);
}

// Every use of the reprint database from this module comes in the order of the module mutex:
// the receipts that the answer thread keeps for later are stored by whoever takes the reprint
// order next (ReprintOrderHold), so that a confirmation never looks for a row that its sale's
// answer has not stored yet. A zeroed block is a usable mutex.
NV_MUTEX_OBJ g_reprintOrder = {};

// The receipts of sales already replied to, kept by the answer thread for one store (one
// transaction, one sync) once it has given the module mutex up; under the reprint order.
struct DeferredReceipt {
    ReceiptRowKey key;
    char copy[2][kReceiptTextCopyRoom];
};
DeferredReceipt g_deferred[kDeferredReceiptsMax];
int g_deferredCount = 0;
// A sale's reply left with its receipt kept for later: the answer thread has to store them
// (FinishDeferredReceipts) before it waits for the host. Set and cleared on the answer thread.
bool g_deferredWaiting = false;
thread_local bool t_deferReceipts = false;

// Stores the kept receipts, in one transaction when there are several; the caller holds the
// reprint order. A transaction whose commit fails is rolled back by the store, and one that
// SQLite rolled back itself half way counts as failed too: the rows are then stored one by one,
// so that one bad row or a passing failure costs no other. A row that went in on its first try
// and is refused as already there on the second was stored (after SQLite's rollback the rows
// after the failing one go in one by one). Every row that could not be stored in the end is
// named in the audit.
void StoreDeferredReceiptsLocked()
{
    const int n = g_deferredCount;
    if (n == 0) return;
    NV_RESULT stored[kDeferredReceiptsMax] = {};
    if (n > 1) ReimprCupomTarvo_IniciaLote();
    for (int i = 0; i < n; ++i)
        stored[i] = StoreReceiptRow(g_deferred[i].key, g_deferred[i].copy[0], g_deferred[i].copy[1]);
    if (n > 1 && ReimprCupomTarvo_FechaLote() != NV_SUCCESS) {
        for (int i = 0; i < n; ++i) {
            const NV_RESULT again = StoreReceiptRow(g_deferred[i].key, g_deferred[i].copy[0], g_deferred[i].copy[1]);
            stored[i] = stored[i] == NV_SUCCESS && again == NV_EEXIST ? NV_SUCCESS : again;
        }
    }
    for (int i = 0; i < n; ++i)
        if (stored[i] != NV_SUCCESS) AuditReceiptNotStored(g_deferred[i].key);
    for (int i = 0; i < n; ++i) {
        DeferredReceipt& d = g_deferred[i];
        for (auto& copy : d.copy) NV_MemWipe(copy, strnlen(copy, sizeof copy - 1) + 1);
        NV_MemWipe(&d.key, sizeof d.key);
    }
    g_deferredCount = 0;
}

}  // namespace

ReprintOrderHold::ReprintOrderHold() : hold_(&g_reprintOrder)
{
    StoreDeferredReceiptsLocked();
}

void SaveReceiptForReprint()
{
    if (!AnswerHasReceipt()) return;
    HostAnswerWork& w = HostAnswer();
    ReceiptRowKey key;
    TakeReceiptRowKey(&key);
    ReprintOrderHold order;
    StoreReceiptRow(key, w.textCopy[0], w.textCopy[1]);
}

void DeferReceiptsOnThisThread(bool on)
{
    t_deferReceipts = on;
}

bool DeferReceipt()
{
    if (!t_deferReceipts) return false;
    g_deferredWaiting = true;
    if (!AnswerHasReceipt()) return true;
    HostAnswerWork& w = HostAnswer();
    MutexHold order(&g_reprintOrder);
    if (g_deferredCount == kDeferredReceiptsMax) StoreDeferredReceiptsLocked();
    DeferredReceipt& d = g_deferred[g_deferredCount++];
    TakeReceiptRowKey(&d.key);
    for (int i = 0; i < 2; ++i) {
        const size_t n = strnlen(w.textCopy[i], sizeof w.textCopy[i] - 1);
        std::memcpy(d.copy[i], w.textCopy[i], n);
        d.copy[i][n] = '\0';
    }
    return true;
}

bool DeferredReceiptsWaiting()
{
    return g_deferredWaiting;
}

bool DeferredReceiptsFull()
{
    MutexHold order(&g_reprintOrder);
    return g_deferredCount == kDeferredReceiptsMax;
}

void FinishDeferredReceipts()
{
    if (!g_deferredWaiting) return;
    CrashPointOnce(kKillSaleReceiptKept, PdvRepliesWritten);
    {
        MutexHold order(&g_reprintOrder);
        StoreDeferredReceiptsLocked();
    }
    g_deferredWaiting = false;
    CrashPointOnce(kKillSaleReplied, PdvRepliesWritten);
}

// ----- handlers ------------------------------------------------------------------------------------

void trata_resp_200()
{
    RespondTransaction(false);
}

void trata_resp_9080()
{
    RespondTransaction(true);
}

void trata_resp_100()
{
    HostAnswerWork& w = HostAnswer();
    if (!StillWaiting()) return;
    AnsweredStatistics();
    const uint8_t kind = w.log.code;
    CompanyTableEntry* e = AnswerEstablishment();
    const bool consultation = ProcessingCodeIs("383000") || ProcessingCodeIs("399000");
    if (consultation) {
        if (e && LogCodeIs("00")) {
            SetDisplayText("Transacao OK", 12);
            if (e->acquirerConfig && e->acquirerConfig->printConsultation == 1) {
                HostReceipt(2);
            } else {
                const HostFieldSlot& b62 = AnswerField(62);
                const size_t n = b62.data && b62.length > 0 ? size_t(b62.length - 1) : 0;
                const size_t take = n < kHostReceiptRoom ? n : kHostReceiptRoom;
                NV_MemWipe(w.hostReceipt, w.hostReceiptLength);  // what an earlier capture left
                if (take) std::memcpy(w.hostReceipt, b62.data + 1, take);
                w.hostReceipt[take] = '\0';
                w.hostReceiptLength = uint16_t(take);
            }
        }
    } else if (w.hostSendsReceipt) {
        HostReceipt(2);
    } else {
        AnswerHooks().buildReceiptByKind(kind);
    }
    if (ProcessingCodeIs("393000")) {
        if (std::strcmp(w.responseCode, "31") == 0) SetDisplayText("Emissor nao participante", 24);
        else if (std::strcmp(w.responseCode, "91") == 0) SetDisplayText("Inst. indisp", 12);
    }
    uint16_t pos = BuildPosReplyFromHost(0);
    w.log.state = kLogStateFinished;
    if (!LogCodeIs("00")) Rewrite("Erro GravaLog [11]");
    else if (!WriteApproval(e, "Erro GravaLog [11]")) return;
    if (consultation) pos = AppendHostReceiptItem(pos);
    const HostFieldSlot& b127 = AnswerField(127);
    pos = BuildReplyVHBlock(pos, w.log, w.complement, b127.data, b127.length);
    if (ProcessingCodeIs("003000") && LogCodeIs("00")) pos = AppendAItem(pos);

    const bool tag91 = ResponseHasTag91();
    size_t b55Length = 0;
    const char* b55 = Bit55(&b55Length);
    char logCode[3] = {w.log.responseCode[0], w.log.responseCode[1], '\0'};
    if (tag91 && w.r11) {
        pos = PutEmv(pos, EmvReplyItem::kR11, logCode, '0', b55, b55Length);
        pos = AppendNsuIdField(pos, w.log);
    } else if (tag91) {
        pos = AppendR03R04(pos, logCode);
    } else if (w.r11) {
        pos = PutEmv(pos, EmvReplyItem::kR11, logCode, '0', "", 0);
        pos = AppendNsuIdField(pos, w.log);
    }
    pos = AppendReferralAndBalance(pos);
    SendReply(pos);
}

void TrataResp9200()
{
    HostAnswerWork& w = HostAnswer();
    CompanyTableEntry* e = AnswerEstablishment();
    if (!e) return;
    if (!StillWaiting()) return;
    AnsweredStatistics();
    if (w.hostSendsReceipt) HostReceipt(2);
    else AnswerHooks().buildReceiptByKind(w.log.code);
    uint16_t pos = BuildPosReplyFromHost(0);
    w.log.state = LogCodeIs("00") ? kLogStateAnswered : kLogStateFinished;
    if (!LogCodeIs("00")) Rewrite("Erro GravaLog [6]");
    else if (!WriteApproval(e, "Erro GravaLog [6]")) return;
    const HostFieldSlot& b127 = AnswerField(127);
    pos = BuildReplyVHBlock(pos, w.log, w.complement, b127.data, b127.length);
    pos = AppendNsuIdField(pos, w.log);
    SaveReceiptForReprint();
    SendReply(pos);
}

void trata_resp_400()
{
    HostAnswerWork& w = HostAnswer();
    if (!StillWaiting()) return;
    CompanyTableEntry* e = AnswerEstablishment();
    if (!e) return;
    AnsweredStatistics();
    LogTextOf(w.log.company, sizeof w.log.company, w.terminalId);
    const bool approved = LogCodeIs("00");
    if (approved) TakeCancelledTransaction();
    const HostFieldSlot& b62 = AnswerField(62);
    if (approved && w.complement.cancelledCode == kLogCodeOfflineApproved && (!b62.data || b62.length == 0)) {
        AnswerHooks().buildOfflineCancelReceipt();
    } else if (w.hostSendsReceipt) {
        if (e->printCustomerReceipt) {
            HostReceipt(2);
        } else {
            HostReceipt(1);
            if (e->acquirerConfig && e->acquirerConfig->reducedTicket == 1) {
                AnswerHooks().appendCopySeparator();
                HostReceipt(1);
            }
        }
    } else {
        AnswerHooks().buildReceiptByKind(w.log.code);
    }
    uint16_t pos = BuildPosReplyFromHost(0);
    w.log.state = kLogStateFinished;
    // An approved cancellation the log cannot take marks nothing: it is reversed by the pass.
    if (!approved) Rewrite("Erro GravaLog [7]");
    else if (!WriteApproval(e, "Erro GravaLog [7]")) return;
    const HostFieldSlot& b127 = AnswerField(127);
    pos = BuildReplyVHBlock(pos, w.log, w.complement, b127.data, b127.length);
    pos = AppendNsuIdField(pos, w.log);
    SaveReceiptForReprint();
    // The cancelled transaction is marked, and the receipts swapped, before the terminal hears of
    // the cancellation: a stop in between then leaves a cancellation the terminal never saw
    // (its non-confirmation puts the cancelled transaction back), never one it holds as approved
    // over a transaction still active in the log.
    if (approved) {
        char cancelledDate[5];
        if (!MarkCancelledTransaction(cancelledDate)) {
            ReverseUnmarkedCancellation(e);
            return;
        }
        if (!cancelledDate[0]) std::memcpy(cancelledDate, w.requestDate, 5);
        // The sale's reprint entry is keyed by its whole host reference.
        char document[10], host[10], localDate[5];
        if (w.cancelledReference[0]) std::memcpy(document, w.cancelledReference, sizeof document);
        else LogTextOf(w.log.document, sizeof w.log.document, document);
        LogTextOf(w.log.hostNsu, sizeof w.log.hostNsu, host);
        LogTextOf(w.log.date, sizeof w.log.date, localDate);
        ReprintOrderHold order;
        DeactivateReceiptLine(document, cancelledDate, w.companyCode);
        ActivateReceiptLine(host, localDate, w.companyCode);
    }
    CrashPoint(kKillCancellationApprovalWritten);
    SendReply(pos);
}

void trata_resp_420()
{
    CloseReversal();
}

void TrataResp9300()
{
    if (std::strcmp(HostAnswer().responseCode, "83") == 0) return;  // the reversal stays for a retry
    CloseReversal();
}

void trata_resp_9060()
{
    RespondSummary(9070);
}

void TrataResp9500()
{
    RespondSummary(9510);
}

void TrataRespBaixaOs()
{
    RespondSummary(9610);
}

void TrataRespOffline(uint8_t internalCode)
{
    HostAnswerWork& w = HostAnswer();
    w.log.state = kLogStateFinished;
    // A layout that keeps the host's code logs a denied offline transaction as denied.
    const bool keepsHostCode = AnswerRules().offlineKeepsHostCode != 0;
    if (!keepsHostCode && internalCode == kLogCodeOfflineApproved && !LogCodeIs("00")) {
        char text[96];
        std::snprintf(text, sizeof text, "ALERTA: Offline Negada pelo Autorizador [NSU:%.6s][Resp:%.2s]", w.log.nsu,
                      w.log.responseCode);
        Audit("TrataRespOffline", __LINE__, text);
        std::memcpy(w.complement.image + kComplementOffsetOfflineHostCode, w.log.responseCode, 2);
        std::memcpy(w.log.responseCode, "00", 2);
    }
    // The advice is answered and leaves the sender's table: a record the log cannot take now is
    // written by the reversal pass (left waiting, a restart would send the advice again).
    Rewrite("Erro GravaLog off", keepsHostCode ? "TrataRespOffline" : "GravaLog");
    char nsu[7];
    NsuText(nsu);
    AnswerHooks().removePendingOffline(AnswerEstablishment(), nsu);
    if (internalCode == kLogCodeOfflineApproved) {
        int slot = -1;
        if (FindOfflineWaitRequest(w.log.company, w.log.terminalId, &slot)) ResumeOfflineWaitRequest(slot);
    }
}

void ReplyOfflineApproved(const uint8_t logRecord[kLogRecordSize], const uint8_t complement[kLogComplementSize])
{
    HostAnswerWork& w = HostAnswer();
    NV_MemWipe(Reply(), kPosRequestMax);
    DecodeLogRecord(logRecord, &w.log);
    DecodeLogComplement(complement, &w.complement);
    // The terminal number of the request being answered, not of the last host answer.
    const PosExchangeBuffers& x = Module().exchange;
    std::memset(w.terminalNumber, 0, sizeof w.terminalNumber);
    if (x.requestLength >= kPosHeaderSize) std::memcpy(w.terminalNumber, x.request + kPosHdrTerminalNumber, 3);
    int32_t index = -1;
    FindEstablishment(w.log.company, &index);
    w.establishmentIndex = index;  // -1 when absent
    SetDisplayText("Transacao aceita", 16);
    NV_MemWipe(w.receipt, sizeof w.receipt);
    w.receiptLength = 0;
    AnswerHooks().buildOfflineReceipt();
    std::memcpy(w.responseCode, "00", 3);
    std::memset(w.establishment, 0, sizeof w.establishment);
    std::memset(w.originalData, 0, sizeof w.originalData);
    std::memset(w.originalInstitution, 0, sizeof w.originalInstitution);
    std::memset(w.balanceText, 0, sizeof w.balanceText);

    uint8_t* r = Reply();
    CompanyTableEntry* e = AnswerEstablishment();
    StoreLe16(r, e ? e->interfaceVersion : w.log.interfaceVersion);
    r[kPosHdrType] = kReplyDone;
    r[kPosHdrTransactionCode] = TerminalCodeOf(w.log.code, w.exchangeCode);
    std::memcpy(r + kPosHdrTerminalId, w.log.terminalId, kPosTerminalIdSize);
    std::memcpy(r + kPosHdrTerminalNumber, AnswerTerminalNumber(), kPosTerminalNumberSize);
    r[kPosHdrNid] = w.log.nid;
    std::memcpy(r + kPosHdrCompanyCode, w.log.company, kPosCompanyCodeSize);
    uint16_t pos = uint16_t(kPosHeaderSize);
    pos = PutItem(pos, 'D', w.displayText, w.displayLength);
    size_t at = 0;
    const size_t limit = kPosRequestMax - kReplyTrailerReserve;
    while (at < w.receiptLength) {
        const size_t item = size_t(w.receipt[at]) + 1;
        if (at + item > w.receiptLength || size_t(pos) + item > limit) break;
        std::memcpy(r + pos, w.receipt + at, item);
        pos = uint16_t(pos + item);
        at += item;
    }
    SetVariableLength(pos);
    pos = BuildReplyVHBlock(pos, w.log, w.complement, nullptr, 0);
    std::memcpy(w.requestDate, w.log.date, 4);
    w.requestDate[4] = '\0';
    pos = AppendNsuIdField(pos, w.log);
    pos = PutEmv(pos, EmvReplyItem::kR11, "00", '0', "", 0);
    SendReply(pos);
    NV_MemWipe(w.receipt, sizeof w.receipt);
    w.receiptLength = 0;
    NV_MemWipe(&w.log, sizeof w.log);
    NV_MemWipe(&w.complement, sizeof w.complement);
    w.establishmentIndex = -1;
}

R11Appender LogRecordR11Appender()
{
    return {[](uint8_t* at, size_t room, const char* code, char kind, void*) -> size_t {
                return AnswerHooks().emvItem(at, room, EmvReplyItem::kR11, code, kind, "", 0);
            },
            nullptr};
}
