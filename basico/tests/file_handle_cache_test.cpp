// File-handle cache: keys, reuse of open files, flush and close after idleness (with the close
// put off while a flush is pending), files removed under the cache, failed opens, the limit of
// open files, a failed start and stop/restart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "file_handle_cache.h"
#include "nv_test_support.h"
#include "nv_thread_local.h"

namespace {

// Polls until the predicate holds or a generous bound has passed.
bool WaitFor(const std::function<bool()>& pred, int boundMs = 20000)
{
    // The steady clock keeps the bound right when the system time is changed.
    auto start = std::chrono::steady_clock::now();
    while (!pred()) {
        // Looked at only after the predicate has failed, so a condition that already holds returns
        // true without a pause.
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(boundMs)) return false;
        NV_Sleep(5);
    }
    return true;
}

// Takes a fresh copy at each call, which is why WaitFor can poll it in its predicates.
FileCacheStats Stats()
{
    FileCacheStats s;
    FileCacheGetStats(&s);
    return s;
}

// Creates the file when it is missing and otherwise opens it with its content kept, as the appends
// below rely on.
constexpr uint32_t kWriteCreate = NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS;

// The cache is one for the whole process. The fixture does not start it, since some tests look at
// the state before the start or make the start fail; TearDown stops it in each case.
class FileCache : public nvtest::ScratchDirTest {
protected:
    FileCache() : nvtest::ScratchDirTest("filecache") {}
    void SetUp() override
    {
        nvtest::ScratchDirTest::SetUp();
        NV_RuntimeInit();
        FileCacheSetFlushDelayForTest(kFileCacheFlushDelayMs);
    }
    void TearDown() override
    {
        // Comes before the base class's TearDown, so the files are closed while the test is still
        // set up. It must also succeed when the cache was never started, as in the key test.
        EXPECT_EQ(FileCacheStop(), NV_SUCCESS);
        EXPECT_FALSE(FileCacheIsStarted());
        // Tests shorten or lengthen the delay, so the normal value is put back for the next one.
        FileCacheSetFlushDelayForTest(kFileCacheFlushDelayMs);
        nvtest::ScratchDirTest::TearDown();
    }
    // Opens, appends text at the end, releases.
    NV_RESULT Append(const std::string& path, const std::string& text, int32_t idleMs = 60000)
    {
        FileCacheItem* item = nullptr;
        NV_RESULT rc = FileCacheOpen(&item, path.c_str(), kWriteCreate, NV_FILE_HINT_RANDOM, idleMs);
        if (rc != NV_SUCCESS) return rc;
        int64_t end = 0;
        size_t n = 0;
        // Finds the end first and then writes at that offset: after "one," the end is 4, and "two"
        // lands there.
        rc = FileCacheSeek(item, &end, 0, NV_FILE_END);
        if (rc == NV_SUCCESS) rc = FileCacheWrite(item, &n, text.data(), text.size(), end);
        // Released even when the seek or the write failed; otherwise the item would stay in use
        // and could not be closed to make room.
        EXPECT_EQ(FileCacheRelease(&item), NV_SUCCESS);
        EXPECT_EQ(item, nullptr);
        return rc;
    }
};

}  // namespace

TEST_F(FileCache, KeyIsTheAccessBitsAndThePathAsGiven)
{
    char key[300];
    ASSERT_EQ(FileCacheKey(key, sizeof key, "./Espelho.log/20240305.log", kWriteCreate), NV_SUCCESS);
    EXPECT_STREQ(key, "04./Espelho.log/20240305.log");
    // Only the access bits reach the key. READWRITE gives 06 whatever the creation mode, so opens
    // that differ only in that mode share one key.
    ASSERT_EQ(FileCacheKey(key, sizeof key, "/x", NV_FILE_READWRITE | NV_FILE_CREATE_NEW), NV_SUCCESS);
    EXPECT_STREQ(key, "06/x");
    EXPECT_EQ(FileCacheKey(key, sizeof key, std::string(257, 'p').c_str(), 0), NV_SUCCESS);  // 259 in all
    // Two digits and 258 characters make 260, one more than is accepted. The limit is the cache's
    // own, as the buffer of 300 would have room.
    EXPECT_EQ(FileCacheKey(key, sizeof key, std::string(258, 'p').c_str(), 0), NV_EINVAL);
    // A refused key leaves an empty string, not part of the path.
    EXPECT_STREQ(key, "");
}

