// The bank module's auxiliary additions: fixed-width fields (with overlap and the terminated
// forms), the restarting replace, tokens by offset, character classes, Luhn, time and amount
// texts, the file wipe, the ring-queue resize and the console helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "aux_fields.h"
#include "bounded_queue.h"
#include "console_status.h"
#include "framework_test_support.h"
#include "nv_test_support.h"

namespace {

// Checks the helpers on small literal inputs, many of them in tables whose row name is printed on
// a failure. Output buffers are often filled with '#' beforehand, so that a byte written too far
// or a missing terminator shows in the comparison. The file tests each get a scratch directory and
// replace nv_sys.write to watch or fail the wipe; the fixture puts the real calls back. The
// console test redirects the process's own descriptors 0 and 1, and has to restore the input
// itself.
std::string Field(void (*fill)(char*, size_t, const char*, size_t, char), size_t width, const char* text,
                  size_t length = kOwnLength, char pad = '0')
{
    // The string is two bytes longer than the width passed to fill, so width 6 returns eight
    // characters and the last two must still be "##".
    std::string out(width + 2, '#');
    fill(out.data(), width, text, length, pad);
    return out;
}

TEST(FixedFields, AlignmentAndCutByForm)
{
    struct Case {
        const char* name;
        void (*fill)(char*, size_t, const char*, size_t, char);
        const char* text;
        size_t width;
        const char* want;  // the width bytes, then the two untouched guard bytes
    } cases[] = {
        {"right short", FillRightAligned, "123", 6, "000123##"},
        {"right long keeps head", FillRightAligned, "1234567", 6, "123456##"},
        {"right tail keeps tail", FillRightAlignedTail, "1234567", 6, "234567##"},
        {"right tail short", FillRightAlignedTail, "12", 4, "0012##"},
        {"left short", FillLeftAligned, "123", 6, "123000##"},
        {"left long keeps head", FillLeftAligned, "1234567", 6, "123456##"},
        {"left tail keeps tail", FillLeftAlignedTail, "1234567", 6, "234567##"},
        {"empty source is all pad", FillLeftAligned, "", 3, "000##"},
    };
    // The plain forms cut a long text at its end and the Tail forms at its start: "1234567" in 6
    // bytes gives "123456" or "234567". Alignment matters only when the text is shorter than the
    // field.
    for (const Case& c : cases) EXPECT_EQ(Field(c.fill, c.width, c.text), c.want) << c.name;
    // A null source counts as empty; a given length cuts the source.
    EXPECT_EQ(Field(FillRightAligned, 4, nullptr), "0000##");
    // Only "ab" is taken from the source, then three pad characters fill the width of 5.
    EXPECT_EQ(Field(FillLeftAligned, 5, "abcdef", 2, ' '), "ab   ##");
    // Any length from 2147483647 up means the text's own length.
    EXPECT_EQ(Field(FillRightAligned, 5, "12", size_t(0xFFFFFFFFu)), "00012##");
}

TEST(FixedFields, OverlappingSourceIsMovedBeforeThePad)
{
    char buf[16] = "abc";
    // The text must move from offsets 0-2 to 3-5 before the pad goes into 0-2. Padding first would
    // overwrite the source and give "******".
    FillRightAligned(buf, 6, buf, kOwnLength, '*');
    EXPECT_EQ(std::string(buf, 6), "***abc");
    char tail[16] = "xx123456";
    // The source "123456" starts inside the destination buffer. Its last four bytes, at offsets
    // 4-7, move down to 0-3 and leave no room for a pad.
    FillRightAlignedTail(tail, 4, tail + 2, kOwnLength, '0');
    EXPECT_EQ(std::string(tail, 4), "3456");
}

TEST(FixedFields, TerminatedForms)
{
    char one[1] = {'x'};
    // In the Z forms the width includes the terminator, so a width of 1 holds the NUL and no text.
    FillLeftAlignedZ(one, 1, "abc", kOwnLength, ' ');
    EXPECT_EQ(one[0], '\0');
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    FillRightAlignedZ(buf, 6, "42", kOwnLength, '0');
    EXPECT_STREQ(buf, "00042");
    // Width 4 leaves three characters, and the Tail form takes them from the end of "98765".
    FillRightAlignedTailZ(buf, 4, "98765", kOwnLength, '0');
    EXPECT_STREQ(buf, "765");
    FillLeftAlignedTailZ(buf, 5, "ab", kOwnLength, '.');
    EXPECT_STREQ(buf, "ab..");
    std::memset(buf, '#', sizeof buf);
    // With width 0 not even the terminator may be written.
    FillLeftAlignedZ(buf, 0, "ab", kOwnLength, '.');
    EXPECT_EQ(buf[0], '#');
}

TEST(TextHelpers, CopyJustifyTrailingAndPrintable)
{
    char field[6];
    std::memset(field, '#', sizeof field);
    CopyFieldZeroFill(field, "ab", 5);
    // The explicit length 6 keeps the embedded NULs in the expected string; without it the
    // comparison value would end after "ab". The sixth byte shows that the fill stops at the
    // width.
    EXPECT_EQ(std::string(field, 6), std::string("ab\0\0\0#", 6));

    char text[12] = "42";
    // Here the width does not include the terminator: 5 characters need a buffer of at least 6
    // bytes.
    RightJustifyInPlace(text, 5, '0');
    EXPECT_STREQ(text, "00042");
    RightJustifyInPlace(text, 3, '0');  // already at least as long
    EXPECT_STREQ(text, "00042");

    EXPECT_EQ(CountTrailingSpaces("ab   ", 5), 3u);
    // Only the first three bytes "ab " are looked at, so one space counts.
    EXPECT_EQ(CountTrailingSpaces("ab   ", 3), 1u);
    EXPECT_EQ(CountTrailingSpaces("    ", 4), 4u);

    char out[8];
    std::memset(out, '#', sizeof out);
    MakePrintable(out, "a\x01\xff~", 4);
    EXPECT_EQ(std::string(out, 5), "a..~#");  // a given length: no terminator
    // out[3] still holds '~' from the call before, so this text compares equal only if the
    // terminator is written.
    MakePrintable(out, "b\tc", kOwnLength);
    EXPECT_STREQ(out, "b.c");
}

TEST(TextHelpers, ReplaceAllTextRestartsFromTheStart)
{
    char lines[32] = "one@two@three";
    ASSERT_EQ(ReplaceAllText(lines, sizeof lines, "@", "\n"), NV_SUCCESS);
    EXPECT_STREQ(lines, "one\ntwo\nthree");

    char same[16] = "a@b";
    // A replacement equal to the searched text would also be found again at each restart, yet it
    // is accepted as a success with nothing to change.
    ASSERT_EQ(ReplaceAllText(same, sizeof same, "@", "@"), NV_SUCCESS);
    EXPECT_STREQ(same, "a@b");

    // A removal that joins an occurrence with the text before it: the restart finds it, the
    // scan-on form does not.
    char restart[16] = "aabb";
    // Removing the "ab" at offset 1 leaves a new "ab" at offset 0, which the second pass removes
    // as well.
    ASSERT_EQ(ReplaceAllText(restart, sizeof restart, "ab", ""), NV_SUCCESS);
    EXPECT_STREQ(restart, "");
    char scanOn[16] = "aabb";
    ASSERT_EQ(ReplaceAll(scanOn, sizeof scanOn, "ab", ""), NV_SUCCESS);
    EXPECT_STREQ(scanOn, "ab");

    // A replacement holding the searched text would never end: refused, text unchanged.
    char loop[16] = "x@y";
    EXPECT_EQ(ReplaceAllText(loop, sizeof loop, "@", "@@"), NV_EINVAL);
    EXPECT_STREQ(loop, "x@y");
    // A result that does not fit the buffer leaves the text as it was.
    char tight[6] = "a@b@";
    // The first replacement alone would fit: "a--b@" and its NUL take exactly 6 bytes. The second
    // needs 7, so the text must come back without the first one applied either.
    EXPECT_EQ(ReplaceAllText(tight, sizeof tight, "@", "--"), NV_ERANGE);
    EXPECT_STREQ(tight, "a@b@");
}

TEST(TextHelpers, NextTokenAtRunsOverTheText)
{
    const char* text = "first@second";
    size_t offset = 0;
    char out[16];
    ASSERT_EQ(NextTokenAt(out, sizeof out, text, "@", &offset), 1);
    EXPECT_STREQ(out, "first");
    // The first call left the offset at 6, just past the separator, so the caller passes the same
    // variable on unchanged.
    ASSERT_EQ(NextTokenAt(out, sizeof out, text, "@", &offset), 1);
    EXPECT_STREQ(out, "second");
    EXPECT_EQ(NextTokenAt(out, sizeof out, text, "@", &offset), 0);
    // A call that finds no token also empties the destination, so the previous token does not
    // linger there.
    EXPECT_STREQ(out, "");
    offset = 999;  // past the end: nothing read there
    EXPECT_EQ(NextTokenAt(out, sizeof out, text, "@", &offset), 0);
    // Without a destination the cursor still moves.
    offset = 0;
    ASSERT_EQ(NextTokenAt(nullptr, 0, text, "@", &offset), 1);
    EXPECT_EQ(offset, 6u);
}

TEST(CharacterClasses, ByteAndTextForms)
{
    // The forms with a length look at exactly that many bytes, a NUL included, while the Text
    // forms stop at the NUL. Empty input gives 1, because no byte breaks the rule; a caller that
    // needs at least one digit must check the length itself.
    struct Case {
        const char* name;
        int got;
        int want;
    } cases[] = {
        {"digits", IsDigits("0123", 4), 1},
        {"digits stop", IsDigits("01a3", 4), 0},
        {"zero bytes", IsDigits("x", 0), 1},
        {"empty text", IsDigitsText(""), 1},
        {"digit text", IsDigitsText("12x"), 0},
        {"signed", IsSignedDigits("+12-", 4), 1},
        {"hex", IsHexDigits("09afAF", 6), 1},
        {"hex g", IsHexDigitsText("0g"), 0},
        {"letters", IsLetters("abCD", 4), 1},
        {"letters digit", IsLettersText("ab1"), 0},
        {"letters space", IsLettersOrSpace("ab cd", 5), 1},
        {"alnum", IsAlphanumeric("a1B2", 4), 1},
        {"alnum space", IsAlphanumericText("a 1"), 0},
        {"alnum signed", IsAlphanumericSigned("a 1+-", 5), 1},
        {"set", IsInSet("aab", 3, "ab"), 1},
        {"set text", IsInSetText("abc", "ab"), 0},
        {"printable", IsPrintable("a~ ", 3), 1},
        {"printable tab", IsPrintableText("a\tb"), 0},
        {"line ends", IsPrintableOrLineEnd("a\r\n", 3), 1},
        {"line ends nul", IsPrintableOrLineEnd("a\0", 2), 0},
        {"latin1 not printable", IsPrintable("\xe9", 1), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(CountCharsInSet("12ab", 4, "0123456789"), 2u);
    EXPECT_EQ(CountCharsInSet("12ab", 4, ""), 0u);
    EXPECT_EQ(CountCharsInSet(nullptr, 4, "1"), 0u);
    // The terminator of the set is not one of its members.
    EXPECT_EQ(CountCharsInSet("1\0", 2, "1"), 1u);
}

TEST(Numbers, LuhnPowerSwapAndDates)
{
    // Doubling every second digit from the right, starting with the last, and summing the digits
    // gives 67; 3 more reaches 70.
    EXPECT_EQ(LuhnCheckDigit("7992739871", 10), '3');
    EXPECT_EQ(LuhnCheckDigit("411111111111111", 15), '1');
    // A sum that is already a multiple of 10 must give '0', not 10.
    EXPECT_EQ(LuhnCheckDigit("0", 1), '0');
    EXPECT_EQ(PowerOfBase(10, 0), 1);
    // The second argument acts as a digit position counted from 1, not as an exponent: 4 gives
    // 1000, and both 0 and 1 give 1.
    EXPECT_EQ(PowerOfBase(10, 1), 1);
    EXPECT_EQ(PowerOfBase(10, 4), 1000);
    EXPECT_EQ(SwapBytes16(0x1234), 0x3412);

    struct tm tm = {};
    EXPECT_EQ(ParseValidYyyymmdd(&tm, "20240229"), 1);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(ParseValidYyyymmdd(&tm, "20230229"), 0);
    EXPECT_EQ(ParseValidYyyymmdd(&tm, "2024022"), 0);
}

TEST(Numbers, TimeTextsAndAmounts)
{
    char hms[kHmsTextSize];
    FormatSecondsHms(3 * 3600 + 4 * 60 + 5, hms);
    EXPECT_STREQ(hms, "03:04:05");
    uint32_t s = 0;
    // 3600 + 120 + 3 = 3723, returned and also stored through the pointer, which may be null as in
    // the calls below.
    EXPECT_EQ(ParseHmsSeconds(&s, "01:02:03"), 3723u);
    EXPECT_EQ(s, 3723u);
    EXPECT_EQ(ParseHmsSeconds(nullptr, "02"), 7200u);  // fields not read count 0
    EXPECT_EQ(ParseHmsSeconds(nullptr, "xx"), 0u);

    EXPECT_DOUBLE_EQ(TextToDouble("12.5"), 12.5);
    char out[32];
    ASSERT_EQ(AddAmountTexts("1000", "234", out, sizeof out), NV_SUCCESS);
    EXPECT_STREQ(out, "1234");
    ASSERT_EQ(SubtractAmountTexts("100", "100", out, sizeof out), NV_SUCCESS);
    EXPECT_STREQ(out, "0");
    // 100 - 250 is -150 but the text is "150", so a caller that cares about the sign has to
    // compare the amounts itself.
    ASSERT_EQ(SubtractAmountTexts("100", "250", out, sizeof out), NV_SUCCESS);
    EXPECT_STREQ(out, "150");  // no sign
    // The sum 1.1 loses its fraction only after the addition; cutting each amount first would give
    // "0".
    ASSERT_EQ(AddAmountTexts("0.4", "0.7", out, sizeof out), NV_SUCCESS);
    EXPECT_STREQ(out, "1");
    // 100000 needs seven bytes with its NUL. On failure the buffer is emptied, so the "1" of the
    // call before cannot be taken for a result.
    EXPECT_EQ(AddAmountTexts("99999", "1", out, 5), NV_ERANGE);
    EXPECT_STREQ(out, "");
}

class AuxFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = nvtest::MakeScratchDir("auxfields");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override
    {
        // Runs even when an assertion ended the test early, so a replaced write never carries over
        // into the next test.
        NV_SyscallReset();
        nvtest::RemoveTree(dir_);
    }
    std::string dir_;
};

TEST_F(AuxFiles, MakeDirectoryIsOwnerOnly)
{
    const std::string d = dir_ + "/new";
    EXPECT_EQ(MakeDirectory(d.c_str()), 1);
    EXPECT_EQ(nvtest::Mode(d), 0700u);
    EXPECT_EQ(MakeDirectory(d.c_str()), 0);  // exists
}

// Every write that reaches the file during the wipe, by descriptor.
std::vector<std::string> g_wipeWrites;
// Keeps a copy of the bytes and then does the real write, so the wipe proceeds as usual while the
// test can look at the contents of a file that is deleted by the end.
ssize_t RecordWrite(int fd, const void* data, size_t n)
{
    g_wipeWrites.emplace_back(static_cast<const char*>(data), n);
    return ::write(fd, data, n);
}
// Sets errno as a failing system call does, because callers read the reason from there.
ssize_t FailWrite(int, const void*, size_t)
{
    errno = EIO;
    return -1;
}

TEST_F(AuxFiles, WipeOverwritesEveryByteThenDeletes)
{
    const std::string f = dir_ + "/secret";
    // 4196 bytes is not a multiple of 4096, so a wipe working in blocks of that size must also
    // cover the short remainder.
    ASSERT_TRUE(nvtest::WriteFile(f, std::string(4096 + 100, 'K')));
    g_wipeWrites.clear();
    nv_sys.write = RecordWrite;
    EXPECT_EQ(WipeAndDeleteFile(f.c_str()), NV_SUCCESS);
    NV_SyscallReset();
    EXPECT_FALSE(nvtest::Exists(f));
    size_t zeros = 0;
    for (const std::string& w : g_wipeWrites) {
        // npos means that no byte other than zero was written in this piece.
        EXPECT_EQ(w.find_first_not_of('\0'), std::string::npos);
        zeros += w.size();
    }
    EXPECT_EQ(zeros, 4096u + 100u);

    EXPECT_EQ(WipeAndDeleteFile((dir_ + "/missing").c_str()), NV_ENOENT);
}

TEST_F(AuxFiles, WipeFailureStillDeletesAndReportsTheFirstError)
{
    const std::string f = dir_ + "/secret";
    ASSERT_TRUE(nvtest::WriteFile(f, "PIN"));
    nv_sys.write = FailWrite;
    EXPECT_NE(WipeAndDeleteFile(f.c_str()), NV_SUCCESS);
    NV_SyscallReset();
    EXPECT_FALSE(nvtest::Exists(f));
}

TEST(RingQueue, ResizeKeepsOrderAndRefusesTooSmall)
{
    BoundedQueue* q = nullptr;
    ASSERT_EQ(BoundedQueueCreate(&q, sizeof(int), 2, 0), NV_SUCCESS);
    int a = 1, b = 2, c = 3;
    ASSERT_EQ(BoundedQueuePut(q, &a, 0), NV_SUCCESS);
    ASSERT_EQ(BoundedQueuePut(q, &b, 0), NV_SUCCESS);
    // Two items are queued, so a capacity of 1 would lose one; the refusal must leave both in
    // place, as the reads below show.
    EXPECT_EQ(RingQueueResize(q, 1), NV_EINVAL);
    EXPECT_EQ(RingQueueResize(q, 0), NV_EINVAL);
    // Growing while items are queued must keep their order and make room for the third put.
    ASSERT_EQ(RingQueueResize(q, 3), NV_SUCCESS);
    ASSERT_EQ(BoundedQueuePut(q, &c, 0), NV_SUCCESS);
    for (int want : {1, 2, 3}) {
        int got = 0;
        ASSERT_EQ(BoundedQueueGet(q, &got, 0), NV_SUCCESS);
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(RingQueueResize(nullptr, 3), NV_EINVAL);
    BoundedQueueDestroy(&q);
}

TEST(Console, GotoWritesTheSequenceAndWaitForEnterStopsAtTheLineEnd)
{
    fwtest::FdCapture out(1);
    // The first argument comes out as the row and the second as the column, the order the
    // terminal's cursor sequence uses.
    ConsoleGotoXY(22, 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int savedIn = dup(0);
    dup2(fds[0], 0);
    // The carriage return alone ends the first wait, which leaves "rest" for the second.
    ASSERT_EQ(write(fds[1], "abc\rrest", 8), 8);
    EXPECT_EQ(WaitForEnter(), 1);
    // This is the last write end of the pipe. While it stays open, the second wait would block
    // after "rest" instead of seeing the end of the input.
    close(fds[1]);
    EXPECT_EQ(WaitForEnter(), 0);  // "rest" and then the end of the input: no wait for ever
    // Standard input is put back before the saved copy is closed, since later tests share the
    // process.
    dup2(savedIn, 0);
    close(savedIn);
    close(fds[0]);
    EXPECT_EQ(out.Finish(), "\033[22;1H\a");
}

}  // namespace
