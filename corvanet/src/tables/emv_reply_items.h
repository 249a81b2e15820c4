// emv_reply_items.h - lookups in an establishment's ICC and AID tables and the reply items that
// hand chip parameters and EMV answers to the terminal: 'R' "03" and "04" (bit 55 of the
// answer), 'X' "R11" (EMV answer block with the AID entry's texts), 'X' "R21" (parameter block
// of an issuer) and 'R' "02" (BIN query).
//
// An AID entry holds two texts: the first behind its 3-digit length at offset 174 (text from
// 177), the second behind its length at 1176 (text from 1179; parameter_tables.h MoveAidTail). A
// length that is not digits or would lead past the record counts as an empty text.
//
// Builders write at `at` when the item fits in room bytes and return its size, else write nothing
// and return 0. Items whose length field cannot hold their data are not built whole: 'R' "04"
// carries at most kR04Max characters (the rest is left out, audited), 'R' "02" is left out when
// the AID text is longer than kR02TextMax (audited).
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_answer_hooks.h"

struct CompanyTableEntry;

inline constexpr size_t kR03Max = 250;
inline constexpr size_t kR04Max = 252;
inline constexpr size_t kR02TextMax = 119;
inline constexpr size_t kR21BlockSize = 65;
inline constexpr size_t kR02BlockSize = 133;

// The ICC record whose first two characters are key, or null.
const char* FindIccEntry(const CompanyTableEntry* entry, const char key[2]);
// The AID entry of the issuer (its first two characters equal the issuer record's characters
// 72-73), with its 0-based index; null when none.
const char* FindAidEntry(const CompanyTableEntry* entry, const char* issuer, int* index);
// 1 and *index when an AID entry's value (from its fifth character) starts with the bytes;
// else 0 and *index -1.
int FindAidByValue(const CompanyTableEntry* entry, const char* bytes, size_t length, int* index);
// The AID entry's texts (pointer and length; empty when absent or not well formed).
void AidTexts(const char* aid, const char** first, size_t* firstLength, const char** second, size_t* secondLength);

size_t BuildR03Field(uint8_t* at, size_t room, const char* code, const char* data, size_t length);
size_t BuildR04Field(uint8_t* at, size_t room, const char* data, size_t length);
// kind '0' and '9' carry the EMV data, other kinds none.
size_t BuildR11Field(uint8_t* at, size_t room, const char* data, size_t length, const char* code, char kind,
                     const CompanyTableEntry* entry, const char* issuer);
// 0 without a Terminal record or a crypto table.
size_t BuildR21Field(uint8_t* at, size_t room, const char* issuer, const CompanyTableEntry* entry, const char* code);
// The 65-character parameter block of BuildR21Field (also for tests).
void BuildR21Block(char out[kR21BlockSize], const char* issuer, const CompanyTableEntry& entry, const char* code);
// 0 without a Terminal record, a crypto table, an AID entry of the issuer or its ICC record.
size_t BuildBinQueryRField(uint8_t* at, size_t room, const char* value, const char* text, const char* issuer,
                           const CompanyTableEntry* entry);

// The answer hooks' EMV item writer over the current establishment and issuer.
size_t WriteEmvReplyItem(uint8_t* at, size_t room, EmvReplyItem item, const char* code, char kind, const char* data,
                         size_t length);
// Puts WriteEmvReplyItem into the answer hooks (start-up).
void InstallEmvReplyItems();
