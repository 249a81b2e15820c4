// Crypto-library allocation hooks and heap helpers, the lazily created mutex records and their
// call-once, and the codec interface's entry points over the page codec (key, rekey, the key of an
// attached database).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nv_crypto_glue.h"
#include "nv_memory.h"
#include "nv_sqlite_codec.h"
#include "nv_test_support.h"

namespace {

TEST(CryptoGlue, CallocAndFree)
{
    auto* p = static_cast<uint8_t*>(CryptoLibCalloc(7, 9));
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 63; ++i) EXPECT_EQ(0, p[i]);
    EXPECT_EQ(63u, NV_MemSize(p));
    CryptoLibFree(p);
    CryptoLibFree(nullptr);
    EXPECT_EQ(nullptr, CryptoLibCalloc(SIZE_MAX / 2, 3));  // count x size overflows
    void* empty = CryptoLibCalloc(0, 16);
    EXPECT_EQ(NV_MemEmptyBlock(), empty);
    CryptoLibFree(empty);
    const NV_RESULT hooks = CryptoLibInstallHooks();
    EXPECT_TRUE(hooks == 0 || hooks == NV_ENOSYS) << hooks;
}

TEST(CryptoGlue, HeapBlocks)
{
    auto* z = static_cast<uint8_t*>(HeapBlockAlloc(32, kHeapZeroMemory));
    ASSERT_NE(nullptr, z);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(0, z[i]);
    std::memcpy(z, "dados", 6);
    auto* r = static_cast<char*>(HeapBlockRealloc(z, 100));
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("dados", r);
    HeapBlockFree(r);
    void* fresh = HeapBlockRealloc(nullptr, 10);
    ASSERT_NE(nullptr, fresh);
    HeapBlockFree(fresh);
    void* m = HeapBlockMalloc(10);
    ASSERT_NE(nullptr, m);
    HeapBlockFree(m);
    HeapBlockFree(nullptr);
}

// ---- Mutex records and call-once ------------------------------------------------------------

TEST(CryptoMutex, FirstLockCreatesTheLockAndFreeForgetsIt)
{
    NV_CRYPTO_MUTEX m;
    std::memset(&m, 0xA5, sizeof m);
    NV_CryptoMutexInit(&m);
    EXPECT_EQ(NV_CRYPTO_MUTEX_NONE, m.state);
    EXPECT_EQ(nullptr, m.section);
    EXPECT_EQ(kCryptoMutexError, NV_CryptoMutexUnlock(&m));  // nothing to release yet

    ASSERT_EQ(0, NV_CryptoMutexLock(&m));
    EXPECT_EQ(NV_CRYPTO_MUTEX_READY, m.state);
    void* section = m.section;
    ASSERT_NE(nullptr, section);
    EXPECT_EQ(0, NV_CryptoMutexUnlock(&m));
    ASSERT_EQ(0, NV_CryptoMutexLock(&m));  // the same lock again, not a new one
    EXPECT_EQ(section, m.section);
    EXPECT_EQ(0, NV_CryptoMutexUnlock(&m));

    NV_CryptoMutexFree(&m);
    EXPECT_EQ(NV_CRYPTO_MUTEX_NONE, m.state);
    EXPECT_EQ(nullptr, m.section);
    EXPECT_EQ(kCryptoMutexError, NV_CryptoMutexUnlock(&m));
    NV_CryptoMutexFree(&m);  // twice: nothing left to free
    EXPECT_EQ(kCryptoMutexError, NV_CryptoMutexLock(nullptr));
}

// Threads that lock a fresh record at once must agree on one lock: each sees the same lock while
// it holds it, and a counter changed only under the lock loses no update.
TEST(CryptoMutex, ThreadsLockingAFreshRecordAtOnceShareOneLock)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    constexpr int kTurns = 500;
    for (int round = 0; round < kRounds; ++round) {
        NV_CRYPTO_MUTEX m = {};
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        long counter = 0;
        std::vector<void*> seen(kThreads, nullptr);
        std::vector<int> failures(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < kTurns; ++i) {
                    if (NV_CryptoMutexLock(&m) != 0) {
                        ++failures[t];
                        continue;
                    }
                    void* mine = std::atomic_ref<void*>(m.section).load();
                    if (seen[t] && seen[t] != mine) ++failures[t];
                    seen[t] = mine;
                    // A short spin (not a yield, which on a loaded machine hands the CPU away
                    // for a whole time slice while the lock is held) widens the window a second
                    // holder would need to lose this update.
                    long v = counter;
                    for (int spin = 0; spin < 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
                    counter = v + 1;
                    if (NV_CryptoMutexUnlock(&m) != 0) ++failures[t];
                }
            });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        go = true;
        for (auto& th : threads) th.join();
        ASSERT_EQ(long(kThreads) * kTurns, counter) << "round " << round;
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(0, failures[t]) << "round " << round << " thread " << t;
            EXPECT_EQ(m.section, seen[t]) << "round " << round << " thread " << t;
        }
        EXPECT_EQ(NV_CRYPTO_MUTEX_READY, m.state);
        NV_CryptoMutexFree(&m);
    }
}

