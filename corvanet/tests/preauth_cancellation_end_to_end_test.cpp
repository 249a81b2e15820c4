// Pre-authorisations and cancellations with the real programs: an installation made by
// tarvo_install, the module program, the host simulator and the core simulator as child
// processes. A pre-authorisation (0100, answered without confirmation) and its capture (the
// advice 0220, confirmed); a credit sale, its
// cancellation (the 0400 carries the sale's NSU in bit 90) and a second cancellation of the same
// sale, refused without a host request.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework_test_support.h"
#include "installed_tree_fixture.h"
#include "nv_time.h"
#include "program_process.h"

#if defined(CORVANET_L0503_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && defined(TARVO_HOST_SIM_PATH) && \
    defined(TARVO_INSTALL_PATH)

namespace {

using treetest::Lines;

const char kTrack[] = "4111111111111111=30121010000000000000";

class PreAuthAndCancellationEndToEnd : public treetest::InstalledTreeTest {
protected:
    // The state of the record in the tree's log of the NSU, dated today.
    int StateToday(const std::string& nsu) const
    {
        char today[8] = "";
        NV_TimeFormatNow(today, sizeof today, 0, "%m%d");
        return nsu.size() == 6 ? RecordState(kL0503LogTraits, nsu, today) : -1;
    }
    // The state of the record of the first frame of the MTI the host simulator got (-1 when none).
    int StateOfFirstFrame(const std::string& mti) const
    {
        const auto frames = treetest::Frames(host_.Out(), mti);
        return frames.empty() ? -1 : StateToday(treetest::FrameNsu(frames[0]));
    }
    // The state of the record of the last reply's 'Z' item in the core simulator's output.
    int StateOfLastZ() const
    {
        const std::string z = treetest::LastZItem(coreOut_);
        return z.size() == 10 ? RecordState(kL0503LogTraits, z.substr(4), z.substr(0, 4)) : -1;
    }
};

TEST_F(PreAuthAndCancellationEndToEnd, PreAuthorisationAndItsCapture)
{
    std::string out, host;
    treetest::ProgramRun run;
    run.sale = false;
    run.steps = {"--code", "18", "--field", "0", "--field", kTrack, "--field", "", "--field", "15000", "--field", "",
                 "--field", "", "--send"};
    // The capture once the pre-authorisation's record holds the host's answer.
    run.then.push_back({{" mti=0100 fields="}, [&] { return StateOfFirstFrame("0100") == kLogStateFinished; },
                        {"--code", "18", "--field", "3", "--field", kTrack, "--field", "", "--field", "15000", "--field", "",
                         "--field", "", "--field", "", "--field", "", "--field", "", "--field", "", "--field", "01",
                         "--send", "--confirm"}});
    // The capture's confirmation finished its record before the module is stopped.
    run.done = [&] { return StateOfLastZ() == kLogStateFinished; };
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));
    const auto preAuth = Lines(host, "mti=0100");
    ASSERT_EQ(preAuth.size(), 1u) << host;
    const auto capture = Lines(host, "mti=0220");
    ASSERT_EQ(capture.size(), 1u) << host;
    EXPECT_NE(host.find("field 3 \"003000\""), std::string::npos) << host;
    EXPECT_NE(host.find("field 4 \"000000015000\""), std::string::npos) << host;
    // Both answered to the terminal with result 0: the pre-authorisation under its request's code,
    // the capture under the code it was logged with.
    EXPECT_EQ(Lines(out, "result=0 code=18 ").size(), 1u) << out;
    EXPECT_EQ(Lines(out, "result=0 code=25 ").size(), 1u) << out;
    EXPECT_EQ(Lines(out, "item tag=Z").size(), 1u) << out;
}

