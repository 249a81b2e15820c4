// Tests of the transaction-log library: NSU rules and headers, the definition and log kinds, the
// day files, insert/read/rewrite with protected and mirrored areas, the read-back compare, the
// sequential search, the establishment index, and the integrity rules under injected faults
// (a write failing half way, a full disk, a failed flush, a lock held elsewhere) and under two
// processes inserting at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "framework_test_support.h"
#include "nbibllog.h"
#include "nv_filelock.h"
#include "nv_inifile.h"
#include "nv_syscall.h"
#include "nv_test_support.h"

namespace {

// A small record layout of the tests' own: main record of 64 bytes, complement of 48.
constexpr int kMainSize = 64;
constexpr int kComplementSize = 48;
constexpr int kLinkOffset = 40;
constexpr int kCardOffset = 20;
constexpr int kCardLength = 20;
constexpr int kFlagOffset = 44;
constexpr int kComplementAreaOffset = 8;
constexpr int kComplementAreaLength = 10;
const char kCard[] = "4111111111111111    ";
const char kCompany[] = "EMPRESA1";

int HasComplement(const void* main)
{
    return static_cast<const uint8_t*>(main)[kFlagOffset] == 'C';
}

struct MainRec {
    uint8_t b[kMainSize];
};
struct CompRec {
    uint8_t b[kComplementSize];
};

MainRec MakeMain(const std::string& tag, bool withComplement)
{
    MainRec r;
    std::memset(r.b, ' ', sizeof r.b);
    std::memcpy(r.b + kCardOffset, kCard, kCardLength);
    std::memset(r.b + kLinkOffset, 0x55, 4);  // the library overwrites the link
    r.b[kFlagOffset] = withComplement ? 'C' : 'N';
    std::memcpy(r.b + 46, tag.data(), std::min<size_t>(tag.size(), 18));
    return r;
}

CompRec MakeComp(const std::string& tag)
{
    CompRec c;
    std::memset(c.b, '.', sizeof c.b);
    std::memcpy(c.b + kComplementAreaOffset, "5555666677", kComplementAreaLength);
    std::memcpy(c.b + 20, tag.data(), std::min<size_t>(tag.size(), 20));
    return c;
}

uint32_t LinkOf(const MainRec& r)
{
    return uint32_t(r.b[kLinkOffset]) | uint32_t(r.b[kLinkOffset + 1]) << 8 | uint32_t(r.b[kLinkOffset + 2]) << 16 |
           uint32_t(r.b[kLinkOffset + 3]) << 24;
}

std::vector<std::string> g_messages;
void CaptureMessage(const char*, const char*, const char*, int, const char* text)
{
    g_messages.push_back(text);
}

bool HasMessage(const std::string& text)
{
    for (const auto& m : g_messages)
        if (m == text) return true;
    return false;
}

class TxLogTest : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        ResetTransactionLogForTest();
        NV_InifileCacheClear();
        SetTransactionLogScramblers(constants_);
        g_messages.clear();
        SetTransactionLogMessageWriter(CaptureMessage);
        UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0));
    }
    void TearDown() override
    {
        ResetTransactionLogForTest();
        NV_InifileCacheClear();
        fwtest::InstallTree::TearDown();
    }

    // Writes config/conflog.ini and defines the tests' layout.
    int Define(const std::string& conflog = "", bool withComplement = true)
    {
        WriteConfig("config/conflog.ini", conflog);
        NV_InifileCacheClear();
        int rc = withComplement ? DefineEstruturaLogTarvo("dat", kMainSize, "005", kComplementSize, kLinkOffset,
                                                          HasComplement, 5, kCardOffset, kCardLength,
                                                          kComplementAreaOffset, kComplementAreaLength)
                                : DefineEstruturaLogTarvo("dat", kMainSize, nullptr, 0, 0, nullptr, 5, kCardOffset,
                                                          kCardLength, 0, 0);
        if (rc == 0 && withComplement) DefineLogAreas(16, 30, 10, 0);
        return rc;
    }

    int Insert(MainRec& main, CompRec* comp, std::string* nsu = nullptr, const char* company = kCompany,
               const char* mmdd = nullptr)
    {
        char out[7] = "";
        int rc = InsertTerminalLog(company, main.b, comp ? comp->b : nullptr, mmdd, kLogFieldNsuText, out, 0);
        if (nsu) *nsu = out;
        return rc;
    }

    static std::string Raw(const std::string& path, int64_t record, int size)
    {
        std::string all = fwtest::ReadFile(path);
        if (int64_t(all.size()) < (record + 1) * size) return "";
        return all.substr(size_t(record * size), size_t(size));
    }
    static int64_t SizeOf(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
    }
};

// ---- NSU rules and headers -------------------------------------------------------------------

TEST(TxLogNsu, FormatsTheNsuOfARecordNumber)
{
    struct Case {
        uint32_t n;
        int day;
        int32_t base;
        int mode500k;
        const char* nsu;  // null: no NSU (-1010)
    } cases[] = {
        {1, 5, -1, 0, "050001"},         {9999, 5, -1, 0, "059999"},     {10000, 31, -1, 0, "620000"},
        {20000, 31, -1, 0, "930000"},    {30000, 31, -1, 0, "940000"},   {89999, 12, -1, 0, "999999"},
        {90000, 12, -1, 0, nullptr},     {1, 5, 500000, 1, "500001"},    {499999, 5, 500000, 1, "999999"},
        {500000, 5, 0, 1, nullptr},      {7, 9, -1, 1, "090007"},  // 500k without a base: standard rule
    };
    for (const auto& c : cases) {
        char out[7];
        int rc = FormatLogNsu(out, c.n, c.day, c.base, c.mode500k);
        if (c.nsu) {
            EXPECT_EQ(rc, 0) << c.n;
            EXPECT_STREQ(out, c.nsu) << c.n;
            EXPECT_EQ(LogNsuToRecordNumber(out, c.base, c.mode500k), int64_t(c.n)) << c.nsu;
            EXPECT_EQ(LogNsuFitsDay(out, c.day, c.base, c.mode500k), 1) << c.nsu;
        } else {
            EXPECT_EQ(rc, kLogErrNoNsu) << c.n;
        }
    }
}

TEST(TxLogNsu, TellsWhetherAnNsuFitsAFileDay)
{
    struct Case {
        const char* nsu;
        int day;
        int fits;
    } cases[] = {
        {"360001", 5, 1}, {"360001", 4, 0}, {"310001", 31, 1}, {"620001", 31, 1}, {"930001", 31, 1},
        {"300001", 31, 0}, {"940000", 3, 1}, {"05000x", 5, 0},  {"0500", 5, 0},
        {"000001", 31, 0}, {"000001", 1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(LogNsuFitsDay(c.nsu, c.day, -1, 0), c.fits) << c.nsu << " day " << c.day;
    EXPECT_EQ(LogNsuToRecordNumber("360001", -1, 0), 10001);
    EXPECT_EQ(LogNsuToRecordNumber("abcdef", -1, 0), -1);
    // 500k: the base decides which half of the numbers belongs to the day.
    EXPECT_EQ(LogNsuFitsDay("500001", 5, 500000, 1), 1);
    EXPECT_EQ(LogNsuFitsDay("400001", 5, 500000, 1), 0);
    EXPECT_EQ(LogNsuFitsDay("400001", 5, 0, 1), 1);
    EXPECT_EQ(LogNsuFitsDay("400001", 5, -1, 1), 1);
}

TEST(TxLogNsu, BuildsAndParsesHeaders)
{
    uint8_t h[27];
    ASSERT_EQ(BuildLogHeader(h, "20240305", 0, "20020101"), 14u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 14), std::string("05/03/24\0" "0200\0", 14));
    EXPECT_EQ(ParseLogHeaderBase(h, 27), -1);

    ASSERT_EQ(BuildLogHeader(h, "20240305", 1, "20020101"), 27u);
    const int32_t base = LogNsuBase500k("20240305");
    EXPECT_TRUE(base == 0 || base == 500000);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%s", base ? "500000" : "000000");
    std::string expected = std::string("05\0" "03\0" "24\0" "0200\0###", 17) + digits + std::string("\0###", 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 27), expected);
    EXPECT_EQ(ParseLogHeaderBase(h, 27), base);
    // Consecutive days alternate between the two halves.
    EXPECT_NE(LogNsuBase500k("20240305"), LogNsuBase500k("20240306"));

    // Before the 500k start date: no base and no markers.
    ASSERT_EQ(BuildLogHeader(h, "20240305", 1, "20250101"), 27u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h + 14), 13), std::string(13, '\0'));
    EXPECT_EQ(ParseLogHeaderBase(h, 27), -1);
}

// ---- definition ------------------------------------------------------------------------------

