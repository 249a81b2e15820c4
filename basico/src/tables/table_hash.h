// table_hash.h - an order-free checksum over configuration entries (section, key, value).
//
// The table load folds every entry it writes into an accumulator and stores the hash text with
// the tables; the configuration check folds the stored tables again and compares, so that tables
// changed or damaged outside the module are noticed.
//
// Accumulator: 32 bytes, all FF at the start. Each entry's SHA-256 - over the section (ASCII
// letters lower-cased, at most its first 64 characters, left out when null), the key (likewise)
// and the value (as given, its whole length, left out when null) - is XORed into it, so the
// result does not depend on the order of the entries and an entry added twice cancels out.
// Hash text: base64 (with '=' padding) of the SHA-256 of the 32 accumulator bytes, 44
// characters and a terminator, in a buffer of kTableHashTextSize bytes.
//
// The line digest (HashConfigLine / HashConfigLineL0502 / DigestToHex, aux_routines.h) works on
// the same 32-byte accumulator with its own folding rule and hexadecimal text. Both Corvanet
// builds hash their table file (corvanet0503.ini, corvanet0502.ini) with this entry hash, on both
// sides: the table load that writes the file and the configuration check at start-up that reads
// it back. The L0502 module's own line rule (HashConfigLineL0502) would have both sides fold the
// table lines instead, while the L0503 loaders that the L0502 module shares hash by entry; the two
// rules disagree for the L0502 table file. The entry hash is kept for it because the loaders and
// the check are one code for both layouts, so that a load written by either module reads back at
// its start whatever the layout, and because the L0502 table files already installed carry this
// hash ("HT"): folding them by line would refuse every one of them at the next start. The line
// rules stay for the EMV parameter files ("Hash", emv_files.cpp), which each build folds by its
// own line rule.
//
// Thread-safety: reentrant; an accumulator belongs to its caller.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kTableHashSize = 32;
inline constexpr size_t kTableHashTextSize = 65;
inline constexpr size_t kTableHashNameMax = 64;  // characters of a section or key that count

void InitTableHash(uint8_t accumulator[kTableHashSize]);
void AddTableHashEntry(uint8_t accumulator[kTableHashSize], const char* section, const char* key,
                       const char* value);
// Writes the hash text (44 characters and a terminator; the rest of the 65 bytes zeroed).
void TableHashToText(const uint8_t accumulator[kTableHashSize], char out[kTableHashTextSize]);
// 0 when the stored text decodes to the SHA-256 of the accumulator; -1 when it is null, not valid
// base64 or decodes to more than 64 bytes; -2 when it differs.
int CheckTableHash(const uint8_t accumulator[kTableHashSize], const char* stored);
