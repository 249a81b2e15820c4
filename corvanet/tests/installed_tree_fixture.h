// installed_tree_fixture.h - a tree made by tarvo_install for the tests that start the real
// programs (module, host simulator, core simulator) as child processes: the installation and the
// children's environment (etc/tarvo.env, PATH and the sanitizer options), the common tail of a
// company table file, and the readers of the simulators' output.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "framework_test_support.h"
#include "program_process.h"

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
    // Replaces the file at path (relative to the tree) with text.
    void WriteTreeFile(const std::string& path, const std::string& text)
    {
        std::ofstream(base_ + "/" + path, std::ios::trunc) << text;
    }

    std::string base_;
    std::vector<std::string> env_;
    e2e::ChildProcess module_, host_, core_;
};
#endif

}  // namespace treetest
