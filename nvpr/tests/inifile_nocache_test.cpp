// The ini interface over the no-cache back-end: layout-keeping writes, deletes, lists, the
// length conventions, refused writes and failed rewrites that must leave the file as it was.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ini_fixture.h"
#include "nv_inifile.h"
#include "nv_inifile_parser.h"
#include "trace_capture.h"

namespace {

class IniNoCache : public IniDir {
protected:
    void SetUp() override
    {
        IniDir::SetUp();
        ASSERT_EQ(NV_InifileConfigure(NV_INIFILE_MODE_BACKEND, 1), 0);
        ASSERT_EQ(NV_InifileCurrentBackend()->id, 1u);
        ini_ = Path("test.ini");
    }

    std::string Value(const char* section, const char* key, const char* def = "<none>")
    {
        char buf[256];
        NV_InifileGetString(section, key, def, buf, sizeof buf, ini_.c_str());
        return buf;
    }
    int Set(const char* section, const char* key, const char* value)
    {
        return NV_InifileWriteString(section, key, value, ini_.c_str());
    }
    // A list as "a|b|c|".
    static std::string ListText(const char* buf, int length)
    {
        std::string s;
        for (int i = 0; i < length; ++i) s += buf[i] ? buf[i] : '|';
        return s;
    }

    std::string ini_;
};

// Each case: file before, one write, file after.
struct WriteCase {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

TEST_F(IniNoCache, WritesKeepTheLayoutOfEveryLine)
{
    const WriteCase cases[] = {
        {"lone CR line ends stay lone CRs", "[a]\rk=1\r; c\r", "a", "new", "3",
         "[a]\rk=1\r; c\r  new=3\r"},
        {"replaced value keeps indent, separator and trailer", "[a]\r\n\tk = old   \r\n", "a", "K",
         "v2", "[a]\r\n\tk = v2   \r\n"},
        {"quote character of the line is reused", "[a]\nk = 'old'\n", "a", "k", " x",
         "[a]\nk = ' x'\n"},
        {"one character value is never quoted", "[a]\nk=\"o\"\n", "a", "k", " ", "[a]\nk= \n"},
        {"missing section: header and key appended", "[a]\nx=1\n", "b", "y", "2",
         "[a]\nx=1\n[b]\n  y=2\n"},
        {"new header takes the last header's look", "[a] ; note\nx=1\n", "b", "y", "2",
         "[a] ; note\nx=1\n[b] ; note\n  y=2\n"},
        {"new key goes before the next header", "[a]\nx=1\n\n[b]\ny=2\n", "A", "n", "v",
         "[a]\nx=1\n\n  n=v\n[b]\ny=2\n"},
        {"no line end at all gets CR LF", "k=1", nullptr, "k2", "v", "k=1\r\n  k2=v\r\n"},
        {"nameless section: new key before the first header", "a=1\n[s]\nb=2\n", nullptr, "c",
         "3", "a=1\n  c=3\n[s]\nb=2\n"},
        {"repeated key loses its second line", "[s]\nk=1\nk=2\nj=0\n", "s", "k", "3",
         "[s]\nk=3\nj=0\n"},
        {"delete a key everywhere in the section", "[s]\nk=1\n;c\nk=2\n[t]\nk=3\n", "S", "K",
         nullptr, "[s]\n;c\n[t]\nk=3\n"},
        {"delete a missing key: unchanged", "[s]\r\n  k = 1 \r\n", "s", "x", nullptr,
         "[s]\r\n  k = 1 \r\n"},
        {"delete a section keeps the comments around it",
         "; top\n[a]\n; about a\nx=1\n\n[b]\ny=2\n[A]\nz=3\n;end\n", "a", nullptr, nullptr,
         "; top\n; about a\n\n[b]\ny=2\n;end\n"},
        {"lines of a broken header survive a rewrite", "[s]\nk=1\n[bad\nk=2\n", "s", "k", "9",
         "[s]\nk=9\n[bad\nk=2\n"},
    };
    for (const auto& c : cases) {
        Put(ini_, c.before);
        EXPECT_EQ(Set(c.section, c.key, c.value), 1) << c.name;
        EXPECT_EQ(Get(ini_), c.after) << c.name;
    }
    EXPECT_EQ(Entries(), std::set<std::string>{"test.ini"});  // no temporary file left
}

TEST_F(IniNoCache, ReadsFollowFileOrderAndIgnoreCase)
{
    Put(ini_, "top=0\n[Sect]\nKey = \"quoted value\"\n=empty\n[other]\nKey=x\n[sect]\nKey=second\n"
              "more=1\n");
    EXPECT_EQ(Value("SECT", "key"), "quoted value");
    EXPECT_EQ(Value("sect", "more"), "1");  // found in the second occurrence
    EXPECT_EQ(Value("", "top"), "0");
    EXPECT_EQ(Value("sect", "absent", "dflt"), "dflt");
    EXPECT_EQ(Value("nosuch", "key", nullptr), "");
    EXPECT_EQ(Value("sect", "key", "d"), "quoted value");
    char missing[8];
    EXPECT_EQ(NV_InifileGetString("a", "b", "dflt", missing, sizeof missing, Path("none.ini").c_str()),
              4);
    EXPECT_STREQ(missing, "dflt");

    char buf[128];
    // Null section: the section names, repeats included.
    int n = NV_InifileGetString(nullptr, "ignored", "d", buf, sizeof buf, ini_.c_str());
    EXPECT_EQ(ListText(buf, n + 1), "Sect|other|sect||");
    // Null key: the keys of every occurrence of the section; the empty key is not listed.
    n = NV_InifileGetString("sect", nullptr, "d", buf, sizeof buf, ini_.c_str());
    EXPECT_EQ(ListText(buf, n + 1), "Key|Key|more||");
    n = NV_InifileGetKeyValues("sect", buf, sizeof buf, ini_.c_str());
    EXPECT_EQ(ListText(buf, n + 1), "Key=quoted value|Key=second|more=1||");
    n = NV_InifileGetKeys("", buf, sizeof buf, ini_.c_str());
    EXPECT_EQ(ListText(buf, n + 1), "top||");
    n = NV_InifileGetSections(buf, sizeof buf, Path("none.ini").c_str());
    EXPECT_EQ(n, 0);
    EXPECT_EQ(buf[0], 0);
}

TEST_F(IniNoCache, LengthConventions)
{
    Put(ini_, "[s]\nk=abcd\n[t]\n[u]\n");
    char buf[16];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(NV_InifileGetString("s", "k", "d", buf, 0, ini_.c_str()), 0);
    EXPECT_EQ(buf[0], 'X');  // size 0 writes nothing
    EXPECT_EQ(NV_InifileGetString("s", "k", "d", buf, 1, ini_.c_str()), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(NV_InifileGetString("s", "k", "d", buf, 5, ini_.c_str()), 4);  // exactly size - 1
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(NV_InifileGetString("s", "k", "d", buf, 4, ini_.c_str()), 3);  // cut
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(NV_InifileGetString("s", "x", "default", buf, 4, ini_.c_str()), 3);  // default cut
    EXPECT_STREQ(buf, "def");

    // "s\0t\0u\0" + final zero: 7 bytes fit exactly; one byte less cuts to size - 2.
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(NV_InifileGetSections(buf, 7, ini_.c_str()), 6);
    EXPECT_EQ(ListText(buf, 7), "s|t|u||");
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(NV_InifileGetSections(buf, 6, ini_.c_str()), 4);
    EXPECT_EQ(ListText(buf, 5), "s|t||");
    EXPECT_EQ(NV_InifileGetSections(buf, 1, ini_.c_str()), 0);
    EXPECT_EQ(buf[0], 0);
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(NV_InifileGetSections(buf, 0, ini_.c_str()), 0);
    EXPECT_EQ(buf[0], 'X');
}

TEST_F(IniNoCache, Integers)
{
    Put(ini_, "[n]\nplain=42\nneg=-2147483648\nempty=\nsuffix=12x\nbig=2147483648\nq=\"7\"\n");
    struct {
        const char* key;
        int expected;
    } cases[] = {
        {"plain", 42}, {"neg", -2147483647 - 1}, {"empty", -1}, {"suffix", -1},
        {"big", -1},   {"q", 7},                  {"missing", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NV_InifileGetInt("n", c.key, -1, ini_.c_str()), c.expected) << c.key;
    }
    EXPECT_EQ(NV_InifileWriteInt("n", "w", -5, ini_.c_str()), 1);
    EXPECT_EQ(NV_InifileGetInt("n", "w", 0, ini_.c_str()), -5);
}

TEST_F(IniNoCache, NewFileIsOwnerOnlyAndAnExistingModeIsKept)
{
    EXPECT_EQ(Set("s", "k", "v"), 1);
    EXPECT_EQ(Get(ini_), "[s]\r\n  k=v\r\n");
    struct stat st;
    ASSERT_EQ(stat(ini_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(chmod(ini_.c_str(), 0640), 0);
    EXPECT_EQ(Set("s", "k", "w"), 1);
    ASSERT_EQ(stat(ini_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(IniNoCache, StructureChangingWritesAreRefused)
{
    const char* original = "[s]\r\nk=1\r\n";
    struct {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"s", "k", "v\r\n[x]"}, {"s", "k", "a\nb"},   {"s", "k", "a\rb"},   {"s", "k=x", "v"},
        {"s", "[x", "v"},       {"s", ";c", "v"},     {"s", " \t[x]", "v"}, {"s]", "k", "v"},
        {"s\r\n[t", "k", "v"},  {"s\n", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Put(ini_, original);
        EXPECT_EQ(Set(c.section, c.key, c.value), 0) << c.section << "/" << (c.key ? c.key : "");
        EXPECT_EQ(NV_InifileNoCacheBackend.writeValue(ini_.c_str(), c.section, "", c.key, c.value),
                  NV_EINVAL);
        EXPECT_EQ(Get(ini_), original);
    }
    EXPECT_EQ(Entries(), std::set<std::string>{"test.ini"});
}

// Fault injection: each step of the rewrite fails once; the ini file must stay as it was and
// the temporary file must be gone.
int g_failErrno;
ssize_t FailWrite(int, const void*, size_t)
{
    errno = g_failErrno;
    return -1;
}
int FailSync(int)
{
    errno = EIO;
    return -1;
}
int FailRename(const char*, const char*)
{
    errno = EXDEV;
    return -1;
}

TEST_F(IniNoCache, FailedRewriteLeavesTheFileAsItWas)
{
    const char* original = "[s]\nk=1\n";
    struct {
        const char* name;
        void (*inject)();
        NV_RESULT expected;
    } cases[] = {
        {"write", [] { g_failErrno = ENOSPC; nv_sys.write = FailWrite; }, NV_ENOSPC},
        {"fdatasync", [] { nv_sys.fdatasync = FailSync; }, NV_EIO},
        {"rename", [] { nv_sys.rename = FailRename; }, NV_EXDEV},
    };
    for (const auto& c : cases) {
        Put(ini_, original);
        TraceCapture capture;
        c.inject();
        NV_RESULT rc = NV_InifileNoCacheBackend.writeValue(ini_.c_str(), "s", "", "k", "2");
        NV_SyscallReset();
        EXPECT_EQ(rc, c.expected) << c.name;
        EXPECT_EQ(Get(ini_), original) << c.name;
        EXPECT_EQ(Entries(), std::set<std::string>{"test.ini"}) << c.name;
        ASSERT_FALSE(capture.msgs.empty()) << c.name;
        EXPECT_EQ(capture.msgs[0].context, "nvpr/file") << c.name;
        EXPECT_EQ(capture.msgs[0].level, 30) << c.name;
    }
}

int FailOpenAccess(const char*, int, mode_t)
{
    errno = EACCES;
    return -1;
}

TEST_F(IniNoCache, ReadErrorsGiveTheDefaultAndAreTracedInTheCallersContext)
{
    Put(ini_, "[s]\nk=1\n");
    TraceCapture capture;
    nv_sys.open = FailOpenAccess;
    EXPECT_EQ(Value("s", "k", "dflt"), "dflt");
    NV_SyscallReset();
    ASSERT_EQ(capture.msgs.size(), 1u);
    bool inIniContext = false;
    for (const auto& p : capture.msgs[0].parts) inIniContext |= p.context == "nvpr/inifile";
    EXPECT_TRUE(inIniContext);
}

TEST_F(IniNoCache, ConfigurationAndFlush)
{
    const NV_INIFILE_BACKEND* before = NV_InifileCurrentBackend();
    EXPECT_EQ(NV_InifileConfigurePath("x.ini", NV_INIFILE_MODE_BACKEND, 1), NV_EINVAL);
    EXPECT_EQ(NV_InifileConfigurePath("", NV_INIFILE_MODE_BACKEND, 3), NV_EINVAL);
    EXPECT_EQ(NV_InifileConfigure(NV_INIFILE_MODE_WRITE_POLICY, 3), NV_EINVAL);
    EXPECT_EQ(NV_InifileConfigure(9, 1), NV_EINVAL);
    EXPECT_EQ(NV_InifileCurrentBackend(), before);

    EXPECT_EQ(NV_InifileConfigure(NV_INIFILE_MODE_WRITE_POLICY, 1), 0);
    EXPECT_EQ(NV_InifileConfigure(NV_INIFILE_MODE_WRITE_POLICY, 255), 0);
    EXPECT_EQ(NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 255), 0);
    EXPECT_EQ(NV_InifileConfigure(NV_INIFILE_MODE_WRITE_POLICY, 2), NV_EINVAL);  // write-back
    EXPECT_EQ(NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 1), NV_EINVAL);      // trust a copy
    EXPECT_EQ(NV_InifileConfigurePath(ini_.c_str(), NV_INIFILE_MODE_WRITE_POLICY, 1), NV_EINVAL);
    int answer = -7;
    EXPECT_EQ(before->query(&answer, "", NV_INIFILE_MODE_WRITE_POLICY), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(before->query(&answer, "", NV_INIFILE_MODE_CHECKING), NV_EINVAL);

    EXPECT_EQ(NV_InifileCacheFlushEx(ini_.c_str(), 3), NV_EINVAL);
    EXPECT_EQ(NV_InifileCacheFlushEx(ini_.c_str(), 2), 0);
    EXPECT_EQ(NV_InifileCacheFlush(ini_.c_str()), 0);
    EXPECT_EQ(NV_InifileCacheClear(), 0);
}

TEST_F(IniNoCache, ExistsAndClearAttributes)
{
    EXPECT_EQ(NV_InifileExists(ini_.c_str()), 0);
    Put(ini_, "");
    EXPECT_EQ(NV_InifileExists(ini_.c_str()), 1);
    ASSERT_EQ(chmod(ini_.c_str(), 0444), 0);
    EXPECT_EQ(NV_FileClearAttributes(ini_.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(ini_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(NV_FileClearAttributes(Path("none").c_str()), 0);
}

}  // namespace
