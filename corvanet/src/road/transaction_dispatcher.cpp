// transaction_dispatcher.cpp - the shared request fields and the dispatch table of the services.
#include "transaction_dispatcher.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "audit.h"
#include "card_data_checks.h"
#include "chip_data.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "pos_message.h"
#include "pos_reply.h"
#include "terminal_trn_table.h"
#include "transaction_context.h"

namespace {

// Turns a terminal request held in the module into filled fields of the shared context, then hands
// it to the service that its transaction code selects. ObtemParametro drives this: it stores the
// header values, collects the optional text fields, chip data and key data, and only then looks up
// the dispatch table and calls the service, so a service finds the shared fields already in place.
// A code without a table entry ends in a refusal. The client interface flag, the test override and
// the hooks are file-level state that outlives a request, unlike the context.
const char kAuditId[] = "corvanet/despacho";
// The last byte of the 214-byte main log record; the terminal transaction table takes its
// cash-back flag from that record.
constexpr size_t kLogOffsetCashBack = 213;
constexpr char kFleetMarker[] = "FUELCTRL:1";

// Kept outside the context, so clearing the context does not reset it; TakeClientVersion does, at
// each call.
int g_clientInterface = 0;
// When set, replaces whichever service the table selected; null leaves the table's choice in
// force.
TransactionService g_override = nullptr;

// ----- hooks: the chip-data parse and the "TRAT:" option 1 ----------------------------------------
const DispatcherHooks kNoHooks = {TakeChipData, HasTratOption1};
// Starts with the built-in functions and never holds a null member, so ObtemParametro calls both
// hooks without a check.
DispatcherHooks g_hooks = kNoHooks;

// ----- the dispatch table ---------------------------------------------------------------------------
#define SERVICE(code, fn) {code, DispatchKind::kService, fn, #fn}
// Searched from the top by transaction code. Plain services take their name from the function
// through the macro; the debit row is written out because its kind lets the request itself switch
// the service, and the no-service row has no function to call.
const DispatchEntry kDispatchTable[] = {
    SERVICE(kPosTrnCreditSwiped, ObtemParamCreditoVista),
    SERVICE(kPosTrnCreditKeyed, ObtemParamCreditoDigitado),
    SERVICE(kPosTrnPreAuthorisation, ObtemParamPreAutorizacao),
    SERVICE(kPosTrnBinQuery, ObtemParamConsultaBins),
    SERVICE(kPosTrnAddressVerification, ObtemParamAvs),
    SERVICE(kPosTrnFuelProductQuery, ObtemParametroConsultaProduto),
    {kPosTrnDebit, DispatchKind::kDebitOrFleet, ObtemParamDebitoVista, "ObtemParamDebitoVista"},
    SERVICE(kPosTrnDebitPreDated, ObtemParamDebitoPreDatado),
    SERVICE(kPosTrnCancellation, ObtemParamCancelamentoDebito),
    SERVICE(kPosTrnDebitInstalmentQuery, ObtemParamConsultaDebito),
    SERVICE(kPosTrnDebitInstalment, ObtemParamDebitoParcelado),
    SERVICE(kPosTrnDebitInstalmentTyped, ObtemParamDebitoParceladoTipo),
    SERVICE(kPosTrnCreditWithFee, ObtemParamCreditoTaxa),
    SERVICE(kPosTrnCreditKeyedInstalments, ObtemParamCreditoTaxaDigitado),
    SERVICE(kPosTrnCreditCancellation, ObtemParamCancelamentoCredito),
    SERVICE(kPosTrnCreditCancellationKeyed, ObtemParamCancelamentoCreditoDigitado),
    SERVICE(kPosTrnCreditByPlan, ObtemParamCredito),
    SERVICE(kPosTrnCancellationByNsu, ObtemParamCancelamentoPorNsu),
    SERVICE(kPosTrnCreditQuery, ObtemParamConsultaCredito),
    {kPosTrnNoService, DispatchKind::kNoService, nullptr, nullptr},
    SERVICE(kPosTrnPinChange, ObtemParamTrocaSenha),
    SERVICE(kPosTrnAdministrative, ObtemParamAdministrativo),
    SERVICE(kPosTrnBillPayment, ObtemParamCodigoBarras),
};
#undef SERVICE

// ----- request fields ---------------------------------------------------------------------------------
// The length of the request that the field searches may read: the bytes received, within the buffer.
size_t ReceivedLength()
{
    const CorvanetModule& m = Module();
    return m.exchange.requestLength < sizeof m.exchange.request ? m.exchange.requestLength
                                                                : sizeof m.exchange.request;
}

// width characters of the value (cut), the rest of the width blanks, then a zero byte.
void BlankFilled(char* out, size_t width, const char* value, size_t length)
{
    // out needs width + 1 bytes. With width 5, "ab" becomes "ab" and three blanks, while "abcdefg"
    // is cut to "abcde".
    const size_t n = length < width ? length : width;
    std::memset(out, ' ', width);
    std::memcpy(out, value, n);
    out[width] = '\0';
}

// At most max characters of the value into out (room bytes): zero-filled behind them; no
// terminator when max equals room (the full-length device data).
void CutInto(char* out, size_t room, const char* value, size_t length, size_t max)
{
    // max must not exceed room, or the copy would run past out. The terminator comes from the zero
    // fill, so it exists only when fewer than room bytes are copied.
    const size_t n = length < max ? length : max;
    std::memset(out, 0, room);
    std::memcpy(out, value, n);
}

// Compares the first length characters of a, as a text, with the text b, ignoring case:
// negative, 0 or positive as strcasecmp.
int CompareNoCase(const char* a, size_t length, const char* b)
{
    for (size_t i = 0;; ++i) {
        // Past its length, a reads as zero, so a shorter text sorts before a longer one with the
        // same start. b must be zero-terminated, which also ends the loop.
        const int ca = i < length ? std::tolower(static_cast<unsigned char>(a[i])) : 0;
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb || ca == 0) return ca - cb;
    }
}

