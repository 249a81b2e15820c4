// Framed protocol extras: state queries, the caller's word, the wrap slot, the largest payload,
// cipher-node registration, the vector append to the send buffer, the encryption query, the
// optional lock with several readers and writers, and the trace user word.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gwp.h"

namespace {

// The length 12 is two marker bytes plus the ten characters of the bracketed text. A hex escape
// takes as many hex digits as follow it, so the '[' after \xFF is what ends that escape.
const std::string kSig("\xFE\xFF[NV-GWP01]", 12);

// Builds by hand the bytes a framed writer should produce: signature, decimal payload size, then
// the payload in brackets. Only the payload is counted, so Frame("123456") is 12 + 1 + 1 + 6 + 1 =
// 21 bytes long and carries the number 6.
std::string Frame(const std::string& payload)
{
    return kSig + std::to_string(payload.size()) + "[" + payload + "]";
}

// A byte pipe that several threads may use; reads and writes move at most `chunk` bytes, and a
// write yields between pieces so that unserialised writers would interleave their frames.
struct SharedWire {
    // Guards `bytes` while reader and writer threads share the pipe. `chunk` has no such rule for
    // tests that set it: they do so before starting threads.
    std::mutex m;
    std::string bytes;
    // SIZE_MAX drops out of the std::min calls, so by default a transfer is bounded only by the
    // caller's room and the bytes there are.
    size_t chunk = SIZE_MAX;
};

// `ctx` must stay the first member: the library hands the callbacks a GWP_CONTEXT*, and they cast
// it back to Endpoint* to reach `rx` and `tx`.
struct Endpoint {
    GWP_CONTEXT ctx = {};
    SharedWire* rx = nullptr;
    SharedWire* tx = nullptr;
    // Runs on an early return from a failed ASSERT too, so tests that use an Endpoint need no
    // release of their own. Tests with a bare GWP_CONTEXT call GWP_Release themselves.
    ~Endpoint() { GWP_Release(&ctx); }
};

// Takes bytes from the front of the pipe. An empty pipe gives NV_EAGAIN with a count of 0, which
// means "nothing yet" and lets a reader try again later.
NV_RESULT WireRead(GWP_CONTEXT* c, void*, size_t* count, void* buf, size_t room)
{
    SharedWire* w = reinterpret_cast<Endpoint*>(c)->rx;
    std::lock_guard<std::mutex> g(w->m);
    size_t n = std::min({room, w->bytes.size(), w->chunk});
    std::memcpy(buf, w->bytes.data(), n);
    w->bytes.erase(0, n);
    *count = n;
    return n ? NV_OK : NV_EAGAIN;
}

// May accept less than it is offered and still return NV_OK, so the library has to come back with
// the rest. With a chunk of 3, five bytes take two calls, 3 and then 2.
NV_RESULT WireWrite(GWP_CONTEXT* c, void*, size_t* count, const void* data, size_t len)
{
    SharedWire* w = reinterpret_cast<Endpoint*>(c)->tx;
    size_t n;
    {
        // The inner block ends the lock before the yield below; a yield under the lock would keep
        // other threads from slipping in between two pieces.
        std::lock_guard<std::mutex> g(w->m);
        n = std::min(len, w->chunk);
        w->bytes.append(static_cast<const char*>(data), n);
    }
    std::this_thread::yield();
    *count = n;
    return NV_OK;
}

// Passing start = false leaves the context set up but not started, so a test can change settings
// in between. A null `rx` or `tx` is fine for a one-way endpoint as long as that direction is not
// used. A failed ASSERT here leaves only this helper, not the calling test.
void Open(Endpoint& e, int mode, SharedWire* rx, SharedWire* tx, bool start = true)
{
    e.rx = rx;
    e.tx = tx;
    // Set-up comes first because the setters answer NV_EINVAL on a context without it.
    ASSERT_EQ(GWP_Setup(&e.ctx, mode, 0), NV_OK);
    ASSERT_EQ(GWP_SetReadCallback(&e.ctx, WireRead), NV_OK);
    ASSERT_EQ(GWP_SetWriteCallback(&e.ctx, WireWrite), NV_OK);
    if (start) {
        ASSERT_EQ(GWP_Start(&e.ctx, nullptr, 0), NV_OK);
    }
}

// Returns an empty string both for a failed read and for an empty message, so a caller that must
// tell them apart passes `rc`. The message has to fit in 256 bytes; a longer one ends in a result
// other than NV_OK.
std::string ReadOne(GWP_CONTEXT* c, NV_RESULT* rc = nullptr)
{
    char buf[256];
    size_t n = 0;
    NV_RESULT r = GWP_Read(c, nullptr, &n, buf, sizeof buf, nullptr, 0);
    if (rc) *rc = r;
    return r == NV_OK ? std::string(buf, n) : std::string();
}

// ---- state and setters ---------------------------------------------------------------------

TEST(GwpExtras, StateFollowsTheContextsLife)
{
    // 100 is the answer for anything not recognised as a context: a null pointer here, a wrong
    // magic or an unknown state further down. A zeroed context is recognised and answers 0.
    EXPECT_EQ(GWP_GetState(nullptr), 100);
    GWP_CONTEXT c = {};
    EXPECT_EQ(GWP_GetState(&c), 0);
    // Setters need a set-up context; the getter answers 0 without one.
    EXPECT_EQ(GWP_SetUserValue(&c, 5), NV_EINVAL);
    // A real function is passed, so the refusal comes from the missing set-up and not from a null
    // argument.
    EXPECT_EQ(GWP_SetWrapCallback(&c, GWP_PayloadCopy), NV_EINVAL);
    EXPECT_EQ(GWP_SetMaxPayload(&c, 10), NV_EINVAL);
    EXPECT_EQ(GWP_SetLocking(&c, 1), NV_EINVAL);
    EXPECT_EQ(GWP_GetUserValue(&c), 0);
    ASSERT_EQ(GWP_Setup(&c, GWP_MODE_FRAMED, 0), NV_OK);
    EXPECT_EQ(GWP_GetState(&c), 1);
    ASSERT_EQ(GWP_Start(&c, nullptr, 0), NV_OK);
    EXPECT_EQ(GWP_GetState(&c), 2);
    GWP_Release(&c);
    EXPECT_EQ(GWP_GetState(&c), 0);

    // The state value 1 would be valid by itself, so an answer of 100 can only come from the magic
    // check.
    GWP_CONTEXT foreign = {};
    foreign.magic = 0x12345678;
    foreign.state = 1;
    EXPECT_EQ(GWP_GetState(&foreign), 100);
    EXPECT_EQ(GWP_SetUserValue(&foreign, 1), NV_EINVAL);
    EXPECT_EQ(GWP_GetUserValue(&foreign), 0);
    // The reverse case: the magic is right, but 7 is none of the states 0, 1 and 2 seen above.
    GWP_CONTEXT odd = {};
    odd.magic = GWP_MAGIC;
    odd.state = 7;
    EXPECT_EQ(GWP_GetState(&odd), 100);
}

// The first set-up installs the defaults, and a later one must not put them back. The mode differs
// between the two calls, so the values are shown to outlast a change of mode as well.
TEST(GwpExtras, SettingsMadeAfterSetUpSurviveASecondSetUp)
{
    GWP_CONTEXT c = {};
    ASSERT_EQ(GWP_Setup(&c, GWP_MODE_FRAMED, 0), NV_OK);
    EXPECT_EQ(c.maxPayload, GWP_MAX_PAYLOAD_DEFAULT);
    EXPECT_EQ(GWP_GetUserValue(&c), 0);
    ASSERT_EQ(GWP_SetMaxPayload(&c, 100), NV_OK);
    ASSERT_EQ(GWP_SetUserValue(&c, -42), NV_OK);
    ASSERT_EQ(GWP_Setup(&c, GWP_MODE_META, 0), NV_OK);
    EXPECT_EQ(c.maxPayload, 100u);
    EXPECT_EQ(GWP_GetUserValue(&c), -42);
    GWP_Release(&c);
}

TEST(GwpExtras, LargestPayloadBoundsWhatIsAcceptedAndBuilt)
{
    SharedWire wire;
    Endpoint reader, writer;
    // Neither end is started yet, so the limits below are in place before any traffic.
    Open(reader, GWP_MODE_FRAMED, &wire, nullptr, false);
    Open(writer, GWP_MODE_FRAMED, nullptr, &wire, false);
    ASSERT_EQ(GWP_SetMaxPayload(&reader.ctx, 5), NV_OK);
    ASSERT_EQ(GWP_SetMaxPayload(&writer.ctx, 5), NV_OK);
    ASSERT_EQ(GWP_Start(&reader.ctx, nullptr, 0), NV_OK);
    ASSERT_EQ(GWP_Start(&writer.ctx, nullptr, 0), NV_OK);

    size_t n = 0;
    // The size is judged before anything is sent, which is why the wire must still be empty
    // afterwards.
    EXPECT_EQ(GWP_Write(&writer.ctx, nullptr, &n, "123456", 6, nullptr, 0), GWP_ETOOBIG);
    EXPECT_TRUE(wire.bytes.empty());
    // Five bytes against a limit of 5: the limit itself is still allowed, on both the writing and
    // the reading side.
    ASSERT_EQ(GWP_Write(&writer.ctx, nullptr, &n, "12345", 5, nullptr, 0), NV_OK);
    EXPECT_EQ(ReadOne(&reader.ctx), "12345");

    // The frame is written by hand because the writer would refuse to build it. On the reading
    // side an oversized length counts as a malformed message, NV_EBADMSG, not as GWP_ETOOBIG.
    wire.bytes = Frame("123456");  // a peer with a larger limit
    NV_RESULT rc;
    ReadOne(&reader.ctx, &rc);
    EXPECT_EQ(rc, NV_EBADMSG);
}

// Wraps every payload as "W(" payload ")".
NV_RESULT Wrap(GWP_CONTEXT*, void*, GWP_BUFFER* out, const void* msg, size_t len, const GWP_BUFFER*,
               const GWP_BUFFER*)
{
    // Each append runs only if the one before succeeded, so the first error is the one returned.
    // For "abc" the output is "W(abc)", and framing then counts 6 payload bytes.
    NV_RESULT r = GWP_BufferAppend(out, "W(", 2);
    if (r == NV_OK) r = GWP_BufferAppend(out, msg, len);
    if (r == NV_OK) r = GWP_BufferAppend(out, ")", 1);
    return r;
}

TEST(GwpExtras, WrapSlotShapesThePayloadAndSurvivesASecondSetUp)
{
    SharedWire wire;
    Endpoint writer;
    Open(writer, GWP_MODE_FRAMED, nullptr, &wire, false);
    // Installed before the second set-up on purpose; if that call restored the default slot, the
    // wire would carry "abc" unwrapped.
    ASSERT_EQ(GWP_SetWrapCallback(&writer.ctx, Wrap), NV_OK);
    ASSERT_EQ(GWP_Setup(&writer.ctx, GWP_MODE_FRAMED, 0), NV_OK);
    ASSERT_EQ(GWP_Start(&writer.ctx, nullptr, 0), NV_OK);
    size_t n = 0;
    ASSERT_EQ(GWP_Write(&writer.ctx, nullptr, &n, "abc", 3, nullptr, 0), NV_OK);
    // The count reports the caller's 3 message bytes, not the 6 bytes of wrapped payload.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(wire.bytes, Frame("W(abc)"));
}

// ---- cipher nodes --------------------------------------------------------------------------

struct CountedNode {
    // Must stay first, because the release callback casts the node pointer back to the CountedNode
    // around it.
    GWP_CIPHERNODE node = {};
    int releases = 0;
    explicit CountedNode(const char* name, uint32_t options = 0)
    {
        node.name = name;
        node.options = options;
        // Only counts and frees nothing, since the nodes live on the test's stack. The lambda has
        // no captures, which is what allows it to be stored as a plain function pointer.
        node.release = [](GWP_CIPHERNODE* n) { ++reinterpret_cast<CountedNode*>(n)->releases; };
    }
};

TEST(GwpExtras, CipherNodesRegisterOncePerNameAndAreFoundAndRemoved)
{
    GWP_CONTEXT c = {};
    ASSERT_EQ(GWP_Setup(&c, GWP_MODE_HANDSHAKE, 0), NV_OK);
    // `otherA` has the same name as `a` but is another object, while `lowerA` differs from it only
    // in case.
    CountedNode a("A"), b("B"), lowerA("a"), otherA("A");
    b.node.next = &a.node;  // a stale link is cleared on registration
    ASSERT_EQ(GWP_CipherNodeAdd(&c, &a.node), NV_OK);
    ASSERT_EQ(GWP_CipherNodeAdd(&c, &b.node), NV_OK);
    // `a` already precedes `b` in the list, so a link from `b` back to `a` would turn the list
    // into a loop.
    EXPECT_EQ(b.node.next, nullptr);
    EXPECT_EQ(GWP_CipherNodeAdd(&c, &otherA.node), NV_EEXIST);
    // Adding the very same node again is refused like any other duplicate name, so it cannot be
    // linked in twice.
    EXPECT_EQ(GWP_CipherNodeAdd(&c, &a.node), NV_EEXIST);
    ASSERT_EQ(GWP_CipherNodeAdd(&c, &lowerA.node), NV_OK) << "names compare case-sensitively";

    EXPECT_EQ(GWP_CipherNodeFind(&c, "B"), &b.node);
    EXPECT_EQ(GWP_CipherNodeFind(&c, "A"), &a.node);
    EXPECT_EQ(GWP_CipherNodeFind(&c, "C"), nullptr);
    EXPECT_EQ(GWP_CipherNodeFind(nullptr, "A"), nullptr);
    // Registration order is kept.
    ASSERT_EQ(c.nodes, &a.node);
    ASSERT_EQ(a.node.next, &b.node);
    ASSERT_EQ(b.node.next, &lowerA.node);

    EXPECT_EQ(GWP_CipherNodeRemove(&c, "nope"), NV_ENOENT);
    ASSERT_EQ(GWP_CipherNodeRemove(&c, "B"), NV_OK);
    EXPECT_EQ(b.releases, 1);
    EXPECT_EQ(GWP_CipherNodeFind(&c, "B"), nullptr);

    // Set by hand here, standing in for a handshake's choice. A pointer left behind would refer to
    // a node whose release has already run.
    c.cipher = &a.node;  // the selected node is forgotten with it
    ASSERT_EQ(GWP_CipherNodeRemoveAll(&c), NV_OK);
    EXPECT_EQ(c.nodes, nullptr);
    EXPECT_EQ(c.cipher, nullptr);
    EXPECT_EQ(a.releases, 1);
    EXPECT_EQ(lowerA.releases, 1);
    // Still 1: `b` had left the list earlier, so removing the remainder does not release it again.
    // `otherA` was refused and never belonged to the list, hence its 0.
    EXPECT_EQ(b.releases, 1);
    EXPECT_EQ(otherA.releases, 0);
    GWP_Release(&c);
    EXPECT_EQ(a.releases, 1) << "released once only";
}

// The answer needs both a mode that uses ciphers and a selected node able to encipher. In
// GWP_MODE_HANDSHAKE_B, `enc` gives 1 while `dec`, which only deciphers, gives 0; in
// GWP_MODE_FRAMED even `enc` gives 0.
TEST(GwpExtras, IsEncryptingFollowsTheModeAndTheSelectedNode)
{
    CountedNode enc("E", GWP_CIPHER_ENCIPHERS | GWP_CIPHER_DECIPHERS), dec("D", GWP_CIPHER_DECIPHERS);
    struct Case {
        int mode;
        GWP_CIPHERNODE* selected;
        int expected;
    } cases[] = {
        {GWP_MODE_FRAMED, &enc.node, 0},       {GWP_MODE_RAW, &enc.node, 0},
        {GWP_MODE_HANDSHAKE_D, &enc.node, 0},  {GWP_MODE_META, &enc.node, 1},
        {GWP_MODE_HANDSHAKE, &enc.node, 1},    {GWP_MODE_HANDSHAKE_B, &enc.node, 1},
        {GWP_MODE_HANDSHAKE_B, &dec.node, 0},  {GWP_MODE_META, nullptr, 0},
    };
    for (const Case& k : cases) {
        GWP_CONTEXT c = {};
        ASSERT_EQ(GWP_Setup(&c, k.mode, 0), NV_OK);
        // Neither valid answer, so a query that returned NV_OK without storing a result would fail
        // the comparison below.
        int flag = 7;
        EXPECT_EQ(GWP_IsEncrypting(&c, &flag), GWP_ENOTREADY) << k.mode;
        ASSERT_EQ(GWP_Start(&c, nullptr, 0), NV_OK);
        // Registered, and in the handshake modes selected as the handshake would.
        ASSERT_EQ(GWP_CipherNodeAdd(&c, &enc.node), NV_OK);
        c.cipher = k.selected;
        EXPECT_EQ(GWP_IsEncrypting(&c, &flag), NV_OK) << k.mode;
        EXPECT_EQ(flag, k.expected) << k.mode << " " << (k.selected ? k.selected->name : "-");
        // Order matters for the next round: `enc` is shared by the cases, so it must leave this
        // context's list before another context registers it. The selection is cleared by hand
        // because it may be `dec`, which was never registered.
        c.cipher = nullptr;
        GWP_CipherNodeRemoveAll(&c);
        GWP_Release(&c);
    }
    int flag = 0;
    EXPECT_EQ(GWP_IsEncrypting(nullptr, &flag), NV_EINVAL);
}

// ---- send buffer ---------------------------------------------------------------------------

TEST(GwpExtras, SendAppendVQueuesBytesAheadOfTheNextFrame)
{
    SharedWire wire;
    Endpoint writer;
    Open(writer, GWP_MODE_FRAMED, nullptr, &wire);
    // A null pointer is accepted with length 0; the `bad` piece further down has a null pointer
    // with length 4 and is refused.
    GWP_IOVEC pieces[3] = {{"ab", 2}, {nullptr, 0}, {"cde", 3}};
    size_t count = 99;
    ASSERT_EQ(GWP_SendAppendV(&writer.ctx, &count, pieces, 3), NV_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(wire.bytes.empty()) << "appended, not written";
    size_t n = 0;
    ASSERT_EQ(GWP_Write(&writer.ctx, nullptr, &n, "x", 1, nullptr, 0), NV_OK);
    // The queued bytes go out raw, with no frame of their own, and the frame for "x" follows
    // directly behind them.
    EXPECT_EQ(wire.bytes, "abcde" + Frame("x"));

    GWP_IOVEC bad[1] = {{nullptr, 4}};
    EXPECT_EQ(GWP_SendAppendV(&writer.ctx, &count, bad, 1), NV_EINVAL);
    // The count still held 5 from the first call, so a failure has to reset it.
    EXPECT_EQ(count, 0u);
}

TEST(GwpExtras, SendAppendVOnAFullFixedBufferAddsNothing)
{
    GWP_CONTEXT c = {};
    ASSERT_EQ(GWP_Setup(&c, GWP_MODE_FRAMED, 0), NV_OK);
    // "abc" alone fits into 4 bytes, but "abc" and "de" need 5. The total must therefore be judged
    // before the first piece is copied.
    uint8_t storage[4];
    // Swaps the context's send buffer for one over fixed storage, which has to live until
    // GWP_Release at the end of the test.
    ASSERT_EQ(GWP_BufferInit(&c.out, storage, sizeof storage, 0, GWP_BUFINIT_FIXED), NV_OK);
    GWP_IOVEC pieces[2] = {{"abc", 3}, {"de", 2}};
    size_t count = 99;
    EXPECT_EQ(GWP_SendAppendV(&c, &count, pieces, 2), NV_ENOBUFS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GWP_BufferDataLen(&c.out), 0u) << "no piece is appended alone";
    // The same first piece is accepted when offered alone, so the refusal left the buffer usable.
    ASSERT_EQ(GWP_SendAppendV(&c, &count, pieces, 1), NV_OK);
    EXPECT_EQ(count, 3u);
    GWP_Release(&c);
}

// ---- lock ----------------------------------------------------------------------------------

TEST(GwpExtras, LockIsCreatedAndDestroyedOnRequest)
{
    GWP_CONTEXT c = {};
    ASSERT_EQ(GWP_Setup(&c, GWP_MODE_FRAMED, 0), NV_OK);
    EXPECT_EQ(GWP_SetLocking(&c, 0), NV_OK) << "no lock: nothing to do";
    ASSERT_EQ(GWP_SetLocking(&c, 1), NV_OK);
    ASSERT_NE(c.lock, nullptr);
    GWP_LOCK* first = c.lock;
    EXPECT_EQ(GWP_SetLocking(&c, 1), NV_OK);
    EXPECT_EQ(c.lock, first) << "a second switch-on keeps the lock";
    EXPECT_EQ(GWP_SetLocking(&c, 0), NV_OK);
    EXPECT_EQ(c.lock, nullptr);
    // Switched on once more so that GWP_Release has a lock to destroy.
    ASSERT_EQ(GWP_SetLocking(&c, 1), NV_OK);
    GWP_Release(&c);  // destroys the lock (the sanitizer build sees a leak otherwise)
    EXPECT_EQ(c.lock, nullptr);
    EXPECT_EQ(GWP_SetLocking(nullptr, 1), NV_EINVAL);
}

// Several writers and several readers on one locked context each: every message arrives whole
// although the transport moves three bytes at a time and yields between them.
TEST(GwpExtras, LockedContextsServeSeveralWritersAndReaders)
{
    SharedWire wire;
    // A message such as "t0-m0-payload" has 13 bytes and its frame 12 + 2 + 1 + 13 + 1 = 29, so it
    // needs at least ten raw writes. Each gap between them is a chance for an unlocked writer to
    // break in.
    wire.chunk = 3;
    Endpoint writer, reader;
    Open(writer, GWP_MODE_FRAMED, nullptr, &wire);
    Open(reader, GWP_MODE_FRAMED, &wire, nullptr);
    ASSERT_EQ(GWP_SetLocking(&writer.ctx, 1), NV_OK);
    ASSERT_EQ(GWP_SetLocking(&reader.ctx, 1), NV_OK);

    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the thread runs; the other
        // captures are references to objects that outlive the joins.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string m = "t" + std::to_string(t) + "-m" + std::to_string(i) + "-payload";
                size_t n = 0;
                EXPECT_EQ(GWP_Write(&writer.ctx, nullptr, &n, m.data(), m.size(), nullptr, 0), NV_OK);
            }
        });
    }
    std::mutex gotLock;
    // A multiset keeps duplicates, so a message delivered twice would show up as a difference,
    // just as a lost one would.
    std::multiset<std::string> got;
    std::atomic<int> taken{0};
    std::atomic<int> failures{0};
    // Bounds the readers' loop: if a message were lost, `taken` would never reach 200, and the
    // test should then end in a failed comparison instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&] {
            while (taken.load() < kThreads * kEach && std::chrono::steady_clock::now() < deadline) {
                NV_RESULT rc;
                std::string m = ReadOne(&reader.ctx, &rc);
                // Normal while the writers are still busy, or when several readers go for the last
                // message. The loser yields, then sees the full count and leaves.
                if (rc == NV_EAGAIN) {
                    std::this_thread::yield();
                    continue;
                }
                if (rc != NV_OK) {
                    ++failures;
                    return;
                }
                // Counted before the insert, so `taken` can reach 200 while a message is still on
                // its way into `got`. The comparison waits for the joins and does not depend on
                // the counter.
                ++taken;
                std::lock_guard<std::mutex> g(gotLock);
                got.insert(m);
            }
        });
    }
    for (auto& t : writers) t.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) expected.insert("t" + std::to_string(t) + "-m" + std::to_string(i) + "-payload");
    EXPECT_EQ(got, expected);
}

