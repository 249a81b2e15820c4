// Bounded strings, number conversion, wildcard matching, hex coding and byte order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nv_memory.h"
#include "nv_string.h"

namespace {

// Checks a C string library through tables of inputs, expected return codes and expected output,
// from bounded copies to byte-order helpers. Many tests fill the buffer with a marker first, '#'
// or 0xEE, so that a write beyond the allowed size or after a refusal becomes visible. Binary
// results are turned into uppercase hex text before they are compared, which keeps the tables
// readable. Conversions are tested in both directions, first against fixed values and then as
// round trips.
std::string Bytes(const unsigned char* p, size_t n)
{
    std::string s;
    char tmp[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(tmp, sizeof tmp, "%02X", p[i]);
        s += tmp;
    }
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Copies and lengths

TEST(StrCopy, CutsTerminatesAndReports)
{
    // The size counts the terminator, so 4 leaves room for three characters: "abcd" is cut to
    // "abc" and reported as NV_ERANGE, while "abc" fits exactly. Even a cut copy is terminated.
    struct Case { const char* src; size_t size; NV_RESULT rc; const char* expect; } cases[] = {
        {"abcdef", 4, NV_ERANGE, "abc"},
        {"abc", 4, NV_SUCCESS, "abc"},
        {"abcd", 4, NV_ERANGE, "abc"},
        {"", 1, NV_SUCCESS, ""},
        {"x", 1, NV_ERANGE, ""},
    };
    for (const auto& c : cases) {
        char buf[8];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(NV_StrCopy(buf, c.size, c.src), c.rc) << c.src << " into " << c.size;
        EXPECT_STREQ(buf, c.expect);
        // The byte right after the declared size must keep its marker, which works because the
        // real buffer is larger than each size in the table.
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer";
    }
}

TEST(StrCopy, SizeZeroWritesNothing)
{
    char buf[2] = {'#', '#'};
    // With size 0 there is no room even for a terminator, so this is an argument error and not a
    // cut.
    EXPECT_EQ(NV_StrCopy(buf, 0, "abc"), NV_EINVAL);
    EXPECT_EQ(buf[0], '#');
}

TEST(StrCopy, CopyLenTakesExactLengthOrWholeText)
{
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // This variant takes no buffer size: the caller must provide room for the given length plus
    // the terminator that it adds. It returns the destination, so calls can be nested in an
    // expression.
    EXPECT_EQ(NV_StrCopyLen(buf, "abcdef", 3), buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_STREQ(NV_StrCopyLen(buf, "wxyz", NV_STR_UNTIL_NUL), "wxyz");
}

TEST(StrCopy, DupIsARuntimeBlock)
{
    char* d = NV_StrDup("hello");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "hello");
    // Five characters and the terminator need at least 6 bytes. The caller owns the block and
    // gives it back with NV_MemFree.
    EXPECT_GE(NV_MemSize(d), 6u);
    NV_MemFree(d);
}

TEST(StrEdit, ReverseFoldTrimAndLength)
{
    // The edits work in place, so they need writable arrays and not literals. Odd, even and zero
    // lengths cover the points where the two ends of a reversal meet.
    char a[] = "abcde";
    EXPECT_STREQ(NV_StrReverse(a), "edcba");
    char b[] = "ab";
    EXPECT_STREQ(NV_StrReverse(b), "ba");
    char e[] = "";
    EXPECT_STREQ(NV_StrReverse(e), "");

    char m[] = "MiXeD 1-z";
    EXPECT_STREQ(NV_StrToLower(m), "mixed 1-z");
    EXPECT_STREQ(NV_StrToUpper(m), "MIXED 1-Z");

    // The count stops at the limit or at the terminator, whichever comes first.
    EXPECT_EQ(NV_StrLenN("abcdef", 4), 4u);
    EXPECT_EQ(NV_StrLenN("ab", 4), 2u);

    // Both arguments are sets of characters to strip. A null trailing set reuses the leading one,
    // an empty trailing set strips nothing at the end, and a null leading set strips nothing at
    // the start. In "-+-a-+" only '-' goes at the front, leaving "+-a-+", and then both signs go
    // at the end, leaving "+-a".
    struct Case { const char* text; const char* leading; const char* trailing; const char* expect; }
    cases[] = {
        {"  x y  ", " ", nullptr, "x y"},
        {"  x y  ", " ", "", "x y  "},
        {"  x y  ", nullptr, " ", "  x y"},
        {"  x y  ", nullptr, nullptr, "  x y  "},
        {"-+-a-+", "-", "+-", "+-a"},
        {"    ", " ", nullptr, ""},
        {"", " ", nullptr, ""},
    };
    for (const auto& c : cases) {
        char buf[16];
        std::strcpy(buf, c.text);
        EXPECT_STREQ(NV_StrTrim(buf, c.leading, c.trailing), c.expect) << "'" << c.text << "'";
    }
}

// ---------------------------------------------------------------------------------------------
// Formatting

TEST(StrFormat, CutReturnsMoreThanSizeMinusOne)
{
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // On a cut the result is size + size/3 + 1, which is always above size - 1, so one comparison
    // detects it. The text is still terminated within the size.
    EXPECT_EQ(NV_StrFormat(buf, 4, "%s", "abcdef"), 6u);  // 4 + 4/3 + 1
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], '#');

