// Temporary files: names, place, permissions, retries on taken names.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "nv_file.h"
#include "nv_path.h"
#include "path_test_support.h"

namespace {

int g_takenNames;  // creating opens still to refuse with "exists"
// Counts the attempts that carry O_CREAT, refused ones included, so a test can tell how often a
// new name was tried.
int g_createOpens;
int g_lastFlags;
mode_t g_lastMode;

// Stands in for nv_sys.open. Opens without O_CREAT pass straight to the system and are not
// counted. For creating opens the flags and mode are noted before the refusal is decided, so the
// last attempt is what a test sees.
int RecordingOpen(const char* path, int flags, mode_t mode)
{
    if (flags & O_CREAT) {
        ++g_createOpens;
        g_lastFlags = flags;
        g_lastMode = mode;
        // Answers as the system does when O_EXCL meets an existing name, without touching the
        // disk.
        if (g_takenNames > 0) {
            --g_takenNames;
            errno = EEXIST;
            return -1;
        }
    }
    return ::open(path, flags, mode);
}

// Accepts 1 + 10 + 26 + 26 = 63 characters. Explicit ranges keep the answer independent of the
// locale.
bool IsNameChar(char c)
{
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

class PathTemp : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        // The counters are globals and outlive a test, so they start from zero here. A leftover
        // g_takenNames would refuse opens in the next test.
        g_takenNames = 0;
        g_createOpens = 0;
        g_lastFlags = 0;
        g_lastMode = 0;
        nv_sys.open = RecordingOpen;
    }

    // Checks that path is dir_ + "/" + prefix + n name characters + suffix.
    void ExpectName(const std::string& path, const std::string& dir, const std::string& prefix,
                    size_t n, const std::string& suffix)
    {
        std::string head = dir + "/" + prefix;
        // The length must hold before the rest runs, because the lines below index and cut path by
        // it. A failed ASSERT leaves this helper but not the calling test.
        ASSERT_EQ(path.size(), head.size() + n + suffix.size()) << path;
        EXPECT_EQ(path.compare(0, head.size(), head), 0) << path;
        EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix) << path;
        for (size_t i = 0; i < n; ++i) EXPECT_TRUE(IsNameChar(path[head.size() + i])) << path;
    }
};

TEST_F(PathTemp, NameBufferMustHoldTheNamePlusThree)
{
    // The name is "x", 5 random characters and ".tmp", 10 characters in total, so 9 bytes cannot
    // hold it even without a terminator.
    char small[9];
    EXPECT_EQ(NV_FileCreateTempEx(nullptr, nullptr, small, sizeof small, dir_.c_str(), nullptr,
                                  "x", 0, ".tmp"),
              NV_ENAMETOOLONG);
    // The size is refused before an open is tried, so nothing is left on disk.
    EXPECT_EQ(g_createOpens, 0);
    // The name fits but the whole path does not.
    char mid[14];
    // 10 characters plus three is 13, which 14 bytes satisfy. The slash, the name and the
    // terminator take 12 of them, so a directory longer than two characters overflows the buffer.
    EXPECT_EQ(NV_FileCreateTempEx(nullptr, nullptr, mid, sizeof mid, dir_.c_str(), nullptr, "x", 0,
                                  ".tmp"),
              NV_ENAMETOOLONG);
    EXPECT_EQ(g_createOpens, 0);

    char name[256];
    ASSERT_EQ(NV_FileCreateTempEx(nullptr, nullptr, name, sizeof name, dir_.c_str(), nullptr, "x",
                                  0, ".tmp"),
              NV_SUCCESS);
    // A requested count of 0 yields five random characters.
    ExpectName(name, dir_, "x", 5, ".tmp");
    EXPECT_TRUE(Exists(name));
}

TEST_F(PathTemp, OwnerOnlyNewFileNeverThroughALink)
{
    NV_FILE_ATTR* attr = nullptr;
    ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
    // Asks for a wider mode than the file may get; the checks below expect 0600 in spite of it.
    NV_FileAttrSetPermissions(&attr, 0644);
    char name[256];
    // The directory ends in a backslash, yet ExpectName wants exactly one '/' before the name.
    ASSERT_EQ(NV_FileCreateTempEx(nullptr, &attr, name, sizeof name, (dir_ + "\\").c_str(), nullptr,
                                  "ini", 6, ".tmp"),
              NV_SUCCESS);
    NV_FileAttrDestroy(&attr);
    ExpectName(name, dir_, "ini", 6, ".tmp");
    EXPECT_EQ(Mode(name), 0600u);
    // The mode on disk could also come from the umask (0644 under umask 077 is 0600), so the mode
    // passed to open is checked as well.
    EXPECT_EQ(g_lastMode, 0600u);
    EXPECT_EQ(g_lastFlags & (O_CREAT | O_EXCL | O_NOFOLLOW), O_CREAT | O_EXCL | O_NOFOLLOW);
    // The access mode is a value within O_ACCMODE rather than a single bit, so it is masked out
    // and compared.
    EXPECT_EQ(g_lastFlags & O_ACCMODE, O_WRONLY);
}

