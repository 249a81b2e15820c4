// libFuzzer target: the bank module's reception of a terminal request over any bytes as they
// come off the queue (length checks, extended-warranty check and mapping, busy check, dispatch,
// openings and closings). Replies and host messages are dropped; the run happens in a scratch
// directory without company records, so no opening gets as far as the log.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "context.h"
#include "company_table.h"
#include "pdv_reception.h"
#include "timeout_table.h"

namespace {

void DropReply(void* reply, uint16_t length)
{
    std::memset(reply, 0, length);
}

int DropHost(uint8_t, const char*, const void*, size_t) { return 1; }

GarestEntry g_garest[2] = {{"EMP00001", "EMP00002"}, {"Geral", "ab"}};

// The module's files go into a scratch directory; libFuzzer's corpus paths are relative to the
// directory it started in: each run goes into the scratch directory and back.
char g_scratch[] = "/tmp/pdvfuzzXXXXXX";
char g_home[4096];

void SetUpOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    if (!getcwd(g_home, sizeof g_home) || !mkdtemp(g_scratch)) std::abort();
    static const BankLinkOps kDrop = {DropReply, DropHost};
    SetBankLinkOps(&kDrop);
    BankModule& b = Bank();
    ResetBankModuleForTest();
    b.companies = static_cast<CompanyTableEntry*>(
        InicializaTabEmpresas(&b.companyCount, &b.companyLimit, int32_t(sizeof(CompanyTableEntry))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    SetUpOnce();
    if (chdir(g_scratch) != 0) std::abort();
    BankModule& b = Bank();
    const uint8_t options = data[0];
    ++data;
    --size;
    b.blockGarest = options & 1;
    b.garest = options & 2 ? g_garest : nullptr;
    b.garestCount = options & 2 ? 2 : 0;
    // A pending exchange of the terminal of the default request, of some internal code.
    ResetTimeoutTableForTest();
    if (options & 4)
        insert_timeout_entry("TERM0001", "000001", 30, "EMP00001", uint8_t(options & 0xF8), "", "0101", nullptr,
                             nullptr, nullptr, nullptr, 0, 0);
    handle_pdv_message(data, size);
    b.garest = nullptr;
    b.garestCount = 0;
    if (chdir(g_home) != 0) std::abort();
    return 0;
}