// Tokens are numbered from 1 by their place in "DPIN:". Number 5 has no case and is ignored; an
// empty token still overwrites its field with blanks or zeros.
void TakePinpadToken(int index, const char* token, size_t n)
{
    TransactionContext& ctx = Context();
    switch (index) {
    case 1: {
        // Keeps the last 20 of at most the first 29 characters. A token of 25 loses its first 5;
        // one of 35 is cut to 29 and then gives characters 10 to 29.
        if (n > 29) n = 29;
        const char* from = n > 20 ? token + n - 20 : token;
        BlankFilled(ctx.PinpadSerial, sizeof ctx.PinpadSerial - 1, from, n > 20 ? 20 : n);
        break;
    }
    case 2: {
        if (n > 9) n = 9;
        char version[10];
        size_t v = 0;
        // The second character is left out: "2.10" is stored as "210" followed by six blanks. With
        // n capped at 9, at most 8 characters reach the local buffer.
        if (n >= 1) version[v++] = token[0];
        for (size_t i = 2; i < n; ++i) version[v++] = token[i];
        BlankFilled(ctx.PinpadVersion, sizeof ctx.PinpadVersion - 1, version, v);
        break;
    }
    case 3:
        CutInto(ctx.DeviceData1, sizeof ctx.DeviceData1, token, n, sizeof ctx.DeviceData1);
        break;
    case 4:
        // The token's last character is not copied: 5 characters give 4, and 20 or more give 19,
        // which leaves room for the terminator.
        if (n > sizeof ctx.DeviceData2) n = sizeof ctx.DeviceData2;
        CutInto(ctx.DeviceData2, sizeof ctx.DeviceData2, token, n > 0 ? n - 1 : 0, sizeof ctx.DeviceData2 - 1);
        break;
    case 6:
        // Readers take 20 characters (bit 47 sub-field 020, the complement record); the field keeps
        // its terminator.
        CutInto(ctx.DeviceData4, sizeof ctx.DeviceData4, token, n, sizeof ctx.DeviceData4 - 1);
        break;
    case 7:
        CutInto(ctx.DeviceData3, sizeof ctx.DeviceData3, token, n, sizeof ctx.DeviceData3);
        break;
    default:
        break;
    }
}

// Splits the value at each ';' without changing the request. Empty tokens keep their number, so
// "A;;B" gives B number 3. Fields of tokens after the last one present stay as they were, and text
// behind the seventh is ignored.
void TakePinpadData(const char* value, size_t length)
{
    const char* p = value;
    const char* end = value + length;
    for (int index = 1; index <= 7; ++index) {
        const char* semi = static_cast<const char*>(std::memchr(p, ';', size_t(end - p)));
        const char* stop = semi ? semi : end;
        TakePinpadToken(index, p, size_t(stop - p));
        if (!semi) break;
        p = semi + 1;
    }
}

