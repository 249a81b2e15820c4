// The chip pre-check (code 21) and the product query (code 23) of the bank module: requests go
// through the module's reception, replies are read as the core simulator decodes them. Also the
// helpers over a card's brand entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audit.h"
#include "bank_link_fixture.h"
#include "chip_precheck.h"
#include "nv_memory.h"
#include "nv_pinblock.h"

namespace {

using banktest::Decode;
using banktest::Request;
using banktest::SentHostMessages;
using banktest::SentReplies;

// The six leading digits pick the bin range set up by the fixture. After '=' come four digits of
// expiry and three of service code, here 2912 and 201.
const char kDebitChipTrack[] = "5100000000000001=29122010000000000000";    // service code 201: chip
const char kCreditTrack[] = "5500000000000004=29121010000000000000";       // service code 101
const char kBrand002Track[] = "5200000000000002=29122010000000000000";
const char kFleetTrack[] = "5300000000000003=29121010000000000000";
const char kChipText[] = "A0000000041010000000000000000000";
const char kKey[] = "0123456789ABCDEF0123456789ABCDEF";

// The fields have fixed widths and no terminators, so exact byte counts are copied. The weight is
// set last, when the rest of the entry is filled in.
BinRangeEntry Range(const char* low, const char* high, char type, char flag, const char* brand)
{
    BinRangeEntry e;
    std::memcpy(e.low, low, 6);
    e.dash = '-';
    std::memcpy(e.high, high, 6);
    e.type = type;
    e.flag = flag;
    std::memcpy(e.brand, brand, 3);
    SetBinRangeWeight(&e);
    return e;
}

// The packed texts are cut into pairs of digits: minMax "0206" means 2 to 6 instalments, and days
// "030045" means 3 days between instalments, 0 post-dated days and a post-dated limit of 45. What
// is not given stays blank.
BrandProductEntry Product(const char* brand, char type, char flag, const char* processingCode,
                          const char* minMax = "0000", const char* days = "000000")
{
    BrandProductEntry p;
    std::memset(&p, ' ', sizeof p);
    std::memcpy(p.brand, brand, 3);
    p.type = type;
    p.flag = flag;
    std::memcpy(p.processingCode, processingCode, 6);
    std::memcpy(p.minInstallments, minMax, 2);
    std::memcpy(p.maxInstallments, minMax + 2, 2);
    std::memcpy(p.daysBetweenInstallments, days, 2);
    std::memcpy(p.postDatedDays, days + 2, 2);
    std::memcpy(p.postDatedLimitDays, days + 4, 2);
    return p;
}

// The copy comes from NV_MemMalloc because Bins and Products release the tables with NV_MemFree.
// The bytes are copied as they are, so T has to be a plain record without pointers of its own.
template <typename T>
T* HeapCopy(const std::vector<T>& items)
{
    auto* p = static_cast<T*>(NV_MemMalloc(items.size() * sizeof(T)));
    std::memcpy(p, items.data(), items.size() * sizeof(T));
    return p;
}

// What the core receives, with the marks of the reply's audit copy taken when it was sent.
std::vector<MessageFieldList>& SentMarks()
{
    static std::vector<MessageFieldList> marks;
    return marks;
}

// The marks are copied before the reply is passed on, so entry i of SentMarks belongs to entry i
// of SentReplies as long as both lists are cleared together, as Ask does.
void CaptureWithMarks(void* reply, uint16_t length)
{
    MessageFieldList list;
    GetMessageFieldList(0, &list);
    SentMarks().push_back(list);
    banktest::CaptureReply(reply, length);
}

// A company that is ready to trade, with four bin ranges and their products. Each test changes the
// switches, keys or tables it needs through Entry, Bins and Products, then sends a request with
// Ask and reads the decoded reply.
class PreCheck : public banktest::BankLinkTree {
protected:
    void SetUp() override
    {
        BankLinkTree::SetUp();
        // Static, so that the table passed by address is still valid when the test body runs. Only
        // the reply side is replaced; host messages go to the usual capture.
        static const BankLinkOps kOps = {CaptureWithMarks, banktest::CaptureHost};
        SetBankLinkOps(&kOps);
        SentMarks().clear();
        index_ = Open();
        CompanyTableEntry& e = Entry();
        e.state = kCompanyReady;
        std::memcpy(e.signOnKey, kKey, sizeof kKey);
        e.mkUsed = 1;
        // The switches are addressed by position and have no terminator. Position 4 turns on the
        // balance record and position 7 the first-instalment date text; both are off here, and
        // tests that need them set the single character.
        std::memcpy(e.debitSwitches, "10000100", 8);
        std::memcpy(e.creditSwitches, "1111111", 7);
        // Tables already attached to the entry go first, so that only the ranges and products
        // below take part.
        FreeAcquirerTables(&e.tables);
        // Brand, type and flag tie a range to its products. A card starting 510000 falls in the
        // first range, which gives brand "001", type 'D' and a blank flag, and so the product with
        // code 002000.
        Bins({Range("510000", "519999", 'D', ' ', "001"), Range("550000", "559999", 'C', ' ', "010"),
              Range("520000", "520999", 'D', ' ', "002"), Range("530000", "530999", 'C', 'B', "011")});
        Products({Product("001", 'D', ' ', "002000", "0000", "030045"),
                  Product("010", 'C', ' ', "003000", "0206", "100000"),
                  Product("010", 'C', ' ', "003100", "0310"), Product("002", 'D', ' ', "002000"),
                  Product("011", 'C', 'B', "003000")});
    }
    CompanyTableEntry& Entry() { return Bank().companies[index_]; }
    void Bins(const std::vector<BinRangeEntry>& bins)
    {
        CompanyTableEntry& e = Entry();
        // The entry owns its table, so the old one is released before the pointer is replaced. The
        // count has to change with it, since the array carries no end mark.
        if (e.tables.bins) NV_MemFree(e.tables.bins);
        e.tables.bins = HeapCopy(bins);
        e.tables.bin_count = uint16_t(bins.size());
    }
    void Products(const std::vector<BrandProductEntry>& products)
    {
        CompanyTableEntry& e = Entry();
        if (e.tables.products) NV_MemFree(e.tables.products);
        e.tables.products = HeapCopy(products);
        e.tables.product_count = uint16_t(products.size());
    }
    // The one reply to a request of the code.
    coresim::DecodedReply Ask(const std::vector<std::string>& fields, uint8_t code = 21)
    {
        // Both lists are emptied so that index 0 is the answer to this request, with its marks at
        // the same index.
        SentReplies().clear();
        SentMarks().clear();
        Handle(Request(fields, 1, code));
        EXPECT_EQ(SentReplies().size(), 1u);
        // ASSERT macros cannot be used in a function that returns a value, so this check keeps the
        // line below from indexing an empty list.
        if (SentReplies().empty()) return {};
        return Decode(SentReplies()[0]);
    }
    static std::string Text(const coresim::DecodedReply& d)
    {
        return d.items.empty() ? std::string() : d.items[0].data;
    }
    // Returns the first short-form item with the tag. A missing one gives "(none)", which differs
    // from an empty item and shows up in the failure message.
    static std::string Item(const coresim::DecodedReply& d, char tag)
    {
        for (const coresim::ReplyItem& item : d.items)
            if (!item.longForm && item.tag == tag) return item.data;
        return "(none)";
    }
    static std::string Tags(const coresim::DecodedReply& d)
    {
        std::string tags;
        // Each tag is followed by a space, also the last, so expected texts end in one: "1 2 3 4 X
        // R21 ". Long-form items give their whole code.
        for (const coresim::ReplyItem& item : d.items) tags += (item.longForm ? item.code : std::string(1, item.tag)) + " ";
        return tags;
    }
    int32_t index_ = -1;
};

TEST_F(PreCheck, RefusalsOfTheRequestAndTheCard)
{
    // The first field is the kind of sale: in these tests "0" goes with credit cards, "1" with
    // debit and "7" with fleet cards. The second is the card data. A refusal carries two items,
    // the display text and one that begins with a two-character code: "S4" for unusable card data,
    // "FF" for the other cases.
    struct Case {
        int32_t mk;
        std::vector<std::string> fields;
        const char* text;
        const char* code;
    } cases[] = {
        {1, {"1", "5100000000000001"}, "Modo Entrada Inv", "S4"},
        {1, {"1", ";5100000000000001234?"}, "Modo Entrada Inv", "S4"},  // 19 characters before '?'
        {1, {"4", kDebitChipTrack}, "Tipo PV invalido. Use opc credito.", "FF"},
        {1, {"9", kDebitChipTrack}, "Tipo invalido", "FF"},
        {1, {"1", "9900000000000000=2912201000"}, "Cartao nao configurado pelo Dravonel", "FF"},
        {1, {"0", kDebitChipTrack}, "Cartao nao configurado pelo Dravonel", "FF"},  // a debit range only
        {2, {"1", kBrand002Track}, "Cartao nao permitido", "FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + std::string(" ") + c.fields[1]);
        Entry().mkUsed = c.mk;
        const coresim::DecodedReply d = Ask(c.fields);
        EXPECT_EQ(d.result, kReplyRefused);
        ASSERT_EQ(d.items.size(), 2u);
        EXPECT_EQ(d.items[0].tag, 'D');
        EXPECT_EQ(d.items[0].data, c.text);
        EXPECT_EQ(d.items[1].data.substr(0, 2), c.code);
    }
    // Brand "002" is refused only with "MkUtilizada" 2.
    Entry().mkUsed = 1;
    // The loop ends with mkUsed at 2, where this same card was refused; with 1 it is accepted, so
    // the brand alone is not the reason.
    EXPECT_EQ(Ask({"1", kBrand002Track}).result, kReplyAccepted);
}

TEST_F(PreCheck, ChipDebitCardReadFromItsChip)
{
    // Without this switch the reply has no record '4'.
    Entry().debitSwitches[4] = '1';  // "ConsultaSaldo"
    const coresim::DecodedReply d = Ask({"1", kDebitChipTrack, "", kChipText, "", "0", "EMV:1"});
    EXPECT_EQ(d.result, kReplyAccepted);
    EXPECT_EQ(Tags(d), "1 2 3 4 X R21 ") << coresim::FormatReply(d);
    EXPECT_FALSE(d.itemsTruncated);
    // The variable part is counted without the 30 bytes that come before it.
    EXPECT_EQ(d.variableLength, d.length - 30);

    const std::string r1 = Item(d, '1');
    // Record '1' is read by fixed positions, so a change of any width in it moves all that
    // follows. The product's "0000" limits are raised to 01 and 01, and its days "030045" give the
    // dates 45 and 3 days ahead.
    ASSERT_EQ(r1.size(), 43u);
    EXPECT_EQ(r1.substr(0, 4), "0021");
    EXPECT_EQ(r1[14], '1') << "a debit card follows the card rule";
    EXPECT_EQ(r1.substr(16, 4), "0101") << "instalment limits are at least 1";
    char date[9];
    date_plus_days_ddmmyyyy(45, nullptr, date);
    EXPECT_EQ(r1.substr(24, 8), date) << "the pre-dated limit";
    date_plus_days_ddmmyyyy(3, nullptr, date);
    EXPECT_EQ(r1.substr(32, 8), date) << "without a term of its own, the largest first-instalment limit";
    EXPECT_EQ(r1[40], '1');
    EXPECT_EQ(r1[42], '1');

    EXPECT_EQ(Item(d, '2'), "1000000010");
    EXPECT_EQ(Item(d, '3'), std::string("14") + std::string(16, '0') + "14" + kKey);
    EXPECT_EQ(Item(d, '4'), "4;");
    const coresim::ReplyItem& text = d.items[4];
    EXPECT_EQ(text.code, "X");
    date_plus_days_ddmmyyyy(45, nullptr, date);
    // "DPCHIP:1;" is 9 characters, "DATAPRE:" 8, the date 8 and the closing ';' 1, 26 in all; the
    // tail compared next has 7 + 10 = 17.
    EXPECT_EQ(text.data.substr(0, 26), std::string("DPCHIP:1;DATAPRE:") + date + ";");
    EXPECT_EQ(text.data.substr(text.data.size() - 17), "SADQ:1;FLAGCHIP:1");
    EXPECT_EQ(d.items[5].data.substr(9, 32), kKey);

    // The company's key is masked in the reply's audit copy: in record '3' and in "R21".
    ASSERT_EQ(SentMarks().size(), 1u);
    const MessageFieldList& marks = SentMarks()[0];
    std::string masked;
    // The bytes under each mark are joined with '|' between them, so that two neighbouring marks
    // cannot look like one whole key. Two marks are expected, one for each place where the reply
    // carries the key.
    for (int i = 0; i < marks.count; ++i)
        masked += std::string(reinterpret_cast<const char*>(SentReplies()[0].data()) + marks.fields[i].offset,
                              marks.fields[i].length) + "|";
    EXPECT_NE(masked.find(kKey), std::string::npos) << masked;
    EXPECT_EQ(marks.count, 2);

    // Nothing is logged or sent to the host.
    EXPECT_TRUE(SentHostMessages().empty());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Bank().requestLog.main + kLogNsu), 6), std::string(6, '\0'));
}

