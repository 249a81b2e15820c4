// credit_sale_bench - credit sales per second through the real module and the simulators, side
// by side in the same run with bare queue round trips of the same sizes.
//
//   CreditSale/tmpfs:0/terminals:1:   a fresh installation (tarvo_install) on the disk
//                   (/var/tmp), the L0503 module and the host simulator (approving) as child
//                   processes; this process plays the core (coresim) and sends code-48 sales one
//                   after the other, each waiting for its reply (time per iteration = one sale:
//                   request, host request, host answer, log, reply).
//   CreditSale/tmpfs:1/terminals:1:   the same with the installation, its transaction log
//                   included, on tmpfs (/dev/shm).
//   CreditSale/.../terminals:8:   eight terminals with a sale each in flight, each sending its
//                   next sale when its reply arrives (time per iteration = time between replies:
//                   the module's throughput).
//                   After each run, in its log directory, the same number of rounds of the bare
//                   syncs that a sale's records require (DiskFloor): floor / sale compares the
//                   time of those syncs with the time per sale (between replies).
//   CreditSale/.../strace:1:   on tmpfs with 1 and with 8 terminals, the module started under
//                   strace (-f -ttt): the system calls the module (all its threads) makes
//                   between the first timed request and the last reply, per sale and by kind,
//                   beside the floor the sale's required work sets (kSystemCallFloor below; the
//                   trace is kept at $CREDIT_SALE_BENCH_TRACE when that is set). Skipped, with a
//                   line saying so, when strace is not installed (apt-get install strace); the
//                   times of these runs are strace's, not the module's.
//   CreditSale/.../strace:2:   the same tracing only the futex calls, with their stacks
//                   (strace -k --seccomp-bpf: the other calls are not stopped, so the locks keep
//                   close to their untraced timing): the futex calls per sale, those on the words
//                   of contended mutexes (whose waiters slept and had to be woken), and among
//                   them those on the module mutex: the wake-ups beyond the hand-offs between
//                   threads (the host answer's, between the link's threads).
//   CreditSale/.../strace:3:   the module untraced while perf (when installed and allowed) counts
//                   its system calls and futex calls from the kernel's trace points: the totals
//                   per sale with the locks at their untraced timing (strace, stopping the module
//                   on every call, stretches the critical sections and so the waits on locks).
//   Every untraced run also counts the module's context switches per sale (all its threads,
//   voluntary and preempted, from /proc/<pid>/task/*/status).
//   CreditSale/tmpfs:0/terminals:8 runs five times; its ratio to the sync floor is the median.
//   CREDIT_SALE_BENCH_BASELINE=<another build of tvocorvanetl0503> adds runs of that program on
//                   tmpfs with 1 and 8 terminals (three each, beside three more of this one), so
//                   that context switches per sale are compared in the same run on the same
//                   machine, and five runs of each program on disk with 8 terminals, taking turns,
//                   so that their ratios to the sync floor are compared too.
//   BareRoundTrip:  the same request and reply sizes through two message queues and a forked
//                   echo process (time per iteration = one round trip).
//   StartUp:        the module program started on an installation on tmpfs, with the core and
//                   host simulators already running, until its registration (code 254) reaches
//                   the core; then stopped (not timed) and started again.
//   BareStart:      the floor of a start: this program started again as a bare process that opens
//                   a message queue and sends one message, until the message arrives.
//
// One run of a fixed number of iterations each; at the end, for each place of the log and count of
// terminals, the sales per second, the context switches per sale, the ratio round trip / sale, the p50 and p99 latency of a sale
// and what it adds to a bare round trip, the floor that the required syncs set and the ratio
// floor / sale, the module's CPU per sale (all its threads) against the time between replies and
// against the cost of a bare system call on the machine; then a summary of the measures side by
// side with their ratios. Run by hand: build/bench/credit_sale_bench.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core_sim.h"
#include "nv_msgqueue.h"

