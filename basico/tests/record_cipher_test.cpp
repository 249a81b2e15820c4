// Tests of the key files and the record cipher: creation on a fresh installation, reading back in
// a later load, the self-inverse cipher over every length form, the identifiers, the refusals,
// the replacement rules of the key files and their safe writing under injected faults.
#include <gtest/gtest.h>
#include "nv_bytes.h"

#include <mbedtls/aes.h>
#include <mbedtls/md5.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "nv_crypto.h"
#include "nv_syscall.h"
#include "nv_test_support.h"
#include "nv_trace.h"
#include "record_cipher.h"
#include "trace_routing.h"

namespace {

std::vector<std::string> g_traces;
std::vector<std::string> g_operatorMessages;

NV_RESULT CaptureTrace(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER*)
{
    g_traces.push_back(msg->text ? msg->text : "");
    for (const NV_TRACE_PART* p = msg->first; p; p = p->next)
        if (p->kind == kTracePartOperatorMessage) {
            const char* text = reinterpret_cast<const TraceOperatorMessagePart*>(p)->text;
            g_operatorMessages.push_back(text ? text : "");
            g_traces.push_back(text ? text : "");
        }
    return NV_SUCCESS;
}
NV_TRACE_HANDLER g_capture = {CaptureTrace};


class RecordCipherTest : public nvtest::ScratchDirTest {
protected:
    RecordCipherTest() : ScratchDirTest("recordkey") {}
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        ForgetRecordKeyForTest();
        g_traces.clear();
        g_operatorMessages.clear();
        NV_TraceInstallHandler(&g_capture);
        ASSERT_EQ(::mkdir(Path("etc").c_str(), 0700), 0);
        NV_CryptoRandom(&secret_, sizeof secret_);
        char text[512];
        ASSERT_EQ(FormatRecordKeySecret(secret_, text, sizeof text), 0);
        ASSERT_TRUE(nvtest::WriteFile(Path(kRecordKeySecretFile), text));
    }
    void TearDown() override
    {
        ForgetRecordKeyForTest();
        ResetTraceRoutingForTest();  // the module's handler back in the capture's place
        ScratchDirTest::TearDown();
    }
    std::string KeyFile(int which, unsigned index) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "etc/K%d.%03u.bin", which, index);
        return Path(name);
    }
    // The names in etc/ (to see that no temporary file stays behind).
    std::vector<std::string> EtcNames() const
    {
        std::vector<std::string> names;
        DIR* d = ::opendir(Path("etc").c_str());
        if (!d) return names;
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    // Loads the index from this directory and enciphers the data with fixed identifiers.
    std::vector<uint8_t> Crypt(const std::vector<uint8_t>& in, unsigned index = 5, uint8_t nid = 7,
                               const char* a = "EMPRESA1", const char* b = "LOGREC01")
    {
        EXPECT_EQ(LoadRecordKey(dir_.c_str(), index), 0);
        std::vector<uint8_t> out(in.size());
        EXPECT_EQ(CryptRecord(out.data(), in.data(), in.size(), a, b, index, nid), 0);
        return out;
    }

    RecordKeySecret secret_;
};

std::vector<uint8_t> Sample(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t('0' + i % 10);
    return v;
}

TEST_F(RecordCipherTest, FreshInstallationCreatesBothKeyFilesOwnerOnly)
{
    ASSERT_EQ(LoadRecordKey(dir_.c_str(), 5), 0);
    for (int which : {1, 2}) {
        SCOPED_TRACE(which);
        EXPECT_EQ(nvtest::ReadFile(KeyFile(which, 5)).size(), 16u);
        EXPECT_EQ(nvtest::Mode(KeyFile(which, 5)), 0600u);
    }
    EXPECT_NE(nvtest::ReadFile(KeyFile(1, 5)), nvtest::ReadFile(KeyFile(2, 5)));
    EXPECT_EQ(EtcNames(), (std::vector<std::string>{"K1.005.bin", "K2.005.bin", "recordkey.key"}));
}

