// The reception of terminal requests: the length checks, the extended-warranty check and mapping,
// the busy check, the dispatch of openings and closings with their replies, the sign-on that an
// opening sends, and the card-range list to the core.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bank_link_fixture.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "prods_fixture.h"
#include "tvodravo.h"

namespace {

using banktest::Block;
using banktest::Decode;
using banktest::Request;
using banktest::SentHostMessages;
using banktest::SentReplies;

// Drives the bank module's request handling in process: each test writes ini files and company
// records, passes a request to Handle and checks what was sent. Terminal replies collect in
// SentReplies and host messages in SentHostMessages, while the company table, parked requests and
// pending exchanges stay readable through Bank() and PendingExchanges(). That state carries over
// from one request to the next within a test, so loops clear the replies before each case. A test
// that rewrites an ini file which may already have been read must clear the ini cache before the
// next opening.
class Reception : public banktest::BankLinkTree {};

// One request, one expected answer (or none).
struct ReplyCase {
    const char* name;
    std::vector<uint8_t> request;
    // False means that the request must produce no reply at all; result, text, code and length are
    // then not looked at.
    bool answered;
    uint8_t result;
    const char* text;
    // Null stands for an accepted opening, whose second item has tag 'C' and length 82 in place of
    // the 'H' item with a code.
    const char* code;
    // Size of the whole reply, 30-byte header included. It follows the text: "Transacao nao
    // permitida" is seven characters longer than "Nao existe conf.", so that reply has 142 bytes
    // and not 135.
    size_t length;
};

TEST_F(Reception, OpeningsClosingsAndRefusals)
{
    std::vector<uint8_t> tooShort = Request({"CARTAO:123"}, 1, 2);
    // Raising the byte at offset 28 by one makes the request claim one byte more of variable part
    // than it carries, which the length check must notice.
    tooShort[28] = uint8_t(tooShort[28] + 1);
    // The cases run in order on the same bank state. Code 2 closes with a reply and 4 without one;
    // code 1 opens with a reply, and 3 stays silent even when the opening fails.
    const ReplyCase cases[] = {
        {"close", Request({}, 1, 2), true, 0, "Terminal Fechado", "00", 135},
        {"silent close", Request({}, 1, 4), false, 0, nullptr, nullptr, 0},
        {"open", Request({}, 1, 1), true, 0, "Terminal Aberto", nullptr, 130},
        {"company unfit for a path", Request({}, 1, 1, "../../ab"), true, 0xFF, "Nao existe conf.", "S5", 135},
        {"company without a record", Request({}, 1, 1, "EMP00077"), true, 0xFF, "Nao existe conf.", "S5", 135},
        {"opening 3 that fails", Request({}, 1, 3, "EMP00077"), false, 0, nullptr, nullptr, 0},
        {"opening 3 without SolicitaCarga", Request({}, 1, 3), false, 0, nullptr, nullptr, 0},
        {"GAREST blocked", Request({"GAREST:1"}, 1, 1), true, 0xFF, "Transacao nao permitida", "FF", 142},
        {"variable part longer than received", tooShort, false, 0, nullptr, nullptr, 0},
        {"header only in part", std::vector<uint8_t>(29, 1), false, 0, nullptr, nullptr, 0},
        {"type 132", Request({"TRILHA2:5512345678901234=2912"}, 132), false, 0, nullptr, nullptr, 0},
        {"type 133", Request({"TRILHA2:5512345678901234=2912"}, 133), false, 0, nullptr, nullptr, 0},
    };
    for (const ReplyCase& c : cases) {
        SentReplies().clear();
        // Captures standard output while the request is handled, because a dropped message is
        // dumped there in hex. The bytes 35 35 31 32 searched for below are the ASCII digits
        // "5512", the start of the track in the type 132 and 133 cases.
        fwtest::FdCapture out(1);
        Handle(c.request);
        const std::string dump = out.Finish();
        ASSERT_EQ(SentReplies().size(), c.answered ? 1u : 0u) << c.name;
        if (!c.answered) {
            // A wrong message shows its header, never the track of its variable part.
            EXPECT_EQ(dump.find("35  35  31  32"), std::string::npos) << c.name << dump;
            continue;
        }
        const auto& raw = SentReplies()[0];
        EXPECT_EQ(raw.size(), c.length) << c.name;
        const coresim::DecodedReply r = Decode(raw);
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.terminalId, "TERM0001") << c.name;
        ASSERT_GE(r.items.size(), 2u) << c.name;
        EXPECT_EQ(r.items[0].tag, 'D');
        EXPECT_EQ(r.items[0].data, c.text) << c.name;
        if (c.code) {
            EXPECT_EQ(r.items[1].tag, 'H') << c.name;
            EXPECT_EQ(r.items[1].data, Block(c.code, '\0')) << c.name;
        } else {
            EXPECT_EQ(r.items[1].tag, 'C') << c.name;
            EXPECT_EQ(r.items[1].length, 82) << c.name;
        }
        // The length declared in the reply must match the bytes sent after the header, for example
        // 135 - 30 = 105 for a closing.
        EXPECT_EQ(r.variableLength, c.length - 30) << c.name;
    }
    // The next request after the refused ones is answered.
    SentReplies().clear();
    Handle(Request({}, 1, 2));
    EXPECT_EQ(SentReplies().size(), 1u);
}

