// The bank module's audit operations: the start in a given directory (kept for the day change),
// the locked record write, close and masking, and the module-id limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit.h"
#include "audit_parts.h"
#include "framework_test_support.h"

using fwtest::Exists;
using fwtest::ListDir;

namespace {

// Runs the audit writer through the calls that take a directory or a prepared part. The fixture
// sets the fake clock to 23:59:50 local time, so a test crosses midnight by moving
// fwtest::g_fakeNow, and files are read back with the key constants the fixture holds. The masking
// test needs no installation and works on a plain buffer.
TraceAuditPart Part(char kind, const std::string& data)
{
    return audittest::AuditPart(kind, data);
}

class AuditBank : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 23, 59, 50));
    }
    std::vector<fwtest::AuditRecord> Records(const std::string& path) { return fwtest::ReadAuditFile(path, constants_); }
};

TEST_F(AuditBank, StartInADirectoryKeepsItAcrossTheDayChange)
{
    ASSERT_EQ(InitAuditInDir("bancoaud"), NV_SUCCESS);
    EXPECT_EQ(ListDir("bancoaud"), (std::vector<std::string>{"03052359.005"}));
    const std::string first = "antes";
    TraceAuditPart p1 = Part('2', first);
    ASSERT_EQ(WriteAuditRecordLocked(&p1), NV_SUCCESS);
    // Fifteen seconds later but on another date, so the next write must open a second file. Names
    // hold month, day, hour and minute, then the module id: 03060000.005.
    fwtest::g_fakeNow = fwtest::LocalSeconds(2024, 3, 6, 0, 0, 5);
    const std::string second = "depois";
    TraceAuditPart p2 = Part('2', second);
    ASSERT_EQ(WriteAuditRecordLocked(&p2), NV_SUCCESS);
    EXPECT_EQ(ListDir("bancoaud"), (std::vector<std::string>{"03052359.005", "03060000.005"}));
    EXPECT_FALSE(Exists("audit"));  // never the built-in directory
    auto recs = Records("bancoaud/03060000.005");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].data, "depois");
}

TEST_F(AuditBank, CloseOnAClosedAuditChangesNothing)
{
    CloseAuditFile();
    EXPECT_EQ(std::string(AuditCurrentFile()), "");
    ASSERT_EQ(InitAuditInDir(nullptr), NV_SUCCESS);
    ASSERT_NE(std::string(AuditCurrentFile()), "");
    CloseAuditFile();
    EXPECT_EQ(std::string(AuditCurrentFile()), "");
    CloseAuditFile();
    EXPECT_EQ(std::string(AuditCurrentFile()), "");
}

TEST_F(AuditBank, ModuleIdAbove999IsRefused)
{
    SetModuleIdentity(1000, "Banco");
    EXPECT_EQ(CriaHandleAudit("audit"), NV_EINVAL);
    EXPECT_EQ(InitAuditInDir("audit"), NV_EINVAL);
    // The refusal has to come before the directory is made.
    EXPECT_FALSE(Exists("audit"));
}

TEST(MaskFieldsLocked, FieldsInsideTheDataOnly)
{
    std::string data = "0123456789";
    // On 10 bytes, {1, 2} masks offsets 1 and 2, and {9, 1} ends exactly at the end and is masked.
    // {8, 5} would end at 13, so it is skipped whole instead of being shortened, and {4, 0} covers
    // nothing.
    const AuditField fields[] = {{1, 2}, {8, 5}, {9, 1}, {4, 0}};
    ASSERT_EQ(MaskFieldsLocked(data.data(), data.size(), fields, 4), NV_SUCCESS);
    EXPECT_EQ(data, "0**345678*");  // the field reaching past the end stays
    EXPECT_EQ(MaskFieldsLocked(data.data(), data.size(), nullptr, 1), NV_EINVAL);
    EXPECT_EQ(MaskFields(nullptr, 0, fields, 1), NV_SUCCESS);
}

}  // namespace
