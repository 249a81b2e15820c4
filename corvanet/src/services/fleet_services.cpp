// fleet_services.cpp - fleet cards and the fuel product list (see fleet_services.h).
#include "fleet_services.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "audit.h"
#include "aux_fields.h"
#include "aux_routines.h"
#include "bin_query.h"
#include "card_data_checks.h"
#include "card_protection.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "credit_services.h"
#include "field_builders.h"
#include "nv_memory.h"
#include "pos_message.h"
#include "pos_reply.h"
#include "request_cursor.h"
#include "service_fields.h"
#include "service_rules.h"
#include "transaction_context.h"
#include "transaction_log_record.h"
#include "transaction_services.h"

namespace {

const char kAuditId[] = "corvanet/frota";
const char kTextNotAllowed[] = "Operacao nao permitida";
const char kTextNoProducts[] = "Falta config. produtos";
const char kTextInvalidProduct[] = "Produto frota invalido";
const char kAuditNoProducts[] = "Falta configurar produtos combustivel";
// The ids 1111, 1110 and 1112 are the ones BuscaParametroFrota looks for in the answers, so both
// places must change together. BuildFleetProductPrompts refers to the entries by their numbers 001
// to 003 and leaves out the last one, the odometer, for some products.
const char kPromptDefinitions[] =
    "038"
    "001,1111,Cod.Veiculo,0,0,8,N#"
    "002,1110,Cod.Condutor:,0,0,8,N#"
    "003,1112,Kilometragem,0,1,10,N#";
// Issuer position read by the layout-L0502 fleet record's trace: the password for cancellations.

void AuditError(const char* function, const char* text)
{
    WriteAuditText('E', text, kAuditId, function, __FILE__, __LINE__);
}

// The current establishment's product list, loaded when needed; null when it has none.
const FuelProductTable* Products()
{
    CompanyTableEntry* e = CurrentEstablishment();
    // A count of 0 covers both a failed allocation and a failed load, so a non-null result means
    // fleetData exists and its list has entries. The pointer holds until FreeFuelProducts releases
    // the list.
    if (!e || LoadFuelProducts(*e) == 0) return nullptr;
    return &e->fleetData->table;
}

// A text of at most max characters up to one of the stop characters (or the end).
size_t TokenLength(const char* p, size_t room, const char* stops)
{
    size_t n = 0;
    while (n < room && p[n] && !std::strchr(stops, p[n])) ++n;
    return n;
}

// The product id of a terminal text as the list keeps it: its leading digits without leading '0'.
void NormalizedId(const char* id, size_t n, char out[21])
{
    // "00012A" gives "00012" and then "12". An id of zeros alone, or one that starts with no
    // digit, ends as "0".
    size_t k = 0;
    while (k < n && k < 20 && std::isdigit(static_cast<unsigned char>(id[k]))) {
        out[k] = id[k];
        ++k;
    }
    out[k] = '\0';
    StripLeadingChar(out, '0');
    if (out[0] == '\0') std::snprintf(out, 21, "0");
}

// text right-aligned in width characters of out, '0' in front.
void RightAligned(char* out, size_t width, const char* text)
{
    // Writes exactly width characters and no closing zero, so it can fill a column inside a larger
    // block. "1234" in 8 becomes "00001234"; a text longer than width keeps its first characters.
    const size_t n = strnlen(text, width);
    std::memset(out, '0', width - n);
    std::memcpy(out + width - n, text, n);
}

}  // namespace

// ----- the product list --------------------------------------------------------------------------

FuelFileRules FleetFuelRules()
{
    const CorvanetModule& m = Module();
    FuelFileRules rules{};
    rules.network = m.traits ? m.traits->moduleId : 0;
    rules.section = "Corvanet";
    rules.stripCodeZeros = 1;
    rules.baseTextMax = 18;
    return rules;
}

int HasFuelControl2Config(const char* companyCode)
{
    return FuelTableUsesSecondGeneration(FleetFuelRules(), companyCode);
}

