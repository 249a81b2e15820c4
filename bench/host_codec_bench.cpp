// host_codec_bench - the L0503 module's host request build and answer split beside a floor
// that does only what every build must do, measured in the same run.
//
//   BuildAndSplit:  the credit sale's (code 48) 0200 built by the module's builder (the routing's
//                   default build: the builder inputs, the field builders, the log record in
//                   preparation) and the host simulator's approving 0210 split by the module's
//                   answer parser (SplitReceivedAnswer), one of each per iteration. The sale's
//                   request goes through the module's dispatcher first (ObtemParametro), so the
//                   context holds the card-protection settings a sale of a real installation has
//                   (a request without "TCRIP:" settings known as "no enciphered card data"): no
//                   build writes an audit record.
//   BuildFloor:     the floor of a build and split: the same fields packed from ready values
//                   (fixed fields padded, LLVAR/LLLVAR prefixed, the bitmap in hexadecimal) and
//                   the same 0210 unpacked into (pointer, length) slots by bit (the minimal
//                   codec), plus the work every build must do besides: bit 124's read of the
//                   company's terminal file through the ini cache (its identity check against
//                   the disk and its cache lookup), bit 7's UTC time (the clock and the civil
//                   date arithmetic) and bit 3's read of the IATA environment variable. The end
//                   prints both sides and module / floor (goal 0.5).
//   BuildAndSplitTrustingIniCache, BuildFloorTrustingIniCache: the module and the floor with the
//                   ini cache trusting its copies, which shows what the file status per build (bit
//                   124's terminal file) costs on each side.
//   MinimalCodec, MinimalCodecAndStatx: the minimal codec alone and with one bare statx of the
//                   terminal file (informative).
//   BuildAndSplitTrustingPlusStatx, IniReadChecked, IniReadTrustingPlusStatx: where the time
//                   of the ini check goes (informative; see each).
// Each restores the transaction's state the build reads (context, log record and complement in
// preparation) before each iteration, so that the copy costs the same on every side. Run by hand:
// build/bench/host_codec_bench.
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

#include "base_directory.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "host_answer.h"
#include "host_sim.h"
#include "nv_inifile.h"
#include "module_traits.h"
#include "nv_memory.h"
#include "nv_time.h"
#include "module_config.h"
#include "pos_message.h"
#include "request_routing.h"
#include "server_core.h"
#include "transaction_context.h"
#include "transaction_dispatcher.h"
#include "transaction_log_record.h"
#include "transaction_services.h"

