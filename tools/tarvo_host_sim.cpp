// tarvo_host_sim - plays the communication driver and the acquirer's host for one network: creates
// the driver's queue, opens the module's queue, answers the control messages, reads the module's
// host-link frames and answers the ISO requests in them as a script says. For end-to-end tests
// and the demo (see tools/README.md).
//
// Usage:
//   tarvo_host_sim --network N [options] [--rule TEXT]... [--script FILE]
//
// --help prints every option, rule action and rule option on a line of its own
// (host_sim_help.cpp holds them; the parser takes no other option).
//
// The driver's queue "Tarvo/Drivers/TX-<n>" is created (the module writes its frames there), then
// the module's queue "Tarvo/Drivers/RX-<n>" is opened (retried until the module has created it)
// and the control message 4096 sent; <n> is the network in base 36. When an answer cannot be
// written (the module stopped or was restarted) the module's queue is opened again and the answer
// sent once more, so a module restarted under a running simulator gets its next answer.
//
// Options:
//   --network N          network, which is the module id (0 to 65535; required)
//   --base DIR           installation base directory, made current (default $TARVO_DIR, else
//                        /Tarvo); queues live in its tmp/ipc/
//   --key-file PATH      payload-cipher key file (default etc/ipccipher.key); the key value is
//                        read from the environment variable that the file names, as the module does
//   --scramblers PATH    host scrambler constants (default etc/scramblers.key; needed only for
//                        scrambled frames)
//   --rule TEXT          one rule (repeatable; the first that matches a request answers it)
//   --script FILE        rules from a file, one a line ('#' starts a comment line)
//   --tables FILE        tables for table loads: an approved 0800 with bit 48 "LG..." gets "LG",
//                        the file's version and 'S'; one with "INA..." the file's next block
//                        ('F' on the last); file format in tools/README.md
//   --no-new-tables      the sign-on answer says 'N' (no new tables) instead of 'S'
//   --default TEXT       what answers a request no rule matches: an action with its options
//                        ("approve", "decline 05", "silent", "late 3000", "twice"); default approve
//   --approve | --silent | --decline CODE | --late MS | --twice     short for --default
//   --frames N           end once N request frames were handled and their answers sent
//   --until MTI          end once the module has sent a request of this MTI (4 digits) and its
//                        answer, if any, went out (a confirmation: --until 0202)
//   --duration MS        end MS milliseconds after the start, the wait for the module's queue
//                        included (exit 2 when --frames or --until was not reached, or the
//                        module's queue did not appear)
//   --open-timeout MS    wait for the module's queue (default 30000)
//   --verbose            print every field of every request (card data masked)
//   --quiet              print only the ready line and errors (no line per frame)
//   --probe E:NSU:MMDD[:T[:REF]] once the module's queue is open, the host's own probe 0600
//                        about the transaction of establishment E (15 characters), NSU and date
//                        (and terminal T, which may be empty); with REF (1 to 9 digits) it also
//                        carries, as bit 127, the host reference the answer gave the
//                        transaction (the Corvanet modules answer a probe about a transaction
//                        they hold only when it matches); repeatable
//   --layout L0503|bank  the host layout of the module (default L0503); "bank" is the bank
//                        module's layout (no header, its own field table), whose requests are
//                        always printed field by field (card data masked); its company's
//                        sign-on (0800 with bit 70 "001") is approved with bit 62 holding a
//                        fresh session key and "00" (no changed tables) unless a rule of the
//                        command line or a script answers it first, or --silent is given
//
// Rule: "MTI ACTION [options]"
//   MTI       4 digits, or * for any request
//   ACTION    approve                answer with bit 39 "00"
//             decline CODE           answer with bit 39 CODE (2 letters or digits)
//             silent                 no answer
//             late MS                approve, MS milliseconds late
//             twice                  approve, two copies of the answer
//   options   late=MS copies=N twice times=N (uses, then the rule is spent) proc=NNNNNN (match the
//             processing code too) match=BIT:VALUE (match a field of the request too; %HH escapes)
//             set=BIT:VALUE (a field of the answer; %HH escapes) unset=BIT
//             kind=N (answer frame kind 0-127; default the request's) mti=NNNN (the answer's
//             MTI instead of the request's + 10, the rest of the answer as built for the
//             request) scramble | plain (answer
//             scrambled or not; default as the request came) probe | probe=MS (after the
//             answer, or after the request when silent, a probe 0600 about the transaction the
//             request names - for a reversal the original of bit 90 - MS milliseconds later)
//             probe-ref (that probe also carries the answer's host reference as bit 127)
// The answer: MTI + 10, the request's header and routing field, the request's bits 3, 4, 7, 11,
// 12, 13, 32, 41, 42, 49, 70 and 90, bit 39; approvals also bit 38 (0100, 0200, 0220, 9200),
// bit 127 (9-digit host reference) and a bit-62 receipt starting with 'F' (0100, 0200, 0220; not
// in the bank layout, where bit 62 comes only from set=). In the bank layout the confirmations
// 0202, 9202, 9002 and 9820 get no answer unless a rule names their MTI.
//
// Output (stdout, one event a line):
//   ready network=<n> receive=<queue> send=<queue>
//   control 4096 received | control 8192 sent | control 8192 received
//   frame kind=<k> scrambled=yes|no routing="<r>" length=<n> mti=<mti> fields=<bits>
//     field <bit> "<value>"                       (--verbose)
//   answer mti=<mti> code=<cc> kind=<k> scrambled=yes|no delay=<ms> copies=<n> rule="<rule>"
//   silent mti=<mti> rule="<rule>"
//   probe mti=0600 nsu=<nsu> date=<mmdd> establishment=<e> delay=<ms>
//   probe answer mti=0610 code=<cc> nsu=<bit 125> fields=<bits> meaning="<what cc says>"
//                        (the module's answer; not answered)
//   sent mti=<mti> length=<n>
//   discarded <reason>
//   discarded keys differ: ...   (a frame that does not decipher: another key file or key value;
//                                 also on stderr)
// Errors go to stderr, prefixed "tarvo_host_sim: ".
//
// A wait for the module's queue that lasts a few seconds is told on stderr ("waiting for the
// module: its host queue ... is not open yet; start ..."), its end once more ("... is open: going
// on").
//
// Exit codes: 0 done (or stopped by SIGTERM/SIGINT while serving without --frames or --until); 1
// usage or set-up error; 2 time-out (the module's queue did not appear, or --frames or --until not
// reached within --duration); 3 queue failure; 4 interrupted: SIGINT (Ctrl-C) or SIGTERM came
// while it waited for the module's queue, or for the frames of --frames or the request of --until
// ("interrupted (SIGINT) while waiting for the module's host queue Tarvo/Drivers/RX-5").
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_sim.h"
#include "host_sim_help.h"
#include "nv_crypto.h"
#include "nv_memory.h"
#include "server_core.h"
#include "sim_common.h"

