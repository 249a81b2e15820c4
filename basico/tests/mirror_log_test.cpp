// Mirror log: the switch, record layout byte by byte, field defaults and cuts, complement areas,
// file names by day and module, failures of every append step (results, audit records, operator
// message, no partial record, the byte lock given back), a writer waiting out another's lock, and
// threads of two processes appending to one day file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file_handle_cache.h"
#include "framework_test_support.h"
#include "mirror_log.h"
#include "nbibllog.h"
#include "nv_inifile.h"
#include "server_core.h"
#include "nv_thread_local.h"
#include "nv_runtime_thread.h"

using fwtest::Exists;
using fwtest::ListDir;
using fwtest::ReadFile;

namespace {

using nvtest::RuntimeThread;

// The casts to uint8_t keep bytes of 0x80 and above from being sign-extended. Bytes 00 10 give
// 4096.
uint32_t Le16(const std::string& s, size_t at)
{
    return uint8_t(s[at]) | (uint32_t(uint8_t(s[at + 1])) << 8);
}

// Assembles the value unsigned and converts at the end, so a set top bit gives a negative number
// without shifting into a sign bit.
int32_t Le32(const std::string& s, size_t at)
{
    return int32_t(uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8) |
                   (uint32_t(uint8_t(s[at + 2])) << 16) | (uint32_t(uint8_t(s[at + 3])) << 24));
}

// Splits a mirror file into its records; a torn or malformed record fails the test.
std::vector<std::string> Records(const std::string& path)
{
    const std::string raw = ReadFile(path);
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < raw.size()) {
        EXPECT_GE(raw.size() - pos, kMirrorHeaderSize) << "torn header at " << pos;
        // EXPECT does not stop the function, so the loop must leave by itself before Le16 reads
        // past the end.
        if (raw.size() - pos < kMirrorHeaderSize) break;
        // The length field does not count its own two bytes: a record of 374 bytes stores 372.
        const size_t length = 2 + Le16(raw, pos);
        EXPECT_GE(length, kMirrorHeaderSize);
        EXPECT_EQ(Le16(raw, pos + 2), kMirrorSignature) << "at " << pos;
        EXPECT_LE(pos + length, raw.size()) << "torn record at " << pos;
        // A length below the header size or beyond the file would misplace the records that
        // follow, so splitting ends and the records found so far are returned.
        if (length < kMirrorHeaderSize || pos + length > raw.size()) break;
        out.push_back(raw.substr(pos, length));
        pos += length;
    }
    return out;
}

// A failed stat gives 0xFFFFFFFF, which no value masked with 07777 can equal, so a missing file
// cannot pass for one with the right mode.
unsigned ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFFFFFu;
}

// Whether a descriptor is open on a file of the mirror directory.
bool IsMirrorFd(int fd)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not terminate the string. One byte is held back for the NUL written below.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return strstr(target, "/espelho.log/") != nullptr;
}

// Takes (or gives back) an exclusive lock on byte 0 through a descriptor of our own: 0 when granted.
int OfdLock(int fd, short type)
{
    // Zeroing matters for the open-file-description commands: the kernel wants l_pid to be 0.
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    // This kind of lock belongs to the open file description, not to the process. A descriptor
    // opened separately therefore conflicts with the mirror's own, even within one process, and
    // F_OFD_SETLK fails at once instead of waiting.
    return fcntl(fd, F_OFD_SETLK, &fl);
}

