// Path texts (split, join, separators, random names), directory creation, rename with retries,
// delete of an open file, current directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

#include "nv_memory.h"
#include "nv_path.h"
#include "path_test_support.h"
#include "trace_capture.h"

namespace {

// The call names of the traced failures.
std::vector<std::string> FailedCalls(const TraceCapture& cap)
{
    std::vector<std::string> calls;
    // One message can hold several parts; a part with an empty call name adds nothing to the list,
    // and the order of reporting is kept.
    for (const auto& m : cap.msgs)
        for (const auto& p : m.parts)
            if (!p.call.empty()) calls.push_back(p.call);
    return calls;
}

}  // namespace

// ---- texts -------------------------------------------------------------------------------------

TEST(PathSplit, Examples)
{
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    } cases[] = {
        {"a/b//c//", "a/b", "c"},
        {"c", ".", "c"},
        {"/c", "/", "c"},
        {"///", "/", "/"},
        {"", ".", ""},
        {"//c", "/", "c"},
        {"a\\b\\\\c\\", "a/b", "c"},   // '\' is a separator too; the directory comes out with '/'
        {"a\\b/c.ini", "a/b", "c.ini"},
        {"\\\\srv", "/", "srv"},
        {"./x", ".", "x"},
    };
    // Taking "a/b//c//" as the example: the trailing separators go first, "c" is the name, and the
    // run before it is dropped, leaving "a/b". A path made of separators alone gives "/" for both
    // parts.
    for (const auto& c : cases) {
        char dir[64], name[64];
        // The fill makes a part that was left unwritten or unterminated show up in the comparison.
        memset(dir, 'X', sizeof dir);
        memset(name, 'X', sizeof name);
        EXPECT_EQ(NV_PathSplit(dir, sizeof dir, name, sizeof name, c.path), NV_SUCCESS) << c.path;
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }
}

TEST(PathSplit, EitherBufferMayBeNullAndSmallBuffersGive36)
{
    // Four bytes hold "abc" and its terminator exactly, so one more character tips the result.
    char dir[4], name[4];
    EXPECT_EQ(NV_PathSplit(nullptr, 0, name, sizeof name, "abc/def"), NV_SUCCESS);
    EXPECT_STREQ(name, "def");
    EXPECT_EQ(NV_PathSplit(dir, sizeof dir, nullptr, 0, "abc/def"), NV_SUCCESS);
    EXPECT_STREQ(dir, "abc");

    // "abcd" and its terminator need 5 bytes: the directory does not fit, the name still does.
    EXPECT_EQ(NV_PathSplit(dir, sizeof dir, name, sizeof name, "abcd/x"), NV_ENAMETOOLONG);
    // A part that does not fit comes out empty, not cut short, so a truncated directory cannot be
    // mistaken for a real one.
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(name, "x");
    EXPECT_EQ(NV_PathSplit(dir, sizeof dir, name, sizeof name, "a/wxyz"), NV_ENAMETOOLONG);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(NV_PathSplit(dir, sizeof dir, name, sizeof name, nullptr), NV_EINVAL);
}

TEST(PathJoin, OneSeparatorBetweenDirectoryAndName)
{
    char buf[9];
    // The result counts the terminator: "dir/name" is 8 characters, so 9 bytes are needed and
    // returned.
    EXPECT_EQ(NV_PathJoin(buf, 9, "dir/", "/name"), 9u);
    EXPECT_STREQ(buf, "dir/name");
    // One byte short gives an empty string, and the returned 1 counts its terminator. With size 0
    // there is no room even for that, so the next result is 0.
    EXPECT_EQ(NV_PathJoin(buf, 8, "dir/", "/name"), 1u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(NV_PathJoin(buf, 0, "dir/", "/name"), 0u);

    struct Case {
        const char* dir;
        const char* name;
        const char* joined;
    } cases[] = {
        {"dir\\\\", "\\name", "dir/name"},
        {"a/b", "c", "a/b/c"},
        {"/", "etc", "/etc"},
        {"\\", "etc", "/etc"},
        {"", "x", "x"},
        {nullptr, "x", "x"},
        {"d", "", "d/"},
        {".", "f.tmp", "./f.tmp"},
    };
    // Separators on both sides of the joint shrink to one '/'. An empty or null directory adds
    // none, since "/x" would turn a relative name into an absolute one, while an empty name still
    // leaves the separator in "d/".
    for (const auto& c : cases) {
        char out[32];
        EXPECT_EQ(NV_PathJoin(out, sizeof out, c.dir, c.name), strlen(c.joined) + 1) << c.joined;
        EXPECT_STREQ(out, c.joined);
    }

    char* joined = NV_PathJoinAlloc("dir/", "/name");
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined, "dir/name");
    // The joined text is handed to the caller, who releases it with NV_MemFree.
    NV_MemFree(joined);
}

