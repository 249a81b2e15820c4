// The bank module's readers of the protected configuration: institution short names and labels
// from comuniccnf.bin, the product-code mapping with its own key, the reader callback with and
// without the file, and the key file's optional product-map key.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <unistd.h>

#include "base_directory.h"
#include "comm_config.h"
#include "installation_fixture.h"

namespace {

using testinst::Installation;

// Tests the readers of scrambled configuration files against a temporary installation. SetUp makes
// inst_.base the base directory of the whole process, so the readers find their files without
// being given a path. Each test writes a configuration or changes the key file, calls the readers,
// and compares the returned length with what landed in the buffer. TearDown undoes the
// process-wide setting, so a test must not rely on files of an earlier one.
class CommConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved before the base directory is set, because TearDown returns to this directory.
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(SetBaseDirectory(inst_.base.c_str()), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(cwd_), 0);
        ResetBaseDirectoryForTest();
    }
    // Adds the product-map key to the key file.
    void AddProductMapKey(const char* digits)
    {
        std::string text = testinst::ReadAll(inst_.base + "/etc/protfile.key");
        // The new line is appended directly, so the existing text has to end in a line break; the
        // first key stays in the file untouched.
        text += std::string("de-para-prodtarvo-key=") + digits + "\n";
        testinst::WriteFile(inst_.base + "/etc/protfile.key", text);
    }

    Installation inst_;
    char cwd_[PATH_MAX];
};

TEST_F(CommConfig, ShortNameAndLabelOfAnInstitution)
{
    // The codes cover the steps of the fallback: 007 has a different value in each section, 008
    // and 009 have empty entries, 010 stands only in [IFS], and 011 stands nowhere.
    inst_.WriteCommConfig(
        "[nomecurtoimutavel]\n007=BANCO7\n008=\n"
        "[LABEL]\n007=Banco Sete\n009=\n"
        "[IFS]\n007=ifs sete\n009=Banco Nove\n010=Banco Dez\n");
    struct Case {
        const char* what;
        int code;
        int (*fn)(int, const char*, char*, size_t);
        const char* expected;
    } cases[] = {
        {"short name", 7, GetInstitutionShortName, "BANCO7"},
        {"short name present but empty", 8, GetInstitutionShortName, ""},
        {"short name missing", 9, GetInstitutionShortName, "dflt"},
        {"label", 7, GetInstitutionLabel, "Banco Sete"},
        {"empty label: the [IFS] value", 9, GetInstitutionLabel, "Banco Nove"},
        {"no label: the [IFS] value", 10, GetInstitutionLabel, "Banco Dez"},
        {"neither: the default", 11, GetInstitutionLabel, "dflt"},
    };
    for (const Case& c : cases) {
        // The "#" shows that the buffer is really written: code 8 must leave an empty string and
        // return 0, not keep the old content.
        char buf[32] = "#";
        EXPECT_EQ(c.fn(c.code, "dflt", buf, sizeof buf), int(std::strlen(c.expected))) << c.what;
        EXPECT_STREQ(buf, c.expected) << c.what;
    }
    // Four bytes hold three characters and the terminator, so "Banco Sete" becomes "Ban" and the
    // result is the 3 copied, not the full 10.
    char small[4];
    EXPECT_EQ(GetInstitutionLabel(7, "dflt", small, sizeof small), 3);
    EXPECT_STREQ(small, "Ban");
    EXPECT_EQ(GetInstitutionShortName(7, "dflt", small, 0), 0);
}

