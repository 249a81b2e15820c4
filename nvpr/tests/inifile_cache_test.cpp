// The radix-tree ini cache: the document model, reads from memory, outside changes, write-through
// and write-back with the line-by-line merge, flush, discard, clear, settings, the lists, failed
// writes and concurrent use.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ini_fixture.h"
#include "nv_inifile.h"
#include "nv_inifile_cache.h"
#include "nv_inifile_parser.h"
#include "trace_capture.h"

namespace {

// ---- The model on its own --------------------------------------------------------------------

class IniModel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(NV_InifileModelInit(&model_), 0); }
    void TearDown() override { NV_InifileModelFree(&model_); }

    std::string Value(const char* section, const char* key, NV_RESULT expected = NV_SUCCESS)
    {
        char buf[64];
        size_t length = 0;
        EXPECT_EQ(NV_InifileModelGet(section, &model_, key, buf, &length, sizeof buf, nullptr),
                  expected)
            << section << "/" << key;
        return expected == NV_SUCCESS ? std::string(buf) : "<missing>";
    }
    static std::string ListText(const char* buf, size_t length)
    {
        std::string s;
        for (size_t i = 0; i + 1 < length; ++i) s += buf[i] ? buf[i] : '|';
        return s;
    }

    NV_INIFILE_MODEL model_ = {};
};

TEST_F(IniModel, SetAndGetIgnoreTheCaseOfLettersAndTrackChanges)
{
    EXPECT_EQ(NV_InifileModelSet(nullptr, &model_, "k", "v"), NV_EINVAL);
    EXPECT_EQ(model_.dirty, 0);

    ASSERT_EQ(NV_InifileModelSet("Sec", &model_, "Key", "one"), 0);
    EXPECT_EQ(model_.dirty, 1);
    EXPECT_EQ(Value("sEC", "kEY"), "one");

    // The value already stored changes nothing; other lengths and equal lengths both replace it.
    model_.dirty = 0;
    ASSERT_EQ(NV_InifileModelSet("sec", &model_, "key", "one"), 0);
    EXPECT_EQ(model_.dirty, 0);
    ASSERT_EQ(NV_InifileModelSet("sec", &model_, "KEY", "two"), 0);
    EXPECT_EQ(model_.dirty, 1);
    ASSERT_EQ(NV_InifileModelSet("sec", &model_, "key", "a much longer value"), 0);
    EXPECT_EQ(Value("sec", "key"), "a much longer value");

    // The key keeps the spelling it was first written with.
    char buf[64];
    size_t length = 0;
    ASSERT_EQ(NV_InifileModelListKeys(&model_, "SEC", buf, &length, sizeof buf), 0);
    EXPECT_EQ(ListText(buf, length), "Key|");

    // Deleting a missing key or a key of a missing section is no change.
    model_.dirty = 0;
    EXPECT_EQ(NV_InifileModelSet("sec", &model_, "nokey", nullptr), 0);
    EXPECT_EQ(NV_InifileModelSet("nosec", &model_, "k", nullptr), 0);
    EXPECT_EQ(model_.dirty, 0);
    ASSERT_EQ(NV_InifileModelListSections(&model_, buf, &length, sizeof buf), 0);
    EXPECT_EQ(ListText(buf, length), "Sec|");

    // Deleting a key, then setting it back to the same value, brings it back.
    ASSERT_EQ(NV_InifileModelSet("sec", &model_, "key", nullptr), 0);
    EXPECT_EQ(model_.dirty, 1);
    Value("sec", "key", NV_ENOENT);
    ASSERT_EQ(NV_InifileModelSet("sec", &model_, "key", "a much longer value"), 0);
    EXPECT_EQ(Value("sec", "key"), "a much longer value");
}

TEST_F(IniModel, DeletingASectionHidesItUntilAKeyIsSetAgain)
{
    ASSERT_EQ(NV_InifileModelSet("s", &model_, "a", "1"), 0);
    ASSERT_EQ(NV_InifileModelSet("s", &model_, "b", "2"), 0);
    ASSERT_EQ(NV_InifileModelSet("s", &model_, nullptr, nullptr), 0);
    NV_INIFILE_SECTION* s = nullptr;
    ASSERT_EQ(NV_InifileSectionFindOrAdd(&model_, "S", 1, &s, 0), 0);
    EXPECT_EQ(s->flags, 1u + 2u * 2u);  // deleted, and changed since it had entries
    Value("s", "a", NV_ENOENT);
    char buf[64];
    size_t length = 0;
    EXPECT_EQ(NV_InifileModelListKeys(&model_, "s", buf, &length, sizeof buf), NV_ENOENT);
    ASSERT_EQ(NV_InifileModelListSections(&model_, buf, &length, sizeof buf), 0);
    EXPECT_EQ(ListText(buf, length), "");

    // A key set in it revives the section with that key only.
    ASSERT_EQ(NV_InifileModelSet("s", &model_, "b", "3"), 0);
    EXPECT_EQ(s->flags, 2u);
    EXPECT_EQ(Value("s", "b"), "3");
    Value("s", "a", NV_ENOENT);
}

