// nv_memory.cpp - allocator over the C heap with a size header, wiping and failure reports.
#include "nv_memory.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "nv_profile.h"
#include "nv_trace.h"

namespace {

// One read-only word handed out for every request of 0 bytes.
const uint32_t g_emptyBlock = 0;

// Stands in where a caller gives no location, so the reporting code can read file and line without
// testing for null again.
const NV_SOURCE_LOCATION g_sharedLocation = {"", "", 0};

// Every heap block starts with this header; the caller's pointer is just behind it. 16 bytes
// keep the caller's memory aligned for any scalar type.
struct alignas(16) BlockHeader {
    size_t size;
    size_t magic;
};
constexpr size_t kBlockMagic = 0x4E564D454D424C4BULL;  // "NVMEMBLK"

inline BlockHeader* HeaderOf(const void* block)
{
    // Stepping back one whole header is valid only for pointers that HeapAlloc returned. The
    // shared empty word has no header in front of it, which is why callers test IsEmpty first.
    return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(block))) - 1;
}

inline bool IsEmpty(const void* block)
{
    return block == &g_emptyBlock;
}

// Builds the failure message from linked parts on the stack: the message points to the allocation
// part, that to the source location, and that to the thread of contexts already open, if there is
// one. The parts live only until this function returns.
void ReportFailure(size_t size, const void* oldBlock, uint32_t flags, const NV_SOURCE_LOCATION* where)
{
    if (!where) where = &g_sharedLocation;
    NV_TRACE_CONTEXT src;
    NV_TraceContextInit(&src, "", "", where->file, where->line);
    NV_TRACE_CONTEXT* top = NV_TraceContextTop();
    src.part.next = top ? &top->part : nullptr;

    NV_TRACE_ALLOC part;
    part.part.kind = NV_TRACEMSG_ALLOC_KIND;
    part.part.next = &src.part;
    part.size = size;
    part.oldBlock = oldBlock;
    part.flags = flags;

    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, &part.part, "nvpr/memory", "", where->file, where->line, 20};
    NV_TraceDispatch(&msg);
    // The abort comes after the dispatch, so the report is handed over before the process ends.
    if (flags & NV_MEM_ABORT) std::abort();
}

void* HeapAlloc(size_t size, bool zero)
{
    // Without this test the sum with the header size could wrap round and yield a block far
    // smaller than requested.
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    void* raw = zero ? std::calloc(1, sizeof(BlockHeader) + size) : std::malloc(sizeof(BlockHeader) + size);
    if (!raw) return nullptr;
    BlockHeader* h = static_cast<BlockHeader*>(raw);
    h->size = size;
    h->magic = kBlockMagic;
    return h + 1;
}

void HeapRelease(void* block, bool wipe)
{
    BlockHeader* h = HeaderOf(block);
    // The length comes from the header, so the wipe must run before the header is given back with
    // the block.
    if (wipe) NV_MemWipe(block, h->size);
    h->magic = 0;
    std::free(h);
}

}  // namespace

const void* NV_MemEmptyBlock()
{
    return &g_emptyBlock;
}

uint32_t NV_MemFlags(uint32_t set, uint32_t clear)
{
    // Clearing is applied last: a bit named in both arguments, or present in the defaults, ends up
    // off.
    return (set | NV_MEM_DEFAULT) & ~clear;
}

void NV_MemWipe(void* buffer, size_t length)
{
    // explicit_bzero is used because a plain memset just before a free may be optimised away.
    if (buffer && length) explicit_bzero(buffer, length);
}

// Zeroes a buffer page by page but writes only to pages that hold a non-zero byte, so pages that
// are already zero are read and not dirtied. For a buffer starting 16 bytes before a page boundary
// with length 5000, the pieces are 16, 4096 and 888 bytes.
void NV_MemClearTouched(void* buffer, size_t length)
{
    constexpr uintptr_t kPage = 4096;
    auto* at = static_cast<unsigned char*>(buffer);
    while (at && length) {
        const size_t toPageEnd = size_t(kPage - reinterpret_cast<uintptr_t>(at) % kPage);
        const size_t n = length < toPageEnd ? length : toPageEnd;
        // If the first byte is zero and every byte equals its successor, the whole piece is zero.
        // A piece of one byte is settled by the first test alone.
        if (at[0] != 0 || (n > 1 && std::memcmp(at, at + 1, n - 1) != 0)) std::memset(at, 0, n);
        at += n;
        length -= n;
    }
}

