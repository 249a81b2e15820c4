// aux_routines.h - small routines shared by the module code and the framework: the field search in
// a POS request, the card number of a track 2, BCD and digit conversions, amounts, padded copies,
// tokens, date helpers, the start of the host-link channels, the EMV fall-back options and the
// digest of configuration lines.
//
// Where a result's form matters to its callers it is stated exactly below. Every routine that
// reads outside input (a POS request, a track, a text from a file) is bounded by the sizes it is
// given; none reads past them.
//
// Thread-safety: every routine is reentrant and keeps no state (the date helpers read the local
// time zone through localtime_r).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "nv_result.h"

// ----- POS request fields --------------------------------------------------------------------
// A POS request: a 30-byte header whose bytes 28-29 hold the length of the variable part (16-bit
// little-endian), then zero-terminated texts "TAG:value".
inline constexpr size_t kPosHeaderSize = 30;
inline constexpr size_t kPosVariableLengthOffset = 28;

// Walks the texts of the variable part from offset start of the message (offsets below the
// header count as the header's end) up to the end of the message (30 + the length word, or the
// size of the buffer when that is smaller). The first text at least as long as the tag that
// begins with it, without regard to case, gives a pointer just behind the tag; none gives null.
// Tags include their colon ("DPIN:"). A last text without a terminator inside the message is
// compared only as far as the message goes.
const char* SearchRequestField(const void* request, size_t requestSize, const char* tag, size_t start);
inline const char* FindRequestField(const void* request, size_t requestSize, const char* tag, size_t start)
{
    return SearchRequestField(request, requestSize, tag, start);
}

// What is wrong with a request as it came off the queue, before anything reads its fields: a
// request is handled only when it holds the whole header and the variable part its length word
// announces.
enum class PosRequestFault {
    kNone = 0,
    kEmpty,             // no byte at all
    kShortHeader,       // fewer than 30 bytes
    kVariableTooLong,   // the length word claims more bytes than were received
};
PosRequestFault CheckPosRequest(const uint8_t* data, size_t length);
// A short text for audit lines ("vazia", "menor que o cabecalho", ...).
const char* PosRequestFaultText(PosRequestFault fault);

// The text of a request that asks for the extended-warranty service.
inline constexpr char kGarestBlockedTag[] = "GAREST:1";

// Copies the card number of a track 2 into out (at least 20 bytes): a leading ';' is skipped and
// characters are copied until '=', a zero, the byte 4, or 19 characters; the copy is terminated.
// 1 when the copy stopped at '=', else 0.
int PanFromTrack2(const char* track2, char* out);

// ----- numbers, BCD and text -----------------------------------------------------------------
// Decimal value of the first n characters (at most 10), read like atoi: leading blanks, a sign,
// digits up to the first other character; a value beyond 32 bits gives 0.
int32_t AtoiN(const char* text, size_t n);
// Packs n hexadecimal characters into (n + 1) / 2 bytes, left-aligned; an odd count ends with
// the nibble F. Any character whose low four bits are 10-15 counts as that digit. 0, or 22 for
// a bad digit.
NV_RESULT AsciiToBcd(uint8_t* out, const char* text, size_t n);
// n bytes as 2n upper-case hexadecimal characters, no terminator.
void BcdToAscii(char* out, const void* data, size_t n);
// Packs n digits into (n + 1) / 2 bytes (odd count: last nibble F); returns (n + 1) / 2. A
// character that is no hexadecimal digit leaves the output zeroed.
size_t DigitsToBcd(uint8_t* out, const char* digits, size_t n);
// Expands n bytes into 2n characters (nibbles 0-9 as digits, 10-15 as 'A'-'F'), one less when
// the last byte's low nibble is F; terminated; returns the character count. out holds 2n + 1.
size_t BcdToDigits(char* out, const void* data, size_t n);
// The value in decimal, right-aligned in width characters filled with '0', no terminator. A value
// with more digits than width keeps its last width digits.
void FormatZeroPadded(char* out, size_t width, uint16_t value);
// Number of '0' characters at the start of the text, within its first n (stops at a zero byte).
size_t CountLeadingZeros(const char* text, size_t n);
// Copies the first n characters (up to a zero byte) without their leading '0's; terminated.
void StripLeadingZeros(const char* text, char* out, size_t n);

