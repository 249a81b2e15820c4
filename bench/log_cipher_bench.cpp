// log_cipher_bench - the transaction log's record writes and the payload cipher, each beside its
// floor measured in the same run:
//
//   LogInsert / BareAppendSync:    an insertion of a main record and its complement against two
//                                  bare pwrite + fdatasync pairs of the same sizes at the end of
//                                  two files (the syncs a log insert must make).
//   LogRewrite / BareRewriteSync:  the rewrite of one record and its complement in place against
//                                  the same bare writes at a fixed offset.
//   PayloadCipher / BareAesOfb:    the queue payload cipher as the module runs it (IpcEncryptPayload
//                                  after CemInit) against mbed TLS AES-256-OFB alone with its key
//                                  set once.
//
// The log lives in a temporary directory under $TMPDIR (default /tmp): run it once with TMPDIR on
// the disk the log uses in production and once on tmpfs. At the end the ratios subject / floor
// (medians of three runs) are printed. LOG_CIPHER_BENCH_ITERATIONS=n runs the log and sync
// benchmarks n iterations each (any number: a day file holds at most 89999 records, so the
// insertions go to a fresh log every kInsertsPerLog, set up outside the timing).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <mbedtls/aes.h>

#include "base_directory.h"
#include "ipc_cipher.h"
#include "module_identity.h"
#include "nbibllog.h"
#include "scramblers.h"

