// Fuzz target: the bank module's receipts over arbitrary records and bit-62 data - the dispatcher
// with every receipt it can choose, the instalment table, the K9R and issuer blocks, the
// private-label and convenio blocks and the cheque query block.
//
// Input layout: byte 0 picks the processing and transaction codes; byte 1: bit 0 the plain form
// (newer client), bit 1 the reduced ticket, bit 2 the chip flag, bit 3 the signature flag, bits 4-7
// how full the buffer already is (in steps of 560 bytes); the rest fills the two log records
// (codes and response kept) and is, whole, the bit-62 value, copied into a heap block of its own
// size so that a read past it is caught.
// Checks: the buffer never passes 9000 bytes; in the item form it holds only whole items (a line
// {n + 1, 'I', n <= 40 characters} or the separator {1, '/'}).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "context.h"
#include "transaction_log.h"
#include "cupom.h"
#include "nv_fuzz_check.h"

namespace {

struct Route {
    const char* code;
    uint8_t trn;
};
const Route kRoutes[] = {
    {"932000", 33}, {"912000", 33}, {"922000", 33}, {"903000", 48}, {"003000", 48}, {"003000", 18},
    {"003100", 50}, {"003800", 50}, {"002000", 32}, {"002900", 34}, {"002800", 38}, {"002890", 38},
    {"002899", 37}, {"382900", 112}, {"003000", 35}, {"123456", 48},
};

CompanyTableEntry g_company;
uint8_t g_cnf[kCompanyCnfSize];

void CopyText(char* out, size_t size, const uint8_t* data, size_t length)
{
    const size_t n = length < size - 1 ? length : size - 1;
    if (n) std::memcpy(out, data, n);
    out[n] = '\0';
}

void CheckItems(const HostAnswerState& a)
{
    Require(a.receiptLength <= kReceiptBufferSize);
    for (size_t i = 0; i < a.receiptLength;) {
        Require(i + 2 <= a.receiptLength);
        const size_t length = a.receipt[i];
        Require(length >= 1 && i + 1 + length <= a.receiptLength);
        if (a.receipt[i + 1] == '/') Require(length == 1);
        else Require(a.receipt[i + 1] == 'I' && length - 1 <= 40);
        i += 1 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        // A receipt that overflows prints a consistency line per dropped line: not here.
        if (!std::freopen("/dev/null", "w", stdout)) Fail();
        return true;
    }();
    (void)once;
    if (size < 2) return 0;
    const Route& route = kRoutes[data[0] % (sizeof kRoutes / sizeof kRoutes[0])];
    const uint8_t flags = data[1];
    const std::vector<uint8_t> bit62(data + 2, data + size);

    BankModule& b = Bank();
    std::memset(&b.answer, 0, sizeof b.answer);
    std::memset(&b.answerLog, 0, sizeof b.answerLog);
    std::memset(&g_company, 0, sizeof g_company);
    std::memset(g_cnf, 0, sizeof g_cnf);
    g_cnf[260] = 9;  // more lines than the record holds
    for (size_t i = 262; i < kCompanyCnfSize; ++i) g_cnf[i] = 'H';
    g_company.cnf = g_cnf;
    g_company.newReceiptClient = flags & 1;
    g_company.reducedTicket = (flags >> 1) & 1;
    b.currentCompany = &g_company;

    for (size_t i = 0; !bit62.empty() && i < kBankMainRecordSize; ++i) b.answerLog.main[i] = bit62[i % bit62.size()];
    for (size_t i = 0; !bit62.empty() && i < kBankComplementSize; ++i)
        b.answerLog.complement[i] = bit62[(i + 7) % bit62.size()];
    std::memcpy(b.answerLog.main + kLogProcessingCode, route.code, 7);
    std::memcpy(b.answerLog.main + kLogResponseCode, "00", 2);
    b.answerLog.main[kLogTrnCode] = route.trn;
    b.answerLog.main[kLogChipFlag] = (flags >> 2) & 1;
    b.answerLog.main[kLogSignatureLine] = (flags >> 3) & 1;
    b.answer.receiptTrnCode = route.trn;
    std::memcpy(b.answer.secondaryCode, "00", 3);

    uint8_t* block = nullptr;
    if (!bit62.empty()) {
        block = new uint8_t[bit62.size()];
        std::memcpy(block, bit62.data(), bit62.size());
    }
    const uint16_t length = uint16_t(bit62.size() < 999 ? bit62.size() : 999);
    b.answer.fieldPtr[62 - 1] = block;
    b.answer.fieldLen[62 - 1] = block ? length : 0;
    b.answer.bit62SpanA = block;
    b.answer.bit62SpanALength = block ? length : 0;
    b.answer.bit62SpanB = block;
    b.answer.bit62SpanBLength = block ? length : 0;
    CopyText(b.answer.bit62Text, sizeof b.answer.bit62Text, bit62.data(), bit62.size());
    CopyText(b.answer.bit62Text903, sizeof b.answer.bit62Text903, bit62.data(), bit62.size());
    CopyText(b.answer.bit62Text3800, 87, bit62.data(), bit62.size());
    CopyText(b.answer.bit44, sizeof b.answer.bit44, bit62.data(), bit62.size());
    CopyText(b.answer.exchangeText, sizeof b.answer.exchangeText, bit62.data(), bit62.size());

    b.answer.receiptLength = uint16_t((flags >> 4) * 560);
    for (size_t i = 0; i < b.answer.receiptLength; i += 2) {
        b.answer.receipt[i] = 1;
        b.answer.receipt[i + 1] = '/';
    }
    BuildReceiptByProcessingCode();
    if (g_company.newReceiptClient) Require(b.answer.receiptLength <= kReceiptBufferSize);
    else CheckItems(b.answer);
    Terminated(b.answer.secondaryCode);
    delete[] block;
    b.currentCompany = nullptr;
    return 0;
}
