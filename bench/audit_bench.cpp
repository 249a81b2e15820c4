// audit_bench - the audit trail's record cost, beside its floors measured in the same run:
//
//   AuditCipherOneShot:     the cipher of one 356-byte record (a terminal reply's size) with the
//                           key schedules derived for the record, as each record once did.
//   AuditCipherKept:        the same record with the schedules of its time text kept from the
//                           previous record of that second (what the writer does now).
//   AuditRecord:            a whole record through the writer (masking, cipher, one write) into a
//                           file under $TMPDIR (default /tmp).
//   BareWrite:              a bare write of the same number of bytes to a file in the same place.
//
// At the end: records per second of each and the ratios kept / one-shot and record / bare write.
// Run by hand: build/bench/audit_bench.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "audit.h"
#include "audit_records.h"
#include "base_directory.h"
#include "module_identity.h"
#include "nv_crypto.h"
#include "scramblers.h"
#include "trace_routing.h"

namespace {

constexpr size_t kRecordSize = 356;
const uint8_t kTimeText[8] = {'1', '4', ':', '0', '7', ':', '0', '9'};
std::map<std::string, double> g_perSecond;  // best rate of each benchmark

ScramblerConstants Constants()
{
    return audittest::TestConstants(true);
}

std::vector<uint8_t> Record()
{
    std::vector<uint8_t> r(kRecordSize);
    for (size_t i = 0; i < r.size(); ++i) r[i] = uint8_t('A' + i % 26);
    return r;
}

template <typename Body>
void Timed(benchmark::State& state, const std::string& name, Body body)
{
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > 0) {
        const double rate = double(state.iterations()) / seconds;
        if (rate > g_perSecond[name]) g_perSecond[name] = rate;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AuditCipherOneShot(benchmark::State& state)
{
    const ScramblerConstants k = Constants();
    std::vector<uint8_t> r = Record();
    Timed(state, "AuditCipherOneShot", [&] {
        CipherAuditRecord(k, r.data(), r.size(), kTimeText);
        benchmark::DoNotOptimize(r.data());
    });
}

void BM_AuditCipherKept(benchmark::State& state)
{
    const ScramblerConstants k = Constants();
    std::vector<uint8_t> r = Record();
    AuditRecordKeys keys{};
    Timed(state, "AuditCipherKept", [&] {
        if (!AuditRecordKeysMatch(keys, kTimeText)) PrepareAuditRecordKeys(k, &keys, kTimeText);
        CipherAuditRecordWithKeys(k, keys, r.data(), r.size());
        benchmark::DoNotOptimize(r.data());
    });
    WipeAuditRecordKeys(&keys);
}

std::string TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/audit_bench_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// The audit is set up once for the process (its start-up runs once), in a tree removed by main.
std::string g_auditTree;

void BM_AuditRecord(benchmark::State& state)
{
    static const bool ready = [] {
        g_auditTree = TempDir();
        // The installation's paths are relative to the base directory, the process's current one.
        if (g_auditTree.empty() || SetBaseDirectory(g_auditTree.c_str()) != NV_SUCCESS) return false;
        SetModuleIdentity(5, "Corvanet");
        SetAuditScramblers(Constants());
        InitAudit();
        return *AuditCurrentFile() != '\0';
    }();
    if (!ready) {
        state.SkipWithError("the audit file did not open");
        return;
    }
    const std::vector<uint8_t> r = Record();
    TraceAuditPart part{};
    part.part.kind = kTracePartAudit;
    part.data = r.data();
    part.length = uint16_t(r.size());
    part.kind = '1';
    NV_RESULT rc = NV_SUCCESS;
    Timed(state, "AuditRecord", [&] {
        if (rc == NV_SUCCESS) rc = AuditFileTraceTarget(&part);
    });
    if (rc != NV_SUCCESS) {
        g_perSecond.erase("AuditRecord");
        state.SkipWithError(("a record was not written: " + std::to_string(rc)).c_str());
    }
}

void BM_BareWrite(benchmark::State& state)
{
    const std::string dir = TempDir();
    const int fd = dir.empty() ? -1 : open((dir + "/bare").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    const std::vector<uint8_t> r(kRecordSize + kAuditHeaderSize, 'b');
    bool ok = true;
    Timed(state, "BareWrite", [&] { ok = ok && write(fd, r.data(), r.size()) == ssize_t(r.size()); });
    if (!ok) state.SkipWithError("a write failed");
    close(fd);
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_AuditCipherOneShot)->Repetitions(3);
BENCHMARK(BM_AuditCipherKept)->Repetitions(3);
BENCHMARK(BM_AuditRecord)->Repetitions(3);
BENCHMARK(BM_BareWrite)->Repetitions(3);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    CloseAudit();
    if (!g_auditTree.empty()) std::filesystem::remove_all(g_auditTree);
    auto rate = [](const char* name) {
        auto it = g_perSecond.find(name);
        return it == g_perSecond.end() ? 0.0 : it->second;
    };
    std::printf("\nRecords per second (best of three runs):\n");
    for (const auto& [name, perSecond] : g_perSecond) std::printf("  %-20s %12.0f/s\n", name.c_str(), perSecond);
    auto ratio = [&](const char* a, const char* b) {
        const double x = rate(a), y = rate(b);
        if (x > 0 && y > 0) std::printf("  %s / %s: %.2f\n", a, b, x / y);
    };
    std::printf("Ratios:\n");
    ratio("AuditCipherKept", "AuditCipherOneShot");
    ratio("AuditRecord", "BareWrite");
    benchmark::Shutdown();
    return 0;
}
