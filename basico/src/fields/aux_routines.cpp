// aux_routines.cpp - request fields, track 2, BCD and digit conversions, amounts, padding,
// tokens, date helpers, EMV fall-back options and configuration-line digests.
#include "aux_routines.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base_directory.h"
#include "libcomdrivers.h"
#include "nv_crypto.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "nv_time.h"
#include "nv_trace.h"
#include "server_core.h"

namespace {

bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// A text that ends before length is cut at its terminator; kOwnLength or above measures the whole
// text. Null counts as empty, which FillField turns into a field of fill only.
size_t BoundedLength(const char* text, size_t length)
{
    if (!text) return 0;
    return length >= kOwnLength ? std::strlen(text) : NV_StrLenN(text, length);
}

// The clock is read through the system-call table, like the runtime's time functions.
bool LocalNow(struct tm* out)
{
    struct timespec ts;
    if (nv_sys.clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
    const time_t now = ts.tv_sec;
    return localtime_r(&now, out) != nullptr;
}

}  // namespace

// ----- POS request fields --------------------------------------------------------------------

const char* SearchRequestField(const void* request, size_t requestSize, const char* tag, size_t start)
{
    if (!request || !tag || requestSize < kPosHeaderSize) return nullptr;
    const char* msg = static_cast<const char*>(request);
    uint16_t variable = 0;
    NV_LoadU16LE(msg + kPosVariableLengthOffset, &variable);
    // The length in the header is only a claim: the walk stops at the declared end or at the end
    // of the bytes given, whichever comes first.
    size_t end = kPosHeaderSize + variable;
    if (end > requestSize) end = requestSize;
    const size_t tagLength = std::strlen(tag);
    size_t pos = start < kPosHeaderSize ? kPosHeaderSize : start;
    // The variable part is walked as a row of zero-terminated texts, and the tag must stand at the
    // start of one. With "AB:1" and "CD:2" a search for "CD:" misses at the first text, moves on 5
    // bytes and returns a pointer to the "2". A start beyond an earlier hit finds the next one.
    while (pos < end) {
        const size_t textLength = NV_StrLenN(msg + pos, end - pos);
        if (textLength >= tagLength && NV_StrCaseCompareBytes(msg + pos, tag, tagLength) == 0)
            return msg + pos + tagLength;
        pos += textLength + 1;
    }
    return nullptr;
}

PosRequestFault CheckPosRequest(const uint8_t* data, size_t length)
{
    if (!data || length == 0) return PosRequestFault::kEmpty;
    if (length < kPosHeaderSize) return PosRequestFault::kShortHeader;
    uint16_t variable = 0;
    NV_LoadU16LE(data + kPosVariableLengthOffset, &variable);
    // The order of the tests matters: length is known to cover the header here, so the unsigned
    // subtraction cannot wrap. Bytes beyond the declared part are accepted.
    if (variable > length - kPosHeaderSize) return PosRequestFault::kVariableTooLong;
    return PosRequestFault::kNone;
}

const char* PosRequestFaultText(PosRequestFault fault)
{
    switch (fault) {
    case PosRequestFault::kNone: return "ok";
    case PosRequestFault::kEmpty: return "vazia";
    case PosRequestFault::kShortHeader: return "menor que o cabecalho";
    case PosRequestFault::kVariableTooLong: return "parte variavel maior que o recebido";
    }
    return "?";
}

// out must hold 20 bytes: up to 19 characters and the terminator. "1234=99", with or without a
// leading ';', gives "1234" and 1. Without a '=' the result is 0, but out still holds what was
// copied; the characters are not checked to be digits.
int PanFromTrack2(const char* track2, char* out)
{
    if (!out) return 0;
    out[0] = '\0';
    if (!track2) return 0;
    const char* p = track2;
    if (*p == ';') ++p;
    size_t n = 0;
    while (n < 19 && p[n] != '=' && p[n] != '\0' && p[n] != '\x04') {
        out[n] = p[n];
        ++n;
    }
    out[n] = '\0';
    return n < 19 && p[n] == '=' ? 1 : 0;
}

// ----- numbers, BCD and text -----------------------------------------------------------------

int32_t AtoiN(const char* text, size_t n)
{
    if (!text) return 0;
    char copy[11];
    if (n > 10) n = 10;
    n = NV_StrLenN(text, n);
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    const char* p = copy;
    while (*p == ' ' || *p == '\t') ++p;
    const char* q = p;
    if (*q == '+' || *q == '-') ++q;
    while (IsDigit(static_cast<unsigned char>(*q))) ++q;
    int32_t value = 0;
    // Only the sign and the run of digits go to the conversion, so "  42AB" gives 42. A failed
    // conversion gives 0, which the caller cannot tell from a real zero.
    if (NV_StrToInt32(&value, p, size_t(q - p), 10) != NV_SUCCESS) return 0;
    return value;
}

NV_RESULT AsciiToBcd(uint8_t* out, const char* text, size_t n)
{
    if (!text) return NV_EINVAL;
    // (n + 1) / 2 rounds an odd count up to a whole byte, and 15 is passed as the filler for the
    // half byte left over; BcdToDigits drops such a filler again.
    return NV_HexDecode(out, (n + 1) / 2, text, n, NV_HEX_LEFT_ALIGN | NV_HEX_LENIENT, 15);
}

// Writes 2 * n characters and no terminator; BcdToDigits and DigestToHex add their own. The high
// half of each byte comes first, so 0x4F gives "4F".
void BcdToAscii(char* out, const void* data, size_t n)
{
    static const char kHex[] = "0123456789ABCDEF";
    const uint8_t* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[b[i] >> 4];
        out[2 * i + 1] = kHex[b[i] & 15];
    }
}

