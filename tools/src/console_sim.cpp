// console_sim.cpp - the core's side of the console pipe.
#include "console_sim.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "conversa_pipe.h"
#include "core_sim.h"
#include "sim_common.h"

namespace coresim {

namespace {

// Plays the core's end of the console pipe: Create makes the pipe, Accept takes one console, and
// Send and Receive then exchange single records with it. AwaitToken and PassToken are built on
// those two. They share holdsToken_, which Receive sets when the token record arrives and which
// Send clears once the token has gone out whole; a new, lost or dropped console clears it too.
// Long waits are cut into slices, so that the flag set by Interrupt is looked at between them.
constexpr int kSliceMs = 100;

using simcommon::NowMs;

// The next wait: at most kSliceMs, so that an interruption is seen soon.
int Slice(int64_t deadline)
{
    return simcommon::LeftMs(deadline, kSliceMs);
}

}  // namespace

ConsoleSim::ConsoleSim()
{
    // Zero is a valid descriptor, so both are set to -1: Connected() tests conn >= 0, and the
    // destructor runs Close even when Create was never called.
    std::memset(&pipe_, 0, sizeof pipe_);
    pipe_.fd = -1;
    pipe_.conn = -1;
}

ConsoleSim::~ConsoleSim()
{
    Close();
}

NV_RESULT ConsoleSim::Create()
{
    // A second Create starts afresh: the earlier pipe and its console go first.
    Close();
    const int rc = NV_MsgPipeCreate(&pipe_, conversa::kNomePipe, conversa::kRegistroMax);
    return rc == 0 ? NV_OK : NV_RESULT(-rc);
}

NV_RESULT ConsoleSim::Accept(int timeoutMs)
{
    const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    for (;;) {
        // The exchange consumes the interruption, so one Interrupt ends one wait. One that came
        // before the call ends it at once.
        if (interrupted_.exchange(0)) return NV_EINTR;
        const int rc = NV_MsgPipeAccept(&pipe_, Slice(deadline), nullptr, nullptr);
        if (rc == 0) {
            holdsToken_ = false;
            return NV_OK;
        }
        // A slice that ran out is no failure. The deadline is tested only after a try, so a
        // timeout of 0 still polls once.
        if (rc != -ETIMEDOUT && rc != -EAGAIN) return NV_RESULT(-rc);
        if (deadline >= 0 && NowMs() >= deadline) return NV_ETIMEDOUT;
    }
}

NV_RESULT ConsoleSim::Send(int32_t code, const void* payload, size_t length)
{
    uint8_t record[conversa::kRegistroMax];
    const size_t n = conversa::MontaRegistro(code, payload, length, record);
    if (n == 0) return NV_EINVAL;
    const ssize_t w = NV_MsgPipeWrite(&pipe_, record, n);
    if (w == ssize_t(n)) {
        // The token counts as handed over only after the whole record was written; after a failed
        // send it is still held here.
        if (code == conversa::kCodigoToken) holdsToken_ = false;
        return NV_OK;
    }
    if (w == -ENOTCONN) return NV_EPIPE;
    return w < 0 ? NV_RESULT(-w) : NV_EIO;
}

// "P 7" and "abc" go out as "P 7", NUL, "abc", NUL: 8 bytes. An empty text2 adds nothing, not even
// its NUL.
NV_RESULT ConsoleSim::SendTexts(int32_t code, const std::string& text1, const std::string& text2)
{
    std::string payload = text1;
    payload.push_back('\0');
    if (!text2.empty()) {
        payload += text2;
        payload.push_back('\0');
    }
    return Send(code, payload.data(), payload.size());
}

NV_RESULT ConsoleSim::SendProcessList(int32_t code, const std::vector<ConsoleProcess>& processes)
{
    NV_RESULT rc = SendTexts(code, "I");
    for (const ConsoleProcess& p : processes) {
        // The first failure ends the list, and "F" is then not sent.
        if (rc != NV_OK) return rc;
        if (p.number < 0 || p.number > 999) return NV_EINVAL;
        char record[8];
        std::snprintf(record, sizeof record, "P %d", p.number);
        rc = SendTexts(code, record, p.name);
    }
    if (rc != NV_OK) return rc;
    return SendTexts(code, "F");
}

NV_RESULT ConsoleSim::Receive(ConsoleRecord* out, int timeoutMs)
{
    const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    uint8_t record[conversa::kRegistroMax];
    for (;;) {
        if (interrupted_.exchange(0)) return NV_EINTR;
        NV_IPC_MSGINFO info;
        const int rc = NV_MsgPipeRead(&pipe_, record, sizeof record, Slice(deadline), nullptr, &info);
        if (rc == -ETIMEDOUT || rc == -EAGAIN) {
            if (deadline >= 0 && NowMs() >= deadline) return NV_ETIMEDOUT;
            continue;
        }
        if (rc == -EPIPE) {
            holdsToken_ = false;
            return NV_EPIPE;
        }
        // An oversized record gets the same result as an unparsable one, which lets AwaitToken
        // skip both and go on waiting.
        if (rc == -EMSGSIZE) return NV_EBADMSG;
        if (rc != 0) return NV_RESULT(-rc);
        int32_t code;
        const uint8_t* payload;
        size_t n;
        if (!conversa::LeRegistro(record, info.length, &code, &payload, &n)) return NV_EBADMSG;
        out->code = code;
        out->payload.assign(payload, payload + n);
        if (code == conversa::kCodigoToken) holdsToken_ = true;
        return NV_OK;
    }
}

// Returns at once when the token is already held. The time left is worked out anew for each
// record, so a stream of records cannot stretch the wait; a timeout of 0 only asks whether the
// token is here. The token record itself is not put in *before.
NV_RESULT ConsoleSim::AwaitToken(int timeoutMs, std::vector<ConsoleRecord>* before)
{
    const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    while (!holdsToken_) {
        int left = -1;
        if (deadline >= 0) {
            const int64_t l = deadline - NowMs();
            if (l <= 0) return NV_ETIMEDOUT;
            left = int(l);
        }
        ConsoleRecord rec;
        const NV_RESULT rc = Receive(&rec, left);
        if (rc == NV_EBADMSG) continue;
        if (rc != NV_OK) return rc;
        if (rec.code != conversa::kCodigoToken && before != nullptr) before->push_back(rec);
    }
    return NV_OK;
}

NV_RESULT ConsoleSim::PassToken(int timeoutMs, std::vector<ConsoleRecord>* requests)
{
    // The timeout applies to each of the two waits, so a round can take twice as long. Records
    // read before the first token are appended to *requests as well.
    NV_RESULT rc = AwaitToken(timeoutMs, requests);
    if (rc != NV_OK) return rc;
    rc = Send(conversa::kCodigoToken, nullptr, 0);
    if (rc != NV_OK) return rc;
    // This waits for a fresh token, because the Send above cleared holdsToken_.
    return AwaitToken(timeoutMs, requests);
}

void ConsoleSim::Disconnect()
{
    // The pipe stays; the next Accept takes a new console.
    if (pipe_.conn >= 0) {
        ::close(pipe_.conn);
        pipe_.conn = -1;
    }
    holdsToken_ = false;
}

void ConsoleSim::Close()
{
    NV_MsgPipeClose(&pipe_);
    pipe_.fd = -1;
    pipe_.conn = -1;
    holdsToken_ = false;
}

bool ParseRequestValue(const std::vector<uint8_t>& payload, long* value)
{
    // Twelve bytes hold the longest int32, "-2147483648" and its NUL.
    if (payload.size() < 2 || payload.size() > 12 || payload.back() != 0) return false;
    size_t i = 0;
    bool negative = false;
    if (payload[0] == '-') {
        negative = true;
        i = 1;
    }
    // Refuses a lone "-".
    if (i + 1 >= payload.size()) return false;
    if (payload[i] == '0' && i + 2 < payload.size()) return false;  // no leading zeros
    long v = 0;
    for (; i + 1 < payload.size(); ++i) {
        if (payload[i] < '0' || payload[i] > '9') return false;
        v = v * 10 + (payload[i] - '0');
    }
    if (negative) v = -v;
    if (v < -2147483647L - 1 || v > 2147483647L) return false;  // the console sends int32 values
    *value = v;
    return true;
}

std::string FormatConsoleRecord(const ConsoleRecord& record)
{
    long value = 0;
    // A request whose value does not parse falls through to the raw form below, so its bytes
    // remain visible.
    const bool request = record.code == conversa::kReqReiniciar || record.code == conversa::kReqDesativar ||
                         record.code == conversa::kReqAtivar || record.code == conversa::kReqLimparChaves ||
                         record.code == conversa::kReqListas;
    if (request && ParseRequestValue(record.payload, &value)) {
        return "request code=" + std::to_string(record.code) + " value=" + std::to_string(value);
    }
    return "record code=" + std::to_string(record.code) + " length=" + std::to_string(record.payload.size()) +
           " data=" + Quote(std::string(record.payload.begin(), record.payload.end()));
}

}  // namespace coresim
