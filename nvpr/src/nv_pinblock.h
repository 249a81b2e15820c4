// nv_pinblock.h - terminal PIN handling of the bank module: the single-DES working key shared with
// the terminals, its key-exchange field, recovery of clear PINs from the terminals' PIN fields,
// ISO 9564-1 format-0 PIN blocks (the ANSI X9.8 block), translation of PIN blocks to
// double-length triple-DES keys, key-encryption keys loaded from check-valued parts, the
// password-protected key vault, and two-key triple DES with a CBC chain.
//
// ISO 9564-1 format 0 (8 bytes): PIN field = control nibble 0, the PIN length L, the L PIN
// digits, padded with nibble F to 16 nibbles; card-number field = four zero nibbles, then the 12
// rightmost digits of the card number excluding its check digit (a shorter number is padded with
// zeros on the left). The PIN block is their XOR.
//
// Key material. The unit needs three 8-byte DES keys that belong to the installation, never to
// the program: the master key (held only in enciphered form, under the key-encryption key), the
// key-encryption key that deciphers it, and the fixed working key of code 55; plus the check
// values that accept the master key (first three bytes of its DES encryption of eight zero
// bytes). They arrive as a PinKeyMaterial record, either installed directly or fetched once by a
// loader registered at start-up (the installation's owner-only key file, see basico's
// pin_key_file.h). Without key material the operations that need the master key fail.
//
// Secrets (master key, working key, derived keys, clear PIN blocks, the vault's plain copy) are
// wiped from memory as soon as they are no longer needed. Nothing in this unit traces or logs:
// every operation reports by its result. Outside input (PIN fields, PIN blocks, key texts, check
// values, card numbers, PINs) is checked for length and characters before use; a text that does
// not fit is refused by result and never read past its terminator.
//
// Results: the PIN-block codes -1 to -10 and -100 as listed per operation; 1/0 for the yes/no
// helpers.
//
// Thread-safety: the working key, its state, the exchange field and the key-encryption keys are
// process-wide and unprotected: the module calls these operations under its module mutex. The
// key-material record is installed and fetched under a lock of its own. The pure helpers (hex,
// triple DES, PinBlockAnsi, PinCbcEncrypt3Des, PinVaultKey, PinVaultStamp, PinTextKey) are
// reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

inline constexpr size_t kPinKeyBlockSize = 64;    // PinKeyBlock
inline constexpr size_t kPinVaultSize = 2048;     // the key vault
inline constexpr size_t kPinKeyFieldLength = 18;  // working-key field: 16 hex digits + 2 letters
inline constexpr size_t kPinExchangeFieldLength = 20;

// Offsets in the key vault's plain text and in PinKeyBlock.
inline constexpr size_t kPinVaultKeyOffset = 256;        // 16-byte triple-DES key
inline constexpr size_t kPinVaultCheckOffset = 1024;     // its 3-byte check value
inline constexpr size_t kPinVaultPasswordOffset = 1280;  // NUL-terminated password
inline constexpr size_t kPinKeyBlockKeyOffset = 16;      // double-length key in PinKeyBlock

// Result codes.
enum : int {
    PIN_OK = 0,
    PIN_ERR_BLOCK = -1,            // translate: PIN block text malformed
    PIN_ERR_KEY = -2,              // translate: target key malformed; init: master key refused
    PIN_WARN_ALT_MASTER = -3,      // init: master key accepted by its second check value
    PIN_ERR_KEK = -3,              // translate: key-encryption key not derived; load: check failed
    PIN_ERR_PASS = -4,             // load: pass phrase not base64; vault: password mismatch
    PIN_ERR_LOADED_BLOCK = -5,     // translate (loaded key): PIN block text malformed
    PIN_ERR_LOADED_TARGET = -6,    // translate (loaded key): target key malformed
    PIN_ERR_NOT_LOADED = -7,       // translate (loaded key): no zone key-encryption key
    PIN_ERR_PIN_LENGTH = -8,       // deciphered PIN length outside 4..8
    PIN_ERR_PIN = -9,              // PinBlockAnsi: PIN missing, not 4..12 digits
    PIN_ERR_CARD = -10,            // PinBlockAnsi: card number missing, not 13..19 digits
    PIN_ERR_NO_WORKING_KEY = -100, // no working key exists
};

struct PinKeyMaterial {
    uint8_t masterKeyWrapped[8];  // the master key DES-enciphered under keyEncryptionKey
    uint8_t keyEncryptionKey[8];
    uint8_t fixedWorkingKey[8];   // the working key of PinKeyInit(55)
    uint8_t masterCheck[3];       // accepts the master key without remark
    uint8_t masterCheckAlt[3];    // accepts it with result -3 (when hasMasterCheckAlt)
    bool hasMasterCheckAlt;
};

// ---- Key material -----------------------------------------------------------------------------

