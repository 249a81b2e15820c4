// Core simulator: request layout, reply decoding and its text form, company records, the key
// set-up refusals, and the program's command line against the POS endpoint in this process:
// replies matched to their request, keys that differ, operator messages taken off the tree; its
// help against its parser's tables, and its default wait against a module without its host.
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
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audit.h"
#include "console_sim.h"
#include "base_directory.h"
#include "core_sim.h"
#include "core_sim_help.h"
#include "interpdv.h"
#include "ipc_cipher.h"
#include "help_lines.h"
#include "nv_pipe_wait.h"
#include "nv_program_run.h"
#include "nv_test_support.h"
#include "nv_wait.h"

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

// The short answer line of a reply: the code and text of any reply, and of a host's approval
// also the host reference, the authorisation ('H' item positions 12-20 and 36-41) and the log
// date and NSU of the 'Z' item, which the probe and the cancellation name the sale by.
TEST(CoreSimReply, SummaryLineFromTheAnswerBlockAndTheZItem)
{
    auto decoded = [](const std::vector<std::pair<char, std::string>>& items) {
        Bytes rec = {7, 0};
        Bytes reply = coresim::BuildRequest(coresim::RequestHeader(), {});
        for (const auto& [tag, data] : items) {
            reply.push_back(uint8_t(data.size() + 1));
            reply.push_back(uint8_t(tag));
            reply.insert(reply.end(), data.begin(), data.end());
        }
        rec.insert(rec.end(), reply.begin(), reply.end());
        coresim::DecodedReply d;
        EXPECT_TRUE(coresim::DecodeReply(rec.data(), rec.size(), &d));
        return d;
    };
    // An approval: code, date 1216, time 101500, reference 000004242, establishment (15),
    // authorisation A00002, the cancellation fields zero, the issuer name (16), NSU, module 05.
    const std::string h = "00" "1216" "101500" "000004242" "000000000012345" "A00002" "000000000" "0000000000" +
                          std::string("VISA CREDITO    ") + "160002" "05";
    ASSERT_EQ(h.size(), 85u);
    const coresim::ReplySummary approved =
        coresim::SummarizeReply(decoded({{'D', "Transacao Aprov."}, {'H', h}, {'Z', "121616000205"}}));
    EXPECT_EQ(coresim::FormatReplySummary(approved),
              "  answer code=\"00\" text=\"Transacao Aprov.\" reference=\"000004242\" authorisation=\"A00002\" "
              "date=\"1216\" nsu=\"160002\"\n");
    EXPECT_EQ(approved.module, "05");
    // A refusal: the code and 83 '0' (the bank module's: zero bytes); no reference, no 'Z'.
    for (char fill : {'0', '\0'}) {
        const coresim::ReplySummary refused =
            coresim::SummarizeReply(decoded({{'D', "Cartao invalido"}, {'H', "S4" + std::string(83, fill)}}));
        EXPECT_EQ(coresim::FormatReplySummary(refused), "  answer code=\"S4\" text=\"Cartao invalido\"\n");
    }
    // A bare reply (an undo's) says nothing in short.
    EXPECT_EQ(coresim::FormatReplySummary(coresim::SummarizeReply(decoded({}))), "");
}

