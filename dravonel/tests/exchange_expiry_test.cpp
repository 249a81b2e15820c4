// Pending host exchanges that get no answer: the watchdog's pass (cancellation with the reply
// "Servico indisp.", the reversal that waits for its own answer, the expired sign-on), the marking
// of a superseded exchange, and which logged transactions take a reversal.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bank_link_fixture.h"
#include "bank_sale_maker.h"
#include "acquirer.h"
#include "utilities.h"
#include "company_opening.h"
#include "crash_point.h"
#include "crash_points.h"
#include "exchange_expiry.h"
#include "host_sim.h"
#include "nbibllog.h"
#include "nv_inifile.h"
#include "owed_journal.h"
#include "server_core.h"
#include "tvodravo.h"

namespace {

using banktest::Block;
using banktest::Decode;
using banktest::SentHostMessages;
using banktest::SentReplies;

const char kEstablishment[] = "000001234567890";

class ExchangeExpiry : public banktest::BankLinkTree {
protected:
    void SetUp() override
    {
        BankLinkTree::SetUp();
        now_ = time(nullptr);
        UseFakeClock(now_);
        company_ = Open();
        Bank().companies[company_].state = kCompanyReady;
        signOnNsu_ = std::string(PendingExchanges().entries[0].nsu, 6);
        signOnDate_ = std::string(PendingExchanges().entries[0].logDate, 4);
    }

    using Logged = banktest::LoggedTransaction;

    // A transaction of the terminal in the log.
    static Logged Log(const char* terminal, uint8_t code, const char* processingCode, uint8_t state = kTrnSent)
    {
        return banktest::LogTransaction(terminal, state, code, processingCode);
    }
    // The transaction and its pending exchange.
    Logged Pending(const char* terminal, uint8_t code, uint16_t timeout)
    {
        const Logged l = Log(terminal, code, "002000");
        EXPECT_EQ(insert_timeout_entry(terminal, l.nsu.c_str(), timeout, "EMP00001", code, kEstablishment,
                                       l.mmdd.c_str(), nullptr, nullptr, nullptr, nullptr, 0, 0),
                  1);
        return l;
    }
    uint8_t StateOf(const Logged& l)
    {
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        EXPECT_EQ(read_log_record("EMP00001", main, complement, l.nsu.c_str(), l.mmdd.c_str()), 0);
        return main[kLogState];
    }
    // One pass of the main loop at now + later: the watchdog, then the paced sender.
    void Pass(int64_t later)
    {
        UseFakeClock(now_ + later);
        main_loop_pass();
    }

    int64_t now_ = 0;
    int32_t company_ = -1;
    std::string signOnNsu_, signOnDate_;
};

TEST_F(ExchangeExpiry, ExpiredSalesAreReversedAndAnsweredInOnePass)
{
    ResetTimeoutTableForTest();
    const Logged a = Pending("TERM0001", 32, 10);
    const Logged b = Pending("TERM0002", 32, 10);
    const Logged c = Pending("TERM0003", 32, 100);
    Pass(11);

    // Both adjacent entries went; the third stays, followed by the two reversals.
    ASSERT_EQ(PendingExchanges().count, 3);
    EXPECT_EQ(std::string(PendingExchanges().entries[0].nsu, 6), c.nsu);
    for (int i = 1; i < 3; ++i) {
        const TimeoutTableEntry& r = PendingExchanges().entries[i];
        EXPECT_EQ(r.internalCode, kTimeoutReversal);
        EXPECT_EQ(std::string(r.nsu, 6), i == 1 ? a.nsu : b.nsu);
        EXPECT_EQ(std::string(r.establishment, 15), kEstablishment);
        EXPECT_GE(r.expiry, uint32_t(now_ + 11));
    }
    ASSERT_EQ(SentHostMessages().size(), 2u);
    for (const auto& m : SentHostMessages()) EXPECT_EQ(m.message.substr(0, 4), "0420");
    EXPECT_EQ(SentHostMessages()[0].routing, "00" + a.nsu);

    ASSERT_EQ(SentReplies().size(), 2u);
    const char* terminals[] = {"TERM0001", "TERM0002"};
    for (size_t i = 0; i < 2; ++i) {
        const coresim::DecodedReply r = Decode(SentReplies()[i]);
        EXPECT_EQ(r.result, 83);
        EXPECT_EQ(r.code, 32);
        EXPECT_EQ(r.terminalId, terminals[i]);
        EXPECT_EQ(r.terminalNumber, "012");
        EXPECT_EQ(r.company, "EMP00001");
        ASSERT_EQ(r.items.size(), 2u);
        EXPECT_EQ(r.items[0].data, "Servico indisp.");
        EXPECT_EQ(r.items[1].data, Block("S0", '0'));
    }
    EXPECT_EQ(StateOf(a), kTrnTimedOut);
    EXPECT_EQ(StateOf(b), kTrnTimedOut);
    EXPECT_EQ(StateOf(c), kTrnSent);
}

TEST_F(ExchangeExpiry, AChipSaleIsAnsweredWithItsTagListAndAMissingRecordOnlyAudited)
{
    ResetTimeoutTableForTest();
    const Logged chip = Pending("TERM0001", 32, 10);
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(read_log_record("EMP00001", main, complement, chip.nsu.c_str(), chip.mmdd.c_str()), 0);
    main[kLogChipFlag] = 1;
    std::memcpy(complement + kCompProductCode, "001", 3);
    ASSERT_EQ(write_log_record("EMP00001", main, complement, chip.nsu.c_str(), chip.mmdd.c_str()), 0);
    // An exchange whose record is not in the log.
    ASSERT_EQ(insert_timeout_entry("TERM0002", "999999", 10, "EMP00001", 32, kEstablishment, chip.mmdd.c_str(),
                                   nullptr, nullptr, nullptr, nullptr, 0, 0),
              1);
    Pass(11);
    ASSERT_EQ(SentReplies().size(), 1u);
    // After the 'D' and 'H' items: the long record {1, 'X', u16 length, "R11", ...}.
    const std::string raw(SentReplies()[0].begin(), SentReplies()[0].end());
    ASSERT_GT(raw.size(), 141u);
    EXPECT_EQ(raw.substr(134, 2), "\x01X");
    EXPECT_EQ(raw.substr(138, 3), "R11");
    EXPECT_EQ(size_t(uint8_t(raw[28]) | uint8_t(raw[29]) << 8), raw.size() - 30);
    EXPECT_EQ(PendingExchanges().count, 1) << "only the chip sale's reversal waits";
}

TEST_F(ExchangeExpiry, AnExpiredReversalIsSentAgainUntilItsAnswerComes)
{
    ResetTimeoutTableForTest();
    Pending("TERM0001", 32, 10);
    Pass(11);
    ASSERT_EQ(PendingExchanges().count, 1);
    SentReplies().clear();
    SentHostMessages().clear();
    const uint32_t firstExpiry = PendingExchanges().entries[0].expiry;

    Pass(11 + 31);
    ASSERT_EQ(PendingExchanges().count, 1);
    EXPECT_EQ(PendingExchanges().entries[0].internalCode, kTimeoutReversal);
    EXPECT_GT(PendingExchanges().entries[0].expiry, firstExpiry);
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0420");
    EXPECT_TRUE(SentReplies().empty());
}

// A reversal that cannot be built at its time-out is not given up: it waits, listed, and the
// operator is told once; the watchdog's pass sends it as soon as it can be built again.
TEST_F(ExchangeExpiry, AReversalThatCannotBeSentAgainWaitsAndIsReported)
{
    ResetTimeoutTableForTest();
    const Logged sale = Pending("TERM0001", 32, 10);
    Pass(11);
    ASSERT_EQ(PendingExchanges().count, 1);
    SentHostMessages().clear();
    // The company's flags no longer convert: field 61 of the reversal cannot be built.
    char flags[8];
    std::memcpy(flags, Bank().companies[company_].cnf + 18, 8);
    std::memcpy(Bank().companies[company_].cnf + 18, "ZZZZZZZZ", 8);
    {
        fwtest::FdCapture dumps(1);
        Pass(11 + 31);
        Pass(11 + 32);
    }
    EXPECT_TRUE(SentHostMessages().empty());
    EXPECT_EQ(PendingExchanges().count, 0);
    EXPECT_EQ(PendingReversalCount(), 1);
    const std::string waiting = "Desfazimento aguardando envio (E:EMP00001 PDV:TERM0001 NSU:" + sale.nsu + ")";
    EXPECT_EQ(banktest::AuditRecordsHolding(waiting, constants_), 1u);
    EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 1u);

