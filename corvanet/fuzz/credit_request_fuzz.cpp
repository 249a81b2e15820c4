// Fuzz target: a terminal's credit request as the credit services and the chip-data parse read
// it - the positional fields (amount, card data, instalments, fee, PIN block, expiry, ...) and
// the tagged fields "DPCHIP:", "EMV:", "TRAT:", "CPLANO:", "CVV:".
//
// Input layout: byte 0 picks the service (16, 17, 48, 50, 56, 63 in turn); the rest is the
// variable part of the request, taken as it is (NUL bytes separate the fields). The header's
// variable length is the input's (also when it claims more than the buffer holds: the services
// must not read past the bytes received). An establishment with an issuer, a card range and a
// Terminal record allowing credit is current. Checks: the service answers 0 or 1; a refusal has
// a terminated text and a 2-character code; every context text the services and the chip parse
// fill stays terminated within its room; the chip results of a confirmation fit their rooms.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "card_data_checks.h"
#include "chip_data.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "module_traits.h"
#include "nv_memory.h"
#include "pos_message.h"
#include "request_routing.h"
#include "transaction_context.h"
#include "transaction_services.h"
#include "nv_fuzz_check.h"

namespace {

char* Table(const std::string& record)
{
    char* t = static_cast<char*>(NV_MemMalloc(record.size() + 2));
    std::memcpy(t, record.c_str(), record.size() + 1);
    t[record.size() + 1] = '\0';
    return t;
}

void SetUpOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    ResetModuleForTest(CorvanetL0503Traits());
    InitEstablishmentTable();
    CompanyTableEntry* e = PrepareNewEstablishment("EMP00001");
    Establishments().count += 1;
    e->state = kEstabOpen;
    std::string terminal(kTerminalRecordWidth, '0');
    terminal[44] = '1';
    for (size_t at = 211; at < 355; at += 24) std::memcpy(&terminal[at], "000000000001999999999999", 24);
    e->tables.terminal = Table(terminal);
    std::string issuer(kIssuerRecordWidth, '0');
    std::memcpy(&issuer[0], "07", 2);
    issuer[27] = issuer[43] = issuer[47] = issuer[48] = '1';
    e->tables.issuers = Table(issuer);
    e->tables.issuerCount = 1;
    std::string range = "4000000000000000499999999999999907";
    range.resize(kRangeRecordWidth, '0');
    e->tables.ranges = Table(range);
    e->tables.rangeCount = 1;
}

const TransactionService kServices[] = {ObtemParamCreditoVista, ObtemParamCreditoDigitado, ObtemParamCreditoTaxa,
                                        ObtemParamCreditoTaxaDigitado, ObtemParamCredito, ObtemParamConsultaCredito};
const uint8_t kCodes[] = {16, 17, 48, 50, 56, 63};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    SetUpOnce();
    CorvanetModule& m = Module();
    const size_t pick = data[0] % 6;
    const size_t n = size - 1 < sizeof m.exchange.request - kPosHeaderSize ? size - 1 : sizeof m.exchange.request - kPosHeaderSize;
    std::memset(m.exchange.request, 0, sizeof m.exchange.request);
    m.exchange.request[kPosHdrType] = kPosMsgTransaction;
    m.exchange.request[kPosHdrTransactionCode] = kCodes[pick];
    std::memcpy(m.exchange.request + kPosHdrTerminalId, "TERM0001", 8);
    std::memcpy(m.exchange.request + kPosHdrCompanyCode, "EMP00001", 8);
    StoreLe16(m.exchange.request + kPosVariableLengthOffset, uint16_t(size - 1));
    std::memcpy(m.exchange.request + kPosHeaderSize, data + 1, n);
    m.exchange.requestLength = kPosHeaderSize + n;
    std::memset(m.logRecord, 0, sizeof m.logRecord);
    ClearTransactionContext();
    SetCurrentEstablishment(0);
    SetChipReadFlag(0);
    ClearCardSelection();

    TakeChipData(kPosHeaderSize);
    char text[kRefusalTextSize] = "";
    char code[3] = "";
    uint8_t internal = kCodes[pick];
    const int rc = kServices[pick](m.exchange.request, m.exchange.requestLength, text, code, &internal);
    Require(rc == 0 || rc == 1);
    if (rc == 0) {
        Terminated(text);
        Require(strnlen(code, 3) == 2);
    }
    const TransactionContext& ctx = Context();
    Terminated(ctx.ProcessingCode);
    Terminated(ctx.CardData);
    Terminated(ctx.Amount);
    Terminated(ctx.Installments);
    Terminated(ctx.SecondAmount);
    Terminated(ctx.InstallmentValue);
    Terminated(ctx.InterestRate);
    Terminated(ctx.Expiry);
    Terminated(ctx.Track1);
    Terminated(ctx.ChipData);
    Terminated(ctx.EntryMode);
    Terminated(ctx.ChipSequenceNumber);
    Terminated(ctx.PinBlock);
    Terminated(ctx.PlanCode);
    Terminated(ctx.SecurityCode);
    Terminated(ctx.ChipValues);
    Terminated(ctx.PanSequenceNumber);
    Terminated(ctx.CardholderNameExtended);

    static char emv[kEmvScriptMax + 1], script[kEmvScriptMax + 1];
    size_t emvLength = 0, scriptLength = 0;
    TakeDpchipEmvResults(emv, &emvLength, kPosHeaderSize, script, &scriptLength);
    Require(emvLength <= kEmvScriptMax && scriptLength <= kEmvScriptMax);
    Require(strnlen(emv, sizeof emv) == emvLength && strnlen(script, sizeof script) == scriptLength);
    return 0;
}
