// sim_common.h - pieces the simulators (core and host side) share: clocks, deadlines, the payload
// cipher's key table, opening a peer's queue with a deadline, reading the next message of a queue
// with an end to the wait, the programs' number parsing and the common tail of their main.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipc_cipher.h"
#include "nv_msgqueue.h"
#include "nv_result.h"

namespace simcommon {

// Longest single wait, so that an interruption is seen soon.
constexpr int kInterruptPollMs = 100;

// Monotonic milliseconds.
int64_t NowMs();

// Milliseconds left until deadline (-1: no deadline), at most cap.
int LeftMs(int64_t deadline, int cap);

// The payload cipher's key table, keyed as the module keys it: the key file (variable name and key
// material) and the value of the variable it names, from this process's environment. 0; the key
// file's failure (2, 13, 27, 74); 304 without the variable; 22 for a value shorter than 20
// characters. why gets a one-line reason that never holds key values.
NV_RESULT LoadPayloadKeyTable(const std::string& keyFile, uint8_t table[kIpcKeyTableSize], std::string* why);

// What to do when the key variable is missing: load the tree's environment file as the README's
// blocks do.
std::string LoadEnvironmentText();

// The first notice of a wait for a peer comes after this long, so that a user who started the
// wrong thing (or nothing) learns what is awaited.
constexpr int kWaitNoticeMs = 3000;

// What to start for a module id (the id is the host network too): "the module program
// tvocorvanetl0503 or tvocorvanetl0502" for 5, "the module program tvodrav4" for 21, else "the
// module program of id N".
std::string ModuleProgramText(long id);

// The current directory (the installation a simulator serves once it entered it).
std::string CurrentDirectory();

// The line a simulator prints for a message of the peer that does not decipher to anything sane.
std::string KeysDifferText();

// Opens a peer's queue, trying again every retryMs while it is not there (no such name, or no
// reader behind it) until timeoutMs passes (negative: without end). 0 with *queue set, 110 on
// time-out, 4 once interrupted is set, or another failure of the open.
NV_RESULT OpenQueueWithDeadline(NV_MSGQUEUE** queue, const char* name, unsigned flags, int timeoutMs,
                                unsigned retryMs, const std::atomic<int>& interrupted);

// What the next message of a queue was.
enum class QueueMessage { Data, ControlRequest, ControlAnswer, TooLong, Malformed };

// Waits for and reads the next message of queue into buffer (timeoutMs < 0: no end but an
// interruption). NV_OK with *what set (and *length for Data), or NV_EINTR, NV_ETIMEDOUT or the
// queue's failure. A malformed message is discarded.
NV_RESULT ReadQueueMessage(NV_MSGQUEUE* queue, std::vector<uint8_t>& buffer, int timeoutMs,
                           const std::atomic<int>& interrupted, QueueMessage* what, size_t* length);

// Decimal number in [min, max], the whole text.
bool ParseLong(const std::string& text, long min, long max, long* out);

// The value of the option at args[*i]: the next argument, *i moved onto it; false when none.
bool NextArg(const std::vector<std::string>& args, size_t* i, std::string* out);
// The same as a decimal number in [min, max].
bool NextNumber(const std::vector<std::string>& args, size_t* i, long min, long max, long* out);

// One item of a simulator's command line: the parser takes only the items of its tables, and
// --help prints each of them on a line of its own, so an item cannot be added without its line.
struct CommandItem {
    const char* name;   // "--timeout"
    const char* value;  // what follows it ("MS"); "" for nothing
    const char* text;   // its help line
};

// The item of items named name, or null.
const CommandItem* FindCommandItem(std::span<const CommandItem> items, const std::string& name);
// The help lines of items: "  NAME VALUE", padded to one column, then the text; one line each.
std::string CommandItemLines(std::span<const CommandItem> items);

// Text to stdout, flushed.
void Out(const std::string& text);

// SIGTERM and SIGINT call onStop (which may only set flags); SIGPIPE is ignored.
void InstallStopSignals(void (*onStop)(int));

// The tail of a simulator's main: the runner lives until exit (onStop reaches it through the
// program's own pointer), then is deleted, which closes its queues so that their socket files go.
template <class Runner>
int RunProgram(int argc, char** argv, void (*onStop)(int))
{
    Runner* runner = new Runner;
    InstallStopSignals(onStop);
    const int rc = runner->Run(argc, argv);
    delete runner;
    return rc;
}

}  // namespace simcommon