TEST_F(TxLogTest, DefinitionRefusesBadArguments)
{
    WriteConfig("config/conflog.ini", "");
    struct Case {
        const char* what;
        const char* mainExt;
        int mainSize;
        const char* compExt;
        int compSize;
        int link;
        LogRecordFilter filter;
        int areaOffset;
    } cases[] = {
        {"4-character extension", "data", kMainSize, "005", kComplementSize, kLinkOffset, HasComplement, kCardOffset},
        {"no main size", "dat", 0, "005", kComplementSize, kLinkOffset, HasComplement, kCardOffset},
        {"link past the record", "dat", kMainSize, "005", kComplementSize, kMainSize - 3, HasComplement, kCardOffset},
        {"no filter", "dat", kMainSize, "005", kComplementSize, kLinkOffset, nullptr, kCardOffset},
        {"no complement size", "dat", kMainSize, "005", 0, kLinkOffset, HasComplement, kCardOffset},
        {"protected area past the record", "dat", kMainSize, "005", kComplementSize, kLinkOffset, HasComplement,
         kMainSize - 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DefineEstruturaLogTarvo(c.mainExt, c.mainSize, c.compExt, c.compSize, c.link, c.filter, 5,
                                          c.areaOffset, kCardLength, 0, 0),
                  1)
            << c.what;
        EXPECT_EQ(GetTransactionLogDefinition()->mainRecordSize, 0) << c.what;
    }
    ASSERT_EQ(Define(), 0);
    const TransactionLogDefinition* d = GetTransactionLogDefinition();
    EXPECT_STREQ(d->mainExtension, "dat");
    EXPECT_STREQ(d->complementExtension, "005");
    EXPECT_EQ(d->mainProtected.length, kCardLength);
    EXPECT_STREQ(d->logDirectory, "./log");
    EXPECT_EQ(d->kind, 1);
    // Once defined, the definition stays.
    EXPECT_EQ(DefineEstruturaLogTarvo("xyz", 10, nullptr, 0, 0, nullptr, 5, 0, 0, 0, 0), 1);
    EXPECT_STREQ(GetTransactionLogDefinition()->mainExtension, "dat");
}

TEST_F(TxLogTest, ProtectedAreaLengthIsCappedAndMirrorAreasAreClipped)
{
    WriteConfig("config/conflog.ini", "");
    ASSERT_EQ(DefineEstruturaLogTarvo("dat", kMainSize, "005", kComplementSize, kLinkOffset, HasComplement, 5, 0, 30,
                                      0, 0),
              0);
    EXPECT_EQ(GetTransactionLogDefinition()->mainProtected.length, 20);
    // (0, 16), (30, 10), (45, 3 of 9), (60: outside, dropped), (10, 0: dropped)
    EXPECT_EQ(DefineLogAreas(16, 30, 10, 45, 9, 60, 4, 10, 0, 0), 3);
    const TransactionLogDefinition* d = GetTransactionLogDefinition();
    EXPECT_EQ(d->mirrorAreas[0].offset, 0);
    EXPECT_EQ(d->mirrorAreas[0].length, 16);
    EXPECT_EQ(d->mirrorAreas[2].offset, 45);
    EXPECT_EQ(d->mirrorAreas[2].length, 3);
}

TEST_F(TxLogTest, LogKindsAndStartDates)
{
    struct Case {
        const char* conflog;
        int result;
        uint32_t flags;
        const char* message;
    } cases[] = {
        {"[Log]\nTipoLog=1\n", 0, 0, nullptr},
        {"[LogVevo_005]\nTipoLog=2\n", 0, kLogPerNetwork, "Log por vevo"},
        {"[Log]\nTipoLog=3\nDataInicio=29022011\n", 0, kLogPerCompany, "Log por empresa"},
        {"[Log]\nTipoLog=3\nDataInicio=31022010\n", 1, 0, "Data config log invalida"},
        {"[Log]\nTipoLog=4\nDataInicio=01012001\n", 1, 0, "Data config log invalida"},
        {"[LogVevo_005]\nTipoLog=4\n", 0, kLogPerCompany | kLogPerNetwork, "Log por empresa/vevo"},
        {"[Log]\nTipoLog=5\n", 0, kLogPerCompany | kLogPerNetwork | kLogPerTerminal, "Log por terminal"},
        {"[Log]\nTipoLog=6\n", 1, 0, "TipoLog invalido"},
    };
    for (const auto& c : cases) {
        ResetTransactionLogForTest();
        SetTransactionLogMessageWriter(CaptureMessage);
        g_messages.clear();
        EXPECT_EQ(Define(c.conflog), c.result) << c.conflog;
        if (c.result == 0) {
            EXPECT_EQ(GetTransactionLogDefinition()->kindFlags, c.flags) << c.conflog;
        }
        if (c.message) {
            EXPECT_TRUE(HasMessage(c.message)) << c.conflog;
        }
    }
    // The accepted start date is kept as YYYYMMDD.
    ResetTransactionLogForTest();
    ASSERT_EQ(Define("[Log]\nTipoLog=3\nDataInicio=29022011\n"), 0);
    EXPECT_STREQ(GetTransactionLogDefinition()->startDate, "20110229");
    EXPECT_TRUE(fwtest::Exists("log/empresas"));
}

TEST_F(TxLogTest, KindFromGeral001OnlyWhenOneOrTwo)
{
    WriteConfig("config/geral.001", "[Log]\nTipoLog=2\n");
    ASSERT_EQ(Define(""), 0);
    EXPECT_EQ(GetTransactionLogDefinition()->kindFlags, uint32_t(kLogPerNetwork));
    ResetTransactionLogForTest();
    WriteConfig("config/geral.001", "[Log]\nTipoLog=3\n");
    EXPECT_EQ(Define(""), 1);
}

TEST_F(TxLogTest, TimeZoneOutsideRangeSwitchesGmtOff)
{
    WriteConfig("config/tarvocfg.ini", "[HorarioGMT]\nPermiteHorarioGMT=1\nTimeZone=13\n");
    ASSERT_EQ(Define(), 0);
    EXPECT_EQ(GetTransactionLogDefinition()->gmtEnabled, 0);
    EXPECT_TRUE(HasMessage("TimeZone errado= 13"));
    ResetTransactionLogForTest();
    SetTransactionLogMessageWriter(CaptureMessage);
    WriteConfig("config/tarvocfg.ini", "[HorarioGMT]\nPermiteHorarioGMT=1\nTimeZone=3\n");
    ASSERT_EQ(Define(), 0);
    EXPECT_EQ(GetTransactionLogDefinition()->gmtOffsetSeconds, 3 * 3600);
    EXPECT_TRUE(HasMessage("TimeZone= 3"));
}

// ---- insertion, files and reads --------------------------------------------------------------

TEST_F(TxLogTest, InsertionsTakeConsecutiveNumbersAndKeepTheCardScrambled)
{
    ASSERT_EQ(Define(), 0);
    MainRec a = MakeMain("first", true);
    CompRec ac = MakeComp("first-comp");
    MainRec b = MakeMain("second", false);
    std::string nsuA, nsuB;
    ASSERT_EQ(Insert(a, &ac, &nsuA), 0);
    ASSERT_EQ(Insert(b, nullptr, &nsuB), 0);
    EXPECT_EQ(nsuA, "050001");
    EXPECT_EQ(nsuB, "050002");
    EXPECT_EQ(LinkOf(a), 1u);  // first complement record
    EXPECT_EQ(LinkOf(b), 0u);  // no complement: 0 at the link offset
    // The caller's buffers come back in clear.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.b + kCardOffset), kCardLength), kCard);

    const std::string mainPath = "log/LOG_0305.dat";
    const std::string compPath = "log/EXT_0305.005";
    EXPECT_EQ(SizeOf(mainPath), 3 * kMainSize);
    EXPECT_EQ(SizeOf(compPath), 2 * kComplementSize);
    EXPECT_EQ(Raw(mainPath, 0, kMainSize).substr(0, 14), std::string("05/03/24\0" "0200\0", 14));
    EXPECT_EQ(fwtest::ReadFile(mainPath).find("4111111111111111"), std::string::npos);
    EXPECT_EQ(fwtest::ReadFile(compPath).find("5555666677"), std::string::npos);
    EXPECT_EQ(nvtest::Mode(mainPath), 0600u);
    EXPECT_EQ(nvtest::Mode(compPath), 0600u);
    EXPECT_EQ(nvtest::Mode("log"), 0700u);

    MainRec readA;
    CompRec readAc;
    ASSERT_EQ(ReadTerminalLog(kCompany, readA.b, readAc.b, nsuA.c_str(), nullptr), 0);
    EXPECT_EQ(std::memcmp(readA.b, a.b, kMainSize), 0);
    EXPECT_EQ(std::memcmp(readAc.b, ac.b, kComplementSize), 0);
    // A record whose filter says "no complement" leaves the complement buffer untouched.
    CompRec untouched;
    std::memset(untouched.b, 'Z', sizeof untouched.b);
    MainRec readB;
    ASSERT_EQ(ReadTerminalLog(kCompany, readB.b, untouched.b, nsuB.c_str(), "0305"), 0);
    EXPECT_EQ(std::memcmp(readB.b, b.b, kMainSize), 0);
    EXPECT_EQ(untouched.b[0], 'Z');
}

