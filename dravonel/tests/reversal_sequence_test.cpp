// The reversals' field 11 across starts of one day: where the counter starts for what today's note
// says, and the 0420s of a run started again within the same minute.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "bank_sale_maker.h"
#include "nv_syscall.h"
#include "reversal_sequence.h"
#include "trn_test_support.h"
#include "tvodravo.h"

namespace {

class ReversalSequence : public trntest::TrnTree {
protected:
    void SetUp() override
    {
        TrnTree::SetUp();
        ForgetReversalSequenceForTest();
        // The log's directory, as the log's first record leaves it.
        const std::string path = NotePath();
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
        static const BankLinkOps kCapture = {banktest::CaptureReply, banktest::CaptureHost};
        SetBankLinkOps(&kCapture);
        banktest::SentReplies().clear();
        banktest::SentHostMessages().clear();
    }
    void TearDown() override
    {
        SetBankLinkOps(nullptr);
        TrnTree::TearDown();
    }
    static std::string NotePath()
    {
        char path[512];
        ReversalSequencePath(path, sizeof path);
        return path;
    }
    static void WriteNote(const std::string& bytes)
    {
        std::ofstream(NotePath(), std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string ReadNote()
    {
        std::ifstream in(NotePath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // An unanswered sale: its time-out sends its 0420; that 0420's field 11.
    std::string ReversalOfAnUnansweredSale()
    {
        static const char* const kTerminals[] = {"TERM0001", "TERM0002", "TERM0003", "TERM0004",
                                                 "TERM0005", "TERM0006", "TERM0007", "TERM0008"};
        banktest::SentHostMessages().clear();
        banktest::MadeSale sale;
        banktest::SaleOptions options;
        options.terminal = kTerminals[sales_++ % 8];
        EXPECT_NO_FATAL_FAILURE(
            banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Unanswered, &sale, options));
        for (const banktest::HostMessage& m : banktest::SentHostMessages()) {
            hostsim::IsoMessage iso;
            if (m.message.substr(0, 4) == "0420" && banktest::ParseHostMessage(m.message, &iso))
                return iso.fields.at(11);
        }
        ADD_FAILURE() << "no 0420 went";
        return "";
    }
    int sales_ = 0;
};

// Start at 14:16 on 17/12/2026 (the start value 980856) for what the note holds.
TEST_F(ReversalSequence, TheStartFollowsTodaysNote)
{
    struct Case {
        const char* what;
        const char* note;  // null: no note
        uint32_t start;
    };
    const Case cases[] = {
        {"no note", nullptr, 980856},
        {"today, last before the start value", "17122026 980855 -\n", 980856},
        {"today, last at the start value", "17122026 980856 -\n", 980857},
        {"today, last past the start value", "17122026 981020 -\n", 981021},
        {"today, last at the top", "17122026 999999 -\n", 980000},
        {"today, gone round, last below the start value", "17122026 980003 V\n", 980004},
        {"yesterday, last past the start value", "16122026 981020 -\n", 980856},
        {"another year's same day", "17122025 981020 -\n", 980856},
        {"a value out of the counter's range", "17122026 970000 -\n", 980856},
        {"not a note", "17122026 98x020 -\n", 980856},
        {"cut short", "17122026 98102", 980856},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(NotePath().c_str());
        if (c.note) WriteNote(c.note);
        EXPECT_EQ(reversal_sequence_start(14, 16, 17, 12, 2026), c.start);
    }
}

// Each value taken is noted with its day; the counter going round after 999999 is noted too, and a
// start after it goes on after the last value.
TEST_F(ReversalSequence, EachValueTakenIsNotedWithItsDay)
{
    UseFakeClock(fwtest::LocalSeconds(2026, 12, 17, 14, 16, 30));
    Bank().reversalSequence = reversal_sequence_start(14, 16, 17, 12, 2026);
    EXPECT_EQ(next_reversal_value(), 980856u);
    EXPECT_EQ(ReadNote(), "17122026 980856 -\n");
    Bank().reversalSequence = 999999;
    EXPECT_EQ(next_reversal_value(), 999999u);
    EXPECT_EQ(next_reversal_value(), 980000u);
    EXPECT_EQ(ReadNote(), "17122026 980000 V\n");
    ForgetReversalSequenceForTest();
    EXPECT_EQ(reversal_sequence_start(14, 16, 17, 12, 2026), 980001u);
    // The next day starts afresh.
    UseFakeClock(fwtest::LocalSeconds(2026, 12, 18, 9, 0, 0));
    Bank().reversalSequence = reversal_sequence_start(9, 0, 18, 12, 2026);
    EXPECT_EQ(next_reversal_value(), 980540u);
    EXPECT_EQ(ReadNote(), "18122026 980540 -\n");
}

ssize_t FailedRead(int, void*, size_t, off_t)
{
    errno = EIO;
    return -1;
}

// A note the start could not read (a read error, not a missing file) is read again before the
// first value is taken, and that value goes on after the note's last.
TEST_F(ReversalSequence, ANoteTheStartCouldNotReadIsReadBeforeTheFirstValue)
{
    UseFakeClock(fwtest::LocalSeconds(2026, 12, 17, 14, 16, 30));
    WriteNote("17122026 981020 -\n");
    const auto pread = nv_sys.pread;
    nv_sys.pread = FailedRead;
    Bank().reversalSequence = reversal_sequence_start(14, 16, 17, 12, 2026);
    nv_sys.pread = pread;
    EXPECT_EQ(next_reversal_value(), 981021u);
    EXPECT_EQ(ReadNote(), "17122026 981021 -\n");
}

// Reversals sent, the module started again within the same minute (twice), more reversals: no
// field 11 among the day's 0420s repeats.
TEST_F(ReversalSequence, ARestartInTheSameMinuteRepeatsNoField11)
{
    UseFakeClock(fwtest::LocalSeconds(2026, 12, 17, 14, 16, 5));
    start_reversal_sequence();
    std::set<std::string> seen;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        if (run > 0) {
            // What lived in memory goes with the stop; the start runs again at 14:16.
            ForgetReversalSequenceForTest();
            Bank().reversalSequence = 0;
            start_reversal_sequence();
        }
        for (int i = 0; i < 2; ++i) {
            const std::string field11 = ReversalOfAnUnansweredSale();
            ASSERT_EQ(field11.size(), 6u);
            EXPECT_TRUE(seen.insert(field11).second) << "field 11 " << field11 << " went twice";
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"980856", "980857", "980858", "980859", "980860", "980861"}));
}

}  // namespace
