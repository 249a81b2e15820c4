// gwp_buffer.cpp - growable byte buffer: reservation, growth, removal and secure mode.
//
// Storage comes from the runtime allocator (which wipes every block it releases). Every byte the
// data leaves behind - by a move, a removal or a switch of storage - is zeroed unless the buffer
// is plain.
#include "gwp_buffer.h"

#include <cstring>

#include "gwp_assert.h"
#include "nv_memory.h"

namespace {

const char kUnit[] = "gwp\\src\\gwp_buffer";

// The text handed out for a buffer without data or tail room; never written through.
uint8_t g_emptyText[1] = {0};

inline void CheckInvariant(const GWP_BUFFER* b, int line)
{
    if (!(b->start <= b->end && b->end <= b->size))
        GWP_AssertFail("(b)->start <= (b)->end && (b)->end <= (b)->size", kUnit, line);
}
#define GWP_BUF_CHECK(b) CheckInvariant((b), __LINE__)

inline bool Wiping(const GWP_BUFFER* b)
{
    return !(b->flags & GWP_BUFFER_PLAIN);
}

inline void Vacate(const GWP_BUFFER* b, size_t offset, size_t n)
{
    if (n && Wiping(b)) NV_MemWipe(b->data + offset, n);
}

// Moves the data into a new owned block of newSize bytes at offset `head`; the old block is
// released (owned) or zeroed (lent, unless plain), and the buffer takes the plain bit `plain`.
NV_RESULT MoveToOwned(GWP_BUFFER* b, size_t newSize, size_t head, bool plain)
{
    size_t len = b->end - b->start;
    uint8_t* block = static_cast<uint8_t*>(NV_MemMalloc(newSize));
    if (!block) return NV_ENOMEM;
    if (len) std::memcpy(block + head, b->data + b->start, len);
    if (b->flags & GWP_BUFFER_EXTERNAL) {
        // Zeroed when the old or the new mode wipes: a switch to secure mode protects the lent
        // copy too.
        if ((Wiping(b) || !plain) && b->data) NV_MemWipe(b->data, b->size);
    } else if (b->data) {
        NV_MemFree(b->data);
    }
    b->data = block;
    b->size = newSize;
    b->start = head;
    b->end = head + len;
    b->flags &= ~GWP_BUFFER_EXTERNAL;
    if (plain)
        b->flags |= GWP_BUFFER_PLAIN;
    else
        b->flags &= ~GWP_BUFFER_PLAIN;
    return NV_OK;
}

inline size_t RoundUp8(size_t n)
{
    return (n + 7) & ~static_cast<size_t>(7);
}

// Makes room for n more bytes at the end, by the growth rule of appends.
NV_RESULT GrowTail(GWP_BUFFER* b, size_t n)
{
    size_t room = b->size - b->end;
    if (room >= n) return NV_OK;
    size_t give = room + room / 8;
    if (give < n) give = n;
    if (n > static_cast<size_t>(PTRDIFF_MAX) - 8 || give > static_cast<size_t>(PTRDIFF_MAX) - 8)
        return NV_ENOMEM;
    return GWP_BufferReserve(b, 0, 0, static_cast<ptrdiff_t>(n), static_cast<ptrdiff_t>(RoundUp8(give)));
}

}  // namespace

NV_RESULT GWP_BufferInit(GWP_BUFFER* b, void* storage, size_t size, size_t used, unsigned options)
{
    if (!storage) size = 0;
    b->data = static_cast<uint8_t*>(storage);
    b->size = size;
    b->start = 0;
    b->end = used;
    GWP_BUF_CHECK(b);  // more bytes in use than the storage holds
    uint32_t flags = b->flags & ~(GWP_BUFFER_PLAIN | GWP_BUFFER_EXTERNAL | GWP_BUFFER_FIXED);
    if (storage) flags |= GWP_BUFFER_EXTERNAL;
    if (options & GWP_BUFINIT_FIXED) flags |= GWP_BUFFER_FIXED;
    if (options & GWP_BUFINIT_PLAIN) flags |= GWP_BUFFER_PLAIN;
    b->flags = flags;
    return NV_OK;
}

uint8_t* GWP_BufferData(const GWP_BUFFER* b)
{
    GWP_BUF_CHECK(b);
    return b->end > b->start ? b->data + b->start : g_emptyText;
}

