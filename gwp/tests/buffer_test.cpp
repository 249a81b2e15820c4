// Growable buffer: growth, lent storage, fixed size, removal moves and wiping of vacated bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gwp_buffer.h"

namespace {

std::string Content(const GWP_BUFFER& b)
{
    return std::string(reinterpret_cast<const char*>(GWP_BufferData(&b)), GWP_BufferDataLen(&b));
}

// A buffer over owned storage holding `n` bytes 'a', 'b', ... starting at offset 0.
struct Filled {
    GWP_BUFFER b = {};
    explicit Filled(size_t n, uint32_t extraFlags = 0)
    {
        // The flags go in before the first append, so the move to owned storage keeps the
        // requested mode.
        b.flags = extraFlags;
        std::string s;
        // The bytes run from '!' to 'z' and repeat after 90. None is zero, so a zero found later
        // in the storage must come from wiping.
        for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('!' + i % 90));
        // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(GWP_BufferAppend(&b, s.data(), s.size()), NV_OK);
        text = s;
    }
    ~Filled() { GWP_BufferFree(&b); }
    std::string text;
};

}  // namespace

TEST(GwpBuffer, ZeroRecordIsEmptyAndFirstAppendAllocatesRoundedRoom)
{
    GWP_BUFFER b = {};
    EXPECT_EQ(GWP_BufferDataLen(&b), 0u);
    ASSERT_NE(GWP_BufferData(&b), nullptr);
    EXPECT_EQ(GWP_BufferData(&b)[0], 0);
    ASSERT_EQ(GWP_BufferAppend(&b, "0123456789", 10), NV_OK);
    // There was no room at all, so the growth rule asks for exactly the 10 bytes needed, and
    // rounding up to a multiple of 8 makes 16.
    EXPECT_EQ(b.size, 16u);
    EXPECT_EQ(Content(b), "0123456789");
    EXPECT_EQ(GWP_BufferAppend(&b, "x", 0), NV_OK);
    EXPECT_EQ(GWP_BufferDataLen(&b), 10u);
    GWP_BufferFree(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
}

TEST(GwpBuffer, LentStorageMovesToOwnedAndIsZeroedUnlessPlain)
{
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "wiping");
        uint8_t lent[64];
        std::memset(lent, 'L', sizeof lent);
        GWP_BUFFER b = {};
        GWP_BufferInit(&b, lent, sizeof lent, 60, plain ? unsigned(GWP_BUFINIT_PLAIN) : 0u);
        EXPECT_TRUE(b.flags & GWP_BUFFER_EXTERNAL);
        // Freeing while still on lent storage changes nothing.
        GWP_BufferFree(&b);
        EXPECT_EQ(b.data, lent);
        EXPECT_EQ(GWP_BufferDataLen(&b), 60u);

        // Only 4 of the 64 lent bytes are free and the data starts at 0, so sliding cannot make
        // room for 8 more and the data has to move to a new block.
        ASSERT_EQ(GWP_BufferAppend(&b, "12345678", 8), NV_OK);
        EXPECT_NE(b.data, lent);
        EXPECT_FALSE(b.flags & GWP_BUFFER_EXTERNAL);
        EXPECT_EQ(Content(b), std::string(60, 'L') + "12345678");
        size_t zeros = 0;
        for (uint8_t c : lent) zeros += c == 0;
        // The wipe covers the full lent size, including the 4 bytes behind the data that were not
        // in use.
        EXPECT_EQ(zeros, plain ? 0u : sizeof lent);
        GWP_BufferFree(&b);
        EXPECT_EQ(b.data, nullptr);
    }
}

TEST(GwpBuffer, FixedSizeRefusesGrowthAndKeepsData)
{
    uint8_t lent[8];
    GWP_BUFFER b = {};
    GWP_BufferInit(&b, lent, sizeof lent, 0, GWP_BUFINIT_FIXED);
    ASSERT_EQ(GWP_BufferAppend(&b, "abcde", 5), NV_OK);
    // With 5 of 8 bytes used, 3 are free. The append fails as a whole; no part of the four bytes
    // is written.
    EXPECT_EQ(GWP_BufferAppend(&b, "wxyz", 4), NV_ENOBUFS);
    EXPECT_EQ(Content(b), "abcde");
    EXPECT_EQ(GWP_BufferCommit(&b, 4), NV_ENOBUFS);
    // Commit just moves the end, so it can be tried without writing anything: 4 passes the size, 3
    // fills it exactly.
    EXPECT_EQ(GWP_BufferCommit(&b, 3), NV_OK);
    EXPECT_EQ(GWP_BufferFreeLen(&b), 0u);
}

