// table_files.h - reads and writes of an establishment's parameter-table file
// "config/corvanet/<code>/<base>.<ext>" (the ".ini" in use, the ".tmp" a table load fills, the
// ".new" it verifies before installing), by company code, section and key. The base is the
// module's own (ModuleTraits::tableFileBase): "corvanet0503" for the layout-L0503 module,
// "corvanet0502" for the layout-L0502 module, which reads and writes no other.
//
// The company code is checked (8 letters or digits) before it becomes part of a path; a code that
// does not fit reads the default and writes nothing. Writes create "config/corvanet" and the
// company's directory (owner-only) when the file does not exist yet. Values carrying CR, LF or NUL
// are refused by the ini layer (the write reports 0).
//
// Thread-safety: under the module mutex (the ini layer takes its own leaf lock).
#pragma once

#include <cstddef>

// Reads from the module's own ".ini" (the layout-L0502 module's form: no file to choose).
int GetTableIniInt(const char* companyCode, const char* section, const char* key, int def);
// The value into buffer (size bytes), or def; returns the characters delivered.
int GetTableIniString(const char* companyCode, const char* section, const char* key, const char* def, char* buffer,
                      size_t size);
// The layout-L0503 module's forms: "corvanet0502.ini" in place of its own when l0502 is set.
int GetTableIniInt(const char* companyCode, const char* section, const char* key, int def, int l0502);
int GetTableIniString(const char* companyCode, const char* section, const char* key, const char* def, char* buffer,
                      size_t size, int l0502);
// Writes into "<base>.<extension>"; 1 written, 0 not.
int PutTableIniInt(const char* companyCode, const char* section, const char* key, int value, const char* extension);
int PutTableIniString(const char* companyCode, const char* section, const char* key, const char* value,
                      const char* extension);
// Replaces "<to>" by "<from>" (rename over the target, its attributes cleared first); 1 done.
int RenameTableFile(const char* companyCode, const char* fromExtension, const char* toExtension);
// Removes "<base>.<extension>" (a missing file counts as removed); 1 done.
int RemoveTableFile(const char* companyCode, const char* extension);
// The path of "<base>.<extension>" (null when the code does not fit).
const char* TableFileOf(char* out, size_t size, const char* companyCode, const char* extension);
