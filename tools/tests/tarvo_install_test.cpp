// tarvo_install as a new user runs it: the tree it makes for each module (its files and their
// contents as the modules read them), and its refusals - a directory that is not empty, an
// unknown option, a module it cannot install - which exit 1 and leave every file as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#if defined(TARVO_INSTALL_PATH)

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value of key in [section] of an ini text ("" when missing).
std::string IniValue(const std::string& text, const std::string& section, const std::string& key)
{
    std::istringstream in(text);
    std::string line, current;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            current = line.substr(1, line.find(']') - 1);
        } else if (current == section && line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

class TarvoInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tarvo_install_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs tarvo_install with the arguments; its exit code, stdout in *out.
    int Run(const std::vector<std::string>& args, std::string* out = nullptr)
    {
        const std::string outPath = dir_ + "/.out", errPath = dir_ + "/.err";
        const pid_t pid = fork();
        if (pid == 0) {
            const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> argv = {const_cast<char*>(TARVO_INSTALL_PATH)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(TARVO_INSTALL_PATH, argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (out) *out = Read(outPath);
        err_ = Read(errPath);
        fs::remove(outPath);
        fs::remove(errPath);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Every file under the tree with its bytes.
    std::map<std::string, std::string> Snapshot(const std::string& base)
    {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(base))
            if (e.is_regular_file()) files[e.path().string()] = Read(e.path().string());
        return files;
    }

    std::string dir_, err_;
};

TEST_F(TarvoInstall, RefusalsExitOneAndChangeNothing)
{
    const std::string base = dir_ + "/tarvo";
    ASSERT_EQ(Run({base}), 0) << err_;
    const auto before = Snapshot(base);
    ASSERT_TRUE(before.count(base + "/etc/ipccipher.key"));

    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{base}, "is not empty"},
        {{base, "--module", "21"}, "is not empty"},
        {{"--bogus"}, "usage:"},
        {{dir_ + "/other", "--bogus"}, "unknown argument"},
        {{dir_ + "/other", "--module"}, "unknown argument or missing value --module"},
        {{dir_ + "/other", "--module", "7"}, "--module needs 5"},
        {{dir_ + "/other", "--layout", "L0504"}, "--layout needs L0503 or L0502"},
        {{dir_ + "/other", "--module", "21", "--layout", "L0502"}, "options of module 5"},
        // The layouts are the Corvanet module's: naming one for the bank module is refused,
        // whichever it is and in either order.
        {{dir_ + "/other", "--module", "21", "--layout", "L0503"}, "options of module 5"},
        {{dir_ + "/other", "--layout", "L0503", "--module", "21"}, "options of module 5"},
        {{dir_ + "/other", "--module", "21", "--brand-table"}, "options of module 5"},
        // A repeated option would drop its first value without a word.
        {{dir_ + "/other", "--module", "5", "--module", "21"}, "--module is given more than once"},
        {{dir_ + "/other", "--layout", "L0502", "--layout", "L0502"}, "--layout is given more than once"},
        {{dir_ + "/other", "--brand-table", "--brand-table"}, "--brand-table is given more than once"},
        // The directory may come after the options: the refusals are the same.
        {{"--module", "5", "--module", "21", dir_ + "/other"}, "--module is given more than once"},
        {{"--module", "21", "--layout", "L0502", dir_ + "/other"}, "options of module 5"},
        {{dir_ + "/other", dir_ + "/third"}, "one directory only"},
        {{"--module", "21"}, "the directory to make is missing"},
        {{dir_ + "/other", "--block", "00000000001234\n"}, "15 letters or digits"},
        {{}, "usage:"},
    };
    for (const Case& c : cases) {
        std::string out;
        const std::string shown = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(Run(c.args, &out), 1) << shown;
        EXPECT_NE(err_.find(c.error), std::string::npos) << shown << ": " << err_;
        EXPECT_EQ(out, "") << shown;
    }
    EXPECT_EQ(Snapshot(base), before) << "the keys of the existing tree were replaced";
    EXPECT_FALSE(fs::exists(dir_ + "/other"));
    EXPECT_FALSE(fs::exists(dir_ + "/third"));

    // --help names every option with its values.
    std::string usage;
    EXPECT_EQ(Run({"--help"}, &usage), 0);
    EXPECT_EQ(usage.rfind("usage: tarvo_install DIR", 0), 0u) << usage;
    const std::string explained = usage.substr(usage.find('\n'));  // below the one-line usage
    for (const char* option : {"--module 5|21", "--layout L0503|L0502", "--company CODE", "--block TEXT",
                               "--brand-table", "-h, --help"})
        EXPECT_NE(explained.find(option), std::string::npos) << option << " is not explained\n" << usage;
}

// The console's files, where the console and the modules look for them; its library folder.
TEST_F(TarvoInstall, EveryTreeHoldsTheConsolesFiles)
{
    for (const char* module : {"5", "21"}) {
        const std::string base = dir_ + "/console" + module;
        ASSERT_EQ(Run({base, "--module", module}), 0) << err_;
        EXPECT_EQ(IniValue(Read(base + "/config/console.ini"), "Instalacao", "BibliotecaConversa"),
                  "libDllMirante.so\r")
            << module;
        EXPECT_TRUE(fs::is_regular_file(base + "/etc/Console.tvo")) << module;
        for (const char* d : {"/tmp", "/audit", "/aplic"}) EXPECT_TRUE(fs::is_directory(base + d)) << module << d;
    }
}

// An empty directory is taken; the L0502 layout gets its own table file name.
TEST_F(TarvoInstall, CorvanetTreeHasTheTableFileOfItsLayout)
{
    const std::string base = dir_ + "/empty";
    ASSERT_TRUE(fs::create_directory(base));
    std::string out;
    ASSERT_EQ(Run({base, "--layout", "L0502", "--company", "EMPRESA1"}, &out), 0) << err_;
    EXPECT_EQ(out, base + "/etc/tarvo.env\n");
    EXPECT_TRUE(fs::exists(base + "/config/EMPRESA1.cnf"));
    EXPECT_EQ(fs::file_size(base + "/config/EMPRESA1.cnf"), 688u);
    const std::string tables = Read(base + "/config/corvanet/EMPRESA1/corvanet0502.ini");
    EXPECT_NE(IniValue(tables, "DadosDoEstabelecimento", "Terminal"), "");
    EXPECT_NE(IniValue(tables, "Geral", "HT"), "");
    EXPECT_FALSE(fs::exists(base + "/config/corvanet/EMPRESA1/corvanet0503.ini"));
    EXPECT_FALSE(fs::exists(base + "/config/dravonel.ini"));
}

// The bank module's tree: its settings, the EMV and brand records it reads from the installation,
// and the company's installed tables with the card range of the README's sale, all owner-only.
TEST_F(TarvoInstall, BankTreeHoldsEveryFileTheBankModuleReads)
{
    const std::string base = dir_ + "/bank";
    ASSERT_EQ(Run({"--module", "21", "--block", "000001234567890", base}), 0) << err_;  // DIR last
    const std::string c = base + "/config/";
    EXPECT_EQ(IniValue(Read(c + "dravonel.ini"), "geral", "CodigoEstabelecimento"), "000001234567890");
    EXPECT_NE(IniValue(Read(c + "dravonel.ini"), "geral", "CodigoVevo"), "");

    const std::string emv = Read(c + "dravonelemv.ini");
    const std::string aid = IniValue(emv, "Padrao", "Aid");
    EXPECT_EQ(aid.size(), 284u);
    EXPECT_EQ(aid.substr(10, 14), "A0000000041010");
    for (const char* key : {"CaKey_01", "CaKey_02"}) {
        const std::string k = IniValue(emv, "Padrao", key);
        EXPECT_EQ(k.size(), 611u) << key;
        EXPECT_EQ(k.substr(8, 10), "A000000004") << key;
    }
    EXPECT_NE(IniValue(emv, "Padrao", "CaKey_01"), IniValue(emv, "Padrao", "CaKey_02"));

    const std::string brands = Read(c + "bandeirasdravonel.ini");
    const char* names[] = {"DRAVONEL", "VISA", "MASTERCARD", "AMEX", "DINERS", "ELO", "HIPERCARD", "CABAL"};
    for (int i = 0; i < 8; ++i) {
        const std::string code = "00" + std::to_string(i + 1);
        EXPECT_EQ(IniValue(brands, "bandeiras", code), names[i]) << code;
    }

    const std::string tables = c + "dravonel/DEMO0001/";
    const std::string bins = Read(tables + "TAB062BINS.ini");
    EXPECT_EQ(IniValue(bins, "geral", "NumeroBins"), "2");
    EXPECT_EQ(IniValue(bins, "bins", "item_1"), "411111-411111CN002");
    // The debit card of the core simulator's --debit: a 'D' range of brand 001 with its product.
    EXPECT_EQ(IniValue(bins, "bins", "item_2"), "511111-511111DN001");
    EXPECT_EQ(IniValue(Read(tables + "TAB063PARAMS.ini"), "params", "item_1").substr(0, 5), "002CN");
    EXPECT_EQ(IniValue(Read(tables + "TAB063PARAMS.ini"), "params", "item_2").substr(0, 15), "001DN0200002000");
    const std::string installed = Read(tables + "TAB065BANDEIRA.ini");
    EXPECT_EQ(IniValue(installed, "geral", "NumeroBandeira"), "8");
    EXPECT_EQ(IniValue(installed, "bandeiras", "item_2"), "002VISA" + std::string(26, ' '));

    for (const auto& e : fs::recursive_directory_iterator(base)) {
        struct stat st;
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
    }
    EXPECT_FALSE(fs::exists(c + "corvanet"));
}

}  // namespace

#endif
