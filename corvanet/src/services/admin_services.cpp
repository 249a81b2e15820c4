// admin_services.cpp - the administrative services of transaction code 240, chosen by the
// sub-code in the first field of the variable part: the table-load request (31), the
// communication test (38), statistics (39), PIN-pad registration (40), the consumer-credit
// availability (49) and options (50) answers, the key-injector load (51), the receipt reprint
// (26, its own unit) and, for any other sub-code with field 2 = 10, the consumer-credit sales.
//
// The key block of the injector load stays in the request (TransactionContext::KeyInjectorBlockRef);
// the bit-47 builder marks it sensitive, so that audit copies and dumps mask it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit.h"
#include "aux_fields.h"
#include "bin_query.h"
#include "card_data_checks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "credit_services.h"
#include "field_builder_sources.h"
#include "fininvest_checks.h"
#include "module_config.h"
#include "nv_memory.h"
#include "pos_intake.h"
#include "pos_message.h"
#include "pos_reply.h"
#include "reprint_service.h"
#include "request_cursor.h"
#include "table_load.h"
#include "transaction_context.h"
#include "transaction_log_record.h"
#include "transaction_services.h"

namespace {

// Serves administrative requests: the sub-code in the first field picks one handler, which either
// sends the terminal's reply itself or prepares the context and log record for the step that
// follows. Handlers share Module(), Context() and the current establishment, and return 1 with an
// internal code or 0 with a refusal. Serial numbers and the key block are not copied; the context
// keeps offsets into the request, which hold only while the request bytes stay in place. The
// consumer-credit sale instead reads its fields strictly in order and stores accepted values as it
// goes.
const char kAuditId[] = "corvanet/administrativo";
inline constexpr int kSubCodeReprint = 26;
inline constexpr int kSubCodeTableLoad = 31;
inline constexpr int kSubCodeCommunicationTest = 38;
inline constexpr int kSubCodeStatistics = 39;
inline constexpr int kSubCodePinpadRegistration = 40;
inline constexpr int kSubCodeConsumerCreditAnswer = 49;
inline constexpr int kSubCodeOptionsAnswer = 50;
inline constexpr int kSubCodeKeyInjector = 51;
inline constexpr int kConsumerCreditMenu = 10;
inline constexpr uint8_t kAnsweredHere = 240;
inline constexpr size_t kKeyBlockSize = 263;
inline constexpr size_t kLogOffsetInstalments = 130;
inline constexpr size_t kLogOffsetEntryMode = 194;

// Field n (from 1) of the variable part: its text and length, bounded by the bytes received.
bool RequestField(const uint8_t* request, size_t length, int n, const char** text, size_t* size)
{
    // Walks the NUL-ended fields from the end of the header. With "38", an empty field and "ABC"
    // after the header, field 2 is found with size 0 and field 3 is "ABC".
    size_t at = kPosHeaderSize;
    for (int i = 1; at < length; ++i) {
        const char* start = reinterpret_cast<const char*>(request + at);
        // The last field may reach the end of the received bytes without a NUL, so callers must go
        // by the size and not look for a terminator.
        const size_t k = strnlen(start, length - at);
        if (i == n) {
            *text = start;
            *size = k;
            return true;
        }
        at += k + 1;
    }
    return false;
}

// A field read as a decimal number (-1 when absent, empty or not digits).
int FieldNumber(const uint8_t* request, size_t length, int n)
{
    const char* text = nullptr;
    size_t size = 0;
    // Six digits at most keep the value at 999999 or below, so the sum cannot overflow. Leading
    // zeros are accepted: "031" gives 31.
    if (!RequestField(request, length, n, &text, &size) || size == 0 || size > 6) return -1;
    int value = 0;
    for (size_t i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Returns 0 so that a handler can refuse and leave in one statement. The code must be a
// two-character string, because three bytes are copied to include its NUL; a long text is cut to
// the room.
int Refuse(char text[kRefusalTextSize], char code[3], const char* why, const char* refusalCode)
{
    std::snprintf(text, kRefusalTextSize, "%s", why);
    std::memcpy(code, refusalCode, 3);
    return 0;
}

// The request position of field n (0 when the request has no such field).
uint32_t FieldPosition(const uint8_t* request, size_t length, int n, size_t* size)
{
    const char* text = nullptr;
    *size = 0;
    // A field can start no earlier than the end of the header, so 0 is free to mean absent. An
    // empty field that is present gives a position with size 0; callers that need data have to
    // test both.
    if (!RequestField(request, length, n, &text, size)) return 0;
    return uint32_t(reinterpret_cast<const uint8_t*>(text) - request);
}

bool AreTablesLoaded(const CompanyTableEntry& entry)
{
    return HasSixTables(entry);
}

// Sub-code 31: the terminal asks for a table load.
int TrataCargaTabelas(char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    CorvanetModule& m = Module();
    CompanyTableEntry* e = CurrentEstablishment();
    if (!e) return Refuse(text, code, kTextInvalidTransaction, kCodeRefused);
    // The block refuses a load only when the tables are already there; an establishment that lacks
    // some can still load them. The state is set to done because no load will follow.
    if (m.tableLoadBlock == 1 && AreTablesLoaded(*e)) {
        e->tableLoadState = kLoadDone;
        char company[9], line[64];
        EntryCompanyCode(*e, company);
        std::snprintf(line, sizeof line, kTableLoadBlockedFormat, company);
        WriteAuditText('\0', line, kAuditId, "TrataCargaTabelas", __FILE__, __LINE__);
        return Refuse(text, code, "Carga de tabelas bloqueada", kCodeRefused);
    }
    // This comes before the state check, so the waiting request is acknowledged once and the
    // cleared flag lets the next request go on to the steps below.
    if (e->tableLoadRequested) {
        // The request waited for the opening's load, which is done now.
        e->tableLoadRequested = 0;
        uint16_t length = 0;
        BuildPosReply(m.exchange, kReplyDone, "Carga ok!", kCodeDone, &length);
        SendReply(length);
        *internalCode = kAnsweredHere;
        return 1;
    }
    // A second request while a load runs must stop here; going on would set the state back to
    // starting and reset the load.
    if (e->tableLoadState == kLoadStarting || e->tableLoadState == kLoadReceiving)
        return Refuse(text, code, "Carga de Tabelas em andamento", kCodeRefused);
    *internalCode = kLogCodeTableLoad;
    // The code goes to the caller, the context and the log record alike, so that all three name
    // the same operation. Without module traits the module id is logged as 0.
    Context().TrnCode = kLogCodeTableLoad;
    m.logRecord[0][kLogOffsetCode] = kLogCodeTableLoad;
    m.logRecord[0][kLogOffsetModuleId] = uint8_t(m.traits ? m.traits->moduleId : 0);
    e->tableLoadState = kLoadStarting;
    ResetTableLoad();
    return 1;
}

// Sub-code 38: the communication test (0800 "990000"); the PIN-pad serial number is field 3.
int CommunicationTest(const uint8_t* request, size_t length, uint8_t* internalCode)
{
    size_t n = 0;
    Context().AdminFieldRefs[kAdminRefPinpadSerial] = FieldPosition(request, length, 3, &n);
    *internalCode = 105;
    return 1;
}

// Sub-code 39: statistics (0800 "910000").
int Statistics(const uint8_t* request, size_t length, char text[kRefusalTextSize], char code[3],
               uint8_t* internalCode)
{
    if (TerminalPosition(kTerminalStatisticsAllowed) != '1') return Refuse(text, code, "Estatistica desabilitada", "F8");
    size_t n = 0;
    const uint32_t at = FieldPosition(request, length, 3, &n);
    if (at == 0 || n == 0) return Refuse(text, code, "Falta dados da estatistica", kCodeRefused);
    TransactionContext& ctx = Context();
    // Both references point into field 3. With the field at 100 and 30 characters long, the
    // statistics start at 100 and the serial number at 120; with 12 characters the serial
    // reference is 112, just past the text.
    ctx.AdminFieldRefs[kAdminRefStatistics] = at;
    // The serial number is the text from its 21st character (empty when it is shorter).
    ctx.AdminFieldRefs[kAdminRefPinpadSerial] = at + uint32_t(n > 20 ? 20 : n);
    *internalCode = 106;
    return 1;
}

// Sub-code 40: PIN-pad registration (9600); fields 3 to 8.
int PinpadRegistration(const uint8_t* request, size_t length, uint8_t* internalCode)
{
    TransactionContext& ctx = Context();
    size_t n = 0;
    ctx.AdminFieldRefs[kAdminRefPinpadSerial] = FieldPosition(request, length, 3, &n);
    // Fields 4 to 8 fill five consecutive references starting at kAdminRefRegistration, so those
    // slots must stay adjacent. A missing field leaves 0 in its slot, and the size in n is not
    // used.
    for (int i = 0; i < 5; ++i) ctx.AdminFieldRefs[kAdminRefRegistration + i] = FieldPosition(request, length, 4 + i, &n);
    *internalCode = 107;
    return 1;
}

// Sub-code 49: the consumer-credit availability, answered here.
int ConsumerCreditAnswer(uint8_t* internalCode)
{
    CorvanetModule& m = Module();
    Context().TrnCode = kAnsweredHere;
    uint8_t* reply = m.exchange.reply;
    std::memcpy(reply, m.exchange.request, kPosHeaderSize);
    SetReplyResult(reply, kReplyDone);
    size_t variable = 0;
    if (TerminalPosition(kTerminalCdcAllowed) == '1') {
        uint8_t* v = reply + kPosHeaderSize;
        // Filling with '0' first gives a value to the positions that are not set below, 5 to 20
        // and 69.
        std::memset(v, '0', 70);
        v[0] = 1;
        v[1] = 'X';
        StoreLe16(v + 2, 66);
        v[4] = 'O';
        StoreLe16(v + 21, 1);
        std::memcpy(v + 23, "0001", 4);
        std::memcpy(v + 27, "00", 2);
        char name[41];
        std::snprintf(name, sizeof name, "%-40s", "Credito Consumidor");
        std::memcpy(v + 29, name, 40);
        variable = 70;
    }
    // Must be written even when it is 0, since the copied header still holds the length of the
    // request.
    StoreLe16(reply + kPosVariableLengthOffset, uint16_t(variable));
    SendReply(uint16_t(kPosHeaderSize + variable));
    *internalCode = kAnsweredHere;
    return 1;
}

// Sub-code 50: the options answer, "Transacao OK" and the item 'Q'.
int OptionsAnswer(uint8_t* internalCode)
{
    CorvanetModule& m = Module();
    uint16_t length = 0;
    BuildPosReply(m.exchange, kReplyDone, "Transacao OK", kCodeDone, &length);
    static const char kOptions[] = "0390200" "7K10202" "1";
    length = uint16_t(length + PutTextItem(m.exchange.reply + length, sizeof m.exchange.reply - length, 'Q', kOptions,
                                           sizeof kOptions - 1));
    // The added item made the variable part longer than BuildPosReply knew, so its length is
    // computed again without the header.
    StoreLe16(m.exchange.reply + kPosVariableLengthOffset, uint16_t(length - kPosHeaderSize));
    SendReply(length);
    *internalCode = kAnsweredHere;
    return 1;
}

// Sub-code 51: the key-injector load (0800 "940000"); field 3 is the 263-character key block.
int KeyInjectorLoad(const uint8_t* request, size_t length, char text[kRefusalTextSize], char code[3],
                    uint8_t* internalCode)
{
    size_t n = 0;
    const uint32_t at = FieldPosition(request, length, 3, &n);
    if (at == 0 || n != kKeyBlockSize) return Refuse(text, code, "Dados do injetor invalido", kCodeRefused);
    Context().KeyInjectorBlockRef = at;
    *internalCode = 103;
    return 1;
}

// The consumer-credit sale (field 2 = 10): field 3 the operation, field 4 its kind, then the card
// data, amount, expiry, item value, due dates, instalments, plan and PIN block.
int ConsumerCreditSale(const uint8_t* request, size_t length, char text[kRefusalTextSize], char code[3],
                       uint8_t* internalCode)
{
    RequestCursor fields(request, length);
    size_t n = 0;
    fields.Next(&n);  // sub-code
    fields.Next(&n);  // 10
    const char* f = fields.Next(&n);
    const char operation = n ? f[0] : '\0';
    // Operation '5' is passed on with the whole request, not with the cursor, so the fields read
    // so far are still available to it.
    if (operation == '5') return ObtemParamCancelamentoCrediario(request, length, text, code, internalCode);
    f = fields.Next(&n);
    const char kind = n ? f[0] : '\0';
    uint8_t internal = 0, trn = 0;
    if (!MapConsumerCreditCode(operation, kind, text, &internal, &trn, code)) return 0;
    TransactionContext& ctx = Context();
    uint8_t* log = Module().logRecord[0];
    ctx.TrnCode = trn;

    f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f))) return Refuse(text, code, "Trilha 2 Invalida", kCodeMalformed);
    // The '=' is the separator of track 2, so finding it in the card data means a swiped card. The
    // result sets the entry mode here and the security-code rule at the end.
    const bool swiped = std::strchr(ctx.CardData, '=') != nullptr;
    std::memcpy(log + kLogOffsetEntryMode, swiped ? "021" : "011", 3);
    f = fields.Next(&n);
    if (n < 1 || n > 12 || !IsDigits(f, n)) return Refuse(text, code, kTextInvalidAmount, kCodeMalformed);
    CopyFieldText(ctx.Amount, sizeof ctx.Amount, f, n);
    if (trn == kFininvestSingle) {
        const CompanyTableEntry* e = CurrentEstablishment();
        char limit[13] = "";
        if (e && e->acquirerConfig) CopyFieldText(limit, sizeof limit, reinterpret_cast<const char*>(e->acquirerConfig->credit + 91), 12);
        if (!IsAmountWithinLimit(ctx.Amount, limit)) return Refuse(text, code, kTextAmountOutOfLimit, kCodeMalformed);
    }
    f = fields.Next(&n);
    if (n > 4 || (n > 0 && !IsDigits(f, n))) return Refuse(text, code, "Data venc. invalida", kCodeMalformed);
    if (n == 4) {
        const char yymm[5] = {f[2], f[3], f[0], f[1], '\0'};
        std::memcpy(ctx.Expiry, yymm, sizeof yymm);
    }
    f = fields.Next(&n);
    if (n >= 12) return Refuse(text, code, "Item invalido", kCodeMalformed);
    CopyFieldText(ctx.ConsumerCreditItemValue, sizeof ctx.ConsumerCreditItemValue, f, n);
    f = fields.Next(&n);
    if (n > 2) return Refuse(text, code, "Num Vctos inval.", kCodeMalformed);
    CopyFieldText(ctx.ConsumerCreditDueDates, sizeof ctx.ConsumerCreditDueDates, f, n);
    f = fields.Next(&n);
    if (n > 2 || !IsDigits(f, n)) return Refuse(text, code, "Num Parcelas inval.", kCodeMalformed);
    CopyFieldText(ctx.Installments, sizeof ctx.Installments, f, n);
    const int instalments = n ? std::atoi(ctx.Installments) : 0;
    if (trn == 162 || trn == 163) {
        const CompanyTableEntry* e = CurrentEstablishment();
        // For these two codes the maximum is the two characters at offset 88 of the credit
        // configuration. Without a configuration 99 applies, which a two-digit count cannot
        // exceed.
        const int maximum = e && e->acquirerConfig
                                ? AtoiN(reinterpret_cast<const char*>(e->acquirerConfig->credit + 88), 2)
                                : 99;
        if (instalments > maximum) return Refuse(text, code, "Excede parcela", kCodeMalformed);
    }
    f = fields.Next(&n);
    if (n > 2) return Refuse(text, code, "Cod. Plano inval.", kCodeMalformed);
    CopyFieldText(ctx.PlanCode, sizeof ctx.PlanCode, f, n);
    f = fields.Next(&n);
    CopyFieldText(ctx.PinBlock, sizeof ctx.PinBlock, f, n);

