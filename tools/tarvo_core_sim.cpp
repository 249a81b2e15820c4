// tarvo_core_sim - plays the server core for one module: creates the core's output queue, opens
// the module's input queue, answers the control messages, writes PDV requests and prints the
// replies decoded. For end-to-end tests and the demo (see tools/README.md).
//
// Usage:
//   tarvo_core_sim --module ID [options] [steps...]
//
// --help prints every option and step on a line of its own (core_sim_help.cpp holds them; the
// parser takes nothing else).
//
// Options and steps are taken in order: an option changes what the steps after it do. The
// queues are set up before the first step that needs them: the output queue
// "Tarvo/queues/pdvrd.<id>" is created, the input queue "Tarvo/queues/pdvwr.<id>" opened
// (retried until the module has created it), then the module's start-up control message 4096
// is awaited and answered with 8192.
//
// Options:
//   --module ID             module id (decimal, 0 to 1679615; required for queue steps)
//   --base DIR              installation base directory, made current (default $TARVO_DIR, else
//                           /Tarvo); queues and the console pipe live in its tmp/ipc/
//   --key-file PATH         key file (default etc/ipccipher.key); the key value is read from the
//                           environment variable that the file names, as the module does
//   --legacy                legacy queue format of "legado" builds (no control messages)
//   --timeout MS            wait for each reply (default 45000, kDefaultReplyWaitMs: longer than
//                           the answer time-out of the company records written here and by
//                           tarvo_install, so that a module without its host gives its reply)
//   --open-timeout MS       wait for the module's queue and its 4096 (default 30000)
//   --no-wait-open          do not wait for the module's 4096 (a module that is already running)
//   --no-answer             do not answer a 4096 from the module
//   --replies N             replies awaited after each request step (default 1; 0: none)
//   Request header (kept for the following requests; defaults 768, 1, 1, TERM0001, 001, 1, 0 and
//   DEMO0001, the company of a tarvo_install tree):
//   --version N  --type N  --code N  --terminal-id TEXT  --terminal-number NNN  --nid N
//   --reference N  --company CODE
//   Request fields (used by the next request step, then cleared):
//   --field TEXT            one field: "TAG:value" or a positional text (repeatable)
//   --card PAN --amount CENTS --expiry MMYY          (for --credit and --credit-typed)
//   --track2 TEXT           the card data of --credit (default PAN=YYMM101 from --card and
//                           --expiry)
//   --installments NN (default "00")  --fee CENTS (default empty)  --pin-block HEX (default
//                           empty)                                  (for --credit, --credit-typed)
//   --family corvanet|bank  whose request layouts --debit, --preauth, --capture and --cancel
//                           use: the Corvanet modules' (default) or the bank module's (default
//                           with --module 21)
//   Company record (for --write-company):
//   --answer-timeout S (default 30)  --block TEXT (the module's 15 characters)
//   --pre-dated TEXT (4 bytes at offset 88)
//
// Steps:
//   --open-terminal         request type 1, code 1 (terminal open), then the replies
//   --close-terminal        request type 1, code 2 (terminal close), then the replies
//   --credit                request type 1, code 48 (credit sale, card swiped) with the fields
//                           amount, track 2, installments, fee, PIN block, then the --field texts
//   --credit-typed          request type 1, code 50 (credit sale, card typed) with the fields
//                           card, amount, expiry, installments, fee, then the --field texts
//   --debit                 debit sale, card swiped (code 32): amount, track 2, PIN block (and,
//                           Corvanet, an empty reference)
//   --preauth               pre-authorisation (code 18, operation "0"): "0", track 2, an empty
//                           expiry, amount, PIN block (and, Corvanet, an empty reference)
//   --capture               capture of a pre-authorisation (code 18, operation "3"). Corvanet:
//                           "3", track 2, expiry (empty), amount, PIN block, 5 empty fields and
//                           the instalments; bank: "3", track 2, an empty field, amount, PIN
//                           block, then the pre-authorisation's date DDMM, authorisation code and
//                           NSU from the last reply ('Z' and 'H' items), an empty field and "1"
//   --cancel                cancellation of the sale of the last reply's 'Z' item (or of
//                           --last-z). Corvanet: by reference (code 58), its date, NSU and module
//                           id as the one field; bank: code 54 (its code 58 needs the card
//                           number, which its log keeps masked) with track 2, the amount, and the
//                           sale's NSU, a byte 0x04 and its date DDMM
//   --undo                  undo (type 2) of the last request: its header with the NID plus one,
//                           no fields; then the replies
//   --confirm, --not-confirm  type 128 / 129 for the last reply that carried a 'Z' item: its
//                           date (MMDD) and NSU as the variable part; no reply awaited
//   --pending-confirm       the same with type 134 (confirmation of a pending transaction)
//   --pending-not-confirm   the same with type 135 (non-confirmation of a pending transaction)
//   --last-z MMDDNNNNNN     as if the last reply had carried this 'Z' item (code from --code)
//   --send                  request from the header options and the --field texts
//   --request-file FILE     requests from a file (format below)
//   --send-hex HEX          these bytes as one request, enciphered; no reply awaited
//   --send-plain-hex HEX    these bytes as they are, not enciphered; no reply awaited
//   --control CODE          send control message 4096 (then await the module's 8192) or 8192
//   --expect-reply          wait for one reply (any: the module's registration, for one)
//   --listen MS             print every event for MS milliseconds (0: until SIGTERM/SIGINT)
//   --operator-messages     take the module's operator messages off the tree now and print them
//   --sleep MS              pause
//   --drop-queue            the core's output queue goes away (closed and removed)
//   --write-company CODE    write "config/CODE.cnf" (688 bytes, version 272, owner-only)
//
// Console steps (the operator console's conversation pipe "Tarvo/pipes/mirante"; no --module):
//   --console-accept        create the pipe (once), wait for the console (--open-timeout) and
//                           its token
//   --console-line TEXT     send a console line (message 4)
//   --console-message TEXT  send a message for the operator (message 5)
//   --console-running LIST  send the running-process list (message 3: I, P..., F); LIST is
//                           "NUMBER:NAME,NUMBER:NAME..." (numbers 0 to 999)
//   --console-deactivated LIST   the same as the deactivated list (message 6)
//   --console-send-hex CODE HEX  one record with this code and payload
//   --console-token         hand the token to the console and wait (--timeout) for it to come
//                           back, printing the request sent in between
//   --console-serve MS      keep passing the token for MS milliseconds (0: until SIGTERM/SIGINT),
//                           printing the requests; a console that leaves is waited for again.
//                           A console's request 26 (sent first in each conversation) is answered
//                           with the latest console line and process lists sent before
//   --console-disconnect    drop the console's connection
//
// Request file: one item a line; blank lines and lines starting with '#' are skipped.
//   version= type= code= terminal-id= terminal-number= nid= reference= company=   header
//   field=TEXT        adds a field to the current request
//   replies=N         replies awaited after each send
//   send              sends the current request, awaits the replies, clears the fields
//   sleep=MS          pause;   control=CODE   as --control
//
// A request step waits for the replies to that request: the same terminal id, terminal number,
// NID and reference word. Any other reply that arrives meanwhile is printed as "unmatched reply"
// and not counted. A reply that does not decipher to a sane header (the module keys with another
// key file or key variable value) ends the program with "keys differ" and exit code 1. While it
// waits, the simulator takes the module's operator messages ("tmp/arq_NNNN.msg") off the tree
// and prints them, as the core does.
//
// Output (stdout, one event a line; replies as a block):
//   ready output=<name> input=<name>
//   control 4096 received | control 8192 sent | control 4096 sent | control 8192 received
//   sent length=<n> type=<n> code=<n>
//   reply prefix=<terminal number> length=<n>
//     header version=<n> result=<n> code=<n> terminal-id="<t>" terminal-number="<t>" nid=<n> reference=<n> company="<t>" variable-length=<n>
//     item tag=<c> length=<n> data="<text>"          (bytes outside printable ASCII as \xNN)
//     answer code="<cc>" text="<text>" [reference="<host reference>"] [authorisation="<a>"]
//            [date="<mmdd>" nsu="<nsu>"]              (the awaited reply in short; one line)
//   unmatched reply prefix=<n> length=<n>            (then its header and items, as above)
//   undecipherable reply length=<n>: keys differ ...
//   operator-message module="<name>" text="<text>" | operator-message malformed file=<file>
//   discarded malformed | discarded too-long | queue dropped | company written <path>
//   console ready pipe=<name> | console connected | console token received
//   console sent code=<n> length=<n> | console sent process-list code=<n> count=<n>
//   console request code=<n> value=<v> | console record code=<n> length=<n> data="<bytes>"
//   console disconnected
// Errors go to stderr, prefixed "tarvo_core_sim: ".
//
// Exit codes: 0 done; 1 usage or set-up error (key file, key variable, queue creation, keys that
// differ from the module's);
// 2 time-out (module queue, control message or reply not there in time); 3 queue failure;
// 4 interrupted: SIGINT (Ctrl-C) or SIGTERM came before the steps were done ("interrupted (SIGINT)
// while waiting for a reply"). Only --listen 0 and --console-serve 0, which run until such a
// signal, end with 0 on it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "console_sim.h"
#include "conversa_pipe.h"
#include "core_sim.h"
#include "core_sim_help.h"
#include "sim_common.h"

