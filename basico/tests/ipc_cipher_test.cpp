// Payload cipher: a fixed vector, an independent reference (mbed TLS's MD5 and AES block
// encryption chained by hand) for every length, the tail handling, the set-up's failure codes
// and that a failed set-up blanks payloads, a wrong key, and the key file.
#include <gtest/gtest.h>

#include <mbedtls/aes.h>
#include <mbedtls/md5.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipc_cipher.h"
#include "nv_crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// With its terminator the array takes 12 bytes, and the set-up failure test copies sizeof
// keyEnvName bytes straight out of it, so changing the length of the name affects that copy as
// well.
const char kEnvName[] = "TVTESTCIPHR";  // 11 characters
// Exactly 20 characters, the shortest value the set-up accepts: the failure test takes off the
// last letter and gets CEM_SHORT_KEY_VALUE.
const char kValue20[] = "ABCDEFGHIJKLMNOPQRST";

// Bytes 00 to 1f in order. The fixed vector depends on them, so a change here invalidates its
// expected bytes.
Bytes Material()
{
    Bytes m(32);
    for (size_t i = 0; i < m.size(); ++i) m[i] = uint8_t(i);
    return m;
}

Bytes Hex(const char* text)
{
    Bytes b;
    // Testing text[i] before text[i + 1] keeps the read inside the string, and an odd last digit
    // is dropped. "2cef" gives 0x2c, 0xef.
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) b.push_back(uint8_t(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return b;
}

// The key table by the description: D0 = MD5(value || material); append MD5 of everything held
// until 256 bytes.
Bytes ReferenceTable(const std::string& value, const Bytes& material)
{
    // The value goes in without its terminator, directly followed by the material: 20 + 32 = 52
    // bytes for kValue20.
    Bytes in(value.begin(), value.end());
    in.insert(in.end(), material.begin(), material.end());
    Bytes table(16);
    EXPECT_EQ(mbedtls_md5_ret(in.data(), in.size(), table.data()), 0);
    // Each round hashes the whole table so far, 16 bytes, then 32, up to 240, so 15 rounds take it
    // from 16 to 256 bytes.
    while (table.size() < 256) {
        uint8_t d[16];
        EXPECT_EQ(mbedtls_md5_ret(table.data(), table.size(), d), 0);
        table.insert(table.end(), d, d + 16);
    }
    return table;
}

// The cipher by the description: output feedback built from single AES-256 block encryptions,
// then the tail XORed with the table's first bytes.
Bytes ReferenceCipher(const Bytes& table, Bytes data)
{
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    EXPECT_EQ(mbedtls_aes_setkey_enc(&aes, table.data(), 256), 0);
    uint8_t block[16];
    // The starting block is the first 16 bytes of the table, which are also the first half of the
    // 32-byte AES key set above.
    std::memcpy(block, table.data(), 16);
    const size_t whole = data.size() / 16 * 16;
    for (size_t off = 0; off < whole; off += 16) {
        // Encrypting the block in place makes each output the next input. The data never enters
        // the chain, which is why the same call both enciphers and deciphers.
        EXPECT_EQ(mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, block, block), 0);
        for (size_t i = 0; i < 16; ++i) data[off + i] ^= block[i];
    }
    mbedtls_aes_free(&aes);
    // The tail does not use a further keystream block but starts again at table[0]. For 35 bytes,
    // whole is 32 and bytes 32 to 34 meet table bytes 0 to 2.
    for (size_t i = whole; i < data.size(); ++i) data[i] ^= table[i - whole];
    return data;
}

Bytes RandomBytes(size_t n)
{
    Bytes b(n);
    if (n) NV_CryptoRandom(b.data(), n);
    return b;
}

