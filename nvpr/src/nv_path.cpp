// nv_path.cpp - path texts (separators, join, split, random names), the current directory,
// existence, rename, delete and directory creation. See nv_path.h.
#include "nv_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "nv_memory.h"
#include "nv_path_internal.h"
#include "nv_random.h"
#include "nv_sync.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "nv_trace.h"

namespace {

// Guards the current directory. Only NV_PathChangeDir takes it. A zeroed block is a critical
// section from its first lock on, so it is ready before main.
NV_MUTEX_OBJ g_pathMutex;

// Rename retries: attempts after the first, and the first pause (doubled after each retry).
const int kRenameRetries = 7;
const unsigned kRenameFirstPauseMs = 16;

const char kNameChars[] = "_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

inline bool IsSep(char c)
{
    return c == '/' || c == '\\';
}

// Copies text with '/' into dst (size bytes) or returns false when it would not fit.
bool CopyPart(char* dst, size_t size, const char* text, size_t length)
{
    if (!dst) return true;
    if (length + 1 > size) {
        if (size > 0) dst[0] = '\0';
        return false;
    }
    for (size_t i = 0; i < length; ++i) dst[i] = IsSep(text[i]) ? '/' : text[i];
    dst[length] = '\0';
    return true;
}

// The status of a path, type only: 0 and the mode, or the errno of the failed stat.
int StatMode(const char* path, mode_t* mode)
{
    struct stat st;
    if (nv_sys.stat(path, &st) != 0) return errno;
    *mode = st.st_mode;
    return 0;
}

}  // namespace

// ---- path copies -------------------------------------------------------------------------------

NV_RESULT NvPathCopy::Set(const char* path)
{
    text[0] = '\0';
    length = 0;
    if (!path) return NV_EINVAL;
    size_t n = strnlen(path, sizeof(text));
    if (n >= sizeof(text)) return NV_ENAMETOOLONG;
    for (size_t i = 0; i < n; ++i) text[i] = path[i] == '\\' ? '/' : path[i];
    text[n] = '\0';
    length = n;
    return NV_SUCCESS;
}

// ---- texts -------------------------------------------------------------------------------------

char* NV_PathSetSeparators(char* dst, const char* src, char separator)
{
    if (!dst || !src) return dst;
    if (separator == '\0') separator = '\\';
    size_t i = 0;
    for (; src[i]; ++i) dst[i] = IsSep(src[i]) ? separator : src[i];
    dst[i] = '\0';
    return dst;
}

size_t NV_PathJoin(char* buf, size_t size, const char* dir, const char* name)
{
    if (size == 0 || !buf) return 0;
    if (!dir) dir = "";
    if (!name) name = "";
    size_t dirLen = strlen(dir);
    bool rooted = dirLen > 0 && IsSep(dir[0]);
    while (dirLen > 0 && IsSep(dir[dirLen - 1])) --dirLen;
    while (IsSep(*name)) ++name;
    size_t nameLen = strlen(name);

    // A directory of separators only is the root; an empty one leaves the name alone.
    size_t sepLen = (dirLen > 0 || rooted) ? 1 : 0;
    size_t total = dirLen + sepLen + nameLen;
    if (total + 1 > size) {
        buf[0] = '\0';
        return 1;
    }
    memmove(buf, dir, dirLen);
    if (sepLen) buf[dirLen] = '/';
    memmove(buf + dirLen + sepLen, name, nameLen);
    buf[total] = '\0';
    return total + 1;
}

char* NV_PathJoinAlloc(const char* dir, const char* name)
{
    size_t size = (dir ? strlen(dir) : 0) + (name ? strlen(name) : 0) + 2;
    char* buf = static_cast<char*>(NV_MemMalloc(size));
    if (!buf) return nullptr;
    NV_PathJoin(buf, size, dir, name);
    return buf;
}

NV_RESULT NV_PathSplit(char* dir, size_t dirSize, char* name, size_t nameSize, const char* path)
{
    if (!path) return NV_EINVAL;
    size_t end = strlen(path);
    while (end > 0 && IsSep(path[end - 1])) --end;

    const char* dirText;
    size_t dirLen;
    const char* nameText;
    size_t nameLen;
    if (path[0] == '\0') {
        dirText = ".", dirLen = 1, nameText = "", nameLen = 0;
    } else if (end == 0) {
        dirText = "/", dirLen = 1, nameText = "/", nameLen = 1;
    } else {
        size_t sep = end;
        while (sep > 0 && !IsSep(path[sep - 1])) --sep;
        nameText = path + sep;
        nameLen = end - sep;
        if (sep == 0) {
            dirText = ".", dirLen = 1;
        } else {
            size_t d = sep - 1;  // the separator before the name
            while (d > 0 && IsSep(path[d - 1])) --d;
            if (d == 0) dirText = "/", dirLen = 1;
            else dirText = path, dirLen = d;
        }
    }
    bool dirOk = CopyPart(dir, dirSize, dirText, dirLen);
    bool nameOk = CopyPart(name, nameSize, nameText, nameLen);
    return dirOk && nameOk ? NV_SUCCESS : NV_ENAMETOOLONG;
}

void NV_PathRandomName(char* start, char* end)
{
    if (!start || !end || end <= start) return;
    NV_RANDOM rng;
    NV_RandomSeed(&rng, NV_RandomEntropy());
    for (char* p = start; p < end; ++p) *p = kNameChars[NV_RandomBounded(&rng, 63)];
}

