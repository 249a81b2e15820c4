// Fuzz target: the record checkers and part joiners of mailslot queues, framed and legacy.
//
// Input layout: byte 0 picks the format (bit 0: framed), whether the reader joins (bit 1) and the
// largest datagram / split size (bits 2-7); byte 1 the caller's buffer size; the rest is used
// twice:
//   - as the reader's input buffer as it stands (records of any shape): the checker must answer
//     with a whole message inside the bytes, "more input" with room for a whole record, or 74,
//     and the joiner must stay inside the frame and the caller's buffer;
//   - as a message that the builder cuts into parts: checked and joined again it must come back
//     unchanged (except where the legacy format itself is ambiguous: a message that opens with
//     FF FF).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nv_msgqueue.h"

namespace {

[[noreturn]] void Fail()
{
    __builtin_trap();
}

struct Setup {
    NV_MSGQUEUE q;
    bool framed;
};

NV_RESULT Check(Setup* s, GWP_FRAMEINFO* info, const uint8_t* data, size_t len)
{
    *info = {};
    return s->framed ? NV_MsgQueueCheckFramed(&s->q.gwp, nullptr, info, data, len)
                     : NV_MsgQueueCheckLegacy(&s->q.gwp, nullptr, info, data, len);
}

NV_RESULT Join(Setup* s, const GWP_FRAMEINFO* info, const uint8_t* frame, uint8_t* buf, size_t size,
               size_t* msgLen, size_t* copied)
{
    GWP_BUFFER dst;
    dst.flags = 0;
    GWP_BufferInit(&dst, buf, size, 0, GWP_BUFINIT_FIXED);
    NV_MSGQUEUE_CALL call = {-1};
    NV_RESULT r = s->framed ? NV_MsgQueueJoinFramed(&s->q.gwp, &call, &dst, nullptr, msgLen, info, frame)
                            : NV_MsgQueueJoinLegacy(&s->q.gwp, &call, &dst, nullptr, msgLen, info, frame);
    *copied = GWP_BufferDataLen(&dst);
    if (*copied > size) Fail();
    if (r == NV_OK && *copied != *msgLen) Fail();
    if (r == GWP_ETRUNCATED && (*copied != size || *msgLen <= size)) Fail();
    return r;
}

// The checker and joiner over arbitrary input bytes.
void Arbitrary(Setup* s, const uint8_t* data, size_t len, size_t bufSize)
{
    // A copy of exactly len bytes, so that the sanitizer sees any read past the input.
    std::vector<uint8_t> in(data, data + len);
    GWP_FRAMEINFO info;
    NV_RESULT r = Check(s, &info, in.data(), in.size());
    if (r == NV_EAGAIN) {
        if (info.needed < len + NV_MSGQUEUE_RECORD_HEADER + s->q.maxReceive) Fail();
        return;
    }
    if (r != NV_OK) {
        if (r != NV_EBADMSG) Fail();
        return;
    }
    if (info.frameLen == 0 || info.frameLen > len || info.payloadOffset > info.frameLen ||
        info.payloadLen > info.frameLen - info.payloadOffset)
        Fail();
    std::vector<uint8_t> buf(bufSize);
    size_t msgLen = 0, copied = 0;
    r = Join(s, &info, in.data(), buf.data(), buf.size(), &msgLen, &copied);
    if (r != NV_OK && r != GWP_ETRUNCATED) Fail();  // what the checker took, the joiner joins
}

// The builder's parts, checked and joined again.
void RoundTrip(Setup* s, const uint8_t* msg, size_t len)
{
    GWP_BUFFER out = {};
    NV_MSGQUEUE_CALL call = {NV_MSGQUEUE_KIND_DATA};
    NV_RESULT r = s->framed ? NV_MsgQueueBuildFramed(&s->q.gwp, &call, &out, msg, len)
                            : NV_MsgQueueBuildLegacy(&s->q.gwp, &call, &out, msg, len);
    if (r != NV_OK) {
        GWP_BufferFree(&out);
        if (r != GWP_ETOOBIG) Fail();
        return;
    }
    // The writer sends the output in datagrams of the split size; the reader stores records.
    std::vector<uint8_t> in;
    const uint8_t* p = GWP_BufferData(&out);
    size_t left = GWP_BufferDataLen(&out), parts = 0;
    do {
        size_t n = left > s->q.splitSize ? s->q.splitSize : left;
        uint8_t head[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        in.insert(in.end(), head, head + 4);
        in.insert(in.end(), p, p + n);
        p += n;
        left -= n;
        ++parts;
    } while (left);
    GWP_BufferFree(&out);

    bool ambiguous = !s->framed && len >= 2 && msg[0] == 0xFF && msg[1] == 0xFF;
    if (!s->q.readerJoins && parts > 1) return;  // such a reader takes every part on its own
    GWP_FRAMEINFO info;
    r = Check(s, &info, in.data(), in.size());
    if (ambiguous) return;
    if (r != NV_OK || info.frameLen != in.size()) Fail();
    std::vector<uint8_t> buf(len + 1);
    size_t msgLen = 0, copied = 0;
    r = Join(s, &info, in.data(), buf.data(), buf.size(), &msgLen, &copied);
    if (r != NV_OK || msgLen != len || (len && std::memcmp(buf.data(), msg, len) != 0)) Fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    Setup s;
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    if (GWP_Setup(&s.q.gwp, GWP_MODE_FRAMED, 0) != NV_OK) return 0;
    s.framed = data[0] & 1;
    s.q.readerJoins = s.framed || (data[0] & 2);
    s.q.writerSplits = true;
    // Small sizes reach the part limits with short inputs; 16384 is the size in use.
    unsigned pick = data[0] >> 2;
    s.q.splitSize = pick == 63 ? NV_MSGQUEUE_SPLIT_SIZE : 8 + pick * 4;
    s.q.maxReceive = s.q.splitSize;
    s.q.gwp.maxPayload = 1 << 16;
    size_t bufSize = data[1];
    Arbitrary(&s, data + 2, size - 2, bufSize);
    RoundTrip(&s, data + 2, size - 2);
    GWP_Release(&s.q.gwp);
    return 0;
}
