// The file object: opening (flags, attributes, path checks, permissions, sharing retries), the
// back-ends' operations and the failures they must report.
#include <cerrno>

#include "file_test_support.h"

namespace {

// The hooks receive no context argument, so their counters and settings are globals. A test has to
// reset the ones it relies on before installing a hook.
int g_openCalls;
int g_lastOpenFlags;
int g_sharingCalls;
int g_sharingFailures;  // how many times the sharing hook says "held by another process"
int g_adviceCalls;
int g_lastAdvice;
size_t g_writeBudget;   // bytes nv_sys.write still accepts before it fails with ENOSPC

// Forwards to the real open, so files are still created while the test sees how often the call was
// made and the flags of the latest one.
int CountingOpen(const char* path, int flags, mode_t mode)
{
    ++g_openCalls;
    g_lastOpenFlags = flags;
    return ::open(path, flags, mode);
}

// The count is raised before the comparison: with g_sharingFailures = 2, calls 1 and 2 report a
// violation and call 3 reports none. Both globals must be set before the open under test.
int SharingHook(const char*, int)
{
    ++g_sharingCalls;
    return g_sharingCalls <= g_sharingFailures ? 1 : 0;
}

// posix_fadvise returns its error number directly and does not use errno, so the hook does the
// same.
int RecordingAdvise(int, off_t, off_t, int advice)
{
    ++g_adviceCalls;
    g_lastAdvice = advice;
    return EINVAL;  // a refused hint must not fail the open
}

// Imitates a disk that fills up. A request beyond the budget is cut short and succeeds, and the
// next call fails: with 600 left, a 1000-byte write returns 600 and the following one gives
// ENOSPC. The caller has to go on after a short write to learn the reason.
ssize_t BudgetWrite(int fd, const void* buf, size_t n)
{
    if (g_writeBudget == 0) {
        errno = ENOSPC;
        return -1;
    }
    size_t take = n < g_writeBudget ? n : g_writeBudget;
    ssize_t done = ::write(fd, buf, take);
    // A result of -1 must not be charged: the cast would turn it into a huge number and the
    // unsigned budget would change wrongly.
    if (done > 0) g_writeBudget -= static_cast<size_t>(done);
    return done;
}

// Follows the same rule as BudgetWrite and draws on the same budget, but writes at a given offset
// and leaves the file position alone.
ssize_t BudgetPwrite(int fd, const void* buf, size_t n, off_t at)
{
    if (g_writeBudget == 0) {
        errno = ENOSPC;
        return -1;
    }
    size_t take = n < g_writeBudget ? n : g_writeBudget;
    ssize_t done = ::pwrite(fd, buf, take, at);
    if (done > 0) g_writeBudget -= static_cast<size_t>(done);
    return done;
}

}  // namespace

TEST_F(FileTest, InvalidFlagsAndAttributesNeverReachTheFileSystem)
{
    g_openCalls = 0;
    nv_sys.open = CountingOpen;
    // The last two rows use 0x66, which other tests open files with successfully, so there the
    // deny mode alone must cause the refusal.
    struct Case { uint32_t flags; uint32_t deny; } cases[] = {
        {0x24, 0}, {0x31, 0}, {0x00, 0}, {0x36 | 0x1, 0}, {0x62 & ~0xF, 0}, {0xA2, 0}, {0x66, 1}, {0x66, 10},
    };
    for (const auto& c : cases) {
        NV_FILE_ATTR* attr = nullptr;
        ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
        attr->denyMode = c.deny;
        // The non-null start value shows that a refused open clears the caller's pointer and does
        // not simply leave it untouched.
        NV_FILE* f = reinterpret_cast<NV_FILE*>(1);
        EXPECT_EQ(NV_FileOpen(&f, Path("x").c_str(), c.flags, &attr), NV_EINVAL) << std::hex << c.flags;
        EXPECT_EQ(f, nullptr);
        NV_FileAttrDestroy(&attr);
        EXPECT_EQ(attr, nullptr);
    }
    EXPECT_EQ(g_openCalls, 0);
    EXPECT_FALSE(Exists("x"));
    // Every deny mode the system uses is accepted.
    for (uint32_t deny : {0u, 2u, 4u, 6u, 8u}) {
        NV_FILE_ATTR* attr = nullptr;
        ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
        attr->denyMode = deny;
        NV_FILE* f = nullptr;
        // The first round creates the file and the later ones open it again. This part must follow
        // the check that "x" does not exist.
        EXPECT_EQ(NV_FileOpen(&f, Path("x").c_str(), 0x94, &attr), NV_SUCCESS) << deny;
        EXPECT_EQ(NV_FileClose(&f), NV_SUCCESS);
        NV_FileAttrDestroy(&attr);
    }
}