// Fixture for the default traits: a temporary install tree, no pause between tries and a fixed
// clock. The switch stays off until a test calls SwitchOn.
class MirrorLog : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        ResetMirrorLogForTest();
        SetMirrorLogRetryPauseForTest(0);
        now_ = fwtest::LocalSeconds(2024, 3, 5, 14, 7, 9);
        UseFakeClock(now_);
    }
    void TearDown() override
    {
        ResetMirrorLogForTest();
        // The reset must have stopped the shared file cache before the tree with its files is
        // removed.
        EXPECT_FALSE(FileCacheIsStarted());
        fwtest::InstallTree::TearDown();
    }
    void SwitchOn() { WriteConfig("config/tarvo.ini", "[EspelhoLog]\nGeraEspelhoLog=1\n"); }
    // Writes a record without complement. The date given here goes into the header, while the day
    // file is chosen by the clock, so tests that move the clock get another file with the same
    // header date.
    NV_RESULT Main(const std::string& main, const char* nsu = "000123", int32_t op = kMirrorInsert, int32_t id = 5)
    {
        return MirrorLogMainOnly(op, 0, id, "20240305", "00012345", nsu, main.data(), main.size());
    }
    // Returns the audit records in listing order. The failure test counts them first and then
    // looks at what was added after that index.
    std::vector<fwtest::AuditRecord> Audit()
    {
        std::vector<fwtest::AuditRecord> all;
        for (const auto& name : ListDir("audit"))
            for (auto& r : fwtest::ReadAuditFile("audit/" + name, constants_)) all.push_back(r);
        return all;
    }
    const std::string today_ = "espelho.log/20240305.log";
    int64_t now_ = 0;
};

}  // namespace

TEST_F(MirrorLog, SwitchDecidesWhetherAnythingIsWritten)
{
    struct Case { const char* ini; bool on; } cases[] = {
        {nullptr, false},
        {"", false},
        {"[EspelhoLog]\nGeraEspelhoLog=0\n", false},
        {"[EspelhoLog]\nOutra=1\n", false},
        {"[Outra]\nGeraEspelhoLog=1\n", false},
        {"[EspelhoLog]\nGeraEspelhoLog=1\n", true},
        {"[EspelhoLog]\nGeraEspelhoLog=2\n", true},
        {"[EspelhoLog]\nGeraEspelhoLog=-1\n", true},
    };
    for (const auto& c : cases) {
        // The log is reset before the ini file changes, so that the switch of the previous case
        // does not carry over.
        ResetMirrorLogForTest();
        SetMirrorLogRetryPauseForTest(0);
        unlink(today_.c_str());
        // rmdir works on an empty directory, hence the unlink before it. Otherwise the directory
        // left by an "on" case would spoil the next check for its absence.
        rmdir("espelho.log");
        if (c.ini) WriteConfig("config/tarvo.ini", c.ini);
        else unlink("config/tarvo.ini");
        EXPECT_EQ(Main("registro"), NV_SUCCESS) << (c.ini ? c.ini : "(no file)");
        // Any value other than 0 in these cases turns the log on, 2 and -1 included. A missing
        // file, section or key means off.
        EXPECT_EQ(MirrorLogEnabled(), c.on ? 1 : 0);
        EXPECT_EQ(Exists("espelho.log"), c.on) << (c.ini ? c.ini : "(no file)");
        EXPECT_EQ(Exists(today_), c.on);
        EXPECT_EQ(bool(FileCacheIsStarted()), c.on);
        struct tm tm = {};
        uint8_t rec[kMirrorRecordMax];
        size_t length = 0;
        ASSERT_EQ(MirrorLogBuildRecord(rec, sizeof rec, &length, 0, 0, 5, tm, nullptr, nullptr, nullptr, "r", 1,
                                       nullptr, 0, nullptr, nullptr, 0),
                  NV_SUCCESS);
        EXPECT_EQ(InsereLogTransferencia(rec, length, "log", now_), NV_SUCCESS);
        // Both ways in obey the switch: one record comes from Main and one from
        // InsereLogTransferencia, or none from either.
        EXPECT_EQ(Records(today_).size(), c.on ? 2u : 0u);
    }
}

