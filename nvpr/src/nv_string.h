// nv_string.h - bounded strings, numbers in bases 2 to 36, wildcard matching, hex coding and
// fixed byte order.
//
// These replace the C library's unbounded functions everywhere in the system. Texts are byte
// strings with a zero terminator; case folding treats 'a'-'z'/'A'-'Z' directly and hands bytes
// from 0x80 up to the C library's toupper/tolower. All functions are reentrant and keep no state.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "nv_result.h"

// Lengths of 0x7FFFFFFF or more mean "up to the terminator".
enum : size_t { NV_STR_UNTIL_NUL = 0x7FFFFFFF };
// What NV_StrFormatAt returns once a chain of appends has run out of room.
enum : size_t { NV_STR_FORMAT_OVERFLOW = 715827882 };

// Copies and lengths.
NV_RESULT NV_StrCopy(char* dst, size_t size, const char* src);        // 0, 34 cut, 22 size 0
char* NV_StrCopyLen(char* dst, const char* src, size_t length);        // exact copy + terminator
char* NV_StrDup(const char* text);                                     // NV_MemMalloc'd copy
size_t NV_StrLenN(const char* text, size_t max);
char* NV_StrReverse(char* text);
char* NV_StrToLower(char* text);
char* NV_StrToUpper(char* text);
char* NV_StrTrim(char* text, const char* leading, const char* trailing);

// Formatting (printf conversions). On a cut the buffer holds size-1 bytes and a terminator and
// the result is size + size/3 + 1; size 0 writes nothing and yields 1.
size_t NV_StrFormat(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
size_t NV_StrVFormat(char* buf, size_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// Append at pos; returns the new position, or NV_STR_FORMAT_OVERFLOW when it did not fit or pos
// already was NV_STR_FORMAT_OVERFLOW or not below size.
size_t NV_StrFormatAt(size_t pos, char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Comparisons and matching.
int NV_StrCaseCompare(const char* a, const char* b);
int NV_StrCaseCompareMax(const char* a, const char* b, size_t n);
int NV_StrCaseCompareBytes(const void* a, const void* b, size_t n);
int NV_StrCaseCompareLen(const void* a, size_t alen, const void* b, size_t blen);
int NV_MemCompareLen(const void* a, size_t alen, const void* b, size_t blen);
int NV_StrMatchWildcard(const char* pattern, const char* text, int caseSensitive);

// Numbers: 0, 22 (bad base, empty, lone sign), 84 (stopped at a non-digit), 34 (overflow).
NV_RESULT NV_StrToInt32(int32_t* out, const char* text, size_t length, int base);
NV_RESULT NV_StrToUInt32(uint32_t* out, const char* text, size_t length, int base);
NV_RESULT NV_StrToInt64(int64_t* out, const char* text, size_t length, int base);
int32_t NV_StrAtoI(const char* text);
int64_t NV_StrAtoI64(const char* text);
int64_t NV_StrAtoI64N(const char* text, size_t length);
NV_RESULT NV_StrFromUInt32(char* buf, size_t size, uint32_t value, int base);
NV_RESULT NV_StrFromUInt64(char* buf, size_t size, uint64_t value, int base);
NV_RESULT NV_StrFromInt32(char* buf, size_t size, int32_t value, int base);
NV_RESULT NV_StrFromInt64(char* buf, size_t size, int64_t value, int base);

// Hexadecimal and nibbles.
enum : unsigned {
    NV_HEX_TERMINATE = 0x1,
    NV_HEX_UPPER = 0x2,
    NV_HEX_LOWER = 0x4,
    NV_HEX_RIGHT_ALIGN = 0x40,
    NV_HEX_LEFT_ALIGN = 0x80,
    NV_HEX_LENIENT = 0x100,
};
NV_RESULT NV_HexEncode(char* out, size_t outSize, const void* data, size_t count, unsigned flags);
NV_RESULT NV_NibblesToHex(char* out, size_t outSize, const void* data, size_t nibbles, unsigned flags);
NV_RESULT NV_HexDecode(void* out, size_t outSize, const char* text, size_t length, unsigned flags,
                       unsigned pad);

// Byte order; each returns the number of bytes (2 or 4).
int NV_StoreU16LE(void* dst, uint16_t value);
int NV_StoreU32LE(void* dst, uint32_t value);
int NV_StoreU32BE(void* dst, uint32_t value);
int NV_LoadU16LE(const void* src, uint16_t* value);
int NV_LoadU32LE(const void* src, uint32_t* value);
int NV_LoadU32BE(const void* src, uint32_t* value);
