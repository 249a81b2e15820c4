// The field builders of the reversal 0420 and the same-day reversal 9300: each reads the reversal
// record and its complement in the reversal work area (a copy of the original's records with the
// reversal's own NSU) and writes what the original sent, or the reversal's own codes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "builder_fixture.h"
#include "reversals.h"

namespace {

using fbtest::Built;

// Feeds each builder a reversal through the shared work area: Fresh() stores a baseline record and
// complement there, a case may change and store them again, and Field() runs the builder and hands
// back its return code, whether the bit is present and its text. Context, work area and crypto
// entry are shared between cases, so each case has to start with Fresh().
class ReversalBuilders : public fbtest::BuilderTest {
protected:
    // A reversal of a swiped credit sale, as the reversal road leaves it in the work area.
    void Fresh()
    {
        ClearTransactionContext();
        // Together with the cleared context this drops a key set by SetCipherKey; the last part of
        // the bit 47 test relies on Fresh() alone to be without one.
        std::memset(&entry_->cryptoA, 0, sizeof entry_->cryptoA);
        TransactionLogRecord r{};
        std::memcpy(r.terminalId, "TERM0001", 8);
        // Differs from the original's NSU 000555, so a builder that takes the wrong one is
        // noticed: bit 11 expects 000777, bit 90 carries 000555.
        std::memcpy(r.nsu, "000777", 6);
        r.state = kLogStateSent;
        r.code = kLogCodeReversal;
        r.originalCode = 48;
        std::memcpy(r.originalMti, "0200", 4);
        std::memcpy(r.processingCode, "003000", 6);
        std::memcpy(r.amount, "000000012345", 12);
        std::memcpy(r.expiry, "2812", 4);
        std::memcpy(r.entryMode, "021", 3);
        FBSET(r.authorisation, "000555");  // the original's NSU
        std::memcpy(r.firstSix, "411111", 6);
        std::memcpy(r.establishment, "123456789012345", 15);
        std::memcpy(r.company, "EMP00001", 8);
        TransactionLogComplement c{};
        std::memcpy(c.originalDateTime, "0305101500", 10);
        FBSET(c.pinpadSerial, "PP123456");
        std::memcpy(c.currency, "076", 3);
        std::memcpy(c.hostAmount, "000000012345", 12);
        std::memcpy(c.bit47Sub003First, "ESPEC    ", 9);
        std::memcpy(c.bit47Sub003Second, "107      ", 9);
        // Blanks, not zero bytes, mean that no device data was kept; bit 47 then sends 020 only
        // for the keyed original.
        std::memset(c.deviceData4, ' ', sizeof c.deviceData4);
        record_ = r;
        complement_ = c;
        Store();
        // The 9300 cases set this flag, and without the reset the cases after them would still
        // build for the 9300.
        ReversalWork().sameDay = false;
    }
    // The structs are only the editable source. The work area holds their encoded form, so a
    // change reaches a builder only after this call.
    void Store()
    {
        EncodeLogRecord(record_, ReversalWork().main);
        EncodeLogComplement(complement_, ReversalWork().complement);
    }
    // Changes the reversal's records before a case.
    std::function<void()> With(const std::function<void(TransactionLogRecord&, TransactionLogComplement&)>& change)
    {
        // The change is captured by value because the argument is a temporary that is gone by the
        // time the case runs. The work is deferred since the table of cases is built before the
        // first Fresh().
        return [this, change] {
            change(record_, complement_);
            Store();
        };
    }

