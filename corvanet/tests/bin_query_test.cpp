// The BIN query (21) and its service-1 reply, the special-BIN patterns, the prompt list, the
// card-cipher parameter items, address verification (22), PIN change (109) and the R11 item of a
// refused chip request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bin_query.h"
#include "brand_table.h"
#include "card_tables_fixture.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "pos_link_recorder.h"
#include "service_rules.h"
#include "transaction_services.h"

namespace {

using cardtest::Issuer;
using cardtest::Range;
using cardtest::Request;

struct Item {
    char tag;
    std::string data;
};

// The items of a reply: typed items, and long items (1, 'X', u16) as tag 'X'.
std::vector<Item> Items(const std::vector<uint8_t>& reply)
{
    std::vector<Item> out;
    // The items start behind the 30-byte reply header.
    size_t at = 30;
    while (at < reply.size()) {
        const size_t l = reply[at];
        // A length of 1 with tag 'X' marks a long item, whose real length follows as 16 bits, low
        // byte first. The bytes 01 'X' 2C 01 announce 300 bytes of data, and the next item starts
        // 304 bytes further on. Such items carry blocks too long for a one-byte length.
        if (l == 1 && at + 4 <= reply.size() && reply[at + 1] == 'X') {
            const size_t n = size_t(reply[at + 2]) | size_t(reply[at + 3]) << 8;
            out.push_back({'X', std::string(reply.begin() + long(at + 4), reply.begin() + long(at + 4 + n))});
            at += 4 + n;
            continue;
        }
        // In a typed item the length counts the tag, so the data is one byte shorter than the
        // length says.
        out.push_back({char(reply[at + 1]), std::string(reply.begin() + long(at + 2), reply.begin() + long(at + 1 + l))});
        at += 1 + l;
    }
    return out;
}

// Gives the first item with the tag, or null. The pointer leads into the vector passed in, so the
// caller must keep that vector in a variable while it uses the result. A tag that occurs more than
// once, such as 'X' or 'Q', needs a loop over all items instead.
const Item* Find(const std::vector<Item>& items, char tag)
{
    for (const Item& i : items)
        if (i.tag == tag) return &i;
    return nullptr;
}

// Falls into the first range of SetUp, which leads to issuer 01.
const char kCredit[] = "4111111111111111";
// Falls into the second range, issuer 02. Its first six digits, 518759, are also on the default
// cash-back list, which decides between "099" and "023" in the special-BIN test.
const char kDebit[] = "5187591234567890";
const char kAid[] = "A0000000031010";

// Runs the BIN query against small tables built from strings. A test changes terminal_, credit_ or
// debit_, calls Apply to put them into the module, then calls Query; an accepted query leaves one
// reply in corvatest::g_posSent, which Reply splits into items, and a refused one leaves its text
// and code in text_ and code_.
class BinQuery : public cardtest::CardTables {
protected:
    void SetUp() override
    {
        CardTables::SetUp();
        // Replies are kept in memory instead of going to a terminal. TearDown takes this link out
        // again.
        SetPosLinkOps(&corvatest::kKeepingPosLink);
        corvatest::g_posSent.clear();
        terminal_ = std::string(kTerminalRecordWidth, '0');
        // Switches the products on. The tests below show the meaning of several positions by
        // clearing them: 41 debit, 42 voucher, 43 private label, 44 credit, 54 address
        // verification; 57 belongs to debit option 23.
        for (int p : {41, 42, 43, 44, 45, 47, 48, 49, 50, 54, 57, 58}) terminal_[size_t(p)] = '1';
        // Issuer flags by position: 26 allows track 2, 27 keyed entry, 43 marks credit, 48 asks
        // the security code of a swiped card, 49 the last four digits, 50 is the chip mode. The
        // debit issuer below has 44 in place of 43.
        credit_ = Issuer("01", {{26, '1'}, {43, '1'}, {50, '1'}, {48, '1'}, {49, '1'}, {27, '1'}});
        // Positions 72 and 73 name the issuer's entry in the AID table built further down. An
        // identifier without such an entry makes the debit query fail with "Issuer sem AID
        // definido".
        credit_.replace(72, 2, "A1");
        debit_ = Issuer("02", {{26, '1'}, {27, '1'}, {44, '1'}, {38, '1'}, {50, '1'}});
        debit_.replace(72, 2, "A1");
        Apply();
        SetRanges({Range("4111110000000000", "4111119999999999", "01"),
                   Range("5000000000000000", "5999999999999999", "02")});
        std::string aid(kAidRecordWidth, '0');
        // The AID record begins with the identifier the issuers refer to; the AID itself starts at
        // position 4.
        aid.replace(0, 2, "A1");
        aid.replace(4, std::strlen(kAid), kAid);
        NV_MemFree(Entry().tables.aids);
        Entry().tables.aids = Table({aid}, kAidRecordWidth);
        Entry().tables.aidCount = 1;
        Entry().tables.cryptoCount = 1;  // the R21 block is built with an empty crypto set
        ModuleConfig& c = MutableConfig();
        // Loads the default special-BIN list, since the choice between "099" and "023" reads the
        // patterns of the configuration.
        c.cashBackPatternCount = SplitPatternList(kDefaultCashBackBins, c.cashBackPatterns, kCashBackPatternMax);
    }
    void TearDown() override
    {
        SetPosLinkOps(nullptr);
        ResetModuleConfigForTest();
        CardTables::TearDown();
    }
    // Builds the terminal and issuer tables anew from the strings. A change to terminal_, credit_
    // or debit_ has no effect on a query until this is called. The ranges are left as they are.
    void Apply()
    {
        NV_MemFree(Entry().tables.terminal);
        Entry().tables.terminal = Table({terminal_}, kTerminalRecordWidth);
        SetIssuers({credit_, debit_});
    }
    // Runs the query: 1 replied, 0 refused (text_ and code_).
    int Query(const std::vector<std::string>& fields, uint16_t version = 768)
    {
        PutRequest(Request(21, fields, version));
        // The interface version goes into the context as well as into the request. It decides the
        // record format: 768 gives the long records, 0x200 the short ones.
        Context().InterfaceVersion = version;
        std::memset(text_, 0, sizeof text_);
        std::memset(code_, 0, sizeof code_);
        uint8_t internal = 0;
        const std::vector<uint8_t> m = Request(21, fields, version);
        return ObtemParamConsultaBins(m.data(), m.size(), text_, code_, &internal);
    }
    // Expects exactly one reply since g_posSent was last cleared, so a test with several queries
    // has to clear it before each. With no reply it returns an empty list, because back() on an
    // empty vector is undefined.
    std::vector<Item> Reply()
    {
        EXPECT_EQ(corvatest::g_posSent.size(), 1u);
        return corvatest::g_posSent.empty() ? std::vector<Item>{} : Items(corvatest::g_posSent.back());
    }
    // A swiped card inserted into the chip reader of a chip-capable terminal.
    static std::vector<std::string> Inserted(const char* kind, const char* card)
    {
        // After the amount come the AID, an empty field and the entry mode: "3" is a card inserted
        // in the chip reader, "1" a swiped one. The track's service code 201 begins with 2, the
        // mark of a chip card. The client version stays last, because another test replaces it
        // with fields.back().
        return {kind, std::string(card) + "=30122010000000000000", "", "1000", kAid, "", "3", "0", "EMV:1",
                "VRSCLI:Cc110"};
    }

