// cancellation_services.cpp - the cancellations (35, 54, 55, 58, 175), the look-up of their
// originals in the transaction log and the undone mark of an exchange.
#include "cancellation_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "audit.h"
#include "aux_fields.h"
#include "aux_routines.h"
#include "cancel_marks.h"
#include "card_data_checks.h"
#include "card_protection.h"
#include "corvanet_module.h"
#include "credit_services.h"
#include "fininvest_checks.h"
#include "module_config.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "pos_message.h"
#include "pos_reply.h"
#include "reversals.h"
#include "routing_tables.h"
#include "service_fields.h"
#include "service_rules.h"
#include "service_utilities.h"
#include "transaction_context.h"
#include "transaction_log_record.h"
#include "transaction_services.h"

namespace {

using namespace svc;

const char kAuditId[] = "corvanet/cancelamento";
constexpr uint8_t kStateCancelled = 0x87;
constexpr uint8_t kStatePendingAnswered = 0x84;
constexpr size_t kLogResponseCode = 38;
constexpr size_t kLogFee = 93;
constexpr size_t kLogCompany = 185;
constexpr size_t kComplementCancelledCode = 21;
constexpr size_t kComplementTrn58Marker = 76;
constexpr size_t kComplementChipValues = 178;
constexpr size_t kComplementOriginalData = 194;
constexpr size_t kComplementOriginalDataLength = 16;

// ----- hooks ------------------------------------------------------------------------------------
int NothingToSend(CompanyTableEntry*, const uint8_t*, const uint8_t*)
{
    return 0;
}
const CancellationHooks kDefaultHooks = {NothingToSend};
CancellationHooks g_hooks = kDefaultHooks;

// ----- the records ------------------------------------------------------------------------------
uint8_t* OriginalMain()
{
    return Module().logRecord[1];
}
uint8_t* OriginalComplement()
{
    return Module().logComplement[1];
}
uint8_t* NewComplement()
{
    return Module().logComplement[0];
}

// The decoded original and the new record, written back when the service is done with it. Both
// hold card data: the destructor wipes them.
struct Records {
    TransactionLogRecord original;
    TransactionLogComplement originalComplement;
    TransactionLogRecord record;
    Records()
    {
        DecodeLogRecord(OriginalMain(), &original);
        DecodeLogComplement(OriginalComplement(), &originalComplement);
        DecodeLogRecord(LogMain(), &record);
    }
    ~Records() { NV_MemWipe(this, sizeof *this); }
    void Store() { EncodeLogRecord(record, LogMain()); }
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
};

// A card number (up to '=', at most 19 characters), wiped when it goes.
struct CardNumber {
    char text[20] = {};
    explicit CardNumber(const char* cardData)
    {
        size_t n = 0;
        while (n < 19 && cardData[n] && cardData[n] != '=') {
            text[n] = cardData[n];
            ++n;
        }
    }
    ~CardNumber() { NV_MemWipe(text, sizeof text); }
    CardNumber(const CardNumber&) = delete;
    CardNumber& operator=(const CardNumber&) = delete;
};

std::string_view Text(const char* field, size_t width)
{
    return std::string_view(field, strnlen(field, width));
}

void RequestCompany(char out[9])
{
    std::memcpy(out, Module().exchange.request + kPosHdrCompanyCode, 8);
    out[8] = '\0';
}
void RequestTerminal(char out[9])
{
    std::memcpy(out, Module().exchange.request + kPosHdrTerminalId, 8);
    out[8] = '\0';
}

// Today's DDMM from the module's current date ("%m/%d/%y").
void TodayDdmm(char out[5])
{
    const char* d = Module().currentDate;
    out[0] = d[3];
    out[1] = d[4];
    out[2] = d[0];
    out[3] = d[1];
    out[4] = '\0';
}

// A field taken up to the next byte 0x04 into out (bound + 1 bytes): its length, -1 when empty
// or longer than bound.
int TakeUntilEot(const char* f, size_t n, char* out, size_t bound)
{
    char copy[64];
    if (n >= sizeof copy) n = sizeof copy - 1;
    std::memcpy(copy, f, n);
    copy[n] = '\0';
    return CopyUntilEot(copy, out, bound);
}

// The original date of the request (up to 4 characters up to 0x04, else today).
void TakeOriginalDate(const char* f, size_t n)
{
    TransactionContext& ctx = Context();
    char date[8] = "";
    if (n == 0 || TakeUntilEot(f, n, date, 4) < 0) TodayDdmm(ctx.OriginalDate);
    else CopyText(ctx.OriginalDate, sizeof ctx.OriginalDate, date, std::strlen(date));
}

// The document (1 to 9 characters up to the next 0x04) into OriginalDocument, else "Num
// Doc.invalido"/"S3"; then the original date: behind the document after a 0x04 in the same field
// when the terminal puts it there, else the next field (today when neither has one).
int TakeDocumentAndDate(FieldCursor& fields, char text[kRefusalTextSize], char code[3])
{
    TransactionContext& ctx = Context();
    size_t n = 0;
    const char* f = fields.Next(&n);
    char document[16];
    if (TakeUntilEot(f, n, document, 9) < 0) return Refuse(text, code, kTextInvalidDocument, kCodeNotInLog);
    CopyText(ctx.OriginalDocument, sizeof ctx.OriginalDocument, document, std::strlen(document));
    const size_t start = (n > 0 && f[0] == '\x04') ? 1 : 0;
    const char* eot = static_cast<const char*>(std::memchr(f + start, '\x04', n - start));
    if (eot && eot + 1 < f + n) {
        TakeOriginalDate(eot, size_t(f + n - eot));
        return 1;
    }
    f = fields.Next(&n);
    TakeOriginalDate(f, n);
    return 1;
}

// The document right-aligned in 9 '0'-filled digits.
void DocumentKey(const char* document, char key[10])
{
    const size_t n = strnlen(document, 9);
    std::memset(key, '0', 9);
    std::memcpy(key + 9 - n, document, n);
    key[9] = '\0';
}

// An amount text as a number; -1 when it is not digits.
long long AmountOf(std::string_view text)
{
    if (text.empty() || text.size() > 13 || !IsDigits(text.data(), text.size())) return -1;
    long long v = 0;
    for (char c : text) v = v * 10 + (c - '0');
    return v;
}

bool AmountsEqual(const char* requested, std::string_view original)
{
    const long long a = AmountOf(Text(requested, 13));
    return a >= 0 && a == AmountOf(original);
}

// The request's card number, masked as the log keeps it, against the original's.
bool CardMatches(const char* cardNumber, const Records& r)
{
    TransactionLogRecord masked = {};
    char issuer[3];
    LogTextOf(r.originalComplement.issuerCode, sizeof r.originalComplement.issuerCode, issuer);
    SetLogCardNumber(&masked, cardNumber, issuer[0] ? issuer : nullptr);
    const bool same = std::memcmp(masked.cardNumber, r.original.cardNumber, sizeof masked.cardNumber) == 0;
    NV_MemWipe(&masked, sizeof masked);
    return same;
}

bool ResponseApproved(const Records& r)
{
    return std::memcmp(r.original.responseCode, "00", 2) == 0;
}

bool IsCancellableState(uint8_t state)
{
    return state == kLogStateAnswered || state == kLogStateFinished || state == kStatePendingAnswered;
}

bool ProcessingCodeIs(const Records& r, const char* pc)
{
    return std::memcmp(r.original.processingCode, pc, 6) == 0;
}

// The original found by document for the request's company; 0 with "DOC inexistente"/"S3".
int LookUpByDocument(char text[kRefusalTextSize], char code[3])
{
    char company[9], key[10];
    RequestCompany(company);
    DocumentKey(Context().OriginalDocument, key);
    if (!FindOriginalInLog(company, OriginalMain(), OriginalComplement(), key, Context().OriginalDate,
                           kFindByDocument))
        return Refuse(text, code, kTextDocumentMissing, kCodeNotInLog);
    if (std::memcmp(OriginalMain() + kLogCompany, company, 8) != 0)
        return Refuse(text, code, kTextDocumentMissing, kCodeNotInLog);
    return 1;
}

// A transaction is cancelled by one cancellation at a time: while another cancellation of the
// original waits for the host's answer (its exchange in the timeout table), the original is
// refused as one already cancelled, and the audit names it.
bool AnotherCancellationWaits(const Records& r)
{
    char company[9], nsu[7], date[5];
    LogTextOf(r.original.company, sizeof r.original.company, company);
    LogTextOf(r.original.nsu, sizeof r.original.nsu, nsu);
    LogTextOf(r.original.date, sizeof r.original.date, date);
    // An approved cancellation whose mark the log could not take yet holds it as well.
    if (!CancellationWaitingFor(company, nsu, date) && !CancelMarkKept(company, nsu, date)) return false;
    char audit[96];
    std::snprintf(audit, sizeof audit, "Cancelamento em andamento da trn E:%s N:%s D:%s", company, nsu, date);
    WriteAuditText('\0', audit, kAuditId, "AnotherCancellationWaits", __FILE__, __LINE__);
    return true;
}

// Cancelled already, or being cancelled by another cancellation.
bool CancelledOrBeingCancelled(const Records& r)
{
    return r.original.state == kStateCancelled || AnotherCancellationWaits(r);
}

// Whether the original's reversal is owed already: a non-confirmation or undo whose state write
// failed keeps it reading 2 while its reversal waits for the pass. Its terminal's word stands.
bool ReversalOwedFor(const Records& r)
{
    char company[9], nsu[7], date[5];
    LogTextOf(r.original.company, sizeof r.original.company, company);
    LogTextOf(r.original.nsu, sizeof r.original.nsu, nsu);
    LogTextOf(r.original.date, sizeof r.original.date, date);
    return ReversalOwed(company, nsu, date);
}

// Nothing the host approved stands to be cancelled: an original still waiting for the host, one
// the host refused, one failed, reversed or undone, or one whose reversal is owed. A cancellation
// of it would reach the host for a sale already ended (and, approved, mark a reversed sale
// cancelled, which the cancellation's own undo would then give back as standing).
bool NothingStandsToCancel(const Records& r)
{
    switch (r.original.state) {
    case kLogStateSent:
    case kLogStateFailed:
    case kLogStateUndone:
    case kLogStateOfflineNotConfirmed:
    case kLogStatePendingNotConfirmed:
    case kLogStateCreditUndone: return true;
    default: break;
    }
    return IsCancellableState(r.original.state) && (!ResponseApproved(r) || ReversalOwedFor(r));
}

// The state and response checks of 54, 55 and 175 (35 has its own '#' rule).
int CheckStateAndResponse(const Records& r, bool acceptStored, char text[kRefusalTextSize], char code[3])
{
    const uint8_t state = r.original.state;
    if (CancelledOrBeingCancelled(r)) return Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);
    if (!IsCancellableState(state) && !acceptStored) return Refuse(text, code, kTextDocumentMissing, kCodeMalformed);
    if (!ResponseApproved(r)) return Refuse(text, code, kTextOriginalDenied, kCodeMalformed);
    return 1;
}