    TransactionLogRecord record_{};
    TransactionLogComplement complement_{};
};

struct Case {
    const char* name;
    IsoFieldBuilderFn builder;
    int bit;
    std::function<void()> setup;
    const char* text;  // null: the bit is left out
};

TEST_F(ReversalBuilders, FieldsOfTheOriginalAndTheReversalsOwnCodes)
{
    auto sameDay = [] { ReversalWork().sameDay = true; };
    // Variable-length bits are expected with their length in front: bit 32 is 06 and the six
    // digits 411111, bit 124 is 020 and the 8-character serial filled with 12 blanks. Bit 90 has
    // no length: 4 + 6 + 4 + 6 + 11 + 11 digits, with 411111 filled to 11 by zeros on the right.
    const Case cases[] = {
        {"3c 0420", BuildBit3c, 3, nullptr, "003000"},
        {"3c 9300", BuildBit3c, 3, sameDay, "293000"},
        {"4c", BuildBit4c, 4, nullptr, "000000012345"},
        {"4c purchase with cash sends the amount the original sent", BuildBit4c, 4,
         With([](auto& r, auto& c) {
             // The record's amount stays 000000012345, so the expected 000000015000 can only come
             // from the complement's hostAmount.
             std::memcpy(r.processingCode, "090000", 6);
             std::memcpy(c.hostAmount, "000000015000", 12);
         }),
         "000000015000"},
        {"11b", BuildBit11b, 11, nullptr, "000777"},
        {"14d", BuildBit14d, 14, nullptr, "2812"},
        {"14d original code 25", BuildBit14d, 14, With([](auto& r, auto&) { r.originalCode = 25; }), nullptr},
        {"14d without expiry", BuildBit14d, 14, With([](auto& r, auto&) { std::memset(r.expiry, 0, 4); }), nullptr},
        {"22d", BuildBit22d, 22, nullptr, "021"},
        {"22d empty, keyed original", BuildBit22d, 22,
         With([](auto& r, auto&) {
             // With the entry mode zeroed the builder falls back on the original code: 50 gives
             // 011, the baseline 48 in the next case gives 021.
             std::memset(r.entryMode, 0, 3);
             r.originalCode = 50;
         }),
         "011"},
        {"22d empty, swiped original", BuildBit22d, 22, With([](auto& r, auto&) { std::memset(r.entryMode, 0, 3); }),
         "021"},
        {"32b", BuildBit32b, 32, nullptr, "06411111"},
        {"39b 0420", BuildBit39b, 39, nullptr, "87"},
        {"39b 9300", BuildBit39b, 39, sameDay, "05"},
        {"39b failed original", BuildBit39b, 39, With([](auto& r, auto&) { r.state = kLogStateFailed; }), "86"},
        {"41b", BuildBit41b, 41, nullptr, "TERM0001"},
        {"42d", BuildBit42d, 42, nullptr, "123456789012345"},
        {"49b", BuildBit49b, 49, With([](auto&, auto& c) { std::memcpy(c.currency, "840", 3); }), "840"},
        {"49b unknown currency", BuildBit49b, 49, With([](auto&, auto& c) { std::memcpy(c.currency, "986", 3); }),
         "076"},
        {"54c cash of code 32", BuildBit54c, 54,
         With([](auto& r, auto& c) {
             // The kept value has 20 characters, hence the 20 in front. The next case keeps the
             // same value under code 48 and expects no bit.
             r.originalCode = 32;
             std::memcpy(c.cashBit54, "0040123D000000005000", 20);
         }),
         "200040123D000000005000"},
        {"54c other code", BuildBit54c, 54,
         With([](auto&, auto& c) { std::memcpy(c.cashBit54, "0040123D000000005000", 20); }), nullptr},
        {"62a private label", BuildBit62a, 62,
         With([](auto& r, auto& c) {
             // The plan data has 19 characters, which gives the prefix 019.
             r.originalCode = 161;
             FBSET(c.planData, "3003010200000012345");
         }),
         "0193003010200000012345"},
        {"62a other code", BuildBit62a, 62, With([](auto&, auto& c) { FBSET(c.planData, "3003"); }), nullptr},
        {"90b", BuildBit90b, 90, nullptr, "0200" "000555" "0305" "101500" "41111100000" "00000000000"},
        {"124c", BuildBit124c, 124, nullptr, "020PP123456" "            "},
    };
    for (const Case& c : cases) {
        Fresh();
        // Runs after Fresh(), which would otherwise overwrite the changed records and the sameDay
        // flag.
        if (c.setup) c.setup();
        const Built b = Field(c.builder, c.bit);
        // A bit that is left out also returns 0, so absence is told by the present flag and not by
        // the return code.
        ASSERT_EQ(b.rc, 0) << c.name;
        EXPECT_EQ(b.present, c.text != nullptr) << c.name;
        EXPECT_EQ(b.text, c.text ? c.text : "") << c.name;
    }
}

TEST_F(ReversalBuilders, Bit47CarriesTheKeptValuesTheBlockAndTheDeviceData)
{
    // Sub-field 003 holds 21 characters: C, 9 characters, a colon, P and 9 more. With its own
    // number and length it takes 27, the total in front of the plain bit 47.
    const std::string sub003 = "003021CESPEC    :P107      ";
    Fresh();
    Built b = Field(BuildBit47b, 47);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.text, "027" + sub003);

