// msgqueue_bench - message queues between two processes, side by side in the same run with the
// platform's mailslot alone and with bare AF_UNIX datagram sockets (a socketpair, and a socket
// bound to a path that the writer connects to, the shape of a mailslot).
//
//   Throughput: a forked writer sends messages as fast as it can; the measured process reads
//   them (messages per second of the reader).
//   RoundTrip:  the measured process sends a message, a forked echo process reads it and sends it
//   back on a second queue (time per iteration = one round trip).
//
// Both for 100-byte and 2500-byte messages; at the end the ratios queue / bare socket are
// printed (the goal for throughput is at least 0.90 of the socket bound to a path, which has the
// same receive-queue limit as the queue's own; a socketpair has none).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "nv_ipc.h"
#include "nv_msgqueue.h"

namespace {

constexpr unsigned kFlags = NV_MSGQUEUE_MAILSLOT | NV_MSGQUEUE_FRAMED;
int gQueueNumber = 0;

std::string NextName(const char* what)
{
    char name[64];
    std::snprintf(name, sizeof name, "bench/%s.%d.%d", what, static_cast<int>(getpid()), ++gQueueNumber);
    return name;
}

void StopChild(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A byte over a pipe: "the child is ready".
struct Ready {
    int fds[2] = {-1, -1};
    Ready() { (void)!pipe(fds); }
    ~Ready()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void Give() { (void)!write(fds[1], "r", 1); }
    bool Take()
    {
        char c;
        return read(fds[0], &c, 1) == 1;
    }
};

// ---- queue ---------------------------------------------------------------------------------

void BM_QueueThroughput(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::string name = NextName("tp");
    NV_MSGQUEUE* rd = nullptr;
    if (NV_MsgQueueCreate(&rd, name.c_str(), kFlags) != NV_OK) {
        state.SkipWithError("create failed");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        NV_MSGQUEUE* wr = nullptr;
        if (NV_MsgQueueOpen(&wr, name.c_str(), kFlags) != NV_OK) _exit(1);
        std::vector<unsigned char> msg(size, 'q');
        while (NV_MsgQueueWrite(&wr, msg.data(), msg.size()) == NV_OK) {
        }
        _exit(2);
    }
    std::vector<unsigned char> buf(size + 16);
    for (auto _ : state) {
        size_t len = 0;
        if (NV_MsgQueueRead(&rd, buf.data(), buf.size(), &len) != NV_OK || len != size) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    StopChild(pid);
    NV_MsgQueueClose(&rd);
}

void BM_QueueRoundTrip(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::string back = NextName("back"), fwd = NextName("fwd");
    NV_MSGQUEUE* rd = nullptr;
    if (NV_MsgQueueCreate(&rd, back.c_str(), kFlags) != NV_OK) {
        state.SkipWithError("create failed");
        return;
    }
    Ready ready;
    pid_t pid = fork();
    if (pid == 0) {
        NV_MSGQUEUE *in = nullptr, *out = nullptr;
        if (NV_MsgQueueCreate(&in, fwd.c_str(), kFlags) != NV_OK) _exit(1);
        if (NV_MsgQueueOpen(&out, back.c_str(), kFlags) != NV_OK) _exit(1);
        ready.Give();
        std::vector<unsigned char> buf(size + 16);
        for (;;) {
            size_t len = 0;
            if (NV_MsgQueueRead(&in, buf.data(), buf.size(), &len) != NV_OK) _exit(2);
            if (NV_MsgQueueWrite(&out, buf.data(), len) != NV_OK) _exit(3);
        }
    }
    NV_MSGQUEUE* wr = nullptr;
    if (!ready.Take() || NV_MsgQueueOpen(&wr, fwd.c_str(), kFlags) != NV_OK) {
        state.SkipWithError("echo process did not start");
        StopChild(pid);
        NV_MsgQueueClose(&rd);
        return;
    }
    std::vector<unsigned char> msg(size, 'r'), buf(size + 16);
    for (auto _ : state) {
        size_t len = 0;
        if (NV_MsgQueueWrite(&wr, msg.data(), msg.size()) != NV_OK ||
            NV_MsgQueueRead(&rd, buf.data(), buf.size(), &len) != NV_OK || len != size) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    StopChild(pid);
    NV_MsgQueueClose(&wr);
    NV_MsgQueueClose(&rd);
}

// ---- the platform's mailslot alone (what the queue stands on) ----------------------------------

void BM_MailslotThroughput(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::string name = NextName("ms");
    NV_MAILSLOT rd;
    if (NV_MailslotCreate(&rd, name.c_str(), 0) != 0) {
        state.SkipWithError("create failed");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        NV_MAILSLOT wr;
        if (NV_MailslotOpen(&wr, name.c_str(), 0) != 0) _exit(1);
        std::vector<unsigned char> msg(size, 'q');
        while (NV_MailslotWrite(&wr, msg.data(), msg.size()) == static_cast<ssize_t>(size)) {
        }
        _exit(2);
    }
    std::vector<unsigned char> buf(NV_MAILSLOT_MAX_MESSAGE);
    for (auto _ : state) {
        NV_IPC_MSGINFO info;
        int rc;
        do {
            rc = NV_MailslotRead(&rd, buf.data(), buf.size(), 0, nullptr, &info);
        } while (rc == -ETIMEDOUT);
        if (rc != 0 || info.length != size) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    StopChild(pid);
    NV_MailslotClose(&rd);
}

// ---- bare sockets ------------------------------------------------------------------------------
// Arg 1 picks the kind: 0 a socketpair; 1 a datagram socket bound to a path that the writer
// connects to, as a mailslot writer does (the reader is not connected back). The kernel limits the queue of a receiver that is not
// connected back to its sender (net.unix.max_dgram_qlen datagrams, 10 by default); a socketpair
// has no such limit, which is what sets the two apart under a writer that floods.

std::string gSocketDir;
sockaddr_un gChildAddr;  // named pair: where the measured process sends to the child

// Makes the two ends: sv[0] for the measured process, sv[1] for the child. A named pair is two
// sockets bound to paths; the child's is connected to the measured one's (as a mailslot writer
// is to its reader), and the measured process sends to the child with sendto.
bool MakePair(bool named, int sv[2])
{
    if (!named) return socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) == 0;
    sockaddr_un a[2] = {};
    for (int i = 0; i < 2; ++i) {
        a[i].sun_family = AF_UNIX;
        std::snprintf(a[i].sun_path, sizeof a[i].sun_path, "%s/bare.%d", gSocketDir.c_str(), i);
        unlink(a[i].sun_path);
        sv[i] = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sv[i] < 0 || bind(sv[i], reinterpret_cast<sockaddr*>(&a[i]), sizeof a[i]) != 0) return false;
    }
    gChildAddr = a[1];
    return connect(sv[1], reinterpret_cast<sockaddr*>(&a[0]), sizeof a[0]) == 0;
}

ssize_t SendToChild(bool named, int fd, const void* data, size_t len)
{
    if (!named) return send(fd, data, len, 0);
    return sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&gChildAddr), sizeof gChildAddr);
}

void BM_SocketThroughput(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    int sv[2] = {-1, -1};
    if (!MakePair(state.range(1) != 0, sv)) {
        state.SkipWithError("socket set-up failed");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        std::vector<unsigned char> msg(size, 'q');
        while (send(sv[1], msg.data(), msg.size(), 0) == static_cast<ssize_t>(size)) {
        }
        _exit(2);
    }
    close(sv[1]);
    std::vector<unsigned char> buf(size + 16);
    for (auto _ : state) {
        if (recv(sv[0], buf.data(), buf.size(), 0) != static_cast<ssize_t>(size)) {
            state.SkipWithError("recv failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    StopChild(pid);
    close(sv[0]);
}

void BM_SocketRoundTrip(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    int sv[2] = {-1, -1};
    if (!MakePair(state.range(1) != 0, sv)) {
        state.SkipWithError("socket set-up failed");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        std::vector<unsigned char> buf(size + 16);
        for (;;) {
            ssize_t n = recv(sv[1], buf.data(), buf.size(), 0);
            if (n < 0 || send(sv[1], buf.data(), static_cast<size_t>(n), 0) != n) _exit(2);
        }
    }
    close(sv[1]);
    const bool named = state.range(1) != 0;
    std::vector<unsigned char> msg(size, 'r'), buf(size + 16);
    for (auto _ : state) {
        if (SendToChild(named, sv[0], msg.data(), msg.size()) != static_cast<ssize_t>(size) ||
            recv(sv[0], buf.data(), buf.size(), 0) != static_cast<ssize_t>(size)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    StopChild(pid);
    close(sv[0]);
}

// Every benchmark runs three times; the ratios use the medians (the machine may be busy).
BENCHMARK(BM_QueueThroughput)->Arg(100)->Arg(2500)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_MailslotThroughput)->Arg(100)->Arg(2500)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_SocketThroughput)->ArgsProduct({{100, 2500}, {0, 1}})->UseRealTime()->Repetitions(3);
BENCHMARK(BM_QueueRoundTrip)->Arg(100)->Arg(2500)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_SocketRoundTrip)->ArgsProduct({{100, 2500}, {0, 1}})->UseRealTime()->Repetitions(3);

// The console output, and the messages per second of every run for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates_[r.run_name.function_name + "/" + r.run_name.args].push_back(it->second.value);
        }
    }

