// The installed acquirer tables: installation of complete tables (with failures injected at each
// step), the loading into memory, the BIN lookups by most specific range, the brand products, the
// names and messages, and the card-range list.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acquirer.h"
#include "bank_test_support.h"
#include "nv_inifile_cache.h"
#include "nv_memory.h"
#include "nv_syscall.h"
#include "prods_fixture.h"
#include "prodtarvo.h"

namespace {

// The tests write table files as ini text into a temporary tree, load them into one zeroed company
// entry with CarregaInfoTabelasAtuais, and then question that entry through the lookups. The
// installation tests add a temporary file, mark the table's slot complete and call
// AtualizaTimeStampETabelas, which both installs and reloads; they then compare the file on disk,
// the slot's version and a lookup. Files have to be written before the load that should see them,
// with the ini cache cleared in between. Disk failures come from swapping entries of nv_sys, which
// have to be put back afterwards.
const char kDir[] = "config/dravonel/EMP00001/";

// A file that cannot be opened gives an empty string, so the installation cases can check "nothing
// installed" without a separate test for existence.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class AcquirerTablesTest : public banktest::BankTree {
protected:
    void SetUp() override
    {
        // The base tree comes first because the later steps work inside it. Zeroing the entry
        // gives null tables, counts of 0 and slot status 0, so AtualizaTimeStampETabelas installs
        // nothing until a test marks a slot complete.
        BankTree::SetUp();
        std::memset(&entry_, 0, sizeof entry_);
        std::memcpy(entry_.companyCode, "EMP00001", 8);
        ResetProdutoTarvoForTest();
        ProductsUseTraits(ProductsBankTraits());
        InicializaProdutoTarvo(5);
        SetProductOptions(1);  // without multi-brand entries every brand is accepted
        NV_InifileCacheClear();
    }
    void TearDown() override
    {
        // The real system calls come back first, so a fault injected by a test that stopped early
        // at an ASSERT cannot reach the rest of the clean-up or the next test. The entry is a
        // plain member, so its loaded tables have to be freed here explicitly.
        NV_SyscallReset();
        FreeAcquirerTables(&entry_.tables);
        SetProductOptions(0);
        ResetProdutoTarvoForTest();
        ProductsUseTraits(nullptr);
        NV_InifileCacheClear();
        BankTree::TearDown();
    }
    // An installed (".ini") or temporary (".tmp") table file with its items.
    void Table(const char* file, const char* section, const char* countKey, int count,
               const std::vector<std::string>& items, const char* stamp = nullptr)
    {
        // The count is written as given and not taken from the items, so a test can announce a
        // number the file does not hold.
        std::string text = std::string("[geral]\n") + countKey + "=" + std::to_string(count) + "\n";
        if (stamp) text += std::string("timestamp=") + stamp + "\n";
        text += std::string("[") + section + "]\n";
        // An empty string skips its item but still uses up its number: {"a", "", "b"} writes
        // item_1 and item_3, which is how a gap is made.
        for (size_t i = 0; i < items.size(); ++i)
            if (!items[i].empty()) text += "item_" + std::to_string(i + 1) + "=" + items[i] + "\n";
        WriteConfig(std::string(kDir) + file, text);
        // Without this a load could still be answered from the cached content of an earlier file
        // of the same path.
        NV_InifileCacheClear();
    }
    void Bins(const std::vector<std::string>& items, int count = -1)
    {
        Table("TAB062BINS.ini", "bins", "NumeroBins", count < 0 ? int(items.size()) : count, items);
    }

    CompanyTableEntry entry_;
};

