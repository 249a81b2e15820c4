// sim_common.cpp - pieces the simulators share.
#include "sim_common.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gwp.h"
#include "gwp_buffer.h"
#include "nv_memory.h"
#include "nv_thread_local.h"

namespace simcommon {

// The steady clock never jumps when the wall clock is set, so deadlines built on it hold. Its
// values mean something only when compared with each other.
int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A negative deadline means no limit and yields the full cap. With a cap of 100, a deadline 250 ms
// ahead gives 100, one 40 ms ahead gives 40, and a passed one gives 0.
int LeftMs(int64_t deadline, int cap)
{
    if (deadline < 0) return cap;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return 0;
    return left < cap ? int(left) : cap;
}

// The key file names an environment variable, and that variable's value together with the file's
// key material yields the table. The table is written only on success; on failure the text goes to
// why, which may be null.
NV_RESULT LoadPayloadKeyTable(const std::string& keyFile, uint8_t table[kIpcKeyTableSize], std::string* why)
{
    auto fail = [&](NV_RESULT rc, const std::string& text) {
        if (why) *why = text;
        return rc;
    };
    IpcCipherKeys keys;
    char reason[320];
    const NV_RESULT rc = LoadIpcCipherKeys(keyFile.c_str(), &keys, reason, sizeof reason);
    if (rc != NV_OK) return fail(rc, "payload-cipher key file " + keyFile + ": " + reason);
    // Copied because the error texts below are built after keys has been wiped.
    const std::string name = keys.keyEnvName;
    char value[4096];
    const NV_RESULT env = NV_EnvGet(value, sizeof value, keys.keyEnvName);
    if (env != NV_OK) {
        NV_MemWipe(&keys, sizeof keys);
        return fail(env, "key variable " + name + " (named in " + keyFile + ") is not set; " + LoadEnvironmentText());
    }
    const size_t valueLength = std::strlen(value);
    if (valueLength < kIpcKeyMinValueLength) {
        NV_MemWipe(value, sizeof value);
        NV_MemWipe(&keys, sizeof keys);
        return fail(NV_EINVAL, "key variable " + name + " is shorter than 20 characters");
    }
    DeriveIpcKeyTable(value, valueLength, keys.keyMaterial, table);
    NV_MemWipe(value, sizeof value);
    NV_MemWipe(&keys, sizeof keys);
    return NV_OK;
}

std::string LoadEnvironmentText()
{
    return "load the tree's environment first: set -a; . \"$ENV_FILE\"; set +a (ENV_FILE: the tree's "
           "etc/tarvo.env)";
}

std::string ModuleProgramText(long id)
{
    if (id == 5) return "the module program tvocorvanetl0503 or tvocorvanetl0502";
    if (id == 21) return "the module program tvodrav4";
    return "the module program of id " + std::to_string(id);
}

std::string CurrentDirectory()
{
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".");
}

std::string KeysDifferText()
{
    return "keys differ: the key file or the key variable's value is not the module's";
}

// Tries at least once, even with a timeout of 0; a negative timeout retries without end. With a
// timeout of 250 and a retry of 100, attempts fall at about 0, 100, 200 and 250 ms. retryMs must
// be above 0, or the first retry reports NV_ETIMEDOUT.
NV_RESULT OpenQueueWithDeadline(NV_MSGQUEUE** queue, const char* name, unsigned flags, int timeoutMs,
                                unsigned retryMs, const std::atomic<int>& interrupted)
{
    const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    for (;;) {
        const NV_RESULT rc = NV_MsgQueueOpen(queue, name, flags);
        if (rc == NV_OK) return NV_OK;
        *queue = nullptr;
        // Only these two results are worth waiting out; any other error goes straight back to the
        // caller.
        if (rc != NV_ENOENT && rc != NV_ECONNREFUSED) return rc;
        if (interrupted.load()) return NV_EINTR;
        const int left = LeftMs(deadline, int(retryMs));
        if (left == 0) return NV_ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(left));
    }
}

