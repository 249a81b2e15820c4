// The terminal transaction table (last transaction per terminal and company, the full table),
// the cash-back table and its time-out scan over the log, and the "TRAT:" token helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "card_tables_fixture.h"
#include "host_answer_hooks.h"
#include "log_test_support.h"
#include "nbibllog.h"
#include "terminal_trn_table.h"
#include "module_config.h"
#include "transaction_log_record.h"

namespace {

using logtest::g_reversals;

// A main log record of the terminal and company with date, NSU and cash-back flag.
std::vector<uint8_t> LogRecord(const std::string& terminal, const std::string& company, const char* mmdd,
                               const char* nsu, uint8_t flag = 0)
{
    std::vector<uint8_t> r(kLogRecordSize, 0);
    std::memcpy(&r[0], terminal.data(), 8);
    std::memcpy(&r[185], company.data(), 8);
    std::memcpy(&r[kLogOffsetDate], mmdd, 4);
    std::memcpy(&r[kLogOffsetNsu], nsu, 6);
    r[213] = flag;
    return r;
}

class TerminalTable : public ::testing::Test {
protected:
    void SetUp() override { InitTerminalTables(); }
    void TearDown() override { InitTerminalTables(); }
    static int Record(const std::string& terminal, const std::string& company, const char* mmdd, const char* nsu,
                      int32_t nid)
    {
        const std::vector<uint8_t> r = LogRecord(terminal, company, mmdd, nsu, 1);
        const char* kept = RecordTerminalTrn(r.data(), &nid);
        EXPECT_EQ(std::string(kept, 6), nsu);
        return FindTerminalTrn(terminal.c_str(), company.c_str());
    }
};

TEST_F(TerminalTable, TheLastTransactionOfEachTerminalAndCompany)
{
    ASSERT_EQ(Record("TERM0001", "EMP00001", "1220", "000010", 5), 0);
    ASSERT_EQ(Record("TERM0001", "EMP00002", "1220", "000011", 5), 1);  // another company's terminal
    ASSERT_EQ(Record("TERM0001", "EMP00001", "1221", "000012", 6), 0);  // overwritten, counted once
    EXPECT_EQ(TerminalTrnCount(), 2);
    const TerminalTrnEntry& e = TerminalTrnAt(0);
    EXPECT_EQ(std::string(e.nsu, 6), "000012");
    EXPECT_EQ(std::string(e.mmdd, 4), "1221");
    EXPECT_EQ(e.nid, 6);
    EXPECT_EQ(e.flag, 1);
    EXPECT_EQ(FindTerminalTrn("TERM0002", "EMP00001"), -1);
}

// The table kept in its file: a later process loads each terminal's last transaction as the
// earlier one left it; the file is owner-only, a slot per entry in place (32 bytes each); a slot
// never written whole is dropped at the load and the file written again without it.
TEST_F(TerminalTable, TheTableOutlivesTheProcessThroughItsFile)
{
    char dir[] = "/tmp/terminal_table_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/trn_terminais.005";
    ASSERT_TRUE(KeepTerminalTrnFile(path.c_str()));
    Record("TERM0001", "EMP00001", "1220", "000010", 5);
    Record("TERM0002", "EMP00001", "1220", "000011", 7);
    Record("TERM0001", "EMP00001", "1221", "000012", 6);
    Record("TERM0003", "EMP00002", "1221", "000013", 9);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 3 * 32);
    EXPECT_EQ(TerminalTrnWritesOwed(), 0);

    InitTerminalTables();  // the process ends
    EXPECT_EQ(TerminalTrnCount(), 0);
    ASSERT_TRUE(KeepTerminalTrnFile(path.c_str()));
    ASSERT_EQ(TerminalTrnCount(), 3);
    const int first = FindTerminalTrn("TERM0001", "EMP00001");
    ASSERT_GE(first, 0);
    EXPECT_EQ(std::string(TerminalTrnAt(first).nsu, 6), "000012");
    EXPECT_EQ(std::string(TerminalTrnAt(first).mmdd, 4), "1221");
    EXPECT_EQ(TerminalTrnAt(first).nid, 6);
    EXPECT_EQ(TerminalTrnAt(first).flag, 1);
    EXPECT_EQ(std::string(TerminalTrnAt(FindTerminalTrn("TERM0003", "EMP00002")).nsu, 6), "000013");