TEST_F(PathTemp, TakenNamesAreRetriedOtherFailuresAreNot)
{
    g_takenNames = 3;
    char name[256];
    ASSERT_EQ(NV_FileCreateTempEx(nullptr, nullptr, name, sizeof name, dir_.c_str(), nullptr, "t",
                                  8, nullptr),
              NV_SUCCESS);
    // Three refusals and the attempt that succeeds make four opens.
    EXPECT_EQ(g_createOpens, 4);
    ExpectName(name, dir_, "t", 8, "");

    g_createOpens = 0;
    // g_takenNames has run down to 0, so this open reaches the system and fails with ENOENT
    // because the directory is missing. A new name cannot cure that, hence one attempt.
    EXPECT_EQ(NV_FileCreateTempEx(nullptr, nullptr, name, sizeof name, P("missing").c_str(),
                                  nullptr, "t", 0, nullptr),
              NV_ENOENT);
    EXPECT_EQ(g_createOpens, 1);
    EXPECT_EQ(NV_FileCreateTempEx(nullptr, nullptr, name, sizeof name, dir_.c_str(), nullptr, "t",
                                  -1, nullptr),
              NV_EINVAL);
}

TEST_F(PathTemp, PlaceFromDirectoryReferenceOrCurrentDirectory)
{
    ASSERT_EQ(::mkdir(P("ref").c_str(), 0700), 0);
    char name[256];
    // Without a directory, the directory part of the reference path is used. file.ini itself is
    // not created by the test, so it need not exist.
    ASSERT_EQ(NV_FileCreateTempEx(nullptr, nullptr, name, sizeof name, nullptr,
                                  (dir_ + "\\ref\\file.ini").c_str(), "ini", 6, ".tmp"),
              NV_SUCCESS);
    ExpectName(name, dir_ + "/ref", "ini", 6, ".tmp");
    EXPECT_TRUE(Exists(name));

    char saved[PATH_MAX];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // The result is kept and asserted after the chdir back: the current directory belongs to the
    // whole process, and an ASSERT here would leave it changed for later tests.
    NV_RESULT rc = NV_PathMakeTemp(name, sizeof name, nullptr, nullptr, "w");
    ASSERT_EQ(::chdir(saved), 0);
    ASSERT_EQ(rc, NV_SUCCESS);
    ExpectName(name, ".", "w", 6, "");
    // name is "./w" plus six characters, relative to a directory that is no longer current.
    // Skipping the two characters "./" and prefixing dir_ finds the file again.
    EXPECT_EQ(ReadFile(dir_ + "/" + (name + 2)), "");
}

TEST_F(PathTemp, FileStaysOpenWhenTheCallerWantsIt)
{
    // The record belongs to the caller. Passing it keeps the new file open for writing, and the
    // caller has to close it.
    NV_FILE rec;
    char name[256];
    ASSERT_EQ(NV_FileCreateTempEx(&rec, nullptr, name, sizeof name, dir_.c_str(), nullptr, "arq_", 6,
                                  ".tmp"),
              NV_SUCCESS);
    ASSERT_TRUE(NV_FileObjIsValid(&rec));
    size_t n = 0;
    ASSERT_EQ(NV_FileObjWrite(&rec, &n, "hello", 5), NV_SUCCESS);
    ASSERT_EQ(NV_FileCloseObject(&rec), NV_SUCCESS);
    EXPECT_EQ(ReadFile(name), "hello");

    NV_FILE* f = nullptr;
    ASSERT_EQ(NV_FileCreateTemp(&f, nullptr, name, sizeof name, dir_.c_str(), nullptr, "arq_", 6,
                                ".tmp"),
              NV_SUCCESS);
    ASSERT_TRUE(NV_FileIsValid(&f));
    ASSERT_EQ(NV_FileWrite(&f, &n, "x", 1), NV_SUCCESS);
    ASSERT_EQ(NV_FileClose(&f), NV_SUCCESS);
    EXPECT_EQ(ReadFile(name), "x");

    // A made-up non-null value shows that a failed create resets the caller's pointer to null.
    f = reinterpret_cast<NV_FILE*>(1);
    EXPECT_EQ(NV_FileCreateTemp(&f, nullptr, name, sizeof name, P("missing").c_str(), nullptr, "a",
                                0, nullptr),
              NV_ENOENT);
    EXPECT_EQ(f, nullptr);
}
