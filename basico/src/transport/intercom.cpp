// intercom.cpp - the host link: frames of ISO messages over the communication-driver channels,
// with audit, scrambling by the driver's wish and the payload cipher.
#include "intercom.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "aux_routines.h"
#include "base_directory.h"
#include "ipc_cipher.h"
#include "libcomdrivers.h"
#include "nv_sync.h"
#include "nv_memory.h"
#include "nv_thread_local.h"
#include "trace_routing.h"

namespace {

// Operator and audit records of the host link: no id, the unit's own source name.
constexpr char kContext[] = "";
constexpr char kSource[] = "basico\\intercom";
constexpr char kAuditHostOut = '3';  // kind 51
constexpr char kAuditHostIn = '4';   // kind 52

// Written by the receive path and read by the send path, which may be on different threads. Its
// value comes from the last accepted frame, not from any setting.
std::atomic<int> g_scrambleOutgoing{0};

// Guards the four variables below. They are read and written only with it held.
NV_MUTEX_OBJ g_constantsLock;
ScramblerConstants g_constants = {};
bool g_haveConstants = false;
bool g_constantsTried = false;
NV_RESULT g_constantsResult = NV_ENOENT;

// The host scrambler constants: set ones, or the installation's file read once. 0 or the
// reason they are missing.
NV_RESULT HostConstants(ScramblerConstants* out)
{
    // Held across the file read too, so a second thread that needs the constants meanwhile waits
    // for the first load and shares its result.
    MutexHold hold(&g_constantsLock);
    if (!g_haveConstants && !g_constantsTried) {
        // Set before the load, so a failed read is not repeated: later calls return the stored
        // result until SetHostLinkScramblers supplies constants.
        g_constantsTried = true;
        g_constantsResult = LoadScramblerConstants(ResolveBasePath(kScramblerConstantsPath), &g_constants, nullptr, 0);
        g_haveConstants = g_constantsResult == NV_OK;
    }
    if (!g_haveConstants) return g_constantsResult;
    *out = g_constants;
    return NV_OK;
}

int64_t NowMs()
{
    using namespace std::chrono;
    // The steady clock keeps receive deadlines right when the system time is changed.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void HostFieldList(MessageFieldList* out)
{
    // List 1 is the one MarkHostMessageField and ClearHostMessageFields work on; list 0 belongs to
    // the POS replies.
    GetMessageFieldList(1, out);
}

namespace {

int SendHostFrame(uint8_t kind, const char routing[kHostRoutingSize], const void* message, size_t length,
                  const MessageFieldList* given, bool quiet, bool wait)
{
    static const char kFunction[] = "envia_msg_host";
    if (!message) length = 0;
    // The audit call takes a 16-bit length, so 65535 bytes still pass and 65536 are refused. This
    // refusal is reported even when quiet is set.
    if (length > 0xFFFF) {
        LogText text;
        WriteFrontEndFormatted(kContext, kFunction, kSource, __LINE__,
                               FormatLogText(text, "Erro %d envio Host", int(NV_EMSGSIZE)));
        return 0;
    }
    const size_t total = length + kHostFrameHeadSize;
    uint8_t* frame = static_cast<uint8_t*>(NV_MemMalloc(total));
    if (!frame) return 0;
    frame[0] = kind;
    if (routing) std::memcpy(frame + 1, routing, kHostRoutingSize);
    else std::memset(frame + 1, '0', kHostRoutingSize);
    if (length) std::memcpy(frame + kHostFrameHeadSize, message, length);

    MessageFieldList fields;
    if (given) fields = *given;
    else HostFieldList(&fields);
    // Must come before the scrambling, which changes this same buffer in place. The record is
    // therefore written even when the send is refused afterwards.
    WriteAuditEx(kAuditHostOut, frame + kHostFrameHeadSize, uint16_t(length), fields.fields, fields.count, kContext,
                 kFunction, kSource, __LINE__);

    int result = 0;
    bool ready = true;
    if (g_scrambleOutgoing.load()) {
        ScramblerConstants k;
        const NV_RESULT rc = HostConstants(&k);
        if (rc == NV_OK) {
            // Marks the frame so that its reader knows to unscramble: kind 1 goes out as 0x81. The
            // 9-byte head itself is not scrambled.
            frame[0] = uint8_t(frame[0] | kHostKindScrambled);
            ScrambleHostMessage(k, frame + kHostFrameHeadSize, length);
            NV_MemWipe(&k, sizeof k);
        } else {
            // Never send in the clear what the driver expects scrambled.
            result = -int(rc);
            // Skips the cipher and the channel but still reaches the shared report and the release
            // of the frame below.
            ready = false;
        }
    }
    if (ready) {
        // Last change to the frame: it covers the head as well, so the kind bit and the scrambled
        // body must be final by now.
        IpcEncryptPayload(frame, total);
        const int network = CommDriverCurrentNetwork();
        result = wait ? CommDriverSend(network, frame, total) : CommDriverSendNow(network, frame, total);
    }
    if (result <= 0 && !quiet) {
        LogText text;
        WriteFrontEndFormatted(kContext, kFunction, kSource, __LINE__, FormatLogText(text, "Erro %d envio Host", result));
    }
    NV_MemFree(frame);  // wiped on release
    return result > 0 ? 1 : 0;
}

}  // namespace

int envia_msg_host(uint8_t kind, const char routing[kHostRoutingSize], const void* message, size_t length)
{
    return SendHostFrame(kind, routing, message, length, nullptr, false, true);
}

int envia_msg_host_ex(uint8_t kind, const char routing[kHostRoutingSize], const void* message, size_t length,
                      const MessageFieldList* fields, bool quiet, bool wait)
{
    return SendHostFrame(kind, routing, message, length, fields, quiet, wait);
}

uint16_t RecebeMsgHostCfgTimed(void* buffer, size_t size, unsigned options, int timeoutMs)
{
    static const char kFunction[] = "RecebeMsgHostCfg";
    if (!buffer) size = 0;
    const bool whole = (options & kHostReceiveWholeFrame) != 0;
    // The result is 16 bits wide; the frame must leave its copy inside the caller's buffer.
    size_t room = size > 0xFFFF ? 0xFFFF : size;
    // A 2048-byte buffer takes frames of up to 2057 bytes when the head is stripped, but only 2048
    // when the whole frame is returned.
    const size_t frameMax = whole ? room : room + kHostFrameHeadSize;
    // Only the whole-frame option can get here, with a buffer too small for even the head.
    if (frameMax < kHostFrameHeadSize) return 0;
    uint8_t* frame = static_cast<uint8_t*>(NV_MemMalloc(frameMax));
    if (!frame) return 0;
    // -1 stands for no deadline. A timeout of 0 puts the deadline at the present moment, so the
    // channel is polled without waiting.
    const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    const uint16_t network = CommDriverCurrentNetwork();
    uint16_t copied = 0;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            // Worked out anew on each pass, so dropped or empty frames use up the caller's time
            // instead of restarting it.
            const int64_t left = deadline - NowMs();
            wait = left > 0 ? int(left) : 0;
        }
        NV_RESULT why = NV_OK;
        const int got = CommDriverReceiveEx(network, frame, frameMax, wait, &why);
        if (got < 0) {
            WriteFrontEndMessage(kContext, kFunction, kSource, __LINE__, "Erro Recepcao Host");
        } else if (got == 0 && why == NV_EINTR) {
            break;  // the channel was stopped: the reader ends
        } else if (got > 0) {
            const size_t n = size_t(got);
            IpcDecryptPayload(frame, n);
            if (n < kHostFrameHeadSize) {
                NV_MemWipe(frame, n);
                LogText text;
                WriteFrontEndFormatted(kContext, kFunction, kSource, __LINE__,
                                       FormatLogText(text, "Quadro curto do Host (%d)", int(n)));
                continue;
            }
            const uint8_t kind = frame[0];
            // A scramble request, 127 (0x7F), has bit 7 clear, so it takes the other branch and
            // its message is read as plain.
            if (kind & kHostKindScrambled) {
                ScramblerConstants k;
                const NV_RESULT rc = HostConstants(&k);
                if (rc != NV_OK) {
                    NV_MemWipe(frame, n);
                    LogText text;
                    WriteFrontEndFormatted(kContext, kFunction, kSource, __LINE__,
                                           FormatLogText(text, "Erro %d desembaralhando Host", int(rc)));
                    // Dropped before the flag is touched, so outgoing frames keep the mode they
                    // had.
                    continue;
                }
                g_scrambleOutgoing = 1;
                // Only the body is restored. The kind byte keeps bit 7, and a whole-frame caller
                // and the audit record see it set.
                UnscrambleHostMessage(k, frame + kHostFrameHeadSize, n - kHostFrameHeadSize);
                NV_MemWipe(&k, sizeof k);
            } else {
                g_scrambleOutgoing = kind == kHostKindScrambleRequest ? 1 : 0;
            }
            if (options & kHostReceiveAudit)
                WriteAudit(kAuditHostIn, frame, uint16_t(n), kContext, kFunction, kSource, __LINE__);
            const uint8_t* from = whole ? frame : frame + kHostFrameHeadSize;
            const size_t length = whole ? n : n - kHostFrameHeadSize;
            // Fits the caller's buffer because frameMax was derived from its size with the same
            // choice of head or no head.
            if (length) std::memcpy(buffer, from, length);
            copied = uint16_t(length);
            // The buffer is reused on the next pass, so the plain message must not stay in it
            // during a further wait.
            NV_MemWipe(frame, n);
            // Zero only for a bare 9-byte frame without the whole-frame option; its kind has
            // already set or cleared the scrambling flag.
            if (copied) break;
            continue;  // an empty message: wait for the next one
        } else if (why == NV_ENOMEM) {
            break;
        }
        // Nothing usable this pass (none in time, or dropped for its size).
        if (deadline >= 0 && NowMs() >= deadline) break;
        // Pauses after an error or an oversized frame so that a lasting failure does not spin the
        // loop; a plain timeout goes straight round.
        if (got < 0 || why == NV_EMSGSIZE) NV_Sleep(kHostReceiveRetryMs);
    }
    NV_MemFree(frame);
    return copied;
}

