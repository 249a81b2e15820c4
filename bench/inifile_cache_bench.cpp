// Reading one value of a 200-key ini file: the radix-tree cache with the disk check on (the
// default: one statx per read) and off, and the no-cache back-end, which scans the file on every
// read, each beside a std::unordered_map lookup of the same keys copied into the same buffer (the
// floor of any in-memory cache). All run in one program; the last lines give the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <string>
#include <unordered_map>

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

// backend: 1 no-cache, 2 cache; checking: 1 trust the cached copy, 2 check the disk.
void ReadValues(benchmark::State& state, int backend, int checking)
{
    if (NV_InifileConfigure(NV_INIFILE_MODE_BACKEND, backend) != 0 ||
        (backend == 2 && NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, checking) != 0)) {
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
    NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 255);
    NV_InifileCacheClear();
}

void BM_IniGetString_NoCache(benchmark::State& state) { ReadValues(state, 1, 255); }
void BM_IniGetString_CacheCheckOn(benchmark::State& state) { ReadValues(state, 2, 2); }
void BM_IniGetString_CacheCheckOff(benchmark::State& state) { ReadValues(state, 2, 1); }

// The floor: "section/key" looked up in a hash map, the value copied out as the reads copy it.
void BM_UnorderedMap(benchmark::State& state)
{
    std::unordered_map<std::string, std::string> map;
    std::string names[kKeys];
    for (int i = 0; i < kKeys; ++i) {
        names[i] = "General/" + g_keys[i];
        map[names[i]] = "value number " + std::to_string(i);
    }
    char buf[64];
    int i = 0;
    for (auto _ : state) {
        auto it = map.find(names[i]);
        const size_t n = it == map.end() ? 0 : std::min(it->second.size(), sizeof buf - 1);
        if (n) std::memcpy(buf, it->second.data(), n);
        buf[n] = '\0';
        benchmark::DoNotOptimize(buf);
        i = (i + 1) % kKeys;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_IniGetString_NoCache);
BENCHMARK(BM_IniGetString_CacheCheckOn);
BENCHMARK(BM_IniGetString_CacheCheckOff);
BENCHMARK(BM_UnorderedMap);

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
        auto floor = perRead_.find("BM_UnorderedMap");
        if (floor == perRead_.end() || floor->second <= 0) return;
        printf("\nNV_InifileGetString on a %d-key file against std::unordered_map (%.0f ns per read):\n", kKeys,
               floor->second);
        for (const char* name : {"BM_IniGetString_CacheCheckOn", "BM_IniGetString_CacheCheckOff",
                                 "BM_IniGetString_NoCache"}) {
            auto it = perRead_.find(name);
            if (it == perRead_.end() || it->second <= 0) continue;
            printf("  %-30s %8.0f ns per read, ratio %.3f of the map\n", name + 3, it->second,
                   floor->second / it->second);
        }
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
