// nv_crypto.cpp - DES and AES over mbed TLS, our own MD5 (RFC 1321), and the process-wide
// CTR-DRBG seeded from getrandom through the system-call table.
#include "nv_crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/des.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv_crypto_glue.h"
#include "nv_memory.h"
#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

const char kTraceContext[] = "nvpr/crypto";

// ---------------------------------------------------------------------------------------------
// MD5 (RFC 1321)

inline uint32_t Rotl(uint32_t x, unsigned n)
{
    // n must lie in 1..31, because a shift by 32 is undefined; the amounts in kMd5Shift run from 4
    // to 23.
    return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadLe32(const uint8_t* p)
{
    // Assembling the word byte by byte makes the result independent of the host's byte order and
    // of p's alignment.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void StoreLe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Per-step sine constants and shift amounts of the four rounds.
const uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// The row is the round and the column is the step modulo 4: step 17 is in row 1, column 1, and
// rotates by 9.
const unsigned kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// One 64-byte block: decoded into ctx->block, then the four rounds of sixteen steps.
void Md5Transform(NV_MD5* ctx, const uint8_t* data)
{
    for (int i = 0; i < 16; ++i) ctx->block[i] = LoadLe32(data + 4 * i);
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    // Each round mixes with its own function f and visits the sixteen words in its own order g.
    // Step 17, for example, reads word (5 * 17 + 1) & 15 = 86 & 15 = 6.
    for (unsigned i = 0; i < 64; ++i) {
        uint32_t f;
        unsigned g;
        switch (i / 16) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) & 15; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) & 15; break;
        default: f = c ^ (b | ~d); g = (7 * i) & 15; break;
        }
        // The four registers shift by one place per step and only b receives a newly computed
        // value. The old d has to be saved first because it becomes the next a.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kMd5T[i] + ctx->block[g], kMd5Shift[i / 16][i & 3]);
        a = t;
    }
    // The result is added to the previous state, which chains the blocks; simply storing a to d
    // would lose the contribution of the earlier blocks.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
}

// ---------------------------------------------------------------------------------------------
// Random generator

// Set up once through NV_CryptoCallOnce; every draw under its own mutex record.
struct RandomGenerator {
    int32_t done;
    NV_CRYPTO_MUTEX mutex;
    mbedtls_ctr_drbg_context drbg;
};

RandomGenerator g_random;

// 15 characters and a zero byte.
const unsigned char kPersonalisation[16] = "nvpr crypto rng";

// Traces the message and ends the process, so no caller can go on with a buffer that was not
// filled. Negative codes are mbed TLS errors and are printed in hex, so -52 appears as (-0x0034);
// other codes are printed in decimal.
[[noreturn]] void RandomFailure(const char* text, int code)
{
    char line[96];
    if (code < 0)
        std::snprintf(line, sizeof line, "%s (-0x%04X)", text, unsigned(-code));
    else
        std::snprintf(line, sizeof line, "%s (%d)", text, code);
    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, nullptr, kTraceContext, line, __FILE__, __LINE__, 30};
    NV_TraceDispatch(&msg);
    std::abort();
}

// Entropy source of the generator: the system's getrandom, short reads and interruptions
// retried. A failure is traced and reported to mbed TLS, which then fails the seeding.
int GetrandomEntropy(void*, unsigned char* out, size_t length)
{
    size_t got = 0;
    int idle = 0;
    while (got < length) {
        ssize_t n = nv_sys.getrandom(out + got, length - got, 0);
        if (n < 0) {
            // errno is saved at once, because later calls may change it before it is traced.
            int err = errno;
            if (err == EINTR) continue;
            NV_TraceLibcError(30, kTraceContext, "getrandom", err, __FILE__, __LINE__);
            return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
        }
        // A result of 0 makes no progress, so the 101st such result gives up instead of looping
        // forever. The count covers the whole request and is not reset by successful reads.
        if (n == 0 && ++idle > 100) return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
        got += size_t(n);
    }
    return 0;
}

