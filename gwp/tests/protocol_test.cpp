// Framed protocol: the signature frame, the checker, reads with truncation and keep, a plugged
// transport and framing (as the message queues plug theirs), tagged-field mode and the handshake.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gwp.h"
#include "gwp_meta.h"

namespace {

// Built with an explicit length: 2 marker bytes and 10 characters.
const std::string kSig("\xFE\xFF[NV-GWP01]", 12);

std::string Frame(const std::string& payload)
{
    return kSig + std::to_string(payload.size()) + "[" + payload + "]";
}

// An in-memory byte pipe between two contexts; reads hand out at most `chunk` bytes at a time.
struct Wire {
    std::string bytes;
    size_t chunk = SIZE_MAX;
    // Counts raw write calls, which lets a test see how a message was split up.
    int writes = 0;
};

// A user record with the context first, as the queues embed it.
struct Endpoint {
    GWP_CONTEXT ctx = {};
    Wire* rx = nullptr;
    Wire* tx = nullptr;
    ~Endpoint() { GWP_Release(&ctx); }
};

// No lock is needed, as these tests run both ends on one thread. An empty pipe answers NV_EAGAIN,
// which the reading side passes on to its caller.
NV_RESULT WireRead(GWP_CONTEXT* c, void*, size_t* count, void* buf, size_t room)
{
    Wire* w = reinterpret_cast<Endpoint*>(c)->rx;
    size_t n = std::min({room, w->bytes.size(), w->chunk});
    std::memcpy(buf, w->bytes.data(), n);
    w->bytes.erase(0, n);
    *count = n;
    return n ? NV_OK : NV_EAGAIN;
}

// A short count with NV_OK makes the library call again for the remainder, so a small `chunk`
// exercises its write loop.
NV_RESULT WireWrite(GWP_CONTEXT* c, void*, size_t* count, const void* data, size_t len)
{
    Wire* w = reinterpret_cast<Endpoint*>(c)->tx;
    size_t n = std::min(len, w->chunk);
    w->bytes.append(static_cast<const char*>(data), n);
    ++w->writes;
    *count = n;
    return NV_OK;
}

// Stops before GWP_Start, because several tests first plug in framing callbacks or cipher nodes,
// and for handshake roles the result of Start is itself under test.
void Open(Endpoint& e, int mode, unsigned options, Wire* rx, Wire* tx)
{
    e.rx = rx;
    e.tx = tx;
    ASSERT_EQ(GWP_Setup(&e.ctx, mode, options), NV_OK);
    ASSERT_EQ(GWP_SetReadCallback(&e.ctx, WireRead), NV_OK);
    ASSERT_EQ(GWP_SetWriteCallback(&e.ctx, WireWrite), NV_OK);
}

struct FramedPair : testing::Test {
    // Declared before the endpoints, so it is destroyed after them and their pointers stay valid
    // while they are released.
    Wire wire;
    Endpoint writer, reader;
    void SetUp() override
    {
        Open(writer, GWP_MODE_FRAMED, 0, nullptr, &wire);
        Open(reader, GWP_MODE_FRAMED, 0, &wire, nullptr);
        ASSERT_EQ(GWP_Start(&writer.ctx, nullptr, 0), NV_OK);
        ASSERT_EQ(GWP_Start(&reader.ctx, nullptr, 0), NV_OK);
    }
    // The reported count must equal the message length; framing bytes are not included.
    void Send(const std::string& m)
    {
        size_t n = 0;
        ASSERT_EQ(GWP_Write(&writer.ctx, nullptr, &n, m.data(), m.size(), nullptr, 0), NV_OK);
        EXPECT_EQ(n, m.size());
    }
};

}  // namespace