// What every cancellation copies from its original into the new records.
void CopyHostReference(Records& r)
{
    char reference[10];
    LogTextOf(r.original.hostNsu, sizeof r.original.hostNsu, reference);
    SetLogText(r.record.document, sizeof r.record.document, reference);
}
void CopyOriginalNsu(Records& r)
{
    std::memcpy(r.record.referenceNsu, r.original.nsu, sizeof r.record.referenceNsu);
}
void CopyEntryMode(Records& r)
{
    std::memcpy(r.record.entryMode, r.original.entryMode, sizeof r.record.entryMode);
    std::memcpy(Context().EntryMode, r.original.entryMode, 3);
}
void CopyOriginalToComplement(const Records& r)
{
    uint8_t* c = NewComplement();
    c[kComplementCancelledCode] = r.original.code;
    std::memcpy(c + kComplementOriginalData, OriginalComplement() + kComplementOriginalData,
                kComplementOriginalDataLength);
}
void SetCardData(const CardNumber& card)
{
    TransactionContext& ctx = Context();
    NV_MemWipe(ctx.CardData, sizeof ctx.CardData);
    CopyText(ctx.CardData, sizeof ctx.CardData, card.text, std::strlen(card.text));
}

// Card range of the credit cancellations (kind '0') and its issuer; 0 with "Vevo nao
// habilitada"/"FF" when there is none or it is a private-label issuer without the option.
int CreditRange(char text[kRefusalTextSize], char code[3])
{
    bool rangeFound = false;
    if (!SelectRangeAndIssuer('0', &rangeFound) || (IssuerPosition(kIssuerPrivateLabel) == '1' && !Config().creditConversion))
        return Refuse(text, code, kTextNetworkNotEnabled, kCodeRefused);
    return 1;
}

