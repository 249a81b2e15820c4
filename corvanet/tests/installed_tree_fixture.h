// installed_tree_fixture.h - the trees of the tests that start the real programs: one made by
// tarvo_install with the module, host simulator and core simulator as child processes (the
// installation and the children's environment: etc/tarvo.env, PATH and the sanitizer options; one
// run of the three programs with the standard sale; the tree's transaction log), and a throw-away
// installation whose core simulator is the library in this process (the module and host simulator
// started and stopped, the replies awaited); the common tail of a company table file, and the
// readers of the simulators' output.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base_directory.h"
#include "card_data_scan.h"
#include "config_fixture.h"
#include "core_sim.h"
#include "framework_test_support.h"
#include "host_frames.h"
#include "installation_fixture.h"
#include "nbibllog.h"
#include "nv_time.h"
#include "nv_wait.h"
#include "program_process.h"
#include "scramblers.h"
#include "table_load_fixture.h"
#include "transaction_log_record.h"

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

// A module program and the layout of its transaction log, for tests that run the same case in
// each layout's program.
struct ModuleLayout {
    const char* name;
    const char* program;
    const TransactionLogTraits* log;
};
// How a failing test names its layout.
inline void PrintTo(const ModuleLayout& layout, std::ostream* os)
{
    *os << layout.name;
}
// The test's name for a layout.
inline std::string LayoutName(const ::testing::TestParamInfo<ModuleLayout>& info)
{
    return info.param.name;
}
#if defined(CORVANET_L0503_PROGRAM) && defined(CORVANET_L0502_PROGRAM)
// Both layouts' programs, for INSTANTIATE_TEST_SUITE_P with ::testing::ValuesIn.
inline std::vector<ModuleLayout> BothLayouts()
{
    return {{"L0503", CORVANET_L0503_PROGRAM, &kL0503LogTraits}, {"L0502", CORVANET_L0502_PROGRAM, &kL0502LogTraits}};
}
#endif

// The company tables of a debit card (range 589999..., issuer "DEBITO" with debit and cash
// back), the Terminal record allowing 40,00 of cash; terminalBytes are further Terminal record
// bytes by offset.
inline std::string DebitTables(const std::vector<std::pair<size_t, char>>& terminalBytes = {})
{
    cfgtest::TableFile t;
    std::string terminal(kTerminalRecordWidth, '0');
    std::memcpy(&terminal[159], "0040", 4);  // 40,00 of cash at most
    for (size_t at : {355, 579}) std::memcpy(&terminal[at], "000000000001999999999999", 24);
    for (const auto& [at, byte] : terminalBytes) terminal[at] = byte;
    t.Record("Terminal", terminal);
    t.Count("NumeroAcquirer", 1);
    t.Record("Acquirer_01", cfgtest::Padded("ACQ", kAcquirerRecordWidth, '0'));
    t.Count("NumeroTabCripto", 0);
    t.Count("NumeroRanges", 1);
    t.Record("Range_001", cfgtest::Padded("5899990000000000589999999999999958", kRangeRecordWidth, '0'));
    std::string debit = cfgtest::Padded("58DEBITO", kIssuerRecordWidth, '0');
    debit[26] = debit[38] = debit[44] = '1';
    t.Count("NumeroIssuers", 1);
    t.Record("Issuer_01", debit);
    t.Count("NumeroIcc", 1);
    t.Record("Icc_001", cfgtest::Padded("01ICC", kIccRecordWidth));
    t.Count("NumeroAid", 1);
    t.Record("Aid_001", std::string(200, '0'));
    AddTableTail(t);
    return t.Text();
}

// The Ativo flag of the reprint store's row of the host reference in the store at path (-1 when
// the store or the row is missing).
inline int ReprintStoreRowActive(const std::string& path, const std::string& hostReference)
{
    int active = -1;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT Ativo FROM CupomTrn WHERE NsuHost = ?", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, hostReference.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) active = sqlite3_column_int(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return active;
}

// The first line of text that holds part ("" when none does).
inline std::string Line(const std::string& text, const std::string& part)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(part) != std::string::npos) return line;
    return "";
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

using nvtest::FrameField;
using nvtest::FrameNsu;
using nvtest::Frames;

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

// Every regular file under dir (paths relative to it), sub-directories walked.
inline void FilesUnder(const std::string& dir, const std::string& prefix, std::vector<std::string>* out)
{
    for (const std::string& name : fwtest::ListDir(dir)) {
        struct stat st;
        const std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            FilesUnder(path, prefix + name + "/", out);
        else if (S_ISREG(st.st_mode))
            out->push_back(prefix + name);
    }
}

