// The build selector of the module programs and the short forms of the mirror areas: after
// SelectBankModuleBuild every unit answers as the bank module's (checked in a forked process, so
// the choices do not outlive the test), the selector refuses once the log is defined, and
// DefineNoLogAreas / DefineLogWholeComplement set one leading area cut to the complement.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bank_build.h"
#include "framework_test_support.h"
#include "nv_fork_peer.h"
#include "prods_fixture.h"

using fwtest::ListDir;
using fwtest::ReadFile;

namespace {

constexpr int kMainSize = 200;
constexpr int kComplementSize = 411;

int HasComplement(const void*)
{
    return 1;
}

// The areas the log hands to the mirror with a record.
std::vector<std::pair<int, int>> g_mirrored;
int CaptureMirror(int, int, int, const char*, const char*, const char*, const void*, int, const void*,
                  const int32_t* offsets, const int32_t* lengths, int count)
{
    g_mirrored.clear();
    for (int i = 0; i < count; ++i) g_mirrored.push_back({offsets[i], lengths[i]});
    return 0;
}

class BankBuild : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        SetTransactionLogScramblers(constants_);
    }
    int DefineLog()
    {
        WriteConfig("config/conflog.ini", "");
        NV_InifileCacheClear();
        return DefineTransactionLogBasic("dat", kMainSize, "ext", kComplementSize, 0, HasComplement, 5);
    }
    std::vector<std::string> Messages()
    {
        std::vector<std::string> out;
        for (const auto& name : ListDir("tmp")) {
            if (name.rfind("arq_", 0) != 0) continue;
            const std::string rec = ReadFile("tmp/" + name);
            out.push_back(rec.substr(8, rec.find('\0', 8) - 8));
        }
        return out;
    }
};

// Each check of the child returns its own exit code.
TEST_F(BankBuild, EveryUnitAnswersAsTheBankModulesAfterTheSelector)
{
    ASSERT_TRUE(prodstest::MakeProductsDatabase(dir_));
    WriteConfig("config/lista.ini", "[Um]\na=1\n[Dois]\nb=2\n[Tres]\nc=3\n");
    WriteConfig("config/tarvo.ini", "[EspelhoLog]\nGeraEspelhoLog=1\n");
    UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 14, 7, 9));
    SetMirrorLogRetryPauseForTest(0);
    // The day's mirror file cannot be opened: a directory holds its name.
    ASSERT_EQ(mkdir("espelho.log", 0700), 0);
    ASSERT_EQ(mkdir("espelho.log/20240305.log", 0700), 0);

    Child child([this] {
        if (SelectBankModuleBuild() != 0) return 10;
        if (std::strcmp(NV_RuntimeProfile()->name, "tvodrav4") != 0) return 11;

        char list[8];  // room for "Um" and "Dois" only
        if (NV_InifileGetSections(list, sizeof list, (dir_ + "/config/lista.ini").c_str()) != 0) return 12;

        char b36[4];
        NsuToBase36(b36, "360000");
        if (std::string(b36, 4) != "7ps0") return 13;

        InicializaProdutoTarvo(5);
        if (ProdsBeginBinUpdate("EMP00001") != 1) return 14;
        if (ProdsAddBin("4", "4", "555", 0, nullptr) != 6) return 15;
        ProdsEndBinUpdate(0);

        if (MirrorLogMainOnly(kMirrorInsert, 0, 7, "20240305", "00012345", "000001", "first", 5) == NV_SUCCESS)
            return 16;
        const std::vector<std::string> messages = Messages();
        if (messages.empty() || messages.back() != "Erro open log exportacao") return 17;

        ClearMessageFields(1);
        std::thread([] { AddMessageField(1, 2, 4); }).join();
        MessageFieldList fields;
        GetMessageFieldList(1, &fields);
        char message[] = "0200123456789";
        std::vector<AuditField> marked(fields.fields, fields.fields + fields.count);
        if (MaskFields(message, sizeof message - 1, marked.data(), int(marked.size())) != 0) return 18;
        if (std::string(message) != "02****3456789") return 19;

        // Once the log is defined the selector refuses and changes nothing.
        if (DefineLog() != 0) return 20;
        NV_RuntimeSetProfile(nullptr);
        if (SelectBankModuleBuild() != 1) return 21;
        if (NV_RuntimeProfile() != NV_RuntimeProfileDefault()) return 22;
        return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(BankBuild, SelectorRefusesANullRecordAndAnIndexWithEntries)
{
    Child child([] {
        if (SelectModuleLayer(nullptr) != 1) return 10;
        if (NV_RuntimeProfile() != NV_RuntimeProfileDefault()) return 11;
        InsereEmpresaEstab("00012345", "123456789012345");
        if (SelectBankModuleBuild() != 1) return 12;
        if (NV_RuntimeProfile() != NV_RuntimeProfileDefault()) return 13;
        if (GetMessageFieldScope() != MessageFieldScope::PerThread) return 14;
        return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(BankBuild, ShortFormsOfTheMirrorAreas)
{
    ASSERT_EQ(DefineLog(), 0);
    struct Case {
        const char* what;
        int (*define)();
        int length;
    } cases[] = {
        {"DefineNoLogAreas(411)", [] { return DefineNoLogAreas(kComplementSize); }, kComplementSize},
        {"DefineLogWholeComplement()", [] { return DefineLogWholeComplement(); }, kComplementSize},
        {"DefineNoLogAreas(500)", [] { return DefineNoLogAreas(500); }, kComplementSize},
        {"DefineNoLogAreas(10)", [] { return DefineNoLogAreas(10); }, 10},
    };
    for (const Case& c : cases) {
        DefineLogAreas(5, 20, 30, 0);  // two areas before
        EXPECT_EQ(c.define(), 1) << c.what;
        const TransactionLogDefinition* d = GetTransactionLogDefinition();
        ASSERT_EQ(d->mirrorAreaCount, 1) << c.what;
        EXPECT_EQ(d->mirrorAreas[0].offset, 0) << c.what;
        EXPECT_EQ(d->mirrorAreas[0].length, c.length) << c.what;
    }
    EXPECT_EQ(DefineNoLogAreas(0), 0);
    EXPECT_EQ(GetTransactionLogDefinition()->mirrorAreaCount, 0);

    // What an insert hands to the mirror: complement bytes 0 to 410.
    SetTransactionLogMirror(CaptureMirror);
    for (int (*define)() : {+[] { return DefineNoLogAreas(kComplementSize); }, +[] { return DefineLogWholeComplement(); }}) {
        define();
        g_mirrored.clear();
        std::vector<uint8_t> main(kMainSize, ' '), complement(kComplementSize, 'c');
        ASSERT_EQ(InsertTerminalLog("EMPRESA1", main.data(), complement.data(), nullptr, 0), 0);
        EXPECT_EQ(g_mirrored, (std::vector<std::pair<int, int>>{{0, kComplementSize}}));
    }
    SetTransactionLogMirror(nullptr);
}

}  // namespace
