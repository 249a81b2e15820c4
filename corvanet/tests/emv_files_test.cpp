// The EMV parameter files of a company from its installed table file: the AID and CA key records,
// the discarded AIDs, the digest that keeps unchanged files, the version of the day, a failed
// rename that leaves both files, and the refusals of records that are missing or run short.
#include <gtest/gtest.h>
#include <mbedtls/md5.h>

#include <mbedtls/md5.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config_fixture.h"
#include "emv_files.h"
#include "nv_syscall.h"

namespace {

const char kTables[] = "config/corvanet/EMP00001/corvanet0503.ini";
const char kEmv[] = "config/empresas/EMP00001/corvanet.emv";
const char kGeral[] = "config/empresas/EMP00001/geral.emv";

std::string Filled(std::string text, size_t width, char fill = '0')
{
    text.resize(width, fill);
    return text;
}

// The digest of the records, computed here from the rule with mbed TLS's MD5 alone (not the
// module's digest routine): 32 zero bytes; each record's MD5 XORed into bytes 0-15; an AID record
// of at least 62 characters whose characters 60-61 are "03" also digested (its first 314
// characters) with characters 6-7, 62-125 and 156-163 made '0', XORed into bytes 16-31; 64
// upper-case hexadecimal digits.
std::string ExpectedDigest(const std::vector<std::string>& aids, const std::vector<std::string>& keys)
{
    uint8_t acc[32] = {};
    auto fold = [&](const std::string& text, size_t at) {
        uint8_t digest[16];
        EXPECT_EQ(mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest), 0);
        for (int i = 0; i < 16; ++i) acc[at + size_t(i)] ^= digest[i];
    };
    for (const std::string& a : aids) {
        fold(a, 0);
        if (a.size() >= 62 && a.compare(60, 2, "03") == 0) {
            std::string masked = a.substr(0, 314);
            for (auto [from, to] : {std::pair<size_t, size_t>{6, 7}, {62, 125}, {156, 163}})
                for (size_t i = from; i <= to && i < masked.size(); ++i) masked[i] = '0';
            fold(masked, 16);
        }
    }
    for (const std::string& k : keys) fold(k, 0);
    std::string hex;
    for (uint8_t b : acc) {
        hex += "0123456789ABCDEF"[b >> 4];
        hex += "0123456789ABCDEF"[b & 15];
    }
    return hex;
}

// Renames onto a file whose name holds `name` fail with EIO; the others go through.
void FailRenamesOnto(const char* name)
{
    static const char* target;
    target = name;
    nv_sys.rename = [](const char* from, const char* to) {
        if (std::string(to).find(target) != std::string::npos) {
            errno = EIO;
            return -1;
        }
        return ::rename(from, to);
    };
}

class EmvFilesTest : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0));
        std::string terminal(kTerminalRecordWidth, '0');
        terminal.replace(176, 7, "986T840");
        records_["Terminal"] = terminal;
        records_["Issuer_01"] = Filled("07VISA", 72) + "01";
        records_["Issuer_02"] = Filled("08OUTRO", 72) + "02";
        std::string aid = Filled("0114A0000000031010", 200);
        aid.replace(172, 2, "XY");
        aid.replace(156, 16, "000A00FF01000002");
        aid.replace(76, 40, Filled("1234", 36) + "FFFF");
        records_["Aid_001"] = aid;
        records_["Aid_002"] = Filled("0210A000000004", 200);
        std::string icc = Filled("01", kIccRecordWidth);
        icc[2] = '1';   // capability byte 1, 0x80
        icc[22] = '1';  // byte 3, 0x08
        icc[75] = '1';  // byte 5, 0x80
        icc[66] = 'Z';
        records_["Icc_001"] = icc;
        records_["Icc_002"] = Filled("02", kIccRecordWidth);
        std::string key = Filled("A0010" + std::string(10, 'B'), kCaKeyRecordWidth);
        key.replace(501, 14, "RIDRIDRIDX9903");
        records_["CaKey_001"] = key;
        counts_ = {{"NumeroAid", 2}, {"NumeroIssuers", 2}, {"NumeroCaKey", 1}, {"NumeroTabCripto", 0}};
        Write();
    }
    void TearDown() override
    {
        NV_SyscallReset();
        ConfigTree::TearDown();
    }
    void Write(const char* tables = kTables)
    {
        std::string text = "[DadosDoEstabelecimento]\n";
        for (const auto& [k, v] : records_) text += k + "=" + v + "\n";
        text += "[Geral]\n";
        for (const auto& [k, v] : counts_) text += k + "=" + std::to_string(v) + "\n";
        NV_InifileCacheClear();
        WriteConfig(tables, text);
    }
    static int Build(int keepAll = 0) { return BuildEmvParameterFiles("EMP00001", "123456789012345", kEmvSourceIni, keepAll); }
    static std::string Get(const char* path, const char* section, const char* key)
    {
        char v[1024] = "";
        NV_InifileGetString(section, key, "<none>", v, sizeof v, path);
        return v;
    }

    std::map<std::string, std::string> records_;
    std::map<std::string, int> counts_;
};

