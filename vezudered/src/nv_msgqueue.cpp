// nv_msgqueue.cpp - message queue handles: names, create and open, the raw reads and writes of
// mailslots and pipes plugged into the framed protocol, and the read, write, control and wake
// operations (see nv_msgqueue.h; the part formats are in nv_msgqueue_parts.cpp).
//
// A read runs the framed-protocol read with the queue's operations: the mailslot raw read takes
// one datagram per call and stores it as a record, the checker says when the records hold a whole
// message, the joiner copies it out. The platform waits block in the raw read; a wake ends them.
// A write runs the framed-protocol write: the builder lays all parts into the output buffer and
// the raw write sends them one datagram (of at most the split size) at a time.
#include "nv_msgqueue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nv_memory.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

const char kContext[] = "vezudered/msgqueue";
constexpr int kLevelFail = 30;
const char kForbidden[] = "<>\":|?*";
const char kMailslotPrefix[] = "\\\\.\\mailslot\\";
const char kPipePrefix[] = "\\\\.\\pipe\\norvalesystems:";

NV_MSGQUEUE* QueueOf(GWP_CONTEXT* ctx)
{
    return reinterpret_cast<NV_MSGQUEUE*>(ctx);
}

// The platform's answers that the callers act on keep their own codes; the rest are mapped as
// any C-library error.
NV_RESULT Translate(int err)
{
    switch (err) {
    case EAGAIN: return NV_EAGAIN;
    case EMSGSIZE: return NV_EMSGSIZE;
    case EOPNOTSUPP: return NV_EOPNOTSUPP;
    case EADDRINUSE: return NV_EADDRINUSE;
    case ECONNRESET: return NV_ECONNRESET;
    case ENOBUFS: return NV_ENOBUFS;
    case ETIMEDOUT: return NV_ETIMEDOUT;
    case ECONNREFUSED: return NV_ECONNREFUSED;
    default: return NV_ErrorFromErrno(err);
    }
}

NV_RESULT Fail(const char* call, int negErrno, int line)
{
    return Translate(NV_TraceLibcError(kLevelFail, kContext, call, -negErrno, __FILE__, line));
}
#define MSGQ_FAIL(call, rc) Fail((call), (rc), __LINE__)

// A report that is not a failed call: a dropped datagram, a discarded message.
void Report(const char* text, int line)
{
    NV_TRACE_CONTEXT src;
    NV_TraceContextInit(&src, kContext, "", __FILE__, line);
    NV_TRACE_CONTEXT* top = NV_TraceContextTop();
    src.part.next = top ? &top->part : nullptr;
    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, &src.part, kContext, text, __FILE__, line, kLevelFail};
    NV_TraceDispatch(&msg);
}

// The system name of a queue name: 0 or 22.
NV_RESULT FormName(char* out, const char* name, bool pipe)
{
    if (!name || std::strpbrk(name, kForbidden)) return NV_EINVAL;
    const char* prefix = pipe ? kPipePrefix : kMailslotPrefix;
    size_t n = std::strlen(prefix);
    std::memcpy(out, prefix, n);
    for (const char* p = name; *p; ++p) {
        if (n == NV_MSGQUEUE_NAME_MAX) return NV_EINVAL;
        char c = *p;
        if (c == '/' || c == '\\') c = pipe ? ':' : '\\';
        out[n++] = c;
    }
    out[n] = '\0';
    return NV_OK;
}

// ---- per-sender joining (mailslot reader) --------------------------------------------------

