// transaction_life_model_plant.h - a part of the life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The harness that drives the module's real code through the model's events: the seams of the
// system calls (log faults, the host link, the recovery's threads), the constants and records the
// walks share, and the fixture TransactionLifeModel with its actors - the terminals, the host, the
// clock, restarts and stops - and Act(), which plays one event of the alphabet on the module.
//   - a new event: its name and rows in transaction_life_model.h/.cpp, then its case in Act() here
//     (and in EventText() where it needs more words); a fault of the log or the link, its seam
//     with the others at the top of this file;
//   - a new rule to judge: transaction_life_model_judge.h; a new walk: the searches, the named
//     walks or the random walks (see transaction_life_model_test.cpp).
// The judge's and the searches' member functions are declared in the fixture and defined in
// their own parts.

#pragma once

namespace {

using namespace lifemodel;

// Failures reported per test (random walks, kills), and per kind and start of the exhaustive
// walks, before they stop; each names its whole sequence.
constexpr int kMaxFailures = 40;
// The walk's company re-sends an unanswered reversal up to this limit: a reversal sent at once
// goes the limit and two times in all, one a restart's recovery enters the limit and one.
constexpr int kWalkRetryLimit = 2;
constexpr int kSendsPerReversal = kWalkRetryLimit + 2;
constexpr int kSendsDueAtEachPass = 3;
constexpr int kMaxFailuresPerStart = 25;

const char kDebitTrackLife[] = "5899990000000001=29121010000000000000";
// A bill paid by that debit card: its amount and its bar code.
const char kBillAmount[] = "5000";
const char kBillBar[] = "00199100000000123450000000000000000000000000";

// Whether a write at the offset goes at the file's end (an insert) rather than over a record
// already there (a rewrite).
bool AtTheEnd(int fd, off_t offset)
{
    struct stat st;
    return fstat(fd, &st) == 0 && offset >= st.st_size;
}

// The log's writes fail (ENOSPC) on the day files of the transaction log (those aimed at, while
// one place is: logtest::g_aim).
// While set, an insert aimed at lands in the file and still reports an I/O error, every try
// (g_landedFailing: where it landed).
bool g_insertsLand = false;
std::set<std::pair<std::string, off_t>> g_landedFailing;
std::string PathOf(int fd);
ssize_t FailingLogPwrite(int fd, const void* buffer, size_t n, off_t offset)
{
    using faultplaces::Op;
    if (!logtest::IsLogDayFile(fd)) return pwrite(fd, buffer, n, offset);
    // (One call of the aim: the place is named by where the hook asks it.)
    const std::pair<std::string, off_t> where{g_insertsLand ? PathOf(fd) : std::string(), offset};
    const bool insert = AtTheEnd(fd, offset) || (g_insertsLand && g_landedFailing.count(where));
    if (logtest::Fails(insert ? Op::kInsert : Op::kRewrite)) {
        if (g_insertsLand && insert) {
            if (pwrite(fd, buffer, n, offset) < 0) return -1;
            g_landedFailing.insert(where);
            errno = EIO;
            return -1;
        }
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, buffer, n, offset);
}
ssize_t FailingLogWrite(int fd, const void* buffer, size_t n)
{
    if (logtest::IsLogDayFile(fd) && logtest::Fails(faultplaces::Op::kInsert)) {
        errno = ENOSPC;
        return -1;
    }
    return write(fd, buffer, n);
}

int NoSleep(const struct timespec*, struct timespec*)
{
    return 0;
}

// The host link of the walk: it takes every frame, or refuses them all while told to.
bool g_linkRefuses = false;
size_t g_refusedFrames = 0;
std::map<std::string, int> g_refusedReversalTries;  // by reversal NSU, since the walk's step took them
// Told of each frame the link takes, as it takes it (while the sender still holds what it holds).
std::function<void(const SentFrame&)> g_onSent;
void WalkSend(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    if (g_linkRefuses) {
        ++g_refusedFrames;
        // A 0420 the link refused used one of its reversal's tries.
        hostsim::IsoMessage m;
        std::string why;
        if (length > 7 && std::memcmp(static_cast<const char*>(message) + 3, "0420", 4) == 0 &&
            hostsim::ParseIso(static_cast<const uint8_t*>(message), length, &m, &why) && m.fields.count(11))
            ++g_refusedReversalTries[m.fields.at(11)];
        return;
    }
    CaptureSend(kind, routing, message, length);
    if (g_onSent && !g_frames.empty()) g_onSent(g_frames.back());
}

// A rewrite of a record already in a day file fails (ENOSPC); what goes at the file's end (an
// insert) is written. While g_rewritesLand is set, the rewrite reaches the file and the call still
// reports an I/O error.
bool g_rewritesLand = false;
ssize_t FailingLogRewrite(int fd, const void* buffer, size_t n, off_t offset)
{
    if (logtest::IsLogDayFile(fd) && !AtTheEnd(fd, offset)) {
        if (g_rewritesLand && pwrite(fd, buffer, n, offset) < 0) return -1;
        errno = g_rewritesLand ? EIO : ENOSPC;
        return -1;
    }
    return pwrite(fd, buffer, n, offset);
}

// A write at a day file's end (an insert) fails (ENOSPC); rewrites of records already there go.
ssize_t FailingLogInsert(int fd, const void* buffer, size_t n, off_t offset)
{
    if (logtest::IsLogDayFile(fd) && AtTheEnd(fd, offset)) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, buffer, n, offset);
}

std::string PathOf(int fd)
{
    char link[64], target[512] = "";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    return length > 0 ? std::string(target, size_t(length)) : std::string();
}

// A write at a day file's end (an insert) reaches the file, and the call still reports an I/O
// error; so does every later try of that write (the log library tries again). Rewrites of
// records already there go.
ssize_t LandingFailingLogInsert(int fd, const void* buffer, size_t n, off_t offset)
{
    struct stat st;
    const bool log = logtest::IsLogDayFile(fd);
    const std::pair<std::string, off_t> where{log ? PathOf(fd) : std::string(), offset};
    const bool insert = log && ((fstat(fd, &st) == 0 && offset >= st.st_size) || g_landedFailing.count(where));
    const ssize_t written = pwrite(fd, buffer, n, offset);
    if (!insert || written < 0) return written;
    g_landedFailing.insert(where);
    errno = EIO;
    return -1;
}

// Taking back what a failed write left at the end of the log's files fails (EIO): the main
// day files ("LOG_") and their complements ("EXT_").
int FailingLogCutBack(int fd, off_t length)
{
    const std::string path = PathOf(fd);
    if (path.find("/LOG_") != std::string::npos || path.find("/EXT_") != std::string::npos) {
        errno = EIO;
        return -1;
    }
    return ftruncate(fd, length);
}

// The recovery's walk met by another terminal and the host. The walk's thread, once started
// (the search open), first lets a terminal's request in (ask, as the request thread would while
// the walk goes on); when the walk has read the record that request inserted, the host's answer
// (answer: its wire) is taken by another thread that holds the module mutex before the walk can
// take it, and writes the answer as soon as the walk's read has left the log.
struct RecoveryRace {
    bool armed = false, asked = false, answered = false, walkRead = false;
    int created = 0;
    std::function<void()> ask;
    std::function<std::string()> answer;
    std::string file;  // the day file the request went to, and where in it
    off_t at = -1;
    std::string wire;  // the host's answer, made once
    decltype(nv_sys.pread) read = nullptr;
    decltype(nv_sys.pthread_create) create = nullptr;
    std::thread answering;
};
RecoveryRace* g_race = nullptr;
thread_local bool t_walk = false;

struct WalkStart {
    void* (*start)(void*);
    void* arg;
};
void* RacingWalk(void* p)
{
    const WalkStart w = *static_cast<WalkStart*>(p);
    delete static_cast<WalkStart*>(p);
    t_walk = true;
    g_race->asked = true;
    g_race->ask();
    return w.start(w.arg);
}

// The start-up's second thread is the recovery's walk (the first, the company scan).
int RacingCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    if (!g_race->armed || ++g_race->created != 2) return g_race->create(thread, attr, start, arg);
    return g_race->create(thread, attr, RacingWalk, new WalkStart{start, arg});
}

// A start's walk held before it reads a record: the start-up's second thread (the first, the
// company scan) waits until released, then walks (a stop requested meanwhile ends it at once).
struct HeldWalk {
    decltype(nv_sys.pthread_create) create = nullptr;
    int created = 0;
    std::atomic<bool> released{false};
};
HeldWalk* g_held = nullptr;
void* HeldWalkStart(void* p)
{
    const WalkStart w = *static_cast<WalkStart*>(p);
    delete static_cast<WalkStart*>(p);
    while (!g_held->released) usleep(100);
    return w.start(w.arg);
}
int HeldCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    if (++g_held->created != 2) return g_held->create(thread, attr, start, arg);
    return g_held->create(thread, attr, HeldWalkStart, new WalkStart{start, arg});
}

ssize_t RacingLogRead(int fd, void* buffer, size_t n, off_t offset)
{
    const ssize_t got = g_race->read(fd, buffer, n, offset);
    if (!t_walk || !logtest::IsLogDayFile(fd)) return got;
    g_race->walkRead = true;
    if (g_race->answer && !g_race->answered && g_race->at >= 0 && offset >= g_race->at && PathOf(fd) == g_race->file) {
        // The answer's thread takes the module mutex, or finds the walk holding it: a read the walk
        // makes while it acts is not where an answer can come between.
        if (g_race->wire.empty()) g_race->wire = g_race->answer();
        const std::string wire = g_race->wire;
        std::atomic<int> verdict{0};  // 1 holding, 2 the walk holds it
        std::thread answering([wire, &verdict] {
            if (NV_MutexTryLock(&Module().mutex) != NV_SUCCESS) {
                verdict = 2;
                return;
            }
            verdict = 1;
            if (!wire.empty()) HandleHostMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
            NV_MutexUnlock(&Module().mutex);
        });
        while (verdict == 0) usleep(100);
        if (verdict == 2) {
            answering.join();
            return got;
        }
        g_race->answered = true;
        g_race->answering = std::move(answering);
    }
    return got;
}

