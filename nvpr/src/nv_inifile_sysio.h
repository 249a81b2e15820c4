// nv_inifile_sysio.h - the few file operations the ini code needs, over the system-call table.
//
// Internal to the ini units. It is the one place to switch to the runtime's file objects and path
// helpers: open for reading, buffered writing with a flush to the disk, a uniquely named
// temporary file created beside the ini file (O_EXCL | O_NOFOLLOW, owner-only unless the ini file
// already has a mode of its own), rename over the old name, remove, and file status. Failed calls
// are traced (context "nvpr/file", level 30) and translated to NV_RESULT; a missing file is an
// ordinary answer (NV_ENOENT) and is not traced.
//
// Thread-safety: an NV_INIFILE_SYSFILE belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "nv_result.h"

struct NV_INIFILE_SYSFILE {
    int fd;          // -1 when closed
    size_t held;     // output bytes waiting in buffer
    char buffer[4096];
};

enum : size_t { NV_INIFILE_PATH_MAX = 4096 };

NV_RESULT NV_InifileSysOpenRead(NV_INIFILE_SYSFILE* file, const char* path);
NV_RESULT NV_InifileSysRead(NV_INIFILE_SYSFILE* file, size_t* count, void* dst, size_t room);
NV_RESULT NV_InifileSysWrite(NV_INIFILE_SYSFILE* file, const void* data, size_t length);
// Writes out the buffered output; with toDisk also asks the system to put it on the disk.
NV_RESULT NV_InifileSysFlush(NV_INIFILE_SYSFILE* file, int toDisk);
// Writes out buffered output and closes; returns the first error.
NV_RESULT NV_InifileSysClose(NV_INIFILE_SYSFILE* file);
// Closes without writing what is buffered (the file is about to be removed).
void NV_InifileSysAbandon(NV_INIFILE_SYSFILE* file);
// Creates "ini" + 6 random characters + ".tmp" in the directory of refPath, open for writing;
// name receives its path. Mode: the mode of refPath when it exists, else 0600.
NV_RESULT NV_InifileSysCreateTemp(NV_INIFILE_SYSFILE* file, char* name, size_t size,
                                  const char* refPath);
NV_RESULT NV_InifileSysRename(const char* from, const char* to);
NV_RESULT NV_InifileSysRemove(const char* path);
NV_RESULT NV_InifileSysStatFile(NV_INIFILE_SYSFILE* file, struct stat* st);
NV_RESULT NV_InifileSysStatPath(const char* path, struct stat* st);  // NV_ENOENT not traced
