// libFuzzer target: the parameter services and the host request build of a transaction request
// over any variable part: the first input byte chooses the transaction code, the rest is the
// variable part as the terminal sent it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "context.h"
#include "../src/messages/montamsg.h"
#include "nv_memory.h"
#include "trn_parameters.h"

namespace {

const uint8_t kCodes[] = {18, 32, 34, 35, 36, 37, 38, 41, 48, 50, 54, 55, 56, 58, 112, 0};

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

CompanyTableEntry g_company;
BinRangeEntry g_bins[4];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    ResetBankModuleForTest();
    BankModule& b = Bank();
    if (!g_company.tables.bins) {
        g_bins[0] = Range("000000", "999999", 'C', ' ', "010");
        g_bins[1] = Range("000000", "999999", 'D', ' ', "001");
        g_bins[2] = Range("520000", "529999", 'D', 'A', "002");
        g_bins[3] = Range("540000", "549999", 'C', 'L', "004");
    }
    g_company = CompanyTableEntry{};
    std::memcpy(g_company.companyCode, "EMP00001", 8);
    std::strcpy(g_company.establishment, "000001234567890");
    g_company.tables.bins = g_bins;
    g_company.tables.bin_count = 4;
    b.currentCompany = &g_company;
    std::memcpy(b.currentCnf + 18, "0A0B0C0D", 8);

    const uint8_t code = kCodes[data[0] % sizeof kCodes];
    ++data;
    --size;
    const size_t n = size < kBankPosBufferSize - kReqHeaderSize ? size : kBankPosBufferSize - kReqHeaderSize;
    uint8_t* r = b.request;
    r[kReqMessageType] = 1;
    r[kReqTrnCode] = code;
    std::memcpy(r + kReqTerminalId, "TERM0001", 8);
    std::memcpy(r + kReqCompany, "EMP00001", 8);
    // The length word may claim more than the buffer holds: the readers stop at the buffer.
    const size_t claimed = n + (n ? data[0] % 64 : 0);
    r[kReqVariableLength] = uint8_t(claimed & 0xFF);
    r[kReqVariableLength + 1] = uint8_t(claimed >> 8);
    std::memcpy(r + kReqHeaderSize, data, n);
    b.requestLength = uint16_t(kReqHeaderSize + n);

    uint8_t out = code;
    if (GetTrnParameters(r, kReqHeaderSize + n, &out) == 0) {
        const char text[2] = {char(code == 18 ? out : code), 0};
        monta_msg_host(0, text, b.hostRequest);
    }
    // The company's BIN table is this target's own; the EMV records the run generated are freed.
    NV_MemFree(g_company.tables.aids);
    NV_MemFree(g_company.tables.cakeys);
    g_company.tables = AcquirerTables{};
    b.currentCompany = nullptr;
    return 0;
}