void* NV_MemMallocAt(uint32_t flags, size_t size, uintptr_t reserved, const NV_SOURCE_LOCATION* where)
{
    if (reserved != 0) return nullptr;
    // A request for 0 bytes succeeds with the shared word, so a null result always means a refused
    // or failed request.
    if (size == 0) return const_cast<uint32_t*>(&g_emptyBlock);
    // A simulated failure is silent unless the profile asks for it to be traced; then it takes the
    // same reporting path as a real one.
    if ((flags & NV_MEM_SIMULATE_FAILURE) && !NV_RuntimeProfile()->memTraceFailAtOnce) return nullptr;
    void* block = (flags & NV_MEM_SIMULATE_FAILURE) ? nullptr : HeapAlloc(size, flags & NV_MEM_ZERO);
    if (!block) ReportFailure(size, nullptr, flags, where);
    return block;
}

void* NV_MemMalloc(size_t size)
{
    return NV_MemMallocAt(NV_MEM_DEFAULT, size, 0, &g_sharedLocation);
}

void* NV_MemMallocZero(size_t size)
{
    return NV_MemMallocAt(NV_MEM_DEFAULT | NV_MEM_ZERO, size, 0, &g_sharedLocation);
}

void* NV_MemMallocEx(size_t size, uint32_t flags, uintptr_t reserved)
{
    return NV_MemMallocAt(flags, size, reserved, &g_sharedLocation);
}

int NV_MemFreeAt(void* block, uint32_t flags, uintptr_t reserved, const NV_SOURCE_LOCATION*)
{
    if (reserved != 0 || !block || IsEmpty(block)) return 0;
    // NV_MEM_PLAIN overrides NV_MEM_WIPE, the same precedence the resize uses.
    HeapRelease(block, (flags & NV_MEM_WIPE) && !(flags & NV_MEM_PLAIN));
    return 1;
}

int NV_MemFreeEx(void* block, uint32_t flags, uintptr_t reserved)
{
    return NV_MemFreeAt(block, flags, reserved, &g_sharedLocation);
}

int NV_MemFree(void* block)
{
    if (!block || IsEmpty(block)) return 0;
    HeapRelease(block, true);
    return 1;
}

size_t NV_MemSize(const void* block)
{
    if (!block || IsEmpty(block)) return 0;
    const BlockHeader* h = HeaderOf(block);
    // The mark is cleared on release and checked here, so a header without it gives size 0.
    return h->magic == kBlockMagic ? h->size : 0;
}

