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

#include "nv_syscall.h"
#include "nv_test_support.h"

class IniDir : public nvtest::ScratchDirTest {
protected:
    IniDir() : ScratchDirTest("nvini") {}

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