    std::string terminal_, credit_, debit_;
    char text_[kRefusalTextSize];
    char code_[3];
};

TEST_F(BinQuery, InsertedChipCardAsksForTheChipWithoutMapacap)
{
    ASSERT_EQ(Query(Inserted("0", kCredit)), 1) << text_;
    const std::vector<Item> items = Reply();
    const Item* record = Find(items, '1');
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->data.size(), 43u);
    EXPECT_EQ(record->data.substr(0, 4), "0005");
    // Position 42 of the capture record asks for the chip. It follows from the issuer's chip mode
    // '1' together with the inserted card.
    EXPECT_EQ(record->data[42], '1');
    EXPECT_EQ(record->data[40], '0') << "an inserted card is not asked its security code";
    EXPECT_EQ(Find(items, 'Q'), nullptr);
    ASSERT_NE(Find(items, '2'), nullptr);
    EXPECT_EQ(Find(items, '2')->data.size(), 11u);
    EXPECT_EQ(Find(items, '4')->data, "90");
    EXPECT_NE(Find(items, '5')->data.find("DPCHIP:1;GETCARD:111110000110010000"), std::string::npos);
    EXPECT_EQ(corvatest::g_posSent[0][2], 0) << "result 0";
}

TEST_F(BinQuery, ChipFunctionOffRefusesTheInsertedCard)
{
    // Position 50 off means that the issuer's chip function is disabled. The card was inserted, so
    // the customer is told to swipe it, and nothing is sent from here.
    credit_[50] = '0';
    Apply();
    EXPECT_EQ(Query(Inserted("0", kCredit)), 0);
    EXPECT_STREQ(text_, "Func.chip inativa.Passe o cartao");
    EXPECT_STREQ(code_, "FF");
    EXPECT_TRUE(corvatest::g_posSent.empty());
    debit_[50] = '0';
    Apply();
    EXPECT_EQ(Query(Inserted("1", kDebit)), 0);
    // The debit text has a space after "inativa." that the credit text lacks: 33 characters
    // against 32. text_ must hold it whole.
    EXPECT_STREQ(text_, "Func.chip inativa. Passe o cartao") << "the whole 33-character text";
}

TEST_F(BinQuery, SwipedCardWithoutTheChipGetsMapacapAndTheLastFourDigits)
{
    // The same card number, but swiped (entry mode "1") and with service code 101, which announces
    // no chip.
    ASSERT_EQ(Query({"0", std::string(kCredit) + "=30121010000000000000", "", "1000", "", "", "1", "0",
                     "VRSCLI:Cc110"}),
              1)
        << text_;
    const std::vector<Item> items = Reply();
    const std::string record = Find(items, '1')->data;
    // Position 9 asks for the last four digits, as issuer position 49 is on; the four characters
    // behind it read 1111. Position 40 asks for the security code, which an inserted card is not
    // asked.
    EXPECT_EQ(record.substr(9, 5), "11111");
    EXPECT_EQ(record[40], '1');
    ASSERT_NE(Find(items, 'Q'), nullptr);
    EXPECT_EQ(Find(items, 'Q')->data, "031046MAPACAP:0<#>049MAPACAP:0<#>048MAPACAP:0");
}

TEST_F(BinQuery, ClientVersionAndKeyedExpiryRules)
{
    // Each row gives the expected return, which is also the number of replies sent: 1 when
    // accepted, 0 when refused. The first client versions accepted are Cc094 and M1.2. A keyed
    // expiry date is refused for month 13 and for a length other than four, here "139".
    struct Case {
        std::vector<std::string> fields;
        int result;
        const char* text;
        const char* code;
    } const cases[] = {
        {{"0", kCredit, "1230", "100", "VRSCLI:Cc092"}, 0, "Exige versao minima", "S4"},
        {{"0", kCredit, "1230", "100", "VRSCLI:Cc093"}, 0, "Exige versao minima", "S4"},
        {{"0", kCredit, "1230", "100", "VRSCLI:Cc094"}, 1, "", ""},
        {{"0", kCredit, "1230", "100", "VRSCLI:M1.1;x"}, 0, "Exige versao minima", "S4"},
        {{"0", kCredit, "1230", "100", "VRSCLI:M1.2;x"}, 1, "", ""},
        {{"0", kCredit, "1399", "100"}, 0, "Data invalida", "V6"},
        {{"0", kCredit, "139", "100"}, 0, "Data invalida", "V6"},
        {{"0", std::string(kCredit) + "=3012", "", "100"}, 0, "Exige versao minima", "S4"},
        {{"0", "9999999999999999", "1230", "100"}, 0, "Vevo nao habilitada", "FF"},
        {{"0", "", "1230", "100"}, 0, "Cartao invalido", "S4"},
        // A card inserted into the chip reader names an AID of the establishment.
        {{"0", std::string(kCredit) + "=3012201", "", "100", "", "", "3", "0", "EMV:1", "VRSCLI:Cc110"}, 0,
         "AID chip zerado", "FF"},
        {{"0", std::string(kCredit) + "=3012201", "", "100", "A0000000041010", "", "3", "0", "EMV:1", "VRSCLI:Cc110"},
         0, "AID chip invalido", "FF"},
        // Swiped, not inserted: the AID field is not looked at.
        {{"0", std::string(kCredit) + "=3012201", "", "100", "A0000000041010", "", "1", "0", "EMV:1", "VRSCLI:Cc110"},
         1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields[1] + " " + c.fields.back());
        corvatest::g_posSent.clear();
        EXPECT_EQ(Query(c.fields), c.result);
        EXPECT_STREQ(text_, c.text);
        EXPECT_STREQ(code_, c.code);
        // A refusal must not leave a reply behind, and an accepted query must send just one.
        EXPECT_EQ(corvatest::g_posSent.size(), size_t(c.result));
    }
}

TEST_F(BinQuery, KeyedCardOfAnIssuerThatRefusesKeyedEntry)
{
    // Position 27 is the issuer's permission for keyed entry; the query below has a card number
    // without a track.
    credit_[27] = '0';
    Apply();
    EXPECT_EQ(Query({"0", kCredit, "1230", "100"}), 0);
    EXPECT_STREQ(text_, "Trans. nao habilitada");
}

TEST_F(BinQuery, DebitOption23AnnouncesTheSpecialBinBlock)
{
    // Terminal 57 and issuer 38 on: item '4' "90;23" and a second AID block, "099" for a card of
    // the cash-back special-BIN list, "023" for another. The old client's 'R' form shows the code
    // (characters 2 to 8 of its value); the R21 block writes "099" as "023" itself.
    Entry().topUpEnvironment = 1;
    NV_MemFree(Entry().tables.icc);
    // One record, "01" and zeros, in place of the table that was freed just above.
    Entry().tables.icc = Table({"01" + std::string(kIccRecordWidth - 2, '0')}, kIccRecordWidth);
    Entry().tables.iccCount = 1;
    struct Case {
        const char* card;
        const char* version;
        const char* block;
    } const cases[] = {{kDebit, "Cc100", "0000099"}, {"5500001234567890", "Cc100", "0000023"},
                       {kDebit, "Cc110", "023"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.card) + " " + c.version);
        corvatest::g_posSent.clear();
        // The card is inserted, then the last field is overwritten with the client version of the
        // case: Cc100 gets the 'R' items, Cc110 the R21 blocks.
        std::vector<std::string> fields = Inserted("1", c.card);
        fields.back() = std::string("VRSCLI:") + c.version;
        ASSERT_EQ(Query(fields), 1) << text_;
        const std::vector<Item> items = Reply();
        EXPECT_EQ(Find(items, '4')->data, "90;23");
        EXPECT_EQ(Find(items, '2')->data.size(), 10u);
        std::vector<std::string> blocks;
        for (const Item& i : items) {
            // The two forms hold the code in different places. In the long item it is the three
            // characters after "R21"; in the 'R' item it is seven characters at offset 112 behind
            // the leading "02". Both are collected in reply order, so one comparison serves both.
            if (i.tag == 'X' && i.data.compare(0, 3, "R21") == 0) blocks.push_back(i.data.substr(3, 3));
            if (i.tag == 'R' && i.data.compare(0, 2, "02") == 0) blocks.push_back(i.data.substr(2 + 112, 7));
        }
        ASSERT_EQ(blocks.size(), 2u);
        // The first block carries the code zero in the same width as the second: for "0000099" the
        // expression gives seven zeros, for "023" it gives "000".
        EXPECT_EQ(blocks[0], std::string(std::strlen(c.block), '0').replace(std::strlen(c.block) - 3, 3, "000"));
        EXPECT_EQ(blocks[1], c.block);
    }
}

