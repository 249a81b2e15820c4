// The credit sale through the module's own roads, in this process: the terminal's request
// (HandlePosMessage) is routed to the credit service, built and logged and sent to a captured
// host link; the host's answer is built by the host simulator's library from the captured
// request and handled (HandleHostMessage); the reply reaches the recorded POS link; the
// terminal's confirmation or non-confirmation follows. Each case ends with the log record's
// state.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "brand_table.h"
#include "cancellation_services.h"
#include "chip_data.h"
#include "config_fixture.h"
#include "emv_reply_items.h"
#include "installed_tree_fixture.h"
#include "host_answer.h"
#include "host_answer_reply.h"
#include "host_answer_hooks.h"
#include "host_probe.h"
#include "host_sim.h"
#include "log_recovery.h"
#include "nbibllog.h"
#include "nv_crypto.h"
#include "record_cipher.h"
#include "pos_confirmation.h"
#include "receipts.h"
#include "reimpr_cupom_tarvo.h"
#include "request_chip_steps.h"
#include "request_routing.h"
#include "reversal_hooks.h"
#include "reversals.h"
#include "terminal_trn_table.h"
#include "nv_syscall.h"
#include "offline_transmission.h"
#include "transaction_log_record.h"
#include "credit_road_fixture.h"

namespace {

// The Ativo flag of the reprint row of the host reference in this process's tree.
int ReprintRowActive(const std::string& hostReference)
{
    return treetest::ReprintStoreRowActive("log/basico/reimpr_c/reimpr_c.db", hostReference);
}

TEST_F(CreditRoad, ApprovedSaleIsConfirmedToTheHost)
{
    WriteConfig("config/reimpr.ini", "[geral]\nativo=1\n");
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
    std::string nsu, mmdd;
    const std::vector<uint8_t> reply = Sale("0200 approve", &nsu, &mmdd);
    ASSERT_FALSE(reply.empty());
    const SentFrame* request = Frame("0200");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->kind, 0);
    EXPECT_NE(request->message.find("003000"), std::string::npos);
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[12]), 3), "012");
    EXPECT_EQ(ItemText(reply, 'D'), "Transacao Aprov.");
    EXPECT_EQ(ItemText(reply, 'H').substr(0, 2), "00");
    EXPECT_EQ(ItemText(reply, 'Z').substr(4, 6), nsu);
    bool maskedCard = false;
    for (const Item& i : Items(reply))
        if (i.tag == 'I' && i.data.find("411111******1111") != std::string::npos) maskedCard = true;
    EXPECT_TRUE(maskedCard) << "no receipt line with the masked card";
    // The issuer's name and code are in the complement, and the confirmation finds the issuer by it.
    uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(complement), 12), "VISA CREDITO");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(complement) + 53, 2), "07");
    const TransactionLogRecord answered = Record(nsu, mmdd);
    EXPECT_EQ(answered.state, kLogStateAnswered);
    char host[10];
    LogTextOf(answered.hostNsu, sizeof answered.hostNsu, host);
    EXPECT_EQ(ReprintRowActive(host), 0);

    g_sent.clear();
    g_frames.clear();
    Send(Confirmation(128, mmdd, nsu));
    EXPECT_TRUE(g_sent.empty()) << "a confirmation is never answered";
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(g_frames[0].kind, 1);
    EXPECT_EQ(g_frames[0].routing, "00" + nsu);
    EXPECT_EQ(g_frames[0].message.compare(3, 4, "0202"), 0);
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateFinished);
    EXPECT_EQ(ReprintRowActive(host), 1);
    // Once confirmed, a second confirmation changes nothing and sends nothing.
    g_frames.clear();
    Send(Confirmation(128, mmdd, nsu));
    EXPECT_TRUE(g_frames.empty());
}

// On the answer thread a sale's receipt is kept until the thread has given the module mutex up;
// the receipts of answers that came together then go to the reprint store together. Whatever
// uses the store first (here the terminal's confirmation, on its own thread in the module) stores
// the kept receipts before it, so the confirmation finds its sale's row.
TEST_F(CreditRoad, AReceiptKeptForLaterIsStoredBeforeTheConfirmationLooksForIt)
{
    WriteConfig("config/reimpr.ini", "[geral]\nativo=1\n");
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
    DeferReceiptsOnThisThread(true);
    struct DeferOff {
        ~DeferOff() { DeferReceiptsOnThisThread(false); }
    } deferOff;
    const auto hostReference = [&](const std::string& nsu, const std::string& mmdd) {
        const TransactionLogRecord r = Record(nsu, mmdd);
        char host[10];
        LogTextOf(r.hostNsu, sizeof r.hostNsu, host);
        return std::string(host);
    };
    std::string nsu, mmdd;
    ASSERT_FALSE(Sale("0200 approve set=127:000000101", &nsu, &mmdd).empty());
    ASSERT_EQ(hostReference(nsu, mmdd), "000000101");
    EXPECT_TRUE(DeferredReceiptsWaiting());
    EXPECT_EQ(ReprintRowActive("000000101"), -1) << "kept, not stored, while the answer thread holds the mutex";
    g_frames.clear();
    Send(Confirmation(128, mmdd, nsu));
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(ReprintRowActive("000000101"), 1);
    FinishDeferredReceipts();
    EXPECT_FALSE(DeferredReceiptsWaiting());
    EXPECT_EQ(ReprintRowActive("000000101"), 1);

    // Two answers in a row: both receipts kept, then stored together.
    for (const char* reference : {"000000102", "000000103"}) {
        ASSERT_FALSE(Sale(std::string("0200 approve set=127:") + reference, &nsu, &mmdd).empty());
        ASSERT_EQ(hostReference(nsu, mmdd), reference);
        EXPECT_EQ(ReprintRowActive(reference), -1) << reference;
        Send(Confirmation(129, mmdd, nsu));  // the terminal's next sale needs this one ended
    }
    FinishDeferredReceipts();
    for (const char* reference : {"000000102", "000000103"}) EXPECT_EQ(ReprintRowActive(reference), 0) << reference;
}

// The kept receipts of three answers go in one transaction that fails: the rows are stored again
// one by one, and the one that still cannot be stored is named in the audit trail (the others
// not); the next receipt, stored alone, is there for another connection at once. Each fault
// aims at the receipt 000000202:
// - a trigger that puts a row breaking a deferred foreign key beside it: the commit fails and
//   leaves the transaction open, the store rolls it back;
// - a trigger that raises ROLLBACK, as SQLite does itself on a full disk, an I/O error, no memory
//   or a lock: the transaction ends at that row, the row before it is gone with it and the one
//   after goes in alone.
struct KeptReceiptsFault {
    const char* name;
    const char* sql;
    const char* cause;  // the store's audit text
};
const KeptReceiptsFault kKeptReceiptsFaults[] = {
    {"FailedCommit",
     "CREATE TABLE Pai(id INTEGER PRIMARY KEY);"
     "CREATE TABLE Filho(pai INTEGER REFERENCES Pai(id) DEFERRABLE INITIALLY DEFERRED);"
     "CREATE TRIGGER Falha AFTER INSERT ON CupomTrn WHEN NEW.NsuHost = '000000202' "
     "BEGIN INSERT INTO Filho VALUES (99); END;",
     "COMMIT: FOREIGN KEY constraint failed"},
    {"RolledBackBySqlite",
     "CREATE TRIGGER Falha BEFORE INSERT ON CupomTrn WHEN NEW.NsuHost = '000000202' "
     "BEGIN SELECT RAISE(ROLLBACK, 'disco cheio'); END;",
     "COMMIT: lote desfeito pelo SQLite (disco cheio)"},
};
class KeptReceipts : public CreditRoad, public ::testing::WithParamInterface<KeptReceiptsFault> {};

TEST_P(KeptReceipts, AFailedTransactionStoresThemOneByOneAndNamesTheRowsLost)
{
    WriteConfig("config/reimpr.ini", "[geral]\nativo=1\n");
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2("log/basico/reimpr_c/reimpr_c.db", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, GetParam().sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    DeferReceiptsOnThisThread(true);
    struct DeferOff {
        ~DeferOff() { DeferReceiptsOnThisThread(false); }
    } deferOff;
    std::string nsu, mmdd;
    for (const char* reference : {"000000201", "000000202", "000000203"}) {
        ASSERT_FALSE(Sale(std::string("0200 approve set=127:") + reference, &nsu, &mmdd).empty());
        Send(Confirmation(129, mmdd, nsu));  // the terminal's next sale needs this one ended
    }
    FinishDeferredReceipts();
    EXPECT_EQ(ReprintRowActive("000000201"), 0);
    EXPECT_EQ(ReprintRowActive("000000202"), -1);
    EXPECT_EQ(ReprintRowActive("000000203"), 0);
    const std::vector<std::string> audit = AuditTexts();
    EXPECT_TRUE(Holds(audit, GetParam().cause));
    EXPECT_TRUE(Holds(audit, "Cupom nao gravado para reimpressao E:EMP00001 N:000000202 D:" + mmdd + " T:TERM0001"));
    for (const char* stored : {"000000201", "000000203"}) EXPECT_FALSE(Holds(audit, std::string("N:") + stored));

    // The next receipt, stored alone once the answer is done.
    DeferReceiptsOnThisThread(false);
    ASSERT_FALSE(Sale("0200 approve set=127:000000204", &nsu, &mmdd).empty());
    EXPECT_EQ(ReprintRowActive("000000204"), 0) << "stored into a transaction left open";
}

INSTANTIATE_TEST_SUITE_P(Faults, KeptReceipts, ::testing::ValuesIn(kKeptReceiptsFaults),
                         [](const ::testing::TestParamInfo<KeptReceiptsFault>& info) {
                             return std::string(info.param.name);
                         });

// After every answer the work area holds nothing of it: the received bytes, the receipt and its
// text copies, the host's receipt text. An approval with a long receipt, then a decline,
// then an answer that does not split, then another approval.
TEST_F(CreditRoad, NothingOfAnAnswerStaysInTheWorkArea)
{
    auto clean = [](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i)
            if (b[i]) return false;
        return true;
    };
    auto expectClean = [&](const char* after) {
        SCOPED_TRACE(after);
        const HostAnswerWork& w = HostAnswer();
        EXPECT_TRUE(clean(w.received, sizeof w.received));
        EXPECT_TRUE(clean(w.receipt, sizeof w.receipt));
        EXPECT_TRUE(clean(w.textCopy, sizeof w.textCopy));
        EXPECT_TRUE(clean(w.hostReceipt, sizeof w.hostReceipt));
        EXPECT_TRUE(clean(w.referralText, sizeof w.referralText));
    };
    std::string nsu, mmdd;
    std::string receipt = "F";
    for (int i = 0; i < 12; ++i) receipt += "LINHA%20DO%20CUPOM%20" + std::to_string(i) + "%40";
    ASSERT_FALSE(Sale("0200 approve set=62:" + receipt, &nsu, &mmdd).empty());
    expectClean("an approval with a long receipt");
    ASSERT_FALSE(Sale("0200 decline 05", &nsu, &mmdd).empty());
    expectClean("a decline");
    {
        const std::string garbage = "0210" + std::string(16, 'Z') + std::string(500, '9');
        ModuleMutexHold hold;
        HandleHostMessage(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size());
    }
    expectClean("an answer that does not split");
    ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
    expectClean("an approval");
}

TEST_F(CreditRoad, AReferralReachesTheTerminalAsItem5)
{
    InstallProbeHooks();
    int32_t index = -1;
    ASSERT_TRUE(FindEstablishment("EMP00001", &index));
    Establishments().entries[index].tables.terminal[68] = '1';
    std::string nsu, mmdd;
    const std::vector<uint8_t> reply = Sale("0200 decline 77 set=48:XXXX0101ABCDEFGHIJKLMNOP0AM", &nsu, &mmdd);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(ItemText(reply, '5'), "CNFP001:[001ABCDEFGHIJKLMNOP,10,11]");
}

TEST_F(CreditRoad, DeclineAndSilentHost)
{
    std::string nsu, mmdd;
    const std::vector<uint8_t> declined = Sale("0200 decline 51", &nsu, &mmdd);
    ASSERT_FALSE(declined.empty());
    EXPECT_EQ(declined[2], 51);
    EXPECT_EQ(ItemText(declined, 'D').substr(0, 16), "Saldo insuficie.");
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateFinished);

    g_sent.clear();
    g_frames.clear();
    Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}));
    const SentFrame* f = Frame("0200");
    ASSERT_NE(f, nullptr);
    const std::string silentNsu = f->routing.substr(2);
    EXPECT_TRUE(g_sent.empty());
    {
        ModuleMutexHold hold;
        ScanTimeoutTable(NowSeconds() + 3600);
    }
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], 131);
    EXPECT_EQ(ItemText(g_sent[0], 'D').substr(0, 15), "Servico indisp.");
    EXPECT_EQ(ItemText(g_sent[0], 'H').substr(0, 2), "TM");
    char today[5];
    FormatTodayMmdd(today);
    EXPECT_EQ(Record(silentNsu, today).state, kLogStateFailed);
}

// A chip sale the host never answers: the terminal's "Servico indisp." carries the R11 item, so
// that the terminal can close its chip dialogue.
TEST_F(CreditRoad, ATimedOutChipSaleIsAnsweredWithItsR11Item)
{
    InstallEmvReplyItems();  // as the start-up does
    Send(Request(1, 48, {"12345", kTrack, "00", "0", "", "DPCHIP:01022" "9F26081122334455667788"}));
    ASSERT_NE(Frame("0200"), nullptr) << (g_sent.empty() ? std::string("no reply") : ItemText(g_sent.back(), 'D'));
    g_sent.clear();
    {
        ModuleMutexHold hold;
        ScanTimeoutTable(NowSeconds() + 3600);
    }
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], 131);
    const std::string bytes(g_sent[0].begin(), g_sent[0].end());
    const size_t r11 = bytes.find("R11");
    ASSERT_NE(r11, std::string::npos);
    EXPECT_EQ(bytes.compare(r11 - 3, 1, "X"), 0);
    EXPECT_EQ(bytes.substr(r11 + 4, 3), "000");  // code "00", as every time-out reply
}

TEST_F(CreditRoad, NonConfirmationAfterApprovalRecordsTheReversal)
{
    std::string nsu, mmdd;
    ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
    g_sent.clear();
    g_frames.clear();
    // Another terminal's message is left alone.
    Send(Confirmation(129, mmdd, nsu, "TERM0002"));
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateAnswered);
    EXPECT_TRUE(g_reversals.empty());
    Send(Confirmation(129, mmdd, nsu));
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateUndone);
    ASSERT_EQ(g_reversals.size(), 1u);
    EXPECT_EQ(g_reversals[0], nsu);
}

TEST_F(CreditRoad, PendingConfirmationAndNonConfirmation)
{
    std::string nsu, mmdd;
    ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
    g_frames.clear();
    Send(Confirmation(134, mmdd, nsu));
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStatePendingConfirmed);
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(g_frames[0].kind, 1);
    EXPECT_EQ(g_frames[0].message.compare(3, 4, "0202"), 0);

    std::string second, secondDate;
    ASSERT_FALSE(Sale("0200 approve", &second, &secondDate).empty());
    g_frames.clear();
    Send(Confirmation(135, secondDate, second));
    EXPECT_EQ(Record(second, secondDate).state, kLogStatePendingNotConfirmed);
    EXPECT_TRUE(g_frames.empty());
    ASSERT_EQ(g_reversals.size(), 1u);
    EXPECT_EQ(g_reversals[0], second);
    // A confirmation without a valid date and NSU is dropped.
    g_sent.clear();
    g_frames.clear();
    Send(Confirmation(128, "12x4", nsu));
    EXPECT_TRUE(g_frames.empty());
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(CreditRoad, NonConfirmationOfADeclineRecordsNothing)
{
    std::string nsu, mmdd;
    ASSERT_FALSE(Sale("0200 decline 05", &nsu, &mmdd).empty());
    Send(Confirmation(129, mmdd, nsu));
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateFinished);
    EXPECT_TRUE(g_reversals.empty());
}

