// Part formats of mailslot queues without any socket: what the builders lay out, and what the
// checkers and joiners make of the reader's records, well-formed or not.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "nv_msgqueue.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Neighbouring bytes differ by 31 modulo 256, so a generated message never opens with FF FF, which
// the legacy format takes as a continuation mark. Adding n gives messages of nearby lengths
// different contents.
Bytes Pattern(size_t n, unsigned seed = 1)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 31 + n + seed) & 0xFF);
    return v;
}

// A queue record with only what the framing operations look at.
class Parts : public ::testing::Test {
protected:
    // Starts with joining and splitting both on; a test that needs the other behaviour changes q_
    // before it calls a helper.
    void SetUp() override
    {
        std::memset(static_cast<void*>(&q_), 0, sizeof q_);
        ASSERT_EQ(GWP_Setup(&q_.gwp, GWP_MODE_FRAMED, 0), NV_OK);
        q_.maxReceive = NV_MSGQUEUE_MAX_RECEIVE;
        q_.splitSize = NV_MSGQUEUE_SPLIT_SIZE;
        q_.readerJoins = true;
        q_.writerSplits = true;
    }
    void TearDown() override { GWP_Release(&q_.gwp); }

    // The datagrams a writer sends for msg: the built output cut at the split size.
    NV_RESULT Build(bool framed, const Bytes& msg, std::vector<Bytes>* parts, int kind = NV_MSGQUEUE_KIND_DATA)
    {
        GWP_BUFFER out = {};
        NV_MSGQUEUE_CALL call = {kind};
        NV_RESULT r = framed ? NV_MsgQueueBuildFramed(&q_.gwp, &call, &out, msg.data(), msg.size())
                             : NV_MsgQueueBuildLegacy(&q_.gwp, &call, &out, msg.data(), msg.size());
        parts->clear();
        const uint8_t* p = GWP_BufferData(&out);
        size_t left = GWP_BufferDataLen(&out);
        // The builder's output already contains the part headers, so cutting it by size is enough.
        // The loop runs at least once: an empty output still yields one empty datagram, as the
        // legacyEmpty case expects. A splitSize of 0 would mean no cut.
        do {
            size_t n = (q_.splitSize && left > q_.splitSize) ? q_.splitSize : left;
            parts->emplace_back(p, p + n);
            p += n;
            left -= n;
        } while (left);
        GWP_BufferFree(&out);
        return r;
    }

    // The reader's input: one record per datagram.
    static Bytes Records(const std::vector<Bytes>& parts)
    {
        // Each datagram follows its length in four bytes, highest first: 16384 is written as 00 00
        // 40 00.
        Bytes in;
        for (const Bytes& d : parts) {
            uint32_t n = static_cast<uint32_t>(d.size());
            unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                    static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
            in.insert(in.end(), len, len + 4);
            in.insert(in.end(), d.begin(), d.end());
        }
        return in;
    }

    NV_RESULT Check(bool framed, const Bytes& in, GWP_FRAMEINFO* info)
    {
        *info = {};
        return framed ? NV_MsgQueueCheckFramed(&q_.gwp, nullptr, info, in.data(), in.size())
                      : NV_MsgQueueCheckLegacy(&q_.gwp, nullptr, info, in.data(), in.size());
    }

    // Checks and joins the records into a buffer of `size` bytes.
    NV_RESULT Join(bool framed, const Bytes& in, size_t size, Bytes* msg, size_t* msgLen, int* kind = nullptr)
    {
        // The joiner works from the info the checker fills in, so the check has to come first.
        // When it does not return NV_OK, msg, msgLen and kind are left untouched.
        GWP_FRAMEINFO info;
        NV_RESULT r = Check(framed, in, &info);
        if (r != NV_OK) return r;
        EXPECT_LE(info.frameLen, in.size());
        msg->assign(size, 0);
        GWP_BUFFER dst;
        dst.flags = 0;
        GWP_BufferInit(&dst, msg->data(), size, 0, GWP_BUFINIT_FIXED);
        // -1 lets a test tell a kind set by the joiner from one never written.
        NV_MSGQUEUE_CALL call = {-1};
        r = framed ? NV_MsgQueueJoinFramed(&q_.gwp, &call, &dst, nullptr, msgLen, &info, in.data())
                   : NV_MsgQueueJoinLegacy(&q_.gwp, &call, &dst, nullptr, msgLen, &info, in.data());
        // Cuts msg to the bytes really delivered, so its size can be compared with the message
        // length reported in msgLen.
        msg->resize(GWP_BufferDataLen(&dst));
        if (kind) *kind = call.kind;
        return r;
    }

    // The helpers pass just &q_.gwp, yet the tests steer the results through readerJoins and
    // writerSplits, so gwp has to stay embedded in this record.
    NV_MSGQUEUE q_;
};

