// Process shell: identity record, daily-transition phases, the slow pass of every 61st tick and
// its switches, the thread-creation error text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "corvanet_module.h"
#include "framework_test_support.h"
#include "installation_fixture.h"
#include "nv_inifile.h"
#include "nv_result.h"

namespace {

// The record the process fills for itself carries its argc, argv and trace flag. The queue copy
// shares the version, module type and id with it but leaves those three process fields empty.
TEST(Identity, L0503RecordAndTheQueueCopy)
{
    const ModuleTraits& t = CorvanetL0503Traits();
    int flag = 0;
    char arg0[] = "tvocorvanetl0503";
    char* argv[] = {arg0, nullptr};
    NV_BASICO_META meta;
    FillModuleMeta(t, 1, argv, &flag, &meta);
    EXPECT_STREQ(meta.version, "6.1.1.21");
    EXPECT_STREQ(meta.description, "Modulo Tarvo - Corvanet L0503");
    EXPECT_STREQ(meta.buildKind, "producao");
    EXPECT_STREQ(meta.buildDate, "20180309");
    // The two texts are held against each other instead of a literal, so a change of the company
    // name has to reach both.
    EXPECT_STREQ(meta.trademark, meta.companyName);
    EXPECT_EQ(meta.moduleType, 1);
    EXPECT_EQ(meta.moduleId, 5);
    EXPECT_EQ(meta.argc, 1);
    EXPECT_EQ(meta.argv, argv);
    EXPECT_EQ(meta.traceFlag, &flag);

    NV_BASICO_META queue;
    FillPosQueueMeta(t, &queue);
    EXPECT_EQ(queue.argc, 0);
    EXPECT_EQ(queue.argv, nullptr);
    EXPECT_EQ(queue.traceFlag, nullptr);
    EXPECT_EQ(queue.moduleId, 5);
    EXPECT_STREQ(queue.version, meta.version);
    EXPECT_EQ(queue.moduleType, meta.moduleType);
}

// The phase goes in as an argument, so the rows do not depend on their order. The comparison with
// the transition time is strict: at 060000 the phase stays before, at 060001 it moves on and
// fires. Only that step fires; a process started at 070000 goes straight to the later phase
// without firing.
TEST(DailyTransition, PhasesAgainstTheTransitionTime)
{
    struct Case {
        int phase;
        const char* now;
        int want;
        bool fire;
    } cases[] = {
        {kTransitionUnknown, "070000", kTransitionAfter, false},   // started after: no transition today
        {kTransitionUnknown, "060000", kTransitionBefore, false},
        {kTransitionUnknown, "000001", kTransitionBefore, false},
        {kTransitionBefore, "055959", kTransitionBefore, false},
        {kTransitionBefore, "060000", kTransitionBefore, false},   // exactly the time: not yet past
        {kTransitionBefore, "060001", kTransitionAfter, true},
        {kTransitionAfter, "060000", kTransitionAfter, false},
        {kTransitionAfter, "235959", kTransitionAfter, false},
        {kTransitionAfter, "000000", kTransitionBefore, false},    // past midnight
    };
    for (const Case& c : cases) {
        const TransitionStep s = NextTransitionPhase(c.phase, c.now, "060000");
        EXPECT_EQ(s.phase, c.want) << c.phase << " " << c.now;
        EXPECT_EQ(s.fire, c.fire) << c.phase << " " << c.now;
    }
}

class MainLoop : public fwtest::InstallTree {
protected:
    // The base set-up runs before the module is reset to the L0503 traits, so no counter or switch
    // of an earlier test carries over.
    void SetUp() override
    {
        InstallTree::SetUp();
        ResetModuleForTest(CorvanetL0503Traits());
    }
};

TEST_F(MainLoop, SlowPassOnEvery61stTickReadsTheSwitches)
{
    WriteConfig("config/tarvocfg.ini",
                "[Corvanet]\nBloqueioDaCargaTabela=2\nBloqueioLocalAprovaParcialVoucher=1\n");
    CorvanetModule& m = Module();
    m.forcedReopenCounter = kForcedReopenLimit;
    // Sixty ticks only raise passCounter to 60: the switches stay at 0 and the counter at its
    // limit is left alone. The 61st tick does the pass and sets passCounter back to 0.
    for (int i = 0; i < 60; ++i) MainLoopTick();
    EXPECT_EQ(m.passCounter, 60);
    EXPECT_EQ(m.tableLoadBlock, 0);
    EXPECT_EQ(m.forcedReopenCounter, kForcedReopenLimit);
    MainLoopTick();
    EXPECT_EQ(m.passCounter, 0);
    EXPECT_EQ(m.tableLoadBlock, 2);
    EXPECT_EQ(m.voucherPartialBlock, 1);
    EXPECT_EQ(m.forcedReopenCounter, 0);
    EXPECT_NE(m.transitionPhase, kTransitionUnknown);
    EXPECT_EQ(std::strlen(m.currentDate), 8u);
    // storedDate holds just the first five characters of the eight-character currentDate.
    EXPECT_EQ(std::string(m.storedDate), std::string(m.currentDate, 5));
}

// Layout L0503: the card-brand switch is module-wide; a change of config/bandeiras.ini counts
// from the next slow pass on.
TEST_F(MainLoop, SlowPassReadsTheBrandTableSwitch)
{
    CorvanetModule& m = Module();
    for (const int on : {1, 0}) {
        SCOPED_TRACE(on);
        WriteConfig("config/bandeiras.ini", std::string("[Geral]\nHabilitaBandeira=") + (on ? "1" : "0") + "\n");
        // Both rounds write a text of the same length to the same path; with the cache cleared,
        // the next read has to come from the file.
        NV_InifileCacheClear();
        m.passCounter = 0;
        // The switch starts at the opposite of the wanted value, so the match after the last tick
        // can only come from the pass.
        m.brandTableEnabled = !on;
        for (int i = 0; i < kSlowPassEvery - 1; ++i) MainLoopTick();
        EXPECT_EQ(m.brandTableEnabled, !on);
        MainLoopTick();
        EXPECT_EQ(m.brandTableEnabled, on);
    }
}

TEST_F(MainLoop, SlowPassDefaultsWithoutTheFileAndKeepsACounterBelowTheLimit)
{
    CorvanetModule& m = Module();
    // A value no default would give: without the file the pass has to write 0, not keep what was
    // there.
    m.tableLoadBlock = 7;
    m.forcedReopenCounter = kForcedReopenLimit - 1;
    {
        // SlowPass is called directly here, so the test takes the module mutex itself. The inner
        // block lets it go before the checks.
        ModuleMutexHold hold;
        SlowPass();
    }
    EXPECT_EQ(m.tableLoadBlock, 0);
    EXPECT_EQ(m.voucherPartialBlock, 0);
    EXPECT_EQ(m.forcedReopenCounter, kForcedReopenLimit - 1);
}

TEST(ThreadCreateError, TextIsCutAt79Characters)
{
    // Room for 79 characters and the closing NUL; the 100-character name below would overrun it if
    // the text were not cut.
    char out[80];
    FormatThreadCreateError("RxPdv", NV_ENOMEM, out);
    // rfind from position 0 makes this a prefix test. What follows the prefix is left unchecked.
    EXPECT_EQ(std::string(out).rfind("ERRO na criacao da thread \"RxPdv\": ", 0), 0u) << out;
    FormatThreadCreateError(std::string(100, 'x').c_str(), NV_ENOMEM, out);
    EXPECT_EQ(std::strlen(out), 79u);
}

TEST_F(MainLoop, ThreadCreateErrorEndsWithExitCode1)
{
    // The call ends its process, so it runs in a child, and the parent looks at the exit code and
    // the captured output.
    const testinst::ChildResult r = testinst::RunChild([] {
        erro_cria_thread("trn offline", NV_ENOMEM, 1);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("ERRO na criacao da thread \"trn offline\": "), std::string::npos) << r.out;
}

}  // namespace
