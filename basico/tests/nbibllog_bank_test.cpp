// Tests of what the bank module's program uses of the transaction-log library beyond the other
// programs: the definition record, the library traits (lower-case base 36, compare bits 1 and 2,
// byte-wise establishment codes), the base-36 and date helpers, the key-area scrambling, the
// positioned search, sequential processing, the whole-log scans, and the rewrite and lookup
// guards (no write past a walked file, no directory made by a lookup).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <cstring>
#include <string>
#include <vector>

#include "framework_test_support.h"
#include "nbibllog.h"
#include "nv_inifile.h"
#include "nv_syscall.h"
#include "nv_test_support.h"

namespace {

// Bytes 20 to 39 hold the card, 40 to 43 the link, 44 the flag and 46 to 53 the tag, so bytes 54
// to 63 stay blank. The tests change bytes 60 and 61 to tell a rewritten record from the inserted
// one without touching a field the library or the helpers read.
constexpr int kMainSize = 64;
constexpr int kComplementSize = 48;
constexpr int kLinkOffset = 40;
constexpr int kCardOffset = 20;
constexpr int kFlagOffset = 44;
constexpr int kTagOffset = 46;
constexpr int kTimeOffset = 8;  // "hhmmss" of the scan tests
constexpr int kCodeOffset = 15;
const char kCard[] = "4111111111111111    ";
const char kCompany[] = "EMPRESA1";

// The record filter given to the library. It reads the flag byte that MakeMain sets to 'C' or 'N',
// so an all-zero record counts as having no complement.
int HasComplement(const void* main)
{
    return static_cast<const uint8_t*>(main)[kFlagOffset] == 'C';
}

struct MainRec {
    uint8_t b[kMainSize];
    // Returns all eight bytes with their blank padding and no terminator search, which is why
    // expected tags are written as "rec3    ".
    std::string Tag() const { return std::string(reinterpret_cast<const char*>(b + kTagOffset), 8); }
};
struct CompRec {
    uint8_t b[kComplementSize];
};

// A main record tagged with 8 characters; time "hhmmss" and code byte for the scans.
MainRec MakeMain(const std::string& tag, bool withComplement = false, const char* hhmmss = "      ", char code = ' ')
{
    // The blanks go in first and the fields over them, so any byte without a field compares as a
    // blank later on.
    MainRec r;
    std::memset(r.b, ' ', sizeof r.b);
    // Copies the 16 digits and 4 blanks but not the terminator, which would otherwise land on the
    // first byte of the link at 40.
    std::memcpy(r.b + kCardOffset, kCard, 20);
    std::memcpy(r.b + kTimeOffset, hhmmss, 6);
    r.b[kCodeOffset] = uint8_t(code);
    r.b[kFlagOffset] = withComplement ? 'C' : 'N';
    // Pads short tags and cuts long ones: "one" becomes "one" with five blanks, and "0305094500"
    // becomes "03050945", the form the time-window test expects.
    std::string t = (tag + "        ").substr(0, 8);
    std::memcpy(r.b + kTagOffset, t.data(), 8);
    return r;
}

// The tag starts at byte 20 and is cut at 20 characters, so it ends at byte 40 at the latest,
// inside the 48 bytes. The dots around it make a shifted or short copy show in a memcmp.
CompRec MakeComp(const std::string& tag)
{
    CompRec c;
    std::memset(c.b, '.', sizeof c.b);
    std::memcpy(c.b + 20, tag.data(), std::min<size_t>(tag.size(), 20));
    return c;
}

std::vector<std::string> g_messages;
std::vector<std::string> g_messageSources;
// Stands in for the library's message writer. A null file name is stored as an empty string, so
// texts and sources keep the same index.
void CaptureMessage(const char*, const char*, const char* file, int, const char* text)
{
    g_messages.push_back(text);
    g_messageSources.push_back(file ? file : "");
}
bool HasMessage(const std::string& text)
{
    for (const auto& m : g_messages)
        if (m == text) return true;
    return false;
}

// What a scan handed to its callback: "MMDD:tag".
std::vector<std::string> g_seen;
// What ScanCallback returns for a record; null means 0, which lets the scan go on. It is a plain
// function pointer, so the lambdas put here cannot capture, and the buffers they change have to be
// static.
int (*g_answer)(const MainRec&) = nullptr;
// Notes the record before asking g_answer, so g_seen holds the tag as it was read, whatever the
// answer then does to the buffer.
int ScanCallback(void* main, void*, const char* mmdd)
{
    const MainRec* r = static_cast<const MainRec*>(main);
    g_seen.push_back(std::string(mmdd) + ":" + r->Tag());
    return g_answer ? g_answer(*r) : 0;
}

// A valid definition that the tests change field by field. Fields not set here are zero: flags
// control 0 leaves the log kind to the settings, and there is no complement key area and no mirror
// area.
TransactionLogDefinitionRecord MakeRecord(bool withComplement)
{
    TransactionLogDefinitionRecord r = {};
    r.mainExtension = "dat";
    r.mainRecordSize = kMainSize;
    // Extension, size, link and filter go together: the refusal tests show that a complement
    // without its filter is not accepted.
    if (withComplement) {
        r.complementExtension = "005";
        r.complementRecordSize = kComplementSize;
        r.linkOffset = kLinkOffset;
        r.recordFilter = HasComplement;
    }
    r.moduleId = 5;
    r.mainKeyOffset = kCardOffset;
    r.mainKeyLength = 20;
    return r;
}

// Gives the tests a fresh library under the bank traits, a frozen clock and captured messages.
// Define has to come before the inserts and reads; tests that need an undefined log leave it out.
class BankLogTest : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        // The reset has to come before the traits are set: it puts the default traits back, and a
        // library that already has a log or index entries refuses new ones.
        ResetTransactionLogForTest();
        NV_InifileCacheClear();
        ASSERT_EQ(SetTransactionLogLibraryTraits(TransactionLogLibraryTraitsBank()), 0);
        // Key material for the scrambling of the key areas. A reset drops it, so a test that
        // resets and then works with key areas has to set it again.
        SetTransactionLogScramblers(constants_);
        g_messages.clear();
        g_messageSources.clear();
        g_seen.clear();
        g_answer = nullptr;
        SetTransactionLogMessageWriter(CaptureMessage);
        // 5 March 2024, 10:00. From this come the day "0305" in file names and NSUs such as
        // "050001": two digits of the day, then a four-digit record number.
        UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0));
    }
    void TearDown() override
    {
        // The library lets go of its state before the base class ends the install tree, the
        // reverse of the order in SetUp.
        ResetTransactionLogForTest();
        NV_InifileCacheClear();
        fwtest::InstallTree::TearDown();
    }

    // Writes the settings and defines the log from them. The ini cache is emptied in between, or a
    // second Define in one test could still see the settings of the first.
    int Define(const std::string& conflog = "", bool withComplement = true)
    {
        WriteConfig("config/conflog.ini", conflog);
        NV_InifileCacheClear();
        TransactionLogDefinitionRecord r = MakeRecord(withComplement);
        return DefineEstruturaLogTarvo(&r, sizeof r, error_);
    }

    // Inserts a record and returns its NSU. A null mmdd means the clock's day. The failure check
    // is an EXPECT because gtest's ASSERT macros need a function that returns void.
    std::string Insert(MainRec& main, CompRec* comp = nullptr, const char* company = kCompany,
                       const char* mmdd = nullptr)
    {
        char nsu[7] = "";
        // The field list is pairs of a field code and its buffer, ended by 0. The NSU text takes
        // six digits and the terminator, hence the seven bytes.
        int rc = InsertTerminalLog(company, main.b, comp ? comp->b : nullptr, mmdd, kLogFieldNsuText, nsu, 0);
        EXPECT_EQ(rc, 0);
        return nsu;
    }

    // Gives -1 for a file that does not exist, so a missing file cannot be taken for an empty one.
    static int64_t SizeOf(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
    }

    char error_[kLogErrorTextSize] = "";
};