TEST_F(BinQuery, ProductsTheTerminalDoesNotAllowAreRefusedAndAudited)
{
    struct Case {
        int terminalPosition;
        int issuerPosition;  // set on both issuers, -1 none
        const char* kind;
        const char* card;
        const char* audit;
    } const cases[] = {
        {44, -1, "0", kCredit, "Credito nao habilitado"},
        {43, 39, "0", kCredit, "PLabel nao habilitado"},
        {41, -1, "1", kDebit, "Debito nao habilitado"},
        {42, 40, "1", "5500001234567890", "Voucher nao habilitado"},
    };
    // Each round starts from these copies, since the switches it changes would otherwise carry
    // over into the next case and refuse it for the wrong reason.
    const std::string terminal = terminal_, credit = credit_, debit = debit_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audit);
        terminal_ = terminal;
        credit_ = credit;
        debit_ = debit;
        terminal_[size_t(c.terminalPosition)] = '0';
        // Marks both issuers as private label (39) or voucher (40), so it does not matter which of
        // them the card leads to.
        if (c.issuerPosition >= 0) credit_[size_t(c.issuerPosition)] = debit_[size_t(c.issuerPosition)] = '1';
        // The debit mark has to go when the voucher mark is set, so that the query takes the
        // voucher path and the terminal's voucher switch is the one that refuses it.
        if (c.issuerPosition == 40) debit_[44] = '0';
        Apply();
        cardtest::g_caught.clear();
        EXPECT_EQ(Query({c.kind, c.card, "1230", "100"}), 0);
        EXPECT_STREQ(text_, "Operacao nao permitida");
        EXPECT_STREQ(code_, "FF");
        // The terminal sees the same text for all four products. Only the audit line tells which
        // of them was switched off, so that line is part of what must be kept.
        const std::vector<std::string> audited = Audited('E');
        ASSERT_EQ(audited.size(), 1u);
        EXPECT_EQ(audited[0], c.audit);
    }
}

TEST_F(BinQuery, DebitWithoutAnAidEntryIsRefused)
{
    // The AID table holds only the entry "A1", so "B9" leads nowhere. The AID sent by the terminal
    // is the right one and does not help.
    debit_.replace(72, 2, "B9");
    Apply();
    EXPECT_EQ(Query(Inserted("1", kDebit)), 0);
    EXPECT_STREQ(text_, "Issuer sem AID definido");
    EXPECT_STREQ(code_, "FF");
}

TEST_F(BinQuery, OldTerminalsGetTheShortRecords)
{
    // Version 0x200 is below 768: record '1' shrinks from 43 to 25 characters, record '2' from 11
    // to 8, and the items '4' and '5' are left out because this terminal gets no instructions.
    ASSERT_EQ(Query({"0", kCredit, "1230", "100"}, 0x200), 1) << text_;
    std::vector<Item> items = Reply();
    EXPECT_EQ(Find(items, '1')->data.size(), 25u);
    EXPECT_EQ(Find(items, '2')->data.size(), 8u);
    EXPECT_EQ(Find(items, '4'), nullptr);
    EXPECT_EQ(Find(items, '5'), nullptr);
    EXPECT_NE(Find(items, '3'), nullptr);
    EXPECT_NE(Find(items, '6'), nullptr);
    // No cipher keys are set in the fixture, so item '6' is sent with zeros and not left out.
    EXPECT_EQ(Find(items, '6')->data, std::string(53, '0'));
}

TEST(BinPatterns, PrefixesAndRangesFromTheLastPattern)
{
    char patterns[kCashBackPatternMax][kCashBackPatternSize];
    // Three of the entries are kept: the 16-digit one is dropped, and the closing semicolon adds
    // no empty pattern.
    const int n = SplitPatternList("518759;400000-400099;36-38;1234567890123456;", patterns, kCashBackPatternMax);
    ASSERT_EQ(n, 3);
    // A pattern is compared with as many leading digits of the card as it has itself:
    // 4000501111111111 gives 400050, inside 400000-400099, while 400100 is outside. A card shorter
    // than the pattern, "51875" against 518759, does not match, and neither does an empty one.
    struct Case {
        const char* card;
        int match;
    } const cases[] = {
        {"5187591111111111", 1}, {"5187601111111111", 0}, {"4000501111111111", 1}, {"4001001111111111", 0},
        {"37", 1},               {"3912345", 0},          {"51875", 0},            {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchesAnyPattern(c.card, patterns, n), c.match) << c.card;
}

TEST(BinReplyItems, CardCipherParameters)
{
    // All fields zero, which the builders take as no cipher set present.
    CompanyTableEntry e{};
    uint8_t out[300];
    // Nothing: '3' "99" and 18 '0', '6' all '0', no "Q023".
    ASSERT_EQ(BuildMerchantDataField(out, sizeof out, e), 22u);
    // The length byte 0x15 is 21: the tag, "99" and 18 zeros; with the byte itself that makes 22.
    // The literal is split because "\x153" would be read as one hex escape and swallow the tag.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 22), std::string("\x15" "3" "99") + std::string(18, '0'));
    ASSERT_EQ(BuildMerchantField6(out, sizeof out, e), 55u);
    EXPECT_EQ(out[0], 54);
    EXPECT_EQ(BuildMerchantInfoField(out, sizeof out, e), 0u);

    // Set A: a key and a value; set B: a value only.
    std::memcpy(e.cryptoA.identifier, "K1", 2);
    std::memset(e.cryptoA.key, 'A', 32);
    std::memcpy(e.cryptoA.secondIdentifier, "V1", 2);
    std::memcpy(e.cryptoA.secondKey, "1234567812345678", 16);
    // Set B gets a value without a key, to show that the two parts are announced independently of
    // each other.
    std::memcpy(e.cryptoB.secondIdentifier, "V2", 2);
    std::memcpy(e.cryptoB.secondKey, "8765432187654321", 16);
    // The length byte, the tag and 52 characters: V1 with its 16 digits, then K1 with its
    // 32-character key.
    ASSERT_EQ(BuildMerchantDataField(out, sizeof out, e), 54u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 2, 52),
              "V1" "1234567812345678" "K1" + std::string(32, 'A'));
    ASSERT_EQ(BuildMerchantField6(out, sizeof out, e), 55u);
    // With a value in set B item '6' begins "1" and carries that value, but its size stays 55 as
    // when it was empty.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 2, 19), "1" "02" "8765432187654321");
    const size_t n = BuildMerchantInfoField(out, sizeof out, e);
    // Four bytes of long-item header and "Q023" make 8. The key of set A takes 6 + 32 = 38 and
    // each value 6 + 16 = 22, together 90. Set B adds no key part, as it has none.
    ASSERT_EQ(n, 8u + 38 + 22 + 22);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 4, n - 4),
              "Q023" "1351K1" + std::string(32, 'A') + "1190V11234567812345678" "2190V28765432187654321");
}