// The original's code against the codes a credit cancellation may cancel. With the Fininvest
// conversion on these are the converted sales: 175, the code of their cancellation, is no sale
// and is refused like 54, 55 and 58 without the conversion.
bool IsConvertedSaleCode(uint8_t code)
{
    return code >= 160 && code < kFininvestCancel;
}
bool CreditCodeCancellable(uint8_t code, bool allow131)
{
    if (IsFininvestConversionOn()) return IsConvertedSaleCode(code);
    return (code >= 48 && code <= 63) || (allow131 && code == 131);
}

// Steps 1 to 5 shared by 54 and 55 after the card: amount, document, date, look-up, the advice
// states, the fee-bearing amounts, amount and card, state and response.
int CreditCancellationChecks(FieldCursor& fields, bool keyed, const CardNumber& card, char text[kRefusalTextSize],
                             char code[3])
{
    TransactionContext& ctx = Context();
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (n > 12 || !IsDigits(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    CopyText(ctx.Amount, sizeof ctx.Amount, f, n);
    if (!TakeDocumentAndDate(fields, text, code)) return 0;
    if (!LookUpByDocument(text, code)) return 0;
    if (OriginalMain()[kLogOffsetCode] == kLogCodeOfflineApproved &&
        OriginalMain()[kLogOffsetState] != kLogStateFinished &&
        TrataEstadoCancelamento(OriginalMain(), OriginalComplement(), text, code))
        return 0;
    if (!CheckCashBackAmounts(OriginalMain())) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    Records r;
    if (!AmountsEqual(ctx.Amount, Text(r.original.amount, sizeof r.original.amount)) || !CardMatches(card.text, r))
        return Refuse(text, code, kTextInvalidData, kCodeMalformed);
    // A stored offline sale ('#') is cancelled by 55 only for its own processing code.
    const bool storedAccepted = keyed && r.original.state == kLogStateOfflineToSend && ProcessingCodeIs(r, "030000");
    if (keyed && r.original.state == kLogStateOfflineToSend && !storedAccepted)
        return Refuse(text, code, kTextInvalidCancelKind, kCodeMalformed);
    if (!CheckStateAndResponse(r, storedAccepted, text, code)) return 0;
    const uint8_t o = r.original.code;
    if (o == 54 || o == 55 || o == 58 || (!keyed && o == 63))
        return Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);
    CopyHostReference(r);
    CopyEntryMode(r);
    r.Store();
    return 1;
}

// Steps after the range of 54 and 55: the code rule, the original's NSU, the record date and the
// complement, internal code and Fininvest conversion, brand code.
int FinishCreditCancellation(uint8_t internal, uint8_t* internalCode, char text[kRefusalTextSize], char code[3])
{
    Records r;
    if (!CreditCodeCancellable(r.original.code, true))
        return Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);
    Context().OriginalState = r.original.state;
    CopyOriginalNsu(r);
    SetLogText(r.record.preDated, sizeof r.record.preDated, "0000");
    r.Store();
    CopyOriginalToComplement(r);
    *internalCode = internal;
    if (!Credit().convertCreditToFininvest(internalCode, text, code)) return 0;
    BrandCodeToLog(1);
    return 1;
}

}  // namespace

