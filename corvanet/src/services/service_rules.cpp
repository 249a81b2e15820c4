// service_rules.cpp - the service rules of the two builds, and the brand codes, the issuer PIN
// flag and the cancellation password that the layout-L0502 rules call for (see the header).
#include "service_rules.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "brand_table.h"
#include "card_data_checks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "module_traits.h"
#include "nv_memory.h"
#include "transaction_context.h"

const ServiceRules kL0503ServiceRules = {
    /*issuerBrandCodes*/ 0,
    /*debitTraceShowsPassword*/ 0,
    /*lastFourEveryKind*/ 0,
    /*debitPinByIssuerFlag*/ 0,
    /*debitPromptMarker*/ 1,
    /*debitCaptureListRoom*/ 500,
    /*debitSecondListRoom*/ 254,
    /*expiredCardText*/ "Data cartao exp.",
    /*cancellationPassword*/ 0,
    /*code9GoesToHost*/ 0,
    /*aidTagsAndProductStep*/ 1,
    /*reprintsState135*/ 1,
    /*logReplyCodeFill*/ '0',
    /*semicolonAlways*/ 0,
};

const ServiceRules kL0502ServiceRules = {
    /*issuerBrandCodes*/ 1,
    /*debitTraceShowsPassword*/ 1,
    /*lastFourEveryKind*/ 1,
    /*debitPinByIssuerFlag*/ 1,
    /*debitPromptMarker*/ 0,
    /*debitCaptureListRoom*/ 600,
    /*debitSecondListRoom*/ 200,
    /*expiredCardText*/ "Cartao vencido  ",
    /*cancellationPassword*/ 1,
    /*code9GoesToHost*/ 1,
    /*aidTagsAndProductStep*/ 0,
    /*reprintsState135*/ 0,
    /*logReplyCodeFill*/ '\0',
    /*semicolonAlways*/ 1,
};

const ServiceRules& ModuleServiceRules()
{
    const ModuleTraits* traits = Module().traits;
    return traits ? *traits->services : kL0503ServiceRules;
}

