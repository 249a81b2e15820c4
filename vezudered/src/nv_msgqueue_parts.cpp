// nv_msgqueue_parts.cpp - the part formats of mailslot queues: record checkers, part joiners and
// part builders of the framed and the legacy format (see nv_msgqueue.h).
//
// The reader's input buffer holds one record per datagram taken (4-byte big-endian length, then
// the datagram). A checker walks the records from the front until a part completes a message;
// the joiner then walks the same records again and copies the message into the caller's memory.
// Every length is held to the bytes present and to the largest datagram accepted, so that any
// input gives a clean answer (a whole message, "more input", or 74), never a read past the data.
#include <cstring>

#include "gwp_assert.h"
#include "nv_msgqueue.h"
#include "nv_string.h"

namespace {

const char kUnit[] = "vezudered\\src\\msgqueue";
const uint8_t kFramedMagic[3] = {0xFE, 0xFF, 0xFD};
const uint8_t kContinuation[2] = {0xFF, 0xFF};
constexpr size_t kLegacyHead = 2;  // FF FF, or the message's own first two bytes

#define MSGQ_ASSERT(expr) ((expr) ? static_cast<void>(0) : GWP_AssertFail(#expr, kUnit, __LINE__))

const NV_MSGQUEUE* QueueOf(const GWP_CONTEXT* ctx)
{
    return reinterpret_cast<const NV_MSGQUEUE*>(ctx);
}

size_t MaxPayload(const NV_MSGQUEUE* q)
{
    return q->gwp.maxPayload ? q->gwp.maxPayload : GWP_MAX_PAYLOAD_DEFAULT;
}

struct Record {
    const uint8_t* data;
    size_t len;
};

// The record at *pos of (data, len): false when its length word is cut, runs past the data or
// exceeds the largest datagram the reader accepts (the raw read never stores such a record).
bool NextRecord(const NV_MSGQUEUE* q, const uint8_t* data, size_t len, size_t* pos, Record* rec)
{
    if (len - *pos < NV_MSGQUEUE_RECORD_HEADER) return false;
    uint32_t n = 0;
    NV_LoadU32BE(data + *pos, &n);
    size_t body = *pos + NV_MSGQUEUE_RECORD_HEADER;
    if (n > q->maxReceive || n > len - body) return false;
    rec->data = data + body;
    rec->len = n;
    *pos = body + n;
    return true;
}

bool FramedHeader(const Record& r)
{
    return r.len >= NV_MSGQUEUE_PART_HEADER && std::memcmp(r.data, kFramedMagic, sizeof kFramedMagic) == 0;
}

bool Completes(uint8_t kind)
{
    return kind == NV_MSGQUEUE_PART_LAST || kind == NV_MSGQUEUE_PART_REQUEST || kind == NV_MSGQUEUE_PART_ANSWER;
}

bool Continues(const NV_MSGQUEUE* q, const Record& r)
{
    return q->readerJoins && r.len >= kLegacyHead && std::memcmp(r.data, kContinuation, kLegacyHead) == 0;
}

// A message that is still missing parts: room for one more whole record.
NV_RESULT NeedMore(const NV_MSGQUEUE* q, GWP_FRAMEINFO* info, size_t len)
{
    info->needed = len + NV_MSGQUEUE_RECORD_HEADER + q->maxReceive;
    return NV_EAGAIN;
}

NV_RESULT Whole(GWP_FRAMEINFO* info, size_t frameLen, size_t payloadLen)
{
    info->frameLen = frameLen;
    info->payloadOffset = 0;
    info->payloadLen = payloadLen;
    info->needed = frameLen;
    return NV_OK;
}

// Copies what fits of (p, n) into the caller's fixed buffer; false once it is full.
bool CopyPiece(GWP_BUFFER* dst, const uint8_t* p, size_t n)
{
    size_t room = GWP_BufferFreeLen(dst);
    size_t take = n < room ? n : room;
    if (take) GWP_BufferAppend(dst, p, take);
    return take == n;
}

int KindOfPart(uint8_t kind)
{
    if (kind == NV_MSGQUEUE_PART_REQUEST) return NV_MSGQUEUE_KIND_REQUEST;
    if (kind == NV_MSGQUEUE_PART_ANSWER) return NV_MSGQUEUE_KIND_ANSWER;
    return NV_MSGQUEUE_KIND_DATA;
}

}  // namespace

