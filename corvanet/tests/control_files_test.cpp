// Control files, the pending-EMV file, the table-file helpers and the 'R'/'X' reply items against a
// scratch installation: record numbering over partial files, reads that never extend a file, the
// year of a control date, whole rewrites of the pending list, and the item layouts byte by byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "chip_data.h"
#include "config_fixture.h"
#include "control_files.h"
#include "emv_reply_items.h"
#include "nv_memory.h"
#include "nv_syscall.h"
#include "table_files.h"

namespace {

// The path is relative to the working directory, and its last component is the company code the
// tests pass to the module, so plain stat and directory calls reach the same files.
const char kControlDir[] = "log/controles/EMP00001";

// Pins the clock to 5 March 2024 and the record size to 529 on top of the configuration tree, so
// that file names, header dates and offsets in the tests can be written as constants.
class ControlFilesTest : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        ResetControlFilesForTest();
        // An append without a date takes the day from this clock, which is why a null date and
        // "0305" name the same file below.
        UseFakeClock(fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0));
        // The "005" comes back as the extension of the control files, and 529 is the size of each
        // slot in the rsf files, header included.
        InitControlFiles("005", 529, 5);
    }
    void TearDown() override
    {
        // The module's control-file state is dropped before the base class takes the tree down,
        // the reverse of the order in SetUp.
        ResetControlFilesForTest();
        ConfigTree::TearDown();
    }
    static std::string Path(const char* name) { return std::string(kControlDir) + "/" + name; }
    // A missing file gives -1, which keeps it apart from an empty one, whose size is 0.
    static int64_t SizeOf(const std::string& path)
    {
        struct stat st = {};
        return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
    }
};