// ---- definition record --------------------------------------------------------------------------

TEST_F(BankLogTest, DefinitionRecordOfTheWrongSizeIsRefusedWithItsMessage)
{
    WriteConfig("config/conflog.ini", "");
    TransactionLogDefinitionRecord r = MakeRecord(true);
    EXPECT_EQ(DefineEstruturaLogTarvo(&r, 52, error_), 1);
    char expected[96];
    std::snprintf(expected, sizeof expected, "TamEstruturaLog invalido. Esperado %u, encontrado 52",
                  unsigned(sizeof(TransactionLogDefinitionRecord)));
    EXPECT_STREQ(error_, expected);
    // Both pointers null: the refusal must work without a buffer for its text.
    EXPECT_EQ(DefineEstruturaLogTarvo(nullptr, sizeof r, nullptr), 1);
    // A main record size of 0 is how the tests recognise a log that is still undefined.
    EXPECT_EQ(GetTransactionLogDefinition()->mainRecordSize, 0);
    // The size is checked before anything else: a right size then defines the log.
    EXPECT_EQ(DefineEstruturaLogTarvo(&r, sizeof r, error_), 0);
    // A successful definition also clears the text left by the refusal before it.
    EXPECT_STREQ(error_, "");
}

TEST_F(BankLogTest, DefinitionRecordCarriesFlagsControlKeyAreasAndLeadingMirrorArea)
{
    WriteConfig("config/conflog.ini", "[Log]\nTipoLog=1\n");
    TransactionLogDefinitionRecord r = MakeRecord(true);
    // Kind 4 comes from the record's flags and wins over TipoLog=1 in the settings.
    r.flagsControl = 3;  // per company and network, whatever the settings say
    // Bytes 20 to 54 would still fit in the 64-byte record, so the cut to 20 checked below is a
    // limit on the key area itself, not on the record.
    r.mainKeyLength = 35;
    r.complementKeyOffset = 4;
    r.complementKeyLength = 19;
    // Asks for 100 leading bytes of a 48-byte complement. The request is shortened instead of
    // refused and becomes one area at offset 0 with length 48.
    r.mirrorLeadingLength = 100;  // cut to the complement
    ASSERT_EQ(DefineEstruturaLogTarvo(&r, sizeof r, error_), 0);
    const TransactionLogDefinition* d = GetTransactionLogDefinition();
    EXPECT_EQ(d->kind, 4);
    EXPECT_EQ(d->kindFlags, uint32_t(kLogPerCompany | kLogPerNetwork));
    EXPECT_EQ(d->mainProtected.length, 20);
    EXPECT_EQ(d->complementProtected.length, 19);
    ASSERT_EQ(d->mirrorAreaCount, 1);
    EXPECT_EQ(d->mirrorAreas[0].offset, 0);
    EXPECT_EQ(d->mirrorAreas[0].length, kComplementSize);
}

// Each case breaks one field of an otherwise valid record, so the refusal can come from that field
// alone.
TEST_F(BankLogTest, DefinitionRecordRefusals)
{
    struct Case {
        const char* what;
        void (*change)(TransactionLogDefinitionRecord&);
        const char* error;
    } cases[] = {
        {"flags control of 32 or more", [](TransactionLogDefinitionRecord& r) { r.flagsControl = 40; },
         "FlagsControle invalido. Encontrado 00000028"},
        {"main extension of 4", [](TransactionLogDefinitionRecord& r) { r.mainExtension = "data"; }, ""},
        {"link past the main record", [](TransactionLogDefinitionRecord& r) { r.linkOffset = kMainSize - 3; }, ""},
        {"complement without filter", [](TransactionLogDefinitionRecord& r) { r.recordFilter = nullptr; }, ""},
        {"key area outside the record", [](TransactionLogDefinitionRecord& r) { r.mainKeyOffset = kMainSize - 4; },
         ""},
    };
    WriteConfig("config/conflog.ini", "");
    for (const Case& c : cases) {
        // Starts from an undefined log, so the size of 0 checked at the end of the loop shows that
        // this case stored nothing.
        ResetTransactionLogForTest();
        TransactionLogDefinitionRecord r = MakeRecord(true);
        c.change(r);
        EXPECT_EQ(DefineEstruturaLogTarvo(&r, sizeof r, error_), 1) << c.what;
        EXPECT_STREQ(error_, c.error) << c.what;
        EXPECT_EQ(GetTransactionLogDefinition()->mainRecordSize, 0) << c.what;
    }
}

TEST_F(BankLogTest, DefineTransactionLogFollowsThe500kSwitch)
{
    WriteConfig("config/conflog.ini", "[Log]\nTipoLog=1\n");
    // The switch has to be set before the log is defined, since the definition takes it in. With
    // it on, the kind is 4 although the settings ask for 1.
    SetLogMode500k(1);
    ASSERT_EQ(DefineTransactionLog("dat", kMainSize, "005", kComplementSize, kLinkOffset, HasComplement, 5,
                                   kCardOffset, 20, 0, 0),
              0);
    EXPECT_EQ(GetTransactionLogDefinition()->kind, 4);  // flags control 7
    EXPECT_EQ(GetTransactionLogDefinition()->mode500k, 1);

    // Starts over for the basic form. The reset also brings back the default traits, so this
    // second half no longer runs under the bank's.
    ResetTransactionLogForTest();
    NV_InifileCacheClear();
    ASSERT_EQ(DefineTransactionLogBasic("dat", kMainSize, nullptr, 0, 0, nullptr, 5), 0);
    EXPECT_EQ(GetTransactionLogDefinition()->kind, 1);  // flags control 0: the settings' kind
    EXPECT_EQ(GetTransactionLogDefinition()->mainProtected.length, 0);
    EXPECT_EQ(GetTransactionLogDefinition()->mirrorAreaCount, 0);
}

