// The table load against a scratch installation: an opening whose sign-on answer asks for new
// tables, the blocks stored into the temporary table file, the file checked by the table reader
// and installed, the parked requests run; refused blocks, declines and blocks of the load switch
// leave the installed file as it was and settle the establishment.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "host_answer.h"
#include "host_answer_hooks.h"
#include "log_test_support.h"
#include "montamsg_tables.h"
#include "nbibllog.h"
#include "nv_syscall.h"
#include "request_routing.h"
#include "table_files.h"
#include "table_load.h"
#include "table_load_fixture.h"
#include "transaction_dispatcher.h"

namespace {

using cfgtest::g_sent;
using namespace loadtest;

// The 15-character establishment number ties the pieces together: the company record, bit 42 of
// the host's answers and the injected log and timeout entries carry the same value.
const char kEstab[] = "123456789012345";
const char kTablePath[] = "config/corvanet/EMP00001/corvanet0503.ini";
// The records of a load under way are stored here, so a load that ends early has not touched the
// installed .ini file.
const char kTmpPath[] = "config/corvanet/EMP00001/corvanet0503.tmp";
const char kNewPath[] = "config/corvanet/EMP00001/corvanet0503.new";

// ----- what the module sends the host -------------------------------------------------------------
std::vector<std::string> g_hostFrames;  // MTI and bit 48 of each message sent

// Keeps a copy of the message by its length. The tests read the number of frames as the number of
// requests sent to the host, so a count that stays the same means that no further block was asked
// for.
void KeepFrame(uint8_t, const char*, const void* message, size_t length)
{
    g_hostFrames.emplace_back(static_cast<const char*>(message), length);
}

// The helpers build on each other: OpenWithParkedRequest sends the sign-on, Answer plays the host
// for the newest exchange, LoadAll goes through a whole load, and LoadedWithTerminalLoad adds a
// terminal's own load on top of it. Tests with a list of cases call TearDown and SetUp themselves
// between cases, so both must be repeatable within one test object; the framework's own TearDown
// then closes the last SetUp.
class TableLoadTest : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        ResetTransactionLogForTest();
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0));
        // Nine bytes take the terminator along. The text is month/day/year and names the same day
        // as the fake clock, 5 March 2024.
        std::memcpy(Module().currentDate, "03/05/24", 9);
        ASSERT_EQ(DefineModuleLog(5, kL0503LogTraits), 0);
        WriteCompany("EMP00001", kEstab);
        // The fourth hook alone is set, so messages to the host end up in g_hostFrames.
        const RoutingHooks hooks = {nullptr, nullptr, nullptr, KeepFrame};
        SetRoutingHooks(&hooks);
        InstallTableLoadHandler();
        g_hostFrames.clear();
    }
    void TearDown() override
    {
        // Puts back the system calls that a test replaced before anything else is taken down, so
        // that the clean-up does not run into a failing write or rename. The base class goes last,
        // the reverse of SetUp.
        NV_SyscallReset();
        SetHostAnswerHooks(nullptr);
        ResetRoutingForTest();
        ResetTransactionLogForTest();
        ConfigTree::TearDown();
    }

    // Builds a terminal message: a 30-byte header, then each field closed by a zero byte. The
    // terminal must have at least 8 characters, because 8 are copied without a check.
    static std::vector<uint8_t> Request(uint8_t code, const std::string& terminal, const std::vector<std::string>& fields)
    {
        std::vector<uint8_t> m(30, 0);
        m[1] = 0x03;
        m[2] = kPosMsgTransaction;
        m[3] = code;
        std::memcpy(&m[4], terminal.data(), 8);
        std::memcpy(&m[12], "012", 3);
        m[15] = 7;
        std::memcpy(&m[20], "EMP00001", 8);
        for (const std::string& f : fields) {
            m.insert(m.end(), f.begin(), f.end());
            m.push_back(0);
        }
        // The length counts the fields without the header, so it can be set once they are
        // appended: the single field "31" gives a message of 33 bytes and a length of 3.
        StoreLe16(&m[28], uint16_t(m.size() - 30));
        return m;
    }
    static void Handle(const std::vector<uint8_t>& m) { HandlePosMessage(m.data(), m.size()); }
    // A request for the establishment without tables: the opening goes out, the request waits.
    void OpenWithParkedRequest(const std::string& subCode = "0")
    {
        // The scratch installation has no tables yet, so this request makes the module send a
        // sign-on and wait. The assertions leave this helper when they fail, not the calling test,
        // which goes on from there.
        Handle(Request(240, "TERM0009", {subCode}));
        ASSERT_EQ(g_hostFrames.size(), 1u);
        ASSERT_EQ(Entry().state, kEstabOpening);
        ASSERT_EQ(OpeningWaitTable().count, 1);
    }
    // The scratch tree holds one company, so its entry is the first.
    static CompanyTableEntry& Entry() { return Establishments().entries[0]; }
    // Needs a pending exchange: with a count of 0 the index would lie before the first entry.
    static const TimeoutTableEntry& LastExchange() { return Timeouts().entries[Timeouts().count - 1]; }

    // The answer to the newest exchange.
    static void Answer(const std::string& code, const std::string& bit48, const char* network = "001")
    {
        // Bit 11 repeats the number of the newest exchange, which is how the answer finds its
        // request. An empty bit48 or a null network leaves that field out of the message
        // altogether, which is not the same as sending it empty.
        std::map<int, std::string> f = {{11, LastExchange().nsu}, {12, "100000"}, {13, "0305"}, {39, code},
                                        {41, "TERM0001"}, {42, kEstab}, {127, "000000001"}};
        if (!bit48.empty()) f[48] = bit48;
        if (network) f[70] = network;
        const std::string w = Wire("0810", f);
        // The host side is entered with the module mutex held, while Handle passes a terminal's
        // message in without it.
        ModuleMutexHold hold;
        HandleHostMessage(reinterpret_cast<const uint8_t*>(w.data()), w.size());
    }
    // The indicator says whether the host has new tables: 'S' starts a load, 'N' does not. The
    // version is the one that Block writes by default.
    static std::string Signon(char indicator) { return std::string("LGV000000002") + indicator; }
    // The whole load of an opening.
    void LoadAll()
    {
        // Leaves five frames in g_hostFrames: the sign-on, the block request that its answer sets
        // off, and one more request after each of the three blocks that are not the last. Tests
        // that go on from here count from five.
        OpenWithParkedRequest();
        Answer("00", Signon('S'));
        Answer("00", Block(false, FirstBlock()));
        Answer("00", Block(false, SecondBlock()));
        Answer("00", Block(false, ThirdBlock()));
        Answer("00", Block(true, LastBlock()));
    }

    // An establishment with installed tables (state 1) and a table-load exchange of a terminal
    // (origin 12) waiting for its first block.
    void LoadedWithTerminalLoad()
    {
        LoadAll();
        ASSERT_TRUE(HasSixTables(Entry()));
        // Drops the replies of the first load, so that Replies holds those of the terminal's load
        // alone, and keeps the installed bytes for comparison at the end.
        g_sent.clear();
        installed_ = fwtest::ReadFile(kTablePath);
        {
            // The inner scope gives the mutex back before InjectExchange, which takes it itself.
            ModuleMutexHold hold;
            SetCurrentEstablishment(0);
            // Sets by hand the state that a terminal's load request would leave. No message is
            // sent for it, so the frame count stays at the five of LoadAll.
            Entry().tableLoadState = kLoadStarting;
            ResetTableLoad();
        }
        InjectExchange(kLogCodeTableLoad);
    }
    // The log record and timeout entry of an exchange of a terminal (origin = its code).
    static void InjectExchange(uint8_t code)
    {
        // Makes the two traces that a sent request leaves, the log record first and then the
        // timeout entry. The order matters because the insert into the log hands out the number,
        // date and time that the timeout entry must repeat for Answer to be matched with both.
        ModuleMutexHold hold;
        TransactionLogRecord r = {};
        SetLogText(r.terminalId, sizeof r.terminalId, "TERM0005");
        SetLogText(r.terminalNumber, sizeof r.terminalNumber, "005");
        r.state = kLogStateSent;
        r.code = code;
        r.moduleId = 5;
        SetLogText(r.establishment, sizeof r.establishment, kEstab);
        SetLogText(r.company, sizeof r.company, "EMP00001");
        r.interfaceVersion = 768;
        EncodeLogRecord(r, Module().logRecord[0]);
        std::memset(Module().logComplement[0], 0, sizeof Module().logComplement[0]);
        // Six digits, four digits and six digits, each with its terminator.
        char nsu[7], mmdd[5], hhmmss[7];
        ASSERT_EQ(InsertRoutingLogRecord("EMP00001", code != kLogCodeTableLoad, nsu, mmdd, hhmmss), 0);
        TimeoutEntryInput in = {};
        in.terminalId = "TERM0005";
        in.nsu = nsu;
        in.seconds = 30;
        in.companyCode = "EMP00001";
        in.exchangeCode = code;
        in.moduleBlock = reinterpret_cast<const uint8_t*>(kEstab);
        in.date = mmdd;
        in.time = hhmmss;
        // The origin tells a terminal's own load from that of an opening, whose exchanges carry
        // origin 1.
        in.origin = code;
        ASSERT_EQ(InsertTimeoutEntry(in, NowSeconds()), 1);
    }

    static std::string IniValue(const char* path, const char* section, const char* key)
    {
        char v[4096] = "";
        NV_InifileGetString(section, key, "<none>", v, sizeof v, path);
        return v;
    }
    // The replies to terminals (the registrations sent to the core left out).
    static std::vector<std::vector<uint8_t>> Replies()
    {
        // Makes a new list at each call, in the order of sending, so an index stays the same reply
        // while g_sent only grows. Messages shorter than the 30-byte header are skipped too.
        std::vector<std::vector<uint8_t>> out;
        for (const auto& m : g_sent)
            if (m.size() >= 30 && m[3] != kPosTrnRegistration) out.push_back(m);
        return out;
    }
    // The 'D' text of reply i.
    static std::string Display(size_t i)
    {
        // Byte 30 holds the item's length with its tag counted, byte 31 the tag, and the text
        // starts at byte 32: "Carga ok!" has 9 characters and a length of 10. The tag itself is
        // not checked, and at() throws when there is no reply i.
        const std::vector<uint8_t> r = Replies().at(i);
        if (r.size() < 32) return "<none>";
        return std::string(reinterpret_cast<const char*>(&r[32]), r[30] - 1);
    }

    // The table file's bytes as they were before the terminal's load, set by
    // LoadedWithTerminalLoad.
    std::string installed_;
};

