// File utilities: create-if-missing, copy through a temporary file beside the target, move,
// copy of a directory tree; and the handle forms of tell, read-at, truncate and read line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "file_test_support.h"
#include "nv_file.h"
#include "nv_path.h"

namespace {

// Checks touch, copy, move and tree copy on real files in a scratch directory, then the handle
// calls on one open file. A copy is judged by its result code, by the bytes left in source and
// target, and by a scan of the directory for unexpected names. The disk-full case puts a function
// with a countdown into the shared nv_sys table, so the countdown is set before the copy and the
// table is reset after it.
class FileUtil : public FileTest {
protected:
    // Names in the scratch directory other than the given ones (left-over temporaries).
    std::vector<std::string> Strays(std::initializer_list<std::string> known) const
    {
        std::vector<std::string> out;
        // The iterator does not go into subdirectories. That is enough for a temporary placed
        // beside the target, because the copies checked this way have their target directly in
        // dir_.
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            std::string name = e.path().filename().string();
            if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
        }
        return out;
    }
};

// Number of writes still let through. With 1, the first call reaches the real write and leaves 0;
// the second fails with ENOSPC, and so does each call after it, as the count goes on below zero.
int g_failWriteAfter;
ssize_t FailingWrite(int fd, const void* buf, size_t n)
{
    if (g_failWriteAfter-- <= 0) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, buf, n);
}

}  // namespace

TEST_F(FileUtil, TouchCreatesOrLeavesAlone)
{
    ASSERT_EQ(NV_FileTouch(Path("new").c_str()), NV_SUCCESS);
    EXPECT_EQ(Get("new"), "");
    EXPECT_EQ(nvtest::Mode(Path("new")), 0600u);
    Put("old", "conteudo");
    ASSERT_EQ(NV_FileTouch(Path("old").c_str()), NV_SUCCESS);
    EXPECT_EQ(Get("old"), "conteudo");
    // Touch does not create parent directories. The exact error code is left open.
    EXPECT_NE(NV_FileTouch(Path("missing-dir/x").c_str()), NV_SUCCESS);
}

TEST_F(FileUtil, CopyKeepsBytesAndPermissions)
{
    std::string big(200000, '\0');
    // The bytes run through all 256 values, zero and newline included, and repeat every 256
    // positions (i = 37 gives 259, stored as 3). Text handling or a lost piece of the file would
    // therefore show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // 0640 differs from the 0600 that touch gives a new file, so a copy that used such a mode
    // instead of the source's would fail below.
    ASSERT_TRUE(nvtest::WriteFile(Path("src"), big, 0640));
    ASSERT_EQ(NV_FileCopy(Path("src").c_str(), Path("dst").c_str(), 0), NV_SUCCESS);
    EXPECT_EQ(Get("dst"), big);
    EXPECT_EQ(nvtest::Mode(Path("dst")), 0640u);
    EXPECT_TRUE(Exists("src"));
    EXPECT_TRUE(Strays({"src", "dst"}).empty());
}

TEST_F(FileUtil, CopyOverAnExistingTarget)
{
    // When both flags are given, fail-if-exists wins over move: the target keeps "velho" and the
    // source is not removed.
    struct Case {
        uint32_t flags;
        NV_RESULT result;
        const char* target;  // afterwards
        bool sourceStays;
    } cases[] = {
        {0, NV_SUCCESS, "novo", true},
        {NV_FILE_COPY_FAIL_IF_EXISTS, NV_EEXIST, "velho", true},
        {NV_FILE_COPY_MOVE, NV_SUCCESS, "novo", false},
        {NV_FILE_COPY_FAIL_IF_EXISTS | NV_FILE_COPY_MOVE, NV_EEXIST, "velho", true},
    };
    for (const auto& c : cases) {
        // Both files are written again in each round, since a move takes the source away and a
        // copy changes the target.
        Put("src", "novo");
        Put("dst", "velho");
        TraceRecorder trace;
        EXPECT_EQ(NV_FileCopy(Path("src").c_str(), Path("dst").c_str(), c.flags), c.result) << c.flags;
        EXPECT_EQ(Get("dst"), c.target) << c.flags;
        EXPECT_EQ(Exists("src"), c.sourceStays) << c.flags;
        if (c.result != NV_SUCCESS) {
            EXPECT_FALSE(trace.msgs.empty());
        }
        EXPECT_TRUE(Strays({"src", "dst"}).empty()) << c.flags;
    }
}

TEST_F(FileUtil, FailedCopyLeavesTheTargetWhole)
{
    Put("src", std::string(300000, 'n'));
    Put("dst", "velho");
    // One write succeeds, so the failure comes when part of the 300000 bytes is already out. This
    // is the moment at which writing straight into the target would have destroyed "velho".
    g_failWriteAfter = 1;
    nv_sys.write = FailingWrite;
    TraceRecorder trace;
    EXPECT_EQ(NV_FileCopy(Path("src").c_str(), Path("dst").c_str(), 0), NV_ENOSPC);
    // The check before this line is an EXPECT, so the reset is reached even if the copy returns
    // another code.
    NV_SyscallReset();
    EXPECT_EQ(Get("dst"), "velho");
    EXPECT_TRUE(trace.Saw("write"));
    EXPECT_TRUE(Strays({"src", "dst"}).empty());
}

