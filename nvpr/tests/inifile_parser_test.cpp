// Ini line parser: line recognition, quotes, line ends, the working-buffer limit, refills and
// the stop and error rules of readers and handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nv_inifile_parser.h"

namespace {

// One event as text: kind letter, then the parts that matter for that kind.
std::string Describe(const NV_INIFILE_EVENT* ev)
{
    std::string s;
    switch (ev->kind) {
    case NV_INIFILE_EVENT_HEADER:
        return "H[" + std::string(ev->section, ev->sectionLength) + "]";
    case NV_INIFILE_EVENT_KEY:
        return "K[" + std::string(ev->section, ev->sectionLength) + "]" +
               std::string(ev->key, ev->keyLength) + "=" + std::string(ev->value, ev->valueLength) + "|";
    case NV_INIFILE_EVENT_OTHER:
        return "O(" + std::string(ev->line, ev->lineLength) + ")";
    default:
        return "E";
    }
}

struct Recorder {
    std::vector<std::string> events;
    std::vector<std::string> lineEnds;
    int stopAfter = -1;           // return NV_FINISHED after this many events
    NV_RESULT failWith = 0;       // ... or this error
};

NV_RESULT Record(const NV_INIFILE_EVENT* ev, void* context)
{
    auto* r = static_cast<Recorder*>(context);
    r->events.push_back(Describe(ev));
    r->lineEnds.push_back(std::string(ev->lineEnd, ev->lineEndLength));
    if (r->stopAfter >= 0 && static_cast<int>(r->events.size()) == r->stopAfter) {
        return r->failWith ? r->failWith : NV_FINISHED;
    }
    return NV_SUCCESS;
}

std::string Join(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& e : v) s += e + " ";
    return s;
}

std::string Parse(const std::string& text, unsigned flags, Recorder* r = nullptr)
{
    Recorder local;
    if (!r) r = &local;
    NV_RESULT rc = NV_InifileParseBuffer(text.data(), text.size(), Record, r, "u", flags);
    return (rc ? "rc" + std::to_string(rc) + " " : "") + Join(r->events);
}

struct LexCase {
    const char* name;
    std::string text;
    unsigned flags;
    std::string expected;
};

const unsigned kOther = NV_INIFILE_OTHER_LINES;
const unsigned kKeep = NV_INIFILE_KEEP_QUOTES;

TEST(InifileParser, LineRecognitionTable)
{
    const LexCase cases[] = {
        {"blanks kept in header name", "[ a b ]\r\nk=v\r\n", 0, "H[ a b ] K[ a b ]k=v| E "},
        {"header runs to last bracket", "[a]]\n", 0, "H[a]] E "},
        {"first bracket part of name", "[[a]] ; note\n", 0, "H[[a]] E "},
        {"leading blanks and 0x1A", " \t\x1a[s]\n", 0, "H[s] E "},
        {"blanks around separator", "  key \t=  value \t \n", 0, "K[]key=value| E "},
        {"only blanks after separator", "k=   \n", 0, "K[]k=| E "},
        {"semicolon inside value", "k=a ; b\n", 0, "K[]k=a ; b| E "},
        {"empty key", "=v\n", 0, "K[]=v| E "},
        {"comment only at line start", "; c\n  ;c2\nk=1\n", kOther, "O(; c) O(  ;c2) K[]k=1| E "},
        {"other lines hidden without flag", "; c\n\nnoeq\nk=1\n", 0, "K[]k=1| E "},
        {"blank and unrecognised lines", "\n  \nnoeq\n", kOther, "O() O(  ) O(noeq) E "},
        {"double quotes removed", "k=\"a b\"\n", 0, "K[]k=a b| E "},
        {"single quotes removed", "k='x'\n", 0, "K[]k=x| E "},
        {"quotes kept with flag 16", "k=\"a b\"\n", kKeep, "K[]k=\"a b\"| E "},
        {"mixed quotes kept", "k=\"a'\n", 0, "K[]k=\"a'| E "},
        {"lone quote kept", "k=\"\n", 0, "K[]k=\"| E "},
        {"empty quoted value", "k=\"\"\n", 0, "K[]k=| E "},
        {"zero byte ends the value", std::string("k=a\0b=c\n", 8), 0, "K[]k=a| E "},
        {"zero byte before separator", std::string("k\0=v\n", 5), kOther, std::string("O(k\0=v) E ", 10)},
        {"key lines take the current section", "a=1\n[s]\nb=2\n[t]\nc=3", 0,
         "K[]a=1| H[s] K[s]b=2| H[t] K[t]c=3| E "},
        {"unclosed header hides its keys", "[s]\nk=1\n[bad\nk=2\n[t]\nk=3\n", kOther,
         "H[s] K[s]k=1| O([bad) O(k=2) H[t] K[t]k=3| E "},
        {"empty header name hides its keys", "[]\nk=2\n", 0, "E "},
        {"empty document", "", kOther, "E "},
        {"last line without line end", "a=1\nb=2", 0, "K[]a=1| K[]b=2| E "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(c.text, c.flags), c.expected) << c.name;
    }
}

