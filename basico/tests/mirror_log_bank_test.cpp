// The mirror log with the bank module's traits: files through the shared open-file cache, the
// extension by module id, the day boundary, a write that keeps failing (100 tries, the error
// record with the code, the record kept in the audit, one operator message, nothing left in the
// file), the error record's layout, the forced switch and the once-a-day check of the day file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "file_handle_cache.h"
#include "file_stream_cache.h"
#include "framework_test_support.h"
#include "mirror_log.h"
#include "nv_syscall.h"

using fwtest::Exists;
using fwtest::ListDir;
using fwtest::ReadFile;

namespace {

// Resolves the descriptor through its /proc link, because the replaced write call gets a number
// and no path. readlink adds no terminator, so one byte is held back for it, and a failed lookup
// counts as "not a mirror file".
bool IsMirrorFd(int fd)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return strstr(target, "/espelho.log/") != nullptr;
}

// Kept at namespace scope because the write replacement is a lambda without captures and could not
// reach a local counter.
std::atomic<int> g_mirrorWrites{0};

// Runs the mirror log in a temporary install tree with the bank traits, no pause between tries and
// the clock held at 5 March 2024, 14:07:09. TearDown resets the log and drops the traits before
// the tree goes, so later tests in the process do not inherit them.
class BankMirror : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        ResetMirrorLogForTest();
        MirrorLogUseTraits(MirrorLogBankTraits());
        SetMirrorLogRetryPauseForTest(0);
        now_ = fwtest::LocalSeconds(2024, 3, 5, 14, 7, 9);
        UseFakeClock(now_);
    }
    void TearDown() override
    {
        ResetMirrorLogForTest();
        MirrorLogUseTraits(nullptr);
        fwtest::InstallTree::TearDown();
    }
    void SwitchOn() { WriteConfig("config/tarvo.ini", "[EspelhoLog]\nGeraEspelhoLog=1\n"); }
    // Joins the records of the audit files in listing order. Tests take the count beforehand and
    // use it as the index of the first new record.
    std::vector<fwtest::AuditRecord> Audit()
    {
        std::vector<fwtest::AuditRecord> all;
        for (const auto& name : ListDir("audit"))
            for (auto& r : fwtest::ReadAuditFile("audit/" + name, constants_)) all.push_back(r);
        return all;
    }
    // Takes the text from byte 8 up to the next NUL of the "arq_" files in tmp. A record shorter
    // than 8 bytes would make substr throw.
    std::vector<std::string> Messages()
    {
        std::vector<std::string> out;
        for (const auto& name : ListDir("tmp")) {
            if (name.rfind("arq_", 0) != 0) continue;
            const std::string rec = ReadFile("tmp/" + name);
            out.push_back(rec.substr(8, rec.find('\0', 8) - 8));
        }
        return out;
    }
    int64_t now_ = 0;
};

// With the switch at 0 a write still returns success, so callers need not ask first. An argument
// of 1 to MirrorLogIsEnabled forces the answer to 1 whatever the ini says, and the day check
// answers 1 instead of NV_SUCCESS.
TEST_F(BankMirror, SwitchedOffWritesAndCreatesNothing)
{
    WriteConfig("config/tarvo.ini", "[EspelhoLog]\nGeraEspelhoLog=0\n");
    EXPECT_EQ(MirrorLogMainOnly(kMirrorInsert, 0, 125, "20240305", "00012345", "000001", "abc", 3), NV_SUCCESS);
    EXPECT_FALSE(Exists("espelho.log"));
    EXPECT_FALSE(FileStreamCacheIsStarted());
    EXPECT_EQ(MirrorLogIsEnabled(0), 0);
    EXPECT_EQ(MirrorLogIsEnabled(1), 1);
    EXPECT_EQ(VerificaMudancaDiaLogTransferenciaAt(125, now_), 1);
}

