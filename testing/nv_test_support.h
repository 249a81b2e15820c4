// Test support shared by every component's tests: a private scratch directory per test, small
// file helpers that go straight to the C library (so they do not depend on the code under test),
// and the system-call table put back after every test.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nv_syscall.h"

namespace nvtest {

// Bytes from hexadecimal text, two digits a byte (a last odd digit is ignored).
inline std::vector<uint8_t> HexBytes(const std::string& text)
{
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < text.size(); i += 2) b.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return b;
}

// Hexadecimal text of n bytes, digits in lower case unless upper.
inline std::string HexText(const uint8_t* p, size_t n, bool upper = false)
{
    const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// A new directory under $TMPDIR (or /tmp) named after the tag; empty on failure.
inline std::string MakeScratchDir(const std::string& tag)
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    return mkdtemp(templ.data()) ? templ : std::string();
}

inline void RemoveTree(const std::string& path)
{
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Give the file exactly these bytes and this mode (default owner-only). An existing file is
// rewritten in place, keeping its inode, as an outside editor would.
inline bool WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == bytes.size() && ::fchmod(fd, mode) == 0;
    ::close(fd);
    return ok;
}

// The file's bytes as another descriptor sees them; "<missing>" when it cannot be opened.
inline std::string ReadFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Descriptors of this process open on the file (same device and inode), or -1 when it does not
// exist.
inline int OpenDescriptorCount(const std::string& path)
{
    struct stat want;
    if (::stat(path.c_str(), &want) != 0) return -1;
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st;
        if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) ++n;
    }
    return n;
}

inline bool IsDir(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Permission bits of the file, or 0xFFFFFFFF when it does not exist.
inline unsigned Mode(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
}

// An environment variable set (or, with a null value, removed) for the object's life and then put
// back as it was, so that one test's setting never reaches the next test of the process.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (had_) {
            ::setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// A fixture with its own scratch directory, removed with everything in it afterwards.
class ScratchDirTest : public ::testing::Test {
protected:
    explicit ScratchDirTest(const char* tag = "nvtest") : tag_(tag) {}
    void SetUp() override
    {
        dir_ = MakeScratchDir(tag_);
        ASSERT_FALSE(dir_.empty()) << "mkdtemp failed";
    }
    void TearDown() override
    {
        NV_SyscallReset();
        RemoveTree(dir_);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string tag_;
    std::string dir_;
};

}  // namespace nvtest