// ---- current directory, existence --------------------------------------------------------------

NV_RESULT NV_PathChangeDir(const char* path)
{
    NvPathCopy p;
    NV_RESULT rc = p.Set(path);
    if (rc != NV_SUCCESS) return rc;
    rc = NV_MutexObjLock(&g_pathMutex);
    if (rc != NV_SUCCESS) return rc;
    if (nv_sys.chdir(p.text) != 0) rc = NV_PATH_FAIL("chdir", errno);
    NV_MutexObjUnlock(&g_pathMutex);
    return rc;
}

int NV_PathExists(const char* path)
{
    NvPathCopy p;
    if (p.Set(path) != NV_SUCCESS) return 0;
    struct stat st;
    return nv_sys.stat(p.text, &st) == 0 ? 1 : 0;
}

// ---- rename ------------------------------------------------------------------------------------

namespace {

// One rename; 0 or the errno.
int RenameOnce(const char* from, const char* to, bool replace)
{
    if (replace) return nv_sys.rename(from, to) == 0 ? 0 : errno;
    if (nv_sys.renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    // A file system without the no-replace rename: check, then rename (not atomic there).
    if (err == EINVAL || err == ENOSYS) {
        struct stat st;
        if (nv_sys.lstat(to, &st) == 0) return EEXIST;
        return nv_sys.rename(from, to) == 0 ? 0 : errno;
    }
    return err;
}

// Another process's brief hold on a file or directory.
bool IsTransient(int err)
{
    return err == EBUSY || err == ETXTBSY || err == EACCES;
}

}  // namespace

NV_RESULT NV_PathRename(const char* from, const char* to, unsigned flags)
{
    if ((flags & (NV_PATH_RENAME_REPLACE | NV_PATH_RENAME_COPY)) ==
        (NV_PATH_RENAME_REPLACE | NV_PATH_RENAME_COPY))
        return NV_EINVAL;
    NvPathCopy src, dst;
    NV_RESULT rc = src.Set(from);
    if (rc == NV_SUCCESS) rc = dst.Set(to);
    if (rc != NV_SUCCESS) return rc;

    bool replace = (flags & NV_PATH_RENAME_REPLACE) != 0;
    // A missing source fails the same way with or without replacing: no second form to try.
    int err = RenameOnce(src.text, dst.text, replace);
    unsigned pause = kRenameFirstPauseMs;
    for (int retry = 0; err != 0 && IsTransient(err) && retry < kRenameRetries; ++retry) {
        NV_Sleep(pause);
        pause *= 2;
        err = RenameOnce(src.text, dst.text, replace);
    }
    if (err != 0) return NV_PATH_FAIL(replace ? "rename" : "renameat2", err);
    return NV_SUCCESS;
}

NV_RESULT NV_PathRenameReplace(const char* from, const char* to)
{
    return NV_PathRename(from, to, NV_PATH_RENAME_REPLACE);
}

// ---- delete ------------------------------------------------------------------------------------

NV_RESULT NV_PathRemoveEx(const char* path, unsigned flags)
{
    (void)flags;  // unlink already frees the name at once and keeps the data for open holders
    NvPathCopy p;
    NV_RESULT rc = p.Set(path);
    if (rc != NV_SUCCESS) return rc;
    if (nv_sys.unlink(p.text) != 0) return NV_PATH_FAIL("unlink", errno);
    return NV_SUCCESS;
}

NV_RESULT NV_PathRemove(const char* path)
{
    return NV_PathRemoveEx(path, 0);
}

// ---- directories -------------------------------------------------------------------------------

NV_RESULT NV_PathMkdir(const char* path, int recursive)
{
    return NV_PathMkdirEx(path, recursive, 0);
}

NV_RESULT NV_PathMkdirEx(const char* path, int recursive, mode_t mode)
{
    NvPathCopy p;
    NV_RESULT rc = p.Set(path);
    if (rc != NV_SUCCESS) return rc;
    if (mode == 0) mode = NV_PATH_DIR_MODE;
    if (p.length == 0) return NV_ENOENT;

    if (!recursive) {
        if (nv_sys.mkdir(p.text, mode) != 0) return NV_PATH_FAIL("mkdir", errno);
        return NV_SUCCESS;
    }

    // Walk the path; at every separator and at the end look at the prefix built so far (runs of
    // separators count once) and create it when it is missing.
    for (size_t i = 1; i <= p.length; ++i) {
        if (i < p.length && p.text[i] != '/') continue;
        if (p.text[i - 1] == '/') continue;
        char saved = p.text[i];
        p.text[i] = '\0';
        mode_t st = 0;
        int err = StatMode(p.text, &st);
        if (err == ENOENT) {
            if (nv_sys.mkdir(p.text, mode) != 0) {
                err = errno;
                // Another process may have created it meanwhile; a directory is all we need.
                if (!(err == EEXIST && StatMode(p.text, &st) == 0 && S_ISDIR(st)))
                    return NV_PATH_FAIL("mkdir", err);
            }
        } else if (err == ENOTDIR || (err == 0 && !S_ISDIR(st))) {
            return NV_ENOTDIR;
        } else if (err != 0) {
            return NV_PATH_FAIL("stat", err);
        }
        p.text[i] = saved;
    }
    return NV_SUCCESS;
}
