// The bank module's protected-file calls: the chain under its names, openers by directory and
// name, removal of plain leftovers of the older program version, the scrambling tool, and the
// shared products-database connection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <string>

#include "nv_syscall.h"
#include "nv_test_support.h"
#include "prods/lib_tvoprods.h"
#include "prods_fixture.h"
#include "protected_ini.h"

#include <sqlite3.h>

namespace {

// Scrambles small INI texts with one key, opens them through the protected-file calls and reads
// the values back from the returned handle. Directory listings taken before and after a call show
// whether it left a file behind. Several calls work on the current directory, so those tests enter
// their scratch directory and the fixture goes back at the end. The last two tests cover the
// shared products-database connection, which also finds its base from the current directory.
const ProtectedFileKey kKey = {0x3D, 0x27, 0xC1, "40817263"};

// Files and directories alike, in a sorted set, so that two listings compare equal whatever order
// the system returns them in.
std::set<std::string> Names(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The tests that use the working directory make their scratch directory current and go back.
class ProtectedConfig : public nvtest::ScratchDirTest {
protected:
    ProtectedConfig() : nvtest::ScratchDirTest("protconf") {}
    void SetUp() override
    {
        nvtest::ScratchDirTest::SetUp();
        // The working directory belongs to the whole process; without the way back, later tests
        // would start in a removed directory.
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    }
    void TearDown() override
    {
        // Done first, so that the process has left the scratch directory before the base class
        // cleans up.
        EXPECT_EQ(chdir(cwd_), 0);
        nvtest::ScratchDirTest::TearDown();
    }
    // Takes the text by value because scrambling works in place; the caller's string stays plain.
    void WriteScrambled(const std::string& path, std::string plain)
    {
        ConfigScramble(plain.data(), plain.size(), &kKey);
        ASSERT_TRUE(nvtest::WriteFile(path, plain));
    }
    static std::string Value(void* handle, const char* section, const char* key)
    {
        char buf[64];
        // The default marks a missing key, which a test can then tell from an empty value.
        HandleIniGetString(section, key, "<none>", buf, sizeof buf, handle);
        return buf;
    }

    char cwd_[PATH_MAX];
};

TEST_F(ProtectedConfig, ChainRoundTripsForEveryLength)
{
    // Nothing, a single byte, both sides of 8, which is the length of the key's text, and more
    // than twice that.
    for (size_t length : {0u, 1u, 7u, 8u, 9u, 17u}) {
        std::string plain;
        for (size_t i = 0; i < length; ++i) plain += char(i * 37 + 5);
        std::string bytes = plain;
        ConfigScramble(bytes.data(), bytes.size(), &kKey);
        std::string same = plain;
        ScrambleProtectedFile(kKey, same.data(), same.size());
        EXPECT_EQ(bytes, same) << length;  // the same chain under its other name
        // An empty text has nothing that could change.
        if (length > 0) {
            EXPECT_NE(bytes, plain) << length;
        }
        ConfigUnscramble(bytes.data(), bytes.size(), &kKey);
        EXPECT_EQ(bytes, plain) << length;
    }
    ConfigScramble(nullptr, 4, &kKey);  // nothing happens
    char c = 'x';
    // Without a key the data stays as it is.
    ConfigUnscramble(&c, 1, nullptr);
    EXPECT_EQ(c, 'x');
}

TEST_F(ProtectedConfig, OpenerJoinsDirectoryAndNameAndWritesNothing)
{
    ASSERT_EQ(mkdir(Path("config").c_str(), 0700), 0);
    WriteScrambled(Path("config/de_para_prodtarvo.bin"), "[DePara]\n001=P01\n");
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // Listed after the scrambled file was written, so that any new name comes from the opener.
    const auto before = Names(dir_);

    void* h = nullptr;
    ASSERT_EQ(OpenProtectedConfigFile("config/", "de_para_prodtarvo.bin", &kKey, &h), 1);
    // The file has [DePara], so section names are matched without regard to case.
    EXPECT_EQ(Value(h, "depara", "001"), "P01");
    EXPECT_EQ(Names(dir_), before);  // no plain copy anywhere
    RemoveTempIniFile(&h);
    EXPECT_EQ(h, nullptr);

    // The third pair points to a file that exists, but its name carries a directory part and is
    // refused for that.
    struct Case {
        const char* dir;
        const char* name;
    } refused[] = {{"config", "missing.bin"}, {"nodir", "de_para_prodtarvo.bin"},
                   {".", "config/de_para_prodtarvo.bin"}, {"config", ""}, {nullptr, "x"}, {"config", nullptr}};
    for (const Case& c : refused) {
        // A non-null junk value that is never dereferenced; each refusal has to replace it with
        // null.
        h = reinterpret_cast<void*>(0x10);
        EXPECT_EQ(OpenProtectedConfigFile(c.dir, c.name, &kKey, &h), 0) << (c.name ? c.name : "(null)");
        EXPECT_EQ(h, nullptr);
    }
    const std::string tooLong(300, 'd');
    EXPECT_EQ(OpenProtectedConfigFile(tooLong.c_str(), "x.bin", &kKey, &h), 0);
    // The file exists, but with nowhere to put the handle the call refuses.
    EXPECT_EQ(OpenProtectedConfigFile("config", "de_para_prodtarvo.bin", &kKey, nullptr), 0);
}

TEST_F(ProtectedConfig, PlainLeftoversOfTheOlderVersionAreRemoved)
{
    // Two of these start with bt_iniseg_1_, one of them with nothing after it. The others have
    // another number, another name, or the prefix not at the start.
    for (const char* name : {"bt_iniseg_1_a1B2c3", "bt_iniseg_1_", "bt_iniseg_2_keep", "keep.ini", "xbt_iniseg_1_"})
        ASSERT_TRUE(nvtest::WriteFile(Path(name), "[s]\nsecret=1\n"));
    // Matches the prefix too, but is a directory, so it is neither counted nor removed.
    ASSERT_EQ(mkdir(Path("bt_iniseg_1_dir").c_str(), 0700), 0);
    EXPECT_EQ(RemoveStaleTempIniFiles(dir_.c_str()), 2);
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"bt_iniseg_1_dir", "bt_iniseg_2_keep", "keep.ini", "xbt_iniseg_1_"}));
    // A missing or null directory counts as nothing removed, not as an error.
    EXPECT_EQ(RemoveStaleTempIniFiles(Path("nodir").c_str()), 0);
    EXPECT_EQ(RemoveStaleTempIniFiles(nullptr), 0);

    // Every opening starts by clearing them from the working directory.
    ASSERT_TRUE(nvtest::WriteFile(Path("bt_iniseg_1_Zz9"), "plain"));
    WriteScrambled(Path("comuniccnf.bin"), "[LABEL]\n001=Banco\n");
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    void* h = nullptr;
    ASSERT_EQ(UnscrambleToTempIni(&h, "comuniccnf.bin", &kKey), 1);
    EXPECT_FALSE(nvtest::Exists(Path("bt_iniseg_1_Zz9")));
    EXPECT_EQ(Value(h, "label", "001"), "Banco");
    RemoveTempIniFile(&h);
}