std::atomic<int> g_onceRuns{0};

void CountedInitialiser()
{
    ++g_onceRuns;
    std::this_thread::yield();  // let the other callers arrive while it runs
}

TEST(CryptoMutex, CallOnceRunsTheInitialiserOncePerFlag)
{
    g_onceRuns = 0;
    int32_t done = 0;
    std::atomic<bool> go{false};
    std::vector<int> results(8, -1);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            results[t] = NV_CryptoCallOnce(CountedInitialiser, &done);
            // Whoever returns finds the initialiser has run.
            if (g_onceRuns.load() != 1) results[t] = -2;
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(1, g_onceRuns.load());
    EXPECT_NE(0, done);
    for (int r : results) EXPECT_EQ(0, r);

    EXPECT_EQ(0, NV_CryptoCallOnce(CountedInitialiser, &done));  // already done
    EXPECT_EQ(1, g_onceRuns.load());
    int32_t other = 0;
    EXPECT_EQ(0, NV_CryptoCallOnce(CountedInitialiser, &other));  // another flag runs it again
    EXPECT_EQ(2, g_onceRuns.load());
}

class CodecEntryPoints : public nvtest::ScratchDirTest {
protected:
    CodecEntryPoints() : ScratchDirTest("codecapi") {}
    sqlite3* Open(const std::string& path)
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                             kNvCodecVfsName));
        return db;
    }
    static int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    static std::string One(sqlite3* db, const char* sql)
    {
        sqlite3_stmt* st = nullptr;
        std::string v = "<error>";
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return v;
    }
};

TEST_F(CodecEntryPoints, KeyRekeyAndAttachWithoutKey)
{
    ASSERT_EQ(SQLITE_OK, NV_SqliteCodecRegister(0));
    const std::string mainPath = Path("principal.db"), auxPath = Path("anexo.db");
    {
        sqlite3* plain = Open(auxPath);
        ASSERT_EQ(SQLITE_OK, Exec(plain, "CREATE TABLE a(v TEXT); INSERT INTO a VALUES('anexo');"));
        sqlite3_close(plain);
    }
    sqlite3* db = Open(mainPath);
    ASSERT_EQ(SQLITE_OK, sqlite3_key(db, "chave-um", 8));
    ASSERT_EQ(SQLITE_OK, Exec(db, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('principal');"));
    EXPECT_EQ(1, NV_SqliteCodecIsKeyed(db, "main"));

    // An attached database given no key: the codec's attach path with the key of
    // sqlite3CodecGetKey leaves it plain and readable.
    void* key = reinterpret_cast<void*>(1);
    int keyLength = 0;
    sqlite3CodecGetKey(db, 2, &key, &keyLength);
    EXPECT_EQ(nullptr, key);
    EXPECT_EQ(-1, keyLength);
    const std::string attach = "ATTACH '" + auxPath + "' AS aux";
    ASSERT_EQ(SQLITE_OK, Exec(db, attach.c_str()));
    ASSERT_EQ(SQLITE_OK, NV_SqliteCodecAttach(db, 2, key, keyLength));
    EXPECT_EQ("anexo", One(db, "SELECT v FROM aux.a"));
    EXPECT_EQ(0, NV_SqliteCodecIsKeyed(db, "aux"));
    ASSERT_EQ(SQLITE_OK, Exec(db, "DETACH aux"));

    ASSERT_EQ(SQLITE_OK, sqlite3_rekey(db, "chave-dois", 10));
    sqlite3_activate_see("7bb07b8d471d642e");
    sqlite3_close(db);

    db = Open(mainPath);
    ASSERT_EQ(SQLITE_OK, sqlite3_key(db, "chave-um", 8));
    EXPECT_NE("principal", One(db, "SELECT v FROM t"));
    sqlite3_close(db);
    db = Open(mainPath);
    ASSERT_EQ(SQLITE_OK, sqlite3_key(db, "chave-dois", 10));
    EXPECT_EQ("principal", One(db, "SELECT v FROM t"));
    sqlite3_close(db);
}

}  // namespace
