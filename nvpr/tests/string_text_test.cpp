// The string unit's text helpers (EBCDIC, accents, affixes, tokenizers, print target, fields,
// digits, XOR copy, digest mask) and the complete byte-order family with the binary search.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "nv_crypto.h"
#include "nv_memory.h"
#include "nv_runtime_thread.h"
#include "nv_string.h"
#include "nv_thread_local.h"

namespace {

// Copies a heap string into a std::string and gives the original back through NV_MemFree, so an
// expectation can use the result directly without leaking. A null comes out as "<null>", which
// keeps it apart from an empty string in a comparison.
std::string Owned(char* text)
{
    std::string s = text ? text : "<null>";
    NV_MemFree(text);
    return s;
}

}  // namespace

TEST(Ebcdic, TranslationBothWays)
{
    // The two arrays pair up byte by byte. '!' and '|' both become the blank 0x40, 0x0A passes
    // through unchanged, and of the two high bytes 0x80 turns into a blank while 0x9F has a code
    // of its own.
    unsigned char a[] = {'A', '1', ' ', '!', '|', '\\', 0x0A, 0x80, 0x9F, 'z', '['};
    const unsigned char e[] = {0xC1, 0xF1, 0x40, 0x40, 0x40, 0x6A, 0x0A, 0x40, 0x86, 0xA9, 0x4A};
    // Translation is done in place and the return value points at the last byte translated, not
    // one past it. That is why a length of 0, which has no last byte, gives null further down.
    EXPECT_EQ(NV_AsciiToEbcdic(a, sizeof a), a + sizeof a - 1);
    EXPECT_EQ(std::memcmp(a, e, sizeof e), 0);

    // The way back is not a full inverse: 0x4F, 0xBB and 0xE0 all end as blanks, and the backslash
    // comes from 0x6A, the same code the forward table gives it.
    unsigned char b[] = {0xC1, 0xF1, 0x40, 0x4F, 0xBB, 0xE0, 0x6A, 0x05, 0xFF, 0x4A, 0xA9};
    const unsigned char back[] = {'A', '1', ' ', ' ', ' ', ' ', '\\', 0x05, ' ', '[', 'z'};
    EXPECT_EQ(NV_EbcdicToAscii(b, sizeof b), b + sizeof b - 1);
    EXPECT_EQ(std::memcmp(b, back, sizeof back), 0);
    EXPECT_EQ(NV_AsciiToEbcdic(a, 0), nullptr);

    // Every printable character but the three exceptions goes there and back unchanged.
    for (int c = 0x20; c <= 0x7E; ++c) {
        if (c == '!' || c == '|') continue;
        unsigned char x = static_cast<unsigned char>(c);
        NV_AsciiToEbcdic(&x, 1);
        NV_EbcdicToAscii(&x, 1);
        EXPECT_EQ(x, c) << c;
    }
}