TEST(GwpBuffer, ReserveRefusesNegativeArgumentsAndHugeSizes)
{
    GWP_BUFFER b = {};
    EXPECT_EQ(GWP_BufferReserve(&b, -1, 0, 0, 0), NV_ENOMEM);
    // PTRDIFF_MAX is above the SIZE_MAX / 4 limit on each part of a new block, so this is refused
    // before any allocation.
    EXPECT_EQ(GWP_BufferReserve(&b, 0, 0, PTRDIFF_MAX, PTRDIFF_MAX), NV_ENOMEM);
    EXPECT_EQ(b.data, nullptr);
    // The needs of 4 decide whether the storage must change; the larger gives of 8 then shape the
    // new block: 8 before the data, 0 data, 8 behind.
    ASSERT_EQ(GWP_BufferReserve(&b, 4, 8, 4, 8), NV_OK);
    EXPECT_EQ(b.start, 8u);
    EXPECT_EQ(b.size, 16u);
    GWP_BufferFree(&b);
}

// Which side moves, where the data ends up, and that every vacated byte is zeroed.
TEST(GwpBuffer, RemoveMovesTheCheaperSideAndZeroesEveryVacatedByte)
{
    // The front moves when the tail is longer than 16 bytes and shorter than half the front,
    // rounded up. In the third case 28 is below 35, so it does; in the last the tail is 30 but the
    // front is empty, so the tail moves.
    struct Case {
        size_t len, offset, n;
        bool frontMoves;
    } cases[] = {
        {10, 2, 5, false},   // tail 3 (short) moves left
        {50, 40, 2, false},  // tail 8
        {100, 70, 2, true},  // front 70, tail 28: the front moves right
        {100, 0, 100, false},
        {40, 0, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << "/" << c.offset << "/" << c.n);
        Filled f(c.len);
        size_t start0 = f.b.start;
        ASSERT_EQ(GWP_BufferRemove(&f.b, c.offset, c.n), NV_OK);
        std::string expect = f.text.substr(0, c.offset) + f.text.substr(c.offset + c.n);
        EXPECT_EQ(Content(f.b), expect);
        EXPECT_EQ(f.b.start, c.frontMoves ? start0 + c.n : start0);
        // Outside the data only zeros remain inside the old extent.
        for (size_t i = start0; i < start0 + c.len; ++i)
            if (i < f.b.start || i >= f.b.end) {
                // In the first case the 3 tail bytes land on offsets 2 to 4, so 5 to 9 must be
                // zero. Bytes 5 and 6 are removed data that the move did not overwrite.
                EXPECT_EQ(f.b.data[i], 0) << "byte " << i;
            }
    }
    Filled f(10);
    EXPECT_EQ(GWP_BufferRemove(&f.b, 8, 3), NV_EINVAL);
    // Offset plus count would wrap around to 1 here, so this passes only if the offset is compared
    // with the length by itself.
    EXPECT_EQ(GWP_BufferRemove(&f.b, SIZE_MAX, 2), NV_EINVAL);
    EXPECT_EQ(Content(f.b), f.text);
}

TEST(GwpBuffer, PlainBufferLeavesVacatedBytes)
{
    Filled f(10, GWP_BUFFER_PLAIN);
    ASSERT_EQ(GWP_BufferRemove(&f.b, 0, 10), NV_OK);
    // The storage is still held after the removal, so reading behind the data is valid; with no
    // tail to move, the old first byte is untouched.
    EXPECT_EQ(f.b.data[0], static_cast<uint8_t>(f.text[0]));
}

TEST(GwpBuffer, DiscardAfterFrontMoveLeavesEmpty)
{
    Filled f(100);
    // Tail 28 against front 70 moves the front, which leaves the data at offsets 2 to 99. The
    // discard then pulls the end back to 2 and the start stays there.
    ASSERT_EQ(GWP_BufferRemove(&f.b, 70, 2), NV_OK);
    ASSERT_GT(f.b.start, 0u);
    ASSERT_EQ(GWP_BufferDiscardAll(&f.b), NV_OK);
    EXPECT_EQ(GWP_BufferDataLen(&f.b), 0u);
    EXPECT_EQ(f.b.end, f.b.start);
    // Reserving head room on the emptied buffer reuses the storage.
    uint8_t* before = f.b.data;
    // The 90 bytes are asked for at the tail. The block has 104 bytes, 100 rounded up, and the end
    // is at 2, so 102 are free and nothing has to move.
    EXPECT_EQ(GWP_BufferReserve(&f.b, 0, 0, 90, 90), NV_OK);
    EXPECT_EQ(f.b.data, before);
}