TEST_F(FileUtil, CopyRefusesWhatIsNotAFile)
{
    ASSERT_EQ(NV_PathMkdir(Path("d").c_str(), 0), NV_SUCCESS);
    EXPECT_EQ(NV_FileCopyRaw(Path("missing").c_str(), Path("t").c_str(), 0), NV_ENOENT);
    EXPECT_NE(NV_FileCopyRaw(Path("d").c_str(), Path("t").c_str(), 0), NV_SUCCESS);
    EXPECT_EQ(NV_FileCopyRaw(nullptr, Path("t").c_str(), 0), NV_EINVAL);
    // None of the three refused calls may have created the target on its way to the error.
    EXPECT_FALSE(Exists("t"));
}

TEST_F(FileUtil, DirCopyTreeCopiesEverythingOrStopsAtTheFirstFailure)
{
    ASSERT_EQ(NV_PathMkdir(Path("src/sub").c_str(), 1), NV_SUCCESS);
    Put("src/a", "A");
    Put("src/b", "B");
    Put("src/sub/c", "C");
    EXPECT_EQ(NV_DirCopyTree(Path("src").c_str(), Path("out/copy").c_str()), 1);
    EXPECT_EQ(Get("out/copy/a"), "A");
    EXPECT_EQ(Get("out/copy/b"), "B");
    EXPECT_EQ(Get("out/copy/sub/c"), "C");

    // A target that already holds one of the files: it stays, and the copy reports 0.
    ASSERT_EQ(NV_PathMkdir(Path("again").c_str(), 0), NV_SUCCESS);
    Put("again/b", "mine");
    // Whether "a" or "sub/c" was copied before the stop depends on the order in which the
    // directory is read, so only "b" is checked.
    EXPECT_EQ(NV_DirCopyTree(Path("src").c_str(), Path("again").c_str()), 0);
    EXPECT_EQ(Get("again/b"), "mine");

    EXPECT_EQ(NV_DirCopyTree(Path("nothing").c_str(), Path("x").c_str()), 0);
    // 300 characters exceed the 255 bytes that common file systems allow for one name.
    std::string longName(300, 'n');
    EXPECT_EQ(NV_DirCopyTree(Path(longName).c_str(), Path("x").c_str()), 0);
}

TEST_F(FileUtil, HandleFormsOfTellReadAtTruncateAndReadLine)
{
    Put("f", "linha um\r\r\nlinha dois\nfim");
    NV_FILE* f = nullptr;
    ASSERT_EQ(NV_FileOpen(&f, Path("f").c_str(), NV_FILE_READWRITE | NV_FILE_OPEN_EXISTING, nullptr), NV_SUCCESS);
    char line[64];
    ASSERT_EQ(NV_FileReadLine(&f, line, sizeof line), NV_SUCCESS);
    EXPECT_STREQ(line, "linha um\r\r\n");
    int64_t pos = 0;
    ASSERT_EQ(NV_FileTell(&f, &pos), NV_SUCCESS);
    // 8 characters, two carriage returns and the newline make 11.
    EXPECT_EQ(pos, 11);
    ASSERT_EQ(NV_FileReadLine(&f, line, sizeof line), NV_SUCCESS);
    EXPECT_STREQ(line, "linha dois\n");
    // A last line without a newline still counts as a line; the end is reported by the next read.
    ASSERT_EQ(NV_FileReadLine(&f, line, sizeof line), NV_SUCCESS);
    EXPECT_STREQ(line, "fim");
    EXPECT_EQ(NV_FileReadLine(&f, line, sizeof line), NV_FINISHED);
    EXPECT_STREQ(line, "");

    char buf[5] = {};
    size_t n = 0;
    // Four bytes from offset 6: "linha " fills 0 to 5, so the read starts at "um".
    ASSERT_EQ(NV_FileReadAt(&f, &n, buf, 4, 6), NV_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "um\r\r");
    ASSERT_EQ(NV_FileTruncate(&f, 5), NV_SUCCESS);
    ASSERT_EQ(NV_FileTell(&f, &pos), NV_SUCCESS);
    EXPECT_EQ(pos, 5);
    ASSERT_EQ(NV_FileFlushEx(&f, NV_FILE_FLUSH_PLATFORM), NV_SUCCESS);
    NV_FILE* dup = nullptr;
    ASSERT_EQ(NV_FileDuplicate(&f, &dup), NV_SUCCESS);
    // The original is closed first, to show that the duplicate does not depend on it.
    NV_FileClose(&f);
    ASSERT_EQ(NV_FileReadAt(&dup, &n, buf, 5, 0), NV_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "linha");
    NV_FileClose(&dup);
    NV_FILE* closed = nullptr;
    EXPECT_EQ(NV_FileDuplicate(&closed, &dup), NV_EINVAL);
    EXPECT_EQ(dup, nullptr);
}
