// bill_payment_checks.h - the check digits and conversions of the bills a terminal pays: the
// 44-digit bar code read from a bill and the typed line printed on it.
//
// A bar code starting with '8' is a collection document (utilities, taxes): its general check
// digit is position 4. Any other is a bank slip: positions 1-3 bank, 4 currency, 5 the general
// check digit, 6-9 the due-date factor, 10-19 the value, 20-44 the free field (positions from 1).
//
// A bank-slip typed line has 47 digits: three fields (1-9, 11-20, 22-31), each followed by its
// modulo-10 digit, then the general digit (33), the factor and the value (34-47). A collection
// typed line has 48 digits: four blocks of 11 digits, each followed by its check digit.
//
// Collection documents carry a value identifier in their third digit: 6 and 7 check their
// general digit and block digits by modulo 10, 8 and 9 by modulo 11 (weights 2 to 9 from the
// right; 0 when the remainder is 0 or 1, else 11 - remainder). The bank slip's general digit is
// modulo 11 with 1 in place of 0, 10 and 11.
//
// The due-date factor counted days from 7 October 1997 up to 9999 (21 February 2025) and
// restarted at 1000 on 22 February 2025; a factor is read in the cycle that puts the date
// within 3000 days before and 5500 days after today (local date of the module clock).
//
// Every check refuses what is not digits or not of its length; nothing is read past a text's
// terminator.
//
// Thread-safety: pure functions (the due date reads the module clock).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kBarCodeLength = 44;
inline constexpr size_t kBankSlipLineLength = 47;
inline constexpr size_t kCollectionLineLength = 48;

// 1 when checkDigit is the modulo-10 digit of the length digits: weights 2, 1, 2, 1, ... from the
// rightmost digit, a product above 9 counted as the sum of its digits, digit (10 - sum mod 10)
// mod 10. 0 for anything that is not a digit.
int CheckModulo10(const char* digits, size_t length, char checkDigit);
// 1 when position 5 of the 44-digit bar code is the bank-slip modulo-11 digit of the other 43.
int CheckModulo11(const char* barCode);
// 1 when the 44-digit bar code carries the right general check digit (collection document or
// bank slip, as above).
int CheckBarCode(const char* barCode);

// Widens a typed line of 33 to 46 characters to 47 in place (line holds at least 48 bytes): its
// first 33 characters, then the rest right-aligned in a 14-character '0'-filled tail. Other
// lengths are left unchanged.
void FormatTo47Chars(char* line);
// Turns the typed line in line (room bytes, at least 48) into its 44-digit bar code in place:
// lines shorter than 44 characters are widened first (FormatTo47Chars). 1 converted; 0 when a
// block check digit is wrong or the line is not a typed line, the buffer then unchanged.
int TypedLineToBarCode(char* line, size_t room);
// The builders' form: the converted bar code of line into out (size bytes, terminated).
int TypedLineToBarCodeCopy(const char* line, char* out, size_t size);

// The due date of a 4-digit factor as YYYYMMDD (out holds 9 bytes) by the module clock, or by
// now (seconds since 1970). 1 with the date; 0 (out empty) when the factor is not 4 digits or
// neither cycle gives a date within the window.
int DueDateFromFactor(const char* factor, char out[9]);
int DueDateFromFactorAt(int64_t now, const char* factor, char out[9]);

// 1 when text is a date: digits only, 6 characters YYMMDD (year 2000 + YY) or 8 YYYYMMDD, year
// after 1900 and before 2100, month 1-12, the day within the month (February 29 in years
// divisible by 4).
int IsValidDateText(const char* text);
