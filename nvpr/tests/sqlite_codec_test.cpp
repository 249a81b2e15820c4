// Tests of the page codec: geometry, round trips under a key (rollback journal and WAL), refusal
// of a wrong key and of damaged pages, rekey in every direction, and plain databases left alone.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "nv_sqlite_codec.h"
#include "nv_test_support.h"

namespace {

// Checks an SQLite page-encryption VFS by driving real database files through it and then
// inspecting both the query results and the raw bytes on disk. A fixture gives each test a scratch
// directory, opens connections with or without a key, fills one table with a recognisable text and
// reads it back as one string. Connections stay on a list until they are closed, so a test that
// stops early still has them released. Tests that look at the file usually close the connection
// first, then reopen it to prove that the stored form can be read again.
const char kSecretText[] = "SEGREDO-EM-CLARO-0123456789";

class SqliteCodecTest : public nvtest::ScratchDirTest {
protected:
    SqliteCodecTest() : ScratchDirTest("sqlcodec") {}
    // The codec VFS has to be registered before Open can name it. This runs once per test, so
    // registration must also succeed when it is repeated in one process.
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        ASSERT_EQ(SQLITE_OK, NV_SqliteCodecRegister(0));
        path_ = Path("cofre.db");
    }
    void TearDown() override
    {
        // Picks up handles left by tests that end without Close or stop at a failed ASSERT.
        // sqlite3_close_v2 accepts a connection that still has unfinalized statements, where
        // sqlite3_close would refuse with SQLITE_BUSY.
        for (sqlite3* db : open_) sqlite3_close_v2(db);
        ScratchDirTest::TearDown();
    }

