// gwp_buffer.h - the growable byte buffer of the transport.
//
// A GWP_BUFFER is a window of data [start, end) inside a storage block of `size` bytes, with
// head room before the data and tail room behind it. Bytes are appended at the end and removed
// anywhere; the storage grows on demand unless the buffer is fixed. Storage is either owned
// (runtime allocator) or external (lent by the caller, never freed or resized in place).
// Unless the buffer is plain, every byte that data leaves behind is zeroed at once, so that card
// data never lingers in vacated memory; owned storage is wiped by the allocator when released.
//
// A zero-filled record is a valid empty buffer: no storage, wiping, growable.
// Invariant start <= end <= size; a violation ends the process (it is a programming error).
//
// Thread-safety: none; a buffer belongs to one thread or one protocol context at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

struct GWP_BUFFER {
    uint8_t* data;  // storage block, or null
    size_t size;    // bytes of storage
    size_t start;   // first data byte
    size_t end;     // just behind the last data byte
    uint32_t flags; // GWP_BUFFER_PLAIN | GWP_BUFFER_EXTERNAL | GWP_BUFFER_FIXED
};

enum : uint32_t {
    GWP_BUFFER_PLAIN = 0x1,     // vacated bytes are not zeroed
    GWP_BUFFER_EXTERNAL = 0x2,  // storage lent by the caller
    GWP_BUFFER_FIXED = 0x4,     // never grows
};

// Options of GWP_BufferInit.
enum : unsigned {
    GWP_BUFINIT_FIXED = 0x2,
    GWP_BUFINIT_PLAIN = 0x4,
};

// One piece of an AppendV.
struct GWP_IOVEC {
    const void* data;
    size_t length;
};

// Sets the buffer over `storage` (external when given) holding `used` bytes of data.
NV_RESULT GWP_BufferInit(GWP_BUFFER* b, void* storage, size_t size, size_t used, unsigned options);

// First data byte; a static empty text when the buffer holds no data.
uint8_t* GWP_BufferData(const GWP_BUFFER* b);
size_t GWP_BufferDataLen(const GWP_BUFFER* b);
// First byte behind the data; the static empty text when there is no tail room.
uint8_t* GWP_BufferFreePtr(const GWP_BUFFER* b);
size_t GWP_BufferFreeLen(const GWP_BUFFER* b);
// The caller wrote n bytes at the free pointer: end += n; 105 when that passes the size.
NV_RESULT GWP_BufferCommit(GWP_BUFFER* b, size_t n);

// Ensures head room >= headNeed and tail room >= tailNeed; when the storage has to change, the
// new block gets headGive bytes before the data and tailGive behind it. 0, 12 (no memory or a
// negative argument), 105 (fixed size).
NV_RESULT GWP_BufferReserve(GWP_BUFFER* b, ptrdiff_t headNeed, ptrdiff_t headGive, ptrdiff_t tailNeed,
                            ptrdiff_t tailGive);

NV_RESULT GWP_BufferAppend(GWP_BUFFER* b, const void* bytes, size_t n);
NV_RESULT GWP_BufferAppend2(GWP_BUFFER* b, const void* p1, size_t n1, const void* p2, size_t n2);
NV_RESULT GWP_BufferAppendV(GWP_BUFFER* b, const GWP_IOVEC* pieces, size_t count);

// Removes n data bytes beginning `offset` bytes after the start; 22 when outside the data.
NV_RESULT GWP_BufferRemove(GWP_BUFFER* b, size_t offset, size_t n);
NV_RESULT GWP_BufferDiscardAll(GWP_BUFFER* b);

// Copies min(n, data length) bytes from the front; Read also removes them. count may be null.
NV_RESULT GWP_BufferPeek(const GWP_BUFFER* b, size_t* count, void* dst, size_t n);
NV_RESULT GWP_BufferRead(GWP_BUFFER* b, size_t* count, void* dst, size_t n);

NV_RESULT GWP_BufferSwap(GWP_BUFFER* a, GWP_BUFFER* b);
// Releases owned storage (flags kept); a buffer over lent storage is left as it is.
NV_RESULT GWP_BufferFree(GWP_BUFFER* b);
// The same operations under the names some callers know them by: Clear zeroes the record (a
// fresh record only: owned storage would be lost), Empty = DiscardAll, Release = Free, GetData
// gives the data pointer and length (either out may be null).
NV_RESULT GWP_BufferClear(GWP_BUFFER* b);
NV_RESULT GWP_BufferEmpty(GWP_BUFFER* b);
NV_RESULT GWP_BufferRelease(GWP_BUFFER* b);
NV_RESULT GWP_BufferGetData(const GWP_BUFFER* b, uint8_t** data, size_t* length);
// secure != 0 clears the plain bit; storage of the other kind is replaced by new owned storage
// of the same size holding the data at the same position.
NV_RESULT GWP_BufferSetSecure(GWP_BUFFER* b, int secure);