namespace {

constexpr size_t kMessageRoom = 4096;

struct Snapshot {
    TransactionContext context;
    uint8_t log[kLogRecordSize];
    uint8_t complement[kLogComplementSize];
};
Snapshot g_snapshot;
std::string g_scratch;
uint8_t g_internalCode = 0;
std::vector<uint8_t> g_answer;

// The fields of the request as they travel, with their definitions (the baseline's input).
struct Field {
    hostsim::FieldDef def;
    std::string value;
};
std::string g_header, g_mti;
std::vector<Field> g_fields;

char* Table(const std::string& record)
{
    char* t = static_cast<char*>(NV_MemMalloc(record.size() + 2));
    std::memcpy(t, record.c_str(), record.size() + 1);
    t[record.size() + 1] = '\0';
    return t;
}

void Restore()
{
    Context() = g_snapshot.context;
    std::memcpy(Module().logRecord[0], g_snapshot.log, kLogRecordSize);
    std::memcpy(Module().logComplement[0], g_snapshot.complement, kLogComplementSize);
}

uint16_t g_buildResult = 0;

uint16_t ModuleBuild(uint8_t* out)
{
    uint16_t length = 0;
    g_buildResult = Routing().buildHostRequest(g_internalCode, nullptr, out, kMessageRoom, &length);
    return g_buildResult == 0 ? length : 0;
}

int ModuleSplit()
{
    HostAnswerWork& w = HostAnswer();
    std::memcpy(w.received, g_answer.data(), g_answer.size());
    w.receivedLength = uint16_t(g_answer.size());
    return SplitReceivedAnswer();
}

// An establishment with a credit issuer, its card range, a Terminal record allowing the sale and
// an Acquirer record with the NII; the sale's request run through its credit service.
bool SetUp(std::string* why)
{
    char dir[] = "/tmp/host_codec_bench_XXXXXX";
    if (!mkdtemp(dir) || SetBaseDirectory(dir) != NV_SUCCESS) return *why = "no scratch directory", false;
    g_scratch = dir;
    ResetModuleForTest(CorvanetL0503Traits());
    InitEstablishmentTable();
    CompanyTableEntry* e = PrepareNewEstablishment("EMP00001");
    if (!e) return *why = "no establishment", false;
    Establishments().count += 1;
    e->state = kEstabOpen;
    std::string terminal(kTerminalRecordWidth, '0');
    terminal[44] = '1';
    for (size_t at = 211; at < 355; at += 24) std::memcpy(&terminal[at], "000000000001999999999999", 24);
    e->tables.terminal = Table(terminal);
    std::string issuer(kIssuerRecordWidth, '0');
    std::memcpy(&issuer[0], "07", 2);
    issuer[26] = issuer[27] = issuer[43] = '1';  // track 2 captured
    e->tables.issuers = Table(issuer);
    e->tables.issuerCount = 1;
    std::string range = "4111110000000000411111999999999907";
    range.resize(kRangeRecordWidth, '0');
    e->tables.ranges = Table(range);
    e->tables.rangeCount = 1;
    std::string acquirer(kAcquirerRecordWidth, '0');
    std::memcpy(&acquirer[80], "000050", 6);
    e->tables.acquirers = Table(acquirer);
    e->tables.acquirerCount = 1;
    // The company record: the module's block is the merchant code of bit 42.
    auto* record = static_cast<uint8_t*>(NV_MemMalloc(kCompanyRecordSize));
    std::memset(record, 0, kCompanyRecordSize);
    const int moduleId = CorvanetL0503Traits().moduleId;
    std::memcpy(record + kCompanyRecordModuleBlocksOffset + kCompanyRecordModuleBlockStride * size_t(moduleId),
                "123456789012345", kCompanyRecordModuleBlockSize);
    e->companyRecord = record;
    SetCurrentEstablishment(0);

    CorvanetModule& m = Module();
    const char* fields[] = {"000000012345", "4111111111111111=29121010000000000000", "00", "0", ""};
    size_t at = kPosHeaderSize;
    std::memset(m.exchange.request, 0, sizeof m.exchange.request);
    StoreLe16(m.exchange.request, 768);
    m.exchange.request[kPosHdrType] = kPosMsgTransaction;
    m.exchange.request[kPosHdrTransactionCode] = 48;
    std::memcpy(m.exchange.request + kPosHdrTerminalId, "TERM0001", 8);
    std::memcpy(m.exchange.request + kPosHdrCompanyCode, "EMP00001", 8);
    for (const char* f : fields) {
        std::memcpy(m.exchange.request + at, f, std::strlen(f) + 1);
        at += std::strlen(f) + 1;
    }
    StoreLe16(m.exchange.request + kPosVariableLengthOffset, uint16_t(at - kPosHeaderSize));
    m.exchange.requestLength = at;
    ClearTransactionContext();
    char text[kRefusalTextSize] = "", code[3] = "";
    g_internalCode = 48;
    // Through the dispatcher, as the module takes a request: the general fields and the
    // card-protection settings first, then the credit service.
    if (ObtemParametro(text, code, &g_internalCode) != 1)
        return *why = std::string("the credit service refused the sale: ") + text, false;
    // The log record in preparation as the request road starts it.
    TransactionLogRecord log = {};
    DecodeLogRecord(m.logRecord[0], &log);
    SetLogText(log.terminalId, sizeof log.terminalId, "TERM0001");
    SetLogText(log.company, sizeof log.company, "EMP00001");
    SetLogText(log.terminalNumber, sizeof log.terminalNumber, "001");
    log.code = g_internalCode;
    log.moduleId = uint8_t(moduleId);
    log.interfaceVersion = 768;
    EncodeLogRecord(log, m.logRecord[0]);
    g_snapshot.context = Context();
    std::memcpy(g_snapshot.log, m.logRecord[0], kLogRecordSize);
    std::memcpy(g_snapshot.complement, m.logComplement[0], kLogComplementSize);

    // Two builds from the same state give the same bytes (else the loop would measure drift).
    uint8_t first[kMessageRoom], second[kMessageRoom];
    const uint16_t n1 = ModuleBuild(first);
    Restore();
    const uint16_t n2 = ModuleBuild(second);
    if (n1 == 0 || n1 != n2 || std::memcmp(first, second, n1) != 0) {
        *why = "the build is not repeatable (result " + std::to_string(g_buildResult) + "): " + std::to_string(n1) + " / " + std::to_string(n2) + " bytes\n" +
               std::string(reinterpret_cast<char*>(first), n1) + "\n" + std::string(reinterpret_cast<char*>(second), n2);
        return false;
    }

    hostsim::IsoMessage request;
    if (!hostsim::ParseIso(first, n1, &request, why)) return false;
    g_header = request.header;
    g_mti = request.mti;
    for (const auto& [bit, value] : request.fields) g_fields.push_back({hostsim::FieldDefinition(bit), value});
    hostsim::Frame frame;
    frame.routing = "00000000";
    hostsim::Rule approve;
    uint32_t reference = 1;
    const hostsim::Answer answer = hostsim::BuildAnswer(request, frame, approve, &reference);
    std::string wire;
    if (!hostsim::BuildIso(answer.message, &wire, why)) return false;
    g_answer.assign(wire.begin(), wire.end());
    if (ModuleSplit() != 1) return *why = "the module does not split the answer", false;
    std::printf("request %u bytes (%zu fields), answer %zu bytes\n", unsigned(n1), g_fields.size(), g_answer.size());
    return true;
}

// ----- the minimal codec ------------------------------------------------------------------------

size_t Pack(uint8_t* out)
{
    size_t at = 0;
    std::memcpy(out, g_header.data(), g_header.size());
    at += g_header.size();
    std::memcpy(out + at, g_mti.data(), 4);
    at += 4;
    uint8_t bitmap[16] = {0x80};
    for (const Field& f : g_fields) bitmap[(f.def.bit - 1) / 8] |= uint8_t(0x80 >> ((f.def.bit - 1) % 8));
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        out[at++] = uint8_t(kHex[bitmap[i] >> 4]);
        out[at++] = uint8_t(kHex[bitmap[i] & 15]);
    }
    for (const Field& f : g_fields) {
        const size_t n = f.value.size();
        if (f.def.kind == hostsim::FieldKind::LLVar || f.def.kind == hostsim::FieldKind::LLLVar) {
            if (f.def.kind == hostsim::FieldKind::LLLVar) out[at++] = uint8_t('0' + n / 100);
            out[at++] = uint8_t('0' + n / 10 % 10);
            out[at++] = uint8_t('0' + n % 10);
            std::memcpy(out + at, f.value.data(), n);
            at += n;
        } else {
            const size_t width = hostsim::FixedWireLength(f.def);
            const size_t take = std::min(n, width);
            if (f.def.type == hostsim::DataType::Numeric) {
                std::memset(out + at, '0', width - take);
                std::memcpy(out + at + width - take, f.value.data(), take);
            } else {
                std::memcpy(out + at, f.value.data(), take);
                std::memset(out + at + take, ' ', width - take);
            }
            at += width;
        }
    }
    return at;
}

