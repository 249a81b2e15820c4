// Declined sales with the real programs of both host layouts: an installation made by
// tarvo_install (the layout-L0502 program given the same parameter tables under its own file
// name), the module program, the host simulator declining three sales in turn ("51", "06", "96")
// and the core simulator selling three times. Each terminal sees the result code and the display
// text of its layout's response-code table, a code outside the table as the code itself.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework_test_support.h"
#include "installed_tree_fixture.h"
#include "program_process.h"

#if defined(CORVANET_L0503_PROGRAM) && defined(CORVANET_L0502_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && \
    defined(TARVO_HOST_SIM_PATH) && defined(TARVO_INSTALL_PATH)

namespace {

struct Reply {
    std::string result, display, answerBlock;
};

// The replies to the sales in the core simulator's output: result, 'D' item and 'H' item.
std::vector<Reply> SaleReplies(const std::string& out)
{
    std::vector<Reply> replies;
    std::istringstream in(out);
    std::string line;
    bool inSale = false;
    auto quoted = [](const std::string& l) {
        const size_t at = l.find("data=\"");
        return at == std::string::npos ? std::string("<none>") : l.substr(at + 6, l.rfind('"') - at - 6);
    };
    while (std::getline(in, line)) {
        if (line.rfind("reply ", 0) == 0 || line.rfind("unmatched reply", 0) == 0) {
            inSale = line.rfind("reply ", 0) == 0;
            continue;
        }
        if (!inSale) continue;
        if (line.find("  header ") == 0 && line.find(" code=48 ") != std::string::npos) {
            const size_t at = line.find("result=") + 7;
            replies.push_back({line.substr(at, line.find(' ', at) - at), "<none>", "<none>"});
        } else if (!replies.empty() && line.find("  item tag=D ") == 0) {
            replies.back().display = quoted(line);
        } else if (!replies.empty() && line.find("  item tag=H ") == 0) {
            replies.back().answerBlock = quoted(line);
        }
    }
    return replies;
}

class DeclineTextsEndToEnd : public treetest::InstalledTreeTest {
protected:
    // Three declined sales through the program on the test's tree (the layout-L0502 program given
    // the installed tables under its own file name); the core simulator's output.
    void RunDeclines(const char* program, bool ownTableFile, std::string* out)
    {
        if (ownTableFile) {
            const std::string tables = base_ + "/config/corvanet/DEMO0001/";
            testinst::WriteFile(tables + "corvanet0502.ini", fwtest::ReadFile(tables + "corvanet0503.ini"));
        }
        treetest::ProgramRun run;
        run.program = program;
        run.verbose = false;
        run.hostRules = {"0200 decline 51 times=1", "0200 decline 06 times=1", "0200 decline 96 times=1"};
        run.steps = {"--credit", "--credit", "--credit"};
        std::string host;
        ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, out, &host));
    }
};

TEST_F(DeclineTextsEndToEnd, EachLayoutShowsItsOwnTexts)
{
    struct Case {
        const char* name;
        const char* program;
        bool l0502;
        std::vector<std::string> texts;  // for "51", "06", "96"
    } const cases[] = {
        {"tvocorvanetl0502", CORVANET_L0502_PROGRAM, true, {"51 Excede Limite", "06 ", "96"}},
        {"tvocorvanetl0503", CORVANET_L0503_PROGRAM, false, {"Saldo insuficie.", "Erro ", "Erro de sistema "}},
    };
    const char* codes[] = {"51", "06", "96"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each program on a tree of its own.
        if (&c != cases) {
            ASSERT_NO_FATAL_FAILURE(UseNewTree(dir_ + "/" + c.name));
        }
        std::string out;
        ASSERT_NO_FATAL_FAILURE(RunDeclines(c.program, c.l0502, &out));
        const std::vector<Reply> replies = SaleReplies(out);
        ASSERT_EQ(replies.size(), 3u) << out;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(replies[i].result, std::to_string(std::stoi(codes[i]))) << out;
            EXPECT_EQ(replies[i].display, c.texts[i]) << out;
            EXPECT_EQ(replies[i].answerBlock.substr(0, 2), codes[i]) << out;
        }
    }
}

}  // namespace

#endif
