// A throw-away installation tree for start-up tests: a unique temporary base directory with the
// owner-only key files under etc/ (scrambler constants, protected-file key, record-key bootstrap)
// and a scrambled "aplic.win/comuniccnf.bin"; plus a runner that forks a child for code that ends
// the process and collects its exit code and output.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "comm_config.h"
#include "nv_crypto.h"
#include "record_cipher.h"
#include "scramblers.h"

namespace testinst {

inline std::string MakeTempDir(const char* tag)
{
    std::string tmpl = std::string("/tmp/") + tag + "_XXXXXX";
    char* got = mkdtemp(tmpl.data());
    EXPECT_NE(got, nullptr);
    return tmpl;
}

inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Every path under dir (relative, directories with a trailing '/').
inline std::set<std::string> ListTree(const std::string& dir, const std::string& prefix = "")
{
    std::set<std::string> out;
    DIR* d = opendir((dir + "/" + prefix).c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string rel = prefix + name;
        struct stat st;
        if (lstat((dir + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out.insert(rel + "/");
            for (const auto& s : ListTree(dir, rel + "/")) out.insert(s);
        } else {
            out.insert(rel);
        }
    }
    closedir(d);
    return out;
}

inline void RemoveTree(const std::string& dir)
{
    for (const auto& rel : ListTree(dir))
        if (rel.back() != '/') unlink((dir + "/" + rel).c_str());
    auto all = ListTree(dir);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->back() == '/') rmdir((dir + "/" + *it).c_str());
    rmdir(dir.c_str());
}

// An installation tree with its key files; comuniccnf.bin holds the given plain ini text.
class Installation {
public:
    Installation()
    {
        base = MakeTempDir("tarvo_inst");
        mkdir((base + "/etc").c_str(), 0700);
        mkdir((base + "/aplic.win").c_str(), 0700);
        ScramblerConstants k;
        NV_CryptoRandom(&k, sizeof k);
        k.permuteModulus = uint8_t(k.permuteModulus % 7 + 1);
        k.digitPermuteModulus = uint8_t(k.digitPermuteModulus % 5 + 1);
        k.hasAuditKey = true;
        char text[1024];
        EXPECT_EQ(FormatScramblerConstants(k, text, sizeof text), 0);
        WriteFile(base + "/etc/scramblers.key", text);

        NV_CryptoRandom(&key, sizeof key);
        for (int i = 0; i < 8; ++i) key.key[i] = char('0' + uint8_t(key.key[i]) % 10);
        key.key[8] = '\0';
        EXPECT_EQ(FormatProtectedFileKey(key, text, sizeof text), 0);
        WriteFile(base + "/etc/protfile.key", text);

        RecordKeySecret bootstrap;
        NV_CryptoRandom(&bootstrap, sizeof bootstrap);
        EXPECT_EQ(FormatRecordKeySecret(bootstrap, text, sizeof text), 0);
        WriteFile(base + "/" + kRecordKeySecretFile, text);
    }
    ~Installation() { RemoveTree(base); }

    std::string Scrambled(const std::string& plain) const
    {
        std::string bytes = plain;
        ScrambleProtectedFile(key, bytes.data(), bytes.size());
        return bytes;
    }
    void WriteCommConfig(const std::string& plain) const
    {
        WriteFile(base + "/aplic.win/comuniccnf.bin", Scrambled(plain), 0644);
    }

    std::string base;
    ProtectedFileKey key;
};

struct ChildResult {
    bool exited = false;
    int code = -1;
    std::string out, err;
};

inline std::string ReadAll(const std::string& path)
{
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// Runs body in a forked child with its standard output and error captured. A body that returns
// ends the child with code 99. The child's output files live in a directory of their own, so
// they never show up in a tree the test inspects.
inline ChildResult RunChild(const std::function<void()>& body)
{
    const std::string dir = MakeTempDir("tarvo_child");
    const std::string outPath = dir + "/out", errPath = dir + "/err";
    std::fflush(stdout);
    std::fflush(stderr);
    ChildResult r;
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0) _exit(98);
        dup2(o, 1);
        dup2(e, 2);
        close(o);
        close(e);
        body();
        std::fflush(stdout);
        _exit(99);
    }
    EXPECT_GT(pid, 0);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        r.exited = true;
        r.code = WEXITSTATUS(status);
    }
    r.out = ReadAll(outPath);
    r.err = ReadAll(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    rmdir(dir.c_str());
    return r;
}

}  // namespace testinst
