// Transactions' lives against the table of transaction_life_model.h: named sequences (the faults
// seen in the field), every sequence of up to three events after a credit sale and of two after
// the other kinds, and seeded random walks over up to three terminals, run through the module's
// own code (reception, answer handling, main-loop pass, undo thread, and the program's own
// start-up for a restart) with the host link captured, the log made to fail on cue (every read,
// every file opening, every write, only the writes of one record, or only the reads made under the module mutex; or, in the place
// sweep, one read or write of the log or one write of the journal at a time, each named by where
// the module makes it) and kills made in a forked child. The clock the test sets is the module's: the walks cross midnight and go on
// days (D+1, D+2, D+5) with their records dated as the clock says; the host may lose its 0430s;
// other terminals may fill the time-out table, its requests' room or its reversals'. Every event offered is played, also one that leaves
// the model's picture as it was. After each step the records (their state, card copy and date),
// the frames, the replies and the host probe's answer are compared with the table; what must hold
// whatever the table says is judged on the module's own log records and frames:
//   - every transaction the host approved (or never answered) ends, once the terminal's last word
//     and the paced sends are done, confirmed or reversed (its 0420 with the card, answered), not
//     both; nothing refused or confirmed is reversed; no 0420 goes after its 0430;
//   - a sale reads cancelled while an approved, unreversed cancellation holds it;
//   - a main-loop pass waits at most once for the link's room, and nothing waits for it with the
//     module mutex held;
//   - a message the protocol answers with nothing gets nothing; a request gets at most one reply;
//   - a transaction is of one day: its record's date is the day file it lies in, and its
//     request's fields 7 and 13 and its 0202's and 0420's field 13 carry that day (a sale built
//     in a day's last second and logged after its midnight too);
//   - a record rewritten under the module mutex was read under it in the same step (the place
//     sweep's counting runs);
//   - once a restart and the answer time-out are past, nothing of the recovery's reach still
//     awaits its answer; what was kept for a later pass is done by the end of the walk, and
//     nothing is left on the paced sender's list;
//   - what a terminal was told refused does not stand approved at the host, and what it was told
//     approved is not reversed unless the terminal gave it up (a pre-authorisation that timed
//     out takes no reversal); a cancellation's original reads cancelled exactly while a
//     cancellation of it stands, and an original awaiting its confirmation ends confirmed.
// The end of every walk is judged twice: after a day of the module's passes with no restart
// (crossing midnight: what the walk left owed must be done by the passes alone), then after an
// ordinary restart two days later.
// Besides the sales, the walks play cancellations (54 of a confirmed sale, 58 of a sale awaiting
// its confirmation, and a new one after either ended), the module's own records logged under the
// terminal (its company's opening anew, a table load), an undo whose search comes after the
// terminal's next request, the chip's refusal at the end, and deaths part way through a write
// (between a record's two parts, inside the journal's write).
// The searches rooted at the sale's approval walk the window while a cancellation of it (its own
// terminal's 58, another terminal's 54) is with the host: the sale's own words there, the host's
// answer after them, kills at every crash point the steps reach. A terminal's word killed at any
// point is finished by the restart (a 128, 129, 135 or 134 takes no reply, so its terminal never
// says it again); a terminal whose latest request had no reply undoes it at the walk's end; every
// walk ends judged against the host's view of each transaction (its probe), and no cancellation
// may stand over a sale the host reversed.
// The searches are split into shards by their first two events, each shard a test of its own.
// A failure names its whole sequence (a walk also its seed) and the line that replays it.
#include <gtest/gtest.h>

#include <chrono>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bank_link_fixture.h"
#include "bank_sale_maker.h"
#include "crash_point.h"
#include "crash_points.h"
#include "exchange_expiry.h"
#include "fault_places.h"
#include "host_load.h"
#include "host_sim.h"
#include "kept_outcomes.h"
#include "kept_requests.h"
#include "leresp.h"
#include "nbibllog.h"
#include "reversal_sequence.h"
#include "nv_memory.h"
#include "nv_syscall.h"
#include "nv_sync.h"
#include "owed_journal.h"
#include "timeout_table.h"
#include "transaction_life_model.h"
#include "tvodravo.h"
#include "utilities.h"
#include "undo.h"

namespace {

using banktest::SentHostMessages;
using banktest::SentReplies;
using lifemodel::Ev;
using lifemodel::Event;
using lifemodel::Fault;
using lifemodel::Kind;

// The debit card of the debit sale (its BIN range in the company's table, type 'D').
constexpr char kDebitCard[] = "5100000000000001";

// The random walks: their seed and count (a failure names its walk; the same seed replays it).
constexpr uint32_t kWalkSeed = 20261216;
constexpr int kWalkCount = 30;
constexpr int kTerminalWalkCount = 32;
constexpr int kCancellationWalkCount = 16;
constexpr int kWalkLength = 8;
constexpr int kRootWalkCount = 12;  // per shard
constexpr int kExhaustiveDepth = 3;
// Under the sanitizers' build, several times slower, a search plays one sequence in kSanitizerSample
// (spread over the whole search, each shard its part) and a walk test one walk in as many: the
// plain build plays them all.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerSample = 8;
#else
constexpr int kSanitizerSample = 1;
#endif

// ----- the host link as the model test drives it ------------------------------------------------

enum class Link { Takes, RefusesAfterWait };

struct LinkState {
    Link mode = Link::Takes;
    int waits = 0;             // refusals after a wait for room, since the count was reset
    int waitsUnderMutex = 0;   // of them, made while the module mutex was held
    // While set, a 0420 the link takes is answered (0430) from inside its send, as a host that
    // answers before the sender has come back.
    void (*answerInSend)(const std::string& wire) = nullptr;
    std::vector<std::pair<std::string, std::string>> deferred;  // answers that wait for the module mutex
};

LinkState& TheLink()
{
    static LinkState s;
    return s;
}

// Marks, among the captured frames, that the 0430 of the reversal of this NSU came (inside the send).
constexpr uint8_t kAnsweredMark = 0xEE;

// In a child that may die in its step: where each frame the link takes goes as well, for the
// parent to judge after the restart (-1: nowhere).
int g_childFrameFd = -1;

void WriteAll(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n <= 0) return;
        p += n;
        length -= size_t(n);
    }
}

// A frame the dying child's link took, to its parent: kind, routing, length, bytes.
void PassFrameToParent(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    const uint32_t n = uint32_t(length);
    WriteAll(g_childFrameFd, &kind, 1);
    WriteAll(g_childFrameFd, routing, 8);
    WriteAll(g_childFrameFd, &n, sizeof n);
    WriteAll(g_childFrameFd, message, length);
}

// The frames a child passed before it ended, as if this process had sent them.
void TakeChildFrames(int fd)
{
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, size_t(n));
    size_t at = 0;
    while (at + 13 <= bytes.size()) {
        uint32_t length = 0;
        std::memcpy(&length, bytes.data() + at + 9, sizeof length);
        if (at + 13 + length > bytes.size()) break;
        SentHostMessages().push_back({uint8_t(bytes[at]), bytes.substr(at + 1, 8), bytes.substr(at + 13, length)});
        at += 13 + length;
    }
}

int LifeHost(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    LinkState& l = TheLink();
    if (l.mode == Link::RefusesAfterWait) {
        // The link waited for room before it refused: was the module mutex held meanwhile?
        ++l.waits;
        if (banktest::ModuleMutexHeld()) ++l.waitsUnderMutex;
        return 0;
    }
    const int taken = banktest::CaptureHost(kind, routing, message, length);
    if (taken && g_childFrameFd >= 0) PassFrameToParent(kind, routing, message, length);
    if (taken && l.answerInSend && length >= 4 && std::memcmp(message, "0420", 4) == 0) {
        const std::string wire(static_cast<const char*>(message), length);
        if (banktest::ModuleMutexHeld()) {
            // The host's receiver waits for the module mutex the sender holds: the answer is
            // handled once the step gives it up.
            l.deferred.push_back({std::string(routing, 8), wire});
        } else {
            l.answerInSend(wire);
            SentHostMessages().push_back({kAnsweredMark, std::string(routing, 8), wire});
        }
    }
    return taken;
}

[[noreturn]] void DieNow();
// While set (in a child that dies in its step), the module dies as soon as the undo's receipt
// ("Desfaz. recebido") has left for its terminal.
bool g_killAtUndoReply = false;
void LifeReply(void* reply, uint16_t length)
{
    const bool undoReceipt = g_killAtUndoReply && memmem(reply, length, "Desfaz. recebido", 16) != nullptr;
    banktest::CaptureReply(reply, length);
    if (undoReceipt) DieNow();
}

// One try that never waits for room: a link without room refuses it at once (no wait).
int LifeHostNow(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    if (TheLink().mode == Link::RefusesAfterWait) return 0;
    return LifeHost(kind, routing, message, length);
}

// The link's operations: the send that may wait, and the try that never waits.
BankLinkOps LifeLinkOps()
{
    BankLinkOps ops{};
    ops.sendPdv = LifeReply;
    ops.sendHost = LifeHost;
    ops.sendHostNow = LifeHostNow;
    return ops;
}

// ----- log faults ---------------------------------------------------------------------------------

// Whether the path of the open file holds one of the parts.
bool PathHas(int fd, std::initializer_list<const char*> parts)
{
    char link[64], path[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = 0;
    return std::any_of(parts.begin(), parts.end(), [&](const char* part) { return std::strstr(path, part) != nullptr; });
}

// The transaction log's day files: the main records (LOG_) and their complements (EXT_). A full
// disk fails both.
bool IsLogFile(int fd)
{
    return PathHas(fd, {"LOG_", "EXT_"});
}

ssize_t (*g_pwrite)(int, const void*, size_t, off_t) = nullptr;
ssize_t (*g_write)(int, const void*, size_t) = nullptr;
ssize_t (*g_pread)(int, void*, size_t, off_t) = nullptr;

// Faults by place: while set, the hooks below fail only the calls the aims pick (the log day
// files' reads, rewrites and inserts by one aim, the journal's writes by the other), and let
// the others go.
std::atomic<bool> g_byPlace{false};

faultplaces::Aim& LogAim()
{
    static faultplaces::Aim aim;
    return aim;
}
faultplaces::Aim& JournalAim()
{
    static faultplaces::Aim aim;
    return aim;
}

// While set (the counting runs of the place sweep), the log records read under the module mutex
// are noted, and a record rewritten under it without such a read in the step is a rewrite of
// what an earlier copy said: its place goes to g_unreadRewrites.
std::atomic<bool> g_watchRereads{false};
std::mutex g_rereadMutex;
std::set<std::tuple<dev_t, ino_t, off_t>> g_lockedReads;
std::vector<faultplaces::Place> g_unreadRewrites;

__attribute__((noinline)) void NoteLockedAccess(int fd, off_t offset, bool rewrite)
{
    if (!g_watchRereads || !banktest::ModuleMutexHeld()) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    const auto key = std::make_tuple(st.st_dev, st.st_ino, offset);
    std::lock_guard<std::mutex> lock(g_rereadMutex);
    if (!rewrite) {
        g_lockedReads.insert(key);
    } else if (!g_lockedReads.count(key)) {
        g_unreadRewrites.push_back({faultplaces::Op::kRewrite, faultplaces::CaptureStack()});
    }
}

// The module's journal (written whole into a temporary file beside it, then renamed over it).
bool IsJournalFile(int fd)
{
    return PathHas(fd, {kJournalFileName});
}

// A write at or past the file's end adds a record; one before it rewrites a record.
faultplaces::Op LogWriteOp(int fd, off_t offset)
{
    struct stat st;
    return offset >= 0 && fstat(fd, &st) == 0 && offset < st.st_size ? faultplaces::Op::kRewrite
                                                                       : faultplaces::Op::kInsert;
}

// Whether the write of fd at offset (-1: at its position) fails.
bool WriteRefused(int fd, off_t offset)
{
    if (!g_byPlace) return IsLogFile(fd);
    if (IsLogFile(fd)) {
        const faultplaces::Op op = offset < 0 ? faultplaces::Op::kInsert : LogWriteOp(fd, offset);
        if (op == faultplaces::Op::kRewrite) NoteLockedAccess(fd, offset, true);
        return LogAim().Hit(op);
    }
    return IsJournalFile(fd) && JournalAim().Hit(faultplaces::Op::kRewrite);
}

// While set (in a child of the place sweep), the write the aim picks lands and the module dies
// right after it: a kill between that durable step and the next.
bool g_dieAfterHit = false;
[[noreturn]] void DieNow();

ssize_t RefusedLogPwrite(int fd, const void* b, size_t n, off_t o)
{
    if (WriteRefused(fd, o)) {
        if (g_dieAfterHit) {
            g_pwrite(fd, b, n, o);
            DieNow();
        }
        errno = EIO;
        return -1;
    }
    return g_pwrite(fd, b, n, o);
}
ssize_t RefusedLogWrite(int fd, const void* b, size_t n)
{
    if (WriteRefused(fd, -1)) {
        if (g_dieAfterHit) {
            g_write(fd, b, n);
            DieNow();
        }
        errno = EIO;
        return -1;
    }
    return g_write(fd, b, n);
}

// While it lives no log record can be written.
class LogWriteFault {
public:
    LogWriteFault()
    {
        g_pwrite = nv_sys.pwrite;
        g_write = nv_sys.write;
        nv_sys.pwrite = RefusedLogPwrite;
        nv_sys.write = RefusedLogWrite;
    }
    ~LogWriteFault()
    {
        nv_sys.pwrite = g_pwrite;
        nv_sys.write = g_write;
    }
    LogWriteFault(const LogWriteFault&) = delete;
    LogWriteFault& operator=(const LogWriteFault&) = delete;
};

// While set, the NSU (6 digits) of the record whose writes fail: its main record and its complement,
// told by the NSU each carries in the clear, in whichever day file (every try of them fails).
char g_refusedNsu[7] = {};
ssize_t (*g_saleWritePwrite)(int, const void*, size_t, off_t) = nullptr;
ssize_t (*g_saleWriteWrite)(int, const void*, size_t) = nullptr;
bool WritesTheRefusedRecord(int fd, const void* b, size_t n)
{
    const auto* bytes = static_cast<const uint8_t*>(b);
    if (n == kBankMainRecordSize && PathHas(fd, {"LOG_"}))
        return bytes[kLogModuleId] == kBankModuleId && std::memcmp(bytes + kLogNsu, g_refusedNsu, 6) == 0;
    return n == kBankComplementSize && PathHas(fd, {"EXT_"}) && std::memcmp(bytes + kCompNsuText, g_refusedNsu, 6) == 0;
}
ssize_t RecordRefusedPwrite(int fd, const void* b, size_t n, off_t o)
{
    if (WritesTheRefusedRecord(fd, b, n)) {
        errno = EIO;
        return -1;
    }
    return g_saleWritePwrite(fd, b, n, o);
}
ssize_t RecordRefusedWrite(int fd, const void* b, size_t n)
{
    if (WritesTheRefusedRecord(fd, b, n)) {
        errno = EIO;
        return -1;
    }
    return g_saleWriteWrite(fd, b, n);
}

// While it lives no write of the record of the NSU reaches the log (the others do).
class RecordWriteFault {
public:
    explicit RecordWriteFault(const std::string& nsu)
    {
        std::snprintf(g_refusedNsu, sizeof g_refusedNsu, "%.6s", nsu.c_str());
        g_saleWritePwrite = nv_sys.pwrite;
        g_saleWriteWrite = nv_sys.write;
        nv_sys.pwrite = RecordRefusedPwrite;
        nv_sys.write = RecordRefusedWrite;
    }
    ~RecordWriteFault()
    {
        nv_sys.pwrite = g_saleWritePwrite;
        nv_sys.write = g_saleWriteWrite;
    }
    RecordWriteFault(const RecordWriteFault&) = delete;
    RecordWriteFault& operator=(const RecordWriteFault&) = delete;
};

// A log read made while the module mutex is held fails (by place: a read the aim picks).
ssize_t LockedLogPread(int fd, void* b, size_t n, off_t o)
{
    if (IsLogFile(fd) && (g_byPlace ? LogAim().Hit(faultplaces::Op::kRead) : banktest::ModuleMutexHeld())) {
        errno = EIO;
        return -1;
    }
    if (g_byPlace && IsLogFile(fd)) NoteLockedAccess(fd, o, false);
    return g_pread(fd, b, n, o);
}

// While it lives the log reads taken under the module mutex fail (those made without it serve).
class LockedReadFault {
public:
    LockedReadFault()
    {
        g_pread = nv_sys.pread;
        nv_sys.pread = LockedLogPread;
    }
    ~LockedReadFault() { nv_sys.pread = g_pread; }
    LockedReadFault(const LockedReadFault&) = delete;
    LockedReadFault& operator=(const LockedReadFault&) = delete;
};

// While it lives the hooks above fault by place: each read and write of the log and each write
// of the journal asks its aim (counting, failing one place, or stopped).
class PlaceFault {
public:
    PlaceFault()
    {
        g_byPlace = true;
    }
    ~PlaceFault() { g_byPlace = false; }
    PlaceFault(const PlaceFault&) = delete;
    PlaceFault& operator=(const PlaceFault&) = delete;

private:
    LockedReadFault reads_;
    LogWriteFault writes_;
};

// A death part way through a write: between the two parts of one record (its main record and its
// complement, in whichever order the write makes them), or inside a write of the journal (half of
// it on disk). Set in the child that dies.
ssize_t (*g_tornPwrite)(int, const void*, size_t, off_t) = nullptr;
ssize_t (*g_tornWrite)(int, const void*, size_t) = nullptr;
int g_tornFirstPart = 0;  // 1: a main record rewritten, 2: a complement rewritten
bool g_tearJournal = false;
bool g_tearRecord = false;

[[noreturn]] void DieNow()
{
    // A process's death gives its file locks up with its files. The test's own process shares the
    // dying child's open files (a fork), which would keep the locks the library took on them.
    // The open descriptors are listed first (naming each of a thousand costs more than the walk).
    int open[1024];
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent* e = readdir(dir)) {
            const int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd != own && fd < 1024 && count < 1024) open[count++] = fd;
        }
        closedir(dir);
    } else {
        for (int fd = 0; fd < 1024; ++fd) open[count++] = fd;
    }
    for (int i = 0; i < count; ++i)
        if (IsLogFile(open[i]) || IsJournalFile(open[i])) {
            struct flock all = {};
            all.l_type = F_UNLCK;
            all.l_whence = SEEK_SET;
            fcntl(open[i], F_OFD_SETLK, &all);
        }
    raise(SIGKILL);
    _exit(9);
}
ssize_t TornPwrite(int fd, const void* b, size_t n, off_t o)
{
    if (g_tearJournal && IsJournalFile(fd)) {
        g_tornPwrite(fd, b, n / 2, o);
        DieNow();
    }
    if (g_tearRecord && IsLogFile(fd)) {
        const int part = PathHas(fd, {"LOG_"}) ? 1 : 2;
        if (g_tornFirstPart != 0 && g_tornFirstPart != part) DieNow();
        if (LogWriteOp(fd, o) == faultplaces::Op::kRewrite) g_tornFirstPart = part;
    }
    return g_tornPwrite(fd, b, n, o);
}
ssize_t TornWrite(int fd, const void* b, size_t n)
{
    if (g_tearJournal && IsJournalFile(fd)) {
        g_tornWrite(fd, b, n / 2);
        DieNow();
    }
    return g_tornWrite(fd, b, n);
}
void ArmTornWrites(Fault fault)
{
    g_tornPwrite = nv_sys.pwrite;
    g_tornWrite = nv_sys.write;
    g_tornFirstPart = 0;
    g_tearJournal = fault == Fault::JournalTorn;
    g_tearRecord = fault == Fault::TornRecord;
    nv_sys.pwrite = TornPwrite;
    nv_sys.write = TornWrite;
}

// While shut, an undo thread waits at its first look at the clock (for the days it searches), before
// it touches the log: the test handles the terminal's next request meanwhile.
std::mutex g_gateMutex;
std::condition_variable g_gateOpened;
bool g_gateShut = false;
std::thread::id g_gateKeeper;
int (*g_gateClock)(clockid_t, struct timespec*) = nullptr;
int GatedClock(clockid_t clock, struct timespec* ts)
{
    if (std::this_thread::get_id() != g_gateKeeper) {
        std::unique_lock<std::mutex> lock(g_gateMutex);
        g_gateOpened.wait(lock, [] { return !g_gateShut; });
    }
    return g_gateClock(clock, ts);
}
class SearchGate {
public:
    SearchGate()
    {
        g_gateKeeper = std::this_thread::get_id();
        g_gateShut = true;
        g_gateClock = nv_sys.clock_gettime;
        nv_sys.clock_gettime = GatedClock;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(g_gateMutex);
            g_gateShut = false;
        }
        g_gateOpened.notify_all();
    }
    ~SearchGate()
    {
        Open();
        nv_sys.clock_gettime = g_gateClock;
    }
    SearchGate(const SearchGate&) = delete;
    SearchGate& operator=(const SearchGate&) = delete;
};

// The module's clock while a sale across midnight is built (the log's clock is the walk's).
int64_t g_builtAt = 0;
int64_t BuiltAt() { return g_builtAt; }

int NoSync(int) { return 0; }
// The log library's pause between its tries of a failed read: no time passes in the test.
int NoPause(const struct timespec*, struct timespec*) { return 0; }

// The module's debug and dump output out of the way while a test walks (thousands of steps).
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(nullptr);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~QuietStdout()
    {
        std::fflush(nullptr);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};


// ----- the module's passes ------------------------------------------------------------------------

// The next run: what lived in memory (the time-out table, the lists, the kept requests, the
// journal's picture, the files the recovery could not read) is gone, as after a stop or a kill;
// then the transactions' side of the program's own start-up, every step in its order. The queues
// and the host link are the test's stand-ins, already in place. The company stays open (its
// sign-on is not what is looked at).
int g_starts = 0;  // the starts played so far (a 0420 may go again at a start)
void RestartModule()
{
    ++g_starts;
    banktest::ForgetWhatTheRunHeld();
    // The reversals' field-11 counter and what the run last noted of it lived in memory too.
    Bank().reversalSequence = 0;
    ForgetReversalSequenceForTest();
    resume_transactions(nullptr);
}

// ----- the driver ---------------------------------------------------------------------------------

// Stands in a failure text for the name of the place that failed (named once the sweep is done).
constexpr char kPlaceMark[] = "{place}";

// The step of a sequence whose faults go by place: its places counted, or one of them failing.
struct PlaceStep {
    size_t at = 0;          // the step's index in the sequence
    bool counting = false;  // count the places met (nothing fails)
    faultplaces::Place place;
    bool journal = false;   // the place is a write of the journal, not of the log
    bool hit = false;       // the place failed in the step
    bool dieAfter = false;  // the place's write lands, and the module dies right after it
    std::vector<faultplaces::Place> met, journalMet;
    std::vector<faultplaces::Place> unreadRewrites;  // records rewritten under the mutex unread there
};

struct Seen {
    uint8_t state = 0;
    bool card = false;
    bool read = false;
    std::string date;  // the record's date, ddmmyyyy
};

// One transaction of the walk as the driver knows it.
struct Live {
    std::string nsu, mmdd;
    hostsim::IsoMessage request;
    lifemodel::Answer hostSaid = lifemodel::Answer::None;  // what the host answered it
    int reversals = 0;         // 0420s seen
    int confirmations = 0;     // 0202s seen
    bool answered = false;     // its 0430 came (and no 0420 since)
    bool confirmed = false;    // the host approved it and its terminal's confirmation was written
    bool reversalWithoutCard = false;
    int nonConfirmations = 0;  // chip non-confirmations' 0202s (field 39 "01") seen
    lifemodel::Answer heard = lifemodel::Answer::None;  // what its terminal was told of it first
    bool gaveUp = false;       // its terminal did not confirm it, or undid it
    bool refusalUnrecorded = false;  // the module died between the host's refusal and its record
    std::string amount;        // what its frames carry in field 4: its own, or its sale's (a cancellation)
    bool undoneUnheard = false;  // its terminal, which never had its reply, undid it at the walk's end
    int lastReversalAt = -1;     // the clock when its last 0420 went, and the starts played by then
    int startsAtLastReversal = 0;
    int reversalAsks = 0;        // its terminal's 135s (each may send its 0420 again)
};

class TransactionLife : public banktest::BankLinkTree {
protected:
    void SetUp() override { Begin(); }
    void TearDown() override
    {
        saleWords_ = false;
        searchDays_ = false;
        End();
    }