using simcommon::Out;
using simcommon::ParseLong;

namespace {

enum ExitCode { kExitOk = 0, kExitUsage = 1, kExitTimeout = 2, kExitQueue = 3, kExitInterrupted = 4 };

coresim::CoreSim* g_sim = nullptr;
coresim::ConsoleSim* g_console = nullptr;
// The stop signal that came (SIGTERM, SIGINT), 0 before one: it ends the run after the step it
// cut short.
volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int sig)
{
    g_stopSignal = sig;
    if (g_sim) g_sim->Interrupt();
    if (g_console) g_console->Interrupt();
}

// A pause that a stop signal cuts short.
void Pause(long ms)
{
    constexpr long kSliceMs = 50;
    const int64_t deadline = simcommon::NowMs() + ms;
    while (!g_stopSignal) {
        const int left = simcommon::LeftMs(deadline, int(kSliceMs));
        if (left == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(left));
    }
}

void Error(const std::string& text)
{
    std::fprintf(stderr, "tarvo_core_sim: %s\n", text.c_str());
    std::fflush(stderr);
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out)
{
    out->clear();
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        const long v = std::strtol(pair, &end, 16);
        if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

class Runner {
public:
    Runner()
    {
        g_sim = &sim_;
        g_console = &console_;
        header_.company = coresim::kDefaultProgramCompany;
    }
    ~Runner()
    {
        g_sim = nullptr;
        g_console = nullptr;
    }
    int Run(int argc, char** argv);

private:
    int Fail(int code, const std::string& text)
    {
        Error(text);
        return code;
    }
    // A stop signal cut a wait short: the run ends there, said as such.
    int Interrupted(const std::string& during)
    {
        const char* name = g_stopSignal == SIGTERM ? "SIGTERM" : "SIGINT";
        return Fail(kExitInterrupted, std::string("interrupted (") + name + ") while " + during);
    }
    // What a reported event was to the step that waits.
    enum class Seen { Other, Awaited, Unmatched, KeysDiffer };
    int Ready();
    int SendAndAwait(const std::vector<uint8_t>& request, int replies);
    int AwaitReply(const std::vector<uint8_t>* request);
    int AwaitEvent(long timeoutMs, const std::function<bool(const coresim::Event&, Seen)>& done, const char* missing,
                   const char* awaited, const std::vector<uint8_t>* request = nullptr, const char* notice = nullptr);
    int Control(long code);
    int Listen(long ms);
    int RequestFile(const std::string& path);
    Seen ReportEvent(const coresim::Event& ev, const std::vector<uint8_t>* request = nullptr);
    void TakeOperatorMessages();
    bool SetHeader(const std::string& key, const std::string& value);
    std::vector<uint8_t> TakeRequest(const std::vector<std::string>& leading = {});
    int ConsoleReady();
    int ConsoleAccept();
    int ConsoleToken();
    int ConsoleServe(long ms);
    int ConsoleFailure(NV_RESULT rc, const std::string& what);
    void ConsoleRecords(const std::vector<coresim::ConsoleRecord>& records);
    int SendConsoleLine(const std::string& flag, int32_t code, const std::string& text);
    int SendConsoleList(const std::string& flag, int32_t code, const std::vector<coresim::ConsoleProcess>& list);

    coresim::CoreSim sim_;
    coresim::ConsoleSim console_;
    bool consoleCreated_ = false;
    coresim::Config config_;
    bool moduleGiven_ = false;
    bool ready_ = false;
    bool waitOpen_ = true;
    long timeoutMs_ = coresim::kDefaultReplyWaitMs;
    long openTimeoutMs_ = 30000;
    long replies_ = 1;
    coresim::RequestHeader header_;
    std::vector<std::string> fields_;
    std::string card_, amount_, expiry_, track2_, installments_ = "00", fee_, pinBlock_;
    std::string lastZ_;   // the 'Z' item of the last reply that had one (MMDD, NSU, module)
    std::string lastAuthorisation_;  // the authorisation code of the last reply that had one
    uint8_t lastCode_ = 0;
    bool bank_ = false;          // the bank module's request layouts (--family)
    bool familyGiven_ = false;
    int Confirm(uint8_t type);
    int Transaction(uint8_t code, const std::vector<std::string>& leading);
    int Undo();
    std::string Track() const;
    coresim::CompanyRecord company_;
    // What the console was last sent, for a console that asks again (request 26).
    std::string lastLine_;
    // What the console connected now has already been sent: asked again, it gets only what it missed.
    bool lineSentToThisConsole_ = false;
    bool listsSentToThisConsole_ = false;
    std::vector<std::pair<int32_t, std::vector<coresim::ConsoleProcess>>> lastLists_;
};

bool Runner::SetHeader(const std::string& key, const std::string& value)
{
    long v = 0;
    if (key == "version" && ParseLong(value, 0, 0xFFFF, &v)) header_.version = uint16_t(v);
    else if (key == "type" && ParseLong(value, 0, 255, &v)) header_.type = uint8_t(v);
    else if (key == "code" && ParseLong(value, 0, 255, &v)) header_.code = uint8_t(v);
    else if (key == "nid" && ParseLong(value, 0, 255, &v)) header_.nid = uint8_t(v);
    else if (key == "reference" && ParseLong(value, 0, 0xFFFF, &v)) header_.reference = uint16_t(v);
    else if (key == "terminal-id") header_.terminalId = value;
    else if (key == "terminal-number") header_.terminalNumber = value;
    else if (key == "company") header_.company = value;
    else return false;
    return true;
}

std::vector<uint8_t> Runner::TakeRequest(const std::vector<std::string>& leading)
{
    std::vector<std::string> fields = leading;
    fields.insert(fields.end(), fields_.begin(), fields_.end());
    fields_.clear();
    return coresim::BuildRequest(header_, fields);
}

Runner::Seen Runner::ReportEvent(const coresim::Event& ev, const std::vector<uint8_t>* request)
{
    switch (ev.kind) {
    case coresim::EventKind::ControlOpen:
        Out("control 4096 received\n");
        if (config_.answerControl && sim_.HasModuleQueue()) Out("control 8192 sent\n");
        break;
    case coresim::EventKind::ControlAnswer: Out("control 8192 received\n"); break;
    case coresim::EventKind::Malformed: Out("discarded malformed\n"); break;
    case coresim::EventKind::TooLong: Out("discarded too-long\n"); break;
    case coresim::EventKind::Reply: {
        coresim::DecodedReply reply;
        coresim::DecodeReply(ev.data.data(), ev.data.size(), &reply);
        if (!coresim::IsSaneReply(reply)) {
            Out("undecipherable reply length=" + std::to_string(ev.data.size()) + ": " + simcommon::KeysDifferText() + "\n");
            return Seen::KeysDiffer;
        }
        if (request && !coresim::ReplyMatches(reply, *request)) {
            Out("unmatched " + coresim::FormatReply(reply));
            return Seen::Unmatched;
        }
        Out(coresim::FormatReply(reply));
        const coresim::ReplySummary summary = coresim::SummarizeReply(reply);
        Out(coresim::FormatReplySummary(summary));
        for (const coresim::ReplyItem& item : reply.items)
            if (item.tag == 'Z' && item.data.size() >= 10) lastZ_ = item.data;
        if (!summary.authorisation.empty()) lastAuthorisation_ = summary.authorisation;
        return Seen::Awaited;
    }
    }
    return Seen::Other;
}

void Runner::TakeOperatorMessages()
{
    for (const coresim::OperatorMessage& m : coresim::TakeOperatorMessages()) Out(coresim::FormatOperatorMessage(m));
}

// Reports every event (replies as answers to request, when given) until done says so; between
// waits of at most kOperatorPollMs the module's operator messages are taken. timeoutMs < 0: until
// interrupted. A reply that does not decipher ends the wait with exit code 1. A stop signal ends
// a wait for something (awaited) as "interrupted", one without (--listen) as done. A notice, when
// given, goes to the standard error once the wait has lasted a few seconds.
int Runner::AwaitEvent(long timeoutMs, const std::function<bool(const coresim::Event&, Seen)>& done, const char* missing,
                       const char* awaited, const std::vector<uint8_t>* request, const char* notice)
{
    constexpr int kOperatorPollMs = 250;
    const int64_t started = simcommon::NowMs();
    const int64_t deadline = timeoutMs < 0 ? -1 : started + timeoutMs;
    for (;;) {
        if (notice && simcommon::NowMs() - started >= simcommon::kWaitNoticeMs) {
            Error(notice);
            notice = nullptr;
        }
        TakeOperatorMessages();
        const int left = simcommon::LeftMs(deadline, kOperatorPollMs);
        coresim::Event ev;
        const NV_RESULT rc = sim_.Receive(&ev, left);
        if (rc == NV_ETIMEDOUT && (deadline < 0 || simcommon::LeftMs(deadline, kOperatorPollMs) > 0)) continue;
        if (rc == NV_EINTR && awaited) {
            TakeOperatorMessages();
            return Interrupted(std::string("waiting for ") + awaited);
        }
        if (rc == NV_ETIMEDOUT || rc == NV_EINTR) {
            TakeOperatorMessages();
            return missing ? Fail(kExitTimeout, missing) : kExitOk;
        }
        if (rc != NV_OK) return Fail(kExitQueue, "queue read failed: result " + std::to_string(rc));
        const Seen seen = ReportEvent(ev, request);
        if (seen == Seen::KeysDiffer)
            return Fail(kExitUsage, "a reply did not decipher to a sane header: " + simcommon::KeysDifferText());
        if (done(ev, seen)) {
            TakeOperatorMessages();
            return kExitOk;
        }
    }
}

int Runner::Ready()
{
    if (ready_) return kExitOk;
    if (!moduleGiven_) return Fail(kExitUsage, "--module is required before the first queue step");
    std::string why;
    NV_RESULT rc = sim_.Start(config_, &why);
    if (rc != NV_OK) return Fail(kExitUsage, why);
    // A module that is not running: said after a few seconds (what is awaited and what to start),
    // then waited for to the end of the wait.
    const std::string input = sim_.InputQueueName();
    const std::string start = simcommon::ModuleProgramText(config_.moduleId) + " on the installation " +
                              simcommon::CurrentDirectory() + ", the tree's environment loaded";
    const long first = std::min<long>(openTimeoutMs_, simcommon::kWaitNoticeMs);
    rc = sim_.OpenModuleQueue(int(first));
    const bool told = rc == NV_ETIMEDOUT && openTimeoutMs_ > first;
    if (told) {
        Error("waiting for the module: its queue " + input + " is not open yet; start " + start);
        rc = sim_.OpenModuleQueue(int(openTimeoutMs_ - first));
    }
    if (rc == NV_EINTR) return Interrupted("waiting for the module's queue " + input);
    if (rc == NV_ETIMEDOUT)
        return Fail(kExitTimeout, "module queue " + input + " did not appear in " + std::to_string(openTimeoutMs_) +
                                      " ms: start " + start + " (--open-timeout waits longer)");
    if (rc != NV_OK) return Fail(kExitQueue, "cannot open " + input + ": result " + std::to_string(rc));
    if (told) Error("the module's queue " + input + " is open: going on");
    Out(std::string("ready output=") + sim_.OutputQueueName() + " input=" + input + "\n");
    ready_ = true;
    if (waitOpen_ && !config_.legacy)
        // A module sends its 4096 once, at its start: one that already ran sent it to the core of
        // that time, so a wait past a few seconds is said with the way out.
        return AwaitEvent(
            openTimeoutMs_, [](const coresim::Event& ev, Seen) { return ev.kind == coresim::EventKind::ControlOpen; },
            "no control message 4096 from the module (a module already running sent it at its start: give "
            "--no-wait-open)",
            "the module's control message 4096", nullptr,
            "waiting for the module's control message 4096, which it sends once at its start; a module that was "
            "already running sent it before: give --no-wait-open, or start the module again");
    return kExitOk;
}

// With a request, the module's registrations (code 254) that come in between are printed but are
// no reply to it; without one, any reply is awaited.
int Runner::AwaitReply(const std::vector<uint8_t>* request)
{
    return AwaitEvent(
        timeoutMs_,
        [request](const coresim::Event& ev, Seen seen) {
            const bool registration = ev.data.size() > 5 && ev.data[5] == 254;
            return seen == Seen::Awaited && !(request && registration);
        },
        "no reply in time", "a reply", request);
}

int Runner::SendAndAwait(const std::vector<uint8_t>& request, int replies)
{
    if (int rc = Ready()) return rc;
    const NV_RESULT sent = sim_.SendRequest(request.data(), request.size());
    if (sent != NV_OK) return Fail(kExitQueue, "request not written: result " + std::to_string(sent));
    Out("sent length=" + std::to_string(request.size()) + " type=" + std::to_string(request.size() > 2 ? request[2] : 0) +
        " code=" + std::to_string(request.size() > 3 ? request[3] : 0) + "\n");
    for (int i = 0; i < replies; ++i)
        if (int rc = AwaitReply(&request)) return rc;
    return kExitOk;
}

int Runner::Confirm(uint8_t type)
{
    if (lastZ_.size() < 10) return Fail(kExitUsage, "no reply with a 'Z' item to confirm");
    if (int rc = Ready()) return rc;
    coresim::RequestHeader h = header_;
    h.type = type;
    h.code = lastCode_ ? lastCode_ : header_.code;
    std::vector<uint8_t> m = coresim::BuildRequest(h, {});
    m.insert(m.end(), lastZ_.begin(), lastZ_.begin() + 10);
    m[28] = 10;
    m[29] = 0;
    const NV_RESULT sent = sim_.SendRequest(m.data(), m.size());
    if (sent != NV_OK) return Fail(kExitQueue, "request not written: result " + std::to_string(sent));
    Out("sent length=" + std::to_string(m.size()) + " type=" + std::to_string(type) + " code=" + std::to_string(h.code) +
        " date=" + lastZ_.substr(0, 4) + " nsu=" + lastZ_.substr(4, 6) + "\n");
    return kExitOk;
}

// The card data of the swiped steps: --track2, else PAN=YYMM101 from --card and --expiry.
std::string Runner::Track() const
{
    if (!track2_.empty()) return track2_;
    return card_ + "=" + expiry_.substr(2, 2) + expiry_.substr(0, 2) + "101";
}

// A transaction request (type 1) of this code: the leading fields, then the --field texts; then
// its replies. The step becomes the one a later --confirm or --undo refers to.
int Runner::Transaction(uint8_t code, const std::vector<std::string>& leading)
{
    header_.type = 1;
    header_.code = code;
    lastCode_ = code;
    return SendAndAwait(TakeRequest(leading), int(replies_));
}

// The terminal undoes its last request: the same header (transaction code of the last request)
// with message type 2 and the NID plus one, no fields; the module answers it (the Corvanet
// modules with a bare reply when the sale stood, the bank module with "Desfaz. recebido").
int Runner::Undo()
{
    coresim::RequestHeader h = header_;
    h.type = 2;
    h.code = lastCode_ ? lastCode_ : header_.code;
    h.nid = uint8_t(header_.nid + 1);
    return SendAndAwait(coresim::BuildRequest(h, {}), int(replies_));
}

int Runner::Control(long code)
{
    if (code != long(kPosControlOpen) && code != long(kPosControlOpenAnswer)) return Fail(kExitUsage, "control codes are 4096 and 8192");
    if (int rc = Ready()) return rc;
    const NV_RESULT sent = sim_.SendControl(int(code));
    if (sent != NV_OK) return Fail(kExitQueue, "control message not written: result " + std::to_string(sent));
    Out("control " + std::to_string(code) + " sent\n");
    if (code != long(kPosControlOpen)) return kExitOk;
    return AwaitEvent(
        timeoutMs_, [](const coresim::Event& ev, Seen) { return ev.kind == coresim::EventKind::ControlAnswer; },
        "no control message 8192 from the module", "the module's control message 8192");
}

int Runner::Listen(long ms)
{
    if (int rc = Ready()) return rc;
    return AwaitEvent(ms > 0 ? ms : -1, [](const coresim::Event&, Seen) { return false; }, nullptr,
                      ms > 0 ? "the end of --listen" : nullptr);
}

int Runner::RequestFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) return Fail(kExitUsage, "cannot read " + path);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        long v = 0;
        int rc = kExitOk;
        if (key == "send" && eq == std::string::npos) {
            rc = SendAndAwait(TakeRequest(), int(replies_));
        } else if (key == "field") {
            fields_.push_back(value);
        } else if (key == "replies" && ParseLong(value, 0, 1000, &v)) {
            replies_ = v;
        } else if (key == "sleep" && ParseLong(value, 0, 3600000, &v)) {
            Pause(v);
        } else if (key == "control" && ParseLong(value, 0, 65535, &v)) {
            rc = Control(v);
        } else if (eq == std::string::npos || !SetHeader(key, value)) {
            return Fail(kExitUsage, path + ":" + std::to_string(number) + ": not understood");
        }
        if (rc) return rc;
    }
    return kExitOk;
}