TEST(PathSetSeparators, ReplacesBothKindsInPlaceOrIntoACopy)
{
    char out[16];
    EXPECT_STREQ(NV_PathSetSeparators(out, "a/b\\c", '/'), "a/b/c");
    // Separator 0 selects the backslash.
    EXPECT_STREQ(NV_PathSetSeparators(out, "a/b\\c", 0), "a\\b\\c");
    // An array and not a pointer to a literal, because the text is rewritten in place.
    char same[] = "x\\y/z";
    EXPECT_STREQ(NV_PathSetSeparators(same, same, '/'), "x/y/z");
}

TEST(PathRandomName, FillsOnlyTheRangeWithNameCharacters)
{
    const std::string allowed =
        "_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::set<char> seen;
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        char buf[10] = "[.......]";
        // The end is exclusive: buf + 1 up to but not including buf + 8 is seven characters. The
        // brackets at index 0 and 8 reveal a write on either side of the range.
        NV_PathRandomName(buf + 1, buf + 8);
        EXPECT_EQ(buf[0], '[');
        EXPECT_EQ(buf[8], ']');
        for (int k = 1; k < 8; ++k) {
            EXPECT_NE(allowed.find(buf[k]), std::string::npos) << buf;
            seen.insert(buf[k]);
        }
        names.insert(buf);
    }
    EXPECT_EQ(names.size(), 200u);  // 63^7 names: a repeat means the generator is not reseeded
    EXPECT_GT(seen.size(), 55u);    // 1400 draws over 63 characters reach nearly all of them
}

// ---- directories -------------------------------------------------------------------------------

class PathMkdir : public ScratchDir {};

TEST_F(PathMkdir, RecursiveCreatesEveryLevelOwnerOnlyAndIsRepeatable)
{
    EXPECT_EQ(NV_PathMkdir(P("a/b/c").c_str(), 1), NV_SUCCESS);
    EXPECT_TRUE(IsDir(P("a/b/c")));
    // The level made on the way is checked as well as the last one, so that "a" does not get a
    // wider mode than "a/b/c".
    EXPECT_EQ(Mode(P("a")), 0700u);
    EXPECT_EQ(Mode(P("a/b/c")), 0700u);
    // In recursive form a directory that already exists counts as success; SingleLevel shows that
    // the plain form reports NV_EEXIST.
    EXPECT_EQ(NV_PathMkdir(P("a/b/c").c_str(), 1), NV_SUCCESS);

    // '\', repeated and trailing separators.
    EXPECT_EQ(NV_PathMkdir((dir_ + "\\x\\\\y//z\\").c_str(), 1), NV_SUCCESS);
    EXPECT_TRUE(IsDir(P("x/y/z")));
    // To the system a backslash is an ordinary name character, so an unconverted one could leave
    // an entry literally called "x\".
    EXPECT_FALSE(Exists(P("x\\")));

    EXPECT_EQ(NV_PathMkdirEx(P("m/n").c_str(), 1, 0750), NV_SUCCESS);
    // The umask may take group bits from 0750, so the checks cover what it should not alter here:
    // full access for the owner and none for others.
    EXPECT_EQ(Mode(P("m/n")) & 0700u, 0700u);
    EXPECT_EQ(Mode(P("m/n")) & 0007u, 0u);
}

