// nv_random.cpp - PCG32 generator, bounded draws and the entropy seed.
#include "nv_random.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

constexpr uint64_t kMultiplier = 6364136223846793005ULL;

// A broken caller contract: say which and stop, as an assertion does.
[[noreturn]] void AssertFailed(const char* expression, int line)
{
    std::fprintf(stderr, "Assertion failed: %s, file nvpr/src/nv_random.cpp, line %d\n", expression, line);
    std::fflush(stderr);
    std::abort();
}

// One step: the output comes from the state before it.
inline uint32_t Step(NV_RANDOM* rng)
{
    return NV_RandomOutput(NV_RandomStep(rng));
}

// Counts calls, so two seeds of one process differ even when the clocks have not moved.
std::atomic<uint64_t> g_entropyCalls{0};

// Eight bytes from the system's random source; false (traced) when it cannot give them.
bool SystemRandom(uint64_t* out)
{
    unsigned char* p = reinterpret_cast<unsigned char*>(out);
    size_t got = 0;
    while (got < sizeof *out) {
        ssize_t n = nv_sys.getrandom(p + got, sizeof *out - got, GRND_NONBLOCK);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        int err = n < 0 ? errno : EIO;
        if (err == EINTR) continue;
        NV_TraceLibcError(30, "nvpr/random", "getrandom", err, __FILE__, __LINE__);
        return false;
    }
    return true;
}

}  // namespace

uint64_t NV_RandomSeedSequence(NV_RANDOM* rng, uint64_t initState, uint64_t sequence)
{
    rng->state = 0;
    rng->increment = (sequence << 1) | 1;
    Step(rng);
    rng->state += initState;
    Step(rng);
    return rng->state;
}

uint64_t NV_RandomSeed(NV_RANDOM* rng, uint64_t seed)
{
    return NV_RandomSeedSequence(rng, seed & 1, seed >> 1);
}

uint64_t NV_RandomMix(NV_RANDOM* rng, uint64_t value)
{
    rng->state += value;
    Step(rng);
    return rng->state;
}

uint64_t NV_RandomStep(NV_RANDOM* rng)
{
    uint64_t old = rng->state;
    rng->state = old * kMultiplier + rng->increment;
    return old;
}

uint32_t NV_RandomOutput(uint64_t state)
{
    uint32_t x = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    uint32_t r = static_cast<uint32_t>(state >> 59);
    return (x >> r) | (x << ((32 - r) & 31));
}

uint32_t NV_Random32(NV_RANDOM* rng)
{
    return Step(rng);
}

size_t NV_RandomFill(NV_RANDOM* rng, void* buffer, size_t length)
{
    unsigned char* p = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < length; ++i) p[i] = static_cast<unsigned char>(Step(rng) & 0xFF);
    return length;
}

uint64_t NV_Random64(NV_RANDOM* rng)
{
    uint64_t high = Step(rng);
    uint64_t low = Step(rng);
    return (high << 32) | low;
}

uint32_t NV_RandomBounded(NV_RANDOM* rng, uint32_t limit)
{
    if (limit == 0) AssertFailed("limit > 0", __LINE__);
    // Values below (2^32 - limit) mod limit would favour the small results: draw again.
    uint32_t threshold = (0u - limit) % limit;
    for (;;) {
        uint32_t r = Step(rng);
        if (r >= threshold) return r % limit;
    }
}

uint32_t NV_RandomRange(NV_RANDOM* rng, uint32_t lower, uint32_t upper)
{
    if (upper <= lower) AssertFailed("upper > lower", __LINE__);
    return lower + NV_RandomBounded(rng, upper - lower);
}

uint64_t NV_RandomEntropy()
{
    NV_RANDOM local;
    NV_RandomSeed(&local, 712173);
    // Code and stack addresses differ between runs where the system randomises them.
    NV_RandomMix(&local, reinterpret_cast<uintptr_t>(&local));
    NV_RandomMix(&local, reinterpret_cast<uintptr_t>(&std::time));
    NV_RandomMix(&local, reinterpret_cast<uintptr_t>(&NV_RandomEntropy));
    NV_RandomMix(&local, static_cast<uint64_t>(static_cast<int64_t>(::getpid())));

    struct timespec ts;
    if (nv_sys.clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
        NV_RandomMix(&local, static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec));
    NV_RandomMix(&local, g_entropyCalls.fetch_add(1, std::memory_order_relaxed));
    if (nv_sys.clock_gettime(CLOCK_REALTIME, &ts) == 0) {
        NV_RandomMix(&local, static_cast<uint64_t>(ts.tv_nsec / 1000000));
        NV_RandomMix(&local, static_cast<uint64_t>(ts.tv_sec));
    }

    uint64_t system = 0;
    if (SystemRandom(&system)) NV_RandomMix(&local, system);
    return NV_Random64(&local);
}
