// The details that the runtime profile switches, under the default profile and under the bank
// module's: quiet fail-at-once allocations, the access-hint values, the layer's default buffer,
// the default attributes' permission word (never applied to new files in the bank module) and
// the file index of directory entries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "nv_file.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_profile.h"
#include "nv_syscall.h"
#include "nv_test_support.h"
#include "trace_capture.h"

namespace {

// Selects a profile for one test and puts the default one (and the file defaults) back.
class ProfileTest : public nvtest::ScratchDirTest {
protected:
    ProfileTest() : ScratchDirTest("nvprofile") {}
    // The profile and the default attributes are process-wide, so a value left behind would change
    // the tests that run afterwards. googletest calls this even when an ASSERT ended the test
    // early.
    void TearDown() override
    {
        NV_FileAttrSetDefaults(nullptr);
        NV_RuntimeSetProfile(nullptr);
        ScratchDirTest::TearDown();
    }
    static void UseBank() { NV_RuntimeSetProfile(NV_RuntimeProfileBank()); }
};

int g_advice;
// The hook's signature has no room for a context pointer, so the advice goes through a global.
// Returning 0 matters: posix_fadvise reports an error by its return value and not through errno.
int RecordingAdvise(int, off_t, off_t, int advice)
{
    g_advice = advice;
    return 0;
}

std::vector<size_t> g_readSizes;
// Notes the size asked for and then does the real read, so the caller still gets the file's data.
ssize_t RecordingRead(int fd, void* buf, size_t n)
{
    g_readSizes.push_back(n);
    return ::read(fd, buf, n);
}

}  // namespace

// Follows the pointer through default, bank and back. Profiles are compared by address, so each
// accessor has to return the same object every time, and a null argument selects the default.
TEST_F(ProfileTest, SelectingAProfileReturnsThePreviousOne)
{
    EXPECT_EQ(NV_RuntimeProfile(), NV_RuntimeProfileDefault());
    EXPECT_EQ(NV_RuntimeSetProfile(NV_RuntimeProfileBank()), NV_RuntimeProfileDefault());
    EXPECT_STREQ(NV_RuntimeProfile()->name, "tvodrav4");
    EXPECT_EQ(NV_RuntimeSetProfile(nullptr), NV_RuntimeProfileBank());
    EXPECT_EQ(NV_RuntimeProfile(), NV_RuntimeProfileDefault());
}

// Each pass provokes two failures, one in the allocation and one in the reallocation, which
// accounts for 2 traces under the default profile and 0 under the bank one.
TEST_F(ProfileTest, FailAtOnceIsTracedOnlyUnderTheDefaultProfile)
{
    struct Case {
        bool bank;
        size_t traces;
    } cases[] = {{false, 2}, {true, 0}};
    for (const auto& c : cases) {
        NV_RuntimeSetProfile(c.bank ? NV_RuntimeProfileBank() : nullptr);
        // Declared inside the loop so that each profile starts with an empty message list.
        TraceCapture trace;
        EXPECT_EQ(NV_MemMallocEx(64, NV_MEM_SIMULATE_FAILURE, 0), nullptr);
        void* p = NV_MemMalloc(16);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(NV_MemReallocEx(p, 100, NV_MEM_PLAIN | NV_MEM_SIMULATE_FAILURE, 0), nullptr);
        EXPECT_EQ(NV_MemSize(p), 16u);  // the old block stays valid
        // A failed reallocation leaves ownership with the caller, so p must still be freed here.
        NV_MemFree(p);
        EXPECT_EQ(trace.msgs.size(), c.traces) << (c.bank ? "bank" : "default");
    }
}

