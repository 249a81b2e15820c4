// PIN-block unit: triple-DES known answers, ISO 9564-1 format-0 blocks with worked examples, the
// working key and its exchange field, PIN recovery from terminal fields, translation under
// derived and loaded key-encryption keys, the key vault and the CBC chain. Expected values come
// from the standards' descriptions worked by hand, or from mbed TLS's raw DES, triple DES, MD5,
// AES and base64 used directly by the test. Malformed input is refused without reading past it,
// and nothing of it reaches the trace.
#include <gtest/gtest.h>

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/des.h>
#include <mbedtls/md5.h>

#include <cstring>
#include <string>
#include <vector>

#include "nv_crypto.h"
#include "nv_test_support.h"
#include "nv_pinblock.h"
#include "trace_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

const auto Hex = nvtest::HexBytes;

// The last argument selects capital letters, which the expected texts in the tests rely on.
std::string ToHex(const uint8_t* p, size_t n)
{
    return nvtest::HexText(p, n, true);
}

std::string ToHex(const Bytes& b)
{
    return ToHex(b.data(), b.size());
}

// ---- Independent references (mbed TLS used directly) ----------------------------------------

Bytes Des(bool encrypt, const Bytes& in, const Bytes& key)
{
    // One block of single DES: in and key must hold 8 bytes each, and input beyond the first 8
    // bytes is ignored.
    mbedtls_des_context c;
    mbedtls_des_init(&c);
    // The direction lies entirely in the key schedule; the call that processes the block is the
    // same both ways.
    encrypt ? mbedtls_des_setkey_enc(&c, key.data()) : mbedtls_des_setkey_dec(&c, key.data());
    Bytes out(8);
    mbedtls_des_crypt_ecb(&c, in.data(), out.data());
    mbedtls_des_free(&c);
    return out;
}

// Two-key triple DES: encipher under the first 8 key bytes, decipher under the last 8, encipher
// under the first again.
Bytes Des3(bool encrypt, const Bytes& in, const Bytes& key16)
{
    mbedtls_des3_context c;
    mbedtls_des3_init(&c);
    encrypt ? mbedtls_des3_set2key_enc(&c, key16.data()) : mbedtls_des3_set2key_dec(&c, key16.data());
    Bytes out(in.size());
    // Blocks are processed independently, without chaining, so enciphering 16 bytes equals
    // enciphering two halves separately. The length must be a multiple of 8, or the last step
    // would run past the input.
    for (size_t off = 0; off < in.size(); off += 8) mbedtls_des3_crypt_ecb(&c, in.data() + off, out.data() + off);
    mbedtls_des3_free(&c);
    return out;
}