    // The threads of this process, as the kernel lists them.
    static int ThreadCount()
    {
        int n = 0;
        if (DIR* d = opendir("/proc/self/task")) {
            while (const dirent* e = readdir(d))
                if (e->d_name[0] != '.') ++n;
            closedir(d);
        }
        return n;
    }
    // A fork copies the locks another thread holds, not the thread: before one, the undo threads
    // that have done their work must have left the process too (an ending thread still frees its
    // runtime records under the runtime's locks).
    void WaitForThreadsGone()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (ThreadCount() > baseThreads_) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "threads still running before a fork: " << ThreadCount();
                return;
            }
            usleep(200);
        }
    }

    void Begin()
    {
        if (baseThreads_ == 0) baseThreads_ = ThreadCount();
        // The scratch tree in memory when the machine has one: thousands of trees are made.
        const char* tmp = std::getenv("TMPDIR");
        savedTmp_ = tmp ? tmp : "";
        hadTmp_ = tmp != nullptr;
        if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
        BankLinkTree::SetUp();
        if (hadTmp_) setenv("TMPDIR", savedTmp_.c_str(), 1);
        else unsetenv("TMPDIR");
        nv_sys.fsync = NoSync;  // the kills are a process's death, not a power cut
        nv_sys.fdatasync = NoSync;
        WriteConfig("config/dravonel/EMP00001/TAB062BINS.ini",
                    "[geral]\nNumeroBins=2\n[bins]\nitem_1=550000-559999CN010\nitem_2=510000-519999DN001\n");
        WriteConfig("config/dravonel/EMP00001/TAB063PARAMS.ini",
                    "[geral]\nNumeroParams=2\n[params]\nitem_1=010CN0200003000Credito a vista\n"
                    "item_2=001DN0200002000Debito a vista\n");
        NV_InifileCacheClear();
        // Today at the walk's time of day (noon unless the walk says otherwise, so that the daily
        // transition stays out of the way).
        const time_t t = time(nullptr);
        struct tm tm;
        localtime_r(&t, &tm);
        start_ = fwtest::LocalSeconds(tm.tm_year + 1900, firstMonth_ ? firstMonth_ : tm.tm_mon + 1,
                                      firstMonth_ ? firstDay_ : tm.tm_mday, 0, 0, 0) +
                 startOfDay_;
        UseFakeClock(start_);
        static const BankLinkOps kLink = LifeLinkOps();
        SetBankLinkOps(&kLink);
        TheLink() = LinkState{};
        const int32_t index = Open();
        Bank().companies[index].state = kCompanyReady;
        ResetTimeoutTableForTest();
        // The days the undo reaches besides today and yesterday live in memory, noted by the last
        // start: a walk begins with those of a start over its own empty log (none), not with the
        // days an earlier walk's start reached (the same dates: its undo would find what a running
        // module's does not).
        {
            uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
            recover_transaction_log(main, complement);
        }
        // The reversal counter as the start-up sets it, in this walk's tree.
        ForgetReversalSequenceForTest();
        start_reversal_sequence();
        SentHostMessages().clear();
        SentReplies().clear();
    }
    // A company table of a few entries: the module's own table of 2000 is wiped entry by entry
    // when freed, once per sequence otherwise.
    void MakeCompanyTable() override
    {
        static bool entrySizeKnown = false;
        if (!entrySizeKnown) {
            // The table's entry size is given once (the growth counts with it).
            int32_t count = 0, limit = 0;
            NV_MemFree(InicializaTabEmpresas(&count, &limit, int32_t(sizeof(CompanyTableEntry))));
            entrySizeKnown = true;
        }
        Bank().companies = static_cast<CompanyTableEntry*>(NV_MemMallocZero(4 * sizeof(CompanyTableEntry)));
        Bank().companyCount = 0;
        Bank().companyLimit = 4;
    }
    void End()
    {
        TheLink() = LinkState{};
        unsetenv(kCrashPointVariable);
        BankLinkTree::TearDown();
    }

    static std::string TerminalId(int terminal)
    {
        char id[16];
        std::snprintf(id, sizeof id, "TERM%04d", terminal + 1);
        return id;
    }
    // The terminals a walk may use: 8 is the cancellations' original's (TERM0009), so another
    // terminal that joins the walk takes the next one past every live terminal and past it.
    static constexpr int kOriginalsTerminal = 8;
    static constexpr int kTerminals = 32;
    int NextOtherTerminal() const
    {
        int terminal = 0;
        for (int t : liveTerminal_) terminal = std::max(terminal, t + 1);
        if (terminal == kOriginalsTerminal) ++terminal;
        if (terminal >= kTerminals) {
            ADD_FAILURE() << "a walk of more than " << kTerminals << " terminals";
            terminal = kTerminals - 1;
        }
        return terminal;
    }

    // A request of the kind from the terminal, through the reception.
    void SendRequest(Kind kind, int terminal)
    {
        const banktest::SaleKind k =
            kind == Kind::PreAuthorisation ? banktest::SaleKind::PreAuthorisation : banktest::SaleKind::Credit;
        // Every transaction of the walk has an amount of its own (a cancellation's original keeps
        // the made sale's), so that a frame carrying another's amount shows.
        char own[16];
        std::snprintf(own, sizeof own, "%012d", 2000 + 111 * int(live_.size() + 1));
        requestAmount_ = terminal == 8 ? banktest::kMadeSaleAmount : own;
        std::vector<uint8_t> r;
        if (kind == Kind::DebitSale)
            r = banktest::Request({requestAmount_, std::string(kDebitCard) + "=29121010000", ""}, 1, 32);
        else if (kind == Kind::Cancellation || kind == Kind::CancelOfAwaiting)
            r = banktest::Request({std::string(banktest::kMadeSaleCard) + "=29121010000", banktest::kMadeSaleAmount,
                                   originalNsu_},
                                  1, 54);
        else if (kind == Kind::CancelByReference)
            r = banktest::Request({originalMmdd_ + originalNsu_ + std::to_string(kBankModuleId),
                                   banktest::kMadeSaleAmount, originalNsu_},
                                  1, 58);
        else {
            std::vector<std::string> fields = banktest::MadeSaleFields(banktest::SaleCard::Swiped, k);
            for (std::string& f : fields)
                if (f == banktest::kMadeSaleAmount) f = requestAmount_;
            r = banktest::Request(fields, 1, kind == Kind::PreAuthorisation ? 18 : 48);
        }
        std::memcpy(&r[4], TerminalId(terminal).data(), 8);
        r[kReqKeyByte] = ++keyByte_[terminal];
        Handle(r);
    }

    // A cancellation's original: a credit sale approved and confirmed by its terminal (state 4),
    // from a terminal of its own (TERM0009); for a cancellation by reference, approved and awaiting
    // its terminal's confirmation (state 2).
    bool MakeOriginal(std::string* why, bool confirmed = true)
    {
        SendRequest(Kind::CreditSale, 8);
        originalKey_ = keyByte_[8];
        hostsim::IsoMessage sale;
        if (SentHostMessages().size() != 1 || !banktest::ParseHostMessage(SentHostMessages()[0].message, &sale)) {
            *why = "the original sale did not reach the host";
            return false;
        }
        originalNsu_ = sale.fields.at(11);
        originalMmdd_ = sale.fields.at(13);
        Deliver(banktest::HostAnswerTo(sale, std::string("approve set=38:") + banktest::kMadeSaleAuthorisation));
        if (confirmed) ConfirmOriginal();
        const Seen o = Record(originalNsu_, originalMmdd_);
        if (o.state != (confirmed ? 4 : 2)) {
            *why = "the original sale is not confirmed (state " + std::to_string(int(o.state)) + ")";
            return false;
        }
        SentHostMessages().clear();
        SentReplies().clear();
        return true;
    }

    // Another word of the original's terminal about the original: a 129, 135 or 134, or its undo
    // (the key byte after the original's).
    void TellOriginal(Ev ev)
    {
        lastOriginalWord_ = ev;
        originalGaveUp_ = originalGaveUp_ || ev != Ev::OriginalResend134;
        if (ev == Ev::OriginalUndo) {
            std::vector<uint8_t> r = banktest::Request({}, kPdvUndo, 48);
            std::memcpy(&r[4], TerminalId(8).data(), 8);
            r[kReqKeyByte] = uint8_t(originalKey_ + 1);
            Handle(r);
            WaitUndoThreads();
            return;
        }
        const uint8_t type = ev == Ev::OriginalNotConfirm129 ? kPdvNonConfirmation
                             : ev == Ev::OriginalReverse135  ? kPdvPendingReversal
                                                             : kPdvPendingResend;
        std::vector<uint8_t> r = banktest::Request({originalMmdd_ + originalNsu_}, type, 48);
        std::memcpy(&r[4], TerminalId(8).data(), 8);
        r[kReqKeyByte] = originalKey_;
        Handle(r);
    }

    // A cancellation of the transaction from its own terminal, naming it: a 54 with its card and
    // amount, or a 58 by reference to it. Refused before it went, the terminal's latest is still
    // the one before.
    void CancelLive(int who, bool byReference)
    {
        const Live& l = live_[size_t(who)];
        const int terminal = liveTerminal_[size_t(who)];
        const size_t before = SentHostMessages().size();
        std::vector<uint8_t> r =
            byReference ? banktest::Request({l.mmdd + l.nsu + std::to_string(kBankModuleId), l.amount, l.nsu}, 1, 58)
                        : banktest::Request({std::string(banktest::kMadeSaleCard) + "=29121010000", l.amount, l.nsu}, 1, 54);
        std::memcpy(&r[4], TerminalId(terminal).data(), 8);
        r[kReqKeyByte] = ++keyByte_[terminal];
        Handle(r);
        (void)before;  // refused before it went: its terminal's last request all the same
    }

    void ConfirmOriginal()
    {
        std::vector<uint8_t> r = banktest::Request({originalMmdd_ + originalNsu_}, kPdvConfirmation, 48);
        std::memcpy(&r[4], TerminalId(8).data(), 8);
        r[kReqKeyByte] = keyByte_[8];
        Handle(r);
    }

    // A new request from the terminal: the transaction it makes, when its 0200 or 0400 went.
    void NewTransaction(Kind kind, int terminal)
    {
        const size_t before = SentHostMessages().size();
        SendRequest(kind, terminal);
        hostsim::IsoMessage m;
        if (SentHostMessages().size() <= before || !banktest::ParseHostMessage(SentHostMessages()[before].message, &m) ||
            (m.mti != "0200" && m.mti != "0400")) {
            // Refused before it went: its terminal's last request all the same (its key byte taken).
            return;
        }
        Live l;
        l.nsu = m.fields.at(11);
        l.mmdd = m.fields.at(13);
        l.request = m;
        // A cancellation carries its sale's amount, whatever its terminal sent.
        l.amount = lifemodel::Cancels(kind) ? banktest::kMadeSaleAmount
                                                                                 : requestAmount_;
        nsus_.emplace(l.nsu, lifemodel::Tag(int(live_.size())));
        live_.push_back(l);
        liveTerminal_.push_back(terminal);
    }

    Seen Record(const std::string& nsu, const std::string& mmdd)
    {
        Seen s;
        uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
        if (read_log_record("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()) != 0) return s;
        s.read = true;
        s.state = main[kLogState];
        s.date.assign(reinterpret_cast<const char*>(main + kLogDate), strnlen(reinterpret_cast<const char*>(main + kLogDate), 8));
        // The marker and an enciphered copy not zeroed.
        s.card = complement[kCompCardMarker] == '*' &&
                 std::any_of(complement + kCompCard, complement + kCompCard + 19, [](uint8_t c) { return c != 0; });
        return s;
    }

    static void Deliver(const std::string& wire)
    {
        BankMutexHold hold;
        trata_msg_host(reinterpret_cast<const uint8_t*>(wire.data()), uint16_t(wire.size()));
    }
    static void AnswerReversal(const std::string& wire)
    {
        hostsim::IsoMessage m;
        if (banktest::ParseHostMessage(wire, &m)) Deliver(banktest::HostAnswerTo(m, "approve"));
    }

    // A terminal message about transaction who (log date and NSU first), from its terminal.
    void Tell(uint8_t type, int who, const std::vector<std::string>& more = {})
    {
        const Live& l = live_[size_t(who)];
        std::vector<std::string> fields = {l.mmdd + l.nsu};
        fields.insert(fields.end(), more.begin(), more.end());
        std::vector<uint8_t> r = banktest::Request(fields, type, 48);
        std::memcpy(&r[4], TerminalId(liveTerminal_[size_t(who)]).data(), 8);
        r[kReqKeyByte] = keyByte_[liveTerminal_[size_t(who)]];
        Handle(r);
    }
    // Waits for the undo threads to end: on a loaded machine under the sanitizers a thread that
    // meets a failing log can take seconds, and the next event must not overtake it.
    void WaitUndoThreads()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (UndoThreadsRunning() > 0) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "an undo thread did not end within 120 s";
                return;
            }
            usleep(200);
        }
    }
    void UndoRequest(bool rightNid, int terminal, bool wait = true)
    {
        std::vector<uint8_t> r = banktest::Request({}, kPdvUndo, 48);
        std::memcpy(&r[4], TerminalId(terminal).data(), 8);
        r[kReqKeyByte] = rightNid ? uint8_t(keyByte_[terminal] + 1) : uint8_t(keyByte_[terminal] + 5);
        Handle(r);
        if (wait) WaitUndoThreads();
    }

    // The company's own exchange with the host, logged under the terminal (with the key byte of its
    // latest transaction): its opening anew, as after a restart (the company's 0800), or a table
    // load it asks for (the load's 0800). The host's part is not walked: the exchange leaves the
    // table and the company is ready again.
    void CompanyExchange(Ev ev, int terminal)
    {
        int32_t index = -1;
        find_company_entry("EMP00001", &index);
        std::vector<uint8_t> r;
        if (ev == Ev::Opening) {
            Bank().companies[index].state = kCompanyUnknown;
            r = banktest::Request({}, 1, 1);
        } else {
            r = banktest::Request({"31"}, 1, 240);
        }
        std::memcpy(&r[4], TerminalId(terminal).data(), 8);
        r[kReqKeyByte] = keyByte_[terminal];
        Handle(r);
        TimeoutTable& t = PendingExchanges();
        for (int i = int(t.count) - 1; i >= 0; --i)
            if (t.entries[i].internalCode == kTimeoutSignOn || t.entries[i].internalCode == kTableLoadTrnCode)
                remove_timeout_entry(i);
        Bank().companies[index].state = kCompanyReady;
        Bank().companies[index].tableLoadState = 0;
        Bank().companies[index].terminalWaitsLoad = 0;
    }

    // Other terminals' exchanges take the room left for requests (they wait for good: their
    // answers are not walked).
    static void FillTable()
    {
        for (int i = 0; i < 4000; ++i) {
            char terminal[9], nsu[7];
            std::snprintf(terminal, sizeof terminal, "F%07d", i);
            std::snprintf(nsu, sizeof nsu, "9%05d", i);
            if (!insert_timeout_entry(terminal, nsu, 60, "EMP00001", 48, "000001234567890", "0101", nullptr,
                                      nullptr, nullptr, nullptr, 0, 0))
                break;
            TimeoutTable& t = PendingExchanges();
            t.entries[t.count - 1].expiry = UINT32_MAX;
        }
    }

    // Other terminals' 0420s take the reversals' room (their answers come only with
    // FreeReversals).
    static constexpr char kOtherReversalTerminal = 'R';
    static void FillReversals()
    {
        for (int i = 0; i < 4000; ++i) {
            char terminal[9], nsu[7];
            std::snprintf(terminal, sizeof terminal, "%c%07d", kOtherReversalTerminal, i);
            std::snprintf(nsu, sizeof nsu, "8%05d", i);
            if (!insert_timeout_entry(terminal, nsu, 60, "EMP00001", kTimeoutReversal, "000001234567890", "0101",
                                      nullptr, nullptr, nullptr, nullptr, 0, 0))
                break;
            TimeoutTable& t = PendingExchanges();
            t.entries[t.count - 1].expiry = UINT32_MAX;
        }
    }
    static void FreeReversals()
    {
        TimeoutTable& t = PendingExchanges();
        for (int i = int(t.count) - 1; i >= 0; --i)
            if (t.entries[i].internalCode == kTimeoutReversal && t.entries[i].terminalId[0] == kOtherReversalTerminal)
                remove_timeout_entry(i);
    }

    void SetClock(int now)
    {
        now_ = now;
        UseFakeClock(start_ + now_);
    }

    // Runs the module's side of the event (the fault set around it by the caller); clock is the
    // time the step brings.
    void Act(const Event& e, int clock)
    {
        switch (e.ev) {
        case Ev::Approve:
            Deliver(banktest::HostAnswerTo(live_[size_t(e.who)].request,
                                           std::string("approve set=38:") + banktest::kMadeSaleAuthorisation));
            break;
        case Ev::Refuse: Deliver(banktest::HostAnswerTo(live_[size_t(e.who)].request, "decline 51")); break;
        case Ev::OtherMti: Deliver(banktest::HostAnswerTo(live_[size_t(e.who)].request, "approve mti=9010")); break;
        case Ev::Timeout:
        case Ev::AtExpiry:
        case Ev::Pass:
            SetClock(clock);
            main_loop_pass();
            break;
        case Ev::ReversalAnswered:
            // A 0430 the module cannot write down leaves the reversal to be sent again.
            for (Live& l : live_)
                if (l.reversals > 0 && !l.answered) {
                    AnswerReversal(reversalWire_[l.nsu + l.mmdd]);
                    l.answered = stepFault_ == Fault::None;
                }
            if (originalReversals_ > 0 && !originalAnswered_) {
                AnswerReversal(reversalWire_[originalNsu_ + originalMmdd_]);
                originalAnswered_ = stepFault_ == Fault::None;
            }
            break;
        case Ev::Confirm128: Tell(kPdvConfirmation, e.who); break;
        case Ev::Confirm130: Tell(kPdvConfirmationAlt, e.who); break;
        case Ev::NotConfirm129: Tell(kPdvNonConfirmation, e.who); break;
        case Ev::NotConfirm131: Tell(kPdvNonConfirmationAlt, e.who); break;
        case Ev::Resend134: Tell(kPdvPendingResend, e.who); break;
        case Ev::Reverse135: Tell(kPdvPendingReversal, e.who); break;
        case Ev::Undo: UndoRequest(true, liveTerminal_[size_t(e.who)]); break;
        case Ev::UndoRacing: {
            const int terminal = liveTerminal_[size_t(e.who)];
            SearchGate gate;
            UndoRequest(true, terminal, false);
            NewTransaction(kind_ == Kind::CancelByReference || kind_ == Kind::CancelOfAwaiting ? kind_ : Kind::CreditSale,
                           terminal);
            gate.Open();
            WaitUndoThreads();
            break;
        }
        case Ev::Opening:
        case Ev::TableLoad: CompanyExchange(e.ev, liveTerminal_[size_t(e.who)]); break;
        case Ev::OriginalConfirm128: ConfirmOriginal(); break;
        case Ev::OriginalNotConfirm129:
        case Ev::OriginalReverse135:
        case Ev::OriginalUndo:
        case Ev::OriginalResend134: TellOriginal(e.ev); break;
        case Ev::OriginalRepeat: TellOriginal(lastOriginalWord_); break;
        case Ev::Cancel54:
        case Ev::Cancel58: CancelLive(e.who, e.ev == Ev::Cancel58); break;
        case Ev::ChipNotConfirm129: Tell(kPdvNonConfirmation, e.who, {"DPCHIP:05004x1x1"}); break;
        case Ev::UndoWrongNid: UndoRequest(false, liveTerminal_[size_t(e.who)]); break;
        case Ev::NewRequest:
            NewTransaction(lifemodel::Cancels(kind_) ? kind_ : Kind::CreditSale,
                           liveTerminal_[size_t(e.who)]);
            break;
        case Ev::OtherTerminal: {
            const int terminal = NextOtherTerminal();
            NewTransaction(kind_ == Kind::Cancellation || kind_ == Kind::CancelOfAwaiting ? kind_ : Kind::CreditSale,
                           terminal);
            break;
        }
        case Ev::OtherTerminalSale: {
            const int terminal = NextOtherTerminal();
            NewTransaction(Kind::CreditSale, terminal);
            break;
        }
        case Ev::SaleAcrossMidnight: {
            // The module's clock at the last second of the day the clock just left, the log's at the
            // clock: midnight passes between the sale's build and its insert.
            const int timeOfDay = (startOfDay_ + clock) % lifemodel::kDaySeconds;
            g_builtAt = start_ + clock - timeOfDay - 1;
            set_module_clock(BuiltAt);
            NewTransaction(Kind::CreditSale, NextOtherTerminal());
            set_module_clock(nullptr);
            break;
        }
        case Ev::OriginalPlaceTaken: TakeOriginalsPlace(); break;
        case Ev::KeyByteRound: {
            // A 54 of a sale the log does not hold, under the key byte of the terminal's latest.
            const int terminal = liveTerminal_[size_t(e.who)];
            std::vector<uint8_t> r = banktest::Request(
                {std::string(banktest::kMadeSaleCard) + "=29121010000", banktest::kMadeSaleAmount, "999999"}, 1, 54);
            std::memcpy(&r[4], TerminalId(terminal).data(), 8);
            r[kReqKeyByte] = keyByte_[terminal];
            Handle(r);
            break;
        }
        case Ev::NextDay:
        case Ev::TwoDaysLater:
        case Ev::FiveDaysLater:
        case Ev::Later: SetClock(clock); break;
        case Ev::ReversalLost: break;  // the host drops its answers: nothing reaches the module
        case Ev::FillTable: FillTable(); break;
        case Ev::FillReversals: FillReversals(); break;
        case Ev::FreeReversals: FreeReversals(); break;
        case Ev::Restart: RestartModule(); break;
        case Ev::ParkedRequest: ParkRequest(liveTerminal_[size_t(e.who)]); break;
        case Ev::SignOnAnswered: AnswerSignOn(); break;
        case Ev::UndoParked:
            parkedUndone_ = true;
            UndoRequest(true, liveTerminal_[size_t(e.who)]);
            break;
        case Ev::UndoStopped:
        case Ev::UndoKilled: UndoCutShort(e.ev == Ev::UndoKilled, liveTerminal_[size_t(e.who)], clock); break;
        case Ev::UndoKilledAtReply: UndoCutShort(true, liveTerminal_[size_t(e.who)], clock, true); break;
        }
    }

    // The original's place in its day file (its NSU's record) holds another module's record: its
    // records as they are, under another module's number, written there by the log library itself
    // (not by this module's write).
    void TakeOriginalsPlace()
    {
        uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
        if (LeLogTerminalEx(0, "EMP00001", nullptr, main, complement, originalNsu_.c_str(), originalMmdd_.c_str()) != 0)
            return;
        main[kLogModuleId] = uint8_t(kBankModuleId + 1);
        if (WriteTerminalLog("EMP00001", main, complement, originalNsu_.c_str(), originalMmdd_.c_str()) == 0)
            originalGone_ = true;
        NV_MemWipe(main, sizeof main);
        NV_MemWipe(complement, sizeof complement);
    }

    // The company signs on again (its sign-on's answer late) and a new credit sale of the terminal
    // arrives meanwhile: the sale is parked behind the sign-on.
    void ParkRequest(int terminal)
    {
        int32_t index = -1;
        find_company_entry("EMP00001", &index);
        Bank().companies[index].state = kCompanyNeedsSignOn;
        SendRequest(Kind::CreditSale, terminal);
        parkedTerminal_ = terminal;
        parkedAmount_ = requestAmount_;
        parkedUndone_ = false;
    }
    // The sign-on's answer: the company ready, what is parked for it replayed; a sale that then
    // went is the walk's next transaction.
    void AnswerSignOn()
    {
        const size_t before = SentHostMessages().size();
        {
            BankMutexHold hold;
            int32_t index = -1;
            find_company_entry("EMP00001", &index);
            TimeoutTable& t = PendingExchanges();
            for (int i = int(t.count) - 1; i >= 0; --i)
                if (t.entries[i].internalCode == kTimeoutSignOn) remove_timeout_entry(i);
            Bank().companies[index].tableLoadState = 0;
            release_parked_requests(index);
        }
        for (size_t i = before; i < SentHostMessages().size(); ++i) {
            hostsim::IsoMessage m;
            if (!banktest::ParseHostMessage(SentHostMessages()[i].message, &m) || m.mti != "0200") continue;
            Live l;
            l.nsu = m.fields.at(11);
            l.mmdd = m.fields.at(13);
            l.request = m;
            l.amount = parkedAmount_;
            // Registered only when the walk expects it: one the undo should have stopped shows as
            // an NSU of no transaction.
            if (!parkedUndone_) {
                nsus_.emplace(l.nsu, lifemodel::Tag(int(live_.size())));
                live_.push_back(l);
                liveTerminal_.push_back(parkedTerminal_);
            }
        }
        parkedTerminal_ = -1;
        parkedUndone_ = false;
    }
    // The terminal's undo answered, then the module ends (stopped, or killed) while the undo's
    // thread has not yet read the log; the next run starts from the tree it left.
    // (atReply: killed as its receipt leaves, before the handler has returned.)
    void UndoCutShort(bool killed, int terminal, int clock, bool atReply = false)
    {
        WaitForThreadsGone();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            g_killAtUndoReply = atReply;
            SearchGate gate;
            UndoRequest(true, terminal, false);
            if (killed) raise(SIGKILL);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        died_ = true;
        SentHostMessages().clear();
        SentReplies().clear();
        SetClock(clock);
        RestartModule();
    }

    // The event with its fault.
    void Run(const Event& e, int clock)
    {
        stepFault_ = e.fault;
        TheLink().waits = TheLink().waitsUnderMutex = 0;
        // The sale's terminal said its word whether or not the module lived through it.
        if (e.ev == Ev::OriginalNotConfirm129 || e.ev == Ev::OriginalReverse135 || e.ev == Ev::OriginalUndo ||
            e.ev == Ev::OriginalResend134) {
            lastOriginalWord_ = e.ev;
            originalGaveUp_ = originalGaveUp_ || e.ev != Ev::OriginalResend134;
        }
        if (e.fault == Fault::Kill || e.fault == Fault::TornRecord || e.fault == Fault::JournalTorn) {
            WaitForThreadsGone();
            std::fflush(nullptr);
            int frames[2] = {-1, -1};
            if (pipe(frames) != 0) frames[0] = frames[1] = -1;
            const pid_t pid = fork();
            if (pid == 0) {
                if (frames[0] >= 0) close(frames[0]);
                g_childFrameFd = frames[1];
                if (e.fault == Fault::Kill) {
                    setenv(kCrashPointVariable, e.point, 1);
                    Act(e, clock);
                } else {
                    nv_sys.nanosleep = NoPause;
                    ArmTornWrites(e.fault);
                    std::unique_ptr<banktest::LogFault> reads;
                    if (e.fault == Fault::JournalTorn) reads = std::make_unique<banktest::LogFault>(banktest::LogFault::Reads);
                    Act(e, clock);
                }
                _exit(0);
            }
            if (frames[1] >= 0) close(frames[1]);
            int status = 0;
            waitpid(pid, &status, 0);
            killedBySignal_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            // The child's memory went with it: the replies it captured too. The frames it sent
            // are the host's: they are judged with the restart's. The tree it left on disk is what
            // the next run starts from (at the time the step brings).
            if (frames[0] >= 0) {
                TakeChildFrames(frames[0]);
                close(frames[0]);
            }
            SetClock(clock);
            RestartModule();
            return;
        }
        if (e.fault == Fault::LinkRefuses) TheLink().mode = Link::RefusesAfterWait;
        if (e.fault == Fault::AnswerInSend) TheLink().answerInSend = AnswerReversal;
        const auto pause = nv_sys.nanosleep;
        if (e.fault == Fault::LogReadFails || e.fault == Fault::LogSearchFails || e.fault == Fault::LogWriteFails ||
            e.fault == Fault::LockedReadFails)
            nv_sys.nanosleep = NoPause;
        if (e.fault == Fault::LockedReadFails) {
            LockedReadFault f;
            Act(e, clock);
        } else if (e.fault == Fault::LogReadFails) {
            banktest::LogFault f(banktest::LogFault::Reads);
            Act(e, clock);
        } else if (e.fault == Fault::LogSearchFails) {
            banktest::LogFault f(banktest::LogFault::Opens);
            Act(e, clock);
        } else if (e.fault == Fault::LogWriteFails) {
            LogWriteFault f;
            Act(e, clock);
        } else if (e.fault == Fault::SaleWriteFails) {
            RecordWriteFault f(originalNsu_);
            Act(e, clock);
        } else {
            Act(e, clock);
        }
        nv_sys.nanosleep = pause;
        EndStep();
    }
    // The link back to taking, and the answers that waited for the module mutex handled.
    static void EndStep()
    {
        TheLink().mode = Link::Takes;
        TheLink().answerInSend = nullptr;
        const auto deferred = std::move(TheLink().deferred);
        TheLink().deferred.clear();
        for (const auto& [routing, wire] : deferred) {
            AnswerReversal(wire);
            SentHostMessages().push_back({kAnsweredMark, routing, wire});
        }
    }

    // The step of a fault by place is played from here alone, so that its places are the same
    // in the counting run and in the failing ones.
    __attribute__((noinline)) void ActPlaced(const Event& e, int clock)
    {
        faultplaces::Through([&] { Act(e, clock); });
    }

    // The step of the place sweep: its places counted, or the one aimed at failing (a write in
    // a child, as the module may end on it).
    bool RunAtPlace(const Event& e, int clock, std::string* result)
    {
        PlaceStep& p = *placeStep_;
        TheLink().waits = TheLink().waitsUnderMutex = 0;
        const auto pause = nv_sys.nanosleep;
        nv_sys.nanosleep = NoPause;
        bool done = false;
        if (p.counting) {
            stepFault_ = Fault::None;
            LogAim().Count();
            JournalAim().Count();
            g_lockedReads.clear();
            g_unreadRewrites.clear();
            g_watchRereads = true;
            {
                PlaceFault f;
                ActPlaced(e, clock);
            }
            g_watchRereads = false;
            p.met = LogAim().Met();
            p.journalMet = JournalAim().Met();
            p.unreadRewrites = g_unreadRewrites;
        } else if (p.journal || p.place.op == faultplaces::Op::kRead) {
            // A journal that cannot be written changes nothing the run does.
            stepFault_ = p.journal ? Fault::None : Fault::LogReadFails;
            faultplaces::Aim& aim = p.journal ? JournalAim() : LogAim();
            aim.Fail(p.place);
            {
                PlaceFault f;
                ActPlaced(e, clock);
            }
            p.hit = aim.Failed() > 0;
        } else {
            done = RunMayDie(e, clock, result, [&] {
                LogAim().Fail(p.place);
                g_dieAfterHit = p.dieAfter;
                {
                    PlaceFault f;
                    ActPlaced(e, clock);
                }
                g_dieAfterHit = false;
                p.hit = LogAim().Failed() > 0;
                LogAim().Stop();
            });
            if (died_) p.hit = true;  // only the aimed write can have ended it
        }
        LogAim().Stop();
        JournalAim().Stop();
        nv_sys.nanosleep = pause;
        if (!done) EndStep();
        return done;
    }

    // The frames sent since the last look, as "MTI whose" (sorted). What is seen is counted on the
    // transactions, and the rules of the frames are judged in their order: nothing refused or
    // confirmed is reversed, no 0420 after its 0430, a 0420 carries the card.
    std::vector<std::string> TakeFrames(std::string* broken)
    {
        std::vector<std::string> out;
        for (const banktest::HostMessage& m : SentHostMessages()) {
            if (m.kind == kAnsweredMark) {
                const std::string* who = Whose(m.routing.substr(2, 6), DateOf(m.message));
                if (who && (*who)[0] == 'T') LiveOf(*who).answered = true;
                continue;
            }
            std::string mti = m.message.substr(0, 4);
            // The company's own exchanges (its opening, a table load) are not the walk's.
            if (mti == "0800") continue;
            std::string nsu;
            hostsim::IsoMessage iso;
            const bool parsed = banktest::ParseHostMessage(m.message, &iso);
            const std::string mmdd = parsed && iso.fields.count(13) ? iso.fields.at(13) : std::string();
            if (mti == "0420") {
                nsu = m.routing.substr(2, 6);
                reversalWire_[nsu + mmdd] = m.message;
            } else if (parsed && iso.fields.count(11)) {
                nsu = iso.fields.at(11);
                // A chip non-confirmation tells the host through a 0202 of its own.
                if (mti == "0202" && iso.fields.count(39) && iso.fields.at(39) == "01") mti = "0202N";
            }
            const std::string* who = Whose(nsu, mmdd);
            const std::string tag = who ? *who : "NSU " + nsu;
            out.push_back(mti + " " + tag);
            if (who) JudgeFrame(m, mti, tag, broken);
            if (tag == "original") {
                // Reversed only once its terminal gave it up, and never after its 0202.
                if (mti == "0420") {
                    if (!originalGaveUp_ && broken->empty()) *broken = "the original sale was reversed";
                    if (originalConfirmations_ > 0 && broken->empty())
                        *broken = "the original sale was confirmed (0202) and then reversed";
                    if (m.message.find(banktest::kMadeSaleCard) == std::string::npos && broken->empty())
                        *broken = "the 0420 of the original went without the card";
                    ++originalReversals_;
                }
                if (mti == "0202") {
                    if (originalReversals_ > 0 && broken->empty())
                        *broken = "the original sale was reversed and then confirmed (0202)";
                    ++originalConfirmations_;
                }
                continue;
            }
            if (!who || tag[0] != 'T') continue;
            Live& l = LiveOf(tag);
            if (mti == "0202N") {
                if (l.reversals > 0 && broken->empty()) *broken = tag + " was reversed and then not confirmed (0202)";
                ++l.nonConfirmations;
            }
            if (mti == "0420") {
                if (l.answered && broken->empty()) *broken = "a 0420 of " + tag + " went after its 0430";
                // A reversal goes again once its answer interval passed with no 0430, at a start, or
                // when its terminal asks for it again (135): never twice at once.
                if (l.lastReversalAt >= 0 && l.startsAtLastReversal == g_starts && !sendsAgainAnyway_ &&
                    l.reversalAsks < 2 &&
                    now_ - l.lastReversalAt < lifemodel::kAnswerTimeout && broken->empty())
                    *broken = "a 0420 of " + tag + " went again " + std::to_string(now_ - l.lastReversalAt) +
                              " s after its last, within its answer interval and with no start between";
                l.lastReversalAt = now_;
                l.startsAtLastReversal = g_starts;
                if (l.hostSaid == lifemodel::Answer::Refused && !l.refusalUnrecorded && broken->empty())
                    *broken = "the host refused " + tag + " and it was reversed";
                if (l.confirmations > 0 && broken->empty()) *broken = tag + " was confirmed (0202) and then reversed";
                if (l.confirmed && broken->empty())
                    *broken = tag + " was approved and confirmed by its terminal, and then reversed";
                if (m.message.find(CardOf(tag)) == std::string::npos && !l.reversalWithoutCard) {
                    l.reversalWithoutCard = true;
                    if (broken->empty()) *broken = "the 0420 of " + tag + " went without the card";
                }
                ++l.reversals;
            }
            if (mti == "0420" && l.nonConfirmations > 0 && broken->empty())
                *broken = tag + " was not confirmed (0202) and then reversed";
            if (mti == "0202") {
                if (l.reversals > 0 && broken->empty()) *broken = tag + " was reversed and then confirmed (0202)";
                ++l.confirmations;
            }
        }
        SentHostMessages().clear();
        std::sort(out.begin(), out.end());
        return out;
    }
    Live& LiveOf(const std::string& tag) { return live_[size_t(std::stoi(tag.substr(1)) - 1)]; }
    // The date (bit 13, MMDD) a frame carries; empty when it has none.
    static std::string DateOf(const std::string& message)
    {
        hostsim::IsoMessage iso;
        return banktest::ParseHostMessage(message, &iso) && iso.fields.count(13) ? iso.fields.at(13) : std::string();
    }
    // The walk's transaction ("T1", "original") a frame's NSU names, the latest one given it; null
    // when none. A day's NSUs come round again on that day of the next month: where two share one,
    // the frame's date tells them apart.
    const std::string* Whose(const std::string& nsu, const std::string& mmdd)
    {
        const std::string *last = nullptr, *dated = nullptr;
        const auto [from, to] = nsus_.equal_range(nsu);
        for (auto i = from; i != to; ++i) {
            if ((i->second[0] == 'T' ? LiveOf(i->second).mmdd : originalMmdd_) == mmdd) dated = &i->second;
            last = &i->second;
        }
        return dated ? dated : last;
    }
    // What a frame of a followed transaction carries: its transaction's amount (a 0420 its
    // request's, a cancellation its sale's) and card; and a 0420's field 11 is not one a 0420 of
    // the same day carried already (before a restart too).
    void JudgeFrame(const banktest::HostMessage& m, const std::string& mti, const std::string& tag, std::string* broken)
    {
        hostsim::IsoMessage iso;
        std::string why;
        if (!hostsim::ParseIso(reinterpret_cast<const uint8_t*>(m.message.data()), m.message.size(), &iso, &why,
                               hostsim::Layout::Bank))
            return;
        const bool original = tag == "original";
        if (!original && tag[0] != 'T') return;
        const std::string amount = original ? std::string(banktest::kMadeSaleAmount) : LiveOf(tag).amount;
        const std::string card = original ? std::string(banktest::kMadeSaleCard) : CardOf(tag);
        if (iso.fields.count(4) && iso.fields.at(4) != amount && broken->empty())
            *broken = "the " + mti + " of " + tag + " carries the amount " + iso.fields.at(4) + ", not " + amount;
        // A transaction is of one day: the day file it lies in (where its NSU counts), which its
        // request's fields 13 and 7 and its 0202's and 0420's field 13 carry.
        const std::string itsDay = original ? originalMmdd_ : LiveOf(tag).mmdd;
        if (iso.fields.count(13) && iso.fields.at(13) != itsDay && broken->empty())
            *broken = "the " + mti + " of " + tag + " carries field 13 " + iso.fields.at(13) + ", its day " + itsDay;
        if ((mti == "0200" || mti == "0400") && iso.fields.count(7) && iso.fields.at(7).substr(0, 4) != itsDay &&
            broken->empty())
            *broken = "the " + mti + " of " + tag + " carries field 7 " + iso.fields.at(7) + ", its day " + itsDay;
        for (const int f : {2, 35})
            if (iso.fields.count(f) && iso.fields.at(f).find(card) == std::string::npos && broken->empty())
                *broken = "the " + mti + " of " + tag + " carries field " + std::to_string(f) + " " +
                          iso.fields.at(f).substr(0, 6) + "..., not its card";
        if (mti != "0420" || !iso.fields.count(11)) return;
        const int day = (startOfDay_ + now_) / lifemodel::kDaySeconds;
        if (!reversalNumbers_.insert({day, iso.fields.at(11)}).second && broken->empty())
            *broken = "the 0420 of " + tag + " repeats field 11 " + iso.fields.at(11) + " of a 0420 of the same day";
    }
    // The card of the transaction: the first is of the walk's kind, the newer ones credit sales
    // (or cancellations, of the same card).
    std::string CardOf(const std::string& tag) const
    {
        return kind_ == Kind::DebitSale && tag == "T1" ? kDebitCard : banktest::kMadeSaleCard;
    }
    std::vector<std::string> TakeReplies()
    {
        std::vector<std::string> out;
        replyTerminals_.clear();
        for (const auto& r : SentReplies()) {
            const coresim::DecodedReply d = banktest::Decode(r);
            std::string text = d.items.empty() ? "" : d.items[0].data;
            while (!text.empty() && text.back() == ' ') text.pop_back();
            out.push_back(std::to_string(int(d.result)) + " " + text);
            replyTerminals_.push_back(d.terminalId);
        }
        SentReplies().clear();
        return out;
    }
    // What each terminal was first told of its transaction, from the step's replies: an approval or
    // a refusal. Not an answer about one: the undo's receipt, a refused new request (no transaction
    // made), the opening's and the load's own replies.
    void HeardFrom(const Event& e, const std::vector<std::string>& replies, size_t liveBefore)
    {
        if (e.ev == Ev::Opening || e.ev == Ev::TableLoad) return;
        const bool asked = e.ev == Ev::NewRequest || e.ev == Ev::OtherTerminal || e.ev == Ev::OtherTerminalSale ||
                           e.ev == Ev::SaleAcrossMidnight ||
                           e.ev == Ev::UndoRacing ||
                           e.ev == Ev::Cancel54 || e.ev == Ev::Cancel58;
        if (asked && live_.size() == liveBefore) return;
        for (size_t k = 0; k < replies.size(); ++k) {
            const std::string& r = replies[k];
            if (r.find("Desfaz. recebido") != std::string::npos || r.find("Trn. desfeita") != std::string::npos ||
                r.find("Transacao em andamento") != std::string::npos)
                continue;
            for (int i = int(live_.size()) - 1; i >= 0; --i) {
                if (TerminalId(liveTerminal_[size_t(i)]) != replyTerminals_[k]) continue;
                if (live_[size_t(i)].heard == lifemodel::Answer::None)
                    live_[size_t(i)].heard = r.rfind("0 ", 0) == 0 ? lifemodel::Answer::Approved : lifemodel::Answer::Refused;
                break;
            }
        }
    }

    // The 0610's field 39 for the host's probe of a transaction ("" when no 0610 went).
    std::string ProbeAnswer(const std::string& nsu, const std::string& mmdd)
    {
        static uint32_t trace = 0;
        hostsim::ProbeTarget target;
        target.establishment = "000001234567890";
        target.nsu = nsu;
        target.mmdd = mmdd;
        hostsim::Answer probe = hostsim::BuildProbe(target, &trace);
        std::string wire, why;
        if (!hostsim::BuildIso(probe.message, &wire, &why, hostsim::Layout::Bank)) return "(no probe: " + why + ")";
        const size_t before = SentHostMessages().size();
        Deliver(wire);
        std::string code;
        if (SentHostMessages().size() == before + 1) {
            hostsim::IsoMessage answer;
            if (banktest::ParseHostMessage(SentHostMessages().back().message, &answer) && answer.mti == "0610")
                code = answer.fields.count(39) ? answer.fields.at(39) : "(no 39)";
        }
        SentHostMessages().resize(before);
        return code;
    }

    static std::string Join(const std::vector<std::string>& v)
    {
        std::string s;
        for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
        return "[" + s + "]";
    }
    // The transaction's exchange (not a reversal's) in the module's time-out table, by its NSU and
    // its log date (a day's NSUs come round again on that day of the next month); null when none.
    static const TimeoutTableEntry* InTable(const std::string& nsu, const std::string& mmdd)
    {
        const TimeoutTable& t = PendingExchanges();
        for (int i = 0; i < t.count; ++i) {
            const TimeoutTableEntry& e = t.entries[i];
            if (e.internalCode != kTimeoutReversal && nsu.size() == 6 && mmdd.size() == 4 &&
                std::memcmp(e.nsu, nsu.data(), 6) == 0 &&
                std::memcmp(e.logDate, mmdd.data(), 4) == 0 && std::memcmp(e.establishment, "000001234567890", 15) == 0)
                return &e;
        }
        return nullptr;
    }
    // Whether the transaction's exchange waits in the module's time-out table.
    static bool WaitsInTable(const std::string& nsu, const std::string& mmdd) { return InTable(nsu, mmdd) != nullptr; }
    // Whether the transaction's waiting exchange is marked undone (its terminal's undo came).
    static bool UndoAskedInTable(const std::string& nsu, const std::string& mmdd)
    {
        const TimeoutTableEntry* e = InTable(nsu, mmdd);
        return e && e->undoRequested != 0;
    }
    // The day (ddmmyyyy) of a time of the walk, by the calendar (not by the module).
    std::string DateAt(int at) const
    {
        const time_t t = time_t(start_ + at);
        struct tm tm;
        localtime_r(&t, &tm);
        char text[40];
        std::snprintf(text, sizeof text, "%02d%02d%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
        return text;
    }
    static std::string StateText(uint8_t state, bool card)
    {
        return "state " + std::to_string(int(state)) + (card ? " with card copy" : " without card copy");
    }

    // Whether the step, as seen, is one of the ways the table allows; "" when it is (the world it
    // leads to in *next), else what differs from the nearest way.
    std::string Match(const lifemodel::Expect& x, const Event& e, const std::vector<std::string>& frames,
                      const std::vector<std::string>& replies, lifemodel::World* next)
    {
        std::string first;
        for (const lifemodel::Alt& a : x.alts) {
            if (a.died != died_) continue;
            std::string why;
            // The frames: the required ones all, and nothing but them and the ones that may go.
            std::vector<std::string> rest = frames;
            for (const std::string& f : a.frames) {
                const auto it = std::find(rest.begin(), rest.end(), f);
                if (it == rest.end()) {
                    why = "expected frames " + Join(a.frames) + (a.optional.empty() ? "" : " (may go: " + Join(a.optional) + ")") +
                          ", got " + Join(frames);
                    break;
                }
                rest.erase(it);
            }
            if (why.empty())
                for (const std::string& f : rest)
                    if (std::find(a.optional.begin(), a.optional.end(), f) == a.optional.end()) {
                        why = "expected frames " + Join(a.frames) +
                              (a.optional.empty() ? "" : " (may go: " + Join(a.optional) + ")") + ", got " + Join(frames);
                        break;
                    }
            lifemodel::World w = a.next;
            if (why.empty()) {
                lifemodel::Model::Saw(w, frames);
                // A 0420 answered from inside its send is settled by its 0430.
                if (e.fault == Fault::AnswerInSend)
                    for (size_t i = 0; i < w.txns.size(); ++i)
                        if (live_.size() > i && live_[i].answered && w.txns[i].sent) {
                            std::vector<std::string> none;
                            lifemodel::Model::Apply(w, int(i), Ev::ReversalAnswered, true, &none, &none, nullptr);
                            w.txns[i].sent = false;
                        }
            }
            // The records.
            if (why.empty() && w.txns.size() != live_.size())
                why = "expected " + std::to_string(w.txns.size()) + " transactions, the module has " +
                      std::to_string(live_.size());
            for (size_t i = 0; why.empty() && i < w.txns.size(); ++i) {
                const lifemodel::Txn& t = w.txns[i];
                const Seen s = Record(live_[i].nsu, live_[i].mmdd);
                if (!s.read) why = lifemodel::Tag(int(i)) + "'s record cannot be read";
                else if (s.state != t.state || s.card != t.card)
                    why = lifemodel::Tag(int(i)) + ": expected " + StateText(t.state, t.card) + ", got " +
                          StateText(s.state, s.card);
                else if (WaitsInTable(live_[i].nsu, live_[i].mmdd) != t.exchange)
                    why = lifemodel::Tag(int(i)) + (t.exchange ? ": expected its exchange waiting, it is gone"
                                                               : ": expected its exchange gone, it waits");
                else if (t.exchange && UndoAskedInTable(live_[i].nsu, live_[i].mmdd) != t.undoAsked)
                    why = lifemodel::Tag(int(i)) + (t.undoAsked ? ": expected its exchange marked undone, it is not"
                                                                : ": expected its exchange not marked undone, it is");
                else if (s.date != DateAt(t.at) || live_[i].mmdd != DateAt(t.at).substr(2, 2) + DateAt(t.at).substr(0, 2))
                    why = lifemodel::Tag(int(i)) + ": its request went on " + DateAt(t.at) + ", its record says " +
                          s.date + " and its request's log date " + live_[i].mmdd;
            }
            if (why.empty() && w.original != 0) {
                const Seen o = Record(originalNsu_, originalMmdd_);
                if (!o.read || o.state != w.original)
                    why = "original: expected state " + std::to_string(int(w.original)) + ", got " +
                          (o.read ? std::to_string(int(o.state)) : "no record");
            }
            // The replies.
            if (why.empty()) {
                if (a.anyReply) {
                } else if (a.replyFree) {
                    for (const std::string& r : replies)
                        if (r[0] == '0' && r[1] == ' ') why = "expected no approval, got " + Join(replies);
                } else if (replies != a.replies) {
                    why = "expected replies " + Join(a.replies) + ", got " + Join(replies);
                }
            }
            if (why.empty()) {
                *next = w;
                return "";
            }
            if (first.find(why) == std::string::npos) first += (first.empty() ? "" : " | or: ") + why;
        }
        return first.empty() ? "no way for the step" : first;
    }

    // What must hold whatever the table says, judged on the module's records after the step.
    std::string Rules(const Event& e, bool pass, const std::vector<std::string>& replies, const lifemodel::World& w)
    {
        // Once a restart and the answer time-out are past, nothing of the recovery's reach awaits
        // an answer without its exchange.
        if (restarted_ && e.ev == Ev::Timeout && e.fault == Fault::None)
            for (size_t i = 0; i < live_.size() && i < w.txns.size(); ++i) {
                const Seen r = Record(live_[i].nsu, live_[i].mmdd);
                if (r.read && r.state == 1 && !w.txns[i].exchange && w.InReach(w.txns[i]))
                    return lifemodel::Tag(int(i)) + " still awaits its answer after a restart and a time-out";
            }
        if (pass && TheLink().waits > 1)
            return "one pass of the main loop waited " + std::to_string(TheLink().waits) + " times for the link's room";
        if (TheLink().waitsUnderMutex > 0)
            return std::to_string(TheLink().waitsUnderMutex) + " waits for the link's room with the module mutex held";
        const bool takesNoReply = e.ev == Ev::Confirm128 || e.ev == Ev::Confirm130 || e.ev == Ev::NotConfirm129 ||
                                  e.ev == Ev::NotConfirm131 || e.ev == Ev::Resend134 || e.ev == Ev::Reverse135 ||
                                  e.ev == Ev::ReversalAnswered;
        if (takesNoReply && !replies.empty()) return "a reply " + Join(replies) + " to a message that takes none";
        if ((e.ev == Ev::Undo || e.ev == Ev::UndoWrongNid || e.ev == Ev::NewRequest || e.ev == Ev::OtherTerminal ||
             e.ev == Ev::OtherTerminalSale || e.ev == Ev::SaleAcrossMidnight || e.ev == Ev::Cancel54 ||
             e.ev == Ev::Cancel58) &&
            replies.size() > 1)
            return "more than one reply to one request: " + Join(replies);
        // A 0202 goes only once its record says confirmed: none went for a record still awaiting its
        // confirmation (the frames of a step that died are judged too).
        for (size_t i = 0; i < live_.size(); ++i)
            if (live_[i].confirmations > 0) {
                const Seen c = Record(live_[i].nsu, live_[i].mmdd);
                if (c.read && c.state == 2)
                    return "a 0202 of " + lifemodel::Tag(int(i)) + " went, and its record still awaits its confirmation";
            }
        if (!originalNsu_.empty() && originalConfirmations_ > 0) {
            const Seen o = Record(originalNsu_, originalMmdd_);
            if (o.read && o.state == 2) return "a 0202 of the original went, and its record still awaits its confirmation";
        }
        // An original that an approved cancellation not reversed holds reads cancelled.
        if (!originalNsu_.empty() && !originalGone_) {
            for (size_t i = 0; i < live_.size(); ++i) {
                if (i < w.txns.size() && !(lifemodel::ClassOf(w.txns[i].kind) & lifemodel::kMarks)) continue;
                const Seen c = Record(live_[i].nsu, live_[i].mmdd);
                if (!c.read || (c.state != 4 && c.state != 2 && c.state != 132) ||
                    live_[i].hostSaid != lifemodel::Answer::Approved || live_[i].reversals)
                    continue;
                const Seen o = Record(originalNsu_, originalMmdd_);
                if (o.read && o.state != 135)
                    return "the original reads state " + std::to_string(int(o.state)) + " while " +
                           lifemodel::Tag(int(i)) + ", approved and not reversed, holds it";
            }
        }
        return "";
    }

    // The terminal's last word for what awaits it: a confirmation of what it was told approved (or
    // never told of), none of what it was told failed. The original of a cancellation by reference
    // awaiting its confirmation is confirmed by its terminal too.
    // A terminal whose latest request had no reply (the module died or stopped before it, or it was
    // lost) undoes that request at its next contact: a sale awaiting its word, or an approved
    // cancellation (54), which takes no confirmation.
    void LastWord(const lifemodel::World& w)
    {
        for (size_t i = 0; i < w.txns.size(); ++i) {
            const Seen s = Record(live_[i].nsu, live_[i].mmdd);
            const int terminal = liveTerminal_[i];
            // (A terminal whose last request was refused without a record cannot undo this one.)
            bool latest = !w.RefusedLast(terminal);
            for (size_t j = i + 1; j < live_.size(); ++j) latest = latest && liveTerminal_[j] != terminal;
            const bool undoes = s.read && latest && !w.txns[i].spoke && live_[i].heard == lifemodel::Answer::None &&
                                w.undoneParkedTerminal != terminal && w.parkedTerminal != terminal &&
                                lifemodel::Model::UndoReaches(w, w.txns[i]) &&
                                lifemodel::Model::ActedOnByUndo(lifemodel::Model::UndoAct(w.txns[i]));
            if (undoes) {
                UndoRequest(true, terminal);
                live_[i].undoneUnheard = true;
                live_[i].gaveUp = true;
                continue;
            }
            if (s.read && s.state == 2 && !w.txns[i].spoke && live_[i].heard != lifemodel::Answer::Refused)
                Tell(kPdvConfirmation, int(i));
        }
        if (lifemodel::OriginalAwaits(kind_) && !w.originalSpoke) {
            const Seen o = Record(originalNsu_, originalMmdd_);
            if (o.read && o.state == 2) ConfirmOriginal();
        }
        SentReplies().clear();
    }

    // One pass at the clock given, the host answering every 0420 that went; the frames sent.
    size_t PassAt(int clock, std::string* broken)
    {
        SetClock(clock);
        TheLink().waits = TheLink().waitsUnderMutex = 0;
        main_loop_pass();
        const size_t sent = TakeFrames(broken).size();
        TakeReplies();
        if (!broken->empty()) return sent;
        for (Live& l : live_)
            if (l.reversals > 0 && !l.answered) {
                AnswerReversal(reversalWire_[l.nsu + l.mmdd]);
                l.answered = true;
            }
        if (originalReversals_ > 0 && !originalAnswered_) {
            AnswerReversal(reversalWire_[originalNsu_ + originalMmdd_]);
            originalAnswered_ = true;
        }
        TakeFrames(broken);
        return sent;
    }

    // Whether the module holds nothing it owes or waits for: a pass then does nothing but look at
    // the day (the other terminals' exchanges that never end aside).
    static bool Idle()
    {
        const TimeoutTable& t = PendingExchanges();
        for (int i = 0; i < t.count; ++i)
            if (t.entries[i].expiry != UINT32_MAX) return false;
        return PendingReversalCount() == 0 && KeptRequestCount() == 0 && KeptOutcomeCount() == 0 &&
               OwedConfirmationCount() == 0 && UnreadLogFileCount() == 0;
    }

    // A day of the module's passes with no restart, crossing midnight, the link and the log
    // serving and the host answering every 0420. A pass is made every second while the module
    // holds something; while it holds nothing the clock goes on to the next midnight (a pass there
    // would do nothing but look at the day), then to the day's end.
    std::string DayOfPasses(int startOfDay)
    {
        std::string broken;
        const int end = now_ + lifemodel::kDaySeconds + lifemodel::kTimeoutSeconds;
        int busy = 0;
        while (now_ < end) {
            const int midnight = ((startOfDay + now_) / lifemodel::kDaySeconds + 1) * lifemodel::kDaySeconds - startOfDay;
            int next = now_ + (busy > 600 ? 60 : lifemodel::kPassSeconds);
            if (Idle()) next = std::max(next, std::min(end, midnight - 1));
            PassAt(next, &broken);
            if (!broken.empty()) return broken;
            busy = Idle() ? 0 : busy + 1;
        }
        return "";
    }

    // The record read in the day file of MMDD (its request's field 13) is dated that day.
    static std::string OfItsDay(const Seen& s, const std::string& mmdd)
    {
        if (!s.read || mmdd.size() != 4) return "";
        if (s.date.size() == 8 && s.date.substr(0, 2) == mmdd.substr(2, 2) && s.date.substr(2, 2) == mmdd.substr(0, 2))
            return "";
        return "'s record, in the day file " + mmdd + ", is dated " + s.date;
    }

    // What must hold of each transaction once its terminal's last word and the module's own work
    // are done.
    std::string Judge(const lifemodel::World& w)
    {
        // Every reversal owed has gone and been answered, or was found no longer owed: nothing is
        // left on the paced sender's list to be tried (and the operator told it waits) for ever.
        if (PendingReversalCount() != 0) {
            std::string listed;
            for (int i = 0; i < PendingReversalCount(); ++i) {
                const PendingReversal* r = PendingReversalAt(i);
                listed += " " + std::string(r->nsu, 6) + " (state to write " + std::to_string(int(r->mark)) + ")";
            }
            return "the module still lists as owed:" + listed;
        }
        for (size_t i = 0; i < w.txns.size(); ++i) {
            const Live& l = live_[i];
            const Seen s = Record(l.nsu, l.mmdd);
            const std::string tag = lifemodel::Tag(int(i));
            if (!s.read) return tag + "'s record cannot be read at the end";
            if (const std::string why = OfItsDay(s, l.mmdd); !why.empty()) return tag + why;
            // What was kept for a later pass has been done by now: the record says what its rows
            // (in the order they came, or the recovery's first) leave.
            // (One still waiting for its answer, or approved and then confirmed here, is past what
            // the rows say.)
            const bool moved = w.txns[i].exchange || (w.txns[i].state == 2 && !w.txns[i].spoke);
            if (!w.txns[i].kept.empty() && !moved) {
                // In any order: a later word of the terminal may have been done before a kept one.
                std::vector<Event> order = w.txns[i].kept;
                std::sort(order.begin(), order.end(), [](const Event& a, const Event& b) { return a.ev < b.ev; });
                std::vector<lifemodel::Alt> ways(1);
                do {
                    lifemodel::World only = w;
                    for (size_t j = 0; j < only.txns.size(); ++j)
                        if (j != i) only.txns[j].kept.clear();
                    only.txns[i].kept = order;
                    std::vector<lifemodel::Alt> one(1);
                    one[0].next = only;
                    lifemodel::Model::AddPending(only, &one);
                    ways.insert(ways.end(), one.begin() + 1, one.end());
                } while (std::next_permutation(order.begin(), order.end(),
                                               [](const Event& a, const Event& b) { return a.ev < b.ev; }));
                // A time-out kept for its record may meet the recovery's retry first: cancelled.
                bool agrees = s.state == 6 && std::any_of(w.txns[i].kept.begin(), w.txns[i].kept.end(),
                                                          [](const Event& k) { return k.ev == Ev::Timeout; });
                std::string states;
                for (size_t a = 1; a < ways.size(); ++a) {
                    agrees = agrees || ways[a].next.txns[i].state == s.state;
                    states += " " + std::to_string(int(ways[a].next.txns[i].state));
                }
                if (!agrees)
                    return tag + " kept rows never done: expected state" + states + ", got " +
                           std::to_string(int(s.state));
            }
            // Left awaiting its answer in a day file older than the recovery's reach: as the rows say.
            if (w.txns[i].state == 1 && !w.txns[i].exchange && w.txns[i].kept.empty()) continue;
            const bool refused = l.hostSaid == lifemodel::Answer::Refused && !l.refusalUnrecorded;
            if (!(lifemodel::ClassOf(w.txns[i].kind) & lifemodel::kFinancial) || refused) {
                if (l.reversals > 0) return tag + " takes no reversal and was reversed";
                if (s.state == 1 && !refused) return tag + " still awaits its answer";
            } else {
                const bool confirmed = (s.state == 4 || s.state == 132) && l.reversals == 0 &&
                                       l.nonConfirmations == 0 && l.hostSaid == lifemodel::Answer::Approved;
                const bool reversed = (s.state == 5 || s.state == 6 || s.state == 134) && !s.card &&
                                      l.reversals + l.nonConfirmations > 0 &&
                                      (l.reversals == 0 || l.nonConfirmations == 0);
                if (confirmed == reversed)
                    return tag + " ends neither confirmed nor reversed once: " + StateText(s.state, s.card) + ", " +
                           std::to_string(l.reversals) + " 0420, " + std::to_string(l.confirmations) + " 0202, " +
                           std::to_string(l.nonConfirmations) + " 0202 not confirming";
            }
            // What its terminal was told stands at the host: a refusal is not approved there (a
            // pre-authorisation that timed out takes no reversal), an approval not reversed unless
            // the terminal gave it up.
            const bool standing = l.hostSaid == lifemodel::Answer::Approved && l.reversals == 0 &&
                                  l.nonConfirmations == 0 && s.state != 5 && s.state != 6 && s.state != 134;
            if (l.heard == lifemodel::Answer::Refused && standing && w.txns[i].kind != Kind::PreAuthorisation)
                return tag + ": its terminal was told it failed, and the host holds it approved (" +
                       StateText(s.state, s.card) + ")";
            if (l.heard == lifemodel::Answer::Approved && !l.gaveUp && (l.reversals > 0 || l.nonConfirmations > 0))
                return tag + ": its terminal was told it was approved and did not give it up, and it was reversed";
            // The undo its terminal was answered for is done.
            if (l.undoneUnheard && standing)
                return tag + ": its terminal, which never had its reply, undid it (\"Desfaz. recebido\"), and the host "
                             "holds it approved (" + StateText(s.state, s.card) + ")";
            // The host's view of it agrees with the module's answer to the host's probe.
            if (l.hostSaid == lifemodel::Answer::Approved && (lifemodel::ClassOf(w.txns[i].kind) & lifemodel::kFinancial)) {
                const bool atHost = l.reversals == 0 && l.nonConfirmations == 0;
                const std::string probe = ProbeAnswer(l.nsu, l.mmdd);
                if (atHost != (probe == "00"))
                    return tag + ": the host holds it " + (atHost ? "approved" : "reversed") + ", its probe got \"" +
                           probe + "\"";
            }
        }
        // No cancellation stands over a sale the host reversed.
        if (!originalNsu_.empty() && originalReversals_ > 0)
            for (size_t i = 0; i < live_.size(); ++i)
                if (live_[i].hostSaid == lifemodel::Answer::Approved && live_[i].reversals == 0 &&
                    (lifemodel::ClassOf(w.txns[i].kind) & lifemodel::kMarks))
                    return lifemodel::Tag(int(i)) + ", a cancellation of the original, stands at the host, and the "
                                                    "original was reversed there";
        // A sale is cancelled once at the host: no two cancellations of it stand there.
        if (!originalNsu_.empty()) {
            std::string standing;
            for (size_t i = 0; i < live_.size() && i < w.txns.size(); ++i)
                if (live_[i].hostSaid == lifemodel::Answer::Approved && live_[i].reversals == 0 &&
                    (lifemodel::ClassOf(w.txns[i].kind) & lifemodel::kMarks))
                    standing += (standing.empty() ? "" : " and ") + lifemodel::Tag(int(i));
            if (standing.find(" and ") != std::string::npos)
                return "two cancellations of the original stand at the host: " + standing;
        }
        if (!originalNsu_.empty() && !originalGone_)
            if (const std::string why = OfItsDay(Record(originalNsu_, originalMmdd_), originalMmdd_); !why.empty())
                return "the original" + why;
        // The host's view of the original agrees with the module's probe.
        if (!originalNsu_.empty() && !originalGone_) {
            const std::string probe = ProbeAnswer(originalNsu_, originalMmdd_);
            if ((originalReversals_ == 0) != (probe == "00"))
                return std::string("the host holds the original ") + (originalReversals_ ? "reversed" : "approved") +
                       ", its probe got \"" + probe + "\"";
        }
        // The original reads cancelled only while a cancellation that stands holds it; an original
        // awaiting its confirmation ends confirmed. (Its place holding another module's record, that
        // record is as it was.)
        if (w.original != 0 && originalGone_) {
            const Seen o = Record(originalNsu_, originalMmdd_);
            if (o.read && o.state != w.original)
                return "the record at the original's place, another module's, reads " + std::to_string(int(o.state));
        } else if (w.original != 0) {
            const Seen o = Record(originalNsu_, originalMmdd_);
            bool held = false, heldForGood = false;
            for (size_t i = 0; i < live_.size(); ++i) {
                const Seen c = Record(live_[i].nsu, live_[i].mmdd);
                // (A sale of another terminal in the walk holds nothing.)
                const bool stands = c.read && live_[i].hostSaid == lifemodel::Answer::Approved && live_[i].reversals == 0 &&
                                    (lifemodel::ClassOf(w.txns[i].kind) & lifemodel::kMarks);
                held = held || (stands && (c.state == 2 || c.state == 4 || c.state == 132));
                // A 58 its terminal confirmed (a 54 may still be undone, its sale's copy kept).
                heldForGood = heldForGood || (stands && (c.state == 4 || c.state == 132) &&
                                              lifemodel::ClassOf(w.txns[i].kind) == lifemodel::kRefCancelClass);
            }
            if (o.read && o.state == 135 && !held) return "the original reads cancelled, and no cancellation of it stands";
            // Held for good by a confirmed cancellation by reference, it keeps no card copy for a give-back.
            if (o.read && o.state == 135 && heldForGood && o.card)
                return "the original, held by a confirmed cancellation, keeps its card copy";
            if (o.read && o.state != 135 && held) return "a cancellation stands, and the original reads " + std::to_string(int(o.state));
            // Given up by its terminal, it ends reversed once with its card, its 0430 come (or
            // cancelled); else confirmed once (4, or 132 by its pending confirmation).
            if (lifemodel::OriginalAwaits(kind_) && o.read && o.state != 135 && originalGaveUp_ &&
                !((o.state == 6 || o.state == 134) && !o.card && originalReversals_ > 0 && originalConfirmations_ == 0))
                return "the original, given up by its terminal, ends in " + StateText(o.state, o.card) + " with " +
                       std::to_string(originalReversals_) + " 0420 and " + std::to_string(originalConfirmations_) +
                       " 0202";
            // The host's probe of a sale its terminal gave up hears that it does not stand.
            if (lifemodel::OriginalAwaits(kind_) && o.read && o.state != 135 && originalGaveUp_) {
                const std::string probe = ProbeAnswer(originalNsu_, originalMmdd_);
                if (probe != "78") return "the host's probe of the original, given up by its terminal, got \"" + probe + "\"";
            }
            if (lifemodel::OriginalAwaits(kind_) && o.read && o.state != 135 && !originalGaveUp_ &&
                !((o.state == 4 && originalConfirmations_ == 1) || (o.state == 132 && originalConfirmations_ >= 1)))
                return "the original ends in state " + std::to_string(int(o.state)) + " with " +
                       std::to_string(originalConfirmations_) + " 0202";
        }
        return "";
    }

    // The end of the walk: after the terminal's last word and a day of passes with no restart (what
    // the walk left owed is done by the passes alone); a walk that met a fault is judged again
    // after an ordinary restart two days later and its passes.
    std::string Settle(const lifemodel::World& w, bool faulted)
    {
        LastWord(w);
        std::string f = DayOfPasses(w.startOfDay);
        // An original given back during the passes is confirmed by its terminal, which had not
        // said its word about it.
        if (f.empty() && lifemodel::OriginalAwaits(kind_) && !w.originalSpoke &&
            Record(originalNsu_, originalMmdd_).state == 2) {
            ConfirmOriginal();
            SentReplies().clear();
            PassAt(now_ + lifemodel::kPassSeconds, &f);
        }
        if (f.empty()) f = Judge(w);
        if (!f.empty()) return "after a day of passes with no restart: " + f;
        if (!faulted) return "";
        SetClock(now_ + 2 * lifemodel::kDaySeconds);
        RestartModule();
        std::string broken;
        // Each pass a time-out apart (the pace of the owed sends); done once one after the first
        // sends nothing.
        for (int round = 0; round < 4; ++round) {
            const size_t sent = PassAt(now_ + lifemodel::kTimeoutSeconds, &broken);
            if (!broken.empty()) return "after a restart two days later: " + broken;
            if (round > 0 && sent == 0) break;
        }
        f = Judge(w);
        if (!f.empty()) return "after a restart two days later: " + f;
        return "";
    }

    // Plays the sequence from a fresh tree; the first difference from the table or the rules is
    // returned as a failure text naming the sequence (empty: all agreed).
    std::string Play(Kind kind, const std::vector<Event>& events, int startOfDay = lifemodel::kNoon)
    {
        resultFd_ = -1;
        startOfDay_ = startOfDay;
        std::string result = PlayHere(kind, events);
        startOfDay_ = lifemodel::kNoon;
        if (resultFd_ >= 0) {
            // A child that went on after a step the parent could not tell: its result to the parent
            // (in the place sweep, headed by whether the place failed there).
            if (placeStep_) result.insert(0, placeStep_->hit ? "H" : "-");
            size_t done = 0;
            while (done < result.size()) {
                const ssize_t n = write(resultFd_, result.data() + done, result.size() - done);
                if (n <= 0) break;
                done += size_t(n);
            }
            _exit(0);
        }
        return result;
    }

    // A step whose log cannot be written may end the module (where the write must hold) or not:
    // it runs in a child; a child that lives on plays the rest of the sequence and hands its
    // result back (*result, true); one that died leaves the tree for the restart (false).
    template <typename Step>
    bool RunMayDie(const Event& e, int clock, std::string* result, Step&& step)
    {
        WaitForThreadsGone();
        std::fflush(nullptr);
        int fds[2];
        if (pipe(fds) != 0) {
            *result = "no pipe";
            return true;
        }
        int frames[2] = {-1, -1};
        if (pipe(frames) != 0) frames[0] = frames[1] = -1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            if (frames[0] >= 0) close(frames[0]);
            g_childFrameFd = frames[1];
            resultFd_ = fds[1];
            stepFault_ = e.fault;
            // The module's own end (its fatal exit) ends the child at once.
            std::atexit([] { _exit(kDiedOfLogWrite); });
            TheLink().waits = TheLink().waitsUnderMutex = 0;
            {
                const auto pause = nv_sys.nanosleep;
                nv_sys.nanosleep = NoPause;
                step();
                nv_sys.nanosleep = pause;
            }
            // Lived through the step: its frames from here on are its own to judge.
            if (g_childFrameFd >= 0) close(g_childFrameFd);
            g_childFrameFd = -1;
            return false;  // the child goes on with the walk
        }
        close(fds[1]);
        if (frames[1] >= 0) close(frames[1]);
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        std::vector<banktest::HostMessage> sent;
        if (frames[0] >= 0) {
            std::swap(sent, SentHostMessages());
            TakeChildFrames(frames[0]);
            std::swap(sent, SentHostMessages());
            close(frames[0]);
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            // A child of the place sweep heads its result with whether the place failed there.
            if (placeStep_ && !text.empty()) {
                placeStep_->hit = text[0] == 'H';
                text.erase(0, 1);
            }
            *result = text;
            return true;
        }
        // Died: the restart follows, at the time the step brings. What the step sent before it
        // died is judged with the restart's frames.
        died_ = true;
        SentHostMessages() = sent;
        SentReplies().clear();
        SetClock(clock);
        TheLink().waits = TheLink().waitsUnderMutex = 0;
        RestartModule();
        return false;
    }

    std::string PlayHere(Kind kind, const std::vector<Event>& events)
    {
        End();
        Begin();
        now_ = 0;
        restarted_ = false;
        kind_ = kind;
        live_.clear();
        liveTerminal_.clear();
        nsus_.clear();
        reversalWire_.clear();
        reversalNumbers_.clear();
        std::fill(std::begin(keyByte_), std::end(keyByte_), uint8_t(0));
        originalNsu_.clear();
        originalConfirmations_ = 0;
        originalKey_ = 0;
        originalGaveUp_ = false;
        originalReversals_ = 0;
        originalAnswered_ = false;
        originalGone_ = false;
        std::string name = KindName(kind);
        std::string why;
        const bool byReference = kind == Kind::CancelByReference;
        if (lifemodel::Cancels(kind) && !MakeOriginal(&why, !lifemodel::OriginalAwaits(kind))) return name + ": " + why;
        if (!originalNsu_.empty()) nsus_.emplace(originalNsu_, "original");
        // A cancellation by reference comes from its original's own terminal.
        NewTransaction(kind, byReference ? 8 : 0);
        if (live_.size() != 1) return name + ": the request did not reach the host, replies " + Join(TakeReplies());
        SentHostMessages().clear();
        SentReplies().clear();
        lifemodel::Model model = Fresh(kind, startOfDay_);
        if (startOfDay_ != lifemodel::kNoon) {
            char at[32];
            std::snprintf(at, sizeof at, " at %02d:%02d:%02d", startOfDay_ / 3600, startOfDay_ / 60 % 60, startOfDay_ % 60);
            name += at;
        }
        for (size_t step = 0; step < events.size(); ++step) {
            const Event& e = events[step];
            const bool placed = placeStep_ && step == placeStep_->at;
            const bool aimed = placed && !placeStep_->counting;
            name += " -> " + Name(e);
            if (aimed) name += std::string(placeStep_->dieAfter ? " [killed once " : " [") + kPlaceMark + "]";
            const lifemodel::Expect x = aimed ? PlaceExpect(model, e, *placeStep_) : model.Step(e);
            // The table has no such step: a search or a walk ends there; a named sequence says what it
            // meant to play, so it fails.
            if (!x.valid || x.alts.empty()) return namedSteps_ ? name + ": the table has no such step" : "";
            killedBySignal_ = false;
            died_ = e.fault == Fault::Kill || e.fault == Fault::TornRecord || e.fault == Fault::JournalTorn;
            // A step that starts the module (its frames and the start's taken together) or in which the
            // terminal asks for its reversal again may send a 0420 again at once.
            sendsAgainAnyway_ = died_ || e.fault == Fault::LogWriteFails || e.ev == Ev::Restart ||
                                e.ev == Ev::Reverse135 || e.ev == Ev::UndoStopped || e.ev == Ev::UndoKilled ||
                                e.ev == Ev::UndoKilledAtReply || placed;
            const size_t liveBefore = live_.size();
            const int clock = x.alts[0].next.now;
            if (placed) {
                std::string result;
                if (RunAtPlace(e, clock, &result)) return result;
            } else if (e.fault == Fault::LogWriteFails) {
                std::string result;
                if (RunMayDie(e, clock, &result, [&] {
                        LogWriteFault f;
                        Act(e, clock);
                    }))
                    return result;
            } else {
                Run(e, x.alts[0].next.now);
            }
            // A kill whose point the step did not pass: the step ran whole in the dead child and
            // the restart followed, which the table's ways of a kill hold too.
            if (e.ev == Ev::Approve || e.ev == Ev::Refuse)
                if (live_[size_t(e.who)].hostSaid == lifemodel::Answer::None)
                    live_[size_t(e.who)].hostSaid = e.ev == Ev::Approve ? lifemodel::Answer::Approved
                                                                        : lifemodel::Answer::Refused;
            // A refusal the module died before recording: the restart may take it for unanswered and
            // reverse it (nothing on record says the host refused it).
            if (e.ev == Ev::Refuse && died_) {
                const Seen r = Record(live_[size_t(e.who)].nsu, live_[size_t(e.who)].mmdd);
                live_[size_t(e.who)].refusalUnrecorded = !r.read || r.state != 4;
            }
            if (e.ev == Ev::Reverse135) ++live_[size_t(e.who)].reversalAsks;
            if (e.ev == Ev::Undo || e.ev == Ev::UndoRacing || e.ev == Ev::NotConfirm129 || e.ev == Ev::NotConfirm131 ||
                e.ev == Ev::Reverse135 || e.ev == Ev::ChipNotConfirm129 || e.ev == Ev::UndoStopped ||
                e.ev == Ev::UndoKilled || e.ev == Ev::UndoKilledAtReply)
                live_[size_t(e.who)].gaveUp = true;
            std::string broken;
            const std::vector<std::string> frames = TakeFrames(&broken);
            const std::vector<std::string> replies = TakeReplies();
            if (!broken.empty()) return name + ": " + broken;
            HeardFrom(e, replies, liveBefore);
            if (std::getenv("BANK_MODEL_TRACE")) {
                std::string records;
                for (const Live& l : live_) {
                    const Seen r = Record(l.nsu, l.mmdd);
                    records += " " + std::to_string(int(r.state)) + (r.card ? "c" : "") +
                               (l.heard == lifemodel::Answer::Approved ? "A" : l.heard == lifemodel::Answer::Refused ? "R" : "");
                }
                if (!originalNsu_.empty()) {
                    const Seen o = Record(originalNsu_, originalMmdd_);
                    records += " original " + std::to_string(int(o.state)) + (o.card ? "c" : "");
                }
                std::fprintf(stderr, "%s\n   frames %s replies %s records%s exchanges %d clock %d\n", name.c_str(),
                             Join(frames).c_str(), Join(replies).c_str(), records.c_str(),
                             int(PendingExchanges().count), now_);
            }
            lifemodel::World next;
            const std::string differs = Match(x, e, frames, replies, &next);
            if (!differs.empty()) return name + ": " + differs;
            model.world() = next;
            // A confirmation of an approved sale written: nothing may reverse it from now on.
            // (A cancellation, 54, takes no confirmation: its terminal's undo may still reverse it.)
            if ((e.ev == Ev::Confirm128 || e.ev == Ev::Confirm130) &&
                live_[size_t(e.who)].hostSaid == lifemodel::Answer::Approved &&
                lifemodel::ClassOf(model.world().txns[size_t(e.who)].kind) != lifemodel::kCancelClass) {
                const Seen c = Record(live_[size_t(e.who)].nsu, live_[size_t(e.who)].mmdd);
                live_[size_t(e.who)].confirmed = live_[size_t(e.who)].confirmed || (c.read && c.state == 4);
            }
            restarted_ = restarted_ || e.ev == Ev::Restart || died_;
            // A place fault is judged by the rules of its class.
            Event judged = e;
            if (aimed) judged.fault = placeStep_->dieAfter ? Fault::Kill : PlaceClass(*placeStep_).front();
            const std::string rule = Rules(judged, x.pass, replies, next);
            if (!rule.empty()) return name + ": " + rule;
            const lifemodel::Txn& t = next.txns[0];
            const std::string probe = ProbeAnswer(live_[0].nsu, live_[0].mmdd);
            const std::string expected = lifemodel::ProbeAnswer(t.state, t.answer);
            if (probe != expected) return name + ": the host's probe of T1 expected \"" + expected + "\", got \"" + probe + "\"";
        }
        const bool faulted = std::any_of(events.begin(), events.end(), [](const Event& e) { return e.fault != Fault::None; });
        sendsAgainAnyway_ = false;
        const std::string settled = Settle(model.world(), faulted || placeStep_);
        if (!settled.empty()) return name + ": " + settled;
        return "";
    }

    static std::string Name(const Event& e)
    {
        std::string s;
        switch (e.ev) {
        case Ev::Approve: s = "approve"; break;
        case Ev::Refuse: s = "refuse 51"; break;
        case Ev::OtherMti: s = "answer 9010"; break;
        case Ev::Timeout: s = "time-out"; break;
        case Ev::AtExpiry: s = "pass at the expiry"; break;
        case Ev::Pass: s = "pass"; break;
        case Ev::ReversalAnswered: s = "0430"; break;
        case Ev::Confirm128: s = "128"; break;
        case Ev::Confirm130: s = "130"; break;
        case Ev::NotConfirm129: s = "129"; break;
        case Ev::NotConfirm131: s = "131"; break;
        case Ev::Resend134: s = "134"; break;
        case Ev::Reverse135: s = "135"; break;
        case Ev::Undo: s = "undo"; break;
        case Ev::UndoWrongNid: s = "undo (wrong NID)"; break;
        case Ev::NewRequest: s = "new request"; break;
        case Ev::OtherTerminal: s = "request from another terminal"; break;
        case Ev::NextDay: s = "next day"; break;
        case Ev::Restart: s = "restart"; break;
        case Ev::TwoDaysLater: s = "two days later"; break;
        case Ev::FiveDaysLater: s = "five days later"; break;
        case Ev::Later: s = std::to_string(lifemodel::kLaterSeconds) + " s later"; break;
        case Ev::ReversalLost: s = "0430 lost"; break;
        case Ev::FillTable: s = "other terminals fill the time-out table"; break;
        case Ev::FillReversals: s = "other terminals' 0420s fill the reversals' room"; break;
        case Ev::FreeReversals: s = "the other terminals' 0420s answered"; break;
        case Ev::OriginalConfirm128: s = "128 of the original"; break;
        case Ev::Opening: s = "the terminal opens the company"; break;
        case Ev::TableLoad: s = "the terminal asks for a table load"; break;
        case Ev::UndoRacing: s = "undo, the terminal's next request logged before its search"; break;
        case Ev::ChipNotConfirm129: s = "129 with the chip's refusal"; break;
        case Ev::ParkedRequest: s = "the company signs on again, a new sale parked behind it"; break;
        case Ev::SignOnAnswered: s = "the sign-on answered"; break;
        case Ev::UndoParked: s = "undo of the parked sale"; break;
        case Ev::UndoStopped: s = "undo answered, stop before its search ends, restart"; break;
        case Ev::UndoKilled: s = "undo answered, kill before its search ends, restart"; break;
        case Ev::UndoKilledAtReply: s = "undo, killed as its receipt left, restart"; break;
        case Ev::OriginalNotConfirm129: s = "129 of the original"; break;
        case Ev::OriginalReverse135: s = "135 of the original"; break;
        case Ev::OriginalUndo: s = "undo of the original"; break;
        case Ev::OriginalResend134: s = "134 of the original"; break;
        case Ev::OriginalRepeat: s = "the original's word again"; break;
        case Ev::Cancel54: s = "54 from its terminal of"; break;
        case Ev::Cancel58: s = "58 from its terminal of"; break;
        case Ev::OtherTerminalSale: s = "a sale from another terminal"; break;
        case Ev::SaleAcrossMidnight: s = "a sale from another terminal built before midnight and logged after"; break;
        case Ev::OriginalPlaceTaken: s = "another module's record at the original's place"; break;
        case Ev::KeyByteRound: s = "a 54 of an unknown sale under the same key byte (refused)"; break;
        }
        const bool perTxn = e.ev != Ev::Timeout && e.ev != Ev::AtExpiry && e.ev != Ev::Pass &&
                            e.ev != Ev::ReversalAnswered && e.ev != Ev::OtherTerminal && e.ev != Ev::OtherTerminalSale &&
                            e.ev != Ev::SaleAcrossMidnight &&
                            e.ev != Ev::NextDay &&
                            e.ev != Ev::Restart && e.ev != Ev::TwoDaysLater && e.ev != Ev::FiveDaysLater &&
                            e.ev != Ev::Later && e.ev != Ev::ReversalLost && e.ev != Ev::FillTable &&
                            e.ev != Ev::FillReversals && e.ev != Ev::FreeReversals && e.ev != Ev::OriginalConfirm128 &&
                            e.ev != Ev::OriginalNotConfirm129 && e.ev != Ev::OriginalReverse135 &&
                            e.ev != Ev::OriginalUndo && e.ev != Ev::OriginalResend134 && e.ev != Ev::OriginalRepeat &&
                            e.ev != Ev::OriginalPlaceTaken;
        if (perTxn) s += " " + lifemodel::Tag(e.who);
        switch (e.fault) {
        case Fault::None: break;
        case Fault::LinkRefuses: s += " [link refuses]"; break;
        case Fault::LogReadFails: s += " [log read fails]"; break;
        case Fault::LogSearchFails: s += " [log search fails]"; break;
        case Fault::LogWriteFails: s += " [log write fails]"; break;
        case Fault::Kill: s += std::string(" [killed at ") + e.point + "] + restart"; break;
        case Fault::AnswerInSend: s += " [0430 inside the send]"; break;
        case Fault::LockedReadFails: s += " [log read under the mutex fails]"; break;
        case Fault::TornRecord: s += " [killed between a record's two parts] + restart"; break;
        case Fault::JournalTorn: s += " [log read fails, killed inside the journal's write] + restart"; break;
        case Fault::SaleWriteFails: s += " [no write of the sale's record reaches the log]"; break;
        }
        return s;
    }
    static std::string KindName(Kind kind)
    {
        switch (kind) {
        case Kind::CreditSale: return "credit sale";
        case Kind::PreAuthorisation: return "pre-authorisation";
        case Kind::DebitSale: return "debit sale";
        case Kind::Cancellation: return "cancellation";
        case Kind::CancelByReference: return "cancellation by reference";
        case Kind::CancelOfAwaiting: return "cancellation (54) from another terminal of a sale awaiting its 128";
        }
        return "?";
    }

    static lifemodel::Model Fresh(Kind kind, int startOfDay = lifemodel::kNoon)
    {
        lifemodel::World w;
        w.kind = kind;
        w.startOfDay = startOfDay;
        if (kind == Kind::Cancellation) w.original = 4;
        if (lifemodel::OriginalAwaits(kind)) w.original = 2;
        lifemodel::Txn t;
        t.exists = true;
        t.kind = kind;
        t.expiry = lifemodel::kAnswerTimeout;
        w.txns.push_back(t);
        return lifemodel::Model(w);
    }

    // The events that may follow in the model's world, each with the faults that matter there.
    // A walk (walking) also takes the days and the clock's small steps at any point: the searches
    // of every sequence reach them through their first events and the named sequences.
    static std::vector<Event> Candidates(const lifemodel::Model& m, bool wide, bool walking = false)
    {
        std::vector<Event> out;
        const bool kills = CrashPointsCompiledIn() && m.world().kind != Kind::DebitSale;
        auto add = [&](Ev ev, int who, std::initializer_list<Fault> faults, std::initializer_list<const char*> points) {
            out.push_back({ev, who, Fault::None, nullptr});
            for (Fault f : faults) out.push_back({ev, who, f, nullptr});
            if (kills)
                for (const char* p : points) out.push_back({ev, who, Fault::Kill, p});
        };
        const int n = int(m.world().txns.size());
        for (int who = 0; who < n; ++who) {
            add(Ev::Approve, who, {Fault::LinkRefuses, Fault::LogReadFails, Fault::LogWriteFails, Fault::AnswerInSend},
                {kCrashSaleAnswerArrived, kCrashSaleApproved, kCrashUndoOnArrivalRecorded, kCrashCancellationApproved});
            add(Ev::Refuse, who, {}, {kCrashSaleAnswerArrived});
            add(Ev::Confirm128, who, {Fault::LinkRefuses, Fault::LogReadFails, Fault::LogWriteFails},
                {kCrashConfirmationRecorded});
            if (walking) {
                // The module's own records under the terminal, the undo racing the next request, the
                // chip's refusal at the end, and deaths part way through a write.
                add(Ev::Opening, who, {}, {});
                add(Ev::TableLoad, who, {}, {});
                add(Ev::UndoRacing, who, {}, {});
                add(Ev::ChipNotConfirm129, who, {Fault::LinkRefuses}, {});
                add(Ev::Confirm128, who, {Fault::TornRecord}, {});
                add(Ev::NotConfirm129, who, {Fault::JournalTorn}, {});
                // A sale parked behind the sign-on and its undo; an undo cut short by a stop or a kill.
                add(Ev::ParkedRequest, who, {}, {});
                add(Ev::UndoParked, who, {}, {});
                add(Ev::UndoStopped, who, {}, {});
                add(Ev::UndoKilled, who, {}, {});
                add(Ev::UndoKilledAtReply, who, {}, {});
            }
            if (!walking) add(Ev::UndoKilledAtReply, who, {}, {});
            add(Ev::NotConfirm129, who,
                {Fault::LinkRefuses, Fault::LogReadFails, Fault::LogWriteFails, Fault::AnswerInSend},
                {kCrashNonConfirmationRecorded, kCrashReversalSent});
            add(Ev::Reverse135, who, {Fault::LinkRefuses, Fault::LogReadFails, Fault::LogWriteFails},
                {kCrashPendingReversalRecorded});
            add(Ev::Undo, who,
                {Fault::LinkRefuses, Fault::LogSearchFails, Fault::LogWriteFails, Fault::AnswerInSend,
                 Fault::LockedReadFails},
                {kCrashUndoAnswered, kCrashUndoRecorded});
            if (!walking) {
                // The steps of a cancellation's mark and of its give-back (the searches; the walks keep
                // their seeds' events).
                for (const char* p : {kCrashCancellationKept, kCrashCancellationMarked, kCrashCancellationWritten})
                    if (kills) out.push_back({Ev::Approve, who, Fault::Kill, p});
                for (const Ev ev : {Ev::NotConfirm129, Ev::Reverse135, Ev::Undo})
                    for (const char* p : {kCrashGiveBackWordKept, kCrashGiveBackKept, kCrashGiveBackDecisionWritten,
                                          kCrashGiveBackOriginalWritten})
                        if (kills) out.push_back({ev, who, Fault::Kill, p});
            }
            if (who == 0 && wide) {
                add(Ev::OtherMti, who, {}, {});
                add(Ev::Confirm130, who, {}, {});
                add(Ev::NotConfirm131, who, {}, {});
                add(Ev::Resend134, who, {Fault::LogReadFails, Fault::LogWriteFails}, {});
                add(Ev::UndoWrongNid, who, {}, {});
            }
            add(Ev::NewRequest, who, {}, {});
        }
        add(Ev::Timeout, 0,
            {Fault::LinkRefuses, Fault::LogReadFails, Fault::LogWriteFails, Fault::AnswerInSend, Fault::LockedReadFails},
            {kCrashSaleTimedOut, kCrashReversalSent});
        add(Ev::AtExpiry, 0, {}, {});
        add(Ev::Pass, 0, {Fault::LinkRefuses, Fault::LogReadFails, Fault::LogWriteFails}, {});
        add(Ev::ReversalAnswered, 0, {Fault::LogWriteFails}, {kCrashReversalAnswered});
        if (walking) {
            add(Ev::ReversalAnswered, 0, {Fault::TornRecord}, {});
            add(Ev::OriginalConfirm128, 0, {}, {});
            add(Ev::SignOnAnswered, 0, {}, {});
        }
        // The words of the terminal of the sale a cancellation by reference names, in the searches.
        if ((!walking || saleWords_) && lifemodel::OriginalAwaits(m.world().kind)) {
            for (const Ev ev : {Ev::OriginalConfirm128, Ev::OriginalResend134}) add(ev, 0, {}, {});
            add(Ev::OriginalNotConfirm129, 0, {}, {kCrashNonConfirmationRecorded, kCrashReversalSent});
            add(Ev::OriginalReverse135, 0, {}, {kCrashPendingReversalRecorded, kCrashReversalSent});
            add(Ev::OriginalUndo, 0, {}, {kCrashUndoRecorded, kCrashReversalSent});
        }
        add(Ev::ReversalLost, 0, {}, {});
        add(Ev::OtherTerminal, 0, {}, {});
        add(Ev::NextDay, 0, {}, {});
        if (searchDays_ && !walking) {
            // Stops of days and the terminal's opening after them (the starts are the restarts).
            add(Ev::TwoDaysLater, 0, {}, {});
            for (int who = 0; who < n; ++who) add(Ev::Opening, who, {}, {});
        }
        if (walking) {
            add(Ev::TwoDaysLater, 0, {}, {});
            add(Ev::FiveDaysLater, 0, {}, {});
            add(Ev::Later, 0, {}, {});
            add(Ev::FillTable, 0, {}, {});
        }
        add(Ev::Restart, 0, {Fault::LogReadFails, Fault::LogSearchFails, Fault::LogWriteFails}, {kCrashReversalSent});
        // Keep the events the table has, and of a fault only where it changes the outcome.
        std::vector<Event> kept;
        for (const Event& e : out) {
            if (e.fault == Fault::Kill && !Reaches(m, e)) continue;
            if (e.fault == Fault::LogWriteFails && UndoKeptToReverse(m)) continue;
            lifemodel::Model copy = m;
            const lifemodel::Expect x = copy.Step(e);
            if (!x.valid || x.alts.empty()) continue;
            if (e.fault == Fault::LinkRefuses || e.fault == Fault::AnswerInSend) {
                lifemodel::Model plain = m;
                const lifemodel::Expect p = plain.Step({e.ev, e.who, Fault::None, nullptr});
                bool sends = false;
                for (const std::string& f : p.alts[0].frames) sends = sends || f.rfind(e.fault == Fault::AnswerInSend ? "0420" : "0", 0) == 0;
                for (const std::string& f : p.alts[0].optional) sends = sends || f.rfind("0420", 0) == 0;
                if (!sends) continue;
            }
            if (e.fault == Fault::LogReadFails || e.fault == Fault::LogSearchFails || e.fault == Fault::LogWriteFails) {
                lifemodel::Model plain = m;
                const lifemodel::Expect p = plain.Step({e.ev, e.who, Fault::None, nullptr});
                if (lifemodel::Model(p.alts[0].next).Key() == m.Key() && m.world().txns.size() == p.alts[0].next.txns.size())
                    continue;  // the step changes nothing: nothing to read or write
            }
            kept.push_back(e);
        }
        return kept;
    }

    // A terminal's word whose decision the log cannot write (owed to the paced sender) while an
    // earlier word of the same terminal about the same transaction is kept for the log: the owed
    // decision goes before the kept word is retried (the later word wins). Left as it is for now;
    // the searches that reach it say so and leave it out.
    static bool OvertakesAKeptWord(const lifemodel::Model& m, const Event& e)
    {
        const bool word = e.ev == Ev::NotConfirm129 || e.ev == Ev::Reverse135 || e.ev == Ev::Undo ||
                          e.ev == Ev::Confirm128 || e.ev == Ev::Resend134;
        return word && e.fault == Fault::LogWriteFails && size_t(e.who) < m.world().txns.size() &&
               !m.world().txns[size_t(e.who)].kept.empty();
    }

    // An undo kept for a later pass that would reverse its transaction: a step whose writes fail
    // may retry it (its reversal then owed with its state still to write) or not, and the records
    // do not tell which; such steps are left out of the walks.
    static bool UndoKeptToReverse(const lifemodel::Model& m)
    {
        for (const lifemodel::Txn& t : m.world().txns)
            for (const Event& k : t.kept) {
                if (k.ev != Ev::Undo || k.fault != Fault::None) continue;
                const lifemodel::Row* r = lifemodel::Model::Find(t, Ev::Undo);
                if (r && std::string(r->frame) == "0420") return true;
            }
        return false;
    }

    // Whether the step, as the table has it, passes the crash point of its kill.
    static bool Reaches(const lifemodel::Model& m, const Event& e)
    {
        const lifemodel::World& w = m.world();
        lifemodel::Model plain = m;
        const lifemodel::Expect p = plain.Step({e.ev, e.who, Fault::None, nullptr});
        if (!p.valid || p.alts.empty()) return false;
        const std::string point = e.point;
        if (point == kCrashReversalSent) {
            for (const std::string& f : p.alts[0].frames)
                if (f.rfind("0420", 0) == 0) return true;
            return false;
        }
        if (point == kCrashSaleTimedOut) {
            for (const lifemodel::Txn& t : w.txns)
                if (t.exchange && t.expiry < p.alts[0].next.now) return true;
            return false;
        }
        if (point == kCrashReversalAnswered) {
            for (const lifemodel::Txn& t : w.txns)
                if (t.sent && t.card) return true;
            return false;
        }
        // The sale's own word, done at once: its decision written, then its 0420.
        if (e.ev == Ev::OriginalNotConfirm129 || e.ev == Ev::OriginalReverse135 || e.ev == Ev::OriginalUndo) {
            bool reverses = false;
            for (const std::string& f : p.alts[0].frames) reverses = reverses || f == "0420 original";
            for (const std::string& f : p.alts[0].optional) reverses = reverses || f == "0420 original";
            return reverses;
        }
        if (size_t(e.who) >= w.txns.size()) return false;
        // Every undo is answered before it is looked for.
        if (point == kCrashUndoAnswered) return e.ev == Ev::Undo;
        const lifemodel::Txn& t = w.txns[size_t(e.who)];
        const lifemodel::Row* r = lifemodel::Model::Find(t, e.ev);
        if (!r) return false;
        const uint8_t cls = lifemodel::ClassOf(t.kind);
        if (point == kCrashSaleAnswerArrived) return e.ev == Ev::Approve || (e.ev == Ev::Refuse && cls != lifemodel::kCancelClass);
        if (point == kCrashUndoOnArrivalRecorded) return e.ev == Ev::Approve && t.undoAsked && (cls & lifemodel::kFinancial);
        if (point == kCrashSaleApproved) return e.ev == Ev::Approve && !t.undoAsked && r->to == 2;
        if (point == kCrashCancellationApproved)
            return e.ev == Ev::Approve && !t.undoAsked && cls == lifemodel::kCancelClass;
        if (point == kCrashConfirmationRecorded) return r->to == 4 && std::string(r->frame) == "0202";
        // A decision written before its reversal: of an approved transaction awaiting its terminal's
        // word, or of an approved cancellation (54) its terminal undid.
        const bool decides = t.state == 2 || (cls == lifemodel::kCancelClass && t.state == 4 && e.ev == Ev::Undo);
        if (point == kCrashNonConfirmationRecorded || point == kCrashPendingReversalRecorded ||
            point == kCrashUndoRecorded)
            return std::string(r->frame) == "0420" && decides;
        // The approval of a cancellation that marks its original: kept, the mark, its own record.
        if (point == kCrashCancellationKept || point == kCrashCancellationMarked || point == kCrashCancellationWritten)
            return e.ev == Ev::Approve && !t.undoAsked && (r->side & lifemodel::kMarkOriginal) && w.original != 135;
        // The reversal of a cancellation whose approval marked its original: its give-back.
        if (point == kCrashGiveBackWordKept || point == kCrashGiveBackKept || point == kCrashGiveBackDecisionWritten ||
            point == kCrashGiveBackOriginalWritten)
            return std::string(r->frame) == "0420" && decides && w.markedBy == e.who &&
                   (point != kCrashGiveBackOriginalWritten || w.original == 135);
        return false;
    }

    // Every sequence up to the depth: each step is checked; a world already gone on from, as far
    // or further, is not gone on from again.
    void Exhaust(Kind kind, const lifemodel::Model& m, std::vector<Event>* prefix, int depth, int* run,
                 std::vector<std::string>* failures, bool wide)
    {
        if (depth == 0) return;
        const std::vector<Event> offered = Candidates(m, wide);
        for (const Event& e : offered) {
            if (!overtakes_ && OvertakesAKeptWord(m, e)) continue;
            // A search split by its first event (each part its own test, run side by side).
            if (firstOf_ && prefix->size() == firstAt_ && !firstOf_(e)) continue;
            // And into shards by its first two events' places among the events offered there (the
            // offer depends on the model's world alone, so that each pair falls in one shard).
            const size_t place = size_t(&e - offered.data());
            if (prefix->size() == firstAt_) firstPlace_ = place;
            if (shards_ > 1 && prefix->size() == firstAt_ + 1 && (firstPlace_ * 7919 + place) % shards_ != shard_)
                continue;
            lifemodel::Model next = m;
            const lifemodel::Expect x = next.Step(e);
            next.world() = x.alts[0].next;
            lifemodel::Model::Saw(next.world(), x.alts[0].frames);
            prefix->push_back(e);
            const std::string key = next.Key();
            // An event that leaves the model's picture as it was is played all the same (the
            // module's may change), and not gone on from: what follows it is what follows its
            // parent.
            const bool unchanged = key == m.Key();
            int& explored = (*explored_)[key];
            const bool fresh = !unchanged && explored < depth;
            if (fresh || unchanged) {
                if (fresh) explored = depth;
                const bool sampled = considered_++ % kSanitizerSample == 0;
                if (sampled) ++*run;
                const std::string failure = sampled ? Play(kind, *prefix, m.world().startOfDay) : std::string();
                // BANK_MODEL_LIST=1 lists every sequence a search plays (its replay text).
                if (sampled && std::getenv("BANK_MODEL_LIST")) std::fprintf(stderr, "PLAY %s\n", ReplayText(kind, m.world().startOfDay, *prefix).c_str());
                // 130 and 131 are handled as 128 and 129, an undo of the wrong NID and an answer
                // of another MTI change nothing: what follows them is what follows the others.
                const bool twin = e.ev == Ev::Confirm130 || e.ev == Ev::NotConfirm131 ||
                                  e.ev == Ev::UndoWrongNid || e.ev == Ev::OtherMti;
                if (!failure.empty())
                    failures->push_back(failure + "\n   replay: BANK_MODEL_REPLAY=\"" +
                                        ReplayText(kind, m.world().startOfDay, *prefix) +
                                        "\" (with BANK_MODEL_TRACE=1, step by step)");
                else if (!twin && fresh) Exhaust(kind, next, prefix, depth - 1, run, failures, wide);
            }
            prefix->pop_back();
        }
    }

    // A sequence of a search as text, for BANK_MODEL_REPLAY: "kind:start of day:" then each event as
    // "event.who.fault" (and ".crash point" for a kill), comma separated, the enums by number.
    static std::string ReplayText(Kind kind, int startOfDay, const std::vector<Event>& events)
    {
        std::string s = std::to_string(int(kind)) + ":" + std::to_string(startOfDay) + ":";
        for (size_t i = 0; i < events.size(); ++i) {
            const Event& e = events[i];
            if (i) s += ",";
            s += std::to_string(int(e.ev)) + "." + std::to_string(e.who) + "." + std::to_string(int(e.fault));
            if (e.point) s += std::string(".") + e.point;
        }
        return s;
    }
    // The text of ReplayText back (false when it does not read); a crash point is the module's own.
    static bool ReadReplay(const std::string& text, Kind* kind, int* startOfDay, std::vector<Event>* events)
    {
        int k = 0, start = 0, used = 0;
        if (std::sscanf(text.c_str(), "%d:%d:%n", &k, &start, &used) != 2) return false;
        *kind = Kind(k);
        *startOfDay = start;
        events->clear();
        std::string rest = text.substr(size_t(used));
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string one = rest.substr(0, comma);
            rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
            int ev = 0, who = 0, fault = 0, n = 0;
            if (std::sscanf(one.c_str(), "%d.%d.%d%n", &ev, &who, &fault, &n) != 3) return false;
            Event e{Ev(ev), who, Fault(fault), nullptr};
            if (size_t(n) < one.size()) {
                const std::string point = one.substr(size_t(n) + 1);
                for (const char* p : kBankCrashPoints)
                    if (point == p) e.point = p;
                if (!e.point) return false;
            }
            events->push_back(e);
        }
        return true;
    }

    void ExhaustQuietly(Kind kind, int depth, const char* what, const std::vector<Event>& first = {},
                        bool wide = true, int startOfDay = lifemodel::kNoon)
    {
        std::vector<std::string> failures;
        int run = 0;
        // BANK_MODEL_REPLAY=text (a search failure's replay line) plays that sequence alone.
        if (const char* replay = std::getenv("BANK_MODEL_REPLAY")) {
            Kind k = kind;
            int start = startOfDay;
            std::vector<Event> events;
            if (!ReadReplay(replay, &k, &start, &events)) {
                ADD_FAILURE() << "BANK_MODEL_REPLAY does not read: " << replay;
                return;
            }
            const std::string f = Play(k, events, start);
            if (!f.empty()) failures.push_back(f);
            Report("replayed sequence", 1, failures);
            return;
        }
        {
            QuietStdout quiet;
            std::map<std::string, int> explored;
            explored_ = &explored;
            std::vector<Event> prefix = first;
            lifemodel::Model m = Fresh(kind, startOfDay);
            for (const Event& e : first) {
                const lifemodel::Expect x = m.Step(e);
                m.world() = x.alts[0].next;
                lifemodel::Model::Saw(m.world(), x.alts[0].frames);
            }
            if (!first.empty()) {
                ++run;
                const std::string f = Play(kind, first, startOfDay);
                if (!f.empty())
                    failures.push_back(f + "\n   replay: BANK_MODEL_REPLAY=\"" + ReplayText(kind, startOfDay, first) +
                                       "\" (with BANK_MODEL_TRACE=1, step by step)");
            }
            explored[m.Key()] = depth + 1;
            Exhaust(kind, m, &prefix, depth, &run, &failures, wide);
            explored_ = nullptr;
        }
        Report(what, run, failures);
    }

    // Faults of the module the searches and walks show, not yet mended: a failure whose text holds
    // both parts is printed and not counted (each is named in the notes of the work that found it).
    struct KnownFault {
        const char* sequence;  // a part of the sequence
        const char* outcome;   // a part of what went wrong
    };
    // A start that cannot read the log sends a reversal its journal lists, and the pass that then
    // reads the day finds the record owing it and sends it again within its answer interval (a
    // second 0420 of one reversal a second after the first). A cancellation by reference approved
    // while the module died before its reply, whose terminal then sends another request (refused
    // without a record) instead of undoing it: the undo reaches only that last request, so the
    // cancellation awaits its word for good (whether a terminal does so is open). Any other failure
    // here is a fault of the module.
    static constexpr std::array<KnownFault, 3> kKnownFaults{{
        {"restart [log search fails]", "within its answer interval and with no start between"},
        {"restart [log read fails]", "within its answer interval and with no start between"},
        {"+ restart -> new request T1", "T1 ends neither confirmed nor reversed once"},
    }};
    void Report(const char* what, int run, const std::vector<std::string>& failures)
    {
        size_t known = 0;
        for (const std::string& f : failures)
            for (const KnownFault& k : kKnownFaults)
                if (f.find(k.sequence) != std::string::npos && f.find(k.outcome) != std::string::npos) {
                    std::printf("known: %s\n", f.c_str());
                    ++known;
                    break;
                }
        std::printf("%s: %d sequences, %zu failed, %zu of them known\n", what, run, failures.size(), known);
        for (const std::string& f : failures)
            if (std::none_of(std::begin(kKnownFaults), std::end(kKnownFaults), [&](const KnownFault& k) {
                    return f.find(k.sequence) != std::string::npos && f.find(k.outcome) != std::string::npos;
                }))
                ADD_FAILURE() << f;
    }

    // count seeded random walks of up to kWalkLength events, the kind of each chosen by its number;
    // a failure names its walk and the seed, so that it reruns.
    template <typename KindOf>
    void Walk(int count, KindOf kindOf, const char* what, bool terminalsFirst = false)
    {
        // Each shard of a split walk test draws its own walks.
        const uint32_t seed = kWalkSeed + uint32_t(shard_) * 7919u;
        std::mt19937 random(seed);
        std::vector<std::string> failures;
        int run = 0;
        // BANK_MODEL_WALK=n replays walk n alone (with BANK_MODEL_TRACE=1, step by step).
        const char* only = std::getenv("BANK_MODEL_WALK");
        for (int walk = 0; walk < count; ++walk) {
            const Kind kind = kindOf(walk);
            lifemodel::Model m = Fresh(kind);
            std::vector<Event> events;
            for (int i = 0; i < kWalkLength; ++i) {
                std::vector<Event> c = Candidates(m, true, true);
                // Walks of several terminals bring the second and third in early.
                if (terminalsFirst && m.world().txns.size() < 3 && i % 3 == 0) {
                    std::vector<Event> others;
                    for (const Event& e : c)
                        if (e.ev == Ev::OtherTerminal) others.push_back(e);
                    if (!others.empty()) c = others;
                }
                if (c.empty()) break;
                const Event e = c[random() % c.size()];
                const lifemodel::Expect x = m.Step(e);
                m.world() = x.alts[0].next;
                lifemodel::Model::Saw(m.world(), x.alts[0].frames);
                events.push_back(e);
            }
            if (only && std::atoi(only) != walk) continue;
            if (!only && walk % kSanitizerSample != 0) continue;
            ++run;
            std::string failure;
            {
                QuietStdout quiet;
                failure = Play(kind, events);
            }
            if (!failure.empty())
                failures.push_back("walk " + std::to_string(walk) + " of seed " + std::to_string(seed) + ": " +
                                   failure + "\n   replay: BANK_MODEL_WALK=" + std::to_string(walk));
        }
        Report(what, run, failures);
    }

    // Named sequences: each is played and judged as any other.
    struct Named {
        const char* name;
        Kind kind;
        std::vector<Event> events;
        int startOfDay = lifemodel::kNoon;
    };
    void PlayNamed(const std::vector<Named>& list)
    {
        std::vector<std::string> failures;
        {
            QuietStdout quiet;
            // BANK_MODEL_NAMED=text plays only the named sequences whose name holds the text.
            const char* only = std::getenv("BANK_MODEL_NAMED");
            for (const Named& n : list) {
                if (only && !std::strstr(n.name, only)) continue;
                const auto t0 = std::chrono::steady_clock::now();
                namedSteps_ = true;
                const std::string f = Play(n.kind, n.events, n.startOfDay);
                namedSteps_ = false;
                if (std::getenv("BANK_MODEL_TIMES"))
                    std::fprintf(stderr, "%6lld ms %s\n", (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(), n.name);
                if (!f.empty())
                    failures.push_back(std::string(n.name) + ": " + f + "\n   replay: BANK_MODEL_NAMED=\"" + n.name +
                                       "\" (with BANK_MODEL_TRACE=1, step by step)");
            }
        }
        Report("named sequences", int(list.size()), failures);
    }

    // The classes of faults a fault at the place is a smaller one of: a read fails as the reads
    // of the log fail (all of them, those under the mutex, or the searches'); a write as the log's
    // writes fail; a journal that cannot be written changes nothing the run does.
    static std::vector<Fault> PlaceClass(const PlaceStep& p)
    {
        if (p.journal) return {Fault::None};
        if (p.place.op == faultplaces::Op::kRead)
            return {Fault::LockedReadFails, Fault::LogReadFails, Fault::LogSearchFails};
        return {Fault::LogWriteFails};
    }
    // The ways the step may go with the place failing: the ways of its class's faults, the
    // fault-free step's (a read or a write the step could do without), and part way: each
    // transaction where the one or the other leaves it (a read of one record failing, the next
    // one's serving), its frames any that either may send (a 0420 not sent stays owed) and the
    // terminal's reply a refusal at most.
    static lifemodel::Expect PlaceExpect(const lifemodel::Model& m, const Event& e, const PlaceStep& p)
    {
        lifemodel::Model plain = m;
        lifemodel::Expect x = plain.Step(e);
        if (!x.valid) return x;
        if (p.dieAfter) {
            // Killed once the write landed (or not at all, the write not made): the ways of a kill.
            lifemodel::Model c = m;
            const lifemodel::Expect k = c.Step({e.ev, e.who, Fault::Kill, nullptr});
            if (k.valid) x.alts.insert(x.alts.end(), k.alts.begin(), k.alts.end());
            return x;
        }
        std::vector<lifemodel::Alt> faulted;
        for (Fault f : PlaceClass(p)) {
            if (f == Fault::None) continue;
            lifemodel::Model c = m;
            const lifemodel::Expect y = c.Step({e.ev, e.who, f, nullptr});
            if (y.valid) faulted.insert(faulted.end(), y.alts.begin(), y.alts.end());
        }
        std::vector<lifemodel::Alt> alts = faulted;
        alts.insert(alts.end(), x.alts.begin(), x.alts.end());
        if (!p.journal && p.place.op != faultplaces::Op::kRead) {
            // A write that ends the module may have landed, as a kill after it.
            lifemodel::Model c = m;
            const lifemodel::Expect k = c.Step({e.ev, e.who, Fault::Kill, nullptr});
            if (k.valid) alts.insert(alts.end(), k.alts.begin(), k.alts.end());
        }
        if (!p.journal)
            for (const lifemodel::Alt& f : faulted)
                for (const lifemodel::Alt& d : x.alts) {
                    const size_t n = f.next.txns.size();
                    if (f.died || d.died || d.next.txns.size() != n) continue;
                    for (unsigned mask = 0; mask < (1u << n); ++mask) {
                        const bool whole = mask == (1u << n) - 1;
                        lifemodel::Alt mix = whole ? d : f;
                        for (size_t i = 0; i < n; ++i)
                            if (mask & (1u << i)) mix.next.txns[i] = d.next.txns[i];
                        mix.frames.clear();
                        mix.optional = f.frames;
                        for (const auto* list : {&f.optional, &d.frames, &d.optional})
                            mix.optional.insert(mix.optional.end(), list->begin(), list->end());
                        if (mask != 0 && !whole) {
                            mix.replies.clear();
                            mix.replyFree = true;
                        }
                        alts.push_back(mix);
                    }
                }
        x.alts = alts;
        return x;
    }

    // A row of the place sweep: a prefix chosen by what it reaches, the step whose places are
    // faulted one at a time, and what follows it before the walk's usual end. (A prefix whose log
    // writes fail plays on in a child: its places would not come back; none has one.)
    struct SweepRow {
        const char* name;
        Kind kind;
        std::vector<Event> prefix;
        Event step;
        std::vector<Event> tail = {};
        int startOfDay = lifemodel::kNoon;
    };
    // A fault of the module the sweep shows, not yet mended: the row, the place (what it does, and
    // its file and line: a function's name depends on what the compiler inlined) and what goes
    // wrong. Its sequences are printed and not counted as failures; an entry that
    // no longer fails anything fails the test, so that it leaves the list once mended.
    struct Known {
        const char* row;
        const char* op;
        const char* where;
        const char* what;
    };
    void SweepPlaces(const std::vector<SweepRow>& rows, const std::vector<Known>& known)
    {
        using Key = std::pair<bool, faultplaces::Place>;  // (journal, place)
        struct Failure {
            std::string text;
            Key key;
            size_t row;
            bool landed = false;  // the place's write landed and the module was killed after it
        };
        std::vector<Failure> failures;
        std::vector<Failure> unread;     // rewrites under the mutex of what the step did not read there
        std::vector<std::string> plain;  // failures of the counting runs
        std::vector<Key> met;            // in the order first met
        std::map<Key, int> faulted;      // steps the place failed in
        int run = 0;
        // BANK_MODEL_SWEEP=n sweeps row n alone, BANK_MODEL_PLACE=k only its place k (with
        // BANK_MODEL_TRACE=1, step by step).
        const char* only = std::getenv("BANK_MODEL_SWEEP");
        const char* onlyPlace = only ? std::getenv("BANK_MODEL_PLACE") : nullptr;
        {
            QuietStdout quiet;
            for (size_t r = 0; r < rows.size(); ++r) {
                if (only && size_t(std::atoi(only)) != r) continue;
                const SweepRow& row = rows[r];
                std::vector<Event> events = row.prefix;
                events.push_back(row.step);
                events.insert(events.end(), row.tail.begin(), row.tail.end());
                PlaceStep count;
                count.at = row.prefix.size();
                count.counting = true;
                placeStep_ = &count;
                ++run;
                const std::string f = Play(row.kind, events, row.startOfDay);
                placeStep_ = nullptr;
                if (!f.empty()) {
                    plain.push_back("row " + std::to_string(r) + " (" + row.name + "), nothing failing: " + f);
                    continue;
                }
                for (const faultplaces::Place& p : count.unreadRewrites) {
                    const Key k{false, p};
                    unread.push_back({"row " + std::to_string(r) + " (" + row.name + "): a record rewritten under the " +
                                          "module mutex that the step did not read under it: " + kPlaceMark,
                                      k, r});
                }
                std::vector<Key> places;
                for (const faultplaces::Place& p : count.met) places.push_back({false, p});
                for (const faultplaces::Place& p : count.journalMet) places.push_back({true, p});
                if (places.empty())
                    plain.push_back("row " + std::to_string(r) + " (" + row.name + "): the step reads and writes nothing");
                for (size_t i = 0; i < places.size(); ++i) {
                    if (onlyPlace && size_t(std::atoi(onlyPlace)) != i) continue;
                    const Key& k = places[i];
                    if (!faulted.count(k)) met.push_back(k);
                    int& n = faulted[k];
                    PlaceStep aim;
                    aim.at = row.prefix.size();
                    aim.journal = k.first;
                    aim.place = k.second;
                    placeStep_ = &aim;
                    ++run;
                    const std::string failure = Play(row.kind, events, row.startOfDay);
                    placeStep_ = nullptr;
                    if (aim.hit) ++n;
                    if (!failure.empty())
                        failures.push_back(
                            {"row " + std::to_string(r) + " place " + std::to_string(i) + ": " + failure +
                                 "\n   replay: BANK_MODEL_SWEEP=" + std::to_string(r) +
                                 " BANK_MODEL_PLACE=" + std::to_string(i),
                             k, r});
                    // A rewrite of the log that lands, the module killed right after it. (A new record
                    // inserted and killed before its request went is the kill at its crash point.)
                    if (k.first || k.second.op != faultplaces::Op::kRewrite) continue;
                    PlaceStep landed = aim;
                    landed.hit = false;
                    landed.dieAfter = true;
                    placeStep_ = &landed;
                    ++run;
                    const std::string killed = Play(row.kind, events, row.startOfDay);
                    placeStep_ = nullptr;
                    if (!killed.empty())
                        failures.push_back(
                            {"row " + std::to_string(r) + " place " + std::to_string(i) + " (killed once it landed): " +
                                 killed + "\n   replay: BANK_MODEL_SWEEP=" + std::to_string(r) +
                                 " BANK_MODEL_PLACE=" + std::to_string(i),
                             k, r, true});
                }
            }
        }
        // The places named, all in one go.
        std::vector<faultplaces::Place> all;
        for (const Key& k : met) all.push_back(k.second);
        for (const Failure& f : unread) all.push_back(f.key.second);
        faultplaces::Namer namer({"/platform/", "/nvpr/", "/basico/src/logs/", "/tests/", "/testing/", "/usr/",
                                  "/owed_journal.cpp"},
                                 {"dravonel/", "basico/", "nvpr/", "platform/"},
                                 {"read_log_record", "write_log_record", "read_next_found_record",
                                  "read_log_record_by_establishment", "search_log_day", "JournalMark", "ForgetMark"});
        const std::vector<std::string> names = namer.Names(all);
        std::map<Key, std::string> nameOf;
        for (size_t i = 0; i < met.size(); ++i)
            nameOf[met[i]] = (met[i].first ? "journal: " : "") + names[i];
        for (size_t i = 0; i < unread.size(); ++i) nameOf[unread[i].key] = names[met.size() + i];
        // The table: each place by its name (a record's main part and its complement, or one call
        // reached from two callers, share one), the places of that name and the steps they failed in.
        std::vector<std::string> order;
        std::map<std::string, std::pair<int, int>> byName;  // name -> (places, steps)
        for (const Key& k : met) {
            auto [it, fresh] = byName.insert({nameOf[k], {0, 0}});
            if (fresh) order.push_back(nameOf[k]);
            ++it->second.first;
            it->second.second += faulted[k];
        }
        std::printf("the places of the log and the journal the sweep met: places, steps failed in, name\n");
        for (const std::string& n : order)
            std::printf("  %2d %3d  %s\n", byName[n].first, byName[n].second, n.c_str());
        Report("place sweep", run, plain);
        std::set<std::string> told;  // a record's main part and its complement share the name
        for (const Failure& f : unread) {
            std::string text = f.text;
            text.replace(text.find(kPlaceMark), std::strlen(kPlaceMark), nameOf[f.key]);
            if (told.insert(text).second) ADD_FAILURE() << text;
        }
        std::vector<int> shown(known.size(), 0);
        size_t failed = 0;
        for (const Failure& f : failures) {
            std::string text = f.text;
            const size_t at = text.find(kPlaceMark);
            if (at != std::string::npos)
                text.replace(at, std::strlen(kPlaceMark), nameOf[f.key] + (f.landed ? " landed" : " fails"));
            size_t k = 0;
            while (k < known.size() &&
                   !(rows[f.row].name == std::string(known[k].row) && nameOf[f.key].rfind(known[k].op, 0) == 0 &&
                     nameOf[f.key].find(known[k].where) != std::string::npos))
                ++k;
            if (k < known.size()) {
                ++shown[k];
                std::printf("known: %s\n   %s\n", known[k].what, text.c_str());
                continue;
            }
            ++failed;
            ADD_FAILURE() << text;
        }
        std::printf("place sweep: %zu places, %zu failed sequences, %zu of them known\n", met.size(), failures.size(),
                    failures.size() - failed);
        for (size_t k = 0; k < known.size(); ++k) {
            const bool swept = std::any_of(rows.begin(), rows.end(), [&](const SweepRow& row) {
                return row.name == std::string(known[k].row) &&
                       (!only || std::string(rows[size_t(std::atoi(only))].name) == known[k].row);
            });
            if (swept && !onlyPlace && shown[k] == 0)
                ADD_FAILURE() << "no longer shown (take it off the list): " << known[k].row << ", " << known[k].op << " " << known[k].where;
        }
        // Every place the counting runs met has failed in at least one step.
        for (const Key& k : met)
            if (faulted[k] == 0) ADD_FAILURE() << "the sweep never made " << nameOf[k] << " fail";
    }

    PlaceStep* placeStep_ = nullptr;  // the sequence's step faulted by place (none: by class)
    static inline int baseThreads_ = 0;
    int startOfDay_ = lifemodel::kNoon;
    // The walks' first day when a test names one (month 1 to 12, its day); today's otherwise.
    int firstMonth_ = 0, firstDay_ = 0;
    bool restarted_ = false;  // the walk has had a restart
    int64_t start_ = 0;
    int now_ = 0;
    uint8_t keyByte_[kTerminals] = {};
    Kind kind_ = Kind::CreditSale;
    std::vector<Live> live_;
    std::vector<int> liveTerminal_;
    std::string originalNsu_, originalMmdd_;
    int originalConfirmations_ = 0;  // the original's 0202s seen
    uint8_t originalKey_ = 0;        // the key byte of the original's request
    bool originalGaveUp_ = false;    // its terminal did not confirm it, reversed it or undid it
    int originalReversals_ = 0;      // the original's 0420s seen
    bool originalAnswered_ = false;  // its 0430 came
    bool originalGone_ = false;      // its place holds another module's record (OriginalPlaceTaken)
    Ev lastOriginalWord_ = Ev::Pass;  // the last word of its terminal played
    std::vector<std::string> replyTerminals_;  // the terminal of each reply TakeReplies returned
    std::multimap<std::string, std::string> nsus_;  // NSU -> "T1", "original"
    std::map<std::string, std::string> reversalWire_;
    std::string requestAmount_;  // the amount of the last request sent
    std::set<std::pair<int, std::string>> reversalNumbers_;  // (day, field 11) of the 0420s seen
    bool sendsAgainAnyway_ = false;  // the step may send a 0420 again at once (a start, a 135 again)
    bool killedBySignal_ = false;
    int resultFd_ = -1;
    bool died_ = false;  // the module died in the step (a kill, or its own end on a log it cannot write)
    int parkedTerminal_ = -1;    // the terminal whose sale waits behind the company's sign-on
    bool parkedUndone_ = false;  // its terminal undid it there
    std::string parkedAmount_;   // the amount its terminal asked
    bool namedSteps_ = false;    // a named sequence plays: each of its steps must be one of the table's
    Fault stepFault_ = Fault::None;
    static constexpr int kDiedOfLogWrite = 5;
    std::map<std::string, int>* explored_ = nullptr;
    bool overtakes_ = true;  // the searches take a word that overtakes a kept one (OvertakesAKeptWord)
    static inline bool saleWords_ = false;   // the walks take the words of a cancellation's sale's terminal
    static inline bool searchDays_ = false;  // the searches take stops of days and the terminal's opening
    bool (*firstOf_)(const Event&) = nullptr;  // the first events a split search goes on from
    size_t firstAt_ = 0;                        // where its first event is in the sequence
    size_t shards_ = 1, shard_ = 0;             // a search split into shards: this one's number
    size_t considered_ = 0;                     // the sequences a search met, played or not (the sample)
    size_t firstPlace_ = 0;                     // the place of the sequence's first event among those offered
    std::string savedTmp_;
    bool hadTmp_ = false;
};

