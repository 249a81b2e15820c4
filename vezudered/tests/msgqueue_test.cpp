// Message queues over the platform's mailslots and pipes: names, roles, the datagrams that leave
// a writer, joining, control messages, size refusals, the recovery paths of bad input and
// failed writes, and the wake.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <ctime>

#include "trace_capture.h"
#include "msgqueue_test_util.h"
#include "nv_wait.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The sums rest on mailslot 1, join 2, split 4 and framed 64. In the legacy pairs below the
// reader's side takes join and the writer's side takes split, while a framed queue is created and
// opened with the same 65.
constexpr unsigned kFramed = NV_MSGQUEUE_MAILSLOT | NV_MSGQUEUE_FRAMED;  // 65
constexpr unsigned kLegacyCreate = NV_MSGQUEUE_MAILSLOT | NV_MSGQUEUE_JOIN;  // 3
constexpr unsigned kLegacyOpen = NV_MSGQUEUE_MAILSLOT | NV_MSGQUEUE_SPLIT;   // 5
constexpr unsigned kLegacyBoth = kLegacyCreate | kLegacyOpen;               // 7

// Searches the captured traces of the queue's own context for a piece of text. An empty `words` is
// found in every text, so `Reported(cap, "")` asks whether the queue traced anything at all.
bool Reported(const TraceCapture& cap, const char* words)
{
    for (const CapturedMsg& m : cap.msgs)
        if (m.context == "vezudered/msgqueue" && m.text.find(words) != std::string::npos) return true;
    return false;
}

// A framed-format datagram: FE FF FD, the kind, the bytes.
Bytes Part(uint8_t kind, const Bytes& bytes)
{
    // The four header bytes count towards the datagram's size: 124 payload bytes make a datagram
    // of 128, 40 make one of 44. The joining tests below choose their payload lengths with this in
    // mind.
    Bytes d(4 + bytes.size());
    d[0] = 0xFE;
    d[1] = 0xFF;
    d[2] = 0xFD;
    d[3] = kind;
    std::copy(bytes.begin(), bytes.end(), d.begin() + 4);
    return d;
}

// Writes the datagrams from a process of its own (a sender of its own to the reader); true when
// all went out.
bool SendFromAnotherProcess(const char* name, const std::vector<Bytes>& datagrams)
{
    // The exit code tells a failed open (1) from a short or failed write (2), but the caller only
    // learns whether it was 0. Waiting for the child means the datagrams are already queued at the
    // reader when this returns, so the caller's own writes come behind them.
    Child child([&] {
        NV_MAILSLOT ms;
        if (NV_MailslotOpen(&ms, name, 0) != 0) return 1;
        for (const Bytes& d : datagrams)
            if (NV_MailslotWrite(&ms, d.data(), d.size()) != static_cast<ssize_t>(d.size())) return 2;
        NV_MailslotClose(&ms);
        return 0;
    });
    return child.Wait() == 0;
}

// ---- names and roles -------------------------------------------------------------------------

TEST_F(MsgQueueTest, NamesBecomeSystemNames)
{
    // The two names differ in their slashes on purpose: both kinds end up as a backslash in a
    // mailslot name and as a colon behind the pipe's prefix.
    NV_MSGQUEUE* ms = Create("Tarvo/queues/pdvrd.5", kFramed);
    NV_MSGQUEUE* pipe = Create("Tarvo\\queues/pdvrd.5", 0);
    ASSERT_TRUE(ms && pipe);
    EXPECT_STREQ(ms->name, "\\\\.\\mailslot\\Tarvo\\queues\\pdvrd.5");
    EXPECT_STREQ(pipe->name, "\\\\.\\pipe\\norvalesystems:Tarvo:queues:pdvrd.5");
}

TEST_F(MsgQueueTest, BadNamesAreRefused)
{
    // "\\.\mailslot\" is 13 characters: 51 more make the longest system name.
    std::string longest(51, 'n');
    // Both limits come to a system name of 64 characters: 13 + 51 for a mailslot and 24 + 40 for a
    // pipe. The cases with one character more, 52 and 41, have to fail, and the exact lengths have
    // to pass.
    struct {
        std::string name;
        unsigned flags;
        NV_RESULT want;
    } cases[] = {
        {"Tarvo/queues/a?b", kFramed, NV_EINVAL},  {"a<b", kFramed, NV_EINVAL}, {"a>b", kFramed, NV_EINVAL},
        {"a\"b", kFramed, NV_EINVAL},              {"a:b", kFramed, NV_EINVAL}, {"a|b", kFramed, NV_EINVAL},
        {"a*b", 0, NV_EINVAL},                     {longest + "x", kFramed, NV_EINVAL},
        {std::string(41, 'p'), 0, NV_EINVAL},  // "\\.\pipe\norvalesystems:" is 24 characters
        {"", kFramed, NV_EINVAL},                  {"a\tb", kFramed, NV_EINVAL},
        {longest, kFramed, NV_OK},                 {std::string(40, 'p'), 0, NV_OK},
    };
    for (const auto& c : cases) {
        // Create runs before open, and its queue is closed again at once. A valid name therefore
        // has no reader by the time it is opened, which is why the open is expected to give
        // NV_ENOENT.
        for (bool create : {true, false}) {
            // The handle starts as a non-null dummy, so that the null check further down proves
            // that the failing call itself cleared it.
            NV_MSGQUEUE* q = reinterpret_cast<NV_MSGQUEUE*>(1);
            NV_RESULT r = create ? NV_MsgQueueCreate(&q, c.name.c_str(), c.flags)
                                 : NV_MsgQueueOpen(&q, c.name.c_str(), c.flags);
            if (c.want == NV_OK && !create) {
                EXPECT_EQ(r, NV_ENOENT) << c.name;  // valid, but nobody reads it
            } else {
                EXPECT_EQ(r, c.want) << c.name << (create ? " create" : " open");
            }
            if (r == NV_OK) {
                EXPECT_EQ(NV_MsgQueueClose(&q), NV_OK);
            } else {
                EXPECT_EQ(q, nullptr);
            }
        }
    }
    NV_MSGQUEUE* q = nullptr;
    // A null name has to be answered like a malformed one, not read.
    EXPECT_EQ(NV_MsgQueueCreate(&q, nullptr, kFramed), NV_EINVAL);
}

TEST_F(MsgQueueTest, EachSideDoesOnlyItsOwnPart)
{
    NV_MSGQUEUE* rd = Create("roles", kFramed);
    NV_MSGQUEUE* wr = Open("roles", kFramed);
    ASSERT_TRUE(rd && wr);
    char buf[8];
    // A value other than 0, so that the check after the refused read shows that the read set the
    // length itself.
    size_t len = 7;
    // Both handles are valid here; only the role is wrong. Writing and control on the created side
    // and reading on the opened side give NV_EOPNOTSUPP, whereas the wake on the opened side gives
    // NV_ENOSYS.
    EXPECT_EQ(NV_MsgQueueWrite(&rd, "x", 1), NV_EOPNOTSUPP);
    EXPECT_EQ(NV_MsgQueueControl(&rd, nullptr, 0, 4096), NV_EOPNOTSUPP);
    EXPECT_EQ(NV_MsgQueueRead(&wr, buf, sizeof buf, &len), NV_EOPNOTSUPP);
    EXPECT_EQ(len, 0u);
    // A wake is for readers only, and leaves the writer usable.
    EXPECT_EQ(NV_MsgQueueWake(&wr), NV_ENOSYS);
    EXPECT_EQ(NV_MsgQueueWrite(&wr, "x", 1), NV_OK);
    EXPECT_EQ(NV_MsgQueueRead(&rd, buf, sizeof buf, &len), NV_OK);
    EXPECT_EQ(len, 1u);
}