TEST(Ebcdic, AccentsFoldAndOtherBytesBecomeBlanks)
{
    // Folding works in place and keeps the length. The first five bytes turn into the plain
    // letters "ACenu"; 0xC5, 0xDF, 0xFF and 0x01 each become one blank, which makes the four
    // blanks before "Ok".
    char text[] = "\xC0\xC7\xE9\xF1\xFC\xC5\xDF\xFF\x01Ok";
    // The result is the first character after folding, so an empty text gives 0.
    EXPECT_EQ(NV_FoldAccents(text), 'A');
    EXPECT_STREQ(text, "ACenu    Ok");
    char empty[] = "";
    EXPECT_EQ(NV_FoldAccents(empty), 0);

    // The limit counts characters without the terminator, so 7 is the largest that fits these 8
    // bytes. Copying ends at the first unprintable byte: 0x01 stops it after "abc", and the result
    // points at the terminator.
    char out[8];
    EXPECT_EQ(NV_CopyPrintable("abc\x01z", out, 7), out + 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(NV_CopyPrintable("abcdef", out, 4), out + 4);
    EXPECT_STREQ(out, "abcd");
}

TEST(Affixes, StripAndWith)
{
    // In every row the expected "with" text is prefix + stripped + suffix, so an affix that is
    // already there is not doubled. "[abc" lacks only its suffix and gains just that. For "abab"
    // the two affixes need 3 + 3 characters of 4, so nothing is left between them and the result
    // is "aba" + "bab".
    struct Case {
        const char *text, *prefix, *suffix, *stripped, *with;
    } cases[] = {
        {"[abc]", "[", "]", "abc", "[abc]"},
        {"abc", "[", "]", "abc", "[abc]"},
        {"[abc", "[", "]", "abc", "[abc]"},
        {"abc.ini", "", ".ini", "abc", "abc.ini"},  // an empty prefix never matches
        {"abab", "aba", "bab", "", "ababab"},       // overlapping affixes: empty middle
        {"", "<", ">", "", "<>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Owned(NV_StrStripAffixes(c.text, c.prefix, c.suffix)), c.stripped) << c.text;
        EXPECT_EQ(Owned(NV_StrWithAffixes(c.text, c.prefix, c.suffix)), c.with) << c.text;
    }
    // A null text stays null instead of turning into an empty string.
    EXPECT_EQ(NV_StrStripAffixes(nullptr, "a", "b"), nullptr);
}

TEST(Tokens, ReentrantAndPerThreadTokenizers)
{
    // Runs of delimiters count as one, so no empty token comes out between "a" and "b". After "b"
    // only delimiters are left: the call gives null and clears the saved position, and asking
    // again with that null position still gives null.
    char text[] = ",,a;,b,;";
    char* pos = nullptr;
    EXPECT_STREQ(NV_StrTokenR(text, ",;", &pos), "a");
    EXPECT_STREQ(NV_StrTokenR(nullptr, ",;", &pos), "b");
    EXPECT_EQ(NV_StrTokenR(nullptr, ",;", &pos), nullptr);
    EXPECT_EQ(pos, nullptr);
    EXPECT_EQ(NV_StrTokenR(nullptr, ",;", &pos), nullptr);

    // This text is left half read on purpose: "y" is still pending while the other thread runs a
    // tokenizer of its own.
    char last[] = "x y";
    EXPECT_STREQ(NV_StrToken(last, " "), "x");
    // Another thread's tokenizer does not disturb this one's.
    NV_RuntimeInit();
    {
        nvtest::RuntimeThread other([] {
            char mine[] = "p q";
            EXPECT_STREQ(NV_StrToken(mine, " "), "p");
            EXPECT_STREQ(NV_StrToken(nullptr, " "), "q");
        });
    }
    EXPECT_STREQ(NV_StrToken(nullptr, " "), "y");
    EXPECT_EQ(NV_StrToken(nullptr, " "), nullptr);
}

TEST(Tokens, CutTokenOverlayAndCopyUntil)
{
    // Leading delimiters are skipped and the token moves to out, while the rest stays in text with
    // its delimiter in front: "::um:dois" gives "um" and leaves ":dois". The next call can
    // therefore be made on the same buffer.
    char text[] = "::um:dois";
    char out[16];
    CutToken(text, ':', out);
    EXPECT_STREQ(out, "um");
    EXPECT_STREQ(text, ":dois");
    CutToken(text, ':', out);
    EXPECT_STREQ(out, "dois");
    EXPECT_STREQ(text, "");
    // With nothing left to cut, out is not written, not even emptied. A caller that loops has to
    // look at text to see the end.
    std::strcpy(out, "keep");
    CutToken(text, ':', out);
    EXPECT_STREQ(out, "keep");

    char target[] = "12345";
    // A '?' leaves the target's character alone and anything else overwrites it, so positions 2
    // and 4 keep their digits.
    OverlayWildcard(target, "a?c?e", 5);
    EXPECT_STREQ(target, "a2c4e");

    char part[6];
    // The result is how far the source was read, delimiter included, not how much was copied: 5 +
    // 1 here and 1 + 2 for "a=>b". Without a delimiter it is the whole length, so "semfim" gives 6
    // although only five characters and the terminator fit in part.
    EXPECT_EQ(NV_CopyUntil("chave=valor", part, sizeof part, "="), 6u);
    EXPECT_STREQ(part, "chave");
    EXPECT_EQ(NV_CopyUntil("semfim", part, sizeof part, "="), 6u);
    EXPECT_STREQ(part, "semfi");
    EXPECT_EQ(NV_CopyUntil("a=>b", part, sizeof part, "=>"), 3u);
    EXPECT_STREQ(part, "a");
    EXPECT_EQ(NV_CopyUntil("abc", part, sizeof part, ""), 3u);

    const char hay[] = "abcabd";
    // Both lengths are passed in, haystack first. The match at offset 3 comes after a partial one
    // at 0 that fails on its third byte. A needle longer than the haystack gives null.
    EXPECT_EQ(NV_MemSearch(hay, "abd", 6, 3), hay + 3);
    EXPECT_EQ(NV_MemSearch(hay, "abx", 6, 3), nullptr);
    EXPECT_EQ(NV_MemSearch(hay, "abcabdz", 6, 7), nullptr);
}

TEST(Tokens, PrintTargetWithAndWithoutAPerThreadRecord)
{
    char buf[16];
    // Registers the buffer that the next NV_StrPrintTo on this thread formats into. That print
    // returns the length written and uses the registration up.
    ASSERT_EQ(NV_StrPrintTarget(buf, sizeof buf), NV_SUCCESS);
    EXPECT_EQ(NV_StrPrintTo("%s-%d", "n", 7), 3u);
    EXPECT_STREQ(buf, "n-7");
    // Taken and cleared: a second print has no target.
    EXPECT_EQ(NV_StrPrintTo("x"), 0u);
    EXPECT_STREQ(buf, "n-7");

    // Threads without a record share the process-wide slot, one pair at a time.
    NV_RuntimeInit();
    struct PoolBack {  // the used-up pool is free again for the tests after this one
        ~PoolBack() { NV_ThreadLocalResetPoolForTest(); }
    } poolBack;
    while (NV_ThreadLocalPoolUsed() < NV_THREAD_LOCAL_POOL) std::thread([] { NV_StrToken(nullptr, " "); }).join();
    // Each thread writes only its own element and the elements are read after the joins, so they
    // need no lock. An element stays empty unless a print went wrong.
    std::string results[4];
    std::thread threads[4];
    for (int i = 0; i < 4; ++i)
        threads[i] = std::thread([i, &results] {
            for (int k = 0; k < 200; ++k) {
                // If two register-and-print pairs could interleave, one thread's text would land
                // in another's buffer. The number in "t%d" would show whose it was.
                char mine[16];
                NV_StrPrintTarget(mine, sizeof mine);
                NV_StrPrintTo("t%d", i);
                if (std::string(mine) != "t" + std::to_string(i)) results[i] = mine;
            }
            EXPECT_EQ(NV_StrToken(nullptr, " "), nullptr);  // no record, no tokenizer
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "");
}

TEST(XorCopy, SizesAndRoundTrip)
{
    const char input[] = "segredo";
    unsigned char out[16];
    unsigned char back[16];
    // The length 0x7FFFFFFF means "measure the text", which takes 7 characters plus the
    // terminator, 8 bytes in all. Applying the same XOR again to those 8 bytes restores the input.
    EXPECT_EQ(NV_MemXorCopy(out, sizeof out, input, 0x7FFFFFFF), NV_SUCCESS);  // with the NUL
    EXPECT_EQ(NV_MemXorCopy(back, sizeof back, out, 8), NV_SUCCESS);
    EXPECT_EQ(std::memcmp(back, input, 8), 0);
    EXPECT_NE(std::memcmp(out, input, 8), 0);

    // A destination that is too small still receives what fits before the error is returned. The
    // check on small[2] needs out to hold the first result, so it must come before the calls below
    // that use out again.
    unsigned char small[3] = {0, 0, 0};
    EXPECT_EQ(NV_MemXorCopy(small, sizeof small, input, 7), NV_ENOBUFS);
    EXPECT_EQ(small[2], out[2]);
    // One above the measuring length is refused outright. A null destination counts as a buffer
    // too small, while a null source is accepted.
    EXPECT_EQ(NV_MemXorCopy(out, sizeof out, input, 0x80000000u), NV_EINVAL);
    EXPECT_EQ(NV_MemXorCopy(nullptr, 10, input, 3), NV_ENOBUFS);
    EXPECT_EQ(NV_MemXorCopy(out, sizeof out, nullptr, 3), NV_SUCCESS);
}

TEST(Fields, HexTrimAndZeros)
{
    // Room for the 64 digits of a 32-byte key and the terminator. Both conversions return a
    // pointer to that terminator.
    char hex[70];
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(NV_BinToHex(hex, bytes, 3), hex + 6);
    EXPECT_STREQ(hex, "00AB7F");
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(NV_BinToHex32(hex, key), hex + 64);
    EXPECT_EQ(std::string(hex, 4), "0001");

    char t1[] = "  a b  ";
    EXPECT_STREQ(NV_TrimSpaces(t1), "a b");
    char t2[] = "  a b  ";
    EXPECT_STREQ(NV_TrimRightSpaces(t2), "  a b");

    char digits[8];
    // The count goes in as the number of digits to read and comes out as the number kept, 5 and
    // then 3. The comparison uses that length and does not rely on a terminator.
    size_t n = 5;
    NV_SkipLeadingZeros("00120", digits, &n);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(digits, 3), "120");
    std::strcpy(digits, "keep");
    n = 3;
    // All zeros leave a count of 0 and the output buffer untouched, so the caller must go by the
    // count and not by the buffer.
    NV_SkipLeadingZeros("000", digits, &n);
    EXPECT_EQ(n, 0u);
    EXPECT_STREQ(digits, "keep");
}

TEST(Fields, ZeroPaddedAndPaddedFields)
{
    // The text is trimmed and then filled with zeros on the left. One that is too long keeps its
    // last characters, "1234567" in 4 giving "4567". A width of 40 is capped, so its expected
    // field is shorter than asked for.
    struct Zero {
        const char* text;
        int width;
        const char* field;
    } zeros[] = {
        {" 42 ", 6, "000042"}, {"", 3, "000"}, {"1234567", 4, "4567"}, {"9", 40, "000000000000000000000000000009"},
        {"5", 0, ""},
    };
    for (const auto& z : zeros) {
        char text[64];
        char out[64];
        std::strcpy(text, z.text);
        EXPECT_EQ(NV_ZeroPadField(text, z.width, out), std::strlen(z.field)) << z.text;
        EXPECT_STREQ(out, z.field) << z.text;
    }
    char out[40];
    EXPECT_EQ(NV_IntToZeroField(123, 8, out), 8u);
    EXPECT_STREQ(out, "00000123");

    // Mode 1 fills on the left and keeps the end of a text that is too long ("def"); mode 0 fills
    // on the right and keeps the start ("abc"). The fill characters 0 and 0xE9 are replaced by a
    // blank.
    struct Pad {
        const char* text;
        int width;
        char fill;
        int mode;
        const char* result;
    } pads[] = {
        {"ab", 5, '*', 1, "***ab"}, {"ab", 5, '*', 0, "ab***"}, {"ab", 4, 0, 0, "ab  "},
        {"ab", 4, static_cast<char>(0xE9), 1, "  ab"}, {"abcdef", 3, '*', 0, "abc"}, {"abcdef", 3, '*', 1, "def"},
    };
    for (const auto& p : pads) {
        char text[300];
        std::strcpy(text, p.text);
        EXPECT_EQ(NV_PadField(text, p.width, p.fill, p.mode), p.width);
        EXPECT_STREQ(text, p.result) << p.text << " " << p.mode;
    }
    char wide[300] = "x";
    // The width is capped at 257 and the result is the width really used. Padding is done in
    // place, so the buffer must have room for that and the terminator.
    EXPECT_EQ(NV_PadField(wide, 400, '.', 0), 257);
    EXPECT_EQ(std::strlen(wide), 257u);
}

TEST(Fields, CenterEqualDigitsAndRounding)
{
    char out[16];
    NV_CenterText(out, "  ab  ", 6);
    EXPECT_STREQ(out, "  ab  ");
    // Three spare blanks split into 1 on the left and 2 on the right: the odd one goes to the
    // right. Text that is too long is cut to its start, and a negative width gives an empty
    // string.
    NV_CenterText(out, "abc", 6);
    EXPECT_STREQ(out, " abc  ");
    NV_CenterText(out, "abcdefgh", 4);
    EXPECT_STREQ(out, "abcd");
    NV_CenterText(out, "abc", -3);
    EXPECT_STREQ(out, "");

    // Only the given count is looked at, so the 'x' at index 4 matters for 5 but not for 4. A
    // count of 0 is true, having nothing that differs.
    EXPECT_EQ(NV_AllCharsEqual("0000x", 4, '0'), 1);
    EXPECT_EQ(NV_AllCharsEqual("0000x", 5, '0'), 0);
    EXPECT_EQ(NV_AllCharsEqual("", 0, '0'), 1);

    // Only the first ten digits are used even when 14 are offered. The count also limits the
    // second call, which reads "004" and never reaches the 2.
    EXPECT_EQ(NV_AtoiN("12345678901234", 14), 1234567890);
    EXPECT_EQ(NV_AtoiN("0042abc", 3), 4);
    // The last two digits are hundredths: 12.50 gives 12, 12.51 gives 13, 0.99 gives 1 and 0.07
    // gives 0.
    EXPECT_EQ(NV_RoundHundredths("1250"), 12);
    EXPECT_EQ(NV_RoundHundredths("1251"), 13);
    EXPECT_EQ(NV_RoundHundredths("99"), 1);
    EXPECT_EQ(NV_RoundHundredths("7"), 0);
}

TEST(Fields, DigestMaskOfTheText)
{
    // Reference digest made directly with the MD5 functions. It is returned as 16 raw bytes with
    // an explicit length because a digest may contain zero bytes.
    auto md5 = [](const std::string& s) {
        uint8_t d[16];
        NV_MD5 ctx;
        NV_Md5Init(&ctx);
        NV_Md5Update(&ctx, s.data(), s.size());
        NV_Md5Final(d, &ctx);
        return std::string(reinterpret_cast<char*>(d), 16);
    };
    std::string text(200, 'x');
    text.replace(60, 2, "03");
    // The expected masked text has '0' in three ranges of positions counted from 1, both ends
    // included, hence p - 1: 7 to 8 means indexes 6 and 7. The "03" at indexes 60 and 61 lies just
    // before the second range and survives.
    std::string masked = text;
    for (auto range : {std::pair<int, int>{7, 8}, {63, 126}, {157, 164}})
        for (int p = range.first; p <= range.second; ++p) masked[p - 1] = '0';

    for (int mode : {0, 1}) {
        // Starting from zeros, the XOR leaves the digest itself in the buffer. The first half
        // receives the digest of the text in both modes, the second half that of the masked text
        // in mode 1 only.
        uint8_t buf[32] = {};
        NV_XorWithTextDigest(mode, text.c_str(), buf);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 16), md5(text)) << mode;
        std::string second(reinterpret_cast<char*>(buf) + 16, 16);
        EXPECT_EQ(second, mode == 1 ? md5(masked) : std::string(16, '\0')) << mode;
    }
    // Without "03" at offset 60 the second half stays as it was.
    uint8_t buf[32] = {};
    std::string other(100, 'y');
    NV_XorWithTextDigest(1, other.c_str(), buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 16, 16), std::string(16, '\0'));
    // Only the first 1023 characters count.
    std::string longer(1500, 'z');
    uint8_t a[32] = {}, b[32] = {};
    NV_XorWithTextDigest(0, longer.c_str(), a);
    NV_XorWithTextDigest(0, longer.substr(0, 1023).c_str(), b);
    EXPECT_EQ(std::memcmp(a, b, 32), 0);
}

