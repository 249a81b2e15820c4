// A transaction's whole life against the model of transaction_life_model.h: every sequence of up
// to three events after the request (a credit sale, a cancellation; two after a pre-authorisation,
// a debit sale, or a second cancellation of the same original), and seeded random walks of up to
// eight, run through the
// module's own code (reception, answer handling, main-loop pass, undo thread, start-up recovery)
// with the host link captured, the log made to fail on cue and kills made in a forked child. After
// each step the record, the frames, the replies and the host probe's answer are compared with the
// model, and the rules that hold whatever the model says are checked.
#include <gtest/gtest.h>

#include <chrono>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bank_link_fixture.h"
#include "bank_sale_maker.h"
#include "crash_point.h"
#include "crash_points.h"
#include "exchange_expiry.h"
#include "host_sim.h"
#include "kept_requests.h"
#include "leresp.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "nv_syscall.h"
#include "nv_sync.h"
#include "timeout_table.h"
#include "transaction_life_model.h"
#include "tvodravo.h"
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
constexpr int kWalkCount = 60;
constexpr int kCancellationWalkCount = 20;
constexpr int kWalkLength = 8;
constexpr int kExhaustiveDepth = 3;

// ----- the host link as the model test drives it ------------------------------------------------

enum class Link { Takes, RefusesAfterWait };

struct LinkState {
    Link mode = Link::Takes;
    int waits = 0;             // refusals after a wait for room, since the count was reset
    int waitsUnderMutex = 0;   // of them, made while the module mutex was held
};

LinkState& TheLink()
{
    static LinkState s;
    return s;
}

int LifeHost(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    LinkState& l = TheLink();
    if (l.mode == Link::RefusesAfterWait) {
        // The link waited for room before it refused. For a reversal owed (the paced sender's
        // send): was the module mutex held meanwhile? (Asked from another thread: its holder
        // would take it again.)
        ++l.waits;
        if (length < 4 || std::memcmp(message, "0420", 4) != 0) return 0;
        bool held = false;
        std::thread probe([&] {
            if (NV_MutexTryLock(&Bank().mutex) == NV_SUCCESS) NV_MutexUnlock(&Bank().mutex);
            else held = true;
        });
        probe.join();
        if (held) ++l.waitsUnderMutex;
        return 0;
    }
    return banktest::CaptureHost(kind, routing, message, length);
}

// ----- log faults ---------------------------------------------------------------------------------