// The traits decide how establishment codes compare and how base-36 text is written, so changing
// them under stored data would make old entries unreachable. Hence the setter returns 1 once a log
// or an index entry exists.
TEST_F(BankLogTest, TraitsAreChosenBeforeTheLogAndTheIndexTakeAnything)
{
    EXPECT_EQ(GetTransactionLogLibraryTraits(), TransactionLogLibraryTraitsBank());
    ASSERT_EQ(Define(), 0);
    EXPECT_EQ(SetTransactionLogLibraryTraits(nullptr), 1);
    ResetTransactionLogForTest();
    EXPECT_EQ(GetTransactionLogLibraryTraits(), TransactionLogLibraryTraitsDefault());
    // No log is defined after the reset, so the refusal that follows can come only from this index
    // entry.
    InsereEmpresaEstab("EMPRESA1", "123");
    EXPECT_EQ(SetTransactionLogLibraryTraits(TransactionLogLibraryTraitsBank()), 1);
}

// ---- helpers ----------------------------------------------------------------------------------

TEST_F(BankLogTest, Base36FormsOfTheNsu)
{
    // The six digits are read as one number. 50001 is 1*46656 + 2*1296 + 20*36 + 33, which gives
    // the digits 1, 2, k and x. 999999 gives 21, 15, 21 and 27, that is "lflr".
    struct Case {
        const char* nsu;
        const char* bank;
        const char* other;
    } cases[] = {
        {"050001", "12kx", "12KX"}, {"999999", "lflr", "LFLR"}, {"000000", "0000", "0000"},
        {"000035", "000z", "000Z"}, {"12ab34", "0000", "0000"},
    };
    for (const Case& c : cases) {
        char out[5] = "####";
        // Text that is not six digits gives "0000" with no error result, so a caller cannot tell
        // it from NSU zero.
        NsuToBase36(out, c.nsu);
        EXPECT_EQ(std::string(out, 4), c.bank) << c.nsu;
        EXPECT_EQ(out[4], '\0');  // four characters written, nothing after them
        // The malformed NSU cannot make the round trip: its "0000" would come back as "000000".
        if (std::strcmp(c.nsu, "12ab34") == 0) continue;
        char back[8] = "#######";
        EXPECT_EQ(Base36ToNsu(back, c.bank), 0);
        EXPECT_EQ(std::string(back, 6), c.nsu);
        // Reading takes either case whatever the traits; only writing follows them.
        EXPECT_EQ(Base36ToNsu(back, c.other), 0) << "either case";
        EXPECT_EQ(std::string(back, 6), c.nsu);
        // Six digits are written and no terminator, so a caller that wants a C string has to add
        // its own.
        EXPECT_EQ(back[6], '#');
    }
    char back[7] = "";
    EXPECT_EQ(Base36ToNsu(back, "zzzz"), 1);  // 1679615 has seven digits
    // A failed conversion still fills the buffer, with six zeros.
    EXPECT_EQ(std::string(back, 6), "000000");
    EXPECT_EQ(Base36ToNsu(back, "1-2x"), 1);
    EXPECT_EQ(Base36ToNsu(back, nullptr), 1);

    ResetTransactionLogForTest();  // the other programs' traits
    // Four bytes are enough, because the function writes no terminator.
    char out[4];
    NsuToBase36(out, "050001");
    EXPECT_EQ(std::string(out, 4), "12KX");
}

// The cases cross months, years and leap days in both directions. "150124" plus 45 gives day 60,
// less January's 31 is 29 February 2024. "281299" plus 5 gives day 33, less 31 is 2 January, and
// the year wraps from 99 to 00.
TEST_F(BankLogTest, AddDaysToDdmmyyGoesMonthByMonth)
{
    struct Case {
        const char* date;
        int days;
        const char* expected;
    } cases[] = {
        {"280224", 1, "290224"}, {"280223", 1, "010323"}, {"311224", 1, "010125"}, {"150124", 45, "290224"},
        {"010324", -1, "290224"}, {"010125", -1, "311224"}, {"281299", 5, "020100"}, {"050324", 0, "050324"},
        {"010100", 366, "010101"},
    };
    for (const Case& c : cases) {
        char out[7] = "";
        EXPECT_EQ(AddDaysToDdmmyy(c.date, c.days, out), 0) << c.date << " " << c.days;
        EXPECT_STREQ(out, c.expected) << c.date << " " << c.days;
    }
    // Day 32, month 13, 30 February, a letter and a short text. On refusal the output is emptied,
    // so the "x" put there first must be gone.
    for (const char* bad : {"320124", "001324", "300223", "12a456", "1234"}) {
        char out[7] = "x";
        EXPECT_EQ(AddDaysToDdmmyy(bad, 1, out), 1) << bad;
        EXPECT_STREQ(out, "") << bad;
    }
}

// The key-area scramble as the log files hold it, written out step by step: pair swaps stepped by
// the middle byte mod 3, the first digit as a letter, then the chained substitution.
std::string ReferenceScramble(const std::string& in, uint8_t x, uint8_t a)
{
    std::string s = in;
    const size_t n = s.size();
    // Only text that begins with a digit is scrambled. The result begins with a letter, so the
    // leading byte also tells the two forms apart.
    if (n == 0 || s[0] < '0' || s[0] > '9') return s;
    // Index of the middle byte. The swaps exchange positions below m with positions above it, so
    // this byte keeps its place and the inverse can work out the same step from it.
    const size_t m = (n - 1) / 2;
    const size_t step = uint8_t(s[m]) % 3 + 1;
    // For the 20-byte card, m is 9 and its byte '1' is 49; 49 % 3 + 1 gives step 2. The swapped
    // pairs are 1 and 19, 3 and 17, 5 and 15, 7 and 13. Texts of up to four bytes have m of 0 or 1
    // and no swaps.
    for (size_t k = 1; k < m; k += step)
        if (n - k != m) std::swap(s[k], s[n - k]);
    const uint8_t d = uint8_t(s[0]) & 0x0F;
    // A leading '4' becomes 'e'; the ten digits map to 'a' to 'j'. The digit can be read back from
    // the letter, and the inverse needs it first because it takes part in the substitution of each
    // later byte.
    s[0] = char('a' + d);
    // The chain starts with the digit itself, so d ^ prev is 0 for byte 1. From then on each byte
    // depends on the scrambled one before it, and equal digits give different bytes according to
    // their place.
    uint8_t prev = d;
    for (size_t i = 1; i < n; ++i) {
        // The casts keep each step within a byte: the addition has to wrap at 256 before the
        // exclusive or, or the result would differ from the stored form.
        prev = uint8_t((uint8_t(uint8_t(s[i]) + 1 + (d ^ prev)) ^ x) + a);
        s[i] = char(prev);
    }
    return s;
}

