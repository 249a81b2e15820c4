// Auxiliary routines: request fields, track 2, BCD and digit conversions, amounts, text helpers,
// dates, EMV fall-back options and configuration-line digests.
#include <gtest/gtest.h>
#include "nv_bytes.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "aux_routines.h"
#include "framework_test_support.h"
#include "nv_crypto.h"

namespace {

// A POS request: 30-byte header (length of the variable part at 28-29), then the texts.
std::vector<char> Request(const std::vector<std::string>& texts, int claimedLength = -1)
{
    // The header is filled with a non-zero letter, so only bytes 28 and 29 carry meaning and no
    // header byte can pass for a terminator.
    std::vector<char> msg(kPosHeaderSize, 'H');
    for (const auto& t : texts) {
        msg.insert(msg.end(), t.begin(), t.end());
        msg.push_back('\0');
    }
    // A claimedLength of -1 writes the true length of the texts, terminators included. Zero or
    // more writes that number instead, so a test can make the length word disagree with the
    // buffer.
    const size_t variable = claimedLength >= 0 ? size_t(claimedLength) : msg.size() - kPosHeaderSize;
    // The length goes in low byte first: 2000 is 0x07D0, so byte 28 holds 0xD0 and byte 29 holds
    // 0x07.
    msg[28] = char(variable & 0xFF);
    msg[29] = char(variable >> 8);
    return msg;
}


}  // namespace

TEST(FindRequestField, FindsTagWithoutRegardToCaseAndSkipsShorterTexts)
{
    // "DPI" is shorter than the tag and must be passed over without a match. The lower-case text
    // comes before the upper-case one, so a search that minded case would return 9999.
    auto msg = Request({"TRN:10", "DPI", "dpin:1234", "DPIN:9999"});
    const char* v = FindRequestField(msg.data(), msg.size(), "DPIN:", 0);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "1234");
    EXPECT_EQ(FindRequestField(msg.data(), msg.size(), "CARD:", 0), nullptr);
    // A start behind the first dpin finds the second.
    const size_t second = size_t(v - msg.data()) + 5;
    // The texts start at offset 30, which puts the first value at 46. Five more bytes pass "1234"
    // and its terminator and reach 51, the first byte of "DPIN:9999". The start offset counts from
    // the beginning of the message, header included.
    const char* w = SearchRequestField(msg.data(), msg.size(), "DPIN:", second);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, "9999");
}

TEST(FindRequestField, StaysInsideTheMessageAndTheBuffer)
{
    // The length word ends the walk: a field behind it is not seen.
    auto msg = Request({"A:1", "DPIN:1"}, 4);
    // Length 4 covers exactly "A:1" and its terminator, bytes 30 to 33. The DPIN text starts at
    // 34, inside the buffer but behind the claimed end.
    EXPECT_EQ(FindRequestField(msg.data(), msg.size(), "DPIN:", 0), nullptr);
    // A length word larger than the buffer, and a last text without terminator, are read only as
    // far as the buffer goes (exact-size heap copy, so a sanitizer build sees any over-read).
    auto big = Request({"A:1"}, 2000);
    // The buffer now ends in the first four characters of the five-character tag, so a comparison
    // that ignored the buffer size would go on to read one byte too far.
    big.insert(big.end(), {'D', 'P', 'I', 'N'});
    std::vector<char> exact(big);
    EXPECT_EQ(FindRequestField(exact.data(), exact.size(), "DPIN:", 0), nullptr);
    // With a size of 10 even the length word at 28-29 lies outside the buffer, so the result has
    // to be null without reading it.
    EXPECT_EQ(FindRequestField(exact.data(), 10, "DPIN:", 0), nullptr);
}

TEST(PanFromTrack2, CopiesTheCardNumber)
{
    // A leading ';' is skipped and '=' ends the number with result 1. Every other ending gives 0:
    // the 19-digit limit, a character such as 0x04, or the end of the text. The literal with \x04
    // is split because a hex escape would otherwise swallow the digits behind it.
    struct Case { const char* track; const char* pan; int atEquals; } cases[] = {
        {";4761739001010119=25121011234567890", "4761739001010119", 1},
        {"4761739001010119=2512", "4761739001010119", 1},
        {"1234567890123456789012345", "1234567890123456789", 0},
        {"476173900101\x04" "0119", "476173900101", 0},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        // Room for the longest number, 19 digits, and its terminator.
        char out[20];
        EXPECT_EQ(PanFromTrack2(c.track, out), c.atEquals) << c.track;
        EXPECT_STREQ(out, c.pan);
    }
}

