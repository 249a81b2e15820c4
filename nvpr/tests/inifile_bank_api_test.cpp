// The bank module's ini calls over the same interface and cache: the "Aprox" readers, the
// unnamed top section, key and section removal, and the bank module's rules (cut lists, plain
// configuration, flush of a path not cached).
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "ini_fixture.h"
#include "nv_inifile.h"
#include "nv_inifile_cache.h"
#include "trace_capture.h"

namespace {

// Runs the ini calls against small files and compares return codes, returned text and the bytes on
// disk. Reads fill the cache; writes reach the file at once unless the deferred policy is set.
// Rules, policies and cache contents are process-wide, so tests that change them rely on the
// tear-down to restore the defaults. The last test makes opening files fail through nv_sys and
// checks that each public call is named in the traces raised below it.
class IniBankApi : public IniDir {
protected:
    void SetUp() override
    {
        IniDir::SetUp();
        // Only the name is set here; a test that needs content writes the file itself.
        ini_ = Path("bank.ini");
    }
    void TearDown() override
    {
        NV_InifileSetRules(nullptr);
        NV_InifileConfigure(NV_INIFILE_MODE_WRITE_POLICY, 255);
        NV_InifileConfigure(NV_INIFILE_MODE_CHECKING, 255);
        // Clearing tries to write deferred changes back, so it runs before the base class's
        // tear-down, while the directory is still in use.
        NV_InifileCacheClear();
        IniDir::TearDown();
    }
    std::string Read(const char* section, const char* key, const char* def = "<none>")
    {
        char buf[128];
        NV_InifileGetString(section, key, def, buf, sizeof buf, ini_.c_str());
        return buf;
    }
    // Turns a list of zero-terminated items into text: "alpha\0beta\0\0" becomes "alpha|beta|". An
    // empty item ends the list, and the length search is bounded by the rest of the buffer, so a
    // list without its final zero is not read past the end.
    static std::string Items(const char* buf, size_t size)
    {
        std::string s;
        size_t i = 0;
        while (i < size && buf[i]) {
            size_t n = strnlen(buf + i, size - i);
            s.append(buf + i, n);
            s += '|';
            i += n + 1;
        }
        return s;
    }
    int Policy(int mode)
    {
        // Starts at -1, so a query that sets nothing does not look like a policy.
        int answer = -1;
        EXPECT_EQ(NV_InifileCacheQuery(&answer, ini_.c_str(), mode), 0);
        return answer;
    }