Bytes Md5(const Bytes& in)
{
    Bytes d(16);
    mbedtls_md5_ret(in.data(), in.size(), d.data());
    return d;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bytes without the terminator, which matters where the text is hashed or used as a key.
Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The length is that of a, so b must be at least as long.
Bytes Xor(Bytes a, const Bytes& b)
{
    for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
    return a;
}

std::string Base64(const Bytes& b)
{
    // Room for 93 input bytes: 31 groups of four characters make 124, plus the terminator the
    // library also writes. The inputs here are well below that.
    unsigned char out[128];
    size_t n = 0;
    mbedtls_base64_encode(out, sizeof out, &n, b.data(), b.size());
    return std::string(reinterpret_cast<char*>(out), n);
}

// The check letters of the exchange field, worked from their description.
std::string CheckLetters(const std::string& text16)
{
    unsigned h = 0;
    // The low four bits of the character are used, not its hex value, so 'A' counts as 1 just like
    // '1'. Each step multiplies by 7, adds that and keeps the low 8 bits; the two halves of the
    // result become letters from 'a' to 'p'.
    for (char c : text16) h = (h * 7 + (unsigned(c) & 15)) % 256;
    return {char('a' + (h >> 4)), char('a' + (h & 15))};
}

// ---- Fixture --------------------------------------------------------------------------------

const Bytes kMaster = Hex("A1B2C3D4E5F60718");
// Wraps the master key in the material that Material builds.
const Bytes kKek = Hex("0F1E2D3C4B5A6978");
// The working key that code 55 selects, which lets the tests compute expected fields without
// drawing a random key.
const Bytes kFixedWorkingKey = Hex("1122334455667788");
// Check values are the leading bytes of this block enciphered under the key in question.
const Bytes kZero8(8, 0);

// ISO 9564-1 format 0, the usual worked example: PIN 1234, card 43219876543210987.
const char kCard[] = "43219876543210987";
// The form read from a card's second track: a start sign, the number, '=' and further data. The
// number ends at the '='.
const char kTrack[] = ";43219876543210987=25121011234";
const Bytes kClearBlock1234 = Hex("0412AC89ABCDEF67");  // 041234FFFFFFFFFF ^ 0000987654321098

// Builds matching key material by default. With alt, the right check value goes into the second
// slot and the first holds a filler; with another key as checkOf, the check value does not belong
// to the wrapped master key.
PinKeyMaterial Material(bool alt = false, const Bytes& checkOf = kMaster)
{
    PinKeyMaterial m = {};
    const Bytes wrapped = Des(true, kMaster, kKek);
    std::memcpy(m.masterKeyWrapped, wrapped.data(), 8);
    std::memcpy(m.keyEncryptionKey, kKek.data(), 8);
    std::memcpy(m.fixedWorkingKey, kFixedWorkingKey.data(), 8);
    // The check value is the first three bytes of a zero block enciphered under the key, so it
    // confirms a key without containing it.
    const Bytes check = Des(true, kZero8, checkOf);
    if (alt) {
        std::memset(m.masterCheck, 0x55, 3);
        std::memcpy(m.masterCheckAlt, check.data(), 3);
        m.hasMasterCheckAlt = true;
    } else {
        std::memcpy(m.masterCheck, check.data(), 3);
    }
    return m;
}

class PinBlockTest : public ::testing::Test {
protected:
    // The keys and the loader live in the module and not in the fixture, so they are cleared on
    // both sides of a test. Without it, the tests that expect missing material would depend on the
    // order of the run.
    void SetUp() override { PinStateResetForTest(); }
    void TearDown() override { PinStateResetForTest(); }

    static void InstallMaterial(bool alt = false)
    {
        PinKeyMaterial m = Material(alt);
        PinKeyMaterialInstall(&m);
    }
    // Working key = the fixed one (code 55).
    static void FixedWorkingKey()
    {
        InstallMaterial();
        // A failed ASSERT here leaves this helper only; the calling test goes on.
        ASSERT_EQ(0, PinKeyInit(55));
    }
    // A terminal's PIN field: the format-0 block under the working key, then the check pair.
    static std::string TerminalField(const Bytes& clearBlock, const Bytes& workingKey = kFixedWorkingKey)
    {
        char field[kPinKeyFieldLength];
        // The check pair belongs to the working key in use, not to the PIN block, so it is read
        // from the module: characters 16 and 17 of the 18-character field. A working key must
        // therefore exist before this is called.
        PinKeyInfo(nullptr, nullptr, field);
        // 16 hex digits and 2 letters. Another workingKey changes the digits but not the pair.
        return ToHex(Des(true, clearBlock, workingKey)) + std::string(field + 16, 2);
    }
    static std::string Decode(const char* card, const std::string& field, bool longForm = false)
    {
        // Twelve PIN digits, the most the long form returns, and a terminator. The fill shows
        // whether the output was written.
        char out[13];
        std::memset(out, 'X', sizeof out);
        if (longForm)
            PinBlockDecodeLong(card, field.c_str(), out);
        else
            PinBlockDecode(card, field.c_str(), out);
        return out;
    }
};

// ---- Triple DES ---------------------------------------------------------------------------------

TEST_F(PinBlockTest, TripleDesKnownAnswers)
{
    // SP 800-20 variable-plaintext known answers (all keys 0101010101010101), and the classic
    // FIPS 46 worked example with K1 = K2 (triple DES then equals single DES).
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"01010101010101010101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
        {"01010101010101010101010101010101", "4000000000000000", "DD7F121CA5015619"},
        {"01010101010101010101010101010101", "2000000000000000", "2E8653104F3834EA"},
        {"133457799BBCDFF1133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        const Bytes key = Hex(c.key);
        Bytes block = Hex(c.plain);
        // The block is enciphered in place, so the same buffer then goes through deciphering and
        // has to return to the plain text.
        Des3EncryptBlock(block.data(), key.data());
        EXPECT_EQ(c.cipher, ToHex(block));
        Des3DecryptBlock(block.data(), key.data());
        EXPECT_EQ(c.plain, ToHex(block));
    }
}

// The known answers above use keys with two equal halves and cannot show a mix-up of the halves.
// Random keys with different halves, compared with the library, can.
TEST_F(PinBlockTest, TripleDesTwoDistinctKeysMatchesTheLibrarysTwoKeyForm)
{
    for (int i = 0; i < 16; ++i) {
        Bytes key(16), block(8);
        NV_CryptoRandom(key.data(), key.size());
        NV_CryptoRandom(block.data(), block.size());
        Bytes mine = block;
        Des3EncryptBlock(mine.data(), key.data());
        ASSERT_EQ(ToHex(Des3(true, block, key)), ToHex(mine));
        Des3DecryptBlock(mine.data(), key.data());
        ASSERT_EQ(ToHex(block), ToHex(mine));
    }
}

// ---- Format-0 PIN blocks -------------------------------------------------------------------------

TEST_F(PinBlockTest, AnsiPinBlockWorkedExamples)
{
    const Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210");
    uint8_t keyBlock[kPinKeyBlockSize] = {};
    // The 16 key bytes sit at a fixed offset inside a larger block; the remaining bytes stay zero
    // here.
    std::memcpy(keyBlock + kPinKeyBlockKeyOffset, key.data(), 16);
    struct Case {
        const char* card;
        const char* pin;
        const char* clear;  // PIN field XOR card-number field, worked by hand
    } cases[] = {
        {"43219876543210987", "1234", "0412AC89ABCDEF67"},
        {"5399999999999999", "12345", "0512ADC666666666"},      // 051234 5F.. ^ 0000 999999999999
        {"4000001234567899", "123456789012", "0C1234575BD57576"}, // 0C123456789012FF ^ 0000000123456789
        {"4000001234567899=2512", "1234", "041234FEDCBA9876"},  // leading digits only
    };
    // In the last case, the number ends at '='. Without its check digit, its last 12 digits are
    // 000123456789, so 34 FF FF becomes 34 FE DC from the third byte on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        uint8_t out[8];
        ASSERT_EQ(0, PinBlockAnsi(keyBlock, c.card, c.pin, out));
        EXPECT_EQ(ToHex(Des3(true, Hex(c.clear), key)), ToHex(out, 8));
        // Deciphering the result shows the clear block itself, which makes a wrong PIN or card
        // field readable in a failure message.
        EXPECT_EQ(c.clear, ToHex(Des3(false, Bytes(out, out + 8), key)));
    }
}

TEST_F(PinBlockTest, AnsiPinBlockRefusals)
{
    uint8_t keyBlock[kPinKeyBlockSize] = {};
    // The card lengths 12 and 20 and the PIN lengths 3 and 13 are refused. "12a4" counts as two
    // digits because counting stops at the letter.
    struct Case {
        const char* card;
        const char* pin;
        int result;
    } cases[] = {
        {nullptr, "1234", PIN_ERR_CARD},
        {"4321987654321098", nullptr, PIN_ERR_PIN},
        {"432198765432", "1234", PIN_ERR_CARD},           // 12 digits
        {"43219876543210987654", "1234", PIN_ERR_CARD},   // 20 digits
        {"4321987654321098", "123", PIN_ERR_PIN},
        {"4321987654321098", "1234567890123", PIN_ERR_PIN},
        {"4321987654321098", "12a4", PIN_ERR_PIN},        // leading digits: 2
    };
    for (const Case& c : cases) {
        // A null pointer cannot go into a std::string, so the label replaces it with a word.
        SCOPED_TRACE(std::string(c.card ? c.card : "null") + "/" + (c.pin ? c.pin : "null"));
        uint8_t out[8];
        // The fill proves that a refused call leaves the output as it was.
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(c.result, PinBlockAnsi(keyBlock, c.card, c.pin, out));
        EXPECT_EQ("EEEEEEEEEEEEEEEE", ToHex(out, 8));
    }
}

TEST_F(PinBlockTest, Encode3DesMatchesTheFormat0BlockAndRefusesWhatDoesNotFit)
{
    const std::string keyHex = "0123456789ABCDEFFEDCBA9876543210";
    char out[17];
    PinBlockEncode3Des(out, "1234", kCard, keyHex.c_str());
    EXPECT_EQ(ToHex(Des3(true, kClearBlock1234, Hex(keyHex))), out);
    // Whatever follows '=' is ignored, so track data and the bare number give the same block.
    PinBlockEncode3Des(out, "1234", "43219876543210987=2512101", keyHex.c_str());
    EXPECT_EQ(ToHex(Des3(true, kClearBlock1234, Hex(keyHex))), out);

    struct Case {
        const char* pin;
        const char* card;
        const char* key;
    } refused[] = {
        {"1234", "432198765432", keyHex.c_str()},             // 12-digit card
        {"123456789012345", kCard, keyHex.c_str()},           // 15-digit PIN
        {"", kCard, keyHex.c_str()},
        {"12F4", kCard, keyHex.c_str()},
        {"1234", "4321987654321O987", keyHex.c_str()},        // letter O
        {"1234", kCard, "0123456789ABCDEFFEDCBA987654321"},   // 31 digits
        {"1234", kCard, "0123456789ABCDEFFEDCBA98765432GG"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.pin) + "/" + c.card + "/" + c.key);
        std::strcpy(out, "untouched");
        PinBlockEncode3Des(out, c.pin, c.card, c.key);
        // A refusal here empties the output, whereas PinBlockAnsi leaves it alone and returns a
        // code. This function's result is not looked at, so the empty string is the sign of
        // failure.
        EXPECT_STREQ("", out);
    }
}