size_t DigitsToBcd(uint8_t* out, const char* digits, size_t n)
{
    const size_t bytes = (n + 1) / 2;
    // Null or refused digits give a field of zero bytes and the same byte count, so a record keeps
    // its layout but the caller is not told.
    if (!digits || NV_HexDecode(out, bytes, digits, n, NV_HEX_LEFT_ALIGN | NV_HEX_UPPER, 15) != NV_SUCCESS)
        std::memset(out, 0, bytes);
    return bytes;
}

size_t BcdToDigits(char* out, const void* data, size_t n)
{
    BcdToAscii(out, data, n);
    size_t count = 2 * n;
    // The bytes 0x12 0x3F give "123F" and then "123", as the terminator goes over the filler. out
    // needs 2 * n + 1 bytes. n is tested first because an empty field has no last byte.
    if (n > 0 && (static_cast<const uint8_t*>(data)[n - 1] & 15) == 15) --count;
    out[count] = '\0';
    return count;
}

void FormatZeroPadded(char* out, size_t width, uint16_t value)
{
    // Digits are taken from the right: width 4 gives "0057" for 57, while a width too small loses
    // the leading digits, so 123 in 2 is "23". No terminator is written.
    for (size_t i = width; i-- > 0;) {
        out[i] = char('0' + value % 10);
        value = uint16_t(value / 10);
    }
}

size_t CountLeadingZeros(const char* text, size_t n)
{
    size_t i = 0;
    while (text && i < n && text[i] == '0') ++i;
    return i;
}

void StripLeadingZeros(const char* text, char* out, size_t n)
{
    const size_t length = NV_StrLenN(text ? text : "", n);
    const size_t zeros = CountLeadingZeros(text, length);
    // A text of zeros only becomes empty, not "0". memmove allows out to be text itself.
    std::memmove(out, text + zeros, length - zeros);
    out[length - zeros] = '\0';
}

NV_RESULT FormatAmount(const char* digits, char* out, size_t outSize)
{
    if (!out || outSize == 0) return NV_ERANGE;
    // Only the run of digits at the start is read; with none at all, or null, the amount comes out
    // as "0,00".
    size_t length = 0;
    while (digits && IsDigit(static_cast<unsigned char>(digits[length]))) ++length;
    if (length > kFormatAmountMaxDigits) {
        if (outSize >= 5) {
            std::memcpy(out, "0,00", 5);
        } else {
            out[0] = '\0';
        }
        return NV_EINVAL;
    }
    const size_t zeros = CountLeadingZeros(digits, length);
    const char* d = digits ? digits + zeros : "";
    size_t n = length - zeros;
    // At least three digits ("005" for 5 cents) so that the units and cents are always there.
    char padded[kFormatAmountMaxDigits + 3];
    const size_t width = n < 3 ? 3 : n;
    PadLeft(padded, width, d, n, '0');
    const size_t units = width - 2;
    // The units, their '.' separators, then ',' with two cents, and the terminator. "1234567" has
    // 5 units: 5 + 1 + 3 + 1 = 10 bytes for "12.345,67".
    const size_t needed = units + (units - 1) / 3 + 3 + 1;
    if (needed > outSize) {
        out[0] = '\0';
        return NV_ERANGE;
    }
    size_t o = 0;
    for (size_t i = 0; i < units; ++i) {
        if (i > 0 && (units - i) % 3 == 0) out[o++] = '.';
        out[o++] = padded[i];
    }
    out[o++] = ',';
    out[o++] = padded[units];
    out[o++] = padded[units + 1];
    out[o] = '\0';
    return NV_SUCCESS;
}