// ----- the original, shared with the pre-authorisation services ---------------------------------

int LookUpOriginalByDocument(char text[kRefusalTextSize], char code[3])
{
    return LookUpByDocument(text, code);
}

int OriginalCardMatches(const char* cardNumber)
{
    const Records r;
    return CardMatches(cardNumber, r) ? 1 : 0;
}

int OriginalAmountIs(const char* amount)
{
    const Records r;
    return AmountsEqual(amount, Text(r.original.amount, sizeof r.original.amount)) ? 1 : 0;
}

int CheckOriginalState(char text[kRefusalTextSize], char code[3])
{
    const Records r;
    return CheckStateAndResponse(r, false, text, code);
}

void CopyOriginalReference()
{
    Records r;
    CopyHostReference(r);
    CopyOriginalNsu(r);
    r.Store();
}

// ----- look-up ----------------------------------------------------------------------------------

int FindOriginalInLogOnDate(const char* company, uint8_t* main, uint8_t* complement, const char* key,
                            const char* ddmm, int mode)
{
    if (!company || !main || !complement || !key || !ddmm || strnlen(ddmm, 4) != 4 || !IsDigits(ddmm, 4)) return 0;
    const size_t keyLength = mode == kFindByAuthorisation ? 6 : 9;
    if (strnlen(key, keyLength + 1) != keyLength) return 0;
    const char mmdd[5] = {ddmm[2], ddmm[3], ddmm[0], ddmm[1], '\0'};
    const int32_t moduleId = Module().traits ? Module().traits->moduleId : -1;
    LogSearchHandle* search = nullptr;
    int found = 0;
    if (IniciaProcuraRegistroLog(&search, mmdd, company, 1) == 0) {
        while (!found) {
            // The library leaves the complement buffer as it was for a record without one.
            NV_MemWipe(complement, kLogComplementSize);
            const int rc = LeProcuraRegistroLog(search, main, complement);
            if (rc == 2) break;
            if (rc != 0) {
                if (!search->mainFile && !search->pending) break;
                continue;
            }
            if (moduleId < 0 || main[kLogOffsetModuleId] != uint8_t(moduleId)) continue;
            const uint8_t code = main[kLogOffsetCode];
            char value[10];
            if (mode == kFindByAuthorisation) {
                if (code == kLogCodeReversal || code == 26) continue;
                LogTextOf(reinterpret_cast<const char*>(main + kLogOffsetAuthorisation), 9, value);
            } else if (code == kLogCodeOfflineApproved) {
                LogTextOf(reinterpret_cast<const char*>(main + kLogOffsetNsu), 6, value);
            } else {
                LogTextOf(reinterpret_cast<const char*>(main + kLogOffsetHostNsu), 9, value);
            }
            const size_t n = std::strlen(value);
            if (n > keyLength) continue;
            char aligned[10];
            std::memset(aligned, '0', keyLength);
            std::memcpy(aligned + keyLength - n, value, n);
            found = std::memcmp(aligned, key, keyLength) == 0;
        }
    }
    FinalizaProcuraRegistroLog(&search);
    if (!found) {
        NV_MemWipe(main, kLogRecordSize);
        NV_MemWipe(complement, kLogComplementSize);
    }
    return found;
}

