// A terminal's word on an approved transaction: confirmation, non-confirmation, the pending
// transaction's resend and reversal, and the undo of its latest transaction, over a real log and
// the captured host link.
#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host_sim.h"

#include "bank_link_fixture.h"
#include "bank_sale_maker.h"
#include "crash_point.h"
#include "crash_points.h"
#include "exchange_expiry.h"
#include "host_load.h"
#include "kept_requests.h"
#include "timeout_table.h"
#include "undo.h"
#include "nbibllog.h"
#include "nv_result.h"
#include "nv_syscall.h"
#include "owed_journal.h"
#include "core_sim.h"
#include "interpdv.h"
#include "ipc_cipher.h"
#include "libcomdrivers.h"
#include "mirror_log.h"
#include "nv_crypto.h"
#include "prodtarvo.h"
#include "record_cipher.h"

namespace {

using banktest::Request;
using banktest::SentHostMessages;
using banktest::SentReplies;

using Logged = banktest::LoggedTransaction;

// The sale a test makes and the state it is brought to. The sale is made through the module's own
// road (terminal request, host message, log, the host's answer), by a swiped card of 20.00; the
// states the road reaches by a further exchange are reached by it: finished by the terminal's
// confirmation, confirmation resent by a pending resend, reversed on request by a pending
// reversal, answer awaited by no answer. A response other than "00" is the host's refusal.
struct Sale {
    uint8_t state = kTrnApproved;
    uint8_t code = 32;  // other than 32: a cancellation's own record (written by hand, see Log)
    const char* processingCode = "002000";
    const char* response = "00";
    uint8_t keyByte = 7;
    const char* terminal = "TERM0001";
};

class Confirmations : public banktest::BankLinkTree {
protected:
    void SetUp() override
    {
        BankLinkTree::SetUp();
        WriteConfig("config/dravonel/EMP00001/TAB062BINS.ini", "[geral]\nNumeroBins=1\n[bins]\nitem_1=550000-559999CN010\n");
        WriteConfig("config/dravonel/EMP00001/TAB063PARAMS.ini",
                    "[geral]\nNumeroParams=1\n[params]\nitem_1=010CN0200003000Credito a vista\n");
        NV_InifileCacheClear();
        const int32_t index = Open();
        Bank().companies[index].state = kCompanyReady;
        ResetTimeoutTableForTest();
        SentHostMessages().clear();
    }
    void TearDown() override
    {
        SetUndoSearchedHookForTest(nullptr);
        BankLinkTree::TearDown();
    }

    Logged Log(const Sale& s, const char* originalNsu = nullptr, const char* originalDdmm = nullptr)
    {
        if (s.code != 32) {
            // A cancellation's own record, approved with its original not yet marked: the road
            // marks the original already at the host's approval (HostAnswers), so the marking by
            // the confirmation, and a cancellation whose original the log no longer holds, are
            // shown on a stored record.
            return banktest::LogTransaction(s.terminal, s.state, s.code, s.processingCode, [&](uint8_t* main) {
                main[kLogKeyByte] = s.keyByte;
                std::memcpy(main + kLogResponseCode, s.response, 2);
                std::memcpy(main + kLogBrandNsu, "AUT123", 6);
                std::memcpy(main + kLogAuthorisation, "000AUT123", 9);
                if (originalNsu) std::memcpy(main + kLogOriginalNsu, originalNsu, std::strlen(originalNsu));
                if (originalDdmm) std::memcpy(main + kLogOriginalDate, originalDdmm, 4);
            });
        }
        const bool refused = std::strcmp(s.response, "00") != 0;
        const banktest::SaleEnd end = s.state == kTrnSent ? banktest::SaleEnd::Awaited
                                      : refused           ? banktest::SaleEnd::Declined
                                                          : banktest::SaleEnd::Approved;
        ResetTimeoutTableForTest();
        const size_t sentBefore = SentHostMessages().size();
        banktest::MadeSale made;
        banktest::SaleOptions options;
        options.terminal = s.terminal;
        options.keyByte = s.keyByte;
        [&] { ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(banktest::SaleCard::Swiped, end, &made, options)); }();
        const Logged l{made.nsu, made.mmdd};
        if (end == banktest::SaleEnd::Approved) {
            EXPECT_EQ(made.main[kLogState], kTrnApproved);
            if (s.state == kTrnFinished) Tell(kPdvConfirmation, l);
            if (s.state == kTrnConfirmationResent) Tell(kPdvPendingResend, l);
            if (s.state == kTrnReversedOnRequest) Tell(kPdvPendingReversal, l);
            if (s.state != kTrnApproved) ResetTimeoutTableForTest();
        }
        EXPECT_EQ(StateOf(l), s.state) << "the road did not bring the sale to the state";
        if (std::strcmp(s.processingCode, "002000") != 0) {
            // A processing code no sale's road gives: the rule is about the stored record.
            uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
            EXPECT_EQ(read_log_record("EMP00001", main, complement, l.nsu.c_str(), l.mmdd.c_str()), 0);
            std::snprintf(reinterpret_cast<char*>(main + kLogProcessingCode), 7, "%s", s.processingCode);
            EXPECT_EQ(write_log_record("EMP00001", main, complement, l.nsu.c_str(), l.mmdd.c_str()), 0);
        }
        // Only what the test itself sends is looked at.
        SentHostMessages().resize(sentBefore);
        SentReplies().clear();
        return l;
    }
    static uint8_t StateOf(const Logged& l)
    {
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        EXPECT_EQ(read_log_record("EMP00001", main, complement, l.nsu.c_str(), l.mmdd.c_str()), 0);
        return main[kLogState];
    }
    static void SetState(const Logged& l, uint8_t state)
    {
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_EQ(read_log_record("EMP00001", main, complement, l.nsu.c_str(), l.mmdd.c_str()), 0);
        main[kLogState] = state;
        ASSERT_EQ(write_log_record("EMP00001", main, complement, l.nsu.c_str(), l.mmdd.c_str()), 0);
    }
    // A request of the message type about the logged transaction (log date and NSU first).
    void Tell(uint8_t type, const Logged& l, std::vector<std::string> more = {})
    {
        more.insert(more.begin(), l.mmdd + l.nsu);
        Handle(Request(more, type, 32));
    }
    static std::vector<uint8_t> UndoHeader(uint8_t keyByte, const char* terminal = "TERM0001")
    {
        std::vector<uint8_t> r = Request({}, kPdvUndo, 32);
        std::memcpy(&r[kReqTerminalId], terminal, 8);
        r[kReqKeyByte] = keyByte;
        return r;
    }
    // The next run's start-up, in this process: the program's own inicializa over the tree, with the
    // core's side of the POS queues up; the captured link takes what it sends to the host. What it
    // opened is closed again; the module's tables are the ones it made.
    void StartUpAgain()
    {
        static const char kKeyVariable[] = "TVK_DRV_RST";
        IpcCipherKeys keys = {};
        std::snprintf(keys.keyEnvName, sizeof keys.keyEnvName, "%s", kKeyVariable);
        NV_CryptoRandom(keys.keyMaterial, sizeof keys.keyMaterial);
        char text[512];
        ASSERT_EQ(FormatIpcCipherKeys(keys, text, sizeof text), 0);
        WriteConfig("etc/ipccipher.key", text);
        ASSERT_EQ(chmod("etc/ipccipher.key", 0600), 0);
        setenv(kKeyVariable, "00112233445566778899AABBCCDDEEFF", 1);
        coresim::CoreSim core;
        coresim::Config config;
        config.moduleId = kBankModuleId;
        std::string why;
        ASSERT_EQ(core.Start(config, &why), NV_SUCCESS) << why;
        // Nothing of the last run in memory: the module's areas, its mutex, the log's definition.
        ResetBankModuleForTest();
        NV_MutexDestroy(&Bank().mutex);
        Bank().mutex = nullptr;
        ResetTransactionLogForTest();
        SetTransactionLogScramblers(constants_);
        ResetProdutoTarvoForTest();
        inicializa();
        ClosePdvCommunication();
        StopHostCommunication(kBankModuleId);
        MirrorLogStop();
        unsetenv(kKeyVariable);
    }
    void RestartAfterAnOutage(bool killed);
    // The undo as its thread runs it, in this thread.
    static void Undo(uint8_t keyByte) { undo_thread(UndoHeader(keyByte).data()); }
    static std::string Mti(size_t i) { return SentHostMessages().at(i).message.substr(0, 4); }
    // The sale's undo done: its one 0420 was the only message sent, and it reads cancelled.
    static void ExpectUndoneOnce(const Logged& sale)
    {
        ASSERT_EQ(SentHostMessages().size(), 1u) << "the sale's 0420";
        EXPECT_EQ(Mti(0), "0420");
        EXPECT_EQ(SentHostMessages()[0].routing, "00" + sale.nsu);
        EXPECT_EQ(StateOf(sale), kTrnCancelled);
    }
};

// ----- confirmation -------------------------------------------------------------------------------

TEST_F(Confirmations, AConfirmationSendsTheConfirmationOnceAndSettlesTheSale)
{
    for (const uint8_t type : {kPdvConfirmation, kPdvConfirmationAlt}) {
        SentHostMessages().clear();
        const Logged sale = Log(Sale{});
        Tell(type, sale);
        ASSERT_EQ(SentHostMessages().size(), 1u) << int(type);
        const banktest::HostMessage& m = SentHostMessages()[0];
        EXPECT_EQ(m.kind, 1);
        EXPECT_EQ(m.routing, "TERM0001");
        EXPECT_EQ(m.message.substr(0, 4), "0202");
        EXPECT_NE(m.message.find("A1B2C300TERM0001"), std::string::npos) << m.message;
        EXPECT_EQ(StateOf(sale), kTrnFinished);

        Tell(type, sale);
        EXPECT_EQ(SentHostMessages().size(), 1u) << "a second confirmation sends nothing";
        EXPECT_EQ(StateOf(sale), kTrnFinished);
    }
    EXPECT_TRUE(SentReplies().empty()) << "the terminal is not answered";
}

TEST_F(Confirmations, OnlyAnApprovedSaleIsConfirmed)
{
    struct Case {
        const char* name;
        Sale sale;
    } cases[] = {
        {"answer awaited", Sale{kTrnSent}},
        {"refused by the host", Sale{kTrnFinished, 32, "002000", "51"}},
        {"processing code 000001", Sale{kTrnApproved, 32, "000001"}},
        {"reversed on request", Sale{kTrnReversedOnRequest}},
    };
    for (const Case& c : cases) {
        const Logged l = Log(c.sale);
        Tell(kPdvConfirmation, l);
        EXPECT_TRUE(SentHostMessages().empty()) << c.name;
        EXPECT_EQ(StateOf(l), c.sale.state) << c.name;
    }
    // A transaction the log does not hold is only audited.
    Tell(kPdvConfirmation, Logged{"999999", "0101"});
    EXPECT_TRUE(SentHostMessages().empty());
    bool audited = false;
    for (const std::string& name : fwtest::ListDir("audit"))
        for (const auto& r : fwtest::ReadAuditFile("audit/" + name, constants_))
            audited |= r.data.find("Erro na leitura da LOG * 1 *") != std::string::npos;
    EXPECT_TRUE(audited);
}