namespace {

// Iterations of each sale and round-trip benchmark: 300, or CREDIT_SALE_BENCH_ITERATIONS (for a
// run long enough to profile).
int IterationsFromEnvironment()
{
    const char* text = std::getenv("CREDIT_SALE_BENCH_ITERATIONS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 300;
}
const int kIterations = IterationsFromEnvironment();
constexpr int kStarts = 20;
constexpr int kTerminals = 8;  // sales in flight at once, each from its own terminal
constexpr int kDiskRuns = 5;   // runs on disk with 8 terminals (their median is compared with the floor)
constexpr char kStartEchoFlag[] = "--start-echo";
size_t g_requestSize = 0;
size_t g_replySize = 0;
// Seconds per iteration of the bare round trips, one sample an iteration.
std::vector<double> g_roundTripSamples;
// Seconds from the start of a process to its first message: the module's registration, a bare
// process's message.
std::vector<double> g_startSamples;
std::vector<double> g_bareStartSamples;
std::string g_self;  // this program's path, for the bare starts

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}
double Mean(const std::vector<double>& v)
{
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& cwd, const std::string& log)
{
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (chdir(cwd.c_str()) != 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::vector<uint8_t> SaleRequest(int terminal)
{
    coresim::RequestHeader h;
    h.type = 1;
    h.code = 48;
    h.company = "DEMO0001";
    char id[16], number[8];
    std::snprintf(id, sizeof id, "TERM%04d", (terminal + 1) % 10000);
    std::snprintf(number, sizeof number, "%03d", (terminal + 1) % 1000);
    h.terminalId = id;
    h.terminalNumber = number;
    return coresim::BuildRequest(h, {"000000012345", "4111111111111111=3012101", "00", "0", ""});
}

// Waits for the reply to a sale (code 48), skipping registrations; *terminal gets the index of
// the terminal it answers (from its terminal id "TERMnnnn").
bool AwaitSaleReply(coresim::CoreSim& sim, size_t* length, int* terminal = nullptr)
{
    for (;;) {
        coresim::Event ev;
        if (sim.Receive(&ev, 30000) != NV_OK) return false;
        if (ev.kind == coresim::EventKind::Reply && ev.data.size() > 14 && ev.data[5] == 48) {
            *length = ev.data.size() - 2;
            if (terminal) *terminal = std::atoi(std::string(ev.data.begin() + 10, ev.data.begin() + 14).c_str()) - 1;
            return ev.data[4] == 0;
        }
    }
}

// The syncs that the stored records of one sale require, as bare calls of the same sizes in the
// directory of the transaction log: the insertion writes the complement (324 bytes) and the main
// record (214) at the end of their day files, each flushed; the answer rewrites both in place,
// each flushed; the receipt row for reprint commits one write-ahead transaction of three pages
// (24-byte frame header and 4096-byte page each) with one flush. Returns the seconds of `sales`
// such rounds, or a negative value when a file cannot be written.
double DiskFloor(const std::string& dir, int sales)
{
    const std::string mainName = dir + "/floor_main", extName = dir + "/floor_ext", walName = dir + "/floor_wal";
    const int main = open(mainName.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const int ext = open(extName.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const int wal = open(walName.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    constexpr size_t kMain = 214, kExt = 324, kFrameHead = 24, kPage = 4096, kWalPages = 500;
    std::vector<char> bytes(kFrameHead + kPage, 'f');
    bool ok = main >= 0 && ext >= 0 && wal >= 0;
    off_t walAt = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; ok && i < sales; ++i) {
        const off_t mainAt = off_t(i) * off_t(kMain), extAt = off_t(i) * off_t(kExt);
        ok = pwrite(ext, bytes.data(), kExt, extAt) == ssize_t(kExt) && fdatasync(ext) == 0 &&
             pwrite(main, bytes.data(), kMain, mainAt) == ssize_t(kMain) && fdatasync(main) == 0 &&
             pwrite(ext, bytes.data(), kExt, extAt) == ssize_t(kExt) && fdatasync(ext) == 0 &&
             pwrite(main, bytes.data(), kMain, mainAt) == ssize_t(kMain) && fdatasync(main) == 0;
        for (int page = 0; ok && page < 3; ++page) {
            ok = pwrite(wal, bytes.data(), bytes.size(), walAt) == ssize_t(bytes.size());
            walAt += off_t(bytes.size());
        }
        ok = ok && fdatasync(wal) == 0;
        if (walAt >= off_t(kWalPages * bytes.size())) walAt = 0;  // the checkpoint starts the file again
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int fd : {main, ext, wal})
        if (fd >= 0) close(fd);
    unlink(mainName.c_str());
    unlink(extName.c_str());
    unlink(walName.c_str());
    return ok ? seconds : -1;
}

// The system calls a credit sale (code 48, one terminal) requires: 4 queue calls, 4 audit
// writes, the log insertion (lock pair, 2 fstat to find the ends of the day files, 2 pwrite, 2
// fdatasync), the read of the record for the answer (lock pair, 2 pread), its rewrite (lock pair,
// 2 pwrite, 2 fdatasync), one statx of the company's terminal file for bit 124, and the receipt
// row's write-ahead commit together with the hand-off of the host answer between the link's
// threads (16, as SQLite and the link make them, for a receipt committed alone: the receipts of
// answers that arrive together share one commit, so with several terminals a sale can take
// fewer).
constexpr int kSystemCallFloor = 4 + 4 + (2 + 2 + 2 + 2) + (2 + 2) + (2 + 2 + 2) + 1 + 16;
static_assert(kSystemCallFloor == 43);

// strace's path, or empty when it is not installed.
// A program's path by PATH, or empty when it is not installed.
std::string FindProgram(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

double WallSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// The system calls an strace -f -ttt output file shows entered between two wall-clock times:
// one per line that starts a call (the "<... resumed>" halves, signals and exits not counted).
// Negative when the file cannot be read. *mutexFutexCalls gets the futex calls on the words of
// mutexes: the words that some thread waited on as a contended lock (the C library's lock waits
// with the value 2), waits and wake-ups alike; the other futex calls are the hand-offs through
// condition variables and semaphores. When the trace holds stacks (strace -k), *moduleMutexCalls
// gets those on the word whose calls come from the module mutex's holder (a ModuleMutexHold
// frame); else -1.
long CountTracedCalls(const std::string& file, double from, double to, std::map<std::string, long>* byName,
                      long* mutexFutexCalls, long* moduleMutexCalls)
{
    std::ifstream in(file);
    if (!in) return -1;
    long count = 0;
    struct FutexWord {
        long calls = 0;  // in the window
        bool lockWait = false;
        bool moduleMutex = false;
    };
    std::map<std::string, FutexWord> futexWords;
    std::map<std::string, std::string> unfinished;  // by thread: the word of its futex call under way
    FutexWord* stackOf = nullptr;                   // the call the stack lines that follow belong to
    bool stacks = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(" > ", 0) == 0) {
            stacks = true;
            if (stackOf && line.find("ModuleMutexHold") != std::string::npos) stackOf->moduleMutex = true;
            continue;
        }
        stackOf = nullptr;
        const std::string thread = line.substr(0, line.find(' '));
        if (line.find("<... futex resumed>") != std::string::npos) {
            const auto it = unfinished.find(thread);
            if (it != unfinished.end()) {
                stackOf = &futexWords[it->second];
                unfinished.erase(it);
            }
            continue;
        }
        if (const size_t at = line.find(" futex(0x"); at != std::string::npos) {
            const size_t comma = line.find(',', at);
            if (comma != std::string::npos) {
                const std::string word = line.substr(at + 7, comma - at - 7);
                stackOf = &futexWords[word];
                if (line.find("<unfinished ...>") != std::string::npos) {
                    unfinished[thread] = word;
                    stackOf = nullptr;  // its stack comes with the resumed half
                }
            }
        }
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        char* end = nullptr;
        const double at = std::strtod(line.c_str() + space + 1, &end);
        if (!end || *end != ' ' || at < from || at > to) continue;
        const char* call = end + 1;
        if (std::strncmp(call, "<...", 4) == 0 || call[0] == '+' || call[0] == '-') continue;
        ++count;
        const char* paren = std::strchr(call, '(');
        const std::string name = paren ? std::string(call, size_t(paren - call)) : std::string(call);
        ++(*byName)[name];
        if (name != "futex") continue;
        // futex(0xADDRESS, OPERATION, VALUE, ...
        const char* comma = std::strchr(paren, ',');
        if (!comma) continue;
        FutexWord& word = futexWords[std::string(paren + 1, size_t(comma - paren - 1))];
        ++word.calls;
        if (std::strncmp(comma, ", FUTEX_WAIT_PRIVATE, 2,", 24) == 0) word.lockWait = true;
    }
    *mutexFutexCalls = 0;
    *moduleMutexCalls = stacks ? 0 : -1;
    for (const auto& [address, word] : futexWords) {
        if (word.lockWait) *mutexFutexCalls += word.calls;
        if (stacks && word.moduleMutex) *moduleMutexCalls += word.calls;
    }
    return count;
}

// The traced module: strace's only child.
pid_t TracedChild(pid_t tracer)
{
    const std::string children = "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(children);
        long pid = 0;
        if (in >> pid && pid > 0) return pid_t(pid);
        usleep(10000);
    }
    return -1;
}

// Stops the module under strace (the module first, so that strace writes all and exits).
void StopTraced(pid_t tracer)
{
    if (tracer <= 0) return;
    const pid_t module = TracedChild(tracer);
    if (module > 0) kill(module, SIGTERM);
    for (int i = 0; i < 250; ++i) {
        int status;
        if (waitpid(tracer, &status, WNOHANG) == tracer) return;
        usleep(20000);
    }
    if (module > 0) kill(module, SIGKILL);
    Stop(tracer);
}

// Calls fn with the /proc directory of each thread of a process; false when the process's
// threads cannot be listed.
template <typename Fn>
bool ForEachTask(pid_t pid, Fn fn)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) return false;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') fn(tasks + "/" + e->d_name);
    closedir(d);
    return true;
}

// Seconds of CPU a process has used so far, all its threads (the scheduler's nanosecond account
// of each thread); negative when it cannot be read.
double ProcessCpuSeconds(pid_t pid)
{
    double total = 0;
    const bool listed = ForEachTask(pid, [&](const std::string& task) {
        std::ifstream in(task + "/schedstat");
        unsigned long long ns = 0;
        if (in >> ns) total += double(ns) * 1e-9;
    });
    return listed ? total : -1;
}

// Context switches of a process so far, all its threads: voluntary (a thread went to sleep: a
// lock, a queue, a sync) and not (it was preempted). {-1, -1} when they cannot be read.
struct Switches {
    long voluntary = -1, involuntary = -1;
};
Switches ProcessSwitches(pid_t pid)
{
    Switches total{0, 0};
    const bool listed = ForEachTask(pid, [&](const std::string& task) {
        std::ifstream in(task + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total.voluntary += std::atol(line.c_str() + 24);
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total.involuntary += std::atol(line.c_str() + 27);
        }
    });
    return listed ? total : Switches();
}

// Seconds of one bare system call on this machine (getppid, which does no work): the unit in
// which the module's calls per sale cost.
double BareSystemCall()
{
    constexpr int kCalls = 200000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) (void)syscall(SYS_getppid);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kCalls;
}

