// Reply service fields: short and long items, token lists, the "Q018" record byte by byte, the
// "RC" record from a configuration record, and the bounds of the reply buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "aux_routines.h"
#include "service_fields.h"

namespace {

std::string Bytes(const uint8_t* p, size_t n)
{
    // Built with an explicit length, so zero bytes in a record are compared too and don't end the
    // string.
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string Le16(size_t v)
{
    // Low byte first: 301 = 0x012D becomes 2D 01.
    return std::string{char(v & 0xFF), char(v >> 8)};
}

TEST(ServiceField, ShortAndLongForms)
{
    // The 0xEE filling makes a byte written beyond the item visible.
    std::vector<uint8_t> buf(400, 0xEE);
    const std::string ten = "0123456789";
    // The short form is a length byte, the tag and the data. The length counts the tag, so ten
    // characters give 11 and take 12 bytes in all.
    ASSERT_EQ(PutServiceField(buf.data(), buf.size(), 'D', ten.data(), ten.size()), 12u);
    EXPECT_EQ(Bytes(buf.data(), 13), std::string("\x0b") + "D" + ten + "\xee");

    const std::string big(300, 'z');
    // The long form is 01, 'X', a 16-bit length, then the tag and the data. The length 301 again
    // counts the tag, and 4 + 301 = 305 bytes are written.
    ASSERT_EQ(PutServiceField(buf.data(), buf.size(), 'D', big.data(), big.size()), 305u);
    EXPECT_EQ(Bytes(buf.data(), 5), std::string("\x01X") + Le16(301) + "D");
    EXPECT_EQ(Bytes(buf.data() + 5, 300), big);

    // Tag 'X' is always long, without a second tag byte.
    ASSERT_EQ(PutServiceField(buf.data(), buf.size(), 'X', "ab", 2), 6u);
    EXPECT_EQ(Bytes(buf.data(), 6), std::string("\x01X") + Le16(2) + "ab");
    // 254 bytes is still short, 255 long.
    const std::string edge(255, 'e');
    // 254 characters and the tag make 255, the most a length byte can hold. One more needs the
    // long form: 4 + 1 + 255 = 260.
    EXPECT_EQ(PutServiceField(buf.data(), buf.size(), 'A', edge.data(), 254), 256u);
    EXPECT_EQ(buf[0], 255);
    EXPECT_EQ(PutServiceField(buf.data(), buf.size(), 'A', edge.data(), 255), 260u);
    EXPECT_EQ(buf[0], 1);
}

TEST(ServiceField, NeverWritesPastTheBuffer)
{
    uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    // The item needs 12 bytes and 11 are offered. It is refused whole: the result is 0 and the
    // first byte stays as it was.
    EXPECT_EQ(PutServiceField(buf, 11, 'D', "0123456789", 10), 0u);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(PutServiceFieldQ018Basic(buf, sizeof buf, 0, 2, "hello", 5, 0, nullptr, 0), 0u);  // needs 22
    EXPECT_EQ(buf[0], 0xEE);
    // Position 20 is beyond the 16 bytes, where an unsigned size minus position would wrap to a
    // huge remaining room.
    EXPECT_EQ(PutServiceFieldQ018Basic(buf, sizeof buf, 20, 2, nullptr, 0, 0, nullptr, 0), 0u);  // position past
}

TEST(ServiceField, TokenListsWithSeparator)
{
    std::vector<uint8_t> buf(200, 0xEE);
    const char* first = "ab@c";
    const char* second = "xyz";
    // '@' separates tokens, and each becomes an item of its own with tag 'I'. An item holding just
    // the tag '/' stands between the two lists. The result counts the 14 bytes written, not the
    // start position 3.
    const size_t n = PutServiceFieldTokens(buf.data(), buf.size(), 3, first, 4, second, 3);
    const std::string want = std::string("\x03Iab") + "\x02Ic" + "\x01/" + "\x04Ixyz";
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(Bytes(buf.data() + 3, n), want);
    EXPECT_EQ(buf[2], 0xEE);

    // Only one list: no separator; the given length bounds the reading.
    EXPECT_EQ(PutServiceFieldTokens(buf.data(), buf.size(), 0, "ab@cd@ef", 5, nullptr, 0), 8u);
    EXPECT_EQ(Bytes(buf.data(), 8), std::string("\x03Iab") + "\x03Icd");
    // A token is cut to 98 characters.
    const std::string longToken(120, 't');
    // 98 characters and the tag give the length 99, and with the length byte 100 bytes are
    // written.
    EXPECT_EQ(PutServiceFieldTokens(buf.data(), buf.size(), 0, longToken.c_str(), longToken.size(), nullptr, 0),
              100u);
    EXPECT_EQ(buf[0], 99);
}

TEST(ServiceField, Q018BasicByteByByte)
{
    std::vector<uint8_t> buf(64, 0xEE);
    // Each part has a 16-bit length and a two-letter name: 4 for "Q018", 5 for "nc2" and 9 for
    // "cchello" make 18, plus the 4 leading bytes. The digit 0 with a null text adds no second
    // group.
    ASSERT_EQ(PutServiceFieldQ018Basic(buf.data(), buf.size(), 0, 2, "hello", 5, 0, nullptr, 0), 22u);
    const std::string want = std::string("\x01X") + Le16(18) + "Q018" + Le16(3) + "nc2" + Le16(7) + "cchello";
    EXPECT_EQ(Bytes(buf.data(), 22), want);
}

TEST(ServiceField, Q018FullOrderAndLineFeeds)
{
    std::vector<uint8_t> buf(256, 0xEE);
    // A null or empty text leaves out its part, so nothing stands between "nl2" and "rlL" or after
    // "uuu". The '@' in "a@b" becomes a line feed. The seven parts take 37 bytes, which gives the
    // length 41 and a result of 45.
    const size_t n = PutServiceFieldQ018(buf.data(), buf.size(), 4, 1, "a@b", 3, "R", 1, 2, nullptr, 0, "L", 1, 3,
                                         "u", 1, "", 0);
    const std::string body = Le16(3) + "nc1" + Le16(5) + "cca\nb" + Le16(3) + "rcR" + Le16(3) + "nl2" + Le16(3) +
                             "rlL" + Le16(3) + "nu3" + Le16(3) + "uuu";
    const std::string want = std::string("\x01X") + Le16(4 + body.size()) + "Q018" + body;
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(Bytes(buf.data() + 4, n), want);
    // A digit outside 0-9 writes nothing.
    EXPECT_EQ(PutServiceFieldQ018Basic(buf.data(), buf.size(), 0, 12, nullptr, 0, 0, nullptr, 0), 0u);
}

class RcRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_.assign(600, 0);
        // Letters that change with the position, from 'C' at 28, make a copy from a wrong offset
        // show up.
        for (size_t i = 28; i < 100; ++i) config_[i] = uint8_t('A' + i % 26);
        config_[16] = 0x34;
        config_[17] = 0x12;
        config_[512] = 1;
        config_[513] = 2;
        config_[514] = 3;
        config_[515] = 4;
        config_[516] = 'x';
        config_[517] = 'y';
        config_[518] = 'z';
    }
    std::vector<uint8_t> config_;
};