// The non-confirmation by the code, state and response of the transaction: credit and cancellation
// codes act once confirmed (state 4), other codes while waiting for the confirmation (state 2); an
// approval becomes undone (6) with its reversal, a denial is finished (4) without one, whether the
// message is of type 129 or 131; an offline-approved transaction (code 131), already reported to
// the host by its advice, is undone without one; anything else is left as it is. The pending
// non-confirmation (135) marks the record 134 and reverses only what the host approved, once: a
// denied credit has nothing to reverse, and a record already marked 134 had its reversal recorded
// the first time. Its reversal is on record before the record is marked 134: a module stopped in
// between leaves the record as it was, and the terminal's repeated message records the reversal
// then; the other order would leave a record marked 134 whose reversal never was.
TEST_F(CreditRoad, NonConfirmationByCodeStateAndResponse)
{
    struct Case {
        uint8_t type;
        uint8_t code;
        uint8_t state;
        const char* response;
        uint8_t after;
        bool reversal;
    } const cases[] = {
        {129, 16, kLogStateFinished, "00", kLogStateUndone, true},
        {129, 16, kLogStateFinished, "05", kLogStateFinished, false},
        {129, 16, kLogStateAnswered, "00", kLogStateAnswered, false},
        {129, 32, kLogStateAnswered, "00", kLogStateUndone, true},
        {129, 32, kLogStateAnswered, "05", kLogStateFinished, false},
        {129, 32, kLogStateFinished, "00", kLogStateFinished, false},
        {129, 32, kLogStateFailed, "00", kLogStateFailed, false},
        {131, 32, kLogStateAnswered, "00", kLogStateUndone, true},
        {131, 32, kLogStateAnswered, "05", kLogStateFinished, false},
        {131, 16, kLogStateFinished, "00", kLogStateUndone, true},
        {129, kLogCodeOfflineApproved, kLogStateAnswered, "00", kLogStateUndone, false},
        {131, kLogCodeOfflineApproved, kLogStateAnswered, "00", kLogStateUndone, false},
        {135, 16, kLogStateFinished, "00", kLogStatePendingNotConfirmed, true},
        {135, 16, kLogStateFinished, "05", kLogStatePendingNotConfirmed, false},
        {135, 16, kLogStateAnswered, "00", kLogStateAnswered, false},
        {135, 32, kLogStateAnswered, "00", kLogStatePendingNotConfirmed, true},
        {135, 32, kLogStatePendingNotConfirmed, "00", kLogStatePendingNotConfirmed, false},
        {135, 32, kLogStateFinished, "00", kLogStateFinished, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " code " + std::to_string(c.code) + " state " +
                     std::to_string(c.state) + " " + c.response);
        std::string nsu, mmdd;
        ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
        TransactionLogRecord r;
        DecodeLogRecord(main, &r);
        r.code = c.code;
        r.state = c.state;
        std::memcpy(r.responseCode, c.response, 2);
        EncodeLogRecord(r, main);
        ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
        g_reversals.clear();
        g_reversalStoredStates.clear();
        g_sent.clear();
        Send(Confirmation(c.type, mmdd, nsu));
        EXPECT_TRUE(g_sent.empty());
        EXPECT_EQ(Record(nsu, mmdd).state, c.after);
        EXPECT_EQ(g_reversals.size(), c.reversal ? 1u : 0u);
        if (c.reversal && c.type == 135) {
            ASSERT_EQ(g_reversalStoredStates.size(), 1u);
            EXPECT_EQ(g_reversalStoredStates[0], c.state);
        }
    }
}

// A cancellation not confirmed after its approval is undone and the sale it cancelled is finished
// again (state 4), whether the terminal says so plainly or as a pending transaction.
TEST_F(CreditRoad, ANonConfirmedCancellationGivesTheSaleBack)
{
    for (const uint8_t type : {uint8_t(129), uint8_t(135)}) {
        SCOPED_TRACE(int(type));
        std::string sale, cancellation, mmdd, mmdd2;
        ASSERT_FALSE(Sale("0200 approve", &sale, &mmdd).empty());
        ASSERT_FALSE(Sale("0200 approve", &cancellation, &mmdd2).empty());
        ASSERT_EQ(mmdd, mmdd2);
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, sale.c_str(), mmdd.c_str()), 0);
        // As the cancellation's answer left it: cancelled, by the cancellation.
        main[kLogOffsetState] = kLogStateCancelled;
        std::memcpy(main + 201, cancellation.data(), 6);
        ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, sale.c_str(), mmdd.c_str()), 0);
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, cancellation.c_str(), mmdd.c_str()), 0);
        TransactionLogRecord r;
        DecodeLogRecord(main, &r);
        r.code = 35;
        r.state = kLogStateFinished;
        std::memcpy(r.referenceNsu, sale.data(), 6);
        EncodeLogRecord(r, main);
        ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, cancellation.c_str(), mmdd.c_str()), 0);
        Send(Confirmation(type, mmdd, cancellation));
        EXPECT_EQ(Record(cancellation, mmdd).state, type == 129 ? kLogStateUndone : kLogStatePendingNotConfirmed);
        EXPECT_EQ(Record(sale, mmdd).state, kLogStateFinished);
    }
}

// A cash withdrawal approved with "87" is stored as approved ("00") once the terminal confirms it,
// whether the confirmation is the plain one or that of a pending transaction; without the
// cash-back flag, or with another processing code, the "87" stays.
TEST_F(CreditRoad, AConfirmedCashWithdrawalAnsweredWith87IsStoredAsApproved)
{
    struct Case {
        uint8_t type;
        uint8_t cashBack;
        const char* processingCode;
        uint8_t state;
        const char* stored;
    } const cases[] = {
        {128, 1, "090000", kLogStateFinished, "00"},
        {134, 1, "090000", kLogStatePendingConfirmed, "00"},
        {128, 0, "090000", kLogStateFinished, "87"},
        {128, 1, "003000", kLogStateFinished, "87"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.processingCode + " " + std::to_string(c.cashBack));
        std::string nsu, mmdd;
        ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
        std::memcpy(main + 31, c.processingCode, 6);
        std::memcpy(main + 38, "87", 2);
        main[213] = c.cashBack;
        ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
        g_frames.clear();
        Send(Confirmation(c.type, mmdd, nsu));
        ASSERT_EQ(g_frames.size(), 1u);
        const TransactionLogRecord r = Record(nsu, mmdd);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(std::string(r.responseCode, 2), c.stored);
    }
}

TEST_F(CreditRoad, CardDeclinedAdviceGoesToTheHostAtOnce)
{
    // Decision '1': the advice goes to the host at once, the terminal hears "ligue emissor".
    Send(Request(1, 48, {"12345", kTrack, "00", "0", "", "DPCHIP:01022" "9F26081122334455667788;04003" "1AB"}));
    const SentFrame* advice = Frame("0220");
    ASSERT_NE(advice, nullptr) << (g_sent.empty() ? std::string("no reply") : ItemText(g_sent.back(), 'D'));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], 255);
    EXPECT_EQ(ItemText(g_sent[0], 'D').substr(0, 32), kTextCallIssuer);
    char today[5];
    FormatTodayMmdd(today);
    const TransactionLogRecord r = Record(advice->routing.substr(2), today);
    EXPECT_EQ(r.state, kLogStateOfflineSent);
    EXPECT_EQ(r.code, kLogCodeCardDeclinedAdvice);
}

TEST_F(CreditRoad, OfflineAmountAtTheAidLimitIsRefused)
{
    const OfflineRoadHooks aid = {[](const CompanyTableEntry&, const char*) -> const char* {
                                      static std::string entry(kAidRecordWidth, '0');
                                      std::memcpy(&entry[60], "0123", 4);  // 123,00
                                      return entry.c_str();
                                  },
                                  nullptr};
    SetOfflineRoadHooks(&aid);
    Send(Request(1, 48, {"12300", kTrack, "00", "0", "", "DPCHIP:01022" "9F26081122334455667788;04003" "0AB"}));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], 255);
    EXPECT_EQ(ItemText(g_sent[0], 'D').substr(0, 18), kTextOfflineAmount);
}

// The control file of the EMV results, in memory.
std::vector<std::string> g_controlRecords;
int g_pendingWrites = 0;

// The control file's result records in memory.
const EmvControlHooks kMemoryEmvControl = {
    [](const char*, const uint8_t* record, const char*, int32_t* number) {
        g_controlRecords.emplace_back(reinterpret_cast<const char*>(record), kEmvResultRecordSize);
        *number = int32_t(g_controlRecords.size());
        return 0;
    },
    [](const char*, uint8_t* buffer, int32_t number, const char*) {
        if (number < 1 || size_t(number) > g_controlRecords.size()) return -1;
        std::memcpy(buffer, g_controlRecords[size_t(number) - 1].data(), kEmvResultRecordSize);
        return 0;
    },
    [](CompanyTableEntry*) { ++g_pendingWrites; }};

// The confirmation of the sale with the card's second generate-AC data and script results.
std::vector<uint8_t> ChipConfirmation(std::vector<uint8_t> confirm)
{
    const std::string chip = "DPCHIP:02022" "9F26081122334455667788;06008DF310100";
    confirm.push_back(0);
    confirm.insert(confirm.end(), chip.begin(), chip.end());
    confirm.push_back(0);
    StoreLe16(&confirm[28], uint16_t(confirm.size() - 30));
    return confirm;
}

TEST_F(CreditRoad, ChipResultsOfAConfirmationTravelWithTheNextSale)
{
    g_controlRecords.clear();
    g_pendingWrites = 0;
    SetEmvControlHooks(&kMemoryEmvControl);

    std::string nsu, mmdd;
    ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
    Send(ChipConfirmation(Confirmation(128, mmdd, nsu)));
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateFinished);
    ASSERT_EQ(g_controlRecords.size(), 1u);
    EXPECT_EQ(g_controlRecords[0].compare(0, 6, nsu), 0);
    CompanyTableEntry& entry = Establishments().entries[0];
    ASSERT_EQ(entry.pendingEmvCount, 1);
    EXPECT_EQ(entry.pendingEmv[0].state, 1);
    EXPECT_EQ(g_pendingWrites, 1);

    // The next sale carries it (in progress while the host answers), its answer removes it.
    Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}));
    ASSERT_EQ(Timeouts().count >= 1, true);
    const TimeoutTableEntry& sent = Timeouts().entries[Timeouts().count - 1];
    EXPECT_EQ(std::memcmp(sent.emvKey, &entry.pendingEmv[0], kEmvPendingKeySize), 0);
    EXPECT_EQ(entry.pendingEmv[0].state, 2);
    const SentFrame* f = Frame("0200");
    ASSERT_NE(f, nullptr);
    Answer(*f, "0200 approve");
    EXPECT_EQ(Establishments().entries[0].pendingEmvCount, 0);
    EXPECT_EQ(g_pendingWrites, 2);
    SetEmvControlHooks(nullptr);
}

// Status calls of config/bandeiras.ini, counted through the system-call table.
int g_brandFileStats = 0;
int CountBrandFileStats(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf)
{
    if (path && std::strstr(path, "bandeiras.ini")) ++g_brandFileStats;
    return statx(dirfd, path, flags, mask, buf);
}

TEST_F(CreditRoad, WithTheBrandTableTheReplyReachesTheTerminalThatAsked)
{
    WriteConfig("config/bandeiras.ini", "[Geral]\nHabilitaBandeira=1\n[Credito]\n411111-411111=00042\n");
    // The switch is module-wide: the slow pass picks it up.
    {
        ModuleMutexHold hold;
        SlowPass();
    }
    ASSERT_EQ(Module().brandTableEnabled, 1);
    ASSERT_EQ(InitBrandTableOnce(), 0);  // loaded as the start-up loads it
    std::string nsu, mmdd;
    // A sale does not ask the file whether the table is on.
    g_brandFileStats = 0;
    const auto savedStatx = nv_sys.statx;
    nv_sys.statx = CountBrandFileStats;
    const std::vector<uint8_t> reply = Sale("0200 approve", &nsu, &mmdd);
    nv_sys.statx = savedStatx;
    EXPECT_EQ(g_brandFileStats, 0);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[12]), 3), "012");
    const TransactionLogRecord r = Record(nsu, mmdd);
    EXPECT_EQ(r.terminalNumber[0], '#');
    EXPECT_EQ(uint8_t(r.terminalNumber[1]), 42);
    EXPECT_EQ(uint8_t(r.terminalNumber[2]), 0);
}


TEST_F(ReversalRoad, NotConfirmedSaleSendsA0420AndTheRetryScheduleEndsAfterTheLimit)
{
    std::string nsu, mmdd;
    NotConfirmedSale(&nsu, &mmdd);
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateUndone);
    ASSERT_EQ(Count("0420"), 1u);
    const SentFrame first = *Frame("0420");
    const hostsim::IsoMessage m = Parsed(first);
    EXPECT_EQ(m.fields.at(39), "87");
    ASSERT_EQ(m.fields.at(90).size(), 42u);
    EXPECT_EQ(m.fields.at(90).substr(0, 10), "0200" + nsu);
    EXPECT_EQ(m.fields.at(3), "003000");
    const std::string reversalNsu = first.routing.substr(2);
    EXPECT_EQ(m.fields.at(11), reversalNsu);
    EXPECT_NE(reversalNsu, nsu);
    const TransactionLogRecord r = Record(reversalNsu, mmdd);
    EXPECT_EQ(r.code, kLogCodeReversal);
    EXPECT_EQ(r.state, kLogStateSent);
    EXPECT_EQ(std::string(r.originalMti, 4), "0200");
    EXPECT_EQ(ReversalRetryCount(), 1);

    // Limit 1 (no LoopDesfazimento): at once, after 600 s and after a further 600 s, then free.
    const int64_t t0 = g_clock;
    struct Step {
        int64_t at;
        size_t sent;
        int slots;
    } const steps[] = {{0, 1, 1}, {599, 1, 1}, {601, 2, 1}, {1199, 2, 1}, {1201, 3, 0}, {9000, 3, 0}};
    for (const Step& s : steps) {
        g_clock = t0 + s.at;
        Pass();
        EXPECT_EQ(Count("0420"), s.sent) << "at +" << s.at;
        EXPECT_EQ(ReversalRetryCount(), s.slots) << "at +" << s.at;
    }
    // Every send is the same reversal.
    for (const SentFrame& f : g_frames)
        if (f.message.compare(3, 4, "0420") == 0) {
            EXPECT_EQ(f.routing.substr(2), reversalNsu);
        }
}

// A full disk: what overwrites bytes already in a file goes, what would grow a file does not.
ssize_t FullDiskPwrite(int fd, const void* data, size_t n, off_t at)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at + off_t(n) > st.st_size) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, data, n, at);
}
ssize_t FullDiskWrite(int fd, const void* data, size_t n)
{
    struct stat st;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && at + off_t(n) > st.st_size) {
        errno = ENOSPC;
        return -1;
    }
    return write(fd, data, n);
}

// The disk is full when the reversal record is inserted: nothing leaves (a 0430 to the original's
// NSU would close the original); the original is undone. Once there is room, the next pass
// inserts it and the 0420 carries the reversal's own NSU.
TEST_F(ReversalRoad, AFullDiskAtTheReversalInsertSendsNothingUntilTheInsertSucceeds)
{
    std::string nsu, mmdd;
    ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
    g_frames.clear();
    const auto savedPwrite = nv_sys.pwrite;
    const auto savedWrite = nv_sys.write;
    nv_sys.pwrite = FullDiskPwrite;
    nv_sys.write = FullDiskWrite;
    Send(Confirmation(129, mmdd, nsu));
    Pass();
    nv_sys.pwrite = savedPwrite;
    nv_sys.write = savedWrite;
    EXPECT_EQ(Count("0420"), 0u);
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateUndone);
    EXPECT_EQ(ReversalRetryCount(), 1);

    g_clock += 1;
    Pass();
    std::string reversalNsu;
    ASSERT_NO_FATAL_FAILURE(ExpectOneReversalOf(nsu, mmdd, &reversalNsu));
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateUndone);
}

// Writes to the files whose path holds g_faultPath fail: half way (the first write puts down half
// its bytes, every later one finds the disk full) or as a full disk (only what grows a file fails).
// Every other file is written as usual.
std::string g_faultPath;
bool g_faultHalfWay = false;
bool g_faultHalfDone = false;
int g_faultHits = 0;  // writes that met the fault
bool FaultyFile(int fd)
{
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const bool faulty = std::strstr(path, g_faultPath.c_str()) != nullptr;
    if (faulty) ++g_faultHits;
    return faulty;
}
ssize_t FaultyPwrite(int fd, const void* data, size_t n, off_t at)
{
    if (!FaultyFile(fd)) return pwrite(fd, data, n, at);
    if (!g_faultHalfWay) return FullDiskPwrite(fd, data, n, at);
    if (!g_faultHalfDone && n > 1) {
        g_faultHalfDone = true;
        return pwrite(fd, data, n / 2, at);
    }
    errno = ENOSPC;
    return -1;
}
ssize_t FaultyWrite(int fd, const void* data, size_t n)
{
    if (!FaultyFile(fd)) return write(fd, data, n);
    if (!g_faultHalfWay) return FullDiskWrite(fd, data, n);
    if (!g_faultHalfDone && n > 1) {
        g_faultHalfDone = true;
        return write(fd, data, n / 2);
    }
    errno = ENOSPC;
    return -1;
}
struct WriteFaults {
    WriteFaults(const char* path, bool halfWay) : savedPwrite(nv_sys.pwrite), savedWrite(nv_sys.write)
    {
        g_faultPath = path;
        g_faultHalfWay = halfWay;
        g_faultHalfDone = false;
        g_faultHits = 0;
        nv_sys.pwrite = FaultyPwrite;
        nv_sys.write = FaultyWrite;
    }
    ~WriteFaults()
    {
        nv_sys.pwrite = savedPwrite;
        nv_sys.write = savedWrite;
    }
    decltype(nv_sys.pwrite) savedPwrite;
    decltype(nv_sys.write) savedWrite;
};

