// bill_payment_checks.cpp - check digits, typed-line conversion, due-date factor and date texts
// of the bills a terminal pays.
#include "bill_payment_checks.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "aux_fields.h"
#include "aux_routines.h"
#include "module_config.h"

namespace {

// Checks the numbers of bank slips and collection documents, turns typed lines into bar codes and
// works out due dates. A first digit of 8 marks a collection document, whose third digit selects
// modulo 10 or modulo 11; other codes follow the bank-slip rules. TypedLineToBarCode verifies the
// check digits of the typed blocks, while the bar code's general digit is left to CheckBarCode.
// The functions keep no state, and the due-date ones work on day numbers since 1970.
constexpr int64_t kDaysBefore = 3000;
constexpr int64_t kDaysAfter = 5500;

// The modulo-11 sum of the digits, weights 2 to 9 from the rightmost digit, then 2 again.
int Modulo11Remainder(const char* digits, size_t length)
{
    // For "123" the sum is 3*2 + 2*3 + 1*4 = 16, so the remainder is 5.
    int sum = 0, weight = 2;
    for (size_t i = length; i > 0; --i) {
        sum += (digits[i - 1] - '0') * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    return sum % 11;
}

// The collection document's modulo-11 digit: 0 for remainders 0 and 1.
char CollectionModulo11Digit(const char* digits, size_t length)
{
    const int r = Modulo11Remainder(digits, length);
    return r <= 1 ? '0' : char('0' + 11 - r);
}

// A collection document whose value identifier (third digit) asks for modulo 11.
bool UsesModulo11(const char* code)
{
    return code[2] == '8' || code[2] == '9';
}

// The check digit of a collection block or of the general digit, by the document's rule.
bool CheckCollectionDigit(const char* code, const char* digits, size_t length, char checkDigit)
{
    if (!IsDigits(digits, length)) return false;
    if (UsesModulo11(code)) return CollectionModulo11Digit(digits, length) == checkDigit;
    return CheckModulo10(digits, length, checkDigit) == 1;
}

// Days since 1970-01-01 of a calendar date (proleptic Gregorian).
int64_t DaysOfDate(int year, int month, int day)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // Noon keeps the time half a day from either date boundary; the division then drops it. timegm
    // reads the fields as UTC, so the local time zone does not shift the day.
    tm.tm_hour = 12;
    return int64_t(timegm(&tm)) / 86400;
}

void FormatDays(int64_t days, char out[9])
{
    const time_t t = time_t(days * 86400 + 43200);
    struct tm tm = {};
    gmtime_r(&t, &tm);
    std::snprintf(out, 9, "%04u%02u%02u", unsigned(tm.tm_year + 1900) % 10000u, unsigned(tm.tm_mon + 1) % 100u,
                  unsigned(tm.tm_mday) % 100u);
}

}  // namespace

int CheckModulo10(const char* digits, size_t length, char checkDigit)
{
    if (!digits || checkDigit < '0' || checkDigit > '9' || !IsDigits(digits, length)) return 0;
    int sum = 0, weight = 2;
    for (size_t i = length; i > 0; --i) {
        const int product = (digits[i - 1] - '0') * weight;
        // A two-digit product counts as the sum of its digits. For "27", 7*2 = 14 counts 5 and 2*1
        // counts 2, so the sum is 7 and the check digit 3.
        sum += product > 9 ? product / 10 + product % 10 : product;
        weight = 3 - weight;
    }
    return char('0' + (10 - sum % 10) % 10) == checkDigit ? 1 : 0;
}

int CheckModulo11(const char* barCode)
{
    if (!barCode || strnlen(barCode, kBarCodeLength + 1) != kBarCodeLength || !IsDigits(barCode, kBarCodeLength))
        return 0;
    char others[kBarCodeLength - 1];
    std::memcpy(others, barCode, 4);
    std::memcpy(others + 4, barCode + 5, kBarCodeLength - 5);
    const int r = Modulo11Remainder(others, sizeof others);
    // Remainders 0 and 1 give '1', so unlike the collection digit this one is never '0'.
    const char digit = r <= 1 ? '1' : char('0' + 11 - r);
    return barCode[4] == digit ? 1 : 0;
}

int CheckBarCode(const char* barCode)
{
    if (!barCode || strnlen(barCode, kBarCodeLength + 1) != kBarCodeLength || !IsDigits(barCode, kBarCodeLength))
        return 0;
    if (barCode[0] != '8') return CheckModulo11(barCode);
    char others[kBarCodeLength - 1];
    std::memcpy(others, barCode, 3);
    std::memcpy(others + 3, barCode + 4, kBarCodeLength - 4);
    return CheckCollectionDigit(barCode, others, sizeof others, barCode[3]) ? 1 : 0;
}

