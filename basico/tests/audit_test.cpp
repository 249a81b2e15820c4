// Audit trail: record layout read back through the reverse scramble, the context suffix of text
// records, masking (field lists and the track heuristic, short records included), switches,
// back-off after a failure, day change, periodic flush, key material and the per-thread lists.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "audit.h"
#include "audit_parts.h"
#include "framework_test_support.h"

using fwtest::Exists;
using fwtest::ListDir;

namespace {

// Writes one record straight through the handler's entry, so that its result can be seen.
NV_RESULT Record(char kind, const std::string& data, const AuditField* fields = nullptr, int count = 0)
{
    return audittest::WriteAuditPart(kind, data, fields, count);
}

std::string Name(int64_t when, int id)
{
    time_t t = time_t(when);
    struct tm tm;
    localtime_r(&t, &tm);
    char b[32];
    snprintf(b, sizeof b, "audit/%02d%02d%02d%02d.%03d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, id);
    return b;
}

}  // namespace

class Audit : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        start_ = fwtest::LocalSeconds(2024, 3, 5, 14, 7, 9);
        UseFakeClock(start_);
    }
    std::vector<fwtest::AuditRecord> Records(const std::string& path) { return fwtest::ReadAuditFile(path, constants_); }
    int64_t start_ = 0;
};

TEST_F(Audit, RecordLayoutAndOwnerOnlyFiles)
{
    ASSERT_EQ(Record('2', "PEDIDO DO PDV"), NV_SUCCESS);
    const std::string path = Name(start_, 5);
    EXPECT_EQ(path, "audit/03051407.005");
    EXPECT_EQ(std::string(AuditCurrentFile()), "./" + path);
    std::string raw = fwtest::ReadFile(path);
    ASSERT_EQ(raw.size(), 11u + 13u);
    EXPECT_EQ(uint8_t(raw[0]) | (uint8_t(raw[1]) << 8), 9 + 13);
    EXPECT_EQ(raw.substr(2, 8), "14:07:09");
    EXPECT_EQ(raw[10], '2');
    EXPECT_NE(raw.substr(11), "PEDIDO DO PDV");  // enciphered on disk
    auto recs = Records(path);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].data, "PEDIDO DO PDV");

    struct stat st;
    ASSERT_EQ(stat("audit", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Audit, TextRecordsCarryTheWritersContexts)
{
    struct Case { const char* scopeTag; const char* suffix; } cases[] = {
        {"", "@s:w.c,f:Inner,l:12@f:Outer,l:99"},
        {"ctxA", "@s:w.c,f:Inner,l:12@c:ctxA,s:w.c,f:Outer,l:99"},
    };
    for (const auto& c : cases) {
        NV_TraceScope scope(c.scopeTag, "Outer", "w.c", 99);
        WriteAuditText('\0', "texto", "", "Inner", "w.c", 12);
    }
    WriteAuditText('\0', "sem contexto", "", nullptr, "", 0);
    WriteAuditText('1', "resposta", "", "Inner", "w.c", 12);  // other kinds get no suffix
    auto recs = Records(AuditCurrentFile());
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].kind, '\0');
    EXPECT_EQ(recs[0].data, std::string("texto ") + cases[0].suffix);
    EXPECT_EQ(recs[1].data, std::string("texto ") + cases[1].suffix);
    EXPECT_EQ(recs[2].data, "sem contexto");
    EXPECT_EQ(recs[3].data, "resposta");
}

TEST_F(Audit, FieldListMasksOnlyFieldsInsideTheData)
{
    const AuditField fields[] = {{2, 3}, {8, 0}, {9, 5}, {65535, 2}};
    WriteAuditEx('4', "0123456789", 10, fields, 4, "", "Fn", "a.c", 1);
    auto recs = Records(AuditCurrentFile());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].data, "01***56789");
}