// Samples of one run of BM_CreditSale.
struct SaleRun {
    std::vector<double> latency;   // seconds from a request to its reply
    std::vector<double> interval;  // seconds between one reply and the next (one iteration)
    double floorPerSale = 0;       // seconds of the required syncs of one sale, bare
    double moduleCpuPerSale = 0;   // seconds of the module's CPU (all threads) per sale
    double voluntaryPerSale = -1;  // the module's context switches per sale (all threads)
    double involuntaryPerSale = -1;
};
// The module program a run starts: this tree's, or the baseline named by
// CREDIT_SALE_BENCH_BASELINE (another build of the module, e.g. the main branch's, to compare in
// the same run on the same machine).
enum Program : int { kThisModule = 0, kBaselineModule = 1 };
// What a run traces: nothing, every system call (strace -f), or only futex calls (strace -f with
// a seccomp filter, so that the other calls run at full speed and the timing of the locks stays
// close to an untraced run).
// Or the module runs untraced while perf counts its system calls and its futex calls from the
// kernel's trace points (nothing stops: the locks keep their untraced timing).
enum Trace : int { kUntraced = 0, kAllCalls = 1, kFutexCalls = 2, kCountedCalls = 3 };
// Untraced runs by (program, place of the log, terminals in flight), one entry per repetition.
std::map<std::tuple<int, int, int>, std::vector<SaleRun>> g_sales;
// Traced runs by (what was traced, terminals): calls per sale (negative: not counted), by name,
// and why not.
struct TracedRun {
    double callsPerSale = -1;
    std::map<std::string, long> byName;  // over the whole traced window
    long mutexFutexCalls = 0;            // futex calls on contended mutexes (CountTracedCalls)
    long moduleMutexCalls = -1;          // those on the module mutex (-1: not told apart)
    long sales = 0;
    std::string note;
};
std::map<std::pair<int, int>, TracedRun> g_traced;
std::string g_baseline;  // CREDIT_SALE_BENCH_BASELINE