// ---- Working key and exchange field ------------------------------------------------------------------

TEST_F(PinBlockTest, NoWorkingKeyBeforeInit)
{
    char exchange[kPinExchangeFieldLength];
    PinKeyExchangeField(exchange);
    // The field has no terminator, so the string is built with an explicit length: two characters
    // for the kind and 18 for the key field.
    EXPECT_EQ("99" + std::string(18, '0'), std::string(exchange, sizeof exchange));
    int kind = 0, version = 0;
    char field[kPinKeyFieldLength];
    PinKeyInfo(&kind, &version, field);
    // Kind 99 and version -1 mean that no working key has been made; the key field is then filled
    // with the character '0'.
    EXPECT_EQ(99, kind);
    EXPECT_EQ(-1, version);
    EXPECT_EQ(std::string(18, '0'), std::string(field, sizeof field));
    PinKeyInfo(nullptr, nullptr, nullptr);  // every output may be null
}

TEST_F(PinBlockTest, FixedWorkingKeyGivesTheExchangeFieldOfItsEncipheredForm)
{
    InstallMaterial();
    ASSERT_EQ(0, PinKeyInit(55));
    // The field carries the working key enciphered under the master key, and the check letters are
    // computed over that hex text, not over the clear key.
    const std::string enciphered = ToHex(Des(true, kFixedWorkingKey, kMaster));
    const std::string field = enciphered + CheckLetters(enciphered);
    char exchange[kPinExchangeFieldLength];
    PinKeyExchangeField(exchange);
    // "50", 16 hex digits and 2 letters: 20 characters in total.
    EXPECT_EQ("50" + field, std::string(exchange, sizeof exchange));
    int kind = 0, version = 0;
    char info[kPinKeyFieldLength];
    PinKeyInfo(&kind, &version, info);
    EXPECT_EQ(50, kind);
    EXPECT_EQ(3, version);
    EXPECT_EQ(field, std::string(info, sizeof info));
}

TEST_F(PinBlockTest, RandomWorkingKeyHasEvenParityBytesUnderTheMasterKey)
{
    InstallMaterial();
    // PinKeyInitOk reports success as 1, while PinKeyInit reports it as 0. Code 7 is not the
    // fixed-key code, so a key is drawn.
    ASSERT_EQ(1, PinKeyInitOk(7));
    char info[kPinKeyFieldLength];
    PinKeyInfo(nullptr, nullptr, info);
    // The clear key is not exposed, so the test deciphers it from the published field with the
    // known master key.
    const Bytes key = Des(false, Hex(std::string(info, 16)), kMaster);
    // An even count of one bits per byte is the rule for drawn keys. DES ignores the lowest bit of
    // each key byte, so the parity does not affect the cipher.
    for (uint8_t b : key) EXPECT_EQ(0, __builtin_popcount(b) % 2) << int(b);
    EXPECT_EQ(CheckLetters(std::string(info, 16)), std::string(info + 16, 2));

    // A PIN field under that key decodes.
    EXPECT_EQ("1234", Decode(kTrack, TerminalField(kClearBlock1234, key)));

    for (int i = 0; i < 256; ++i) ASSERT_EQ(0, __builtin_popcount(PinRandomKeyByte()) % 2);
}

TEST_F(PinBlockTest, MasterKeyChecks)
{
    // Without key material the init fails with -2, while the decipher step on its own reports -1.
    EXPECT_EQ(-2, PinKeyInit(1));  // no key material at all
    EXPECT_EQ(-1, PinKeyMaterialDecipher());

    InstallMaterial(true);  // only the second check value matches
    // A match on the second check value returns -3, and PinKeyInitOk turns that into 0. The key is
    // put in use all the same, as the "50" below shows.
    EXPECT_EQ(-3, PinKeyInit(55));
    EXPECT_EQ(0, PinKeyInitOk(55));
    char exchange[kPinExchangeFieldLength];
    PinKeyExchangeField(exchange);
    EXPECT_EQ("50", std::string(exchange, 2));

    // A master key that matches neither check: refused, and the key made before stays in use.
    const std::string before(exchange, sizeof exchange);
    // The wrapped master key is the usual one, but the check value was made from a different key,
    // so the comparison must fail.
    PinKeyMaterial wrong = Material(false, Hex("0000000000000001"));
    PinKeyMaterialInstall(&wrong);
    EXPECT_EQ(-2, PinKeyInit(56));
    PinKeyExchangeField(exchange);
    // A failed init must not disturb the working key in use, so the published field stays
    // identical.
    EXPECT_EQ(before, std::string(exchange, sizeof exchange));
}

TEST_F(PinBlockTest, MaterialComesFromTheLoaderOnceItSucceeds)
{
    // Static, because the loader lambda captures nothing and could not reach ordinary locals. They
    // keep their values between runs of the test in one process, so they are set again below.
    static int calls;
    static bool fail;
    calls = 0;
    fail = true;
    PinKeyMaterialSetLoader([](PinKeyMaterial* out) -> int {
        ++calls;
        // A nonzero result means that no material was delivered; the init then fails with -2 and
        // the loader is asked again next time.
        if (fail) return 2;
        *out = Material();
        return 0;
    });
    EXPECT_EQ(-2, PinKeyInit(55));
    EXPECT_EQ(1, calls);
    fail = false;
    EXPECT_EQ(0, PinKeyInit(55));
    EXPECT_EQ(0, PinKeyInit(55));
    // One failed call and one successful call. The third init works from the material already
    // held.
    EXPECT_EQ(2, calls);  // fetched once it succeeded
}