TEST(Numbers, AtoiNReadsTheFirstCharacters)
{
    // Leading spaces and a minus sign are accepted, and reading stops at the first other
    // character, at the terminator or after n characters. The eleven-digit text yields its first
    // ten digits, 1234567890, while 9999999999 does not fit in int32_t and yields 0. Text without
    // digits also gives 0.
    struct Case { const char* text; size_t n; int32_t value; } cases[] = {
        {"12345", 3, 123}, {"  -42x", 6, -42}, {"12345678901", 11, 1234567890},
        {"abc", 3, 0},     {"9999999999", 10, 0}, {"7", 5, 7},
    };
    for (const auto& c : cases) EXPECT_EQ(AtoiN(c.text, c.n), c.value) << c.text << " " << c.n;
}

TEST(Numbers, BcdConversions)
{
    uint8_t b[8];
    // Five characters fill two and a half bytes. The free low half of the third byte is set to F,
    // so "1234F" ends in FF.
    ASSERT_EQ(AsciiToBcd(b, "1234F", 5), NV_SUCCESS);
    EXPECT_EQ(nvtest::HexOf(b, 3, true), "1234FF");
    ASSERT_EQ(AsciiToBcd(b, "4761=25", 7), NV_SUCCESS);  // '=' counts as D
    EXPECT_EQ(nvtest::HexOf(b, 4, true), "4761D25F");
    // G is neither a hex digit nor the separator, so the whole conversion is refused.
    EXPECT_EQ(AsciiToBcd(b, "12G4", 4), NV_EINVAL);

    // The result is the number of bytes written, not digits: five digits take three bytes, the
    // last one padded with F.
    EXPECT_EQ(DigitsToBcd(b, "12345", 5), 3u);
    EXPECT_EQ(nvtest::HexOf(b, 3, true), "12345F");

    char s[17];
    // A closing F half-byte is padding and is left out of both text and count: 12 3F gives three
    // characters. Other half-bytes above 9 are kept as letters, as 12 AB shows below.
    const uint8_t odd[] = {0x12, 0x3F};
    EXPECT_EQ(BcdToDigits(s, odd, 2), 3u);
    EXPECT_STREQ(s, "123");
    const uint8_t even[] = {0x12, 0xAB};
    EXPECT_EQ(BcdToDigits(s, even, 2), 4u);
    EXPECT_STREQ(s, "12AB");
    // Filling with 'x' makes a stray terminator visible: the fifth character must still be 'x'
    // after four have been written.
    std::memset(s, 'x', sizeof s);
    BcdToAscii(s, even, 2);
    EXPECT_EQ(std::string(s, 5), "12ABx");  // no terminator
}

TEST(Numbers, ZeroPaddingAndLeadingZeros)
{
    char out[8] = {};
    FormatZeroPadded(out, 5, 42);
    EXPECT_STREQ(out, "00042");
    // Cleared again because "34" is shorter than the "00042" before it. The string comparison then
    // finds a zero behind the two digits whether or not the routine writes one.
    std::memset(out, 0, sizeof out);
    // A number too wide for the field loses its leading digits: 1234 in two places becomes 34.
    FormatZeroPadded(out, 2, 1234);
    EXPECT_STREQ(out, "34");
    EXPECT_EQ(CountLeadingZeros("00120", 5), 2u);
    // The count stops at the given length, here 2 of 3 zeros. In the next check it stops at the
    // terminator, although 5 characters were allowed.
    EXPECT_EQ(CountLeadingZeros("000", 2), 2u);
    EXPECT_EQ(CountLeadingZeros("0", 5), 1u);
    StripLeadingZeros("000120", out, 6);
    EXPECT_STREQ(out, "120");
    // An input of nothing but zeros becomes the empty string, not "0", so a caller that needs a
    // digit must add it.
    StripLeadingZeros("0000", out, 4);
    EXPECT_STREQ(out, "");
    // The length limits the characters read, not those written: the first four are "0012", which
    // leaves "12".
    StripLeadingZeros("00123", out, 4);
    EXPECT_STREQ(out, "12");
}