// Sales through the module with `inFlight` terminals, each sending its next sale as soon as its
// reply arrives; one iteration ends at each reply. With at most 8 terminals neither queue ever
// holds more messages than the kernel lets it queue, so this single thread never blocks on a
// write while the module waits for room in the reply queue.
void BM_CreditSale(benchmark::State& state)
{
    const int onTmpfs = int(state.range(0));
    const int inFlight = int(state.range(1));
    const int trace = int(state.range(2));
    const bool traced = trace != kUntraced;  // a run that counts calls, not one that times sales
    const bool straced = trace == kAllCalls || trace == kFutexCalls;
    const int programKind = int(state.range(3));
    const std::string program = programKind == kBaselineModule ? g_baseline : std::string(CORVANET_L0503_PROGRAM);
    const std::string counter = straced ? FindProgram("strace") : trace == kCountedCalls ? FindProgram("perf") : "";
    TracedRun* tracedRun = traced ? &g_traced[{trace, inFlight}] : nullptr;
    if (traced && counter.empty()) {
        tracedRun->note = straced ? "strace is not installed (apt-get install strace): not counted"
                                  : "perf is not installed (apt-get install linux-perf): not counted";
        state.SkipWithError(tracedRun->note.c_str());
        return;
    }
    const std::string& strace = counter;
    char dir[64];
    std::snprintf(dir, sizeof dir, "%s/tarvo_bench_XXXXXX", onTmpfs ? "/dev/shm" : "/var/tmp");
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string base = std::string(dir) + "/tarvo";
    const std::string env = base + "/etc/tarvo.env";
    if (std::system((std::string(TARVO_INSTALL_PATH) + " " + base + " >/dev/null").c_str()) != 0) {
        state.SkipWithError("tarvo_install failed");
        return;
    }
    std::ifstream in(env);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    const std::string traceFile = std::string(dir) + "/module.strace";
    std::vector<std::string> command = {program};
    if (trace == kAllCalls) command = {strace, "-f", "-ttt", "-qq", "-o", traceFile, program};
    if (trace == kFutexCalls)
        command = {strace, "-k", "-f", "-ttt", "-qq", "--seccomp-bpf", "-e", "trace=futex", "-o", traceFile, program};
    const pid_t module = Spawn(command, base, std::string(dir) + "/module.log");
    bool moduleStopped = false;
    const auto stopModule = [&] {
        if (moduleStopped) return;
        moduleStopped = true;
        if (straced) StopTraced(module);
        else Stop(module);
    };
    const pid_t host = Spawn({TARVO_HOST_SIM_PATH, "--base", base, "--network", "5", "--approve", "--quiet"}, base,
                             std::string(dir) + "/host.log");
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(base.c_str()) != 0) {
        state.SkipWithError("cannot enter the installation");
        stopModule();
        Stop(host);
        return;
    }
    {
        coresim::CoreSim sim;
        coresim::Config config;
        config.moduleId = 5;
        std::string why;
        bool ready = sim.Start(config, &why) == NV_OK && sim.OpenModuleQueue(30000) == NV_OK;
        for (int i = 0; ready && i < 10; ++i) {
            coresim::Event ev;
            if (sim.Receive(&ev, 30000) != NV_OK) ready = false;
            else if (ev.kind == coresim::EventKind::ControlOpen) break;
        }
        std::vector<std::vector<uint8_t>> requests;
        for (int t = 0; t < inFlight; ++t) requests.push_back(SaleRequest(t));
        g_requestSize = requests[0].size();
        size_t replySize = 0;
        // The first sale opens the establishment (its 0800 and the registrations come first).
        if (!ready || sim.SendRequest(requests[0].data(), requests[0].size()) != NV_OK ||
            !AwaitSaleReply(sim, &replySize)) {
            state.SkipWithError(("the module did not answer a sale " + why).c_str());
        } else {
            g_replySize = replySize;
            SaleRun scratch;
            SaleRun& run = traced ? scratch : g_sales[{programKind, onTmpfs, inFlight}].emplace_back();
            // perf attaches to the running module (all its threads) before the window opens.
            const std::string countFile = std::string(dir) + "/module.perf";
            pid_t perf = -1;
            if (trace == kCountedCalls) {
                perf = Spawn({counter, "stat", "-x", ",", "-o", countFile, "-e",
                              "raw_syscalls:sys_enter,syscalls:sys_enter_futex", "-p", std::to_string(module)},
                             base, std::string(dir) + "/perf.log");
                usleep(500000);
            }
            const double windowStart = WallSeconds();
            using Clock = std::chrono::steady_clock;
            std::vector<Clock::time_point> sent(static_cast<size_t>(inFlight));
            bool ok = true;
            for (int t = 0; ok && t < inFlight; ++t) {
                sent[size_t(t)] = Clock::now();
                ok = sim.SendRequest(requests[size_t(t)].data(), requests[size_t(t)].size()) == NV_OK;
            }
            Clock::time_point last = Clock::now();
            const double cpuBefore = ProcessCpuSeconds(module);
            const Switches switchesBefore = traced ? Switches() : ProcessSwitches(module);
            for (auto _ : state) {
                int t = -1;
                if (!ok || !AwaitSaleReply(sim, &replySize, &t) || t < 0 || t >= inFlight) {
                    state.SkipWithError("a sale was not approved");
                    break;
                }
                const Clock::time_point now = Clock::now();
                run.latency.push_back(std::chrono::duration<double>(now - sent[size_t(t)]).count());
                run.interval.push_back(std::chrono::duration<double>(now - last).count());
                last = now;
                sent[size_t(t)] = Clock::now();
                ok = sim.SendRequest(requests[size_t(t)].data(), requests[size_t(t)].size()) == NV_OK;
            }
            const double windowEnd = WallSeconds();
            const double cpuAfter = ProcessCpuSeconds(module);
            const Switches switchesAfter = traced ? Switches() : ProcessSwitches(module);
            if (!traced && switchesBefore.voluntary >= 0 && switchesAfter.voluntary >= 0 && !run.interval.empty()) {
                run.voluntaryPerSale = double(switchesAfter.voluntary - switchesBefore.voluntary) / double(run.interval.size());
                run.involuntaryPerSale =
                    double(switchesAfter.involuntary - switchesBefore.involuntary) / double(run.interval.size());
            }
            if (trace == kCountedCalls) {
                *tracedRun = TracedRun();
                kill(perf, SIGINT);
                waitpid(perf, nullptr, 0);
                // "count,unit,event,...": every call, then the futex calls.
                std::ifstream counts(countFile);
                std::string row;
                long all = -1;
                while (std::getline(counts, row)) {
                    const size_t comma = row.find(',');
                    if (comma == std::string::npos || row.empty() || row[0] == '#') continue;
                    const long n = std::atol(row.c_str());
                    if (row.find("raw_syscalls:sys_enter") != std::string::npos) all = n;
                    else if (row.find("syscalls:sys_enter_futex") != std::string::npos) tracedRun->byName["futex"] = n;
                }
                if (all >= 0 && !run.interval.empty()) {
                    tracedRun->sales = long(run.interval.size());
                    tracedRun->callsPerSale = double(all) / double(run.interval.size());
                } else
                    tracedRun->note = "perf counted nothing (see perf.log; counting needs root or perf_event_paranoid <= -1)";
                state.SetItemsProcessed(state.iterations());
            } else if (straced) {
                // Stopped first, so that strace has written every line of the window.
                stopModule();
                *tracedRun = TracedRun();
                const long calls = CountTracedCalls(traceFile, windowStart, windowEnd, &tracedRun->byName,
                                                    &tracedRun->mutexFutexCalls, &tracedRun->moduleMutexCalls);
                if (calls >= 0 && !run.interval.empty()) {
                    tracedRun->sales = long(run.interval.size());
                    tracedRun->callsPerSale = double(calls) / double(run.interval.size());
                } else
                    tracedRun->note = "the strace output could not be read";
                // CREDIT_SALE_BENCH_TRACE=path keeps a copy of the trace for a closer look.
                if (const char* keep = std::getenv("CREDIT_SALE_BENCH_TRACE"))
                    std::system(("cp " + traceFile + " '" + keep + "'").c_str());
                state.SetItemsProcessed(state.iterations());
                ok = false;
            } else if (cpuBefore >= 0 && cpuAfter >= cpuBefore && state.iterations() > 0)
                run.moduleCpuPerSale = (cpuAfter - cpuBefore) / double(state.iterations());
            // The sales still under way end before the module stops (not timed).
            for (int t = 0; ok && t < inFlight; ++t)
                if (!AwaitSaleReply(sim, &replySize)) break;
            if (!traced) {
                state.SetItemsProcessed(state.iterations());
                const double floor = DiskFloor(base + "/log", int(state.iterations()));
                if (floor > 0) run.floorPerSale = floor / double(state.iterations());
            }
        }
    }
    stopModule();
    Stop(host);
    (void)!chdir(cwd);
    std::system((std::string("rm -rf ") + dir).c_str());
}

