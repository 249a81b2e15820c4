// Shared fixture of the file-object tests: a private temporary directory, small file helpers,
// a trace recorder, and the system-call table put back after every test.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nv_file.h"
#include "nv_test_support.h"
#include "nv_syscall.h"
#include "nv_trace.h"
#include "trace_capture.h"

// The shared trace capture, asked whether a failed call of the file object was reported.
struct TraceRecorder : TraceCapture {
    bool Saw(const char* call) const
    {
        for (const auto& m : msgs)
            for (const auto& p : m.parts)
                if (p.call == call && m.context == "nvpr/file" && m.level == 30) return true;
        return false;
    }
};

class FileTest : public nvtest::ScratchDirTest {
protected:
    FileTest() : ScratchDirTest("nvfile") {}

    void Put(const std::string& name, const std::string& bytes) const
    {
        ASSERT_TRUE(nvtest::WriteFile(Path(name), bytes));
    }
    // The file's bytes as another descriptor sees them.
    std::string Get(const std::string& name) const { return nvtest::ReadFile(Path(name)); }
    bool Exists(const std::string& name) const { return nvtest::Exists(Path(name)); }

    // Attributes of one back-end configuration.
    struct Config {
        const char* label;
        uint32_t mode;
        int32_t bufferSize;
        int32_t wantDescriptor;
        const NV_FILE_OPS* ops;  // the table the open must choose
    };
    static std::vector<Config> Configs()
    {
        return {
            {"handle", 0, 0, 0, &NV_FileOpsHandle},
            {"descriptor", NV_FILE_LAYER_NONE, 0, 1, &NV_FileOpsDescriptor},
            {"stream", NV_FILE_LAYER_STREAM, 0, 1, &NV_FileOpsStream},
            {"buffer", NV_FILE_LAYER_BUFFER | NV_FILE_BUFSIZE_FIELD, 4096, 0, &NV_FileOpsBuffer},
            {"small buffer", NV_FILE_LAYER_BUFFER | NV_FILE_BUFSIZE_FIELD, 3, 0, &NV_FileOpsBuffer},
        };
    }
    NV_RESULT OpenWith(NV_FILE** f, const std::string& name, uint32_t flags, const Config& c)
    {
        NV_FILE_ATTR* attr = nullptr;
        EXPECT_EQ(NV_FileAttrCreate(&attr), NV_SUCCESS);
        NV_FileAttrSetMode(&attr, c.mode);
        NV_FileAttrSetBufferSize(&attr, c.bufferSize);
        attr->wantDescriptor = c.wantDescriptor;
        NV_RESULT rc = NV_FileOpen(f, Path(name).c_str(), flags, &attr);
        NV_FileAttrDestroy(&attr);
        if (rc == NV_SUCCESS) {
            EXPECT_EQ((*f)->ops, c.ops) << c.label;
        }
        return rc;
    }
};
