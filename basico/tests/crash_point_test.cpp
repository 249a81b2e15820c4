// The shortened pass period of the kill tests: only a positive number below the period counts,
// and only in a build with crash points.
#include <gtest/gtest.h>

#include <cstdlib>

#include "crash_point.h"

namespace {

TEST(CrashPoint, TestPassPeriodTakesOnlyAShorterPositiveNumber)
{
    const char kVariable[] = "NV_TEST_PASS_PERIOD_MS";
    struct Case {
        const char* value;  // null: unset
        int expected;       // in a build with crash points
    } const cases[] = {{nullptr, 900000}, {"", 900000}, {"1000", 1000}, {"0", 900000},
                       {"-5", 900000},    {"12x", 900000}, {"900001", 900000}};
    for (const Case& c : cases) {
        if (c.value) setenv(kVariable, c.value, 1);
        else unsetenv(kVariable);
        EXPECT_EQ(TestPassPeriodMs(kVariable, 900000), CrashPointsCompiledIn() ? c.expected : 900000)
            << (c.value ? c.value : "unset");
    }
    unsetenv(kVariable);
}

}  // namespace