TEST_F(IniModel, ReadsCountUpToTenAndCutValuesAreTerminated)
{
    ASSERT_EQ(NV_InifileModelSet("s", &model_, "k", "12345"), 0);
    char buf[8];
    size_t length = 0;
    int count = 0;
    for (int i = 1; i <= 12; ++i) {
        ASSERT_EQ(NV_InifileModelGet("s", &model_, "k", buf, &length, sizeof buf, &count), 0);
        EXPECT_EQ(count, i < 10 ? i : 10);
    }
    EXPECT_EQ(length, 6u);
    // size - 1 characters fit whole; size characters are cut.
    EXPECT_EQ(NV_InifileModelGet("s", &model_, "k", buf, &length, 6, &count), 0);
    EXPECT_EQ(NV_InifileModelGet("s", &model_, "k", buf, &length, 5, &count), NV_ERANGE);
    EXPECT_STREQ(buf, "1234");
    EXPECT_EQ(length, 5u);
}

TEST_F(IniModel, ListsComeInOrderOfTheFoldedNamesAndStopAtTheFirstItemThatDoesNotFit)
{
    ASSERT_EQ(NV_InifileModelSet("", &model_, "top", "0"), 0);  // the nameless section
    for (const char* name : {"beta", "Alpha", "gamma"}) {
        ASSERT_EQ(NV_InifileModelSet(name, &model_, "K", "v"), 0);
    }
    ASSERT_EQ(NV_InifileModelSet("beta", &model_, "a", "12"), 0);
    ASSERT_EQ(NV_InifileModelSet("beta", &model_, "", "e"), 0);
    ASSERT_EQ(NV_InifileModelSet("beta", &model_, "gone", "x"), 0);
    ASSERT_EQ(NV_InifileModelSet("beta", &model_, "gone", nullptr), 0);

    char buf[64];
    size_t length = 0;
    ASSERT_EQ(NV_InifileModelListSections(&model_, buf, &length, sizeof buf), 0);
    EXPECT_EQ(ListText(buf, length), "Alpha|beta|gamma|");
    ASSERT_EQ(NV_InifileModelListKeys(&model_, "BETA", buf, &length, sizeof buf), 0);
    EXPECT_EQ(ListText(buf, length), "|a|K|");  // the empty key is listed
    int pairs = 0, highest = 0;
    ASSERT_EQ(NV_InifileModelListPairs(&model_, "beta", buf, &length, sizeof buf, &pairs,
                                       &highest),
              0);
    EXPECT_EQ(ListText(buf, length), "=e|a=12|K=v|");
    EXPECT_EQ(pairs, 3);
    EXPECT_EQ(highest, 1);
    EXPECT_EQ(NV_InifileModelListKeys(&model_, "none", buf, &length, sizeof buf), NV_ENOENT);

    // "Alpha|beta|gamma|" needs 17 bytes and the final terminator one more.
    struct {
        size_t size;
        NV_RESULT rc;
        const char* text;
    } cuts[] = {{18, 0, "Alpha|beta|gamma|"},
                {17, NV_ERANGE, "Alpha|beta|"},
                {7, NV_ERANGE, "Alpha|"},
                {6, NV_ERANGE, ""}};
    for (const auto& c : cuts) {
        char small[32];
        memset(small, 'x', sizeof small);
        EXPECT_EQ(NV_InifileModelListSections(&model_, small, &length, c.size), c.rc) << c.size;
        EXPECT_EQ(ListText(small, length), c.text) << c.size;
        EXPECT_EQ(small[length - 1], 0) << c.size;
        EXPECT_LE(length, c.size);
    }
}

// ---- The cache behind the interface ----------------------------------------------------------

