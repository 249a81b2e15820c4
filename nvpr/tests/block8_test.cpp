// Keyed 8-byte block cipher, hex pairs and the instalment split: round trips in both forms, the
// half-round order worked out by hand, refusals that leave the buffer as it was, and the split's
// examples.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nv_block8.h"
#include "nv_crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t n)
{
    Bytes b(n);
    NV_CryptoRandom(b.data(), n);
    return b;
}

// The encipher transform written out: A half-rounds start at key bytes 0, 7, 14, 6, 13, 5, 12, 4,
// 11 and B half-rounds at 4, 11, 3, 10, 2, 9, 1, 8 (sixty key bytes, four times round the key).
Bytes ReferenceEncipher(const Bytes& T, Bytes b, const Bytes& key)
{
    // Each start lies 7 key bytes after the one before, modulo 15, because a round uses four in
    // its A half and three in its B half. Round 0 reads 0-3 then 4-6, round 1 reads 7-10 then
    // 11-13, and round 2 starts at 14 and wraps. 9 * 4 + 8 * 3 gives the sixty.
    const int a[9] = {0, 7, 14, 6, 13, 5, 12, 4, 11};
    const int bb[8] = {4, 11, 3, 10, 2, 9, 1, 8};
    // The wrap matters inside a half-round too: in round 2 the four reads from start 14 take key
    // bytes 14, 0, 1 and 2.
    auto K = [&](int i) { return key[i % 15]; };
    for (int r = 0; r < 9; ++r) {
        for (int i = 0; i < 4; ++i) b[4 + i] ^= T[b[i] ^ K(a[r] + i)];
        // The ninth round is an A half only. Leaving here also keeps bb[8], which does not exist,
        // from being read.
        if (r == 8) break;
        const int k = bb[r];
        b[1] ^= T[b[4] ^ K(k)];
        // This step takes no key byte: the index is the XOR of two data bytes, which is why a B
        // half uses three key bytes and not four.
        b[2] ^= T[b[5] ^ b[4]];
        b[3] ^= T[b[6] ^ K(k + 1)];
        b[0] ^= T[b[7] ^ K(k + 2)];
    }
    return b;
}

class Block8Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Any byte values will do for the table. A half-round only XORs table output into bytes it
        // does not read, so repeating the XOR undoes it and the table need not be invertible.
        table_ = RandomBytes(kBlock8TableSize);
        Block8InstallTable(table_.data());
    }
    // The table is process-wide state, so it is uninstalled before table_ is destroyed and before
    // another test runs.
    void TearDown() override { Block8InstallTable(nullptr); }
    Bytes table_;
};

TEST_F(Block8Test, EncipherFollowsTheHalfRoundsAndDecipherUndoesIt)
{
    for (int i = 0; i < 32; ++i) {
        const Bytes key = RandomBytes(kBlock8KeyLength);
        const Bytes plain = RandomBytes(8);
        Bytes buf = plain;
        ASSERT_EQ(0, CryptBlock8ByFlags(0, buf.data(), buf.size(), key.data()));
        // The round trip below would pass for any reversible transform, so the ciphertext is first
        // compared with the independent reference.
        ASSERT_EQ(ReferenceEncipher(table_, plain, key), buf);
        ASSERT_EQ(0, CryptBlock8ByFlags(BLOCK8_DECIPHER, buf.data(), buf.size(), key.data()));
        ASSERT_EQ(plain, buf);
    }
}

