// Fleet cards: the fuel product list from the fuel-control files, the fleet BIN-query reply with
// its product prompts, the product-list query (23), the fleet data of a sale and the fleet sale (32
// with "FUELCTRL:1").
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bin_query.h"
#include "card_data_checks.h"
#include "config_fixture.h"
#include "fleet_services.h"
#include "nv_memory.h"
#include "transaction_context.h"
#include "transaction_services.h"

namespace {

using cfgtest::g_sent;

// Runs the fleet services against a hand-built establishment and checks the bytes they send and
// the fields they store. Request builds a terminal message, Run hands it to a service, and Items
// and ItemOf take the captured reply in g_sent apart. The product list hangs on the company entry
// and comes from ini files, so a test that changes a file midway frees the list and, where the
// file was already read, clears the ini cache. The transaction context outlives a call to Run, so
// tests with several sales or records clear it themselves.
const char kFleetCard[] = "6000001234567890";

// Walks the items that follow the 30-byte header. A short item is a length byte, a tag and the
// text, and its length counts the tag: length 5 means four characters of text and a step of 6
// bytes. Length 1 with tag 'X' marks the long form instead, where a two-byte little-endian length
// follows and counts the text alone, so the step is 4 + n.
std::vector<std::pair<char, std::string>> Items(const std::vector<uint8_t>& reply)
{
    std::vector<std::pair<char, std::string>> out;
    size_t at = 30;
    while (at < reply.size()) {
        const size_t l = reply[at];
        if (l == 1 && reply[at + 1] == 'X') {
            const size_t n = size_t(reply[at + 2]) | size_t(reply[at + 3]) << 8;
            out.push_back({'X', std::string(reply.begin() + long(at + 4), reply.begin() + long(at + 4 + n))});
            at += 4 + n;
        } else {
            out.push_back({char(reply[at + 1]), std::string(reply.begin() + long(at + 2), reply.begin() + long(at + 1 + l))});
            at += 1 + l;
        }
    }
    return out;
}

std::string ItemOf(const std::vector<std::pair<char, std::string>>& items, char tag, const char* start = "")
{
    for (const auto& i : items)
        if (i.first == tag && i.second.compare(0, std::strlen(start), start) == 0) return i.second;
    return "<none>";
}

// Lays out the header as version at 0, message type at 2, code at 3, company at 20 and data length
// at 28. Each field ends with a NUL, so an empty field still takes one byte and keeps the later
// ones in their places. The length leaves out the header: the single field "X" gives 2.
std::vector<uint8_t> Request(uint8_t code, const std::vector<std::string>& fields, uint16_t version = 768)
{
    std::vector<uint8_t> m(30, 0);
    StoreLe16(&m[0], version);
    m[2] = kPosMsgTransaction;
    m[3] = code;
    std::memcpy(&m[20], "EMP00001", 8);
    for (const std::string& f : fields) {
        m.insert(m.end(), f.begin(), f.end());
        m.push_back(0);
    }
    StoreLe16(&m[28], uint16_t(m.size() - 30));
    return m;
}

// Each record takes width + 1 bytes of zeroed memory, so it ends with a NUL and record i starts at
// i * (width + 1). A record must not be longer than the width, since its whole size is copied.
char* Table(const std::vector<std::string>& records, int width)
{
    char* t = static_cast<char*>(NV_MemMallocZero(records.size() * size_t(width + 1) + 1));
    for (size_t i = 0; i < records.size(); ++i) std::memcpy(t + i * size_t(width + 1), records[i].data(), records[i].size());
    return t;
}

class Fleet : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        entry_ = PrepareNewEstablishment("EMP00001");
        ASSERT_NE(entry_, nullptr);
        // The entry is counted by hand here, before SetCurrentEstablishment(0) selects it below.
        Establishments().count += 1;
        entry_->state = kEstabOpen;
        terminal_ = std::string(kTerminalRecordWidth, '0');
        // Position 42 must be '1' for a fleet sale; SaleRefusals sets it to '0' and gets "Operacao
        // nao permitida".
        for (int p : {41, 42, 49}) terminal_[size_t(p)] = '1';
        // Two twelve-digit amounts, 1 and 999999999999, bound a sale, which is why an amount of 0
        // is refused as out of range.
        terminal_.replace(427, 24, "000000000001999999999999");
        issuer_ = std::string(kIssuerRecordWidth, '0');
        // The issuer number takes two characters and the name twenty, padded with spaces.
        issuer_.replace(0, 22, "03FROTA BRASIL        ");
        for (int p : {26, 45, 48, 49}) issuer_[size_t(p)] = '1';
        // First and last card number of the range, then the issuer number that ties it to the "03"
        // record above. The test card 6000001234567890 lies inside; 7000001234567890 lies outside
        // and finds no issuer.
        std::string range = std::string("6000000000000000") + "6999999999999999" + "03";
        range.resize(kRangeRecordWidth, '0');
        entry_->tables.terminal = Table({terminal_}, kTerminalRecordWidth);
        entry_->tables.issuers = Table({issuer_}, kIssuerRecordWidth);
        entry_->tables.issuerCount = 1;
        entry_->tables.ranges = Table({range}, kRangeRecordWidth);
        entry_->tables.rangeCount = 1;
        SetCurrentEstablishment(0);
        // A product is found in three steps: its id gives a fuel code, and that code gives the
        // network code in [vevo_5] and the description in [Produtos]. So 007 leads to GAS, then to
        // 0101 and "Gasolina". Of the three ids only two load, because TOOLONG7 exceeds the six
        // characters of a fuel code.
        WriteConfig("config/fuel-ctrl.ini",
                    "[FUEL-CTRL]\n007=GAS\n0301=DSL\n42=TOOLONG7\n"
                    "[vevo_5]\nDSL=0301\nGAS=0101\n"
                    "[Produtos]\nGAS=Gasolina\nDSL=Diesel\n");
    }
    void TearDown() override
    {
        ClearTransactionContext();
        ConfigTree::TearDown();
    }
    int Run(TransactionService service, uint8_t code, const std::vector<std::string>& fields, uint16_t version = 768)
    {
        const std::vector<uint8_t> m = Request(code, fields, version);
        CorvanetModule& mod = Module();
        std::memset(mod.exchange.request, 0, sizeof mod.exchange.request);
        // The same bytes go into the module's exchange buffer and to the service as arguments, so
        // both views of the request agree.
        std::memcpy(mod.exchange.request, m.data(), m.size());
        mod.exchange.requestLength = m.size();
        Context().InterfaceVersion = version;
        // Text, code and internal code are cleared so that what a test reads comes from this call.
        std::memset(text_, 0, sizeof text_);
        std::memset(code_, 0, sizeof code_);
        internal_ = 0;
        return service(m.data(), m.size(), text_, code_, &internal_);
    }

    CompanyTableEntry* entry_ = nullptr;
    std::string terminal_, issuer_;
    char text_[kRefusalTextSize];
    char code_[3];
    uint8_t internal_ = 0;
};

