// A program started as a child process for the end-to-end tests: its own environment, its
// standard output and error in files of a private directory, waits with generous bounds, and a
// kill in the destructor so that no test leaves a process behind.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "installation_fixture.h"
#include "ipc_cipher.h"
#include "nv_crypto.h"

namespace e2e {

inline double NowSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Writes the tree's etc/ipccipher.key (fresh key material, naming keyVariable) and returns the
// environment of a program run on the tree: TARVO_DIR, PATH, the key variable with a fresh value
// and the sanitizers' options of the test run.
inline std::vector<std::string> ProgramEnvironment(const std::string& base, const char* keyVariable)
{
    IpcCipherKeys keys = {};
    std::snprintf(keys.keyEnvName, sizeof keys.keyEnvName, "%s", keyVariable);
    NV_CryptoRandom(keys.keyMaterial, sizeof keys.keyMaterial);
    char text[512];
    EXPECT_EQ(FormatIpcCipherKeys(keys, text, sizeof text), 0);
    testinst::WriteFile(base + "/etc/ipccipher.key", text);
    uint8_t value[16];
    NV_CryptoRandom(value, sizeof value);
    std::vector<std::string> env = {"TARVO_DIR=" + base, "PATH=/usr/bin:/bin",
                                    std::string(keyVariable) + "=" + Hex(std::vector<uint8_t>(value, value + sizeof value))};
    if (const char* asan = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    if (const char* ubsan = getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    return env;
}

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess()
    {
        Kill();
        if (!dir_.empty()) {
            unlink((dir_ + "/out").c_str());
            unlink((dir_ + "/err").c_str());
            rmdir(dir_.c_str());
        }
    }

    // Starts program with the arguments (argv[0] is the program) and the environment entries
    // ("NAME=value"), in directory cwd.
    bool Start(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& cwd)
    {
        dir_ = testinst::MakeTempDir("tarvo_proc");
        std::vector<std::string> argStore = {program};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore = env;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(127);
            dup2(o, 1);
            dup2(e, 2);
            close(o);
            close(e);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        return pid_ > 0;
    }

    // Waits up to seconds for the end; true with the exit code (or 128 + signal) when it ended.
    bool Wait(double seconds, int* code)
    {
        if (pid_ <= 0) {
            if (code) *code = code_;
            return ended_;
        }
        const double end = NowSeconds() + seconds;
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                ended_ = true;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                if (code) *code = code_;
                return true;
            }
            if (NowSeconds() >= end) return false;
            usleep(10000);
        }
    }

    void Signal(int sig)
    {
        if (pid_ > 0) kill(pid_, sig);
    }
    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    std::string Out() const { return testinst::ReadAll(dir_ + "/out"); }
    std::string Err() const { return testinst::ReadAll(dir_ + "/err"); }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int code_ = -1;
    std::string dir_;
};

}  // namespace e2e