TEST_F(Confirmations, AConfirmedCancellationMarksItsOriginal)
{
    const Logged original = Log(Sale{kTrnFinished});
    const std::string ddmm = original.mmdd.substr(2, 2) + original.mmdd.substr(0, 2);

    const Logged cancel = Log(Sale{kTrnApproved, '#'}, original.nsu.c_str(), ddmm.c_str());
    Tell(kPdvConfirmation, cancel);
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(Mti(0), "0202");
    EXPECT_EQ(StateOf(cancel), kTrnFinished);
    EXPECT_EQ(StateOf(original), kTrnOriginalOfCancellation);

    // An original the log does not hold: the cancellation is settled, nothing goes to the host.
    SentHostMessages().clear();
    const Logged orphan = Log(Sale{kTrnApproved, 0, "900020"}, "000999", ddmm.c_str());
    Tell(kPdvConfirmation, orphan);
    EXPECT_TRUE(SentHostMessages().empty());
    EXPECT_EQ(StateOf(orphan), kTrnFinished);
}

// ----- non-confirmation ---------------------------------------------------------------------------

TEST_F(Confirmations, ANonConfirmationReversesOrReportsTheChipRefusal)
{
    struct Case {
        const char* name;
        Sale sale;
        std::vector<std::string> fields;
        const char* mti;  // null: nothing sent
        uint8_t kind;
        uint8_t state;
        bool cardKept;  // the enciphered card copy that a further 0420 needs
    } cases[] = {
        {"chip refused at the end", Sale{}, {"DPCHIP:05004x1x1"}, "0202", 1, kTrnCancelled, false},
        {"chip results of another reason", Sale{}, {"DPCHIP:05004x2x1"}, "0420", 0, kTrnCancelled, true},
        {"no chip results", Sale{}, {}, "0420", 0, kTrnCancelled, true},
        {"refused by the host", Sale{kTrnFinished, 32, "002000", "51"}, {}, nullptr, 0, kTrnFinished, false},
        // Its confirmation already dropped the card copy; the non-confirmation leaves the record so.
        {"already confirmed (left untouched)", Sale{kTrnFinished}, {}, nullptr, 0, kTrnFinished, false},
    };
    for (const Case& c : cases) {
        SentHostMessages().clear();
        ResetTimeoutTableForTest();
        const Logged l = Log(c.sale);
        Tell(c.name[0] == 'c' ? kPdvNonConfirmation : kPdvNonConfirmationAlt, l, c.fields);
        EXPECT_EQ(StateOf(l), c.state) << c.name;
        {
            uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
            ASSERT_EQ(read_log_record("EMP00001", main, complement, l.nsu.c_str(), l.mmdd.c_str()), 0);
            // A copy kept after the sale is settled would be sent as a 0420 by the next start-up.
            const bool copy = std::any_of(complement + kCompCard, complement + kCompCard + kLogCardWidth,
                                          [](uint8_t b) { return b != 0; });
            EXPECT_EQ(complement[kCompCardMarker] == '*' && copy, c.cardKept) << c.name;
        }
        if (!c.mti) {
            EXPECT_TRUE(SentHostMessages().empty()) << c.name;
            continue;
        }
        ASSERT_EQ(SentHostMessages().size(), 1u) << c.name;
        EXPECT_EQ(Mti(0), c.mti) << c.name;
        EXPECT_EQ(SentHostMessages()[0].kind, c.kind) << c.name;
        if (c.kind == 1) {
            EXPECT_EQ(SentHostMessages()[0].routing, "TERM0001");
            // Field 39 (after the authorisation, before the terminal) says the sale was not made.
            EXPECT_NE(SentHostMessages()[0].message.find("A1B2C301TERM0001"), std::string::npos)
                << SentHostMessages()[0].message;
        } else {
            EXPECT_EQ(SentHostMessages()[0].routing, "00" + l.nsu);
        }
    }
}

// ----- pending transactions -----------------------------------------------------------------------

TEST_F(Confirmations, APendingTransactionIsConfirmedAgainOrReversed)
{
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t state;
        const char* mti;  // null: nothing sent
        uint8_t after;
    } cases[] = {
        {"resend of a resent confirmation", kPdvPendingResend, kTrnConfirmationResent, "0202", kTrnConfirmationResent},
        {"resend of an approved sale", kPdvPendingResend, kTrnApproved, "0202", kTrnConfirmationResent},
        {"resend of a confirmed sale", kPdvPendingResend, kTrnFinished, nullptr, kTrnFinished},
        {"reversal of an approved sale", kPdvPendingReversal, kTrnApproved, "0420", kTrnReversedOnRequest},
        {"reversal of a confirmed sale", kPdvPendingReversal, kTrnFinished, nullptr, kTrnFinished},
    };
    for (const Case& c : cases) {
        SentHostMessages().clear();
        ResetTimeoutTableForTest();
        const Logged l = Log(Sale{c.state});
        Tell(c.type, l);
        EXPECT_EQ(StateOf(l), c.after) << c.name;
        if (!c.mti) {
            EXPECT_TRUE(SentHostMessages().empty()) << c.name;
            continue;
        }
        ASSERT_EQ(SentHostMessages().size(), 1u) << c.name;
        EXPECT_EQ(Mti(0), c.mti) << c.name;
        EXPECT_EQ(SentHostMessages()[0].routing, "00" + l.nsu) << c.name;
        EXPECT_EQ(SentHostMessages()[0].kind, c.type == kPdvPendingResend ? 1 : 0) << c.name;
    }
}

// A terminal that confirms (128, 130) or resends the confirmation (134) of a sale that was
// reversed or cancelled meanwhile (its time-out, an undo, its reversal on request, a later
// cancellation) holds a receipt of a sale that no longer stands: nothing goes to the host and the
// record stays, but the audit trail and the operator hear of it once, with the terminal, the NSU
// and the amount.
TEST_F(Confirmations, AConfirmationOfAReversedOrCancelledSaleIsToldOnce)
{
    const uint8_t ended[] = {kTrnTimedOut, kTrnCancelled, kTrnReversedOnRequest, kTrnOriginalOfCancellation};
    for (const uint8_t type : {kPdvConfirmation, kPdvConfirmationAlt, kPdvPendingResend}) {
        for (const uint8_t state : ended) {
            SCOPED_TRACE(std::to_string(type) + " in state " + std::to_string(state));
            const Logged sale = Log(Sale{});
            SetState(sale, state);
            Tell(type, sale);
            EXPECT_TRUE(SentHostMessages().empty());
            EXPECT_EQ(StateOf(sale), state);
            const std::string told = "(PDV:TERM0001 NSU:" + sale.nsu + " Valor:20,00 ";
            EXPECT_EQ(banktest::AuditRecordsHolding(told, constants_), 1u);
            EXPECT_EQ(banktest::OperatorMessagesHolding(told), 1u);
        }
    }
    // An approved or finished sale is no such case.
    const Logged sale = Log(Sale{});
    Tell(kPdvConfirmation, sale);
    Tell(kPdvConfirmation, sale);
    EXPECT_EQ(banktest::AuditRecordsHolding("NSU:" + sale.nsu + " Valor:", constants_), 0u);
}

// A request about a transaction the log does not hold changes and sends nothing; the terminal's
// confirmation and non-confirmation audit the failed read as an error, each with its own text. A
// record the log holds but cannot read is no missing one: the read failure is audited with its
// cause whatever the request, and nothing changes or goes either; a confirmation is kept for a
// later pass. No request gets a reply.
TEST_F(Confirmations, ARequestAboutAnUnloggedTransactionIsAuditedOrIgnored)
{
    struct Case {
        const char* name;
        uint8_t type;
        const char* audit;  // null: nothing audited
        bool readFails = false;  // the sale is logged, its read refused
        bool kept = false;       // kept for a later pass (told with terminal and company)
    } cases[] = {
        {"confirmation", kPdvConfirmation, "Erro na leitura da LOG * 1 *"},
        {"non-confirmation", kPdvNonConfirmation, "Erro na leitura da LOG * 2 *"},
        {"pending resend", kPdvPendingResend, nullptr},
        {"pending reversal", kPdvPendingReversal, nullptr},
        {"confirmation, the read fails", kPdvConfirmation, "na leitura da LOG: transacao nao tratada", true, true},
        {"pending reversal, the read fails", kPdvPendingReversal, "na leitura da LOG: transacao nao tratada", true, true},
        {"non-confirmation, the read fails", kPdvNonConfirmation, "na leitura da LOG: transacao nao tratada", true, true},
    };
    // Texts of the audit trail; the missing record's are error texts (kind '1').
    auto audited = [&](const std::string& text, bool error) {
        int n = 0;
        for (const std::string& name : fwtest::ListDir("audit"))
            for (const auto& r : fwtest::ReadAuditFile("audit/" + name, constants_)) {
                if (r.data.find(text) == std::string::npos) continue;
                if (error) {
                    EXPECT_EQ(r.kind, '1') << r.data;
                }
                ++n;
            }
        return n;
    };
    const Logged sale = Log(Sale{kTrnApproved});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = audited("Erro na leitura da LOG", true);
        const int failedBefore = audited("na leitura da LOG: transacao nao tratada (E:EMP00001 NSU:" + sale.nsu, false);
        const char* keptText = "na leitura da LOG: transacao nao tratada; nova tentativa a seguir (PDV:TERM0001 E:EMP00001)";
        const int keptBefore = audited(keptText, false);
        if (c.readFails) {
            banktest::LogFault fault(banktest::LogFault::Reads);
            Tell(c.type, sale);
        } else {
            Tell(c.type, Logged{"999999", sale.mmdd});
        }
        EXPECT_TRUE(SentHostMessages().empty());
        EXPECT_EQ(audited("Erro na leitura da LOG", true), before + (c.audit && !c.readFails ? 1 : 0));
        if (c.audit && !c.readFails) {
            EXPECT_EQ(audited(c.audit, true), 1);
        }
        EXPECT_EQ(audited("na leitura da LOG: transacao nao tratada (E:EMP00001 NSU:" + sale.nsu, false),
                  failedBefore + (c.readFails && !c.kept ? 1 : 0));
        if (c.kept) {
            EXPECT_EQ(audited(keptText, false), keptBefore + 1);
        }
        EXPECT_EQ(KeptRequestCount(), c.kept ? 1 : 0);
        ClearKeptRequestsForTest();
        EXPECT_TRUE(SentReplies().empty());
        EXPECT_EQ(StateOf(sale), kTrnApproved);
    }
}

// ----- undo ---------------------------------------------------------------------------------------