// An amount in cents as the receipts show it: leading zeros dropped, '.' between thousands, ','
// before the last two digits: "0000123456" gives "1.234,56", "12" gives "0,12", "" gives "0,00".
// The digits are the text up to its first non-digit, at most kFormatAmountMaxDigits of them.
// Returns 0; 22 with "0,00" when there are more digits; 34 (out empty) when out is too small.
inline constexpr size_t kFormatAmountMaxDigits = 31;
inline constexpr size_t kFormatAmountOutSize = 44;  // holds any result of 31 digits
NV_RESULT FormatAmount(const char* digits, char* out, size_t outSize);

// Removes leading and trailing blanks in place; returns the text.
char* TrimSpaces(char* text);
// 1 when each of the n bytes is c (also for n = 0), else 0.
int AllCharsEqual(const void* data, size_t n, char c);
// 1 when the field holds no zero byte and is neither all '0' nor all blanks (0 for a null or
// empty field).
int HasValue(const void* field, size_t width);
// Replaces every occurrence of find in text, in place, scanning on behind each inserted
// replacement (a replacement that contains find is not replaced again). capacity is the size of
// the buffer holding text. Returns 0 (also when find is empty or equal to the replacement:
// nothing changes), or 34 when the result and its terminator would not fit (text unchanged).
NV_RESULT ReplaceAll(char* text, size_t capacity, const char* find, const char* replacement);
// The same with the bank module's rule: after each replacement the search starts again from the
// start of the text, so a replacement can complete an occurrence with the text before it. 0; 22
// when the replacement holds find (it would never end), the text does not fit capacity or more
// than kReplaceAllTextMaxReplacements replacements would be made; 34 when the result would not
// fit; 12 without memory. On any failure the text is unchanged.
inline constexpr size_t kReplaceAllTextMaxReplacements = 1u << 20;
NV_RESULT ReplaceAllText(char* text, size_t capacity, const char* find, const char* replacement);
// Copies the part of *cursor before the next separator text into out (at most outSize - 1
// characters, terminated) and moves *cursor behind the separator; without a further separator
// it copies the rest and moves *cursor to its end. Returns 1, or 0 with out cleared when cursor
// or *cursor is null, *cursor is at its end, or the separator is empty.
int NextToken(const char** cursor, const char* separator, char* out, size_t outSize);

// Length argument meaning "the text's own length" (any value from it up counts the same); a null
// text has length 0. A text shorter than length ends at its terminator. Source and field may
// overlap.
inline constexpr size_t kOwnLength = 0x7FFFFFFF;
// Right-aligns length bytes of text in width bytes filled with fill; a text at least width long
// is cut to its first width bytes. No terminator.
void PadLeft(char* out, size_t width, const char* text, size_t length, char fill);
// Left-aligns, filling on the right; same cut rule; no terminator.
void PadRight(char* out, size_t width, const char* text, size_t length, char fill);
// The copy behind every padded form: right- or left-aligned; a text at least width long gives
// its first width bytes, or with tail its last width bytes.
void FillField(char* out, size_t width, const char* text, size_t length, char fill, bool right, bool tail);
// PadRight into size - 1 bytes and a terminator (nothing for size 0).
void PadRightTerminated(char* out, size_t size, const char* text, size_t length, char fill);
// low = start filled with '0' to n characters, high = end filled with '9' to n characters; texts
// longer than n are cut; no terminators.
void BinRangeBounds(char* low, char* high, size_t n, const char* start, const char* end);