void BM_BareRoundTrip(benchmark::State& state)
{
    constexpr unsigned kFlags = NV_MSGQUEUE_MAILSLOT | NV_MSGQUEUE_FRAMED;
    const size_t requestSize = g_requestSize ? g_requestSize : 80;
    const size_t replySize = g_replySize ? g_replySize : 330;
    char tmp[] = "/tmp/tarvo_rt_XXXXXX";
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || !mkdtemp(tmp) || chdir(tmp) != 0) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string back = "bench/back." + std::to_string(getpid());
    const std::string fwd = "bench/fwd." + std::to_string(getpid());
    NV_MSGQUEUE* rd = nullptr;
    if (NV_MsgQueueCreate(&rd, back.c_str(), kFlags) != NV_OK) {
        state.SkipWithError("create failed");
        return;
    }
    int ready[2];
    (void)!pipe(ready);
    const pid_t pid = fork();
    if (pid == 0) {
        NV_MSGQUEUE *inq = nullptr, *out = nullptr;
        if (NV_MsgQueueCreate(&inq, fwd.c_str(), kFlags) != NV_OK) _exit(1);
        if (NV_MsgQueueOpen(&out, back.c_str(), kFlags) != NV_OK) _exit(1);
        (void)!write(ready[1], "r", 1);
        std::vector<unsigned char> buf(4096), reply(replySize, 'a');
        for (;;) {
            size_t len = 0;
            if (NV_MsgQueueRead(&inq, buf.data(), buf.size(), &len) != NV_OK) _exit(2);
            if (NV_MsgQueueWrite(&out, reply.data(), reply.size()) != NV_OK) _exit(3);
        }
    }
    char c;
    NV_MSGQUEUE* wr = nullptr;
    if (read(ready[0], &c, 1) != 1 || NV_MsgQueueOpen(&wr, fwd.c_str(), kFlags) != NV_OK) {
        state.SkipWithError("echo process did not start");
    } else {
        std::vector<unsigned char> msg(requestSize, 'r'), buf(4096);
        g_roundTripSamples.clear();
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            size_t len = 0;
            if (NV_MsgQueueWrite(&wr, msg.data(), msg.size()) != NV_OK ||
                NV_MsgQueueRead(&rd, buf.data(), buf.size(), &len) != NV_OK) {
                state.SkipWithError("round trip failed");
                break;
            }
            g_roundTripSamples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        state.SetItemsProcessed(state.iterations());
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    NV_MsgQueueClose(&wr);
    NV_MsgQueueClose(&rd);
    close(ready[0]);
    close(ready[1]);
    (void)!chdir(cwd);  // the next benchmark starts where this one did
    std::system((std::string("rm -rf ") + tmp).c_str());
}

