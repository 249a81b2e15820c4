// scramblers.h - the module's own scramblers for stored and transmitted data, the audit-key
// derivation, the CRC-16 they use and the check letters of the merchant data fields.
//
//   data                                     routines                               scheme
//   audit record in an audit file            CipherAuditRecord (write only)         DES blocks with a
//                                                                                   derived key, or chain
//   receipt text in "log/tck_%s.005"         ScrambleTicketText / Unscramble...     chain
//   protected area of a transaction-log rec  ScrambleDigitText / Unscramble...      permutation + chain
//   ISO message in a host-link frame         ScrambleHostMessage / Unscramble...    chain + permutation
//
// All routines work in place and keep the length. Their fixed byte constants (XOR bytes,
// addends, initial chain value, permutation step moduli) and the 16-byte audit key are not part
// of the program: they belong to the installation and are read at start from the owner-only file
// "etc/scramblers.key" of the installation tree (LoadScramblerConstants) into a
// ScramblerConstants record that is passed to every routine. The writing and reading side of each
// kind of data must use the same record.
//
// Constants file format (the key-file format and checks shared by every file under etc/, see
// secret_file.h; at most 4096 bytes, mode 0600 or 0400, owned by the user running the module):
//   - one "name=value" per line, no blanks around '=' (a trailing CR is tolerated);
//   - empty lines and lines starting with '#' are ignored;
//   - every value is hexadecimal: two digits for a byte, 32 digits for the audit key;
//   - every name below appears exactly once, except audit-key, which is optional;
//   - the two moduli must not be 00.
//       permute-modulus        M1  step modulus of PermuteBytes (audit and host data)
//       digit-permute-modulus  M2  step modulus of the digit-text permutation
//       audit-initial          C0  audit chain: initial value
//       audit-xor              X0  audit chain: XOR byte
//       audit-add              A0  audit chain: addend
//       ticket-xor / ticket-add   X1 / A1
//       host-xor / host-add       X2 / A2
//       digit-xor / digit-add     X3 / A3
//       audit-key              16-byte audit key; without it audit records use the chain scheme
//
// Thread-safety: every routine is reentrant; the constants record is only read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_crypto.h"
#include "nv_result.h"

struct ScramblerConstants {
    uint8_t permuteModulus;       // M1
    uint8_t digitPermuteModulus;  // M2
    uint8_t auditInitial;         // C0
    uint8_t auditXor;             // X0
    uint8_t auditAdd;             // A0
    uint8_t ticketXor;            // X1
    uint8_t ticketAdd;            // A1
    uint8_t hostXor;              // X2
    uint8_t hostAdd;              // A2
    uint8_t digitXor;             // X3
    uint8_t digitAdd;             // A3
    bool hasAuditKey;             // false: audit records use the chain scheme
    uint8_t auditKey[16];
};

// The constants file of the installation, as a built-in path (resolve it against the base
// directory like every other built-in path).
inline constexpr char kScramblerConstantsPath[] = "/tarvo/./etc/scramblers.key";
inline constexpr size_t kScramblerConstantsMaxFileSize = 4096;

// Reads and checks a constants file. Returns 0 with *out filled, or (with *out zeroed):
//   2 (NV_ENOENT) the file does not exist; other open/read failures as their errno translation;
//   13 (NV_EACCES) not a regular file, not owned by the effective user, or readable or writable
//                  by group or others;
//   27 (NV_EFBIG) larger than kScramblerConstantsMaxFileSize;
//   74 (NV_EBADMSG) malformed (unknown or repeated name, bad value, missing name, zero modulus).
// When why is given, a one-line reason (path and line, never a value) is written into it.
NV_RESULT LoadScramblerConstants(const char* path, ScramblerConstants* out, char* why, size_t whySize);

// Writes the record in the file format above (with the audit key when it has one). Returns 0,
// or 34 when the buffer is too small. For installation tools and tests.
NV_RESULT FormatScramblerConstants(const ScramblerConstants& k, char* buffer, size_t size);

// In-place pair permutation, its own inverse: with m = n - 1, h = m / 2 and s the byte at h
// (which never moves), swap the bytes at i and j for i = 1, j = m while i < h (skipping j == h),
// stepping both by (s mod modulus) + 1. Fewer than 3 bytes: nothing to do. A modulus of 0 is
// taken as 256.
void PermuteBytes(size_t length, void* buffer, unsigned modulus);

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
uint16_t Crc16(size_t length, const void* bytes);

// Audit key derivation: over the 16-byte audit key followed by the 8-byte record key, eight
// CRC-16 values, each over the first 24 + 2i bytes, appended little-endian; the 16 appended
// bytes are the derived key.
void DeriveAuditKey(const ScramblerConstants& k, uint8_t out[16], const void* recordKey);

// Audit record scramble, keyed by the 8-byte record key (the record's time text). With an audit
// key: PermuteBytes (M1), then single DES over the whole 8-byte blocks with the derived key D
// (block b enciphered when b is even, deciphered when odd, key D[4*(b mod 3) ..]), then, when
// the length is not a multiple of 8, the last 8 bytes enciphered once more with D[0..7].
// Without an audit key: the keyed chain. No reverse exists in the module.
void ScrambleAuditRecord(const ScramblerConstants& k, void* record, size_t length, const void* recordKey);
void CipherAuditRecord(const ScramblerConstants& k, void* record, size_t length, const void* recordKey);

// The DES schedules of one record key, set up once for every record written under the same time
// text (a writer keeps one and prepares it again when the key or the constants change). The
// results equal ScrambleAuditRecord's for that key. The owner wipes it with WipeAuditRecordKeys.
struct AuditRecordKeys {
    bool ready;
    uint8_t recordKey[8];
    NV_DES_KEY keys[3];
};
void PrepareAuditRecordKeys(const ScramblerConstants& k, AuditRecordKeys* out, const void* recordKey);
// True when keys were prepared for this 8-byte record key.
bool AuditRecordKeysMatch(const AuditRecordKeys& keys, const void* recordKey);
void CipherAuditRecordWithKeys(const ScramblerConstants& k, const AuditRecordKeys& keys, void* record,
                               size_t length);
void WipeAuditRecordKeys(AuditRecordKeys* keys);

// Receipt texts of the ticket log.
void ScrambleTicketText(const ScramblerConstants& k, void* buffer, size_t length);
void UnscrambleTicketText(const ScramblerConstants& k, void* buffer, size_t length);

// Protected areas of transaction-log records. Only a text starting with a decimal digit is
// scrambled (its first byte becomes 'a' + digit); any other text is left as it is. Returns the
// last byte written (the unchanged first byte for a text left alone, 0 for an empty text).
// Unscramble takes back only a text starting with 'a' to 'j'.
int ScrambleDigitText(const ScramblerConstants& k, void* buffer, size_t length);
void UnscrambleDigitText(const ScramblerConstants& k, void* buffer, size_t length);

// ISO messages inside host-link frames whose kind has bit 7 set.
void ScrambleHostMessage(const ScramblerConstants& k, void* buffer, size_t length);
void UnscrambleHostMessage(const ScramblerConstants& k, void* buffer, size_t length);

// Check letters of a 16-digit value (four groups of four digits). Computes the two letters
// ('a'..'p' each), returns 1 when the two given characters equal them, else 0, and in either
// case stores the computed letters in their place.
int ComputeCheckLetters(const char digits[16], char letters[2]);
