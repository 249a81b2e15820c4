// The whole life of one transaction checked against the model of transaction_life_model.h: every
// kind of transaction (credit sale, debit, pre-authorisation, cancellation of today's or of
// yesterday's sale), approved, refused or still unanswered, is walked through every sequence of
// up to three events and through seeded random walks of up to eight, in the module's own code in
// this process (credit_road_fixture.h: the captured host link, the recorded POS link, the log
// with its faults through the system-call table), in the layout-L0503 and the layout-L0502
// program. After each step the record, the sale a cancellation cancelled, the host frames and the
// replies are compared with the model, and what must hold whatever the model says is checked:
//   - a transaction the host approved is reversed at most once, and a reversed or undone record
//     (5, 6, 134, 137) has its one reversal on record, where a restart finds it;
//   - a refused transaction is never reversed; nothing the terminal confirmed is reversed;
//   - a sale another cancellation holds cancelled is never put back;
//   - confirmations and non-confirmations get no reply; a request gets at most one;
//   - at the end of every walk the host's probe answers what the record says.
#include "transaction_life_model.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "credit_road_fixture.h"
#include "crash_point.h"
#include "kill_points.h"
#include "log_recovery.h"
#include "log_test_support.h"
#include "module_config.h"
#include "routing_tables.h"
#include "transaction_undo.h"