    EXPECT_EQ(NV_StrFormat(buf, 8, "%d-%s", 42, "x"), 4u);
    EXPECT_STREQ(buf, "42-x");
    // Exactly size-1 characters fit; size characters do not.
    EXPECT_EQ(NV_StrFormat(buf, 4, "abc"), 3u);
    EXPECT_EQ(NV_StrFormat(buf, 3, "abc"), 5u);  // 3 + 1 + 1
    EXPECT_STREQ(buf, "ab");

    buf[0] = '#';
    // The same formula gives 0 + 0 + 1 = 1 for size 0, and the buffer is not touched.
    EXPECT_EQ(NV_StrFormat(buf, 0, "abc"), 1u);
    EXPECT_EQ(buf[0], '#');
}

TEST(StrFormat, AppendChainNeedsOneTestAtTheEnd)
{
    char buf[10];
    // Each call takes the position returned by the one before. The text grows to 5 and then 9
    // characters, which together with the terminator fills the 10 bytes.
    size_t pos = NV_StrFormatAt(0, buf, sizeof buf, "%s", "12345");
    EXPECT_EQ(pos, 5u);
    pos = NV_StrFormatAt(pos, buf, sizeof buf, "%d", 6789);
    EXPECT_EQ(pos, 9u);
    EXPECT_STREQ(buf, "123456789");
    pos = NV_StrFormatAt(pos, buf, sizeof buf, "x");
    // At position 9 only the terminator fits, so one more character overflows.
    EXPECT_EQ(pos, size_t{NV_STR_FORMAT_OVERFLOW});
    EXPECT_EQ(buf[9], '\0');
    std::strcpy(buf, "unchanged");
    // A position that already signals overflow, or one equal to the size, makes the call leave the
    // buffer alone and return overflow again. That lets a whole chain run unchecked with a single
    // test of the final position.
    EXPECT_EQ(NV_StrFormatAt(pos, buf, sizeof buf, "y"), size_t{NV_STR_FORMAT_OVERFLOW});
    EXPECT_EQ(NV_StrFormatAt(10, buf, sizeof buf, "y"), size_t{NV_STR_FORMAT_OVERFLOW});
    EXPECT_STREQ(buf, "unchanged");
}

// ---------------------------------------------------------------------------------------------
// Comparisons and matching

