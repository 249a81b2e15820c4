// nv_inifile.h - ini files: the interface every part of the system reads and writes its
// configuration through, and the back-end table behind it.
//
// Reads never fail towards the caller: a missing file, section or key, or any error, gives the
// caller's default (or an empty list). Writes report 1 (done) or 0. Length convention: a string
// read returns the characters delivered; a cut string returns size - 1, a cut list size - 2.
// Lists are texts each followed by a zero byte, with one more zero byte after the last.
//
// Behind the interface stands one back-end, chosen process-wide through NV_InifileConfigurePath
// (mode 0x7fff) before the first ini access: the radix-tree cache (identifier 2, the default;
// nv_inifile_cache.h) or the no-cache back-end (identifier 1), which scans the file on every read
// and rewrites it on every write. A section name, key or value that would change the
// file's structure (line breaks, '=' in a key, ']' in a section name, ...) is refused.
//
// Thread-safety: the interface holds no lock of its own; the back-ends do what they need. The
// back-end choice itself is not synchronised with running calls: make it at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

// Operations of a back-end, in this order. &length receives the bytes delivered plus one. The
// reserved text is always passed empty.
struct NV_INIFILE_BACKEND {
    NV_RESULT (*getSections)(const char* path, char* buffer, size_t* length, size_t size);
    NV_RESULT (*getKeys)(const char* path, const char* section, char* buffer, size_t* length,
                         size_t size);
    NV_RESULT (*getKeyValues)(const char* path, const char* section, char* buffer, size_t* length,
                              size_t size);
    NV_RESULT (*getValue)(const char* path, const char* section, const char* reserved,
                          const char* key, char* buffer, size_t* length, size_t size);
    NV_RESULT (*writeValue)(const char* path, const char* section, const char* reserved,
                            const char* key, const char* value);
    NV_RESULT (*clear)();
    NV_RESULT (*flush)(const char* path, int mode);
    NV_RESULT (*configure)(const char* path, uint32_t mode, int type);
    NV_RESULT (*query)(int* answer, const char* path, int mode);
    uint32_t id;
};

enum : uint32_t {
    NV_INIFILE_BACKEND_NOCACHE = 1,
    NV_INIFILE_BACKEND_CACHE = 2,
};

// Configuration modes and types.
enum : uint32_t {
    NV_INIFILE_MODE_WRITE_POLICY = 1,  // type 1 write-through, 2 write-back, 255 default
    NV_INIFILE_MODE_CHECKING = 2,      // type 1 trust the cached copy, 2 check the disk, 255 default
    NV_INIFILE_MODE_BACKEND = 0x7fff,  // type 1 no-cache, 2 radix-tree cache (empty path only)
    NV_INIFILE_MODE_PREFIX = 0x40000000,  // the path is a prefix (cache back-end)
};

extern const NV_INIFILE_BACKEND NV_InifileNoCacheBackend;

// How the interface answers where the module builds differ. The runtime's rules are the default;
// the bank module's build sets NV_InifileRulesBank once at start-up, before its first ini access
// (like the back-end choice, the setting is not synchronised with running calls).
struct NV_INIFILE_RULES {
    // A list cut short returns 0 (the items that fitted stay in the buffer, closed by the double
    // zero byte) instead of size - 2.
    int32_t cutListGivesZero;
    // NV_InifileConfigure takes only the write policy and the change check with types 1 and 2:
    // no back-end choice (0x7fff), no type 255.
    int32_t plainConfigure;
    // NV_InifileCacheFlushEx of a path that is not cached gives 0 whatever the mode; otherwise
    // mode 2 on a write-through path gives 22 before the cache is looked at.
    int32_t flushLooksFirst;
};
extern const NV_INIFILE_RULES NV_InifileRulesRuntime;
extern const NV_INIFILE_RULES NV_InifileRulesBank;
// Null restores the runtime's rules.
void NV_InifileSetRules(const NV_INIFILE_RULES* rules);
const NV_INIFILE_RULES* NV_InifileCurrentRules();

// The back-end in use.
const NV_INIFILE_BACKEND* NV_InifileCurrentBackend();

// section null: the section names; key null: the keys of the section; else the value, or def.
int NV_InifileGetString(const char* section, const char* key, const char* def, char* buffer,
                        size_t size, const char* path);
// The value as a signed 32-bit decimal number, or def when it is missing or not one whole number.
int NV_InifileGetInt(const char* section, const char* key, int def, const char* path);
// value null deletes the key; key null deletes the whole section. 1 when written, else 0.
int NV_InifileWriteString(const char* section, const char* key, const char* value,
                          const char* path);
int NV_InifileWriteInt(const char* section, const char* key, int value, const char* path);

// The bank module's additional calls. The mode of the "Aprox" readers is accepted for the
// callers' sake and changes nothing: they read exactly as NV_InifileGetString/GetInt.
int NV_InifileGetAproxString(const char* section, int mode, const char* key, const char* def,
                             char* buffer, size_t size, const char* path);
int NV_InifileGetAproxInt(const char* section, int mode, const char* key, int def,
                          const char* path);
// The common reader behind the string readers (section null lists the sections, key null the
// keys of the section).
int NV_InifileGetStringMode(const char* section, int mode, const char* key, const char* def,
                            char* buffer, size_t size, const char* path);
// Keys of the unnamed top section (the key lines before the first section header).
int NV_InifileReadParamString(const char* key, const char* def, char* buffer, size_t size,
                              const char* path);
int NV_InifileWriteParamString(const char* key, const char* value, const char* path);
// Removal of one key (a null key is refused: it would remove the whole section) or of a whole
// section with its keys. 1 when done (also when there was nothing to remove), else 0.
int NV_InifileRemoveKey(const char* section, const char* key, const char* path);
int NV_InifileRemoveSection(const char* section, const char* path);

int NV_InifileGetSections(char* buffer, size_t size, const char* path);
int NV_InifileGetKeys(const char* section, char* buffer, size_t size, const char* path);
int NV_InifileGetKeyValues(const char* section, char* buffer, size_t size, const char* path);

int NV_InifileExists(const char* path);

NV_RESULT NV_InifileConfigurePath(const char* path, uint32_t mode, int type);
NV_RESULT NV_InifileConfigure(uint32_t mode, int type);  // every path
// Mode 0 or 1 writes the file's pending changes, 2 discards them.
NV_RESULT NV_InifileCacheFlushEx(const char* path, int mode);
NV_RESULT NV_InifileCacheFlush(const char* path);
// Writes every pending change and drops the cached files.
NV_RESULT NV_InifileCacheClear();

// Makes the file writable by its owner (clears "read-only"); 1 on success, 0 on failure.
int NV_FileClearAttributes(const char* path);

// The no-cache back-end's configuration slots (it has no settings of its own).
NV_RESULT NV_InifileNoCacheConfigure(const char* path, uint32_t mode, int type);
NV_RESULT NV_InifileNoCacheQuery(int* answer, const char* path, int mode);