struct SplitCase {
    const char* what;
    bool framed;
    size_t length;
    std::vector<size_t> datagrams;
    std::vector<uint8_t> kinds;  // framed: kind byte of each datagram
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name on failure instead
// of its raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.what; }


// Parts already derives from Test, so the parameter comes through WithParamInterface rather than
// TestWithParam, which would bring in a second Test base.
class PartsSplit : public Parts, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(PartsSplit, LaysOutPartsAndJoinsThemBack)
{
    const SplitCase& c = GetParam();
    Bytes msg = Pattern(c.length);
    std::vector<Bytes> parts;
    ASSERT_EQ(Build(c.framed, msg, &parts), NV_OK);
    std::vector<size_t> sizes;
    for (const Bytes& d : parts) sizes.push_back(d.size());
    EXPECT_EQ(sizes, c.datagrams);
    if (c.framed) {
        std::vector<uint8_t> kinds;
        for (const Bytes& d : parts) {
            ASSERT_GE(d.size(), 4u);
            EXPECT_EQ(d[0], 0xFE);
            EXPECT_EQ(d[1], 0xFF);
            EXPECT_EQ(d[2], 0xFD);
            kinds.push_back(d[3]);
        }
        EXPECT_EQ(kinds, c.kinds);
    } else if (parts.size() > 1) {
        // Covers every part but the last, which carries no FF FF mark.
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            EXPECT_EQ(parts[i][0], 0xFF);
            EXPECT_EQ(parts[i][1], 0xFF);
        }
        EXPECT_EQ(parts.back()[0], msg[0]);  // the last part opens with the message's first two bytes
        EXPECT_EQ(parts.back()[1], msg[1]);
    }

    // Only the last datagram completes the message.
    Bytes in = Records(parts);
    // Feeds each incomplete run of parts, from the first one alone up to all but the last.
    // Single-datagram cases skip this loop.
    for (size_t i = 1; i < parts.size(); ++i) {
        GWP_FRAMEINFO info;
        Bytes partial = Records(std::vector<Bytes>(parts.begin(), parts.begin() + static_cast<long>(i)));
        ASSERT_EQ(Check(c.framed, partial, &info), NV_EAGAIN) << i;
        EXPECT_GE(info.needed, partial.size() + 4 + q_.maxReceive);  // room for a whole datagram
    }
    Bytes got;
    size_t len = 0;
    // The 10 spare bytes show that the reported length is the message's, not the buffer's.
    ASSERT_EQ(Join(c.framed, in, c.length + 10, &got, &len), NV_OK);
    EXPECT_EQ(len, c.length);
    EXPECT_TRUE(got == msg);
}

// A framed part spends 4 bytes on its header, so 40000 bytes split into 16380 + 16380 + 7240, the
// last sent as 7244. A legacy continuation spends 2 on FF FF, and the message's own first two
// bytes move to the last part: 2 + 16382 + 16382 + 7234 = 40000, with a last part of 7236. The
// neighbouring lengths sit on the edges: 16380 framed and 16384 legacy still fit one datagram.
INSTANTIATE_TEST_SUITE_P(
    Formats, PartsSplit,
    ::testing::Values(SplitCase{"framed40000", true, 40000, {16384, 16384, 7244}, {0xFB, 0xFB, 0xFA}},
                      SplitCase{"framed16384", true, 16384, {16384, 8}, {0xFB, 0xFA}},
                      SplitCase{"framed16380", true, 16380, {16384}, {0xFA}},
                      SplitCase{"framedEmpty", true, 0, {4}, {0xFA}},
                      SplitCase{"legacy40000", false, 40000, {16384, 16384, 7236}, {}},
                      SplitCase{"legacy16384", false, 16384, {16384}, {}},
                      SplitCase{"legacy16385", false, 16385, {16384, 3}, {}},
                      SplitCase{"legacyOneByte", false, 1, {1}, {}},
                      SplitCase{"legacyEmpty", false, 0, {0}, {}}),
    [](const ::testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.what); });

// With splitting off, a legacy message must fit one datagram, so 16384 is the longest accepted and
// 16385 is refused.
TEST_F(Parts, LegacyWithoutSplitOptionRefusesLongMessage)
{
    q_.writerSplits = false;
    std::vector<Bytes> parts;
    EXPECT_EQ(Build(false, Pattern(16385), &parts), GWP_ETOOBIG);
    EXPECT_EQ(Build(false, Pattern(16384), &parts), NV_OK);
}

// 20000 bytes make two framed parts, so the test sees the continuation kind on the first and the
// control kind on the last.
TEST_F(Parts, ControlKindsMarkTheLastPart)
{
    struct {
        int kind;
        uint8_t last;
    } cases[] = {{NV_MSGQUEUE_KIND_REQUEST, 0xFC}, {NV_MSGQUEUE_KIND_ANSWER, 0xFD}};
    for (const auto& c : cases) {
        std::vector<Bytes> parts;
        ASSERT_EQ(Build(true, Pattern(20000), &parts, c.kind), NV_OK);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0][3], 0xFB);
        EXPECT_EQ(parts[1][3], c.last);
        // A control part after a continuation part completes a control message; its payload is
        // not handed to the reader.
        Bytes got;
        // Both start with values the joiner must replace. The 100-byte buffer is far smaller than
        // the payload, yet the join returns NV_OK, because nothing is copied and so nothing is
        // truncated.
        size_t len = 99;
        int kind = -1;
        ASSERT_EQ(Join(true, Records(parts), 100, &got, &len, &kind), NV_OK);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(len, 0u);
        EXPECT_TRUE(got.empty());
    }
}