TEST_F(PreAuthAndCancellationEndToEnd, CreditSaleCancelledOnceAndRefusedTheSecondTime)
{
    std::string out, host;
    const std::vector<std::string> cancel = {"--code", "54", "--field", kTrack, "--field", "12345",
                                             "--field", "4242", "--field", "", "--send"};
    treetest::ProgramRun run;
    run.hostRules = {"0200 approve set=127:000004242"};
    run.sale = false;
    run.steps = {"--amount", "000000012345", "--card", "4111111111111111", "--expiry", "1230", "--credit",
                 "--confirm"};
    // The cancellation once the host has the sale's 0202 and the confirmation finished its record.
    std::vector<std::string> cancelAndConfirm = cancel;
    cancelAndConfirm.push_back("--confirm");
    run.then.push_back({{" mti=0202 fields="}, [&] { return StateOfLastZ() == kLogStateFinished; }, cancelAndConfirm});
    // The second cancellation once the first one's confirmation finished its record.
    run.then.push_back({{}, [&] { return StateOfFirstFrame("0400") == kLogStateFinished; }, cancel});
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    const auto sale = treetest::Frames(host, "0200");
    ASSERT_EQ(sale.size(), 1u) << host;
    const auto cancellation = treetest::Frames(host, "0400");
    ASSERT_EQ(cancellation.size(), 1u) << "one 0400 only\n" << host;
    // The cancellation, field by field: no card data, its own processing code, amount, NSU (bit
    // 11 as its routing), time and today's date; bit 90 the sale as its 0200 had it: MTI, NSU,
    // date, time, its issuer field (bit 32) left-aligned in eleven '0', eleven '0' of forwarding.
    const std::string& c = cancellation[0];
    using treetest::FrameField;
    EXPECT_EQ(FrameField(c, 2), "<none>") << c;
    EXPECT_EQ(FrameField(c, 35), "<none>") << c;
    EXPECT_EQ(FrameField(c, 3), "200030") << c;
    EXPECT_EQ(FrameField(c, 4), "000000012345") << c;
    const std::string saleNsu = treetest::FrameNsu(sale[0]);
    ASSERT_EQ(saleNsu.size(), 6u) << sale[0];
    EXPECT_EQ(FrameField(sale[0], 11), saleNsu);
    EXPECT_EQ(FrameField(c, 11), treetest::FrameNsu(c)) << c;
    EXPECT_NE(FrameField(c, 11), saleNsu) << c;
    EXPECT_EQ(FrameField(c, 12).size(), 6u) << c;
    char today[8] = "";
    NV_TimeFormatNow(today, sizeof today, 0, "%m%d");
    EXPECT_EQ(FrameField(c, 13), today) << c;
    std::string issuer = FrameField(sale[0], 32);
    issuer.resize(11, '0');
    EXPECT_EQ(FrameField(c, 90), "0200" + saleNsu + FrameField(sale[0], 13) + FrameField(sale[0], 12) + issuer +
                                     std::string(11, '0'))
        << c;
    // The sale's confirmation: its NSU, processing code and amount; no card data, date, time or
    // original data elements.
    const auto confirmations = treetest::Frames(host, "0202");
    ASSERT_EQ(confirmations.size(), 1u) << host;
    const std::string& k = confirmations[0];
    EXPECT_EQ(FrameField(k, 11), saleNsu) << k;
    EXPECT_EQ(FrameField(k, 3), "003000") << k;
    EXPECT_EQ(FrameField(k, 4), FrameField(sale[0], 4)) << k;
    for (int bit : {2, 12, 13, 35, 90}) EXPECT_EQ(FrameField(k, bit), "<none>") << "bit " << bit << "\n" << k;
    // The cancellation approved, the second one refused by the module itself.
    EXPECT_EQ(Lines(out, "result=0 code=54 ").size(), 1u) << out;
    EXPECT_EQ(Lines(out, "result=255 code=54 ").size(), 1u) << out;
    EXPECT_NE(out.find("item tag=D length=22 data=\"Cancelamento invalido\""), std::string::npos) << out;
    EXPECT_NE(out.find("item tag=H length=86 data=\"S2"), std::string::npos) << out;
}

}  // namespace

#endif