// The reversal records of the original (code 8, the original's NSU in the authorisation field)
// in the company's file of the day.
int ReversalRecordsOf(const std::string& nsu, const std::string& mmdd)
{
    int n = 0;
    LogSearchHandle* h = nullptr;
    if (IniciaProcuraRegistroLog(&h, mmdd.c_str(), "EMP00001", 0) != 0) return -1;
    uint8_t main[kLogRecordSize];
    for (;;) {
        const int rc = LeProcuraRegistroLog(h, main, nullptr);
        if (rc == 2 || (rc == 1 && !h->mainFile && !h->pending)) break;
        if (rc != 0) continue;
        if (main[kLogOffsetCode] == kLogCodeReversal && std::memcmp(main + kLogOffsetAuthorisation, nsu.data(), 6) == 0)
            ++n;
    }
    FinalizaProcuraRegistroLog(&h);
    return n;
}

// Reads of the transaction log's day files fail (an I/O error); other files read as usual.
ssize_t FailingLogPread(int fd, void* buffer, size_t n, off_t at)
{
    char link[64], path[512] = "";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length > 0 && std::strstr(path, "/LOG_")) {
        errno = EIO;
        return -1;
    }
    return pread(fd, buffer, n, at);
}

// The reversal road of each module program.
class ReversalRoadLayouts : public ReversalRoadOfEachLayout {};
INSTANTIATE_TEST_SUITE_P(Layouts, ReversalRoadLayouts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "L0502" : "L0503"; });

// A pre-authorisation approved (state 4 "00"), undone by its terminal while the disk is full: the
// reversal record cannot go in (a slot keeps the original's keys for the pass), nor can the
// electronic-undo record (the terminal hears 131 "Servico indisp."). Whichever comes first once
// there is room, the terminal's repeated undo or the retry pass, the pre-authorisation has one
// reversal on record and one 0420, and the log never shows it approved once its 0420 has left: the
// pass that records the reversal sets it to 6 (a later undo leaves it so); the repeated undo
// frees the slot it no longer needs and ends in 137.
TEST_P(ReversalRoadLayouts, AnUndoOnAFullDiskEndsInOneReversalWhateverComesFirst)
{
    const struct Case {
        const char* what;
        bool undoFirst;
        uint8_t stateAfterPass;
        uint8_t stateAtEnd;
    } cases[] = {
        {"the undo repeated, then the pass", true, kLogStateCreditUndone, kLogStateCreditUndone},
        {"the pass, then the undo repeated", false, kLogStateUndone, kLogStateUndone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InitReversalRetryTable();
        std::string nsu, mmdd;
        ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
        main[kLogOffsetCode] = 16;
        main[kLogOffsetState] = kLogStateFinished;
        ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
        std::vector<uint8_t> undo = Request(2, 18, {});
        undo[15] = 2;  // the sale's NID + 1
        g_frames.clear();
        g_sent.clear();
        {
            WriteFaults full("/", false);
            Send(undo);
        }
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0][2], kReplyUnavailable);
        EXPECT_EQ(Count("0420"), 0u);
        EXPECT_EQ(Record(nsu, mmdd).state, kLogStateFinished);
        EXPECT_EQ(ReversalRecordsOf(nsu, mmdd), 0);
        EXPECT_EQ(ReversalRetryCount(), 1);

        g_sent.clear();
        g_clock += 1;
        if (c.undoFirst) {
            Send(undo);
            ASSERT_EQ(g_sent.size(), 1u);
            EXPECT_EQ(g_sent[0].size(), size_t(kPosHeaderSize));
            EXPECT_EQ(g_sent[0][2], 0);
            EXPECT_EQ(ReversalRetryCount(), 1) << "the slot kept for the insert is freed by the reversal recorded";
            Pass();
        } else {
            Pass();
            EXPECT_EQ(Record(nsu, mmdd).state, c.stateAfterPass) << "approved in the log, reversed at the host";
            Send(undo);
            ASSERT_EQ(g_sent.size(), 1u);
            EXPECT_EQ(g_sent[0].size(), size_t(kPosHeaderSize));
            EXPECT_EQ(g_sent[0][2], 0);
        }
        EXPECT_EQ(Record(nsu, mmdd).state, c.stateAtEnd);
        EXPECT_EQ(Count("0420"), 1u);
        EXPECT_EQ(ReversalRecordsOf(nsu, mmdd), 1);
        EXPECT_EQ(ReversalRetryCount(), 1);
        g_clock += 1;
        Pass();
        EXPECT_EQ(Count("0420"), 1u);
        EXPECT_EQ(ReversalRecordsOf(nsu, mmdd), 1);
    }
}

// The terminal's first word on a sale waiting for its confirmation meets a log that takes no
// write (its 0202, or its reversal, leaves or is kept; the record still reads 2); its next word
// comes once the disk has room, then the pass. A confirmation whose 0202 went stands: the pass
// writes it, and nothing later reverses the sale. A reversal kept for the pass stands: a later
// confirmation finds the sale undone, sends no 0202 and changes nothing.
TEST_P(ReversalRoadLayouts, TheFirstWordOnAFullDiskStandsAgainstTheNext)
{
    const struct Case {
        const char* what;
        uint8_t first;   // the message met by the full disk
        int next;        // the terminal's next message (0: the undo, -1: none)
        uint8_t stateBeforePass, stateAtEnd;
        size_t confirmations, reversals;
    } cases[] = {
        {"128, then the pass", 128, -1, kLogStateAnswered, kLogStateFinished, 1, 0},
        {"128, then 129", 128, 129, kLogStateAnswered, kLogStateFinished, 1, 0},
        {"128, then 131", 128, 131, kLogStateAnswered, kLogStateFinished, 1, 0},
        {"128, then 135", 128, 135, kLogStateAnswered, kLogStateFinished, 1, 0},
        {"128, then the undo", 128, 0, kLogStateAnswered, kLogStateFinished, 1, 0},
        {"128, then 128 again", 128, 128, kLogStateAnswered, kLogStateFinished, 1, 0},
        {"129, then 128", 129, 128, kLogStateAnswered, kLogStateUndone, 0, 1},
        {"129, then 130", 129, 130, kLogStateAnswered, kLogStateUndone, 0, 1},
        {"129, then 134", 129, 134, kLogStateAnswered, kLogStateUndone, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InitReversalRetryTable();
        std::string nsu, mmdd;
        ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
        ASSERT_EQ(Record(nsu, mmdd).state, kLogStateAnswered);
        g_frames.clear();
        {
            WriteFaults full("/LOG_", true);
            g_faultHalfDone = true;  // every write of the log fails
            Send(Confirmation(c.first, mmdd, nsu));
        }
        g_sent.clear();
        if (c.next == 0) {
            std::vector<uint8_t> undo = Request(2, 18, {});
            undo[15] = 2;  // the sale's NID + 1
            Send(undo);
        } else if (c.next > 0) {
            Send(Confirmation(uint8_t(c.next), mmdd, nsu));
        }
        EXPECT_EQ(Record(nsu, mmdd).state, c.stateBeforePass);
        g_clock += 1;
        Pass();
        EXPECT_EQ(Record(nsu, mmdd).state, c.stateAtEnd);
        g_clock += 1;
        Pass();
        EXPECT_EQ(Count("0202"), c.confirmations);
        EXPECT_EQ(Count("0420"), c.reversals);
        EXPECT_EQ(ReversalRecordsOf(nsu, mmdd), int(c.reversals));
    }
}

// A reversal on record, then asked for again while its original cannot be read (a slot keeps the
// original's keys for the pass to read it again): the pass frees that slot and records nothing.
TEST_P(ReversalRoadLayouts, ARetriedInsertOfAReversalOnRecordIsDropped)
{
    std::string nsu, mmdd;
    NotConfirmedSale(&nsu, &mmdd);
    ASSERT_EQ(Count("0420"), 1u);
    ASSERT_EQ(ReversalRecordsOf(nsu, mmdd), 1);
    ASSERT_EQ(ReversalRetryCount(), 1);
    const auto savedPread = nv_sys.pread;
    nv_sys.pread = FailingLogPread;
    int rc = 0;
    {
        ModuleMutexHold hold;
        rc = GravaDesfazimento(nsu.c_str(), "EMP00001", mmdd.c_str(), nullptr, nullptr);
    }
    nv_sys.pread = savedPread;
    EXPECT_NE(rc, 0);
    ASSERT_EQ(ReversalRetryCount(), 2) << "a read that may pass keeps the original's keys";
    g_clock += 1;
    Pass();
    EXPECT_EQ(ReversalRetryCount(), 1);
    EXPECT_EQ(ReversalRecordsOf(nsu, mmdd), 1);
    EXPECT_EQ(Count("0420"), 1u);
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateUndone);
}

// The log cannot take the sale's record (a write failing half way, a full disk): the sale is
// refused 131 "Servico indisp." "S0" before anything leaves for the host, the records written
// before read back byte for byte, and once the disk has room the next sale is approved.
TEST_F(CreditRoad, ALogWriteThatFailsRefusesTheSaleAndKeepsTheEarlierRecords)
{
    struct Case {
        const char* name;
        bool halfWay;
    } const cases[] = {{"a write failing half way", true}, {"a full disk", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string nsu, mmdd;
        ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
        uint8_t before[kLogRecordSize], beforeComplement[kLogComplementSize];
        ASSERT_EQ(ReadTerminalLog("EMP00001", before, beforeComplement, nsu.c_str(), mmdd.c_str()), 0);
        g_frames.clear();
        g_sent.clear();
        {
            WriteFaults faults("/LOG_", c.halfWay);
            Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}));
        }
        EXPECT_EQ(Frame("0200"), nullptr);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0][2], kReplyUnavailable);
        EXPECT_EQ(ItemText(g_sent[0], 'D').substr(0, 15), "Servico indisp.");
        EXPECT_EQ(ItemText(g_sent[0], 'H').substr(0, 2), "S0");
        uint8_t after[kLogRecordSize], afterComplement[kLogComplementSize];
        ASSERT_EQ(ReadTerminalLog("EMP00001", after, afterComplement, nsu.c_str(), mmdd.c_str()), 0);
        EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
        EXPECT_EQ(std::memcmp(beforeComplement, afterComplement, sizeof beforeComplement), 0);

        std::string next, nextMmdd;
        const std::vector<uint8_t> reply = Sale("0200 approve", &next, &nextMmdd);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[2], 0);
        EXPECT_NE(next, nsu);
        EXPECT_EQ(Record(next, nextMmdd).state, kLogStateAnswered);
        EXPECT_EQ(std::string(Record(next, nextMmdd).responseCode, 2), "00");
    }
}

// The audit trail's disk is full, or its writes fail half way: the sale goes on and is approved.
TEST_F(CreditRoad, AFullAuditDiskNeverStopsASale)
{
    for (const bool halfWay : {false, true}) {
        SCOPED_TRACE(halfWay ? "half way" : "full disk");
        std::string nsu, mmdd;
        std::vector<uint8_t> reply;
        {
            WriteFaults faults("/audit/", halfWay);
            reply = Sale("0200 approve", &nsu, &mmdd);
        }
        EXPECT_GT(g_faultHits, 0);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[2], 0);
        EXPECT_EQ(Record(nsu, mmdd).state, kLogStateAnswered);
        EXPECT_EQ(std::string(Record(nsu, mmdd).responseCode, 2), "00");
    }
}

// Reads of the files whose path holds g_faultPath fail with an I/O error.
ssize_t FaultyPread(int fd, void* data, size_t n, off_t at)
{
    if (FaultyFile(fd)) {
        errno = EIO;
        return -1;
    }
    return pread(fd, data, n, at);
}

// The original is in the log but its day file cannot be read when its reversal is asked for (the
// undo and the host time-out hand only its keys), nor at the next pass: the reversal waits in the
// retry table and goes out once the file reads again. A reversal record named by such a slot is
// sent from its slot, never reversed itself; an NSU that is not in the log takes no slot.
TEST_F(ReversalRoad, AnOriginalThatCannotBeReadForNowIsReversedOnceItReads)
{
    std::string nsu, mmdd;
    ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
    g_frames.clear();
    const auto savedPread = nv_sys.pread;
    g_faultPath = "/LOG_";
    nv_sys.pread = FaultyPread;
    {
        ModuleMutexHold hold;
        EXPECT_NE(GravaDesfazimento(nsu.c_str(), "EMP00001", mmdd.c_str(), nullptr, nullptr), 0);
    }
    g_clock += 1;
    Pass();
    nv_sys.pread = savedPread;
    EXPECT_EQ(Count("0420"), 0u);
    ASSERT_EQ(ReversalRetryCount(), 1);

    g_clock += 1;
    Pass();
    std::string reversalNsu;
    ASSERT_NO_FATAL_FAILURE(ExpectOneReversalOf(nsu, mmdd, &reversalNsu));
    int index = -1;
    EXPECT_TRUE(FindReversalRetry(reversalNsu.c_str(), mmdd.c_str(), "EMP00001", &index));
    EXPECT_EQ(ReversalRetryCount(), 1);

    // The reversal record's own keys, unreadable for now.
    ASSERT_EQ(RemoveReversalRetry(reversalNsu.c_str(), mmdd.c_str(), "EMP00001"), 1);
    g_frames.clear();
    nv_sys.pread = FaultyPread;
    {
        ModuleMutexHold hold;
        EXPECT_NE(GravaDesfazimento(reversalNsu.c_str(), "EMP00001", mmdd.c_str(), nullptr, nullptr), 0);
    }
    nv_sys.pread = savedPread;
    for (int pass = 0; pass < 2; ++pass) {
        g_clock += 1;
        Pass();
    }
    ASSERT_EQ(Count("0420"), 1u);
    EXPECT_EQ(Frame("0420")->routing.substr(2), reversalNsu);
    EXPECT_EQ(Parsed(*Frame("0420")).fields.at(90).substr(0, 10), "0200" + nsu);

    {
        ModuleMutexHold hold;
        EXPECT_EQ(GravaDesfazimento("059999", "EMP00001", mmdd.c_str(), nullptr, nullptr), 1);
    }
    EXPECT_EQ(ReversalRetryCount(), 1);

    // A full table cannot keep it: the audit says so.
    while (ReversalRetryCount() < kReversalRetrySlots) ASSERT_EQ(AddReversalRetry("000001", "0105", "EMPAAAAA", 0), 1);
    nv_sys.pread = FaultyPread;
    {
        ModuleMutexHold hold;
        EXPECT_NE(GravaDesfazimento(nsu.c_str(), "EMP00001", mmdd.c_str(), nullptr, nullptr), 0);
    }
    nv_sys.pread = savedPread;
    EXPECT_TRUE(Holds(AuditTexts(), "Tabela de desfazimentos cheia"));
}

// A step that recorded the reversal and stopped before it rewrote the original is repeated (the
// terminal's non-confirmation again, the time-out, the start-up recovery): the original is
// reversed once, the repeat audited.
TEST_F(ReversalRoad, AnOriginalIsReversedOnceWhateverAsksAgain)
{
    std::string nsu, mmdd;
    NotConfirmedSale(&nsu, &mmdd);
    std::string reversalNsu;
    ASSERT_NO_FATAL_FAILURE(ExpectOneReversalOf(nsu, mmdd, &reversalNsu));
    // The sale as a stop before its rewrite leaves it: waiting for the terminal's word.
    uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
    main[kLogOffsetState] = kLogStateAnswered;
    ASSERT_EQ(WriteTerminalLog("EMP00001", main, LogRecordHasComplement(main) ? complement : nullptr, nsu.c_str(),
                               mmdd.c_str()),
              0);
    Send(Confirmation(129, mmdd, nsu));
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateUndone);
    {
        ModuleMutexHold hold;
        EXPECT_EQ(GravaDesfazimento(nsu.c_str(), "EMP00001", mmdd.c_str(), nullptr, nullptr), 0);
        EXPECT_EQ(GravaDesfazimento(nsu.c_str(), "EMP00001", mmdd.c_str(), main, complement), 0);
    }
    EXPECT_EQ(Count("0420"), 1u);
    EXPECT_EQ(ReversalRetryCount(), 1);
    int reversals = 0;
    for (int n = 1; n < 20; ++n) {
        char other[12];
        std::snprintf(other, sizeof other, "%06d", (std::atoi(nsu.c_str()) + n) % 1000000);
        uint8_t m[kLogRecordSize] = {}, c[kLogComplementSize] = {};
        if (ReadTerminalLog("EMP00001", m, c, other, mmdd.c_str()) == 0 && m[kLogOffsetCode] == kLogCodeReversal)
            ++reversals;
    }
    EXPECT_EQ(reversals, 1);
    EXPECT_TRUE(Holds(AuditTexts(), "Desfazimento ja gravado E:EMP00001 N:" + nsu));
}