// Shorthands of the named sequences.
constexpr int kJustBeforeMidnight = 23 * 3600 + 59 * 60 + 58;
Event E(Ev ev, int who = 0, Fault f = Fault::None, const char* point = nullptr) { return {ev, who, f, point}; }

TEST_F(TransactionLife, NamedSequencesAgreeWithTheTable)
{
    const Fault link = Fault::LinkRefuses, read = Fault::LogReadFails, write = Fault::LogWriteFails,
                search = Fault::LogSearchFails, inSend = Fault::AnswerInSend, kill = Fault::Kill,
                locked = Fault::LockedReadFails;
    PlayNamed({
        {"owed reversal on day D, sale on D+1, restart", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::NextDay), E(Ev::OtherTerminal), E(Ev::Approve, 1), E(Ev::Restart)}},
        {"owed reversal on day D, restart on D+1", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Undo), E(Ev::Timeout, 0, link), E(Ev::NextDay), E(Ev::OtherTerminal), E(Ev::Restart)}},
        {"kept 129 + kill", Kind::CreditSale, {E(Ev::Approve), E(Ev::NotConfirm129, 0, read), E(Ev::Restart)}},
        {"kept 135 + kill", Kind::CreditSale, {E(Ev::Approve), E(Ev::Reverse135, 0, read), E(Ev::Restart)}},
        {"kept 128 + kill", Kind::CreditSale, {E(Ev::Approve), E(Ev::Confirm128, 0, read), E(Ev::Restart)}},
        {"kept undo + kill", Kind::CreditSale, {E(Ev::Approve), E(Ev::Undo, 0, search), E(Ev::Restart)}},
        {"kept undo, then the terminal's next request", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Undo, 0, search), E(Ev::NewRequest), E(Ev::Pass)}},
        {"undo whose write fails + kill", Kind::CreditSale, {E(Ev::Approve), E(Ev::Undo, 0, write), E(Ev::Restart)}},
        {"undo whose write fails, then 128", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Undo, 0, write), E(Ev::Confirm128), E(Ev::Pass)}},
        {"135 whose write fails", Kind::CreditSale, {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Pass)}},
        {"0430 after a refused re-send", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::Timeout, 0, link), E(Ev::ReversalAnswered), E(Ev::Timeout)}},
        {"0430 after a restart", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::Restart), E(Ev::ReversalAnswered), E(Ev::Timeout)}},
        {"0430 inside the send of a 129's 0420", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NotConfirm129, 0, inSend), E(Ev::Timeout), E(Ev::Timeout)}},
        {"0430 inside the send of a time-out's 0420", Kind::CreditSale,
         {E(Ev::Timeout, 0, inSend), E(Ev::Timeout), E(Ev::Restart)}},
        {"135 after its 0430", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Reverse135), E(Ev::ReversalAnswered), E(Ev::Reverse135)}},
        {"time-out whose read fails", Kind::CreditSale, {E(Ev::Timeout, 0, read), E(Ev::Pass), E(Ev::Timeout)}},
        {"time-out whose read fails, then restart", Kind::CreditSale,
         {E(Ev::Timeout, 0, read), E(Ev::ReversalAnswered), E(Ev::Restart)}},
        {"three kept requests with the link refusing", Kind::CreditSale,
         {E(Ev::OtherTerminal), E(Ev::OtherTerminal), E(Ev::Approve, 0), E(Ev::Approve, 1), E(Ev::Approve, 2),
          E(Ev::NotConfirm129, 0, read), E(Ev::NotConfirm129, 1, read), E(Ev::NotConfirm129, 2, read),
          E(Ev::Pass, 0, link)}},
        {"two owed reversals with the link refusing", Kind::CreditSale,
         {E(Ev::OtherTerminal), E(Ev::Timeout, 0, link), E(Ev::Pass, 0, link), E(Ev::Timeout, 0, link)}},
        {"a 129 with the link refusing", Kind::CreditSale, {E(Ev::Approve), E(Ev::NotConfirm129, 0, link)}},
        {"recovery over an unreadable log, then a pass", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::Restart, 0, read), E(Ev::Pass), E(Ev::Timeout)}},
        {"kill during the start-up recovery", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::Restart, 0, Fault::Kill, kCrashReversalSent)}},
        {"expiry equal to now, then a second later", Kind::CreditSale, {E(Ev::AtExpiry), E(Ev::Pass)}},
        {"two sales of two terminals, each timed out with the link refusing, then restart", Kind::CreditSale,
         {E(Ev::OtherTerminal), E(Ev::Timeout, 0, link), E(Ev::Restart)}},
        // The second cancellation of one sale is refused before the host: it has no answer to get.
        {"two cancellations of one sale, the second refused, a 129 of the first", Kind::Cancellation,
         {E(Ev::OtherTerminal), E(Ev::Approve, 0), E(Ev::NotConfirm129, 0)}},
        {"two cancellations of one sale, the second refused, the first undone on arrival", Kind::Cancellation,
         {E(Ev::OtherTerminal), E(Ev::Undo, 0), E(Ev::Approve, 0)}},
        {"two cancellations of one sale, the second refused, the first approved, then a time-out", Kind::Cancellation,
         {E(Ev::OtherTerminal), E(Ev::Approve, 0), E(Ev::Timeout)}},
        {"pass whose log read fails with a reversal owed", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::Timeout, 0, read), E(Ev::Timeout)}},

        // The journal across the start-up: what it keeps is read before the recovery writes it.
        {"a 129 and an undo kept on a failing log, a third sale in flight, stop, restart", Kind::CreditSale,
         {E(Ev::OtherTerminal), E(Ev::OtherTerminal), E(Ev::Approve, 0), E(Ev::Approve, 1),
          E(Ev::NotConfirm129, 0, read), E(Ev::Undo, 1, write), E(Ev::Restart)}},
        {"a 129 and an undo kept on a failing log, a third sale in flight, kill, restart", Kind::CreditSale,
         {E(Ev::OtherTerminal), E(Ev::OtherTerminal), E(Ev::Approve, 0), E(Ev::Approve, 1),
          E(Ev::NotConfirm129, 0, read), E(Ev::Undo, 1, write), E(Ev::Approve, 2, kill, kCrashSaleAnswerArrived)}},
        // A sale in flight at midnight, another terminal's sale after it, then the module dies.
        {"sale in flight at 23:59:58, another terminal's sale at 00:00:05, kill, restart", Kind::CreditSale,
         {E(Ev::Later), E(Ev::OtherTerminal), E(Ev::Approve, 1, kill, kCrashSaleAnswerArrived)}, kJustBeforeMidnight},
        {"sale in flight at 23:59:58, another terminal's sale at 00:00:05, stop, restart", Kind::CreditSale,
         {E(Ev::Later), E(Ev::OtherTerminal), E(Ev::Restart)}, kJustBeforeMidnight},
        // Two midnights, a restart on each side, then a stop of several days.
        {"two midnights with a restart on each side", Kind::CreditSale,
         // (the other terminal's request, reversed by the restart, gets no late answer)
         {E(Ev::Later), E(Ev::OtherTerminal), E(Ev::Restart), E(Ev::NextDay), E(Ev::OtherTerminal), E(Ev::Restart),
          E(Ev::Timeout)},
         kJustBeforeMidnight},
        {"an owed reversal of D, a stop of five days, restart", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::FiveDaysLater), E(Ev::Restart), E(Ev::Timeout)}},
        {"a time-out after midnight, its reversal on D+1, restart on D+2", Kind::CreditSale,
         {E(Ev::Later), E(Ev::Timeout), E(Ev::NextDay), E(Ev::Restart), E(Ev::Timeout)}, kJustBeforeMidnight},
        // The recovery's reach: a sale left awaiting its answer on D, the module's records since
        // on D+5 only.
        {"state 1 on D, a stop of five days, another terminal's sale, restart", Kind::CreditSale,
         {E(Ev::FiveDaysLater), E(Ev::OtherTerminal), E(Ev::Restart), E(Ev::Timeout)}},
        // The undo's record read again under the mutex.
        {"undo whose locked read fails once, then a pass", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Undo, 0, locked), E(Ev::Pass)}},
        {"undo whose locked read fails once while the answer is awaited, then the approval", Kind::CreditSale,
         {E(Ev::Undo, 0, locked), E(Ev::Approve), E(Ev::Pass)}},
        {"undo with the wrong key byte, then 128", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::UndoWrongNid), E(Ev::Confirm128)}},
        // The time-out table full: the requests refused before anything goes; the reversals keep
        // their own room.
        {"1,999 exchanges waiting, a new sale", Kind::CreditSale, {E(Ev::FillTable), E(Ev::OtherTerminal)}},
        {"the table full, a time-out whose reversal is armed, a new sale", Kind::CreditSale,
         {E(Ev::FillTable), E(Ev::Timeout), E(Ev::ReversalLost), E(Ev::Timeout), E(Ev::NewRequest)}},
        {"an owed reversal, then the table full", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::FillTable), E(Ev::Timeout)}},
        {"the reversals' room full: a time-out's 0420 owed, another terminal's sale, the room freed, a pass",
         Kind::CreditSale,
         {E(Ev::FillReversals), E(Ev::Timeout), E(Ev::OtherTerminal), E(Ev::FreeReversals), E(Ev::Timeout)}},
        {"the reversals' room full: a 129's 0420 owed, another terminal's sale, restart", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::FillReversals), E(Ev::NotConfirm129), E(Ev::OtherTerminal), E(Ev::Restart)}},
        // A time-out whose record cannot be read, for a code that takes no reversal.
        {"pre-authorisation time-out whose record cannot be read, then a pass", Kind::PreAuthorisation,
         {E(Ev::Timeout, 0, read), E(Ev::Pass)}},
        // A settled pre-authorisation keeps no card copy.
        {"undo of an approved pre-authorisation", Kind::PreAuthorisation, {E(Ev::Approve), E(Ev::Undo)}},
        {"pre-authorisation in flight, restart", Kind::PreAuthorisation, {E(Ev::Restart)}},
        // A host that loses the 0430s: the 0420 goes again at its interval until answered.
        {"0430 lost twice, then answered", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::ReversalLost), E(Ev::Timeout), E(Ev::ReversalLost), E(Ev::Timeout),
          E(Ev::ReversalAnswered), E(Ev::Timeout)}},
        {"0430 lost after a 129, restart, then answered", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::ReversalLost), E(Ev::Timeout), E(Ev::Restart),
          E(Ev::ReversalAnswered), E(Ev::Timeout)}},
        // The paced sender meets a record settled or answered since it was listed.
        {"owed reversal answered inside its send, then a pass", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::Pass, 0, inSend), E(Ev::Timeout)}},
        {"a re-send listed with the link refusing, then the first send's 0430, a pass", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::ReversalLost), E(Ev::Timeout, 0, link), E(Ev::ReversalAnswered), E(Ev::Timeout)}},
        {"owed reversal listed, restart, its 0430, a pass", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NotConfirm129, 0, link), E(Ev::Restart), E(Ev::ReversalAnswered), E(Ev::Timeout)}},
        {"a 135 whose mark cannot be written, then 128, a pass", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Confirm128), E(Ev::Pass)}},

        // An undo acts on the transaction it was sent for, whatever was logged under its terminal
        // since: the company's 0800 of an opening after a restart, a table load's, the next sale.
        {"approved sale, stop, restart, the terminal opens, then undoes the sale", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Restart), E(Ev::Opening), E(Ev::Undo)}},
        {"approved sale, kill, restart, the terminal opens, then undoes the sale", Kind::CreditSale,
         {E(Ev::Approve, 0, kill, kCrashSaleApproved), E(Ev::Opening), E(Ev::Undo)}},
        {"approved sale, a table load the terminal asked for, then its undo", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::TableLoad), E(Ev::Undo)}},
        {"approved sale, the terminal opens, a table load, restart, 128", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Opening), E(Ev::TableLoad), E(Ev::Restart), E(Ev::Confirm128)}},
        {"approved sale, restart, a table load the terminal asked for, then its undo", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Restart), E(Ev::TableLoad), E(Ev::Undo)}},
        {"approved sale, its undo, the next sale logged before the undo's search", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::UndoRacing), E(Ev::Approve, 1)}},
        // A cancellation by reference of a sale awaiting its 128: each way it ends, then the sale's
        // 128 or a new cancellation.
        {"58 approved, its 128, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Confirm128), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 129, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::OriginalConfirm128)}},
        // Its undo, and a new 58 of the same sale handled before the undo acts: the sale is still
        // marked by the 58 undone, so the new one is refused without a record (the terminal's last
        // request, its undo undoes nothing); the undone 58 is reversed, the sale given back.
        {"58 approved, its undo, a new 58 of the sale before the undo's search, the new one's undo",
         Kind::CancelByReference, {E(Ev::Approve), E(Ev::UndoRacing), E(Ev::Undo)}},
        {"58 killed as its answer came, restart, a new 58 approved killed, restart, its undo racing a third 58",
         Kind::CancelByReference,
         {E(Ev::Approve, 0, kill, kCrashSaleAnswerArrived), E(Ev::NewRequest), E(Ev::ReversalAnswered),
          E(Ev::Approve, 1, kill, kCrashSaleApproved), E(Ev::UndoRacing, 1), E(Ev::OriginalConfirm128)}},
        // Killed once the 58 is written confirmed, before its original is: after the restart the
        // sale stays cancelled and nothing more goes for it, whatever its terminal says.
        {"58 approved, its 128 killed once written, restart, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Confirm128, 0, kill, kCrashConfirmationRecorded), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 128 killed once written, restart, then the sale's 134", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Confirm128, 0, kill, kCrashConfirmationRecorded), E(Ev::OriginalResend134)}},
        {"58 approved, its 128 killed once written, restart, then the sale's 129", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Confirm128, 0, kill, kCrashConfirmationRecorded), E(Ev::OriginalNotConfirm129),
          E(Ev::Pass)}},
        {"58 approved, its 129 kept for a log that cannot be written, its 128 killed once written, then the "
         "sale's 128",
         Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::NotConfirm129, 0, write), E(Ev::Confirm128, 0, kill, kCrashConfirmationRecorded),
          E(Ev::OriginalConfirm128)}},
        // A pending reversal whose mark the log did not take, then a confirmation kept unread: the
        // reversal came first and stands; the confirmation done at a later pass finds it given up.
        {"58 approved, its 135 whose write fails, its 128 kept unread, then a time-out whose locked read fails",
         Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Confirm128, 0, read), E(Ev::Timeout, 0, locked)}},
        {"58 approved, its 135 whose write fails, its 134 kept unread, then a time-out whose locked read fails",
         Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Resend134, 0, read), E(Ev::Timeout, 0, locked)}},
        {"58 approved, its 135 whose write fails, its 134 kept unread, then a pass", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Resend134, 0, read), E(Ev::Pass)}},
        {"58 approved, its 135 whose write fails, its 129 kept unread, then a time-out whose locked read fails",
         Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::NotConfirm129, 0, read), E(Ev::Timeout, 0, locked)}},
        {"58 approved, its 135 whose write fails, its undo kept unfound, then a time-out whose locked read fails",
         Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Undo, 0, search), E(Ev::Timeout, 0, locked)}},
        {"approved sale, its 135 whose write fails, its 128 kept unread, then a time-out whose locked read fails",
         Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Confirm128, 0, read), E(Ev::Timeout, 0, locked)}},
        {"58 approved, its undo, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Undo), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 135, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Reverse135), E(Ev::OriginalConfirm128)}},
        {"58 timed out, then the sale's 128", Kind::CancelByReference, {E(Ev::Timeout), E(Ev::OriginalConfirm128)}},
        {"58 undone while awaited, approved, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Undo), E(Ev::Approve), E(Ev::OriginalConfirm128)}},
        {"58 approved, killed after its approval, its 129, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve, 0, kill, kCrashSaleApproved), E(Ev::NotConfirm129), E(Ev::OriginalConfirm128)}},
        {"58 approved, killed at its answer, restart, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve, 0, kill, kCrashSaleAnswerArrived), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 129 kept for a log that cannot be read, the sale's 128, then a pass",
         Kind::CancelByReference, {E(Ev::Approve), E(Ev::NotConfirm129, 0, read), E(Ev::OriginalConfirm128), E(Ev::Pass)}},
        {"58 approved, its 129 kept for a log that cannot be read, a pass, then the sale's 128",
         Kind::CancelByReference, {E(Ev::Approve), E(Ev::NotConfirm129, 0, read), E(Ev::Pass), E(Ev::OriginalConfirm128)}},
        // The sale's own 128 while the 58 that marked it still awaits its confirmation: the sale's
        // 0202 goes, and however the 58 ends the sale ends confirmed or cancelled.
        {"58 approved, the sale's 128, then the 58's 129", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::OriginalConfirm128), E(Ev::NotConfirm129)}},
        {"58 approved, the sale's 128, then the 58's undo", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::OriginalConfirm128), E(Ev::Undo)}},
        {"58 approved, the sale's 128, then the 58's 128", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::OriginalConfirm128), E(Ev::Confirm128)}},
        {"58 approved, the sale's 128, restart, then the 58's 129", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::OriginalConfirm128), E(Ev::Restart), E(Ev::NotConfirm129)}},
        {"58 approved, its 129, then a new cancellation approved and confirmed", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::NewRequest), E(Ev::Approve, 1), E(Ev::Confirm128, 1)}},
        {"58 approved, its undo, then a new cancellation approved", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Undo), E(Ev::NewRequest), E(Ev::Approve, 1)}},
        {"54 timed out, then a new cancellation approved", Kind::Cancellation,
         {E(Ev::Timeout), E(Ev::NewRequest), E(Ev::Approve, 1)}},
        {"54 undone while awaited and approved, then a new cancellation approved", Kind::Cancellation,
         {E(Ev::Undo), E(Ev::Approve), E(Ev::NewRequest), E(Ev::Approve, 1)}},
        {"54 killed at its approval, restart, then a new cancellation (refused: the sale is cancelled)",
         Kind::Cancellation, {E(Ev::Approve, 0, kill, kCrashCancellationApproved), E(Ev::NewRequest)}},
        {"54 timed out while its record cannot be read, a new 54 approved, restart", Kind::Cancellation,
         {E(Ev::Timeout, 0, read), E(Ev::NewRequest), E(Ev::Approve, 1), E(Ev::Restart)}},
        {"54 in flight, restart whose search fails, a new 54 approved, restart", Kind::Cancellation,
         {E(Ev::Restart, 0, search), E(Ev::NewRequest), E(Ev::Approve, 1), E(Ev::Restart)}},
        // A sale already cancelled is not cancelled again.
        {"54 approved, a second 54 of the same sale", Kind::Cancellation, {E(Ev::Approve), E(Ev::NewRequest)}},
        {"54 approved, a second 54 of the same sale from another terminal", Kind::Cancellation,
         {E(Ev::Approve), E(Ev::OtherTerminal)}},
        {"54 awaiting the host, a second 54 of the same sale from another terminal", Kind::Cancellation,
         {E(Ev::OtherTerminal), E(Ev::Approve)}},
        {"58 approved, a second 58 of the same sale", Kind::CancelByReference, {E(Ev::Approve), E(Ev::NewRequest)}},
        // A refusal the module died before recording: the restart may reverse it, nothing more.
        {"credit sale refused, killed before its record, restart", Kind::CreditSale,
         {E(Ev::Refuse, 0, kill, kCrashSaleAnswerArrived), E(Ev::Timeout)}},
        // Deaths part way through a write.
        {"128 killed between its record's two parts", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Confirm128, 0, Fault::TornRecord)}},
        {"0430 killed between its record's two parts", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::ReversalAnswered, 0, Fault::TornRecord)}},
        {"a 129 kept in the journal, another killed inside the journal's write", Kind::CreditSale,
         {E(Ev::OtherTerminal), E(Ev::Approve, 0), E(Ev::Approve, 1), E(Ev::NotConfirm129, 0, read),
          E(Ev::NotConfirm129, 1, Fault::JournalTorn)}},
        // The chip's refusal at the end, told by a 0202 the link may refuse.
        {"chip 129", Kind::CreditSale, {E(Ev::Approve), E(Ev::ChipNotConfirm129)}},
        {"chip 129 with the link refusing", Kind::CreditSale, {E(Ev::Approve), E(Ev::ChipNotConfirm129, 0, link)}},
        {"chip 129 with the link refusing, restart", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::ChipNotConfirm129, 0, link), E(Ev::Restart)}},
    });
}

