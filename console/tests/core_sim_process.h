// core_sim_process.h - the core simulator program (tarvo_core_sim) as a process of a test: started
// on the test's base directory with its steps, its output kept in a file, killed at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace contest {

// Starts the simulator on base (open and step timeouts of timeoutMs milliseconds) running steps,
// its standard output to outPath (made 0600). Returns posix_spawn's result (0: started, pid set).
inline int SpawnCoreSim(const std::string& base, const char* timeoutMs, const std::vector<std::string>& steps,
                        const std::string& outPath, pid_t* pid)
{
    std::vector<std::string> args = {TARVO_CORE_SIM_PATH, "--base", base, "--open-timeout", timeoutMs,
                                     "--timeout", timeoutMs};
    args.insert(args.end(), steps.begin(), steps.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

// Kills and reaps a simulator still running (pid > 0).
inline void KillCoreSim(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace contest
