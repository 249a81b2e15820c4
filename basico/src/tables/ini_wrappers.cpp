// ini_wrappers.cpp - the bank module's ini wrappers (see ini_wrappers.h).
#include "ini_wrappers.h"

#include <cstdio>

#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"

// Passes calls to the ini interface in the argument order used here and adds a few helpers on top.
// Most functions only forward, so results and failures are those of the interface. WriteIniInt
// goes through WriteIniString and shares its guard, while IniSectionKeyList allocates a list that
// its caller must free.
int IniFileExists(const char* path)
{
    if (!path || !*path) return 0;
    NV_FILE_STAT st;
    return NV_PathStat(&st, path, NV_STAT_TYPE) == NV_SUCCESS ? 1 : 0;
}

int GetIniAproxInt(const char* section, int mode, const char* key, int def, const char* path)
{
    return NV_InifileGetAproxInt(section, mode, key, def, path);
}

int GetIniAproxString(const char* section, int mode, const char* key, const char* def, char* buffer, size_t size,
                      const char* path)
{
    return NV_InifileGetAproxString(section, mode, key, def, buffer, size, path);
}

int WriteIniInt(const char* section, const char* key, int value, const char* path)
{
    // The longest int, "-2147483648", takes 11 characters and a terminator, so 16 bytes are
    // enough.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return WriteIniString(section, key, text, path);
}

int WriteIniString(const char* section, const char* key, const char* value, const char* path)
{
    if (!section) return 0;
    return NV_InifileWriteString(section, key, value, path);
}

int RemoveIniKey(const char* section, const char* key, const char* path)
{
    return NV_InifileRemoveKey(section, key, path);
}

int WriteIniParamString(const char* key, const char* value, const char* path)
{
    return NV_InifileWriteParamString(key, value, path);
}

int ReadIniParamString(const char* key, const char* def, char* buffer, size_t size, const char* path)
{
    return NV_InifileReadParamString(key, def, buffer, size, path);
}

int IniGeralKeyIsSet(const char* key, const char* path)
{
    if (!key || !path) return 0;
    // Cutting a long value does no harm, since only whether its length is above zero is used.
    char value[21] = "";
    return NV_InifileGetString("Geral", key, "", value, sizeof value, path) > 0 ? 1 : 0;
}

char* IniSectionKeyList(const char* section, const char* path)
{
    int64_t size = 0;
    if (!section || !path || NV_PathGetSize(path, &size) != NV_SUCCESS || size <= 0) return nullptr;
    // The keys are part of the file, so its size bounds their text; the 2 extra bytes leave room
    // for the closing zeros.
    const size_t bytes = size_t(size) + 2;
    char* list = static_cast<char*>(NV_MemMalloc(bytes));
    if (!list) return nullptr;
    // An empty result is freed and turned into null, so a caller that gets a list can count on at
    // least one key.
    if (NV_InifileGetKeys(section, list, bytes, path) <= 0 || list[0] == '\0') {
        NV_MemFree(list);
        return nullptr;
    }
    return list;
}