struct FileStamp {
    ino_t inode;
    struct timespec mtime;
    bool operator==(const FileStamp& o) const
    {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

class IniCache : public IniDir {
protected:
    void SetUp() override
    {
        IniDir::SetUp();
        ASSERT_EQ(NV_InifileConfigure(NV_INIFILE_MODE_BACKEND, 2), 0);
        ASSERT_EQ(NV_InifileCurrentBackend(), &NV_InifileCacheBackend);
        ini_ = Path("test.ini");
    }
    void TearDown() override
    {
        NV_SyscallReset();
        NV_InifileConfigure(NV_INIFILE_MODE_WRITE_POLICY, 255);
        NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 255);
        for (const std::string& p : configured_) {
            NV_InifileConfigurePath(p.c_str(), NV_INIFILE_MODE_WRITE_POLICY, 255);
            NV_InifileConfigurePath(p.c_str(), NV_INIFILE_MODE_CHECKING, 255);
        }
        NV_InifileCacheClear();
        IniDir::TearDown();
    }

    void Configure(const std::string& path, uint32_t mode, int type)
    {
        configured_.push_back(path);
        ASSERT_EQ(NV_InifileConfigurePath(path.c_str(), mode, type), 0);
    }
    std::string Value(const char* section, const char* key, const std::string& path = "")
    {
        char buf[256];
        NV_InifileGetString(section, key, "<none>", buf, sizeof buf,
                            (path.empty() ? ini_ : path).c_str());
        return buf;
    }
    int Set(const char* section, const char* key, const char* value)
    {
        return NV_InifileWriteString(section, key, value, ini_.c_str());
    }
    static FileStamp Stamp(const std::string& path)
    {
        struct stat st = {};
        stat(path.c_str(), &st);
        return {st.st_ino, st.st_mtim};
    }
    static std::string ListText(const char* buf, int length)
    {
        std::string s;
        for (int i = 0; i < length; ++i) s += buf[i] ? buf[i] : '|';
        return s;
    }

    std::string ini_;
    std::vector<std::string> configured_;
};

// The default back-end, seen by a fresh process that chose nothing. A plain test and not one of
// the IniCache fixture: the re-executed child of a death test runs the fixture's set-up (which
// would choose the back-end itself and make a scratch directory) and exits without its tear-down.
TEST(IniBackEnd, CacheIsTheDefault)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const NV_INIFILE_BACKEND* b = NV_InifileCurrentBackend();
            exit(b == &NV_InifileCacheBackend && b->id == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The death test above leaves nothing behind: run alone in a process of its own with a private
// TMPDIR, it leaves that directory empty.
TEST(IniBackEnd, DefaultCheckLeavesNoScratchDirectory)
{
    const std::string tmp = nvtest::MakeScratchDir("nvini-leak");
    ASSERT_FALSE(tmp.empty());
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("TMPDIR", tmp.c_str(), 1);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execl(self, self, "--gtest_filter=IniBackEnd.CacheIsTheDefault", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    nvtest::RemoveTree(tmp);
}

TEST_F(IniCache, ReadsListsAndTheInterfaceConventions)
{
    Put(ini_, "top=0\n[Net]\nHost = \"  spaced  \"\nport=8583\n[net]\nport=1\n[b]\nx=\n");
    EXPECT_EQ(Value("NET", "host"), "  spaced  ");
    EXPECT_EQ(Value("net", "PORT"), "8583");  // the first header of a repeated section
    EXPECT_EQ(Value("", "top"), "0");
    EXPECT_EQ(Value("b", "x"), "");
    EXPECT_EQ(Value("b", "missing"), "<none>");
    EXPECT_EQ(Value("nosuch", "x"), "<none>");
    EXPECT_EQ(NV_InifileGetInt("net", "port", -1, ini_.c_str()), 8583);

    char buf[64];
    int n = NV_InifileGetSections(buf, sizeof buf, ini_.c_str());
    EXPECT_EQ(ListText(buf, n), "b|Net|");
    n = NV_InifileGetKeys("net", buf, sizeof buf, ini_.c_str());
    EXPECT_EQ(ListText(buf, n), "Host|port|");
    n = NV_InifileGetKeyValues("net", buf, sizeof buf, ini_.c_str());
    EXPECT_EQ(ListText(buf, n), "Host=  spaced  |port=8583|");
    n = NV_InifileGetKeys("net", buf, 7, ini_.c_str());
    EXPECT_EQ(n, 5);  // cut: size - 2

    // The value cut to size - 1.
    char small[5];
    EXPECT_EQ(NV_InifileGetString("net", "port", "d", small, sizeof small, ini_.c_str()), 4);
    EXPECT_STREQ(small, "8583");
    EXPECT_EQ(NV_InifileGetString("net", "host", "d", small, sizeof small, ini_.c_str()), 4);
    EXPECT_STREQ(small, "  sp");

    // A missing file reads as empty and is not created by reading.
    std::string none = Path("none.ini");
    EXPECT_EQ(Value("s", "k", none), "<none>");
    EXPECT_FALSE(Exists(none));
}

TEST_F(IniCache, OutsideChangesAreSeenOnlyWithTheCheckFlag)
{
    Put(ini_, "[s]\nk=old\n");
    EXPECT_EQ(Value("s", "k"), "old");
    Put(ini_, "[s]\nk=newer\n");
    EXPECT_EQ(Value("s", "k"), "newer");  // checked by default

    Configure(ini_, NV_INIFILE_MODE_CHECKING, 1);  // trust the cached copy
    int answer = 0;
    EXPECT_EQ(NV_InifileCacheQuery(&answer, ini_.c_str(), NV_INIFILE_MODE_CHECKING), 0);
    EXPECT_EQ(answer, 1);
    Put(ini_, "[s]\nk=outside\n");
    EXPECT_EQ(Value("s", "k"), "newer");
    Put(ini_, "");  // even a removed key keeps being served
    EXPECT_EQ(Value("s", "k"), "newer");

    ASSERT_EQ(NV_InifileConfigurePath(ini_.c_str(), NV_INIFILE_MODE_CHECKING, 2), 0);
    EXPECT_EQ(Value("s", "k"), "<none>");
}

TEST_F(IniCache, IdentityIgnoresTheStatusChangeTime)
{
    Put(ini_, "[s]\nk=1\n");
    NV_INIFILE_IDENTITY before, after;
    ASSERT_EQ(NV_InifileIdentityOfPath(&before, ini_.c_str(), 1), 0);
    ASSERT_EQ(chmod(ini_.c_str(), 0640), 0);  // moves only the status-change time
    std::string other = Path("renamed.ini");
    ASSERT_EQ(rename(ini_.c_str(), other.c_str()), 0);
    ASSERT_EQ(rename(other.c_str(), ini_.c_str()), 0);
    ASSERT_EQ(NV_InifileIdentityOfPath(&after, ini_.c_str(), 1), 0);
    EXPECT_TRUE(NV_InifileIdentityEqual(&before, &after));
    EXPECT_EQ(after.fileIndex, static_cast<uint64_t>(Stamp(ini_).inode));
}

// A file rewritten in place with the same size, within the same second of modification time:
// only the nanoseconds tell, and the next checked read sees the new content.
TEST_F(IniCache, AChangeSeenOnlyInTheNanosecondsIsSeen)
{
    Put(ini_, "[s]\nk=aaa\n");
    const struct timespec first[2] = {{0, UTIME_OMIT}, {1700000000, 100}};
    ASSERT_EQ(utimensat(AT_FDCWD, ini_.c_str(), first, 0), 0);
    EXPECT_EQ(Value("s", "k"), "aaa");
    const FileStamp before = Stamp(ini_);
    Put(ini_, "[s]\nk=bbb\n");
    const struct timespec second[2] = {{0, UTIME_OMIT}, {1700000000, 200}};
    ASSERT_EQ(utimensat(AT_FDCWD, ini_.c_str(), second, 0), 0);
    const FileStamp after = Stamp(ini_);
    ASSERT_EQ(after.inode, before.inode) << "rewritten in place";
    ASSERT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
    ASSERT_NE(after.mtime.tv_nsec, before.mtime.tv_nsec);
    EXPECT_EQ(Value("s", "k"), "bbb");
}

// Each case: file before, one write-through write, file after.
struct MergeCase {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

TEST_F(IniCache, WriteThroughMergesIntoTheFileKeepingItsLayout)
{
    const MergeCase cases[] = {
        {"value replaced in its own line", "; head\r\n[a]\r\n\tk = old   \r\n", "A", "K", "v2",
         "; head\r\n[a]\r\n\tk = v2   \r\n"},
        {"new key after the section's last line, last key layout", "[a]\nx = 1\n\n[b]\ny=2\n",
         "a", "n", "v", "[a]\nx = 1\n\nn = v\n[b]\ny=2\n"},
        {"new section at the end of the file", "[a] ; c\nx=1\n", "new", "k", "v",
         "[a] ; c\nx=1\n[new] ; c\nk=v\n"},
        {"nameless key before the first header", "a=1\n[s]\nb=2\n", "", "c", "3",
         "a=1\nc=3\n[s]\nb=2\n"},
        {"delete a key", "[s]\nk=1\n;c\nj=2\n", "s", "k", nullptr, "[s]\n;c\nj=2\n"},
        {"delete a section: header and keys go, comments stay",
         "[s]\nk=1\n; keep\nj=2\n[t]\nk=3\n", "S", nullptr, nullptr, "; keep\n[t]\nk=3\n"},
        {"second header of a section goes with its keys", "[s]\nk=1\n[t]\n[s]\nk=2\nz=9\n", "t",
         "n", "1", "[s]\nk=1\n[t]\nn=1\n"},
        {"repeated key loses its second line", "[s]\nk=1\nk=2\n", "s", "j", "0",
         "[s]\nk=1\nj=0\n"},
        {"quoted values stay quoted, in the quote last seen", "[s]\nq='a b'\nk=1\n", "s", "k",
         " x ", "[s]\nq='a b'\nk=' x '\n"},
    };
    for (const auto& c : cases) {
        Put(ini_, c.before);
        EXPECT_EQ(Set(c.section, c.key, c.value), 1) << c.name;
        EXPECT_EQ(Get(ini_), c.after) << c.name;
        NV_InifileCacheClear();
    }
    EXPECT_EQ(Entries(), std::set<std::string>{"test.ini"});
}

TEST_F(IniCache, WritingWhatIsAlreadyThereLeavesTheFileAlone)
{
    Put(ini_, "[s]\nk=same\n");
    EXPECT_EQ(Value("s", "k"), "same");
    FileStamp before = Stamp(ini_);
    EXPECT_EQ(Set("s", "k", "same"), 1);
    EXPECT_EQ(Set("s", "nokey", nullptr), 1);
    EXPECT_EQ(Set("nosection", "k", nullptr), 1);
    EXPECT_TRUE(Stamp(ini_) == before);
    EXPECT_EQ(Get(ini_), "[s]\nk=same\n");

    // A real change replaces the file; the cache's own rewrite is not an outside change.
    EXPECT_EQ(Set("s", "k", "other"), 1);
    EXPECT_FALSE(Stamp(ini_) == before);
    FileStamp written = Stamp(ini_);
    EXPECT_EQ(Set("s", "k", "other"), 1);
    EXPECT_TRUE(Stamp(ini_) == written);
}

TEST_F(IniCache, WriteBackKeepsChangesUntilFlushAndDiscardBringsBackTheFile)
{
    const char* original = "[s]\r\nk=old\r\n";
    Put(ini_, original);
    Configure(ini_, NV_INIFILE_MODE_WRITE_POLICY, 2);
    int answer = 0;
    EXPECT_EQ(NV_InifileCacheQuery(&answer, ini_.c_str(), NV_INIFILE_MODE_WRITE_POLICY), 0);
    EXPECT_EQ(answer, 2);

    EXPECT_EQ(Set("s", "k", "new"), 1);
    EXPECT_EQ(Set("s", "added", "1"), 1);
    EXPECT_EQ(Value("s", "k"), "new");
    EXPECT_EQ(Get(ini_), original);
    EXPECT_EQ(NV_InifileCacheListOf(ini_.c_str()), 0);  // the dirty list

    EXPECT_EQ(NV_InifileCacheFlushEx(ini_.c_str(), 2), 0);
    EXPECT_EQ(Value("s", "k"), "old");
    EXPECT_EQ(Value("s", "added"), "<none>");
    EXPECT_EQ(Get(ini_), original);

    EXPECT_EQ(Set("s", "k", "new"), 1);
    EXPECT_EQ(NV_InifileCacheFlush(ini_.c_str()), 0);
    EXPECT_EQ(Get(ini_), "[s]\r\nk=new\r\n");
    EXPECT_NE(NV_InifileCacheListOf(ini_.c_str()), 0);

    // Write-back for every path, then write-through and a clear: everything pending is written.
    std::string other = Path("other.ini");
    Configure("", NV_INIFILE_MODE_WRITE_POLICY, 2);
    EXPECT_EQ(NV_InifileWriteString("t", "k", "v", other.c_str()), 1);
    EXPECT_FALSE(Exists(other));
    ASSERT_EQ(NV_InifileConfigure(NV_INIFILE_MODE_WRITE_POLICY, 1), 0);
    EXPECT_EQ(NV_InifileCacheClear(), 0);
    EXPECT_EQ(Get(other), "[t]\r\n  k=v\r\n");
}

TEST_F(IniCache, OutsideEditWhilePendingIsMergedAtTheNextAccess)
{
    Put(ini_, "[s]\nk1=a\nk2=b\n");
    Configure(ini_, NV_INIFILE_MODE_WRITE_POLICY, 2);
    EXPECT_EQ(Set("s", "k1", "mine"), 1);
    EXPECT_EQ(Set("s", "k3", "added"), 1);
    EXPECT_EQ(Get(ini_), "[s]\nk1=a\nk2=b\n");

    Put(ini_, "; edited\n[s]\nk1=theirs\nk2=outside\n[o]\nx=1\n");
    EXPECT_EQ(Value("s", "k2"), "outside");
    EXPECT_EQ(Value("o", "x"), "1");
    EXPECT_EQ(Value("s", "k1"), "mine");
    EXPECT_EQ(Get(ini_), "; edited\n[s]\nk1=mine\nk2=outside\nk3=added\n[o]\nx=1\n");
    EXPECT_NE(NV_InifileCacheListOf(ini_.c_str()), 0);  // nothing pending any more
}

TEST_F(IniCache, FlushAndClearEdges)
{
    EXPECT_EQ(NV_InifileCacheFlushEx(ini_.c_str(), 3), NV_EINVAL);
    EXPECT_EQ(NV_InifileCacheFlush_internal(ini_.c_str(), 7), NV_EINVAL);
    EXPECT_EQ(NV_InifileCacheFlush(Path("never.ini").c_str()), 0);  // not cached
    EXPECT_EQ(NV_InifileCacheFlushEx(ini_.c_str(), 2), NV_EINVAL);  // write-through path
    EXPECT_EQ(NV_InifileCacheFlushEx(ini_.c_str(), 0), 0);

    Put(ini_, "[s]\nk=1\n");
    EXPECT_EQ(Value("s", "k"), "1");
    NV_INIFILE_CACHE_STATS stats;
    NV_InifileCacheGetStats(&stats);
    EXPECT_GE(stats.files, 1);
    EXPECT_EQ(NV_InifileCacheClear(), 0);
    EXPECT_EQ(NV_InifileCacheListOf(ini_.c_str()), -2);
    NV_InifileCacheGetStats(&stats);
    EXPECT_EQ(stats.files, 0);
}

TEST_F(IniCache, SettingsExactAndByPrefix)
{
    std::string sub = Path("sub/");
    std::string a = Path("sub/a.ini");
    struct {
        std::string path;
        uint32_t mode;
        int type;
        NV_RESULT rc;
    } bad[] = {
        {a, NV_INIFILE_MODE_WRITE_POLICY, 3, NV_EINVAL},
        {a, 9, 1, NV_EINVAL},
        {a, NV_INIFILE_MODE_CHECKING, 0, NV_EINVAL},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(NV_InifileCacheConfigure(b.path.c_str(), b.mode, b.type), b.rc) << b.type;
    }
    int answer = 0;
    EXPECT_EQ(NV_InifileCacheQuery(&answer, a.c_str(), 5), NV_EINVAL);
    EXPECT_EQ(answer, -1);

    auto query = [&](const std::string& path, int mode) {
        int v = 0;
        EXPECT_EQ(NV_InifileCacheQuery(&v, path.c_str(), mode), 0);
        return v;
    };
    EXPECT_EQ(query(a, NV_INIFILE_MODE_WRITE_POLICY), 1);
    EXPECT_EQ(query(a, NV_INIFILE_MODE_CHECKING), 2);

    Configure(sub, NV_INIFILE_MODE_WRITE_POLICY | NV_INIFILE_MODE_PREFIX, 2);
    EXPECT_EQ(query(a, NV_INIFILE_MODE_WRITE_POLICY), 2);
    EXPECT_EQ(query(Path("sub/b.ini"), NV_INIFILE_MODE_WRITE_POLICY), 2);
    EXPECT_EQ(query(Path("su"), NV_INIFILE_MODE_WRITE_POLICY), 1);
    EXPECT_EQ(query(sub, NV_INIFILE_MODE_WRITE_POLICY), 2);  // a prefix matches itself

    // An exact record beats the prefix; configured as a path, "sub/" matches only itself.
    Configure(a, NV_INIFILE_MODE_CHECKING, 1);
    EXPECT_EQ(query(a, NV_INIFILE_MODE_WRITE_POLICY), 1);
    EXPECT_EQ(query(a, NV_INIFILE_MODE_CHECKING), 1);
    Configure(a, NV_INIFILE_MODE_CHECKING, 255);  // back to defaults: the record goes
    EXPECT_EQ(query(a, NV_INIFILE_MODE_WRITE_POLICY), 2);

    // The empty prefix applies to every path; longer prefixes win over it.
    Configure("", NV_INIFILE_MODE_CHECKING, 1);
    EXPECT_EQ(query(Path("x.ini"), NV_INIFILE_MODE_CHECKING), 1);
    EXPECT_EQ(query(a, NV_INIFILE_MODE_CHECKING), 2);  // the record of "sub/" holds the default
    Configure("", NV_INIFILE_MODE_CHECKING, 255);
    EXPECT_EQ(query(Path("x.ini"), NV_INIFILE_MODE_CHECKING), 2);

    // Paths are case-sensitive here: another case is another file.
    std::string upper = Path("SUB/a.ini");
    EXPECT_EQ(query(upper, NV_INIFILE_MODE_WRITE_POLICY), 1);
}

TEST_F(IniCache, DifferentCaseOfAPathIsAnotherFile)
{
    std::string lower = Path("case.ini"), upper = Path("CASE.ini");
    Put(lower, "[s]\nk=lower\n");
    Put(upper, "[s]\nk=upper\n");
    EXPECT_EQ(Value("s", "k", lower), "lower");
    EXPECT_EQ(Value("s", "k", upper), "upper");
}

TEST_F(IniCache, ListsKeepHotFilesAndDropColdOnes)
{
    auto file = [&](int i) { return Path("f" + std::to_string(i) + ".ini"); };
    for (int i = 0; i < 9; ++i) Put(file(i), "[s]\na=1\nb=2\n");

    // A key read twice: hot. Each key read once: warm. A value cut to the buffer: cold.
    Value("s", "a", file(0));
    Value("s", "a", file(0));
    EXPECT_EQ(NV_InifileCacheListOf(file(0).c_str()), 3);
    Value("s", "a", file(1));
    Value("s", "b", file(1));
    EXPECT_EQ(NV_InifileCacheListOf(file(1).c_str()), 2);
    char one[1];
    NV_InifileGetString("s", "a", "", one, sizeof one, file(2).c_str());
    EXPECT_EQ(NV_InifileCacheListOf(file(2).c_str()), 1);

    // Warm files pass down to the cold list (2 places) and fall off it.
    for (int i = 3; i < 9; ++i) Value("s", "a", file(i));
    NV_INIFILE_CACHE_STATS stats;
    NV_InifileCacheGetStats(&stats);
    EXPECT_EQ(stats.listed[2], 4);
    EXPECT_EQ(stats.listed[1], 2);
    EXPECT_EQ(NV_InifileCacheListOf(file(0).c_str()), 3);   // still hot
    EXPECT_EQ(NV_InifileCacheListOf(file(1).c_str()), -2);  // dropped
    EXPECT_EQ(NV_InifileCacheListOf(file(2).c_str()), -2);
    EXPECT_EQ(stats.files, 1 + 4 + 2);
    EXPECT_EQ(Value("s", "b", file(1)), "2");  // a dropped file is simply read again
}

// The monotonic clock moved forward by g_monotonicAhead seconds.
int64_t g_monotonicAhead = 0;
int AheadMonotonic(clockid_t clock, struct timespec* ts)
{
    int rc = ::clock_gettime(clock, ts);
    if (rc == 0 && clock == CLOCK_MONOTONIC) ts->tv_sec += g_monotonicAhead;
    return rc;
}

TEST_F(IniCache, ListsCountOnlyWholeReadsAndEveryValueReadMovesTheClock)
{
    auto file = [&](int i) { return Path("g" + std::to_string(i) + ".ini"); };
    for (int i = 0; i < 4; ++i) Put(file(i), "[s]\na=1\nlong=abcdefghij\n");

    // A value cut to the buffer is no whole read: the file read once that way is cold.
    char small[4];
    NV_InifileGetString("s", "long", "", small, sizeof small, file(0).c_str());
    EXPECT_EQ(NV_InifileCacheListOf(file(0).c_str()), 1);
    Value("s", "long", file(1));
    EXPECT_EQ(NV_InifileCacheListOf(file(1).c_str()), 2);

    // Two hot files; 6 s later a missing key of the newer one is read: the latest reading moves
    // on, and the older file, last read more than 5 s before it, cools down to list 2.
    g_monotonicAhead = 0;
    nv_sys.clock_gettime = AheadMonotonic;
    Value("s", "a", file(2));
    Value("s", "a", file(2));
    Value("s", "a", file(3));
    Value("s", "a", file(3));
    EXPECT_EQ(NV_InifileCacheListOf(file(2).c_str()), 3);
    g_monotonicAhead = 6;
    EXPECT_EQ(Value("s", "zz", file(3)), "<none>");
    EXPECT_EQ(NV_InifileCacheListOf(file(3).c_str()), 3);
    EXPECT_EQ(NV_InifileCacheListOf(file(2).c_str()), 2);
}

int FailRename(const char*, const char*)
{
    errno = EXDEV;  // not one the rename waits out
    return -1;
}

TEST_F(IniCache, FailedWriteThroughLeavesNothingBehind)
{
    Put(ini_, "[s]\nk=1\n");
    EXPECT_EQ(Value("s", "k"), "1");
    nv_sys.rename = FailRename;
    EXPECT_EQ(Set("s", "k", "2"), 0);
    NV_SyscallReset();
    EXPECT_EQ(Get(ini_), "[s]\nk=1\n");
    EXPECT_EQ(Value("s", "k"), "1");  // the refused change is not served either
    EXPECT_EQ(NV_InifileCacheClear(), 0);
    EXPECT_EQ(Get(ini_), "[s]\nk=1\n");
    EXPECT_EQ(Entries(), std::set<std::string>{"test.ini"});
}

TEST_F(IniCache, FailedWriteBackKeepsTheChangesForLater)
{
    Put(ini_, "[s]\nk=1\n");
    Configure(ini_, NV_INIFILE_MODE_WRITE_POLICY, 2);
    EXPECT_EQ(Set("s", "k", "2"), 1);
    nv_sys.rename = FailRename;
    EXPECT_EQ(NV_InifileCacheFlush(ini_.c_str()), NV_EXDEV);
    EXPECT_EQ(NV_InifileCacheClear(), NV_EXDEV);
    NV_SyscallReset();
    EXPECT_EQ(Get(ini_), "[s]\nk=1\n");
    EXPECT_EQ(NV_InifileCacheListOf(ini_.c_str()), 0);
    EXPECT_EQ(NV_InifileCacheClear(), 0);
    EXPECT_EQ(Get(ini_), "[s]\nk=2\n");
    EXPECT_EQ(Entries(), std::set<std::string>{"test.ini"});
}

int FailOpenAccess(const char*, int, mode_t)
{
    errno = EACCES;
    return -1;
}

// A failure met below an operation of the cache is traced inside that operation's scope, which
// names the operation and the cache's own unit, also when the operation is called directly.
TEST_F(IniCache, FailuresAreTracedInTheScopeOfTheCacheOperation)
{
    char buf[32];
    size_t length = 0;
    const std::string path = ini_;
    struct Case {
        const char* function;
        bool pendingChange;  // a write-back change made before the fault
        bool failOpen;       // else the rename that replaces the file fails
        NV_RESULT expected;
        std::function<NV_RESULT()> run;
    } cases[] = {
        {"NV_InifileCacheGetValue", false, true, NV_EACCES,
         [&] { return NV_InifileCacheGetValue(path.c_str(), "s", "", "k", buf, &length, sizeof buf); }},
        {"NV_InifileCacheGetKeys", false, true, NV_EACCES,
         [&] { return NV_InifileCacheGetKeys(path.c_str(), "s", buf, &length, sizeof buf); }},
        {"NV_InifileCacheWriteValue", false, false, NV_EXDEV,
         [&] { return NV_InifileCacheWriteValue(path.c_str(), "s", "", "k", "2"); }},
        {"NV_InifileCacheFlush_internal", true, false, NV_EXDEV,
         [&] { return NV_InifileCacheFlush_internal(path.c_str(), 1); }},
        {"NV_InifileCacheClear_internal", true, false, NV_EXDEV,
         [&] { return NV_InifileCacheClear_internal(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        Put(ini_, "[s]\nk=1\n");
        if (c.pendingChange) {
            Configure(ini_, NV_INIFILE_MODE_WRITE_POLICY, 2);
            ASSERT_EQ(Set("s", "k", "2"), 1);
        }
        TraceCapture capture;
        if (c.failOpen) nv_sys.open = FailOpenAccess;
        else nv_sys.rename = FailRename;
        EXPECT_EQ(c.run(), c.expected);
        NV_SyscallReset();
        bool inScope = false;
        for (const auto& m : capture.msgs) {
            for (const auto& p : m.parts) {
                inScope |= p.kind == "NV_TRACEMSG_SRC" && p.context == "nvpr/inifile" &&
                           p.function == c.function && p.file == "nvpr\\src\\nv_inifile_radixtree";
            }
        }
        EXPECT_TRUE(inScope) << capture.msgs.size() << " messages";
        Configure(ini_, NV_INIFILE_MODE_WRITE_POLICY, 255);
        EXPECT_EQ(NV_InifileCacheClear(), 0);
    }
}

TEST_F(IniCache, RefusedTextsChangeNothing)
{
    Put(ini_, "[s]\nk=1\n");
    const char* refused[][3] = {{"s]x", "k", "v"}, {"s", "k=x", "v"}, {"s", "k", "v\nx=1"},
                                {"s", "[k", "v"}};
    for (const auto& r : refused) {
        EXPECT_EQ(NV_InifileCacheWriteValue(ini_.c_str(), r[0], "", r[1], r[2]), NV_EINVAL);
    }
    EXPECT_EQ(NV_InifileCacheWriteValue(ini_.c_str(), nullptr, "", "k", "v"), NV_EINVAL);
    EXPECT_EQ(Get(ini_), "[s]\nk=1\n");
}

TEST_F(IniCache, ALineTooLongIsALoadErrorAndTheDefault)
{
    Put(ini_, "[s]\nk=" + std::string(5000, 'x') + "\n");
    EXPECT_EQ(Value("s", "k"), "<none>");
    char buf[8];
    size_t length = 0;
    EXPECT_EQ(NV_InifileCacheGetValue(ini_.c_str(), "s", "", "k", buf, &length, sizeof buf),
              NV_EILSEQ);
    EXPECT_EQ(Set("s", "j", "1"), 0);  // a file it cannot read is never rewritten
    EXPECT_EQ(NV_InifileCacheListOf(ini_.c_str()), -2);
}

TEST_F(IniCache, ThreadsReadingAndWritingOneFile)
{
    for (bool writeBack : {false, true}) {
        SCOPED_TRACE(writeBack ? "write-back, flushed meanwhile" : "write-through");
        Put(ini_, "[s]\nbase=0\n");
        Configure(ini_, NV_INIFILE_MODE_WRITE_POLICY, writeBack ? 2 : 1);
        const int kThreads = 6, kRounds = 30;
        std::atomic<bool> done{false};
        std::thread flusher([&] {
            while (writeBack && !done) NV_InifileCacheFlush(ini_.c_str());
        });
        std::vector<std::thread> threads;
        std::vector<int> failures(kThreads, 0);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::string key = "k" + std::to_string(t);
                for (int r = 0; r < kRounds; ++r) {
                    std::string v = std::to_string(r);
                    if (NV_InifileWriteString("s", key.c_str(), v.c_str(), ini_.c_str()) != 1)
                        ++failures[t];
                    char buf[32];
                    NV_InifileGetString("s", key.c_str(), "", buf, sizeof buf, ini_.c_str());
                    if (v != buf) ++failures[t];
                    NV_InifileGetString("s", "base", "", buf, sizeof buf, ini_.c_str());
                    if (std::string(buf) != "0") ++failures[t];
                }
            });
        }
        for (auto& th : threads) th.join();
        done = true;
        flusher.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
        EXPECT_EQ(NV_InifileCacheClear(), 0);
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(Value("s", ("k" + std::to_string(t)).c_str()), std::to_string(kRounds - 1));
        }
        EXPECT_EQ(Entries(), std::set<std::string>{"test.ini"});
    }
}

int g_statx;
int CountingStatx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf)
{
    ++g_statx;
    return ::statx(dirfd, path, flags, mask, buf);
}

// A check window: one status per file for the whole window, present or missing; outside changes
// wait for the next window; the thread's own writes are read back at once; nesting counts the
// outermost pair; another thread without a window keeps checking every read.
TEST_F(IniCache, CheckWindowComparesEachFileOncePerWindow)
{
    Put(ini_, "[s]\nk=old\na=1\n");
    const std::string missing = Path("missing.ini");
    EXPECT_EQ(Value("s", "k"), "old");  // both cached before the window
    EXPECT_EQ(Value("s", "k", missing), "<none>");
    nv_sys.statx = CountingStatx;
    g_statx = 0;
    {
        NV_InifileCheckWindow window;
        EXPECT_EQ(Value("s", "k"), "old");
        EXPECT_EQ(Value("s", "a"), "1");
        EXPECT_EQ(Value("s", "k", missing), "<none>");
        EXPECT_EQ(Value("s", "other", missing), "<none>");
        EXPECT_EQ(g_statx, 2) << "one status for each file";
        Put(ini_, "[s]\nk=outside, longer\n");
        EXPECT_EQ(Value("s", "k"), "old") << "the change is for the next window";
        {
            NV_InifileCheckWindow inner;
            EXPECT_EQ(Value("s", "a"), "1");
        }
        EXPECT_EQ(Value("s", "a"), "1") << "the inner end does not close the window";
        EXPECT_EQ(g_statx, 2);
        // Another thread outside any window checks on every read.
        std::string seen;
        std::thread other([&] { seen = Value("s", "k"); });
        other.join();
        EXPECT_EQ(seen, "outside, longer");
        EXPECT_GT(g_statx, 2);
        // This thread's own write goes through and is read back in the window.
        EXPECT_EQ(Set("s", "w", "mine"), 1);
        EXPECT_EQ(Value("s", "w"), "mine");
    }
    const int inWindow = g_statx;
    EXPECT_EQ(Value("s", "w"), "mine");
    EXPECT_EQ(Value("s", "k"), "outside, longer");
    EXPECT_EQ(g_statx, inWindow + 2) << "without a window every read checks";
    Put(missing, "[s]\nk=now here\n");
    {
        NV_InifileCheckWindow window;
        EXPECT_EQ(Value("s", "k", missing), "now here") << "a new window checks again";
    }
    NV_InifileCacheEndCheckWindow();  // an end without a begin is ignored
    EXPECT_EQ(Get(ini_), "[s]\nk=outside, longer\nw=mine\n");
}

}  // namespace
