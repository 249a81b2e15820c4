// transaction_life_model_plant.h - a part of the bank life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The harness that drives the module's real code through the model's events: the host link as
// the walks capture it, the faults of the log (by class, by record, by place, torn writes), the
// undo thread's gate and the module's clocks, the module's passes and its restart, and the fixture
// TransactionLife with its actors (the terminals, the host, the clock, restarts, stops and kills):
// Act() plays one event of the alphabet on the module, Run()/RunAtPlace()/RunMayDie() play it
// under its fault, Play()/PlayHere() play a whole sequence, Name() names an event.
//   - a new event: its value, rows and model step in transaction_life_model_events.h and
//     transaction_life_model.cpp, then its case in Act() here and its name in Name(); for the
//     searches to draw it, Candidates() (transaction_life_model_searches.h); a fault of the log or
//     the link: its hooks with the others at the top of this file;
//   - a new rule to judge: transaction_life_model_judge.h; a new walk: the searches, the named
//     walks or the walks of one case (see transaction_life_model_test.cpp).
// The judge's and the searches' member functions are declared in the fixture and defined in
// their own parts.

#pragma once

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
            std::snprintf(terminal, sizeof terminal, "F%07u", unsigned(i) % 10000000u);
            std::snprintf(nsu, sizeof nsu, "9%05u", unsigned(i) % 100000u);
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
            std::snprintf(terminal, sizeof terminal, "%c%07u", kOtherReversalTerminal, unsigned(i) % 10000000u);
            std::snprintf(nsu, sizeof nsu, "8%05u", unsigned(i) % 100000u);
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

    // ----- the judge (transaction_life_model_judge.h) -----
    std::vector<std::string> TakeFrames(std::string* broken);
    Live& LiveOf(const std::string& tag);
    static std::string DateOf(const std::string& message);
    const std::string* Whose(const std::string& nsu, const std::string& mmdd);
    void JudgeFrame(const banktest::HostMessage& m, const std::string& mti, const std::string& tag, std::string* broken);
    std::string CardOf(const std::string& tag) const;
    std::vector<std::string> TakeReplies();
    void HeardFrom(const Event& e, const std::vector<std::string>& replies, size_t liveBefore);
    std::string ProbeAnswer(const std::string& nsu, const std::string& mmdd);
    static std::string Join(const std::vector<std::string>& v);
    static const TimeoutTableEntry* InTable(const std::string& nsu, const std::string& mmdd);
    static bool WaitsInTable(const std::string& nsu, const std::string& mmdd);
    static bool UndoAskedInTable(const std::string& nsu, const std::string& mmdd);
    std::string DateAt(int at) const;
    static std::string StateText(uint8_t state, bool card);
    std::string Match(const lifemodel::Expect& x, const Event& e, const std::vector<std::string>& frames,
                      const std::vector<std::string>& replies, lifemodel::World* next);
    std::string Rules(const Event& e, bool pass, const std::vector<std::string>& replies, const lifemodel::World& w);
    bool UndoesUnheard(const lifemodel::World& w, size_t i);
    void LastWord(const lifemodel::World& w);
    size_t PassAt(int clock, std::string* broken);
    static bool Idle();
    std::string DayOfPasses(int startOfDay);
    static std::string OfItsDay(const Seen& s, const std::string& mmdd);
    std::string Judge(const lifemodel::World& w);
    std::string Settle(const lifemodel::World& w, bool faulted);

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
        // A terminal that never had the reply of its latest request ends it (its undo) before it
        // sends anything else: in the searches and walks its undo goes in before such a request (a
        // named sequence plays as written).
        std::vector<Event> played = events;
        for (size_t step = 0; step < played.size(); ++step) {
            if (!namedSteps_ && !placeStep_ && TerminalsNextRequest(played[step].ev) &&
                size_t(played[step].who) < liveTerminal_.size()) {
                const int terminal = liveTerminal_[size_t(played[step].who)];
                size_t latest = 0;
                for (size_t j = 0; j < liveTerminal_.size(); ++j)
                    if (liveTerminal_[j] == terminal) latest = j;
                if (UndoesUnheard(model.world(), latest)) {
                    played.insert(played.begin() + std::ptrdiff_t(step), Event{Ev::Undo, int(latest), Fault::None, nullptr});
                    live_[latest].undoneUnheard = true;
                    live_[latest].gaveUp = true;
                }
            }
            const Event& e = played[step];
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
        const bool faulted = std::any_of(played.begin(), played.end(), [](const Event& e) { return e.fault != Fault::None; });
        sendsAgainAnyway_ = false;
        const std::string settled = Settle(model.world(), faulted || placeStep_);
        if (!settled.empty()) return name + ": " + settled;
        return "";
    }

    // A request of the transaction's own terminal that becomes its latest.
    static bool TerminalsNextRequest(Ev ev)
    {
        return ev == Ev::NewRequest || ev == Ev::ParkedRequest || ev == Ev::KeyByteRound || ev == Ev::Cancel54 ||
               ev == Ev::Cancel58;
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

    // ----- the searches and the named walks' player (transaction_life_model_searches.h) -----
    static std::vector<Event> Candidates(const lifemodel::Model& m, bool wide, bool walking = false);
    static bool OvertakesAKeptWord(const lifemodel::Model& m, const Event& e);
    static bool UndoKeptToReverse(const lifemodel::Model& m);
    static bool Reaches(const lifemodel::Model& m, const Event& e);
    void Exhaust(Kind kind, const lifemodel::Model& m, std::vector<Event>* prefix, int depth, int* run,
                 std::vector<std::string>* failures, bool wide);
    static std::string ReplayText(Kind kind, int startOfDay, const std::vector<Event>& events);
    static bool ReadReplay(const std::string& text, Kind* kind, int* startOfDay, std::vector<Event>* events);
    void ExhaustQuietly(Kind kind, int depth, const char* what, const std::vector<Event>& first = {},
                        bool wide = true, int startOfDay = lifemodel::kNoon);
    // Faults of the module the searches and walks show, not yet mended: a failure whose text holds
    // both parts is printed and not counted (each is named in the notes of the work that found it).
    struct KnownFault {
        const char* sequence;  // a part of the sequence
        const char* outcome;   // a part of what went wrong
    };
    // None now: any failure here is a fault of the module.
    static constexpr std::array<KnownFault, 0> kKnownFaults{};
    void Report(const char* what, int run, const std::vector<std::string>& failures);
    template <typename KindOf>
    void Walk(int count, KindOf kindOf, const char* what, bool terminalsFirst = false);
    // Named sequences: each is played and judged as any other.
    struct Named {
        const char* name;
        Kind kind;
        std::vector<Event> events;
        int startOfDay = lifemodel::kNoon;
    };
    void PlayNamed(const std::vector<Named>& list);
    static std::vector<Fault> PlaceClass(const PlaceStep& p);
    static lifemodel::Expect PlaceExpect(const lifemodel::Model& m, const Event& e, const PlaceStep& p);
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
    void SweepPlaces(const std::vector<SweepRow>& rows, const std::vector<Known>& known);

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

}  // namespace