    std::memcpy(Bank().companies[company_].cnf + 18, flags, 8);
    Pass(11 + 33);
    EXPECT_TRUE(SentHostMessages().empty()) << "tried again only once its answer time-out has passed";
    Pass(11 + 31 + 31);
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0420");
    EXPECT_EQ(SentHostMessages()[0].routing, "00" + sale.nsu);
    EXPECT_EQ(PendingReversalCount(), 0);
    ASSERT_EQ(PendingExchanges().count, 1);
    EXPECT_EQ(PendingExchanges().entries[0].internalCode, kTimeoutReversal);
}

TEST_F(ExchangeExpiry, AnExpiredSignOnSendsNoReversalAndTheCompanyWaitsForANewOne)
{
    Bank().companies[company_].state = kCompanySignOnSent;
    ASSERT_EQ(PendingExchanges().count, 1);
    Pass(31);
    EXPECT_EQ(PendingExchanges().count, 0);
    EXPECT_TRUE(SentHostMessages().empty());
    EXPECT_TRUE(SentReplies().empty());
    EXPECT_EQ(Bank().companies[company_].state, kCompanyNeedsSignOn);
    EXPECT_EQ(StateOf({signOnNsu_, signOnDate_}), kTrnTimedOut);
}

// The terminals are answered under the company codes they sent: an expired sale under the one its
// exchange saved, and the requests parked behind an expired sign-on each under its own.
TEST_F(ExchangeExpiry, RefusalsAtExpiryGoOutUnderTheTerminalsOwnCompanyCodes)
{
    Bank().blockGarest = 0;
    WriteConfig("config/garantiaestendida.ini", "[GAR00003]\nGAREST=EMP00001\n");
    load_garest_table();
    Bank().companies[company_].state = kCompanySignOnSent;
    ASSERT_EQ(PendingExchanges().count, 1);
    std::memcpy(PendingExchanges().entries[0].savedCompany, "GAR00001", 8);
    auto request = [](const char* terminal, const char* company, std::vector<std::string> fields) {
        std::vector<uint8_t> r = banktest::Request(fields, 1, 48, company);
        std::memcpy(&r[kReqTerminalId], terminal, 8);
        return r;
    };
    Handle(request("TERM0002", "EMP00001", {"000000001000"}));
    Handle(request("TERM0003", "GAR00003", {"000000001000", "GAREST:1"}));
    ASSERT_EQ(Bank().parkedCount, 2);
    ASSERT_TRUE(SentReplies().empty());

    const Logged sale = Pending("TERM0004", 32, 10);
    std::memcpy(PendingExchanges().entries[1].savedCompany, "GAR00004", 8);
    Pass(31);
    EXPECT_EQ(Bank().companies[company_].state, kCompanyNeedsSignOn);
    EXPECT_EQ(Bank().parkedCount, 0);
    ASSERT_EQ(SentReplies().size(), 3u);
    struct Expected {
        const char* terminal;
        const char* company;
    } expected[] = {{"TERM0002", "EMP00001"}, {"TERM0003", "GAR00003"}, {"TERM0004", "GAR00004"}};
    for (size_t i = 0; i < 3; ++i) {
        const coresim::DecodedReply r = Decode(SentReplies()[i]);
        EXPECT_EQ(r.terminalId, expected[i].terminal);
        EXPECT_EQ(r.company, expected[i].company) << r.terminalId;
        EXPECT_EQ(r.result, 83);
        ASSERT_GE(r.items.size(), 1u);
        EXPECT_EQ(r.items[0].data, "Servico indisp.");
    }
    EXPECT_EQ(StateOf(sale), kTrnTimedOut);
}

TEST_F(ExchangeExpiry, ASupersededSaleIsMarkedCancelled)
{
    ResetTimeoutTableForTest();
    const Logged sale = Pending("TERM0001", 32, 30);
    const Logged done = Log("TERM0002", 32, "002000", kTrnFinished);
    ASSERT_EQ(insert_timeout_entry("TERM0002", done.nsu.c_str(), 30, "EMP00001", 32, kEstablishment, done.mmdd.c_str(),
                                   nullptr, nullptr, nullptr, nullptr, 0, 0),
              1);
    Bank().requestLog.main[0] = 'X';
    marca_trn_cancelada(0);
    marca_trn_cancelada(0);
    EXPECT_EQ(PendingExchanges().count, 0);
    EXPECT_EQ(Bank().requestLog.main[0], 'X') << "the record in preparation is kept";
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(read_log_record("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
    EXPECT_EQ(main[kLogState], kTrnCancelled);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(main + kLogResponseCode), 2), "00");
    EXPECT_EQ(StateOf(done), kTrnFinished);
}