struct Slot {
    const uint8_t* data;
    uint16_t length;
};

int HexValue(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The answer's definitions by bit, looked up once.
hostsim::FieldDef g_answerDefs[129];

bool Unpack(const uint8_t* m, size_t length, Slot slots[129])
{
    size_t at = g_header.size() + 4;
    uint8_t bitmap[16] = {};
    int bytes = 8;
    for (int i = 0; i < bytes; ++i) {
        if (at + 2 > length) return false;
        const int hi = HexValue(m[at]), lo = HexValue(m[at + 1]);
        if (hi < 0 || lo < 0) return false;
        bitmap[i] = uint8_t(hi << 4 | lo);
        at += 2;
        if (i == 0 && (bitmap[0] & 0x80)) bytes = 16;
    }
    for (int bit = 2; bit <= 8 * bytes; ++bit) {
        if (!(bitmap[(bit - 1) / 8] & (0x80 >> ((bit - 1) % 8)))) continue;
        const hostsim::FieldDef& d = g_answerDefs[bit];
        size_t n;
        if (d.kind == hostsim::FieldKind::LLVar || d.kind == hostsim::FieldKind::LLLVar) {
            const size_t digits = d.kind == hostsim::FieldKind::LLVar ? 2 : 3;
            if (at + digits > length) return false;
            n = 0;
            for (size_t i = 0; i < digits; ++i) n = n * 10 + size_t(m[at + i] - '0');
            at += digits;
        } else {
            n = hostsim::FixedWireLength(d);
        }
        if (at + n > length) return false;
        slots[bit] = {m + at, uint16_t(n)};
        at += n;
    }
    return at == length;
}

// ----- benchmarks --------------------------------------------------------------------------------

void BM_BuildAndSplit(benchmark::State& state)
{
    uint8_t out[kMessageRoom];
    for (auto _ : state) {
        Restore();
        const uint16_t n = ModuleBuild(out);
        const int split = ModuleSplit();
        if (n == 0 || split != 1) {
            state.SkipWithError("build or split failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

// The company's terminal file, the one file a build asks about: as the builder names it (the
// built-in path the ini layer resolves) and as a plain path.
char g_terminalBuiltIn[512];
std::string g_terminalFile;

// What every build must do besides packing and unpacking: bit 124's read of the terminal file
// through the ini cache (identity check and lookup), bit 7's UTC time from the clock, bit 3's
// environment read.
void RequiredWork()
{
    char serial[64];
    NV_InifileGetString("TERM0001", "NumeroSeriePinPad", " ", serial, sizeof serial, g_terminalBuiltIn);
    benchmark::DoNotOptimize(serial);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    NV_DATETIME now;
    NV_DateTimeFromUtcSeconds(&now, ts.tv_sec);
    benchmark::DoNotOptimize(now);
    benchmark::DoNotOptimize(std::getenv("IATA"));
}

void BareStatx()
{
    struct statx st;
    benchmark::DoNotOptimize(statx(AT_FDCWD, g_terminalFile.c_str(), AT_STATX_SYNC_AS_STAT, STATX_ALL, &st));
}

// The minimal codec's pack and unpack, after `extra` (when given) each iteration.
void MinimalCodecLoop(benchmark::State& state, void (*extra)())
{
    uint8_t out[kMessageRoom];
    static Slot slots[129];
    for (auto _ : state) {
        Restore();
        if (extra) extra();
        const size_t n = Pack(out);
        benchmark::DoNotOptimize(out);
        std::memset(slots, 0, sizeof slots);
        if (n == 0 || !Unpack(g_answer.data(), g_answer.size(), slots)) {
            state.SkipWithError("pack or unpack failed");
            break;
        }
        benchmark::DoNotOptimize(slots);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MinimalCodec(benchmark::State& state) { MinimalCodecLoop(state, nullptr); }
void BM_BuildFloor(benchmark::State& state) { MinimalCodecLoop(state, RequiredWork); }
void BM_MinimalCodecAndStatx(benchmark::State& state) { MinimalCodecLoop(state, BareStatx); }

// The floor with the ini cache trusting its copies: beside BM_BuildFloor, what the identity check
// costs inside the floor, to set beside what it costs inside the build (BM_BuildAndSplit against
// BM_BuildAndSplitTrustingIniCache). Informative.
void BM_BuildFloorTrustingIniCache(benchmark::State& state)
{
    NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 1);
    MinimalCodecLoop(state, RequiredWork);
    NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 255);
}

// The same with the ini cache trusting its copies: what the build and split cost besides the
// one file status per build that the cache's change detection takes (bit 124 reads the
// company's terminal file). Informative only; the ratio above is the module's as it runs.
void BM_BuildAndSplitTrustingIniCache(benchmark::State& state)
{
    NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 1);
    BM_BuildAndSplit(state);
    NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 255);
}

// The module with the ini cache trusting its copies and one bare statx of the terminal file per
// iteration in place of the cache's check: the best the build and split can do while one file
// status per build is taken. Informative: set beside BM_BuildAndSplit it shows what the check
// costs beyond its statx; beside BM_BuildAndSplitTrustingIniCache, what a statx costs the build.
void BM_BuildAndSplitTrustingPlusStatx(benchmark::State& state)
{
    NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 1);
    uint8_t out[kMessageRoom];
    for (auto _ : state) {
        Restore();
        BareStatx();
        const uint16_t n = ModuleBuild(out);
        const int split = ModuleSplit();
        if (n == 0 || split != 1) {
            state.SkipWithError("build or split failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 255);
    state.SetItemsProcessed(state.iterations());
}

// One checked read of a file that exists (the identity is then built from its status), against
// the same read trusting the cached copy plus one bare statx of the file: the check's own cost
// beyond the statx.
std::string g_existingFile;

void ExistingFileRead(benchmark::State& state, bool bareStatx)
{
    char value[64];
    for (auto _ : state) {
        if (bareStatx) {
            struct statx st;
            benchmark::DoNotOptimize(statx(AT_FDCWD, g_existingFile.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st));
        }
        NV_InifileGetString("TERM0001", "serial", "", value, sizeof value, g_existingFile.c_str());
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_IniReadChecked(benchmark::State& state) { ExistingFileRead(state, false); }

void BM_IniReadTrustingPlusStatx(benchmark::State& state)
{
    NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 1);
    ExistingFileRead(state, true);
    NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 255);
}

BENCHMARK(BM_BuildAndSplit)->Repetitions(3);
BENCHMARK(BM_BuildFloor)->Repetitions(3);
BENCHMARK(BM_BuildAndSplitTrustingIniCache)->Repetitions(3);
BENCHMARK(BM_BuildFloorTrustingIniCache)->Repetitions(3);
BENCHMARK(BM_MinimalCodec)->Repetitions(3);
BENCHMARK(BM_MinimalCodecAndStatx)->Repetitions(3);
BENCHMARK(BM_BuildAndSplitTrustingPlusStatx)->Repetitions(3);
BENCHMARK(BM_IniReadChecked)->Repetitions(3);
BENCHMARK(BM_IniReadTrustingPlusStatx)->Repetitions(3);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates_[r.run_name.function_name].push_back(it->second.value);
        }
    }
    void PrintRatio() const
    {
        const double module = Median("BM_BuildAndSplit"), floor = Median("BM_BuildFloor");
        if (module > 0 && floor > 0)
            std::printf("\nrequest build + answer split: %.0f per second (%.0f ns; one core); floor (minimal codec, "
                        "ini identity check and lookup, bit 7's clock, bit 3's environment read): %.0f per second "
                        "(%.0f ns): ratio build + split / floor %.3f (goal 0.5%s)\n",
                        module, 1e9 / module, floor, 1e9 / floor, module / floor, module / floor >= 0.5 ? " met" : " missed");
        const double minimal = Median("BM_MinimalCodec");
        if (module > 0 && minimal > 0)
            std::printf("minimal codec alone: %.0f per second, ratio build + split / minimal codec %.3f\n", minimal,
                        module / minimal);
        const double statx = Median("BM_MinimalCodecAndStatx");
        if (module > 0 && statx > 0)
            std::printf("minimal codec + one bare statx: %.0f per second, ratio %.3f\n", statx, module / statx);
        const double trusting = Median("BM_BuildAndSplitTrustingIniCache");
        if (trusting > 0 && minimal > 0)
            std::printf("without the ini file status per build: %.0f per second, ratio to the minimal codec %.3f\n",
                        trusting, trusting / minimal);
        const double floorTrusting = Median("BM_BuildFloorTrustingIniCache");
        if (trusting > 0 && module > 0 && floorTrusting > 0 && floor > 0)
            std::printf("the ini identity check (its statx and the steps around it): %.0f ns inside the build, "
                        "%.0f ns inside the floor\n",
                        1e9 / module - 1e9 / trusting, 1e9 / floor - 1e9 / floorTrusting);
        const double bare = Median("BM_BuildAndSplitTrustingPlusStatx");
        if (bare > 0 && module > 0)
            std::printf("with one bare statx in place of the ini check: %.0f per second (the check costs %.0f ns "
                        "beyond its statx)\n",
                        bare, 1e9 / module - 1e9 / bare);
        const double checked = Median("BM_IniReadChecked"), plusStatx = Median("BM_IniReadTrustingPlusStatx");
        if (checked > 0 && plusStatx > 0)
            std::printf("one checked ini read of an existing file: %.0f ns, trusting read + bare statx: %.0f ns\n",
                        1e9 / checked, 1e9 / plusStatx);
    }

private:
    double Median(const std::string& name) const
    {
        auto it = rates_.find(name);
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
    // The builder's consistency prints go to standard output: none is expected, none is timed.
    std::string why;
    if (!SetUp(&why)) {
        std::fprintf(stderr, "host_codec_bench: %s\n", why.c_str());
        return 1;
    }
    for (int bit = 1; bit <= 128; ++bit) g_answerDefs[bit] = hostsim::FieldDefinition(bit);
    g_terminalFile = "./config/empresas/EMP00001/terminais.ini";  // the base directory is current
    // As bit 124 names it. An installation has no such file until terminals are given serial
    // numbers: the builds and the floor check the same missing file.
    if (!ConfigFilePath(g_terminalBuiltIn, sizeof g_terminalBuiltIn, "config/empresas/EMP00001/terminais.ini")) {
        std::fprintf(stderr, "host_codec_bench: no path for the terminal file\n");
        return 1;
    }
    g_existingFile = g_scratch + "/existing.ini";
    if (FILE* f = std::fopen(g_existingFile.c_str(), "w")) {
        std::fputs("[TERM0001]\nserial=PP0000000001\n", f);
        std::fclose(f);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(g_scratch, ignored);
    return 0;
}