uint16_t RecebeMsgHostCfg(void* buffer, size_t size, unsigned options)
{
    return RecebeMsgHostCfgTimed(buffer, size, options, -1);
}

uint16_t ReceiveHostMessage(void* buffer, size_t size)
{
    // The audit record holds the whole frame, head included, while the buffer receives only the
    // message.
    return RecebeMsgHostCfg(buffer, size, kHostReceiveAudit);
}

uint16_t ReceiveHostMessageQuiet(void* buffer, size_t size)
{
    return RecebeMsgHostCfg(buffer, size, 0);
}

void AuditReceivedHostMessage(const void* message, size_t length, const char* id, const char* function,
                              const char* file, int line)
{
    if (!message) length = 0;
    // An audit record holds at most 65535 bytes; a host message is far shorter.
    if (length > 0xFFFF) length = 0xFFFF;
    // The marks are offsets from the start of the message, so the pointer passed in must be that
    // same start. With per-thread lists, call this on the thread that marked the fields.
    MessageFieldList fields;
    HostFieldList(&fields);
    WriteAuditEx(kAuditHostIn, message, uint16_t(length), fields.fields, fields.count, id ? id : "", function,
                 file, line);
}

int HostScrambleOutgoing()
{
    return g_scrambleOutgoing.load();
}

void SetHostLinkScramblers(const ScramblerConstants& constants)
{
    MutexHold hold(&g_constantsLock);
    g_constants = constants;
    // Takes effect even after a failed file read, and keeps the file from being read later.
    g_haveConstants = true;
    g_constantsTried = true;
    g_constantsResult = NV_OK;
}

void ResetHostLinkForTest()
{
    g_scrambleOutgoing = 0;
    MutexHold hold(&g_constantsLock);
    NV_MemWipe(&g_constants, sizeof g_constants);
    g_haveConstants = false;
    // Lets the next frame that needs the constants try the file again.
    g_constantsTried = false;
    g_constantsResult = NV_ENOENT;
}