void FormatTo47Chars(char* line)
{
    if (!line) return;
    const size_t n = strnlen(line, kBankSlipLineLength);
    if (n < 33 || n >= kBankSlipLineLength) return;
    const size_t rest = n - 33;
    char tail[14];
    std::memset(tail, '0', sizeof tail);
    // Right-aligns what follows the first 33 characters in 14 places: a 36-character line ending
    // in "123" gets "00000000000123" there. The buffer needs room for 47 characters and the NUL.
    std::memcpy(tail + sizeof tail - rest, line + 33, rest);
    std::memcpy(line + 33, tail, sizeof tail);
    line[kBankSlipLineLength] = '\0';
}

int TypedLineToBarCode(char* line, size_t room)
{
    if (!line || room < kCollectionLineLength + 1) return 0;
    char work[kCollectionLineLength + 1] = {};
    const size_t given = strnlen(line, kCollectionLineLength + 1);
    if (given > kCollectionLineLength) return 0;
    std::memcpy(work, line, given);
    // Only a line shorter than a bar code is padded. The work is done on a copy, so a refused line
    // stays unchanged.
    if (given < kBarCodeLength) FormatTo47Chars(work);
    const size_t n = std::strlen(work);
    if (!IsDigits(work, n)) return 0;
    char bar[kBarCodeLength + 1];
    if (work[0] == '8') {
        if (n != kCollectionLineLength) return 0;
        // Four blocks of 12 characters, each 11 digits and a check digit; dropping the check
        // digits leaves the 44 of the bar code.
        for (size_t b = 0; b < 4; ++b) {
            const char* block = work + b * 12;
            if (!CheckCollectionDigit(work, block, 11, block[11])) return 0;
            std::memcpy(bar + b * 11, block, 11);
        }
    } else {
        if (n != kBankSlipLineLength) return 0;
        if (!CheckModulo10(work, 9, work[9]) || !CheckModulo10(work + 10, 10, work[20]) ||
            !CheckModulo10(work + 21, 10, work[31]))
            return 0;
        // The bar code has the parts in another order: bank and currency, the general digit, the
        // 14 digits of due-date factor and amount, and last the 25 free digits without their block
        // check digits.
        std::memcpy(bar, work, 4);
        bar[4] = work[32];
        std::memcpy(bar + 5, work + 33, 14);
        std::memcpy(bar + 19, work + 4, 5);
        std::memcpy(bar + 24, work + 10, 10);
        std::memcpy(bar + 34, work + 21, 10);
    }
    bar[kBarCodeLength] = '\0';
    std::memcpy(line, bar, sizeof bar);
    return 1;
}

int TypedLineToBarCodeCopy(const char* line, char* out, size_t size)
{
    if (!line || !out || size < kBarCodeLength + 1) return 0;
    char work[kCollectionLineLength + 1] = {};
    const size_t n = strnlen(line, kCollectionLineLength + 1);
    if (n > kCollectionLineLength) return 0;
    std::memcpy(work, line, n);
    if (!TypedLineToBarCode(work, sizeof work)) return 0;
    std::memcpy(out, work, kBarCodeLength + 1);
    return 1;
}

int DueDateFromFactorAt(int64_t now, const char* factor, char out[9])
{
    out[0] = '\0';
    if (!factor || strnlen(factor, 5) != 4 || !IsDigits(factor, 4)) return 0;
    const int value = (factor[0] - '0') * 1000 + (factor[1] - '0') * 100 + (factor[2] - '0') * 10 + (factor[3] - '0');
    const time_t t = time_t(now);
    struct tm local = {};
    if (!localtime_r(&t, &local)) return 0;
    const int64_t today = DaysOfDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    // A four-digit factor repeats, so two dates are tried. They lie 9000 days apart and the window
    // spans 8501 days, so at most one fits: "1000" means 2000-07-03 or 2025-02-22.
    const int64_t candidates[] = {DaysOfDate(1997, 10, 7) + value, DaysOfDate(2025, 2, 22) + value - 1000};
    for (int64_t day : candidates) {
        if (day >= today - kDaysBefore && day <= today + kDaysAfter) {
            FormatDays(day, out);
            return 1;
        }
    }
    return 0;
}

int DueDateFromFactor(const char* factor, char out[9])
{
    return DueDateFromFactorAt(NowSeconds(), factor, out);
}

int IsValidDateText(const char* text)
{
    if (!text) return 0;
    // Looking at up to nine characters lets a text longer than 8 be refused.
    const size_t n = strnlen(text, 9);
    if ((n != 6 && n != 8) || !IsDigits(text, n)) return 0;
    const char* md = text + n - 4;
    // Six digits are YYMMDD in the years 2000 to 2099: "240229" is read as 2024-02-29.
    const int year = n == 6 ? 2000 + AtoiN(text, 2) : AtoiN(text, 4);
    const int month = AtoiN(md, 2), day = AtoiN(md + 2, 2);
    if (year <= 1900 || year >= 2100 || month < 1 || month > 12 || day < 1) return 0;
    return day <= CalendarDaysInMonth(year, month) ? 1 : 0;
}