TEST(BinPrompts, GroupCountsChooseDistinctPrompts)
{
    CompanyTableEntry e{};
    std::vector<std::string> prompts;
    for (int i = 1; i <= 5; ++i) {
        // A prompt record: number (0-1), group (2-3), a 16-character text (4-19), the size in
        // hexadecimal (20-21) and two flags. Here all five belong to group 03 and have size 0A,
        // which the list shows as 10.
        std::string p = (i < 10 ? "0" : "") + std::to_string(i) + "03";
        p += "PERGUNTA " + std::to_string(i) + "      ";
        p += "0AXY";
        p.resize(kPromptRecordWidth, '0');
        prompts.push_back(p);
    }
    // A plain test without the fixture, so it builds its tables here and has to free them itself
    // at the end.
    auto table = [](const std::vector<std::string>& records, int width) {
        char* t = static_cast<char*>(NV_MemMallocZero(records.size() * size_t(width + 1) + 1));
        for (size_t i = 0; i < records.size(); ++i) std::memcpy(t + i * size_t(width + 1), records[i].data(), records[i].size());
        return t;
    };
    e.tables.prompts = table(prompts, kPromptRecordWidth);
    e.tables.promptCount = 5;
    e.tables.groups = table({"0302", "0402"}, kGroupRecordWidth);
    e.tables.groupCount = 2;
    std::string issuer = Issuer("02");
    issuer.replace(62, 2, "02");  // group 3 asks two prompts
    // The count takes in all five prompts of group 03, although the issuer asks for only two of
    // them. An issuer that asks none gives 0.
    EXPECT_EQ(CountIssuerGroupPrompts(e, issuer.c_str()), 5) << "what bit 48 announces";
    EXPECT_EQ(CountIssuerGroupPrompts(e, Issuer("01").c_str()), 0);
    char field[500];
    std::set<std::string> seen;
    // The prompts are drawn at random, so one call would prove little. Each round must give two
    // entries that differ from each other.
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(BuildCnfpPromptList(e, issuer.c_str(), field, sizeof field), 1);
        const std::string f = field;
        ASSERT_EQ(f.compare(0, 8, "CNFP001:"), 0) << f;
        std::vector<std::string> entries;
        for (size_t at = f.find('['); at != std::string::npos; at = f.find('[', at + 1))
            entries.push_back(f.substr(at, f.find(']', at) - at + 1));
        ASSERT_EQ(entries.size(), 2u) << f;
        EXPECT_NE(entries[0], entries[1]);
        // Shows the form of an entry: a three-digit number, the text without its trailing spaces,
        // the size in decimal, and the flags XY in reverse order. The numbers 1 to 5 are one digit
        // each, so the entries are equally long.
        EXPECT_EQ(entries[0].size(), std::string("[001,PERGUNTA 1,10,YX]").size()) << entries[0];
        for (const auto& x : entries) seen.insert(x);
    }
    // Each round adds two different entries, so this fails only if all 20 rounds drew the same
    // pair.
    EXPECT_GT(seen.size(), 2u) << "drawn at random";
    // A prompt of size 0 ends the list: no field at all.
    prompts[0].replace(20, 2, "00");
    prompts[1].replace(20, 2, "00");
    prompts[2].replace(20, 2, "00");
    prompts[3].replace(20, 2, "00");
    prompts[4].replace(20, 2, "00");
    // The strings were changed, not the table, so the table has to be built again; the old one is
    // freed first.
    NV_MemFree(e.tables.prompts);
    e.tables.prompts = table(prompts, kPromptRecordWidth);
    EXPECT_EQ(BuildCnfpPromptList(e, issuer.c_str(), field, sizeof field), 0);
    EXPECT_STREQ(field, "");
    NV_MemFree(e.tables.prompts);
    NV_MemFree(e.tables.groups);
}

// ----- address verification and PIN change ----------------------------------------------------------

class AvsAndPinChange : public BinQuery {
protected:
    // Code 22 runs the address verification and other codes the PIN change. Run itself clears only
    // the refusal text and code, because the PIN-change test puts the application kind and the
    // pinpad version into the context before it calls this.
    int Run(int code, const std::vector<std::string>& fields, uint8_t* internal = nullptr)
    {
        const std::vector<uint8_t> m = Request(uint8_t(code), fields);
        PutRequest(m);
        std::memset(text_, 0, sizeof text_);
        std::memset(code_, 0, sizeof code_);
        uint8_t unused = 0;
        TransactionService s = code == 22 ? ObtemParamAvs : ObtemParamTrocaSenha;
        return s(m.data(), m.size(), text_, code_, internal ? internal : &unused);
    }
};

