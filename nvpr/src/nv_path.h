// nv_path.h - file-system operations on names: the current directory, existence and status of a
// path, directory listings with a wildcard filter, rename that waits out brief locks, delete,
// directory creation with every missing level, unique temporary names, and the separator, join
// and split helpers.
//
// Paths are byte strings. Every entry point accepts both '/' and '\' as separators and hands the
// system '/' only; paths the runtime builds itself (join, split, temporary names) use '/'. Every
// system call goes through nv_sys (platform/src/nv_syscall.h); a failed call is traced (level 30,
// context "nvpr/file") and returned translated. Paths of PATH_MAX bytes or more give 36.
//
// Directories the runtime creates are owner-only (0700) unless the caller passes other
// permission bits (NV_PathMkdirEx).
//
// Thread-safety: NV_PathChangeDir, NV_PathGetCurrentDir and the full-name operations take the
// process-wide path mutex (a leaf lock); the current directory is process-wide, so relative paths
// used by other threads while it changes are the callers' concern. Everything else is safe to call from any thread; an iterator belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "nv_file.h"
#include "nv_result.h"
#include "nv_time.h"

// ---- status ------------------------------------------------------------------------------------

// Field mask of the status requests; the same bits mark the valid fields of a record.
enum : uint32_t {
    NV_STAT_TYPE = 0x01,
    NV_STAT_WRITE_TIME = 0x02,
    NV_STAT_CREATION_TIME = 0x04,  // valid only where the file system records it
    NV_STAT_ACCESS_TIME = 0x08,
    NV_STAT_SIZE = 0x10,           // size and allocation size go together
    NV_STAT_NAME = 0x20,           // NV_PathStat and NV_PathDirStat only
    NV_STAT_UTC = 0x40,            // request: times in UTC (else local); valid: the times are UTC
    NV_STAT_INDEX = 0x80,          // the file's index (inode number)
    NV_STAT_ALLOC_SIZE = 0x100,
    NV_STAT_FRESH = 0x4000,        // request: start with an empty valid mask (cancels KEEP)
    NV_STAT_KEEP = 0x8000,         // request: keep what is valid, fetch only what is missing
    NV_STAT_TIMES = NV_STAT_WRITE_TIME | NV_STAT_CREATION_TIME | NV_STAT_ACCESS_TIME,
    NV_STAT_FIELDS = 0x1BF,
};

// Types.
enum : int32_t {
    NV_STAT_TYPE_FILE = 1,
    NV_STAT_TYPE_DIRECTORY = 2,
    NV_STAT_TYPE_DEVICE = 0x7FFFFFFC,  // devices, pipes and sockets
};

enum : size_t { NV_STAT_NAME_SIZE = 261 };

struct NV_FILE_STAT {
    int64_t fileIndex;        // -1 when the system did not give it
    int64_t size;
    int64_t allocationSize;   // the size rounded up to a multiple of 512
    int32_t valid;            // NV_STAT_* bits of the fields that hold values
    int32_t type;             // NV_STAT_TYPE_*
    NV_DATETIME writeTime;
    NV_DATETIME creationTime;
    NV_DATETIME accessTime;
    char name[NV_STAT_NAME_SIZE];
};

// Fill the requested fields (mask as above). A field the system cannot give (the creation time on
// a file system that does not record it) is zeroed and left out of the valid mask. Symbolic links
// are followed. The name is the path's last component.
NV_RESULT NV_PathStat(NV_FILE_STAT* st, const char* path, uint32_t mask);
// The same for an open file (no name); a file with a layer is first flushed to the system and
// repositioned.
NV_RESULT NV_FileStat(NV_FILE* f, NV_FILE_STAT* st, uint32_t mask);
// NV_FileStat on the file of a handle (22 for a null handle).
NV_RESULT NV_FileStatHandle(NV_FILE** file, NV_FILE_STAT* st, uint32_t mask);
// NV_PathStat with the size bit (mask 0x4010).
NV_RESULT NV_PathGetSize(const char* path, int64_t* size);
// The bank module's name for it: 0 with the size, else the result with *size unwritten.
inline NV_RESULT NV_PathFileSize(const char* path, int64_t* size)
{
    return NV_PathGetSize(path, size);
}

// ---- directory listings ------------------------------------------------------------------------