TEST_F(ReversalRoad, The0430EndsTheReversal)
{
    std::string nsu, mmdd;
    NotConfirmedSale(&nsu, &mmdd);
    const SentFrame* f = Frame("0420");
    ASSERT_NE(f, nullptr);
    const std::string reversalNsu = f->routing.substr(2);
    Answer(*f, "0420 approve");
    EXPECT_EQ(Record(reversalNsu, mmdd).state, kLogStateFinished);
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateUndone);
    EXPECT_EQ(ReversalRetryCount(), 0);
    g_frames.clear();
    g_clock += 5000;
    Pass();
    EXPECT_EQ(Count("0420"), 0u);
}

TEST_F(ReversalRoad, A9310With83KeepsTheReversalAndItsSlot)
{
    std::string nsu, mmdd;
    NotConfirmedSale(&nsu, &mmdd);
    const std::string reversalNsu = Frame("0420")->routing.substr(2);
    // The host's 9310 to the last reversal frame, with the code.
    auto answer9310 = [&](const char* code) {
        const SentFrame* f = Frame("0420");
        ASSERT_NE(f, nullptr);
        hostsim::Rule rule;
        std::string why;
        ASSERT_TRUE(hostsim::ParseRule(std::string("0420 decline ") + code, &rule, &why)) << why;
        hostsim::Frame frame;
        frame.kind = f->kind;
        frame.routing = f->routing;
        uint32_t reference = 0;
        hostsim::Answer a = hostsim::BuildAnswer(Parsed(*f), frame, rule, &reference);
        a.message.mti = "9310";
        std::string wire;
        ASSERT_TRUE(hostsim::BuildIso(a.message, &wire, &why)) << why;
        ModuleMutexHold hold;
        HandleHostMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    };
    const int waiting = Timeouts().count;
    answer9310("83");
    EXPECT_EQ(Timeouts().count, waiting - 1) << "the answer was taken";
    EXPECT_EQ(Record(reversalNsu, mmdd).state, kLogStateSent);
    ASSERT_EQ(ReversalRetryCount(), 1);
    int index = -1;
    EXPECT_TRUE(FindReversalRetry(reversalNsu.c_str(), mmdd.c_str(), "EMP00001", &index));

    // It leaves again on its schedule; a 9310 with another code ends it.
    g_frames.clear();
    g_clock += 601;
    Pass();
    ASSERT_EQ(Count("0420"), 1u);
    answer9310("00");
    EXPECT_EQ(Record(reversalNsu, mmdd).state, kLogStateFinished);
    EXPECT_EQ(ReversalRetryCount(), 0);
}

TEST_F(ReversalRoad, DeclinedSaleNotConfirmedSendsNoReversal)
{
    std::string nsu, mmdd;
    ASSERT_FALSE(Sale("0200 decline 51", &nsu, &mmdd).empty());
    g_frames.clear();
    Send(Confirmation(129, mmdd, nsu));
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateFinished);
    EXPECT_EQ(Count("0420"), 0u);
    EXPECT_EQ(ReversalRetryCount(), 0);
}

TEST_F(ReversalRoad, AnUnansweredReversalTimesOutWithoutANewReversal)
{
    std::string nsu, mmdd;
    NotConfirmedSale(&nsu, &mmdd);
    ASSERT_EQ(Count("0420"), 1u);
    const std::string reversalNsu = Frame("0420")->routing.substr(2);
    {
        ModuleMutexHold hold;
        ScanTimeoutTable(NowSeconds() + 60);
    }
    EXPECT_EQ(Count("0420"), 1u);
    ASSERT_EQ(ReversalRetryCount(), 1);
    int index = -1;
    ASSERT_TRUE(FindReversalRetry(reversalNsu.c_str(), mmdd.c_str(), "EMP00001", &index));
    EXPECT_EQ(ReversalRetrySlotAt(index).tries, 1);
    // The reversal record itself is marked timed out (its next send says so).
    EXPECT_EQ(Record(reversalNsu, mmdd).state, kLogStateFailed);
}

TEST_F(ReversalRoad, RetryTableKeysAndPassLimit)
{
    // One company's reversal is not another's, though NSU and date agree.
    ASSERT_EQ(AddReversalRetry("000101", "0105", "EMPAAAAA", 1), 1);
    int index = -1;
    EXPECT_FALSE(FindReversalRetry("000101", "0105", "EMPBBBBB", &index));
    EXPECT_TRUE(FindReversalRetry("000101", "0105", "EMPAAAAA", &index));
    EXPECT_EQ(RemoveReversalRetry("000101", "0105", "EMPBBBBB"), 0);
    EXPECT_EQ(RemoveReversalRetry("000101", "0105", "EMPAAAAA"), 1);
    EXPECT_EQ(ReversalRetryCount(), 0);

    // Seven due reversals whose records are not in the log: five per pass.
    for (int i = 0; i < 7; ++i) {
        char nsu[7];
        std::snprintf(nsu, sizeof nsu, "%06u", unsigned(200 + i) % 1000000u);
        ASSERT_EQ(AddReversalRetry(nsu, "0105", "EMPAAAAA", 1), 1);
    }
    g_clock += 1;
    Pass();
    int advanced = 0;
    for (int i = 0; i < kReversalRetrySlots; ++i)
        if (!ReversalRetrySlotAt(i).free && ReversalRetrySlotAt(i).tries == 2) ++advanced;
    EXPECT_EQ(advanced, 5);

    // Long overdue (still due once advanced): a pass still takes five different ones.
    InitReversalRetryTable();
    for (int i = 0; i < 7; ++i) {
        char nsu[7];
        std::snprintf(nsu, sizeof nsu, "%06u", unsigned(300 + i) % 1000000u);
        ASSERT_EQ(AddReversalRetry(nsu, "0105", "EMPAAAAA", 1), 1);
    }
    g_clock += 100000;
    Pass();
    advanced = 0;
    for (int i = 0; i < kReversalRetrySlots; ++i)
        if (!ReversalRetrySlotAt(i).free && ReversalRetrySlotAt(i).tries == 2) ++advanced;
    EXPECT_EQ(advanced, 5);

    // A full table refuses.
    InitReversalRetryTable();
    for (int i = 0; i < kReversalRetrySlots; ++i) ASSERT_EQ(AddReversalRetry("000001", "0105", "EMPAAAAA", 0), 1);
    EXPECT_EQ(AddReversalRetry("000002", "0105", "EMPAAAAA", 0), 0);
}

// Reversals whose 0420 cannot be built (here: of a company the module does not know), long
// overdue and still due after their try: five of them ahead in the table never keep a later one
// from its re-send.
TEST_F(ReversalRoad, ReversalsThatStayDueDoNotKeepTheOthersFromTheirTurn)
{
    for (int i = 0; i < kReversalsPerPass; ++i) {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        main[kLogOffsetModuleId] = uint8_t(Module().traits->moduleId);
        main[kLogOffsetCode] = kLogCodeReversal;
        main[kLogOffsetState] = kLogStateSent;
        std::memcpy(main + 185, "EMPZZZZZ", 8);
        char nsu[7] = "", today[5] = "";
        ASSERT_EQ(InsertTerminalLog("EMPZZZZZ", main, complement, nullptr, kLogFieldNsuText, nsu, kLogFieldMmddText,
                                    today, 0),
                  0);
        ASSERT_EQ(AddReversalRetry(nsu, today, "EMPZZZZZ", 1), 1);
    }
    std::string nsu, mmdd;
    NotConfirmedSale(&nsu, &mmdd);
    ASSERT_EQ(Count("0420"), 1u);
    ASSERT_EQ(ReversalRetryCount(), kReversalsPerPass + 1);
    g_clock += 601;
    Pass();
    g_clock += 5;
    Pass();
    EXPECT_EQ(Count("0420"), 2u);
    // The five used a try in the first pass; the second (five slots: the sale's first, then four
    // of them) ended four by the limit (1, no establishment).
    EXPECT_EQ(ReversalRetryCount(), 2);
}

// A reversal whose 0420 cannot be built or sent uses a try each time it is due, on the schedule
// of every reversal (due at once after the failed first send, then 600 s later) and within the
// company's limit (default 1): audited once per try, and ended by the limit with an operator
// message, never re-tried every pass and never dropped without a word.
TEST_F(ReversalRoad, AReversalThatCannotBeBuiltFollowsTheScheduleAndItsLimit)
{
    int32_t index = -1;
    ASSERT_TRUE(FindEstablishment("EMP00001", &index));
    CompanyTableEntry& entry = Establishments().entries[index];
    struct Fault {
        const char* what;
        const char* cause;          // the audit text of the failed build
        std::function<void()> set;  // the fault on
        std::function<void()> clear;
    };
    const int32_t acquirers = entry.tables.acquirerCount;
    const int timeouts = Timeouts().count;
    const Fault faults[] = {
        {"no Acquirer record", "Nao tem Nii Desfazimento", [&] { entry.tables.acquirerCount = 0; },
         [&] { entry.tables.acquirerCount = acquirers; }},
        {"timeout table full", "Overflow tab.timeout [8]", [&] { Timeouts().count = kTimeoutTableSize; },
         [&] { Timeouts().count = timeouts; }},
    };
    // Seconds after the non-confirmation: the slot's tries after the pass (0: freed).
    struct Step {
        int64_t at;
        int tries;
    } const steps[] = {{0, 1}, {1, 2}, {6, 2}, {300, 2}, {602, 0}, {9000, 0}};
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        InitReversalRetryTable();
        std::string nsu, mmdd;
        ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
        g_frames.clear();
        f.set();
        const int64_t t0 = g_clock;
        Send(Confirmation(129, mmdd, nsu));
        EXPECT_EQ(Record(nsu, mmdd).state, kLogStateUndone);
        ASSERT_EQ(ReversalRetryCount(), 1);
        int slot = -1;
        for (int i = 0; i < kReversalRetrySlots; ++i)
            if (!ReversalRetrySlotAt(i).free) slot = i;
        const std::string reversalNsu = ReversalRetrySlotAt(slot).nsu;
        for (const Step& st : steps) {
            g_clock = t0 + st.at;
            if (st.at > 0) Pass();
            EXPECT_EQ(ReversalRetryCount(), st.tries ? 1 : 0) << "at +" << st.at;
            if (st.tries) {
                EXPECT_EQ(ReversalRetrySlotAt(slot).tries, st.tries) << "at +" << st.at;
            }
        }
        EXPECT_EQ(Count("0420"), 0u);
        f.clear();
        // One audit line per try (two tries in five passes), the last one ending it.
        const std::string tried = "Desfazimento nao enviado E:EMP00001 N:" + reversalNsu;
        std::vector<std::string> lines;
        const std::vector<std::string> texts = AuditTexts();
        for (const std::string& text : texts)
            if (text.find(tried) != std::string::npos) lines.push_back(text);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("tentativa 1"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("abandonado"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("tentativa 2 - limite de tentativas, abandonado"), std::string::npos) << lines[1];
        EXPECT_TRUE(Holds(texts, f.cause));
    }
}

// Once the fault is gone, the next try on the schedule sends it.
TEST_F(ReversalRoad, AReversalThatCannotBeBuiltLeavesAtItsNextTryOnceItCan)
{
    std::string nsu, mmdd;
    ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
    int32_t index = -1;
    ASSERT_TRUE(FindEstablishment("EMP00001", &index));
    CompanyTableEntry& entry = Establishments().entries[index];
    const int32_t acquirers = entry.tables.acquirerCount;
    entry.tables.acquirerCount = 0;  // "Nao tem Nii Desfazimento"
    g_frames.clear();
    Send(Confirmation(129, mmdd, nsu));
    EXPECT_EQ(Count("0420"), 0u);
    ASSERT_EQ(ReversalRetryCount(), 1);
    const int64_t t0 = g_clock;
    g_clock = t0 + 1;
    Pass();  // the try due at once: used
    int slot = -1;
    for (int i = 0; i < kReversalRetrySlots; ++i)
        if (!ReversalRetrySlotAt(i).free) slot = i;
    ASSERT_GE(slot, 0);
    EXPECT_EQ(ReversalRetrySlotAt(slot).tries, 2);

    entry.tables.acquirerCount = acquirers;
    g_clock = t0 + 6;  // not due: nothing
    Pass();
    EXPECT_EQ(Count("0420"), 0u);
    g_clock = t0 + 602;  // the next try on the schedule sends it
    Pass();
    ASSERT_EQ(Count("0420"), 1u);
    EXPECT_EQ(Parsed(*Frame("0420")).fields.at(90).substr(0, 10), "0200" + nsu);
}

// The company's LoopDesfazimento sets the limit; the re-sends come 600, 600, 1200, 1800 s apart,
// then every 2400 s.
TEST_F(ReversalRoad, TheCompanysLimitAndTheGrowingIntervals)
{
    int32_t index = -1;
    ASSERT_TRUE(FindEstablishment("EMP00001", &index));
    CompanyTableEntry& entry = Establishments().entries[index];
    AcquirerConfig* const saved = entry.acquirerConfig;
    auto config = std::make_unique<AcquirerConfig>();
    if (saved) *config = *saved;
    config->undoLoop = 6;
    entry.acquirerConfig = config.get();

    ASSERT_EQ(AddReversalRetry("000777", "0105", "EMP00001", 0), 1);
    int slot = -1;
    ASSERT_TRUE(FindReversalRetry("000777", "0105", "EMP00001", &slot));
    const int64_t t0 = ReversalRetrySlotAt(slot).nextTry - 600;
    const int64_t nextTry[] = {1200, 2400, 4200, 6600, 9000, 11400};
    for (size_t k = 0; k < std::size(nextTry); ++k) {
        EXPECT_EQ(AdvanceReversalRetry(slot), 1);
        ASSERT_FALSE(ReversalRetrySlotAt(slot).free) << k;
        EXPECT_EQ(ReversalRetrySlotAt(slot).nextTry - t0, nextTry[k]) << k;
        EXPECT_EQ(ReversalRetrySlotAt(slot).tries, int(k) + 2);
    }
    EXPECT_EQ(AdvanceReversalRetry(slot), 1);  // tries 7 pass the limit 6
    EXPECT_TRUE(ReversalRetrySlotAt(slot).free);
    EXPECT_EQ(AdvanceReversalRetry(slot), 0);
    EXPECT_EQ(ReversalRetryCount(), 0);
    entry.acquirerConfig = saved;
}

// The search for a due slot starts at the cursor, wraps round, and leaves the cursor on the slot.
TEST_F(ReversalRoad, TheSearchForADueSlotWrapsFromTheCursor)
{
    for (const char* nsu : {"000001", "000002", "000003"}) ASSERT_EQ(AddReversalRetry(nsu, "0105", "EMPAAAAA", 1), 1);
    ASSERT_EQ(AddReversalRetry("000004", "0105", "EMPAAAAA", 0), 1);  // due in 600 s
    char nsu[7], mmdd[5], company[9];
    int cursor = 0;
    EXPECT_EQ(NextDueReversal(&cursor, nsu, mmdd, company), 0);  // due now is not yet earlier than now
    g_clock += 1;
    struct Case {
        int from;
        int found;
        const char* nsu;
    } const cases[] = {{0, 0, "000001"}, {1, 1, "000002"}, {3, 0, "000001"}, {kReversalRetrySlots - 1, 0, "000001"}};
    for (const Case& c : cases) {
        cursor = c.from;
        ASSERT_EQ(NextDueReversal(&cursor, nsu, mmdd, company), 1) << c.from;
        EXPECT_EQ(cursor, c.found);
        EXPECT_STREQ(nsu, c.nsu);
        EXPECT_STREQ(mmdd, "0105");
        EXPECT_STREQ(company, "EMPAAAAA");
    }
}

