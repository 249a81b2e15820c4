// Current directory and full names under the path mutex, directory removal up through empty
// parents, separator copies, root-like texts and the status request bits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "nv_memory.h"
#include "nv_path.h"
#include "nv_syscall.h"
#include "path_test_support.h"

namespace {

// Runs the test body inside the scratch directory and goes back afterwards.
class PathExtras : public ScratchDir {
protected:
    void SetUp() override
    {
        // The base class comes first because dir_ is needed for the change below. The old
        // directory is saved before that change, since afterwards it could no longer be asked for.
        ScratchDir::SetUp();
        ASSERT_NE(::getcwd(saved_, sizeof saved_), nullptr);
        ASSERT_EQ(NV_PathChangeDir(dir_.c_str()), NV_SUCCESS);
        // The scratch directory as the system names it (TMPDIR may pass through links).
        ASSERT_NE(::getcwd(real_, sizeof real_), nullptr);
    }
    void TearDown() override
    {
        // The working directory belongs to the whole process, so it is put back before the base
        // class's teardown and before another test can run in it.
        NV_PathChangeDir(saved_);
        ScratchDir::TearDown();
    }
    // Expected full names are built on real_ and not on dir_, because a full name has its links
    // resolved and dir_ may pass through one.
    std::string Real(const std::string& rel) const { return std::string(real_) + "/" + rel; }
    char saved_[PATH_MAX];
    char real_[PATH_MAX];
};

// The replacement for the system call is a plain function with no object behind it, so its count
// lives at file scope and the test sets it to 0 itself.
int g_statxCalls;
int CountingStatx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf)
{
    ++g_statxCalls;
    return ::statx(dirfd, path, flags, mask, buf);
}

}  // namespace

TEST_F(PathExtras, CurrentDirectoryFitsOrIsRefused)
{
    char buf[PATH_MAX];
    ASSERT_EQ(NV_PathGetCurrentDir(buf, sizeof buf), NV_SUCCESS);
    EXPECT_STREQ(buf, real_);
    // Filled beforehand so that the empty text seen after the refusal must have been written by
    // the call. Three bytes hold two characters and the terminator, too few for the scratch
    // directory's name.
    char small[3] = "xy";
    EXPECT_EQ(NV_PathGetCurrentDir(small, sizeof small), NV_ENAMETOOLONG);
    EXPECT_STREQ(small, "");
    // A null buffer or a size of 0 is a wrong argument, reported apart from a buffer that is
    // merely too small.
    EXPECT_EQ(NV_PathGetCurrentDir(nullptr, 10), NV_EINVAL);
    EXPECT_EQ(NV_PathGetCurrentDir(buf, 0), NV_EINVAL);
}

TEST_F(PathExtras, FullNamesOfExistingNames)
{
    ASSERT_EQ(NV_PathMkdir(P("dados/sub").c_str(), 1), NV_SUCCESS);
    WriteFile(P("dados/f.txt"), "x");
    struct Case {
        // The names cover trailing separators, backslashes taken as separators, and ".", ".." and
        // doubled slashes folded away: in the third one "sub/.." cancels out, leaving dados/f.txt.
        // The root keeps its only slash.
        const char* name;
        std::string expected;
    } cases[] = {
        {"dados/", Real("dados")},
        {"dados\\sub\\", Real("dados/sub")},
        {"./dados//sub/../f.txt", Real("dados/f.txt")},
        {".", real_},
        {"/", "/"},
    };
    for (const auto& c : cases) {
        char buf[PATH_MAX];
        EXPECT_EQ(NV_PathFullName(buf, sizeof buf, c.name), NV_SUCCESS) << c.name;
        EXPECT_EQ(std::string(buf), c.expected) << c.name;
        // The allocating form must agree with the buffer form on each name; its text belongs to
        // the caller and goes back through NV_MemFree.
        char* text = nullptr;
        EXPECT_EQ(NV_PathFullNameAlloc(&text, c.name), NV_SUCCESS) << c.name;
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.expected) << c.name;
        NV_MemFree(text);
    }
}

TEST_F(PathExtras, FullNameFailures)
{
    char buf[PATH_MAX];
    EXPECT_EQ(NV_PathFullName(buf, sizeof buf, "nao-existe"), NV_ENOENT);
    // A non-null start value, never read through, shows that a failed call sets the result to null
    // itself.
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(NV_PathFullNameAlloc(&text, "nao-existe"), NV_ENOENT);
    EXPECT_EQ(text, nullptr);
    WriteFile(P("arquivo"), "x");
    char small[4];
    EXPECT_EQ(NV_PathFullName(small, sizeof small, "arquivo"), NV_ENAMETOOLONG);
    // Even when the name does not fit, the last byte of the buffer is a terminator.
    EXPECT_EQ(small[3], '\0');
    EXPECT_EQ(NV_PathFullName(buf, sizeof buf, nullptr), NV_EINVAL);
    // The current directory is never changed.
    char cwd[PATH_MAX];
    ASSERT_EQ(NV_PathGetCurrentDir(cwd, sizeof cwd), NV_SUCCESS);
    EXPECT_STREQ(cwd, real_);
}

