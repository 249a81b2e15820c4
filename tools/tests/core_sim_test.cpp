// Core simulator: request layout, reply decoding and its text form, company records, the key
// set-up refusals, and the program's command line against the POS endpoint in this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audit.h"
#include "base_directory.h"
#include "core_sim.h"
#include "interpdv.h"
#include "ipc_cipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kKeyVar[] = "TVSIMTSTKEY";
const char kKeyValue[] = "valor-de-teste-do-simulador";

std::string Read(const std::string& path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fd);
    return out;
}

TEST(CoreSimRequest, HeaderFieldsAndNulTerminatedFields)
{
    coresim::RequestHeader h;
    h.version = 0x0300;
    h.type = 1;
    h.code = 17;
    h.terminalId = "TERM";             // padded with blanks
    h.terminalNumber = "0071";         // cut to 3
    h.nid = 9;
    h.reference = 0x1234;
    h.company = "EMPRESA1";
    const Bytes r = coresim::BuildRequest(h, {"4111111111111111", "TRAT:1"});
    ASSERT_EQ(r.size(), 30u + 17 + 7);
    EXPECT_EQ(r[0], 0x00);
    EXPECT_EQ(r[1], 0x03);
    EXPECT_EQ(r[2], 1);
    EXPECT_EQ(r[3], 17);
    EXPECT_EQ(std::string(r.begin() + 4, r.begin() + 12), "TERM    ");
    EXPECT_EQ(std::string(r.begin() + 12, r.begin() + 15), "007");
    EXPECT_EQ(r[15], 9);
    EXPECT_EQ(r[16], 0x34);
    EXPECT_EQ(r[17], 0x12);
    EXPECT_EQ(std::string(r.begin() + 20, r.begin() + 28), "EMPRESA1");
    EXPECT_EQ(r[28] | (r[29] << 8), 24);
    EXPECT_EQ(std::string(r.begin() + 30, r.end()), std::string("4111111111111111\0TRAT:1\0", 24));
}

TEST(CoreSimReply, DecodesHeaderAndItemsAndFormatsThem)
{
    Bytes rec = {7, 0};
    Bytes reply = coresim::BuildRequest(coresim::RequestHeader(), {});
    reply[2] = 0;
    const std::string text = "Terminal \"Aberto\"";
    reply.push_back(uint8_t(text.size() + 1));
    reply.push_back('D');
    reply.insert(reply.end(), text.begin(), text.end());
    reply.push_back(3);
    reply.push_back('H');
    reply.push_back('0');
    reply.push_back('\x01');
    reply.push_back(9);  // an item whose length runs past the end
    reply.push_back('X');
    rec.insert(rec.end(), reply.begin(), reply.end());

    coresim::DecodedReply d;
    ASSERT_TRUE(coresim::DecodeReply(rec.data(), rec.size(), &d));
    EXPECT_EQ(d.prefix, 7);
    EXPECT_EQ(d.length, reply.size());
    EXPECT_EQ(d.terminalId, "TERM0001");
    ASSERT_EQ(d.items.size(), 2u);
    EXPECT_EQ(d.items[0].tag, 'D');
    EXPECT_EQ(d.items[0].data, text);
    EXPECT_EQ(d.items[1].data, std::string("0\x01"));
    EXPECT_TRUE(d.itemsTruncated);
    const std::string out = coresim::FormatReply(d);
    EXPECT_NE(out.find("reply prefix=7 length="), std::string::npos) << out;
    EXPECT_NE(out.find("item tag=D length=18 data=\"Terminal \\x22Aberto\\x22\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("item tag=H length=3 data=\"0\\x01\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("items-truncated"), std::string::npos);

    // Shorter than a header: only what is there.
    const uint8_t tiny[] = {3, 0, 0x00, 0x03, 0};
    ASSERT_TRUE(coresim::DecodeReply(tiny, sizeof tiny, &d));
    EXPECT_TRUE(d.shortHeader);
    EXPECT_EQ(d.version, 0x0300);
    EXPECT_TRUE(d.terminalId.empty());
    EXPECT_FALSE(coresim::DecodeReply(tiny, 1, &d));
}

// A throw-away installation tree made current, with the payload-cipher key file.
class SimTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
        char tmpl[] = "/tmp/coresim_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(SetBaseDirectory(dir_.c_str()), NV_OK);
        ASSERT_EQ(mkdir("etc", 0700), 0);
        IpcCipherKeys keys = {};
        std::snprintf(keys.keyEnvName, sizeof keys.keyEnvName, "%s", kKeyVar);
        for (size_t i = 0; i < sizeof keys.keyMaterial; ++i) keys.keyMaterial[i] = uint8_t(i * 7);
        char text[256];
        ASSERT_EQ(FormatIpcCipherKeys(keys, text, sizeof text), 0);
        int fd = open("etc/ipccipher.key", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text, std::strlen(text)), ssize_t(std::strlen(text)));
        close(fd);
        setenv(kKeyVar, kKeyValue, 1);
        CemResetForTest();
        ResetPosEndpointForTest();
    }
    void TearDown() override
    {
        ResetPosEndpointForTest();
        CemResetForTest();
        unsetenv(kKeyVar);
        ResetBaseDirectoryForTest();
        EXPECT_EQ(chdir(savedCwd_), 0);
        nftw(dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }

    char savedCwd_[4096];
    std::string dir_;
};

