// sim_common.h - pieces the simulators (core and host side) share: clocks, deadlines, reading the
// next message of a queue with an end to the wait, and the programs' number parsing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nv_msgqueue.h"
#include "nv_result.h"

namespace simcommon {

// Longest single wait, so that an interruption is seen soon.
constexpr int kInterruptPollMs = 100;

// Monotonic milliseconds.
int64_t NowMs();

// Milliseconds left until deadline (-1: no deadline), at most cap.
int LeftMs(int64_t deadline, int cap);

// What the next message of a queue was.
enum class QueueMessage { Data, ControlRequest, ControlAnswer, TooLong, Malformed };

// Waits for and reads the next message of queue into buffer (timeoutMs < 0: no end but an
// interruption). NV_OK with *what set (and *length for Data), or NV_EINTR, NV_ETIMEDOUT or the
// queue's failure. A malformed message is discarded.
NV_RESULT ReadQueueMessage(NV_MSGQUEUE* queue, std::vector<uint8_t>& buffer, int timeoutMs,
                           const std::atomic<int>& interrupted, QueueMessage* what, size_t* length);

// Decimal number in [min, max], the whole text.
bool ParseLong(const std::string& text, long min, long max, long* out);

// Text to stdout, flushed.
void Out(const std::string& text);

}  // namespace simcommon