    // The second slot's NSU changed behind its check byte: dropped, the others kept.
    InitTerminalTables();
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 32 + 24, SEEK_SET);
    std::fputc('9', f);
    std::fclose(f);
    ASSERT_TRUE(KeepTerminalTrnFile(path.c_str()));
    EXPECT_EQ(TerminalTrnCount(), 2);
    EXPECT_EQ(FindTerminalTrn("TERM0002", "EMP00001"), -1);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 * 32) << "written again without it";
    // A later entry lands in its own slot of the rewritten file.
    Record("TERM0002", "EMP00001", "1222", "000020", 8);
    InitTerminalTables();
    ASSERT_TRUE(KeepTerminalTrnFile(path.c_str()));
    EXPECT_EQ(TerminalTrnCount(), 3);
    EXPECT_EQ(std::string(TerminalTrnAt(FindTerminalTrn("TERM0002", "EMP00001")).nsu, 6), "000020");
    EXPECT_EQ(std::string(TerminalTrnAt(FindTerminalTrn("TERM0001", "EMP00001")).nsu, 6), "000012");
    InitTerminalTables();
    std::remove(path.c_str());
    rmdir(dir);
}

// A request noted at its reception is its terminal's last, nothing logged, in the file at once,
// the entry's date and NSU still naming the latest request sent; its send fills them. A service
// the module answers itself gives the entry back as it was (a new terminal's entry goes, from the
// file too); a parked request sent after its terminal's later refused one leaves that one last.
TEST_F(TerminalTable, ARequestNotedAtItsReceptionIsTheTerminalsLast)
{
    char dir[] = "/tmp/terminal_table_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/trn_terminais.005";
    ASSERT_TRUE(KeepTerminalTrnFile(path.c_str()));
    const auto reload = [&] {
        InitTerminalTables();
        ASSERT_TRUE(KeepTerminalTrnFile(path.c_str()));
    };
    const auto expect = [](const char* terminal, int32_t nid, const char* nsu) {
        const int at = FindTerminalTrn(terminal, "EMP00001");
        ASSERT_GE(at, 0) << terminal;
        EXPECT_EQ(TerminalTrnAt(at).nid, nid) << terminal;
        EXPECT_EQ(std::string(TerminalTrnAt(at).nsu, 6), nsu) << terminal;
    };
    Record("TERM0001", "EMP00001", "1220", "000010", 255);

    // Refused without a record: NID 0 (the wrap), nothing logged, kept across a start.
    NoteTerminalRequest("TERM0001", "EMP00001", 0);
    DropTerminalRequestNote();
    reload();
    expect("TERM0001", 0x100 | 0, "000010");
    EXPECT_FALSE(TerminalTrnLogged(TerminalTrnAt(FindTerminalTrn("TERM0001", "EMP00001"))));
    // Its send fills it.
    NoteTerminalRequest("TERM0001", "EMP00001", 1);
    Record("TERM0001", "EMP00001", "1221", "000011", 1);
    reload();
    expect("TERM0001", 1, "000011");

    // A service: the entry back as it was, in the file too; a new terminal's entry goes.
    NoteTerminalRequest("TERM0001", "EMP00001", 2);
    ForgetTerminalRequestNote();
    NoteTerminalRequest("TERM0002", "EMP00001", 9);
    ForgetTerminalRequestNote();
    EXPECT_EQ(FindTerminalTrn("TERM0002", "EMP00001"), -1);
    reload();
    expect("TERM0001", 1, "000011");
    EXPECT_EQ(TerminalTrnCount(), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    // A dropped note is no longer given back.
    NoteTerminalRequest("TERM0001", "EMP00001", 2);
    DropTerminalRequestNote();
    ForgetTerminalRequestNote();
    expect("TERM0001", 0x100 | 2, "000011");

    // Parked request NID 3 sent after the terminal's refused NID 4: NID 4 stays last.
    NoteTerminalRequest("TERM0001", "EMP00001", 4);
    const std::vector<uint8_t> parked = LogRecord("TERM0001", "EMP00001", "1221", "000012");
    const int32_t parkedNid = 3;
    RecordTerminalTrn(parked.data(), &parkedNid);
    expect("TERM0001", 0x100 | 4, "000011");
    // A refusal before the parked request (NID 6 refused, NID 7 parked, then sent): the parked
    // request is the terminal's last; the same across the NIDs' wrap (255 refused, 0 parked).
    for (const auto& [refused, parkedAs, nsu] : {std::tuple<uint8_t, int32_t, const char*>{6, 7, "000013"},
                                                 std::tuple<uint8_t, int32_t, const char*>{255, 0, "000014"}}) {
        NoteTerminalRequest("TERM0001", "EMP00001", refused);
        DropTerminalRequestNote();
        NoteTerminalRequest("TERM0001", "EMP00001", uint8_t(parkedAs));
        ForgetTerminalRequestNote();
        const std::vector<uint8_t> sent = LogRecord("TERM0001", "EMP00001", "1221", nsu);
        RecordTerminalTrn(sent.data(), &parkedAs);
        expect("TERM0001", parkedAs, nsu);
    }

    InitTerminalTables();
    std::remove(path.c_str());
    rmdir(dir);
}

TEST_F(TerminalTable, AFullTableGivesWayToANewTerminal)
{
    char terminal[9];
    for (int i = 0; i < kTerminalTrnCapacity; ++i) {
        std::snprintf(terminal, sizeof terminal, "T%07u", unsigned(i) % 10000000u);
        const std::vector<uint8_t> r = LogRecord(terminal, "EMP00001", "1220", "000001");
        const int32_t nid = 7;
        RecordTerminalTrn(r.data(), &nid);
    }
    ASSERT_EQ(TerminalTrnCount(), kTerminalTrnCapacity);
    // Every entry has the new one's NID and date: the last entry.
    EXPECT_EQ(Record("NEWTERM1", "EMP00001", "1220", "000002", 7), kTerminalTrnCapacity - 1);
    EXPECT_EQ(FindTerminalTrn("T0099999", "EMP00001"), -1);
    // Another NID: the first entry gives way.
    EXPECT_EQ(Record("NEWTERM2", "EMP00001", "1220", "000003", 8), 0);
    EXPECT_EQ(FindTerminalTrn("T0000000", "EMP00001"), -1);
    EXPECT_EQ(FindTerminalTrn("NEWTERM1", "EMP00001"), kTerminalTrnCapacity - 1);
    EXPECT_EQ(TerminalTrnCount(), kTerminalTrnCapacity);
}

TEST(TratTokens, OptionOneAndTheTokenHelpers)
{
    struct Case {
        const char* field;
        int option1;
    } const cases[] = {{"TRAT:2;1", 1}, {"TRAT:21", 0}, {"TRAT:1", 1}, {"TRAT:01", 1}, {"TRAT:2", 0},
                       {"TRAT:", 0},    {"XRAT:1", 0},  {"TRAT:;;1", 1}, {"TRAT:123", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const std::vector<uint8_t> r = cardtest::Request(32, {"100", c.field});
        EXPECT_EQ(HasTratOption1(r.data(), r.size()), c.option1);
    }

    char out[8];
    EXPECT_EQ(NextSemicolonToken("12;3", out, 4), 3u);
    EXPECT_STREQ(out, "12");
    EXPECT_EQ(NextSemicolonToken("123456", out, 2), 6u);  // cut at the capacity, all consumed
    EXPECT_STREQ(out, "12");
    char met = 'x';
    EXPECT_EQ(TakeTokenUntilEither("ab=cd;e", out, 4, ';', '=', &met), 3u);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(met, '=');
    EXPECT_EQ(TakeTokenUntilEither("abc", out, 4, ';', '=', &met), 3u);
    EXPECT_EQ(met, 0);
}

// ----- cash-back time-outs --------------------------------------------------------------------

std::vector<std::string> g_statistics;
void RecordStatistics(const char* mti, const char* nsu, const char*, const char*, char result)
{
    g_statistics.push_back(std::string(mti) + " " + nsu + " " + result);
}

class CashBackTimeOut : public logtest::LogFixture {
protected:
    void SetUp() override
    {
        LogFixture::SetUp();
        InitTerminalTables();
        g_statistics.clear();
        HostAnswerHooks hooks = AnswerHooks();
        hooks.statistics = RecordStatistics;
        SetHostAnswerHooks(&hooks);
    }
    void TearDown() override
    {
        SetHostAnswerHooks(nullptr);
        InitTerminalTables();
        LogFixture::TearDown();
    }
    // A sale of the terminal in the log: its NSU.
    std::string Sale(const char* terminal, uint8_t code, uint8_t state, const char* response)
    {
        logtest::Rec r;
        r.terminal = terminal;
        r.code = code;
        r.state = state;
        const std::string nsu = Insert(r);
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        EXPECT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), "0305"), 0);
        std::memcpy(main + 38, response, 2);
        EXPECT_EQ(WriteTerminalLog("EMP00001", main, complement, nsu.c_str(), "0305"), 0);
        return nsu;
    }
    TransactionLogRecord Read(const std::string& nsu)
    {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        EXPECT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), "0305"), 0);
        TransactionLogRecord r;
        DecodeLogRecord(main, &r);
        return r;
    }
};