    // The card number decides the range and the range names the issuer, so this has to follow the
    // parsing of the card field. The range becomes current before the issuer is known to exist.
    const char* range = FindCardRange('4', ctx.CardData);
    if (!range) return Refuse(text, code, kTextNetworkNotEnabled, kCodeRefused);
    SetCurrentCardRange(range);
    const char issuerCode[3] = {range[kRangeIssuerOffset], range[kRangeIssuerOffset + 1], '\0'};
    SetCurrentIssuer(FindIssuerEntry(issuerCode));
    if (!CurrentIssuer()) return Refuse(text, code, kTextInvalidTransaction, kCodeRefused);
    if (IssuerPosition(kIssuerPrivateLabel) != '1') return Refuse(text, code, kTextNetworkNotEnabled, kCodeRefused);

    log[kLogOffsetCode] = trn;
    log[kLogOffsetInstalments] = uint8_t('0' + (instalments / 10) % 10);
    log[kLogOffsetInstalments + 1] = uint8_t('0' + instalments % 10);
    char cvv[6];
    GetCardSecurityCode(kPosHeaderSize, cvv);
    std::memcpy(ctx.SecurityCode, cvv, sizeof cvv);
    // The local copy is wiped once the context has the security code, so that it does not linger
    // on the stack.
    NV_MemWipe(cvv, sizeof cvv);
    int cvvKind = 1;
    if (!swiped) {
        const CompanyTableEntry* e = CurrentEstablishment();
        ctx.PeripheralCode[0] = e && e->acquirerConfig ? e->acquirerConfig->typedTerminalKind : '0';
        TakePeripheralCode(kPosHeaderSize);
        cvvKind = 2;
    }
    if (!AdjustCvvIndicator(ctx.SecurityCode, cvvKind)) return Refuse(text, code, kTextCardNeedsCvc2, kCodeBusinessRule);
    *internalCode = internal;
    return 1;
}

}  // namespace

