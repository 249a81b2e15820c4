// nv_inifile_cache.h - the radix-tree cache behind the ini interface (back-end identifier 2),
// and the in-memory document model it keeps for every cached file.
//
// A cached file is a tree of sections, each a tree of entries, both keyed by the name folded to
// lower case (letters A to Z only), so that lookups ignore the case of ASCII letters the way the
// no-cache back-end does. Changes are kept in the model (changed and deleted flags) and written
// by re-reading the file and merging them in line by line, so comments, unknown lines and the
// look of every line survive. Per-path settings choose write-through (the default) or write-back
// and whether every access compares the file's identity with the disk (the default) or trusts
// the cached copy.
//
// Thread-safety: the back-end's operations may be called from any thread; they serialise on one
// process-wide mutex, which is a leaf lock (nothing else is taken while it is held), and release
// it while a file is read, rewritten or its status taken. The model operations have no lock of
// their own: the cache calls them under its mutex; a model used elsewhere belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_inifile.h"
#include "nv_result.h"

struct NV_RADIX_TREE;

// ---- Document model ---------------------------------------------------------------------------

struct NV_INIFILE_MODEL {
    NV_RADIX_TREE* sections;  // NV_INIFILE_SECTION items
    int32_t dirty;            // changes not yet written to the file
};

// Section flags: bit 0 deleted; any value of 2 or more means changed.
enum : uint32_t {
    NV_INIFILE_SECTION_DELETED = 1,
    NV_INIFILE_SECTION_CHANGED = 2,
};

// One allocation: this header, then the name folded to lower case and the name as first written,
// each with its terminator.
struct NV_INIFILE_SECTION {
    NV_RADIX_TREE* entries;  // NV_INIFILE_ENTRY items
    uint32_t flags;
    size_t nameLength;
};

// One allocation: this header, then the key folded to lower case, the key as written and the
// value, each with its terminator.
struct NV_INIFILE_ENTRY {
    uint8_t readCount;  // 0 to 10
    uint8_t changed;
    uint8_t deleted;
    size_t keyLength;
    size_t valueLength;
};

enum : uint8_t { NV_INIFILE_READ_COUNT_MAX = 10 };

inline const char* NV_InifileSectionKey(const NV_INIFILE_SECTION* s)
{
    return reinterpret_cast<const char*>(s + 1);
}
inline const char* NV_InifileSectionName(const NV_INIFILE_SECTION* s)
{
    return NV_InifileSectionKey(s) + s->nameLength + 1;
}
inline const char* NV_InifileEntryKey(const NV_INIFILE_ENTRY* e)
{
    return reinterpret_cast<const char*>(e + 1);
}
inline const char* NV_InifileEntryName(const NV_INIFILE_ENTRY* e)
{
    return NV_InifileEntryKey(e) + e->keyLength + 1;
}
inline const char* NV_InifileEntryValue(const NV_INIFILE_ENTRY* e)
{
    return NV_InifileEntryName(e) + e->keyLength + 1;
}

// An empty, clean model; NV_ENOMEM.
NV_RESULT NV_InifileModelInit(NV_INIFILE_MODEL* model);
// Frees every section and entry; the model is empty (no tree) afterwards.
void NV_InifileModelFree(NV_INIFILE_MODEL* model);

// Finds the section by name (any case). add 0: NV_ENOENT when missing. add 1: adds it, or gives
// NV_EEXIST with the section found. NV_ENOMEM.
NV_RESULT NV_InifileSectionFindOrAdd(NV_INIFILE_MODEL* model, const char* name, size_t length,
                                     NV_INIFILE_SECTION** section, int add);
// NV_ENOENT when the section holds no entry with this key (deleted entries are found).
NV_RESULT NV_InifileEntryFind(NV_INIFILE_SECTION* section, const char* key, size_t keyLength,
                              NV_INIFILE_ENTRY** entry);
// A new clean entry (entry may be null); NV_EEXIST when the key is present, NV_ENOMEM.
NV_RESULT NV_InifileEntryCreate(NV_INIFILE_SECTION* section, const char* key, size_t keyLength,
                                const char* value, size_t valueLength, NV_INIFILE_ENTRY** entry);

// Sets a value (value null: deletes the key; key null: deletes the section). NV_EINVAL without a
// section, NV_ENOMEM (nothing changed). Setting the value already stored changes nothing.
NV_RESULT NV_InifileModelSet(const char* section, NV_INIFILE_MODEL* model, const char* key,
                             const char* value);
// Reads a value: 0 with *length = characters + 1; NV_ERANGE when it has size characters or more
// (size - 1 delivered, terminated, *length = size); NV_ENOENT when the section or key is missing
// or deleted. Raises the entry's read count (to at most 10) and returns it in *readCount.
NV_RESULT NV_InifileModelGet(const char* section, NV_INIFILE_MODEL* model, const char* key,
                             char* buffer, size_t* length, size_t size, int* readCount);