TEST_F(PreCheck, DebitFirstInstalmentDate)
{
    auto plus = [](int days) {
        char date[9];
        date_plus_days_ddmmyyyy(days, nullptr, date);
        return std::string(date);
    };
    // The company's term wins when it is not 0; otherwise the product's 3 days are used. The text
    // shows only the company's own term: with collection on and term 0 it is the empty
    // "DTPARC1:;", although record '1' still carries the date 3 days ahead.
    struct Case {
        uint16_t term;
        char collect;  // "ColetaDataPrimParcela"
        int days;
        std::string dtparc1;
    } cases[] = {
        {0, '0', 3, ""},
        {0, '1', 3, "DTPARC1:;"},
        {20, '1', 20, "DTPARC1:" + plus(20) + ";"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term);
        Entry().firstInstallmentTerm = c.term;
        Entry().debitSwitches[7] = c.collect;
        const coresim::DecodedReply d = Ask({"1", kDebitChipTrack});
        EXPECT_EQ(Item(d, '1').substr(32, 8), plus(c.days));
        ASSERT_EQ(Tags(d), "1 2 3 X ") << "no record 4 without \"ConsultaSaldo\"";
        EXPECT_EQ(d.items[3].data, "DPCHIP:1;DATAPRE:" + plus(45) + ";" + c.dtparc1 + "SADQ:1;FLAGCHIP:1");
    }
}

