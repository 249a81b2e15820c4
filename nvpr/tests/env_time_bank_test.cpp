// The bank module's environment copy and whole-value time conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "nv_memory.h"
#include "nv_thread_local.h"
#include "nv_time.h"

namespace {

// The pointer is preset to 0x1 so that the null after a failed lookup must have been written by
// the call. On success the copy belongs to the caller, who releases it with NV_MemFree.
TEST(EnvGetCopy, CopiesSetVariablesAndReportsUnsetOnes)
{
    ASSERT_EQ(setenv("NV_ENV_COPY_TEST", "valor longo", 1), 0);
    char* value = reinterpret_cast<char*>(0x1);
    ASSERT_EQ(NV_EnvGetCopy(&value, "NV_ENV_COPY_TEST"), NV_SUCCESS);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "valor longo");
    NV_MemFree(value);

    unsetenv("NV_ENV_COPY_TEST");
    value = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(NV_EnvGetCopy(&value, "NV_ENV_COPY_TEST"), NV_NOTFOUND);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(NV_EnvGetCopy(&value, nullptr), NV_EINVAL);
    EXPECT_EQ(NV_EnvGetCopy(nullptr, "PATH"), NV_EINVAL);
}

TEST(EnvGetCopy, EnvGetOfAnUnsetVariableWithSizeZeroWritesNothing)
{
    unsetenv("NV_ENV_COPY_TEST");
    char buffer[4] = {'x', 'y', 'z', '\0'};
    // With size 0 there is no room even for a terminator, so the buffer must stay as it was; with
    // size 4 it becomes an empty string.
    EXPECT_EQ(NV_EnvGet(buffer, 0, "NV_ENV_COPY_TEST"), NV_NOTFOUND);
    EXPECT_STREQ(buffer, "xyz");
    EXPECT_EQ(NV_EnvGet(buffer, sizeof buffer, "NV_ENV_COPY_TEST"), NV_NOTFOUND);
    EXPECT_STREQ(buffer, "");
}

TEST(TimeToTmWhole, UtcAndLocal)
{
    // 3661 seconds are 1 h 1 min 1 s past a UTC midnight, hence the hour and second expected
    // below.
    const int64_t t = 86400LL * 365 * 60 + 3661;  // beyond 2^31 seconds would need 64 bits too
    struct tm got = {};
    ASSERT_EQ(NV_TimeToTm(t, &got, 1), &got);
    const time_t tt = time_t(t);
    struct tm want;
    gmtime_r(&tt, &want);
    EXPECT_EQ(got.tm_year, want.tm_year);
    EXPECT_EQ(got.tm_yday, want.tm_yday);
    EXPECT_EQ(got.tm_hour, 1);
    EXPECT_EQ(got.tm_sec, 1);
    ASSERT_EQ(NV_TimeToTm(t, &got, 0), &got);
    localtime_r(&tt, &want);
    EXPECT_EQ(got.tm_hour, want.tm_hour);
    EXPECT_EQ(NV_TimeToTm(t, nullptr, 0), nullptr);
    // Beyond 32 bits.
    ASSERT_EQ(NV_TimeToTm(int64_t(5000000000LL), &got, 7), &got);
    // tm_year counts from 1900. Cut to 32 bits, the value would be 705032704, which falls in 1992.
    EXPECT_EQ(got.tm_year + 1900, 2128);
}

}  // namespace