// ----- the whole load ---------------------------------------------------------------------------

TEST_F(TableLoadTest, OpeningLoadsThreeBlocksInstallsCheckedTablesAndRunsTheParkedRequest)
{
    OpenWithParkedRequest();
    Answer("00", Signon('S'));
    EXPECT_EQ(Entry().tableLoadState, kLoadStarting);
    // The second frame is the request for the first block, sent as soon as the sign-on answer
    // announced new tables.
    ASSERT_EQ(g_hostFrames.size(), 2u);
    EXPECT_NE(g_hostFrames[1].find("0800"), std::string::npos);
    EXPECT_EQ(LastExchange().exchangeCode, kLogCodeTableLoad);
    // Origin 1 marks the load as the opening's own, so no terminal gets wait replies for it; the
    // parked request stays parked.
    EXPECT_EQ(LastExchange().origin, 1);
    EXPECT_EQ(OpeningWaitTable().count, 1);  // still waiting

    Answer("00", Block(false, FirstBlock()));
    EXPECT_EQ(Entry().tableLoadState, kLoadReceiving);
    Answer("00", Block(false, SecondBlock()));
    Answer("00", Block(false, ThirdBlock()));
    // The sign-on, the first block request and one request after each of the three blocks so far.
    ASSERT_EQ(g_hostFrames.size(), 5u);
    EXPECT_EQ(LastExchange().origin, 1);
    EXPECT_TRUE(Replies().empty());
    Answer("00", Block(true, LastBlock()));

    EXPECT_EQ(g_hostFrames.size(), 5u);  // no further request
    EXPECT_EQ(Entry().tableLoadState, kLoadDone);
    EXPECT_EQ(Entry().state, kEstabOpen);
    EXPECT_TRUE(HasSixTables(Entry()));
    EXPECT_EQ(Entry().tables.rangeCount, 2);
    EXPECT_STREQ(Entry().loadedTableVersion, "V000000002");
    // The parked request ran through the dispatcher.
    EXPECT_EQ(OpeningWaitTable().count, 0);
    ASSERT_EQ(Replies().size(), 1u);
    // Sub-code "0" is not served, so this refusal comes from the dispatcher itself, which shows
    // that the request ran and was not turned away with the opening's "Servico indisp.".
    EXPECT_EQ(Display(0), "Transacao invalida");

    EXPECT_TRUE(fwtest::Exists(kTablePath));
    EXPECT_FALSE(fwtest::Exists(kTmpPath));
    EXPECT_FALSE(fwtest::Exists(kNewPath));
    EXPECT_EQ(VerifyTableFile(kTablePath, "EMP00001"), 1);
    // Record 20 holds "123456654321", 12 characters, which makes two BINs of six digits.
    EXPECT_EQ(IniValue(kTablePath, "Geral", "NumeroBinsEspeciais"), "2");
    // Date and time come from the fake clock, 5 March 2024 at 10:00:00.
    EXPECT_EQ(IniValue(kTablePath, "Geral", "DataUltimaInicializacao"), "20240305");
    EXPECT_EQ(IniValue(kTablePath, "Geral", "HorarioUltimaInicializacao"), "100000");
    // A prompt is filled with spaces to 30 characters; this one has 15 of its own.
    EXPECT_EQ(IniValue(kTablePath, "DadosDoEstabelecimento", "Prompt_01"), "INFORME A SENHA" + std::string(15, ' '));
    EXPECT_EQ(IniValue("config/confcom.ini", "Corvanet", "EcoOn"), "1");
    // The terminal record holds "0015" at offset 142; it is stored as a number, without the
    // leading zeros.
    EXPECT_EQ(IniValue("config/confcom.ini", "Corvanet", "TempoMinutosEco"), "15");
    // The EMV parameter files of the company came from the loaded tables.
    EXPECT_EQ(IniValue("config/empresas/EMP00001/corvanet.emv", "Geral", "NumeroAid"), "1");
    // The version starts with the day of the load written day first, 05032024.
    EXPECT_EQ(IniValue("config/empresas/EMP00001/geral.emv", "Geral", "VersaoTabela"), "0503202401");
    // The installed file loads again as it is (a restart).
    FreeEstablishmentTables(Entry());
    // The tables in memory were released just before, so the six tables found afterwards can have
    // come from the file alone.
    EXPECT_EQ(CarregaTabelaControle(0), 1);
    EXPECT_TRUE(HasSixTables(Entry()));
}

