// Shared fixture of the file-object tests: a private temporary directory, small file helpers,
// a trace recorder, and the system-call table put back after every test.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nv_file.h"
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

class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/nvfileXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        NV_SyscallReset();
        RemoveTree(dir_);
    }
    static void RemoveTree(const std::string& path)
    {
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                std::string child = path + "/" + name;
                struct stat st;
                if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) RemoveTree(child);
                else unlink(child.c_str());
            }
            closedir(d);
        }
        rmdir(path.c_str());
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    void Put(const std::string& name, const std::string& bytes) const
    {
        int fd = ::open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // The file's bytes as another descriptor sees them.
    std::string Get(const std::string& name) const
    {
        std::string out;
        int fd = ::open(Path(name).c_str(), O_RDONLY);
        if (fd < 0) return "<missing>";
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return out;
    }
    bool Exists(const std::string& name) const
    {
        struct stat st;
        return ::stat(Path(name).c_str(), &st) == 0;
    }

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

    std::string dir_;
};