    void PrintRatios() const
    {
        struct Row {
            const char* kind;
            bool goal;
        } rows[] = {{"Throughput", true}, {"RoundTrip", false}};
        std::printf("\nqueue / bare socket, messages per second (medians):\n");
        for (const Row& row : rows) {
            for (int size : {100, 2500}) {
                std::string tail = std::string(row.kind) + "/" + std::to_string(size);
                double q = Median("BM_Queue" + tail);
                double pair = Median("BM_Socket" + tail + "/0");
                double named = Median("BM_Socket" + tail + "/1");
                if (q <= 0 || pair <= 0 || named <= 0) continue;
                std::printf("  %-10s %4d bytes: queue %9.0f  socketpair %9.0f (ratio %.2f)  named socket %9.0f (ratio %.2f%s)\n",
                            row.kind, size, q, pair, q / pair, named, q / named,
                            row.goal ? (q / named >= 0.9 ? ", goal 0.90 met" : ", goal 0.90 missed") : "");
            }
        }
        // Where a shortfall lies: in the platform's mailslot (credentials, waits) or above it
        // (framing, parts, buffers).
        for (int size : {100, 2500}) {
            std::string tail = "Throughput/" + std::to_string(size);
            double q = Median("BM_Queue" + tail), ms = Median("BM_Mailslot" + tail);
            double named = Median("BM_Socket" + tail + "/1");
            if (q <= 0 || ms <= 0 || named <= 0) continue;
            std::printf("  %-10s %4d bytes: mailslot alone %9.0f (ratio to the named socket %.2f, queue to mailslot %.2f)\n",
                        "Throughput", size, ms, ms / named, q / ms);
        }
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
    // Repetitions of different benchmarks interleave, so that a busy spell of the machine does
    // not fall on one side of a comparison only (a flag on the command line still wins).
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    argc = n;
    argv = args.data();
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    char tmpl[] = "/tmp/nvbench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = std::string(tmpl) + "/tmp/ipc";
    NV_IpcSetEndpointDir(dir.c_str());
    gSocketDir = tmpl;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