int64_t NowMs()
{
    struct timespec ts;
    if (nv_sys.clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

size_t JoinLimit(const NV_MSGQUEUE* q)
{
    return q->gwp.maxPayload ? q->gwp.maxPayload : GWP_MAX_PAYLOAD_DEFAULT;
}

// The record bytes a join may hold: the message bytes plus the part headers and length words of
// parts at least NV_MSGQUEUE_PART_MIN long (under an eighth more).
size_t JoinRecordLimit(const NV_MSGQUEUE* q)
{
    return JoinLimit(q) + JoinLimit(q) / 8;
}

void ReportJoin(const NV_MSGQUEUE_SENDERJOIN& j, const char* what, int line)
{
    char text[160];
    NV_StrFormat(text, sizeof text, "parts of process %ld (%zu bytes) dropped: %s", static_cast<long>(j.sender),
                 j.joined, what);
    Report(text, line);
}

void FreeJoin(NV_MSGQUEUE_SENDERJOIN& j)
{
    GWP_BufferDiscardAll(&j.records);
    j.used = false;
    j.sender = 0;
    j.joined = 0;
    j.partSize = 0;
    j.discarding = false;
}

// Drops the join and keeps dropping its sender's parts up to the last one.
void DiscardJoin(NV_MSGQUEUE_SENDERJOIN& j, int64_t now)
{
    GWP_BufferDiscardAll(&j.records);
    j.joined = 0;
    j.discarding = true;
    j.lastMs = now;
}

void ExpireJoins(NV_MSGQUEUE* q, int64_t now)
{
    for (NV_MSGQUEUE_SENDERJOIN& j : q->joins) {
        if (!j.used || now - j.lastMs < q->joinIdleMs) continue;
        if (!j.discarding) ReportJoin(j, "no part for too long", __LINE__);
        FreeJoin(j);
    }
}

bool AnyJoin(const NV_MSGQUEUE* q)
{
    for (const NV_MSGQUEUE_SENDERJOIN& j : q->joins)
        if (j.used) return true;
    return false;
}

NV_MSGQUEUE_SENDERJOIN* FindJoin(NV_MSGQUEUE* q, pid_t sender)
{
    for (NV_MSGQUEUE_SENDERJOIN& j : q->joins)
        if (j.used && j.sender == sender) return &j;
    return nullptr;
}

// A free slot, or the one idle longest (its join dropped).
NV_MSGQUEUE_SENDERJOIN& NewJoin(NV_MSGQUEUE* q, pid_t sender, int64_t now)
{
    NV_MSGQUEUE_SENDERJOIN* pick = &q->joins[0];
    for (NV_MSGQUEUE_SENDERJOIN& j : q->joins) {
        if (!j.used) {
            pick = &j;
            break;
        }
        if (j.lastMs < pick->lastMs) pick = &j;
    }
    if (pick->used) {
        if (!pick->discarding) ReportJoin(*pick, "too many senders with unfinished messages", __LINE__);
        FreeJoin(*pick);
    }
    pick->used = true;
    pick->sender = sender;
    pick->lastMs = now;
    return *pick;
}

bool IsPartSize(const NV_MSGQUEUE* q, size_t n)
{
    return n >= NV_MSGQUEUE_PART_MIN && n <= q->maxReceive && (n & (n - 1)) == 0;
}

enum class PartKind { Single, More, Last, Malformed };

PartKind KindOf(const NV_MSGQUEUE* q, const uint8_t* d, size_t n)
{
    if (q->framed) {
        static const uint8_t kMagic[3] = {0xFE, 0xFF, 0xFD};
        if (n < NV_MSGQUEUE_PART_HEADER || std::memcmp(d, kMagic, sizeof kMagic) != 0) return PartKind::Malformed;
        switch (d[3]) {
        case NV_MSGQUEUE_PART_MORE: return PartKind::More;
        case NV_MSGQUEUE_PART_LAST:
        case NV_MSGQUEUE_PART_REQUEST:
        case NV_MSGQUEUE_PART_ANSWER: return PartKind::Last;
        default: return PartKind::Malformed;
        }
    }
    if (q->readerJoins && n >= 2 && d[0] == 0xFF && d[1] == 0xFF) return PartKind::More;
    return PartKind::Last;
}

enum class Taken { Deliver, DeliverJoined, Held };

// Files one datagram (its record at rec, n bytes with the length word) under its sender.
Taken TakePart(NV_MSGQUEUE* q, pid_t sender, const uint8_t* rec, size_t n)
{
    const uint8_t* d = rec + NV_MSGQUEUE_RECORD_HEADER;
    const size_t len = n - NV_MSGQUEUE_RECORD_HEADER;
    const PartKind kind = KindOf(q, d, len);
    // A whole message while nobody is in the middle of one (the common case) needs no clock.
    if (kind != PartKind::More && !AnyJoin(q)) return Taken::Deliver;
    const int64_t now = NowMs();
    ExpireJoins(q, now);
    NV_MSGQUEUE_SENDERJOIN* j = FindJoin(q, sender);
    if (kind == PartKind::Malformed) {
        // Delivered as it is: the checker reports it (74). The sender's join cannot go on.
        if (j) {
            if (!j->discarding) ReportJoin(*j, "a malformed datagram followed", __LINE__);
            FreeJoin(*j);
        }
        return Taken::Deliver;
    }
    if (kind == PartKind::More) {
        if (q->framed && !IsPartSize(q, len)) {
            // No writer cuts parts of this size: the message it belongs to cannot be joined. Its
            // sender's parts are dropped up to its last one, which would otherwise arrive alone
            // and pass for a whole message.
            if (j && j->discarding) {
                j->lastMs = now;
                return Taken::Held;
            }
            char text[128];
            NV_StrFormat(text, sizeof text, "continuation part of %zu bytes from process %ld dropped", len,
                         static_cast<long>(sender));
            Report(text, __LINE__);
            if (j) ReportJoin(*j, "a part of another size followed", __LINE__);
            else j = &NewJoin(q, sender, now);
            DiscardJoin(*j, now);
            return Taken::Held;
        }
        if (j && j->discarding) {
            j->lastMs = now;
            return Taken::Held;
        }
        if (j && q->framed && len != j->partSize) {
            ReportJoin(*j, "a part of another size followed", __LINE__);
            FreeJoin(*j);
            j = nullptr;
        }
        if (!j) {
            j = &NewJoin(q, sender, now);
            j->partSize = static_cast<uint32_t>(len);
        }
        const size_t payload = len - (q->framed ? size_t(NV_MSGQUEUE_PART_HEADER) : size_t(2));
        // The held records are bounded too: legacy continuation parts carry no size rule, and a
        // sender of bare FF FF datagrams adds no message bytes but 6 held bytes each.
        if (j->joined + payload > JoinLimit(q) || GWP_BufferDataLen(&j->records) + n > JoinRecordLimit(q) ||
            GWP_BufferAppend(&j->records, rec, n) != NV_OK) {
            ReportJoin(*j, "past the largest message", __LINE__);
            DiscardJoin(*j, now);
            return Taken::Held;
        }
        j->joined += payload;
        j->lastMs = now;
        return Taken::Held;
    }
    if (!j) return Taken::Deliver;
    if (j->discarding) {
        FreeJoin(*j);
        Report("last part of a dropped message discarded", __LINE__);
        return Taken::Held;
    }
    if (q->framed && len > j->partSize) {
        // Longer than its parts: a message of its own, not the last part of the join.
        ReportJoin(*j, "a message of its own followed", __LINE__);
        FreeJoin(*j);
        return Taken::Deliver;
    }
    NV_RESULT r = GWP_BufferAppend2(&q->ready, GWP_BufferData(&j->records), GWP_BufferDataLen(&j->records), rec, n);
    FreeJoin(*j);
    if (r != NV_OK) {
        GWP_BufferDiscardAll(&q->ready);
        Report("joined message dropped: no memory", __LINE__);
        return Taken::Held;
    }
    return Taken::DeliverJoined;
}

// Hands out the whole records of a joined message that fit the room; false when none wait.
bool HandOutReady(NV_MSGQUEUE* q, uint8_t* buf, size_t room, size_t* count)
{
    const uint8_t* data = GWP_BufferData(&q->ready);
    const size_t held = GWP_BufferDataLen(&q->ready);
    if (held == 0) return false;
    size_t take = 0;
    while (take + NV_MSGQUEUE_RECORD_HEADER <= held) {
        uint32_t n = 0;
        NV_LoadU32BE(data + take, &n);
        const size_t next = take + NV_MSGQUEUE_RECORD_HEADER + n;
        if (next > held || next > room) break;
        take = next;
    }
    std::memcpy(buf, data, take);
    GWP_BufferRemove(&q->ready, 0, take);
    *count = take;
    return true;
}

// ---- mailslot transport --------------------------------------------------------------------

// Takes one datagram and stores it as a record (length word, then the bytes) at buf.
NV_RESULT MailslotRawRead(GWP_CONTEXT* ctx, void*, size_t* count, void* buf, size_t room)
{
    NV_MSGQUEUE* q = QueueOf(ctx);
    *count = 0;
    // The checker always asks for room for a whole record; anything less is a programming error.
    if (room < NV_MSGQUEUE_RECORD_HEADER + q->maxReceive) return q->lastRead = NV_ENOBUFS;
    uint8_t* rec = static_cast<uint8_t*>(buf);
    if (HandOutReady(q, rec, room, count)) return q->lastRead = NV_OK;
    for (;;) {
        NV_IPC_MSGINFO info;
        int rc = NV_MailslotRead(&q->mailslot, rec + NV_MSGQUEUE_RECORD_HEADER, q->maxReceive, 0, &q->wake, &info);
        switch (rc) {
        case 0: {
            NV_StoreU32BE(rec, static_cast<uint32_t>(info.length));
            const size_t n = NV_MSGQUEUE_RECORD_HEADER + info.length;
            const Taken taken = q->readerJoins ? TakePart(q, info.pid, rec, n) : Taken::Deliver;
            if (taken == Taken::Held) continue;  // waits for its sender's next part, or dropped
            if (taken == Taken::DeliverJoined) HandOutReady(q, rec, room, count);
            else *count = n;
            return q->lastRead = NV_OK;
        }
        case -ETIMEDOUT:
            // The first wait of a new mailslot ended; the next one lasts until a message comes.
            q->lastRead = NV_OK;
            return NV_EAGAIN;
        case -EINTR:
            return q->lastRead = NV_EINTR;
        case -EPERM: {
            char text[96];
            NV_StrFormat(text, sizeof text, "message of user %ld dropped (%zu bytes)",
                         static_cast<long>(static_cast<int>(info.uid)), info.length);
            Report(text, __LINE__);
            continue;
        }
        case -EMSGSIZE: {
            char text[96];
            NV_StrFormat(text, sizeof text, "message of %zu bytes over %u dropped", info.length, q->maxReceive);
            Report(text, __LINE__);
            return q->lastRead = NV_EMSGSIZE;
        }
        default:
            return q->lastRead = MSGQ_FAIL("NV_MailslotRead", rc);
        }
    }
}

// One datagram: the next part in the output buffer (every part but the last is split size long).
NV_RESULT MailslotRawWrite(GWP_CONTEXT* ctx, void*, size_t* count, const void* data, size_t len)
{
    NV_MSGQUEUE* q = QueueOf(ctx);
    *count = 0;
    size_t n = (q->splitSize && len > q->splitSize) ? q->splitSize : len;
    ssize_t put = NV_MailslotWrite(&q->mailslot, data, n);
    // A try that finds the reader's queue full is an answer, not a failure: no trace.
    if (put == -ETIMEDOUT && q->tryOnly) return q->lastWrite = NV_EAGAIN;
    if (put < 0) return q->lastWrite = MSGQ_FAIL("NV_MailslotWrite", static_cast<int>(put));
    *count = static_cast<size_t>(put);
    if (static_cast<size_t>(put) != n) return q->lastWrite = NV_ECONNRESET;
    return q->lastWrite = NV_OK;
}

// ---- pipe transport ------------------------------------------------------------------------

// As many bytes as fit. A record longer than the room goes to the stash first and is handed out
// from there, so that the byte stream stays whole.
NV_RESULT PipeRawRead(GWP_CONTEXT* ctx, void*, size_t* count, void* buf, size_t room)
{
    NV_MSGQUEUE* q = QueueOf(ctx);
    *count = 0;
    if (room == 0) return q->lastRead = NV_ENOBUFS;
    if (GWP_BufferDataLen(&q->pipeStash) == 0) {
        for (;;) {
            NV_IPC_MSGINFO info;
            int rc = NV_MsgPipeRead(&q->msgpipe, buf, room, -1, &q->wake, &info);
            if (rc == 0) {
                *count = info.length;
                return q->lastRead = NV_OK;
            }
            if (rc == -ENOBUFS) {
                NV_RESULT r = GWP_BufferReserve(&q->pipeStash, 0, 0, static_cast<ptrdiff_t>(info.length),
                                                static_cast<ptrdiff_t>(info.length));
                if (r != NV_OK) return q->lastRead = r;
                rc = NV_MsgPipeRead(&q->msgpipe, GWP_BufferFreePtr(&q->pipeStash),
                                    GWP_BufferFreeLen(&q->pipeStash), 0, nullptr, &info);
                if (rc == 0) {
                    GWP_BufferCommit(&q->pipeStash, info.length);
                    break;
                }
            }
            if (rc == -EPERM) {
                char text[64];
                NV_StrFormat(text, sizeof text, "client of user %ld refused",
                             static_cast<long>(static_cast<int>(info.uid)));
                Report(text, __LINE__);
                continue;
            }
            if (rc == -EINTR) return q->lastRead = NV_EINTR;
            if (rc == -EPIPE) return q->lastRead = NV_EPIPE;  // the client went: the read takes the next one
            if (rc == -EMSGSIZE) {
                Report("pipe record over the largest message dropped", __LINE__);
                return q->lastRead = NV_EMSGSIZE;
            }
            return q->lastRead = MSGQ_FAIL("NV_MsgPipeRead", rc);
        }
    }
    GWP_BufferRead(&q->pipeStash, count, buf, room);
    return q->lastRead = NV_OK;
}

NV_RESULT PipeRawWrite(GWP_CONTEXT* ctx, void*, size_t* count, const void* data, size_t len)
{
    NV_MSGQUEUE* q = QueueOf(ctx);
    *count = 0;
    size_t n = len > q->msgpipe.maxMessage ? q->msgpipe.maxMessage : len;
    ssize_t put = NV_MsgPipeWrite(&q->msgpipe, data, n);
    if (put < 0) return q->lastWrite = MSGQ_FAIL("NV_MsgPipeWrite", static_cast<int>(put));
    *count = static_cast<size_t>(put);
    if (static_cast<size_t>(put) != n) return q->lastWrite = NV_ECONNRESET;
    return q->lastWrite = NV_OK;
}

// ---- handle life ---------------------------------------------------------------------------

void Decode(NV_MSGQUEUE* q, unsigned flags, bool created)
{
    q->flags = flags;
    q->created = created;
    q->role = created ? NV_MSGQUEUE_ROLE_READER : NV_MSGQUEUE_ROLE_WRITER;
    q->pipe = !(flags & NV_MSGQUEUE_MAILSLOT);
    q->framed = (flags & (NV_MSGQUEUE_MAILSLOT | NV_MSGQUEUE_FRAMED)) == (NV_MSGQUEUE_MAILSLOT | NV_MSGQUEUE_FRAMED);
    bool legacy = !q->pipe && !(flags & NV_MSGQUEUE_FRAMED);
    q->readerJoins = q->framed || (legacy && (flags & NV_MSGQUEUE_JOIN));
    q->writerSplits = q->framed || (legacy && (flags & NV_MSGQUEUE_SPLIT));
    q->keepLeftover = q->pipe && (flags & NV_MSGQUEUE_PIPE_KEEP) && !(flags & NV_MSGQUEUE_PIPE_NOKEEP);
    q->controlAllowed = !created && q->framed;
}

// Allocates the handle and sets up its framed-protocol context with the queue's operations.
NV_RESULT NewHandle(NV_MSGQUEUE** out, const char* name, unsigned flags, bool created)
{
    *out = nullptr;
    char sysName[NV_MSGQUEUE_NAME_MAX + 1];
    NV_RESULT r = FormName(sysName, name, !(flags & NV_MSGQUEUE_MAILSLOT));
    if (r != NV_OK) return r;
    auto* q = static_cast<NV_MSGQUEUE*>(NV_MemMallocZero(sizeof(NV_MSGQUEUE)));
    if (!q) return NV_ENOMEM;
    q->wake.fd = -1;
    q->wake.kick = -1;
    q->mailslot.fd = -1;
    q->msgpipe.fd = -1;
    q->msgpipe.conn = -1;
    std::memcpy(q->name, sysName, sizeof sysName);
    Decode(q, flags, created);
    q->maxReceive = NV_MSGQUEUE_MAX_RECEIVE;
    q->splitSize = NV_MSGQUEUE_SPLIT_SIZE;

    GWP_CONTEXT* c = &q->gwp;
    r = GWP_Setup(c, GWP_MODE_FRAMED, 0);
    if (r == NV_OK) r = GWP_SetSecureBuffers(c, 1);
    if (r == NV_OK) r = GWP_BufferSetSecure(&q->leftover, 1);
    if (r == NV_OK) r = GWP_BufferSetSecure(&q->pipeStash, 1);
    if (r == NV_OK) r = GWP_BufferSetSecure(&q->ready, 1);
    for (NV_MSGQUEUE_SENDERJOIN& j : q->joins)
        if (r == NV_OK) r = GWP_BufferSetSecure(&j.records, 1);
    q->joinIdleMs = NV_MSGQUEUE_JOIN_IDLE_MS;
    if (r == NV_OK) {
        if (q->pipe) {
            GWP_SetReadCallback(c, PipeRawRead);
            GWP_SetWriteCallback(c, PipeRawWrite);
        } else {
            GWP_SetReadCallback(c, MailslotRawRead);
            GWP_SetWriteCallback(c, MailslotRawWrite);
            GWP_SetFrameCallback(c, q->framed ? NV_MsgQueueCheckFramed : NV_MsgQueueCheckLegacy);
            GWP_SetDecodeCallback(c, q->framed ? NV_MsgQueueJoinFramed : NV_MsgQueueJoinLegacy);
            GWP_SetEncodeCallback(c, q->framed ? NV_MsgQueueBuildFramed : NV_MsgQueueBuildLegacy);
        }
        r = GWP_Start(c, nullptr, 0);
    }
    if (r != NV_OK) {
        GWP_Release(c);
        NV_MemFree(q);
        return r;
    }
    *out = q;
    return NV_OK;
}

NV_RESULT FreeHandle(NV_MSGQUEUE* q)
{
    NV_RESULT first = NV_OK;
    auto keep = [&first](NV_RESULT r) {
        if (first == NV_OK) first = r;
    };
    int rc = q->pipe ? NV_MsgPipeClose(&q->msgpipe) : NV_MailslotClose(&q->mailslot);
    if (rc != 0) keep(MSGQ_FAIL(q->pipe ? "NV_MsgPipeClose" : "NV_MailslotClose", rc));
    rc = NV_WakeClose(&q->wake);
    if (rc != 0) keep(MSGQ_FAIL("NV_WakeClose", rc));
    GWP_Release(&q->gwp);
    GWP_BufferFree(&q->leftover);
    GWP_BufferFree(&q->pipeStash);
    GWP_BufferFree(&q->ready);
    for (NV_MSGQUEUE_SENDERJOIN& j : q->joins) GWP_BufferFree(&j.records);
    NV_MemWipe(q, sizeof *q);
    NV_MemFree(q);
    return first;
}

// The platform's refusal of a name (control characters, too long for a socket address) is an
// argument error, not a failed call.
NV_RESULT EndpointFailure(const char* call, int rc)
{
    if (rc == -EINVAL || rc == -ENAMETOOLONG) return Translate(-rc);
    return MSGQ_FAIL(call, rc);
}

NV_MSGQUEUE* Handle(NV_MSGQUEUE** handle)
{
    return handle ? *handle : nullptr;
}

// Hands out what fits of the kept rest of a message: 90 while more remains, else 0.
NV_RESULT HandOutLeftover(NV_MSGQUEUE* q, void* buf, size_t size, size_t* len)
{
    GWP_BufferRead(&q->leftover, len, buf, size);
    return GWP_BufferDataLen(&q->leftover) ? NV_EMSGSIZE : NV_OK;
}

// A malformed part sequence (or a pipe stream that lost its frame) is dropped whole, so that one
// bad datagram cannot hold up the queue.
void DiscardInput(NV_MSGQUEUE* q, const char* why, int line)
{
    char text[128];
    NV_StrFormat(text, sizeof text, "%s: %zu bytes discarded", why,
                 GWP_BufferDataLen(&q->gwp.in) + GWP_BufferDataLen(&q->pipeStash));
    GWP_BufferDiscardAll(&q->gwp.in);
    GWP_BufferDiscardAll(&q->pipeStash);
    GWP_BufferDiscardAll(&q->ready);
    Report(text, line);
}

NV_RESULT Send(NV_MSGQUEUE* q, const void* data, size_t len, int kind)
{
    if (len && !data) return NV_EINVAL;
    if (len == 0 && !q->pipe && !q->framed) {
        // An empty legacy message is an empty datagram: there are no part bytes to flush.
        GWP_BufferDiscardAll(&q->gwp.out);
        size_t put = 0;
        return MailslotRawWrite(&q->gwp, nullptr, &put, "", 0);
    }
    for (;;) {
        // Bytes of an earlier failed write must not go out in front of this message.
        GWP_BufferDiscardAll(&q->gwp.out);
        q->lastWrite = NV_OK;
        NV_MSGQUEUE_CALL call = {kind};
        size_t put = 0;
        NV_RESULT r = GWP_Write(&q->gwp, &call, &put, data, len, nullptr, 0);
        if (r == NV_OK || r == NV_EAGAIN) return r;
        GWP_BufferDiscardAll(&q->gwp.out);
        if (q->lastWrite == NV_EMSGSIZE && !q->pipe) {
            // The mailslot refused a datagram of that size: try again with parts half as long.
            if (q->splitSize < NV_MSGQUEUE_SPLIT_MIN) return NV_EMSGSIZE;
            q->splitSize /= 2;
            continue;
        }
        return q->lastWrite != NV_OK ? q->lastWrite : r;
    }
}

}  // namespace

// ---- operations ----------------------------------------------------------------------------

NV_RESULT NV_MsgQueueCreate(NV_MSGQUEUE** out, const char* name, unsigned flags)
{
    if (!out) return NV_EINVAL;
    *out = nullptr;
    NV_MSGQUEUE* q;
    NV_RESULT r = NewHandle(&q, name, flags, true);
    if (r != NV_OK) return r;
    int rc = NV_WakeCreate(&q->wake);
    if (rc != 0) {
        r = MSGQ_FAIL("NV_WakeCreate", rc);
    } else if (q->pipe) {
        rc = NV_MsgPipeCreate(&q->msgpipe, name, 0);
        if (rc != 0) r = EndpointFailure("NV_MsgPipeCreate", rc);
    } else {
        rc = NV_MailslotCreate(&q->mailslot, name, q->maxReceive);
        if (rc != 0) r = EndpointFailure("NV_MailslotCreate", rc);
        // Reads then wait inside the receive; without the binding they wait in poll (slower,
        // the same answers), so its failure does not fail the creation.
        else NV_MailslotBindWake(&q->mailslot, &q->wake);
    }
    if (r != NV_OK) {
        FreeHandle(q);
        return r;
    }
    *out = q;
    return NV_OK;
}

NV_RESULT NV_MsgQueueOpen(NV_MSGQUEUE** out, const char* name, unsigned flags)
{
    if (!out) return NV_EINVAL;
    *out = nullptr;
    NV_MSGQUEUE* q;
    NV_RESULT r = NewHandle(&q, name, flags, false);
    if (r != NV_OK) return r;
    int rc = q->pipe ? NV_MsgPipeOpen(&q->msgpipe, name, 0) : NV_MailslotOpen(&q->mailslot, name, q->splitSize);
    if (rc != 0) {
        // No reader yet is the expected answer while the peer starts: the callers retry.
        r = rc == -ENOENT ? NV_ENOENT : EndpointFailure(q->pipe ? "NV_MsgPipeOpen" : "NV_MailslotOpen", rc);
        FreeHandle(q);
        return r;
    }
    *out = q;
    return NV_OK;
}

NV_RESULT NV_MsgQueueClose(NV_MSGQUEUE** handle)
{
    NV_MSGQUEUE* q = Handle(handle);
    if (!q) return NV_EINVAL;
    return FreeHandle(q);
}

NV_RESULT NV_MsgQueueRead(NV_MSGQUEUE** handle, void* buf, size_t size, size_t* len)
{
    size_t dummy;
    if (!len) len = &dummy;
    *len = 0;
    NV_MSGQUEUE* q = Handle(handle);
    if (!q || (size && !buf)) return NV_EINVAL;
    if (q->role != NV_MSGQUEUE_ROLE_READER) return NV_EOPNOTSUPP;
    if (GWP_BufferDataLen(&q->leftover)) return HandOutLeftover(q, buf, size, len);
    for (;;) {
        NV_MSGQUEUE_CALL call = {NV_MSGQUEUE_KIND_DATA};
        size_t n = 0;
        q->lastRead = NV_OK;
        NV_RESULT r = GWP_Read(&q->gwp, &call, &n, buf, size, nullptr, q->keepLeftover ? unsigned(GWP_READ_KEEP) : 0u);
        if (r == NV_OK || r == GWP_ETRUNCATED) {
            if (call.kind == NV_MSGQUEUE_KIND_ANSWER) continue;  // the peer's answer is not for the user
            if (call.kind == NV_MSGQUEUE_KIND_REQUEST) return NV_NEGREQUEST;
            if (r == GWP_ETRUNCATED) {
                *len = size;
                return NV_EMSGSIZE;
            }
            *len = n;
            return NV_OK;
        }
        switch (r) {
        case NV_EAGAIN:
            continue;  // nothing taken yet (first wait of a new mailslot): wait again
        case GWP_ETOOBIG: {
            // Pipes with bit 5: keep the whole message and hand it out piece by piece.
            NV_RESULT k = GWP_BufferReserve(&q->leftover, 0, 0, static_cast<ptrdiff_t>(n), static_cast<ptrdiff_t>(n));
            size_t got = 0;
            if (k == NV_OK)
                k = GWP_Read(&q->gwp, &call, &got, GWP_BufferFreePtr(&q->leftover), GWP_BufferFreeLen(&q->leftover),
                             nullptr, 0);
            if (k != NV_OK) return k;
            GWP_BufferCommit(&q->leftover, got);
            HandOutLeftover(q, buf, size, len);
            return NV_EMSGSIZE;
        }
        case NV_EBADMSG:
        case GWP_ENOSIGNATURE:
            DiscardInput(q, q->pipe ? "pipe stream out of step" : "malformed message", __LINE__);
            return NV_EBADMSG;
        case NV_EPIPE:
            if (q->pipe) {
                // The client has gone; the next read waits for the next one. A message it left
                // half sent cannot be completed by anyone else.
                if (GWP_BufferDataLen(&q->gwp.in) || GWP_BufferDataLen(&q->pipeStash))
                    DiscardInput(q, "client closed in the middle of a message", __LINE__);
                continue;
            }
            break;
        case NV_EMSGSIZE:
            // A dropped pipe record leaves the stream without its frame boundaries.
            if (q->pipe) DiscardInput(q, "pipe stream out of step", __LINE__);
            return NV_EMSGSIZE;
        default:
            break;
        }
        return q->lastRead != NV_OK ? q->lastRead : r;
    }
}

NV_RESULT NV_MsgQueueWrite(NV_MSGQUEUE** handle, const void* data, size_t len)
{
    NV_MSGQUEUE* q = Handle(handle);
    if (!q) return NV_EINVAL;
    if (q->role != NV_MSGQUEUE_ROLE_WRITER) return NV_EOPNOTSUPP;
    return Send(q, data, len, NV_MSGQUEUE_KIND_DATA);
}

NV_RESULT NV_MsgQueueTryWrite(NV_MSGQUEUE** handle, const void* data, size_t len)
{
    NV_MSGQUEUE* q = Handle(handle);
    if (!q) return NV_EINVAL;
    if (q->role != NV_MSGQUEUE_ROLE_WRITER) return NV_EOPNOTSUPP;
    if (len && !data) return NV_EINVAL;
    const size_t datagram = q->framed ? len + NV_MSGQUEUE_PART_HEADER : len;
    if (q->pipe || (q->splitSize && datagram > q->splitSize) || datagram > q->mailslot.maxMessage) return NV_EAGAIN;
    const int wait = q->mailslot.writeWaitMs;
    q->mailslot.writeWaitMs = 0;
    q->tryOnly = true;
    const NV_RESULT r = Send(q, data, len, NV_MSGQUEUE_KIND_DATA);
    q->tryOnly = false;
    q->mailslot.writeWaitMs = wait;
    // The datagram did not go: its bytes leave the output buffer now, not at the next write.
    if (r != NV_OK) GWP_BufferDiscardAll(&q->gwp.out);
    return r;
}

NV_RESULT NV_MsgQueueControl(NV_MSGQUEUE** handle, const void* data, size_t len, int code)
{
    NV_MSGQUEUE* q = Handle(handle);
    if (!q) return NV_EINVAL;
    if (q->role != NV_MSGQUEUE_ROLE_WRITER) return NV_EOPNOTSUPP;
    if (code != NV_MSGQUEUE_CONTROL_REQUEST && code != NV_MSGQUEUE_CONTROL_ANSWER) return NV_EINVAL;
    if (!q->controlAllowed) return NV_ENOSYS;
    int kind = code == NV_MSGQUEUE_CONTROL_REQUEST ? int(NV_MSGQUEUE_KIND_REQUEST) : int(NV_MSGQUEUE_KIND_ANSWER);
    return Send(q, data, len, kind);
}

NV_RESULT NV_MsgQueueWake(NV_MSGQUEUE** handle)
{
    NV_MSGQUEUE* q = Handle(handle);
    if (!q) return NV_EINVAL;
    if (q->role != NV_MSGQUEUE_ROLE_READER) return NV_ENOSYS;
    int rc = NV_WakeSet(&q->wake);
    return rc == 0 ? NV_RESULT(NV_OK) : MSGQ_FAIL("NV_WakeSet", rc);
}
