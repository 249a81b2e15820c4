// Test fixture for ini files: a private temporary directory and whole-file helpers.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "nv_inifile.h"
#include "nv_syscall.h"
#include "nv_test_support.h"

class IniDir : public nvtest::ScratchDirTest {
protected:
    IniDir() : ScratchDirTest("nvini") {}

    // The ini settings are process-wide: the next test finds the defaults again (the runtime's
    // rules, the cache back-end with its default policies, nothing cached).
    void TearDown() override
    {
        NV_SyscallReset();
        NV_InifileSetRules(nullptr);
        NV_InifileConfigure(NV_INIFILE_MODE_BACKEND, 2);
        NV_InifileConfigure(NV_INIFILE_MODE_WRITE_POLICY, 255);
        NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 255);
        NV_InifileCacheClear();
        ScratchDirTest::TearDown();
    }

    static void Put(const std::string& path, const std::string& bytes)
    {
        ASSERT_TRUE(nvtest::WriteFile(path, bytes));
    }
    static std::string Get(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static bool Exists(const std::string& path) { return nvtest::Exists(path); }
    std::set<std::string> Entries() const
    {
        std::set<std::string> names;
        DIR* d = opendir(dir_.c_str());
        if (!d) return names;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
        return names;
    }

};
