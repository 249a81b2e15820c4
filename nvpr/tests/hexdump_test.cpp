// The hex-dump formatter and the calling thread's stack size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nv_crash.h"
#include "nv_runtime_thread.h"
#include "nv_thread_local.h"

namespace {

// Checks hex dumps down to single columns, and the stack size a thread reports for itself. The
// helper gathers the dumper's callback output in a vector, one string per call, so that tests can
// count lines and compare positions. The last string is the closing text: the end offset, or empty
// when no offset column was asked for. Other tests call the single-line formatter directly or
// capture standard error.
std::vector<std::string> Dump(const void* data, size_t length, uint32_t flags)
{
    std::vector<std::string> lines;
    // The lambda captures nothing, so it can serve as a plain function pointer; the vector reaches
    // it through the user pointer.
    NV_HexDump([](const char* line, size_t n, void* user) {
        static_cast<std::vector<std::string>*>(user)->emplace_back(line, n);
    }, &lines, data, length, flags);
    return lines;
}

}  // namespace

TEST(HexDump, OffsetColumnAndCharacters)
{
    const char data[] = "0123456789ABCDEF";
    auto lines = Dump(data, 16, NV_HEXDUMP_OFFSET | NV_HEXDUMP_CHARS);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "0x00: 30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46  01234567 89ABCDEF");
    // 6 for "0x00: ", 48 for the pairs (23 + 2 + 23), 2 blanks and 17 characters with the middle
    // blank make 73.
    EXPECT_EQ(lines[0].size(), 73u);
    EXPECT_EQ(lines[1], "0x10");
}

TEST(HexDump, PartialLinesAndUnprintableBytes)
{
    unsigned char data[20];
    for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(i == 18 ? 'z' : i);
    auto lines = Dump(data, 20, NV_HEXDUMP_OFFSET | NV_HEXDUMP_CHARS);
    ASSERT_EQ(lines.size(), 3u);
    // The short line has 17 characters before the padding. It is filled up to column 56, where the
    // characters of a full line start too.
    EXPECT_EQ(lines[1], "0x10: 10 11 7a 13" + std::string(56 - 17, ' ') + "..z.");
    EXPECT_EQ(lines[2], "0x14");
    // Without address column and characters: only the hex pairs; no closing text.
    auto bare = Dump(data, 3, 0);
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_EQ(bare[0], "00 01 02");
    EXPECT_EQ(bare[1], "");
}

TEST(HexDump, TextLengthAndWideOffsets)
{
    // With the text flag, length 0 means that the string is measured: three letters and the
    // terminator give 4 bytes, hence the end offset 0x04.
    auto lines = Dump("abc", 0, NV_HEXDUMP_TEXT | NV_HEXDUMP_OFFSET);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0x00: 61 62 63 00");  // the terminator too
    EXPECT_EQ(lines[1], "0x04");
    std::vector<unsigned char> big(300, 0x41);
    auto many = Dump(big.data(), big.size(), NV_HEXDUMP_OFFSET);
    // 300 bytes make 18 full lines (288 bytes), one line of 12 and the closing offset: 20 strings.
    // The offsets now have four digits, as 300 is 0x012c.
    ASSERT_EQ(many.size(), 20u);
    EXPECT_EQ(many[0].substr(0, 8), "0x0000: ");
    EXPECT_EQ(many.back(), "0x012c");
}