// Kept outside the function because GrowingFstat replaces a plain function pointer and has no
// other way to get the amount.
int g_grow = 0;
int GrowingFstat(int fd, struct stat* st)
{
    // Calls the system's fstat directly; going through nv_sys would call this function again
    // without end.
    int rc = ::fstat(fd, st);
    if (rc == 0 && S_ISREG(st->st_mode)) st->st_size += g_grow;
    return rc;
}

TEST_F(ProtectedConfig, AFileThatShrinksWhileReadIsRefusedAndLeavesNothing)
{
    WriteScrambled(Path("comuniccnf.bin"), "[s]\nk=v\n");
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    const auto before = Names(dir_);
    g_grow = 5;  // the size query says more than the read then gets
    nv_sys.fstat = GrowingFstat;
    void* h = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(UnscrambleToTempIni(&h, "comuniccnf.bin", &kKey), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(Names(dir_), before);
    // With the real size back, the same file opens, so the refusal came from the size alone.
    NV_SyscallReset();
    EXPECT_EQ(UnscrambleToTempIni(&h, "comuniccnf.bin", &kKey), 1);
    RemoveTempIniFile(&h);
}

TEST_F(ProtectedConfig, ScramblingToolWritesTheDestinationWholeAndOwnerOnly)
{
    const std::string plain = "[nomecurtoimutavel]\n005=BANCOX\n";
    ASSERT_TRUE(nvtest::WriteFile(Path("plain.ini"), plain));
    // Exists beforehand with mode 0644, so the 0600 below shows that the old mode is not carried
    // over.
    ASSERT_TRUE(nvtest::WriteFile(Path("out.bin"), "old contents", 0644));
    EXPECT_EQ(ScrambleConfigFile(Path("plain.ini").c_str(), Path("out.bin").c_str(), &kKey), 1);
    EXPECT_EQ(nvtest::Mode(Path("out.bin")), 0600u);
    std::string bytes = nvtest::ReadFile(Path("out.bin"));
    // Scrambling keeps the length; the file has nothing added to it.
    ASSERT_EQ(bytes.size(), plain.size());
    ConfigUnscramble(bytes.data(), bytes.size(), &kKey);
    EXPECT_EQ(bytes, plain);
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"out.bin", "plain.ini"}));  // no temporary left

    // Failures leave the destination as it was.
    const std::string written = nvtest::ReadFile(Path("out.bin"));
    EXPECT_EQ(ScrambleConfigFile(Path("missing").c_str(), Path("out.bin").c_str(), &kKey), 0);
    EXPECT_EQ(ScrambleConfigFile(Path("plain.ini").c_str(), Path("nodir/out.bin").c_str(), &kKey), 0);
    EXPECT_EQ(ScrambleConfigFile(Path("plain.ini").c_str(), Path("out.bin").c_str(), nullptr), 0);
    EXPECT_EQ(nvtest::ReadFile(Path("out.bin")), written);
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"out.bin", "plain.ini"}));

    // An empty source gives an empty destination.
    ASSERT_TRUE(nvtest::WriteFile(Path("empty"), ""));
    EXPECT_EQ(ScrambleConfigFile(Path("empty").c_str(), Path("empty.bin").c_str(), &kKey), 1);
    EXPECT_EQ(nvtest::ReadFile(Path("empty.bin")), "");
}