namespace {

constexpr int kIssuerNotListed = -4;

struct IssuerBrand {
    int issuer;
    int brand;
};
// Issuer 24 is decided by the card's product digits (Issuer24Brand).
const IssuerBrand kIssuerBrands[] = {
    {3, 20001},  {7, 20001},  {8, 20001},  {13, 20001}, {14, 20001}, {15, 20001}, {6, 3},      {9, 7},
    {10, 2},     {19, 10001}, {21, 10029}, {22, 10005}, {23, 10004}, {25, 10012}, {26, 10007}, {28, 10008},
    {29, 10009}, {30, 15},    {45, 15},    {31, 13},    {32, 10010}, {33, 10011}, {34, 20003}, {35, 1},
    {36, 20002}, {57, 20002}, {37, 12},    {38, 12},    {39, 30},    {40, 10039}, {41, 10040}, {43, 41},
    {44, 20042}, {46, 43},    {47, 10044}, {48, 45},    {49, 10046}, {50, 57},    {51, 10027}, {52, 10025},
    {53, 10024}, {54, 10026}, {55, 10028}, {56, 20037}, {58, 35},    {59, 20036}, {60, 10048}, {61, 10049},
    {62, 10050}, {63, 10047}, {64, 10070}, {65, 11},    {66, 11},
};

// The product digits of an issuer-24 card in this build: the two digits that follow the expiry
// date (4) and the service code (3) after '=' in track 2; 0 when they are missing or not digits.
// (The product code kept in the log record reads other positions: GetIssuer24ProductDigits.)
int Issuer24ProductDigitsAfterServiceCode(const char* cardData)
{
    constexpr size_t kTrack2Max = 40;
    if (!cardData) return 0;
    const size_t length = strnlen(cardData, kTrack2Max + 1);
    const char* eq = static_cast<const char*>(std::memchr(cardData, '=', length));
    if (!eq || length - size_t(eq - cardData) - 1 < 9) return 0;
    const char a = eq[8], b = eq[9];
    if (a < '0' || a > '9' || b < '0' || b > '9') return 0;
    return (a - '0') * 10 + (b - '0');
}

int Issuer24Brand(const char* cardData)
{
    switch (Issuer24ProductDigitsAfterServiceCode(cardData)) {
    case 19: return 10051;
    case 20: return 10071;
    case 74: return 10072;
    case 75: return 10073;
    case 79: return 10074;
    case 80: return 10075;
    default: return 10006;
    }
}

// "%05d" of value into the 5 characters of field.
void PutBrand(char field[5], int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%05d", value);
    const size_t n = std::strlen(text);
    std::memcpy(field, text + (n > 5 ? n - 5 : 0), 5);
}

// The brand of the card in a list of the build's card-brand table, when the table is on.
bool TableBrand(int list, int* brand)
{
    const int found = CardBrandTableCode(list, Context().CardData);
    if (found < 0) return false;
    *brand = found;
    return true;
}

// IssuerBrandCode of the current card range's issuer, when the establishment asks for it.
bool DefaultBrand(int* brand)
{
    const CompanyTableEntry* e = CurrentEstablishment();
    const char* range = CurrentCardRange();
    if (!e || e->defaultBrandEnabled != 1 || !range) return false;
    const char code[3] = {range[kRangeIssuerOffset], range[kRangeIssuerOffset + 1], '\0'};
    const int found = IssuerBrandCode(code, Context().CardData);
    if (found < 0) return false;
    *brand = found;
    return true;
}

bool IsHexText(const char* value, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const char c = value[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

int CardBrandTableCode(int list, const char* cardNumber)
{
    const CorvanetModule& m = Module();
    if (m.traits && m.traits->bankFrameworkStart)
        return m.brandTableEnabled ? FindBrandCode(list, cardNumber) : kBrandDisabled;
    return m.brandTableEnabled ? FindBrandCode(cardNumber, list) : kBrandDisabled;
}

int CreditBrandFallback()
{
    const char* issuer = CurrentIssuer();
    const char* range = CurrentCardRange();
    const auto issuerCodeIs = [range](const char* code) {
        return range && std::memcmp(range + kRangeIssuerOffset, code, 2) == 0;
    };
    if (issuer && strncasecmp(issuer + 2, "DINERS", 6) == 0) return 3;
    if (IssuerPosition(kIssuerPrivateLabel) == '1') return 7;
    if (issuerCodeIs("09")) return 7;
    if (issuerCodeIs("37") || issuerCodeIs("38")) return 12;
    if (issuerCodeIs("35")) return 1;
    if (Context().CardData[0] == '5') return 2;
    return 0;
}

int IssuerBrandCode(const char* issuerCode, const char* cardData)
{
    if (!issuerCode || !FindIssuerEntry(issuerCode)) return kIssuerNotListed;
    if (issuerCode[0] < '0' || issuerCode[0] > '9' || issuerCode[1] < '0' || issuerCode[1] > '9') return 0;
    const int code = (issuerCode[0] - '0') * 10 + (issuerCode[1] - '0');
    if (code == 24) return Issuer24Brand(cardData);
    for (const IssuerBrand& b : kIssuerBrands)
        if (b.issuer == code) return b.brand;
    return 0;
}

int GetCardBrandCode(char field[5])
{
    int brand = 0;
    if (!TableBrand(kBrandCredit, &brand) && !DefaultBrand(&brand)) brand = CreditBrandFallback();
    PutBrand(field, brand);
    return brand;
}

bool GetDebitBrandCode(char field[5])
{
    int brand = 0;
    if (!TableBrand(kBrandDebit, &brand) && !DefaultBrand(&brand)) return false;
    PutBrand(field, brand);
    return true;
}

int TakeCancellationPassword(size_t position, char text[kRefusalTextSize], char code[3])
{
    if (!ModuleServiceRules().cancellationPassword) return 1;
    TransactionContext& ctx = Context();
    if (ChipReadFlag() || ctx.SecurityCodeWaived) return 1;
    if (IssuerPosition(kIssuerCancellationPassword) != '1') return 1;
    const char* value = nullptr;
    size_t length = 0;
    // Anything but the 16 hexadecimal characters the PIN field packs is refused like a missing
    // password: a shorter one would be packed past its end.
    if (!FindRequestValue("SNH:", position, &value, &length) || length != kCancellationPasswordLength ||
        !IsHexText(value, length)) {
        std::snprintf(text, kRefusalTextSize, "%s", kTextCardNeedsPassword);
        std::memcpy(code, kCodeCardNeedsPassword, 3);
        return 0;
    }
    NV_MemWipe(ctx.PinBlock, sizeof ctx.PinBlock);
    std::memcpy(ctx.PinBlock, value, length);
    return 1;
}
