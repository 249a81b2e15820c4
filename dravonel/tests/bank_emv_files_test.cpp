// The EMV parameter files of a company: built-in records without table 061, the version and its
// day sequence, unchanged content left untouched, missing records, the two halves of the hash, a
// failed move of the new table, and the fixed-width field writers.
#include <gtest/gtest.h>

#include <mbedtls/md5.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emv_parameter_files.h"
#include "bank_test_support.h"
#include "nv_inifile_cache.h"
#include "nv_syscall.h"
#include "trn_parameters.h"
#include "server_core.h"

namespace {

// Drives GenerateEmvFiles and EmvFileExists on a test config tree: a source INI is written, the
// files are generated, and the installed table, version file and in-memory tables are compared
// with expected values. Aid and CaKey build the input records, Written applies the changes
// generation makes to them, and ExpectedHash recomputes the digest independently. Source and
// Generate both clear the INI cache because files change beneath it. Tests that fail a move put
// FailingRename into nv_sys.rename and reset it before they generate again. The last two tests
// call the field writers and the path builder without the fixture.
const char kTablePath[] = "config/empresas/EMP00001/TAB_0021.EMV";
const char kVersionPath[] = "config/empresas/EMP00001/geral.emv";
const char kSourcePath[] = "config/dravonel/EMP00001/TAB061EMV.ini";

// An AID record: AID length and text, label at 44, Padrao at 60, floor limit at 156.
std::string Aid(const char* aid, const char* label, const char* padrao = "01", const char* floorLimit = "00000000")
{
    // Every offset not set below stays the character '0'. Each replace puts in as many characters
    // as it takes out, which keeps the record at its fixed size.
    std::string r(kAidRecordSize, '0');
    r.replace(0, 4, "2841");
    // The length field counts bytes, two hexadecimal digits each: "A0000000041010" has 14
    // characters, so offsets 8-9 become "07". An AID text longer than 34 characters would run from
    // offset 10 into the label at 44.
    const size_t n = std::strlen(aid);
    r[8] = char('0' + n / 2 / 10);
    r[9] = char('0' + n / 2 % 10);
    r.replace(10, n, aid);
    r.replace(44, std::strlen(label), label);
    r.replace(60, 2, padrao);
    r.replace(156, 8, floorLimit);
    return r;
}

std::string CaKey(const char* index)
{
    std::string r(kCaKeyRecordSize, '0');
    r.replace(0, 4, "6112");
    // The ten-character prefix and a two-character index fill the 12 characters replaced; an index
    // of another length would shift everything after it and change the record size.
    r.replace(8, 12, std::string("A000000004") + index);
    r.replace(20, 6, "030001");
    // A repeatable filler that varies with the index's second character, so keys "01" and "02"
    // differ in their body too. At i = 26, "01" gives (182 + 49) % 16 = 7 and "02" gives 8.
    // Indexes sharing their last character, such as "01" and "11", get the same filler.
    for (size_t i = 26; i < 400; ++i) r[i] = "0123456789ABCDEF"[(i * 7 + index[1]) % 16];
    return r;
}

// The record as the module writes it: network "04", its number, the establishment for an AID.
std::string Written(std::string record, int number, bool aid)
{
    record.replace(4, 2, "04");
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02d", number);
    record.replace(6, 2, digits);
    // Must match the establishment that SetUp stores in entry_; CA key records carry none.
    if (aid) record.replace(81, 15, "000001234567890");
    return record;
}

// The hash of the records, computed here from the rule with mbed TLS's MD5 alone (not the
// module's digest routine): 32 zero bytes; each record's MD5 (its first 1023 characters) XORed
// into bytes 0-15; an AID record whose Padrao (offset 60) is "03" also digested with offsets
// 6-7, 62-125 and 156-163 made '0', XORed into bytes 16-31; 64 upper-case hexadecimal digits.
std::string ExpectedHash(const std::vector<std::string>& aids, const std::vector<std::string>& cakeys)
{
    uint8_t acc[32] = {};
    // The offset picks the half of the accumulator: 0 for every record, 16 for the masked copy.
    // With XOR the order of the records does not matter, and two equal digests would cancel out.
    auto fold = [&](const std::string& text, size_t at) {
        uint8_t digest[16];
        const std::string part = text.substr(0, 1023);
        EXPECT_EQ(mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(part.data()), part.size(), digest), 0);
        for (int i = 0; i < 16; ++i) acc[at + size_t(i)] ^= digest[i];
    };
    for (const std::string& a : aids) {
        fold(a, 0);
        if (a.size() > 61 && a.compare(60, 2, "03") == 0) {
            std::string masked = a;
            // Both ends are inclusive, so {62, 125} clears 64 characters and {156, 163} the eight
            // of the floor limit. A change confined to these ranges therefore shows in the first
            // half of the hash only.
            for (auto [from, to] : {std::pair<size_t, size_t>{6, 7}, {62, 125}, {156, 163}})
                for (size_t i = from; i <= to && i < masked.size(); ++i) masked[i] = '0';
            fold(masked, 16);
        }
    }
    for (const std::string& k : cakeys) fold(k, 0);
    std::string hex;
    for (uint8_t b : acc) {
        hex += "0123456789ABCDEF"[b >> 4];
        hex += "0123456789ABCDEF"[b & 15];
    }
    return hex;
}

