// Parameter tables: a good table file with its hash, the older layout's file, a damaged file set
// aside, missing tables and counts that do not fit, the AID tail, the crypto parameter sets and
// the card ranges sent to the core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config_fixture.h"
#include "server_core.h"

namespace {

using cfgtest::ConfigTree;
using cfgtest::MinimalTables;
using cfgtest::Padded;
using cfgtest::TableFile;

// The company code here must match the one given to WriteCompany and AddEntry in SetUp, and the
// closing slash is needed because file names are appended to it directly.
const char kTableDir[] = "config/corvanet/EMP00001/";

// Gives each test one establishment, EMP00001, with its company file written and its entry in the
// establishment table but no parameter tables yet. A test writes a table file, calls
// CarregaTabelaControle with index_ and looks at the result through Entry().
class Tables : public ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        WriteCompany("EMP00001");
        entry_ = AddEntry("EMP00001", &index_);
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs with an
        // index that was never set.
        ASSERT_NE(entry_, nullptr);
    }
    // Looks the entry up by index on every call, so a check after a load reads the table's present
    // content.
    CompanyTableEntry& Entry() { return Establishments().entries[index_]; }
    // The base name chooses the layout: the default is the module's own file, "corvanet0502" the
    // older one. Writing again under the same base replaces the earlier file, which is how tests
    // stage a second load.
    void WriteTables(const std::string& text, const char* base = "corvanet0503")
    {
        WriteConfig(std::string(kTableDir) + base + ".ini", text);
    }

    CompanyTableEntry* entry_ = nullptr;
    int32_t index_ = -1;
};

TEST_F(Tables, GoodFileIsInstalledAndRegistered)
{
    WriteTables(MinimalTables().Text());
    ASSERT_EQ(CarregaTabelaControle(index_), 1);
    const CompanyTableEntry& e = Entry();
    ASSERT_TRUE(TablesLoaded(e));
    EXPECT_EQ(e.tables.acquirerCount, 1);
    EXPECT_EQ(e.tables.rangeCount, 2);
    EXPECT_EQ(e.tables.issuerCount, 2);
    EXPECT_EQ(e.tables.iccCount, 1);
    EXPECT_EQ(e.tables.aidCount, 1);
    EXPECT_EQ(e.tables.caKeyCount, 1);
    EXPECT_EQ(e.tables.specialBinCount, 2);
    // The special BINs are held end to end without a separator, six digits each, so the count of 2
    // goes with twelve characters.
    EXPECT_STREQ(e.tables.specialBins, "123456654321");
    // The string is built from a bare pointer and so runs to the first zero byte. Equality
    // therefore also shows that the record is zero-terminated right after its full width.
    EXPECT_EQ(std::string(TableRecord(e.tables.acquirers, kAcquirerRecordWidth, 0)), Padded("ACQ", kAcquirerRecordWidth));
    EXPECT_EQ(std::string(TableRecord(e.tables.aids, kAidRecordWidth, 0)),
              std::string(200, '1') + std::string(kAidRecordWidth - 200, '0'));
    EXPECT_STREQ(e.loadedTableVersion, "V000000001");
    EXPECT_STREQ(e.sentTableVersion, "V000000001");
    EXPECT_EQ(e.lastLoadDate, 20240105);
    // The time is kept as a number, so 09:30:00 has no leading zero and reads 93000.
    EXPECT_EQ(e.lastLoadTime, 93000);
    EXPECT_EQ(e.oldLayout, 0);

    // The module registration, then the ranges of usable issuers: "07" credit; "35" is refused
    // without a multi-brand file.
    ASSERT_EQ(cfgtest::g_sent.size(), 2u);
    EXPECT_EQ(cfgtest::g_sent[0].size(), kServiceRegistrationSize);
    const auto& ranges = cfgtest::g_sent[1];
    // One item behind the 30-byte header means that only one range was reported. The item starts
    // with its length byte at 30, so the text compared below starts at 31: the kind letter, the
    // low end, a dash and the high end.
    ASSERT_EQ(ranges.size(), 30u + kBinRangeItemSize);
    EXPECT_EQ(std::string(ranges.begin() + 20, ranges.begin() + 28), "EMP00001");
    EXPECT_EQ(std::string(ranges.begin() + 31, ranges.end()), "c411111000-411111999");
}