TEST_F(Fleet, ProductIdsAreKeptAndMatchedWithoutLeadingZeros)
{
    ASSERT_EQ(LoadFuelProducts(*entry_), 2);
    char description[21], network[5];
    // The file writes the id as 007, and all three spellings come down to 7.
    for (const char* id : {"7", "0007", "007"}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(FindFuelProduct(id, description, network), 1);
        EXPECT_STREQ(description, "Gasolina");
        EXPECT_STREQ(network, "0101");
    }
    EXPECT_EQ(FindFuelProduct("42", description, network), 0) << "a fuel code of more than 6 characters";
    // Only leading zeros are dropped, so 70 stays different from 7.
    EXPECT_EQ(FindFuelProduct("70", description, network), 0);
    // A company-configuration reload frees the list; the release of the entry too.
    FreeFuelProducts(*entry_);
    EXPECT_EQ(entry_->fleetData, nullptr);
    ASSERT_EQ(LoadFuelProducts(*entry_), 2);
    ReleaseCompanyEntry(*entry_);
    EXPECT_EQ(entry_->fleetData, nullptr);
}

TEST_F(Fleet, AnEmptyCorvanetSectionOfFuelCtrl2MeansTheNetworkFiles)
{
    // The file exists and another section has an entry, but an empty [Corvanet] section does not
    // count as a configuration. The two products of fuel-ctrl.ini are loaded instead.
    WriteConfig("config/combustivel/fuel-ctrl2.ini", "[Corvanet]\n[Lumo]\n9=X\n");
    WriteConfig("config/combustivel/basefuelctrl.ini", "[Corvanet]\nG1=Gasolina Aditivada Premium\n");
    WriteConfig("config/combustivel/prodcomb.ini", "[Geral]\n0011=1\n");
    EXPECT_EQ(HasFuelControl2Config("EMP00001"), 0);
    EXPECT_EQ(LoadFuelProducts(*entry_), 2);
    char description[21], network[5];
    EXPECT_EQ(FindFuelProduct("7", description, network), 1);

    FreeFuelProducts(*entry_);
    WriteConfig("config/combustivel/fuel-ctrl2.ini", "[Corvanet]\n0011=G1\n0012=G2\n");
    // The file was already read above, so the cached copy has to go before the new content can be
    // seen.
    NV_InifileCacheClear();
    EXPECT_EQ(HasFuelControl2Config("EMP00001"), 1);
    entry_->secondFuelControlFile = 1;  // as the company configuration's next reading sets it
    ASSERT_EQ(LoadFuelProducts(*entry_), 1) << "G2 has no description and 0012 is not enabled";
    ASSERT_EQ(FindFuelProduct("11", description, network), 1);
    EXPECT_STREQ(description, "Gasolina Aditivada") << "descriptions of the base file keep 18 characters";
    // With these files the fuel code itself, G1, is the network code; no [vevo_5] lookup takes
    // place.
    EXPECT_STREQ(network, "G1");
}