TEST_F(BankLogTest, KeyAreaScrambleIsTheStoredFormAndItsInverse)
{
    // The reference swaps with a fixed modulus of 3, so the library has to be given the same one.
    constants_.digitPermuteModulus = 3;
    SetTransactionLogScramblers(constants_);
    // The texts cover a card with trailing blanks, lengths 1 to 3 where no pair is swapped, an odd
    // and an even longer length, a text that begins with a letter and an empty one. The last two
    // must pass through both calls unchanged.
    for (const std::string& text :
         {std::string("4111111111111111    "), std::string("5"), std::string("12"), std::string("123"),
          std::string("9876543210123456789"), std::string("0000000000000000000099"), std::string("A1234567"),
          std::string("")}) {
        std::string area = text;
        ASSERT_EQ(ScrambleLogKeyArea(area.data(), area.size()), 0);
        EXPECT_EQ(area, ReferenceScramble(text, constants_.digitXor, constants_.digitAdd)) << text;
        if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
            EXPECT_NE(area, text);
        }
        ASSERT_EQ(UnscrambleLogKeyArea(area.data(), area.size()), 0);
        EXPECT_EQ(area, text);
    }
    // Without key material nothing is changed and the error is told.
    ResetTransactionLogForTest();
    std::string area = "4111";
    // The failure is told by the result alone, so a caller that ignores it would store the area in
    // clear.
    EXPECT_NE(ScrambleLogKeyArea(area.data(), area.size()), 0);
    EXPECT_EQ(area, "4111");
}

// ---- writes and reads under the bank traits ---------------------------------------------------------

TEST_F(BankLogTest, StampAndCompareFollowTheBankTraits)
{
    // The setting turns on the comparison of a stored record with the caller's buffers. The number
    // in the message adds 1 for a different main record and 2 for a different complement, so 3
    // means both.
    ASSERT_EQ(Define("[Geral]\nComparaRegistroGravado=1\n"), 0);
    MainRec m = MakeMain("cmp", true);
    CompRec c = MakeComp("cmp");
    char nsu[7] = "", b36[5] = "";
    ASSERT_EQ(InsertTerminalLog(kCompany, m.b, c.b, nullptr, kLogFieldNsuText, nsu, kLogFieldNsuBase36Text, b36, 0),
              0);
    EXPECT_STREQ(b36, "12kx");
    CompRec otherC = c;
    // Flips one bit past the tag, which for "cmp" takes bytes 20 to 22, so the difference is in
    // filler only and the whole complement must be compared.
    otherC.b[30] ^= 1;
    // The last argument is the letter that opens the message: 'I' here, 'G' in the checks below.
    EXPECT_EQ(ComparaGravacao(kCompany, m.b, otherC.b, nsu, "0305", 'I'), kLogErrCompareDiffers);
    EXPECT_TRUE(HasMessage("I: 2/memcmp"));
    MainRec other = m;
    other.b[60] ^= 1;
    EXPECT_EQ(ComparaGravacao(kCompany, other.b, c.b, nsu, "0305", 'G'), kLogErrCompareDiffers);
    EXPECT_TRUE(HasMessage("G: 1/memcmp"));
    EXPECT_EQ(ComparaGravacao(kCompany, other.b, otherC.b, nsu, "0305", 'G'), kLogErrCompareDiffers);
    EXPECT_TRUE(HasMessage("G: 3/memcmp"));
}

TEST_F(BankLogTest, TerminalLogsByInsertTerminalLogExAndReadTerminalLogOfTerminal)
{
    ASSERT_EQ(Define("[Log]\nTipoLog=5\n"), 0);
    MainRec m = MakeMain("term", true);
    CompRec c = MakeComp("term");
    char nsu[7] = "";
    ASSERT_EQ(InsertTerminalLogEx(kCompany, "TERM0001", m.b, c.b, nullptr, kLogFieldNsuText, nsu, 0), 0);
    // 128 bytes after one insert with a complement: two main-record sizes, although the main
    // record and its complement together are 64 + 48 = 112.
    EXPECT_EQ(SizeOf("log/empresas/EMPRESA1/TERM0001/LOG_0305.005"), 2 * kMainSize);
    MainRec r;
    CompRec rc;
    EXPECT_EQ(ReadTerminalLogOfTerminal(kCompany, "TERM0001", r.b, rc.b, nsu, "0305"), 0);
    EXPECT_EQ(std::memcmp(r.b, m.b, kMainSize), 0);
    EXPECT_EQ(std::memcmp(rc.b, c.b, kComplementSize), 0);
    // The terminal is part of the path in this kind of log, so a call without one has its own
    // error.
    EXPECT_EQ(ReadTerminalLogOfTerminal(kCompany, nullptr, r.b, rc.b, nsu, "0305"), kLogErrNoTerminal);
    // A terminal name that would climb out of the company's directory is refused before it becomes
    // part of a path.
    EXPECT_EQ(InsertTerminalLogEx(kCompany, "../TERM1", m.b, nullptr, nullptr, 0), -NV_EINVAL);
    // A lookup of a terminal that has no log makes no directory.
    EXPECT_EQ(ReadTerminalLogOfTerminal(kCompany, "TERM0002", r.b, nullptr, nsu, "0305"), -NV_ENOENT);
    EXPECT_FALSE(fwtest::Exists("log/empresas/EMPRESA1/TERM0002"));
}

TEST_F(BankLogTest, EstablishmentIndexComparesBytesAndUsesFifteenCharacters)
{
    // Eight characters and the terminator; a lookup that finds nothing leaves an empty string
    // here.
    char company[9];
    EXPECT_EQ(InsereEmpresaEstab("EMPRESA1", "ESTAB-abc"), 0);
    EXPECT_EQ(InsereEmpresaEstab("EMPRESA2", "ESTAB-ABC"), 0);  // another establishment here
    EXPECT_EQ(ObtemEmpresaViaEstab(company, "ESTAB-abc"), 1);
    EXPECT_STREQ(company, "EMPRESA1");
    EXPECT_EQ(ObtemEmpresaViaEstab(company, "ESTAB-ABC"), 1);
    EXPECT_STREQ(company, "EMPRESA2");
    // The bytes are compared as they are, so a third spelling finds neither of the two entries.
    EXPECT_EQ(ObtemEmpresaViaEstab(company, "estab-abc"), 0);
    EXPECT_STREQ(company, "");
    EXPECT_EQ(InsereEmpresaEstab("EMPRESA3", "123456789012345"), 0);
    // The characters after the fifteenth are ignored in a lookup as well as in an insertion, which
    // is why the "-other" code below replaces this entry's company instead of adding an entry.
    EXPECT_EQ(ObtemEmpresaViaEstab(company, "123456789012345XYZ"), 1);  // its first 15
    EXPECT_STREQ(company, "EMPRESA3");
    EXPECT_EQ(InsereEmpresaEstab("EMPRESA4", "123456789012345-other"), 0);  // refresh, same 15
    EXPECT_EQ(ObtemEmpresaViaEstab(company, "123456789012345"), 1);
    EXPECT_STREQ(company, "EMPRESA4");

    ASSERT_EQ(Define(), 0);
    MainRec m = MakeMain("estab");
    std::string nsu = Insert(m, nullptr, "EMPRESA2");
    MainRec r;
    // The code is turned into EMPRESA2 through the index, and the read then goes on as for that
    // company. The null day stands for the clock's.
    EXPECT_EQ(ReadTerminalLogByEstablishment("ESTAB-ABC", r.b, nullptr, nsu.c_str(), nullptr), 0);
    EXPECT_EQ(std::memcmp(r.b, m.b, kMainSize), 0);
    EXPECT_EQ(ReadTerminalLogByEstablishment("ESTAB-xyz", r.b, nullptr, nsu.c_str(), nullptr), 1);
}

