// nv_path_stat.cpp - status records of paths, open files and directory entries, and directory
// listings with the wildcard filter. See nv_path.h.
//
// One statx call gives everything a record can hold; the creation time comes from it only where
// the file system records one (stx_mask has STATX_BTIME).
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>

#include "nv_memory.h"
#include "nv_path.h"
#include "nv_path_internal.h"
#include "nv_profile.h"
#include "nv_string.h"
#include "nv_syscall.h"

namespace {

const unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// Adjusts the valid mask as the request says; returns the fields still to fetch.
uint32_t PrepareRecord(NV_FILE_STAT* st, uint32_t mask)
{
    uint32_t fields = mask & NV_STAT_FIELDS;
    // Size and allocation size are fetched as a pair, because FillFromStatx fills both under the
    // size bit. A request for the allocation size alone would otherwise be skipped there.
    if (fields & (NV_STAT_SIZE | NV_STAT_ALLOC_SIZE)) fields |= NV_STAT_SIZE | NV_STAT_ALLOC_SIZE;
    uint32_t valid = static_cast<uint32_t>(st->valid);
    // With NV_STAT_KEEP, fields already valid are not fetched again: a record holding the type,
    // asked for type and index, leaves only the index to do. NV_STAT_FRESH overrides this and
    // starts from nothing.
    if ((mask & NV_STAT_KEEP) && !(mask & NV_STAT_FRESH)) {
        // Kept times were broken down either as UTC or as local time. When the request wants the
        // other form, their valid bits go so that they are fetched again.
        if ((valid ^ mask) & NV_STAT_UTC) valid &= ~static_cast<uint32_t>(NV_STAT_TIMES);
    } else {
        valid = 0;
    }
    // The UTC bit lives in the valid mask, where FillFromStatx and a later NV_STAT_KEEP call read
    // it.
    valid = (valid & ~static_cast<uint32_t>(NV_STAT_UTC)) | (mask & NV_STAT_UTC);
    st->valid = static_cast<int32_t>(valid);
    return fields & ~valid;
}

// NV_PathDirStat can pass in the mode of a link itself when its target is missing; that counts as
// a file. Pipes, sockets and character or block devices fall through to device.
int32_t TypeOf(mode_t mode)
{
    if (S_ISDIR(mode)) return NV_STAT_TYPE_DIRECTORY;
    if (S_ISREG(mode) || S_ISLNK(mode)) return NV_STAT_TYPE_FILE;
    return NV_STAT_TYPE_DEVICE;
}

// One time field; false (and a zeroed field) when the time cannot be broken down.
bool SetTime(NV_DATETIME* out, const struct statx_timestamp& ts, bool utc)
{
    memset(out, 0, sizeof *out);
    time_t secs = static_cast<time_t>(ts.tv_sec);
    struct tm tm;
    if (!(utc ? gmtime_r(&secs, &tm) : localtime_r(&secs, &tm))) {
        NV_PATH_FAIL(utc ? "gmtime_r" : "localtime_r", errno ? errno : EOVERFLOW);
        return false;
    }
    NV_DateTimeFromTm(out, &tm);
    out->nanoseconds = ts.tv_nsec;
    return true;
}

void FillFromStatx(NV_FILE_STAT* st, const struct statx& sx, uint32_t todo)
{
    uint32_t valid = static_cast<uint32_t>(st->valid);
    bool utc = (valid & NV_STAT_UTC) != 0;
    if (todo & NV_STAT_TYPE) {
        st->type = TypeOf(sx.stx_mode);
        valid |= NV_STAT_TYPE;
    }
    if (todo & NV_STAT_SIZE) {
        st->size = static_cast<int64_t>(sx.stx_size);
        // Derived from the size by rounding up to 512-byte units, not from the blocks on disk: 0
        // stays 0, 1 gives 512 and 513 gives 1024.
        st->allocationSize = static_cast<int64_t>((sx.stx_size + 511) / 512 * 512);
        valid |= NV_STAT_SIZE | NV_STAT_ALLOC_SIZE;
    }
    if (todo & NV_STAT_INDEX) {
        if (sx.stx_mask & STATX_INO) {
            st->fileIndex = static_cast<int64_t>(sx.stx_ino);
            valid |= NV_STAT_INDEX;
        } else {
            // -1 marks a missing index and the valid bit stays clear, so a later call with
            // NV_STAT_KEEP tries again.
            st->fileIndex = -1;
        }
    }
    if ((todo & NV_STAT_WRITE_TIME) && SetTime(&st->writeTime, sx.stx_mtime, utc))
        valid |= NV_STAT_WRITE_TIME;
    if ((todo & NV_STAT_ACCESS_TIME) && SetTime(&st->accessTime, sx.stx_atime, utc))
        valid |= NV_STAT_ACCESS_TIME;
    if (todo & NV_STAT_CREATION_TIME) {
        if ((sx.stx_mask & STATX_BTIME) && SetTime(&st->creationTime, sx.stx_btime, utc))
            valid |= NV_STAT_CREATION_TIME;
        else
            memset(&st->creationTime, 0, sizeof st->creationTime);
    }
    st->valid = static_cast<int32_t>(valid);
}

// A name that does not fit is dropped whole instead of being cut; the record then has an empty
// name without the valid bit.
void SetName(NV_FILE_STAT* st, const char* name)
{
    if (NV_StrCopy(st->name, sizeof st->name, name) == NV_SUCCESS)
        st->valid |= NV_STAT_NAME;
    else
        st->name[0] = '\0';
}

}  // namespace