// Loads on first use and afterwards answers from memory with the number of entries. After a failed
// load the empty holder stays with the entry, so the next call tries the files again.
int LoadFuelProducts(CompanyTableEntry& entry)
{
    if (!entry.fleetData) {
        entry.fleetData = static_cast<FleetProductData*>(NV_MemMallocZero(sizeof(FleetProductData)));
        if (!entry.fleetData) return 0;
    }
    FuelProductTable& table = entry.fleetData->table;
    // A list already in memory is used as it is; changed product files take effect after
    // FreeFuelProducts has dropped it.
    if (table.entries && table.count > 0) return table.count;
    FuelTableFree(&table);
    char company[9];
    EntryCompanyCode(entry, company);
    // The files are those the company's configuration chose (its second fuel-control flag), so the
    // list and the flag never disagree until the configuration is read again.
    if (!FuelTableLoadFrom(FleetFuelRules(), company, entry.secondFuelControlFile, &table)) return 0;
    return table.count;
}

void FreeFuelProducts(CompanyTableEntry& entry)
{
    if (!entry.fleetData) return;
    FuelTableFree(&entry.fleetData->table);
    NV_MemFree(entry.fleetData);
    // The cleared pointer makes a second call harmless and lets the next LoadFuelProducts allocate
    // a new holder.
    entry.fleetData = nullptr;
}

// Searches the list already in memory and does not load it, so callers go through Products()
// first. description needs 21 bytes and networkCode 5; either may be null when the caller has no
// use for it.
int FindFuelProduct(const char* productId, char* description, char* networkCode)
{
    const CompanyTableEntry* e = CurrentEstablishment();
    if (!productId || !e || !e->fleetData) return 0;
    char id[21];
    CopyFieldText(id, sizeof id, productId, strnlen(productId, 20));
    // The list is loaded with stripCodeZeros set, so the id asked for loses its leading zeros as
    // well before the search.
    StripLeadingChar(id, '0');
    char network[21], text[21];
    if (!FuelTableFind(&e->fleetData->table, id, network, text)) return 0;
    if (description) std::memcpy(description, text, sizeof text);
    if (networkCode) CopyFieldText(networkCode, 5, network, strnlen(network, 4));
    return 1;
}

// Returns the offset of the first match or -1, also for an empty or null pattern. The text is
// bounded by length and needs no closing zero, which lets it search a value in the middle of a
// request.
long FindTextNoCase(const char* pattern, const char* text, size_t length)
{
    const size_t n = pattern ? std::strlen(pattern) : 0;
    if (!text || n == 0 || n > length) return -1;
    for (size_t i = 0; i + n <= length; ++i) {
        size_t k = 0;
        while (k < n && std::tolower(static_cast<unsigned char>(text[i + k])) ==
                            std::tolower(static_cast<unsigned char>(pattern[k])))
            ++k;
        if (k == n) return long(i);
    }
    return -1;
}

void StripLeadingChar(char* text, char c)
{
    if (!text) return;
    size_t k = 0;
    while (text[k] == c) ++k;
    // The source and target overlap, hence memmove; the extra byte carries the closing zero along.
    if (k) std::memmove(text, text + k, std::strlen(text + k) + 1);
}

// ----- the fleet BIN-query reply -------------------------------------------------------------------