// A loader fills the record and returns 0, or a non-zero code (the record is then wiped).
typedef int (*PinKeyMaterialLoader)(PinKeyMaterial* out);
// Registers the loader PinKeyMaterialDecipher calls while no material is held (null: none).
void PinKeyMaterialSetLoader(PinKeyMaterialLoader loader);
// Installs a copy of the record (replacing what was held); null forgets (wipes) the material.
void PinKeyMaterialInstall(const PinKeyMaterial* material);
// Makes the key material available: 0 when it is held (fetched through the loader the first time
// it succeeds; a failed fetch is tried again on the next call), -1 when there is none.
int PinKeyMaterialDecipher();
// Deciphers the 8 bytes in place with single DES under the key-encryption key (0), or leaves
// them and answers -1 without key material. The temporary copy of the key is wiped.
int PinMasterKeyUnwrap(uint8_t key[8]);

// ---- Hex and triple DES -----------------------------------------------------------------------
// Hex output is upper case; input hex digits are 0-9, A-F and a-f.

// n digits into n/2 bytes (n even): 1, or 0 (out untouched) when n is odd or one of the first n
// characters is not a hex digit (a terminator inside them included).
int PinHexToBytes(uint8_t* out, const char* hex, size_t n);
// n digits into (n+1)/2 bytes; with odd n the last byte's low nibble is pad & 0x0F. 1 or 0.
int PinHexToBytesPad(uint8_t* out, const char* hex, size_t n, unsigned pad);
// n hex digits (nibbles) from the bytes, no terminator. 0, or 22 for a missing buffer.
NV_RESULT PinBytesToHex(char* out, const uint8_t* bytes, size_t n);
// 2n hex digits and a NUL.
void PinBytesToHexZ(char* out, const uint8_t* bytes, size_t n);
// 1 when the first n characters are hex digits, else 0 (never reads past a terminator).
int PinIsHex(const char* text, size_t n);
// Two-key triple DES on one block in place (key = K1 || K2): E_K1(D_K2(E_K1(x))) and its inverse.
void Des3EncryptBlock(uint8_t block[8], const uint8_t key[16]);
void Des3DecryptBlock(uint8_t block[8], const uint8_t key[16]);

// ---- Working key ------------------------------------------------------------------------------

// Makes a new working key, DES-enciphered under the master key for the exchange field:
//   0 done; -3 done, the master key matched its second check value; -2 no key material or the
//   master key matched neither check value (no new key: the previous state, key and field stay).
// Code 55 takes the fixed working key of the key material, any other code a random one.
int PinKeyInit(int code);
// 1 when PinKeyInit(code) returned 0, else 0.
int PinKeyInitOk(int code);
// PinKeyInit(9999); on 0 or -3 the working key becomes the 8 bytes of the 16 hex digits (the
// exchange field keeps the key PinKeyInit made). Returns PinKeyInit's result, or -1 (nothing done)
// when the text is not 16 hex digits.
int PinKeyInitWithKey(const char* keyHex);
// With no working key: kind 99, version -1, 18 '0' characters; else kind 50, version 3 and the
// working-key field (18 characters, no terminator). Each output may be null.
void PinKeyInfo(int* kind, int* version, char field[kPinKeyFieldLength]);
// 20 characters, no terminator: "99" and 18 '0' without a working key, else "50" and the field.
void PinKeyExchangeField(char out[kPinExchangeFieldLength]);
// Draws a random working key, stores it and returns it DES-enciphered under the master key.
void PinKeySetRandom(uint8_t out[8], const uint8_t master[8]);
// Stores the value as the working key and returns it DES-enciphered under the master key.
void PinKeySetFixed(uint8_t out[8], const uint8_t master[8], const uint8_t value[8]);
// A random byte (cryptographic generator) with bit 3 set or cleared so that the byte holds an even
// number of one bits.
uint8_t PinRandomKeyByte();
// Draws a random key and writes its encryption under the master key (the given 16 hex digits, or
// the built-in one when null) as 16 hex digits and a NUL. The clear key is not kept. 0, or -1
// (out empty) for a malformed master key text, -2 without key material.
int PinKeyMakeRandom(const char* masterHex, char out[17]);

// Key check code of the exchange field: h = 0, then h = (h * 7 + (c & 0x0F)) mod 256 for each of
// the 16 characters; field = 'a' + (h >> 4), 'a' + (h & 15). 1 when the field already held those
// two letters, else 0.
int ComputeKeyCheckCode(const char* text16, char field[2]);

// ---- PIN recovery from terminal fields ---------------------------------------------------------

// out (9 bytes) receives the clear PIN (at most 8 digits) or, when the field cannot be decoded,
// the field's first 8 characters. Fields: "S0:" and 16 hex digits (see PinBlockDecodeS0), or 16
// hex digits of a PIN block under the working key followed by the 2 check letters of the
// exchange field. The card text may start with one non-digit (a track sentinel); the card number
// ends at '=' and must hold 12 to 19 digits (a longer one is cut to 19).
void PinBlockDecode(const char* card, const char* field, char out[9]);
// The same with at most 12 PIN digits; out holds 13 bytes.
void PinBlockDecodeLong(const char* card, const char* field, char out[13]);
// out = DES-decryption of the 8 bytes of the 16 hex digits, keyed with the card text's first 8
// characters (zero-padded), and a NUL. 0, or -1 (out untouched) when the text is not 16 hex digits.
int PinBlockDecodeS0(char out[9], const char* hex16, const char* card);
// The working key (16 hex digits, enciphered under the master key: the given 16 hex digits or the
// built-in one when null) deciphers the PIN block (16 hex digits); the clear PIN (at most 8
// digits) goes to out. 0, or -1 with out untouched.
int PinBlockDecodeWithKey(const char* masterHex, const char* workingKeyHex, const char* card,
                          const char* pinBlockHex, char out[9]);