// A new sign-on of a terminal whose sale is still unanswered supersedes that sale: the host may
// have approved it, and its answer will find no exchange, so its reversal goes right after the
// sign-on's 0800 (not only at the next start-up).
TEST_F(ExchangeExpiry, ASupersededSaleIsReversedAfterTheSignOn)
{
    ResetTimeoutTableForTest();
    const Logged sale = Pending("TERM0001", 32, 30);
    SentHostMessages().clear();
    SignOnTerminal terminal = {};
    std::memcpy(terminal.terminalId, "TERM0001", 8);
    std::memcpy(terminal.terminalNumber, "012", 3);
    ASSERT_EQ(send_company_signon(&Bank().companies[company_], terminal), 1);
    ASSERT_EQ(SentHostMessages().size(), 2u);
    EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0800");
    EXPECT_EQ(SentHostMessages()[1].message.substr(0, 4), "0420");
    EXPECT_EQ(SentHostMessages()[1].routing, "00" + sale.nsu);
    EXPECT_EQ(StateOf(sale), kTrnCancelled);
    // The reversal waits for its answer in an exchange of its own, to be sent again at its time-out.
    bool awaited = false;
    for (int i = 0; i < PendingExchanges().count; ++i) {
        const TimeoutTableEntry& e = PendingExchanges().entries[i];
        if (e.internalCode == kTimeoutReversal && std::string(e.nsu, 6) == sale.nsu) awaited = true;
    }
    EXPECT_TRUE(awaited);
}

// No terminal request reaches this step in the program (a terminal with an exchange in progress is
// refused before any sign-on), so the kill is made here: the module dies (SIGKILL, in a forked
// child) right after the superseded sale is written cancelled, before the sign-on's 0800 and the
// sale's reversal go. The start-up finds the sale cancelled with its card copy and sends its
// reversal, with the card; nothing else is reversed.
TEST_F(ExchangeExpiry, ASaleSupersededAtAKillIsReversedWithItsCardAtTheStart)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    ResetTimeoutTableForTest();
    const Logged sale = Pending("TERM0001", 32, 30);
    SignOnTerminal terminal = {};
    std::memcpy(terminal.terminalId, "TERM0001", 8);
    std::memcpy(terminal.terminalNumber, "012", 3);
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_EQ(setenv(kCrashPointVariable, kCrashSaleSuperseded, 1), 0);
    EXPECT_EXIT(send_company_signon(&Bank().companies[company_], terminal), ::testing::KilledBySignal(SIGKILL), "");
    unsetenv(kCrashPointVariable);
    EXPECT_EQ(StateOf(sale), kTrnCancelled);

    // The start-up of the next run: a new time-out table, the log recovered.
    ResetTimeoutTableForTest();
    SentHostMessages().clear();
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(LeTodoLog(main, complement, 1, recover_log_record), 0);
    ASSERT_EQ(PendingReversalCount(), 1) << "only the sale is owed a reversal";
    send_owed_reversals();
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0420");
    EXPECT_EQ(SentHostMessages()[0].routing, "00" + sale.nsu);
    EXPECT_NE(SentHostMessages()[0].message.find("5512345678901234="), std::string::npos);
    EXPECT_EQ(PendingReversalCount(), 0) << "sent, it waits in its own time-out entry";
}

// A superseded sale whose reversal does not go is owed, not dropped: the host link refuses the
// reversal sent after the sign-on, or the sale's record cannot be read when it is superseded (its
// answer, an approval maybe, will find no exchange either way). The main loop's paced sender
// sends it once it can, the record then written cancelled.
TEST_F(ExchangeExpiry, ASupersededSaleWhoseReversalDoesNotGoIsOwed)
{
    const struct {
        const char* name;
        bool readFails;  // else the link refuses the reversal after the sign-on
    } cases[] = {{"the link refuses its reversal", false}, {"its record cannot be read", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetTimeoutTableForTest();
        ClearPendingReversalsForTest();
        const Logged sale = Pending("TERM0001", 32, 30);
        SentHostMessages().clear();
        if (c.readFails) {
            int index = -1;
            ASSERT_NE(find_timeout_entry(1, "TERM0001", "EMP00001", &index), 0);
            PendingReversal owed = {};
            {
                banktest::LogFault fault(banktest::LogFault::Reads);
                EXPECT_EQ(marca_trn_cancelada(index, &owed), 0);
            }
            EXPECT_EQ(PendingExchanges().count, 0) << "the exchange is superseded all the same";
            EXPECT_EQ(StateOf(sale), kTrnSent);
        } else {
            SignOnTerminal terminal = {};
            std::memcpy(terminal.terminalId, "TERM0001", 8);
            std::memcpy(terminal.terminalNumber, "012", 3);
            banktest::HostLinkRefuses() = true;
            ASSERT_EQ(send_company_signon(&Bank().companies[company_], terminal), 1);
            banktest::HostLinkRefuses() = false;
            EXPECT_EQ(StateOf(sale), kTrnCancelled);
            MakeOwedReversalsDueForTest();  // its answer time-out has passed
        }
        ASSERT_EQ(PendingReversalCount(), 1);
        EXPECT_TRUE(SentHostMessages().empty());
        SentReplies().clear();
        Pass(1);
        ASSERT_EQ(SentHostMessages().size(), 1u);
        EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0420");
        EXPECT_EQ(SentHostMessages()[0].routing, "00" + sale.nsu);
        EXPECT_NE(SentHostMessages()[0].message.find("5512345678901234="), std::string::npos);
        EXPECT_EQ(PendingReversalCount(), 0);
        EXPECT_EQ(StateOf(sale), kTrnCancelled);
        EXPECT_TRUE(SentReplies().empty());
    }
}

// The host goes away after the sign-on and 14 sales time out. Each pass of the main loop makes at
// most one send that the link refuses after waiting for room, and never with the module mutex
// held (terminal closes and opens are served meanwhile); each owed reversal is tried at most once
// per answer time-out and told to the operator once. When the host comes back, each goes once,
// with its card, and is told once more; nothing goes twice.
TEST_F(ExchangeExpiry, AHostOutageMakesOneWaitPerPassOutsideTheModuleMutex)
{
    ResetTimeoutTableForTest();
    std::vector<Logged> sales;
    for (int i = 0; i < 14; ++i) {
        char terminal[9];
        std::snprintf(terminal, sizeof terminal, "TERM%04u", unsigned(i + 1) % 10000u);
        sales.push_back(Pending(terminal, 32, 10));
    }
    banktest::HostLinkWaitsThenRefuses() = true;
    UseFakeClock(now_ + 11);
    EXPECT_EQ(banktest::RoomWaitsOfOnePass(), 1);
    EXPECT_EQ(SentReplies().size(), 14u) << "every terminal answered \"Servico indisp.\"";
    ASSERT_EQ(PendingReversalCount(), 14);
    for (const Logged& l : sales) EXPECT_EQ(StateOf(l), kTrnTimedOut);
    const std::string waiting = "Desfazimento aguardando envio (E:EMP00001 PDV:TERM";
    EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 14u);

    // 40 seconds of passes with closes and opens in between: one wait at most per pass, each
    // reversal tried at most once per 30-second answer time-out (14 tries in the first 30 s).
    int waits = 1;
    for (int second = 1; second <= 40; ++second) {
        UseFakeClock(now_ + 11 + second);
        SentReplies().clear();
        Handle(banktest::Request({}, 1, kPdvClose));
        Handle(banktest::Request({}, 1, kPdvOpen));
        EXPECT_EQ(SentReplies().size(), 2u) << second;
        const int pass = banktest::RoomWaitsOfOnePass();
        EXPECT_LE(pass, 1) << second;
        waits += pass;
        if (second == 29) {
            EXPECT_EQ(waits, 14) << "each tried once in its first answer time-out";
        }
    }
    EXPECT_LE(waits, 14 + 14);
    EXPECT_EQ(banktest::HostLinkRoomWaitsUnderModuleMutex(), 0) << "a wait for room held the module mutex";
    EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 14u) << "a retry tells nothing more";
    EXPECT_TRUE(SentHostMessages().empty());

    // The host is back: every owed reversal goes once, with its card, and leaves the list.
    banktest::HostLinkWaitsThenRefuses() = false;
    MakeOwedReversalsDueForTest();
    UseFakeClock(now_ + 11 + 41);
    EXPECT_EQ(banktest::RoomWaitsOfOnePass(), 0);
    ASSERT_EQ(SentHostMessages().size(), 14u);
    std::vector<std::string> routings;
    for (const auto& m : SentHostMessages()) {
        EXPECT_EQ(m.message.substr(0, 4), "0420");
        EXPECT_NE(m.message.find("5512345678901234="), std::string::npos);
        routings.push_back(m.routing);
    }
    for (const Logged& l : sales)
        EXPECT_EQ(std::count(routings.begin(), routings.end(), "00" + l.nsu), 1) << l.nsu;
    EXPECT_EQ(PendingReversalCount(), 0);
    EXPECT_EQ(banktest::OperatorMessagesHolding("Desfazimento pendente enviado (E:EMP00001 PDV:TERM"), 14u);
    UseFakeClock(now_ + 11 + 42);
    main_loop_pass();
    EXPECT_EQ(SentHostMessages().size(), 14u) << "nothing goes twice before its answer time-out";
}

