// nv_string.cpp - bounded strings, number conversion, wildcard matching, hex coding, byte order.
//
// Nothing here keeps state; every function may be called from any thread. Lengths of
// NV_STR_UNTIL_NUL or more mean "up to the terminator"; with an explicit length the caller
// guarantees that many readable bytes.
#include "nv_string.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "nv_memory.h"

namespace {

// Folds ASCII letters by arithmetic, so their result does not depend on the locale. Bytes from
// 0x80 up go through tolower and follow the current C locale. Taking an unsigned char matters:
// tolower is undefined for negative values other than EOF.
inline unsigned char FoldLower(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + ('a' - 'A'));
    if (c >= 0x80) return static_cast<unsigned char>(std::tolower(c));
    return c;
}

inline unsigned char FoldUpper(unsigned char c)
{
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - ('a' - 'A'));
    if (c >= 0x80) return static_cast<unsigned char>(std::toupper(c));
    return c;
}

// Turns the "up to the terminator" lengths into a real count. The text must not be null when such
// a length is given, which is why ParseInteger and NV_HexDecode test for null before calling.
inline size_t ResolveLength(const char* text, size_t length)
{
    return length >= NV_STR_UNTIL_NUL ? std::strlen(text) : length;
}

// Digit value of a character in bases up to 36, or 99 for anything else.
inline unsigned DigitValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 lies above the highest base, 36, so a single "d >= base" test in the callers rejects both
    // non-digits and digits too large for the base.
    return 99;
}

// For each base, how many leading digits can be accumulated without any range test: the
// largest count n with base^n - 1 <= the type's maximum.
template <typename T>
constexpr std::array<unsigned char, 37> SafeDigitTable()
{
    std::array<unsigned char, 37> table{};
    // The 128-bit arithmetic lets power * base pass the maximum of a 64-bit type without wrapping,
    // so the loop can stop on a true comparison.
    const unsigned __int128 max = static_cast<unsigned __int128>(std::numeric_limits<T>::max());
    for (unsigned base = 2; base <= 36; ++base) {
        unsigned n = 0;
        unsigned __int128 power = 1;  // base^n
        // For int32_t in base 10, 10^9 - 1 = 999999999 fits below 2147483647 but 10^10 - 1 does
        // not, so the entry is 9. In base 16 it is 7 for int32_t and 8 for uint32_t.
        while (power * base - 1 <= max) {
            power *= base;
            ++n;
        }
        table[base] = static_cast<unsigned char>(n);
    }
    return table;
}

// Parses an optional sign and digits in two phases: as many leading digits as the table allows
// without a test, then the remainder with overflow checks. Bad arguments, an empty text or an
// unusable first character give NV_EINVAL and store 0. A later stray character gives NV_EILSEQ and
// stores the value read so far, so "12ab" in base 10 stores 12.
template <typename T>
NV_RESULT ParseInteger(T* out, const char* text, size_t length, int base)
{
    static constexpr std::array<unsigned char, 37> kSafeDigits = SafeDigitTable<T>();
    T value = 0;
    NV_RESULT rc = NV_SUCCESS;
    if (base < 2 || base > 36 || !text) {
        rc = NV_EINVAL;
    } else {
        length = ResolveLength(text, length);
        if (length == 0) rc = NV_EINVAL;
    }
    if (rc != NV_SUCCESS) {
        if (out) *out = 0;
        return rc;
    }

    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    const unsigned ubase = static_cast<unsigned>(base);
    bool negative = false;
    // The sign is looked at only when the first character is no digit of the base. '-' is accepted
    // for signed types only, and the length test rejects a sign standing alone.
    if (DigitValue(*p) >= ubase) {
        bool signOk = *p == '+' || (*p == '-' && std::is_signed_v<T>);
        if (!signOk || length < 2) {
            if (out) *out = 0;
            return NV_EINVAL;
        }
        negative = *p == '-';
        ++p;
    }

    const T tbase = static_cast<T>(base);
    // Leading digits that cannot leave the range.
    const unsigned char* safeEnd = p + kSafeDigits[ubase] < end ? p + kSafeDigits[ubase] : end;
    // This loop stops at a non-digit without setting an error. The loop below then meets the same
    // character and reports NV_EILSEQ, so the error is decided in one place.
    while (p < safeEnd) {
        unsigned d = DigitValue(*p);
        if (d >= ubase) break;
        // Negative numbers are built downwards from zero, because the most negative value has no
        // positive counterpart in T. For int32_t, "-2147483648" reaches -214748364 after nine
        // digits, and the checked step then takes it to -2147483648 without overflow.
        value = negative ? static_cast<T>(value * tbase - static_cast<T>(d))
                         : static_cast<T>(value * tbase + static_cast<T>(d));
        ++p;
    }
    // The rest with a range test before each step.
    while (p < end) {
        unsigned d = DigitValue(*p);
        if (d >= ubase) {
            rc = NV_EILSEQ;
            break;
        }
        // The step is computed in next, so value still holds the last number that fitted when
        // NV_ERANGE is returned. For uint32_t in base 10, "4294967296" stores 429496729.
        T next;
        bool overflow = __builtin_mul_overflow(value, tbase, &next);
        if (!overflow)
            overflow = negative ? __builtin_sub_overflow(next, static_cast<T>(d), &next)
                                : __builtin_add_overflow(next, static_cast<T>(d), &next);
        if (overflow) {
            rc = NV_ERANGE;
            break;
        }
        value = next;
        ++p;
    }
    if (out) *out = value;
    return rc;
}