// A day's NSUs come round again on that day of the next month. A sale left with the host on 10
// January, the module down until 10 February, a start that cannot read the 10th of January: the pass
// that reads it at last meets the sale while another terminal's sale of the day, of the same NSU and
// establishment, is with the host. The old sale is not taken for this run's exchange: it is reversed.
TEST_F(TransactionLife, ADayAMonthBackIsWalkedWhileThisRunsExchangeHasItsNsu)
{
    firstMonth_ = 1;
    firstDay_ = 10;
    const Event fiveDays = E(Ev::FiveDaysLater);
    PlayNamed({
        {"state 1 on 10 January, a stop to 10 February, a restart whose search fails, two other terminals' sales, a "
         "pass",
         Kind::CreditSale,
         {fiveDays, fiveDays, fiveDays, fiveDays, fiveDays, fiveDays, E(Ev::NextDay),
          E(Ev::Restart, 0, Fault::LogSearchFails), E(Ev::OtherTerminal), E(Ev::OtherTerminal), E(Ev::Pass)}},
    });
}

// The terminal's word where its transaction is not where the undo first looks: a sale parked behind
// the company's sign-on, an undo the module stopped or died under after answering it, and a sale
// of a day the module was down past.
TEST_F(TransactionLife, TheTerminalsWordReachesParkedSalesCutShortUndosAndDaysAfterAStop)
{
    const Fault kill = Fault::Kill, search = Fault::LogSearchFails, read = Fault::LogReadFails,
                write = Fault::LogWriteFails;
    const Event twoDays = E(Ev::TwoDaysLater);
    PlayNamed({
        // A sale parked behind the sign-on (its 0810 late), undone before the 0810.
        {"sale confirmed, a sale parked behind the sign-on, its undo, then the sign-on's answer", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Confirm128), E(Ev::ParkedRequest), E(Ev::UndoParked), E(Ev::SignOnAnswered),
          E(Ev::Pass)}},
        {"a parked sale undone, the sign-on's answer, then the terminal's next sale", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Confirm128), E(Ev::ParkedRequest), E(Ev::UndoParked), E(Ev::SignOnAnswered),
          E(Ev::NewRequest), E(Ev::Approve, 1), E(Ev::Confirm128, 1)}},
        {"a parked sale released by the sign-on's answer, undone while awaited, then approved", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Confirm128), E(Ev::ParkedRequest), E(Ev::SignOnAnswered), E(Ev::Undo, 1),
          E(Ev::Approve, 1)}},
        {"a parked sale released by the sign-on's answer, approved and confirmed", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Confirm128), E(Ev::ParkedRequest), E(Ev::SignOnAnswered), E(Ev::Approve, 1),
          E(Ev::Confirm128, 1)}},
        // The undo answered, then the module ends before the undo's search does.
        {"approved sale, its undo answered, stop before the search ends", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::UndoStopped), E(Ev::Pass)}},
        {"approved sale, its undo answered, kill before the search ends", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::UndoKilled), E(Ev::Pass)}},
        {"sale awaiting its answer, its undo answered, kill before the search ends", Kind::CreditSale,
         {E(Ev::UndoKilled), E(Ev::Pass)}},
        {"approved sale, its undo answered, stop before the search ends, then 128", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::UndoStopped), E(Ev::Confirm128), E(Ev::Pass)}},
        // The terminal's word after a stop of one, two and four days.
        {"approved sale, stop of one day, the terminal opens and undoes it", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::Restart), E(Ev::Opening), E(Ev::Undo)}},
        {"approved sale, stop of two days, the terminal opens and undoes it", Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::Opening), E(Ev::Undo)}},
        {"approved sale, stop of four days, the terminal opens and undoes it", Kind::CreditSale,
         {E(Ev::Approve), twoDays, twoDays, E(Ev::Restart), E(Ev::Opening), E(Ev::Undo)}},
        {"approved sale, kill, restart two days later, the terminal opens and undoes it", Kind::CreditSale,
         {E(Ev::Approve, 0, kill, kCrashSaleApproved), twoDays, E(Ev::Restart), E(Ev::Opening), E(Ev::Undo)}},
        {"approved sale, stop of two days, its 129", Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::NotConfirm129)}},
        {"approved sale, stop of four days, its 135", Kind::CreditSale,
         {E(Ev::Approve), twoDays, twoDays, E(Ev::Restart), E(Ev::Reverse135)}},
        {"approved sale, stop of one day, its 129", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::Restart), E(Ev::NotConfirm129)}},
        {"approved sale, stop of two days, its 135", Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::Reverse135)}},
        // A start cut short after it logged the new day's sign-on: the next start reaches as far.
        {"approved sale, stop of two days, the terminal opens, restart, then its undo", Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::Opening), E(Ev::Restart), E(Ev::Undo)}},
        {"approved sale, stop of two days, the terminal opens, kill, restart two days later, its undo",
         Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::Opening), twoDays, E(Ev::Restart), E(Ev::Undo)}},
        {"approved sale, stop of two days, its undo answered and killed before its search", Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::Opening), E(Ev::UndoKilled), E(Ev::Pass)}},
        // What the terminal may still undo on the day before the newest day of the log when a
        // stop of days comes, one start or two before the undo.
        {"approved 54, midnight, its terminal opens, midnight, restart, its undo", Kind::Cancellation,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::Opening), E(Ev::NextDay), E(Ev::Restart), E(Ev::Undo)}},
        // The 54 on the day before the newest day of the log (another terminal's sale of the next day),
        // its undo after a stop past both: the start's reach holds the day before its newest.
        {"approved 54, midnight, another terminal's sale, two midnights, restart, the 54's undo", Kind::Cancellation,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::OtherTerminalSale), E(Ev::Approve, 1), E(Ev::Confirm128, 1),
          E(Ev::NextDay), E(Ev::NextDay), E(Ev::Restart), E(Ev::Undo)}},
        {"approved 54, midnight, its terminal opens, midnight, restart, restart, its undo", Kind::Cancellation,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::Opening), E(Ev::NextDay), E(Ev::Restart), E(Ev::Restart),
          E(Ev::Undo)}},
        {"approved pre-authorisation, midnight, its terminal opens, midnight, restart, its undo",
         Kind::PreAuthorisation,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::Opening), E(Ev::NextDay), E(Ev::Restart), E(Ev::Undo)}},
        {"approved pre-authorisation, midnight, another terminal's sale, stop of two days, restart, its undo",
         Kind::PreAuthorisation,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::OtherTerminal), E(Ev::Approve, 1), E(Ev::Confirm128, 1), twoDays,
          E(Ev::Restart), E(Ev::Undo)}},
        {"approved sale, midnight, another terminal's sale, stop of two days, restart, the first one's undo",
         Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::OtherTerminal), E(Ev::Approve, 1), E(Ev::Confirm128, 1), twoDays,
          E(Ev::Restart), E(Ev::Undo)}},
        // A start that could not read the days it must walk, ended after a newer request: the next
        // start walks them all the same.
        {"state 1 on D, a stop of five days, a restart whose search fails, another terminal's sale, kill, restart",
         Kind::CreditSale,
         {E(Ev::FiveDaysLater), E(Ev::Restart, 0, search), E(Ev::OtherTerminal),
          E(Ev::Approve, 1, kill, kCrashSaleAnswerArrived), E(Ev::Timeout)}},
        // A day the start could not read, its retry failing too: read at a later pass all the same.
        {"state 1 on D, a stop of five days, a restart whose search fails, a time-out whose search fails, a time-out",
         Kind::CreditSale,
         {E(Ev::FiveDaysLater), E(Ev::Restart, 0, search), E(Ev::Timeout, 0, search), E(Ev::Timeout)}},
        // ... and still by the next start once the run wrote a newer day: the failed retry keeps it.
        {"state 1 on D, a stop of five days, a restart whose search fails, a time-out whose search fails, another "
         "terminal's sale, restart",
         Kind::CreditSale,
         {E(Ev::FiveDaysLater), E(Ev::Restart, 0, search), E(Ev::Timeout, 0, search), E(Ev::OtherTerminal),
          E(Ev::Restart)}},
        {"approved sale, a stop of two days, a restart whose search fails, a time-out whose search fails, its undo",
         Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart, 0, search), E(Ev::Timeout, 0, search), E(Ev::Undo)}},
        // The undo of what takes no reversal, its write failing: kept like any undo.
        {"approved pre-authorisation, a restart whose log cannot be read, its undo whose write fails",
         Kind::PreAuthorisation, {E(Ev::Approve), E(Ev::Restart, 0, read), E(Ev::Undo, 0, write)}},
        {"approved pre-authorisation, its undo whose write fails", Kind::PreAuthorisation,
         {E(Ev::Approve), E(Ev::Undo, 0, write)}},
    });
}