// A reader that waits inside the raw read does not keep a writer of the same context out: the
// lock is let go around the transport calls.
struct Gate {
    // Guards both flags. The one condition variable serves both directions: the callback announces
    // `entered`, and the test announces `open`.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
};
// Lets the plain callback function find the test's Gate. It is set before the reader thread starts
// and cleared only after the join.
Gate* g_gate = nullptr;

NV_RESULT GatedRead(GWP_CONTEXT* c, void* arg, size_t* count, void* buf, size_t room)
{
    {
        std::unique_lock<std::mutex> l(g_gate->m);
        g_gate->entered = true;
        g_gate->cv.notify_all();
        // The wait gives up `m`, so the test can take it to look at `entered` and set `open`.
        // After 30 seconds it fails with NV_ETIMEDOUT, which keeps a broken run from hanging.
        if (!g_gate->cv.wait_for(l, std::chrono::seconds(30), [] { return g_gate->open; })) {
            *count = 0;
            return NV_ETIMEDOUT;
        }
    }
    return WireRead(c, arg, count, buf, room);
}

TEST(GwpExtras, LockIsLetGoWhileTheTransportWaits)
{
    SharedWire in, out;
    Endpoint e;
    Open(e, GWP_MODE_FRAMED, &in, &out);
    ASSERT_EQ(GWP_SetLocking(&e.ctx, 1), NV_OK);
    // Replaces the WireRead that Open installed, and does so before the reader thread exists.
    ASSERT_EQ(GWP_SetReadCallback(&e.ctx, GatedRead), NV_OK);
    Gate gate;
    g_gate = &gate;
    // The whole frame is in the pipe beforehand, so once the gate opens the read can finish
    // without another writer.
    in.bytes = Frame("incoming");
    NV_RESULT readRc = -1;
    std::string readMsg;
    std::thread reader([&] { readMsg = ReadOne(&e.ctx, &readRc); });
    {
        std::unique_lock<std::mutex> l(gate.m);
        // Without this wait the write could run before the reader reaches the transport, and the
        // test would pass without proving anything.
        ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(30), [&] { return gate.entered; }));
    }
    size_t n = 0;
    // If the context lock were held during the raw read, this write would be stuck until the gate
    // timed out; the read would then report NV_ETIMEDOUT and fail the check below.
    EXPECT_EQ(GWP_Write(&e.ctx, nullptr, &n, "outgoing", 8, nullptr, 0), NV_OK);
    {
        std::lock_guard<std::mutex> l(gate.m);
        gate.open = true;
        gate.cv.notify_all();
    }
    // The join must come before `readRc` and `readMsg` are looked at, since the thread writes them
    // without a lock.
    reader.join();
    g_gate = nullptr;
    EXPECT_EQ(out.bytes, Frame("outgoing"));
    EXPECT_EQ(readRc, NV_OK);
    EXPECT_EQ(readMsg, "incoming");
}