TEST(CoreSimReply, LongItemsByTheirRecordCodes)
{
    auto longItem = [](const std::string& bytes) {
        Bytes item = {1, 'X', uint8_t(bytes.size() & 0xFF), uint8_t(bytes.size() >> 8)};
        item.insert(item.end(), bytes.begin(), bytes.end());
        return item;
    };
    const std::string r21 = "R21" + std::string(300, '0');  // past 255: the length's high byte counts
    const std::string tagged = "DPCHIP:1;DATAPRE:01012030;SADQ:1;FLAGCHIP:1";
    Bytes rec = {1, 0};
    Bytes reply = coresim::BuildRequest(coresim::RequestHeader(), {});
    for (const Bytes& item : {Bytes{3, '1', '0', '1'}, longItem(tagged), longItem(r21), longItem("R11" + std::string("100")),
                              Bytes{2, 'D', 'K'}})
        reply.insert(reply.end(), item.begin(), item.end());
    rec.insert(rec.end(), reply.begin(), reply.end());

    coresim::DecodedReply d;
    ASSERT_TRUE(coresim::DecodeReply(rec.data(), rec.size(), &d));
    EXPECT_FALSE(d.itemsTruncated);
    struct Expected {
        bool longForm;
        const char* code;
        char tag;
        std::string data;
    } expected[] = {{false, "", '1', "01"}, {true, "X", 'X', tagged}, {true, "R21", 'X', std::string(300, '0')},
                    {true, "R11", 'X', "100"}, {false, "", 'D', "K"}};
    ASSERT_EQ(d.items.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(d.items[i].longForm, expected[i].longForm) << i;
        EXPECT_EQ(d.items[i].code, expected[i].code) << i;
        EXPECT_EQ(d.items[i].tag, expected[i].tag) << i;
        EXPECT_EQ(d.items[i].data, expected[i].data) << i;
    }
    EXPECT_EQ(d.items[2].longLength, r21.size());
    const std::string out = coresim::FormatReply(d);
    EXPECT_NE(out.find("item code=R21 long-length=303 data="), std::string::npos) << out;
    EXPECT_NE(out.find("item code=X long-length=" + std::to_string(tagged.size()) + " data=\"DPCHIP:1;"),
              std::string::npos)
        << out;

    // A long item whose length runs past the end, or cut inside its length field.
    for (size_t cut : {size_t(3), size_t(10)}) {
        Bytes shortRec(rec.begin(), rec.begin() + 2 + 30 + 4 + cut);
        ASSERT_TRUE(coresim::DecodeReply(shortRec.data(), shortRec.size(), &d));
        EXPECT_TRUE(d.itemsTruncated) << cut;
        EXPECT_EQ(d.items.size(), 1u) << cut;
    }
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

    // Starts the program on the tree with the arguments; inChild runs in the child before the
    // program (an environment change). Its standard output and error come through Finish.
    void StartProgram(const std::vector<std::string>& extra, const std::function<void()>& inChild = {})
    {
        std::vector<std::string> args = {"tarvo_core_sim", "--base", dir_};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], err[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        fflush(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(out[1]);
            close(err[0]);
            close(err[1]);
            if (inChild) inChild();
            execv(TARVO_CORE_SIM_PATH, argv.data());
            _exit(99);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // Waits for the program: its exit code, what it printed and its errors.
    int Finish(std::string* printed, std::string* errors = nullptr)
    {
        auto drain = [](int fd) {
            std::string text;
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
            close(fd);
            return text;
        };
        *printed = drain(out_);
        const std::string e = drain(err_);
        if (errors) *errors = e;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The module's side in this process: its queues opened (the program's output queue there).
    void OpenModuleSide(int moduleId)
    {
        NV_BASICO_META meta = {};
        meta.buildKind = "producao";
        meta.moduleType = 1;
        meta.moduleId = moduleId;
        inicia_comunicacao_pdv(&meta, sizeof meta);
    }
    // A reply to the request header (its first 30 bytes) with one display item.
    static Bytes ReplyTo(const uint8_t* request, const std::string& text)
    {
        Bytes reply(request, request + 30);
        reply[2] = 0;
        reply.push_back(uint8_t(text.size() + 1));
        reply.push_back('D');
        reply.insert(reply.end(), text.begin(), text.end());
        reply[28] = uint8_t(reply.size() - 30);
        reply[29] = 0;
        return reply;
    }

    char savedCwd_[4096];
    std::string dir_;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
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

TEST_F(SimTree, CompanyRecordHeaderLinesAndFlags)
{
    coresim::CompanyRecord rec;
    rec.code = "EMPRESA3";
    rec.moduleId = 21;
    rec.flags = "0A0B0C0D";
    rec.headerLines = {"LOJA DO TESTE", "RUA DAS FLORES 10", std::string(49, 'X')};
    ASSERT_EQ(coresim::WriteCompanyRecord(rec), NV_OK);
    const std::string bytes = Read("config/EMPRESA3.cnf");
    ASSERT_EQ(bytes.size(), kCompanyRecordSize);
    EXPECT_EQ(bytes.substr(18, 8), "0A0B0C0D");
    EXPECT_EQ(uint8_t(bytes[260]) | uint8_t(bytes[261]) << 8, 3);
    EXPECT_EQ(bytes.substr(262, 14), std::string("LOJA DO TESTE\0", 14));
    EXPECT_EQ(bytes.substr(312, 18), std::string("RUA DAS FLORES 10\0", 18));
    EXPECT_EQ(bytes.substr(362, 50), std::string(49, 'X') + '\0');
    EXPECT_EQ(bytes[412], '\0') << "nothing after the last line";

    // Without the options the record is as before: columns at 18, nothing at 260.
    coresim::CompanyRecord plain;
    plain.code = "EMPRESA4";
    plain.moduleId = 21;
    ASSERT_EQ(coresim::WriteCompanyRecord(plain), NV_OK);
    const std::string before = Read("config/EMPRESA4.cnf");
    EXPECT_EQ(before.substr(18, 8), "00005000");
    EXPECT_EQ(before.substr(260, 2), std::string(2, '\0'));

    struct Bad {
        const char* name;
        std::string flags;
        std::vector<std::string> lines;
    } bad[] = {{"short flags", "0A0B", {}},
               {"line without room for its end", "", {std::string(50, 'X')}},
               {"line with a NUL", "", {std::string("A\0B", 3)}},
               {"nine lines", "", std::vector<std::string>(9, "L")}};
    for (const Bad& b : bad) {
        coresim::CompanyRecord r = plain;
        r.code = "EMPRESA5";
        r.flags = b.flags;
        r.headerLines = b.lines;
        EXPECT_EQ(coresim::WriteCompanyRecord(r), NV_EINVAL) << b.name;
    }
}

// The program against the endpoint in this process: the module's start-up, a terminal open and
// its reply as the program prints it.
TEST_F(SimTree, ProgramOpensTheTerminalAndPrintsTheReply)
{
    StartProgram({"--module", "40", "--timeout", "20000", "--terminal-number", "042", "--company", "EMPRESA1", "--field",
                  "VRSCLI:Cc106", "--open-terminal"});
    OpenModuleSide(40);
    uint8_t request[2500];
    const uint16_t n = recebe_pdv(request, sizeof request);
    ASSERT_EQ(n, 30u + 13);
    EXPECT_EQ(request[2], 1);
    EXPECT_EQ(request[3], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(request) + 12, 3), "042");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(request) + 30, 13), std::string("VRSCLI:Cc106\0", 13));
    Bytes reply = ReplyTo(request, "Terminal Aberto");
    SendPdvMessageAndClear(reply.data(), uint16_t(reply.size()));

    std::string printed;
    EXPECT_EQ(Finish(&printed), 0) << printed;
    const std::string expected =
        "ready output=Tarvo/queues/pdvrd.14 input=Tarvo/queues/pdvwr.14\n"
        "control 4096 received\n"
        "control 8192 sent\n"
        "sent length=43 type=1 code=1\n"
        "reply prefix=42 length=47\n"
        "  header version=768 result=0 code=1 terminal-id=\"TERM0001\" terminal-number=\"042\" nid=1 reference=0 "
        "company=\"EMPRESA1\" variable-length=17\n"
        "  item tag=D length=16 data=\"Terminal Aberto\"\n"
        "  answer code=\"-\" text=\"Terminal Aberto\"\n";
    EXPECT_EQ(printed, expected);
}

