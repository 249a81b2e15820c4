// Fuzz target: a terminal's bar-code request (242) as the bar-code services read it - the
// sub-code's positional fields: amounts, bill kinds, bar codes and typed lines, due dates, card
// data, PIN blocks, documents and dates of a cancellation.
//
// Input layout: byte 0 picks the sub-code (0, 16, 18, 32, 33, 50, 65, 70 in turn); the rest
// follows fields 1 and 2 as the rest of the variable part (NUL bytes separate the fields). The
// header's variable length is the input's. An establishment with a debit issuer, its card range
// and a Terminal record with bill-payment limits is current; there is no transaction log, so a
// cancellation never finds its original. Replies answered here go to a link that drops them.
// Checks: the service answers 0 or 1; a refusal has a terminated text and a 2-character code;
// the bill, due date, amount and card texts stay terminated within their rooms; an accepted
// registration or payment keeps a bill of 33 to 48 characters whose check digits are right.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bill_payment_checks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "module_traits.h"
#include "nv_memory.h"
#include "pos_intake.h"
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
    std::memcpy(&terminal[499], "000000000001999999999999", 24);
    std::memcpy(&terminal[523], "000000000001999999999999", 24);
    e->tables.terminal = Table(terminal);
    std::string issuer(kIssuerRecordWidth, '0');
    std::memcpy(&issuer[0], "21", 2);
    issuer[44] = '1';
    e->tables.issuers = Table(issuer);
    e->tables.issuerCount = 1;
    std::string range = "5000000000000000599999999999999921";
    range.resize(kRangeRecordWidth, '0');
    e->tables.ranges = Table(range);
    e->tables.rangeCount = 1;
}

const char* const kSubCodes[] = {"0", "16", "18", "32", "33", "50", "65", "70"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    SetUpOnce();
    CorvanetModule& m = Module();
    std::string variable = std::string("X") + '\0' + kSubCodes[data[0] % 8] + '\0';
    variable.append(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t room = sizeof m.exchange.request - kPosHeaderSize;
    const size_t n = variable.size() < room ? variable.size() : room;
    std::memset(m.exchange.request, 0, sizeof m.exchange.request);
    m.exchange.request[kPosHdrType] = kPosMsgTransaction;
    m.exchange.request[kPosHdrTransactionCode] = 242;
    std::memcpy(m.exchange.request + kPosHdrTerminalId, "TERM0001", 8);
    std::memcpy(m.exchange.request + kPosHdrCompanyCode, "EMP00001", 8);
    StoreLe16(m.exchange.request + kPosVariableLengthOffset, uint16_t(variable.size()));
    std::memcpy(m.exchange.request + kPosHeaderSize, variable.data(), n);
    m.exchange.requestLength = kPosHeaderSize + n;
    std::memset(m.logRecord, 0, sizeof m.logRecord);
    std::memset(m.logComplement, 0, sizeof m.logComplement);
    ClearTransactionContext();
    SetCurrentEstablishment(0);

    char text[kRefusalTextSize] = "";
    char code[3] = "";
    uint8_t internal = 242;
    const int rc = ObtemParamCodigoBarras(m.exchange.request, m.exchange.requestLength, text, code, &internal);
    Require(rc == 0 || rc == 1);
    const TransactionContext& ctx = Context();
    if (rc == 0) {
        Terminated(text);
        Require(strnlen(code, 3) == 2);
    } else if (internal == 64) {
        const size_t bill = strnlen(ctx.BarCode, sizeof ctx.BarCode);
        Require(bill >= 33 && bill <= 48);
        char work[64] = {};
        std::memcpy(work, ctx.BarCode, bill);
        if (ctx.BarCodeKind == '1') Require(TypedLineToBarCode(work, sizeof work) == 1);
        Require(CheckBarCode(work) == 1);
    }
    Terminated(ctx.BarCode);
    Terminated(ctx.BillDueDate);
    Terminated(ctx.Amount);
    Terminated(ctx.CardData);
    Terminated(ctx.PinBlock);
    Terminated(ctx.OriginalDocument);
    Terminated(ctx.OriginalDate);
    return 0;
}