TEST_F(RecordCipherTest, LaterLoadReadsTheFilesBackAndDeciphersEarlierRecords)
{
    const auto plain = Sample(20);
    const auto stored = Crypt(plain);
    const std::string k1 = nvtest::ReadFile(KeyFile(1, 5)), k2 = nvtest::ReadFile(KeyFile(2, 5));

    ForgetRecordKeyForTest();  // as a new process would start
    EXPECT_EQ(Crypt(stored), plain);
    EXPECT_EQ(nvtest::ReadFile(KeyFile(1, 5)), k1);
    EXPECT_EQ(nvtest::ReadFile(KeyFile(2, 5)), k2);

    // Another key index has keys of its own.
    ForgetRecordKeyForTest();
    EXPECT_NE(Crypt(plain, 6), stored);
    EXPECT_EQ(nvtest::ReadFile(KeyFile(2, 6)).size(), 16u);
}

TEST_F(RecordCipherTest, SameCallDeciphersForEveryLength)
{
    for (size_t n : {1u, 15u, 16u, 17u, 20u, 31u, 32u, 33u, 47u, 100u, 255u}) {
        SCOPED_TRACE(n);
        const auto plain = Sample(n);
        const auto once = Crypt(plain);
        // A random key leaves a single byte unchanged one time in 256; from 4 bytes on, a
        // cipher text equal to the plain text means the bytes were not enciphered at all.
        if (n >= 4) {
            EXPECT_NE(once, plain);
        }
        EXPECT_EQ(Crypt(once), plain);
        // In place gives the same bytes.
        auto inPlace = plain;
        ASSERT_EQ(CryptRecord(inPlace.data(), inPlace.data(), n, "EMPRESA1", "LOGREC01", 5, 7), 0);
        EXPECT_EQ(inPlace, once);
    }
    // Past the whole blocks the tail is enciphered too (all four tail bytes unchanged would
    // happen by chance once in 2^32).
    const auto plain = Sample(20), once = Crypt(plain);
    EXPECT_NE(std::vector<uint8_t>(once.begin() + 16, once.end()),
              std::vector<uint8_t>(plain.begin() + 16, plain.end()));
}

TEST_F(RecordCipherTest, IdentifiersShapeTheCipher)
{
    const auto plain = Sample(20);
    const auto base = Crypt(plain, 5, 7, "EMPRESA1", "LOGREC01");
    EXPECT_NE(Crypt(plain, 5, 8, "EMPRESA1", "LOGREC01"), base);   // another NID
    EXPECT_NE(Crypt(plain, 5, 7, "EMPRESA2", "LOGREC01"), base);
    EXPECT_NE(Crypt(plain, 5, 7, "EMPRESA1", "LOGREC02"), base);
    // Case does not count, and only the first 8 characters of each identifier.
    EXPECT_EQ(Crypt(plain, 5, 7, "empresa1", "logrec01"), base);
    EXPECT_EQ(Crypt(plain, 5, 7, "EMPRESA1XYZ", "LOGREC01-9"), base);
}

TEST_F(RecordCipherTest, KeyIndexLimit)
{
    uint8_t buffer[20] = {1, 2, 3};
    uint8_t copy[20];
    std::memcpy(copy, buffer, sizeof buffer);
    EXPECT_EQ(CryptRecord(buffer, buffer, sizeof buffer, "A", "B", 1000, 0), 1);
    EXPECT_EQ(CryptStoredRecord(buffer, buffer, sizeof buffer, "A", "B", 4000000000u, 0), 1);
    EXPECT_EQ(std::memcmp(buffer, copy, sizeof buffer), 0);
    EXPECT_EQ(LoadRecordKey(dir_.c_str(), 1000), 0);  // nothing to load
    EXPECT_EQ(EtcNames(), (std::vector<std::string>{"recordkey.key"}));
    EXPECT_EQ(LoadRecordKey(dir_.c_str(), 999), 0);
    EXPECT_EQ(nvtest::ReadFile(KeyFile(1, 999)).size(), 16u);
}

