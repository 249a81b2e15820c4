// Fuzz target: the fleet texts of a terminal's request - the "PRODC:" product list of a fleet BIN
// query and the "PRODX:" fleet data of a fleet sale - and the BIN query's own fields.
//
// Input layout: byte 0 picks the road: 0 a fleet BIN query whose "PRODC:" value is the rest of the
// input; 1 a fleet sale whose "PRODX:" value is the rest; 2 a BIN query whose variable part is the
// rest, taken as it is (NUL bytes separate the fields; the header's variable length is the
// input's, also when it claims more than the buffer holds). An establishment with a fleet issuer,
// a credit issuer, their card ranges, a Terminal record allowing both and a list of three fuel
// products is current. Checks: the service answers 0 or 1; a refusal has a terminated text and a
// 2-character code; a reply sent is made of whole items that end exactly at its length, with the
// variable length of its header; the fleet fields of the context stay terminated within their
// rooms, and the fleet block of bit 48 is 61 characters or refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "card_data_checks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "fleet_services.h"
#include "module_traits.h"
#include "nv_memory.h"
#include "pos_intake.h"
#include "pos_message.h"
#include "request_routing.h"
#include "transaction_context.h"
#include "transaction_services.h"
#include "nv_fuzz_check.h"

namespace {

char* Table(const std::string& records)
{
    char* t = static_cast<char*>(NV_MemMalloc(records.size() + 2));
    std::memcpy(t, records.data(), records.size());
    t[records.size()] = t[records.size() + 1] = '\0';
    return t;
}

// A reply: whole items (length byte, or 1 'X' u16 for a long item) up to its length exactly.
void CheckReply(void* reply, uint16_t length)
{
    const uint8_t* r = static_cast<const uint8_t*>(reply);
    Require(length >= kPosHeaderSize && length <= kPosRequestMax);
    Require(LoadLe16(r + kPosVariableLengthOffset) == length - kPosHeaderSize);
    size_t at = kPosHeaderSize;
    while (at < length) {
        if (r[at] == 1 && at + 4 <= length && r[at + 1] == 'X') at += 4 + LoadLe16(r + at + 2);
        else at += 1 + size_t(r[at]);
    }
    Require(at == length);
    std::memset(reply, 0, length);
}
void NoOpen(const NV_BASICO_META*, size_t) {}
uint16_t NoReceive(void*, size_t)
{
    return 0;
}
const PosLinkOps kCheckingLink = {NoOpen, NoReceive, CheckReply, nullptr, nullptr};

void SetUpOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    ResetModuleForTest(CorvanetL0503Traits());
    SetPosLinkOps(&kCheckingLink);
    InitEstablishmentTable();
    CompanyTableEntry* e = PrepareNewEstablishment("EMP00001");
    Establishments().count += 1;
    e->state = kEstabOpen;
    std::string terminal(kTerminalRecordWidth, '0');
    for (int p : {41, 42, 43, 44, 45, 47, 48, 49, 50, 57}) terminal[size_t(p)] = '1';
    terminal.replace(427, 24, "000000000001999999999999");
    e->tables.terminal = Table(terminal + '\0');
    std::string fleet(kIssuerRecordWidth, '0'), credit(kIssuerRecordWidth, '0');
    fleet.replace(0, 2, "03");
    credit.replace(0, 2, "07");
    for (int p : {26, 45, 48, 49}) fleet[size_t(p)] = '1';
    for (int p : {26, 27, 43, 48, 49, 50}) credit[size_t(p)] = '1';
    e->tables.issuers = Table(fleet + '\0' + credit + '\0');
    e->tables.issuerCount = 2;
    std::string r1 = std::string("6000000000000000") + "6999999999999999" + "03";
    std::string r2 = std::string("4000000000000000") + "4999999999999999" + "07";
    r1.resize(kRangeRecordWidth, '0');
    r2.resize(kRangeRecordWidth, '0');
    e->tables.ranges = Table(r1 + '\0' + r2 + '\0');
    e->tables.rangeCount = 2;
    e->fleetData = static_cast<FleetProductData*>(NV_MemMallocZero(sizeof(FleetProductData)));
    auto* products = static_cast<FuelProduct*>(NV_MemMallocZero(3 * sizeof(FuelProduct)));
    const char* const rows[3][3] = {{"7", "0101", "Gasolina"}, {"301", "0301", "Diesel"}, {"12", "0401", "Lavagem"}};
    for (int i = 0; i < 3; ++i) {
        std::strcpy(products[i].code, rows[i][0]);
        std::strcpy(products[i].second, rows[i][1]);
        std::strcpy(products[i].text, rows[i][2]);
    }
    e->fleetData->table.entries = products;
    e->fleetData->table.count = 3;
}

void AddField(std::string& variable, const std::string& text)
{
    variable += text;
    variable.push_back('\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    SetUpOnce();
    CorvanetModule& m = Module();
    const int road = data[0] % 3;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string variable;
    uint8_t code = 21;
    switch (road) {
    case 0:
        for (const char* f : {"7", "6000001234567890", "", "100"}) AddField(variable, f);
        AddField(variable, "PRODC:" + rest);
        AddField(variable, "VRSCLI:Cc110");
        break;
    case 1:
        code = 32;
        for (const char* f : {"1000", "6000001234567890", "", ""}) AddField(variable, f);
        AddField(variable, "PRODX:" + rest);
        AddField(variable, "FUELCTRL:1");
        AddField(variable, "CVV:123");
        break;
    default:
        variable = rest;
        break;
    }
    const size_t room = sizeof m.exchange.request - kPosHeaderSize;
    const size_t n = variable.size() < room ? variable.size() : room;
    std::memset(m.exchange.request, 0, sizeof m.exchange.request);
    StoreLe16(m.exchange.request, 768);
    m.exchange.request[kPosHdrType] = kPosMsgTransaction;
    m.exchange.request[kPosHdrTransactionCode] = code;
    std::memcpy(m.exchange.request + kPosHdrTerminalId, "TERM0001", 8);
    std::memcpy(m.exchange.request + kPosHdrCompanyCode, "EMP00001", 8);
    StoreLe16(m.exchange.request + kPosVariableLengthOffset, uint16_t(variable.size() & 0xFFFF));
    std::memcpy(m.exchange.request + kPosHeaderSize, variable.data(), n);
    m.exchange.requestLength = kPosHeaderSize + n;
    std::memset(m.logRecord, 0, sizeof m.logRecord);
    ClearTransactionContext();
    Context().InterfaceVersion = 768;
    SetCurrentEstablishment(0);
    SetChipReadFlag(0);
    ClearCardSelection();

    char text[kRefusalTextSize] = "";
    char refusal[3] = "";
    uint8_t internal = code;
    const TransactionService service = code == 32 ? ObtemParametroFrota : ObtemParamConsultaBins;
    const int rc = service(m.exchange.request, m.exchange.requestLength, text, refusal, &internal);
    Require(rc == 0 || rc == 1);
    if (rc == 0) {
        Terminated(text);
        Require(strnlen(refusal, 3) == 2);
    }
    const TransactionContext& ctx = Context();
    Terminated(ctx.VehicleCode);
    Terminated(ctx.DriverCode);
    Terminated(ctx.ProductNetworkCode);
    Terminated(ctx.Quantity);
    Terminated(ctx.Odometer);
    Terminated(ctx.CardData);
    Terminated(ctx.Amount);
    Terminated(ctx.Expiry);
    char block[128];
    size_t length = 0;
    const uint16_t built = BuildFleetDataField(block, sizeof block, &length);
    Require(built == 10 || (built == 0 && length == kFleetBlockSize));
    return 0;
}