TEST_F(TxLogTest, InsertionFillsTheRequestedFields)
{
    WriteConfig("config/tarvocfg.ini", "[HorarioGMT]\nPermiteHorarioGMT=1\nTimeZone=3\n");
    ASSERT_EQ(Define(), 0);
    UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 22, 34, 56));
    MainRec m = MakeMain("fields", false);
    char nsu[7], mmddhhmmss[12], yyyy[6], bcdNsu[3], bcdMmddHhmmss[5], b36[5], gmt[7], skipped[4];
    std::memset(mmddhhmmss, '#', sizeof mmddhhmmss);
    std::memset(yyyy, '#', sizeof yyyy);
    std::memset(skipped, '#', sizeof skipped);
    ASSERT_EQ(InsertTerminalLog(kCompany, m.b, nullptr, nullptr, kLogFieldNsuText, nsu, kLogFieldMmddhhmmss,
                                mmddhhmmss, kLogFieldYyyyText, yyyy, kLogFieldNsuBcd, bcdNsu, kLogFieldMmddHhmmssBcd,
                                bcdMmddHhmmss, kLogFieldNsuBase36Text, b36, kLogFieldGmtHhmmssText, gmt, 99, skipped,
                                kLogFieldNsu, static_cast<char*>(nullptr), 0),
              0);
    EXPECT_STREQ(nsu, "050001");
    EXPECT_EQ(std::string(mmddhhmmss, 10), "0305223456");
    EXPECT_EQ(mmddhhmmss[10], '#');  // no terminator
    EXPECT_EQ(std::string(yyyy, 5), std::string("2024\0", 5));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bcdNsu), 3), std::string("\x05\x00\x01", 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bcdMmddHhmmss), 5), std::string("\x03\x05\x22\x34\x56", 5));
    EXPECT_STREQ(b36, "12KX");  // 50001 in base 36
    EXPECT_STREQ(gmt, "013456");
    EXPECT_EQ(skipped[0], '#');
}

TEST_F(TxLogTest, DayFilesFollowTheLogKind)
{
    // Per company: a directory per company code.
    ASSERT_EQ(Define("[Log]\nTipoLog=3\n"), 0);
    MainRec m = MakeMain("kind3", false);
    ASSERT_EQ(Insert(m, nullptr, nullptr, "EMPRESA1"), 0);
    ASSERT_EQ(Insert(m, nullptr, nullptr, "EMPRESA2"), 0);
    EXPECT_EQ(SizeOf("log/empresas/EMPRESA1/LOG_0305.dat"), 2 * kMainSize);
    EXPECT_EQ(SizeOf("log/empresas/EMPRESA2/EXT_0305.005"), kComplementSize);
    EXPECT_EQ(nvtest::Mode("log/empresas/EMPRESA1"), 0700u);
    // A company code that is not 8 letters or digits never becomes part of a path.
    for (const char* bad : {"../../xx", "EMP/RESA", "EMPR", "EMPRESA\n"})
        EXPECT_EQ(Insert(m, nullptr, nullptr, bad), -NV_EINVAL) << bad;
    EXPECT_EQ(Insert(m, nullptr, nullptr, nullptr), -NV_EINVAL);
    EXPECT_EQ(fwtest::ListDir("log/empresas"), (std::vector<std::string>{"EMPRESA1", "EMPRESA2"}));
}

// The process's descriptors run out at a few open day files (the fault below): the cached day
// files used least recently give theirs back, and the records of every company go in and read back.
int g_logDescriptorLimit = 0;
bool IsDayFile(const char* path)
{
    return std::strstr(path, "/LOG_") || std::strstr(path, "/EXT_");
}
int OpenDayFileDescriptors()
{
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        char link[64], path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, path, sizeof path - 1);
        if (length <= 0) continue;
        path[length] = '\0';
        if (IsDayFile(path)) ++n;
    }
    return n;
}
int OpenWithFewDescriptors(const char* path, int flags, mode_t mode)
{
    if (IsDayFile(path) && OpenDayFileDescriptors() >= g_logDescriptorLimit) {
        errno = EMFILE;
        return -1;
    }
    return open(path, flags, mode);
}

TEST_F(TxLogTest, DayFilesGiveTheirDescriptorsBackWhenTheProcessRunsOut)
{
    ASSERT_EQ(Define("[Log]\nTipoLog=3\n"), 0);
    const auto savedOpen = nv_sys.open;
    g_logDescriptorLimit = 6;  // three pairs of day files
    nv_sys.open = OpenWithFewDescriptors;
    std::vector<std::string> nsus;
    for (int i = 0; i < 5; ++i) {
        const std::string company = "EMPRESA" + std::to_string(i);
        MainRec m = MakeMain("co" + std::to_string(i), true);
        CompRec c = MakeComp("co" + std::to_string(i));
        std::string nsu;
        EXPECT_EQ(Insert(m, &c, &nsu, company.c_str()), 0) << company;
        nsus.push_back(nsu);
    }
    for (int i = 4; i >= 0; --i) {
        const std::string company = "EMPRESA" + std::to_string(i);
        MainRec r;
        CompRec c;
        ASSERT_EQ(ReadTerminalLog(company.c_str(), r.b, c.b, nsus[size_t(i)].c_str(), "0305"), 0) << company;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(r.b) + 46, 3), "co" + std::to_string(i));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(c.b) + 20, 3), "co" + std::to_string(i));
    }
    EXPECT_LE(OpenDayFileDescriptors(), g_logDescriptorLimit);
    nv_sys.open = savedOpen;
}

TEST_F(TxLogTest, PerNetworkFilesTakeTheModuleIdUnlessADatFileExists)
{
    ASSERT_EQ(Define("[Log]\nTipoLog=2\n"), 0);
    MainRec m = MakeMain("net", false);
    ASSERT_EQ(Insert(m, nullptr, nullptr, nullptr, "0304"), 0);
    EXPECT_TRUE(fwtest::Exists("log/LOG_0304.005"));
    // An existing "dat" file of the day is still used.
    ResetTransactionLogForTest();
    SetTransactionLogScramblers(constants_);
    uint8_t header[kMainSize] = {};
    BuildLogHeader(header, "20240305", 0, nullptr);
    fwtest::WriteFile("log/LOG_0305.dat", std::string(reinterpret_cast<char*>(header), kMainSize));
    ASSERT_EQ(Define("[Log]\nTipoLog=2\n"), 0);
    std::string nsu;
    ASSERT_EQ(Insert(m, nullptr, &nsu), 0);
    EXPECT_EQ(nsu, "050001");
    EXPECT_FALSE(fwtest::Exists("log/LOG_0305.005"));
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), 2 * kMainSize);
}

TEST_F(TxLogTest, PerTerminalLogNeedsATerminal)
{
    ASSERT_EQ(Define("[Log]\nTipoLog=5\n"), 0);
    MainRec m = MakeMain("term", false);
    EXPECT_EQ(Insert(m, nullptr), kLogErrNoTerminal);
    auto insertWithTerminal = [&](const char* terminal, ...) {
        va_list ap;
        va_start(ap, terminal);
        int rc = vaInsereLogTerminal(kCompany, terminal, m.b, nullptr, nullptr, ap);
        va_end(ap);
        return rc;
    };
    EXPECT_EQ(insertWithTerminal("TERM0001", 0), 0);
    EXPECT_EQ(SizeOf("log/empresas/EMPRESA1/TERM0001/LOG_0305.005"), 2 * kMainSize);
    EXPECT_EQ(insertWithTerminal("../TERM1", 0), -NV_EINVAL);
}

TEST_F(TxLogTest, NsuOffsetStartsTheDayAfterTheOffset)
{
    ASSERT_EQ(Define("[Log]\nHabilitaOffsetNsu=1\nOffsetNsu=15000\n"), 0);
    MainRec m = MakeMain("offset", true);
    CompRec c = MakeComp("offset");
    std::string nsu;
    ASSERT_EQ(Insert(m, &c, &nsu), 0);
    EXPECT_EQ(nsu, "365001");  // record 15001 of the 5th: block 1, prefix 5 + 31
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), 15002 * int64_t(kMainSize));
    EXPECT_EQ(LinkOf(m), 1u);  // no offset for complements
    // A backward search reads record 15000 last and never 14999.
    LogSearchHandle* h = nullptr;
    ASSERT_EQ(IniciaProcuraRegistroLog(&h, "0305", kCompany, 1), 0);
    MainRec r;
    CompRec rc;
    ASSERT_EQ(LeProcuraRegistroLog(h, r.b, rc.b), 0);
    EXPECT_EQ(std::memcmp(r.b, m.b, kMainSize), 0);
    ASSERT_EQ(LeProcuraRegistroLog(h, r.b, rc.b), 0);  // record 15000: zeros
    EXPECT_EQ(r.b[kFlagOffset], 0);
    EXPECT_EQ(LeProcuraRegistroLog(h, r.b, rc.b), 2);
    EXPECT_EQ(FinalizaProcuraRegistroLog(&h), 0);
    EXPECT_EQ(h, nullptr);
}