// What is owed is read from the record at each try: a reversal answered meanwhile (its card copy
// dropped), or a record gone, is owed no more and leaves the list without a send.
TEST_F(ExchangeExpiry, AnOwedReversalAnsweredMeanwhileIsNotSentAgain)
{
    ResetTimeoutTableForTest();
    const Logged answered = Log("TERM0001", 32, "002000", kTrnCancelled);
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(read_log_record("EMP00001", main, complement, answered.nsu.c_str(), answered.mmdd.c_str()), 0);
    drop_card_copy(complement);
    ASSERT_EQ(write_log_record("EMP00001", main, complement, answered.nsu.c_str(), answered.mmdd.c_str()), 0);
    const Logged owed = Log("TERM0002", 32, "002000", kTrnCancelled);
    owe_reversal("test", "EMP00001", "TERM0001", answered.nsu.c_str(), answered.mmdd.c_str(), 0, false);
    owe_reversal("test", "EMP00001", "TERM0003", "999999", answered.mmdd.c_str(), 0, false);
    owe_reversal("test", "EMP00001", "TERM0002", owed.nsu.c_str(), owed.mmdd.c_str(), 0, false);
    ASSERT_EQ(PendingReversalCount(), 3);
    Pass(1);
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(SentHostMessages()[0].routing, "00" + owed.nsu);
    EXPECT_EQ(PendingReversalCount(), 0);
}

TEST_F(ExchangeExpiry, OnlyFinancialTransactionsTakeAReversal)
{
    struct Case {
        uint8_t code;
        const char* processingCode;
        int sent;
        bool readFails = false;  // the record cannot be read: told, not taken for a missing one
    } cases[] = {
        {32, "002000", 1}, {63, "003000", 1}, {112, "002000", 0}, {240, "000001", 0},
        {73, "000002", 0}, {240, "000003", 0},  // a repeated reversal (9420) has no template
        {1, "", 0},        {21, "002000", 0},   {32, "002000", 0, true},
    };
    fwtest::FdCapture dumps(1);
    for (const Case& c : cases) {
        ResetTimeoutTableForTest();
        SentHostMessages().clear();
        const Logged l = Log("TERM0001", c.code, c.processingCode);
        {
            std::unique_ptr<banktest::LogFault> fault;
            if (c.readFails) fault = std::make_unique<banktest::LogFault>(banktest::LogFault::Reads);
            EXPECT_EQ(send_reversal(l.nsu.c_str(), "EMP00001", l.mmdd.c_str()), c.sent) << int(c.code);
        }
        EXPECT_EQ(AuditHolds("na leitura da LOG: desfazimento nao enviado (E:EMP00001 NSU:" + l.nsu), c.readFails);
        EXPECT_EQ(SentHostMessages().size(), size_t(c.sent)) << int(c.code);
        EXPECT_EQ(PendingExchanges().count, c.sent) << int(c.code);
    }
    // The reversals' room full (1999 awaiting their answers): nothing is sent. 1999 requests
    // waiting take none of it: the reversal goes.
    const struct {
        uint8_t waiting;
        int sent;
    } rooms[] = {{kTimeoutReversal, 0}, {32, 1}};
    for (const auto& r : rooms) {
        ResetTimeoutTableForTest();
        SentHostMessages().clear();
        for (int i = 0; i < 1999; ++i)
            insert_timeout_entry("OTHER001", "000001", 60, "EMP00002", r.waiting, "", "0101", nullptr, nullptr, nullptr,
                                 nullptr, 0, 0);
        const Logged l = Log("TERM0001", 32, "002000");
        EXPECT_EQ(send_reversal(l.nsu.c_str(), "EMP00001", l.mmdd.c_str()), r.sent) << int(r.waiting);
        EXPECT_EQ(SentHostMessages().size(), size_t(r.sent)) << int(r.waiting);
        EXPECT_EQ(PendingExchanges().count, 1999 + r.sent) << int(r.waiting);
    }
}

