// bill_payment_services.cpp - the bar-code and bill-payment services of transaction code 242,
// chosen by the sub-code in the second field of the variable part:
//    0  "Transacao OK" answered here
//   16  bill registration with the host (internal 64, sent as "9200")
//   18  bill paid by debit card (internal 64, 0200 "002800")
//   32  value echo, answered here
//   33  bar-code inspection, answered here
//   50  cancellation of a card-paid bill (internal 65, 0400 "280020")
//   65  bar-code check, answered "Transacao OK"/"00" here (internal 104)
//   70  bill-payment query (internal 100, "9500")
// Any other sub-code is refused with "Trans. invalida"/"S2".
//
// Fields are numbered from 1; field 1 is not read, field 3 only by sub-code 33, the services'
// fields follow from field 4. A bill is a bar code (kind '0') or a typed line (kind '1') of 33 to
// 48 characters: a typed line must pass its block check digits and every bar code (a typed line
// once converted) its general check digit (bill_payment_checks.h). The context keeps the bill as
// the terminal sent it; the host-message builders convert short typed lines themselves.
//
// The cancellation (50) takes only an original that is a bill paid by card: transaction code 64
// with the bill-payment marker '0'. Registrations (marker '1') carry no card to refund, and a
// cancellation record (code 65) is never cancelled again.
//
// Thread-safety: under the module mutex, like every service.
#include <cstdio>
#include <cstring>

#include "aux_fields.h"
#include "aux_routines.h"
#include "bill_payment_checks.h"
#include "cancellation_services.h"
#include "card_data_checks.h"
#include "card_protection.h"
#include "corvanet_module.h"
#include "credit_services.h"
#include "nv_memory.h"
#include "pos_intake.h"
#include "pos_message.h"
#include "pos_reply.h"
#include "service_fields.h"
#include "transaction_context.h"
#include "transaction_log_record.h"
#include "transaction_services.h"