// Runs through NV_CryptoCallOnce from NV_CryptoRandom. mbed TLS keeps the entropy callback in the
// context and calls it again when the generator reseeds, so GetrandomEntropy can also run later,
// during a draw under the mutex.
void SetUpRandom()
{
    mbedtls_ctr_drbg_init(&g_random.drbg);
    int rc = mbedtls_ctr_drbg_seed(&g_random.drbg, GetrandomEntropy, nullptr, kPersonalisation,
                                   sizeof kPersonalisation);
    if (rc != 0) RandomFailure("random generator cannot be seeded", rc);
}

}  // namespace

// -------------------------------------------------------------------------------------------------

void NV_Md5Init(NV_MD5* ctx)
{
    // Clears the byte counts and the buffer as well, so a context can be started again after use.
    // It has to run before the first NV_Md5Update.
    std::memset(ctx, 0, sizeof *ctx);
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void NV_Md5Update(NV_MD5* ctx, const void* data, size_t length)
{
    if (length == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // The fill level of the buffer has to be taken before the counts are advanced.
    size_t used = ctx->countLow & 63;
    // The length is kept in bytes: countLow holds the low 29 bits and countHigh counts units of
    // 2^29 bytes, each being 2^32 bits. This lets NV_Md5Final produce the bit count with one
    // shift. Very long inputs wrap modulo 2^64 bits, as MD5 specifies.
    uint64_t total = ((uint64_t(ctx->countHigh) << 29) | ctx->countLow) + length;
    ctx->countLow = uint32_t(total & 0x1FFFFFFFu);
    ctx->countHigh = uint32_t(total >> 29);

    // Tops up a partly filled block first. With 60 bytes buffered and 10 new ones, 4 complete the
    // block, which is transformed, and the other 6 go to the start of the buffer below.
    if (used) {
        size_t take = 64 - used;
        if (take > length) take = length;
        std::memcpy(ctx->buffer + used, in, take);
        in += take;
        length -= take;
        if (used + take < 64) return;
        Md5Transform(ctx, ctx->buffer);
    }
    // Whole blocks are transformed straight from the input without a copy; the buffer holds only a
    // remainder of fewer than 64 bytes.
    for (; length >= 64; in += 64, length -= 64) Md5Transform(ctx, in);
    if (length) std::memcpy(ctx->buffer, in, length);
}

void NV_Md5Final(uint8_t digest[16], NV_MD5* ctx)
{
    // Bit count = count * 8 = countHigh * 2^32 + countLow * 8.
    uint8_t bits[8];
    // The count is stored before the padding is added, because the NV_Md5Update calls below
    // advance it.
    StoreLe32(bits, ctx->countLow << 3);
    StoreLe32(bits + 4, ctx->countHigh);

    static const uint8_t kPadding[64] = {0x80};
    size_t used = ctx->countLow & 63;
    // Pads to 56 modulo 64, leaving room for the 8 count bytes, and always by at least one byte.
    // 55 used bytes give 1, 56 give 64, the full size of kPadding, and 60 give 60, which spills
    // into another block.
    size_t pad = used < 56 ? 56 - used : 120 - used;
    NV_Md5Update(ctx, kPadding, pad);
    // These 8 bytes complete the last block, so the final transform happens inside this call and
    // the state is ready to be written out.
    NV_Md5Update(ctx, bits, sizeof bits);

    for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, ctx->state[i]);
    // The wiped context no longer holds the starting state, so NV_Md5Init must run before it is
    // used again.
    NV_MemWipe(ctx, sizeof *ctx);
}

void NV_DesEcbBlock(int decrypt, const uint8_t in[8], const uint8_t key[8], uint8_t out[8])
{
    mbedtls_des_context des;
    mbedtls_des_init(&des);
    // DES uses the same block operation in both directions; only the order of the round keys
    // differs, so the direction is settled here by the choice of schedule.
    if (decrypt)
        mbedtls_des_setkey_dec(&des, key);
    else
        mbedtls_des_setkey_enc(&des, key);
    mbedtls_des_crypt_ecb(&des, in, out);
    mbedtls_des_free(&des);  // wipes the key schedule
}

// The contexts are placed in the raw bytes of NV_DES_KEY, so a larger mbed TLS context would write
// past the array; this stops the build instead.
static_assert(2 * sizeof(mbedtls_des_context) <= sizeof(NV_DES_KEY::schedules), "room for both schedules");

// Expands the key once for both directions: context 0 encrypts and context 1 decrypts, the order
// NV_DesKeyBlock indexes by. Must run before the first block and again after NV_DesKeyWipe.
void NV_DesKeySet(NV_DES_KEY* des, const uint8_t key[8])
{
    auto* ctx = reinterpret_cast<mbedtls_des_context*>(des->schedules);
    mbedtls_des_init(&ctx[0]);
    mbedtls_des_init(&ctx[1]);
    mbedtls_des_setkey_enc(&ctx[0], key);
    mbedtls_des_setkey_dec(&ctx[1], key);
}

void NV_DesKeyBlock(const NV_DES_KEY* des, int decrypt, const uint8_t in[8], uint8_t out[8])
{
    // mbedtls reads the schedule only; its signature asks for a writable context.
    auto* ctx = reinterpret_cast<mbedtls_des_context*>(const_cast<unsigned char*>(des->schedules));
    mbedtls_des_crypt_ecb(&ctx[decrypt ? 1 : 0], in, out);
}

void NV_DesKeyWipe(NV_DES_KEY* des)
{
    NV_MemWipe(des->schedules, sizeof des->schedules);
}

static_assert(sizeof(mbedtls_aes_context) <= sizeof(NV_AES_KEY::schedule), "room for the schedule");

namespace {

mbedtls_aes_context* AesContextOf(const NV_AES_KEY* aes)
{
    // mbed TLS reads the schedule only; its signatures ask for a writable context.
    return reinterpret_cast<mbedtls_aes_context*>(const_cast<unsigned char*>(aes->schedule));
}

}  // namespace

int NV_AesKeySet(NV_AES_KEY* aes, const void* key, size_t keyLength)
{
    if (!aes) return NV_EINVAL;
    // Wiping before the key is checked means that a rejected key leaves the object unset rather
    // than still holding the previous key.
    NV_AesKeyWipe(aes);
    if (!key || (keyLength != 16 && keyLength != 24 && keyLength != 32)) return NV_EINVAL;
    mbedtls_aes_context* ctx = AesContextOf(aes);
    mbedtls_aes_init(ctx);
    if (mbedtls_aes_setkey_enc(ctx, static_cast<const unsigned char*>(key), unsigned(keyLength * 8)) != 0) {
        NV_AesKeyWipe(aes);
        return NV_EINVAL;
    }
    return NV_SUCCESS;
}

// OFB combines the data with a key stream, so the same call encrypts and decrypts and the length
// need not be a multiple of 16. The key is checked before the length, so an unset key is reported
// even for empty input.
int NV_AesKeyOfb(const NV_AES_KEY* aes, const uint8_t iv[16], const void* input, size_t length, void* output)
{
    if (!aes || !iv) return NV_EINVAL;
    mbedtls_aes_context* ctx = AesContextOf(aes);
    // rk points into the context's own buffer, so an NV_AES_KEY must be used where it was set: a
    // bytewise copy would still refer to the original's schedule.
    if (ctx->nr == 0 || !ctx->rk) return NV_EINVAL;  // never set, or wiped
    if (length == 0) return NV_SUCCESS;
    if (!input || !output) return NV_EINVAL;
    unsigned char chain[16];
    // mbed TLS overwrites the chaining block as it goes, so it gets a copy and the caller's iv
    // stays intact. Each call therefore starts the key stream afresh and does not continue an
    // earlier one.
    std::memcpy(chain, iv, sizeof chain);
    size_t ivOff = 0;
    const int rc = mbedtls_aes_crypt_ofb(ctx, length, &ivOff, chain, static_cast<const unsigned char*>(input),
                                         static_cast<unsigned char*>(output));
    NV_MemWipe(chain, sizeof chain);
    return rc == 0 ? NV_SUCCESS : NV_EINVAL;
}

void NV_AesKeyWipe(NV_AES_KEY* aes)
{
    if (aes) NV_MemWipe(aes->schedule, sizeof aes->schedule);
}

int NV_AesCrypt(int decrypt, int mode, const void* input, size_t length, const void* key,
                size_t keyLength, const uint8_t* iv, void* output)
{
    if (mode < NV_AES_MODE_ECB || mode > NV_AES_MODE_OFB) return mode - 2;
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) return NV_EINVAL;
    if (!key || (mode != NV_AES_MODE_ECB && !iv)) return NV_EINVAL;
    // No padding is added or removed here, so ECB and CBC accept only whole blocks: 20 bytes are
    // refused there but accepted in OFB.
    if (mode != NV_AES_MODE_OFB && length % 16 != 0) return NV_EINVAL;
    if (length == 0) return NV_SUCCESS;
    if (!input || !output) return NV_EINVAL;

    const unsigned char* in = static_cast<const unsigned char*>(input);
    unsigned char* out = static_cast<unsigned char*>(output);
    const unsigned keyBits = unsigned(keyLength * 8);
    // OFB runs the cipher forwards in both directions, so it needs the encryption schedule even
    // when decrypting.
    const bool useDecryptSchedule = decrypt && mode != NV_AES_MODE_OFB;

    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = useDecryptSchedule ? mbedtls_aes_setkey_dec(&aes, static_cast<const unsigned char*>(key), keyBits)
                                : mbedtls_aes_setkey_enc(&aes, static_cast<const unsigned char*>(key), keyBits);
    unsigned char chain[16];
    if (rc == 0) {
        const int dir = useDecryptSchedule ? MBEDTLS_AES_DECRYPT : MBEDTLS_AES_ENCRYPT;
        switch (mode) {
        case NV_AES_MODE_ECB:
            // ECB handles one block per call; an error stops the loop, and blocks written before
            // it remain in the output.
            for (size_t off = 0; off < length && rc == 0; off += 16)
                rc = mbedtls_aes_crypt_ecb(&aes, dir, in + off, out + off);
            break;
        case NV_AES_MODE_CBC:
            std::memcpy(chain, iv, sizeof chain);
            rc = mbedtls_aes_crypt_cbc(&aes, dir, length, chain, in, out);
            break;
        default: {
            size_t ivOff = 0;
            std::memcpy(chain, iv, sizeof chain);
            rc = mbedtls_aes_crypt_ofb(&aes, length, &ivOff, chain, in, out);
            break;
        }
        }
    }
    // Reached after failures too. In OFB the chaining block ends up holding key stream, so it is
    // wiped like the schedule.
    NV_MemWipe(chain, sizeof chain);
    mbedtls_aes_free(&aes);  // wipes the key schedule
    return rc == 0 ? NV_SUCCESS : NV_EINVAL;
}