TEST(InifileParser, FirstLineEndFixesTheDocumentsLineEnd)
{
    struct {
        std::string text;
        const char* lineEnd;
    } cases[] = {
        {"a=1\rb=2\r\n", "\r"},
        {"a=1\nb=2\r\n", "\n"},
        {"a=1\r\nb=2\n", "\r\n"},
        {"a=1", "\r\n"},  // none met: the default
    };
    for (const auto& c : cases) {
        Recorder r;
        Parse(c.text, 0, &r);
        ASSERT_FALSE(r.lineEnds.empty());
        for (const auto& le : r.lineEnds) EXPECT_EQ(le, c.lineEnd) << c.text;
    }
    // Lone CRs separate lines like any other line end.
    EXPECT_EQ(Parse("a=1\rb=2\r\rc=3", kOther), "K[]a=1| K[]b=2| O() K[]c=3| E ");
}

TEST(InifileParser, LineTooLongForTheWorkingBufferIsRefused)
{
    std::string fits = "k=" + std::string(NV_INIFILE_LEXER_TEXT - 3, 'v') + "\n";  // 4088 bytes
    Recorder r;
    EXPECT_EQ(NV_InifileParseBuffer(fits.data(), fits.size(), Record, &r, "", 0), 0);
    ASSERT_EQ(r.events.size(), 2u);

    std::string tooLong = "k=" + std::string(NV_INIFILE_LEXER_TEXT, 'v') + "\n";
    Recorder r2;
    EXPECT_EQ(NV_InifileParseBuffer(tooLong.data(), tooLong.size(), Record, &r2, "", 0), NV_EILSEQ);
    EXPECT_TRUE(r2.events.empty());  // no end event after a failure

    // The section name shares the window with the pending line.
    std::string section(300, 's');
    std::string line = "k=" + std::string(NV_INIFILE_LEXER_TEXT - 200, 'v') + "\n";
    std::string withSection = "[" + section + "]\n" + line;
    Recorder r3;
    EXPECT_EQ(NV_InifileParseBuffer(withSection.data(), withSection.size(), Record, &r3, "", 0),
              NV_EILSEQ);
    EXPECT_EQ(r3.events.size(), 1u);  // the header came through
    Recorder r4;
    EXPECT_EQ(NV_InifileParseBuffer(line.data(), line.size(), Record, &r4, "", 0), 0);
}

// A reader that hands out at most `chunk` bytes per call, to push lines across refills.
struct ChunkReader {
    const std::string* text;
    size_t position;
    size_t chunk;
    int calls;
    int failAtCall;
};

NV_RESULT ReadChunk(void* context, size_t* count, void* dst, size_t room)
{
    auto* r = static_cast<ChunkReader*>(context);
    if (++r->calls == r->failAtCall) return NV_EIO;
    size_t n = std::min({room, r->chunk, r->text->size() - r->position});
    memcpy(dst, r->text->data() + r->position, n);
    r->position += n;
    *count = n;
    return NV_SUCCESS;  // the end is reported by a read that gives nothing
}

TEST(InifileParser, RefillsKeepSectionAndLinesWhole)
{
    // Long enough for many refills; CR LF pairs and headers fall on every chunk boundary.
    std::string text;
    for (int s = 0; s < 40; ++s) {
        text += "[Section" + std::to_string(s) + "]\r\n; comment line\r\n";
        for (int k = 0; k < 30; ++k) {
            text += "key" + std::to_string(k) + " = \"value " + std::to_string(s * 100 + k) + "\"\r\n";
        }
    }
    Recorder whole;
    ASSERT_EQ(NV_InifileParseBuffer(text.data(), text.size(), Record, &whole, "", kOther), 0);
    ASSERT_EQ(whole.events.size(), 40u * 32 + 1);
    for (size_t chunk : {1u, 2u, 7u, 4087u, 5000u}) {
        ChunkReader reader{&text, 0, chunk, 0, -1};
        Recorder r;
        ASSERT_EQ(NV_InifileParse(ReadChunk, &reader, Record, &r, "", kOther), 0) << chunk;
        EXPECT_EQ(r.events, whole.events) << chunk;
        for (const auto& le : r.lineEnds) ASSERT_EQ(le, "\r\n") << chunk;
    }
}

TEST(InifileParser, StopAndErrorRules)
{
    const std::string text = "[a]\nk=1\nk=2\n";
    // NV_FINISHED from the handler stops early; the end event still comes and the parse succeeds.
    Recorder stop;
    stop.stopAfter = 2;
    EXPECT_EQ(Parse(text, 0, &stop), "H[a] K[a]k=1| E ");

    // An error ends at once, without the end event.
    Recorder fail;
    fail.stopAfter = 1;
    fail.failWith = NV_ENOSPC;
    EXPECT_EQ(Parse(text, 0, &fail), "rc28 H[a] ");

    // A reader error ends the parse with that error.
    ChunkReader reader{&text, 0, 4, 0, 3};
    Recorder r;
    EXPECT_EQ(NV_InifileParse(ReadChunk, &reader, Record, &r, "", 0), NV_EIO);
    EXPECT_EQ(Join(r.events), "H[a] K[a]k=1| ");

    // The user text reaches the handler.
    struct Check {
        static NV_RESULT Fn(const NV_INIFILE_EVENT* ev, void* ctx)
        {
            *static_cast<std::string*>(ctx) = ev->user;
            return 0;
        }
    };
    std::string user;
    NV_InifileParseBuffer("", 0, Check::Fn, &user, "some/path.ini", 0);
    EXPECT_EQ(user, "some/path.ini");
}

}  // namespace