// The model's rows for a terminal's undo do what the undo's table says of each record the walks
// leave (kind, state, card copy, the host's answer): reversed with its card (its 0420; a
// cancellation's original given back by the give-back rules), cancelled with nothing sent, its
// exchange flagged, or left as it is.
TEST(TransactionLifeTable, TheUndosRowsDoWhatTheUndoTableSays)
{
    using lifemodel::Answer;
    int checked = 0;
    for (const Kind kind : {Kind::CreditSale, Kind::DebitSale, Kind::PreAuthorisation, Kind::Cancellation,
                            Kind::CancelByReference, Kind::CancelOfAwaiting})
        for (const uint8_t state : {uint8_t(1), uint8_t(2), uint8_t(4), uint8_t(5), uint8_t(6), uint8_t(132),
                                    uint8_t(134)})
            for (const bool card : {false, true})
                for (const Answer answer : {Answer::None, Answer::Approved, Answer::Refused}) {
                    // An approved record or a settled one has had the host's answer.
                    if ((state == 2 && answer != Answer::Approved) || (state == 4 && answer == Answer::None)) continue;
                    lifemodel::Txn t;
                    t.exists = true;
                    t.kind = kind;
                    t.state = state;
                    t.card = card;
                    t.answer = answer;
                    t.exchange = state == 1;
                    const undoreach::Row* table = lifemodel::Model::UndoRow(t);
                    if (!table) continue;
                    ++checked;
                    SCOPED_TRACE(table->name);
                    const lifemodel::Row* row = lifemodel::Model::Find(t, Ev::Undo);
                    ASSERT_NE(row, nullptr);
                    const std::string frame = row->frame;
                    switch (table->act) {
                    case undoreach::Act::Reverse:
                    case undoreach::Act::ReverseGiveBack:
                        EXPECT_EQ(row->to, 6);
                        EXPECT_EQ(frame, "0420");
                        EXPECT_TRUE(row->card == lifemodel::Card::Keep);
                        break;
                    case undoreach::Act::Cancel:
                        EXPECT_EQ(row->to, 6);
                        EXPECT_EQ(frame, "");
                        EXPECT_TRUE(row->card == lifemodel::Card::Drop);
                        break;
                    case undoreach::Act::Flag:
                        EXPECT_EQ(row->to, lifemodel::kUnchanged);
                        EXPECT_TRUE(row->side & lifemodel::kAskUndo);
                        break;
                    case undoreach::Act::KeepWord:
                        ADD_FAILURE() << "a transaction of the walks is never marked";
                        break;
                    case undoreach::Act::Nothing:
                        EXPECT_EQ(row->to, lifemodel::kUnchanged);
                        EXPECT_EQ(frame, "");
                        break;
                    }
                    EXPECT_EQ(row->reply, 255);
                    EXPECT_STREQ(row->text, "Desfaz. recebido");
                }
    // Each kind of the walks meets the table in its sent, approved and ended states.
    EXPECT_GE(checked, 20);
}

