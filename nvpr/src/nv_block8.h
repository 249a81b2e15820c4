// nv_block8.h - small helpers of the bank module: hex pairs to bytes and back, the keyed cipher
// on one 8-byte block, and the split of an amount into instalments.
//
// Keyed 8-byte block cipher. The block is seen as a left half L (bytes 0-3) and a right half R
// (bytes 4-7); the key has 15 bytes, used cyclically; T is a fixed 256-byte substitution table.
// A transform alternates half-round A (R[i] ^= T[L[i] ^ key[k+i]], four key bytes) and half-round
// B (L1 ^= T[R0 ^ key[k]], L2 ^= T[R1 ^ R0], L3 ^= T[R2 ^ key[k+1]], L0 ^= T[R3 ^ key[k+2]]),
// the key index k moving by the step after each half-round (all index arithmetic modulo 15) and
// ending after an A half-round that leaves k at the stop value. Enciphering is (start 0, step 1,
// stop 0): nine A and eight B half-rounds over the key bytes in order, four times round the key.
// Deciphering is (start 11, step 9, stop 12): the same half-rounds with the key bytes in reverse
// order; since each half-round only XORs into the half it does not read, that restores the block.
//
// The table T is not part of the program: every party that shares enciphered data with the module
// must use the same one, so it belongs to the installation and is installed at start-up
// (Block8InstallTable; basico's block8_table.h reads it from the owner-only file under etc/).
// Without a table the cipher refuses to run (22) and leaves the block as it was.
//
// Thread-safety: the table is installed at start-up, before other threads use the cipher; the
// other functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

inline constexpr size_t kBlock8KeyLength = 15;
inline constexpr size_t kBlock8TableSize = 256;

enum : unsigned {
    BLOCK8_DECIPHER = 0x01,  // flags bit 0: decipher (clear: encipher)
    BLOCK8_HEX = 0x10,       // flags bit 4: the caller's text is hex
};

// n characters (n even) of hex digits into n/2 bytes, out[i] = first << 4 | second. Upper- and
// lower-case digits are read by their value. 0, or 22 with the n/2 output bytes zeroed when n is
// odd or a character is not a hex digit. The text is only read.
NV_RESULT HexPairsToBytes(const char* text, uint8_t* out, size_t n);
// Two upper-case hex digits per byte (2n characters), no terminator.
void BytesToHexPairs(const uint8_t* bytes, char* out, size_t n);

// Installs a copy of the substitution table (null removes it, wiping the copy).
void Block8InstallTable(const uint8_t* table);
// 1 when a table is installed.
int Block8HasTable();

// One transform of the block in place (start, step, stop in 0..14). 0, or 22 with the block
// untouched when no table is installed, an argument is out of range, or the parameters never
// reach the stop value.
NV_RESULT Block8Transform(uint8_t block[8], const uint8_t key[kBlock8KeyLength], int start, int step,
                          int stop);

// The cipher on the caller's buffer (size bytes):
//   decipher (bit 0 set): with bit 4 the buffer starts with 16 hex digits, converted into the
//     first 8 bytes; then the block is deciphered; the result is 8 raw bytes.
//   encipher (bit 0 clear): the first 8 bytes are enciphered; when the flags are exactly 16 they
//     are replaced by 16 upper-case hex digits (no terminator).
// 0, or 22 with the buffer untouched: no table, a buffer too small for the form asked (8 bytes,
// 16 for hex), or hex text that is not 16 hex digits.
NV_RESULT CryptBlock8ByFlags(unsigned flags, uint8_t* buffer, size_t size, const uint8_t key[kBlock8KeyLength]);

// Splits an amount (an integer text of 1 to 18 decimal digits, in the currency's smallest unit)
// into n instalments: every other instalment carries the truncated quotient, the first the
// remainder (n = 1: first = the amount, other = 0). Writes both as decimal texts.
// 0, 22 for a malformed amount or n < 1, 34 when an output buffer is too small (outputs empty).
NV_RESULT SplitAmountInstallments(const char* amount, int n, char* first, size_t firstSize, char* other,
                                  size_t otherSize);