ssize_t FailingLogReadPlain(int fd, void* buffer, size_t n)
{
    if (logtest::IsLogDayFile(fd) && logtest::Fails(faultplaces::Op::kRead)) {
        errno = EIO;
        return -1;
    }
    return read(fd, buffer, n);
}

// The log's system calls as a fault of a class leaves them, for as long as the object lives: its
// reads fail (kReadFails), every write (kWriteFails), the rewrites of records (kRewriteFails), the
// inserts (kInsertFails), or the inserts land and still report failure (kInsertsLandFailing). A
// fault aimed at one place has every hook on, each asking the aim (an insert place of
// kInsertsLandFailing lands). Another class (kProbe, kLinkRefuses...) touches nothing.
// The clock passes midnight at the first write to a file once a step arms it (the clock set to the
// day's last second before).
bool g_midnightAtWrite = false;
void PassMidnightAtWrite()
{
    if (!g_midnightAtWrite) return;
    g_midnightAtWrite = false;
    ++g_clock;
}
ssize_t MidnightAtFirstPwrite(int fd, const void* data, size_t n, off_t at)
{
    const ssize_t rc = pwrite(fd, data, n, at);
    PassMidnightAtWrite();
    return rc;
}
ssize_t MidnightAtFirstWrite(int fd, const void* data, size_t n)
{
    const ssize_t rc = write(fd, data, n);
    PassMidnightAtWrite();
    return rc;
}

class LogFaultHooks {
public:
    LogFaultHooks(Event cls, bool aimed)
    {
        const bool log = cls == Event::kReadFails || cls == Event::kWriteFails || cls == Event::kRewriteFails ||
                         cls == Event::kInsertFails || cls == Event::kInsertsLandFailing;
        // The log library waits between its tries of a failing read or write: no time here.
        if (aimed || log) nv_sys.nanosleep = NoSleep;
        const Event hooked = aimed ? Event::kProbe : cls;
        if (aimed) {
            nv_sys.pread = logtest::FailingLogRead;
            nv_sys.read = FailingLogReadPlain;
            nv_sys.pwrite = FailingLogPwrite;
            nv_sys.write = FailingLogWrite;
        }
        if (hooked == Event::kReadFails) {
            nv_sys.pread = logtest::FailingLogRead;
            nv_sys.read = FailingLogReadPlain;
        }
        if (hooked == Event::kWriteFails) {
            nv_sys.pwrite = FailingLogPwrite;
            nv_sys.write = FailingLogWrite;
        }
        if (hooked == Event::kRewriteFails) nv_sys.pwrite = FailingLogRewrite;
        if (hooked == Event::kInsertFails) {
            nv_sys.pwrite = FailingLogInsert;
            nv_sys.write = FailingLogWrite;
        }
        if (cls == Event::kInsertsLandFailing) {
            g_landedFailing.clear();
            // At one place: only the inserts made there land failing.
            if (aimed) g_insertsLand = true;
            else nv_sys.pwrite = LandingFailingLogInsert;
            nv_sys.ftruncate = FailingLogCutBack;
        }
    }
    ~LogFaultHooks()
    {
        nv_sys.nanosleep = savedSleep_;
        nv_sys.pread = savedPread_;
        nv_sys.read = savedRead_;
        nv_sys.pwrite = savedPwrite_;
        nv_sys.write = savedWrite_;
        nv_sys.ftruncate = savedFtruncate_;
        g_insertsLand = false;
    }
    LogFaultHooks(const LogFaultHooks&) = delete;
    LogFaultHooks& operator=(const LogFaultHooks&) = delete;

private:
    decltype(nv_sys.pread) savedPread_ = nv_sys.pread;
    decltype(nv_sys.read) savedRead_ = nv_sys.read;
    decltype(nv_sys.pwrite) savedPwrite_ = nv_sys.pwrite;
    decltype(nv_sys.write) savedWrite_ = nv_sys.write;
    decltype(nv_sys.nanosleep) savedSleep_ = nv_sys.nanosleep;
    decltype(nv_sys.ftruncate) savedFtruncate_ = nv_sys.ftruncate;
};

// The module's reprint store in the walk's tree, and a statement run on it beside the module's
// own connection.
constexpr char kReprintStore[] = "log/basico/reimpr_c/reimpr_c.db";
bool OnReprintStore(const std::string& sql)
{
    sqlite3* db = nullptr;
    bool done = sqlite3_open_v2(kReprintStore, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!done) ADD_FAILURE() << "reprint store: " << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return done;
}

// The messages the host link's thread takes: it keeps the receipts of the sales it answers
// until nothing more waits for it. The terminals' messages come meanwhile on their own thread.
bool OnTheHostLink(Event e)
{
    return e == Event::kApprove || e == Event::kRefuse || e == Event::kOtherMti || e == Event::kOtherApprove ||
           e == Event::kOtherRefuse || e == Event::kProbe || e == Event::kReversalsAnswered;
}
bool FromATerminal(Event e)
{
    return (e >= Event::k128 && e <= Event::kOtherAsks) || e == Event::kOther128 || e == Event::kOther129 ||
           e == Event::kOtherUndo;
}

// One transaction's records as the module keeps them.
struct TxSeen {
    int state = -1;  // -1: no record
    std::string responseCode;
    int reversals = 0;   // reversal records naming the transaction, in every day file
    int undoRecords = 0;
    bool inMemory = false;  // its state is the one the module holds in memory (see LookAt)
    bool owed = false;      // read 2, its reversal held back in a retry slot
};

struct Seen {
    TxSeen t, u, n;
    std::map<std::string, TxSeen> landed;  // by NSU
    std::map<std::string, TxSeen> cashBack;  // the cash withdrawals the cash-back scan owes, by NSU
    std::map<std::string, TxSeen> offline;   // the offline sales whose advice is owed, by NSU
    int saleState = -1;
    std::string saleReference;
};

// The host's own account of a reversal it got: the day of its first 0420, how many came since
// the module last entered it, whether its exchange still waits.
struct HostReversal {
    int day = 0;
    int sends = 0;
    bool live = false;
    // First sent by a pass: entered into the retry table without a send of its own (found on
    // record by a restart's recovery), it goes once less.
    bool firstByAPass = false;
    // The host's 0430 reached the module while the exchange waited for it (taken or not: a fault
    // of the log may have kept it from its record); no re-send is owed after it.
    bool answeredLive = false;
};

// Faults of the module the day of passes shows, not mended yet: what a failed write (or, for a
// refusal, a failed read) of a whole event leaves for a restart. A walk's end is taken as one of
// them when the walk holds such a fault and every departure it shows is the fault's own. Each must
// still show in the named walks of owed work; once mended, it goes. (A fault at one place is judged
// by the sweep's own list of known faults.)
struct KnownOwedFault {
    std::vector<const char*> faults;  // parts of the walk's name, one of which it holds
    const char* reason;               // the departure it shows at the walk's end
    const char* what;
    int shown = 0;
};
std::vector<KnownOwedFault> g_knownOwedFaults = {};

bool KnownOwedWorkFault(const std::string& walk, const std::string& why)
{
    if (why.empty()) return false;
    // Each departure (they end with "; ") is a known fault's, in a walk that holds that fault.
    std::vector<KnownOwedFault*> matched;
    size_t at = why.find(": ");
    at = at == std::string::npos ? 0 : at + 2;
    while (at < why.size()) {
        size_t end = why.find("; ", at);
        if (end == std::string::npos) end = why.size();
        const std::string departure = why.substr(at, end - at);
        at = end + 2;
        if (departure.find_first_not_of(' ') == std::string::npos) continue;
        KnownOwedFault* found = nullptr;
        for (KnownOwedFault& k : g_knownOwedFaults) {
            if (departure.find(k.reason) == std::string::npos) continue;
            for (const char* f : k.faults)
                if (walk.find(f) != std::string::npos) found = &k;
        }
        if (!found) return false;
        matched.push_back(found);
    }
    for (KnownOwedFault* k : matched) ++k->shown;
    return !matched.empty();
}

// A walk named by the fault it found or looks for.
struct NamedWalk {
    const char* name;
    Kind kind;
    Start start;
    std::vector<Event> events;
};

// A walk whose step is played with a fault at each place it reads or writes the log: the events
// before it, the step, and the terminal's or the host's events after it (then the walk's end).
struct PlaceWalk {
    const char* name;
    Kind kind;
    Start start;
    std::vector<Event> before;
    Event step;
    std::vector<Event> after;
};

bool ReversedState(int state)
{
    return state == 5 || state == 6 || state == 134 || state == 137;
}

// The host refused it (a response code other than "00"); one it never answered has none.
bool Refused(const TxSeen& s)
{
    return s.responseCode.size() == 2 && s.responseCode != "00" && s.responseCode[0] != ' ' &&
           s.responseCode[0] != '\0';
}

// TERM0002's sale and TERM0001's new sale are of amounts of their own (TERM0001's and the
// cancelled sale's are 123.45).
constexpr const char kOtherSaleAmount[] = "23456";
constexpr const char kNewSaleAmount[] = "34567";

// Under the sanitizers' build, several times slower, the searches from the sale's approval walk one
// sequence in kSanitizerSample (spread over the whole search, each shard its part) and the random
// walks one in as many: the plain build walks them all.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerSample = 8;
#else
constexpr int kSanitizerSample = 1;
#endif

// A test's layout, and for the searches split into shards side by side, which shard it walks.
struct LayoutShard {
    bool l0502 = false;
    int shard = 0;
    explicit operator bool() const { return l0502; }
};
void PrintTo(const LayoutShard& p, std::ostream* os)
{
    *os << (p.l0502 ? "L0502" : "L0503");
    if (p.shard) *os << " shard " << p.shard;
}
const auto kBothLayouts = ::testing::Values(LayoutShard{false}, LayoutShard{true});
std::string LayoutName(const ::testing::TestParamInfo<LayoutShard>& i) { return i.param ? "L0502" : "L0503"; }

class TransactionLifeModel : public ReversalRoad, public ::testing::WithParamInterface<LayoutShard> {
protected:
    const ModuleTraits& Traits() const override { return GetParam() ? CorvanetL0502Traits() : CorvanetL0503Traits(); }
    const char* Layout() const { return GetParam() ? "L0502" : "L0503"; }