TEST_F(AcquirerTablesTest, TheNarrowestRangeHoldingACardWins)
{
    // Each item is low bound, '-', high bound, one type character, one flag character and a brand
    // of three: "450000-459999DB005" is type 'D', flag 'B', brand 005. The items are given out of
    // order and the ranges starting with 4 are nested, so the right answers depend on the sort
    // done by the load.
    Bins({"400000-499999CN001", "451000-451999CN002", "301000-301999DN004", "300000-300999DN003",
          "450000-459999DB005"});
    Table("TAB063PARAMS.ini", "params", "NumeroParams", 3,
          {"001CN0200003000Credito a vista", "002CN0200003000Credito emissor", "005DB0200002000Debito frota"});
    ASSERT_EQ(CarregaInfoTabelasAtuais(&entry_), 1);
    ASSERT_EQ(entry_.tables.bin_count, 5);
    // Equal widths by their low bounds, wider ranges after.
    std::string order;
    for (int i = 0; i < 5; ++i) order += std::string(entry_.tables.bins[i].low, 6) + " ";
    EXPECT_EQ(order, "300000 301000 451000 450000 400000 ");

    // The brand column is the expected brand, then a mark. Only "003:-1" is treated specially
    // below; the ":1" of the others is not read.
    struct Case {
        const char* card;
        char type;
        int byType;   // FindBinByType without output
        std::string brand;
    } cases[] = {
        {"4510001234567890", 'C', 1, "002:1"},  // inner range
        {"4000001234567890", 'C', 1, "001:1"},  // outer only
        {"4500001234567890", 'C', 1, "001:1"},  // the 'D' range 450000-459999 is of another type
        {"4500001234567890", 'D', 1, "005:1"},
        {"3005551234", 'D', 1, "003:-1"},       // no products of that brand: FindBrandEntries says 0
        {"5000001234", 'C', 0, "none"},
        {"45", 'C', 0, "none"},                 // a short card reads as 45
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindBinByType(&entry_, c.card, c.type, nullptr), c.byType) << c.card << c.type;
        if (c.byType) {
            char out[kBrandEntriesMax * sizeof(BrandProductEntry)] = {};
            // Without an output buffer the result only says that a range matched; with one it is
            // the number of products of the brand. Card 3005551234 therefore gives 1 without
            // output and 0 with it, and the brand code 003 is still left at the start of the
            // buffer.
            const int n = FindBinByType(&entry_, c.card, c.type, out);
            EXPECT_EQ(std::string(out, 3), c.brand.substr(0, 3)) << c.card;
            EXPECT_EQ(n, c.brand == "003:-1" ? 0 : 1) << c.card;
        }
    }
    // The narrower range 451000-451999 also holds this card but has flag 'N', so the lookup passes
    // over it. The next card lies only in 400000-499999, also 'N', and finds nothing.
    EXPECT_EQ(FindBinByFlag(&entry_, "4510001234", 'B', nullptr), 1) << "flag lookup: 450000-459999";
    EXPECT_EQ(FindBinByFlag(&entry_, "4010001234", 'B', nullptr), 0);
    // An entry without a BIN table, or no entry at all, answers -1, which keeps "no table" apart
    // from the 0 of "no range matches".
    CompanyTableEntry empty = {};
    EXPECT_EQ(FindBinByType(&empty, "4510001234", 'C', nullptr), -1);
    EXPECT_EQ(FindBinByType(nullptr, "4510001234", 'C', nullptr), -1);
}

TEST_F(AcquirerTablesTest, WeightsAndTheirOrder)
{
    // The weights equal (high - low) * 1000 + 999: a single BIN gives 999, 100000-199999 gives
    // 99999 * 1000 + 999 = 99999999, and the inverted range gives -100000 * 1000 + 999 =
    // -99999001.
    struct Case {
        const char* entry;
        int32_t weight;
    } cases[] = {{"123456-123456C 001", 999}, {"100000-199999C 001", 99999999}, {"200000-100000C 001", -99999001}};
    for (const Case& c : cases) {
        BinRangeEntry e;
        std::memcpy(&e, c.entry, 18);
        EXPECT_EQ(SetBinRangeWeight(&e), c.weight) << c.entry;
        // The weight is kept in the entry as four bytes, lowest first, so the bytes are compared
        // one by one whatever the byte order of the machine.
        const uint8_t le[4] = {uint8_t(c.weight), uint8_t(c.weight >> 8), uint8_t(c.weight >> 16),
                               uint8_t(c.weight >> 24)};
        EXPECT_EQ(std::memcmp(e.weight, le, 4), 0) << c.entry;
    }
    BinRangeEntry narrow, wide, inverted, sameWidth;
    std::memcpy(&narrow, "123456-123456C 001", 18);
    std::memcpy(&wide, "100000-199999C 001", 18);
    std::memcpy(&inverted, "200000-100000C 001", 18);
    std::memcpy(&sameWidth, "123400-123400C 001", 18);
    // The comparison works on the stored weights, so they have to be set before it is called.
    for (BinRangeEntry* e : {&narrow, &wide, &inverted, &sameWidth}) SetBinRangeWeight(e);
    EXPECT_EQ(CompareBinRanges(&narrow, &wide), -1);
    // Read as unsigned, -99999001 becomes 4194968295, far above the 99999999 of the wide range.
    EXPECT_EQ(CompareBinRanges(&inverted, &wide), 1) << "an inverted range sorts last (unsigned weight)";
    // With equal weights the result is the difference of the low bounds, 123456 - 123400 = 56, so
    // callers may rely on its sign but not on it being 1 or -1.
    EXPECT_EQ(CompareBinRanges(&narrow, &sameWidth), 56);
}

