// table_hash.cpp - the order-free table hash (see table_hash.h), SHA-256 and base64 of mbed TLS.
#include "table_hash.h"

#include <cstring>

#include <mbedtls/base64.h>
#include <mbedtls/sha256.h>

namespace {

// Feeds the name lower-cased (ASCII letters), at most kTableHashNameMax characters.
void UpdateName(mbedtls_sha256_context* ctx, const char* name)
{
    // A null name feeds nothing, so it gives the same digest as an empty one.
    if (!name) return;
    unsigned char lowered[kTableHashNameMax];
    size_t n = 0;
    for (; n < kTableHashNameMax && name[n]; ++n) {
        unsigned char c = static_cast<unsigned char>(name[n]);
        // Just A to Z change, whatever the locale: 'K' is fed as 'k', while digits and bytes above
        // 0x7F go in as they are.
        lowered[n] = (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    }
    mbedtls_sha256_update_ret(ctx, lowered, n);
}

void DigestOfAccumulator(const uint8_t accumulator[kTableHashSize], unsigned char digest[32])
{
    // The last argument 0 selects SHA-256; 1 would select SHA-224.
    mbedtls_sha256_ret(accumulator, kTableHashSize, digest, 0);
}

}  // namespace

void InitTableHash(uint8_t accumulator[kTableHashSize])
{
    std::memset(accumulator, 0xFF, kTableHashSize);
}

void AddTableHashEntry(uint8_t accumulator[kTableHashSize], const char* section, const char* key,
                       const char* value)
{
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    mbedtls_sha256_starts_ret(&ctx, 0);
    UpdateName(&ctx, section);
    UpdateName(&ctx, key);
    if (value)
        mbedtls_sha256_update_ret(&ctx, reinterpret_cast<const unsigned char*>(value), std::strlen(value));
    unsigned char digest[32];
    mbedtls_sha256_finish_ret(&ctx, digest);
    mbedtls_sha256_free(&ctx);
    // XOR undoes itself, so folding an entry in again removes it: FF ^ 0F = F0, and F0 ^ 0F = FF.
    for (size_t i = 0; i < kTableHashSize; ++i) accumulator[i] ^= digest[i];
}

void TableHashToText(const uint8_t accumulator[kTableHashSize], char out[kTableHashTextSize])
{
    unsigned char digest[32];
    DigestOfAccumulator(accumulator, digest);
    std::memset(out, 0, kTableHashTextSize);
    size_t written = 0;
    // 32 bytes encode to 4 * 11 = 44 characters plus the terminator, so the 65-byte buffer is
    // always large enough.
    mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out), kTableHashTextSize, &written,
                          digest, sizeof digest);
}

int CheckTableHash(const uint8_t accumulator[kTableHashSize], const char* stored)
{
    if (!stored) return -1;
    // Larger than a digest so that a valid but longer text still decodes: 40 bytes end as -2
    // below, 70 bytes as -1.
    unsigned char decoded[64];
    size_t length = 0;
    if (mbedtls_base64_decode(decoded, sizeof decoded, &length,
                              reinterpret_cast<const unsigned char*>(stored), std::strlen(stored)) != 0)
        return -1;
    unsigned char digest[32];
    DigestOfAccumulator(accumulator, digest);
    // The length is tested first because a shorter text leaves the rest of decoded unset, and
    // memcmp would read it.
    if (length != sizeof digest || std::memcmp(decoded, digest, sizeof digest) != 0) return -2;
    return 0;
}