TEST_F(PathMkdir, LevelThatIsAFileGives20AndNothingBelow)
{
    ASSERT_EQ(NV_PathMkdir(P("a").c_str(), 0), NV_SUCCESS);
    WriteFile(P("a/file"), "x");
    EXPECT_EQ(NV_PathMkdir(P("a/file/b/c").c_str(), 1), NV_ENOTDIR);
    // A file as the last level is reported like one in the middle, not as NV_EEXIST, so success
    // means that a directory is there.
    EXPECT_EQ(NV_PathMkdir(P("a/file").c_str(), 1), NV_ENOTDIR);
    EXPECT_EQ(ReadFile(P("a/file")), "x");
    EXPECT_FALSE(Exists(P("a/file/b")));
}

TEST_F(PathMkdir, SingleLevel)
{
    EXPECT_EQ(NV_PathMkdir(P("one").c_str(), 0), NV_SUCCESS);
    EXPECT_EQ(Mode(P("one")), 0700u);
    TraceCapture cap;
    EXPECT_EQ(NV_PathMkdir(P("one").c_str(), 0), NV_EEXIST);
    EXPECT_EQ(NV_PathMkdir(P("no/such").c_str(), 0), NV_ENOENT);
    // Both failures are traced under the system call's name. The list is read before the argument
    // checks below add to the run.
    EXPECT_EQ(FailedCalls(cap), (std::vector<std::string>{"mkdir", "mkdir"}));
    EXPECT_EQ(NV_PathMkdir("", 1), NV_ENOENT);
    EXPECT_EQ(NV_PathMkdir(nullptr, 1), NV_EINVAL);
    // PATH_MAX includes the terminator, so a text of PATH_MAX characters is one byte too long.
    EXPECT_EQ(NV_PathMkdir(std::string(PATH_MAX, 'a').c_str(), 1), NV_ENAMETOOLONG);
}

// ---- rename ------------------------------------------------------------------------------------

namespace {

int g_renameFailures;  // failures left to inject
int g_renameErrno;
// Counts calls through both rename hooks, the injected failures included.
int g_renameCalls;

// Fails with g_renameErrno while failures are left, then does the real rename, which lets a test
// see the file actually move after the retries.
int FlakyRename(const char* from, const char* to)
{
    ++g_renameCalls;
    if (g_renameFailures > 0) {
        --g_renameFailures;
        errno = g_renameErrno;
        return -1;
    }
    return ::rename(from, to);
}

// The same for the call that refuses an existing target. It shares the counters with FlakyRename,
// so a test need not know which of the two was used.
int FlakyRenameNoReplace(int fd1, const char* from, int fd2, const char* to, unsigned flags)
{
    ++g_renameCalls;
    if (g_renameFailures > 0) {
        --g_renameFailures;
        errno = g_renameErrno;
        return -1;
    }
    return ::renameat2(fd1, from, fd2, to, flags);
}

std::vector<long> g_pausesMs;

// Notes the requested pause and returns at once as if it had elapsed, so a test can check long
// waits without sitting through them.
int RecordingSleep(const struct timespec* request, struct timespec*)
{
    // Seconds and nanoseconds are brought to milliseconds: 1 s and 24,000,000 ns give 1000 + 24 =
    // 1024.
    g_pausesMs.push_back(request->tv_sec * 1000 + request->tv_nsec / 1000000);
    return 0;
}

// Answers EINVAL, as renameat2 does where the file system does not support the flag.
int NoReplaceUnsupported(int, const char*, int, const char*, unsigned)
{
    errno = EINVAL;
    return -1;
}

}  // namespace

class PathRename : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        g_renameFailures = 0;
        g_renameErrno = 0;
        g_renameCalls = 0;
        g_pausesMs.clear();
        // Each file holds its own name, so the content found later tells which of the two ended up
        // under a path.
        WriteFile(P("old"), "old");
        WriteFile(P("other"), "other");
    }
};