TEST_F(Reception, AnOpeningSignsOnAndAClosingClosesTheCompany)
{
    int32_t index = Open();
    CompanyTableEntry& e = Bank().companies[index];
    EXPECT_EQ(e.state, kCompanySignOnSent);
    EXPECT_STREQ(e.establishment, "000001234567890");
    EXPECT_EQ(e.mkUsed, 1);
    // The switches are compared by count, seven for credit and eight for debit, so the check does
    // not depend on a terminator after them.
    EXPECT_EQ(std::string(e.creditSwitches, 7), "1001000");
    EXPECT_EQ(std::string(e.debitSwitches, 8), "10000100");

    // An opening of a known company sends a new 0800 and enters its exchange; the older sign-on
    // of the terminal is superseded.
    e.state = kCompanyReady;
    const std::vector<uint8_t> again = Request({}, 1, 1);
    // abre_pdv is called directly here, without Handle, so the request has to be put into the bank
    // state by hand first.
    std::memcpy(Bank().request, again.data(), again.size());
    ASSERT_EQ(abre_pdv(&index, nullptr), 1);
    EXPECT_EQ(Bank().companies[index].state, kCompanySignOnSent);
    ASSERT_EQ(SentHostMessages().size(), 1u);
    const banktest::HostMessage& m = SentHostMessages()[0];
    EXPECT_EQ(m.message.substr(0, 4), "0800");
    EXPECT_EQ(m.routing.substr(0, 2), "00");
    ASSERT_EQ(PendingExchanges().count, 1);
    const TimeoutTableEntry& t = PendingExchanges().entries[0];
    EXPECT_EQ(t.internalCode, kTimeoutSignOn);
    // The routing is "00" followed by the six-digit NSU of the pending entry; this shared number
    // ties the message sent to the exchange that waits for its answer.
    EXPECT_EQ(std::string(t.nsu, 6), m.routing.substr(2));
    EXPECT_EQ(std::string(t.terminalId, 8), "TERM0001");

    // The logged sign-on: code 1, state 1, the NSU that the message and the entry carry.
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    // The record is looked up by company, NSU and the four-character log date. Both values are
    // copied with an explicit length, which gives the call terminated strings whatever the entry's
    // arrays hold.
    ASSERT_EQ(read_log_record("EMP00001", main, complement, std::string(t.nsu, 6).c_str(),
                              std::string(t.logDate, 4).c_str()),
              0);
    EXPECT_EQ(main[kLogTrnCode], 1);
    EXPECT_EQ(main[kLogState], kTrnSent);
    EXPECT_NE(m.message.find(std::string(t.nsu, 6)), std::string::npos);

    Handle(Request({}, 1, 4));
    EXPECT_EQ(Bank().companies[index].state, kCompanyClosed);
    EXPECT_TRUE(SentReplies().empty());
}