TEST(FormatAmount, WorkedExamples)
{
    // The last two digits are the decimals, and dots group the rest in threes from the right.
    // Leading zeros are dropped, but at least "0,00" remains, so "5" gives "0,05". Reading stops
    // at the first character that is not a digit: "12x34" counts as 12.
    struct Case { std::string digits; const char* text; } cases[] = {
        {"0000123456", "1.234,56"}, {"123456", "1.234,56"},  {"1234567", "12.345,67"},
        {"123", "1,23"},            {"12", "0,12"},          {"5", "0,05"},
        {"", "0,00"},               {"0000", "0,00"},        {"100000", "1.000,00"},
        {"123456789012", "1.234.567.890,12"},                {"12x34", "0,12"},
    };
    for (const auto& c : cases) {
        char out[kFormatAmountOutSize];
        EXPECT_EQ(FormatAmount(c.digits.c_str(), out, sizeof out), NV_SUCCESS) << c.digits;
        EXPECT_STREQ(out, c.text) << c.digits;
    }
}

TEST(FormatAmount, LongestInputFitsAndLongerIsRefused)
{
    char out[kFormatAmountOutSize];
    std::string nines(kFormatAmountMaxDigits, '9');
    ASSERT_EQ(FormatAmount(nines.c_str(), out, sizeof out), NV_SUCCESS);
    // 29 whole digits need 9 dots, since (29 - 1) / 3 is 9, and the comma with two decimals adds
    // 3: 41 characters before the terminator.
    EXPECT_EQ(std::strlen(out), 29u + 9u + 3u);
    // One digit too many is refused, yet the output becomes "0,00". A caller that ignores the
    // result would therefore show a zero amount.
    EXPECT_EQ(FormatAmount((nines + "9").c_str(), out, sizeof out), NV_EINVAL);
    EXPECT_STREQ(out, "0,00");
    // "1.234,56" needs 9 bytes with its terminator. In 6 bytes the output is left empty rather
    // than cut, since a shortened amount would still read as a valid one.
    char small[6];
    EXPECT_EQ(FormatAmount("123456", small, sizeof small), NV_ERANGE);
    EXPECT_STREQ(small, "");
}

TEST(TextHelpers, ReplaceAll)
{
    // The cases cover results that grow, shrink or keep their length. An empty search text changes
    // nothing, and replacing everything with nothing leaves an empty string.
    struct Case { const char* text; const char* find; const char* repl; const char* result; } cases[] = {
        {"a-b-c", "-", "--", "a--b--c"},
        {"aa", "a", "aa", "aaaa"},        // the replacement holds the searched text: no loop
        {"a--b--", "--", "+", "a+b+"},
        {"abc", "", "x", "abc"},
        {"abc", "b", "b", "abc"},
        {"abc", "x", "yy", "abc"},
        {"xxx", "x", "", ""},
    };
    for (const auto& c : cases) {
        char buf[32];
        // The routine edits in place, so each case works on a copy with room to grow.
        std::strcpy(buf, c.text);
        EXPECT_EQ(ReplaceAll(buf, sizeof buf, c.find, c.repl), NV_SUCCESS) << c.text;
        EXPECT_STREQ(buf, c.result) << c.text << " " << c.find << " " << c.repl;
    }
    // A result that would not fit changes nothing: "a-b" becomes 5 characters plus terminator.
    char exact[6] = "a-b";
    EXPECT_EQ(ReplaceAll(exact, 5, "-", "---"), NV_ERANGE);
    EXPECT_STREQ(exact, "a-b");
    // Size 6 is the exact fit: five characters and the terminator in the last byte.
    EXPECT_EQ(ReplaceAll(exact, 6, "-", "---"), NV_SUCCESS);
    EXPECT_STREQ(exact, "a---b");
}