TEST_F(MsgQueueTest, NameHeldByLiveReaderIsRefused)
{
    // The handle is not kept in a variable, but the queue has to be still open at the second
    // create, otherwise the name would be free again and the create would succeed.
    ASSERT_NE(Create("held", kFramed), nullptr);
    NV_MSGQUEUE* q = reinterpret_cast<NV_MSGQUEUE*>(1);
    EXPECT_EQ(NV_MsgQueueCreate(&q, "held", kFramed), NV_EADDRINUSE);
    EXPECT_EQ(q, nullptr);
}

// ---- what leaves the writer ------------------------------------------------------------------

struct WireCase {
    const char* what;
    unsigned openFlags;
    // The size of each datagram, header included, that a message of 40000 bytes is expected to
    // leave in, in the order of sending.
    std::vector<size_t> datagrams;
};
// GoogleTest finds this overload by its name and prints the case by its label; without it a
// failure would show the struct as raw bytes.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.what; }


class MsgQueueWire : public MsgQueueTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(MsgQueueWire, LongMessageLeavesInPartsOfTheSplitSize)
{
    const WireCase& c = GetParam();
    // A bare mailslot stands where the queue's reader would be, so the datagrams are seen as they
    // were sent, before anything joins them or strips their headers.
    NV_MAILSLOT* raw = Raw("wire", true, 65536);
    NV_MSGQUEUE* wr = Open("wire", c.openFlags);
    ASSERT_NE(wr, nullptr);
    Bytes msg = Pattern(40000);
    ASSERT_EQ(NV_MsgQueueWrite(&wr, msg.data(), msg.size()), NV_OK);
    std::vector<Bytes> parts;
    // Framed parts hold 16384 - 4 = 16380 message bytes, so 40000 - 2 * 16380 = 7240 are left,
    // plus 4 of header: 7244. Legacy continuations spend 2 bytes on FF FF and hold 16382, so 40000
    // - 2 * 16382 = 7236 are left, sent without a header.
    for (size_t i = 0; i < c.datagrams.size(); ++i) {
        Bytes d;
        ASSERT_EQ(TakeDatagram(raw, &d), 0);
        EXPECT_EQ(d.size(), c.datagrams[i]) << i;
        parts.push_back(d);
    }
    EXPECT_EQ(NV_MailslotNextSize(raw), -EAGAIN);  // nothing more
    if (c.openFlags & NV_MSGQUEUE_FRAMED) {
        // Kind FB says that more parts follow, and FA marks the last one. A message that fits one
        // datagram is sent as a single FA part.
        EXPECT_EQ(parts[0][3], 0xFB);
        EXPECT_EQ(parts[1][3], 0xFB);
        EXPECT_EQ(parts[2][3], 0xFA);
    } else {
        // The legacy last part opens with the first two bytes of the whole message, not with the
        // bytes that follow the second part: FF FF took their place at the front, and the last
        // part brings them back.
        EXPECT_EQ(parts[2][0], msg[0]);
        EXPECT_EQ(parts[2][1], msg[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, MsgQueueWire,
                         ::testing::Values(WireCase{"framed", kFramed, {16384, 16384, 7244}},
                                           WireCase{"legacy", kLegacyOpen, {16384, 16384, 7236}}),
                         [](const ::testing::TestParamInfo<WireCase>& i) { return std::string(i.param.what); });

struct RoundTripCase {
    const char* what;
    unsigned createFlags;
    unsigned openFlags;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.what; }


class MsgQueueRoundTrip : public MsgQueueTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(MsgQueueRoundTrip, MessagesArriveWholeAndInOrder)
{
    const RoundTripCase& c = GetParam();
    NV_MSGQUEUE* rd = Create("Tarvo/queues/rt", c.createFlags);
    NV_MSGQUEUE* wr = Open("Tarvo/queues/rt", c.openFlags);
    ASSERT_TRUE(rd && wr);
    // The sizes lie around the limits of one datagram: 16380 is the most a framed one carries,
    // 16384 the most a legacy one carries, and 16385 needs parts in both formats. 40000 needs
    // three parts, and 0 checks that an empty message still arrives as a message.
    const size_t sizes[] = {40000, 0, 1, 16380, 16384, 16385, 2500};
    // The writing goes on in a process of its own while this one reads, so the seven messages need
    // not fit into the system's buffers at once. The child uses the handle opened before it
    // started; exit code 10 + i names the message that failed.
    Child writer([&] {
        for (size_t i = 0; i < std::size(sizes); ++i) {
            // The index is the seed of the pattern, so that the content tells the messages apart
            // as well as their sizes. The reading loop builds the same patterns again to compare.
            Bytes m = Pattern(sizes[i], static_cast<unsigned>(i));
            if (NV_MsgQueueWrite(&wr, m.data(), m.size()) != NV_OK) return 10 + static_cast<int>(i);
        }
        return 0;
    });
    for (size_t i = 0; i < std::size(sizes); ++i) {
        Bytes got;
        ASSERT_EQ(ReadMessage(rd, &got, 50000), NV_OK) << i;
        EXPECT_TRUE(got == Pattern(sizes[i], static_cast<unsigned>(i))) << "message " << i << " of " << sizes[i];
    }
    EXPECT_EQ(writer.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MsgQueueRoundTrip,
                         ::testing::Values(RoundTripCase{"framed", kFramed, kFramed},
                                           RoundTripCase{"legacy", kLegacyCreate, kLegacyOpen},
                                           RoundTripCase{"legacyBoth", kLegacyBoth, kLegacyBoth},
                                           RoundTripCase{"pipe", 0, 0}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& i) { return std::string(i.param.what); });

TEST_F(MsgQueueTest, LegacyWriterWithoutSplitOptionRefusesLongMessage)
{
    NV_MSGQUEUE* rd = Create("nosplit", kLegacyCreate);
    NV_MSGQUEUE* wr = Open("nosplit", NV_MSGQUEUE_MAILSLOT);
    ASSERT_TRUE(rd && wr);
    Bytes msg = Pattern(16385);
    // With no split option and no header the limit is the datagram itself: 16385 bytes are one too
    // many, and the 16384 of the next write just fit.
    EXPECT_EQ(NV_MsgQueueWrite(&wr, msg.data(), msg.size()), GWP_ETOOBIG);
    EXPECT_EQ(NV_MsgQueueWrite(&wr, msg.data(), 16384), NV_OK);
    Bytes got;
    ASSERT_EQ(ReadMessage(rd, &got, 20000), NV_OK);
    EXPECT_EQ(got.size(), 16384u);  // the refused message left nothing behind
}

// ---- control messages ------------------------------------------------------------------------

TEST_F(MsgQueueTest, ControlMessages)
{
    NV_MSGQUEUE* rd = Create("ctl", kFramed);
    NV_MSGQUEUE* wr = Open("ctl", kFramed);
    ASSERT_TRUE(rd && wr);
    // An unknown control type is refused as an argument error. The role is right here, so this
    // differs from the NV_EOPNOTSUPP that a reader's handle gets.
    EXPECT_EQ(NV_MsgQueueControl(&wr, nullptr, 0, 1234), NV_EINVAL);
    ASSERT_EQ(NV_MsgQueueControl(&wr, nullptr, 0, NV_MSGQUEUE_CONTROL_ANSWER), NV_OK);
    ASSERT_EQ(NV_MsgQueueWrite(&wr, "first", 5), NV_OK);
    // 20000 bytes leave as 16380 and 3620, so the control mark has to survive the joining of
    // parts.
    Bytes ctl = Pattern(20000);  // a control message of two parts
    ASSERT_EQ(NV_MsgQueueControl(&wr, ctl.data(), ctl.size(), NV_MSGQUEUE_CONTROL_REQUEST), NV_OK);
    ASSERT_EQ(NV_MsgQueueControl(&wr, nullptr, 0, NV_MSGQUEUE_CONTROL_ANSWER), NV_OK);
    ASSERT_EQ(NV_MsgQueueWrite(&wr, "second", 6), NV_OK);

    Bytes got;
    EXPECT_EQ(ReadMessage(rd, &got, 100), NV_OK);  // 8192 is never delivered
    EXPECT_EQ(std::string(got.begin(), got.end()), "first");
    // A request ends the read with a code of its own. Its 20000 bytes are not handed over and do
    // not count against the 100-byte buffer: the result is not NV_EMSGSIZE, and the length is 0.
    EXPECT_EQ(ReadMessage(rd, &got, 100), NV_NEGREQUEST);
    EXPECT_EQ(got.size(), 0u);
    // The answer sent between the request and this message is skipped within the same read, so the
    // caller gets no empty result for it.
    EXPECT_EQ(ReadMessage(rd, &got, 100), NV_OK);
    EXPECT_EQ(std::string(got.begin(), got.end()), "second");
}

TEST_F(MsgQueueTest, ControlNeedsTheFramedFormat)
{
    NV_MSGQUEUE* rd = Create("ctl-legacy", kLegacyCreate);
    NV_MSGQUEUE* wr = Open("ctl-legacy", kLegacyOpen);
    ASSERT_TRUE(rd && wr);
    // The handle is a writer's, so its role is right; it is the format that cannot carry control
    // messages. Hence NV_ENOSYS, for the legacy mailslot as well as for the pipe below.
    EXPECT_EQ(NV_MsgQueueControl(&wr, nullptr, 0, NV_MSGQUEUE_CONTROL_REQUEST), NV_ENOSYS);
    NV_MSGQUEUE* prd = Create("ctl-pipe", 0);
    NV_MSGQUEUE* pwr = Open("ctl-pipe", 0);
    ASSERT_TRUE(prd && pwr);
    EXPECT_EQ(NV_MsgQueueControl(&pwr, nullptr, 0, NV_MSGQUEUE_CONTROL_ANSWER), NV_ENOSYS);
}

// ---- sizes -----------------------------------------------------------------------------------

TEST_F(MsgQueueTest, MessageLongerThanBufferGives90AndNextReadGetsNextMessage)
{
    // Bit 4 takes the keeping of bit 5 away from a pipe: the rest is lost as on the others.
    for (unsigned flags : {kFramed, kLegacyBoth, 0u, unsigned(NV_MSGQUEUE_PIPE_KEEP | NV_MSGQUEUE_PIPE_NOKEEP)}) {
        // The flags are part of the name, so each round works on a queue of its own and cannot
        // read what an earlier round left.
        std::string name = "small." + std::to_string(flags);
        NV_MSGQUEUE* rd = Create(name.c_str(), flags);
        NV_MSGQUEUE* wr = Open(name.c_str(), flags);
        ASSERT_TRUE(rd && wr);
        Bytes big = Pattern(30000), next = Pattern(10, 7);
        // Both messages are written before the first read, so the short one is already waiting
        // behind the rest of the long one when that rest is dropped.
        ASSERT_EQ(NV_MsgQueueWrite(&wr, big.data(), big.size()), NV_OK);
        ASSERT_EQ(NV_MsgQueueWrite(&wr, next.data(), next.size()), NV_OK);
        Bytes got;
        // The first 100 bytes are delivered along with the error and the other 29900 are gone. If
        // any of them stayed, the next read would return them instead of `next`.
        ASSERT_EQ(ReadMessage(rd, &got, 100), NV_EMSGSIZE) << flags;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
        EXPECT_EQ(got.size(), 100u);
        ASSERT_EQ(ReadMessage(rd, &got, 100), NV_OK) << flags;
        EXPECT_TRUE(got == next) << flags;
    }
}

TEST_F(MsgQueueTest, PipeKeepsWhatDidNotFitForTheNextReads)
{
    // Only the reader asks for keeping; the writer opens the pipe with no flags. What happens to
    // the rest of a message is decided on the reading side.
    NV_MSGQUEUE* rd = Create("keep", NV_MSGQUEUE_PIPE_KEEP);
    NV_MSGQUEUE* wr = Open("keep", 0);
    ASSERT_TRUE(rd && wr);
    Bytes big = Pattern(5000), next = Pattern(10, 7);
    ASSERT_EQ(NV_MsgQueueWrite(&wr, big.data(), big.size()), NV_OK);
    ASSERT_EQ(NV_MsgQueueWrite(&wr, next.data(), next.size()), NV_OK);
    Bytes all, got;
    // 5000 bytes through a buffer of 2000 come as 2000, 2000 and 1000. NV_EMSGSIZE means that more
    // of the same message follows, and NV_OK marks its end, so a caller can put the pieces
    // together without knowing the length beforehand.
    EXPECT_EQ(ReadMessage(rd, &got, 2000), NV_EMSGSIZE);
    all.insert(all.end(), got.begin(), got.end());
    EXPECT_EQ(ReadMessage(rd, &got, 2000), NV_EMSGSIZE);
    all.insert(all.end(), got.begin(), got.end());
    EXPECT_EQ(ReadMessage(rd, &got, 2000), NV_OK);
    all.insert(all.end(), got.begin(), got.end());
    EXPECT_TRUE(all == big);
    EXPECT_EQ(ReadMessage(rd, &got, 2000), NV_OK);
    EXPECT_TRUE(got == next);
}

TEST_F(MsgQueueTest, PipeCarriesMessagesLongerThanOneRecord)
{
    NV_MSGQUEUE* rd = Create("pipe-big", 0);
    NV_MSGQUEUE* wr = Open("pipe-big", 0);
    ASSERT_TRUE(rd && wr);
    Bytes big = Pattern(300000);
    // The child writes while this process reads, so the write does not depend on the pipe taking
    // all 300000 bytes at once.
    Child writer([&] { return NV_MsgQueueWrite(&wr, big.data(), big.size()) == NV_OK ? 0 : 1; });
    Bytes got;
    // The buffer is exactly as long as the message: a full buffer alone must not be taken for one
    // that was too small.
    ASSERT_EQ(ReadMessage(rd, &got, big.size()), NV_OK);
    EXPECT_TRUE(got == big);
    EXPECT_EQ(writer.Wait(), 0);
}

TEST_F(MsgQueueTest, PipeReaderTakesTheNextClientAfterOneLeaves)
{
    NV_MSGQUEUE* rd = Create("pipe-next", 0);
    NV_MSGQUEUE* first = Open("pipe-next", 0);
    ASSERT_TRUE(rd && first);
    ASSERT_EQ(NV_MsgQueueWrite(&first, "one", 3), NV_OK);
    Bytes got;
    ASSERT_EQ(ReadMessage(rd, &got, 10), NV_OK);
    // The first client is gone before the second opens. Nothing tells the reader to change over;
    // the next read has to find the new client by itself.
    Close(first);
    NV_MSGQUEUE* second = Open("pipe-next", 0);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(NV_MsgQueueWrite(&second, "two", 3), NV_OK);
    ASSERT_EQ(ReadMessage(rd, &got, 10), NV_OK);
    EXPECT_EQ(std::string(got.begin(), got.end()), "two");
}

// ---- bad input -------------------------------------------------------------------------------

TEST_F(MsgQueueTest, MalformedDatagramIsDiscardedAndNextMessageArrives)
{
    // Each framed case breaks one rule of the header: the opening bytes, the kind, or the least
    // length. The legacy case leaves `junk` empty because its two datagrams are written out
    // further down.
    struct {
        const char* what;
        unsigned flags;
        Bytes junk;
    } cases[] = {
        {"no part header", kFramed, {'j', 'u', 'n', 'k'}},
        {"unknown kind", kFramed, {0xFE, 0xFF, 0xFD, 0x01, 'x'}},
        {"too short", kFramed, {0xFE}},
        {"legacy cut last part", kLegacyBoth, {}},  // FF FF part, then a 1-byte part
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string name = "bad." + std::to_string(n++);
        NV_MSGQUEUE* rd = Create(name.c_str(), c.flags);
        NV_MSGQUEUE* wr = Open(name.c_str(), c.flags);
        ASSERT_TRUE(rd && wr);
        NV_MAILSLOT* raw = Raw(name.c_str(), false, 0);
        if (c.flags == kFramed) {
            // The bad datagram comes after the first part of a message.
            Bytes part = {0xFE, 0xFF, 0xFD, 0xFB, 'a'};
            // A message is already being joined when the bad datagram arrives, so the reader has
            // to give up the part it holds too. Otherwise the 'a' would end up in front of the
            // next message.
            ASSERT_EQ(NV_MailslotWrite(raw, part.data(), part.size()), static_cast<ssize_t>(part.size()));
            ASSERT_EQ(NV_MailslotWrite(raw, c.junk.data(), c.junk.size()), static_cast<ssize_t>(c.junk.size()));
        } else {
            // The literal is split because a hex escape takes every hex digit that follows: in one
            // piece, the a and b would become part of the second escape. The single byte sent next
            // is too short for a last part, which has to bring back two bytes.
            ASSERT_EQ(NV_MailslotWrite(raw, "\xFF\xFF" "ab", 4), 4);
            ASSERT_EQ(NV_MailslotWrite(raw, "c", 1), 1);
        }
        // 20000 bytes need two parts in either format, so the message arrives only if joining
        // starts afresh after the bad input.
        Bytes next = Pattern(20000, 3);
        ASSERT_EQ(NV_MsgQueueWrite(&wr, next.data(), next.size()), NV_OK);
        TraceCapture cap;
        Bytes got;
        // The bad input costs exactly one read: it returns NV_EBADMSG, and the read after it
        // already gets the good message.
        EXPECT_EQ(ReadMessage(rd, &got, 30000), NV_EBADMSG) << c.what;
        EXPECT_TRUE(Reported(cap, "malformed")) << c.what;
        ASSERT_EQ(ReadMessage(rd, &got, 30000), NV_OK) << c.what;
        EXPECT_TRUE(got == next) << c.what;
    }
}

// Unfinished multi-part messages are joined per sender and never glued onto another message.
TEST_F(MsgQueueTest, PartsAreJoinedPerSenderAndAnUnfinishedJoinPoisonsNothing)
{
    // Split sizes come from halving 16384, so full parts of 128 or 256 bytes are possible but 44
    // and 200 are not. A continuation of such a size is reported, and what belongs to it must not
    // be delivered.
    const Bytes forty(40, 0x41);
    const Bytes whole = Part(0xFB, Bytes(124, 'p'));  // a whole part of split size 128
    // The last part of a message whose earlier parts were dropped: alone it would pass for a
    // whole message (here the 30 bytes of a request of its own).
    const Bytes tail = Part(0xFA, Pattern(30, 9));
    // 100 parts of 44 bytes and one last part. The reader has to go on discarding up to the last
    // part, not just drop the first datagram it dislikes.
    std::vector<Bytes> hundred(100, Part(0xFB, forty));
    hundred.push_back(tail);
    struct Case {
        const char* what;
        // Datagrams that another process sends before anything else. They are all written before
        // the reader starts, so a case can list only a few.
        std::vector<Bytes> otherBefore;  // from another process first
        std::vector<Bytes> ownBefore;    // from the writer's own process first
        // Null where nothing is wrong: a full-sized first part of another sender is simply held,
        // waiting for parts that do not come.
        const char* reported;            // words of the report, or null
    } cases[] = {
        {"another sender's part of 40 bytes", {Part(0xFB, forty)}, {}, "continuation part of 44 bytes"},
        {"another sender's part of 40 bytes and its last part", {Part(0xFB, forty), tail}, {},
         "continuation part of 44 bytes"},
        {"another sender's whole part", {whole}, {}, nullptr},
        {"own part of 40 bytes and its last part", {}, {Part(0xFB, forty), tail}, "continuation part of 44 bytes"},
        {"100 own parts of 40 bytes and their last part", {}, hundred, "continuation part of 44 bytes"},
        {"own parts of 200, 200 and 34 bytes", {}, {Part(0xFB, Bytes(196, 'r')), Part(0xFB, Bytes(196, 's')), tail},
         "continuation part of 200 bytes"},
        {"own whole part, a part of 200 bytes and the last part", {}, {whole, Part(0xFB, Bytes(196, 'r')), tail},
         "a part of another size followed"},
        {"own whole part, then a longer message", {}, {whole}, "a message of its own followed"},
        {"own parts of changing size", {}, {Part(0xFB, Bytes(252, 'q')), whole}, "a part of another size followed"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "join." + std::to_string(n++);
        NV_MSGQUEUE* rd = Create(name.c_str(), kFramed);
        NV_MSGQUEUE* wr = Open(name.c_str(), kFramed);
        ASSERT_TRUE(rd && wr);
        if (!c.otherBefore.empty()) {
            ASSERT_TRUE(SendFromAnotherProcess(name.c_str(), c.otherBefore));
        }
        NV_MAILSLOT* raw = Raw(name.c_str(), false, 0);
        // From this process (the kernel holds only a few datagrams: written while the reader
        // reads): the parts, a request of 200 bytes (one datagram longer than the parts), then
        // a short one. Nothing of a message with a dropped part is delivered: the first message
        // read is the request.
        const Bytes request = Pattern(200, 7), close = Pattern(30, 8);
        // The writer thread sends bare datagrams: the platform layer traces nothing, so that only
        // the reader's thread reaches the trace capture.
        std::vector<Bytes> own = c.ownBefore;
        // The request makes a datagram of 204 bytes. After a held part of 128 it cannot be that
        // message's last part, since no part is longer than the split size, so the reader has to
        // take it as a message of its own.
        own.push_back(Part(0xFA, request));
        own.push_back(Part(0xFA, close));
        // A plain int is enough: only the writer thread changes it, and it is read after the join.
        int written = 0;
        TraceCapture cap;
        std::thread writer([&] {
            for (const Bytes& d : own)
                if (NV_MailslotWrite(raw, d.data(), d.size()) == static_cast<ssize_t>(d.size())) ++written;
        });
        Bytes got, got2;
        // The results are only stored here and checked after the join. A failing ASSERT returns
        // from the test at once, and destroying a thread that is still joinable ends the whole
        // process.
        const NV_RESULT first = ReadMessage(rd, &got, 2500);
        const NV_RESULT second = ReadMessage(rd, &got2, 2500);
        writer.join();
        EXPECT_EQ(written, int(own.size()));
        ASSERT_EQ(first, NV_OK);
        EXPECT_TRUE(got == request) << got.size();
        ASSERT_EQ(second, NV_OK);
        EXPECT_TRUE(got2 == close) << got2.size();
        if (c.reported) {
            EXPECT_TRUE(Reported(cap, c.reported));
        }
    }
}

TEST_F(MsgQueueTest, InterleavedMultiPartMessagesOfTwoSendersArriveWhole)
{
    NV_MSGQUEUE* rd = Create("interleaved", kFramed);
    ASSERT_NE(rd, nullptr);
    // Split size 128: parts of 124 bytes. Sender A's message is 300 bytes, B's 200.
    const Bytes a = Pattern(300, 1), b = Pattern(200, 2);
    // Cuts a message as a framed writer with split size 128 would. The comparison is strict, so a
    // message of exactly 124 bytes is a single last part: 300 bytes give 124, 124 and 52, and 200
    // give 124 and 76.
    auto parts = [](const Bytes& m) {
        std::vector<Bytes> out;
        size_t at = 0;
        for (; m.size() - at > 124; at += 124) out.push_back(Part(0xFB, Bytes(m.begin() + at, m.begin() + at + 124)));
        out.push_back(Part(0xFA, Bytes(m.begin() + at, m.end())));
        return out;
    };
    const std::vector<Bytes> pa = parts(a), pb = parts(b);  // 3 and 2 parts
    // One pair per sender: "go" lets it write one datagram, and "done" says that the datagram is
    // written. Without the answer the next sender could overtake, and the order of the parts would
    // be left to chance.
    Turn aGo, bGo, aDone, bDone;
    Child senderA([&] {
        NV_MAILSLOT ms;
        if (NV_MailslotOpen(&ms, "interleaved", 0) != 0) return 1;
        for (const Bytes& d : pa) {
            if (!aGo.Take()) return 2;
            if (NV_MailslotWrite(&ms, d.data(), d.size()) != static_cast<ssize_t>(d.size())) return 3;
            aDone.Give();
        }
        return 0;
    });
    Child senderB([&] {
        NV_MAILSLOT ms;
        if (NV_MailslotOpen(&ms, "interleaved", 0) != 0) return 1;
        for (const Bytes& d : pb) {
            if (!bGo.Take()) return 2;
            if (NV_MailslotWrite(&ms, d.data(), d.size()) != static_cast<ssize_t>(d.size())) return 3;
            bDone.Give();
        }
        return 0;
    });
    // A1 B1 A2 B2(last) A3(last): B's message completes first.
    for (Turn* step : {&aGo, &bGo, &aGo, &bGo, &aGo}) {
        // Waiting for each "done" before the next "go" fixes the order of all five datagrams. The
        // list has to give A three turns and B two, one for each of their parts, or a child would
        // wait for a turn that does not come.
        step->Give();
        ASSERT_TRUE((step == &aGo ? aDone : bDone).Take());
    }
    EXPECT_EQ(senderA.Wait(), 0);
    EXPECT_EQ(senderB.Wait(), 0);
    Bytes got;
    // All parts are queued before the first read, so the reader holds both unfinished messages at
    // the same time. Messages come out in the order they are completed, not in the order they
    // began: B's first.
    ASSERT_EQ(ReadMessage(rd, &got, 2500), NV_OK);
    EXPECT_TRUE(got == b) << got.size();
    ASSERT_EQ(ReadMessage(rd, &got, 2500), NV_OK);
    EXPECT_TRUE(got == a) << got.size();
}

TEST_F(MsgQueueTest, AJoinPastTheLargestMessageIsDroppedToItsLastPart)
{
    const Bytes next = Pattern(50, 9);
    // A run of continuations that grows past the limit, the last part that ends it, and a complete
    // message that has to come through untouched.
    struct Case {
        const char* what;
        unsigned flags;
        Bytes part;    // sent `count` times
        int count;
        Bytes last;    // completes the join
        Bytes nextDatagram;
    } cases[] = {
        {"framed parts past the message limit", kFramed, Part(0xFB, Bytes(124, 'z')), 12,
         Part(0xFA, Bytes(10, 'z')), Part(0xFA, next)},
        // Bare FF FF continuations add no message bytes: the held records are what grows.
        {"legacy continuations without bytes", kLegacyCreate, Bytes{0xFF, 0xFF}, 200, Bytes{'x', 'y', 'z'}, next},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "too-big." + std::to_string(n++);
        NV_MSGQUEUE* rd = Create(name.c_str(), c.flags);
        ASSERT_NE(rd, nullptr);
        // Lowers the limit so that a few small parts pass it: eight parts of 124 bytes make 992,
        // and the ninth makes 1116. Three of the twelve parts and the last one then arrive after
        // the limit is passed and have to be discarded too.
        ASSERT_EQ(GWP_SetMaxPayload(&rd->gwp, 1000), NV_OK);
        NV_MAILSLOT* raw = Raw(name.c_str(), false, 0);
        int written = 0;
        TraceCapture cap;
        // While the reader reads (the kernel holds only a few datagrams); bare datagrams, so that
        // no trace comes from this thread.
        std::thread writer([&] {
            auto put = [&](const Bytes& d) {
                written += NV_MailslotWrite(raw, d.data(), d.size()) == static_cast<ssize_t>(d.size());
            };
            // The parts go on after the reader has given up the join. It has to remember that it
            // is dropping this message, or the late parts would start a new one and the last part
            // would pass for a whole message.
            for (int i = 0; i < c.count; ++i) put(c.part);
            put(c.last);
            put(c.nextDatagram);
        });
        Bytes got;
        // One read covers all of this: the dropped message is not returned as an error but only
        // traced, and the read goes on to the next whole message.
        const NV_RESULT rc = ReadMessage(rd, &got, 2500);
        writer.join();
        // The `count` parts, the last part and the next message.
        EXPECT_EQ(written, c.count + 2);
        ASSERT_EQ(rc, NV_OK);
        EXPECT_TRUE(got == next) << got.size();
        EXPECT_TRUE(Reported(cap, "past the largest message"));
        EXPECT_TRUE(Reported(cap, "last part of a dropped message discarded"));
    }
}

// The monotonic clock as the reader sees it, moved by the test.
std::atomic<int64_t> g_clockShiftMs{0};
// Has the signature of clock_gettime, so that it can take its place in `nv_sys`. Only the
// monotonic clock is moved; other clocks and failed calls pass through unchanged.
int ShiftedClock(clockid_t clock, struct timespec* ts)
{
    int rc = clock_gettime(clock, ts);
    // Only whole seconds are added, so tv_nsec needs no carry. Rounding down loses less than a
    // second, and the extra 1000 ms in the test below keep the shift beyond the idle limit.
    if (rc == 0 && clock == CLOCK_MONOTONIC) ts->tv_sec += g_clockShiftMs / 1000;
    return rc;
}

TEST_F(MsgQueueTest, AJoinWithoutPartsForTooLongIsDropped)
{
    NV_MSGQUEUE* rd = Create("idle", kFramed);
    NV_MSGQUEUE* wr = Open("idle", kFramed);
    ASSERT_TRUE(rd && wr);
    // Another sender's first part, taken while the reader waits for this writer's message.
    ASSERT_TRUE(SendFromAnotherProcess("idle", {Part(0xFB, Bytes(124, 'o'))}));
    const Bytes first = Pattern(40, 3);
    ASSERT_EQ(NV_MsgQueueWrite(&wr, first.data(), first.size()), NV_OK);
    Bytes got;
    ASSERT_EQ(ReadMessage(rd, &got, 2500), NV_OK);
    ASSERT_TRUE(got == first);
    // Half a minute later the other sender's join is dropped at the next datagram.
    g_clockShiftMs = int64_t(NV_MSGQUEUE_JOIN_IDLE_MS) + 1000;
    // The clock moves only now, after the other sender's part was taken at the real time. The held
    // join thus ages at one stroke, without any waiting.
    nv_sys.clock_gettime = ShiftedClock;
    TraceCapture cap;
    const Bytes second = Pattern(41, 4);
    ASSERT_EQ(NV_MsgQueueWrite(&wr, second.data(), second.size()), NV_OK);
    ASSERT_EQ(ReadMessage(rd, &got, 2500), NV_OK);
    EXPECT_TRUE(got == second);
    EXPECT_TRUE(Reported(cap, "no part for too long"));
    // The report alone would not show that the place was given back: a join still marked as used
    // would go on occupying it.
    for (const NV_MSGQUEUE_SENDERJOIN& j : rd->joins) EXPECT_FALSE(j.used);
}

TEST_F(MsgQueueTest, OversizedDatagramIsDroppedAndReported)
{
    NV_MSGQUEUE* rd = Create("oversized", kFramed);
    NV_MSGQUEUE* wr = Open("oversized", kFramed);
    ASSERT_TRUE(rd && wr);
    NV_MAILSLOT* raw = Raw("oversized", false, 65536);
    // One byte over the largest datagram of 16384. The header below is that of a proper last part,
    // so the length is the only thing wrong with it.
    Bytes huge(16385, 0xAB);
    huge[0] = 0xFE;
    huge[1] = 0xFF;
    huge[2] = 0xFD;
    huge[3] = 0xFA;
    ASSERT_EQ(NV_MailslotWrite(raw, huge.data(), huge.size()), 16385);
    ASSERT_EQ(NV_MsgQueueWrite(&wr, "after", 5), NV_OK);
    TraceCapture cap;
    Bytes got;
    // Unlike a message that is too long for the caller's buffer, which delivers its beginning with
    // the same code, an oversized datagram gives no bytes at all.
    EXPECT_EQ(ReadMessage(rd, &got, 30000), NV_EMSGSIZE);
    EXPECT_EQ(got.size(), 0u);
    EXPECT_TRUE(Reported(cap, "16385 bytes over 16384 dropped"));
    ASSERT_EQ(ReadMessage(rd, &got, 30000), NV_OK);
    EXPECT_EQ(std::string(got.begin(), got.end()), "after");
}

TEST_F(MsgQueueTest, GarbageOnPipeIsDiscardedAndNextMessageArrives)
{
    NV_MSGQUEUE* rd = Create("pipe-junk", 0);
    NV_MSGQUEUE* wr = Open("pipe-junk", 0);
    ASSERT_TRUE(rd && wr);
    // Goes past the queue and writes straight to the pipe beneath it, so the bytes lack what the
    // queue puts around its messages.
    ASSERT_EQ(NV_MsgPipeWrite(&wr->msgpipe, "garbage", 7), 7);
    Bytes got;
    EXPECT_EQ(ReadMessage(rd, &got, 100), NV_EBADMSG);
    ASSERT_EQ(NV_MsgQueueWrite(&wr, "fine", 4), NV_OK);
    ASSERT_EQ(ReadMessage(rd, &got, 100), NV_OK);
    EXPECT_EQ(std::string(got.begin(), got.end()), "fine");
}

// ---- failed writes ---------------------------------------------------------------------------

// sendmsg refuses datagrams longer than gLimit with EMSGSIZE, and fails the next gFailures calls
// with EIO.
size_t gLimit;
// Counts down with each failed call, so a value of 1 fails just the next send and lets the one
// after it through.
std::atomic<int> gFailures;
ssize_t LimitedSend(int fd, const struct msghdr* msg, int flags)
{
    // Planned failures come first and apply to a datagram of any size; the size limit is looked at
    // only once they are used up.
    if (gFailures > 0) {
        --gFailures;
        errno = EIO;
        return -1;
    }
    // Only a datagram held in a single buffer is measured, and one of exactly `gLimit` bytes still
    // passes. Others go to the real call whatever their size.
    if (msg->msg_iovlen == 1 && msg->msg_iov[0].iov_len > gLimit) {
        errno = EMSGSIZE;
        return -1;
    }
    return sendmsg(fd, msg, flags);
}

TEST_F(MsgQueueTest, RefusedSizeHalvesTheSplitSize)
{
    NV_MSGQUEUE* rd = Create("halve", kFramed);
    NV_MSGQUEUE* wr = Open("halve", kFramed);
    ASSERT_TRUE(rd && wr);
    // 16384 and 8192 are over 5000 and 4096 is under it, so two halvings are needed. The write as
    // a whole still succeeds, and the reader gets the message complete.
    gLimit = 5000;
    // The two values are globals shared with the other tests, so each test sets both before it
    // puts the replacement in place.
    gFailures = 0;
    nv_sys.sendmsg = LimitedSend;
    Bytes msg = Pattern(40000);
    ASSERT_EQ(NV_MsgQueueWrite(&wr, msg.data(), msg.size()), NV_OK);
    EXPECT_EQ(wr->splitSize, 4096u);
    Bytes got;
    ASSERT_EQ(ReadMessage(rd, &got, 50000), NV_OK);
    EXPECT_TRUE(got == msg);

    // Below 256 bytes the split size is not halved any more.
    gLimit = 100;
    // 1000 bytes leave as one datagram of 1004 while the split size is 1024 or more, then in
    // parts. Halving goes on from 4096 down to 128; as even that is over 100, the refusal is
    // passed on to the caller. The handle keeps the size it has reached.
    EXPECT_EQ(NV_MsgQueueWrite(&wr, msg.data(), 1000), NV_EMSGSIZE);
    EXPECT_EQ(wr->splitSize, 128u);
}

TEST_F(MsgQueueTest, FailedWriteLeavesNothingInFrontOfTheNextMessage)
{
    NV_MSGQUEUE* rd = Create("stale", kFramed);
    NV_MSGQUEUE* wr = Open("stale", kFramed);
    ASSERT_TRUE(rd && wr);
    // Far above any datagram sent here, so that the one planned failure is the only thing that
    // goes wrong.
    gLimit = 1 << 20;
    gFailures = 1;
    nv_sys.sendmsg = LimitedSend;
    Bytes lost = Pattern(40000, 1), sent = Pattern(300, 2);
    // The very first send fails, with the message of 40000 bytes still needing three parts. What
    // the writer has not sent must not be left over for its next call.
    EXPECT_EQ(NV_MsgQueueWrite(&wr, lost.data(), lost.size()), NV_EIO);
    ASSERT_EQ(NV_MsgQueueWrite(&wr, sent.data(), sent.size()), NV_OK);
    Bytes got;
    ASSERT_EQ(ReadMessage(rd, &got, 50000), NV_OK);
    EXPECT_TRUE(got == sent);
    // Nothing follows the good message either: no part of the failed one was sent late.
    EXPECT_EQ(NV_MailslotNextSize(&rd->mailslot), -EAGAIN);
}

TEST_F(MsgQueueTest, WriteToReaderThatDoesNotReadFailsAfterItsWait)
{
    NV_MSGQUEUE* rd = Create("stuck", kFramed);
    NV_MSGQUEUE* wr = Open("stuck", kFramed);
    ASSERT_TRUE(rd && wr);
    // Shortens the wait for a reader that takes nothing, so that the test gets its answer soon
    // after the queue is full.
    wr->mailslot.writeWaitMs = 50;
    NV_RESULT r = NV_OK;
    // Nobody reads, so the queue fills up and some write has to give up. The count only keeps the
    // loop from running on if that does not happen.
    for (int i = 0; i < 100000 && r == NV_OK; ++i) r = NV_MsgQueueWrite(&wr, "x", 1);
    EXPECT_EQ(r, NV_ETIMEDOUT);
}

// A try writes a one-datagram message or nothing: a message that needs parts, a full reader
// queue and a pipe all give 11 without a byte sent and without a report; what did go arrives
// whole and in order, and the handle's own wait still holds for the ordinary writes.
TEST_F(MsgQueueTest, TryWriteSendsOneDatagramOrNothing)
{
    NV_MSGQUEUE* rd = Create("try", kFramed);
    NV_MSGQUEUE* wr = Open("try", kFramed);
    ASSERT_TRUE(rd && wr);
    // Kept for a comparison later on: a try must not wait, but it also must not leave the handle
    // with another wait than it had.
    const int wait = wr->mailslot.writeWaitMs;
    TraceCapture cap;

    // Split size 16384: 16380 message bytes fit one framed datagram, 16381 need two.
    Bytes one = Pattern(16380, 1), two = Pattern(16381, 2);
    // The message is refused before its first part is sent, as the empty queue on the reader's
    // side shows. Sending one part and then finding no room would leave the reader with an
    // unfinished message.
    EXPECT_EQ(NV_MsgQueueTryWrite(&wr, two.data(), two.size()), NV_EAGAIN);
    EXPECT_EQ(NV_MailslotNextSize(&rd->mailslot), -EAGAIN);
    ASSERT_EQ(NV_MsgQueueTryWrite(&wr, one.data(), one.size()), NV_OK);
    Bytes got;
    ASSERT_EQ(ReadMessage(rd, &got, 20000), NV_OK);
    EXPECT_TRUE(got == one);

    // Fill the reader's queue: the try that finds no room comes back at once.
    std::vector<Bytes> sent;
    NV_RESULT r = NV_OK;
    for (unsigned i = 0; i < 100000 && r == NV_OK; ++i) {
        // Sizes from 200 to 249 and a seed of its own for each message, so that a lost, swapped or
        // joined message shows up in the comparison.
        Bytes m = Pattern(200 + i % 50, i);
        r = NV_MsgQueueTryWrite(&wr, m.data(), m.size());
        if (r == NV_OK) sent.push_back(m);
    }
    EXPECT_EQ(r, NV_EAGAIN);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(wr->mailslot.writeWaitMs, wait);
    // The empty text matches every trace of the queue, so this also covers the try with the
    // message that needed two parts.
    EXPECT_FALSE(Reported(cap, ""));  // a full queue is an answer here, not a failure

    // Once the reader takes one, the next try goes; everything arrives whole and in order.
    ASSERT_EQ(ReadMessage(rd, &got, 20000), NV_OK);
    EXPECT_TRUE(got == sent.front());
    Bytes last = Pattern(77, 9);
    ASSERT_EQ(NV_MsgQueueTryWrite(&wr, last.data(), last.size()), NV_OK);
    sent.push_back(last);
    // Starts at 1 because the first message was read above to make room. `last` stands at the end
    // of the list and so has to arrive behind everything that was queued before it.
    for (size_t i = 1; i < sent.size(); ++i) {
        ASSERT_EQ(ReadMessage(rd, &got, 20000), NV_OK) << i;
        EXPECT_TRUE(got == sent[i]) << i;
    }
    EXPECT_EQ(NV_MailslotNextSize(&rd->mailslot), -EAGAIN);

    // The legacy format has no part header: a message of the whole split size is one datagram.
    NV_MSGQUEUE* lrd = Create("trylegacy", kLegacyCreate);
    NV_MSGQUEUE* lwr = Open("trylegacy", kLegacyOpen);
    ASSERT_TRUE(lrd && lwr);
    Bytes full = Pattern(16384, 3);
    ASSERT_EQ(NV_MsgQueueTryWrite(&lwr, full.data(), full.size()), NV_OK);
    ASSERT_EQ(ReadMessage(lrd, &got, 20000), NV_OK);
    EXPECT_TRUE(got == full);

    // Pipes have no such try; a created handle writes nothing.
    NV_MSGQUEUE* prd = Create("trypipe", 0);
    NV_MSGQUEUE* pwr = Open("trypipe", 0);
    ASSERT_TRUE(prd && pwr);
    // The pipe is open and empty, so the answer is not about room: a caller has to send over a
    // pipe with the ordinary write.
    EXPECT_EQ(NV_MsgQueueTryWrite(&pwr, "x", 1), NV_EAGAIN);
    EXPECT_EQ(NV_MsgQueueTryWrite(&rd, "x", 1), NV_EOPNOTSUPP);
}

TEST_F(MsgQueueTest, WriterOfGoneReaderReopens)
{
    NV_MSGQUEUE* rd = Create("gone", kFramed);
    NV_MSGQUEUE* wr = Open("gone", kFramed);
    ASSERT_TRUE(rd && wr);
    Close(rd);
    // The name still existed when this handle was opened, so the loss shows only at the write, and
    // with another code than the NV_ENOENT of opening a name that nobody reads.
    EXPECT_EQ(NV_MsgQueueWrite(&wr, "x", 1), NV_ECONNREFUSED);
    rd = Create("gone", kFramed);
    // The new reader has the old name, but the message goes through a handle opened anew; the
    // earlier one belonged to the reader that is gone.
    NV_MSGQUEUE* again = Open("gone", kFramed);
    ASSERT_TRUE(rd && again);
    ASSERT_EQ(NV_MsgQueueWrite(&again, "y", 1), NV_OK);
    Bytes got;
    ASSERT_EQ(ReadMessage(rd, &got, 10), NV_OK);
    EXPECT_EQ(got, Bytes{'y'});
}

// ---- two processes -----------------------------------------------------------------------------

TEST_F(MsgQueueTest, WriterBeforeReaderFailsLikeMissingFileThenSucceeds)
{
    // `tried` holds the reader back until the open has failed, and `created` holds the writer back
    // until the queue exists. Both orders are thus certain and do not depend on which process is
    // faster.
    Turn created, tried;
    Child reader([&] {
        if (!tried.Take()) return 1;
        NV_MSGQUEUE* q = nullptr;
        if (NV_MsgQueueCreate(&q, "Tarvo/queues/pdvrd.5", kFramed) != NV_OK) return 2;
        created.Give();
        char buf[64];
        size_t len = 0;
        NV_RESULT r = NV_MsgQueueRead(&q, buf, sizeof buf, &len);
        NV_MsgQueueClose(&q);
        // The child cannot use this process's test assertions, so it checks the message itself and
        // reports through its exit code: 1 no turn, 2 no queue, 3 a wrong message.
        return (r == NV_OK && len == 5 && std::memcmp(buf, "hello", 5) == 0) ? 0 : 3;
    });
    NV_MSGQUEUE* q = reinterpret_cast<NV_MSGQUEUE*>(1);
    EXPECT_EQ(NV_MsgQueueOpen(&q, "Tarvo/queues/pdvrd.5", kFramed), NV_ENOENT);
    EXPECT_EQ(q, nullptr);
    tried.Give();
    ASSERT_TRUE(created.Take());
    NV_MSGQUEUE* wr = Open("Tarvo/queues/pdvrd.5", kFramed);
    ASSERT_NE(wr, nullptr);
    EXPECT_EQ(NV_MsgQueueWrite(&wr, "hello", 5), NV_OK);
    EXPECT_EQ(reader.Wait(), 0);
}

TEST_F(MsgQueueTest, WriterOfAnotherUserIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a writer as another user";
    for (unsigned flags : {kFramed, 0u}) {
        std::string name = "foreign." + std::to_string(flags);
        NV_MSGQUEUE* rd = Create(name.c_str(), flags);
        ASSERT_NE(rd, nullptr);
        // Let the other user reach the endpoint, so that the queue's own check is what refuses.
        ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
        ASSERT_EQ(chmod((base_ + "/tmp").c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
        // Of the two kinds tested, only the pipe has flags 0, so the flags tell which endpoint's
        // path is in use.
        std::string path = flags ? rd->mailslot.path : rd->msgpipe.path;
        ASSERT_EQ(chmod(path.c_str(), 0777), 0);
        Child foreign([&] {
            // The group has to change first: once the user is no longer root, the process may not
            // change its group any more.
            if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
            NV_MSGQUEUE* wr = nullptr;
            if (NV_MsgQueueOpen(&wr, name.c_str(), flags) != NV_OK) return 2;
            // The result is left unchecked because the refusal is looked for on the reader's side,
            // in what it delivers and traces.
            NV_MsgQueueWrite(&wr, "intruder", 8);
            NV_MsgQueueClose(&wr);
            return 0;
        });
        // Waiting for the child puts its message ahead of "own", so the read below has to get past
        // it first.
        ASSERT_EQ(foreign.Wait(), 0);
        NV_MSGQUEUE* wr = Open(name.c_str(), flags);
        ASSERT_NE(wr, nullptr);
        ASSERT_EQ(NV_MsgQueueWrite(&wr, "own", 3), NV_OK);
        TraceCapture cap;
        Bytes got;
        // The foreign message is skipped within the read and costs the caller no error; only the
        // trace tells of it.
        ASSERT_EQ(ReadMessage(rd, &got, 100), NV_OK);
        EXPECT_EQ(std::string(got.begin(), got.end()), "own") << flags;
        EXPECT_TRUE(Reported(cap, "of user 65534")) << flags;
    }
}

// ---- wake --------------------------------------------------------------------------------------

TEST_F(MsgQueueTest, WakeEndsBlockedReadAndLosesNoMessage)
{
    for (unsigned flags : {kFramed, 0u}) {
        std::string name = "wake." + std::to_string(flags);
        NV_MSGQUEUE* rd = Create(name.c_str(), flags);
        ASSERT_NE(rd, nullptr);
        std::thread waker([&] {
            // A wake that lands before the read starts waiting is kept, so no timing matters here.
            EXPECT_EQ(NV_MsgQueueWake(&rd), NV_OK);
        });
        Bytes got;
        // No writer exists yet, so only the wake can end this read.
        EXPECT_EQ(ReadMessage(rd, &got, 100), NV_EINTR) << flags;
        // The thread holds references to this round's variables, so it has to be finished before
        // the round goes on and ends.
        waker.join();
        NV_MSGQUEUE* wr = Open(name.c_str(), flags);
        ASSERT_NE(wr, nullptr);
        ASSERT_EQ(NV_MsgQueueWrite(&wr, "after", 5), NV_OK);
        ASSERT_EQ(ReadMessage(rd, &got, 100), NV_OK) << flags;
        EXPECT_EQ(std::string(got.begin(), got.end()), "after");
    }
}

TEST_F(MsgQueueTest, SeveralWakesBeforeReadCountAsOne)
{
    NV_MSGQUEUE* rd = Create("wakes", kFramed);
    NV_MSGQUEUE* wr = Open("wakes", kFramed);
    ASSERT_TRUE(rd && wr);
    // Wakes are not counted: two of them leave one mark, which a single read uses up. If they
    // added up, the read after the write would be interrupted as well.
    EXPECT_EQ(NV_MsgQueueWake(&rd), NV_OK);
    EXPECT_EQ(NV_MsgQueueWake(&rd), NV_OK);
    Bytes got;
    EXPECT_EQ(ReadMessage(rd, &got, 100), NV_EINTR);
    // The second read waits normally.
    ASSERT_EQ(NV_MsgQueueWrite(&wr, "m", 1), NV_OK);
    EXPECT_EQ(ReadMessage(rd, &got, 100), NV_OK);
    EXPECT_EQ(got, Bytes{'m'});
}

TEST_F(MsgQueueTest, WakeBetweenPartsKeepsTheMessage)
{
    NV_MSGQUEUE* rd = Create("wake-parts", kFramed);
    ASSERT_NE(rd, nullptr);
    NV_MAILSLOT* raw = Raw("wake-parts", false, 0);
    Bytes first = Part(0xFB, Bytes(124, 'a'));  // a whole part of split size 128
    ASSERT_EQ(NV_MailslotWrite(raw, first.data(), first.size()), 128);
    // The wake comes once the reader has taken the first part and waits for the next one.
    std::thread waker([&] {
        // An empty mailslot shows that the reader has taken the first part, as nothing else reads
        // from it. Waking earlier could end the read before it held anything, and the test would
        // not reach the case it is about.
        EXPECT_TRUE(nvtest::WaitUntil([&] { return NV_MailslotNextSize(&rd->mailslot) == -EAGAIN; }, 30000, 1));
        EXPECT_EQ(NV_MsgQueueWake(&rd), NV_OK);
    });
    Bytes got;
    // The part already taken stays with the queue's handle, not in the caller's buffer, so a later
    // read with another buffer can still finish the message.
    EXPECT_EQ(ReadMessage(rd, &got, 100), NV_EINTR);
    waker.join();
    // The literal is split before "cd" because c and d are hex digits and would otherwise be taken
    // into the escape. The message then has 124 + 2 = 126 bytes, which the 200-byte buffer of the
    // next read can hold.
    ASSERT_EQ(NV_MailslotWrite(raw, "\xFE\xFF\xFD\xFA" "cd", 6), 6);
    ASSERT_EQ(ReadMessage(rd, &got, 200), NV_OK);
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(124, 'a') + "cd");
}

}  // namespace

namespace {

// Takes the place of the system's write and fails each call with EIO, which the wake has to hand
// back to its caller as NV_EIO.
ssize_t RefusedWrite(int, const void*, size_t)
{
    errno = EIO;
    return -1;
}

TEST_F(MsgQueueTest, WakeRefusedBySystemIsTracedAndLeavesTheQueueUsable)
{
    NV_MSGQUEUE* rd = Create("wake-refused", kFramed);
    NV_MSGQUEUE* wr = Open("wake-refused", kFramed);
    ASSERT_TRUE(rd && wr);
    {
        // The block ends the capture before the reads below, so only traces of the refused wake
        // are looked at.
        TraceCapture cap;
        nv_sys.write = RefusedWrite;
        EXPECT_EQ(NV_MsgQueueWake(&rd), NV_EIO);
        // Puts the real calls back before anything else is done with the queue; the last wake of
        // this test needs a working write.
        NV_SyscallReset();
        bool traced = false;
        for (const CapturedMsg& m : cap.msgs)
            for (const CapturedPart& p : m.parts)
                traced |= m.context == "vezudered/msgqueue" && m.level == 30 && p.call == "NV_WakeSet";
        EXPECT_TRUE(traced);
    }
    // The refused wake is not reported by the next read; the message is.
    ASSERT_EQ(NV_MsgQueueWrite(&wr, "m", 1), NV_OK);
    Bytes got;
    // Had the refused wake left a mark behind, this read would end with NV_EINTR instead of
    // bringing the message.
    ASSERT_EQ(ReadMessage(rd, &got, 100), NV_OK);
    EXPECT_EQ(got, Bytes{'m'});
    // And a wake given afterwards works again.
    EXPECT_EQ(NV_MsgQueueWake(&rd), NV_OK);
    EXPECT_EQ(ReadMessage(rd, &got, 100), NV_EINTR);
}

}  // namespace