using simcommon::Out;
using simcommon::ParseLong;
using simcommon::NowMs;

namespace {

enum ExitCode { kExitOk = 0, kExitUsage = 1, kExitTimeout = 2, kExitQueue = 3, kExitInterrupted = 4 };

hostsim::HostSim* g_sim = nullptr;
// The stop signal that came (SIGTERM, SIGINT), 0 before one.
volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int sig)
{
    g_stopSignal = sig;
    if (g_sim) g_sim->Interrupt();
}

// One line on stderr, prefixed with the program's name.
void Say(const std::string& text)
{
    std::fprintf(stderr, "tarvo_host_sim: %s\n", text.c_str());
    std::fflush(stderr);
}

int Fail(int code, const std::string& text)
{
    Say(text);
    return code;
}

// A stop signal cut a wait for something short: said as such, with its own exit code.
int Interrupted(const std::string& during)
{
    const char* name = g_stopSignal == SIGTERM ? "SIGTERM" : "SIGINT";
    return Fail(kExitInterrupted, std::string("interrupted (") + name + ") while " + during);
}

// Fields whose values are card data: printed masked.
bool IsSensitive(int bit, hostsim::Layout layout)
{
    if (layout == hostsim::Layout::Bank && bit == 122) return true;  // the card's security code
    return bit == 2 || bit == 35 || bit == 36 || bit == 45 || bit == 52 || bit == 55;
}

struct Scheduled {
    int64_t due;
    uint8_t kind;
    std::string routing;
    std::string iso;
    std::string mti;
};

