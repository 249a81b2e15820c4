// A scratch directory per test (mkdtemp), removed with everything in it afterwards, and small
// helpers to make and inspect files inside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include "nv_syscall.h"
#include "nv_test_support.h"

class ScratchDir : public nvtest::ScratchDirTest {
protected:
    ScratchDir() : ScratchDirTest("nvpr-path") {}

    std::string P(const std::string& rel) const { return Path(rel); }

    static void WriteFile(const std::string& path, const std::string& data)
    {
        ASSERT_TRUE(nvtest::WriteFile(path, data));
    }
    static std::string ReadFile(const std::string& path) { return nvtest::ReadFile(path); }
    static bool IsDir(const std::string& path) { return nvtest::IsDir(path); }
    static bool Exists(const std::string& path) { return nvtest::Exists(path); }
    static unsigned Mode(const std::string& path) { return nvtest::Mode(path); }

};