TEST_F(EmvFilesTest, AidAndCaKeyRecords)
{
    ASSERT_EQ(Build(), 0);
    EXPECT_EQ(Get(kEmv, "Geral", "NumeroAid"), "1");
    EXPECT_EQ(Get(kEmv, "Aids_Descartados_Corvanet", "02"), Filled("A000000004", 196));
    const std::string aid = Get(kEmv, "Aid", "01");
    ASSERT_GE(aid.size(), 276u);  // the packed bytes start with a zero byte
    EXPECT_EQ(aid.substr(0, 10), "2841020107");
    EXPECT_EQ(aid.substr(10, 32), Filled("A0000000031010", 32));
    EXPECT_EQ(aid.substr(42, 2), "XY");
    EXPECT_EQ(aid.substr(74, 6), "840986");
    EXPECT_EQ(aid.substr(80, 16), "2123456789012345");
    EXPECT_EQ(aid.substr(108, 16), "8000080080000000");
    EXPECT_EQ(aid[164], 'Z');
    EXPECT_EQ(aid.substr(165, 31), std::string(31, ' '));
    EXPECT_EQ(aid.substr(196, 40), Filled("1234", 40));  // trailing FF pairs become 00
    EXPECT_EQ(Get(kEmv, "Geral", "NumeroCaKey"), "1");
    const std::string key = Get(kEmv, "CaKey", "01");
    ASSERT_EQ(key.size(), kEmvCaKeyRecordLength);
    EXPECT_EQ(key.substr(0, 32), "611202" "01" "RIDRIDRIDX" "A0" "001" "99" "0000" "005");
    EXPECT_EQ(key.substr(32, 10), "BBBBBBBBBB");
    EXPECT_EQ(key[528], '3');
    // Kind 3 without a 32-character cipher key: "00" and 32 '0' at 578-611.
    EXPECT_EQ(key.substr(577), std::string(34, '0'));
    EXPECT_EQ(Get(kEmv, "Hash", "0005").size(), 64u);
    EXPECT_EQ(Get(kEmv, "Hash", "0005"), ExpectedDigest({aid}, {key}));
    EXPECT_EQ(Get(kGeral, "Hash", "0005"), Get(kEmv, "Hash", "0005"));
}

TEST_F(EmvFilesTest, KindThreeKeyTakesTheCipherKeyOfTheCryptoTable)
{
    records_["Tabela_01"] = "0712000000" "32" + std::string(32, 'C');
    counts_["NumeroTabCripto"] = 1;
    Write();
    ASSERT_EQ(Build(), 0);
    EXPECT_EQ(Get(kEmv, "CaKey", "01").substr(577), "07" + std::string(32, 'C'));
}

// A kind-2 CA key takes the 16-character cipher key: its id at 578-579, the key at 596-611, the
// positions between them '0'.
TEST_F(EmvFilesTest, KindTwoKeyTakesTheShortCipherKeyAtTheEndOfTheRecord)
{
    records_["CaKey_001"].replace(513, 2, "02");
    records_["Tabela_01"] = "0900001000" "16" + std::string(16, 'D');
    counts_["NumeroTabCripto"] = 1;
    Write();
    ASSERT_EQ(Build(), 0);
    const std::string key = Get(kEmv, "CaKey", "01");
    ASSERT_EQ(key.size(), kEmvCaKeyRecordLength);
    EXPECT_EQ(key[528], '2');
    EXPECT_EQ(key.substr(577), "09" + std::string(16, '0') + std::string(16, 'D'));
}