TEST_F(RecordCipherTest, MissingEtcDirectoryFailsUntilItExists)
{
    const std::string other = Path("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(LoadRecordKey(other.c_str(), 5), 1);
    uint8_t buffer[4] = {};
    EXPECT_EQ(CryptRecord(buffer, buffer, sizeof buffer, "A", "B", 5, 0), 1);
    EXPECT_FALSE(nvtest::Exists(other + "/etc"));

    ASSERT_EQ(::mkdir((other + "/etc").c_str(), 0700), 0);
    EXPECT_EQ(LoadRecordKey(other.c_str(), 5), 1);  // its bootstrap file is still missing
    EXPECT_FALSE(nvtest::Exists(other + "/etc/K1.005.bin"));
    char text[512];
    ASSERT_EQ(FormatRecordKeySecret(secret_, text, sizeof text), 0);
    ASSERT_TRUE(nvtest::WriteFile(other + "/" + kRecordKeySecretFile, text));
    EXPECT_EQ(LoadRecordKey(other.c_str(), 5), 0);
    EXPECT_EQ(CryptRecord(buffer, buffer, sizeof buffer, "A", "B", 5, 0), 0);
    EXPECT_TRUE(nvtest::Exists(other + "/etc/K2.005.bin"));
}

TEST_F(RecordCipherTest, BootstrapFileMustBeOwnerOnlyAndWellFormed)
{
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        NV_RESULT check;
    };
    const Case cases[] = {
        {"open to group", "", 0640, 13},
        {"missing field", "bootstrap-1=" + std::string(44, 'a') + "\nbootstrap-2=" + std::string(44, 'b') + "\n", 0600, 74},
        {"short value", "bootstrap-1=aa\nbootstrap-2=" + std::string(44, 'b') + "\nbootstrap-3=" + std::string(82, 'c') + "\n", 0600, 74},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetRecordKeyForTest();
        if (c.text.empty())
            ASSERT_EQ(::chmod(Path(kRecordKeySecretFile).c_str(), c.mode), 0);
        else
            ASSERT_TRUE(nvtest::WriteFile(Path(kRecordKeySecretFile), c.text, c.mode));
        char why[256];
        EXPECT_EQ(CheckRecordKeySecret(dir_.c_str(), why, sizeof why), c.check);
        EXPECT_NE(std::strstr(why, "recordkey.key"), nullptr) << why;
        EXPECT_EQ(LoadRecordKey(dir_.c_str(), 5), 1);
        EXPECT_FALSE(nvtest::Exists(KeyFile(1, 5)));
    }
}

int (*g_realOpen)(const char*, int, mode_t);
const char* g_failingName;

// The key file g_failingName cannot be opened (an I/O error); every other file opens normally.
int FailingKeyOpen(const char* path, int flags, mode_t mode)
{
    const char* name = std::strrchr(path, '/');
    if (name && std::strcmp(name + 1, g_failingName) == 0) {
        errno = EIO;
        return -1;
    }
    return g_realOpen(path, flags, mode);
}

