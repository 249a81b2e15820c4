// nv_fileutil.cpp - file utilities over the file object: create-if-missing, copy (through a
// temporary file beside the target) and copy of a directory tree. See nv_file.h.
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>

#include "nv_file_internal.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_syscall.h"

namespace {

// Size of the path buffers in NV_DirCopyTree, terminator included, so a joined path may have at
// most 259 characters.
const size_t kTreeNameMax = 260;

// The utilities' failure traces name this unit, not the file object's.
#define NV_FILEUTIL_FAIL(call, err) NV_LIBC_FAIL_IN(NV_FILE_CONTEXT, (call), (err), "nvpr\\src\\nv_fileutil")
const size_t kCopyChunk = 65536;

// Copies the bytes of the source descriptor into the open file; 0 or the failure.
NV_RESULT CopyBytes(int from, NV_FILE* to)
{
    char* chunk = static_cast<char*>(NV_MemMalloc(kCopyChunk));
    if (!chunk) return NV_ENOMEM;
    NV_RESULT rc = NV_SUCCESS;
    // An interrupted read leaves rc at success and is tried again. Another read error or a failed
    // write sets rc and ends the loop, and a read of 0 bytes is the end of the source.
    while (rc == NV_SUCCESS) {
        ssize_t n = nv_sys.read(from, chunk, kCopyChunk);
        if (n < 0) {
            if (errno != EINTR) rc = NV_FILEUTIL_FAIL("read", errno);
            continue;
        }
        if (n == 0) break;
        size_t written = 0;
        rc = NV_FileObjWrite(to, &written, chunk, static_cast<size_t>(n));
    }
    NV_MemFree(chunk);
    return rc;
}

}  // namespace

NV_RESULT NV_FileTouch(const char* path)
{
    NV_FILE* f = nullptr;
    NV_RESULT rc = NV_FileOpen(&f, path, NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS, nullptr);
    if (rc != NV_SUCCESS) return rc;
    // The close result is passed on, so a failure that shows up only at closing still reaches the
    // caller.
    return NV_FileClose(&f);
}

