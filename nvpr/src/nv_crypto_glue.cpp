// nv_crypto_glue.cpp - crypto-library allocation hooks over the runtime allocator, and the lazily
// created mutex records with their call-once.
#include "nv_crypto_glue.h"

#include <mbedtls/platform.h>
#include <pthread.h>

#include <atomic>

#include "nv_memory.h"
#include "nv_thread_local.h"

// Lends the crypto library the runtime's allocator and builds mutexes that come into being on
// first use. A lock call moves the record's state from 0 to 1, creates the pthread mutex through
// CryptoLibCalloc, publishes it and sets state 2; later calls go straight to the mutex.
// NV_CryptoCallOnce runs initialisers under one such record, shared by all its callers.
void* CryptoLibCalloc(size_t count, size_t size)
{
    // Division tests the product without computing it: with a 64-bit size_t and size 16, a count
    // of 2^60 would wrap to 0 bytes, but exceeds the limit 2^60 - 1 and is refused.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return NV_MemMallocZero(count * size);
}

void CryptoLibFree(void* block)
{
    if (block) NV_MemFree(block);
}

NV_RESULT CryptoLibInstallHooks()
{
#if defined(MBEDTLS_PLATFORM_MEMORY) && !defined(MBEDTLS_PLATFORM_CALLOC_MACRO)
    return mbedtls_platform_set_calloc_free(CryptoLibCalloc, CryptoLibFree) == 0 ? NV_SUCCESS : NV_ENOSYS;
#else
    return NV_ENOSYS;
#endif
}

void* HeapBlockAlloc(size_t size, uint32_t flags)
{
    return (flags & kHeapZeroMemory) ? NV_MemMallocZero(size) : NV_MemMalloc(size);
}

void* HeapBlockMalloc(size_t size)
{
    return HeapBlockAlloc(size, 0);
}

void* HeapBlockRealloc(void* block, size_t size)
{
    return block ? NV_MemRealloc(block, size) : NV_MemMalloc(size);
}

void HeapBlockFree(void* block)
{
    if (block) NV_MemFree(block);
}

// ---- Threading ----------------------------------------------------------------------------------

namespace {

std::atomic_ref<int32_t> StateOf(NV_CRYPTO_MUTEX* mutex)
{
    return std::atomic_ref<int32_t>(mutex->state);
}

std::atomic_ref<void*> SectionOf(NV_CRYPTO_MUTEX* mutex)
{
    return std::atomic_ref<void*>(mutex->section);
}

// Creates the record's lock; the caller has moved the state from 0 to 1.
bool CreateSection(NV_CRYPTO_MUTEX* mutex)
{
    auto* section = static_cast<pthread_mutex_t*>(CryptoLibCalloc(1, sizeof(pthread_mutex_t)));
    if (section && pthread_mutex_init(section, nullptr) != 0) {
        CryptoLibFree(section);
        section = nullptr;
    }
    if (!section) {
        // Back to 0, so that a thread waiting in NV_CryptoMutexLock can try the creation itself;
        // left at 1, it would wait forever.
        StateOf(mutex).exchange(NV_CRYPTO_MUTEX_NONE);
        return false;
    }
    SectionOf(mutex).store(section, std::memory_order_release);
    StateOf(mutex).exchange(NV_CRYPTO_MUTEX_READY);
    return true;
}

// The process-wide record of NV_CryptoCallOnce.
NV_CRYPTO_MUTEX g_onceMutex;

}  // namespace

void NV_CryptoMutexInit(NV_CRYPTO_MUTEX* mutex)
{
    if (!mutex) return;
    SectionOf(mutex).store(nullptr);
    StateOf(mutex).store(NV_CRYPTO_MUTEX_NONE);
}

void NV_CryptoMutexFree(NV_CRYPTO_MUTEX* mutex)
{
    if (!mutex) return;
    // The exchange takes the pointer out of the record, so a repeated call finds null and destroys
    // nothing twice.
    auto* section = static_cast<pthread_mutex_t*>(SectionOf(mutex).exchange(nullptr));
    if (section) {
        pthread_mutex_destroy(section);
        CryptoLibFree(section);
    }
    StateOf(mutex).store(NV_CRYPTO_MUTEX_NONE);
}

int NV_CryptoMutexLock(NV_CRYPTO_MUTEX* mutex)
{
    if (!mutex) return kCryptoMutexError;
    for (unsigned tries = 0;; ++tries) {
        // Reset on each pass, because a failed exchange stores the state it found here. A leftover
        // 1 would match a record still being created and let a second thread create a lock too.
        int32_t seen = NV_CRYPTO_MUTEX_NONE;
        if (StateOf(mutex).compare_exchange_strong(seen, NV_CRYPTO_MUTEX_CREATING)) {
            if (!CreateSection(mutex)) return kCryptoMutexError;
            break;
        }
        if (seen == NV_CRYPTO_MUTEX_READY) break;
        NV_Sleep(tries < 10 ? 0 : 1);  // another thread is creating it
    }
    auto* section = static_cast<pthread_mutex_t*>(SectionOf(mutex).load(std::memory_order_acquire));
    if (!section || pthread_mutex_lock(section) != 0) return kCryptoMutexError;
    return 0;
}

int NV_CryptoMutexUnlock(NV_CRYPTO_MUTEX* mutex)
{
    if (!mutex || StateOf(mutex).load() != NV_CRYPTO_MUTEX_READY) return kCryptoMutexError;
    auto* section = static_cast<pthread_mutex_t*>(SectionOf(mutex).load(std::memory_order_acquire));
    if (!section || pthread_mutex_unlock(section) != 0) return kCryptoMutexError;
    return 0;
}

int NV_CryptoCallOnce(void (*initialiser)(), int32_t* done)
{
    const int locked = NV_CryptoMutexLock(&g_onceMutex);
    if (locked != 0) return locked;
    // Tested under the lock, so two callers cannot both find the flag clear. The initialiser runs
    // with the lock held and must not call NV_CryptoCallOnce itself: the default mutex is not
    // recursive.
    if (done && !*done) {
        if (initialiser) initialiser();
        *done = 1;
    }
    return NV_CryptoMutexUnlock(&g_onceMutex) != 0 ? 1 : 0;
}
