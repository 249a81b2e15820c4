// nv_aes.cpp - AES key schedules and single blocks over mbed TLS, and the whole-block modes over
// NV_AesCrypt.
#include "nv_aes.h"

#include <mbedtls/aes.h>

#include <cstring>

#include "nv_crypto.h"

namespace {

// mbed TLS keeps each round-key word as the little-endian load of its four bytes; the schedule
// of this unit keeps the FIPS 197 (big-endian) word.
inline uint32_t Swap(uint32_t v)
{
    // Swapping is its own inverse, so the same helper serves export and import: key bytes 00 01 02
    // 03 load as 0x03020100 and are stored as 0x00010203.
    return __builtin_bswap32(v);
}

// Bounds the schedule loops as well as the cipher: the largest accepted count, 14, uses 4 x 15 =
// 60 words, exactly kAesScheduleWords.
bool ValidRounds(int rounds)
{
    return rounds == 10 || rounds == 12 || rounds == 14;
}

int Setup(uint32_t schedule[kAesScheduleWords], const uint8_t* key, int keyBits, bool decrypt)
{
    // Cleared before any check, so a failing set-up leaves zeros and a shorter key leaves the tail
    // zero: 128 bits fill 44 of the 60 words.
    std::memset(schedule, 0, kAesScheduleWords * sizeof(uint32_t));
    if (!key || (keyBits != 128 && keyBits != 192 && keyBits != 256)) return 0;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = decrypt ? mbedtls_aes_setkey_dec(&aes, key, unsigned(keyBits))
                     : mbedtls_aes_setkey_enc(&aes, key, unsigned(keyBits));
    int rounds = 0;
    if (rc == 0 && ValidRounds(aes.nr)) {
        rounds = aes.nr;
        for (int i = 0; i < 4 * (rounds + 1); ++i) schedule[i] = Swap(aes.rk[i]);
    }
    mbedtls_aes_free(&aes);  // wipes the library's copy
    return rounds;
}

// Runs one block without expanding the key again, by rebuilding a library context from the stored
// words. The schedule does not record its direction, so the caller must pair it with the right
// block function. Bad arguments return silently with out unchanged.
void Block(const uint32_t schedule[kAesScheduleWords], int rounds, const uint8_t in[16], uint8_t out[16],
           bool decrypt)
{
    if (!schedule || !in || !out || !ValidRounds(rounds)) return;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    aes.nr = rounds;
    // The library reads round keys through rk, so it has to point at this context's own buffer
    // before that is filled.
    aes.rk = aes.buf;
    for (int i = 0; i < 4 * (rounds + 1); ++i) aes.buf[i] = Swap(schedule[i]);
    if (decrypt)
        mbedtls_internal_aes_decrypt(&aes, in, out);
    else
        mbedtls_internal_aes_encrypt(&aes, in, out);
    // Also clears the round keys just copied into this stack context.
    mbedtls_aes_free(&aes);
}

// Shared gate of the mode functions: it checks mode and length, then leaves the key length and
// buffers to NV_AesCrypt.
int Mode(int decrypt, int mode, const void* in, size_t length, const uint8_t* key, size_t keyBytes,
         const uint8_t* iv, void* out)
{
    if (mode < NV_AES_MODE_ECB || mode > NV_AES_MODE_OFB) return NV_EINVAL;
    // Lengths 0 and 32 pass, 17 is refused. Without this, output feedback would cipher the partial
    // last block.
    if (length % 16 != 0) return NV_EINVAL;
    return NV_AesCrypt(decrypt, mode, in, length, key, keyBytes, iv, out);
}

}  // namespace

int AesKeySetupEnc(uint32_t schedule[kAesScheduleWords], const uint8_t* key, int keyBits)
{
    // Setup clears the schedule before looking at anything else, so null has to be stopped here.
    return schedule ? Setup(schedule, key, keyBits, false) : 0;
}

int AesKeySetupDec(uint32_t schedule[kAesScheduleWords], const uint8_t* key, int keyBits)
{
    return schedule ? Setup(schedule, key, keyBits, true) : 0;
}

void AesEncryptBlock(const uint32_t schedule[kAesScheduleWords], int rounds, const uint8_t in[16],
                     uint8_t out[16])
{
    Block(schedule, rounds, in, out, false);
}

void AesDecryptBlock(const uint32_t schedule[kAesScheduleWords], int rounds, const uint8_t in[16],
                     uint8_t out[16])
{
    Block(schedule, rounds, in, out, true);
}

int AesEcbEncrypt(void* out, const void* in, size_t length, const uint8_t* key, size_t keyBytes)
{
    // ECB chains nothing between blocks, hence the null IV.
    return Mode(0, NV_AES_MODE_ECB, in, length, key, keyBytes, nullptr, out);
}

int AesEcbDecrypt(void* out, const void* in, size_t length, const uint8_t* key, size_t keyBytes)
{
    return Mode(1, NV_AES_MODE_ECB, in, length, key, keyBytes, nullptr, out);
}

int AesCbcEncrypt(void* out, const void* in, size_t length, const uint8_t iv[16], const uint8_t* key,
                  size_t keyBytes)
{
    return Mode(0, NV_AES_MODE_CBC, in, length, key, keyBytes, iv, out);
}

int AesCbcDecrypt(void* out, const void* in, size_t length, const uint8_t iv[16], const uint8_t* key,
                  size_t keyBytes)
{
    return Mode(1, NV_AES_MODE_CBC, in, length, key, keyBytes, iv, out);
}

int AesOfbCrypt(void* out, const void* in, size_t length, const uint8_t iv[16], const uint8_t* key,
                size_t keyBytes)
{
    // The direction is fixed at 0 because XOR with the same keystream both enciphers and
    // deciphers.
    return Mode(0, NV_AES_MODE_OFB, in, length, key, keyBytes, iv, out);
}

int AesModeCrypt(int decrypt, int mode, const void* in, size_t length, const uint8_t* key,
                 size_t keyBytes, const uint8_t* iv, void* out)
{
    return Mode(decrypt, mode, in, length, key, keyBytes, iv, out);
}