    // A null key leaves the connection unkeyed, and a null vfs selects SQLite's default VFS
    // instead of the codec. SQLite reads the file lazily, so a wrong key does not fail here: the
    // key call still returns SQLITE_OK and the error shows at the first page read.
    sqlite3* Open(const char* key, const char* vfs = kNvCodecVfsName)
    {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
        EXPECT_EQ(SQLITE_OK, rc);
        // Recorded even if the open failed, because SQLite normally hands back a handle in that
        // case too and it still needs closing.
        open_.push_back(db);
        if (key) {
            EXPECT_EQ(SQLITE_OK, NV_SqliteKeyV2(db, nullptr, key, static_cast<int>(std::strlen(key))));
        }
        return db;
    }
    // Takes the handle off the list before closing it, otherwise TearDown would close it a second
    // time. The strict sqlite3_close also proves that no statement was left open on the
    // connection.
    void Close(sqlite3* db)
    {
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (*it == db) {
                open_.erase(it);
                break;
            }
        }
        EXPECT_EQ(SQLITE_OK, sqlite3_close(db));
    }
    static int Exec(sqlite3* db, const std::string& sql)
    {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // Every value of t.v in order, or the error as "rc=<n>".
    static std::string Values(sqlite3* db)
    {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db, "SELECT v FROM t ORDER BY id", -1, &st, nullptr);
        // Preparing the query loads the schema from page 1, so a wrong key or a damaged first page
        // ends here, while damage on a later page appears in the step loop below.
        if (rc != SQLITE_OK) return "rc=" + std::to_string(rc);
        std::string out;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            out += ";";
        }
        sqlite3_finalize(st);
        // A scan that breaks off midway returns only the error text and drops the rows gathered so
        // far, so a partial read can't pass for a full one.
        return rc == SQLITE_DONE ? out : "rc=" + std::to_string(rc);
    }
    // A table that fills a few pages, with the secret text in it.
    static void Fill(sqlite3* db, int rows = 40)
    {
        ASSERT_EQ(SQLITE_OK, Exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?)", -1, &st, nullptr));
        for (int i = 0; i < rows; ++i) {
            // Each value is 229 or 230 bytes long, so 40 rows take about 9 kB and spread over
            // several 4096-byte pages, while 3 rows fit on a single one.
            std::string v = std::string(kSecretText) + "-" + std::to_string(i) + std::string(200, 'x');
            sqlite3_bind_text(st, 1, v.c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(SQLITE_DONE, sqlite3_step(st));
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
    }
    // Must build the same text as Fill, row for row, with the ';' that Values puts after each one.
    static std::string Expected(int rows = 40)
    {
        std::string out;
        for (int i = 0; i < rows; ++i) out += std::string(kSecretText) + "-" + std::to_string(i) + std::string(200, 'x') + ";";
        return out;
    }
    std::string FileBytes(const std::string& suffix = "") { return nvtest::ReadFile(path_ + suffix); }
    // Flips the bits set in mask by rewriting the whole file, so it is meant for a database with
    // no open connection.
    void PatchByte(size_t offset, uint8_t mask)
    {
        std::string bytes = FileBytes();
        ASSERT_LT(offset, bytes.size());
        bytes[offset] = static_cast<char>(bytes[offset] ^ mask);
        ASSERT_TRUE(nvtest::WriteFile(path_, bytes));
    }

    std::string path_;
    std::vector<sqlite3*> open_;
};

TEST(SqliteCodecGeometry, LayoutOfThePageParts)
{
    // The reserve holds the IV area, the padding and a 48-byte MAC at the page end. For 1024/100
    // the 924 plain bytes grow by 4 to 928, a multiple of 16, which leaves 100 - 4 - 48 = 48 for
    // the IV area. With 112 reserved bytes no padding is needed and the IV area grows to 64. In
    // the refused rows the geometry fields must come back as zero.
    struct Case {
        int pageSize, reserve, result, pad, ivArea, macOffset, cipher;
    } cases[] = {
        {4096, 96, 0, 0, 48, 4048, 4000},
        {1024, 96, 0, 0, 48, 976, 928},
        {65536, 96, 0, 0, 48, 65488, 65440},
        {1024, 100, 0, 4, 48, 976, 928},   // 924 plain bytes padded to 928
        {4096, 112, 0, 0, 64, 4048, 3984},
        {4096, 95, NV_CODEC_ERROR_RESERVE, 0, 0, 0, 0},
        {4096, 0, NV_CODEC_ERROR_RESERVE, 0, 0, 0, 0},
        {1000, 96, 22, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        NV_CODEC_GEOMETRY g;
        EXPECT_EQ(c.result, NV_CodecGeometry(c.pageSize, c.reserve, &g)) << c.pageSize << "/" << c.reserve;
        EXPECT_EQ(c.pad, g.pad) << c.pageSize << "/" << c.reserve;
        EXPECT_EQ(c.ivArea, g.ivAreaLength) << c.pageSize << "/" << c.reserve;
        EXPECT_EQ(c.macOffset, g.macOffset) << c.pageSize << "/" << c.reserve;
        EXPECT_EQ(c.cipher, g.cipherLength) << c.pageSize << "/" << c.reserve;
        if (c.result == 0) {
            // The IV area and the ciphertext together must fill the page exactly up to the MAC,
            // for example 48 + 4000 = 4096 - 48.
            EXPECT_EQ(c.pageSize - kCodecMacLength, g.ivAreaLength + g.cipherLength);
        }
    }
}

// Round trips under a key, in each journal mode: the data comes back, and neither the database
// file nor its journal or WAL holds it in the clear.
TEST_F(SqliteCodecTest, RoundTripUnderAKeyInEachJournalMode)
{
    for (const char* mode : {"DELETE", "WAL", "TRUNCATE", "PERSIST"}) {
        SCOPED_TRACE(mode);
        // Each mode starts from an empty directory, since the database of the previous pass would
        // make CREATE TABLE fail.
        nvtest::RemoveTree(dir_);
        ASSERT_EQ(0, ::mkdir(dir_.c_str(), 0700));
        sqlite3* db = Open("senha certa");
        ASSERT_EQ(SQLITE_OK, Exec(db, std::string("PRAGMA journal_mode = ") + mode));
        Fill(db);
        // The transaction is left open on purpose: in DELETE mode the rollback journal exists only
        // until the commit, so it has to be read before that.
        ASSERT_EQ(SQLITE_OK, Exec(db, "BEGIN; UPDATE t SET v = v WHERE id < 5;"));
        std::string journal = FileBytes(std::string(mode) == std::string("WAL") ? "-wal" : "-journal");
        EXPECT_EQ(std::string::npos, journal.find(kSecretText));
        ASSERT_EQ(SQLITE_OK, Exec(db, "COMMIT"));
        EXPECT_EQ(Expected(), Values(db));
        Close(db);

        std::string file = FileBytes();
        EXPECT_EQ(std::string::npos, file.find(kSecretText));
        // Comparing 16 bytes covers the 15 characters and the terminating zero of SQLite's header
        // string.
        EXPECT_NE(0, std::memcmp(file.data(), "SQLite format 3", 16));
        // Page geometry stays readable: page size 4096 and 96 reserved bytes.
        EXPECT_EQ(0x10, static_cast<uint8_t>(file[16]));
        // The page size is stored big-endian at offset 16, so 0x10 0x00 is 4096. Offset 20 holds
        // the number of reserved bytes per page.
        EXPECT_EQ(0x00, static_cast<uint8_t>(file[17]));
        EXPECT_EQ(96, static_cast<uint8_t>(file[20]));

        db = Open("senha certa");
        EXPECT_EQ(Expected(), Values(db));
        EXPECT_EQ(1, NV_SqliteCodecIsKeyed(db, "main"));
        Close(db);
    }
}

TEST_F(SqliteCodecTest, SmallPagesAndAPaddedReserveRoundTrip)
{
    sqlite3* db = Open(nullptr);
    // Page size and reserve are set while the database is still empty, because both are fixed once
    // its first page has been written. The key follows, and the codec has to work with the 100
    // reserved bytes it finds.
    ASSERT_EQ(SQLITE_OK, Exec(db, "PRAGMA page_size = 1024"));
    int reserve = 100;
    ASSERT_EQ(SQLITE_OK, sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve));
    ASSERT_EQ(SQLITE_OK, NV_SqliteKeyV2(db, "main", "k", 1));
    Fill(db);
    Close(db);
    std::string file = FileBytes();
    // 0x04 is the high byte of 1024 (0x0400).
    EXPECT_EQ(0x04, static_cast<uint8_t>(file[16]));
    EXPECT_EQ(100, static_cast<uint8_t>(file[20]));
    db = Open("k");
    EXPECT_EQ(Expected(), Values(db));
}

TEST_F(SqliteCodecTest, WrongOrMissingKeyIsRefused)
{
    sqlite3* db = Open("senha certa");
    Fill(db);
    Close(db);

    db = Open("senha errada");
    EXPECT_EQ("rc=" + std::to_string(SQLITE_NOTADB), Values(db));
    // SQLite reports SQLITE_NOTADB for a wrong key and for a missing one alike; the codec's own
    // error code tells that the MAC check failed.
    EXPECT_EQ(NV_CODEC_ERROR_MAC, NV_SqliteCodecError(db, nullptr));
    Close(db);

    db = Open(nullptr);
    EXPECT_EQ("rc=" + std::to_string(SQLITE_NOTADB), Values(db));
    Close(db);
    // The stock VFS cannot read it either.
    db = Open(nullptr, nullptr);
    EXPECT_EQ("rc=" + std::to_string(SQLITE_NOTADB), Values(db));
}

// Any changed bit of a stored page - IV area, ciphertext or MAC - makes its read fail.
TEST_F(SqliteCodecTest, DamagedPageIsDetected)
{
    sqlite3* db = Open("k");
    Fill(db);
    Close(db);
    const std::string pristine = FileBytes();
    struct Case {
        size_t offset;
        // Page n starts at (n - 1) * 4096. Damage on page 1 surfaces as SQLITE_NOTADB, and on
        // later pages as SQLITE_IOERR_DATA.
        int expect;
    } cases[] = {
        {0, SQLITE_NOTADB},                        // page 1, IV
        {30, SQLITE_NOTADB},                       // page 1, IV area
        {2000, SQLITE_NOTADB},                     // page 1, ciphertext
        {4095, SQLITE_NOTADB},                     // page 1, MAC
        {4096 + 5, SQLITE_IOERR_DATA},             // page 2, IV
        {4096 + 1000, SQLITE_IOERR_DATA},          // page 2, ciphertext
        {4096 + 4048, SQLITE_IOERR_DATA},          // page 2, first MAC byte
        {2 * 4096 + 4095, SQLITE_IOERR_DATA},      // page 3, last MAC byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // Restores the undamaged file first, so that exactly one bit differs in each case.
        ASSERT_TRUE(nvtest::WriteFile(path_, pristine));
        PatchByte(c.offset, 0x01);
        db = Open("k");
        std::string got = Values(db);
        EXPECT_NE(Expected(), got);
        // The extended code is needed because Values shows only the primary one: SQLITE_IOERR_DATA
        // would appear there as plain SQLITE_IOERR.
        EXPECT_EQ(c.expect, sqlite3_extended_errcode(db)) << got;
        EXPECT_EQ(NV_CODEC_ERROR_MAC, NV_SqliteCodecError(db, nullptr));
        Close(db);
    }
    ASSERT_TRUE(nvtest::WriteFile(path_, pristine));
    db = Open("k");
    EXPECT_EQ(Expected(), Values(db));
}

TEST_F(SqliteCodecTest, EveryWriteOfAPageGetsAFreshIvArea)
{
    sqlite3* db = Open("k");
    // Three rows keep the whole table on page 2, so the 4096 bytes at offset 4096 are the table's
    // only page.
    Fill(db, 3);
    std::string before = FileBytes().substr(4096, 4096);
    // Change the rows and put them back: page 2 holds the same content again.
    ASSERT_EQ(SQLITE_OK, Exec(db, "UPDATE t SET v = v || 'z'"));
    ASSERT_EQ(SQLITE_OK, Exec(db, "UPDATE t SET v = substr(v, 1, length(v) - 1)"));
    std::string after = FileBytes().substr(4096, 4096);
    EXPECT_TRUE(before.substr(0, 48) != after.substr(0, 48));
    // With the same plain content, a repeated IV would give the same ciphertext. The 48 IV bytes
    // and the 4000 ciphertext bytes are compared separately, so both have to change.
    EXPECT_TRUE(before.substr(48, 4000) != after.substr(48, 4000));
    EXPECT_EQ(Expected(3), Values(db));
}

TEST_F(SqliteCodecTest, RekeyChangesTheKeyInEachJournalMode)
{
    for (const char* mode : {"DELETE", "WAL"}) {
        SCOPED_TRACE(mode);
        nvtest::RemoveTree(dir_);
        ASSERT_EQ(0, ::mkdir(dir_.c_str(), 0700));
        sqlite3* db = Open("antiga");
        ASSERT_EQ(SQLITE_OK, Exec(db, std::string("PRAGMA journal_mode = ") + mode));
        Fill(db);
        ASSERT_EQ(SQLITE_OK, NV_SqliteRekeyV2(db, "main", "nova", 4));
        // The connection that did the rekey must go on reading without being keyed again.
        EXPECT_EQ(Expected(), Values(db));
        Close(db);

        db = Open("antiga");
        EXPECT_EQ("rc=" + std::to_string(SQLITE_NOTADB), Values(db));
        Close(db);
        db = Open("nova");
        EXPECT_EQ(Expected(), Values(db));
        Close(db);
    }
}

TEST_F(SqliteCodecTest, RekeyToNothingMakesThePlainDatabaseAndBack)
{
    sqlite3* db = Open("k");
    Fill(db);
    // A null key of length 0 removes the encryption, and a null database name stands for main.
    ASSERT_EQ(SQLITE_OK, NV_SqliteRekeyV2(db, nullptr, nullptr, 0));
    EXPECT_EQ(0, NV_SqliteCodecIsKeyed(db, nullptr));
    EXPECT_EQ(Expected(), Values(db));
    Close(db);
    std::string file = FileBytes();
    EXPECT_EQ(0, std::memcmp(file.data(), "SQLite format 3", 16));
    EXPECT_NE(std::string::npos, file.find(kSecretText));
    db = Open(nullptr, nullptr);  // the stock VFS reads it
    EXPECT_EQ(Expected(), Values(db));
    Close(db);

    // A plain database with no reserve is encrypted by a rekey: it gets the reserve on the way.
    db = Open(nullptr);
    ASSERT_EQ(SQLITE_OK, NV_SqliteRekeyV2(db, nullptr, "outra", 5));
    EXPECT_EQ(1, NV_SqliteCodecIsKeyed(db, nullptr));
    EXPECT_EQ(Expected(), Values(db));
    Close(db);
    file = FileBytes();
    EXPECT_EQ(std::string::npos, file.find(kSecretText));
    db = Open("outra");
    EXPECT_EQ(Expected(), Values(db));
}

TEST_F(SqliteCodecTest, PlainDatabaseWithoutReserveIsEncryptedByARekey)
{
    sqlite3* db = Open(nullptr, nullptr);
    Fill(db);
    Close(db);
    // Guards the precondition: the default VFS must have written a file with no reserved bytes, or
    // the 96 checked after the rekey would prove nothing.
    ASSERT_EQ(0, static_cast<uint8_t>(FileBytes()[20]));
    db = Open(nullptr);
    ASSERT_EQ(SQLITE_OK, NV_SqliteRekeyV2(db, nullptr, "k", 1));
    Close(db);
    EXPECT_EQ(96, static_cast<uint8_t>(FileBytes()[20]));
    db = Open("k");
    EXPECT_EQ(Expected(), Values(db));
}

// Keying a plain database that has fewer reserved bytes than the codec needs is refused on every
// page operation; the file itself is not touched.
TEST_F(SqliteCodecTest, KeyOnAPlainDatabaseWithoutReserveIsRefused)
{
    sqlite3* db = Open(nullptr, nullptr);
    Fill(db);
    Close(db);
    const std::string plain = FileBytes();
    db = Open("k");
    EXPECT_NE(Expected(), Values(db));
    // Open still succeeds in setting the key, as the reserve is only checked when a page is used.
    // The codec error separates this refusal from a wrong key, which would give
    // NV_CODEC_ERROR_MAC.
    EXPECT_EQ(NV_CODEC_ERROR_RESERVE, NV_SqliteCodecError(db, nullptr));
    EXPECT_NE(SQLITE_OK, Exec(db, "INSERT INTO t(v) VALUES('x')"));
    Close(db);
    EXPECT_EQ(plain, FileBytes());
}

// A rekey that cannot commit (another connection reads) leaves the old key in force.
TEST_F(SqliteCodecTest, FailedRekeyKeepsTheOldKey)
{
    sqlite3* db = Open("antiga");
    Fill(db);
    sqlite3* reader = Open("antiga");
    // BEGIN alone takes no lock. The SELECT acquires the shared lock, and the open transaction
    // holds it until COMMIT, which keeps the rekey from committing.
    ASSERT_EQ(SQLITE_OK, Exec(reader, "BEGIN; SELECT count(*) FROM t;"));
    EXPECT_NE(SQLITE_OK, NV_SqliteRekeyV2(db, nullptr, "nova", 4));
    EXPECT_EQ(Expected(), Values(db));
    ASSERT_EQ(SQLITE_OK, Exec(reader, "COMMIT"));
    // The second connection still works with the old key too, so the failed rekey left no pages
    // under the new one.
    EXPECT_EQ(Expected(), Values(reader));
    Close(reader);
    Close(db);
    db = Open("nova");
    EXPECT_NE(Expected(), Values(db));
    Close(db);
    db = Open("antiga");
    EXPECT_EQ(Expected(), Values(db));
}

// Without a key the codec VFS writes exactly what the stock VFS writes.
TEST_F(SqliteCodecTest, PlainDatabaseIsUntouched)
{
    sqlite3* db = Open(nullptr);
    Fill(db);
    Close(db);
    const std::string viaCodec = FileBytes();
    // The second database must be created from nothing at the same path, with the same statements
    // in the same order, for the two files to be comparable byte by byte.
    ASSERT_EQ(0, ::unlink(path_.c_str()));
    db = Open(nullptr, nullptr);
    Fill(db);
    Close(db);
    EXPECT_TRUE(FileBytes() == viaCodec);
    EXPECT_EQ(0, std::memcmp(viaCodec.data(), "SQLite format 3", 16));
    db = Open(nullptr);
    EXPECT_EQ(Expected(), Values(db));
    EXPECT_EQ(0, NV_SqliteCodecIsKeyed(db, nullptr));
}

// An attached database keyed on its own, next to a plain main database.
TEST_F(SqliteCodecTest, AttachedDatabaseKeyedByName)
{
    sqlite3* db = Open(nullptr);
    std::string other = Path("outro.db");
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "ATTACH ? AS aux", -1, &st, nullptr));
    sqlite3_bind_text(st, 1, other.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(SQLITE_DONE, sqlite3_step(st));
    // The ATTACH statement has to be finalized, or the strict Close at the end would fail with
    // SQLITE_BUSY.
    sqlite3_finalize(st);
    // Keyed before anything is written to it, so its very first page is already stored encrypted.
    // The key applies to this one schema name and leaves main plain.
    ASSERT_EQ(SQLITE_OK, NV_SqliteKeyV2(db, "aux", "k", 1));
    ASSERT_EQ(SQLITE_OK, Exec(db, "CREATE TABLE aux.s(v TEXT); INSERT INTO aux.s VALUES('" + std::string(kSecretText) + "');"
                                  "CREATE TABLE main.p(v TEXT); INSERT INTO main.p VALUES('" + std::string(kSecretText) + "');"));
    Close(db);
    EXPECT_EQ(std::string::npos, nvtest::ReadFile(other).find(kSecretText));
    EXPECT_NE(std::string::npos, FileBytes().find(kSecretText));
}

TEST_F(SqliteCodecTest, KeyNeedsTheCodecVfs)
{
    sqlite3* db = Open(nullptr, nullptr);
    EXPECT_EQ(SQLITE_ERROR, NV_SqliteKeyV2(db, nullptr, "k", 1));
    // Passing no key asks for nothing, so it succeeds even on a connection that does not use the
    // codec VFS.
    EXPECT_EQ(SQLITE_OK, NV_SqliteKeyV2(db, nullptr, nullptr, 0));
}

}  // namespace