// ---- framed format -------------------------------------------------------------------------

NV_RESULT NV_MsgQueueCheckFramed(GWP_CONTEXT* ctx, void*, GWP_FRAMEINFO* info, const uint8_t* data, size_t len)
{
    const NV_MSGQUEUE* q = QueueOf(ctx);
    size_t pos = 0, joined = 0;
    while (pos < len) {
        Record r;
        if (!NextRecord(q, data, len, &pos, &r) || !FramedHeader(r)) return NV_EBADMSG;
        joined += r.len - NV_MSGQUEUE_PART_HEADER;
        if (joined > MaxPayload(q)) return NV_EBADMSG;  // endless continuation parts
        uint8_t kind = r.data[3];
        if (Completes(kind)) return Whole(info, pos, joined);
        if (kind != NV_MSGQUEUE_PART_MORE) return NV_EBADMSG;
    }
    return NeedMore(q, info, len);
}

NV_RESULT NV_MsgQueueJoinFramed(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* dst, GWP_BUFFER*, size_t* msgLen,
                                const GWP_FRAMEINFO* info, const uint8_t* frame)
{
    const NV_MSGQUEUE* q = QueueOf(ctx);
    *msgLen = 0;
    // The kind of the last part decides what the message is.
    size_t pos = 0, total = 0;
    uint8_t kind = 0;
    while (pos < info->frameLen) {
        Record r;
        if (!NextRecord(q, frame, info->frameLen, &pos, &r) || !FramedHeader(r)) return NV_EBADMSG;
        kind = r.data[3];
        total += r.len - NV_MSGQUEUE_PART_HEADER;
    }
    if (!Completes(kind)) return NV_EBADMSG;
    if (arg) static_cast<NV_MSGQUEUE_CALL*>(arg)->kind = KindOfPart(kind);
    // A control message is reported by its code alone.
    if (kind != NV_MSGQUEUE_PART_LAST) return NV_OK;
    *msgLen = total;
    bool fits = true;
    pos = 0;
    while (fits && pos < info->frameLen) {
        Record r = {nullptr, 0};
        if (!NextRecord(q, frame, info->frameLen, &pos, &r)) return NV_EBADMSG;
        fits = CopyPiece(dst, r.data + NV_MSGQUEUE_PART_HEADER, r.len - NV_MSGQUEUE_PART_HEADER);
    }
    return fits ? NV_RESULT(NV_OK) : NV_RESULT(GWP_ETRUNCATED);
}

NV_RESULT NV_MsgQueueBuildFramed(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* out, const uint8_t* msg, size_t len)
{
    const NV_MSGQUEUE* q = QueueOf(ctx);
    int kind = arg ? static_cast<const NV_MSGQUEUE_CALL*>(arg)->kind : NV_MSGQUEUE_KIND_DATA;
    uint8_t lastKind = kind == NV_MSGQUEUE_KIND_REQUEST  ? NV_MSGQUEUE_PART_REQUEST
                       : kind == NV_MSGQUEUE_KIND_ANSWER ? NV_MSGQUEUE_PART_ANSWER
                                                         : NV_MSGQUEUE_PART_LAST;
    size_t split = q->splitSize;
    if (split != 0 && split <= NV_MSGQUEUE_PART_HEADER) return NV_EINVAL;
    if (len > MaxPayload(q)) return GWP_ETOOBIG;  // the reader would refuse to join it
    size_t chunk = split ? split - NV_MSGQUEUE_PART_HEADER : len;
    size_t parts = (len == 0 || chunk == 0) ? 1 : (len + chunk - 1) / chunk;
    size_t total = len + parts * NV_MSGQUEUE_PART_HEADER;
    NV_RESULT r = GWP_BufferReserve(out, 0, 0, static_cast<ptrdiff_t>(total), static_cast<ptrdiff_t>(total));
    uint8_t header[NV_MSGQUEUE_PART_HEADER] = {kFramedMagic[0], kFramedMagic[1], kFramedMagic[2],
                                               NV_MSGQUEUE_PART_MORE};
    while (r == NV_OK && len > chunk) {
        r = GWP_BufferAppend2(out, header, sizeof header, msg, chunk);
        msg += chunk;
        len -= chunk;
    }
    header[3] = lastKind;
    if (r == NV_OK) r = GWP_BufferAppend2(out, header, sizeof header, msg, len);
    return r;
}

