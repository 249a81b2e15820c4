// The shared open-file cache: duplicates of one cached open file per full path name and access,
// letter case kept, closes and flushes done by the worker (a flush on a duplicate of its own), a
// full request queue, the hourly expiry run by a close request, the entry limit, the key, the
// store interface, direct opens without the cache, and start/stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "file_stream_cache.h"
#include "nv_syscall.h"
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

int OpenCount(const std::string& path)
{
    return nvtest::OpenDescriptorCount(path);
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

// The real-time clock moved forward by g_clockAhead seconds (the map's last-use times).
std::atomic<int64_t> g_clockAhead{0};
int AheadClock(clockid_t clock, struct timespec* ts)
{
    int rc = ::clock_gettime(clock, ts);
    if (rc == 0 && clock == CLOCK_REALTIME) ts->tv_sec += g_clockAhead.load();
    return rc;
}

constexpr uint32_t kWriteCreate = NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS;

// Every behaviour holds for both stores: the default map and the layout-L0502 locked map.
class FileStreamCache : public nvtest::ScratchDirTest,
                        public ::testing::WithParamInterface<const FileStreamCacheStore*> {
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
        g_clockAhead = 0;
        ASSERT_EQ(FileStreamCacheUseStore(GetParam()), NV_SUCCESS);
    }
    void TearDown() override
    {
        g_letGo = true;
        for (NV_FILE*& f : open_) {
            if (f) NV_FileClose(&f);
        }
        EXPECT_EQ(FileStreamCacheStop(), NV_SUCCESS);
        EXPECT_FALSE(FileStreamCacheIsStarted());
        EXPECT_EQ(FileStreamCacheUseStore(nullptr), NV_SUCCESS);
        nvtest::ScratchDirTest::TearDown();
    }
    NV_FILE* Open(const std::string& path, uint32_t flags = kWriteCreate)
    {
        NV_FILE* f = nullptr;
        EXPECT_EQ(FileStreamCacheOpen(&f, path.c_str(), flags, NV_FileHintRandom()), NV_SUCCESS) << path;
        open_.push_back(f);
        return f;
    }
    // Opens directly and hands the object to the cache for closing.
    void CloseThroughTheCache(const std::string& path)
    {
        NV_FILE* f = nullptr;
        ASSERT_EQ(FileStreamCacheOpenFile(&f, path.c_str(), kWriteCreate, 0), NV_SUCCESS);
        ASSERT_EQ(FileStreamCacheClose(&f), NV_SUCCESS);
        EXPECT_EQ(f, nullptr);
    }
    // Closes the caller's objects through the cache and waits until the worker has closed them.
    void CloseAll()
    {
        std::vector<int> fds;
        for (NV_FILE*& f : open_) {
            if (!f) continue;
            fds.push_back(static_cast<int>(f->handle));
            EXPECT_EQ(FileStreamCacheClose(&f), NV_SUCCESS);
        }
        open_.clear();
        EXPECT_TRUE(WaitFor([&] { return FileStreamCachePendingForTest() == 0; }));
        for (int fd : fds) EXPECT_TRUE(WaitFor([&] { return !FdOpen(fd); }));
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

TEST_P(FileStreamCache, OneOpenFilePerFullNameAndAccessLetterCaseKept)
{
    ASSERT_EQ(FileStreamCacheStart(0), NV_SUCCESS);
    ASSERT_EQ(::mkdir(Path("d").c_str(), 0700), 0);
    NV_FILE* a = Open(Path("f.log"));
    NV_FILE* b = Open(Path("d/../f.log"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->handle, b->handle);
    Write(a, "abc");
    EXPECT_EQ(Position(&b), 3);  // duplicates of one open file share its position

    NV_FILE* c = Open(Path("f.log"), NV_FILE_READWRITE | NV_FILE_OPEN_ALWAYS);
    EXPECT_EQ(Position(&c), 0);  // another access: a file of its own
    NV_FILE* upper = Open(Path("F.log"));
    EXPECT_EQ(Position(&upper), 0);  // another file
    Write(upper, "UP");
    EXPECT_EQ(nvtest::ReadFile(Path("f.log")), "abc");
    EXPECT_EQ(nvtest::ReadFile(Path("F.log")), "UP");

    // Two cached files of f.log (one per access) stay open once the callers' objects are closed.
    CloseAll();
    EXPECT_EQ(OpenCount(Path("f.log")), 2);
    EXPECT_EQ(OpenCount(Path("F.log")), 1);
    NV_FILE* again = Open(Path("f.log"));
    EXPECT_EQ(Position(&again), 3);  // served by the cached file, where it was left
}

TEST_P(FileStreamCache, KeyIsTheFullNameAndTheAccessBits)
{
    ASSERT_TRUE(nvtest::WriteFile(Path("Mixed.LOG"), ""));
    char key[kFileStreamCacheKeySize];
    ASSERT_EQ(FileStreamCacheKey(key, Path("Mixed.LOG").c_str(), NV_FILE_READWRITE | NV_FILE_OPEN_ALWAYS),
              NV_SUCCESS);
    EXPECT_EQ(std::string(key), Path("Mixed.LOG") + "06");
    ASSERT_EQ(FileStreamCacheKey(key, Path("./Mixed.LOG").c_str(), NV_FILE_READ), NV_SUCCESS);
    EXPECT_EQ(std::string(key), Path("Mixed.LOG") + "02");
    EXPECT_EQ(FileStreamCacheKey(key, Path("missing").c_str(), NV_FILE_READ), NV_ENOENT);

    // A full name of 257 characters fits, one of 258 does not.
    for (size_t length : {size_t(257), size_t(258)}) {
        const size_t nameLength = length - (dir_.size() + 1);
        ASSERT_TRUE(nameLength > 0 && nameLength < 256) << dir_;
        const std::string path = Path(std::string(nameLength, 'k'));
        ASSERT_TRUE(nvtest::WriteFile(path, ""));
        EXPECT_EQ(FileStreamCacheKey(key, path.c_str(), NV_FILE_WRITE), length == 257 ? NV_SUCCESS : NV_EILSEQ);
    }
}

TEST_P(FileStreamCache, AKeyThatDoesNotFitFallsBackToADirectOpen)
{
    ASSERT_EQ(FileStreamCacheStart(0), NV_SUCCESS);
    const size_t nameLength = 258 - (dir_.size() + 1);
    const std::string path = Path(std::string(nameLength, 'f'));
    NV_FILE* f = Open(path);
    ASSERT_NE(f, nullptr);
    Write(f, "long");
    CloseAll();
    EXPECT_EQ(OpenCount(path), 0);  // nothing cached
    EXPECT_EQ(nvtest::ReadFile(path), "long");
}

TEST_P(FileStreamCache, FlushIsDoneByTheWorkerAndTheCallerKeepsTheFile)
{
    ASSERT_EQ(FileStreamCacheStart(0), NV_SUCCESS);
    NV_FILE* f = Open(Path("f.log"));
    nv_sys.fdatasync = CountingSync;
    Write(f, "data");
    EXPECT_EQ(FileStreamCacheFlush(&f), NV_SUCCESS);
    EXPECT_TRUE(WaitFor([] { return g_syncs.load() >= 1; }));
    Write(f, "more");  // still the caller's
    CloseAll();
    EXPECT_EQ(FileStreamCacheStop(), NV_SUCCESS);
    EXPECT_EQ(nvtest::ReadFile(Path("f.log")), "datamore");

    NV_FILE* none = nullptr;
    EXPECT_EQ(FileStreamCacheClose(&none), NV_EINVAL);
    EXPECT_EQ(FileStreamCacheClose(nullptr), NV_EINVAL);
    EXPECT_EQ(FileStreamCacheFlush(&none), NV_EINVAL);
}

TEST_P(FileStreamCache, WithTheQueueFullACloseIsDoneAtOnceAndAQueuedFlushStillRuns)
{
    ASSERT_EQ(FileStreamCacheStart(0), NV_SUCCESS);
    nv_sys.close = HoldingClose;
    nv_sys.fdatasync = CountingSync;
    // The first close keeps the worker busy...
    NV_FILE* first = nullptr;
    ASSERT_EQ(FileStreamCacheOpenFile(&first, Path("held").c_str(), kWriteCreate, 0), NV_SUCCESS);
    g_holdFd = static_cast<int>(first->handle);
    ASSERT_EQ(FileStreamCacheClose(&first), NV_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return g_holding.load(); }));
    // ...a flush of a file and kFileStreamCacheRequests - 1 closes wait in the queue...
    NV_FILE* flushed = nullptr;
    ASSERT_EQ(FileStreamCacheOpenFile(&flushed, Path("flushed").c_str(), kWriteCreate, 0), NV_SUCCESS);
    Write(flushed, "kept");
    ASSERT_EQ(FileStreamCacheFlush(&flushed), NV_SUCCESS);
    std::vector<int> queued;
    for (int i = 1; i < kFileStreamCacheRequests; ++i) {
        NV_FILE* f = nullptr;
        ASSERT_EQ(FileStreamCacheOpenFile(&f, Path("q" + std::to_string(i)).c_str(), kWriteCreate, 0), NV_SUCCESS);
        queued.push_back(static_cast<int>(f->handle));
        ASSERT_EQ(FileStreamCacheClose(&f), NV_SUCCESS);
    }
    EXPECT_EQ(FileStreamCachePendingForTest(), kFileStreamCacheRequests);
    for (int fd : queued) EXPECT_TRUE(FdOpen(fd));
    // ...so closing the flushed file is done at once in this thread: its object is gone before the
    // worker comes to the flush, which works on a duplicate of its own.
    const int flushedFd = static_cast<int>(flushed->handle);
    EXPECT_EQ(FileStreamCacheClose(&flushed), NV_SUCCESS);
    EXPECT_EQ(flushed, nullptr);
    EXPECT_FALSE(FdOpen(flushedFd));
    EXPECT_EQ(g_syncs.load(), 0);

    g_letGo = true;
    EXPECT_EQ(FileStreamCacheStop(), NV_SUCCESS);  // the queued work is done first
    EXPECT_EQ(g_syncs.load(), 1);
    for (int fd : queued) EXPECT_FALSE(FdOpen(fd));
    EXPECT_EQ(OpenCount(Path("flushed")), 0);
    EXPECT_EQ(nvtest::ReadFile(Path("flushed")), "kept");
}

TEST_P(FileStreamCache, AnEntryUnusedForAnHourIsClosedByTheNextCloseRequest)
{
    nv_sys.clock_gettime = AheadClock;
    ASSERT_EQ(FileStreamCacheStart(0), NV_SUCCESS);
    Open(Path("old.log"));
    CloseAll();
    Open(Path("new.log"));
    CloseAll();
    EXPECT_EQ(OpenCount(Path("old.log")), 1);
    g_clockAhead = kFileStreamCacheIdleSeconds - 10;
    NV_FILE* recent = Open(Path("new.log"));  // used again: its time starts anew
    ASSERT_NE(recent, nullptr);
    CloseAll();
    EXPECT_EQ(OpenCount(Path("old.log")), 1) << "not an hour yet";
    g_clockAhead = kFileStreamCacheIdleSeconds + 1;
    CloseThroughTheCache(Path("other"));
    EXPECT_TRUE(WaitFor([&] { return OpenCount(Path("old.log")) == 0; }));
    EXPECT_EQ(OpenCount(Path("new.log")), 1);
}

TEST_P(FileStreamCache, AtTheLimitAFurtherFileOpensUncachedAndItsCloseLeavesTheCacheAlone)
{
    ASSERT_EQ(FileStreamCacheStart(2), NV_SUCCESS);
    Open(Path("1"));
    Open(Path("2"));
    NV_FILE* third = Open(Path("3"));
    ASSERT_NE(third, nullptr);
    Write(third, "x");
    CloseAll();
    EXPECT_EQ(OpenCount(Path("1")), 1);
    EXPECT_EQ(OpenCount(Path("2")), 1);
    EXPECT_EQ(OpenCount(Path("3")), 0);
    EXPECT_EQ(nvtest::ReadFile(Path("3")), "x");
}

TEST_P(FileStreamCache, WithoutTheCacheOpensAreDirectAndClosesAndFlushesImmediate)
{
    EXPECT_FALSE(FileStreamCacheIsStarted());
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

TEST_P(FileStreamCache, FailedOpensGiveTheFilesOwnError)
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
    // A cached entry whose open fails is dropped: the next open of the key tries again.
    ASSERT_TRUE(nvtest::WriteFile(Path("locked"), "z", 0000));
    NV_FILE* f = nullptr;
    if (::geteuid() != 0) {
        EXPECT_NE(FileStreamCacheOpen(&f, Path("locked").c_str(), NV_FILE_READ | NV_FILE_OPEN_EXISTING, 0),
                  NV_SUCCESS);
        EXPECT_EQ(f, nullptr);
    }
    ASSERT_EQ(::chmod(Path("locked").c_str(), 0600), 0);
    NV_FILE* g = Open(Path("locked"), NV_FILE_READ | NV_FILE_OPEN_EXISTING);
    EXPECT_NE(g, nullptr);
}

// A store that never has room: every open is direct.
int g_takes = 0;
const FileStreamCacheStore kNoRoom = {
    "no room",
    [](int32_t) { return NV_RESULT(NV_SUCCESS); },
    [] { return NV_RESULT(NV_SUCCESS); },
    [](const char*) -> FileStreamCacheEntry* {
        ++g_takes;
        return nullptr;
    },
    [](FileStreamCacheEntry*) {},
    [](FileStreamCacheEntry*) {},
    [](int32_t) {},
    0,
};

TEST_P(FileStreamCache, StartsOnceStopsCleanlyAndTakesTheStoreGivenBeforeTheStart)
{
    EXPECT_EQ(FileStreamCacheStop(), NV_SUCCESS);  // not running
    EXPECT_EQ(FileStreamCacheStart(-1), NV_EINVAL);
    EXPECT_EQ(FileStreamCacheStart(5), NV_SUCCESS);
    EXPECT_EQ(FileStreamCacheStart(0), NV_SUCCESS);  // already running
    EXPECT_TRUE(FileStreamCacheIsStarted());
    EXPECT_EQ(FileStreamCacheUseStore(&kNoRoom), NV_EBUSY);
    NV_FILE* f = Open(Path("1"));
    // Callers' duplicates outlive the cache.
    EXPECT_EQ(FileStreamCacheStop(), NV_SUCCESS);
    Write(f, "x");
    EXPECT_EQ(nvtest::ReadFile(Path("1")), "x");
    EXPECT_EQ(FileStreamCacheStop(), NV_SUCCESS);

    g_takes = 0;
    ASSERT_EQ(FileStreamCacheUseStore(&kNoRoom), NV_SUCCESS);
    ASSERT_EQ(FileStreamCacheStart(0), NV_SUCCESS);
    Open(Path("1"));
    EXPECT_EQ(g_takes, 1);
    CloseAll();
    EXPECT_EQ(OpenCount(Path("1")), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, FileStreamCache,
                         ::testing::Values(FileStreamCacheMapStore(), FileStreamCacheLockedStore()),
                         [](const ::testing::TestParamInfo<const FileStreamCacheStore*>& info) {
                             return info.param == FileStreamCacheLockedStore() ? std::string("LockedMap")
                                                                               : std::string("Map");
                         });