TEST_F(Confirmations, AnUndoIsAnsweredAtOnceAndReversesTheApprovedSaleInItsThread)
{
    const Logged sale = Log(Sale{});
    Handle(UndoHeader(8));
    ASSERT_EQ(SentReplies().size(), 1u);
    const coresim::DecodedReply r = banktest::Decode(SentReplies()[0]);
    EXPECT_EQ(r.result, 0xFF);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].data, "Desfaz. recebido");
    EXPECT_EQ(r.items[1].data.substr(0, 2), "00");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (UndoThreadsRunning() != 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
    ASSERT_EQ(UndoThreadsRunning(), 0);
    BankMutexHold hold;
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(Mti(0), "0420");
    EXPECT_EQ(StateOf(sale), kTrnCancelled);
}

TEST_F(Confirmations, AnUndoActsOnlyWithTheNextKeyByte)
{
    const Logged sale = Log(Sale{});
    for (const uint8_t key : {uint8_t(7), uint8_t(9), uint8_t(0)}) {
        Undo(key);
        EXPECT_TRUE(SentHostMessages().empty()) << int(key);
        EXPECT_EQ(StateOf(sale), kTrnApproved) << int(key);
    }
    // Another terminal's undo does not reach this one's sale.
    undo_thread(UndoHeader(8, "TERM0002").data());
    EXPECT_TRUE(SentHostMessages().empty());
    Undo(8);
    EXPECT_EQ(SentHostMessages().size(), 1u);
}

