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
// Thread-safety: only NV_PathChangeDir takes the process-wide path mutex; the current directory is
// process-wide, so relative paths used by other threads while it changes are the callers'
// concern. Everything else is safe to call from any thread; an iterator belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "nv_result.h"

// Permission bits of directories created without explicit ones.
enum : unsigned { NV_PATH_DIR_MODE = 0700 };

// Flags of NV_PathRename.
enum : unsigned {
    NV_PATH_RENAME_REPLACE = 0x1,  // replace an existing target
    NV_PATH_RENAME_COPY = 0x2,     // accepted for compatibility; not together with REPLACE (22)
};

// Flags of NV_PathRemoveEx.
enum : unsigned { NV_PATH_REMOVE_PLAIN = 0x1 };

// Changes the process's current directory under the path mutex.
NV_RESULT NV_PathChangeDir(const char* path);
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