void TakeClientVersion(size_t position)
{
    // Reset before the search, so a request without "VRSCLI:" does not inherit the flag of an
    // earlier one.
    g_clientInterface = 0;
    const char* value = nullptr;
    size_t length = 0;
    if (!FindRequestValue("VRSCLI:", position, &value, &length)) return;
    TransactionContext& ctx = Context();
    const size_t width = sizeof ctx.ClientVersion - 1;
    const size_t cut = length < width ? length : width;
    BlankFilled(ctx.ClientVersion, width, value, cut);
    if (cut > 0 && value[0] == 'C') {
        // The order is by character, ignoring case, so "Cc105" stays below the limit and "Cc106"
        // reaches it. A value starting with "Cr" also passes, since r sorts after c; the next test
        // takes the flag back for an establishment with the top-up environment.
        g_clientInterface = CompareNoCase(value, cut, "Cc106") >= 0;
        const CompanyTableEntry* e = CurrentEstablishment();
        if (e && e->topUpEnvironment && cut >= 2 && CompareNoCase(value, 2, "Cr") == 0) g_clientInterface = 0;
    } else if (cut > 0 && value[0] == 'M') {
        const char* semi = static_cast<const char*>(std::memchr(value, ';', length));
        const size_t before = semi ? size_t(semi - value) : length;
        // Replaces the uncut value stored above with the part before the ';'. The part behind it
        // goes to ClientVersionDetail; without a ';' both fields receive the whole value, each cut
        // to its room.
        BlankFilled(ctx.ClientVersion, width, value, before < width ? before : width);
        const char* detail = semi ? semi + 1 : value;
        const size_t detailLength = semi ? length - before - 1 : length;
        CutInto(ctx.ClientVersionDetail, sizeof ctx.ClientVersionDetail, detail, detailLength,
                sizeof ctx.ClientVersionDetail - 1);
        // Compares the whole value, detail included: "M1.3;x" passes because it is longer than
        // "M1.3", while "M1.2;x" fails at the 2.
        g_clientInterface = CompareNoCase(value, length, "M1.3") >= 0;
    }
    if (Module().traceFlag && !g_clientInterface)
        WriteAuditText('\0', "Interface Cliente L0501 nao habilitada...", kAuditId, "ObtemParametro", __FILE__,
                       __LINE__);
}

// Fills the caller's refusal text and code; internalCode may be null and otherwise becomes 0, as
// for a service that fails.
void Refuse(char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    std::snprintf(text, kRefusalTextSize, "%s", kTextInvalidTransaction);
    std::memcpy(code, kCodeRefused, 3);
    if (internalCode) *internalCode = 0;
}

}  // namespace

// ----- shared fields ------------------------------------------------------------------------------

void TakeGeneralFields(size_t position)
{
    // A field missing from the request leaves its context member untouched, so the members rely on
    // the context having been cleared beforehand.
    TransactionContext& ctx = Context();
    const char* value = nullptr;
    size_t length = 0;
    if (FindRequestValue("DPIN:", position, &value, &length)) TakePinpadData(value, length);
    // "ESPEC:": 9 characters, blank-filled, are all its reader (bit 47 sub-field 003) takes; the
    // field keeps its terminator.
    if (FindRequestValue("ESPEC:", position, &value, &length))
        BlankFilled(ctx.SpecialData, sizeof ctx.SpecialData - 1, value, length);
    TakeClientVersion(position);
    if (FindRequestValue("ECHO:", position, &value, &length))
        CutInto(ctx.Echo, sizeof ctx.Echo, value, length, sizeof ctx.Echo - 1);
}

// Answers for the latest TakeClientVersion call: 1 when that request's client version reached the
// limit for its kind, otherwise 0.
int ClientInterfaceFlag()
{
    return g_clientInterface;
}

// ----- dispatch -----------------------------------------------------------------------------------

DispatchEntry FindDispatchEntry(uint8_t transactionCode)
{
    for (const DispatchEntry& e : kDispatchTable)
        if (e.code == transactionCode) return e;
    // An unknown code yields a refused entry without a service instead of an error, so callers
    // need only look at the kind.
    return DispatchEntry{transactionCode, DispatchKind::kRefused, nullptr, nullptr};
}