// Calls the storing functions directly, inside a load that the sign-on answer has started, and
// reads the temporary file. Short values are filled to the width of their table and long ones are
// cut, and the fill differs: '0' for issuers and the terminal, spaces for ranges.
TEST_F(TableLoadTest, StoredValuesAreCutAndFilledToTheirTableWidths)
{
    OpenWithParkedRequest();
    Answer("00", Signon('S'));
    {
        // The storing functions work on the current establishment, so it is chosen first, under
        // the mutex.
        ModuleMutexHold hold;
        SetCurrentEstablishment(0);
        EXPECT_EQ(SaveIssuerRecord("05ABCDEFGH", 10), 1);
        EXPECT_EQ(SaveTerminalRecord("T1", 2), 1);
        EXPECT_EQ(SaveRangeRecord("4111", 4), 1);
        const std::string acquirer = "01" + std::string(150, 'Q');
        EXPECT_EQ(SaveAcquirerRecord(acquirer.data(), acquirer.size()), 1);
        const std::string aid = "07" + std::string(2300, '9');
        EXPECT_EQ(SaveAidRecord(aid.data(), aid.size()), 1);
        EXPECT_EQ(SaveSpecialBins("1234561234", 10), 1);
        EXPECT_EQ(SaveCryptoTableRecord("x1KEY", 5), 0);  // no record number
    }
    // The record was sent with number 05 but is stored as Issuer_01: the key comes from the count
    // of issuers so far, and the two digits are taken off the value. 8 characters and 66 zeros
    // make 74.
    EXPECT_EQ(IniValue(kTmpPath, "DadosDoEstabelecimento", "Issuer_01"), "ABCDEFGH" + std::string(66, '0'));
    EXPECT_EQ(IniValue(kTmpPath, "DadosDoEstabelecimento", "Terminal"), "T1" + std::string(601, '0'));
    EXPECT_EQ(IniValue(kTmpPath, "DadosDoEstabelecimento", "Range_001"), "4111" + std::string(40, ' '));
    // 150 characters are cut to 142, after the record number has been taken off.
    EXPECT_EQ(IniValue(kTmpPath, "DadosDoEstabelecimento", "Acquirer_01"), std::string(142, 'Q'));
    // An AID record takes its key from its own number, 07 giving Aid_007, and unlike the acquirer
    // and the issuer it keeps that number at the start of the value.
    EXPECT_EQ(IniValue(kTmpPath, "DadosDoEstabelecimento", "Aid_007"), "07" + std::string(kAidRecordWidth - 2, '9'));
    EXPECT_EQ(IniValue(kTmpPath, "DadosDoEstabelecimento", "BinsEspeciais"), "1234561234");
    EXPECT_EQ(Entry().loadCounters.issuer, 1);
    EXPECT_EQ(Entry().loadCounters.aid, 1);
    // The ten characters are stored whole, but they hold one complete BIN of six digits, so the
    // count is 1.
    EXPECT_EQ(Entry().loadCounters.specialBins, 1);
}

// ----- refused records ----------------------------------------------------------------------------

struct BadRecordCase {
    const char* name;
    // Put into the block as it stands, so a case can break the head itself: two digits of id and
    // three of length. "30050SHORT" announces 50 characters and brings 5.
    std::string record;
};

// One bad record in a block that is not the last ends the load at once. A good terminal record
// stands before it, so the unchanged file also shows that records already taken do not reach the
// installed tables.
TEST_F(TableLoadTest, BadRecordInAMiddleBlockEndsTheLoadAndKeepsTheInstalledFile)
{
    const std::vector<BadRecordCase> cases = {
        {"unknown id", Rec(7, "XYZ")},
        {"line break", Rec(30, "A\r\n[x]")},
        {"past bit 48", "30050SHORT"},
        {"length not digits", "3000xAB"},
        {"record number not digits", Rec(4, "xxACQ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedWithTerminalLoad();
        Answer("00", Block(false, {Rec(1, TerminalData()), c.record}));
        const auto audit = AuditTexts();
        EXPECT_TRUE(Holds(audit, "Ident tabela invalido"));
        EXPECT_TRUE(Holds(audit, "Tabela invalida"));
        EXPECT_EQ(fwtest::ReadFile(kTablePath), installed_);
        // The state goes back to done, not to none, because the establishment still has its
        // earlier tables.
        EXPECT_EQ(Entry().tableLoadState, kLoadDone);
        EXPECT_TRUE(HasSixTables(Entry()));
        // The terminal that asked for the load gets the refusal as a plain text reply.
        ASSERT_EQ(Replies().size(), 1u);
        EXPECT_EQ(Replies()[0][2], 255);
        EXPECT_EQ(Display(0), "Tabela invalida");
        // Each case needs a new installation, as the load under test leaves its traces in the
        // tree, the log and the routing tables.
        TearDown();
        SetUp();
    }
}

// In the last block a bad record has another effect than in a middle one: the rest of the block is
// dropped, but what came before it counts and the load goes on to its end. The valid prompt after
// the bad record tells the two apart, since it must be missing from the file.
TEST_F(TableLoadTest, BadRecordInTheLastBlockKeepsTheRecordsBeforeItAndFinishesTheLoad)
{
    LoadedWithTerminalLoad();
    Answer("00", Block(false, FirstBlock()));
    Answer("00", Block(false, SecondBlock()));
    Answer("00", Block(false, ThirdBlock()));
    Answer("00", Block(true, {Rec(31, "G2"), Rec(7, "XYZ"), Rec(30, "NEVER STORED")}));
    EXPECT_TRUE(Holds(AuditTexts(), "Ident tabela invalido"));
    EXPECT_NE(fwtest::ReadFile(kTablePath), installed_);
    EXPECT_EQ(IniValue(kTablePath, "DadosDoEstabelecimento", "Prompt_01"), "<none>");
    // A group is filled with spaces to 4 characters.
    EXPECT_EQ(IniValue(kTablePath, "DadosDoEstabelecimento", "Grupo_01"), "G2  ");
    EXPECT_EQ(IniValue(kTablePath, "DadosDoEstabelecimento", "Range_002").substr(0, 6), "550000");
    EXPECT_STREQ(Entry().loadedTableVersion, "V000000002");
    // The terminal gets a wait reply per block, then the host's answer.
    ASSERT_EQ(Replies().size(), 4u);
    EXPECT_EQ(Replies()[3][2], 0);
}

TEST_F(TableLoadTest, LastBlockWithoutTerminalIsIncomplete)
{
    LoadedWithTerminalLoad();
    // The first block comes with its acquirer but without the terminal record, and no later block
    // brings one.
    Answer("00", Block(false, {Rec(4, "01ACQUIRER" + std::string(134, '0'))}));
    Answer("00", Block(false, SecondBlock()));
    Answer("00", Block(true, ThirdBlock()));
    EXPECT_TRUE(Holds(AuditTexts(), "Tabela incompleta"));
    // The missing table must be noticed before the EMV files are built, so the audit has no line
    // about building them.
    EXPECT_FALSE(Holds(AuditTexts(), "geracao EMV"));  // no EMV files from an incomplete load
    EXPECT_EQ(fwtest::ReadFile(kTablePath), installed_);
    // Two wait replies, then the refusal at index 2.
    ASSERT_EQ(Replies().size(), 3u);
    EXPECT_EQ(Display(2), "Tabela incompleta");
    EXPECT_EQ(Entry().tableLoadState, kLoadDone);
}

TEST_F(TableLoadTest, TerminalLoadGetsWaitRepliesAndFollowUpsKeepItsOriginAndTerminal)
{
    LoadedWithTerminalLoad();
    Answer("00", Block(false, FirstBlock()));
    ASSERT_EQ(Replies().size(), 1u);
    // The wait reply carries code 15 and the number of the terminal that asked, taken from the
    // injected exchange.
    EXPECT_EQ(Replies()[0][3], 15);
    EXPECT_EQ(Display(0), "Aguarde...");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&Replies()[0][4]), 8), "TERM0005");
    // The exchange for the next block is a new one, and it must take over origin and terminal from
    // the one just answered; otherwise the later replies would have no terminal to go to.
    EXPECT_EQ(LastExchange().origin, kLogCodeTableLoad);
    EXPECT_STREQ(LastExchange().terminalId, "TERM0005");
    Answer("00", Block(false, SecondBlock()));
    Answer("00", Block(false, ThirdBlock()));
    Answer("00", Block(true, LastBlock()));
    ASSERT_EQ(Replies().size(), 4u);
    EXPECT_EQ(Replies()[3][2], 0);
    EXPECT_EQ(Display(3), "Transacao Aprov.");
    EXPECT_EQ(Entry().tables.promptCount, 1);
}