TEST_F(MirrorLog, RecordLayoutWithComplementAreas)
{
    SwitchOn();
    std::string main(214, 'M');
    main[57] = 's';  // stands for the scrambled protected area: copied as given
    std::string comp(324, '\0');
    for (size_t i = 0; i < comp.size(); ++i) comp[i] = char('A' + i % 26);
    // Two areas of the complement are copied, bytes 0 to 81 and 150 to 159. The bytes between and
    // after them must not reach the file.
    const int32_t offsets[] = {0, 150}, lengths[] = {82, 10};
    ASSERT_EQ(MirrorLogRecord(kMirrorInsert, 0, 5, "20240304", "00012345", "000123", main.data(), main.size(),
                              comp.data(), comp.size(), offsets, lengths, 2),
              NV_SUCCESS);

    auto recs = Records(today_);
    ASSERT_EQ(recs.size(), 1u);
    const std::string& r = recs[0];
    ASSERT_EQ(r.size(), 68u + 214 + 82 + 10);
    // The total is 68 + 214 + 82 + 10 = 374 bytes, and the length field leaves out its own two,
    // giving 372.
    EXPECT_EQ(Le16(r, 0), 66u + 306);
    EXPECT_EQ(Le16(r, 2), 4096u);
    EXPECT_EQ(Le16(r, 4), 0u);
    EXPECT_EQ(Le16(r, 6), 0u);
    EXPECT_EQ(Le16(r, 8), 5u);
    struct tm tm;
    time_t t = time_t(now_);
    localtime_r(&t, &tm);
    // These are the nine fields of struct tm for the fake clock, as 4-byte numbers. The month
    // counts from 0, so March is 2, the year from 1900, so 2024 is 124, and the day of the year is
    // 31 + 29 + 4 = 64. The daylight flag depends on the zone and is taken from localtime_r.
    const int32_t want[9] = {9, 7, 14, 5, 2, 124, 2, 64, tm.tm_isdst};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(Le32(r, 10 + 4 * i), want[i]) << "time field " << i;
    // The header keeps the caller's date, 4 March, although the file is named for the clock's day,
    // 5 March.
    EXPECT_EQ(r.substr(46, 8), "20240304");
    EXPECT_EQ(r.substr(54, 8), "00012345");
    EXPECT_EQ(r.substr(62, 6), "000123");
    EXPECT_EQ(r.substr(68), main + comp.substr(0, 82) + comp.substr(150, 10));

    EXPECT_EQ(fwtest::ReadFile(today_).size(), r.size());
    EXPECT_EQ(ModeOf(today_), 0600u);
    EXPECT_EQ(ModeOf("espelho.log"), 0700u);
}

TEST_F(MirrorLog, FieldDefaultsCutsAndAreas)
{
    struct tm tm = {};
    const std::string comp = "0123456789";
    struct Case {
        const char* date;
        const char* company;
        const char* nsu;
        std::vector<int32_t> offsets, lengths;
        std::string header;  // bytes 46..67
        // Null and empty fields give the same defaults, zeros for date and number and asterisks
        // for the company. Shorter values are padded with blanks on the right and longer ones cut
        // to 8, 8 and 6 characters.
        std::string data;
    } cases[] = {
        {nullptr, nullptr, nullptr, {}, {}, "00000000********000000", "main"},
        {"", "", "", {}, {}, "00000000********000000", "main"},
        {"2024", "123", "12345678", {}, {}, "2024    123     123456", "main"},
        {"202403051", "123456789", "1", {}, {}, "20240305123456781     ", "main"},
        // cut at the complement's end; empty, negative and outside areas skipped
        {"20240305", "00000001", "000001", {8, 0, -1, 10, 3}, {5, 0, 2, 1, 2}, "2024030500000001000001", "main8934"},
    };
    // The last case traces the area rules on "0123456789". {8,5} runs past the end and is cut to
    // "89"; {0,0}, {-1,2} and {10,1} add nothing; {3,2} adds "34". After "main" that makes
    // "main8934".
    for (const auto& c : cases) {
        uint8_t out[kMirrorRecordMax];
        size_t length = 0;
        ASSERT_EQ(MirrorLogBuildRecord(out, sizeof out, &length, kMirrorRewrite, 0, 5, tm, c.date, c.company, c.nsu,
                                       "main", 4, comp.data(), comp.size(), c.offsets.data(), c.lengths.data(),
                                       int32_t(c.offsets.size())),
                  NV_SUCCESS);
        const std::string r(reinterpret_cast<char*>(out), length);
        EXPECT_EQ(r.substr(46, 22), c.header);
        EXPECT_EQ(r.substr(68), c.data);
        EXPECT_EQ(Le16(r, 0), length - 2);
        EXPECT_EQ(Le16(r, 4), 1u);
    }
}