TEST_F(PathRename, ReplaceOrRefuseAnExistingTarget)
{
    TraceCapture cap;
    EXPECT_EQ(NV_PathRename(P("old").c_str(), P("other").c_str(), 0), NV_EEXIST);
    EXPECT_EQ(ReadFile(P("other")), "other");
    // The refusal comes from renameat2 itself, which tests for the target and moves in one step.
    EXPECT_EQ(FailedCalls(cap), std::vector<std::string>{"renameat2"});

    EXPECT_EQ(NV_PathRenameReplace(P("old").c_str(), (dir_ + "\\other").c_str()), NV_SUCCESS);
    EXPECT_EQ(ReadFile(P("other")), "old");
    EXPECT_FALSE(Exists(P("old")));

    EXPECT_EQ(NV_PathRename(P("other").c_str(), P("new").c_str(), 0), NV_SUCCESS);
    EXPECT_EQ(ReadFile(P("new")), "old");

    EXPECT_EQ(NV_PathRename(P("missing").c_str(), P("x").c_str(), 0), NV_ENOENT);
    EXPECT_EQ(NV_PathRename(P("missing").c_str(), P("x").c_str(), 1), NV_ENOENT);
    // Flags 3 set both bits and are refused before anything moves; the source is still there
    // afterwards.
    EXPECT_EQ(NV_PathRename(P("new").c_str(), P("x").c_str(), 3), NV_EINVAL);
    EXPECT_TRUE(Exists(P("new")));
    // Bit 1 alone is accepted.
    EXPECT_EQ(NV_PathRename(P("new").c_str(), P("x").c_str(), 2), NV_SUCCESS);
}

TEST_F(PathRename, NoReplaceWithoutTheAtomicFormStillRefusesAnExistingTarget)
{
    nv_sys.renameat2 = NoReplaceUnsupported;
    EXPECT_EQ(NV_PathRename(P("old").c_str(), P("other").c_str(), 0), NV_EEXIST);
    EXPECT_EQ(ReadFile(P("other")), "other");
    // A free target must still work, so the fallback cannot pass the first check by refusing
    // everything.
    EXPECT_EQ(NV_PathRename(P("old").c_str(), P("new").c_str(), 0), NV_SUCCESS);
    EXPECT_EQ(ReadFile(P("new")), "old");
}

TEST_F(PathRename, BusyTargetIsRetriedUntilItIsReleased)
{
    // Flag 1 replaces and flag 0 refuses an existing target. Both forms are tried with errors that
    // count as busy.
    struct Case {
        unsigned flags;
        int err;
    } cases[] = {{1, EBUSY}, {1, EACCES}, {0, EBUSY}, {0, ETXTBSY}};
    for (const auto& c : cases) {
        // The previous round moved src to dst, so src is written again and dst removed; otherwise
        // the rounds with flag 0 would meet an existing target.
        WriteFile(P("src"), "data");
        ::unlink(P("dst").c_str());
        nv_sys.rename = FlakyRename;
        nv_sys.renameat2 = FlakyRenameNoReplace;
        g_renameFailures = 3;
        g_renameErrno = c.err;
        g_renameCalls = 0;
        TraceCapture cap;
        EXPECT_EQ(NV_PathRename(P("src").c_str(), P("dst").c_str(), c.flags), NV_SUCCESS);
        // Three injected failures and the rename that succeeds. The pauses between them are real,
        // because nanosleep is not replaced here.
        EXPECT_EQ(g_renameCalls, 4);
        EXPECT_EQ(ReadFile(P("dst")), "data");
        EXPECT_TRUE(cap.msgs.empty());  // a rename that finally succeeds reports nothing
        NV_SyscallReset();
    }
}

TEST_F(PathRename, PersistentBusyGivesUpAfterSevenRetries)
{
    nv_sys.rename = FlakyRename;
    nv_sys.nanosleep = RecordingSleep;
    // Far more failures than there are retries, so giving up is the sole way out.
    g_renameFailures = 1000;
    g_renameErrno = EBUSY;
    TraceCapture cap;
    EXPECT_EQ(NV_PathRenameReplace(P("old").c_str(), P("other").c_str()), NV_EBUSY);
    // The first attempt plus seven retries. The pauses double from 16 ms to 1024 ms, 2032 ms in
    // total.
    EXPECT_EQ(g_renameCalls, 8);
    EXPECT_EQ(g_pausesMs, (std::vector<long>{16, 32, 64, 128, 256, 512, 1024}));
    // Eight failed attempts leave a single trace entry.
    EXPECT_EQ(FailedCalls(cap), std::vector<std::string>{"rename"});
    EXPECT_EQ(ReadFile(P("other")), "other");
}