TEST(TextHelpers, NextTokenWalksTheText)
{
    const char* text = "a;bb;;c";
    const char* cursor = text;
    char out[8];
    std::vector<std::string> parts;
    while (NextToken(&cursor, ";", out, sizeof out)) parts.push_back(out);
    // Two separators in a row enclose an empty token, which is returned like the others. An empty
    // output therefore does not mean the end; only the return value 0 does.
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "bb", "", "c"}));
    EXPECT_STREQ(out, "");

    // The separator is matched as a whole string, not as a set of characters: "::" is passed in
    // one step and the cursor lands on "value".
    cursor = "key::value";
    ASSERT_EQ(NextToken(&cursor, "::", out, sizeof out), 1);
    EXPECT_STREQ(out, "key");
    EXPECT_STREQ(cursor, "value");

    cursor = "abcdefghijk;z";
    // Four bytes hold three characters and the terminator, so the token is cut to "abc". The
    // cursor still moves behind the whole token, and the cut part does not turn up as the next
    // one.
    ASSERT_EQ(NextToken(&cursor, ";", out, 4), 1);
    EXPECT_STREQ(out, "abc");
    EXPECT_STREQ(cursor, "z");

    const char* none = nullptr;
    // A null cursor ends the walk at once. So does an empty separator, although there is still
    // text to read.
    EXPECT_EQ(NextToken(&none, ";", out, sizeof out), 0);
    cursor = "a;b";
    EXPECT_EQ(NextToken(&cursor, "", out, sizeof out), 0);
}

TEST(TextHelpers, PaddingTrimAndBinRanges)
{
    char out[16];
    std::memset(out, 0, sizeof out);
    PadLeft(out, 5, "12", kOwnLength, '0');
    EXPECT_STREQ(out, "00012");
    // A text longer than the field keeps its first characters, unlike FormatZeroPadded, which
    // keeps the last. Exactly four characters are compared, so the check does not rely on a
    // terminator.
    PadLeft(out, 4, "123456", kOwnLength, '0');
    EXPECT_EQ(std::string(out, 4), "1234");
    std::memset(out, 0, sizeof out);
    // The explicit length 2 takes only "ab" from the source, and the other two places are filled.
    PadRight(out, 4, "abcdef", 2, ' ');
    EXPECT_STREQ(out, "ab  ");
    std::memset(out, 'x', sizeof out);
    // Here the width includes the terminator: 5 bytes hold "ab", two dots and the zero. The 'x'
    // filling beforehand proves that the zero is written.
    PadRightTerminated(out, 5, "ab", kOwnLength, '.');
    EXPECT_STREQ(out, "ab..");

    char t[] = "  mid dle  ";
    EXPECT_STREQ(TrimSpaces(t), "mid dle");
    EXPECT_EQ(AllCharsEqual("0000", 4, '0'), 1);
    EXPECT_EQ(AllCharsEqual("0010", 4, '0'), 0);

    char low[7] = {}, high[7] = {};
    // Both ends are brought to six digits, the lower with 0 and the upper with 9, so 4761 to 4762
    // covers 476100 to 476299. Ends longer than six digits are cut, as the second call shows.
    BinRangeBounds(low, high, 6, "4761", "4762");
    EXPECT_STREQ(low, "476100");
    EXPECT_STREQ(high, "476299");
    BinRangeBounds(low, high, 6, "47617390", "4");
    EXPECT_STREQ(low, "476173");
    EXPECT_STREQ(high, "499999");

    LogText lt;
    std::string longText(500, 'q');
    FormatLogText(lt, "%s", longText.c_str());
    // The 500 characters are cut to what the fixed buffer holds, with the last byte kept for the
    // terminator.
    EXPECT_EQ(std::strlen(lt.text), kLogTextSize - 1);
}