// Has no result to check: it either fills the whole buffer or ends the process through
// RandomFailure. A null buffer or zero length does nothing and does not set up the generator.
void NV_CryptoRandom(void* buffer, size_t length)
{
    if (!buffer || length == 0) return;
    int rc = NV_CryptoCallOnce(SetUpRandom, &g_random.done);
    if (rc != 0) RandomFailure("random generator cannot be set up", rc);

    // The buffer's address is the additional input of every draw.
    unsigned char extra[sizeof(void*)];
    std::memcpy(extra, &buffer, sizeof extra);

    unsigned char* out = static_cast<unsigned char*>(buffer);
    // Every draw advances the shared generator state, so the lock is held across all chunks of a
    // request. The failure path inside the loop needs no unlock because it aborts.
    rc = NV_CryptoMutexLock(&g_random.mutex);
    if (rc != 0) RandomFailure("random generator cannot be locked", rc);
    while (length) {
        // One draw gives at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes; larger buffers take several.
        size_t chunk = length < MBEDTLS_CTR_DRBG_MAX_REQUEST ? length : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        rc = mbedtls_ctr_drbg_random_with_add(&g_random.drbg, out, chunk, extra, sizeof extra);
        if (rc != 0) RandomFailure("random generator failed", rc);
        out += chunk;
        length -= chunk;
    }
    NV_CryptoMutexUnlock(&g_random.mutex);
}