// NV_OK means that something was classified in what, not that data arrived. Length is nonzero only
// for QueueMessage::Data.
NV_RESULT ReadQueueMessage(NV_MSGQUEUE* queue, std::vector<uint8_t>& buffer, int timeoutMs,
                           const std::atomic<int>& interrupted, QueueMessage* what, size_t* length)
{
    *length = 0;
    const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    for (;;) {
        if (interrupted.load()) return NV_EINTR;
        // Bytes already taken from the descriptor are invisible to poll, so waiting while some are
        // buffered could stall on a message that is already here.
        if (GWP_BufferDataLen(&queue->gwp.in) == 0) {
            // Wait here rather than in the queue read, so that the wait has an end.
            const int left = LeftMs(deadline, kInterruptPollMs);
            if (left == 0 && deadline >= 0) return NV_ETIMEDOUT;
            struct pollfd p = {queue->mailslot.fd, POLLIN, 0};
            // Each wait lasts at most kInterruptPollMs, so the interrupted flag is looked at again
            // even when nothing arrives. EINTR also leads back to that check.
            const int ready = poll(&p, 1, left);
            if (ready < 0 && errno != EINTR) return NV_ErrorFromErrno(errno);
            if (ready <= 0) continue;
        }
        NV_MSGQUEUE_CALL call = {NV_MSGQUEUE_KIND_DATA};
        size_t n = 0;
        // Cleared so that the default case below can't return an error left by an earlier read.
        queue->lastRead = NV_OK;
        const NV_RESULT rc = GWP_Read(&queue->gwp, &call, &n, buffer.data(), buffer.size(), nullptr, 0);
        if (rc == NV_OK || rc == GWP_ETRUNCATED) {
            // The kind is tested before truncation, so a control message that doesn't fit the
            // buffer still counts as control.
            if (call.kind == NV_MSGQUEUE_KIND_REQUEST) {
                *what = QueueMessage::ControlRequest;
            } else if (call.kind == NV_MSGQUEUE_KIND_ANSWER) {
                *what = QueueMessage::ControlAnswer;
            } else if (rc == GWP_ETRUNCATED) {
                *what = QueueMessage::TooLong;
            } else {
                *what = QueueMessage::Data;
                *length = n;
            }
            return NV_OK;
        }
        switch (rc) {
        case NV_EAGAIN:
            continue;  // the first wait of a new mailslot ended without a message
        case NV_EBADMSG:
        // Dropping the buffered bytes keeps the next call from parsing the same bad input again.
        case GWP_ENOSIGNATURE:
            GWP_BufferDiscardAll(&queue->gwp.in);
            *what = QueueMessage::Malformed;
            return NV_OK;
        case NV_EMSGSIZE:
            *what = QueueMessage::TooLong;
            return NV_OK;
        default:
            return queue->lastRead != NV_OK ? queue->lastRead : rc;
        }
    }
}

// The whole text must be a decimal number within min and max, so "12x" fails. On failure out stays
// unchanged.
bool ParseLong(const std::string& text, long min, long max, long* out)
{
    if (text.empty()) return false;
    // strtol sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

// Moves i from an option to its value. With three arguments, i = 1 becomes 2, while i = 2 fails
// and stays put.
bool NextArg(const std::vector<std::string>& args, size_t* i, std::string* out)
{
    if (*i + 1 >= args.size()) return false;
    *out = args[++*i];
    return true;
}

// When the value exists but doesn't parse, i has already moved onto it.
bool NextNumber(const std::vector<std::string>& args, size_t* i, long min, long max, long* out)
{
    std::string text;
    return NextArg(args, i, &text) && ParseLong(text, min, max, out);
}

// The result points into the caller's items and is valid only as long as they are.
const CommandItem* FindCommandItem(std::span<const CommandItem> items, const std::string& name)
{
    for (const CommandItem& item : items)
        if (name == item.name) return &item;
    return nullptr;
}

std::string CommandItemLines(std::span<const CommandItem> items)
{
    constexpr size_t kColumn = 30;
    std::string out;
    for (const CommandItem& item : items) {
        std::string head = std::string("  ") + item.name;
        if (item.value[0] != '\0') head += std::string(" ") + item.value;
        // A 12-character head gets 18 spaces, so the text starts at column 30. A head over 28
        // characters gets just two spaces and pushes its text to the right.
        head += head.size() + 2 <= kColumn ? std::string(kColumn - head.size(), ' ') : std::string("  ");
        out += head + item.text + "\n";
    }
    return out;
}

void Out(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    // Stdout is fully buffered when it goes to a pipe or file, so without the flush a reader would
    // see lines late.
    std::fflush(stdout);
}

// onStop runs in signal context and may do only async-signal-safe work, such as setting a
// lock-free atomic flag.
void InstallStopSignals(void (*onStop)(int))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace simcommon
