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
// 1 when key of section [Geral] of the file has a non-empty value (read into a 20-character
// buffer), else 0; a missing file or key gives 0.
int IniGeralKeyIsSet(const char* key, const char* path);
// The keys of the section as a list (texts each ended by a zero byte, one more zero byte after
// the last) in a buffer from NV_MemMalloc sized to the file, so that no list is ever cut; the
// caller frees it. Null when the file cannot be read, the section has no key or memory runs out.
char* IniSectionKeyList(const char* section, const char* path);