char* TrimSpaces(char* text)
{
    if (!text) return text;
    return NV_StrTrim(text, " ", " ");
}

int AllCharsEqual(const void* data, size_t n, char c)
{
    const char* p = static_cast<const char*>(data);
    for (size_t i = 0; i < n; ++i)
        if (p[i] != c) return 0;
    return 1;
}

// A field has a value only if there is no zero byte within its width and it is neither all '0' nor
// all blanks. "0010" gives 1, "0000" and four blanks give 0, and a mix such as " 0" gives 1.
int HasValue(const void* field, size_t width)
{
    if (!field || width == 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(field);
    bool allZeroDigits = true, allBlanks = true;
    for (size_t i = 0; i < width; ++i) {
        if (p[i] == 0) return 0;
        if (p[i] != '0') allZeroDigits = false;
        if (p[i] != ' ') allBlanks = false;
    }
    return (allZeroDigits || allBlanks) ? 0 : 1;
}

NV_RESULT ReplaceAll(char* text, size_t capacity, const char* find, const char* replacement)
{
    if (!text || !find || !replacement) return NV_EINVAL;
    const size_t findLength = std::strlen(find);
    const size_t replLength = std::strlen(replacement);
    if (findLength == 0 || std::strcmp(find, replacement) == 0) return NV_SUCCESS;
    // First the length of the result, so that a result that does not fit changes nothing.
    size_t length = std::strlen(text);
    size_t count = 0;
    for (const char* p = std::strstr(text, find); p; p = std::strstr(p + findLength, find)) ++count;
    if (count == 0) return NV_SUCCESS;
    // Matches are counted without overlap, just as the loop below replaces them. "a-b-c" with "-"
    // made "--" needs 5 - 2 + 4 = 7 characters, so a capacity of 8.
    const size_t resultLength = length - count * findLength + count * replLength;
    if (resultLength + 1 > capacity) return NV_ERANGE;
    char* p = std::strstr(text, find);
    while (p) {
        const size_t tail = length - size_t(p - text) - findLength;
        std::memmove(p + replLength, p + findLength, tail + 1);
        std::memcpy(p, replacement, replLength);
        length = length - findLength + replLength;
        // The search goes on behind the replacement, so inserted text is not searched again and
        // replacement may contain find. ReplaceAllText differs in this.
        p = std::strstr(p + replLength, find);
    }
    return NV_SUCCESS;
}

// Replaces until no occurrence is left, including those a replacement forms with its neighbours:
// "aaaa" with "aa" made "a" ends as "a", where ReplaceAll gives "aa".
NV_RESULT ReplaceAllText(char* text, size_t capacity, const char* find, const char* replacement)
{
    if (!text || !find || !replacement) return NV_EINVAL;
    const size_t findLength = std::strlen(find);
    const size_t replLength = std::strlen(replacement);
    if (findLength == 0 || std::strcmp(find, replacement) == 0) return NV_SUCCESS;
    // A replacement that holds the searched text would be found again for ever.
    if (std::strstr(replacement, find)) return NV_EINVAL;
    size_t length = std::strlen(text);
    if (length + 1 > capacity) return NV_EINVAL;
    if (!std::strstr(text, find)) return NV_SUCCESS;
    // Worked on a copy, so that a result that does not fit leaves the text as it was.
    char* work = static_cast<char*>(NV_MemMalloc(capacity));
    if (!work) return NV_ENOMEM;
    std::memcpy(work, text, length + 1);
    NV_RESULT rc = NV_SUCCESS;
    size_t replacements = 0;
    char* p = std::strstr(work, find);
    while (p) {
        // Even a replacement without find in it can keep forming new matches with the text around
        // it, so the number of rounds is limited.
        if (++replacements > kReplaceAllTextMaxReplacements) {
            rc = NV_EINVAL;
            break;
        }
        if (length - findLength + replLength + 1 > capacity) {
            rc = NV_ERANGE;
            break;
        }
        const size_t at = size_t(p - work);
        std::memmove(p + replLength, p + findLength, length - at - findLength + 1);
        std::memcpy(p, replacement, replLength);
        length = length - findLength + replLength;
        // Searching again from the start finds nothing before here that was not there before:
        // only an occurrence reaching into the replacement can be new.
        const size_t from = at + 1 >= findLength ? at + 1 - findLength : 0;
        p = std::strstr(work + from, find);
    }
    if (rc == NV_SUCCESS) std::memcpy(text, work, length + 1);
    NV_MemWipe(work, capacity);
    NV_MemFree(work);
    return rc;
}

// Empty parts count as tokens: "a;;b" gives "a", "" and "b". A separator at the very end gives no
// further token, as the cursor then stands on the terminator. A token too long for out is cut, but
// the cursor still passes all of it.
int NextToken(const char** cursor, const char* separator, char* out, size_t outSize)
{
    if (out && outSize) out[0] = '\0';
    if (!cursor || !*cursor || **cursor == '\0' || !separator || *separator == '\0') return 0;
    const char* start = *cursor;
    const char* hit = std::strstr(start, separator);
    const size_t partLength = hit ? size_t(hit - start) : std::strlen(start);
    if (out && outSize) {
        const size_t n = partLength < outSize - 1 ? partLength : outSize - 1;
        std::memcpy(out, start, n);
        out[n] = '\0';
    }
    *cursor = hit ? hit + std::strlen(separator) : start + partLength;
    return 1;
}

// The one fixed-width copy behind every padded form: right or left alignment, and for a source at
// least as long as the field its first or (tail) its last width bytes. Source and field may
// overlap: the source is moved before the fill is written.
void FillField(char* out, size_t width, const char* text, size_t length, char fill, bool right, bool tail)
{
    if (!out || width == 0) return;
    length = BoundedLength(text, length);
    if (length >= width) {
        // text is not null here, since null has length 0 and width is at least 1. "123456" in
        // width 4 gives "1234", or "3456" with tail.
        std::memmove(out, text + (tail ? length - width : 0), width);
        return;
    }
    if (right) {
        if (length) std::memmove(out + width - length, text, length);
        std::memset(out, fill, width - length);
    } else {
        if (length) std::memmove(out, text, length);
        std::memset(out + length, fill, width - length);
    }
}

void PadLeft(char* out, size_t width, const char* text, size_t length, char fill)
{
    FillField(out, width, text, length, fill, true, false);
}

void PadRight(char* out, size_t width, const char* text, size_t length, char fill)
{
    FillField(out, width, text, length, fill, false, false);
}

void PadRightTerminated(char* out, size_t size, const char* text, size_t length, char fill)
{
    if (size == 0) return;
    PadRight(out, size - 1, text, length, fill);
    out[size - 1] = '\0';
}

// Extends two prefixes to the lowest and highest number they cover: with n = 6, "4111" and "4112"
// become 411100 and 411299. A null start gives all '0' and a null end all '9', so that side is
// open. No terminators are written.
void BinRangeBounds(char* low, char* high, size_t n, const char* start, const char* end)
{
    PadRight(low, n, start ? start : "", kOwnLength, '0');
    PadRight(high, n, end ? end : "", kOwnLength, '9');
}

// Formats into the caller's buffer and returns it, so the call can stand as an argument. The
// reference lasts only as long as that buffer, unlike the form below, which returns the text by
// value.
const LogText& FormatLogText(LogText& buffer, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    NV_StrVFormat(buffer.text, sizeof buffer.text, format, ap);
    va_end(ap);
    return buffer;
}

LogText FormatLogText(const char* format, ...)
{
    LogText buffer;
    va_list ap;
    va_start(ap, format);
    NV_StrVFormat(buffer.text, sizeof buffer.text, format, ap);
    va_end(ap);
    return buffer;
}

// ----- dates and times -----------------------------------------------------------------------

void FormatTodayMmdd(char out[5])
{
    NV_TimeFormat(out, 5, "%m%d", nullptr);
}

void FormatNowHhmmss(char out[7])
{
    NV_TimeFormat(out, 7, "%H%M%S", nullptr);
}

void TodayPlusDays(int n, char out[7])
{
    struct tm tm;
    out[0] = '\0';
    if (!LocalNow(&tm)) return;
    // Noon keeps a change of daylight-saving time from moving the date.
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    // The day may leave the month in either direction; mktime carries it over, so 30 January plus
    // 3 becomes 33 January and then 2 February.
    tm.tm_mday += n;
    if (mktime(&tm) == time_t(-1)) return;
    NV_TimeFormat(out, 7, "%d%m%y", &tm);
}

NV_RESULT MmddToFutureYyyymmdd(char out[9], const char* mmdd)
{
    out[0] = '\0';
    if (!mmdd || NV_StrLenN(mmdd, 5) != 4) return NV_EINVAL;
    for (int i = 0; i < 4; ++i)
        if (!IsDigit(static_cast<unsigned char>(mmdd[i]))) return NV_EINVAL;
    struct tm now;
    if (!LocalNow(&now)) return NV_EINVAL;
    char today[5];
    NV_TimeFormat(today, sizeof today, "%m%d", &now);
    unsigned year = unsigned(now.tm_year + 1900);
    // Four-digit texts of month and day compare in calendar order. On 15 December "1215" stays in
    // this year and "0110" goes to the next.
    if (std::strcmp(mmdd, today) < 0) ++year;
    // Only a month and day that some year has: the result goes to terminals and into the company
    // record. 29 February is let through whatever the year (the bank module's date arithmetic
    // hands it on as it is).
    const int month = (mmdd[0] - '0') * 10 + (mmdd[1] - '0');
    const int day = (mmdd[2] - '0') * 10 + (mmdd[3] - '0');
    // 2000 is a leap year, so February has 29 days here. A month outside 1 to 12 has 0 days and is
    // refused whatever the day.
    if (day < 1 || day > CalendarDaysInMonth(2000, month)) return NV_EINVAL;
    NV_StrFormat(out, 9, "%04u%s", year, mmdd);
    return NV_SUCCESS;
}

int ParseYyyymmdd(const char* text, struct tm* out)
{
    if (!text || !out || NV_StrLenN(text, 9) != 8) return 0;
    for (int i = 0; i < 8; ++i)
        if (!IsDigit(static_cast<unsigned char>(text[i]))) return 0;
    struct tm tm = {};
    if (!NV_TimeParse(text, "%Y%m%d", &tm)) return 0;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    struct tm check = tm;
    if (mktime(&check) == time_t(-1)) return 0;
    // mktime turns an impossible date into a real one, 30 February into 1 or 2 March, so a changed
    // field means that the text named no real day.
    if (check.tm_year != tm.tm_year || check.tm_mon != tm.tm_mon || check.tm_mday != tm.tm_mday) return 0;
    check.tm_hour = 0;
    check.tm_min = check.tm_sec = 0;
    *out = check;
    return 1;
}

int CalendarDaysInMonth(int year, int month)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && NV_TimeIsLeapYear(year) ? 29 : kDays[month - 1];
}