    std::string ini_;
};

TEST_F(IniBankApi, StringReadersCutAndDefault)
{
    Put(ini_, "[s]\nlong=abcdefghijklmnopqrstuvwxyz0123\nk=v\n");
    char buf[32];

    // The fill makes it visible whether a call with size 0 touched the buffer.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(NV_InifileGetString("s", "k", "dflt", buf, 0, ini_.c_str()), 0);
    EXPECT_EQ(buf[0], 'x');  // size 0: nothing written
    // Size 1 has room for the terminator alone, so the length returned is 0 although the key
    // exists.
    EXPECT_EQ(NV_InifileGetString("s", "k", "dflt", buf, 1, ini_.c_str()), 0);
    EXPECT_EQ(buf[0], '\0');

    // A value that does not fit is cut, never replaced by the default.
    EXPECT_EQ(NV_InifileGetString("s", "long", "dflt", buf, 10, ini_.c_str()), 9);
    EXPECT_STREQ(buf, "abcdefghi");
    // A default that does not fit is cut too.
    EXPECT_EQ(NV_InifileGetString("s", "missing", "xyz", buf, 3, ini_.c_str()), 2);
    EXPECT_STREQ(buf, "xy");
    // A null path and a null default together still give a terminated empty string.
    EXPECT_EQ(NV_InifileGetString("s", "missing", nullptr, buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "");
}

TEST_F(IniBankApi, AproxReadersReadExactlyAsThePlainOnes)
{
    Put(ini_, "top=1\n[S]\nKey=Value\nn=-12\nempty=\n");
    struct Case {
        const char* section;
        const char* key;
    } cases[] = {{"s", "key"}, {"S", "KEY"}, {"s", "n"}, {"s", "empty"}, {"s", "none"},
                 {"none", "key"}, {"", "top"}};
    // The mode must have no influence on the result, so unusual numbers such as 99 and -1 are
    // tried as well.
    for (int mode : {0, 1, 2, 99, -1}) {
        for (const Case& c : cases) {
            // 16 bytes hold each value and default used here, so the comparison is not hidden by
            // cutting.
            char plain[16], aprox[16];
            int a = NV_InifileGetString(c.section, c.key, "d", plain, sizeof plain, ini_.c_str());
            int b = NV_InifileGetAproxString(c.section, mode, c.key, "d", aprox, sizeof aprox,
                                             ini_.c_str());
            EXPECT_EQ(a, b) << c.section << "/" << c.key << " mode " << mode;
            EXPECT_STREQ(plain, aprox);
            EXPECT_EQ(NV_InifileGetInt(c.section, c.key, 5, ini_.c_str()),
                      NV_InifileGetAproxInt(c.section, mode, c.key, 5, ini_.c_str()));
        }
    }
}

TEST_F(IniBankApi, IntegerReadersTakeOnlyWholeNumbers)
{
    Put(ini_, "[n]\na=12a\nb=99999999999\nc=-7\nd=\ne=2147483647\nf= 3\n");
    // The default 55 occurs nowhere in the file, so a 55 means that the text was refused: "12a"
    // for its trailing letter, 99999999999 because it does not fit an int, and the empty value.
    // 2147483647 is the largest int and is still taken.
    struct Case {
        const char* key;
        int expected;
    } cases[] = {{"a", 55}, {"b", 55}, {"c", -7}, {"d", 55}, {"e", 2147483647}, {"missing", 55}};
    for (const Case& c : cases) {
        EXPECT_EQ(NV_InifileGetInt("n", c.key, 55, ini_.c_str()), c.expected) << c.key;
        EXPECT_EQ(NV_InifileGetAproxInt("n", 3, c.key, 55, ini_.c_str()), c.expected) << c.key;
    }
}

TEST_F(IniBankApi, UnnamedTopSectionIsReadAndWrittenBeforeTheFirstHeader)
{
    Put(ini_, "; head\nver=7\n[a]\nk=1\n");
    char buf[16];
    // This reader returns 1 for success and not the length of the value.
    EXPECT_EQ(NV_InifileReadParamString("VER", "x", buf, sizeof buf, ini_.c_str()), 1);
    EXPECT_STREQ(buf, "7");
    // A missing key is a success too: the default is copied and the result is 1.
    EXPECT_EQ(NV_InifileReadParamString("k", "x", buf, sizeof buf, ini_.c_str()), 1);
    EXPECT_STREQ(buf, "x");  // a key of [a] is not a top key

    // The count covers "a" and its terminator, but not the zero that closes the list.
    EXPECT_EQ(NV_InifileGetSections(buf, sizeof buf, ini_.c_str()), 2);
    EXPECT_EQ(Items(buf, sizeof buf), "a|");  // the unnamed section is not listed

    EXPECT_EQ(NV_InifileWriteParamString("ver", "8", ini_.c_str()), 1);
    // The new key has to go above [a]; added at the end of the file it would belong to that
    // section.
    EXPECT_EQ(NV_InifileWriteParamString("added", "yes", ini_.c_str()), 1);
    EXPECT_EQ(Get(ini_), "; head\nver=8\nadded=yes\n[a]\nk=1\n");
    EXPECT_EQ(NV_InifileWriteParamString(nullptr, "v", ini_.c_str()), 0);
    EXPECT_EQ(Read("", "ver"), "8");  // a null key removed nothing

    // A file with no header at all.
    std::string other = Path("flat.ini");
    EXPECT_EQ(NV_InifileWriteParamString("a", "1", other.c_str()), 1);
    // Only the presence of the line is checked, not its exact layout.
    EXPECT_NE(Get(other).find("a=1"), std::string::npos);
    EXPECT_EQ(Get(other).find('['), std::string::npos);
    EXPECT_EQ(NV_InifileReadParamString("a", "x", buf, sizeof buf, other.c_str()), 1);
}

TEST_F(IniBankApi, RemovalsOfKeysAndSections)
{
    Put(ini_, "[keep]\nx=1\n[gone]\n; note\na=1\n\nb=2\n[keep2]\ny=2\n");
    // Removing the only key of [keep] leaves its header in the file, as the final comparison
    // shows.
    EXPECT_EQ(NV_InifileRemoveKey("keep", "x", ini_.c_str()), 1);
    EXPECT_EQ(NV_InifileRemoveKey("keep", "never", ini_.c_str()), 1);  // nothing to remove
    // A null key is refused, so a caller who passes null by mistake does not lose the whole
    // section.
    EXPECT_EQ(NV_InifileRemoveKey("keep2", nullptr, ini_.c_str()), 0);  // not a section removal
    EXPECT_EQ(Read("keep2", "y"), "2");
    // The section is found without regard to case. Its comment and blank line remain and stand
    // under [keep] afterwards.
    EXPECT_EQ(NV_InifileRemoveSection("GONE", ini_.c_str()), 1);

    char buf[32];
    EXPECT_EQ(NV_InifileGetKeys("gone", buf, sizeof buf, ini_.c_str()), 0);
    EXPECT_EQ(Items(buf, sizeof buf), "");
    EXPECT_EQ(Read("gone", "a"), "<none>");
    // Header and key lines are gone; the comment and the blank line that stood there stay.
    EXPECT_EQ(Get(ini_), "[keep]\n; note\n\n[keep2]\ny=2\n");

    EXPECT_EQ(NV_InifileRemoveSection(nullptr, ini_.c_str()), 0);
}

TEST_F(IniBankApi, WritersRefuseTextsThatWouldChangeTheFileStructure)
{
    Put(ini_, "[s]\nk=1\n");
    const std::string before = Get(ini_);
    // Each text would be read back as something else: a line break in a value starts a new line,
    // "=" in a key moves the split between key and value, "]" closes a header early, and a key
    // starting with "[" looks like a header.
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"s", "k", "a\nb"}, {"s", "k", "a\rb"}, {"s", "a=b", "1"}, {"s", "a\nb", "1"},
        {"s]", "k", "1"},   {"s\n", "k", "1"},  {"", "[x]", "1"}, {"", "k", "1\r\n[evil]"},
    };
    for (const Case& c : cases) {
        // An empty section name stands for the unnamed top section, which is written through its
        // own call.
        if (*c.section) {
            EXPECT_EQ(NV_InifileWriteString(c.section, c.key, c.value, ini_.c_str()), 0) << c.key;
        } else {
            EXPECT_EQ(NV_InifileWriteParamString(c.key, c.value, ini_.c_str()), 0) << c.key;
        }
    }
    // Removals check their names in the same way as the writers.
    EXPECT_EQ(NV_InifileRemoveKey("s", "a=b", ini_.c_str()), 0);
    EXPECT_EQ(NV_InifileRemoveSection("s]", ini_.c_str()), 0);
    EXPECT_EQ(Get(ini_), before);
}