// An installation on tmpfs with the host simulator running, the environment of the module set
// and this process in the installation as the core simulator (the module not started yet).
struct Installation {
    std::string dir, base;
    pid_t host = -1;
    char cwd[4096] = {};
    bool Make(std::string* why)
    {
        char tmpl[] = "/dev/shm/tarvo_start_XXXXXX";
        if (!mkdtemp(tmpl)) return *why = "no temporary directory", false;
        dir = tmpl;
        base = dir + "/tarvo";
        if (std::system((std::string(TARVO_INSTALL_PATH) + " " + base + " >/dev/null").c_str()) != 0)
            return *why = "tarvo_install failed", false;
        std::ifstream in(base + "/etc/tarvo.env");
        std::string line;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
        }
        host = Spawn({TARVO_HOST_SIM_PATH, "--base", base, "--network", "5", "--approve"}, base, dir + "/host.log");
        if (!getcwd(cwd, sizeof cwd) || chdir(base.c_str()) != 0) return *why = "cannot enter the installation", false;
        return true;
    }
    ~Installation()
    {
        Stop(host);
        if (cwd[0]) (void)!chdir(cwd);
        if (!dir.empty()) std::system((std::string("rm -rf ") + dir).c_str());
    }
};

// Waits for the registration (a reply with code 254).
bool AwaitRegistration(coresim::CoreSim& sim)
{
    for (;;) {
        coresim::Event ev;
        if (sim.Receive(&ev, 30000) != NV_OK) return false;
        if (ev.kind == coresim::EventKind::Reply && ev.data.size() > 5 && ev.data[5] == 254) return true;
    }
}

void BM_StartUp(benchmark::State& state)
{
    Installation inst;
    std::string why;
    if (!inst.Make(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    coresim::CoreSim sim;
    coresim::Config config;
    config.moduleId = 5;
    if (sim.Start(config, &why) != NV_OK) {
        state.SkipWithError(("the core simulator did not start: " + why).c_str());
        return;
    }
    g_startSamples.clear();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t module = Spawn({CORVANET_L0503_PROGRAM}, inst.base, inst.dir + "/module.log");
        const bool registered = AwaitRegistration(sim);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        sim.CloseModuleQueue();
        Stop(module);
        state.ResumeTiming();
        if (!registered) {
            state.SkipWithError("the module did not register");
            break;
        }
        g_startSamples.push_back(seconds);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareStart(benchmark::State& state)
{
    constexpr unsigned kFlags = NV_MSGQUEUE_MAILSLOT | NV_MSGQUEUE_FRAMED;
    char tmp[] = "/dev/shm/tarvo_bs_XXXXXX";
    char cwd[4096];
    if (!mkdtemp(tmp) || !getcwd(cwd, sizeof cwd) || chdir(tmp) != 0) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string name = "bench/start." + std::to_string(getpid());
    NV_MSGQUEUE* rd = nullptr;
    if (NV_MsgQueueCreate(&rd, name.c_str(), kFlags) != NV_OK) {
        state.SkipWithError("create failed");
    } else {
        g_bareStartSamples.clear();
        std::vector<unsigned char> buf(4096);
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            const pid_t pid = Spawn({g_self, kStartEchoFlag, name}, tmp, "/dev/null");
            size_t len = 0;
            const bool arrived = NV_MsgQueueRead(&rd, buf.data(), buf.size(), &len) == NV_OK;
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.PauseTiming();
            waitpid(pid, nullptr, 0);
            state.ResumeTiming();
            if (!arrived) {
                state.SkipWithError("the bare process sent nothing");
                break;
            }
            g_bareStartSamples.push_back(seconds);
        }
        state.SetItemsProcessed(state.iterations());
        NV_MsgQueueClose(&rd);
    }
    (void)!chdir(cwd);
    std::system((std::string("rm -rf ") + tmp).c_str());
}

// The bare process of BareStart: opens the queue (the reader is there already) and sends one
// message of the registration's size.
int StartEcho(const char* name)
{
    NV_MSGQUEUE* wr = nullptr;
    if (NV_MsgQueueOpen(&wr, name, NV_MSGQUEUE_MAILSLOT | NV_MSGQUEUE_FRAMED) != NV_OK) return 1;
    std::vector<unsigned char> msg(36, 'r');
    const bool sent = NV_MsgQueueWrite(&wr, msg.data(), msg.size()) == NV_OK;
    NV_MsgQueueClose(&wr);
    return sent ? 0 : 1;
}

void SaleArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"tmpfs", "terminals", "strace", "baseline"})
        ->Iterations(kIterations)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
}
BENCHMARK(BM_CreditSale)
    ->Apply(SaleArgs)
    ->Args({0, 1, kUntraced, kThisModule})
    ->Args({1, 1, kUntraced, kThisModule})
    ->Args({1, kTerminals, kUntraced, kThisModule})
    ->Args({1, 1, kAllCalls, kThisModule})
    ->Args({1, kTerminals, kAllCalls, kThisModule})
    ->Args({1, 1, kFutexCalls, kThisModule})
    ->Args({1, kTerminals, kFutexCalls, kThisModule})
    ->Args({1, 1, kCountedCalls, kThisModule})
    ->Args({1, kTerminals, kCountedCalls, kThisModule});
