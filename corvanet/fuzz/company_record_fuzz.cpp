// Fuzz target: the company record "config/EMP00001.cnf" as the module reads it - the company
// scan's registration (RegisterCompanyFromCnf) and the configuration load of an establishment
// (ReloadCompanyConfig, which reads the record and builds the acquirer configuration from it).
//
// Input layout: bytes 0-1 the file's length (16-bit little-endian, taken modulo 1400), the rest
// XORed over a good record from its first byte (zero bytes beyond it), so that short inputs stay
// near the records the module meets. The file goes into a scratch installation tree made once.
// The establishment starts with a good record of its own. Checks: both readers answer 0
// or 1 and agree; a record taken is the file's first 688 bytes, with a version of 272 or more
// and a usable module block; a record refused leaves the establishment's record and acquirer
// configuration exactly as they were.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "base_directory.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "module_config.h"
#include "module_traits.h"
#include "nv_memory.h"
#include "server_core.h"
#include "nv_fuzz_check.h"

namespace {

const char kCompany[] = "EMP00001";
uint8_t g_good[kCompanyRecordSize];
// The scratch installation is current only while an input runs: libFuzzer resolves its corpus
// paths against the directory it was started in.
char g_scratch[] = "/tmp/company_record_fuzz_XXXXXX";
char g_home[4096];

void RemoveScratch()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_scratch, ignored);
}

void WriteRecordFile(const uint8_t* data, size_t size)
{
    const int fd = open("config/EMP00001.cnf", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) Fail();
    if (size && write(fd, data, size) != ssize_t(size)) Fail();
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!getcwd(g_home, sizeof g_home) || !mkdtemp(g_scratch) || SetBaseDirectory(g_scratch) != NV_SUCCESS) Fail();
    atexit(RemoveScratch);
    if (chdir(g_scratch) != 0 || mkdir("config", 0700) != 0) Fail();
    ResetModuleForTest(CorvanetL0503Traits());
    InitEstablishmentTable();
    CompanyTableEntry* e = PrepareNewEstablishment(kCompany);
    if (!e) Fail();
    ++Establishments().count;
    // A record of the establishment's own, to see that a refused file leaves it alone.
    g_good[0] = uint8_t(kCompanyRecordMinVersion & 0xFF);
    g_good[1] = uint8_t(kCompanyRecordMinVersion >> 8);
    std::memset(g_good + kCompanyRecordModuleBlocksOffset, '1', sizeof g_good - kCompanyRecordModuleBlocksOffset);
    WriteRecordFile(g_good, sizeof g_good);
    if (ReloadCompanyConfig(*e) != 1) Fail();
    if (chdir(g_home) != 0) Fail();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    if (chdir(g_scratch) != 0) Fail();
    std::string file(size_t(data[0] | data[1] << 8) % 1400, '\0');
    std::memcpy(file.data(), g_good, file.size() < sizeof g_good ? file.size() : sizeof g_good);
    for (size_t i = 2; i < size && i - 2 < file.size(); ++i) file[i - 2] = char(file[i - 2] ^ data[i]);
    WriteRecordFile(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    CompanyTableEntry& e = Establishments().entries[0];
    const uint8_t* recordBefore = e.companyRecord;
    const AcquirerConfig* configBefore = e.acquirerConfig;
    uint8_t saved[kCompanyRecordSize];
    std::memcpy(saved, recordBefore, sizeof saved);

    const int registered = RegisterCompanyFromCnf(kCompany, "EMP00001.cnf");
    const int loaded = ReloadCompanyConfig(e);
    Require(registered == 0 || registered == 1);
    Require(loaded == registered);
    if (loaded) {
        Require(file.size() >= kCompanyRecordSize && e.companyRecord &&
                std::memcmp(e.companyRecord, file.data(), kCompanyRecordSize) == 0);
        Require(CompanyRecordVersion(e.companyRecord) >= kCompanyRecordMinVersion);
        const uint8_t* block = CompanyRecordModuleBlock(e.companyRecord, CorvanetL0503Traits().moduleId);
        Require(block && IsUsableModuleBlock(block));
        Require(e.acquirerConfig != nullptr);
    } else {
        Require(e.companyRecord == recordBefore && e.acquirerConfig == configBefore);
        Require(std::memcmp(e.companyRecord, saved, sizeof saved) == 0);
    }
    if (chdir(g_home) != 0) Fail();
    return 0;
}