TEST_F(ControlFilesTest, NewFileGetsItsHeaderAndRecordsCountFromOne)
{
    std::vector<uint8_t> record(529, 'A');
    int32_t number = -1;
    ASSERT_EQ(AppendEmvResultRecord("EMP00001", record.data(), nullptr, &number), 0);
    EXPECT_EQ(number, 1);
    record.assign(529, 'B');
    ASSERT_EQ(AppendEmvResultRecord("EMP00001", record.data(), "0305", &number), 0);
    EXPECT_EQ(number, 2);
    CloseControlFile("EMP00001", "0305");
    const std::string text = fwtest::ReadFile(Path("rsf_0305.005"));
    // The header fills slot 0, so record n starts at n * 529: two records make 3 * 529 = 1587
    // bytes.
    ASSERT_EQ(text.size(), 3u * 529);
    // The explicit length 14 (8 + 1 + 4 + 1) keeps the embedded NULs, where the plain constructor
    // would stop at the first. The literal is split because "\0" followed directly by "0200" would
    // be read as the octal escape \002.
    EXPECT_EQ(text.substr(0, 14), std::string("05/03/24\0" "0200\0", 14));
    EXPECT_EQ(text.substr(14, 515), std::string(515, '\0'));
    // The 0xEE filling differs from the record's bytes, so a read that returned 0 without copying
    // anything would not pass.
    std::vector<uint8_t> back(529, 0xEE);
    ASSERT_EQ(ReadEmvResultRecord("EMP00001", back.data(), 1, "0305"), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(529, 'A'));
    struct stat st = {};
    ASSERT_EQ(::stat(Path("rsf_0305.005").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlFilesTest, AppendCompletesAPartialLastRecordWithZeros)
{
    std::filesystem::create_directories(kControlDir);
    // The file has slots 0 to 2 whole and 100 bytes of slot 3, 1687 bytes in all. The append must
    // fill the other 429 bytes of slot 3 with zeros and put its record in slot 4, at offset 2116;
    // otherwise this and later records would sit off their 529-byte boundaries.
    fwtest::WriteFile(Path("rsf_0305.005"), std::string(3 * 529 + 100, 'x'));
    std::vector<uint8_t> record(529, 'R');
    int32_t number = -1;
    ASSERT_EQ(AppendEmvResultRecord("EMP00001", record.data(), "0305", &number), 0);
    EXPECT_EQ(number, 4);
    CloseControlFile("EMP00001", "0305");
    const std::string text = fwtest::ReadFile(Path("rsf_0305.005"));
    ASSERT_EQ(text.size(), 5u * 529);
    EXPECT_EQ(text.substr(3 * 529 + 100, 429), std::string(429, '\0'));
    EXPECT_EQ(text.substr(4 * 529), std::string(529, 'R'));
}

TEST_F(ControlFilesTest, ReadsNeverExtendAFile)
{
    std::vector<uint8_t> record(529, 'A');
    ASSERT_EQ(AppendEmvResultRecord("EMP00001", record.data(), "0305", nullptr), 0);
    const int64_t size = SizeOf(Path("rsf_0305.005"));
    std::vector<uint8_t> back(529, 0xEE);
    // With the header and one record the file ends at 2 * 529 = 1058, exactly where record 2 would
    // start.
    EXPECT_EQ(ReadEmvResultRecord("EMP00001", back.data(), 2, "0305"), -1);
    // A failed read clears the caller's buffer: the 0xEE bytes are gone, so no stale data can be
    // taken for a record.
    EXPECT_EQ(back, std::vector<uint8_t>(529, 0));
    EXPECT_EQ(SizeOf(Path("rsf_0305.005")), size);
    EXPECT_EQ(ReadEmvResultRecord("EMP00001", back.data(), 1, "0304"), -1);  // no such file
    EXPECT_FALSE(fwtest::Exists(Path("rsf_0304.005")));
}

TEST_F(ControlFilesTest, RefusalsWithoutRecordSizeOrWithBadInput)
{
    std::vector<uint8_t> record(529, 'A');
    // The company code becomes a directory name, so one that holds path separators is refused.
    EXPECT_EQ(AppendEmvResultRecord("../../x", record.data(), "0305", nullptr), -1);
    EXPECT_EQ(AppendEmvResultRecord("EMP00001", record.data(), "13xx", nullptr), -1);
    // Initialising again with record size 0 takes away what slot offsets are computed from; append
    // and read then each answer with their own code.
    InitControlFiles("005", 0, 5);
    EXPECT_EQ(AppendEmvResultRecord("EMP00001", record.data(), "0305", nullptr), kControlNoRecordSizeAppend);
    EXPECT_EQ(ReadEmvResultRecord("EMP00001", record.data(), 1, "0305"), kControlNoRecordSizeRead);
}

// A control date is only MMDD, so its year is inferred from the current year and month given as
// the other arguments: November seen from March 2024 belongs to 2023, while dates of the current
// month keep 2024.
TEST_F(ControlFilesTest, YearOfAControlDate)
{
    EXPECT_EQ(ControlFileYear("0105", 2024, 12), 2025);  // 20 December: January is next year's
    EXPECT_EQ(ControlFileYear("1220", 2024, 12), 2024);
    EXPECT_EQ(ControlFileYear("1105", 2024, 3), 2023);
    EXPECT_EQ(ControlFileYear("0305", 2024, 3), 2024);
    EXPECT_EQ(ControlFileYear("0101", 2024, 1), 2024);
}

TEST_F(ControlFilesTest, PendingEmvFileIsRewrittenWholeAndLoadedBack)
{
    // Three entries of 16 bytes: the date in bytes 0 to 3, a six-digit number in bytes 4 to 9
    // (000001 to 000003) and a state in byte 14.
    std::vector<uint8_t> three(48, 0);
    for (int i = 0; i < 3; ++i) {
        std::memcpy(&three[size_t(i) * 16], "0305", 4);
        std::memcpy(&three[size_t(i) * 16 + 4], "00000", 5);
        three[size_t(i) * 16 + 9] = uint8_t('1' + i);
        // State 2 is chosen so that the reset to 1 made by LoadPendingEmvFile shows at the end of
        // the test.
        three[size_t(i) * 16 + 14] = 2;
    }
    ASSERT_EQ(WriteTxEmvControl("EMP00001", three.data(), three.size()), 0);
    // The second list is shorter than the first: a rewrite that only overwrote the start would
    // leave the file at 48 bytes with the third entry still in it.
    ASSERT_EQ(WriteTxEmvControl("EMP00001", three.data(), 32), 0);
    EXPECT_EQ(SizeOf(Path("tabtxemv.005")), 32);

    int32_t used = 0, capacity = 0, count = 0;
    // The count comes from the file size, 32 / 16 = 2, while the capacity leaves room to grow. The
    // returned block belongs to the caller, who releases it with NV_MemFree.
    uint8_t* list = LoadTxEmvTable("EMP00001", 16, nullptr, &used, &capacity, &count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(used, 2);
    EXPECT_EQ(capacity, 100);
    NV_MemFree(list);

    // 17 bytes are not a whole number of 16-byte entries, so the load gives null instead of a list
    // cut short.
    fwtest::WriteFile(Path("tabtxemv.005"), std::string(17, 'x'));
    EXPECT_EQ(LoadTxEmvTable("EMP00001", 16, nullptr, &used, &capacity, &count), nullptr);

    ASSERT_EQ(WriteTxEmvControl("EMP00001", three.data(), 48), 0);
    // The company record has to exist before AddEntry, which loads the configuration and gives
    // null when that fails.
    WriteCompany("EMP00001");
    CompanyTableEntry* e = AddEntry("EMP00001");
    ASSERT_NE(e, nullptr);
    LoadPendingEmvFile(*e);
    ASSERT_EQ(e->pendingEmvCount, 3);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(static_cast<void*>(e->pendingEmv));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(raw[size_t(i) * 16 + 14], 1) << i;
}

// The pending list lives in memory and is rewritten whole after each change: a rewrite that fails
// (the disk full) is reported to the operator, since a restart would read the older file.
TEST_F(ControlFilesTest, FailedRewriteOfThePendingListIsAudited)
{
    WriteCompany("EMP00001");
    CompanyTableEntry* e = AddEntry("EMP00001");
    ASSERT_NE(e, nullptr);
    // One entry is written successfully first, so an older, valid 16-byte file is on disk when the
    // next rewrite fails.
    ASSERT_EQ(IncluiTabelaEnvioEmvFinish(*e, "0305", "000123", 1), 1);
    EmvControl().writePendingList(e);
    EXPECT_EQ(SizeOf(Path("tabtxemv.005")), 16);

    ASSERT_EQ(IncluiTabelaEnvioEmvFinish(*e, "0305", "000124", 2), 1);
    // Writes to the pending-list file fail with a full disk; the others (the audit) go through.
    static auto pendingFile = [](int fd) {
        char link[64], target[512];
        // On Linux this link leads to the path of the open file, which tells the descriptors
        // apart. readlink adds no terminator, hence the string built from its returned length.
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        return n > 0 && std::string(target, size_t(n)).find("tabtxemv") != std::string::npos;
    };
    // The lambda captures nothing; it can still call pendingFile because that one is static.
    nv_sys.write = [](int fd, const void* data, size_t n) -> ssize_t {
        if (!pendingFile(fd)) return ::write(fd, data, n);
        errno = ENOSPC;
        return -1;
    };
    // Both write calls are replaced, so the failure does not depend on which one the rewrite uses.
    nv_sys.pwrite = [](int fd, const void* data, size_t n, off_t at) -> ssize_t {
        if (!pendingFile(fd)) return ::pwrite(fd, data, n, at);
        errno = ENOSPC;
        return -1;
    };
    EmvControl().writePendingList(e);
    // The real system calls are put back before the audit is closed and read.
    NV_SyscallReset();
    EXPECT_EQ(e->pendingEmvCount, 2) << "the list in memory is kept";
    int reported = 0;
    // Each match adds 1, so the test demands exactly one report, neither silence nor a repeat.
    for (const std::string& t : AuditTexts()) reported += t.find("Erro grava tabtxemv E:EMP00001") != std::string::npos;
    EXPECT_EQ(reported, 1);
    FreeEmvPendingList(*e);
}

TEST_F(ControlFilesTest, TableFileHelpersWriteByExtensionAndRename)
{
    EXPECT_EQ(PutTableIniString("EMP00001", "Geral", "VersaoTabela", "V1", "tmp"), 1);
    EXPECT_EQ(PutTableIniInt("EMP00001", "Geral", "NumeroAid", 3, "tmp"), 1);
    // A line break in a value would start a new line in the ini file, so nothing is written and
    // the result is 0.
    EXPECT_EQ(PutTableIniString("EMP00001", "Geral", "X", "a\nb", "tmp"), 0);
    EXPECT_EQ(PutTableIniString("EMP/0001", "Geral", "X", "a", "tmp"), 0);
    // The entries are still in the "tmp" file; the read looks at the installed one and returns the
    // default, -1.
    EXPECT_EQ(GetTableIniInt("EMP00001", "Geral", "NumeroAid", -1, 0), -1);  // not installed yet
    EXPECT_EQ(RenameTableFile("EMP00001", "tmp", "ini"), 1);
    EXPECT_EQ(GetTableIniInt("EMP00001", "Geral", "NumeroAid", -1, 0), 3);
    char text[16];
    GetTableIniString("EMP00001", "Geral", "VersaoTabela", "", text, sizeof text, 0);
    EXPECT_STREQ(text, "V1");
    EXPECT_EQ(RemoveTableFile("EMP00001", "ini"), 1);
    // After the removal the default is back, so the 3 read before is not served from memory.
    EXPECT_EQ(GetTableIniInt("EMP00001", "Geral", "NumeroAid", -1, 0), -1);
}

// ----- reply items ------------------------------------------------------------------------------

char* Records(int width, const std::vector<std::string>& values, char fill)
{
    // Each record gets one byte more than its width. The fill below covers only the width, so that
    // last byte stays zero and ends the record as a C string.
    char* t = static_cast<char*>(NV_MemMallocZero(size_t(width + 1) * values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        char* r = TableRecord(t, width, int(i));
        std::memset(r, fill, size_t(width));
        std::memcpy(r, values[i].data(), std::min(values[i].size(), size_t(width)));
    }
    return t;
}

// Builds one company whose tables hold a single record each, with recognisable values at the
// offsets the item builders read, so each can be found again in the output.
class ReplyItemsTest : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        WriteCompany("EMP00001");
        e_ = AddEntry("EMP00001");
        ASSERT_NE(e_, nullptr);
        EstablishmentTables& t = e_->tables;
        t.terminal = Records(kTerminalRecordWidth, {std::string(175, '0') + "TRM4"}, '0');
        t.crypto = Records(kCryptoRecordWidth, {"07"}, ' ');
        t.cryptoCount = 1;
        std::string aid(kAidRecordWidth, '0');
        aid.replace(0, 2, "01");
        aid.replace(4, 10, "A000000003");
        aid.replace(60, 4, "0012");
        // Three digits of length come before the text, here 5 for "TEXT1"; the second text at 1176
        // has the same form.
        aid.replace(174, 8, "005TEXT1");
        aid.replace(1176, 6, "003ABC");
        t.aids = Records(kAidRecordWidth, {aid}, '0');
        t.aidCount = 1;
        std::string icc(kIccRecordWidth, '0');
        icc.replace(0, 2, "01");
        icc.replace(28, 8, "ABCD0255");
        t.icc = Records(kIccRecordWidth, {icc}, '0');
        t.iccCount = 1;
        // The "01" at offset 72 of the issuer record links it to the ICC and AID records whose
        // first two characters are "01".
        issuer_ = std::string(72, '0') + "01";
        std::snprintf(e_->cryptoB.identifier, sizeof e_->cryptoB.identifier, "07");
        std::snprintf(e_->cryptoB.key, sizeof e_->cryptoB.key, "%s", std::string(32, 'K').c_str());
    }
    static std::string Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

    CompanyTableEntry* e_ = nullptr;
    std::string issuer_;
    uint8_t out_[2048] = {};
};

TEST_F(ReplyItemsTest, R21BlockLayout)
{
    const size_t n = BuildR21Field(out_, sizeof out_, issuer_.c_str(), e_, "099");
    // Four header bytes, "R21", the block of 65, then each AID text after its three-digit length:
    // 86 bytes. The length field leaves out the header and holds 82.
    ASSERT_EQ(n, 4u + 3 + 65 + 3 + 5 + 3 + 3);
    EXPECT_EQ(out_[0], 1);
    EXPECT_EQ(out_[1], 'X');
    EXPECT_EQ(LoadLe16(out_ + 2), n - 4);
    const std::string body = Bytes(out_ + 4, n - 4);
    EXPECT_EQ(body.substr(0, 3), "R21");
    const std::string block = body.substr(3, 65);
    EXPECT_EQ(block.substr(0, 9), "023001107");
    EXPECT_EQ(block.substr(9, 32), std::string(32, 'K'));
    EXPECT_EQ(block.substr(41, 9), "100000000");  // code 99: no amount
    // The ICC record's "ABCD0255" is spread out here: "AB", then decimal 0255 as eight hexadecimal
    // digits (000000FF), then "CD".
    EXPECT_EQ(block.substr(50, 15), "AB000000FFCD000");
    EXPECT_EQ(body.substr(68), "005TEXT1003ABC");

    char other[kR21BlockSize];
    BuildR21Block(other, issuer_.c_str(), *e_, "030");
    // The AID's "0012" times 100 is 1200, or 4B0 in hexadecimal, written with eight digits after
    // the flag at offset 41.
    EXPECT_EQ(std::string(other + 42, 8), "000004B0");  // 12 x 100
    BuildR21Block(other, issuer_.c_str(), *e_, "029");
    EXPECT_EQ(std::string(other, 65), "029" + std::string(62, '0'));
    // Code 029 keeps only its code and zeros in the block and drops both AID texts, leaving 3 + 65
    // characters after the header.
    EXPECT_EQ(BuildR21Field(out_, sizeof out_, issuer_.c_str(), e_, "029"), 4u + 68);

    e_->tables.cryptoCount = 0;
    EXPECT_EQ(BuildR21Field(out_, sizeof out_, issuer_.c_str(), e_, "030"), 0u);
}

TEST_F(ReplyItemsTest, R11CarriesTheEmvDataOnlyForKindsZeroAndNine)
{
    size_t n = BuildR11Field(out_, sizeof out_, "9F2701", 6, "00", '0', e_, issuer_.c_str());
    ASSERT_EQ(n, 4u + 16 + 6 + 8);
    EXPECT_EQ(LoadLe16(out_ + 2), 16 + 6 + 8);
    // The "006" counts the EMV characters and the "000008" the two AID texts joined, 5 + 3, here
    // without their own length digits.
    EXPECT_EQ(Bytes(out_ + 4, n - 4), "R1100000069F2701000008TEXT1ABC");
    n = BuildR11Field(out_, sizeof out_, "9F2701", 6, "TM", '1', e_, nullptr);
    // For kind 1 the same six EMV characters are passed in, yet both lengths are zero and only the
    // 16 fixed characters remain.
    EXPECT_EQ(Bytes(out_ + 4, n - 4), "R1110TM000000000");
    EXPECT_EQ(BuildR11Field(out_, 10, "", 0, "00", '0', e_, issuer_.c_str()), 0u);  // no room
}

TEST_F(ReplyItemsTest, R03AndR04Lengths)
{
    const std::string b55(600, 'E');
    size_t n = BuildR03Field(out_, sizeof out_, "00", b55.data(), 250);
    // A one-byte length leads this item: "R03", "00" and 250 data bytes make 255, the most that
    // byte can hold.
    ASSERT_EQ(n, 256u);
    EXPECT_EQ(out_[0], 255);
    EXPECT_EQ(Bytes(out_ + 1, 5), "R0300");
    n = BuildR04Field(out_, sizeof out_, b55.data(), 350);
    // Of the 350 bytes only 252 are taken, since with "R04" they fill the length byte exactly.
    ASSERT_EQ(n, 4u + 252);
    EXPECT_EQ(out_[0], 255);
    EXPECT_EQ(Bytes(out_ + 1, 3), "R04");
}

TEST_F(ReplyItemsTest, BinQueryItem)
{
    const size_t n = BuildBinQueryRField(out_, sizeof out_, "12345678", "1234", issuer_.c_str(), e_);
    ASSERT_EQ(n, 4u + 133 + 5);
    // The length byte counts all that follows it: 3 + 133 + 5 = 141.
    EXPECT_EQ(out_[0], 136 + 5);
    const std::string block = Bytes(out_ + 4, 133);
    EXPECT_EQ(block.substr(0, 5), "00005");
    EXPECT_EQ(block.substr(5, 2), "01");
    EXPECT_EQ(block.substr(112, 7), "2345678");
    EXPECT_EQ(block.substr(119, 4), "TRM4");
    // The shorter number is filled up with zeros on the left to eight digits.
    EXPECT_EQ(block.substr(125, 8), "00001234");
    EXPECT_EQ(Bytes(out_ + 137, 5), "TEXT1");
    // An AID text the length byte cannot carry: no item.
    char* aid = TableRecord(e_->tables.aids, kAidRecordWidth, 0);
    // A text of 120 would make 3 + 133 + 120 = 256, one more than the byte can hold.
    std::memcpy(aid + 174, "120", 3);
    EXPECT_EQ(BuildBinQueryRField(out_, sizeof out_, "12345678", "1234", issuer_.c_str(), e_), 0u);
}

TEST_F(ReplyItemsTest, AidLookups)
{
    // Starting from 5 shows that the lookup sets the index itself, to the position found or to -1
    // on a miss.
    int index = 5;
    EXPECT_EQ(FindAidByValue(e_, "A000000003", 10, &index), 1);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(FindAidByValue(e_, "A000000004", 10, &index), 0);
    EXPECT_EQ(index, -1);
    EXPECT_NE(FindIccEntry(e_, "01"), nullptr);
    EXPECT_EQ(FindIccEntry(e_, "02"), nullptr);
    EXPECT_EQ(FindAidEntry(e_, (std::string(72, '0') + "02").c_str(), &index), nullptr);
}

}  // namespace
