// The module program as a process: version banner, usage, the start-up refusals, one process per
// module on a tree, and what a stop leaves behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "nv_test_support.h"
#include "installation_fixture.h"
#include "program_process.h"
#include "nv_wait.h"

#ifndef CORVANET_L0503_PROGRAM
#error "the tests need the path of the program"
#endif

namespace {

const char kProgram[] = CORVANET_L0503_PROGRAM;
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

std::string Joined(const std::vector<std::string>& items)
{
    std::string s;
    for (const auto& i : items) s += i + " ";
    return s;
}

class Program : public ::testing::Test {
protected:
    std::vector<std::string> Env(const std::string& base) const
    {
        return {"TARVO_DIR=" + base, "PATH=/usr/bin:/bin"};
    }
    testinst::Installation inst_;
};

TEST_F(Program, VersionBannerAndExitCode0)
{
    for (const char* flag : {"-v", "--version"}) {
        e2e::ChildProcess p;
        ASSERT_TRUE(p.Start(kProgram, {flag}, Env(inst_.base), inst_.base));
        int code = -1;
        ASSERT_TRUE(p.Wait(30, &code)) << flag;
        EXPECT_EQ(code, 0) << flag;
        const std::string out = p.Out();
        EXPECT_NE(out.find("Description: Modulo Tarvo - Corvanet L0503 ("), std::string::npos) << out;
        EXPECT_NE(out.find("ID:005)"), std::string::npos) << out;
        EXPECT_NE(out.find("Version: 6.1.1.21 - 09/03/2018\n"), std::string::npos) << out;
    }
}

TEST_F(Program, HelpPrintsTheUsageAndTouchesNothing)
{
    const auto before = testinst::ListTree(inst_.base);
    for (const char* flag : {"--help", "-h"}) {
        e2e::ChildProcess p;
        ASSERT_TRUE(p.Start(kProgram, {flag}, Env(inst_.base + "/missing"), inst_.base));
        int code = -1;
        ASSERT_TRUE(p.Wait(30, &code)) << flag;
        EXPECT_EQ(code, 0) << flag << p.Err();
        const std::string out = p.Out();
        EXPECT_EQ(out.rfind("Usage: tvocorvanetl0503 [-v | --version | -h | --help]\n", 0), 0u) << out;
        for (const char* needed : {"-v, --version", "TARVO_DIR", "default /Tarvo", "TVTRACE", "etc/scramblers.key",
                                   "etc/protfile.key", "etc/recordkey.key", "etc/ipccipher.key", "20 or more",
                                   "(module 5)"}) {
            EXPECT_NE(out.find(needed), std::string::npos) << needed << "\n" << out;
        }
        EXPECT_EQ(p.Err(), "");
    }
    EXPECT_EQ(testinst::ListTree(inst_.base), before);
}

TEST_F(Program, FailedStartsLeaveNoOperatorMessage)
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
TEST_F(Program, OneProcessPerModuleOnATree)
{
    const std::vector<std::string> env = e2e::ProgramEnvironment(inst_.base, kKeyVariable);
    e2e::ChildProcess first;
    ASSERT_TRUE(first.Start(kProgram, {}, env, inst_.base));
    nvtest::WaitUntil([&] { return nvtest::Exists(inst_.base + kInputQueueFile) || !first.Running(); }, 60000, 20);
    ASSERT_TRUE(nvtest::Exists(inst_.base + kInputQueueFile)) << first.Err();

    e2e::ChildProcess second;
    ASSERT_TRUE(second.Start(kProgram, {}, env, inst_.base));
    int code = -1;
    ASSERT_TRUE(second.Wait(30, &code)) << "the second process did not stop";
    EXPECT_EQ(code, 1);
    const std::string err = second.Err();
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
    ASSERT_TRUE(first.Wait(30, &code));
    EXPECT_EQ(code, 0) << first.Err();
    EXPECT_FALSE(nvtest::Exists(inst_.base + kInputQueueFile)) << "the input queue's socket stays after the stop";
    EXPECT_TRUE(testinst::ListTree(inst_.base + "/tmp/ipc").empty()) << "a queue's socket stays after the stop";

    e2e::ChildProcess third;
    ASSERT_TRUE(third.Start(kProgram, {}, env, inst_.base));
    nvtest::WaitUntil([&] { return nvtest::Exists(inst_.base + kInputQueueFile) || !third.Running(); }, 60000, 20);
    EXPECT_TRUE(nvtest::Exists(inst_.base + kInputQueueFile)) << "the tree is free again: " << third.Err();
}

TEST_F(Program, BaseDirectoryThatCannotBeEnteredGivesExitCode1)
{
    e2e::ChildProcess p;
    ASSERT_TRUE(p.Start(kProgram, {}, Env(inst_.base + "/missing"), inst_.base));
    int code = -1;
    ASSERT_TRUE(p.Wait(30, &code));
    EXPECT_EQ(code, 1);
    EXPECT_NE(p.Err().find("base directory"), std::string::npos) << p.Err();
}

TEST_F(Program, MissingKeyFileGivesExitCode1)
{
    ASSERT_EQ(unlink((inst_.base + "/etc/scramblers.key").c_str()), 0);
    e2e::ChildProcess p;
    ASSERT_TRUE(p.Start(kProgram, {}, Env(inst_.base), inst_.base));
    int code = -1;
    ASSERT_TRUE(p.Wait(30, &code));
    EXPECT_EQ(code, 1);
}

TEST_F(Program, MissingRecordKeyFileGivesExitCode1WithItsName)
{
    ASSERT_EQ(unlink((inst_.base + "/etc/recordkey.key").c_str()), 0);
    e2e::ChildProcess p;
    ASSERT_TRUE(p.Start(kProgram, {}, Env(inst_.base), inst_.base));
    int code = -1;
    ASSERT_TRUE(p.Wait(30, &code));
    EXPECT_EQ(code, 1);
    EXPECT_NE(p.Err().find("etc/recordkey.key"), std::string::npos) << p.Err();
}

}  // namespace
