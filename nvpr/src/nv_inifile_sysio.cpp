// nv_inifile_sysio.cpp - temporary files, rename, remove and status for the ini units.
#include "nv_inifile_sysio.h"

#include <cerrno>
#include <cstring>

#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

const char kContext[] = "nvpr/file";
const unsigned kStatMask = STATX_BASIC_STATS | STATX_BTIME;

NV_RESULT Fail(const char* call, int err, int line)
{
    return NV_ErrorFromErrno(NV_TraceLibcError(30, kContext, call, err, __FILE__, line));
}

// Characters of temporary names: '_', digits and letters.
const char kNameChars[] = "_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

NV_RESULT RandomChars(char* out, size_t count)
{
    unsigned char raw[16];
    while (count) {
        size_t want = count < sizeof raw ? count : sizeof raw;
        ssize_t got = nv_sys.getrandom(raw, want, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Fail("getrandom", errno, __LINE__);
        }
        for (ssize_t i = 0; i < got && count; ++i) {
            // 252 = 4 * 63: the rest is dropped so that every character is equally likely.
            if (raw[i] >= 252) continue;
            *out++ = kNameChars[raw[i] % 63];
            --count;
        }
    }
    return NV_SUCCESS;
}

}  // namespace

NV_RESULT NV_InifileSysCreateTemp(NV_FILE* file, char* name, size_t size, const char* refPath)
{
    file->magic = 0;
    // Directory part of the reference path: up to its last separator, else the current one.
    size_t dirLength = 0;
    for (size_t i = 0; refPath[i]; ++i) {
        if (refPath[i] == '/' || refPath[i] == '\\') dirLength = i + 1;
    }
    const char* dir = dirLength ? refPath : "./";
    if (!dirLength) dirLength = 2;
    static const char kPrefix[] = "ini";
    static const char kSuffix[] = ".tmp";
    const size_t randomLength = 6;
    size_t total = dirLength + (sizeof kPrefix - 1) + randomLength + (sizeof kSuffix - 1);
    if (total + 1 > size) return NV_ENAMETOOLONG;
    memcpy(name, dir, dirLength);
    memcpy(name + dirLength, kPrefix, sizeof kPrefix - 1);
    char* random = name + dirLength + sizeof kPrefix - 1;
    memcpy(random + randomLength, kSuffix, sizeof kSuffix);

    NV_FILE_ATTR attr = {};
    attr.mode = NV_FILE_LAYER_BUFFER | NV_FILE_BUFSIZE_FIELD;
    attr.bufferSize = 4096;
    struct stat st;
    if (nv_sys.stat(refPath, &st) == 0 && S_ISREG(st.st_mode)) attr.permissions = st.st_mode & 0777;
    NV_FILE_ATTR* attrp = &attr;

    // Create-new never opens an existing name and never follows a link.
    for (int attempt = 0; attempt < 100; ++attempt) {
        NV_RESULT rc = RandomChars(random, randomLength);
        if (rc != NV_SUCCESS) return rc;
        rc = NV_FileOpenObject(file, name, NV_FILE_WRITE | NV_FILE_CREATE_NEW, &attrp);
        if (rc != NV_EEXIST) return rc;
    }
    return NV_EEXIST;
}

NV_RESULT NV_InifileSysRename(const char* from, const char* to)
{
    if (nv_sys.rename(from, to) != 0) return Fail("rename", errno, __LINE__);
    return NV_SUCCESS;
}

NV_RESULT NV_InifileSysRemove(const char* path)
{
    if (nv_sys.unlink(path) != 0) return Fail("unlink", errno, __LINE__);
    return NV_SUCCESS;
}

NV_RESULT NV_InifileSysStatFile(const NV_FILE* file, struct statx* st)
{
    if (nv_sys.statx(static_cast<int>(file->handle), "", AT_EMPTY_PATH, kStatMask, st) != 0)
        return Fail("statx", errno, __LINE__);
    return NV_SUCCESS;
}

NV_RESULT NV_InifileSysStatPath(const char* path, struct statx* st)
{
    if (nv_sys.statx(AT_FDCWD, path, 0, kStatMask, st) == 0) return NV_SUCCESS;
    if (errno == ENOENT) return NV_ENOENT;
    return Fail("statx", errno, __LINE__);
}