TEST(GwpBuffer, ReadCopiesWhatIsThereAndPeekKeepsIt)
{
    Filled f(30);
    char out[100];
    size_t n = 0;
    GWP_BufferPeek(&f.b, &n, out, 5);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(GWP_BufferDataLen(&f.b), 30u);
    // Asks for more than is there; the count, and not the return value, tells how much was copied.
    GWP_BufferRead(&f.b, &n, out, sizeof out);
    EXPECT_EQ(n, 30u);
    EXPECT_EQ(std::string(out, n), f.text);
    EXPECT_EQ(GWP_BufferDataLen(&f.b), 0u);
}

TEST(GwpBuffer, AppendVGrowsOnceAndKeepsOrder)
{
    GWP_BUFFER b = {};
    GWP_IOVEC v[3] = {{"ab", 2}, {"", 0}, {"cdef", 4}};
    ASSERT_EQ(GWP_BufferAppendV(&b, v, 3), NV_OK);
    EXPECT_EQ(b.size, 8u);
    // Two bytes are free and four are needed, so this append has to grow the owned block and keep
    // the first six bytes.
    ASSERT_EQ(GWP_BufferAppend2(&b, "gh", 2, "ij", 2), NV_OK);
    EXPECT_EQ(Content(b), "abcdefghij");
    GWP_BufferFree(&b);
}

TEST(GwpBuffer, SwapAndSecureModeSwitch)
{
    Filled a(5, GWP_BUFFER_PLAIN);
    GWP_BUFFER b = {};
    // Swapping exchanges the whole records, flags and storage included. The destructor of a then
    // finds an empty buffer, and b has to be freed by hand at the end.
    GWP_BufferSwap(&a.b, &b);
    EXPECT_EQ(GWP_BufferDataLen(&a.b), 0u);
    EXPECT_EQ(Content(b), a.text);
    size_t start = b.start, size = b.size;
    ASSERT_EQ(GWP_BufferSetSecure(&b, 1), NV_OK);
    EXPECT_FALSE(b.flags & GWP_BUFFER_PLAIN);
    EXPECT_EQ(b.start, start);
    EXPECT_EQ(b.size, size);
    EXPECT_EQ(Content(b), a.text);
    // Lent storage switched to the other kind moves to owned storage and is zeroed.
    uint8_t lent[8] = {'s', 'e', 'c', 'r', 'e', 't', 0, 0};
    GWP_BUFFER c = {};
    GWP_BufferInit(&c, lent, sizeof lent, 6, GWP_BUFINIT_PLAIN);
    // The buffer was plain, yet the lent bytes are wiped, because the new mode counts as well as
    // the old one.
    ASSERT_EQ(GWP_BufferSetSecure(&c, 1), NV_OK);
    EXPECT_EQ(Content(c), "secret");
    EXPECT_EQ(std::vector<uint8_t>(lent, lent + 8), std::vector<uint8_t>(8, 0));
    GWP_BufferFree(&c);
    GWP_BufferFree(&b);
}

TEST(GwpBufferDeath, BrokenInvariantEndsTheProcess)
{
    GWP_BUFFER b = {};
    b.start = 4;
    // EXPECT_DEATH matches a regular expression against standard error, so the parentheses of the
    // asserted text are escaped.
    const char* invariant = "\\(b\\)->start <= \\(b\\)->end && \\(b\\)->end <= \\(b\\)->size";
    EXPECT_DEATH(GWP_BufferDataLen(&b), invariant);
    // More bytes in use than the lent storage holds breaks the same invariant.
    uint8_t lent[8];
    GWP_BUFFER c = {};
    // Init stores the used count as the end before it checks, so 9 used bytes in 8 trip the same
    // check.
    EXPECT_DEATH(GWP_BufferInit(&c, lent, sizeof lent, sizeof lent + 1, 0), invariant);
}