// The 384-byte text that the trace front ends take by value.
inline constexpr size_t kLogTextSize = 384;
struct LogText {
    char text[kLogTextSize];
};
// Formats into the buffer (cut at 383 characters) and returns it.
const LogText& FormatLogText(LogText& buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same, giving the text by value.
LogText FormatLogText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ----- dates and times (local time) ----------------------------------------------------------
void FormatTodayMmdd(char out[5]);    // "%m%d"
void FormatNowHhmmss(char out[7]);    // "%H%M%S"
// Today plus n days (n may be negative) as "%d%m%y" into out (7 bytes).
void TodayPlusDays(int n, char out[7]);
// MMDD with a year: this year when MMDD is today or later (compared as text with today's MMDD),
// next year otherwise; "%04u%s" into out (9 bytes). A text that is not 4 characters long gives
// an empty out and 22.
NV_RESULT MmddToFutureYyyymmdd(char out[9], const char* mmdd);
// 1 when the text has exactly 8 characters and is a real calendar date YYYYMMDD (out filled),
// else 0.
int ParseYyyymmdd(const char* text, struct tm* out);
// Days of a month (1-12) of a year of the Gregorian calendar; 0 for another month.
int CalendarDaysInMonth(int year, int month);
// MMDD to a date: a day of that month in that year, else 22 ("0231" is no date). The year is the
// reference's (null: now), plus one when the reference month is December and the month January,
// minus one when the month lies after the reference month.
NV_RESULT MmddToTm(struct tm* out, const char* mmdd, const struct tm* reference);
// The same as "%Y%m%d" into out (9 bytes); "00000000" on error; returns the error.
NV_RESULT MmddToYyyymmdd(char out[9], const char* mmdd, const struct tm* reference);
// later - earlier in seconds.
int64_t TimeDiff(int64_t later, int64_t earlier);

// ----- files -----------------------------------------------------------------------------------
// Low 32 bits of the file's size; 0xFFFFFFFF when the file cannot be examined.
uint32_t FileSizeOf(const char* path);
// Makes the file writable by its owner, then deletes it. 0 or the translated error.
NV_RESULT ForceRemoveFile(const char* path);

// ----- host-link channels --------------------------------------------------------------------
// Registers the communication-driver channel pair of the network with flags | 2 (no file
// driver) and starts its threads (libcomdrivers.h, IniciaComunicacao_interna_NAO_USAR with the
// legacy option 0); the module passes 1, so its channels use the queues "Tarvo/Drivers/TX-<n>"
// (opened) and "Tarvo/Drivers/RX-<n>" (created). Returns the pair's index or -1. The channel
// lookup FindCommChannel is declared with the channels in libcomdrivers.h.
int StartHostCommunication(int network, unsigned flags);

// ----- EMV fall-back options ---------------------------------------------------------------
struct EmvFallbackOptions {
    int discardAidsDisabled;  // "DesabilitaDescarteAids" above 0
    int fallbackDisabled;     // "DesabilitaFallback" above 0
};
// With a company code: "DesabilitaDescarteAids" from "config/empresas/<code>/confemv.ini"
// [Geral], else from "config/confemv.ini" in the section named by the code; "DesabilitaFallback"
// from the company file [Geral]; values still absent from "config/confemv.ini" [Geral]
// (default 0). Without a company both come from the global [Geral]. Returns 0, or 22 without out
// or for a company code that is not 8 letters or digits (it becomes part of a path); out then
// holds both flags cleared.
NV_RESULT LoadEmvFallbackOptions(const char* companyCode, EmvFallbackOptions* out);
// When the list (a text in a buffer of listSize bytes) is shorter than listSize - 1: appends ';'
// unless the list is empty or ends with ';', then "FALL:0;" when fall-back is disabled, as far as
// room allows. Returns the number of characters added.
size_t AppendFallbackField(const EmvFallbackOptions& options, char* list, size_t listSize);

// ----- digests of configuration lines --------------------------------------------------------
inline constexpr size_t kLineHashSize = 32;
void ClearLineHash(uint8_t accumulator[kLineHashSize]);
// XORs the MD5 of the line into bytes 0-15. For kind 1 and lines of at least 62 characters whose
// characters 60-61 are "03", a copy of the first 314 characters (zero-filled) with positions 6-7,
// 62-125 and 156-163 set to '0' is digested over the line's length (at most 314) into bytes
// 16-31.
void HashConfigLine(uint8_t accumulator[kLineHashSize], const char* line, int kind);
// The layout-L0502 module's folding: the line's first 1023 characters are digested into bytes
// 0-15; for kind 1 and characters 60-61 "03", the same characters with positions 6-7, 62-125 and
// 156-163 (those inside the line) set to '0' are digested into bytes 16-31.
void HashConfigLineL0502(uint8_t accumulator[kLineHashSize], const char* line, int kind);
// The folding of a module build: kLineHashRuleL0503 (HashConfigLine) or kLineHashRuleL0502.
enum : int { kLineHashRuleL0503 = 0, kLineHashRuleL0502 = 1 };
void HashConfigLineBy(int rule, uint8_t accumulator[kLineHashSize], const char* line, int kind);
// The starting accumulator of a module build: 32 zero bytes (kLineHashRuleL0503) or 32 bytes of
// 0xFF (kLineHashRuleL0502).
void ClearLineHashBy(int rule, uint8_t accumulator[kLineHashSize]);
// The 32 bytes as 64 upper-case hexadecimal characters and a terminator.
void DigestToHex(const uint8_t accumulator[kLineHashSize], char out[65]);
