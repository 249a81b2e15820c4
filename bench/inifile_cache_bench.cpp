// Reading one value of a 200-key ini file: the radix-tree cache against the no-cache back-end,
// which scans the file on every read. Both run in one program; the last line gives how many
// times faster the cached read is.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "nv_inifile.h"

namespace {

const int kKeys = 200;

std::string g_path;
std::string g_keys[kKeys];

bool MakeFile()
{
    const char* base = getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/nvbench.XXXXXX";
    if (!mkdtemp(dir.data())) return false;
    g_path = dir + "/bench.ini";
    FILE* f = fopen(g_path.c_str(), "w");
    if (!f) return false;
    fprintf(f, "; benchmark file\r\n[General]\r\n");
    for (int i = 0; i < kKeys; ++i) {
        g_keys[i] = "Key" + std::to_string(i);
        fprintf(f, "%s = value number %d\r\n", g_keys[i].c_str(), i);
    }
    fclose(f);
    return true;
}

void RemoveFile()
{
    std::string dir = g_path.substr(0, g_path.rfind('/'));
    remove(g_path.c_str());
    remove(dir.c_str());
}

void ReadValues(benchmark::State& state, int backend)
{
    if (NV_InifileConfigure(NV_INIFILE_MODE_BACKEND, backend) != 0) {
        state.SkipWithError("back-end not available");
        return;
    }
    char buf[64];
    int i = 0;
    for (auto _ : state) {
        int n = NV_InifileGetString("General", g_keys[i].c_str(), "", buf, sizeof buf,
                                    g_path.c_str());
        benchmark::DoNotOptimize(n);
        if (n == 0) {
            state.SkipWithError("value not found");
            break;
        }
        i = (i + 1) % kKeys;
    }
    state.SetItemsProcessed(state.iterations());
    NV_InifileCacheClear();
}

void BM_IniGetString_NoCache(benchmark::State& state) { ReadValues(state, 1); }
void BM_IniGetString_Cache(benchmark::State& state) { ReadValues(state, 2); }

BENCHMARK(BM_IniGetString_NoCache);
BENCHMARK(BM_IniGetString_Cache);

// Keeps the time per read of every benchmark so that the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                perRead_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Ratio() const
    {
        auto nocache = perRead_.find("BM_IniGetString_NoCache");
        auto cache = perRead_.find("BM_IniGetString_Cache");
        if (nocache == perRead_.end() || cache == perRead_.end() || cache->second <= 0) return;
        printf("cached NV_InifileGetString on a %d-key file: %.1f times faster than no-cache "
               "(%.0f ns against %.0f ns per read)\n",
               kKeys, nocache->second / cache->second, cache->second, nocache->second);
    }

private:
    std::map<std::string, double> perRead_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!MakeFile()) {
        fprintf(stderr, "cannot create the benchmark's ini file\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Ratio();
    RemoveFile();
    benchmark::Shutdown();
    return 0;
}