int MontaServico1Frota0x300(char* record, int queryType)
{
    // The module's traits choose between two ways of filling the record: by the issuer's own
    // positions, or by the rules for debit cards. Missing traits count as the second.
    const ModuleTraits* traits = Module().traits;
    const bool byIssuer = traits && traits->fleetRecordByIssuer;
    char name[11] = "";
    if (const char* issuer = CurrentIssuer()) CopyFieldText(name, sizeof name, issuer + 2, 10);
    // The layout-L0502 trace also names the cancellation password.
    char password[16] = "";
    if (byIssuer)
        std::snprintf(password, sizeof password, " SenhaEstorno:%c", IssuerPosition(kIssuerCancellationPassword));
    WriteAuditFormat(kAuditId, "MontaServico1Frota0x300", __FILE__, __LINE__, 'H',
                     "%s CapTrilha1:%c CapTrilha2:%c%s, ObrigaSolChip:%c CapCvc2:%c 4UltDig:%c TrataServCode1:%c "
                     "PedirSenha:%c ",
                     name, IssuerPosition(kIssuerCaptureTrack1), IssuerPosition(kIssuerCaptureTrack2), password,
                     IssuerPosition(kIssuerChipMode), IssuerPosition(kIssuerCvvSwiped),
                     IssuerPosition(kIssuerLastFourDigits), IssuerPosition(kIssuerServiceCodeChip),
                     IssuerPosition(kIssuerAlwaysPin));
    PutCaptureModuleId(record);
    // This default goes in before the brand or product code, which is written at the same
    // position.
    std::memcpy(record + 4, "00001", 5);
    if (ModuleServiceRules().issuerBrandCodes)
        GetDebitBrandCode(record + 4);
    else
        PutDebitProductCode(record + 4);
    const bool lastFour = IssuerPosition(kIssuerLastFourDigits) == '1';
    if (queryType != 2) {
        // MontaConsultaBinsCombustivel reads this column back to decide whether to add "CSEG:2",
        // so the record must be filled before that test.
        if (IssuerPosition(kIssuerCvvSwiped) == '1') record[40] = '1';
        if (lastFour && !byIssuer) PutCaptureLastFour(record);
        // By issuer, anything but '0' asks for the PIN; otherwise the card data decides through
        // RequiresPin.
        const bool pin = byIssuer ? IssuerPosition(kIssuerAlwaysPin) != '0' : RequiresPin(Context().CardData);
        if (pin) record[14] = '1';
    }
    // The layout-L0502 record asks the four last digits whatever the kind.
    if (lastFour && byIssuer) PutCaptureLastFour(record);
    PutDebitRecordColumns(record);
    return 1;
}

// Takes entries of the form id,field,quantity separated by ';' and returns how many are in the
// product list. Unknown products are skipped. With none known it returns 0 and adds nothing to the
// reply, which the caller turns into a refusal.
int BuildFleetProductPrompts(const char* value, size_t length, BinReply& reply)
{
    char list[kPosRequestMax];
    size_t used = 0;
    int known = 0;
    size_t at = 0;
    while (at < length && known < kFleetProductsMax) {
        const char* entry = value + at;
        const size_t entryLength = TokenLength(entry, length - at, ";");
        // The extra 1 steps over the ';'. After the last entry it takes the position past length,
        // which ends the loop.
        at += entryLength + 1;
        const size_t idLength = TokenLength(entry, entryLength, ",");
        // An empty or overlong id ends the reading of the list, but the products found before it
        // are kept.
        if (idLength == 0 || idLength > 20) break;
        char id[21];
        NormalizedId(entry, idLength, id);
        char quantity[12] = "";
        size_t p = idLength;
        if (p < entryLength) {
            // Both steps leave p on a comma or at the end of the entry. In "12,1,30" p starts at
            // 2, moves to 2 + 1 + 1 = 4, and the quantity is the two characters from 5, "30".
            p += 1 + TokenLength(entry + p + 1, entryLength - p - 1, ",");  // field 2, not used
            if (p < entryLength) {
                const size_t q = TokenLength(entry + p + 1, entryLength - p - 1, ",");
                // A quantity that is empty or over 11 characters is dropped and the product is
                // listed without "q=".
                if (q >= 1 && q <= 11) CopyFieldText(quantity, sizeof quantity, entry + p + 1, q);
            }
        }
        char description[21], network[5];
        if (!FindFuelProduct(id, description, network)) continue;
        // The longest entry fits: 20 characters of id, 20 of description and 11 of quantity with
        // their labels make 65, three prompts of 9 add 27 and the end mark 3, 95 in all.
        char text[160];
        int n = quantity[0] ? std::snprintf(text, sizeof text, "Id=%s,d=%s,q=%s,TC=1", id, description, quantity)
                            : std::snprintf(text, sizeof text, "Id=%s,d=%s,TC=1", id, description);
        // Products whose network code starts with 03 or 04 get two prompts, vehicle and driver;
        // the others are asked for the odometer too.
        const bool odometer = std::strncmp(network, "03", 2) != 0 && std::strncmp(network, "04", 2) != 0;
        const int prompts = odometer ? 3 : 2;
        for (int k = 0; k < prompts; ++k)
            n += std::snprintf(text + n, sizeof text - size_t(n), ",p[%d]=%03d", k, k + 1);
        n += std::snprintf(text + n, sizeof text - size_t(n), "<#>");
        // An entry that no longer fits ends the list, so the terminal gets whole entries and not a
        // cut one.
        if (used + size_t(n) >= sizeof list) break;
        std::memcpy(list + used, text, size_t(n));
        used += size_t(n);
        ++known;
    }
    if (known == 0) return 0;
    reply.Typed('Q', kPromptDefinitions);
    // Four bytes of item head, seven of "5PRODX:" and the list. The stored length leaves out the
    // head: a list of 95 bytes gives an item of 106 with length 102.
    const size_t size = 4 + 7 + used;
    if (size <= reply.Room()) {
        uint8_t* out = reply.Here();
        out[0] = 1;
        out[1] = 'X';
        StoreLe16(out + 2, uint16_t(7 + used));
        std::memcpy(out + 4, "5PRODX:", 7);
        std::memcpy(out + 11, list, used);
        reply.Add(size);
    }
    return known;
}