// The original's code decides whether a reversal goes out and which MTI its bit 90 names; the
// reversal record keeps the original's code, MTI and NSU.
TEST_F(ReversalRoad, TheOriginalsCodeGivesTheReversalAndItsOriginalMti)
{
    std::string nsu, mmdd;
    ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
    uint8_t original[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    ASSERT_EQ(ReadTerminalLog("EMP00001", original, complement, nsu.c_str(), mmdd.c_str()), 0);
    struct Case {
        uint8_t code;
        uint8_t billPayment;
        const char* mti;  // null: nothing to reverse
    } const cases[] = {
        {16, '0', "0100"}, {17, '0', "0100"}, {25, '0', "0220"},  {26, '0', "0400"},  {35, '0', "0400"},
        {175, '0', "0400"}, {65, '0', "0400"}, {64, '1', "9200"}, {64, '0', "0200"}, {109, '0', "9080"}, {48, '0', "0200"},
        {160, '0', "0200"}, {22, '0', nullptr}, {39, '0', nullptr}, {41, '0', nullptr}, {170, '0', nullptr},
        {173, '0', nullptr}, {15, '0', nullptr}, {80, '0', nullptr}, {176, '0', nullptr}, {9, '0', nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        InitReversalRetryTable();
        g_frames.clear();
        uint8_t main[kLogRecordSize];
        std::memcpy(main, original, sizeof main);
        main[kLogOffsetCode] = c.code;
        main[209] = c.billPayment;
        // Each case its own original: one original is reversed once.
        char own[7] = "", day[5] = "";
        ASSERT_EQ(InsertTerminalLog("EMP00001", main, complement, nullptr, kLogFieldNsuText, own, kLogFieldMmddText,
                                    day, 0),
                  0);
        std::memcpy(main + kLogOffsetNsu, own, 6);
        const std::string nsu = own;
        int rc = -1;
        {
            ModuleMutexHold hold;
            rc = GravaDesfazimento(nsu.c_str(), "EMP00001", mmdd.c_str(), main, complement);
        }
        EXPECT_EQ(rc, 0);
        if (!c.mti) {
            EXPECT_EQ(Count("0420"), 0u);
            EXPECT_EQ(ReversalRetryCount(), 0);
            continue;
        }
        ASSERT_EQ(Count("0420"), 1u);
        EXPECT_EQ(ReversalRetryCount(), 1);
        const SentFrame& f = *Frame("0420");
        EXPECT_EQ(Parsed(f).fields.at(90).substr(0, 10), c.mti + nsu);
        const TransactionLogRecord r = Record(f.routing.substr(2), mmdd);
        EXPECT_EQ(r.code, kLogCodeReversal);
        EXPECT_EQ(r.state, kLogStateSent);
        EXPECT_EQ(r.originalCode, c.code);
        EXPECT_EQ(std::string(r.originalMti, 4), c.mti);
        EXPECT_EQ(std::string(r.authorisation, 6), nsu);
    }
}

// A reversal record given again (found by the log recovery) is not reversed: its slot advances,
// or a slot is made for it.
TEST_F(ReversalRoad, AReversalRecordGivenAgainOnlyTouchesItsSlot)
{
    std::string nsu, mmdd;
    NotConfirmedSale(&nsu, &mmdd);
    ASSERT_EQ(Count("0420"), 1u);
    const std::string reversalNsu = Frame("0420")->routing.substr(2);
    auto again = [&] {
        ModuleMutexHold hold;
        return GravaDesfazimento(reversalNsu.c_str(), "EMP00001", mmdd.c_str(), nullptr, nullptr);
    };
    int index = -1;
    ASSERT_TRUE(FindReversalRetry(reversalNsu.c_str(), mmdd.c_str(), "EMP00001", &index));
    EXPECT_EQ(again(), 0);
    EXPECT_EQ(ReversalRetrySlotAt(index).tries, 2);
    InitReversalRetryTable();
    EXPECT_EQ(again(), 0);
    ASSERT_TRUE(FindReversalRetry(reversalNsu.c_str(), mmdd.c_str(), "EMP00001", &index));
    EXPECT_EQ(ReversalRetrySlotAt(index).tries, 1);
    EXPECT_EQ(Count("0420"), 1u);
    // A record that is not in the log: the read error comes back.
    ModuleMutexHold hold;
    EXPECT_NE(GravaDesfazimento("999999", "EMP00001", mmdd.c_str(), nullptr, nullptr), 0);
}

// The original's chip results that still wait in the control file go with its reversal.
TEST_F(ReversalRoad, AReversalCarriesTheOriginalsWaitingChipResults)
{
    g_controlRecords.clear();
    g_pendingWrites = 0;
    SetEmvControlHooks(&kMemoryEmvControl);
    std::string nsu, mmdd, other, otherDate;
    ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
    ASSERT_FALSE(Sale("0200 approve", &other, &otherDate).empty());
    Send(ChipConfirmation(Confirmation(128, mmdd, nsu)));
    ASSERT_EQ(Establishments().entries[0].pendingEmvCount, 1);
    g_frames.clear();
    {
        ModuleMutexHold hold;
        ASSERT_EQ(GravaDesfazimento(nsu.c_str(), "EMP00001", mmdd.c_str(), nullptr, nullptr), 0);
        ASSERT_EQ(GravaDesfazimento(other.c_str(), "EMP00001", otherDate.c_str(), nullptr, nullptr), 0);
    }
    ASSERT_EQ(Count("0420"), 2u);
    for (const SentFrame& f : g_frames) {
        const hostsim::IsoMessage m = Parsed(f);
        const bool ofTheChipSale = m.fields.at(90).substr(4, 6) == nsu;
        const std::string bit47 = m.fields.count(47) ? m.fields.at(47) : "";
        EXPECT_EQ(bit47.find("9F26081122334455667788") != std::string::npos, ofTheChipSale) << bit47;
        EXPECT_EQ(bit47.find("DF310100") != std::string::npos, ofTheChipSale) << bit47;
    }
    SetEmvControlHooks(nullptr);
}

// The partial-voucher flag of the original makes the same-day reversal 9300; pending after
// midnight it leaves as an 0420.
TEST_F(ReversalRoad, APartialVoucherIsReversedBy9300OnTheSameDayOnly)
{
    std::string nsu, mmdd;
    ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
    uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
    main[212] = 1;
    g_frames.clear();
    {
        ModuleMutexHold hold;
        ASSERT_EQ(GravaDesfazimento(nsu.c_str(), "EMP00001", mmdd.c_str(), main, complement), 0);
    }
    ASSERT_EQ(Count("9300"), 1u);
    EXPECT_EQ(Count("0420"), 0u);
    const hostsim::IsoMessage m = Parsed(*Frame("9300"));
    EXPECT_EQ(m.fields.at(3), "293000");
    EXPECT_EQ(m.fields.at(39), "05");
    EXPECT_EQ(Record(Frame("9300")->routing.substr(2), mmdd).partialVoucher, 1);

    g_clock += 24 * 3600;
    Pass();
    EXPECT_EQ(Count("9300"), 1u);
    ASSERT_EQ(Count("0420"), 1u);
    EXPECT_EQ(Parsed(*Frame("0420")).fields.at(39), "87");
}

// The non-confirmation (129) and the pending non-confirmation (135) of an approved cancellation
// give its sale back (state 4) on the sale's own day, which the cancellation kept in its
// complement, and only while the sale is still cancelled by it: a sale cancelled by another
// cancellation since stays so. The one 0420 is the cancellation's.
TEST_F(ReversalRoad, ANonConfirmedCancellationGivesBackOnlyTheSaleItStillCancelsOnItsOwnDay)
{
    char now[9] = "", today[5], yesterday[5];
    ASSERT_TRUE(NV_TimeFormatNow(now, sizeof now, 0, "%m/%d/%y"));
    ASSERT_TRUE(SearchDatesOf(now, today, yesterday));
    struct Case {
        uint8_t type;
        bool yesterdaysSale;
        bool markedByIt;
        uint8_t saleAfter;
    } const cases[] = {
        {129, true, true, kLogStateFinished},   {129, true, false, kLogStateCancelled},
        {129, false, true, kLogStateFinished},  {129, false, false, kLogStateCancelled},
        {135, true, true, kLogStateFinished},   {135, true, false, kLogStateCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.yesterdaysSale ? " yesterday's sale" : " today's sale") +
                     (c.markedByIt ? "" : ", cancelled by another since"));
        std::string sale, cancellation, mmdd, mmdd2;
        ASSERT_FALSE(Sale("0200 approve", &sale, &mmdd).empty());
        Send(Confirmation(128, mmdd, sale));
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, sale.c_str(), mmdd.c_str()), 0);
        std::string saleDay = mmdd;
        if (c.yesterdaysSale) {
            // The same sale, in yesterday's file.
            char nsu[7] = "";
            ASSERT_EQ(InsertTerminalLog("EMP00001", main, complement, yesterday, kLogFieldNsuText, nsu, kLogFieldNsu,
                                        main + kLogOffsetNsu, kLogFieldMmdd, main + kLogOffsetDate, 0),
                      0);
            sale = nsu;
            saleDay = yesterday;
        }
        ASSERT_FALSE(Sale("0200 approve", &cancellation, &mmdd2).empty());
        // Made an approved cancellation of the sale, which keeps the sale's day.
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, cancellation.c_str(), mmdd2.c_str()), 0);
        main[kLogOffsetCode] = 35;
        main[kLogOffsetState] = kLogStateFinished;
        std::memcpy(main + 201, sale.data(), 6);
        std::memcpy(complement + 22, saleDay.data(), 4);
        ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, cancellation.c_str(), mmdd2.c_str()), 0);
        // The sale, cancelled by it or by another.
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, sale.c_str(), saleDay.c_str()), 0);
        main[kLogOffsetState] = kLogStateCancelled;
        std::memcpy(main + 201, c.markedByIt ? cancellation.data() : "999999", 6);
        ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, sale.c_str(), saleDay.c_str()), 0);
        g_frames.clear();

        Send(Confirmation(c.type, mmdd2, cancellation));
        EXPECT_EQ(Record(cancellation, mmdd2).state, c.type == 129 ? kLogStateUndone : kLogStatePendingNotConfirmed);
        const TransactionLogRecord after = Record(sale, saleDay);
        EXPECT_EQ(after.state, c.saleAfter);
        EXPECT_EQ(std::string(after.referenceNsu, 6), c.markedByIt ? cancellation : "999999");
        ASSERT_EQ(Count("0420"), 1u);
        EXPECT_EQ(Parsed(*Frame("0420")).fields.at(90).substr(0, 10), "0400" + cancellation);
    }
}

// The clock passes midnight as soon as something is written once the test arms it: a step that
// reads the clock again after its first write reads the next day.
bool g_midnightArmed = false;
void PassMidnight()
{
    if (!g_midnightArmed) return;
    g_midnightArmed = false;
    ++g_clock;
}
ssize_t MidnightPwrite(int fd, const void* data, size_t n, off_t at)
{
    const ssize_t rc = pwrite(fd, data, n, at);
    PassMidnight();
    return rc;
}
ssize_t MidnightWrite(int fd, const void* data, size_t n)
{
    const ssize_t rc = write(fd, data, n);
    PassMidnight();
    return rc;
}

// A sale not confirmed in the day's last second: its reversal goes on record dated that day, and
// the clock passes midnight before the 0420 is built. The 0420's local date and time (fields 13
// and 12) are its record's: the host and the log name the reversal by one date.
TEST_F(ReversalRoad, AReversalRecordedInTheDaysLastSecondIsSentDatedAsItsRecord)
{
    std::string nsu, mmdd;
    ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
    g_clock += 14 * 3600 - 1;  // 23:59:59 of the sale's day
    g_frames.clear();
    const auto savedPwrite = nv_sys.pwrite;
    const auto savedWrite = nv_sys.write;
    nv_sys.pwrite = MidnightPwrite;
    nv_sys.write = MidnightWrite;
    g_midnightArmed = true;
    Send(Confirmation(129, mmdd, nsu));
    nv_sys.pwrite = savedPwrite;
    nv_sys.write = savedWrite;
    ASSERT_FALSE(g_midnightArmed) << "nothing was written";
    ASSERT_EQ(Count("0420"), 1u);
    const SentFrame f = *Frame("0420");
    const std::string reversalNsu = f.routing.substr(2);
    const TransactionLogRecord r = Record(reversalNsu, mmdd);
    ASSERT_EQ(r.code, kLogCodeReversal) << "the reversal is not in the sale's day file";
    EXPECT_EQ(std::string(r.date, 4), mmdd);
    EXPECT_EQ(std::string(r.time, 6), "235959");
    const hostsim::IsoMessage m = Parsed(f);
    EXPECT_EQ(m.fields.at(13), mmdd);
    EXPECT_EQ(m.fields.at(12), "235959");
}

// ----- debit sales, the undo of a terminal's last transaction, cash-back time-outs ----------------

const char kDebitTrack[] = "5899990000000001=29121010000000000000";

TEST_F(ReversalRoad, DebitSaleCashBackSaleAndTheUndoOfTheTerminalsLastTransaction)
{
    // A plain debit sale: "002000" with the amount.
    Send(Request(1, 32, {"2000", kDebitTrack, "", ""}));
    const SentFrame* sale = Frame("0200");
    ASSERT_NE(sale, nullptr) << (g_sent.empty() ? std::string("no reply") : ItemText(g_sent.back(), 'D'));
    hostsim::IsoMessage m = Parsed(*sale);
    EXPECT_EQ(m.fields.at(3), "002000");
    EXPECT_EQ(m.fields.at(4), "000000002000");
    // Another terminal's purchase with 40,00 of cash: "090000", bit 4 the total.
    g_frames.clear();
    Send(Request(1, 32, {"2000", kDebitTrack, "", "", "T:4000"}, "TERM0002"));
    const SentFrame* cash = Frame("0200");
    ASSERT_NE(cash, nullptr) << (g_sent.empty() ? std::string("no reply") : ItemText(g_sent.back(), 'D'));
    m = Parsed(*cash);
    EXPECT_EQ(m.fields.at(3), "090000");
    EXPECT_EQ(m.fields.at(4), "000000006000");
    const std::string nsu = cash->routing.substr(2);
    g_sent.clear();
    Answer(*cash, "0200 approve");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], 0);
    char today[5];
    FormatTodayMmdd(today);
    ASSERT_EQ(Record(nsu, today).state, kLogStateAnswered);

    // The undo must carry the sale's NID + 1 (the sale had 1).
    g_sent.clear();
    g_frames.clear();
    std::vector<uint8_t> undo = Request(2, 32, {}, "TERM0002");
    undo[15] = 3;
    Send(undo);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], 255);
    EXPECT_EQ(ItemText(g_sent[0], 'D').substr(0, 12), "Nid invalido");
    EXPECT_EQ(ItemText(g_sent[0], 'H').substr(0, 2), "FF");
    EXPECT_EQ(Record(nsu, today).state, kLogStateAnswered);
    g_sent.clear();
    undo[15] = 2;
    Send(undo);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].size(), size_t(kPosHeaderSize));  // bare reply
    EXPECT_EQ(g_sent[0][2], 0);
    EXPECT_EQ(Record(nsu, today).state, kLogStateUndone);
    ASSERT_EQ(Count("0420"), 1u);
    EXPECT_EQ(Parsed(*Frame("0420")).fields.at(90).substr(0, 10), "0200" + nsu);

    // The first terminal's sale still waits for the host: its undo is not answered.
    g_sent.clear();
    undo = Request(2, 32, {});
    undo[15] = 2;
    Send(undo);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(Holds(AuditTexts(), "Estado pend_host"));
}

TEST_F(ReversalRoad, ACashBackEntryOlderThan1200SecondsReversesItsSale)
{
    std::string nsu, today;
    ASSERT_NO_FATAL_FAILURE(CashBackSaleOverdue(kDebitTrack, &nsu, &today));
    g_frames.clear();
    {
        ModuleMutexHold hold;
        TrataTimeoutCashBack();
    }
    EXPECT_EQ(CashBackCount(), 0);
    EXPECT_EQ(Record(nsu, today).state, kLogStateUndone);
    ASSERT_EQ(Count("0420"), 1u);
    EXPECT_EQ(Parsed(*Frame("0420")).fields.at(90).substr(0, 10), "0200" + nsu);
}

// ----- a reversal on record beside a sale that still reads answered --------------------------------

// Writes that put a record back in its place in the log's day files fail (an I/O error); what grows
// a file (an insertion) goes. The reversal of a sale goes on record, the sale's own rewrite does not.
ssize_t InPlaceLogPwriteFails(int fd, const void* data, size_t n, off_t at)
{
    char link[64], path[512] = "";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    struct stat st;
    if (length > 0 && std::strstr(path, "/LOG_") && fstat(fd, &st) == 0 && at + off_t(n) <= st.st_size) {
        errno = EIO;
        return -1;
    }
    return pwrite(fd, data, n, at);
}
struct InPlaceLogWritesFail {
    InPlaceLogWritesFail() : saved(nv_sys.pwrite) { nv_sys.pwrite = InPlaceLogPwriteFails; }
    ~InPlaceLogWritesFail() { nv_sys.pwrite = saved; }
    decltype(nv_sys.pwrite) saved;
};