// An offset that leaves the first record of a day file no NSU is reported and left off; the
// highest offset that still leaves one is kept.
TEST_F(TxLogTest, AnNsuOffsetThatLeavesNoNsuIsLeftOff)
{
    const struct {
        int mode500k;
        const char* conflog;
        int offset;  // in force after the definition
        const char* message;
    } cases[] = {
        {0, "[Log]\nHabilitaOffsetNsu=1\nOffsetNsu=89998\n", 89998, nullptr},
        {0, "[Log]\nHabilitaOffsetNsu=1\nOffsetNsu=89999\n", 0, "OffsetNsu invalido= 89999"},
        {0, "[Log]\nHabilitaOffsetNsu=1\nOffsetNsu=2000000000\n", 0, "OffsetNsu invalido= 2000000000"},
        {1, "[Log]\nHabilitaOffsetNsu=1\nOffsetNsu=1\nOffsetNsu500K=499998\n", 499998, nullptr},
        {1, "[Log]\nHabilitaOffsetNsu=1\nOffsetNsu=1\nOffsetNsu500K=499999\n", 0, "OffsetNsu invalido= 499999"},
        {1, "[Log]\nHabilitaOffsetNsu=1\nOffsetNsu=499999\nOffsetNsu500K=0\n", 0, "OffsetNsu invalido= 499999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conflog);
        ResetTransactionLogForTest();
        SetTransactionLogMessageWriter(CaptureMessage);
        g_messages.clear();
        SetLogMode500k(c.mode500k);
        ASSERT_EQ(Define(c.conflog), 0);
        EXPECT_EQ(GetNsuOffset(), c.offset);
        if (c.message) {
            EXPECT_TRUE(HasMessage(c.message));
        }
    }
    SetLogMode500k(0);
    // Left off, a new day file starts at record 1.
    ResetTransactionLogForTest();
    SetTransactionLogScramblers(constants_);
    ASSERT_EQ(Define("[Log]\nHabilitaOffsetNsu=1\nOffsetNsu=90000\n"), 0);
    MainRec m = MakeMain("first", true);
    CompRec comp = MakeComp("first");
    std::string nsu;
    ASSERT_EQ(Insert(m, &comp, &nsu), 0);
    EXPECT_EQ(nsu, "050001");
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), 2 * int64_t(kMainSize));
}

TEST_F(TxLogTest, Mode500kNumbersFromTheHeaderBase)
{
    SetLogMode500k(1);
    ASSERT_EQ(Define("[LogVevo_005]\nDataInicio500k=01012020\n"), 0);
    EXPECT_EQ(GetTransactionLogDefinition()->kind, 4);
    EXPECT_STREQ(GetTransactionLogDefinition()->startDate, "20200101");
    MainRec m = MakeMain("500k", true);
    CompRec c = MakeComp("500k");
    std::string nsu;
    ASSERT_EQ(Insert(m, &c, &nsu), 0);
    const int32_t base = LogNsuBase500k("20240305");
    EXPECT_EQ(nsu, base ? "500001" : "000001");
    const std::string path = "log/empresas/EMPRESA1/LOG_0305.dat";  // per company, no network name
    std::string header = Raw(path, 0, kMainSize);
    EXPECT_EQ(ParseLogHeaderBase(reinterpret_cast<const uint8_t*>(header.data()), header.size()), base);
    MainRec r;
    EXPECT_EQ(ReadTerminalLog(kCompany, r.b, nullptr, nsu.c_str(), nullptr), 1);  // a date is required
    ASSERT_EQ(ReadTerminalLog(kCompany, r.b, nullptr, nsu.c_str(), "0305"), 0);
    EXPECT_EQ(std::memcmp(r.b, m.b, kMainSize), 0);
}

TEST_F(TxLogTest, AFileOfAnEarlierYearIsReusedAndAPartialRecordIsPadded)
{
    ASSERT_EQ(Define(), 0);
    uint8_t header[kMainSize] = {};
    BuildLogHeader(header, "20230305", 0, nullptr);
    std::string old(reinterpret_cast<char*>(header), kMainSize);
    old += std::string(kMainSize, 'x') + std::string(10, 'y');  // one old record and a torn one
    ASSERT_EQ(mkdir("log", 0700), 0);
    ASSERT_TRUE(nvtest::WriteFile("log/LOG_0305.dat", old));
    MainRec m = MakeMain("reuse", false);
    std::string nsu;
    ASSERT_EQ(Insert(m, nullptr, &nsu), 0);
    EXPECT_EQ(nsu, "050003");
    std::string now = fwtest::ReadFile("log/LOG_0305.dat");
    EXPECT_EQ(now.substr(0, 14), old.substr(0, 14));  // header not rewritten
    EXPECT_EQ(now.substr(2 * kMainSize, 10), std::string(10, 'y'));
    EXPECT_EQ(now.substr(2 * kMainSize + 10, kMainSize - 10), std::string(kMainSize - 10, '\0'));
}

TEST_F(TxLogTest, ReadsThatFindNothing)
{
    ASSERT_EQ(Define(), 0);
    MainRec m = MakeMain("r", true);
    CompRec c = MakeComp("r");
    ASSERT_EQ(Insert(m, &c), 0);
    MainRec r;
    struct Case {
        const char* nsu;
        const char* mmdd;
        int result;
    } cases[] = {
        {"940001", nullptr, 1},   // emergency-area NSU without a date: cannot be placed
        {"050009", nullptr, 1},   // past the end of the file
        {"040001", "0305", 1},    // does not fit the day
        {"050000", nullptr, 1},   // record 0 is the header
        {"05001", nullptr, 1},    // not 6 digits
        {"050001", "1305", 22},   // bad MMDD
        {"060001", nullptr, -NV_ENOENT},  // no file for the 6th
    };
    for (const auto& k : cases) EXPECT_EQ(ReadTerminalLog(kCompany, r.b, nullptr, k.nsu, k.mmdd), k.result) << k.nsu;
    // The day of an NSU: prefix 36 is the 5th (block 1).
    EXPECT_EQ(ReadTerminalLog(kCompany, r.b, nullptr, "360001", nullptr), 1);  // fits, but past the end
}

TEST_F(TxLogTest, UndefinedLogRefusesEveryOperation)
{
    MainRec m = MakeMain("u", false);
    EXPECT_EQ(Insert(m, nullptr), kLogErrInsertUndefined);
    EXPECT_EQ(WriteTerminalLog(kCompany, m.b, nullptr, "050001", nullptr), kLogErrRewriteUndefined);
    EXPECT_EQ(ReadTerminalLog(kCompany, m.b, nullptr, "050001", nullptr), kLogErrReadUndefined);
    LogSearchHandle* h = nullptr;
    EXPECT_EQ(IniciaProcuraRegistroLog(&h, "0305", nullptr, 0), kLogErrSearchDate);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(FinalizaProcuraRegistroLog(&h), 1);
}

TEST_F(TxLogTest, RewriteUpdatesExtendsAndLinksComplements)
{
    ASSERT_EQ(Define(), 0);
    MainRec m = MakeMain("orig", false);
    std::string nsu;
    ASSERT_EQ(Insert(m, nullptr, &nsu), 0);
    // The record gains a complement: link 0 appends a new complement record.
    MainRec upd = MakeMain("updated", true);
    std::memset(upd.b + kLinkOffset, 0, 4);
    CompRec c = MakeComp("new-comp");
    ASSERT_EQ(WriteTerminalLog(kCompany, upd.b, c.b, nsu.c_str(), nullptr), 0);
    EXPECT_EQ(LinkOf(upd), 1u);
    MainRec r;
    CompRec rc;
    ASSERT_EQ(ReadTerminalLog(kCompany, r.b, rc.b, nsu.c_str(), nullptr), 0);
    EXPECT_EQ(std::memcmp(r.b, upd.b, kMainSize), 0);
    EXPECT_EQ(std::memcmp(rc.b, c.b, kComplementSize), 0);
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), 2 * kMainSize);
    // A rewrite past the end extends the file with zero records.
    ASSERT_EQ(WriteTerminalLog(kCompany, upd.b, c.b, "050005", nullptr), 0);
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), 6 * kMainSize);
    EXPECT_EQ(Raw("log/LOG_0305.dat", 3, kMainSize), std::string(kMainSize, '\0'));
    ASSERT_EQ(ReadTerminalLog(kCompany, r.b, nullptr, "050005", nullptr), 0);
    EXPECT_EQ(std::memcmp(r.b, upd.b, kMainSize), 0);
    // The next insertion goes after it.
    ASSERT_EQ(Insert(m, nullptr, &nsu), 0);
    EXPECT_EQ(nsu, "050006");
}

// ---- mirror hand-off and read-back compare ------------------------------------------------------

struct MirrorCall {
    int operation;
    std::string date, company, nsu, main, complement;
    std::vector<std::pair<int32_t, int32_t>> areas;
};
std::vector<MirrorCall> g_mirrorCalls;
int RecordMirror(int operation, int, int moduleId, const char* date, const char* company, const char* nsu,
                 const void* main, int mainSize, const void* complement, const int32_t* offsets,
                 const int32_t* lengths, int count)
{
    EXPECT_EQ(moduleId, 5);
    MirrorCall c;
    c.operation = operation;
    c.date = date;
    c.company = company ? std::string(company, 8) : "";
    c.nsu = nsu;
    c.main.assign(static_cast<const char*>(main), size_t(mainSize));
    if (complement) c.complement.assign(static_cast<const char*>(complement), kComplementSize);
    for (int i = 0; i < count; ++i) c.areas.emplace_back(offsets[i], lengths[i]);
    g_mirrorCalls.push_back(c);
    return 0;
}