// Writes the copy to a temporary file and gives it the target's name as the last step, so a
// failure before the rename leaves an existing target as it was.
NV_RESULT NV_FileCopyRaw(const char* source, const char* target, int failIfExists)
{
    if (!source || !target || !*source || !*target) return NV_EINVAL;
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link counts as an existing target.
    // This check spares a useless copy; the rename below is again asked not to replace, since the
    // target may appear meanwhile.
    if (failIfExists && nv_sys.lstat(target, &st) == 0) return NV_FILEUTIL_FAIL("lstat", EEXIST);

    int from;
    do {
        from = nv_sys.open(source, O_RDONLY | O_CLOEXEC, 0);
    } while (from < 0 && errno == EINTR);
    if (from < 0) return NV_FILEUTIL_FAIL("open", errno);
    NV_RESULT rc = NV_SUCCESS;
    // From here st describes the source, no longer the target; its mode is needed again for
    // fchmod.
    if (nv_sys.fstat(from, &st) != 0) rc = NV_FILEUTIL_FAIL("fstat", errno);
    else if (!S_ISREG(st.st_mode)) rc = NV_FILEUTIL_FAIL("open", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

    NV_FILE temp = {};
    char tempName[PATH_MAX];
    bool made = false;
    if (rc == NV_SUCCESS) {
        rc = NV_FileCreateTempEx(&temp, nullptr, tempName, sizeof tempName, nullptr, target, ".nvcopy", 6,
                                 ".tmp");
        made = rc == NV_SUCCESS;
    }
    if (rc == NV_SUCCESS) rc = CopyBytes(from, &temp);
    // Only the permission bits are carried over: a source of mode 04755 gives a copy of mode 0755.
    // Mode and data are settled before the rename, so the target's name does not show a
    // half-prepared file.
    if (rc == NV_SUCCESS && nv_sys.fchmod(static_cast<int>(temp.handle), st.st_mode & 0777) != 0)
        rc = NV_FILEUTIL_FAIL("fchmod", errno);
    if (rc == NV_SUCCESS && nv_sys.fsync(static_cast<int>(temp.handle)) != 0) rc = NV_FILEUTIL_FAIL("fsync", errno);
    nv_sys.close(from);
    if (made) {
        // The close comes before the rename because it can still report a failure, which must keep
        // the target from being replaced. An earlier error takes precedence over the close result.
        NV_RESULT closed = NV_FileCloseObject(&temp);
        if (rc == NV_SUCCESS) rc = closed;
        if (rc == NV_SUCCESS) rc = NV_PathRename(tempName, target, failIfExists ? 0u : unsigned(NV_PATH_RENAME_REPLACE));
        if (rc != NV_SUCCESS) NV_PathRemove(tempName);
    }
    return rc;
}

NV_RESULT NV_FileCopy(const char* source, const char* target, uint32_t flags)
{
    NV_RESULT rc = NV_FileCopyRaw(source, target, (flags & NV_FILE_COPY_FAIL_IF_EXISTS) ? 1 : 0);
    // The source goes only after the copy has succeeded; the result speaks for the copy alone.
    if (rc == NV_SUCCESS && (flags & NV_FILE_COPY_MOVE)) NV_PathRemove(source);
    return rc;
}

// Returns 1 or 0, not an NV_RESULT. Subdirectories are copied by recursion, and the first failure
// stops the walk and leaves in place what was copied so far. Files are copied with
// NV_FILE_COPY_FAIL_IF_EXISTS, so one already present in the target ends the copy with 0.
int NV_DirCopyTree(const char* source, const char* target)
{
    if (!source || !target) return 0;
    char from[kTreeNameMax];
    char to[kTreeNameMax];
    size_t fromLen = strlen(source);
    size_t toLen = strlen(target);
    if (fromLen + 2 > sizeof from || toLen + 2 > sizeof to) return 0;
    std::memcpy(from, source, fromLen);
    std::memcpy(to, target, toLen);
    from[fromLen++] = '/';
    to[toLen++] = '/';
    from[fromLen] = to[toLen] = '\0';

    NV_DIR_ITERATOR* it = nullptr;
    if (NV_PathDirOpen(&it, source) != NV_SUCCESS) return 0;
    NV_PathMkdir(target, 1);
    int result = 1;
    NV_RESULT rc;
    while ((rc = NV_PathDirRead(&it)) == NV_SUCCESS) {
        const char* name = it->entryName;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        size_t nameLen = strlen(name);
        // Both lengths already count the slash. With a source of 200 characters fromLen is 201, so
        // a name of 58 still fits (201 + 58 + 1 = 260) and one of 59 does not.
        if (fromLen + nameLen + 1 > sizeof from || toLen + nameLen + 1 > sizeof to) {
            result = 0;
            break;
        }
        std::memcpy(from + fromLen, name, nameLen + 1);
        std::memcpy(to + toLen, name, nameLen + 1);
        bool directory = it->entryType == DT_DIR;
        // Some file systems do not report the entry type, so the type is looked up here.
        if (it->entryType == DT_UNKNOWN) {
            struct stat st;
            directory = nv_sys.lstat(from, &st) == 0 && S_ISDIR(st.st_mode);
        }
        bool ok = directory ? NV_DirCopyTree(from, to) == 1
                            : NV_FileCopy(from, to, NV_FILE_COPY_FAIL_IF_EXISTS) == NV_SUCCESS;
        if (!ok) {
            result = 0;
            break;
        }
    }
    // Only NV_FINISHED means that the whole directory was seen; another code is a failed read.
    if (result == 1 && rc != NV_FINISHED) result = 0;
    NV_PathDirClose(&it);
    return result;
}