// More card ranges than one registration holds: the message carries the first ones whole and the
// cut is audited, whether the ranges go out after a table install or on a terminal's load request.
TEST_F(Tables, RangesBeyondOneRegistrationAreCutWithAnAuditLine)
{
    // The header takes 30 bytes and the integer division drops the remainder, so this is the
    // number of whole items that fit. One range more than that is the smallest list that must be
    // cut.
    const size_t perMessage = (kPosRequestMax - 30) / kBinRangeItemSize;
    WriteTables(MinimalTables("V000000001", "", "", int(perMessage)).Text());  // perMessage + 1 credit ranges
    ASSERT_EQ(CarregaTabelaControle(index_), 1);
    // The install has already sent its own messages. Clearing them leaves only what the direct
    // call below sends.
    cfgtest::g_sent.clear();
    RegisterEstablishmentBinRanges(Entry(), "EMP00001");
    ASSERT_EQ(cfgtest::g_sent.size(), 1u);
    EXPECT_EQ(cfgtest::g_sent[0].size(), 30u + perMessage * kBinRangeItemSize);
    // The audit line names both the ranges sent and the ranges there were, so the number left out,
    // here one, can be read from it.
    const std::string expected = "Registro de faixas: " + std::to_string(perMessage) + " de " +
                                 std::to_string(perMessage + 1) + " faixas cabem na mensagem";
    EXPECT_TRUE(Holds(AuditTexts(), expected)) << expected;
}

TEST_F(Tables, IssuerKindsAndPrivateLabelRanges)
{
    WriteConfig("config/privatecorvanet.ini", "[Geral]\nNumeroBins=1\nBins=606282;\n");
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nConverteCreditoEmFininvest=1\n");
    // Has to follow the configuration writes and come before the table load, so that the load and
    // the range building work with these settings.
    CarregaConfigGeral();
    // Character i of the flag string stands for issuer position 39 + i, and a dot leaves that
    // position as it was. Here index 0 sets 39 and index 6 sets 45, while credit at 43 keeps its
    // default.
    TableFile t = MinimalTables("V000000001", "1.....1");  // debit (39) and fleet (45) besides credit
    WriteTables(t.Text());
    ASSERT_EQ(CarregaTabelaControle(index_), 1);
    BinRangeEntry out[16];
    const size_t n = BuildEstablishmentBinRanges(Entry(), out, 16);
    ASSERT_EQ(n, 3u);  // no issuer "09": the private-label range is not reported
    // One card range yields one entry for each kind its issuer allows, in the order debit, credit,
    // fleet. The bounds are read with an explicit length of 9 digits.
    EXPECT_EQ(out[0].kind, 'd');
    EXPECT_EQ(out[1].kind, 'c');
    EXPECT_EQ(out[2].kind, 'f');
    EXPECT_EQ(std::string(out[2].high, 9), "411111999");
    // The private-label range is still loaded and counted; it is only left out of the list sent to
    // the core.
    EXPECT_EQ(Entry().tables.privateLabelCount, 1);
}

// An issuer whose only product is the private-label one is a debit range; with credit conversion on
// the same range is also registered for credit, which the conversion makes of its sales.
TEST_F(Tables, CreditConversionRegistersThePrivateLabelProductForCredit)
{
    // Both passes use the same establishment, so the second also installs a table over the one
    // already loaded. The conversion setting must be read again before each load, hence the order
    // of the steps.
    for (const int conversion : {0, 1}) {
        SCOPED_TRACE(conversion);
        WriteConfig("config/tarvocfg.ini", "[Corvanet]\nConverteCreditoEmFininvest=" + std::to_string(conversion) + "\n");
        CarregaConfigGeral();
        // Index 0 sets position 39 and index 4 clears position 43, which is on by default. Without
        // that zero the range would be reported for credit even with conversion off.
        WriteTables(MinimalTables("V000000001", "1...0").Text());  // private label (39), no credit (43)
        ASSERT_EQ(CarregaTabelaControle(index_), 1);
        BinRangeEntry out[16];
        const size_t n = BuildEstablishmentBinRanges(Entry(), out, 16);
        // With conversion off the list is just the debit entry. With it on, a credit entry with
        // the same low bound follows, so the count goes from 1 to 2.
        ASSERT_EQ(n, conversion ? 2u : 1u);
        EXPECT_EQ(out[0].kind, 'd');
        EXPECT_EQ(std::string(out[0].low, 9), "411111000");
        if (conversion) {
            EXPECT_EQ(out[1].kind, 'c');
            EXPECT_EQ(std::string(out[1].low, 9), "411111000");
        }
    }
}

TEST_F(Tables, OlderLayoutFileIsReadWhenTheModulesOwnIsMissing)
{
    // No corvanet0503 file exists in this tree, so the load has to fall back to the older name and
    // record that in oldLayout.
    WriteTables(MinimalTables("V0502OLD01").Text(), "corvanet0502");
    ASSERT_EQ(CarregaTabelaControle(index_), 1);
    EXPECT_EQ(Entry().oldLayout, 1);
    EXPECT_STREQ(Entry().loadedTableVersion, "V0502OLD01");
}