    // The walks kill the module between two of its steps, not the machine: the log's syncs to
    // the disk are taken as done, so that thousands of walks fit in the time of one test.
    static int Synced(int) { return 0; }
    void SetUp() override
    {
        savedFsync_ = nv_sys.fsync;
        savedFdatasync_ = nv_sys.fdatasync;
        nv_sys.fsync = Synced;
        nv_sys.fdatasync = Synced;
        // The walks' trees live in memory where the machine has it: thousands of walks write
        // and remove their logs.
        const char* tmp = std::getenv("TMPDIR");
        savedTmpdir_ = tmp ? tmp : "";
        hadTmpdir_ = tmp != nullptr;
        struct stat shm;
        if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0)
            setenv("TMPDIR", "/dev/shm", 1);
        ReversalRoad::SetUp();
        if (hadTmpdir_) setenv("TMPDIR", savedTmpdir_.c_str(), 1);
        else unsetenv("TMPDIR");
        startClock_ = g_clock;
        Prepare();
    }
    void TearDown() override
    {
        ReversalRoad::TearDown();
        nv_sys.fsync = savedFsync_;
        nv_sys.fdatasync = savedFdatasync_;
    }
    std::string savedTmpdir_;
    bool hadTmpdir_ = false;
    int64_t startClock_ = 0;
    decltype(nv_sys.fsync) savedFsync_ = nullptr;
    decltype(nv_sys.fdatasync) savedFdatasync_ = nullptr;
    void Prepare()
    {
        RoutingHooks hooks = {};
        hooks.sendHost = WalkSend;
        SetRoutingHooks(&hooks);
        InstallProbeHooks();
        g_linkRefuses = false;
        int32_t index = -1;
        ASSERT_TRUE(FindEstablishment("EMP00001", &index));
        Establishments().entries[index].tables.terminal[50] = '1';  // pre-authorisations allowed
        ASSERT_NE(Establishments().entries[index].acquirerConfig, nullptr);
        Establishments().entries[index].acquirerConfig->undoLoop = kWalkRetryLimit;
    }
    static void RemoveFiles(const char* dir, std::initializer_list<const char*> prefixes,
                            const std::set<std::string>* keep = nullptr)
    {
        DIR* d = opendir(dir);
        if (!d) return;
        while (const dirent* f = readdir(d))
            for (const char* prefix : prefixes)
                if (std::strncmp(f->d_name, prefix, std::strlen(prefix)) == 0) {
                    const std::string path = std::string(dir) + "/" + f->d_name;
                    if (!keep || !keep->count(path)) unlink(path.c_str());
                }
        closedir(d);
    }
    // The reprint store switched on in the installation and opened as the start-up opens it. The
    // walks that kill the module in forked children leave it off: a child must not write through
    // the parent's connection.
    void EnableReprintStore()
    {
        WriteConfig("config/reimpr.ini", "[geral]\nativo=1\n");
        ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
        reprintStore_ = true;
    }

    // The terminal table's file of module 5 in the walks' log directory.
    static std::string TerminalTableFile() { return std::string("log/") + kTerminalTrnFilePrefix + "005"; }

    // A clean log and clean tables for the next walk; the establishment stays open as the
    // fixture opened it.
    void Fresh()
    {
        FinishDeferredReceipts();
        if (reprintStore_ && !replaying_) OnReprintStore("DELETE FROM CupomTrn;");
        ForgetRecoveryWalk();
        {
            ModuleMutexHold hold;
            Timeouts().count = 0;
            InitTerminalTables();
        }
        InitReversalRetryTable();
        SetRecoveryReachForTest({});
        ResetTransactionLogForTest();
        RemoveFiles("log", {"LOG_", "EXT_", kKeptDaysPrefix, kTerminalTrnFilePrefix});
        // The operator messages of the walk before: each new one takes the first free number.
        RemoveFiles("tmp", {"arq_"});
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineModuleLog(5, *Traits().log), 0);
        ScanCompanyRecords();  // the log's company index, as the start-up fills it
        {
            // The terminal table kept in its file from the walk's start, as the start-up keeps it.
            ModuleMutexHold hold;
            KeepTerminalTrnFile(TerminalTableFile().c_str());
        }
        g_clock = startClock_;
        RefreshCurrentDate();
        g_frames.clear();
        g_sent.clear();
    }
    // What a faulted restart left for the passes to walk again is the module's, not the snapshot's:
    // after a walk that met a fault it is emptied as a start-up empties it, on a log with nothing
    // to walk (the log is empty here, or emptied and put back by the caller).
    void ForgetRecoveryWalk()
    {
        if (!walkMayLeave_) return;
        walkMayLeave_ = false;
        RemoveFiles("log", {"LOG_", "EXT_", kKeptDaysPrefix, kTerminalTrnFilePrefix});
        ResetTransactionLogForTest();
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineModuleLog(5, *Traits().log), 0);
        TrataLeTodoLog();
        JoinLogRecovery();
        SetTransactionLogMirror(nullptr);
    }

    // ----- the walk's actors -------------------------------------------------------------------

    std::string Today() const
    {
        char today[5];
        FormatTodayMmdd(today);
        return today;
    }
    // MMDD of the clock's local day, as a calendar gives it.
    static std::string MmddOf(int64_t at)
    {
        const time_t t = time_t(at);
        struct tm local;
        localtime_r(&t, &local);
        char out[8];
        std::snprintf(out, sizeof out, "%02d%02d", (local.tm_mon + 1) % 100, local.tm_mday % 100);
        return out;
    }
    static std::string Ddmm(const std::string& mmdd) { return mmdd.substr(2, 2) + mmdd.substr(0, 2); }

    // The sale a cancellation cancels, made and confirmed by TERM0003 (yesterday's when asked).
    bool MakeConfirmedSale(bool yesterday)
    {
        const int64_t now = g_clock;
        if (yesterday) g_clock -= 24 * 3600;
        RefreshCurrentDate();
        Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0003"));
        const SentFrame* f = Frame("0200");
        if (!f) {
            g_clock = now;
            return false;
        }
        sale_.nsu = f->routing.substr(2);
        sale_.mmdd = Today();
        {
            const hostsim::IsoMessage sent = Parsed(*f);
            saleAmount_ = sent.fields.count(4) ? sent.fields.at(4) : "";
        }
        const SentFrame frame = *f;
        AnswerFrame(frame, "0200 approve");
        saleDocument_ = lastAnswer_.fields.count(127) ? lastAnswer_.fields.at(127) : "";
        Send(Confirmation(128, sale_.mmdd, sale_.nsu, "TERM0003"));
        g_clock = now;
        RefreshCurrentDate();
        g_frames.clear();
        g_sent.clear();
        return !saleDocument_.empty();
    }

    std::vector<std::string> CancellationFields() const
    {
        // A sale of another day than today's is named by its day.
        return {kTrack, "12345", saleDocument_, sale_.mmdd != Today() ? Ddmm(sale_.mmdd) : ""};
    }
    std::vector<uint8_t> TheRequest(Kind k) const
    {
        switch (k) {
        case Kind::kCreditSale: return Request(1, 48, {"12345", kTrack, "00", "0", ""});
        case Kind::kDebit: return Request(1, 32, {"2000", kDebitTrackLife, "", ""});
        case Kind::kPreAuthorisation: return Request(1, 18, {"0", kTrack, "", "10000", "", "REF123"});
        case Kind::kCancellation:
        case Kind::kCancellationOfYesterday: return Request(1, 54, CancellationFields());
        }
        return {};
    }
    static const char* RequestMti(Kind k)
    {
        switch (k) {
        case Kind::kPreAuthorisation: return "0100";
        case Kind::kCancellation:
        case Kind::kCancellationOfYesterday: return "0400";
        default: return "0200";
        }
    }
    static uint8_t RequestCode(Kind k)
    {
        switch (k) {
        case Kind::kCreditSale: return 48;
        case Kind::kDebit: return 32;
        case Kind::kPreAuthorisation: return 18;
        default: return 54;
        }
    }
    bool Cancellation() const { return ClassOf(kind_) == kCancelClass; }
    Kind OtherKind() const { return Cancellation() ? kind_ : Kind::kCreditSale; }

    // The host's answer to a frame by a host-simulator rule; every answer of a walk gets a host
    // reference of its own, as the host gives them.
    void AnswerFrame(const SentFrame& frame, const std::string& rule, bool otherMti = false)
    {
        Answer(frame, rule, &hostReference_, otherMti ? "0290" : nullptr);  // 0290: in no response definition
    }
    void HostAnswers(const std::string& verdict, bool otherMti)
    {
        AnswerFrame(request_, std::string(RequestMti(kind_)) + " " + verdict, otherMti);
        // The host's probe names the reference of the answer the module took.
        if (answerTaken_ && lastAnswer_.fields.count(127)) hostNsu_ = lastAnswer_.fields.at(127);
    }

    void Probe()
    {
        hostsim::IsoMessage m;
        m.mti = "0600";
        m.fields = {{3, "000000"}, {7, "0305100000"}, {11, "000777"}, {12, "100000"}, {13, mmdd_},
                    {41, "TERM0001"}, {42, kEstab}, {125, nsu_}};
        if (!hostNsu_.empty()) m.fields[127] = hostNsu_;
        std::string wire, why;
        ASSERT_TRUE(hostsim::BuildIso(m, &wire, &why)) << why;
        ModuleMutexHold hold;
        HandleHostMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    }

    // The terminal's undo of its last transaction (NID + 1); after a restart its last
    // transaction is found in the log, by the undo queue's consumer.
    static void UndoOf(uint8_t code, const char* terminal)
    {
        std::vector<uint8_t> undo = Request(2, code, {}, terminal);
        undo[15] = 2;
        if (FindTerminalTrn(terminal, "EMP00001") >= 0) Send(undo);
        else ProcuraTrnDesfazimento(undo.data());
    }
    static void ConfirmationOf(uint8_t type, uint8_t code, const std::string& mmdd, const std::string& nsu,
                               const char* terminal)
    {
        std::vector<uint8_t> m = Request(type, code, {}, terminal);
        m.insert(m.end(), mmdd.begin(), mmdd.end());
        m.insert(m.end(), nsu.begin(), nsu.end());
        StoreLe16(&m[28], 10);
        Send(m);
    }

    // TERM0002's request: a second cancellation of the same sale, or a sale of its own.
    void OtherAsks()
    {
        if (progress_.model.u.state != 0) return;
        const size_t before = g_frames.size();
        if (Cancellation()) Send(Request(1, 54, CancellationFields(), "TERM0002"));
        else Send(Request(1, 48, {kOtherSaleAmount, kTrack, "00", "0", ""}, "TERM0002"));
        for (size_t i = before; i < g_frames.size(); ++i) {
            if (g_frames[i].message.compare(3, 4, RequestMti(OtherKind())) != 0) continue;
            otherNsu_ = g_frames[i].routing.substr(2);
            otherMmdd_ = Today();
            otherRequest_ = g_frames[i];
        }
        if (otherNsu_.empty() && applied_ == Event::kTimeoutTableFull && RefusedUnavailable()) {
            otherNsu_ = LastRequestOf("TERM0002", Today());
            otherMmdd_ = Today();
            unsent_.insert(otherNsu_);
        }
        if (otherNsu_.empty()) NoteLanded("TERM0002", before);
    }

    // A stop or a kill, then the program's own start-up on the clock as it stands: what the
    // process kept in memory is gone (the time-out and terminal tables, the log library's state;
    // the start-up empties the retry tables itself), the log and the tree stay. The start-up's
    // steps run as the program runs them, the recovery's walk on its own thread; duringRecovery
    // runs while that walk may still be going, before the walk is waited for.
    void Restart(const std::function<void()>& duringRecovery = nullptr)
    {
        inPass_ = false;
        // A refusal the module kept for the pass (its record could not be read or written) is
        // gone with the process: nothing on record says the host refused it, and the restart may
        // reverse it, as after a kill between the refusal and its record.
        for (const auto& [nsu, mmdd] : {std::pair{nsu_, mmdd_}, std::pair{otherNsu_, otherMmdd_}}) {
            const auto verdict = progress_.hostVerdict.find(nsu);
            if (!nsu.empty() && verdict != progress_.hostVerdict.end() && verdict->second == 'R' &&
                AnswerKeptFor("EMP00001", nsu.c_str(), mmdd.c_str()))
                progress_.refusalUnrecorded = nsu;
        }
        ExpireReversals();
        {
            ModuleMutexHold hold;
            Timeouts().count = 0;
            InitTerminalTables();
        }
        ResetTransactionLogForTest();
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        RefreshCurrentDate();
        StartLogAndRecovery();
        // The company scan ends by itself; the program goes on meanwhile, the walk waits for it.
        for (int i = 0; i < 100000 && !CompanyRecordsLoaded(); ++i) usleep(100);
        if (duringRecovery) duringRecovery();
        JoinLogRecovery();
        // The mirror log is off in these trees: the walks keep the records' own writes only.
        SetTransactionLogMirror(nullptr);
    }

    // The sizes of the log's day files.
    static std::map<std::string, off_t> DayFileSizes()
    {
        std::map<std::string, off_t> sizes;
        if (DIR* d = opendir("log")) {
            while (const dirent* f = readdir(d)) {
                if (std::strncmp(f->d_name, "LOG_", 4) != 0) continue;
                char real[PATH_MAX];
                const std::string path = std::string("log/") + f->d_name;
                struct stat st;
                if (realpath(path.c_str(), real) && stat(real, &st) == 0) sizes[real] = st.st_size;
            }
            closedir(d);
        }
        return sizes;
    }

    // A restart whose recovery walk meets a request (request, made on the walk's thread once its
    // search is open) and, when answer gives one, the host's answer to it just after the walk has
    // read the request's record (see RecoveryRace). An answer the walk gave no chance to come
    // between is given after it.
    void RestartRacing(const std::function<void()>& request, const std::function<std::string()>& answer)
    {
        RecoveryRace race;
        g_race = &race;
        race.read = nv_sys.pread;
        race.create = nv_sys.pthread_create;
        race.ask = [&request] {
            const std::map<std::string, off_t> before = DayFileSizes();
            request();
            for (const auto& [path, size] : DayFileSizes()) {
                const auto was = before.find(path);
                const off_t from = was == before.end() ? 0 : was->second;
                if (size > from) {
                    g_race->file = path;
                    g_race->at = from;
                }
            }
        };
        race.answer = answer;
        nv_sys.pread = RacingLogRead;
        nv_sys.pthread_create = RacingCreate;
        race.armed = true;
        Restart();
        race.armed = false;
        nv_sys.pread = race.read;
        nv_sys.pthread_create = race.create;
        if (race.answering.joinable()) race.answering.join();
        if (!race.asked) request();
        if (!race.answered && race.wire.empty() && answer) race.wire = answer();
        if (!race.answered && !race.wire.empty()) {
            ModuleMutexHold hold;
            HandleHostMessage(reinterpret_cast<const uint8_t*>(race.wire.data()), race.wire.size());
        }
        g_race = nullptr;
    }
    // A start late in the evening: midnight passes while the walk goes on (pastMidnight), then
    // TERM0002 asks.
    void RestartWhileOtherAsks(bool pastMidnight)
    {
        RestartRacing(
            [this, pastMidnight] {
                if (pastMidnight) {
                    g_clock += 24 * 3600;
                    RefreshCurrentDate();
                }
                OtherAsks();
            },
            [this] {
                // A request refused before the host has nothing for the host to answer.
                return otherNsu_.empty() || otherRequest_.message.empty()
                           ? std::string()
                           : AnswerWire(otherRequest_, std::string(RequestMti(OtherKind())) + " approve",
                                        &hostReference_);
            });
    }
    void AnswerOther(bool approve)
    {
        // A request refused before the host has nothing for the host to answer.
        if (otherNsu_.empty() || otherRequest_.message.empty()) return;
        AnswerFrame(otherRequest_, std::string(RequestMti(OtherKind())) + (approve ? " approve" : " decline 05"));
    }

    // The clock moved on: the main loop's time-out scans and the reversal thread's pass, its
    // retries due.
    // The day changes: the day's first sale (TERM0004's, approved and confirmed) opens the new
    // day's file, then the module is killed and started again. That sale is none of the walk's.
    void NextDay()
    {
        g_clock += 24 * 3600;
        RefreshCurrentDate();
        OtherTerminalsDaySale();
        Restart();
    }

    // The day's first sale, TERM0004's, approved and confirmed: none of the walk's (its frames
    // and replies are dropped).
    void OtherTerminalsDaySale()
    {
        const size_t frames = g_frames.size();
        Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0004"));
        for (size_t i = frames; i < g_frames.size(); ++i) {
            if (g_frames[i].message.compare(3, 4, "0200") != 0) continue;
            const SentFrame frame = g_frames[i];
            AnswerFrame(frame, "0200 approve");
            Send(Confirmation(128, Today(), frame.routing.substr(2), "TERM0004"));
            break;
        }
        g_frames.resize(frames);
        g_sent.clear();
    }

    // Four days after a stop, a start whose walk is held before it reads a record; it serves
    // TERM0004's sale (unless killedAtOnce) and is then killed (in a child process: nothing after
    // the kill happens; here only the tables the kill loses are gone) or stopped (its walk
    // released with the stop requested, so that it ends before its first record). The module
    // stays down.
    void StartCutShortDaysLater(bool killed, bool killedAtOnce)
    {
        g_clock += 4 * 24 * 3600;
        RefreshCurrentDate();
        HeldWalk held;
        held.create = nv_sys.pthread_create;
        if (killed) {
            std::fflush(nullptr);
            const pid_t child = fork();
            if (child == 0) {
                g_held = &held;
                nv_sys.pthread_create = HeldCreate;
                Restart([&] {
                    if (!killedAtOnce) OtherTerminalsDaySale();
                    raise(SIGKILL);
                });
                _exit(0);
            }
            int status = 0;
            waitpid(child, &status, 0);
            ++forks_;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the start was not killed";
            ModuleMutexHold hold;
            Timeouts().count = 0;
            KeepTerminalTrnFile(TerminalTableFile().c_str());  // what the killed start left
            ClearWaitTables();
            return;
        }
        g_held = &held;
        nv_sys.pthread_create = HeldCreate;
        Restart([&] {
            OtherTerminalsDaySale();
            RequestStop();
            held.released = true;
        });
        nv_sys.pthread_create = held.create;
        g_held = nullptr;
        ClearStopRequestForTest();
    }

    void Pass(int64_t seconds)
    {
        inPass_ = true;  // until the frames are looked at
        ExpireReversals();
        g_clock += seconds;
        RefreshCurrentDate();
        {
            ModuleMutexHold hold;
            ScanTimeoutTable(NowSeconds());
            // The main loop's cash-back scan (its every 61st pass: each of the walk's passes is
            // longer than that).
            TrataTimeoutCashBack();
            // The reversal thread's pass takes at most kReversalsPerPass of the slots due, the
            // others at its next passes (seconds later, within the time this pass stands for):
            // with more due than that, which ones this pass re-sends is the round's.
            int due = 0;
            for (int i = 0; i < kReversalRetrySlots; ++i)
                due += !ReversalRetrySlotAt(i).free && ReversalRetrySlotAt(i).nextTry < NowSeconds();
            passCrowded_ = due > kReversalsPerPass;
            ReversalRetryPass();
        }
        // The "trn offline" thread's pass, where the walk has offline sales (it takes the mutex).
        if (offlinePasses_) EnviaTrnOffLine();
    }

    // The host's 0430 to every 0420 it got and has not answered yet.
    void AnswerReversals()
    {
        for (const auto& [nsu, frame] : reversalFrames_) {
            if (answeredReversals_.count(nsu) || lostReversals_.count(nsu)) continue;
            AnswerFrame(frame, "0420 approve");
            // Taken while the reversal's exchange waits for it and its record can be read and
            // written: a 0430 after the reversal's own time-out, or one a fault of the log kept
            // from its record, is not, and the reversal is sent again until one is.
            HostReversal& h = ledger_[nsu];
            if (h.live && (applied_ == Event::kProbe || applied_ == Event::kLinkRefuses)) answeredReversals_.insert(nsu);
            h.answeredLive = h.answeredLive || h.live;
        }
    }
    // The exchanges of the 0420s sent so far expire (a time-out scan, a restart).
    void ExpireReversals()
    {
        for (auto& [nsu, h] : ledger_) h.live = false;
    }

    // The time-out scan at the second the first of the walk's exchanges expires.
    static void TimeoutAtExpiry()
    {
        ModuleMutexHold hold;
        const TimeoutTable& t = Timeouts();
        int64_t first = 0;
        for (int i = 0; i < t.count; ++i)
            if (t.entries[i].exchangeCode != kLogCodeReversal && (first == 0 || t.entries[i].expiry < first))
                first = t.entries[i].expiry;
        if (first != 0) ScanTimeoutTable(first);
    }

    // Every free entry of the time-out table taken by another terminal's exchange, one in two
    // of them a reversal's, none expiring before the walk's next event is over.
    static void FillTimeoutTable()
    {
        ModuleMutexHold hold;
        for (int i = 0; Timeouts().count < kTimeoutTableSize; ++i) {
            char nsu[7];
            std::snprintf(nsu, sizeof nsu, "9%05u", unsigned(i) % 100000u);
            TimeoutEntryInput in = {};
            in.terminalId = kFillingTerminal;
            in.nsu = nsu;
            in.seconds = 24 * 3600;
            in.companyCode = "EMP00009";
            in.exchangeCode = i % 2 ? uint8_t(kLogCodeReversal) : uint8_t(48);
            in.origin = in.exchangeCode;
            if (!InsertTimeoutEntry(in, NowSeconds())) break;
        }
    }
    // The other terminals' exchanges gone again, the walk's own left in their order.
    static void EmptyTheFilling()
    {
        ModuleMutexHold hold;
        for (int i = Timeouts().count - 1; i >= 0; --i)
            if (std::strncmp(Timeouts().entries[i].terminalId, kFillingTerminal, 8) == 0) RemoveTimeoutEntry(i);
    }
    static constexpr const char* kFillingTerminal = "TERM0009";

    // The host's 0430 to each 0420 as it leaves, handed to the module as the host link's thread
    // does, under the module mutex: at once, while the send is still going, when the sender does
    // not hold the mutex; else as soon as the sender gives it up.
    void AnswerEach0420AsSent(std::vector<std::string>* answered, std::vector<std::thread>* threads)
    {
        g_onSent = [this, answered, threads](const SentFrame& f) {
            if (f.message.size() < 7 || f.message.compare(3, 4, "0420") != 0) return;
            hostsim::IsoMessage m;
            std::string why;
            if (!hostsim::ParseIso(reinterpret_cast<const uint8_t*>(f.message.data()), f.message.size(), &m, &why) ||
                !m.fields.count(11))
                return;
            const std::string wire = AnswerWire(f, "0420 approve", &hostReference_);
            if (wire.empty()) return;
            answered->push_back(m.fields.at(11));
            auto verdict = std::make_shared<std::atomic<int>>(0);  // 1 taken at once, 2 waits for the mutex
            threads->emplace_back([wire, verdict] {
                const bool free = NV_MutexTryLock(&Module().mutex) == NV_SUCCESS;
                if (!free) {
                    *verdict = 2;
                    NV_MutexLock(&Module().mutex);
                }
                HandleHostMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
                NV_MutexUnlock(&Module().mutex);
                if (free) *verdict = 1;
            });
            // The send returns once the answer is taken, or is known to wait for the mutex.
            while (*verdict == 0) usleep(50);
        };
    }

    // A request refused before the host while the log's inserts landed reporting failure: the
    // record it left, when one is there, is the walk's to follow (Progress::landed).
    void NoteLanded(const char* terminal, size_t framesBefore)
    {
        if (applied_ != Event::kInsertsLandFailing || g_frames.size() != framesBefore || !RefusedUnavailable()) return;
        const std::string nsu = LastRequestOf(terminal, Today());
        if (nsu.empty() || nsu == nsu_ || nsu == newNsu_ || nsu == otherNsu_) return;
        progress_.landed.emplace(nsu, Today());
    }

    // The last reply was "Servico indisp." (131).
    static bool RefusedUnavailable() { return !g_sent.empty() && g_sent.back().size() > 2 && g_sent.back()[2] == 131; }
    // The NSU of the terminal's last request in today's file: one refused before the host has no
    // frame to name it.
    static std::string LastRequestOf(const char* terminal, const std::string& today)
    {
        std::string nsu;
        for (const TransactionLogRecord& r : logtest::DayRecords(today.c_str(), "EMP00001"))
            if (std::strncmp(r.terminalId, terminal, 8) == 0 && r.code != kLogCodeReversal &&
                r.code != kLogCodeElectronicUndo)
                nsu = std::string(r.nsu, 6);
        return nsu;
    }

    // The event as its thread takes it. Before anything but the host's messages and the
    // terminals' the host link's thread has found nothing more waiting and stored the receipts it
    // kept (a terminal's message may come first and take the reprint store's order itself).
    void Do(Event e)
    {
        inPass_ = false;
        if (!OnTheHostLink(e) && !FromATerminal(e) && !IsFault(e)) FinishDeferredReceipts();
        DeferReceiptsOnThisThread(OnTheHostLink(e));
        Act(e);
        DeferReceiptsOnThisThread(false);
    }
    void Act(Event e)
    {
        const uint8_t otherCode = RequestCode(OtherKind());
        switch (e) {
        case Event::kApprove: HostAnswers(kind_ == Kind::kPreAuthorisation ? "approve set=38:654321" : "approve", false); break;
        case Event::kRefuse: HostAnswers("decline 05", false); break;
        case Event::kOtherMti: HostAnswers("approve", true); break;
        case Event::kTimeout: {
            ExpireReversals();
            ModuleMutexHold hold;
            ScanTimeoutTable(NowSeconds() + 3600);
            break;
        }
        case Event::kTimeoutAtExpiry: TimeoutAtExpiry(); break;
        case Event::k128:
        case Event::k129:
        case Event::k130:
        case Event::k131:
        case Event::k134:
        case Event::k135: {
            const uint8_t type = uint8_t(128 + (int(e) - int(Event::k128)) +
                                         (e == Event::k134 || e == Event::k135 ? 2 : 0));
            ConfirmationOf(type, RequestCode(kind_), mmdd_, nsu_, "TERM0001");
            break;
        }
        case Event::kUndo: UndoOf(RequestCode(kind_), "TERM0001"); break;
        case Event::kNewRequest: {
            std::vector<uint8_t> m = Request(1, 48, {kNewSaleAmount, kTrack, "00", "0", ""});
            m[15] = 3;
            const size_t before = g_frames.size();
            Send(m);
            for (size_t i = before; i < g_frames.size(); ++i)
                if (g_frames[i].message.compare(3, 4, "0200") == 0) {
                    newNsu_ = g_frames[i].routing.substr(2);
                    newMmdd_ = Today();
                }
            if (g_frames.size() == before && applied_ == Event::kTimeoutTableFull && RefusedUnavailable()) {
                newNsu_ = LastRequestOf("TERM0001", Today());
                newMmdd_ = Today();
                unsent_.insert(newNsu_);
            } else {
                NoteLanded("TERM0001", before);
            }
            break;
        }
        case Event::kOtherAsks: OtherAsks(); break;
        case Event::kOtherApprove:
        case Event::kOtherRefuse: AnswerOther(e == Event::kOtherApprove); break;
        case Event::kOther128:
        case Event::kOther129:
            if (otherNsu_.empty()) break;
            ConfirmationOf(e == Event::kOther128 ? 128 : 129, otherCode, otherMmdd_, otherNsu_, "TERM0002");
            break;
        case Event::kOtherUndo:
            if (otherNsu_.empty()) break;
            UndoOf(otherCode, "TERM0002");
            break;
        case Event::kProbe: Probe(); break;
        case Event::kPass: Pass(601); break;
        case Event::kReversalsAnswered: AnswerReversals(); break;
        case Event::kRestart: Restart(); break;
        case Event::kNextDayRestart: NextDay(); break;
        case Event::kNextDay:
            g_clock += 24 * 3600;
            RefreshCurrentDate();
            break;
        case Event::kStopDaysLater:
            g_clock += 4 * 24 * 3600;
            Restart();
            break;
        case Event::kStopOneDayLater:
        case Event::kStopTwoDaysLater:
            g_clock += (e == Event::kStopOneDayLater ? 1 : 2) * 24 * 3600;
            Restart();
            break;
        case Event::kStopDaysLaterStartKilled: StartCutShortDaysLater(true, false); break;
        case Event::kStopDaysLaterStartStopped: StartCutShortDaysLater(false, false); break;
        case Event::kStopDaysLaterStartKilledAtOnce: StartCutShortDaysLater(true, true); break;
        case Event::kNidComesRound: {
            // The last of a round of requests the module refuses at its intake ("GAREST:1").
            std::vector<uint8_t> m = Request(1, 48, {"GAREST:1"});
            m[15] = 1;
            Send(m);
            break;
        }
        case Event::kRestartWhileOtherAsks: RestartWhileOtherAsks(true); break;
        case Event::kRestartWhileOtherAsksToday: RestartWhileOtherAsks(false); break;
        case Event::kReversalsLost:
            for (const auto& [nsu, frame] : reversalFrames_)
                if (!answeredReversals_.count(nsu)) lostReversals_.insert(nsu);
            break;
        case Event::kLinkRefuses:
        case Event::kReadFails:
        case Event::kWriteFails:
        case Event::kRewriteFails:
        case Event::kInsertFails:
        case Event::kTimeoutTableFull:
        case Event::kReversalsAnsweredAsSent:
        case Event::kInsertsLandFailing:
        case Event::kReceiptBatchRolledBack: break;
        }
    }

    // ----- what the module did ----------------------------------------------------------------

    static std::string LogText(const char* field, size_t width);