TEST_F(PinBlockTest, InitWithGivenKeyKeepsTheExchangeFieldButDecodesUnderTheGivenKey)
{
    InstallMaterial();
    // 14 digits, then 16 characters of which two are not hex, then null: these give the same
    // refusal.
    EXPECT_EQ(-1, PinKeyInitWithKey("00112233445566"));
    EXPECT_EQ(-1, PinKeyInitWithKey("00112233445566ZZ"));
    EXPECT_EQ(-1, PinKeyInitWithKey(nullptr));
    const Bytes given = Hex("0123456789ABCDEF");
    // Lower-case hex digits are accepted.
    ASSERT_EQ(0, PinKeyInitWithKey("0123456789abcdef"));
    // The block is enciphered under the given key, while the check pair comes from what PinKeyInfo
    // reports, and the two work together.
    EXPECT_EQ("1234", Decode(kTrack, TerminalField(kClearBlock1234, given)));
}

TEST_F(PinBlockTest, KeyCheckCode)
{
    char field[2] = {'x', 'x'};
    // The function also writes: 0 says that the two letters differed and were replaced, 1 that
    // they were already right.
    EXPECT_EQ(0, ComputeKeyCheckCode("0123456789ABCDEF", field));
    // The hash ends at 176, which is 0xB0: 11 gives 'l' and 0 gives 'a'. For sixteen zeros it
    // stays at 0, which gives "aa".
    EXPECT_EQ("la", std::string(field, 2));  // h = 176
    EXPECT_EQ(1, ComputeKeyCheckCode("0123456789ABCDEF", field));
    EXPECT_EQ(0, ComputeKeyCheckCode("0000000000000000", field));
    EXPECT_EQ("aa", std::string(field, 2));
}

TEST_F(PinBlockTest, MakeRandomKeyUnderGivenOrBuiltInMaster)
{
    char out[17];
    // A null master key selects the built-in one, which needs installed material. The output is
    // emptied on this failure.
    EXPECT_EQ(-2, PinKeyMakeRandom(nullptr, out));  // no key material
    EXPECT_STREQ("", out);
    // With 15 digits the given master key is malformed, and that is reported although no material
    // is installed.
    EXPECT_EQ(-1, PinKeyMakeRandom("A1B2C3D4E5F6071", out));
    InstallMaterial();
    // The cast gives both list entries one type, which the loop needs to deduce its list.
    for (const char* master : {static_cast<const char*>(nullptr), "A1B2C3D4E5F60718"}) {
        ASSERT_EQ(0, PinKeyMakeRandom(master, out));
        ASSERT_EQ(16u, std::strlen(out));
        // Both rounds decipher with kMaster, because the given text is the same key as the
        // built-in one. The result must have the even parity of a drawn key.
        for (uint8_t b : Des(false, Hex(out), kMaster)) EXPECT_EQ(0, __builtin_popcount(b) % 2);
    }
    // The drawn key is not kept as the working key.
    char exchange[kPinExchangeFieldLength];
    PinKeyExchangeField(exchange);
    EXPECT_EQ("99", std::string(exchange, 2));
}

TEST_F(PinBlockTest, MasterKeyUnwrap)
{
    uint8_t key[8];
    std::memcpy(key, Des(true, kMaster, kKek).data(), 8);
    // The key that unwraps is part of the material, so without it the call is refused.
    EXPECT_EQ(-1, PinMasterKeyUnwrap(key));
    InstallMaterial();
    // Works in place: the wrapped bytes in key are replaced by the clear master key.
    ASSERT_EQ(0, PinMasterKeyUnwrap(key));
    EXPECT_EQ(ToHex(kMaster), ToHex(key, 8));
}

// ---- PIN recovery from terminal fields -------------------------------------------------------------------

TEST_F(PinBlockTest, DecodeRecoversThePin)
{
    FixedWorkingKey();
    const std::string field = TerminalField(kClearBlock1234);
    EXPECT_EQ("1234", Decode(kTrack, field));
    EXPECT_EQ("1234", Decode(kCard, field));
    // A bare '=' with nothing behind it still ends the number.
    EXPECT_EQ("1234", Decode("43219876543210987=", field));
    EXPECT_EQ("1234", Decode(kTrack, field, true));
    // A number longer than 19 digits is cut to 19 (card-number field from digits 7 to 18).
    const Bytes clear = Xor(Hex("041234FFFFFFFFFF"), Hex("0000789012345678"));
    EXPECT_EQ("1234", Decode("123456789012345678901234", TerminalField(clear)));
    // A 12-digit number: 11 digits before the check digit, padded with a zero.
    const Bytes clear12 = Xor(Hex("041234FFFFFFFFFF"), Hex("0000012345678901"));
    EXPECT_EQ("1234", Decode("123456789012", TerminalField(clear12)));
}

