// nv_crypto_glue.h - the allocation hooks through which the crypto library (mbed TLS) takes its
// memory, the small heap helpers beside them, and the lazily created mutex records with the
// call-once of the library's threading layer.
//
// The hooks allocate through the runtime allocator, so every block the library releases (key
// schedules, DRBG state) is wiped before it goes back to the heap. The library takes them only
// when it was built with MBEDTLS_PLATFORM_MEMORY: CryptoLibInstallHooks reports whether it could
// install them (the distribution's library is built without it and keeps the C library's
// calloc/free, which the program cannot wipe).
//
// Mutex records. A record needs no set-up beyond zeroing: the first NV_CryptoMutexLock creates
// its lock, and threads that lock a fresh record at once agree on one lock through the state
// word. The functions have the shape of the library's alternative threading functions
// (MBEDTLS_THREADING_ALT); the distribution's library is built with its own POSIX threading
// instead, so the runtime's own cryptographic state (the random generator) uses them directly.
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
//
// No program calls it. The build links the distribution's mbed TLS, which is built without
// MBEDTLS_PLATFORM_MEMORY, so the call can only answer 38 and change nothing; the modules would
// have nothing to do on that answer but go on as they do now. A library that does take the
// hooks must get them before its first allocation and keep them for the life of the process, so
// the call would then go first in each program's start-up, before the random generator is seeded
// and the payload cipher keyed. The mutex records below are not installed as the library's
// threading functions for the same kind of reason: the distribution's library has its own POSIX
// threading built in (no MBEDTLS_THREADING_ALT) and takes no others.
NV_RESULT CryptoLibInstallHooks();

// Heap flag of HeapBlockAlloc: zero-fill the block.
inline constexpr uint32_t kHeapZeroMemory = 0x00000008;
void* HeapBlockAlloc(size_t size, uint32_t flags);
void* HeapBlockMalloc(size_t size);
// Resizes (a null block allocates); on failure the old block stays valid and null is returned.
void* HeapBlockRealloc(void* block, size_t size);
void HeapBlockFree(void* block);

// ---- Threading ----------------------------------------------------------------------------------

// The library's threading error for a record without a lock (MBEDTLS_ERR_THREADING_BAD_INPUT_DATA).
inline constexpr int kCryptoMutexError = -0x001C;

enum : int32_t {
    NV_CRYPTO_MUTEX_NONE = 0,      // no lock yet
    NV_CRYPTO_MUTEX_CREATING = 1,  // a thread is creating it
    NV_CRYPTO_MUTEX_READY = 2,
};

struct NV_CRYPTO_MUTEX {
    int32_t state;  // NV_CRYPTO_MUTEX_*, changed only atomically
    void* section;  // the lock (CryptoLibCalloc'd), published before the state becomes ready
};

// State 0, no lock.
void NV_CryptoMutexInit(NV_CRYPTO_MUTEX* mutex);
// Destroys and frees the lock, back to state 0. Call it while no thread holds or waits for it.
void NV_CryptoMutexFree(NV_CRYPTO_MUTEX* mutex);
// Creates the lock on first use, then takes it: 0, or kCryptoMutexError when it could not be
// created (the record stays at state 0 and a later call tries again). A thread that finds another
// creating the lock yields and tries again: the first 10 tries with a zero-length sleep, every
// later one with a 1 ms sleep.
int NV_CryptoMutexLock(NV_CRYPTO_MUTEX* mutex);
// Releases the lock: 0, or kCryptoMutexError when the record has no lock.
int NV_CryptoMutexUnlock(NV_CRYPTO_MUTEX* mutex);

// Runs the initialiser once per done flag (the flag is then non-zero), under one process-wide
// mutex record, so a caller that comes while another runs it waits until it has run. Returns the
// lock's error, else 1 when the unlock failed, else 0.
int NV_CryptoCallOnce(void (*initialiser)(), int32_t* done);