std::string Ini(const char* path, const char* section, const char* key)
{
    char value[1024] = "";
    NV_InifileGetString(section, key, "", value, sizeof value, path);
    return value;
}

std::string Read(const char* path)
{
    // Reads the raw bytes without the INI reader and its cache, so comparisons also cover spacing
    // and line order. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Today()
{
    char today[9];
    today_ddmmyyyy(today);
    return today;
}

// The move of a file over the one named g_failingName fails (by default the installed table
// file); every other rename is done.
const char* g_failingName = kEmvTableFileName;

int FailingRename(const char* from, const char* to)
{
    const std::string target = to, name = g_failingName;
    // Compares only the end of the target, so the directory does not matter. The size test must
    // come first, as the subtraction would wrap around for a target shorter than the name.
    if (target.size() >= name.size() && target.compare(target.size() - name.size(), name.size(), name) == 0) {
        errno = EIO;
        return -1;
    }
    // Calls the C library directly; going through nv_sys.rename would come back to this function
    // while it is installed.
    return rename(from, to);
}

class EmvFiles : public banktest::BankTree {
protected:
    void SetUp() override
    {
        BankTree::SetUp();
        // Null pointers and zero counts let TearDown free the tables even when a test has
        // generated nothing.
        std::memset(&entry_, 0, sizeof entry_);
        std::memcpy(entry_.companyCode, "EMP00001", 8);
        std::strcpy(entry_.establishment, "000001234567890");
        builtInAid_ = Aid("A0000000041010", "DEBITO PADRAO");
        // The key numbers and key indexes are crossed: CaKey_01 holds index "02" and CaKey_02
        // holds "01". A mix-up between a record's number and its index would show in the
        // comparisons.
        WriteConfig("config/dravonelemv.ini", "[Padrao]\nAid=" + builtInAid_ + "\nCaKey_01=" + CaKey("02") +
                                                  "\nCaKey_02=" + CaKey("01") + "\n");
        NV_InifileCacheClear();
    }
    void TearDown() override
    {
        // Done here as well as in the tests, because a failed ASSERT leaves a test early and would
        // otherwise carry the failing rename into the next one.
        NV_SyscallReset();
        g_failingName = kEmvTableFileName;
        FreeAcquirerTables(&entry_.tables);
        BankTree::TearDown();
    }
    // Table 061 with the records (an empty one is left out) and the counts.
    void Source(const std::vector<std::string>& aids, const std::vector<std::string>& cakeys, int aidCount = -1,
                int cakeyCount = -1)
    {
        // A negative count stands for the vector's size. An explicit one lets the header announce
        // more or fewer records than follow.
        std::string text = "[geral]\nNumeroAid=" + std::to_string(aidCount < 0 ? int(aids.size()) : aidCount) +
                           "\nNumeroCaKey=" + std::to_string(cakeyCount < 0 ? int(cakeys.size()) : cakeyCount) +
                           "\n[DadosDoEstabelecimento]\n";
        char key[16];
        for (size_t i = 0; i < aids.size(); ++i) {
            // The key number comes from the position, so an empty record leaves a gap: {a1, "",
            // a3} writes Aid_01 and Aid_03. The remainder keeps the number at two digits.
            std::snprintf(key, sizeof key, "Aid_%02d", int(i + 1) % 100);
            if (!aids[i].empty()) text += std::string(key) + "=" + aids[i] + "\n";
        }
        for (size_t i = 0; i < cakeys.size(); ++i) {
            std::snprintf(key, sizeof key, "CaKey_%02d", int(i + 1) % 100);
            if (!cakeys[i].empty()) text += std::string(key) + "=" + cakeys[i] + "\n";
        }
        WriteConfig(kSourcePath, text);
        NV_InifileCacheClear();
    }
    int Generate()
    {
        const int rc = GenerateEmvFiles(&entry_);
        // Without this a later Ini call could answer from content cached before the files were
        // replaced.
        NV_InifileCacheClear();
        return rc;
    }
    std::string Hash() { return Ini(kTablePath, "Hash", "0021"); }
    // Kept across all Generate calls of a test, so a later run meets the tables loaded by an
    // earlier one.
    CompanyTableEntry entry_;
    std::string builtInAid_;
};

TEST_F(EmvFiles, FirstGenerationWithoutTable061TakesTheBuiltInRecords)
{
    EXPECT_EQ(EmvFileExists(&entry_), 0);
    ASSERT_EQ(Generate(), 0);
    EXPECT_NE(EmvFileExists(&entry_), 0);
    EXPECT_EQ(Ini(kTablePath, "Geral", "NumeroAid"), "1");
    EXPECT_EQ(Ini(kTablePath, "Geral", "NumeroCaKey"), "2");
    EXPECT_EQ(Ini(kTablePath, "Aid", "01"), Written(builtInAid_, 1, true));
    EXPECT_EQ(Ini(kTablePath, "CaKey", "01"), Written(CaKey("02"), 1, false));
    EXPECT_EQ(Ini(kTablePath, "CaKey", "02"), Written(CaKey("01"), 2, false));
    EXPECT_EQ(Ini(kTablePath, "Geral", "VersaoTabela"), Today() + "01");
    EXPECT_EQ(Ini(kVersionPath, "Geral", "VersaoTabela"), Today() + "01");
    const std::string hash = Hash();
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The built-in AID has Padrao "01", so nothing is folded into bytes 16-31 and they stay zero.
    EXPECT_EQ(hash.substr(32), std::string(32, '0')) << "no Padrao 03 record";
    EXPECT_EQ(hash, ExpectedHash({Written(builtInAid_, 1, true)},
                                 {Written(CaKey("02"), 1, false), Written(CaKey("01"), 2, false)}));
    EXPECT_EQ(Ini(kVersionPath, "Hash", "0021"), hash);
    EXPECT_FALSE(file_exists("config/empresas/EMP00001/dravonel.tmp"));

    // The records stay in memory for the module's chip handling.
    ASSERT_EQ(entry_.tables.aid_count, 1);
    ASSERT_EQ(entry_.tables.cakey_count, 2);
    EXPECT_EQ(std::string(entry_.tables.aids, kAidRecordSize), Written(builtInAid_, 1, true));
    // Records lie back to back without separators, so the second key starts one record size in and
    // is read by length.
    EXPECT_EQ(std::string(entry_.tables.cakeys + kCaKeyRecordSize, kCaKeyRecordSize), Written(CaKey("01"), 2, false));
}

// Without the installation's built-in records the operator is told once which file is missing.
TEST_F(EmvFiles, AMissingBuiltInFileIsToldOnce)
{
    ASSERT_EQ(std::remove("config/dravonelemv.ini"), 0);
    NV_InifileCacheClear();
    // The result is not checked; only the count of operator messages over the two runs matters.
    Generate();
    Generate();
    EXPECT_EQ(banktest::OperatorMessagesHolding("config/dravonelemv.ini: arquivo nao existe"), 1u);
}

TEST_F(EmvFiles, VersionSequenceOfTheDay)
{
    // The sequence is the last two digits after the eight of the date. It wraps within two digits,
    // so 99 is followed by 00, and restarts at 01 when the previous version has another date or a
    // wrong length.
    struct Case {
        std::string previous;  // the version file's version before a change
        std::string expected;
    } cases[] = {
        {Today() + "01", Today() + "02"},
        {Today() + "41", Today() + "42"},
        {Today() + "99", Today() + "00"},
        {"0101200005", Today() + "01"},  // another day
        {Today() + "1", Today() + "01"}, // not 10 characters
        {"", Today() + "01"},
    };
    // Creates the version file that each case then overwrites with its own previous version.
    ASSERT_EQ(Generate(), 0);
    int change = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.previous);
        ASSERT_EQ(NV_InifileWriteString("Geral", "VersaoTabela", c.previous.c_str(), kVersionPath), 1);
        // A new label each time makes the content differ; with unchanged content the version would
        // not advance. Source also clears the cache after the direct write to the version file.
        Source({Aid("A0000000041010", ("CHANGE " + std::to_string(++change)).c_str())}, {});
        ASSERT_EQ(Generate(), 0);
        EXPECT_EQ(Ini(kVersionPath, "Geral", "VersaoTabela"), c.expected);
        EXPECT_EQ(Ini(kTablePath, "Geral", "VersaoTabela"), c.expected);
    }
}