TEST_F(Reception, AnOpeningReadsTheCompanysSwitches)
{
    // The company's own file wins over the general one: both give an establishment code, and the
    // one from here is expected below.
    WriteConfig("config/empresas/EMP00001/dravonel.ini",
                "[geral]\nCodigoEstabelecimento=000009999999999\nEnviaDataJuliana=7\n[Credito]\nCreditoVista=nao\n"
                "PreAutorizacao=SIM\n");
    WriteConfig("config/dravonel.ini", "[geral]\nCodigoEstabelecimento=000001234567890\n[Debito]\nDebitoVista=1\n"
                                       "PreDatado=Sim\nPrazoPrimeiraParcela=0\nColetaDataPrimParcela=1\n"
                                       "[EMP00001]\nMkUtilizada=7\n");
    WriteConfig("config/tarvocfg.ini", "[EMP00001]\nBloqueiaChipDravonel=1\n[Geral]\nInfoCvmPDV=1\n"
                                       "[Config]\nHabilitaTicketReduzido=1\n");
    WriteConfig("config/tarvo.ini", "[Servicos]\nEnviaServicoU=nao\n");
    // Drops ini contents read earlier, so that the opening sees the files just written.
    NV_InifileCacheClear();
    const int32_t index = Open();
    const CompanyTableEntry& e = Bank().companies[index];
    EXPECT_STREQ(e.establishment, "000009999999999") << "the company's own file";
    // Compared with the 1001000 of the test above, CreditoVista=nao turns the first switch off and
    // PreAutorizacao=SIM turns the fifth on. Yes and no are accepted in more than one spelling: 1,
    // Sim and SIM all switch on in this test.
    EXPECT_EQ(std::string(e.creditSwitches, 7), "0001100");
    EXPECT_EQ(std::string(e.debitSwitches, 8), "10010101") << "the general file: the own one has no DebitoVista";
    EXPECT_EQ(e.firstInstallmentTerm, 0);
    EXPECT_EQ(e.mkUsed, 1) << "a value other than 1, 2 or 3";
    // The file says 7, and the field still holds a plain 1.
    EXPECT_EQ(e.sendJulianDate, 1);
    EXPECT_EQ(e.blockChip, 1);
    EXPECT_EQ(e.infoCvmPdv, 1);
    EXPECT_EQ(e.reducedTicket, 1);
    EXPECT_EQ(e.sendServiceU, 0);

    // Multi-company mode opens only a company with its own file.
    WriteConfig("config/tarvocfg.ini", "[Config]\nTipoConfTarvo=MultiEmpresa\n");
    // EMP00002 gets a company record but no dravonel.ini of its own. The general file still has an
    // establishment code, yet in this mode that is not enough to open the company.
    Company("EMP00002");
    NV_InifileCacheClear();
    Handle(Request({}, 1, 1, "EMP00002"));
    ASSERT_EQ(SentReplies().size(), 1u);
    EXPECT_EQ(Decode(SentReplies()[0]).items[0].data, "Nao existe conf.");
}