// The files of the list are those the company's configuration chose: a fuel-ctrl2.ini that
// appears after the configuration was read changes nothing until it is read again.
TEST_F(Fleet, TheListFollowsTheSecondFuelControlFlagOfTheConfiguration)
{
    WriteConfig("config/combustivel/fuel-ctrl2.ini", "[Corvanet]\n0011=G1\n");
    WriteConfig("config/combustivel/basefuelctrl.ini", "[Corvanet]\nG1=Gasolina Aditivada\n");
    WriteConfig("config/combustivel/prodcomb.ini", "[Geral]\n0011=1\n");
    char description[21], network[5];
    struct Case {
        int32_t flag;
        int count;
        const char* id;
        const char* description;
    } const cases[] = {{0, 2, "7", "Gasolina"}, {1, 1, "11", "Gasolina Aditivada"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        // The list is dropped before each load, so the second case cannot find products left by
        // the first.
        FreeFuelProducts(*entry_);
        entry_->secondFuelControlFile = c.flag;
        ASSERT_EQ(LoadFuelProducts(*entry_), c.count);
        ASSERT_EQ(FindFuelProduct(c.id, description, network), 1);
        EXPECT_STREQ(description, c.description);
    }
}

TEST_F(Fleet, CompanyConfigurationKeepsTheSecondFuelControlFlagAndDropsTheList)
{
    WriteCompany("EMP00002");
    // The file lies in this company's own directory, so it sets the flag of EMP00002 and leaves
    // that of the fixture's entry at 0.
    WriteConfig("config/empresas/EMP00002/combustivel/fuel-ctrl2.ini", "[Corvanet]\n0011=G1\n");
    CompanyTableEntry* e = AddEntry("EMP00002");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->secondFuelControlFile, 1);
    EXPECT_EQ(entry_->secondFuelControlFile, 0);
    // A list is hung on the entry by hand, so the null pointer checked below can only come from
    // the reload.
    e->fleetData = static_cast<FleetProductData*>(NV_MemMallocZero(sizeof(FleetProductData)));
    ASSERT_EQ(ReloadCompanyConfig(*e), 1);
    EXPECT_EQ(e->fleetData, nullptr) << "read again on its next use";
}