TEST_F(AvsAndPinChange, AddressVerificationFields)
{
    // The number 52998224725 has valid check digits: the weighted sum of the first nine digits is
    // 295, 295 mod 11 is 9 and 11 - 9 gives 2; the second sum is 347, 347 mod 11 is 6 and 11 - 6
    // gives 5. The refused rows change the last digit or have 10 or 12 digits.
    struct Case {
        std::vector<std::string> fields;
        const char* text;
        const char* code;
    } const cases[] = {
        {{kCredit, "1230", "01310100", "Rua 7", "12", "ap 3", "52998224725"}, "", ""},
        {{kCredit, "1230", "01310100", "Rua 7", "12", "ap 3", "52998224724"}, "Cpf invalido", "S4"},
        {{kCredit, "1230", "01310100", "Rua 7", "12", "ap 3", "5299822472"}, "Cpf invalido", "S4"},
        {{kCredit, "1230", "01310100", "Rua 7", "12", "ap 3", "529982247250"}, "Cpf invalido", "S4"},
        {{kCredit, "1230", "01310100", "Rua 7", "12", "ap 3", ""}, "Falta Cpf", "S4"},
        {{kCredit, "1230", "", "Rua 7", "12"}, "Falta Cep", "S4"},
        {{kCredit, "1230", "01310100", "", "12"}, "Falta endereco", "S4"},
        {{kCredit, "1230", "01310100", "Rua 7", ""}, "Falta numero do endereco", "S4"},
        {{"", "1230"}, "Cartao invalido", "S4"},
        {{"99999999999", "1230", "01310100", "Rua 7", "12", "", "52998224725"}, "Vevo nao habilitada", "FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields.back());
        uint8_t internal = 0;
        EXPECT_EQ(Run(22, c.fields, &internal), c.text[0] ? 0 : 1);
        EXPECT_STREQ(text_, c.text);
        EXPECT_STREQ(code_, c.code);
        if (!c.text[0]) {
            EXPECT_EQ(internal, 22);
            EXPECT_STREQ(Context().ProcessingCode, "393000");
            // The digits of street, number and complement in a row: "Rua 7" gives 7, "12" gives 12
            // and "ap 3" gives 3.
            EXPECT_STREQ(Context().AddressDigits, "7123");
            EXPECT_STREQ(Context().TaxpayerNumber, "52998224725");
            // The terminal sends month and year, 1230; the context holds year and month, 3012.
            EXPECT_STREQ(Context().Expiry, "3012");
        }
    }
    // Position 54 is the terminal's permission for address verification. The first case, accepted
    // above, is now refused for that reason alone.
    terminal_[54] = '0';
    Apply();
    EXPECT_EQ(Run(22, cases[0].fields), 0);
    EXPECT_STREQ(text_, "AVS nao habilitada");
}

TEST_F(AvsAndPinChange, PinChangeByApplicationKindAndPinpadVersion)
{
    const std::string track = std::string(kDebit) + "=3012201000";
    // Application kinds 02 and 06 are accepted, 03 is not. The oldest pinpad version that passes
    // is 107, with 106 refused just below it. The processing code is compared for accepted rows
    // only.
    struct Case {
        const char* kind;
        const char* version;
        const char* processingCode;
        const char* text;
    } const cases[] = {
        {"02", "107", "002000", ""},       {"06", "200", "002000", ""},
        {"02", "110", "002000", ""},       {"02", "106", "002000", "Pinpad Incompat."},
        {"03", "107", "", "AID chip invalido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.version);
        // Has to come before the two values are set, as it would wipe them, and keeps those of the
        // previous case from staying behind.
        ClearTransactionContext();
        std::memcpy(Context().ChipApplicationKind, c.kind, 2);
        std::snprintf(Context().PinpadVersion, sizeof Context().PinpadVersion, "%s", c.version);
        uint8_t internal = 0;
        EXPECT_EQ(Run(109, {track, "1111222233334444", "5555666677778888", "5555666677778888"}, &internal),
                  c.text[0] ? 0 : 1);
        EXPECT_STREQ(text_, c.text);
        if (!c.text[0]) {
            EXPECT_EQ(internal, 109);
            EXPECT_STREQ(Context().ProcessingCode, c.processingCode);
            EXPECT_STREQ(Context().NewPinBlock, "5555666677778888");
        }
    }
    // A card number without a track is refused, since a PIN change needs the card to be read.
    EXPECT_EQ(Run(109, {"41111111111"}), 0);
    EXPECT_STREQ(text_, "Modo invalido");
    // A PIN block of 19 characters is too long; the accepted ones above have 16.
    EXPECT_EQ(Run(109, {track, "1234567890123456789"}), 0);
    EXPECT_STREQ(text_, "Senha invalida");
}

// ----- R11 of a refusal ---------------------------------------------------------------------------------

TEST_F(BinQuery, RefusalOfAChipRequestCarriesTheRangeR11)
{
    const std::vector<uint8_t> m = Request(16, {"V:1"});
    // R11 is added only when three things hold together: a card range is selected, the terminal
    // sent chip data, and the chip decision is '2'. The last three rows break one of them each.
    // The service code decides the two characters in the middle: "54" for 16 and 35, "Z3" for 32.
    struct Case {
        uint8_t code;
        bool selected;
        char chip;
        char decision;
        const char* r11;
    } const cases[] = {
        {16, true, 1, '2', "R11" "1" "0" "54" "000"}, {35, true, 1, '2', "R11" "1" "0" "54" "000"},
        {32, true, 1, '2', "R11" "1" "0" "Z3" "000"}, {16, false, 1, '2', nullptr},
        {16, true, 0, '2', nullptr},                  {16, true, 1, '1', nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        PutRequest(m);
        // Without this the range selected by an earlier row would still be there in the row that
        // tests a missing selection.
        ClearCardSelection();
        if (c.selected) SetCurrentCardRange(Entry().tables.ranges);
        Context().ChipDataFromTerminal = c.chip;
        Context().ChipDecision = c.decision;
        uint16_t length = 0;
        BuildPosReply(Module().exchange, kReplyRefused, "Cartao invalido", "S4", &length);
        // Appends behind the reply just built and returns the new total length, or the old one
        // when nothing was added.
        const uint16_t after = AppendRangeR11Field(c.code, length);
        const std::vector<uint8_t> reply(Module().exchange.reply, Module().exchange.reply + after);
        // Bytes 28 and 29 of the header hold the length of the items, low byte first, which is the
        // total less the 30 bytes of header. Appending an item must raise it too, or a reader
        // would stop before R11.
        EXPECT_EQ(LoadLe16(reply.data() + 28), after - 30);
        const std::vector<Item> items = Items(reply);
        const Item* x = Find(items, 'X');
        if (!c.r11) {
            EXPECT_EQ(after, length);
            continue;
        }
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->data.substr(0, 10), c.r11);
    }
}

}  // namespace

namespace {

// The debit record and the pre-dated instruction announce the dates the debit unit keeps for the
// establishment (read from its acquirer file, or its defaults), not dates of their own.
TEST_F(BinQuery, DebitRecordAnnouncesThePreDatedDatesTheDebitUnitKeeps)
{
    terminal_[size_t(kTerminalPreDatedAllowed)] = '1';
    Apply();
    // Zeroed, so that the dates set below are the only content. The entry refers to this block
    // from then on, so it must not be a local variable.
    auto* config = static_cast<AcquirerConfig*>(NV_MemMalloc(sizeof(AcquirerConfig)));
    ASSERT_NE(config, nullptr);
    std::memset(config, 0, sizeof *config);
    // Day, month and year in eight digits; the ninth byte copied is the closing zero. The three
    // dates differ, so a record that picks the wrong one is noticed.
    std::memcpy(config->preDated.earliest, "03022031", 9);
    std::memcpy(config->preDated.latest, "17032031", 9);
    std::memcpy(config->preDated.firstInstalment, "21042031", 9);
    Entry().acquirerConfig = config;

    struct Case {
        uint16_t version;
        size_t latestAt;      // in the capture record
        long firstAt;         // -1: the record has no first-instalment date
        bool dataPre;         // the "DATAPRE:" instruction
    } const cases[] = {{768, 24, 32, true}, {0x200, 17, -1, false}};
    // In the long record the latest date is at 24 and the first instalment right behind it at 32.
    // The short one has 25 characters, so its date at 17 fills it to the end (17 + 8) and there is
    // no room for another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        corvatest::g_posSent.clear();
        const std::vector<std::string> fields =
            c.version == 768 ? Inserted("1", kDebit) : std::vector<std::string>{"1", kDebit, "1230", "100"};
        ASSERT_EQ(Query(fields, c.version), 1) << text_;
        const std::vector<Item> items = Reply();
        const Item* record = Find(items, '1');
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->data.substr(c.latestAt, 8), "17032031") << record->data;
        if (c.firstAt >= 0) {
            EXPECT_EQ(record->data.substr(size_t(c.firstAt), 8), "21042031") << record->data;
        }
        const Item* list = Find(items, '5');
        // An old terminal gets no item '5'; the empty string then stands for it, and the search
        // below rightly finds no "DATAPRE:".
        const std::string instructions = list ? list->data : "";
        EXPECT_EQ(instructions.find("DATAPRE:03022031") != std::string::npos, c.dataPre) << instructions;
    }
}

}  // namespace

// ----- the layout-L0502 build ----------------------------------------------------------------------

