// POS message header: field-by-field parse and serialise, the checks of a request as received,
// and the NID sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pos_message.h"

namespace {

// Gives the fields values that tell them apart, so that a swapped offset shows. The two-byte
// numbers have unequal bytes, so a wrong byte order shows as well.
std::vector<uint8_t> SampleHeader()
{
    std::vector<uint8_t> h(30, 0);
    h[0] = 0x00; h[1] = 0x03;                       // 768
    h[2] = 1; h[3] = 48;
    std::memcpy(&h[4], "TERM0001", 8);
    std::memcpy(&h[12], "007", 3);
    // The highest value shows that the NID is read as unsigned.
    h[15] = 0xFF;
    h[16] = 0x34; h[17] = 0x12;                     // reference 0x1234
    h[18] = 0xAA; h[19] = 0xBB;
    std::memcpy(&h[20], "EMP00001", 8);
    h[28] = 0x10; h[29] = 0x02;                     // 528
    return h;
}

TEST(PosMessageHeader, ParsesEveryFieldLittleEndianAndWritesTheSameBytesBack)
{
    const std::vector<uint8_t> bytes = SampleHeader();
    PosMessageHeader h;
    ASSERT_TRUE(ParsePosMessageHeader(bytes.data(), bytes.size(), &h));
    EXPECT_EQ(h.interfaceVersion, 768);
    EXPECT_EQ(h.type, 1);
    EXPECT_EQ(h.transactionCode, 48);
    EXPECT_EQ(std::string(h.terminalId, 8), "TERM0001");
    EXPECT_EQ(std::string(h.terminalNumber, 3), "007");
    EXPECT_EQ(h.nid, 0xFF);
    EXPECT_EQ(h.reference, 0x1234);
    EXPECT_EQ(h.reserved[0], 0xAA);
    EXPECT_EQ(h.reserved[1], 0xBB);
    EXPECT_EQ(std::string(h.companyCode, 8), "EMP00001");
    EXPECT_EQ(h.variableLength, 528);

    // Filled with 0xEE beforehand so that a byte the serialiser does not write differs from the
    // sample, including the two reserved bytes.
    std::vector<uint8_t> out(30, 0xEE);
    SerializePosMessageHeader(h, out.data());
    EXPECT_EQ(out, bytes);
}

TEST(PosMessageHeader, RefusesFewerThanThirtyBytes)
{
    const std::vector<uint8_t> bytes = SampleHeader();
    PosMessageHeader h;
    // A known pattern in the result lets the test see that a failed parse writes nothing to it.
    std::memset(&h, 0x5A, sizeof h);
    EXPECT_FALSE(ParsePosMessageHeader(bytes.data(), 29, &h));
    EXPECT_EQ(h.type, 0x5A);  // untouched
    EXPECT_FALSE(ParsePosMessageHeader(nullptr, 30, &h));
}

TEST(PosRequestCheck, RefusesEmptyShortAndOverlongMessages)
{
    // The claimed variable length may be at most received - 30. With 40 bytes received, 10 passes
    // and 11 is refused. Below 30 bytes there is no length word to read, so the fault is the
    // header itself.
    struct Case {
        size_t received;
        uint16_t claimed;
        PosRequestFault want;
    } cases[] = {
        {0, 0, PosRequestFault::kEmpty},
        {1, 0, PosRequestFault::kShortHeader},
        {29, 0, PosRequestFault::kShortHeader},
        {30, 0, PosRequestFault::kNone},
        {30, 1, PosRequestFault::kVariableTooLong},
        {40, 10, PosRequestFault::kNone},
        {40, 11, PosRequestFault::kVariableTooLong},
        {40, 0xFFFF, PosRequestFault::kVariableTooLong},
        {2500, 2470, PosRequestFault::kNone},
    };
    for (const Case& c : cases) {
        // Holds at least one byte, so the pointer is valid even for length 0 and kEmpty comes from
        // the length. A null pointer counts as empty too, whatever length is given; the last check
        // covers that.
        std::vector<uint8_t> msg(c.received > 0 ? c.received : 1, 0);
        if (c.received >= 30) {
            msg[28] = uint8_t(c.claimed & 0xFF);
            msg[29] = uint8_t(c.claimed >> 8);
        }
        EXPECT_EQ(CheckPosRequest(msg.data(), c.received), c.want)
            << "received " << c.received << " claimed " << c.claimed;
    }
    EXPECT_EQ(CheckPosRequest(nullptr, 30), PosRequestFault::kEmpty);
}

TEST(PosMessageNid, WrapsModulo256)
{
    EXPECT_EQ(NextNid(0), 1);
    EXPECT_EQ(NextNid(41), 42);
    EXPECT_EQ(NextNid(254), 255);
    // 255 + 1 is 256, which wraps to 0, so 0 is an ordinary NID and not a mark for "none".
    EXPECT_EQ(NextNid(255), 0);
}

}  // namespace