// The cipher record: the last entry of each kind wins, an entry is a 16-character key only when
// its character 6 is '1' (tested before character 2), and entries of another length are passed by.
TEST_F(EmvFilesTest, CipherRecordTakesTheLastKeyOfEachKind)
{
    const std::string k32a(32, 'A'), k32c(32, 'C'), k16b(16, 'B');
    records_["Tabela_01"] = "0110000000" "32" + k32a;
    records_["Tabela_02"] = "0210001000" "16" + k16b;                 // characters 2 and 6: short key
    records_["Tabela_03"] = "0310000000" "32" + k32c;                 // replaces 01
    records_["Tabela_04"] = "0410000000" "16" + std::string(16, 'X');  // a long key of 16: none
    records_["Tabela_05"] = "0500001000" "32" + std::string(32, 'Y');  // a short key of 32: none
    counts_["NumeroTabCripto"] = 5;
    Write();
    char out[kCardCryptoRecordSize];
    GetCardCryptoTable(out, kTables);
    std::string expected(kCardCryptoRecordSize, '\0');
    expected.replace(3, 2, "03");
    expected.replace(6, 32, k32c);
    expected.replace(39, 2, "02");
    expected.replace(42, 16, k16b);
    EXPECT_EQ(std::string(out, sizeof out), expected);
}

// A discarded AID before an accepted one: the accepted record keeps its table number (positions
// 7-8) under the running key "01", takes the ICC record whose number is its own wherever it
// stands, and a value longer than 32 characters gives its last 32; a modulus longer than 496
// characters gives its last 496.
TEST_F(EmvFilesTest, NumbersIccChoiceAndLongValues)
{
    records_["Aid_001"] = Filled("0110A000000003", 200);  // 10 characters: discarded
    const std::string value = "B" + std::string(7, '1') + std::string(32, '2');
    records_["Aid_002"] = Filled("0240" + value, 200);
    std::string icc2 = Filled("02", kIccRecordWidth);
    icc2[66] = 'Q';
    records_["Icc_001"] = icc2;
    records_["Icc_002"] = Filled("01", kIccRecordWidth);
    records_["Issuer_02"] = Filled("08OUTRO", 72) + "02";
    const std::string modulus = "M" + std::string(3, '7') + std::string(496, '8');
    records_["CaKey_001"] = Filled("A0500" + modulus, kCaKeyRecordWidth);
    Write();
    ASSERT_EQ(Build(), 0);
    EXPECT_EQ(Get(kEmv, "Geral", "NumeroAid"), "1");
    EXPECT_EQ(Get(kEmv, "Aids_Descartados_Corvanet", "01"), Filled("A000000003", 196));
    EXPECT_EQ(Get(kEmv, "Aid", "02"), "<none>");
    const std::string aid = Get(kEmv, "Aid", "01");
    ASSERT_GE(aid.size(), 276u);
    EXPECT_EQ(aid.substr(6, 4), "0220");
    EXPECT_EQ(aid.substr(10, 32), std::string(32, '2'));
    EXPECT_EQ(aid[164], 'Q');
    const std::string key = Get(kEmv, "CaKey", "01");
    ASSERT_EQ(key.size(), kEmvCaKeyRecordLength);
    EXPECT_EQ(key.substr(29, 3), "250");
    EXPECT_EQ(key.substr(32, 496), std::string(496, '8'));
}