// Gives each test its own directory and key file path and a reset process-wide cipher. The key
// file and the variable start out absent, so a test has to supply both before CemInit can succeed.
class PayloadCipher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ipc_cipher_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/ipccipher.key";
        // The tests share one process, so state left by an earlier test is dropped before the new
        // key file path is set.
        CemResetForTest();
        ASSERT_EQ(CemSetKeyFile(path_.c_str()), 0);
        unsetenv(kEnvName);
    }
    void TearDown() override
    {
        CemResetForTest();
        unsetenv(kEnvName);
        unlink(path_.c_str());
        // Covers the path being a directory, which unlink does not remove. In the usual case the
        // path is already gone and the call just fails. The enclosing directory comes last because
        // rmdir needs it empty.
        rmdir(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Replaces the key file with the given text and mode. An ASSERT that fails in here ends only
    // this helper, and the calling test runs on.
    void WriteText(const std::string& text, mode_t mode = 0600)
    {
        unlink(path_.c_str());
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        // The mode passed to open is cut down by the umask, so chmod sets the exact bits. The 0644
        // case depends on that to be readable by others.
        ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    }
    // Writes a record through FormatIpcCipherKeys, so the tests built on it also exercise the
    // formatter against the loader. The material must hold at least 32 bytes, as that many are
    // copied.
    void WriteKeys(const char* name = kEnvName, const Bytes& material = Material(), mode_t mode = 0600)
    {
        IpcCipherKeys k = {};
        std::snprintf(k.keyEnvName, sizeof k.keyEnvName, "%s", name);
        std::memcpy(k.keyMaterial, material.data(), 32);
        char text[256];
        ASSERT_EQ(FormatIpcCipherKeys(k, text, sizeof text), 0);
        WriteText(text, mode);
    }
    // Takes the buffer by value because the cipher works in place, so the caller's plain text
    // stays intact for the comparison.
    Bytes Encrypt(Bytes b)
    {
        IpcEncryptPayload(b.data(), b.size());
        return b;
    }
    Bytes Decrypt(Bytes b)
    {
        IpcDecryptPayload(b.data(), b.size());
        return b;
    }

    std::string dir_, path_;
};

}  // namespace

TEST_F(PayloadCipher, FixedVectorOf35Bytes)
{
    // Computed outside the program (Python's MD5 and "openssl enc -aes-256-ofb -nopad").
    WriteKeys();
    setenv(kEnvName, kValue20, 1);
    ASSERT_EQ(CemInit(), CEM_OK);
    const std::string plainText = "The quick brown fox jumps over it!!";
    const Bytes plain(plainText.begin(), plainText.end());
    const Bytes expected = Hex("2cefad5a62000f4329fd7af9bc5ce22a7a902f8f817f4f04831da42fa38d133ab92864");
    EXPECT_EQ(Encrypt(plain), expected);

    // Bytes 32 to 34 are XORed with table bytes 0, 1 and 2 (the table starts cd 09 45).
    const Bytes table = ReferenceTable(kValue20, Material());
    EXPECT_EQ(table[0], 0xcd);
    // Worked through for byte 32: 't' is 0x74, and 0x74 ^ 0xcd = 0xb9, the third byte from the end
    // of the expected text. The two '!' give 0x21 ^ 0x09 = 0x28 and 0x21 ^ 0x45 = 0x64.
    for (size_t i = 32; i < 35; ++i) EXPECT_EQ(expected[i], plain[i] ^ table[i - 32]) << i;
    EXPECT_EQ(Decrypt(expected), plain);
}

TEST_F(PayloadCipher, EveryLengthMatchesTheReferenceAndComesBack)
{
    WriteKeys();
    const std::string value = "a somewhat longer key value of the core";
    setenv(kEnvName, value.c_str(), 1);
    ASSERT_EQ(CemInit(), CEM_OK);
    const Bytes table = ReferenceTable(value, Material());

    std::vector<size_t> lengths;
    // Lengths 0 to 63 pair every tail of 0 to 15 bytes with none to three whole blocks. The two
    // long ones below are 156 blocks plus 4 and plus 6 bytes.
    for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    lengths.push_back(2500);
    lengths.push_back(2502);
    for (size_t n : lengths) {
        const Bytes plain = RandomBytes(n);
        const Bytes enc = Encrypt(plain);
        ASSERT_EQ(enc, ReferenceCipher(table, plain)) << "length " << n;
        ASSERT_EQ(Decrypt(enc), plain) << "length " << n;
        ASSERT_EQ(Encrypt(enc), plain) << "enciphering twice restores, length " << n;
    }
}