class Runner {
public:
    Runner() { g_sim = &sim_; }
    ~Runner() { g_sim = nullptr; }
    int Run(int argc, char** argv);

private:
    int Serve(int64_t end);  // end: the NowMs() at which --duration ends the run, or -1
    void Handle(const hostsim::Event& ev);
    void SendDue(bool all);
    void ScheduleProbe(const hostsim::Answer& probe);

    hostsim::HostSim sim_;
    hostsim::Config config_;
    hostsim::Script script_;
    bool networkGiven_ = false;
    bool verbose_ = false;
    bool quiet_ = false;  // no line per frame (keeps a benchmark's host from waiting on its output)
    void Line(const std::string& text) const
    {
        if (!quiet_) Out(text);
    }
    hostsim::Layout layout_ = hostsim::Layout::L0503;
    long frames_ = 0;
    std::string untilMti_;  // --until: the MTI whose request ends the run
    bool untilSeen_ = false;
    long durationMs_ = 0;
    long openTimeoutMs_ = 30000;
    long handled_ = 0;
    std::vector<Scheduled> scheduled_;
    std::vector<hostsim::ProbeTarget> probes_;
    uint32_t probeTrace_ = 900000;  // the trace numbers of the probes given on the command line
};

void Runner::ScheduleProbe(const hostsim::Answer& probe)
{
    std::string iso, why;
    const auto field = [&](int bit) {
        const auto it = probe.message.fields.find(bit);
        return it == probe.message.fields.end() ? std::string() : it->second;
    };
    if (!hostsim::BuildIso(probe.message, &iso, &why, layout_)) {
        Out("discarded probe: " + why + "\n");
        return;
    }
    Line("probe mti=0600 nsu=" + field(125) + " date=" + field(13) + " establishment=" + hostsim::Quote(field(42)) +
        " delay=" + std::to_string(probe.delayMs) + "\n");
    scheduled_.push_back({NowMs() + probe.delayMs, probe.kind, probe.routing, iso, "0600"});
}

void Runner::SendDue(bool all)
{
    const int64_t now = NowMs();
    std::stable_sort(scheduled_.begin(), scheduled_.end(),
                     [](const Scheduled& a, const Scheduled& b) { return a.due < b.due; });
    while (!scheduled_.empty() && (all || scheduled_.front().due <= now)) {
        const Scheduled s = scheduled_.front();
        scheduled_.erase(scheduled_.begin());
        const NV_RESULT rc = sim_.SendFrame(s.kind, s.routing, s.iso);
        if (rc == NV_OK) Line("sent mti=" + s.mti + " length=" + std::to_string(s.iso.size()) + "\n");
        else Out("discarded answer mti=" + s.mti + ": send result " + std::to_string(rc) + "\n");
    }
}