// Every case uses the same track, whose service code says the card has a chip, so the differences
// come from the other fields and the company's block. Position 42 and R21 are separate: the
// company's block turns the flag to '0' but R21 is still sent, while "APCHIP:1,2" takes away both.
TEST_F(PreCheck, ChipFlagsFollowTheReadingAndTheBlocks)
{
    struct Case {
        std::vector<std::string> fields;
        int32_t blockChip;
        char position42;
        bool r21;
    } cases[] = {
        {{"1", kDebitChipTrack, "", kChipText, "", "0", "EMV:1"}, 0, '1', true},
        {{"1", kDebitChipTrack}, 0, '0', false},                                         // not read from the chip
        {{"1", kDebitChipTrack, "", "EMV:0", "APCHIP:1,4,2"}, 0, '1', true},             // "APCHIP:" says read
        {{"1", kDebitChipTrack, "", kChipText, "", "0", "EMV:1", "APCHIP:1,2"}, 0, '0', false},
        {{"1", kDebitChipTrack, "", kChipText, "", "0", "EMV:1"}, 1, '0', true},         // "BloqueiaChipDravonel"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields.size());
        Entry().blockChip = c.blockChip;
        const coresim::DecodedReply d = Ask(c.fields);
        EXPECT_EQ(Item(d, '1')[42], c.position42);
        EXPECT_EQ(Tags(d).find("R21") != std::string::npos, c.r21) << Tags(d);
    }
}

