// The retry scheduler: plans and their corrections, the retry-control file, the due times of a
// plan try by try, the file (layout, enciphered payloads, owner-only, empty schedule, deleted
// after a failed write, loaded back at the start), and items whose key cannot be loaded for a while.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "framework_test_support.h"
#include "nv_crypto.h"
#include "nv_inifile.h"
#include "record_cipher.h"
#include "retry_scheduler.h"

namespace {

// Assembles the value byte by byte, so the host's byte order does not matter. The uint8_t casts
// keep bytes from 0x80 up from being sign-extended into the higher bits. The caller must make sure
// that four bytes exist from the given position.
uint32_t Le32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8) | (uint32_t(uint8_t(s[at + 2])) << 16) |
           (uint32_t(uint8_t(s[at + 3])) << 24);
}

// Every test gets a new key secret, a fake clock and a scheduler started for number 125, which
// selects both the [125] section of the retry-control file and the name of the schedule file.
class Scheduler : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        // The record key and the ini values are held in the process, so those of an earlier test
        // would otherwise be used with this test's files.
        ForgetRecordKeyForTest();
        NV_InifileCacheClear();
        ASSERT_EQ(mkdir("etc", 0700), 0);
        // The secret is random on each run, so tests can compare sizes and deciphered payloads but
        // not enciphered bytes.
        RecordKeySecret secret;
        NV_CryptoRandom(&secret, sizeof secret);
        char text[512];
        ASSERT_EQ(FormatRecordKeySecret(secret, text, sizeof text), 0);
        WriteConfig(kRecordKeySecretFile, text);
        chmod(kRecordKeySecretFile, 0600);
        now_ = 1700000000;
        // The clock is faked and the key secret written before the start, so that due times count
        // from now_ and payloads can be enciphered from the first item on.
        UseFakeClock(now_);
        ASSERT_EQ(RetrySchedulerStart(125), NV_SUCCESS);
    }
    void TearDown() override
    {
        // The scheduler stops while its tree still exists; the base class goes last.
        RetrySchedulerStop();
        ForgetRecordKeyForTest();
        NV_InifileCacheClear();
        fwtest::InstallTree::TearDown();
    }
    // Only the clock moves. now_ keeps the start time, so expectations are written as offsets from
    // it.
    void At(int64_t t) { fwtest::g_fakeNow = t; }
    // A missing item fails the test without ending it, and the result is then 0.
    int64_t Due(const char* name)
    {
        int64_t due = 0;
        EXPECT_EQ(GetScheduledItemState(name, &due, nullptr), NV_SUCCESS) << name;
        return due;
    }
    const std::string file_ = "tmp/scheduler.125";
    int64_t now_ = 0;
};

TEST_F(Scheduler, PlanCorrectionsAndTheRetryControlFile)
{
    // Zero tries become 1 and both pauses are raised to 30; the single cycle stays as given.
    EXPECT_EQ(SetRetryPlan(0, 10, 1, 5), NV_SUCCESS);
    RetryPlan p = GetRetryPlan();
    EXPECT_EQ((std::vector<int32_t>{p.triesPerCycle, p.pauseBetweenTries, p.cycles, p.pauseBetweenCycles}),
              (std::vector<int32_t>{1, 30, 1, 30}));

    // The empty section shows the defaults. Negative tries and a negative NumMin fall back to
    // them, but negative cycles become 0 and zero tries become 1. A NumMin of 0 is kept as no
    // pause between cycles, unlike SetRetryPlan above, which raised 5 to 30.
    struct Case {
        const char* section;
        RetryPlan want;
    } cases[] = {
        {"", {3, 30, 2, 3600}},
        {"NumTentativas=5\nNumCiclos=1\nNumMin=0\n", {5, 30, 1, 0}},
        {"NumTentativas=-2\nNumCiclos=-1\nNumMin=-1\n", {3, 30, 0, 3600}},
        {"NumTentativas=0\n", {1, 30, 2, 3600}},
    };
    for (const Case& c : cases) {
        // Each pass rewrites the same file, so the cached values of the previous one have to go
        // first.
        NV_InifileCacheClear();
        // The [126] section behind it catches a lookup that runs on past [125]: the empty case
        // would then give 9 tries in place of 3.
        WriteConfig("config/tarvorty.ini", std::string("[125]\n") + c.section + "[126]\nNumTentativas=9\n");
        ASSERT_EQ(LoadRetryControl(), NV_SUCCESS);
        p = GetRetryPlan();
        EXPECT_EQ((std::vector<int32_t>{p.triesPerCycle, p.pauseBetweenTries, p.cycles, p.pauseBetweenCycles}),
                  (std::vector<int32_t>{c.want.triesPerCycle, c.want.pauseBetweenTries, c.want.cycles,
                                        c.want.pauseBetweenCycles}))
            << c.section;
    }
}

