// Fuzz target: the layout of the host's receipt - bit 62 (lines separated by 0x40, "[CARTAO]",
// "TOTAL", long lines split) and the bit-47 lines ("002", a 3-digit length, lines) - into the
// 4000-byte receipt buffer and the 9000-byte text copies.
//
// Input layout: byte 0: bit 0 picks 1 or 2 copies, bit 1 the bilingual mode, bit 2 the reduced
// ticket, bits 3-7 how many bytes the buffer already holds (in steps of 128 bytes); byte 1: where
// the input splits into bit 62 and bit 47 (a fraction of the rest); the rest: the two texts.
// Checks: the buffer never passes 4000 bytes and holds only whole items ({length, 'I', text} or
// {1, '/'}), each text within 254 bytes; the text copies stay within 9000 bytes and terminated.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "company_entry.h"
#include "corvanet_module.h"
#include "host_answer.h"
#include "module_config.h"
#include "module_traits.h"
#include "nv_memory.h"
#include "receipts.h"
#include "server_core.h"
#include "nv_fuzz_check.h"

namespace {

CompanyTableEntry* SetUpOnce()
{
    static CompanyTableEntry* e = nullptr;
    if (e) return e;
    // A receipt that overflows prints a consistency line per dropped piece: not here.
    if (!std::freopen("/dev/null", "w", stdout)) Fail();
    ResetModuleForTest(CorvanetL0503Traits());
    InitEstablishmentTable();
    e = PrepareNewEstablishment("EMP00001");
    Establishments().count += 1;
    e->companyRecord = static_cast<uint8_t*>(NV_MemMalloc(kCompanyRecordSize));
    std::memset(e->companyRecord, 0, kCompanyRecordSize);
    std::memcpy(e->companyRecord + 18, "00005000", 8);  // 40 columns
    e->companyRecord[260] = 2;
    std::memcpy(e->companyRecord + 262, "LOJA DE TESTE", 13);
    std::memcpy(e->companyRecord + 312, "RUA DO TESTE 1", 14);
    e->acquirerConfig = static_cast<AcquirerConfig*>(NV_MemMalloc(sizeof(AcquirerConfig)));
    std::memset(e->acquirerConfig, 0, sizeof(AcquirerConfig));
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    CompanyTableEntry* e = SetUpOnce();
    e->acquirerConfig->bilingualMode = (data[0] & 2) ? 1 : 0;
    e->acquirerConfig->reducedTicket = (data[0] & 4) ? 1 : 0;
    HostAnswerWork& w = HostAnswer();
    std::memset(w.receipt, 0, sizeof w.receipt);
    std::memset(w.textCopy, 0, sizeof w.textCopy);
    w.textCopyLength[0] = w.textCopyLength[1] = 0;
    std::memset(w.fields, 0, sizeof w.fields);
    w.establishmentIndex = 0;
    std::memcpy(w.log.responseCode, "00", 2);
    std::memcpy(w.responseCode, "00", 3);
    std::memcpy(w.maskedCard, "411111******1111", 17);
    ResetReceiptsForTest();
    // Whole items already in the buffer: separators.
    size_t filled = size_t(data[0] >> 3) * 128;
    w.receiptLength = 0;
    while (w.receiptLength + 2 <= filled) {
        w.receipt[w.receiptLength++] = 1;
        w.receipt[w.receiptLength++] = '/';
    }

    const size_t rest = size - 2;
    const size_t split = rest * data[1] / 255;
    static std::string bit62, bit47;
    bit62.assign(reinterpret_cast<const char*>(data + 2), split);
    bit47.assign(reinterpret_cast<const char*>(data + 2 + split), rest - split);
    w.fields[47] = {bit47.empty() ? nullptr : bit47.data(), uint16_t(bit47.size() > 999 ? 999 : bit47.size())};
    const std::string text = "F" + bit62;
    AppendHostReceiptText(text.data(), text.size(), (data[0] & 1) ? 2 : 1);

    Require(w.receiptLength <= kReceiptBufferRoom);
    for (size_t at = 0; at < w.receiptLength;) {
        const size_t n = w.receipt[at];
        Require(n >= 1 && at + 1 + n <= w.receiptLength);
        Require(w.receipt[at + 1] == (n == 1 ? '/' : 'I'));
        at += n + 1;
    }
    for (int c = 0; c < 2; ++c) {
        Require(w.textCopyLength[c] < kReceiptTextCopyRoom);
        Require(strnlen(w.textCopy[c], kReceiptTextCopyRoom) == w.textCopyLength[c]);
    }
    return 0;
}