TEST_F(IniBankApi, CutListGivesZeroUnderTheBankRulesAndKeepsWhatFitted)
{
    Put(ini_, "[alpha]\n[beta]\n[gamma]\n");
    // The three names need 6 + 5 + 6 = 17 bytes and the closing zero one more, so 14 bytes hold
    // two of them.
    char buf[14];
    // "alpha|beta|" needs 11 bytes and the final zero; "gamma" does not fit.
    EXPECT_EQ(NV_InifileGetSections(buf, sizeof buf, ini_.c_str()), 12);  // runtime: size - 2
    NV_InifileSetRules(&NV_InifileRulesBank);
    std::memset(buf, 'x', sizeof buf);
    // The bank rules change the return value alone: 0 instead of 12. The items that fitted are
    // still in the buffer, so 0 does not mean an empty list here.
    EXPECT_EQ(NV_InifileGetSections(buf, sizeof buf, ini_.c_str()), 0);
    EXPECT_EQ(Items(buf, sizeof buf), "alpha|beta|");
    // Index 10 holds the terminator of "beta"; this is the second zero, which ends the list.
    EXPECT_EQ(buf[11], '\0');
    // A list that fits is unchanged by the rules.
    char big[64];
    // 17 bytes are counted, without the closing zero.
    EXPECT_EQ(NV_InifileGetSections(big, sizeof big, ini_.c_str()), 17);
    // Size 0 and 1.
    EXPECT_EQ(NV_InifileGetSections(big, 1, ini_.c_str()), 0);
    EXPECT_EQ(big[0], '\0');
    EXPECT_EQ(NV_InifileGetSections(big, 0, ini_.c_str()), 0);
}