namespace lifemodel {

const char* KindName(Kind k)
{
    switch (k) {
    case Kind::kCreditSale: return "credit sale";
    case Kind::kDebit: return "debit";
    case Kind::kPreAuthorisation: return "pre-authorisation";
    case Kind::kCancellation: return "cancellation C1 of a confirmed sale";
    case Kind::kCancellationOfYesterday: return "cancellation C1 of yesterday's confirmed sale";
    }
    return "?";
}

const char* StartName(Start s)
{
    switch (s) {
    case Start::kApproved: return "approved";
    case Start::kRefused: return "refused";
    case Start::kUnanswered: return "unanswered";
    }
    return "?";
}

const char* EventName(Event e)
{
    switch (e) {
    case Event::kApprove: return "host approves";
    case Event::kRefuse: return "host refuses";
    case Event::kOtherMti: return "answer of another MTI";
    case Event::kTimeout: return "time-out";
    case Event::k128: return "128";
    case Event::k129: return "129";
    case Event::k130: return "130";
    case Event::k131: return "131";
    case Event::k134: return "134";
    case Event::k135: return "135";
    case Event::kUndo: return "undo";
    case Event::kNewRequest: return "new request";
    case Event::kOtherCancellation: return "C2 approved, 128";
    case Event::kProbe: return "probe";
    case Event::kLinkRefuses: return "link refuses";
    case Event::kReadFails: return "log read fails";
    case Event::kWriteFails: return "log write fails";
    case Event::kRestart: return "kill, restart";
    }
    return "?";
}

uint8_t ClassOf(Kind k)
{
    switch (k) {
    case Kind::kCreditSale:
    case Kind::kDebit: return kSaleClass;
    case Kind::kPreAuthorisation: return kPreAuthClass;
    case Kind::kCancellation:
    case Kind::kCancellationOfYesterday: return kCancelClass;
    }
    return 0;
}

// The table. First matching row wins; an event no row names leaves everything as it is and gets
// no reply and no frame.
const std::vector<Row>& Table()
{
    using A = Answer;
    using E = Event;
    static const std::vector<Row> rows = {
        // The host's answer to the waiting request (the exchange still in the timeout table; the
        // driver applies these rows only then). A 0210 leaves the sale waiting for the terminal's
        // confirmation; every 0110 and 0410 closes its record (4); an approving 0410 marks the
        // cancelled sale.
        {kSaleClass, 1, A::kAny, E::kApprove, 2, "", 0, Side::kNothing},
        {kPreAuthClass, 1, A::kAny, E::kApprove, 4, "", 0, Side::kNothing},
        {kCancelClass, 1, A::kAny, E::kApprove, 4, "", 0, Side::kMarkSale},
        {kAnyClass, 1, A::kAny, E::kRefuse, 4, "", kReplyOfAnswer, Side::kNothing},
        // The time-out: "Servico indisp." (131), the record failed (5) and its reversal sent.
        {kAnyClass, 1, A::kAny, E::kTimeout, 5, "0420", 131, Side::kNothing},

        // Confirmations (never answered): only a record waiting for one (2) is confirmed by a 0202;
        // a pending confirmation (134) confirms as 132, also again.
        {kSaleClass, 2, A::kAny, E::k128, 4, "0202", kNoReply, Side::kNothing},
        {kSaleClass, 2, A::kAny, E::k130, 4, "0202", kNoReply, Side::kNothing},
        {kSaleClass, 2, A::kAny, E::k134, 132, "0202", kNoReply, Side::kNothing},
        {kSaleClass, 132, A::kAny, E::k134, 132, "0202", kNoReply, Side::kNothing},

        // Non-confirmations (never answered). Types 129 and 131 act alike: a 131 that reversed
        // nothing let the host keep an approved charge.
        {kSaleClass, 2, A::kAny, E::k129, 6, "0420", kNoReply, Side::kNothing},
        {kSaleClass, 2, A::kAny, E::k131, 6, "0420", kNoReply, Side::kNothing},
        // A repeated pending non-confirmation (already 134) records no second reversal.
        {kSaleClass, 2, A::kAny, E::k135, 134, "0420", kNoReply, Side::kNothing},
        // Credit and cancellation codes act in state 4; only what the host approved is reversed,
        // and the cancelled sale is put back only while this cancellation still marks it, read
        // on the sale's own day.
        {kCreditCodes, 4, A::kApproved, E::k129, 6, "0420", kNoReply, Side::kRestoreSale},
        {kCreditCodes, 4, A::kApproved, E::k131, 6, "0420", kNoReply, Side::kRestoreSale},
        {kCreditCodes, 4, A::kApproved, E::k135, 134, "0420", kNoReply, Side::kRestoreSale},
        // A refused credit code is marked 134 by the pending non-confirmation, with no reversal.
        {kCreditCodes, 4, A::kRefused, E::k135, 134, "", kNoReply, Side::kNothing},

        // The undo of the terminal's last transaction (NID + 1). Waiting for the host: no reply.
        {kAnyClass, 1, A::kAny, E::kUndo, kUnchanged, "", kNoReply, Side::kNothing},
        {kSaleClass, 2, A::kAny, E::kUndo, 6, "0420", 0, Side::kNothing},
        // A credit or cancellation the host approved, finished (4): reversed, its undo record
        // written, 137, the cancelled sale put back (while this cancellation marks it).
        {kCreditCodes, 4, A::kApproved, E::kUndo, 137, "0420", 0, Side::kUndoRecord},
        // Any other state - a refused credit code, a record a non-confirmation left undone (6) -
        // gets the bare reply and nothing changes.
        {kAnyClass, kAnyState, A::kAny, E::kUndo, kUnchanged, "", 0, Side::kNothing},
    };
    return rows;
}

std::string ProbeCode(const State& s)
{
    switch (s.state) {
    case 1: return "09";
    case 2: return "77";
    case 5:
    case 6:
    case 134:
    // A credit or cancellation the terminal undid was reversed: the probe does not call it standing.
    case 137: return "86";
    case 135: return "78";
    default: break;
    }
    return s.answer == Answer::kRefused ? "05" : "00";
}

namespace {

const Row* Find(const State& s, Event e)
{
    const uint8_t cls = ClassOf(s.kind);
    for (const Row& r : Table()) {
        if (r.event != e || !(r.classes & cls)) continue;
        if (r.from != kAnyState && r.from != s.state) continue;
        if (r.answer == Answer::kApproved && s.answer != Answer::kApproved) continue;
        if (r.answer == Answer::kRefused && s.answer != Answer::kRefused) continue;
        return &r;
    }
    return nullptr;
}

void RestoreSale(State& n)
{
    if (n.saleMarkedBy == "T") {
        n.saleState = 4;
        n.saleMarkedBy.clear();
    }
}

}  // namespace

bool Applies(Event fault, Event e)
{
    switch (fault) {
    case Event::kLinkRefuses:
        return e != Event::kOtherCancellation && e != Event::kRestart && e != Event::kNewRequest;
    case Event::kReadFails:
        return e == Event::kApprove || e == Event::kRefuse || e == Event::kOtherMti || e == Event::kUndo ||
               e == Event::kProbe || e == Event::kOtherCancellation || (e >= Event::k128 && e <= Event::k135);
    case Event::kWriteFails: return e == Event::kUndo || (e >= Event::k128 && e <= Event::k135);
    default: return false;
    }
}

Expected Step(const State& s, Event e, Event givenFault)
{
    const Event fault = Applies(givenFault, e) ? givenFault : Event::kProbe;
    Expected x;
    x.next = s;
    State& n = x.next;
    const bool cancellation = ClassOf(s.kind) == kCancelClass;
    const bool linkRefuses = fault == Event::kLinkRefuses;
    const bool readFails = fault == Event::kReadFails;
    const bool writeFails = fault == Event::kWriteFails;

    switch (e) {
    case Event::kLinkRefuses:
    case Event::kReadFails:
    case Event::kWriteFails:
        return x;  // takes effect in the next event
    case Event::kProbe:
        // The 0610 names the record's state; a record that cannot be read gets no 0610.
        if (!readFails && !linkRefuses) x.frames.push_back("0610:" + ProbeCode(s));
        return x;
    case Event::kNewRequest:
        // A terminal with an exchange in the timeout table is refused "Trn em andamento" (255).
        if (s.pending || s.newPending) {
            x.replies.push_back(255);
            return x;
        }
        if (!linkRefuses) x.frames.push_back("0200:N");
        n.newRequest = n.newPending = true;
        n.newState = 1;
        return x;
    case Event::kOtherCancellation:
        if (!cancellation) return x;
        // The same sale cancelled by TERM0002; a sale already cancelled is refused (never a
        // second refund), as is a search of the log that fails ("Tente novamente").
        if (readFails || s.saleState == 135) {
            x.replies.push_back(255);
            return x;
        }
        x.frames.push_back("0400:C2");
        x.replies.push_back(0);
        n.saleState = 135;
        n.saleMarkedBy = "C2";
        return x;
    case Event::kRestart: {
        // The start-up recovery: a record the host never answered (1) is taken as approved,
        // reversed and left undone (6); the timeout and terminal tables are gone.
        if (s.state == 1) {
            n.state = 6;
            n.answer = Answer::kApproved;
            n.reversals += 1;
            x.frames.push_back("0420:T");
        }
        if (s.newState == 1) {
            n.newState = 6;
            x.frames.push_back("0420:N");
        }
        n.pending = n.newPending = false;
        return x;
    }
    case Event::kTimeout: {
        if (s.newPending) {
            n.newPending = false;
            n.newState = 5;
            x.frames.push_back("0420:N");
            x.replies.push_back(131);
        }
        if (s.pending) {
            const Row* r = Find(s, e);
            n.pending = false;
            if (r) {
                n.state = r->to;
                n.reversals += 1;
                x.frames.push_back(std::string(r->frames) + ":T");
                x.replies.push_back(r->reply);
            }
        }
        if (linkRefuses) x.frames.clear();
        return x;
    }
    case Event::kApprove:
    case Event::kRefuse:
    case Event::kOtherMti:
        // An answer is taken only while its exchange waits; an unknown MTI, or a record that
        // cannot be read (the exchange stays for the time-out), changes nothing.
        if (!s.pending || e == Event::kOtherMti || readFails) return x;
        break;
    default:
        break;
    }

    // The terminal's messages on a record that cannot be read change nothing; an undo is then
    // refused (255, "Tente novamente").
    if (readFails && e != Event::kApprove && e != Event::kRefuse) {
        if (e == Event::kUndo) x.replies.push_back(255);
        return x;
    }
    // The undo after a new request names that one's NID + 2: "Nid invalido" (255).
    if (e == Event::kUndo && s.newRequest) {
        x.replies.push_back(255);
        return x;
    }

    const Row* r = Find(s, e);
    if (!r) return x;
    if (writeFails && e == Event::kUndo && r->to != kUnchanged) {
        // The undo that cannot be written: "Servico indisp." (131); the record as it was, the
        // reversal it may have sent left to the invariants.
        x.replies.push_back(131);
        x.framesChecked = false;
        return x;
    }
    if (writeFails) {  // other roads under a failing log are checked by the invariants only
        x.framesChecked = x.repliesChecked = false;
        return x;
    }
    if (r->to != kUnchanged) n.state = r->to;
    if (e == Event::kApprove) {
        n.answer = Answer::kApproved;
        n.pending = false;
    } else if (e == Event::kRefuse) {
        n.answer = Answer::kRefused;
        n.pending = false;
    }
    if (std::strcmp(r->frames, "0420") == 0) n.reversals += 1;
    if (std::strcmp(r->frames, "0202") == 0) n.confirmed = true;
    if (r->frames[0] && !linkRefuses) x.frames.push_back(std::string(r->frames) + ":T");
    if (r->reply == kReplyOfAnswer) x.replies.push_back(5);
    else if (r->reply != kNoReply) x.replies.push_back(r->reply);
    switch (r->side) {
    case Side::kNothing: break;
    case Side::kMarkSale:
        n.saleState = 135;
        n.saleMarkedBy = "T";
        break;
    case Side::kRestoreSale: RestoreSale(n); break;
    case Side::kUndoRecord:
        n.undoRecord = true;
        RestoreSale(n);
        break;
    }
    return x;
}

}  // namespace lifemodel

