// base_directory.cpp - making the installation's base directory current and resolving built-in
// paths against it.
#include "base_directory.h"

#include <atomic>
#include <cstring>

#include "nv_path.h"
#include "nv_thread_local.h"

namespace {

// Chooses the installation's base directory, makes it current and shortens built-in paths
// accordingly. SetBaseDirectory sets this flag only after the change of directory succeeded, and
// ResolveBasePath reads it.
std::atomic<bool> g_baseDirCurrent{false};

}  // namespace

const char* BaseDirectoryChoice(const char* path, char* buffer, size_t size)
{
    if (path && *path) return path;
    // The read is limited to kBaseDirMax whatever the size, so a smaller buffer skips the
    // variable.
    if (buffer && size >= kBaseDirMax && NV_EnvGet(buffer, kBaseDirMax, "TARVO_DIR") == NV_SUCCESS && buffer[0])
        return buffer;
    return "/Tarvo";
}

NV_RESULT SetBaseDirectory(const char* path)
{
    char fromEnv[kBaseDirMax];
    const char* dir = BaseDirectoryChoice(path, fromEnv, sizeof fromEnv);
    const NV_RESULT rc = NV_PathChangeDir(dir);  // traces a failure
    if (rc != NV_SUCCESS) return rc;
    g_baseDirCurrent.store(true, std::memory_order_release);
    return NV_SUCCESS;
}

const char* ResolveBasePath(const char* builtInPath)
{
    if (!builtInPath) return builtInPath;
    // sizeof also counts the closing NUL; without it the length is 7.
    const size_t prefix = sizeof kBuiltInPathPrefix - 1;
    if (g_baseDirCurrent.load(std::memory_order_acquire) &&
        std::strncmp(builtInPath, kBuiltInPathPrefix, prefix) == 0)
        return builtInPath + prefix;
    return builtInPath;
}

void ResetBaseDirectoryForTest()
{
    g_baseDirCurrent.store(false);
}
