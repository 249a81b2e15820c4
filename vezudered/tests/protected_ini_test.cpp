// Protected configuration files: the keyed chain, values read from the text unscrambled in
// memory, defaults for every way a read can fail, no file ever written beside the protected one,
// failed reads through the system-call table, and the ini wrappers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "trace_capture.h"
#include "nv_crypto.h"
#include "nv_syscall.h"
#include "protected_ini.h"

namespace {

// Gives the chain's numbers in field order: starting byte 0x5A, then K1 0x11, then K2 0x3C, then
// the key characters. The expected bytes in UnscramblesByTheKeyedChain are worked from these
// values, so changing one means working them out again.
ProtectedFileKey FixedKey()
{
    ProtectedFileKey k = {0x5A, 0x11, 0x3C, "12345678"};
    return k;
}

std::set<std::string> List(const std::string& dir)
{
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    // When opendir fails, d is null, so the loop never runs and the result is an empty set.
    while (dirent* e = d ? readdir(d) : nullptr)
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.insert(e->d_name);
    if (d) closedir(d);
    return names;
}

// Gives each test its own temporary directory, so comparing List(dir_) before and after a call
// shows any file the call left behind.
class ProtectedIni : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/protected_ini_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/comuniccnf.bin";
        key_ = FixedKey();
    }
    void TearDown() override
    {
        // Restores the system-call table even when a test stopped early, so a replaced read can't
        // leak into the next test.
        NV_SyscallReset();
        for (const auto& n : List(dir_)) {
            // An entry may be a file or an empty directory. Both removals are tried, and the one
            // that doesn't fit fails without effect.
            unlink((dir_ + "/" + n).c_str());
            rmdir((dir_ + "/" + n).c_str());
        }
        rmdir(dir_.c_str());
    }
    // Scrambles a copy with key_ and writes it, so a test must open the file with the same key_. A
    // failed ASSERT here ends only this helper, and the calling test carries on.
    void WritePlain(const std::string& plain, const std::string& path = "")
    {
        std::string bytes = plain;
        ScrambleProtectedFile(key_, bytes.data(), bytes.size());
        const std::string p = path.empty() ? path_ : path;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    }
    // Reads one value through the handle and checks the call's contract on the way: the returned
    // count is the length of the text after any cut. The size must be at least 1, since strlen
    // needs room for a terminator.
    std::string Get(void* handle, const char* section, const char* key, const char* def = "dflt",
                    size_t size = 64)
    {
        // One byte more than the callee is told about; the '#' at buf[size] must survive.
        std::vector<char> buf(size + 1, '#');
        int n = HandleIniGetString(section, key, def, buf.data(), size, handle);
        EXPECT_EQ(size_t(n), std::strlen(buf.data()));
        EXPECT_EQ(buf[size], '#') << "nothing written past the size";
        return buf.data();
    }

    std::string dir_, path_;
    ProtectedFileKey key_;
};

}  // namespace

TEST(ProtectedFileChain, UnscramblesByTheKeyedChain)
{
    // b = initial; byte = ((c - K1) ^ key[i % 8] ^ b ^ K2); b = c.
    const ProtectedFileKey k = FixedKey();
    // The first byte shows the subtraction wrapping: 0x00 - 0x11 = 0xEF, ^ '1' (0x31) = 0xDE, ^
    // 0x5A = 0x84, ^ 0x3C = 0xB8. The second is chained to the scrambled 0x00, not to the plain
    // 0xB8: 0xEE ^ 0x32 ^ 0x00 ^ 0x3C = 0xE0.
    uint8_t bytes[4] = {0x00, 0xFF, 0x80, 0x41};
    UnscrambleProtectedFile(k, bytes, sizeof bytes);
    const uint8_t expected[4] = {0xB8, 0xE0, 0x9F, 0xB8};
    EXPECT_EQ(std::memcmp(bytes, expected, 4), 0);
}