TEST_F(CommConfig, WithoutTheFileTheDefaultsAnswer)
{
    char buf[8];
    EXPECT_EQ(GetInstitutionShortName(7, "default!", buf, sizeof buf), 7);  // cut to size - 1
    EXPECT_STREQ(buf, "default");
    EXPECT_EQ(GetInstitutionLabel(7, "lbl", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "lbl");
    // A null default counts as an empty string.
    EXPECT_EQ(GetInstitutionLabel(7, nullptr, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");

    struct Seen {
        int calls = 0;
        // Starts non-null, so the null seen later can only have come from the callback.
        const void* handle = reinterpret_cast<void*>(0x1);
    } seen;
    WithCommConfig(nullptr, [](const void* h, void* d) {
        auto* s = static_cast<Seen*>(d);
        ++s->calls;
        s->handle = h;
    }, &seen);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.handle, nullptr);
    WithCommConfig(nullptr, nullptr, nullptr);  // no reader: nothing
}

TEST_F(CommConfig, ReaderGetsALiveHandleThatIsClosedAfterwards)
{
    inst_.WriteCommConfig("[IFS]\n001=Um\n");
    struct Seen {
        std::string value;
        const void* handle = nullptr;
    } seen;
    WithCommConfig(nullptr, [](const void* h, void* d) {
        auto* s = static_cast<Seen*>(d);
        char buf[16];
        // The file says [IFS] and the lookup says "ifs": section names match in either case.
        HandleIniGetString("ifs", "001", "", buf, sizeof buf, h);
        s->value = buf;
        s->handle = h;
    }, &seen);
    EXPECT_EQ(seen.value, "Um");
    ASSERT_NE(seen.handle, nullptr);
    char buf[16];
    // The handle kept from the callback now yields only the default, 4 being the length of "gone".
    // A reader has to copy what it needs before it returns, as s->value does.
    EXPECT_EQ(HandleIniGetString("ifs", "001", "gone", buf, sizeof buf, seen.handle), 4);  // freed
    EXPECT_STREQ(buf, "gone");
}

TEST_F(CommConfig, ProductMapIsReadWithItsOwnKey)
{
    ASSERT_EQ(mkdir((inst_.base + "/config").c_str(), 0700), 0);
    // Copied from the installation's key so that only the digits differ and the initial value
    // stays the same.
    ProtectedFileKey mapKey = inst_.key;
    // Eight bytes replace the digits and leave the terminator after them in place.
    std::memcpy(mapKey.key, "31415926", 8);
    std::string bytes = "[DePara]\n0042=P42\n";
    // Scrambles in place, so it has to run before the bytes are written.
    ConfigScramble(bytes.data(), bytes.size(), &mapKey);
    testinst::WriteFile(inst_.base + "/config/de_para_prodtarvo.bin", bytes);

    // A non-null start shows that the failed open clears the handle.
    void* h = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(OpenProductMapFile(nullptr, &h), 0);  // the key file gives no product-map key
    EXPECT_EQ(h, nullptr);
    ProtectedFileKey loaded;
    char why[200];
    EXPECT_EQ(LoadProductMapFileKey((inst_.base + "/etc/protfile.key").c_str(), &loaded, why, sizeof why), NV_ENOENT);
    // The reason text names the missing entry.
    EXPECT_NE(std::string(why).find("de-para-prodtarvo-key"), std::string::npos);

    AddProductMapKey("31415926");
    ASSERT_EQ(OpenProductMapFile(nullptr, &h), 1);
    char buf[16];
    HandleIniGetString("DePara", "0042", "", buf, sizeof buf, h);
    EXPECT_STREQ(buf, "P42");
    // Releases the opened file before h is used again for the next one.
    RemoveTempIniFile(&h);

    // The key file with the extra key still serves the communication configuration.
    inst_.WriteCommConfig("[IFS]\n001=Um\n");
    ASSERT_EQ(OpenCommConfigFile(nullptr, &h), 1);
    HandleIniGetString("IFS", "001", "", buf, sizeof buf, h);
    EXPECT_STREQ(buf, "Um");
    RemoveTempIniFile(&h);
    ASSERT_EQ(LoadProtectedFileKey((inst_.base + "/etc/protfile.key").c_str(), &loaded, why, sizeof why), 0);
    // Nine bytes are the eight digits and the terminator: the extra line must not alter the first
    // key.
    EXPECT_EQ(std::memcmp(loaded.key, inst_.key.key, 9), 0);
    ASSERT_EQ(LoadProductMapFileKey((inst_.base + "/etc/protfile.key").c_str(), &loaded, why, sizeof why), 0);
    EXPECT_STREQ(loaded.key, "31415926");
    EXPECT_EQ(loaded.initial, inst_.key.initial);
}

TEST_F(CommConfig, MalformedProductMapKeyRefusesTheWholeKeyFile)
{
    AddProductMapKey("1234567");  // seven digits
    ProtectedFileKey loaded;
    // The first key is still well formed, yet loading it fails too, because the file is accepted
    // or refused as a whole.
    EXPECT_NE(LoadProtectedFileKey((inst_.base + "/etc/protfile.key").c_str(), &loaded, nullptr, 0), 0);
    void* h = nullptr;
    inst_.WriteCommConfig("[IFS]\n001=Um\n");
    // The configuration file exists here; it stays closed only because its key cannot be loaded.
    EXPECT_EQ(OpenCommConfigFile(nullptr, &h), 0);
}

}  // namespace