TEST(Dates, MmddToTmAroundTheTurnOfTheYear)
{
    // The year comes from the reference date. On 15 June 2024, "0615" and "0301" stay in 2024,
    // while "0701" is still ahead and falls in 2023. On 31 December "0101" belongs to the next
    // year instead. Bad input gives NV_EINVAL and eight zeros.
    struct Case { int refYear, refMonth, refDay; const char* mmdd; NV_RESULT rc; const char* date; } cases[] = {
        {2023, 12, 31, "0101", NV_SUCCESS, "20240101"},
        {2024, 1, 1, "1231", NV_SUCCESS, "20231231"},
        {2024, 6, 15, "0615", NV_SUCCESS, "20240615"},
        {2024, 6, 15, "0301", NV_SUCCESS, "20240301"},
        {2024, 6, 15, "0701", NV_SUCCESS, "20230701"},
        {2024, 6, 15, "1301", NV_EINVAL, "00000000"},
        {2024, 6, 15, "0132", NV_EINVAL, "00000000"},
        {2024, 6, 15, "0000", NV_EINVAL, "00000000"},
        {2024, 6, 15, "06a5", NV_EINVAL, "00000000"},
        {2024, 6, 15, "061", NV_EINVAL, "00000000"},
    };
    for (const auto& c : cases) {
        struct tm ref = {};
        // struct tm counts years from 1900 and months from 0, hence the two subtractions.
        ref.tm_year = c.refYear - 1900;
        ref.tm_mon = c.refMonth - 1;
        ref.tm_mday = c.refDay;
        char out[9];
        EXPECT_EQ(MmddToYyyymmdd(out, c.mmdd, &ref), c.rc) << c.mmdd;
        EXPECT_STREQ(out, c.date) << c.mmdd;
    }
}

TEST(Dates, ParseYyyymmddTakesOnlyRealDates)
{
    // Exactly eight digits are needed, and the day must exist: 29 February passes in 2024 but not
    // in 2023. "2024O229" has the letter O in place of a zero.
    struct Case { const char* text; int ok; } cases[] = {
        {"20240229", 1}, {"20230229", 0}, {"20231131", 0}, {"20231130", 1},
        {"2024022", 0},  {"202402290", 0}, {"2024O229", 0}, {"20241301", 0},
    };
    for (const auto& c : cases) {
        struct tm tm = {};
        EXPECT_EQ(ParseYyyymmdd(c.text, &tm), c.ok) << c.text;
        if (c.ok) {
            char back[16];
            // Printing the date back shows that the year and month were stored with the offsets
            // struct tm expects.
            strftime(back, sizeof back, "%Y%m%d", &tm);
            EXPECT_STREQ(back, c.text);
        }
    }
}

TEST(Dates, TodayBasedHelpers)
{
    // Taken around the calls, so that a midnight in between still gives one of the two.
    char before[16], after[16];
    // Formats the current local date into a buffer of 16 bytes, the size of before and after.
    auto today = [](char* b, const char* fmt) {
        // The clock the routines read (time() may run a tick behind it across a midnight).
        struct timespec ts = {};
        clock_gettime(CLOCK_REALTIME, &ts);
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        strftime(b, 16, fmt, &tm);
    };
    char out[9];
    today(before, "%d%m%y");
    TodayPlusDays(0, out);
    today(after, "%d%m%y");
    EXPECT_TRUE(std::string(out) == before || std::string(out) == after) << out;

    char mmdd[5];
    today(before, "%Y%m%d");
    FormatTodayMmdd(mmdd);
    // Today itself does not count as past, so its month and day get the current year, not the
    // next.
    ASSERT_EQ(MmddToFutureYyyymmdd(out, mmdd), NV_SUCCESS);
    today(after, "%Y%m%d");
    EXPECT_TRUE(std::string(out) == before || std::string(out) == after) << out;
    // 31 December is never behind today, 1 January only on 1 January.
    ASSERT_EQ(MmddToFutureYyyymmdd(out, "1231"), NV_SUCCESS);
    EXPECT_EQ(std::string(out).substr(0, 4), std::string(before).substr(0, 4));
    // Only days of the calendar get a year: anything else is refused, the output left empty.
    for (const char* bad : {"123", "0000", "1301", "0001", "0132", "0431", "0230", "AB12", "12 1", "    "}) {
        // The eight X and their terminator fill the output, so a refused call that left it
        // untouched would be noticed.
        std::memcpy(out, "XXXXXXXX", 9);
        EXPECT_EQ(MmddToFutureYyyymmdd(out, bad), NV_EINVAL) << bad;
        EXPECT_STREQ(out, "") << bad;
    }
    EXPECT_EQ(TimeDiff(100, 40), 60);
}