using cardscan::ClearForm;

// The card number of the standard sale of InstalledTreeTest::CoreArgs.
inline constexpr char kSaleCard[] = "4111111111111111";

#ifdef TARVO_INSTALL_PATH
// What differs between the runs of InstalledTreeTest::RunModuleAndSimulators. The defaults: one
// credit sale of the standard card (12345 cents, "4111111111111111", expiry "1230") through the
// layout-L0503 program, the host simulator approving it and printing every field.
struct ProgramRun {
    const char* program = nullptr;          // the module program (null: the layout-L0503 one)
    bool verbose = true;                    // the host simulator prints every field it gets
    std::vector<std::string> hostRules;     // its scripted answers ("--rule"), before it approves
    std::vector<std::string> hostArgs;      // its further arguments ("--probe" ...)
    bool sale = true;                       // the core sends the standard card, amount and expiry
    std::vector<std::string> fields;        // extra request fields ("--field" each), before the steps
    std::vector<std::string> steps = {"--credit"};  // the core simulator's steps
    const char* confirmation = nullptr;     // "--confirm" or "--not-confirm" after the steps
    const char* terminalId = nullptr;       // the terminal's id (null: "TERM0001")
    // Before the module is stopped (the core done): every text here seen in the host simulator's
    // output, then done() true (when set); each awaited with a long ceiling, a miss a failure.
    std::vector<std::string> awaitHost;
    std::function<bool()> done;
    // Further runs of the core simulator on the running module ("--no-wait-open"), one after
    // the other once the run before has ended: each started only when its awaits are met (the
    // event a later request must follow, e.g. the host has the 0202 of a sale before its
    // cancellation), each awaited with a long ceiling, a miss a failure.
    struct CoreSession {
        std::vector<std::string> awaitHost;  // texts seen in the host simulator's output
        std::function<bool()> ready;         // then true (when set)
        // The session's steps (header options included); a step "{last-z}" stands for the last
        // 'Z' item the core saw in the runs before (for "--last-z").
        std::vector<std::string> steps;
        // When set, the steps made once the session is ready, from what the run has shown so far
        // (a transaction's NSU the host simulator printed, say); steps is then not used.
        std::function<std::vector<std::string>()> stepsNow = nullptr;
    };
    std::vector<CoreSession> then;
};

// The last 'Z' item ("MMDDNNNNNN": date and NSU) among the replies in the core simulator's output
// ("" when none carries one).
inline std::string LastZItem(const std::string& core)
{
    std::string z;
    for (const std::string& reply : Replies(core)) {
        const std::string data = ItemData(reply, 'Z');
        if (data != "<none>") z = data.substr(0, 10);
    }
    return z;
}