// Entry point of the administrative services. Field 1 selects the handler; a missing or
// non-numeric sub-code becomes -1 and falls into the default branch. The return value is the
// handler's, and the caller sees the internal code only when that is not 0.
CORVANET_SERVICE(ObtemParamAdministrativo)
{
    if (internalCode) *internalCode = 0;
    const int subCode = FieldNumber(request, length, 1);
    uint8_t internal = 0;
    int rc = 0;
    switch (subCode) {
    case kSubCodeReprint:
        // The receipt reprint answers the terminal itself.
        rc = TrataReimpressaoCupom(request, length, text, code);
        internal = 104;
        break;
    case kSubCodeTableLoad:
        rc = TrataCargaTabelas(text, code, &internal);
        break;
    case kSubCodeCommunicationTest:
        rc = CommunicationTest(request, length, &internal);
        break;
    case kSubCodeStatistics:
        rc = Statistics(request, length, text, code, &internal);
        break;
    case kSubCodePinpadRegistration:
        rc = PinpadRegistration(request, length, &internal);
        break;
    case kSubCodeConsumerCreditAnswer:
        rc = ConsumerCreditAnswer(&internal);
        break;
    case kSubCodeOptionsAnswer:
        rc = OptionsAnswer(&internal);
        break;
    case kSubCodeKeyInjector:
        rc = KeyInjectorLoad(request, length, text, code, &internal);
        break;
    default:
        // Sub-codes without a case of their own are told apart by field 2, where only 10 leads to
        // a sale.
        if (FieldNumber(request, length, 2) == kConsumerCreditMenu)
            rc = ConsumerCreditSale(request, length, text, code, &internal);
        else
            rc = Refuse(text, code, kTextInvalidTransaction, kCodeRefused);
        break;
    }
    if (rc && internalCode) *internalCode = internal;
    return rc;
}
