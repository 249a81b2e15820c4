// service_fields.h - the service fields that the bank module appends to a reply for the terminal:
// a length-prefixed item, lists of "I" items, the "RC" record of an opened terminal and the
// "Q018" display record with its receipt texts.
//
// Item, short form: one length byte (tag and data), the tag byte, the data. Long form: the byte
// 1, the tag 'X', the length of what follows as 16-bit little-endian, then (unless the item's own
// tag is 'X') the tag byte, then the data.
//
// "Q018" (always long): 1, 'X', L (16-bit LE), "Q018", then the sub-fields present in the order
// nc cc rc nl ll rl nu uu ru; each is its length (16-bit LE), its two-letter name and its
// content: for nc, nl and nu the character '0' + digit (length 3, present when the digit is not
// 0), for the others the text with every '@' turned into a line feed (length text + 2, present
// when the text is given and not empty). L counts "Q018" and the sub-fields; the record takes
// L + 4 bytes.
//
// "RC" (83 bytes): 'R', 'C' and 81 bytes of the establishment's configuration record: its bytes
// 28-99 (with the day MMDD at 60-63), its 16-bit fields at 16, 512 and 514 and its bytes 516-518.
// The day is today plus n days when the record's byte 91 is zero (n from its bytes 88-90), else
// its bytes 88-91; the record's bytes 48-55 receive the date YYYYMMDD of the next occurrence of
// that day (today included) before the copy.
//
// Every builder writes at buffer + position only within size bytes of the buffer and returns the
// number of bytes written; 0 means nothing was written (bad arguments, a field that does not fit
// the buffer or its own length word).
//
// Thread-safety: reentrant; no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

inline constexpr size_t kServiceFieldShortMax = 254;  // data bytes of a short item
inline constexpr size_t kServiceTokenMax = 98;        // characters of one "I" item
inline constexpr size_t kRcRecordSize = 83;
inline constexpr size_t kRcConfigMinSize = 519;       // configuration record bytes read

// One item: short when the tag is not 'X' and the length is below 255 (length + 2 bytes), else
// long (length + 5, or length + 4 with the tag 'X').
size_t PutServiceField(uint8_t* buffer, size_t size, char tag, const void* data, size_t length);

// The tokens of the '@'-separated lists (each read within its given length) as short 'I' items of
// at most kServiceTokenMax characters; a '/' item of length 1 between the lists when both are
// given.
size_t PutServiceFieldTokens(uint8_t* buffer, size_t size, size_t position, const char* first, size_t firstLength,
                             const char* second, size_t secondLength);

// The "RC" record into out (kRcRecordSize bytes) from the configuration record (at least
// kRcConfigMinSize bytes; its bytes 48-55 are written); *length = 83. 0, or 22.
NV_RESULT FillRcRecord(uint8_t* config, size_t configSize, uint8_t* out, size_t outSize, size_t* length);

// The "Q018" record (digits 0-9; a digit outside gives 0).
size_t PutServiceFieldQ018(uint8_t* buffer, size_t size, size_t position, int ncDigit, const char* cc,
                           size_t ccLength, const char* rc, size_t rcLength, int nlDigit, const char* ll,
                           size_t llLength, const char* rl, size_t rlLength, int nuDigit, const char* uu,
                           size_t uuLength, const char* ru, size_t ruLength);
size_t PutServiceFieldQ018Basic(uint8_t* buffer, size_t size, size_t position, int ncDigit, const char* cc,
                                size_t ccLength, int nlDigit, const char* ll, size_t llLength);