// A tree installed under dir_/tarvo, the children's environment in env_, and the three children
// a test starts (each stopped by its ChildProcess when the test ends).
class InstalledTreeTest : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        InstallTree::SetUp();
        ASSERT_NO_FATAL_FAILURE(UseNewTree(dir_ + "/tarvo"));
    }
    // A fresh tree installed under base becomes the test's tree (base_ and env_).
    void UseNewTree(const std::string& base)
    {
        base_ = base;
        ASSERT_NO_FATAL_FAILURE(InstallTarvoTree(base_, dir_, &env_));
    }

    // The host simulator's arguments on network 5 of the tree for durationMs, approving what no
    // rule answers.
    std::vector<std::string> HostArgs(bool verbose, const char* durationMs = "60000") const
    {
        std::vector<std::string> args = {"--base", base_, "--network", "5", "--duration", durationMs, "--approve"};
        if (verbose) args.push_back("--verbose");
        return args;
    }
    // The core simulator's arguments for terminal TERM0001 (number "001") of company DEMO0001 on
    // module 5, with the standard sale's amount, card and expiry when sale is set. The wait for a
    // reply outlasts the installed company's answer time-out (30 s, then up to a second to the
    // scan): a sale whose host answer is lost or refused shows the module's time-out reply.
    std::vector<std::string> CoreArgs(bool sale) const
    {
        std::vector<std::string> args = {"--base", base_, "--module", "5", "--timeout", "45000", "--open-timeout",
                                         "30000", "--company", "DEMO0001", "--terminal-id", "TERM0001",
                                         "--terminal-number", "001"};
        if (sale)
            args.insert(args.end(), {"--amount", "000000012345", "--card", kSaleCard, "--expiry", "1230"});
        return args;
    }

    // The tree's scrambler constants, the tree made the base directory of this process.
    void LoadTreeScramblers(ScramblerConstants* k) const
    {
        ASSERT_EQ(SetBaseDirectory(base_.c_str()), NV_SUCCESS);
        char why[256];
        ASSERT_EQ(LoadScramblerConstants("etc/scramblers.key", k, why, sizeof why), 0) << why;
    }
    // The state of the record of the NSU and date (MMDD) in the tree's log of module 5, read
    // through the log library (which takes its locks: the module may be running); -1 when it
    // cannot be read.
    int RecordState(const TransactionLogTraits& traits, const std::string& nsu, const std::string& mmdd) const
    {
        TransactionLogRecord r = {};
        return ReadTreeRecord(traits, nsu, mmdd, &r) ? int(r.state) : -1;
    }
    // The record of the NSU and date (MMDD) in the tree's log of module 5, read as RecordState
    // reads it; false when it cannot be read.
    bool ReadTreeRecord(const TransactionLogTraits& traits, const std::string& nsu, const std::string& mmdd,
                        TransactionLogRecord* out) const
    {
        ScramblerConstants k;
        char why[256];
        if (SetBaseDirectory(base_.c_str()) != NV_SUCCESS ||
            LoadScramblerConstants("etc/scramblers.key", &k, why, sizeof why) != 0)
            return false;
        ResetTransactionLogForTest();
        SetTransactionLogScramblers(k);
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        const bool read = DefineModuleLog(5, traits) == 0 &&
                          ReadTerminalLog("DEMO0001", main, complement, nsu.c_str(), mmdd.c_str()) == 0;
        if (read) DecodeLogRecord(main, out);
        ResetTransactionLogForTest();
        return read;
    }
    // The active flag of the tree's reprint store row of the host reference (-1 when it has none).
    int ReprintRowActive(const std::string& hostReference) const
    {
        return ReprintStoreRowActive(base_ + "/log/basico/reimpr_c/reimpr_c.db", hostReference);
    }
    // The tree's transaction log of module 5 opened through the log library with the layout's
    // traits (the test calls ResetTransactionLogForTest when done).
    void OpenTreeLog(const TransactionLogTraits& traits) const
    {
        ScramblerConstants k;
        ASSERT_NO_FATAL_FAILURE(LoadTreeScramblers(&k));
        ResetTransactionLogForTest();
        SetTransactionLogScramblers(k);
        ASSERT_EQ(DefineModuleLog(5, traits), 0);
    }

