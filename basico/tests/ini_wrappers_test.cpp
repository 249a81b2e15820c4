// The bank module's ini wrappers: existence, the Aprox readers, writes with the missing-section
// guard, the integer write, key removal and the keys before the first section.
#include <gtest/gtest.h>

#include <string>

#include "ini_wrappers.h"
#include "nv_inifile.h"
#include "nv_test_support.h"

namespace {

class IniWrappers : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = nvtest::MakeScratchDir("iniwrap");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/conf.ini";
        ASSERT_TRUE(nvtest::WriteFile(path_, "top=1\n[Geral]\nA=10\nB=texto\n"));
        NV_InifileCacheClear();
    }
    void TearDown() override
    {
        NV_InifileCacheClear();
        nvtest::RemoveTree(dir_);
    }
    std::string dir_, path_;
};

TEST_F(IniWrappers, ExistsAndReaders)
{
    EXPECT_EQ(IniFileExists(path_.c_str()), 1);
    EXPECT_EQ(IniFileExists(dir_.c_str()), 1);  // any path whose attributes can be read
    EXPECT_EQ(IniFileExists((dir_ + "/none.ini").c_str()), 0);
    EXPECT_EQ(IniFileExists(nullptr), 0);

    EXPECT_EQ(GetIniInt("Geral", "A", -1, path_.c_str()), 10);
    EXPECT_EQ(GetIniAproxInt("Geral", 1, "A", -1, path_.c_str()), 10);
    EXPECT_EQ(GetIniAproxInt("Geral", 0, "Z", -7, path_.c_str()), -7);
    char buf[16];
    GetIniAproxString("Geral", 0, "B", "", buf, sizeof buf, path_.c_str());
    EXPECT_STREQ(buf, "texto");
    ReadIniParamString("top", "", buf, sizeof buf, path_.c_str());
    EXPECT_STREQ(buf, "1");
}

TEST_F(IniWrappers, WritesRemovalsAndTheNullSectionGuard)
{
    const std::string before = nvtest::ReadFile(path_);
    EXPECT_EQ(WriteIniString(nullptr, "A", "x", path_.c_str()), 0);
    NV_InifileCacheFlush(path_.c_str());
    EXPECT_EQ(nvtest::ReadFile(path_), before);

    EXPECT_EQ(WriteIniInt("Geral", "N", -5, path_.c_str()), 1);
    char buf[16];
    GetIniString("Geral", "N", "", buf, sizeof buf, path_.c_str());
    EXPECT_STREQ(buf, "-5");
    EXPECT_EQ(RemoveIniKey("Geral", "A", path_.c_str()), 1);
    EXPECT_EQ(GetIniInt("Geral", "A", -1, path_.c_str()), -1);
    EXPECT_EQ(WriteIniParamString("top", "2", path_.c_str()), 1);
    ReadIniParamString("top", "", buf, sizeof buf, path_.c_str());
    EXPECT_STREQ(buf, "2");
    // A value that would break the file's lines is refused by the writer.
    EXPECT_EQ(WriteIniString("Geral", "C", "a\nb", path_.c_str()), 0);
    NV_InifileCacheFlush(path_.c_str());
    EXPECT_EQ(nvtest::ReadFile(path_).find("a\nb"), std::string::npos);
}

}  // namespace
