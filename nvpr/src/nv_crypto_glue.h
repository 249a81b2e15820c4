// nv_crypto_glue.h - the allocation hooks through which the crypto library (mbed TLS) takes its
// memory, and the small heap helpers beside them.
//
// The hooks allocate through the runtime allocator, so every block the library releases (key
// schedules, DRBG state) is wiped before it goes back to the heap. The library takes them only
// when it was built with MBEDTLS_PLATFORM_MEMORY: CryptoLibInstallHooks reports whether it could
// install them (the distribution's library is built without it and keeps the C library's
// calloc/free, which the program cannot wipe).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

// Zero-filled block of count x size bytes; null when the product overflows or memory is short.
// (0 bytes gives the allocator's shared empty block.)
void* CryptoLibCalloc(size_t count, size_t size);
// Releases (and wipes) a block of CryptoLibCalloc; null is ignored.
void CryptoLibFree(void* block);
// Installs the two hooks as the crypto library's allocation functions: 0, or 38 (NV_ENOSYS)
// when the library was built without replaceable allocation functions.
NV_RESULT CryptoLibInstallHooks();

// Heap flag of HeapBlockAlloc: zero-fill the block.
inline constexpr uint32_t kHeapZeroMemory = 0x00000008;
void* HeapBlockAlloc(size_t size, uint32_t flags);
void* HeapBlockMalloc(size_t size);
// Resizes (a null block allocates); on failure the old block stays valid and null is returned.
void* HeapBlockRealloc(void* block, size_t size);
void HeapBlockFree(void* block);