TEST_F(BankLogTest, FullEstablishmentIndexKeepsTheMostRecentlyUsedHalf)
{
    const int64_t start = fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0);
    auto code = [](int i) {
        char text[16];
        // Exactly 15 characters, the length the index compares, so the numbers stay distinct.
        std::snprintf(text, sizeof text, "%015d", i);
        return std::string(text);
    };
    for (int i = 0; i < 1000; ++i) {
        // A different second for each entry gives the index an order of use from which to choose
        // what to drop.
        UseFakeClock(start + i);
        ASSERT_EQ(InsereEmpresaEstab("EMPRESA1", code(i).c_str()), 0);
    }
    // Turned off only after the thousand entries are in, so that the next insertion finds the
    // index full and has to make room instead of growing.
    SetTransactionLogIndexGrowthForTest(0);
    UseFakeClock(start + 2000);
    ASSERT_EQ(InsereEmpresaEstab("EMPRESA9", code(5000).c_str()), 0);
    char company[9];
    EXPECT_EQ(ObtemEmpresaViaEstab(company, code(5000).c_str()), 1);
    EXPECT_STREQ(company, "EMPRESA9");
    int kept = 0;
    for (int i = 0; i < 1000; ++i) {
        const int found = ObtemEmpresaViaEstab(company, code(i).c_str());
        // The older half, 0 to 499, gave way to the new entry, and 500 to 999 stayed.
        EXPECT_EQ(found, i >= 500 ? 1 : 0) << i;
        kept += found;
    }
    EXPECT_EQ(kept, 500);
}

// ---- positioned search and sequential processing ----------------------------------------------------

TEST_F(BankLogTest, PositionedSearchStartsAtTheRecordOfTheNsu)
{
    ASSERT_EQ(Define(), 0);
    std::vector<std::string> nsus;
    for (int i = 1; i <= 5; ++i) {
        MainRec m = MakeMain("rec" + std::to_string(i));
        nsus.push_back(Insert(m));
    }
    LogSearchHandle* h = nullptr;
    // The last four digits of the NSU are the record number: "050003" starts at record 3, and the
    // first read returns that record itself.
    ASSERT_EQ(IniciaProcuraRegistroLogNsu(&h, "0305", kCompany, nsus[2].c_str()), 0);
    MainRec r;
    std::vector<std::string> tags;
    while (LeProcuraRegistroLog(h, r.b, nullptr) == 0) tags.push_back(r.Tag());
    EXPECT_EQ(tags, (std::vector<std::string>{"rec3    ", "rec4    ", "rec5    "}));
    EXPECT_EQ(FinalizaProcuraRegistroLog(&h), 0);

    EXPECT_EQ(IniciaProcuraRegistroLogNsu(&h, "0305", nullptr, nsus[0].c_str()), kLogErrSearchNoCompany);
    // Five digits, then a letter in the last place: the NSU must be exactly six digits, since a
    // position is worked out from it.
    EXPECT_EQ(IniciaProcuraRegistroLogNsu(&h, "0305", kCompany, "05001"), -NV_EINVAL);
    EXPECT_EQ(IniciaProcuraRegistroLogNsu(&h, "0305", kCompany, "05000x"), -NV_EINVAL);
    EXPECT_EQ(IniciaProcuraRegistroLogNsu(&h, "0306", kCompany, nsus[0].c_str()), -NV_ENOENT);
    // No refused start leaves a handle behind, so there is nothing to finish after these calls.
    EXPECT_EQ(h, nullptr);
}

TEST_F(BankLogTest, PositionedSearchWithTheNsuOffsetStartsAtTheNsuNotPastIt)
{
    ASSERT_EQ(Define("[Log]\nHabilitaOffsetNsu=1\nOffsetNsu=100\n"), 0);
    EXPECT_EQ(GetNsuOffset(), 100);
    std::vector<std::string> nsus;
    for (int i = 1; i <= 3; ++i) {
        MainRec m = MakeMain("off" + std::to_string(i));
        nsus.push_back(Insert(m));
    }
    // With an offset of 100 the first record of the day is number 101.
    EXPECT_EQ(nsus[0], "050101");
    LogSearchHandle* h = nullptr;
    // "050102" already contains the offset, so it means record 102. Adding the offset once more
    // would start at 202, past the end of the file.
    ASSERT_EQ(IniciaProcuraRegistroLogNsu(&h, "0305", kCompany, nsus[1].c_str()), 0);
    MainRec r;
    ASSERT_EQ(LeProcuraRegistroLog(h, r.b, nullptr), 0);
    EXPECT_EQ(r.Tag(), "off2    ");
    ASSERT_EQ(LeProcuraRegistroLog(h, r.b, nullptr), 0);
    EXPECT_EQ(r.Tag(), "off3    ");
    // 2 is the end of the records, as opposed to 1 for a read that cannot be done.
    EXPECT_EQ(LeProcuraRegistroLog(h, r.b, nullptr), 2);
    FinalizaProcuraRegistroLog(&h);
    // An NSU below the offset starts where a forward search starts.
    ASSERT_EQ(IniciaProcuraRegistroLogNsu(&h, "0305", kCompany, "050005"), 0);
    ASSERT_EQ(LeProcuraRegistroLog(h, r.b, nullptr), 0);
    EXPECT_EQ(r.b[kFlagOffset], 0);  // record 100: zeros
    FinalizaProcuraRegistroLog(&h);
}

TEST_F(BankLogTest, SequentialProcessingWalksTheWholeFileBothWays)
{
    ASSERT_EQ(Define("[Log]\nHabilitaOffsetNsu=1\nOffsetNsu=2\n"), 0);
    MainRec a = MakeMain("seqA", true);
    CompRec ac = MakeComp("compA");
    // The offset is 2, so the first insert goes to record 3 and leaves records 1 and 2 as zeros.
    Insert(a, &ac);  // record 3
    MainRec b = MakeMain("seqB");
    std::string nsuB = Insert(b);  // record 4

    // Forwards from record 1: the offset does not limit it.
    LogSequentialHandle* h = nullptr;
    ASSERT_EQ(IniciaProcessamentoSequencialLog(&h, kCompany, nullptr, "0305", 0), 0);
    std::vector<std::string> tags;
    MainRec r;
    CompRec rc;
    int got;
    while ((got = LeRegistroSequencialLog(h, r.b, rc.b)) == 0) {
        // MakeMain sets the flag to 'C' or 'N', so a zero flag marks a record that no insert
        // wrote.
        tags.push_back(r.b[kFlagOffset] == 0 ? "zeros" : r.Tag());
        if (r.Tag() == "seqA    ") {
            EXPECT_EQ(std::memcmp(rc.b, ac.b, kComplementSize), 0);
        }
    }
    EXPECT_EQ(got, 2);
    EXPECT_EQ(tags, (std::vector<std::string>{"zeros", "zeros", "seqA    ", "seqB    "}));
    EXPECT_EQ(FinalizaProcessamentoSequencialLog(&h), 0);
    EXPECT_EQ(h, nullptr);
    // The first call has set the handle to null, and finishing a null handle gives 1 instead of
    // failing harder.
    EXPECT_EQ(FinalizaProcessamentoSequencialLog(&h), 1);

    // Backwards, rewriting the first record read.
    ASSERT_EQ(IniciaProcessamentoSequencialLog(&h, kCompany, nullptr, "0305", 1), 0);
    const int64_t size = SizeOf("log/LOG_0305.dat");
    // A rewrite goes to the record last read. Before the first read there is none, and a backward
    // walk begins at the end of the file, where a write would make it longer.
    EXPECT_EQ(RegravaRegistroSequencialLog(h, b.b, nullptr), 1);  // nothing read yet
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), size);
    ASSERT_EQ(LeRegistroSequencialLog(h, r.b, nullptr), 0);
    EXPECT_EQ(r.Tag(), "seqB    ");
    r.b[60] = '!';
    EXPECT_EQ(RegravaRegistroSequencialLog(h, r.b, nullptr), 0);
    FinalizaProcessamentoSequencialLog(&h);
    MainRec check;
    // Reads the record again by its NSU, outside the walk, to show that the change reached the
    // file and the right record.
    ASSERT_EQ(ReadTerminalLog(kCompany, check.b, nullptr, nsuB.c_str(), "0305"), 0);
    EXPECT_EQ(check.b[60], '!');
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), size);
}