#define LOGTEXT_OF(field) LogText(field, sizeof(field))

    TxSeen LookAt(const std::string& nsu, const std::string& mmdd, const std::vector<TransactionLogRecord>& all);

    Seen Look();

    void JudgeAmountAndCard(size_t at, const std::string& mti, const std::string& routed, const hostsim::IsoMessage& m,
                            std::string* why);

    std::string Whose(const std::string& nsu) const;

    std::vector<std::string> FramesSince(size_t from, std::string* afterAnswer);

    static std::string Join(const std::vector<std::string>& v);
    static std::string Join(const std::vector<int>& v);

    static bool Owed(const std::string& nsu, const std::string& mmdd);
    static bool Waits(const std::string& nsu);

    std::string Invariants(const Seen& seen, bool settled);

    // ----- one walk --------------------------------------------------------------------------

    // What a walk carries from one step to the next.
    // A host frame of the walk that names its record by its NSU (11), date (13) and time (12).
    struct DatedFrame {
        std::string mti, nsu, mmdd, hhmmss;
        bool operator==(const DatedFrame&) const = default;
    };
    struct Progress {
        State model;
        std::vector<DatedFrame> datedFrames;  // the walk's host frames that name a record
        Event fault = Event::kProbe;  // none
        Seen seen;  // the records after the last step
        std::string name;
        std::string nsu, mmdd, hostNsu, newNsu, newMmdd, otherNsu, otherMmdd, saleDocument, saleNsu, saleMmdd;
        SentFrame request, otherRequest;
        std::map<std::string, SentFrame> reversalFrames;
        std::set<std::string> answeredReversals, lostReversals, confirmedNsus, days, unsent;
        std::map<std::string, HostReversal> ledger;
        uint32_t hostReference = 100;
        int64_t clock = 0;
        // The sales whose approval the terminal got in its reply, by the host's reference.
        struct Approval {
            std::string who, nsu, hostReference;
        };
        std::vector<Approval> approvals;
        // The receipts a rolled-back batch aimed at, and those of them the audit names as not
        // stored.
        std::set<std::string> aimedReceipts, receiptsNamedLost;
        // The records refused requests left reading 1 (State::landed): NSU and day.
        std::map<std::string, std::string> landed;
        // Each request as the terminal last heard of it ('A' approved, 'R' refused) and as the
        // host answered it ('A', 'R'), by NSU; the originals the host got a 0420 for; the
        // transactions whose terminal gave them up (129, 131, 135, undo).
        std::map<std::string, char> heard, hostVerdict;
        std::set<std::string> hostReversed, disowned;
        std::set<std::string> reversedFirst;  // reversed before the host answered them
        // A kill between the host's refusal and its record: nothing recorded the refusal, and the
        // restart may reverse what the host refused (this NSU only).
        std::string refusalUnrecorded;
        std::map<std::string, int> refusedTries;  // the 0420s the link refused, by reversal NSU
    };
    Progress Save() const;
    void Load(const Progress& p);

    // A point of a walk to come back to: the log's files, the tables a restart loses (the
    // reversal retry table included), and the walk's progress. The walks that share their first
    // events start again from it.
    struct Snapshot {
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<TimeoutTableEntry> timeouts;  // the entries in use
        std::vector<TerminalTrnEntry> terminals;
        std::vector<std::pair<int, ReversalRetrySlot>> retries;  // the slots in use, by index
        std::vector<UnwrittenConfirmation> confirmations;        // the kept confirmations
        std::vector<UnwrittenUndo> undos;                        // the kept unwritten undos
        std::vector<std::pair<int, KeptCancelMark>> marks;      // the sale's marks kept for the pass
        std::vector<std::string> reach;                          // the days the last start reached
        Progress progress;
        std::map<std::string, std::string> leftovers;  // the day files of three months ago, as planted
        std::vector<Event> path;  // the events that led here from the walk's start
        bool replay = false;      // a fault among them: come back by playing them again
    };
    std::shared_ptr<Snapshot> Take() const;
    static void RestoreRetries(const std::vector<std::pair<int, ReversalRetrySlot>>& retries);
    void Restore(const Snapshot& snap);

    // What a run three months ago left in its day file, beyond what any restart of the walk
    // reaches: a sale the host never answered (1) and a reversal never answered (of a sale the
    // terminal did not confirm). The tables that run kept are gone.
    void PlantLeftovers()
    {
        const int64_t now = g_clock;
        // A day of the month none of the walk's days has (from the day before the walk to five
        // days after it): the log's NSUs begin with the day of the month, and the leftovers'
        // must not be taken for the walk's.
        auto dayOfMonth = [](int64_t at) {
            const time_t t = time_t(at);
            struct tm local;
            localtime_r(&t, &local);
            return local.tm_mday;
        };
        std::set<int> walkDays;
        for (int d = -1; d <= 6; ++d) walkDays.insert(dayOfMonth(now + d * 24 * 3600));
        g_clock -= 91 * 24 * 3600;
        while (walkDays.count(dayOfMonth(g_clock))) g_clock -= 24 * 3600;
        RefreshCurrentDate();
        const std::string day = Today();
        Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0005"));
        Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0006"));
        if (const SentFrame* f = Frame("0200")) {
            const SentFrame sale = *f;
            AnswerFrame(sale, "0200 approve");
            std::vector<uint8_t> m = Request(129, 48, {}, "TERM0006");
            m.insert(m.end(), day.begin(), day.end());
            const std::string nsu = sale.routing.substr(2);
            m.insert(m.end(), nsu.begin(), nsu.end());
            StoreLe16(&m[28], 10);
            Send(m);
        }
        {
            ModuleMutexHold hold;
            Timeouts().count = 0;
            // (That run's table stays in its file, as a stopped module's does.)
            KeepTerminalTrnFile(TerminalTableFile().c_str());
        }
        InitReversalRetryTable();
        g_clock = now;
        RefreshCurrentDate();
        g_frames.clear();
        g_sent.clear();
        leftovers_.clear();
        for (const char* prefix : {"log/LOG_", "log/EXT_"})
            if (DIR* d = opendir("log")) {
                while (const dirent* f = readdir(d)) {
                    const std::string path = std::string("log/") + f->d_name;
                    if (path.compare(0, std::strlen(prefix), prefix) != 0 || path.find(day) == std::string::npos) continue;
                    leftovers_[path] = FileBytes(path);
                }
                closedir(d);
            }
    }
    static std::string FileBytes(const std::string& path)
    {
        std::string bytes;
        if (FILE* in = std::fopen(path.c_str(), "rb")) {
            char buffer[65536];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
            std::fclose(in);
        }
        return bytes;
    }
    std::string LeftoversTouched() const;

    // The walk's start: the sale a cancellation cancels, the request, and its answer when the
    // start has one. False with a failure naming the walk.
    bool Begin(Kind kind, Start start)
    {
        Fresh();
        PlantLeftovers();
        kind_ = kind;
        sale_ = {};
        saleDocument_.clear();
        newNsu_.clear();
        newMmdd_.clear();
        otherNsu_.clear();
        otherMmdd_.clear();
        otherRequest_ = SentFrame{};
        hostNsu_.clear();
        reversalFrames_.clear();
        answeredReversals_.clear();
        lostReversals_.clear();
        ledger_.clear();
        confirmedNsus_.clear();
        unsent_.clear();
        days_.clear();
        advicesOwed_.clear();
        advicesTaken_.clear();
        advicesRepeated_.clear();
        cashBackDue_.clear();
        // The host's references go on from walk to walk: a receipt row or an audit text of an
        // earlier walk is never taken for this one's.
        hostReference_ = referencesUsed_ = std::max(referencesUsed_, hostReference_);
        progress_ = Progress();
        std::string& name = progress_.name;
        name = std::string(Layout()) + ": ";
        progress_.model.kind = kind;
        progress_.model.otherKind = ClassOf(kind) == kCancelClass ? kind : Kind::kCreditSale;
        const bool cancellation = ClassOf(kind) == kCancelClass;
        if (cancellation) {
            name += kind == Kind::kCancellationOfYesterday ? "yesterday's sale confirmed → " : "sale confirmed → ";
            if (!MakeConfirmedSale(kind == Kind::kCancellationOfYesterday)) {
                ADD_FAILURE() << name << "the sale could not be made";
                return false;
            }
        }
        name += std::string(cancellation ? "C1" : KindName(kind));
        g_frames.clear();
        g_sent.clear();
        Send(TheRequest(kind));
        const SentFrame* f = Frame(RequestMti(kind));
        if (!f) {
            ADD_FAILURE() << name << ": no " << RequestMti(kind) << " left; reply "
                          << (g_sent.empty() ? std::string("none") : ItemText(g_sent.back(), 'D'));
            return false;
        }
        request_ = *f;
        NoteDated(RequestMti(kind), Parsed(request_));
        nsu_ = f->routing.substr(2);
        mmdd_ = Today();
        g_frames.clear();
        g_sent.clear();
        progress_.seen = Look();
        if (start == Start::kApproved) return Advance(Event::kApprove);
        if (start == Start::kRefused) return Advance(Event::kRefuse);
        return true;
    }

    std::string EventText(Event e) const
    {
        std::string text = EventName(e);
        const size_t at = text.find("TERM0002");
        if (at != std::string::npos) text.replace(at, 8, Cancellation() ? "C2" : "S2");
        return text;
    }

    void FaultedOutcome(State& model, const State& after, const Seen& seen, Event fault, bool restarts = false);

    std::string KeptMarkWho() const;

    void Resync(State& model, const Seen& seen);

    bool Advance(Event e, bool final = false, bool keepGoing = false);

    void FaultEachPlaceOf(const std::function<bool()>& begin, const std::function<void(Event)>& step,
                          const std::string& what, const std::function<void()>& after);

    void HostTakes(size_t before, const char* step);

    void NoteWords(Event e, const State& before);

    std::string HostAgrees(const Seen& seen) const;

    int TriesRefused(const std::string& nsu) const;

    std::string Judged(const char* when);

    std::string Settle();

    std::string ReceiptRows() const;

    std::string DatesAgree();

    void NoteDated(const std::string& mti, const hostsim::IsoMessage& m);

    bool Walk(Kind kind, Start start, const std::vector<Event>& events, bool keepGoing = false);

    std::string Picture() const;

    void WalkTree(Kind kind, Start start, const std::vector<std::vector<Event>>& alphabets, size_t* walks,
                  int* allFailures);

    enum class KillResult { kNotReached, kPassed, kFailed };
    KillResult KillDuring(Event e, const char* point, int* killed, bool nextDay = false,
                          const char* recoveryPoint = nullptr);

    int WalkNamed(const NamedWalk* walks, size_t count);

    // Another module's requests beside the walk's: one record of its own (another module byte,
    // another terminal, state 1 as a request still waiting for its host) in the day file of each of
    // the walk's days, from the day before the walk to six days after it, as that module writes
    // them while it runs. This module's recovery and passes never touch them.
    void PlantAnotherModulesRecords()
    {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu_.c_str(), mmdd_.c_str()), 0)
            << "the walk's request is not in the log";
        main[kLogOffsetModuleId] = uint8_t(main[kLogOffsetModuleId] ^ 0x5A);
        std::memcpy(main, "TERM0009", 8);
        main[kLogOffsetState] = kLogStateSent;
        const int64_t now = g_clock;
        for (int d = -1; d <= 6; ++d) {
            const std::string day = MmddOf(now + int64_t(d) * 24 * 3600);
            ASSERT_EQ(InsertTerminalLog("EMP00001", main, nullptr, day.c_str(), kLogFieldNsu, main + kLogOffsetNsu,
                                        kLogFieldMmdd, main + kLogOffsetDate, kLogFieldHhmmss, main + kLogOffsetTime,
                                        0),
                      0)
                << "another module's record of " << day;
            std::string nsu(reinterpret_cast<const char*>(main + kLogOffsetNsu), 6);
            anotherModules_[{day, nsu}] = std::string(reinterpret_cast<const char*>(main), sizeof main);
        }
    }
    std::string AnotherModulesTouched() const;

    bool WalkBesideOrOnOneDay(Kind kind, Start start, const std::vector<Event>& events, bool salesDay,
                              bool anotherModule);

    // Other terminals' sales (TERM1000 on, one each), each answered by the host while the log's
    // rewrites fail, as the module's own roads fill a kept table: approve keeps each approval for
    // the pass (its terminal told "Servico indisp."), a refusal keeps the refusal to write. Their
    // frames are none of the walk's.
    void KeepOtherTerminalsAnswers(int count, bool approve)
    {
        const size_t frames = g_frames.size();
        const auto savedWrite = nv_sys.pwrite;
        const auto savedSleep = nv_sys.nanosleep;
        for (int i = 0; i < count; ++i) {
            char terminal[16];
            std::snprintf(terminal, sizeof terminal, "TERM%04d", 1000 + i);
            const size_t before = g_frames.size();
            Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, terminal));
            std::optional<SentFrame> request;
            for (size_t k = before; k < g_frames.size(); ++k)
                if (g_frames[k].message.compare(3, 4, "0200") == 0) request = g_frames[k];
            ASSERT_TRUE(request) << terminal << "'s sale did not reach the host";
            nv_sys.pwrite = FailingLogRewrite;
            nv_sys.nanosleep = NoSleep;
            AnswerFrame(*request, approve ? "0200 approve" : "0200 decline 05");
            nv_sys.pwrite = savedWrite;
            nv_sys.nanosleep = savedSleep;
        }
        g_frames.resize(frames);
        g_sent.clear();
    }

    // Other terminals' sales (TERM1100 on, one each) sent and never answered, timed out first
    // while the log's reads fail, as the module's own roads fill a kept table: each time-out is
    // kept for the passes (its reversal owed). Their frames are none of the walk's.
    void KeepOtherTerminalsTimeouts(int count)
    {
        const size_t frames = g_frames.size();
        std::set<std::string> others;
        for (int i = 0; i < count; ++i) {
            char terminal[16];
            std::snprintf(terminal, sizeof terminal, "TERM%04d", 1100 + i);
            const size_t before = g_frames.size();
            Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, terminal));
            for (size_t k = before; k < g_frames.size(); ++k)
                if (g_frames[k].message.compare(3, 4, "0200") == 0) others.insert(g_frames[k].routing.substr(2));
        }
        ASSERT_EQ(others.size(), size_t(count)) << "not every other terminal's sale reached the host";
        const auto savedPread = nv_sys.pread;
        const auto savedRead = nv_sys.read;
        const auto savedSleep = nv_sys.nanosleep;
        {
            ModuleMutexHold hold;
            // Theirs expire first (as if sent earlier): the walk's own exchanges wait on.
            for (int i = 0; i < Timeouts().count; ++i)
                if (others.count(Timeouts().entries[i].nsu)) Timeouts().entries[i].expiry = 0;
            nv_sys.pread = logtest::FailingLogRead;
            nv_sys.read = FailingLogReadPlain;
            nv_sys.nanosleep = NoSleep;
            ScanTimeoutTable(NowSeconds());
            nv_sys.pread = savedPread;
            nv_sys.read = savedRead;
            nv_sys.nanosleep = savedSleep;
        }
        g_frames.resize(frames);
        g_sent.clear();
    }

    // Other terminals' cancellations of sales of the day before (TERM1200 on sell, TERM1300 on
    // cancel), each approved, then not confirmed by its terminal while that day's file cannot take
    // rewrites, as the module's own roads fill a kept table: each cancelled sale's give-back is
    // kept for the passes. The host answers each 0420 at once; their frames are none of the walk's.
    void KeepOtherTerminalsGiveBacks(int count, bool marks = false)
    {
        const size_t frames = g_frames.size();
        const int64_t now = g_clock;
        auto last = [](const char* mti, size_t from) {
            std::optional<SentFrame> found;
            for (size_t k = from; k < g_frames.size(); ++k)
                if (g_frames[k].message.compare(3, 4, mti) == 0) found = g_frames[k];
            return found;
        };
        for (int i = 0; i < count; ++i) {
            char seller[16], canceller[16];
            std::snprintf(seller, sizeof seller, "TERM%04d", 1200 + i);
            std::snprintf(canceller, sizeof canceller, "TERM%04d", 1300 + i);
            g_clock = now - 24 * 3600;
            RefreshCurrentDate();
            const std::string saleDay = Today();
            Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, seller));
            const std::optional<SentFrame> sale = last("0200", frames);
            ASSERT_TRUE(sale) << seller << "'s sale did not reach the host";
            AnswerFrame(*sale, "0200 approve");
            const std::string document = lastAnswer_.fields.count(127) ? lastAnswer_.fields.at(127) : "";
            Send(Confirmation(128, saleDay, sale->routing.substr(2), seller));
            g_clock = now;
            RefreshCurrentDate();
            size_t before = g_frames.size();
            Send(Request(1, 54, {kTrack, "12345", document, Ddmm(saleDay)}, canceller));
            const std::optional<SentFrame> cancellation = last("0400", before);
            ASSERT_TRUE(cancellation) << canceller << "'s cancellation did not reach the host";
            if (marks) {
                // (marks: approved while the sale's day file cannot take rewrites: its mark is kept.)
                const auto savedWrite = nv_sys.pwrite;
                const auto savedSleep = nv_sys.nanosleep;
                std::snprintf(logtest::g_failingDay, sizeof logtest::g_failingDay, "%s", saleDay.c_str());
                nv_sys.pwrite = FailingLogRewrite;
                nv_sys.nanosleep = NoSleep;
                AnswerFrame(*cancellation, "0400 approve");
                nv_sys.pwrite = savedWrite;
                nv_sys.nanosleep = savedSleep;
                logtest::g_failingDay[0] = '\0';
                continue;
            }
            AnswerFrame(*cancellation, "0400 approve");
            const auto savedWrite = nv_sys.pwrite;
            const auto savedSleep = nv_sys.nanosleep;
            std::snprintf(logtest::g_failingDay, sizeof logtest::g_failingDay, "%s", saleDay.c_str());
            nv_sys.pwrite = FailingLogRewrite;
            nv_sys.nanosleep = NoSleep;
            before = g_frames.size();
            ConfirmationOf(129, 54, Today(), cancellation->routing.substr(2), canceller);
            nv_sys.pwrite = savedWrite;
            nv_sys.nanosleep = savedSleep;
            logtest::g_failingDay[0] = '\0';
            if (const std::optional<SentFrame> reversal = last("0420", before)) AnswerFrame(*reversal, "0420 approve");
        }
        g_frames.resize(frames);
        g_sent.clear();
    }

    // The event in a child killed at the point; true when it died there. The parent goes on with
    // what the child left on disk and sent.
    bool KilledAt(Event e, const char* point)
    {
        return KilledAt([this, e] { Do(e); }, point);
    }
    bool KilledAt(const std::function<void()>& step, const char* point)
    {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            setenv(kCrashPointVariable, point, 1);
            step();
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ++forks_;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // The clock stands at the last second of the walk's day and passes midnight at the step's first
    // write to the log: what the step reads of the clock after that write is the next day's. The
    // model walks the step on the day it began, then midnight.
    bool StepAcrossMidnightAtItsFirstWrite(Event e)
    {
        const time_t now = time_t(g_clock);
        std::tm local{};
        localtime_r(&now, &local);
        g_clock += (23 - local.tm_hour) * 3600 + (59 - local.tm_min) * 60 + (59 - local.tm_sec);
        progress_.name += " → at 23:59:59 " + std::string(EventName(e)) + ", midnight at its first write";
        const auto savedPwrite = nv_sys.pwrite;
        const auto savedWrite = nv_sys.write;
        nv_sys.pwrite = MidnightAtFirstPwrite;
        nv_sys.write = MidnightAtFirstWrite;
        g_midnightAtWrite = true;
        const bool passed = Advance(e, false, true);
        nv_sys.pwrite = savedPwrite;
        nv_sys.write = savedWrite;
        if (g_midnightAtWrite) {
            g_midnightAtWrite = false;
            ADD_FAILURE() << progress_.name << ": the step wrote nothing to the log";
            return false;
        }
        progress_.model = Step(progress_.model, Event::kNextDay, Event::kProbe).next;
        RefreshCurrentDate();
        return passed;
    }

    // A sale of the walk's day waiting; midnight passes; its time-out is killed just after its
    // reversal went on record (in the new day's file); the next day the module starts again. The
    // model knows the reversal on record and the request lost with the kill; the restart and the
    // walk's end are judged as every step.
    bool TimeoutKilledAfterMidnightThenStartedNextDay()
    {
        if (!Begin(Kind::kCreditSale, Start::kUnanswered) || !Advance(Event::kNextDay)) return false;
        if (!KilledAt(Event::kTimeout, kKillTimeoutReversalRecorded)) {
            ADD_FAILURE() << progress_.name << ": the time-out never reached " << kKillTimeoutReversalRecorded;
            return false;
        }
        FramesSince(0, &progress_.name);  // what the child sent is not the parent's to see
        g_frames.clear();
        progress_.name += " → time-out killed at " + std::string(kKillTimeoutReversalRecorded);
        Tx& t = progress_.model.t;
        t.reversed = true;
        t.reversalDay = progress_.model.day;
        t.pending = false;
        progress_.model.newestDay = progress_.model.day;
        const bool passed = Advance(Event::kNextDay, false, true) && Advance(Event::kRestart, false, true);
        return Advance(Event::kProbe, true) && passed;
    }

    // A sale of yesterday whose undo was cut short after its reversal went on record; the module
    // starts today and another terminal cancels the sale at once, while the recovery walks. The
    // undo is finished first: the sale reads undone, reversed once, and the cancellation is
    // refused before the host.
    bool CutShortUndoThenCancelledAtOnce()
    {
        if (!Begin(Kind::kCreditSale, Start::kApproved)) return false;
        std::string name = progress_.name + " → undo killed at undo-reversal-recorded → next day → restart, "
                                            "TERM0002 cancels the sale during the recovery";
        const std::string document = hostNsu_;
        if (!KilledAt(Event::kUndo, "undo-reversal-recorded")) {
            ADD_FAILURE() << name << ": the undo never reached undo-reversal-recorded";
            return false;
        }
        g_frames.clear();
        g_sent.clear();
        g_clock += 24 * 3600;
        RestartRacing(
            [this, &document] {
                Send(Request(1, 54, {kTrack, "12345", document, Ddmm(mmdd_)}, "TERM0002"));
            },
            nullptr);
        const Seen seen = Look();
        std::ostringstream why;
        if (seen.t.state != 6) why << "the sale reads " << seen.t.state << ", not undone (6); ";
        if (seen.t.reversals != 1) why << "the sale has " << seen.t.reversals << " reversal(s) on record; ";
        std::string afterAnswer;
        for (const std::string& f : FramesSince(0, &afterAnswer))
            if (f.compare(0, 4, "0400") == 0) why << "the cancellation went to the host; ";
        why << LeftoversTouched();
        if (why.str().empty()) return true;
        ADD_FAILURE() << name << ": " << why.str();
        return false;
    }

    // A sale's 129 cut short after its reversal went on record (the sale still reads 2); the
    // module starts again and the terminal's 128 comes while the recovery's walk goes on. What
    // the stop cut short is settled before any request is served: the 128 finds the sale undone,
    // and no 0202 follows its 0420.
    bool CutShortNonConfirmationThenConfirmedDuringTheWalk()
    {
        if (!Begin(Kind::kCreditSale, Start::kApproved)) return false;
        const std::string name = progress_.name + " → 129 killed at " + kKillNotConfirmedReversalRecorded +
                                 " → restart, the 128 while the recovery walks";
        if (!KilledAt(Event::k129, kKillNotConfirmedReversalRecorded)) {
            ADD_FAILURE() << name << ": the 129 never reached " << kKillNotConfirmedReversalRecorded;
            return false;
        }
        g_frames.clear();
        g_sent.clear();
        RestartRacing([this] { ConfirmationOf(128, RequestCode(kind_), mmdd_, nsu_, "TERM0001"); }, nullptr);
        const Seen seen = Look();
        std::ostringstream why;
        if (seen.t.state != 6) why << "the sale reads " << seen.t.state << ", not undone (6); ";
        if (seen.t.reversals != 1) why << "the sale has " << seen.t.reversals << " reversal(s) on record; ";
        std::string afterAnswer;
        for (const std::string& f : FramesSince(0, &afterAnswer))
            if (f.compare(0, 4, "0202") == 0) why << "the 128 confirmed a sale whose reversal is on record; ";
        if (why.str().empty()) return true;
        ADD_FAILURE() << name << ": " << why.str();
        return false;
    }

    // ----- a fault at each place of a step --------------------------------------------------

    static Event ClassOfPlace(faultplaces::Op op);

    bool AimedStep(Event e, Event cls, const std::string& text);

    // One place of a walk's step and what its failing run came to.
    struct PlaceRun {
        faultplaces::Place place;
        std::string walk;      // the walk's name
        std::string replay;    // how to play the run again (the environment of the walk's replay)
        std::string text;      // the place as the run's failures tell it, before it is named
        bool reached = false;  // the failing run met the place
        bool passed = false;
        std::vector<::testing::TestPartResult> failures;  // kept back until the place is named
        std::string name;      // the place's name
        bool known = false;    // a failure of a known fault of the module
        bool lands = false;    // an insert place whose insert lands while it reports failure
    };

    bool SweepPlaces(const PlaceWalk& w, const std::string& only, std::vector<PlaceRun>* out);

    int Judge(std::vector<PlaceRun>& runs, bool (*known)(const std::string& walk, const std::string& place));

    faultplaces::Aim aim_;
    faultplaces::Namer namer_{{"/platform/", "/nvpr/", "/basico/src/logs/", "/tests/", "/testing/"},
                              {"corvanet/", "basico/", "platform/", "nvpr/"}};
    Event aimedClass_ = Event::kProbe;  // the class of the place fault aimed at the step (kProbe: counting)
    std::string aimedText_;             // ... and the place, as the walk's name tells it

    Progress progress_;
    int restores_ = 0;
    size_t pruned_ = 0;
    int forks_ = 0;
    Kind kind_ = Kind::kCreditSale;
    SentFrame request_, otherRequest_;
    std::string nsu_, mmdd_, hostNsu_, newNsu_, newMmdd_, otherNsu_, otherMmdd_, saleDocument_;
    RealSale sale_;
    std::map<std::string, SentFrame> reversalFrames_;  // the 0420s the host got, by reversal NSU
    std::set<std::string> answeredReversals_;           // ... and those it answered (0430)
    std::set<std::string> lostReversals_;               // ... and those it lost: never answered
    std::map<std::string, std::string> leftovers_;      // the day files of three months ago, as planted
    std::map<std::string, HostReversal> ledger_;  // the host's account, by reversal NSU
    std::set<std::string> stepReversals_;  // the reversals sent in this step
    int frameDay_ = 0;                     // the day the step's frames go on
    Event applied_ = Event::kProbe;        // the fault acting on the step
    std::string saleAmount_;                            // field 4 of the cancelled sale's 0200
    std::set<std::string> confirmedNsus_;               // the transactions whose 0202 went
    std::set<std::string> unsent_;  // the requests refused before the host: it never saw them
    bool offlinePasses_ = false;    // the passes run the "trn offline" thread's pass too
    std::map<std::string, std::string> advicesOwed_;  // the offline sales whose advice the host must get once (NSU, MMDD)
    std::map<std::string, int> advicesTaken_;    // the advices (0220) the host got, by NSU
    std::set<std::string> advicesRepeated_;      // ... those whose answer the module could not take
    // The cash withdrawals left unconfirmed past their time in the cash-back table, by NSU: the
    // scan undoes each (6, reversed once at the host, never confirmed to it), unless the
    // terminal's late confirmation found it still waiting (confirmed once, never reversed).
    struct CashBackDue {
        std::string mmdd;
        bool lateConfirmation = false;  // its terminal's 128 came after the scan's time
    };
    std::map<std::string, CashBackDue> cashBackDue_;
    std::set<std::string> days_;                        // the days (MMDD) the walk has seen
    std::map<std::pair<std::string, std::string>, std::string> anotherModules_;  // (MMDD, NSU): its record
    uint32_t hostReference_ = 100;
    uint32_t referencesUsed_ = 100;  // the highest host reference any walk of the test used
    bool answerTaken_ = false;
    bool reprintStore_ = false;
    bool replaying_ = false;  // a walk played again from its start (WalkTree)
    bool walkMayLeave_ = true;  // a faulted restart since the module's recovery state was last emptied
    bool stepMayKeep_ = false;  // the last step met a fault of the log where the module keeps work
    bool inPass_ = false;  // the frames not looked at yet are a reversal pass's
    bool passCrowded_ = false;  // the last pass met more reversals due than one pass takes
};