// The module's system calls by kind while it handles something.
struct CallCounts {
    long preads = 0, pwrites = 0, fcntls = 0, opens = 0;
    bool operator==(const CallCounts&) const = default;
};
CallCounts g_calls;
ssize_t CountingPread(int fd, void* data, size_t n, off_t at)
{
    ++g_calls.preads;
    return pread(fd, data, n, at);
}
ssize_t CountingPwrite(int fd, const void* data, size_t n, off_t at)
{
    ++g_calls.pwrites;
    return pwrite(fd, data, n, at);
}
decltype(nv_sys.fcntl) g_savedFcntl = nullptr;
int CountingFcntl(int fd, int cmd, void* arg)
{
    ++g_calls.fcntls;
    return g_savedFcntl(fd, cmd, arg);
}
decltype(nv_sys.open) g_savedOpen = nullptr;
int CountingOpen(const char* path, int flags, mode_t mode)
{
    ++g_calls.opens;
    return g_savedOpen(path, flags, mode);
}
template <typename Fn>
CallCounts CountCalls(Fn fn)
{
    const auto savedPread = nv_sys.pread;
    const auto savedPwrite = nv_sys.pwrite;
    g_savedFcntl = nv_sys.fcntl;
    g_savedOpen = nv_sys.open;
    g_calls = {};
    nv_sys.pread = CountingPread;
    nv_sys.pwrite = CountingPwrite;
    nv_sys.fcntl = CountingFcntl;
    nv_sys.open = CountingOpen;
    fn();
    nv_sys.pread = savedPread;
    nv_sys.pwrite = savedPwrite;
    nv_sys.fcntl = g_savedFcntl;
    nv_sys.open = g_savedOpen;
    return g_calls;
}
std::ostream& operator<<(std::ostream& out, const CallCounts& c)
{
    return out << c.preads << " pread, " << c.pwrites << " pwrite, " << c.fcntls << " fcntl, " << c.opens << " open";
}

class UnwrittenUndoRoad : public ReversalRoadLayouts {
protected:
    // Records after the sale in its day file, as busy terminals leave them: copies of the sale's
    // record, each under its own NSU, confirmed (or in the state given); their NSUs out.
    void RecordsAfter(const std::string& nsu, const std::string& mmdd, int count,
                      uint8_t state = kLogStateFinished, std::vector<std::string>* nsus = nullptr)
    {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
        main[kLogOffsetState] = state;
        for (int i = 0; i < count; ++i) {
            char own[7] = "", day[5] = "";
            ASSERT_EQ(InsertTerminalLog("EMP00001", main, complement, nullptr, kLogFieldNsuText, own,
                                        kLogFieldMmddText, day, 0),
                      0);
            if (nsus) nsus->push_back(own);
        }
    }
    static int UnwrittenUndosKept()
    {
        int n = 0;
        for (int i = 0; i < kUnwrittenUndoSlots; ++i) n += UnwrittenUndoAt(i).used ? 1 : 0;
        return n;
    }
    static bool UnwrittenUndoKept(const std::string& nsu)
    {
        for (int i = 0; i < kUnwrittenUndoSlots; ++i)
            if (UnwrittenUndoAt(i).used && nsu == UnwrittenUndoAt(i).nsu) return true;
        return false;
    }
    // A sale left answered (2) with its reversal on record: the terminal's non-confirmation met a
    // log that takes insertions but not the sale's rewrite.
    void NotConfirmedUnwritten(std::string* nsu, std::string* mmdd)
    {
        ASSERT_FALSE(Sale("0200 approve", nsu, mmdd).empty());
        {
            InPlaceLogWritesFail fault;
            Send(Confirmation(129, *mmdd, *nsu));
        }
        ASSERT_EQ(Record(*nsu, *mmdd).state, kLogStateAnswered);
        ASSERT_EQ(ReversalRecordsOf(*nsu, *mmdd), 1);
    }
    // A restart as far as the transaction state goes: what the module kept in memory is gone.
    static void Restart() { InitReversalRetryTable(); }
};
INSTANTIATE_TEST_SUITE_P(Layouts, UnwrittenUndoRoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "L0502" : "L0503"; });

// The terminal's non-confirmation, pending non-confirmation or undo, or the cash-back time-out,
// records the sale's reversal, and the log refuses the sale's own rewrite: the sale still reads
// answered (2). Its later confirmations (128, 130, the pending one 134) find it undone: no 0202
// leaves, the record is not rewritten confirmed, the sale keeps its one reversal.
TEST_P(UnwrittenUndoRoad, AConfirmationFindsUndoneASaleWhoseReversalWentOnRecordWithoutItsWrite)
{
    enum class First { k129, k135, kUndo, kCashBackTimeout };
    const struct Case {
        const char* what;
        First first;
        uint8_t next;
    } cases[] = {
        {"129, then 128", First::k129, 128},          {"129, then 130", First::k129, 130},
        {"129, then 134", First::k129, 134},          {"135, then 128", First::k135, 128},
        {"135, then 134", First::k135, 134},          {"the undo, then 128", First::kUndo, 128},
        {"the undo, then 134", First::kUndo, 134},    {"the cash-back time-out, then 128", First::kCashBackTimeout, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InitReversalRetryTable();
        std::string nsu, mmdd;
        if (c.first == First::kCashBackTimeout) {
            ASSERT_NO_FATAL_FAILURE(CashBackSaleOverdue(kDebitTrack, &nsu, &mmdd));
        } else {
            ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
        }
        ASSERT_EQ(Record(nsu, mmdd).state, kLogStateAnswered);
        g_frames.clear();
        g_sent.clear();
        {
            InPlaceLogWritesFail fault;
            switch (c.first) {
            case First::k129: Send(Confirmation(129, mmdd, nsu)); break;
            case First::k135: Send(Confirmation(135, mmdd, nsu)); break;
            case First::kUndo: {
                std::vector<uint8_t> undo = Request(2, 18, {});
                undo[15] = 2;  // the sale's NID + 1
                Send(undo);
                ASSERT_EQ(g_sent.size(), 1u);
                EXPECT_EQ(g_sent[0][2], kReplyUnavailable) << "the terminal is told to try again";
                break;
            }
            case First::kCashBackTimeout: {
                ModuleMutexHold hold;
                TrataTimeoutCashBack();
                break;
            }
            }
        }
        ASSERT_EQ(Record(nsu, mmdd).state, kLogStateAnswered) << "the sale's rewrite was refused";
        ASSERT_EQ(ReversalRecordsOf(nsu, mmdd), 1);
        ASSERT_EQ(Count("0420"), 1u);

        Send(Confirmation(c.next, mmdd, nsu));
        EXPECT_EQ(Count("0202"), 0u) << "a reversed sale confirmed to the host";
        EXPECT_EQ(Record(nsu, mmdd).state, kLogStateAnswered);
        g_clock += 1;
        Pass();
        EXPECT_EQ(Count("0202"), 0u);
        EXPECT_EQ(Count("0420"), 1u);
        EXPECT_EQ(ReversalRecordsOf(nsu, mmdd), 1);
    }
}

// A confirmation of a sale with many records after it in its day file reads the log no further
// than its own record: the same calls as the confirmation of the newest sale, whatever the file
// holds after it.
TEST_P(UnwrittenUndoRoad, AConfirmationReadsTheLogNoFurtherThanItsOwnRecord)
{
    std::string oldNsu, oldMmdd, newNsu, newMmdd;
    ASSERT_FALSE(Sale("0200 approve", &oldNsu, &oldMmdd).empty());
    ASSERT_NO_FATAL_FAILURE(RecordsAfter(oldNsu, oldMmdd, 120));
    ASSERT_FALSE(Sale("0200 approve", &newNsu, &newMmdd).empty());
    g_frames.clear();
    const CallCounts newest = CountCalls([&] { Send(Confirmation(128, newMmdd, newNsu)); });
    ASSERT_EQ(Count("0202"), 1u);
    const CallCounts oldest = CountCalls([&] { Send(Confirmation(128, oldMmdd, oldNsu)); });
    ASSERT_EQ(Count("0202"), 2u);
    EXPECT_EQ(Record(oldNsu, oldMmdd).state, kLogStateFinished);
    EXPECT_EQ(oldest, newest) << "oldest: " << oldest << "; newest: " << newest;
}

// A stop left a sale answered (2) with its reversal on record (its non-confirmation cut short), and
// the restart's recovery cannot rewrite it either: the sale's later confirmation finds it undone.
TEST_P(UnwrittenUndoRoad, ASaleTheRecoveryCouldNotSettleStaysUndone)
{
    std::string nsu, mmdd;
    ASSERT_NO_FATAL_FAILURE(NotConfirmedUnwritten(&nsu, &mmdd));
    Restart();
    {
        InPlaceLogWritesFail fault;
        TrataLeTodoLog();
        JoinLogRecovery();
    }
    ASSERT_EQ(Record(nsu, mmdd).state, kLogStateAnswered);
    g_frames.clear();
    Send(Confirmation(128, mmdd, nsu));
    EXPECT_EQ(Count("0202"), 0u) << "a reversed sale confirmed to the host";
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateAnswered);
    EXPECT_EQ(ReversalRecordsOf(nsu, mmdd), 1);
}

// The kept undos fill their table: those whose record no longer reads answered (or is gone) make
// room for the next; when every one still reads answered the module tells the operator and asks
// the log from then on, so that no owed reversal is forgotten.
TEST_P(UnwrittenUndoRoad, AFullTableOfUnwrittenUndosMakesRoomOrAsksTheLog)
{
    const struct Case {
        const char* what;
        uint8_t othersState;  // the state of the records the table is full of
        bool overflow;
    } cases[] = {
        {"full of confirmed sales: room made", kLogStateFinished, false},
        {"full of sales still answered: the log asked", kLogStateAnswered, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InitReversalRetryTable();
        std::string first, firstMmdd;
        ASSERT_FALSE(Sale("0200 approve", &first, &firstMmdd).empty());
        std::vector<std::string> others;
        ASSERT_NO_FATAL_FAILURE(RecordsAfter(first, firstMmdd, kUnwrittenUndoSlots, c.othersState, &others));
        {
            ModuleMutexHold hold;
            for (const std::string& other : others) KeepUnwrittenUndo("EMP00001", other.c_str(), firstMmdd.c_str());
        }
        ASSERT_EQ(UnwrittenUndosKept(), kUnwrittenUndoSlots);
        std::string nsu, mmdd;
        ASSERT_NO_FATAL_FAILURE(NotConfirmedUnwritten(&nsu, &mmdd));
        EXPECT_EQ(UnwrittenUndoKept(nsu), !c.overflow);
        EXPECT_EQ(UnwrittenUndosKept(), c.overflow ? kUnwrittenUndoSlots : 1);
        EXPECT_EQ(Holds(fwtest::OperatorMessageTexts(), "Tabela de desfeitas nao gravadas cheia"), c.overflow);
        g_frames.clear();
        Send(Confirmation(128, mmdd, nsu));
        EXPECT_EQ(Count("0202"), 0u) << "a reversed sale confirmed to the host";
        EXPECT_EQ(Record(nsu, mmdd).state, kLogStateAnswered);
        // The others still answered are owed their reversal as before.
        if (c.overflow) {
            Send(Confirmation(128, firstMmdd, others.front()));
            EXPECT_EQ(Count("0202"), 0u);
        }
    }
}

// The recovery's walk paused after its first batch of records (the thread that is not the test's
// waits there until the test lets it go).
std::mutex g_pauseMutex;
std::condition_variable g_pauseChanged;
bool g_walkPaused = false, g_walkMayGo = false;
pthread_t g_testThread;
decltype(nv_sys.poll) g_savedPoll = nullptr;
decltype(nv_sys.nanosleep) g_savedNanosleep = nullptr;
bool PauseTheWalk()
{
    if (pthread_equal(pthread_self(), g_testThread)) return false;
    std::unique_lock<std::mutex> lock(g_pauseMutex);
    if (g_walkMayGo) return false;
    g_walkPaused = true;
    g_pauseChanged.notify_all();
    g_pauseChanged.wait(lock, [] { return g_walkMayGo; });
    return true;
}
int PausingPoll(struct pollfd* fds, nfds_t n, int timeout)
{
    if (PauseTheWalk()) return 0;
    return g_savedPoll(fds, n, timeout);
}
int PausingNanosleep(const struct timespec* request, struct timespec* remain)
{
    if (PauseTheWalk()) return 0;
    return g_savedNanosleep(request, remain);
}

// A confirmation that comes while the restart's recovery still walks the log: the sale a stop left
// answered with its reversal on record was settled before the module served anything, so the
// confirmation finds it undone and nothing goes to the host.
TEST_P(UnwrittenUndoRoad, AConfirmationWhileTheRecoveryWalksFindsTheSaleUndone)
{
    std::string nsu, mmdd;
    ASSERT_NO_FATAL_FAILURE(NotConfirmedUnwritten(&nsu, &mmdd));
    ASSERT_NO_FATAL_FAILURE(RecordsAfter(nsu, mmdd, kLogRecoveryBatch + 10));
    Restart();
    g_testThread = pthread_self();
    g_walkPaused = g_walkMayGo = false;
    g_savedPoll = nv_sys.poll;
    g_savedNanosleep = nv_sys.nanosleep;
    nv_sys.poll = PausingPoll;
    nv_sys.nanosleep = PausingNanosleep;
    TrataLeTodoLog();
    {
        std::unique_lock<std::mutex> lock(g_pauseMutex);
        g_pauseChanged.wait(lock, [] { return g_walkPaused; });
    }
    g_frames.clear();
    Send(Confirmation(128, mmdd, nsu));
    const size_t confirmations = Count("0202");
    const uint8_t stateMeanwhile = Record(nsu, mmdd).state;
    {
        std::lock_guard<std::mutex> lock(g_pauseMutex);
        g_walkMayGo = true;
    }
    g_pauseChanged.notify_all();
    JoinLogRecovery();
    nv_sys.poll = g_savedPoll;
    nv_sys.nanosleep = g_savedNanosleep;
    EXPECT_EQ(confirmations, 0u) << "a reversed sale confirmed to the host";
    EXPECT_EQ(stateMeanwhile, kLogStateUndone) << "settled before the module served the confirmation";
    EXPECT_EQ(Record(nsu, mmdd).state, kLogStateUndone);
    EXPECT_EQ(ReversalRecordsOf(nsu, mmdd), 1);
}

// ----- offline and advice transactions --------------------------------------------------------------

const char kTransmissionDir[] = "tmp/corvanet/transmissao/EMP00001/";
const std::string kDecisionApproved = "DPCHIP:01022" "9F26081122334455667788;04003" "0AB";
const std::string kDecisionDeclined = "DPCHIP:01022" "9F26081122334455667788;04003" "1AB";

std::string OfflineFile(const std::string& nsu, const char* extension = "atx")
{
    return std::string(kTransmissionDir) + "off-" + nsu + "." + extension;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(OfflineFiles, NamesAndPaths)
{
    struct Case {
        const char* name;
        int result;
    } const cases[] = {{"off-123456.atx", 0}, {"off-12345.atx", -1}, {"off-1234567.atx", -1}, {"of-1234567.atx", -2},
                       {"off-12a456.atx", -4}, {"off-123456.tx", -1}};
    for (const Case& c : cases) {
        char nsu[7];
        EXPECT_EQ(ParseOfflineFileName(c.name, nsu), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_STREQ(nsu, "123456");
        }
    }
    char path[256];
    ASSERT_TRUE(BuildOfflineFilePath(path, sizeof path, "EMP00001", "000042", "atx"));
    EXPECT_STREQ(path, "/tarvo/./tmp/corvanet/transmissao/EMP00001/off-000042.atx");
    ASSERT_TRUE(BuildOfflineFilePath(path, sizeof path, "EMP00001", nullptr, "tx"));
    EXPECT_STREQ(path, "/tarvo/./tmp/corvanet/transmissao/EMP00001/*.tx");
    // Outside values never make a path.
    EXPECT_FALSE(BuildOfflineFilePath(path, sizeof path, "../EMP01", "000042", "atx"));
    EXPECT_FALSE(BuildOfflineFilePath(path, sizeof path, "EMP00001", "../../x", "atx"));
}

// The road with the module's offline store, sender and hooks, an AID entry with an offline
// limit of 9999,00 and the record key's bootstrap file in place.
class OfflineRoad : public ReversalRoad {
protected:
    void SetUp() override
    {
        ReversalRoad::SetUp();
        BeginOfflineRoad();
    }
    void TearDown() override
    {
        SetConfirmationHooks(nullptr);
        SetCancellationHooks(nullptr);
        ReversalRoad::TearDown();
        ResetOfflineForTest();
        ForgetRecordKeyForTest();
    }
    std::string Tables() const override { return CreditTables(OfflineAid()); }
    static CompanyTableEntry& Entry()
    {
        int32_t index = -1;
        FindEstablishment("EMP00001", &index);
        return Establishments().entries[index];
    }
    static PendingOfflineEntry* Pending(const std::string& nsu)
    {
        for (PendingOfflineEntry* e = Entry().pendingOffline ? Entry().pendingOffline->head : nullptr; e; e = e->next)
            if (nsu == e->nsu) return e;
        return nullptr;
    }
    // A chip sale the card decided ('0' approved offline, '1' declined): the reply out, the NSU
    // of its record back.
    std::string ChipDecision(const std::string& dpchip, std::vector<uint8_t>* reply = nullptr)
    {
        g_sent.clear();
        g_frames.clear();
        Send(Request(1, 48, {"12345", kTrack, "00", "0", "", dpchip}));
        EXPECT_EQ(g_sent.size(), 1u);
        if (g_sent.empty()) return "";
        if (reply) *reply = g_sent[0];
        const std::string z = ItemText(g_sent[0], 'Z');
        if (z.size() >= 10) return z.substr(4, 6);
        const SentFrame* f = Frame("0220");
        return f ? f->routing.substr(2) : "";
    }
    // An advice whose answer never came: back in state 35, its entry ready.
    std::string UnansweredAdvice()
    {
        const std::string nsu = ChipDecision(kDecisionDeclined);
        TimeOut();
        return nsu;
    }
    static void TimeOut()
    {
        ModuleMutexHold hold;
        ScanTimeoutTable(NowSeconds() + 3600);
    }
    // One pass of "trn offline", its interval over.
    static void OfflinePass()
    {
        g_clock += kOfflineDefaultIntervalSeconds + 1;
        EnviaTrnOffLine();
    }
    static std::string Today()
    {
        char today[5];
        FormatTodayMmdd(today);
        return today;
    }
};

// A chip pre-authorisation the card decides keeps the code it is logged with (16, swiped) as its
// original code, and every advice of it carries the pre-authorisation's mark in bit 61: the one
// approved offline (sent at its confirmation, from the stored record), the one the card declined
// as the road sends it at once (built from the records in preparation, logged under 0x82), and
// that same advice sent again by the offline pass when its first send got no answer. A sale's
// advice carries no mark.
TEST_F(OfflineRoad, AChipPreAuthorisationsAdvicesCarryThePreAuthorisationMark)
{
    const std::vector<std::string> preAuthorisation = {"0", kTrack, "", "10000", "", ""};
    const std::vector<std::string> sale = {"12345", kTrack, "00", "0", ""};
    const struct Case {
        const char* what;
        uint8_t code;
        const std::vector<std::string>& fields;
        const std::string& decision;
        const char* terminal;
        bool sentAgain;
        int original;
        const char* field61;
    } cases[] = {
        // Sent again first: the offline pass sends every unanswered advice.
        {"declined by the card, sent again", 18, preAuthorisation, kDecisionDeclined, "TERM0003", true, 16, "00000040008"},
        {"declined by the card, its first send", 18, preAuthorisation, kDecisionDeclined, "TERM0001", false, 16, "00000040008"},
        {"approved offline", 18, preAuthorisation, kDecisionApproved, "TERM0002", false, 16, "00000040008"},
        // A sale's advice stays unmarked.
        {"a sale declined by the card", 48, sale, kDecisionDeclined, "TERM0004", false, 48, "00000000008"},
    };
    Entry().tables.terminal[50] = '1';  // pre-authorisations allowed
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_sent.clear();
        g_frames.clear();
        std::vector<std::string> fields = c.fields;
        fields.push_back(c.decision);
        Send(Request(1, c.code, fields, c.terminal));
        ASSERT_EQ(g_sent.size(), 1u);
        std::string nsu;
        const std::string z = ItemText(g_sent[0], 'Z');
        if (z.size() >= 10) {
            nsu = z.substr(4, 6);
            EXPECT_TRUE(g_frames.empty()) << "an offline approval is sent by the confirmation";
            Send(Confirmation(128, Today(), nsu, c.terminal));
        }
        ASSERT_EQ(Count("0220"), 1u) << ItemText(g_sent[0], 'D');
        if (nsu.empty()) nsu = Frame("0220")->routing.substr(2);
        if (c.sentAgain) {
            TimeOut();
            g_frames.clear();
            OfflinePass();
            ASSERT_EQ(Count("0220"), 1u) << "the offline pass sends the unanswered advice again";
        }
        const SentFrame advice = *Frame("0220");
        EXPECT_EQ(advice.routing, "00" + nsu);
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), Today().c_str()), 0);
        EXPECT_EQ(int(complement[268]), c.original);
        EXPECT_EQ(Parsed(advice).fields.at(61), c.field61);
    }
}