TEST_F(TxLogTest, WrittenRecordsGoToTheMirrorWithTheirAreasScrambled)
{
    ASSERT_EQ(Define(), 0);
    g_mirrorCalls.clear();
    SetTransactionLogMirror(RecordMirror);
    MainRec m = MakeMain("mirror", true);
    CompRec c = MakeComp("mirror");
    std::string nsu;
    ASSERT_EQ(Insert(m, &c, &nsu), 0);
    ASSERT_EQ(WriteTerminalLog(kCompany, m.b, c.b, nsu.c_str(), nullptr), 0);
    ASSERT_EQ(g_mirrorCalls.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const MirrorCall& call = g_mirrorCalls[size_t(i)];
        EXPECT_EQ(call.operation, i);
        EXPECT_EQ(call.nsu, nsu);
        EXPECT_EQ(call.date, "20240305");
        EXPECT_EQ(call.company, kCompany);
        EXPECT_EQ(call.main.find("4111111111111111"), std::string::npos);
        EXPECT_EQ(call.complement.find("5555666677"), std::string::npos);
        EXPECT_EQ(call.areas, (std::vector<std::pair<int32_t, int32_t>>{{0, 16}, {30, 10}}));
    }
    // And the caller's records are in clear again.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.b + kCardOffset), kCardLength), kCard);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c.b + kComplementAreaOffset), 10), "5555666677");
}

TEST_F(TxLogTest, ReadBackCompareFindsADifference)
{
    ASSERT_EQ(Define("[Geral]\nComparaRegistroGravado=1\n"), 0);
    MainRec m = MakeMain("cmp", true);
    CompRec c = MakeComp("cmp");
    std::string nsu;
    ASSERT_EQ(Insert(m, &c, &nsu), 0);  // the insertion's own compare passes
    EXPECT_EQ(ComparaGravacao(kCompany, m.b, c.b, nsu.c_str(), "0305", 'I'), 0);
    MainRec other = m;
    other.b[50] ^= 1;
    CompRec otherC = c;
    otherC.b[40] ^= 1;
    EXPECT_EQ(ComparaGravacao(kCompany, other.b, otherC.b, nsu.c_str(), "0305", 'G'), kLogErrCompareDiffers);
    EXPECT_TRUE(HasMessage("G: 6/memcmp"));
    EXPECT_EQ(ComparaGravacao(kCompany, m.b, c.b, "050007", "0305", 'I'), 1);
    EXPECT_TRUE(HasMessage("I: 1/LeLog"));
}

// ---- sequential search, establishment index -----------------------------------------------------

TEST_F(TxLogTest, SearchWalksEveryCompanyAndRewrites)
{
    ASSERT_EQ(Define("[Log]\nTipoLog=3\n"), 0);
    for (const char* company : {"EMPRESA1", "EMPRESA2"}) {
        for (int i = 0; i < 3; ++i) {
            MainRec m = MakeMain(std::string(company) + char('0' + i), i == 1);
            CompRec c = MakeComp(std::string("comp") + company);
            ASSERT_EQ(Insert(m, &c, nullptr, company), 0);
        }
    }
    LogSearchHandle* h = nullptr;
    ASSERT_EQ(IniciaProcuraRegistroLog(&h, "0305", nullptr, 0), 0);
    std::multiset<std::string> tags;
    MainRec r;
    CompRec rc;
    int complements = 0;
    int got;
    while ((got = LeProcuraRegistroLog(h, r.b, rc.b)) == 0) {
        tags.insert(std::string(reinterpret_cast<char*>(r.b + 46), 9));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(r.b + kCardOffset), kCardLength), kCard);
        if (HasComplement(r.b)) ++complements;
    }
    EXPECT_EQ(got, 2);
    EXPECT_EQ(tags.size(), 6u);
    EXPECT_EQ(tags.count("EMPRESA11"), 1u);
    EXPECT_EQ(complements, 2);
    EXPECT_EQ(LeProcuraRegistroLog(h, r.b, rc.b), 1);
    FinalizaProcuraRegistroLog(&h);

    // One company backward; the record last read is rewritten in place.
    ASSERT_EQ(IniciaProcuraRegistroLog(&h, "0305", "EMPRESA2", 1), 0);
    ASSERT_EQ(LeProcuraRegistroLog(h, r.b, rc.b), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.b + 46), 9), "EMPRESA22");
    r.b[60] = '!';
    EXPECT_EQ(RegravaProcuraRegistroLog(h, r.b, nullptr), 0);
    FinalizaProcuraRegistroLog(&h);
    MainRec check;
    ASSERT_EQ(ReadTerminalLog("EMPRESA2", check.b, nullptr, "050003", nullptr), 0);
    EXPECT_EQ(check.b[60], '!');
    EXPECT_EQ(IniciaProcuraRegistroLog(&h, "0306", nullptr, 0), kLogErrSearchNoFile);
    EXPECT_EQ(IniciaProcuraRegistroLog(&h, "0306", "EMPRESA1", 0), -NV_ENOENT);
}

TEST_F(TxLogTest, EstablishmentIndex)
{
    char company[9];
    EXPECT_EQ(ObtemEmpresaViaEstab(company, "000000000000123"), 0);
    EXPECT_STREQ(company, "");
    EXPECT_EQ(InsereEmpresaEstab("EMPRESA1", "ESTAB-abc"), 0);
    EXPECT_EQ(InsereEmpresaEstab("EMPRESA2", "estab-000"), 0);
    EXPECT_EQ(ObtemEmpresaViaEstab(company, "ESTAB-ABC"), 1);  // without regard to case
    EXPECT_STREQ(company, "EMPRESA1");
    EXPECT_EQ(InsereEmpresaEstab("EMPRESA3", "estab-abc"), 0);  // refresh
    EXPECT_EQ(ObtemEmpresaViaEstab(company, "Estab-Abc"), 1);
    EXPECT_STREQ(company, "EMPRESA3");
    EXPECT_EQ(ObtemEmpresaViaEstab(company, "ESTAB-000"), 1);
    EXPECT_STREQ(company, "EMPRESA2");

    ASSERT_EQ(Define(), 0);
    MainRec m = MakeMain("estab", false);
    std::string nsu;
    ASSERT_EQ(Insert(m, nullptr, &nsu, "EMPRESA3"), 0);
    MainRec r;
    EXPECT_EQ(ReadTerminalLogViaEstab("unknown", r.b, nullptr, nsu.c_str(), nullptr), 1);
    EXPECT_EQ(ReadTerminalLogViaEstab("ESTAB-ABC", r.b, nullptr, nsu.c_str(), nullptr), 0);
    EXPECT_EQ(std::memcmp(r.b, m.b, kMainSize), 0);
}

// ---- cache, day change and exhaustion warnings --------------------------------------------------

TEST_F(TxLogTest, PastDaysLeaveTheCacheAfterOneInTheMorning)
{
    ASSERT_EQ(Define(), 0);
    MainRec m = MakeMain("day", false);
    std::string nsu;
    ASSERT_EQ(Insert(m, nullptr, &nsu), 0);
    // The file of the 5th disappears from the directory; while cached it is still readable.
    ASSERT_EQ(unlink("log/LOG_0305.dat"), 0);
    UseFakeClock(fwtest::LocalSeconds(2024, 3, 6, 0, 30, 0));
    ASSERT_EQ(Insert(m, nullptr), 0);
    MainRec r;
    EXPECT_EQ(ReadTerminalLog(kCompany, r.b, nullptr, nsu.c_str(), "0305"), 0);
    UseFakeClock(fwtest::LocalSeconds(2024, 3, 6, 1, 0, 0));
    ASSERT_EQ(Insert(m, nullptr), 0);
    EXPECT_EQ(ReadTerminalLog(kCompany, r.b, nullptr, nsu.c_str(), "0305"), -NV_ENOENT);
}

TEST_F(TxLogTest, EveryPastDayLeavesTheCacheNotOnlyTheDayOfTheLastHousekeeping)
{
    ASSERT_EQ(Define(), 0);
    MainRec m = MakeMain("day", false);
    ASSERT_EQ(Insert(m, nullptr), 0);
    // The 6th has its only insert before 01:00, so no housekeeping on that day.
    UseFakeClock(fwtest::LocalSeconds(2024, 3, 6, 0, 30, 0));
    std::string nsu6;
    ASSERT_EQ(Insert(m, nullptr, &nsu6), 0);
    UseFakeClock(fwtest::LocalSeconds(2024, 3, 7, 1, 0, 0));
    ASSERT_EQ(Insert(m, nullptr), 0);
    EXPECT_EQ(nvtest::OpenDescriptorCount("log/LOG_0305.dat"), 0);
    EXPECT_EQ(nvtest::OpenDescriptorCount("log/LOG_0306.dat"), 0);
    EXPECT_EQ(nvtest::OpenDescriptorCount("log/LOG_0307.dat"), 1);

    // A process whose first insert comes after a read of an earlier day's record.
    ResetTransactionLogForTest();
    SetTransactionLogScramblers(constants_);
    ASSERT_EQ(Define(), 0);
    UseFakeClock(fwtest::LocalSeconds(2024, 3, 7, 10, 0, 0));
    MainRec r;
    ASSERT_EQ(ReadTerminalLog(kCompany, r.b, nullptr, nsu6.c_str(), "0306"), 0);
    EXPECT_EQ(nvtest::OpenDescriptorCount("log/LOG_0306.dat"), 1);
    ASSERT_EQ(Insert(m, nullptr), 0);
    EXPECT_EQ(nvtest::OpenDescriptorCount("log/LOG_0306.dat"), 0);
}