TEST_F(Scheduler, DueTimesFollowThePlanTryByTry)
{
    // Two tries per cycle, 30 s apart, one repeated cycle and 600 s between cycles. That makes 2 *
    // (1 + 1) = 4 tries, and the first waits for the cycle pause.
    ASSERT_EQ(ScheduleItemWithPlan("estorno-1", "payload", 7, 2, 30, 1, 600), NV_SUCCESS);
    EXPECT_EQ(Due("estorno-1"), now_ + 600);
    char payload[16], name[64];
    At(now_ + 600);
    EXPECT_EQ(TakeDueItem(payload, sizeof payload, name, sizeof name), 0);  // due only once past
    At(now_ + 601);
    // Taking an item does not remove it. It stays scheduled until its counted tries are used up or
    // it is removed by name.
    ASSERT_EQ(TakeDueItem(payload, sizeof payload, name, sizeof name), 1);
    EXPECT_EQ(std::string(payload, 7), "payload");
    EXPECT_STREQ(name, "estorno-1");

    const int64_t t = now_ + 601;
    // Each pause is one second short of the plan because an item is due only once its time is
    // past: due at t + 29, it can be taken at t + 30. The long pause falls between the second and
    // third try, where the cycle changes.
    const int64_t wantPause[] = {29, 599, 29};
    for (int64_t pause : wantPause) {
        ASSERT_EQ(ItemAttempted("estorno-1", 1), NV_SUCCESS);
        EXPECT_EQ(Due("estorno-1"), t + pause);
    }
    // The last try of the plan removes the item, so a further report finds nothing.
    ASSERT_EQ(ItemAttempted("estorno-1", 1), NV_SUCCESS);  // the fourth counted try
    EXPECT_EQ(IsItemScheduled("estorno-1"), 0);
    EXPECT_EQ(ItemAttempted("estorno-1", 1), NV_ENOENT);

    // A try that is not counted only moves the due time.
    ASSERT_EQ(ScheduleItemOnce("uma", "x", 1), NV_SUCCESS);
    ASSERT_EQ(ItemAttempted("uma", 0), NV_SUCCESS);
    // Starts at 0 so that the 1 below must come from the scheduler.
    int32_t left = 0;
    ASSERT_EQ(GetScheduledItemState("uma", nullptr, &left), NV_SUCCESS);
    EXPECT_EQ(left, 1);
    ASSERT_EQ(ItemAttempted("uma", 1), NV_SUCCESS);
    EXPECT_EQ(IsItemScheduled("uma"), 0);
}

TEST_F(Scheduler, ForeverItemsNeverRunOutAndNamesAreScheduledOnce)
{
    ASSERT_EQ(ScheduleItemForever("sempre", "p", 1), NV_SUCCESS);
    // Twenty counted tries, far more than the four that used up the plan in the previous test.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(ItemAttempted("sempre", 1), NV_SUCCESS);
    EXPECT_EQ(IsItemScheduled("sempre"), 1);

    ASSERT_EQ(ScheduleItem("dup", "first", 5), NV_SUCCESS);
    const int64_t due = Due("dup");
    // Moving the clock makes a replacement visible: an item scheduled anew would be due 100 s
    // later. The second call reports success yet leaves the first entry as it was.
    At(now_ + 100);
    EXPECT_EQ(ScheduleItem("dup", "second", 6), NV_SUCCESS);
    EXPECT_EQ(Due("dup"), due);
    EXPECT_EQ(RemoveScheduledItem("dup"), NV_SUCCESS);
    EXPECT_EQ(RemoveScheduledItem("dup"), NV_ENOENT);
}

