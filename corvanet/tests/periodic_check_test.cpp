// The main loop's periodic check as a whole: the day change recomputes the pre-dated dates of the
// open establishments, and the daily transition fires once when the clock passes the transition
// time (marking the open establishments for re-opening and giving the re-opening counter a fresh
// start), then waits for the clock to pass midnight.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config_fixture.h"
#include "corvanet_module.h"
#include "receipt_reprint.h"

namespace {

using cfgtest::ConfigTree;

class PeriodicCheck : public ConfigTree {
protected:
    void TearDown() override
    {
        JoinReceiptCleanUp();  // the transition starts the receipt clean-up
        ConfigTree::TearDown();
    }
    void At(int day, int hour, int minute, int second)
    {
        UseFakeClock(fwtest::LocalSeconds(2026, 12, day, hour, minute, second));
        ModuleMutexHold hold;
        PeriodicConfigCheck();
    }
};

TEST_F(PeriodicCheck, DayChangeAndDailyTransition)
{
    UseFakeClock(fwtest::LocalSeconds(2026, 12, 20, 5, 0, 0));
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nHoraTransicao=060000\nHabilitaConfigLocal=1\n"
                                       "IntervaloConfigLocal=5\n");
    WriteCompany("EMP00001");
    WriteCompany("EMP00002");
    NV_InifileCacheClear();
    CarregaConfigGeral();
    CompanyTableEntry* open = AddEntry("EMP00001");
    CompanyTableEntry* closed = AddEntry("EMP00002");
    ASSERT_NE(open, nullptr);
    ASSERT_NE(closed, nullptr);
    open->state = kEstabOpen;
    closed->state = kEstabClosed;
    // As the start-up leaves them: today's date stored, the phase not known yet.
    CorvanetModule& m = Module();
    RefreshCurrentDate();
    std::memcpy(m.storedDate, m.currentDate, 5);
    m.forcedReopenCounter = 7;

    At(20, 5, 59, 59);
    EXPECT_EQ(m.transitionPhase, kTransitionBefore);
    At(20, 6, 0, 0);  // exactly the time is not past it
    EXPECT_EQ(m.transitionPhase, kTransitionBefore);
    EXPECT_EQ(open->reopenMark, 0);
    EXPECT_EQ(m.forcedReopenCounter, 7);

    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nHoraTransicao=060000\nHabilitaConfigLocal=1\n"
                                       "IntervaloConfigLocal=2\n");
    NV_InifileCacheClear();
    At(20, 6, 0, 1);
    EXPECT_EQ(m.transitionPhase, kTransitionAfter);
    EXPECT_EQ(open->reopenMark, 1);
    EXPECT_EQ(closed->reopenMark, 0);
    EXPECT_EQ(m.forcedReopenCounter, 0);
    EXPECT_EQ(Config().localConfigInterval, 2 * 3600);

    // Later the same day nothing fires again; no day change either.
    open->reopenMark = 0;
    std::memcpy(open->acquirerConfig->preDated.earliest, "01012000", 9);
    std::memcpy(closed->acquirerConfig->preDated.earliest, "01012000", 9);
    At(20, 23, 59, 59);
    EXPECT_EQ(open->reopenMark, 0);
    EXPECT_STREQ(open->acquirerConfig->preDated.earliest, "01012000");

    // Past midnight: the new day recomputes the open establishment's dates only, and the
    // transition waits for the time again.
    At(21, 0, 0, 1);
    EXPECT_EQ(std::string(m.storedDate), std::string(m.currentDate, 5));
    EXPECT_EQ(std::string(m.storedDate), "12/21");
    EXPECT_STREQ(open->acquirerConfig->preDated.earliest, "21122026");  // no tables: today
    EXPECT_STREQ(closed->acquirerConfig->preDated.earliest, "01012000");
    EXPECT_EQ(m.transitionPhase, kTransitionBefore);
    At(21, 6, 0, 1);
    EXPECT_EQ(open->reopenMark, 1);
}

}  // namespace
