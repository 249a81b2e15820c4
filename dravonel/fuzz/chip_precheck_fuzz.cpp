// libFuzzer target: the chip pre-check's reading of a request, over any variable part: a company
// with debit, credit and fleet ranges and their brand entries, replies dropped. Code 21 and,
// when the first input byte is odd, the product query (code 23) as well.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "context.h"
#include "chip_precheck.h"
#include "pdv_reception.h"

namespace {

BinRangeEntry Range(const char* low, const char* high, char type, char flag, const char* brand)
{
    BinRangeEntry e;
    std::memcpy(e.low, low, 6);
    e.dash = '-';
    std::memcpy(e.high, high, 6);
    e.type = type;
    e.flag = flag;
    std::memcpy(e.brand, brand, 3);
    SetBinRangeWeight(&e);
    return e;
}

BrandProductEntry Product(const char* brand, char type, char flag, const char* processingCode)
{
    BrandProductEntry p;
    std::memset(&p, '0', sizeof p);
    std::memcpy(p.brand, brand, 3);
    p.type = type;
    p.flag = flag;
    std::memcpy(p.processingCode, processingCode, 6);
    return p;
}

void DropReply(void* reply, uint16_t length)
{
    std::memset(reply, 0, length);
}

int DropHost(uint8_t, const char*, const void*, size_t) { return 1; }

CompanyTableEntry g_company;
BinRangeEntry g_bins[4];
BrandProductEntry g_products[4];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    static const BankLinkOps kDrop = {DropReply, DropHost};
    SetBankLinkOps(&kDrop);
    ResetBankModuleForTest();
    BankModule& b = Bank();
    g_bins[0] = Range("000000", "499999", 'D', ' ', "001");
    g_bins[1] = Range("500000", "999999", 'C', ' ', "006");
    g_bins[2] = Range("520000", "529999", 'D', 'B', "002");
    g_bins[3] = Range("540000", "549999", 'C', 'L', "004");
    g_products[0] = Product("001", 'D', ' ', "002000");
    g_products[1] = Product("006", 'C', ' ', "003800");
    g_products[2] = Product("002", 'D', 'B', "932000");
    g_products[3] = Product("004", 'C', 'L', "003100");
    g_company = CompanyTableEntry{};
    std::memcpy(g_company.companyCode, "EMP00001", 8);
    std::memcpy(g_company.debitSwitches, "11111111", 8);
    std::memcpy(g_company.creditSwitches, "1111111", 7);
    g_company.mkUsed = 1 + data[0] % 3;
    g_company.tables.bins = g_bins;
    g_company.tables.bin_count = 4;
    g_company.tables.products = g_products;
    g_company.tables.product_count = 4;
    b.companies = &g_company;
    b.companyCount = 1;
    b.currentCompany = &g_company;

    const bool query = data[0] & 1;
    ++data;
    --size;
    const size_t n = size < kBankPosBufferSize - kReqHeaderSize ? size : kBankPosBufferSize - kReqHeaderSize;
    uint8_t* r = b.request;
    r[kReqMessageType] = 1;
    r[kReqTrnCode] = 21;
    std::memcpy(r + kReqTerminalId, "TERM0001", 8);
    std::memcpy(r + kReqCompany, "EMP00001", 8);
    // The length word may claim more than the buffer holds: the readers stop at the buffer.
    const size_t claimed = n + (n ? data[0] % 64 : 0);
    r[kReqVariableLength] = uint8_t(claimed & 0xFF);
    r[kReqVariableLength + 1] = uint8_t(claimed >> 8);
    std::memcpy(r + kReqHeaderSize, data, n);
    b.requestLength = uint16_t(kReqHeaderSize + n);
    chip_precheck();
    if (query) {
        r[kReqTrnCode] = 23;
        product_query();
    }
    // The company and its tables are this target's own.
    b.companies = nullptr;
    b.companyCount = 0;
    g_company.tables = AcquirerTables{};
    b.currentCompany = nullptr;
    return 0;
}