TEST_F(TxLogTest, ExhaustionWarningsAndTheLastNsu)
{
    ASSERT_EQ(Define("", false), 0);
    uint8_t header[kMainSize] = {};
    BuildLogHeader(header, "20240305", 0, nullptr);
    ASSERT_EQ(mkdir("log", 0700), 0);
    ASSERT_TRUE(nvtest::WriteFile("log/LOG_0305.dat", std::string(reinterpret_cast<char*>(header), kMainSize)));
    ASSERT_EQ(truncate("log/LOG_0305.dat", 28000 * int64_t(kMainSize)), 0);
    MainRec m = MakeMain("late", false);
    std::string nsu;
    ASSERT_EQ(Insert(m, nullptr, &nsu), 0);
    EXPECT_EQ(nsu, "678000");
    const std::string warning = "WARNING: Restam apenas 2000 NSUs no arquivo unico a TODAS as empresas para inicio do "
                                "uso da area de emergencia";
    EXPECT_TRUE(HasMessage(warning));
    g_messages.clear();
    ASSERT_EQ(Insert(m, nullptr), 0);  // within the hour: no second warning
    EXPECT_TRUE(g_messages.empty());

    ASSERT_EQ(truncate("log/LOG_0305.dat", 89999 * int64_t(kMainSize)), 0);
    UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 11, 0, 1));
    ASSERT_EQ(Insert(m, nullptr, &nsu), 0);
    EXPECT_EQ(nsu, "999999");
    EXPECT_TRUE(HasMessage("WARNING: Restam 1 NSUs no arquivo unico a TODAS as empresas ate o esgotamento COMPLETO"));
    EXPECT_EQ(Insert(m, nullptr, &nsu), kLogErrNoNsu);
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), 90000 * int64_t(kMainSize));
}

// ---- integrity under faults ---------------------------------------------------------------------

// Writes succeed for g_budget more bytes, then fail with g_error (a write cut half way, a disk
// filling up). A negative budget lets everything through.
int64_t g_budget = -1;
int g_error = ENOSPC;
ssize_t BudgetWrite(int fd, const void* data, size_t n)
{
    if (g_budget < 0) return write(fd, data, n);
    if (g_budget == 0) {
        errno = g_error;
        return -1;
    }
    size_t allowed = std::min<size_t>(n, size_t(g_budget));
    ssize_t done = write(fd, data, allowed);
    if (done > 0) g_budget -= done;
    return done;
}
// The same budget for positioned writes (the record writes).
ssize_t BudgetPwrite(int fd, const void* data, size_t n, off_t at)
{
    if (g_budget < 0) return pwrite(fd, data, n, at);
    if (g_budget == 0) {
        errno = g_error;
        return -1;
    }
    size_t allowed = std::min<size_t>(n, size_t(g_budget));
    ssize_t done = pwrite(fd, data, allowed, at);
    if (done > 0) g_budget -= done;
    return done;
}
int FailingSync(int)
{
    errno = EIO;
    return -1;
}

class TxLogFaultTest : public TxLogTest {
protected:
    void SetUp() override
    {
        TxLogTest::SetUp();
        g_budget = -1;
        g_error = ENOSPC;
        nv_sys.write = BudgetWrite;
        nv_sys.pwrite = BudgetPwrite;
    }
};

TEST_F(TxLogFaultTest, AFailedInsertionLeavesNoTraceAndItsNumberIsTakenAgain)
{
    ASSERT_EQ(Define(), 0);
    MainRec first = MakeMain("committed", true);
    CompRec firstC = MakeComp("committed");
    ASSERT_EQ(Insert(first, &firstC), 0);
    const std::string mainBefore = fwtest::ReadFile("log/LOG_0305.dat");
    const std::string compBefore = fwtest::ReadFile("log/EXT_0305.005");

    struct Case {
        const char* what;
        int64_t budget;  // bytes that reach the disk before the failure
        bool failSync;
    } cases[] = {
        {"complement cut half way", kComplementSize / 2, false},
        {"main record cut half way", kComplementSize + kMainSize / 2, false},
        {"disk full", 0, false},
        {"flush fails", -1, true},
    };
    for (const auto& c : cases) {
        g_budget = c.budget;
        if (c.failSync) nv_sys.fdatasync = FailingSync;
        MainRec m = MakeMain("failed", true);
        CompRec mc = MakeComp("failed");
        int rc = Insert(m, &mc);
        EXPECT_NE(rc, 0) << c.what;
        g_budget = -1;
        nv_sys.fdatasync = fdatasync;
        EXPECT_EQ(fwtest::ReadFile("log/LOG_0305.dat"), mainBefore) << c.what;
        EXPECT_EQ(fwtest::ReadFile("log/EXT_0305.005"), compBefore) << c.what;
        // The caller's record is in clear whatever happened.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(m.b + kCardOffset), kCardLength), kCard) << c.what;
    }
    // The number of the failed insertions goes to the next one; the committed record is intact.
    MainRec next = MakeMain("next", true);
    CompRec nextC = MakeComp("next");
    std::string nsu;
    ASSERT_EQ(Insert(next, &nextC, &nsu), 0);
    EXPECT_EQ(nsu, "050002");
    EXPECT_EQ(LinkOf(next), 2u);
    MainRec r;
    CompRec rc;
    ASSERT_EQ(ReadTerminalLog(kCompany, r.b, rc.b, "050001", nullptr), 0);
    EXPECT_EQ(std::memcmp(r.b, first.b, kMainSize), 0);
    EXPECT_EQ(std::memcmp(rc.b, firstC.b, kComplementSize), 0);
}

// A rewrite that fails half way reports its failure and leaves the file as far as it was
// written (no copy of the old record is read to put back): the part not reached keeps the old
// bytes, nothing outside the record changes, and the read-back compare tells the torn record
// from the one meant and from the old one. Written again, the record is whole. A record cut short
// past the end of the file is taken off again, so no read takes it and the next insertion takes
// its number.
TEST_F(TxLogFaultTest, ATornRewriteIsReportedAndTheReadBackTellsIt)
{
    ASSERT_EQ(Define(), 0);
    MainRec old = MakeMain("old", true);
    CompRec oldC = MakeComp("old");
    std::string nsu;
    ASSERT_EQ(Insert(old, &oldC, &nsu), 0);
    ASSERT_EQ(nsu, "050001");
    const std::string mainBefore = fwtest::ReadFile("log/LOG_0305.dat");
    const std::string compBefore = fwtest::ReadFile("log/EXT_0305.005");

    struct Case {
        const char* what;
        int64_t budget;  // bytes that reach the disk before the failure
        bool failSync;
        int64_t mainReached;  // bytes of the main record written
        bool complementWhole;
    } const cases[] = {
        {"complement cut half way", kComplementSize / 2, false, 0, false},
        {"main record cut half way", kComplementSize + kMainSize / 2, false, kMainSize / 2, true},
        {"disk full", 0, false, 0, false},
        {"flush fails", -1, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to the committed record before each case.
        MainRec restore = old;
        CompRec restoreC = oldC;
        ASSERT_EQ(WriteTerminalLog(kCompany, restore.b, restoreC.b, nsu.c_str(), nullptr), 0);
        ASSERT_EQ(fwtest::ReadFile("log/LOG_0305.dat"), mainBefore);

        MainRec upd = old;
        upd.b[2] = 'X';  // in the first half of the record
        std::memcpy(upd.b + 46, "new record here!!!", 18);
        upd.b[kCardOffset + 3] = '2';  // inside the scrambled area too
        CompRec updC = MakeComp("new complement");
        g_budget = c.budget;
        if (c.failSync) nv_sys.fdatasync = FailingSync;
        const int rc = WriteTerminalLog(kCompany, upd.b, updC.b, nsu.c_str(), nullptr);
        g_budget = -1;
        nv_sys.fdatasync = fdatasync;
        EXPECT_EQ(rc, c.failSync ? NV_EIO : NV_ENOSPC);
        // The caller's record comes back in clear.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(upd.b + kCardOffset), 4), "4112");

        const std::string mainAfter = fwtest::ReadFile("log/LOG_0305.dat");
        ASSERT_EQ(mainAfter.size(), mainBefore.size());
        // Only the part of record 1 that the write reached differs.
        EXPECT_EQ(mainAfter.substr(0, kMainSize), mainBefore.substr(0, kMainSize));
        EXPECT_EQ(mainAfter.substr(size_t(kMainSize + c.mainReached)),
                  mainBefore.substr(size_t(kMainSize + c.mainReached)));
        if (c.mainReached > 0) {
            EXPECT_NE(mainAfter.substr(kMainSize, size_t(c.mainReached)),
                      mainBefore.substr(kMainSize, size_t(c.mainReached)));
        }
        EXPECT_EQ(fwtest::ReadFile("log/EXT_0305.005").size(), compBefore.size());

        if (!c.failSync) {
            // The read-back compare tells the torn record from the one meant...
            EXPECT_EQ(ComparaGravacao(kCompany, upd.b, updC.b, nsu.c_str(), nullptr, 'G'), kLogErrCompareDiffers);
            // ...and, once the write reached it, from the old one as well.
            if (c.mainReached > 0 || c.budget > 0) {
                EXPECT_EQ(ComparaGravacao(kCompany, old.b, oldC.b, nsu.c_str(), nullptr, 'G'), kLogErrCompareDiffers);
            }
        }
        MainRec r;
        CompRec rc2;
        ASSERT_EQ(ReadTerminalLog(kCompany, r.b, rc2.b, nsu.c_str(), nullptr), 0);
        if (c.complementWhole) {
            EXPECT_EQ(std::memcmp(rc2.b, updC.b, kComplementSize), 0);
        }

        // Written again without a fault, the record is whole.
        ASSERT_EQ(WriteTerminalLog(kCompany, upd.b, updC.b, nsu.c_str(), nullptr), 0);
        EXPECT_EQ(ComparaGravacao(kCompany, upd.b, updC.b, nsu.c_str(), nullptr, 'G'), 0);
    }

    // Past the end (record 4 of a file of records 0 and 1), cut half way: the part is taken off
    // again, no read takes the record, and the next insertion is numbered as if nothing was
    // written.
    MainRec past = MakeMain("past", false);
    g_budget = kMainSize / 2;
    EXPECT_EQ(WriteTerminalLog(kCompany, past.b, nullptr, "050004", nullptr), NV_ENOSPC);
    g_budget = -1;
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), 4 * int64_t(kMainSize));
    MainRec r;
    EXPECT_EQ(ReadTerminalLog(kCompany, r.b, nullptr, "050004", nullptr), 1);
    MainRec next = MakeMain("next", false);
    std::string nextNsu;
    ASSERT_EQ(Insert(next, nullptr, &nextNsu), 0);
    EXPECT_EQ(nextNsu, "050004");
    // Disk full at once past the end: nothing is written, the file keeps its size.
    g_budget = 0;
    EXPECT_EQ(WriteTerminalLog(kCompany, past.b, nullptr, "050009", nullptr), NV_ENOSPC);
    g_budget = -1;
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), 5 * int64_t(kMainSize));
}

