// Fuzz target: the signature-frame checker, the tagged-field parser and the protocol reader fed
// with arbitrary bytes. Nothing may read past the input, crash or trip a sanitizer.
//
// Input layout: byte 0 picks the transport chunk size and the read flags, byte 1 the caller's
// buffer size; the rest is what the peer sent.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gwp.h"
#include "gwp_meta.h"

namespace {

struct Feed {
    GWP_CONTEXT ctx;  // first, as users embed it
    const uint8_t* data;
    size_t len;
    size_t chunk;
};

NV_RESULT FeedRead(GWP_CONTEXT* c, void*, size_t* count, void* buf, size_t room)
{
    Feed* f = reinterpret_cast<Feed*>(c);
    size_t n = f->len < room ? f->len : room;
    if (n > f->chunk) n = f->chunk;
    if (n) std::memcpy(buf, f->data, n);
    f->data += n;
    f->len -= n;
    *count = n;
    return n ? NV_OK : NV_EAGAIN;
}

NV_RESULT SinkWrite(GWP_CONTEXT*, void*, size_t* count, const void*, size_t len)
{
    *count = len;
    return NV_OK;
}

void ReadAll(int mode, unsigned options, const uint8_t* data, size_t len, size_t chunk, unsigned flags,
             size_t bufSize)
{
    Feed f = {};
    f.data = data;
    f.len = len;
    f.chunk = chunk;
    if (GWP_Setup(&f.ctx, mode, options) != NV_OK) return;
    GWP_SetReadCallback(&f.ctx, FeedRead);
    GWP_SetWriteCallback(&f.ctx, SinkWrite);
    f.ctx.maxPayload = 1 << 16;  // keeps the fuzzer from allocating megabytes per input
    uint8_t buf[256];
    GWP_BUFFER user = {};
    if (GWP_Start(&f.ctx, nullptr, 0) == NV_OK || f.ctx.state == 1) {
        f.ctx.state = 2;
        for (int i = 0; i < 64; ++i) {
            size_t n = 0;
            NV_RESULT r = GWP_Read(&f.ctx, nullptr, &n, buf, bufSize, &user, flags);
            if (r == NV_OK || r == GWP_ETRUNCATED) {
                if (n > bufSize) __builtin_trap();
                continue;
            }
            if (r == GWP_ETOOBIG && !(flags & GWP_READ_KEEP)) __builtin_trap();
            if (r == GWP_EHANDSHAKE || r == NV_EEXIST || r == GWP_ETOOBIG) {
                if (r == GWP_ETOOBIG || (flags & GWP_READ_PEEK)) break;  // the same frame would come again
                continue;
            }
            break;
        }
    }
    GWP_BufferFree(&user);
    GWP_Release(&f.ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    size_t chunk = (data[0] & 0x0F) + 1;
    unsigned flags = (data[0] >> 4) & 0x7;
    size_t bufSize = data[1];
    data += 2;
    size -= 2;

    GWP_CONTEXT c = {};
    GWP_Setup(&c, GWP_MODE_FRAMED, 0);
    GWP_FRAMEINFO info = {};
    if (GWP_FrameCheck(&c, nullptr, &info, data, size) == NV_OK) {
        if (info.frameLen > size || info.payloadOffset + info.payloadLen > info.frameLen) __builtin_trap();
    }
    GWP_Release(&c);

    size_t pos = 0;
    GWP_META_FIELD field;
    while (GWP_MetaNextField(data, size, &pos, &field) == NV_OK) {
        if (pos > size) __builtin_trap();
        GWP_MetaCheckList(field.value, field.valueLen);
    }

    ReadAll(GWP_MODE_FRAMED, 0, data, size, chunk, flags, bufSize);
    ReadAll(GWP_MODE_META, 0, data, size, chunk, flags, bufSize);
    ReadAll(GWP_MODE_HANDSHAKE_B, GWP_ROLE_PASSIVE, data, size, chunk, flags | GWP_READ_HANDSHAKE, bufSize);
    ReadAll(GWP_MODE_HANDSHAKE_D, GWP_ROLE_PASSIVE, data, size, chunk, flags, bufSize);
    return 0;
}