// A key file that exists but cannot be used fails the call, is left as it is, and is told to the
// operator; records stored under the key decipher again once the file is put right. Only a
// missing file is made anew.
TEST_F(RecordCipherTest, UnusableKeyFileFailsTheCallAndIsNeverReplaced)
{
    const auto plain = Sample(20);
    const auto stored = Crypt(plain);
    const std::string good[3] = {"", nvtest::ReadFile(KeyFile(1, 5)), nvtest::ReadFile(KeyFile(2, 5))};
    struct Case {
        const char* what;
        int which;
        std::string bytes;  // the file's bytes (empty with a mode or fault below: the good key)
        mode_t mode;
        bool failOpen;
        const char* told;   // words of the trace and operator message
    };
    const Case cases[] = {
        {"K1 empty", 1, std::string(), 0600, false, "0 bytes"},
        {"K1 of 5 bytes", 1, "short", 0600, false, "5 bytes"},
        {"K2 of 15 bytes", 2, std::string(15, 'k'), 0600, false, "15 bytes"},
        {"K1 open to others", 1, good[1], 0644, false, "K1.005.bin"},
        {"K2 open to the group", 2, good[2], 0640, false, "K2.005.bin"},
        {"K1 unreadable", 1, good[1], 0600, true, "K1.005.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetRecordKeyForTest();
        g_traces.clear();
        g_operatorMessages.clear();
        const std::string file = KeyFile(c.which, 5);
        ASSERT_TRUE(nvtest::WriteFile(file, c.bytes, c.mode));
        if (c.failOpen) {
            g_realOpen = nv_sys.open;
            g_failingName = c.which == 1 ? "K1.005.bin" : "K2.005.bin";
            nv_sys.open = FailingKeyOpen;
        }
        EXPECT_EQ(LoadRecordKey(dir_.c_str(), 5), 1);
        std::vector<uint8_t> out(plain.size());
        EXPECT_EQ(CryptRecord(out.data(), stored.data(), stored.size(), "EMPRESA1", "LOGREC01", 5, 7), 1);
        NV_SyscallReset();
        EXPECT_EQ(nvtest::ReadFile(file), c.bytes);
        EXPECT_EQ(nvtest::Mode(file), unsigned(c.mode));
        EXPECT_EQ(EtcNames(), (std::vector<std::string>{"K1.005.bin", "K2.005.bin", "recordkey.key"}));
        ASSERT_FALSE(g_operatorMessages.empty());
        EXPECT_NE(g_operatorMessages.back().find(c.told), std::string::npos) << g_operatorMessages.back();
        bool traced = false;
        for (const auto& t : g_traces) traced = traced || t.find(c.told) != std::string::npos;
        EXPECT_TRUE(traced);
        // Put right, the file gives the old key back.
        ASSERT_TRUE(nvtest::WriteFile(file, good[c.which], 0600));
        ForgetRecordKeyForTest();
        EXPECT_EQ(Crypt(stored), plain);
    }
    // A missing file is the only one made anew (and then the old records are lost for good).
    ASSERT_EQ(::unlink(KeyFile(2, 5).c_str()), 0);
    ForgetRecordKeyForTest();
    g_operatorMessages.clear();
    EXPECT_EQ(LoadRecordKey(dir_.c_str(), 5), 0);
    EXPECT_EQ(nvtest::ReadFile(KeyFile(2, 5)).size(), 16u);
    EXPECT_NE(nvtest::ReadFile(KeyFile(2, 5)), good[2]);
    EXPECT_TRUE(g_operatorMessages.empty());
}

TEST_F(RecordCipherTest, UnreadableKeyFileFailsAndIsLeftAlone)
{
    const auto plain = Sample(20);
    const auto stored = Crypt(plain);
    const std::string k1 = nvtest::ReadFile(KeyFile(1, 5));
    ForgetRecordKeyForTest();

    ASSERT_EQ(::chmod(KeyFile(1, 5).c_str(), 0644), 0);  // open to others: not used
    EXPECT_EQ(LoadRecordKey(dir_.c_str(), 5), 1);
    EXPECT_EQ(nvtest::ReadFile(KeyFile(1, 5)), k1);
    EXPECT_EQ(nvtest::Mode(KeyFile(1, 5)), 0644u);

    ASSERT_EQ(::chmod(KeyFile(1, 5).c_str(), 0600), 0);
    g_realOpen = nv_sys.open;
    g_failingName = "K1.005.bin";
    nv_sys.open = FailingKeyOpen;
    EXPECT_EQ(LoadRecordKey(dir_.c_str(), 5), 1);  // a failing read never replaces the key
    NV_SyscallReset();
    EXPECT_EQ(nvtest::ReadFile(KeyFile(1, 5)), k1);
    EXPECT_EQ(Crypt(stored), plain);
}

TEST_F(RecordCipherTest, FailedWriteLeavesNoFileAndOldKeyStands)
{
    // No room on the disk when the new key is flushed: nothing appears under the key's name.
    nv_sys.fdatasync = [](int) -> int {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_EQ(LoadRecordKey(dir_.c_str(), 5), 1);
    NV_SyscallReset();
    EXPECT_EQ(EtcNames(), (std::vector<std::string>{"recordkey.key"}));

    // A new key that cannot be renamed into place leaves nothing behind either.
    nv_sys.rename = [](const char*, const char*) -> int {
        errno = EROFS;
        return -1;
    };
    nv_sys.renameat2 = [](int, const char*, int, const char*, unsigned) -> int {
        errno = EROFS;
        return -1;
    };
    EXPECT_EQ(LoadRecordKey(dir_.c_str(), 5), 1);
    NV_SyscallReset();
    EXPECT_EQ(EtcNames(), (std::vector<std::string>{"recordkey.key"}));
}

// Another process creates the key files between this one's read and its rename: this process
// must use the keys on disk, not its own.
std::string g_raceDir;
std::string g_raceK1, g_raceK2;
int (*g_realRenameat2)(int, const char*, int, const char*, unsigned);

int RacingRenameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)
{
    for (auto [name, bytes] : {std::pair{"/etc/K1.005.bin", &g_raceK1}, std::pair{"/etc/K2.005.bin", &g_raceK2}})
        if (std::string(to) == g_raceDir + name && !nvtest::Exists(to)) nvtest::WriteFile(to, *bytes);
    return g_realRenameat2(from_dir, from, to_dir, to, flags);
}

TEST_F(RecordCipherTest, ConcurrentCreationUsesTheKeyOnDisk)
{
    const auto plain = Sample(33);
    const auto stored = Crypt(plain);
    g_raceK1 = nvtest::ReadFile(KeyFile(1, 5));
    g_raceK2 = nvtest::ReadFile(KeyFile(2, 5));
    ASSERT_EQ(::unlink(KeyFile(1, 5).c_str()), 0);
    ASSERT_EQ(::unlink(KeyFile(2, 5).c_str()), 0);
    ForgetRecordKeyForTest();

    g_raceDir = dir_;
    g_realRenameat2 = nv_sys.renameat2;
    nv_sys.renameat2 = RacingRenameat2;
    EXPECT_EQ(LoadRecordKey(dir_.c_str(), 5), 0);
    NV_SyscallReset();
    EXPECT_EQ(nvtest::ReadFile(KeyFile(1, 5)), g_raceK1);
    EXPECT_EQ(nvtest::ReadFile(KeyFile(2, 5)), g_raceK2);
    EXPECT_EQ(Crypt(stored), plain);
    EXPECT_EQ(EtcNames(), (std::vector<std::string>{"K1.005.bin", "K2.005.bin", "recordkey.key"}));
}

TEST_F(RecordCipherTest, ChangingDirectoryForgetsTheLoadedKey)
{
    const auto plain = Sample(20);
    const auto stored = Crypt(plain);
    // A second installation with the same bootstrap texts gets keys of its own.
    const std::string other = Path("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((other + "/etc").c_str(), 0700), 0);
    char text[512];
    ASSERT_EQ(FormatRecordKeySecret(secret_, text, sizeof text), 0);
    ASSERT_TRUE(nvtest::WriteFile(other + "/" + kRecordKeySecretFile, text));
    ASSERT_EQ(LoadRecordKey(other.c_str(), 5), 0);
    std::vector<uint8_t> out(plain.size());
    ASSERT_EQ(CryptRecord(out.data(), plain.data(), plain.size(), "EMPRESA1", "LOGREC01", 5, 7), 0);
    EXPECT_NE(out, stored);
    // Back to the first: its own key again.
    EXPECT_EQ(Crypt(stored), plain);
}

TEST_F(RecordCipherTest, NoSecretReachesATrace)
{
    ASSERT_EQ(LoadRecordKey(dir_.c_str(), 5), 0);
    ASSERT_EQ(::chmod(KeyFile(2, 5).c_str(), 0640), 0);
    ForgetRecordKeyForTest();
    EXPECT_EQ(LoadRecordKey(dir_.c_str(), 5), 1);
    ASSERT_EQ(::chmod(KeyFile(2, 5).c_str(), 0600), 0);
    ASSERT_TRUE(nvtest::WriteFile(KeyFile(2, 5), nvtest::ReadFile(KeyFile(1, 5)).substr(0, 12)));
    ForgetRecordKeyForTest();
    EXPECT_EQ(LoadRecordKey(dir_.c_str(), 5), 1);
    ASSERT_FALSE(g_traces.empty());
    const std::string hex1 = nvtest::HexOf(secret_.text1, sizeof secret_.text1);
    const std::string hex3 = nvtest::HexOf(secret_.text3, sizeof secret_.text3);
    const std::string k1 = nvtest::ReadFile(KeyFile(1, 5));
    for (const auto& t : g_traces) {
        EXPECT_EQ(t.find(hex1.substr(0, 16)), std::string::npos) << t;
        EXPECT_EQ(t.find(hex3.substr(0, 16)), std::string::npos) << t;
        EXPECT_EQ(t.find(nvtest::HexOf(k1.data(), 8)), std::string::npos) << t;
    }
}

// The stored records must stay readable by every later build, so the key chain and the cipher are
// recomputed here straight from mbed TLS: bootstrap key MD5(text 1, directory, text 2, directory,
// text 3); K1 = AES-ECB-decrypt(bootstrap, K1 file); K2 = AES-ECB-decrypt(K1, K2 file); vector
// MD5(8 lower-cased characters of each identifier, the index's low byte and three zeros, the
// extra byte); AES-OFB over the whole blocks, the tail copied, then the last 16 bytes again.
class RecordCipherKnownAnswer : public RecordCipherTest {
protected:
    static std::vector<uint8_t> Md5(const std::vector<std::string>& parts)
    {
        mbedtls_md5_context ctx;
        mbedtls_md5_init(&ctx);
        mbedtls_md5_starts_ret(&ctx);
        for (const auto& p : parts)
            mbedtls_md5_update_ret(&ctx, reinterpret_cast<const unsigned char*>(p.data()), p.size());
        std::vector<uint8_t> digest(16);
        mbedtls_md5_finish_ret(&ctx, digest.data());
        mbedtls_md5_free(&ctx);
        return digest;
    }
    static std::vector<uint8_t> EcbDecrypt(const std::vector<uint8_t>& key, const std::string& block)
    {
        mbedtls_aes_context aes;
        mbedtls_aes_init(&aes);
        mbedtls_aes_setkey_dec(&aes, key.data(), 128);
        std::vector<uint8_t> out(16);
        mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, reinterpret_cast<const unsigned char*>(block.data()),
                              out.data());
        mbedtls_aes_free(&aes);
        return out;
    }
    // n bytes of the OFB key stream.
    static std::vector<uint8_t> KeyStream(const std::vector<uint8_t>& key, std::vector<uint8_t> iv, size_t n)
    {
        mbedtls_aes_context aes;
        mbedtls_aes_init(&aes);
        mbedtls_aes_setkey_enc(&aes, key.data(), 128);
        std::vector<uint8_t> zeros(n), out(n);
        size_t offset = 0;
        mbedtls_aes_crypt_ofb(&aes, n, &offset, iv.data(), zeros.data(), out.data());
        mbedtls_aes_free(&aes);
        return out;
    }
    static std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

    std::vector<uint8_t> RecordKey(unsigned index) const
    {
        const auto bootstrap = Md5({Text(secret_.text1, sizeof secret_.text1), dir_,
                                    Text(secret_.text2, sizeof secret_.text2), dir_,
                                    Text(secret_.text3, sizeof secret_.text3)});
        const auto k1 = EcbDecrypt(bootstrap, nvtest::ReadFile(KeyFile(1, index)));
        return EcbDecrypt(k1, nvtest::ReadFile(KeyFile(2, index)));
    }
};

TEST_F(RecordCipherKnownAnswer, KeyChainVectorAndTailFollowTheStoredFormat)
{
    struct Case {
        size_t length;
        unsigned index;
        uint8_t extra;
        const char* a;
        const char* b;
        std::string ivA, ivB;  // what the vector takes of each identifier
    };
    const Case cases[] = {
        {11, 5, 7, "EMPRESA1", "LOGREC01", "empresa1", "logrec01"},           // within one block
        {32, 5, 7, "EMPRESA1", "LOGREC01", "empresa1", "logrec01"},           // whole blocks
        {37, 300, 0xC4, "Empresa1XYZ", "NsU00123Q", "empresa1", "nsu00123"},  // tail; index low byte 44
        {17, 999, 0, "AB", "", "ab", ""},                                      // short identifiers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        SCOPED_TRACE(c.index);
        ForgetRecordKeyForTest();
        ASSERT_EQ(LoadRecordKey(dir_.c_str(), c.index), 0);
        std::vector<uint8_t> plain(c.length);
        for (size_t i = 0; i < c.length; ++i) plain[i] = uint8_t(i * 37 + 11);
        std::vector<uint8_t> got(c.length);
        ASSERT_EQ(CryptRecord(got.data(), plain.data(), c.length, c.a, c.b, c.index, c.extra), 0);

        const std::string indexBytes = {char(c.index & 0xFF), '\0', '\0', '\0'};
        const auto iv = Md5({c.ivA, c.ivB, indexBytes, std::string(1, char(c.extra))});
        const auto key = RecordKey(c.index);
        const size_t tail = c.length % 16;
        const size_t whole = c.length <= 16 || tail == 0 ? c.length : c.length - tail;
        const auto stream = KeyStream(key, iv, whole);
        std::vector<uint8_t> expected = plain;
        for (size_t i = 0; i < whole; ++i) expected[i] ^= stream[i];
        if (whole != c.length)
            for (size_t i = 0; i < 16; ++i) expected[c.length - 16 + i] ^= stream[i];
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
