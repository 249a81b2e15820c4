// Byte-range locks: exclusion between open files of one process and between processes, shared
// locks, locks that survive the closing of another descriptor, argument checks.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "nv_file.h"
#include "nv_filelock.h"
#include "nv_thread_local.h"
#include "path_test_support.h"
#include "trace_capture.h"

namespace {

int g_fcntlCalls;

int CountingFcntl(int fd, int cmd, void* arg)
{
    ++g_fcntlCalls;
    return ::fcntl(fd, cmd, arg);
}

}  // namespace

class FileLock : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        path_ = P("log.dat");
        WriteFile(path_, "0123456789");
        a_ = Open();
        b_ = Open();
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
    }
    void TearDown() override
    {
        if (a_) NV_FileClose(&a_);
        if (b_) NV_FileClose(&b_);
        ScratchDir::TearDown();
    }

    NV_FILE* Open(uint32_t access = NV_FILE_READWRITE)
    {
        NV_FILE* f = nullptr;
        EXPECT_EQ(NV_FileOpen(&f, path_.c_str(), access | NV_FILE_OPEN_EXISTING, nullptr), NV_SUCCESS);
        return f;
    }

    // Result of an exclusive lock of byte 0 taken by a child process on its own open file.
    NV_RESULT LockFromOtherProcess()
    {
        pid_t pid = fork();
        if (pid == 0) {
            NV_FILE* f = nullptr;
            if (NV_FileOpen(&f, path_.c_str(), NV_FILE_READWRITE | NV_FILE_OPEN_EXISTING, nullptr) != 0)
                _exit(99);
            _exit(NV_FileLock(&f, 0, 1));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string path_;
    NV_FILE* a_ = nullptr;
    NV_FILE* b_ = nullptr;
};

TEST_F(FileLock, TwoOpenFilesOfOneProcessExcludeEachOther)
{
    ASSERT_EQ(NV_FileLock(&a_, 0, 1), NV_SUCCESS);
    TraceCapture cap;
    EXPECT_EQ(NV_FileLock(&b_, 0, 1), NV_EACCES);
    ASSERT_EQ(cap.msgs.size(), 1u);
    EXPECT_EQ(cap.msgs[0].context, "nvpr/file");
    EXPECT_EQ(cap.msgs[0].level, 30);
    // Other bytes are free; an overlapping range is not.
    EXPECT_EQ(NV_FileLock(&b_, 1, 4), NV_SUCCESS);
    EXPECT_EQ(NV_FileLock(&a_, 3, 2), NV_EACCES);
    // The same file may lock its own range again.
    EXPECT_EQ(NV_FileLock(&a_, 0, 1), NV_SUCCESS);

    ASSERT_EQ(NV_FileUnlock(&a_, 0, 1), NV_SUCCESS);
    EXPECT_EQ(NV_FileLock(&b_, 0, 1), NV_SUCCESS);
}

TEST_F(FileLock, OtherProcessIsRefusedUntilTheUnlock)
{
    ASSERT_EQ(NV_FileLock(&a_, 0, 1), NV_SUCCESS);
    EXPECT_EQ(LockFromOtherProcess(), NV_EACCES);
    ASSERT_EQ(NV_FileUnlock(&a_, 0, 1), NV_SUCCESS);
    EXPECT_EQ(LockFromOtherProcess(), NV_SUCCESS);
}

TEST_F(FileLock, ClosingAnotherDescriptorKeepsTheLock)
{
    ASSERT_EQ(NV_FileLock(&a_, 0, 1), NV_SUCCESS);
    // A third open file of the same path, closed again: with process-wide record locks this close
    // would drop a_'s lock.
    NV_FILE* c = Open();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(NV_FileClose(&c), NV_SUCCESS);
    EXPECT_EQ(NV_FileLock(&b_, 0, 1), NV_EACCES);
    EXPECT_EQ(LockFromOtherProcess(), NV_EACCES);

    // Closing the holder ends its lock.
    ASSERT_EQ(NV_FileClose(&a_), NV_SUCCESS);
    EXPECT_EQ(NV_FileLock(&b_, 0, 1), NV_SUCCESS);
}

TEST_F(FileLock, SharedLocksExcludeOnlyExclusiveOnes)
{
    ASSERT_EQ(NV_FileLockEx(a_, 0, 10, NV_FILE_LOCK_SHARED), NV_SUCCESS);
    EXPECT_EQ(NV_FileLockEx(b_, 5, 1, NV_FILE_LOCK_SHARED), NV_SUCCESS);
    NV_FILE* c = Open();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(NV_FileLockEx(c, 9, 1, 0), NV_EACCES);
    EXPECT_EQ(NV_FileLockEx(c, 10, 1, 0), NV_SUCCESS);
    ASSERT_EQ(NV_FileUnlockEx(a_, 0, 10), NV_SUCCESS);
    ASSERT_EQ(NV_FileUnlockEx(b_, 5, 1), NV_SUCCESS);
    EXPECT_EQ(NV_FileLockEx(c, 0, 10, 0), NV_SUCCESS);
    EXPECT_EQ(NV_FileLockEx(a_, 0, 1, NV_FILE_LOCK_SHARED), NV_EACCES);
    NV_FileClose(&c);
}

TEST_F(FileLock, WithoutSharedRangeLocksASharedRequestIsExclusive)
{
    const NV_RUNTIME_CAPS saved = *NV_RuntimeCaps();
    NV_RuntimeCaps()->rangeLocks = 0;
    EXPECT_EQ(NV_FileLockEx(a_, 0, 10, NV_FILE_LOCK_SHARED), NV_SUCCESS);
    // A second shared request on the range is refused, as any lock against an exclusive one.
    EXPECT_EQ(NV_FileLockEx(b_, 5, 1, NV_FILE_LOCK_SHARED), NV_EACCES);
    EXPECT_EQ(NV_FileUnlockEx(a_, 0, 10), NV_SUCCESS);
    EXPECT_EQ(NV_FileLockEx(b_, 5, 1, NV_FILE_LOCK_SHARED), NV_SUCCESS);
    *NV_RuntimeCaps() = saved;
}

TEST_F(FileLock, BadArgumentsNeverReachTheSystem)
{
    nv_sys.fcntl = CountingFcntl;
    g_fcntlCalls = 0;
    struct Case {
        int64_t offset;
        int64_t length;
    } cases[] = {{-1, 1}, {0, -1}, {0, 0}, {INT64_MIN, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(NV_FileLock(&a_, c.offset, c.length), NV_EINVAL);
        EXPECT_EQ(NV_FileUnlock(&a_, c.offset, c.length), NV_EINVAL);
    }
    NV_FILE closed = {};
    EXPECT_EQ(NV_FileLockEx(&closed, 0, 1, 0), NV_EINVAL);
    EXPECT_EQ(NV_FileLockEx(nullptr, 0, 1, 0), NV_EINVAL);
    EXPECT_EQ(NV_FileLock(nullptr, 0, 1), NV_EINVAL);
    EXPECT_EQ(g_fcntlCalls, 0);
    EXPECT_EQ(NV_FileLock(&a_, 0, 1), NV_SUCCESS);
    EXPECT_EQ(g_fcntlCalls, 1);
}

TEST_F(FileLock, LockNeedsTheMatchingAccess)
{
    NV_FILE* ro = Open(NV_FILE_READ);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(NV_FileLockEx(ro, 0, 1, NV_FILE_LOCK_SHARED), NV_SUCCESS);
    EXPECT_EQ(NV_FileLockEx(ro, 1, 1, 0), NV_EBADF);
    NV_FileClose(&ro);
}