TEST_F(AcquirerTablesTest, MissingItemStopsTheLoadAndLeavesEmptyEntries)
{
    // The third item is missing although the count says 5. The two ranges before the gap are
    // loaded, and the other three entries stay empty while still being counted.
    Bins({"400000-499999CN001", "510000-519999CN002", "", "600000-699999CN003", "700000-799999CN004"}, 5);
    ASSERT_EQ(CarregaInfoTabelasAtuais(&entry_), 1);
    EXPECT_EQ(entry_.tables.bin_count, 5);
    EXPECT_EQ(FindBinByType(&entry_, "4000001234", 'C', nullptr), 1);
    EXPECT_EQ(FindBinByType(&entry_, "5100001234", 'C', nullptr), 1);
    EXPECT_EQ(FindBinByType(&entry_, "6000001234", 'C', nullptr), 0) << "items after the gap are not read";
    // A card of zeros, and a blank flag, must not match the three empty entries that the count
    // still covers.
    EXPECT_EQ(FindBinByType(&entry_, "0000000000", 'C', nullptr), 0);
    EXPECT_EQ(FindBinByFlag(&entry_, "0000000000", ' ', nullptr), 0);

    // A count of 0 (or none) keeps the table in memory.
    Bins({}, 0);
    ASSERT_EQ(CarregaInfoTabelasAtuais(&entry_), 1);
    EXPECT_EQ(entry_.tables.bin_count, 5);
    EXPECT_EQ(FindBinByType(&entry_, "4000001234", 'C', nullptr), 1);
    EXPECT_EQ(CarregaInfoTabelasAtuais(nullptr), 0);
}