TEST_F(Audit, HostRequestTracksAreMasked)
{
    struct Case { std::string data; std::string masked; } cases[] = {
        {"0200;4761739001010119=25121011234567890?",
         "0200;476173******0119=2512101******7890?"},
        {"0200B4761739001010119^SILVA/JOAO SOUZA    ^2512101",
         "0200B476173******0119^SILVAnnnnnnnnnnA    ^2512101"},
        // Short records: the heuristic neither reads nor writes outside them.
        {"0123456789=1234", "******6789=1234"},
        {"0123456789=123", "0123456789=123"},
        {"=", "="},
        {"", ""},
    };
    for (const auto& c : cases) ASSERT_EQ(Record('3', c.data), NV_SUCCESS) << c.data;
    ASSERT_EQ(Record('4', cases[0].data), NV_SUCCESS);  // host answers keep their text
    auto recs = Records(AuditCurrentFile());
    ASSERT_EQ(recs.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(recs[i].data, cases[i].masked) << cases[i].data;
    EXPECT_EQ(recs.back().data, cases[0].data);
}

TEST_F(Audit, SwitchedOffModuleCreatesNoFileAndReopensAfterTheBackOff)
{
    WriteConfig("config/audit.ini", "[ControleAudit]\n5=0\n");
    EXPECT_EQ(CriaHandleAudit("./audit"), NV_EACCES);
    // The first record's once-initialisation tried to open just now: the record is dropped.
    EXPECT_EQ(Record('2', "a"), NV_ETIMEDOUT);
    EXPECT_FALSE(Exists("audit"));
    WriteConfig("config/audit.ini", "[ControleAudit]\n5=1\n");
    fwtest::g_fakeNow = start_ + 100;
    EXPECT_EQ(Record('2', "b"), NV_ETIMEDOUT);
    fwtest::g_fakeNow = start_ + 299;
    EXPECT_EQ(Record('2', "c"), NV_ETIMEDOUT);
    EXPECT_FALSE(Exists("audit"));
    fwtest::g_fakeNow = start_ + 300;
    EXPECT_EQ(Record('2', "d"), NV_SUCCESS);
    const std::string path = Name(start_ + 300, 5);
    EXPECT_EQ(ListDir("audit"), std::vector<std::string>{path.substr(6)});
    auto recs = Records(path);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].data, "d");
}

TEST_F(Audit, SwitchesFromTheIniFile)
{
    struct Case { int id; const char* ini; bool audits; } cases[] = {
        {5, "", true},
        {5, "[Geral]\nEstadoPadraoAudit=0\n", false},
        {5, "[Geral]\nEstadoPadraoAudit=0\n[ControleAudit]\n5=1\n", true},
        {7, "[ControleAudit]\n5=0\n", true},
        {0, "[Geral]\nEstadoPadraoAudit=0\n[ControleAudit]\n0=0\n", true},  // module 0 always audits
    };
    for (const auto& c : cases) {
        WriteConfig("config/audit.ini", c.ini);
        SetModuleIdentity(c.id, "Corvanet");
        EXPECT_EQ(IsAuditEnabled(), c.audits ? NV_SUCCESS : NV_EACCES) << c.id << " " << c.ini;
    }
    SetModuleIdentity(1000, "Corvanet");
    EXPECT_EQ(CriaHandleAudit("./audit"), NV_EINVAL);
}

TEST_F(Audit, AuditDirectoryFromTheIniFile)
{
    WriteConfig("config/audit.ini", "[Geral]\nDiretorioAudit=trilha/aud\n");
    ASSERT_EQ(Record('2', "x"), NV_SUCCESS);
    EXPECT_EQ(ListDir("trilha/aud").size(), 1u);
    EXPECT_FALSE(Exists("audit"));
}