namespace {

struct Build {
    const char* name;
    const ModuleTraits& (*traits)();
};
// The order matters: tests that need a single build take index 0 for L0503 and index 1 for L0502.
const Build kBuilds[] = {{"L0503", CorvanetL0503Traits}, {"L0502", CorvanetL0502Traits}};

// The BIN query of each build: the fixture's tables, the module's traits switched per case.
class BinQueryByBuild : public BinQuery {
protected:
    // Switches the running module to the rules of the given build. The tables stay as they are, so
    // both builds can be compared on the same data.
    void Use(const Build& b) { Module().traits = &b.traits(); }
    // One issuer and one range holding every card of the given first digit.
    void OnlyIssuer(const std::string& issuer, char firstDigit)
    {
        // For '4' the range goes from 4000000000000000 to 4999999999999999 and leads to the first
        // two characters of the issuer record. Both fixture issuers and both ranges are replaced.
        SetIssuers({issuer});
        const std::string low = std::string(1, firstDigit) + std::string(15, '0');
        const std::string high = std::string(1, firstDigit) + std::string(15, '9');
        SetRanges({Range(low, high, issuer.substr(0, 2))});
    }
    std::string Record()
    {
        const std::vector<Item> items = Reply();
        const Item* record = Find(items, '1');
        return record ? record->data : "";
    }
    // A swiped card in the current format. The optional last field "TRN:" names the kind of
    // transaction, which some of the rules below depend on.
    static std::vector<std::string> Swiped(const char* kind, const std::string& track,
                                           const char* trn = nullptr)
    {
        std::vector<std::string> f = {kind, track, "", "1000", "", "", "1", "0", "VRSCLI:Cc110"};
        if (trn) f.push_back(std::string("TRN:") + trn);
        return f;
    }
};

TEST_F(BinQueryByBuild, BrandCodeOfTheServiceRecord)
{
    // Brand table off in both builds. Position 40 marks a voucher issuer, 43 credit, 44 debit.
    struct Case {
        const char* what;
        const char* kind;
        const char* issuer;
        int kindPosition;
        std::string track;
        int defaultBrand;  // "BandeiraPadraoHabilitada"
        const char* l0503;
        const char* l0502;
    } const cases[] = {
        {"debit issuer 35 by the issuer table", "1", "35", 44, "5187591234567890=30121010000000000000", 1, "00000",
         "00001"},
        {"debit of an issuer the table does not list", "1", "99", 44, "5187591234567890=30121010000000000000", 1,
         "00000", "00000"},
        {"voucher: 00001, then the issuer table", "1", "10", 40, "5187591234567890=30121010000000000000", 1, "00001",
         "00002"},
        {"voucher without the issuer table", "1", "10", 40, "5187591234567890=30121010000000000000", 0, "00001",
         "00001"},
        {"credit 37 without the issuer table", "0", "37", 43, "4111111111111111=30121010000000000000", 0, "00012",
         "00012"},
        {"credit 5 of an unlisted issuer", "0", "01", 43, "5111111111111111=30121010000000000000", 0, "00002",
         "00002"},
        {"credit 5 of an unlisted issuer, issuer table on: 0 is taken", "0", "01", 43,
         "5111111111111111=30121010000000000000", 1, "00002", "00000"},
        {"credit 21 by the issuer table", "0", "21", 43, "4111111111111111=30121010000000000000", 1, "00000",
         "10029"},
        {"credit 24 by the product digits", "0", "24", 43, "4111111111111111=30121017400000000000", 1, "00000",
         "10072"},
        {"credit 24 of another product", "0", "24", 43, "4111111111111111=30121019900000000000", 1, "00000",
         "10006"},
    };
    for (const Build& b : kBuilds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(b.name) + ": " + c.what);
            corvatest::g_posSent.clear();
            Use(b);
            OnlyIssuer(Issuer(c.issuer, {{26, '1'}, {c.kindPosition, '1'}}), c.track[0]);
            // Turns the issuer table on or off for the case; it must be set before the query reads
            // it.
            Entry().defaultBrandEnabled = c.defaultBrand;
            ASSERT_EQ(Query(Swiped(c.kind, c.track)), 1) << text_;
            EXPECT_EQ(Record().substr(4, 5), std::string(b.traits().layout) == "L0502" ? c.l0502 : c.l0503);
        }
    }
}

// With the card-brand table on, the card's brand of the table comes first (over a voucher's
// "00001" too); a card the table does not hold goes on to the issuer table and the fixed codes.
TEST_F(BinQueryByBuild, BrandTableComesFirstInTheLayoutL0502Build)
{
    const std::string file = scratch_ + "/bandeiras.ini";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Each line maps a range of leading card digits to a brand: credit cards beginning with 41 get
    // 00321, debit and voucher cards beginning with 51 get 00654. The cards 4211... and 5287... in
    // the cases fall just outside.
    std::fputs("[Geral]\nHabilitaBandeira=1\n[Credito]\n41-41=00321\n[Debito]\n51-51=00654\n", f);
    std::fclose(f);
    ASSERT_EQ(SetBrandTableFile(file.c_str()), 0);
    // The destructor undoes the settings even when an ASSERT leaves the test early. The brand
    // tables and the file name are global, so later tests would otherwise run with them.
    struct Restore {
        ~Restore()
        {
            ResetBankBrandTableForTest();
            SetBrandTableFile(nullptr);
            NV_InifileCacheClear();
        }
    } restore;
    // Drops cached file content and loaded tables, so that the two loads below read the file just
    // written.
    NV_InifileCacheClear();
    ResetBankBrandTableForTest();
    ASSERT_EQ(LoadBrandTable(kBrandCredit), 1);
    ASSERT_EQ(LoadBrandTable(kBrandDebit), 1);
    struct Case {
        const char* what;
        const char* kind;
        const char* issuer;
        int kindPosition;
        std::string track;
        int defaultBrand;
        const char* brand;
    } const cases[] = {
        {"credit in the table", "0", "37", 43, "4111111111111111=30121010000000000000", 1, "00321"},
        {"credit not in the table", "0", "37", 43, "4211111111111111=30121010000000000000", 0, "00012"},
        {"voucher in the table", "1", "10", 40, "5187591234567890=30121010000000000000", 1, "00654"},
        {"debit not in the table", "1", "35", 44, "5287591234567890=30121010000000000000", 1, "00001"},
    };
    Use(kBuilds[1]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        corvatest::g_posSent.clear();
        Module().brandTableEnabled = 1;
        OnlyIssuer(Issuer(c.issuer, {{26, '1'}, {c.kindPosition, '1'}}), c.track[0]);
        Entry().defaultBrandEnabled = c.defaultBrand;
        ASSERT_EQ(Query(Swiped(c.kind, c.track)), 1) << text_;
        EXPECT_EQ(Record().substr(4, 5), c.brand);
    }
}

TEST_F(BinQueryByBuild, IssuerBrandCodes)
{
    std::vector<std::string> issuers;
    // Issuers 01 and 42 are in the table but have no brand, which gives 0. Issuer 77 is left out
    // on purpose, which gives -4, as does a null issuer.
    for (const char* code : {"03", "06", "09", "10", "15", "24", "35", "36", "45", "57", "64", "65", "66", "01", "42"})
        issuers.push_back(Issuer(code));
    SetIssuers(issuers);
    // Issuer 24 is the one whose brand depends on the track. In 30121017400000000 the expiry 3012
    // and the service code 101 are skipped and the digits 74 choose 10072. Other digits, a missing
    // second digit or a character that is no digit fall back to 10006.
    struct Case {
        const char* issuer;
        const char* track;
        int brand;
    } const cases[] = {
        {"03", "", 20001}, {"15", "", 20001}, {"06", "", 3},      {"09", "", 7},     {"10", "", 2},
        {"35", "", 1},     {"36", "", 20002}, {"57", "", 20002},  {"45", "", 15},    {"64", "", 10070},
        {"65", "", 11},    {"66", "", 11},    {"01", "", 0},      {"42", "", 0},     {"77", "", -4},
        // Issuer 24: the two digits after the expiry date and the service code.
        {"24", "4111111111111111=30121011900000000", 10051}, {"24", "4111111111111111=30121012000000000", 10071},
        {"24", "4111111111111111=30121018000000000", 10075}, {"24", "4111111111111111=30121013300000000", 10006},
        {"24", "4111111111111111=30121017400000000", 10072}, {"24", "4111111111111111=30121017500000000", 10073},
        {"24", "4111111111111111=30121017900000000", 10074},
        // The digits 15 and 16 places after '=' (where the product code of the log record is read)
        // do not decide the brand.
        {"24", "4111111111111111=30121010000000190000", 10006},
        {"24", "4111111111111111=3012101", 10006},  // no product digits
        {"24", "4111111111111111=30121012", 10006}, {"24", "4111111111111111=3012101A0", 10006},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.issuer) + " " + c.track);
        EXPECT_EQ(IssuerBrandCode(c.issuer, c.track), c.brand);
    }
    EXPECT_EQ(IssuerBrandCode(nullptr, ""), -4);
}

