// aux_fields.h - the bank module's additions to the auxiliary routines (aux_routines.h): the
// fixed-width field family, character-class checks, the Luhn check digit, time and amount texts,
// and a few file and queue helpers. Console helpers (ConsoleGotoXY, WaitForEnter) are in
// console_status.h.
//
// Thread-safety: every routine is reentrant and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "aux_routines.h"
#include "nv_result.h"

// Fixed-width fields: width bytes, no terminator; length as for PadLeft (kOwnLength or above:
// the text's own length; null text: empty, so the field is all fill).
//   FillRightAligned      shorter: right-aligned, fill on the left;  longer: first width bytes
//   FillRightAlignedTail  shorter: right-aligned;                    longer: last width bytes
//   FillLeftAligned       shorter: left-aligned, fill on the right;  longer: first width bytes
//   FillLeftAlignedTail   shorter: left-aligned;                     longer: last width bytes
// FillRightAligned is PadLeft and FillLeftAligned PadRight under the bank module's names.
void FillRightAligned(char* out, size_t width, const char* text, size_t length, char fill);
void FillRightAlignedTail(char* out, size_t width, const char* text, size_t length, char fill);
void FillLeftAligned(char* out, size_t width, const char* text, size_t length, char fill);
void FillLeftAlignedTail(char* out, size_t width, const char* text, size_t length, char fill);
// The same into size - 1 bytes and a terminator at the last byte; size 0 does nothing.
void FillRightAlignedZ(char* out, size_t size, const char* text, size_t length, char fill);
void FillRightAlignedTailZ(char* out, size_t size, const char* text, size_t length, char fill);
void FillLeftAlignedZ(char* out, size_t size, const char* text, size_t length, char fill);
void FillLeftAlignedTailZ(char* out, size_t size, const char* text, size_t length, char fill);

// At most n characters of text (up to its terminator), the rest of the n bytes zero; nothing
// past n.
void CopyFieldZeroFill(char* out, const char* text, size_t n);
// A text shorter than width moves (with its terminator) to end at width, fill before it; the
// buffer holds width + 1 bytes.
void RightJustifyInPlace(char* text, size_t width, char fill);
// The number of ' ' at the end of the first n bytes.
size_t CountTrailingSpaces(const void* data, size_t n);
// length bytes with every byte outside 32..126 as '.'; with kOwnLength (or above) the source's
// text length, and the copy is terminated (out holds length + 1).
void MakePrintable(char* out, const void* data, size_t length);
// NextToken on text from *offset, which moves past the token and its separator. 1 or 0 (out
// cleared) as NextToken; an offset at or past the text's end gives 0.
int NextTokenAt(char* out, size_t outSize, const char* text, const char* separator, size_t* offset);

// Character classes: the number of leading bytes of data in the set (0 for null data, n 0 or an
// empty set); the "n bytes" forms are 1 when all n bytes are in the class (also for n = 0), the
// "Text" forms when the whole terminated text is (also the empty text).
size_t CountCharsInSet(const void* data, size_t n, const char* set);
int IsDigits(const void* data, size_t n);
int IsDigitsText(const char* text);
int IsSignedDigits(const void* data, size_t n);          // digits, '+', '-'
int IsHexDigits(const void* data, size_t n);
int IsHexDigitsText(const char* text);
int IsLetters(const void* data, size_t n);               // ASCII letters
int IsLettersText(const char* text);
int IsLettersOrSpace(const void* data, size_t n);
int IsAlphanumeric(const void* data, size_t n);
int IsAlphanumericText(const char* text);
int IsAlphanumericSigned(const void* data, size_t n);    // also ' ', '+', '-'
int IsInSet(const void* data, size_t n, const char* set);
int IsInSetText(const char* text, const char* set);
int IsPrintable(const void* data, size_t n);             // 32..126
int IsPrintableText(const char* text);
int IsPrintableOrLineEnd(const void* data, size_t n);    // also LF and CR

// The Luhn check character of count decimal digits (weights 2, 1, ... from the rightmost): '0'
// when the sum is a multiple of 10, else the digit 10 - sum mod 10. A non-digit counts as 0.
char LuhnCheckDigit(const char* digits, size_t count);
// base to the power count - 1 (1 for count <= 1), in 16 bits.
uint16_t PowerOfBase(uint16_t base, uint16_t count);
// ParseYyyymmdd under the bank module's name and argument order.
int ParseValidYyyymmdd(struct tm* out, const char* text);
// "%02d:%02d:%02d" of hours, minutes and seconds (hours shown modulo 1000).
inline constexpr size_t kHmsTextSize = 12;
void FormatSecondsHms(uint32_t seconds, char out[kHmsTextSize]);
// Reads "%2u:%2u:%2u" (fields not read count 0): hours * 3600 + minutes * 60 + seconds, also
// stored in *seconds when given.
uint32_t ParseHmsSeconds(uint32_t* seconds, const char* text);
// The text as a decimal floating-point number (0 for null or no number).
double TextToDouble(const char* text);
// a + b (a - b) rounded to a whole number, written as its digits without sign or separator ("0"
// for zero). 0; 22 bad arguments; 34 when it does not fit size (out then empty).
NV_RESULT AddAmountTexts(const char* a, const char* b, char* out, size_t size);
NV_RESULT SubtractAmountTexts(const char* a, const char* b, char* out, size_t size);
uint16_t SwapBytes16(uint16_t value);

// 1 when the directory was created (owner-only), else 0.
int MakeDirectory(const char* path);
// Overwrites the whole file with zero bytes in blocks of kWipeBlockSize, flushes, closes and
// deletes it; the delete is tried also after a failed step. 0 or the first error.
inline constexpr size_t kWipeBlockSize = 4096;
NV_RESULT WipeAndDeleteFile(const char* path);

// BoundedQueueResize under the bank module's name, on the queue itself (bounded_queue.h).
struct BoundedQueue;
NV_RESULT RingQueueResize(BoundedQueue* queue, int32_t capacity);
