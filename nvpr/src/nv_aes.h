// nv_aes.h - the AES block cipher (FIPS 197) as separate key set-up and block steps, and the
// whole-block mode layer of the bank module (ECB, CBC, output feedback).
//
// The cipher itself is mbed TLS's, the same one that NV_AesCrypt (nv_crypto.h) drives: this unit
// only exposes its key schedule and single blocks, and puts a stricter length rule in front of
// NV_AesCrypt for the modes:
//   - every mode works on whole 16-byte blocks: a length that is not a multiple of 16 is refused
//     (22) and nothing is written. (NV_AesCrypt also ciphers a final partial block in output
//     feedback; these modes never do, so their callers always pass whole blocks.)
//   - the caller's IV is only read.
//   - input and output may be the same buffer.
//
// Key schedule: 60 32-bit words, the round-key words w[i] of FIPS 197 section 5.2 (w[0] holds key
// bytes 0..3 with byte 0 as the most significant byte), 4 x (rounds + 1) of them in use. The
// decryption schedule is that of the equivalent inverse cipher (FIPS 197 section 5.3.5): the
// round keys in reverse order, InvMixColumns applied to every round key but the first and last.
//
// Thread-safety: no state between calls; every function is reentrant on its own arguments. The
// modes build their schedule on the stack for the call and wipe it before returning.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

inline constexpr size_t kAesScheduleWords = 60;

// Round count (10, 12, 14) for 128-, 192- and 256-bit keys; 0 for any other size (the schedule
// is then zeroed and unusable).
int AesKeySetupEnc(uint32_t schedule[kAesScheduleWords], const uint8_t* key, int keyBits);
int AesKeySetupDec(uint32_t schedule[kAesScheduleWords], const uint8_t* key, int keyBits);
// One block with a schedule from the matching set-up. A round count other than 10, 12 or 14
// leaves the output untouched. in and out may be the same block.
void AesEncryptBlock(const uint32_t schedule[kAesScheduleWords], int rounds, const uint8_t in[16],
                     uint8_t out[16]);
void AesDecryptBlock(const uint32_t schedule[kAesScheduleWords], int rounds, const uint8_t in[16],
                     uint8_t out[16]);

// Modes. Key length 16, 24 or 32 bytes. Each returns 0, or 22 (nothing written) for a length that
// is not a multiple of 16, a bad key length or a missing buffer.
int AesEcbEncrypt(void* out, const void* in, size_t length, const uint8_t* key, size_t keyBytes);
int AesEcbDecrypt(void* out, const void* in, size_t length, const uint8_t* key, size_t keyBytes);
// C(i) = E(P(i) XOR C(i-1)), C(0) = IV.
int AesCbcEncrypt(void* out, const void* in, size_t length, const uint8_t iv[16], const uint8_t* key,
                  size_t keyBytes);
// P(i) = D(C(i)) XOR C(i-1).
int AesCbcDecrypt(void* out, const void* in, size_t length, const uint8_t iv[16], const uint8_t* key,
                  size_t keyBytes);
// Keystream K(1) = E(IV), K(i) = E(K(i-1)); out = in XOR keystream (its own inverse).
int AesOfbCrypt(void* out, const void* in, size_t length, const uint8_t iv[16], const uint8_t* key,
                size_t keyBytes);

// The modes with NV_AesCrypt's argument order: mode 0 ECB, 1 CBC (decrypt chooses the direction),
// 2 output feedback (both directions). Any other mode does nothing and returns 22; otherwise as
// the modes above.
int AesModeCrypt(int decrypt, int mode, const void* in, size_t length, const uint8_t* key,
                 size_t keyBytes, const uint8_t* iv, void* out);