TEST_F(Audit, FailedOpeningIsRetriedAfterTheBackOff)
{
    fwtest::WriteFile("audit", "not a directory");
    EXPECT_NE(Record('2', "a"), NV_SUCCESS);
    fwtest::g_fakeNow = start_ + 10;
    EXPECT_EQ(Record('2', "b"), NV_ETIMEDOUT);
    ASSERT_EQ(unlink("audit"), 0);
    fwtest::g_fakeNow = start_ + 200;
    EXPECT_EQ(Record('2', "c"), NV_ETIMEDOUT);
    EXPECT_FALSE(Exists("audit"));
    // A clock that went back counts as time passed.
    fwtest::g_fakeNow = start_ - 3600;
    EXPECT_EQ(Record('2', "d"), NV_SUCCESS);
    auto recs = Records(AuditCurrentFile());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].data, "d");
}

TEST_F(Audit, NewDayOpensANewFile)
{
    const int64_t late = fwtest::LocalSeconds(2024, 3, 5, 23, 59, 50);
    const int64_t early = fwtest::LocalSeconds(2024, 3, 6, 0, 0, 5);
    fwtest::g_fakeNow = late;
    ASSERT_EQ(Record('2', "ontem"), NV_SUCCESS);
    fwtest::g_fakeNow = early;
    ASSERT_EQ(Record('2', "hoje"), NV_SUCCESS);
    ASSERT_EQ(Record('2', "hoje 2"), NV_SUCCESS);
    EXPECT_EQ(ListDir("audit"), (std::vector<std::string>{"03052359.005", "03060000.005"}));
    auto first = Records("audit/03052359.005");
    auto second = Records("audit/03060000.005");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0].time, "23:59:50");
    EXPECT_EQ(second[1].data, "hoje 2");
}

namespace {
int g_syncs = 0;
int CountingSync(int)
{
    ++g_syncs;
    return 0;
}
}  // namespace

TEST_F(Audit, FlushedAtMostEveryTenSeconds)
{
    nv_sys.fdatasync = CountingSync;
    g_syncs = 0;
    struct Step { int64_t offset; int syncs; } steps[] = {{0, 0}, {5, 0}, {10, 1}, {19, 1}, {20, 2}, {-50, 3}, {-45, 3}};
    for (const auto& s : steps) {
        fwtest::g_fakeNow = start_ + s.offset;
        ASSERT_EQ(Record('2', "r"), NV_SUCCESS);
        EXPECT_EQ(g_syncs, s.syncs) << s.offset;
    }
}

// A write cut short is reported and leaves no part of its record in the file: the records
// before and after it are read back whole. When the part cannot be taken back, the file is given
// up and the next record after the back-off goes to a file of its own.
TEST_F(Audit, ShortWriteIsReportedAndLeavesNoPartialRecord)
{
    static int calls;
    const auto realWrite = nv_sys.write;
    const auto realTruncate = nv_sys.ftruncate;
    for (const bool truncateFails : {false, true}) {
        SCOPED_TRACE(truncateFails);
        ResetAuditForTest();
        SetAuditScramblers(constants_);
        fwtest::g_fakeNow = start_ + (truncateFails ? 3600 : 0);
        ASSERT_EQ(Record('2', "first"), NV_SUCCESS);
        const std::string firstFile = AuditCurrentFile();
        // Four bytes reach the file, then the disk is full.
        calls = 0;
        nv_sys.write = [](int fd, const void* b, size_t n) -> ssize_t {
            if (calls++ == 0) return write(fd, b, n > 4 ? 4 : n);
            errno = ENOSPC;
            return -1;
        };
        if (truncateFails) {
            nv_sys.ftruncate = [](int, off_t) -> int {
                errno = EIO;
                return -1;
            };
        }
        EXPECT_EQ(Record('2', "second record"), NV_EFAULT);
        nv_sys.write = realWrite;
        nv_sys.ftruncate = realTruncate;

        if (!truncateFails) {
            ASSERT_EQ(Record('2', "third"), NV_SUCCESS);
            auto recs = Records(firstFile);
            ASSERT_EQ(recs.size(), 2u);
            EXPECT_EQ(recs[0].data, "first");
            EXPECT_EQ(recs[1].data, "third");
        } else {
            EXPECT_EQ(Record('2', "third"), NV_ETIMEDOUT);
            fwtest::g_fakeNow += kAuditRetrySeconds;
            ASSERT_EQ(Record('2', "fourth"), NV_SUCCESS);
            ASSERT_NE(std::string(AuditCurrentFile()), firstFile);
            auto recs = Records(AuditCurrentFile());
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs[0].data, "fourth");
        }
    }
}