TEST(StrCompare, CaseInsensitiveFamilies)
{
    // Only the sign of the result is checked for these functions, whereas the length-based ones
    // further down must return exactly -1, 0 or 1.
    EXPECT_EQ(NV_StrCaseCompare("Config.INI", "config.ini"), 0);
    EXPECT_LT(NV_StrCaseCompare("abc", "ABD"), 0);
    EXPECT_GT(NV_StrCaseCompare("abcd", "ABC"), 0);
    EXPECT_EQ(NV_StrCaseCompareMax("abcX", "ABCy", 3), 0);
    EXPECT_NE(NV_StrCaseCompareMax("abcX", "ABCy", 4), 0);
    EXPECT_EQ(NV_StrCaseCompareMax("ab", "AB", 10), 0);  // stops at the terminator

    // Exactly n bytes, not stopping at zero bytes.
    EXPECT_EQ(NV_StrCaseCompareBytes("a\0B", "A\0b", 3), 0);
    EXPECT_LT(NV_StrCaseCompareBytes("a\0B", "A\0c", 3), 0);
    EXPECT_EQ(NV_StrCaseCompareBytes("a\0B", "A\0c", 2), 0);

    // Length decides only when the common part is equal: "ABC" sorts before "abcd", but "abd"
    // sorts after "ABCD" because 'd' beats 'c' at the third character.
    struct Case { const char* a; size_t alen; const char* b; size_t blen; int expect; } cases[] = {
        {"ABC", 3, "abcd", 4, -1}, {"abcd", 4, "ABC", 3, 1}, {"ABC", 3, "abc", 3, 0},
        {"abd", 3, "ABCD", 4, 1},  {"", 0, "", 0, 0},        {"", 0, "a", 1, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NV_StrCaseCompareLen(c.a, c.alen, c.b, c.blen), c.expect) << c.a << " vs " << c.b;
}

TEST(StrCompare, MemCompareLenIsUnsignedAndShorterFirst)
{
    const unsigned char hi[] = {0x80}, lo[] = {0x7F};
    // Bytes compare as unsigned values, so 0x80 is greater than 0x7F. Read as signed char, it
    // would be negative and the order would turn round.
    EXPECT_EQ(NV_MemCompareLen(hi, 1, lo, 1), 1);
    EXPECT_EQ(NV_MemCompareLen(lo, 1, hi, 1), -1);
    EXPECT_EQ(NV_MemCompareLen("ab", 2, "abc", 3), -1);
    EXPECT_EQ(NV_MemCompareLen("abc", 3, "ab", 2), 1);
    EXPECT_EQ(NV_MemCompareLen("ab", 2, "ab", 2), 0);
    EXPECT_EQ(NV_MemCompareLen("Ab", 2, "ab", 2), -1);  // no case folding
}

TEST(StrMatchWildcard, Table)
{
    // '*' matches a run of characters, including an empty one, '?' matches exactly one, and the
    // pattern has to cover the whole text. The "*ab*cd" rows need backtracking: in "abcabcdcd" the
    // first "cd" is not at the end, so the last '*' must stretch on to the final one. With cs 0,
    // letter case is ignored.
    struct Case { const char* pattern; const char* text; int cs; int expect; } cases[] = {
        {"*.ini", "conf.INI", 1, 0},
        {"*.ini", "conf.INI", 0, 1},
        {"a?c", "ac", 1, 0},
        {"a?c", "abc", 1, 1},
        {"*", "", 1, 1},
        {"", "", 1, 1},
        {"", "a", 1, 0},
        {"?", "", 1, 0},
        {"**", "abc", 1, 1},
        {"a*", "a", 1, 1},
        {"*a", "bab", 1, 0},
        {"*a*b", "xaxxab", 1, 1},
        {"*ab*cd", "abcabcdcd", 1, 1},
        {"*ab*cd", "abcabcdc", 1, 0},
        {"LOG_*.???", "LOG_0131.dat", 1, 1},
        {"LOG_*.???", "LOG_0131.da", 1, 0},
        {"abc", "abcd", 1, 0},
        {"abcd", "abc", 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NV_StrMatchWildcard(c.pattern, c.text, c.cs), c.expect)
            << "'" << c.pattern << "' vs '" << c.text << "' cs " << c.cs;
}

TEST(StrMatchWildcard, ManyStarsDoNotExplode)
{
    // A pattern that makes naive recursive matching take exponential time.
    std::string pattern, text(200, 'a');
    // The 200 letters offer a vast number of ways to place the 30 "*a" pairs, and since the text
    // has no 'b' every one of them fails. A matcher that tries them all would not finish in
    // reasonable time.
    for (int i = 0; i < 30; ++i) pattern += "*a";
    pattern += "b";
    EXPECT_EQ(NV_StrMatchWildcard(pattern.c_str(), text.c_str(), 1), 0);
    EXPECT_EQ(NV_StrMatchWildcard(pattern.c_str(), (text + "b").c_str(), 1), 1);
}

// ---------------------------------------------------------------------------------------------
// Numbers

TEST(StrToNumber, Int32Table)
{
    // A failed conversion still stores what was read before the offending character. For
    // "2147483648" the last digit would exceed the range, so 214748364 remains with NV_ERANGE. An
    // invalid character after a sign or digit gives NV_EILSEQ, while one at the very start, an
    // empty text or a bare sign gives NV_EINVAL. Leading zeros do not count towards overflow, and
    // a length beyond the text stops at the terminator.
    struct Case { const char* text; size_t len; int base; int32_t value; NV_RESULT rc; } cases[] = {
        {"-2147483648", NV_STR_UNTIL_NUL, 10, INT32_MIN, NV_SUCCESS},
        {"2147483647", NV_STR_UNTIL_NUL, 10, INT32_MAX, NV_SUCCESS},
        {"2147483648", NV_STR_UNTIL_NUL, 10, 214748364, NV_ERANGE},
        {"-2147483649", NV_STR_UNTIL_NUL, 10, -214748364, NV_ERANGE},
        {"99999999999", NV_STR_UNTIL_NUL, 10, 999999999, NV_ERANGE},
        {"12x4", NV_STR_UNTIL_NUL, 10, 12, NV_EILSEQ},
        {"-", NV_STR_UNTIL_NUL, 10, 0, NV_EINVAL},
        {"+", NV_STR_UNTIL_NUL, 10, 0, NV_EINVAL},
        {"+7", NV_STR_UNTIL_NUL, 10, 7, NV_SUCCESS},
        {"-x", NV_STR_UNTIL_NUL, 10, 0, NV_EILSEQ},
        {"x1", NV_STR_UNTIL_NUL, 10, 0, NV_EINVAL},
        {"", NV_STR_UNTIL_NUL, 10, 0, NV_EINVAL},
        {"123", 0, 10, 0, NV_EINVAL},
        {"123", 2, 10, 12, NV_SUCCESS},
        {"-123", 0x80000000u, 10, -123, NV_SUCCESS},
        {" 1", NV_STR_UNTIL_NUL, 10, 0, NV_EINVAL},
        {"1 ", NV_STR_UNTIL_NUL, 10, 1, NV_EILSEQ},
        {"ff", NV_STR_UNTIL_NUL, 16, 255, NV_SUCCESS},
        {"-7FFFFFFF", NV_STR_UNTIL_NUL, 16, -0x7FFFFFFF, NV_SUCCESS},
        {"-80000000", NV_STR_UNTIL_NUL, 16, INT32_MIN, NV_SUCCESS},
        {"80000000", NV_STR_UNTIL_NUL, 16, 0x8000000, NV_ERANGE},
        {"102", NV_STR_UNTIL_NUL, 2, 2, NV_EILSEQ},  // '2' is not a digit in base 2
        {"zz", NV_STR_UNTIL_NUL, 36, 1295, NV_SUCCESS},
        {"1", NV_STR_UNTIL_NUL, 1, 0, NV_EINVAL},
        {"1", NV_STR_UNTIL_NUL, 37, 0, NV_EINVAL},
        {"00000000000000000000042", NV_STR_UNTIL_NUL, 10, 42, NV_SUCCESS},
    };
    for (const auto& c : cases) {
        // Starts from a value that no row expects, so the rows expecting 0 prove that the output
        // is written even on failure.
        int32_t v = 12345;
        EXPECT_EQ(NV_StrToInt32(&v, c.text, c.len, c.base), c.rc) << "'" << c.text << "' base " << c.base;
        EXPECT_EQ(v, c.value) << "'" << c.text << "' base " << c.base;
    }
}

TEST(StrToNumber, UnsignedAndSixtyFourBit)
{
    uint32_t u = 1;
    // An unsigned conversion rejects a minus sign outright instead of wrapping round to a large
    // value, but it does accept a plus sign.
    EXPECT_EQ(NV_StrToUInt32(&u, "-1", NV_STR_UNTIL_NUL, 10), NV_EINVAL);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(NV_StrToUInt32(&u, "4294967295", NV_STR_UNTIL_NUL, 10), NV_SUCCESS);
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(NV_StrToUInt32(&u, "4294967296", NV_STR_UNTIL_NUL, 10), NV_ERANGE);
    EXPECT_EQ(u, 429496729u);
    EXPECT_EQ(NV_StrToUInt32(&u, "+ffffffff", NV_STR_UNTIL_NUL, 16), NV_SUCCESS);
    EXPECT_EQ(u, 0xFFFFFFFFu);

    int64_t v = 1;
    EXPECT_EQ(NV_StrToInt64(&v, "-9223372036854775808", NV_STR_UNTIL_NUL, 10), NV_SUCCESS);
    EXPECT_EQ(v, INT64_MIN);
    EXPECT_EQ(NV_StrToInt64(&v, "9223372036854775807", NV_STR_UNTIL_NUL, 10), NV_SUCCESS);
    EXPECT_EQ(v, INT64_MAX);
    EXPECT_EQ(NV_StrToInt64(&v, "9223372036854775808", NV_STR_UNTIL_NUL, 10), NV_ERANGE);
    EXPECT_EQ(v, 922337203685477580);
    // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
    // valid here although the same value without the sign is out of range.
    EXPECT_EQ(NV_StrToInt64(&v, "-1000000000000000000000000000000000000000000000000000000000000000", NV_STR_UNTIL_NUL, 2),
              NV_SUCCESS);
    EXPECT_EQ(v, INT64_MIN);
}

TEST(StrToNumber, AtoIFamilies)
{
    // These variants return the value directly and have no way to report an error: text without
    // digits gives 0, and an overflow gives the digits read before it. Spaces and tabs at the
    // start are skipped, except in the variant that takes a length.
    EXPECT_EQ(NV_StrAtoI("  \t42abc"), 42);
    EXPECT_EQ(NV_StrAtoI("abc"), 0);
    EXPECT_EQ(NV_StrAtoI("99999999999"), 999999999);
    EXPECT_EQ(NV_StrAtoI(" -17"), -17);
    EXPECT_EQ(NV_StrAtoI64("\t 123456789012"), 123456789012);
    EXPECT_EQ(NV_StrAtoI64N("12345", 3), 123);
    EXPECT_EQ(NV_StrAtoI64N(" 12", 3), 0);  // no blank skipping
}

TEST(StrFromNumber, DigitsSignsAndRoom)
{
    char buf[80];
    // "-ff" and its terminator need exactly 4 bytes, so a size of 3 is out of range.
    EXPECT_EQ(NV_StrFromInt32(buf, 4, -255, 16), NV_SUCCESS);
    EXPECT_STREQ(buf, "-ff");
    EXPECT_EQ(NV_StrFromInt32(buf, 3, -255, 16), NV_ERANGE);
    EXPECT_EQ(NV_StrFromInt32(buf, 1, 5, 10), NV_EINVAL);
    EXPECT_EQ(NV_StrFromInt32(buf, sizeof buf, 5, 37), NV_EINVAL);
    EXPECT_EQ(NV_StrFromUInt32(buf, sizeof buf, 5, 1), NV_EINVAL);

    // The magnitude of INT64_MIN does not fit in an int64_t, so its digits can't come from simply
    // negating the value. A negative number is written as a sign and its magnitude, not in two's
    // complement: -5 becomes "-101" in base 2.
    struct Case { int64_t value; int base; const char* expect; } cases[] = {
        {0, 10, "0"},
        {INT32_MIN, 10, "-2147483648"},
        {INT64_MIN, 10, "-9223372036854775808"},
        {INT64_MIN, 16, "-8000000000000000"},
        {INT64_MAX, 36, "1y2p0ij32e8e7"},
        {-5, 2, "-101"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NV_StrFromInt64(buf, sizeof buf, c.value, c.base), NV_SUCCESS);
        EXPECT_STREQ(buf, c.expect);
    }
    EXPECT_EQ(NV_StrFromInt32(buf, sizeof buf, INT32_MIN, 16), NV_SUCCESS);
    EXPECT_STREQ(buf, "-80000000");
    EXPECT_EQ(NV_StrFromUInt64(buf, sizeof buf, UINT64_MAX, 2), NV_SUCCESS);
    // The largest unsigned value has 64 binary digits, so base 2 needs 65 bytes with the
    // terminator.
    EXPECT_EQ(std::string(buf), std::string(64, '1'));

    // The buffer must hold the digits and the terminator; never a byte more is written.
    char small[5];
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(NV_StrFromUInt32(small, 4, 1234, 10), NV_ERANGE);
    // Four digits leave no room for the terminator in 4 bytes. The marker in the fifth byte proves
    // that the refusal did not write past the size given.
    EXPECT_EQ(small[4], '#');
    EXPECT_EQ(NV_StrFromUInt32(small, 5, 1234, 10), NV_SUCCESS);
    EXPECT_STREQ(small, "1234");
    EXPECT_EQ(NV_StrFromUInt32(small, 0, 0, 10), NV_ERANGE);
}

TEST(StrNumber, RoundTripEveryBase)
{
    // 35 and -36 sit on either side of the largest single digit in base 36, "z" and "-10". The
    // longest text is INT64_MIN in base 2, with a sign, 64 digits and a terminator making 66
    // bytes, so 80 are enough.
    const int64_t values[] = {0, 1, -1, 35, -36, 123456789, INT64_MAX, INT64_MIN, -987654321012LL};
    for (int base = 2; base <= 36; ++base) {
        for (int64_t v : values) {
            char buf[80];
            ASSERT_EQ(NV_StrFromInt64(buf, sizeof buf, v, base), NV_SUCCESS);
            int64_t back = 0;
            EXPECT_EQ(NV_StrToInt64(&back, buf, NV_STR_UNTIL_NUL, base), NV_SUCCESS) << buf;
            EXPECT_EQ(back, v) << buf << " base " << base;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Hexadecimal and nibbles

TEST(Hex, EncodeCaseTerminatorAndRoom)
{
    const unsigned char data[] = {0x0A, 0xBC};
    char out[8];
    // Two bytes need four digits plus the terminator, hence 5. Digits are uppercase unless
    // NV_HEX_LOWER is given, and asking for both cases at once is an error.
    EXPECT_EQ(NV_HexEncode(out, 5, data, 2, NV_HEX_TERMINATE), NV_SUCCESS);
    EXPECT_STREQ(out, "0ABC");
    EXPECT_EQ(NV_HexEncode(out, 5, data, 2, NV_HEX_LOWER | NV_HEX_TERMINATE), NV_SUCCESS);
    EXPECT_STREQ(out, "0abc");
    EXPECT_EQ(NV_HexEncode(out, sizeof out, data, 2, NV_HEX_UPPER | NV_HEX_LOWER), NV_EINVAL);

    std::memset(out, '#', sizeof out);
    EXPECT_EQ(NV_HexEncode(out, 4, data, 2, NV_HEX_TERMINATE), NV_ERANGE);
    EXPECT_EQ(out[0], '#') << "nothing is written when the output is too small";
    EXPECT_EQ(NV_HexEncode(out, 4, data, 2, 0), NV_SUCCESS);  // no terminator wanted
    // Without the terminator flag the four digits fill the size exactly, and the fifth byte still
    // shows its marker.
    EXPECT_EQ(std::string(out, 5), "0ABC#");
    // Both alignments matter only for odd nibble counts.
    EXPECT_EQ(NV_HexEncode(out, 4, data, 2, NV_HEX_LEFT_ALIGN | NV_HEX_RIGHT_ALIGN), NV_SUCCESS);
}

TEST(Hex, NibblesAlignment)
{
    const unsigned char one[] = {0x12};
    const unsigned char three[] = {0x12, 0x34};
    char out[8];
    // With an odd count, one nibble of the data is left out. Left alignment, the default, starts
    // at the high nibble of the first byte, so three nibbles of 12 34 give "123"; right alignment
    // ends at the last low nibble and gives "234". Asking for both is refused for an odd count.
    struct Case { const unsigned char* data; size_t nibbles; unsigned flags; NV_RESULT rc; const char* expect; }
    cases[] = {
        {one, 1, NV_HEX_TERMINATE, NV_SUCCESS, "1"},
        {one, 1, NV_HEX_TERMINATE | NV_HEX_LEFT_ALIGN, NV_SUCCESS, "1"},
        {one, 1, NV_HEX_TERMINATE | NV_HEX_RIGHT_ALIGN, NV_SUCCESS, "2"},
        {three, 3, NV_HEX_TERMINATE, NV_SUCCESS, "123"},
        {three, 3, NV_HEX_TERMINATE | NV_HEX_RIGHT_ALIGN, NV_SUCCESS, "234"},
        {three, 3, NV_HEX_TERMINATE | NV_HEX_RIGHT_ALIGN | NV_HEX_LEFT_ALIGN, NV_EINVAL, nullptr},
        {three, 0, NV_HEX_TERMINATE, NV_SUCCESS, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NV_NibblesToHex(out, sizeof out, c.data, c.nibbles, c.flags), c.rc)
            << c.nibbles << " flags " << c.flags;
        if (c.expect) {
            EXPECT_STREQ(out, c.expect);
        }
    }
}

TEST(Hex, DecodeTable)
{
    // With an odd number of digits, pad supplies the missing nibble: at the end for left alignment
    // (ABC becomes AB CF) and at the front for right alignment (FA BC). It must itself fit in a
    // nibble, so 16 is refused. In lenient mode ':', '=' and '?' (0x3A, 0x3D, 0x3F) decode to
    // their low nibble, A, D and F. Unlike encoding, both alignments together are refused even for
    // an even count.
    struct Case { const char* text; size_t len; unsigned flags; unsigned pad; NV_RESULT rc; const char* bytes; }
    cases[] = {
        {"ABC", NV_STR_UNTIL_NUL, 0, 0xF, NV_SUCCESS, "ABCF"},
        {"ABC", NV_STR_UNTIL_NUL, NV_HEX_LEFT_ALIGN, 0xF, NV_SUCCESS, "ABCF"},
        {"ABC", NV_STR_UNTIL_NUL, NV_HEX_RIGHT_ALIGN, 0xF, NV_SUCCESS, "FABC"},
        {"abc", NV_STR_UNTIL_NUL, NV_HEX_RIGHT_ALIGN, 0x0, NV_SUCCESS, "0ABC"},
        {"0a1B", NV_STR_UNTIL_NUL, 0, 0, NV_SUCCESS, "0A1B"},
        {"0a1B", 3, 0, 0, NV_SUCCESS, "0A10"},
        {"", NV_STR_UNTIL_NUL, 0, 0, NV_SUCCESS, ""},
        {"1:", NV_STR_UNTIL_NUL, 0, 0, NV_EINVAL, nullptr},
        {"1:", NV_STR_UNTIL_NUL, NV_HEX_LENIENT, 0, NV_SUCCESS, "1A"},
        {"?=", NV_STR_UNTIL_NUL, NV_HEX_LENIENT, 0, NV_SUCCESS, "FD"},
        {"1g", NV_STR_UNTIL_NUL, NV_HEX_LENIENT, 0, NV_EINVAL, nullptr},  // 'g' is 0x67
        {"ABC", NV_STR_UNTIL_NUL, 0, 16, NV_EINVAL, nullptr},
        {"AB", NV_STR_UNTIL_NUL, NV_HEX_LEFT_ALIGN | NV_HEX_RIGHT_ALIGN, 0, NV_EINVAL, nullptr},
    };
    for (const auto& c : cases) {
        unsigned char out[8];
        EXPECT_EQ(NV_HexDecode(out, sizeof out, c.text, c.len, c.flags, c.pad), c.rc)
            << "'" << c.text << "' flags " << c.flags;
        // Rows that expect an error carry no bytes, because the output is not defined by the table
        // there.
        if (c.bytes) {
            EXPECT_EQ(Bytes(out, std::strlen(c.bytes) / 2), c.bytes) << c.text;
        }
    }
}

TEST(Hex, DecodeRoomAndPartialOutput)
{
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Three digits round up to two bytes. The room is checked before decoding starts, so the
    // marker survives the refusal.
    EXPECT_EQ(NV_HexDecode(out, 1, "ABC", NV_STR_UNTIL_NUL, 0, 0), NV_ERANGE);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(NV_HexDecode(out, 2, "ABC", NV_STR_UNTIL_NUL, 0, 0), NV_SUCCESS);
    // A bad digit stops the decode; bytes already written stay written.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(NV_HexDecode(out, sizeof out, "12x4", NV_STR_UNTIL_NUL, 0, 0), NV_EINVAL);
    EXPECT_EQ(Bytes(out, 2), "12EE");
    // An explicit length that reaches a terminator stops at it as a bad digit.
    EXPECT_EQ(NV_HexDecode(out, sizeof out, "12", 4, 0, 0), NV_EINVAL);
}

TEST(Hex, EncodeDecodeRoundTrip)
{
    std::vector<unsigned char> data(256);
    // Covers each possible byte value once, so both digits of a pair run through all 16 symbols.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
    std::vector<char> text(data.size() * 2 + 1);
    // The terminator is needed here because the decode below finds the end of the text by itself.
    ASSERT_EQ(NV_HexEncode(text.data(), text.size(), data.data(), data.size(), NV_HEX_TERMINATE), NV_SUCCESS);
    std::vector<unsigned char> back(data.size());
    ASSERT_EQ(NV_HexDecode(back.data(), back.size(), text.data(), NV_STR_UNTIL_NUL, 0, 0), NV_SUCCESS);
    EXPECT_EQ(back, data);
}

// ---------------------------------------------------------------------------------------------
// Byte order

TEST(ByteOrder, StoresAndLoads)
{
    unsigned char b[4];
    // The store and load helpers return the number of bytes they handled, 2 or 4. Comparing the
    // bytes in memory, and not just loading them back, is what proves the order: a matching pair
    // with the same mistake would still round trip.
    EXPECT_EQ(NV_StoreU16LE(b, 0x1234), 2);
    EXPECT_EQ(Bytes(b, 2), "3412");
    EXPECT_EQ(NV_StoreU32LE(b, 0x12345678), 4);
    EXPECT_EQ(Bytes(b, 4), "78563412");
    uint32_t v32 = 0;
    EXPECT_EQ(NV_LoadU32LE(b, &v32), 4);
    EXPECT_EQ(v32, 0x12345678u);
    EXPECT_EQ(NV_StoreU32BE(b, 0x89ABCDEF), 4);
    EXPECT_EQ(Bytes(b, 4), "89ABCDEF");
    EXPECT_EQ(NV_LoadU32BE(b, &v32), 4);
    EXPECT_EQ(v32, 0x89ABCDEFu);
    uint16_t v16 = 0;
    // Both bytes have the top bit set, so a load that went through signed char would spread the
    // sign of 0xFE into the upper half instead of giving 0x80FE.
    const unsigned char le[] = {0xFE, 0x80};
    EXPECT_EQ(NV_LoadU16LE(le, &v16), 2);
    EXPECT_EQ(v16, 0x80FE);
}