bool ParseProcessList(const std::string& text, std::vector<coresim::ConsoleProcess>* out)
{
    out->clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        const size_t colon = item.find(':');
        long number = 0;
        if (colon == std::string::npos || !ParseLong(item.substr(0, colon), 0, 999, &number)) return false;
        out->push_back(coresim::ConsoleProcess{int(number), item.substr(colon + 1)});
        start = end + 1;
    }
    return true;
}

int Runner::ConsoleFailure(NV_RESULT rc, const std::string& what)
{
    if (rc == NV_EINTR) return Interrupted("waiting for the console (" + what + ")");
    if (rc == NV_ETIMEDOUT) return Fail(kExitTimeout, what + ": no answer from the console in time");
    if (rc == NV_EPIPE) return Fail(kExitQueue, what + ": the console has gone");
    return Fail(kExitQueue, what + ": result " + std::to_string(rc));
}

void Runner::ConsoleRecords(const std::vector<coresim::ConsoleRecord>& records)
{
    for (const coresim::ConsoleRecord& r : records) {
        Out("console " + coresim::FormatConsoleRecord(r) + "\n");
        long value = 0;
        if (r.code != conversa::kReqListas || !coresim::ParseRequestValue(r.payload, &value)) continue;
        // A console that was restarted asks for what it missed: the latest line and the lists,
        // unless this conversation has already carried them (a line would show twice, and lists
        // sent again rebuild the panels and forget what the lines since then said).
        if (!lastLine_.empty() && !lineSentToThisConsole_)
            SendConsoleLine("console line", conversa::kMsgLinhaConsole, lastLine_);
        if (listsSentToThisConsole_) continue;
        const auto lists = lastLists_;
        for (const auto& [code, list] : lists) SendConsoleList("console list", code, list);
    }
}