TEST_F(BinQueryByBuild, LastFourDigitsAndPinOfTheServiceRecords)
{
    // Issuer position 49 asks the last four digits, 36 the PIN ('2' is "ask" for the layout-L0502
    // debit record only), 29 '1' the service code's PIN rule (third digit '0' here: "100").
    struct Case {
        const char* what;
        const char* kind;
        int kindPosition;
        std::vector<std::pair<int, char>> positions;
        const char* trn;
        const char* l0503;  // record positions 9-14
        const char* l0502;
    } const cases[] = {
        {"credit, kind 2", "0", 43, {{49, '1'}}, "2", "000000", "100000"},
        {"debit, kind 2", "1", 44, {{49, '1'}}, "2", "000000", "100000"},
        {"debit, kind 1", "1", 44, {{49, '1'}}, "1", "100000", "100000"},
        {"debit, PIN flag 2", "1", 44, {{36, '2'}}, nullptr, "000000", "000001"},
        {"debit, PIN flag 1, kind 2", "1", 44, {{36, '1'}}, "2", "000000", "000000"},
        {"debit, kind 68", "1", 44, {}, "68", "000001", "000001"},
        {"debit, PIN by service code", "1", 44, {{29, '1'}}, nullptr, "000001", "000000"},
        {"credit, PIN by service code", "0", 43, {{29, '1'}}, nullptr, "000001", "000001"},
        {"credit, PIN flag 2", "0", 43, {{36, '2'}}, nullptr, "000000", "000000"},
    };
    // Expiry 3012, then service code 100.
    const std::string track = "4111111111111111=30121000000000000000";
    for (const Build& b : kBuilds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(b.name) + ": " + c.what);
            corvatest::g_posSent.clear();
            Use(b);
            std::string issuer = Issuer("01", {{26, '1'}, {c.kindPosition, '1'}});
            // Set after the basic flags, so a case can also override one of them.
            for (const auto& p : c.positions) issuer[size_t(p.first)] = p.second;
            OnlyIssuer(issuer, '4');
            ASSERT_EQ(Query(Swiped(c.kind, track, c.trn)), 1) << text_;
            const std::string record = Record();
            std::string expected = std::string(b.traits().layout) == "L0502" ? c.l0502 : c.l0503;
            if (expected[0] == '1') expected.replace(1, 4, "1111");
            EXPECT_EQ(record.substr(9, 6), expected) << record;
        }
    }
}

TEST_F(BinQueryByBuild, DebitRecordAuditText)
{
    std::string issuer = Issuer("01", {{26, '1'}, {44, '1'}, {30, '1'}, {50, '1'}, {49, '1'}, {36, '2'}});
    // The whole 20-character name of the issuer entry.
    issuer.replace(2, 20, "MASTERCARD DEBITO 01");
    OnlyIssuer(issuer, '4');
    // The end of the text is common to both builds. Only L0502 has "SenhaEstorno", taken from
    // issuer position 30, before the comma.
    const std::string rest = " CapCvc2:0 4UltDig:1 TrataServCode1:0 PedirSenha:2 InseriuChip=0 Fall:0 ";
    struct Case {
        const Build& build;
        std::string text;
    } const cases[] = {
        {kBuilds[0], "MASTERCARD DEBITO 01 CapTrilha1:0 CapTrilha2:1, ObrigaSolChip:1" + rest},
        {kBuilds[1], "MASTERCARD DEBITO 01 CapTrilha1:0 CapTrilha2:1 SenhaEstorno:1, ObrigaSolChip:1" + rest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build.name);
        Use(c.build);
        corvatest::g_posSent.clear();
        cardtest::g_caught.clear();
        ASSERT_EQ(Query(Swiped("1", "4111111111111111=30121010000000000000")), 1) << text_;
        const std::vector<std::string> audited = Audited('H');
        ASSERT_EQ(audited.size(), 1u);
        // Compares the beginning only, so whatever the audit line holds after this text is not
        // checked.
        EXPECT_EQ(audited[0].substr(0, c.text.size()), c.text);
    }
}

TEST_F(BinQueryByBuild, CreditRecordAuditText)
{
    // Every flag of the trace holds its own value, so that a flag read from the wrong position
    // shows.
    std::string issuer = Issuer("01", {{43, '1'}, {25, '2'}, {26, '3'}, {50, '4'}, {48, '5'}, {46, '6'},
                                       {49, '7'}, {28, '8'}, {29, '9'}, {36, 'A'}});
    issuer.replace(2, 20, "VISA CREDITO  NACION");
    OnlyIssuer(issuer, '4');
    // Gives the source of each flag: 25 and 26 the two tracks, 50 the chip, 48 and 46 the security
    // code, 49 the last four digits, 28 and 29 the service code, 36 the PIN. "CapTrilha2:3", for
    // example, shows the '3' set at position 26.
    const std::string text = "VISA CREDITO  NACION CapTrilha1:2 CapTrilha2:3 ObrigaChip:4 Cvc2Mag:5 Cvc2Dig:6 "
                             "4UltDig:7 TratSrvCode1:8 TratServCode3:9 PedirSenha:A InseriuChip=0 Fall:0 ";
    for (const Build& b : kBuilds) {
        SCOPED_TRACE(b.name);
        Use(b);
        corvatest::g_posSent.clear();
        cardtest::g_caught.clear();
        // The outcome of the query is not looked at, because flags such as '3' or 'A' are there
        // only to be recognised in the audit line.
        Query(Swiped("0", "4111111111111111=30121010000000000000"));
        const std::vector<std::string> audited = Audited('H');
        ASSERT_EQ(audited.size(), 1u);
        EXPECT_EQ(audited[0], text);
    }
}

TEST_F(BinQueryByBuild, ExpiredCardText)
{
    credit_[size_t(kIssuerCheckExpiry)] = '1';
    Apply();
    // The keyed 0120 and the swiped 2001 are both January 2020 or earlier, well in the past. Month
    // 13 is refused as an invalid date in both builds, not as an expired one. The two trailing
    // spaces bring "Cartao vencido" to the 16 characters of the other text, so they belong to the
    // comparison.
    struct Case {
        std::vector<std::string> fields;
        const char* l0503;
        const char* l0502;
    } const cases[] = {
        {{"0", kCredit, "0120", "100"}, "Data cartao exp.", "Cartao vencido  "},
        {Swiped("0", std::string(kCredit) + "=20011010000000000000"), "Data cartao exp.", "Cartao vencido  "},
        {{"0", kCredit, "1320", "100"}, "Data invalida", "Data invalida"},
    };
    for (const Build& b : kBuilds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(b.name) + ": " + c.fields[2]);
            corvatest::g_posSent.clear();
            Use(b);
            EXPECT_EQ(Query(c.fields), 0);
            EXPECT_STREQ(text_, std::string(b.traits().layout) == "L0502" ? c.l0502 : c.l0503);
            EXPECT_STREQ(code_, "V6");
            EXPECT_TRUE(corvatest::g_posSent.empty());
        }
    }
}