TEST_F(Tables, DamagedFileIsSetAsideAndNothingInstalled)
{
    WriteTables(MinimalTables().Text());
    // Tables are installed first so that the failed load below has something to remove: a damaged
    // file also unloads what was in use.
    ASSERT_EQ(CarregaTabelaControle(index_), 1);
    // A value changed outside the module: the stored hash no longer matches.
    std::string text = MinimalTables().Text();
    const size_t at = text.find("BinsEspeciais=123456");
    // "BinsEspeciais=" is 14 characters long, so at + 14 is the first digit. Six digits replace
    // six, which keeps the file's length and layout and changes only the value.
    text.replace(at + 14, 6, "999999");
    WriteTables(text);
    // Three older copies set up the rotation: each moves up one number, so .000 becomes .001 and
    // .008 becomes .009, and the damaged file takes .000.
    WriteConfig(std::string(kTableDir) + "corvanet0503.000", "older\n");
    WriteConfig(std::string(kTableDir) + "corvanet0503.008", "eighth\n");
    WriteConfig(std::string(kTableDir) + "corvanet0503.009", "oldest\n");
    EXPECT_EQ(CarregaTabelaControle(index_), 0);
    EXPECT_FALSE(TablesLoaded(Entry()));
    // With no tables loaded the version is ten spaces, not an empty string.
    EXPECT_STREQ(Entry().loadedTableVersion, "          ");
    const std::string dir = kTableDir;
    EXPECT_FALSE(fwtest::Exists(dir + "corvanet0503.ini"));
    EXPECT_EQ(fwtest::ReadFile(dir + "corvanet0503.000"), text);
    EXPECT_EQ(fwtest::ReadFile(dir + "corvanet0503.001"), "older\n");
    EXPECT_EQ(fwtest::ReadFile(dir + "corvanet0503.009"), "eighth\n");  // the oldest is dropped
    EXPECT_TRUE(Holds(AuditTexts(), "Hash da Tabela nao confere!"));

    // Without any HT the file is not trusted either.
    WriteTables(MinimalTables().Text("-"));
    EXPECT_EQ(CarregaTabelaControle(index_), 0);
    // The second rejection rotates again: "older" moves from .001 to .002, a name that did not
    // exist before. Its presence shows that the file without a hash was set aside too.
    EXPECT_TRUE(fwtest::Exists(dir + "corvanet0503.002"));
}

TEST_F(Tables, MissingTableOrUnfitCountKeepsTheOldTables)
{
    WriteTables(MinimalTables("V000000001").Text());
    ASSERT_EQ(CarregaTabelaControle(index_), 1);
    // Comparing the pointer, not the content, shows that the old buffer itself stays in place and
    // was not released and built again.
    const char* before = Entry().tables.ranges;
    // Each case changes one count in an otherwise good file: a required table with no rows, a
    // count beyond what is accepted, or a negative one.
    struct Case {
        const char* name;
        const char* find;
        const char* replace;
    } cases[] = {
        {"no ranges", "NumeroRanges=2", "NumeroRanges=0"},
        {"no issuers", "NumeroIssuers=2", "NumeroIssuers=0"},
        {"no AIDs", "NumeroAid=1", "NumeroAid=0"},
        {"too many acquirers", "NumeroAcquirer=1", "NumeroAcquirer=100"},
        {"too many ranges", "NumeroRanges=2", "NumeroRanges=1000"},
        {"negative", "NumeroIcc=1", "NumeroIcc=-1"},
    };
    for (const Case& c : cases) {
        // The new file carries another version, so an install that went through by mistake would
        // show in loadedTableVersion.
        std::string text = MinimalTables("V000000002").Text();
        // If the text to find were missing, find would return npos and replace would throw, so a
        // renamed key cannot turn a case into an unchanged file.
        text.replace(text.find(c.find), std::strlen(c.find), c.replace);
        WriteTables(text);
        EXPECT_EQ(CarregaTabelaControle(index_), 0) << c.name;
        EXPECT_EQ(Entry().tables.ranges, before) << c.name;
        EXPECT_STREQ(Entry().loadedTableVersion, "V000000001") << c.name;
        // Unlike a damaged file, one refused for its counts is not renamed; it stays under its own
        // name.
        EXPECT_TRUE(fwtest::Exists(std::string(kTableDir) + "corvanet0503.ini")) << c.name;
    }
}

TEST_F(Tables, CvvCollectionBlockClearsTheIssuerFlags)
{
    WriteConfig("config/extracorvanet.ini", "[EMP00001]\nBloqueiaColetaCvv=1\n");
    // Indexes 7 and 9 of the flag string are positions 39 + 7 = 46 and 39 + 9 = 48, so both flags
    // are '1' in the file and a '0' below can only come from the block.
    WriteTables(MinimalTables("V000000001", ".......1.1").Text());  // positions 46 and 48
    ASSERT_EQ(CarregaTabelaControle(index_), 1);
    const char* issuer = TableRecord(Entry().tables.issuers, kIssuerRecordWidth, 0);
    EXPECT_EQ(issuer[46], '0');
    EXPECT_EQ(issuer[48], '0');
    // The establishment's entry was made before extracorvanet.ini was written, so the setting is
    // picked up during the table load itself.
    EXPECT_EQ(Entry().cvvCollectionBlock, 1);
}