TEST_F(BankLogTest, SequentialProcessingOfAMissingFileStillHandsOutTheHandle)
{
    ASSERT_EQ(Define("[Log]\nTipoLog=3\n"), 0);
    LogSequentialHandle* h = nullptr;
    // Unlike the positioned search, a missing file is reported and a handle is still given, so the
    // caller has to finish it even after this error. A bad date, below, gives no handle.
    EXPECT_EQ(IniciaProcessamentoSequencialLog(&h, kCompany, nullptr, "0305", 0), -NV_ENOENT);
    ASSERT_NE(h, nullptr);
    MainRec r;
    // Gives 1 and not 2, so a missing file is not mistaken for the end of an empty one.
    EXPECT_EQ(LeRegistroSequencialLog(h, r.b, nullptr), 1);
    EXPECT_EQ(FinalizaProcessamentoSequencialLog(&h), 0);
    EXPECT_FALSE(fwtest::Exists("log/empresas/EMPRESA1"));  // the lookup made no directory
    EXPECT_EQ(IniciaProcessamentoSequencialLog(&h, kCompany, nullptr, "1305", 0), kLogErrSearchDate);
    EXPECT_EQ(h, nullptr);
}

TEST_F(BankLogTest, BackwardSearchRewriteBeforeAnyReadIsRefused)
{
    ASSERT_EQ(Define(), 0);
    MainRec m = MakeMain("one");
    Insert(m);
    const int64_t size = SizeOf("log/LOG_0305.dat");
    LogSearchHandle* h = nullptr;
    // The last argument asks for a backward search. As in the sequential walk, the rewrite must be
    // refused until a record has been read, and the unchanged size shows that nothing was
    // appended.
    ASSERT_EQ(IniciaProcuraRegistroLog(&h, "0305", kCompany, 1), 0);
    EXPECT_EQ(RegravaProcuraRegistroLog(h, m.b, nullptr), 1);
    FinalizaProcuraRegistroLog(&h);
    EXPECT_EQ(SizeOf("log/LOG_0305.dat"), size);
}

TEST_F(BankLogTest, ADayThatIsNoCalendarDateIsRefused)
{
    ASSERT_EQ(Define(), 0);
    MainRec m = MakeMain("feb31");
    char nsu[7] = "";
    // The insert returns the error as a positive value here, whereas the searches use a code of
    // their own for a bad date.
    EXPECT_EQ(InsertTerminalLog(kCompany, m.b, nullptr, "0231", kLogFieldNsuText, nsu, 0), NV_EINVAL);
    EXPECT_FALSE(fwtest::Exists("log/LOG_0231.dat"));
    LogSearchHandle* search = nullptr;
    EXPECT_EQ(IniciaProcuraRegistroLog(&search, "0231", kCompany, 0), kLogErrSearchDate);
    EXPECT_EQ(search, nullptr);
    LogSequentialHandle* seq = nullptr;
    EXPECT_EQ(IniciaProcessamentoSequencialLog(&seq, kCompany, nullptr, "0431", 0), kLogErrSearchDate);
    EXPECT_EQ(seq, nullptr);
    MainRec main;
    // A scan of a single day applies the same calendar check before it looks for files.
    EXPECT_EQ(LeTodoLogEx(main.b, nullptr, "0230", 0, ScanCallback), kLogErrSearchDate);
    // 2024 is a leap year: its 29th of February is a day of its own.
    EXPECT_EQ(InsertTerminalLog(kCompany, m.b, nullptr, "0229", kLogFieldNsuText, nsu, 0), 0);
    // The day part comes from the mmdd argument, 29, and not from the clock's 5.
    EXPECT_EQ(std::string(nsu), "290001");
    EXPECT_TRUE(fwtest::Exists("log/LOG_0229.dat"));
}

TEST_F(BankLogTest, WalkedRecordWithoutComplementIsRewrittenAlone)
{
    ASSERT_EQ(Define(), 0);
    MainRec solo = MakeMain("solo");  // no complement: link 0
    const std::string nsu = Insert(solo);
    // Kept for a byte comparison at the end. A link of 0 points at the start of the complement
    // file, so writing a complement for this record would overwrite the header there.
    const std::string complementBefore = fwtest::ReadFile("log/EXT_0305.005");

    LogSequentialHandle* h = nullptr;
    ASSERT_EQ(IniciaProcessamentoSequencialLog(&h, kCompany, nullptr, "0305", 0), 0);
    MainRec r;
    CompRec rc;
    ASSERT_EQ(LeRegistroSequencialLog(h, r.b, rc.b), 0);
    r.b[60] = '!';
    // A complement buffer is given on purpose; the record has no complement, so only the main
    // record may be written.
    EXPECT_EQ(RegravaRegistroSequencialLog(h, r.b, rc.b), 0);
    FinalizaProcessamentoSequencialLog(&h);
    MainRec check;
    ASSERT_EQ(ReadTerminalLog(kCompany, check.b, nullptr, nsu.c_str(), "0305"), 0);
    EXPECT_EQ(check.b[60], '!');

    // A scan's callback asks for the rewrite (0x8000) with a complement buffer given.
    static MainRec main;
    static CompRec comp;
    g_answer = [](const MainRec&) {
        main.b[61] = '?';
        return 0x8000;
    };
    ASSERT_EQ(LeTodoLog(main.b, comp.b, 5, ScanCallback), 0);
    ASSERT_EQ(ReadTerminalLog(kCompany, check.b, nullptr, nsu.c_str(), "0305"), 0);
    EXPECT_EQ(check.b[61], '?');
    EXPECT_EQ(fwtest::ReadFile("log/EXT_0305.005"), complementBefore);  // its header untouched
}