    // A keyed original without device data: 020 of blanks.
    Fresh();
    // The trailing call applies the change at once. The 020 sub-field adds 6 + 20 characters, so
    // the total goes from 27 to 53.
    With([](auto& r, auto&) { std::memcpy(r.entryMode, "011", 3); })();
    b = Field(BuildBit47b, 47);
    EXPECT_EQ(b.text, "053" + sub003 + "020020" + std::string(20, ' '));

    // Device data 4 kept: its characters from the fifth on, then its first four.
    Fresh();
    // The entry mode is still 021 here, so kept device data is enough to bring in 020 without a
    // keyed original.
    With([](auto&, auto& c) { std::memcpy(c.deviceData4, "ABCD0123456789012345", 20); })();
    b = Field(BuildBit47b, 47);
    EXPECT_EQ(b.text, "053" + sub003 + "020020" + "0123456789012345ABCD");

    // With a transaction key: 015 of the reversal's NSU and the amount the original sent, in
    // the 0420 and in the 9300.
    const char* key = "0123456789ABCDEFFEDCBA9876543210";
    char block[17] = {};
    // The expected block comes from the same function, so this checks which NSU and amount the
    // builder feeds it and where the result goes, not the cipher itself.
    ASSERT_EQ(ComputeTransactionBlock("000777", "000000012345", key, block), 1);
    Fresh();
    // Has to follow Fresh(), which drops the key. The block adds 6 + 16 characters to the 27,
    // giving 049; the 9300 sends the block alone, giving 022.
    SetCipherKey(key);
    b = Field(BuildBit47b, 47);
    EXPECT_EQ(b.text, "049" + sub003 + "015016" + block);
    b = Field(BuildBit47c, 47);
    EXPECT_EQ(b.text, std::string("022015016") + block);

    // Without a key the 9300 has no bit 47.
    Fresh();
    b = Field(BuildBit47c, 47);
    ASSERT_EQ(b.rc, 0);
    EXPECT_FALSE(b.present);
}

TEST_F(ReversalBuilders, Bit48DeclaresTheEstablishmentsProtectionForPreAuthorisationsAndAdvices)
{
    // The crypto entry's kind switches (positions 2-4) and flag switches (5-7).
    entry_->tables.crypto = static_cast<char*>(NV_MemMallocZero(kCryptoRecordWidth + 1));
    std::memset(entry_->tables.crypto, '0', kCryptoRecordWidth);
    entry_->tables.crypto[3] = '1';
    entry_->tables.crypto[7] = '1';
    entry_->tables.cryptoCount = 1;
    for (uint8_t code : {16, 17, 25, 26, 27, 48, 56}) {
        // Fresh() leaves the crypto table alone, so filling it once before the loop is enough.
        Fresh();
        With([code](auto& r, auto&) { r.originalCode = code; })();
        const Built b = Field(BuildBit48f, 48);
        ASSERT_EQ(b.rc, 0) << int(code);
        // Shorthand for this list only: 16, 17, 25, 26 and 27 expect the bit, 48 and 56 do not. It
        // says nothing about other codes below 30.
        const bool sent = code < 30;
        EXPECT_EQ(b.present, sent) << int(code);
        EXPECT_EQ(b.text, sent ? "004PA24" : "") << int(code);
    }
}

}  // namespace