// A reply counts for a request only with its terminal id, terminal number, NID and reference word;
// others are printed as unmatched, and a request that no reply answers ends in a time-out.
TEST_F(SimTree, ProgramMatchesRepliesToTheirRequest)
{
    struct Other { int offset; uint8_t value; const char* what; };
    const Other others[] = {{4, 'X', "terminal id"}, {14, '3', "terminal number"}, {15, 4, "NID"}, {16, 78, "reference"}};
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "not answered");
        StartProgram({"--module", "40", "--timeout", answered ? "20000" : "1500", "--terminal-number", "042", "--nid", "3",
                      "--reference", "77", "--open-terminal", "--close-terminal"});
        OpenModuleSide(40);
        uint8_t request[2500];
        ASSERT_GT(recebe_pdv(request, sizeof request), 0);
        // The module's registration first: not an answer to anything the program sent.
        uint8_t registration[36] = {};
        registration[3] = 254;
        registration[28] = 6;
        registration[30] = 5;
        registration[31] = 'y';
        SendPdvMessageAndClear(registration, sizeof registration);
        for (const Other& o : others) {
            Bytes reply = ReplyTo(request, std::string("outra: ") + o.what);
            reply[size_t(o.offset)] = o.value;
            SendPdvMessageAndClear(reply.data(), uint16_t(reply.size()));
        }
        if (answered) {
            Bytes reply = ReplyTo(request, "Terminal Aberto");
            SendPdvMessageAndClear(reply.data(), uint16_t(reply.size()));
            ASSERT_GT(recebe_pdv(request, sizeof request), 0);  // the closing
            EXPECT_EQ(request[3], 2);
            reply = ReplyTo(request, "Terminal Fechado");
            SendPdvMessageAndClear(reply.data(), uint16_t(reply.size()));
        }
        std::string printed, errors;
        const int code = Finish(&printed, &errors);
        size_t unmatched = 0;
        for (size_t p = printed.find("unmatched reply "); p != std::string::npos; p = printed.find("unmatched reply ", p + 1))
            ++unmatched;
        EXPECT_EQ(unmatched, 5u) << printed;
        EXPECT_NE(printed.find("unmatched reply prefix=0 length=36\n  header version=0 result=0 code=254 "),
                  std::string::npos) << printed;
        if (answered) {
            EXPECT_EQ(code, 0) << printed << errors;
            const size_t open = printed.find("\nreply prefix=42 length=47\n");
            ASSERT_NE(open, std::string::npos) << printed;
            EXPECT_NE(printed.find("data=\"Terminal Aberto\"", open), std::string::npos);
            EXPECT_EQ(printed.find("data=\"outra", open), std::string::npos) << "printed under the request: " << printed;
            EXPECT_NE(printed.find("sent length=30 type=1 code=2\nreply prefix=42 length=48\n"), std::string::npos)
                << printed;
        } else {
            EXPECT_EQ(code, 2) << printed;
            EXPECT_NE(errors.find("no reply in time"), std::string::npos) << errors;
            EXPECT_EQ(printed.find("\nreply "), std::string::npos) << printed;
            EXPECT_EQ(printed.find("code=2\n"), std::string::npos) << "no step after the time-out: " << printed;
        }
        ResetPosEndpointForTest();
    }
}