TEST_F(IniBankApi, PlainConfigurationUnderTheBankRules)
{
    NV_InifileSetRules(&NV_InifileRulesBank);
    // These rules refuse type 255, which the tear-down uses to restore defaults, and the prefix
    // form. That is why the tear-down sets the runtime's rules back before it configures anything.
    struct Case {
        uint32_t mode;
        int type;
        NV_RESULT expected;
    } cases[] = {
        {1, 3, NV_EINVAL},   {3, 1, NV_EINVAL},     {1, 255, NV_EINVAL},
        {2, 255, NV_EINVAL}, {0x7fff, 1, NV_EINVAL}, {1 | NV_INIFILE_MODE_PREFIX, 2, NV_EINVAL},
        {0, 0, NV_EINVAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NV_InifileConfigure(c.mode, c.type), c.expected) << c.mode << "/" << c.type;
        // A refused call must leave both settings at the values they had before it.
        EXPECT_EQ(Policy(1), 1);
        EXPECT_EQ(Policy(2), 2);
    }
    EXPECT_EQ(NV_InifileCurrentBackend(), &NV_InifileCacheBackend);
    EXPECT_EQ(NV_InifileConfigure(2, 1), 0);
    EXPECT_EQ(Policy(2), 1);
    // Each accepted change is undone by an explicit value, as 255 is not accepted under these
    // rules.
    EXPECT_EQ(NV_InifileConfigure(2, 2), 0);
    EXPECT_EQ(Policy(2), 2);
    EXPECT_EQ(NV_InifileConfigure(1, 2), 0);
    EXPECT_EQ(Policy(1), 2);
    EXPECT_EQ(NV_InifileConfigure(1, 1), 0);
    EXPECT_EQ(Policy(1), 1);
}

TEST_F(IniBankApi, FlushOfAPathNotCachedUnderTheBankRules)
{
    const std::string never = Path("never.ini");
    // The same call on the same uncached path gives NV_EINVAL here and 0 after the rules are
    // switched.
    EXPECT_EQ(NV_InifileCacheFlushEx(never.c_str(), 2), NV_EINVAL);  // runtime: refused first
    NV_InifileSetRules(&NV_InifileRulesBank);
    // With nothing cached for the path, the mode is not judged at all: even 3 and -1 give 0, while
    // 3 is refused below once the file is cached.
    for (int mode : {0, 1, 2, 3, -1}) EXPECT_EQ(NV_InifileCacheFlushEx(never.c_str(), mode), 0) << mode;

    Put(ini_, "[s]\nk=file\n");
    EXPECT_EQ(Read("s", "k"), "file");  // now cached
    EXPECT_EQ(NV_InifileCacheFlushEx(ini_.c_str(), 2), NV_EINVAL);  // immediate policy
    EXPECT_EQ(NV_InifileCacheFlushEx(ini_.c_str(), 3), NV_EINVAL);
    EXPECT_EQ(NV_InifileCacheFlushEx(ini_.c_str(), 1), 0);

    // Deferred: writes are seen at once, reach the file on flush mode 1, or go with mode 2.
    ASSERT_EQ(NV_InifileConfigure(1, 2), 0);
    // The 1 means that the change was accepted into the cache; the file is still the old one two
    // lines further on.
    EXPECT_EQ(NV_InifileWriteString("s", "k", "mine", ini_.c_str()), 1);
    EXPECT_EQ(Read("s", "k"), "mine");
    EXPECT_EQ(Get(ini_), "[s]\nk=file\n");
    EXPECT_EQ(NV_InifileCacheFlushEx(ini_.c_str(), 2), 0);
    EXPECT_EQ(Read("s", "k"), "file");
    // The cache's own call reports success as 0, unlike the string writer with its 1.
    EXPECT_EQ(NV_InifileCacheSetValue(ini_.c_str(), "s", "k", "again"), 0);
    EXPECT_EQ(Get(ini_), "[s]\nk=file\n");
    EXPECT_EQ(NV_InifileCacheFlushEx(ini_.c_str(), 1), 0);
    EXPECT_EQ(Get(ini_), "[s]\nk=again\n");
}

// Stands in for nv_sys.open and refuses each call with EACCES, so whatever needs the disk fails
// below the public call.
int FailOpen(const char*, int, mode_t)
{
    errno = EACCES;
    return -1;
}

// A trace raised under a call carries the call's own scope: context "nvpr/inifile", the
// function's name and the unit's source name.
bool NamedInTraces(const TraceCapture& capture, const std::string& function)
{
    bool named = false;
    for (const auto& m : capture.msgs) {
        for (const auto& part : m.parts) {
            // The cache's own operations below the call carry their unit's name.
            if (part.context != "nvpr/inifile" || part.function != function) continue;
            // A wrong source name fails the test by itself, but the function still counts as
            // named. The two faults are reported separately.
            EXPECT_EQ(part.file, "nvpr\\src\\nv_inifile") << function;
            named = true;
        }
    }
    return named;
}

