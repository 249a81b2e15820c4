// nv_atomic.h - atomic operations on an aligned 32-bit word, and 64-bit words under striped locks.
//
// Every 32-bit operation is a full barrier (sequentially consistent). The 64-bit words are
// guarded by five striped locks (the stripe follows from the word's address); every access to
// such a word must go through the NV_Atomic64 operations. The load is a compare-exchange of
// 0x80000000 with 0x80000000, so it also orders like the others; the word must be writable.
#pragma once

#include <cstdint>

inline int32_t NV_AtomicLoad(volatile int32_t* word)
{
    int32_t expected = INT32_MIN;
    __atomic_compare_exchange_n(word, &expected, INT32_MIN, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

// Returns the stored value.
inline int32_t NV_AtomicStore(volatile int32_t* word, int32_t value)
{
    __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
    return value;
}

// Add, subtract, exchange and compare-exchange return the previous value.
inline int32_t NV_AtomicAdd(volatile int32_t* word, int32_t amount)
{
    return __atomic_fetch_add(word, amount, __ATOMIC_SEQ_CST);
}

inline int32_t NV_AtomicSub(volatile int32_t* word, int32_t amount)
{
    return __atomic_fetch_sub(word, amount, __ATOMIC_SEQ_CST);
}

inline int32_t NV_AtomicExchange(volatile int32_t* word, int32_t value)
{
    return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}

// Stores the new value only when the word equals the expected one.
inline int32_t NV_AtomicCompareExchange(volatile int32_t* word, int32_t newValue, int32_t expected)
{
    __atomic_compare_exchange_n(word, &expected, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

// The previous value (store: the new value). Compare-exchange stores only when the whole word
// equals the expected value.
int64_t NV_Atomic64Load(volatile int64_t* word);
int64_t NV_Atomic64Store(volatile int64_t* word, int64_t value);
int64_t NV_Atomic64Add(volatile int64_t* word, int64_t amount);
int64_t NV_Atomic64Sub(volatile int64_t* word, int64_t amount);
int64_t NV_Atomic64Exchange(volatile int64_t* word, int64_t value);
int64_t NV_Atomic64CompareExchange(volatile int64_t* word, int64_t newValue, int64_t expected);
