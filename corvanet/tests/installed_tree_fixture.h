// installed_tree_fixture.h - the trees of the tests that start the real programs: one made by
// tarvo_install with the module, host simulator and core simulator as child processes (the
// installation and the children's environment: etc/tarvo.env, PATH and the sanitizer options), and
// a throw-away installation whose core simulator is the library in this process; the common tail
// of a company table file, and the readers of the simulators' output.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "core_sim.h"
#include "framework_test_support.h"
#include "installation_fixture.h"
#include "program_process.h"
#include "table_load_fixture.h"

namespace treetest {

// The environment of a child in the tree at base: its etc/tarvo.env, PATH and the sanitizer options
// of this process.
inline std::vector<std::string> TreeEnvironment(const std::string& base)
{
    std::vector<std::string> env;
    std::ifstream file(base + "/etc/tarvo.env");
    for (std::string line; std::getline(file, line);) env.push_back(line);
    env.push_back("PATH=/usr/bin:/bin");
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    return env;
}

#ifdef TARVO_INSTALL_PATH
// tarvo_install into base (run from folder cwd); env gets the children's environment.
inline void InstallTarvoTree(const std::string& base, const std::string& cwd, std::vector<std::string>* env)
{
    int code = -1;
    e2e::ChildProcess install;
    ASSERT_TRUE(install.Start(TARVO_INSTALL_PATH, {base}, {"PATH=/usr/bin:/bin"}, cwd));
    ASSERT_TRUE(install.Wait(60, &code));
    ASSERT_EQ(code, 0) << install.Err();
    *env = TreeEnvironment(base);
}
#endif

// The end of a company table file after the Aid records: one CA key, no special BINs, no groups,
// no prompts, and the Geral section of table version "V000000001".
inline void AddTableTail(cfgtest::TableFile& t)
{
    t.Count("NumeroCaKey", 1);
    t.Record("CaKey_001", cfgtest::Padded("KEY", kCaKeyRecordWidth));
    t.Count("NumeroBinsEspeciais", 0);
    t.Record("BinsEspeciais", "");
    t.Count("NumeroGrupo", 0);
    t.Count("NumeroPrompt", 0);
    t.Add("Geral", "DataUltimaInicializacao", "20240105");
    t.Add("Geral", "HorarioUltimaInicializacao", "93000");
    t.Add("Geral", "VersaoTabela", "V000000001");
}

// The lines of text that hold part.
inline std::vector<std::string> Lines(const std::string& text, const std::string& part)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
}

// The replies in the core simulator's output, each from its "reply" line up to the next one.
inline std::vector<std::string> Replies(const std::string& out)
{
    std::vector<std::string> replies;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("reply ", 0) == 0) replies.emplace_back();
        if (!replies.empty()) replies.back() += line + "\n";
    }
    return replies;
}

// The data of the reply's first item of the tag ("<none>" when it has none).
inline std::string ItemData(const std::string& reply, char tag)
{
    const std::string key = std::string("item tag=") + tag + " ";
    const size_t at = reply.find(key);
    if (at == std::string::npos) return "<none>";
    const size_t start = reply.find("data=\"", at) + 6;
    return reply.substr(start, reply.find('"', start) - start);
}

#ifdef TARVO_INSTALL_PATH
// A tree installed under dir_/tarvo, the children's environment in env_, and the three children
// a test starts (each stopped by its ChildProcess when the test ends).
class InstalledTreeTest : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        InstallTree::SetUp();
        base_ = dir_ + "/tarvo";
        ASSERT_NO_FATAL_FAILURE(InstallTarvoTree(base_, dir_, &env_));
    }
    std::string base_;
    std::vector<std::string> env_;
    e2e::ChildProcess module_, host_, core_;
};
#endif

// A throw-away installation with the host's table file "host-tables.txt", the module and host
// simulator as children and the core simulator's library in this process on module 5's queues.
// The test runs inside the tree; the fixture goes back to the folder it started in, kills the
// children and puts the key variable back as it found it.
class CoreLibraryTreeTest : public ::testing::Test {
protected:
    // keyVariable: the payload-cipher key variable of the tree, one name per test suite.
    explicit CoreLibraryTreeTest(const char* keyVariable) : keyVariable_(keyVariable) {}

    void SetUp() override { ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr); }
    void TearDown() override
    {
        core_.reset();
        module_.Kill();
        host_.Kill();
        if (chdir(savedCwd_) != 0) ADD_FAILURE() << "cannot go back to " << savedCwd_;
        if (hadKey_) setenv(keyVariable_, savedKey_.c_str(), 1);
        else unsetenv(keyVariable_);
    }
    // The key variable of this process (read by the core simulator's library) set to value.
    void SetKey(const std::string& value)
    {
        const char* saved = getenv(keyVariable_);
        hadKey_ = saved != nullptr;
        if (saved) savedKey_ = saved;
        setenv(keyVariable_, value.c_str(), 1);
    }
    // The host's table file written and the tree made the current folder.
    void EnterTree()
    {
        testinst::WriteFile(inst_.base + "/host-tables.txt", loadtest::HostTableFile());
        ASSERT_EQ(chdir(inst_.base.c_str()), 0);
    }
    // The core's side of module 5's queues, once the program has made its input queue.
    void StartCore()
    {
        core_ = std::make_unique<coresim::CoreSim>();
        coresim::Config config;
        config.moduleId = 5;
        std::string why;
        ASSERT_EQ(core_->Start(config, &why), NV_OK) << why;
        ASSERT_EQ(core_->OpenModuleQueue(60000), NV_OK) << module_.Err();
    }
    // A request of the terminal (terminal number "012") of the company.
    void SendRequest(uint8_t code, const std::string& terminal, const std::string& company,
                     const std::vector<std::string>& fields)
    {
        coresim::RequestHeader h;
        h.code = code;
        h.terminalId = terminal;
        h.terminalNumber = "012";
        h.company = company;
        const std::vector<uint8_t> m = coresim::BuildRequest(h, fields);
        ASSERT_EQ(core_->SendRequest(m.data(), m.size()), NV_OK);
    }

    const char* keyVariable_;
    testinst::Installation inst_;
    std::vector<std::string> env_;
    std::string savedKey_;
    bool hadKey_ = false;
    char savedCwd_[4096] = {};
    e2e::ChildProcess module_, host_;
    std::unique_ptr<coresim::CoreSim> core_;
    std::vector<coresim::DecodedReply> seen_;
};

}  // namespace treetest
