// The source named by the file object's and the file locks' failure traces: the unit's own name,
// whatever directory the runtime was built in.
#include <cerrno>

#include "file_test_support.h"
#include "nv_filelock.h"

namespace {

ssize_t FullDiskWrite(int, const void*, size_t)
{
    errno = ENOSPC;
    return -1;
}

// The message that reported the failed call, or null.
const CapturedMsg* FindCall(const TraceCapture& trace, const char* call)
{
    for (const auto& m : trace.msgs)
        for (const auto& p : m.parts)
            if (p.call == call) return &m;
    return nullptr;
}

// The message and its source part name the unit and a line.
void ExpectSource(const CapturedMsg* m, const char* unit, const char* call)
{
    ASSERT_NE(m, nullptr) << call << " was not traced";
    EXPECT_EQ(m->file, unit) << call;
    EXPECT_GT(m->line, 0) << call;
    ASSERT_GE(m->parts.size(), 2u) << call;
    EXPECT_EQ(m->parts[1].kind, "NV_TRACEMSG_SRC") << call;
    EXPECT_EQ(m->parts[1].file, unit) << call;
}

}  // namespace

TEST_F(FileTest, FailureTracesNameTheirUnit)
{
    const char* const kFileUnit = "nvpr\\src\\nv_file";

    {
        TraceRecorder trace;
        NV_FILE* f = nullptr;
        EXPECT_EQ(NV_FileOpen(&f, Path("missing").c_str(), NV_FILE_READ | NV_FILE_OPEN_EXISTING, nullptr),
                  NV_ENOENT);
        ExpectSource(FindCall(trace, "open"), kFileUnit, "open");
    }

    // The C stream layer and the plain descriptor are separate units of the same file object.
    for (const auto& cfg : Configs()) {
        if (cfg.ops != &NV_FileOpsStream && cfg.ops != &NV_FileOpsHandle) continue;
        NV_FILE* f = nullptr;
        ASSERT_EQ(OpenWith(&f, "full", NV_FILE_WRITE | NV_FILE_CREATE_ALWAYS, cfg), NV_SUCCESS);
        nv_sys.write = FullDiskWrite;
        TraceRecorder trace;
        size_t n = 0;
        NV_RESULT rc = NV_FileWrite(&f, &n, "abc", 3);
        if (rc == NV_SUCCESS) rc = NV_FileFlushEx(&f, NV_FILE_FLUSH_LAYER);
        EXPECT_EQ(rc, NV_ENOSPC) << cfg.label;
        const char* call = cfg.ops == &NV_FileOpsStream ? "fflush" : "write";
        ExpectSource(FindCall(trace, call), kFileUnit, call);
        nv_sys.write = ::write;
        EXPECT_EQ(NV_FileClose(&f), NV_SUCCESS) << cfg.label;
    }
}

TEST_F(FileTest, CopyFailureTraceNamesTheUtilitiesUnit)
{
    TraceRecorder trace;
    EXPECT_EQ(NV_FileCopyRaw(Path("missing").c_str(), Path("copy").c_str(), 0), NV_ENOENT);
    ExpectSource(FindCall(trace, "open"), "nvpr\\src\\nv_fileutil", "open");
}

TEST_F(FileTest, LockFailureTraceNamesTheLockUnit)
{
    Put("locked", "0123456789");
    NV_FILE* a = nullptr;
    NV_FILE* b = nullptr;
    ASSERT_EQ(NV_FileOpen(&a, Path("locked").c_str(), NV_FILE_READWRITE | NV_FILE_OPEN_EXISTING, nullptr), NV_SUCCESS);
    ASSERT_EQ(NV_FileOpen(&b, Path("locked").c_str(), NV_FILE_READWRITE | NV_FILE_OPEN_EXISTING, nullptr), NV_SUCCESS);
    ASSERT_EQ(NV_FileLock(&a, 0, 1), NV_SUCCESS);
    {
        TraceRecorder trace;
        EXPECT_EQ(NV_FileLock(&b, 0, 1), NV_EACCES);
        ExpectSource(FindCall(trace, "fcntl"), "nvpr\\src\\nv_filelock", "fcntl");
    }
    EXPECT_EQ(NV_FileUnlock(&a, 0, 1), NV_SUCCESS);
    EXPECT_EQ(NV_FileClose(&b), NV_SUCCESS);
    EXPECT_EQ(NV_FileClose(&a), NV_SUCCESS);
}