int MontaConsultaBinsCombustivel(const uint8_t* request, size_t length, char text[kRefusalTextSize], char code[3],
                                 int queryType)
{
    (void)request;
    (void)length;
    static const char kFunction[] = "MontaConsultaBinsCombustivel";
    if (IssuerPosition(kIssuerFleet) != '1') {
        AuditError(kFunction, "Voucher frota nao habilitado");
        return RefuseRequest(text, code, kTextNotAllowed, kCodeRefused);
    }
    // Here a '0' refuses, while the sale in ObtemParametroFrota demands a '1'.
    if (TerminalPosition(kTerminalVoucherAllowed) == '0') {
        AuditError(kFunction, "Voucher nao habilitado");
        return RefuseRequest(text, code, kTextNotAllowed, kCodeRefused);
    }
    // Besides the check, this call loads the list that FindFuelProduct reads when the prompts are
    // built further down.
    if (!Products()) {
        AuditError(kFunction, kAuditNoProducts);
        return RefuseRequest(text, code, kTextNoProducts, kCodeRefused);
    }
    char record[kCaptureRecordSize];
    char flags[10];
    // Columns are characters and '0' is their resting value. A terminal below the current
    // interface version gets the record and flags exactly like this.
    std::memset(record, '0', sizeof record);
    std::memset(flags, '0', sizeof flags);
    char list[kInstructionsMax + 1] = "";
    const bool current = Context().InterfaceVersion >= kCurrentInterfaceVersion;
    if (current) {
        MontaServico1Frota0x300(record, queryType);
        flags[0] = TerminalPosition(kTerminalDebitAllowed);
        flags[8] = TerminalPosition(kTerminalCancelAllowed);
        // Added when the record asks for the security code and the issuer's indicator is '0'.
        if (record[40] == '1' && IssuerPosition(kIssuerCvvIndicator) == '0') AppendSemicolonField(list, sizeof list, "CSEG:2");
    }
    const char* products = nullptr;
    size_t productsLength = 0;
    const bool asked = FindRequestValue("PRODC:", kPosHeaderSize, &products, &productsLength);

    BinReply reply;
    BuildBinQueryReplyHead(reply, record, sizeof record, flags, sizeof flags);
    AddMerchantItem(reply);
    if (current) {
        AppendSemicolonField(list, sizeof list, "FUELCTRL:1;TCARTAO:6;PRODQ:1;");
        AddMerchantField6(reply);
    }
    if (list[0]) reply.Typed('5', list);
    // The prompts are built just when the request names products; a request without "PRODC:" gets
    // the reply with no product item.
    if (asked && BuildFleetProductPrompts(products, productsLength, reply) == 0) {
        // The head and several items have been built by now, so the reply is wiped before
        // refusing; otherwise parts of an accepted answer would stay in the buffer.
        NV_MemWipe(Module().exchange.reply, sizeof Module().exchange.reply);
        AuditError(kFunction, "Produto inexistente");
        return RefuseRequest(text, code, "Produto frota inexistente", kCodeRefused);
    }
    reply.Send();
    return 1;
}

