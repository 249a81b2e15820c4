// avs_pin_services.cpp - address verification (transaction code 22, processing code "393000") and
// the PIN change of a chip card (code 109): two services of the BIN-query family that ask the
// host. Refusal texts and codes as in the credit services.
#include <cstdio>
#include <cstring>

#include "aux_fields.h"
#include "bin_query.h"
#include "card_data_checks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "credit_services.h"
#include "module_config.h"
#include "pos_message.h"
#include "pos_reply.h"
#include "request_cursor.h"
#include "transaction_context.h"
#include "transaction_log_record.h"
#include "transaction_services.h"


namespace {

// Reads the requests for address verification and for a chip card's PIN change. Each service takes
// its positional fields in a fixed order, stores them in the context as they pass their checks,
// and then makes the card range and issuer current, which depends on the card data being stored
// already. The processing code is kept in the context and the log record together. A refusal can
// leave earlier fields in the context, and the internal code is set only on success.
constexpr size_t kLogOffsetProcessingCode = 31;
constexpr size_t kLogOffsetEntryMode = 194;

void SetProcessingCode(const char* pc)
{
    CopyFieldText(Context().ProcessingCode, sizeof Context().ProcessingCode, pc, 6);
    std::memcpy(Module().logRecord[0] + kLogOffsetProcessingCode, pc, 6);
}

// The card range of the kind and its issuer become current; 0 when either is missing.
int SelectRange(char kind)
{
    const char* range = FindCardRange(kind, Context().CardData);
    if (!range) return 0;
    // The range becomes current before its issuer is looked up, so a return of 0 can leave a new
    // range with no issuer.
    SetCurrentCardRange(range);
    const char issuerCode[3] = {range[kRangeIssuerOffset], range[kRangeIssuerOffset + 1], '\0'};
    SetCurrentIssuer(FindIssuerEntry(issuerCode));
    return CurrentIssuer() ? 1 : 0;
}

// Appends the decimal digits of the field to out (at most room - 1 in all).
void AppendDigits(char* out, size_t room, const char* f, size_t n)
{
    size_t have = std::strlen(out);
    // Stops one short of the room to keep space for the NUL; digits that do not fit are dropped.
    // out must already be terminated.
    for (size_t i = 0; i < n && have + 1 < room; ++i)
        if (f[i] >= '0' && f[i] <= '9') out[have++] = f[i];
    out[have] = '\0';
}

// "107" or later: a first digit above 1, or 1 and a second digit above 0, or "10" and 7 or more.
bool PinpadVersionSupportsChange(const char* v)
{
    // "107" and "110" pass, "106" does not, and "200" passes on its first digit. The comparisons
    // stop at the first character that decides, so a short text is not read past its NUL.
    if (v[0] > '1') return v[0] <= '9';
    if (v[0] != '1') return false;
    if (v[1] > '0' && v[1] <= '9') return true;
    return v[1] == '0' && v[2] >= '7' && v[2] <= '9';
}

}  // namespace

int IsCpfValid(const char* cpf, size_t length)
{
    if (!cpf || length != 11 || !IsDigits(cpf, 11)) return 0;
    for (size_t checked = 9; checked <= 10; ++checked) {
        int sum = 0;
        // Weights run from 2 at the rightmost digit checked. For "123456789" the sum is 210,
        // remainder 1, digit 0; the second pass includes that 0 and gives 255, remainder 2, digit
        // 9, so "12345678909" is valid.
        for (size_t i = 0; i < checked; ++i) sum += (cpf[checked - 1 - i] - '0') * int(i + 2);
        const int r = sum % 11;
        const char digit = char('0' + (r < 2 ? 0 : 11 - r));
        if (cpf[checked] != digit) return 0;
    }
    return 1;
}

