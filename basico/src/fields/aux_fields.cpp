// aux_fields.cpp - the bank module's additions to the auxiliary routines: the fixed-width field
// family, character-class checks, check digits, time and amount texts, and the file helpers
// (see aux_routines.h).
#include "aux_fields.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bounded_queue.h"
#include "nv_file.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"

namespace {

// Turns the length argument into a real count: a null text counts as empty, kOwnLength or above
// means up to the terminator, and a smaller length is cut at a terminator that comes sooner.
size_t OwnOrGiven(const char* text, size_t length)
{
    if (!text) return 0;
    return length >= kOwnLength ? std::strlen(text) : NV_StrLenN(text, length);
}

bool InSet(unsigned char c, const char* set)
{
    // strchr also finds the terminator of the set, so without the first test a zero byte in the
    // data would pass as a member of any set.
    return c != '\0' && std::strchr(set, c) != nullptr;
}

bool AllInSet(const void* data, size_t n, const char* set)
{
    // The empty field is tested before the pointers, so n = 0 passes even with null data or a null
    // set.
    if (n == 0) return true;
    if (!data || !set) return false;
    return CountCharsInSet(data, n, set) == n;
}

bool TextInSet(const char* text, const char* set)
{
    if (!text) return true;
    return AllInSet(text, std::strlen(text), set);
}

const char kDigits[] = "0123456789";
const char kSignedDigits[] = "0123456789+-";
const char kHexDigits[] = "0123456789ABCDEFabcdef";
const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const char kLettersSpace[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz ";
const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const char kAlnumSigned[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz +-";

bool Printable(unsigned char c)
{
    return c >= 32 && c <= 126;
}

}  // namespace

// ----- fixed-width fields ------------------------------------------------------------------

void FillRightAligned(char* out, size_t width, const char* text, size_t length, char fill)
{
    FillField(out, width, text, length, fill, true, false);
}

// Width 4 with "123456" gives "3456", where FillRightAligned gives "1234"; "12" with fill '0'
// gives "0012" from both.
void FillRightAlignedTail(char* out, size_t width, const char* text, size_t length, char fill)
{
    FillField(out, width, text, length, fill, true, true);
}

void FillLeftAligned(char* out, size_t width, const char* text, size_t length, char fill)
{
    FillField(out, width, text, length, fill, false, false);
}

void FillLeftAlignedTail(char* out, size_t width, const char* text, size_t length, char fill)
{
    FillField(out, width, text, length, fill, false, true);
}

namespace {

void FillTerminated(char* out, size_t size, const char* text, size_t length, char fill, bool right, bool tail)
{
    if (!out || size == 0) return;
    // The source may lie in the buffer itself: its length is taken before anything is written.
    length = OwnOrGiven(text, length);
    // The field gets size - 1 bytes, so size 1 gives width 0, which FillField leaves alone, and
    // the buffer ends up holding only the terminator.
    FillField(out, size - 1, text, length, fill, right, tail);
    out[size - 1] = '\0';
}

}  // namespace

void FillRightAlignedZ(char* out, size_t size, const char* text, size_t length, char fill)
{
    FillTerminated(out, size, text, length, fill, true, false);
}

void FillRightAlignedTailZ(char* out, size_t size, const char* text, size_t length, char fill)
{
    FillTerminated(out, size, text, length, fill, true, true);
}

void FillLeftAlignedZ(char* out, size_t size, const char* text, size_t length, char fill)
{
    FillTerminated(out, size, text, length, fill, false, false);
}

void FillLeftAlignedTailZ(char* out, size_t size, const char* text, size_t length, char fill)
{
    FillTerminated(out, size, text, length, fill, false, true);
}

void CopyFieldZeroFill(char* out, const char* text, size_t n)
{
    if (!out) return;
    const size_t length = text ? NV_StrLenN(text, n) : 0;
    // memmove lets text and out overlap. length is at most n, so the fill below covers exactly the
    // rest; a text that takes all n bytes leaves no terminator.
    if (length) std::memmove(out, text, length);
    std::memset(out + length, 0, n - length);
}

void RightJustifyInPlace(char* text, size_t width, char fill)
{
    if (!text) return;
    const size_t length = NV_StrLenN(text, width);
    if (length >= width) return;
    // The move takes the terminator along and comes before the fill, which overwrites the old
    // start: "42" in width 5 with fill '0' moves to offset 3, then offsets 0 to 2 are filled,
    // giving "00042".
    std::memmove(text + width - length, text, length + 1);
    std::memset(text, fill, width - length);
}

size_t CountTrailingSpaces(const void* data, size_t n)
{
    if (!data) return 0;
    const char* p = static_cast<const char*>(data);
    size_t count = 0;
    while (count < n && p[n - 1 - count] == ' ') ++count;
    return count;
}

void MakePrintable(char* out, const void* data, size_t length)
{
    if (!out) return;
    const char* src = static_cast<const char*>(data);
    // Noted here because the next line replaces length by the measured one, and only kOwnLength
    // asks for a terminator.
    const bool terminate = length >= kOwnLength;
    if (terminate) length = src ? std::strlen(src) : 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        out[i] = Printable(c) ? char(c) : '.';
    }
    if (terminate) out[length] = '\0';
}

int NextTokenAt(char* out, size_t outSize, const char* text, const char* separator, size_t* offset)
{
    if (out && outSize) out[0] = '\0';
    if (!text || !offset) return 0;
    const size_t length = std::strlen(text);
    if (*offset >= length) return 0;
    // The offset is turned into a cursor for NextToken and back again. With "A;B" and separator
    // ";" an offset of 0 yields "A" and becomes 2, then "B" and 3, and the next call returns 0.
    const char* cursor = text + *offset;
    const int taken = NextToken(&cursor, separator, out, outSize);
    *offset = size_t(cursor - text);
    return taken;
}

// ----- character classes ----------------------------------------------------------------------

size_t CountCharsInSet(const void* data, size_t n, const char* set)
{
    // An empty set gives 0 here, so AllInSet refuses any non-empty data against it.
    if (!data || n == 0 || !set || !*set) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t count = 0;
    while (count < n && InSet(p[count], set)) ++count;
    return count;
}

int IsDigits(const void* data, size_t n) { return AllInSet(data, n, kDigits); }
int IsDigitsText(const char* text) { return TextInSet(text, kDigits); }
// Only membership is checked, not position: "+-1" passes as well as "-12".
int IsSignedDigits(const void* data, size_t n) { return AllInSet(data, n, kSignedDigits); }
int IsHexDigits(const void* data, size_t n) { return AllInSet(data, n, kHexDigits); }
int IsHexDigitsText(const char* text) { return TextInSet(text, kHexDigits); }
int IsLetters(const void* data, size_t n) { return AllInSet(data, n, kLetters); }
int IsLettersText(const char* text) { return TextInSet(text, kLetters); }
int IsLettersOrSpace(const void* data, size_t n) { return AllInSet(data, n, kLettersSpace); }
int IsAlphanumeric(const void* data, size_t n) { return AllInSet(data, n, kAlnum); }
int IsAlphanumericText(const char* text) { return TextInSet(text, kAlnum); }
int IsAlphanumericSigned(const void* data, size_t n) { return AllInSet(data, n, kAlnumSigned); }
int IsInSet(const void* data, size_t n, const char* set) { return AllInSet(data, n, set ? set : ""); }
int IsInSetText(const char* text, const char* set) { return TextInSet(text, set ? set : ""); }

int IsPrintable(const void* data, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Null data is refused only when there are bytes to read, so n = 0 gives 1, as in AllInSet.
    if (n && !p) return 0;
    for (size_t i = 0; i < n; ++i)
        if (!Printable(p[i])) return 0;
    return 1;
}

int IsPrintableText(const char* text)
{
    return text ? IsPrintable(text, std::strlen(text)) : 1;
}

int IsPrintableOrLineEnd(const void* data, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (n && !p) return 0;
    for (size_t i = 0; i < n; ++i)
        if (!Printable(p[i]) && p[i] != '\n' && p[i] != '\r') return 0;
    return 1;
}

// ----- numbers, dates and times -----------------------------------------------------------------

char LuhnCheckDigit(const char* digits, size_t count)
{
    if (!digits) return '0';
    unsigned sum = 0;
    bool twice = true;  // the rightmost digit weighs 2
    for (size_t i = count; i-- > 0;) {
        const unsigned char c = static_cast<unsigned char>(digits[i]);
        unsigned d = (c >= '0' && c <= '9') ? unsigned(c - '0') : 0;
        if (twice) {
            d *= 2;
            // Subtracting 9 equals adding the two digits of the product: 8 * 2 = 16 gives 7, and 1
            // + 6 is 7 too.
            if (d > 9) d -= 9;
        }
        sum += d;
        twice = !twice;
    }
    // "1234" from the right gives 8 + 3 + 4 + 1 = 16, so the check digit is '4'. A multiple of 10
    // needs its own case because 10 - 0 would not be a single digit.
    return sum % 10 == 0 ? '0' : char('0' + (10 - sum % 10));
}

uint16_t PowerOfBase(uint16_t base, uint16_t count)
{
    uint16_t value = 1;
    // Starts at 1, so it multiplies count - 1 times: base 10 with count 4 gives 1000. Higher bits
    // are dropped at each step, so count 6 gives 100000 - 65536 = 34464.
    for (uint16_t i = 1; i < count; ++i) value = uint16_t(value * base);
    return value;
}

int ParseValidYyyymmdd(struct tm* out, const char* text)
{
    return ParseYyyymmdd(text, out);
}

void FormatSecondsHms(uint32_t seconds, char out[kHmsTextSize])
{
    if (!out) return;
    // 3725 seconds give "01:02:05". The modulo keeps the hours to three digits, so the text and
    // its terminator fit kHmsTextSize; 1000 hours show as "00".
    NV_StrFormat(out, kHmsTextSize, "%02u:%02u:%02u", unsigned(seconds / 3600 % 1000), unsigned(seconds / 60 % 60),
                 unsigned(seconds % 60));
}

uint32_t ParseHmsSeconds(uint32_t* seconds, const char* text)
{
    unsigned h = 0, m = 0, s = 0;
    // Fields that sscanf does not reach keep their 0: "12:30" gives 45000. Minutes and seconds are
    // not limited to 59, so "00:90:00" gives 5400.
    if (text) std::sscanf(text, "%2u:%2u:%2u", &h, &m, &s);
    const uint32_t value = uint32_t(h * 3600 + m * 60 + s);
    if (seconds) *seconds = value;
    return value;
}

double TextToDouble(const char* text)
{
    return text ? std::strtod(text, nullptr) : 0.0;
}

namespace {

NV_RESULT WriteRounded(double value, char* out, size_t size)
{
    if (!out || size == 0) return NV_EINVAL;
    // round takes halves away from zero, and fabs drops the sign, so 100 minus 250 is written
    // "150": a caller that needs the direction must compare the amounts itself.
    double whole = std::fabs(std::round(value));
    // strtod also accepts "inf" and "nan"; these and results from 1e30 up end here.
    if (!std::isfinite(whole) || whole >= 1e30) {
        out[0] = '\0';
        return NV_ERANGE;
    }
    const int n = std::snprintf(out, size, "%.0f", whole);
    // snprintf returns the length it needed, so a result cut short by size is caught here and
    // emptied instead of being handed on with digits missing.
    if (n < 0 || size_t(n) >= size) {
        out[0] = '\0';
        return NV_ERANGE;
    }
    return NV_SUCCESS;
}

}  // namespace

NV_RESULT AddAmountTexts(const char* a, const char* b, char* out, size_t size)
{
    return WriteRounded(TextToDouble(a) + TextToDouble(b), out, size);
}

NV_RESULT SubtractAmountTexts(const char* a, const char* b, char* out, size_t size)
{
    return WriteRounded(TextToDouble(a) - TextToDouble(b), out, size);
}

uint16_t SwapBytes16(uint16_t value)
{
    // 0x1234 gives 0x3412. The operands widen to int, so the cast back to 16 bits is what drops
    // the byte shifted out on the left.
    return uint16_t((value >> 8) | (value << 8));
}

// ----- files ---------------------------------------------------------------------------------------

int MakeDirectory(const char* path)
{
    return path && NV_PathMkdir(path, 0) == NV_SUCCESS ? 1 : 0;
}

NV_RESULT WipeAndDeleteFile(const char* path)
{
    if (!path || !*path) return NV_EINVAL;
    NV_FILE* file = nullptr;
    // first keeps the earliest error: later results are taken over only while it is still
    // NV_SUCCESS, so a successful close or delete does not hide a failed open or write.
    NV_RESULT first = NV_FileOpen(&file, path, NV_FILE_WRITE | NV_FILE_OPEN_EXISTING, nullptr);
    if (first == NV_SUCCESS) {
        int64_t size = 0;
        first = NV_FileGetSize(&file, &size);
        if (first == NV_SUCCESS) first = NV_FileSeek(&file, nullptr, 0, NV_FILE_BEGIN);
        static const char kZeros[kWipeBlockSize] = {};
        for (int64_t done = 0; first == NV_SUCCESS && done < size;) {
            // The last block is the remainder: 10000 bytes go out as 4096, 4096 and 1808, so the
            // file does not grow.
            const size_t n = size - done < int64_t(sizeof kZeros) ? size_t(size - done) : sizeof kZeros;
            size_t written = 0;
            first = NV_FileWrite(&file, &written, kZeros, n);
            // A short write reported as success would leave old bytes in place, so it counts as
            // NV_EIO and ends the loop.
            if (first == NV_SUCCESS && written != n) first = NV_EIO;
            done += int64_t(n);
        }
        // Flush and close run also after a failed step, so the handle is given back before the
        // path is removed.
        const NV_RESULT flush = NV_FileFlush(&file);
        if (first == NV_SUCCESS) first = flush;
        const NV_RESULT close = NV_FileClose(&file);
        if (first == NV_SUCCESS) first = close;
    }
    const NV_RESULT removed = NV_PathRemove(path);
    return first != NV_SUCCESS ? first : removed;
}

// ----- bounded queue ----------------------------------------------------------------------------

NV_RESULT RingQueueResize(BoundedQueue* queue, int32_t capacity)
{
    if (!queue) return NV_EINVAL;
    // BoundedQueueResize takes the address of a handle; here it gets that of the parameter, so the
    // caller's own pointer stays as it was.
    return BoundedQueueResize(&queue, capacity);
}
