// The bank module's front end of the open-file cache: duplicates of one cached open file, entries
// per access and per exact path, closes and flushes done by the request thread, a full request
// queue, fall-back to direct opens, and start/stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "file_handle_cache.h"
#include "file_stream_cache.h"
#include "nv_test_support.h"
#include "nv_thread_local.h"

namespace {

bool WaitFor(const std::function<bool()>& pred, int boundMs = 20000)
{
    auto start = std::chrono::steady_clock::now();
    while (!pred()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(boundMs)) return false;
        NV_Sleep(5);
    }
    return true;
}

bool FdOpen(int fd)
{
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

FileCacheStats Stats()
{
    FileCacheStats s;
    FileCacheGetStats(&s);
    return s;
}

int64_t Position(NV_FILE** f)
{
    int64_t pos = -1;
    EXPECT_EQ(NV_FileTell(f, &pos), NV_SUCCESS);
    return pos;
}

// A close of one chosen descriptor that waits until the test lets it go.
std::atomic<int> g_holdFd{-1};
std::atomic<bool> g_holding{false};
std::atomic<bool> g_letGo{false};
int HoldingClose(int fd)
{
    if (fd == g_holdFd.load()) {
        g_holding = true;
        while (!g_letGo.load()) ::usleep(1000);
    }
    return ::close(fd);
}

std::atomic<int> g_syncs{0};
int CountingSync(int fd)
{
    ++g_syncs;
    return ::fdatasync(fd);
}

constexpr uint32_t kWriteCreate = NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS;

class FileStreamCache : public nvtest::ScratchDirTest {
protected:
    FileStreamCache() : nvtest::ScratchDirTest("streamcache") {}
    void SetUp() override
    {
        nvtest::ScratchDirTest::SetUp();
        NV_RuntimeInit();
        g_holdFd = -1;
        g_holding = false;
        g_letGo = false;
        g_syncs = 0;
    }
    void TearDown() override
    {
        g_letGo = true;
        for (NV_FILE*& f : open_) {
            if (f) NV_FileClose(&f);
        }
        EXPECT_EQ(FileStreamCacheStop(), NV_SUCCESS);
        EXPECT_FALSE(FileCacheIsStarted());
        nvtest::ScratchDirTest::TearDown();
    }
    NV_FILE* Open(const std::string& path, uint32_t flags = kWriteCreate)
    {
        NV_FILE* f = nullptr;
        EXPECT_EQ(FileStreamCacheOpen(&f, path.c_str(), flags, NV_FILE_HINT_RANDOM), NV_SUCCESS) << path;
        open_.push_back(f);
        return f;
    }
    static void Write(NV_FILE* f, const std::string& text)
    {
        size_t n = 0;
        EXPECT_EQ(NV_FileWrite(&f, &n, text.data(), text.size()), NV_SUCCESS);
        EXPECT_EQ(n, text.size());
    }

    std::vector<NV_FILE*> open_;  // closed directly at the end if a test left them
};

}  // namespace

TEST_F(FileStreamCache, OpensOfOneAccessShareOneOpenFileAnotherAccessOpensItAgain)
{
    ASSERT_EQ(FileStreamCacheStart(0), NV_SUCCESS);
    const std::string path = Path("mirror.log");
    NV_FILE* a = Open(path);
    NV_FILE* b = Open(path);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_NE(a->handle, b->handle);
    Write(a, "abc");
    EXPECT_EQ(Position(&b), 3);  // duplicates share the open file and its position
    EXPECT_EQ(Stats().opens, 1);
    EXPECT_EQ(Stats().reuses, 1);

    NV_FILE* c = Open(path, NV_FILE_READWRITE | NV_FILE_OPEN_ALWAYS);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Position(&c), 0);  // a file of its own
    EXPECT_EQ(Stats().opens, 2);
    EXPECT_EQ(Stats().items, 2);
    EXPECT_EQ(nvtest::ReadFile(path), "abc");
}