int Runner::SendConsoleLine(const std::string& flag, int32_t code, const std::string& text)
{
    const NV_RESULT sent = console_.SendTexts(code, text);
    if (sent != NV_OK) return ConsoleFailure(sent, flag);
    if (code == conversa::kMsgLinhaConsole) {
        lastLine_ = text;
        lineSentToThisConsole_ = true;
    }
    Out("console sent code=" + std::to_string(code) + " length=" + std::to_string(text.size() + 1) + "\n");
    return kExitOk;
}

int Runner::SendConsoleList(const std::string& flag, int32_t code, const std::vector<coresim::ConsoleProcess>& list)
{
    const NV_RESULT sent = console_.SendProcessList(code, list);
    if (sent != NV_OK) return ConsoleFailure(sent, flag);
    bool replaced = false;
    for (auto& [kept, processes] : lastLists_) {
        if (kept != code) continue;
        processes = list;
        replaced = true;
    }
    if (!replaced) lastLists_.push_back({code, list});
    listsSentToThisConsole_ = true;
    Out("console sent process-list code=" + std::to_string(code) + " count=" + std::to_string(list.size()) + "\n");
    return kExitOk;
}

int Runner::ConsoleReady()
{
    if (consoleCreated_) return kExitOk;
    const NV_RESULT rc = console_.Create();
    if (rc != NV_OK) {
        char cwd[4096];
        const std::string dir = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + conversa::kSubdiretorioEndpoints;
        const std::string pipe = std::string(conversa::kNomePipe) + " in " + dir;
        if (rc == NV_EADDRINUSE)
            return Fail(kExitUsage, "the console pipe " + pipe +
                                        " is held by another server (the core or another tarvo_core_sim): stop it "
                                        "first, or give this one another installation with --base");
        return Fail(kExitUsage, "cannot create the console pipe " + pipe + ": result " + std::to_string(rc) +
                                    " (the directory must be writable by this user; --base or TARVO_DIR names the "
                                    "installation)");
    }
    consoleCreated_ = true;
    Out(std::string("console ready pipe=") + conversa::kNomePipe + "\n");
    return kExitOk;
}