TEST_F(PinBlockTest, DecodePassesTheFieldThroughWhenItCannotBeDecoded)
{
    // No working key: the field's first 8 characters.
    EXPECT_EQ("ABCDEFGH", Decode(kTrack, "ABCDEFGHIJKLMNOPQRST"));
    // A field shorter than 8 characters comes back whole, without reading past its end.
    EXPECT_EQ("1234", Decode(kTrack, "1234"));

    FixedWorkingKey();
    const std::string good = TerminalField(kClearBlock1234);
    std::string wrongPair = good;
    // Picks a letter that surely differs from the right one, whatever the key's pair happens to
    // be.
    wrongPair[17] = wrongPair[17] == 'a' ? 'b' : 'a';
    // The first byte holds the length, here 9. The card field starts with four zero digits, so the
    // length survives the XOR unchanged.
    const Bytes length9 = Xor(Hex("09123456789FFFFF"), Hex("0000987654321098"));
    const Bytes letters = Xor(Hex("041A34FFFFFFFFFF"), Hex("0000987654321098"));
    struct Case {
        const char* what;
        const char* card;
        std::string field;
    } cases[] = {
        {"check pair differs", kTrack, wrongPair},
        {"17 characters", kTrack, good.substr(0, 17)},
        {"19 characters", kTrack, good + "0"},
        {"not hex", kTrack, "G" + good.substr(1)},
        {"card of 11 characters", "43219876543", good},
        {"11 digits before '='", "43219876543=2512", good},
        {"card with a letter", "4321987654321098X", good},
        {"no card", nullptr, good},
        {"PIN length 9", kTrack, TerminalField(length9)},
        {"PIN nibble not a digit", kTrack, TerminalField(letters)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The caller gets the first 8 characters of the field in place of a PIN, and no error code
        // distinguishes the two.
        EXPECT_EQ(c.field.substr(0, 8), Decode(c.card, c.field));
    }
    // The long form takes up to 12 digits.
    EXPECT_EQ("123456789", Decode(kTrack, TerminalField(length9), true));
}

TEST_F(PinBlockTest, S0FieldsAreDecipheredWithTheCardTextAsKey)
{
    FixedWorkingKey();
    const Bytes data = Hex("8877665544332211");
    // The prefix is followed by 16 hex digits, one enciphered block. No check pair follows.
    const std::string field = "S0:" + ToHex(data);
    char out[9];
    PinBlockDecode("12345678901234", field.c_str(), out);
    // The output is the deciphered block as raw bytes, not digits, so it is compared byte by byte.
    // The key is the first 8 characters of the card text, taken as character codes.
    EXPECT_EQ(ToHex(Des(false, data, Text("12345678"))), ToHex(reinterpret_cast<uint8_t*>(out), 8));
    EXPECT_EQ('\0', out[8]);
    // A short card text is padded with zeros.
    PinBlockDecode("1234", field.c_str(), out);
    // Four characters give half a key; the other four bytes are zero.
    EXPECT_EQ(ToHex(Des(false, data, Cat(Text("1234"), Bytes(4, 0)))), ToHex(reinterpret_cast<uint8_t*>(out), 8));
    // Fewer than 16 hex digits after "S0:": passed through, nothing read past the field.
    for (const char* shortField : {"S0:887766554", "S0:887766554433221", "S0:88776655443322G1"}) {
        SCOPED_TRACE(shortField);
        EXPECT_EQ(std::string(shortField).substr(0, 8), Decode(kTrack, shortField));
    }
    // Without the prefix and with 8 digits, the function itself refuses with -1.
    EXPECT_EQ(-1, PinBlockDecodeS0(out, "88776655", "1234"));
}

TEST_F(PinBlockTest, DecodeWithKey)
{
    const Bytes wk = Hex("2233445566778899");
    // The working key is passed enciphered under the master key, as it would be published, and the
    // block is enciphered under the clear one.
    const std::string wkHex = ToHex(Des(true, wk, kMaster));
    const std::string block = ToHex(Des(true, kClearBlock1234, wk));
    char out[9] = "same";
    EXPECT_EQ(-1, PinBlockDecodeWithKey(nullptr, wkHex.c_str(), kTrack, block.c_str(), out));  // no material
    // A master key given as hex makes the call independent of installed material.
    EXPECT_EQ(0, PinBlockDecodeWithKey("A1B2C3D4E5F60718", wkHex.c_str(), kTrack, block.c_str(), out));
    EXPECT_STREQ("1234", out);
    InstallMaterial();
    // The earlier call already left "1234" here, so the text is reset to prove that the next call
    // writes it again.
    std::strcpy(out, "same");
    EXPECT_EQ(0, PinBlockDecodeWithKey(nullptr, wkHex.c_str(), kTrack, block.c_str(), out));
    EXPECT_STREQ("1234", out);

    std::strcpy(out, "same");
    // The four refusals are a key of 15 digits, a block of 18, a master key of 4 and a card number
    // of 10 digits. None of them touches the output.
    EXPECT_EQ(-1, PinBlockDecodeWithKey(nullptr, wkHex.substr(0, 15).c_str(), kTrack, block.c_str(), out));
    EXPECT_EQ(-1, PinBlockDecodeWithKey(nullptr, wkHex.c_str(), kTrack, (block + "00").c_str(), out));
    EXPECT_EQ(-1, PinBlockDecodeWithKey("A1B2", wkHex.c_str(), kTrack, block.c_str(), out));
    EXPECT_EQ(-1, PinBlockDecodeWithKey(nullptr, wkHex.c_str(), "4321987654", block.c_str(), out));
    EXPECT_STREQ("same", out);
}

// ---- Translation ------------------------------------------------------------------------------------------

struct KekParts {
    Bytes kek;        // the clear key-encryption key
    Bytes enciphered; // what the caller hands over
    Bytes check;      // first 4 bytes of its encryption of zeros
};

// Builds the enciphered form of a key-encryption key by running the derivation backwards:
// D = MD5(pass) moved by the check bytes enciphers each half.
KekParts MakeKekParts(const Bytes& kek, const Bytes& passBytes)
{
    KekParts p;
    p.kek = kek;
    const Bytes zeros = Des3(true, Bytes(8, 0), kek);
    p.check = Bytes(zeros.begin(), zeros.begin() + 4);
    Bytes d = Md5(passBytes);
    // Adds one check byte to each of bytes 0, 4, 8 and 12 of the digest, modulo 256. The first
    // half of the key is enciphered under this state.
    for (size_t i = 0; i < 4; ++i) d[4 * i] = uint8_t(d[4 * i] + p.check[i]);
    Bytes first = Des3(true, Bytes(kek.begin(), kek.begin() + 8), d);
    // Subtracts the check bytes from bytes 2, 6, 10 and 14 while the additions above stay in
    // place. The second half therefore uses a different key, and the order of these steps matters.
    for (size_t i = 0; i < 4; ++i) d[4 * i + 2] = uint8_t(d[4 * i + 2] - p.check[i]);
    Bytes second = Des3(true, Bytes(kek.begin() + 8, kek.end()), d);
    p.enciphered = Cat(first, second);
    return p;
}

TEST_F(PinBlockTest, KekDerive)
{
    const KekParts p = MakeKekParts(Hex("C1C2C3C4C5C6C7C8D1D2D3D4D5D6D7D8"), Text("senha da zona"));
    uint8_t out[16];
    // Success is 1 and refusal 0, the reverse of the translate calls, which return 0 on success.
    ASSERT_EQ(1, PinKekDerive(out, ToHex(p.enciphered).c_str(), "senha da zona", ToHex(p.check).c_str()));
    EXPECT_EQ(ToHex(p.kek), ToHex(out, 16));

    struct Case {
        const char* what;
        // The 31-digit case drops the first digit, so what remains is still valid hex and just the
        // length is wrong.
        std::string key, pass, check;
    } cases[] = {
        {"7-character check", ToHex(p.enciphered), "senha da zona", ToHex(p.check).substr(0, 7)},
        {"wrong check", ToHex(p.enciphered), "senha da zona", "00000000"},
        {"wrong pass", ToHex(p.enciphered), "outra senha", ToHex(p.check)},
        {"empty pass", ToHex(p.enciphered), "", ToHex(p.check)},
        {"31-digit key", ToHex(p.enciphered).substr(1), "senha da zona", ToHex(p.check)},
        {"key not hex", "Z" + ToHex(p.enciphered).substr(1), "senha da zona", ToHex(p.check)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 16 bytes of 0xEE read as 32 letters E; a failed derivation must not leave part of a key
        // in the output.
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(0, PinKekDerive(out, c.key.c_str(), c.pass.c_str(), c.check.c_str()));
        EXPECT_EQ(std::string(32, 'E'), ToHex(out, 16));
    }
}

TEST_F(PinBlockTest, TranslateUnderDerivedKek)
{
    const KekParts p = MakeKekParts(Hex("C1C2C3C4C5C6C7C8D1D2D3D4D5D6D7D8"), Text("senha"));
    const Bytes target = Hex("00112233445566778899AABBCCDDEEFF");
    // The target key comes enciphered under the key-encryption key, each half as a block of its
    // own.
    const std::string targetHex =
        ToHex(Cat(Des3(true, Bytes(target.begin(), target.begin() + 8), p.kek),
                  Des3(true, Bytes(target.begin() + 8, target.end()), p.kek)));
    const std::string kekHex = ToHex(p.enciphered), checkHex = ToHex(p.check);
    char out[17];

    // This call is made before FixedWorkingKey, since translation has to decipher the incoming
    // block first.
    EXPECT_EQ(PIN_ERR_NO_WORKING_KEY, PinBlockTranslate(out, "0000000000000000", targetHex.c_str(),
                                                        kekHex.c_str(), "senha", checkHex.c_str()));
    FixedWorkingKey();
    const std::string field = TerminalField(kClearBlock1234);
    ASSERT_EQ(0, PinBlockTranslate(out, field.c_str(), targetHex.c_str(), kekHex.c_str(), "senha", checkHex.c_str()));
    // The clear block is unchanged by the translation; it is just enciphered under the target key
    // in place of the working key.
    EXPECT_EQ(ToHex(Des3(true, kClearBlock1234, target)), out);
    // The block is accepted with its check pair (18 characters) or without it (16). A length of 17
    // is refused below.
    ASSERT_EQ(0, PinBlockTranslate(out, field.substr(0, 16).c_str(), targetHex.c_str(), kekHex.c_str(), "senha",
                                   checkHex.c_str()));
    EXPECT_EQ(ToHex(Des3(true, kClearBlock1234, target)), out);

    std::strcpy(out, "same");
    EXPECT_EQ(PIN_ERR_BLOCK, PinBlockTranslate(out, field.substr(0, 17).c_str(), targetHex.c_str(),
                                               kekHex.c_str(), "senha", checkHex.c_str()));
    EXPECT_EQ(PIN_ERR_BLOCK, PinBlockTranslate(out, ("Q" + field.substr(1)).c_str(), targetHex.c_str(),
                                               kekHex.c_str(), "senha", checkHex.c_str()));
    // Dropping two digits leaves a 30-digit target key, which has its own code. A wrong pass
    // phrase is reported as PIN_ERR_KEK, because the derived key then fails its check.
    EXPECT_EQ(PIN_ERR_KEY, PinBlockTranslate(out, field.c_str(), targetHex.substr(2).c_str(), kekHex.c_str(),
                                             "senha", checkHex.c_str()));
    EXPECT_EQ(PIN_ERR_KEK, PinBlockTranslate(out, field.c_str(), targetHex.c_str(), kekHex.c_str(), "errada",
                                             checkHex.c_str()));
    // None of the refusals above has written to the output.
    EXPECT_STREQ("same", out);
}

TEST_F(PinBlockTest, LoadedZoneKekAndTranslate)
{
    const KekParts p = MakeKekParts(Hex("A0A1A2A3A4A5A6A7B0B1B2B3B4B5B6B7"), Text("frase-passe"));
    const std::string key64 = Base64(p.enciphered), check64 = Base64(p.check), pass64 = Base64(Text("frase-passe"));
    char out[17] = "same";
    EXPECT_EQ(PIN_ERR_NOT_LOADED, PinBlockTranslateLoaded(out, "0000000000000000", nullptr));
    // A 15-digit block is reported as such even with no key loaded, so the length is looked at
    // before the loaded key.
    EXPECT_EQ(PIN_ERR_LOADED_BLOCK, PinBlockTranslateLoaded(out, "000000000000000", nullptr));

    struct Case {
        const char* what;
        std::string key, check, pass;
        // -1 stands for the key, -2 for the check value and -4 for the pass phrase. -3 means that
        // the inputs were well formed but the derived key does not match its check value.
        int result;
    } refusals[] = {
        {"key of 15 bytes", Base64(Bytes(p.enciphered.begin(), p.enciphered.end() - 1)), check64, pass64, -1},
        {"key not base64", "!!!!", check64, pass64, -1},
        {"check of 5 bytes", key64, Base64(Cat(p.check, Bytes(1, 0))), pass64, -2},
        {"empty check", key64, "", pass64, -2},
        {"pass not base64", key64, check64, "%%%%", -4},
        {"check fails", key64, Base64(Bytes(4, 0)), pass64, -3},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, PinKekLoadBase64(c.key.c_str(), c.check.c_str(), c.pass.c_str()));
    }
    // The refused loads have left no key behind.
    EXPECT_EQ(PIN_ERR_NOT_LOADED, PinBlockTranslateLoaded(out, "0000000000000000", nullptr));
    ASSERT_EQ(0, PinKekLoadBase64(key64.c_str(), check64.c_str(), pass64.c_str()));

    // The key-encryption key is in place now, so the missing working key is the next thing
    // reported.
    EXPECT_EQ(PIN_ERR_NO_WORKING_KEY, PinBlockTranslateLoaded(out, "0000000000000000", nullptr));
    FixedWorkingKey();
    const std::string field = TerminalField(kClearBlock1234);
    // Without a target key, the block is enciphered directly under the loaded key.
    ASSERT_EQ(0, PinBlockTranslateLoaded(out, field.c_str(), nullptr));
    EXPECT_EQ(ToHex(Des3(true, kClearBlock1234, p.kek)), out);

    const Bytes target = Hex("0F0E0D0C0B0A09080706050403020100");
    // With a target key, the loaded key serves to decipher that key, and the block then goes out
    // under the result.
    const std::string targetHex = ToHex(Cat(Des3(true, Bytes(target.begin(), target.begin() + 8), p.kek),
                                            Des3(true, Bytes(target.begin() + 8, target.end()), p.kek)));
    ASSERT_EQ(0, PinBlockTranslateLoaded(out, field.c_str(), targetHex.c_str()));
    EXPECT_EQ(ToHex(Des3(true, kClearBlock1234, target)), out);

    // A reload that fails its check keeps the key loaded before.
    EXPECT_EQ(-3, PinKekLoadBase64(Base64(Bytes(16, 0x42)).c_str(), check64.c_str(), pass64.c_str()));
    // Translating again and getting the same block proves that the old key survived.
    ASSERT_EQ(0, PinBlockTranslateLoaded(out, field.c_str(), nullptr));
    EXPECT_EQ(ToHex(Des3(true, kClearBlock1234, p.kek)), out);

    std::strcpy(out, "same");
    // Eight digits are too few for a target key.
    EXPECT_EQ(PIN_ERR_LOADED_TARGET, PinBlockTranslateLoaded(out, field.c_str(), "00112233"));
    // A clear block with length 3 whose encipherment is correct, so the refusal comes from the PIN
    // length found after deciphering.
    const Bytes length3 = Xor(Hex("03123FFFFFFFFFFF"), Hex("0000987654321098"));
    EXPECT_EQ(PIN_ERR_PIN_LENGTH, PinBlockTranslateLoaded(out, TerminalField(length3).c_str(), nullptr));
    EXPECT_STREQ("same", out);
}

TEST_F(PinBlockTest, Reencrypt)
{
    const Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210");
    uint8_t keyBlock[kPinKeyBlockSize] = {};
    std::memcpy(keyBlock + kPinKeyBlockKeyOffset, key.data(), 16);
    // Raw bytes under the working key, with neither hex text nor check pair.
    const Bytes underWk = Des(true, kClearBlock1234, kFixedWorkingKey);
    uint8_t out[8];
    EXPECT_EQ(PIN_ERR_NO_WORKING_KEY, PinBlockReencrypt(keyBlock, underWk.data(), out));
    FixedWorkingKey();
    ASSERT_EQ(0, PinBlockReencrypt(keyBlock, underWk.data(), out));
    EXPECT_EQ(ToHex(Des3(true, kClearBlock1234, key)), ToHex(out, 8));

    // Lengths 3 and 9 are refused, and so is 14 as the first byte, whose leading 1 is not the mark
    // of format 0. No card number is needed for this, because the first two bytes of the block are
    // not changed by the card field.
    for (const char* clear : {"03123FFFFFFFFFFF", "09123456789FFFFF", "1412AC89ABCDEF67"}) {
        SCOPED_TRACE(clear);
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(PIN_ERR_PIN_LENGTH, PinBlockReencrypt(keyBlock, Des(true, Hex(clear), kFixedWorkingKey).data(), out));
        EXPECT_EQ("EEEEEEEEEEEEEEEE", ToHex(out, 8));
    }
}

TEST_F(PinBlockTest, EncodeForTextUsesTheTextKeyUnderTheMasterKey)
{
    // The text has 40 characters, so the last eight do not enter the key; the 32 used end at
    // "Loj".
    const char text[] = "Terminal ABC de Teste 0001 - Loja Centro";
    char out[17] = "same";
    PinBlockEncodeForText(out, "1234", text);
    // Without the master key there is no text key to encipher under, and the output is emptied,
    // not left at its old value.
    EXPECT_STREQ("", out);  // no key material
    InstallMaterial();
    PinBlockEncodeForText(out, "1234", text);
    // PinTextKey: MD5 of the first 32 characters, A-Z lower-cased; bytes 4 to 11.
    std::string lowered(text, 32);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    const Bytes digest = Md5(Text(lowered));
    // Eight bytes from the middle of the digest, at positions 4 to 11.
    const Bytes textKey(digest.begin() + 4, digest.begin() + 12);
    uint8_t mine[8];
    PinTextKey(mine, text);
    EXPECT_EQ(ToHex(textKey), ToHex(mine, 8));
    // The text key is deciphered, not enciphered, under the master key to give the key for the PIN
    // block.
    const Bytes key = Des(false, textKey, kMaster);
    // The clear block is the PIN field alone, 04 12 34 and fill; no card number is mixed in.
    EXPECT_EQ(ToHex(Des(true, Hex("041234FFFFFFFFFF"), key)), out);

    // An empty PIN, one of nine digits and one with a letter are refused by emptying the output.
    for (const char* pin : {"", "123456789", "12a4"}) {
        std::strcpy(out, "same");
        PinBlockEncodeForText(out, pin, text);
        EXPECT_STREQ("", out) << pin;
    }
}

// ---- Key vault and chaining ---------------------------------------------------------------------------

// The vault key by its description, with the library's MD5.
void ReferenceVaultKey(const std::string& password, Bytes& key, Bytes& iv)
{
    const Bytes p = Text(password);
    // The digest of the password serves twice: as the starting vector and as an ingredient of the
    // key.
    iv = Md5(p);
    key = Md5(Cat(p, iv));
    // Has to be computed while key still holds the first 16 bytes alone; the next line then joins
    // both halves to 32 bytes.
    Bytes second = Md5(Cat(Cat(p, iv), key));
    key = Cat(key, second);
    for (unsigned i = 0; i < 8192; ++i) {
        // Each round hashes all 32 bytes and replaces one half, the first in even rounds and the
        // second in odd ones, so every round depends on the one before.
        Bytes d = Md5(key);
        std::copy(d.begin(), d.end(), key.begin() + (i % 2) * 16);
    }
}

// Builds a vault the way PinVaultOpen expects it. password enciphers the vault and stored is the
// copy kept inside, so passing two different texts gives a vault that deciphers properly but fails
// the password comparison.
Bytes MakeVault(const std::string& password, const Bytes& vaultKey, const std::string& stored, bool terminate = true)
{
    Bytes plain(kPinVaultSize);
    // Random filler everywhere else shows that the opening code relies on the three fields set
    // below and not on zeros around them.
    NV_CryptoRandom(plain.data(), plain.size());
    std::copy(vaultKey.begin(), vaultKey.end(), plain.begin() + kPinVaultKeyOffset);
    const Bytes check = Des3(true, Bytes(8, 0), vaultKey);
    // Three bytes of the enciphered zero block, the same kind of check value as for the master
    // key.
    std::copy(check.begin(), check.begin() + 3, plain.begin() + kPinVaultCheckOffset);
    if (terminate) {
        std::copy(stored.begin(), stored.end(), plain.begin() + kPinVaultPasswordOffset);
        plain[kPinVaultPasswordOffset + stored.size()] = 0;
    } else {
        // Fills the stored password up to the end of the vault without a terminator, to see that
        // the comparison stops at the vault's end.
        std::fill(plain.begin() + kPinVaultPasswordOffset, plain.end(), 'x');
    }
    Bytes key, iv;
    ReferenceVaultKey(password, key, iv);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key.data(), 256);
    Bytes vault(kPinVaultSize);
    // CBC mode needs a length that is a multiple of 16. The library overwrites iv while it runs,
    // which does no harm to this local copy.
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, vault.size(), iv.data(), plain.data(), vault.data());
    mbedtls_aes_free(&aes);
    return vault;
}