TEST_F(FileCache, RefusesUseBeforeStartAndBadArguments)
{
    FileCacheItem* item = nullptr;
    EXPECT_EQ(FileCacheOpen(&item, Path("a").c_str(), kWriteCreate, 0, 100), NV_EINVAL);
    ASSERT_EQ(FileCacheStart(0), NV_SUCCESS);
    EXPECT_EQ(FileCacheOpen(&item, "", kWriteCreate, 0, 100), NV_EINVAL);
    EXPECT_EQ(FileCacheOpen(&item, Path(std::string(300, 'n')).c_str(), kWriteCreate, 0, 100), NV_EINVAL);
    EXPECT_EQ(FileCacheOpen(&item, Path("a").c_str(), kWriteCreate, 0, -1), NV_EINVAL);
    // The item is still null because each open above was refused, and releasing a null item is an
    // error.
    EXPECT_EQ(FileCacheRelease(&item), NV_EINVAL);
    // The cache is already running, and a repeated start with 0 would succeed; a negative limit is
    // refused all the same.
    EXPECT_EQ(FileCacheStart(-1), NV_EINVAL);
}

TEST_F(FileCache, OpenFileIsReusedAndNewFilesAreOwnerOnly)
{
    ASSERT_EQ(FileCacheStart(0), NV_SUCCESS);
    ASSERT_EQ(FileCacheStart(0), NV_SUCCESS);  // once per process
    const std::string path = Path("day.log");
    ASSERT_EQ(Append(path, "one,"), NV_SUCCESS);
    ASSERT_EQ(Append(path, "two"), NV_SUCCESS);
    EXPECT_EQ(nvtest::ReadFile(path), "one,two");
    EXPECT_EQ(nvtest::Mode(path), 0600u);
    FileCacheStats s = Stats();
    EXPECT_EQ(s.opens, 1);
    // The release after the first append left the file open, so the second append counts as a
    // reuse.
    EXPECT_EQ(s.reuses, 1);
    EXPECT_EQ(s.items, 1);
}

TEST_F(FileCache, IdleFileIsFlushedThenClosedAndReopenedOnNextUse)
{
    // With a flush due after 10 ms and an idle time of 30 ms, the flush falls due before the
    // close.
    FileCacheSetFlushDelayForTest(10);
    ASSERT_EQ(FileCacheStart(0), NV_SUCCESS);
    const std::string path = Path("idle.log");
    ASSERT_EQ(Append(path, "a", 30), NV_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return Stats().items == 0; })) << "the idle file was never closed";
    EXPECT_GE(Stats().flushes, 1);
    ASSERT_EQ(Append(path, "b", 30), NV_SUCCESS);
    // The first append opened the file once; after the idle close, the second one had to open it
    // again.
    EXPECT_EQ(Stats().opens, 2);
    EXPECT_EQ(nvtest::ReadFile(path), "ab");
}

TEST_F(FileCache, CloseWaitsForAPendingFlush)
{
    // The idle time is far shorter than the flush delay: the close falls due while the flush is
    // still pending, and is put off until the file has been flushed.
    FileCacheSetFlushDelayForTest(200);
    ASSERT_EQ(FileCacheStart(0), NV_SUCCESS);
    ASSERT_EQ(Append(Path("f.log"), "x", 100), NV_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return Stats().items == 0; })) << "the file was never closed";
    // Exactly one flush: the close neither skipped the pending one nor caused another.
    EXPECT_EQ(Stats().flushes, 1);
}

TEST_F(FileCache, FileRemovedOrReplacedUnderTheCacheIsOpenedAnew)
{
    ASSERT_EQ(FileCacheStart(0), NV_SUCCESS);
    const std::string path = Path("gone.log");
    ASSERT_EQ(Append(path, "old"), NV_SUCCESS);
    // The cache still holds the removed file open. Reusing that handle would write "new" into a
    // file that no longer has a name.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(Append(path, "new"), NV_SUCCESS);
    EXPECT_EQ(nvtest::ReadFile(path), "new");
    ASSERT_TRUE(nvtest::WriteFile(path + ".tmp", "other"));
    // Now the path exists again but leads to a different file, so checking that the path exists
    // would not be enough to notice the change.
    ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
    ASSERT_EQ(Append(path, "+"), NV_SUCCESS);
    EXPECT_EQ(nvtest::ReadFile(path), "other+");
    // One open at first, one after the removal and one after the replacement.
    EXPECT_EQ(Stats().opens, 3);
}