TEST_F(BankMirror, ExtensionByModuleAndOneFilePerDay)
{
    SwitchOn();
    ASSERT_EQ(MirrorLogMainOnly(kMirrorInsert, 0, 125, "20240305", "00012345", "000001", "abc", 3), NV_SUCCESS);
    ASSERT_EQ(MirrorLogMainOnly(kMirrorRewrite, 0, 7, "20240305", "00012345", "000002", "defg", 4), NV_SUCCESS);
    EXPECT_EQ(ReadFile("espelho.log/20240305.125").size(), 68u + 3);
    EXPECT_EQ(ReadFile("espelho.log/20240305.log").size(), 68u + 4);

    uint8_t rec[kMirrorRecordMax];
    size_t length = 0;
    struct tm tm = {};
    ASSERT_EQ(MirrorLogBuildRecord(rec, sizeof rec, &length, 0, 0, 7, tm, nullptr, nullptr, nullptr, "r", 1, nullptr,
                                   0, nullptr, nullptr, 0),
              NV_SUCCESS);
    // The time passed in picks the day file, not the fake clock: two seconds across midnight put
    // the same bytes into two files. The first already holds 68 + 4 bytes from module 7.
    ASSERT_EQ(InsereLogTransferencia(rec, length, "log", fwtest::LocalSeconds(2024, 3, 5, 23, 59, 59)), NV_SUCCESS);
    ASSERT_EQ(InsereLogTransferencia(rec, length, "log", fwtest::LocalSeconds(2024, 3, 6, 0, 0, 1)), NV_SUCCESS);
    EXPECT_EQ(ReadFile("espelho.log/20240305.log").size(), 68u + 4 + length);
    EXPECT_EQ(ReadFile("espelho.log/20240306.log").size(), length);
    struct stat st;
    ASSERT_EQ(stat("espelho.log/20240306.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BankMirror, WriteThatKeepsFailingIsReportedOnceAfterAHundredTries)
{
    SwitchOn();
    ASSERT_EQ(MirrorLogMainOnly(kMirrorInsert, 0, 7, "20240305", "00012345", "000001", "first", 5), NV_SUCCESS);
    const std::string before = ReadFile("espelho.log/20240305.log");
    const size_t auditBefore = Audit().size();

    g_mirrorWrites = 0;
    // Only descriptors of mirror files fail. Other writes must pass, since the audit records and
    // the operator message are read back below.
    nv_sys.write = [](int fd, const void* buf, size_t n) -> ssize_t {
        if (!IsMirrorFd(fd)) return write(fd, buf, n);
        ++g_mirrorWrites;
        errno = ENOSPC;
        return -1;
    };
    EXPECT_EQ(MirrorLogMainOnly(kMirrorInsert, 0, 7, "20240305", "00012345", "000777", "second", 6), NV_ENOSPC);
    // The real calls come back before the files are read, and the clock is set again so that the
    // later write still lands in the 20240305 file.
    NV_SyscallReset();
    UseFakeClock(now_);

    EXPECT_EQ(g_mirrorWrites.load(), kMirrorWriteTries);
    EXPECT_EQ(ReadFile("espelho.log/20240305.log"), before);
    auto audit = Audit();
    // One failed write leaves two audit records in this order: the error ('A'), then the mirror
    // record that could not be stored ('E').
    ASSERT_EQ(audit.size(), auditBefore + 2);
    const std::string& error = audit[auditBefore].data;
    EXPECT_EQ(audit[auditBefore].kind, 'A');
    // The error data is a 4-byte code, low byte first, followed by the text without a terminator:
    // 4 + 25 = 29 bytes here.
    ASSERT_EQ(error.size(), 4u + strlen("Erro write log exportacao"));
    EXPECT_EQ(uint8_t(error[0]) | (uint8_t(error[1]) << 8), NV_ENOSPC);
    EXPECT_EQ(error.substr(4), "Erro write log exportacao");
    EXPECT_EQ(audit[auditBefore + 1].kind, 'E');
    // The kept record has its full header, so the sequence number is at byte 62 and the data
    // follows at 68.
    EXPECT_EQ(audit[auditBefore + 1].data.substr(62), "000777second");
    EXPECT_EQ(Messages(), std::vector<std::string>{"Erro write log exportacao"});

    // The lock was given back: the next record goes in.
    ASSERT_EQ(MirrorLogMainOnly(kMirrorInsert, 0, 7, "20240305", "00012345", "000003", "third", 5), NV_SUCCESS);
    EXPECT_EQ(ReadFile("espelho.log/20240305.log").size(), before.size() + 68 + 5);
}

TEST_F(BankMirror, ErrorRecordCutsItsTextAt124)
{
    const std::string text(200, 't');
    GravaErroAudit(text.c_str(), -2);
    auto audit = Audit();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].kind, 'A');
    ASSERT_EQ(audit[0].data.size(), 4u + 124);
    // -2 stored low byte first in four bytes is fe ff ff ff. With the 200-character text cut to
    // 124, the record is 128 bytes long.
    EXPECT_EQ(audit[0].data.substr(0, 4), std::string("\xfe\xff\xff\xff", 4));
    EXPECT_EQ(audit[0].data.substr(4), std::string(124, 't'));
}

TEST_F(BankMirror, DayFileIsOpenedOnceADayFromFourInTheMorning)
{
    SwitchOn();
    EXPECT_EQ(VerificaMudancaDiaLogTransferenciaAt(125, now_), NV_SUCCESS);
    EXPECT_EQ(ReadFile("espelho.log/20240305.125"), "");  // created empty
    // The file is removed so that a second open on the same day would show by creating it again.
    unlink("espelho.log/20240305.125");
    EXPECT_EQ(VerificaMudancaDiaLogTransferenciaAt(125, now_ + 3600), NV_SUCCESS);
    EXPECT_FALSE(Exists("espelho.log/20240305.125"));  // not again the same day
    // At 03:59:59 the new day is not yet opened, though the call succeeds. One second later the
    // file appears.
    EXPECT_EQ(VerificaMudancaDiaLogTransferenciaAt(125, fwtest::LocalSeconds(2024, 3, 6, 3, 59, 59)), NV_SUCCESS);
    EXPECT_FALSE(Exists("espelho.log/20240306.125"));
    EXPECT_EQ(VerificaMudancaDiaLogTransferenciaAt(125, fwtest::LocalSeconds(2024, 3, 6, 4, 0, 0)), NV_SUCCESS);
    EXPECT_TRUE(Exists("espelho.log/20240306.125"));

    // A failed open is reported with the error's name.
    chmod("espelho.log", 0500);
    // Root is not held back by directory permissions, so the open would succeed and the two checks
    // are skipped.
    const bool root = geteuid() == 0;
    // 7 March has not been opened yet. A day already done would return without trying the open,
    // and the missing write permission would go unnoticed.
    const NV_RESULT rc = VerificaMudancaDiaLogTransferenciaAt(125, fwtest::LocalSeconds(2024, 3, 7, 5, 0, 0));
    chmod("espelho.log", 0700);
    if (!root) {
        EXPECT_EQ(rc, NV_EACCES);
        EXPECT_EQ(Messages(), std::vector<std::string>{"Erro open log exp virada (NV_EACCES)"});
    }
}

}  // namespace