TEST_F(FileTest, Dispositions)
{
    Put("old", "content");
    // The rows run in order and share "old". It has to keep its bytes through the first three
    // opens that name it, so the row that truncates it comes last.
    struct Case {
        const char* name;
        uint32_t flags;
        NV_RESULT expected;
        const char* after;  // the file's bytes afterwards
    } cases[] = {
        {"old", 0x34, NV_EEXIST, "content"},     // create new over an existing file
        {"new1", 0x34, NV_SUCCESS, ""},
        {"old", 0x62, NV_SUCCESS, "content"},    // open existing
        {"none", 0x62, NV_ENOENT, "<missing>"},
        {"old", 0x94, NV_SUCCESS, "content"},    // open or create keeps the bytes
        {"new2", 0x94, NV_SUCCESS, ""},
        {"old", 0x56, NV_SUCCESS, ""},           // create always truncates
    };
    // Two rows fail on purpose, and the recorder must have seen "open" by the end of the loop.
    TraceRecorder trace;
    for (const auto& c : cases) {
        NV_FILE* f = nullptr;
        EXPECT_EQ(NV_FileOpen(&f, Path(c.name).c_str(), c.flags, nullptr), c.expected) << c.name;
        // Refused opens leave the pointer null, so there is nothing to validate or close for them.
        if (f) {
            EXPECT_EQ(NV_FileIsValid(&f), 1);
            EXPECT_EQ(NV_FileClose(&f), NV_SUCCESS);
            EXPECT_EQ(f, nullptr);
        }
        EXPECT_EQ(Get(c.name), c.after) << c.name;
    }
    EXPECT_TRUE(trace.Saw("open"));
    EXPECT_EQ(NV_FileIsValid(nullptr), 0);
}

TEST_F(FileTest, PathLimitIsRefusedNotCut)
{
    g_openCalls = 0;
    nv_sys.open = CountingOpen;
    std::string base = Path("");
    // The name is padded until the whole path has exactly NV_FILE_PATH_MAX characters. The longer
    // path adds one "b", so cutting it to the limit would give precisely this one, and a file
    // found under that name would betray the cut.
    std::string fits = base + std::string(NV_FILE_PATH_MAX - base.size(), 'a');
    std::string over = fits + "b";
    ASSERT_EQ(fits.size(), NV_FILE_PATH_MAX);

    NV_FILE* f = nullptr;
    EXPECT_EQ(NV_FileOpen(&f, over.c_str(), 0x94, nullptr), NV_ENAMETOOLONG);
    EXPECT_EQ(g_openCalls, 0);
    // The file a cut copy would have named was neither opened nor created.
    EXPECT_FALSE(Exists(fits.substr(base.size())));

    ASSERT_EQ(NV_FileOpen(&f, fits.c_str(), 0x94, nullptr), NV_SUCCESS);
    EXPECT_EQ(NV_FileClose(&f), NV_SUCCESS);
    // One call in total: the path at the limit was opened, and the longer one was refused before
    // the open hook.
    EXPECT_EQ(g_openCalls, 1);
    EXPECT_EQ(NV_FileOpen(&f, nullptr, 0x94, nullptr), NV_EINVAL);
}

TEST_F(FileTest, BackslashesBecomeSlashes)
{
    ASSERT_EQ(::mkdir(Path("sub").c_str(), 0700), 0);
    // The path is joined by hand because it needs backslashes. On Linux a backslash is an ordinary
    // character in a file name, so without the conversion no file would appear inside "sub".
    std::string path = dir_ + "\\sub\\name.ini";
    NV_FILE* f = nullptr;
    ASSERT_EQ(NV_FileOpen(&f, path.c_str(), 0x56, nullptr), NV_SUCCESS);
    EXPECT_EQ(NV_FileClose(&f), NV_SUCCESS);
    EXPECT_TRUE(Exists("sub/name.ini"));
}