// The two profiles give the same two hint bits opposite meanings: 0x08000000 is sequential in the
// default profile and random in the bank one. The raw numbers are used so that both readings of
// one bit are tried.
TEST_F(ProfileTest, AccessHintValuesFollowTheProfile)
{
    nv_sys.posix_fadvise = RecordingAdvise;
    struct Case {
        bool bank;
        uint32_t hint;
        int advice;
    } cases[] = {
        {false, 0x08000000, POSIX_FADV_SEQUENTIAL},
        {false, 0x10000000, POSIX_FADV_RANDOM},
        {true, 0x08000000, POSIX_FADV_RANDOM},
        {true, 0x10000000, POSIX_FADV_SEQUENTIAL},
    };
    for (const auto& c : cases) {
        NV_RuntimeSetProfile(c.bank ? NV_RuntimeProfileBank() : nullptr);
        EXPECT_EQ(NV_FileHintRandom(), c.bank ? 0x08000000u : 0x10000000u);
        // Neither advice expected here is -1, so an open that skips the hook fails the comparison
        // and cannot pass on the value of the case before.
        g_advice = -1;
        NV_FILE_ATTR* attr = nullptr;
        ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
        NV_FileAttrSetHint(&attr, c.hint);
        NV_FILE* f = nullptr;
        // The hint takes effect during the open itself, which is why the advice is checked before
        // any read or write.
        ASSERT_EQ(NV_FileOpen(&f, Path("h").c_str(), NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS, &attr), NV_SUCCESS);
        EXPECT_EQ(g_advice, c.advice) << c.bank << " " << c.hint;
        NV_FileClose(&f);
        NV_FileAttrDestroy(&attr);
    }
}

// Finds the buffer size from outside: a read of one byte makes the layer fill its buffer, so the
// first size passed to the system read is the buffer's. Size 0 without the size field means the
// profile's default, 512 or 4096.
TEST_F(ProfileTest, DefaultLayerBufferFollowsTheProfile)
{
    ASSERT_TRUE(nvtest::WriteFile(Path("data"), std::string(10000, 'x')));
    struct Case {
        bool bank;
        uint32_t mode;
        int32_t bufferSize;
        size_t expected;
    } cases[] = {
        {false, NV_FILE_LAYER_BUFFER, 0, 512},
        {true, NV_FILE_LAYER_BUFFER, 0, 4096},
        {true, NV_FILE_LAYER_BUFFER | NV_FILE_BUFSIZE_FIELD, 1 << 20, NV_FILE_BUFFER_MAX},
    };
    for (const auto& c : cases) {
        NV_RuntimeSetProfile(c.bank ? NV_RuntimeProfileBank() : nullptr);
        NV_FILE_ATTR* attr = nullptr;
        ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
        NV_FileAttrSetMode(&attr, c.mode);
        NV_FileAttrSetBufferSize(&attr, c.bufferSize);
        NV_FILE* f = nullptr;
        ASSERT_EQ(NV_FileOpen(&f, Path("data").c_str(), NV_FILE_READ | NV_FILE_OPEN_EXISTING, &attr), NV_SUCCESS);
        EXPECT_EQ(f->ops, &NV_FileOpsBuffer);
        // The list is global and still holds the sizes of the previous case. The hook goes in
        // after the open, so the first entry comes from the read below.
        g_readSizes.clear();
        nv_sys.read = RecordingRead;
        char byte;
        size_t n = 0;
        EXPECT_EQ(NV_FileRead(&f, &n, &byte, 1), NV_SUCCESS);
        // Puts the real read back before the checks, so a failed ASSERT cannot leave the recording
        // hook in place.
        NV_SyscallReset();
        // Has to be an ASSERT, because the next check indexes element 0.
        ASSERT_FALSE(g_readSizes.empty());
        EXPECT_EQ(g_readSizes[0], c.expected);
        NV_FileClose(&f);
        NV_FileAttrDestroy(&attr);
    }
}

// Under the bank profile the file has no descriptor (-1), and the request for a stream layer is
// dropped without an error: the open succeeds with the plain handle operations and no layer.
TEST_F(ProfileTest, CStreamLayerWithoutDescriptorOpensWithoutLayer)
{
    UseBank();
    NV_FILE_ATTR* attr = nullptr;
    ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
    NV_FileAttrSetMode(&attr, NV_FILE_LAYER_STREAM);
    NV_FILE* f = nullptr;
    ASSERT_EQ(NV_FileOpen(&f, Path("s").c_str(), NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS, &attr), NV_SUCCESS);
    EXPECT_EQ(f->ops, &NV_FileOpsHandle);
    EXPECT_EQ(f->layer, nullptr);
    EXPECT_EQ(f->descriptor, -1);
    NV_FileClose(&f);
    NV_FileAttrDestroy(&attr);
}