TEST_F(CashBackTimeOut, EntriesOlderThan1200SecondsAreUndoneAndRemoved)
{
    const int64_t now = NowSeconds();
    const std::string due = Sale("TERM0001", 0x20, kLogStateAnswered, "87");
    const std::string approved = Sale("TERM0002", 0x20, kLogStateAnswered, "00");
    const std::string confirmed = Sale("TERM0003", 0x20, kLogStateFinished, "87");
    const std::string young = Sale("TERM0004", 0x20, kLogStateAnswered, "87");
    const uint8_t saved[4] = {1, 2, 3, 4};
    ASSERT_EQ(AddCashBackEntry("TERM0001", "EMP00001", "0305", due.c_str(), now - 1201, saved, sizeof saved), 1);
    ASSERT_EQ(AddCashBackEntry("TERM0002", "EMP00001", "0305", approved.c_str(), now - 5000, nullptr, 0), 1);
    ASSERT_EQ(AddCashBackEntry("TERM0003", "EMP00001", "0305", confirmed.c_str(), now - 5000, nullptr, 0), 1);
    ASSERT_EQ(AddCashBackEntry("TERM0004", "EMP00001", "0305", young.c_str(), now - 1200, nullptr, 0), 1);
    ASSERT_EQ(AddCashBackEntry("TERM0005", "EMP00001", "0305", "999999", now - 5000, nullptr, 0), 1);

    TrataTimeoutCashBack();
    ASSERT_EQ(CashBackCount(), 1);
    EXPECT_EQ(std::string(CashBackAt(0).terminalId, 8), "TERM0004");
    EXPECT_EQ(Read(due).state, kLogStateUndone);
    EXPECT_EQ(Read(approved).state, kLogStateAnswered);
    EXPECT_EQ(Read(confirmed).state, kLogStateFinished);
    EXPECT_EQ(Read(young).state, kLogStateAnswered);
    ASSERT_EQ(g_reversals.size(), 1u);
    EXPECT_EQ(g_reversals[0].nsu, due);
    EXPECT_TRUE(g_reversals[0].withRecord);
    EXPECT_EQ(g_statistics, std::vector<std::string>{"0420 " + due + " 0"});
    const std::vector<std::string> audit = AuditTexts();
    for (const char* text : {"TrataTimeoutCashBack", "DesfazTrnCaskBack[1]", "DesfazTrnCaskBack[2]",
                             "DesfazTrnCaskBack[3]"})
        EXPECT_TRUE(Holds(audit, text)) << text;
}

TEST_F(CashBackTimeOut, RemovalClosesTheGap)
{
    for (const char* t : {"TERM0001", "TERM0002", "TERM0003"})
        ASSERT_EQ(AddCashBackEntry(t, "EMP00001", "0305", "000001", 0, t, 8), 1);
    RemoveCashBackEntry(0);
    ASSERT_EQ(CashBackCount(), 2);
    EXPECT_EQ(std::string(CashBackAt(0).terminalId, 8), "TERM0002");
    EXPECT_EQ(std::memcmp(CashBackAt(1).saved, "TERM0003", 8), 0);
    RemoveCashBackEntry(5);  // no such entry
    EXPECT_EQ(CashBackCount(), 2);
}

}  // namespace