TEST_F(SimTree, ProgramSaysTheKeysDifferForAReplyItCannotDecipher)
{
    StartProgram({"--module", "40", "--timeout", "20000", "--terminal-number", "042", "--open-terminal"},
                 [] { setenv(kKeyVar, "outro-valor-da-chave-do-nucleo", 1); });
    OpenModuleSide(40);
    // The control messages are not enciphered: the program gets this far; the request is garbled
    // for this side, so answer a request of our own making.
    uint8_t request[2500];
    ASSERT_GT(recebe_pdv(request, sizeof request), 0);
    const Bytes header = coresim::BuildRequest(coresim::RequestHeader(), {});
    Bytes reply = ReplyTo(header.data(), "Terminal Aberto");
    SendPdvMessageAndClear(reply.data(), uint16_t(reply.size()));
    std::string printed, errors;
    EXPECT_EQ(Finish(&printed, &errors), 1) << printed << errors;
    EXPECT_NE(printed.find("undecipherable reply length="), std::string::npos) << printed;
    EXPECT_NE(printed.find(": keys differ: "), std::string::npos) << printed;
    EXPECT_NE(errors.find("keys differ"), std::string::npos) << errors;
    EXPECT_EQ(printed.find("\nreply "), std::string::npos) << printed;
}

TEST_F(SimTree, ProgramTakesTheOperatorMessagesOffTheTree)
{
    ASSERT_EQ(mkdir("tmp", 0700), 0);
    auto write = [](const std::string& path, const std::string& bytes) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    };
    auto record = [](const std::string& module, const std::string& text) {
        std::string r(kOperatorMessageRecordSize, '\0');
        r.replace(kOperatorMessageNameOffset, module.size(), module);
        r.replace(kOperatorMessageTextOffset, text.size(), text);
        return r;
    };
    write("tmp/arq_0042.msg", record("corvanet", "Erro - DosWriteQueue 111"));
    write("tmp/arq_0000.msg", record("005", "primeira"));
    write("tmp/arq_0007.msg", "curta");
    write("tmp/arq_0100.msg", record("x", "fora da faixa"));

    StartProgram({"--module", "40", "--listen", "300"});
    OpenModuleSide(40);
    std::string printed;
    EXPECT_EQ(Finish(&printed), 0) << printed;
    const size_t first = printed.find("operator-message module=\"005\" text=\"primeira\"\n");
    const size_t malformed = printed.find("operator-message malformed file=tmp/arq_0007.msg\n");
    const size_t last = printed.find("operator-message module=\"corvanet\" text=\"Erro - DosWriteQueue 111\"\n");
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_LT(first, malformed) << printed;
    EXPECT_LT(malformed, last) << printed;
    EXPECT_NE(last, std::string::npos) << printed;
    struct stat st;
    for (const char* gone : {"tmp/arq_0000.msg", "tmp/arq_0007.msg", "tmp/arq_0042.msg"})
        EXPECT_NE(stat(gone, &st), 0) << gone;
    EXPECT_EQ(stat("tmp/arq_0100.msg", &st), 0) << "not an operator-message name";
}

