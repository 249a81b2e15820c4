// libFuzzer target: the bank module's host request and confirmation builds over any request
// variable part and any values of the request context.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "context.h"
#include "host_templates.h"
#include "../src/messages/montamsg.h"

namespace {

// Takes the next text of at most size - 1 bytes from the input (a length byte, then the bytes).
void Take(const uint8_t*& data, size_t& size, char* out, size_t outSize)
{
    std::memset(out, 0, outSize);
    if (size == 0) return;
    size_t n = data[0] % outSize;
    ++data;
    --size;
    if (n > size) n = size;
    std::memcpy(out, data, n);
    out[n] = 0;
    data += n;
    size -= n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    ResetBankModuleForTest();
    BankModule& b = Bank();
    static CompanyTableEntry company;
    company = CompanyTableEntry{};
    std::strcpy(company.establishment, "000001234567890");
    company.tableLoadState = data[1] & 1 ? 10 : 0;
    b.currentCompany = &company;
    const uint8_t which = data[0];
    data += 2;
    size -= 2;

    RequestContext& c = b.context;
    c.entryMode = size ? char(data[0]) : 0;
    c.chipFlag = size > 1 ? data[1] & 1 : 0;
    Take(data, size, c.cardData, sizeof c.cardData);
    Take(data, size, c.amount, sizeof c.amount);
    Take(data, size, c.pinBlock, sizeof c.pinBlock);
    Take(data, size, c.track1, sizeof c.track1);
    Take(data, size, c.processingCode, sizeof c.processingCode);
    Take(data, size, c.installmentPlan, 64);
    Take(data, size, c.firstInstallmentDate, sizeof c.firstInstallmentDate);
    Take(data, size, c.securityCode, sizeof c.securityCode);
    Take(data, size, c.chipData, 255);

    // The rest is the request: header and variable part as received.
    const size_t n = size < kBankPosBufferSize ? size : kBankPosBufferSize;
    std::memcpy(b.request, data, n);
    b.requestLength = uint16_t(n);

    if (which & 0x80) {
        monta_msg_confirmacao(which, b.hostRequest, c.processingCode);
    } else {
        const IsoRequestDefinition& t = kIsoRequestTemplates[which % kIsoRequestTemplateCount];
        if (t.code != 0) {
            const char code[2] = {char(t.code), 0};
            monta_msg_host(0, code, b.hostRequest);
        } else {
            monta_msg_host(1, t.mti, b.hostRequest);
        }
    }
    return 0;
}