TEST_F(PinBlockTest, VaultKeyDerivation)
{
    Bytes key, iv;
    ReferenceVaultKey("senha do cofre", key, iv);
    uint8_t mineKey[32], mineIv[16];
    // The module fills both outputs, 32 bytes of key and 16 of starting vector, and both are
    // compared with the reference.
    PinVaultKey(mineKey, mineIv, "senha do cofre");
    EXPECT_EQ(ToHex(key), ToHex(mineKey, 32));
    EXPECT_EQ(ToHex(iv), ToHex(mineIv, 16));
}

TEST_F(PinBlockTest, VaultOpen)
{
    const Bytes vaultKey = Hex("1A2B3C4D5E6F70811A2B3C4D5E6F7082");
    const Bytes vault = MakeVault("senha do cofre", vaultKey, "senha do cofre");
    uint8_t out[kPinKeyBlockSize];
    ASSERT_EQ(0, PinVaultOpen(out, vault.data(), "senha do cofre", nullptr));
    EXPECT_EQ(ToHex(vaultKey), ToHex(out + kPinKeyBlockKeyOffset, 16));
    // The second half of the 64-byte block must come out as zeros.
    EXPECT_EQ(std::string(64, '0'), ToHex(out + 32, 32));

    // With a new key: each half deciphered under the vault's key.
    const Bytes newKey = Hex("99887766554433221100FFEEDDCCBBAA");
    ASSERT_EQ(0, PinVaultOpen(out, vault.data(), "senha do cofre", newKey.data()));
    // The new key goes in enciphered, and each 8-byte half is deciphered on its own under the key
    // from the vault.
    EXPECT_EQ(ToHex(Des3(false, newKey, vaultKey)), ToHex(out + kPinKeyBlockKeyOffset, 16));

    // A wrong password yields a garbled key that fails its check value, hence -3. -4 means that
    // the check passed but the stored password is not the one given. "abcdef" against "abc" shows
    // that a matching beginning is not enough.
    struct Case {
        const char* what;
        Bytes vault;
        const char* password;
        int result;
    } cases[] = {
        {"wrong password", vault, "outra senha", -3},
        {"stored password differs", MakeVault("senha do cofre", vaultKey, "senha"), "senha do cofre", -4},
        {"stored password longer", MakeVault("abc", vaultKey, "abcdef"), "abc", -4},
        {"stored password unterminated", MakeVault("abc", vaultKey, "", false), "abc", -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(c.result, PinVaultOpen(out, c.vault.data(), c.password, nullptr));
        // 64 bytes of 0xEE read as 128 letters; a vault that fails to open leaves no key material
        // in the output.
        EXPECT_EQ(std::string(128, 'E'), ToHex(out, sizeof out));
    }
}

TEST_F(PinBlockTest, CbcChainAndMac)
{
    const Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210");
    uint8_t keyBlock[kPinKeyBlockSize] = {};
    std::memcpy(keyBlock + kPinKeyBlockKeyOffset, key.data(), 16);
    Bytes data(24);
    NV_CryptoRandom(data.data(), data.size());
    const Bytes iv = Hex("0102030405060708");

    Bytes expected(24);
    // Chaining by hand: XOR the block with the previous cipher block, encipher it, and keep the
    // result for the next one. The starting vector takes the place of the cipher block before the
    // first.
    Bytes chain = iv;
    for (size_t off = 0; off < 24; off += 8) {
        Bytes x = Xor(Bytes(data.begin() + off, data.begin() + off + 8), chain);
        chain = Des3(true, x, key);
        std::copy(chain.begin(), chain.end(), expected.begin() + off);
    }
    Bytes out(24, 0);
    ASSERT_EQ(0, PinCbcEncrypt3Des(keyBlock, data.data(), 24, iv.data(), out.data()));
    EXPECT_EQ(ToHex(expected), ToHex(out));

    Bytes untouched(24, 0xEE);
    // Length 0 succeeds and writes nothing. Length 12 is one and a half blocks and is refused as a
    // whole, so the first block is not written either.
    EXPECT_EQ(0, PinCbcEncrypt3Des(keyBlock, data.data(), 0, iv.data(), untouched.data()));
    EXPECT_EQ(-1, PinCbcEncrypt3Des(keyBlock, data.data(), 12, iv.data(), untouched.data()));
    EXPECT_EQ(Bytes(24, 0xEE), untouched);
}

// ---- Hex helpers ------------------------------------------------------------------------------------------

TEST_F(PinBlockTest, HexHelpers)
{
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The count is in digits: four digits fill two bytes, and the other two keep their 0xEE.
    EXPECT_EQ(1, PinHexToBytes(out, "0aF9", 4));
    EXPECT_EQ("0AF9EEEE", ToHex(out, 4));
    EXPECT_EQ(0, PinHexToBytes(out, "0aG9", 4));
    EXPECT_EQ(0, PinHexToBytes(out, "0a", 4));  // terminator inside the count
    // An odd number of digits does not make whole bytes and is refused here; the padding form
    // below accepts it.
    EXPECT_EQ(0, PinHexToBytes(out, "0a9", 3));
    // The pad value completes the last byte, so "123" becomes 12 3F.
    EXPECT_EQ(1, PinHexToBytesPad(out, "123", 3, 0xF));
    EXPECT_EQ("123F", ToHex(out, 2));
    EXPECT_EQ(1, PinIsHex("abcDEF019", 9));
    // The text ends before the nine characters asked for, and the terminator is not a hex digit.
    EXPECT_EQ(0, PinIsHex("abc", 9));
    char hex[8] = {};
    const uint8_t bytes[] = {0xAB, 0xCD, 0x0F};
    // The count is in digits, not bytes: five digits take the upper half of the third byte, 0x0F,
    // and end in '0'.
    EXPECT_EQ(0, PinBytesToHex(hex, bytes, 5));
    EXPECT_EQ("ABCD0", std::string(hex, 5));
    // Here the count is in bytes. Three bytes make six digits and a terminator, seven of the eight
    // characters in hex.
    PinBytesToHexZ(hex, bytes, 3);
    EXPECT_STREQ("ABCD0F", hex);
}

// ---- Nothing secret reaches the trace -------------------------------------------------------------------------

TEST_F(PinBlockTest, NothingIsTraced)
{
    // Starts before the key is made, so key set-up is covered as well as the calls that follow.
    TraceCapture capture;
    FixedWorkingKey();
    char out[17];
    PinBlockDecode(kTrack, TerminalField(kClearBlock1234).c_str(), out);
    // From here on the inputs are malformed or do not match, the paths where a message quoting its
    // input would be most likely. The results are covered by other tests and are not looked at
    // here.
    PinBlockDecode(kTrack, "S0:12", out);
    PinBlockEncode3Des(out, "1234", kCard, "ZZ");
    PinBlockTranslate(out, "0412AC89ABCDEF67", "00", "11", "x", "22");
    PinKekLoadBase64("!!", "!!", "!!");
    uint8_t block[kPinKeyBlockSize] = {};
    // The vault was made for password "a" and is opened with "b", so the key derivation and the
    // failed check both run under the capture.
    PinVaultOpen(block, MakeVault("a", Bytes(16, 1), "a").data(), "b", nullptr);
    EXPECT_TRUE(capture.msgs.empty());
}

}  // namespace