TEST_F(BankLogTest, FilesOfAnEarlierDateAreClosedWhenTheDateChangesWithTheSameDayOfMonth)
{
    ASSERT_EQ(Define(), 0);
    MainRec m = MakeMain("march");
    Insert(m);
    // The library keeps the day's file open between calls, so there is a descriptor that has to be
    // closed when the date changes.
    EXPECT_EQ(nvtest::OpenDescriptorCount("log/LOG_0305.dat"), 1);
    // A month later, same day of the month.
    UseFakeClock(fwtest::LocalSeconds(2024, 4, 5, 10, 0, 0));
    MainRec n = MakeMain("april");
    // 5 March and 5 April share the day "05". A check of the day of the month alone would keep the
    // March file open and write April's record into it.
    Insert(n);
    EXPECT_EQ(nvtest::OpenDescriptorCount("log/LOG_0405.dat"), 1);
    EXPECT_EQ(nvtest::OpenDescriptorCount("log/LOG_0305.dat"), 0);
}

TEST_F(BankLogTest, OperatorMessagesCarryTheLibrarysSourceName)
{
    // A time zone of 13 draws a message from the library. The settings have to be in place before
    // Define, which reads them.
    WriteConfig("config/tarvocfg.ini", "[HorarioGMT]\nPermiteHorarioGMT=1\nTimeZone=13\n");
    ASSERT_EQ(Define(), 0);
    // An ASSERT, so that the loop below has at least one source to look at.
    ASSERT_TRUE(HasMessage("TimeZone errado= 13"));
    for (const std::string& source : g_messageSources) EXPECT_EQ(source, "basico\\nbibllog");
}

// ---- scans --------------------------------------------------------------------------------------

class BankLogScanTest : public BankLogTest {
protected:
    // Two companies with a file on each of the 3rd, 4th and 5th of March.
    void FillCompanies()
    {
        ASSERT_EQ(Define("[Log]\nTipoLog=3\n"), 0);
        for (const char* company : {"EMPRESA1", "EMPRESA2"})
            for (const char* mmdd : {"0303", "0304", "0305"}) {
                // Both companies get the same tags, "EMPR" and the day, so the expected lists hold
                // whichever company directory the scan visits first.
                MainRec m = MakeMain(std::string(company, 4) + mmdd);
                char nsu[7];
                ASSERT_EQ(InsertTerminalLog(company, m.b, nullptr, mmdd, kLogFieldNsuText, nsu, 0), 0);
            }
    }
};

TEST_F(BankLogScanTest, LeTodoLogReadsTheNewestFilesOfEachCompanyOldestFirst)
{
    FillCompanies();
    MainRec main;
    CompRec comp;
    // The number limits the files of each company, not the total: 1 gives two records here and 2
    // gives four.
    ASSERT_EQ(LeTodoLog(main.b, comp.b, 1, ScanCallback), 0);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"0305:EMPR0305", "0305:EMPR0305"}));
    g_seen.clear();
    ASSERT_EQ(LeTodoLog(main.b, comp.b, 2, ScanCallback), 0);
    // Stops the test on a wrong count, before the elements are read by index.
    ASSERT_EQ(g_seen.size(), 4u);
    // Each company's files in a row, the older first.
    EXPECT_EQ(g_seen[0], "0304:EMPR0304");
    EXPECT_EQ(g_seen[1], "0305:EMPR0305");
    EXPECT_EQ(g_seen[2], "0304:EMPR0304");
    EXPECT_EQ(g_seen[3], "0305:EMPR0305");
}

// A file whose reads fail ends its part of the scan and is told with its company, day and the
// library's result; the other files are read all the same. Without a hook the scan is silent.
std::vector<std::string> g_unread;
void NoteUnread(const char* company, const char* mmdd, int cause)
{
    g_unread.push_back(std::string(company) + ":" + mmdd + ":" + std::to_string(cause));
}
// Holds the real read while FailingRead stands in its place.
ssize_t (*g_realRead)(int, void*, size_t, off_t) = nullptr;
// Fails with EIO for one file and passes the other reads on. A read receives only a descriptor, so
// the path is looked up through the /proc/self/fd link.
ssize_t FailingRead(int fd, void* buffer, size_t n, off_t offset)
{
    char link[64], path[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so one byte is held back for it. If the lookup fails, the read
    // goes to the real function.
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length > 0) {
        path[length] = '\0';
        if (std::strstr(path, "EMPRESA1/LOG_0304")) {
            errno = EIO;
            return -1;
        }
    }
    return g_realRead(fd, buffer, n, offset);
}

TEST_F(BankLogScanTest, AFileThatCannotBeReadIsToldAndTheScanGoesOn)
{
    FillCompanies();
    // Saved before the replacement goes in; the other way round FailingRead would call itself.
    g_realRead = nv_sys.pread;
    nv_sys.pread = FailingRead;
    MainRec main;
    CompRec comp;
    g_unread.clear();
    const int scanned = LeTodoLog(main.b, comp.b, 3, ScanCallback, NoteUnread);
    const int dayScanned = LeTodoLogEx(main.b, comp.b, "0304", 0, ScanCallback, NoteUnread);
    // The real read comes back before the checks, so a failed check cannot leave the failing one
    // in place for later tests.
    nv_sys.pread = g_realRead;
    EXPECT_EQ(scanned, 0);
    EXPECT_EQ(dayScanned, 0);
    EXPECT_EQ(g_unread, (std::vector<std::string>{"EMPRESA1:0304:1", "EMPRESA1:0304:1"}));
    // EMPRESA2's three files and EMPRESA1's other two by the whole scan, EMPRESA2's by the day's.
    EXPECT_EQ(g_seen.size(), 6u);
}

TEST_F(BankLogScanTest, CallbackAsksForRewriteAndStop)
{
    ASSERT_EQ(Define(), 0);
    for (const char* tag : {"first", "second", "third"}) {
        MainRec m = MakeMain(tag);
        Insert(m);
    }
    static MainRec main;
    // 0x8001: the record is rewritten and its file left.
    g_answer = [](const MainRec&) {
        main.b[60] = '!';
        // 0x8000 asks for the rewrite and 1 for leaving the file, so the second and third records
        // are not handed out.
        return 0x8001;
    };
    ASSERT_EQ(LeTodoLog(main.b, nullptr, 5, ScanCallback), 0);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"0305:first   "}));
    MainRec check;
    ASSERT_EQ(ReadTerminalLog(kCompany, check.b, nullptr, "050001", "0305"), 0);
    EXPECT_EQ(check.b[60], '!');
    // 0x10001: neither rewritten nor stopped.
    g_seen.clear();
    g_answer = [](const MainRec&) {
        main.b[61] = '?';
        return 0x10001;
    };
    ASSERT_EQ(LeTodoLog(main.b, nullptr, 5, ScanCallback), 0);
    EXPECT_EQ(g_seen.size(), 3u);
    ASSERT_EQ(ReadTerminalLog(kCompany, check.b, nullptr, "050002", "0305"), 0);
    // The callback changed the buffer for this record too, but without a valid request the change
    // stays in memory and the file keeps its blank.
    EXPECT_EQ(check.b[61], ' ');
}

