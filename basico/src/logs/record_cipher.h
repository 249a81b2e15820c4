// record_cipher.h - the key files and the cipher of the transactions kept for later transmission.
//
// Transactions the module approves locally are stored enciphered until they are sent. The key
// behind that cipher is a pair of small files per key index (the module id) under the key
// directory's etc/ folder, created on first use with random keys and each kept enciphered:
//   "<key directory>/etc/K1.%03u.bin"  16 bytes: K1 under AES-128 ECB with the bootstrap key
//   "<key directory>/etc/K2.%03u.bin"  16 bytes: K2 (the record key) under AES-128 ECB with K1
// K1 is 16 random bytes; K2 the MD5 digest of 128 random bytes. The bootstrap key is never
// stored: it is the MD5 digest of the three bootstrap texts of the installation's owner-only
// file "<key directory>/etc/recordkey.key" (format and checks of secret_file.h) and the key
// directory's path text, in this order: text 1, path, text 2, path, text 3.
//     bootstrap-1=<44 hexadecimal digits: 22 bytes>
//     bootstrap-2=<44 hexadecimal digits: 22 bytes>
//     bootstrap-3=<82 hexadecimal digits: 41 bytes>
//
// Key files are created owner-only (0600) by writing a temporary file in etc/, flushing it to
// disk, and renaming it over the name (the directory is flushed afterwards); an existing file is
// never deleted first. Only a key file that is missing is created (when another process creates
// it at the same moment, that one's key is read back and used). A key file that exists but cannot
// be used (shorter than 16 bytes, not owner-only, not the effective user's, unreadable, larger
// than kSecretFileMaxSize) fails the load with a trace and an operator message and is left alone:
// a new key in its place would make every record stored under the old one unreadable. A missing
// etc/ directory is not created: the load fails until it exists.
//
// In memory the record key is held XORed with a 16-byte random mask drawn at each load; every
// plain copy of a key (bootstrap, K1, K2, the unmasked record key) lives on the stack only for
// the call that needs it and is wiped before the call returns. Keys and bootstrap texts never
// reach a trace message.
//
// The record cipher: AES-128 in output-feedback mode with the record key and a 16-byte vector
// MD5(first 8 characters of identifier A lower-cased, first 8 of identifier B lower-cased, the
// key index's low byte and three zero bytes, the extra byte). For a length of 16m + t bytes with
// m >= 1 and 0 < t < 16, the first 16m bytes are enciphered, the last t copied, and then the
// last 16 bytes of the output enciphered again in place. Every step is an XOR with a keystream
// that does not depend on the data, so the same call deciphers. In the module identifier A is
// the company code, identifier B the log record, the key index the module id and the extra byte
// the request's NID.
//
// Thread-safety: the loaded key is process-wide; every entry point takes the unit's own lock, so
// calls from several threads are serialised (the module also calls them under its module mutex).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

inline constexpr uint32_t kRecordKeyIndexLimit = 1000;  // key indexes run from 0 to 999
inline constexpr char kRecordKeySecretFile[] = "etc/recordkey.key";  // under the key directory
inline constexpr char kRecordKeyBaseDirectory[] = "/tarvo/.";  // the default key directory

struct RecordKeySecret {
    uint8_t text1[22];
    uint8_t text2[22];
    uint8_t text3[41];
};

// Reads and checks a bootstrap file. 0 with *out filled, or (with *out wiped) the codes of
// ReadOwnerOnlyFile / ParseSecretFields (2 missing, 13 not owner-only, 27 too large, 74
// malformed); why (may be null) receives a one-line reason that never holds a value.
NV_RESULT LoadRecordKeySecret(const char* path, RecordKeySecret* out, char* why, size_t whySize);
// The record in the file's format. 0, or 34 when the buffer is too small (it is then wiped). For
// installation tools and tests.
NV_RESULT FormatRecordKeySecret(const RecordKeySecret& secret, char* buffer, size_t size);
// Checks that the bootstrap file of the key directory (null or empty: the base directory) can be
// read, for the start-up's check of the installation. 0 or LoadRecordKeySecret's failure.
NV_RESULT CheckRecordKeySecret(const char* keyDirectory, char* why, size_t whySize);

// The start-up's check of a module that keeps card data under the record key: without a usable
// bootstrap file in the base directory it writes "Arquivo de chaves etc/recordkey.key invalido:
// <reason>" to the standard error (a start that fails leaves nothing in the tree) and ends the
// process with exit code 1.
void RequireRecordKeySecret();

// Loads the record key of the key index once. The key directory is the given one when it is not
// empty, else the remembered one (the directory of an earlier call), else the base directory;
// it is remembered. A key index or a key directory other than the remembered ones forgets the
// loaded key. An index of 1000 or more gives 0 without loading. 0 done (or already loaded), 1 on
// failure (traced with its reason).
int LoadRecordKey(const char* keyDirectory, uint32_t keyIndex);

// Enciphers or deciphers length bytes of input into output (they may be the same buffer).
// 0 done; 1 for a key index above 999, a null buffer with a length, or a key that cannot be
// loaded or created (output untouched).
int CryptRecord(void* output, const void* input, size_t length, const char* idA, const char* idB,
                uint32_t keyIndex, uint8_t extra);
// The same entry point under the name the offline sender uses.
int CryptStoredRecord(void* output, const void* input, size_t length, const char* idA,
                      const char* idB, uint32_t keyIndex, uint8_t extra);

// The bank module's card-number protection: CryptRecord of a card number with the company code
// and the terminal id as identifiers, the module id (below 1000) as key index and the record's
// key byte as extra byte. Enciphers and deciphers alike; 0, or 1 when the key cannot be made.
inline int ProtectCardNumber(void* output, const void* input, size_t length, const char* company,
                             const char* terminal, uint32_t moduleId, uint8_t keyByte)
{
    return CryptRecord(output, input, length, company, terminal, moduleId, keyByte);
}

// Tests only: wipe and forget the loaded key and the remembered directory.
void ForgetRecordKeyForTest();