TEST_F(OfflineRoad, AnOfflineApprovalIsStoredAndItsConfirmationSendsTheAdvice)
{
    std::vector<uint8_t> reply;
    const std::string nsu = ChipDecision(kDecisionApproved, &reply);
    ASSERT_EQ(nsu.size(), 6u) << ItemText(reply, 'D');
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(ItemText(reply, 'D'), "Transacao aceita");
    EXPECT_TRUE(g_frames.empty()) << "an offline approval is sent by the confirmation";
    EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineStored);
    // The transmission file holds the enciphered record, owner-only; the entry is held.
    struct stat st;
    ASSERT_EQ(stat(OfflineFile(nsu).c_str(), &st), 0);
    EXPECT_EQ(size_t(st.st_size), kOfflineRecordSize);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fwtest::ReadFile(OfflineFile(nsu)).find("4111111111111111"), std::string::npos) << "stored in the clear";
    ASSERT_NE(Pending(nsu), nullptr);
    EXPECT_EQ(Pending(nsu)->held, 1);

    Send(Confirmation(128, Today(), nsu));
    ASSERT_EQ(Count("0220"), 1u);
    const SentFrame advice = *Frame("0220");
    EXPECT_EQ(advice.routing, "00" + nsu);
    const hostsim::IsoMessage m = Parsed(advice);
    EXPECT_EQ(m.fields.at(3), "003000");
    EXPECT_EQ(m.fields.at(4), "000000012345");
    EXPECT_EQ(m.fields.at(11), nsu);
    EXPECT_EQ(m.fields.at(38), nsu);
    EXPECT_EQ(m.fields.at(39), "00");
    EXPECT_EQ(m.fields.at(35).substr(0, 17), "4111111111111111=");
    EXPECT_NE(m.fields.at(55).find("9F2608"), std::string::npos);
    EXPECT_EQ(m.fields.at(48).substr(0, 6), "CO0457");
    EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineSent);

    // The host's answer removes entry and file.
    Answer(advice, "0220 approve");
    EXPECT_EQ(Pending(nsu), nullptr);
    EXPECT_FALSE(FileExists(OfflineFile(nsu)));
}

// An offline approval the terminal does not confirm is never sent: its record is marked not
// confirmed (34), its waiting entry and transmission file go, and the offline pass sends nothing;
// the non-confirmation of a pending transaction does the same.
TEST_F(OfflineRoad, ANonConfirmedOfflineApprovalIsNeverSent)
{
    for (const uint8_t type : {uint8_t(129), uint8_t(135)}) {
        SCOPED_TRACE(int(type));
        const std::string nsu = ChipDecision(kDecisionApproved);
        ASSERT_EQ(nsu.size(), 6u);
        ASSERT_NE(Pending(nsu), nullptr);
        g_frames.clear();
        g_sent.clear();
        Send(Confirmation(type, Today(), nsu));
        EXPECT_TRUE(g_sent.empty());
        EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineNotConfirmed);
        EXPECT_EQ(Pending(nsu), nullptr);
        EXPECT_FALSE(FileExists(OfflineFile(nsu)));
        EXPECT_TRUE(g_reversals.empty());
        OfflinePass();
        EXPECT_TRUE(g_frames.empty());
    }
}

// The cancellation of an offline sale that is still stored sends the sale first, through the
// offline sender's own send.
TEST_F(OfflineRoad, ACancellationSendsTheStoredSaleFirst)
{
    const std::string nsu = ChipDecision(kDecisionApproved);
    ASSERT_EQ(nsu.size(), 6u);
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), Today().c_str()), 0);
    EXPECT_EQ(Cancellations().sendOfflineNow(&Entry(), main, complement), 1);
    ASSERT_EQ(Count("0220"), 1u);
    EXPECT_EQ(Frame("0220")->routing, "00" + nsu);
}

// A store whose file cannot be made refuses the sale: nothing approved that could not be sent.
int g_offlineFd = -1;
bool g_failOpen = false;
int OpenOffline(const char* path, int flags, mode_t mode)
{
    const bool offline = std::strstr(path, "/off-") != nullptr;
    if (offline && g_failOpen) {
        errno = ENOSPC;
        return -1;
    }
    const int fd = open(path, flags, mode);
    if (offline) g_offlineFd = fd;
    return fd;
}
int CloseOffline(int fd)
{
    if (fd == g_offlineFd) g_offlineFd = -1;  // the number goes to the next file opened
    return close(fd);
}
// The disk fills half way through the file's write.
bool g_halfWritten = false;
ssize_t HalfPwrite(int fd, const void* data, size_t n, off_t at)
{
    if (fd != g_offlineFd) return pwrite(fd, data, n, at);
    if (g_halfWritten) {
        errno = ENOSPC;
        return -1;
    }
    g_halfWritten = true;
    return pwrite(fd, data, n / 2, at);
}
ssize_t HalfWrite(int fd, const void* data, size_t n)
{
    if (fd != g_offlineFd) return write(fd, data, n);
    if (g_halfWritten) {
        errno = ENOSPC;
        return -1;
    }
    g_halfWritten = true;
    return write(fd, data, n / 2);
}

TEST_F(OfflineRoad, AStoreThatCannotBeWrittenRefusesTheSale)
{
    for (const bool failOpen : {true, false}) {
        SCOPED_TRACE(failOpen ? "open fails" : "the disk fills half way");
        g_failOpen = failOpen;
        g_offlineFd = -1;
        g_halfWritten = false;
        nv_sys.open = OpenOffline;
        nv_sys.close = CloseOffline;
        nv_sys.pwrite = HalfPwrite;
        nv_sys.write = HalfWrite;
        std::vector<uint8_t> reply;
        ChipDecision(kDecisionApproved, &reply);
        NV_SyscallReset();
        nv_sys.clock_gettime = TestRealtime;
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[2], 255);
        EXPECT_EQ(ItemText(reply, 'D').substr(0, 32), kTextCallIssuer);
        EXPECT_EQ(ItemText(reply, 'H').substr(0, 2), "FF");
    }
    // The refusals carry no NSU: the reports name them.
    const std::string report = "Erro gravacao offline E:EMP00001 N:";
    std::vector<std::string> reported;
    for (const std::string& text : AuditTexts())
        if (text.find(report) != std::string::npos) reported.push_back(text.substr(text.find(report) + report.size(), 6));
    ASSERT_EQ(reported.size(), 2u);
    for (const std::string& nsu : reported) {
        EXPECT_EQ(Record(nsu, Today()).state, kLogStateFailed) << nsu;
        EXPECT_FALSE(FileExists(OfflineFile(nsu))) << nsu;
        EXPECT_EQ(Pending(nsu), nullptr) << nsu;
    }
}

TEST_F(OfflineRoad, AnUnansweredAdviceIsSentByTheOfflinePassesUntilTheRetryLimit)
{
    const std::string nsu = UnansweredAdvice();
    ASSERT_EQ(nsu.size(), 6u);
    EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineToSend);
    ASSERT_NE(Pending(nsu), nullptr);
    EXPECT_EQ(Pending(nsu)->held, 0);
    // Limit 3 (Terminal "00"): three passes send it, the fourth pick removes it unsent.
    struct Step {
        size_t sent;
        bool kept;
    } const steps[] = {{1, true}, {2, true}, {3, true}, {3, false}};
    g_frames.clear();
    int pass = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("pass " + std::to_string(++pass));
        OfflinePass();
        EXPECT_EQ(Count("0220"), step.sent);
        EXPECT_EQ(FileExists(OfflineFile(nsu)), step.kept);
        EXPECT_EQ(Pending(nsu) != nullptr, step.kept);
        if (Count("0220") == step.sent && step.kept) {
            EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineSent);
            const hostsim::IsoMessage m = Parsed(*Frame("0220"));
            EXPECT_EQ(m.fields.at(11), nsu);
            EXPECT_EQ(m.fields.at(39), "99");
            TimeOut();
        }
    }
    EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineToSend) << "the log record keeps its state";
    // Within the interval the pass does nothing.
    const std::string again = UnansweredAdvice();
    g_frames.clear();
    OfflinePass();
    ASSERT_EQ(Count("0220"), 1u);
    TimeOut();
    g_clock += 60;
    EnviaTrnOffLine();
    EXPECT_EQ(Count("0220"), 1u);
}

TEST_F(OfflineRoad, TheDirectoryLoadKeepsOnlyWellNamedFilesAndLoadsWaitingRecordsReady)
{
    const std::string waiting = UnansweredAdvice();                  // state 35
    const std::string stored = ChipDecision(kDecisionApproved);      // state 33
    ASSERT_EQ(Record(stored, Today()).state, kLogStateOfflineStored);
    // A file delivered as ".tx" is taken under its "atx" name.
    ASSERT_EQ(rename(OfflineFile(waiting).c_str(), OfflineFile(waiting, "tx").c_str()), 0);
    struct Case {
        std::string name;
        std::string content;
        bool kept;
    } const cases[] = {
        {"off-12345.atx", "x", false},     // five digits
        {"off-1234567.atx", "x", false},   // seven
        {"of-1234567.atx", "x", false},    // not "off-"
        {"off-12345a.atx", "x", false},    // a letter
        {"off-000007.atx", "", false},     // empty
        {"off-000008.dat", "x", true},     // not a transmission file
    };
    for (const Case& c : cases) fwtest::WriteFile(kTransmissionDir + c.name, c.content);
    {
        ModuleMutexHold hold;
        LoadPendingOfflineList(Entry());
    }
    for (const Case& c : cases) EXPECT_EQ(FileExists(kTransmissionDir + c.name), c.kept) << c.name;
    EXPECT_TRUE(FileExists(OfflineFile(waiting)));
    EXPECT_FALSE(FileExists(OfflineFile(waiting, "tx")));
    ASSERT_NE(Entry().pendingOffline, nullptr);
    EXPECT_EQ(Entry().pendingOffline->count, 2);
    EXPECT_EQ(Entry().pendingOffline->files, 2);
    ASSERT_NE(Pending(waiting), nullptr);
    EXPECT_EQ(Pending(waiting)->held, 0) << "state 35 loads ready";
    ASSERT_NE(Pending(stored), nullptr);
    EXPECT_EQ(Pending(stored)->held, 1);
    g_frames.clear();
    OfflinePass();
    EXPECT_EQ(Count("0220"), 1u);
    EXPECT_EQ(Frame("0220")->routing, "00" + waiting);

    // A list of 50 entries takes no more from the disk; the files are still counted.
    for (int i = 0; i < 60; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "off-9%05d.atx", i);
        fwtest::WriteFile(kTransmissionDir + std::string(name), "x");
    }
    {
        ModuleMutexHold hold;
        LoadPendingOfflineList(Entry());
    }
    EXPECT_EQ(Entry().pendingOffline->count, kOfflineLoadLimit);
    EXPECT_EQ(Entry().pendingOffline->files, 62);
}

// The Terminal record's retry limit (offset 154) and interval in minutes (offset 156).
TEST_F(OfflineRoad, TheTerminalRecordSetsTheRetryLimitAndTheInterval)
{
    const std::string nsu = UnansweredAdvice();
    std::memcpy(Entry().tables.terminal + 154, "0105", 4);
    g_frames.clear();
    // Limit 1: the second pick removes it; 5 minutes between passes, counted from the last pass.
    struct Step {
        int64_t at;  // seconds after the first pass
        size_t sent;
        bool kept;
    } const steps[] = {{0, 1, true}, {299, 1, true}, {301, 1, false}};
    const int64_t first = g_clock + kOfflineDefaultIntervalSeconds + 1;
    for (const Step& step : steps) {
        SCOPED_TRACE("at +" + std::to_string(step.at));
        g_clock = first + step.at;
        EnviaTrnOffLine();
        EXPECT_EQ(Count("0220"), step.sent);
        EXPECT_EQ(Pending(nsu) != nullptr, step.kept);
        TimeOut();
    }
}