// 438 is 0666 in octal. The bank profile carries that word in its attribute records, yet new files
// get 0600 with or without attributes. The default profile carries 0 and honours a word set
// explicitly.
TEST_F(ProfileTest, BankAttributesCarry438ButNewFilesStayOwnerOnly)
{
    struct Case {
        bool bank;
        uint32_t defaultWord;
        unsigned explicitMode;  // a file created with the word 0644 set explicitly
    } cases[] = {{false, 0, 0644}, {true, 438, 0600}};
    ::umask(022);
    // The umask of 022 would turn 0666 into 0644 and leave 0644 as it is, so a result of 0600
    // cannot come from the umask and must come from the mode passed at creation.
    for (const auto& c : cases) {
        NV_RuntimeSetProfile(c.bank ? NV_RuntimeProfileBank() : nullptr);
        NV_FILE_ATTR* attr = nullptr;
        ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
        EXPECT_EQ(attr->permissions, c.defaultWord);
        // Each case needs a file name of its own, since the mode counts only when a file is
        // created and an existing file would keep its old one.
        std::string plain = Path(c.bank ? "bank-plain" : "default-plain");
        NV_FILE* f = nullptr;
        ASSERT_EQ(NV_FileOpen(&f, plain.c_str(), NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS, nullptr), NV_SUCCESS);
        NV_FileClose(&f);
        EXPECT_EQ(nvtest::Mode(plain), 0600u);

        NV_FileAttrSetPermissions(&attr, 0644);
        std::string given = Path(c.bank ? "bank-given" : "default-given");
        ASSERT_EQ(NV_FileOpen(&f, given.c_str(), NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS, &attr), NV_SUCCESS);
        NV_FileClose(&f);
        EXPECT_EQ(nvtest::Mode(given), c.explicitMode);
        NV_FileAttrDestroy(&attr);
    }
}

// Sets a record as the process default, checks that opens and new records pick it up, and then
// puts the built-in values back.
TEST_F(ProfileTest, ProcessDefaultAttributesAreUsedAndRestored)
{
    UseBank();
    NV_FILE_ATTR* attr = nullptr;
    ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
    NV_FileAttrSetMode(&attr, NV_FILE_LAYER_BUFFER);
    NV_FileAttrSetDenyMode(&attr, 2);
    ASSERT_EQ(NV_FileAttrSetDefaults(&attr), NV_SUCCESS);

    // An open without attributes now gets the buffered layer; a new record copies the defaults.
    NV_FILE* f = nullptr;
    ASSERT_EQ(NV_FileOpen(&f, Path("d").c_str(), NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS, nullptr), NV_SUCCESS);
    EXPECT_EQ(f->ops, &NV_FileOpsBuffer);
    NV_FileClose(&f);
    NV_FILE_ATTR* copy = nullptr;
    ASSERT_EQ(NV_FileAttrCreate(&copy), NV_SUCCESS);
    EXPECT_EQ(copy->mode, static_cast<uint32_t>(NV_FILE_LAYER_BUFFER));
    EXPECT_EQ(copy->denyMode, 2u);
    NV_FileAttrDestroy(&copy);

    // A pointer to a null record is an error, while a null pointer is the request to restore the
    // defaults. Callers must keep the two apart.
    NV_FILE_ATTR* none = nullptr;
    EXPECT_EQ(NV_FileAttrSetDefaults(&none), NV_EINVAL);
    EXPECT_EQ(NV_FileAttrSetDefaults(nullptr), NV_SUCCESS);
    NV_FILE_ATTR restored;
    NV_FileAttrGetDefaults(&restored);
    EXPECT_EQ(restored.mode, 0u);
    EXPECT_EQ(restored.denyMode, 0u);
    EXPECT_EQ(restored.accessHint, 0u);
    EXPECT_EQ(restored.bufferSize, 0);
    // The restored word belongs to the active profile: it is 438 because the bank profile is still
    // selected, where the default profile would give 0.
    EXPECT_EQ(restored.permissions, 438u);
    NV_FileAttrDestroy(&attr);
}

