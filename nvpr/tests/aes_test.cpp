// AES key schedules, single blocks and the whole-block modes: FIPS 197 and SP 800-38A vectors,
// the equivalent-inverse schedule, in-place use, and the lengths and modes that are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nv_aes.h"
#include "nv_crypto.h"
#include "nv_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

const auto Hex = nvtest::HexBytes;

std::string ToHex(const uint8_t* p, size_t n)
{
    return nvtest::HexText(p, n);
}

std::string ToHex(const Bytes& b)
{
    return ToHex(b.data(), b.size());
}

// SP 800-38A F.1 / F.2 / F.4: AES-128, two blocks.
const char kKey128[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kIv[] = "000102030405060708090a0b0c0d0e0f";
const char kPlain2[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";

// Each key size is checked three ways: encryption against the published block, decryption back to
// the plain text, and encryption with the same buffer as input and output.
TEST(AesBlock, Fips197Vectors)
{
    struct Case {
        const char* key;
        int bits;
        int rounds;
        const char* cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", 128, 10, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", 192, 12, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 256, 14,
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plain = Hex("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const Bytes key = Hex(c.key);
        // The longest schedule needed here is that of the 256-bit key: 14 rounds take 4 x (14 + 1)
        // = 60 words.
        uint32_t enc[kAesScheduleWords], dec[kAesScheduleWords];
        // The setup returns the round count that the block functions take: the key length in
        // 32-bit words plus 6, so 128 bits give 4 + 6 = 10.
        ASSERT_EQ(c.rounds, AesKeySetupEnc(enc, key.data(), c.bits));
        ASSERT_EQ(c.rounds, AesKeySetupDec(dec, key.data(), c.bits));
        uint8_t out[16], back[16];
        AesEncryptBlock(enc, c.rounds, plain.data(), out);
        EXPECT_EQ(c.cipher, ToHex(out, 16));
        AesDecryptBlock(dec, c.rounds, out, back);
        EXPECT_EQ(ToHex(plain), ToHex(back, 16));
        // In place.
        AesEncryptBlock(enc, c.rounds, back, back);
        // The previous step left the plain text in this buffer, so overwriting it must give the
        // same cipher text again.
        EXPECT_EQ(c.cipher, ToHex(back, 16));
    }
}

TEST(AesBlock, ScheduleWordsAreThoseOfFips197AppendixA)
{
    const Bytes key = Hex(kKey128);
    uint32_t w[kAesScheduleWords];
    ASSERT_EQ(10, AesKeySetupEnc(w, key.data(), 128));
    // The first four words are the key itself, read with the high byte first: 2b 7e 15 16 becomes
    // 0x2b7e1516.
    EXPECT_EQ(0x2b7e1516u, w[0]);
    EXPECT_EQ(0x09cf4f3cu, w[3]);
    // The first derived word: w[3] rotated and substituted is 0x8a84eb01, the round constant makes
    // it 0x8b84eb01, and XOR with w[0] gives 0xa0fafe17.
    EXPECT_EQ(0xa0fafe17u, w[4]);
    // Between the key-length steps a word is the XOR of its predecessor and the word four back:
    // 0xa0fafe17 ^ 0x28aed2a6.
    EXPECT_EQ(0x88542cb1u, w[5]);
    EXPECT_EQ(0xd014f9a8u, w[40]);
    EXPECT_EQ(0xb6630ca6u, w[43]);
    // Ten rounds use 4 x 11 = 44 words, 0 to 43. The array starts uninitialised, so the zero must
    // come from the setup.
    EXPECT_EQ(0u, w[44]);  // unused words stay zero

    // Equivalent inverse cipher: round keys reversed; first and last untouched by InvMixColumns.
    uint32_t dw[kAesScheduleWords];
    ASSERT_EQ(10, AesKeySetupDec(dw, key.data(), 128));
    for (int i = 0; i < 4; ++i) {
        // The decryption schedule opens with the last encryption round key and closes with the
        // first, while the word order inside a round key stays the same.
        EXPECT_EQ(w[40 + i], dw[i]);
        EXPECT_EQ(w[i], dw[40 + i]);
    }
    // dw[4] belongs to the second round key of decryption, which is derived from round 9 of
    // encryption, starting at w[36].
    EXPECT_NE(w[36], dw[4]);  // an inner round key carries InvMixColumns
}

TEST(AesBlock, UnsupportedKeySizeGivesNoRounds)
{
    const Bytes key = Hex(kKey128);
    uint32_t w[kAesScheduleWords];
    // The fill pattern makes the later zero check meaningful: a first word of 0 shows that a
    // refused setup cleared it.
    std::memset(w, 0xAB, sizeof w);
    EXPECT_EQ(0, AesKeySetupEnc(w, key.data(), 64));
    EXPECT_EQ(0, AesKeySetupDec(w, key.data(), 129));
    EXPECT_EQ(0u, w[0]);
    uint8_t in[16] = {1}, out[16];
    std::memset(out, 0x5A, sizeof out);
    // Passes the round count a refused setup returns, as a caller would who did not check it.
    AesEncryptBlock(w, 0, in, out);  // unusable schedule: output untouched
    EXPECT_EQ(0x5A, out[0]);
}

// Modes 0, 1 and 2 are ECB, CBC and OFB, as the comparison with the named functions below shows.
// The first argument of AesModeCrypt is 0 to encrypt and 1 to decrypt.
TEST(AesModes, Sp80038aVectors)
{
    const Bytes key = Hex(kKey128), iv = Hex(kIv), plain = Hex(kPlain2);
    struct Case {
        int mode;
        const char* cipher;
    } cases[] = {
        {0, "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
        {1, "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {2, "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Bytes out(32), back(32);
        ASSERT_EQ(0, AesModeCrypt(0, c.mode, plain.data(), 32, key.data(), 16, iv.data(), out.data()));
        EXPECT_EQ(c.cipher, ToHex(out));
        ASSERT_EQ(0, AesModeCrypt(1, c.mode, out.data(), 32, key.data(), 16, iv.data(), back.data()));
        EXPECT_EQ(ToHex(plain), ToHex(back));
    }
    // The named modes give the same bytes, and the caller's IV never moves.
    Bytes ecb(32), cbc(32), ofb(32);
    // The named functions take the output first, whereas AesModeCrypt takes it last.
    ASSERT_EQ(0, AesEcbEncrypt(ecb.data(), plain.data(), 32, key.data(), 16));
    ASSERT_EQ(0, AesCbcEncrypt(cbc.data(), plain.data(), 32, iv.data(), key.data(), 16));
    ASSERT_EQ(0, AesOfbCrypt(ofb.data(), plain.data(), 32, iv.data(), key.data(), 16));
    EXPECT_EQ(cases[0].cipher, ToHex(ecb));
    EXPECT_EQ(cases[1].cipher, ToHex(cbc));
    EXPECT_EQ(cases[2].cipher, ToHex(ofb));
    // The same IV buffer has served several calls by now, so a chaining step that updated it in
    // place would show up here.
    EXPECT_EQ(kIv, ToHex(iv));
    Bytes plainBack(32);
    ASSERT_EQ(0, AesEcbDecrypt(plainBack.data(), ecb.data(), 32, key.data(), 16));
    EXPECT_EQ(ToHex(plain), ToHex(plainBack));
}

TEST(AesModes, InPlaceAndSelfInverse)
{
    const Bytes key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes iv = Hex(kIv);
    // Four blocks make the chaining between blocks matter. Decrypting CBC in place requires each
    // cipher block to be saved before it is overwritten, since the next block needs it.
    Bytes data(64);
    NV_CryptoRandom(data.data(), data.size());
    const Bytes original = data;

    ASSERT_EQ(0, AesCbcEncrypt(data.data(), data.data(), 64, iv.data(), key.data(), 32));
    // Without this check, a cipher that left the data alone would pass the round trip.
    EXPECT_NE(original, data);
    ASSERT_EQ(0, AesCbcDecrypt(data.data(), data.data(), 64, iv.data(), key.data(), 32));
    EXPECT_EQ(original, data);

    ASSERT_EQ(0, AesOfbCrypt(data.data(), data.data(), 64, iv.data(), key.data(), 32));
    EXPECT_NE(original, data);
    // OFB XORs the data with a key stream that depends on key and IV alone, so repeating the same
    // call restores the plain text.
    ASSERT_EQ(0, AesOfbCrypt(data.data(), data.data(), 64, iv.data(), key.data(), 32));
    EXPECT_EQ(original, data);
}

// The modes never touch bytes beyond whole blocks, and refuse what they cannot do.
TEST(AesModes, RefusedCallsWriteNothing)
{
    const Bytes key = Hex(kKey128), iv = Hex(kIv), plain = Hex(kPlain2);
    // Each row breaks one rule and keeps the other arguments valid, so a refusal can be traced to
    // that rule. OFB refuses 31 bytes too, although a key stream could cover a partial block.
    struct Case {
        const char* what;
        int mode;
        size_t length;
        size_t keyBytes;
    } cases[] = {
        {"mode 3", 3, 32, 16},
        {"negative mode", -1, 32, 16},
        {"ECB partial block", 0, 20, 16},
        {"CBC partial block", 1, 17, 16},
        {"OFB partial block", 2, 31, 16},
        {"key of 20 bytes", 1, 32, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(32, 0xEE);
        EXPECT_NE(0, AesModeCrypt(0, c.mode, plain.data(), c.length, key.data(), c.keyBytes, iv.data(), out.data()));
        // The whole buffer is compared: with length 20 the first 16 bytes form a full block, yet
        // even that must not be written.
        EXPECT_EQ(Bytes(32, 0xEE), out);
    }
}

}  // namespace