size_t GWP_BufferDataLen(const GWP_BUFFER* b)
{
    GWP_BUF_CHECK(b);
    return b->end - b->start;
}

uint8_t* GWP_BufferFreePtr(const GWP_BUFFER* b)
{
    GWP_BUF_CHECK(b);
    return b->size > b->end ? b->data + b->end : g_emptyText;
}

size_t GWP_BufferFreeLen(const GWP_BUFFER* b)
{
    GWP_BUF_CHECK(b);
    return b->size - b->end;
}

NV_RESULT GWP_BufferCommit(GWP_BUFFER* b, size_t n)
{
    GWP_BUF_CHECK(b);
    if (n > b->size - b->end) return NV_ENOBUFS;
    b->end += n;
    return NV_OK;
}

NV_RESULT GWP_BufferReserve(GWP_BUFFER* b, ptrdiff_t headNeed, ptrdiff_t headGive, ptrdiff_t tailNeed,
                            ptrdiff_t tailGive)
{
    GWP_BUF_CHECK(b);
    if (headNeed < 0 || headGive < 0 || tailNeed < 0 || tailGive < 0) return NV_ENOMEM;
    size_t h = static_cast<size_t>(headNeed), t = static_cast<size_t>(tailNeed);
    if (b->size - b->end >= t && b->start >= h) return NV_OK;

    size_t len = b->end - b->start;
    size_t freeRoom = b->size - len;
    if (h <= freeRoom && t <= freeRoom - h) {
        // Enough room in total: slide the data so that it starts at h.
        size_t oldStart = b->start, oldEnd = b->end;
        if (len) std::memmove(b->data + h, b->data + oldStart, len);
        b->start = h;
        b->end = h + len;
        if (h < oldStart) {
            size_t from = b->end > oldStart ? b->end : oldStart;
            Vacate(b, from, oldEnd - from);
        } else {
            size_t to = h < oldEnd ? h : oldEnd;
            Vacate(b, oldStart, to - oldStart);
        }
        GWP_BUF_CHECK(b);
        return NV_OK;
    }
    if (b->flags & GWP_BUFFER_FIXED) return NV_ENOBUFS;

    size_t H = static_cast<size_t>(headGive) > h ? static_cast<size_t>(headGive) : h;
    size_t T = static_cast<size_t>(tailGive) > t ? static_cast<size_t>(tailGive) : t;
    if (H > SIZE_MAX / 4 || T > SIZE_MAX / 4 || len > SIZE_MAX / 4) return NV_ENOMEM;
    size_t newSize = H + len + T;

    NV_RESULT r;
    if ((b->flags & GWP_BUFFER_EXTERNAL) || H != b->start || !b->data) {
        r = MoveToOwned(b, newSize, H, !Wiping(b));
    } else {
        uint32_t memFlags = Wiping(b) ? NV_MEM_DEFAULT : (NV_MEM_DEFAULT | NV_MEM_PLAIN);
        void* block = NV_MemReallocEx(b->data, newSize, memFlags, 0);
        if (!block) {
            r = NV_ENOMEM;
        } else {
            b->data = static_cast<uint8_t*>(block);
            b->size = newSize;
            r = NV_OK;
        }
    }
    GWP_BUF_CHECK(b);
    return r;
}

NV_RESULT GWP_BufferAppend(GWP_BUFFER* b, const void* bytes, size_t n)
{
    GWP_BUF_CHECK(b);
    if (n == 0) return NV_OK;
    NV_RESULT r = GrowTail(b, n);
    if (r != NV_OK) return r;
    std::memcpy(b->data + b->end, bytes, n);
    b->end += n;
    GWP_BUF_CHECK(b);
    return NV_OK;
}

NV_RESULT GWP_BufferAppend2(GWP_BUFFER* b, const void* p1, size_t n1, const void* p2, size_t n2)
{
    GWP_IOVEC v[2] = {{p1, n1}, {p2, n2}};
    return GWP_BufferAppendV(b, v, 2);
}