NV_RESULT NV_PathStat(NV_FILE_STAT* st, const char* path, uint32_t mask)
{
    if (!st) return NV_EINVAL;
    NvPathCopy p;
    NV_RESULT rc = p.Set(path);
    if (rc != NV_SUCCESS) return rc;
    uint32_t todo = PrepareRecord(st, mask);
    // Nothing left to fetch means no system call, so success here does not show that the path
    // exists.
    if (todo == 0) return NV_SUCCESS;

    struct statx sx;
    // Flags 0 make statx follow a symbolic link, so the record describes the target while the name
    // below is that of the link.
    if (nv_sys.statx(AT_FDCWD, p.text, 0, kStatxMask, &sx) != 0) return NV_PATH_FAIL("statx", errno);
    FillFromStatx(st, sx, todo);
    if (todo & NV_STAT_NAME) {
        char name[NV_STAT_NAME_SIZE];
        if (NV_PathSplit(nullptr, 0, name, sizeof name, p.text) == NV_SUCCESS) SetName(st, name);
        else st->name[0] = '\0';
    }
    return NV_SUCCESS;
}

NV_RESULT NV_FileStat(NV_FILE* f, NV_FILE_STAT* st, uint32_t mask)
{
    if (!st || !NV_FileObjIsValid(f)) return NV_EINVAL;
    uint32_t todo = PrepareRecord(st, mask) & ~static_cast<uint32_t>(NV_STAT_NAME);
    if (todo == 0) return NV_SUCCESS;
    if (f->layer) {
        // Pending output first, so that the size counts it.
        NV_RESULT rc = NV_FileObjFlush(f, NV_FILE_FLUSH_LAYER);
        if (rc == NV_SUCCESS) rc = NV_FileObjSeek(f, nullptr, 0, NV_FILE_CURRENT);
        if (rc != NV_SUCCESS) return rc;
    }
    int fd = f->descriptor >= 0 ? f->descriptor : static_cast<int>(f->handle);
    struct statx sx;
    if (nv_sys.statx(fd, "", AT_EMPTY_PATH, kStatxMask, &sx) != 0) return NV_PATH_FAIL("statx", errno);
    FillFromStatx(st, sx, todo);
    return NV_SUCCESS;
}

NV_RESULT NV_FileStatHandle(NV_FILE** file, NV_FILE_STAT* st, uint32_t mask)
{
    return file ? NV_FileStat(*file, st, mask) : NV_EINVAL;
}

NV_RESULT NV_PathGetSize(const char* path, int64_t* size)
{
    if (!size) return NV_EINVAL;
    NV_FILE_STAT st;
    // PrepareRecord reads valid before it resets it, so it needs a defined value; the rest of the
    // record may stay unset.
    st.valid = 0;
    NV_RESULT rc = NV_PathStat(&st, path, NV_STAT_FRESH | NV_STAT_SIZE);
    if (rc == NV_SUCCESS) *size = st.size;
    return rc;
}

// ---- directory listings ------------------------------------------------------------------------

namespace {

void FreeIterator(NV_DIR_ITERATOR* it)
{
    if (it->search) nv_sys.closedir(static_cast<DIR*>(it->search));
    NV_MemFree(it->path);
    NV_MemFree(it->pattern);
    NV_MemFree(it);
}

}  // namespace

NV_RESULT NV_PathDirOpen(NV_DIR_ITERATOR** out, const char* path)
{
    if (!out) return NV_EINVAL;
    *out = nullptr;
    NvPathCopy p;
    NV_RESULT rc = p.Set(path);
    if (rc != NV_SUCCESS) return rc;

    struct stat sb;
    if (nv_sys.stat(p.text, &sb) != 0) return NV_PATH_FAIL("stat", errno);
    if (!S_ISDIR(sb.st_mode)) return NV_ENOTDIR;

    auto* it = static_cast<NV_DIR_ITERATOR*>(NV_MemMallocZero(sizeof(NV_DIR_ITERATOR)));
    if (!it) return NV_ENOMEM;
    it->first = 1;
    it->path = NV_StrDup(p.text);
    if (!it->path) {
        FreeIterator(it);
        return NV_ENOMEM;
    }
    DIR* d = nv_sys.opendir(p.text);
    if (!d) {
        rc = NV_PATH_FAIL("opendir", errno);
        FreeIterator(it);
        return rc;
    }
    it->search = d;
    *out = it;
    return NV_SUCCESS;
}