#if defined(TARVO_HOST_SIM_PATH) && defined(TARVO_CORE_SIM_PATH) && defined(CORVANET_L0503_PROGRAM)
    // The module program, the host simulator and the core simulator on the tree until the core
    // simulator has played its steps; then the module and the host simulator stopped. The core's
    // and the host's output in core and host. The core and the module must end with code 0.
    void RunModuleAndSimulators(const ProgramRun& run, std::string* core, std::string* host)
    {
        const char* program = run.program ? run.program : CORVANET_L0503_PROGRAM;
        ASSERT_TRUE(module_.Start(program, {}, env_, base_));
        std::vector<std::string> hostArgs = HostArgs(run.verbose);
        for (const std::string& r : run.hostRules) hostArgs.insert(hostArgs.end(), {"--rule", r});
        hostArgs.insert(hostArgs.end(), run.hostArgs.begin(), run.hostArgs.end());
        ASSERT_TRUE(host_.Start(TARVO_HOST_SIM_PATH, hostArgs, env_, base_));
        std::vector<std::string> coreArgs = CoreArgs(run.sale);
        if (run.terminalId)
            for (size_t i = 0; i + 1 < coreArgs.size(); ++i)
                if (coreArgs[i] == "--terminal-id") coreArgs[i + 1] = run.terminalId;
        for (const std::string& f : run.fields) coreArgs.insert(coreArgs.end(), {"--field", f});
        coreArgs.insert(coreArgs.end(), run.steps.begin(), run.steps.end());
        if (run.confirmation) coreArgs.push_back(run.confirmation);
        ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, coreArgs, env_, base_));

        int coreCode = -1, moduleCode = -1, hostCode = -1;
        bool coreDone = core_.Wait(120, &coreCode);
        coreOut_ = core_.Out();
        std::string coreErr = core_.Err();
        for (const ProgramRun::CoreSession& session : run.then) {
            if (!coreDone || coreCode != 0) break;
            for (const std::string& text : session.awaitHost)
                EXPECT_TRUE(nvtest::WaitUntil([&] { return host_.Out().find(text) != std::string::npos; }, 60000, 20))
                    << "the host never printed \"" << text << "\"\n" << host_.Out();
            if (session.ready) {
                EXPECT_TRUE(nvtest::WaitUntil(session.ready, 60000, 50)) << "the module never got there\n"
                                                                         << host_.Out();
            }
            std::vector<std::string> args = CoreArgs(false);
            if (run.terminalId)
                for (size_t i = 0; i + 1 < args.size(); ++i)
                    if (args[i] == "--terminal-id") args[i + 1] = run.terminalId;
            args.push_back("--no-wait-open");
            const std::vector<std::string> steps = session.stepsNow ? session.stepsNow() : session.steps;
            for (const std::string& step : steps) args.push_back(step == "{last-z}" ? LastZItem(coreOut_) : step);
            e2e::ChildProcess next;
            ASSERT_TRUE(next.Start(TARVO_CORE_SIM_PATH, args, env_, base_));
            coreDone = next.Wait(120, &coreCode);
            coreOut_ += next.Out();
            coreErr += next.Err();
        }
        *core = coreOut_;
        // The road after the core's last step (a confirmation's 0202, a reversal's 0430) ends in
        // the module and at the host while the core is gone: awaited here, never slept over.
        for (const std::string& text : run.awaitHost)
            EXPECT_TRUE(nvtest::WaitUntil([&] { return host_.Out().find(text) != std::string::npos; }, 60000, 20))
                << "the host never printed \"" << text << "\"\n" << host_.Out();
        if (run.done) {
            EXPECT_TRUE(nvtest::WaitUntil(run.done, 60000, 50)) << "the module never got there\n" << host_.Out();
        }
        module_.Signal(SIGTERM);
        const bool moduleDone = module_.Wait(30, &moduleCode);
        host_.Signal(SIGTERM);
        ASSERT_TRUE(host_.Wait(30, &hostCode)) << "the host simulator did not stop";
        *host = host_.Out();
        ASSERT_TRUE(coreDone) << "the core simulator did not end\n" << *core;
        ASSERT_EQ(coreCode, 0) << program << "\n" << *core << coreErr << module_.Err() << *host;
        ASSERT_TRUE(moduleDone) << "the module did not stop";
        EXPECT_EQ(moduleCode, 0) << module_.Err();
    }
#endif

    // After a run: no secret (card number, track, PIN block, password) in clear anywhere the
    // module leaves text: the files of the tree (audit records deciphered; the installation's
    // etc/ left out), its standard output and error, and the operator messages the core
    // simulator took off the tree (its "operator-message" lines in core). The audit records
    // read are counted in auditRecords.
    void ExpectNoClearSecrets(const std::vector<std::string>& secrets, const std::string& core,
                              size_t* auditRecords)
    {
        ScramblerConstants k;
        ASSERT_NO_FATAL_FAILURE(LoadTreeScramblers(&k));
        std::vector<std::string> files;
        FilesUnder(base_, "", &files);
        *auditRecords = 0;
        for (const std::string& f : files) {
            if (f.rfind("etc/", 0) == 0) continue;  // the installation's keys and settings
            if (f.rfind("audit/", 0) == 0) {
                for (const fwtest::AuditRecord& r : fwtest::ReadAuditFile(base_ + "/" + f, k)) {
                    ++*auditRecords;
                    EXPECT_EQ(ClearForm(r.data, secrets), "") << f << ": " << r.data;
                }
                continue;
            }
            EXPECT_EQ(ClearForm(fwtest::ReadFile(base_ + "/" + f), secrets), "") << f;
        }
        std::string messages;
        for (const std::string& line : Lines(core, "operator-message ")) messages += line + "\n";
        EXPECT_EQ(ClearForm(module_.Out(), secrets), "") << "the module's standard output\n" << module_.Out();
        EXPECT_EQ(ClearForm(module_.Err(), secrets), "") << "the module's standard error\n" << module_.Err();
        EXPECT_EQ(ClearForm(messages, secrets), "") << "the operator messages\n" << messages;
    }

    std::string base_;
    std::vector<std::string> env_;
    e2e::ChildProcess module_, host_, core_;
    // The output of the core simulator's sessions that have ended, in their order.
    std::string coreOut_;
};
#endif