bool IsLogFile(int fd)
{
    char link[64], path[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = 0;
    return std::strstr(path, "LOG_") != nullptr;
}

ssize_t (*g_pwrite)(int, const void*, size_t, off_t) = nullptr;
ssize_t (*g_write)(int, const void*, size_t) = nullptr;

ssize_t RefusedLogPwrite(int fd, const void* b, size_t n, off_t o)
{
    if (IsLogFile(fd)) {
        errno = EIO;
        return -1;
    }
    return g_pwrite(fd, b, n, o);
}
ssize_t RefusedLogWrite(int fd, const void* b, size_t n)
{
    if (IsLogFile(fd)) {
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

// One pass of the main loop (the module's own, without the sleep).
void MainLoopPass()
{
    main_loop_pass();
}

// The start-up of the next run, as far as the transactions go: the time-out table and the lists
// in memory are gone; the log recovery and the reversals it finds owed. The company stays open
// (its sign-on is not what is looked at).
void RestartModule()
{
    ResetTimeoutTableForTest();
    ClearPendingReversalsForTest();
    ClearKeptRequestsForTest();
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    LeTodoLog(main, complement, 1, recover_log_record);
    send_owed_reversals();
}

// ----- the driver ---------------------------------------------------------------------------------

struct Seen {
    uint8_t state = 0;
    bool card = false;
    bool read = false;
};

class TransactionLife : public banktest::BankLinkTree {
protected:
    void SetUp() override { Begin(); }
    void TearDown() override { End(); }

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
        // Noon today, so that the daily transition stays out of the way.
        const time_t t = time(nullptr);
        struct tm tm;
        localtime_r(&t, &tm);
        start_ = fwtest::LocalSeconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 12, 0, 0);
        UseFakeClock(start_);
        static const BankLinkOps kLink = {banktest::CaptureReply, LifeHost};
        SetBankLinkOps(&kLink);
        TheLink() = LinkState{};
        const int32_t index = Open();
        Bank().companies[index].state = kCompanyReady;
        ResetTimeoutTableForTest();
        SentHostMessages().clear();
        SentReplies().clear();
        reversalWire_.clear();
        keyByte_ = 1;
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

    // The request of the kind from the terminal, through the reception; the key byte goes up by one.
    void SendRequest(Kind kind)
    {
        const banktest::SaleKind k =
            kind == Kind::PreAuthorisation ? banktest::SaleKind::PreAuthorisation : banktest::SaleKind::Credit;
        std::vector<uint8_t> r;
        if (kind == Kind::DebitSale)
            r = banktest::Request({banktest::kMadeSaleAmount, std::string(kDebitCard) + "=29121010000", ""}, 1, 32);
        else if (kind == Kind::Cancellation)
            r = banktest::Request({std::string(banktest::kMadeSaleCard) + "=29121010000", banktest::kMadeSaleAmount,
                                   originalNsu_},
                                  1, 54);
        else
            r = banktest::Request(banktest::MadeSaleFields(banktest::SaleCard::Swiped, k), 1,
                                  kind == Kind::PreAuthorisation ? 18 : 48);
        r[kReqKeyByte] = keyByte_;
        Handle(r);
    }

    // A cancellation's original: a credit sale approved and confirmed by its terminal (state 4).
    bool MakeOriginal(std::string* why)
    {
        SendRequest(Kind::CreditSale);
        hostsim::IsoMessage sale;
        if (SentHostMessages().size() != 1 || !banktest::ParseHostMessage(SentHostMessages()[0].message, &sale)) {
            *why = "the original sale did not reach the host";
            return false;
        }
        originalNsu_ = sale.fields.at(11);
        originalMmdd_ = sale.fields.at(13);
        Deliver(banktest::HostAnswerTo(sale, std::string("approve set=38:") + banktest::kMadeSaleAuthorisation));
        std::vector<uint8_t> r = banktest::Request({originalMmdd_ + originalNsu_}, kPdvConfirmation, 48);
        r[kReqKeyByte] = keyByte_;
        Handle(r);
        const Seen o = Record(originalNsu_, originalMmdd_);
        if (o.state != 4) {
            *why = "the original sale is not confirmed (state " + std::to_string(int(o.state)) + ")";
            return false;
        }
        SentHostMessages().clear();
        SentReplies().clear();
        ++keyByte_;
        return true;
    }

    // Makes the transaction: its request leaves; NSU and log date from its 0200.
    bool Start(Kind kind, std::string* why)
    {
        originalNsu_.clear();
        if (kind == Kind::Cancellation && !MakeOriginal(why)) return false;
        SendRequest(kind);
        const char* mti = kind == Kind::Cancellation ? "0400" : "0200";
        if (SentHostMessages().size() != 1 || SentHostMessages()[0].message.substr(0, 4) != mti) {
            *why = "the request did not reach the host";
            return false;
        }
        if (!banktest::ParseHostMessage(SentHostMessages()[0].message, &request_)) return false;
        nsu_ = request_.fields.at(11);
        mmdd_ = request_.fields.at(13);
        nsus_.clear();
        nsus_[nsu_] = "sale";
        if (!originalNsu_.empty()) nsus_[originalNsu_] = "original";
        SentHostMessages().clear();
        SentReplies().clear();
        return true;
    }

    Seen Record(const std::string& nsu) { return Record(nsu, mmdd_); }
    Seen Record(const std::string& nsu, const std::string& mmdd)
    {
        Seen s;
        uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
        if (read_log_record("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()) != 0) return s;
        s.read = true;
        s.state = main[kLogState];
        // The marker and an enciphered copy not zeroed.
        s.card = complement[kCompCardMarker] == '*' &&
                 std::any_of(complement + kCompCard, complement + kCompCard + 19, [](uint8_t c) { return c != 0; });
        return s;
    }

    void Deliver(const std::string& wire)
    {
        BankMutexHold hold;
        trata_msg_host(reinterpret_cast<const uint8_t*>(wire.data()), uint16_t(wire.size()));
    }

    // A terminal message about the sale (log date and NSU first).
    void Tell(uint8_t type)
    {
        std::vector<uint8_t> r = banktest::Request({mmdd_ + nsu_}, type, 48);
        r[kReqKeyByte] = keyByte_;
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
    void UndoRequest(bool rightNid)
    {
        std::vector<uint8_t> r = banktest::Request({}, kPdvUndo, 48);
        r[kReqKeyByte] = rightNid ? uint8_t(keyByte_ + 1) : uint8_t(keyByte_ + 5);
        Handle(r);
        WaitUndoThreads();
    }

    // The request the host's answer of the step answers: the sale's, or the second cancellation's
    // once the first has had its answer or its time-out.
    const hostsim::IsoMessage& Answered() const { return answerNewer_ ? newerRequest_ : request_; }

    // Runs the module's side of the event (the fault set around it by the caller).
    void Act(const Event& e)
    {
        switch (e.ev) {
        case Ev::Approve:
            Deliver(banktest::HostAnswerTo(Answered(), std::string("approve set=38:") + banktest::kMadeSaleAuthorisation));
            break;
        case Ev::Refuse: Deliver(banktest::HostAnswerTo(Answered(), "decline 51")); break;
        case Ev::OtherMti: Deliver(banktest::HostAnswerTo(Answered(), "approve mti=9010")); break;
        case Ev::Timeout:
            now_ += lifemodel::kTimeoutSeconds;
            UseFakeClock(start_ + now_);
            MainLoopPass();
            break;
        case Ev::Pass:
            now_ += lifemodel::kPassSeconds;
            UseFakeClock(start_ + now_);
            MainLoopPass();
            break;
        case Ev::ReversalAnswered:
            for (const auto& [nsu, wire] : reversalWire_) {
                hostsim::IsoMessage m;
                if (!banktest::ParseHostMessage(wire, &m)) continue;
                Deliver(banktest::HostAnswerTo(m, "approve"));
            }
            break;
        case Ev::Confirm128: Tell(kPdvConfirmation); break;
        case Ev::Confirm130: Tell(kPdvConfirmationAlt); break;
        case Ev::NotConfirm129: Tell(kPdvNonConfirmation); break;
        case Ev::NotConfirm131: Tell(kPdvNonConfirmationAlt); break;
        case Ev::Resend134: Tell(kPdvPendingResend); break;
        case Ev::Reverse135: Tell(kPdvPendingReversal); break;
        case Ev::Undo: UndoRequest(true); break;
        case Ev::UndoWrongNid: UndoRequest(false); break;
        case Ev::NewRequest: {
            const size_t before = SentHostMessages().size();
            ++keyByte_;
            SendRequest(kind_ == Kind::Cancellation ? Kind::Cancellation : Kind::CreditSale);
            if (SentHostMessages().size() > before) {
                hostsim::IsoMessage m;
                if (banktest::ParseHostMessage(SentHostMessages()[before].message, &m) &&
                    (m.mti == "0200" || m.mti == "0400")) {
                    newerNsu_ = m.fields.at(11);
                    nsus_[newerNsu_] = "newer";
                    newerRequest_ = m;
                }
            } else {
                --keyByte_;
            }
            break;
        }
        case Ev::Restart: {
                RestartModule();
            break;
        }
        }
    }

    // The event with its fault.
    void Run(const Event& e)
    {
        TheLink().waits = TheLink().waitsUnderMutex = 0;
        if (e.fault == Fault::Kill) {
            WaitForThreadsGone();
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                setenv(kCrashPointVariable, e.point, 1);
                Act(e);
                _exit(0);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            killedBySignal_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            // The child's memory went with it: the replies and frames it captured too. The tree it
            // left on disk is what the next run starts from.
                RestartModule();
            return;
        }
        if (e.fault == Fault::LinkRefuses) TheLink().mode = Link::RefusesAfterWait;
        const auto pause = nv_sys.nanosleep;
        if (e.fault == Fault::LogReadFails || e.fault == Fault::LogSearchFails || e.fault == Fault::LogWriteFails)
            nv_sys.nanosleep = NoPause;
        if (e.fault == Fault::LogReadFails) {
            banktest::LogFault f(banktest::LogFault::Reads);
            Act(e);
        } else if (e.fault == Fault::LogSearchFails) {
            banktest::LogFault f(banktest::LogFault::Opens);
            Act(e);
        } else if (e.fault == Fault::LogWriteFails) {
            LogWriteFault f;
            Act(e);
        } else {
            Act(e);
        }
        nv_sys.nanosleep = pause;
        TheLink().mode = Link::Takes;
    }

    // The frames sent since the last look, as "MTI whose" (sorted), the reversals kept for their
    // answer; the probe's own frames are left out by the caller.
    std::vector<std::string> TakeFrames()
    {
        std::vector<std::string> out;
        for (const banktest::HostMessage& m : SentHostMessages()) {
            const std::string mti = m.message.substr(0, 4);
            std::string nsu;
            hostsim::IsoMessage iso;
            if (mti == "0420") {
                nsu = m.routing.substr(2, 6);
                reversalWire_[nsu] = m.message;
            } else if (banktest::ParseHostMessage(m.message, &iso) && iso.fields.count(11)) {
                nsu = iso.fields.at(11);
            }
            const auto who = nsus_.find(nsu);
            out.push_back(mti + " " + (who == nsus_.end() ? "NSU " + nsu : who->second));
            if (mti == "0420" && who != nsus_.end()) ++reversals_[who->second];
            if (mti == "0202" && who != nsus_.end()) ++confirmations_[who->second];
        }
        SentHostMessages().clear();
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> TakeReplies()
    {
        std::vector<std::string> out;
        for (const auto& r : SentReplies()) {
            const coresim::DecodedReply d = banktest::Decode(r);
            std::string text = d.items.empty() ? "" : d.items[0].data;
            while (!text.empty() && text.back() == ' ') text.pop_back();
            out.push_back(std::to_string(int(d.result)) + " " + text);
        }
        SentReplies().clear();
        return out;
    }
    // The 0610's field 39 for the host's probe of the sale ("" when no 0610 went).
    std::string ProbeAnswer() { return ProbeAnswer(nsu_, mmdd_); }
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
    static std::string StateText(uint8_t state, bool card)
    {
        return "state " + std::to_string(int(state)) + (card ? " with card copy" : " without card copy");
    }

    // Plays the sequence from a fresh tree; the first difference from the model is returned as a
    // failure text naming the sequence (empty: all agreed).
    std::string Play(Kind kind, const std::vector<Event>& events)
    {
        End();
        Begin();
        now_ = 0;
        newerNsu_.clear();
        reversals_.clear();
        confirmations_.clear();
        newerRequest_ = hostsim::IsoMessage{};
        kind_ = kind;
        std::string why;
        if (!Start(kind, &why)) return KindName(kind) + ": " + why;
        lifemodel::Model model = Fresh(kind);
        std::string name = KindName(kind);
        bool refused = false;
        for (const Event& e : events) {
            name += " -> " + lifemodel::Name(e);
            answerNewer_ = kind == Kind::Cancellation && !model.world().sale.exchange && model.world().newer.exchange;
            const lifemodel::Outcome expect = model.Step(e);
            if (!expect.valid) return "";  // the model has no such sequence
            killedBySignal_ = false;
            Run(e);
            if (e.fault == Fault::Kill && !killedBySignal_)
                return name + ": the module did not reach crash point " + e.point;
            const lifemodel::World& m = model.world();
            const std::vector<std::string> frames = TakeFrames();
            const std::vector<std::string> replies = TakeReplies();
            std::string failure;
            auto fail = [&](const std::string& text) {
                if (failure.empty()) failure = name + ": " + text;
            };
            const Seen sale = Record(nsu_);
            if (!sale.read) fail("the sale's record cannot be read");
            else if (sale.state != m.sale.state || sale.card != m.sale.card)
                fail("expected " + StateText(m.sale.state, m.sale.card) + ", got " + StateText(sale.state, sale.card));
            if (m.newer.exists) {
                const Seen newer = newerNsu_.empty() ? Seen{} : Record(newerNsu_);
                if (!newer.read) fail("the newer request's record cannot be read");
                else if (newer.state != m.newer.state || newer.card != m.newer.card)
                    fail("newer request: expected " + StateText(m.newer.state, m.newer.card) + ", got " +
                         StateText(newer.state, newer.card));
            }
            if (m.original != 0) {
                const Seen original = Record(originalNsu_, originalMmdd_);
                if (!original.read) fail("the original's record cannot be read");
                else if (original.state != m.original || original.card)
                    fail("original: expected " + StateText(m.original, false) + ", got " +
                         StateText(original.state, original.card));
                // Whatever the model says: an original an approved cancellation holds stays marked.
                if (m.holders > 0 && original.read && original.state != 135)
                    fail("the original was restored (state " + std::to_string(int(original.state)) +
                         ") while an approved cancellation holds it");
            }
            std::vector<std::string> expectedFrames = expect.frames;
            std::sort(expectedFrames.begin(), expectedFrames.end());
            if (frames != expectedFrames) fail("expected frames " + Join(expectedFrames) + ", got " + Join(frames));
            if (replies != expect.replies) fail("expected replies " + Join(expect.replies) + ", got " + Join(replies));
            // The invariants.
            if (expect.passWaitsMax >= 0 && TheLink().waits > expect.passWaitsMax)
                fail("one pass of the main loop waited " + std::to_string(TheLink().waits) +
                     " times for the link's room (at most one)");
            // The paced sender never holds the module mutex through the link's wait. (A kept
            // terminal message handled again by the pass sends as on its arrival, under the
            // mutex.)
            if (expect.senderRefused && TheLink().waitsUnderMutex > 0)
                fail("the main loop's pass held the module mutex through the link's wait for room to send a reversal");
            if (replies.size() > 1) fail("more than one reply to one request");
            if (m.sale.response == "51") refused = true;
            if (refused && reversals_["sale"] > 0) fail("a refused transaction was reversed");
            if (m.sale.confirmedByTerminal && confirmations_["sale"] > 0 && reversals_["sale"] > 0)
                fail("a transaction the terminal confirmed was reversed");
            if (!failure.empty()) return failure;
            const std::string probe = ProbeAnswer();
            const std::string probeExpected = lifemodel::ProbeAnswer(m.sale);
            if (probe != probeExpected)
                return name + ": the host's probe expected \"" + probeExpected + "\", got \"" + probe + "\"";
            if (m.original != 0) {
                lifemodel::Txn original;
                original.state = m.original;
                original.response = "00";
                const std::string heard = ProbeAnswer(originalNsu_, originalMmdd_);
                if (heard != lifemodel::ProbeAnswer(original))
                    return name + ": the host's probe of the original expected \"" + lifemodel::ProbeAnswer(original) +
                           "\", got \"" + heard + "\"";
            }
        }
        if (!lifemodel::Model::Settled(model.world().sale, kind))
            return name + ": the model itself leaves the approved sale neither confirmed nor reversed";
        const std::string told = "NSU:" + nsu_;
        size_t waiting = 0;
        for (const std::string& text : fwtest::OperatorMessageTexts())
            if (text.find(told) != std::string::npos && text.find("aguardando") != std::string::npos) ++waiting;
        // Once each time the reversal became owed: at most once more than it went.
        if (waiting > size_t(1 + reversals_["sale"]))
            return name + ": the operator was told " + std::to_string(waiting) + " times that the reversal waits";
        return "";
    }

    // The events that may follow in the model's world, each with the faults that matter there.
    static std::vector<Event> Candidates(const lifemodel::Model& m)
    {
        std::vector<Event> out;
        auto add = [&](Ev ev, std::initializer_list<Fault> faults, std::initializer_list<const char*> points) {
            for (Fault f : faults) out.push_back({ev, f, nullptr});
            if (CrashPointsCompiledIn())
                for (const char* p : points) out.push_back({ev, Fault::Kill, p});
        };
        add(Ev::Approve, {Fault::None, Fault::LinkRefuses},
            {kCrashSaleAnswerArrived, kCrashSaleReplyReady, kCrashSaleApproved, kCrashUndoOnArrivalRecorded,
             kCrashCancellationApproved, kCrashReversalSent});
        add(Ev::Refuse, {Fault::None}, {});
        add(Ev::OtherMti, {Fault::None}, {});
        add(Ev::Timeout, {Fault::None, Fault::LinkRefuses}, {kCrashSaleTimedOut, kCrashReversalSent});
        add(Ev::Pass, {Fault::None, Fault::LinkRefuses}, {});
        add(Ev::ReversalAnswered, {Fault::None}, {kCrashReversalAnswered});
        add(Ev::Confirm128, {Fault::None, Fault::LogReadFails}, {kCrashConfirmationRecorded, kCrashConfirmationSent});
        add(Ev::Confirm130, {Fault::None}, {});
        add(Ev::NotConfirm129, {Fault::None, Fault::LinkRefuses, Fault::LogReadFails},
            {kCrashNonConfirmationRecorded, kCrashReversalSent});
        add(Ev::NotConfirm131, {Fault::None}, {});
        add(Ev::Resend134, {Fault::None, Fault::LogReadFails}, {});
        add(Ev::Reverse135, {Fault::None, Fault::LinkRefuses, Fault::LogReadFails}, {kCrashPendingReversalRecorded, kCrashReversalSent});
        add(Ev::Undo, {Fault::None, Fault::LinkRefuses, Fault::LogSearchFails, Fault::LogWriteFails},
            {kCrashUndoRecorded, kCrashReversalSent});
        add(Ev::UndoWrongNid, {Fault::None}, {});
        add(Ev::NewRequest, {Fault::None}, {});
        add(Ev::Restart, {Fault::None}, {});
        // Keep only the events the model has, and of a fault only where it changes the outcome.
        std::vector<Event> kept;
        for (const Event& e : out) {
            // A cancellation is never left awaiting its terminal (its answer finishes it): of the
            // terminal's messages about it, 128, 129 and 135 are tried, 130 and 131 (handled as 128
            // and 129) and 134 (the same search, finding it finished) are left out to keep the run
            // within its time.
            if (m.world().kind == Kind::Cancellation &&
                (e.ev == Ev::Confirm130 || e.ev == Ev::NotConfirm131 || e.ev == Ev::Resend134))
                continue;
            // A debit sale goes through the credit sale's code from its answer on: its kills, at
            // the same crash points, are left to the credit sale's sequences.
            if (m.world().kind == Kind::DebitSale && e.fault == Fault::Kill) continue;
            lifemodel::Model copy = m;
            const lifemodel::Outcome o = copy.Step(e);
            if (!o.valid) continue;
            if (e.fault == Fault::LinkRefuses || e.fault == Fault::LogReadFails || e.fault == Fault::LogSearchFails ||
                e.fault == Fault::LogWriteFails) {
                lifemodel::Model plain = m;
                const lifemodel::Outcome p = plain.Step({e.ev, Fault::None, nullptr});
                // The fault matters when the step would send, or would read or write the log.
                bool matters = e.fault == Fault::LinkRefuses ? !p.frames.empty() : p.changes;
                if (e.fault == Fault::LogWriteFails) matters = matters && plain.world().sale.state == 6 &&
                                                               m.world().sale.state == 2;
                if (!matters) continue;
            }
            kept.push_back(e);
        }
        return kept;
    }

    // Every sequence up to the depth: each step is checked; a step the model says changes nothing
    // is checked and not extended (what follows it is the shorter sequence's).
    void Exhaust(Kind kind, const lifemodel::Model& m, std::vector<Event>* prefix, int depth, int* run,
                 std::vector<std::string>* failures)
    {
        if (depth == 0) return;
        for (const Event& e : Candidates(m)) {
            lifemodel::Model next = m;
            const lifemodel::Outcome o = next.Step(e);
            prefix->push_back(e);
            ++*run;
            const std::string failure = Play(kind, *prefix);
            // 130 and 131 are handled as 128 and 129: what follows them is what follows those.
            const bool twin = e.ev == Ev::Confirm130 || e.ev == Ev::NotConfirm131;
            // A world the walk has already gone on from, as far or further, is not gone on from
            // again: what follows is what followed there.
            int& explored = (*explored_)[next.Key()];
            const bool fresh = explored < depth - 1;
            if (fresh) explored = depth - 1;
            if (!failure.empty()) failures->push_back(failure);
            else if (o.changes && !twin && fresh) Exhaust(kind, next, prefix, depth - 1, run, failures);
            prefix->pop_back();
        }
    }

    // Every sequence of up to the depth after the given first events (each of them the model has).
    void ExhaustFrom(Kind kind, int depth, int* run, std::vector<std::string>* failures,
                     const std::vector<Event>& first = {})
    {
        std::map<std::string, int> explored;
        explored_ = &explored;
        std::vector<Event> prefix = first;
        lifemodel::Model m = Fresh(kind);
        for (const Event& e : first) m.Step(e);
        explored[m.Key()] = depth;
        Exhaust(kind, m, &prefix, depth, run, failures);
        explored_ = nullptr;
    }

    static std::string KindName(Kind kind)
    {
        switch (kind) {
        case Kind::CreditSale: return "credit sale";
        case Kind::PreAuthorisation: return "pre-authorisation";
        case Kind::DebitSale: return "debit sale";
        case Kind::Cancellation: return "cancellation";
        }
        return "?";
    }

    static lifemodel::Model Fresh(Kind kind)
    {
        lifemodel::World w;
        w.kind = kind;
        if (kind == Kind::Cancellation) w.original = 4;
        w.sale.exists = true;
        w.sale.exchange = true;
        w.sale.expiry = lifemodel::kAnswerTimeout;
        return lifemodel::Model(w);
    }

    // Every sequence of up to depth events after first (after the request when empty), quietly.
    void ExhaustQuietly(Kind kind, int depth, const char* what, const std::vector<Event>& first = {})
    {
        std::vector<std::string> failures;
        int run = 0;
        {
            QuietStdout quiet;
            ExhaustFrom(kind, depth, &run, &failures, first);
        }
        Report(what, run, failures);
    }

    void Report(const char* what, int run, const std::vector<std::string>& failures)
    {
        std::printf("%s: %d sequences, %zu failed\n", what, run, failures.size());
        for (const std::string& f : failures) ADD_FAILURE() << f;
    }

    // count seeded random walks of up to kWalkLength events, the kind of each chosen by its number;
    // a failure names its walk and the seed, so that it reruns.
    template <typename KindOf>
    void Walk(int count, KindOf kindOf, const char* what)
    {
        std::mt19937 random(kWalkSeed);
        std::vector<std::string> failures;
        int run = 0;
        for (int walk = 0; walk < count; ++walk) {
            const Kind kind = kindOf(walk);
            lifemodel::Model m = Fresh(kind);
            std::vector<Event> events;
            for (int i = 0; i < kWalkLength; ++i) {
                const std::vector<Event> c = Candidates(m);
                if (c.empty()) break;
                const Event e = c[random() % c.size()];
                m.Step(e);
                events.push_back(e);
            }
            ++run;
            std::string failure;
            {
                QuietStdout quiet;
                failure = Play(kind, events);
            }
            if (!failure.empty())
                failures.push_back("walk " + std::to_string(walk) + " of seed " + std::to_string(kWalkSeed) + ": " +
                                   failure);
        }
        Report(what, run, failures);
    }

    static inline int baseThreads_ = 0;
    int64_t start_ = 0;
    int64_t now_ = 0;
    uint8_t keyByte_ = 1;
    hostsim::IsoMessage request_;
    std::string nsu_, mmdd_, newerNsu_;
    std::string originalNsu_, originalMmdd_;
    hostsim::IsoMessage newerRequest_;
    bool answerNewer_ = false;
    Kind kind_ = Kind::CreditSale;
    std::map<std::string, std::string> nsus_;
    std::map<std::string, std::string> reversalWire_;
    std::map<std::string, int> reversals_, confirmations_;
    bool killedBySignal_ = false;
    std::map<std::string, int>* explored_ = nullptr;
    std::string savedTmp_;
    bool hadTmp_ = false;
};

TEST_F(TransactionLife, EverySequenceOfThreeEventsAfterACreditSaleAgreesWithTheModel)
{
    ExhaustQuietly(Kind::CreditSale, kExhaustiveDepth, "credit sale");
}

TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterAPreAuthorisationAgreesWithTheModel)
{
    ExhaustQuietly(Kind::PreAuthorisation, 2, "pre-authorisation");
}

// The cancellation approved, then a second cancellation of the same original from its terminal:
// every two events after it (undone on arrival, approved, refused, timed out, killed, restarted...)
// leave the original marked, which the first still holds.
TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterASecondCancellationOfTheSameOriginalAgreesWithTheModel)
{
    ExhaustQuietly(Kind::Cancellation, 2, "second cancellation",
                   {{Ev::Approve, Fault::None, nullptr}, {Ev::NewRequest, Fault::None, nullptr}});
}

// The first cancellation unanswered (its reversal sent), then a second one of the same original:
// every event after it.
TEST_F(TransactionLife, EveryEventAfterASecondCancellationOfAnOriginalWhoseFirstTimedOutAgreesWithTheModel)
{
    ExhaustQuietly(Kind::Cancellation, 1, "second cancellation after a time-out",
                   {{Ev::Timeout, Fault::None, nullptr}, {Ev::NewRequest, Fault::None, nullptr}});
}

// Seeded random walks of the debit sale and the cancellation (the same seed, a count of their own).
TEST_F(TransactionLife, SeededRandomWalksOfADebitSaleOrACancellationAgreeWithTheModel)
{
    Walk(kCancellationWalkCount, [](int walk) { return walk % 3 == 2 ? Kind::DebitSale : Kind::Cancellation; },
         "random walks of a debit sale or a cancellation");
}

// The debit sale follows the credit sale's rows (a financial request: a reversal when it is not
// completed); two events after the request, without kills, keep the run within its time.
TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterADebitSaleAgreesWithTheModel)
{
    ExhaustQuietly(Kind::DebitSale, 2, "debit sale");
}

// The cancellation of a confirmed sale: approved (its original marked), refused, unanswered; a
// second cancellation of the same original from the same terminal is the newer request. Two
// events after the request keep the run within its time; what follows a second cancellation is
// gone through below.
TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterACancellationAgreesWithTheModel)
{
    ExhaustQuietly(Kind::Cancellation, 2, "cancellation");
}

TEST_F(TransactionLife, SeededRandomWalksOfEightEventsAgreeWithTheModel)
{
    Walk(kWalkCount, [](int walk) { return walk % 4 == 3 ? Kind::PreAuthorisation : Kind::CreditSale; },
         "random walks");
}

}  // namespace
