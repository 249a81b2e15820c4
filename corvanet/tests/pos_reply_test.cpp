// Replies to the terminal: the standard, refusal, bare and short replies, and the replies built
// from a transaction-log record with their R11 rule.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "corvanet_module.h"
#include "module_traits.h"
#include "pos_reply.h"

namespace {

std::string Bytes(const uint8_t* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Holds a request for the reply builders to work on. They take the reply's header from it, and
// some of them wipe it afterwards, so the fixture keeps its own copy of the header to compare
// with.
class Reply : public ::testing::Test {
protected:
    void SetUp() override
    {
        b_ = std::make_unique<PosExchangeBuffers>();
        std::memset(b_.get(), 0, sizeof *b_);
        uint8_t* r = b_->request;
        r[0] = 0x00; r[1] = 0x03;
        r[2] = 1; r[3] = 48;
        std::memcpy(r + 4, "TERM0001", 8);
        std::memcpy(r + 12, "012", 3);
        r[15] = 77;
        r[16] = 0x34; r[17] = 0x12;
        std::memcpy(r + 20, "EMP00001", 8);
        const char fields[] = "TRN:48\0DPIN:1234567890ABCDEF";
        // sizeof counts the zero byte between the fields and the one at the end: 6 + 1 + 21 + 1 =
        // 29. That fits in the low byte of the length word, and the high byte stays zero from the
        // memset.
        std::memcpy(r + 30, fields, sizeof fields);
        r[28] = uint8_t(sizeof fields);
        b_->requestLength = 30 + sizeof fields;
        // Copied here because BuildPosReply clears the request, after which the original header
        // can no longer be read from it.
        std::memcpy(header_, r, 30);
    }
    // The header bytes other than 2 and 3 and the length word are the request's.
    void ExpectHeaderCopied() const
    {
        // Skips bytes 2 and 3, the result and the code, and the length word at 28, which the
        // builders set themselves.
        EXPECT_EQ(Bytes(b_->reply, 2), Bytes(header_, 2));
        EXPECT_EQ(Bytes(b_->reply + 4, 24), Bytes(header_ + 4, 24));
    }
    std::unique_ptr<PosExchangeBuffers> b_;
    uint8_t header_[30];
};

TEST_F(Reply, StandardReplyWithEmptyTextHasTheEmptyDisplayItem)
{
    uint16_t length = 0;
    BuildPosReply(*b_, kReplyDone, "", kCodeDone, &length);
    // An empty text still leaves a display item of length byte and 'D', 2 bytes. The 'H' item adds
    // its length byte and 86 bytes, which makes 89.
    EXPECT_EQ(LoadLe16(b_->reply + 28), 89);
    EXPECT_EQ(length, 30 + 89);
    EXPECT_EQ(b_->reply[30], 1);
    EXPECT_EQ(b_->reply[31], 'D');
    EXPECT_EQ(b_->reply[32], 86);
    EXPECT_EQ(b_->reply[33], 'H');
    EXPECT_EQ(Bytes(b_->reply + 34, 85), "00" + std::string(83, '0'));
}

TEST_F(Reply, StandardReplyLayoutAndTheRequestIsClearedAfterwards)
{
    uint16_t length = 0;
    BuildPosReply(*b_, kReplyRefused, "Transacao nao permitida", kCodeRefused, &length);
    ExpectHeaderCopied();
    EXPECT_EQ(b_->reply[2], 255);
    EXPECT_EQ(b_->reply[3], 48);
    const size_t text = std::strlen("Transacao nao permitida");
    // The text has 23 characters, so the variable part is 23 + 89 = 112 bytes and the whole reply
    // 142.
    EXPECT_EQ(LoadLe16(b_->reply + 28), text + 89);
    EXPECT_EQ(length, 30 + text + 89);
    EXPECT_EQ(b_->reply[30], text + 1);
    EXPECT_EQ(Bytes(b_->reply + 31, text + 1), "DTransacao nao permitida");
    // 0x56 is 86, the length of the 'H' item. The item lies right after the text, so its offsets
    // move with the text's length.
    EXPECT_EQ(Bytes(b_->reply + 32 + text, 3), std::string("\x56H") + "F");
    EXPECT_EQ(Bytes(b_->reply + 34 + text, 85), "FF" + std::string(83, '0'));

    EXPECT_EQ(b_->requestLength, 0u);
    for (size_t i = 0; i < sizeof b_->request; ++i) ASSERT_EQ(b_->request[i], 0) << "request byte " << i;
}

TEST_F(Reply, RefusalResultFollowsTheCode)
{
    struct Case {
        const char* code;
        uint8_t byte2;
        uint8_t byte3;
    } cases[] = {{"F0", 0, 15}, {"F8", 248, 48}, {"FF", 255, 48}, {"S4", 255, 48}, {"F80", 255, 48}};
    for (const Case& c : cases) {
        // Each build clears the request, so the fixture is set up again for every case.
        SetUp();
        uint16_t length = 0;
        BuildRefusalReply(*b_, "Recusada", c.code, &length);
        EXPECT_EQ(b_->reply[2], c.byte2) << c.code;
        EXPECT_EQ(b_->reply[3], c.byte3) << c.code;
        // "Recusada" has 8 characters, so the display item takes 10 bytes with its length byte and
        // 'D'. Two more skip the next length byte and the 'H'.
        EXPECT_EQ(Bytes(b_->reply + 30 + 10 + 2, 2), std::string(c.code, 2)) << c.code;
    }
}

TEST_F(Reply, LongTextIsCutToOneItem)
{
    const std::string text(400, 'x');
    uint16_t length = 0;
    BuildPosReply(*b_, kReplyDone, text.c_str(), kCodeDone, &length);
    // One length byte can say at most 255, and 'D' takes one of those, so 254 characters of the
    // 400 remain. The length word is then 254 + 89 = 343, more than one byte can hold.
    EXPECT_EQ(b_->reply[30], 255);
    EXPECT_EQ(LoadLe16(b_->reply + 28), 254 + 89);
    EXPECT_EQ(length, 30 + 254 + 89);
}

TEST_F(Reply, BareReplyKeepsTheRequest)
{
    uint16_t length = 0;
    // Only the header is sent back. Unlike the standard reply, this one leaves the request as it
    // was, so it can still be processed.
    BuildBareReply(*b_, kReplyDone, &length);
    EXPECT_EQ(length, 30);
    EXPECT_EQ(LoadLe16(b_->reply + 28), 0);
    EXPECT_EQ(b_->reply[2], 0);
    ExpectHeaderCopied();
    EXPECT_EQ(Bytes(b_->request, 30), Bytes(header_, 30));
    EXPECT_NE(b_->requestLength, 0u);
}

TEST_F(Reply, ShortReplyWithAndWithoutText)
{
    uint8_t reply[kPosRequestMax] = {};
    uint16_t length = 0;
    BuildShortReply(header_, reply, kReplyRefused, "Nid invalido", &length);
    // "Nid invalido" is 12 characters; with 'D' and the length byte that makes 14.
    EXPECT_EQ(length, 30 + 14);
    EXPECT_EQ(reply[2], 255);
    EXPECT_EQ(LoadLe16(reply + 28), 14);
    EXPECT_EQ(Bytes(reply + 30, 14), "\x0D" "DNid invalido");

    // Uses the same buffer again, so the length word must be set back to 0. With no text there is
    // no display item at all, not an empty one.
    BuildShortReply(header_, reply, kReplyDone, nullptr, &length);
    EXPECT_EQ(length, 30);
    EXPECT_EQ(LoadLe16(reply + 28), 0);
    EXPECT_EQ(Bytes(reply + 4, 24), Bytes(header_ + 4, 24));
}

// ----- replies from a log record ------------------------------------------------------------

struct R11Call {
    // Records what the builder passed on, so a test can see whether the appender was called and
    // with which code and kind.
    int calls = 0;
    std::string code;
    char kind = 0;
};

// Keeps to the appender's contract: write at the given place, return the number of bytes written,
// and return 0 without writing when the room is too small. The item is 5 bytes, a length byte of 4
// and "XR11".
size_t FakeR11(uint8_t* at, size_t room, const char* code, char kind, void* context)
{
    auto* c = static_cast<R11Call*>(context);
    ++c->calls;
    c->code = code;
    c->kind = kind;
    if (room < 5) return 0;
    std::memcpy(at, "\x04XR11", 5);
    return 5;
}

// Uses other identifiers than the Reply fixture. The NSU is a pointer to a literal with its length
// given separately, so it stays valid after the record is returned.
LogRecordReplySource Record(uint8_t internalCode)
{
    LogRecordReplySource r = {};
    r.establishmentKnown = true;
    r.interfaceVersion = 0x0300;
    r.transactionCode = 48;
    r.internalCode = internalCode;
    std::memcpy(r.terminalId, "TERM0002", 8);
    std::memcpy(r.terminalNumber, "003", 3);
    r.nid = 9;
    std::memcpy(r.companyCode, "EMP00002", 8);
    r.hostNsu = "123456789";
    r.hostNsuLength = 9;
    return r;
}

TEST(RecordReply, ServiceUnavailableLayout)
{
    uint8_t reply[kPosRequestMax];
    // The fill shows that the zero reference and reserved bytes checked below are really written
    // and not left over.
    std::memset(reply, 0xEE, sizeof reply);
    uint16_t length = 0;
    ASSERT_TRUE(BuildServiceUnavailableReply(reply, Record(0x10), &length, false, nullptr));
    // The display item is 1 + 1 + 15 = 17 bytes and the 'H' item 1 + 86 = 87, together 104. The
    // second one therefore starts at 30 + 17 = 47.
    EXPECT_EQ(length, 30 + 104);
    EXPECT_EQ(LoadLe16(reply), 0x0300);
    EXPECT_EQ(reply[2], 131);
    EXPECT_EQ(reply[3], 48);
    EXPECT_EQ(Bytes(reply + 4, 8), "TERM0002");
    EXPECT_EQ(Bytes(reply + 12, 3), "003");
    EXPECT_EQ(reply[15], 9);
    EXPECT_EQ(LoadLe16(reply + 16), 0);
    EXPECT_EQ(Bytes(reply + 18, 2), std::string(2, '\0'));
    EXPECT_EQ(Bytes(reply + 20, 8), "EMP00002");
    EXPECT_EQ(LoadLe16(reply + 28), 104);
    EXPECT_EQ(Bytes(reply + 30, 17), "\x10" "DServico indisp.");
    EXPECT_EQ(reply[47], 86);
    EXPECT_EQ(Bytes(reply + 48, 3), "HTM");
}

TEST(RecordReply, R11ItemKindByInternalCodeOnlyWithTheFlag)
{
    struct Case {
        uint8_t internalCode;
        char kind;
    } cases[] = {{0x2F, '1'}, {0x30, '0'}, {0x3F, '0'}, {0x40, '1'}};
    // The values sit on both sides of each limit: 0x30 to 0x3F gives kind '0', while 0x2F and 0x40
    // give '1'.
    for (const Case& c : cases) {
        R11Call call;
        R11Appender appender = {FakeR11, &call};
        uint8_t reply[kPosRequestMax];
        uint16_t length = 0;
        ASSERT_TRUE(BuildServiceUnavailableReply(reply, Record(c.internalCode), &length, true, &appender));
        EXPECT_EQ(call.calls, 1);
        EXPECT_EQ(call.kind, c.kind) << int(c.internalCode);
        EXPECT_EQ(call.code, "00");
        // The 5 bytes the appender reports are added to both the length word and the total length.
        EXPECT_EQ(LoadLe16(reply + 28), 104 + 5);
        EXPECT_EQ(length, 30 + 104 + 5);

        R11Call none;
        R11Appender unused = {FakeR11, &none};
        // An appender is passed here as well, but without the flag it must not be called.
        ASSERT_TRUE(BuildServiceUnavailableReply(reply, Record(c.internalCode), &length, false, &unused));
        EXPECT_EQ(none.calls, 0);
        EXPECT_EQ(length, 30 + 104);
    }
}

TEST(RecordReply, EchoReplyLayout)
{
    uint8_t reply[kPosRequestMax];
    uint16_t length = 0;
    ASSERT_TRUE(BuildReplyForLogRecord(reply, Record(0x10), &length, false, nullptr));
    EXPECT_EQ(reply[2], 131);
    EXPECT_EQ(reply[30], 86);
    EXPECT_EQ(Bytes(reply + 31, 3), "HTM");
    const std::string echo = "5ECHO:123456789";
    // This reply has no display item: the 'H' item takes bytes 30 to 116, and the echo follows
    // with its length byte at 117. "5ECHO:" and the nine digits are 15 characters, so the reply is
    // 30 + 87 + 1 + 15 = 133 bytes.
    EXPECT_EQ(reply[117], echo.size());
    EXPECT_EQ(Bytes(reply + 118, echo.size()), echo);
    EXPECT_EQ(LoadLe16(reply + 28), 87 + 1 + echo.size());
    EXPECT_EQ(length, 30 + 87 + 1 + echo.size());
}

// The 83 characters after "TM" in the 'H' item of a reply built from a log record: '0' in the
// layout-L0503 build, zero bytes in the layout-L0502 build. The standard reply keeps its '0'.
TEST(RecordReply, CodeItemFillOfEachBuild)
{
    struct Case {
        const ModuleTraits& (*traits)();
        char fill;
    } const cases[] = {{CorvanetL0503Traits, '0'}, {CorvanetL0502Traits, '\0'}};
    // The traits belong to the one shared module, so they are put back after the loop for the
    // tests that follow.
    const ModuleTraits* before = Module().traits;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traits().layout);
        Module().traits = &c.traits();
        const std::string filled = "TM" + std::string(83, c.fill);
        uint8_t reply[kPosRequestMax];
        std::memset(reply, 0xEE, sizeof reply);
        uint16_t length = 0;
        ASSERT_TRUE(BuildServiceUnavailableReply(reply, Record(0x10), &length, false, nullptr));
        EXPECT_EQ(length, 30 + 104);
        EXPECT_EQ(reply[47], 86);
        EXPECT_EQ(Bytes(reply + 49, 85), filled);
        // Filled again so that the zero bytes of the second build are seen to be written by this
        // call.
        std::memset(reply, 0xEE, sizeof reply);
        ASSERT_TRUE(BuildReplyForLogRecord(reply, Record(0x10), &length, false, nullptr));
        EXPECT_EQ(reply[30], 86);
        EXPECT_EQ(Bytes(reply + 32, 85), filled);
        // The echo must stay at the same place in both builds, because the zero bytes count
        // towards the item's 86 just as the '0' characters do.
        EXPECT_EQ(Bytes(reply + 118, 5), "5ECHO");

        PosExchangeBuffers b = {};
        BuildPosReply(b, kReplyRefused, "x", "FF", &length);
        // With the one-character text "x" the code starts at 35: two length bytes, 'D', 'x' and
        // 'H' come before it.
        EXPECT_EQ(Bytes(b.reply + 35, 85), "FF" + std::string(83, '0'));
    }
    Module().traits = before;
}

TEST(RecordReply, NothingIsBuiltForAnUnknownEstablishment)
{
    LogRecordReplySource r = Record(0x10);
    r.establishmentKnown = false;
    uint8_t reply[kPosRequestMax];
    std::memset(reply, 0xEE, sizeof reply);
    // Starts at a value other than zero to show that a refused build sets it to 0. The reply keeps
    // its fill, and the null appender is harmless despite the flag because nothing is built.
    uint16_t length = 77;
    EXPECT_FALSE(BuildServiceUnavailableReply(reply, r, &length, true, nullptr));
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(BuildReplyForLogRecord(reply, r, &length, true, nullptr));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(reply[0], 0xEE);
}

}  // namespace
