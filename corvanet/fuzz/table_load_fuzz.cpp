// Fuzz target: bit 48 of the host's 0810 answers to a table load, as PegaDadosAdicionais0800 takes
// it for an establishment whose load has started (phase 2).
//
// The input is bit 48 itself, copied into a buffer of exactly its size so that any read past it
// is caught. Checks: nothing crashes; the load never writes anything but the temporary table file
// (no ".ini", no ".new" appears in the company's table directory); the phase afterwards is one of
// the load phases. Every run starts a fresh load (the temporary file removed).
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base_directory.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "module_traits.h"
#include "request_routing.h"
#include "table_load.h"
#include "nv_fuzz_check.h"

namespace {

const char kCompany[] = "EMP00001";
// The scratch installation is current only while an input runs: libFuzzer resolves its corpus
// paths against the directory it was started in.
char g_scratch[] = "/tmp/table_load_fuzz_XXXXXX";
char g_home[4096];

// Only the temporary table file (or nothing) in the company's table directory.
void RequireOnlyTemporaryFile()
{
    DIR* d = opendir("config/corvanet/EMP00001");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        Require(name == "corvanet0503.tmp");
    }
    closedir(d);
}

void RemoveScratch()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_scratch, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!getcwd(g_home, sizeof g_home) || !mkdtemp(g_scratch) || SetBaseDirectory(g_scratch) != NV_SUCCESS) Fail();
    atexit(RemoveScratch);
    ResetModuleForTest(CorvanetL0503Traits());
    InitEstablishmentTable();
    CompanyTableEntry* e = PrepareNewEstablishment(kCompany);
    if (!e) Fail();
    ++Establishments().count;
    SetCurrentEstablishment(0);
    if (chdir(g_home) != 0) Fail();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (chdir(g_scratch) != 0) Fail();
    CompanyTableEntry& e = Establishments().entries[0];
    SetCurrentEstablishment(0);
    e.tableLoadState = kLoadStarting;
    ResetTableLoad();
    std::vector<char> bit48(data, data + size);
    const int rc = PegaDadosAdicionais0800(bit48.empty() ? "" : bit48.data(), bit48.size());
    Require(rc == 0 || rc == 1);
    Require(e.tableLoadState <= kLoadLastBlock);
    RequireOnlyTemporaryFile();
    if (chdir(g_home) != 0) Fail();
    return 0;
}