int FindOriginalInLog(const char* company, uint8_t* main, uint8_t* complement, const char* key, const char* ddmm,
                      int mode)
{
    if (FindOriginalInLogOnDate(company, main, complement, key, ddmm, mode)) return 1;
    if (!ddmm || strnlen(ddmm, 4) != 4 || !IsDigits(ddmm, 4)) return 0;
    int yy = AtoiN(Module().currentDate + 6, 2), mm = AtoiN(ddmm + 2, 2), dd = AtoiN(ddmm, 2);
    PreviousDay(&yy, &mm, &dd);
    char before[8];
    std::snprintf(before, sizeof before, "%02d%02d", dd % 100, mm % 100);
    return FindOriginalInLogOnDate(company, main, complement, key, before, mode);
}

// ----- originals approved offline -----------------------------------------------------------------

int TrataEstadoCancelamento(const uint8_t* original, const uint8_t* complement, char text[kRefusalTextSize],
                            char code[3])
{
    const uint8_t state = original[kLogOffsetState];
    char company[9], terminal[9];
    RequestCompany(company);
    RequestTerminal(terminal);
    switch (state) {
    case kLogStateOfflineToSend:
        if (!g_hooks.sendOfflineNow(CurrentEstablishment(), original, complement)) {
            Refuse(text, code, kTextInvalidOfflineData, kCodeMalformed);
            return 1;
        }
        [[fallthrough]];
    case kLogStateOfflineSent:
        if (ParkRequestForOffline(company, terminal)) Refuse(text, code, kTextWait, kCodeWait);
        else Refuse(text, code, kTextTryAgain, kCodeMalformed);
        return 1;
    case kStateCancelled:
        Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);
        return 1;
    case kLogStateOfflineStored:
        WriteAuditText('\0', "Cancelamento invalido - trn esperando confirmacao", kAuditId, "TrataEstadoCancelamento",
                       __FILE__, __LINE__);
        Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);
        return 1;
    default:
        return 0;
    }
}

int CheckCashBackAmounts(const uint8_t* original)
{
    TransactionLogRecord o;
    DecodeLogRecord(original, &o);
    int ok = 1;
    if (std::memcmp(o.processingCode, "003009", 6) == 0 || std::memcmp(o.processingCode, "003900", 6) == 0) {
        TransactionContext& ctx = Context();
        const long long requested = AmountOf(Text(ctx.Amount, sizeof ctx.Amount));
        const long long amount = AmountOf(Text(o.amount, sizeof o.amount));
        const long long fee = AmountOf(Text(o.fee, sizeof o.fee));
        if (requested != amount) {
            if (amount < 0 || fee < 0 || requested != amount + fee) ok = 0;
            else CopyText(ctx.Amount, sizeof ctx.Amount, o.amount, strnlen(o.amount, sizeof o.amount));
        }
        if (ok) std::memcpy(LogMain() + kLogFee, o.fee, sizeof o.fee);
    }
    NV_MemWipe(&o, sizeof o);
    return ok;
}

// ----- the undone mark ------------------------------------------------------------------------------