// ---- legacy format -------------------------------------------------------------------------

NV_RESULT NV_MsgQueueCheckLegacy(GWP_CONTEXT* ctx, void*, GWP_FRAMEINFO* info, const uint8_t* data, size_t len)
{
    const NV_MSGQUEUE* q = QueueOf(ctx);
    size_t pos = 0, joined = 0, parts = 0;
    while (pos < len) {
        Record r;
        if (!NextRecord(q, data, len, &pos, &r)) return NV_EBADMSG;
        ++parts;
        if (Continues(q, r)) {
            joined += r.len - kLegacyHead;
            if (joined > MaxPayload(q)) return NV_EBADMSG;
            continue;
        }
        if (parts == 1) return Whole(info, pos, r.len);
        // The last part of a cut message carries the message's first two bytes.
        if (r.len < kLegacyHead) return NV_EBADMSG;
        return Whole(info, pos, joined + r.len);
    }
    return NeedMore(q, info, len);
}

NV_RESULT NV_MsgQueueJoinLegacy(GWP_CONTEXT* ctx, void*, GWP_BUFFER* dst, GWP_BUFFER*, size_t* msgLen,
                                const GWP_FRAMEINFO* info, const uint8_t* frame)
{
    const NV_MSGQUEUE* q = QueueOf(ctx);
    *msgLen = 0;
    size_t pos = 0, total = 0, parts = 0;
    Record last = {nullptr, 0};
    while (pos < info->frameLen) {
        if (!NextRecord(q, frame, info->frameLen, &pos, &last)) return NV_EBADMSG;
        total += last.len;
        ++parts;
    }
    if (parts == 0) return NV_EBADMSG;
    if (parts == 1) {
        *msgLen = last.len;
        return CopyPiece(dst, last.data, last.len) ? NV_RESULT(NV_OK) : NV_RESULT(GWP_ETRUNCATED);
    }
    if (last.len < kLegacyHead) return NV_EBADMSG;
    // The last part's first two bytes open the message; then every part after its first two.
    *msgLen = total - (parts - 1) * kLegacyHead;
    bool fits = CopyPiece(dst, last.data, kLegacyHead);
    pos = 0;
    while (fits && pos < info->frameLen) {
        Record r = {nullptr, 0};
        if (!NextRecord(q, frame, info->frameLen, &pos, &r) || r.len < kLegacyHead) return NV_EBADMSG;
        fits = CopyPiece(dst, r.data + kLegacyHead, r.len - kLegacyHead);
    }
    return fits ? NV_RESULT(NV_OK) : NV_RESULT(GWP_ETRUNCATED);
}

NV_RESULT NV_MsgQueueBuildLegacy(GWP_CONTEXT* ctx, void*, GWP_BUFFER* out, const uint8_t* msg, size_t len)
{
    const NV_MSGQUEUE* q = QueueOf(ctx);
    size_t split = q->splitSize;
    if (split == 0 || len <= split) return GWP_BufferAppend(out, msg, len);
    if (!q->writerSplits) return GWP_ETOOBIG;
    if (split <= kLegacyHead) return NV_EINVAL;
    if (len > MaxPayload(q)) return GWP_ETOOBIG;
    size_t body = split - kLegacyHead;
    size_t k = (len - split + body - 1) / body;  // parts before the last one
    size_t total = len + kLegacyHead * k;
    size_t before = GWP_BufferDataLen(out);
    NV_RESULT r = GWP_BufferReserve(out, 0, 0, static_cast<ptrdiff_t>(total), static_cast<ptrdiff_t>(total));
    size_t from = kLegacyHead;
    for (size_t i = 0; r == NV_OK && i < k; ++i, from += body)
        r = GWP_BufferAppend2(out, kContinuation, kLegacyHead, msg + from, body);
    if (r == NV_OK) r = GWP_BufferAppend2(out, msg, kLegacyHead, msg + from, len - from);
    if (r == NV_OK) MSGQ_ASSERT(GWP_BufferDataLen(out) - before == total);
    return r;
}