CORVANET_SERVICE(ObtemParamAvs)
{
    TransactionContext& ctx = Context();
    if (TerminalPosition(kTerminalAvsAllowed) != '1') return RefuseRequest(text, code, "AVS nao habilitada", kCodeRefused);
    SetProcessingCode("393000");
    ctx.TrnCode = 22;
    uint8_t* log = Module().logRecord[0];
    // The chip's entry mode is used only when it has three characters, because exactly three are
    // copied; otherwise "021" is logged.
    if (ChipReadFlag() && strnlen(ctx.EntryMode, 3) == 3) std::memcpy(log + kLogOffsetEntryMode, ctx.EntryMode, 3);
    else std::memcpy(log + kLogOffsetEntryMode, "021", 3);

    RequestCursor fields(request, length);
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (n < 1 || n > 19) return RefuseRequest(text, code, kTextInvalidCard, kCodeMalformed);
    CopyFieldText(ctx.CardData, sizeof ctx.CardData, f, n);
    f = fields.Next(&n);
    if (n == 4 && IsDigits(f, 4)) {
        // MMYY becomes YYMM: "1227" is stored as "2712". An empty expiry is accepted and leaves
        // the context's value as it was.
        const char yymm[5] = {f[2], f[3], f[0], f[1], '\0'};
        std::memcpy(ctx.Expiry, yymm, sizeof yymm);
    } else if (n != 0) {
        return RefuseRequest(text, code, kTextInvalidDate, kCodeMalformed);
    }
    f = fields.Next(&n);
    if (n == 0) return RefuseRequest(text, code, "Falta Cep", kCodeMalformed);
    CopyFieldText(ctx.PostalCode, sizeof ctx.PostalCode, f, n);
    // Collects the digits of three fields in a row: "Rua 7", "230" and "Apto 41" give "723041".
    // The third may be empty, the first two may not.
    char digits[32] = "";
    f = fields.Next(&n);
    if (n == 0) return RefuseRequest(text, code, "Falta endereco", kCodeMalformed);
    AppendDigits(digits, sizeof digits, f, n);
    f = fields.Next(&n);
    if (n == 0) return RefuseRequest(text, code, "Falta numero do endereco", kCodeMalformed);
    AppendDigits(digits, sizeof digits, f, n);
    f = fields.Next(&n);
    AppendDigits(digits, sizeof digits, f, n);
    CopyFieldText(ctx.AddressDigits, sizeof ctx.AddressDigits, digits, std::strlen(digits));
    f = fields.Next(&n);
    if (n == 0) return RefuseRequest(text, code, "Falta Cpf", kCodeMalformed);
    if (!IsCpfValid(f, n)) return RefuseRequest(text, code, "Cpf invalido", kCodeMalformed);
    CopyFieldText(ctx.TaxpayerNumber, sizeof ctx.TaxpayerNumber, f, n);

    if (!SelectRange('0')) return RefuseRequest(text, code, kTextNetworkNotEnabled, kCodeRefused);
    const CompanyTableEntry* e = CurrentEstablishment();
    ctx.PeripheralCode[0] = e && e->acquirerConfig ? e->acquirerConfig->typedTerminalKind : '0';
    TakePeripheralCode(kPosHeaderSize);
    if (internalCode) *internalCode = 22;
    return 1;
}

CORVANET_SERVICE(ObtemParamTrocaSenha)
{
    TransactionContext& ctx = Context();
    ctx.TrnCode = 109;
    RequestCursor fields(request, length);
    size_t n = 0;
    const char* f = fields.Next(&n);
    const char* eot = static_cast<const char*>(std::memchr(f, 0x04, n));
    const size_t track = eot ? size_t(eot - f) : n;
    if (track < 9 || track > 40) return RefuseRequest(text, code, kTextInvalidCard, kCodeRefused);
    // 9 to 19 characters would fit a card number alone, but this service needs track data, so they
    // are refused with a different text.
    if (track < 20) return RefuseRequest(text, code, "Modo invalido", kCodeRefused);
    CopyFieldText(ctx.CardData, sizeof ctx.CardData, f, track);
    // Track 2 holds the expiry as YYMM after the '=', so no swap is needed here.
    if (const char* eq = static_cast<const char*>(std::memchr(ctx.CardData, '=', track)))
        if (strnlen(eq + 1, 4) == 4) CopyFieldText(ctx.Expiry, sizeof ctx.Expiry, eq + 1, 4);

    char* const pins[3] = {ctx.PinBlock, ctx.NewPinBlock, ctx.NewPinConfirmation};
    const size_t rooms[3] = {sizeof ctx.PinBlock, sizeof ctx.NewPinBlock, sizeof ctx.NewPinConfirmation};
    for (int i = 0; i < 3; ++i) {
        f = fields.Next(&n);
        if (n > 18) return RefuseRequest(text, code, "Senha invalida", kCodeRefused);
        CopyFieldText(pins[i], rooms[i], f, n);
    }

    struct Application {
        const char* kind;
        const char* processingCode;
        char rangeKind;
    };
    static const Application kApplications[] = {
        {"01", "003000", '0'}, {"02", "002000", '1'}, {"04", "183000", '1'}, {"06", "002000", '5'}};
    const Application* app = nullptr;
    for (const Application& a : kApplications)
        if (std::strncmp(ctx.ChipApplicationKind, a.kind, 2) == 0) app = &a;
    if (!app) return RefuseRequest(text, code, "AID chip invalido", kCodeRefused);
    SetProcessingCode(app->processingCode);
    if (!SelectRange(app->rangeKind)) return RefuseRequest(text, code, kTextNetworkNotEnabled, kCodeRefused);
    // Needs the issuer that SelectRange made current, and replaces the code set just before: kind
    // "02" goes from "002000" to "183000" for a voucher issuer.
    if (IssuerPosition(kIssuerVoucher) == '1') SetProcessingCode("183000");
    if (!PinpadVersionSupportsChange(ctx.PinpadVersion)) return RefuseRequest(text, code, "Pinpad Incompat.", kCodeRefused);
    Module().logRecord[0][kLogOffsetCode] = 109;
    if (internalCode) *internalCode = 109;
    return 1;
}
