// Core simulator, console side: request payloads as the console writes them, the record text, and
// the token round against a raw pipe client in this process (malformed records dropped).
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "console_sim.h"
#include "conversa_pipe.h"
#include "nv_ipc.h"
#include "nv_test_support.h"

namespace {

// Checks how the simulator parses and prints console requests, then plays one console session over
// a message pipe. The table test calls the parser and formatter directly. The pipe test runs on a
// fixture that points the IPC endpoints at a scratch directory, where simulator and client meet.
// Its steps share one connection and one token, so their order matters: create, open, accept,
// token in, token out, message, close.
std::vector<uint8_t> B(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(ConsoleSimRequest, ValueIsDecimalWithOneNul)
{
    using namespace std::string_literals;
    // The s suffix keeps the NULs that a plain literal would lose: "7\0"s is two bytes and passes,
    // "7"s is one byte and is refused for lacking its end.
    struct {
        std::string payload;
        bool ok;
        long value;
    } cases[] = {
        {"7\0"s, true, 7},     {"-1\0"s, true, -1},  {"120\0"s, true, 120}, {"0\0"s, true, 0},
        {"7"s, false, 0},      {"\0"s, false, 0},    {"-\0"s, false, 0},    {"07\0"s, false, 0},
        {"7a\0"s, false, 0},   {"7\0\0"s, false, 0}, {" 7\0"s, false, 0},   {""s, false, 0},
        {"12345678901\0"s, false, 0}, {"-2147483648\0"s, true, -2147483648L},
    };
    for (const auto& c : cases) {
        // No case has the value 99, so a parser that returns true without storing a result fails
        // the comparison below.
        long v = 99;
        EXPECT_EQ(coresim::ParseRequestValue(B(c.payload), &v), c.ok) << c.payload;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.payload;
        }
    }
    EXPECT_EQ(coresim::FormatConsoleRecord({25, B(std::string("-1\0", 3))}), "request code=25 value=-1");
    EXPECT_EQ(coresim::FormatConsoleRecord({20, B("x\n")}), "record code=20 length=2 data=\"x\\x0A\"");
    // The payload would parse as the value 5, yet code 99 prints as a raw record: the code decides
    // the form too.
    EXPECT_EQ(coresim::FormatConsoleRecord({99, B(std::string("5\0", 2))}), "record code=99 length=2 data=\"5\\x00\"");
}

class ConsoleSimPipe : public nvtest::ScratchDirTest {
protected:
    ConsoleSimPipe() : nvtest::ScratchDirTest("con-pipe") {}
    void SetUp() override
    {
        nvtest::ScratchDirTest::SetUp();
        ASSERT_EQ(NV_IpcSetEndpointDir((dir_ + "/tmp/ipc").c_str()), 0);
    }
    void TearDown() override
    {
        NV_IpcSetEndpointDir(nullptr);
        nvtest::ScratchDirTest::TearDown();
    }
    // An ASSERT here leaves only this helper; the calling test runs on after a failed write.
    static void Write(NV_MSGPIPE* p, int32_t code, const std::string& payload)
    {
        uint8_t rec[conversa::kRegistroMax];
        const size_t n = conversa::MontaRegistro(code, payload.data(), payload.size(), rec);
        ASSERT_EQ(NV_MsgPipeWrite(p, rec, n), ssize_t(n));
    }
};

TEST_F(ConsoleSimPipe, TokenRoundCarriesOneRequestAndSkipsMalformedRecords)
{
    coresim::ConsoleSim sim;
    ASSERT_EQ(sim.Create(), NV_OK);
    NV_MSGPIPE client;
    ASSERT_EQ(NV_MsgPipeOpen(&client, conversa::kNomePipe, conversa::kRegistroMax), 0);
    ASSERT_EQ(sim.Accept(10000), NV_OK);
    const uint8_t shortRecord[2] = {1, 2};
    // Two bytes cannot hold the four-byte code that starts a record.
    ASSERT_EQ(NV_MsgPipeWrite(&client, shortRecord, sizeof shortRecord), 2);  // not a record
    Write(&client, conversa::kCodigoToken, "");
    std::vector<coresim::ConsoleRecord> before;
    ASSERT_EQ(sim.AwaitToken(10000, &before), NV_OK);
    EXPECT_TRUE(before.empty());
    EXPECT_TRUE(sim.HoldsToken());

    // The console answers the token with a request and the token.
    std::thread console([&] {
        uint8_t rec[conversa::kRegistroMax];
        NV_IPC_MSGINFO info;
        ASSERT_EQ(NV_MsgPipeRead(&client, rec, sizeof rec, 10000, nullptr, &info), 0);
        EXPECT_EQ(info.length, 4u);
        Write(&client, conversa::kReqAtivar, std::string("12\0", 3));
        Write(&client, conversa::kCodigoToken, "");
    });
    std::vector<coresim::ConsoleRecord> requests;
    // EXPECT, not ASSERT: returning before the join would destroy a running thread object and
    // terminate the program.
    EXPECT_EQ(sim.PassToken(10000, &requests), NV_OK);
    console.join();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(coresim::FormatConsoleRecord(requests[0]), "request code=22 value=12");

    // Messages: texts with their NULs, and a payload over 4096 bytes is refused.
    EXPECT_EQ(sim.SendTexts(conversa::kMsgProcessoAtivo, "P 7", "nome"), NV_OK);
    EXPECT_EQ(sim.Send(conversa::kMsgLinhaConsole, std::string(4097, 'x').data(), 4097), NV_EINVAL);
    uint8_t rec[conversa::kRegistroMax];
    NV_IPC_MSGINFO info;
    ASSERT_EQ(NV_MsgPipeRead(&client, rec, sizeof rec, 10000, nullptr, &info), 0);
    // 13 bytes: the code 3 as four little-endian bytes, "P 7" with its NUL (4), "nome" with its
    // NUL (5).
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), info.length), std::string("\x03\0\0\0P 7\0nome\0", 13));

    // The console goes: the simulator says so, and takes the next one.
    NV_MsgPipeClose(&client);
    coresim::ConsoleRecord r;
    EXPECT_EQ(sim.Receive(&r, 10000), NV_EPIPE);
    EXPECT_FALSE(sim.HoldsToken());
}

}  // namespace