// The calls a record operation makes, counted through the system-call table: an insertion asks
// the two files' sizes (their ends give the new records' numbers); a read asks no size (a read
// that comes back short shows the end) and a rewrite neither asks a size nor reads the old
// record. Each takes and releases the lock on byte 0 once.
int g_fstats = 0, g_preads = 0, g_pwrites = 0, g_syncs = 0, g_locks = 0;
int CountingFstat(int fd, struct stat* st)
{
    ++g_fstats;
    return fstat(fd, st);
}
ssize_t CountingPread(int fd, void* b, size_t n, off_t at)
{
    ++g_preads;
    return pread(fd, b, n, at);
}
ssize_t CountingPwrite(int fd, const void* b, size_t n, off_t at)
{
    ++g_pwrites;
    return pwrite(fd, b, n, at);
}
int CountingSync(int fd)
{
    ++g_syncs;
    return fdatasync(fd);
}
int SysFcntl(int fd, int cmd, void* arg)
{
    return fcntl(fd, cmd, arg);
}
int CountingFcntl(int fd, int cmd, void* arg)
{
    if (cmd == F_OFD_SETLK || cmd == F_SETLK) ++g_locks;
    return fcntl(fd, cmd, arg);
}

TEST_F(TxLogTest, RecordOperationsMakeOnlyTheCallsTheyNeed)
{
    ASSERT_EQ(Define(), 0);
    MainRec first = MakeMain("first", true);
    CompRec firstC = MakeComp("first");
    std::string nsu;
    ASSERT_EQ(Insert(first, &firstC, &nsu), 0);  // opens the day files
    nv_sys.fstat = CountingFstat;
    nv_sys.pread = CountingPread;
    nv_sys.pwrite = CountingPwrite;
    nv_sys.fdatasync = CountingSync;
    nv_sys.fcntl = CountingFcntl;
    struct Counts {
        int fstats, preads, pwrites, syncs, locks;
        bool operator==(const Counts&) const = default;
    };
    const auto counted = [](const std::function<int()>& operation, int* rc) {
        g_fstats = g_preads = g_pwrites = g_syncs = g_locks = 0;
        *rc = operation();
        return Counts{g_fstats, g_preads, g_pwrites, g_syncs, g_locks};
    };
    MainRec m = MakeMain("second", true);
    CompRec mc = MakeComp("second");
    MainRec r;
    CompRec rc2;
    int rc = -1;
    const Counts insert = counted([&] { return Insert(m, &mc, &nsu); }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(insert, (Counts{2, 0, 2, 2, 2}));
    const Counts read = counted([&] { return ReadTerminalLog(kCompany, r.b, rc2.b, nsu.c_str(), nullptr); }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read, (Counts{0, 2, 0, 0, 2}));
    std::memcpy(m.b + 46, "rewritten", 9);
    const Counts rewrite =
        counted([&] { return WriteTerminalLog(kCompany, m.b, mc.b, nsu.c_str(), nullptr); }, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(rewrite, (Counts{0, 0, 2, 2, 2}));
    // A read past the end finds out from the short read alone.
    const Counts missing = counted([&] { return ReadTerminalLog(kCompany, r.b, rc2.b, "050007", nullptr); }, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(missing, (Counts{0, 1, 0, 0, 2}));
    nv_sys.fstat = fstat;
    nv_sys.pread = pread;
    nv_sys.pwrite = pwrite;
    nv_sys.fdatasync = fdatasync;
    nv_sys.fcntl = SysFcntl;
    ASSERT_EQ(ReadTerminalLog(kCompany, r.b, rc2.b, nsu.c_str(), nullptr), 0);
    EXPECT_EQ(std::memcmp(r.b, m.b, kMainSize), 0);
}

// A permission failure (NV_EPERM, which is also 1) never comes back as 1, "not found": the read
// of a record that is there gives NV_EACCES when the file refuses the read or the lock.
int PermissionDenied(int fd, int cmd, void* arg)
{
    if (cmd == F_OFD_SETLK) {
        errno = EPERM;
        return -1;
    }
    return fcntl(fd, cmd, arg);
}
ssize_t PermissionDeniedRead(int, void*, size_t, off_t)
{
    errno = EPERM;
    return -1;
}

TEST_F(TxLogTest, APermissionFailureIsNotTakenForAMissingRecord)
{
    ASSERT_EQ(Define(), 0);
    MainRec m = MakeMain("there", true);
    CompRec mc = MakeComp("there");
    std::string nsu;
    ASSERT_EQ(Insert(m, &mc, &nsu), 0);
    MainRec r;
    CompRec rc2;
    nv_sys.fcntl = PermissionDenied;
    EXPECT_EQ(ReadTerminalLog(kCompany, r.b, rc2.b, nsu.c_str(), nullptr), NV_EACCES);
    EXPECT_EQ(WriteTerminalLog(kCompany, m.b, mc.b, nsu.c_str(), nullptr), NV_EACCES);
    nv_sys.fcntl = SysFcntl;
    nv_sys.pread = PermissionDeniedRead;
    EXPECT_EQ(ReadTerminalLog(kCompany, r.b, rc2.b, nsu.c_str(), nullptr), NV_EACCES);
    nv_sys.pread = pread;
    // The record itself was there all along; a number past the end is still "not found".
    EXPECT_EQ(ReadTerminalLog(kCompany, r.b, rc2.b, nsu.c_str(), nullptr), 0);
    EXPECT_EQ(ReadTerminalLog(kCompany, r.b, rc2.b, "050009", nullptr), 1);
}

// Creating a day file fails the first time with the given error (every later call goes through).
int g_createError = 0;
int g_createCalls = 0;
int (*g_realOpen)(const char*, int, mode_t) = nullptr;
int FailingFirstCreate(const char* path, int flags, mode_t mode)
{
    if ((flags & O_CREAT) && (flags & O_EXCL) && std::strstr(path, "/LOG_") && g_createCalls++ == 0) {
        errno = g_createError;
        return -1;
    }
    return g_realOpen(path, flags, mode);
}

TEST_F(TxLogFaultTest, ADayFileThatCannotBeCreatedForNowIsTriedAgain)
{
    ASSERT_EQ(Define(), 0);
    const struct {
        int error;
        int rc;          // of the insertion
        int creates;     // create calls made
    } cases[] = {
        {EMFILE, 0, 2},               // no descriptor for now: a second round creates it
        {ENOSPC, 0, 2},
        {EACCES, -NV_EACCES, 1},      // a right that is missing stays missing: refused at once
    };
    const char* days[] = {"0301", "0302", "0303"};
    g_realOpen = nv_sys.open;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        g_createError = cases[i].error;
        g_createCalls = 0;
        nv_sys.open = FailingFirstCreate;
        MainRec m = MakeMain("retry", true);
        CompRec c = MakeComp("retry");
        const int rc = Insert(m, &c, nullptr, kCompany, days[i]);
        nv_sys.open = g_realOpen;
        EXPECT_EQ(rc, cases[i].rc) << cases[i].error;
        EXPECT_EQ(g_createCalls, cases[i].creates) << cases[i].error;
        const std::string main = std::string("log/LOG_") + days[i] + ".dat";
        EXPECT_EQ(SizeOf(main), cases[i].rc == 0 ? 2 * kMainSize : -1) << cases[i].error;
    }
}

TEST_F(TxLogFaultTest, NoKeyMaterialNoWrite)
{
    ResetTransactionLogForTest();  // forget the constants; the installation has no key file
    ASSERT_EQ(Define(), 0);
    MainRec m = MakeMain("nokeys", false);
    EXPECT_EQ(Insert(m, nullptr), NV_ENOENT);
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), kMainSize);  // header only
}

