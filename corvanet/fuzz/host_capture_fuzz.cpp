// Fuzz target: the captures of host bytes that the probe, referral, injector and summary units
// read - bit 47 of an injector-data answer (records {id, length, data}), bit 48 of a referral
// (count and 21-character entries), bit 125 of a probe with its bits 42 and 13, and bit 62 of a
// 9070/9510 answer (host lines or a sales summary).
//
// Input layout: byte 0 picks the capture (low two bits); byte 1 where the rest splits for the
// probe (bit 125 before, then bits 42 and 13 in turn); the rest is the field as the host sent it.
// Checks: the injector data found is whole (20, 32 and 8 characters, terminated); the referral
// text stays within 254 characters, equals its length and is made of "CNFP001:" and bracketed
// entries; the probed NSU is six characters and the probe record answers "80" (nothing is in the
// log here); the receipt buffer stays within 4000 bytes of whole items.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "company_entry.h"
#include "corvanet_module.h"
#include "host_answer.h"
#include "host_probe.h"
#include "module_traits.h"
#include "nv_memory.h"
#include "parameter_tables.h"
#include "receipts.h"
#include "answer_side_replies.h"
#include "nv_fuzz_check.h"

namespace {

void SetUpOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    if (!std::freopen("/dev/null", "w", stdout)) Fail();
    ResetModuleForTest(CorvanetL0503Traits());
    InitEstablishmentTable();
    CompanyTableEntry* e = PrepareNewEstablishment("EMP00001");
    Establishments().count += 1;
    e->tables.terminal = static_cast<char*>(NV_MemMallocZero(kTerminalRecordWidth + 1));
    std::memset(e->tables.terminal, '0', kTerminalRecordWidth);
    e->tables.terminal[68] = '1';
}

void CheckReferral()
{
    const HostAnswerWork& w = HostAnswer();
    const std::string text(w.referralText, strnlen(w.referralText, sizeof w.referralText));
    Require(text.size() <= kReferralTextMax);
    Require(text.size() == w.referralLength);
    if (text.empty()) return;
    Require(text.compare(0, 8, "CNFP001:") == 0);
    size_t at = 8;
    while (at < text.size()) {
        Require(text[at] == '[');
        const size_t end = text.find(']', at + 20);  // 16 characters of text may hold a ']'
        Require(end != std::string::npos);
        const size_t n = end - at + 1;
        Require(n == 27 || n == 28);
        at = end + 1;
    }
}

void CheckReceipt()
{
    const HostAnswerWork& w = HostAnswer();
    Require(w.receiptLength <= kReceiptBufferRoom);
    for (size_t at = 0; at < w.receiptLength;) {
        const size_t n = w.receipt[at];
        Require(n >= 1 && at + 1 + n <= w.receiptLength);
        Require(w.receipt[at + 1] == 'I' || (n == 1 && w.receipt[at + 1] == '/'));
        at += 1 + n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    SetUpOnce();
    HostAnswerWork& w = HostAnswer();
    std::memset(w.fields, 0, sizeof w.fields);
    const char* field = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2 > 999 ? 999 : size - 2;
    const uint16_t n = uint16_t(length);
    switch (data[0] & 3) {
    case 0: {
        w.fields[47] = {field, n};
        InjectorData out;
        if (PegaDadosInjetor(&out)) {
            Require(std::strlen(out.serial) <= 20 && out.serial[20] == '\0');
            Require(std::strlen(out.keyBlock) <= 32 && out.keyBlock[32] == '\0');
            Require(std::strlen(out.checkValue) <= 8 && out.checkValue[8] == '\0');
        }
        break;
    }
    case 1:
        w.establishmentIndex = 0;
        std::memcpy(w.log.responseCode, "77", 2);
        std::memcpy(w.log.entryMode, "021", 3);
        w.referralText[0] = '\0';
        w.referralLength = 0;
        PegaRespostaReferida(field, n);
        CheckReferral();
        break;
    case 2: {
        // Bit 125, then bits 42 and 13 taking what follows.
        const size_t split = length * data[1] / 256;
        const size_t rest = length - split;
        w.fields[125] = {field, uint16_t(split)};
        w.fields[42] = {field + split, uint16_t(rest / 2)};
        w.fields[13] = {field + split + rest / 2, uint16_t(rest - rest / 2)};
        LeRegBit13(field, uint16_t(split));
        const ProbeWorkArea& p = ProbeWork();
        Require(std::strlen(p.nsu) == 6);
        char code[3];
        ProbeAnswerCode(code);
        Require(std::memcmp(code, "80", 3) == 0);
        Require(p.inProgress == 0);
        break;
    }
    default:
        w.receiptLength = 0;
        w.establishmentIndex = -1;
        ResetReceiptsForTest();
        CaptureSummaryReceiptLines(field, n);
        CheckReceipt();
        break;
    }
    return 0;
}
