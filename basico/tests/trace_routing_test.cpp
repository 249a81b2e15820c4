// Trace routing: the rendered line, routing by level to the three sinks, the operator-message
// files (layout, naming, never replacing, no leftovers), card-number masking and the front ends.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "trace_capture.h"
#include "framework_test_support.h"
#include "server_core.h"
#include "trace_routing.h"

using fwtest::Exists;
using fwtest::ListDir;
using fwtest::ReadFile;

namespace {

// The parts are linked and not copied, so `first` and everything chained behind it must outlive
// the returned message.
NV_TRACE_MSG Msg(const char* context, int level, const char* text, const char* file, int line,
                 NV_TRACE_PART* first = nullptr)
{
    return NV_TRACE_MSG{NV_TRACEMSG_KIND, first, context, text, file, line, level};
}

// The extra byte is for the terminator. Each rendering also checks that the returned length equals
// the length of the text actually written.
std::string Render(const NV_TRACE_MSG& m)
{
    char out[kTraceLineMax + 1];
    size_t n = RenderTraceRecord(&m, out, sizeof out);
    EXPECT_EQ(n, std::strlen(out));
    return out;
}

// The text field has a fixed size and is padded with zeros, so it is cut at the first zero byte. A
// text that fills the field has none; find then returns npos and substr keeps the whole field.
std::string MessageText(const std::string& record)
{
    std::string text = record.substr(kOperatorMessageTextOffset, kOperatorMessageTextSize);
    return text.substr(0, text.find('\0'));
}

}  // namespace