TEST_F(MirrorLog, DataOverTheLimitIsRefusedAndNothingIsWritten)
{
    SwitchOn();
    struct tm tm = {};
    uint8_t out[kMirrorRecordMax];
    size_t length = 99;
    // Data of exactly the limit is accepted and fills the largest record to its last byte.
    std::string exact(kMirrorDataMax, 'd');
    EXPECT_EQ(MirrorLogBuildRecord(out, sizeof out, &length, 0, 0, 5, tm, nullptr, nullptr, nullptr, exact.data(),
                                   exact.size(), nullptr, 0, nullptr, nullptr, 0),
              NV_SUCCESS);
    EXPECT_EQ(length, kMirrorRecordMax);
    const std::string main(2000, 'm'), comp(100, 'c');
    // The 49 bytes of the area are added to the 2000 of main data, and the sum of 2049 is over the
    // limit. The record is refused, not cut.
    const int32_t off[] = {0}, len[] = {49};
    EXPECT_EQ(MirrorLogBuildRecord(out, sizeof out, &length, 0, 0, 5, tm, nullptr, nullptr, nullptr, main.data(),
                                   main.size(), comp.data(), comp.size(), off, len, 1),
              NV_EINVAL);
    EXPECT_EQ(MirrorLogBuildRecord(out, kMirrorRecordMax - 1, &length, 0, 0, 5, tm, nullptr, nullptr, nullptr,
                                   exact.data(), exact.size(), nullptr, 0, nullptr, nullptr, 0),
              NV_EINVAL);  // the buffer is too small
    EXPECT_EQ(Main(std::string(kMirrorDataMax + 1, 'm')), NV_EINVAL);
    // Either outcome passes, a day file that does not exist or one that is empty; what counts is
    // that no byte of the refused record was stored.
    EXPECT_FALSE(Exists(today_) && !ReadFile(today_).empty());
}

// A rewrite leaves the earlier record as it was. A reader has to match the number at byte 62 and
// look at the operation at byte 4 (0 insert, 1 rewrite) to find the later content.
TEST_F(MirrorLog, RewriteAddsASecondRecordWithTheSameNsu)
{
    SwitchOn();
    ASSERT_EQ(Main("original", "004711", kMirrorInsert), NV_SUCCESS);
    ASSERT_EQ(Main("changed!", "004711", kMirrorRewrite), NV_SUCCESS);
    auto recs = Records(today_);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(Le16(recs[0], 4), 0u);
    EXPECT_EQ(Le16(recs[1], 4), 1u);
    EXPECT_EQ(recs[0].substr(62, 6), "004711");
    EXPECT_EQ(recs[1].substr(62, 6), "004711");
    EXPECT_EQ(recs[1].substr(68), "changed!");
}

TEST_F(MirrorLog, FileNamesByModuleAndDay)
{
    // 1125 goes to "log" and is not shortened to "125", which would mix its records with those of
    // module 125.
    struct Case { int32_t id; const char* ext; } cases[] = {
        {5, "log"}, {7, "log"}, {0, "log"}, {112, "112"}, {125, "125"}, {901, "901"}, {1125, "log"},
    };
    for (const auto& c : cases) {
        char ext[12];
        EXPECT_STREQ(MirrorLogExtension(c.id, ext, sizeof ext), c.ext) << c.id;
    }
    char name[64];
    ASSERT_EQ(MirrorFileName(name, sizeof name, now_, "log"), NV_SUCCESS);
    EXPECT_STREQ(name, "./espelho.log/20240305.log");
    // The name has 26 characters and needs 27 bytes with its terminator. A buffer of 20 gives
    // NV_ERANGE, not a cut name that would point to another file.
    EXPECT_EQ(MirrorFileName(name, 20, now_, "log"), NV_ERANGE);
    EXPECT_EQ(MirrorFileName(name, sizeof name, now_, nullptr), NV_EINVAL);

    SwitchOn();
    ASSERT_EQ(Main("m125", "000001", kMirrorInsert, 125), NV_SUCCESS);
    EXPECT_EQ(Records("espelho.log/20240305.125").size(), 1u);

    // The last second of a year and the first of the next go to two files.
    fwtest::g_fakeNow = fwtest::LocalSeconds(2024, 12, 31, 23, 59, 59);
    ASSERT_EQ(Main("old year"), NV_SUCCESS);
    fwtest::g_fakeNow = fwtest::LocalSeconds(2025, 1, 1, 0, 0, 1);
    ASSERT_EQ(Main("new year"), NV_SUCCESS);
    auto last = Records("espelho.log/20241231.log");
    auto first = Records("espelho.log/20250101.log");
    ASSERT_EQ(last.size(), 1u);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(last[0].substr(68), "old year");
    // The year is the sixth time field, at byte 10 + 4 * 5 = 30.
    EXPECT_EQ(Le32(last[0], 10 + 4 * 5), 124);  // years since 1900
    EXPECT_EQ(first[0].substr(68), "new year");
    EXPECT_EQ(Le32(first[0], 10 + 4 * 5), 125);
}