TEST_F(FileTest, NewFilesAreOwnerOnlyUnlessAsked)
{
    // A fixed mask makes the modes predictable. 0644 passes through 022 unchanged, while a default
    // of 0666 would also become 0644, so finding 0600 shows that the restriction comes from the
    // mode given to open. The mask belongs to the whole process and is put back afterwards.
    mode_t mask = ::umask(022);
    NV_FILE* f = nullptr;
    ASSERT_EQ(NV_FileOpen(&f, Path("keys.dat").c_str(), 0x34, nullptr), NV_SUCCESS);
    NV_FileClose(&f);

    NV_FILE_ATTR* attr = nullptr;
    ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
    ASSERT_EQ(NV_FileAttrSetPermissions(&attr, 0644), NV_SUCCESS);
    ASSERT_EQ(NV_FileOpen(&f, Path("report.txt").c_str(), 0x34, &attr), NV_SUCCESS);
    NV_FileClose(&f);
    NV_FileAttrDestroy(&attr);
    ::umask(mask);

    struct stat st;
    ASSERT_EQ(::stat(Path("keys.dat").c_str(), &st), 0);
    // The mask 0777 removes the file type bits, which st_mode holds alongside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Path("report.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileTest, DescriptorsAreNotInheritedAndWriteThroughIsSynchronous)
{
    g_openCalls = 0;
    nv_sys.open = CountingOpen;
    NV_FILE* f = nullptr;
    ASSERT_EQ(NV_FileOpen(&f, Path("a").c_str(), 0x94, nullptr), NV_SUCCESS);
    EXPECT_TRUE(g_lastOpenFlags & O_CLOEXEC);
    EXPECT_FALSE(g_lastOpenFlags & O_DSYNC);
    EXPECT_TRUE(::fcntl(static_cast<int>(f->handle), F_GETFD) & FD_CLOEXEC);

    NV_FILE* dup = nullptr;
    ASSERT_EQ(NV_FileDuplicate(&f, &dup), NV_SUCCESS);
    // The close-on-exec flag belongs to the descriptor, and a plain dup() clears it in the copy,
    // so the duplicate needs a check of its own.
    EXPECT_TRUE(::fcntl(static_cast<int>(dup->handle), F_GETFD) & FD_CLOEXEC);
    NV_FileClose(&dup);
    NV_FileClose(&f);

    NV_FILE_ATTR* attr = nullptr;
    ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
    NV_FileAttrSetMode(&attr, NV_FILE_MODE_WRITE_THROUGH);
    // Same file and same flags as the first open; the write-through mode is the difference that
    // must bring in O_DSYNC.
    ASSERT_EQ(NV_FileOpen(&f, Path("a").c_str(), 0x94, &attr), NV_SUCCESS);
    EXPECT_TRUE(g_lastOpenFlags & O_DSYNC);
    EXPECT_TRUE(g_lastOpenFlags & O_CLOEXEC);
    NV_FileClose(&f);
    NV_FileAttrDestroy(&attr);
}

TEST_F(FileTest, AccessHintsBecomeAdvice)
{
    nv_sys.posix_fadvise = RecordingAdvise;
    // An advice of -1 is the value set before each open and means that the hook was not called.
    // The last row's hint must be passed over without a call and without failing the open.
    struct Case { uint32_t hint; int calls; int advice; } cases[] = {
        {NV_FILE_HINT_SEQUENTIAL, 1, POSIX_FADV_SEQUENTIAL},
        {NV_FILE_HINT_RANDOM, 1, POSIX_FADV_RANDOM},
        {0, 0, -1},
        {0x20000000, 0, -1},
    };
    for (const auto& c : cases) {
        g_adviceCalls = 0;
        g_lastAdvice = -1;
        TraceRecorder trace;
        NV_FILE_ATTR* attr = nullptr;
        ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
        NV_FileAttrSetHint(&attr, c.hint);
        NV_FILE* f = nullptr;
        // The hint is refused by the hook: reported, and the open still succeeds.
        EXPECT_EQ(NV_FileOpen(&f, Path("h").c_str(), 0x94, &attr), NV_SUCCESS) << c.hint;
        EXPECT_EQ(g_adviceCalls, c.calls) << c.hint;
        EXPECT_EQ(g_lastAdvice, c.advice) << c.hint;
        EXPECT_EQ(trace.Saw("posix_fadvise"), c.calls > 0);
        NV_FileClose(&f);
        NV_FileAttrDestroy(&attr);
    }
}

TEST_F(FileTest, SharingViolationIsRetriedThenGivesUp)
{
    nv_sys.sharing_violation = SharingHook;
    g_openCalls = 0;
    nv_sys.open = CountingOpen;

    // Held briefly by "another process": the third attempt gets it.
    g_sharingCalls = 0;
    // Two refusals and one success make three calls to the sharing hook. The real open follows
    // once the file is free, which is why it is counted once.
    g_sharingFailures = 2;
    NV_FILE* f = nullptr;
    EXPECT_EQ(NV_FileOpen(&f, Path("s").c_str(), 0x94, nullptr), NV_SUCCESS);
    EXPECT_EQ(g_sharingCalls, 3);
    EXPECT_EQ(g_openCalls, 1);
    NV_FileClose(&f);

    // Never released: six attempts in all (about 4 s of pauses), then 402.
    g_sharingCalls = 0;
    // Any number above the six attempts would do: the hook must not give in before the retries run
    // out.
    g_sharingFailures = 1000;
    g_openCalls = 0;
    EXPECT_EQ(NV_FileOpen(&f, Path("s").c_str(), 0x94, nullptr), NV_ERROR_SHARING_VIOLATION);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(g_sharingCalls, 6);
    EXPECT_EQ(g_openCalls, 0);
}

TEST_F(FileTest, LayerChoice)
{
    Put("hundred", std::string(100, 'h'));
    // The size matters differently by mode: 0x240 with size 0 gets no layer, while 0x40 with size
    // 0 still gets a buffer. Mode 0x230 is refused with 4096 but accepted with 0, so a size that
    // rules out the layer is acted on before the layer value is judged.
    struct Case {
        const char* label;
        uint32_t mode;
        int32_t bufferSize;
        int32_t wantDescriptor;
        NV_RESULT expected;
        const NV_FILE_OPS* ops;
    } cases[] = {
        {"defaults", 0, 0, 0, NV_SUCCESS, &NV_FileOpsHandle},
        {"default with descriptor: stream", 0, 0, 1, NV_SUCCESS, &NV_FileOpsStream},
        {"stream without descriptor: none", 0x20, 0, 0, NV_SUCCESS, &NV_FileOpsHandle},
        {"no layer", 0x10, 0, 1, NV_SUCCESS, &NV_FileOpsDescriptor},
        {"write-through alone", 1, 0, 0, NV_SUCCESS, &NV_FileOpsHandle},
        {"own buffer, 4096", 0x240, 4096, 0, NV_SUCCESS, &NV_FileOpsBuffer},
        {"own buffer, size 0", 0x240, 0, 0, NV_SUCCESS, &NV_FileOpsHandle},
        {"own buffer, negative", 0x240, -5, 1, NV_SUCCESS, &NV_FileOpsDescriptor},
        {"own buffer, 512 default", 0x40, 0, 0, NV_SUCCESS, &NV_FileOpsBuffer},
        {"own buffer, file size", 0x140, 0, 0, NV_SUCCESS, &NV_FileOpsBuffer},
        {"bad sizing", 0x340, 4096, 0, NV_EINVAL, nullptr},
        {"bad layer", 0x230, 4096, 0, NV_EINVAL, nullptr},
        {"bad layer, size 0", 0x230, 0, 0, NV_SUCCESS, &NV_FileOpsHandle},
    };
    for (const auto& c : cases) {
        NV_FILE_ATTR* attr = nullptr;
        ASSERT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
        NV_FileAttrSetMode(&attr, c.mode);
        NV_FileAttrSetBufferSize(&attr, c.bufferSize);
        attr->wantDescriptor = c.wantDescriptor;
        // The caller provides the record here, so a failed open has no pointer to clear. It must
        // leave the record in a closed state instead, which the checks after the block rely on for
        // the failing rows.
        NV_FILE obj;
        EXPECT_EQ(NV_FileOpenObject(&obj, Path("hundred").c_str(), 0x66, &attr), c.expected) << c.label;
        if (c.expected == NV_SUCCESS) {
            EXPECT_EQ(obj.ops, c.ops) << c.label;
            // The layer pointer is set for the stream and the own buffer and null for the two
            // direct back-ends.
            EXPECT_EQ(obj.layer != nullptr, c.ops == &NV_FileOpsStream || c.ops == &NV_FileOpsBuffer)
                << c.label;
            EXPECT_EQ(obj.descriptor >= 0, c.wantDescriptor != 0) << c.label;
            EXPECT_EQ(NV_FileObjIsValid(&obj), 1);
            EXPECT_EQ(NV_FileCloseObject(&obj), NV_SUCCESS) << c.label;
        }
        // A closed or failed record is not open and its descriptor is gone.
        EXPECT_EQ(NV_FileObjIsValid(&obj), 0) << c.label;
        // For the successful rows this is a second close, for the others a close after a failed
        // open. Both must be refused and must not act on an old handle.
        EXPECT_EQ(NV_FileCloseObject(&obj), NV_EINVAL) << c.label;
        NV_FileAttrDestroy(&attr);
    }
    EXPECT_EQ(Get("hundred"), std::string(100, 'h'));
}

TEST_F(FileTest, BufferSizeIsCappedAndFileSizedBuffersFollowTheFile)
{
    // A 0x100000 request gives a 0x40000 buffer: 0x40000 bytes stay pending, one more pushes
    // them out.
    NV_FILE* f = nullptr;
    Config big = {"big", 0x240, 0x100000, 0, &NV_FileOpsBuffer};
    ASSERT_EQ(OpenWith(&f, "big", 0x56, big), NV_SUCCESS);
    std::string block(0x40000, 'z');
    size_t n = 0;
    ASSERT_EQ(NV_FileWrite(&f, &n, block.data(), block.size()), NV_SUCCESS);
    EXPECT_EQ(n, block.size());
    // The block fills the capped buffer exactly, and a full buffer is not yet written out. A
    // smaller buffer would already have let bytes through to the file here.
    EXPECT_EQ(Get("big").size(), 0u);
    ASSERT_EQ(NV_FileWrite(&f, &n, "!", 1), NV_SUCCESS);
    // The extra byte finds no room, so the pending 0x40000 bytes go out and the byte itself stays
    // until the close. With the requested 0x100000 bytes of buffer the file would still be empty.
    EXPECT_EQ(Get("big").size(), 0x40000u);
    EXPECT_EQ(NV_FileClose(&f), NV_SUCCESS);
    EXPECT_EQ(Get("big").size(), 0x40001u);

    // Sized by the file: an empty file gets no layer at all.
    Config fileSized = {"file sized", 0x140, 0, 0, &NV_FileOpsHandle};
    ASSERT_EQ(OpenWith(&f, "empty", 0x56, fileSized), NV_SUCCESS);
    EXPECT_EQ(f->layer, nullptr);
    NV_FileClose(&f);
}

TEST_F(FileTest, BufferedWritesReachTheFileAtFlushOrClose)
{
    Config c = {"buffer", 0x240, 4096, 0, &NV_FileOpsBuffer};
    std::string chunk(100, 'q');
    // The first pass flushes and then closes; the second leaves the writing to the close. 0x56
    // truncates the file, so the second pass does not see bytes from the first.
    for (bool viaClose : {false, true}) {
        NV_FILE* f = nullptr;
        ASSERT_EQ(OpenWith(&f, "out", 0x56, c), NV_SUCCESS);
        for (int i = 0; i < 10; ++i) {
            size_t n = 0;
            ASSERT_EQ(NV_FileWrite(&f, &n, chunk.data(), chunk.size()), NV_SUCCESS);
            EXPECT_EQ(n, 100u);
        }
        // Ten chunks of 100 bytes fit in the 4096-byte buffer, so none of them may have reached
        // the file yet.
        EXPECT_EQ(Get("out").size(), 0u) << "nothing written before the flush";
        if (!viaClose) {
            ASSERT_EQ(NV_FileFlush(&f), NV_SUCCESS);
            EXPECT_EQ(Get("out").size(), 1000u);
        }
        ASSERT_EQ(NV_FileClose(&f), NV_SUCCESS);
        EXPECT_EQ(Get("out"), std::string(1000, 'q'));
    }
}

TEST_F(FileTest, ReadLineOnEveryBackEnd)
{
    // In the row with size 4 one byte is needed for the terminator, so at most three characters
    // come back per call: "abc", "def" and then the line feed alone.
    struct Case {
        const char* bytes;
        size_t size;                    // buffer size given to read line
        std::vector<std::string> lines; // then 301
    } cases[] = {
        {"ab\r\ncd", 64, {"ab\r\n", "cd"}},
        {"x\n\ny", 64, {"x\n", "\n", "y"}},
        {"abcdef\n", 4, {"abc", "def", "\n"}},
        {"", 64, {}},
    };
    for (const auto& cfg : Configs()) {
        for (const auto& c : cases) {
            Put("lines", c.bytes);
            NV_FILE* f = nullptr;
            ASSERT_EQ(OpenWith(&f, "lines", 0x62, cfg), NV_SUCCESS) << cfg.label;
            char buf[64];
            for (const auto& expected : c.lines) {
                ASSERT_EQ(NV_FileReadLine(&f, buf, c.size), NV_SUCCESS) << cfg.label << " " << expected;
                EXPECT_EQ(std::string(buf), expected) << cfg.label;
            }
            // The filler makes sure that the empty string at the end of the file was written by
            // the call and is not left over from the previous line.
            std::memset(buf, 'x', sizeof buf);
            EXPECT_EQ(NV_FileReadLine(&f, buf, c.size), NV_FINISHED) << cfg.label << " " << c.bytes;
            EXPECT_STREQ(buf, "") << cfg.label;
            // The position is right after the last line: the end of the file.
            int64_t pos = -1;
            // A buffering layer may have read further than the caller has consumed. Tell must
            // report the caller's place, not that of the descriptor underneath.
            EXPECT_EQ(NV_FileTell(&f, &pos), NV_SUCCESS);
            EXPECT_EQ(pos, static_cast<int64_t>(std::strlen(c.bytes))) << cfg.label;
            NV_FileClose(&f);
        }
        // A run of CRs: the plain back-ends and the stream keep the run and its LF together;
        // the own buffer ends a line at its first CR (taking an LF right after it).
        Put("lines", "a\r\r\nb\n");
        std::vector<std::string> expected = {"a\r\r\n", "b\n"};
        // In the own buffer the first CR is followed by another CR, so "a\r" ends there. The
        // second CR is followed by LF and gives "\r\n" as a line of its own.
        if (cfg.ops == &NV_FileOpsBuffer) expected = {"a\r", "\r\n", "b\n"};
        NV_FILE* f = nullptr;
        ASSERT_EQ(OpenWith(&f, "lines", 0x62, cfg), NV_SUCCESS);
        char buf[64];
        for (const auto& line : expected) {
            ASSERT_EQ(NV_FileReadLine(&f, buf, sizeof buf), NV_SUCCESS) << cfg.label;
            EXPECT_EQ(std::string(buf), line) << cfg.label;
        }
        EXPECT_EQ(NV_FileReadLine(&f, buf, sizeof buf), NV_FINISHED) << cfg.label;
        NV_FileClose(&f);
    }
}

TEST_F(FileTest, TruncateGrowsWithZerosAndShrinks)
{
    struct Case { int64_t size; NV_RESULT expected; std::string after; } cases[] = {
        {5000, NV_SUCCESS, std::string("0123456789") + std::string(4990, '\0')},
        {3, NV_SUCCESS, "012"},
        {10, NV_SUCCESS, "0123456789"},
        {-1, NV_EINVAL, "0123456789"},
    };
    for (const auto& cfg : Configs()) {
        for (const auto& c : cases) {
            Put("t", "");
            NV_FILE* f = nullptr;
            ASSERT_EQ(OpenWith(&f, "t", 0x66, cfg), NV_SUCCESS);
            size_t n = 0;
            ASSERT_EQ(NV_FileWrite(&f, &n, "0123456789", 10), NV_SUCCESS);  // maybe still buffered
            // With a layer the ten bytes may still be pending. They have to be settled before the
            // size changes; otherwise the close would write them afterwards, and a file cut to 3
            // would grow again.
            EXPECT_EQ(NV_FileTruncate(&f, c.size), c.expected) << cfg.label << " " << c.size;
            if (c.expected == NV_SUCCESS) {
                // After growing to 5000 the position must be 5000, and after shrinking to 3 it
                // must be 3, whatever it was before. The refused size -1 skips this check but must
                // leave the ten bytes intact.
                int64_t pos = -1;
                EXPECT_EQ(NV_FileTell(&f, &pos), NV_SUCCESS);
                EXPECT_EQ(pos, c.size) << cfg.label << ": the position is the end afterwards";
            }
            EXPECT_EQ(NV_FileClose(&f), NV_SUCCESS);
            EXPECT_EQ(Get("t"), c.after) << cfg.label << " " << c.size;
        }
    }
}

TEST_F(FileTest, SizeKeepsThePositionAndAtOperationsSeekFirst)
{
    for (const auto& cfg : Configs()) {
        Put("s", "0123456789");
        NV_FILE* f = nullptr;
        ASSERT_EQ(OpenWith(&f, "s", 0x66, cfg), NV_SUCCESS);
        char buf[8] = {};
        size_t n = 0;
        // A layer may fetch all ten bytes to serve these four. The position must still be 4 after
        // the size query, so neither read-ahead nor the query may show through.
        ASSERT_EQ(NV_FileRead(&f, &n, buf, 4), NV_SUCCESS);
        EXPECT_EQ(std::string(buf, n), "0123") << cfg.label;
        int64_t size = 0;
        ASSERT_EQ(NV_FileGetSize(&f, &size), NV_SUCCESS);
        EXPECT_EQ(size, 10);
        int64_t pos = 0;
        ASSERT_EQ(NV_FileTell(&f, &pos), NV_SUCCESS);
        EXPECT_EQ(pos, 4) << cfg.label;

        // Offset 8 plus two bytes ends exactly at the old end, so "89" is replaced and the length
        // stays 10. The read at offset 1 must then move back by itself.
        ASSERT_EQ(NV_FileWriteAt(&f, &n, "AB", 2, 8), NV_SUCCESS);
        EXPECT_EQ(n, 2u);
        ASSERT_EQ(NV_FileReadAt(&f, &n, buf, 3, 1), NV_SUCCESS);
        EXPECT_EQ(std::string(buf, n), "123") << cfg.label;
        // Reading at the end gives nothing and success.
        ASSERT_EQ(NV_FileReadAt(&f, &n, buf, 3, 10), NV_SUCCESS);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(NV_FileClose(&f), NV_SUCCESS);
        EXPECT_EQ(Get("s"), "01234567AB") << cfg.label;
    }
}

TEST_F(FileTest, PositionedOperationsLeaveThePositionOfAPlainFile)
{
    const auto configs = Configs();
    for (size_t i = 0; i < configs.size(); ++i) {
        const auto& cfg = configs[i];
        // The first two entries of Configs() are taken as the plain back-ends. A change to their
        // order must be carried over to this test and to the others that pick configurations by
        // index.
        const bool plain = i < 2;  // the descriptor back-ends; the layers fall back to seek and read
        Put("p", "0123456789");
        NV_FILE* f = nullptr;
        ASSERT_EQ(OpenWith(&f, "p", 0x66, cfg), NV_SUCCESS);
        char buf[8] = {};
        size_t n = 0;
        ASSERT_EQ(NV_FileRead(&f, &n, buf, 2), NV_SUCCESS);
        // The write starts at the old end and makes the file 12 bytes long, so the read of four
        // bytes at offset 8 spans old and new data.
        ASSERT_EQ(NV_FileObjPwrite(f, &n, "XY", 2, 10), NV_SUCCESS) << cfg.label;
        EXPECT_EQ(n, 2u);
        ASSERT_EQ(NV_FileObjPread(f, &n, buf, 4, 8), NV_SUCCESS) << cfg.label;
        EXPECT_EQ(std::string(buf, n), "89XY") << cfg.label;
        // At the end: nothing, and success; past it likewise.
        ASSERT_EQ(NV_FileObjPread(f, &n, buf, 4, 12), NV_SUCCESS);
        EXPECT_EQ(n, 0u) << cfg.label;
        if (plain) {
            int64_t pos = 0;
            ASSERT_EQ(NV_FileTell(&f, &pos), NV_SUCCESS);
            // The two bytes read at the start are the last thing that moved the position; the
            // positioned calls in between must not count.
            EXPECT_EQ(pos, 2) << cfg.label;
        }
        EXPECT_EQ(NV_FileClose(&f), NV_SUCCESS);
        EXPECT_EQ(Get("p"), "0123456789XY") << cfg.label;
    }
    // A positioned write cut half way says how much reached the file and why the rest did not.
    for (const auto& cfg : {Configs()[0], Configs()[1]}) {
        Put("p", "");
        NV_FILE* f = nullptr;
        ASSERT_EQ(OpenWith(&f, "p", 0x66, cfg), NV_SUCCESS);
        TraceRecorder trace;
        // Of 500 bytes, 300 are accepted and the next attempt fails. They start at offset 100 in
        // an empty file, so the file ends up 400 bytes long and the gap before them reads as
        // zeros.
        g_writeBudget = 300;
        nv_sys.pwrite = BudgetPwrite;
        std::string data(500, 'q');
        size_t n = 0;
        EXPECT_EQ(NV_FileObjPwrite(f, &n, data.data(), data.size(), 100), NV_ENOSPC) << cfg.label;
        EXPECT_EQ(n, 300u) << cfg.label;
        EXPECT_TRUE(trace.Saw("pwrite")) << cfg.label;
        // Puts the real calls back before the close, so the limit does not spill into the next
        // configuration.
        NV_SyscallReset();
        NV_FileClose(&f);
        EXPECT_EQ(Get("p"), std::string(100, '\0') + std::string(300, 'q')) << cfg.label;
    }
    EXPECT_EQ(NV_FileObjPread(nullptr, nullptr, nullptr, 0, 0), NV_EINVAL);
    EXPECT_EQ(NV_FileObjPwrite(nullptr, nullptr, "a", 1, 0), NV_EINVAL);
}

TEST_F(FileTest, WriteAfterReadLandsAtTheCallersPosition)
{
    for (const auto& cfg : Configs()) {
        Put("rw", "abcdefgh");
        NV_FILE* f = nullptr;
        ASSERT_EQ(OpenWith(&f, "rw", 0x66, cfg), NV_SUCCESS);
        char buf[4] = {};
        size_t n = 0;
        ASSERT_EQ(NV_FileRead(&f, &n, buf, 2), NV_SUCCESS);
        ASSERT_EQ(n, 2u);
        // The write has to land at offset 2. The own buffer refuses output while it holds input,
        // so the file object must drop its read-ahead and move the descriptor back first;
        // otherwise "XY" would end up behind the bytes already fetched.
        ASSERT_EQ(NV_FileWrite(&f, &n, "XY", 2), NV_SUCCESS) << cfg.label;
        // The position runs 2, 4, 6 through read, write and read, so this read returns "ef".
        ASSERT_EQ(NV_FileRead(&f, &n, buf, 2), NV_SUCCESS);
        EXPECT_EQ(std::string(buf, n), "ef") << cfg.label;
        EXPECT_EQ(NV_FileClose(&f), NV_SUCCESS);
        EXPECT_EQ(Get("rw"), "abXYefgh") << cfg.label;
    }
}

TEST_F(FileTest, SeekWithAnUnknownWhenceFailsAtThePlatform)
{
    for (const auto& cfg : Configs()) {
        Put("w", "0123");
        NV_FILE* f = nullptr;
        ASSERT_EQ(OpenWith(&f, "w", 0x62, cfg), NV_SUCCESS);
        TraceRecorder trace;
        int64_t pos = 0;
        EXPECT_EQ(NV_FileSeek(&f, &pos, 0, 3), NV_EINVAL) << cfg.label;
        EXPECT_FALSE(trace.msgs.empty()) << cfg.label;
        // The failed seek must leave the file usable. One byte before the end of a four-byte file
        // is position 3.
        ASSERT_EQ(NV_FileSeek(&f, &pos, -1, NV_FILE_END), NV_SUCCESS);
        EXPECT_EQ(pos, 3);
        NV_FileClose(&f);
    }
}

TEST_F(FileTest, Duplicate)
{
    Put("d", "0123456789");
    NV_FILE* f = nullptr;
    ASSERT_EQ(NV_FileOpen(&f, Path("d").c_str(), 0x62, nullptr), NV_SUCCESS);
    NV_FILE* copy = nullptr;
    ASSERT_EQ(NV_FileDuplicate(&f, &copy), NV_SUCCESS);
    EXPECT_EQ(copy->ops, f->ops);
    EXPECT_NE(copy->handle, f->handle);
    // The source was opened without asking for a descriptor, so its copy has none either.
    EXPECT_EQ(copy->descriptor, -1);
    // Both objects share one open file and its position.
    ASSERT_EQ(NV_FileSeek(&f, nullptr, 6, NV_FILE_BEGIN), NV_SUCCESS);
    char buf[4] = {};
    size_t n = 0;
    // The seek was made on the source, yet the copy reads from 6, because duplicated descriptors
    // refer to one open file. The next read continues at 8.
    ASSERT_EQ(NV_FileRead(&copy, &n, buf, 2), NV_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "67");
    EXPECT_EQ(NV_FileClose(&f), NV_SUCCESS);
    ASSERT_EQ(NV_FileRead(&copy, &n, buf, 2), NV_SUCCESS);  // the copy outlives the source
    EXPECT_EQ(std::string(buf, n), "89");
    EXPECT_EQ(NV_FileClose(&copy), NV_SUCCESS);

    for (const auto& cfg : Configs()) {
        ASSERT_EQ(OpenWith(&f, "d", 0x62, cfg), NV_SUCCESS);
        bool layered = f->layer != nullptr;
        // Back-ends with a layer must refuse to be duplicated and leave the copy null, or the
        // block below would try to close something that was not made.
        NV_RESULT rc = NV_FileDuplicate(&f, &copy);
        EXPECT_EQ(rc, layered ? NV_ENOSYS : NV_SUCCESS) << cfg.label;
        if (copy) {
            EXPECT_EQ(copy->descriptor >= 0, f->descriptor >= 0) << cfg.label;
            NV_FileClose(&copy);
        }
        NV_FileClose(&f);
    }
    EXPECT_EQ(NV_FileDuplicate(&f, &copy), NV_EINVAL);  // f is null now
    EXPECT_EQ(copy, nullptr);
}

TEST_F(FileTest, ClosedOrNullFilesAreRefused)
{
    NV_FILE* f = nullptr;
    char buf[4];
    // The count starts at 7 so that the check for 0 proves that the refused read reset it.
    size_t n = 7;
    int64_t pos = 0;
    EXPECT_EQ(NV_FileRead(&f, &n, buf, sizeof buf), NV_EINVAL);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(NV_FileWrite(&f, &n, buf, sizeof buf), NV_EINVAL);
    EXPECT_EQ(NV_FileSeek(&f, &pos, 0, NV_FILE_BEGIN), NV_EINVAL);
    EXPECT_EQ(NV_FileFlush(&f), NV_EINVAL);
    EXPECT_EQ(NV_FileGetSize(nullptr, &pos), NV_EINVAL);
    EXPECT_EQ(NV_FileClose(&f), NV_EINVAL);
    // This is a zeroed record and not a null pointer: the address is valid but nothing was opened
    // in it, and that has to be noticed as well.
    NV_FILE obj = {};
    EXPECT_EQ(NV_FileObjRead(&obj, &n, buf, sizeof buf), NV_EINVAL);
    EXPECT_EQ(NV_FileReadLine(&f, buf, sizeof buf), NV_EINVAL);
}

TEST_F(FileTest, WriteFailingHalfWayIsReported)
{
    // Plain back-ends: the count says what reached the file, the result says why the rest did not.
    for (const auto& cfg : {Configs()[0], Configs()[1]}) {
        NV_FILE* f = nullptr;
        ASSERT_EQ(OpenWith(&f, "full", 0x56, cfg), NV_SUCCESS);
        TraceRecorder trace;
        g_writeBudget = 600;
        nv_sys.write = BudgetWrite;
        // The first write takes 600 bytes and the attempt at the other 400 fails, which gives both
        // the count of 600 and NV_ENOSPC from one call.
        std::string data(1000, 'w');
        size_t n = 0;
        EXPECT_EQ(NV_FileWrite(&f, &n, data.data(), data.size()), NV_ENOSPC) << cfg.label;
        EXPECT_EQ(n, 600u) << cfg.label;
        EXPECT_TRUE(trace.Saw("write")) << cfg.label;
        NV_SyscallReset();
        NV_FileClose(&f);
        EXPECT_EQ(Get("full").size(), 600u);
    }

    // Own buffer: the writes are accepted into the buffer; the flush and the close that fail to
    // write them out say so.
    {
        NV_FILE* f = nullptr;
        ASSERT_EQ(OpenWith(&f, "full", 0x56, Configs()[3]), NV_SUCCESS);
        std::string chunk(100, 'b');
        // The count pointer may be null when the caller does not need the number.
        for (int i = 0; i < 10; ++i) ASSERT_EQ(NV_FileWrite(&f, nullptr, chunk.data(), chunk.size()), NV_SUCCESS);
        g_writeBudget = 500;
        nv_sys.write = BudgetWrite;
        TraceRecorder trace;
        EXPECT_EQ(NV_FileFlush(&f), NV_ENOSPC);
        EXPECT_TRUE(trace.Saw("write"));
        // The flush used up the budget of 500, and the remaining 500 bytes are still in the
        // buffer. The close tries them again and must report the failure, since no later call
        // could.
        EXPECT_EQ(NV_FileClose(&f), NV_ENOSPC);  // the rest still could not go out
        NV_SyscallReset();
        EXPECT_EQ(Get("full").size(), 500u);
    }

    // Own buffer, the rest goes out once there is room again: nothing was dropped.
    {
        NV_FILE* f = nullptr;
        ASSERT_EQ(OpenWith(&f, "full", 0x56, Configs()[3]), NV_SUCCESS);
        std::string chunk(100, 'c');
        for (int i = 0; i < 10; ++i) ASSERT_EQ(NV_FileWrite(&f, nullptr, chunk.data(), chunk.size()), NV_SUCCESS);
        g_writeBudget = 300;
        nv_sys.write = BudgetWrite;
        EXPECT_EQ(NV_FileFlush(&f), NV_ENOSPC);
        NV_SyscallReset();
        // The failed flush wrote 300 bytes and must have kept exactly the other 700. Sending too
        // many or too few here would spoil the 1000 expected.
        EXPECT_EQ(NV_FileClose(&f), NV_SUCCESS);
        EXPECT_EQ(Get("full"), std::string(1000, 'c'));
    }

    // C stream: the failure shows at the write or at the flush, never as success throughout.
    {
        NV_FILE* f = nullptr;
        ASSERT_EQ(OpenWith(&f, "full", 0x56, Configs()[2]), NV_SUCCESS);
        g_writeBudget = 600;
        nv_sys.write = BudgetWrite;
        TraceRecorder trace;
        std::string data(1000, 's');
        size_t n = 0;
        NV_RESULT wrote = NV_FileWrite(&f, &n, data.data(), data.size());
        NV_RESULT flushed = NV_FileFlush(&f);
        NV_RESULT closed = NV_FileClose(&f);
        // The limit stays in force through the close, which may be the first call to push out what
        // the stream still holds.
        NV_SyscallReset();
        // Which call meets the full disk depends on how much the C library buffers, so the failure
        // may surface at any of the three.
        EXPECT_TRUE(wrote == NV_ENOSPC || flushed == NV_ENOSPC || closed == NV_ENOSPC)
            << wrote << " " << flushed << " " << closed;
        EXPECT_FALSE(trace.msgs.empty());
        EXPECT_LT(Get("full").size(), 1000u);
    }
}

TEST_F(FileTest, FlushReachesThePlatform)
{
    // The hook is a lambda without captures, which can still reach a static local. Because it
    // outlives the test, it is set back to 0 on entry.
    static int syncs;
    syncs = 0;
    nv_sys.fdatasync = [](int fd) {
        ++syncs;
        return ::fdatasync(fd);
    };
    // The first column indexes Configs(). Without a layer (0), the layer flag alone still causes a
    // sync; with the stream (2) or own buffer (3) it merely empties the buffer and the count stays
    // 0. Flag 4 selects neither step and succeeds without doing anything.
    struct Case { size_t config; unsigned flags; int syncs; } cases[] = {
        {0, 0, 1}, {0, NV_FILE_FLUSH_LAYER, 1}, {0, NV_FILE_FLUSH_PLATFORM, 1}, {0, 4, 0},
        {3, 0, 1}, {3, NV_FILE_FLUSH_LAYER, 0}, {3, NV_FILE_FLUSH_PLATFORM, 1},
        {2, 0, 1}, {2, NV_FILE_FLUSH_LAYER, 0},
    };
    for (const auto& c : cases) {
        NV_FILE* f = nullptr;
        ASSERT_EQ(OpenWith(&f, "f", 0x56, Configs()[c.config]), NV_SUCCESS);
        ASSERT_EQ(NV_FileWrite(&f, nullptr, "abc", 3), NV_SUCCESS);
        // Reset after the open and the write, so that the count covers the flush alone.
        syncs = 0;
        EXPECT_EQ(NV_FileFlushEx(&f, c.flags), NV_SUCCESS);
        EXPECT_EQ(syncs, c.syncs) << Configs()[c.config].label << " flags " << c.flags;
        // Flag bit 0 (or 0 for everything) always empties a layer's buffer.
        if (c.flags != NV_FILE_FLUSH_PLATFORM && c.flags != 4) {
            EXPECT_EQ(Get("f"), "abc");
        }
        NV_FileClose(&f);
    }
}