// ---- traces --------------------------------------------------------------------------------

struct UserCapture {
    // First member, because the handler pointer passed to Fn is cast back to the UserCapture
    // around it.
    NV_TRACE_HANDLER h;
    std::vector<int> users;
    static NV_RESULT Fn(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER* handler)
    {
        auto* c = reinterpret_cast<UserCapture*>(handler);
        // One trace message can hold several parts, so the chain is walked to its end and each
        // part is matched by kind. Frame records are stored with a plus sign and failed reads with
        // a minus sign, so one vector shows both kind and order.
        for (const NV_TRACE_PART* p = msg->first; p; p = p->next) {
            if (NV_TracePartIs(p, GWP_TraceKindFrame()))
                c->users.push_back(reinterpret_cast<const GWP_TRACE_FRAME*>(p)->traceUser);
            if (NV_TracePartIs(p, GWP_TraceKindReadCallback()))
                c->users.push_back(-reinterpret_cast<const GWP_TRACE_READCB*>(p)->traceUser);
        }
        return NV_OK;
    }
    // The handler is registered by address, so the object must stay where it is until the
    // destructor removes it. Its scope also decides which records are captured.
    UserCapture() : h{Fn} { NV_TraceSetHandler(&h, "gwp-extras-test", NV_TRACE_CMD_ADD); }
    ~UserCapture() { NV_TraceSetHandler(&h, "gwp-extras-test", NV_TRACE_CMD_REMOVE); }
};

