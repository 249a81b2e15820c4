// nv_atomic.h - 32-bit atomic operations on an aligned word.
//
// Every operation is a full barrier (sequentially consistent). The load is a compare-exchange of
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