// The reversal's field 61 follows its own record, whatever terminal request the module handled
// last (the watchdog, an undo or a host answer sends it long after).
TEST_F(ExchangeExpiry, AReversalCarriesField61ByItsOwnRecord)
{
    struct Case {
        uint8_t code;
        const char* processingCode;      // of the logged record
        const char* lastRequestCode;     // left in the request context
        bool field61;
    } cases[] = {
        {32, "002000", "932000", true},
        {32, "932000", "", false},
        {54, "932000", "002000", true},  // a cancellation carries it always
    };
    for (const Case& c : cases) {
        ResetTimeoutTableForTest();
        SentHostMessages().clear();
        const Logged l = Log("TERM0001", c.code, c.processingCode);
        clear_request_work_areas();
        std::snprintf(Bank().context.processingCode, sizeof Bank().context.processingCode, "%s", c.lastRequestCode);
        Bank().context.trnCode = 32;
        ASSERT_EQ(send_reversal(l.nsu.c_str(), "EMP00001", l.mmdd.c_str()), 1) << c.processingCode;
        ASSERT_EQ(SentHostMessages().size(), 1u);
        const std::string& wire = SentHostMessages()[0].message;
        hostsim::IsoMessage m;
        std::string why;
        ASSERT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &m, &why,
                                      hostsim::Layout::Bank))
            << why;
        EXPECT_EQ(m.mti, "0420");
        EXPECT_EQ(m.fields.count(61) == 1, c.field61) << int(c.code) << " " << c.processingCode;
    }
}

TEST_F(ExchangeExpiry, AReversalOpensItsCompanyWithTheLoggedTerminal)
{
    // A module that restarted knows no company: the reversal opens it for the logged terminal.
    ResetTimeoutTableForTest();
    const Logged l = Log("TERM0009", 32, "002000");
    Bank().companies[company_].companyCode[0] = 'X';
    EXPECT_EQ(send_reversal(l.nsu.c_str(), "EMP00001", l.mmdd.c_str()), 1);
    ASSERT_EQ(SentHostMessages().size(), 2u);
    EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0800");
    EXPECT_EQ(SentHostMessages()[1].message.substr(0, 4), "0420");
    ASSERT_EQ(PendingExchanges().count, 2);
    EXPECT_EQ(std::string(PendingExchanges().entries[0].terminalId, 8), "TERM0009");
    EXPECT_EQ(PendingExchanges().entries[0].internalCode, kTimeoutSignOn);
}