// ----- the product-list query (23) ------------------------------------------------------------------

CORVANET_SERVICE(ObtemParametroConsultaProduto)
{
    static const char kFunction[] = "ObtemParametroConsultaProduto";
    // The terminal has to announce fuel control in its request before it is given the list.
    if (!FindRequestField(request, length, "FUELCTRL:1", kPosHeaderSize)) {
        AuditError(kFunction, "Falta Fuelctrl:1");
        return RefuseRequest(text, code, "Dados invalidos", kCodeRefused);
    }
    const FuelProductTable* table = Products();
    if (!table) {
        AuditError(kFunction, kAuditNoProducts);
        return RefuseRequest(text, code, kTextNoProducts, kCodeRefused);
    }
    BinReply reply;
    reply.Typed('D', "Transacao Ok");
    reply.Typed('5', "PRODQ:1");
    // Head of the long item now, its length once the list is in.
    uint8_t* head = reply.Here();
    const size_t headRoom = reply.Room();
    // 11 is the four-byte item head plus the seven characters of "5PRODX:". Everything after that
    // is room for the list, written straight into the reply.
    if (headRoom < 11) return RefuseRequest(text, code, kTextNoProducts, kCodeRefused);
    head[0] = 1;
    head[1] = 'X';
    std::memcpy(head + 4, "5PRODX:", 7);
    size_t used = 0;
    char* list = reinterpret_cast<char*>(head + 11);
    const size_t room = headRoom - 11;
    for (int32_t i = 0; i < table->count; ++i) {
        char id[21];
        CopyFieldText(id, sizeof id, table->entries[i].code, strnlen(table->entries[i].code, 20));
        StripLeadingChar(id, '0');
        char item[64];
        const int n = std::snprintf(item, sizeof item, "Id=%s,d=%s<#>", id, table->entries[i].text);
        // The item length is a 16-bit number that also counts the seven characters of the tag,
        // hence 0xFFFF - 7. The list ends at the last entry that fits whole.
        if (n < 0 || used + size_t(n) > room || used + size_t(n) > 0xFFFF - 7) break;
        std::memcpy(list + used, item, size_t(n));
        used += size_t(n);
    }
    // The length can be stored only now that the list is complete, and Add comes after it so that
    // the reply takes in the head and the list together.
    StoreLe16(head + 2, uint16_t(7 + used));
    reply.Add(11 + used);
    reply.Send();
    if (internalCode) *internalCode = 23;
    return 1;
}

// ----- the fleet sale -----------------------------------------------------------------------------------

