// base_directory.cpp - making the installation's base directory current and resolving built-in
// paths against it.
#include "base_directory.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "nv_string.h"
#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

// Fixes where the process's built-in paths point. SetBaseDirectory changes the working directory
// and then raises a flag; ResolveBasePath, once it sees that flag, strips the built-in prefix so
// the remainder opens relative to that directory.
const char kTraceContext[] = "basico/startup";

std::atomic<bool> g_baseDirCurrent{false};

}  // namespace

NV_RESULT SetBaseDirectory(const char* path)
{
    char fromEnv[kBaseDirMax];
    const char* dir = "/Tarvo";
    if (path && *path) {
        dir = path;
    } else {
        const char* env = std::getenv("TARVO_DIR");
        // An environment value that cannot be copied into the buffer is passed over, leaving the
        // default directory in force.
        if (env && *env && NV_StrCopy(fromEnv, sizeof fromEnv, env) == NV_SUCCESS) dir = fromEnv;
    }
    if (nv_sys.chdir(dir) != 0) {
        // Saved at once, before another call can overwrite errno.
        int err = errno;
        return NV_LIBC_FAIL(kTraceContext, "chdir", err);
    }
    g_baseDirCurrent.store(true, std::memory_order_release);
    return NV_SUCCESS;
}

const char* ResolveBasePath(const char* builtInPath)
{
    if (!builtInPath) return builtInPath;
    // Leaves out the literal's terminator, so strncmp compares just the prefix characters.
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