TEST(Fields, BrandEntryOrder)
{
    // Builds a 20-byte entry that is zero except for the two integers at offsets 8 and 16.
    auto entry = [](int32_t at8, int32_t at16) {
        std::string e(20, '\0');
        std::memcpy(&e[8], &at8, 4);
        std::memcpy(&e[16], &at16, 4);
        return e;
    };
    // The integer at offset 16 decides first and gives only -1 or 1. On a tie the one at offset 8
    // decides, and the result is the difference, 5 - 2 = 3.
    EXPECT_EQ(CompareBrandEntries(entry(9, 1).data(), entry(0, 2).data()), -1);
    EXPECT_EQ(CompareBrandEntries(entry(0, 3).data(), entry(9, 2).data()), 1);
    EXPECT_EQ(CompareBrandEntries(entry(5, 2).data(), entry(2, 2).data()), 3);
    // A plain 32-bit subtraction would wrap round to +1 here and reverse the order, so the sign
    // has to survive the overflow.
    EXPECT_LT(CompareBrandEntries(entry(INT32_MIN, 2).data(), entry(INT32_MAX, 2).data()), 0);
}

TEST(ByteOrder, EveryWidthAndOrder)
{
    unsigned char b[8];
    // Stores and loads return the number of bytes they handled, so a caller can advance its
    // pointer by the result.
    EXPECT_EQ(NV_StoreU16BE(b, 0x1234), 2);
    EXPECT_EQ(b[0], 0x12);
    uint16_t u16;
    int16_t i16;
    EXPECT_EQ(NV_LoadU16BE(b, &u16), 2);
    EXPECT_EQ(u16, 0x1234);
    // Looking at single bytes pins the order down: a round trip alone would also pass if store and
    // load shared the same wrong order.
    NV_StoreI16LE(b, -2);
    EXPECT_EQ(b[0], 0xFE);
    NV_LoadI16LE(b, &i16);
    EXPECT_EQ(i16, -2);
    NV_StoreI16BE(b, -300);
    NV_LoadI16BE(b, &i16);
    EXPECT_EQ(i16, -300);

    int32_t i32;
    NV_StoreI32LE(b, -70000);
    NV_LoadI32LE(b, &i32);
    EXPECT_EQ(i32, -70000);
    NV_StoreI32BE(b, 0x01020304);
    EXPECT_EQ(b[0], 1);
    NV_LoadI32BE(b, &i32);
    EXPECT_EQ(i32, 0x01020304);

    uint64_t u64;
    int64_t i64;
    EXPECT_EQ(NV_StoreU64LE(b, 0x0102030405060708ULL), 8);
    EXPECT_EQ(b[0], 0x08);
    EXPECT_EQ(b[7], 0x01);
    EXPECT_EQ(NV_LoadU64LE(b, &u64), 8);
    EXPECT_EQ(u64, 0x0102030405060708ULL);
    NV_StoreU64BE(b, 0x0102030405060708ULL);
    EXPECT_EQ(b[0], 0x01);
    NV_LoadU64BE(b, &u64);
    EXPECT_EQ(u64, 0x0102030405060708ULL);
    NV_StoreI64LE(b, INT64_MIN + 5);
    NV_LoadI64LE(b, &i64);
    EXPECT_EQ(i64, INT64_MIN + 5);
    NV_StoreI64BE(b, -1234567890123LL);
    NV_LoadI64BE(b, &i64);
    EXPECT_EQ(i64, -1234567890123LL);

    char dst[4];
    // Copies no more than the destination holds, returns that count and adds no terminator. The
    // shorter copy below changes two bytes and leaves "cd" in place.
    EXPECT_EQ(NV_BytesPut(dst, sizeof dst, "abcdef", 6), 4u);
    EXPECT_EQ(std::string(dst, 4), "abcd");
    EXPECT_EQ(NV_BytesGet(dst, sizeof dst, "xy", 2), 2u);
    EXPECT_EQ(std::string(dst, 4), "xycd");
}