void marca_trn_cancelada(int index)
{
    TimeoutTable& t = Timeouts();
    if (index < 0 || index >= t.count) return;
    const TimeoutTableEntry entry = t.entries[index];
    RemoveTimeoutEntry(index);
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    if (ReadTerminalLog(entry.companyCode, main, complement, entry.nsu, entry.date) != 0) {
        WriteAuditText('1', "Erro na leitura da LOG * 5 *", kAuditId, "marca_trn_cancelada", __FILE__, __LINE__);
    } else if (main[kLogOffsetCode] != 1 && main[kLogOffsetCode] != 2 && main[kLogOffsetState] == kLogStateSent) {
        std::memcpy(main + kLogResponseCode, "00", 2);
        main[kLogOffsetState] = kLogStateUndone;
        const bool withComplement = LogRecordHasComplement(main) != 0;
        if (WriteTerminalLog(entry.companyCode, main, withComplement ? complement : nullptr, entry.nsu, entry.date) != 0)
            WriteAuditText('1', "Erro no GravaLog * 5 *", kAuditId, "marca_trn_cancelada", __FILE__, __LINE__);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
}

// ----- hooks ----------------------------------------------------------------------------------------

const CancellationHooks& Cancellations()
{
    return g_hooks;
}

void SetCancellationHooks(const CancellationHooks* hooks)
{
    g_hooks = kDefaultHooks;
    if (hooks && hooks->sendOfflineNow) g_hooks.sendOfflineNow = hooks->sendOfflineNow;
}

// ----- the services -----------------------------------------------------------------------------------

CORVANET_SERVICE(ObtemParamCancelamentoDebito)
{
    TransactionContext& ctx = Context();
    FieldCursor fields(request, length);
    ctx.TrnCode = 35;
    SetProcessingCode("200020");
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    const CardNumber card(ctx.CardData);
    f = fields.Next(&n);
    // Longer than an amount field: never cut to one that might match the original's.
    if (n > 12) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    CopyText(ctx.Amount, sizeof ctx.Amount, f, n);
    if (!TakeDocumentAndDate(fields, text, code)) return 0;
    if (!LookUpByDocument(text, code)) return 0;
    if (OriginalMain()[kLogOffsetCode] == kLogCodeOfflineApproved &&
        OriginalMain()[kLogOffsetState] != kLogStateFinished &&
        TrataEstadoCancelamento(OriginalMain(), OriginalComplement(), text, code))
        return 0;

    Records r;
    const bool cashBack = ProcessingCodeIs(r, "090000");
    const std::string_view compared = cashBack ? Text(r.originalComplement.hostAmount, sizeof r.originalComplement.hostAmount)
                                               : Text(r.original.amount, sizeof r.original.amount);
    if (cashBack) SetProcessingCode("200000");
    if (!AmountsEqual(ctx.Amount, compared) || !CardMatches(card.text, r))
        return Refuse(text, code, kTextInvalidData, kCodeMalformed);
    const uint8_t state = r.original.state;
    if (CancelledOrBeingCancelled(r)) return Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);
    if (state == kLogStateOfflineToSend) {
        if (!ProcessingCodeIs(r, "002000")) return Refuse(text, code, kTextInvalidCancelKind, kCodeMalformed);
    } else if (!IsCancellableState(state)) {
        return Refuse(text, code, kTextDocumentMissing, kCodeMalformed);
    }
    if (!ResponseApproved(r)) return Refuse(text, code, kTextOriginalDenied, kCodeMalformed);
    const uint8_t o = r.original.code;
    if (!((o >= 32 && o <= 47) || o == 131) || o == 35 || o == 39)
        return Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);

    CopyHostReference(r);
    SetCardData(card);
    CopyEntryMode(r);
    ctx.DebitTrn58Flag = OriginalComplement()[kComplementTrn58Marker] == '1' ? 1 : 0;
    bool rangeFound = false;
    if (!SelectRangeAndIssuer('5', &rangeFound)) return Refuse(text, code, kTextNetworkNotEnabled, kCodeRefused);
    ctx.OriginalState = state;
    CopyOriginalNsu(r);

    const char* preDated = "0000";
    if (o == 40) {
        SetProcessingCode("280030");
    } else if (ProcessingCodeIs(r, "182000")) {
        SetProcessingCode("290020");
    } else if (ProcessingCodeIs(r, "183000")) {
        SetProcessingCode("290030");
        std::memcpy(NewComplement() + kComplementChipValues, ctx.ChipValues, 16);
    }
    char originalPreDate[5];
    LogTextOf(r.original.preDated, sizeof r.original.preDated, originalPreDate);
    if (o == 34) preDated = originalPreDate;
    SetLogText(r.record.preDated, sizeof r.record.preDated, preDated);
    // The processing code may have changed above: the record keeps it.
    std::memcpy(r.record.processingCode, ctx.ProcessingCode, sizeof r.record.processingCode);
    CopyOriginalToComplement(r);
    if (cashBack) {
        CopyText(ctx.TotalAmount, sizeof ctx.TotalAmount, r.originalComplement.hostAmount,
                 strnlen(r.originalComplement.hostAmount, sizeof r.originalComplement.hostAmount));
        CopyText(ctx.Amount, sizeof ctx.Amount, r.original.amount, strnlen(r.original.amount, sizeof r.original.amount));
        ctx.CashBackFlag = 1;
        std::memcpy(r.record.cashAmount, r.original.cashAmount, sizeof r.record.cashAmount);
        CopyText(ctx.CashAmount, sizeof ctx.CashAmount, r.original.cashAmount,
                 strnlen(r.original.cashAmount, sizeof r.original.cashAmount));
    }
    r.Store();
    BrandCodeToLog(2);
    if (!TakeCancellationPassword(kPosHeaderSize, text, code)) return 0;
    *internalCode = 35;
    return 1;
}