// An opening that fails takes no entry and sends nothing: a company record that is short or of an
// older version, an acquirer file without an establishment code. Once its files are right the
// company opens in the slot that stayed free.
TEST_F(Reception, AFailedOpeningTakesNoEntry)
{
    Company("EMP00003");
    WriteConfig("config/empresas/EMP00003/dravonel.ini", "[geral]\nCodigoVevo=V3\n");
    Company("EMP00004");
    std::string old = fwtest::ReadFile("config/EMP00004.cnf");
    ASSERT_EQ(old.size(), kCompanyCnfSize);
    // The first two bytes hold the record version, low byte first: 271 is 1 * 256 + 15, so 15 goes
    // into byte 0 and 1 into byte 1. The size stays right, which leaves the version as the only
    // reason for the refusal.
    old[0] = char(271 & 0xFF);
    old[1] = char(271 >> 8);
    fwtest::WriteFile("config/EMP00004.cnf", old);
    Company("EMP00005");
    // One byte less than a full record is enough for the opening to be refused.
    fwtest::WriteFile("config/EMP00005.cnf", fwtest::ReadFile("config/EMP00005.cnf").substr(0, kCompanyCnfSize - 1));
    NV_InifileCacheClear();
    // The count before the failures is also the index of the next free slot, which the successful
    // opening at the end must receive.
    const int32_t used = Bank().companyCount;
    for (const char* company : {"EMP00003", "EMP00004", "EMP00005"}) {
        SentReplies().clear();
        Handle(Request({}, 1, 1, company));
        ASSERT_EQ(SentReplies().size(), 1u) << company;
        const coresim::DecodedReply r = Decode(SentReplies()[0]);
        EXPECT_EQ(r.result, 0xFF) << company;
        EXPECT_EQ(r.items[0].data, "Nao existe conf.") << company;
        EXPECT_EQ(r.items[1].data, Block("S5", '\0')) << company;
        EXPECT_EQ(find_company_entry(company, nullptr), kCompanyUnknown) << company;
        EXPECT_EQ(Bank().companyCount, used) << company;
        EXPECT_TRUE(SentHostMessages().empty()) << company;
    }

    WriteConfig("config/empresas/EMP00003/dravonel.ini", "[geral]\nCodigoEstabelecimento=000003\nCodigoVevo=V3\n");
    NV_InifileCacheClear();
    SentReplies().clear();
    Handle(Request({}, 1, 1, "EMP00003"));
    int32_t index = -1;
    EXPECT_EQ(find_company_entry("EMP00003", &index), kCompanySignOnSent);
    EXPECT_EQ(index, used);
    // The six-digit code is padded with nine spaces to the field's 15 characters.
    EXPECT_STREQ(Bank().companies[index].establishment, "000003         ");
    EXPECT_STREQ(Bank().companies[index].networkCode, "V3");
    ASSERT_EQ(SentReplies().size(), 1u);
    EXPECT_EQ(Decode(SentReplies()[0]).items[0].data, "Terminal Aberto");
    EXPECT_EQ(SentHostMessages().size(), 1u);
}

TEST_F(Reception, ASignOnWithoutRoomInTheTableLeavesTheCompanyWaitingAndTheOpeningAnswered)
{
    // Fills the pending table to its last place. The entries belong to OTHER001, because a pending
    // code 32 for TERM0001 would make that terminal busy and the opening would be refused for
    // another reason.
    for (int i = 0; i < kTimeoutEntriesMax; ++i)
        ASSERT_EQ(insert_timeout_entry("OTHER001", "000001", 60, "EMP00002", 32, "", "0101", nullptr, nullptr,
                                       nullptr, nullptr, 0, 0),
                  1);
    Handle(Request({}, 1, 1));
    int32_t index = -1;
    // The company keeps its table entry in a state that still asks for a sign-on. The terminal
    // gets its normal answer, since the opening itself succeeded.
    EXPECT_EQ(find_company_entry("EMP00001", &index), kCompanyNeedsSignOn);
    EXPECT_TRUE(SentHostMessages().empty());
    ASSERT_EQ(SentReplies().size(), 1u);
    EXPECT_EQ(Decode(SentReplies()[0]).items[0].data, "Terminal Aberto");
}

// A transaction that opens its company parks only behind a sign-on that left: without one it
// would wait for an answer that never comes.
TEST_F(Reception, ATransactionOpeningItsCompanyWithoutRoomForTheSignOnIsRefusedAtOnce)
{
    for (int i = 0; i < kTimeoutEntriesMax; ++i)
        ASSERT_EQ(insert_timeout_entry("OTHER001", "000001", 60, "EMP00002", 32, "", "0101", nullptr, nullptr,
                                       nullptr, nullptr, 0, 0),
                  1);
    Handle(Request({"000000001000"}, 1, 48));
    int32_t index = -1;
    EXPECT_EQ(find_company_entry("EMP00001", &index), kCompanyNeedsSignOn);
    EXPECT_TRUE(SentHostMessages().empty());
    EXPECT_EQ(Bank().parkedCount, 0);
    ASSERT_EQ(SentReplies().size(), 1u);
    const coresim::DecodedReply r = Decode(SentReplies()[0]);
    // The refusal must come as a reply of its own, with nothing parked and nothing sent to the
    // host.
    EXPECT_EQ(r.result, 83);
    EXPECT_EQ(r.items[0].data, "Servico indisp.");
    EXPECT_EQ(r.items[1].data, Block("S0", '\0'));

    // With room the sign-on leaves and the request waits for its answer.
    ResetTimeoutTableForTest();
    SentReplies().clear();
    // The company is already in the table from the first attempt, waiting for a sign-on, so this
    // request is the one that triggers it.
    Handle(Request({"000000001000"}, 1, 48, "EMP00001"));
    EXPECT_EQ(find_company_entry("EMP00001", &index), kCompanySignOnSent);
    EXPECT_EQ(Bank().parkedCount, 1);
    EXPECT_TRUE(SentReplies().empty());
}