NV_RESULT NV_PathDirSetFilter(NV_DIR_ITERATOR** itp, uint32_t flags, const char* pattern)
{
    if (!itp || !*itp) return NV_EINVAL;
    NV_DIR_ITERATOR* it = *itp;
    if (!it->first) return NV_EINVAL;
    char* copy = nullptr;
    // NV_DIR_FILTER_NOCASE needs the wildcard flag beside it, and a separator is refused since the
    // pattern is matched against single entry names. Flags 0 with no pattern removes the filter.
    if (flags != 0) {
        if (!(flags & NV_DIR_FILTER_WILDCARD) || !pattern) return NV_EINVAL;
        if (strchr(pattern, '/') || strchr(pattern, '\\')) return NV_EINVAL;
        // The new pattern is copied before the old one is freed, so running out of memory leaves
        // the earlier filter in force.
        copy = NV_StrDup(pattern);
        if (!copy) return NV_ENOMEM;
    } else if (pattern && pattern[0] != '\0') {
        return NV_EINVAL;
    }
    NV_MemFree(it->pattern);
    it->pattern = copy;
    it->filterFlags = flags;
    return NV_SUCCESS;
}

NV_RESULT NV_PathDirRead(NV_DIR_ITERATOR** itp)
{
    if (!itp || !*itp) return NV_EINVAL;
    NV_DIR_ITERATOR* it = *itp;
    it->first = 0;
    // Cleared before anything can fail, so NV_PathDirStat answers NV_ENOENT after the end of the
    // listing or an error instead of describing the previous entry.
    it->hasEntry = 0;
    if (!it->search) return NV_FINISHED;
    bool wildcard = (it->filterFlags & NV_DIR_FILTER_WILDCARD) != 0;
    int caseSensitive = (it->filterFlags & NV_DIR_FILTER_NOCASE) ? 0 : 1;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        struct dirent* ent = nv_sys.readdir(static_cast<DIR*>(it->search));
        if (!ent) {
            if (errno != 0) return NV_PATH_FAIL("readdir", errno);
            return NV_FINISHED;
        }
        if (wildcard && !NV_StrMatchWildcard(it->pattern, ent->d_name, caseSensitive)) continue;
        // An entry whose name does not fit entryName is passed over, as a cut name would lead
        // NV_PathDirStat to another file.
        if (NV_StrCopy(it->entryName, sizeof it->entryName, ent->d_name) != NV_SUCCESS) continue;
        it->entryType = ent->d_type;
        it->hasEntry = 1;
        return NV_SUCCESS;
    }
}

NV_RESULT NV_PathDirStat(NV_DIR_ITERATOR** itp, NV_FILE_STAT* st, uint32_t mask)
{
    if (!itp || !*itp || !st) return NV_EINVAL;
    NV_DIR_ITERATOR* it = *itp;
    if (!it->hasEntry) return NV_ENOENT;
    uint32_t todo = PrepareRecord(st, mask);
    if (todo & NV_STAT_NAME) SetName(st, it->entryName);
    todo &= ~static_cast<uint32_t>(NV_STAT_NAME);
    if (!NV_RuntimeProfile()->dirStatIndex) todo &= ~static_cast<uint32_t>(NV_STAT_INDEX);
    if (todo == 0) return NV_SUCCESS;

    int dfd = dirfd(static_cast<DIR*>(it->search));
    struct statx sx;
    int r = nv_sys.statx(dfd, it->entryName, 0, kStatxMask, &sx);
    if (r != 0 && errno == ENOENT)  // a dangling symbolic link: describe the link itself
        r = nv_sys.statx(dfd, it->entryName, AT_SYMLINK_NOFOLLOW, kStatxMask, &sx);
    if (r != 0) return NV_PATH_FAIL("statx", errno);
    FillFromStatx(st, sx, todo);
    return NV_SUCCESS;
}

NV_RESULT NV_PathDirClose(NV_DIR_ITERATOR** itp)
{
    if (!itp || !*itp) return NV_EINVAL;
    NV_DIR_ITERATOR* it = *itp;
    *itp = nullptr;
    NV_RESULT rc = NV_SUCCESS;
    if (it->search && nv_sys.closedir(static_cast<DIR*>(it->search)) != 0)
        rc = NV_PATH_FAIL("closedir", errno);
    // FreeIterator closes a non-null search, so it is cleared to keep the stream from being closed
    // twice.
    it->search = nullptr;
    FreeIterator(it);
    return rc;
}