TEST(ProtectedFileChain, ScrambleAndUnscrambleRoundTrip)
{
    // The lengths cover an empty buffer, both sides of the point where the 8-byte key index wraps,
    // and many wraps.
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 300u}) {
        ProtectedFileKey k;
        NV_CryptoRandom(&k, sizeof k);
        std::vector<uint8_t> plain(n);
        if (n) NV_CryptoRandom(plain.data(), n);
        std::vector<uint8_t> b = plain;
        ScrambleProtectedFile(k, b.data(), n);
        // A very short buffer can scramble to itself by chance, about once in 256 for a single
        // byte, so the difference is checked only for longer ones.
        if (n > 8) {
            EXPECT_NE(b, plain);
        }
        UnscrambleProtectedFile(k, b.data(), n);
        EXPECT_EQ(b, plain) << n;
    }
}

TEST_F(ProtectedIni, ValuesAreReadFromTheTextInMemory)
{
    // The same key stands in an earlier section and twice in the wanted one, so a search that
    // ignored sections would return NO and one that kept the last match would return SECOND. The
    // lines end in CRLF, and the values must come back without the CR.
    WritePlain("; configuration\r\n[Outra]\r\n005=NO\r\n[nomecurtoimutavel]\r\n005=TVOCNL0503\r\n"
               "005=SECOND\r\n");
    const auto before = List(dir_);
    void* h = nullptr;
    ASSERT_EQ(OpenProtectedIniFile(&h, path_.c_str(), &key_), 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(List(dir_), before) << "no plain copy is written";

    struct Case { const char* section; const char* key; size_t size; const char* expected; } cases[] = {
        {"nomecurtoimutavel", "005", 64, "TVOCNL0503"},  // the first match wins
        {"NomeCurtoImutavel", "005", 64, "TVOCNL0503"},  // names compare without case
        {"outra", "005", 64, "NO"},
        {"nomecurtoimutavel", "005", 5, "TVOC"},         // cut to size - 1
        {"nomecurtoimutavel", "006", 64, "dflt"},
        {"nenhuma", "005", 64, "dflt"},
        {"nomecurtoimutavel", "005", 1, ""},
        {"nomecurtoimutavel", "006", 3, "df"},            // the default is cut too
    };
    for (const auto& c : cases)
        EXPECT_EQ(Get(h, c.section, c.key, "dflt", c.size), c.expected) << c.section << "/" << c.key << "/" << c.size;

    RemoveTempIniFile(&h);
    EXPECT_EQ(h, nullptr);
    RemoveTempIniFile(&h);  // nothing for none
    EXPECT_EQ(List(dir_), before);
}

TEST_F(ProtectedIni, DefaultsWithoutAUsableHandle)
{
    TraceCapture capture;
    EXPECT_EQ(Get(nullptr, "nomecurtoimutavel", "005"), "dflt");

    WritePlain("[s]\nk=v\n");
    void* h = nullptr;
    ASSERT_EQ(OpenProtectedIniFile(&h, path_.c_str(), &key_), 1);
    // RemoveTempIniFile nulls the variable it is given, so a copy is needed to try the closed
    // handle again.
    void* stale = h;
    RemoveTempIniFile(&h);
    EXPECT_EQ(Get(stale, "s", "k"), "dflt") << "a closed handle gives the default";
    RemoveTempIniFile(&stale);
    EXPECT_EQ(stale, nullptr);
    bool traced = false;
    for (const auto& m : capture.msgs) traced |= m.text == "Erro no free de handle";
    EXPECT_TRUE(traced) << "closing a handle twice is traced";

    // The pointer passed is to the middle of the array, which leaves 16 bytes of valid memory on
    // either side of it.
    uint64_t notAHandle[4] = {};
    EXPECT_EQ(Get(&notAHandle[2], "s", "k"), "dflt");
    EXPECT_EQ(Get(nullptr, "s", "k", nullptr), "");
}

// A file of no bytes opens successfully, unlike the refused files below; only the lookups fall
// back to the default.
TEST_F(ProtectedIni, EmptyFileGivesDefaults)
{
    WritePlain("");
    void* h = nullptr;
    ASSERT_EQ(OpenProtectedIniFile(&h, path_.c_str(), &key_), 1);
    EXPECT_EQ(Get(h, "nomecurtoimutavel", "005"), "dflt");
    RemoveTempIniFile(&h);
}

TEST_F(ProtectedIni, UnreadableFilesAreRefusedAndLeaveNothing)
{
    TraceCapture capture;
    struct Case {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        {"missing file", [] {}},
        {"a directory", [this] { mkdir(path_.c_str(), 0700); }},
        {"read fails", [this] {
             WritePlain("[s]\nk=v\n");
             nv_sys.read = [](int, void*, size_t) -> ssize_t { errno = EIO; return -1; };
         }},
        {"file shorter than its size", [this] {
             WritePlain("[s]\nk=v\n");
             // Gives 3 bytes, then end of file, although the file holds 8. The partial text must
             // not be accepted.
             nv_sys.read = [](int fd, void* buf, size_t n) -> ssize_t {
                 static int calls = 0;
                 (void)fd;
                 if (calls++ % 2) return 0;
                 std::memset(buf, 'x', 3 < n ? 3 : n);
                 return 3;
             };
         }},
        {"file longer than its size", [this] {
             WritePlain("[s]\nk=v\n");
             // Fills every request and never reports end of file, so the open must both stop
             // reading and refuse, even though it could get all 8 bytes it expects.
             nv_sys.read = [](int, void* buf, size_t n) -> ssize_t {
                 std::memset(buf, 'x', n);
                 return ssize_t(n);
             };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const auto before = List(dir_);
        // Starts as a non-null value so the check below proves that a failed open clears the
        // handle.
        void* h = reinterpret_cast<void*>(uintptr_t(0x1234));
        EXPECT_EQ(OpenProtectedIniFile(&h, path_.c_str(), &key_), 0);
        EXPECT_EQ(h, nullptr);
        // The real read must be back before the next case arranges its own failure.
        NV_SyscallReset();
        EXPECT_EQ(List(dir_), before);
        // The path may hold a file, a directory or nothing; clearing it lets the next case create
        // its own.
        unlink(path_.c_str());
        rmdir(path_.c_str());
    }
    EXPECT_EQ(OpenProtectedIniFile(nullptr, path_.c_str(), &key_), 0);
    void* h = nullptr;
    EXPECT_EQ(OpenProtectedIniFile(&h, path_.c_str(), nullptr), 0);
    EXPECT_EQ(OpenProtectedIniFile(&h, nullptr, &key_), 0);
}

// Opens, reads and closes a protected file, then checks that a neighbouring file still exists.
TEST_F(ProtectedIni, OtherFilesInTheDirectoryAreNeverTouched)
{
    // Files named like the plain copies of earlier programs belong to whoever made them.
    const std::string other = dir_ + "/bt_iniseg_1_ABC123";
    int fd = open(other.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    WritePlain("[s]\nk=v\n");
    void* h = nullptr;
    ASSERT_EQ(OpenProtectedIniFile(&h, path_.c_str(), &key_), 1);
    EXPECT_EQ(Get(h, "s", "k"), "v");
    RemoveTempIniFile(&h);
    struct stat st;
    EXPECT_EQ(stat(other.c_str(), &st), 0);
}

// These wrappers take a path instead of a handle, and the file is written unscrambled.
TEST_F(ProtectedIni, IniWrappersReadPlainFiles)
{
    const std::string ini = dir_ + "/conflog.ini";
    int fd = open(ini.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string text = "[log]\r\nnsu=42\r\nnome=trnlog\r\nruim=4x\r\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);

    EXPECT_EQ(GetIniInt("log", "nsu", -1, ini.c_str()), 42);
    // A number followed by other characters gives the default, not the leading 4.
    EXPECT_EQ(GetIniInt("log", "ruim", -1, ini.c_str()), -1);
    EXPECT_EQ(GetIniInt("log", "falta", 7, ini.c_str()), 7);
    char buf[16];
    EXPECT_EQ(GetIniString("log", "nome", "x", buf, sizeof buf, ini.c_str()), 6);
    EXPECT_STREQ(buf, "trnlog");
    // The count is the length of the text delivered, also when that text is the default: "padrao"
    // has 6 characters.
    EXPECT_EQ(GetIniString("log", "falta", "padrao", buf, sizeof buf, ini.c_str()), 6);
    EXPECT_STREQ(buf, "padrao");
}
