// nv_memory.h - the runtime allocator.
//
// All heap memory of the system goes through here. On top of plain allocation it adds a flag
// word per call (zero-fill, wipe before release, plain mode, abort on failure, simulated
// failure), one shared read-only empty block for requests of 0 bytes, wiping of every released
// block by default, and a trace message (context "nvpr/memory", level 20, an NV_TRACEMSG_ALLOC
// part) for every failure. Blocks carry their exact size in a small header of their own, so the
// size rules below do not depend on what the C library rounds to.
//
// The "Loc" forms take the caller's source location by value (its file and line go into the
// failure trace); their plain twins pass an empty location. Under the bank module's runtime
// profile a request with NV_MEM_SIMULATE_FAILURE returns null without a trace (nv_profile.h).
//
// Thread-safety: no lock of its own; any thread may allocate and free. Blocks are released only
// through NV_MemFree / NV_MemFreeEx (or their "At" and "Loc" forms).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

enum : uint32_t {
    NV_MEM_ZERO = 0x1,
    NV_MEM_WIPE = 0x2,
    NV_MEM_PLAIN = 0x4,
    NV_MEM_DEFAULT_BIT3 = 0x8,
    NV_MEM_ABORT = 0x20000000,
    NV_MEM_SIMULATE_FAILURE = 0x40000000,
    NV_MEM_DEFAULT = 0xA,
};

struct NV_SOURCE_LOCATION {
    const char* function;
    const char* file;
    int32_t line;
};

void* NV_MemMalloc(size_t size);
void* NV_MemMallocZero(size_t size);
void* NV_MemMallocEx(size_t size, uint32_t flags, uintptr_t reserved);
void* NV_MemMallocAt(uint32_t flags, size_t size, uintptr_t reserved, const NV_SOURCE_LOCATION* where);
void* NV_MemRealloc(void* block, size_t size);
void* NV_MemReallocEx(void* block, size_t size, uint32_t flags, uintptr_t reserved);
void* NV_MemReallocAt(void* block, size_t size, uint32_t flags, uintptr_t reserved,
                      const NV_SOURCE_LOCATION* where);
int NV_MemFree(void* block);
int NV_MemFreeEx(void* block, uint32_t flags, uintptr_t reserved);
// The worker of the frees: nothing for reserved != 0, null or the empty block; wipes when bit 1
// is set and bit 2 clear. Returns 1 when a block was released.
int NV_MemFreeAt(void* block, uint32_t flags, uintptr_t reserved, const NV_SOURCE_LOCATION* where);
// The size of a heap block (not null, not the empty block).
size_t NV_MemHeapSize(const void* block);
// NV_MemMallocAt, or the empty block for size 0.
void* NV_MemAllocOrEmpty(size_t size, uint32_t flags, const NV_SOURCE_LOCATION* where);
// 1 for null and the shared empty block, else 0.
int NV_MemIsEmpty(const void* block);

// The forms with the caller's source location.
void NV_MemFreeLoc(void* block, NV_SOURCE_LOCATION where);
void NV_MemFreeExLoc(void* block, uint32_t flags, uintptr_t reserved, NV_SOURCE_LOCATION where);
void* NV_MemMallocLoc(size_t size, NV_SOURCE_LOCATION where);
void* NV_MemMallocExLoc(size_t size, uint32_t flags, uintptr_t reserved, NV_SOURCE_LOCATION where);
void* NV_MemMallocZeroLoc(size_t size, NV_SOURCE_LOCATION where);
void* NV_MemReallocLoc(void* block, size_t size, NV_SOURCE_LOCATION where);
void* NV_MemReallocExLoc(void* block, size_t size, uint32_t flags, uintptr_t reserved,
                         NV_SOURCE_LOCATION where);
// The caller's position as a location record.
#define NV_MEM_HERE (NV_SOURCE_LOCATION{__func__, __FILE__, __LINE__})

// Sets 32 bytes of the buffer to 0.
void NV_ZeroFill32(void* buffer);
size_t NV_MemSize(const void* block);
uint32_t NV_MemFlags(uint32_t set, uint32_t clear);
void NV_MemWipe(void* buffer, size_t length);
// Sets the buffer to 0, writing only the pages of it that hold a byte other than 0: a large
// table already clear is then neither brought in nor copied (after a fork).
void NV_MemClearTouched(void* buffer, size_t length);

// The shared empty block that every request for 0 bytes returns.
const void* NV_MemEmptyBlock();