TEST_F(OfflineRoad, AnEntryWithoutItsRecordLeavesAndOneThatDoesNotDecipherIsHeld)
{
    const std::string nsu = UnansweredAdvice();
    // An entry whose record is not in the log: it goes, with its file.
    char ghost[16];
    std::snprintf(ghost, sizeof ghost, "%06d", (std::atoi(nsu.c_str()) + 50) % 1000000);
    {
        ModuleMutexHold hold;
        const uint8_t data[16] = {1, 2, 3};
        ASSERT_EQ(StoreOfflineTransaction(Entry().pendingOffline, "EMP00001", ghost, data, sizeof data), 0);
        ReturnToPendingOffline("EMP00001", ghost);
        // The ghost is picked first.
        PendingOfflineList* list = Entry().pendingOffline;
        PendingOfflineEntry* last = list->tail;
        PendingOfflineEntry* first = list->head;
        ASSERT_NE(last, first);
        list->head = last;
        last->next = first;
        first->next = nullptr;
        list->tail = first;
    }
    g_frames.clear();
    OfflinePass();
    EXPECT_EQ(Count("0220"), 0u) << "the pass of the establishment ends there";
    EXPECT_EQ(Pending(ghost), nullptr);
    EXPECT_FALSE(FileExists(OfflineFile(ghost)));
    EXPECT_TRUE(Holds(AuditTexts(), std::string("off-line nao encontrada na log E:EMP00001 N:") + ghost));

    // Without the record key the stored record cannot be deciphered: held, never sent.
    ASSERT_EQ(unlink(kRecordKeySecretFile), 0);
    ForgetRecordKeyForTest();
    OfflinePass();
    EXPECT_EQ(Count("0220"), 0u);
    ASSERT_NE(Pending(nsu), nullptr);
    EXPECT_EQ(Pending(nsu)->held, 1);
    EXPECT_TRUE(FileExists(OfflineFile(nsu)));
    EXPECT_TRUE(Holds(AuditTexts(), "Erro decifra offline E:EMP00001 N:" + nsu));
}

// A log that cannot be read or rewritten during a pass is no sign that the transaction is gone:
// its entry goes back to the list untried, and the next pass sends it.
ssize_t FailingPread(int, void*, size_t, off_t)
{
    errno = EIO;
    return -1;
}
ssize_t FailingPwrite(int, const void*, size_t, off_t)
{
    errno = EIO;
    return -1;
}
ssize_t FailingWrite(int, const void*, size_t)
{
    errno = EIO;
    return -1;
}

TEST_F(OfflineRoad, ALogFailureDuringAPassLeavesTheEntryForTheNextPass)
{
    struct Case {
        const char* what;
        void (*fail)();
        bool behindTheOthers;  // the entry moves behind a second one waiting
    } const cases[] = {
        {"the record cannot be read", [] { nv_sys.pread = FailingPread; }, true},
        {"the record cannot be rewritten",
         [] {
             nv_sys.pwrite = FailingPwrite;
             nv_sys.write = FailingWrite;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string nsu = UnansweredAdvice();
        const std::string other = c.behindTheOthers ? UnansweredAdvice() : "";
        ASSERT_NE(Pending(nsu), nullptr);
        ASSERT_EQ(Entry().pendingOffline->head, Pending(nsu));
        const int32_t sends = Pending(nsu)->sendCount;
        g_frames.clear();
        c.fail();
        OfflinePass();
        NV_SyscallReset();
        nv_sys.clock_gettime = TestRealtime;
        EXPECT_EQ(Count("0220"), 0u);
        ASSERT_NE(Pending(nsu), nullptr);
        EXPECT_TRUE(FileExists(OfflineFile(nsu)));
        EXPECT_EQ(Pending(nsu)->held, 0) << "ready again";
        EXPECT_EQ(Pending(nsu)->sendCount, sends) << "nothing was sent: no try used";
        EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineToSend);
        if (c.behindTheOthers) {
            EXPECT_EQ(Entry().pendingOffline->tail, Pending(nsu));
        }

        // The next pass sends it (last, when another was waiting).
        OfflinePass();
        ASSERT_EQ(Count("0220"), c.behindTheOthers ? 2u : 1u);
        EXPECT_EQ(Frame("0220")->routing, "00" + nsu);
        EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineSent);
        // Out of the way of the next case.
        TimeOut();
        ModuleMutexHold hold;
        for (const std::string& n : {nsu, other})
            if (!n.empty()) TakeOfflineEntry(Entry().pendingOffline, "EMP00001", n.c_str(), 1);
    }
}

// The terminal confirms an offline sale while the log cannot be rewritten: the advice does not
// leave and the record still says it waits for the confirmation (33); the next pass sends it.
TEST_F(OfflineRoad, AConfirmedSaleWhoseSendFailedIsSentByTheNextPass)
{
    const std::string nsu = ChipDecision(kDecisionApproved);
    ASSERT_EQ(nsu.size(), 6u);
    g_frames.clear();
    nv_sys.pwrite = FailingPwrite;
    nv_sys.write = FailingWrite;
    Send(Confirmation(128, Today(), nsu));
    NV_SyscallReset();
    nv_sys.clock_gettime = TestRealtime;
    EXPECT_EQ(Count("0220"), 0u);
    EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineStored);
    ASSERT_NE(Pending(nsu), nullptr);
    EXPECT_EQ(Pending(nsu)->held, 0) << "ready for the pass";

    OfflinePass();
    ASSERT_EQ(Count("0220"), 1u);
    EXPECT_EQ(Frame("0220")->routing, "00" + nsu);
    EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineSent);
}

// The offline road of a voucher card (code 32 with a voucher issuer).
class VoucherOfflineRoad : public OfflineRoad {
protected:
    std::string Tables() const override { return CreditTables(OfflineAid(), true); }
};

// An offline voucher without the terminal's echo that repeats the terminal's last transaction - a
// chip voucher of this module the host timed out ("73"), the same card and amount, the NID one
// further - takes that answer's host NSU as its authorisation; any difference leaves it empty.
TEST_F(VoucherOfflineRoad, AnOfflineVoucherRepeatingATimedOutChipVoucherTakesItsHostNsu)
{
    const std::string chipRead = "DPCHIP:01022" "9F26081122334455667788;03002" "03";
    struct Case {
        const char* what;
        const char* amount;  // of the offline sale (the timed-out one: 2000)
        uint8_t nid;         // of the offline sale (the timed-out one: 1)
        const char* echo;    // a field of the offline sale, "" none
        const char* answer;  // the host's answer to the chip voucher
        bool takesHostNsu;
    } const cases[] = {
        {"repeated", "2000", 2, "", "0200 decline 73 set=127:000765432", true},
        {"other amount", "2001", 2, "", "0200 decline 73 set=127:000765432", false},
        {"same NID", "2000", 1, "", "0200 decline 73 set=127:000765432", false},
        {"answered 51", "2000", 2, "", "0200 decline 51 set=127:000765432", false},
        {"with its echo", "2000", 2, "ECHO:4321", "0200 decline 73 set=127:000765432", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_frames.clear();
        g_sent.clear();
        Send(Request(1, 32, {"2000", kDebitTrack, "", "", chipRead}));
        const SentFrame* sale = Frame("0200");
        ASSERT_NE(sale, nullptr) << (g_sent.empty() ? std::string("no reply") : ItemText(g_sent.back(), 'D'));
        EXPECT_EQ(Parsed(*sale).fields.at(3), "183000");
        const std::string saleNsu = sale->routing.substr(2);
        Answer(*sale, c.answer);
        const TransactionLogRecord timedOut = Record(saleNsu, Today());
        const std::string hostNsu(timedOut.hostNsu, strnlen(timedOut.hostNsu, sizeof timedOut.hostNsu));
        ASSERT_FALSE(hostNsu.empty());
        ASSERT_EQ(std::string(timedOut.entryMode, 3), "051");

        g_sent.clear();
        std::vector<std::string> fields = {c.amount, kDebitTrack, "", "", chipRead + ";04003" "0AB"};
        if (c.echo[0]) fields.push_back(c.echo);
        std::vector<uint8_t> offline = Request(1, 32, fields);
        offline[15] = c.nid;
        Send(offline);
        ASSERT_EQ(g_sent.size(), 1u);
        ASSERT_EQ(g_sent[0][2], 0) << ItemText(g_sent[0], 'D');
        const std::string nsu = ItemText(g_sent[0], 'Z').substr(4, 6);
        const TransactionLogRecord r = Record(nsu, Today());
        EXPECT_EQ(r.code, kLogCodeOfflineApproved);
        EXPECT_EQ(std::string(r.processingCode, 6), "183000");
        const std::string authorisation(r.authorisation, strnlen(r.authorisation, sizeof r.authorisation));
        EXPECT_EQ(authorisation, c.takesHostNsu ? hostNsu : std::string(c.echo[0] ? c.echo + 5 : ""));
        // The next case starts from a terminal whose last transaction is not this one.
        Send(Confirmation(129, Today(), nsu));
    }
    // A terminal without a transaction in the log: audited, no authorisation.
    g_sent.clear();
    Send(Request(1, 32, {"2000", kDebitTrack, "", "", chipRead + ";04003" "0AB"}, "TERM0009"));
    ASSERT_EQ(g_sent.size(), 1u);
    ASSERT_EQ(g_sent[0][2], 0) << ItemText(g_sent[0], 'D');
    EXPECT_TRUE(Holds(AuditTexts(), "Trn nao existe [Off/Voucher]"));
    const TransactionLogRecord r = Record(ItemText(g_sent[0], 'Z').substr(4, 6), Today());
    EXPECT_EQ(r.authorisation[0], '\0');
}

// ----- the offline sender of each module build ----------------------------------------------------

class OfflineBuilds : public OfflineRoad, public ::testing::WithParamInterface<bool> {
protected:
    const ModuleTraits& Traits() const override { return GetParam() ? CorvanetL0502Traits() : CorvanetL0503Traits(); }
    static bool L0502() { return GetParam(); }
    // An offline sale confirmed, sent by its confirmation and left unanswered: back in state 35,
    // its entry ready for the sender.
    std::string WaitingSale()
    {
        const std::string nsu = ChipDecision(kDecisionApproved);
        EXPECT_EQ(nsu.size(), 6u);
        Send(Confirmation(128, Today(), nsu));
        EXPECT_NE(Frame("0220"), nullptr) << "the confirmation sends the stored sale";
        TimeOut();
        EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineToSend);
        EXPECT_TRUE(Pending(nsu) && Pending(nsu)->held == 0);
        return nsu;
    }
    // One byte of the NSU's main log record rewritten.
    void Rewrite(const std::string& nsu, size_t offset, uint8_t value)
    {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), Today().c_str()), 0);
        main[offset] = value;
        ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, nsu.c_str(), Today().c_str()), 0);
    }
};

INSTANTIATE_TEST_SUITE_P(Build, OfflineBuilds, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "L0502" : "L0503"; });

// A record already in state 36 ('$') is passed over; the send's timeout entry has kind 0x83 in the
// layout-L0502 build whatever the logged code, the logged code in the layout-L0503 build.
TEST_P(OfflineBuilds, ASentRecordIsSkippedAndTheTimeoutKindIsTheBuilds)
{
    const std::string sent = WaitingSale();
    const std::string waiting = WaitingSale();
    Rewrite(sent, kLogOffsetState, kLogStateOfflineSent);
    Rewrite(waiting, kLogOffsetCode, kLogCodeCardDeclinedAdvice);
    g_frames.clear();
    OfflinePass();
    ASSERT_EQ(Count("0220"), 1u);
    EXPECT_EQ(Frame("0220")->routing, "00" + waiting);
    EXPECT_EQ(Record(sent, Today()).state, kLogStateOfflineSent);
    EXPECT_EQ(Record(waiting, Today()).state, kLogStateOfflineSent);
    ASSERT_EQ(Timeouts().count, 1);
    EXPECT_STREQ(Timeouts().entries[0].nsu, waiting.c_str());
    EXPECT_EQ(Timeouts().entries[0].exchangeCode, L0502() ? kLogCodeOfflineApproved : kLogCodeCardDeclinedAdvice);
    // Unanswered, it goes back to the sender in both builds.
    TimeOut();
    EXPECT_EQ(Record(waiting, Today()).state, kLogStateOfflineToSend);
    ASSERT_NE(Pending(waiting), nullptr);
    EXPECT_EQ(Pending(waiting)->held, 0);
}

// A full timeout table: the record goes back to state 35 ('#', not 33, which nothing would send
// again), its entry ready without a try used, and the next pass sends it.
TEST_P(OfflineBuilds, ASendThatFindsTheTimeoutTableFullGoesBackToTheSender)
{
    const std::string nsu = WaitingSale();
    Timeouts().count = kTimeoutTableSize;
    g_frames.clear();
    OfflinePass();
    EXPECT_EQ(Count("0220"), 0u);
    EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineToSend);
    ASSERT_NE(Pending(nsu), nullptr);
    EXPECT_EQ(Pending(nsu)->held, 0);
    EXPECT_EQ(Pending(nsu)->sendCount, 0) << "a send that did not happen uses no try";
    EXPECT_TRUE(Holds(AuditTexts(), "Erro insere timeout offline E:EMP00001 N:" + nsu));
    Timeouts().count = 0;
    OfflinePass();
    EXPECT_EQ(Count("0220"), 1u);
    EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineSent);
}

// Retry limit "00" (3): three passes send, the fourth pick removes the entry with its file. The
// removal ends the establishment's pass in the layout-L0502 build; the layout-L0503 pass goes on
// with the next entry.
TEST_P(OfflineBuilds, AnEntryPastTheRetryLimitLeaves)
{
    const std::string nsu = WaitingSale();
    g_frames.clear();
    for (int pass = 1; pass <= 4; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        ::testing::internal::CaptureStdout();
        OfflinePass();
        // The console shows the removal without the trace switch.
        const bool printed =
            ::testing::internal::GetCapturedStdout().find("retirada offline do envio - retry\n") != std::string::npos;
        EXPECT_EQ(printed, pass == 4);
        EXPECT_EQ(Count("0220"), size_t(pass < 4 ? pass : 3));
        EXPECT_EQ(Pending(nsu) != nullptr, pass < 4);
        EXPECT_EQ(FileExists(OfflineFile(nsu)), pass < 4);
        TimeOut();
    }
    EXPECT_TRUE(Holds(AuditTexts(), "retirada offline do envio -  E:EMP00001 N:" + nsu));
    EXPECT_EQ(Record(nsu, Today()).state, kLogStateOfflineToSend) << "the log record keeps its state";

    const std::string first = WaitingSale();
    const std::string second = WaitingSale();
    Pending(first)->sendCount = 3;
    g_frames.clear();
    OfflinePass();
    EXPECT_EQ(Pending(first), nullptr);
    EXPECT_EQ(Count("0220"), L0502() ? 0u : 1u);
    if (L0502()) OfflinePass();
    ASSERT_EQ(Count("0220"), 1u);
    EXPECT_EQ(Frame("0220")->routing, "00" + second);
}

// The interval: the layout-L0503 build counts it from the establishment's last pass; the
// layout-L0502 build from its first pending store, so once it has passed every pass serves the
// establishment again.
TEST_P(OfflineBuilds, TheIntervalOfEachBuild)
{
    const std::string nsu = WaitingSale();
    g_frames.clear();
    struct Step {
        int64_t advance;  // seconds since the step before (the first: since the store)
        size_t l0502, l0503;  // sends so far
    } const steps[] = {{60, 0, 1}, {3600, 1, 2}, {60, 2, 2}, {60, 3, 2}};
    for (const Step& step : steps) {
        SCOPED_TRACE("+" + std::to_string(step.advance));
        g_clock += step.advance;
        EnviaTrnOffLine();
        EXPECT_EQ(Count("0220"), L0502() ? step.l0502 : step.l0503);
        TimeOut();
        ASSERT_NE(Pending(nsu), nullptr);
        Pending(nsu)->sendCount = 0;
    }
}

// The pass gives the module mutex up for its pause: a request is served before the next send,
// and an establishment closed meanwhile ends its pass.
TEST_P(OfflineBuilds, ARequestInAPauseIsServedBeforeTheNextSend)
{
    static std::mutex lock;
    static std::condition_variable changed;
    static std::vector<std::string> events;
    static bool resumed = false;
    RoutingHooks hooks = {};
    hooks.sendHost = [](uint8_t, const char*, const void*, size_t) {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back("send");
        changed.notify_all();
    };
    // The pause lasts until the test has had its turn (or, were the mutex still held, until the
    // wait gives up: the request then comes after the second send).
    SetOfflinePauseHookForTest([] {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::seconds(20), [] { return resumed; });
    });
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed in the pause" : "request in the pause");
        SetRoutingHooks(nullptr);
        RoutingHooks capture = {};
        capture.sendHost = CaptureSend;
        SetRoutingHooks(&capture);
        WaitingSale();
        WaitingSale();
        events.clear();
        resumed = false;
        SetRoutingHooks(&hooks);
        g_clock += kOfflineDefaultIntervalSeconds + 1;
        std::thread pass(EnviaTrnOffLine);
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait_for(hold, std::chrono::seconds(30), [] { return !events.empty(); });
        }
        g_sent.clear();
        if (close) {
            ModuleMutexHold hold;
            Entry().state = kEstabClosed;
        } else {
            Send(Request(1, 48, {"GAREST:1"}, "TERM0002"));
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!close) events.push_back(g_sent.empty() ? "no reply" : "reply");
            resumed = true;
            changed.notify_all();
        }
        pass.join();
        const std::vector<std::string> expected =
            close ? std::vector<std::string>{"send"} : std::vector<std::string>{"send", "reply", "send"};
        EXPECT_EQ(events, expected);
        Entry().state = kEstabOpen;
        TimeOut();
    }
}

}  // namespace