void Runner::Handle(const hostsim::Event& ev)
{
    switch (ev.kind) {
    case hostsim::EventKind::ControlRequest:
        Line("control 4096 received\n");
        if (sim_.HasAnswerQueue()) Line("control 8192 sent\n");
        return;
    case hostsim::EventKind::ControlAnswer: Line("control 8192 received\n"); return;
    case hostsim::EventKind::Malformed: Out("discarded malformed message\n"); return;
    case hostsim::EventKind::TooLong: Out("discarded too-long message\n"); return;
    case hostsim::EventKind::Frame: break;
    }
    ++handled_;
    hostsim::Frame frame;
    std::string why;
    if (!sim_.Decode(ev.data, &frame, &why)) {
        Out("discarded " + why + "\n");
        return;
    }
    hostsim::IsoMessage request;
    const bool parsed = hostsim::ParseIso(frame.iso.data(), frame.iso.size(), &request, &why, layout_);
    char line[256];
    std::snprintf(line, sizeof line, "frame kind=%d scrambled=%s routing=%s length=%zu", frame.kind & 0x7F,
                  (frame.kind & hostsim::kScrambledBit) ? "yes" : "no", hostsim::Quote(frame.routing).c_str(),
                  frame.iso.size());
    if (!parsed) {
        // A routing field that is not text means the frame was enciphered with another key.
        const bool garbled = std::any_of(frame.routing.begin(), frame.routing.end(),
                                         [](char c) { return c < 0x20 || c > 0x7E; });
        Out(std::string(line) + "\ndiscarded " + (garbled ? simcommon::KeysDifferText() : why) + "\n");
        if (garbled) Fail(kExitUsage, "a frame did not decipher to a sane head: " + simcommon::KeysDifferText());
        return;
    }
    Line(std::string(line) + " mti=" + request.mti + " fields=" + hostsim::BitList(request) + "\n");
    if (request.mti == untilMti_) untilSeen_ = true;
    if (verbose_) {
        for (const auto& [bit, value] : request.fields) {
            const std::string shown = IsSensitive(bit, layout_) ? std::string(value.size(), '*') : value;
            Line("  field " + std::to_string(bit) + " " + hostsim::Quote(shown) + "\n");
        }
    }
    if (request.mti == "0610") {  // the module's answer to a probe of ours
        const auto code = request.fields.find(39);
        const auto nsu = request.fields.find(125);
        const std::string answered = code != request.fields.end() ? code->second : std::string("-");
        Line("probe answer mti=0610 code=" + answered + " nsu=" + (nsu != request.fields.end() ? nsu->second : std::string("-")) +
            " fields=" + hostsim::BitList(request) + " meaning=" +
            hostsim::Quote(hostsim::ProbeAnswerMeaning(answered, layout_)) + "\n");
        return;
    }
    const hostsim::Decision d = script_.Decide(request, frame);
    if (d.probe) ScheduleProbe(d.probeMessage);
    if (d.silent) {
        Line("silent mti=" + request.mti + " rule=" + hostsim::Quote(d.rule) + "\n");
        return;
    }
    std::string iso;
    if (d.answer.message.mti.empty() || !hostsim::BuildIso(d.answer.message, &iso, &why, layout_)) {
        Out("discarded answer: " + (d.answer.message.mti.empty() ? std::string("no answer MTI for ") + request.mti : why) +
            "\n");
        return;
    }
    std::snprintf(line, sizeof line, " kind=%d scrambled=%s delay=%d copies=%d rule=", d.answer.kind & 0x7F,
                  (d.answer.kind & hostsim::kScrambledBit) ? "yes" : "no", d.answer.delayMs, d.answer.copies);
    const auto code = d.answer.message.fields.find(39);
    Line("answer mti=" + d.answer.message.mti + " code=" + (code != d.answer.message.fields.end() ? code->second : "-") + line +
        hostsim::Quote(d.rule) + "\n");
    for (int i = 0; i < d.answer.copies; ++i)
        scheduled_.push_back({NowMs() + d.answer.delayMs, d.answer.kind, d.answer.routing, iso, d.answer.message.mti});
    SendDue(false);
}

int Runner::Serve(int64_t end)
{
    for (;;) {
        SendDue(false);
        if (frames_ > 0 && handled_ >= frames_ && scheduled_.empty()) return kExitOk;
        if (untilSeen_ && scheduled_.empty()) return kExitOk;
        int64_t wait = 100;
        if (!scheduled_.empty()) wait = std::min<int64_t>(wait, std::max<int64_t>(0, scheduled_.front().due - NowMs()));
        if (end >= 0) {
            const int64_t left = end - NowMs();
            if (left <= 0) {
                if (frames_ > 0 && handled_ < frames_)
                    return Fail(kExitTimeout, "only " + std::to_string(handled_) + " of " + std::to_string(frames_) +
                                                  " frames within the duration");
                if (!untilMti_.empty())
                    return Fail(kExitTimeout, "no request " + untilMti_ + " within the duration");
                return kExitOk;
            }
            wait = std::min(wait, left);
        }
        hostsim::Event ev;
        const NV_RESULT rc = sim_.Receive(&ev, int(wait));
        if (rc == NV_ETIMEDOUT) continue;
        if (rc == NV_EINTR) {
            // A run without an end of its own ends this way; one that still awaited its frames
            // or its request was cut short.
            if (frames_ > 0 && handled_ < frames_)
                return Interrupted("waiting for request frames (" + std::to_string(handled_) + " of " +
                                   std::to_string(frames_) + " handled)");
            if (!untilMti_.empty() && !untilSeen_) return Interrupted("waiting for a request " + untilMti_);
            return kExitOk;
        }
        if (rc != NV_OK) return Fail(kExitQueue, "queue read failed: result " + std::to_string(rc));
        Handle(ev);
    }
}