// A lock on byte 0 held through another descriptor (another process, or another open file of
// this one) keeps the insertion waiting; it gives up after 300 tries with the lock error.
int g_sleeps = 0;
int CountingSleep(const struct timespec*, struct timespec*)
{
    ++g_sleeps;
    return 0;
}

TEST_F(TxLogTest, InsertionWaitsForTheLockOfAnotherDescriptor)
{
    ASSERT_EQ(Define(), 0);
    MainRec m = MakeMain("locked", false);
    ASSERT_EQ(Insert(m, nullptr), 0);
    NV_FILE* other = nullptr;
    ASSERT_EQ(NV_FileOpen(&other, "log/LOG_0305.dat", NV_FILE_READWRITE | NV_FILE_OPEN_EXISTING, nullptr), 0);
    ASSERT_EQ(NV_FileLock(&other, 0, 1), 0);
    g_sleeps = 0;
    nv_sys.nanosleep = CountingSleep;
    EXPECT_EQ(Insert(m, nullptr), NV_EACCES);
    EXPECT_EQ(g_sleeps, 300);
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), 2 * kMainSize);
    ASSERT_EQ(NV_FileUnlock(&other, 0, 1), 0);
    std::string nsu;
    EXPECT_EQ(Insert(m, nullptr, &nsu), 0);
    EXPECT_EQ(nsu, "050002");
    NV_FileClose(&other);
}

TEST_F(TxLogTest, SequentialReadsWaitForTheLockOfAnotherDescriptor)
{
    ASSERT_EQ(Define(), 0);
    MainRec m = MakeMain("locked", true);
    CompRec c = MakeComp("locked");
    ASSERT_EQ(Insert(m, &c), 0);
    LogSequentialHandle* h = nullptr;
    ASSERT_EQ(IniciaProcessamentoSequencialLog(&h, kCompany, nullptr, "0305", 0), 0);
    NV_FILE* other = nullptr;
    ASSERT_EQ(NV_FileOpen(&other, "log/LOG_0305.dat", NV_FILE_READWRITE | NV_FILE_OPEN_EXISTING, nullptr), 0);
    ASSERT_EQ(NV_FileLock(&other, 0, 1), 0);
    g_sleeps = 0;
    nv_sys.nanosleep = CountingSleep;
    MainRec r;
    CompRec rc;
    EXPECT_EQ(LeRegistroSequencialLog(h, r.b, rc.b), 1);
    EXPECT_EQ(g_sleeps, 300);
    ASSERT_EQ(NV_FileUnlock(&other, 0, 1), 0);
    NV_FileClose(&other);
    // Once the other descriptor lets go, the walk reads whole records again.
    LogSequentialHandle* again = nullptr;
    ASSERT_EQ(IniciaProcessamentoSequencialLog(&again, kCompany, nullptr, "0305", 0), 0);
    EXPECT_EQ(LeRegistroSequencialLog(again, r.b, rc.b), 0);
    EXPECT_EQ(std::memcmp(r.b + 46, m.b + 46, 18), 0);
    EXPECT_EQ(std::memcmp(rc.b + 20, c.b + 20, 20), 0);
    FinalizaProcessamentoSequencialLog(&again);
    FinalizaProcessamentoSequencialLog(&h);
}

// One process rewrites a record and its complement, alternating two versions, while this one
// walks the day file: every record read has the complement of its own version. The writer goes
// on until the walker has read enough, so the two always overlap however the machine schedules
// them.
TEST_F(TxLogTest, AWalkNeverReadsARecordAnotherProcessIsWriting)
{
    ASSERT_EQ(Define(), 0);
    MainRec first = MakeMain("vA", true);
    CompRec firstComp = MakeComp("vA");
    std::string nsu;
    ASSERT_EQ(Insert(first, &firstComp, &nsu), 0);
    int go[2], stop[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(stop), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(go[0]);
        close(stop[1]);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        ResetTransactionLogForTest();
        SetTransactionLogScramblers(constants_);
        SetTransactionLogMessageWriter(CaptureMessage);
        int ok = Define() == 0;
        MainRec upd;
        ok = ok && ReadTerminalLog(kCompany, upd.b, nullptr, nsu.c_str(), nullptr) == 0;  // keeps the link
        (void)!write(go[1], "x", 1);
        // Until the walker closes its end (or is gone).
        char byte;
        for (int i = 0; ok && read(stop[0], &byte, 1) < 0 && errno == EAGAIN; ++i) {
            const std::string tag = i % 2 ? "vA" : "vB";
            std::memcpy(upd.b + 46, tag.data(), 2);
            CompRec comp = MakeComp(tag);
            // The walker may hold the log's lock through every retry of a write: that write is
            // only late, the next one tries again.
            const int rc = WriteTerminalLog(kCompany, upd.b, comp.b, nsu.c_str(), nullptr);
            ok = rc == 0 || rc == NV_EACCES;
        }
        _exit(ok ? 0 : 1);
    }
    close(go[1]);
    close(stop[0]);
    char c;
    const bool started = read(go[0], &c, 1) == 1;
    close(go[0]);
    constexpr int kReads = 100;
    int reads = 0, torn = 0, status = 0, walks = 0, failed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (started && reads < kReads && std::chrono::steady_clock::now() < end &&
           waitpid(pid, &status, WNOHANG) == 0) {
        LogSequentialHandle* h = nullptr;
        ++walks;
        // The writer may hold the lock through every retry of the walk's start: that walk is only
        // late, the next one tries again.
        const int begun = IniciaProcessamentoSequencialLog(&h, kCompany, nullptr, "0305", 0);
        if (begun != 0) {
            if (begun != NV_EACCES && begun != -NV_EACCES) ++failed;
            continue;
        }
        MainRec r;
        CompRec rc;
        if (LeRegistroSequencialLog(h, r.b, rc.b) == 0) {
            ++reads;
            if (std::memcmp(r.b + 46, rc.b + 20, 2) != 0) ++torn;
        }
        FinalizaProcessamentoSequencialLog(&h);
    }
    // The writer stops once its end of the pipe is closed.
    close(stop[1]);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(started);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
    EXPECT_EQ(failed, 0) << "of " << walks << " walks";
    EXPECT_EQ(reads, kReads);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST_F(TxLogTest, TwoProcessesNeverShareAnNsu)
{
    WriteConfig("config/conflog.ini", "");
    constexpr int kPerChild = 150;
    pid_t children[2];
    for (int child = 0; child < 2; ++child) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each process has its own library state and its own open files.
            ResetTransactionLogForTest();
            SetTransactionLogScramblers(constants_);
            SetTransactionLogMessageWriter(CaptureMessage);
            int ok = Define() == 0;
            std::string nsus;
            for (int i = 0; ok && i < kPerChild; ++i) {
                MainRec m = MakeMain("p" + std::to_string(child) + "-" + std::to_string(i), true);
                CompRec c = MakeComp("c" + std::to_string(child) + "-" + std::to_string(i));
                std::string nsu;
                ok = Insert(m, &c, &nsu) == 0;
                nsus += nsu + "\n";
            }
            fwtest::WriteFile("nsus." + std::to_string(child), nsus);
            _exit(ok ? 0 : 1);
        }
        children[child] = pid;
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> all;
    for (int child = 0; child < 2; ++child) {
        std::string text = fwtest::ReadFile("nsus." + std::to_string(child));
        size_t lines = 0;
        for (size_t p = 0, q; (q = text.find('\n', p)) != std::string::npos; p = q + 1, ++lines)
            all.insert(text.substr(p, q - p));
        EXPECT_EQ(lines, size_t(kPerChild));
    }
    EXPECT_EQ(all.size(), size_t(2 * kPerChild));
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), (2 * kPerChild + 1) * int64_t(kMainSize));
    EXPECT_EQ(SizeOf("log/EXT_0305.005"), (2 * kPerChild + 1) * int64_t(kComplementSize));
    // Every record holds the complement it links to (same child and sequence).
    ASSERT_EQ(Define(), 0);
    for (const std::string& nsu : all) {
        MainRec r;
        CompRec c;
        ASSERT_EQ(ReadTerminalLog(kCompany, r.b, c.b, nsu.c_str(), nullptr), 0) << nsu;
        std::string tag(reinterpret_cast<char*>(r.b + 46), 18);
        std::string ctag(reinterpret_cast<char*>(c.b + 20), 20);
        tag = tag.substr(1, tag.find(' ') - 1);
        ctag = ctag.substr(1, ctag.find('.') - 1);
        EXPECT_EQ(tag, ctag) << nsu;
    }
}

}  // namespace