int Runner::ConsoleAccept()
{
    if (int rc = ConsoleReady()) return rc;
    NV_RESULT rc = console_.Accept(int(openTimeoutMs_));
    if (rc != NV_OK) return ConsoleFailure(rc, "console connection");
    Out("console connected\n");
    lineSentToThisConsole_ = listsSentToThisConsole_ = false;
    std::vector<coresim::ConsoleRecord> before;
    rc = console_.AwaitToken(int(timeoutMs_), &before);
    ConsoleRecords(before);
    if (rc != NV_OK) return ConsoleFailure(rc, "console token");
    Out("console token received\n");
    return kExitOk;
}

int Runner::ConsoleToken()
{
    if (!console_.Connected()) return Fail(kExitUsage, "no console connected (--console-accept first)");
    std::vector<coresim::ConsoleRecord> requests;
    const NV_RESULT rc = console_.PassToken(int(timeoutMs_), &requests);
    ConsoleRecords(requests);
    if (rc != NV_OK) return ConsoleFailure(rc, "console token");
    Out("console token received\n");
    return kExitOk;
}

int Runner::ConsoleServe(long ms)
{
    if (int rc = ConsoleReady()) return rc;
    const int64_t deadline = ms == 0 ? -1 : simcommon::NowMs() + ms;
    auto left = [&]() -> int { return deadline < 0 ? -1 : simcommon::LeftMs(deadline, 0x7FFFFFFF); };
    for (;;) {
        if (left() == 0) return kExitOk;
        if (!console_.Connected()) {
            NV_RESULT rc = console_.Accept(left());
            if (rc == NV_ETIMEDOUT || rc == NV_EINTR) return kExitOk;
            if (rc != NV_OK) return ConsoleFailure(rc, "console connection");
            Out("console connected\n");
            lineSentToThisConsole_ = listsSentToThisConsole_ = false;
        }
        std::vector<coresim::ConsoleRecord> requests;
        const int wait = left();
        const NV_RESULT rc = console_.PassToken(wait < 0 || wait > int(timeoutMs_) ? int(timeoutMs_) : wait, &requests);
        ConsoleRecords(requests);
        if (rc == NV_EPIPE) {
            console_.Disconnect();
            Out("console disconnected\n");
            continue;
        }
        if (rc == NV_ETIMEDOUT || rc == NV_EINTR) {
            if (left() == 0 || rc == NV_EINTR) return kExitOk;
            return ConsoleFailure(rc, "console token");
        }
        if (rc != NV_OK) return ConsoleFailure(rc, "console token");
        if (!requests.empty()) Out("console token received\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int Runner::Run(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* envBase = std::getenv(kBaseDirEnv);
    std::string base = envBase && *envBase ? envBase : kDefaultBaseDir;
    bool baseSet = false;
    auto enterBase = [&]() -> int {
        if (baseSet) return kExitOk;
        if (chdir(base.c_str()) != 0) return Fail(kExitUsage, "cannot enter base directory " + base + ": " + std::strerror(errno));
        baseSet = true;
        return kExitOk;
    };
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        Out(coresim::CoreSimHelp());
        return args.empty() ? kExitUsage : kExitOk;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only what the help lists is taken (core_sim_help.cpp).
        if (!coresim::FindCoreSimItem(a)) return Fail(kExitUsage, "unknown argument " + a + " (--help lists them)");
        auto value = [&](std::string* out) { return simcommon::NextArg(args, &i, out); };
        auto number = [&](long min, long max, long* out) { return simcommon::NextNumber(args, &i, min, max, out); };
        std::string text;
        long v = 0;
        int rc = kExitOk;
        bool untilSignal = false;  // --listen 0, --console-serve 0
        if (a == "--module") {
            if (!number(0, kPosQueueMaxModuleId, &v)) return Fail(kExitUsage, "--module needs an id from 0 to 1679615");
            if (ready_) return Fail(kExitUsage, "--module must come before the first queue step");
            config_.moduleId = int(v);
            company_.moduleId = int(v);
            moduleGiven_ = true;
            if (!familyGiven_) bank_ = v == 21;
        } else if (a == "--base") {
            if (!value(&base) || baseSet) return Fail(kExitUsage, "--base needs a directory and comes before the steps");
        } else if (a == "--key-file") {
            if (!value(&config_.keyFile)) return Fail(kExitUsage, "--key-file needs a path");
        } else if (a == "--legacy") {
            config_.legacy = true;
        } else if (a == "--timeout") {
            if (!number(0, 86400000, &timeoutMs_)) return Fail(kExitUsage, "--timeout needs milliseconds");
        } else if (a == "--open-timeout") {
            if (!number(0, 86400000, &openTimeoutMs_)) return Fail(kExitUsage, "--open-timeout needs milliseconds");
        } else if (a == "--no-wait-open") {
            waitOpen_ = false;
        } else if (a == "--no-answer") {
            config_.answerControl = false;
        } else if (a == "--replies") {
            if (!number(0, 1000, &replies_)) return Fail(kExitUsage, "--replies needs a count");
        } else if (a == "--version" || a == "--type" || a == "--code" || a == "--terminal-id" || a == "--terminal-number" ||
                   a == "--nid" || a == "--reference" || a == "--company") {
            if (!value(&text) || !SetHeader(a.substr(2), text)) return Fail(kExitUsage, a + " needs a valid value");
        } else if (a == "--field") {
            if (!value(&text)) return Fail(kExitUsage, "--field needs a text");
            fields_.push_back(text);
        } else if (a == "--card") {
            if (!value(&card_)) return Fail(kExitUsage, "--card needs a number");
        } else if (a == "--amount") {
            if (!value(&amount_)) return Fail(kExitUsage, "--amount needs cents");
        } else if (a == "--expiry") {
            if (!value(&expiry_)) return Fail(kExitUsage, "--expiry needs MMYY");
        } else if (a == "--track2") {
            if (!value(&track2_)) return Fail(kExitUsage, "--track2 needs a text");
        } else if (a == "--installments") {
            if (!value(&installments_)) return Fail(kExitUsage, "--installments needs a number");
        } else if (a == "--fee") {
            if (!value(&fee_)) return Fail(kExitUsage, "--fee needs cents");
        } else if (a == "--pin-block") {
            if (!value(&pinBlock_)) return Fail(kExitUsage, "--pin-block needs a text");
        } else if (a == "--family") {
            if (!value(&text) || (text != "corvanet" && text != "bank"))
                return Fail(kExitUsage, "--family needs corvanet or bank");
            bank_ = text == "bank";
            familyGiven_ = true;
        } else if (a == "--answer-timeout") {
            if (!number(0, 65535, &v)) return Fail(kExitUsage, "--answer-timeout needs seconds");
            company_.answerTimeout = uint16_t(v);
        } else if (a == "--block") {
            if (!value(&company_.moduleBlock)) return Fail(kExitUsage, "--block needs a text");
        } else if (a == "--pre-dated") {
            if (!value(&company_.preDatedLimit)) return Fail(kExitUsage, "--pre-dated needs a text");
        } else if (a == "--open-terminal" || a == "--close-terminal") {
            if ((rc = enterBase())) return rc;
            header_.type = 1;
            header_.code = a == "--open-terminal" ? 1 : 2;
            rc = SendAndAwait(TakeRequest(), int(replies_));
        } else if (a == "--credit" || a == "--credit-typed") {
            const bool typed = a == "--credit-typed";
            if (amount_.empty() || (typed && (card_.empty() || expiry_.empty())) ||
                (!typed && track2_.empty() && (card_.empty() || expiry_.size() != 4)))
                return Fail(kExitUsage, a + " needs --amount and the card (--card and --expiry, or --track2) first");
            if ((rc = enterBase())) return rc;
            header_.type = 1;
            header_.code = typed ? 50 : 48;
            lastCode_ = header_.code;
            std::vector<std::string> leading;
            if (typed) {
                leading = {card_, amount_, expiry_, installments_, fee_};
            } else {
                const std::string track = !track2_.empty() ? track2_ : card_ + "=" + expiry_.substr(2, 2) + expiry_.substr(0, 2) + "101";
                leading = {amount_, track, installments_, fee_, pinBlock_};
            }
            rc = SendAndAwait(TakeRequest(leading), int(replies_));
        } else if (a == "--debit" || a == "--preauth" || a == "--capture") {
            if (amount_.empty() || (track2_.empty() && (card_.empty() || expiry_.size() != 4)))
                return Fail(kExitUsage, a + " needs --amount and the card (--card and --expiry, or --track2) first");
            std::vector<std::string> leading;
            if (a == "--debit") {
                leading = {amount_, Track(), pinBlock_};
                if (!bank_) leading.push_back("");
            } else if (a == "--preauth") {
                leading = {"0", Track(), "", amount_, pinBlock_};
                if (!bank_) leading.push_back("");
            } else if (!bank_) {
                leading = {"3", Track(), "", amount_, pinBlock_, "", "", "", "", "", installments_};
            } else {
                // The bank module finds the pre-authorisation by its NSU, date and authorisation.
                if (lastZ_.size() < 10 || lastAuthorisation_.empty())
                    return Fail(kExitUsage, "--capture needs a reply with the pre-authorisation's 'Z' item and authorisation first");
                const std::string ddmm = lastZ_.substr(2, 2) + lastZ_.substr(0, 2);
                leading = {"3", Track(), "", amount_, pinBlock_, ddmm, lastAuthorisation_, lastZ_.substr(4, 6), "", "1"};
            }
            if ((rc = enterBase())) return rc;
            rc = Transaction(a == "--debit" ? 32 : 18, leading);
        } else if (a == "--cancel") {
            if (lastZ_.size() < 10) return Fail(kExitUsage, "--cancel needs a reply with a 'Z' item (or --last-z) first");
            if (bank_ && amount_.empty()) return Fail(kExitUsage, "--cancel needs --amount (the sale's) for the bank module");
            std::string reference = lastZ_.substr(0, 10);
            char module[8];
            std::snprintf(module, sizeof module, "%02d", config_.moduleId % 100);
            reference += lastZ_.size() >= 12 ? lastZ_.substr(10, 2) : std::string(module);
            std::vector<std::string> leading = {reference};
            if (bank_) {
                if (track2_.empty() && (card_.empty() || expiry_.size() != 4))
                    return Fail(kExitUsage, "--cancel needs the sale's card (--card and --expiry, or --track2) for the bank module");
                // The bank module's credit cancellation (54): card, amount, the sale's NSU, 0x04 and
                // its date DDMM.
                leading = {Track(), amount_, lastZ_.substr(4, 6) + "\x04" + lastZ_.substr(2, 2) + lastZ_.substr(0, 2)};
            }
            if ((rc = enterBase())) return rc;
            rc = Transaction(bank_ ? 54 : 58, leading);
        } else if (a == "--undo") {
            if ((rc = enterBase())) return rc;
            rc = Undo();
        } else if (a == "--last-z") {
            // A reply a run before this one received: the next --confirm confirms it.
            if (!value(&text) || text.size() < 10) return Fail(kExitUsage, "--last-z needs MMDD and the NSU");
            lastZ_ = text;
            lastCode_ = header_.code;
        } else if (a == "--confirm" || a == "--not-confirm" || a == "--pending-confirm" || a == "--pending-not-confirm") {
            if ((rc = enterBase())) return rc;
            rc = Confirm(a == "--confirm" ? 128 : a == "--not-confirm" ? 129 : a == "--pending-confirm" ? 134 : 135);
        } else if (a == "--send") {
            if ((rc = enterBase())) return rc;
            lastCode_ = header_.code;  // a later --confirm confirms this request
            rc = SendAndAwait(TakeRequest(), int(replies_));
        } else if (a == "--request-file") {
            if (!value(&text)) return Fail(kExitUsage, "--request-file needs a path");
            // A relative path names a file of the caller's directory, not of the base directory.
            if (!text.empty() && text[0] != '/') {
                char cwd[4096];
                if (!baseSet && getcwd(cwd, sizeof cwd)) text = std::string(cwd) + "/" + text;
            }
            if ((rc = enterBase())) return rc;
            rc = RequestFile(text);
        } else if (a == "--send-hex" || a == "--send-plain-hex") {
            std::vector<uint8_t> bytes;
            if (!value(&text) || !ParseHex(text, &bytes)) return Fail(kExitUsage, a + " needs hexadecimal bytes");
            if ((rc = enterBase()) || (rc = Ready())) return rc;
            const NV_RESULT sent = a == "--send-hex" ? sim_.SendRequest(bytes.data(), bytes.size())
                                                     : sim_.SendPlain(bytes.data(), bytes.size());
            if (sent != NV_OK) return Fail(kExitQueue, "request not written: result " + std::to_string(sent));
            Out("sent length=" + std::to_string(bytes.size()) + " type=" + std::to_string(bytes.size() > 2 ? bytes[2] : 0) +
                " code=" + std::to_string(bytes.size() > 3 ? bytes[3] : 0) + "\n");
        } else if (a == "--control") {
            if (!number(0, 65535, &v)) return Fail(kExitUsage, "--control needs a code");
            if ((rc = enterBase())) return rc;
            rc = Control(v);
        } else if (a == "--expect-reply") {
            if ((rc = enterBase()) || (rc = Ready())) return rc;
            rc = AwaitReply(nullptr);
        } else if (a == "--listen") {
            if (!number(0, 86400000, &v)) return Fail(kExitUsage, "--listen needs milliseconds");
            if ((rc = enterBase())) return rc;
            rc = Listen(v);
            untilSignal = v == 0;
        } else if (a == "--operator-messages") {
            if ((rc = enterBase())) return rc;
            TakeOperatorMessages();
        } else if (a == "--sleep") {
            if (!number(0, 86400000, &v)) return Fail(kExitUsage, "--sleep needs milliseconds");
            Pause(v);
        } else if (a == "--drop-queue") {
            if ((rc = enterBase()) || (rc = Ready())) return rc;
            sim_.CloseOutputQueue();
            Out("queue dropped\n");
        } else if (a == "--write-company") {
            if (!value(&company_.code)) return Fail(kExitUsage, "--write-company needs a company code");
            if ((rc = enterBase())) return rc;
            const NV_RESULT w = coresim::WriteCompanyRecord(company_);
            if (w != NV_OK) return Fail(kExitUsage, "cannot write the company record of " + company_.code + ": result " + std::to_string(w));
            Out("company written config/" + company_.code + ".cnf\n");
        } else if (a == "--console-accept") {
            if ((rc = enterBase())) return rc;
            rc = ConsoleAccept();
        } else if (a == "--console-line" || a == "--console-message") {
            if (!value(&text)) return Fail(kExitUsage, a + " needs a text");
            if (!console_.Connected()) return Fail(kExitUsage, "no console connected (--console-accept first)");
            const int32_t code = a == "--console-line" ? conversa::kMsgLinhaConsole : conversa::kMsgOperador;
            rc = SendConsoleLine(a, code, text);
        } else if (a == "--console-running" || a == "--console-deactivated") {
            std::vector<coresim::ConsoleProcess> list;
            if (!value(&text) || !ParseProcessList(text, &list)) return Fail(kExitUsage, a + " needs NUMBER:NAME,...");
            if (!console_.Connected()) return Fail(kExitUsage, "no console connected (--console-accept first)");
            const int32_t code = a == "--console-running" ? conversa::kMsgProcessoAtivo : conversa::kMsgProcessoDesativado;
            rc = SendConsoleList(a, code, list);
        } else if (a == "--console-send-hex") {
            std::vector<uint8_t> bytes;
            if (!number(-2147483647L - 1, 2147483647L, &v) || !value(&text) || !ParseHex(text, &bytes))
                return Fail(kExitUsage, a + " needs a code and hexadecimal bytes");
            if (!console_.Connected()) return Fail(kExitUsage, "no console connected (--console-accept first)");
            const NV_RESULT sent = console_.Send(int32_t(v), bytes.data(), bytes.size());
            if (sent != NV_OK) return ConsoleFailure(sent, a);
            Out("console sent code=" + std::to_string(v) + " length=" + std::to_string(bytes.size()) + "\n");
        } else if (a == "--console-token") {
            rc = ConsoleToken();
        } else if (a == "--console-serve") {
            if (!number(0, 86400000, &v)) return Fail(kExitUsage, "--console-serve needs milliseconds");
            if ((rc = enterBase())) return rc;
            rc = ConsoleServe(v);
            untilSignal = v == 0;
        } else if (a == "--console-disconnect") {
            console_.Disconnect();
            Out("console disconnected\n");
        } else {
            return Fail(kExitUsage, "argument " + a + " is listed but not handled");
        }
        if (rc) return rc;
        // A stop signal ends the run: a step that runs until one is done, any other was cut short.
        if (g_stopSignal) return untilSignal ? kExitOk : Interrupted("running " + a);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    return simcommon::RunProgram<Runner>(argc, argv, OnStopSignal);
}
