// Cryptographic helpers: MD5 against RFC 1321 and against mbed TLS, AES against NIST SP 800-38A,
// DES against the published FIPS examples, and the random generator's seeding and failure path.
#include <gtest/gtest.h>

#include <mbedtls/md5.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nv_crypto.h"
#include "nv_syscall.h"

namespace {

// Spaces are dropped before pairing, so a long vector can be written in readable groups. The
// digits are then taken two at a time: "4e 6f" becomes 0x4e, 0x6f. An odd digit at the end is
// ignored, an empty text gives an empty vector, and a pair in which std::stoul finds no digit
// makes it throw.
std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    // Testing i + 1 keeps the last pair whole: with 5 digits the loop runs for i = 0 and i = 2 and
    // stops at 4. It also holds for an empty text, where size() - 1 would wrap round to a huge
    // number.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Produces lower-case digits with no separators. Expected values that are compared with this text
// directly must be written the same way; the AES vectors contain spaces and therefore go through
// Hex first.
std::string ToHex(const uint8_t* p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // The high nibble comes first, so 0xa9 gives index 10 and then 9, "a9". The bytes are
        // unsigned, which keeps both indexes within 0 to 15.
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// Compares raw bytes, so a struct is checked with its padding included. A size of 0 returns true,
// so a caller has to pass the real size for the check to mean something.
bool AllZero(const void* p, size_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// Runs the three-step interface with a single update. The empty string still makes an update call,
// with length 0, whereas the empty case in the mbed TLS comparison makes none.
std::string Md5Hex(const std::string& text)
{
    NV_MD5 ctx;
    NV_Md5Init(&ctx);
    NV_Md5Update(&ctx, text.data(), text.size());
    uint8_t digest[16];
    // The digest comes first and the context second, the reverse of the other two calls, where the
    // context leads.
    NV_Md5Final(digest, &ctx);
    return ToHex(digest, 16);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// MD5

TEST(Md5, Rfc1321TestSuite)
{
    // The last two texts are 62 and 80 bytes. After 62 bytes the 0x80 marker and the 8-byte length
    // no longer fit in the 64-byte block, so the padding spills into a second one; with 80 the
    // data itself crosses a block boundary.
    struct Case { const char* text; const char* digest; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

// A wiped context has lost its starting state as well, so it needs another init before reuse. The
// second half does that with no update in between and must arrive at the digest of the empty
// message.
TEST(Md5, FinalWipesTheWholeContext)
{
    NV_MD5 ctx;
    NV_Md5Init(&ctx);
    // 19 is the text without its terminating NUL. That is less than one 64-byte block, so the
    // bytes have to wait in the context until the final call, which is what gives the wipe check
    // something to find.
    NV_Md5Update(&ctx, "secret key material", 19);
    uint8_t digest[16];
    NV_Md5Final(digest, &ctx);
    EXPECT_TRUE(AllZero(&ctx, sizeof ctx));

    NV_Md5Init(&ctx);
    NV_Md5Final(digest, &ctx);
    EXPECT_EQ(ToHex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(AllZero(&ctx, sizeof ctx));
}

// Every length around the padding boundaries (55, 56, 63, 64, 119, 120 ...), fed in uneven
// pieces, must give mbed TLS's digest.
TEST(Md5, AgreesWithMbedTlsForEveryLengthAndSplit)
{
    std::vector<uint8_t> data(300);
    // 37 is odd, so the sequence 11, 48, 85 ... goes through 256 different values before
    // repeating. The whole 64-byte blocks therefore differ from one another, and a block skipped
    // or taken twice shows in the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
    for (size_t len = 0; len <= data.size(); ++len) {
        uint8_t expected[16];
        ASSERT_EQ(mbedtls_md5_ret(data.data(), len, expected), 0);
        // The pieces are a single byte, sizes just below, at and just above a block, and len + 1,
        // which is longer than the message and so hands it over in one update.
        for (size_t piece : {size_t(1), size_t(7), size_t(63), size_t(64), size_t(65), len + 1}) {
            NV_MD5 ctx;
            NV_Md5Init(&ctx);
            // The last piece is cut to what remains: 100 bytes in pieces of 63 go in as 63 and 37.
            // For length 0 the loop body is skipped and final follows init directly.
            for (size_t off = 0; off < len; off += piece)
                NV_Md5Update(&ctx, data.data() + off, std::min(piece, len - off));
            uint8_t digest[16];
            NV_Md5Final(digest, &ctx);
            ASSERT_EQ(ToHex(digest, 16), ToHex(expected, 16)) << "length " << len << " piece " << piece;
        }
    }
}

// The byte count is split at 2^29 (low word) so that the bit count can pass 2^32. Start both
// implementations just below that point and let them cross it.
TEST(Md5, ByteCountCarriesPastTwoToThe29)
{
    // This is 2^29 - 64, a multiple of 64. Another remainder would claim that bytes are waiting in
    // the block buffer although none were put there.
    const uint32_t start = 0x1FFFFFC0u;
    NV_MD5 ours;
    NV_Md5Init(&ours);
    // Setting the counter by hand avoids hashing half a gigabyte. The result is not the digest of
    // a real message; what counts is that both sides start from the same state and agree.
    ours.countLow = start;

    mbedtls_md5_context ref;
    mbedtls_md5_init(&ref);
    ASSERT_EQ(mbedtls_md5_starts_ret(&ref), 0);
    // mbed TLS keeps the byte count in full 32-bit words, so here it reaches 0x20000024 with no
    // carry. Both layouts must still yield the same bit count, 0x100000120, in the padding.
    ref.total[0] = start;

    std::vector<uint8_t> data(100, 0x5A);
    NV_Md5Update(&ours, data.data(), data.size());
    EXPECT_EQ(ours.countHigh, 1u);
    // 0x1FFFFFC0 + 100 = 0x20000024. The mask takes off bit 29, which has moved into countHigh,
    // and leaves 0x24, or 36.
    EXPECT_EQ(ours.countLow, uint32_t(start + 100) & 0x1FFFFFFFu);
    ASSERT_EQ(mbedtls_md5_update_ret(&ref, data.data(), data.size()), 0);

    uint8_t a[16], b[16];
    NV_Md5Final(a, &ours);
    ASSERT_EQ(mbedtls_md5_finish_ret(&ref, b), 0);
    mbedtls_md5_free(&ref);
    EXPECT_EQ(ToHex(a, 16), ToHex(b, 16));
}

// ---------------------------------------------------------------------------------------------
// DES

TEST(Des, FipsExamples)
{
    // The last key has just the lowest bit of each byte set. Those are parity bits, so its 56
    // effective key bits are zero.
    struct Case { const char* key; const char* plain; const char* cipher; } cases[] = {
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},  // FIPS 81 "Now is t"
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},  // FIPS SP 800-17 table
    };
    for (const auto& c : cases) {
        auto key = Hex(c.key), plain = Hex(c.plain);
        uint8_t out[8], back[8];
        // 0 encrypts and 1 decrypts. The same flag is the second argument of NV_DesKeyBlock, after
        // the schedule.
        NV_DesEcbBlock(0, plain.data(), key.data(), out);
        EXPECT_EQ(ToHex(out, 8), c.cipher) << "key " << c.key;
        NV_DesEcbBlock(1, out, key.data(), back);
        EXPECT_EQ(ToHex(back, 8), c.plain) << "key " << c.key;
        // A schedule set up once gives the same blocks, in both directions, many times over.
        NV_DES_KEY des;
        NV_DesKeySet(&des, key.data());
        // The second round repeats both calls on the same schedule. If decrypting reordered or
        // changed the schedule in place, the first round could pass and the second would fail.
        for (int round = 0; round < 2; ++round) {
            NV_DesKeyBlock(&des, 0, plain.data(), out);
            EXPECT_EQ(ToHex(out, 8), c.cipher) << "key " << c.key;
            NV_DesKeyBlock(&des, 1, out, back);
            EXPECT_EQ(ToHex(back, 8), c.plain) << "key " << c.key;
        }
        NV_DesKeyWipe(&des);
        EXPECT_TRUE(std::all_of(std::begin(des.schedules), std::end(des.schedules), [](unsigned char b) { return b == 0; }));
    }
}

TEST(Des, ParityIsIgnoredAndInPlaceWorks)
{
    // Keys that differ only in the parity bits are the same DES key.
    auto key = Hex("0123456789abcdef"), keyNoParity = Hex("0022446688aaccee");
    auto block = Hex("4e6f772069732074");
    uint8_t a[8], b[8];
    NV_DesEcbBlock(0, block.data(), key.data(), a);
    // Clearing bit 0 of every byte turns the first key into the second: 0x01 becomes 0x00, 0x23
    // becomes 0x22, 0xef becomes 0xee.
    NV_DesEcbBlock(0, block.data(), keyNoParity.data(), b);
    EXPECT_EQ(ToHex(a, 8), ToHex(b, 8));

    // Input and output are the same 8 bytes, so the block must be read in full before it is
    // overwritten. This call destroys the plain text and has to come after the two comparisons
    // that need it.
    NV_DesEcbBlock(0, block.data(), key.data(), block.data());
    EXPECT_EQ(ToHex(block.data(), 8), "3fa40e8a984d4815");
}

// ---------------------------------------------------------------------------------------------
// AES (NIST SP 800-38A, appendix F)

namespace {

// Four 16-byte blocks shared by the vectors below. The adjacent literals join into one string, and
// Hex removes the spaces.
const char kSp800Plain[] =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char kSp800Iv[] = "000102030405060708090a0b0c0d0e0f";
// The three keys are 32, 48 and 64 digits long, giving 16, 24 and 32 bytes. The tests pass
// Hex(key).size() as the key length, so the text alone decides the AES key size.
const char kKey128[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kKey192[] = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char kKey256[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// The cipher text is stored as input for Hex and must cover the same 64 bytes as kSp800Plain. The
// name serves as the label in failure messages.
struct AesVector {
    const char* name;
    int mode;
    const char* key;
    const char* cipher;
};

const AesVector kAesVectors[] = {
    {"ECB-AES128", NV_AES_MODE_ECB, kKey128,
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
    {"ECB-AES192", NV_AES_MODE_ECB, kKey192,
     "bd334f1d6e45f25ff712a214571fa5cc 974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e 9a4b41ba738d6c72fb16691603c18e0e"},
    {"ECB-AES256", NV_AES_MODE_ECB, kKey256,
     "f3eed1bdb5d2a03c064b5a7e3db181f8 591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d 23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"CBC-AES128", NV_AES_MODE_CBC, kKey128,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"CBC-AES192", NV_AES_MODE_CBC, kKey192,
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {"CBC-AES256", NV_AES_MODE_CBC, kKey256,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"OFB-AES128", NV_AES_MODE_OFB, kKey128,
     "3b3fd92eb72dad20333449f8e83cfb4a 7789508d16918f03f53c52dac54ed825"
     "9740051e9c5fecf64344f7a82260edcc 304c6528f659c77866a510d9c1d6ae5e"},
    {"OFB-AES192", NV_AES_MODE_OFB, kKey192,
     "cdc80d6fddf18cab34c25909c99a4174 fcc28b8d4c63837c09e81700c1100401"
     "8d9a9aeac0f6596f559c6d4daf59a5f2 6d9f200857ca6c3e9cac524bd9acc92a"},
    {"OFB-AES256", NV_AES_MODE_OFB, kKey256,
     "dc7e84bfda79164b7ecd8486985d3860 4febdc6740d20b3ac88f6ad82a4fb08d"
     "71ab47a086e86eedf39d1c5bba97c408 0126141d67f37be8538f5a8be740e484"},
};

}  // namespace

// Decryption starts from the published cipher text and not from the output just produced, so two
// errors that cancel each other out cannot pass as a round trip.
TEST(Aes, Sp800_38aVectorsBothDirections)
{
    const auto plain = Hex(kSp800Plain);
    const auto iv = Hex(kSp800Iv);
    for (const auto& v : kAesVectors) {
        const auto key = Hex(v.key), cipher = Hex(v.cipher);
        // CBC and OFB carry a running value from block to block. It must live in the callee's own
        // storage, so a copy is handed over and compared with the original afterwards.
        auto ivCopy = iv;
        std::vector<uint8_t> out(plain.size());
        ASSERT_EQ(NV_AesCrypt(0, v.mode, plain.data(), plain.size(), key.data(), key.size(),
                              ivCopy.data(), out.data()), 0) << v.name;
        EXPECT_EQ(ToHex(out.data(), out.size()), ToHex(cipher.data(), cipher.size())) << v.name;
        EXPECT_EQ(ivCopy, iv) << v.name << ": the caller's IV must not advance";

        std::vector<uint8_t> back(cipher.size());
        ASSERT_EQ(NV_AesCrypt(1, v.mode, cipher.data(), cipher.size(), key.data(), key.size(),
                              iv.data(), back.data()), 0) << v.name;
        EXPECT_EQ(back, plain) << v.name;

        // In place gives the same result.
        auto inPlace = plain;
        ASSERT_EQ(NV_AesCrypt(0, v.mode, inPlace.data(), inPlace.size(), key.data(), key.size(),
                              iv.data(), inPlace.data()), 0) << v.name;
        EXPECT_EQ(inPlace, cipher) << v.name;
    }
}

// OFB XORs the data with a keystream made from the key and IV alone. Encrypting zeros exposes that
// keystream, since 0 ^ k = k, and it then serves as the reference for shorter inputs.
TEST(Aes, OfbAnyLengthUsesTheStartOfTheKeystream)
{
    const auto key = Hex(kKey128), iv = Hex(kSp800Iv);
    std::vector<uint8_t> zeros(32, 0), stream32(32), stream16(16);
    ASSERT_EQ(NV_AesCrypt(0, NV_AES_MODE_OFB, zeros.data(), 32, key.data(), 16, iv.data(), stream32.data()), 0);
    ASSERT_EQ(NV_AesCrypt(0, NV_AES_MODE_OFB, zeros.data(), 16, key.data(), 16, iv.data(), stream16.data()), 0);
    EXPECT_TRUE(std::equal(stream16.begin(), stream16.end(), stream32.begin()));

    const uint8_t text[5] = {'h', 'e', 'l', 'l', 'o'};
    uint8_t once[5], twice[5];
    ASSERT_EQ(NV_AesCrypt(0, NV_AES_MODE_OFB, text, 5, key.data(), 16, iv.data(), once), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(once[i], uint8_t(text[i] ^ stream32[i])) << i;
    // Decryption is the same operation, so the flag makes no difference.
    ASSERT_EQ(NV_AesCrypt(1, NV_AES_MODE_OFB, once, 5, key.data(), 16, iv.data(), twice), 0);
    EXPECT_EQ(0, std::memcmp(twice, text, 5));

    // 37 bytes: two whole keystream blocks and the start of the third.
    std::vector<uint8_t> zeros48(48, 0), stream48(48), stream37(37);
    ASSERT_EQ(NV_AesCrypt(0, NV_AES_MODE_OFB, zeros48.data(), 48, key.data(), 16, iv.data(), stream48.data()), 0);
    ASSERT_EQ(NV_AesCrypt(0, NV_AES_MODE_OFB, zeros48.data(), 37, key.data(), 16, iv.data(), stream37.data()), 0);
    EXPECT_TRUE(std::equal(stream37.begin(), stream37.end(), stream48.begin()));
}

// A key set once: the SP 800-38A output-feedback vectors for the three key sizes, in place and
// cut short (37 bytes); a record never set, wiped, or given a bad key length refuses (22).
TEST(Aes, KeySetOnceGivesTheOfbVectors)
{
    const auto plain = Hex(kSp800Plain), iv = Hex(kSp800Iv);
    for (const auto& v : kAesVectors) {
        if (v.mode != NV_AES_MODE_OFB) continue;
        const auto key = Hex(v.key), cipher = Hex(v.cipher);
        NV_AES_KEY aes;
        ASSERT_EQ(NV_AesKeySet(&aes, key.data(), key.size()), 0) << v.name;
        std::vector<uint8_t> out(plain.size());
        auto ivCopy = iv;
        ASSERT_EQ(NV_AesKeyOfb(&aes, ivCopy.data(), plain.data(), plain.size(), out.data()), 0) << v.name;
        EXPECT_EQ(ToHex(out.data(), out.size()), ToHex(cipher.data(), cipher.size())) << v.name;
        EXPECT_EQ(ivCopy, iv) << v.name << ": the caller's IV must not advance";
        auto inPlace = plain;
        // 37 of the 64 bytes are processed in place. Bytes 0 to 36 must become cipher text and
        // bytes 37 to 63 stay plain, so the unused part of the third keystream block must not
        // reach the buffer.
        ASSERT_EQ(NV_AesKeyOfb(&aes, iv.data(), inPlace.data(), 37, inPlace.data()), 0) << v.name;
        EXPECT_TRUE(std::equal(inPlace.begin(), inPlace.begin() + 37, cipher.begin())) << v.name;
        EXPECT_TRUE(std::equal(inPlace.begin() + 37, inPlace.end(), plain.begin() + 37)) << v.name;
        NV_AesKeyWipe(&aes);
        EXPECT_EQ(NV_AesKeyOfb(&aes, iv.data(), plain.data(), 16, out.data()), 22) << v.name;
    }
    NV_AES_KEY never;
    std::vector<uint8_t> out(16, 0xEE);
    const auto iv2 = Hex(kSp800Iv), key = Hex(kKey256);
    EXPECT_EQ(NV_AesKeyOfb(&never, iv2.data(), key.data(), 16, out.data()), 22);
    // 20 bytes lies between the valid sizes 16 and 24. The failed call must leave the record
    // unset, which the next call confirms by refusing as well.
    EXPECT_EQ(NV_AesKeySet(&never, key.data(), 20), 22);
    EXPECT_EQ(NV_AesKeyOfb(&never, iv2.data(), key.data(), 16, out.data()), 22);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
}

// 32 equal bytes make two identical blocks. ECB encrypts them independently, so the halves match;
// CBC mixes the first cipher block into the second, so they differ. ECB takes no IV, hence the
// null pointer.
TEST(Aes, CbcChainsEqualBlocksEcbDoesNot)
{
    const auto key = Hex(kKey256), iv = Hex(kSp800Iv);
    std::vector<uint8_t> plain(32, 'A'), ecb(32), cbc(32);
    ASSERT_EQ(NV_AesCrypt(0, NV_AES_MODE_ECB, plain.data(), 32, key.data(), 32, nullptr, ecb.data()), 0);
    ASSERT_EQ(NV_AesCrypt(0, NV_AES_MODE_CBC, plain.data(), 32, key.data(), 32, iv.data(), cbc.data()), 0);
    EXPECT_EQ(0, std::memcmp(ecb.data(), ecb.data() + 16, 16));
    EXPECT_NE(0, std::memcmp(cbc.data(), cbc.data() + 16, 16));
}

// Refusals write nothing: the output keeps its marker bytes.
TEST(Aes, RefusalsWriteNothing)
{
    const auto key = Hex(kKey128), iv = Hex(kSp800Iv);
    std::vector<uint8_t> in(40, 0x11);
    // Each row breaks one rule and keeps the other arguments valid, so the code returned belongs
    // to that rule. The 20-byte row claims more than the 16-byte key holds, so the length has to
    // be refused before the key is read.
    struct Case { const char* what; int mode; size_t length; size_t keyLength; const uint8_t* iv; int expected; } cases[] = {
        {"ECB, 17 bytes", NV_AES_MODE_ECB, 17, 16, nullptr, 22},
        {"ECB, 15 bytes", NV_AES_MODE_ECB, 15, 16, nullptr, 22},
        {"CBC, 40 bytes", NV_AES_MODE_CBC, 40, 16, iv.data(), 22},
        {"CBC without IV", NV_AES_MODE_CBC, 32, 16, nullptr, 22},
        {"OFB without IV", NV_AES_MODE_OFB, 5, 16, nullptr, 22},
        {"20-byte key", NV_AES_MODE_ECB, 16, 20, nullptr, 22},
        {"mode 3", 3, 16, 16, iv.data(), 1},
        {"mode 7", 7, 16, 16, iv.data(), 5},
        {"mode -1", -1, 16, 16, iv.data(), -3},
    };
    for (const auto& c : cases) {
        // A fresh marker buffer for each case keeps a stray write in one row from being blamed on
        // the next.
        std::vector<uint8_t> out(40, 0xEE);
        EXPECT_EQ(NV_AesCrypt(0, c.mode, in.data(), c.length, key.data(), c.keyLength, c.iv, out.data()),
                  c.expected) << c.what;
        EXPECT_EQ(out, std::vector<uint8_t>(40, 0xEE)) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Random generator

TEST(CryptoRandom, FillsLargeBuffersAndDrawsDiffer)
{
    // More than one draw of the generator (1024 bytes) must fill the whole buffer.
    std::vector<uint8_t> a(5000, 0), b(5000, 0);
    NV_CryptoRandom(a.data(), a.size());
    NV_CryptoRandom(b.data(), b.size());
    EXPECT_NE(a, b);
    // The tail past the first draw is written: 64 zero bytes by chance are out of the question.
    EXPECT_FALSE(AllZero(a.data() + a.size() - 64, 64));
    // Byte 1024 is the first one past a single draw. Checking the start of the second draw here
    // and the end of the buffer above catches a loop that stops early or skips a chunk.
    EXPECT_FALSE(AllZero(b.data() + 1024, 64));
    NV_CryptoRandom(nullptr, 10);  // nothing to fill, no crash
}

// Each thread writes to its own array, so the generator is the state they share. Two equal results
// would mean that two threads were served from the same generator state.
TEST(CryptoRandom, ManyThreadsDrawAtOnce)
{
    // The vector gets its full size before the threads start and does not grow afterwards, so the
    // references captured by the lambdas stay valid.
    std::vector<std::array<uint8_t, 32>> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&r] {
            for (int i = 0; i < 200; ++i) NV_CryptoRandom(r.data(), r.size());
        });
    // Joining makes the results visible to this thread before they are compared. It is also
    // required: destroying a joinable std::thread ends the process.
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < results.size(); ++i)
        for (size_t j = i + 1; j < results.size(); ++j) EXPECT_NE(results[i], results[j]);
}

namespace {

int g_getrandomCalls = 0;

// A request for 16 bytes is answered with 7, 7 and 2, so the caller has to loop. The bytes are
// constant, which is acceptable because the child process throws the output away.
ssize_t CountingGetrandom(void* buf, size_t n, unsigned)
{
    ++g_getrandomCalls;
    // Hand out the bytes in short pieces, as the kernel may.
    size_t give = n < 7 ? n : 7;
    std::memset(buf, 0x42, give);
    return ssize_t(give);
}

ssize_t FailingGetrandom(void*, size_t, unsigned)
{
    errno = ENOSYS;
    return -1;
}

}  // namespace

// The generator is set up once per process, so these run in a fresh child process each.
TEST(CryptoRandomDeathTest, SeedsThroughTheSystemCallTable)
{
    // The threadsafe style starts the test binary again for the child. The default style merely
    // forks, and the child would inherit a generator that earlier tests had already seeded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent cannot see the child's counter, so the verdict travels as the exit code: 3 for at
    // least two calls, 4 otherwise. Two calls show both that the table entry was used and that a
    // short answer was followed by another request.
    EXPECT_EXIT(
        {
            nv_sys.getrandom = CountingGetrandom;
            uint8_t buf[16];
            NV_CryptoRandom(buf, sizeof buf);
            std::_Exit(g_getrandomCalls >= 2 ? 3 : 4);
        },
        testing::ExitedWithCode(3), "");
}

TEST(CryptoRandomDeathTest, FailedSeedingEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // If the call returned, the child would reach the end of the block and the test would fail.
    // The empty pattern accepts whatever is printed to stderr.
    EXPECT_DEATH(
        {
            nv_sys.getrandom = FailingGetrandom;
            uint8_t buf[16];
            NV_CryptoRandom(buf, sizeof buf);
        },
        "");
}