// Writes the digits lowest first and then reverses the string in place: 305 in base 10 is stored
// as "503" and turned into "305". The do loop runs at least once, so zero gives "0".
template <typename U>
NV_RESULT FormatUnsigned(char* buf, size_t size, U value, int base)
{
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (base < 2 || base > 36 || !buf) return NV_EINVAL;
    size_t n = 0;
    do {
        if (n + 1 >= size) return NV_ERANGE;  // no room for this digit and the terminator
        buf[n++] = kDigits[value % static_cast<U>(base)];
        value /= static_cast<U>(base);
    } while (value != 0);
    buf[n] = '\0';
    NV_StrReverse(buf);
    return NV_SUCCESS;
}

// Writes the minus sign itself and hands the magnitude to FormatUnsigned with the buffer moved on
// by one, so the reversal there cannot move the sign. A value of -5 needs a size of 3: sign, digit
// and terminator.
template <typename S>
NV_RESULT FormatSigned(char* buf, size_t size, S value, int base)
{
    using U = std::make_unsigned_t<S>;
    if (base < 2 || base > 36 || !buf || size < 2) return NV_EINVAL;
    if (value >= 0) return FormatUnsigned<U>(buf, size, static_cast<U>(value), base);
    buf[0] = '-';
    // Unsigned negation gives the magnitude of the most negative value too.
    return FormatUnsigned<U>(buf + 1, size - 1, static_cast<U>(0) - static_cast<U>(value), base);
}

inline int HexCaseFlags(unsigned flags, const char** digits)
{
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    // Asking for both cases is an error; asking for neither selects upper case.
    if ((flags & NV_HEX_UPPER) && (flags & NV_HEX_LOWER)) return NV_EINVAL;
    *digits = (flags & NV_HEX_LOWER) ? kLower : kUpper;
    return NV_SUCCESS;
}

// Value of a hexadecimal digit, or -1; lenient also takes any character whose low 4 bits are
// 10 to 15.
inline int HexValue(unsigned char c, bool lenient)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (lenient && (c & 0x0F) >= 10) return c & 0x0F;
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Copies and lengths

NV_RESULT NV_StrCopy(char* dst, size_t size, const char* src)
{
    if (size == 0 || !dst) return NV_EINVAL;
    if (!src) src = "";
    // strnlen reads at most size bytes, so a source longer than the buffer is not scanned to its
    // end. A result equal to size means that no room is left for the terminator: "abcdef" into 4
    // bytes becomes "abc" with NV_ERANGE.
    size_t len = strnlen(src, size);
    NV_RESULT rc = NV_SUCCESS;
    if (len >= size) {
        len = size - 1;
        rc = NV_ERANGE;
    }
    std::memmove(dst, src, len);
    dst[len] = '\0';
    return rc;
}

