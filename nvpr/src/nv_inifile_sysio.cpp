// nv_inifile_sysio.cpp - file operations of the ini units over the system-call table.
#include "nv_inifile_sysio.h"

#include <cerrno>
#include <cstring>

#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

const char kContext[] = "nvpr/file";

NV_RESULT Fail(const char* call, int err, int line)
{
    return NV_ErrorFromErrno(NV_TraceLibcError(30, kContext, call, err, __FILE__, line));
}

NV_RESULT WriteAll(int fd, const char* data, size_t length)
{
    while (length) {
        ssize_t n = nv_sys.write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail("write", errno, __LINE__);
        }
        if (n == 0) return Fail("write", EIO, __LINE__);
        data += n;
        length -= static_cast<size_t>(n);
    }
    return NV_SUCCESS;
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
        for (ssize_t i = 0; i < got; ++i) {
            // 252 = 4 * 63: reject the rest so that every character is equally likely.
            if (raw[i] >= 252) continue;
            *out++ = kNameChars[raw[i] % 63];
            --count;
        }
    }
    return NV_SUCCESS;
}

}  // namespace

NV_RESULT NV_InifileSysOpenRead(NV_INIFILE_SYSFILE* file, const char* path)
{
    file->fd = -1;
    file->held = 0;
    for (;;) {
        int fd = nv_sys.open(path, O_RDONLY | O_CLOEXEC, 0);
        if (fd >= 0) {
            file->fd = fd;
            return NV_SUCCESS;
        }
        if (errno == EINTR) continue;
        if (errno == ENOENT) return NV_ENOENT;
        return Fail("open", errno, __LINE__);
    }
}

NV_RESULT NV_InifileSysRead(NV_INIFILE_SYSFILE* file, size_t* count, void* dst, size_t room)
{
    *count = 0;
    for (;;) {
        ssize_t n = nv_sys.read(file->fd, dst, room);
        if (n >= 0) {
            *count = static_cast<size_t>(n);
            return NV_SUCCESS;
        }
        if (errno != EINTR) return Fail("read", errno, __LINE__);
    }
}

NV_RESULT NV_InifileSysWrite(NV_INIFILE_SYSFILE* file, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    if (file->held + length > sizeof file->buffer) {
        NV_RESULT rc = NV_InifileSysFlush(file, 0);
        if (rc != NV_SUCCESS) return rc;
        if (length >= sizeof file->buffer) return WriteAll(file->fd, p, length);
    }
    memcpy(file->buffer + file->held, p, length);
    file->held += length;
    return NV_SUCCESS;
}

NV_RESULT NV_InifileSysFlush(NV_INIFILE_SYSFILE* file, int toDisk)
{
    if (file->held) {
        NV_RESULT rc = WriteAll(file->fd, file->buffer, file->held);
        if (rc != NV_SUCCESS) return rc;
        file->held = 0;
    }
    if (toDisk && nv_sys.fsync(file->fd) != 0) return Fail("fsync", errno, __LINE__);
    return NV_SUCCESS;
}

NV_RESULT NV_InifileSysClose(NV_INIFILE_SYSFILE* file)
{
    if (file->fd < 0) return NV_SUCCESS;
    NV_RESULT rc = NV_InifileSysFlush(file, 0);
    int fd = file->fd;
    file->fd = -1;
    file->held = 0;
    if (nv_sys.close(fd) != 0 && rc == NV_SUCCESS) rc = Fail("close", errno, __LINE__);
    return rc;
}

void NV_InifileSysAbandon(NV_INIFILE_SYSFILE* file)
{
    if (file->fd >= 0) nv_sys.close(file->fd);
    file->fd = -1;
    file->held = 0;
}

NV_RESULT NV_InifileSysCreateTemp(NV_INIFILE_SYSFILE* file, char* name, size_t size,
                                  const char* refPath)
{
    file->fd = -1;
    file->held = 0;
    // Directory part of the reference path: up to its last separator, else ".".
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

    mode_t mode = 0600;
    struct stat st;
    if (nv_sys.stat(refPath, &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;

    for (int attempt = 0; attempt < 1000; ++attempt) {
        NV_RESULT rc = RandomChars(random, randomLength);
        if (rc != NV_SUCCESS) return rc;
        int fd = nv_sys.open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            file->fd = fd;
            return NV_SUCCESS;
        }
        if (errno == EEXIST || errno == EINTR) continue;
        return Fail("open", errno, __LINE__);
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

NV_RESULT NV_InifileSysStatFile(NV_INIFILE_SYSFILE* file, struct stat* st)
{
    if (nv_sys.fstat(file->fd, st) != 0) return Fail("fstat", errno, __LINE__);
    return NV_SUCCESS;
}

NV_RESULT NV_InifileSysStatPath(const char* path, struct stat* st)
{
    if (nv_sys.stat(path, st) == 0) return NV_SUCCESS;
    if (errno == ENOENT) return NV_ENOENT;
    return Fail("stat", errno, __LINE__);
}