// An undo whose reversal cannot go (no room to await its answer, or the host link refuses it)
// still leaves the sale undone: the terminal was told "Desfaz. recebido" and asks no more, so an
// approved sale would stay charged. Written cancelled with its card copy, the reversal is listed,
// the operator told it waits, and the paced sender sends it once it can go; a later undo changes
// nothing.
TEST_F(Confirmations, AnUndoWhoseReversalCannotGoLeavesTheSaleUndoneAndItsReversalOwed)
{
    const struct {
        const char* name;
        void (*block)();
        void (*unblock)();
    } causes[] = {
        {"no room for its entry",
         [] {
             while (insert_timeout_entry("TERM0009", "000001", 600, "EMP00001", kTimeoutReversal, "000001234567890",
                                         "0101", nullptr, nullptr, nullptr, nullptr, 0, 0) == 1) {
             }
         },
         [] { ResetTimeoutTableForTest(); }},
        {"the host link refuses it", [] { banktest::HostLinkRefuses() = true; },
         [] { banktest::HostLinkRefuses() = false; }},
    };
    for (const auto& c : causes) {
        SCOPED_TRACE(c.name);
        const Logged sale = Log(Sale{});
        ResetTimeoutTableForTest();
        c.block();
        Undo(8);
        EXPECT_TRUE(SentHostMessages().empty());
        EXPECT_EQ(StateOf(sale), kTrnCancelled);
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_EQ(read_log_record("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
        EXPECT_EQ(complement[kCompCardMarker], '*') << "the card copy stays for the reversal";
        const std::string waiting = "Desfazimento aguardando envio (E:EMP00001 PDV:TERM0001 NSU:" + sale.nsu + ")";
        EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 1u);
        EXPECT_EQ(banktest::AuditRecordsHolding(waiting, constants_), 1u);
        ASSERT_EQ(PendingReversalCount(), 1);
        Undo(8);
        send_owed_reversals();
        EXPECT_TRUE(SentHostMessages().empty());
        EXPECT_EQ(PendingReversalCount(), 1) << "listed once, and kept while it cannot go";

        c.unblock();
        ResetTimeoutTableForTest();
        MakeOwedReversalsDueForTest();  // its answer time-out has passed
        send_owed_reversals();
        ASSERT_EQ(SentHostMessages().size(), 1u);
        EXPECT_EQ(Mti(0), "0420");
        EXPECT_EQ(SentHostMessages()[0].routing, "00" + sale.nsu);
        EXPECT_EQ(PendingReversalCount(), 0);
        EXPECT_EQ(StateOf(sale), kTrnCancelled);
        SentHostMessages().clear();
    }
}

// A terminal's decision that the sale must be reversed (non-confirmation 129 or 131, pending
// reversal 135, undo) whose reversal the host link does not take is kept where a restart finds it:
// the record keeps the state of the decision with its card copy, the reversal is owed and the
// operator told once. An undo whose record cannot even be written owes it all the same. Once the
// link takes it again, the main loop's pass sends it with its card, writes the state the record
// could not take, and tells the operator it went, once.
TEST_F(Confirmations, ADecisionToReverseThatCannotGoIsOwedFromItsRecord)
{
    struct Case {
        const char* name;
        uint8_t type;           // kPdvUndo: the undo of the sale
        bool writeFails;        // the log takes no write when the decision comes
        uint8_t state;          // the record's state once the decision is taken
        uint8_t after;          // ... and once the reversal went
    } cases[] = {
        {"non-confirmation", kPdvNonConfirmation, false, kTrnCancelled, kTrnCancelled},
        {"non-confirmation (131)", kPdvNonConfirmationAlt, false, kTrnCancelled, kTrnCancelled},
        {"pending reversal", kPdvPendingReversal, false, kTrnReversedOnRequest, kTrnReversedOnRequest},
        {"undo", kPdvUndo, false, kTrnCancelled, kTrnCancelled},
        {"undo whose mark cannot be written", kPdvUndo, true, kTrnApproved, kTrnCancelled},
        {"pending reversal whose mark cannot be written", kPdvPendingReversal, true, kTrnApproved,
         kTrnReversedOnRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearPendingReversalsForTest();
        const Logged sale = Log(Sale{});
        ResetTimeoutTableForTest();
        SentHostMessages().clear();
        banktest::HostLinkRoomWaits() = 0;
        banktest::HostLinkRefusedAtOnce() = 0;
        banktest::HostLinkWaitsThenRefuses() = true;
        {
            std::unique_ptr<banktest::LogFault> fault;
            if (c.writeFails) fault = std::make_unique<banktest::LogFault>(banktest::LogFault::Writes);
            if (c.type == kPdvUndo) Undo(8);
            else Tell(c.type, sale);
        }
        // Tried once on the spot, unless its record could not take the decision: one try taken at
        // once or not at all, the module mutex held, never a wait for the link's room.
        EXPECT_EQ(banktest::HostLinkRefusedAtOnce(), c.writeFails ? 0 : 1);
        EXPECT_EQ(banktest::HostLinkRoomWaits(), 0);
        EXPECT_TRUE(SentHostMessages().empty());
        EXPECT_TRUE(SentReplies().empty());
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_EQ(read_log_record("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
        EXPECT_EQ(main[kLogState], c.state);
        EXPECT_EQ(complement[kCompCardMarker], '*') << "the card copy stays for the reversal";
        ASSERT_EQ(PendingReversalCount(), 1);
        const std::string waiting = "Desfazimento aguardando envio (E:EMP00001 PDV:TERM0001 NSU:" + sale.nsu + ")";
        EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 1u);
        // The link still down: the paced sender tries it at the next pass, without the module
        // mutex (its record first given the state it could not take), and none again before its
        // answer time-out has passed.
        EXPECT_EQ(banktest::RoomWaitsOfOnePass(), 1);
        EXPECT_EQ(banktest::HostLinkRoomWaitsUnderModuleMutex(), 0);
        EXPECT_EQ(banktest::RoomWaitsOfOnePass(), 0);
        EXPECT_EQ(StateOf(sale), c.after);
        EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 1u) << "told once";
        // A stop now: the start-up finds it owed in the record.
        ASSERT_EQ(read_log_record("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
        ClearPendingReversalsForTest();
        recover_log_record(main, complement, sale.mmdd.c_str());
        EXPECT_EQ(PendingReversalCount(), 1);

        banktest::HostLinkWaitsThenRefuses() = false;
        MakeOwedReversalsDueForTest();  // its answer time-out has passed
        main_loop_pass();
        ASSERT_EQ(SentHostMessages().size(), 1u);
        EXPECT_EQ(Mti(0), "0420");
        EXPECT_EQ(SentHostMessages()[0].routing, "00" + sale.nsu);
        EXPECT_NE(SentHostMessages()[0].message.find(std::string(banktest::kMadeSaleCard) + "="), std::string::npos)
            << "the reversal carries the card";
        EXPECT_EQ(PendingReversalCount(), 0);
        EXPECT_EQ(StateOf(sale), c.after);
        EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 1u) << "told once";
        main_loop_pass();
        EXPECT_EQ(SentHostMessages().size(), 1u) << "sent once; its own entry awaits the answer";
    }
}

// Three non-confirmations kept while the log could not be read, retried in one pass with the host
// link down: their handlers try their reversals at once under the module mutex, never waiting for
// the link's room; the paced sender then makes the pass's one wait, outside the mutex. Each is
// owed from its record and told once.
TEST_F(Confirmations, KeptNonConfirmationsRetriedWithTheLinkDownMakeOneWaitOutsideTheMutex)
{
    ClearKeptRequestsForTest();
    ClearPendingReversalsForTest();
    std::vector<Logged> sales;
    for (int i = 0; i < 3; ++i) sales.push_back(Log(Sale{}));
    {
        banktest::LogFault fault(banktest::LogFault::Reads);
        for (const Logged& l : sales) Tell(kPdvNonConfirmation, l);
    }
    ASSERT_EQ(KeptRequestCount(), 3);
    banktest::HostLinkRoomWaits() = 0;
    banktest::HostLinkRefusedAtOnce() = 0;
    banktest::HostLinkWaitsThenRefuses() = true;
    EXPECT_EQ(banktest::RoomWaitsOfOnePass(), 1);
    EXPECT_EQ(banktest::HostLinkRoomWaitsUnderModuleMutex(), 0) << "a wait for room held the module mutex";
    EXPECT_EQ(banktest::HostLinkRefusedAtOnce(), 3) << "each handler's try, taken at once or not at all";
    EXPECT_EQ(KeptRequestCount(), 0);
    EXPECT_EQ(PendingReversalCount(), 3);
    for (const Logged& l : sales) {
        EXPECT_EQ(StateOf(l), kTrnCancelled);
        EXPECT_EQ(banktest::OperatorMessagesHolding("Desfazimento aguardando envio (E:EMP00001 PDV:TERM0001 NSU:" +
                                                    l.nsu + ")"),
                  1u);
    }
    // The next passes try the two others, one each; none is tried again before its answer time-out.
    EXPECT_EQ(banktest::RoomWaitsOfOnePass(), 1);
    EXPECT_EQ(banktest::RoomWaitsOfOnePass(), 1);
    EXPECT_EQ(banktest::RoomWaitsOfOnePass(), 0);
    EXPECT_EQ(banktest::HostLinkRoomWaitsUnderModuleMutex(), 0);
    banktest::HostLinkWaitsThenRefuses() = false;
    MakeOwedReversalsDueForTest();
    main_loop_pass();
    EXPECT_EQ(SentHostMessages().size(), 3u);
    EXPECT_EQ(PendingReversalCount(), 0);
}

// What the paced sender sends is read from the record at each try: an undo whose mark could not be
// written (the terminal answered "Desfaz. recebido") stands against the terminal's later
// confirmation, which sends nothing and is told as one of a sale that no longer stands; the sender
// writes the mark and sends the 0420. A pending reversal repeated after its 0430 finds nothing owed
// and tells the operator nothing.
TEST_F(Confirmations, OnlyWhatTheRecordStillOwesIsSentOrTold)
{
    ClearPendingReversalsForTest();
    const Logged sale = Log(Sale{});
    {
        banktest::LogFault fault(banktest::LogFault::Writes);
        Undo(8);
    }
    ASSERT_EQ(PendingReversalCount(), 1);
    Tell(kPdvConfirmation, sale);
    EXPECT_EQ(StateOf(sale), kTrnApproved) << "the undo's mark is the sender's to write";
    EXPECT_TRUE(SentHostMessages().empty()) << "no 0202 of a sale its terminal undid first";
    EXPECT_EQ(banktest::AuditRecordsHolding("Confirmacao de transacao desfeita ou cancelada (PDV:TERM0001 NSU:" +
                                                sale.nsu,
                                            constants_),
              1u);
    MakeOwedReversalsDueForTest();
    main_loop_pass();
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(Mti(0), "0420");
    EXPECT_EQ(PendingReversalCount(), 0);
    EXPECT_EQ(StateOf(sale), kTrnCancelled);

    // A reversal on request, answered: its card copy dropped as the 0430 drops it.
    SentHostMessages().clear();
    const Logged reversed = Log(Sale{kTrnReversedOnRequest});
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(read_log_record("EMP00001", main, complement, reversed.nsu.c_str(), reversed.mmdd.c_str()), 0);
    drop_card_copy(complement);
    ASSERT_EQ(write_log_record("EMP00001", main, complement, reversed.nsu.c_str(), reversed.mmdd.c_str()), 0);
    const std::string waiting = "Desfazimento aguardando envio (E:EMP00001 PDV:TERM0001 NSU:" + reversed.nsu + ")";
    for (const bool refuses : {true, false}) {
        banktest::HostLinkRefuses() = refuses;
        Tell(kPdvPendingReversal, reversed);
        EXPECT_TRUE(SentHostMessages().empty());
        EXPECT_EQ(PendingReversalCount(), 0);
        EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 0u);
        EXPECT_EQ(StateOf(reversed), kTrnReversedOnRequest);
    }
    banktest::HostLinkRefuses() = false;
}

// A chip non-confirmation's 0202 (field 39 "01") that the link does not take is kept, with the
// record cancelled and its card copy, and sent by the paced sender as a reversal owed is: the
// operator told once, the copy dropped once it went, nothing sent twice.
TEST_F(Confirmations, AChipNonConfirmationWhoseConfirmationCannotGoIsSentAtAPace)
{
    ClearOwedConfirmationsForTest();
    ClearPendingReversalsForTest();
    const Logged sale = Log(Sale{});
    banktest::HostLinkWaitsThenRefuses() = true;
    Tell(kPdvNonConfirmation, sale, {"DPCHIP:05004x1x1"});
    EXPECT_EQ(banktest::HostLinkRoomWaits(), 0) << "tried at once under the module mutex";
    EXPECT_EQ(OwedConfirmationCount(), 1);
    EXPECT_EQ(PendingReversalCount(), 0) << "no 0420 in its place";
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(read_log_record("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
    EXPECT_EQ(main[kLogState], kTrnCancelled);
    EXPECT_EQ(complement[kCompCardMarker], '*') << "a restart finds it owed";
    const std::string waiting = "Desfazimento aguardando envio (E:EMP00001 PDV:TERM0001 NSU:" + sale.nsu + ")";
    EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 1u);
    EXPECT_EQ(banktest::RoomWaitsOfOnePass(), 1);
    EXPECT_EQ(banktest::HostLinkRoomWaitsUnderModuleMutex(), 0);
    EXPECT_EQ(banktest::RoomWaitsOfOnePass(), 0) << "not tried again at once";
    EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 1u) << "told once";

    banktest::HostLinkWaitsThenRefuses() = false;
    UseFakeClock(time(nullptr) + 120);
    main_loop_pass();
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(Mti(0), "0202");
    EXPECT_EQ(SentHostMessages()[0].kind, 1);
    EXPECT_EQ(SentHostMessages()[0].routing, "TERM0001");
    hostsim::IsoMessage m;
    std::string why;
    const std::string& wire = SentHostMessages()[0].message;
    ASSERT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &m, &why,
                                  hostsim::Layout::Bank))
        << why;
    EXPECT_EQ(m.fields.at(39), "01");
    EXPECT_EQ(OwedConfirmationCount(), 0);
    ASSERT_EQ(read_log_record("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
    EXPECT_EQ(main[kLogState], kTrnCancelled);
    EXPECT_NE(complement[kCompCardMarker], '*') << "settled once its 0202 went";
    EXPECT_EQ(banktest::OperatorMessagesHolding("Desfazimento pendente enviado (E:EMP00001 PDV:TERM0001 NSU:" +
                                                sale.nsu + ")"),
              1u);
    main_loop_pass();
    EXPECT_EQ(SentHostMessages().size(), 1u);
}

// Through the module's own host link (here with no channel: every frame refused), a reversal that
// does not go is told to the operator once, as owed; neither its first send nor its later tries
// add the link's "Erro ... envio Host". The audit copy of each try masks the card.
TEST_F(Confirmations, AnOwedReversalIsToldOnceNotOnEveryTry)
{
    const Logged sale = Log(Sale{});
    SetBankLinkOps(nullptr);
    Tell(kPdvNonConfirmation, sale);
    MakeOwedReversalsDueForTest();
    main_loop_pass();
    MakeOwedReversalsDueForTest();
    main_loop_pass();
    static const BankLinkOps kCapture = {banktest::CaptureReply, banktest::CaptureHost, banktest::CaptureHostNow};
    SetBankLinkOps(&kCapture);
    EXPECT_EQ(StateOf(sale), kTrnCancelled);
    EXPECT_EQ(PendingReversalCount(), 1);
    size_t owed = 0;
    for (const std::string& text : fwtest::OperatorMessageTexts()) {
        EXPECT_EQ(text.find("envio Host"), std::string::npos) << text;
        owed += text.find("Desfazimento aguardando envio (E:EMP00001 PDV:TERM0001 NSU:" + sale.nsu + ")") !=
                std::string::npos;
    }
    EXPECT_EQ(owed, 1u);
    size_t tries = 0;
    for (const std::string& name : fwtest::ListDir("audit"))
        for (const auto& r : fwtest::ReadAuditFile("audit/" + name, constants_)) {
            EXPECT_EQ(r.data.find(banktest::kMadeSaleCard), std::string::npos) << "a card in the clear";
            tries += r.data.rfind("0420", 0) == 0;
        }
    EXPECT_EQ(tries, 3u) << "the first send and two tries, each audited";
}

TEST_F(Confirmations, AnUndoReversesTheTerminalsLatestSale)
{
    const Logged confirmed = Log(Sale{kTrnFinished, 32, "002000", "00", 3});
    const Logged other = Log(Sale{kTrnApproved, 32, "002000", "00", 4, "TERM0002"});
    const Logged latest = Log(Sale{kTrnApproved, 32, "002000", "00", 5});
    Undo(6);
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(Mti(0), "0420");
    EXPECT_EQ(SentHostMessages()[0].routing, "00" + latest.nsu);
    EXPECT_EQ(StateOf(latest), kTrnCancelled);
    EXPECT_EQ(StateOf(confirmed), kTrnFinished);
    EXPECT_EQ(StateOf(other), kTrnApproved);
}

// An undo is for the transaction it was sent for, the terminal's last request as the undo comes
// (its key byte the one before the undo's), whatever was logged under the terminal since: the
// company's sign-on or table-load 0800 (after a restart they carry the fields of the terminal's
// opening, its key byte included), another module's record, or the terminal's next request,
// logged before the undo's thread ran. An undo whose key byte does not follow the terminal's last
// request reverses nothing.
TEST_F(Confirmations, AnUndoActsOnTheTransactionItWasSentForWhateverWasLoggedSince)
{
    enum class Since { SignOn, TableLoad, NextSale, OtherModule, Nothing };
    struct Case {
        const char* name;
        Since since;
        uint8_t undoKey;
        bool reversed;
    } const cases[] = {
        {"the company's sign-on under the terminal", Since::SignOn, 8, true},
        {"a table load under the terminal", Since::TableLoad, 8, true},
        {"the terminal's next sale", Since::NextSale, 8, true},
        {"another module's record under the terminal", Since::OtherModule, 8, true},
        {"a key byte that names no logged request", Since::Nothing, 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Logged sale = Log(Sale{});
        Logged next;
        auto logOwn = [](uint8_t code, uint8_t module) {
            banktest::LogTransaction("TERM0001", kTrnFinished, code, "000000", [&](uint8_t* main) {
                main[kLogKeyByte] = 7;
                main[kLogModuleId] = module;
                main[kLogCard] = 0;
            });
        };
        if (c.since == Since::SignOn) logOwn(kTimeoutSignOn, kBankModuleId);
        if (c.since == Since::TableLoad) logOwn(kTableLoadTrnCode, kBankModuleId);
        if (c.since == Since::OtherModule) logOwn(48, kBankModuleId + 1);
        if (c.since == Since::NextSale) {
            // The undo came (its request named), its thread ran once the next sale was logged.
            std::vector<uint8_t> undo = UndoHeader(c.undoKey);
            char mmdd[5] = {}, nsu[7] = {}, company[9] = {};
            {
                BankMutexHold hold;
                ASSERT_TRUE(undo_target_of(undo.data(), mmdd, nsu, company));
            }
            undo.resize(kUndoSize);
            std::memcpy(&undo[kReqHeaderSize], mmdd, 4);
            std::memcpy(&undo[kReqHeaderSize + 4], nsu, 6);
            std::memcpy(&undo[kReqHeaderSize + 10], company, 8);
            next = Log(Sale{kTrnApproved, 32, "002000", "00", 8});
            undo_thread(undo.data(), kUndoSize);
        } else {
            Undo(c.undoKey);
        }
        ASSERT_EQ(SentHostMessages().size(), c.reversed ? 1u : 0u);
        EXPECT_EQ(StateOf(sale), c.reversed ? kTrnCancelled : kTrnApproved);
        if (c.reversed) {
            EXPECT_EQ(Mti(0), "0420");
            EXPECT_EQ(SentHostMessages()[0].routing, "00" + sale.nsu);
        }
        if (c.since == Since::NextSale) {
            EXPECT_EQ(StateOf(next), kTrnApproved);
        }
        SentHostMessages().clear();
        ResetTimeoutTableForTest();
    }
}

Logged g_confirmedMeanwhile;

TEST_F(Confirmations, ASaleConfirmedWhileTheUndoSearchedIsLeftAlone)
{
    g_confirmedMeanwhile = Log(Sale{});
    SetUndoSearchedHookForTest([] { SetState(g_confirmedMeanwhile, kTrnFinished); });
    Undo(8);
    EXPECT_TRUE(SentHostMessages().empty());
    EXPECT_EQ(StateOf(g_confirmedMeanwhile), kTrnFinished);
}

// An undo whose record cannot be read is no undo of a missing record: the sale is neither marked
// nor reversed yet, the undo is kept and the audit names the failed read; a record gone since the
// search (here: the sale of another terminal, never found) is left without a word and nothing is
// kept. Readable again, the kept undo is done by the next pass, and only once.
TEST_F(Confirmations, AnUndoWhoseRecordCannotBeReadIsToldApartFromAMissingOne)
{
    const std::string kReadFailure = " na leitura da LOG: desfazimento nao feito; nova tentativa a seguir";
    const struct {
        const char* name;
        const char* terminal;
        bool readFails;
    } cases[] = {
        {"missing record", "TERM0002", false},
        {"read failure", "TERM0001", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Logged sale = Log(Sale{});
        const std::string audit = kReadFailure + " (PDV:" + c.terminal + " E:EMP00001)";
        const size_t auditBefore = banktest::AuditRecordsHolding(audit, constants_);
        auto (*const realRead)(int, void*, size_t, off_t) = nv_sys.pread;
        if (c.readFails) SetUndoSearchedHookForTest([] { nv_sys.pread = banktest::RefusedLogRead; });
        undo_thread(UndoHeader(8, c.terminal).data());
        nv_sys.pread = realRead;
        SetUndoSearchedHookForTest(nullptr);
        EXPECT_TRUE(SentHostMessages().empty());
        EXPECT_EQ(StateOf(sale), kTrnApproved);
        EXPECT_EQ(banktest::AuditRecordsHolding(audit, constants_), auditBefore + (c.readFails ? 1 : 0));
        EXPECT_EQ(KeptRequestCount(), c.readFails ? 1 : 0);
        if (c.readFails) {
            // Readable again: the kept undo reverses the sale at the next pass.
            main_loop_pass();
        } else {
            Undo(8);
        }
        ASSERT_EQ(SentHostMessages().size(), 1u);
        EXPECT_EQ(Mti(0), "0420");
        EXPECT_EQ(SentHostMessages()[0].routing, "00" + sale.nsu);
        EXPECT_EQ(StateOf(sale), kTrnCancelled);
        EXPECT_EQ(KeptRequestCount(), 0);
        main_loop_pass();
        EXPECT_EQ(SentHostMessages().size(), 1u) << "reversed once";
        SentHostMessages().clear();
        ResetTimeoutTableForTest();
    }
}

// The undo on its ordinary road (the terminal's message, its own thread) whose locked read of the
// record fails once: the terminal hears "Desfaz. recebido" at once and nothing more, as on any
// undo; the log reads again and the next pass reverses the sale, once.
TEST_F(Confirmations, AnUndoWhoseLockedReadFailsOnceReversesTheSaleOnceTheLogReads)
{
    const Logged sale = Log(Sale{});
    auto (*const realRead)(int, void*, size_t, off_t) = nv_sys.pread;
    SetUndoSearchedHookForTest([] { nv_sys.pread = banktest::RefusedLogRead; });
    Handle(UndoHeader(8));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (UndoThreadsRunning() != 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
    ASSERT_EQ(UndoThreadsRunning(), 0);
    nv_sys.pread = realRead;
    SetUndoSearchedHookForTest(nullptr);
    {
        BankMutexHold hold;
        EXPECT_TRUE(SentHostMessages().empty());
        EXPECT_EQ(KeptRequestCount(), 1);
    }
    EXPECT_EQ(StateOf(sale), kTrnApproved);

    main_loop_pass();
    main_loop_pass();
    ExpectUndoneOnce(sale);
    EXPECT_EQ(KeptRequestCount(), 0);
    EXPECT_EQ(JournalEntryCount(), 0);
    ASSERT_EQ(SentReplies().size(), 1u) << "the terminal hears the undo's answer only";
    const coresim::DecodedReply r = banktest::Decode(SentReplies()[0]);
    EXPECT_EQ(r.result, 0xFF);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].data, "Desfaz. recebido");
    EXPECT_EQ(r.items[1].data.substr(0, 2), "00");
}

// A log that cannot be searched says nothing about the transaction looked for: the confirmation
// (or its resend) of a cancellation, whose original is looked up, and an undo, which looks up the
// terminal's latest sale, change no record and send nothing to the host whether the search cannot
// start or a read of it fails. The protocol answers none of these messages (the undo was answered
// on arrival), so the terminal gets nothing; the request is kept, the audit trail and the operator
// hear of it once with its terminal and company, and the main loop's passes hand it to its handler
// again, quietly while the log still fails, until it does its work.
TEST_F(Confirmations, ALogThatCannotBeSearchedKeepsTheRequestUnansweredForALaterPass)
{
    const Logged original = Log(Sale{kTrnFinished});
    const std::string ddmm = original.mmdd.substr(2, 2) + original.mmdd.substr(0, 2);
    const Logged sale = Log(Sale{kTrnApproved, 32, "002000", "00", 7, "TERM0002"});
    const std::string refusedOpen = "Erro " + std::to_string(-NV_ErrorFromErrno(EACCES)) + " na procura na LOG: ";
    const std::string failedRead = "Erro 1 na procura na LOG: ";
    using banktest::LogFault;
    struct Case {
        const char* name;
        uint8_t type;  // 0: the undo of TERM0002's sale
        LogFault::Kind fault;
        const char* audit;  // after the cause
        uint8_t after;      // the request's record once the log is searchable again
    } cases[] = {
        {"confirmation of a cancellation, a read of the search fails", kPdvConfirmation, LogFault::SearchReads,
         "confirmacao do cancelamento nao tratada; nova tentativa a seguir (PDV:TERM0001 E:EMP00001)", kTrnFinished},
        {"confirmation of a cancellation, the search cannot start", kPdvConfirmation, LogFault::Opens,
         "confirmacao do cancelamento nao tratada; nova tentativa a seguir (PDV:TERM0001 E:EMP00001)", kTrnFinished},
        {"confirmation (130) of a cancellation", kPdvConfirmationAlt, LogFault::SearchReads,
         "confirmacao do cancelamento nao tratada; nova tentativa a seguir (PDV:TERM0001 E:EMP00001)", kTrnFinished},
        {"resend of a cancellation", kPdvPendingResend, LogFault::SearchReads,
         "confirmacao do cancelamento nao tratada; nova tentativa a seguir (PDV:TERM0001 E:EMP00001)",
         kTrnConfirmationResent},
        // The undo reads its terminal's last request by its day and NSU: no search to start.
        {"undo, the read of its request fails", 0, LogFault::Reads,
         "na leitura da LOG: desfazimento nao feito; nova tentativa a seguir (PDV:TERM0002 E:EMP00001)", kTrnCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Logged cancel = Log(Sale{kTrnApproved, '#'}, original.nsu.c_str(), ddmm.c_str());
        SetState(original, kTrnFinished);
        SetState(sale, kTrnApproved);
        const Logged target = c.type ? cancel : sale;
        SentHostMessages().clear();
        SentReplies().clear();
        const std::string audit =
            c.type ? (c.fault == LogFault::Opens ? refusedOpen : failedRead) + c.audit : std::string(c.audit);
        const size_t auditBefore = banktest::AuditRecordsHolding(audit, constants_);
        const size_t toldBefore = banktest::OperatorMessagesHolding(audit);
        {
            LogFault fault(c.fault);
            if (c.type) Tell(c.type, cancel);
            else undo_thread(UndoHeader(8, "TERM0002").data());
            EXPECT_EQ(KeptRequestCount(), 1);
            // A pass while the log still fails: tried again, quietly.
            fwtest::FdCapture quiet(1);
            main_loop_pass();
        }
        EXPECT_TRUE(SentHostMessages().empty());
        EXPECT_TRUE(SentReplies().empty()) << "the protocol answers nothing to it";
        EXPECT_EQ(StateOf(target), kTrnApproved);
        EXPECT_EQ(StateOf(original), kTrnFinished);
        EXPECT_EQ(banktest::AuditRecordsHolding(audit, constants_), auditBefore + 1) << audit;
        EXPECT_EQ(banktest::OperatorMessagesHolding(audit), toldBefore + 1) << audit;
        ASSERT_EQ(KeptRequestCount(), 1);

        // Searchable again: the next pass does the request's work, still with no reply.
        main_loop_pass();
        EXPECT_EQ(KeptRequestCount(), 0);
        ASSERT_EQ(SentHostMessages().size(), 1u);
        EXPECT_EQ(StateOf(target), c.after);
        if (c.type) {
            EXPECT_EQ(StateOf(original), kTrnOriginalOfCancellation);
        }
        EXPECT_TRUE(SentReplies().empty());
        EXPECT_EQ(banktest::OperatorMessagesHolding(audit), toldBefore + 1) << "told once";
        ResetTimeoutTableForTest();
    }
}

// What a log outage leaves kept lives in the module's journal as well as in memory: a
// non-confirmation (129), a pending reversal (135), an undo and a confirmation (128) that the log
// could not read, and an undo whose record could not be written, are kept when the module is
// killed (SIGKILL, in a forked child). The next start-up, once the log reads, does each: the
// reversals go, the confirmation's 0202 goes, each record takes its state, and the journal empties.
TEST_F(Confirmations, WhatALogOutageKeptIsDoneAfterAKillAndARestart)
{
    const Logged s129 = Log(Sale{kTrnApproved, 32, "002000", "00", 7, "TERM0001"});
    const Logged s135 = Log(Sale{kTrnApproved, 32, "002000", "00", 7, "TERM0002"});
    const Logged sUndo = Log(Sale{kTrnApproved, 32, "002000", "00", 7, "TERM0003"});
    const Logged s128 = Log(Sale{kTrnApproved, 32, "002000", "00", 7, "TERM0004"});
    const Logged sUnwritten = Log(Sale{kTrnApproved, 32, "002000", "00", 7, "TERM0005"});
    ResetTimeoutTableForTest();
    SentHostMessages().clear();
    auto tell = [this](uint8_t type, const Logged& l, const char* terminal) {
        std::vector<uint8_t> r = Request({l.mmdd + l.nsu}, type, 32);
        std::memcpy(&r[kReqTerminalId], terminal, 8);
        Handle(r);
    };
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            {
                banktest::LogFault fault(banktest::LogFault::Reads);
                tell(kPdvNonConfirmation, s129, "TERM0001");
                tell(kPdvPendingReversal, s135, "TERM0002");
                undo_thread(UndoHeader(8, "TERM0003").data());
                tell(kPdvConfirmation, s128, "TERM0004");
            }
            {
                banktest::LogFault fault(banktest::LogFault::Writes);
                undo_thread(UndoHeader(8, "TERM0005").data());
            }
            if (KeptRequestCount() != 4 || PendingReversalCount() != 1 || !SentHostMessages().empty()) _exit(3);
            raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(KeptRequestCount(), 0) << "this process never held them";
    for (const Logged& l : {s129, s135, sUndo, s128, sUnwritten}) EXPECT_EQ(StateOf(l), kTrnApproved);

    // The start-up of the next run.
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    recover_transaction_log(main, complement);
    EXPECT_EQ(journal_replay(), 5);
    EXPECT_EQ(KeptRequestCount(), 4);
    EXPECT_EQ(PendingReversalCount(), 1);
    main_loop_pass();
    main_loop_pass();

    std::vector<std::string> reversed;
    size_t confirmations = 0;
    for (size_t i = 0; i < SentHostMessages().size(); ++i) {
        if (Mti(i) == "0420") reversed.push_back(SentHostMessages()[i].routing);
        else if (Mti(i) == "0202") ++confirmations;
        else ADD_FAILURE() << Mti(i);
    }
    std::sort(reversed.begin(), reversed.end());
    std::vector<std::string> expected = {"00" + s129.nsu, "00" + s135.nsu, "00" + sUndo.nsu, "00" + sUnwritten.nsu};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reversed, expected);
    EXPECT_EQ(confirmations, 1u);
    EXPECT_EQ(StateOf(s129), kTrnCancelled);
    EXPECT_EQ(StateOf(s135), kTrnReversedOnRequest);
    EXPECT_EQ(StateOf(sUndo), kTrnCancelled);
    EXPECT_EQ(StateOf(s128), kTrnFinished);
    EXPECT_EQ(StateOf(sUnwritten), kTrnCancelled);
    EXPECT_EQ(KeptRequestCount(), 0);
    EXPECT_EQ(PendingReversalCount(), 0);
    EXPECT_EQ(JournalEntryCount(), 0);
    ForgetJournalForTest();
    EXPECT_EQ(journal_replay(), 0) << "the journal on disk is empty too";
}

// A log outage keeps a non-confirmation (129) whose record could not be read and an undo whose
// record could not be written, both in the journal, while a third sale still awaits its answer;
// the module is then stopped, or killed (in a forked child). The next run's start-up cancels the
// sale in flight (which journals its own mark) without losing what the journal kept: the 129 and
// the undo are done, and each of the three sales is reversed once with its card.
// One run of the case: the module stopped (else killed) after the outage, then started again.
void Confirmations::RestartAfterAnOutage(bool killed)
{
    const std::string card = std::string(banktest::kMadeSaleCard) + "=" + std::string(20, '0');
    const Logged s129 = Log(Sale{kTrnApproved, 32, "002000", "00", 7, "TERM0001"});
    const Logged sUndo = Log(Sale{kTrnApproved, 32, "002000", "00", 7, "TERM0002"});
    const Logged inFlight = Log(Sale{kTrnSent, 32, "002000", "00", 7, "TERM0003"});
    SentHostMessages().clear();
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            {
                banktest::LogFault fault(banktest::LogFault::Reads);
                Handle(Request({s129.mmdd + s129.nsu}, kPdvNonConfirmation, 32));
            }
            {
                banktest::LogFault fault(banktest::LogFault::Writes);
                undo_thread(UndoHeader(8, "TERM0002").data());
            }
            if (KeptRequestCount() != 1 || PendingReversalCount() != 1 || !SentHostMessages().empty()) _exit(3);
            if (killed) raise(SIGKILL);
            std::exit(0);
        },
        [killed](int status) {
            return killed ? ::testing::KilledBySignal(SIGKILL)(status) : ::testing::ExitedWithCode(0)(status);
        },
        "");
    for (const Logged& l : {s129, sUndo}) EXPECT_EQ(StateOf(l), kTrnApproved);
    EXPECT_EQ(StateOf(inFlight), kTrnSent);

    ASSERT_NO_FATAL_FAILURE(StartUpAgain());
    main_loop_pass();
    main_loop_pass();

    std::vector<std::string> reversed;
    for (size_t i = 0; i < SentHostMessages().size(); ++i) {
        if (Mti(i) == "0800") continue;  // the company opened again by the new run
        ASSERT_EQ(Mti(i), "0420");
        reversed.push_back(SentHostMessages()[i].routing);
        EXPECT_NE(SentHostMessages()[i].message.find(card), std::string::npos) << "the 0420 without its card";
    }
    std::sort(reversed.begin(), reversed.end());
    std::vector<std::string> expected = {"00" + s129.nsu, "00" + sUndo.nsu, "00" + inFlight.nsu};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reversed, expected) << "each sale reversed once";
    for (const Logged& l : {s129, sUndo, inFlight}) EXPECT_EQ(StateOf(l), kTrnCancelled);
    EXPECT_EQ(KeptRequestCount(), 0);
    EXPECT_EQ(PendingReversalCount(), 0);
    EXPECT_EQ(JournalEntryCount(), 0);
}