// A record costs one write and no seek: the writer keeps the file's position itself, from the
// end of the file it opened (records already there stay in front) through every record, and a
// record cut short and taken back leaves the next one where the cut one started.
namespace {
int g_seeks = 0;
int g_writes = 0;
off_t CountingSeek(int fd, off_t off, int whence)
{
    ++g_seeks;
    return lseek(fd, off, whence);
}
ssize_t CountingWrite(int fd, const void* b, size_t n)
{
    ++g_writes;
    return write(fd, b, n);
}
}  // namespace

TEST_F(Audit, ARecordIsOneWriteWithoutASeek)
{
    ASSERT_EQ(Record('2', "before"), NV_SUCCESS);
    const std::string file = AuditCurrentFile();
    // The writer starts again on the same file: it goes on after the record there.
    ResetAuditForTest();
    SetAuditScramblers(constants_);
    ASSERT_EQ(Record('2', "opened again"), NV_SUCCESS);
    ASSERT_EQ(std::string(AuditCurrentFile()), file);
    g_seeks = g_writes = 0;
    nv_sys.lseek = CountingSeek;
    nv_sys.write = CountingWrite;
    for (const char* text : {"one", "two", "three"}) ASSERT_EQ(Record('2', text), NV_SUCCESS);
    EXPECT_EQ(g_seeks, 0);
    EXPECT_EQ(g_writes, 3);
    // Cut short after 6 bytes, taken back; the next record goes where it started.
    static int calls;
    calls = 0;
    nv_sys.write = [](int fd, const void* b, size_t n) -> ssize_t {
        if (calls++ == 0) return write(fd, b, n > 6 ? 6 : n);
        errno = ENOSPC;
        return -1;
    };
    EXPECT_EQ(Record('2', "cut short"), NV_EFAULT);
    nv_sys.write = CountingWrite;
    ASSERT_EQ(Record('2', "after the cut"), NV_SUCCESS);
    ASSERT_EQ(Record('2', "last"), NV_SUCCESS);
    NV_SyscallReset();
    auto recs = Records(file);
    std::vector<std::string> texts;
    for (const auto& r : recs) texts.push_back(r.data);
    EXPECT_EQ(texts, (std::vector<std::string>{"before", "opened again", "one", "two", "three", "after the cut", "last"}));
}

TEST_F(Audit, NoKeyMaterialNoFile)
{
    ResetAuditForTest();  // forget the constants the fixture set
    EXPECT_EQ(Record('2', "segredo"), NV_ENOENT);
    EXPECT_FALSE(Exists("audit"));

    // The installation's key file is read when no constants were given.
    ResetAuditForTest();
    char text[512];
    ASSERT_EQ(FormatScramblerConstants(constants_, text, sizeof text), NV_SUCCESS);
    WriteConfig("etc/scramblers.key", text);
    ASSERT_EQ(chmod("etc/scramblers.key", 0600), 0);
    fwtest::g_fakeNow = start_ + 1000;
    ASSERT_EQ(Record('2', "com chave"), NV_SUCCESS);
    auto recs = Records(AuditCurrentFile());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].data, "com chave");
}

TEST_F(Audit, ChainSchemeWithoutAuditKey)
{
    constants_ = fwtest::TestConstants(false);
    SetAuditScramblers(constants_);
    ASSERT_EQ(Record('1', "resposta ao terminal"), NV_SUCCESS);
    auto recs = Records(AuditCurrentFile());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].data, "resposta ao terminal");
}

// The field lists start and end empty and per thread for every test of the process.
class MessageFields : public fwtest::FrameworkState {};