CORVANET_SERVICE(ObtemParamCancelamentoCredito)
{
    TransactionContext& ctx = Context();
    FieldCursor fields(request, length);
    ctx.TrnCode = 54;
    SetProcessingCode("200030");
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    const CardNumber card(ctx.CardData);
    if (!CreditCancellationChecks(fields, false, card, text, code)) return 0;
    SetCardData(card);
    if (!CreditRange(text, code)) return 0;
    return FinishCreditCancellation(54, internalCode, text, code);
}

CORVANET_SERVICE(ObtemParamCancelamentoCreditoDigitado)
{
    TransactionContext& ctx = Context();
    FieldCursor fields(request, length);
    ctx.TrnCode = 55;
    SetProcessingCode("200030");
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (n >= 20) return Refuse(text, code, kTextInvalidCardNumber, kCodeMalformed);
    NV_MemWipe(ctx.CardData, sizeof ctx.CardData);
    CopyText(ctx.CardData, sizeof ctx.CardData, f, n);
    const CardNumber card(ctx.CardData);
    {
        TransactionLogRecord record;
        DecodeLogRecord(LogMain(), &record);
        SetLogCardNumber(&record, card.text, nullptr);
        EncodeLogRecord(record, LogMain());
        NV_MemWipe(&record, sizeof record);
    }
    if (!CreditCancellationChecks(fields, true, card, text, code)) return 0;
    SetCardData(card);
    if (!CreditRange(text, code)) return 0;
    return FinishCreditCancellation(55, internalCode, text, code);
}

CORVANET_SERVICE(ObtemParamCancelamentoPorNsu)
{
    TransactionContext& ctx = Context();
    FieldCursor fields(request, length);
    ctx.TrnCode = 58;
    SetProcessingCode("200030");
    size_t n = 0;
    const char* f = fields.Next(&n);
    char mmdd[5] = "", nsu[7] = "";
    int moduleId = -1;
    if (n >= 12 && IsDigits(f, 12)) {
        std::memcpy(mmdd, f, 4);
        std::memcpy(nsu, f + 4, 6);
        moduleId = AtoiN(f + 10, 2);
    }
    char company[9];
    RequestCompany(company);
    // A read that fails (other than "not found") leaves the original unknown.
    int readError = 0;
    auto readOn = [&](const char* date) {
        NV_MemWipe(OriginalMain(), kLogRecordSize);
        NV_MemWipe(OriginalComplement(), kLogComplementSize);
        const int rc = ReadTerminalLog(company, OriginalMain(), OriginalComplement(), nsu, date);
        if (LogReadFailed(rc)) readError = rc;
        return rc == 0 && std::memcmp(OriginalMain() + kLogOffsetNsu, nsu, 6) == 0;
    };
    bool found = false;
    if (mmdd[0]) {
        found = readOn(mmdd);
        if (!found && !readError) {
            int yy = AtoiN(Module().currentDate + 6, 2), mm = AtoiN(mmdd, 2), dd = AtoiN(mmdd + 2, 2);
            PreviousDay(&yy, &mm, &dd);
            char before[8];
            std::snprintf(before, sizeof before, "%02d%02d", mm % 100, dd % 100);
            found = readOn(before);
        }
    }
    if (!found && readError) {
        char audit[96];
        std::snprintf(audit, sizeof audit, "Erro na leitura da LOG E:%s N:%s rc=%d", company, nsu, readError);
        WriteAuditText('1', audit, kAuditId, "ObtemParamCancelamentoPorNsu", __FILE__, __LINE__);
        return Refuse(text, code, kTextTryAgain, kCodeMalformed);
    }
    if (!found) return Refuse(text, code, kTextDocumentMissing, kCodeNotInLog);
    Records r;
    // The company's log holds the records of every module: a sale of another module is that
    // module's to cancel, whatever module id the request names.
    const int32_t ownModule = Module().traits ? Module().traits->moduleId : -1;
    if (r.original.moduleId != moduleId || ownModule < 0 || r.original.moduleId != uint8_t(ownModule) ||
        std::memcmp(r.original.company, company, 8) != 0)
        return Refuse(text, code, kTextInvalidData, kCodeMalformed);
    // An original already cancelled, or being cancelled, is never cancelled again.
    if (CancelledOrBeingCancelled(r)) return Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);
    if (NothingStandsToCancel(r)) {
        char audit[96];
        std::snprintf(audit, sizeof audit, "Cancelamento de trn nao vigente E:%s N:%s estado %d", company, nsu,
                      int(r.original.state));
        WriteAuditText('\0', audit, kAuditId, "ObtemParamCancelamentoPorNsu", __FILE__, __LINE__);
        return Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);
    }
    // The log keeps the card number masked: its hidden digits read as '0', so that the card
    // range of its first digits is still found.
    NV_MemWipe(ctx.CardData, sizeof ctx.CardData);
    CopyText(ctx.CardData, sizeof ctx.CardData, r.original.cardNumber, strnlen(r.original.cardNumber, 20));
    for (char* p = ctx.CardData; *p; ++p)
        if (*p == '*') *p = '0';
    std::memcpy(r.record.cardNumber, r.original.cardNumber, sizeof r.record.cardNumber);
    CopyText(ctx.Amount, sizeof ctx.Amount, r.original.amount, strnlen(r.original.amount, sizeof r.original.amount));
    const uint8_t o = r.original.code;
    // The converted sales pass here too: which codes the issuer allows is decided with its range
    // below (without the conversion they are refused there).
    if (!((o >= 48 && o <= 63) || o == 131 || IsConvertedSaleCode(o)) || o == 54 || o == 55 || o == 58)
        return Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);
    CopyHostReference(r);
    LogTextOf(r.original.hostNsu, sizeof r.original.hostNsu, ctx.OriginalDocument);
    std::memcpy(r.record.authorisation, r.original.authorisation, sizeof r.record.authorisation);
    std::memcpy(r.record.instalments, r.original.instalments, sizeof r.record.instalments);
    std::memcpy(r.record.date, r.original.date, sizeof r.record.date);
    std::memcpy(r.record.expiry, r.original.expiry, sizeof r.record.expiry);
    r.Store();
    if (!CreditRange(text, code)) return 0;
    if (!CreditCodeCancellable(o, false)) return Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);
    CopyEntryMode(r);
    ctx.OriginalState = r.original.state;
    CopyOriginalNsu(r);
    r.Store();
    CopyOriginalToComplement(r);
    *internalCode = 58;
    if (IsFininvestConversionOn()) SetFininvestCancelCode(internalCode);
    BrandCodeToLog(1);
    return 1;
}