TEST_F(FileStreamCache, PathsThatDifferInLetterCaseAreDifferentFiles)
{
    ASSERT_EQ(FileStreamCacheStart(0), NV_SUCCESS);
    NV_FILE* upper = Open(Path("A.log"));
    NV_FILE* lower = Open(Path("a.log"));
    Write(upper, "upper");
    Write(lower, "lower");
    EXPECT_EQ(Stats().opens, 2);
    EXPECT_EQ(nvtest::ReadFile(Path("A.log")), "upper");
    EXPECT_EQ(nvtest::ReadFile(Path("a.log")), "lower");
}

TEST_F(FileStreamCache, CloseIsDoneByTheRequestThreadAndTheCachedFileStaysOpen)
{
    ASSERT_EQ(FileStreamCacheStart(0), NV_SUCCESS);
    const std::string path = Path("x.log");
    NV_FILE* f = Open(path);
    open_.clear();
    const int fd = static_cast<int>(f->handle);
    Write(f, "one");
    EXPECT_EQ(FileStreamCacheClose(&f), NV_SUCCESS);
    EXPECT_EQ(f, nullptr);
    EXPECT_TRUE(WaitFor([&] { return !FdOpen(fd); }));
    // The next open is served by the file the cache kept open, at the position it was left.
    NV_FILE* g = Open(path);
    EXPECT_EQ(Stats().reuses, 1);
    EXPECT_EQ(Position(&g), 3);
    EXPECT_EQ(FileStreamCacheClose(&g), NV_SUCCESS);
    open_.clear();

    NV_FILE* none = nullptr;
    EXPECT_EQ(FileStreamCacheClose(&none), NV_EINVAL);
    EXPECT_EQ(FileStreamCacheClose(nullptr), NV_EINVAL);
    EXPECT_EQ(FileStreamCacheFlush(&none), NV_EINVAL);
}

TEST_F(FileStreamCache, FlushIsDoneByTheRequestThreadAndTheCallerKeepsTheFile)
{
    ASSERT_EQ(FileStreamCacheStart(0), NV_SUCCESS);
    NV_FILE* f = Open(Path("f.log"));
    nv_sys.fdatasync = CountingSync;
    Write(f, "data");
    EXPECT_EQ(FileStreamCacheFlush(&f), NV_SUCCESS);
    EXPECT_TRUE(WaitFor([] { return g_syncs.load() >= 1; }));
    Write(f, "more");  // still the caller's
    EXPECT_EQ(FileStreamCacheClose(&f), NV_SUCCESS);
    open_.clear();
    EXPECT_EQ(FileStreamCacheStop(), NV_SUCCESS);
    EXPECT_EQ(nvtest::ReadFile(Path("f.log")), "datamore");
}

TEST_F(FileStreamCache, WithTheRequestQueueFullACloseIsDoneAtOnce)
{
    ASSERT_EQ(FileStreamCacheStart(0), NV_SUCCESS);
    nv_sys.close = HoldingClose;
    // The first close keeps the request thread busy...
    NV_FILE* first = nullptr;
    ASSERT_EQ(FileStreamCacheOpenFile(&first, Path("held").c_str(), kWriteCreate, 0), NV_SUCCESS);
    g_holdFd = static_cast<int>(first->handle);
    ASSERT_EQ(FileStreamCacheClose(&first), NV_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return g_holding.load(); }));
    // ...so the next kFileStreamCacheRequests closes wait in the queue, still open...
    std::vector<int> queued;
    for (int i = 0; i < kFileStreamCacheRequests; ++i) {
        NV_FILE* f = nullptr;
        ASSERT_EQ(FileStreamCacheOpenFile(&f, Path("q" + std::to_string(i)).c_str(), kWriteCreate, 0), NV_SUCCESS);
        queued.push_back(static_cast<int>(f->handle));
        ASSERT_EQ(FileStreamCacheClose(&f), NV_SUCCESS);
        EXPECT_EQ(f, nullptr);
    }
    for (int fd : queued) EXPECT_TRUE(FdOpen(fd));
    // ...and one more is closed in the caller's thread.
    NV_FILE* extra = nullptr;
    ASSERT_EQ(FileStreamCacheOpenFile(&extra, Path("extra").c_str(), kWriteCreate, 0), NV_SUCCESS);
    const int extraFd = static_cast<int>(extra->handle);
    EXPECT_EQ(FileStreamCacheClose(&extra), NV_SUCCESS);
    EXPECT_EQ(extra, nullptr);
    EXPECT_FALSE(FdOpen(extraFd));

    g_letGo = true;
    EXPECT_EQ(FileStreamCacheStop(), NV_SUCCESS);  // the queued closes are done first
    for (int fd : queued) EXPECT_FALSE(FdOpen(fd));
}