NV_RESULT FailingRead(GWP_CONTEXT*, void*, size_t* count, void*, size_t)
{
    *count = 0;
    return NV_ECONNRESET;
}

TEST(GwpExtras, TraceRecordsCarryTheTraceUserWord)
{
    EXPECT_STREQ(GWP_TraceKindFrame(), "GWP_TraceMessage_Frame");
    EXPECT_STREQ(GWP_TraceKindReadCallback(), "GWP_TraceMessage_ReadCallback");
    SharedWire wire;
    Endpoint e;
    Open(e, GWP_MODE_FRAMED, &wire, &wire);
    // The accessors take no context, so the word is not tied to this test's endpoint and has to be
    // put back at the end.
    const int before = GWP_GetTraceUser();
    GWP_SetTraceUser(77);
    {
        UserCapture cap;
        size_t n = 0;
        ASSERT_EQ(GWP_Write(&e.ctx, nullptr, &n, "x", 1, nullptr, 0), NV_OK);
        // The written frame is still in the pipe, but this callback fails before it can be read,
        // so the second record is a read failure and not a received frame.
        GWP_SetReadCallback(&e.ctx, FailingRead);
        char buf[4];
        EXPECT_EQ(GWP_Read(&e.ctx, nullptr, &n, buf, sizeof buf, nullptr, 0), NV_ECONNRESET);
        EXPECT_EQ(cap.users, (std::vector<int>{77, -77}));
    }
    GWP_SetTraceUser(before);
}

TEST(GwpBufferNames, BankNamesDoWhatTheirOperationsDo)
{
    GWP_BUFFER b;
    // Filled with junk to show that GWP_BufferClear sets the fields without using their old
    // values. Treating the junk pointer as memory to free would be fatal.
    std::memset(static_cast<void*>(&b), 0xA5, sizeof b);
    ASSERT_EQ(GWP_BufferClear(&b), NV_OK);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.flags, 0u);
    ASSERT_EQ(GWP_BufferAppend(&b, "hello", 5), NV_OK);
    uint8_t* data = nullptr;
    size_t len = 0;
    ASSERT_EQ(GWP_BufferGetData(&b, &data, &len), NV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), "hello");
    ASSERT_EQ(GWP_BufferEmpty(&b), NV_OK);
    EXPECT_EQ(GWP_BufferDataLen(&b), 0u);
    ASSERT_EQ(GWP_BufferRelease(&b), NV_OK);
    EXPECT_EQ(b.data, nullptr);
}

}  // namespace