int BuscaParametroFrota(const uint8_t* request, size_t length, char text[kRefusalTextSize])
{
    (void)request;
    (void)length;
    static const char kFunction[] = "BuscaParametroFrota";
    const char* value = nullptr;
    size_t n = 0;
    // Without product data it returns 0 and leaves text alone; ObtemParametroFrota then supplies
    // the invalid-product text.
    if (!FindRequestValue("PRODX:", kPosHeaderSize, &value, &n)) return 0;
    if (!Products()) {
        AuditError(kFunction, kAuditNoProducts);
        // The refusals here pass no code, because the caller sets the same one for each of them.
        return RefuseRequest(text, nullptr, kTextNoProducts, nullptr);
    }
    TransactionContext& ctx = Context();
    const long idAt = FindTextNoCase("Id=", value, n);
    if (idAt < 0) return RefuseRequest(text, nullptr, kTextInvalidProduct, nullptr);
    // The 3 skips "Id=". In "Id=0012,q=30" the id is the four characters up to the comma, looked
    // up as "12", and the search for the quantity starts at that comma.
    const char* id = value + idAt + 3;
    const size_t rest = n - size_t(idAt) - 3;
    const size_t idLength = TokenLength(id, rest, ",<");
    if (idLength == 0 || idLength > 20) return RefuseRequest(text, nullptr, kTextInvalidProduct, nullptr);
    char productId[21];
    CopyFieldText(productId, sizeof productId, id, idLength);
    StripLeadingChar(productId, '0');
    char description[21], network[5];
    if (!FindFuelProduct(productId, description, network)) return RefuseRequest(text, nullptr, kTextInvalidProduct, nullptr);
    // BuildFleetDataField later refuses the transaction unless this code has exactly four
    // characters.
    CopyFieldText(ctx.ProductNetworkCode, sizeof ctx.ProductNetworkCode, network, std::strlen(network));
    // Products of network codes 01 and 02 must bring quantity and odometer; for others the
    // quantity is not even read, though an odometer answer is still stored.
    const bool needsReadings = std::strncmp(network, "01", 2) == 0 || std::strncmp(network, "02", 2) == 0;
    const char* after = id + idLength;
    const size_t afterLength = rest - idLength;
    if (needsReadings) {
        const long q = FindTextNoCase("q=", after, afterLength);
        if (q >= 0) {
            const char* v = after + q + 2;
            const size_t k = TokenLength(v, afterLength - size_t(q) - 2, ",<");
            // A longer quantity cut to its first digits would send the host another figure.
            if (k >= sizeof ctx.Quantity) return RefuseRequest(text, nullptr, kTextInvalidProduct, nullptr);
            CopyFieldText(ctx.Quantity, sizeof ctx.Quantity, v, k);
        }
    }
    // Answers are numbered from 0 and the first missing number ends the loop, so Res[1] without
    // Res[0] is not read. Which field an answer fills depends on its id and not on its number.
    for (int i = 0; i < 3; ++i) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "Res[%u].id=", unsigned(i) % 10u);
        const long at = FindTextNoCase(tag, value, n);
        if (at < 0) break;
        const char* resultId = value + at + std::strlen(tag);
        const size_t resultIdLength = TokenLength(resultId, n - size_t(at) - std::strlen(tag), ",<");
        std::snprintf(tag, sizeof tag, "Res[%u]=", unsigned(i) % 10u);
        // This tag cannot match the id's own text, since there a '.' follows the bracket where the
        // tag has '='.
        const long v = FindTextNoCase(tag, value, n);
        if (v < 0 || resultIdLength == 0 || resultIdLength > 4) return RefuseRequest(text, nullptr, kTextInvalidProduct, nullptr);
        const char* result = value + v + std::strlen(tag);
        const size_t resultLength = TokenLength(result, n - size_t(v) - std::strlen(tag), ",<");
        char* field = nullptr;
        size_t fieldSize = 0;
        if (resultIdLength == 4 && std::memcmp(resultId, "1111", 4) == 0) {
            field = ctx.VehicleCode;
            fieldSize = sizeof ctx.VehicleCode;
        } else if (resultIdLength == 4 && std::memcmp(resultId, "1110", 4) == 0) {
            field = ctx.DriverCode;
            fieldSize = sizeof ctx.DriverCode;
        } else if (resultIdLength == 4 && std::memcmp(resultId, "1112", 4) == 0) {
            field = ctx.Odometer;
            fieldSize = sizeof ctx.Odometer;
        }
        // An answer longer than its field is refused rather than cut: a vehicle, driver or
        // odometer reading cut to its first characters would reach the host as another value.
        if (!field || resultLength >= fieldSize) return RefuseRequest(text, nullptr, kTextInvalidProduct, nullptr);
        CopyFieldText(field, fieldSize, result, resultLength);
    }
    // These checks wait until all answers are read, because an answer that is present but empty
    // must be refused just like one that is missing.
    if (needsReadings && ctx.Quantity[0] == '\0') return RefuseRequest(text, nullptr, "Exige litragem", nullptr);
    if (needsReadings && ctx.Odometer[0] == '\0') return RefuseRequest(text, nullptr, "Exige quilometragem", nullptr);
    return 1;
}