TEST_F(AcquirerTablesTest, BrandProductsNamesAndMessages)
{
    std::vector<std::string> products;
    // These 120 products share the key 007CN, more than the 99 a lookup may return.
    for (int i = 0; i < 120; ++i) products.push_back("007CN0200003000Produto " + std::to_string(i));
    products.push_back("007DN0200002000Debito");
    products.push_back("007CB0200004000Frota");
    Table("TAB063PARAMS.ini", "params", "NumeroParams", int(products.size()), products);
    Table("TAB064MSG.ini", "mensagens", "NumeroMsg", 2, {"05Cartao vencido      ", "51Saldo insuficiente"});
    Table("TAB065BANDEIRA.ini", "bandeiras", "NumeroBandeira", 2, {"001Dravonel", "007   Bandeira Sete   "});
    ASSERT_EQ(CarregaInfoTabelasAtuais(&entry_), 1);

    // A '?' in the type position accepts any type: "007?B" finds the one product stored as 007CB.
    struct Case {
        const char* key;
        int count;
    } cases[] = {{"007CN", 99}, {"007?N", 99}, {"007DN", 1}, {"007?B", 1}, {"008CN", 0}};
    // One byte beyond the largest result holds 'z', so a hundredth entry would be noticed.
    std::vector<char> out(kBrandEntriesMax * sizeof(BrandProductEntry) + 1, 'z');
    for (const Case& c : cases) {
        // The buffer is both input and output: the five-character key is read from its start and
        // the entries found are written over it, so it has to be set again before each call.
        std::memcpy(out.data(), c.key, 5);
        EXPECT_EQ(FindBrandEntries(&entry_, out.data()), c.count) << c.key;
    }
    EXPECT_EQ(out.back(), 'z') << "never more than 99 entries";
    std::memcpy(out.data(), "007DN", 5);
    ASSERT_EQ(FindBrandEntries(&entry_, out.data()), 1);
    // An entry is 65 characters, filled up with blanks: the 21 characters of the item are followed
    // by 44 blanks.
    EXPECT_EQ(std::string(out.data(), 65), std::string("007DN0200002000Debito") + std::string(44, ' '));

    char name[31], text[41] = "untouched";
    EXPECT_EQ(FindBrandName(&entry_, "007", name), 1);
    EXPECT_STREQ(name, "Bandeira Sete");
    // The two text lookups differ on a miss: FindBrandName empties the name, while FindMessageText
    // leaves the caller's buffer as it was, so a default text put there beforehand survives.
    EXPECT_EQ(FindBrandName(&entry_, "009", name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(FindMessageText(&entry_, "77", text), 0);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(FindMessageText(&entry_, "05", text), 1);
    EXPECT_STREQ(text, "Cartao vencido");
    CompanyTableEntry empty = {};
    std::memcpy(out.data(), "007CN", 5);
    EXPECT_EQ(FindBrandEntries(&empty, out.data()), -1);
    EXPECT_EQ(FindBrandName(&empty, "007", name), 0);
}

TEST_F(AcquirerTablesTest, CardRangeList)
{
    // The pointer starts with a value that is not null, so the check proves that the function
    // itself sets it to null when there is no table.
    uint8_t* list = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(BuildBinList(&entry_, &list), 0);
    EXPECT_EQ(list, nullptr);
    // The products database knows the brands of the ranges, except brand 006.
    ASSERT_TRUE(prodstest::MakeProductsDatabase(dir_));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/config/prods/prods.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO IF_ISSUER_COD_PROD VALUES(5, '001CB', 2, 10), (5, '003DN', 2, 10),"
                               " (5, '004XN', 2, 10), (5, '005DB', 2, 10)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // SetUp initialised the products before these rows existed, so they have to be read again for
    // the brands to be known.
    InicializaProdutoTarvo(5);
    Bins({"400000-499999CB001", "300000-300999DN003", "500000-500999XN004", "600000-600999DB005",
          "700000-700999CB006"});
    ASSERT_EQ(CarregaInfoTabelasAtuais(&entry_), 1);
    const int length = BuildBinList(&entry_, &list);
    ASSERT_NE(list, nullptr);
    // The returned length leaves out the closing zero byte, so one more byte is copied to check it
    // too. The list belongs to the caller and is released with NV_MemFree.
    const std::string got(reinterpret_cast<char*>(list), size_t(length) + 1);
    NV_MemFree(list);
    auto item = [](const char* text) { return std::string(1, char(14)) + text; };
    // Each item is a length byte of 14 followed by a letter and the range. The items by type ('c',
    // 'd') come first, then an 'f' item for each listed range with flag 'B', so 600000-600999
    // appears twice. The 'X' range with flag 'N' yields nothing, and neither does the range of the
    // unknown brand 006.
    EXPECT_EQ(got, item("d300000-300999") + item("d600000-600999") + item("c400000-499999") +
                       item("f600000-600999") + item("f400000-499999") + std::string(1, '\0'));
}

// Installation: a complete table replaces the installed file with its stamp; a failure at any
// step leaves the old installed file (and the temporary one) in place and counts the table.
struct InstallCase {
    const char* name;
    bool oldInstalled;
    bool tempPresent;
    // A null fault leaves the real call in place.
    int (*fsyncFault)(int);
    int (*renameFault)(const char*, const char*);
    // The expected return value of AtualizaTimeStampETabelas, which counts the tables that could
    // not be installed.
    int failed;
    const char* installedItem;  // item_1 of the installed file afterwards ("" none)
};

int FailFsync(int)
{
    errno = EIO;
    return -1;
}
int FailRename(const char*, const char*)
{
    errno = EIO;
    return -1;
}

class TableInstall : public AcquirerTablesTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(TableInstall, OldOrNewFileStaysInPlace)
{
    const InstallCase c = GetParam();
    if (c.oldInstalled)
        Table("TAB062BINS.ini", "bins", "NumeroBins", 1, {"100000-199999CN001"}, "2026010101");
    if (c.tempPresent) {
        Table("TAB062BINS.tmp", "bins", "NumeroBins", 1, {"200000-299999DN002"});
    } else {
        // Another file in the directory makes it exist, so the failure comes from the absent
        // temporary file alone.
        WriteConfig(std::string(kDir) + "keep", "");
    }
    ASSERT_EQ(CarregaInfoTabelasAtuais(&entry_), 1);  // the installed file was read before
    TableLoadSlot& slot = entry_.tableLoad.tables[kTableBins];
    slot.status = kTableComplete;
    // This has to follow the load above, because a load sets the slot's version from the installed
    // file. Date and sequence together form the stamp "2026121407" written on installation.
    std::memcpy(slot.version_date, "20261214", 8);
    std::memcpy(slot.version_seq, "07", 2);
    if (c.fsyncFault) nv_sys.fsync = c.fsyncFault;
    if (c.renameFault) nv_sys.rename = c.renameFault;
    EXPECT_EQ(AtualizaTimeStampETabelas(&entry_), c.failed);
    NV_SyscallReset();
    NV_InifileCacheClear();

    const std::string installed = ReadAll(std::string(kDir) + "TAB062BINS.ini");
    if (*c.installedItem) {
        EXPECT_NE(installed.find(std::string("item_1=") + c.installedItem), std::string::npos);
    } else {
        EXPECT_EQ(installed, "");
    }
    // A successful installation moves the temporary file away; after a failed flush or rename it
    // is still there.
    EXPECT_EQ(file_exists((std::string(kDir) + "TAB062BINS.tmp").c_str()), c.tempPresent && c.failed ? 1 : 0);
    const bool isNew = std::string(c.installedItem) == "200000-299999DN002";
    if (isNew) {
        EXPECT_NE(installed.find("timestamp=2026121407"), std::string::npos);
    }
    // The tables were reloaded from what is installed, the version included.
    EXPECT_EQ(std::string(slot.version_date, 10),
              isNew ? "2026121407" : (c.oldInstalled ? "2026010101" : "0000000000"));
    EXPECT_EQ(slot.status, kTableComplete) << "the status stays for the load to report";
    // The old and new files hold different ranges and types, so a hit shows which one is in
    // memory. With no file anywhere no table was ever loaded, hence -1.
    EXPECT_EQ(FindBinByType(&entry_, isNew ? "2000001234" : "1000001234", isNew ? 'D' : 'C', nullptr),
              *c.installedItem ? 1 : -1);
}

INSTANTIATE_TEST_SUITE_P(
    AcquirerTables, TableInstall,
    ::testing::Values(InstallCase{"FirstInstall", false, true, nullptr, nullptr, 0, "200000-299999DN002"},
                      InstallCase{"Replace", true, true, nullptr, nullptr, 0, "200000-299999DN002"},
                      InstallCase{"FlushFails", true, true, FailFsync, nullptr, 1, "100000-199999CN001"},
                      InstallCase{"RenameFails", true, true, nullptr, FailRename, 1, "100000-199999CN001"},
                      InstallCase{"NoTemporaryFile", true, false, nullptr, nullptr, 1, "100000-199999CN001"},
                      InstallCase{"NothingAnywhere", false, false, nullptr, nullptr, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcquirerTablesTest, OnlyCompleteTablesAreInstalledAndASecondCallCountsThemAgain)
{
    Table("TAB064MSG.tmp", "mensagens", "NumeroMsg", 1, {"05Cartao vencido"});
    Table("TAB065BANDEIRA.tmp", "bandeiras", "NumeroBandeira", 1, {"001Dravonel"});
    entry_.tableLoad.tables[kTableMessages].status = kTableComplete;
    entry_.tableLoad.tables[kTableBrands].status = kTableLoading;
    EXPECT_EQ(AtualizaTimeStampETabelas(&entry_), 0);
    EXPECT_EQ(entry_.tables.message_count, 1);
    EXPECT_EQ(entry_.tables.brand_count, 0);
    EXPECT_EQ(file_exists((std::string(kDir) + "TAB065BANDEIRA.tmp").c_str()), 1);
    // The slot keeps its complete status after the first call, so the second one tries to install
    // the table again and counts it as failed.
    EXPECT_EQ(AtualizaTimeStampETabelas(&entry_), 1) << "the temporary file is gone";
    EXPECT_EQ(AtualizaTimeStampETabelas(nullptr), 0);
}

TEST_F(AcquirerTablesTest, ReplaceTableFileWithoutANewFileKeepsTheInstalledOne)
{
    WriteConfig("a.ini", "old");
    // The result is 1 for success here, the reverse of AtualizaTimeStampETabelas, where 0 means
    // that nothing failed.
    EXPECT_EQ(ReplaceTableFile("missing.tmp", "a.ini"), 0);
    EXPECT_EQ(ReadAll("a.ini"), "old");
    WriteConfig("a.tmp", "new");
    EXPECT_EQ(ReplaceTableFile("a.tmp", "a.ini"), 1);
    EXPECT_EQ(ReadAll("a.ini"), "new");
}

TEST_F(AcquirerTablesTest, ACompanyCodeUnfitForAPathHasNoFiles)
{
    char path[256];
    // The code has the full eight characters, so it is refused for its characters and not for its
    // length. The path is emptied as well as the result being 0.
    EXPECT_EQ(TableFilePath("../../ab", kTableBins, ".ini", path, sizeof path), 0);
    EXPECT_STREQ(path, "");
    ASSERT_EQ(TableFilePath("EMP00001", kTableBrands, ".tmp", path, sizeof path), 1);
    EXPECT_STREQ(path, "./config/dravonel/EMP00001/TAB065BANDEIRA.tmp");
    std::memcpy(entry_.companyCode, "../../ab", 8);
    // The load still returns 1 when no file can be named; only the count shows that nothing was
    // loaded.
    EXPECT_EQ(CarregaInfoTabelasAtuais(&entry_), 1);
    EXPECT_EQ(entry_.tables.bin_count, 0);
}

}  // namespace