TEST_F(Confirmations, AStopAfterAnOutageLosesNothingTheJournalHeld)
{
    RestartAfterAnOutage(false);
}

TEST_F(Confirmations, AKillAfterAnOutageLosesNothingTheJournalHeld)
{
    RestartAfterAnOutage(true);
}

// The journal is owner-only. One that cannot be written is told to the audit trail and the
// operator once (the request is kept in memory all the same); once it writes again, it holds what
// is kept. The kept list holds 256 requests: the 257th is refused, and the operator told.
TEST_F(Confirmations, AJournalThatCannotBeWrittenAndAFullKeptListAreTold)
{
    char path[512];
    JournalPath(path, sizeof path);
    const std::string blocker = std::string(path) + ".tmp";
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);  // the temporary file cannot be made
    auto request = [](int n) {
        std::vector<uint8_t> r = Request({"0101" + std::to_string(100000 + n)}, kPdvConfirmation, 32);
        return r;
    };
    const std::string unwritable = "ao gravar pendentes_021.jnl";
    EXPECT_EQ(keep_request_for_retry(request(0).data(), request(0).size(), 1, "na leitura da LOG: teste", "test"), 1);
    EXPECT_EQ(keep_request_for_retry(request(1).data(), request(1).size(), 1, "na leitura da LOG: teste", "test"), 1);
    EXPECT_EQ(banktest::OperatorMessagesHolding(unwritable), 1u);
    EXPECT_EQ(banktest::AuditRecordsHolding(unwritable, constants_), 1u);
    EXPECT_EQ(KeptRequestCount(), 2);
    ASSERT_EQ(rmdir(blocker.c_str()), 0);

    for (int n = 2; n < kKeptRequestsMax; ++n)
        ASSERT_EQ(keep_request_for_retry(request(n).data(), request(n).size(), 1, "na leitura da LOG: teste", "test"), 1);
    struct stat st = {};
    EXPECT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ForgetJournalForTest();
    ClearKeptRequestsForTest();
    EXPECT_EQ(journal_replay(), kKeptRequestsMax) << "every kept request is in the journal";

    for (const std::string& name : fwtest::ListDir("tmp"))
        if (name.rfind("arq_", 0) == 0) unlink(("tmp/" + name).c_str());  // room for the next message
    const std::vector<uint8_t> refused = request(kKeptRequestsMax);
    EXPECT_EQ(keep_request_for_retry(refused.data(), refused.size(), 1, "na leitura da LOG: teste", "test"), -1);
    EXPECT_EQ(banktest::OperatorMessagesHolding("pedido nao guardado (PDV:TERM0001 E:EMP00001)"), 1u);
}

