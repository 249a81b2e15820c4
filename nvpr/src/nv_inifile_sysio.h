// nv_inifile_sysio.h - the path operations the ini units need beyond the file object.
//
// Internal to the ini units: a uniquely named temporary file created beside the ini file, rename
// over the old name, remove (all three through the runtime's path unit, nv_path.h), and the file
// status an identity is made of. Failed calls are traced (context "nvpr/file", level 30) and
// translated; a missing file is an ordinary answer (NV_ENOENT) and is not traced.
#pragma once

#include <cstddef>
#include <fcntl.h>
#include <sys/stat.h>

#include "nv_file.h"
#include "nv_result.h"

// Room for the name of a temporary file (the file object accepts NV_FILE_PATH_MAX characters).
enum : size_t { NV_INIFILE_TEMP_NAME_SIZE = NV_FILE_PATH_MAX + 1 };

// Creates "ini" + 6 random characters + ".tmp" in the directory of refPath (a new file, never an
// existing one or a link), open for writing through a 4096-byte buffer; name receives its path.
// Permissions: those of refPath when it is a regular file, else owner-only. Rename replaces the
// target and waits out brief locks.
NV_RESULT NV_InifileSysCreateTemp(NV_FILE* file, char* name, size_t size, const char* refPath);
NV_RESULT NV_InifileSysRename(const char* from, const char* to);
NV_RESULT NV_InifileSysRemove(const char* path);
// Status with the creation time where the file system records one (stx_mask has STATX_BTIME).
NV_RESULT NV_InifileSysStatFile(const NV_FILE* file, struct statx* st);
NV_RESULT NV_InifileSysStatPath(const char* path, struct statx* st);  // NV_ENOENT not traced