TEST_F(FileCache, FailedOpenLeavesNoItem)
{
    ASSERT_EQ(FileCacheStart(0), NV_SUCCESS);
    FileCacheItem* item = nullptr;
    // NV_FILE_OPEN_ALWAYS creates a missing file but not a missing directory.
    EXPECT_EQ(FileCacheOpen(&item, Path("missing/dir.log").c_str(), kWriteCreate, 0, 1000), NV_ENOENT);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(Stats().items, 0);
    EXPECT_EQ(FileCacheOpen(&item, Path("absent.log").c_str(), NV_FILE_WRITE | NV_FILE_OPEN_EXISTING, 0, 1000),
              NV_ENOENT);
    // A failed open must not leave an item behind, as it would use up a place under the limit.
    EXPECT_EQ(Stats().items, 0);
}

TEST_F(FileCache, FullCacheClosesOnlyFilesNotInUse)
{
    ASSERT_EQ(FileCacheStart(2), NV_SUCCESS);
    FileCacheItem* a = nullptr;
    FileCacheItem* b = nullptr;
    FileCacheItem* c = nullptr;
    ASSERT_EQ(FileCacheOpen(&a, Path("a").c_str(), kWriteCreate, 0, 60000), NV_SUCCESS);
    ASSERT_EQ(FileCacheOpen(&b, Path("b").c_str(), kWriteCreate, 0, 60000), NV_SUCCESS);
    // Both places are held by users, so there is nothing to close and the open is refused.
    EXPECT_EQ(FileCacheOpen(&c, Path("c").c_str(), kWriteCreate, 0, 60000), NV_ENOSPC);
    size_t n = 0;
    EXPECT_EQ(FileCacheWrite(a, &n, "still open", 10, 0), NV_SUCCESS);  // not taken from its user
    ASSERT_EQ(FileCacheRelease(&b), NV_SUCCESS);
    // Releasing b is enough: it is closed to make room for c, long before its idle time of 60
    // seconds is over.
    ASSERT_EQ(FileCacheOpen(&c, Path("c").c_str(), kWriteCreate, 0, 60000), NV_SUCCESS);
    EXPECT_EQ(Stats().items, 2);
    FileCacheRelease(&a);
    FileCacheRelease(&c);
    EXPECT_EQ(nvtest::ReadFile(Path("a")), "still open");
}

TEST_F(FileCache, FailedStartOfTheSecondThreadUndoesEverythingAndCanBeRetried)
{
    // Static because the replacement function is a lambda without captures, which can reach only
    // static or global variables.
    static int calls;
    // Set on each run, since a static keeps its value when the test is repeated in the same
    // process.
    calls = 0;
    nv_sys.pthread_create = [](pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) -> int {
        // The first thread really starts and only the second fails, so the start has to end a
        // running thread before it returns.
        if (++calls == 2) return EAGAIN;
        return pthread_create(t, a, f, arg);
    };
    EXPECT_EQ(FileCacheStart(0), NV_EAGAIN);
    EXPECT_FALSE(FileCacheIsStarted());
    EXPECT_EQ(calls, 2);
    NV_SyscallReset();
    ASSERT_EQ(FileCacheStart(0), NV_SUCCESS);
    EXPECT_TRUE(FileCacheIsStarted());
    EXPECT_EQ(Append(Path("ok.log"), "ok"), NV_SUCCESS);
}

TEST_F(FileCache, StopClosesFilesAndAllowsANewStart)
{
    ASSERT_EQ(FileCacheStart(0), NV_SUCCESS);
    // Twenty appends over four names give each file five, hence "rrrrr".
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Append(Path("f" + std::to_string(i % 4)), "r"), NV_SUCCESS);
    ASSERT_EQ(FileCacheStop(), NV_SUCCESS);
    EXPECT_FALSE(FileCacheIsStarted());
    EXPECT_EQ(nvtest::ReadFile(Path("f0")), "rrrrr");
    ASSERT_EQ(FileCacheStart(0), NV_SUCCESS);
    // A new start begins with an empty cache; the items from before the stop are not carried over.
    EXPECT_EQ(Stats().items, 0);
    EXPECT_EQ(Append(Path("f0"), "s"), NV_SUCCESS);
    EXPECT_EQ(nvtest::ReadFile(Path("f0")), "rrrrrs");
}