TransactionService ServiceForRequest(const uint8_t* request, size_t length, const char** name)
{
    if (name) *name = nullptr;
    // The length is checked before the header byte is read; a null or short request has no
    // service.
    if (!request || length < kPosHeaderSize) return nullptr;
    const DispatchEntry e = FindDispatchEntry(request[kPosHdrTransactionCode]);
    switch (e.kind) {
    case DispatchKind::kService:
        if (name) *name = e.serviceName;
        return e.service;
    case DispatchKind::kDebitOrFleet:
        // The marker is searched behind the header only, and turns a debit into the fleet service.
        // Other codes ignore it.
        if (FindRequestField(request, length, kFleetMarker, kPosHeaderSize)) {
            if (name) *name = "ObtemParametroFrota";
            return ObtemParametroFrota;
        }
        if (name) *name = e.serviceName;
        return e.service;
    // Covers both refused and no-service entries, so a null result alone does not tell them apart;
    // ObtemParametro handles the no-service kind before it calls here.
    default:
        return nullptr;
    }
}

// Returns 1 when the request may go on, with the internal code set, or 0 with that code zeroed.
// The text and code of a failure come from Refuse or from the service itself.
int ObtemParametro(char text[kRefusalTextSize], char code[3], uint8_t* internalCode)
{
    CorvanetModule& m = Module();
    const uint8_t* request = m.exchange.request;
    const size_t length = ReceivedLength();
    if (length < kPosHeaderSize) {
        Refuse(text, code, internalCode);
        return 0;
    }
    const uint8_t transactionCode = request[kPosHdrTransactionCode];
    TransactionContext& ctx = Context();
    ctx.TrnCode = transactionCode;
    ctx.InterfaceVersion = LoadLe16(request);
    // The chip-read flag and the card selection are reset before the fields are read, so nothing
    // from an earlier request carries into this one.
    SetChipReadFlag(0);
    ClearCardSelection();
    m.logRecord[0][kLogOffsetCashBack] = g_hooks.hasTratOption1(request, length) ? 1 : 0;

    TakeGeneralFields(kPosHeaderSize);
    g_hooks.takeChipData(kPosHeaderSize);
    BuscaParametroTrilhaCriptografada(kPosHeaderSize);
    TakeKeySerialNumbers(kPosHeaderSize);

    const DispatchEntry entry = FindDispatchEntry(transactionCode);
    // This kind succeeds without calling a service. It must be tested before the lookup below,
    // whose null result would refuse it.
    if (entry.kind == DispatchKind::kNoService) {
        ctx.TrnCode = kPosTrnNoService;
        if (internalCode) *internalCode = kPosTrnNoService;
        return 1;
    }
    TransactionService service = ServiceForRequest(request, length, nullptr);
    if (!service) {
        Refuse(text, code, internalCode);
        return 0;
    }
    // Applied after the null check, so even with an override set, codes without a service are
    // still refused.
    if (g_override) service = g_override;
    // Starts as the terminal's code; the service may change it through the pointer, and the caller
    // receives the result only on success.
    uint8_t internal = transactionCode;
    const int rc = service(request, length, text, code, &internal);
    if (internalCode) *internalCode = rc ? internal : 0;
    return rc ? 1 : 0;
}

// ----- hooks ----------------------------------------------------------------------------------------

const DispatcherHooks& Dispatcher()
{
    return g_hooks;
}

void SetDispatcherHooks(const DispatcherHooks* hooks)
{
    // Starts again from the built-in functions, so hooks of an earlier call do not linger. A null
    // pointer restores both, and a null member keeps the built-in one.
    g_hooks = kNoHooks;
    if (!hooks) return;
    if (hooks->takeChipData) g_hooks.takeChipData = hooks->takeChipData;
    if (hooks->hasTratOption1) g_hooks.hasTratOption1 = hooks->hasTratOption1;
}

void SetServiceOverrideForTest(TransactionService fn)
{
    g_override = fn;
}

// Restores the file-level state to its starting values and has the card checks reset theirs; the
// context itself is not cleared here.
void ResetDispatcherForTest()
{
    g_override = nullptr;
    g_hooks = kNoHooks;
    g_clientInterface = 0;
    ResetCardChecksForTest();
}
