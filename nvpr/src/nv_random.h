// nv_random.h - small, fast, non-cryptographic pseudo-random numbers (PCG32).
//
// For unique names, spreading and jitter; never for keys (those come from the cryptographic
// generator). PCG32: 64-bit state, XSH-RR output, unbiased bounded draws. NV_RandomEntropy gives
// a seed that differs between processes and between calls.
//
// Thread-safety: a generator record has no lock; a record shared by threads needs the caller's
// lock. NV_RandomEntropy may be called from any thread.
#pragma once

#include <cstdint>

struct NV_RANDOM {
    uint64_t increment;  // always odd
    uint64_t state;
};

// Seeds with one 64-bit value: the PCG32 seeding with initial state (seed & 1) and sequence
// (seed >> 1). Returns the new state.
uint64_t NV_RandomSeed(NV_RANDOM* rng, uint64_t seed);
// The full PCG32 seeding with an initial state and a sequence number.
uint64_t NV_RandomSeedSequence(NV_RANDOM* rng, uint64_t initState, uint64_t sequence);
// Adds the value to the state and advances one step; returns the new state.
uint64_t NV_RandomMix(NV_RANDOM* rng, uint64_t value);
// One draw.
uint32_t NV_Random32(NV_RANDOM* rng);
// Two draws: the first in the high 32 bits, the second in the low 32 bits.
uint64_t NV_Random64(NV_RANDOM* rng);
// A uniform value in 0 .. limit-1; a limit of 0 ends the process (assertion "limit > 0").
uint32_t NV_RandomBounded(NV_RANDOM* rng, uint32_t limit);
// A uniform value in lower .. upper-1; upper not above lower ends the process
// (assertion "upper > lower").
uint32_t NV_RandomRange(NV_RANDOM* rng, uint32_t lower, uint32_t upper);
// A 64-bit seed from the system's random source mixed with what varies between runs and calls
// (addresses, process id, clocks). A failing random source is traced (level 30, "nvpr/random")
// and the rest still gives a usable seed.
uint64_t NV_RandomEntropy();