// On disk with 8 terminals: five runs, the ratio to the sync floor taken over their median.
BENCHMARK(BM_CreditSale)->Apply(SaleArgs)->Args({0, kTerminals, kUntraced, kThisModule})->Repetitions(kDiskRuns);
BENCHMARK(BM_BareRoundTrip)->Iterations(kIterations)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StartUp)->Iterations(kStarts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareStart)->Iterations(kStarts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

double MedianOf(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The measures side by side, each with its ratio.
void PrintSummary()
{
    std::printf("\nsummary (8 terminals unless said):\n");
    const auto runsOf = [](int program, int tmpfs, int terminals) -> const std::vector<SaleRun>* {
        const auto it = g_sales.find({program, tmpfs, terminals});
        return it == g_sales.end() ? nullptr : &it->second;
    };
    const auto rateOf = [](const SaleRun& run) {
        const double interval = Mean(run.interval);
        return interval > 0 ? 1.0 / interval : 0;
    };
    if (const auto* tmpfs = runsOf(kThisModule, 1, kTerminals); tmpfs && !tmpfs->empty())
        std::printf("  sales per second on tmpfs: %.0f\n", rateOf(tmpfs->back()));
    for (int program : {kThisModule, kBaselineModule}) {
        const auto* disk = runsOf(program, 0, kTerminals);
        if (!disk || disk->empty()) continue;
        std::vector<double> rates, floors, ratios;
        for (const SaleRun& run : *disk) {
            if (rateOf(run) <= 0 || run.floorPerSale <= 0) continue;
            rates.push_back(rateOf(run));
            floors.push_back(1.0 / run.floorPerSale);
            ratios.push_back(rateOf(run) * run.floorPerSale);
        }
        if (!ratios.empty())
            std::printf("  sales per second on disk%s: %.0f, sync floor %.0f per second: ratio sales / floor %.3f "
                        "(median of %zu runs%s)\n",
                        program == kBaselineModule ? " (baseline module)" : "", MedianOf(rates), MedianOf(floors),
                        MedianOf(ratios), ratios.size(), program == kThisModule ? "; goal 0.75" : "");
    }
    for (int terminals : {1, kTerminals}) {
        if (const auto it = g_traced.find({kCountedCalls, terminals}); it != g_traced.end() && it->second.callsPerSale > 0)
            std::printf("  system calls per sale (perf, untraced timing), %d terminal%s: %.2f (futex %.2f); floor %d: "
                        "ratio floor / calls %.3f%s\n",
                        terminals, terminals == 1 ? "" : "s", it->second.callsPerSale,
                        double(it->second.byName.count("futex") ? it->second.byName.at("futex") : 0) /
                            double(it->second.sales),
                        kSystemCallFloor, kSystemCallFloor / it->second.callsPerSale,
                        terminals == kTerminals ? " (goal: calls <= 44)" : "");
        if (const auto it = g_traced.find({kAllCalls, terminals}); it != g_traced.end() && it->second.callsPerSale > 0)
            std::printf("  system calls per sale (strace), %d terminal%s: %.2f; floor %d: ratio floor / calls %.3f%s\n", terminals,
                        terminals == 1 ? "" : "s", it->second.callsPerSale, kSystemCallFloor,
                        kSystemCallFloor / it->second.callsPerSale,
                        terminals == kTerminals ? " (strace stretches the locks: see the count by perf)" : "");
        if (const auto it = g_traced.find({kFutexCalls, terminals}); it != g_traced.end() && it->second.callsPerSale >= 0) {
            const TracedRun& r = it->second;
            char moduleMutex[64] = "not told apart (no stacks in the trace)";
            if (r.moduleMutexCalls >= 0)
                std::snprintf(moduleMutex, sizeof moduleMutex, "%.2f", double(r.moduleMutexCalls) / double(r.sales));
            std::printf("  futex calls per sale, %d terminal%s: %.2f; on contended mutexes: %.2f; on the module mutex, "
                        "beyond the host answer's hand-off: %s%s\n",
                        terminals, terminals == 1 ? "" : "s", r.callsPerSale, double(r.mutexFutexCalls) / double(r.sales),
                        moduleMutex,
                        terminals == kTerminals ? " (goal <= 0.2)" : "");
        }
    }
    for (int tmpfs : {1, 0})
        for (int terminals : {1, kTerminals}) {
            const auto* mine = runsOf(kThisModule, tmpfs, terminals);
            if (!mine) continue;
            std::vector<double> switches;
            for (const SaleRun& run : *mine)
                if (run.voluntaryPerSale >= 0) switches.push_back(run.voluntaryPerSale + run.involuntaryPerSale);
            if (switches.empty()) continue;
            std::printf("  context switches per sale, %s, %d terminal%s: %.2f", tmpfs ? "tmpfs" : "disk", terminals,
                        terminals == 1 ? "" : "s", MedianOf(switches));
            std::vector<double> base;
            if (const auto* other = runsOf(kBaselineModule, tmpfs, terminals))
                for (const SaleRun& run : *other)
                    if (run.voluntaryPerSale >= 0) base.push_back(run.voluntaryPerSale + run.involuntaryPerSale);
            if (!base.empty())
                std::printf("; baseline module %.2f: ratio this / baseline %.3f", MedianOf(base),
                            MedianOf(switches) / MedianOf(base));
            std::printf("\n");
        }
    std::printf("  (set CREDIT_SALE_BENCH_BASELINE to another build of the module to compare in the same run)\n");
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], kStartEchoFlag) == 0) return StartEcho(argv[2]);
    signal(SIGPIPE, SIG_IGN);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) g_self.assign(self, size_t(n));
    if (const char* baseline = std::getenv("CREDIT_SALE_BENCH_BASELINE"); baseline && *baseline) {
        g_baseline = baseline;
        for (int terminals : {1, kTerminals})
            benchmark::RegisterBenchmark("BM_CreditSale", BM_CreditSale)
                ->Apply(SaleArgs)
                ->Args({1, terminals, kUntraced, kBaselineModule})
                ->Repetitions(3);
        benchmark::RegisterBenchmark("BM_CreditSale", BM_CreditSale)
            ->Apply(SaleArgs)
            ->Args({1, kTerminals, kUntraced, kThisModule})
            ->Repetitions(3);
        // On disk, the two programs take turns, so that a disk whose speed drifts during the run
        // weighs on both alike.
        for (int run = 0; run < kDiskRuns; ++run)
            for (int program : {kBaselineModule, kThisModule})
                benchmark::RegisterBenchmark("BM_CreditSale", BM_CreditSale)
                    ->Apply(SaleArgs)
                    ->Args({0, kTerminals, kUntraced, program});
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double bareStart = Mean(g_bareStartSamples), startUp = Mean(g_startSamples);
    if (bareStart > 0 && startUp > 0) {
        std::printf("\nstart-up to the registration: %.1f ms (p50 %.1f ms, p99 %.1f ms); bare process start to its "
                    "first message %.2f ms: ratio bare / module %.3f\n",
                    1e3 * startUp, 1e3 * Percentile(g_startSamples, 0.5), 1e3 * Percentile(g_startSamples, 0.99),
                    1e3 * bareStart, bareStart / startUp);
    }
    // System calls per sale, by kind, from the traced and counted runs.
    for (const auto& [key, traced] : g_traced) {
        const char* const kWhat[] = {"", "system calls", "futex calls", "system calls"};
        const char* const kHow[] = {"", "under strace", "under strace tracing futex only", "counted by perf"};
        const char* what = kWhat[key.first];
        if (traced.callsPerSale < 0) {
            std::printf("\n%s per credit sale (%s), %d terminal%s: not counted (%s)\n", what, kHow[key.first],
                        key.second, key.second == 1 ? "" : "s",
                        traced.note.empty() ? "the run failed" : traced.note.c_str());
            continue;
        }
        std::printf("\n%s per credit sale (module, all threads; tmpfs, %d terminal%s, %s): %.2f", what, key.second,
                    key.second == 1 ? "" : "s", kHow[key.first], traced.callsPerSale);
        if (key.first != kFutexCalls)
            std::printf("; floor %d; floor / count %.3f", kSystemCallFloor, double(kSystemCallFloor) / traced.callsPerSale);
        if (key.first != kCountedCalls)
            std::printf("; futex calls on contended mutexes (beyond the hand-offs between threads) %.2f",
                        double(traced.mutexFutexCalls) / double(traced.sales));
        if (traced.moduleMutexCalls >= 0)
            std::printf(", on the module mutex %.2f", double(traced.moduleMutexCalls) / double(traced.sales));
        std::printf("\n  by call, per sale:");
        for (const auto& [name, n] : traced.byName) std::printf(" %s %.2f", name.c_str(), double(n) / double(traced.sales));
        std::printf("\n");
    }
    const double roundTrip = Mean(g_roundTripSamples);
    if (roundTrip <= 0) {
        PrintSummary();
        return 0;
    }
    std::printf("\nbare round trips (%zu / %zu bytes): %.0f per second, p50 %.0f us, p99 %.0f us\n", g_requestSize,
                g_replySize, 1.0 / roundTrip, 1e6 * Percentile(g_roundTripSamples, 0.5),
                1e6 * Percentile(g_roundTripSamples, 0.99));
    const double systemCall = BareSystemCall();
    std::printf("a bare system call on this machine: %.2f us\n", 1e6 * systemCall);
    const char* const kPlaces[2] = {"log on disk (/var/tmp)", "log on tmpfs (/dev/shm)"};
    for (const auto& [key, runs] : g_sales) {
        const auto [programKind, onTmpfs, terminals] = key;
        for (size_t r = 0; r < runs.size(); ++r) {
            const SaleRun& run = runs[r];
            const double interval = Mean(run.interval);
            if (interval <= 0) continue;
            std::printf("credit sales%s, %s, %d terminal%s", programKind == kBaselineModule ? " (baseline module)" : "",
                        kPlaces[onTmpfs], terminals, terminals == 1 ? "" : "s");
            if (runs.size() > 1) std::printf(", run %zu", r + 1);
            std::printf(": %.0f per second (round trip / sale %.3f); latency p50 %.0f us, p99 %.0f us; added to a bare "
                        "round trip p50 %.0f us, p99 %.0f us\n",
                        1.0 / interval, roundTrip / interval, 1e6 * Percentile(run.latency, 0.5),
                        1e6 * Percentile(run.latency, 0.99),
                        1e6 * (Percentile(run.latency, 0.5) - Percentile(g_roundTripSamples, 0.5)),
                        1e6 * (Percentile(run.latency, 0.99) - Percentile(g_roundTripSamples, 0.99)));
            if (run.floorPerSale > 0)
                std::printf("  required syncs of a sale (5 fdatasync: log insert 2, rewrite 2, reprint commit 1), bare: "
                            "%.0f us, %.0f per second; floor / sale %.3f\n",
                            1e6 * run.floorPerSale, 1.0 / run.floorPerSale, run.floorPerSale / interval);
            // The handling of a request and of its answer runs under the module mutex, so the
            // module's CPU per sale close to the time between replies means the module is the limit.
            if (run.moduleCpuPerSale > 0)
                std::printf("  module CPU per sale (all threads): %.0f us, %.2f of the time between replies; "
                            "%.0f bare system calls' worth\n",
                            1e6 * run.moduleCpuPerSale, run.moduleCpuPerSale / interval,
                            run.moduleCpuPerSale / systemCall);
            if (run.voluntaryPerSale >= 0)
                std::printf("  context switches per sale (module, all threads): %.2f (voluntary %.2f, preempted %.2f)\n",
                            run.voluntaryPerSale + run.involuntaryPerSale, run.voluntaryPerSale,
                            run.involuntaryPerSale);
        }
    }
    PrintSummary();
    return 0;
}