// Lists (texts each followed by a zero byte, one more after the last; ascending order of the
// lower-cased names; names as first written). 0 with *length = bytes used + 1; NV_ERANGE when an
// item does not fit (the items before it are delivered); NV_ENOENT for a missing section.
NV_RESULT NV_InifileModelListSections(NV_INIFILE_MODEL* model, char* buffer, size_t* length,
                                      size_t size);
NV_RESULT NV_InifileModelListKeys(NV_INIFILE_MODEL* model, const char* section, char* buffer,
                                  size_t* length, size_t size);
// key=value pairs; raises each listed entry's read count and reports the number of pairs and
// their highest read count.
NV_RESULT NV_InifileModelListPairs(NV_INIFILE_MODEL* model, const char* section, char* buffer,
                                   size_t* length, size_t size, int* pairs, int* highestReadCount);

// ---- The cache back-end -----------------------------------------------------------------------

// Settings of a path. Without a settings record: check 1, file index 1, write-back 0.
struct NV_INIFILE_CACHE_SETTINGS {
    int32_t check;      // 1: compare the file's identity with the disk on every access
    int32_t fileIndex;  // 1: the identity includes the file index
    int32_t writeBack;  // 0: write-through, 1: write-back
};

extern const NV_INIFILE_BACKEND NV_InifileCacheBackend;

NV_RESULT NV_InifileCacheGetSections(const char* path, char* buffer, size_t* length, size_t size);
NV_RESULT NV_InifileCacheGetKeys(const char* path, const char* section, char* buffer,
                                 size_t* length, size_t size);
NV_RESULT NV_InifileCacheGetKeyValues(const char* path, const char* section, char* buffer,
                                      size_t* length, size_t size);
NV_RESULT NV_InifileCacheGetValue(const char* path, const char* section, const char* reserved,
                                  const char* key, char* buffer, size_t* length, size_t size);
// value null deletes the key, key null the section; NV_EINVAL without a section or for texts
// that would change the file's structure.
NV_RESULT NV_InifileCacheWriteValue(const char* path, const char* section, const char* reserved,
                                    const char* key, const char* value);
// The same with the bank module's argument order (no reserved text).
NV_RESULT NV_InifileCacheSetValue(const char* path, const char* section, const char* key,
                                  const char* value);
// Mode 0 or 1 writes the file's pending changes; 2 discards them (write-back paths only, else
// NV_EINVAL), other modes NV_EINVAL. A file that is not cached gives 0 (with the rules'
// flushLooksFirst whatever the mode, else only for a mode that is not refused first).
NV_RESULT NV_InifileCacheFlush_internal(const char* path, int mode);
// Writes every dirty file back, then drops every cached file not in use; the first write error.
NV_RESULT NV_InifileCacheClear_internal();
// mode 1 (write policy) or 2 (checking), with NV_INIFILE_MODE_PREFIX for a prefix setting (an
// absent or empty path is always the prefix that applies to every path); type 1, 2 or 255.
NV_RESULT NV_InifileCacheConfigure(const char* path, uint32_t mode, int type);
// mode 1: 1 write-through, 2 write-back; mode 2: 1 check off, 2 on; else NV_EINVAL and -1.
NV_RESULT NV_InifileCacheQuery(int* answer, const char* path, int mode);

// A check window on the calling thread: between Begin and End, a file whose identity was
// compared with the disk (or which was loaded) once in the window is used as it is for the rest
// of it, so that a piece of work reading many keys pays one status per file, not one per key.
// A change made on disk by someone else during the window is seen by the next window. Windows
// nest (the outermost pair counts); an End without a Begin is ignored. Writes are not affected.
void NV_InifileCacheBeginCheckWindow();
void NV_InifileCacheEndCheckWindow();

// The window for the lifetime of a scope.
class NV_InifileCheckWindow {
public:
    NV_InifileCheckWindow() { NV_InifileCacheBeginCheckWindow(); }
    ~NV_InifileCheckWindow() { NV_InifileCacheEndCheckWindow(); }
    NV_InifileCheckWindow(const NV_InifileCheckWindow&) = delete;
    NV_InifileCheckWindow& operator=(const NV_InifileCheckWindow&) = delete;
};

// What the cache holds, for tests and diagnostics: the number of cached files and of files on
// each list (0 dirty, 1 cold, 2 warm, 3 hot).
struct NV_INIFILE_CACHE_STATS {
    int32_t files;
    int32_t listed[4];
};
void NV_InifileCacheGetStats(NV_INIFILE_CACHE_STATS* stats);
// The list a cached file is on (-1 in use), or -2 when the path is not cached.
int NV_InifileCacheListOf(const char* path);