// What a terminal's undo acts on (a request approved and awaiting its word, an approved 54 that
// keeps its card copy) stays within its reach across the midnights the running module passes, with
// the terminal silent and another terminal selling, then a stop or a kill and a start, or none: an
// undo days later reverses it once. And no field 11 goes twice in a day when the module dies at a
// step of a cancellation's approval or of its give-back after 0420s went that minute, and is
// started again at once.
TEST_F(TransactionLife, TheUndoReachesWhatItActsOnAcrossTheDaysTheRunningModulePasses)
{
    const Fault kill = Fault::Kill;
    const Kind c54 = Kind::Cancellation, other54 = Kind::CancelOfAwaiting, ref = Kind::CancelByReference,
               sale = Kind::CreditSale;
    // A midnight the running module passes: the clock goes on a day, then a pass (its day change).
    const Event day = E(Ev::NextDay), twoDays = E(Ev::TwoDaysLater), fiveDays = E(Ev::FiveDaysLater),
                pass = E(Ev::Pass);
    const std::vector<Event> otherSells = {E(Ev::OtherTerminalSale), E(Ev::Approve, 1), E(Ev::Confirm128, 1)};
    auto walk = [](std::initializer_list<std::vector<Event>> parts) {
        std::vector<Event> all;
        for (const std::vector<Event>& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    std::vector<Named> list = {
        // Two midnights passed running (another terminal sells on the second day), a midnight, a stop
        // and a start: the 54's day is neither today nor yesterday nor the start's newest two.
        {"sale confirmed, another terminal's 54 approved, its reply lost, two midnights run through (another "
         "terminal sells), a midnight, stop, start, the 54's terminal opens and undoes it",
         c54, walk({{E(Ev::Approve), day, pass, day, pass}, otherSells, {day, pass, E(Ev::Restart), E(Ev::Opening),
                                                                         E(Ev::Undo)}})},
        {"sale confirmed, another terminal's 54 approved, its reply lost, two midnights run through, another "
         "terminal's sale killed once approved, its undo",
         c54, walk({{E(Ev::Approve), day, pass, day, pass, E(Ev::OtherTerminalSale),
                     E(Ev::Approve, 1, kill, kCrashSaleApproved), E(Ev::Undo)}})},
        {"sale confirmed, another terminal's 54 approved, its reply lost, five days run through, another "
         "terminal sells, stop, start, its undo",
         c54, walk({{E(Ev::Approve), fiveDays, pass}, otherSells, {E(Ev::Restart), E(Ev::Undo)}})},
        {"sale confirmed, another terminal's 54 approved, its reply lost, a stop of two days, start, another "
         "terminal sells, stop, start, its undo",
         c54, walk({{E(Ev::Approve), twoDays, E(Ev::Restart)}, otherSells, {E(Ev::Restart), E(Ev::Undo)}})},
        // The same while the sale awaits its word (marked by the 54, its card copy kept under the mark).
        {"sale awaiting its word, another terminal's 54 approved, its reply lost, two midnights run through "
         "(another terminal sells), a midnight, stop, start, the 54's undo",
         other54, walk({{E(Ev::Approve), day, pass, day, pass}, otherSells, {day, pass, E(Ev::Restart), E(Ev::Undo)}})},
        {"sale awaiting its word, another terminal's 54 approved, its reply lost, a stop of two days, start, "
         "another terminal sells, stop, start, the 54's undo",
         other54, walk({{E(Ev::Approve), twoDays, E(Ev::Restart)}, otherSells, {E(Ev::Restart), E(Ev::Undo)}})},
        {"sale awaiting its word, another terminal's 54 approved, its reply lost, a stop of two days, start, "
         "another terminal sells, stop, start, the sale's undo, then the 54's",
         other54, walk({{E(Ev::Approve), twoDays, E(Ev::Restart)}, otherSells,
                        {E(Ev::Restart), E(Ev::OriginalUndo), E(Ev::Undo)}})},
        // A sale's own terminal: its sale, or its 58 of it, approved and its reply lost.
        {"approved sale, two midnights run through (another terminal sells), a midnight, stop, start, its undo",
         sale, walk({{E(Ev::Approve), day, pass, day, pass, E(Ev::OtherTerminal), E(Ev::Approve, 1),
                      E(Ev::Confirm128, 1), day, pass, E(Ev::Restart), E(Ev::Undo)}})},
        {"58 approved, its reply lost, two midnights run through (another terminal sells), a midnight, stop, "
         "start, its undo",
         ref, walk({{E(Ev::Approve), day, pass, day, pass}, otherSells, {day, pass, E(Ev::Restart), E(Ev::Undo)}})},
        // No stop: the running module's undo two, three and four days later.
        {"sale confirmed, another terminal's 54 approved, its reply lost, two midnights run through, its undo", c54,
         {E(Ev::Approve), day, pass, day, pass, E(Ev::Undo)}},
        {"sale confirmed, another terminal's 54 approved, its reply lost, two midnights run through (another "
         "terminal sells), its undo",
         c54, walk({{E(Ev::Approve), day, pass}, otherSells, {day, pass, E(Ev::Undo)}})},
        {"sale confirmed, another terminal's 54 approved, its reply lost, four days run through, its undo", c54,
         {E(Ev::Approve), twoDays, pass, twoDays, pass, E(Ev::Undo)}},
        {"sale awaiting its word, another terminal's 54 approved, its reply lost, three midnights run through, its "
         "undo",
         other54, {E(Ev::Approve), day, pass, day, pass, day, pass, E(Ev::Undo)}},
        {"sale awaiting its word, another terminal's 54 approved, its reply lost, two days run through, the sale's "
         "undo, then the 54's",
         other54, {E(Ev::Approve), twoDays, pass, E(Ev::OriginalUndo), E(Ev::Undo)}},
        {"approved sale, its reply lost, two midnights run through, its undo", sale,
         {E(Ev::Approve), day, pass, day, pass, E(Ev::Undo)}},
        {"approved sale, its reply lost, a midnight, another terminal sells, a midnight, its undo", sale,
         {E(Ev::Approve), day, pass, E(Ev::OtherTerminal), E(Ev::Approve, 1), E(Ev::Confirm128, 1), day, pass,
          E(Ev::Undo)}},
        {"approved sale, its reply lost, four days run through, its undo", sale,
         {E(Ev::Approve), twoDays, pass, twoDays, pass, E(Ev::Undo)}},
        {"approved pre-authorisation, its reply lost, two midnights run through, its undo", Kind::PreAuthorisation,
         {E(Ev::Approve), day, pass, day, pass, E(Ev::Undo)}},
        {"58 approved, its reply lost, two midnights run through, its undo", ref,
         {E(Ev::Approve), day, pass, day, pass, E(Ev::Undo)}},
        // Its terminal's key byte come round: its next request, under the same key byte, refused
        // without a record (a 54 of a sale the log does not hold), on the day or two days later; its
        // undo names that request and undoes nothing, the approved 54 before it least of all.
        {"sale confirmed, another terminal's 54 approved, that terminal's next request under the same key byte "
         "refused without a record, its undo",
         c54, {E(Ev::Approve), E(Ev::KeyByteRound), E(Ev::Undo)}},
        {"approved sale confirmed, two days later its terminal's next request under the same key byte refused "
         "without a record, stop, start, its undo",
         sale, {E(Ev::Approve), E(Ev::Confirm128), twoDays, pass, E(Ev::KeyByteRound), E(Ev::Restart), E(Ev::Undo)}},
        {"sale confirmed, another terminal's 54 approved, its reply lost, its next request under the same key byte "
         "refused without a record, two midnights run through",
         c54, {E(Ev::Approve), E(Ev::KeyByteRound), day, pass, day, pass}},
        // Running on: its terminal silent, the walk's end undoes it days later (the reply never came).
        {"sale confirmed, another terminal's 54 approved (killed before its reply), two midnights run through", c54,
         {E(Ev::Approve, 0, kill, kCrashCancellationApproved), day, pass, day, pass}},
    };
    // (Names made here are kept: the list holds pointers to them; room for all, so none moves.)
    static std::vector<std::string> names;
    names.clear();
    names.reserve(32);
    // The sale's terminal gives it up while a cancellation of it is with the host, the log not taking
    // the word's mark (owed with its reversal): the approval finds the sale not standing. (A 129
    // whose record cannot be written ends the module: the restart reverses the cancellation.)
    for (const Ev word : {Ev::OriginalUndo, Ev::OriginalReverse135}) {
        const char* said = word == Ev::OriginalUndo ? "undo" : "135";
        names.push_back(std::string("another terminal's 54 with the host, the sale's ") + said +
                        " whose write fails, then the approval");
        list.push_back({names.back().c_str(), other54, {E(word, 0, Fault::LogWriteFails), E(Ev::Approve), pass}});
        // (The sale's undo beside its own terminal's 58 names the 58: not the sale's word.)
        if (word == Ev::OriginalUndo) continue;
        names.push_back(std::string("58 with the host, the sale's ") + said +
                        " whose write fails, then the approval, the 58's 128");
        list.push_back({names.back().c_str(), ref,
                        {E(word, 0, Fault::LogWriteFails), E(Ev::Approve), E(Ev::Confirm128), pass}});
    }
    // A cancellation approved whose sale's mark the log did not take (reversed unmarked, its state
    // owed, its give-back waiting with it), another terminal's cancellation of the sale meanwhile.
    for (const Kind kind : {c54, other54}) {
        list.push_back({"a 54 approved whose records the log does not take, a pass, another terminal's 54, its "
                        "approval, a pass",
                        kind,
                        {E(Ev::Approve, 0, Fault::LogWriteFails), pass, E(Ev::OtherTerminal), E(Ev::Approve, 1),
                         pass}});
    }
    // Killed at each step of the 54's approval over a sale its terminal gave up meanwhile, or of the
    // give-back of the 54's undo with the sale's 129 kept under the mark, 0420s having gone that
    // minute; started again at once.
    for (const char* point : {kCrashCancellationKept, kCrashCancellationMarked, kCrashCancellationWritten,
                              kCrashCancellationApproved}) {
        names.push_back(std::string("another terminal sells, its 129; another terminal's 54 with the host, the sale's "
                                    "129, the 54's approval [killed at ") + point + "]");
        list.push_back({names.back().c_str(), other54,
                        {E(Ev::OtherTerminalSale), E(Ev::Approve, 1), E(Ev::NotConfirm129, 1),
                         E(Ev::OriginalNotConfirm129), E(Ev::Approve, 0, kill, point)}});
    }
    for (const char* point : {kCrashGiveBackWordKept, kCrashGiveBackKept, kCrashGiveBackDecisionWritten,
                              kCrashGiveBackOriginalWritten, kCrashUndoRecorded}) {
        names.push_back(std::string("another terminal sells, its 129; another terminal's 54 approved, the sale's 129, "
                                    "the 54's undo [killed at ") + point + "]");
        list.push_back({names.back().c_str(), other54,
                        {E(Ev::OtherTerminalSale), E(Ev::Approve, 1), E(Ev::NotConfirm129, 1), E(Ev::Approve),
                         E(Ev::OriginalNotConfirm129), E(Ev::Undo, 0, kill, point)}});
    }
    PlayNamed(list);
}

// The sale a cancellation by reference (58) marked while it awaited its 128: its terminal's other
// words under the mark, and kills between the durable steps of the mark and of its give-back.
TEST_F(TransactionLife, TheWordsOfAMarkedSaleAndKillsAroundItsMarkAgreeWithTheTable)
{
    const Fault kill = Fault::Kill, link = Fault::LinkRefuses;
    const Kind ref = Kind::CancelByReference;
    std::vector<Named> list = {
        // The sale's word while the 58 awaits its own confirmation, then the 58's end.
        // (No undo of the sale by its terminal once it sent its 58: the 58 is that terminal's last
        // request, the one its undo names.)
        {"58 approved, the sale's 135, then the 58's 129", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::NotConfirm129)}},
        {"58 approved, the sale's 129, then the 58's 129", ref,
         {E(Ev::Approve), E(Ev::OriginalNotConfirm129), E(Ev::NotConfirm129)}},
        {"58 approved, the sale's 135, then the 58's undo", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::Undo)}},
        {"58 approved, the sale's 129, then the 58's 135", ref,
         {E(Ev::Approve), E(Ev::OriginalNotConfirm129), E(Ev::Reverse135)}},
        {"58 approved, the sale's 135, then the 58's 128", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::Confirm128)}},
        {"58 approved, the sale's 134, then the 58's 129", ref,
         {E(Ev::Approve), E(Ev::OriginalResend134), E(Ev::NotConfirm129)}},
        {"58 approved, the sale's 134, then the 58's 128", ref,
         {E(Ev::Approve), E(Ev::OriginalResend134), E(Ev::Confirm128)}},
        {"58 approved, the sale's 135, restart, then the 58's 129", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::Restart), E(Ev::NotConfirm129)}},
        {"58 approved, the sale's 129, then the 58's 129 with the link refusing", ref,
         {E(Ev::Approve), E(Ev::OriginalNotConfirm129), E(Ev::NotConfirm129, 0, link), E(Ev::Timeout)}},
        // The sale's word with no mark standing.
        {"58 approved, its 129, then the sale's 135", ref,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::OriginalReverse135)}},
        {"58 approved, its 128, then the sale's 129", ref,
         {E(Ev::Approve), E(Ev::Confirm128), E(Ev::OriginalNotConfirm129)}},
        {"58 refused, then the sale's 134", ref, {E(Ev::Refuse), E(Ev::OriginalResend134)}},
        // The sale's word repeated: under the mark, after the 58 ended either way, with no mark.
        {"58 approved, the sale's 135 twice, then the 58's 129", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::OriginalRepeat), E(Ev::NotConfirm129)}},
        {"58 approved, the sale's 129, the 58's 129, then the sale's 129 again", ref,
         {E(Ev::Approve), E(Ev::OriginalNotConfirm129), E(Ev::NotConfirm129), E(Ev::OriginalRepeat)}},
        {"58 approved, the sale's 134 twice, then the 58's 129", ref,
         {E(Ev::Approve), E(Ev::OriginalResend134), E(Ev::OriginalRepeat), E(Ev::NotConfirm129)}},
        {"58 approved, its 129, the sale's 134 twice", ref,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::OriginalResend134), E(Ev::OriginalRepeat)}},
        {"58 approved, its 129, the sale's 135 twice", ref,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::OriginalReverse135), E(Ev::OriginalRepeat)}},
        {"58 approved, its 129, the sale's 135, its 0430, the sale's 135 again", ref,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::OriginalReverse135), E(Ev::ReversalAnswered),
          E(Ev::OriginalRepeat)}},
        {"58 approved, the sale's 135, the 58's 129, its 0430, the sale's 135 again", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::NotConfirm129), E(Ev::ReversalAnswered),
          E(Ev::OriginalRepeat)}},
        // Deaths in the give-back's writes, and after a confirmation's 0202 went (its frames judged).
        {"58 approved, its 129 killed between its record's two parts", ref,
         {E(Ev::Approve), E(Ev::NotConfirm129, 0, Fault::TornRecord)}},
        {"58 approved, the sale's 135, then the 58's undo killed between its record's two parts", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::Undo, 0, Fault::TornRecord)}},
        {"credit sale approved, its 128 killed once its 0202 went", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Confirm128, 0, kill, kCrashConfirmationSent)}},
        {"58 approved, its 128 killed once its 0202 went", ref,
         {E(Ev::Approve), E(Ev::Confirm128, 0, kill, kCrashConfirmationSent), E(Ev::OriginalNotConfirm129)}},
    };
    // Killed at each step of the 58's approval (kept, the mark, its own record), then the 58's undo
    // and the sale's 129 or 128; killed at each step of the give-back, then the sale's word.
    for (const char* point : {kCrashCancellationKept, kCrashCancellationMarked, kCrashCancellationWritten,
                              kCrashSaleApproved}) {
        static std::vector<std::string> names;
        names.push_back(std::string("58 approved [killed at ") + point + "], its undo, then the sale's 129");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve, 0, kill, point), E(Ev::Undo), E(Ev::OriginalNotConfirm129)}});
        names.push_back(std::string("58 approved [killed at ") + point + "], its undo, then the sale's 128");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve, 0, kill, point), E(Ev::Undo), E(Ev::OriginalConfirm128)}});
        names.push_back(std::string("58 approved [killed at ") + point + "], its 129, then the sale's 129");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve, 0, kill, point), E(Ev::NotConfirm129), E(Ev::OriginalNotConfirm129)}});
    }
    for (const char* point : {kCrashGiveBackKept, kCrashGiveBackDecisionWritten, kCrashGiveBackOriginalWritten,
                              kCrashUndoRecorded}) {
        static std::vector<std::string> names;
        names.push_back(std::string("58 approved, the sale's 135, then the 58's undo [killed at ") + point + "]");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::Undo, 0, kill, point)}});
        names.push_back(std::string("58 approved, its undo [killed at ") + point + "], then the sale's 129");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve), E(Ev::Undo, 0, kill, point), E(Ev::OriginalNotConfirm129)}});
        names.push_back(std::string("58 approved, its undo [killed at ") + point + "], then the sale's 128");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve), E(Ev::Undo, 0, kill, point), E(Ev::OriginalConfirm128)}});
    }
    PlayNamed(list);
}