TEST_F(Scheduler, FileLayoutEncipheredOwnerOnlyAndLoadedBack)
{
    const std::string secret = "4761739001010119=2512";
    // Scheduled in reverse name order, so the file has to sort the records itself.
    ASSERT_EQ(ScheduleItemWithPlan("b-item", secret.data(), secret.size(), 2, 30, 1, 600), NV_SUCCESS);
    ASSERT_EQ(ScheduleItemOnce("a-item", "xyz", 3), NV_SUCCESS);
    const std::string raw = fwtest::ReadFile(file_);
    // A record is a 4-byte length, a fixed part of 196 bytes and the payload, whose size does not
    // change when enciphered. Here that is 203 + 221 = 424 bytes.
    ASSERT_EQ(raw.size(), (4 + 196 + 3) + (4 + 196 + secret.size()));
    // The length word covers the fixed part and the payload but not itself: 196 + 3 = 199.
    EXPECT_EQ(Le32(raw, 0), 196u + 3);
    EXPECT_EQ(raw.substr(4, 7), std::string("a-item\0", 7));  // name order
    // The second record starts at 203. Offsets below are counted from behind its length word,
    // where the name takes the first 64 bytes.
    const size_t b = 4 + 196 + 3;
    EXPECT_EQ(raw.substr(b + 4, 7), std::string("b-item\0", 7));
    EXPECT_EQ(Le32(raw, b + 4 + 64), 2u);
    EXPECT_EQ(Le32(raw, b + 4 + 72), 1u);
    EXPECT_EQ(Le32(raw, b + 4 + 76), 600u);
    // The tries left, 2 * (1 + 1) = 4, are stored beside the plan, so a restart does not begin the
    // count again.
    EXPECT_EQ(Le32(raw, b + 4 + 84), 4u);
    EXPECT_EQ(Le32(raw, b + 4 + 88), secret.size());
    // The last 100 bytes of the fixed part are written as zeros: 96 + 100 = 196.
    EXPECT_EQ(raw.substr(b + 4 + 96, 100), std::string(100, '\0'));
    EXPECT_EQ(raw.find("4761739001010119"), std::string::npos);  // never in the clear
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A new start reads the items back, payloads still deciphering.
    ASSERT_EQ(RetrySchedulerStart(125), NV_SUCCESS);
    EXPECT_EQ(IsItemScheduled("a-item"), 1);
    // Both items are due by now, the slower one just past its 600 s.
    At(now_ + 601);
    char payload[64] = {}, name[8];
    ASSERT_EQ(TakeDueItem(payload, sizeof payload, name, sizeof name), 1);
    EXPECT_STREQ(name, "a-item");  // cut to the buffer
    // A taken item is still scheduled, so it has to be removed before the next take can reach
    // b-item.
    ASSERT_EQ(RemoveScheduledItem("a-item"), NV_SUCCESS);
    ASSERT_EQ(TakeDueItem(payload, sizeof payload, name, sizeof name), 1);
    EXPECT_EQ(std::string(payload, secret.size()), secret);
    EXPECT_STREQ(name, "b-item");
}

TEST_F(Scheduler, EmptyScheduleTruncatesTheFileAndATornFileStopsTheLoading)
{
    ASSERT_EQ(ScheduleItemOnce("x", "123", 3), NV_SUCCESS);
    ASSERT_GT(fwtest::ReadFile(file_).size(), 0u);
    ASSERT_EQ(RemoveScheduledItem("x"), NV_SUCCESS);
    EXPECT_EQ(fwtest::ReadFile(file_), "");

    ASSERT_EQ(ScheduleItemOnce("a", "1", 1), NV_SUCCESS);
    ASSERT_EQ(ScheduleItemOnce("b", "2", 1), NV_SUCCESS);
    std::string raw = fwtest::ReadFile(file_);
    // Each record is 4 + 196 + 1 = 201 bytes. With one byte gone the second still announces 197
    // but has 196 left. The start succeeds all the same and keeps the whole record ahead of it.
    raw.resize(raw.size() - 1);  // the second record runs past the end
    fwtest::WriteFile(file_, raw);
    ASSERT_EQ(RetrySchedulerStart(125), NV_SUCCESS);
    EXPECT_EQ(IsItemScheduled("a"), 1);
    EXPECT_EQ(IsItemScheduled("b"), 0);
}