namespace {

constexpr int kMainSize = 214;
constexpr int kComplementSize = 512;
constexpr int kLinkOffset = 200;
constexpr int kFlagOffset = 199;
const char kCompany[] = "EMPRESA1";

std::string gDir;

// Insertions into one log before the next batch starts a fresh one (below the 89999 NSUs of a
// day file).
constexpr int64_t kInsertsPerLog = 80000;

// Iterations of the log and sync benchmarks: LOG_CIPHER_BENCH_ITERATIONS, or 0 (by time).
int64_t IterationsFromEnvironment()
{
    const char* text = std::getenv("LOG_CIPHER_BENCH_ITERATIONS");
    const long long n = text ? std::atoll(text) : 0;
    return n > 0 ? int64_t(n) : 0;
}
const int64_t kIterations = IterationsFromEnvironment();

int HasComplement(const void* main)
{
    return static_cast<const uint8_t*>(main)[kFlagOffset] == 'C';
}

// A log defined in a fresh directory of its own, so that every benchmark starts on empty files.
bool DefineLogIn(const std::string& dir)
{
    std::filesystem::create_directories(dir + "/config");
    std::filesystem::create_directories(dir + "/log");
    FILE* f = std::fopen((dir + "/config/conflog.ini").c_str(), "w");
    if (!f) return false;
    std::fclose(f);
    if (SetBaseDirectory(dir.c_str()) != NV_SUCCESS) return false;
    ResetTransactionLogForTest();
    ScramblerConstants k = {};
    k.permuteModulus = 97;
    k.digitPermuteModulus = 7;
    k.auditInitial = 0x5a;
    k.auditXor = 0x33;
    k.auditAdd = 0x11;
    k.ticketXor = 0x21;
    k.ticketAdd = 0x05;
    k.hostXor = 0x44;
    k.hostAdd = 0x09;
    k.digitXor = 3;
    k.digitAdd = 4;
    SetTransactionLogScramblers(k);
    return DefineEstruturaLogTarvo("dat", kMainSize, "005", kComplementSize, kLinkOffset, HasComplement, 5, 20, 20,
                                   8, 10) == 0;
}

void MakeRecords(std::vector<uint8_t>* main, std::vector<uint8_t>* complement)
{
    main->assign(kMainSize, ' ');
    complement->assign(kComplementSize, '.');
    std::memcpy(main->data() + 20, "4111111111111111    ", 20);
    (*main)[kFlagOffset] = 'C';
    std::memcpy(complement->data() + 8, "5555666677", 10);
}

std::string FreshDir(const char* what)
{
    static int n = 0;
    return gDir + "/" + what + std::to_string(++n);
}

void LogInsert(benchmark::State& state)
{
    std::string dir = FreshDir("insert");
    if (!DefineLogIn(dir)) {
        state.SkipWithError("log definition failed");
        return;
    }
    std::vector<uint8_t> main, complement;
    MakeRecords(&main, &complement);
    int64_t inLog = 0;
    for (auto _ : state) {
        if (inLog == kInsertsPerLog) {
            // The day file is nearly full: a fresh log, the old one removed (not timed).
            state.PauseTiming();
            ResetTransactionLogForTest();
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
            dir = FreshDir("insert");
            const bool defined = DefineLogIn(dir);
            inLog = 0;
            state.ResumeTiming();
            if (!defined) {
                state.SkipWithError("log definition failed");
                break;
            }
        }
        char nsu[7] = "";
        if (InsertTerminalLog(kCompany, main.data(), complement.data(), nullptr, kLogFieldNsuText, nsu, 0) != 0) {
            state.SkipWithError("insert failed");
            break;
        }
        ++inLog;
    }
    state.SetItemsProcessed(state.iterations());
    ResetTransactionLogForTest();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void LogRewrite(benchmark::State& state)
{
    if (!DefineLogIn(FreshDir("rewrite"))) {
        state.SkipWithError("log definition failed");
        return;
    }
    std::vector<uint8_t> main, complement;
    MakeRecords(&main, &complement);
    char nsu[7] = "";
    if (InsertTerminalLog(kCompany, main.data(), complement.data(), nullptr, kLogFieldNsuText, nsu, 0) != 0) {
        state.SkipWithError("insert failed");
        return;
    }
    for (auto _ : state) {
        main[60] ^= 1;
        if (WriteTerminalLog(kCompany, main.data(), complement.data(), nsu, nullptr) != 0) {
            state.SkipWithError("rewrite failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ResetTransactionLogForTest();
}

// The floor: the same bytes written with pwrite and made durable with fdatasync, main file then
// complement file; appended (insert) or at a fixed offset (rewrite).
void BareSync(benchmark::State& state, bool append)
{
    const std::string dir = FreshDir(append ? "bareappend" : "barerewrite");
    std::filesystem::create_directories(dir);
    const int mainFd = open((dir + "/main").c_str(), O_RDWR | O_CREAT, 0600);
    const int compFd = open((dir + "/comp").c_str(), O_RDWR | O_CREAT, 0600);
    std::vector<uint8_t> main, complement;
    MakeRecords(&main, &complement);
    int64_t n = 1;
    for (auto _ : state) {
        const int64_t at = append ? n++ : 1;
        if (pwrite(mainFd, main.data(), main.size(), at * kMainSize) != kMainSize || fdatasync(mainFd) != 0 ||
            pwrite(compFd, complement.data(), complement.size(), at * kComplementSize) != kComplementSize ||
            fdatasync(compFd) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(mainFd);
    close(compFd);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
void BareAppendSync(benchmark::State& state) { BareSync(state, true); }
void BareRewriteSync(benchmark::State& state) { BareSync(state, false); }

// The payload cipher as the module runs it: the key table derived by CemInit from a key file and
// the key variable (set up once, outside the timing), then IpcEncryptPayload on each buffer.
bool SetUpPayloadCipher(std::string* why)
{
    const std::string keyFile = gDir + "/ipccipher.key";
    IpcCipherKeys keys = {};
    std::snprintf(keys.keyEnvName, sizeof keys.keyEnvName, "%s", "BENCH_KEY_1");
    for (size_t i = 0; i < sizeof keys.keyMaterial; ++i) keys.keyMaterial[i] = uint8_t(i * 7 + 1);
    char text[256];
    if (FormatIpcCipherKeys(keys, text, sizeof text) != 0) return *why = "the key file cannot be formatted", false;
    const int fd = open(keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool written = fd >= 0 && write(fd, text, std::strlen(text)) == ssize_t(std::strlen(text));
    if (fd >= 0) close(fd);
    if (!written) return *why = "the key file cannot be written", false;
    setenv("BENCH_KEY_1", "bench-key-value-0123456789", 1);
    CemSetKeyFile(keyFile.c_str());
    char reason[320];
    if (CemInitWithReason(reason, sizeof reason) != CEM_OK) return *why = reason, false;
    return true;
}

void PayloadCipher(benchmark::State& state)
{
    std::string why;
    if (!SetUpPayloadCipher(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<uint8_t> buffer(size_t(state.range(0)), 0x41);
    for (auto _ : state) {
        IpcEncryptPayload(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BareAesOfb(benchmark::State& state)
{
    uint8_t key[32], iv0[16];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 7 + 1);
    std::memcpy(iv0, key, 16);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 256);
    std::vector<uint8_t> buffer(size_t(state.range(0)), 0x41);
    for (auto _ : state) {
        uint8_t iv[16];
        std::memcpy(iv, iv0, 16);
        size_t offset = 0;
        mbedtls_aes_crypt_ofb(&aes, buffer.size(), &offset, iv, buffer.data(), buffer.data());
        benchmark::DoNotOptimize(buffer.data());
    }
    mbedtls_aes_free(&aes);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// By time (1 s each), or LOG_CIPHER_BENCH_ITERATIONS iterations each.
void Timed(benchmark::internal::Benchmark* b)
{
    b->Repetitions(3)->UseRealTime();
    if (kIterations > 0) b->Iterations(kIterations);
    else b->MinTime(1.0);
}

BENCHMARK(LogInsert)->Apply(Timed);
BENCHMARK(BareAppendSync)->Apply(Timed);
BENCHMARK(LogRewrite)->Apply(Timed);
BENCHMARK(BareRewriteSync)->Apply(Timed);
BENCHMARK(PayloadCipher)->Arg(100)->Arg(2500)->Repetitions(3);
BENCHMARK(BareAesOfb)->Arg(100)->Arg(2500)->Repetitions(3);

// The console output, and the items per second of every run for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            std::string key = r.run_name.function_name;
            if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
            rates_[key].push_back(it->second.value);
        }
    }
    void PrintRatio(const std::string& subject, const std::string& floor) const
    {
        const double a = Median(subject), b = Median(floor);
        if (a <= 0 || b <= 0) {
            std::printf("  %-22s no measurement\n", subject.c_str());
            return;
        }
        std::printf("  %-22s %12.0f/s  %-22s %12.0f/s  ratio %.2f\n", subject.c_str(), a, floor.c_str(), b, a / b);
    }

private:
    double Median(const std::string& key) const
    {
        auto it = rates_.find(key);
        if (it == rates_.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/nvlogbench-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    gDir = buf.data();
    SetModuleIdentity(5, "Corvanet");
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (median of three runs; log files under %s):\n", gDir.c_str());
    reporter.PrintRatio("LogInsert", "BareAppendSync");
    reporter.PrintRatio("LogRewrite", "BareRewriteSync");
    reporter.PrintRatio("PayloadCipher/100", "BareAesOfb/100");
    reporter.PrintRatio("PayloadCipher/2500", "BareAesOfb/2500");
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
    return 0;
}
