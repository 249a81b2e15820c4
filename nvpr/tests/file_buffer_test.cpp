// The own buffer engine over in-memory read and write functions: where bytes are kept, when they
// go out, and how failures of the functions below come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nv_file.h"

namespace {

// A source and a sink in memory; records the size of every call so tests can see direct writes.
struct Pipe {
    std::string input;
    size_t readPos = 0;
    std::string output;
    std::vector<size_t> writes;
    int interruptsLeft = 0;   // calls that answer NV_EINTR first
    size_t writeLimit = SIZE_MAX;  // bytes the sink takes before it fails with 28
    bool takeNothing = false;      // the sink takes 0 bytes and reports success

    static NV_RESULT Read(void* ctx, size_t* count, void* buffer, size_t size)
    {
        auto* p = static_cast<Pipe*>(ctx);
        *count = 0;
        if (p->interruptsLeft > 0) {
            --p->interruptsLeft;
            return NV_EINTR;
        }
        size_t n = std::min(size, p->input.size() - p->readPos);
        std::memcpy(buffer, p->input.data() + p->readPos, n);
        p->readPos += n;
        *count = n;
        return NV_SUCCESS;
    }
    static NV_RESULT Write(void* ctx, size_t* count, const void* data, size_t size)
    {
        auto* p = static_cast<Pipe*>(ctx);
        *count = 0;
        if (p->interruptsLeft > 0) {
            --p->interruptsLeft;
            return NV_EINTR;
        }
        if (p->takeNothing) return NV_SUCCESS;
        size_t n = std::min(size, p->writeLimit - p->output.size());
        p->output.append(static_cast<const char*>(data), n);
        p->writes.push_back(n);
        *count = n;
        return n < size ? NV_ENOSPC : NV_SUCCESS;
    }
};

class FileBufferTest : public ::testing::Test {
protected:
    void Init(size_t size)
    {
        data_.assign(size + 1, '\0');
        NV_FileBufInit(&b_, data_.data(), size, Pipe::Read, Pipe::Write, &pipe_);
    }
    Pipe pipe_;
    std::vector<char> data_;
    NV_FILE_BUFFER b_;
};

}  // namespace

TEST_F(FileBufferTest, FillKeepsInputAtTheEnd)
{
    pipe_.input = "abc";
    Init(8);
    EXPECT_EQ(b_.held, 0u);
    EXPECT_EQ(b_.start, 8u);
    ASSERT_EQ(NV_FileBufFill(&b_), NV_SUCCESS);
    EXPECT_EQ(b_.held, 3u);
    EXPECT_EQ(b_.start, 5u);
    EXPECT_EQ(std::string(b_.data + b_.start, b_.held), "abc");
}

TEST_F(FileBufferTest, ReadsSmallThroughTheBufferAndLargeDirectly)
{
    pipe_.input = "0123456789abcdefghij";
    Init(8);
    char out[32] = {};
    size_t n = 0;
    ASSERT_EQ(NV_FileBufRead(&b_, &n, out, 3), NV_SUCCESS);
    EXPECT_EQ(std::string(out, n), "012");
    EXPECT_EQ(pipe_.readPos, 8u);  // one fill of the whole buffer
    ASSERT_EQ(NV_FileBufRead(&b_, &n, out, 20), NV_SUCCESS);
    EXPECT_EQ(std::string(out, n), "34567");  // only what is held
    ASSERT_EQ(NV_FileBufRead(&b_, &n, out, 8), NV_SUCCESS);  // empty again: straight through
    EXPECT_EQ(std::string(out, n), "89abcdef");
    EXPECT_EQ(b_.held, 0u);
    EXPECT_EQ(NV_FileBufRead(&b_, &n, out, 0), NV_SUCCESS);
    EXPECT_EQ(n, 0u);
}

TEST_F(FileBufferTest, WritesKeepPendingOutputAndWriteLargeRunsDirectly)
{
    Init(16);
    size_t n = 0;
    ASSERT_EQ(NV_FileBufWrite(&b_, &n, "0123456789", 10), NV_SUCCESS);
    EXPECT_EQ(n, 10u);
    EXPECT_TRUE(pipe_.output.empty());
    // Does not fit behind the pending 10: those go first, then 8192-byte direct runs, then the
    // last 16 bytes or fewer stay.
    std::string big(16400, 'x');
    ASSERT_EQ(NV_FileBufWrite(&b_, &n, big.data(), big.size()), NV_SUCCESS);
    EXPECT_EQ(n, big.size());
    EXPECT_EQ(pipe_.writes, (std::vector<size_t>{10, 8192, 8192}));
    EXPECT_EQ(b_.held, 16u);
    ASSERT_EQ(NV_FileBufFlushWrite(&b_), NV_SUCCESS);
    EXPECT_EQ(pipe_.output, "0123456789" + big);
    EXPECT_EQ(b_.held, 0u);
    EXPECT_EQ(b_.start, 16u);
}

