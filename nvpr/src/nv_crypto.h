// nv_crypto.h - the runtime's small cryptographic services: one-block single DES, MD5 with its
// own context, AES over a buffer in ECB, CBC or OFB, and the process-wide cryptographic random
// generator.
//
// The block ciphers and the random generator are mbed TLS's (libmbedcrypto); MD5 is our own
// (RFC 1321), so that its context has a fixed layout and is wiped by NV_Md5Final. Key files and
// record encryption, the host link, the scramblers and the card-data cipher of the transaction
// services are built on these.
//
// Thread-safety: every function is reentrant on its own arguments. NV_CryptoRandom may be called
// from any thread: the generator is set up once and every draw is serialised by its mutex.
// Key schedules and the other working state of a call live on the stack and are wiped before the
// call returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

// MD5 context. The byte count is kept in two words: countLow holds it modulo 2^29 and countHigh
// the rest (count >> 29), so that countLow * 8 never overflows and the bit count is
// countHigh:countLow*8. The block being processed is decoded into `block`.
struct NV_MD5 {
    uint32_t countLow;
    uint32_t countHigh;
    uint32_t state[4];
    uint8_t buffer[64];
    uint32_t block[16];
};

void NV_Md5Init(NV_MD5* ctx);
void NV_Md5Update(NV_MD5* ctx, const void* data, size_t length);
// Pads, writes the 16-byte digest and then sets the whole context to zero.
void NV_Md5Final(uint8_t digest[16], NV_MD5* ctx);

// Single DES (FIPS 46) on one 8-byte block in ECB. With decrypt != 0 the decryption key schedule
// is used. Key parity is not checked. in and out may be the same block.
void NV_DesEcbBlock(int decrypt, const uint8_t in[8], const uint8_t key[8], uint8_t out[8]);

// The same with the key's schedules (both directions) set up once for many blocks: the results
// equal NV_DesEcbBlock's. The caller owns the record and wipes it with NV_DesKeyWipe.
struct NV_DES_KEY {
    alignas(8) unsigned char schedules[256];
};
void NV_DesKeySet(NV_DES_KEY* des, const uint8_t key[8]);
void NV_DesKeyBlock(const NV_DES_KEY* des, int decrypt, const uint8_t in[8], uint8_t out[8]);
void NV_DesKeyWipe(NV_DES_KEY* des);

enum : int {
    NV_AES_MODE_ECB = 0,
    NV_AES_MODE_CBC = 1,
    NV_AES_MODE_OFB = 2,
};

// AES (FIPS 197) over `length` bytes with a 16-, 24- or 32-byte key. The 16-byte IV (CBC, OFB;
// ignored and may be null for ECB) is only read: the caller's copy never advances. input and
// output may be the same buffer.
//   ECB, CBC: whole blocks only; a length that is not a multiple of 16 returns 22 (NV_EINVAL)
//             and writes nothing.
//   OFB:      any length; encryption and decryption are the same operation.
// Returns 0 when done, 22 for a bad key length or a missing buffer (nothing written), and
// mode - 2 for any other mode (nothing written).
int NV_AesCrypt(int decrypt, int mode, const void* input, size_t length, const void* key,
                size_t keyLength, const uint8_t* iv, void* output);

// An AES key's encryption schedule set up once for many buffers (output feedback uses only that
// direction). The record points into itself: it is never copied or moved, and its owner wipes it
// with NV_AesKeyWipe. Set and wipe are the owner's to keep apart from its users; NV_AesKeyOfb only
// reads the record, so any number of threads may use one record at once.
struct NV_AES_KEY {
    NV_AES_KEY() = default;
    NV_AES_KEY(const NV_AES_KEY&) = delete;
    NV_AES_KEY& operator=(const NV_AES_KEY&) = delete;
    alignas(16) unsigned char schedule[320] = {};
};
// 0, or 22 for a key length other than 16, 24 and 32 or a missing key (the record is then wiped).
int NV_AesKeySet(NV_AES_KEY* aes, const void* key, size_t keyLength);
// NV_AesCrypt's output feedback (mode 2) with the record's key: the same bytes. 22 for a record
// that was never set (or was wiped) or a missing buffer; 0 otherwise.
int NV_AesKeyOfb(const NV_AES_KEY* aes, const uint8_t iv[16], const void* input, size_t length, void* output);
void NV_AesKeyWipe(NV_AES_KEY* aes);

// Fills the buffer with bytes of the process-wide CTR-DRBG, seeded from the system's getrandom.
// Never fails towards the caller: a generator that cannot be seeded or drawn from ends the
// process (abort) after a trace message (context "nvpr/crypto").
void NV_CryptoRandom(void* buffer, size_t length);
