// nv_random.h - small, fast, non-cryptographic pseudo-random numbers (PCG32).
//
// For unique names, spreading and jitter; never for keys (those come from the cryptographic
// generator). PCG32: 64-bit state, XSH-RR output, unbiased bounded draws. NV_RandomEntropy gives
// a seed that differs between processes and between calls.
//
// Thread-safety: a generator record has no lock; a record shared by threads needs the caller's
// lock. NV_RandomEntropy may be called from any thread.
#pragma once

#include <cstddef>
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
// One step: state = state * 6364136223846793005 + increment; returns the old state.
uint64_t NV_RandomStep(NV_RANDOM* rng);
// The output of a state: xorshift by 18, shift right by 27 to 32 bits, rotate right by the
// state's top five bits.
uint32_t NV_RandomOutput(uint64_t state);
// One draw (one step and the output of the state before it).
uint32_t NV_Random32(NV_RANDOM* rng);
// Fills the buffer, one draw per byte (its low 8 bits). Returns the length.
size_t NV_RandomFill(NV_RANDOM* rng, void* buffer, size_t length);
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
