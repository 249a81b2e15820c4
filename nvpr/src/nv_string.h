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

// ---- Byte order, complete family -----------------------------------------------------------
// Stores return the bytes written, loads the bytes read; the signed forms work on the same bits.
int NV_StoreU16BE(void* dst, uint16_t value);
int NV_StoreI16LE(void* dst, int16_t value);
int NV_StoreI16BE(void* dst, int16_t value);
int NV_StoreI32LE(void* dst, int32_t value);
int NV_StoreI32BE(void* dst, int32_t value);
int NV_StoreU64LE(void* dst, uint64_t value);
int NV_StoreU64BE(void* dst, uint64_t value);
int NV_StoreI64LE(void* dst, int64_t value);
int NV_StoreI64BE(void* dst, int64_t value);
int NV_LoadU16BE(const void* src, uint16_t* value);
int NV_LoadI16LE(const void* src, int16_t* value);
int NV_LoadI16BE(const void* src, int16_t* value);
int NV_LoadI32LE(const void* src, int32_t* value);
int NV_LoadI32BE(const void* src, int32_t* value);
int NV_LoadU64LE(const void* src, uint64_t* value);
int NV_LoadU64BE(const void* src, uint64_t* value);
int NV_LoadI64LE(const void* src, int64_t* value);
int NV_LoadI64BE(const void* src, int64_t* value);
// Copy min(the two sizes) bytes; return that count.
size_t NV_BytesPut(void* dst, size_t dstSize, const void* src, size_t srcSize);
size_t NV_BytesGet(void* dst, size_t dstSize, const void* src, size_t srcSize);
// Binary search over count records of recordSize bytes sorted by compare(key, record); the
// matching record or null.
typedef int (*NV_COMPARE_FN)(const void* key, const void* record);
const void* NV_BinarySearch(const void* key, const void* array, size_t count, size_t recordSize,
                            NV_COMPARE_FN compare);

// ---- EBCDIC and characters (nv_string_text.cpp) ----------------------------------------------
// Translate in place (code page 500 for printable characters; bytes below 0x20 kept; what has no
// counterpart becomes a blank). Return a pointer to the last byte, null for length 0.
unsigned char* NV_AsciiToEbcdic(void* buffer, size_t length);
unsigned char* NV_EbcdicToAscii(void* buffer, size_t length);
// Folds Latin-1 accented letters to their base letters in place (printable ASCII kept, every
// other byte a blank); returns the folded first character, 0 for an empty text.
char NV_FoldAccents(char* text);
// Copies characters while they are in 32..127 (at most count), terminated; returns a pointer to
// the output's terminator.
char* NV_CopyPrintable(const char* source, char* output, size_t count);

// ---- Affixes, tokens, print target -----------------------------------------------------------
// New NV_MemMalloc'd texts (null when out of memory or for a null text). Strip: without a leading
// prefix (an empty prefix never matches) and a trailing suffix; when both match but overlap, the
// middle is empty. With: prefix + the stripped middle + suffix (each affix exactly once). Null
// affixes count as empty.
char* NV_StrStripAffixes(const char* text, const char* prefix, const char* suffix);
char* NV_StrWithAffixes(const char* text, const char* prefix, const char* suffix);
// A buffer for the calling thread's next NV_StrPrintTo (kept in its per-thread record). A thread
// without a record takes the process-wide print slot's lock here and NV_StrPrintTo releases it:
// such threads must call the two as a pair. Returns 0.
NV_RESULT NV_StrPrintTarget(char* buffer, size_t size);
// Formats into the registered buffer (taken and cleared); NV_StrVFormat's result, 0 without one.
size_t NV_StrPrintTo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reentrant tokenizer: a null text goes on at *position; leading delimiters are skipped; the
// token's end gets a terminator. Null at the end (the position then null).
char* NV_StrTokenR(char* text, const char* delimiters, char** position);
// The same with the position in the calling thread's per-thread record; null when the thread
// can have none.
char* NV_StrToken(char* text, const char* delimiters);
// Takes the next token off the front of the text: leading delimiters go, the characters up to the
// next delimiter go to output (terminated), the rest (from that delimiter on) moves to the front.
// An empty text is left alone.
void CutToken(char* text, char delimiter, char* output);
// Copies count characters from source to target, except where the source has '?'.
void OverlayWildcard(char* target, const char* source, size_t count);
// Copies the part before the first occurrence of the delimiter text (or the whole text; an empty
// delimiter never occurs), at most size - 1 characters, terminated. Returns the offset just past
// the delimiter, or the text's length.
size_t NV_CopyUntil(const char* text, char* output, size_t size, const char* delimiter);
// The first occurrence of the needle, or null (also when it is longer than the haystack).
const void* NV_MemSearch(const void* haystack, const void* needle, size_t haystackLength,
                         size_t needleLength);
// output[i] = input[i] XOR a fixed byte for i below the smaller size (null buffers count as size
// 0). An input size of 0x7FFFFFFF means strlen + 1; above that (negative as int32) 22. 105 when
// the output was smaller than the input, else 0. Applying it twice gives the input back.
NV_RESULT NV_MemXorCopy(void* output, uint32_t outputSize, const void* input, uint32_t inputSize);

// ---- Numbers and fixed-width fields ----------------------------------------------------------
// Two upper-case hex digits per byte, terminated; returns a pointer to the terminator.
char* NV_BinToHex(char* output, const void* bytes, size_t count);
char* NV_BinToHex32(char* output, const void* bytes);  // 32 bytes, 64 characters
char* NV_TrimSpaces(char* text);       // leading and trailing blanks, in place
char* NV_TrimRightSpaces(char* text);  // trailing blanks, in place
// Copies the digits after the leading '0's and stores their count (0 and nothing copied when all
// are zeros). No terminator.
void NV_SkipLeadingZeros(const char* digits, char* output, size_t* count);
// Decimal text of the value, then NV_ZeroPadField.
size_t NV_IntToZeroField(int64_t value, int width, char* output);
// Trims the text in place and right-aligns it in min(width, 30) '0' characters into output
// (terminated); a longer text keeps its last characters. Returns the field's length.
size_t NV_ZeroPadField(char* text, int width, char* output);
// Pads the text in place to min(width, 257) characters with fill (a blank for 0 or >= 0x80):
// mode 1 right-aligns, any other left-aligns. A longer text is cut (right-aligned: its last
// characters stay). The buffer holds the width + 1. Returns the width used.
int NV_PadField(char* text, int width, char fill, int mode);
// width blanks with the trimmed text (cut to width) at (width - length) / 2, terminated at width
// (a width below 1 counts as 0).
void NV_CenterText(char* output, const char* text, int width);
// 1 when the first count characters all equal c (1 for count 0).
int NV_AllCharsEqual(const char* text, size_t count, char c);
// Decimal value of at most the first 10 characters (atoi rules).
int NV_AtoiN(const char* text, size_t length);
// The value of all but the last two digits, plus 1 when those two are above 50.
int NV_RoundHundredths(const char* digits);
// XORs the buffer's first 16 bytes with the MD5 of the text's first min(strlen, 1023)
// characters; with mode 1 and "03" at offset 60, also its bytes 16-31 with the MD5 of the same
// text whose positions 7-8, 63-126 and 157-164 (1-based) became '0'.
void NV_XorWithTextDigest(int mode, const char* text, uint8_t buffer[32]);
// Order of two 20-byte brand-list entries: the 32-bit word at byte 16 decides (-1 or 1), equal
// words fall to the difference of the words at byte 8.
int CompareBrandEntries(const void* a, const void* b);