TEST_F(BinQueryByBuild, ChipInstructionsWithoutFallbackAndPromptMarker)
{
    // Fall-back disabled for the company; the debit issuer asks two prompts of its group for an
    // inserted card (issuer position 31; group 03, count at 62-63).
    Entry().emvFallback.fallbackDisabled = 1;
    std::vector<std::string> prompts;
    for (int i = 1; i <= 3; ++i) {
        std::string p = "0" + std::to_string(i) + "03PERGUNTA " + std::to_string(i) + "      0AXY";
        p.resize(kPromptRecordWidth, '0');
        prompts.push_back(p);
    }
    Entry().tables.prompts = Table(prompts, kPromptRecordWidth);
    Entry().tables.promptCount = 3;
    Entry().tables.groups = Table({"0302"}, kGroupRecordWidth);
    Entry().tables.groupCount = 1;
    // Turns on the prompts for an inserted card and asks for two of group 03. Apply must follow,
    // as debit_ is only the source of the table.
    debit_[31] = '1';
    debit_.replace(62, 2, "02");
    Apply();
    for (const Build& b : kBuilds) {
        SCOPED_TRACE(b.name);
        const bool l0502 = std::string(b.traits().layout) == "L0502";
        Use(b);

        corvatest::g_posSent.clear();
        ASSERT_EQ(Query(Inserted("0", kCredit)), 1) << text_;
        std::vector<Item> items = Reply();
        ASSERT_NE(Find(items, '5'), nullptr);
        const std::string credit = Find(items, '5')->data;
        EXPECT_NE(credit.find("DPCHIP:1;GETCARD:111110000110010000"), std::string::npos) << credit;
        // With fall-back disabled only L0503 says so in the instructions; the L0502 list goes out
        // without the entry.
        EXPECT_EQ(credit.find("FALL:0;") != std::string::npos, !l0502) << credit;

        corvatest::g_posSent.clear();
        ASSERT_EQ(Query(Inserted("1", kDebit)), 1) << text_;
        items = Reply();
        ASSERT_NE(Find(items, '5'), nullptr);
        const std::string debit = Find(items, '5')->data;
        EXPECT_NE(debit.find("CNFP001:["), std::string::npos) << debit;
        EXPECT_EQ(debit.find("FALL:0;") != std::string::npos, !l0502) << debit;
        bool marker = false;
        // Looks at every 'Q' item, since the marker need not be in the first one and Find would
        // stop there.
        for (const Item& i : items) marker = marker || (i.tag == 'Q' && i.data == "031099XCNFP:1");
        EXPECT_EQ(marker, !l0502);
    }
}

// The capture instructions travel in one reply item of at most 254 characters. A prompt list that
// does not fit whole beside the other instructions is left out, with its marker: the terminal
// never receives half a prompt entry.
TEST_F(BinQueryByBuild, PromptListTooLongForTheInstructionItemIsLeftOut)
{
    struct Case {
        int prompts;    // prompts of group 03, all asked
        bool listed;    // the prompt list reaches the terminal
    } const cases[] = {{3, true}, {8, false}};
    // An entry such as [001,PERGUNTA LONGA 1,10,YX] has 28 characters. Eight of them with
    // "CNFP001:" take at least 232 of the 254, too much beside the other instructions; three take
    // 92 and fit.
    for (const Case& c : cases) {
        std::vector<std::string> prompts;
        for (int i = 1; i <= c.prompts; ++i) {
            std::string p = "0" + std::to_string(i) + "03" + "PERGUNTA LONGA " + std::to_string(i) + "0AXY";
            p.resize(kPromptRecordWidth, '0');
            prompts.push_back(p);
        }
        // Frees the tables of the previous round before new ones take their place.
        NV_MemFree(Entry().tables.prompts);
        NV_MemFree(Entry().tables.groups);
        Entry().tables.prompts = Table(prompts, kPromptRecordWidth);
        Entry().tables.promptCount = c.prompts;
        Entry().tables.groups = Table({"0302"}, kGroupRecordWidth);
        Entry().tables.groupCount = 1;
        debit_[31] = '1';
        debit_.replace(62, 2, "0" + std::to_string(c.prompts));
        Apply();
        for (const Build& b : kBuilds) {
            SCOPED_TRACE(std::string(b.name) + " prompts " + std::to_string(c.prompts));
            Use(b);
            corvatest::g_posSent.clear();
            ASSERT_EQ(Query(Inserted("1", kDebit)), 1) << text_;
            const std::vector<Item> items = Reply();
            ASSERT_NE(Find(items, '5'), nullptr);
            const std::string list = Find(items, '5')->data;
            EXPECT_LE(list.size(), 254u);
            // As many closing as opening brackets means that no entry was cut off.
            EXPECT_EQ(std::count(list.begin(), list.end(), '['), std::count(list.begin(), list.end(), ']')) << list;
            const size_t at = list.find("CNFP001:");
            EXPECT_EQ(at != std::string::npos, c.listed) << list;
            if (at != std::string::npos) {
                EXPECT_EQ(std::count(list.begin(), list.end(), '['), c.prompts) << list;
            }
            bool marker = false;
            for (const Item& i : items) marker = marker || (i.tag == 'Q' && i.data == "031099XCNFP:1");
            // The marker goes with the list: it is absent when the list was left out, and L0502
            // does not send it in either case.
            EXPECT_EQ(marker, c.listed && std::string(b.traits().layout) != "L0502");
        }
    }
}

TEST_F(BinQueryByBuild, AppendSemicolonField)
{
    // The size counts the closing zero: "A:1;B:2" has 7 characters and fits in 8, "A:1;B:23" does
    // not. After a list that already ends in ';' L0503 adds no second one, while L0502 does. That
    // makes "A:1;;B:2", 8 characters, so in the last row L0502 refuses what L0503 still accepts.
    // An empty entry changes nothing in L0503 and adds a ';' in L0502.
    struct Case {
        const char* list;
        const char* entry;
        size_t size;
        int l0503Result;
        const char* l0503;
        int l0502Result;
        const char* l0502;
    } const cases[] = {
        {"", "A:1", 16, 1, "A:1", 1, "A:1"},
        {"A:1", "B:2", 16, 1, "A:1;B:2", 1, "A:1;B:2"},
        {"A:1;", "B:2", 16, 1, "A:1;B:2", 1, "A:1;;B:2"},
        {"A:1", "", 16, 1, "A:1", 1, "A:1;"},
        {"A:1", "B:2", 8, 1, "A:1;B:2", 1, "A:1;B:2"},   // 7 characters and the zero
        {"A:1", "B:23", 8, 0, "A:1", 0, "A:1"},           // no room: unchanged
        {"A:1;", "B:2", 8, 1, "A:1;B:2", 0, "A:1;"},
    };
    for (const Build& b : kBuilds) {
        const bool l0502 = std::string(b.traits().layout) == "L0502";
        Use(b);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(b.name) + ": \"" + c.list + "\" + \"" + c.entry + "\"");
            // The buffer is larger than the size passed in some cases, so an append that ignored
            // the size would show up as a changed list.
            char list[16];
            std::snprintf(list, sizeof list, "%s", c.list);
            EXPECT_EQ(AppendSemicolonField(list, c.size, c.entry), l0502 ? c.l0502Result : c.l0503Result);
            EXPECT_STREQ(list, l0502 ? c.l0502 : c.l0503);
        }
    }
}

}  // namespace