TEST_F(FileBufferTest, WriteWhileInputIsHeldIsRefused)
{
    pipe_.input = "abcdef";
    Init(8);
    char c;
    size_t n = 0;
    ASSERT_EQ(NV_FileBufRead(&b_, &n, &c, 1), NV_SUCCESS);
    EXPECT_EQ(NV_FileBufWrite(&b_, &n, "x", 1), NV_ERROR_BUFFER_POSITION);
    EXPECT_EQ(n, 0u);
    NV_FileBufDiscard(&b_);
    EXPECT_EQ(b_.held, 0u);
    EXPECT_EQ(NV_FileBufWrite(&b_, &n, "x", 1), NV_SUCCESS);
    // Discard drops input only: pending output survives it.
    NV_FileBufDiscard(&b_);
    ASSERT_EQ(NV_FileBufFlushWrite(&b_), NV_SUCCESS);
    EXPECT_EQ(pipe_.output, "x");
}

TEST_F(FileBufferTest, ReadAfterWriteWritesOutFirst)
{
    pipe_.input = "in";
    Init(8);
    size_t n = 0;
    ASSERT_EQ(NV_FileBufWrite(&b_, &n, "out", 3), NV_SUCCESS);
    char buf[4] = {};
    ASSERT_EQ(NV_FileBufRead(&b_, &n, buf, 2), NV_SUCCESS);
    EXPECT_EQ(pipe_.output, "out");
    EXPECT_EQ(std::string(buf, n), "in");
}

TEST_F(FileBufferTest, InterruptedCallsAreRepeated)
{
    pipe_.input = "line\n";
    pipe_.interruptsLeft = 2;
    Init(8);
    char buf[16];
    size_t n = 0;
    ASSERT_EQ(NV_FileBufReadLine(&b_, &n, buf, sizeof buf), NV_SUCCESS);
    EXPECT_STREQ(buf, "line\n");
    EXPECT_EQ(n, 5u);

    ASSERT_EQ(NV_FileBufWrite(&b_, &n, "abc", 3), NV_SUCCESS);
    pipe_.interruptsLeft = 3;
    ASSERT_EQ(NV_FileBufFlushWrite(&b_), NV_SUCCESS);
    EXPECT_EQ(pipe_.output, "abc");
}

TEST_F(FileBufferTest, FailedFlushKeepsWhatDidNotGoOut)
{
    Init(16);
    size_t n = 0;
    ASSERT_EQ(NV_FileBufWrite(&b_, &n, "0123456789", 10), NV_SUCCESS);
    pipe_.writeLimit = 4;
    EXPECT_EQ(NV_FileBufFlushWrite(&b_), NV_ENOSPC);
    EXPECT_EQ(b_.held, 6u);
    pipe_.writeLimit = SIZE_MAX;
    ASSERT_EQ(NV_FileBufFlushWrite(&b_), NV_SUCCESS);
    EXPECT_EQ(pipe_.output, "0123456789");

    // A sink that takes nothing and reports no failure does not hang the flush.
    ASSERT_EQ(NV_FileBufWrite(&b_, &n, "z", 1), NV_SUCCESS);
    pipe_.takeNothing = true;
    EXPECT_NE(NV_FileBufFlushWrite(&b_), NV_SUCCESS);
}

TEST_F(FileBufferTest, ReadLineCases)
{
    struct Case {
        const char* input;
        size_t bufferSize;  // engine buffer
        size_t lineSize;    // caller's buffer
        std::vector<std::string> lines;
    } cases[] = {
        {"ab\r\ncd", 8, 16, {"ab\r\n", "cd"}},
        {"ab\r\ncd", 3, 16, {"ab\r\n", "cd"}},  // the LF arrives with the next fill
        {"a\rb\n", 8, 16, {"a\r", "b\n"}},
        {"a\r\r\n", 8, 16, {"a\r", "\r\n"}},
        {"abcdef", 8, 4, {"abc", "def"}},
        {"ab\r\n", 8, 4, {"ab\r", "\n"}},        // no room for the LF after the CR
        {"", 8, 16, {}},
    };
    for (const auto& c : cases) {
        pipe_ = Pipe();
        pipe_.input = c.input;
        Init(c.bufferSize);
        char buf[16];
        size_t n = 0;
        for (const auto& line : c.lines) {
            ASSERT_EQ(NV_FileBufReadLine(&b_, &n, buf, c.lineSize), NV_SUCCESS) << c.input;
            EXPECT_EQ(std::string(buf), line) << c.input;
            EXPECT_EQ(n, line.size());
        }
        ASSERT_EQ(NV_FileBufReadLine(&b_, &n, buf, c.lineSize), NV_SUCCESS);
        EXPECT_EQ(n, 0u) << c.input;
        EXPECT_STREQ(buf, "");
    }
    char buf[4];
    size_t n = 0;
    EXPECT_EQ(NV_FileBufReadLine(&b_, &n, buf, 0), NV_EINVAL);
}

TEST(FileBufferNullRead, StandsForAnEmptyInput)
{
    std::vector<char> data(9);
    NV_FILE_BUFFER b;
    NV_FileBufInit(&b, data.data(), 8, NV_FileNullRead, nullptr, nullptr);
    char buf[8];
    size_t n = 5;
    EXPECT_EQ(NV_FileBufRead(&b, &n, buf, 4), NV_FINISHED);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(NV_FileBufReadLine(&b, &n, buf, sizeof buf), NV_SUCCESS);
    EXPECT_EQ(n, 0u);
    EXPECT_STREQ(buf, "");
}