NV_RESULT MmddToTm(struct tm* out, const char* mmdd, const struct tm* reference)
{
    if (!out || !mmdd || NV_StrLenN(mmdd, 5) != 4) return NV_EINVAL;
    for (int i = 0; i < 4; ++i)
        if (!IsDigit(static_cast<unsigned char>(mmdd[i]))) return NV_EINVAL;
    struct tm parsed = {};
    if (!NV_TimeParse(mmdd, "%m%d", &parsed)) return NV_EINVAL;
    const int month = parsed.tm_mon + 1;
    const int day = parsed.tm_mday;
    if (month < 1 || month > 12 || day < 1 || day > 31) return NV_EINVAL;
    // ref is a copy and out is written last, so out may be the reference itself, and it keeps its
    // content on failure.
    struct tm ref;
    if (reference) {
        ref = *reference;
    } else if (!LocalNow(&ref)) {
        return NV_EINVAL;
    }
    int year = ref.tm_year;
    // Only the months are compared. For a December reference January is next year; otherwise a
    // later month belongs to the year before: with March 2024 "0412" is in 2023 and "0301" in
    // 2024. A later day of the same month stays in the reference year.
    if (ref.tm_mon == 11 && month == 1) {
        ++year;
    } else if (month - 1 > ref.tm_mon) {
        --year;
    }
    // 29 February depends on the year chosen above, so this test must follow it: with a reference
    // in January 2024 "0229" falls in 2023 and is refused.
    if (day > CalendarDaysInMonth(year + 1900, month)) return NV_EINVAL;
    struct tm result = {};
    result.tm_year = year;
    result.tm_mon = month - 1;
    result.tm_mday = day;
    result.tm_isdst = -1;
    *out = result;
    return NV_SUCCESS;
}

