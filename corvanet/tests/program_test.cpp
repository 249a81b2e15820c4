// The module programs as processes (each test runs for both layouts): version banner, usage, the
// start-up refusals, one process per module on a tree, and what a stop leaves behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "framework_test_support.h"
#include "installation_fixture.h"
#include "nv_test_support.h"
#include "program_process.h"
#include "nv_wait.h"
#include "scramblers.h"
#include "server_core.h"

#if !defined(CORVANET_L0503_PROGRAM) || !defined(CORVANET_L0502_PROGRAM)
#error "the tests need the paths of the programs"
#endif

namespace {

// What tells the two programs apart from the outside.
struct ProgramCase {
    const char* name;
    const char* path;
    const char* description;
    const char* versionLine;
    const char* versionText;    // audited at start
    const char* activatedText;  // operator message at start
};
const ProgramCase kPrograms[] = {
    {"tvocorvanetl0503", CORVANET_L0503_PROGRAM, "Modulo Tarvo - Corvanet L0503", "Version: 6.1.1.21 - 09/03/2018\n",
     "Versao 6.1.1.21/L0503", "Versao 6.1.1.21/L0503 ativado corretamente..."},
    {"tvocorvanetl0502", CORVANET_L0502_PROGRAM, "Modulo Tarvo - Corvanet L0502", "Version: 6.1.0.28 - 11/01/2018\n",
     "Versao 6.1.0.28/L0502", "Versao 6.1.0.28/L0502 ativado corretamente..."},
};
const char kKeyVariable[] = "TVK_PRG_KEY";  // 11 characters, named by the test's key file
const char kInputQueueFile[] = "/tmp/ipc/mailslot.tarvo:queues:pdvwr.5";

// Operator-message files of the tree.
std::vector<std::string> OperatorMessageFiles(const std::string& base)
{
    std::vector<std::string> found;
    for (const std::string& rel : testinst::ListTree(base))
        if (rel.rfind("tmp/arq_", 0) == 0) found.push_back(rel);
    return found;
}

// The texts of the operator messages of the tree.
std::vector<std::string> OperatorMessageTexts(const std::string& base)
{
    std::vector<std::string> texts;
    for (const std::string& rel : OperatorMessageFiles(base)) {
        const std::string rec = fwtest::ReadFile(base + "/" + rel);
        if (rec.size() != kOperatorMessageRecordSize) continue;
        const std::string text = rec.substr(kOperatorMessageTextOffset, kOperatorMessageTextSize);
        texts.push_back(text.substr(0, text.find('\0')));
    }
    return texts;
}

// The data of every audit record of the tree.
std::vector<std::string> AuditTexts(const std::string& base)
{
    ScramblerConstants k;
    char why[256];
    std::vector<std::string> all;
    EXPECT_EQ(LoadScramblerConstants((base + "/etc/scramblers.key").c_str(), &k, why, sizeof why), 0) << why;
    for (const std::string& name : fwtest::ListDir(base + "/audit"))
        for (auto& r : fwtest::ReadAuditFile(base + "/audit/" + name, k)) all.push_back(r.data);
    return all;
}

bool AnyContains(const std::vector<std::string>& texts, const std::string& needle)
{
    for (const auto& t : texts)
        if (t.find(needle) != std::string::npos) return true;
    return false;
}

std::string Joined(const std::vector<std::string>& items)
{
    std::string s;
    for (const auto& i : items) s += i + " ";
    return s;
}

class Program : public ::testing::TestWithParam<ProgramCase> {
protected:
    const char* const kProgram = GetParam().path;
    std::vector<std::string> Env(const std::string& base) const
    {
        return {"TARVO_DIR=" + base, "PATH=/usr/bin:/bin"};
    }
    // Starts the program on the tree; true once its POS queue's socket file is there (the module
    // then waits for its core).
    bool StartUntilItsQueue(e2e::ChildProcess& p, const char* program, const std::vector<std::string>& env)
    {
        if (!p.Start(program, {}, env, inst_.base)) return false;
        nvtest::WaitUntil([&] { return nvtest::Exists(inst_.base + kInputQueueFile) || !p.Running(); }, 60000, 20);
        return nvtest::Exists(inst_.base + kInputQueueFile);
    }
    // Starts this program where another process holds the module: it stops with exit code 1.
    // Returns what it said on its standard error.
    std::string RefusedStart(const std::vector<std::string>& env)
    {
        e2e::ChildProcess second;
        int code = -1;
        EXPECT_TRUE(second.Start(kProgram, {}, env, inst_.base));
        EXPECT_TRUE(second.Wait(30, &code)) << "the second process did not stop";
        EXPECT_EQ(code, 1);
        return second.Err();
    }
    testinst::Installation inst_;
};

TEST_P(Program, VersionBannerAndExitCode0)
{
    for (const char* flag : {"-v", "--version"}) {
        e2e::ChildProcess p;
        ASSERT_TRUE(p.Start(kProgram, {flag}, Env(inst_.base), inst_.base));
        int code = -1;
        ASSERT_TRUE(p.Wait(30, &code)) << flag;
        EXPECT_EQ(code, 0) << flag;
        const std::string out = p.Out();
        EXPECT_NE(out.find(std::string("Description: ") + GetParam().description + " ("), std::string::npos) << out;
        EXPECT_NE(out.find("ID:005)"), std::string::npos) << out;
        EXPECT_NE(out.find(GetParam().versionLine), std::string::npos) << out;
    }
}

TEST_P(Program, HelpPrintsTheUsageAndTouchesNothing)
{
    const auto before = testinst::ListTree(inst_.base);
    for (const char* flag : {"--help", "-h"}) {
        e2e::ChildProcess p;
        ASSERT_TRUE(p.Start(kProgram, {flag}, Env(inst_.base + "/missing"), inst_.base));
        int code = -1;
        ASSERT_TRUE(p.Wait(30, &code)) << flag;
        EXPECT_EQ(code, 0) << flag << p.Err();
        const std::string out = p.Out();
        EXPECT_EQ(out.rfind(std::string("Usage: ") + GetParam().name + " [-v | --version | -h | --help]\n", 0), 0u)
            << out;
        for (const char* needed : {"-v, --version", "TARVO_DIR", "default /Tarvo", "TVTRACE", "etc/scramblers.key",
                                   "etc/protfile.key", "etc/recordkey.key", "etc/ipccipher.key", "20 or more",
                                   "(module 5)"}) {
            EXPECT_NE(out.find(needed), std::string::npos) << needed << "\n" << out;
        }
        EXPECT_EQ(p.Err(), "");
    }
    EXPECT_EQ(testinst::ListTree(inst_.base), before);
}

TEST_P(Program, FailedStartsLeaveNoOperatorMessage)
{
    struct Case {
        const char* what;
        const char* removed;   // key file taken away
        bool keyVariable;      // the key variable in the environment
        const char* expected;  // in the standard error
    } cases[] = {
        {"scrambler constants", "etc/scramblers.key", true, "scrambler constants"},
        {"record key", "etc/recordkey.key", true, "etc/recordkey.key"},
        {"payload-cipher key file", "etc/ipccipher.key", true, "CEM retornou"},
        {"payload-cipher key variable", nullptr, false, "CEM retornou"},
        {"payload-cipher key variable: the way to load it", nullptr, false,
         "is not set; load the tree's environment first: set -a; . \"$ENV_FILE\"; set +a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testinst::Installation inst;
        std::vector<std::string> env = e2e::ProgramEnvironment(inst.base, kKeyVariable);
        if (c.removed) {
            ASSERT_EQ(unlink((inst.base + "/" + c.removed).c_str()), 0);
        }
        if (!c.keyVariable) env.erase(env.begin() + 2);
        e2e::ChildProcess p;
        ASSERT_TRUE(p.Start(kProgram, {}, env, inst.base));
        int code = -1;
        ASSERT_TRUE(p.Wait(60, &code));
        EXPECT_EQ(code, 1) << p.Err();
        EXPECT_NE(p.Err().find(c.expected), std::string::npos) << p.Err();
        EXPECT_EQ(OperatorMessageFiles(inst.base), std::vector<std::string>()) << Joined(OperatorMessageFiles(inst.base));
        EXPECT_FALSE(nvtest::Exists(inst.base + kInputQueueFile));
    }
}

// A second process of the module on the same tree stops at once with a message naming the tree;
// the first goes on serving the core; a clean stop removes the input queue's socket and frees the
// tree for the next start.
TEST_P(Program, OneProcessPerModuleOnATree)
{
    const std::vector<std::string> env = e2e::ProgramEnvironment(inst_.base, kKeyVariable);
    e2e::ChildProcess first;
    ASSERT_TRUE(StartUntilItsQueue(first, kProgram, env)) << first.Err();

    const std::string err = RefusedStart(env);
    EXPECT_NE(err.find("is already running on the installation "), std::string::npos) << err;
    char real[4096];
    ASSERT_NE(realpath(inst_.base.c_str(), real), nullptr);
    EXPECT_NE(err.find(real), std::string::npos) << err;
    EXPECT_EQ(err.find("Assertion"), std::string::npos) << err;
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(nvtest::Exists(inst_.base + kInputQueueFile)) << "the first process keeps its queue";

#ifdef TARVO_CORE_SIM_PATH
    {  // The first still answers: its registration reaches the core.
        e2e::ChildProcess sim;
        ASSERT_TRUE(sim.Start(TARVO_CORE_SIM_PATH,
                              {"--module", "5", "--base", inst_.base, "--timeout", "20000", "--open-timeout", "30000",
                               "--expect-reply"},
                              env, inst_.base));
        int simCode = -1;
        ASSERT_TRUE(sim.Wait(60, &simCode));
        EXPECT_EQ(simCode, 0) << sim.Out() << sim.Err();
        EXPECT_NE(sim.Out().find("result=0 code=254 "), std::string::npos) << sim.Out();
    }
#endif

    first.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(first.Wait(30, &code));
    EXPECT_EQ(code, 0) << first.Err();
    EXPECT_FALSE(nvtest::Exists(inst_.base + kInputQueueFile)) << "the input queue's socket stays after the stop";
    EXPECT_TRUE(testinst::ListTree(inst_.base + "/tmp/ipc").empty()) << "a queue's socket stays after the stop";

    e2e::ChildProcess third;
    EXPECT_TRUE(StartUntilItsQueue(third, kProgram, env)) << "the tree is free again: " << third.Err();
}

// The module's id is taken on a tree by whichever program holds it: a start refused for it
// names that program (the same one, or the other layout's build, module 5 too), its description
// and its process, the tree, and itself.
TEST_P(Program, TheRefusalNamesTheProgramThatRunsAndItsProcess)
{
    const std::vector<std::string> env = e2e::ProgramEnvironment(inst_.base, kKeyVariable);
    char real[4096];
    ASSERT_NE(realpath(inst_.base.c_str(), real), nullptr);
    for (const ProgramCase& holder : kPrograms) {
        SCOPED_TRACE(holder.name);
        e2e::ChildProcess first;
        ASSERT_TRUE(StartUntilItsQueue(first, holder.path, env)) << first.Err();
        const std::string err = RefusedStart(env);
        const std::string expected = std::string(holder.name) + " (" + holder.description + ", module 5, process " +
                                     std::to_string(first.Pid()) + ") is already running on the installation " +
                                     real + "; this " + GetParam().name + " stops";
        EXPECT_NE(err.find(expected), std::string::npos) << err;
        EXPECT_TRUE(first.Running());
        first.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(first.Wait(30, &code));
        EXPECT_EQ(code, 0) << first.Err();
    }
}

// A stop (kill, Ctrl-C) while the module still waits for the core takes its POS queue's socket
// file with it, as a stop after the start does: nothing is left under tmp/ipc/.
TEST_P(Program, AStopWhileWaitingForTheCoreLeavesNoSocketFile)
{
    const std::vector<std::string> env = e2e::ProgramEnvironment(inst_.base, kKeyVariable);
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        e2e::ChildProcess module;
        ASSERT_TRUE(StartUntilItsQueue(module, kProgram, env)) << module.Err();
        module.Signal(sig);
        int code = -1;
        ASSERT_TRUE(module.Wait(30, &code));
        EXPECT_EQ(code, 0) << module.Err();
        EXPECT_EQ(module.Err().find("going on"), std::string::npos) << "the core was never there\n" << module.Err();
        EXPECT_TRUE(testinst::ListTree(inst_.base + "/tmp/ipc").empty()) << "a socket file stays after the stop";
    }
}

#ifdef TARVO_CORE_SIM_PATH
// Against the core: started before it, the module says on its standard error within 10 s that
// it waits for the core's queue, and once more when the core is there and it goes on; the
// control message and the registration arrive, the start is audited with the program's version
// text and announced to the operator; SIGTERM ends it with exit code 0.
TEST_P(Program, StartAgainstTheCoreIsAuditedAndAnnouncedAndSigtermEndsIt)
{
    const std::vector<std::string> env = e2e::ProgramEnvironment(inst_.base, kKeyVariable);
    e2e::ChildProcess module;
    const double started = e2e::NowSeconds();
    ASSERT_TRUE(module.Start(kProgram, {}, env, inst_.base));
    const std::string waiting = "waiting for the core: its queue Tarvo/queues/pdvrd.5 is not open yet";
    ASSERT_TRUE(nvtest::WaitUntil(
        [&] { return module.Err().find(waiting) != std::string::npos || !module.Running(); }, 10000, 20))
        << "no word of the wait within 10 s\n" << module.Err();
    EXPECT_LE(e2e::NowSeconds() - started, 10.0);
    EXPECT_TRUE(module.Running()) << module.Err();
    EXPECT_EQ(module.Err().find("going on"), std::string::npos) << module.Err();
    e2e::ChildProcess sim;
    ASSERT_TRUE(sim.Start(TARVO_CORE_SIM_PATH,
                          {"--module", "5", "--base", inst_.base, "--timeout", "20000", "--open-timeout", "60000",
                           "--expect-reply"},
                          env, inst_.base));
    int simCode = -1;
    ASSERT_TRUE(sim.Wait(90, &simCode));
    EXPECT_EQ(simCode, 0) << sim.Out() << sim.Err() << module.Err();
    EXPECT_NE(sim.Out().find("control 4096 received"), std::string::npos) << sim.Out();
    EXPECT_NE(sim.Out().find("result=0 code=254 "), std::string::npos) << sim.Out();
    const std::string err = module.Err();
    EXPECT_NE(err.find("the core's queue Tarvo/queues/pdvrd.5 is open: going on"), std::string::npos) << err;
    EXPECT_EQ(err.find(waiting), err.rfind(waiting)) << "told more than once\n" << err;
    // The announcement follows the start-up, which the registration ends: the simulator takes it
    // off the tree when it comes while the simulator still runs, else it stays in the tree.
    const std::string announced = std::string("text=\"") + GetParam().activatedText + "\"";
    const bool bySimulator = sim.Out().find(announced) != std::string::npos;
    const double end = e2e::NowSeconds() + 60;
    while (!bySimulator && !AnyContains(OperatorMessageTexts(inst_.base), GetParam().activatedText) &&
           e2e::NowSeconds() < end)
        usleep(20000);
    EXPECT_TRUE(bySimulator || AnyContains(OperatorMessageTexts(inst_.base), GetParam().activatedText))
        << sim.Out() << Joined(OperatorMessageTexts(inst_.base));
    module.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(module.Wait(30, &code));
    EXPECT_EQ(code, 0) << module.Err();
    EXPECT_TRUE(AnyContains(AuditTexts(inst_.base), GetParam().versionText));
}
#endif

TEST_P(Program, BaseDirectoryThatCannotBeEnteredGivesExitCode1)
{
    e2e::ChildProcess p;
    ASSERT_TRUE(p.Start(kProgram, {}, Env(inst_.base + "/missing"), inst_.base));
    int code = -1;
    ASSERT_TRUE(p.Wait(30, &code));
    EXPECT_EQ(code, 1);
    EXPECT_NE(p.Err().find("base directory"), std::string::npos) << p.Err();
}

TEST_P(Program, MissingKeyFileGivesExitCode1)
{
    ASSERT_EQ(unlink((inst_.base + "/etc/scramblers.key").c_str()), 0);
    e2e::ChildProcess p;
    ASSERT_TRUE(p.Start(kProgram, {}, Env(inst_.base), inst_.base));
    int code = -1;
    ASSERT_TRUE(p.Wait(30, &code));
    EXPECT_EQ(code, 1);
}

TEST_P(Program, MissingRecordKeyFileGivesExitCode1WithItsName)
{
    ASSERT_EQ(unlink((inst_.base + "/etc/recordkey.key").c_str()), 0);
    e2e::ChildProcess p;
    ASSERT_TRUE(p.Start(kProgram, {}, Env(inst_.base), inst_.base));
    int code = -1;
    ASSERT_TRUE(p.Wait(30, &code));
    EXPECT_EQ(code, 1);
    EXPECT_NE(p.Err().find("etc/recordkey.key"), std::string::npos) << p.Err();
}

INSTANTIATE_TEST_SUITE_P(Layouts, Program, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

}  // namespace
