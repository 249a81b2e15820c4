// The installation's PIN key file and block-cipher table file: round trip of their format, the
// refusals (missing, open to others, malformed), the PIN-block unit reading its material through
// the registered loader, and that no key value reaches the trace or a refusal reason.
#include <gtest/gtest.h>

#include <mbedtls/des.h>

#include <cstring>
#include <string>
#include <vector>

#include "block8_table.h"
#include "nv_crypto.h"
#include "nv_pinblock.h"
#include "nv_test_support.h"
#include "nv_trace.h"
#include "pin_key_file.h"

namespace {

// Writes random key material and a made-up cipher table to files in a scratch directory, loads
// them back through the real loaders, and then damages the files one way at a time to see each
// refusal. The fixture puts the process-wide PIN and cipher state back to empty around each test
// and routes trace records into g_traced. Tests then search that text, and the reason text a
// loader returns, for the hex form of the keys they made themselves.
std::string g_traced;

NV_RESULT Capture(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER*)
{
    g_traced += msg->context ? msg->context : "";
    g_traced += ": ";
    g_traced += msg->text ? msg->text : "";
    g_traced += "\n";
    return NV_SUCCESS;
}

NV_TRACE_HANDLER g_capture = {&Capture};

std::string ToHex(const uint8_t* p, size_t n, bool upper)
{
    const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Neither case of the key's hex text occurs in the text.
void ExpectAbsent(const std::string& text, const uint8_t* key, size_t n)
{
    EXPECT_EQ(std::string::npos, text.find(ToHex(key, n, false))) << text;
    EXPECT_EQ(std::string::npos, text.find(ToHex(key, n, true))) << text;
}

// Key material whose master key passes its check (the master key enciphered by hand with the
// library's DES).
PinKeyMaterial MakeMaterial(bool alt)
{
    // Zeroed first, so without alt the flag stays false and the alternative check bytes are 0.
    PinKeyMaterial m = {};
    uint8_t master[8];
    NV_CryptoRandom(master, sizeof master);
    NV_CryptoRandom(m.keyEncryptionKey, 8);
    NV_CryptoRandom(m.fixedWorkingKey, 8);
    mbedtls_des_context des;
    mbedtls_des_init(&des);
    mbedtls_des_setkey_enc(&des, m.keyEncryptionKey);
    mbedtls_des_crypt_ecb(&des, master, m.masterKeyWrapped);
    // The same context is keyed again, now with the clear master key: the check value is the first
    // 3 bytes of a zero block enciphered under it. The clear master key itself is not kept in the
    // result.
    mbedtls_des_setkey_enc(&des, master);
    uint8_t zeros[8] = {}, check[8];
    mbedtls_des_crypt_ecb(&des, zeros, check);
    mbedtls_des_free(&des);
    std::memcpy(m.masterCheck, check, 3);
    if (alt) {
        // Arbitrary bytes, not derived from the master key; the round trip only needs them to come
        // back unchanged.
        std::memcpy(m.masterCheckAlt, "\x01\x02\x03", 3);
        m.hasMasterCheckAlt = true;
    }
    return m;
}

class KeyFiles : public nvtest::ScratchDirTest {
protected:
    KeyFiles() : ScratchDirTest("pinkeys") {}
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        // The PIN state and the cipher table outlive a test, so both are dropped here as well as
        // in TearDown; otherwise material loaded by an earlier test could answer in this one.
        PinStateResetForTest();
        Block8InstallTable(nullptr);
        g_traced.clear();
        NV_TraceInstallHandler(&g_capture);
    }
    void TearDown() override
    {
        PinStateResetForTest();
        Block8InstallTable(nullptr);
        NV_TraceSetHandler(nullptr, nullptr, NV_TRACE_CMD_RESET);
        ScratchDirTest::TearDown();
    }
    std::string WriteMaterial(const PinKeyMaterial& m, const std::string& name = "pinkeys.key")
    {
        char text[1024];
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function returns a string.
        EXPECT_EQ(0, FormatPinKeyMaterial(m, text, sizeof text));
        EXPECT_TRUE(nvtest::WriteFile(Path(name), text));
        return Path(name);
    }
};

TEST_F(KeyFiles, PinKeyFileRoundTrip)
{
    for (bool alt : {false, true}) {
        SCOPED_TRACE(alt);
        const PinKeyMaterial m = MakeMaterial(alt);
        const std::string path = WriteMaterial(m);
        PinKeyMaterial back;
        ASSERT_EQ(0, LoadPinKeyMaterial(path.c_str(), &back, nullptr, 0));
        EXPECT_EQ(0, std::memcmp(m.masterKeyWrapped, back.masterKeyWrapped, 8));
        EXPECT_EQ(0, std::memcmp(m.keyEncryptionKey, back.keyEncryptionKey, 8));
        EXPECT_EQ(0, std::memcmp(m.fixedWorkingKey, back.fixedWorkingKey, 8));
        EXPECT_EQ(0, std::memcmp(m.masterCheck, back.masterCheck, 3));
        EXPECT_EQ(alt, back.hasMasterCheckAlt);
        // The alternative check bytes are compared only when the flag says they are present.
        if (alt) {
            EXPECT_EQ(0, std::memcmp(m.masterCheckAlt, back.masterCheckAlt, 3));
        }
    }
}

TEST_F(KeyFiles, PinKeyFileRefusals)
{
    const PinKeyMaterial m = MakeMaterial(false);
    char good[1024];
    ASSERT_EQ(0, FormatPinKeyMaterial(m, good, sizeof good));
    // Must match the formatter's line to the letter, lower-case hex included, since the edits
    // below find it in the text. It has 19 characters of name and '=', 16 digits and a newline, 36
    // in all.
    const std::string kek = "key-encryption-key=" + ToHex(m.keyEncryptionKey, 8, false) + "\n";
    std::string noKek = good;
    noKek.erase(noKek.find(kek), kek.size());
    std::string shortKek = good;
    // Starts at offset 36 - 3 = 33 of the line and removes the last two digits, leaving 14 digits
    // (7 bytes) and the newline.
    shortKek.erase(shortKek.find(kek) + kek.size() - 3, 2);
    std::string badHex = good;
    // Offset 19 is the first hex digit, just after the '='.
    badHex[badHex.find(kek) + 19] = 'x';

    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        NV_RESULT result;
    } cases[] = {
        {"readable by the group", good, 0640, NV_EACCES},
        {"missing field", noKek, 0600, NV_EBADMSG},
        {"short value", shortKek, 0600, NV_EBADMSG},
        {"not hex", badHex, 0600, NV_EBADMSG},
        {"unknown name", std::string(good) + "master-key-clear=0011223344556677\n", 0600, NV_EBADMSG},
        {"repeated name", std::string(good) + kek, 0600, NV_EBADMSG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(nvtest::WriteFile(Path("pinkeys.key"), c.text, c.mode));
        PinKeyMaterial out;
        // Filled with a non-zero pattern so that the wipe on refusal shows; a struct that was zero
        // already would prove nothing.
        std::memset(&out, 0xEE, sizeof out);
        char why[320];
        EXPECT_EQ(c.result, LoadPinKeyMaterial(Path("pinkeys.key").c_str(), &out, why, sizeof why));
        EXPECT_NE('\0', why[0]);
        ExpectAbsent(why, m.keyEncryptionKey, 8);
        ExpectAbsent(why, m.masterKeyWrapped, 8);
        const PinKeyMaterial zero = {};
        EXPECT_EQ(0, std::memcmp(&zero, &out, sizeof out));  // wiped
    }
    PinKeyMaterial out;
    EXPECT_EQ(NV_ENOENT, LoadPinKeyMaterial(Path("absent.key").c_str(), &out, nullptr, 0));
    // A 20-byte limit is too small for the text. The buffer can be reused as output because the
    // cases above hold their own copies.
    EXPECT_EQ(NV_ERANGE, FormatPinKeyMaterial(m, good, 20));
    ExpectAbsent(g_traced, m.keyEncryptionKey, 8);
}

TEST_F(KeyFiles, PinUnitReadsItsMaterialThroughTheKeyFile)
{
    const PinKeyMaterial m = MakeMaterial(false);
    // Succeeds with no file there: the path is only registered, and the file is read at
    // PinKeyInit. That is why the second PinKeyInit below works without registering again.
    ASSERT_EQ(0, UsePinKeyFile(Path("pinkeys.key").c_str()));
    EXPECT_EQ(-2, PinKeyInit(55));  // no file yet: refused, and the reason traced without a value
    EXPECT_NE(std::string::npos, g_traced.find("basico/pinkeys")) << g_traced;

    WriteMaterial(m);
    ASSERT_EQ(0, PinKeyInit(55));
    char exchange[kPinExchangeFieldLength];
    PinKeyExchangeField(exchange);
    EXPECT_EQ("50", std::string(exchange, 2));

    // Decoding a PIN field under the fixed working key, with trace capture on: nothing of the
    // keys, the PIN block or the PIN is traced.
    uint8_t clear[8] = {0x04, 0x12, 0xAC, 0x89, 0xAB, 0xCD, 0xEF, 0x67};  // PIN 1234, card below
    uint8_t block[8];
    mbedtls_des_context des;
    mbedtls_des_init(&des);
    mbedtls_des_setkey_enc(&des, m.fixedWorkingKey);
    mbedtls_des_crypt_ecb(&des, clear, block);
    mbedtls_des_free(&des);
    char info[kPinKeyFieldLength];
    PinKeyInfo(nullptr, nullptr, info);
    // The field is the block's 16 hex digits followed by the two characters at offset 16 of the
    // key information, taken from the unit and not written in here.
    const std::string field = ToHex(block, 8, true) + std::string(info + 16, 2);
    char pin[9];
    PinBlockDecode(";43219876543210987=2512", field.c_str(), pin);
    EXPECT_STREQ("1234", pin);

    ExpectAbsent(g_traced, m.keyEncryptionKey, 8);
    ExpectAbsent(g_traced, m.masterKeyWrapped, 8);
    ExpectAbsent(g_traced, m.fixedWorkingKey, 8);
    ExpectAbsent(g_traced, block, 8);
    EXPECT_EQ(std::string::npos, g_traced.find("1234")) << g_traced;

    EXPECT_STREQ("./etc/x", ResolveBasePathWrap("./etc/x"));
    // A path of 5000 characters is refused at registration, before any file is opened.
    EXPECT_EQ(NV_ENAMETOOLONG, UsePinKeyFile(std::string(5000, 'a').c_str()));
}

TEST_F(KeyFiles, Block8TableFile)
{
    uint8_t table[kBlock8TableSize];
    // The step of 7 is odd, so values do not repeat within 256 entries and a shifted or swapped
    // entry would show. They wrap at a byte: entry 36 is 255, entry 37 is 262 - 256 = 6.
    for (size_t i = 0; i < sizeof table; ++i) table[i] = uint8_t(i * 7 + 3);
    char text[1024];
    ASSERT_EQ(0, FormatBlock8Table(table, text, sizeof text));
    ASSERT_TRUE(nvtest::WriteFile(Path("block8.key"), text));

    uint8_t back[kBlock8TableSize];
    ASSERT_EQ(0, LoadBlock8Table(Path("block8.key").c_str(), back, nullptr, 0));
    EXPECT_EQ(0, std::memcmp(table, back, sizeof table));
    ASSERT_EQ(0, InstallBlock8TableFile(Path("block8.key").c_str(), nullptr, 0));
    EXPECT_EQ(1, Block8HasTable());

    // Refusals keep what the cipher had, and name no value.
    const std::string shortText = std::string(text).substr(0, 100) + "\n";
    ASSERT_TRUE(nvtest::WriteFile(Path("curta.key"), shortText));
    ASSERT_TRUE(nvtest::WriteFile(Path("aberta.key"), text, 0644));
    char why[320];
    EXPECT_EQ(NV_EBADMSG, InstallBlock8TableFile(Path("curta.key").c_str(), why, sizeof why));
    // The probe is a 16-character slice of the file's own text, so a reason that quoted the bad
    // content would be caught.
    EXPECT_EQ(std::string::npos, std::string(why).find(shortText.substr(19, 16))) << why;
    EXPECT_EQ(NV_EACCES, InstallBlock8TableFile(Path("aberta.key").c_str(), why, sizeof why));
    EXPECT_EQ(NV_ENOENT, InstallBlock8TableFile(Path("nenhuma.key").c_str(), why, sizeof why));
    // Still the table installed above, after three refused files in a row.
    EXPECT_EQ(1, Block8HasTable());
    EXPECT_EQ(std::string::npos, g_traced.find(shortText.substr(19, 16))) << g_traced;
}

}  // namespace