// Stopping is not final: the next write starts the cache again and appends to the same day file,
// keeping the record already there.
TEST_F(MirrorLog, StopEndsTheThreadsAndALaterWriteStartsAgain)
{
    SwitchOn();
    ASSERT_EQ(Main("before"), NV_SUCCESS);
    EXPECT_TRUE(FileCacheIsStarted());
    MirrorLogStop();
    EXPECT_FALSE(FileCacheIsStarted());
    ASSERT_EQ(Main("after"), NV_SUCCESS);
    EXPECT_TRUE(FileCacheIsStarted());
    auto recs = Records(today_);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].substr(68), "after");
}

TEST_F(MirrorLog, WriterWaitsForAnotherHoldersLockOnByteZero)
{
    SwitchOn();
    ASSERT_EQ(Main("first"), NV_SUCCESS);
    SetMirrorLogRetryPauseForTest(1);  // 300 tries take at least 300 ms
    // A descriptor of its own gives the test its own open file description, so its lock stands in
    // the writer's way although both are in one process.
    int fd = open(today_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(OfdLock(fd, F_WRLCK), 0);
    // -1 marks a writer that has not returned yet. It is atomic because the test reads it while
    // the thread may be storing the result.
    std::atomic<NV_RESULT> result{-1};
    RuntimeThread writer([&] { result = Main("second"); });
    NV_Sleep(30);
    EXPECT_EQ(result.load(), -1);  // still waiting for the lock
    // The lock is released after about 30 ms, well before the tries run out, so the waiting writer
    // must succeed.
    ASSERT_EQ(OfdLock(fd, F_UNLCK), 0);
    writer.Join();
    close(fd);
    EXPECT_EQ(result.load(), NV_SUCCESS);
    auto recs = Records(today_);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].substr(68), "second");
}

// ---- failures of the append steps ---------------------------------------------------------------

namespace {

// One way for an append to fail. The result is what the caller gets back, kind marks the audit
// copy of the lost record, and the text must appear both in the audit error record and in the
// operator message.
struct StepFailure {
    const char* step;
    void (*inject)();
    NV_RESULT result;
    char kind;
    const char* text;
};

std::string PrintStep(const ::testing::TestParamInfo<StepFailure>& info)
{
    return info.param.step;
}

// Matches on the path, since no descriptor exists yet. Audit, tmp and config files still open
// normally.
void FailOpen()
{
    nv_sys.open = [](const char* path, int flags, mode_t mode) -> int {
        if (strstr(path, "espelho.log/")) {
            errno = EACCES;
            return -1;
        }
        return open(path, flags, mode);
    };
}

// Refuses the exclusive lock on mirror files and lets unlocking and other commands through. EAGAIN
// is what a held lock gives, so the writer sees a lock that is never released; the expected result
// is nevertheless NV_EACCES.
void FailLock()
{
    nv_sys.fcntl = [](int fd, int cmd, void* arg) -> int {
        if (cmd == F_OFD_SETLK && static_cast<struct flock*>(arg)->l_type == F_WRLCK && IsMirrorFd(fd)) {
            errno = EAGAIN;
            return -1;
        }
        return fcntl(fd, cmd, arg);
    };
}

// Here the record is already in the file when the step fails, which is why the test treats this
// case apart.
void FailUnlock()
{
    nv_sys.fcntl = [](int fd, int cmd, void* arg) -> int {
        if (cmd == F_OFD_SETLK && static_cast<struct flock*>(arg)->l_type == F_UNLCK && IsMirrorFd(fd)) {
            errno = EIO;
            return -1;
        }
        return fcntl(fd, cmd, arg);
    };
}

void FailSeek()
{
    nv_sys.lseek = [](int fd, off_t off, int whence) -> off_t {
        if (IsMirrorFd(fd)) {
            errno = EIO;
            return -1;
        }
        return lseek(fd, off, whence);
    };
}

// Each write stores half of the record and then fails for want of room.
void FailWriteHalfWay()
{
    nv_sys.write = [](int fd, const void* buf, size_t n) -> ssize_t {
        if (!IsMirrorFd(fd)) return write(fd, buf, n);
        // If the writer goes on with the remainder, the 85-byte record of the failure test is
        // stored as 42, 21, 11 and 5 bytes, and the last 6 fail. Most of the record is then in the
        // file and has to be taken out again.
        if (n > 8) return write(fd, buf, n / 2);
        errno = ENOSPC;
        return -1;
    };
}

class MirrorLogFailure : public MirrorLog, public ::testing::WithParamInterface<StepFailure> {};

}  // namespace