// The bank module's build: one pair of lists for the whole process.
struct ProcessWideFields {
    ProcessWideFields()
    {
        SetMessageFieldScope(MessageFieldScope::Process);
        ClearMessageFields(0);
        ClearMessageFields(1);
    }
    ~ProcessWideFields()
    {
        ClearMessageFields(0);
        ClearMessageFields(1);
        SetMessageFieldScope(MessageFieldScope::PerThread);
    }
};

TEST_F(MessageFields, ProcessWideListsAreSharedByEveryThread)
{
    EXPECT_EQ(GetMessageFieldScope(), MessageFieldScope::PerThread) << "the default";
    ClearMessageFields(1);
    AddMessageField(1, 99, 1);  // this thread's own list, not seen below
    {
        ProcessWideFields scope;
        EXPECT_EQ(GetMessageFieldScope(), MessageFieldScope::Process);
        std::thread([] {
            for (int i = 0; i < 20; ++i) AddMessageField(1, uint16_t(i), 2);
            AddMessageField(0, 7, 3);
        }).join();
        MessageFieldList host, term;
        GetMessageFieldList(1, &host);
        GetMessageFieldList(0, &term);
        EXPECT_EQ(host.count, kAuditMaxFields) << "marked by another thread, limited to 16";
        EXPECT_EQ(host.fields[0].offset, 0);
        EXPECT_EQ(host.fields[15].offset, 15);
        EXPECT_EQ(term.count, 1);
        std::thread([] { ClearMessageFields(1); }).join();
        GetMessageFieldList(1, &host);
        EXPECT_EQ(host.count, 0);
    }
    MessageFieldList mine;
    GetMessageFieldList(1, &mine);
    ASSERT_EQ(mine.count, 1) << "the per-thread list is back as it was";
    EXPECT_EQ(mine.fields[0].offset, 99);
    ClearMessageFields(1);
}

TEST_F(MessageFields, ShiftMovesEveryOffsetAndDropsWhatLeavesTheRange)
{
    ProcessWideFields scope;
    AddMessageField(0, 10, 4);
    AddMessageField(0, 65000, 8);
    AddMessageField(0, 200, 2);
    ShiftMessageFields(0, 0);
    ShiftMessageFields(3, 5);  // unknown kind: nothing
    ShiftMessageFields(0, 600);
    MessageFieldList l;
    GetMessageFieldList(0, &l);
    ASSERT_EQ(l.count, 2);
    EXPECT_EQ(l.fields[0].offset, 610);
    EXPECT_EQ(l.fields[0].length, 4);
    EXPECT_EQ(l.fields[1].offset, 800);
    EXPECT_EQ(l.fields[1].length, 2);
    ShiftMessageFields(0, size_t(1) << 20);
    GetMessageFieldList(0, &l);
    EXPECT_EQ(l.count, 0);
}

TEST_F(MessageFields, PerThreadListsOfSixteen)
{
    ClearMessageFields(1);
    ClearMessageFields(0);
    for (int i = 0; i < 20; ++i) AddMessageField(1, uint16_t(i), 2);
    AddMessageField(0, 7, 3);
    AddMessageField(2, 1, 1);  // unknown kind: ignored
    MessageFieldList host, term, other;
    GetMessageFieldList(1, &host);
    GetMessageFieldList(0, &term);
    GetMessageFieldList(2, &other);
    EXPECT_EQ(host.count, kAuditMaxFields);
    EXPECT_EQ(host.fields[15].offset, 15);
    EXPECT_EQ(term.count, 1);
    EXPECT_EQ(term.fields[0].length, 3);
    EXPECT_EQ(other.count, 0);

    std::thread([] {
        MessageFieldList l;
        GetMessageFieldList(1, &l);
        EXPECT_EQ(l.count, 0);  // another thread's lists start empty
        AddMessageField(1, 1, 1);
    }).join();
    GetMessageFieldList(1, &host);
    EXPECT_EQ(host.count, kAuditMaxFields);
    ClearMessageFields(1);
    GetMessageFieldList(1, &host);
    EXPECT_EQ(host.count, 0);
}