// The operator hears of a kept request once the message was written: with every message slot
// taken, the audit trail has it and the message is tried again at the next pass, then not again.
TEST_F(Confirmations, AKeptRequestToldWhileTheMessageSlotsAreFullIsToldLater)
{
    const Logged sale = Log(Sale{});
    const std::vector<std::string> slots = banktest::TakeOperatorMessageSlots();
    {
        banktest::LogFault fault(banktest::LogFault::Reads);
        Tell(kPdvConfirmation, sale);
    }
    const std::string kept = "na leitura da LOG: transacao nao tratada; nova tentativa a seguir (PDV:TERM0001 E:EMP00001)";
    ASSERT_EQ(KeptRequestCount(), 1);
    EXPECT_EQ(banktest::OperatorMessagesHolding(kept), 0u);
    EXPECT_EQ(banktest::AuditRecordsHolding(kept, constants_), 1u);
    for (const std::string& name : slots) unlink(name.c_str());
    main_loop_pass();
    main_loop_pass();
    EXPECT_EQ(banktest::OperatorMessagesHolding(kept), 1u);
    EXPECT_EQ(banktest::AuditRecordsHolding(kept, constants_), 1u);
    EXPECT_EQ(StateOf(sale), kTrnFinished) << "and the request was done";
}

// A journal that does not read back whole (cut short, or not a journal) gives nothing back: the
// audit trail and the operator are told, and it is set aside for a look, not overwritten.
TEST_F(Confirmations, ADamagedJournalIsToldAndSetAside)
{
    const std::vector<uint8_t> r = Request({"0101123456"}, kPdvConfirmation, 32);
    ASSERT_EQ(keep_request_for_retry(r.data(), r.size(), 1, "na leitura da LOG: teste", "test"), 1);
    char path[512];
    JournalPath(path, sizeof path);
    const std::string whole = fwtest::ReadFile(path);
    ASSERT_GT(whole.size(), 12u);
    for (const std::string& damaged : {whole.substr(0, whole.size() - 1), std::string("not a journal")}) {
        fwtest::WriteFile(path, damaged);
        ForgetJournalForTest();
        ClearKeptRequestsForTest();
        EXPECT_EQ(journal_replay(), 0);
        EXPECT_EQ(KeptRequestCount(), 0);
        EXPECT_EQ(fwtest::ReadFile(std::string(path) + ".ilegivel"), damaged);
        EXPECT_FALSE(fwtest::Exists(path));
    }
    EXPECT_EQ(banktest::OperatorMessagesHolding("pendentes_021.jnl ilegivel (conteudo danificado)"), 2u);
}

// A kept request is the terminal's request whole, its tagged texts too (a card's security code
// may ride on it): the journal holds none of it in the clear, and two writes of the same entries
// differ (no keystream used twice). It still reads back whole.
TEST_F(Confirmations, TheJournalKeepsNoRequestInTheClear)
{
    const std::vector<uint8_t> r = Request({"0101123456", "CSEG:98765"}, kPdvNonConfirmation, 32);
    ASSERT_EQ(keep_request_for_retry(r.data(), r.size(), 1, "na leitura da LOG: teste", "test"), 1);
    char path[512];
    JournalPath(path, sizeof path);
    const std::string first = fwtest::ReadFile(path);
    ASSERT_FALSE(first.empty());
    for (const char* clear : {"CSEG:98765", "0101123456"}) EXPECT_EQ(first.find(clear), std::string::npos) << clear;
    const std::vector<uint8_t> other = Request({"0101654321"}, kPdvConfirmation, 32);
    ASSERT_EQ(keep_request_for_retry(other.data(), other.size(), 1, "na leitura da LOG: teste", "test"), 1);
    const std::string second = fwtest::ReadFile(path);
    EXPECT_NE(second.substr(8, 8), first.substr(8, 8)) << "a nonce of its own at every write";
    ForgetJournalForTest();
    ClearKeptRequestsForTest();
    EXPECT_EQ(journal_replay(), 2);
    EXPECT_EQ(KeptRequestCount(), 2);
}