TEST_F(Reception, ExtendedWarrantyMapsTheCompanyAndTheReplyCarriesTheTerminalsOwn)
{
    // With the block on, a GAREST request is refused with code "FF" before any mapping matters, as
    // the first test shows.
    Bank().blockGarest = 0;
    WriteConfig("config/garantiaestendida.ini", "[GAR00001]\nGAREST=EMP00001\n[GAR00002]\nGAREST=ab\n");
    load_garest_table();
    struct Case {
        const char* company;
        const char* text;
        bool mapped;
    } cases[] = {
        {"GAR00001", "Terminal Aberto", true},
        {"GAR00002", "Nao existe conf.", true},   // a short value is no company code
        {"EMP00001", "Terminal Aberto", false},   // not configured: handled for its own company
    };
    for (const Case& c : cases) {
        SentReplies().clear();
        Handle(Request({"GAREST:1"}, 1, 1, c.company));
        ASSERT_EQ(SentReplies().size(), 1u) << c.company;
        const coresim::DecodedReply r = Decode(SentReplies()[0]);
        // The reply must carry the company that the terminal sent, even where the request was
        // handled under EMP00001.
        EXPECT_EQ(r.company, c.company);
        EXPECT_EQ(r.items[0].data, c.text) << c.company;
    }
    int32_t index = -1;
    // The table entry belongs to the company mapped to; the terminal's GAR00001 must not take one.
    EXPECT_NE(find_company_entry("EMP00001", &index), 0);
    EXPECT_EQ(find_company_entry("GAR00001", &index), 0);

    // A company without its own section takes the value of the section "Geral".
    WriteConfig("config/garantiaestendida.ini", "[GAR00001]\nGAREST=EMP00002\n[geral]\nGAREST=EMP00001\n");
    NV_InifileCacheClear();
    // Releases the table of the first load before the second load puts a new one in its place.
    NV_MemFree(Bank().garest);
    load_garest_table();
    SentReplies().clear();
    Handle(Request({"GAREST:1"}, 1, 1, "GAR00009"));
    ASSERT_EQ(SentReplies().size(), 1u);
    const coresim::DecodedReply r = Decode(SentReplies()[0]);
    EXPECT_EQ(r.company, "GAR00009");
    EXPECT_EQ(r.items[0].data, "Terminal Aberto");
    EXPECT_EQ(find_company_entry("GAR00009", &index), 0);
}

TEST_F(Reception, OnlyAPendingTransactionMakesTheTerminalBusy)
{
    struct Case {
        uint8_t code;
        const char* terminal;
        // Code 32 blocks its own terminal only: the same code pending for TERM0002 leaves TERM0001
        // free, and so do codes 1 and 8 for TERM0001 itself.
        bool busy;
    } cases[] = {{32, "TERM0001", true}, {1, "TERM0001", false}, {8, "TERM0001", false}, {32, "TERM0002", false}};
    for (const Case& c : cases) {
        // Each case must see exactly one pending entry; one left from the code 32 case would keep
        // TERM0001 busy in those that follow.
        ResetTimeoutTableForTest();
        SentReplies().clear();
        ASSERT_EQ(insert_timeout_entry(c.terminal, "000001", 60, "EMP00001", c.code, "", "0101", nullptr, nullptr,
                                       nullptr, nullptr, 0, 0),
                  1);
        // A closing serves as the probe: a free terminal gets "Terminal Fechado", a busy one the
        // refusal with "V7".
        Handle(Request({}, 1, 2));
        ASSERT_EQ(SentReplies().size(), 1u);
        const coresim::DecodedReply r = Decode(SentReplies()[0]);
        EXPECT_EQ(r.items[0].data, c.busy ? "Transacao em andamento" : "Terminal Fechado") << int(c.code);
        if (c.busy) {
            EXPECT_EQ(r.result, 0xFF);
            EXPECT_EQ(r.items[1].data, Block("V7", '\0'));
        }
    }
}