// The 20000-byte buffer ends inside the second part, so the copy has to cross a part boundary
// before it is cut. The reported length stays the full 40000, which tells a caller how much room
// was needed.
TEST_F(Parts, JoinIntoSmallBufferFillsItAndSaysTruncated)
{
    for (bool framed : {true, false}) {
        Bytes msg = Pattern(40000);
        std::vector<Bytes> parts;
        ASSERT_EQ(Build(framed, msg, &parts), NV_OK);
        Bytes got;
        size_t len = 0;
        EXPECT_EQ(Join(framed, Records(parts), 20000, &got, &len), GWP_ETRUNCATED);
        EXPECT_EQ(len, 40000u);
        ASSERT_EQ(got.size(), 20000u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), msg.begin()));
    }
}

// FF FF is the legacy format's only continuation mark, so a joining reader cannot tell this
// complete message from the first part of a longer one.
TEST_F(Parts, LegacyMessageOpeningWithContinuationBytesWaitsForMore)
{
    Bytes msg = {0xFF, 0xFF, 'a', 'b'};
    GWP_FRAMEINFO info;
    EXPECT_EQ(Check(false, Records({msg}), &info), NV_EAGAIN);
    // A reader that does not join takes it as it is.
    q_.readerJoins = false;
    Bytes got;
    size_t len = 0;
    ASSERT_EQ(Join(false, Records({msg}), 10, &got, &len), NV_OK);
    EXPECT_TRUE(got == msg);
}

TEST_F(Parts, MalformedRecordSequencesAreRefused)
{
    // good is a complete message and more a valid continuation, so in the cases that start with
    // more the fault lies in the record after it. good alone is checked at the end, to show that
    // the shared header bytes are not what gets refused.
    const Bytes good = {0xFE, 0xFF, 0xFD, 0xFA, 'x'};
    const Bytes more = {0xFE, 0xFF, 0xFD, 0xFB, 'y'};
    struct {
        const char* what;
        bool framed;
        Bytes in;
    } cases[] = {
        {"framed part shorter than its header", true, Records({{0xFE, 0xFF, 0xFD}})},
        {"framed part without FE FF FD", true, Records({{0xFE, 0xFF, 0xFC, 0xFA, 'x'}})},
        {"framed unknown kind", true, Records({{0xFE, 0xFF, 0xFD, 0xF9}})},
        {"framed unknown kind after a continuation", true, Records({more, {0xFE, 0xFF, 0xFD, 0x00}})},
        {"framed plain data after a continuation", true, Records({more, {'p', 'l', 'a', 'i', 'n'}})},
        {"record length cut", true, Bytes{0, 0, 0}},
        {"record running past the data", true, Bytes{0, 0, 0, 9, 0xFE, 0xFF, 0xFD, 0xFA}},
        {"record over the largest datagram", false, Records({Pattern(16385)})},
        {"legacy last part shorter than two bytes", false, Records({{0xFF, 0xFF, 'a'}, {'b'}})},
        {"legacy record running past the data", false, Bytes{0, 0, 1, 0, 'a'}},
    };
    for (const auto& c : cases) {
        GWP_FRAMEINFO info;
        EXPECT_EQ(Check(c.framed, c.in, &info), NV_EBADMSG) << c.what;
    }
    GWP_FRAMEINFO info;
    EXPECT_EQ(Check(true, Records({good}), &info), NV_OK);
}

// Each continuation carries 16384 - 4 = 16380 bytes. Two make 32760, within the 40000 allowed, so
// the checker waits; three make 49140 and are refused although no last part has come. Without that
// limit a reader could be kept collecting for ever.
TEST_F(Parts, EndlessContinuationPartsStopAtTheLargestMessage)
{
    q_.gwp.maxPayload = 40000;
    Bytes more(16384, 0x11);
    more[0] = 0xFE;
    more[1] = 0xFF;
    more[2] = 0xFD;
    more[3] = 0xFB;
    GWP_FRAMEINFO info;
    EXPECT_EQ(Check(true, Records({more, more}), &info), NV_EAGAIN);
    EXPECT_EQ(Check(true, Records({more, more, more}), &info), NV_EBADMSG);
    // The writer refuses what the reader would refuse.
    std::vector<Bytes> parts;
    // One byte above maxPayload is enough for the builder to refuse.
    EXPECT_EQ(Build(true, Pattern(40001), &parts), GWP_ETOOBIG);
}

}  // namespace
