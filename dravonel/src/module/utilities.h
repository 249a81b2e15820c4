// utilities.h - small shared pieces of the bank module: the terminal text and code of an
// internal error number, the module's debug output, and helpers for dates, card numbers, texts,
// hexadecimal data, the terminal's client version, the brand record and the fuel answers of a
// fleet-card debit.
//
// Debug output goes to standard output only while the debug switch is on (TVTRACE set and not
// "OFF", read at start-up); each line passes the trace's card-number mask first.
//
// Thread-safety: the debug switch is set at start-up; DebugPrint may be called from any thread.
// MaskCardNumber returns a module-wide buffer and, like the helpers that read the module-wide
// areas (brand_code_record, debit_fuel_answers), runs under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "aux_routines.h"
#include "fuel_control.h"

struct RequestContext;

inline constexpr size_t kPdvTextSize = 25;  // display texts of the error table: at most 24 characters
inline constexpr char kFuelDebitProcessingCode[] = "932000";

// The display text (copied whole, trailing blanks included; text holds kPdvTextSize bytes) and the
// 2-character code (code holds 3 bytes) of an error number; unknown numbers give "ERRO" and "FF".
// The error whose text asks the terminal to try again: the log could not be searched, so the
// module could not tell whether the transaction named is there.
inline constexpr uint16_t kErrorLogUnreadable = 29;
// The error of a cancellation whose original is cancelled already, or being cancelled by another.
inline constexpr uint16_t kErrorCancelledAlready = 31;
void MapErrorToPdvText(uint16_t error, char* text, char* code);

// Stores the debug switch; switching it on prints "DEBUG ON\n" on standard output.
void set_debug_switch(int on);
int debug_switch();
// With the switch on: the formatted text (card numbers masked) and a newline on standard output.
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The module's clock: the seconds of the real-time clock, the one every time of the module reads
// (today's date, a request's date and time, the answer time-outs). A test may stand a clock of its
// own in for it (null: the runtime's, as in the program); set it only while no other thread reads it.
using ModuleClock = int64_t (*)();
void set_module_clock(ModuleClock clock);
int64_t module_clock_now();
// The seconds as local time.
void local_time_at(int64_t seconds, struct tm* out);
// Today (local time) as "dd/mm/yyyy" into out (11 bytes).
void format_today_ddmmyyyy(char out[11]);
// Now as local time, from the module's clock.
void local_time_now(struct tm* out);
// One day back, in place: day 1 goes to the last day of the previous month (January 1 to December
// 31 of the year before), by the calendar's month lengths.
void previous_day(uint16_t* day, uint16_t* month, uint16_t* year);
// Today plus days as "ddmmyy" (7 bytes).
void today_plus_days_ddmmyy(int days, char out[7]);
// start ("ddmmyyyy", or null for today) plus days as "ddmmyyyy" (9 bytes); the year is the one
// MmddToNextYyyymmdd gives the result's month and day. out is empty for a start that is no date.
void date_plus_days_ddmmyyyy(int days, const char* start, char out[9]);
// "yyyymmdd" of the month and day: this year, or the next when today's "mmdd" is after them.
inline NV_RESULT MmddToNextYyyymmdd(const char* mmdd, char out[9])
{
    return MmddToFutureYyyymmdd(out, mmdd);
}
// A card text longer than 9 characters as its first 6, "*********" and its last 4 (a module-wide
// 20-byte buffer, overwritten by the next call; a text of more than 19 characters keeps its first
// 19 before masking); otherwise the text itself.
const char* MaskCardNumber(const char* card);
// The characters between the first and the second '^' of a track 1 (at most 29) into out (30
// bytes); 0 and an empty out when there are not two '^'.
size_t track1_cardholder_name(const char* track1, char* out);
// Copies from *cursor up to the separator, the end or max characters into out (max + 1 bytes,
// terminated) and moves *cursor past the copied characters and the separator (never past the
// terminator). Returns the characters copied.
size_t copy_to_separator(char* out, const char** cursor, char separator, size_t max);
// Copies from *cursor up to the separator or the end, storing at most max characters (later ones
// are skipped) and a terminator; *cursor ends after the separator, or at the end.
void copy_field_until(const char** cursor, char* out, size_t max, char separator);
// The NSU as 6 digits: leading zeros dropped, right-aligned, '0'-padded (7 bytes); a text of more
// than 6 significant characters keeps its last 6.
void normalize_nsu(const char* nsu, char out[7]);
// Compares over the shorter length; '*' in either text matches any character. 1 equal, else 0.
int wildcard_equal(const char* a, const char* b);
// The data of the first item numbered number of a list of items {2 digits number, 2 digits
// length, that many characters} into out (200 bytes, zeroed first). 1 found, 0 not (a malformed
// item ends the search).
int find_numbered_item(const char* list, int number, char out[200]);
// Packs length hexadecimal characters into (length + 1) / 2 bytes; an odd last nibble is F.
NV_RESULT hex_to_bytes_f(const char* hex, size_t length, uint8_t* out);
// 2 upper-case hexadecimal characters a byte and a terminator (out holds 2 count + 1).
void bytes_to_hex(const uint8_t* data, size_t count, char* out);
// The request's "VRSCLI:" is new enough: 'C' and the rest not below "c090"; 'M' and the rest up
// to ';' not below "1.0.40.0"; otherwise the whole value not below "Q01.00" (plain text
// comparisons). 0 without "VRSCLI:".
int client_version_ok(const void* request, size_t size);
// With the brand table on and a code 1 to 65535 for the card's first 9 digits in the kind's list
// (1 credit, 2 debit): out gets '#' and the code (u16 low byte first); 1. Else 0.
int brand_code_record(int kind, const char* card, uint8_t out[3]);
// 1 when the path exists.
int file_exists(const char* path);
// The file's size, 0 when it cannot be read.
int64_t file_size(const char* path);
// The fuel answers of a fleet-card debit: the "PERG:" answers (odometer "01", driver "02", plate
// "03"; a refused answer ends with 0) and exactly one "PRODC:" product found in the company's
// fuel table go into the context, whose processing code becomes "932000"; 1. Else 0.
int debit_fuel_answers(const void* request, size_t size, const FuelProductTable* table, RequestContext* context);