// The layout-L0502 module asks for each next block as well, but tells the terminal of the load
// nothing until the load is over.
TEST_F(TableLoadTest, L0502TerminalLoadGetsNoWaitReplyWhileTheLoadGoesOn)
{
    LoadedWithTerminalLoad();
    // The layout is changed after the first load, so the installed tables come from the fixture's
    // layout and the terminal's load alone runs with the L0502 traits.
    Module().traits = &CorvanetL0502Traits();
    const std::string blocks[] = {Block(false, FirstBlock()), Block(false, SecondBlock()), Block(false, ThirdBlock())};
    for (const std::string& block : blocks) {
        const size_t frames = g_hostFrames.size();
        // Copied to a string, because the answer replaces the timeout entry that the number stands
        // in.
        const std::string nsu = LastExchange().nsu;
        Answer("00", block);
        ASSERT_EQ(g_hostFrames.size(), frames + 1);
        EXPECT_NE(g_hostFrames.back().find("0800"), std::string::npos);
        // The answered exchange is gone and the new one has taken its place, so one entry is
        // pending at a time.
        ASSERT_EQ(Timeouts().count, 1);
        EXPECT_NE(std::string(LastExchange().nsu), nsu) << "the next 0800 is a new exchange";
        EXPECT_EQ(LastExchange().origin, kLogCodeTableLoad);
        EXPECT_STREQ(LastExchange().terminalId, "TERM0005");
        EXPECT_TRUE(Replies().empty());
    }
    Answer("00", Block(true, LastBlock()));
    // Five frames from LoadAll and one for each of the three middle blocks; the last block asks
    // for nothing.
    EXPECT_EQ(g_hostFrames.size(), 5u + 3u);
    ASSERT_EQ(Replies().size(), 1u) << "the end of the load is told";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&Replies()[0][4]), 8), "TERM0005");
}

TEST_F(TableLoadTest, AKeyStoredTwiceDoesNotVerifyAndIsNotInstalled)
{
    OpenWithParkedRequest();
    Answer("00", Signon('S'));
    Answer("00", Block(false, FirstBlock()));
    Answer("00", Block(false, SecondBlock()));
    Answer("00", Block(false, ThirdBlock()));
    // The first block already stored an acquirer 01. An acquirer's key comes from its record
    // number, so this record writes Acquirer_01 a second time, and the stored file no longer
    // agrees with the hash kept for it.
    Answer("00", Block(true, {Rec(4, "01OTHER ACQUIRER")}));
    EXPECT_TRUE(Holds(AuditTexts(), "Hash da Tabela nao confere!"));
    EXPECT_FALSE(fwtest::Exists(kTablePath));
    EXPECT_FALSE(TablesLoaded(Entry()));
    // The establishment had no tables before this load, so the state falls back to none, and the
    // parked request is refused as unavailable.
    EXPECT_EQ(Entry().tableLoadState, kLoadNone);
    ASSERT_EQ(Replies().size(), 1u);
    EXPECT_EQ(Replies()[0][2], kReplyUnavailable);
    EXPECT_EQ(Display(0), "Servico indisp.");
}

TEST_F(TableLoadTest, FailedWriteOfTheTemporaryFileEndsTheLoadWithNothingRenamed)
{
    LoadedWithTerminalLoad();
    // Each rename fails as on a broken disk. A lambda without captures turns into the plain
    // function pointer that nv_sys holds.
    nv_sys.rename = [](const char*, const char*) {
        errno = EIO;
        return -1;
    };
    Answer("00", Block(true, FirstBlock()));
    NV_SyscallReset();
    EXPECT_EQ(fwtest::ReadFile(kTablePath), installed_);
    EXPECT_FALSE(fwtest::Exists(kNewPath));
    ASSERT_EQ(Replies().size(), 1u);
    // The first block sent as the last one would also lack tables, which is refused with "Tabela
    // incompleta"; this text shows that the failed write ended the load before that.
    EXPECT_EQ(Display(0), "Tabela invalida");
}

// The disk fills while the loaded tables are written, half way through a write or at the first
// byte: the installed table file stays byte for byte as it was and nothing is renamed over it.
TEST_F(TableLoadTest, AFullDiskDuringTheLoadLeavesTheInstalledTables)
{
    // The replacement calls are plain function pointers and cannot capture, so what they share
    // with the test is static. For the same reason the values outlive a pass and are set again at
    // the start of each.
    static bool halfWay;
    static bool halfDone;
    static int hits;
    static auto write = [](int fd, const void* data, size_t n) -> ssize_t {
        ++hits;
        // The first write of more than one byte stores half of its data through the real call and
        // returns that short count, as a disk that is filling up does; the calls after it fail
        // with ENOSPC. A caller that took the short count for success would leave half a file.
        if (halfWay && !halfDone && n > 1) {
            halfDone = true;
            return ::write(fd, data, n / 2);
        }
        errno = ENOSPC;
        return -1;
    };
    // The same behaviour for writes at a position, with the same flags, so one half write is
    // allowed across both calls.
    static auto pwrite = [](int fd, const void* data, size_t n, off_t at) -> ssize_t {
        ++hits;
        if (halfWay && !halfDone && n > 1) {
            halfDone = true;
            return ::pwrite(fd, data, n / 2, at);
        }
        errno = ENOSPC;
        return -1;
    };
    for (const bool half : {true, false}) {
        SCOPED_TRACE(half ? "half way" : "full at once");
        LoadedWithTerminalLoad();
        halfWay = half;
        halfDone = false;
        hits = 0;
        nv_sys.write = write;
        nv_sys.pwrite = pwrite;
        Answer("00", Block(true, FirstBlock()));
        // The real calls come back before the checks and before the next SetUp, which has to write
        // its own files.
        NV_SyscallReset();
        // Without this the test would also pass if the load did not go through the replaced calls
        // at all.
        EXPECT_GT(hits, 0);
        EXPECT_EQ(fwtest::ReadFile(kTablePath), installed_);
        EXPECT_FALSE(fwtest::Exists(kNewPath));
        TearDown();
        SetUp();
    }
}

