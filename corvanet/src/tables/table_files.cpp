// table_files.cpp - access to an establishment's parameter-table files by extension.
#include "table_files.h"

#include <cstdio>
#include <cstring>

#include "corvanet_module.h"
#include "module_config.h"
#include "nv_inifile.h"
#include "nv_path.h"
#include "parameter_tables.h"

namespace {

// Maps a company code, section and key to ini reads and writes on an establishment's table files.
// Every path comes from TableFilePath, with the base name and directory format taken from the
// module's traits. Reads pass through ReadPath, which can choose the other layout's file; writes
// pass through WritePath, which makes the directory first when needed. Rename and remove also
// flush the ini cache around the disk operation, so that cached values and files do not drift
// apart.
inline constexpr size_t kPathMax = 300;
const char kL0502Base[] = "corvanet0502";

// Falls back to the L0503 traits while the module has none set, so callers can use the reference
// without a null check.
const ModuleTraits& Traits()
{
    return Module().traits ? *Module().traits : CorvanetL0503Traits();
}

// Only reads can pick the other base; writes, renames and removals use the base of the traits.
const char* ReadPath(char* out, size_t size, const char* companyCode, int l0502)
{
    return TableFilePath(out, size, companyCode, l0502 ? kL0502Base : Traits().tableFileBase, "ini");
}

// The company's table directory, created (with config/corvanet) when missing.
bool MakeTableDirectory(const char* companyCode)
{
    char dir[64], path[kPathMax];
    std::snprintf(dir, sizeof dir, Traits().tableDirFormat, companyCode);
    const char* full = ConfigFilePath(path, sizeof path, dir);
    return full && NV_PathMkdirEx(full, 1, 0700) == NV_SUCCESS;
}

// The write path, its directory made when the file does not exist.
const char* WritePath(char* out, size_t size, const char* companyCode, const char* extension)
{
    // The path is built first because it is null for a code that does not fit, while
    // MakeTableDirectory puts the code into a directory name without a check.
    const char* path = TableFileOf(out, size, companyCode, extension);
    if (!path) return nullptr;
    if (!NV_PathExists(path) && !MakeTableDirectory(companyCode)) return nullptr;
    return path;
}

}  // namespace

const char* TableFileOf(char* out, size_t size, const char* companyCode, const char* extension)
{
    return TableFilePath(out, size, companyCode, Traits().tableFileBase, extension);
}

int GetTableIniInt(const char* companyCode, const char* section, const char* key, int def)
{
    return GetTableIniInt(companyCode, section, key, def, 0);
}

int GetTableIniString(const char* companyCode, const char* section, const char* key, const char* def, char* buffer,
                      size_t size)
{
    return GetTableIniString(companyCode, section, key, def, buffer, size, 0);
}

int GetTableIniInt(const char* companyCode, const char* section, const char* key, int def, int l0502)
{
    char path[kPathMax];
    const char* p = ReadPath(path, sizeof path, companyCode, l0502);
    return p ? NV_InifileGetInt(section, key, def, p) : def;
}

int GetTableIniString(const char* companyCode, const char* section, const char* key, const char* def, char* buffer,
                      size_t size, int l0502)
{
    char path[kPathMax];
    const char* p = ReadPath(path, sizeof path, companyCode, l0502);
    if (!p) {
        // Without a path the default is delivered, cut to the buffer: "00000" into 4 bytes gives
        // "000" and returns 3.
        if (!buffer || size == 0) return 0;
        std::snprintf(buffer, size, "%s", def ? def : "");
        return int(std::strlen(buffer));
    }
    return NV_InifileGetString(section, key, def, buffer, size, p);
}

int PutTableIniString(const char* companyCode, const char* section, const char* key, const char* value,
                      const char* extension)
{
    char path[kPathMax];
    const char* p = WritePath(path, sizeof path, companyCode, extension);
    return p ? NV_InifileWriteString(section, key, value, p) : 0;
}

int PutTableIniInt(const char* companyCode, const char* section, const char* key, int value, const char* extension)
{
    char text[16];
    // The longest 32-bit value, -2147483648, takes 11 characters and the NUL, so 16 bytes are
    // enough.
    std::snprintf(text, sizeof text, "%d", value);
    return PutTableIniString(companyCode, section, key, text, extension);
}

int RenameTableFile(const char* companyCode, const char* fromExtension, const char* toExtension)
{
    char from[kPathMax], to[kPathMax];
    const char* f = TableFileOf(from, sizeof from, companyCode, fromExtension);
    const char* t = TableFileOf(to, sizeof to, companyCode, toExtension);
    if (!f || !t) return 0;
    // Mode 1 writes pending values out; left in the cache, they would be missing from the file
    // that is moved.
    NV_InifileCacheFlushEx(f, 1);
    NV_InifileCacheFlushEx(t, 1);
    if (NV_PathExists(t)) NV_FileClearAttributes(t);
    if (NV_PathRename(f, t, NV_PATH_RENAME_REPLACE) != NV_SUCCESS) return 0;
    // Cached copies of either name no longer describe the files.
    NV_InifileCacheFlushEx(f, 2);
    NV_InifileCacheFlushEx(t, 2);
    return 1;
}

int RemoveTableFile(const char* companyCode, const char* extension)
{
    char path[kPathMax];
    const char* p = TableFileOf(path, sizeof path, companyCode, extension);
    if (!p) return 0;
    // Mode 2 drops cached values before the removal, so a late write cannot bring the file back.
    NV_InifileCacheFlushEx(p, 2);
    if (!NV_PathExists(p)) return 1;
    return NV_PathRemove(p) == NV_SUCCESS ? 1 : 0;
}