// Filter flags.
enum : uint32_t {
    NV_DIR_FILTER_WILDCARD = 0x1,
    NV_DIR_FILTER_NOCASE = 0x2,
};

// A listing of one directory (heap record, owned by the caller between open and close). Entries
// come in the file system's order; "." and ".." are returned like any other entry.
struct NV_DIR_ITERATOR {
    char* path;             // own copy, '/' separators
    char* pattern;          // own copy or null
    void* search;           // the system's directory stream
    uint32_t filterFlags;
    int32_t first;          // 1 until the first read
    int32_t hasEntry;       // 1 while an entry is current
    unsigned char entryType;  // the system's entry type (DT_*)
    char entryName[NV_STAT_NAME_SIZE];
};

// 20 when the path is not a directory, the translated error when it does not exist, 12 out of
// memory. *out is null on failure.
NV_RESULT NV_PathDirOpen(NV_DIR_ITERATOR** out, const char* path);
// Only before the first read (else 22). Flags other than 0 need NV_DIR_FILTER_WILDCARD and a
// pattern without '/' or '\' ('*' any run, '?' one character); flags 0 need a null or empty
// pattern. Replaces an earlier pattern.
NV_RESULT NV_PathDirSetFilter(NV_DIR_ITERATOR** it, uint32_t flags, const char* pattern);
// Moves to the next entry that passes the filter; 301 (NV_FINISHED) when there is none.
NV_RESULT NV_PathDirRead(NV_DIR_ITERATOR** it);
// Status of the current entry (a symbolic link is followed; a dangling one describes the link);
// 2 before the first read and after the end. Under a runtime profile without directory-entry
// indexes (the bank module's) the file index is never given.
NV_RESULT NV_PathDirStat(NV_DIR_ITERATOR** it, NV_FILE_STAT* st, uint32_t mask);
// Ends the listing, frees the iterator and clears *it; 22 for a null pointer.
NV_RESULT NV_PathDirClose(NV_DIR_ITERATOR** it);

// ---- temporary files ---------------------------------------------------------------------------

// Creates a new file named prefix + randomLength random characters (0 means 5) + suffix, opened
// for writing with the attributes given (NV_FILE_CREATE_NEW: never an existing file or a symbolic
// link), owner-only (0600) whatever the attributes say. The directory is dir; without it the
// directory of the reference path; without that ".". Tries new names while the name exists (up to
// 238328 times). name (size bytes) receives the path: it must hold the file's name plus 3 bytes,
// and the whole path, else 36. With f the file stays open in that record; without it the file is
// closed again. Null prefix and suffix count as empty.
NV_RESULT NV_FileCreateTempEx(NV_FILE* f, NV_FILE_ATTR** attr, char* name, size_t size,
                              const char* dir, const char* reference, const char* prefix,
                              int randomLength, const char* suffix);
// The same allocating the file object when out is not null (12 out of memory; freed and *out
// cleared on failure).
NV_RESULT NV_FileCreateTemp(NV_FILE** out, NV_FILE_ATTR** attr, char* name, size_t size,
                            const char* dir, const char* reference, const char* prefix,
                            int randomLength, const char* suffix);
// Creates and closes an empty file named prefix + 6 random characters; the path stays in name.
NV_RESULT NV_PathMakeTemp(char* name, size_t size, const char* dir, const char* reference,
                          const char* prefix);

// ---- names -------------------------------------------------------------------------------------

// Permission bits of directories created without explicit ones.
enum : unsigned { NV_PATH_DIR_MODE = 0700 };

// Flags of NV_PathRename.
enum : unsigned {
    NV_PATH_RENAME_REPLACE = 0x1,  // replace an existing target
    NV_PATH_RENAME_COPY = 0x2,     // accepted for compatibility; not together with REPLACE (22)
};

// Flags of NV_PathRemoveEx.
enum : unsigned { NV_PATH_REMOVE_PLAIN = 0x1 };

// The process-wide path mutex (set up on first use).
NV_RESULT NV_PathMutexLock();
NV_RESULT NV_PathMutexUnlock();