TEST(LineDigest, PlainLinesAndReducedCopies)
{
    // Computes the expected digest directly with the MD5 routines over the first n bytes,
    // independent of the line routine under test.
    auto md5 = [](const std::string& s, size_t n) {
        NV_MD5 c;
        uint8_t d[16];
        NV_Md5Init(&c);
        NV_Md5Update(&c, s.data(), n);
        NV_Md5Final(d, &c);
        return nvtest::HexOf(d, 16, true);
    };
    uint8_t acc[kLineHashSize];
    char hex[65];
    // HashConfigLine folds into what the array already holds, so it has to be cleared before the
    // first line.
    ClearLineHash(acc);
    HashConfigLine(acc, "abc", 0);
    DigestToHex(acc, hex);
    // Bytes 0-15 hold the digest of the full line. With kind 0 bytes 16-31 are not touched, which
    // gives the 32 zeros at the end.
    EXPECT_EQ(std::string(hex), md5("abc", 3) + std::string(32, '0'));
    HashConfigLine(acc, "abc", 0);  // XOR: the same line twice cancels out
    DigestToHex(acc, hex);
    EXPECT_EQ(std::string(hex), std::string(64, '0'));

    // Kind 1, "03" at 60-61: positions 6-7, 62-125 and 156-163 do not count in bytes 16-31.
    std::string a(200, 'A');
    a[60] = '0';
    a[61] = '3';
    std::string b = a;
    // One change in each of the three spans that are left out, so a span that was missed would
    // show in the second half.
    b[6] = 'x';
    b[100] = 'y';
    b[160] = 'z';
    uint8_t accA[kLineHashSize], accB[kLineHashSize];
    ClearLineHash(accA);
    ClearLineHash(accB);
    HashConfigLine(accA, a.c_str(), 1);
    HashConfigLine(accB, b.c_str(), 1);
    // The first half covers the line as it stands and must differ; only the second half ignores
    // these positions.
    EXPECT_NE(nvtest::HexOf(accA, 16, true), nvtest::HexOf(accB, 16, true));
    EXPECT_EQ(nvtest::HexOf(accA + 16, 16, true), nvtest::HexOf(accB + 16, 16, true));
    // Rebuilds the reduced copy by hand. The left-out positions become the character '0' and are
    // not removed, so the length stays 200.
    std::string reduced = a;
    reduced.replace(6, 2, 2, '0');
    reduced.replace(62, 64, 64, '0');
    reduced.replace(156, 8, 8, '0');
    EXPECT_EQ(nvtest::HexOf(accA + 16, 16, true), md5(reduced, reduced.size()));
    std::string c = a;
    c[10] = 'w';  // a position that counts
    uint8_t accC[kLineHashSize];
    ClearLineHash(accC);
    HashConfigLine(accC, c.c_str(), 1);
    EXPECT_NE(nvtest::HexOf(accA + 16, 16, true), nvtest::HexOf(accC + 16, 16, true));

    // Not "03", or shorter than 62, or another kind: bytes 16-31 stay zero.
    for (auto [line, kind] : {std::pair<std::string, int>{std::string(200, 'A'), 1}, {a.substr(0, 61), 1}, {a, 2}}) {
        // Cleared for each case, as a digest left from the previous one would be mixed in.
        ClearLineHash(acc);
        HashConfigLine(acc, line.c_str(), kind);
        EXPECT_EQ(nvtest::HexOf(acc + 16, 16, true), std::string(32, '0'));
    }
    // A line longer than 314 characters is digested over its first 314 in the reduced copy.
    std::string longLine = a + std::string(200, 'B');
    ClearLineHash(acc);
    HashConfigLine(acc, longLine.c_str(), 1);
    // The cut to 314 leaves all three spans whole, the last ending at 163, so they are masked as
    // in a shorter line.
    std::string longReduced = longLine.substr(0, 314);
    longReduced.replace(6, 2, 2, '0');
    longReduced.replace(62, 64, 64, '0');
    longReduced.replace(156, 8, 8, '0');
    EXPECT_EQ(nvtest::HexOf(acc + 16, 16, true), md5(longReduced, 314));
}