TEST_P(MirrorLogFailure, IsReportedAndLeavesTheFileWholeAndUnlocked)
{
    const StepFailure& f = GetParam();
    SwitchOn();
    ASSERT_EQ(Main("first record"), NV_SUCCESS);
    const std::string before = ReadFile(today_);
    const size_t auditBefore = Audit().size();
    MirrorLogStop();  // the failing write opens the file anew

    // The failure is put in place after the first record, the counts and the stop, so that it
    // strikes the second write alone, including its open.
    f.inject();
    const std::string main = "the second record";
    EXPECT_EQ(Main(main, "000777"), f.result);
    // The real calls must be back before the file is inspected and the third record written. The
    // clock is set again to stay on the same day file.
    NV_SyscallReset();
    UseFakeClock(now_);

    if (f.kind == 'F') {
        EXPECT_EQ(ReadFile(today_).size(), before.size() + 68 + main.size());  // written, then the unlock failed
    } else {
        EXPECT_EQ(ReadFile(today_), before) << "nothing of the failed record stays in the file";
    }
    auto audit = Audit();
    // Two records are added in a fixed order: the error text under kind 'A', then the whole mirror
    // record under the kind of the failed step. For a failed open both are 'A'.
    ASSERT_EQ(audit.size(), auditBefore + 2);
    EXPECT_EQ(audit[auditBefore].kind, 'A');
    EXPECT_EQ(audit[auditBefore].data, f.text);
    EXPECT_EQ(audit[auditBefore + 1].kind, f.kind);
    const std::string& held = audit[auditBefore + 1].data;
    ASSERT_EQ(held.size(), 68 + main.size());
    EXPECT_EQ(held.substr(62, 6), "000777");
    EXPECT_EQ(held.substr(68), main);
    auto messages = ListDir("tmp");
    // However many tries the step took, the operator gets a single message.
    ASSERT_EQ(messages.size(), 1u);
    const std::string msg = ReadFile("tmp/" + messages[0]);
    EXPECT_EQ(msg.substr(kOperatorMessageTextOffset, strlen(f.text)), f.text);

    // The byte lock was given back and the file handed back to the cache: the next write works.
    int fd = open(today_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Asked through a separate descriptor, so it would be refused if the mirror's descriptor still
    // held the byte.
    EXPECT_EQ(OfdLock(fd, F_WRLCK), 0);
    OfdLock(fd, F_UNLCK);
    close(fd);
    ASSERT_EQ(Main("third record"), NV_SUCCESS);
    auto recs = Records(today_);
    // After a failed unlock the second record counts too, giving three. In the other cases the
    // first and third remain.
    ASSERT_EQ(recs.size(), f.kind == 'F' ? 3u : 2u);
    EXPECT_EQ(recs.back().substr(68), "third record");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MirrorLogFailure,
    ::testing::Values(
        StepFailure{"open", FailOpen, NV_EACCES, 'A', "Erro NV_EACCES na abertura de log exportacao"},
        StepFailure{"lock", FailLock, NV_EACCES, 'C', "Erro NV_EACCES lock log exportacao"},
        StepFailure{"seek", FailSeek, NV_EIO, 'D', "Erro NV_EIO seek log exportacao"},
        StepFailure{"write", FailWriteHalfWay, NV_ENOSPC, 'E', "Erro NV_ENOSPC write log exportacao"},
        StepFailure{"unlock", FailUnlock, NV_EIO, 'F', "Erro NV_EIO unlock log exportacao"}),
    PrintStep);

TEST_F(MirrorLog, PassingWriteFailuresAreRetried)
{
    SwitchOn();
    ASSERT_EQ(Main("first"), NV_SUCCESS);
    // Static because a lambda without captures cannot use an automatic local. The value is
    // assigned separately so that a repeated run in the same process starts from 3 again.
    static int failures;
    failures = 3;
    nv_sys.write = [](int fd, const void* buf, size_t n) -> ssize_t {
        if (IsMirrorFd(fd) && failures > 0) {
            failures--;
            if (n > 8) return write(fd, buf, n / 2);  // half, then the write of the rest fails
            errno = EIO;
            return -1;
        }
        return write(fd, buf, n);
    };
    EXPECT_EQ(Main("second"), NV_SUCCESS);
    NV_SyscallReset();
    UseFakeClock(now_);
    EXPECT_EQ(failures, 0);
    auto recs = Records(today_);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].substr(68), "second");
    // A write that succeeds in the end must not bother the operator.
    EXPECT_TRUE(ListDir("tmp").empty());
}