// The packed values at 277-284 are bytes: a record whose values hold a line break ends there, as
// it ends at a zero byte, and is written; it is never left out of a file that still counts it.
TEST_F(EmvFilesTest, PackedValuesEndTheAidRecordAtALineBreakOrZeroByte)
{
    struct Case {
        const char* hex;
        std::string tail;  // the record's characters from position 277
    } cases[] = {
        {"01020A00FF010002", "\x01\x02"},
        {"0D01020304050607", ""},
        {"0102030400FF0A0D", "\x01\x02\x03\x04"},
        {"0102030405060708", "\x01\x02\x03\x04\x05\x06\x07\x08"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        records_["Aid_001"].replace(156, 16, c.hex);
        Write();
        unlink(kEmv);
        ASSERT_EQ(Build(), 0);
        EXPECT_EQ(Get(kEmv, "Geral", "NumeroAid"), "1");
        const std::string aid = Get(kEmv, "Aid", "01");
        ASSERT_EQ(aid.size(), 276 + c.tail.size());
        EXPECT_EQ(aid.substr(276), c.tail);
        EXPECT_EQ(Get(kEmv, "Geral", "NumeroCaKey"), "1");
    }
}

TEST_F(EmvFilesTest, ShortAidIsKeptOnlyWithKeepAll)
{
    ASSERT_EQ(Build(1), 0);
    EXPECT_EQ(Get(kEmv, "Geral", "NumeroAid"), "2");
    EXPECT_EQ(Get(kEmv, "Aids_Descartados_Corvanet", "02"), "<none>");
}

// The layout-L0502 module keeps an AID only when an issuer that refers to it is one the company
// directs to the module (or, without a multi-brand file, any issuer but "35" and "36").
TEST_F(EmvFilesTest, L0502KeepsTheAidsOfDirectedIssuersOnly)
{
    ResetModuleForTest(CorvanetL0502Traits());
    Write("config/corvanet/EMP00001/corvanet0502.ini");
    const char kBrands[] = "config/empresas/EMP00001/multibandeira.ini";
    struct Case {
        const char* brands;  // null: no file
        bool kept;           // AID 01, of issuer "07" (brand 7, credit)
    } cases[] = {
        {nullptr, true},
        {"[Bandeiras]\na=07;x;1;5\n", true},
        {"[Bandeiras]\na=01;x;1;5\n", false},
        {"[Bandeiras]\na=07;x;2;5\n", false},  // brand 7 directed for debit only
        {"[Bandeiras]\na=07;x;1;4\n", false},  // another module's entry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.brands ? c.brands : "(no file)");
        if (c.brands) WriteConfig(kBrands, c.brands);
        else unlink(kBrands);
        unlink(kEmv);
        unlink(kGeral);
        NV_InifileCacheClear();
        ASSERT_EQ(Build(), 0);
        EXPECT_EQ(Get(kEmv, "Geral", "NumeroAid"), c.kept ? "1" : "0");
        EXPECT_EQ(Get(kEmv, "Aids_Descartados_Corvanet", "01") == "<none>", c.kept);
    }
}

// A company that asks to keep every AID: the layout-L0503 module keeps the short AID 02, the
// layout-L0502 module (which has no such option) still lists it among the discarded.
TEST_F(EmvFilesTest, L0502DiscardsWhateverTheCompanyAsks)
{
    WriteConfig("config/empresas/EMP00001/confemv.ini", "[Geral]\nDesabilitaDescarteAids=1\n");
    WriteCompany("EMP00001");
    for (bool l0502 : {true, false}) {
        SCOPED_TRACE(l0502 ? "L0502" : "L0503");
        ResetModuleForTest(l0502 ? CorvanetL0502Traits() : CorvanetL0503Traits());
        Write(l0502 ? "config/corvanet/EMP00001/corvanet0502.ini" : kTables);
        unlink(kEmv);
        unlink(kGeral);
        CompanyTableEntry* e = PrepareNewEstablishment("EMP00001");
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(ReloadCompanyConfig(*e), 1);
        EXPECT_EQ(BuildEmvFilesOf(*e), 0);
        EXPECT_EQ(Get(kEmv, "Geral", "NumeroAid"), l0502 ? "1" : "2");
        EXPECT_EQ(Get(kEmv, "Aids_Descartados_Corvanet", "02") != "<none>", l0502);
        ReleaseCompanyEntry(*e);
        std::memset(e, 0, sizeof *e);
    }
}

// The "Hash" of the layout-L0502 EMV files, worked out here from the lines of the file: 32 bytes
// of FF; each AID line (kind 1) has the MD5 of its first 1023 characters XORed into bytes 0-15
// and, as its characters 61-62 are "03", the MD5 of a copy with characters 7-8, 63-126 and
// 157-164 set to '0' into bytes 16-31; each CA key line (kind 2) only the first; upper-case hex.
TEST_F(EmvFilesTest, L0502HashFoldsEachLineByItsRule)
{
    ResetModuleForTest(CorvanetL0502Traits());
    records_["Aid_001"].replace(156, 16, "4142434445464748");  // packed "ABCDEFGH": a whole line
    records_["Aid_003"] = records_["Aid_001"];
    records_["Aid_003"].replace(4, 14, "A0000000041010");
    records_["Aid_003"].replace(64, 12, "123456789012");
    records_["Issuer_03"] = Filled("07THIRD", 72) + "03";
    records_["Icc_003"] = Filled("03", kIccRecordWidth);
    counts_["NumeroAid"] = 3;
    counts_["NumeroIssuers"] = 3;
    Write("config/corvanet/EMP00001/corvanet0502.ini");
    ASSERT_EQ(Build(), 0);
    ASSERT_EQ(Get(kEmv, "Geral", "NumeroAid"), "2");

    uint8_t acc[32];
    std::memset(acc, 0xFF, sizeof acc);
    auto fold = [&](const std::string& text, size_t at) {
        uint8_t digest[16];
        ASSERT_EQ(mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest), 0);
        for (size_t i = 0; i < 16; ++i) acc[at + i] ^= digest[i];
    };
    for (const char* key : {"01", "02"}) {
        const std::string line = Get(kEmv, "Aid", key);
        SCOPED_TRACE(line);
        ASSERT_EQ(line.size(), 284u);
        ASSERT_EQ(line.substr(60, 2), "03");
        EXPECT_EQ(line.substr(276), "ABCDEFGH");
        fold(line, 0);
        std::string masked = line;
        masked.replace(6, 2, 2, '0');
        masked.replace(62, 64, 64, '0');
        masked.replace(156, 8, 8, '0');
        fold(masked, 16);
    }
    const std::string key = Get(kEmv, "CaKey", "01");
    ASSERT_EQ(key.size(), kEmvCaKeyRecordLength);
    fold(key, 0);
    std::string hex;
    for (uint8_t b : acc) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    EXPECT_EQ(Get(kEmv, "Hash", "0005"), hex);
    EXPECT_EQ(Get(kGeral, "Hash", "0005"), hex);
}

