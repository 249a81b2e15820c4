// nv_inifile_sysio.cpp - temporary files, rename, remove and status for the ini units.
//
// Names go through the runtime's path unit. The status stays here: an ini file's identity needs
// the device besides the file index, which the path unit's status record does not carry, and a
// missing file is an ordinary answer for the cache's check on every access, not a failure to
// trace.
#include "nv_inifile_sysio.h"

#include <cerrno>
#include <cstring>

#include "nv_path.h"
#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

const char kContext[] = "nvpr/file";
const unsigned kStatMask = STATX_BASIC_STATS | STATX_BTIME;

NV_RESULT Fail(const char* call, int err, int line)
{
    return NV_ErrorFromErrno(NV_TraceLibcError(30, kContext, call, err, __FILE__, line));
}

}  // namespace

NV_RESULT NV_InifileSysCreateTemp(NV_FILE* file, char* name, size_t size, const char* refPath)
{
    file->magic = 0;
    NV_FILE_ATTR attr = {};
    attr.mode = NV_FILE_LAYER_BUFFER | NV_FILE_BUFSIZE_FIELD;
    attr.bufferSize = 4096;
    NV_FILE_ATTR* attrp = &attr;
    NV_RESULT rc = NV_FileCreateTempEx(file, &attrp, name, size, nullptr, refPath, "ini", 6, ".tmp");
    if (rc != NV_SUCCESS) return rc;

    // The new file replaces the ini file: it keeps the ini file's permissions (a new ini file
    // stays owner-only).
    struct stat st;
    if (nv_sys.stat(refPath, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) == 0600)
        return NV_SUCCESS;
    if (nv_sys.fchmod(static_cast<int>(file->handle), st.st_mode & 0777) == 0) return NV_SUCCESS;
    rc = Fail("fchmod", errno, __LINE__);
    NV_FileCloseObject(file);
    NV_PathRemoveEx(name, 0);
    return rc;
}

NV_RESULT NV_InifileSysRename(const char* from, const char* to)
{
    return NV_PathRename(from, to, NV_PATH_RENAME_REPLACE);
}

NV_RESULT NV_InifileSysRemove(const char* path) { return NV_PathRemoveEx(path, 0); }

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