TEST_F(PayloadCipher, ShortBufferTakesOnlyTheTableBytes)
{
    WriteKeys();
    setenv(kEnvName, kValue20, 1);
    ASSERT_EQ(CemInit(), CEM_OK);
    const Bytes table = ReferenceTable(kValue20, Material());
    // One byte short of a block, so no AES output is used, and XOR with zeros leaves the table
    // bytes themselves to compare.
    Bytes zeros(15, 0);
    EXPECT_EQ(Encrypt(zeros), Bytes(table.begin(), table.begin() + 15));
}

TEST_F(PayloadCipher, KeystreamRestartsWithEveryBuffer)
{
    WriteKeys();
    setenv(kEnvName, kValue20, 1);
    ASSERT_EQ(CemInit(), CEM_OK);
    // Enciphering zeros exposes the keystream. Were the chain carried over between calls, the
    // second buffer would start with the fourth block and differ from the first.
    const Bytes zeros(48, 0);
    const Bytes first = Encrypt(zeros), second = Encrypt(zeros);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, zeros);
}

TEST_F(PayloadCipher, SetUpFailuresReturnTheirCodeAndBlankPayloads)
{
    struct Case {
        const char* what;
        std::string keyFile;  // empty: no file
        mode_t mode;
        const char* value;    // null: variable unset
        int code;
    };
    IpcCipherKeys good = {};
    std::memcpy(good.keyEnvName, kEnvName, sizeof good.keyEnvName);
    std::memcpy(good.keyMaterial, Material().data(), 32);
    char goodText[256];
    ASSERT_EQ(FormatIpcCipherKeys(good, goodText, sizeof goodText), 0);
    const std::string g = goodText;
    // Each row spoils one source and leaves the others good, so the code returned can be put down
    // to that one fault.
    const Case cases[] = {
        {"no key file", "", 0600, kValue20, CEM_BAD_KEY_MATERIAL},
        {"key file open to others", g, 0644, kValue20, CEM_BAD_KEY_MATERIAL},
        {"short key material", "key-variable=TVTESTCIPHR\nkey-material=0001\n", 0600, kValue20, CEM_BAD_KEY_MATERIAL},
        {"no variable name", "key-material=" + std::string(64, '0') + "\n", 0600, kValue20, CEM_BAD_KEY_MATERIAL},
        {"variable unset", g, 0600, nullptr, CEM_NO_KEY_VARIABLE},
        {"19 characters", g, 0600, "ABCDEFGHIJKLMNOPQRS", CEM_SHORT_KEY_VALUE},
        {"empty value", g, 0600, "", CEM_SHORT_KEY_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the reset a case could be answered from state left by the one before. The path
        // is set again after it, in the same order as in SetUp.
        CemResetForTest();
        ASSERT_EQ(CemSetKeyFile(path_.c_str()), 0);
        // Removes the previous case's file, so that a row with empty text really runs with no key
        // file.
        unlink(path_.c_str());
        if (!c.keyFile.empty()) WriteText(c.keyFile, c.mode);
        if (c.value) setenv(kEnvName, c.value, 1); else unsetenv(kEnvName);

        char why[320];
        EXPECT_EQ(CemInitWithReason(why, sizeof why), c.code);
        EXPECT_NE(why[0], '\0');
        // strstr finds an empty string at the start of any text, so the empty value has to be left
        // out or the check would fail for a good reason text.
        if (c.value && *c.value) {
            EXPECT_EQ(std::strstr(why, c.value), nullptr) << "the reason never shows the value";
        }
        // A failed set-up installs nothing and reports the same failure again: never a table
        // that no peer holds.
        EXPECT_EQ(CemInit(), c.code);
        // 37 bytes are two blocks and a tail of 5, so the blanking is checked on both parts.
        // Random input tells a blanked buffer from one passed through unchanged.
        const Bytes plain = RandomBytes(37);
        EXPECT_EQ(Encrypt(plain), Bytes(37, 0));
        EXPECT_EQ(Decrypt(plain), Bytes(37, 0));
    }

    // With the sources mended the next set-up succeeds.
    WriteText(g);
    setenv(kEnvName, kValue20, 1);
    EXPECT_EQ(CemInit(), CEM_OK);
    const Bytes plain = RandomBytes(37);
    EXPECT_EQ(Encrypt(plain), ReferenceCipher(ReferenceTable(kValue20, Material()), plain));
}

TEST_F(PayloadCipher, TwentyCharactersAreEnough)
{
    WriteKeys();
    setenv(kEnvName, kValue20, 1);
    EXPECT_EQ(CemInit(), CEM_OK);
    EXPECT_EQ(CemInit(), CEM_OK) << "a second set-up finds the table and succeeds";
}

TEST_F(PayloadCipher, TheTableIsDerivedOnceForTheProcess)
{
    WriteKeys();
    setenv(kEnvName, kValue20, 1);
    ASSERT_EQ(CemInit(), CEM_OK);
    const Bytes plain = RandomBytes(40);
    const Bytes before = Encrypt(plain);
    // This value is long enough to be accepted, so reading it again would give a different table,
    // and reading the removed file would fail. Only a kept table passes both checks below.
    setenv(kEnvName, "another value of twenty or more", 1);
    unlink(path_.c_str());
    EXPECT_EQ(CemInit(), CEM_OK);
    EXPECT_EQ(Encrypt(plain), before);
}

TEST_F(PayloadCipher, WrongKeyGivesGarbageOfTheSameLength)
{
    // Lengths 1 and 15 are tail only, 16 is one block only, 35 has both, and 0 checks that an
    // empty buffer is accepted.
    for (size_t n : {0u, 1u, 15u, 16u, 35u, 2500u}) {
        const Bytes plain = RandomBytes(n);
        const Bytes tableA = ReferenceTable(kValue20, Material());
        Bytes otherMaterial = Material();
        // Flips a single bit, 0x1f to 0x1e, in the last material byte. tableC likewise changes
        // only the last character of the value, T to U.
        otherMaterial[31] ^= 1;
        const Bytes tableB = ReferenceTable(kValue20, otherMaterial);
        const Bytes tableC = ReferenceTable("ABCDEFGHIJKLMNOPQRSU", Material());

        Bytes enc = plain;
        IpcStreamCipher(tableA.data(), enc.data(), enc.size());
        for (const Bytes* wrong : {&tableB, &tableC}) {
            Bytes dec = enc;
            IpcStreamCipher(wrong->data(), dec.data(), dec.size());
            ASSERT_EQ(dec.size(), n);
            if (n) {
                // The difference between dec and plain is the XOR of the two keystreams. Both come
                // from fixed tables, so the outcome is the same on every run although plain is
                // random.
                EXPECT_NE(dec, plain) << "length " << n;
            }
        }
    }

    // Through the process-wide set-up: the core's side with another value cannot read it.
    WriteKeys();
    setenv(kEnvName, kValue20, 1);
    ASSERT_EQ(CemInit(), CEM_OK);
    const Bytes plain = RandomBytes(100);
    const Bytes enc = Encrypt(plain);
    Bytes peer = enc;
    const Bytes peerTable = ReferenceTable("a value the module was not given", Material());
    IpcStreamCipher(peerTable.data(), peer.data(), peer.size());
    EXPECT_NE(peer, plain);
}

TEST_F(PayloadCipher, PureFunctionsAgreeWithTheProcessWideCipher)
{
    WriteKeys();
    setenv(kEnvName, kValue20, 1);
    ASSERT_EQ(CemInit(), CEM_OK);
    uint8_t table[kIpcKeyTableSize];
    const Bytes material = Material();
    // The length is passed without the terminator, as in ReferenceTable. Counting it would change
    // the first digest and so the whole table.
    DeriveIpcKeyTable(kValue20, std::strlen(kValue20), material.data(), table);
    EXPECT_EQ(Bytes(table, table + 256), ReferenceTable(kValue20, material));
    const Bytes plain = RandomBytes(99);
    Bytes viaPure = plain;
    IpcStreamCipher(table, viaPure.data(), viaPure.size());
    EXPECT_EQ(Encrypt(plain), viaPure);
}

TEST_F(PayloadCipher, ConcurrentSetUpAndUseAgree)
{
    WriteKeys();
    setenv(kEnvName, kValue20, 1);
    const Bytes plain = RandomBytes(64);
    const Bytes expected = ReferenceCipher(ReferenceTable(kValue20, Material()), plain);
    std::vector<std::thread> threads;
    std::vector<int> codes(8, -1);
    // Both vectors get their full size before the threads start, so each thread writes only its
    // own element and nothing is reallocated under another.
    std::vector<Bytes> results(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Nothing has called CemInit before this point, so the threads compete for the very
            // first set-up, and each must come out with the same complete table.
            codes[t] = CemInit();
            results[t] = plain;
            IpcEncryptPayload(results[t].data(), results[t].size());
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(codes[t], CEM_OK);
        EXPECT_EQ(results[t], expected);
    }
}

// A key set up once serves many buffers: two keys used in turn from several threads at once each
// give the reference's bytes for every length; a wiped key blanks the buffer.
TEST(PayloadCipherKey, KeySetOnceMatchesTheReferenceAcrossThreads)
{
    const Bytes tables[2] = {ReferenceTable(kValue20, Material()), ReferenceTable("another value of the core", Material())};
    IpcStreamKey keys[2];
    // Both keys are filled in before the threads start and wiped only after the join. In between
    // they are shared without a lock and only used for ciphering.
    for (int k = 0; k < 2; ++k) IpcStreamKeySet(&keys[k], tables[k].data());
    std::vector<Bytes> plains;
    for (size_t n = 0; n <= 70; ++n) plains.push_back(RandomBytes(n));
    plains.push_back(RandomBytes(100));
    plains.push_back(RandomBytes(2500));
    std::vector<Bytes> expected[2];
    for (int k = 0; k < 2; ++k)
        for (const Bytes& p : plains) expected[k].push_back(ReferenceCipher(tables[k], p));
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (size_t i = 0; i < plains.size(); ++i) {
                    // The key changes with each buffer and the choice flips with each round:
                    // thread 0 uses key 0 for buffer 0 in round 0 and key 1 in round 1.
                    // Neighbouring threads are offset by one, so every buffer meets both keys.
                    const int k = (t + round + int(i)) % 2;
                    Bytes b = plains[i];
                    IpcStreamKeyCipher(keys[k], b.data(), b.size());
                    // Each thread counts in its own element, and the main thread checks the counts
                    // after the join.
                    if (b != expected[k][i]) ++mismatches[size_t(t)];
                }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;

    IpcStreamKeyWipe(&keys[0]);
    EXPECT_EQ(Bytes(keys[0].table, keys[0].table + kIpcKeyTableSize), Bytes(kIpcKeyTableSize, 0));
    Bytes b = RandomBytes(40);
    IpcStreamKeyCipher(keys[0], b.data(), b.size());
    EXPECT_EQ(b, Bytes(40, 0));
    IpcStreamKeyWipe(&keys[1]);
}

TEST_F(PayloadCipher, KeyVariableNameComesFromTheKeyFile)
{
    char name[12];
    // Filled without a terminator, so the empty string seen after the failure must have been
    // written by the call.
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(BuildIpcKeyEnvName(name), CEM_BAD_KEY_MATERIAL);
    EXPECT_STREQ(name, "");

    WriteKeys("CORE_KEY_07");
    EXPECT_EQ(BuildIpcKeyEnvName(name), CEM_OK);
    EXPECT_STREQ(name, "CORE_KEY_07");
}

TEST_F(PayloadCipher, KeyFileRefusesBadNamesAndValues)
{
    // 64 digits 'a' make 32 bytes of 0xaa. The long run of one letter also makes leaked material
    // easy to find in a reason text.
    const std::string material = "key-material=" + std::string(64, 'a') + "\n";
    struct Case { const char* what; std::string text; const char* reason; } cases[] = {
        {"lower case name", "key-variable=tvtestciphr\n" + material, "A-Z"},
        {"digit first", "key-variable=1VTESTCIPHR\n" + material, "not starting with a digit"},
        {"10 characters", "key-variable=TVTESTCIPH\n" + material, "11 characters"},
        {"12 characters", "key-variable=TVTESTCIPHRR\n" + material, "11 characters"},
        {"blank in name", "key-variable=TVTEST CIPH\n" + material, "A-Z"},
        {"material not hex", "key-variable=TVTESTCIPHR\nkey-material=" + std::string(64, 'g') + "\n", "not hexadecimal"},
        {"material twice", "key-variable=TVTESTCIPHR\n" + material + material, "twice"},
        {"unknown name", "key-variable=TVTESTCIPHR\n" + material + "colour=red\n", "unknown name"},
    };
    for (const Case& c : cases) {
        WriteText(c.text);
        // Left uninitialised on purpose of the check below: the loader must clear the whole record
        // when it refuses a file, so no half-read key is left with the caller.
        IpcCipherKeys k;
        char why[320];
        EXPECT_EQ(LoadIpcCipherKeys(path_.c_str(), &k, why, sizeof why), NV_EBADMSG) << c.what;
        EXPECT_NE(std::strstr(why, c.reason), nullptr) << c.what << ": " << why;
        EXPECT_EQ(std::strstr(why, "aaaaaaaa"), nullptr) << "no value in the reason";
        IpcCipherKeys zero = {};
        EXPECT_EQ(std::memcmp(&k, &zero, sizeof k), 0) << c.what;
    }

    // A written record loads back; comments and CR LF are accepted.
    WriteText("# core key\r\nkey-variable=AB_CDEF_123\r\n" + material);
    IpcCipherKeys k;
    // The reason is optional: a null buffer with size 0 is accepted.
    ASSERT_EQ(LoadIpcCipherKeys(path_.c_str(), &k, nullptr, 0), 0);
    EXPECT_STREQ(k.keyEnvName, "AB_CDEF_123");
    EXPECT_EQ(k.keyMaterial[0], 0xaa);
    EXPECT_EQ(k.keyMaterial[31], 0xaa);
}

TEST_F(PayloadCipher, KeyWipeDerivesTheTableAgainOnNextUse)
{
    WriteKeys();
    setenv(kEnvName, kValue20, 1);
    ASSERT_EQ(CemInit(), CEM_OK);
    const Bytes plain = RandomBytes(40);
    const Bytes before = Encrypt(plain);

    IpcKeyWipe();
    // There is no CemInit after the wipe, so the encipher call itself has to restore the table.
    EXPECT_EQ(Encrypt(plain), before);  // derived again from the same sources

    // Wiped while the sources are gone: the buffer is blanked, never ciphered with a zero table.
    IpcKeyWipe();
    unsetenv(kEnvName);
    EXPECT_EQ(Encrypt(plain), Bytes(40, 0));
    // The failed use before this must not stick: once the variable is back, the next call derives
    // the table and reads the earlier text.
    setenv(kEnvName, kValue20, 1);
    EXPECT_EQ(Decrypt(before), plain);
}

// The format is sign and magnitude, not two's complement: the magnitude is stored low byte first
// and the top bit of the last byte marks a negative. So -1 in two bytes is 01 80, and -0x12345678
// turns the last byte 0x12 into 0x92.
TEST(IpcSignedLE, WriteAndRead)
{
    struct Case {
        int n;
        int64_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {2, -1, {0x01, 0x80}},
        {2, 1, {0x01, 0x00}},
        {1, -5, {0x85}},
        {4, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {4, -0x12345678, {0x78, 0x56, 0x34, 0x92}},
        {3, 0, {0x00, 0x00, 0x00}},
        {8, -0x7FFFFFFFFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Prefilled with 0xEE so that a byte the writer skips shows up in the comparison, as in
        // the zero case.
        std::vector<uint8_t> out(c.bytes.size(), 0xEE);
        IpcWriteSignedLE(out.data(), c.n, c.value);
        EXPECT_EQ(c.bytes, out);
        EXPECT_EQ(c.value, IpcReadSignedLE(c.n, c.bytes.data()));
    }
    // The last byte takes what remains: 0x1234 in one byte keeps 0x34.
    uint8_t one = 0;
    IpcWriteSignedLE(&one, 1, 0x1234);
    EXPECT_EQ(0x34, one);

    // Sizes outside 1 to 8 are refused: the writer leaves the first byte alone and the reader
    // returns 0. Nine bytes are provided so that a size of 9 still lies within the array.
    uint8_t untouched[9];
    std::memset(untouched, 0xEE, sizeof untouched);
    IpcWriteSignedLE(untouched, 0, 5);
    IpcWriteSignedLE(untouched, 9, 5);
    EXPECT_EQ(0xEE, untouched[0]);
    EXPECT_EQ(0, IpcReadSignedLE(0, untouched));
    EXPECT_EQ(0, IpcReadSignedLE(-3, untouched));
    EXPECT_EQ(0, IpcReadSignedLE(9, untouched));
}