TEST_F(SimTree, StartRefusesMissingOrWeakKeys)
{
    struct Case { const char* what; std::function<void()> arrange; NV_RESULT expected; } cases[] = {
        // Each case adds its fault to the ones before.
        {"19 characters", [] { setenv(kKeyVar, "0123456789012345678", 1); }, NV_EINVAL},
        {"no key variable", [] { unsetenv(kKeyVar); }, NV_NOTFOUND},
        {"no key file", [] { unlink("etc/ipccipher.key"); }, NV_ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        coresim::CoreSim sim;
        coresim::Config config;
        config.moduleId = 5;
        std::string why;
        EXPECT_EQ(sim.Start(config, &why), c.expected);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(why.find("0123456789"), std::string::npos) << "no key value in the reason";
        struct stat st;
        EXPECT_NE(stat("tmp/ipc/mailslot.tarvo:queues:pdvrd.5", &st), 0) << "no queue without a key";
    }
}

TEST_F(SimTree, CompanyRecordLayoutAndRefusedCodes)
{
    coresim::CompanyRecord rec;
    rec.code = "EMPRESA1";
    rec.answerTimeout = 45;
    rec.moduleId = 5;
    rec.moduleBlock = "123456789012345";
    rec.preDatedLimit = std::string("030\0", 4);
    ASSERT_EQ(coresim::WriteCompanyRecord(rec), NV_OK);
    const std::string bytes = Read("config/EMPRESA1.cnf");
    ASSERT_EQ(bytes.size(), kCompanyRecordSize);
    const uint8_t* r = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(CompanyRecordVersion(r), 272);
    EXPECT_EQ(CompanyRecordAnswerTimeout(r), 45);
    EXPECT_EQ(bytes.substr(88, 4), std::string("030\0", 4));
    const uint8_t* block = CompanyRecordModuleBlock(r, 5);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(IsUsableModuleBlock(block));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 15), "123456789012345");
    struct stat st;
    ASSERT_EQ(stat("config/EMPRESA1.cnf", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (const char* bad : {"../etc/x", "EMPRESA", "EMPRESA12", "EMP/ESA1"}) {
        rec.code = bad;
        EXPECT_EQ(coresim::WriteCompanyRecord(rec), NV_EINVAL) << bad;
    }
    rec.code = "EMPRESA2";
    rec.moduleId = 37;  // its block would lie outside the record
    EXPECT_EQ(coresim::WriteCompanyRecord(rec), NV_EINVAL);
    EXPECT_NE(stat("config/EMPRESA2.cnf", &st), 0);
}

// The program against the endpoint in this process: the module's start-up, a terminal open and
// its reply as the program prints it.
TEST_F(SimTree, ProgramOpensTheTerminalAndPrintsTheReply)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(TARVO_CORE_SIM_PATH, "tarvo_core_sim", "--base", dir_.c_str(), "--module", "40", "--timeout", "20000",
              "--terminal-number", "042", "--company", "EMPRESA1", "--field", "VRSCLI:Cc106", "--open-terminal",
              static_cast<char*>(nullptr));
        _exit(99);
    }
    close(out[1]);

    NV_BASICO_META meta = {};
    meta.buildKind = "producao";
    meta.moduleType = 1;
    meta.moduleId = 40;
    inicia_comunicacao_pdv(&meta, sizeof meta);
    uint8_t request[2500];
    const uint16_t n = recebe_pdv(request, sizeof request);
    ASSERT_EQ(n, 30u + 13);
    EXPECT_EQ(request[2], 1);
    EXPECT_EQ(request[3], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(request) + 12, 3), "042");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(request) + 30, 13), std::string("VRSCLI:Cc106\0", 13));

    Bytes reply(request, request + 30);
    reply[2] = 0;
    const std::string text = "Terminal Aberto";
    reply.push_back(uint8_t(text.size() + 1));
    reply.push_back('D');
    reply.insert(reply.end(), text.begin(), text.end());
    reply[28] = uint8_t(reply.size() - 30);
    reply[29] = 0;
    SendPdvMessageAndClear(reply.data(), uint16_t(reply.size()));

    std::string printed;
    char buf[4096];
    ssize_t got;
    while ((got = read(out[0], buf, sizeof buf)) > 0) printed.append(buf, size_t(got));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << printed;
    const std::string expected =
        "ready output=Tarvo/queues/pdvrd.14 input=Tarvo/queues/pdvwr.14\n"
        "control 4096 received\n"
        "control 8192 sent\n"
        "sent length=43 type=1 code=1\n"
        "reply prefix=42 length=47\n"
        "  header version=768 result=0 code=1 terminal-id=\"TERM0001\" terminal-number=\"042\" nid=1 reference=0 "
        "company=\"EMPRESA1\" variable-length=17\n"
        "  item tag=D length=16 data=\"Terminal Aberto\"\n";
    EXPECT_EQ(printed, expected);
}

TEST_F(SimTree, ProgramReportsUsageErrorsAndTimeOuts)
{
    struct Case { std::vector<std::string> args; int code; } cases[] = {
        {{"--bogus"}, 1},
        {{"--module", "1679616"}, 1},
        {{"--credit"}, 1},                                            // no card, amount, expiry
        {{"--module", "7", "--open-timeout", "300", "--send"}, 2},    // no module: its queue never appears
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"tarvo_core_sim", "--base", dir_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execv(TARVO_CORE_SIM_PATH, argv.data());
            _exit(99);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.args[0];
    }
}

}  // namespace
