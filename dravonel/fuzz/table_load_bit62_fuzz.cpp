// libFuzzer target: the readers of field 62 of an approved 0810 (the sign-on's version list, the
// parts of table 061 and the blocks of tables 062 to 065) over any bytes, then the continuation
// key that the next 0800 would carry. The first input byte chooses the code in field 70 and
// whether the company is in a running load; the rest is field 62. The temporary table files go
// into a scratch directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "context.h"
#include "transaction_log.h"
#include "host_load.h"

namespace {

const char* const kCodes[] = {"001", "002", "061", "062", "063", "064", "065", "066", "01", "0611"};

// libFuzzer's corpus paths are relative to the directory it started in: each run goes into the
// scratch directory and back.
char g_scratch[] = "/tmp/tabloadfuzzXXXXXX";
char g_home[4096];
CompanyTableEntry g_company;

void SetUpOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    if (!getcwd(g_home, sizeof g_home) || !mkdtemp(g_scratch)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    SetUpOnce();
    if (chdir(g_scratch) != 0) std::abort();
    ResetBankModuleForTest();
    BankModule& b = Bank();
    const uint8_t options = data[0];
    ++data;
    --size;

    g_company = CompanyTableEntry{};
    std::memcpy(g_company.companyCode, "EMP00001", 8);
    g_company.tableLoadState = options & 0x80 ? 12 : 10;
    for (int t = 0; t < kTableKinds; ++t) g_company.tableLoad.tables[t].status = kTableToLoad;
    b.currentCompany = &g_company;
    // The table in load gets its directory and an empty file.
    select_next_table();
    std::memcpy(b.answerLog.main + kLogResponseCode, "00", 2);

    const char* code = kCodes[(options & 0x7F) % (sizeof kCodes / sizeof kCodes[0])];
    const size_t n = size < sizeof b.answer.hostMsg - 8 ? size : sizeof b.answer.hostMsg - 8;
    std::memcpy(b.answer.hostMsg, code, std::strlen(code));
    std::memcpy(b.answer.hostMsg + 8, data, n);
    b.answer.fieldPtr[70 - 1] = b.answer.hostMsg;
    b.answer.fieldLen[70 - 1] = uint16_t(std::strlen(code));
    b.answer.fieldPtr[62 - 1] = n ? b.answer.hostMsg + 8 : nullptr;
    b.answer.fieldLen[62 - 1] = uint16_t(n);
    PegaCodigoGeVevo_TrataBit62(b.answer.fieldPtr[70 - 1], b.answer.fieldLen[70 - 1]);

    char key[25];
    const size_t keyLength = table_load_key(&g_company, key);
    if (keyLength >= sizeof key) std::abort();
    if (strnlen(g_company.signOnKey, sizeof g_company.signOnKey) > 32) std::abort();
    b.currentCompany = nullptr;
    if (chdir(g_home) != 0) std::abort();
    return 0;
}
