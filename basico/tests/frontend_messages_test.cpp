// The bank module's operator-message front ends: the formatted message and the pending-transaction
// notice throttled to one per 600 seconds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework_test_support.h"
#include "trace_routing.h"

namespace {

// The texts of the operator-message files written so far, oldest first.
std::vector<std::string> Messages()
{
    std::vector<std::string> out;
    for (const std::string& name : fwtest::ListDir("tmp")) {
        if (name.rfind("arq_", 0) != 0 || name.size() != 12) continue;
        const std::string rec = fwtest::ReadFile("tmp/" + name);
        if (rec.size() < 8) continue;
        const std::string text = rec.substr(8);
        out.push_back(text.substr(0, text.find('\0')));
    }
    return out;
}

class FrontEnd : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        ResetPendingNoticeForTest();
    }
    void TearDown() override
    {
        ResetPendingNoticeForTest();
        fwtest::InstallTree::TearDown();
    }
};

TEST_F(FrontEnd, PrintMensagemFormatsAndCutsAt256)
{
    PrintMensagem("Rede %d fora (%s)", 7, "timeout");
    const std::string longText(300, 'x');
    PrintMensagem("%s", longText.c_str());
    const auto msgs = Messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "Rede 7 fora (timeout)");
    EXPECT_EQ(msgs[1], std::string(256, 'x'));
}

TEST_F(FrontEnd, PendingNoticeAtMostEvery600Seconds)
{
    const int64_t t0 = 1700000000;
    struct Step {
        int64_t at;
        int written;
    } steps[] = {
        {t0, 1},        // the first call always writes
        {t0 + 300, 0},
        {t0 + 600, 0},  // exactly 600 s after the last: nothing
        {t0 + 601, 1},
        {t0 + 900, 0},
    };
    for (const Step& s : steps) EXPECT_EQ(EscreveMsgTrnPendenteAt("NSU 000123", s.at), s.written) << s.at - t0;
    const auto msgs = Messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "Existe transacao NSU 000123 pendente.");
}

TEST_F(FrontEnd, PendingNoticeMasksACardNumber)
{
    EscreveMsgTrnPendente("4761739001010119");
    const auto msgs = Messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "Existe transacao 476173******0119 pendente.");
}

}  // namespace