TEST_F(EmvFilesTest, VersionsOfTheDayAndUnchangedTables)
{
    ASSERT_EQ(Build(), 0);
    EXPECT_EQ(Get(kGeral, "Geral", "VersaoTabela"), "0503202401");
    EXPECT_EQ(Get(kEmv, "Geral", "VersaoTabela"), "0503202401");
    const std::string first = fwtest::ReadFile(kEmv);
    ASSERT_EQ(Build(), 0);
    EXPECT_EQ(fwtest::ReadFile(kEmv), first);
    EXPECT_EQ(Get(kGeral, "Geral", "VersaoTabela"), "0503202401");
    records_["CaKey_001"][10] = 'C';
    Write();
    ASSERT_EQ(Build(), 0);
    EXPECT_EQ(Get(kGeral, "Geral", "VersaoTabela"), "0503202402");
    EXPECT_NE(fwtest::ReadFile(kEmv), first);
    UseFakeClock(fwtest::LocalSeconds(2024, 3, 6, 10, 0, 0));
    records_["CaKey_001"][11] = 'C';
    Write();
    ASSERT_EQ(Build(), 0);
    EXPECT_EQ(Get(kGeral, "Geral", "VersaoTabela"), "0603202401");
}

TEST_F(EmvFilesTest, FailedRenameLeavesBothFiles)
{
    ASSERT_EQ(Build(), 0);
    const std::string emv = fwtest::ReadFile(kEmv), geral = fwtest::ReadFile(kGeral);
    records_["CaKey_001"][10] = 'C';
    Write();
    FailRenamesOnto("corvanet.emv");
    EXPECT_EQ(Build(), kEmvRenameFailed);
    NV_SyscallReset();
    EXPECT_EQ(fwtest::ReadFile(kEmv), emv);
    EXPECT_EQ(fwtest::ReadFile(kGeral), geral);
}

// geral.emv cannot be written once the new EMV file is in place: the generation reports it, and
// the next one, though the tables did not change, writes geral.emv with the new digest and version.
TEST_F(EmvFilesTest, CompanionFileThatFailedIsWrittenByTheNextGeneration)
{
    ASSERT_EQ(Build(), 0);
    records_["CaKey_001"][10] = 'C';
    Write();
    FailRenamesOnto("geral.emv");
    EXPECT_EQ(Build(), kEmvRenameFailed);
    NV_SyscallReset();
    EXPECT_EQ(Get(kGeral, "Geral", "VersaoTabela"), "0503202401");
    EXPECT_NE(Get(kGeral, "Hash", "0005"), Get(kEmv, "Hash", "0005"));
    ASSERT_EQ(Build(), 0);
    EXPECT_EQ(Get(kGeral, "Hash", "0005"), Get(kEmv, "Hash", "0005"));
    EXPECT_EQ(Get(kGeral, "Geral", "VersaoTabela"), Get(kEmv, "Geral", "VersaoTabela"));
    EXPECT_EQ(Get(kGeral, "Geral", "VersaoTabela"), "0503202402");
}

