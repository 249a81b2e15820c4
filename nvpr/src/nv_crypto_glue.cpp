// nv_crypto_glue.cpp - crypto-library allocation hooks over the runtime allocator.
#include "nv_crypto_glue.h"

#include <mbedtls/platform.h>

#include "nv_memory.h"

void* CryptoLibCalloc(size_t count, size_t size)
{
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