// The recovery writes its records back as cancelled: the reversal it lists still reads the card
// number for its field 35.
TEST_F(ExchangeExpiry, ASaleCancelledByTheRecoveryIsReversedWithItsCardNumber)
{
    ResetTimeoutTableForTest();
    const Logged sale = Log("TERM0001", 32, "002000");
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(LeTodoLog(main, complement, 1, recover_log_record), 0);
    ASSERT_EQ(read_log_record("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
    ASSERT_EQ(main[kLogState], kTrnCancelled);
    ASSERT_EQ(PendingReversalCount(), 1);
    send_owed_reversals();
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0420");
    EXPECT_NE(SentHostMessages()[0].message.find("5512345678901234="), std::string::npos);
}

TEST_F(ExchangeExpiry, SalesInFlightAtTheStopAreReversedOnceTheHostLinkIsOpen)
{
    ResetTimeoutTableForTest();
    const Logged sale = Log("TERM0001", 32, "002000");
    const Logged signOn = {signOnNsu_, signOnDate_};
    for (const Logged& l : {sale, signOn}) {
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_EQ(read_log_record("EMP00001", main, complement, l.nsu.c_str(), l.mmdd.c_str()), 0);
        recover_log_record(main, complement, l.mmdd.c_str());
    }
    ASSERT_EQ(PendingReversalCount(), 1);
    send_owed_reversals();
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(SentHostMessages()[0].routing, "00" + sale.nsu);
    ASSERT_EQ(PendingExchanges().count, 1);
    EXPECT_EQ(PendingExchanges().entries[0].internalCode, kTimeoutReversal);
}

// The host is away at 23:50 of day D: a sale times out and its reversal, refused by the link, is
// owed (state 5 with its card copy). A sale is logged the next day, then the module is killed. The
// start-up finds the reversal in day D's file, which is no longer the newest, and sends it once,
// with its card; the next day's sale owes nothing.
TEST_F(ExchangeExpiry, AReversalOwedBeforeMidnightGoesOnceWithItsCardAfterARestart)
{
    const int64_t dayD = fwtest::LocalSeconds(2026, 3, 9, 23, 50, 0);
    UseFakeClock(dayD);
    now_ = dayD;
    ResetTimeoutTableForTest();
    const Logged sale = Pending("TERM0001", 32, 10);
    banktest::HostLinkRefuses() = true;
    Pass(11);
    banktest::HostLinkRefuses() = false;
    ASSERT_EQ(StateOf(sale), kTrnTimedOut);
    ASSERT_EQ(PendingReversalCount(), 1);
    EXPECT_TRUE(SentHostMessages().empty());

    UseFakeClock(dayD + 20 * 60);  // 00:10 of day D+1
    const Logged next = Log("TERM0002", 32, "002000", kTrnFinished);
    ASSERT_NE(next.mmdd, sale.mmdd);

    // Killed; the next run starts with nothing in memory.
    ClearPendingReversalsForTest();
    ResetTimeoutTableForTest();
    ForgetJournalForTest();
    SentHostMessages().clear();
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    recover_transaction_log(main, complement);
    ASSERT_EQ(PendingReversalCount(), 1);
    send_owed_reversals();
    for (int64_t later : {20 * 60 + 1, 20 * 60 + 2}) Pass(later);
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0420");
    EXPECT_EQ(SentHostMessages()[0].routing, "00" + sale.nsu);
    EXPECT_NE(SentHostMessages()[0].message.find("5512345678901234="), std::string::npos);
    EXPECT_EQ(StateOf(sale), kTrnTimedOut);
    EXPECT_EQ(UnreadLogFileCount(), 0);
}

// The previous run ran across midnight: a sale sent at 23:59:58 of day D still awaits its answer,
// another terminal's sale is logged (and finished) at 00:00:05 of D+1, and the module is killed at
// 00:00:10. The restart cancels the sale of day D, the day before the newest day file, and reverses
// it once with its card. A sale left awaiting its answer in a day file older than those two days,
// and the sign-on of a day between, are left as they are.
TEST_F(ExchangeExpiry, ASaleInFlightAtMidnightIsCancelledAndOlderDaysAreLeftAlone)
{
    // Day D lies after the fixture's sign-on (logged today), so that D+1 is the newest day file.
    const time_t later = time_t(now_ + 2 * 86400);
    struct tm d = {};
    localtime_r(&later, &d);
    const int64_t dayD = fwtest::LocalSeconds(d.tm_year + 1900, d.tm_mon + 1, d.tm_mday, 23, 59, 58);
    UseFakeClock(dayD - 3 * 86400);
    const Logged old = Log("TERM0003", 32, "002000");
    UseFakeClock(dayD);
    now_ = dayD;
    ResetTimeoutTableForTest();
    const Logged sale = Pending("TERM0001", 32, 30);
    UseFakeClock(dayD + 7);
    const Logged next = Log("TERM0002", 32, "002000", kTrnFinished);
    ASSERT_NE(next.mmdd, sale.mmdd);
    const Logged signOn = {signOnNsu_, signOnDate_};
    ASSERT_NE(signOn.mmdd, old.mmdd);

    // Killed at 00:00:10; the next run starts with nothing in memory.
    UseFakeClock(dayD + 12);
    ClearPendingReversalsForTest();
    ResetTimeoutTableForTest();
    ForgetJournalForTest();
    SentHostMessages().clear();
    recover_log_and_journal();
    send_owed_reversals();
    Pass(15);
    Pass(16);
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0420");
    EXPECT_EQ(SentHostMessages()[0].routing, "00" + sale.nsu);
    EXPECT_NE(SentHostMessages()[0].message.find("5512345678901234="), std::string::npos);
    EXPECT_EQ(StateOf(sale), kTrnCancelled);
    EXPECT_EQ(StateOf(next), kTrnFinished);
    EXPECT_EQ(StateOf(old), kTrnSent) << "a day older than the last run's last two";
    EXPECT_EQ(StateOf(signOn), kTrnSent);
    EXPECT_EQ(UnreadLogFileCount(), 0);
}

// A cheque query (9000) times out while its record cannot be read: its terminal is answered, and
// its time-out state is owed though it takes no reversal. While the log cannot write it the state
// stays owed; once it can, the record is written 5, and nothing goes to the host.
TEST_F(ExchangeExpiry, AChequeQueryTimedOutWhileUnreadIsWrittenTimedOutWithoutAReversal)
{
    ResetTimeoutTableForTest();
    const Logged query = Pending("TERM0001", 112, 10);
    {
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_EQ(read_log_record("EMP00001", main, complement, query.nsu.c_str(), query.mmdd.c_str()), 0);
        remember_unavailable_reply(&PendingExchanges().entries[0], main, complement);
    }
    {
        banktest::LogFault fault(banktest::LogFault::Reads);
        Pass(11);
    }
    ASSERT_EQ(SentReplies().size(), 1u) << "the terminal is answered all the same";
    EXPECT_EQ(Decode(SentReplies()[0]).items.at(0).data, "Servico indisp.");
    EXPECT_TRUE(AuditHolds("estado de timeout devido (E:EMP00001 NSU:" + query.nsu + ")"));
    EXPECT_FALSE(AuditHolds("desfazimento devido (E:EMP00001 NSU:" + query.nsu + ")"));
    EXPECT_EQ(StateOf(query), kTrnSent);
    {
        banktest::LogFault fault(banktest::LogFault::Writes);
        MakeOwedReversalsDueForTest();
        Pass(12);
    }
    EXPECT_EQ(StateOf(query), kTrnSent);
    ASSERT_EQ(PendingReversalCount(), 1) << "the state is still owed";
    EXPECT_EQ(PendingReversalAt(0)->mark, kTrnTimedOut);
    MakeOwedReversalsDueForTest();
    Pass(13);
    EXPECT_EQ(StateOf(query), kTrnTimedOut);
    EXPECT_TRUE(SentHostMessages().empty()) << "a cheque query takes no reversal";
    EXPECT_EQ(PendingReversalCount(), 0);
    EXPECT_EQ(JournalEntryCount(), 0);
    Pass(200);
    EXPECT_TRUE(SentHostMessages().empty());
}

// The log's day files cannot be read at the start (a read refused, a file that cannot be opened,
// a search whose reads fail): the recovery lists nothing, and the audit trail and the operator hear
// of each file once. The main loop's passes read them again, quietly while they still fail; once
// they read, the sale in flight at the stop is cancelled and the reversals owed (that sale's, and
// the previous day's timed-out sale's) go once each, and the operator hears the log was read.
TEST_F(ExchangeExpiry, LogFilesUnreadableAtTheStartAreToldAndReadAgainUntilTheyRead)
{
    using banktest::LogFault;
    for (LogFault::Kind kind : {LogFault::Reads, LogFault::Opens, LogFault::SearchReads}) {
        SCOPED_TRACE(int(kind));
        ClearPendingReversalsForTest();
        ClearUnreadLogFilesForTest();
        ResetTimeoutTableForTest();
        UseFakeClock(now_ - 86400);
        const Logged older = Log("TERM0002", 32, "002000", kTrnTimedOut);
        UseFakeClock(now_);
        const Logged inFlight = Log("TERM0001", 32, "002000");
        ResetTimeoutTableForTest();
        SentHostMessages().clear();
        const std::string unread = "desfazimentos devidos nao recuperados";
        // The day files of the log directory itself hold every company's records: the operator
        // hears of the day, for every company.
        const auto DayUnread = [&](const std::string& mmdd) {
            return "na leitura da LOG (todas as empresas, dia " + mmdd + "): " + unread + "; nova tentativa a seguir";
        };
        const size_t toldBefore = banktest::OperatorMessagesHolding(unread);
        const size_t auditedBefore = banktest::AuditRecordsHolding(unread, constants_);
        std::vector<size_t> dayToldBefore;
        for (const Logged& l : {older, inFlight})
            dayToldBefore.push_back(banktest::OperatorMessagesHolding(DayUnread(l.mmdd)));
        {
            LogFault fault(kind);
            uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
            recover_transaction_log(main, complement);
            EXPECT_EQ(PendingReversalCount(), 0);
            EXPECT_GE(UnreadLogFileCount(), 2);
            size_t i = 0;
            for (const Logged& l : {older, inFlight}) {
                const std::string day = DayUnread(l.mmdd);
                EXPECT_EQ(banktest::OperatorMessagesHolding(day), dayToldBefore[i++] + 1) << day;
            }
            Pass(1);
            Pass(2);
            Pass(40);
            EXPECT_TRUE(SentHostMessages().empty());
        }
        EXPECT_EQ(banktest::OperatorMessagesHolding(unread) - toldBefore, size_t(UnreadLogFileCount())) << "told once";
        EXPECT_EQ(banktest::AuditRecordsHolding(unread, constants_) - auditedBefore, size_t(UnreadLogFileCount()));

        Pass(41);
        EXPECT_EQ(UnreadLogFileCount(), 2) << "tried again once its pace allows";
        Pass(80);
        EXPECT_EQ(UnreadLogFileCount(), 0);
        EXPECT_EQ(StateOf(inFlight), kTrnCancelled);
        EXPECT_EQ(StateOf(older), kTrnTimedOut);
        std::vector<std::string> routings;
        for (const auto& m : SentHostMessages()) {
            EXPECT_EQ(m.message.substr(0, 4), "0420");
            EXPECT_NE(m.message.find("5512345678901234="), std::string::npos);
            routings.push_back(m.routing);
        }
        std::sort(routings.begin(), routings.end());
        std::vector<std::string> expected = {"00" + older.nsu, "00" + inFlight.nsu};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(routings, expected);
        EXPECT_GE(banktest::OperatorMessagesHolding("LOG lida (todas as empresas, dia " + inFlight.mmdd +
                                                    "): desfazimentos devidos recuperados"),
                  1u);
        Pass(81);
        EXPECT_EQ(SentHostMessages().size(), 2u) << "each goes once";
        // Their answers come: nothing is owed for the next case.
        for (const Logged& l : {older, inFlight}) {
            uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
            ASSERT_EQ(read_log_record("EMP00001", main, complement, l.nsu.c_str(), l.mmdd.c_str()), 0);
            drop_card_copy(complement);
            ASSERT_EQ(write_log_record("EMP00001", main, complement, l.nsu.c_str(), l.mmdd.c_str()), 0);
        }
    }
}

// The operator is told that a reversal waits once the message was written: with every message
// slot taken, the audit trail has it and the message is tried again at the next pass, then not
// again.
TEST_F(ExchangeExpiry, AnOwedReversalToldWhileTheMessageSlotsAreFullIsToldLater)
{
    ResetTimeoutTableForTest();
    const Logged sale = Log("TERM0001", 32, "002000", kTrnCancelled);
    const std::vector<std::string> slots = banktest::TakeOperatorMessageSlots();
    owe_reversal("test", "EMP00001", "TERM0001", sale.nsu.c_str(), sale.mmdd.c_str());
    const std::string waiting = "Desfazimento aguardando envio (E:EMP00001 PDV:TERM0001 NSU:" + sale.nsu + ")";
    EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 0u);
    EXPECT_EQ(banktest::AuditRecordsHolding(waiting, constants_), 1u);
    for (const std::string& name : slots) unlink(name.c_str());

    banktest::HostLinkRefuses() = true;
    MakeOwedReversalsDueForTest();
    Pass(1);
    MakeOwedReversalsDueForTest();
    Pass(2);
    banktest::HostLinkRefuses() = false;
    EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 1u);
    EXPECT_EQ(banktest::AuditRecordsHolding(waiting, constants_), 1u);
    EXPECT_EQ(PendingReversalCount(), 1);
}