TEST_F(FileStreamCache, WithoutTheCacheOpensAreDirectAndClosesAndFlushesImmediate)
{
    EXPECT_FALSE(FileCacheIsStarted());
    nv_sys.fdatasync = CountingSync;
    NV_FILE* f = Open(Path("direct.log"));
    ASSERT_NE(f, nullptr);
    open_.clear();
    const int fd = static_cast<int>(f->handle);
    Write(f, "d");
    EXPECT_EQ(FileStreamCacheFlush(&f), NV_SUCCESS);
    EXPECT_EQ(g_syncs.load(), 1);
    EXPECT_EQ(FileStreamCacheClose(&f), NV_SUCCESS);
    EXPECT_FALSE(FdOpen(fd));
    EXPECT_EQ(nvtest::ReadFile(Path("direct.log")), "d");
}

TEST_F(FileStreamCache, FailedOpensGiveTheFilesOwnError)
{
    for (bool started : {false, true}) {
        if (started) {
            ASSERT_EQ(FileStreamCacheStart(0), NV_SUCCESS);
        }
        NV_FILE* f = reinterpret_cast<NV_FILE*>(0x1);
        EXPECT_EQ(FileStreamCacheOpen(&f, Path("missing").c_str(), NV_FILE_READ | NV_FILE_OPEN_EXISTING, 0), NV_ENOENT);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(FileStreamCacheOpen(&f, "", kWriteCreate, 0), NV_EINVAL);
        EXPECT_EQ(FileStreamCacheOpen(nullptr, Path("x").c_str(), kWriteCreate, 0), NV_EINVAL);
    }
    EXPECT_EQ(Stats().items, 0);
}

TEST_F(FileStreamCache, AKeyThatDoesNotFitFallsBackToADirectOpen)
{
    ASSERT_EQ(FileStreamCacheStart(0), NV_SUCCESS);
    // 258 characters: one too many for a cache key (two hex digits and the path), but a path the
    // file layer opens.
    const size_t nameLength = 258 - (dir_.size() + 1);
    ASSERT_TRUE(nameLength > 0 && nameLength < 256) << dir_;
    const std::string path = Path(std::string(nameLength, 'f'));
    ASSERT_EQ(path.size(), 258u);
    NV_FILE* f = Open(path);
    ASSERT_NE(f, nullptr);
    Write(f, "long");
    EXPECT_EQ(Stats().items, 0);
    EXPECT_EQ(nvtest::ReadFile(path), "long");
}

TEST_F(FileStreamCache, StartsOnceAndStopsCleanly)
{
    EXPECT_EQ(FileStreamCacheStop(), NV_SUCCESS);  // not running
    EXPECT_EQ(FileStreamCacheStart(-1), NV_EINVAL);
    EXPECT_EQ(FileStreamCacheStart(2), NV_SUCCESS);
    EXPECT_EQ(FileStreamCacheStart(0), NV_SUCCESS);  // already running
    EXPECT_TRUE(FileCacheIsStarted());
    // The limit of the first start holds: a third file makes room by closing the unused ones.
    Open(Path("1"));
    Open(Path("2"));
    Open(Path("3"));
    EXPECT_LE(Stats().items, 2);
    // Callers' duplicates outlive the cache.
    EXPECT_EQ(FileStreamCacheStop(), NV_SUCCESS);
    for (NV_FILE* f : open_) Write(f, "x");
    EXPECT_EQ(nvtest::ReadFile(Path("3")), "x");
    EXPECT_EQ(FileStreamCacheStop(), NV_SUCCESS);
}