TEST_F(BankLogScanTest, LeTodoLogTakesTheLogDirectoryWhileItsDaysAreRecent)
{
    // Company files from the 4th; the 3rd still went to the log directory.
    ASSERT_EQ(Define("[Log]\nTipoLog=3\nDataInicio=04032024\n"), 0);
    for (const char* mmdd : {"0303", "0304", "0305"}) {
        MainRec m = MakeMain(std::string("day") + mmdd);
        char nsu[7];
        ASSERT_EQ(InsertTerminalLog(kCompany, m.b, nullptr, mmdd, kLogFieldNsuText, nsu, 0), 0);
    }
    ASSERT_TRUE(fwtest::Exists("log/LOG_0303.dat"));
    MainRec main;
    // The scan joins both places into one sequence by day, with the log directory's file first
    // because it is the oldest.
    ASSERT_EQ(LeTodoLog(main.b, nullptr, 3, ScanCallback), 0);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"0303:day0303 ", "0304:day0304 ", "0305:day0305 "}));

    // A start date long past: the log directory's old files are left alone.
    ResetTransactionLogForTest();
    // The reset has dropped the key material, and the records need it for their card area.
    SetTransactionLogScramblers(constants_);
    ASSERT_EQ(Define("[Log]\nTipoLog=3\nDataInicio=01012020\n"), 0);
    g_seen.clear();
    ASSERT_EQ(LeTodoLog(main.b, nullptr, 3, ScanCallback), 0);
    // Three files are allowed and the company has two. The third is not filled up from the log
    // directory, although its file of the 3rd is still there.
    EXPECT_EQ(g_seen, (std::vector<std::string>{"0304:day0304 ", "0305:day0305 "}));
    EXPECT_FALSE(fwtest::Exists("log/empresas/xxxxxxxx"));
}

TEST_F(BankLogScanTest, TimeWindowScanReadsTheLastMinutesNewestFirst)
{
    ASSERT_EQ(Define("", false), 0);
    // Inserted in order of time, which the scan relies on: it reads backwards and ends a company
    // at the first record that is too old.
    struct Rec {
        const char* mmdd;
        const char* time;
        char code;
    } recs[] = {
        {"0304", "233000", 'A'}, {"0304", "235900", 'A'}, {"0305", "091500", 'A'},
        {"0305", "093000", 'B'}, {"0305", "094500", 'A'},
    };
    for (const Rec& r : recs) {
        MainRec m = MakeMain(std::string(r.mmdd) + r.time, false, r.time, r.code);
        char nsu[7];
        ASSERT_EQ(InsertTerminalLog(kCompany, m.b, nullptr, r.mmdd, kLogFieldNsuText, nsu, 0), 0);
    }
    MainRec main;
    // 10:00, 30 minutes: 09:45 and 09:30, then 09:15 ends the company (yesterday's file unread).
    ASSERT_EQ(LeTodoLogHorario(main.b, nullptr, 30, kTimeOffset, 0, 0, ScanCallback), 0);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"0305:03050945", "0305:03050930"}));
    // 11 hours: back to 23:00 yesterday.
    g_seen.clear();
    // 660 minutes reach back past midnight to 23:00, so the comparison has to take the day into
    // account and not the time alone.
    ASSERT_EQ(LeTodoLogHorario(main.b, nullptr, 660, kTimeOffset, 0, 0, ScanCallback), 0);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"0305:03050945", "0305:03050930", "0305:03050915", "0304:03042359",
                                                "0304:03042330"}));
    // 10h20, code 'A' only: yesterday's 23:30 is too old.
    g_seen.clear();
    // 620 minutes before 10:00 is 23:40 of the day before, so 23:59 is in and 23:30 is out. The
    // 09:30 record is skipped for its code 'B' without ending the scan.
    ASSERT_EQ(LeTodoLogHorario(main.b, nullptr, 620, kTimeOffset, 'A', kCodeOffset, ScanCallback), 0);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"0305:03050945", "0305:03050915", "0304:03042359"}));
    // No time filter: everything of the two newest files.
    g_seen.clear();
    // 0 minutes turns the time filter off, as code 0 turns off the code filter.
    ASSERT_EQ(LeTodoLogHorario(main.b, nullptr, 0, kTimeOffset, 0, 0, ScanCallback), 0);
    EXPECT_EQ(g_seen.size(), 5u);
    // Filter fields outside the record are refused.
    EXPECT_EQ(LeTodoLogHorario(main.b, nullptr, 30, kMainSize - 5, 0, 0, ScanCallback), -NV_EINVAL);
    EXPECT_EQ(LeTodoLogHorario(main.b, nullptr, 30, kTimeOffset, 'A', kMainSize, ScanCallback), -NV_EINVAL);
}

TEST_F(BankLogScanTest, OneDayScanReadsEveryCompanyInTheGivenDirection)
{
    FillCompanies();
    for (const char* company : {"EMPRESA1", "EMPRESA2"}) {
        MainRec m = MakeMain(std::string(company, 4) + "more");
        char nsu[7];
        ASSERT_EQ(InsertTerminalLog(company, m.b, nullptr, "0304", kLogFieldNsuText, nsu, 0), 0);
    }
    MainRec main;
    // Direction 1 reads each file from its last record, so "more", inserted second, comes first.
    ASSERT_EQ(LeTodoLogEx(main.b, nullptr, "0304", 1, ScanCallback), 0);
    ASSERT_EQ(g_seen.size(), 4u);
    EXPECT_EQ(g_seen[0], "0304:EMPRmore");
    EXPECT_EQ(g_seen[1], "0304:EMPR0304");
    EXPECT_EQ(g_seen[2], "0304:EMPRmore");
    EXPECT_EQ(g_seen[3], "0304:EMPR0304");
    g_seen.clear();
    // A valid day without files is no error: the result is 0 and the callback is not called.
    ASSERT_EQ(LeTodoLogEx(main.b, nullptr, "0302", 0, ScanCallback), 0);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(LeTodoLogEx(main.b, nullptr, "1399", 0, ScanCallback), kLogErrSearchDate);
}

// SetUp leaves the log undefined. The scans and the sequential start answer that with the same
// code as a bad date, so a caller cannot tell the two apart by the result.
TEST_F(BankLogTest, ScansOfAnUndefinedLog)
{
    MainRec main;
    EXPECT_EQ(LeTodoLog(main.b, nullptr, 1, ScanCallback), kLogErrSearchDate);
    EXPECT_EQ(LeTodoLogHorario(main.b, nullptr, 30, kTimeOffset, 0, 0, ScanCallback), kLogErrSearchDate);
    EXPECT_EQ(LeTodoLogEx(main.b, nullptr, "0305", 0, ScanCallback), kLogErrSearchDate);
    LogSequentialHandle* h = nullptr;
    EXPECT_EQ(IniciaProcessamentoSequencialLog(&h, kCompany, nullptr, "0305", 0), kLogErrSearchDate);
    EXPECT_EQ(h, nullptr);
}

}  // namespace