TEST_F(IniBankApi, EveryCallNamesItselfInTheTracesRaisedBeneathIt)
{
    NV_InifileSetRules(&NV_InifileRulesBank);
    Put(ini_, "top=1\n[s]\nk=v\nn=5\n");
    // Points into ini_, so that string must not change while the lambdas below are used.
    const char* p = ini_.c_str();
    char buf[64];
    // The readers' results are ignored, since only the trace matters; the writers must also report
    // 0, as they cannot open the file.
    struct Case {
        const char* function;
        std::function<void()> call;
    } cases[] = {
        {"NV_InifileGetString", [&] { NV_InifileGetString("s", "k", "d", buf, sizeof buf, p); }},
        {"NV_InifileGetAproxString",
         [&] { NV_InifileGetAproxString("s", 1, "k", "d", buf, sizeof buf, p); }},
        {"NV_InifileReadParamString", [&] { NV_InifileReadParamString("top", "d", buf, sizeof buf, p); }},
        {"NV_InifileGetInt", [&] { NV_InifileGetInt("s", "n", 0, p); }},
        {"NV_InifileGetAproxInt", [&] { NV_InifileGetAproxInt("s", 1, "n", 0, p); }},
        {"NV_InifileGetSections", [&] { NV_InifileGetSections(buf, sizeof buf, p); }},
        {"NV_InifileGetKeys", [&] { NV_InifileGetKeys("s", buf, sizeof buf, p); }},
        {"NV_InifileGetKeyValues", [&] { NV_InifileGetKeyValues("s", buf, sizeof buf, p); }},
        {"NV_InifileWriteString", [&] { EXPECT_EQ(NV_InifileWriteString("s", "k", "w", p), 0); }},
        {"NV_InifileWriteInt", [&] { EXPECT_EQ(NV_InifileWriteInt("s", "n", 6, p), 0); }},
        {"NV_InifileRemoveKey", [&] { EXPECT_EQ(NV_InifileRemoveKey("s", "k", p), 0); }},
        {"NV_InifileRemoveSection", [&] { EXPECT_EQ(NV_InifileRemoveSection("s", p), 0); }},
        {"NV_InifileWriteParamString", [&] { EXPECT_EQ(NV_InifileWriteParamString("top", "2", p), 0); }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(NV_InifileCacheClear(), 0);  // the next call must go to the disk
        // A new capture in each round keeps messages of an earlier call from satisfying the check.
        TraceCapture capture;
        nv_sys.open = FailOpen;
        c.call();
        // The real open comes back before the next round, whose cache clearing must succeed.
        NV_SyscallReset();
        EXPECT_TRUE(NamedInTraces(capture, c.function)) << c.function;
    }
    EXPECT_EQ(Get(ini_), "top=1\n[s]\nk=v\nn=5\n");

    // Flush and clear: a deferred change whose write-back fails.
    ASSERT_EQ(NV_InifileConfigure(1, 2), 0);
    // Under the deferred policy the write itself succeeds, and the failure moves to the call that
    // brings the change to the file.
    const struct {
        const char* function;
        std::function<NV_RESULT()> call;
    } writeBacks[] = {
        {"NV_InifileCacheFlush", [&] { return NV_InifileCacheFlush(p); }},
        {"NV_InifileCacheFlushEx", [&] { return NV_InifileCacheFlushEx(p, 1); }},
        {"NV_InifileCacheClear", [&] { return NV_InifileCacheClear(); }},
    };
    for (const auto& c : writeBacks) {
        // Done before the fault is installed, so that the change is pending when the flush or
        // clear runs.
        ASSERT_EQ(NV_InifileWriteString("s", "k", "later", p), 1);
        TraceCapture capture;
        nv_sys.open = FailOpen;
        EXPECT_NE(c.call(), 0) << c.function;
        NV_SyscallReset();
        EXPECT_TRUE(NamedInTraces(capture, c.function)) << c.function;
        // A failed write-back keeps the change. Without this discard it could still reach the file
        // later, and the final comparison would fail.
        EXPECT_EQ(NV_InifileCacheFlushEx(p, 2), 0);  // drop the change
    }
    EXPECT_EQ(Get(ini_), "top=1\n[s]\nk=v\nn=5\n");
}

}  // namespace