TEST_F(FramedPair, HelloIsFramedAndReadBack)
{
    Send("hello");
    EXPECT_EQ(wire.bytes, kSig + "5[hello]");
    // 12 signature bytes, "5[", five payload bytes and "]" make 20.
    EXPECT_EQ(wire.bytes.size(), 20u);
    char buf[16];
    size_t n = 0;
    ASSERT_EQ(GWP_Read(&reader.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_OK);
    EXPECT_EQ(std::string(buf, n), "hello");
    EXPECT_EQ(reader.ctx.received, 1u);
    EXPECT_EQ(writer.ctx.sent, 1u);
    // Nothing is left over from the first message, so the empty pipe's NV_EAGAIN comes through.
    EXPECT_EQ(GWP_Read(&reader.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_EAGAIN);
}

TEST_F(FramedPair, MessagesArrivingByteByByteAndBackToBack)
{
    // One byte per call in both directions. The 300-byte message becomes a frame of 12 + 3 + 1 +
    // 300 + 1 = 317 bytes, so the reader must gather many partial reads while keeping the frames
    // apart.
    wire.chunk = 1;
    Send("one");
    Send("");
    Send(std::string(300, 'x'));
    char buf[400];
    size_t n = 0;
    ASSERT_EQ(GWP_Read(&reader.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_OK);
    EXPECT_EQ(std::string(buf, n), "one");
    ASSERT_EQ(GWP_Read(&reader.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_OK);
    // An empty message is a real message: its frame ends in "0[]", and the read succeeds with a
    // count of 0.
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(GWP_Read(&reader.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_OK);
    EXPECT_EQ(std::string(buf, n), std::string(300, 'x'));
    EXPECT_EQ(GWP_BufferDataLen(&reader.ctx.in), 0u);
}

TEST_F(FramedPair, ShortBufferCutsOrKeeps)
{
    Send("hello");
    char buf[3];
    size_t n = 0;
    // With GWP_READ_KEEP a buffer that is too small leaves the frame where it is, so the caller
    // can come back with more room.
    ASSERT_EQ(GWP_Read(&reader.ctx, nullptr, &n, buf, sizeof buf, nullptr, GWP_READ_KEEP), GWP_ETOOBIG);
    EXPECT_EQ(n, 5u);  // the whole length, so the caller can size its next buffer
    EXPECT_EQ(GWP_BufferDataLen(&reader.ctx.in), 20u);
    char peek[8];
    // A peek copies the message out but does not consume it; the 20 frame bytes are still held for
    // the read after it.
    ASSERT_EQ(GWP_Read(&reader.ctx, nullptr, &n, peek, sizeof peek, nullptr, GWP_READ_PEEK), NV_OK);
    EXPECT_EQ(std::string(peek, n), "hello");
    EXPECT_EQ(GWP_BufferDataLen(&reader.ctx.in), 20u);
    // With no flags the message is cut to the 3 bytes that fit, and the whole frame is consumed,
    // so "lo" is gone.
    ASSERT_EQ(GWP_Read(&reader.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), GWP_ETRUNCATED);
    EXPECT_EQ(std::string(buf, n), "hel");
    EXPECT_EQ(GWP_BufferDataLen(&reader.ctx.in), 0u);
}

TEST_F(FramedPair, MalformedInputIsRefused)
{
    wire.bytes = kSig + "5[hello)";
    char buf[8];
    size_t n = 0;
    EXPECT_EQ(GWP_Read(&reader.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_EBADMSG);
    // Empties the input buffer so that the next bytes are judged from a frame start and not behind
    // the refused ones.
    GWP_BufferDiscardAll(&reader.ctx.in);
    // 14 bytes, which is as many as the checker first asks for, so the answer is a missing
    // signature and not NV_EAGAIN.
    wire.bytes = "GET / HTTP/1.0";
    EXPECT_EQ(GWP_Read(&reader.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), GWP_ENOSIGNATURE);
}

TEST(GwpContext, RequiresSetupAndReadyState)
{
    GWP_CONTEXT c = {};
    char b[4];
    size_t n;
    EXPECT_EQ(GWP_SetReadCallback(&c, WireRead), NV_EINVAL);
    EXPECT_EQ(GWP_Write(&c, nullptr, &n, "x", 1, nullptr, 0), NV_EINVAL);
    ASSERT_EQ(GWP_Setup(&c, GWP_MODE_FRAMED, 0), NV_OK);
    // Compares the bytes as they lie in memory, not the integer value.
    EXPECT_EQ(std::memcmp(&c.magic, "@GWP", 4), 0);
    EXPECT_EQ(c.maxPayload, 4194304u);
    EXPECT_EQ(GWP_Read(&c, nullptr, &n, b, sizeof b, nullptr, 0), NV_EINVAL);  // not started
    ASSERT_EQ(GWP_Start(&c, nullptr, 0), NV_OK);
    EXPECT_EQ(c.state, 2);
    // The last argument is an option word, and the value 1 is refused there.
    EXPECT_EQ(GWP_Write(&c, nullptr, &n, "x", 1, nullptr, 1), NV_EINVAL);
    EXPECT_EQ(GWP_Write(&c, nullptr, &n, "x", 1, nullptr, 0), NV_EINVAL);  // default raw write
    EXPECT_EQ(GWP_Setup(&c, 'Q', 0), NV_EINVAL);
    GWP_Release(&c);
    // Release wipes the magic, so the context counts as not set up from here on.
    EXPECT_EQ(c.magic, 0u);
    // Set-up looks at the old state as well: a value outside the known ones is refused even though
    // the magic is zero.
    c.state = 7;
    EXPECT_EQ(GWP_Setup(&c, GWP_MODE_FRAMED, 0), NV_EINVAL);
}

// The checker's answers, each case a complete input.
TEST(GwpFrameCheck, Table)
{
    // The rows walk through a frame as it grows. A wrong second byte is refused with only 10 bytes
    // present, before a whole signature could be there. A length of 4194305, one above the default
    // limit, is refused at its '[' without waiting for payload. Bytes behind a complete frame are
    // ignored.
    struct Case {
        std::string input;
        NV_RESULT result;
        // Compared only for NV_EAGAIN; the 0 in the other rows is a filler. It is a total from the
        // start of the input, not a number of missing bytes: after "5" the checker asks for 19,
        // and once '[' has been seen it asks for the full 20.
        size_t needed;  // checked with 11
    } cases[] = {
        {kSig.substr(0, 10), NV_EAGAIN, 14},
        {std::string("\xFE\xFE", 2) + kSig.substr(2, 8), GWP_ENOSIGNATURE, 0},
        {"", NV_EAGAIN, 14},
        {kSig, NV_EAGAIN, 14},
        {kSig + "5", NV_EAGAIN, 19},
        {kSig + "5[hel", NV_EAGAIN, 20},
        {kSig + std::string(31, '1') + "[x]", NV_EBADMSG, 0},
        {kSig + std::string(30, '0'), NV_EAGAIN, 14},
        {kSig + std::string(30, '0') + "[", NV_EBADMSG, 0},
        {kSig + "4194305[", NV_EBADMSG, 0},
        {kSig + "99999999999999999999999", NV_EBADMSG, 0},
        {kSig + "5[hello)", NV_EBADMSG, 0},
        {kSig + "[]", NV_EBADMSG, 0},
        {kSig + "-1[]", NV_EBADMSG, 0},
        {kSig + "0[]", NV_OK, 0},
        {Frame("hello") + "trailing", NV_OK, 0},
    };
    GWP_CONTEXT c = {};
    ASSERT_EQ(GWP_Setup(&c, GWP_MODE_FRAMED, 0), NV_OK);
    for (const Case& k : cases) {
        // Adds the input to any failure message, since the rows have no names.
        SCOPED_TRACE(testing::PrintToString(k.input));
        GWP_FRAMEINFO info = {};
        EXPECT_EQ(GWP_FrameCheck(&c, nullptr, &info, reinterpret_cast<const uint8_t*>(k.input.data()),
                                 k.input.size()),
                  k.result);
        if (k.result == NV_EAGAIN) {
            EXPECT_EQ(info.needed, k.needed);
        }
    }
    GWP_FRAMEINFO info = {};
    std::string f = Frame("hello");
    ASSERT_EQ(GWP_FrameCheck(&c, nullptr, &info, reinterpret_cast<const uint8_t*>(f.data()), f.size()), NV_OK);
    EXPECT_EQ(info.frameLen, 20u);
    // The payload starts after the 12 signature bytes and "5[".
    EXPECT_EQ(info.payloadOffset, 14u);
    EXPECT_EQ(info.payloadLen, 5u);
    GWP_Release(&c);
}

// A user's own transport parts, as a queue plugs them in: every part is a header byte (the
// control kind handed down through the caller's argument) plus up to 4 message bytes; 'L' marks
// the last part.
namespace {

// Endpoint is the base, so the context is still at the front and a GWP_CONTEXT* can be cast to
// either type: the wire callbacks use Endpoint, PartJoin uses this one.
struct PartEndpoint : Endpoint {
    int kindSeen = -1;
};

// With kind 2, "abcdefghij" becomes the parts "M2abcd", "M2efgh" and "L2ij" plus two zero bytes.
// The loop tests its condition at the end, so an empty message still yields one 'L' part, without
// which the reader would wait forever.
NV_RESULT PartBuild(GWP_CONTEXT*, void* arg, GWP_BUFFER* out, const uint8_t* p, size_t len)
{
    char kind = static_cast<char>('0' + *static_cast<int*>(arg));
    do {
        size_t n = std::min<size_t>(len, 4);
        // The test is "more than 4", so a remainder of exactly 4 bytes is the last part and no
        // empty part follows it.
        uint8_t head[2] = {static_cast<uint8_t>(len > 4 ? 'M' : 'L'), static_cast<uint8_t>(kind)};
        NV_RESULT r = GWP_BufferAppend2(out, head, 2, p, n);
        if (r != NV_OK) return r;
        // Zero padding brings a short last part up to 6 bytes, the fixed step that PartCheck and
        // PartJoin use.
        uint8_t pad[4] = {};
        if (n < 4 && (r = GWP_BufferAppend(out, pad, 4 - n)) != NV_OK) return r;
        p += n;
        len -= n;
    } while (len);
    return NV_OK;
}

// Parts are 6 bytes; the message is complete at the first 'L'.
NV_RESULT PartCheck(GWP_CONTEXT*, void*, GWP_FRAMEINFO* info, const uint8_t* data, size_t len)
{
    for (size_t pos = 0;; pos += 6) {
        // The subtraction cannot wrap: `pos` moves on only after 6 more bytes were found present,
        // so it never passes `len`. When the bytes run out, one more whole part is asked for.
        if (len - pos < 6) {
            info->needed = pos + 6;
            return NV_EAGAIN;
        }
        if (data[pos] != 'M' && data[pos] != 'L') return GWP_ENOSIGNATURE;
        // The frame ends with this part. For the three parts of a 10-byte message, `pos` is 12
        // here and the frame length 18.
        if (data[pos] == 'L') {
            *info = {pos + 6, 0, pos + 6, pos + 6};
            return NV_OK;
        }
    }
}

NV_RESULT PartJoin(GWP_CONTEXT* c, void*, GWP_BUFFER* dst, GWP_BUFFER*, size_t* msgLen, const GWP_FRAMEINFO* info,
                   const uint8_t* frame)
{
    *msgLen = 0;
    // Walks the parts and trims trailing zero bytes from each to undo the padding. This relies on
    // messages that have no zero byte at the end of a part, which holds for the letters used here.
    for (size_t pos = 0; pos < info->frameLen; pos += 6) {
        size_t n = 4;
        while (n && frame[pos + 2 + n - 1] == 0) --n;
        *msgLen += n;
        // Copies only what still fits, while `msgLen` keeps counting the full size. With room for
        // 7 of 10 bytes the copies are 4, 3 and 0, and the difference between 10 and 7 gives
        // GWP_ETRUNCATED.
        size_t room = std::min(n, GWP_BufferFreeLen(dst));
        GWP_BufferAppend(dst, frame + pos + 2, room);
        reinterpret_cast<PartEndpoint*>(c)->kindSeen = frame[pos + 1] - '0';
    }
    return *msgLen > GWP_BufferDataLen(dst) ? NV_RESULT(GWP_ETRUNCATED) : NV_RESULT(NV_OK);
}

}  // namespace

TEST(GwpPluggedFraming, UserPartsTravelThroughTheFramedMode)
{
    Wire wire;
    wire.chunk = 6;  // one part per raw write, like one datagram each
    PartEndpoint w, r;
    Open(w, GWP_MODE_FRAMED, 0, nullptr, &wire);
    Open(r, GWP_MODE_FRAMED, 0, &wire, nullptr);
    // The writer needs only the encoder and the reader only the checker and the decoder; the other
    // slots keep what set-up gave them.
    GWP_SetEncodeCallback(&w.ctx, PartBuild);
    GWP_SetFrameCallback(&r.ctx, PartCheck);
    GWP_SetDecodeCallback(&r.ctx, PartJoin);
    GWP_Start(&w.ctx, nullptr, 0);
    GWP_Start(&r.ctx, nullptr, 0);
    // Travels as the second argument of GWP_Write to PartBuild, then inside each part header to
    // PartJoin, which stores it in `kindSeen`.
    int kind = 2;
    size_t n = 0;
    ASSERT_EQ(GWP_Write(&w.ctx, &kind, &n, "abcdefghij", 10, nullptr, 0), NV_OK);
    EXPECT_EQ(wire.writes, 3);
    EXPECT_EQ(wire.bytes.size(), 18u);
    char buf[32];
    ASSERT_EQ(GWP_Read(&r.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_OK);
    EXPECT_EQ(std::string(buf, n), "abcdefghij");
    EXPECT_EQ(r.kindSeen, 2);
    kind = 0;
    ASSERT_EQ(GWP_Write(&w.ctx, &kind, &n, "abcdefghij", 10, nullptr, 0), NV_OK);
    ASSERT_EQ(GWP_Read(&r.ctx, nullptr, &n, buf, 7, nullptr, 0), GWP_ETRUNCATED);
    EXPECT_EQ(std::string(buf, n), "abcdefg");
    // The truncated read counts as a received message too.
    EXPECT_EQ(r.ctx.received, 2u);
}

// A plugged checker that claims a frame longer than the bytes held is refused, not followed.
TEST(GwpPluggedFraming, LyingCheckerIsHeldToTheBytesPresent)
{
    Wire wire;
    wire.bytes = "abc";
    Endpoint r;
    Open(r, GWP_MODE_FRAMED, 0, &wire, nullptr);
    GWP_SetFrameCallback(&r.ctx, [](GWP_CONTEXT*, void*, GWP_FRAMEINFO* info, const uint8_t*, size_t len) {
        // The checker first asks for 3 bytes, which makes the library fetch "abc". It then claims
        // a frame of 103 bytes, and following that claim would read past the input buffer.
        if (len == 0) {
            info->needed = 3;
            return NV_RESULT(NV_EAGAIN);
        }
        *info = {len + 100, 0, len + 100, 0};
        return NV_RESULT(NV_OK);
    });
    GWP_Start(&r.ctx, nullptr, 0);
    char buf[8];
    size_t n;
    EXPECT_EQ(GWP_Read(&r.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_EBADMSG);
}

TEST(GwpMetaMode, UserFieldsAndMessageTravelTogether)
{
    Wire wire;
    Endpoint w, r;
    Open(w, GWP_MODE_META, 0, nullptr, &wire);
    Open(r, GWP_MODE_META, 0, &wire, nullptr);
    GWP_Start(&w.ctx, nullptr, 0);
    GWP_Start(&r.ctx, nullptr, 0);
    // Both buffers belong to the test, including the one GWP_Read fills, so they are freed at the
    // end.
    GWP_BUFFER user = {}, got = {};
    GWP_MetaAddField(&user, "k", 1, "v", 1);
    size_t n;
    ASSERT_EQ(GWP_Write(&w.ctx, nullptr, &n, "abc", 3, &user, 0), NV_OK);
    // The caller's fields are nested whole under the tag "u" and the message goes under "m". The
    // first length is 4 for "1(u)" plus 8 for "5[1(k)v]", so 12.
    EXPECT_EQ(wire.bytes, Frame("12[1(u)5[1(k)v]]7[1(m)abc]"));
    char buf[8];
    ASSERT_EQ(GWP_Read(&r.ctx, nullptr, &n, buf, sizeof buf, &got, 0), NV_OK);
    EXPECT_EQ(std::string(buf, n), "abc");
    // The reader gets back the content of "u" alone, which is the list the writer passed in.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(GWP_BufferData(&got)), GWP_BufferDataLen(&got)), "5[1(k)v]");
    // A second "m" is refused and the frame is dropped, so the next message still arrives.
    wire.bytes = Frame("7[1(m)abc]7[1(m)def]") + Frame("7[1(m)ghi]");
    EXPECT_EQ(GWP_Read(&r.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_EEXIST);
    ASSERT_EQ(GWP_Read(&r.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_OK);
    EXPECT_EQ(std::string(buf, n), "ghi");
    GWP_BufferFree(&user);
    GWP_BufferFree(&got);
}

// ---- handshake ------------------------------------------------------------------------------

namespace {

// The first 15 bytes of a list that starts with a handshake field. The 13 covers the 12 bytes of
// "9(handshake)" and a value of one byte.
const char kHandshakeHead[] = "13[9(handshake)";

bool IsHandshake(const uint8_t* p, size_t n)
{
    size_t h = sizeof kHandshakeHead - 1;
    // The length is tested first so that memcmp never reads beyond a short payload.
    return n >= h && std::memcmp(p, kHandshakeHead, h) == 0;
}

// Declines handshake payloads, so those travel in plain text while both ends are still agreeing.
// XOR with a fixed byte undoes itself: 's' is 0x73, becomes 0x29, and a second pass gives 0x73
// again.
NV_RESULT XorWith(GWP_BUFFER* dst, const uint8_t* p, size_t n)
{
    if (IsHandshake(p, n)) return GWP_EDECLINED;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i] ^ 0x5A;
        NV_RESULT r = GWP_BufferAppend(dst, &b, 1);
        if (r != NV_OK) return r;
    }
    return NV_OK;
}

struct XorNode {
    // First member, so the release callback can cast the node back to its XorNode.
    GWP_CIPHERNODE node = {};
    int released = 0;
    XorNode()
    {
        node.name = "xor";
        node.options = GWP_CIPHER_DECIPHERS | GWP_CIPHER_ENCIPHERS;
        node.process = [](GWP_CIPHERNODE*, GWP_CONTEXT*, const GWP_BUFFER*, GWP_BUFFER*) {
            return NV_RESULT(NV_EAGAIN);
        };
        node.decipher = [](GWP_CIPHERNODE*, GWP_BUFFER* d, const uint8_t* p, size_t n, uint64_t) {
            return XorWith(d, p, n);
        };
        // One function serves both directions because the operation is its own inverse.
        node.encipher = node.decipher;
        node.release = [](GWP_CIPHERNODE* n) { reinterpret_cast<XorNode*>(n)->released++; };
    }
};

}  // namespace

TEST(GwpHandshake, ActiveAndPassiveAgreeOnACipherNode)
{
    Wire aToB, bToA;
    Endpoint a, b;
    XorNode na, nb;
    Open(a, GWP_MODE_HANDSHAKE_B, GWP_ROLE_ACTIVE, &bToA, &aToB);
    Open(b, GWP_MODE_HANDSHAKE_B, GWP_ROLE_PASSIVE, &aToB, &bToA);
    // The nodes are hung straight on the list head, without GWP_CipherNodeAdd; each list has a
    // single node whose next pointer is null.
    a.ctx.nodes = &na.node;
    b.ctx.nodes = &nb.node;
    // Agreement takes three calls on one thread: `a` sends its offer and finds no answer, `b`
    // reads the offer and replies, and the second Start on `a` reads that reply.
    EXPECT_EQ(GWP_Start(&a.ctx, nullptr, 0), NV_EAGAIN);  // offer sent, no answer yet
    EXPECT_NE(aToB.bytes.find("mimfalalegado"), std::string::npos);
    ASSERT_EQ(GWP_Start(&b.ctx, nullptr, 0), NV_OK);
    ASSERT_EQ(GWP_Start(&a.ctx, nullptr, 0), NV_OK);
    EXPECT_EQ(a.ctx.cipher, &na.node);
    EXPECT_EQ(b.ctx.cipher, &nb.node);

    size_t n;
    ASSERT_EQ(GWP_Write(&a.ctx, nullptr, &n, "secret", 6, nullptr, 0), NV_OK);
    // The message must not be readable on the wire; the read below shows that `b` turns it back.
    EXPECT_EQ(aToB.bytes.find("secret"), std::string::npos);
    char buf[16];
    ASSERT_EQ(GWP_Read(&b.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_OK);
    EXPECT_EQ(std::string(buf, n), "secret");

    EXPECT_EQ(GWP_CipherNodeRemove(&a.ctx, "nope"), NV_ENOENT);
    EXPECT_EQ(GWP_CipherNodeRemove(&a.ctx, "xor"), NV_OK);
    EXPECT_EQ(na.released, 1);
    // Removing the selected node also clears the selection, so the context keeps no pointer to a
    // released node.
    EXPECT_EQ(a.ctx.cipher, nullptr);
    // Done by hand because `nb` is declared after `b` and so is destroyed first; the endpoint's
    // own destructor would come too late for the node and for the count checked below.
    GWP_Release(&b.ctx);
    EXPECT_EQ(nb.released, 1);
}

TEST(GwpHandshake, WithoutCommonCipherOrProtocol)
{
    // Two GWP peers without cipher nodes have nothing to agree on.
    Wire aToB, bToA;
    Endpoint a, b;
    Open(a, GWP_MODE_META, GWP_ROLE_ACTIVE, &bToA, &aToB);
    Open(b, GWP_MODE_META, GWP_ROLE_PASSIVE, &aToB, &bToA);
    EXPECT_EQ(GWP_Start(&a.ctx, nullptr, 0), NV_EAGAIN);
    // The passive side is the one that finds out, as it has read the offer and has no node to
    // choose.
    EXPECT_EQ(GWP_Start(&b.ctx, nullptr, 0), GWP_ENOCOMMON);

    // A legacy peer is accepted without a cipher in the grave-accent mode.
    Wire w1, w2;
    Endpoint legacy, modern;
    // The wires are crossed: `w1` carries bytes from `modern` to `legacy`, and `w2` carries the
    // replies.
    Open(legacy, GWP_MODE_HANDSHAKE_D, GWP_ROLE_PASSIVE, &w1, &w2);
    Open(modern, GWP_MODE_HANDSHAKE_B, GWP_ROLE_ACTIVE, &w2, &w1);
    EXPECT_EQ(GWP_Start(&modern.ctx, nullptr, 0), NV_EAGAIN);
    // Succeeds at once, although an offer is already waiting in `w1`; in this mode the passive
    // side leaves it for its first read.
    ASSERT_EQ(GWP_Start(&legacy.ctx, nullptr, 0), NV_OK);
    size_t n;
    char buf[4];
    // The passive 'd' side answers the offer with the legacy handshake at its first read.
    EXPECT_EQ(GWP_Read(&legacy.ctx, nullptr, &n, buf, sizeof buf, nullptr, GWP_READ_HANDSHAKE), GWP_EHANDSHAKE);
    EXPECT_NE(w2.bytes.find("mimfalalegado"), std::string::npos);
    // The second Start picks up the legacy reply and succeeds with no cipher selected, where the
    // pair above ended in GWP_ENOCOMMON.
    ASSERT_EQ(GWP_Start(&modern.ctx, nullptr, 0), NV_OK);
    EXPECT_EQ(modern.ctx.cipher, nullptr);
}

// ---- traces and raw mode --------------------------------------------------------------------

namespace {

struct Capture {
    // First member, since Fn casts the handler pointer back to the Capture that holds it.
    NV_TRACE_HANDLER h;
    std::string log;  // one letter per record: R/S frame received/sent, F failed read
    static NV_RESULT Fn(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER* self)
    {
        Capture* c = reinterpret_cast<Capture*>(self);
        // Appends to the log in the order the records arrive, so one string comparison checks
        // kinds, order and number. A failed read also adds its error number after the 'F'.
        for (NV_TRACE_PART* p = msg->first; p; p = p->next) {
            if (NV_TracePartIs(p, "GWP_TraceMessage_Frame"))
                c->log += reinterpret_cast<GWP_TRACE_FRAME*>(p)->direction ? 'S' : 'R';
            if (NV_TracePartIs(p, "GWP_TraceMessage_ReadCallback"))
                c->log += 'F' + std::to_string(reinterpret_cast<GWP_TRACE_READCB*>(p)->error);
        }
        return NV_OK;
    }
    // Registers the address of `h`, so a Capture must not move while it is alive.
    Capture() : h{Fn} { NV_TraceSetHandler(&h, "gwp-test", NV_TRACE_CMD_ADD); }
    ~Capture() { NV_TraceSetHandler(&h, "gwp-test", NV_TRACE_CMD_REMOVE); }
};

NV_RESULT BrokenRead(GWP_CONTEXT*, void*, size_t* count, void*, size_t)
{
    *count = 0;
    return NV_ECONNRESET;
}

}  // namespace

TEST_F(FramedPair, FramesAndReadFailuresAreTraced)
{
    Capture cap;
    Send("hello");
    char buf[8];
    size_t n;
    ASSERT_EQ(GWP_Read(&reader.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_OK);
    GWP_SetReadCallback(&reader.ctx, BrokenRead);
    EXPECT_EQ(GWP_Read(&reader.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_ECONNRESET);
    // One sent frame, one received frame and then the failed read; 104 is the number behind
    // NV_ECONNRESET.
    EXPECT_EQ(cap.log, "SRF104");
}

TEST(GwpRawMode, BytesPassThroughAndFillStyleRepeatsReads)
{
    Wire wire;
    // The raw write accepts 3 bytes at a time, so the 8-byte message needs several calls, and the
    // single GWP_Write must make them itself.
    wire.chunk = 3;
    Endpoint w, r;
    Open(w, GWP_MODE_RAW, 0, nullptr, &wire);
    Open(r, GWP_MODE_RAW, 5, &wire, nullptr);
    GWP_Start(&w.ctx, nullptr, 0);
    GWP_Start(&r.ctx, nullptr, 0);
    size_t n;
    ASSERT_EQ(GWP_Write(&w.ctx, nullptr, &n, "abcdefgh", 8, nullptr, 0), NV_OK);
    EXPECT_EQ(wire.bytes, "abcdefgh");
    char buf[8];
    // The pipe yields at most 3 bytes per raw read, so a result of 7 shows that the reader repeats
    // them until the buffer is full. The peek leaves those 7 bytes held in the context.
    ASSERT_EQ(GWP_Read(&r.ctx, nullptr, &n, buf, 7, nullptr, GWP_READ_PEEK), NV_OK);
    EXPECT_EQ(std::string(buf, n), "abcdefg");
    ASSERT_EQ(GWP_Read(&r.ctx, nullptr, &n, buf, 4, nullptr, 0), NV_OK);
    EXPECT_EQ(std::string(buf, n), "abcd");
    // There is room for 8, but only the 3 bytes left from the peek come back: held bytes are
    // handed out before the transport is asked for "h".
    ASSERT_EQ(GWP_Read(&r.ctx, nullptr, &n, buf, 8, nullptr, 0), NV_OK);
    EXPECT_EQ(std::string(buf, n), "efg");
    // The pipe runs dry after one byte. What was gathered is returned with NV_OK, and the empty
    // pipe is not reported as an error.
    ASSERT_EQ(GWP_Read(&r.ctx, nullptr, &n, buf, 8, nullptr, 0), NV_OK);
    EXPECT_EQ(std::string(buf, n), "h");
}