// ----- loads that end early ------------------------------------------------------------------------

// A block without records, or an answer that declines a block, ends a terminal's load: the
// terminal gets the refusal (the module's text with "S7", or the host's code and text), the
// installed file stays and the establishment keeps its tables.
TEST_F(TableLoadTest, EmptyOrDeclinedBlockEndsATerminalLoadAndKeepsTheInstalledTables)
{
    // The host's code counts before the block's content: the declined cases carry a full block,
    // marked as the last one in one of them, and still nothing is stored. The result is the host's
    // code as a number, 5 for "05", or 255 when the module itself refuses.
    struct Case {
        const char* name;
        std::string code, bit48;
        const char* audit;  // null: none expected
        std::string display;
        uint8_t result;
    };
    const std::vector<Case> cases = {
        {"block without records", "00", Block(false, {}), "Tam bit48 invalido", "Tabela invalida", 255},
        {"declined block", "05", Block(false, FirstBlock()), nullptr, "05 Nao Autoriz. ", 5},
        {"declined last block", "05", Block(true, FirstBlock()), nullptr, "05 Nao Autoriz. ", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedWithTerminalLoad();
        // Taken after the set-up, so the frames of the first load do not count.
        const size_t frames = g_hostFrames.size();
        Answer(c.code, c.bit48);
        if (c.audit) {
            EXPECT_TRUE(Holds(AuditTexts(), c.audit));
        }
        EXPECT_EQ(g_hostFrames.size(), frames) << "no further block asked for";
        EXPECT_EQ(fwtest::ReadFile(kTablePath), installed_);
        EXPECT_EQ(Entry().tableLoadState, kLoadDone);
        EXPECT_TRUE(HasSixTables(Entry()));
        ASSERT_EQ(Replies().size(), 1u);
        EXPECT_EQ(Replies()[0][2], c.result);
        EXPECT_EQ(Display(0), c.display);
        TearDown();
        SetUp();
    }
}

// A load refused at its end (the EMV parameter files cannot be built, a table is missing, the
// stored file does not verify) leaves the installed tables and the EMV files of the earlier load
// as they were: the terminals never download parameters of tables that were not installed.
TEST_F(TableLoadTest, LoadRefusedAtItsEndLeavesTheTablesAndTheEmvFiles)
{
    // Differs from the AID record of the installed set in its filling, '2' for '1', so EMV files
    // rebuilt from the refused load would not compare equal to the earlier ones.
    const std::string otherAid = Rec(13, "0114A0000000031010" + std::string(182, '2'));
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> blocks;  // the last one ends the load
        const char* audit;
        const char* display;
    };
    // Each case fails at another step: without a CA key the EMV files cannot be built, without an
    // acquirer a table is missing, and a second Acquirer_01 spoils the hash. The first two are
    // told to the terminal as incomplete, the third as invalid.
    const std::vector<Case> cases = {
        {"no CA key", {FirstBlock(), SecondBlock(), {otherAid, Rec(30, "SENHA")}}, "Erro -6 geracao EMV (",
         "Tabela incompleta"},
        {"no acquirer", {{Rec(1, TerminalData())}, SecondBlock(), {otherAid, Rec(14, "01" + CaKeyData())}},
         "Tabela incompleta", "Tabela incompleta"},
        {"a key stored twice",
         {FirstBlock(), SecondBlock(), {otherAid, Rec(14, "01" + CaKeyData())}, {Rec(4, "01OTHER ACQUIRER")}},
         "Hash da Tabela nao confere!", "Tabela invalida"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedWithTerminalLoad();
        const std::string emv = fwtest::ReadFile("config/empresas/EMP00001/corvanet.emv");
        const std::string geral = fwtest::ReadFile("config/empresas/EMP00001/geral.emv");
        // If the earlier load had left no EMV file, comparing two empty texts below would prove
        // nothing.
        ASSERT_FALSE(emv.empty());
        // The last block of the list carries the end mark; with three blocks that is b = 2.
        for (size_t b = 0; b < c.blocks.size(); ++b) Answer("00", Block(b + 1 == c.blocks.size(), c.blocks[b]));
        EXPECT_TRUE(Holds(AuditTexts(), c.audit));
        EXPECT_EQ(fwtest::ReadFile(kTablePath), installed_);
        EXPECT_EQ(fwtest::ReadFile("config/empresas/EMP00001/corvanet.emv"), emv);
        EXPECT_EQ(fwtest::ReadFile("config/empresas/EMP00001/geral.emv"), geral);
        // One reply for each block: wait replies for the middle ones and the refusal for the last.
        ASSERT_EQ(Replies().size(), c.blocks.size());
        EXPECT_EQ(Display(c.blocks.size() - 1), c.display);
        EXPECT_EQ(Entry().tableLoadState, kLoadDone);
        TearDown();
        SetUp();
    }
}

// A terminal's table-load exchange whose answer starts no load (the host has no new tables, or
// the load switch stops it) still answers the terminal that asked, with the host's answer.
TEST_F(TableLoadTest, TerminalLoadThatTheAnswerDoesNotGoOnWithIsAnswered)
{
    struct Case {
        const char* name;
        std::string bit48;
        int loadSwitch;
    };
    const std::vector<Case> cases = {
        {"no new tables", Signon('N'), 0},
        {"load switch 1", Block(false, FirstBlock()), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedWithTerminalLoad();
        // Set after the helper has loaded the first tables, so the switch meets an establishment
        // that already has them.
        Module().tableLoadBlock = c.loadSwitch;
        const size_t frames = g_hostFrames.size();
        Answer("00", c.bit48);
        EXPECT_EQ(g_hostFrames.size(), frames);
        EXPECT_EQ(Entry().tableLoadState, kLoadDone);
        EXPECT_EQ(fwtest::ReadFile(kTablePath), installed_);
        ASSERT_EQ(Replies().size(), 1u);
        // The host's own answer was "00", so the terminal gets result 0 although no load followed.
        EXPECT_EQ(Replies()[0][2], 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&Replies()[0][4]), 8), "TERM0005");
        TearDown();
        SetUp();
    }
}