// The layout-L0502 folding: whole lines up to 1023 characters, the masked copy over the same
// length; a copy shorter than the masked spans is masked only where it reaches.
TEST(LineDigest, L0502RuleFoldsUpTo1023Characters)
{
    auto md5 = [](const std::string& s) {
        NV_MD5 c;
        uint8_t d[16];
        NV_Md5Init(&c);
        NV_Md5Update(&c, s.data(), s.size());
        NV_Md5Final(d, &c);
        return nvtest::HexOf(d, 16, true);
    };
    // The spans are half-open, and the size check cuts them to the line: with 100 characters the
    // second span ends at 99 and the third is not reached.
    auto reduced = [](std::string s) {
        for (auto [from, to] : {std::pair<size_t, size_t>{6, 8}, {62, 126}, {156, 164}})
            for (size_t i = from; i < to && i < s.size(); ++i) s[i] = '0';
        return s;
    };
    // The running alphabet makes neighbouring characters differ, so a shifted span or a wrong cut
    // changes the digest. "03" goes to 60-61 only when the line reaches that far.
    auto marked = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += char('a' + i % 26);
        if (n >= 62) s.replace(60, 2, "03");
        return s;
    };
    const std::string zero(32, '0');
    struct Case {
        const char* what;
        std::string line;
        int kind;
        std::string low, high;  // expected digests of bytes 0-15 and 16-31
    } cases[] = {
        {"40 characters, kind 1", std::string(40, 'Q'), 1, md5(std::string(40, 'Q')), zero},
        {"400 with 03", marked(400), 1, md5(marked(400)), md5(reduced(marked(400)))},
        {"400 with 03, kind 2", marked(400), 2, md5(marked(400)), zero},
        {"100 with 03: the second span cut", marked(100), 1, md5(marked(100)), md5(reduced(marked(100)))},
        {"62 with 03", marked(62), 1, md5(marked(62)), md5(reduced(marked(62)))},
        {"1500", marked(1500), 1, md5(marked(1500).substr(0, 1023)),
         md5(reduced(marked(1500).substr(0, 1023)))},
    };
    for (const Case& c : cases) {
        // Adds the case name to a failure message, as two digests alone would not tell which line
        // failed.
        SCOPED_TRACE(c.what);
        uint8_t acc[kLineHashSize];
        ClearLineHash(acc);
        // The rule is passed in explicitly. With 1500 characters both halves stop at 1023; with 62
        // only positions 6-7 are masked, since the second span would begin right behind the end.
        HashConfigLineBy(kLineHashRuleL0502, acc, c.line.c_str(), c.kind);
        EXPECT_EQ(nvtest::HexOf(acc, 16, true), c.low);
        EXPECT_EQ(nvtest::HexOf(acc + 16, 16, true), c.high);
    }
    // The same 400-character line under the layout-L0503 rule: the copy stops at 314.
    uint8_t acc[kLineHashSize];
    ClearLineHash(acc);
    HashConfigLineBy(kLineHashRuleL0503, acc, marked(400).c_str(), 1);
    // The same line gives a different second half under each rule: all 400 characters count under
    // L0502, only 314 here. Digests made under different rules cannot be compared.
    EXPECT_EQ(nvtest::HexOf(acc + 16, 16, true), md5(reduced(marked(400).substr(0, 314))));
}

TEST(EmvOptions, AppendFallbackField)
{
    // The result is the number of characters added, including a ';' put behind a non-empty list
    // that lacks one. "FALL:0;" follows only when fall-back is off. With size 8, "A:1" leaves room
    // for four characters and the field is cut to ";FAL"; with size 4 nothing is added.
    struct Case { const char* list; int fallbackOff; size_t size; const char* result; size_t added; } cases[] = {
        {"A:1", 1, 32, "A:1;FALL:0;", 8},
        {"A:1;", 1, 32, "A:1;FALL:0;", 7},
        {"", 1, 32, "FALL:0;", 7},
        {"A:1", 0, 32, "A:1;", 1},
        {"", 0, 32, "", 0},
        {"A:1", 1, 8, "A:1;FAL", 4},
        {"A:1", 1, 4, "A:1", 0},
    };
    for (const auto& c : cases) {
        char list[32];
        std::strcpy(list, c.list);
        EmvFallbackOptions o{0, c.fallbackOff};
        // The size passed is that of the case, not the real 32 bytes, so the small limits can be
        // tried without a small array.
        EXPECT_EQ(AppendFallbackField(o, list, c.size), c.added) << c.list << " " << c.size;
        EXPECT_STREQ(list, c.result);
    }
}