TEST_F(Block8Test, HexForm)
{
    const Bytes key = RandomBytes(kBlock8KeyLength);
    const char digits[] = "12345678";  // the module's 8-character digit text
    // Hex output replaces the text in place and doubles it, so 8 characters need 16 bytes of room.
    // The size passed to the call is that room, not the length of the text.
    Bytes buf(16, 0);
    std::memcpy(buf.data(), digits, 8);
    ASSERT_EQ(0, CryptBlock8ByFlags(BLOCK8_HEX, buf.data(), buf.size(), key.data()));
    const std::string hex(buf.begin(), buf.end());
    for (char c : hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << hex;
    Bytes raw = Bytes(digits, digits + 8);
    ASSERT_EQ(0, CryptBlock8ByFlags(0, raw.data(), 8, key.data()));
    char expectHex[16];
    BytesToHexPairs(raw.data(), expectHex, 8);
    // BytesToHexPairs writes no terminator, so the string is built with an explicit length of 16.
    EXPECT_EQ(std::string(expectHex, 16), hex);

    ASSERT_EQ(0, CryptBlock8ByFlags(BLOCK8_HEX | BLOCK8_DECIPHER, buf.data(), buf.size(), key.data()));
    EXPECT_EQ(std::string(digits), std::string(buf.begin(), buf.begin() + 8));
}

TEST_F(Block8Test, RefusalsLeaveTheBufferAsItWas)
{
    const Bytes key = RandomBytes(kBlock8KeyLength);
    struct Case {
        const char* what;
        unsigned flags;
        std::string buffer;
        size_t size;
    } cases[] = {
        {"encipher, 7 bytes", 0, "1234567", 7},
        {"hex encipher, 8 bytes of room", BLOCK8_HEX, "12345678", 8},
        {"decipher, 7 bytes", BLOCK8_DECIPHER, "1234567", 7},
        {"hex decipher, 15 characters", BLOCK8_HEX | BLOCK8_DECIPHER, "0123456789ABCDE", 15},
        {"hex decipher, not hex", BLOCK8_HEX | BLOCK8_DECIPHER, "0123456789ABCDEG", 16},
        {"hex decipher, blank", BLOCK8_HEX | BLOCK8_DECIPHER, "0123456789ABCD F", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buf(c.buffer.begin(), c.buffer.end());
        EXPECT_EQ(22, CryptBlock8ByFlags(c.flags, buf.data(), c.size, key.data()));
        // In both cases with a bad character the fault sits in the last pair, after seven good
        // ones. A decoder that stored bytes as it went would already have changed the buffer.
        EXPECT_EQ(c.buffer, std::string(buf.begin(), buf.end()));
    }

    // The same block goes through every refused call below, so one comparison with the first copy
    // shows whether any of them wrote to it.
    Bytes block = RandomBytes(8);
    const Bytes before = block;
    EXPECT_EQ(22, Block8Transform(block.data(), key.data(), 0, 0, 1));   // never reaches the stop
    EXPECT_EQ(22, Block8Transform(block.data(), key.data(), 15, 1, 0));  // out of range
    EXPECT_EQ(22, Block8Transform(block.data(), key.data(), 0, 1, -1));
    EXPECT_EQ(before, block);

    // The remaining arguments of the next encipher call are valid, so its refusal can only come
    // from the missing table.
    Block8InstallTable(nullptr);
    EXPECT_EQ(0, Block8HasTable());
    EXPECT_EQ(22, CryptBlock8ByFlags(0, block.data(), 8, key.data()));
    EXPECT_EQ(before, block);
}

TEST(HexPairs, ConvertAndRefuse)
{
    uint8_t out[3];
    EXPECT_EQ(0, HexPairsToBytes("1F1f09", out, 6));
    EXPECT_EQ(0x1F, out[0]);
    EXPECT_EQ(0x1F, out[1]);  // lower case read by its value
    EXPECT_EQ(0x09, out[2]);
    // The filler makes the zeros checked below the work of the refused call and not left over from
    // earlier.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(22, HexPairsToBytes("1G2233", out, 6));
    EXPECT_EQ(0, out[0] | out[1] | out[2]);  // zeroed
    EXPECT_EQ(22, HexPairsToBytes("1F2", out, 3));
    EXPECT_EQ(22, HexPairsToBytes("1F", out, 6));  // terminator inside the count
    const char text[] = "ABCD";
    EXPECT_EQ(0, HexPairsToBytes(text, out, 4));
    EXPECT_STREQ("ABCD", text);  // the text is only read

    char hex[7];
    // Three bytes fill six characters; the seventh keeps its '#' only if nothing is written past
    // them.
    std::memset(hex, '#', sizeof hex);
    const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    BytesToHexPairs(bytes, hex, 3);
    EXPECT_EQ("00AB7F#", std::string(hex, 7));  // no terminator
}

// The first instalment carries the remainder, so first + (n - 1) * other equals the amount: 1000
// in 3 gives 333 each with 1 left over, hence 334. With n = 1 the other amount is "0", and leading
// zeros in the input are dropped.
TEST(SplitAmount, Examples)
{
    struct Case {
        const char* amount;
        int n;
        const char* first;
        const char* other;
    } cases[] = {
        {"1000", 3, "334", "333"},
        {"1000", 1, "1000", "0"},
        {"1001", 2, "501", "500"},
        {"000000001000", 4, "250", "250"},
        {"5", 10, "5", "0"},
        {"0", 3, "0", "0"},
        {"999999999999999999", 7, "142857142857142857", "142857142857142857"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.amount) + "/" + std::to_string(c.n));
        char first[24], other[24];
        ASSERT_EQ(0, SplitAmountInstallments(c.amount, c.n, first, sizeof first, other, sizeof other));
        EXPECT_STREQ(c.first, first);
        EXPECT_STREQ(c.other, other);
    }
}

TEST(SplitAmount, Refusals)
{
    struct Case {
        const char* amount;
        int n;
        size_t size;
        int result;
    } cases[] = {
        {"", 3, 24, 22},
        {"12a", 3, 24, 22},
        {"-100", 3, 24, 22},
        {"10.50", 3, 24, 22},
        {"1000", 0, 24, 22},
        {"1000", -2, 24, 22},
        {"1234567890123456789", 3, 24, 22},  // 19 digits
        {nullptr, 3, 24, 22},
        {"1000", 3, 3, 34},                  // "334" does not fit with its terminator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount ? c.amount : "null");
        // Both outputs start non-empty to show that a refusal clears them. In the last case only
        // the first buffer is too small, yet the other must come back empty as well.
        char first[24] = "x", other[24] = "y";
        EXPECT_EQ(c.result, SplitAmountInstallments(c.amount, c.n, first, c.size, other, sizeof other));
        EXPECT_STREQ("", first);
        EXPECT_STREQ("", other);
    }
}

}  // namespace