TEST(ByteOrder, BinarySearch)
{
    const int32_t values[] = {2, 3, 5, 7, 11, 13, 17};
    // The comparison receives the key first and the record second; swapping them would turn the
    // search the wrong way.
    auto cmp = [](const void* key, const void* rec) {
        int32_t k = *static_cast<const int32_t*>(key);
        int32_t r = *static_cast<const int32_t*>(rec);
        return k < r ? -1 : (k > r ? 1 : 0);
    };
    for (int32_t v : values) {
        const void* found = NV_BinarySearch(&v, values, 7, sizeof(int32_t), cmp);
        ASSERT_NE(found, nullptr) << v;
        EXPECT_EQ(*static_cast<const int32_t*>(found), v);
    }
    // Misses below the first value, in two gaps and above the last, so the search must also end
    // when it runs off either side.
    for (int32_t v : {0, 4, 12, 99}) EXPECT_EQ(NV_BinarySearch(&v, values, 7, sizeof(int32_t), cmp), nullptr) << v;
    int32_t one = 2;
    EXPECT_EQ(NV_BinarySearch(&one, values, 1, sizeof(int32_t), cmp), values);
    EXPECT_EQ(NV_BinarySearch(&one, values, 0, sizeof(int32_t), cmp), nullptr);
}