NV_RESULT MmddToYyyymmdd(char out[9], const char* mmdd, const struct tm* reference)
{
    struct tm tm;
    NV_RESULT rc = MmddToTm(&tm, mmdd, reference);
    if (rc != NV_SUCCESS) {
        // The nine bytes include the terminator. A failure gives eight zeros, where
        // MmddToFutureYyyymmdd leaves an empty text.
        std::memcpy(out, "00000000", 9);
        return rc;
    }
    NV_StrFormat(out, 9, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return NV_SUCCESS;
}

int64_t TimeDiff(int64_t later, int64_t earlier)
{
    return later - earlier;
}

// ----- files -----------------------------------------------------------------------------------

uint32_t FileSizeOf(const char* path)
{
    int64_t size = 0;
    if (!path || NV_PathGetSize(path, &size) != NV_SUCCESS) return 0xFFFFFFFFu;
    // A size of 4 GiB or more keeps only its low 32 bits, so 4 GiB and 10 bytes gives 10.
    return uint32_t(uint64_t(size) & 0xFFFFFFFFu);
}

NV_RESULT ForceRemoveFile(const char* path)
{
    if (!path) return NV_EINVAL;
    // Its result is ignored: the removal decides whether the file can go, and its result is the
    // one returned.
    NV_FileClearAttributes(path);
    return NV_PathRemove(path);
}

// ----- host-link channels --------------------------------------------------------------------

int StartHostCommunication(int network, unsigned flags)
{
    return IniciaComunicacao_interna_NAO_USAR(network, flags | kCommFlagNoFileDriver, 0);
}

// ----- EMV fall-back options ---------------------------------------------------------------

NV_RESULT LoadEmvFallbackOptions(const char* companyCode, EmvFallbackOptions* out)
{
    if (!out) return NV_EINVAL;
    // Set before the company code is checked, so a refused code still leaves both options at 0.
    out->discardAidsDisabled = 0;
    out->fallbackDisabled = 0;
    const char* global = ResolveBasePath("/tarvo/./config/confemv.ini");
    // -1 marks "absent", so that the global file fills in only what the company left out.
    int discard = -1;
    int fallback = -1;
    if (companyCode) {
        // The code becomes part of a path and a section name, so it is checked before either is
        // built.
        if (!IsValidCompanyCode(companyCode)) return NV_EINVAL;
        char companyFile[64];
        char path[80];
        NV_StrFormat(companyFile, sizeof companyFile, "/tarvo/./config/empresas/%.8s/confemv.ini", companyCode);
        NV_StrCopy(path, sizeof path, ResolveBasePath(companyFile));
        discard = NV_InifileGetInt("Geral", "DesabilitaDescarteAids", -1, path);
        // The discard option has one more source than the fallback option: the company file, then
        // the company's own section in the global file, then "Geral" there, then 0.
        if (discard == -1) {
            char section[9];
            NV_StrFormat(section, sizeof section, "%.8s", companyCode);
            discard = NV_InifileGetInt(section, "DesabilitaDescarteAids", -1, global);
        }
        fallback = NV_InifileGetInt("Geral", "DesabilitaFallback", -1, path);
    }
    if (discard == -1) discard = NV_InifileGetInt("Geral", "DesabilitaDescarteAids", 0, global);
    if (fallback == -1) fallback = NV_InifileGetInt("Geral", "DesabilitaFallback", 0, global);
    out->discardAidsDisabled = discard > 0 ? 1 : 0;
    out->fallbackDisabled = fallback > 0 ? 1 : 0;
    return NV_SUCCESS;
}

size_t AppendFallbackField(const EmvFallbackOptions& options, char* list, size_t listSize)
{
    if (!list || listSize == 0) return 0;
    size_t length = NV_StrLenN(list, listSize);
    // Nothing is added to a list without a terminator or without a free byte. From here on length
    // is at most listSize - 2, so the ';' and its terminator fit.
    if (length >= listSize - 1) return 0;
    const size_t before = length;
    if (length > 0 && list[length - 1] != ';') {
        list[length++] = ';';
        list[length] = '\0';
    }
    if (options.fallbackDisabled) {
        static const char kField[] = "FALL:0;";
        for (size_t i = 0; kField[i] && length < listSize - 1; ++i) list[length++] = kField[i];
        list[length] = '\0';
    }
    // The separator counts too: "A:1" becomes "A:1;FALL:0;" and the result is 8. With
    // fallbackDisabled 0 the ';' is still added and the result is 1.
    return length - before;
}

// ----- digests of configuration lines --------------------------------------------------------

void ClearLineHash(uint8_t accumulator[kLineHashSize])
{
    std::memset(accumulator, 0, kLineHashSize);
}

namespace {

void XorMd5(uint8_t* into, const void* data, size_t length)
{
    NV_MD5 ctx;
    uint8_t digest[16];
    NV_Md5Init(&ctx);
    NV_Md5Update(&ctx, data, length);
    NV_Md5Final(digest, &ctx);
    // XOR makes the total independent of the order of the lines, and two equal lines cancel each
    // other out.
    for (int i = 0; i < 16; ++i) into[i] ^= digest[i];
}

}  // namespace

// The first 16 bytes take in each line whole. The next 16 take in only lines of kind 1 with '0'
// and '3' at offsets 60 and 61, after three column ranges are masked with '0', so a change
// confined to those ranges shows in the first half only.
void HashConfigLine(uint8_t accumulator[kLineHashSize], const char* line, int kind)
{
    if (!line) return;
    const size_t length = std::strlen(line);
    XorMd5(accumulator, line, length);
    if (kind != 1 || length < 62) return;
    const size_t kCopySize = 314;
    char copy[kCopySize] = {};
    const size_t used = length < kCopySize ? length : kCopySize;
    std::memcpy(copy, line, used);
    if (copy[60] != '0' || copy[61] != '3') return;
    std::memset(copy + 6, '0', 2);
    std::memset(copy + 62, '0', 126 - 62);
    std::memset(copy + 156, '0', 164 - 156);
    XorMd5(accumulator + 16, copy, used);
}

// Differs from HashConfigLine on long lines: both halves stop at 1023 bytes, where the other
// hashes the whole line first and then at most 314 bytes of the masked copy.
void HashConfigLineL0502(uint8_t accumulator[kLineHashSize], const char* line, int kind)
{
    if (!line) return;
    constexpr size_t kLineMax = 1023;
    const size_t used = NV_StrLenN(line, kLineMax);
    XorMd5(accumulator, line, used);
    if (kind != 1 || used < 62 || line[60] != '0' || line[61] != '3') return;
    char copy[kLineMax];
    std::memcpy(copy, line, used);
    struct Span {
        size_t from, to;
    } const spans[] = {{6, 8}, {62, 126}, {156, 164}};
    for (const Span& s : spans)
        for (size_t i = s.from; i < s.to && i < used; ++i) copy[i] = '0';
    XorMd5(accumulator + 16, copy, used);
    NV_MemWipe(copy, sizeof copy);
}

void HashConfigLineBy(int rule, uint8_t accumulator[kLineHashSize], const char* line, int kind)
{
    if (rule == kLineHashRuleL0502) HashConfigLineL0502(accumulator, line, kind);
    else HashConfigLine(accumulator, line, kind);
}

// An accumulator must be cleared and fed under the same rule: starting from 0xFF inverts every bit
// compared with a start from 0, so the digests would not agree.
void ClearLineHashBy(int rule, uint8_t accumulator[kLineHashSize])
{
    if (rule == kLineHashRuleL0502) std::memset(accumulator, 0xFF, kLineHashSize);
    else ClearLineHash(accumulator);
}

void DigestToHex(const uint8_t accumulator[kLineHashSize], char out[65])
{
    // BcdToAscii leaves out the terminator, so it is added behind the 64 upper-case hex digits.
    BcdToAscii(out, accumulator, kLineHashSize);
    out[64] = '\0';
}