namespace {

using namespace lifemodel;

// Failures reported per test (random walks, kills), and per kind and start of the exhaustive
// walks, before they stop; each names its whole sequence.
constexpr int kMaxFailures = 40;
constexpr int kMaxFailuresPerStart = 25;

const char kDebitTrackLife[] = "5899990000000001=29121010000000000000";

// The log's writes fail (ENOSPC) on the day files of the transaction log.
ssize_t FailingLogPwrite(int fd, const void* buffer, size_t n, off_t offset)
{
    if (logtest::IsLogDayFile(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, buffer, n, offset);
}
ssize_t FailingLogWrite(int fd, const void* buffer, size_t n)
{
    if (logtest::IsLogDayFile(fd)) {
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
void WalkSend(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    if (g_linkRefuses) {
        ++g_refusedFrames;
        return;
    }
    CaptureSend(kind, routing, message, length);
}

struct Seen {
    int state = -1;
    std::string responseCode;
    int saleState = -1;
    std::string saleReference;
    int reversals = 0;   // reversal records naming the transaction
    int undoRecords = 0;
};

class TransactionLifeModel : public ReversalRoad, public ::testing::WithParamInterface<bool> {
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
    }
    static void RemoveFiles(const char* dir, std::initializer_list<const char*> prefixes)
    {
        DIR* d = opendir(dir);
        if (!d) return;
        while (const dirent* f = readdir(d))
            for (const char* prefix : prefixes)
                if (std::strncmp(f->d_name, prefix, std::strlen(prefix)) == 0)
                    unlink((std::string(dir) + "/" + f->d_name).c_str());
        closedir(d);
    }
    // A clean log and clean tables for the next walk; the establishment stays open as the
    // fixture opened it.
    void Fresh()
    {
        {
            ModuleMutexHold hold;
            Timeouts().count = 0;
            InitTerminalTables();
        }
        InitReversalRetryTable();
        ResetTransactionLogForTest();
        RemoveFiles("log", {"LOG_", "EXT_"});
        // The operator messages of the walk before: each new one takes the first free number.
        RemoveFiles("tmp", {"arq_"});
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineModuleLog(5, *Traits().log), 0);
        ScanCompanyRecords();  // the log's company index, as the start-up fills it
        g_clock = startClock_;
        RefreshCurrentDate();
        g_frames.clear();
        g_sent.clear();
    }

    // ----- the walk's actors -------------------------------------------------------------------

    std::string Today() const
    {
        char today[5];
        FormatTodayMmdd(today);
        return today;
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

    std::vector<uint8_t> TheRequest(Kind k) const
    {
        switch (k) {
        case Kind::kCreditSale: return Request(1, 48, {"12345", kTrack, "00", "0", ""});
        case Kind::kDebit: return Request(1, 32, {"2000", kDebitTrackLife, "", ""});
        case Kind::kPreAuthorisation: return Request(1, 18, {"0", kTrack, "", "10000", "", "REF123"});
        case Kind::kCancellation: return Request(1, 54, {kTrack, "12345", saleDocument_, ""});
        case Kind::kCancellationOfYesterday:
            return Request(1, 54, {kTrack, "12345", saleDocument_, Ddmm(sale_.mmdd)});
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
    uint8_t RequestCode(Kind k) const
    {
        switch (k) {
        case Kind::kCreditSale: return 48;
        case Kind::kDebit: return 32;
        case Kind::kPreAuthorisation: return 18;
        default: return 54;
        }
    }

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

    void Undo()
    {
        std::vector<uint8_t> undo = Request(2, RequestCode(kind_), {});
        undo[15] = 2;
        if (FindTerminalTrn("TERM0001", "EMP00001") >= 0) {
            Send(undo);
        } else {
            // After a restart the terminal's last transaction is found in the log, by the undo
            // queue's consumer.
            ProcuraTrnDesfazimento(undo.data());
        }
    }

    void OtherCancellation()
    {
        const size_t before = g_frames.size();
        std::vector<std::string> fields = {kTrack, "12345", saleDocument_,
                                           kind_ == Kind::kCancellationOfYesterday ? Ddmm(sale_.mmdd) : ""};
        Send(Request(1, 54, fields, "TERM0002"));
        for (size_t i = before; i < g_frames.size(); ++i) {
            if (g_frames[i].message.compare(3, 4, "0400") != 0) continue;
            c2Nsu_ = g_frames[i].routing.substr(2);
            const SentFrame frame = g_frames[i];
            AnswerFrame(frame, "0400 approve");
            Send(Confirmation(128, Today(), c2Nsu_, "TERM0002"));
            break;
        }
    }

    void Restart()
    {
        // What a stop loses: the tables kept in memory; the log and the tree stay.
        {
            ModuleMutexHold hold;
            Timeouts().count = 0;
            InitTerminalTables();
        }
        InitReversalRetryTable();
        RefreshCurrentDate();
        TrataLeTodoLog();
        JoinLogRecovery();
    }

    void Do(Event e)
    {
        switch (e) {
        case Event::kApprove: HostAnswers(kind_ == Kind::kPreAuthorisation ? "approve set=38:654321" : "approve", false); break;
        case Event::kRefuse: HostAnswers("decline 05", false); break;
        case Event::kOtherMti: HostAnswers("approve", true); break;
        case Event::kTimeout: {
            ModuleMutexHold hold;
            ScanTimeoutTable(NowSeconds() + 3600);
            break;
        }
        case Event::k128:
        case Event::k129:
        case Event::k130:
        case Event::k131:
        case Event::k134:
        case Event::k135: {
            const uint8_t type = uint8_t(128 + (int(e) - int(Event::k128)) +
                                         (e == Event::k134 || e == Event::k135 ? 2 : 0));
            std::vector<uint8_t> m = Request(type, RequestCode(kind_), {});
            m.insert(m.end(), mmdd_.begin(), mmdd_.end());
            m.insert(m.end(), nsu_.begin(), nsu_.end());
            StoreLe16(&m[28], 10);
            Send(m);
            break;
        }
        case Event::kUndo: Undo(); break;
        case Event::kNewRequest: {
            std::vector<uint8_t> m = Request(1, 48, {"12345", kTrack, "00", "0", ""});
            m[15] = 3;
            const size_t before = g_frames.size();
            Send(m);
            for (size_t i = before; i < g_frames.size(); ++i)
                if (g_frames[i].message.compare(3, 4, "0200") == 0) newNsu_ = g_frames[i].routing.substr(2);
            break;
        }
        case Event::kOtherCancellation: OtherCancellation(); break;
        case Event::kProbe: Probe(); break;
        case Event::kRestart: Restart(); break;
        case Event::kLinkRefuses:
        case Event::kReadFails:
        case Event::kWriteFails: break;
        }
    }

    // ----- what the module did ----------------------------------------------------------------

    static std::string LogText(const char* field, size_t width)
    {
        char out[64];
        LogTextOf(field, width, out);
        return out;
    }
#define LOGTEXT_OF(field) LogText(field, sizeof(field))

    Seen Look()
    {
        Seen s;
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        if (ReadTerminalLog("EMP00001", main, complement, nsu_.c_str(), mmdd_.c_str()) == 0) {
            TransactionLogRecord r;
            DecodeLogRecord(main, &r);
            s.state = r.state;
            s.responseCode = std::string(r.responseCode, 2);
        }
        if (!sale_.nsu.empty() &&
            ReadTerminalLog("EMP00001", main, complement, sale_.nsu.c_str(), sale_.mmdd.c_str()) == 0) {
            TransactionLogRecord r;
            DecodeLogRecord(main, &r);
            s.saleState = r.state;
            s.saleReference = LOGTEXT_OF(r.referenceNsu);
        }
        for (const TransactionLogRecord& r : logtest::DayRecords(mmdd_.c_str(), "EMP00001")) {
            if (LOGTEXT_OF(r.authorisation) != nsu_) continue;
            if (r.code == kLogCodeReversal) ++s.reversals;
            if (r.code == kLogCodeElectronicUndo) ++s.undoRecords;
        }
        return s;
    }

    // The frames sent since `from`, as the model names them.
    std::vector<std::string> FramesSince(size_t from)
    {
        std::vector<std::string> out;
        for (size_t i = from; i < g_frames.size(); ++i) {
            const SentFrame& f = g_frames[i];
            if (f.message.size() < 7) continue;
            // The probe's answer has no header; every other frame has its 3 bytes.
            const bool probeAnswer = f.message.compare(0, 4, "0610") == 0;
            const std::string mti = probeAnswer ? "0610" : f.message.substr(3, 4);
            const std::string routed = f.routing.substr(2);
            auto whose = [&](const std::string& nsu) {
                if (nsu == nsu_) return std::string("T");
                if (!newNsu_.empty() && nsu == newNsu_) return std::string("N");
                if (!c2Nsu_.empty() && nsu == c2Nsu_) return std::string("C2");
                return "NSU " + nsu;
            };
            hostsim::IsoMessage m;
            std::string why;
            const bool parsed = hostsim::ParseIso(reinterpret_cast<const uint8_t*>(f.message.data()), f.message.size(),
                                                  &m, &why);
            if (mti == "0420") {
                const std::string reversal = parsed && m.fields.count(11) ? m.fields.at(11) : routed;
                if (!sentReversals_.insert(reversal).second) continue;  // a re-send of one already sent
                const std::string original = parsed && m.fields.count(90) ? m.fields.at(90).substr(4, 6) : "?";
                out.push_back("0420:" + whose(original));
            } else if (mti == "0610") {
                out.push_back("0610:" + (parsed && m.fields.count(39) ? m.fields.at(39) : std::string("?")));
            } else {
                out.push_back(mti + ":" + whose(routed));
            }
        }
        return out;
    }

    static std::string Join(const std::vector<std::string>& v)
    {
        std::string out;
        for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
        return out.empty() ? "none" : out;
    }
    static std::string Join(const std::vector<int>& v)
    {
        std::string out;
        for (int r : v) out += (out.empty() ? "" : " ") + std::to_string(r);
        return out.empty() ? "none" : out;
    }

    // ----- one walk --------------------------------------------------------------------------

    // What a walk carries from one step to the next.
    struct Progress {
        State model;
        Event fault = Event::kProbe;  // none
        int confirmedReversals = -1;
        Seen seen;  // the records after the last step
        std::string name;
        std::string nsu, mmdd, hostNsu, newNsu, c2Nsu, saleDocument, saleNsu, saleMmdd;
        SentFrame request;
        std::set<std::string> sentReversals;
        uint32_t hostReference = 100;
    };
    Progress Save() const
    {
        Progress p = progress_;
        p.nsu = nsu_;
        p.mmdd = mmdd_;
        p.hostNsu = hostNsu_;
        p.newNsu = newNsu_;
        p.c2Nsu = c2Nsu_;
        p.saleDocument = saleDocument_;
        p.saleNsu = sale_.nsu;
        p.saleMmdd = sale_.mmdd;
        p.request = request_;
        p.sentReversals = sentReversals_;
        p.hostReference = hostReference_;
        return p;
    }
    void Load(const Progress& p)
    {
        progress_ = p;
        nsu_ = p.nsu;
        mmdd_ = p.mmdd;
        hostNsu_ = p.hostNsu;
        newNsu_ = p.newNsu;
        c2Nsu_ = p.c2Nsu;
        saleDocument_ = p.saleDocument;
        sale_.nsu = p.saleNsu;
        sale_.mmdd = p.saleMmdd;
        request_ = p.request;
        sentReversals_ = p.sentReversals;
        hostReference_ = p.hostReference;
        kind_ = p.model.kind;
    }

    // A point of a walk to come back to: the log's files, the tables a restart loses, and the
    // walk's progress. The walks that share their first events start again from it.
    struct Snapshot {
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<TimeoutTableEntry> timeouts;  // the entries in use
        std::vector<TerminalTrnEntry> terminals;
        Progress progress;
    };
    std::shared_ptr<Snapshot> Take() const
    {
        auto snap = std::make_shared<Snapshot>();
        if (DIR* d = opendir("log")) {
            while (const dirent* f = readdir(d)) {
                if (std::strncmp(f->d_name, "LOG_", 4) != 0 && std::strncmp(f->d_name, "EXT_", 4) != 0) continue;
                const std::string path = std::string("log/") + f->d_name;
                std::string bytes;
                if (FILE* in = std::fopen(path.c_str(), "rb")) {
                    char buffer[65536];
                    size_t n;
                    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
                    std::fclose(in);
                }
                snap->files.emplace_back(path, bytes);
            }
            closedir(d);
        }
        ModuleMutexHold hold;
        snap->timeouts.assign(Timeouts().entries, Timeouts().entries + Timeouts().count);
        for (int i = 0; i < TerminalTrnCount(); ++i) snap->terminals.push_back(TerminalTrnAt(i));
        snap->progress = Save();
        return snap;
    }
    void Restore(const Snapshot& snap)
    {
        // The walks after a snapshot write into the day files it holds and make no other (the
        // request wrote today's, the sale of yesterday yesterday's): each is put back as it was.
        ResetTransactionLogForTest();
        if (++restores_ % 64 == 0) RemoveFiles("tmp", {"arq_"});
        for (const auto& [path, bytes] : snap.files) {
            if (FILE* out = std::fopen(path.c_str(), "wb")) {
                std::fwrite(bytes.data(), 1, bytes.size(), out);
                std::fclose(out);
            }
        }
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineModuleLog(5, *Traits().log), 0);
        ScanCompanyRecords();
        {
            ModuleMutexHold hold;
            TimeoutTable& t = Timeouts();
            std::memset(t.entries, 0, sizeof t.entries[0] * t.count);
            std::copy(snap.timeouts.begin(), snap.timeouts.end(), t.entries);
            t.count = uint16_t(snap.timeouts.size());
            InitTerminalTables();
            for (const TerminalTrnEntry& e : snap.terminals) {
                uint8_t record[kLogRecordSize] = {};
                std::memcpy(record, e.terminalId, sizeof e.terminalId);
                std::memcpy(record + 185, e.companyCode, sizeof e.companyCode);
                std::memcpy(record + kLogOffsetDate, e.mmdd, sizeof e.mmdd);
                std::memcpy(record + kLogOffsetNsu, e.nsu, sizeof e.nsu);
                record[213] = e.flag;
                RecordTerminalTrn(record, &e.nid);
            }
        }
        // The reversal retry table is not looked at by the walks (the reversal pass is not run).
        InitReversalRetryTable();
        g_clock = startClock_;
        RefreshCurrentDate();
        g_frames.clear();
        g_sent.clear();
        Load(snap.progress);
    }

    // The walk's start: the sale a cancellation cancels, the request, and its answer when the
    // start has one. False with a failure naming the walk.
    bool Begin(Kind kind, Start start)
    {
        Fresh();
        kind_ = kind;
        sale_ = {};
        saleDocument_.clear();
        newNsu_.clear();
        c2Nsu_.clear();
        hostNsu_.clear();
        sentReversals_.clear();
        hostReference_ = 100;
        progress_ = Progress();
        std::string& name = progress_.name;
        name = std::string(Layout()) + ": ";
        progress_.model.kind = kind;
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
        nsu_ = f->routing.substr(2);
        mmdd_ = Today();
        g_frames.clear();
        g_sent.clear();
        progress_.seen = Look();
        if (start == Start::kApproved) return Advance(Event::kApprove);
        if (start == Start::kRefused) return Advance(Event::kRefuse);
        return true;
    }

    // One event of the walk, compared with the model; false with a failure naming the walk.
    // The last step of every walk is the host's probe (final).
    bool Advance(Event e, bool final = false)
    {
        Progress& p = progress_;
        State& model = p.model;
        const Kind kind = model.kind;
        const bool cancellation = ClassOf(kind) == kCancelClass;
        std::string name = p.name + " → " + EventName(e);
        if (!final) p.name = name;
        const Event fault = p.fault;
        {
            const Expected x = Step(model, e, fault);
            const size_t framesBefore = g_frames.size();
            g_sent.clear();
            const Event applied = Applies(fault, e) ? fault : Event::kProbe;
            g_linkRefuses = applied == Event::kLinkRefuses;
            const auto savedPread = nv_sys.pread;
            const auto savedPwrite = nv_sys.pwrite;
            const auto savedWrite = nv_sys.write;
            // The log library waits between its tries of a failing read or write: no time here.
            const auto savedSleep = nv_sys.nanosleep;
            if (applied == Event::kReadFails || applied == Event::kWriteFails) nv_sys.nanosleep = NoSleep;
            if (applied == Event::kReadFails) nv_sys.pread = logtest::FailingLogRead;
            if (applied == Event::kWriteFails) {
                nv_sys.pwrite = FailingLogPwrite;
                nv_sys.write = FailingLogWrite;
            }
            answerTaken_ = (e == Event::kApprove || e == Event::kRefuse) && model.pending && !x.next.pending;
            Do(e);
            nv_sys.nanosleep = savedSleep;
            nv_sys.pread = savedPread;
            nv_sys.pwrite = savedPwrite;
            nv_sys.write = savedWrite;
            g_linkRefuses = false;

            // The probe changes no record: the walk's last look stands for it.
            const Seen seen = final ? p.seen : Look();
            if (!final) p.seen = seen;
            std::vector<std::string> frames = FramesSince(framesBefore);
            std::vector<std::string> expectedFrames = x.frames;
            std::sort(frames.begin(), frames.end());
            std::sort(expectedFrames.begin(), expectedFrames.end());
            std::vector<int> replies;
            std::string texts;
            for (const auto& r : g_sent) {
                replies.push_back(r.size() > 2 ? r[2] : -1);
                texts += " \"" + ItemText(r, 'D') + "\"";
            }
            std::ostringstream why;
            const State& n = x.next;
            if (seen.state != n.state)
                why << "expected " << KindName(kind) << " in state " << n.state << ", got " << seen.state << "; ";
            if (x.framesChecked && frames != expectedFrames)
                why << "expected frames " << Join(expectedFrames) << ", got " << Join(frames) << "; ";
            if (x.repliesChecked && replies != x.replies)
                why << "expected replies " << Join(x.replies) << ", got " << Join(replies) << texts << "; ";
            if (cancellation) {
                const bool heldByOther = n.saleMarkedBy == "C2";
                const std::string byWhom = n.saleMarkedBy == "T" ? nsu_ : heldByOther ? c2Nsu_ : "";
                if (seen.saleState != n.saleState || (n.saleState == 135 && seen.saleReference != byWhom))
                    why << "expected sale " << (n.saleState == 135 ? "0x87 by " + n.saleMarkedBy : std::string("4"))
                        << ", got " << seen.saleState << (seen.saleState == 135 ? " by " + seen.saleReference : "")
                        << "; ";
            }
            if (seen.undoRecords != (n.undoRecord ? 1 : 0))
                why << "expected " << (n.undoRecord ? 1 : 0) << " undo record(s), got " << seen.undoRecords << "; ";
            // What holds whatever the model says.
            if (seen.reversals > 1) why << "reversed " << seen.reversals << " times; ";
            if (seen.responseCode != "00" && n.answer == Answer::kRefused && seen.reversals > 0)
                why << "a refused transaction reversed; ";
            if (n.confirmed && p.confirmedReversals < 0) p.confirmedReversals = seen.reversals;
            if (p.confirmedReversals >= 0 && seen.reversals > p.confirmedReversals)
                why << "a transaction the terminal confirmed reversed; ";
            const bool reversedState = seen.state == 5 || seen.state == 6 || seen.state == 134 || seen.state == 137;
            if (reversedState && n.answer != Answer::kRefused && seen.reversals != 1)
                why << "state " << seen.state << " with " << seen.reversals << " reversal(s) on record; ";
            if (cancellation && model.saleMarkedBy == "C2" && seen.saleState != 135)
                why << "the sale another cancellation holds was put back; ";
            if (e >= Event::k128 && e <= Event::k135 && !replies.empty()) why << "a reply to a confirmation; ";
            if (replies.size() > 2 || (replies.size() > 1 && e != Event::kTimeout))
                why << replies.size() << " replies to one message; ";
            if (!why.str().empty()) {
                ADD_FAILURE() << name << ": " << why.str();
                return false;
            }
            if (!final) {
                p.fault =
                    (e == Event::kLinkRefuses || e == Event::kReadFails || e == Event::kWriteFails) ? e : Event::kProbe;
                model = x.next;
            }
        }
        return true;
    }

    // Runs the walk; false with a failure that names it at its first departure from the model.
    bool Walk(Kind kind, Start start, const std::vector<Event>& events)
    {
        if (!Begin(kind, start)) return false;
        for (Event e : events)
            if (!Advance(e)) return false;
        return Advance(Event::kProbe, true);
    }

    // Every walk of the start whose i-th event after it is taken from alphabets[i], sharing their
    // first events: each walk goes on from the snapshot of the walk one event shorter, all the
    // walks of one length before the longer ones. A walk that fails is not extended. Counts the
    // walks and the failures.
    void WalkTree(Kind kind, Start start, const std::vector<std::vector<Event>>& alphabets, size_t* walks,
                  int* allFailures)
    {
        int counted = 0;
        int* failures = &counted;
        struct Sum {
            int* to;
            int* from;
            ~Sum() { *to += *from; }
        } sum{allFailures, failures};
        ++*walks;
        if (!Begin(kind, start)) {
            ++*failures;
            return;
        }
        const std::shared_ptr<Snapshot> root = Take();
        if (!Advance(Event::kProbe, true)) {
            ++*failures;
            return;
        }
        // Shortest walks first, so that a fault is named by its shortest sequence.
        std::vector<std::shared_ptr<Snapshot>> level = {root};
        for (size_t depth = 0; depth < alphabets.size(); ++depth) {
            std::vector<std::shared_ptr<Snapshot>> next;
            for (const std::shared_ptr<Snapshot>& from : level)
                for (Event e : alphabets[depth]) {
                    if (*failures >= kMaxFailuresPerStart) return;
                    Restore(*from);
                    ++*walks;
                    if (!Advance(e)) {
                        ++*failures;
                        continue;
                    }
                    std::shared_ptr<Snapshot> here;
                    if (depth + 1 < alphabets.size()) here = Take();
                    if (!Advance(Event::kProbe, true)) {
                        ++*failures;
                        continue;
                    }
                    if (here) next.push_back(here);
                }
            level = std::move(next);
        }
    }

    enum class KillResult { kNotReached, kPassed, kFailed };
    // The event in a child killed at the point; then the restart, the terminal's message again
    // (for the terminal's events) and the probe, compared with the model.
    KillResult KillDuring(Event e, const char* point, int* killed)
    {
        const State before = progress_.model;
        const Expected x = Step(before, e, Event::kProbe);
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            setenv(kCrashPointVariable, point, 1);
            answerTaken_ = (e == Event::kApprove || e == Event::kRefuse) && before.pending && !x.next.pending;
            Do(e);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) return KillResult::kNotReached;
        ++*killed;
        // The host knows the answer it gave, whether or not the module lived to take it.
        if (e == Event::kApprove || e == Event::kRefuse) {
            hostReference_ += 1;
            hostNsu_ = "";
        }
        const std::string name = progress_.name + " → " + EventName(e) + " killed at " + point +
                                 " → kill, restart";
        Restart();
        const bool terminalEvent = e >= Event::k128 && e <= Event::kUndo;
        if (terminalEvent) Do(e);  // the terminal had no word of it: it says it again
        const Seen seen = Look();
        // Where the event takes the record, restarted.
        State expected = Step(x.next, Event::kRestart, Event::kProbe).next;
        std::ostringstream why;
        const bool cutShort = seen.state == 6 && seen.reversals == 1 &&
                              (expected.state == 5 || expected.state == 6 || expected.state == 134 ||
                               expected.state == 137);
        // An answer the module died taking stays unanswered: the restart reverses it.
        const bool answerLost = (e == Event::kApprove || e == Event::kRefuse) && seen.state == 6;
        if (seen.state != expected.state && !cutShort && !answerLost)
            why << "expected " << KindName(before.kind) << " in state " << expected.state << ", got " << seen.state
                << "; ";
        if (seen.reversals > 1) why << "reversed " << seen.reversals << " times; ";
        const bool refused = std::string(seen.responseCode) != "00" && seen.state == 4;
        if (expected.answer == Answer::kRefused && seen.reversals > 0 && !answerLost)
            why << "a refused transaction reversed; ";
        if (refused && seen.reversals > 0) why << "a refused transaction reversed; ";
        if (before.confirmed && seen.reversals > 0) why << "a transaction the terminal confirmed reversed; ";
        const bool reversedState = seen.state == 5 || seen.state == 6 || seen.state == 134 || seen.state == 137;
        if (reversedState && seen.responseCode == "00" && seen.reversals != 1)
            why << "state " << seen.state << " with " << seen.reversals << " reversal(s) on record; ";
        if (ClassOf(before.kind) == kCancelClass) {
            // A cancellation reversed leaves its sale as it was before it (4); one that stands
            // keeps the sale cancelled by it.
            const int saleExpected = reversedState ? 4 : (seen.state == 4 && seen.responseCode == "00") ? 135 : 4;
            if (seen.saleState != saleExpected)
                why << "expected sale " << (saleExpected == 135 ? "0x87" : "4") << ", got " << seen.saleState << "; ";
        }
        if (!why.str().empty()) {
            ADD_FAILURE() << name << (terminalEvent ? std::string(" → ") + EventName(e) : std::string()) << ": "
                          << why.str();
            return KillResult::kFailed;
        }
        return KillResult::kPassed;
    }

    Progress progress_;
    int restores_ = 0;
    Kind kind_ = Kind::kCreditSale;
    SentFrame request_;
    std::string nsu_, mmdd_, hostNsu_, newNsu_, c2Nsu_, saleDocument_;
    RealSale sale_;
    std::set<std::string> sentReversals_;
    uint32_t hostReference_ = 100;
    bool answerTaken_ = false;
};

const Kind kKinds[] = {Kind::kCreditSale, Kind::kDebit, Kind::kPreAuthorisation, Kind::kCancellation,
                       Kind::kCancellationOfYesterday};
const Start kStarts[] = {Start::kApproved, Start::kRefused, Start::kUnanswered};

// The events a walk draws from for a kind: another terminal's cancellation only for cancellations.
std::vector<Event> EventsOf(Kind k)
{
    std::vector<Event> out;
    for (int i = 0; i < kEventCount; ++i) {
        const Event e = Event(i);
        if (e == Event::kOtherCancellation && ClassOf(k) != kCancelClass) continue;
        out.push_back(e);
    }
    return out;
}

// The events of the exhaustive walks: all of a kind's but the faults, the restart and the probe
// (which come between two events in their own walks, and end every walk), 130 and 131, which go
// to the handlers of 128 and 129, and the answer of an MTI the module takes no answer by (all of
// them are in the random walks; the answer of another MTI also between the faults).
std::vector<Event> ShortAlphabet(Kind k)
{
    std::vector<Event> out;
    for (Event e : EventsOf(k))
        if (e != Event::kProbe && e != Event::kLinkRefuses && e != Event::kReadFails && e != Event::kWriteFails &&
            e != Event::kRestart && e != Event::k130 && e != Event::k131 && e != Event::kOtherMti)
            out.push_back(e);
    return out;
}

TEST_P(TransactionLifeModel, EverySequenceOfUpToThreeEvents)
{
    int failures = 0;
    size_t walks = 0;
    for (Kind k : kKinds)
        for (Start s : kStarts) {
            const std::vector<Event> alphabet = ShortAlphabet(k);
            WalkTree(k, s, {alphabet, alphabet, alphabet}, &walks, &failures);
        }
    std::printf("%s: %zu sequences walked, %d failed\n", Layout(), walks, failures);
}

// Every two of those events with a fault of the log or of the host link, or a restart, between
// them.
TEST_P(TransactionLifeModel, EveryTwoEventsWithAFaultOrARestartBetween)
{
    int failures = 0;
    size_t walks = 0;
    const std::vector<Event> between = {Event::kLinkRefuses, Event::kReadFails, Event::kWriteFails,
                                        Event::kRestart};
    for (Kind k : kKinds)
        for (Start s : kStarts) {
            std::vector<Event> alphabet = ShortAlphabet(k);
            alphabet.push_back(Event::kOtherMti);
            WalkTree(k, s, {alphabet, between, alphabet}, &walks, &failures);
        }
    std::printf("%s: %zu sequences with a fault or a restart walked, %d failed\n", Layout(), walks,
                failures);
}

// The crash points each event of the terminal or the host may reach (kill_points.h and the undo's
// own points).
struct EventKill {
    Event event;
    const char* point;
};
const EventKill kEventKills[] = {
    {Event::kApprove, kKillHostAnswerArrived},
    {Event::kApprove, kKillApprovalWritten},
    {Event::kApprove, kKillCancellationApprovalWritten},
    {Event::kRefuse, kKillHostAnswerArrived},
    {Event::kTimeout, kKillTimeoutReversalRecorded},
    {Event::kTimeout, kKillReversalSent},
    {Event::k128, kKillCancellationConfirmed},
    {Event::k129, kKillNotConfirmedReversalRecorded},
    {Event::k129, kKillReversalSent},
    {Event::k129, kKillNotConfirmedRewritten},
    {Event::k131, kKillNotConfirmedReversalRecorded},
    {Event::k131, kKillNotConfirmedRewritten},
    {Event::k135, kKillPendingReversalRecorded},
    {Event::k135, kKillReversalSent},
    {Event::k135, kKillPendingRewritten},
    {Event::kUndo, "undo-reversal-recorded"},
    {Event::kUndo, kKillReversalSent},
    {Event::kUndo, "undo-record-inserted"},
    {Event::kUndo, "undo-original-rewritten"},
};

// A kill at each crash point of each event, in a forked child that dies there (SIGKILL, as a
// power cut leaves it); the module is then started again on what the child left (start-up
// recovery), the terminal repeats its message, and the host probes. The record must end where
// the event would have taken it, or - for a step the kill cut short after its reversal went on
// record - undone (6) with that one reversal; everything the walks check besides holds.
TEST_P(TransactionLifeModel, AKillAtEveryCrashPointThenARestart)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points";
    int failures = 0, killed = 0;
    for (Kind k : kKinds)
        for (Start s : kStarts) {
            if (!Begin(k, s)) {
                ++failures;
                continue;
            }
            const std::shared_ptr<Snapshot> root = Take();
            for (const EventKill& c : kEventKills) {
                if (c.event == Event::kApprove && s != Start::kUnanswered) continue;
                if (c.event == Event::kRefuse && s != Start::kUnanswered) continue;
                // The crash points lie on the roads that change a record (and on the confirmation
                // of a cancellation): an event the model has change nothing gets no child.
                const Expected x = Step(progress_.model, c.event, Event::kProbe);
                const bool acts = x.next.state != progress_.model.state || !x.frames.empty() ||
                                  std::strcmp(c.point, kKillCancellationConfirmed) == 0;
                if (!acts) continue;
                Restore(*root);
                if (KillDuring(c.event, c.point, &killed) == KillResult::kFailed) ++failures;
            }
        }
    std::printf("%s: %d kills at a crash point, %d failed\n", Layout(), killed, failures);
    EXPECT_EQ(failures, 0);
}

// One walk named in the environment, to rerun a failure on its own (not part of the suite's run):
// CORVANET_LIFE_WALK="KIND START EVENT..." with the numbers of Kind, Start and Event, and
// --gtest_also_run_disabled_tests --gtest_filter='*TheWalkNamedInTheEnvironment*'.
TEST_P(TransactionLifeModel, DISABLED_TheWalkNamedInTheEnvironment)
{
    const char* named = std::getenv("CORVANET_LIFE_WALK");
    if (!named) GTEST_SKIP() << "CORVANET_LIFE_WALK not set";
    std::istringstream in(named);
    int kind = 0, start = 0, event = 0;
    in >> kind >> start;
    std::vector<Event> events;
    while (in >> event) events.push_back(Event(event));
    EXPECT_TRUE(Walk(Kind(kind), Start(start), events));
}

// Random walks of up to eight events; the seed and the walk count are fixed here, and a failure
// names its whole sequence, so it reruns as it failed.
constexpr uint32_t kWalkSeed = 20261216;
constexpr int kRandomWalks = 400;

TEST_P(TransactionLifeModel, SeededRandomWalksOfUpToEightEvents)
{
    std::mt19937 random(kWalkSeed + (GetParam() ? 1 : 0));
    int failures = 0;
    for (int w = 0; w < kRandomWalks && failures < kMaxFailures; ++w) {
        const Kind k = kKinds[random() % std::size(kKinds)];
        const Start s = kStarts[random() % std::size(kStarts)];
        const std::vector<Event> alphabet = EventsOf(k);
        std::vector<Event> events(1 + random() % 8);
        for (Event& e : events) e = alphabet[random() % alphabet.size()];
        if (!Walk(k, s, events)) {
            ++failures;
            ADD_FAILURE() << "random walk " << w << " of seed " << kWalkSeed + (GetParam() ? 1 : 0);
        }
    }
    std::printf("%s: %d random walks of seed %u, %d failed\n", Layout(), kRandomWalks,
                kWalkSeed + (GetParam() ? 1 : 0), failures);
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, TransactionLifeModel, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "L0502" : "L0503"; });

}  // namespace