// A table load whose request gets no answer is closed by the watchdog: the tables that came whole
// are installed, the company's load is marked failed and the operator is told.
TEST_F(ExchangeExpiry, AnInterruptedTableLoadInstallsTheWholeTablesAndFails)
{
    ResetTimeoutTableForTest();
    CompanyTableEntry& e = Bank().companies[company_];
    e.tableLoadState = 12;
    TableLoadSlot& bins = e.tableLoad.tables[kTableBins];
    bins.status = kTableComplete;
    std::memcpy(bins.version_date, "20261214", 8);
    std::memcpy(bins.version_seq, "07", 2);
    char temp[512], installed[512];
    ASSERT_EQ(TableFilePath("EMP00001", kTableBins, ".tmp", temp, sizeof temp), 1);
    ASSERT_EQ(TableFilePath("EMP00001", kTableBins, ".ini", installed, sizeof installed), 1);
    const std::string tempPath = temp;
    for (size_t p = tempPath.find('/', 1); p != std::string::npos; p = tempPath.find('/', p + 1))
        mkdir(tempPath.substr(0, p).c_str(), 0700);
    fwtest::WriteFile(tempPath, "[geral]\nregistros=0\n");
    Pending("TERM0001", 12, 10);

    Pass(5);
    EXPECT_EQ(e.tableLoadState, 12) << "not expired yet";
    Pass(11);
    EXPECT_EQ(Bank().companies[company_].tableLoadState, 14);
    EXPECT_EQ(PendingExchanges().count, 0);
    EXPECT_FALSE(file_exists(temp));
    char stamp[16] = "";
    NV_InifileGetString("geral", "timestamp", "", stamp, sizeof stamp, installed);
    EXPECT_STREQ(stamp, "2026121407");
    bool audited = false;
    for (const std::string& name : fwtest::ListDir("audit"))
        for (const auto& r : fwtest::ReadAuditFile("audit/" + name, constants_))
            audited |= r.data.find("Carga de tabelas da empresa EMP00001 foi interrompida. (Caiu por timeout)") !=
                       std::string::npos;
    EXPECT_TRUE(audited);
}

// Another exchange of the company that expires while its load runs is the exchange's own matter:
// the load goes on.
TEST_F(ExchangeExpiry, AnExpiredSaleLeavesTheRunningTableLoadAlone)
{
    ResetTimeoutTableForTest();
    CompanyTableEntry& e = Bank().companies[company_];
    e.tableLoadState = 12;
    const Logged sale = Pending("TERM0002", 32, 3);
    Pass(5);
    EXPECT_NE(StateOf(sale), kTrnSent) << "the sale itself has expired";
    EXPECT_EQ(Bank().companies[company_].tableLoadState, 12);
    for (const std::string& name : fwtest::ListDir("audit"))
        for (const auto& r : fwtest::ReadAuditFile("audit/" + name, constants_))
            EXPECT_EQ(r.data.find("foi interrompida"), std::string::npos);
}

}  // namespace

