// Module start-up: version request, record size, base directory, key files, short name from the
// scrambled comuniccnf.bin, trace switch, crash-report names and the built-in path rule. What
// ends the process runs in a forked child.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "installation_fixture.h"
#include "module_identity.h"
#include "module_startup.h"
#include "nv_crash.h"
#include "server_core.h"
#include "trace_routing.h"

using testinst::ChildResult;
using testinst::Installation;
using testinst::RunChild;

namespace {

// Saves and restores what a start-up changes in the test process.
class StartUp : public ::testing::Test {
protected:
    // Fills a complete identity record, so a test changes only the field it studies. argc and argv
    // stay zero here; a test that starts the module calls Args first.
    void SetUp() override
    {
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        Save("TARVO_DIR");
        Save("TVTRACE");
        ResetBaseDirectoryForTest();
        meta_.version = "6.1.1.21";
        meta_.description = "Modulo Tarvo - Corvanet L0503";
        // The banner shows this word as the last letter of "x86-64rp"; "legado" gives "x86-64rl"
        // instead.
        meta_.buildKind = "producao";
        meta_.buildId = "0123456789ab";
        meta_.buildDate = "20180309";
        // kBanner spells out "x86-64" and "gcc12", the words these constants have on the build
        // that BuildIdentity checks.
        meta_.architecture = kModuleArchitecture;
        meta_.platform = kModulePlatform;
        meta_.toolchain = kModuleToolchain;
        meta_.companyName = "Tarvo Sistemas";
        meta_.legalNotice = "Copyright (C) Tarvo Sistemas";
        meta_.trademark = "Tarvo Sistemas";
        meta_.moduleType = 1;
        meta_.moduleId = 5;
        // A start in a forked child writes to the child's copy of this flag, so the tests that
        // check it call ModuleStartUp in the test process itself.
        meta_.traceFlag = &traceFlag_;
    }
    void TearDown() override
    {
        // A successful start in the test process leaves it inside the installation's base
        // directory, and the next test must not begin there.
        EXPECT_EQ(chdir(cwd_), 0);
        ResetBaseDirectoryForTest();
        NV_CrashReportSetFile("", 0);  // the start-up installed the crash handler
        // The flag in value.first keeps "set but empty" apart from "not set": the first is
        // restored as an empty string, the second is removed again.
        for (const auto& [name, value] : saved_) {
            if (value.first) setenv(name.c_str(), value.second.c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
    // Copies the value into a string, because the pointer from getenv may no longer be good once a
    // test calls setenv on the same name.
    void Save(const char* name)
    {
        const char* v = getenv(name);
        saved_.push_back({name, {v != nullptr, v ? v : ""}});
    }
    // Builds a main-style argv: {"prog", "--version"} gives argc 2 and three pointers, the last
    // one null and not counted. The pointers lead into args_, so they hold only until the next
    // call. meta_.argv is taken after the last push_back, since growth may move the array.
    void Args(std::vector<std::string> args)
    {
        args_ = std::move(args);
        argv_.clear();
        for (auto& a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        meta_.argc = int(args_.size());
        meta_.argv = argv_.data();
    }
    // Starts in a child with the installation as TARVO_DIR; returns what the child did. A start
    // that returns ends the child with 42.
    ChildResult StartInChild()
    {
        // The child works on its own copy of the fixture, so its directory, environment and flag
        // changes never reach the test process. 42 differs from the 0 of a printed request and the
        // 1 of a refused start.
        return RunChild([this] {
            ModuleStartUp(&meta_, sizeof meta_);
            std::exit(42);
        });
    }

    NV_BASICO_META meta_ = {};
    // -1 is neither trace state, so a start that leaves the flag unwritten shows up.
    int traceFlag_ = -1;
    char cwd_[4096];
    // Variable name, then whether it was set, then its value.
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};

// Compared as a whole, so spacing and line order count. Module id 5 is padded to "005" and build
// date 20180309 is turned into 09/03/2018.
const char kBanner[] =
    "Description: Modulo Tarvo - Corvanet L0503 (0123456789ab; x86-64rp; gcc12; ID:005)\n"
    "Version: 6.1.1.21 - 09/03/2018\n"
    "Company Name: Tarvo Sistemas\n"
    "Legal Copyright: Copyright (C) Tarvo Sistemas\n"
    "Legal Trademark: Tarvo Sistemas\n";

}  // namespace

TEST(BuildIdentity, WordsSayWhatThisBuildIsFor)
{
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
    EXPECT_STREQ(kModuleArchitecture, "x86-64");
    EXPECT_STREQ(kModulePlatform, "linux");
    EXPECT_STREQ(kModuleToolchain, "gcc12");
#endif
    // Twelve is a minimum: a longer id passes as long as each character is a lower-case hex digit.
    EXPECT_GE(std::strlen(kModuleBuildId), 12u);
    for (const char* p = kModuleBuildId; *p; ++p)
        EXPECT_TRUE((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) << kModuleBuildId;
}

// "-h"/"--help" anywhere among the arguments prints the usage and ends with 0, before the base
// directory is even looked at.
TEST_F(StartUp, HelpRequestPrintsTheUsageWithoutTouchingTheBaseDirectory)
{
    // The directory does not exist, so a start that gets past the help check ends with 1. An exit
    // code of 0 therefore proves that help was handled first.
    setenv("TARVO_DIR", "/nao/existe/tarvo", 1);
    struct Case { std::vector<std::string> args; bool usage; } cases[] = {
        {{"/opt/tarvo/bin/tvocorvanetl0503", "x", "--help"}, true},
        {{"tvocorvanetl0503", "-h"}, true},
        {{"tvocorvanetl0503", "-help"}, false},
        {{"--help"}, false},  // argv[0] is the program
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Args(c.args);
        ChildResult r = StartInChild();
        ASSERT_TRUE(r.exited);
        if (c.usage) {
            EXPECT_EQ(r.code, 0) << r.err;
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // The first case passes a full path as argv[0], yet the usage shows the bare program
            // name.
            EXPECT_EQ(r.out.rfind("Usage: tvocorvanetl0503 [-v | --version | -h | --help]\n"
                                  "Modulo Tarvo - Corvanet L0503 (module 5).",
                                  0),
                      0u)
                << r.out;
            EXPECT_NE(r.out.find("etc/protfile.key"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.code, 1) << "the base directory is refused: " << r.err;
        }
    }
}

TEST_F(StartUp, VersionRequestAnywhereAmongTheArgumentsPrintsTheBanner)
{
    // A working installation lets the cases without a version request run to the end and exit with
    // 42, so they differ clearly from the banner's 0.
    Installation inst;
    inst.WriteCommConfig("[nomecurtoimutavel]\r\n005=TVOCNL0503\r\n");
    setenv("TARVO_DIR", inst.base.c_str(), 1);
    struct Case { std::vector<std::string> args; bool banner; } cases[] = {
        {{"tvocorvanetl0503", "a", "--version"}, true},
        {{"tvocorvanetl0503", "-v"}, true},
        {{"tvocorvanetl0503", "-V"}, false},
        {{"tvocorvanetl0503", "-version"}, false},
        {{"tvocorvanetl0503", "--Version", "x"}, false},
        {{"-v"}, false},  // argv[0] is the program, not an argument
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Args(c.args);
        ChildResult r = StartInChild();
        ASSERT_TRUE(r.exited);
        if (c.banner) {
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.out, kBanner);
        } else {
            EXPECT_EQ(r.code, 42) << r.err;
            // An ordinary start writes nothing to standard output.
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST_F(StartUp, BannerKeepsItsFormatWithOddFields)
{
    meta_.buildKind = "legado";
    meta_.moduleId = 40;
    // The four characters are taken as the year; month and day come out empty, which gives
    // "//2018".
    meta_.buildDate = "2018";  // too short: never read past its end
    // A null text keeps its label and prints an empty value.
    meta_.companyName = nullptr;
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    WriteModuleBanner(&meta_, f);
    // The buffer and size of open_memstream are only settled after a flush or close, so the stream
    // is closed before the string is built. The buffer then belongs to the caller and is freed
    // below.
    std::fclose(f);
    std::string banner(text, size);
    free(text);
    EXPECT_NE(banner.find("(0123456789ab; x86-64rl; gcc12; ID:040)\n"), std::string::npos) << banner;
    EXPECT_NE(banner.find("Version: 6.1.1.21 - //2018\n"), std::string::npos) << banner;
    EXPECT_NE(banner.find("Company Name: \n"), std::string::npos) << banner;
}

TEST_F(StartUp, WrongRecordSizeEndsWithOne)
{
    Args({"prog", "--version"});
    // The size must match exactly: a record 8 bytes longer is refused just like a shorter one.
    for (size_t size : {size_t(68), sizeof meta_ - 8, sizeof meta_ + 8}) {
        // RunChild is used directly because StartInChild always passes the true size.
        ChildResult r = RunChild([&] {
            ModuleStartUp(&meta_, size);
            std::exit(42);
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, 1) << size;
        EXPECT_EQ(r.out, "") << "the size is checked before the version request";
        EXPECT_NE(r.err.find("identity record"), std::string::npos) << r.err;
    }
}

TEST_F(StartUp, NoBaseDirectoryEndsWithOneBeforeCreatingAnyFile)
{
    struct stat st;
    // /Tarvo is the fallback when TARVO_DIR is unset or empty, so on a machine that has it those
    // cases would not be refused for a missing directory.
    if (stat("/Tarvo", &st) == 0) GTEST_SKIP() << "this machine has a /Tarvo directory";
    const std::string empty = testinst::MakeTempDir("tarvo_nobase");
    // Work in an empty directory, so that any file created under a relative path appears in the
    // listing after each case.
    ASSERT_EQ(chdir(empty.c_str()), 0);
    Args({"prog"});
    struct Case { const char* what; const char* tarvoDir; const char* named; } cases[] = {
        {"unset", nullptr, "/Tarvo"},
        {"empty", "", "/Tarvo"},
        {"missing directory", "/nonexistent/tarvo/base", "/nonexistent/tarvo/base"},
        {"too long", nullptr, "/Tarvo"},
    };
    // One character more than kBaseDirMax. The expected message names /Tarvo, as for an unset
    // variable, and not the long path.
    const std::string tooLong = "/" + std::string(kBaseDirMax, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::strcmp(c.what, "too long") == 0) setenv("TARVO_DIR", tooLong.c_str(), 1);
        else if (c.tarvoDir) setenv("TARVO_DIR", c.tarvoDir, 1);
        else unsetenv("TARVO_DIR");
        ChildResult r = StartInChild();
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_TRUE(testinst::ListTree(empty).empty()) << "no file was created";
    }
    // Leave the temporary directory before removing it.
    EXPECT_EQ(chdir(cwd_), 0);
    testinst::RemoveTree(empty);
}

TEST_F(StartUp, MissingOrOpenKeyFilesEndWithOne)
{
    Args({"prog"});
    struct Case { const char* what; const char* file; bool remove; mode_t mode; const char* named; } cases[] = {
        {"no scrambler constants", "etc/scramblers.key", true, 0, "scramblers.key"},
        {"no protected-file key", "etc/protfile.key", true, 0, "protfile.key"},
        {"protected-file key open to others", "etc/protfile.key", false, 0644, "group or others"},
        {"scrambler constants open to group", "etc/scramblers.key", false, 0640, "group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh installation, so exactly one key file is spoiled at a time. Read
        // access for the group alone (0640) is refused with the same words as 0644.
        Installation inst;
        inst.WriteCommConfig("[nomecurtoimutavel]\r\n005=TVOCNL0503\r\n");
        setenv("TARVO_DIR", inst.base.c_str(), 1);
        const std::string path = inst.base + "/" + c.file;
        if (c.remove) unlink(path.c_str());
        else chmod(path.c_str(), c.mode);
        ChildResult r = StartInChild();
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    }
}

// Runs in the test process and not in a child, because the checks read the state that the start
// leaves behind.
TEST_F(StartUp, SuccessfulStartUpSetsEverythingUp)
{
    Installation inst;
    // Holds two decoys: key 005 in another section placed first, and key 004 in the right one. The
    // section name is in mixed case here and lower case in other tests, so it must match
    // regardless of case.
    const std::string plain = "; communication configuration\r\n[outra]\r\n005=NAO\r\n"
                              "[NomeCurtoImutavel]\r\n004=OUTRO\r\n005=TVOCNL0503\r\n";
    inst.WriteCommConfig(plain);
    const auto before = testinst::ListTree(inst.base);
    setenv("TARVO_DIR", inst.base.c_str(), 1);
    unsetenv("TVTRACE");
    Args({"tvocorvanetl0503"});

    EXPECT_STREQ(ResolveBasePath("/tarvo/./log"), "/tarvo/./log") << "before the start-up: as written";
    EXPECT_EQ(ModuleStartUp(&meta_, sizeof meta_), 0);
    EXPECT_EQ(traceFlag_, 0);

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // getcwd reports a path without symbolic links, so the base must be resolved before the two
    // are compared.
    char real[4096];
    ASSERT_NE(realpath(inst.base.c_str(), real), nullptr);
    EXPECT_STREQ(cwd, real);
    // The leading "/tarvo/" is dropped and the rest is relative to the base, which works because
    // the start made the base the current directory. Other absolute paths, and the shorter
    // "/tarv", stay as written.
    EXPECT_STREQ(ResolveBasePath("/tarvo/./log"), "./log");
    EXPECT_STREQ(ResolveBasePath("/tarvo/./config/conflog.ini"), "./config/conflog.ini");
    EXPECT_STREQ(ResolveBasePath("/var/log"), "/var/log");
    EXPECT_STREQ(ResolveBasePath("/tarv"), "/tarv");

    EXPECT_STREQ(ModuleStartUpShortName(), "TVOCNL0503");
    // The short name is put in lower case for the file name.
    EXPECT_STREQ(ModuleCrashReportFile(), "erro/tvocnl0503.dmp");
    EXPECT_STREQ(ModuleCrashReportLabel(), "x86-64_r(0123456789ab)");
    EXPECT_TRUE(ModuleStartUpScramblers()->hasAuditKey);
    // One draw may rightly be zero; for a uniform generator, three zero draws in a row have a
    // chance of one in 2^96.
    EXPECT_NE(ModuleRandom32() | ModuleRandom32() | ModuleRandom32(), 0u);

    // The protected file was read in memory: the tree is exactly what it was.
    EXPECT_EQ(testinst::ListTree(inst.base), before);
    // Compares the content too, so a file left unscrambled in place would fail here.
    EXPECT_EQ(testinst::ReadAll(inst.base + "/aplic.win/comuniccnf.bin"), inst.Scrambled(plain));
}

TEST_F(StartUp, TraceSwitchIsExactlyUpperCaseOn)
{
    struct Case { const char* value; int on; } cases[] = {
        {nullptr, 0}, {"ON", 1}, {"on", 0}, {"On", 0}, {"ON ", 0}, {"", 0}, {"1", 0}, {"ONONONONON", 0},
    };
    for (const auto& c : cases) {
        if (c.value) setenv("TVTRACE", c.value, 1); else unsetenv("TVTRACE");
        EXPECT_EQ(IsTraceEnabled(), c.on) << (c.value ? c.value : "(unset)");
    }

    Installation inst;
    setenv("TARVO_DIR", inst.base.c_str(), 1);
    Args({"prog"});
    // Runs only "ON" and "on" through a full start. The return value is the trace state itself,
    // and the start must bear being repeated in one process.
    for (const auto& c : {cases[1], cases[2]}) {
        setenv("TVTRACE", c.value, 1);
        traceFlag_ = -1;
        EXPECT_EQ(ModuleStartUp(&meta_, sizeof meta_), c.on) << c.value;
        EXPECT_EQ(traceFlag_, c.on) << c.value;
        meta_.traceFlag = nullptr;
        EXPECT_EQ(ModuleStartUp(&meta_, sizeof meta_), c.on) << "no trace-flag pointer is fine";
        // Put the pointer back, or the next round would check a flag that no start writes.
        meta_.traceFlag = &traceFlag_;
    }
}

TEST_F(StartUp, ShortNameFallsBackToTheModuleId)
{
    Installation inst;
    ASSERT_EQ(SetBaseDirectory(inst.base.c_str()), 0);
    // A null plain text means no file, while "" writes an empty one. Values with path characters
    // or blanks are refused; the short name becomes part of the crash-report file name, so "../"
    // there would lead outside its directory.
    struct Case { const char* what; const char* plain; bool wrongKey; const char* expected; } cases[] = {
        {"value read", "[nomecurtoimutavel]\n005=L0503\n", false, "L0503"},
        {"no file", nullptr, false, "005"},
        {"empty file", "", false, "005"},
        {"key missing", "[nomecurtoimutavel]\n004=L0502\n", false, "005"},
        {"empty value", "[nomecurtoimutavel]\n005=\n", false, "005"},
        {"section missing", "[outra]\n005=L0503\n", false, "005"},
        {"path in the value", "[nomecurtoimutavel]\n005=../../etc/x\n", false, "005"},
        {"blank in the value", "[nomecurtoimutavel]\n005=a b\n", false, "005"},
        {"file scrambled with another key", "[nomecurtoimutavel]\n005=L0503\n", true, "005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bin = inst.base + "/aplic.win/comuniccnf.bin";
        // Removes the previous case's file, which would otherwise supply a name to the "no file"
        // case.
        unlink(bin.c_str());
        if (c.plain) {
            std::string bytes = c.plain;
            ProtectedFileKey k = inst.key;
            // Moves each key digit up by one, with 9 going to 0, so all eight positions differ
            // from the right key while remaining digits.
            if (c.wrongKey)
                for (int i = 0; i < 8; ++i) k.key[i] = char('0' + (k.key[i] - '0' + 1) % 10);
            ScrambleProtectedFile(k, bytes.data(), bytes.size());
            testinst::WriteFile(bin, bytes);
        }
        char name[kShortNameMax];
        ModuleShortName(5, "005", name, sizeof name);
        EXPECT_STREQ(name, c.expected);
    }

    // A buffer smaller than the value: the value is cut, never overrun.
    testinst::WriteFile(inst.base + "/aplic.win/comuniccnf.bin", inst.Scrambled("[nomecurtoimutavel]\n005=ABCDEFGH\n"));
    // Four bytes leave room for three characters and the terminator, so "ABCDEFGH" becomes "ABC".
    char small[4];
    ModuleShortName(5, "005", small, sizeof small);
    EXPECT_STREQ(small, "ABC");
}

// A module whose main declares no identity of its own (the bank module) has its operator
// messages named after the module id of its identity record, and its short name looked up under
// that id; a module that declared its identity keeps it.
TEST_F(StartUp, OperatorMessagesNameTheModuleOfTheIdentityRecord)
{
    // The names are eight-byte fields: "021" is padded with zero bytes, and "TVODRAV4" and
    // "Corvanet" fill the field with no terminator. The explicit length 8 is needed because a
    // string built from a plain literal would stop at the first zero byte. In the first case the
    // file only has key 005, so a lookup under anything but record id 21 would show.
    struct Case { const char* what; int declaredId; const char* acquirer; int recordId; const char* plain; std::string name; } cases[] = {
        {"nothing declared, no short name", 0, nullptr, 21, "[nomecurtoimutavel]\r\n005=TVOCNL0503\r\n", std::string("021\0\0\0\0\0", 8)},
        {"nothing declared, short name of the id", 0, nullptr, 21, "[nomecurtoimutavel]\r\n021=TVODRAV4\r\n", "TVODRAV4"},
        {"declared identity stays", 5, "Corvanet", 21, "[outra]\r\n", "Corvanet"},
    };
    Args({"prog"});
    unsetenv("TVTRACE");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        inst.WriteCommConfig(c.plain);
        setenv("TARVO_DIR", inst.base.c_str(), 1);
        meta_.moduleId = c.recordId;
        // The identity is declared inside the child, so it does not carry over to the next case.
        // Exit code 3 marks a failed message write, apart from the 1 of a refused start.
        ChildResult r = RunChild([&] {
            SetModuleIdentity(c.declaredId, c.acquirer);
            ResetTraceRoutingForTest();
            ModuleStartUp(&meta_, sizeof meta_);
            std::exit(WriteOperatorMessage("x") == NV_SUCCESS ? 42 : 3);
        });
        ASSERT_TRUE(r.exited);
        ASSERT_EQ(r.code, 42) << r.err;
        const std::string rec = testinst::ReadAll(inst.base + "/tmp/arq_0000.msg");
        // The exact size also proves that one record, and no more, was written.
        ASSERT_EQ(rec.size(), kOperatorMessageRecordSize);
        EXPECT_EQ(rec.substr(0, 8), c.name);
    }
}