TEST(TraceRender, RecordWithoutParts)
{
    // Context and level are printed even when the context is empty. An empty text drops the msg
    // item, and file and line appear only together: a line of 0 or an empty file name removes
    // both.
    struct Case { const char* ctx; int level; const char* text; const char* file; int line; const char* line_; } cases[] = {
        {"NBIBLLOG", 5, "x", "a.c", 7, "ctx:NBIBLLOG,lvl:5,msg:\"x\",file:a.c,line:7"},
        {"", 10, "", "a.c", 7, "ctx:,lvl:10,file:a.c,line:7"},
        {"nvpr/file", 30, "t", "a.c", 0, "ctx:nvpr/file,lvl:30,msg:\"t\""},
        {"c", 1, "t", "", 9, "ctx:c,lvl:1,msg:\"t\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Render(Msg(c.ctx, c.level, c.text, c.file, c.line)), c.line_);
}

TEST(TraceRender, PartsInChainOrder)
{
    // This part and the one of unknown kind add nothing to the line. They sit in the chain to show
    // that the walk passes over them and still renders the parts behind.
    NV_TRACE_CONTEXT src;
    NV_TraceContextInit(&src, "ctxnode", "Fn", "b.c", 3);
    NV_TRACE_CALL_ERROR libc{{NV_TRACEMSG_LIBC_KIND, nullptr}, "open", 2};
    NV_TRACE_CALL_ERROR w32{{NV_TRACEMSG_WIN32_KIND, nullptr}, "LockFile", 33};
    NV_TRACE_CALL_ERROR sock{{NV_TRACEMSG_WINSOCK_KIND, nullptr}, "recv", 10054};
    // The previous pointer decides the form: null gives malloc(128), while 0x1000 in the next part
    // gives realloc(0x1000,64).
    NV_TRACE_ALLOC alloc{{NV_TRACEMSG_ALLOC_KIND, nullptr}, 128, nullptr, 0};
    NV_TRACE_ALLOC re{{NV_TRACEMSG_ALLOC_KIND, nullptr}, 64, reinterpret_cast<const void*>(0x1000), 0};
    NV_TRACE_PART other{"GWP_TraceMessage_Frame", nullptr};
    libc.part.next = &w32.part;
    w32.part.next = &sock.part;
    sock.part.next = &src.part;
    src.part.next = &alloc.part;
    alloc.part.next = &re.part;
    re.part.next = &other;
    auto m = Msg("k", 2, "", "", 0, &libc.part);
    EXPECT_EQ(Render(m), "ctx:k,lvl:2,libc:open:2,w32:LockFile:33,winsock:recv:10054,malloc(128),realloc(0x1000,64)");

    // Only the name and the address are rendered; the numeric code does not appear in the line.
    NV_TRACE_EXCEPTION x{{NV_TRACEMSG_EXCEPTION_KIND, nullptr}, nullptr, "ACCESS_VIOLATION",
                         reinterpret_cast<const void*>(0xbeef), 0xC0000005u};
    EXPECT_EQ(Render(Msg("nvpr/win32exception", 20, "", "", 0, &x.part)),
              "ctx:nvpr/win32exception,lvl:20,win32exc:ACCESS_VIOLATION:0xbeef");
}

TEST(TraceRender, CutAt199Characters)
{
    std::string text(300, 'z');
    auto line = Render(Msg("c", 5, text.c_str(), "a.c", 1));
    // The part up to the opening quote takes 17 characters, so with a limit of 199 there is room
    // for 182 of the 300 'z'. The closing quote, file and line are lost.
    EXPECT_EQ(line.size(), kTraceLineMax);
    EXPECT_EQ(line.substr(0, 20), "ctx:c,lvl:5,msg:\"zzz");
    char small[10];
    auto m = Msg("context", 5, "x", "", 0);
    // Ten bytes hold nine characters and the terminator. The result is the count written, not the
    // length the full line would have had, as snprintf would return.
    EXPECT_EQ(RenderTraceRecord(&m, small, sizeof small), 9u);
    EXPECT_STREQ(small, "ctx:conte");
}

TEST(CardMasking, NumbersAndTracksInTexts)
{
    // A card number keeps its first six and last four digits: 16 digits become 6, six stars and 4.
    // Behind the '=' or 'D' of a track the first seven digits stay and the rest is starred, so 17
    // digits become 7 and ten stars.
    struct Case { const char* in; const char* out; } cases[] = {
        {"cartao 4761739001010119 ok", "cartao 476173******0119 ok"},
        {";4761739001010119=25121011234567890?", ";476173******0119=2512101**********?"},
        {"4761739001010119D2512101123", "476173******0119D2512101***"},
        {"nsu 4761739001010118 ok", "nsu 4761739001010118 ok"},  // fails the Luhn check
        {"123456789012", "123456789012"},                        // too short for a card
        {"20240229123456", "20240229123456"},                    // a time stamp (not Luhn)
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        // Masks in place. Each digit is replaced by one star, so the length stays and the string
        // remains consistent.
        MaskCardNumbers(s.data());
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// The tests count on numbering from arq_0000, so each one must start without messages in tmp.
class OperatorMessages : public fwtest::InstallTree {};

TEST_F(OperatorMessages, RecordLayout)
{
    std::string text(300, 'm');
    // No test code has created tmp here, so the writer has to make the directory itself.
    ASSERT_EQ(WriteOperatorMessage(text.c_str()), NV_SUCCESS);
    std::string rec = ReadFile("tmp/arq_0000.msg");
    ASSERT_EQ(rec.size(), kOperatorMessageRecordSize);
    EXPECT_EQ(rec.substr(0, 8), "Corvanet");  // fills the 8 bytes, no terminator
    // The 300 characters are cut to the 256 of the text field, which then has no terminator.
    EXPECT_EQ(rec.substr(8, 256), std::string(256, 'm'));
    struct stat st;
    ASSERT_EQ(stat("tmp/arq_0000.msg", &st), 0);
    // Only the owner may read or write a message file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(WriteOperatorMessage("short"), NV_SUCCESS);
    rec = ReadFile("tmp/arq_0001.msg");
    ASSERT_EQ(rec.size(), kOperatorMessageRecordSize);
    EXPECT_EQ(rec.substr(8, 6), std::string("short\0", 6));
    // The name takes 8 bytes and "short" 5, so zeros run from offset 13 to the end of the record:
    // 13 + 251 = 264 bytes.
    EXPECT_EQ(rec.substr(13), std::string(251, '\0'));
}

TEST_F(OperatorMessages, ModuleNameWithoutAcquirerName)
{
    // Without an acquirer name the field is made from the id: 5 becomes "005" padded with zeros to
    // 8 bytes, and an id too large for that gives a fixed word cut to 8. The explicit length is
    // needed because a string built from the literal alone would end at its first zero.
    struct Case { int id; std::string name; } cases[] = {
        {5, std::string("005\0\0\0\0\0", 8)},
        {1234567890, "Desconhe"},
    };
    for (const auto& c : cases) {
        ResetTraceRoutingForTest();
        SetModuleIdentity(c.id, nullptr);
        ASSERT_EQ(WriteOperatorMessage("x"), NV_SUCCESS);
        auto names = ListDir("tmp");
        ASSERT_FALSE(names.empty());
        std::string rec = ReadFile("tmp/" + names.back());
        EXPECT_EQ(rec.substr(0, 8), c.name) << c.id;
        // Empties the directory so that names.back() is the only file, and thus the right one, in
        // the next round.
        for (auto& n : names) unlink(("tmp/" + n).c_str());
    }
}

TEST_F(OperatorMessages, TakesTheFirstFreeNameAndNeverReplaces)
{
    ASSERT_EQ(mkdir("tmp", 0700), 0);
    for (int i = 0; i < 5; ++i) {
        char name[32];
        // Uses the writer's own path format, so the occupied names are exactly those it will try.
        snprintf(name, sizeof name, kOperatorMessagePathFormat, i);
        fwtest::WriteFile(name, "old" + std::to_string(i));
    }
    // Slots 0 to 4 are taken, so the message must land in slot 5.
    ASSERT_EQ(WriteOperatorMessage("new"), NV_SUCCESS);
    EXPECT_EQ(MessageText(ReadFile("tmp/arq_0005.msg")), "new");
    for (int i = 0; i < 5; ++i) {
        char name[32];
        snprintf(name, sizeof name, kOperatorMessagePathFormat, i);
        EXPECT_EQ(ReadFile(name), "old" + std::to_string(i));
    }
}

TEST_F(OperatorMessages, AllNamesTakenDropsTheMessageWithoutLeftovers)
{
    ASSERT_EQ(mkdir("tmp", 0700), 0);
    for (int i = 0; i < kOperatorMessageSlots; ++i) {
        char name[32];
        snprintf(name, sizeof name, kOperatorMessagePathFormat, i);
        fwtest::WriteFile(name, "old");
    }
    // With every slot taken the message is given up and the caller is told so; no old file is
    // sacrificed for it.
    EXPECT_EQ(WriteOperatorMessage("lost"), NV_EEXIST);
    auto names = ListDir("tmp");
    // An unchanged count shows that nothing was added, and the loop below that no temporary name
    // is among the files.
    EXPECT_EQ(names.size(), size_t(kOperatorMessageSlots));
    for (auto& n : names) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

TEST_F(OperatorMessages, FailedWriteLeavesNoTemporaryFile)
{
    ASSERT_EQ(mkdir("tmp", 0700), 0);
    // Simulates a full disk: every write fails with ENOSPC. The lambda captures nothing, so it can
    // stand in for the function pointer.
    nv_sys.write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_NE(WriteOperatorMessage("x"), NV_SUCCESS);
    NV_SyscallReset();
    // Neither a temporary file nor an incomplete message under its final name may remain.
    EXPECT_TRUE(ListDir("tmp").empty());
}

TEST_F(OperatorMessages, ConcurrentWritersGetDistinctFiles)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // The results are not checked in the threads; a failed write shows up below as a
            // missing file.
            for (int i = 0; i < 10; ++i) WriteOperatorMessage(("t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
        });
    for (auto& th : threads) th.join();
    auto names = ListDir("tmp");
    ASSERT_EQ(names.size(), 40u);
    std::set<std::string> texts;
    for (auto& n : names) {
        std::string rec = ReadFile("tmp/" + n);
        ASSERT_EQ(rec.size(), kOperatorMessageRecordSize) << n;
        texts.insert(MessageText(rec));
    }
    // Four threads with ten messages each give 40 files. That all 40 texts differ proves that no
    // writer overwrote or repeated another's message.
    EXPECT_EQ(texts.size(), 40u);
}

TEST_F(OperatorMessages, FrontEndMasksCardNumbers)
{
    WriteFrontEndMessage("", "Fn", __FILE__, __LINE__, "cartao 4761739001010119 recusado");
    EXPECT_EQ(MessageText(ReadFile("tmp/arq_0000.msg")), "cartao 476173******0119 recusado");
    LogText t;
    // The formatted text takes the same way as a plain one and lands in the next free slot, 0001.
    WriteFrontEndFormatted("", "Fn", __FILE__, __LINE__, FormatLogText(t, "codigo %d", 42));
    EXPECT_EQ(MessageText(ReadFile("tmp/arq_0001.msg")), "codigo 42");
}

class TraceRouting : public fwtest::InstallTree {};

TEST_F(TraceRouting, RoutesByLevel)
{
    // Levels 10 and 11 sit on either side of the limit: up to 10 a line reaches the sinks, from 11
    // on it does not.
    struct Case { int level; bool reaches; } cases[] = {{5, true}, {10, true}, {11, false}, {20, false}};
    int messages = 0;
    for (const auto& c : cases) {
        fwtest::FdCapture err(2);
        LogTraceMessage(nullptr, c.level, "NBIBLLOG", "Fn", "a.c", 7, "x");
        // The capture ends before the checks, so that a failure report on stderr does not mix with
        // the captured text.
        std::string printed = err.Finish();
        std::string expected =
            "ctx:NBIBLLOG,lvl:" + std::to_string(c.level) + ",msg:\"x\",file:a.c,line:7\n";
        EXPECT_EQ(printed, c.reaches ? expected : "") << c.level;
        if (c.reaches) ++messages;
        // The number of files grows only with the lines that got through, so it stays at 2 for
        // levels 11 and 20.
        EXPECT_EQ(ListDir("tmp").size(), size_t(messages)) << c.level;
        if (c.reaches) {
            char name[32];
            snprintf(name, sizeof name, kOperatorMessagePathFormat, messages - 1);
            // The line on stderr ends in a newline and the stored message does not, so one is
            // added for the comparison.
            EXPECT_EQ(MessageText(ReadFile(name)) + "\n", expected);
        }
    }
    // The audit trail got the two lines as kind '0' records.
    std::string file = AuditCurrentFile();
    ASSERT_FALSE(file.empty());
    // The trail is closed before it is read back, after its file name has been fetched.
    CloseAudit();
    auto records = fwtest::ReadAuditFile(file, constants_);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, '0');
    EXPECT_EQ(records[0].data, "ctx:NBIBLLOG,lvl:5,msg:\"x\",file:a.c,line:7");
    EXPECT_EQ(records[1].data, "ctx:NBIBLLOG,lvl:10,msg:\"x\",file:a.c,line:7");
}

TEST_F(TraceRouting, PlainLevel20ReachesNoSink)
{
    fwtest::FdCapture err(2);
    LogTraceMessage(nullptr, 20, "", "Fn", "a.c", 7, "nothing");
    EXPECT_EQ(err.Finish(), "");
    // Not even the directories exist: a line that is filtered out must not create them.
    EXPECT_FALSE(Exists("tmp"));
    EXPECT_FALSE(Exists("audit"));
}

TEST_F(TraceRouting, SqlErrorText)
{
    TraceCapture cap;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // The query has to fail, because the trace below takes its message and code from the error
    // state of this connection.
    EXPECT_NE(sqlite3_exec(db, "select * from missing", nullptr, nullptr, nullptr), SQLITE_OK);
    TraceSqlError("consulta", db, 30, "", "Fn", "a.c", 1);
    TraceSqlError(nullptr, nullptr, 30, "", "Fn", "a.c", 2);
    LogText label;
    TraceSqlErrorText(FormatLogText(label, "tabela %d", 3), nullptr, 30, "", "Fn", "a.c", 3);
    sqlite3_close(db);
    ASSERT_EQ(cap.msgs.size(), 3u);
    // The text is built as [label][message][code]. A missing label leaves its brackets empty, and
    // without a connection the other two read NULL and 0.
    EXPECT_EQ(cap.msgs[0].text, "[consulta][no such table: missing][1]");
    EXPECT_EQ(cap.msgs[0].level, 30);
    EXPECT_EQ(cap.msgs[1].text, "[][NULL][0]");
    EXPECT_EQ(cap.msgs[2].text, "[tabela 3][NULL][0]");
}