TEST_F(ProtectedConfig, SharedProductsDatabaseLivesFromTheFirstOpenToTheLastDrop)
{
    ASSERT_TRUE(prodstest::MakeProductsDatabase(dir_));
    ASSERT_EQ(chdir(dir_.c_str()), 0);

    ProdsShared* a = nullptr;
    ProdsShared* b = nullptr;
    ASSERT_EQ(OpenProductsDatabaseShared(&a, 2), 0);
    ASSERT_EQ(OpenProductsDatabaseShared(&b, -1), 0);
    // Both opens give the same object, so each needs its own drop.
    EXPECT_EQ(a, b);
    sqlite3* db = ProductsDatabaseConnection(a);
    ASSERT_NE(db, nullptr);

    DropProductsDatabaseShared(&b);
    EXPECT_EQ(b, nullptr);
    // The drop through b cleared just that pointer; the connection lives on for a.
    EXPECT_EQ(sqlite3_exec(ProductsDatabaseConnection(a), "SELECT Id FROM PATCH", nullptr, nullptr, nullptr), SQLITE_OK);
    DropProductsDatabaseShared(&a);
    EXPECT_EQ(a, nullptr);
    DropProductsDatabaseShared(&a);  // null: nothing
    EXPECT_EQ(ProductsDatabaseConnection(nullptr), nullptr);

    // After the last drop the next open is a new connection, checked again.
    EXPECT_EQ(OpenProductsDatabaseShared(&a, 3), PRODS_NOT_AVAILABLE);  // the schema is at version 2
    EXPECT_EQ(a, nullptr);
    // The refused open left nothing behind that would stop this one.
    ASSERT_EQ(OpenProductsDatabaseShared(&a, 2), 0);
    DropProductsDatabaseShared(&a);

    sqlite3* direct = nullptr;
    EXPECT_EQ(OpenProductsDatabaseDefault(&direct), 0);
    // This connection is not shared, so the caller closes it with SQLite itself.
    sqlite3_close_v2(direct);
    EXPECT_EQ(OpenProductsDatabaseDefault(&direct, 3), PRODS_NOT_AVAILABLE);
    // It held the address of the closed connection, which the refused open must replace with null.
    EXPECT_EQ(direct, nullptr);
}

TEST_F(ProtectedConfig, SharedProductsDatabaseWithoutADatabaseFails)
{
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // Not null, so that the failed open has to clear it.
    ProdsShared* a = reinterpret_cast<ProdsShared*>(0x10);
    EXPECT_NE(OpenProductsDatabaseShared(&a, -1), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(OpenProductsDatabaseShared(nullptr, -1), PRODS_FAILED);
}

}  // namespace
