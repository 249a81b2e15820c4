// console_sim.h - the server core's side of the operator console's conversation, for tests and
// demos.
//
// The console's conversation library (console/convlib) connects to the pipe that the core creates
// ("Tarvo/pipes/mirante" in the endpoint directory, conversa_pipe.h) and exchanges records: a
// 32-bit little-endian message code, then the payload. The simulator:
//   - creates the pipe and accepts the console (one at a time; a console that goes away can be
//     accepted again);
//   - holds the token after the console hands it over, returns it with a code-0 record, and then
//     takes what the console sends back: at most one request (codes 20, 21, 22, 25, 26 with the value
//     in decimal and a NUL) and the token;
//   - sends the server's messages: console lines (4), operator messages (5) and process lists
//     (3 running, 6 deactivated; records "I", "P nnn" with the process name as the second text,
//     "F"), or any raw record.
//
// Thread-safety: a ConsoleSim is used by one thread at a time; Interrupt() from any thread or a
// signal handler.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nv_ipc.h"
#include "nv_result.h"

namespace coresim {

struct ConsoleRecord {
    int32_t code = 0;
    std::vector<uint8_t> payload;
};

struct ConsoleProcess {
    int number = 0;  // 0..999 (written in the record's characters 3 to 5)
    std::string name;
};

class ConsoleSim {
public:
    ConsoleSim();
    ~ConsoleSim();
    ConsoleSim(const ConsoleSim&) = delete;
    ConsoleSim& operator=(const ConsoleSim&) = delete;

    // Creates the pipe in the current endpoint directory. 0 or the failure (98 while another
    // server holds it).
    NV_RESULT Create();
    // Waits for a console (negative: without end). 0, 110 on time-out, 4 when interrupted.
    NV_RESULT Accept(int timeoutMs);

    // Sends one record. 0; 22 for a payload over 4096 bytes; 32 when the console has gone.
    NV_RESULT Send(int32_t code, const void* payload, size_t length);
    // Sends text1, NUL, then text2 and NUL when text2 is not empty.
    NV_RESULT SendTexts(int32_t code, const std::string& text1, const std::string& text2 = std::string());
    // A whole process list with code 3 (running) or 6 (deactivated): I, P..., F.
    NV_RESULT SendProcessList(int32_t code, const std::vector<ConsoleProcess>& processes);

    // Next record from the console. 0; 110 on time-out; 4 interrupted; 32 the console has gone;
    // 74 for a record that is not one (dropped).
    NV_RESULT Receive(ConsoleRecord* out, int timeoutMs);

    // Holds the token: waits (if needed) for the console's token, returning the other records on
    // the way in *before. 0, or Receive's failure.
    NV_RESULT AwaitToken(int timeoutMs, std::vector<ConsoleRecord>* before);
    // One round: hands the token to the console and waits for it to come back; the request sent
    // in between (if any) ends up in *requests.
    NV_RESULT PassToken(int timeoutMs, std::vector<ConsoleRecord>* requests);

    bool HoldsToken() const { return holdsToken_; }
    bool Connected() const { return pipe_.conn >= 0; }
    // Drops the console's connection (the pipe stays for the next one).
    void Disconnect();
    void Close();
    void Interrupt() { interrupted_.store(1); }

private:
    NV_MSGPIPE pipe_;
    bool holdsToken_ = false;
    std::atomic<int> interrupted_{0};
};

// "request code=<n> value=<v>" for a well-formed request, else "record code=<n> length=<n>
// data=\"...\"" (bytes outside printable ASCII as \xNN).
std::string FormatConsoleRecord(const ConsoleRecord& record);
// The value of a request payload (decimal and one NUL); false when it is not that.
bool ParseRequestValue(const std::vector<uint8_t>& payload, long* value);

}  // namespace coresim