const Kind kKinds[] = {Kind::kCreditSale, Kind::kDebit, Kind::kPreAuthorisation, Kind::kCancellation,
                       Kind::kCancellationOfYesterday};
const Start kStarts[] = {Start::kApproved, Start::kRefused, Start::kUnanswered};

// Every event a random walk draws from: all but the round of a terminal's NIDs, which the named
// walks play (so that each seed keeps the walks it has always drawn).
std::vector<Event> AllEvents()
{
    std::vector<Event> out;
    for (int i = 0; i < kEventCount; ++i)
        if (Event(i) != Event::kNidComesRound) out.push_back(Event(i));
    return out;
}

// The starts a random walk draws after a start cut short (which leaves the module down): full
// starts only, so that a run of starts cut short does not carry a walk past a month (a request's
// NSU names its day of the month).
const Event kStartsAfterACutShortStart[] = {
    Event::kRestart,          Event::kNextDayRestart,         Event::kStopDaysLater,
    Event::kStopOneDayLater,  Event::kStopTwoDaysLater,       Event::kRestartWhileOtherAsks,
    Event::kRestartWhileOtherAsksToday};

// The transaction's own events of the exhaustive walks: all but the faults, the restarts and the
// probe (which come between two events in their own walks, and end every walk), 130 and 131,
// which go to the handlers of 128 and 129, 134, the time-out at its expiry and the answer of an
// MTI the module takes no answer by (all of them are in the random walks; the time-out at its
// expiry and the answer of another MTI also after the faults).
const std::vector<Event> kOwnEvents = {Event::kApprove, Event::kRefuse, Event::kTimeout, Event::k128,
                                       Event::k129,     Event::k135,    Event::kUndo,    Event::kNewRequest,
                                       Event::kPass};

}  // namespace
