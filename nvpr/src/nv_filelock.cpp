// nv_filelock.cpp - byte-range locks over open-file-description locks. See nv_filelock.h.
#include "nv_filelock.h"

#include <cerrno>
#include <fcntl.h>

#include "nv_path_internal.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"

namespace {

NV_RESULT SetLock(NV_FILE* f, int64_t offset, int64_t length, short type)
{
    if (offset < 0 || length <= 0 || !NV_FileObjIsValid(f)) return NV_EINVAL;
    int fd = f->descriptor >= 0 ? f->descriptor : static_cast<int>(f->handle);
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;  // required for open-file-description locks
    if (nv_sys.fcntl(fd, F_OFD_SETLK, &fl) == 0) return NV_SUCCESS;
    int err = errno;
    NV_RESULT rc = NV_LIBC_FAIL_IN(NV_PATH_CONTEXT, "fcntl", err, "nvpr\\src\\nv_filelock");
    // A range held by another open file: the system says "try again", the callers expect 13.
    if (type != F_UNLCK && (err == EAGAIN || err == EACCES)) rc = NV_EACCES;
    return rc;
}

}  // namespace

NV_RESULT NV_FileLockEx(NV_FILE* f, int64_t offset, int64_t length, unsigned flags)
{
    // Without the platform's shared range locks every lock is exclusive: stricter, never looser.
    const bool shared = (flags & NV_FILE_LOCK_SHARED) && NV_RuntimeCaps()->rangeLocks;
    return SetLock(f, offset, length, shared ? F_RDLCK : F_WRLCK);
}

NV_RESULT NV_FileLock(NV_FILE** file, int64_t offset, int64_t length)
{
    return NV_FileLockEx(file ? *file : nullptr, offset, length, 0);
}

NV_RESULT NV_FileUnlockEx(NV_FILE* f, int64_t offset, int64_t length)
{
    return SetLock(f, offset, length, F_UNLCK);
}

NV_RESULT NV_FileUnlock(NV_FILE** file, int64_t offset, int64_t length)
{
    return NV_FileUnlockEx(file ? *file : nullptr, offset, length);
}