TEST_F(EmvFiles, UnchangedContentLeavesBothFilesUntouched)
{
    const std::string first = Aid("A0000000041010", "DEBITO"), second = Aid("A0000000031010", "CREDITO", "03");
    Source({first, second}, {CaKey("05"), CaKey("06")});
    ASSERT_EQ(Generate(), 0);
    // The installed file lists its records in another order: the same records all the same.
    std::string table = Read(kTablePath);
    // The patterns include the line break and the two-space indent of the written file. Each piece
    // starts at its line break and stops before the next one, so the two can be swapped without
    // joining or splitting lines.
    const size_t one = table.find("\n  01="), two = table.find("\n  02=");
    ASSERT_NE(one, std::string::npos) << table;
    ASSERT_NE(two, std::string::npos);
    const std::string lineOne = table.substr(one, two - one), lineTwo = table.substr(two, table.find('\n', two + 1) - two);
    table.replace(one, lineOne.size() + lineTwo.size(), lineTwo + lineOne);
    WriteConfig(kTablePath, table);
    // Sequence 07 acts as a marker: a needless rewrite would advance it to 08 and show up in the
    // byte comparison.
    ASSERT_EQ(NV_InifileWriteString("Geral", "VersaoTabela", (Today() + "07").c_str(), kVersionPath), 1);
    NV_InifileCacheClear();
    const std::string version = Read(kVersionPath);

    // Generation overwrites offsets 4-7 with network "04" and the record's own number, so "99" or
    // "77" there in the source never reaches the installed records.
    struct Case {
        const char* what;
        std::string aid1;
    } cases[] = {
        {"the same source", first},
        {"only the record number differs in the source", std::string(first).replace(6, 2, "77")},
        {"only the network differs in the source", std::string(first).replace(4, 2, "99")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Source({c.aid1, second}, {CaKey("05"), CaKey("06")});
        ASSERT_EQ(Generate(), 0);
        EXPECT_EQ(Read(kTablePath), table);
        EXPECT_EQ(Read(kVersionPath), version);
        EXPECT_FALSE(file_exists("config/empresas/EMP00001/dravonel.tmp"));
        EXPECT_EQ(entry_.tables.aid_count, 2) << "the tables in memory are rebuilt all the same";
    }
}

TEST_F(EmvFiles, MissingRecords)
{
    const std::string a1 = Aid("A0000000041010", "UM"), a3 = Aid("A0000000031010", "TRES");
    // The failures differ in what they leave in memory: a missing AID drops the AIDs but keeps
    // both CA keys, while a missing CA key drops both tables. The announced count rules, so with a
    // count of 1 the second key in the source is ignored. The built-in key fills in for the second
    // of two, yet the second of three is an error.
    struct Case {
        const char* what;
        std::vector<std::string> aids;
        std::vector<std::string> cakeys;
        int aidCount;
        int cakeyCount;
        int rc;
        int aidsAfter;
        int cakeysAfter;
    } cases[] = {
        {"second of three AIDs missing", {a1, "", a3}, {CaKey("05"), CaKey("06")}, 3, 2, kEmvAidMissing, 0, 2},
        {"second of three CA keys missing", {a1}, {CaKey("05"), "", CaKey("07")}, 1, 3, kEmvCaKeyMissing, 0, 0},
        {"one CA key", {a1}, {CaKey("05"), CaKey("06")}, 1, 1, kEmvOk, 1, 1},
        {"second of two CA keys missing: the built-in one", {a1}, {CaKey("05"), ""}, 1, 2, kEmvOk, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a complete generation.
        Source({a1}, {CaKey("08"), CaKey("09")});
        // Fills both tables and installs keys "08" and "09", so the later checks can tell a
        // cleared table from one never loaded, and a kept file from a replaced one.
        ASSERT_EQ(Generate(), 0);
        Source(c.aids, c.cakeys, c.aidCount, c.cakeyCount);
        EXPECT_EQ(Generate(), c.rc);
        EXPECT_EQ(entry_.tables.aid_count, c.aidsAfter);
        EXPECT_EQ(entry_.tables.cakey_count, c.cakeysAfter);
        // Pointer and count must agree: a table is null exactly when its count is zero.
        EXPECT_EQ(entry_.tables.aids == nullptr, c.aidsAfter == 0);
        EXPECT_EQ(entry_.tables.cakeys == nullptr, c.cakeysAfter == 0);
        if (c.rc != kEmvOk) {
            EXPECT_EQ(Ini(kTablePath, "CaKey", "01"), Written(CaKey("08"), 1, false)) << "the installed table stays";
        }
    }
    // The built-in second key stands in for the missing one.
    EXPECT_EQ(Ini(kTablePath, "CaKey", "02"), Written(CaKey("01"), 2, false));
}

TEST_F(EmvFiles, HashHalvesFollowTheMaskedFields)
{
    const std::string base = Aid("A0000000031010", "CREDITO", "03", "00001000");
    // Offsets 156 and 108 lie in masked ranges and move only the first half. The label at 44 is
    // not masked and moves both. The record number at 6 is replaced during generation, so "55"
    // becomes "01" and neither half moves.
    struct Case {
        const char* what;
        size_t offset;
        const char* text;
        bool firstChanges;
        bool secondChanges;
    } cases[] = {
        {"floor limit", 156, "00009999", true, false},
        {"terminal capabilities", 108, "E0F8C8", true, false},
        {"label", 44, "OUTRO ROTULO", true, true},
        {"record number", 6, "55", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reinstalls the base record, since the previous case left its changed one in place.
        Source({base}, {});
        ASSERT_EQ(Generate(), 0);
        const std::string before = Hash();
        EXPECT_NE(before.substr(32), std::string(32, '0')) << "a Padrao 03 record fills the second half";
        Source({std::string(base).replace(c.offset, std::strlen(c.text), c.text)}, {});
        ASSERT_EQ(Generate(), 0);
        const std::string after = Hash();
        // The key records are the built-in ones (the source has none), as the table file holds them.
        const std::vector<std::string> keys = {Ini(kTablePath, "CaKey", "01"), Ini(kTablePath, "CaKey", "02")};
        EXPECT_EQ(keys[0], Written(CaKey("02"), 1, false));
        EXPECT_EQ(before, ExpectedHash({Written(base, 1, true)}, keys));
        EXPECT_EQ(after,
                  ExpectedHash({Written(std::string(base).replace(c.offset, std::strlen(c.text), c.text), 1, true)}, keys));
        // Compares two truth values: whether this half changed, against whether the case says it
        // should.
        EXPECT_EQ(before.substr(0, 32) != after.substr(0, 32), c.firstChanges);
        EXPECT_EQ(before.substr(32) != after.substr(32), c.secondChanges);
    }
    // Being a XOR of digests, the hash does not depend on the order of the records.
    const std::string other = Aid("A0000000041010", "DEBITO");
    Source({base, other}, {CaKey("05"), CaKey("06")});
    ASSERT_EQ(Generate(), 0);
    const std::string forward = Hash();
    // With the source order reversed, base goes from number 1 to 2 and other from 2 to 1. The
    // number is part of the first digest, so the first half changes, while the masked digest has
    // offsets 6-7 cleared and stays the same.
    const std::string numberedBase = Written(base, 2, true), numberedOther = Written(other, 1, true);
    Source({other, base}, {CaKey("05"), CaKey("06")});
    ASSERT_EQ(Generate(), 0);
    EXPECT_NE(Hash(), forward) << "each record carries its own number";
    EXPECT_EQ(Hash(), ExpectedHash({numberedOther, numberedBase}, {Written(CaKey("05"), 1, false),
                                                                   Written(CaKey("06"), 2, false)}));
    EXPECT_EQ(Ini(kTablePath, "Aid", "02"), numberedBase);
    EXPECT_EQ(Ini(kTablePath, "Aid", "01"), numberedOther);
}

TEST_F(EmvFiles, FailedMoveLeavesTheInstalledTable)
{
    Source({Aid("A0000000041010", "ANTES")}, {});
    ASSERT_EQ(Generate(), 0);
    const std::string installed = Read(kTablePath);
    // The changed label makes the content differ, so this generation really attempts to move a new
    // table.
    Source({Aid("A0000000041010", "DEPOIS")}, {});
    // g_failingName still names the table file, so the move of the version file succeeds and only
    // the table's fails.
    nv_sys.rename = FailingRename;
    EXPECT_EQ(Generate(), kEmvMoveFailed);
    NV_SyscallReset();
    EXPECT_EQ(Read(kTablePath), installed);
    // After a failed move no records stay in memory, even though the old table file is still
    // installed.
    EXPECT_EQ(entry_.tables.aid_count, 0);
    EXPECT_EQ(entry_.tables.cakey_count, 0);
    EXPECT_EQ(Ini(kVersionPath, "Geral", "VersaoTabela"), Today() + "02") << "announced before the move";

    // The next generation completes the change with a further sequence number.
    ASSERT_EQ(Generate(), 0);
    EXPECT_EQ(Ini(kTablePath, "Aid", "01"), Written(Aid("A0000000041010", "DEPOIS"), 1, true));
    // The sequence continues from the version file, which the failed run had already advanced to
    // 02; the installed table was still at 01.
    EXPECT_EQ(Ini(kTablePath, "Geral", "VersaoTabela"), Today() + "03");
    EXPECT_EQ(entry_.tables.aid_count, 1);
}

// The version file cannot be rewritten: the new table is not put in place unannounced, and the
// next generation puts it in place with its announcement.
TEST_F(EmvFiles, UnwritableVersionFileKeepsTheInstalledTable)
{
    Source({Aid("A0000000041010", "ANTES")}, {});
    ASSERT_EQ(Generate(), 0);
    const std::string installed = Read(kTablePath);
    Source({Aid("A0000000041010", "DEPOIS")}, {});
    // Now the version file's move fails, which comes before the table's. The result code is the
    // same as for a failed table move.
    g_failingName = kEmvVersionFileName;
    nv_sys.rename = FailingRename;
    EXPECT_EQ(Generate(), kEmvMoveFailed);
    NV_SyscallReset();
    EXPECT_EQ(Read(kTablePath), installed);
    EXPECT_EQ(Ini(kVersionPath, "Geral", "VersaoTabela"), Today() + "01");
    EXPECT_FALSE(file_exists("config/empresas/EMP00001/dravonel.tmp"));

    ASSERT_EQ(Generate(), 0);
    EXPECT_EQ(Ini(kTablePath, "Aid", "01"), Written(Aid("A0000000041010", "DEPOIS"), 1, true));
    // The failed run never got its version in place, so its number is used now: 02, where a failed
    // table move leads to 03.
    EXPECT_EQ(Ini(kVersionPath, "Geral", "VersaoTabela"), Today() + "02");
    EXPECT_EQ(Ini(kTablePath, "Geral", "VersaoTabela"), Today() + "02");
    EXPECT_EQ(Ini(kVersionPath, "Hash", "0021"), Hash());
}

TEST(EmvFields, FixedWidthWriters)
{
    // Positions count from 1. A positive fill pads on the left, a negative one pads on the right
    // with its absolute value: "7" in four characters at position 3 gives "0007" in the third to
    // sixth. Text that is too long loses its beginning, whatever the sign. Position 0 writes
    // nothing.
    struct Case {
        int position;
        int width;
        int fill;
        const char* text;
        const char* expected;
    } cases[] = {
        {3, 4, '0', "7", "xx0007xxxx"},
        {3, 4, -' ', "ab", "xxab  xxxx"},
        {1, 3, '0', "12345", "345xxxxxxx"},   // longer than the width: its last characters
        {1, 3, -'*', "12345", "345xxxxxxx"},
        {8, 3, '-', "", "xxxxxxx---"},
        {0, 3, '0', "1", "xxxxxxxxxx"},       // no position 0
    };
    for (const Case& c : cases) {
        // The x characters expose any write outside the field, including a terminator placed after
        // it. The field at position 8 with width 3 ends exactly at the record's last character.
        char record[11] = "xxxxxxxxxx";
        SetFieldString(record, c.position, c.width, c.fill, c.text);
        EXPECT_STREQ(record, c.expected) << c.text << " at " << c.position;
    }
    char record[11] = "xxxxxxxxxx";
    SetFieldNumber(record, 2, 5, '0', 42);
    EXPECT_STREQ(record, "x00042xxxx");
    // The last argument limits the source to two characters, so "AB" is followed by three spaces.
    // The record is not reset, so the field also has to cover the "00042" written before.
    SetFieldText(record, 2, 5, -' ', "ABCDEF", 2);
    EXPECT_STREQ(record, "xAB   xxxx");
}

TEST(EmvFields, CompanyCodeMustFitAPath)
{
    char path[256];
    EXPECT_EQ(EmvFilePath("EMP00001", kEmvTableFileName, path, sizeof path), 1);
    // This code has eight characters like a valid one, so its content and not its length causes
    // the refusal. The path is left empty rather than half built.
    EXPECT_EQ(EmvFilePath("../etc/x", kEmvTableFileName, path, sizeof path), 0);
    EXPECT_STREQ(path, "");
    CompanyTableEntry entry = {};
    std::memcpy(entry.companyCode, "EMP/0001", 8);
    // A refused company code is reported with the same result as a failed move.
    EXPECT_EQ(GenerateEmvFiles(&entry), kEmvMoveFailed);
}

}  // namespace