TEST(AidTail, MovesToItsFixedPlace)
{
    std::string aid(kAidRecordWidth, '0');
    // Three digits at 174 give the length e of the field at 177. The tail follows at 177 + e:
    // three digits for its length L, then L bytes. With e = 5 the tail starts at 182, and with L =
    // 4 it is 3 + 4 = 7 bytes long.
    aid.replace(174, 3, "005");
    aid.replace(177, 5, "ABCDE");
    aid.replace(182, 3, "004");
    aid.replace(185, 4, "WXYZ");
    ASSERT_TRUE(MoveAidTail(aid.data()));
    EXPECT_EQ(aid.substr(177, 5), "ABCDE");
    // The old place is filled with zero bytes, not with the character '0' used elsewhere in the
    // record.
    EXPECT_EQ(aid.substr(182, 7), std::string(7, '\0'));
    // 1176 is 177 + 999, where the tail falls when e has its largest three-digit value.
    EXPECT_EQ(aid.substr(1176, 7), "004WXYZ");

    // Records left as they are (the last one moves onto itself).
    struct Case {
        const char* name;
        const char* e;
        int at;
        const char* tail;
        bool moved;
    } cases[] = {
        {"length zero", "000", 177, "000", true},
        {"e not digits", "0x5", 182, "002AB", false},
        {"L not digits", "000", 177, "0a2", false},
        {"tail already in its place", "999", 1176, "003XYZ", true},
    };
    for (const Case& c : cases) {
        std::string r(kAidRecordWidth, '0');
        r.replace(174, 3, c.e);
        r.replace(size_t(c.at), std::strlen(c.tail), c.tail);
        const std::string before = r;
        EXPECT_EQ(MoveAidTail(r.data()), c.moved) << c.name;
        EXPECT_EQ(r, before) << c.name;
    }
}

TEST(CryptoTable, SetsByTheirFirstFlag)
{
    // Builds one record: identifier at 0, a single '1' at the flag's position, the key length as
    // two digits at 10, the key from 12 and the mode at 52. A one-digit length gets a leading zero
    // to keep its two places.
    auto record = [](const char* id, int flag, int length, char fill, char mode) {
        std::string r(kCryptoRecordWidth, '0');
        r.replace(0, 2, id);
        r[size_t(flag)] = '1';
        r.replace(10, 2, (length < 10 ? "0" : "") + std::to_string(length));
        r.replace(12, size_t(length), std::string(size_t(length), fill));
        r[52] = mode;
        return r;
    };
    // Each record is followed by a zero byte, so consecutive records lie kCryptoRecordWidth + 1
    // bytes apart.
    const std::string records = record("01", 2, 32, 'A', '1') + '\0' + record("02", 6, 16, 'B', '0') + '\0' +
                                record("03", 5, 0, 'C', '1') + '\0' + record("04", 7, 16, 'D', '0') + '\0' +
                                record("05", 3, 16, 'E', '1') + '\0';
    CompanyTableEntry e{};
    // The entry only points into this string, so the string has to outlive the use of the table.
    std::string table = records;
    e.tables.crypto = table.data();
    e.tables.cryptoCount = 5;
    ApplyCryptoTable(e);
    EXPECT_STREQ(e.cryptoB.identifier, "01");
    EXPECT_EQ(std::string(e.cryptoB.key), std::string(32, 'A'));
    EXPECT_STREQ(e.cryptoB.secondIdentifier, "02");
    EXPECT_EQ(std::string(e.cryptoB.secondKey), std::string(16, 'B'));
    // Flag 2 fills the first key of cryptoB and flag 6 its second. Record "02" comes last with
    // mode '0', which is stored as 2.
    EXPECT_EQ(e.cryptoB.mode, 2);  // the last applied entry's mode
    // Flag 5 sets cryptoA with an empty key. Record "05" aims at the same place but has length 16,
    // so it is skipped whole: identifier "03" stays, and its mode '1' does not replace the one
    // from "04".
    EXPECT_STREQ(e.cryptoA.identifier, "03");
    EXPECT_STREQ(e.cryptoA.key, "");  // "05": flag 3 needs length 32
    EXPECT_STREQ(e.cryptoA.secondIdentifier, "04");
    EXPECT_EQ(e.cryptoA.mode, 2);
}

}  // namespace