TEST_F(PathExtras, RemovalUpThroughEmptyParents)
{
    ASSERT_EQ(NV_PathMkdir(P("a/b/c").c_str(), 1), NV_SUCCESS);
    WriteFile(P("a/keep"), "x");
    // c and then b are removed, and the climb ends at a, which still holds keep. Being stopped by
    // a parent that is not empty counts as success.
    EXPECT_EQ(NV_PathRmdirParents("a/b/c"), NV_SUCCESS);
    EXPECT_FALSE(Exists(P("a/b")));
    EXPECT_TRUE(Exists(P("a/keep")));

    // A directory that is not empty itself: its failure comes back.
    ASSERT_EQ(NV_PathMkdir(P("x/y").c_str(), 1), NV_SUCCESS);
    WriteFile(P("x/y/f"), "x");
    // Here the first directory itself cannot be removed, so unlike a blocked parent its error is
    // what the caller gets.
    EXPECT_EQ(NV_PathRemoveDir("x/y", 1), NV_ENOTEMPTY);
    EXPECT_TRUE(Exists(P("x/y/f")));
    EXPECT_EQ(NV_PathRemoveDir("nada", 1), NV_ENOENT);

    // Relative all the way up: stops at the root-like ".".
    ASSERT_EQ(NV_PathMkdir(P("p/q").c_str(), 1), NV_SUCCESS);
    // q and p both go, since nothing else is in them; the current directory is left standing even
    // though it is now empty.
    EXPECT_EQ(NV_PathRmdirParents("p/q"), NV_SUCCESS);
    EXPECT_FALSE(Exists(P("p")));
    EXPECT_TRUE(IsDir(real_));

    // Without the flag only the one directory goes.
    ASSERT_EQ(NV_PathMkdir(P("m/n").c_str(), 1), NV_SUCCESS);
    // m is empty once n is gone, yet it stays until it is removed by its own call.
    EXPECT_EQ(NV_PathRemoveDir("m/n", 0), NV_SUCCESS);
    EXPECT_TRUE(IsDir(P("m")));
    EXPECT_EQ(NV_PathRmdir("m"), NV_SUCCESS);
}

TEST_F(PathExtras, SeparatorCopiesAndRootTexts)
{
    struct Case {
        // Both kinds of slash in the input become the one asked for, and a separator of 0 asks for
        // the backslash. Empty text still gives a copy that has to be freed.
        const char* path;
        char separator;
        const char* expected;
    } cases[] = {{"a/b\\c", 0, "a\\b\\c"}, {"a/b\\c", '/', "a/b/c"}, {"", '/', ""}};
    for (const auto& c : cases) {
        char* copy = NV_PathDupSeparators(c.path, c.separator);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, c.expected);
        NV_MemFree(copy);
    }
    EXPECT_EQ(NV_PathDupSeparators(nullptr, '/'), nullptr);
    // The match is on the exact text: one separator or one dot counts, while "//" and "./" do not.
    for (const char* t : {"", ".", "/", "\\"}) EXPECT_EQ(NV_PathIsRootText(t), 1) << t;
    for (const char* t : {"..", "a", "./", "//"}) EXPECT_EQ(NV_PathIsRootText(t), 0) << t;
}

TEST_F(PathExtras, StatusRequestBits)
{
    WriteFile(P("f"), "abcd");
    NV_FILE_STAT st = {};
    ASSERT_EQ(NV_PathStat(&st, P("f").c_str(), NV_STAT_FRESH | NV_STAT_TYPE | NV_STAT_SIZE), NV_SUCCESS);
    EXPECT_EQ(st.valid & 0x11, 0x11);

    // Keep and everything requested already valid: no system call.
    nv_sys.statx = CountingStatx;
    g_statxCalls = 0;
    // 0x8011 contains the 0x11 found valid above, so nothing is left to fetch.
    EXPECT_EQ(NV_PathStat(&st, P("f").c_str(), 0x8011), NV_SUCCESS);
    EXPECT_EQ(g_statxCalls, 0);
    // Start afresh cancels keep: the system is asked again.
    EXPECT_EQ(NV_PathStat(&st, P("f").c_str(), NV_STAT_FRESH | NV_STAT_KEEP | NV_STAT_TYPE), NV_SUCCESS);
    EXPECT_EQ(g_statxCalls, 1);
    // The fresh start dropped the size that the first request had brought, and this request asked
    // for the type alone.
    EXPECT_EQ(st.valid & NV_STAT_SIZE, 0);

    NV_FILE* f = nullptr;
    ASSERT_EQ(NV_FileOpen(&f, P("f").c_str(), NV_FILE_READ | NV_FILE_OPEN_EXISTING, nullptr), NV_SUCCESS);
    NV_FILE_STAT fs = {};
    EXPECT_EQ(NV_FileStatHandle(&f, &fs, NV_STAT_FRESH | NV_STAT_SIZE), NV_SUCCESS);
    EXPECT_EQ(fs.size, 4);
    NV_FileClose(&f);
    // The closed handle and a null address are both refused as wrong arguments.
    EXPECT_EQ(NV_FileStatHandle(&f, &fs, NV_STAT_SIZE), NV_EINVAL);
    EXPECT_EQ(NV_FileStatHandle(nullptr, &fs, NV_STAT_SIZE), NV_EINVAL);
}

TEST_F(PathExtras, PathMutexIsRecursiveForItsOwner)
{
    // Without recursion the directory read below would wait for a lock that its own thread holds.
    ASSERT_EQ(NV_PathMutexLock(), NV_SUCCESS);
    char buf[PATH_MAX];
    // The current-directory read takes the same lock on the same thread.
    EXPECT_EQ(NV_PathGetCurrentDir(buf, sizeof buf), NV_SUCCESS);
    // Balances only the lock taken by the test.
    EXPECT_EQ(NV_PathMutexUnlock(), NV_SUCCESS);
}