int Runner::Run(int argc, char** argv)
{
    // --duration counts from here: the wait for the module's queue is part of the run.
    const int64_t started = NowMs();
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* envBase = std::getenv(kBaseDirEnv);
    std::string base = envBase && *envBase ? envBase : kDefaultBaseDir;
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        Out(hostsim::HostSimHelp());
        return args.empty() ? kExitUsage : kExitOk;
    }
    std::vector<std::string> scripts;
    std::vector<std::string> rules;
    std::string defaultRule;
    std::string tablesPath;
    bool newTables = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only what the help lists is taken (host_sim_help.cpp).
        if (!hostsim::FindHostSimOption(a)) return Fail(kExitUsage, "unknown argument " + a + " (--help lists them)");
        auto value = [&](std::string* out) { return simcommon::NextArg(args, &i, out); };
        auto number = [&](long min, long max, long* out) { return simcommon::NextNumber(args, &i, min, max, out); };
        std::string text;
        long v = 0;
        if (a == "--network") {
            if (!number(0, 65535, &v)) return Fail(kExitUsage, "--network needs a number from 0 to 65535");
            config_.network = int(v);
            networkGiven_ = true;
        } else if (a == "--base") {
            if (!value(&base)) return Fail(kExitUsage, "--base needs a directory");
        } else if (a == "--key-file") {
            if (!value(&config_.keyFile)) return Fail(kExitUsage, "--key-file needs a path");
        } else if (a == "--scramblers") {
            if (!value(&config_.scramblerFile)) return Fail(kExitUsage, "--scramblers needs a path");
        } else if (a == "--rule") {
            if (!value(&text)) return Fail(kExitUsage, "--rule needs a text");
            rules.push_back(text);
        } else if (a == "--script") {
            if (!value(&text)) return Fail(kExitUsage, "--script needs a path");
            // A relative path names a file of the caller's directory, not of the base directory.
            char cwd[4096];
            if (!text.empty() && text[0] != '/' && getcwd(cwd, sizeof cwd)) text = std::string(cwd) + "/" + text;
            scripts.push_back(text);
        } else if (a == "--tables") {
            if (!value(&text)) return Fail(kExitUsage, "--tables needs a path");
            char cwd[4096];
            if (!text.empty() && text[0] != '/' && getcwd(cwd, sizeof cwd)) text = std::string(cwd) + "/" + text;
            tablesPath = text;
        } else if (a == "--no-new-tables") {
            newTables = false;
        } else if (a == "--default") {
            if (!value(&defaultRule)) return Fail(kExitUsage, "--default needs an action");
        } else if (a == "--approve" || a == "--silent" || a == "--twice") {
            defaultRule = a.substr(2);
        } else if (a == "--decline" || a == "--late") {
            if (!value(&text)) return Fail(kExitUsage, a + " needs a value");
            defaultRule = a.substr(2) + " " + text;
        } else if (a == "--frames") {
            if (!number(0, 1000000, &frames_)) return Fail(kExitUsage, "--frames needs a count");
        } else if (a == "--until") {
            if (!value(&untilMti_) || !hostsim::IsMti(untilMti_))
                return Fail(kExitUsage, "--until needs an MTI of 4 digits");
        } else if (a == "--duration") {
            if (!number(0, 86400000, &durationMs_)) return Fail(kExitUsage, "--duration needs milliseconds");
        } else if (a == "--open-timeout") {
            if (!number(0, 86400000, &openTimeoutMs_)) return Fail(kExitUsage, "--open-timeout needs milliseconds");
        } else if (a == "--verbose") {
            verbose_ = true;
        } else if (a == "--quiet") {
            quiet_ = true;
        } else if (a == "--probe") {
            hostsim::ProbeTarget t;
            std::string why;
            if (!value(&text)) return Fail(kExitUsage, "--probe needs ESTABLISHMENT:NSU:MMDD[:TERMINAL[:REFERENCE]]");
            if (!hostsim::ParseProbeTarget(text, &t, &why)) return Fail(kExitUsage, why);
            probes_.push_back(t);
        } else if (a == "--layout") {
            if (!value(&text) || (text != "L0503" && text != "bank")) return Fail(kExitUsage, "--layout needs L0503 or bank");
            layout_ = text == "bank" ? hostsim::Layout::Bank : hostsim::Layout::L0503;
            if (layout_ == hostsim::Layout::Bank) verbose_ = true;
        } else {
            return Fail(kExitUsage, "argument " + a + " is listed but not handled");
        }
    }
    if (!networkGiven_) return Fail(kExitUsage, "--network is required");
    std::string why;
    for (const std::string& r : rules)
        if (!script_.AddRule(r, &why)) return Fail(kExitUsage, why);
    for (const std::string& s : scripts)
        if (!script_.LoadFile(s, &why)) return Fail(kExitUsage, why);
    // A host told to stay silent answers nothing, the sign-on included.
    if (layout_ == hostsim::Layout::Bank && defaultRule != "silent") {
        // The bank module's company opens with a sign-on (0800, bit 70 "001") whose answer must
        // carry bit 62: the host's session key (32 hexadecimal characters, fresh for this run and
        // never printed) and the count of changed tables ("00"). A rule of the command line or
        // a script that matches the sign-on comes first.
        hostsim::Rule signOn;
        static const char kHex[] = "0123456789ABCDEF";
        uint8_t random[16];
        NV_CryptoRandom(random, sizeof random);
        std::string field62;
        for (uint8_t b : random) {
            field62 += kHex[b >> 4];
            field62 += kHex[b & 15];
        }
        NV_MemWipe(random, sizeof random);
        if (!hostsim::ParseRule("0800 approve match=70:001", &signOn, &why)) return Fail(kExitUsage, why);
        signOn.set.push_back({62, field62 + "00"});
        signOn.text = "0800 approve match=70:001 set=62:<session key>00";
        script_.AddRule(signOn);
    }
    if (!defaultRule.empty() && !script_.SetDefault(defaultRule, &why)) return Fail(kExitUsage, why);
    script_.SetLayout(layout_);
    if (!tablesPath.empty()) {
        hostsim::TableSet tables;
        if (!hostsim::LoadTableFile(tablesPath, &tables, &why)) return Fail(kExitUsage, why);
        script_.SetTables(tables, newTables);
    }

    if (chdir(base.c_str()) != 0) return Fail(kExitUsage, "cannot enter base directory " + base + ": " + std::strerror(errno));
    NV_RESULT rc = sim_.Start(config_, &why);
    if (rc != NV_OK) return Fail(kExitUsage, why);
    const int64_t end = durationMs_ > 0 ? started + durationMs_ : -1;
    int64_t openWait = openTimeoutMs_;
    if (end >= 0) openWait = std::max<int64_t>(0, std::min<int64_t>(openWait, end - NowMs()));
    // A module that is not running (or still waits for its core before it opens its host link):
    // said after a few seconds, with what to start, then waited for to the end of the wait.
    const std::string queue = sim_.AnswerQueueName();
    const std::string start = simcommon::ModuleProgramText(config_.network) + " on the installation " +
                              simcommon::CurrentDirectory() +
                              ", the tree's environment loaded, and the core (tarvo_core_sim) for it: the module "
                              "opens its host link once its core is there";
    const int64_t first = std::min<int64_t>(openWait, simcommon::kWaitNoticeMs);
    rc = sim_.OpenAnswerQueue(int(first));
    const bool told = rc == NV_ETIMEDOUT && openWait > first;
    if (told) {
        Say("waiting for the module: its host queue " + queue + " is not open yet; start " + start);
        rc = sim_.OpenAnswerQueue(int(openWait - first));
    }
    if (rc == NV_EINTR) return Interrupted("waiting for the module's host queue " + queue);
    if (rc == NV_ETIMEDOUT)
        return Fail(kExitTimeout, "module queue " + queue + " did not appear in " + std::to_string(openWait) +
                                      " ms: start " + start +
                                      (openWait < openTimeoutMs_ ? " (--duration ended the wait)"
                                                                 : " (--open-timeout waits longer)"));
    if (rc != NV_OK) return Fail(kExitQueue, "cannot open " + queue + ": result " + std::to_string(rc));
    if (told) Say("the module's host queue " + queue + " is open: going on");
    Out("ready network=" + std::to_string(config_.network) + " receive=" + sim_.ReceiveQueueName() +
        " send=" + sim_.AnswerQueueName() + "\n");
    for (const hostsim::ProbeTarget& t : probes_) ScheduleProbe(hostsim::BuildProbe(t, &probeTrace_));
    return Serve(end);
}

}  // namespace

int main(int argc, char** argv)
{
    return simcommon::RunProgram<Runner>(argc, argv, OnStopSignal);
}