CORVANET_SERVICE(ObtemParamCancelamentoCrediario)
{
    TransactionContext& ctx = Context();
    FieldCursor fields(request, length);
    size_t n = 0;
    for (int skipped = 0; skipped < 3; ++skipped) fields.Next(&n);
    const char* f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, kTextInvalidTrack2, kCodeMalformed);
    const CardNumber card(ctx.CardData);
    SetLogEntryMode(std::strchr(ctx.CardData, '=') ? "021" : "011");
    f = fields.Next(&n);
    if (!TakeAmount(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    f = fields.Next(&n);
    char date[16];
    const int dateLength = n == 0 ? 0 : TakeUntilEot(f, n, date, 8);
    if (dateLength < 0 || (dateLength > 0 && dateLength < 4)) return Refuse(text, code, kTextInvalidDate, kCodeMalformed);
    if (dateLength == 0) TodayDdmm(ctx.OriginalDate);
    else CopyText(ctx.OriginalDate, sizeof ctx.OriginalDate, date, 4);
    f = fields.Next(&n);
    char document[16];
    if (TakeUntilEot(f, n, document, 9) < 0) return Refuse(text, code, kTextInvalidDocument, kCodeMalformed);
    CopyText(ctx.OriginalDocument, sizeof ctx.OriginalDocument, document, std::strlen(document));
    if (!LookUpByDocument(text, code)) return 0;
    Records r;
    if (!AmountsEqual(ctx.Amount, Text(r.original.amount, sizeof r.original.amount)) || !CardMatches(card.text, r))
        return Refuse(text, code, kTextInvalidData, kCodeMalformed);
    if (!CheckStateAndResponse(r, false, text, code)) return 0;
    bool rangeFound = false;
    if (!SelectRangeAndIssuer('4', &rangeFound))
        return Refuse(text, code, rangeFound ? kTextInvalidTransaction : kTextNetworkNotEnabled, kCodeRefused);
    const uint8_t o = r.original.code;
    if (o >= 160 && o <= 163) SetProcessingCode("009000");
    else if (o == 168 || o == 169) SetProcessingCode("019000");
    else return Refuse(text, code, kTextInvalidCancellation, kCodeRefused);
    std::memcpy(r.record.processingCode, ctx.ProcessingCode, sizeof r.record.processingCode);
    ctx.TrnCode = 175;
    r.record.code = 175;
    SetLogCardNumber(&r.record, card.text, nullptr);
    r.Store();
    *internalCode = 175;
    return 1;
}