namespace {

using svc::FieldCursor;
using svc::Refuse;

constexpr uint8_t kTrnBill = 242;
constexpr uint8_t kTrnBillPayment = 64;
constexpr uint8_t kTrnBillCancel = 65;
constexpr uint8_t kTrnCheckOnly = 104;
constexpr uint8_t kTrnBillQuery = 100;
constexpr size_t kLogBillMarker = 209;
constexpr size_t kComplementCancelledCode = 21;
constexpr size_t kBillMin = 33;
constexpr size_t kBillMax = 48;
// Bill-payment limits of the Terminal record: registration, and payment by debit card.
constexpr int kRegistrationLimits = 523;
constexpr int kDebitPaymentLimits = 499;

const char kTextOk[] = "Transacao OK";
const char kTextBadSubCode[] = "Trans. invalida";
const char kTextBadKind[] = "Modo entrada inv.";
const char kTextBadBarCode[] = "Codigo barras inv.";
const char kTextBadBarCodeShort[] = "Cod.barras inv.";
const char kTextBadDueDate[] = "Data venc.invalida";

// ----- fields -------------------------------------------------------------------------------------

// Skips the next `skip` fields and gives the one after them.
const char* FieldAt(FieldCursor& fields, int skip, size_t* n)
{
    for (int i = 0; i < skip; ++i) fields.Next(n);
    return fields.Next(n);
}

// A field that must read the decimal number value.
bool FieldIs(const char* f, size_t n, const char* value)
{
    return n == std::strlen(value) && std::memcmp(f, value, n) == 0;
}

// A sub-code: 1 to 3 digits, -1 otherwise.
int SubCodeOf(const char* f, size_t n)
{
    if (n < 1 || n > 3 || !IsDigits(f, n)) return -1;
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (f[i] - '0');
    return v;
}

// An amount of at most 12 characters, digits only.
bool IsAmountText(const char* f, size_t n)
{
    return n <= 12 && IsDigits(f, n);
}

// The amount field into the context and the log record's amount field.
void TakeBillAmount(const char* f, size_t n)
{
    svc::CopyText(Context().Amount, sizeof Context().Amount, f, n);
    svc::AmountToLog();
}

void SetBillRecord(uint8_t trnCode, char marker)
{
    Context().TrnCode = trnCode;
    svc::SetLogEntryMode("021");
    svc::LogMain()[kLogBillMarker] = uint8_t(marker);
}

// ----- the bill -----------------------------------------------------------------------------------

// The 44-digit bar code of a bill of kind '0' or '1' into bar (45 bytes): 1 when its check digits
// are right.
bool BillBarCode(char kind, const char* bill, size_t n, char bar[kBarCodeLength + 1])
{
    char work[kBillMax + 1] = {};
    if (n < kBillMin || n > kBillMax) return false;
    std::memcpy(work, bill, n);
    if (kind == '1' && !TypedLineToBarCode(work, sizeof work)) return false;
    if (!CheckBarCode(work)) return false;
    std::memcpy(bar, work, kBarCodeLength + 1);
    return true;
}

// The bill's kind, bar code and due date of sub-codes 16 and 18 (fields 8, 9 and 10, after the
// fields given to the cursor already). 1, or 0 with the refusal.
int TakeBill(FieldCursor& fields, char text[kRefusalTextSize], char code[3])
{
    TransactionContext& ctx = Context();
    size_t n = 0;
    const char* f = FieldAt(fields, 3, &n);  // fields 5 to 7 are not read
    if (n != 1 || (f[0] != '0' && f[0] != '1')) return Refuse(text, code, kTextBadKind, kCodeMalformed);
    ctx.BarCodeKind = f[0];
    f = fields.Next(&n);
    if (n < kBillMin || n > kBillMax) return Refuse(text, code, kTextBadBarCode, kCodeMalformed);
    svc::CopyText(ctx.BarCode, sizeof ctx.BarCode, f, n);
    f = fields.Next(&n);
    char due[16];
    svc::CopyText(due, sizeof due, f, n < 15 ? n : 15);
    if (n == 8 && !IsValidDateText(due)) return Refuse(text, code, kTextBadDueDate, kCodeMalformed);
    svc::CopyText(ctx.BillDueDate, sizeof ctx.BillDueDate, f, n);
    return 1;
}

int CheckBill(char text[kRefusalTextSize], char code[3])
{
    const TransactionContext& ctx = Context();
    char bar[kBarCodeLength + 1];
    if (!BillBarCode(ctx.BarCodeKind, ctx.BarCode, strnlen(ctx.BarCode, sizeof ctx.BarCode), bar))
        return Refuse(text, code, kTextBadBarCode, kCodeMalformed);
    return 1;
}

// The context's amount within the Terminal record's limits at position.
int CheckBillLimits(int position, char text[kRefusalTextSize], char code[3])
{
    if (!svc::AmountWithinTerminalLimits(position)) return Refuse(text, code, kTextAmountOutOfLimit, kCodeBusinessRule);
    return 1;
}

// ----- replies answered here ------------------------------------------------------------------------

// The request's header with result 0, 'D' "Transacao OK" and an 'A' item of the block; sent.
void SendOkWithBlock(const char* block, size_t length)
{
    CorvanetModule& m = Module();
    uint16_t used = 0;
    BuildShortReply(m.exchange.request, m.exchange.reply, kReplyDone, kTextOk, &used);
    size_t at = used;
    at += PutTextItem(m.exchange.reply + at, sizeof m.exchange.reply - at, 'A', block, length);
    StoreLe16(m.exchange.reply + kPosVariableLengthOffset, uint16_t(at - kPosHeaderSize));
    SendReply(uint16_t(at));
}

// Sub-code 0.
int AnswerOk(uint8_t* internalCode)
{
    char block[40];
    std::memset(block, ' ', sizeof block);
    std::memcpy(block, "0100" "2012", 8);
    Context().TrnCode = kTrnBill;
    SendOkWithBlock(block, sizeof block);
    *internalCode = kTrnBill;
    return 1;
}

// Sub-code 32: the value of field 4 in the value block.
int EchoValue(FieldCursor& fields, char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    Context().TrnCode = kTrnBill;
    size_t n = 0;
    const char* f = FieldAt(fields, 1, &n);
    if (!IsAmountText(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    char block[76];
    std::memset(block, ' ', sizeof block);
    std::memcpy(block, "0132", 4);
    std::memset(block + 4, '0', 12);
    std::memcpy(block + 16 - n, f, n);
    std::memcpy(block + 16, "1212", 4);
    SendOkWithBlock(block, sizeof block);
    *internalCode = kTrnBill;
    return 1;
}

// Sub-code 33: the inspection block of the bill of field 4 (kind: first character of field 3).
int InspectBarCode(FieldCursor& fields, char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    Context().TrnCode = kTrnBill;
    size_t n = 0;
    const char* f = fields.Next(&n);
    const char kind = n ? f[0] : '\0';
    f = fields.Next(&n);
    char bar[kBarCodeLength + 1];
    if (!BillBarCode(kind, f, n, bar)) return Refuse(text, code, kTextBadBarCode, kCodeMalformed);
    char block[74];
    std::memset(block, '0', sizeof block);
    std::memcpy(block, "0133", 4);
    char due[9] = "";
    bool derived = false;
    if (bar[0] == '8') {
        std::memcpy(block + 5, bar + 4, 11);
    } else {
        std::memcpy(block + 6, bar + 9, 10);
        const bool positive = std::memcmp(bar + 5, "0000", 4) != 0;
        char factor[5] = {bar[5], bar[6], bar[7], bar[8], '\0'};
        derived = positive && DueDateFromFactor(factor, due);
    }
    if (derived) std::memcpy(block + 16, due, 8);
    block[24] = bar[0] == '8' ? '0' : '1';
    block[25] = '3';
    const char* value = block + 4;
    block[26] = std::memcmp(value, "000000000000", 12) != 0 ? '1' : '4';
    std::memcpy(block + 27, "33", 2);
    block[29] = derived ? '3' : '4';
    std::memcpy(block + 30, bar, kBarCodeLength);
    SendOkWithBlock(block, sizeof block);
    *internalCode = kTrnBill;
    return 1;
}

// ----- host requests ------------------------------------------------------------------------------

// Sub-code 16: the bill registered with the host (9200).
int RegisterBill(FieldCursor& fields, char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    TransactionContext& ctx = Context();
    SetBillRecord(kTrnBillPayment, '1');
    ctx.BarCodeSubCode = 16;
    size_t n = 0;
    const char* f = FieldAt(fields, 1, &n);
    if (!IsAmountText(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    TakeBillAmount(f, n);
    if (!TakeBill(fields, text, code) || !CheckBill(text, code)) return 0;
    if (!CheckBillLimits(kRegistrationLimits, text, code)) return 0;
    *internalCode = kTrnBillPayment;
    return 1;
}

// Sub-code 18: the bill paid by debit card (0200 "002800").
int PayBillByDebit(FieldCursor& fields, char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    TransactionContext& ctx = Context();
    SetBillRecord(kTrnBillPayment, '0');
    ctx.BarCodeSubCode = 18;
    ctx.CollectedPromptCount = ParseCnfpFields(kPosHeaderSize);
    size_t n = 0;
    const char* f = FieldAt(fields, 1, &n);
    if (!IsAmountText(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    TakeBillAmount(f, n);
    if (!TakeBill(fields, text, code)) return 0;
    f = fields.Next(&n);
    if (!FieldIs(f, n, "32")) return Refuse(text, code, kTextInvalidTransaction, kCodeMalformed);
    f = FieldAt(fields, 1, &n);  // field 12 is not read
    if (!ParseCardTracks(f, fields.Room(f)) || ctx.TrackOneOnlyFlag)
        return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    f = fields.Next(&n);
    svc::TakePinBlock(f, n);
    bool rangeFound = false;
    if (!svc::SelectRangeAndIssuer('5', &rangeFound)) return Refuse(text, code, kTextNetworkNotEnabled, kCodeRefused);
    if (!CheckBill(text, code) || !CheckBillLimits(kDebitPaymentLimits, text, code)) return 0;
    if (!RejectSwipedChipCard(text, code, '1')) return 0;
    svc::BrandCodeToLog(2);
    *internalCode = kTrnBillPayment;
    return 1;
}

// The card number of the card data (up to '=', at most 19 characters), wiped when it goes.
struct CardNumberCopy {
    char text[20] = {};
    explicit CardNumberCopy(const char* cardData)
    {
        for (size_t i = 0; i < 19 && cardData[i] && cardData[i] != '='; ++i) text[i] = cardData[i];
    }
    ~CardNumberCopy() { NV_MemWipe(text, sizeof text); }
    CardNumberCopy(const CardNumberCopy&) = delete;
    CardNumberCopy& operator=(const CardNumberCopy&) = delete;
};

// Field 15 of the cancellation: the document and, after 0x04, the original date MMDD into the
// context (the date as DDMM, today when absent). 0 with "Num Doc.invalido"/"S3".
int TakeOriginalDocument(const char* f, size_t n, char text[kRefusalTextSize], char code[3])
{
    TransactionContext& ctx = Context();
    char field[64] = {};
    std::memcpy(field, f, n < sizeof field - 1 ? n : sizeof field - 1);
    char document[10];
    if (CopyUntilEot(field, document, 9) < 0) return Refuse(text, code, kTextInvalidDocument, kCodeNotInLog);
    svc::CopyText(ctx.OriginalDocument, sizeof ctx.OriginalDocument, document, std::strlen(document));
    // The date after the separator: absent means today; one that is not 4 characters long
    // finds nothing.
    char mmdd[5] = "";
    const char* start = field + (field[0] == 4 ? 1 : 0);
    if (const char* eot = std::strchr(start, 4)) {
        const size_t k = std::strcspn(eot + 1, "\x04");
        if (k == 4) std::memcpy(mmdd, eot + 1, 4);
        else if (k == 0) FormatTodayMmdd(mmdd);
    } else {
        FormatTodayMmdd(mmdd);
    }
    if (!mmdd[0]) {
        ctx.OriginalDate[0] = '\0';
        return 1;
    }
    const char ddmm[5] = {mmdd[2], mmdd[3], mmdd[0], mmdd[1], '\0'};
    std::memcpy(ctx.OriginalDate, ddmm, sizeof ddmm);
    return 1;
}

// Sub-code 50: the cancellation of a bill paid by card (0400 "280020").
int CancelBillPayment(FieldCursor& fields, char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    TransactionContext& ctx = Context();
    CorvanetModule& m = Module();
    SetBillRecord(kTrnBillCancel, '0');
    size_t n = 0;
    const char* f = FieldAt(fields, 1, &n);
    if (!IsAmountText(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    TakeBillAmount(f, n);
    f = FieldAt(fields, 7, &n);  // fields 5 to 11 are not read
    if (!FieldIs(f, n, "35")) return Refuse(text, code, kTextInvalidTransaction, kCodeMalformed);
    f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f)) || ctx.TrackOneOnlyFlag)
        return Refuse(text, code, kTextInvalidCard, kCodeMalformed);
    const CardNumberCopy card(ctx.CardData);
    f = fields.Next(&n);
    if (!IsAmountText(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    svc::CopyText(ctx.Amount, sizeof ctx.Amount, f, n);
    f = fields.Next(&n);
    if (!TakeOriginalDocument(f, n, text, code)) return 0;
    if (!LookUpOriginalByDocument(text, code)) return 0;

    TransactionLogRecord original;
    DecodeLogRecord(m.logRecord[1], &original);
    struct Wipe {
        TransactionLogRecord* r;
        ~Wipe() { NV_MemWipe(r, sizeof *r); }
    } wipe{&original};
    if (std::memcmp(original.terminalId, m.logRecord[0], sizeof original.terminalId) != 0)
        return Refuse(text, code, kTextDocumentMissing, kCodeNotInLog);
    if (original.code != kTrnBillPayment || original.billPayment != '0')
        return Refuse(text, code, kTextInvalidCancellation, kCodeBusinessRule);
    const uint8_t s = original.state;
    if (s != kLogStateAnswered && s != kLogStateFinished && s != kLogStatePendingConfirmed && s != 135)
        return Refuse(text, code, kTextDocumentMissing, kCodeNotInLog);
    if (std::memcmp(original.responseCode, "00", 2) != 0) return Refuse(text, code, kTextOriginalDenied, kCodeMalformed);
    char masked[kLogCardLength + 1];
    LogTextOf(original.cardNumber, sizeof original.cardNumber, masked);
    const bool sameCard = MatchesMask(masked, card.text);
    NV_MemWipe(masked, sizeof masked);
    if (!OriginalAmountIs(ctx.Amount) || !sameCard) return Refuse(text, code, kTextInvalidData, kCodeMalformed);
    bool rangeFound = false;
    if (!svc::SelectRangeAndIssuer('5', &rangeFound)) return Refuse(text, code, kTextNetworkNotEnabled, kCodeRefused);

    TransactionLogRecord record;
    DecodeLogRecord(m.logRecord[0], &record);
    std::memcpy(record.authorisation, original.hostNsu, sizeof record.authorisation);
    std::memcpy(record.referenceNsu, original.nsu, sizeof record.referenceNsu);
    if (const char* equals = std::strchr(ctx.CardData, '=')) {
        char expiry[5] = {};
        std::memcpy(expiry, equals + 1, strnlen(equals + 1, 4));
        SetLogText(record.expiry, sizeof record.expiry, expiry);
    }
    const char* issuer = CurrentIssuer();
    char issuerCode[3] = {issuer ? issuer[0] : '\0', issuer ? issuer[1] : '\0', '\0'};
    SetLogCardNumber(&record, card.text, issuerCode[0] ? issuerCode : nullptr);
    EncodeLogRecord(record, m.logRecord[0]);
    NV_MemWipe(&record, sizeof record);
    NV_MemWipe(ctx.CardData, sizeof ctx.CardData);
    svc::CopyText(ctx.CardData, sizeof ctx.CardData, card.text, std::strlen(card.text));
    ctx.OriginalState = s;
    m.logComplement[0][kComplementCancelledCode] = original.code;
    svc::BrandCodeToLog(2);
    *internalCode = kTrnBillCancel;
    return 1;
}

// Sub-code 65: the bill's check digits only; answered "Transacao OK"/"00".
int CheckBillOnly(FieldCursor& fields, char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    TransactionContext& ctx = Context();
    ctx.TrnCode = kTrnCheckOnly;
    size_t n = 0;
    const char* f = FieldAt(fields, 1, &n);
    if (!IsAmountText(f, n) || n == 0 || n == CountCharsInSet(f, n, "0")) return Refuse(text, code, kTextInvalidAmount, kCodeRefused);
    f = fields.Next(&n);
    if (n != 1 || (f[0] != '0' && f[0] != '1')) return Refuse(text, code, kTextBadKind, kCodeMalformed);
    const char kind = f[0];
    f = fields.Next(&n);
    if (n < kBillMin || n > kBillMax) return Refuse(text, code, kTextBadBarCodeShort, kCodeMalformed);
    char bar[kBarCodeLength + 1];
    if (!BillBarCode(kind, f, n, bar)) return Refuse(text, code, kTextBadBarCode, kCodeMalformed);
    uint16_t length = 0;
    BuildPosReply(Module().exchange, kReplyDone, kTextOk, kCodeDone, &length);
    SendReply(length);
    *internalCode = kTrnCheckOnly;
    return 1;
}

}  // namespace

CORVANET_SERVICE(ObtemParamCodigoBarras)
{
    uint8_t internal = 0;
    FieldCursor fields(request, length);
    size_t n = 0;
    fields.Next(&n);  // field 1 is not read
    const char* f = fields.Next(&n);
    int rc = 0;
    switch (SubCodeOf(f, n)) {
    case 0: rc = AnswerOk(&internal); break;
    case 16: rc = RegisterBill(fields, text, code, &internal); break;
    case 18: rc = PayBillByDebit(fields, text, code, &internal); break;
    case 32: rc = EchoValue(fields, text, code, &internal); break;
    case 33: rc = InspectBarCode(fields, text, code, &internal); break;
    case 50: rc = CancelBillPayment(fields, text, code, &internal); break;
    case 65: rc = CheckBillOnly(fields, text, code, &internal); break;
    case 70:
        Context().TrnCode = kTrnBillQuery;
        internal = kTrnBillQuery;
        rc = 1;
        break;
    default: rc = Refuse(text, code, kTextBadSubCode, kCodeBusinessRule); break;
    }
    if (internalCode) *internalCode = rc ? internal : 0;
    return rc;
}