// A console pipe that another server holds: the error says where and what to do.
TEST_F(SimTree, ProgramSaysWhoHoldsTheConsolePipe)
{
    coresim::ConsoleSim other;
    ASSERT_EQ(other.Create(), NV_OK);
    StartProgram({"--console-accept", "--open-timeout", "200"});
    std::string printed, errors;
    EXPECT_EQ(Finish(&printed, &errors), 1) << printed;
    EXPECT_NE(errors.find("the console pipe Tarvo/pipes/mirante in "), std::string::npos) << errors;
    EXPECT_NE(errors.find("/tmp/ipc is held by another server"), std::string::npos) << errors;
    EXPECT_NE(errors.find("stop it first"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("result 98"), std::string::npos) << errors;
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

// Both simulators, started without the key variable the tree's key file names, stop at once and
// say how to load the tree's environment, as the README's blocks do.
TEST_F(SimTree, ProgramsWithoutTheKeyVariableSayHowToLoadTheTreesEnvironment)
{
    struct Case {
        const char* program;
        std::vector<std::string> args;
    } const cases[] = {
        {TARVO_CORE_SIM_PATH, {"--module", "7", "--open-timeout", "60000", "--send"}},
        {TARVO_HOST_SIM_PATH, {"--network", "7", "--open-timeout", "60000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        std::vector<std::string> args = {"--base", dir_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const nvtest::ProgramRun run = nvtest::RunProgram(c.program, args, {{kKeyVar, nullptr}});
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_NE(run.err.find(std::string("key variable ") + kKeyVar), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("is not set; load the tree's environment first: set -a; . \"$ENV_FILE\"; set +a"),
                  std::string::npos)
            << run.err;
    }
}

// SIGINT (Ctrl-C) or SIGTERM is reported as an interrupt, with its own exit code, whatever the
// program waits for: the module's queue before the first step, or the reply in the middle of a
// sale. Neither is a time-out or a queue failure.
TEST_F(SimTree, ProgramReportsAnInterruptAsSuch)
{
    const std::string coreQueue = dir_ + "/tmp/ipc/mailslot.tarvo:queues:pdvrd.14";
    struct Case {
        bool moduleThere;
        int sig;
        const char* said;
    } cases[] = {
        {false, SIGINT, "tarvo_core_sim: interrupted (SIGINT) while waiting for the module's queue Tarvo/queues/pdvwr.14\n"},
        {true, SIGINT, "tarvo_core_sim: interrupted (SIGINT) while waiting for a reply\n"},
        {true, SIGTERM, "tarvo_core_sim: interrupted (SIGTERM) while waiting for a reply\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        StartProgram({"--module", "40", "--timeout", "60000", "--open-timeout", "60000", "--card", "4111111111111111",
                      "--amount", "000000001000", "--expiry", "1229", "--credit"});
        if (c.moduleThere) {
            OpenModuleSide(40);
            uint8_t request[2500];
            ASSERT_GT(recebe_pdv(request, sizeof request), 30u);  // the sale is sent: its reply is awaited
        } else {
            // The core's queue is made once the program can take a signal; the module's never comes.
            ASSERT_TRUE(nvtest::WaitUntil([&] { return access(coreQueue.c_str(), F_OK) == 0; }, 30000, 10));
        }
        ASSERT_EQ(kill(pid_, c.sig), 0);
        std::string printed, errors;
        EXPECT_EQ(Finish(&printed, &errors), 4) << printed << errors;
        EXPECT_EQ(errors, c.said);
        EXPECT_EQ(printed.find("sent length=") != std::string::npos, c.moduleThere) << printed;
        ResetPosEndpointForTest();
        CemResetForTest();
    }
}

// A wait for the module that lasts is said within a few seconds on the standard error, naming
// what is awaited and what to do: with no module running, its queue and the program to start on
// the installation; with a module already running (its queue there, its start-up 4096 long sent to
// the core of its start), the 4096 and the way out. Ctrl-C then ends the wait as an interrupt.
TEST_F(SimTree, ProgramSaysWhatItWaitsForAndCtrlCInterruptsTheWait)
{
    struct Case {
        bool moduleRunning;
        std::string notice;
        std::string interrupted;
    } const cases[] = {
        {false,
         "tarvo_core_sim: waiting for the module: its queue Tarvo/queues/pdvwr.14 is not open yet; start the module "
         "program of id 40 on the installation " + dir_ + ", the tree's environment loaded\n",
         "tarvo_core_sim: interrupted (SIGINT) while waiting for the module's queue Tarvo/queues/pdvwr.14\n"},
        {true,
         "tarvo_core_sim: waiting for the module's control message 4096, which it sends once at its start; a module "
         "that was already running sent it before: give --no-wait-open, or start the module again\n",
         "tarvo_core_sim: interrupted (SIGINT) while waiting for the module's control message 4096\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moduleRunning ? "module running" : "no module");
        NV_MSGQUEUE* moduleQueue = nullptr;
        if (c.moduleRunning) {
            ASSERT_EQ(NV_MsgQueueCreate(&moduleQueue, "Tarvo/queues/pdvwr.14", kPosCreateFlags), NV_OK);
        }
        StartProgram({"--module", "40", "--open-timeout", "120000", "--open-terminal"});
        std::string errors;
        EXPECT_TRUE(nvtest::ReadPipeUntil(err_, &errors, c.notice, 60000)) << errors;
        ASSERT_EQ(kill(pid_, SIGINT), 0);
        std::string printed, rest;
        EXPECT_EQ(Finish(&printed, &rest), 4) << printed << errors << rest;
        EXPECT_EQ(errors + rest, c.notice + c.interrupted);
        if (moduleQueue) NV_MsgQueueClose(&moduleQueue);
    }
}

// --help lists every option and step the parser takes, each on a line of its own with its text,
// and says that an option applies only to the steps after it. Each of them is taken by the parser
// (given alone it may be refused for its missing value or module, never as unknown), and what the
// help does not list is refused.
TEST(CoreSimProgram, HelpListsEveryOptionAndStepTheParserTakes)
{
    for (const char* flag : {"--help", "-h"}) {
        const nvtest::ProgramRun help = nvtest::RunProgram(TARVO_CORE_SIM_PATH, {flag});
        ASSERT_EQ(help.code, 0) << help.err;
        EXPECT_NE(help.out.find("Options and steps are taken in order: an option applies only to the steps after it"),
                  std::string::npos)
            << help.out;
        EXPECT_NE(help.out.find("--timeout MS                wait for each reply and the console's token (default " +
                                std::to_string(coresim::kDefaultReplyWaitMs) + ":"),
                  std::string::npos)
            << help.out;
        size_t listed = 0;
        for (std::span<const simcommon::CommandItem> items :
             {coresim::CoreSimOptions(), coresim::CoreSimSteps(), coresim::CoreSimConsoleSteps()}) {
            for (const simcommon::CommandItem& item : items) {
                ++listed;
                ASSERT_NO_FATAL_FAILURE(nvtest::ExpectHelpLine(help.out, item.name, item.value, item.text));
            }
        }
        EXPECT_GE(listed, 50u);
    }
    for (std::span<const simcommon::CommandItem> items :
         {coresim::CoreSimOptions(), coresim::CoreSimSteps(), coresim::CoreSimConsoleSteps()}) {
        for (const simcommon::CommandItem& item : items) {
            const nvtest::ProgramRun alone = nvtest::RunProgram(
                TARVO_CORE_SIM_PATH, {"--base", "/nonexistent/tarvo", item.name}, {{"TARVO_DIR", nullptr}});
            EXPECT_EQ(alone.err.find("unknown argument"), std::string::npos) << item.name << ": " << alone.err;
            EXPECT_EQ(alone.err.find("not handled"), std::string::npos) << item.name << ": " << alone.err;
        }
    }
    const nvtest::ProgramRun bogus = nvtest::RunProgram(TARVO_CORE_SIM_PATH, {"--credit-card"});
    EXPECT_EQ(bogus.code, 1);
    EXPECT_NE(bogus.err.find("unknown argument --credit-card"), std::string::npos) << bogus.err;
}

#if defined(TARVO_INSTALL_PATH) && defined(TVOCORVANETL0503_PATH)
// A sale to a module whose host is not there, with the simulator's default wait: the module says
// nothing on its output, and once the company's answer time-out (that of a tarvo_install tree)
// has passed it answers the terminal "Servico indisp.", which the simulator prints.
TEST(CoreSimProgram, DefaultWaitOutlastsTheAnswerTimeOutOfAModuleWithoutItsHost)
{
    const std::string scratch = nvtest::MakeScratchDir("coresim_nohost");
    ASSERT_FALSE(scratch.empty());
    const std::string tree = scratch + "/tarvo";
    const nvtest::ProgramRun install = nvtest::RunProgram(TARVO_INSTALL_PATH, {tree, "--module", "5"});
    ASSERT_EQ(install.code, 0) << install.err;
    // The children's environment: the tree's etc/tarvo.env (TARVO_DIR and the key variable).
    std::vector<std::pair<std::string, std::string>> vars;
    {
        std::ifstream env(tree + "/etc/tarvo.env");
        for (std::string line; std::getline(env, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) vars.push_back({line.substr(0, eq), line.substr(eq + 1)});
        }
    }
    ASSERT_EQ(vars.size(), 2u);
    std::vector<std::pair<std::string, const char*>> env;
    for (const auto& [name, value] : vars) env.push_back({name, value.c_str()});

    // The module, in its tree, its output kept in a file.
    const std::string moduleOut = scratch + "/module.out";
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) envText.push_back(*e);
    for (const auto& [name, value] : vars) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& v : envText) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(TVOCORVANETL0503_PATH), nullptr};
    fflush(nullptr);
    const pid_t module = fork();
    ASSERT_GE(module, 0);
    if (module == 0) {
        const int out = open(moduleOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || chdir(tree.c_str()) != 0) _exit(126);
        dup2(out, 1);
        execve(TVOCORVANETL0503_PATH, argv, envp.data());
        _exit(127);
    }

    const nvtest::ProgramRun core = nvtest::RunProgram(
        TARVO_CORE_SIM_PATH,
        {"--base", tree, "--module", "5", "--company", "DEMO0001", "--terminal-id", "TERM0001", "--terminal-number",
         "001", "--nid", "1", "--open-terminal", "--amount", "000000012345", "--card", "4111111111111111", "--expiry",
         "1230", "--credit"},
        env);
    kill(module, SIGTERM);
    int status = 0;
    waitpid(module, &status, 0);
    EXPECT_EQ(core.code, 0) << core.out << core.err;
    const size_t sale = core.out.find(" type=1 code=48\n");
    ASSERT_NE(sale, std::string::npos) << core.out;
    EXPECT_NE(core.out.find(" code=48 terminal-id=\"TERM0001\"", sale), std::string::npos) << core.out;
    EXPECT_NE(core.out.find("item tag=D length=16 data=\"Servico indisp.\"", sale), std::string::npos) << core.out;
    EXPECT_EQ(nvtest::ReadFile(moduleOut), "");
    nvtest::RemoveTree(scratch);
}
#endif

}  // namespace
