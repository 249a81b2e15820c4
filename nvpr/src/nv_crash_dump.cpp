// nv_crash_dump.cpp - the hex-dump formatter of memory ranges and the calling thread's stack
// size, beside the crash report. See nv_crash.h.
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "nv_crash.h"

namespace {

const char kHex[] = "0123456789abcdef";

// Bytes needed to show the value (at least one).
size_t BytesOf(uint64_t value)
{
    // The n < 8 bound also keeps the shift count below 64, where the shift would be undefined. For
    // 256 the result is 2: shifted by 8 it leaves 1, shifted by 16 it leaves 0.
    size_t n = 1;
    while (n < 8 && (value >> (8 * n)) != 0) ++n;
    return n;
}

// Appends to a caller's buffer with no bounds check and no terminator, so NV_HexDumpLine compares
// the buffer size with the full line width before it creates one.
struct LineOut {
    char* p;
    size_t n = 0;
    void Put(char c) { p[n++] = c; }
    void Blanks(size_t count)
    {
        while (count--) Put(' ');
    }
    void Address(uint64_t value, size_t width)
    {
        Put('0');
        Put('x');
        // Two digits per byte, highest first: width 2 and value 0x12C give 0x012c.
        for (size_t i = 2 * width; i-- > 0;) Put(kHex[(value >> (4 * i)) & 0xF]);
    }
};

}  // namespace

size_t NV_HexDumpLine(char* buffer, size_t size, size_t* offsetp, const void* data, size_t length,
                      uint32_t flags)
{
    size_t offset = offsetp ? *offsetp : 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const bool chars = (flags & NV_HEXDUMP_CHARS) != 0;
    size_t w = 0;
    // w is the address width in bytes. For offsets it comes from the whole length and not from the
    // current offset, so the lines of one dump stay aligned: length 300 gives 301, which needs two
    // bytes, so four digits.
    if (flags & NV_HEXDUMP_ADDRESS) w = 4;
    else if (flags & NV_HEXDUMP_OFFSET) w = BytesOf(static_cast<uint64_t>(length) + 1);
    const size_t prefix = w ? 2 * w + 4 : 0;
    const size_t charColumn = 50 + prefix;
    // 48 is sixteen hex pairs, fifteen separating blanks and the extra one in the middle; 19 is a
    // gap of two, sixteen characters and their middle blank. With a 4-byte address the sum is 48 +
    // 12 + 19 = 79, exactly NV_HEXDUMP_LINE_MAX.
    const size_t minimum = 48 + prefix + (chars ? 19 : 0);

    if (!buffer || size < minimum) {
        if (!buffer || size == 0) return 0;
        // *offsetp is left unchanged on this path, which is how NV_HexDump notices that a line
        // made no progress.
        std::memset(buffer, '*', size - 1);
        return size - 1;
    }

    const uintptr_t absolute = reinterpret_cast<uintptr_t>(bytes + offset);
    uint64_t address = (flags & NV_HEXDUMP_ADDRESS) ? static_cast<uint64_t>(absolute & 0xFFFFFFFFu)
                                                    : static_cast<uint64_t>(offset);
    LineOut out{buffer};
    if (offset >= length) {
        if (w) out.Address(address, w);
        return out.n;
    }

    size_t c = 0;
    // c is the number of columns left empty at the start. An address ending in 5 skips five
    // columns and shows at most 11 bytes, so the following line begins on a multiple of 16.
    if (flags & NV_HEXDUMP_ALIGN)
        c = static_cast<size_t>(((flags & NV_HEXDUMP_ADDRESS) || !(flags & NV_HEXDUMP_OFFSET) ? absolute : offset) & 15);
    if (w) {
        out.Address(address, w);
        if (c == 0) {
            out.Put(':');
            out.Put(' ');
        } else {
            out.Blanks(2);
        }
    }
    out.Blanks(3 * c + c / 8);

    char text[20];
    size_t t = 0;
    size_t n = 16 - c;
    if (length - offset < n) n = length - offset;
    size_t column = c;
    for (size_t j = 0; j < n; ++j) {
        unsigned char b = bytes[offset + j];
        out.Put(kHex[b >> 4]);
        out.Put(kHex[b & 0xF]);
        text[t++] = b >= 32 && b <= 126 ? static_cast<char>(b) : '.';
        ++column;
        if (j + 1 < n) {
            out.Put(' ');
            if (column % 8 == 0) {
                out.Put(' ');
                text[t++] = ' ';
            }
        }
    }
    if (chars) {
        // Same shift as in the hex part: one cell per skipped byte, plus the middle blank once c
        // reaches 8.
        size_t start = charColumn + c + c / 8;
        if (out.n < start) out.Blanks(start - out.n);
        for (size_t i = 0; i < t; ++i) out.Put(text[i]);
    }
    if (offsetp) *offsetp = offset + n;
    return out.n;
}

void NV_HexDump(NV_HEXDUMP_WRITER writer, void* user, const void* data, size_t length, uint32_t flags)
{
    if (!writer) return;
    if (length == 0 && (flags & NV_HEXDUMP_TEXT) && data) {
        length = std::strlen(static_cast<const char*>(data)) + 1;
        flags &= ~static_cast<uint32_t>(NV_HEXDUMP_TEXT);
    }
    char line[NV_HEXDUMP_LINE_MAX];
    size_t offset = 0;
    while (offset < length) {
        size_t before = offset;
        size_t n = NV_HexDumpLine(line, sizeof line, &offset, data, length, flags);
        writer(line, n, user);
        if (offset == before) break;  // the line could not be formatted
    }
    // After a complete loop offset equals length, so this yields the closing address. Without an
    // address column the line is empty, yet the writer is still called with length 0.
    size_t n = NV_HexDumpLine(line, sizeof line, &offset, data, length, flags);
    writer(line, n, user);
}

namespace {

void StderrLine(const char* line, size_t length, void*)
{
    std::fwrite(line, 1, length, stderr);
    std::fputc('\n', stderr);
}

}  // namespace

void NV_HexDumpStderr(const char* title, const void* data, size_t length, uint32_t flags)
{
    if (title && *title) StderrLine(title, strnlen(title, NV_HEXDUMP_LINE_MAX), nullptr);
    NV_HexDump(StderrLine, nullptr, data, length, flags);
    std::fflush(stderr);
}

const NV_THREAD_INFO_BLOCK* NV_ThreadInfoBlock()
{
    thread_local NV_THREAD_INFO_BLOCK block = {nullptr, nullptr};
    thread_local bool read = false;
    // The flag is set only after success, so a failed read is tried again on the next call. The
    // returned pointer refers to thread-local storage and must not be used after the calling
    // thread ends.
    if (!read) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
        void* low = nullptr;
        size_t size = 0;
        int rc = pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        if (rc != 0) return nullptr;
        block.stackLimit = low;
        // pthread_attr_getstack reports the lowest address, so the base is one past the highest
        // byte of the stack.
        block.stackBase = static_cast<const char*>(low) + size;
        read = true;
    }
    return &block;
}

NV_RESULT NV_ThreadStackSize(size_t* size)
{
    if (!size) return NV_EINVAL;
    *size = 0;
    const NV_THREAD_INFO_BLOCK* block = NV_ThreadInfoBlock();
    if (!block) return NV_ENOSYS;
    uintptr_t base = reinterpret_cast<uintptr_t>(block->stackBase);
    uintptr_t limit = reinterpret_cast<uintptr_t>(block->stackLimit);
    if (limit > base) return NV_ENOSYS;
    *size = base - limit;
    return NV_SUCCESS;
}