TEST_F(RcRecord, FixedDayIsCopiedAndItsNextDateStored)
{
    std::memcpy(config_.data() + 88, "1231", 4);
    // One byte more than the record, to catch a write past its end.
    uint8_t out[kRcRecordSize + 1];
    out[kRcRecordSize] = 0xEE;
    size_t length = 0;
    ASSERT_EQ(FillRcRecord(config_.data(), config_.size(), out, kRcRecordSize, &length), NV_SUCCESS);
    // 2 for "RC", 72 from bytes 28 to 99, 2 from bytes 16 and 17, and 7 from bytes 512 to 518 make
    // 83.
    EXPECT_EQ(length, 83u);
    EXPECT_EQ(out[kRcRecordSize], 0xEE);
    EXPECT_EQ(Bytes(out, 2), "RC");
    // Record offsets after "RC" are configuration offsets less 28, so 60 here is byte 88.
    EXPECT_EQ(Bytes(out + 2 + 60, 4), "1231");
    // The next 31 December, today included, went into bytes 48-55 and so into the record.
    char future[9];
    ASSERT_EQ(MmddToFutureYyyymmdd(future, "1231"), NV_SUCCESS);
    // FillRcRecord changes the configuration buffer it is given. It has to store the date before
    // copying, or the record would still hold the letters from SetUp.
    EXPECT_EQ(Bytes(config_.data() + 48, 8), future);
    EXPECT_EQ(Bytes(out + 2 + 20, 8), future);
    EXPECT_EQ(Bytes(out + 2, 20), Bytes(config_.data() + 28, 20));
    EXPECT_EQ(Bytes(out + 2 + 72, 9), std::string("\x34\x12\x01\x02\x03\x04xyz"));
}

TEST_F(RcRecord, DayCountFromToday)
{
    std::memcpy(config_.data() + 88, "3\0\0\0", 4);  // then zero bytes: a number of days
    uint8_t out[kRcRecordSize];
    size_t length = 0;
    ASSERT_EQ(FillRcRecord(config_.data(), config_.size(), out, sizeof out, &length), NV_SUCCESS);
    char ddmmyy[7];
    TodayPlusDays(3, ddmmyy);
    // TodayPlusDays gives day, month, year, while the record holds month and day: "310125" becomes
    // "0131".
    const std::string mmdd = std::string(ddmmyy + 2, 2) + std::string(ddmmyy, 2);
    EXPECT_EQ(Bytes(out + 2 + 60, 4), mmdd);
}

TEST_F(RcRecord, RefusesShortBuffers)
{
    uint8_t out[kRcRecordSize];
    // Starts at 7 so that the check for 0 shows the refusal resetting it.
    size_t length = 7;
    // The last byte read is 518, so a configuration record needs at least 519 bytes.
    EXPECT_EQ(FillRcRecord(config_.data(), 518, out, sizeof out, &length), NV_EINVAL);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(FillRcRecord(config_.data(), config_.size(), out, kRcRecordSize - 1, &length), NV_EINVAL);
}

}  // namespace