#if defined(CORVANET_L0503_PROGRAM) && defined(CORVANET_L0502_PROGRAM)
// A tree for one case run in each layout's program (the test's parameter): the installed tables
// also under the layout-L0502 file name, and the records of the layout's log read by NSU.
class LayoutTreeTest : public InstalledTreeTest, public ::testing::WithParamInterface<ModuleLayout> {
protected:
    void SetUp() override
    {
        InstalledTreeTest::SetUp();
        if (HasFatalFailure()) return;
        std::ifstream installed(base_ + "/config/corvanet/DEMO0001/corvanet0503.ini");
        std::stringstream text;
        text << installed.rdbuf();
        ASSERT_FALSE(text.str().empty());
        WriteTables(text.str());
    }
    // The company's tables under both layouts' file names.
    void WriteTables(const std::string& text) const
    {
        for (const char* name : {"corvanet0503.ini", "corvanet0502.ini"}) {
            std::ofstream out(base_ + "/config/corvanet/DEMO0001/" + name, std::ios::trunc);
            out << text;
        }
    }
    static std::string Today(const char* format)
    {
        char text[8] = "";
        NV_TimeFormatNow(text, sizeof text, 0, format);
        return text;
    }
    // The record of the NSU dated today in the layout's log ({} when it cannot be read).
    TransactionLogRecord RecordToday(const std::string& nsu) const
    {
        TransactionLogRecord r = {};
        if (nsu.size() != 6 || !ReadTreeRecord(*GetParam().log, nsu, Today("%m%d"), &r)) r = {};
        return r;
    }
    int StateToday(const std::string& nsu) const
    {
        return nsu.size() == 6 ? RecordState(*GetParam().log, nsu, Today("%m%d")) : -1;
    }
    // The NSU of the first frame of the MTI the host simulator got ("" when none).
    std::string FirstNsu(const std::string& mti) const
    {
        const auto frames = Frames(host_.Out(), mti);
        return frames.empty() ? "" : FrameNsu(frames[0]);
    }
};
#endif

// A throw-away installation with the host's table file "host-tables.txt", the module and host
// simulator as children and the core simulator's library in this process on module 5's queues.
// The test runs inside the tree, its programs' environment in env_ (the tree's own payload-cipher
// key, also set in this process); the fixture goes back to the folder it started in, kills the
// children and puts the key variable back as it found it.
class CoreLibraryTreeTest : public ::testing::Test {
protected:
    // keyVariable: the payload-cipher key variable of the tree, one name per test suite.
    explicit CoreLibraryTreeTest(const char* keyVariable) : keyVariable_(keyVariable) {}

    void SetUp() override
    {
        ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
        env_ = e2e::ProgramEnvironment(inst_.base, keyVariable_);
        // The core simulator's library in this process reads the key variable too.
        const std::string key = std::string(keyVariable_) + "=";
        for (const std::string& e : env_)
            if (e.rfind(key, 0) == 0) SetKey(e.substr(key.size()));
        ASSERT_NO_FATAL_FAILURE(EnterTree());
    }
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
#ifdef TARVO_HOST_SIM_PATH
    // The program and a host simulator on network 5 that hands out the host's table file (a
    // sign-on answered 'S', or 'N' without new tables); then the core's side of the queues.
    void StartModuleAndHost(const char* program, bool newTables)
    {
        ASSERT_TRUE(module_.Start(program, {}, env_, inst_.base));
        std::vector<std::string> args = {"--base", inst_.base, "--network", "5", "--duration", "120000",
                                         "--tables", inst_.base + "/host-tables.txt", "--approve"};
        if (!newTables) args.push_back("--no-new-tables");
        ASSERT_TRUE(host_.Start(TARVO_HOST_SIM_PATH, args, env_, inst_.base));
        ASSERT_NO_FATAL_FAILURE(StartCore());
    }
    // The core's side closed, the module stopped (exit code 0) and the host simulator stopped.
    void StopModuleAndHost()
    {
        core_.reset();
        module_.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(module_.Wait(30, &code)) << "the module did not stop";
        EXPECT_EQ(code, 0) << module_.Err();
        host_.Signal(SIGTERM);
        ASSERT_TRUE(host_.Wait(30, &code)) << "the host simulator did not stop";
    }
#endif
    // Replies into seen_ until one of the code (for the company, when one is named) comes; false
    // after seconds.
    bool AwaitReply(uint8_t code, coresim::DecodedReply* reply = nullptr, const char* company = nullptr,
                    double seconds = 60)
    {
        const double end = e2e::NowSeconds() + seconds;
        while (e2e::NowSeconds() < end) {
            coresim::DecodedReply r;
            if (core_->ReceiveReply(&r, 200, nullptr) != NV_OK) continue;
            seen_.push_back(r);
            if (r.code == code && (!company || r.company == company)) {
                if (reply) *reply = r;
                return true;
            }
        }
        return false;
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