// With the load switch at 1 an establishment that has its tables takes none from the host: not
// at a sign-on that announces new tables, not from a block of a load under way.
TEST_F(TableLoadTest, LoadSwitchOneStopsEveryHostLoadWhenTablesAreLoaded)
{
    // In the first pass the establishment is opened again, which gives a sign-on to answer; in the
    // second a block of a terminal's load is answered. The mutex hold of the first pass ends with
    // its branch, before Answer takes the mutex.
    for (const bool signon : {true, false}) {
        SCOPED_TRACE(signon ? "sign-on" : "block");
        if (signon) {
            LoadAll();
            ModuleMutexHold hold;
            Entry().state = kEstabOpenRequested;
            ASSERT_EQ(solicita_abertura(0, &Entry().state), 1);
        } else {
            LoadedWithTerminalLoad();
        }
        Module().tableLoadBlock = 1;
        // Counted after the second sign-on has gone out, so a further frame could only be a block
        // request.
        const size_t frames = g_hostFrames.size();
        Answer("00", signon ? Signon('S') : Block(false, FirstBlock()));
        EXPECT_TRUE(Holds(AuditTexts(), "Carga bloqueada da empresa EMP00001"));
        EXPECT_EQ(Entry().tableLoadState, kLoadDone);
        EXPECT_EQ(g_hostFrames.size(), frames);
        // The refused block was not even stored in the temporary file.
        EXPECT_FALSE(fwtest::Exists(kTmpPath));
        EXPECT_TRUE(HasSixTables(Entry()));
        TearDown();
        SetUp();
    }
}

// An answer of a load's exchange with network code 002 carries nothing further for the load, but
// the load does not stay marked as running with no exchange left: the terminal that asked for it
// gets the host's answer, the establishment keeps its tables, and a later request starts a load.
TEST_F(TableLoadTest, LoadAnsweredWithNetworkCode002EndsAndIsNotLeftRunning)
{
    for (const bool last : {false, true}) {
        SCOPED_TRACE(last ? "last block" : "block");
        LoadedWithTerminalLoad();
        // Declined and with network code 002, with a full block that must not be stored either
        // way.
        Answer("05", Block(last, FirstBlock()), "002");
        EXPECT_EQ(Entry().tableLoadState, kLoadDone);
        EXPECT_EQ(fwtest::ReadFile(kTablePath), installed_);
        ASSERT_EQ(Replies().size(), 1u);
        EXPECT_EQ(Replies()[0][2], 5);
        const size_t frames = g_hostFrames.size();
        // Another terminal asks for a load. Had the state stayed at running, it would be refused
        // with "Carga de Tabelas em andamento"; instead a frame goes out and no reply is added.
        Handle(Request(240, "TERM0006", {"31"}));
        EXPECT_EQ(g_hostFrames.size(), frames + 1) << "a new load goes out";
        EXPECT_EQ(Replies().size(), 1u);
        TearDown();
        SetUp();
    }
}

// ----- openings that end without a load -----------------------------------------------------------

struct SettleCase {
    const char* name;
    std::string code, bit48;
    // Null leaves bit 70 out of the answer.
    const char* network;
    std::string text, replyCode;
};

