// The layout-L0502 program's card-range registration end to end: the program, the host simulator
// (sign-on without new tables) and the core simulator's library in this process, in a throw-away
// installation with each company's "corvanet0502.ini" installed. When a terminal opens a company,
// the core gets that company's card ranges (transaction code 254), only those whose issuer the
// company's multi-brand file directs to the module; a company without a multi-brand file gets
// every range but those of the issuers "35" and "36"; a company whose only table file is the
// layout-L0503 module's gets none.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "core_sim.h"
#include "installation_fixture.h"
#include "installed_tree_fixture.h"
#include "program_process.h"
#include "table_load_fixture.h"

#if defined(CORVANET_L0502_PROGRAM) && defined(TARVO_HOST_SIM_PATH)

namespace {

const char kKeyVariable[] = "TVK_REG_E2E";  // 11 characters, named by the key file

class L0502RegistrationEndToEnd : public treetest::CoreLibraryTreeTest {
protected:
    L0502RegistrationEndToEnd() : CoreLibraryTreeTest(kKeyVariable) {}

    // A file of the tree, its directories made.
    void WriteTreeFile(const std::string& relative, const std::string& text)
    {
        for (size_t p = relative.find('/'); p != std::string::npos; p = relative.find('/', p + 1))
            mkdir((inst_.base + "/" + relative.substr(0, p)).c_str(), 0700);
        testinst::WriteFile(inst_.base + "/" + relative, text);
    }

    // A company the core knows, with its layout-L0502 table file: range 1 "411111..." of issuer
    // "07", range 2 "550000..." of issuer "35", network ids "000" that reach the host.
    void InstallCompany(const std::string& code, const std::string& tableFile = "corvanet0502.ini")
    {
        coresim::CompanyRecord r;
        r.code = code;
        r.moduleId = 5;
        r.moduleBlock = "123456789012345";
        ASSERT_EQ(coresim::WriteCompanyRecord(r), NV_OK) << code;
        const std::string acquirer = "01ACQUIRER" + std::string(kAcquirerRecordWidth - 10, '0');
        WriteTreeFile("config/corvanet/" + code + "/" + tableFile,
                      cfgtest::MinimalTables("V000000001", "", acquirer).Text());
    }

    void Send(uint8_t code, const std::string& company, const std::vector<std::string>& fields)
    {
        SendRequest(code, "TERM0001", company, fields);
    }

    // The items of the registrations the core got for the company.
    std::string RangesOf(const std::string& company) const
    {
        std::string out;
        for (const auto& r : seen_)
            if (r.code == 254 && r.company == company)
                for (const auto& i : r.items) out += std::string(1, i.tag) + i.data + " ";
        return out;
    }
};

TEST_F(L0502RegistrationEndToEnd, TheCoreGetsOnlyTheRangesOfDirectedIssuers)
{
    struct Case {
        const char* company;
        const char* brands;  // the company's multi-brand file (null: none)
        const char* ranges;  // the registration's items
    } cases[] = {
        {"EMP00001", "[Bandeiras]\nvisa=07;x;1;4\nelo=01;x;1;5\n", "c550000000-550000999 "},  // brand 1: issuer "35"
        {"EMP00002", "[Bandeiras]\nvisa=07;x;1;5\n", "c411111000-411111999 "},
        {"EMP00003", nullptr, "c411111000-411111999 "},  // every issuer but "35" and "36"
        {"EMP00004", nullptr, ""},  // its only table file is the layout-L0503 module's
    };
    for (const Case& c : cases) {
        InstallCompany(c.company, std::string(c.company) == "EMP00004" ? "corvanet0503.ini" : "corvanet0502.ini");
        if (c.brands)
            WriteTreeFile(std::string("config/empresas/") + c.company + "/multibandeira.ini", c.brands);
    }
    ASSERT_NO_FATAL_FAILURE(StartModuleAndHost(CORVANET_L0502_PROGRAM, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.company);
        coresim::DecodedReply reply;
        Send(1, c.company, {});
        ASSERT_TRUE(AwaitReply(1, &reply, c.company)) << module_.Err() << host_.Out();
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(RangesOf(c.company), c.ranges);
    }

    // A terminal that asks for the registrations of an open company gets them by the company's
    // multi-brand file as it is now.
    WriteTreeFile("config/empresas/EMP00002/multibandeira.ini", "[Bandeiras]\nvisa=07;x;1;4\nelo=01;x;1;5\n");
    seen_.clear();
    Send(3, "EMP00002", {"SolicitaCarga"});
    ASSERT_TRUE(AwaitReply(254, nullptr, "EMP00002")) << module_.Err() << host_.Out();
    EXPECT_EQ(RangesOf("EMP00002"), "c550000000-550000999 ");
    ASSERT_NO_FATAL_FAILURE(StopModuleAndHost());
}

}  // namespace

#endif