// Takes the request fields in their fixed order: amount, card, PIN block. The card comes before
// the range and issuer, since the range is found from the card data, and they come before the
// terminal, limit and product checks. Each failed check returns at once with its own text and
// code; values already stored in the context stay there.
CORVANET_SERVICE(ObtemParametroFrota)
{
    static const char kFunction[] = "ObtemParametroFrota";
    svc::SetProcessingCode("182000");
    svc::SetLogEntryMode("021");
    svc::TakeSecurityAndPrompts();

    svc::FieldCursor fields(request, length);
    size_t n = 0;
    const char* f = fields.Next(&n);
    if (!svc::TakeAmount(f, n)) return RefuseRequest(text, code, kTextInvalidAmount, kCodeMalformed);
    svc::AmountToLog();
    f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f))) return RefuseRequest(text, code, kTextInvalidCard, kCodeMalformed);
    f = fields.Next(&n);
    svc::TakePinBlock(f, n);
    fields.Next(&n);  // not read

    if (!svc::SelectRangeAndIssuer(FindRangeEntry(Context().CardData)))
        return RefuseRequest(text, code, kTextNetworkNotEnabled, kCodeRefused);
    // Fleet sales are governed by the terminal's voucher permission and, below, by its voucher
    // amount limits.
    if (TerminalPosition(kTerminalVoucherAllowed) != '1') {
        AuditError(kFunction, "Frota nao habilitada");
        return RefuseRequest(text, code, kTextNotAllowed, kCodeRefused);
    }
    if (!svc::AmountWithinTerminalLimits(kTerminalLimitsVoucher))
        return RefuseRequest(text, code, kTextAmountOutOfLimit, kCodeBusinessRule);
    // Emptied first so that an empty text afterwards shows that BuscaParametroFrota gave no reason
    // of its own.
    text[0] = '\0';
    if (!BuscaParametroFrota(request, length, text)) {
        if (text[0] == '\0') std::snprintf(text, kRefusalTextSize, "%s", kTextInvalidProduct);
        std::memcpy(code, kCodeBusinessRule, 3);
        return 0;
    }
    if (!svc::CheckCvv(1, false, text, code)) return 0;
    svc::ProductDigitsToComplement();
    svc::BrandCodeToLog(2);
    // A fleet sale goes on under 32, the same internal code as the debit sale with its voucher
    // variants.
    if (internalCode) *internalCode = 32;
    return 1;
}

// ----- the fleet block of bit 48 ------------------------------------------------------------------------

uint16_t BuildFleetDataField(char* out, size_t size, size_t* length)
{
    const TransactionContext& ctx = Context();
    // The code fills four fixed positions of the block, so an empty or shorter one is refused
    // before anything is written.
    if (strnlen(ctx.ProductNetworkCode, sizeof ctx.ProductNetworkCode) != 4) return kIsoRefuseInvalidData;
    if (!out || size < kFleetBlockSize) return kIsoWrongSize;
    char* b = out;
    // Numeric columns rest on '0'; the positions after the "VF" mark are then overwritten one by
    // one.
    std::memset(b, '0', kFleetBlockSize);
    std::memcpy(b, "VF", 2);
    CipherCardData(b + 2);
    const size_t cvv = strnlen(ctx.SecurityCode, sizeof ctx.SecurityCode);
    // Positions 4 to 22 are blanked and up to five characters of the security code go in front:
    // "123" leaves 16 spaces, and no code leaves all 19.
    std::memset(b + 4, ' ', 19);
    std::memcpy(b + 4, ctx.SecurityCode, cvv < 5 ? cvv : 5);
    b[23] = 'N';
    // Vehicle fills 24 to 31, driver 32 to 39, product 40 to 43, quantity 44 to 50 and odometer 51
    // to 60. The columns adjoin, so changing one width moves all those after it. An empty reading
    // goes out as zeros.
    RightAligned(b + 24, 8, ctx.VehicleCode);
    RightAligned(b + 32, 8, ctx.DriverCode);
    std::memcpy(b + 40, ctx.ProductNetworkCode, 4);
    RightAligned(b + 44, 7, ctx.Quantity);
    RightAligned(b + 51, 10, ctx.Odometer);
    if (length) *length = kFleetBlockSize;
    return kIsoBuildOk;
}