// A disk that fills while the files are generated, half way through a write or at the first byte
// that would grow a file: the installed EMV file and its companion stay byte for byte as they were.
TEST_F(EmvFilesTest, AFullDiskLeavesBothFiles)
{
    ASSERT_EQ(Build(), 0);
    const std::string emv = fwtest::ReadFile(kEmv), geral = fwtest::ReadFile(kGeral);
    records_["CaKey_001"][10] = 'C';
    Write();
    static bool halfWay;
    static bool halfDone;
    static auto write = [](int fd, const void* data, size_t n) -> ssize_t {
        if (halfWay && !halfDone && n > 1) {
            halfDone = true;
            return ::write(fd, data, n / 2);
        }
        errno = ENOSPC;
        return -1;
    };
    static auto pwrite = [](int fd, const void* data, size_t n, off_t at) -> ssize_t {
        if (halfWay && !halfDone && n > 1) {
            halfDone = true;
            return ::pwrite(fd, data, n / 2, at);
        }
        errno = ENOSPC;
        return -1;
    };
    for (const bool half : {true, false}) {
        SCOPED_TRACE(half ? "half way" : "full at once");
        halfWay = half;
        halfDone = false;
        nv_sys.write = write;
        nv_sys.pwrite = pwrite;
        EXPECT_NE(Build(), 0);
        NV_SyscallReset();
        EXPECT_EQ(fwtest::ReadFile(kEmv), emv);
        EXPECT_EQ(fwtest::ReadFile(kGeral), geral);
    }
}

struct RefusalCase {
    const char* name;
    const char* key;
    std::string value;  // "" removes the record
    int expected;
};

TEST_F(EmvFilesTest, MissingOrShortRecordsAreRefused)
{
    const std::vector<RefusalCase> cases = {
        {"no Terminal", "Terminal", "", kEmvNoTerminal},
        {"AID missing", "Aid_002", "", kEmvMissingAid},
        {"AID length past the record", "Aid_001", "0130A000", kEmvMissingAid},
        {"ICC missing", "Icc_001", "", kEmvMissingIcc},
        {"CA key missing", "CaKey_001", "", kEmvMissingCaKey},
        {"modulus length past the record", "CaKey_001", "A0999ABC", kEmvMissingCaKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = records_;
        if (c.value.empty()) records_.erase(c.key);
        else records_[c.key] = c.value;
        Write();
        EXPECT_EQ(Build(), c.expected);
        EXPECT_FALSE(fwtest::Exists(kEmv));
        records_ = saved;
    }
    counts_["NumeroAid"] = 0;
    Write();
    EXPECT_EQ(Build(), kEmvNoAid);
    counts_["NumeroAid"] = 2;
    counts_["NumeroCaKey"] = 0;
    Write();
    EXPECT_EQ(Build(), kEmvNoCaKey);
    EXPECT_FALSE(fwtest::Exists(kEmv));
}

TEST(EmvRecordHelpers, NumbersHexAndTrailingFF)
{
    char r[16];
    std::memset(r, 'x', sizeof r);
    PutNumberField('0', r, 2, 4, 42);
    EXPECT_EQ(std::string(r, 6), "x0042x");
    PutNumberField(-' ', r, 2, 4, 42);
    EXPECT_EQ(std::string(r, 6), "x42  x");
    PutNumberField('0', r, 2, 3, 12345);
    EXPECT_EQ(std::string(r, 5), "x345 ");
    HexToBytesAt(1, "0AFF", r, 2);
    EXPECT_EQ(uint8_t(r[0]), 0x0A);
    EXPECT_EQ(uint8_t(r[1]), 0xFF);
    char t[] = "12FF34FFFF";
    ReplaceTrailingFF(t, 1, 10);
    EXPECT_STREQ(t, "12FF340000");
}

}  // namespace
