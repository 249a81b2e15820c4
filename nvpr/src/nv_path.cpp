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
#include "nv_string.h"
#include "nv_sync.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "nv_trace.h"

namespace {

// Guards the current directory: changing it, reading it and full names. A zeroed block is a critical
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

NV_RESULT NV_PathMutexLock()
{
    return NV_MutexObjLock(&g_pathMutex);
}

NV_RESULT NV_PathMutexUnlock()
{
    return NV_MutexObjUnlock(&g_pathMutex);
}

NV_RESULT NV_PathGetCurrentDir(char* buffer, size_t size)
{
    if (!buffer || size == 0) return NV_EINVAL;
    NV_RESULT rc = NV_MutexObjLock(&g_pathMutex);
    if (rc != NV_SUCCESS) return rc;
    char cwd[PATH_MAX];
    if (!nv_sys.getcwd(cwd, sizeof cwd)) {
        rc = NV_PATH_FAIL("getcwd", errno);
        buffer[0] = '\0';
    } else if (strlen(cwd) > size - 1) {
        rc = NV_ENAMETOOLONG;
        buffer[0] = '\0';
    } else {
        NV_StrCopy(buffer, size, cwd);
    }
    NV_MutexObjUnlock(&g_pathMutex);
    return rc;
}

namespace {

// The full name of name into out (PATH_MAX bytes) by the text alone; the caller holds the path
// mutex. 0, 36 when it does not fit, or the failure of getcwd (traced).
NV_RESULT ResolveFullName(char* out, const char* name)
{
    char joined[2 * PATH_MAX];
    size_t n = 0;
    if (!IsSep(name[0])) {
        if (!nv_sys.getcwd(joined, PATH_MAX)) return NV_PATH_FAIL("getcwd", errno);
        n = strlen(joined);
        joined[n++] = '/';
    }
    size_t nameLen = strlen(name);
    if (n + nameLen + 1 > sizeof joined) return NV_ENAMETOOLONG;
    std::memcpy(joined + n, name, nameLen + 1);

    // Component by component: "" and "." drop out, ".." removes the last kept one.
    size_t len = 0;
    out[len++] = '/';
    const char* p = joined;
    while (*p) {
        while (IsSep(*p)) ++p;
        const char* start = p;
        while (*p && !IsSep(*p)) ++p;
        size_t part = static_cast<size_t>(p - start);
        if (part == 0 || (part == 1 && start[0] == '.')) continue;
        if (part == 2 && start[0] == '.' && start[1] == '.') {
            while (len > 1 && out[len - 1] != '/') --len;
            if (len > 1) --len;
            continue;
        }
        if (len > 1) {
            if (len + 1 >= PATH_MAX) return NV_ENAMETOOLONG;
            out[len++] = '/';
        }
        if (len + part >= PATH_MAX) return NV_ENAMETOOLONG;
        std::memcpy(out + len, start, part);
        len += part;
    }
    out[len] = '\0';
    return NV_SUCCESS;
}

NV_RESULT FullNameLocked(char* buffer, size_t size, const char* name, char** allocated)
{
    char full[PATH_MAX];
    NV_RESULT rc = ResolveFullName(full, name);
    if (rc != NV_SUCCESS) return rc;
    size_t len = strlen(full);
    if (allocated) {
        buffer = static_cast<char*>(NV_MemMalloc(len + 1));
        if (!buffer) return NV_ENOMEM;
        size = len + 1;
    }
    if (len >= size) {
        buffer[size - 1] = '\0';
        return NV_ENAMETOOLONG;
    }
    std::memcpy(buffer, full, len + 1);
    struct stat st;
    if (nv_sys.stat(buffer, &st) != 0) {
        rc = NV_PATH_FAIL("stat", errno);
        if (allocated) NV_MemFree(buffer);
        else buffer[0] = '\0';
        return rc;
    }
    if (allocated) *allocated = buffer;
    return NV_SUCCESS;
}

}  // namespace

NV_RESULT NV_PathFullName(char* buffer, size_t size, const char* name)
{
    if (!buffer || size == 0 || !name) return NV_EINVAL;
    NV_RESULT rc = NV_MutexObjLock(&g_pathMutex);
    if (rc != NV_SUCCESS) return rc;
    rc = FullNameLocked(buffer, size, name, nullptr);
    NV_MutexObjUnlock(&g_pathMutex);
    return rc;
}

NV_RESULT NV_PathFullNameAlloc(char** text, const char* name)
{
    if (!text) return NV_EINVAL;
    *text = nullptr;
    if (!name) return NV_EINVAL;
    NV_RESULT rc = NV_MutexObjLock(&g_pathMutex);
    if (rc != NV_SUCCESS) return rc;
    char* out = nullptr;
    rc = FullNameLocked(nullptr, 0, name, &out);
    NV_MutexObjUnlock(&g_pathMutex);
    if (rc == NV_SUCCESS) *text = out;
    return rc;
}

char* NV_PathDupSeparators(const char* path, char separator)
{
    if (!path) return nullptr;
    char* copy = static_cast<char*>(NV_MemMalloc(strlen(path) + 1));
    if (!copy) return nullptr;
    return NV_PathSetSeparators(copy, path, separator);
}

int NV_PathIsRootText(const char* text)
{
    if (!text || !text[0]) return 1;
    return !text[1] && (text[0] == '.' || IsSep(text[0])) ? 1 : 0;
}

NV_RESULT NV_PathRmdir(const char* path)
{
    NvPathCopy p;
    NV_RESULT rc = p.Set(path);
    if (rc != NV_SUCCESS) return rc;
    if (nv_sys.rmdir(p.text) != 0) return NV_PATH_FAIL("rmdir", errno);
    return NV_SUCCESS;
}

NV_RESULT NV_PathRmdirParents(const char* path)
{
    NvPathCopy p;
    NV_RESULT rc = p.Set(path);
    if (rc != NV_SUCCESS) return rc;
    char parent[PATH_MAX];
    int removed = 0;
    while (!NV_PathIsRootText(p.text)) {
        rc = NV_PathRmdir(p.text);
        if (rc != NV_SUCCESS) {
            bool staysInUse = rc == NV_EACCES || rc == NV_EEXIST || rc == NV_ENOTEMPTY ||
                              rc == NV_ERROR_SHARING_VIOLATION;
            return removed > 0 && staysInUse ? NV_SUCCESS : rc;
        }
        ++removed;
        rc = NV_PathSplit(parent, sizeof parent, nullptr, 0, p.text);
        if (rc != NV_SUCCESS) return rc;
        if (std::strcmp(parent, p.text) == 0) break;  // "/" splits into itself
        NV_StrCopy(p.text, sizeof p.text, parent);
    }
    return NV_SUCCESS;
}

NV_RESULT NV_PathRemoveDir(const char* path, int flag)
{
    return flag ? NV_PathRmdirParents(path) : NV_PathRmdir(path);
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