// Has no destination size: dst must hold the resolved length plus one byte for the terminator. An
// explicit length copies zero bytes inside the source like any others, and memmove allows the two
// ranges to overlap.
char* NV_StrCopyLen(char* dst, const char* src, size_t length)
{
    length = ResolveLength(src, length);
    std::memmove(dst, src, length);
    dst[length] = '\0';
    return dst;
}

// The copy comes from NV_MemMalloc and belongs to the caller, who must release it through the same
// allocator. Null comes back both for a null text and for a failed allocation.
char* NV_StrDup(const char* text)
{
    if (!text) return nullptr;
    size_t len = std::strlen(text);
    char* copy = static_cast<char*>(NV_MemMalloc(len + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, len + 1);
    return copy;
}

size_t NV_StrLenN(const char* text, size_t max)
{
    return text ? strnlen(text, max) : 0;
}

char* NV_StrReverse(char* text)
{
    if (!text) return text;
    size_t len = std::strlen(text);
    // j is one past the right-hand character, which keeps the unsigned index from wrapping on an
    // empty string. The middle character of an odd length stays where it is.
    for (size_t i = 0, j = len; i + 1 < j; ++i, --j) {
        char t = text[i];
        text[i] = text[j - 1];
        text[j - 1] = t;
    }
    return text;
}

char* NV_StrToLower(char* text)
{
    if (!text) return text;
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p) *p = FoldLower(*p);
    return text;
}

char* NV_StrToUpper(char* text)
{
    if (!text) return text;
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p) *p = FoldUpper(*p);
    return text;
}

// Trims in place and returns the same pointer, so a caller that owns the buffer can still free it
// by the result. A null trailing set reuses the leading one; a null leading set with a trailing
// set given trims the end only.
char* NV_StrTrim(char* text, const char* leading, const char* trailing)
{
    if (!text) return text;
    if (!trailing) trailing = leading;
    // A zero byte is never "in" a set (strchr would find the set's own terminator).
    auto inSet = [](const char* set, char c) { return set && c != '\0' && std::strchr(set, c); };
    size_t len = std::strlen(text);
    size_t start = 0;
    while (start < len && inSet(leading, text[start])) ++start;
    // The right-hand scan stops at start, so a text made up wholly of trimmed characters ends with
    // end == start and becomes empty.
    size_t end = len;
    while (end > start && inSet(trailing, text[end - 1])) --end;
    if (start > 0) std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return text;
}

// ---------------------------------------------------------------------------------------------
// Formatting

size_t NV_StrVFormat(char* buf, size_t size, const char* fmt, va_list ap)
{
    if (size == 0 || !buf) return 1;
    // The value returned for cut output. It is larger than size for every size, so callers
    // recognise truncation by a result of at least size; a 12-byte buffer gives 12 + 4 + 1 = 17.
    const size_t cut = size + size / 3 + 1;
    if (!fmt) {
        buf[0] = '\0';
        return 0;
    }
    int n = std::vsnprintf(buf, size, fmt, ap);
    if (n < 0) {
        // An output error (an unconvertible wide character): nothing usable was written.
        buf[0] = '\0';
        return cut;
    }
    // vsnprintf returns the length that the full text would have had. Equality already means a
    // cut: "abcd" in 4 bytes returns 4, but only "abc" and the terminator were stored.
    if (static_cast<size_t>(n) >= size) return cut;  // vsnprintf kept size-1 bytes + terminator
    return static_cast<size_t>(n);
}

