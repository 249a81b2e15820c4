// nv_file.cpp - the file object: attributes, opening (with the sharing-violation retry), the
// entry points over the operations table, the two descriptor back-ends and the generic
// operations the back-ends share. The C stream layer lives in nv_file_stream.cpp, the own buffer
// in nv_file_buffer.cpp.
//
// On this platform the "handle" and the C-runtime descriptor are the same kind of thing: a
// descriptor. A file opened without a descriptor uses NV_FileOpsHandle on f->handle; one that
// asked for a descriptor uses NV_FileOpsDescriptor with f->descriptor == f->handle, so closing
// the descriptor closes the handle, as the C runtime's descriptors own their handles.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "nv_file_internal.h"
#include "nv_memory.h"
#include "nv_profile.h"
#include "nv_syscall.h"

namespace {

// Permission bits of a file an open creates, unless the attributes say otherwise.
const mode_t kDefaultCreateMode = 0600;
// Sharing-violation retry: attempts in all, and the first pause (doubled after each failure).
const int kOpenAttempts = 6;
const unsigned kFirstRetryPauseMs = 64;

// Pauses through the system-call table (tests replace the clock); a signal does not cut it short.
void PauseMs(unsigned ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nv_sys.nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

bool IsOpen(const NV_FILE* f)
{
    return f && f->magic == NV_FILE_MAGIC && f->ops;
}

NV_FILE* FromHandle(NV_FILE** file)
{
    return file ? *file : nullptr;
}

// ---- descriptor back-ends -------------------------------------------------------------------

NV_RESULT RawClose(NV_FILE* f)
{
    int fd = NvFileFd(f);
    f->descriptor = -1;
    f->handle = -1;
    // No retry on EINTR: on Linux the descriptor is released whatever close reports.
    if (nv_sys.close(fd) != 0) return NV_FILE_FAIL("close", errno);
    return NV_SUCCESS;
}

NV_RESULT RawFlush(NV_FILE* f, unsigned flags)
{
    if (flags != 0 && (flags & (NV_FILE_FLUSH_LAYER | NV_FILE_FLUSH_PLATFORM)) == 0)
        return NV_SUCCESS;
    if (nv_sys.fdatasync(NvFileFd(f)) != 0) return NV_FILE_FAIL("fdatasync", errno);
    return NV_SUCCESS;
}

NV_RESULT RawRead(NV_FILE* f, size_t* count, void* buffer, size_t size)
{
    if (count) *count = 0;
    if (size == 0) return NV_SUCCESS;
    if (!buffer) return NV_EINVAL;
    for (;;) {
        ssize_t n = nv_sys.read(NvFileFd(f), buffer, size);
        if (n >= 0) {
            if (count) *count = static_cast<size_t>(n);
            return NV_SUCCESS;
        }
        if (errno != EINTR) return NV_FILE_FAIL("read", errno);
    }
}

NV_RESULT RawSeek(NV_FILE* f, int64_t* newPosition, int64_t offset, int whence)
{
    off_t pos = nv_sys.lseek(NvFileFd(f), static_cast<off_t>(offset), NvFileWhence(whence));
    if (pos < 0) return NV_FILE_FAIL("lseek", errno);
    if (newPosition) *newPosition = static_cast<int64_t>(pos);
    return NV_SUCCESS;
}

// Writes everything or reports why not: a short write is followed by another for the rest, so
// a failure half way comes back as that failure with the count of bytes that did reach the file.
// A negative offset writes at the file's position, any other at that offset (the position stays).
NV_RESULT WriteFully(NV_FILE* f, size_t* count, const void* data, size_t size, int64_t offset)
{
    const char* p = static_cast<const char*>(data);
    const char* call = offset < 0 ? "write" : "pwrite";
    size_t done = 0;
    NV_RESULT rc = NV_SUCCESS;
    if (size && !data) rc = NV_EINVAL;
    while (rc == NV_SUCCESS && done < size) {
        const ssize_t n = offset < 0
            ? nv_sys.write(NvFileFd(f), p + done, size - done)
            : nv_sys.pwrite(NvFileFd(f), p + done, size - done, static_cast<off_t>(offset) + off_t(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = NV_FILE_FAIL(call, errno);
        } else if (n == 0) {
            rc = NV_FILE_FAIL(call, EIO);
        } else {
            done += static_cast<size_t>(n);
        }
    }
    if (count) *count = done;
    return rc;
}

NV_RESULT RawWrite(NV_FILE* f, size_t* count, const void* data, size_t size)
{
    return WriteFully(f, count, data, size, -1);
}

// Sets the size (new bytes read as zeros) and leaves the position at the end of the file.
NV_RESULT RawTruncate(NV_FILE* f, int64_t size)
{
    if (size < 0) return NV_EINVAL;
    if (nv_sys.ftruncate(NvFileFd(f), static_cast<off_t>(size)) != 0)
        return NV_FILE_FAIL("ftruncate", errno);
    return RawSeek(f, nullptr, 0, NV_FILE_END);
}

// The size of a regular file from its status (one call, the position untouched); other kinds
// by seeking to the end and back.
NV_RESULT RawSize(NV_FILE* f, int64_t* size)
{
    struct stat st;
    if (nv_sys.fstat(NvFileFd(f), &st) == 0 && S_ISREG(st.st_mode)) {
        if (size) *size = static_cast<int64_t>(st.st_size);
        return NV_SUCCESS;
    }
    return NvFileGenericSize(f, size);
}

NV_RESULT RawDuplicate(NV_FILE* f, NV_FILE* out)
{
    if (!out) return NV_EINVAL;
    out->magic = 0;
    if (!IsOpen(f)) return NV_EINVAL;
    if (f->layer) return NV_ENOSYS;
    // F_DUPFD_CLOEXEC rather than dup: the copy must not be inherited either.
    int fd = nv_sys.fcntl(NvFileFd(f), F_DUPFD_CLOEXEC, nullptr);
    if (fd < 0) return NV_FILE_FAIL("fcntl", errno);
    out->ops = f->ops;
    out->layer = nullptr;
    out->handle = fd;
    out->descriptor = f->descriptor >= 0 ? fd : -1;
    out->magic = NV_FILE_MAGIC;
    return NV_SUCCESS;
}

NV_RESULT NotOpen(NV_FILE* f)
{
    (void)f;
    return NV_EINVAL;
}

}  // namespace

const NV_FILE_OPS NV_FileOpsHandle = {
    RawClose,  RawFlush, RawRead,              NvFileGenericReadAt,
    RawSeek,   RawSize,           RawTruncate, RawWrite,
    NvFileGenericWriteAt, NvFileGenericReadLine, RawDuplicate,
};

const NV_FILE_OPS NV_FileOpsDescriptor = {
    RawClose,  RawFlush, RawRead,              NvFileGenericReadAt,
    RawSeek,   RawSize,           RawTruncate, RawWrite,
    NvFileGenericWriteAt, NvFileGenericReadLine, RawDuplicate,
};

// ---- generic operations ---------------------------------------------------------------------

int NvFileWhence(int whence)
{
    switch (whence) {
    case NV_FILE_BEGIN: return SEEK_SET;
    case NV_FILE_CURRENT: return SEEK_CUR;
    case NV_FILE_END: return SEEK_END;
    default: return -1;
    }
}

NV_RESULT NvFileGenericReadAt(NV_FILE* f, size_t* count, void* buffer, size_t size, int64_t offset)
{
    if (count) *count = 0;
    NV_RESULT rc = f->ops->seek(f, nullptr, offset, NV_FILE_BEGIN);
    if (rc != NV_SUCCESS) return rc;
    return f->ops->read(f, count, buffer, size);
}

NV_RESULT NvFileGenericWriteAt(NV_FILE* f, size_t* count, const void* data, size_t size,
                               int64_t offset)
{
    if (count) *count = 0;
    NV_RESULT rc = f->ops->seek(f, nullptr, offset, NV_FILE_BEGIN);
    if (rc != NV_SUCCESS) return rc;
    return f->ops->write(f, count, data, size);
}

NV_RESULT NvFileGenericSize(NV_FILE* f, int64_t* size)
{
    int64_t here = 0;
    int64_t end = 0;
    NV_RESULT rc = f->ops->seek(f, &here, 0, NV_FILE_CURRENT);
    if (rc == NV_SUCCESS) rc = f->ops->seek(f, &end, 0, NV_FILE_END);
    if (rc == NV_SUCCESS) rc = f->ops->seek(f, nullptr, here, NV_FILE_BEGIN);
    if (rc == NV_SUCCESS && size) *size = end;
    return rc;
}

// Reads a block and keeps the first line of it: up to the first CR or LF, the run of CRs there
// and one LF after them. The file is moved back over the rest, so the next call starts on the
// next line.
NV_RESULT NvFileGenericReadLine(NV_FILE* f, char* buffer, size_t size)
{
    if (size && !buffer) return NV_EINVAL;
    if (size <= 1) {
        if (size) buffer[0] = '\0';
        return NV_FINISHED;
    }
    size_t n = 0;
    NV_RESULT rc = f->ops->read(f, &n, buffer, size - 1);
    if (rc != NV_SUCCESS) {
        buffer[0] = '\0';
        return rc;
    }
    if (n == 0) {
        buffer[0] = '\0';
        return NV_FINISHED;
    }
    buffer[n] = '\0';
    size_t i = 0;
    while (i < n && buffer[i] != '\r' && buffer[i] != '\n') ++i;
    if (i == n) return NV_SUCCESS;
    while (i < n && buffer[i] == '\r') ++i;
    if (i < n && buffer[i] == '\n') ++i;
    size_t beyond = n - i;
    if (beyond) {
        std::memset(buffer + i, 0, beyond);
        rc = f->ops->seek(f, nullptr, -static_cast<int64_t>(beyond), NV_FILE_CURRENT);
    }
    return rc;
}

NV_RESULT NvFileNoDuplicate(NV_FILE* f, NV_FILE* out)
{
    (void)f;
    if (out) out->magic = 0;
    return NV_ENOSYS;
}

// ---- attributes -----------------------------------------------------------------------------

namespace {

// The process-wide defaults once a program has set them; until then (and after a reset) the
// runtime profile's.
NV_FILE_ATTR g_defaultAttr = {};
bool g_defaultAttrSet = false;

}  // namespace

uint32_t NV_FileHintRandom()
{
    return NV_RuntimeProfile()->fileHintRandom;
}

uint32_t NV_FileHintSequential()
{
    return NV_RuntimeProfile()->fileHintSequential;
}

void NV_FileAttrGetDefaults(NV_FILE_ATTR* out)
{
    if (!out) return;
    if (g_defaultAttrSet) {
        *out = g_defaultAttr;
        return;
    }
    *out = NV_FILE_ATTR{};
    out->permissions = NV_RuntimeProfile()->fileDefaultPermissions;
}

NV_RESULT NV_FileAttrSetDefaults(NV_FILE_ATTR** attr)
{
    if (!attr) {
        g_defaultAttrSet = false;
        return NV_SUCCESS;
    }
    if (!*attr) return NV_EINVAL;
    g_defaultAttr = **attr;
    g_defaultAttrSet = true;
    return NV_SUCCESS;
}

NV_RESULT NV_FileAttrCreate(NV_FILE_ATTR** out)
{
    if (!out) return NV_EINVAL;
    *out = static_cast<NV_FILE_ATTR*>(NV_MemMallocZero(sizeof(NV_FILE_ATTR)));
    if (!*out) return NV_ENOMEM;
    NV_FileAttrGetDefaults(*out);
    return NV_SUCCESS;
}

void NV_FileAttrDestroy(NV_FILE_ATTR** attr)
{
    if (!attr || !*attr) return;
    NV_MemFree(*attr);
    *attr = nullptr;
}

NV_RESULT NV_FileAttrSetHint(NV_FILE_ATTR** attr, uint32_t hint)
{
    if (!attr || !*attr) return NV_EINVAL;
    (*attr)->accessHint = hint;
    return NV_SUCCESS;
}

NV_RESULT NV_FileAttrSetMode(NV_FILE_ATTR** attr, uint32_t mode)
{
    if (!attr || !*attr) return NV_EINVAL;
    (*attr)->mode = mode;
    return NV_SUCCESS;
}

NV_RESULT NV_FileAttrSetBufferSize(NV_FILE_ATTR** attr, int32_t size)
{
    if (!attr || !*attr) return NV_EINVAL;
    (*attr)->bufferSize = size;
    return NV_SUCCESS;
}

NV_RESULT NV_FileAttrSetDenyMode(NV_FILE_ATTR** attr, uint32_t denyMode)
{
    if (!attr || !*attr) return NV_EINVAL;
    (*attr)->denyMode = denyMode;
    return NV_SUCCESS;
}

NV_RESULT NV_FileAttrSetPermissions(NV_FILE_ATTR** attr, uint32_t permissions)
{
    if (!attr || !*attr) return NV_EINVAL;
    (*attr)->permissions = permissions;
    return NV_SUCCESS;
}

// ---- opening --------------------------------------------------------------------------------

namespace {

NV_RESULT TranslateFlags(uint32_t flags, const NV_FILE_ATTR& attr, int* oflags)
{
    int o;
    switch (flags & 0xF) {
    case NV_FILE_READ: o = O_RDONLY; break;
    case NV_FILE_WRITE: o = O_WRONLY; break;
    case NV_FILE_READWRITE: o = O_RDWR; break;
    default: return NV_EINVAL;
    }
    switch (flags & 0xF0) {
    case NV_FILE_CREATE_NEW: o |= O_CREAT | O_EXCL | O_NOFOLLOW; break;  // never through a link
    case NV_FILE_CREATE_ALWAYS: o |= O_CREAT | O_TRUNC; break;
    case NV_FILE_OPEN_EXISTING: break;
    case NV_FILE_OPEN_ALWAYS: o |= O_CREAT; break;
    default: return NV_EINVAL;
    }
    // Sharing granted to others: checked for validity; this platform has no share modes.
    switch (attr.denyMode) {
    case 0: case 2: case 4: case 6: case 8: break;
    default: return NV_EINVAL;
    }
    if (attr.mode & NV_FILE_MODE_WRITE_THROUGH) o |= O_DSYNC;
    *oflags = o | O_CLOEXEC;
    return NV_SUCCESS;
}

// Step 6 of the open: the layer, if any.
NV_RESULT ChooseLayer(NV_FILE* f, uint32_t flags, const NV_FILE_ATTR& attr)
{
    // Mode 0 is the default: a C stream of the profile's default size when the file has a
    // descriptor, else none.
    uint32_t mode = attr.mode;
    uint32_t layer = mode & NV_FILE_LAYER_MASK;
    if (layer == NV_FILE_LAYER_DEFAULT) layer = NV_FILE_LAYER_STREAM;
    if (layer == NV_FILE_LAYER_STREAM && f->descriptor < 0) layer = NV_FILE_LAYER_NONE;
    if (layer == NV_FILE_LAYER_NONE) return NV_SUCCESS;

    const int64_t defaultSize = NV_RuntimeProfile()->fileBufferDefault;
    int64_t size;
    switch (mode & NV_FILE_BUFSIZE_MASK) {
    case NV_FILE_BUFSIZE_DEFAULT: size = defaultSize; break;
    case NV_FILE_BUFSIZE_FILE: {
        struct stat st;
        if (nv_sys.fstat(NvFileFd(f), &st) == 0) {
            size = static_cast<int64_t>(st.st_size);
        } else {
            NV_FILE_FAIL("fstat", errno);
            size = defaultSize;
        }
        break;
    }
    case NV_FILE_BUFSIZE_FIELD: size = attr.bufferSize; break;
    default: return NV_EINVAL;
    }
    if (size > NV_FILE_BUFFER_MAX) size = NV_FILE_BUFFER_MAX;
    if (size <= 0) return NV_SUCCESS;

    if (layer == NV_FILE_LAYER_STREAM)
        return NvFileStreamAttach(f, static_cast<size_t>(size), flags & 0xF);
    if (layer == NV_FILE_LAYER_BUFFER) return NvFileBufferAttach(f, static_cast<size_t>(size));
    return NV_EINVAL;
}

void AdviseAccess(int fd, uint32_t hint)
{
    int advice;
    if (hint == 0) return;
    if (hint == NV_FileHintSequential()) advice = POSIX_FADV_SEQUENTIAL;
    else if (hint == NV_FileHintRandom()) advice = POSIX_FADV_RANDOM;
    else return;
    // Only a hint: a refusal is reported and the open goes on. posix_fadvise returns the error.
    int err = nv_sys.posix_fadvise(fd, 0, 0, advice);
    if (err != 0) NV_FILE_FAIL("posix_fadvise", err);
}

}  // namespace

NV_RESULT NV_FileOpenObject(NV_FILE* f, const char* path, uint32_t flags, NV_FILE_ATTR** attrp)
{
    if (!f) return NV_EINVAL;
    f->magic = 0;
    f->layer = nullptr;
    f->ops = nullptr;
    f->descriptor = -1;
    f->handle = -1;
    if (!path) return NV_EINVAL;

    NV_FILE_ATTR attr;
    if (attrp && *attrp) attr = **attrp;
    else NV_FileAttrGetDefaults(&attr);

    // The path with '\' turned into '/'. One that does not fit is refused: a shortened copy
    // would name (and could create) another file.
    char copy[NV_FILE_PATH_MAX + 1];
    size_t len = strnlen(path, NV_FILE_PATH_MAX + 1);
    if (len > NV_FILE_PATH_MAX) return NV_ENAMETOOLONG;
    for (size_t i = 0; i < len; ++i) copy[i] = path[i] == '\\' ? '/' : path[i];
    copy[len] = '\0';

    int oflags = 0;
    NV_RESULT rc = TranslateFlags(flags, attr, &oflags);
    if (rc != NV_SUCCESS) return rc;
    mode_t perm = attr.permissions && NV_RuntimeProfile()->fileApplyPermissions
                      ? static_cast<mode_t>(attr.permissions & 07777)
                      : kDefaultCreateMode;

    int fd = -1;
    unsigned pauseMs = kFirstRetryPauseMs;
    for (int attempt = 1;;) {
        if (nv_sys.sharing_violation(copy, oflags)) {
            PauseMs(pauseMs);
            pauseMs *= 2;
            if (attempt++ >= kOpenAttempts) return NV_ERROR_SHARING_VIOLATION;
            continue;
        }
        fd = nv_sys.open(copy, oflags, perm);
        if (fd >= 0) break;
        if (errno != EINTR) return NV_FILE_FAIL("open", errno);
    }

    f->ops = &NV_FileOpsHandle;
    f->handle = fd;
    AdviseAccess(fd, attr.accessHint);
    if (attr.wantDescriptor) {
        f->descriptor = fd;
        f->ops = &NV_FileOpsDescriptor;
    }

    f->magic = NV_FILE_MAGIC;
    rc = ChooseLayer(f, flags, attr);
    if (rc != NV_SUCCESS) {
        f->ops->close(f);
        f->magic = 0;
        f->layer = nullptr;
    }
    return rc;
}

NV_RESULT NV_FileOpen(NV_FILE** out, const char* path, uint32_t flags, NV_FILE_ATTR** attr)
{
    if (!out) return NV_EINVAL;
    *out = nullptr;
    NV_FILE* f = static_cast<NV_FILE*>(NV_MemMallocZero(sizeof(NV_FILE)));
    if (!f) return NV_ENOMEM;
    NV_RESULT rc = NV_FileOpenObject(f, path, flags, attr);
    if (rc != NV_SUCCESS) {
        NV_MemFree(f);
        return rc;
    }
    *out = f;
    return NV_SUCCESS;
}

NV_RESULT NV_FileCloseObject(NV_FILE* f)
{
    if (!IsOpen(f)) return NV_EINVAL;
    NV_RESULT rc = f->ops->close(f);
    f->magic = 0;
    f->layer = nullptr;
    return rc;
}

NV_RESULT NV_FileClose(NV_FILE** file)
{
    NV_FILE* f = FromHandle(file);
    if (!IsOpen(f)) return NV_EINVAL;
    NV_RESULT rc = NV_FileCloseObject(f);
    NV_MemFree(f);
    *file = nullptr;
    return rc;
}

int NV_FileIsValid(NV_FILE** file)
{
    return NV_FileObjIsValid(FromHandle(file));
}

// ---- entry points over the table ------------------------------------------------------------

int NV_FileObjIsValid(const NV_FILE* f)
{
    return f && f->magic == NV_FILE_MAGIC ? 1 : 0;
}

NV_RESULT NV_FileObjFlush(NV_FILE* f, unsigned flags)
{
    return IsOpen(f) ? f->ops->flush(f, flags) : NotOpen(f);
}

NV_RESULT NV_FileFlushEx(NV_FILE** file, unsigned flags)
{
    return NV_FileObjFlush(FromHandle(file), flags);
}

NV_RESULT NV_FileFlush(NV_FILE** file)
{
    return NV_FileObjFlush(FromHandle(file), 0);
}

NV_RESULT NV_FileObjRead(NV_FILE* f, size_t* count, void* buffer, size_t size)
{
    if (count) *count = 0;
    return IsOpen(f) ? f->ops->read(f, count, buffer, size) : NotOpen(f);
}

NV_RESULT NV_FileRead(NV_FILE** file, size_t* count, void* buffer, size_t size)
{
    return NV_FileObjRead(FromHandle(file), count, buffer, size);
}

NV_RESULT NV_FileObjReadAt(NV_FILE* f, size_t* count, void* buffer, size_t size, int64_t offset)
{
    if (count) *count = 0;
    return IsOpen(f) ? f->ops->readAt(f, count, buffer, size, offset) : NotOpen(f);
}

NV_RESULT NV_FileReadAt(NV_FILE** file, size_t* count, void* buffer, size_t size, int64_t offset)
{
    return NV_FileObjReadAt(FromHandle(file), count, buffer, size, offset);
}

NV_RESULT NV_FileObjSeek(NV_FILE* f, int64_t* newPosition, int64_t offset, int whence)
{
    return IsOpen(f) ? f->ops->seek(f, newPosition, offset, whence) : NotOpen(f);
}

NV_RESULT NV_FileSeek(NV_FILE** file, int64_t* newPosition, int64_t offset, int whence)
{
    return NV_FileObjSeek(FromHandle(file), newPosition, offset, whence);
}

NV_RESULT NV_FileObjTell(NV_FILE* f, int64_t* position)
{
    return NV_FileObjSeek(f, position, 0, NV_FILE_CURRENT);
}

NV_RESULT NV_FileTell(NV_FILE** file, int64_t* position)
{
    return NV_FileObjTell(FromHandle(file), position);
}

NV_RESULT NV_FileObjGetSize(NV_FILE* f, int64_t* size)
{
    return IsOpen(f) ? f->ops->size(f, size) : NotOpen(f);
}

NV_RESULT NV_FileGetSize(NV_FILE** file, int64_t* size)
{
    return NV_FileObjGetSize(FromHandle(file), size);
}

NV_RESULT NV_FileObjTruncate(NV_FILE* f, int64_t size)
{
    return IsOpen(f) ? f->ops->truncate(f, size) : NotOpen(f);
}

NV_RESULT NV_FileTruncate(NV_FILE** file, int64_t size)
{
    return NV_FileObjTruncate(FromHandle(file), size);
}

NV_RESULT NV_FileObjWrite(NV_FILE* f, size_t* count, const void* data, size_t size)
{
    if (count) *count = 0;
    return IsOpen(f) ? f->ops->write(f, count, data, size) : NotOpen(f);
}

NV_RESULT NV_FileWrite(NV_FILE** file, size_t* count, const void* data, size_t size)
{
    return NV_FileObjWrite(FromHandle(file), count, data, size);
}

NV_RESULT NV_FileObjWriteAt(NV_FILE* f, size_t* count, const void* data, size_t size, int64_t offset)
{
    if (count) *count = 0;
    return IsOpen(f) ? f->ops->writeAt(f, count, data, size, offset) : NotOpen(f);
}

NV_RESULT NV_FileWriteAt(NV_FILE** file, size_t* count, const void* data, size_t size, int64_t offset)
{
    return NV_FileObjWriteAt(FromHandle(file), count, data, size, offset);
}

namespace {

// A file whose bytes go straight to its descriptor (no layer, one of the descriptor back-ends).
bool IsRawFile(const NV_FILE* f)
{
    return !f->layer && (f->ops == &NV_FileOpsHandle || f->ops == &NV_FileOpsDescriptor);
}

}  // namespace

NV_RESULT NV_FileObjPread(NV_FILE* f, size_t* count, void* buffer, size_t size, int64_t offset)
{
    if (count) *count = 0;
    if (!IsOpen(f)) return NotOpen(f);
    if (!IsRawFile(f)) return f->ops->readAt(f, count, buffer, size, offset);
    if (size == 0) return NV_SUCCESS;
    if (!buffer || offset < 0) return NV_EINVAL;
    for (;;) {
        const ssize_t n = nv_sys.pread(NvFileFd(f), buffer, size, static_cast<off_t>(offset));
        if (n >= 0) {
            if (count) *count = static_cast<size_t>(n);
            return NV_SUCCESS;
        }
        if (errno != EINTR) return NV_FILE_FAIL("pread", errno);
    }
}

NV_RESULT NV_FileObjPwrite(NV_FILE* f, size_t* count, const void* data, size_t size, int64_t offset)
{
    if (count) *count = 0;
    if (!IsOpen(f)) return NotOpen(f);
    if (!IsRawFile(f)) return f->ops->writeAt(f, count, data, size, offset);
    if (size && !data) return NV_EINVAL;
    if (offset < 0) return NV_EINVAL;
    return WriteFully(f, count, data, size, offset);
}

NV_RESULT NV_FileObjReadLine(NV_FILE* f, char* buffer, size_t size)
{
    return IsOpen(f) ? f->ops->readLine(f, buffer, size) : NotOpen(f);
}

NV_RESULT NV_FileReadLine(NV_FILE** file, char* buffer, size_t size)
{
    return NV_FileObjReadLine(FromHandle(file), buffer, size);
}

NV_RESULT NV_FileObjDuplicate(NV_FILE* f, NV_FILE* out)
{
    if (!out) return NV_EINVAL;
    out->magic = 0;
    return IsOpen(f) ? f->ops->duplicate(f, out) : NotOpen(f);
}

NV_RESULT NV_FileDuplicate(NV_FILE** file, NV_FILE** out)
{
    if (!out) return NV_EINVAL;
    *out = nullptr;
    NV_FILE* f = FromHandle(file);
    if (!IsOpen(f)) return NV_EINVAL;
    NV_FILE* copy = static_cast<NV_FILE*>(NV_MemMallocZero(sizeof(NV_FILE)));
    if (!copy) return NV_ENOMEM;
    NV_RESULT rc = NV_FileObjDuplicate(f, copy);
    if (rc != NV_SUCCESS) {
        NV_MemFree(copy);
        return rc;
    }
    *out = copy;
    return NV_SUCCESS;
}