TEST_F(PreCheck, DebitOperationsOfferedByBrandEntriesAndSwitches)
{
    // The first four switches are on, so the brand's processing code alone decides which of the
    // first four positions of record '2' is '1'. They stand for operations 1, 5, 2 and 3, in that
    // order. Position 8 does not depend on the code.
    std::memcpy(Entry().debitSwitches, "11110100", 8);
    struct Case {
        const char* processingCode;
        const char* record2;
    } cases[] = {
        {"002000", "1000000010"},  // operation 1
        {"002900", "0100000010"},  // operation 5
        {"002800", "0010000010"},  // operation 2
        {"002890", "0001000010"},  // operation 3
        {"999999", "1111000010"},  // no matching code: every switched-on operation is offered
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processingCode);
        Products({Product("001", 'D', ' ', c.processingCode)});
        EXPECT_EQ(Item(Ask({"1", kDebitChipTrack}), '2'), c.record2);
    }
    // Switched off, an allowed operation is not offered.
    std::memcpy(Entry().debitSwitches, "00000000", 8);
    // The product left by the loop has the unmatched code, which allows every operation, so these
    // zeros come from the switches alone.
    EXPECT_EQ(Item(Ask({"1", kDebitChipTrack}), '2'), "0000000000");
}

TEST_F(PreCheck, CreditRecordsTrn9AndFlagL)
{
    // The second range has flag 'L', to set a credit card with that flag against an ordinary one.
    Bins({Range("550000", "559999", 'C', ' ', "010"), Range("540000", "540999", 'C', 'L', "004")});
    Products({Product("010", 'C', ' ', "003000", "0206", "100000"), Product("010", 'C', ' ', "003100", "0310"),
              Product("010", 'C', ' ', "003800", "0412"), Product("004", 'C', 'L', "003000")});
    // "TRN:9" clears positions 1 and 2 of record '2', while "TRN:5" changes nothing. PARCADM:04,12
    // comes from the "0412" limits of the 003800 product; brand "004" has no such product, so its
    // text leaves the part out.
    struct Case {
        std::vector<std::string> fields;
        const char* record2;
        char position40;
        const char* tagged;
    } cases[] = {
        {{"0", kCreditTrack}, "11100110110", '1', "DPCHIP:1;PARCADM:04,12;SADQ:1;FLAGCHIP:1"},
        {{"0", kCreditTrack, "", "TRN:9"}, "10000110110", '1', "DPCHIP:1;PARCADM:04,12;SADQ:1;FLAGCHIP:1"},
        {{"0", kCreditTrack, "", "TRN:5"}, "11100110110", '1', "DPCHIP:1;PARCADM:04,12;SADQ:1;FLAGCHIP:1"},
        {{"0", "5400000000000005=29121010000000000000"}, "10000100000", '0', "DPCHIP:1;SADQ:1;FLAGCHIP:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields[1] + " " + c.fields.back());
        const coresim::DecodedReply d = Ask(c.fields);
        EXPECT_EQ(Tags(d), "1 2 3 5 ") << coresim::FormatReply(d);
        EXPECT_EQ(Item(d, '2'), c.record2);
        const std::string r1 = Item(d, '1');
        EXPECT_EQ(r1[40], c.position40);
        EXPECT_EQ(r1[14], c.position40 == '1' ? '0' : '1') << "service code 101 follows no rule, flag L does";
        EXPECT_EQ(Item(d, '5'), c.tagged);
    }
    const coresim::DecodedReply d = Ask({"0", kCreditTrack});
    const std::string r1 = Item(d, '1');
    // The brand has limits 02-06, 03-10 and 04-12 under three codes; a merge of all would give
    // 0212.
    EXPECT_EQ(r1.substr(16, 4), "0310") << "credit limits come from the 003100 entries";
    char date[9];
    date_plus_days_ddmmyyyy(10, nullptr, date);
    EXPECT_EQ(r1.substr(32, 8), date) << "the first entry's first-instalment days";
    EXPECT_EQ(r1.substr(24, 8), "00000000") << "no pre-dated date for credit";
}

TEST_F(PreCheck, KeyModeRecord)
{
    struct Case {
        int32_t mk;
        std::string record3;
    } cases[] = {
        {1, "14" + std::string(16, '0') + "14" + kKey},
        {3, "10" + std::string(16, '0') + "10" + kKey},
        {2, std::string("50") + "0123456789ABCDEF"},
    };
    // Two characters with no terminator, so the length is given when they are appended. Mode 2
    // then has "50", 16 key digits and this check code, 20 characters, where modes 1 and 3 carry
    // 16 zeros and the full 32-digit key.
    char check[2] = {};
    ComputeKeyCheckCode(kKey, check);
    cases[2].record3 += std::string(check, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mk);
        Entry().mkUsed = c.mk;
        EXPECT_EQ(Item(Ask({"0", kCreditTrack}), '3'), c.record3);
    }
}