size_t NV_StrFormat(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    size_t n = NV_StrVFormat(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

size_t NV_StrFormatAt(size_t pos, char* buf, size_t size, const char* fmt, ...)
{
    // Lets calls be chained by passing each result on as the next pos. Once one call overflows,
    // the later ones return the same marker and write nothing, so checking the last result is
    // enough.
    if (pos == NV_STR_FORMAT_OVERFLOW || pos >= size) return NV_STR_FORMAT_OVERFLOW;
    va_list ap;
    va_start(ap, fmt);
    size_t n = NV_StrVFormat(buf + pos, size - pos, fmt, ap);
    va_end(ap);
    // A cut result from NV_StrVFormat exceeds the room it was given, so this test catches it.
    // Otherwise pos + n is the index of the terminator, which the next call in the chain
    // overwrites.
    if (n >= size - pos) return NV_STR_FORMAT_OVERFLOW;
    return pos + n;
}

// ---------------------------------------------------------------------------------------------
// Comparisons and matching

int NV_StrCaseCompare(const char* a, const char* b)
{
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(b);
    for (;; ++pa, ++pb) {
        int ca = FoldLower(*pa), cb = FoldLower(*pb);
        // Reaching zero here with equal characters means that both strings ended together. If only
        // one ends, its zero differs from the other's character and the shorter string sorts
        // first.
        if (ca != cb || ca == 0) return ca - cb;
    }
}

int NV_StrCaseCompareMax(const char* a, const char* b, size_t n)
{
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        int ca = FoldLower(pa[i]), cb = FoldLower(pb[i]);
        if (ca != cb || ca == 0) return ca - cb;
    }
    return 0;
}

int NV_StrCaseCompareBytes(const void* a, const void* b, size_t n)
{
    const unsigned char* pa = static_cast<const unsigned char*>(a);
    const unsigned char* pb = static_cast<const unsigned char*>(b);
    // Unlike NV_StrCaseCompareMax, this does not stop at a zero byte; all n bytes take part, so
    // both ranges must be readable to that length.
    for (size_t i = 0; i < n; ++i) {
        int ca = FoldLower(pa[i]), cb = FoldLower(pb[i]);
        if (ca != cb) return ca - cb;
    }
    return 0;
}

int NV_StrCaseCompareLen(const void* a, size_t alen, const void* b, size_t blen)
{
    // Compares the common prefix first and lets the length decide only on a tie, so "ab" sorts
    // before "ABC". The result is reduced to -1, 0 or 1.
    int d = NV_StrCaseCompareBytes(a, b, alen < blen ? alen : blen);
    if (d != 0) return d < 0 ? -1 : 1;
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

int NV_MemCompareLen(const void* a, size_t alen, const void* b, size_t blen)
{
    size_t common = alen < blen ? alen : blen;
    // memcmp must not be given null pointers even for zero bytes, so the guard lets an empty range
    // be passed as null.
    if (common > 0) {
        int d = std::memcmp(a, b, common);
        if (d != 0) return d < 0 ? -1 : 1;
    }
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

int NV_StrMatchWildcard(const char* pattern, const char* text, int caseSensitive)
{
    if (!pattern || !text) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    // Backtracking to the last '*' only: a later '*' can absorb anything an earlier one could,
    // so this gives the same answers as trying every split, in time bounded by the product of
    // the lengths and without recursion.
    const unsigned char* starP = nullptr;
    const unsigned char* starT = nullptr;
    for (;;) {
        // A star is handled before the end-of-text test, so trailing stars are consumed and match
        // nothing. starP then marks the pattern after the star, and starT the text position where
        // that rest is being tried.
        if (*p == '*') {
            while (*p == '*') ++p;
            starP = p;
            starT = t;
            continue;
        }
        if (*t == '\0') {
            if (*p == '\0') return 1;
            // Backtracking cannot help here: letting the star take more characters would leave
            // even less text for the rest of the pattern.
            return 0;  // pattern left over that is not all '*' (handled above)
        }
        bool same = *p == '?' ||
                    (*p != '\0' && (caseSensitive ? *p == *t : FoldLower(*p) == FoldLower(*t)));
        if (same) {
            ++p;
            ++t;
            continue;
        }
        if (!starP) return 0;
        // Let the last '*' take one more character and retry from there.
        p = starP;
        // For "a*bc" against "abbc", the rest "bc" is first tried at "bbc" and fails on its second
        // character. starT moves on one, and "bc" then matches to the end.
        t = ++starT;
    }
}

// ---------------------------------------------------------------------------------------------
// Numbers

NV_RESULT NV_StrToInt32(int32_t* out, const char* text, size_t length, int base)
{
    return ParseInteger<int32_t>(out, text, length, base);
}

NV_RESULT NV_StrToUInt32(uint32_t* out, const char* text, size_t length, int base)
{
    return ParseInteger<uint32_t>(out, text, length, base);
}

NV_RESULT NV_StrToInt64(int64_t* out, const char* text, size_t length, int base)
{
    return ParseInteger<int64_t>(out, text, length, base);
}

int32_t NV_StrAtoI(const char* text)
{
    if (!text) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    int32_t value = 0;
    // The status is ignored on purpose of leniency: ParseInteger has stored the digits read before
    // any error, so "42px" gives 42 and a text without a number gives 0.
    NV_StrToInt32(&value, text, NV_STR_UNTIL_NUL, 10);
    return value;
}

int64_t NV_StrAtoI64(const char* text)
{
    if (!text) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    int64_t value = 0;
    NV_StrToInt64(&value, text, NV_STR_UNTIL_NUL, 10);
    return value;
}

int64_t NV_StrAtoI64N(const char* text, size_t length)
{
    int64_t value = 0;
    // Blanks are not skipped here, unlike in NV_StrAtoI64, so " 7" gives 0. A null text also gives
    // 0, through ParseInteger's argument check.
    NV_StrToInt64(&value, text, length, 10);
    return value;
}

NV_RESULT NV_StrFromUInt32(char* buf, size_t size, uint32_t value, int base)
{
    return FormatUnsigned<uint32_t>(buf, size, value, base);
}

NV_RESULT NV_StrFromUInt64(char* buf, size_t size, uint64_t value, int base)
{
    return FormatUnsigned<uint64_t>(buf, size, value, base);
}

NV_RESULT NV_StrFromInt32(char* buf, size_t size, int32_t value, int base)
{
    return FormatSigned<int32_t>(buf, size, value, base);
}

NV_RESULT NV_StrFromInt64(char* buf, size_t size, int64_t value, int base)
{
    return FormatSigned<int64_t>(buf, size, value, base);
}

// ---------------------------------------------------------------------------------------------
// Hexadecimal and nibbles

NV_RESULT NV_NibblesToHex(char* out, size_t outSize, const void* data, size_t nibbles, unsigned flags)
{
    const char* digits;
    if (HexCaseFlags(flags, &digits) != NV_SUCCESS) return NV_EINVAL;
    const bool odd = nibbles & 1;
    const bool right = flags & NV_HEX_RIGHT_ALIGN;
    // Alignment matters only for an odd count, where one byte supplies a single nibble. With the
    // bytes 0A BC and 3 nibbles, right alignment skips the first high nibble and gives "ABC"; the
    // default, left, skips the last low nibble and gives "0AB".
    if (odd && right && (flags & NV_HEX_LEFT_ALIGN)) return NV_EINVAL;
    const size_t terminator = (flags & NV_HEX_TERMINATE) ? 1 : 0;
    // The terminator is subtracted from outSize rather than added to nibbles, so a huge count
    // cannot wrap round and pass the test.
    if (!out || outSize < terminator || nibbles > outSize - terminator) return NV_ERANGE;
    if (nibbles > 0 && !data) return NV_EINVAL;

    const unsigned char* in = static_cast<const unsigned char*>(data);
    size_t n = 0;
    size_t remaining = nibbles;
    if (odd && right) {
        out[n++] = digits[*in++ & 0x0F];
        --remaining;
    }
    for (; remaining >= 2; remaining -= 2, ++in) {
        out[n++] = digits[*in >> 4];
        out[n++] = digits[*in & 0x0F];
    }
    if (remaining) out[n++] = digits[*in >> 4];
    if (terminator) out[n] = '\0';
    return NV_SUCCESS;
}

NV_RESULT NV_HexEncode(char* out, size_t outSize, const void* data, size_t count, unsigned flags)
{
    // Keeps count * 2 from wrapping. The doubled count is even, so the alignment flags have no
    // effect on this path.
    if (count > (SIZE_MAX >> 1)) return NV_ERANGE;
    return NV_NibblesToHex(out, outSize, data, count * 2, flags);
}

NV_RESULT NV_HexDecode(void* out, size_t outSize, const char* text, size_t length, unsigned flags,
                       unsigned pad)
{
    if (pad > 15) return NV_EINVAL;
    const bool right = flags & NV_HEX_RIGHT_ALIGN;
    if (right && (flags & NV_HEX_LEFT_ALIGN)) return NV_EINVAL;
    if (!text) return NV_EINVAL;
    length = ResolveLength(text, length);
    // An odd number of digits takes one more byte, whose free half is filled with pad. "ABC"
    // decodes to 0A BC when right-aligned with pad 0, and to AB CF when left-aligned with pad 15.
    const size_t needed = length / 2 + (length & 1);
    if (needed > outSize || (needed > 0 && !out)) return NV_ERANGE;

    const bool lenient = flags & NV_HEX_LENIENT;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = in + length;
    unsigned char* o = static_cast<unsigned char*>(out);
    if ((length & 1) && right) {
        int v = HexValue(*in++, lenient);
        if (v < 0) return NV_EINVAL;
        *o++ = static_cast<unsigned char>((pad << 4) | static_cast<unsigned>(v));
    }
    while (end - in >= 2) {
        // Digit by digit, so a terminator inside the given length is never read past.
        int hi = HexValue(in[0], lenient);
        // Digits are checked as they are decoded, so on this error the bytes before the bad pair
        // have already been written to out.
        if (hi < 0) return NV_EINVAL;
        int lo = HexValue(in[1], lenient);
        if (lo < 0) return NV_EINVAL;
        *o++ = static_cast<unsigned char>((hi << 4) | lo);
        in += 2;
    }
    if (in < end) {
        int v = HexValue(*in, lenient);
        if (v < 0) return NV_EINVAL;
        *o = static_cast<unsigned char>((static_cast<unsigned>(v) << 4) | pad);
    }
    return NV_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Byte order

int NV_StoreU16LE(void* dst, uint16_t value)
{
    // These functions work byte by byte with shifts, so the result does not depend on the host's
    // byte order and the pointer needs no alignment. They return the number of bytes handled,
    // which lets a caller advance its position.
    unsigned char* p = static_cast<unsigned char*>(dst);
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    return 2;
}

int NV_StoreU32LE(void* dst, uint32_t value)
{
    unsigned char* p = static_cast<unsigned char*>(dst);
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
    return 4;
}

int NV_StoreU32BE(void* dst, uint32_t value)
{
    unsigned char* p = static_cast<unsigned char*>(dst);
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
    return 4;
}

int NV_LoadU16LE(const void* src, uint16_t* value)
{
    const unsigned char* p = static_cast<const unsigned char*>(src);
    *value = static_cast<uint16_t>(p[0] | (p[1] << 8));
    return 2;
}

int NV_LoadU32LE(const void* src, uint32_t* value)
{
    const unsigned char* p = static_cast<const unsigned char*>(src);
    *value = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
             (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return 4;
}

int NV_LoadU32BE(const void* src, uint32_t* value)
{
    const unsigned char* p = static_cast<const unsigned char*>(src);
    *value = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
             (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
    return 4;
}

namespace {

// The value is widened to 64 bits, so one loop serves every width up to 8 bytes; the largest shift
// is then 56. Storing 0x11223344 in 4 bytes gives 44 33 22 11.
void StoreLE(void* dst, uint64_t value, int bytes)
{
    unsigned char* p = static_cast<unsigned char*>(dst);
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void StoreBE(void* dst, uint64_t value, int bytes)
{
    unsigned char* p = static_cast<unsigned char*>(dst);
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
}

uint64_t LoadLE(const void* src, int bytes)
{
    const unsigned char* p = static_cast<const unsigned char*>(src);
    uint64_t v = 0;
    // Starts at the most significant byte, which is last in memory, so each shift makes room for
    // the next lower one.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint64_t LoadBE(const void* src, int bytes)
{
    const unsigned char* p = static_cast<const unsigned char*>(src);
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

int NV_StoreU16BE(void* dst, uint16_t value) { StoreBE(dst, value, 2); return 2; }
// The signed forms first convert to the unsigned type of the same width, which keeps the bit
// pattern: -2 becomes 0xFFFE and is stored as FE FF.
int NV_StoreI16LE(void* dst, int16_t value) { StoreLE(dst, static_cast<uint16_t>(value), 2); return 2; }
int NV_StoreI16BE(void* dst, int16_t value) { StoreBE(dst, static_cast<uint16_t>(value), 2); return 2; }
int NV_StoreI32LE(void* dst, int32_t value) { StoreLE(dst, static_cast<uint32_t>(value), 4); return 4; }
int NV_StoreI32BE(void* dst, int32_t value) { StoreBE(dst, static_cast<uint32_t>(value), 4); return 4; }
int NV_StoreU64LE(void* dst, uint64_t value) { StoreLE(dst, value, 8); return 8; }
int NV_StoreU64BE(void* dst, uint64_t value) { StoreBE(dst, value, 8); return 8; }
int NV_StoreI64LE(void* dst, int64_t value) { StoreLE(dst, static_cast<uint64_t>(value), 8); return 8; }
int NV_StoreI64BE(void* dst, int64_t value) { StoreBE(dst, static_cast<uint64_t>(value), 8); return 8; }

int NV_LoadU16BE(const void* src, uint16_t* value) { *value = static_cast<uint16_t>(LoadBE(src, 2)); return 2; }
// The narrowing cast to the signed type restores the sign: FE FF loads as 0xFFFE and becomes -2.
// Without the 16-bit step the value would stay 65534.
int NV_LoadI16LE(const void* src, int16_t* value) { *value = static_cast<int16_t>(LoadLE(src, 2)); return 2; }
int NV_LoadI16BE(const void* src, int16_t* value) { *value = static_cast<int16_t>(LoadBE(src, 2)); return 2; }
int NV_LoadI32LE(const void* src, int32_t* value) { *value = static_cast<int32_t>(LoadLE(src, 4)); return 4; }
int NV_LoadI32BE(const void* src, int32_t* value) { *value = static_cast<int32_t>(LoadBE(src, 4)); return 4; }
int NV_LoadU64LE(const void* src, uint64_t* value) { *value = LoadLE(src, 8); return 8; }
int NV_LoadU64BE(const void* src, uint64_t* value) { *value = LoadBE(src, 8); return 8; }
int NV_LoadI64LE(const void* src, int64_t* value) { *value = static_cast<int64_t>(LoadLE(src, 8)); return 8; }
int NV_LoadI64BE(const void* src, int64_t* value) { *value = static_cast<int64_t>(LoadBE(src, 8)); return 8; }

// Copies as much as fits and cuts the rest without an error; a caller detects this by a result
// smaller than srcSize. With nothing to copy, neither pointer is touched.
size_t NV_BytesPut(void* dst, size_t dstSize, const void* src, size_t srcSize)
{
    size_t n = dstSize < srcSize ? dstSize : srcSize;
    if (n) memmove(dst, src, n);
    return n;
}

size_t NV_BytesGet(void* dst, size_t dstSize, const void* src, size_t srcSize)
{
    return NV_BytesPut(dst, dstSize, src, srcSize);
}

// The records must be in ascending order by compare, which gets the key first and a record second.
// Among equal records, whichever one the halving meets is returned, not necessarily the first.
const void* NV_BinarySearch(const void* key, const void* array, size_t count, size_t recordSize,
                            NV_COMPARE_FN compare)
{
    if (count == 0 || !array || recordSize == 0 || !compare) return nullptr;
    const char* first = static_cast<const char*>(array);
    // last points at the final record itself, not past it, so the subtraction needs the count of
    // zero ruled out above.
    const char* last = first + (count - 1) * recordSize;
    while (first < last) {
        size_t records = static_cast<size_t>(last - first) / recordSize;
        const char* middle = first + recordSize * (records / 2);
        int c = compare(key, middle);
        if (c == 0) return middle;
        // middle has been ruled out but stays as the upper bound; the loop still ends because
        // middle is below last whenever two or more records remain. Searching 10, 20, 30, 40 for
        // 25 narrows to the record 30, and the comparison after the loop rejects it.
        if (c < 0) last = middle;
        else first = middle + recordSize;
    }
    return first == last && compare(key, first) == 0 ? first : nullptr;
}