// The journal's FNV-1a sum (32 bits), computed here by its definition.
uint32_t JournalSum(const std::string& bytes)
{
    uint32_t h = 2166136261u;
    for (const char c : bytes) {
        h ^= uint8_t(c);
        h *= 16777619u;
    }
    return h;
}

// The entries of a journal body in the clear: kind, key length and length (u16, low byte first),
// bytes.
std::string JournalEntryBytes(uint8_t kind, const std::string& bytes, size_t keyLength)
{
    std::string e(1, char(kind));
    e += char(keyLength & 0xFF);
    e += char(keyLength >> 8);
    e += char(bytes.size() & 0xFF);
    e += char(bytes.size() >> 8);
    return e + bytes;
}

// Every write draws a nonce of 17 bytes after the 8-byte magic: 16 identifier characters in
// 0x80-0xBF (6 random bits each) and a random extra byte, 104 bits in all; across 64 writes each of
// those bits takes both values (a bit that never changes would be missed with a chance of 2^-63).
// The body deciphers under the record cipher with those identifiers and extra byte, the module id
// as key index, into the entries and their sum.
TEST_F(Confirmations, TheJournalsNonceCarriesOver96RandomBitsAndKeysItsCipher)
{
    const std::vector<uint8_t> r = Request({"0101123456", "CSEG:98765"}, kPdvNonConfirmation, 32);
    char path[512];
    JournalPath(path, sizeof path);
    uint8_t seenOne[17] = {}, seenZero[17] = {};
    for (int n = 0; n < 64; ++n) {
        ASSERT_EQ(keep_request_for_retry(r.data(), r.size(), 1, "na leitura da LOG: teste", "test"), 1);
        const std::string file = fwtest::ReadFile(path);
        ASSERT_GT(file.size(), 8u + 17u + 4u);
        ASSERT_EQ(file.substr(0, 8), "DRVPEND3");
        const auto* nonce = reinterpret_cast<const uint8_t*>(file.data() + 8);
        for (int i = 0; i < 17; ++i) {
            if (i < 16) {
                ASSERT_EQ(nonce[i] & 0xC0, 0x80) << i;
            }
            seenOne[i] |= nonce[i];
            seenZero[i] |= uint8_t(~nonce[i]);
        }
        if (n == 0) {
            char a[9] = {}, b[9] = {};
            std::memcpy(a, nonce, 8);
            std::memcpy(b, nonce + 8, 8);
            std::string body = file.substr(25);
            ASSERT_EQ(CryptRecord(body.data(), body.data(), body.size(), a, b, 21, nonce[16]), 0);
            const std::string entries =
                JournalEntryBytes(kJournalKeptRequest, std::string(r.begin(), r.end()), r.size());
            ASSERT_EQ(body.size(), entries.size() + 4);
            EXPECT_EQ(body.substr(0, entries.size()), entries);
            const uint32_t sum = JournalSum(file.substr(0, 25) + entries);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(uint8_t(body[entries.size() + size_t(i)]), uint8_t(sum >> (8 * i)));
        }
        ClearKeptRequestsForTest();
        ForgetJournalForTest();
    }
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(seenOne[i] & seenZero[i], i < 16 ? 0x3F : 0xFF) << "nonce byte " << i;
    }
}

// A journal the previous layout wrote ("DRVPEND2", an 8-character hexadecimal nonce, "pendente"
// and the nonce as the cipher's identifiers) is still replayed: the request it kept is kept
// again and the mark it held owes its reversal again. The next write is in the current layout.
TEST_F(Confirmations, AJournalOfTheEarlierLayoutIsStillReplayed)
{
    const std::vector<uint8_t> r = Request({"0101123456"}, kPdvConfirmation, 32);
    std::string mark = std::string("EMP00001") + "123456" + "0101" + "TERM0001" + char(kTrnCancelled);
    ASSERT_EQ(mark.size(), 27u);
    const std::string entries = JournalEntryBytes(kJournalKeptRequest, std::string(r.begin(), r.end()), r.size()) +
                                JournalEntryBytes(kJournalMark, mark, 18);
    const std::string head = std::string("DRVPEND2") + "0a1b2c3d";
    std::string body = entries;
    const uint32_t sum = JournalSum(head + entries);
    for (int i = 0; i < 4; ++i) body += char(uint8_t(sum >> (8 * i)));
    ASSERT_EQ(CryptRecord(body.data(), body.data(), body.size(), "pendente", "0a1b2c3d", 21, 0), 0);
    char path[512];
    JournalPath(path, sizeof path);
    fwtest::WriteFile(path, head + body);

    EXPECT_EQ(journal_replay(), 2);
    EXPECT_EQ(KeptRequestCount(), 1);
    EXPECT_EQ(PendingReversalCount(), 1);
    EXPECT_FALSE(fwtest::Exists(std::string(path) + ".ilegivel"));

    const std::vector<uint8_t> other = Request({"0101654321"}, kPdvConfirmation, 32);
    ASSERT_EQ(keep_request_for_retry(other.data(), other.size(), 1, "na leitura da LOG: teste", "test"), 1);
    EXPECT_EQ(fwtest::ReadFile(path).substr(0, 8), "DRVPEND3");
    ForgetJournalForTest();
    ClearKeptRequestsForTest();
    ClearPendingReversalsForTest();
    EXPECT_EQ(journal_replay(), 3);
}

// A pre-authorisation takes no reversal: once it ends without one (undone after its approval,
// superseded while its answer was awaited, found in flight by the start-up recovery) it is settled
// and its enciphered card number goes with it; the main record keeps only the masked number. A
// credit sale undone keeps its copy, for the 0420 that carries the card.
TEST_F(Confirmations, APreAuthorisationEndedWithoutAReversalDropsItsCardCopy)
{
    enum class End { Undone, Superseded, Recovered };
    const struct {
        const char* name;
        banktest::SaleKind kind;
        End end;
        bool copyKept;
    } cases[] = {
        {"pre-authorisation undone", banktest::SaleKind::PreAuthorisation, End::Undone, false},
        {"pre-authorisation superseded", banktest::SaleKind::PreAuthorisation, End::Superseded, false},
        {"pre-authorisation recovered", banktest::SaleKind::PreAuthorisation, End::Recovered, false},
        {"credit sale undone", banktest::SaleKind::Credit, End::Undone, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetTimeoutTableForTest();
        ClearPendingReversalsForTest();
        SentHostMessages().clear();
        banktest::MadeSale made;
        banktest::SaleOptions options;
        options.kind = c.kind;
        options.keyByte = 7;
        ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(
            banktest::SaleCard::Swiped, c.end == End::Undone ? banktest::SaleEnd::Approved : banktest::SaleEnd::Awaited,
            &made, options));
        ASSERT_EQ(made.complement[kCompCardMarker], '*') << "the copy is there while the answer is awaited";
        if (c.end == End::Undone) {
            Undo(8);
        } else if (c.end == End::Superseded) {
            int index = -1;
            ASSERT_NE(find_timeout_entry(1, "TERM0001", "EMP00001", &index), 0);
            PendingReversal owed = {};
            EXPECT_EQ(marca_trn_cancelada(index, &owed), 0) << "no reversal to send";
        } else {
            ResetTimeoutTableForTest();  // a new run: nothing of the last one's table is left
            uint8_t m[kBankMainRecordSize], cp[kBankComplementSize];
            recover_transaction_log(m, cp);
        }
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_EQ(read_log_record("EMP00001", main, complement, made.nsu.c_str(), made.mmdd.c_str()), 0);
        EXPECT_EQ(main[kLogState], kTrnCancelled);
        bool copy = complement[kCompCardMarker] == '*';
        for (size_t i = 0; i < kLogCardWidth; ++i) copy = copy || complement[kCompCard + i] != 0;
        EXPECT_EQ(copy, c.copyKept);
        const std::string card(reinterpret_cast<const char*>(main + kLogCard));
        EXPECT_EQ(card, c.copyKept ? std::string(banktest::kMadeSaleCard) : std::string("550000******0004"));
    }
}

TEST_F(Confirmations, AnUndoOfASaleStillAwaitingItsAnswerMarksTheExchange)
{
    // The sale's exchange is the one its send left awaiting the answer.
    const Logged sale = Log(Sale{kTrnSent});
    int index = -1;
    ASSERT_NE(find_timeout_entry(1, "TERM0001", "EMP00001", &index), 0);
    EXPECT_EQ(PendingExchanges().entries[index].undoRequested, 0u);
    Undo(8);
    EXPECT_EQ(PendingExchanges().entries[index].undoRequested, 1u);
    EXPECT_TRUE(SentHostMessages().empty());
    EXPECT_EQ(StateOf(sale), kTrnSent);
}

TEST_F(Confirmations, AnUndoAfterMidnightFindsThePreviousDaysSale)
{
    // 1 March after 28 February (2026 is no leap year).
    UseFakeClock(fwtest::LocalSeconds(2026, 2, 28, 23, 59, 0));
    const Logged sale = Log(Sale{});
    ASSERT_EQ(sale.mmdd, "0228");
    UseFakeClock(fwtest::LocalSeconds(2026, 3, 1, 0, 1, 0));
    Undo(8);
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(Mti(0), "0420");
    EXPECT_EQ(StateOf(sale), kTrnCancelled);

    // A sale of today comes first.
    SentHostMessages().clear();
    ResetTimeoutTableForTest();
    const Logged today = Log(Sale{});
    SetState(sale, kTrnApproved);
    Undo(8);
    EXPECT_EQ(StateOf(today), kTrnCancelled);
    EXPECT_EQ(StateOf(sale), kTrnApproved);
}

// ----- the host messages of a sale made through the module's own road -----------------------------

// The company's BIN table holds the made sale's card; the sale is made by the request road and
// ended by the host's answer, and the terminal's word on it is handled as the reception hands it.
class MadeSaleConfirmations : public banktest::BankLinkTree {
protected:
    void SetUp() override
    {
        BankLinkTree::SetUp();
        WriteConfig("config/dravonel/EMP00001/TAB062BINS.ini", "[geral]\nNumeroBins=1\n[bins]\nitem_1=550000-559999CN010\n");
        WriteConfig("config/dravonel/EMP00001/TAB063PARAMS.ini",
                    "[geral]\nNumeroParams=1\n[params]\nitem_1=010CN0200003000Credito a vista\n");
        NV_InifileCacheClear();
        const int32_t index = Open();
        Bank().companies[index].state = kCompanyReady;
        ResetTimeoutTableForTest();
        SentHostMessages().clear();
    }
    void Tell(uint8_t type, const banktest::MadeSale& sale)
    {
        SentHostMessages().clear();
        Handle(Request({sale.mmdd + sale.nsu}, type, 48));
    }
    static hostsim::IsoMessage Sent(size_t i)
    {
        hostsim::IsoMessage m;
        EXPECT_TRUE(banktest::ParseHostMessage(SentHostMessages().at(i).message, &m));
        return m;
    }
};

