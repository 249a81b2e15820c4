// The field builders of cancellations that read the original (the cancelled transaction's records
// in the second pair of record buffers): the original data elements of bit 90 by variant, the
// merchant code refused for an undone original, the expiry, entry mode, cash and plan fields, and
// what each copies into the records in preparation.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "builder_fixture.h"

namespace {

using fbtest::Built;

// Gives each table row a fresh pair of record slots: index 1 holds the cancelled original, index 0
// the cancellation being prepared. A test calls Original(), sets the context fields it needs, runs
// one builder through Field(), then decodes slot 0 with Log() and Complement() to see what was
// copied.
class OriginalBuilders : public fbtest::BuilderTest {
protected:
    // An original: NSU 123456 of 14 December at 10:10:10, card 411111, approved credit sale.
    void Original(const std::function<void(TransactionLogRecord&, TransactionLogComplement&)>& change = nullptr)
    {
        // The context is cleared here, so TrnCode, CaptureKind and OriginalDocument must be set
        // after Original(), not before.
        ClearTransactionContext();
        std::memset(Module().logRecord[1], 0, kLogRecordSize);
        std::memset(Module().logComplement[1], 0, kLogComplementSize);
        // Builders write into this complement too; without the wipe, a value left by the previous
        // row could satisfy the next row's check.
        std::memset(Module().logComplement[0], 0, kLogComplementSize);
        SetLog("021", 54);
        TransactionLogRecord r = {};
        TransactionLogComplement c = {};
        SetLogText(r.nsu, sizeof r.nsu, "123456");
        SetLogText(r.date, sizeof r.date, "1214");
        SetLogText(r.time, sizeof r.time, "101010");
        SetLogText(r.firstSix, sizeof r.firstSix, "411111");
        SetLogText(r.entryMode, sizeof r.entryMode, "051");
        SetLogText(r.establishment, sizeof r.establishment, "000000000054321");
        SetLogText(r.instalments, sizeof r.instalments, "03");
        SetLogText(r.document, sizeof r.document, "778899");
        r.code = 48;
        r.state = kLogStateFinished;
        // Runs after the defaults and before encoding, so a row can override any field of either
        // structure.
        if (change) change(r, c);
        EncodeLogRecord(r, Module().logRecord[1]);
        EncodeLogComplement(c, Module().logComplement[1]);
        // Decoded, changed and encoded again so that what SetLog put there survives. The first six
        // digits match the default original, and only a row that changes the original's makes the
        // two differ.
        TransactionLogRecord now = Log();
        SetLogText(now.firstSix, sizeof now.firstSix, "411111");
        EncodeLogRecord(now, Module().logRecord[0]);
    }
};

TEST_F(OriginalBuilders, OriginalDataElements)
{
    struct Case {
        const char* name;
        IsoFieldBuilderFn builder;
        std::function<void(TransactionLogRecord&, TransactionLogComplement&)> change;
        uint8_t trn;
        const char* text;
        const char* referenceNsu;
    };
    // Zeroing the NSU alone stands for a missing original: date, time and card stay filled, yet
    // the expected data after the message type is all zeros.
    const auto none = [](TransactionLogRecord& r, TransactionLogComplement&) { std::memset(r.nsu, 0, sizeof r.nsu); };
    // The 42 digits are 0200, NSU 123456, date and time 1214101010, then two 11-digit identifiers:
    // 41111100000 and zeros. When the first six differ, the original's come first and the current
    // card's fill the second: 55555500000, 41111100000. The leading type varies: code 131 gives
    // 0220, entry mode 910 gives 0209, and 90d gives 0220 or 0200 for the same original depending
    // on TrnCode.
    const Case cases[] = {
        {"90a", BuildBit90a, nullptr, 54, "020012345612141010104111110000000000000000", "123456"},
        {"90a offline", BuildBit90a, [](TransactionLogRecord& r, TransactionLogComplement&) { r.code = 131; }, 54,
         "022012345612141010104111110000000000000000", "123456"},
        {"90a chip fallback", BuildBit90a,
         [](TransactionLogRecord& r, TransactionLogComplement&) { std::memcpy(r.entryMode, "910", 3); }, 54,
         "020912345612141010104111110000000000000000", "123456"},
        {"90a another issuer id", BuildBit90a,
         [](TransactionLogRecord& r, TransactionLogComplement&) { std::memcpy(r.firstSix, "555555", 6); }, 54,
         "020012345612141010105555550000041111100000", "123456"},
        {"90c", BuildBit90c, nullptr, 58, "020012345612141010104111110000000000000000", ""},
        {"90d capture", BuildBit90d, nullptr, 27, "022012345612141010104111110000000000000000", "123456"},
        {"90d pre-authorisation", BuildBit90d, nullptr, 26, "020012345612141010104111110000000000000000", "123456"},
        {"90d no original", BuildBit90d, none, 26, "020000000000000000000000000000000000000000", ""},
        {"90e", BuildBit90e, nullptr, 175, "020012345612141010104111110000000000000000", "123456"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Original(c.change);
        Context().TrnCode = c.trn;
        // Set for every row, so the authorisation check at the end of the loop shows that 90e
        // alone copies it.
        FBSET(Context().OriginalDocument, "4242");
        const Built b = Field(c.builder, 90);
        ASSERT_EQ(b.rc, 0);
        EXPECT_EQ(b.text, c.text);
        const TransactionLogRecord log = Log();
        EXPECT_EQ(F(log.referenceNsu, sizeof log.referenceNsu), c.referenceNsu);
        const TransactionLogComplement comp = Complement();
        const bool inline90 = c.builder == BuildBit90d || c.builder == BuildBit90e;
        // Digits 4 to 9 are the NSU; zeros mean no original, so no copied date is expected.
        if (std::string(c.text).substr(4, 6) != "000000") {
            EXPECT_EQ(F(comp.originalDateTime, 4), "1214");
            if (inline90) {
                EXPECT_EQ(F(comp.originalDateTime, 10), "1214101010");
                // 48 is the default code from Original(); a 90d or 90e row that changed r.code
                // would need another value here.
                EXPECT_EQ(comp.cancelledCode, 48);
            }
        }
        if (c.builder == BuildBit90c) {
            EXPECT_EQ(F(log.instalments, 2), "03");
            EXPECT_EQ(F(log.document, 6), "778899");
        }
        EXPECT_EQ(F(log.authorisation, sizeof log.authorisation), c.builder == BuildBit90e ? "4242" : "");
    }
}

TEST_F(OriginalBuilders, FieldsCopiedFromTheOriginal)
{
    struct Case {
        const char* name;
        IsoFieldBuilderFn builder;
        int bit;
        std::function<void(TransactionLogRecord&, TransactionLogComplement&)> change;
        uint8_t captureKind;
        uint16_t rc;
        const char* text;   // null: left out
    };
    const auto expiry = [](TransactionLogRecord& r, TransactionLogComplement&) { std::memcpy(r.expiry, "3012", 4); };
    // 14g sends the same stored expiry for capture kind 2 and omits it for 1. In 54b the 20 stored
    // characters follow the digits 20; in 62c the four characters 4001 follow 004.
    const Case cases[] = {
        {"14c", BuildBit14c, 14, expiry, 0, 0, "3012"},
        {"14c without expiry", BuildBit14c, 14, nullptr, 0, 0, nullptr},
        {"14g keyed", BuildBit14g, 14, expiry, 2, 0, "3012"},
        {"14g swiped", BuildBit14g, 14, expiry, 1, 0, nullptr},
        {"22c", BuildBit22c, 22, nullptr, 0, 0, "051"},
        {"42c", BuildBit42c, 42, nullptr, 0, 0, "000000000054321"},
        {"42c failed", BuildBit42c, 42, [](TransactionLogRecord& r, TransactionLogComplement&) { r.state = 5; }, 0,
         kIsoRefuseOriginalUndone, nullptr},
        {"42c undone", BuildBit42c, 42, [](TransactionLogRecord& r, TransactionLogComplement&) { r.state = 6; }, 0,
         kIsoRefuseOriginalUndone, nullptr},
        {"54b", BuildBit54b, 54,
         [](TransactionLogRecord&, TransactionLogComplement& c) {
             SetLogText(c.cashBit54, sizeof c.cashBit54, "0040000D000000002000");
         },
         0, 0, "200040000D000000002000"},
        {"54b without cash", BuildBit54b, 54, nullptr, 0, 0, nullptr},
        {"62c", BuildBit62c, 62,
         [](TransactionLogRecord&, TransactionLogComplement& c) { SetLogText(c.issuerName, 20, "4001"); }, 0, 0,
         "0044001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Original(c.change);
        Context().CaptureKind = c.captureKind;
        const Built b = Field(c.builder, c.bit);
        ASSERT_EQ(b.rc, c.rc);
        // A refused row ends here, so its null text says nothing about whether the field was left
        // out.
        if (c.rc) continue;
        EXPECT_EQ(b.present, c.text != nullptr);
        if (c.text) {
            EXPECT_EQ(b.text, c.text);
        }
    }
    // What the log records in preparation keep of them.
    Original(expiry);
    // The three builders share one Original() call, so each must keep what the earlier ones wrote
    // to the record.
    ASSERT_EQ(Field(BuildBit14c, 14).rc, 0);
    ASSERT_EQ(Field(BuildBit22c, 22).rc, 0);
    ASSERT_EQ(Field(BuildBit42c, 42).rc, 0);
    const TransactionLogRecord log = Log();
    EXPECT_EQ(F(log.expiry, 4), "3012");
    EXPECT_EQ(F(log.entryMode, 3), "051");
    EXPECT_EQ(F(log.establishment, 15), "000000000054321");
    // Taken from the original's code; this shows that one of the three builders stores it, not
    // which.
    EXPECT_EQ(Complement().cancelledCode, 48);
}

}  // namespace