TEST_F(PreCheck, FleetCardNeedsAFuelTable)
{
    // Number 21 matches the section [vevo_21] written below. At this point there is no product
    // table, so the fleet card is refused.
    SetFuelControlSettings(21, "Lumo", 50);
    const coresim::DecodedReply refused = Ask({"7", kFleetTrack});
    EXPECT_EQ(refused.result, kReplyRefused);
    EXPECT_EQ(Text(refused), "Nao ha tabela definida");

    // Code 12 leads to GAS, which is listed in [vevo_21] and named Gasolina in [Produtos]. The
    // requested "12,x,1,2;" therefore comes back as "12,Gasolina,,;": the name is replaced and the
    // two numbers are blanked. The next request finds the table without a new Open.
    WriteConfig("config/fuel-ctrl.ini", "[FUEL-CTRL]\n12=GAS\n[vevo_21]\nGAS=07\n[Produtos]\nGAS=Gasolina\n");
    // Without this the module could go on reading the cached contents of the file from before the
    // write.
    NV_InifileCacheClear();
    const coresim::DecodedReply d = Ask({"7", kFleetTrack, "", "PRODC:12,x,1,2;"});
    EXPECT_EQ(d.result, kReplyAccepted);
    EXPECT_EQ(Tags(d), "1 2 3 5 5 ") << coresim::FormatReply(d);
    EXPECT_EQ(d.items[4].data,
              "EXP_QTD:2;FUELCTRL:1;TCARTAO:7;PERG:01,KM,0,1,7;PERG:02,Matricula,0,1,11;PERG:03,Placa,0,4,8;"
              "PRODQ:1;XVENC:1;CONSPRO:1;PRODC:12,Gasolina,,;");

    const coresim::DecodedReply none = Ask({"7", kFleetTrack, "", "PRODC:99,x,1,2;"});
    EXPECT_EQ(none.result, kReplyRefused);
    EXPECT_EQ(Text(none), "Nenhum produto permitido");
}

