// Fuzz target: the readers of the installation files that an operator or a damaged disk can
// leave in any state. Byte 0 picks the reader, the rest is the file's content:
//   0  the key-file parser (the format of every file under etc/): a hexadecimal table, a digit
//      field and a name field; what it accepts has the fields' exact forms;
//   1  the card-brand table file (config/bandeiras.ini): both lists loaded, then brand codes and
//      names of a few cards, which must be within their bounds;
//   2  the retry scheduler's file of the module (tmp/scheduler.005): loaded at start, then every
//      due item taken;
//   3  the block cipher's substitution table (etc/block8.key): a table read is written back in
//      the file's format and reads again as the same table; a refused one leaves it zeroed.
// The files are written into a temporary installation tree made once.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base_directory.h"
#include "block8_table.h"
#include "brand_table.h"
#include "module_identity.h"
#include "retry_scheduler.h"
#include "secret_file.h"
#include "nv_fuzz_check.h"

namespace {

std::string g_tree;
char g_startDir[4096];

void WriteTreeFile(const std::string& relative, const uint8_t* data, size_t size)
{
    const std::string path = g_tree + "/" + relative;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) Fail();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    chmod(path.c_str(), 0600);
}

void KeyFile(const uint8_t* data, size_t size)
{
    uint8_t table[32];
    char digits[7];
    char name[9];
    std::memset(table, 0xA5, sizeof table);
    std::memset(digits, 'x', sizeof digits);
    std::memset(name, 'x', sizeof name);
    const SecretField fields[3] = {
        {"table", SecretFieldKind::Hex, sizeof table, true, table},
        {"digits", SecretFieldKind::Digits, 6, false, digits},
        {"name", SecretFieldKind::Name, 8, false, name},
    };
    bool seen[3] = {};
    char why[256] = "";
    const NV_RESULT rc = ParseSecretFields("fuzz.key", reinterpret_cast<const char*>(data), size, fields, 3, seen,
                                           why, sizeof why);
    Require(std::memchr(why, '\0', sizeof why) != nullptr);
    if (rc != NV_SUCCESS) return;
    Require(seen[0]);
    if (seen[1]) {
        Require(digits[6] == '\0');
        for (int i = 0; i < 6; ++i) Require(digits[i] >= '0' && digits[i] <= '9');
    }
    if (seen[2]) Require(name[8] == '\0');
}

void BrandTable(const uint8_t* data, size_t size)
{
    WriteTreeFile("config/bandeiras.ini", data, size);
    ResetBrandTableForTest();
    if (SetBrandTableFile((g_tree + "/config/bandeiras.ini").c_str()) != 0) Fail();
    for (int flags : {1, 2}) LoadBrandTable(flags);
    static const char* const kCards[] = {"4111111111111111", "5500000000000004", "6062825624254001", "1", ""};
    for (const char* card : kCards) {
        for (int flags : {1, 2}) {
            (void)FindBrandCode(flags, card);
            char out[128];
            std::memset(out, 0x55, sizeof out);
            const int n = GetBrandNameForCard(flags, card, out, sizeof out);
            if (n >= 0) {
                Require(n < int(sizeof out));
                Require(std::strlen(out) == size_t(n));
            }
        }
    }
    ResetBrandTableForTest();
}

void SchedulerFile(const uint8_t* data, size_t size)
{
    WriteTreeFile("tmp/scheduler.005", data, size);
    if (RetrySchedulerStart(5) != NV_SUCCESS) Fail();
    uint8_t payload[4096];
    char name[64];
    for (int taken = 0; taken < 64; ++taken) {
        std::memset(name, 0x55, sizeof name);
        if (TakeDueItem(payload, sizeof payload, name, sizeof name) != 1) break;
        Require(std::memchr(name, '\0', sizeof name) != nullptr);
        RemoveScheduledItem(name);
    }
    RetrySchedulerStop();
}

void Block8File(const uint8_t* data, size_t size)
{
    WriteTreeFile("etc/block8.key", data, size);
    const std::string path = g_tree + "/etc/block8.key";
    uint8_t table[kBlock8TableSize];
    std::memset(table, 0x55, sizeof table);
    char why[256] = "";
    if (LoadBlock8Table(path.c_str(), table, why, sizeof why) != NV_SUCCESS) {
        Require(std::memchr(why, '\0', sizeof why) != nullptr);
        for (uint8_t b : table) Require(b == 0);
        return;
    }
    char text[2 * kBlock8TableSize + 64];
    if (FormatBlock8Table(table, text, sizeof text) != NV_SUCCESS) Fail();
    WriteTreeFile("etc/block8.key", reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    uint8_t again[kBlock8TableSize];
    Require(LoadBlock8Table(path.c_str(), again, why, sizeof why) == NV_SUCCESS);
    Require(std::memcmp(table, again, sizeof table) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char templ[] = "/tmp/nvfuzz-files-XXXXXX";
    if (!mkdtemp(templ)) std::abort();
    g_tree = templ;
    for (const char* dir : {"/config", "/tmp", "/etc", "/log"}) mkdir((g_tree + dir).c_str(), 0700);
    // The installation's files are read relative to the tree, libFuzzer's corpus relative to where
    // it started: each run goes into the tree and back.
    if (!getcwd(g_startDir, sizeof g_startDir)) std::abort();
    if (SetBaseDirectory(g_tree.c_str()) != NV_SUCCESS) std::abort();
    SetModuleIdentity(5, "Corvanet");
    if (chdir(g_startDir) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192) return 0;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    if (chdir(g_tree.c_str()) != 0) Fail();
    static const char* force = std::getenv("NVFUZZ_MODE");
    switch (force ? std::atoi(force) : data[0] % 4) {
    case 0: KeyFile(body, length); break;
    case 1: BrandTable(body, length); break;
    case 2: SchedulerFile(body, length); break;
    default: Block8File(body, length); break;
    }
    if (chdir(g_startDir) != 0) Fail();
    return 0;
}