// Changes the process's current directory under the path mutex.
NV_RESULT NV_PathChangeDir(const char* path);
// The current directory into buffer, under the path mutex: 22 for a null buffer or size 0; 36
// (and the empty text) when it does not fit; a failure empties the buffer, traced, translated.
NV_RESULT NV_PathGetCurrentDir(char* buffer, size_t size);
// The full name of an existing file or directory, under the path mutex: a relative name is taken
// from the current directory; "." and ".." components and repeated separators are resolved by
// the text alone (symbolic links stay as they are); separators come out as '/' and a trailing
// separator is dropped (not from "/"). 36 when it does not fit (the buffer's last byte becomes a
// terminator); the translated failure (2 for a missing name) when it names nothing (traced).
NV_RESULT NV_PathFullName(char* buffer, size_t size, const char* name);
// The same into a new block from NV_MemMalloc (12 out of memory); *text stays null on failure.
NV_RESULT NV_PathFullNameAlloc(char** text, const char* name);
// A NV_MemMalloc'd copy with every '/' and '\' replaced by separator (0 means '\'); null when out
// of memory or for a null path.
char* NV_PathDupSeparators(const char* path, char separator);
// 1 for an empty text and for ".", "/" and "\"; else 0.
int NV_PathIsRootText(const char* text);
// Removes an empty directory (traced and translated on failure).
NV_RESULT NV_PathRmdir(const char* path);
// Removes the directory, then each parent that has become empty, up to a root-like text. 0 when
// a parent stays (13, 17, 39 or 402 after at least one directory was removed); the failure of
// the first directory, or any other failure, is returned.
NV_RESULT NV_PathRmdirParents(const char* path);
// flag set: NV_PathRmdirParents; else NV_PathRmdir.
NV_RESULT NV_PathRemoveDir(const char* path, int flag);
// 1 when the path names something (a file, a directory, ...), else 0.
int NV_PathExists(const char* path);

// Renames a file or directory. Without NV_PATH_RENAME_REPLACE an existing target gives 17 (the
// check and the rename are one atomic step). While the system answers "busy" or "access denied"
// the rename is tried again up to 7 times, pausing 16 ms before the first retry and doubling the
// pause each time (about 2 s in all).
NV_RESULT NV_PathRename(const char* from, const char* to, unsigned flags);
NV_RESULT NV_PathRenameReplace(const char* from, const char* to);

// Deletes a file. The name is free at once, even while other processes still hold the file
// open; its data go when the last of them closes it. Both flag values do the same on this
// platform. 2 when the file does not exist.
NV_RESULT NV_PathRemoveEx(const char* path, unsigned flags);
NV_RESULT NV_PathRemove(const char* path);

// Creates a directory (mode NV_PATH_DIR_MODE). Without the recursive flag an existing path gives
// 17. With it every missing level is created; an existing directory gives 0, a level that exists
// but is not a directory gives 20 and nothing below it is created.
NV_RESULT NV_PathMkdir(const char* path, int recursive);
// The same with the permission bits of the new directories (0: NV_PATH_DIR_MODE).
NV_RESULT NV_PathMkdirEx(const char* path, int recursive, mode_t mode);

// Copies src to dst with every '/' and '\' replaced by separator (0 means '\'). dst must hold
// strlen(src) + 1 bytes; it may be src itself. Returns dst.
char* NV_PathSetSeparators(char* dst, const char* src, char separator);

// Joins directory and name with exactly one '/' (separators at the end of the directory and at
// the start of the name are dropped; an empty directory gives the name alone; a directory of
// separators only gives "/name"). Returns the joined length plus one; 1 when the buffer is too
// small (the buffer then holds the empty text), 0 for size 0. Null counts as empty.
size_t NV_PathJoin(char* buf, size_t size, const char* dir, const char* name);
// The same into a new block from NV_MemMalloc (null when out of memory).
char* NV_PathJoinAlloc(const char* dir, const char* name);

// Splits a path into its directory part and its last component (either buffer may be null).
// Trailing separators are ignored; "" gives "." and ""; separators only give "/" and "/"; no
// separator gives "."; only separators before the name give "/". Separators in the directory
// part come out as '/'. 36 when a part and its terminator do not fit (that buffer then holds the
// empty text); 22 for a null path.
NV_RESULT NV_PathSplit(char* dir, size_t dirSize, char* name, size_t nameSize, const char* path);

// Fills start .. end-1 with characters drawn uniformly from '_', '0'-'9', 'A'-'Z', 'a'-'z', from
// a generator freshly seeded with NV_RandomEntropy.
void NV_PathRandomName(char* start, char* end);