TEST_F(PathRename, OtherFailuresAreNotRetried)
{
    nv_sys.rename = FlakyRename;
    // With just one failure injected, a wrong retry would succeed and change the result, so the
    // test notices it. EXDEV means two file systems, which waiting cannot change.
    g_renameFailures = 1;
    g_renameErrno = EXDEV;
    EXPECT_EQ(NV_PathRenameReplace(P("old").c_str(), P("other").c_str()), NV_EXDEV);
    EXPECT_EQ(g_renameCalls, 1);
}

// ---- delete ------------------------------------------------------------------------------------

class PathRemove : public ScratchDir {};

TEST_F(PathRemove, OpenFileIsDeletedAndTheNameIsFreeAtOnce)
{
    for (unsigned flags : {0u, 1u}) {
        WriteFile(P("held"), "held data");
        // An open descriptor keeps the file's data alive after its name is gone, until the last
        // descriptor is closed.
        int fd = ::open(P("held").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(NV_PathRemoveEx((dir_ + "\\held").c_str(), flags), NV_SUCCESS);
        EXPECT_FALSE(Exists(P("held")));
        // The name can be used again while the old file is still open; the holder keeps its data.
        int again = ::open(P("held").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        EXPECT_GE(again, 0);
        char buf[16] = {};
        // "held data" is 9 bytes. Reading at most sizeof buf - 1 leaves a zero at the end for the
        // string comparison.
        EXPECT_EQ(::read(fd, buf, sizeof buf - 1), 9);
        EXPECT_STREQ(buf, "held data");
        ::close(fd);
        ::close(again);
        ::unlink(P("held").c_str());
    }
}

TEST_F(PathRemove, MissingFileAndDirectoryAreRefused)
{
    TraceCapture cap;
    EXPECT_EQ(NV_PathRemove(P("missing").c_str()), NV_ENOENT);
    ASSERT_EQ(NV_PathMkdir(P("d").c_str(), 0), NV_SUCCESS);
    // The exact code is left open, since unlink on a directory gives EISDIR on Linux and EPERM on
    // other systems.
    EXPECT_NE(NV_PathRemove(P("d").c_str()), NV_SUCCESS);
    EXPECT_TRUE(IsDir(P("d")));
    EXPECT_EQ(FailedCalls(cap), (std::vector<std::string>{"unlink", "unlink"}));
}

// ---- current directory, existence --------------------------------------------------------------

class PathCurrentDir : public ScratchDir {};

TEST_F(PathCurrentDir, ChangeDirAndExists)
{
    char saved[PATH_MAX];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(NV_PathMkdir(P("sub").c_str(), 0), NV_SUCCESS);
    WriteFile(P("sub/f"), "");

    EXPECT_EQ(NV_PathChangeDir((dir_ + "\\sub").c_str()), NV_SUCCESS);
    // A relative name is looked up in the new current directory, which proves that the change took
    // effect and not just that it returned success.
    EXPECT_EQ(NV_PathExists("f"), 1);
    EXPECT_EQ(NV_PathExists(".\\f"), 1);
    EXPECT_EQ(NV_PathExists("g"), 0);
    EXPECT_EQ(NV_PathExists(dir_.c_str()), 1);
    EXPECT_EQ(NV_PathExists(nullptr), 0);

    TraceCapture cap;
    EXPECT_EQ(NV_PathChangeDir("no-such-dir"), NV_ENOENT);
    EXPECT_EQ(FailedCalls(cap), std::vector<std::string>{"chdir"});
    // Goes back before the scratch directory is removed, so the process is not left inside a
    // deleted directory. A saved absolute path works although the current directory has changed.
    EXPECT_EQ(NV_PathChangeDir(saved), NV_SUCCESS);
}