// The mode is checked before the file is touched, so a refused open neither creates the file nor
// hands back an object to close.
TEST_F(ProfileTest, DenyModeOutsideTheListFailsBeforeAnySystemCall)
{
    UseBank();
    // A lambda without captures can convert to the plain function pointer the hook needs, and it
    // can reach a static but not a local. The static keeps its value if the test is repeated,
    // hence the reset to 0.
    static int opens;
    opens = 0;
    nv_sys.open = [](const char* path, int flags, mode_t mode) {
        ++opens;
        return ::open(path, flags, mode);
    };
    NV_FILE_ATTR* attr = nullptr;
    ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
    NV_FileAttrSetDenyMode(&attr, 5);
    NV_FILE* f = nullptr;
    EXPECT_EQ(NV_FileOpen(&f, Path("x").c_str(), NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS, &attr), NV_EINVAL);
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(f, nullptr);
    NV_FileAttrDestroy(&attr);
}

// Asks for the index in both profiles. Leaving it out is not an error: the call succeeds, and the
// missing bit in st.valid is how a caller finds out that the index was not filled in.
TEST_F(ProfileTest, DirectoryEntriesGiveTheIndexOnlyUnderTheDefaultProfile)
{
    ASSERT_TRUE(nvtest::WriteFile(Path("f"), "abc"));
    for (bool bank : {false, true}) {
        NV_RuntimeSetProfile(bank ? NV_RuntimeProfileBank() : nullptr);
        NV_DIR_ITERATOR* it = nullptr;
        ASSERT_EQ(NV_PathDirOpen(&it, dir_.c_str()), NV_SUCCESS);
        // The filter makes the first entry read the file f, whatever else the directory lists and
        // in whatever order.
        ASSERT_EQ(NV_PathDirSetFilter(&it, NV_DIR_FILTER_WILDCARD, "f"), NV_SUCCESS);
        ASSERT_EQ(NV_PathDirRead(&it), NV_SUCCESS);
        NV_FILE_STAT st = {};
        ASSERT_EQ(NV_PathDirStat(&it, &st, NV_STAT_FRESH | NV_STAT_TYPE | NV_STAT_SIZE | NV_STAT_INDEX),
                  NV_SUCCESS);
        EXPECT_EQ(st.size, 3);
        EXPECT_EQ(st.type, NV_STAT_TYPE_FILE);
        EXPECT_EQ((st.valid & NV_STAT_INDEX) != 0, !bank) << bank;
        NV_PathDirClose(&it);
    }
}

// The layout-L0502 profile: the bank module's file details, the default allocator, and no name
// for the integrity code (every other name as everywhere).
TEST_F(ProfileTest, L0502ProfileNamesNoIntegrityCode)
{
    struct Case {
        const NV_RUNTIME_PROFILE* profile;
        const char* name307;
    } cases[] = {{nullptr, "NV_EINTEGRITY"}, {NV_RuntimeProfileBank(), "NV_EINTEGRITY"},
                 {NV_RuntimeProfileL0502(), "NV_ERROR_UNKNOWN"}};
    for (const auto& c : cases) {
        // The name lookup consults the active profile at the time of the call, so the same code
        // 307 can give a different string after this line.
        NV_RuntimeSetProfile(c.profile);
        EXPECT_STREQ(NV_ErrorName(307), c.name307) << NV_RuntimeProfile()->name;
        EXPECT_STREQ(NV_ErrorName(306), "NV_ECOSMIC");
        EXPECT_STREQ(NV_ErrorName(401), "NV_ABANDONED");
    }
    const NV_RUNTIME_PROFILE* l0502 = NV_RuntimeProfileL0502();
    const NV_RUNTIME_PROFILE* bank = NV_RuntimeProfileBank();
    EXPECT_EQ(l0502->fileHintRandom, bank->fileHintRandom);
    EXPECT_EQ(l0502->fileHintSequential, bank->fileHintSequential);
    EXPECT_EQ(l0502->fileBufferDefault, bank->fileBufferDefault);
    EXPECT_EQ(l0502->dirStatIndex, bank->dirStatIndex);
    // This field is compared with the default profile because it is where L0502 parts from the
    // bank module, whose failed allocations leave no trace.
    EXPECT_EQ(l0502->memTraceFailAtOnce, NV_RuntimeProfileDefault()->memTraceFailAtOnce);
}
