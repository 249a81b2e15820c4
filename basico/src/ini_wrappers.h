// ini_wrappers.h - the bank module's thin layer over the ini interface (nv_inifile.h): the
// argument orders its framework uses, and a guard against a missing section on the string write.
// GetIniInt and GetIniString, the transaction-log library's readers, are declared with that
// library (protected_ini.h) and are the same calls.
//
// Paths are taken as given; callers pass built-in paths through ResolveBasePath. The ini writer
// refuses values with CR, LF or NUL and keys and sections that would change the file's structure.
//
// Thread-safety: as the ini interface (its cache has its own lock).
#pragma once

#include <cstddef>

#include "protected_ini.h"

// 1 when the path exists (its attributes can be read), else 0. Not an ini call.
int IniFileExists(const char* path);
// NV_InifileGetAproxInt / NV_InifileGetAproxString.
int GetIniAproxInt(const char* section, int mode, const char* key, int def, const char* path);
int GetIniAproxString(const char* section, int mode, const char* key, const char* def, char* buffer, size_t size,
                      const char* path);
// WriteIniString of the value as "%d".
int WriteIniInt(const char* section, const char* key, int value, const char* path);
// NV_InifileWriteString; a null section writes nothing and gives 0.
int WriteIniString(const char* section, const char* key, const char* value, const char* path);
// NV_InifileRemoveKey.
int RemoveIniKey(const char* section, const char* key, const char* path);
// NV_InifileWriteParamString / NV_InifileReadParamString (keys before the first section).
int WriteIniParamString(const char* key, const char* value, const char* path);
int ReadIniParamString(const char* key, const char* def, char* buffer, size_t size, const char* path);