// GoogleTest does not let TEST and TEST_F share a suite name, so the tests that need files get a
// fixture of their own.
class EmvOptionsFiles : public fwtest::InstallTree {};

TEST_F(EmvOptionsFiles, CompanyFileThenCompanySectionThenGlobal)
{
    EmvFallbackOptions o;
    // No files at all: both off.
    ASSERT_EQ(LoadEmvFallbackOptions("EMP00001", &o), NV_SUCCESS);
    EXPECT_EQ(o.discardAidsDisabled, 0);
    EXPECT_EQ(o.fallbackDisabled, 0);

    WriteConfig("config/confemv.ini",
                "[Geral]\nDesabilitaDescarteAids=0\nDesabilitaFallback=1\n[EMP00001]\nDesabilitaDescarteAids=2\n");
    // The company's section wins over [Geral] for the AID switch, and its value 2 is reported as
    // 1.
    ASSERT_EQ(LoadEmvFallbackOptions("EMP00001", &o), NV_SUCCESS);
    EXPECT_EQ(o.discardAidsDisabled, 1);  // the company's section of the global file
    EXPECT_EQ(o.fallbackDisabled, 1);     // global [Geral]
    // Without a company code only [Geral] is read, so the AID switch falls back to 0.
    ASSERT_EQ(LoadEmvFallbackOptions(nullptr, &o), NV_SUCCESS);
    EXPECT_EQ(o.discardAidsDisabled, 0);
    EXPECT_EQ(o.fallbackDisabled, 1);

    // The fall-back switch has no company section in the global file: only the company's own
    // file or the global [Geral] give it.
    WriteConfig("config/confemv.ini", "[Geral]\nDesabilitaFallback=0\n[EMP00001]\nDesabilitaFallback=1\n");
    ASSERT_EQ(LoadEmvFallbackOptions("EMP00001", &o), NV_SUCCESS);
    EXPECT_EQ(o.fallbackDisabled, 0);

    // The company's own file lies in a directory named after the code and holds its switches under
    // [Geral], not under a section with the code.
    WriteConfig("config/empresas/EMP00001/confemv.ini", "[Geral]\nDesabilitaDescarteAids=0\nDesabilitaFallback=0\n");
    ASSERT_EQ(LoadEmvFallbackOptions("EMP00001", &o), NV_SUCCESS);
    EXPECT_EQ(o.discardAidsDisabled, 0);
    EXPECT_EQ(o.fallbackDisabled, 0);
}

TEST_F(EmvOptionsFiles, CompanyCodeThatWouldChangeThePathIsRefused)
{
    // Both options start at 1, so the zeros below prove that a refused call resets them and does
    // not leave old values behind.
    EmvFallbackOptions o{1, 1};
    // The code becomes part of a path below config/empresas, where "../" would lead out of that
    // directory.
    EXPECT_EQ(LoadEmvFallbackOptions("../../et", &o), NV_EINVAL);
    EXPECT_EQ(o.discardAidsDisabled, 0);
    EXPECT_EQ(o.fallbackDisabled, 0);
    EXPECT_EQ(LoadEmvFallbackOptions("EMP00001", nullptr), NV_EINVAL);
}

TEST_F(EmvOptionsFiles, FileSizeAndForcedRemoval)
{
    fwtest::WriteFile("f.bin", std::string(1000, 'x'));
    EXPECT_EQ(FileSizeOf("f.bin"), 1000u);
    // A missing file is reported as 0xFFFFFFFF, which a caller must rule out before using the
    // result as a length.
    EXPECT_EQ(FileSizeOf("missing"), 0xFFFFFFFFu);
    // Takes away write permission, so that the removal has to succeed on a read-only file.
    ASSERT_EQ(chmod("f.bin", 0400), 0);
    EXPECT_EQ(ForceRemoveFile("f.bin"), NV_SUCCESS);
    EXPECT_FALSE(fwtest::Exists("f.bin"));
    // Removing a file that is already gone returns NV_ENOENT and does not count as success.
    EXPECT_EQ(ForceRemoveFile("f.bin"), NV_ENOENT);
}