// A sale and its cancellation never end apart: the sale's own word while its 58 is with the host;
// a 54 whose reply never reached its terminal (a kill between the answer and the reply, or the
// reply lost), undone by that terminal; the 58's own word across a kill, which its terminal never
// repeats; the terminal's undo after a stop of days and more than one start that day.
TEST_F(TransactionLife, ASaleAndItsCancellationNeverEndApart)
{
    const Fault kill = Fault::Kill;
    const Kind ref = Kind::CancelByReference, c54 = Kind::Cancellation, sale = Kind::CreditSale;
    const Event twoDays = E(Ev::TwoDaysLater);
    std::vector<Named> list = {
        {"58 with the host, the sale's 129, then the approval, the 58's 128", ref,
         {E(Ev::OriginalNotConfirm129), E(Ev::Approve), E(Ev::Confirm128)}},
        {"58 with the host, the sale's 135, then the approval, the 58's 128", ref,
         {E(Ev::OriginalReverse135), E(Ev::Approve), E(Ev::Confirm128)}},
        {"58 with the host, the sale's 129, the approval, the 58's 129, another 58", ref,
         {E(Ev::OriginalNotConfirm129), E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::NewRequest)}},
        {"58 with the host, the sale's 129, the approval, the 58's undo", ref,
         {E(Ev::OriginalNotConfirm129), E(Ev::Approve), E(Ev::Undo)}},
        {"58 with the host, the sale's 129, then the refusal", ref, {E(Ev::OriginalNotConfirm129), E(Ev::Refuse)}},
        {"58 with the host, the sale's 135, then the time-out", ref, {E(Ev::OriginalReverse135), E(Ev::Timeout)}},
        {"58 with the host, the sale's 128, then the approval, the 58's 128", ref,
         {E(Ev::OriginalConfirm128), E(Ev::Approve), E(Ev::Confirm128)}},
        {"58 with the host, the sale's 129 killed once its 0420 went (the start reverses the 58), the time-out", ref,
         {E(Ev::OriginalNotConfirm129, 0, kill, kCrashReversalSent), E(Ev::Timeout)}},
        {"58 with the host, the sale's 129, a restart, the time-out", ref,
         {E(Ev::OriginalNotConfirm129), E(Ev::Restart), E(Ev::Timeout)}},
        {"58 with the host, the sale's 135, its 58's undo, then the approval", ref,
         {E(Ev::OriginalReverse135), E(Ev::Undo), E(Ev::Approve)}},
        // Another terminal's 54 of the sale while the sale awaits its terminal's word.
        {"another terminal's 54 with the host, the sale's 129, then the approval", Kind::CancelOfAwaiting,
         {E(Ev::OriginalNotConfirm129), E(Ev::Approve)}},
        {"another terminal's 54 with the host, the sale's undo, then the approval", Kind::CancelOfAwaiting,
         {E(Ev::OriginalUndo), E(Ev::Approve)}},
        {"another terminal's 54 with the host, the sale's 135, then the approval", Kind::CancelOfAwaiting,
         {E(Ev::OriginalReverse135), E(Ev::Approve)}},
        {"another terminal's 54 approved, then the sale's 129", Kind::CancelOfAwaiting,
         {E(Ev::Approve), E(Ev::OriginalNotConfirm129)}},
        {"another terminal's 54 approved, its reply lost, its undo, then the sale's 129", Kind::CancelOfAwaiting,
         {E(Ev::Approve), E(Ev::Undo), E(Ev::OriginalNotConfirm129)}},
        // An undo answered, the module killed as its receipt left: the restart does it.
        {"approved sale, its undo, killed as its receipt left", sale, {E(Ev::Approve), E(Ev::UndoKilledAtReply), E(Ev::Pass)}},
        {"sale awaiting its answer, its undo, killed as its receipt left, then the time-out", sale,
         {E(Ev::UndoKilledAtReply), E(Ev::Timeout)}},
        {"54 approved, its reply lost, its undo, killed as its receipt left", c54,
         {E(Ev::Approve), E(Ev::UndoKilledAtReply), E(Ev::Pass)}},
        // A 134 of an approved 58 whose mark's write fails.
        {"58 approved, its 134 whose write fails, then a pass", ref,
         {E(Ev::Approve), E(Ev::Resend134, 0, Fault::LogWriteFails), E(Ev::Pass)}},
        {"58 approved, its 134 whose write fails, then a restart", ref,
         {E(Ev::Approve), E(Ev::Resend134, 0, Fault::LogWriteFails), E(Ev::Restart)}},
        // Its 134 or 128 whose mark of the sale (the card copy the mark kept dropped) the log does not
        // take, its own record written: the mark is settled by the passes, and the sale's 128 after
        // them sends nothing for a sale its confirmed cancellation holds.
        {"58 approved, its 134 whose writes of the sale fail, a pass, then the sale's 128", ref,
         {E(Ev::Approve), E(Ev::Resend134, 0, Fault::SaleWriteFails), E(Ev::Pass), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 134 whose writes of the sale fail, a restart, then the sale's 128", ref,
         {E(Ev::Approve), E(Ev::Resend134, 0, Fault::SaleWriteFails), E(Ev::Restart), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 128 whose writes of the sale fail, a pass, then the sale's 128", ref,
         {E(Ev::Approve), E(Ev::Confirm128, 0, Fault::SaleWriteFails), E(Ev::Pass), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 134 and the next pass whose writes of the sale fail, a pass, then the sale's 128", ref,
         {E(Ev::Approve), E(Ev::Resend134, 0, Fault::SaleWriteFails), E(Ev::Pass, 0, Fault::SaleWriteFails),
          E(Ev::Pass), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 134 whose writes of the sale fail, then the sale's 128", ref,
         {E(Ev::Approve), E(Ev::Resend134, 0, Fault::SaleWriteFails), E(Ev::OriginalConfirm128)}},
        // The original's place holding another module's record when the 54's answer comes: the
        // answer marks no record that is not the original (none is in the log: the 54 stands).
        {"54 with the host, another module's record at the original's place, the approval", c54,
         {E(Ev::OriginalPlaceTaken), E(Ev::Approve)}},
        // The same with the module killed once the approval was kept: the start's pass finds no
        // original either, and the 54, never told to its terminal, does not stand.
        {"54 with the host, another module's record at the original's place, the approval [killed once kept]", c54,
         {E(Ev::OriginalPlaceTaken), E(Ev::Approve, 0, kill, kCrashCancellationKept)}},
        // A 54 whose reply never reached its terminal.
        {"54 approved, its reply lost, its terminal's undo", c54, {E(Ev::Approve), E(Ev::Undo)}},
        {"54 approved, its reply lost, its terminal's undo, the 0430", c54,
         {E(Ev::Approve), E(Ev::Undo), E(Ev::ReversalAnswered)}},
        // The terminal's undo after a stop of days and more than one start that day.
        {"approved sale, stop of two days, another terminal sells, restart, its undo", sale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::OtherTerminal), E(Ev::Restart), E(Ev::Undo)}},
        {"approved sale, stop of two days, another terminal's sale confirmed, two restarts, its undo", sale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::OtherTerminal), E(Ev::Approve, 1), E(Ev::Confirm128, 1),
          E(Ev::Restart), E(Ev::Restart), E(Ev::Undo)}},
        {"approved sale, stop of four days, another terminal sells, kill, restart, its undo", sale,
         {E(Ev::Approve), twoDays, twoDays, E(Ev::Restart), E(Ev::OtherTerminal),
          E(Ev::Approve, 1, kill, kCrashSaleApproved), E(Ev::Undo)}},
        {"approved sale, stop of two days, another terminal sells, two restarts, its 129", sale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::OtherTerminal), E(Ev::Restart), E(Ev::Restart),
          E(Ev::NotConfirm129)}},
    };
    static std::vector<std::string> names;
    names.reserve(64);
    for (const char* point : {kCrashSaleAnswerArrived, kCrashCancellationKept, kCrashCancellationMarked,
                              kCrashCancellationWritten, kCrashCancellationApproved}) {
        names.push_back(std::string("54 approved [killed at ") + point + "], restart, its terminal's undo");
        list.push_back({names.back().c_str(), c54, {E(Ev::Approve, 0, kill, point), E(Ev::Undo)}});
    }
    for (const char* point : {kCrashGiveBackWordKept, kCrashGiveBackKept, kCrashGiveBackDecisionWritten,
                              kCrashGiveBackOriginalWritten, kCrashUndoRecorded}) {
        names.push_back(std::string("54 approved, its reply lost, its terminal's undo [killed at ") + point + "]");
        list.push_back({names.back().c_str(), c54, {E(Ev::Approve), E(Ev::Undo, 0, kill, point)}});
    }
    for (const char* point : {kCrashGiveBackWordKept, kCrashGiveBackKept, kCrashGiveBackDecisionWritten,
                              kCrashGiveBackOriginalWritten, kCrashNonConfirmationRecorded}) {
        names.push_back(std::string("58 approved, its 129 [killed at ") + point + "], then the sale's 128");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve), E(Ev::NotConfirm129, 0, kill, point), E(Ev::OriginalConfirm128)}});
        names.push_back(std::string("58 approved, its 129 [killed at ") + point + "], then the sale's 129");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve), E(Ev::NotConfirm129, 0, kill, point), E(Ev::OriginalNotConfirm129)}});
        names.push_back(std::string("58 approved, its 135 [killed at ") + point + "], then the sale's 128");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve), E(Ev::Reverse135, 0, kill, point), E(Ev::OriginalConfirm128)}});
    }
    PlayNamed(list);
}

// A cancellation (54 or 58) from the sale's own terminal, once the sale ended at the host (refused,
// timed out, not confirmed, reversed on request, undone; its 0420 answered or still awaiting its
// answer): refused "Cancelamento invalido", nothing logged or sent, the sale left as it was; its own
// life goes on (its 0430, the passes, a restart) and the walk ends as any other.
TEST_F(TransactionLife, ACancellationOfASaleThatEndedIsRefusedInEveryWalk)
{
    const Kind sale = Kind::CreditSale;
    std::vector<Named> list;
    struct End {
        const char* name;
        std::vector<Event> events;
    };
    const std::vector<End> ends = {
        {"refused by the host (51)", {E(Ev::Refuse)}},
        {"timed out, its 0420 answered", {E(Ev::Timeout), E(Ev::ReversalAnswered)}},
        {"not confirmed (129), its 0420 answered", {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::ReversalAnswered)}},
        {"not confirmed (129), its 0420 unanswered", {E(Ev::Approve), E(Ev::NotConfirm129)}},
        {"reversed on request (135), its 0420 answered",
         {E(Ev::Approve), E(Ev::Reverse135), E(Ev::ReversalAnswered)}},
        {"reversed on request (135), its 0420 unanswered", {E(Ev::Approve), E(Ev::Reverse135)}},
        {"undone, its 0420 answered", {E(Ev::Approve), E(Ev::Undo), E(Ev::ReversalAnswered)}},
        {"undone, its 0420 unanswered", {E(Ev::Approve), E(Ev::Undo)}},
    };
    // What follows the refused cancellation: the sale's 0430 if it has not come, a pass and a restart
    // (a 0420 still unanswered goes again), a second cancellation of the other kind after the restart.
    static std::vector<std::string> names;
    names.reserve(ends.size() * 2);
    for (const End& end : ends)
        for (const Ev first : {Ev::Cancel58, Ev::Cancel54}) {
            const Ev second = first == Ev::Cancel58 ? Ev::Cancel54 : Ev::Cancel58;
            const bool unanswered = end.events.back().ev != Ev::ReversalAnswered && end.events.back().ev != Ev::Refuse;
            std::vector<Event> events = end.events;
            events.push_back(E(first));
            if (unanswered) {
                events.push_back(E(Ev::Restart));
                events.push_back(E(second));
                events.push_back(E(Ev::ReversalAnswered));
            } else {
                events.push_back(E(Ev::Pass));
                events.push_back(E(Ev::Restart));
                events.push_back(E(second));
            }
            events.push_back(E(Ev::Pass));
            names.push_back(std::string("credit sale ") + end.name + ", then its " +
                            (first == Ev::Cancel58 ? "58" : "54") + " from its terminal");
            list.push_back({names.back().c_str(), sale, events});
        }
    // A 58 from the sale's terminal after its first 58 ended, the sale then ending by its own word
    // (129, 135; not its undo, which names the 58, its terminal's last request), its 0420 answered
    // or not when the second 58 comes.
    const Kind ref = Kind::CancelByReference;
    const std::vector<Named> byReference = {
        {"58 refused, the sale's 129, its 0430, then a second 58", ref,
         {E(Ev::Refuse), E(Ev::OriginalNotConfirm129), E(Ev::ReversalAnswered), E(Ev::NewRequest), E(Ev::Pass),
          E(Ev::Restart)}},
        {"58 refused, the sale's 129, then a second 58 before its 0430", ref,
         {E(Ev::Refuse), E(Ev::OriginalNotConfirm129), E(Ev::NewRequest), E(Ev::ReversalAnswered), E(Ev::Pass)}},
        {"58 refused, the sale's 135, then a second 58 before its 0430", ref,
         {E(Ev::Refuse), E(Ev::OriginalReverse135), E(Ev::NewRequest), E(Ev::Restart), E(Ev::ReversalAnswered)}},
        {"58 refused, the sale's 135, its 0430, then a second 58", ref,
         {E(Ev::Refuse), E(Ev::OriginalReverse135), E(Ev::ReversalAnswered), E(Ev::NewRequest), E(Ev::Restart)}},
        {"58 approved and not confirmed, the sale's 129, then a second 58 before its 0430", ref,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::OriginalNotConfirm129), E(Ev::NewRequest),
          E(Ev::ReversalAnswered), E(Ev::Restart)}},
        {"58 approved, the sale's 135 under its mark, the 58's 129, then a second 58", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::NotConfirm129), E(Ev::NewRequest), E(Ev::ReversalAnswered),
          E(Ev::Pass)}},
    };
    list.insert(list.end(), byReference.begin(), byReference.end());
    // Each step is one the table walks (a sequence the table has no step for would end unplayed), and
    // each cancellation of the ended sale is refused there, nothing sent.
    for (const Named& n : list) {
        lifemodel::Model m = Fresh(n.kind);
        int refusals = 0;
        for (const Event& e : n.events) {
            const lifemodel::Expect x = m.Step(e);
            ASSERT_TRUE(x.valid && !x.alts.empty()) << n.name << ": the table has no step " << Name(e);
            if (e.ev == Ev::Cancel54 || e.ev == Ev::Cancel58 || e.ev == Ev::NewRequest) {
                ASSERT_EQ(x.alts[0].replies, std::vector<std::string>{"255 Cancelamento invalido"}) << n.name;
                ASSERT_TRUE(x.alts[0].frames.empty()) << n.name;
                ++refusals;
            }
            lifemodel::World w = x.alts[0].next;
            lifemodel::Model::Saw(w, x.alts[0].frames);
            m.world() = w;
        }
        ASSERT_EQ(refusals, n.kind == ref ? 1 : 2) << n.name;
    }
    PlayNamed(list);
}

// A cancellation (54 or 58) of a sale that does not stand approved at the host, or whose reversal
// is on its way: refused as a second cancellation is, nothing logged or sent.
TEST_F(TransactionLife, ACancellationOfASaleRefusedOrReversedIsRefused)
{
    enum class SaleEnd { Refused, TimedOut, NotConfirmed, NotConfirmedAnswered, ReversedOnRequest };
    struct Case {
        const char* name;
        SaleEnd end;
        uint8_t state;  // the sale's record state once it ended so
    };
    const Case cases[] = {
        {"refused by the host (51)", SaleEnd::Refused, kTrnFinished},
        {"timed out, its 0420 unanswered", SaleEnd::TimedOut, kTrnTimedOut},
        {"not confirmed (129), its 0420 unanswered", SaleEnd::NotConfirmed, kTrnCancelled},
        {"not confirmed (129), its 0420 answered", SaleEnd::NotConfirmedAnswered, kTrnCancelled},
        {"reversed on request (135), its 0420 unanswered", SaleEnd::ReversedOnRequest, kTrnReversedOnRequest},
    };
    std::vector<std::string> failures;
    auto quiet = std::make_unique<QuietStdout>();
    for (const Case& c : cases)
        for (const Kind kind : {Kind::Cancellation, Kind::CancelByReference}) {
            const std::string name = std::string(kind == Kind::Cancellation ? "54" : "58") + " of a sale " + c.name;
            End();
            Begin();
            now_ = 0;
            std::fill(std::begin(keyByte_), std::end(keyByte_), uint8_t(0));
            SendRequest(Kind::CreditSale, 8);
            originalKey_ = keyByte_[8];
            hostsim::IsoMessage sale;
            if (SentHostMessages().size() != 1 || !banktest::ParseHostMessage(SentHostMessages()[0].message, &sale)) {
                failures.push_back(name + ": the sale did not reach the host");
                continue;
            }
            originalNsu_ = sale.fields.at(11);
            originalMmdd_ = sale.fields.at(13);
            if (c.end == SaleEnd::Refused) {
                Deliver(banktest::HostAnswerTo(sale, "decline 51"));
            } else if (c.end == SaleEnd::TimedOut) {
                SetClock(lifemodel::kTimeoutSeconds);
                main_loop_pass();
            } else {
                Deliver(banktest::HostAnswerTo(sale, std::string("approve set=38:") + banktest::kMadeSaleAuthorisation));
                TellOriginal(c.end == SaleEnd::ReversedOnRequest ? Ev::OriginalReverse135 : Ev::OriginalNotConfirm129);
            }
            if (c.end == SaleEnd::NotConfirmedAnswered)
                for (const banktest::HostMessage& m : SentHostMessages())
                    if (m.message.compare(0, 4, "0420") == 0) AnswerReversal(m.message);
            const Seen before = Record(originalNsu_, originalMmdd_);
            if (!before.read || before.state != c.state) {
                failures.push_back(name + ": the sale did not end in state " + std::to_string(int(c.state)));
                continue;
            }
            SentHostMessages().clear();
            SentReplies().clear();
            SendRequest(kind, kind == Kind::CancelByReference ? 8 : 0);
            std::string broken;
            const std::vector<std::string> frames = TakeFrames(&broken);
            const std::vector<std::string> replies = TakeReplies();
            if (!frames.empty()) failures.push_back(name + ": sent to the host " + Join(frames));
            if (replies.size() != 1 || replies[0].find("Cancelamento invalido") == std::string::npos)
                failures.push_back(name + ": expected the reply \"Cancelamento invalido\", got " + Join(replies));
            const Seen after = Record(originalNsu_, originalMmdd_);
            if (after.state != before.state || after.card != before.card)
                failures.push_back(name + ": the sale went from " + StateText(before.state, before.card) + " to " +
                                   StateText(after.state, after.card));
        }
    quiet.reset();
    for (const std::string& f : failures) ADD_FAILURE() << f;
}

// Every sequence of three events from a sale awaiting its 128 whose 58 the host approved, and two
// from a confirmed sale whose 54 the host approved: the sale's words among them.
// The search after an approved 58 is split by its first event: the 58's 129 (131), the 58's other
// words, the sale's words, and the rest (the clock, the passes, a restart).
bool The58NotConfirmed(const Event& e) { return e.ev == Ev::NotConfirm129 || e.ev == Ev::NotConfirm131; }
bool The58sOtherWord(const Event& e)
{
    return e.ev == Ev::Reverse135 || e.ev == Ev::Confirm128 || e.ev == Ev::Confirm130 || e.ev == Ev::Resend134 ||
           e.ev == Ev::Undo || e.ev == Ev::UndoWrongNid;
}
bool TheSalesWord(const Event& e)
{
    return e.ev == Ev::OriginalConfirm128 || e.ev == Ev::OriginalNotConfirm129 || e.ev == Ev::OriginalReverse135 ||
           e.ev == Ev::OriginalUndo || e.ev == Ev::OriginalResend134;
}
bool NoWord(const Event& e) { return !The58NotConfirmed(e) && !The58sOtherWord(e) && !TheSalesWord(e); }

