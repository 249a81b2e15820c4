// ipc_cipher.h - the payload cipher of the POS queues and the host link.
//
// Every message the module exchanges with the server core over the POS queues, and every
// host-link frame it exchanges with the communication driver, is enciphered as a whole, in place,
// with one stream cipher; enciphering and deciphering are the same operation. Its key table is
// derived once per process (CemInit) from two sources that the core shares:
//   - the value of an environment variable that the core places in the module's environment
//     (at least kIpcKeyMinValueLength characters);
//   - installation key material: the variable's name (kIpcKeyEnvNameLength characters) and 32
//     bytes of key material, read from the owner-only file "etc/ipccipher.key" of the
//     installation tree (format and checks of secret_file.h):
//         key-variable=<11 characters of A-Z, 0-9 and _, not starting with a digit>
//         key-material=<64 hexadecimal digits>
//
// Key table (256 bytes): D0 = MD5(variable value || key material); then, while the table holds
// fewer than 256 bytes, append MD5 of everything it holds so far (D1 = MD5(D0),
// D2 = MD5(D0 D1), ..., D15).
//
// Stream cipher over n bytes: the first n rounded down to a multiple of 16 are XORed with the
// AES-256 output-feedback keystream (key = table bytes 0..31, initial vector = table bytes
// 0..15, restarted for every buffer); the remaining 0..15 bytes are XORed with table bytes 0, 1,
// 2, ... No allocation. The process's own table keeps its AES key schedule beside it, set up
// with the table and wiped with it (IpcStreamKey); IpcStreamCipher computes it per call.
//
// Until a set-up has succeeded the two cipher slots are empty and IpcEncryptPayload and
// IpcDecryptPayload blank every buffer (zero bytes of the same length). A failed set-up installs
// nothing and fills nothing: a later call tries the whole derivation again and, while the sources
// are still wrong, fails with the same code. (The module never runs with a key no peer holds.)
//
// Thread-safety: CemInit may be called from any thread; the first successful call derives the
// table under a lock and publishes it; afterwards the table is only read. The payload functions
// may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_crypto.h"
#include "nv_result.h"
#include "server_core.h"

// The key file of the installation, as a built-in path (resolved against the base directory).
inline constexpr char kIpcCipherKeyPath[] = "/tarvo/./etc/ipccipher.key";
inline constexpr size_t kIpcKeyMaterialSize = 32;
inline constexpr size_t kIpcKeyTableSize = 256;

struct IpcCipherKeys {
    char keyEnvName[kIpcKeyEnvNameLength + 1];
    uint8_t keyMaterial[kIpcKeyMaterialSize];
};

// Reads and checks a key file. Returns 0 with *out filled, or (with *out zeroed) the codes of
// ReadOwnerOnlyFile / ParseSecretFields (2 missing, 13 not owner-only, 27 too large, 74
// malformed). why (may be null) receives a one-line reason that never holds a value.
NV_RESULT LoadIpcCipherKeys(const char* path, IpcCipherKeys* out, char* why, size_t whySize);
// Writes the record in the key-file format. 0, or 34 when the buffer is too small. For
// installation tools, the core simulator and tests.
NV_RESULT FormatIpcCipherKeys(const IpcCipherKeys& keys, char* buffer, size_t size);

// The derivation and the cipher as pure functions, for whatever plays the core's side.
void DeriveIpcKeyTable(const char* keyValue, size_t valueLength,
                       const uint8_t material[kIpcKeyMaterialSize], uint8_t table[kIpcKeyTableSize]);
void IpcStreamCipher(const uint8_t table[kIpcKeyTableSize], void* buffer, size_t length);

// A key table with its AES key schedule set up once, for the many buffers a process ciphers with
// it: IpcStreamKeyCipher gives the same bytes as IpcStreamCipher with the table, without
// expanding the key each time. The record points into itself: it is never copied or moved.
// IpcStreamKeyWipe clears the table and the schedule together. Set and wipe are the owner's to
// keep apart from its users; IpcStreamKeyCipher only reads the record, from any number of
// threads at once. A record never set (or wiped) blanks the buffer.
struct IpcStreamKey {
    uint8_t table[kIpcKeyTableSize] = {};
    NV_AES_KEY aes;
};
void IpcStreamKeySet(IpcStreamKey* key, const uint8_t table[kIpcKeyTableSize]);
void IpcStreamKeyCipher(const IpcStreamKey& key, void* buffer, size_t length);
void IpcStreamKeyWipe(IpcStreamKey* key);

// CemInit results.
enum : int {
    CEM_OK = 0,
    CEM_BAD_KEY_MATERIAL = -10,  // the key file is missing, not owner-only or malformed
    CEM_NO_KEY_VARIABLE = -11,   // the key variable is not in the environment
    CEM_SHORT_KEY_VALUE = -13,   // its value is shorter than kIpcKeyMinValueLength
};

// Derives the key table when it is not derived yet and installs the cipher in both slots.
// The key file is read first (its failure gives -10), then the variable it names.
int CemInit();
// The same, with a one-line reason for a failure (no key value is ever written into it).
int CemInitWithReason(char* why, size_t whySize);

// Apply the outgoing / incoming slot to the buffer in place; with an empty slot the buffer is
// zeroed over its length.
void IpcEncryptPayload(void* buffer, size_t length);
void IpcDecryptPayload(void* buffer, size_t length);

// Writes the key variable's name (11 characters and the terminator) into a 12-byte buffer.
// Returns 0, or -10 with an empty text when the key file cannot be read.
int BuildIpcKeyEnvName(char buffer[kIpcKeyEnvNameLength + 1]);

// The key file CemInit and BuildIpcKeyEnvName read: null (the default) means kIpcCipherKeyPath
// resolved against the base directory. The text is copied. Call before the first CemInit.
// Returns 0, or 36 for a path of 4096 characters or more (the setting is left as it was).
NV_RESULT CemSetKeyFile(const char* path);

// Wipes the derived key table. The installed slots stay: the next IpcEncryptPayload or
// IpcDecryptPayload derives the table again from the key file and the environment value (and
// blanks its buffer when that fails). Call it while no payload is being ciphered on another
// thread.
void IpcKeyWipe();

// Signed little-endian integers of the payloads: n bytes (1 to 8) holding the magnitude, bit 7 of
// the last byte the sign. IpcWriteSignedLE writes |value| (the last byte takes what remains after
// n-1 shifts by 8) and sets that bit for a negative value; other n write nothing.
// IpcReadSignedLE is its inverse; 0 for n outside 1 to 8 or a null buffer.
void IpcWriteSignedLE(uint8_t* buffer, int n, int64_t value);
int64_t IpcReadSignedLE(int n, const uint8_t* buffer);

// Tests only: forget the derived table and empty the slots.
void CemResetForTest();
