// nv_filelock.h - byte-range locks on open files that other processes respect.
//
// A lock never waits: it is taken at once or refused with 13 (NV_EACCES); callers that must wait
// poll. The locks are open-file-description locks: they belong to the open file (NV_FILE), not to
// the process, so two files opened on the same path in one process exclude each other, and
// closing one of them never drops a lock the other holds. A lock ends with NV_FileUnlock or when
// its file is closed. The system demands read access for a shared lock and write access for an
// exclusive one (9 otherwise). Unlocking a range that is not locked succeeds on this platform.
//
// Every call goes through nv_sys.fcntl (F_OFD_SETLK); a failure is traced (level 30, context
// "nvpr/file") and translated.
//
// Thread-safety: as for the file object, one thread uses a file at a time.
#pragma once

#include <cstdint>

#include "nv_file.h"
#include "nv_result.h"

enum : unsigned { NV_FILE_LOCK_SHARED = 0x1 };

// Locks length bytes from offset: shared with NV_FILE_LOCK_SHARED when the platform offers shared
// range locks (NV_RuntimeCaps()->rangeLocks), else exclusive. 22 for a
// negative offset or length, a length of 0 (the system would read it as "to the end and beyond")
// or a file that is not open; 13 when another open file holds a conflicting lock.
NV_RESULT NV_FileLockEx(NV_FILE* f, int64_t offset, int64_t length, unsigned flags);
// NV_FileLockEx with flags 0 (exclusive) on the file of a handle.
NV_RESULT NV_FileLock(NV_FILE** file, int64_t offset, int64_t length);
// Releases the range (the same checks as the lock).
NV_RESULT NV_FileUnlockEx(NV_FILE* f, int64_t offset, int64_t length);
NV_RESULT NV_FileUnlock(NV_FILE** file, int64_t offset, int64_t length);