TEST(HexDump, AbsoluteAddressAndAlignedFirstLine)
{
    // The 16-byte alignment puts block + 5 in column 5 on every run. The first line then takes 11
    // of the 13 bytes and the second takes 2.
    alignas(16) unsigned char block[32];
    for (int i = 0; i < 32; ++i) block[i] = static_cast<unsigned char>('a' + i % 26);
    const unsigned char* start = block + 5;
    char expectAddr[16];
    std::snprintf(expectAddr, sizeof expectAddr, "0x%08lx",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(start) & 0xFFFFFFFFu));
    auto lines = Dump(start, 13, NV_HEXDUMP_ADDRESS | NV_HEXDUMP_ALIGN | NV_HEXDUMP_CHARS);
    ASSERT_EQ(lines.size(), 3u);
    // Column 5: two blanks after the address, 15 blanks for the five missing pairs.
    EXPECT_EQ(lines[0].substr(0, 10), expectAddr);
    EXPECT_EQ(lines[0].substr(10, 2 + 15), std::string(17, ' '));
    EXPECT_EQ(lines[0].substr(27, 2), "66");  // 'f'
    // The characters start five columns into the character column (62 + 5).
    EXPECT_EQ(lines[0].substr(67, 3), "fgh");
    EXPECT_EQ(lines[0].substr(70, 2), " i");  // blank after the eighth column
    // The second line starts aligned with the rest.
    EXPECT_EQ(lines[1].substr(10, 2), ": ");
}

TEST(HexDump, SmallBufferGetsStars)
{
    char buf[20];
    size_t offset = 0;
    // Even three bytes need the full pair column before their characters, far more than 20 places.
    // The buffer gets stars and a terminator, and the offset does not advance.
    EXPECT_EQ(NV_HexDumpLine(buf, sizeof buf, &offset, "abc", 3, NV_HEXDUMP_CHARS), 19u);
    EXPECT_EQ(std::string(buf, 19), std::string(19, '*'));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(NV_HexDumpLine(buf, 0, &offset, "abc", 3, 0), 0u);
    // A null offset reads from 0 and writes nothing back.
    char line[NV_HEXDUMP_LINE_MAX];
    EXPECT_EQ(NV_HexDumpLine(line, sizeof line, nullptr, "ab", 2, 0), 5u);
}

TEST(HexDump, StderrTitleAndLines)
{
    testing::internal::CaptureStderr();
    NV_HexDumpStderr(std::string(100, 'T').c_str(), "xy", 2, NV_HEXDUMP_OFFSET);
    std::string out = testing::internal::GetCapturedStderr();
    // The title of 100 characters is cut to 79 before its newline.
    EXPECT_EQ(out, std::string(79, 'T') + "\n0x00: 78 79\n0x02\n");
}

TEST(ThreadStack, SizeOfTheCallingThread)
{
    size_t size = 0;
    ASSERT_EQ(NV_ThreadStackSize(&size), NV_SUCCESS);
    EXPECT_GT(size, 16384u);
    const NV_THREAD_INFO_BLOCK* block = NV_ThreadInfoBlock();
    ASSERT_NE(block, nullptr);
    int local = 0;
    // The address of a local variable must lie between the block's limit and base, with the base
    // at the high end.
    EXPECT_LT(reinterpret_cast<uintptr_t>(&local), reinterpret_cast<uintptr_t>(block->stackBase));
    EXPECT_GT(reinterpret_cast<uintptr_t>(&local), reinterpret_cast<uintptr_t>(block->stackLimit));

    NV_RuntimeInit();
    NV_THREAD_ATTR attr;
    NV_ThreadAttrDefaults(&attr);
    attr.stackSize = 1 << 20;
    // Static, so that the lambda can use it without a capture.
    static size_t threadSize;
    threadSize = 0;
    NV_THREAD t = nullptr;
    ASSERT_EQ(NV_ThreadInit(&t, [](void*) -> int32_t { return NV_ThreadStackSize(&threadSize); }, nullptr, &attr),
              NV_SUCCESS);
    int32_t code = -1;
    // The join comes before threadSize is read, so the thread has finished writing it.
    ASSERT_EQ(NV_ThreadJoin(&t, &code), NV_SUCCESS);
    EXPECT_EQ(code, NV_SUCCESS);
    EXPECT_GE(threadSize, 1u << 20);
    // The range leaves room for a size rounded up, but not for one twice as large as requested.
    EXPECT_LT(threadSize, 2u << 20);
}
