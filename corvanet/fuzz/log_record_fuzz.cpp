// Fuzz target: the transaction log's day files as the module reads them back - a walk of the
// day (IniciaProcuraRegistroLog / LeProcuraRegistroLog), a read by NSU (ReadTerminalLog) and the
// decoding of the module's main and complement records - over files a damaged disk or another
// program may have left in any state.
//
// Input layout: byte 0 picks the file that changes (bit 0: the main file, else the complement
// file); bytes 1-2 its new length (16-bit little-endian, modulo twice the file's size plus 64);
// the rest is XORed over the file as the set-up wrote it (two records inserted), from its first
// byte, zero bytes beyond it. The other file keeps what the set-up wrote. Checks: every
// result is one the library documents; a walk ends; a record read back decodes and encodes to
// the very bytes read (the module rewrites records that way and must not change a byte it does
// not name).
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "audit_records.h"
#include "base_directory.h"
#include "corvanet_module.h"
#include "module_traits.h"
#include "nbibllog.h"
#include "transaction_log_record.h"
#include "nv_fuzz_check.h"

namespace {

const char kCompany[] = "EMP00001";
// The scratch installation is current only while an input runs: libFuzzer resolves its corpus
// paths against the directory it was started in.
char g_scratch[] = "/tmp/log_record_fuzz_XXXXXX";
char g_home[4096];
std::string g_mainFile, g_complementFile;
std::vector<uint8_t> g_mainBytes, g_complementBytes;
std::vector<std::string> g_nsus;  // of the records inserted at set-up, and one past them
char g_mmdd[5] = "";

void RemoveScratch()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_scratch, ignored);
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::vector<uint8_t> out(std::filesystem::file_size(path));
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || read(fd, out.data(), out.size()) != ssize_t(out.size())) Fail();
    close(fd);
    return out;
}

void Replace(const std::string& path, const uint8_t* data, size_t size)
{
    // In place: the library keeps the day's files open.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) Fail();
    if (size && write(fd, data, size) != ssize_t(size)) Fail();
    close(fd);
}

void InsertRecord(uint8_t code)
{
    TransactionLogRecord r = {};
    SetLogText(r.terminalId, sizeof r.terminalId, "TERM0001");
    r.state = kLogStateAnswered;
    r.code = code;
    SetLogText(r.processingCode, sizeof r.processingCode, "003000");
    SetLogText(r.amount, sizeof r.amount, "000000001000");
    r.moduleId = 5;
    SetLogText(r.company, sizeof r.company, kCompany);
    uint8_t main[kLogRecordSize], complement[kLogComplementSize];
    EncodeLogRecord(r, main);
    TransactionLogComplement c = {};
    SetLogText(c.issuerName, sizeof c.issuerName, "EMISSOR");
    EncodeLogComplement(c, complement);
    char nsu[7] = "";
    if (InsertTerminalLog(kCompany, main, LogRecordHasComplement(main) ? complement : nullptr, nullptr,
                          kLogFieldNsuText, nsu, 0) != 0)
        Fail();
    g_nsus.push_back(nsu);
}

// The day's main ("LOG_<MMDD>") and complement ("EXT_<MMDD>") files.
void FindDayFiles()
{
    for (const auto& f : std::filesystem::recursive_directory_iterator(g_scratch)) {
        if (!f.is_regular_file()) continue;
        const std::string name = f.path().filename().string();
        if (name.rfind("LOG_", 0) == 0) g_mainFile = f.path().string();
        if (name.rfind("EXT_", 0) == 0) g_complementFile = f.path().string();
    }
    if (g_mainFile.empty() || g_complementFile.empty()) Fail();
}

void RequireRoundTrip(const uint8_t* main, const uint8_t* complement)
{
    TransactionLogRecord r;
    DecodeLogRecord(main, &r);
    uint8_t again[kLogRecordSize];
    EncodeLogRecord(r, again);
    Require(std::memcmp(again, main, kLogRecordSize) == 0);
    if (!complement) return;
    TransactionLogComplement c;
    DecodeLogComplement(complement, &c);
    uint8_t againC[kLogComplementSize];
    EncodeLogComplement(c, againC);
    Require(std::memcmp(againC, complement, kLogComplementSize) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!getcwd(g_home, sizeof g_home) || !mkdtemp(g_scratch) || SetBaseDirectory(g_scratch) != NV_SUCCESS) Fail();
    atexit(RemoveScratch);
    if (chdir(g_scratch) != 0) Fail();
    ResetModuleForTest(CorvanetL0503Traits());
    ResetTransactionLogForTest();
    SetTransactionLogMirror(nullptr);
    SetTransactionLogScramblers(audittest::TestConstants(false));
    if (DefineModuleLog(5, kL0503LogTraits) != 0) Fail();
    InsertRecord(17);
    InsertRecord(16);
    FindDayFiles();
    char next[8];
    std::snprintf(next, sizeof next, "%06ld", std::strtol(g_nsus.back().c_str(), nullptr, 10) + 1);
    g_nsus.push_back(next);
    g_mainBytes = FileBytes(g_mainFile);
    g_complementBytes = FileBytes(g_complementFile);
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::snprintf(g_mmdd, sizeof g_mmdd, "%02d%02d", local.tm_mon + 1, local.tm_mday);
    if (chdir(g_home) != 0) Fail();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    if (chdir(g_scratch) != 0) Fail();
    const bool mainFile = (data[0] & 1) != 0;
    const std::vector<uint8_t>& original = mainFile ? g_mainBytes : g_complementBytes;
    std::vector<uint8_t> file(size_t(data[1] | data[2] << 8) % (2 * original.size() + 64), 0);
    if (!file.empty()) std::memcpy(file.data(), original.data(), std::min(file.size(), original.size()));
    for (size_t i = 3; i < size && i - 3 < file.size(); ++i) file[i - 3] ^= data[i];
    Replace(mainFile ? g_mainFile : g_complementFile, file.data(), file.size());
    const std::vector<uint8_t>& other = mainFile ? g_complementBytes : g_mainBytes;
    Replace(mainFile ? g_complementFile : g_mainFile, other.data(), other.size());

    uint8_t main[kLogRecordSize], complement[kLogComplementSize];
    LogSearchHandle* h = nullptr;
    if (IniciaProcuraRegistroLog(&h, g_mmdd, kCompany, 0) == 0) {
        Require(h != nullptr);
        // A walk reads each record at most once and a failed read moves on: it ends.
        const size_t bound = (file.size() + other.size()) / 16 + 8;
        size_t steps = 0;
        for (;; ++steps) {
            Require(steps <= bound);
            const int rc = LeProcuraRegistroLog(h, main, complement);
            Require(rc == 0 || rc == 1 || rc == 2);
            if (rc == 2 || (rc == 1 && !h->mainFile && !h->pending)) break;
            if (rc == 0) RequireRoundTrip(main, LogRecordHasComplement(main) ? complement : nullptr);
        }
        Require(FinalizaProcuraRegistroLog(&h) == 0 && h == nullptr);
    }
    for (const std::string& nsu : g_nsus) {
        const int rc = ReadTerminalLog(kCompany, main, complement, nsu.c_str(), g_mmdd);
        if (rc == 0) RequireRoundTrip(main, LogRecordHasComplement(main) ? complement : nullptr);
    }
    if (chdir(g_home) != 0) Fail();
    return 0;
}