void* NV_MemReallocAt(void* block, size_t size, uint32_t flags, uintptr_t reserved,
                      const NV_SOURCE_LOCATION* where)
{
    if (!where) where = &g_sharedLocation;
    if (size == 0) {
        NV_MemFreeEx(block, flags, reserved);
        return const_cast<uint32_t*>(&g_emptyBlock);
    }
    // Must precede any use of HeaderOf below, since neither null nor the empty word has a header.
    if (!block || IsEmpty(block)) return NV_MemMallocAt(flags, size, reserved, where);
    if (reserved != 0) return nullptr;

    void* result = nullptr;
    if ((flags & NV_MEM_PLAIN) || !(flags & NV_MEM_WIPE)) {
        if ((flags & NV_MEM_SIMULATE_FAILURE) && !NV_RuntimeProfile()->memTraceFailAtOnce) return nullptr;
        // Plain resize in place (the block may move; added bytes are not zeroed).
        if (!(flags & NV_MEM_SIMULATE_FAILURE) && size <= SIZE_MAX - sizeof(BlockHeader)) {
            BlockHeader* h = HeaderOf(block);
            void* raw = std::realloc(h, sizeof(BlockHeader) + size);
            if (raw) {
                BlockHeader* nh = static_cast<BlockHeader*>(raw);
                // realloc carried the old header along, mark included, so only the size needs
                // updating. If it fails, the old block is untouched.
                nh->size = size;
                result = nh + 1;
            }
        }
    } else {
        // Wiping resize: the contents move to a new block so that the old one can be wiped.
        if (size > SIZE_MAX - 3) {
            result = nullptr;
        } else {
            // Rounds up to a multiple of 4: 10 becomes 12 and 12 stays 12. The rounded figure is
            // what the new header records, so later requests for 9 to 12 bytes return the same
            // block.
            size_t rounded = (size + 3) & ~static_cast<size_t>(3);
            size_t current = HeaderOf(block)->size;
            if (current == rounded) return block;
            // The new block is taken without a report of its own: a failure is reported once,
            // below, with the requested size and the old block.
            if (!(flags & NV_MEM_SIMULATE_FAILURE)) result = HeapAlloc(rounded, flags & NV_MEM_ZERO);
            if (result) {
                // Copies the smaller of the two sizes, so shrinking cuts the contents and growing
                // never reads past the old block.
                std::memcpy(result, block, current < rounded ? current : rounded);
                HeapRelease(block, true);
            }
        }
    }
    // On failure the old block has not been released and still belongs to the caller.
    if (!result) ReportFailure(size, block, flags, where);
    return result;
}

void* NV_MemRealloc(void* block, size_t size)
{
    return NV_MemReallocAt(block, size, NV_MEM_DEFAULT, 0, &g_sharedLocation);
}

void* NV_MemReallocEx(void* block, size_t size, uint32_t flags, uintptr_t reserved)
{
    return NV_MemReallocAt(block, size, flags, reserved, &g_sharedLocation);
}

size_t NV_MemHeapSize(const void* block)
{
    return NV_MemSize(block);
}

void* NV_MemAllocOrEmpty(size_t size, uint32_t flags, const NV_SOURCE_LOCATION* where)
{
    return NV_MemMallocAt(flags, size, 0, where);
}

int NV_MemIsEmpty(const void* block)
{
    return !block || IsEmpty(block) ? 1 : 0;
}

// The location is a by-value copy, so its address is good only for the duration of the call; the
// same holds for the other Loc variants.
void NV_MemFreeLoc(void* block, NV_SOURCE_LOCATION where)
{
    NV_MemFreeAt(block, NV_MEM_DEFAULT, 0, &where);
}

void NV_MemFreeExLoc(void* block, uint32_t flags, uintptr_t reserved, NV_SOURCE_LOCATION where)
{
    NV_MemFreeAt(block, flags, reserved, &where);
}

void* NV_MemMallocLoc(size_t size, NV_SOURCE_LOCATION where)
{
    return NV_MemMallocAt(NV_MEM_DEFAULT, size, 0, &where);
}

void* NV_MemMallocExLoc(size_t size, uint32_t flags, uintptr_t reserved, NV_SOURCE_LOCATION where)
{
    return NV_MemMallocAt(flags, size, reserved, &where);
}

void* NV_MemMallocZeroLoc(size_t size, NV_SOURCE_LOCATION where)
{
    return NV_MemMallocAt(NV_MEM_DEFAULT | NV_MEM_ZERO, size, 0, &where);
}

void* NV_MemReallocLoc(void* block, size_t size, NV_SOURCE_LOCATION where)
{
    return NV_MemReallocAt(block, size, NV_MEM_DEFAULT, 0, &where);
}

void* NV_MemReallocExLoc(void* block, size_t size, uint32_t flags, uintptr_t reserved,
                         NV_SOURCE_LOCATION where)
{
    return NV_MemReallocAt(block, size, flags, reserved, &where);
}

// The length is fixed, so a non-null buffer must have room for at least 32 bytes.
void NV_ZeroFill32(void* buffer)
{
    if (buffer) std::memset(buffer, 0, 32);
}