// ---- several threads and processes on one day file ----------------------------------------------

TEST_F(MirrorLog, ThreadsOfTwoProcessesAppendWholeRecordsInOrder)
{
    SwitchOn();
    SetMirrorLogRetryPauseForTest(1);  // the byte lock is really contended here
    constexpr int kProcesses = 2, kThreads = 2, kEach = 500;
    pid_t pids[kProcesses];
    for (int p = 0; p < kProcesses; ++p) {
        // The parent has written no record yet, so no cache threads are running at the fork;
        // threads would not carry over into the child. Each child starts its own cache with its
        // first write.
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            std::atomic<int> failed{0};
            {
                // The inner scope destroys the thread objects before MirrorLogStop and the check
                // of failed, both of which need the writers to be finished.
                std::vector<std::unique_ptr<RuntimeThread>> threads;
                // t is captured by value because the loop changes it while earlier threads run.
                // The process number p stays the same within a child and can be a reference.
                for (int t = 0; t < kThreads; ++t)
                    threads.push_back(std::make_unique<RuntimeThread>([&, t] {
                        for (int i = 0; i < kEach; ++i) {
                            char main[32], nsu[8];
                            snprintf(main, sizeof main, "P%d T%d N%06d", p, t, i);
                            snprintf(nsu, sizeof nsu, "%06u", unsigned(i) % 1000000u);
                            if (MirrorLogMainOnly(0, 0, 5, "20240305", "00000001", nsu, main, strlen(main)) != 0)
                                failed++;
                        }
                    }));
            }
            MirrorLogStop();
            // _exit keeps the child from returning into the test runner and going on with the
            // parent's tests. The status carries the outcome back.
            _exit(failed == 0 ? 0 : 1);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto recs = Records(today_);
    // 2 processes with 2 threads and 500 records each make 2000. Fewer would mean that one writer
    // overwrote another.
    ASSERT_EQ(recs.size(), size_t(kProcesses * kThreads * kEach));
    std::map<std::string, int> next;  // writer -> next number expected
    for (const auto& r : recs) {
        const std::string data = r.substr(68);
        ASSERT_EQ(data.size(), 13u) << data;
        // "P1 T0 N000042" splits into the writer "P1 T0" and the number 42, 13 characters in
        // total.
        const std::string writer = data.substr(0, 5);
        const int n = std::stoi(data.substr(7));
        // Order is checked per writer, as the writers may interleave freely. A new key in the map
        // starts at 0, the first number written.
        EXPECT_EQ(n, next[writer]) << writer;
        EXPECT_EQ(r.substr(62, 6), data.substr(7));
        next[writer] = n + 1;
    }
    EXPECT_EQ(next.size(), size_t(kProcesses * kThreads));
}

// ---- from the transaction-log library ------------------------------------------------------------

namespace {

constexpr int kTxMain = 64, kTxComplement = 48, kTxCardOffset = 20;
// 16 digits and 4 blanks fill the 20 bytes of the card field.
const char kTxCard[] = "4111111111111111    ";

// Callback for the transaction log: a 'C' at byte 44 of the main record says that a complement
// goes with it.
int TxHasComplement(const void* main)
{
    return static_cast<const uint8_t*>(main)[44] == 'C';
}

// Puts the transaction log in front of the mirror, so that records arrive through its insert and
// write calls. TearDown resets it before the mirror fixture takes the tree away.
class MirrorFromTransactionLog : public MirrorLog {
protected:
    void SetUp() override
    {
        MirrorLog::SetUp();
        ResetTransactionLogForTest();
        // The ini cache is cleared before and after conflog.ini is written, so that settings of an
        // earlier test's tree are not used for this one.
        NV_InifileCacheClear();
        SetTransactionLogScramblers(constants_);
        WriteConfig("config/conflog.ini", "");
        NV_InifileCacheClear();
        ASSERT_EQ(DefineEstruturaLogTarvo("dat", kTxMain, "005", kTxComplement, 40, TxHasComplement, 5, kTxCardOffset,
                                          20, 8, 10),
                  0);
        // Selects what the mirror gets of the 48-byte complement: the first 16 bytes and the 10
        // from byte 30. The rest stays out.
        DefineLogAreas(16, 30, 10, 0);
        MirrorLogAttach();
    }
    void TearDown() override
    {
        ResetTransactionLogForTest();
        NV_InifileCacheClear();
        MirrorLog::TearDown();
    }
};

}  // namespace

TEST_F(MirrorFromTransactionLog, InsertAndRewriteReachTheDayFileWithTheCardScrambled)
{
    SwitchOn();
    uint8_t main[kTxMain], comp[kTxComplement];
    std::memset(main, ' ', sizeof main);
    std::memcpy(main + kTxCardOffset, kTxCard, 20);
    // Without this mark TxHasComplement would answer no, and the complement areas checked below
    // would have no source.
    main[44] = 'C';
    std::memset(comp, '.', sizeof comp);
    std::memcpy(comp, "COMPLEMENT-HEAD!", 16);
    std::memcpy(comp + 8, "5555666677", 10);  // the complement's protected area
    std::memcpy(comp + 30, "AREA-THREE", 10);
    // The insert fills in the number it assigned, and the rewrite uses it to address the same
    // record. Both mirror records must carry it.
    char nsu[7] = "";
    ASSERT_EQ(InsertTerminalLog("EMPRESA1", main, comp, nullptr, kLogFieldNsuText, nsu, 0), 0);
    ASSERT_EQ(WriteTerminalLog("EMPRESA1", main, comp, nsu, nullptr), 0);

    auto recs = Records(today_);
    ASSERT_EQ(recs.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const std::string& r = recs[size_t(i)];
        EXPECT_EQ(Le16(r, 4), uint32_t(i));
        EXPECT_EQ(Le16(r, 8), 5u);
        EXPECT_EQ(r.substr(46, 8), "20240305");
        EXPECT_EQ(r.substr(54, 8), "EMPRESA1");
        EXPECT_EQ(r.substr(62, 6), nsu);
        // 68 + 64 + 16 + 10 = 158 bytes: header, main record and the two complement areas.
        ASSERT_EQ(r.size(), 68u + kTxMain + 16 + 10);
        EXPECT_EQ(r.find("4111111111111111"), std::string::npos) << "card number in clear";
        EXPECT_EQ(r.find("5555666677"), std::string::npos);
        EXPECT_EQ(r.substr(68 + kTxMain + 16), "AREA-THREE");
        // The comparison stops after 8 bytes because the protected area starts there and is
        // scrambled in the mirror.
        EXPECT_EQ(r.substr(68 + kTxMain, 8), "COMPLEME");
    }
}