NV_RESULT GWP_BufferAppendV(GWP_BUFFER* b, const GWP_IOVEC* pieces, size_t count)
{
    GWP_BUF_CHECK(b);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        if (pieces[i].length > SIZE_MAX / 4 - total) return NV_ENOMEM;
        total += pieces[i].length;
    }
    if (total == 0) return NV_OK;
    NV_RESULT r = GrowTail(b, total);
    if (r != NV_OK) return r;
    for (size_t i = 0; i < count; ++i) {
        if (!pieces[i].length) continue;
        std::memcpy(b->data + b->end, pieces[i].data, pieces[i].length);
        b->end += pieces[i].length;
    }
    GWP_BUF_CHECK(b);
    return NV_OK;
}

NV_RESULT GWP_BufferRemove(GWP_BUFFER* b, size_t offset, size_t n)
{
    GWP_BUF_CHECK(b);
    size_t len = b->end - b->start;
    if (offset > len || n > len - offset) return NV_EINVAL;
    if (n == 0) return NV_OK;
    size_t front = offset;
    size_t tail = len - offset - n;
    // Every one of the n vacated bytes is zeroed: when the moved side is shorter than the gap,
    // removed bytes lie in the vacated range too.
    if (tail <= 16 || tail >= front / 2 + (front & 1)) {
        uint8_t* gap = b->data + b->start + offset;
        if (tail) std::memmove(gap, gap + n, tail);
        b->end -= n;
        Vacate(b, b->end, n);
    } else {
        uint8_t* base = b->data + b->start;
        if (front) std::memmove(base + n, base, front);
        Vacate(b, b->start, n);
        b->start += n;
    }
    GWP_BUF_CHECK(b);
    return NV_OK;
}

NV_RESULT GWP_BufferDiscardAll(GWP_BUFFER* b)
{
    GWP_BUF_CHECK(b);
    return GWP_BufferRemove(b, 0, b->end - b->start);
}

NV_RESULT GWP_BufferPeek(const GWP_BUFFER* b, size_t* count, void* dst, size_t n)
{
    GWP_BUF_CHECK(b);
    size_t len = b->end - b->start;
    if (n > len) n = len;
    if (n) std::memcpy(dst, b->data + b->start, n);
    if (count) *count = n;
    return NV_OK;
}

NV_RESULT GWP_BufferRead(GWP_BUFFER* b, size_t* count, void* dst, size_t n)
{
    size_t got = 0;
    GWP_BufferPeek(b, &got, dst, n);
    GWP_BufferRemove(b, 0, got);
    if (count) *count = got;
    return NV_OK;
}

NV_RESULT GWP_BufferSwap(GWP_BUFFER* a, GWP_BUFFER* b)
{
    GWP_BUF_CHECK(a);
    GWP_BUF_CHECK(b);
    GWP_BUFFER t = *a;
    *a = *b;
    *b = t;
    return NV_OK;
}

NV_RESULT GWP_BufferFree(GWP_BUFFER* b)
{
    GWP_BUF_CHECK(b);
    if (b->flags & GWP_BUFFER_EXTERNAL) return NV_OK;
    if (b->data) NV_MemFree(b->data);
    b->data = nullptr;
    b->size = b->start = b->end = 0;
    return NV_OK;
}

NV_RESULT GWP_BufferSetSecure(GWP_BUFFER* b, int secure)
{
    GWP_BUF_CHECK(b);
    bool wantPlain = !secure;
    if (wantPlain == !Wiping(b)) return NV_OK;
    if (b->data && b->size) {
        size_t start = b->start;
        NV_RESULT r = MoveToOwned(b, b->size, start, wantPlain);
        GWP_BUF_CHECK(b);
        return r;
    }
    if (wantPlain)
        b->flags |= GWP_BUFFER_PLAIN;
    else
        b->flags &= ~GWP_BUFFER_PLAIN;
    return NV_OK;
}

NV_RESULT GWP_BufferClear(GWP_BUFFER* b)
{
    if (b) std::memset(static_cast<void*>(b), 0, sizeof *b);
    return NV_OK;
}

NV_RESULT GWP_BufferEmpty(GWP_BUFFER* b)
{
    return GWP_BufferDiscardAll(b);
}

NV_RESULT GWP_BufferRelease(GWP_BUFFER* b)
{
    return GWP_BufferFree(b);
}

NV_RESULT GWP_BufferGetData(const GWP_BUFFER* b, uint8_t** data, size_t* length)
{
    if (data) *data = GWP_BufferData(b);
    if (length) *length = GWP_BufferDataLen(b);
    return NV_OK;
}
