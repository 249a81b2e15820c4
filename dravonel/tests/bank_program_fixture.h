// bank_program_fixture.h - the bank module program started in a test tree, with the core
// simulator (its library in this process) on its POS queues: the tree and its key variable, the
// start of the core's side, requests and the replies that are not registrations. The fixture
// always stops the program and goes back to the folder it started in.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bank_key_files.h"
#include "core_sim.h"
#include "installation_fixture.h"
#include "program_process.h"

namespace banktest {

// A request of a terminal of the company: header (its key byte nid), then the NUL-terminated fields.
inline std::vector<uint8_t> ProgramRequest(const char* terminal, uint8_t type, uint8_t code, const char* company,
                                           const std::vector<std::string>& fields = {}, uint8_t nid = 1)
{
    coresim::RequestHeader h;
    h.type = type;
    h.code = code;
    h.terminalId = terminal;
    h.terminalNumber = "012";
    h.company = company;
    h.nid = nid;
    return coresim::BuildRequest(h, fields);
}

class BankProgramTest : public ::testing::Test {
protected:
    // keyVariable: the payload-cipher key variable of the tree, one name per test suite.
    explicit BankProgramTest(const char* keyVariable) : keyVariable_(keyVariable) {}

    void SetUp() override
    {
        ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
        ASSERT_NO_FATAL_FAILURE(PrepareBankProgramTree(inst_.base, keyVariable_, &env_));
        ASSERT_EQ(chdir(inst_.base.c_str()), 0);
    }
    void TearDown() override
    {
        core_.reset();
        if (module_.Running()) {
            module_.Signal(SIGTERM);
            int code = -1;
            EXPECT_TRUE(module_.Wait(30, &code));
            EXPECT_EQ(code, 0) << module_.Err();
        }
        EXPECT_EQ(chdir(savedCwd_), 0);
        unsetenv(keyVariable_);
    }
    // The core's side of the queues of module 21, once the program has made its input queue.
    void StartCore()
    {
        core_ = std::make_unique<coresim::CoreSim>();
        coresim::Config config;
        config.moduleId = 21;
        std::string why;
        ASSERT_EQ(core_->Start(config, &why), NV_SUCCESS) << why;
        ASSERT_EQ(core_->OpenModuleQueue(60000), NV_SUCCESS) << module_.Err();
    }
    void Send(const std::vector<uint8_t>& m) { ASSERT_EQ(core_->SendRequest(m.data(), m.size()), NV_SUCCESS); }
    // The next reply that is not a registration (code 254).
    bool Next(coresim::DecodedReply* out, double seconds = 60)
    {
        const double end = e2e::NowSeconds() + seconds;
        while (e2e::NowSeconds() < end) {
            if (core_->ReceiveReply(out, 200, nullptr) != NV_SUCCESS) continue;
            if (out->code != 254) return true;
        }
        return false;
    }

    const char* keyVariable_;
    char savedCwd_[4096];
    testinst::Installation inst_;
    std::vector<std::string> env_;
    e2e::ChildProcess module_;
    std::unique_ptr<coresim::CoreSim> core_;
};

}  // namespace banktest