namespace {

// The records of a logged transaction as they are now.
struct Seen {
    uint8_t state;
    bool cardKept;
};
Seen SeenOf(const banktest::LoggedTransaction& l)
{
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    EXPECT_EQ(read_log_record("EMP00001", main, complement, l.nsu.c_str(), l.mmdd.c_str()), 0);
    return {main[kLogState], complement[kCompCardMarker] == '*'};
}

// The host's answer (under the simulator's rule) to the frame the module sent.
std::string AnswerToSent(const banktest::HostMessage& sent, const std::string& rule)
{
    hostsim::IsoMessage request;
    std::string why;
    EXPECT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(sent.message.data()), sent.message.size(), &request,
                                  &why, hostsim::Layout::Bank))
        << why;
    return banktest::HostAnswerTo(request, rule);
}

}  // namespace

// Only "expiry < now" expires: an exchange whose expiry equals now stays for one more second.
TEST_F(ExchangeExpiry, AnExchangeExpiresOnlyOnceItsExpiryHasPassed)
{
    ResetTimeoutTableForTest();
    const Logged sale = Pending("TERM0001", 32, 10);
    Pass(10);
    EXPECT_TRUE(SentReplies().empty()) << "expiry equal to now: not expired";
    ASSERT_EQ(PendingExchanges().count, 1);
    EXPECT_EQ(PendingExchanges().entries[0].internalCode, 32);
    EXPECT_EQ(StateOf(sale), kTrnSent);
    Pass(11);
    EXPECT_EQ(SentReplies().size(), 1u) << "one second later: expired";
    EXPECT_EQ(StateOf(sale), kTrnTimedOut);
}

// A sale that times out while its record cannot be read is not dropped: its terminal gets
// "Servico indisp." as on the ordinary road, and its reversal is owed with the time-out state still
// to write. Once the log reads, the record is written 5 and the 0420 goes, once: its 0430 settles
// it, and neither its entry nor a restart sends it again.
TEST_F(ExchangeExpiry, AnExpiredSaleWhoseRecordCannotBeReadIsAnsweredAndReversedOnce)
{
    ResetTimeoutTableForTest();
    const Logged twin = Pending("TERM0002", 32, 5);
    const Logged sale = Pending("TERM0001", 32, 10);
    {
        // What the request road keeps of each record for the reply.
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        for (int i = 0; i < 2; ++i) {
            const Logged& l = i == 0 ? twin : sale;
            ASSERT_EQ(read_log_record("EMP00001", main, complement, l.nsu.c_str(), l.mmdd.c_str()), 0);
            remember_unavailable_reply(&PendingExchanges().entries[i], main, complement);
        }
    }
    Pass(6);  // the twin, on the ordinary road
    ASSERT_EQ(SentReplies().size(), 1u);
    ASSERT_EQ(PendingExchanges().count, 2);
    remove_timeout_entry(1);  // the twin's reversal: not looked at here
    SentHostMessages().clear();
    {
        banktest::LogFault fault(banktest::LogFault::Reads);
        Pass(11);
    }
    ASSERT_EQ(SentReplies().size(), 2u) << "the terminal is answered all the same";
    const coresim::DecodedReply ordinary = Decode(SentReplies()[0]);
    const coresim::DecodedReply unread = Decode(SentReplies()[1]);
    EXPECT_EQ(unread.terminalId, "TERM0001");
    EXPECT_EQ(unread.result, 83);
    ASSERT_EQ(unread.items.size(), 2u);
    EXPECT_EQ(unread.items[0].data, "Servico indisp.");
    EXPECT_EQ(unread.items[1].data, Block("S0", '0'));
    std::vector<uint8_t> a = SentReplies()[0], b = SentReplies()[1];
    std::fill(a.begin() + 4, a.begin() + 12, 0);
    std::fill(b.begin() + 4, b.begin() + 12, 0);
    EXPECT_EQ(a, b) << "the ordinary road's reply, but for the terminal id (" << ordinary.terminalId << ")";
    EXPECT_TRUE(SentHostMessages().empty()) << "no 0420 while its record says nothing of the time-out";
    ASSERT_EQ(PendingReversalCount(), 1);
    EXPECT_EQ(PendingReversalAt(0)->mark, kTrnTimedOut);
    EXPECT_EQ(SeenOf(sale).state, kTrnSent);

    // The log reads again: the state first, then the 0420, once.
    MakeOwedReversalsDueForTest();
    Pass(12);
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(SentHostMessages()[0].routing, "00" + sale.nsu);
    EXPECT_EQ(SeenOf(sale).state, kTrnTimedOut);
    EXPECT_TRUE(SeenOf(sale).cardKept);
    banktest::DeliverHostAnswer(AnswerToSent(SentHostMessages()[0], "approve"));
    EXPECT_FALSE(SeenOf(sale).cardKept) << "its 0430 settles it";
    EXPECT_EQ(SeenOf(sale).state, kTrnTimedOut);
    EXPECT_EQ(PendingExchanges().count, 0);
    // A restart finds nothing owed, and no pass sends it again.
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(read_log_record("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
    recover_log_record(main, complement, sale.mmdd.c_str());
    EXPECT_EQ(PendingReversalCount(), 0);
    Pass(200);
    EXPECT_EQ(SentHostMessages().size(), 1u);
}

// The paced sender's send is made without the module mutex: the reversal's answer can arrive
// before the send has returned. Its entry is armed before the send, so that answer finds it and
// settles the sale; no entry is left to send the reversal again.
TEST_F(ExchangeExpiry, AReversalAnsweredDuringItsSendFindsItsEntry)
{
    ResetTimeoutTableForTest();
    const Logged sale = Log("TERM0001", 32, "002000", kTrnCancelled);
    owe_reversal("test", "EMP00001", "TERM0001", sale.nsu.c_str(), sale.mmdd.c_str(), 0, false);
    int delivered = 0;
    banktest::HostLinkDuringSend() = [&](const std::string& message) {
        if (message.compare(0, 4, "0420") != 0) return;
        ++delivered;
        banktest::DeliverHostAnswer(AnswerToSent(SentHostMessages().back(), "approve"));
    };
    send_owed_reversals();
    banktest::HostLinkDuringSend() = nullptr;
    ASSERT_EQ(delivered, 1);
    EXPECT_FALSE(SeenOf(sale).cardKept) << "its 0430 settled it";
    EXPECT_EQ(PendingExchanges().count, 0) << "no entry left to send it again";
    EXPECT_EQ(PendingReversalCount(), 0);
    Pass(200);
    EXPECT_EQ(SentHostMessages().size(), 1u);
}
