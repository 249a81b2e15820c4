// Reading and rewriting ini files on disk: the identity record, missing files, a file removed
// during its rewrite, and layout texts too long for the writer's inline storage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "ini_fixture.h"
#include "nv_inifile_parser.h"

namespace {

class IniRewrite : public IniDir {};

// Re-emits every line; a key named "k" gets the value in `value`, after `action` ran once.
struct Echo {
    std::string value = "new";
    void (*action)(const char* path) = nullptr;
    int events = 0;
};

NV_RESULT EchoHandler(const NV_INIFILE_EVENT* ev, NV_INIFILE_WRITER* w, void* context)
{
    auto* e = static_cast<Echo*>(context);
    if (e->events++ == 0 && e->action) e->action(ev->user);
    NV_RESULT rc = w->handlers.lineEnd(w, ev);
    if (rc) return rc;
    switch (ev->kind) {
    case NV_INIFILE_EVENT_HEADER:
        rc = w->handlers.sectionLayout(w, ev);
        return rc ? rc : w->handlers.section(w, ev->section, ev->sectionLength);
    case NV_INIFILE_EVENT_KEY:
        if (std::string(ev->key, ev->keyLength) == "k") {
            rc = w->handlers.keyLayout(w, ev);
            return rc ? rc : w->handlers.keyValue(w, ev->key, ev->keyLength, e->value.data(), e->value.size());
        }
        return w->handlers.comment(w, ev);
    case NV_INIFILE_EVENT_OTHER:
        return w->handlers.comment(w, ev);
    default:
        return w->handlers.end(w);
    }
}

TEST_F(IniRewrite, IdentityFollowsTheFile)
{
    std::string ini = Path("a.ini");
    NV_INIFILE_IDENTITY absent, missing;
    NV_InifileIdentityAbsent(&absent);
    EXPECT_EQ(absent.size, ~0ull);
    EXPECT_EQ(absent.state, 2);
    ASSERT_EQ(NV_InifileIdentityOfPath(&missing, ini.c_str(), 1), 0);
    EXPECT_TRUE(NV_InifileIdentityEqual(&missing, &absent));

    // Reading a missing file: an empty document with the absent identity.
    Echo echo;
    NV_INIFILE_IDENTITY read;
    EXPECT_EQ(NV_InifileRewrite(&read, ini.c_str(), 0, EchoHandler, &echo), 0);
    EXPECT_EQ(echo.events, 1);  // only the end event
    EXPECT_TRUE(NV_InifileIdentityEqual(&read, &absent));
    EXPECT_FALSE(Exists(ini));

    // Rewriting creates it; the identity handed back is the one found on disk afterwards.
    Put(ini, "[s]\nk=old\n");
    NV_INIFILE_IDENTITY written, onDisk, again;
    ASSERT_EQ(NV_InifileRewrite(&written, ini.c_str(), 1, EchoHandler, &echo), 0);
    EXPECT_EQ(Get(ini), "[s]\nk=new\n");
    ASSERT_EQ(NV_InifileIdentityOfPath(&onDisk, ini.c_str(), 1), 0);
    EXPECT_TRUE(NV_InifileIdentityEqual(&written, &onDisk));
    ASSERT_EQ(NV_InifileRewrite(&again, ini.c_str(), 0, EchoHandler, &echo), 0);
    EXPECT_TRUE(NV_InifileIdentityEqual(&again, &onDisk));

    // Another rewrite replaces the file: another file index.
    NV_INIFILE_IDENTITY replaced;
    echo.value = "xyz";
    ASSERT_EQ(NV_InifileRewrite(&replaced, ini.c_str(), 1, EchoHandler, &echo), 0);
    EXPECT_FALSE(NV_InifileIdentityEqual(&replaced, &onDisk));

    // Without the index, a change of size is still seen.
    NV_INIFILE_IDENTITY noIndex, changed;
    ASSERT_EQ(NV_InifileIdentityOfPath(&noIndex, ini.c_str(), 0), 0);
    EXPECT_EQ(noIndex.hasFileIndex, 0);
    Put(ini, "[s]\nk=longer value\n");
    ASSERT_EQ(NV_InifileIdentityOfPath(&changed, ini.c_str(), 0), 0);
    EXPECT_FALSE(NV_InifileIdentityEqual(&noIndex, &changed));
}

// The last-write time of the identity is the file's modification time in UTC, to the
// nanosecond: across leap days, century years and 1970 in both directions.
TEST_F(IniRewrite, IdentityTimeIsTheModificationTimeInUtc)
{
    struct Case {
        int64_t seconds;
        long nanoseconds;
        unsigned year, month, day, weekday, hour, minute, second;  // weekday 1 = Sunday
    };
    const Case cases[] = {
        {0, 0, 1970, 1, 1, 5, 0, 0, 0},
        {-1, 999999999, 1969, 12, 31, 4, 23, 59, 59},
        {-2147483648LL, 0, 1901, 12, 13, 6, 20, 45, 52},
        {951782400, 500, 2000, 2, 29, 3, 0, 0, 0},
        {1709251199, 123456789, 2024, 2, 29, 5, 23, 59, 59},
        {4107542400LL, 7, 2100, 3, 1, 2, 0, 0, 0},
        {15000000000LL, 0, 2445, 5, 1, 2, 2, 40, 0},
    };
    const std::string ini = Path("t.ini");
    Put(ini, "[s]\nk=1\n");
    for (const Case& c : cases) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(c.seconds), c.nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, ini.c_str(), times, 0), 0) << c.seconds;
        NV_INIFILE_IDENTITY id;
        ASSERT_EQ(NV_InifileIdentityOfPath(&id, ini.c_str(), 1), 0);
        const NV_DATETIME& t = id.lastWriteTime;
        EXPECT_EQ(t.year, c.year) << c.seconds;
        EXPECT_EQ(t.month, c.month) << c.seconds;
        EXPECT_EQ(t.day, c.day) << c.seconds;
        EXPECT_EQ(t.weekday, c.weekday) << c.seconds;
        EXPECT_EQ(t.hour, c.hour) << c.seconds;
        EXPECT_EQ(t.minute, c.minute) << c.seconds;
        EXPECT_EQ(t.second, c.second) << c.seconds;
        EXPECT_EQ(t.nanoseconds, static_cast<uint32_t>(c.nanoseconds)) << c.seconds;
    }
}