// Four ways for an opening to end with neither tables nor a load. In each the parked request must
// be answered and taken off the waiting list, or its terminal would wait for nothing. The text and
// code are the host's when it declined, otherwise the module's own "S0".
TEST_F(TableLoadTest, OpeningWithoutTablesAndWithoutALoadRefusesItsParkedRequests)
{
    const std::vector<SettleCase> cases = {
        {"no new tables", "00", Signon('N'), "001", "Servico indisp.", "S0"},
        {"declined", "05", "", "001", "05 Nao Autoriz. ", "05"},
        {"no network code", "00", Signon('N'), nullptr, "Servico indisp.", "S0"},
        {"network code 002", "00", "", "002", "Servico indisp.", "S0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenWithParkedRequest();
        Answer(c.code, c.bit48, c.network);
        EXPECT_EQ(Entry().tableLoadState, kLoadNone);
        EXPECT_EQ(OpeningWaitTable().count, 0);
        ASSERT_EQ(Replies().size(), 1u);
        EXPECT_EQ(Replies()[0][2], kReplyUnavailable);
        EXPECT_EQ(Display(0), c.text);
        const std::vector<uint8_t> reply = Replies()[0];
        // The code is followed by 83 zeros, 85 characters in all, and is looked for anywhere in
        // the reply.
        EXPECT_NE(std::string(reply.begin(), reply.end()).find(c.replyCode + std::string(83, '0')), std::string::npos);
        EXPECT_EQ(g_hostFrames.size(), 1u);
        TearDown();
        SetUp();
    }
}

TEST_F(TableLoadTest, NetworkCodeOfAnEarlierAnswerIsNotTakenForThisOne)
{
    OpenWithParkedRequest();
    // Number 999999 belongs to no pending exchange, but the message is still taken apart, so its
    // bit 70 is read.
    const std::string earlier = Wire("0810", {{11, "999999"}, {39, "00"}, {42, kEstab}, {70, "002"}, {127, "1"}});
    {
        ModuleMutexHold hold;
        HandleHostMessage(reinterpret_cast<const uint8_t*>(earlier.data()), earlier.size());
    }
    // This answer has no bit 70. If the 002 of the earlier message were still in place, the
    // opening would be settled without a load.
    Answer("00", Signon('S'), nullptr);
    EXPECT_EQ(Entry().tableLoadState, kLoadStarting);
    EXPECT_EQ(g_hostFrames.size(), 2u);
}

TEST_F(TableLoadTest, LoadSwitchTwoRefusesAHostLoadWhenTablesAreLoaded)
{
    LoadAll();
    Module().tableLoadBlock = 2;
    {
        ModuleMutexHold hold;
        Entry().state = kEstabOpenRequested;
        ASSERT_EQ(solicita_abertura(0, &Entry().state), 1);
    }
    // The five frames of the first load and the new sign-on.
    ASSERT_EQ(g_hostFrames.size(), 6u);
    const std::string before = fwtest::ReadFile(kTablePath);
    Answer("00", Signon('S'));
    EXPECT_TRUE(Holds(AuditTexts(), "Carga bloqueada da empresa EMP00001"));
    EXPECT_EQ(Entry().tableLoadState, kLoadDone);
    EXPECT_EQ(g_hostFrames.size(), 6u);
    EXPECT_EQ(fwtest::ReadFile(kTablePath), before);
}

TEST_F(TableLoadTest, LoadSwitchTwoStillLoadsAnEstablishmentWithoutTables)
{
    // The same switch value that refuses a load with tables in place lets this one start, since an
    // establishment without tables could not work otherwise.
    Module().tableLoadBlock = 2;
    OpenWithParkedRequest();
    Answer("00", Signon('S'));
    EXPECT_EQ(Entry().tableLoadState, kLoadStarting);
    EXPECT_EQ(g_hostFrames.size(), 2u);
}

// ----- the installed file checked again -----------------------------------------------------------

TEST_F(TableLoadTest, InstalledFileChangedOutsideIsRefusedAndSetAside)
{
    struct Change {
        const char* name;
        std::string from, to;
    };
    const std::vector<Change> changes = {
        {"one character of a value", "Range_001=\"4111110000000000411111999999999907",
         "Range_001=\"4111110000000000411111999999999908"},
        {"a prompt removed", "Prompt_01=", ""},  // the whole line
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        LoadAll();
        std::string text = fwtest::ReadFile(kTablePath);
        size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        if (c.to.empty()) {
            // Widens the match to its whole line: from just after the line break before it up to
            // and including its own line break.
            at = text.rfind('\n', at) + 1;
            text.erase(at, text.find('\n', at) + 1 - at);
        } else {
            text.replace(at, c.from.size(), c.to);
        }
        // The table file was read through the INI cache during the load; without clearing it the
        // check could see the old text.
        NV_InifileCacheClear();
        fwtest::WriteFile(kTablePath, text);
        EXPECT_EQ(CarregaTabelaControle(0), 0);
        EXPECT_TRUE(Holds(AuditTexts(), "Hash da Tabela nao confere!"));
        EXPECT_FALSE(fwtest::Exists(kTablePath));
        // The refused file is moved aside under the extension .000 with its changed bytes intact.
        EXPECT_EQ(fwtest::ReadFile("config/corvanet/EMP00001/corvanet0503.000"), text);
        TearDown();
        SetUp();
    }
}

// The layout-L0502 module hashes its table file by entry on both sides, as the L0503 module does:
// the file its own table load wrote is accepted when the tables are read again at a start, and the
// same file with one character of a line changed afterwards is refused and set aside.
TEST_F(TableLoadTest, L0502TableFileOfTheLoadIsAcceptedAtStartAndAChangedLineIsRefused)
{
    const char path[] = "config/corvanet/EMP00001/corvanet0502.ini";
    // Set before the load, because the layout decides the name of the table file: corvanet0502.ini
    // is written and corvanet0503.ini is not.
    Module().traits = &CorvanetL0502Traits();
    LoadAll();
    ASSERT_TRUE(fwtest::Exists(path));
    EXPECT_FALSE(fwtest::Exists(kTablePath));
    FreeEstablishmentTables(Entry());
    NV_InifileCacheClear();
    EXPECT_EQ(CarregaTabelaControle(0), 1);
    EXPECT_TRUE(HasSixTables(Entry()));

    std::string text = fwtest::ReadFile(path);
    const std::string line = "Range_001=\"4111110000000000411111999999999907";
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    // Turns the closing 7 of the range into 8, so the line keeps its length and its form and the
    // hash alone can tell the difference.
    text[at + line.size() - 1] = '8';
    fwtest::WriteFile(path, text);
    FreeEstablishmentTables(Entry());
    NV_InifileCacheClear();
    EXPECT_EQ(CarregaTabelaControle(0), 0);
    EXPECT_TRUE(Holds(AuditTexts(), "Hash da Tabela nao confere!"));
    EXPECT_FALSE(fwtest::Exists(path));
}

// Writes a table file by hand with one record of each table that has to be there and zero counts
// for the others. It must verify both without the BinsEspeciais key and with that key stored
// empty.
TEST_F(TableLoadTest, TablesWithoutSpecialBinsVerify)
{
    cfgtest::TableFile t;
    std::string terminal(kTerminalRecordWidth, '0');
    t.Record("Terminal", terminal);
    t.Count("NumeroAcquirer", 1);
    t.Record("Acquirer_01", cfgtest::Padded("ACQ", kAcquirerRecordWidth));
    for (const char* key : {"NumeroTabCripto", "NumeroCaKey", "NumeroBinsEspeciais", "NumeroGrupo", "NumeroPrompt"})
        t.Count(key, 0);
    t.Count("NumeroRanges", 1);
    t.Record("Range_001", cfgtest::Padded("4111110000000000411111999999999907", kRangeRecordWidth));
    t.Count("NumeroIssuers", 1);
    t.Record("Issuer_01", cfgtest::Padded("07VISA", kIssuerRecordWidth, '0'));
    t.Count("NumeroIcc", 1);
    t.Record("Icc_001", cfgtest::Padded("01ICC", kIccRecordWidth));
    t.Count("NumeroAid", 1);
    t.Record("Aid_001", std::string(200, '1'));
    t.Add("Geral", "VersaoTabela", "V000000003");
    t.Add("Geral", "DataUltimaInicializacao", "20240105");
    t.Add("Geral", "HorarioUltimaInicializacao", "93000");
    WriteConfig(kTablePath, t.Text());
    EXPECT_EQ(VerifyTableFile(kTablePath, "EMP00001"), 1);
    // A zero-length special-BIN record is stored as "" and folded as "".
    t.Record("BinsEspeciais", "");
    WriteConfig(kTablePath, t.Text());
    EXPECT_EQ(VerifyTableFile(kTablePath, "EMP00001"), 1);
}

// ----- the terminal's table-load request (240, sub-code 31) -------------------------------------

TEST_F(TableLoadTest, TableLoadRequestParkedDuringTheOpeningIsAnsweredOnceTheTablesAreIn)
{
    // The request is parked like others, and the flag remembers that a table load was asked for.
    // The opening's own load then fulfils it: the answer is "Carga ok!" and the frame count stays
    // at the opening's five, with no second load.
    OpenWithParkedRequest("31");
    EXPECT_EQ(Entry().tableLoadRequested, 1);
    Answer("00", Signon('S'));
    Answer("00", Block(false, FirstBlock()));
    Answer("00", Block(false, SecondBlock()));
    Answer("00", Block(false, ThirdBlock()));
    Answer("00", Block(true, LastBlock()));
    ASSERT_EQ(Replies().size(), 1u);
    EXPECT_EQ(Replies()[0][2], 0);
    EXPECT_EQ(Display(0), "Carga ok!");
    EXPECT_EQ(Entry().tableLoadRequested, 0);
    EXPECT_EQ(g_hostFrames.size(), 5u);
}

// A table-load request parked during an opening that ends refused is answered by that refusal:
// a later table-load request of the establishment, once it has its tables, starts a load and is
// not answered "Carga ok!" for the load that never came.
TEST_F(TableLoadTest, TableLoadRequestRefusedWithTheOpeningLeavesNoLoadPromised)
{
    OpenWithParkedRequest("31");
    Answer("05", "");
    ASSERT_EQ(Replies().size(), 1u);
    EXPECT_EQ(Replies()[0][2], kReplyUnavailable);
    g_sent.clear();
    Handle(Request(240, "TERM0009", {"0"}));  // the establishment opens again and loads its tables
    // The second sign-on; the declined opening had sent the first.
    ASSERT_EQ(g_hostFrames.size(), 2u);
    Answer("00", Signon('S'));
    Answer("00", Block(false, FirstBlock()));
    Answer("00", Block(false, SecondBlock()));
    Answer("00", Block(false, ThirdBlock()));
    Answer("00", Block(true, LastBlock()));
    ASSERT_TRUE(HasSixTables(Entry()));
    g_sent.clear();
    const size_t frames = g_hostFrames.size();
    // A flag left over from the refused request would have this one answered at once with "Carga
    // ok!" and no frame sent.
    Handle(Request(240, "TERM0005", {"31"}));
    EXPECT_EQ(g_hostFrames.size(), frames + 1) << "the load asked for goes out";
    EXPECT_EQ(Entry().tableLoadState, kLoadStarting);
    EXPECT_TRUE(Replies().empty());
}

TEST_F(TableLoadTest, TableLoadRequestOfAnOpenEstablishmentStartsALoadAndRefusesASecondOne)
{
    LoadAll();
    g_sent.clear();
    Handle(Request(240, "TERM0005", {"31"}));
    ASSERT_EQ(g_hostFrames.size(), 6u);
    EXPECT_EQ(Entry().tableLoadState, kLoadStarting);
    // Exchange code and origin are both that of a table load here, where a load started by an
    // opening has origin 1.
    EXPECT_EQ(LastExchange().exchangeCode, kLogCodeTableLoad);
    EXPECT_EQ(LastExchange().origin, kLogCodeTableLoad);
    EXPECT_TRUE(Replies().empty());
    // Refused by the state of the establishment, whichever terminal asks; the load under way is
    // left alone.
    Handle(Request(240, "TERM0006", {"31"}));
    ASSERT_EQ(Replies().size(), 1u);
    EXPECT_EQ(Replies()[0][2], 255);
    EXPECT_EQ(Display(0), "Carga de Tabelas em andamento");
    EXPECT_EQ(Entry().tableLoadState, kLoadStarting);
    EXPECT_EQ(g_hostFrames.size(), 6u);
    // The host's first block comes and the load goes on for the terminal that asked.
    Answer("00", Block(false, FirstBlock()));
    // Reply 0 is the refusal to the second terminal, so the wait reply of the first one is at
    // index 1.
    EXPECT_EQ(Display(1), "Aguarde...");
    EXPECT_EQ(g_hostFrames.size(), 7u);
}

TEST_F(TableLoadTest, LoadSwitchOneRefusesTheRequestOnlyWithTablesLoaded)
{
    LoadAll();
    g_sent.clear();
    // Set after LoadAll, so the tables are in place when the request comes. It is refused at once
    // and the host hears nothing of it.
    Module().tableLoadBlock = 1;
    Handle(Request(240, "TERM0005", {"31"}));
    ASSERT_EQ(Replies().size(), 1u);
    EXPECT_EQ(Display(0), "Carga de tabelas bloqueada");
    EXPECT_TRUE(Holds(AuditTexts(), "Carga bloqueada da empresa EMP00001"));
    EXPECT_EQ(g_hostFrames.size(), 5u);
}

TEST_F(TableLoadTest, OtherAdministrativeSubCodesReachTheirOwnServices)
{
    // The communication test goes to the host as an 0800 "990000"; statistics without Terminal
    // byte 69 are refused "F8"; an unknown sub-code is refused.
    LoadAll();
    g_sent.clear();
    const size_t frames = g_hostFrames.size();
    Handle(Request(240, "TERM0005", {"38", "0", "SERIAL0001"}));
    Handle(Request(240, "TERM0006", {"39", "0", "ESTATISTICAS"}));
    Handle(Request(240, "TERM0007", {"x"}));
    // Of the three requests the first alone goes to the host and has no reply yet, so the replies
    // begin with that to the second.
    ASSERT_EQ(g_hostFrames.size(), frames + 1);
    EXPECT_NE(g_hostFrames.back().find("0800"), std::string::npos);
    EXPECT_NE(g_hostFrames.back().find("990000"), std::string::npos);
    ASSERT_EQ(Replies().size(), 2u);
    EXPECT_EQ(Display(0), "Estatistica desabilitada");
    // 248 is the hexadecimal F8 of the refusal as one byte.
    EXPECT_EQ(Replies()[0][2], 248);
    EXPECT_EQ(Display(1), "Transacao invalida");
}

// ----- the audit record of an answer that came in a host-link frame ------------------------------

TEST_F(TableLoadTest, AuditRecordOfAFrameHoldsItsKindAndRoutingWithTheCardDataMasked)
{
    OpenWithParkedRequest();
    // Kept as a copy, since the exchange is gone from the timeout table once the frame has been
    // handled.
    const std::string nsu = LastExchange().nsu;
    // A frame puts a zero byte, two digits and the exchange number before the message. The zero
    // byte is built with a count, as a literal starting with it would be taken for an empty text.
    std::string frame = std::string(1, '\0') + "00" + nsu +
                        Wire("0810", {{2, "4111111111111111"}, {11, nsu}, {39, "00"}, {42, kEstab},
                                      {48, Signon('N')}, {70, "001"}, {127, "000000001"}});
    {
        ModuleMutexHold hold;
        HandleHostFrame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    }
    EXPECT_EQ(Entry().tableLoadState, kLoadNone);  // handled: the opening was settled
    const auto audit = AuditTexts();
    EXPECT_TRUE(Holds(audit, std::string(1, '\0') + "00" + nsu + "0810"));
    // The first six and the last four digits stay and the six between them are masked, in the
    // audit text as in no other place of the frame.
    EXPECT_TRUE(Holds(audit, "411111******1111"));
    EXPECT_FALSE(Holds(audit, "4111111111111111"));
}

// ----- the injector-data request ------------------------------------------------------------------

TEST_F(TableLoadTest, InjectorDataReplyNeedsAllThreeRecordsOfBit47)
{
    LoadAll();
    g_sent.clear();
    // The lengths that the three records of bit 47 must have: serial 20, key 32 and check value 8.
    const std::string serial(20, 'S'), key(32, 'K'), check(8, 'C');
    struct Case {
        const char* name;
        std::string bit47;
        bool good;
    };
    // Each record has three digits of id, three of length and its data, so an unknown one such as
    // 099 can be stepped over. The bad cases break one thing each: a wrong length, a missing
    // record, a length past the end of the field, or a byte that does not belong in the text while
    // the length stays right, as with 10 + 1 + 9 = 20 in the serial.
    const std::vector<Case> cases = {
        {"complete", "020032" + key + "021008" + check + "099002XY" + "022020" + serial, true},
        {"check value of 9", "020032" + key + "021009" + check + "C" + "022020" + serial, false},
        {"no serial", "020032" + key + "021008" + check, false},
        {"serial record past the field", "020032" + key + "021008" + check + "022021" + serial, false},
        {"short", "0200", false},
        {"zero byte in the serial", "020032" + key + "021008" + check + "022020" + std::string(10, 'S') + '\0' +
                                        std::string(9, 'S'),
         false},
        {"control byte in the key block", "020032" + std::string(31, 'K') + '\n' + "021008" + check + "022020" + serial,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_sent.clear();
        InjectExchange(kInternalInjectorData);
        // Built here and not with Answer, which has no place for bit 47.
        const std::string w = Wire("0810", {{11, LastExchange().nsu}, {39, "00"}, {42, kEstab}, {47, c.bit47},
                                            {127, "000000001"}});
        {
            ModuleMutexHold hold;
            HandleHostMessage(reinterpret_cast<const uint8_t*>(w.data()), w.size());
        }
        ASSERT_EQ(Replies().size(), 1u);
        const std::vector<uint8_t> r = Replies()[0];
        const std::string bytes(r.begin(), r.end());
        if (c.good) {
            EXPECT_EQ(r[2], 0);
            // The reply gives serial, key and check value in that order, not in the order of bit
            // 47. The length byte 71 is the 11 characters from Q to K2 and the 20 + 32 + 8 of the
            // data.
            EXPECT_NE(bytes.find(std::string(1, char(71)) + "Q04002062K2" + serial + key + check), std::string::npos);
        } else {
            EXPECT_EQ(r[2], 255);
            EXPECT_EQ(Display(0), "Falta dados");
        }
    }
}

}  // namespace