TEST_F(Fleet, BinQueryListsThePromptsOfTheKnownProducts)
{
    // Each PRODC entry is an id, a second value and an optional quantity. Product 999 is not in
    // the files and drops out, while the two known ones are still answered.
    ASSERT_EQ(Run(ObtemParamConsultaBins, 21, {"7", kFleetCard, "", "100", "PRODC:7,x,50;0301,x;999,x,1", "VRSCLI:Cc110"}),
              1)
        << text_;
    ASSERT_EQ(g_sent.size(), 1u);
    const auto items = Items(g_sent[0]);
    const std::string record = ItemOf(items, '1');
    ASSERT_EQ(record.size(), 43u);
    // The record opens with the network, 0005, and the brand, 00001.
    EXPECT_EQ(record.substr(0, 9), "000500001");
    // A '1' that asks for the four last digits, then those digits of the test card.
    EXPECT_EQ(record.substr(9, 5), "17890");
    EXPECT_EQ(record[40], '1');
    EXPECT_EQ(ItemOf(items, '2'), "1000000010");
    EXPECT_EQ(ItemOf(items, '5'), "CSEG:2;FUELCTRL:1;TCARTAO:6;PRODQ:1;");
    // The ids 1111, 1110 and 1112 are the ones under which a sale later sends back the vehicle,
    // the driver and the odometer, in Res[n].id.
    EXPECT_EQ(ItemOf(items, 'Q'),
              "038001,1111,Cod.Veiculo,0,0,8,N#002,1110,Cod.Condutor:,0,0,8,N#003,1112,Kilometragem,0,1,10,N#");
    // The p[n] values point to the numbered prompts of the 'Q' item. Product 7 gets all three and
    // its quantity, while 301 gets no odometer prompt. The ids come back without leading zeros, so
    // 0301 is listed as 301.
    EXPECT_EQ(ItemOf(items, 'X', "5PRODX:"),
              "5PRODX:Id=7,d=Gasolina,q=50,TC=1,p[0]=001,p[1]=002,p[2]=003<#>"
              "Id=301,d=Diesel,TC=1,p[0]=001,p[1]=002<#>");

    // Older terminals: an all-'0' record and no fuel-control instruction.
    g_sent.clear();
    ASSERT_EQ(Run(ObtemParamConsultaBins, 21, {"7", kFleetCard, "", "100"}, 0x200), 1) << text_;
    const auto old = Items(g_sent[0]);
    EXPECT_EQ(ItemOf(old, '1'), std::string(43, '0'));
    EXPECT_EQ(ItemOf(old, '5'), "<none>");

    // None of the products known: refused, nothing sent.
    g_sent.clear();
    EXPECT_EQ(Run(ObtemParamConsultaBins, 21, {"7", kFleetCard, "", "100", "PRODC:999,x"}), 0);
    EXPECT_STREQ(text_, "Produto frota inexistente");
    EXPECT_STREQ(code_, "FF");
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(Fleet, TwentyFiveKnownProductsListTwenty)
{
    std::string file = "[FUEL-CTRL]\n", vevo = "[vevo_5]\n", texts = "[Produtos]\n", prodc = "PRODC:";
    // Each number gets a line in all three sections, so that all 25 are known and only the cap can
    // shorten the list. For 5 these are 5=F5, F5=0305 and F5=Produto 5.
    for (int i = 1; i <= 25; ++i) {
        file += std::to_string(i) + "=F" + std::to_string(i) + "\n";
        vevo += "F" + std::to_string(i) + "=0" + std::to_string(300 + i) + "\n";
        texts += "F" + std::to_string(i) + "=Produto " + std::to_string(i) + "\n";
        prodc += std::to_string(i) + ",x;";
    }
    WriteConfig("config/fuel-ctrl.ini", file + vevo + texts);
    NV_InifileCacheClear();
    ASSERT_EQ(Run(ObtemParamConsultaBins, 21, {"7", kFleetCard, "", "100", prodc}), 1) << text_;
    // Twenty entries need more than 255 bytes, so this also exercises the two-byte length of the
    // 'X' item.
    const std::string list = ItemOf(Items(g_sent[0]), 'X', "5PRODX:");
    size_t count = 0;
    for (size_t at = list.find("<#>"); at != std::string::npos; at = list.find("<#>", at + 1)) ++count;
    EXPECT_EQ(count, 20u);
    // The list is cut in the order of the request: 20 is the last to stay and 21 the first to go.
    // The comma keeps a longer id from matching.
    EXPECT_NE(list.find("Id=20,"), std::string::npos);
    EXPECT_EQ(list.find("Id=21,"), std::string::npos);
}

TEST_F(Fleet, ProductListQuery)
{
    EXPECT_EQ(Run(ObtemParametroConsultaProduto, 23, {"X"}), 0);
    EXPECT_STREQ(text_, "Dados invalidos");
    EXPECT_STREQ(code_, "FF");
    ASSERT_EQ(Run(ObtemParametroConsultaProduto, 23, {"FUELCTRL:1"}), 1) << text_;
    EXPECT_EQ(internal_, 23);
    const auto items = Items(g_sent.at(0));
    EXPECT_EQ(ItemOf(items, 'D'), "Transacao Ok");
    EXPECT_EQ(ItemOf(items, '5'), "PRODQ:1");
    // The query names no products, so the whole list comes back, without quantities or prompts.
    EXPECT_EQ(ItemOf(items, 'X'), "5PRODX:Id=301,d=Diesel<#>Id=7,d=Gasolina<#>");

    // Both the loaded list and the cached file must go, or the products of the previous query
    // would still be found.
    FreeFuelProducts(*entry_);
    WriteConfig("config/fuel-ctrl.ini", "[FUEL-CTRL]\n");
    NV_InifileCacheClear();
    EXPECT_EQ(Run(ObtemParametroConsultaProduto, 23, {"FUELCTRL:1"}), 0);
    EXPECT_STREQ(text_, "Falta config. produtos");
}

TEST_F(Fleet, SaleTakesTheFleetData)
{
    // An empty text marks a sale that must succeed; any other text is the expected refusal, and
    // the remaining columns are then not looked at.
    struct Case {
        const char* prodx;
        const char* text;
        const char* network;
        const char* vehicle;
        const char* driver;
        const char* quantity;
        const char* odometer;
    } const cases[] = {
        {"PRODX:Id=0301,d=Diesel,Res[0].id=1111,Res[0]=ABC1234,Res[1].id=1110,Res[1]=77<#>", "", "0301", "ABC1234",
         "77", "", ""},
        {"PRODX:id=7,d=G,q=45,Res[0].id=1112,Res[0]=123456<#>", "", "0101", "", "", "45", "123456"},
        {"PRODX:Id=7,d=G,Res[0].id=1112,Res[0]=123456<#>", "Exige litragem", "", "", "", "", ""},
        {"PRODX:Id=7,d=G,q=45<#>", "Exige quilometragem", "", "", "", "", ""},
        {"PRODX:Id=99,d=X<#>", "Produto frota invalido", "", "", "", "", ""},
        {"PRODX:Id=7,q=45,Res[0].id=1113,Res[0]=5<#>", "Produto frota invalido", "", "", "", "", ""},
        {"PRODX:Id=7,q=45,Res[0].id=1112<#>", "Produto frota invalido", "", "", "", "", ""},
        // Answers at the length of their fields are kept; one character more is refused, not cut.
        {"PRODX:Id=7,q=1234567,Res[0].id=1112,Res[0]=1234567890,Res[1].id=1111,Res[1]=ABCD1234,"
         "Res[2].id=1110,Res[2]=87654321<#>",
         "", "0101", "ABCD1234", "87654321", "1234567", "1234567890"},
        {"PRODX:Id=7,q=12345678,Res[0].id=1112,Res[0]=123456<#>", "Produto frota invalido", "", "", "", "", ""},
        {"PRODX:Id=7,q=45,Res[0].id=1112,Res[0]=12345678901<#>", "Produto frota invalido", "", "", "", "", ""},
        {"PRODX:Id=0301,Res[0].id=1111,Res[0]=ABCD12345<#>", "Produto frota invalido", "", "", "", "", ""},
        {"PRODX:Id=0301,Res[0].id=1110,Res[0]=876543210<#>", "Produto frota invalido", "", "", "", "", ""},
        {"PRODX:d=7", "Produto frota invalido", "", "", "", "", ""},
        {"NADA:1", "Produto frota invalido", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prodx);
        // Run does not clear the context, so without this the vehicle or driver of one case would
        // show up in the next, where "" is expected.
        ClearTransactionContext();
        const int rc = Run(ObtemParametroFrota, 32, {"1000", kFleetCard, "", "", c.prodx, "FUELCTRL:1", "CVV:123"});
        EXPECT_EQ(rc, c.text[0] ? 0 : 1);
        EXPECT_STREQ(text_, c.text);
        if (c.text[0]) {
            // Every refusal that concerns the product or its answers carries S2.
            EXPECT_STREQ(code_, "S2");
            continue;
        }
        const TransactionContext& ctx = Context();
        EXPECT_EQ(internal_, 32);
        EXPECT_STREQ(ctx.ProcessingCode, "182000");
        // In the first case Id=0301 finds the diesel product and its network code 0301. Answer
        // 1111 then fills the vehicle code with ABC1234 and answer 1110 the driver code with 77;
        // the fields without an answer stay empty.
        EXPECT_STREQ(ctx.ProductNetworkCode, c.network);
        EXPECT_STREQ(ctx.VehicleCode, c.vehicle);
        EXPECT_STREQ(ctx.DriverCode, c.driver);
        // The quantity holds 7 characters, the odometer 10, and the vehicle and driver codes 8
        // each. 1234567 is therefore kept, and 12345678 is refused.
        EXPECT_STREQ(ctx.Quantity, c.quantity);
        EXPECT_STREQ(ctx.Odometer, c.odometer);
        char block[100];
        size_t n = 0;
        ASSERT_EQ(BuildFleetDataField(block, sizeof block, &n), 0);
        // The block has a fixed length: sales with few answers and the one with all fields full
        // both give 61 bytes.
        EXPECT_EQ(n, 61u);
    }
}

TEST_F(Fleet, SaleRefusals)
{
    // The code depends on the kind of refusal: FF for a card or operation that is not enabled, S2
    // for an amount outside the terminal's limits, S4 for an amount or card that cannot be read.
    // An amount of 0 is a valid number, so it gets as far as the limits.
    struct Case {
        std::vector<std::string> fields;
        char terminal42;
        const char* text;
        const char* code;
    } const cases[] = {
        {{"1000", "7000001234567890", "", "", "PRODX:Id=7"}, '1', "Vevo nao habilitada", "FF"},
        {{"1000", kFleetCard, "", "", "PRODX:Id=7"}, '0', "Operacao nao permitida", "FF"},
        {{"0", kFleetCard, "", "", "PRODX:Id=7"}, '1', "Valor fora do limite", "S2"},
        {{"12a", kFleetCard}, '1', "Valor Invalido", "S4"},
        {{"1000", ""}, '1', "Cartao invalido", "S4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Written in every case, so the '0' of the second one does not reach those after it.
        entry_->tables.terminal[42] = c.terminal42;
        EXPECT_EQ(Run(ObtemParametroFrota, 32, c.fields), 0);
        EXPECT_STREQ(text_, c.text);
        EXPECT_STREQ(code_, c.code);
    }
}

}  // namespace

// The fleet capture record of each build: the four last digits, the security code and the PIN
// by query type and issuer, and the audit text that names the issuer's flags.
TEST_F(Fleet, CaptureRecordOfEachBuild)
{
    struct Case {
        bool l0502;
        int queryType;
        char pin36;          // issuer position 36
        char pinService29;   // issuer position 29
        const char* card;    // the card's track 2 or number
        const char* lastFour;  // positions 9-13
        char cvv;            // position 40
        char pin;            // position 14
    } const cases[] = {
        // Four last digits: every query type in L0502, not type 2 in L0503.
        {true, 0, '0', '0', kFleetCard, "17890", '1', '0'},
        {true, 2, '0', '0', kFleetCard, "17890", '0', '0'},
        {false, 0, '0', '0', kFleetCard, "17890", '1', '0'},
        {false, 2, '0', '0', kFleetCard, "00000", '0', '0'},
        // PIN: L0502 by position 36 not '0' alone, never for type 2.
        {true, 0, '2', '0', kFleetCard, "17890", '1', '1'},
        {true, 2, '1', '0', kFleetCard, "17890", '0', '0'},
        {false, 0, '2', '0', kFleetCard, "17890", '1', '0'},
        {false, 0, '1', '0', kFleetCard, "17890", '1', '1'},
        // A service code ending in 6 asks the PIN in L0503 (position 29 on), not in L0502.
        {true, 0, '0', '1', "6000001234567890=29122060000", "17890", '1', '0'},
        {false, 0, '0', '1', "6000001234567890=29122060000", "17890", '1', '1'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.l0502 ? "L0502" : "L0503") + " type " + std::to_string(c.queryType) + " 36=" +
                     c.pin36 + " 29=" + c.pinService29 + " " + c.card);
        // The reset picks the build and comes first; the establishment, the context and the issuer
        // are set again after it.
        ResetModuleForTest(c.l0502 ? CorvanetL0502Traits() : CorvanetL0503Traits());
        SetCurrentEstablishment(0);
        // The issuer table belongs to the entry and keeps its bytes across resets, so both
        // positions are written in each case.
        entry_->tables.issuers[36] = c.pin36;
        entry_->tables.issuers[29] = c.pinService29;
        ClearTransactionContext();
        // In the track 2 cases the '=' is followed by the expiry 2912 and the service code 206,
        // whose last digit is the 6 that asks for the PIN.
        std::snprintf(Context().CardData, sizeof Context().CardData, "%s", c.card);
        SetCurrentIssuer(entry_->tables.issuers);
        char record[44];
        // The record starts as 43 characters '0', so a position that is not set reads as "not
        // asked".
        std::memset(record, '0', 43);
        record[43] = '\0';
        EXPECT_EQ(MontaServico1Frota0x300(record, c.queryType), 1);
        EXPECT_EQ(std::string(record, 4), "0005");
        EXPECT_EQ(std::string(record + 9, 5), c.lastFour);
        // Query type 2 leaves the security code out in both builds.
        EXPECT_EQ(record[40], c.cvv);
        EXPECT_EQ(record[14], c.pin);
    }
    // Brand code: "00001", then, in L0502 only, the issuer's brand when the establishment asks
    // for it ("BandeiraPadraoHabilitada"); issuer "03" is brand 20001.
    struct BrandCase {
        bool l0502;
        int32_t defaultBrand;
        const char* brand;
    } const brands[] = {{true, 1, "20001"}, {true, 0, "00001"}, {false, 1, "00001"}};
    for (const BrandCase& c : brands) {
        SCOPED_TRACE(std::string(c.l0502 ? "L0502" : "L0503") + " BandeiraPadraoHabilitada " +
                     std::to_string(c.defaultBrand));
        ResetModuleForTest(c.l0502 ? CorvanetL0502Traits() : CorvanetL0503Traits());
        SetCurrentEstablishment(0);
        // Issuer positions 36 and 29 still hold the values of the last case above; only the brand
        // is checked in this loop.
        entry_->defaultBrandEnabled = c.defaultBrand;
        ClearTransactionContext();
        std::snprintf(Context().CardData, sizeof Context().CardData, "%s", kFleetCard);
        SetCurrentIssuer(entry_->tables.issuers);
        SetCurrentCardRange(entry_->tables.ranges);
        char record[44];
        std::memset(record, '0', 43);
        record[43] = '\0';
        EXPECT_EQ(MontaServico1Frota0x300(record, 0), 1);
        EXPECT_EQ(std::string(record + 4, 5), c.brand);
    }
    // The audit text: the layout-L0502 one also names the cancellation password (position 30).
    const std::vector<std::string> texts = AuditTexts();
    // The audit texts add up over both loops: the last build set was L0503, yet the L0502 text is
    // still found. The issuer name is cut to ten characters, "FROTA BRAS".
    EXPECT_TRUE(Holds(texts, "FROTA BRAS CapTrilha1:0 CapTrilha2:1 SenhaEstorno:0, ObrigaSolChip:0 CapCvc2:1 "
                             "4UltDig:1 TrataServCode1:0 PedirSenha:0 "));
    EXPECT_TRUE(Holds(texts, "FROTA BRAS CapTrilha1:0 CapTrilha2:1, ObrigaSolChip:0 CapCvc2:1 4UltDig:1 "
                             "TrataServCode1:0 PedirSenha:0 "));
}