// Stands in for a full disk. Its pwrite twin below fails the same way, so the write fails
// whichever of the two calls is used.
ssize_t FailWrite(int, const void*, size_t)
{
    errno = ENOSPC;
    return -1;
}
ssize_t FailPwrite(int, const void*, size_t, off_t)
{
    errno = ENOSPC;
    return -1;
}

TEST_F(Scheduler, FailedWriteDeletesTheFileAndKeepsTheSchedule)
{
    // Puts a file on disk first, so that its absence later shows a deletion.
    ASSERT_EQ(ScheduleItemOnce("a", "1", 1), NV_SUCCESS);
    nv_sys.write = FailWrite;
    nv_sys.pwrite = FailPwrite;
    EXPECT_NE(ScheduleItemOnce("b", "2", 1), NV_SUCCESS);
    // The real calls come back here, and the fake clock is set again so that due times still count
    // from now_.
    NV_SyscallReset();
    UseFakeClock(now_);
    EXPECT_FALSE(fwtest::Exists(file_));
    // The error concerns the file only: the item is in the schedule, so a caller must not read it
    // as not scheduled.
    EXPECT_EQ(IsItemScheduled("b"), 1);
    // Even a try that is not counted changes the due time, and so causes a rewrite.
    ASSERT_EQ(ItemAttempted("b", 0), NV_SUCCESS);  // the next rewrite creates it again
    EXPECT_TRUE(fwtest::Exists(file_));
}

TEST_F(Scheduler, ItemWhoseKeyCannotBeLoadedIsKeptForALaterTake)
{
    ASSERT_EQ(ScheduleItemOnce("a", "segredo", 7), NV_SUCCESS);
    const std::string scheduled = fwtest::ReadFile(file_);
    // The record key cannot be loaded for a while: the payload cannot be deciphered now.
    std::vector<std::pair<std::string, std::string>> keyFiles;
    // Contents are saved before each file is deleted, so that the same key can be restored; files
    // that do not exist are skipped.
    for (const char* path : {kRecordKeySecretFile, "etc/K1.125.bin", "etc/K2.125.bin"}) {
        if (!fwtest::Exists(path)) continue;
        keyFiles.push_back({path, fwtest::ReadFile(path)});
        unlink(path);
    }
    // Deleting the files is not enough while the loaded key is still in memory.
    ForgetRecordKeyForTest();
    // The item is due from here on: the last take succeeds without moving the clock again, so the
    // 0 below is due to the key alone.
    At(now_ + 31);
    char payload[16] = "", name[8] = "";
    // The result is the same as when nothing is due. The item and its record on disk must stay
    // unchanged, or the payload would be lost over a passing fault.
    EXPECT_EQ(TakeDueItem(payload, sizeof payload, name, sizeof name), 0);
    EXPECT_EQ(IsItemScheduled("a"), 1);
    EXPECT_EQ(fwtest::ReadFile(file_), scheduled);
    // The key is back: the item is delivered.
    for (const auto& f : keyFiles) {
        fwtest::WriteFile(f.first, f.second);
        chmod(f.first.c_str(), 0600);
    }
    // Makes the next take load the key from the restored files.
    ForgetRecordKeyForTest();
    ASSERT_EQ(TakeDueItem(payload, sizeof payload, name, sizeof name), 1);
    EXPECT_EQ(std::string(payload, 7), "segredo");
    EXPECT_STREQ(name, "a");
}

TEST(SchedulerNotStarted, RefusesWork)
{
    // No fixture here, so the scheduler is stopped explicitly, which also works when it was not
    // started.
    RetrySchedulerStop();
    // The refusals differ: scheduling is an invalid call, the query and the take report nothing,
    // and an attempt finds no such item.
    EXPECT_EQ(ScheduleItem("a", "x", 1), NV_EINVAL);
    EXPECT_EQ(IsItemScheduled("a"), 0);
    EXPECT_EQ(TakeDueItem(nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(ItemAttempted("a", 1), NV_ENOENT);
    EXPECT_EQ(RetrySchedulerStart(1000), NV_EINVAL);
}

}  // namespace