// Requests with code 23. The fuel settings are made for every test, but the product table only
// where Table is called, so its absence can be tested too.
class ProductQuery : public PreCheck {
protected:
    void SetUp() override
    {
        PreCheck::SetUp();
        SetFuelControlSettings(21, "Lumo", 50);
    }
    void Table()
    {
        WriteConfig("config/fuel-ctrl.ini",
                    "[FUEL-CTRL]\n12=GAS\n14=DIE\n15=ALC\n[vevo_21]\nGAS=07\nDIE=08\nALC=09\n"
                    "[Produtos]\nGAS=Gasolina\nDIE=Diesel\nALC=Alcool\n");
        NV_InifileCacheClear();
    }
};

TEST_F(ProductQuery, RefusalsAndPages)
{
    // "CONSPRO:0" asks for the list and needs "FUELCTRL:1"; CONT takes up to six digits, so 123456
    // passes and 1234567 is refused. Otherwise the products sent in PRODC are checked: unknown
    // ones are dropped, it is a refusal only if none is left, and 0014 matches 14.
    struct Case {
        bool table;
        std::vector<std::string> fields;
        uint8_t result;
        std::string items;  // tag:data, each followed by '|'
    } cases[] = {
        {true, {"CONSPRO:0"}, kReplyRefused, "D:Consulta nao permitida|"},
        {true, {"CONSPRO:0", "FUELCTRL:0"}, kReplyRefused, "D:Consulta nao permitida|"},
        {true, {"CONSPRO:0", "FUELCTRL:1", "CONT:1234567"}, kReplyRefused, "D:Sequencia nao permitida|"},
        {false, {"CONSPRO:0", "FUELCTRL:1", "CONT:0"}, kReplyRefused, "D:Nao ha tabela definida|"},
        {true, {"CONSPRO:0", "FUELCTRL:1", "CONT:0;"}, kReplyAccepted,
         "5:PRODC:12,Gasolina,,;14,Diesel,,;15,Alcool,,;|5:PRODQ:1;CONT:0;|D:Transacao OK|"},
        {true, {"CONSPRO:0", "FUELCTRL:1", "CONT:123456"}, kReplyAccepted,
         "5:PRODC:12,Gasolina,,;14,Diesel,,;15,Alcool,,;|5:PRODQ:1;CONT:0;|D:Transacao OK|"},
        {true, {"PRODC:99,x,1,2;"}, kReplyRefused, "D:Nenhum produto permitido|"},
        {false, {"PRODC:12,x,1,2;"}, kReplyRefused, "D:Nenhum produto permitido|"},
        {true, {"PRODC:12,x,1,2;99,y,3,4;"}, kReplyAccepted, "D:Transacao OK|5:PRODC:12,Gasolina,,;|"},
        {true, {"CONSPRO:1", "PRODC:0014,x,1,2;"}, kReplyAccepted, "D:Transacao OK|5:PRODC:14,Diesel,,;|"},
        {true, {}, kReplyAccepted, "D:Transacao OK|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items);
        WriteConfig("config/fuel-ctrl.ini", "");
        NV_InifileCacheClear();
        // The entry keeps the table loaded by the previous case, so it is released and the count
        // and pointer are reset. Otherwise a case without a table would still find the old
        // products, and the entry would point to freed memory.
        FuelProductTable loaded = {Entry().fuelCount, static_cast<FuelProduct*>(Entry().fuelEntries)};
        FuelTableFree(&loaded);
        Entry().fuelCount = 0;
        Entry().fuelEntries = nullptr;
        if (c.table) Table();
        const coresim::DecodedReply d = Ask(c.fields, 23);
        EXPECT_EQ(d.result, c.result);
        std::string items;
        // Items tagged 'H' are left out of the comparison. The order of the rest counts: a list
        // puts its texts before the 'D' item, a check puts them after it.
        for (const coresim::ReplyItem& item : d.items)
            if (item.tag != 'H') items += std::string(1, item.tag) + ":" + item.data + "|";
        EXPECT_EQ(items, c.items);
    }
    EXPECT_TRUE(SentHostMessages().empty());
}

TEST_F(ProductQuery, ALongListGoesIntoSeveralTexts)
{
    std::string fuel = "[FUEL-CTRL]\n", names = "[Produtos]\n", network = "[vevo_21]\n";
    // Forty products with codes 100 to 139 and long names, too many for one reply.
    for (int i = 0; i < 40; ++i) {
        fuel += std::to_string(100 + i) + "=P" + std::to_string(i) + "\n";
        names += "P" + std::to_string(i) + "=Produto numero " + std::to_string(i) + "\n";
        network += "P" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    }
    WriteConfig("config/fuel-ctrl.ini", fuel + network + names);
    NV_InifileCacheClear();
    const coresim::DecodedReply d = Ask({"CONSPRO:0", "FUELCTRL:1", "CONT:0"}, 23);
    ASSERT_EQ(d.result, kReplyAccepted);
    int texts = 0;
    size_t products = 0;
    std::string last;
    for (const coresim::ReplyItem& item : d.items) {
        if (item.tag != '5') continue;
        last = item.data;
        if (item.data.rfind("PRODC:", 0) != 0) continue;
        ++texts;
        EXPECT_LE(item.data.size(), 256u);
        // Each product ends in one ';' and the "PRODC:" head has none, so counting them counts the
        // products sent in all the texts.
        for (char ch : item.data) products += ch == ';';
    }
    EXPECT_EQ(texts, 4);
    // What did not fit in four texts comes with the next page, from the first product left out.
    EXPECT_EQ(last, "PRODQ:1;CONT:" + std::to_string(products) + ";");
    EXPECT_LT(products, 40u);

    // A position past the list (the table shrank while the terminal paged) starts again from the
    // first product, and the next position follows that page, not the position asked for.
    const coresim::DecodedReply again = Ask({"CONSPRO:0", "FUELCTRL:1", "CONT:100"}, 23);
    ASSERT_EQ(again.result, kReplyAccepted);
    std::string first, next;
    for (const coresim::ReplyItem& item : again.items) {
        if (item.tag != '5') continue;
        if (first.empty()) first = item.data;
        next = item.data;
    }
    EXPECT_EQ(first.rfind("PRODC:100,Produto numero 0,,;", 0), 0u) << first;
    EXPECT_EQ(next, "PRODQ:1;CONT:" + std::to_string(products) + ";");
}

// ----- helpers over the brand entries -----------------------------------------------------------

TEST(BrandEntries, OperationBits)
{
    // Operation n is a bit counted from the high end, eight to a byte: 0x84 is 1000 0100,
    // operations 1 and 6, and 0x20 in the second byte is operation 11. Several entries add their
    // bits together. With no entries, or with only an unknown code, all 16 are allowed.
    struct Case {
        std::vector<const char*> codes;
        uint8_t byte0;
        uint8_t byte1;
        std::vector<int> allowed;
    } cases[] = {
        {{"932000"}, 0x84, 0x00, {1, 6}},
        {{"912000", "922000"}, 0x83, 0x00, {1, 7, 8}},
        {{"002800", "003800"}, 0x40, 0x20, {2, 11}},
        {{"903000"}, 0x00, 0x90, {9, 12}},
        {{"123456"}, 0xFF, 0xFF, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {{}, 0xFF, 0xFF, {1, 16}},
    };
    for (const Case& c : cases) {
        std::vector<BrandProductEntry> entries;
        for (const char* code : c.codes) entries.push_back(Product("001", 'D', ' ', code));
        uint8_t bits[2] = {};
        operation_bits(entries.data(), int(entries.size()), bits);
        EXPECT_EQ(bits[0], c.byte0) << c.allowed.size();
        EXPECT_EQ(bits[1], c.byte1) << c.allowed.size();
        for (int n : c.allowed) EXPECT_EQ(is_operation_allowed(bits, 2, n), 1) << n;
    }
    const uint8_t bits[2] = {0x84, 0};
    EXPECT_EQ(is_operation_allowed(bits, 2, 2), 0);
    // Operations are numbered from 1, so 0 is never allowed. Number 9 is the first bit of the
    // second byte, outside a length of 1.
    EXPECT_EQ(is_operation_allowed(bits, 2, 0), 0);
    EXPECT_EQ(is_operation_allowed(bits, 1, 9), 0) << "past the given length";
}

TEST(BrandEntries, LimitsAndRules)
{
    const std::vector<BrandProductEntry> entries = {
        Product("010", 'C', ' ', "003000", "0206", "100520"), Product("010", 'C', ' ', "003100", "0312", "300010"),
        Product("010", 'C', ' ', "003800", "0409")};
    int minimum = 0, maximum = 0;
    instalment_limits(entries.data(), 3, &minimum, &maximum);
    // Both limits are packed into one number, minimum times 100 plus maximum. Over all three
    // entries the smallest minimum is 2 and the largest maximum 12, from different entries, hence
    // 212.
    EXPECT_EQ(minimum * 100 + maximum, 212);
    instalment_limits_3100(entries.data(), 3, &minimum, &maximum);
    EXPECT_EQ(minimum * 100 + maximum, 312);
    instalment_limits_3100(entries.data(), 1, &minimum, &maximum);
    EXPECT_EQ(minimum * 100 + maximum, 206) << "without 003100 entries: over all";
    EXPECT_EQ(instalment_limits_3800(entries.data(), 3, &minimum, &maximum), 1);
    EXPECT_EQ(minimum * 100 + maximum, 409);
    // The first two entries have no 003800 code. The result 0 says so, and there is no fallback to
    // the other entries as with 003100.
    EXPECT_EQ(instalment_limits_3800(entries.data(), 2, &minimum, &maximum), 0);
    instalment_limits(nullptr, 0, &minimum, &maximum);
    EXPECT_EQ(minimum * 100 + maximum, 101) << "at least 1";
    int first = 0, second = 0, preDated = 0;
    // Each of the three values is the largest of its own column: 30 from 10, 30 and 0; 5 from 5, 0
    // and 0; 20 from 20, 10 and 0.
    day_limits(entries.data(), 3, &first, &second, &preDated);
    EXPECT_EQ(first, 30);
    EXPECT_EQ(second, 5);
    EXPECT_EQ(preDated, 20);

    // A plain debit entry and flag 'L' give 1 whatever the service code here, but the "006" debit
    // entry with flag 'A' gives 0. For other credit entries the service code decides: 601 and 001
    // give 1, 101 and 201 give 0, and so does a track without one. A leading ';' is skipped.
    struct Rule {
        const char* brand;
        char type;
        char flag;
        const char* track;
        int expected;
    } rules[] = {
        {"006", 'D', 'A', "5100000000000001=2912601", 0}, {"010", 'D', ' ', "5100000000000001=2912101", 1},
        {"010", 'C', 'L', "5100000000000001=2912101", 1}, {"010", 'C', ' ', ";5100000000000001=2912601", 1},
        {"010", 'C', ' ', "5100000000000001=2912001", 1}, {"010", 'C', ' ', "5100000000000001=2912101", 0},
        {"010", 'C', ' ', "5100000000000001=2912201", 0}, {"010", 'C', ' ', "5100000000000001", 0},
        {"010", 'C', ' ', "5100000000000001=2912", 0},
    };
    for (const Rule& r : rules) {
        const BrandProductEntry e = Product(r.brand, r.type, r.flag, "003000");
        EXPECT_EQ(card_rule_flag(r.track, &e), r.expected) << r.brand << r.type << r.flag << " " << r.track;
    }
    for (const char* brand : {"001", "002", "003", "004"}) {
        const BrandProductEntry e = Product(brand, 'D', ' ', "002000");
        // The condition is true when the brand is neither "002" nor "003": those two are refused
        // with mode 2, and mode 1 allows all four.
        EXPECT_EQ(is_brand_allowed(2, &e), std::strcmp(brand, "002") && std::strcmp(brand, "003") ? 1 : 0) << brand;
        EXPECT_EQ(is_brand_allowed(1, &e), 1) << brand;
    }
}

}  // namespace
