// The module program as a process: version banner and the start-up refusals.
#include <gtest/gtest.h>

#include <string>

#include "installation_fixture.h"
#include "program_process.h"

#ifndef CORVANET_L0503_PROGRAM
#error "the tests need the path of the program"
#endif

namespace {

const char kProgram[] = CORVANET_L0503_PROGRAM;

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
