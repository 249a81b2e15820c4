// An installation whose company record or table file cannot be used, through each Corvanet
// program: the terminal's opening and sales are refused, and the refusal is told once - one
// operator message (taken by the core simulator or left in the tree) and one audit line, naming
// the file and the reason - however many requests meet it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "installed_tree_fixture.h"
#include "scramblers.h"
#include "server_core.h"

#if defined(CORVANET_L0503_PROGRAM) && defined(CORVANET_L0502_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && \
    defined(TARVO_HOST_SIM_PATH) && defined(TARVO_INSTALL_PATH)

namespace {

// The search goes on one character after each hit, so overlapping hits would count too. The texts
// looked for here are long enough to count once for each message.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class InstallationRefusalEndToEnd : public treetest::InstalledTreeTest {
protected:
    // Replaces the whole file. Paths are taken from base_, so after UseNewTree the same name means
    // the file in the new tree.
    void Write(const std::string& relative, const std::string& bytes)
    {
        std::ofstream out(base_ + "/" + relative, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // A file that cannot be opened gives an empty string, which OperatorMessages relies on for
    // slots without a message.
    std::string Read(const std::string& relative)
    {
        std::ifstream in(base_ + "/" + relative, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The operator messages: those the core simulator printed and those still in the tree.
    std::string OperatorMessages(const std::string& core)
    {
        std::string all = core;
        for (int i = 0; i < kOperatorMessageSlots; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, kOperatorMessagePathFormat, i);
            const std::string record = Read(name);
            // Skips empty slots and incomplete records. The text field is then cut at its first
            // zero byte by c_str().
            if (record.size() == kOperatorMessageRecordSize)
                all += std::string("operator-message file text=\"") +
                       record.substr(kOperatorMessageTextOffset, kOperatorMessageTextSize).c_str() + "\"\n";
        }
        return all;
    }
    std::string AuditTexts()
    {
        // The audit files are enciphered, so the tree's own constants are needed to read them.
        ScramblerConstants k;
        LoadTreeScramblers(&k);
        std::string all;
        for (const std::string& name : fwtest::ListDir(base_ + "/audit"))
            for (const fwtest::AuditRecord& r : fwtest::ReadAuditFile(base_ + "/audit/" + name, k)) all += r.data + "\n";
        return all;
    }
};

TEST_F(InstallationRefusalEndToEnd, BrokenCompanyRecordsAndTablesAreRefusedAndToldOnce)
{
    // Has the full size of a company record, so it is the contents that get it refused and not the
    // length, which the "short" case covers.
    std::string junk(kCompanyRecordSize, '\0');
    // A fixed seed with wrapping 32-bit arithmetic gives the same junk in each run, so a failure
    // can be repeated.
    uint32_t seed = 11;
    for (char& c : junk) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    junk[0] = char(0x10);
    junk[1] = char(0x01);
    struct Case {
        const char* name;
        const char* program;
        const char* tableFile;
        int breakWhat;  // 0 junk record, 1 record cut short, 2 table file changed
        // Must appear exactly once in the messages and once in the audit. The junk case gives only
        // the start of the text and leaves the reason open, while the other two spell it out.
        const char* told;
        const char* reply;
    } cases[] = {
        {"junk", CORVANET_L0503_PROGRAM, "corvanet0503.ini", 0,
         "config/DEMO0001.cnf: Conf. da empresa DEMO0001 recusada: ", "Nao existe conf."},
        {"short", CORVANET_L0502_PROGRAM, "corvanet0503.ini", 1,
         "config/DEMO0001.cnf: Conf. da empresa DEMO0001 recusada: 300 bytes em vez de 688", "Nao existe conf."},
        {"tables", CORVANET_L0503_PROGRAM, "corvanet0503.ini", 2,
         "config/corvanet/DEMO0001/corvanet0503.ini: Tabelas da empresa DEMO0001 recusadas: hash da tabela nao confere",
         "Servico indisp."},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp has already installed a tree for the first case. Later cases need a fresh one, or
        // the messages and audit lines of the case before would spoil the counts.
        if (!first) {
            ASSERT_NO_FATAL_FAILURE(UseNewTree(dir_ + "/" + c.name));
        }
        first = false;
        if (c.breakWhat == 0) Write("config/DEMO0001.cnf", junk);
        if (c.breakWhat == 1) Write("config/DEMO0001.cnf", Read("config/DEMO0001.cnf").substr(0, 300));
        if (c.breakWhat == 2) {
            const std::string path = std::string("config/corvanet/DEMO0001/") + c.tableFile;
            std::string tables = Read(path);
            // The key and the equals sign take ten characters, so at + 10 is the first digit of
            // the value. Changing 4 to 5 keeps the length and form of the file, and only the table
            // hash no longer agrees.
            const size_t at = tables.find("Range_001=4");
            ASSERT_NE(at, std::string::npos);
            tables[at + 10] = '5';
            Write(path, tables);
        }
        treetest::ProgramRun run;
        run.program = c.program;
        run.steps = {"--open-terminal", "--credit", "--credit"};
        std::string core, host;
        ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &core, &host));
        // Neither sale may be approved, whichever file is broken.
        EXPECT_EQ(Count(core, "result=0 code=48"), 0u) << core;
        // With a broken company record the reply text is expected three times for the three steps;
        // with broken tables it is expected twice.
        EXPECT_EQ(Count(core, std::string("data=\"") + c.reply), c.breakWhat == 2 ? 2u : 3u) << core;
        const std::string messages = OperatorMessages(core);
        // One message for the whole run, although several requests met the same broken file.
        EXPECT_EQ(Count(messages, c.told), 1u) << messages;
        EXPECT_EQ(Count(AuditTexts(), c.told), 1u);
    }
}

}  // namespace

#endif
