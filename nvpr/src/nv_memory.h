// nv_memory.h - the runtime allocator.
//
// All heap memory of the system goes through here. On top of plain allocation it adds a flag
// word per call (zero-fill, wipe before release, plain mode, abort on failure, simulated
// failure), one shared read-only empty block for requests of 0 bytes, wiping of every released
// block by default, and a trace message (context "nvpr/memory", level 20, an NV_TRACEMSG_ALLOC
// part) for every failure. Blocks carry their exact size in a small header of their own, so the
// size rules below do not depend on what the C library rounds to.
//
// Thread-safety: no lock of its own; any thread may allocate and free. Blocks are released only
// through NV_MemFree / NV_MemFreeEx.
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
size_t NV_MemSize(const void* block);
uint32_t NV_MemFlags(uint32_t set, uint32_t clear);
void NV_MemWipe(void* buffer, size_t length);

// The shared empty block that every request for 0 bytes returns.
const void* NV_MemEmptyBlock();