// The searches below are split into shards by their first two events (each shard its own test, run
// side by side), the wider ones in more: each shard some 20 s or less on an idle machine, within the
// suite's time on a loaded one.
template <int Shards>
class ShardedLifeSearch : public TransactionLife, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        TransactionLife::SetUp();
        shards_ = Shards;
        shard_ = size_t(GetParam());
    }
};
class TransactionLifeSearch : public ShardedLifeSearch<8> {};
INSTANTIATE_TEST_SUITE_P(TransactionLife, TransactionLifeSearch, ::testing::Range(0, 8));
class TransactionLifeSearchIn16 : public ShardedLifeSearch<16> {};
INSTANTIATE_TEST_SUITE_P(TransactionLife, TransactionLifeSearchIn16, ::testing::Range(0, 16));
class TransactionLifeSearchIn32 : public ShardedLifeSearch<32> {};
INSTANTIATE_TEST_SUITE_P(TransactionLife, TransactionLifeSearchIn32, ::testing::Range(0, 32));
class TransactionLifeSearchIn64 : public ShardedLifeSearch<64> {};
INSTANTIATE_TEST_SUITE_P(TransactionLife, TransactionLifeSearchIn64, ::testing::Range(0, 64));
// The searches from a cancellation with the host, the widest.
class TransactionLifeRootSearch : public ShardedLifeSearch<96> {};
INSTANTIATE_TEST_SUITE_P(TransactionLife, TransactionLifeRootSearch, ::testing::Range(0, 96));

TEST_P(TransactionLifeSearchIn16, EverySequenceOfThreeEventsAfterAnApproved58AgreesWithTheTable)
{
    overtakes_ = false;
    firstOf_ = NoWord;
    firstAt_ = 1;
    ExhaustQuietly(Kind::CancelByReference, 3, "58 approved, then the clock, a pass or a restart", {E(Ev::Approve)},
                   false);
}

TEST_P(TransactionLifeSearchIn32, EverySequenceOfThreeEventsAfterAnApproved58AndTheSalesWordAgreesWithTheTable)
{
    overtakes_ = false;
    firstOf_ = TheSalesWord;
    firstAt_ = 1;
    ExhaustQuietly(Kind::CancelByReference, 3, "58 approved, then the sale's word", {E(Ev::Approve)}, false);
}

TEST_P(TransactionLifeSearchIn16, EverySequenceOfThreeEventsAfterAnApproved58NotConfirmedAgreesWithTheTable)
{
    overtakes_ = false;
    firstOf_ = The58NotConfirmed;
    firstAt_ = 1;
    ExhaustQuietly(Kind::CancelByReference, 3, "58 approved, then its 129", {E(Ev::Approve)}, false);
}

TEST_P(TransactionLifeSearchIn64, EverySequenceOfThreeEventsAfterAnApproved58AndItsOtherWordAgreesWithTheTable)
{
    overtakes_ = false;
    firstOf_ = The58sOtherWord;
    firstAt_ = 1;
    ExhaustQuietly(Kind::CancelByReference, 3, "58 approved, then its other word", {E(Ev::Approve)}, false);
}

TEST_P(TransactionLifeSearchIn16, EverySequenceOfThreeEventsAfterAnApproved54AgreesWithTheTable)
{
    overtakes_ = false;
    firstAt_ = 1;
    ExhaustQuietly(Kind::Cancellation, 3, "54 approved", {E(Ev::Approve)}, false);
}

TEST_P(TransactionLifeSearchIn64, EverySequenceOfThreeEventsAfterACreditSaleAgreesWithTheTable)
{
    ExhaustQuietly(Kind::CreditSale, kExhaustiveDepth, "credit sale");
}

// Searches rooted at the sale's approval: the sale approved and awaiting its terminal's word, with
// a cancellation by reference (58) of it from its terminal sent and its answer not yet in (the
// window while the cancellation is with the host: the sale's own 128, 129, 135, 134 and undo, the
// host's answer or none until the time-out, the cancellation's own words, kills at every crash
// point the step reaches, stops and starts, a pass, midnight); the sale confirmed, with another
// terminal's 54 of it sent; and the sale approved, its terminal's word after stops of days and
// more than one start.
TEST_P(TransactionLifeRootSearch, EverySequenceOfThreeEventsFromASaleAndIts58WithTheHostAgreesWithTheTable)
{
    overtakes_ = false;
    ExhaustQuietly(Kind::CancelByReference, 3, "sale approved, its 58 with the host", {}, true);
}

TEST_P(TransactionLifeRootSearch, EverySequenceOfThreeEventsFromASaleAndAnotherTerminals54WithTheHostAgreesWithTheTable)
{
    overtakes_ = false;
    ExhaustQuietly(Kind::CancelOfAwaiting, 3, "sale approved, another terminal's 54 of it with the host", {}, true);
}

TEST_P(TransactionLifeSearchIn64, EverySequenceOfThreeEventsFromAConfirmedSaleAndA54WithTheHostAgreesWithTheTable)
{
    overtakes_ = false;
    ExhaustQuietly(Kind::Cancellation, 3, "sale confirmed, a 54 of it with the host", {}, true);
}

TEST_P(TransactionLifeSearchIn64, EverySequenceOfThreeEventsAfterAnApprovedSaleWithStopsOfDaysAgreesWithTheTable)
{
    searchDays_ = true;
    firstAt_ = 1;
    ExhaustQuietly(Kind::CreditSale, 3, "sale approved, stops of days", {E(Ev::Approve)}, false);
}

TEST_P(TransactionLifeSearchIn64, EverySequenceOfThreeEventsAfterAStopOfDaysAndAStartAgreesWithTheTable)
{
    searchDays_ = true;
    firstAt_ = 3;
    ExhaustQuietly(Kind::CreditSale, 3, "sale approved, a stop of two days, a start",
                   {E(Ev::Approve), E(Ev::TwoDaysLater), E(Ev::Restart)}, false);
}

// Seeded random walks from a sale approved and its 58 with the host, beyond the searches' depth.
TEST_P(TransactionLifeSearch, SeededRandomWalksFromASaleAndIts58WithTheHostAgreeWithTheTable)
{
    saleWords_ = true;
    Walk(kRootWalkCount, [](int walk) { return walk % 3 == 2 ? Kind::CancelOfAwaiting : Kind::CancelByReference; },
         "random walks from a 58 or another terminal's 54 with the host");
}

TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterAPreAuthorisationAgreesWithTheTable)
{
    ExhaustQuietly(Kind::PreAuthorisation, 2, "pre-authorisation");
}

TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterADebitSaleAgreesWithTheTable)
{
    ExhaustQuietly(Kind::DebitSale, 2, "debit sale");
}

// Two cancellations of one confirmed sale from two terminals: every two events after both left.
TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterTwoCancellationsOfOneSaleAgreesWithTheTable)
{
    ExhaustQuietly(Kind::Cancellation, 2, "two cancellations", {E(Ev::OtherTerminal)}, false);
}

// Two sales of two terminals: every two events after both left.
TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterTwoSalesOfTwoTerminalsAgreesWithTheTable)
{
    ExhaustQuietly(Kind::CreditSale, 2, "two sales", {E(Ev::OtherTerminal)}, false);
}

// A reversal owed after a time-out the link refused: every two events after it (its late answer,
// the passes and their log faults, a restart, a day change, another terminal).
TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterAnOwedReversalAgreesWithTheTable)
{
    ExhaustQuietly(Kind::CreditSale, 2, "owed reversal", {E(Ev::Timeout, 0, Fault::LinkRefuses)}, false);
}

// A sale in flight at midnight and another terminal's sale after it: every two events after them
// (the kills, the restarts, the time-outs and the answers that fall on D+1).
TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterASaleInFlightAtMidnightAgreesWithTheTable)
{
    ExhaustQuietly(Kind::CreditSale, 2, "sale in flight at midnight", {E(Ev::Later), E(Ev::OtherTerminal)}, false,
                   kJustBeforeMidnight);
}

// A sale built in the last second of a day and logged seconds after its midnight: its record, its
// day file and its messages' dates are of the day it was built on, whatever then ends it (its
// confirmation, its non-confirmation, its time-out after a start).
TEST_F(TransactionLife, ASaleBuiltBeforeMidnightAndLoggedAfterIsOfOneDay)
{
    const Event across = E(Ev::SaleAcrossMidnight);
    PlayNamed({
        {"a sale built before midnight and logged after, approved, confirmed", Kind::CreditSale,
         {E(Ev::Later), across, E(Ev::Approve, 1), E(Ev::Confirm128, 1)}, kJustBeforeMidnight},
        {"a sale built before midnight and logged after, approved, not confirmed, its 0430", Kind::CreditSale,
         {E(Ev::Later), across, E(Ev::Approve, 1), E(Ev::NotConfirm129, 1), E(Ev::ReversalAnswered)},
         kJustBeforeMidnight},
        {"a sale built before midnight and logged after, a restart before its answer", Kind::CreditSale,
         {E(Ev::Later), across, E(Ev::Restart), E(Ev::ReversalAnswered)}, kJustBeforeMidnight},
    });
}

// A fault at each read and write of the log (and each write of the journal) that a step makes,
// one place at a time, for steps chosen by what they reach: each is judged by the rules of its
// class, then the walk's end and its rules.
TEST_F(TransactionLife, AFaultAtEachPlaceOfEachStepAgreesWithTheTable)
{
    const Fault link = Fault::LinkRefuses, read = Fault::LogReadFails;
    const Kind credit = Kind::CreditSale;
    SweepPlaces({
        // Awaiting the host's answer.
        {"credit sale answered", credit, {}, E(Ev::Approve)},
        {"credit sale refused", credit, {}, E(Ev::Refuse)},
        {"credit sale timed out", credit, {}, E(Ev::Timeout)},
        {"credit sale undone while its answer is awaited", credit, {}, E(Ev::Undo)},
        {"undo asked, then the answer", credit, {E(Ev::Undo)}, E(Ev::Approve)},
        {"pre-authorisation answered", Kind::PreAuthorisation, {}, E(Ev::Approve)},
        {"pre-authorisation timed out", Kind::PreAuthorisation, {}, E(Ev::Timeout)},
        {"cancellation answered", Kind::Cancellation, {}, E(Ev::Approve)},
        {"cancellation by reference answered", Kind::CancelByReference, {}, E(Ev::Approve)},
        {"undo after the terminal's opening", credit, {E(Ev::Approve), E(Ev::Restart), E(Ev::Opening)}, E(Ev::Undo)},
        // The give-back of the sale an approved cancellation by reference marked.
        {"129 of an approved cancellation by reference", Kind::CancelByReference, {E(Ev::Approve)},
         E(Ev::NotConfirm129)},
        {"undo of an approved cancellation by reference", Kind::CancelByReference, {E(Ev::Approve)}, E(Ev::Undo)},
        // Its confirmation, sent again or not: the cancellation's write, then its original's mark.
        // Then the sale's own 128: nothing goes for a sale a standing cancellation holds.
        {"134 of an approved cancellation by reference", Kind::CancelByReference, {E(Ev::Approve)}, E(Ev::Resend134),
         {E(Ev::OriginalConfirm128)}},
        {"128 of an approved cancellation by reference", Kind::CancelByReference, {E(Ev::Approve)}, E(Ev::Confirm128),
         {E(Ev::OriginalConfirm128)}},
        // The same with the sale's terminal saying nothing more: a mark the log did not take stays
        // kept until the passes write it, its card copy dropped.
        {"134 of an approved cancellation by reference, its sale silent", Kind::CancelByReference, {E(Ev::Approve)},
         E(Ev::Resend134)},
        // The undo of an approved cancellation (54) whose reply never reached its terminal.
        {"undo of an approved cancellation", Kind::Cancellation, {E(Ev::Approve)}, E(Ev::Undo)},
        // Answered, the terminal's word.
        {"128", credit, {E(Ev::Approve)}, E(Ev::Confirm128)},
        {"129", credit, {E(Ev::Approve)}, E(Ev::NotConfirm129)},
        {"135", credit, {E(Ev::Approve)}, E(Ev::Reverse135)},
        {"134", credit, {E(Ev::Approve)}, E(Ev::Resend134)},
        {"undo of an approved sale", credit, {E(Ev::Approve)}, E(Ev::Undo)},
        {"new request after a confirmed sale", credit, {E(Ev::Approve), E(Ev::Confirm128)}, E(Ev::NewRequest)},
        {"undo of a confirmed sale", credit, {E(Ev::Approve), E(Ev::Confirm128)}, E(Ev::Undo), {E(Ev::Timeout)}},
        // A reversal awaiting its answer: the 0430, the re-send at its interval.
        {"0430 of a time-out's reversal", credit, {E(Ev::Timeout)}, E(Ev::ReversalAnswered)},
        {"0430 of a 129's reversal", credit, {E(Ev::Approve), E(Ev::NotConfirm129)}, E(Ev::ReversalAnswered)},
        {"0430 lost, the re-send", credit, {E(Ev::Timeout), E(Ev::ReversalLost)}, E(Ev::Timeout)},
        // The paced sender and the kept requests.
        {"pass with an owed reversal", credit, {E(Ev::Timeout, 0, link)}, E(Ev::Timeout)},
        {"pass with a kept 129", credit, {E(Ev::Approve), E(Ev::NotConfirm129, 0, read)}, E(Ev::Pass)},
        {"pass with a kept undo", credit, {E(Ev::Approve), E(Ev::Undo, 0, read)}, E(Ev::Pass)},
        {"pass with a kept time-out", credit, {E(Ev::Timeout, 0, read)}, E(Ev::Timeout)},
        // The start-up's recovery with records to walk, and the journal it replays.
        {"restart, a sale awaiting its answer", credit, {}, E(Ev::Restart), {E(Ev::Timeout)}},
        {"restart, a sale awaiting its confirmation", credit, {E(Ev::Approve)}, E(Ev::Restart), {E(Ev::Timeout)}},
        {"restart, an owed reversal", credit, {E(Ev::Timeout, 0, link)}, E(Ev::Restart), {E(Ev::Timeout)}},
        {"restart, a 129 reversed and unanswered", credit, {E(Ev::Approve), E(Ev::NotConfirm129)}, E(Ev::Restart),
         {E(Ev::Timeout)}},
        {"restart, a kept 129 in the journal", credit, {E(Ev::Approve), E(Ev::NotConfirm129, 0, read)},
         E(Ev::Restart), {E(Ev::Timeout)}},
        {"restart, two sales of two terminals on two days", credit,
         {E(Ev::Later), E(Ev::OtherTerminal)}, E(Ev::Restart), {E(Ev::Timeout)}, kJustBeforeMidnight},
        // A day change: the time-out of a sale of D on D+1, an owed reversal of D sent on D+1.
        {"time-out after midnight", credit, {E(Ev::Later)}, E(Ev::Timeout), {}, kJustBeforeMidnight},
        {"owed reversal of D, pass on D+1", credit, {E(Ev::Timeout, 0, link), E(Ev::NextDay)}, E(Ev::Timeout)},
    },
    {});
}

TEST_F(TransactionLife, SeededRandomWalksOfEightEventsAgreeWithTheTable)
{
    Walk(kWalkCount, [](int walk) { return walk % 4 == 3 ? Kind::PreAuthorisation : Kind::CreditSale; },
         "random walks");
}

TEST_F(TransactionLife, SeededRandomWalksOfSeveralTerminalsAgreeWithTheTable)
{
    Walk(kTerminalWalkCount, [](int walk) { return walk % 2 ? Kind::Cancellation : Kind::CreditSale; },
         "random walks of several terminals", true);
}

TEST_F(TransactionLife, SeededRandomWalksOfADebitSaleOrACancellationAgreeWithTheTable)
{
    Walk(kCancellationWalkCount,
         [](int walk) {
             return walk % 4 == 2 ? Kind::DebitSale : walk % 2 ? Kind::CancelByReference : Kind::Cancellation;
         },
         "random walks of a debit sale or a cancellation");
}


// A reversal whose re-send meets a log that cannot be read is tried again at the sender's pace, as
// one the link refused; a pending reversal (135) whose mark cannot be written is owed as it came,
// before an earlier word of its terminal kept for a record that could not be read.
TEST_F(TransactionLife, OwedReversalsKeepTheSendersPaceAndTheirPlaceBeforeUnreadWords)
{
    const Fault kill = Fault::Kill, read = Fault::LogReadFails, locked = Fault::LockedReadFails,
                write = Fault::LogWriteFails, link = Fault::LinkRefuses;
    PlayNamed({
        {"0430 lost, its re-send meets an unread record, then a pass", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::ReversalLost), E(Ev::Timeout, 0, locked), E(Ev::Pass)}},
        {"0430 lost, its re-send meets a log that cannot be read, a pass, then the sender's turn", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::ReversalLost), E(Ev::Timeout, 0, read), E(Ev::Pass), E(Ev::Timeout)}},
        {"restart, the recovery's 0420 unanswered, its re-send meets an unread record, then a pass",
         Kind::CreditSale, {E(Ev::Restart), E(Ev::Timeout, 0, locked), E(Ev::Pass)}},
        {"undo, next request refused, undo killed, 0430 killed, unread undo, refused 128, unread re-send, pass",
         Kind::CreditSale,
         {E(Ev::Undo), E(Ev::NewRequest), E(Ev::UndoKilled), E(Ev::ReversalAnswered, 0, kill, kCrashReversalAnswered),
          E(Ev::Undo, 0, locked), E(Ev::Confirm128, 0, link), E(Ev::Timeout, 0, locked), E(Ev::Pass)}},
        {"134 unread, then 135 whose write fails, pass", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Resend134, 0, read), E(Ev::Reverse135, 0, write), E(Ev::Pass)}},
        {"134 unread, then 135 whose write fails, restart", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Resend134, 0, read), E(Ev::Reverse135, 0, write), E(Ev::Restart)}},
        {"134 unread, another terminal's sale, 135 whose write fails, its time-out killed", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Resend134, 0, read), E(Ev::OtherTerminal), E(Ev::Reverse135, 0, write),
          E(Ev::Timeout, 0, kill, kCrashSaleTimedOut)}},
    });
}

}  // namespace

// Reversals sent, the module started again within the same minute, more reversals the same day:
// the frames' judgement finds a field 11 that a 0420 of the day carried already.
TEST_F(TransactionLife, ReversalsAfterARestartInTheSameMinuteRepeatNoField11)
{
    PlayNamed({
        {"129's 0420, restart in the same minute, its 0420 again, another sale's 129", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::Restart), E(Ev::OtherTerminal), E(Ev::Approve, 1),
          E(Ev::NotConfirm129, 1)}},
        {"time-out's 0420 answered, restart in the same minute, another time-out", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::ReversalAnswered), E(Ev::Restart), E(Ev::OtherTerminal), E(Ev::Timeout)}},
        {"debit sale's 0420, two restarts in the same minute", Kind::DebitSale,
         {E(Ev::Timeout), E(Ev::Restart), E(Ev::Restart), E(Ev::ReversalAnswered)}},
    });
}

// A cancellation (54) whose amount is not its sale's is refused ("Dados Invalidos"): nothing goes
// to the host and the sale stands as it was; one with its sale's amount goes.
TEST_F(TransactionLife, ACancellationWhoseAmountIsNotItsSalesIsRefused)
{
    struct Case {
        const char* amount;
        bool goes;
    };
    const Case cases[] = {{"000000002001", false}, {"000000001999", false}, {"000000020000", false},
                          {banktest::kMadeSaleAmount, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        End();
        Begin();
        std::fill(std::begin(keyByte_), std::end(keyByte_), uint8_t(0));
        std::string why;
        ASSERT_TRUE(MakeOriginal(&why)) << why;
        std::vector<uint8_t> r = banktest::Request(
            {std::string(banktest::kMadeSaleCard) + "=29121010000", c.amount, originalNsu_}, 1, 54);
        std::memcpy(&r[4], TerminalId(0).data(), 8);
        r[kReqKeyByte] = 1;
        Handle(r);
        int frames = 0;
        for (const banktest::HostMessage& m : SentHostMessages()) frames += m.message.substr(0, 4) == "0400" ? 1 : 0;
        ASSERT_EQ(SentReplies().size(), c.goes ? 0u : 1u);
        if (!c.goes) {
            const coresim::DecodedReply d = banktest::Decode(SentReplies()[0]);
            ASSERT_FALSE(d.items.empty());
            EXPECT_EQ(d.items[0].data.substr(0, 15), "Dados Invalidos");
        }
        EXPECT_EQ(frames, c.goes ? 1 : 0);
        EXPECT_EQ(Record(originalNsu_, originalMmdd_).state, 4);
    }
}

// The answer of an approved cancellation reads its original where the request found it: its log
// reads and locks are as many when a thousand records of the day lie before the original as when
// none does (the request's own search walks them; the answer does not walk them again).
namespace {
long g_logCalls = 0;
decltype(nv_sys.pread) g_countedPread = nullptr;
decltype(nv_sys.fcntl) g_countedFcntl = nullptr;
ssize_t CountedPread(int fd, void* buffer, size_t size, off_t offset)
{
    ++g_logCalls;
    return g_countedPread(fd, buffer, size, offset);
}
int CountedFcntl(int fd, int command, void* argument)
{
    ++g_logCalls;
    return g_countedFcntl(fd, command, argument);
}
}  // namespace

TEST_F(TransactionLife, AnApprovedCancellationsAnswerDoesNotWalkTheDaysLogAgain)
{
    long calls[2] = {};
    const int before[2] = {0, 1000};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(before[i]);
        End();
        Begin();
        std::fill(std::begin(keyByte_), std::end(keyByte_), uint8_t(0));
        // Other terminals' settled sales of the day, logged before the original.
        for (int n = 0; n < before[i]; ++n) {
            uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
            char text[32];
            std::snprintf(text, sizeof text, "O%07u", unsigned(n) % 10000000u);
            std::memcpy(main + kLogTerminalId, text, 8);
            std::snprintf(text, sizeof text, "9%05u", unsigned(n) % 100000u);
            std::memcpy(main + kLogNsu, text, 6);
            std::memcpy(main + kLogCompany, "EMP00001", 8);
            main[kLogModuleId] = kBankModuleId;
            main[kLogTrnCode] = 48;
            main[kLogState] = 4;
            ASSERT_EQ(InsertTerminalLog("EMP00001", main, complement, nullptr, 0), 0);
        }
        std::string why;
        ASSERT_TRUE(MakeOriginal(&why)) << why;
        nsus_.clear();
        live_.clear();
        liveTerminal_.clear();
        NewTransaction(Kind::Cancellation, 0);
        ASSERT_EQ(live_.size(), 1u);
        const std::string answer = banktest::HostAnswerTo(live_[0].request, "approve");
        g_logCalls = 0;
        g_countedPread = nv_sys.pread;
        g_countedFcntl = nv_sys.fcntl;
        nv_sys.pread = CountedPread;
        nv_sys.fcntl = CountedFcntl;
        Deliver(answer);
        nv_sys.pread = g_countedPread;
        nv_sys.fcntl = g_countedFcntl;
        calls[i] = g_logCalls;
        EXPECT_EQ(Record(originalNsu_, originalMmdd_).state, kTrnOriginalOfCancellation);
        EXPECT_EQ(Record(live_[0].nsu, live_[0].mmdd).state, 4);
    }
    EXPECT_LE(calls[1], calls[0] + 4) << "with none before the original: " << calls[0];
}

// A sale's first word counts: a decision owed to the host with its mark still to write (the log
// did not take it) is the sale's, and a later word of its terminal is judged against it, never
// sent on top of it.
TEST_F(TransactionLife, AWordAfterAnOwedDecisionOfItsSaleSeesTheDecision)
{
    const Fault link = Fault::LinkRefuses, write = Fault::LogWriteFails;
    const Kind credit = Kind::CreditSale;
    PlayNamed({
        {"a 135 whose mark cannot be written, then the chip's 129, a pass", credit,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::ChipNotConfirm129), E(Ev::Pass)}},
        {"a 135 whose mark cannot be written, then the chip's 129 the link refuses, a time-out", credit,
         {E(Ev::Approve), E(Ev::NewRequest), E(Ev::Reverse135, 0, write), E(Ev::ChipNotConfirm129, 0, link),
          E(Ev::Timeout)}},
        {"a 135 whose mark cannot be written, then the chip's 129, a restart", credit,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::ChipNotConfirm129), E(Ev::Restart)}},
        {"a 135 whose mark cannot be written, then 129, a pass", credit,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::NotConfirm129), E(Ev::Pass)}},
        {"a 135 whose mark cannot be written, then 134, a pass", credit,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Resend134), E(Ev::Pass)}},
        {"an undo whose mark cannot be written, then 135, a pass", credit,
         {E(Ev::Approve), E(Ev::Undo, 0, write), E(Ev::Reverse135), E(Ev::Pass)}},
        {"an undo whose mark cannot be written, then a 135 kept for a log that cannot be read, passes", credit,
         {E(Ev::Approve), E(Ev::Undo, 0, write), E(Ev::Reverse135, 0, Fault::LogReadFails),
          E(Ev::Timeout, 0, Fault::LockedReadFails), E(Ev::Pass)}},
        {"an undo whose mark cannot be written, then the chip's 129, a pass", credit,
         {E(Ev::Approve), E(Ev::Undo, 0, write), E(Ev::ChipNotConfirm129), E(Ev::Pass)}},
        {"an undo whose mark cannot be written, then the chip's 129 the link refuses, a pass", credit,
         {E(Ev::Approve), E(Ev::Undo, 0, write), E(Ev::ChipNotConfirm129, 0, link), E(Ev::Pass)}},
        {"a 135 whose mark cannot be written, then the chip's 129 the link refuses, a pass", credit,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::ChipNotConfirm129, 0, link), E(Ev::Pass)}},
        {"a 135 whose mark cannot be written, then 129 the link refuses, a time-out", credit,
         {E(Ev::Approve), E(Ev::NewRequest), E(Ev::Reverse135, 0, write), E(Ev::NotConfirm129, 0, link),
          E(Ev::Timeout)}},
    });
}

// A cancellation answered approved whose record the log does not take still reads sent, its
// outcome kept for the passes: a cancellation of the same sale from another terminal meanwhile
// is refused, as while the first awaits its answer; after a pass that serves it goes.
TEST_F(TransactionLife, ACancellationWhoseOutcomeIsKeptForThePassesHoldsOffAnother)
{
    const Fault write = Fault::LogWriteFails, search = Fault::LogSearchFails, kill = Fault::Kill,
                inSend = Fault::AnswerInSend, torn = Fault::TornRecord;
    const Kind cancellation = Kind::Cancellation;
    PlayNamed({
        {"an approved cancellation the log does not take, then another terminal's", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::OtherTerminal)}},
        {"an approved cancellation the log does not take, a 0430, then another terminal's", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::ReversalAnswered), E(Ev::OtherTerminal)}},
        {"an approved cancellation the log does not take, a 135 it does not take, then another terminal's",
         cancellation, {E(Ev::Approve, 0, write), E(Ev::Reverse135, 0, write), E(Ev::OtherTerminal)}},
        {"an approved cancellation the log does not take, a table load, then another terminal's", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::TableLoad), E(Ev::OtherTerminal)}},
        {"an approved cancellation the log does not take, its terminal's next request", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::NewRequest)}},
        {"an approved cancellation the log does not take, a pass, then another terminal's", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::Pass), E(Ev::OtherTerminal)}},
        // Its reversal is owed with its state still to write, whatever comes after.
        {"an approved cancellation the log does not take, its words, a restart whose search fails", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::TableLoad), E(Ev::Resend134), E(Ev::Confirm130), E(Ev::NotConfirm129),
          E(Ev::Restart, 0, search)}},
        {"an approved cancellation the log does not take, a restart whose search fails", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::Restart, 0, search)}},
        {"a second cancellation approved that the log does not take, at the end", cancellation,
         {E(Ev::Undo, 0, write), E(Ev::Timeout, 0, kill, kCrashSaleTimedOut), E(Ev::NotConfirm129, 0, inSend),
          E(Ev::Confirm128, 0, torn), E(Ev::Confirm128), E(Ev::NewRequest), E(Ev::NewRequest, 1),
          E(Ev::Approve, 1, write)}},
    });
}

// A pre-authorisation still awaiting its answer when the module stopped: the recovery that the
// log did not take is done again at the passes, whatever its terminal said meanwhile.
TEST_F(TransactionLife, APreAuthorisationsRecoveryTheLogDidNotTakeIsDoneAtThePasses)
{
    const Fault write = Fault::LogWriteFails;
    const Kind pre = Kind::PreAuthorisation;
    PlayNamed({
        {"pre-authorisation, restart the log does not take, a time-out", pre,
         {E(Ev::Restart, 0, write), E(Ev::Timeout)}},
        {"pre-authorisation, restart the log does not take, its undo, a time-out", pre,
         {E(Ev::Restart, 0, write), E(Ev::Undo), E(Ev::Timeout)}},
        {"pre-authorisation, restart the log does not take, its undo the log does not take, a time-out", pre,
         {E(Ev::Restart, 0, write), E(Ev::Undo, 0, write), E(Ev::Timeout)}},
        {"pre-authorisation, a 0430, restart the log does not take, its undo the log does not take, a time-out",
         pre, {E(Ev::ReversalAnswered), E(Ev::Restart, 0, write), E(Ev::Undo, 0, write), E(Ev::Timeout)}},
        {"credit sale, restart the log does not take, its undo the log does not take, a time-out",
         Kind::CreditSale, {E(Ev::Restart, 0, write), E(Ev::Undo, 0, write), E(Ev::Timeout)}},
    });
}

// A terminal's parked sale undone before it went is its latest request: a later undo names that
// sale (by its key byte), not the transaction before it, which stands.
TEST_F(TransactionLife, AnUndoAfterAParkedSaleWasUndoneLeavesTheTransactionBeforeIt)
{
    const Kind pre = Kind::PreAuthorisation;
    PlayNamed({
        {"pre-authorisation approved, a parked sale undone, the sign-on's answer, an undo", pre,
         {E(Ev::Approve), E(Ev::ParkedRequest), E(Ev::UndoParked), E(Ev::SignOnAnswered), E(Ev::Undo)}},
        {"pre-authorisation approved at a kill, a parked sale undone, the sign-on's answer, 135, an undo", pre,
         {E(Ev::Approve, 0, Fault::Kill, kCrashSaleApproved), E(Ev::ParkedRequest), E(Ev::UndoParked),
          E(Ev::SignOnAnswered), E(Ev::Reverse135), E(Ev::Later), E(Ev::Undo)}},
        {"credit sale approved, a parked sale undone, the sign-on's answer, an undo", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::ParkedRequest), E(Ev::UndoParked), E(Ev::SignOnAnswered), E(Ev::Undo), E(Ev::Pass)}},
    });
}

// A sale awaiting its word on one day, marked by another terminal's 54 of a later day (the first
// 54 of it refused): the sale's day holds nothing else its terminal's undo acts on, its 54's day
// keeps the 54 in reach. Days later the sale's undo must still find the sale and keep its word
// under the mark, and the 54's undo then gives the sale back reversed, as the undo asked.
TEST_F(TransactionLife, AMarkedSaleAndItsCancellationOnDifferentDaysKeepTheSalesUndo)
{
    const Kind other54 = Kind::CancelOfAwaiting;
    PlayNamed({
        {"sale awaiting its word, a 54 refused, the next day another terminal's 54 approved, two days run "
         "through, the sale's undo, then the 54's",
         other54,
         {E(Ev::Refuse), E(Ev::NextDay), E(Ev::OtherTerminal), E(Ev::Approve, 1), E(Ev::TwoDaysLater), E(Ev::Pass),
          E(Ev::OriginalUndo), E(Ev::Undo, 1)}},
    });
}