// ---- PIN blocks and translation ----------------------------------------------------------------

// Format-0 block of the PIN (1 to 14 digits) and card number (13 to 19 digits before any '='),
// triple-DES enciphered under the 32 hex digits; out = 16 hex digits and a NUL, or an empty text
// when an input does not fit.
void PinBlockEncode3Des(char out[17], const char* pin, const char* card, const char* keyHex);
// PIN block without card number (PIN of 1 to 8 digits), enciphered with single DES under
// PinTextKey(text) deciphered by the master key. out = 16 hex digits and a NUL, or empty.
void PinBlockEncodeForText(char out[17], const char* pin, const char* text);
// MD5 of the text's first 32 characters (A-Z lower-cased); out = digest bytes 4 to 11.
void PinTextKey(uint8_t out[8], const char* text);
// Deciphers the PIN block (16 hex digits, optionally followed by 2 more characters) with the
// working key and enciphers it under the target key (32 hex digits) after deciphering each half
// of that key under the key-encryption key that PinKekDerive makes from the last three arguments.
// 0, -100 no working key, -1 PIN block text, -2 target key text, -3 key-encryption key refused.
int PinBlockTranslate(char out[17], const char* pinBlock, const char* targetKeyHex, const char* kekHex,
                      const char* pass, const char* checkHex);
// Derives a key-encryption key from its enciphered form (32 hex digits), a pass text and a check
// value (8 hex digits). 1 with out written, 0 (out untouched) when a text does not fit or the
// check fails.
int PinKekDerive(uint8_t out[16], const char* keyHex, const char* pass, const char* checkHex);
// Loads the zone key-encryption key from three base64 texts: its enciphered form (16 bytes), a
// check value (1 to 4 bytes) and a pass phrase. The key held so far is replaced only on success.
// 0, -1 key, -2 check value, -3 check failed, -4 pass phrase.
int PinKekLoadBase64(const char* key, const char* check, const char* pass);
// As PinBlockTranslate with the loaded zone key-encryption key; with a null target key the zone
// key itself is the target. 0, -5 PIN block text, -6 target key text, -7 nothing loaded,
// -8 deciphered PIN length outside 4..8, -100 no working key.
int PinBlockTranslateLoaded(char out[17], const char* pinBlock, const char* targetKeyHex);
// Deciphers the 8-byte PIN block with the working key and enciphers it under the key of the
// PinKeyBlock. 0, -8 deciphered PIN length outside 4..8 (out untouched), -100 no working key.
int PinBlockReencrypt(const uint8_t keyBlock[kPinKeyBlockSize], const uint8_t block[8], uint8_t out[8]);
// Format-0 block of the PIN's leading digits (4 to 12) and the card number's leading digits (13
// to 19), enciphered under the key of the PinKeyBlock. 0, -9 PIN, -10 card number.
int PinBlockAnsi(const uint8_t keyBlock[kPinKeyBlockSize], const char* card, const char* pin,
                 uint8_t out[8]);

// ---- Key vault and chaining ---------------------------------------------------------------------

// Opens the vault (AES-256-CBC under PinVaultKey(password)): its key must match its check value
// and its stored password must equal the password. out = stamp (16 bytes), the vault's key (or,
// with newKey, newKey deciphered half by half under the vault's key), 32 zero bytes.
// 0, -3 key check failed, -4 password mismatch; out is written only on success.
int PinVaultOpen(uint8_t out[kPinKeyBlockSize], const uint8_t vault[kPinVaultSize], const char* password,
                 const uint8_t* newKey);
// IV = MD5(P); key[0..15] = MD5(P, IV); key[16..31] = MD5(P, IV, key[0..15]); then 8192 rounds,
// round i: key[(i mod 2) * 16 .. +16] = MD5(key[0..31]).
void PinVaultKey(uint8_t key[32], uint8_t iv[16], const char* password);
// MD5 over the vault in 128-byte steps, each followed by the current time (4 bytes, little-endian)
// and a snapshot of the MD5 context's 152 bytes.
void PinVaultStamp(uint8_t out[16], const uint8_t vault[kPinVaultSize]);
// Triple-DES CBC under the PinKeyBlock's key; the last block is the CBC-MAC of the data. 0, or
// -1 (nothing written) when length is not a multiple of 8.
int PinCbcEncrypt3Des(const uint8_t keyBlock[kPinKeyBlockSize], const uint8_t* data, size_t length,
                      const uint8_t iv[8], uint8_t* out);

// A hook for debugging builds; it does nothing and must never print what it is given.
void PinDebugDump(const char* label, const void* bytes, size_t length);

// Tests only: forget the working key, its state and field, the key-encryption keys and the key
// material (all wiped), and the loader.
void PinStateResetForTest();