TEST_F(Reception, AnOpeningRegistersTheCardRangesWithTheCore)
{
    // Each item is a range of six-digit prefixes followed by a brand and a number. The products
    // table writes the same pair the other way round: CB001 here is '001CB' there.
    WriteConfig("config/dravonel/EMP00001/TAB062BINS.ini",
                "[geral]\nNumeroBins=2\n[bins]\nitem_1=400000-499999CB001\nitem_2=300000-300999DN003\n");
    // The products database knows both brands (the database of institution 5 serves the test).
    ASSERT_EQ(mkdir("scratch", 0700), 0);
    ASSERT_TRUE(prodstest::MakeProductsDatabase(dir_ + "/scratch"));
    // Moves the generated database to config/prods, where the open call below expects it.
    ASSERT_EQ(rename("scratch/config/prods", "config/prods"), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/config/prods/prods.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO IF_ISSUER_COD_PROD VALUES(5, '001CB', 2, 10), (5, '003DN', 2, 10)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // The product state is reset before the traits and institution 5 are set, and the database is
    // complete and closed by then, so the initialisation finds the added rows.
    ResetProdutoTarvoForTest();
    ProductsUseTraits(ProductsBankTraits());
    InicializaProdutoTarvo(5);
    SetProductOptions(1);
    NV_InifileCacheClear();
    Handle(Request({}, 1, 1));
    // The card-range list goes out first and the answer to the opening second; the checks below
    // rely on that order.
    ASSERT_EQ(SentReplies().size(), 2u);
    const coresim::DecodedReply list = Decode(SentReplies()[0]);
    EXPECT_EQ(list.code, 254);
    EXPECT_EQ(list.company, "EMP00001");
    ASSERT_EQ(list.items.size(), 4u);
    EXPECT_EQ(list.items[0].tag, 'y');
    EXPECT_EQ(list.items[0].data, "1;3;4;");
    // The ranges come out in ascending order, not in file order. The DN range gives one item,
    // tagged 'd', while the CB range gives two, 'c' and 'f', so two ranges and the leading 'y'
    // item make four.
    EXPECT_EQ(std::string(1, list.items[1].tag) + list.items[1].data, "d300000-300999");
    EXPECT_EQ(std::string(1, list.items[2].tag) + list.items[2].data, "c400000-499999");
    EXPECT_EQ(std::string(1, list.items[3].tag) + list.items[3].data, "f400000-499999");
    EXPECT_EQ(Decode(SentReplies()[1]).items[0].data, "Terminal Aberto");

    // A ready company sends the list again on "SolicitaCarga".
    int32_t index = -1;
    find_company_entry("EMP00001", &index);
    // No host answers the sign-on in this test, so the ready state is set by hand.
    Bank().companies[index].state = kCompanyReady;
    SentReplies().clear();
    Handle(Request({"SolicitaCarga"}, 1, 3));
    // Only the list is sent: code 3 gives no "Terminal Aberto" of its own.
    ASSERT_EQ(SentReplies().size(), 1u);
    EXPECT_EQ(Decode(SentReplies()[0]).code, 254);

    // A mapped request's opening registers the ranges under the company they belong to.
    Bank().blockGarest = 0;
    WriteConfig("config/garantiaestendida.ini", "[GAR00001]\nGAREST=EMP00002\n");
    WriteConfig("config/dravonel/EMP00002/TAB062BINS.ini", "[geral]\nNumeroBins=1\n[bins]\nitem_1=300000-300999DN003\n");
    Company("EMP00002");
    NV_InifileCacheClear();
    load_garest_table();
    SentReplies().clear();
    Handle(Request({"GAREST:1"}, 1, 1, "GAR00001"));
    ASSERT_EQ(SentReplies().size(), 2u);
    EXPECT_EQ(Decode(SentReplies()[0]).code, 254);
    // The two messages name different companies: the list goes under EMP00002, whose ranges it
    // holds, and the answer under the GAR00001 that the terminal sent.
    EXPECT_EQ(Decode(SentReplies()[0]).company, "EMP00002");
    EXPECT_EQ(Decode(SentReplies()[1]).company, "GAR00001");
}

}  // namespace