TEST_F(IniRewrite, FileRemovedDuringItsRewriteIsCreatedFromTheMergedContent)
{
    std::string ini = Path("gone.ini");
    Put(ini, "; kept\n[s]\nk=1\n");
    Echo echo;
    echo.action = [](const char* path) { unlink(path); };
    ASSERT_EQ(NV_InifileRewriteThroughTemp(&echo, nullptr, ini.c_str(), EchoHandler), 0);
    EXPECT_EQ(Get(ini), "; kept\n[s]\nk=new\n");
    EXPECT_EQ(Entries(), std::set<std::string>{"gone.ini"});
}

TEST_F(IniRewrite, LongLayoutTextsAreKept)
{
    // Indent, separator and trailer longer than the 16 inline bytes of a layout text.
    std::string indent(40, ' '), sep = std::string(20, '\t') + "=" + std::string(20, ' ');
    std::string trailer(33, ' ');
    std::string ini = Path("long.ini");
    Put(ini, "[" + std::string(50, 'S') + "]  ; " + std::string(30, 'c') + "\n" + indent + "k" +
                 sep + "old" + trailer + "\n");
    std::string expected = "[" + std::string(50, 'S') + "]  ; " + std::string(30, 'c') + "\n" +
                           indent + "k" + sep + "new" + trailer + "\n";
    Echo echo;
    ASSERT_EQ(NV_InifileRewriteThroughTemp(&echo, nullptr, ini.c_str(), EchoHandler), 0);
    EXPECT_EQ(Get(ini), expected);

    // The writer's own text slots grow, shrink and return to inline storage.
    NV_INIFILE_WRITER w;
    NV_InifileWriterInit(&w, nullptr);
    EXPECT_EQ(w.indent.data, w.indent.local);
    ASSERT_EQ(NV_InifileWriterSetText(&w.indent, indent.data(), indent.size()), 0);
    EXPECT_NE(w.indent.data, w.indent.local);
    EXPECT_EQ(w.indent.capacity, 40u);
    ASSERT_EQ(NV_InifileWriterSetText(&w.indent, indent.data(), 17), 0);
    EXPECT_EQ(w.indent.capacity, 24u);
    EXPECT_EQ(std::string(w.indent.data, w.indent.length), std::string(17, ' '));
    NV_InifileWriterResetLayout(&w);
    EXPECT_EQ(w.indent.data, w.indent.local);
    EXPECT_EQ(std::string(w.indent.data, w.indent.length), "  ");
}

TEST_F(IniRewrite, WriterQuotesWhatAReadWouldChange)
{
    struct {
        const char* value;
        const char* line;
    } cases[] = {
        {" lead", "k=\" lead\""},   {"trail\t", "k=\"trail\t\""}, {"\"q\"", "k=\"\"q\"\""},
        {"'q'", "k=\"'q'\""},       {"\"q'", "k=\"q'"},           {"x", "k=x"},
        {" ", "k= "},               {"a b", "k=a b"},             {"", "k="},
    };
    for (const auto& c : cases) {
        std::string ini = Path("q.ini");
        Put(ini, "k=old\n");
        Echo echo;
        echo.value = c.value;
        ASSERT_EQ(NV_InifileRewriteThroughTemp(&echo, nullptr, ini.c_str(), EchoHandler), 0);
        EXPECT_EQ(Get(ini), std::string(c.line) + "\n") << c.value;

        // Read back (quotes removed), the value is what was written - except a lone blank,
        // which a read trims.
        struct Capture {
            static NV_RESULT Fn(const NV_INIFILE_EVENT* ev, void* ctx)
            {
                if (ev->kind == NV_INIFILE_EVENT_KEY)
                    *static_cast<std::string*>(ctx) = std::string(ev->value, ev->valueLength);
                return 0;
            }
        };
        std::string back;
        ASSERT_EQ(NV_InifileScanFile(Capture::Fn, &back, ini.c_str(), 0), 0);
        if (std::string(c.value) != " ") {
            EXPECT_EQ(back, c.value) << c.value;
        }
    }
}

}  // namespace
