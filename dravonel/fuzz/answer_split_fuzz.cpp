// libFuzzer target: the bank module's handling of a host answer over any bytes as they come off
// the host link (length and bitmap checks, the split of the fields, the response table, the
// match against a waiting exchange), then the field handlers of the answer's entry run over
// whatever was split, with a company current (receipt text, authorisation, host reference, probe
// NSU). Replies and host messages are dropped; the run happens in a scratch directory without a
// transaction log, so no match gets as far as a final handler.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "context.h"
#include "company_table.h"
#include "leresp.h"
#include "nv_memory.h"
#include "pdv_reception.h"
#include "timeout_table.h"

namespace {

void DropReply(void* reply, uint16_t length)
{
    std::memset(reply, 0, length);
}

int DropHost(uint8_t, const char*, const void*, size_t) { return 1; }

char g_scratch[] = "/tmp/answerfuzzXXXXXX";
char g_home[4096];
CompanyTableEntry g_company;

void SetUpOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    if (!getcwd(g_home, sizeof g_home) || !mkdtemp(g_scratch)) std::abort();
    static const BankLinkOps kDrop = {DropReply, DropHost};
    SetBankLinkOps(&kDrop);
    ResetBankModuleForTest();
    std::memcpy(g_company.companyCode, "EMP00001", 8);
    g_company.state = kCompanyReady;
    g_company.cnf = static_cast<uint8_t*>(NV_MemMallocZero(kCompanyCnfSize));
    std::memcpy(g_company.cnf + 18, "00005000", 8);  // 40 receipt columns
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUpOnce();
    if (chdir(g_scratch) != 0) std::abort();
    ResetTimeoutTableForTest();
    insert_timeout_entry("TERM0001", "000001", 30, "EMP00001", 48, "000001234567890", "1214", nullptr, nullptr,
                         nullptr, nullptr, 0, 0);
    BankModule& b = Bank();
    std::memset(b.answer.fieldPtr, 0, sizeof b.answer.fieldPtr);
    std::memset(b.answer.fieldLen, 0, sizeof b.answer.fieldLen);
    trata_msg_host(data, uint16_t(size > 0xFFFF ? 0xFFFF : size));

    // The handlers over the fields of a message that split.
    HostAnswerState& a = b.answer;
    bool any = false;
    for (int i = 0; i < 128; ++i) any |= a.fieldPtr[i] != nullptr;
    if (any) {
        b.currentCompany = &g_company;
        std::memcpy(b.answerLog.main + 38, "00", 2);
        run_field_handlers((a.primaryBitmap[0] & 0x80) ? 16 : 8);
        b.currentCompany = nullptr;
    }
    std::memset(&b.answerLog, 0, sizeof b.answerLog);
    if (chdir(g_home) != 0) std::abort();
    return 0;
}