// The confirmation of a made sale: the sale's processing code, amount, NSU, time and date, the
// code the host gave (field 38) and its reference (field 127); the card number (field 2) only for
// a chip sale, also one of the acquirer's own BIN group "001", whose 0200 left field 35 out. The
// record ends finished.
TEST_F(MadeSaleConfirmations, TheConfirmationCarriesTheSalesOwnValues)
{
    const struct {
        banktest::SaleCard card;
        const char* group;  // the BIN group of the card's range
    } cases[] = {
        {banktest::SaleCard::Swiped, "010"}, {banktest::SaleCard::Chip, "010"}, {banktest::SaleCard::Chip, "001"}};
    int32_t index = -1;
    ASSERT_NE(find_company_entry("EMP00001", &index), 0);
    BinRangeEntry& range = Bank().companies[index].tables.bins[0];
    for (const auto& [card, group] : cases) {
        SCOPED_TRACE(std::to_string(int(card)) + "/" + group);
        std::memcpy(range.brand, group, 3);
        banktest::MadeSale sale;
        ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(card, banktest::SaleEnd::Approved, &sale));
        std::memcpy(range.brand, "010", 3);
        EXPECT_EQ(sale.request.fields.count(35), std::strcmp(group, "001") == 0 ? 0u : 1u);
        ASSERT_EQ(sale.main[kLogState], kTrnApproved);
        Tell(kPdvConfirmation, sale);
        ASSERT_EQ(SentHostMessages().size(), 1u);
        EXPECT_EQ(SentHostMessages()[0].routing, "TERM0001");
        const hostsim::IsoMessage m = Sent(0);
        EXPECT_EQ(m.mti, "0202");
        EXPECT_EQ(m.fields.at(3), "003000");
        EXPECT_EQ(m.fields.at(4), "000000002000");
        EXPECT_EQ(m.fields.at(11), sale.nsu);
        EXPECT_EQ(m.fields.at(12), sale.request.fields.at(12));
        EXPECT_EQ(m.fields.at(13), sale.mmdd);
        EXPECT_EQ(m.fields.at(38), "A1B2C3");
        EXPECT_EQ(m.fields.at(127), "00000000123") << "the simulator's reference after 122";
        if (card == banktest::SaleCard::Chip) {
            EXPECT_EQ(m.fields.count(2) ? m.fields.at(2) : "", "5500000000000004");
        } else {
            EXPECT_EQ(m.fields.count(2), 0u);
        }
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_EQ(read_log_record("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
        EXPECT_EQ(main[kLogState], kTrnFinished);
    }
}

// The non-confirmation of a made swiped sale: one 0420 with the track's card, '=' and '0' to 37
// characters, the sale's amount and date, "78", and the sale in field 90; the record is cancelled.
TEST_F(MadeSaleConfirmations, TheNonConfirmationsReversalCarriesTheSale)
{
    banktest::MadeSale sale;
    ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Approved, &sale));
    Tell(kPdvNonConfirmation, sale);
    ASSERT_EQ(SentHostMessages().size(), 1u);
    const hostsim::IsoMessage m = Sent(0);
    EXPECT_EQ(m.mti, "0420");
    EXPECT_EQ(m.fields.at(35), "5500000000000004=" + std::string(20, '0'));
    EXPECT_EQ(m.fields.at(3), "003000");
    EXPECT_EQ(m.fields.at(4), "000000002000");
    EXPECT_EQ(m.fields.at(13), sale.mmdd);
    EXPECT_EQ(m.fields.at(39), "78");
    EXPECT_EQ(m.fields.at(90), "0200" + sale.nsu + sale.mmdd + std::string(28, '0'));
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(read_log_record("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
    EXPECT_EQ(main[kLogState], kTrnCancelled);
}

}  // namespace

namespace {

// ----- the undo's reach across starts --------------------------------------------------------------

// An approved sale whose reply its terminal took as lost; the module stopped for days; a start (row:
// another terminal sells; row: nothing is logged), a stop and another start the same day; then the
// terminal undoes its sale. The day of the sale stays in the undo's reach while the sale awaits its
// terminal's word, however many starts came since: one 0420, the sale cancelled.
TEST_F(Confirmations, AnUndoReachesASaleAwaitingItsWordWhateverTheStartsSinceItsDay)
{
    struct Case {
        const char* name;
        int month;  // each row on days of its own, later than the last row's
        int daysLater;
        bool otherSells;
    } const cases[] = {
        {"two days later another terminal sells, a second start that day", 3, 2, true},
        {"four days later another terminal sells, a second start that day", 4, 4, true},
        {"two days later nothing is logged, a second start that day", 5, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseFakeClock(fwtest::LocalSeconds(2026, c.month, 10, 12, 0, 0));
        const Logged sale = Log(Sale{});
        UseFakeClock(fwtest::LocalSeconds(2026, c.month, 10 + c.daysLater, 9, 0, 0));
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        recover_transaction_log(main, complement);
        if (c.otherSells) Log(Sale{kTrnApproved, 32, "002000", "00", 3, "TERM0002"});
        UseFakeClock(fwtest::LocalSeconds(2026, c.month, 10 + c.daysLater, 9, 30, 0));
        recover_transaction_log(main, complement);
        SentHostMessages().clear();
        Undo(8);
        ExpectUndoneOnce(sale);
        ResetTimeoutTableForTest();
        ClearPendingReversalsForTest();
    }
}

// The same after a stop of days when the start could not read the log (a read fails, or its search
// cannot start; row: a first start read it, a second the same day could not): the days it could not
// read stay in the undo's reach. The undo that comes while the log still fails is kept; the one that
// comes once it reads (before the passes read the day again) searches the day. Either way, once
// the log reads, the sale is undone once.
struct UnreadStart {
    const char* name;
    banktest::LogFault::Kind fault;
    bool firstStartReads;
    bool undoWhileFailing;
};
void PrintTo(const UnreadStart& c, std::ostream* os) { *os << c.name; }
// Each row on a log of its own.
class UndoAfterAnUnreadStart : public Confirmations, public ::testing::WithParamInterface<UnreadStart> {};

TEST_P(UndoAfterAnUnreadStart, TheUndoReachesTheDayItCouldNotRead)
{
    const UnreadStart& c = GetParam();
    UseFakeClock(fwtest::LocalSeconds(2026, 6, 10, 12, 0, 0));
    const Logged sale = Log(Sale{});
    UseFakeClock(fwtest::LocalSeconds(2026, 6, 13, 9, 0, 0));
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    if (c.firstStartReads) recover_transaction_log(main, complement);
    SentHostMessages().clear();
    {
        banktest::LogFault fault(c.fault);
        recover_transaction_log(main, complement);
        if (c.undoWhileFailing) Undo(8);
    }
    if (!c.undoWhileFailing) Undo(8);
    main_loop_pass();
    main_loop_pass();
    // The sale reversed: its 0420 (the passes' read of the day may list it again before its 0430,
    // a repeat the host takes as the same reversal).
    ASSERT_FALSE(SentHostMessages().empty()) << "the sale's 0420";
    for (const auto& m : SentHostMessages()) {
        EXPECT_EQ(m.message.substr(0, 4), "0420");
        EXPECT_EQ(m.routing, "00" + sale.nsu);
    }
    EXPECT_EQ(StateOf(sale), kTrnCancelled);
    EXPECT_EQ(KeptRequestCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Confirmations, UndoAfterAnUnreadStart,
    ::testing::Values(UnreadStart{"AReadFailsTheUndoWhileItFails", banktest::LogFault::Reads, false, true},
                      UnreadStart{"TheSearchCannotStartTheUndoWhileItFails", banktest::LogFault::Opens, false, true},
                      UnreadStart{"AReadFailsTheUndoOnceItReads", banktest::LogFault::Reads, false, false},
                      UnreadStart{"TheSearchCannotStartTheUndoOnceItReads", banktest::LogFault::Opens, false, false},
                      UnreadStart{"AFirstStartReadsASecondCannot", banktest::LogFault::Reads, true, true}),
    [](const ::testing::TestParamInfo<UnreadStart>& i) { return std::string(i.param.name); });

// Eleven days each holding a sale awaiting its terminal's word (one terminal a day), then a start
// weeks later: no limit of days is told, and the undo of the first day's terminal reverses its
// sale, the oldest, and only that one.
TEST_F(Confirmations, NoLimitOfDaysForATerminalsUndo)
{
    std::vector<Logged> sales;
    std::vector<std::string> terminals;
    for (int d = 0; d < 11; ++d) {
        terminals.push_back("TERM00" + std::to_string(10 + d));
        UseFakeClock(fwtest::LocalSeconds(2026, 11, 1 + d, 12, 0, 0));
        Sale s;
        s.terminal = terminals.back().c_str();
        sales.push_back(Log(s));
    }
    UseFakeClock(fwtest::LocalSeconds(2026, 11, 28, 9, 0, 0));
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    recover_transaction_log(main, complement);
    EXPECT_EQ(banktest::AuditRecordsHolding("Desfazimento alcanca", constants_), 0u);
    SentHostMessages().clear();
    undo_thread(UndoHeader(8, terminals[0].c_str()).data());
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(Mti(0), "0420");
    EXPECT_EQ(SentHostMessages()[0].routing, "00" + sales[0].nsu);
    EXPECT_EQ(StateOf(sales[0]), kTrnCancelled);
    for (size_t i = 1; i < sales.size(); ++i) EXPECT_EQ(StateOf(sales[i]), kTrnApproved);
}

}  // namespace

namespace {

// The undo is journalled before its terminal hears "Desfaz. recebido": a kill once it was answered
// (its search not begun) leaves it to the next start, whose passes reverse the sale once.
TEST_F(Confirmations, AnUndoAnsweredThenKilledIsDoneByTheNextStart)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    const Logged sale = Log(Sale{});
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_EQ(setenv(kCrashPointVariable, kCrashUndoAnswered, 1), 0);
    EXPECT_EXIT(Handle(UndoHeader(8)), ::testing::KilledBySignal(SIGKILL), "");
    unsetenv(kCrashPointVariable);
    EXPECT_EQ(StateOf(sale), kTrnApproved);

    // The next run: nothing of this one in memory but what the journal kept.
    ResetTimeoutTableForTest();
    ClearPendingReversalsForTest();
    ClearKeptRequestsForTest();
    ForgetJournalForTest();
    SentHostMessages().clear();
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    recover_transaction_log(main, complement);
    EXPECT_EQ(journal_replay(), 1) << "the undo";
    MakeOwedReversalsDueForTest();
    main_loop_pass();
    main_loop_pass();
    ExpectUndoneOnce(sale);
}

}  // namespace
