// nv_inifile.cpp - the ini interface over the back-end in use.
//
// The interface turns the back-ends' result codes into the callers' simple conventions (defaults,
// lengths, 1 or 0) and chooses the back-end. One table pointer decides where every call goes; it
// is meant to be set once, before the first ini access.
#include "nv_inifile.h"

#include <atomic>
#include <cstring>
#include <sys/stat.h>

#include "nv_inifile_cache.h"
#include "nv_inifile_parser.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

const char kContext[] = "nvpr/inifile";
// The source name the traces raised under the ini calls carry (not the build's file name).
const char kUnit[] = "nvpr\\src\\nv_inifile";

// Every public call names itself in the traces raised beneath it.
#define NV_INIFILE_SCOPE() NV_TraceScope scope(kContext, __func__, kUnit, __LINE__)

// Until a process chooses, the radix-tree cache serves.
const NV_INIFILE_BACKEND* DefaultBackend() { return &NV_InifileCacheBackend; }

// Null until NV_InifileConfigurePath chooses a back-end; Backend() then supplies the default. The
// release store and acquire load let a thread that sees the pointer also see the table behind it.
std::atomic<const NV_INIFILE_BACKEND*> g_backend{nullptr};
// Null stands for NV_InifileRulesRuntime, see NV_InifileCurrentRules.
std::atomic<const NV_INIFILE_RULES*> g_rules{nullptr};

const NV_INIFILE_BACKEND* Backend()
{
    const NV_INIFILE_BACKEND* b = g_backend.load(std::memory_order_acquire);
    return b ? b : DefaultBackend();
}

// Lengths are returned as int, so sizes are capped at 0x7fffffff before any length is derived from
// them.
int ClampSize(size_t size) { return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size); }

// Common shape of the three list calls, so that List can treat their results alike. ListSections
// takes a section only to fit it and ignores it.
typedef NV_RESULT (*ListFn)(const NV_INIFILE_BACKEND* b, const char* path, const char* section,
                            char* buffer, size_t* length, size_t size);

// Runs one list call and turns its result into a length. The back-end's length includes the final
// zero, which is not counted here: a reported 6 gives 5. A list that does not fit gives size - 2,
// for example 8 for a buffer of 10, or 0 when the rules in use set cutListGivesZero.
int List(ListFn fn, const char* section, char* buffer, size_t size, const char* path)
{
    if (!buffer || size == 0) return 0;
    size = static_cast<size_t>(ClampSize(size));
    // An empty list is closed by two zeros, and a single byte cannot hold them.
    if (size == 1) {
        buffer[0] = 0;
        return 0;
    }
    buffer[0] = 0;
    buffer[1] = 0;
    size_t length = 0;
    NV_RESULT rc = fn(Backend(), path ? path : "", section, buffer, &length, size);
    if (rc == NV_SUCCESS) return length ? static_cast<int>(length - 1) : 0;
    if (rc == NV_ERANGE) return NV_InifileCurrentRules()->cutListGivesZero ? 0 : static_cast<int>(size - 2);
    // The back-end may have written part of a list before it failed, so the buffer is made an
    // empty list again.
    buffer[0] = 0;
    buffer[1] = 0;
    return 0;
}

NV_RESULT ListSections(const NV_INIFILE_BACKEND* b, const char* path, const char*, char* buffer,
                       size_t* length, size_t size)
{
    return b->getSections(path, buffer, length, size);
}

NV_RESULT ListKeys(const NV_INIFILE_BACKEND* b, const char* path, const char* section,
                   char* buffer, size_t* length, size_t size)
{
    return b->getKeys(path, section, buffer, length, size);
}

NV_RESULT ListPairs(const NV_INIFILE_BACKEND* b, const char* path, const char* section,
                    char* buffer, size_t* length, size_t size)
{
    return b->getKeyValues(path, section, buffer, length, size);
}

// The value read as a number: only a whole signed 32-bit decimal number counts.
int IntOrDefault(int length, const char* text, int def)
{
    // A missing or empty value has length 0 and so yields the default, as does text that is not a
    // number.
    if (length <= 0) return def;
    int32_t value = 0;
    if (NV_StrToInt32(&value, text, NV_STR_UNTIL_NUL, 10) != NV_SUCCESS) return def;
    return value;
}

}  // namespace

const NV_INIFILE_BACKEND* NV_InifileCurrentBackend() { return Backend(); }

const NV_INIFILE_RULES NV_InifileRulesRuntime = {0, 0, 0};
// Turns on the variations: a list that does not fit gives 0, NV_InifileConfigurePath accepts fewer
// modes and types, and NV_InifileCacheFlushEx hands even unknown modes to the back-end.
const NV_INIFILE_RULES NV_InifileRulesBank = {1, 1, 1};

// Keeps the pointer, not a copy, so the rules must stay alive while they are in use. Null goes
// back to the runtime rules.
void NV_InifileSetRules(const NV_INIFILE_RULES* rules)
{
    g_rules.store(rules, std::memory_order_release);
}

const NV_INIFILE_RULES* NV_InifileCurrentRules()
{
    const NV_INIFILE_RULES* r = g_rules.load(std::memory_order_acquire);
    return r ? r : &NV_InifileRulesRuntime;
}

int NV_InifileGetSections(char* buffer, size_t size, const char* path)
{
    NV_INIFILE_SCOPE();
    return List(ListSections, nullptr, buffer, size, path);
}

int NV_InifileGetKeys(const char* section, char* buffer, size_t size, const char* path)
{
    NV_INIFILE_SCOPE();
    return List(ListKeys, section, buffer, size, path);
}

int NV_InifileGetKeyValues(const char* section, char* buffer, size_t size, const char* path)
{
    NV_INIFILE_SCOPE();
    return List(ListPairs, section, buffer, size, path);
}

int NV_InifileGetString(const char* section, const char* key, const char* def, char* buffer,
                        size_t size, const char* path)
{
    NV_INIFILE_SCOPE();
    return NV_InifileGetStringMode(section, 0, key, def, buffer, size, path);
}

// The mode has no effect on the lookup: NV_InifileGetStringMode ignores it, so the result is that
// of NV_InifileGetString.
int NV_InifileGetAproxString(const char* section, int mode, const char* key, const char* def,
                             char* buffer, size_t size, const char* path)
{
    NV_INIFILE_SCOPE();
    return NV_InifileGetStringMode(section, mode, key, def, buffer, size, path);
}

int NV_InifileReadParamString(const char* key, const char* def, char* buffer, size_t size,
                              const char* path)
{
    NV_INIFILE_SCOPE();
    return NV_InifileGetStringMode("", 0, key, def, buffer, size, path);
}

// All string reads end here. A null section lists the sections and a null key lists the keys of
// the section; in both cases the default is not used. Otherwise the return value is the length of
// the text in buffer without its terminator.
int NV_InifileGetStringMode(const char* section, int, const char* key, const char* def,
                            char* buffer, size_t size, const char* path)
{
    if (!section) return NV_InifileGetSections(buffer, size, path);
    if (!key) return NV_InifileGetKeys(section, buffer, size, path);
    if (!buffer || size == 0) return 0;
    size = static_cast<size_t>(ClampSize(size));

    size_t length = 0;
    NV_RESULT rc = Backend()->getValue(path ? path : "", section, "", key, buffer, &length, size);
    if (rc == NV_SUCCESS) return length ? static_cast<int>(length - 1) : 0;
    // The value exists but is too long, so the cut value is returned rather than the default. A
    // buffer of 8 bytes gives 7 characters and a terminator.
    if (rc == NV_ERANGE) {
        buffer[size - 1] = 0;
        return static_cast<int>(size - 1);
    }
    // Other failures, a missing key among them, give the default, cut to fit: "abcdefg" in a
    // buffer of 5 becomes "abcd" and returns 4. memmove allows def to overlap buffer.
    if (!def) def = "";
    size_t n = NV_StrLenN(def, size - 1);
    memmove(buffer, def, n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

int NV_InifileGetInt(const char* section, const char* key, int def, const char* path)
{
    NV_INIFILE_SCOPE();
    // Without this check a null section or key would produce a list, and its text would be read as
    // a number.
    if (!section || !key) return def;
    // The longest 32-bit number, -2147483648, takes 11 characters, so every plain decimal value
    // fits. The empty default passed below makes a missing key arrive as length 0.
    char text[20];
    return IntOrDefault(NV_InifileGetString(section, key, "", text, sizeof text, path), text, def);
}

int NV_InifileGetAproxInt(const char* section, int mode, const char* key, int def,
                          const char* path)
{
    NV_INIFILE_SCOPE();
    if (!section || !key) return def;
    char text[20];
    return IntOrDefault(NV_InifileGetAproxString(section, mode, key, "", text, sizeof text, path),
                        text, def);
}

// Writes and removals share this path: a null value removes the key, and a null key removes the
// whole section. Returns 1 on success and 0 on failure.
int NV_InifileWriteString(const char* section, const char* key, const char* value,
                          const char* path)
{
    NV_INIFILE_SCOPE();
    // Refused here as well as in the back-ends, whatever back-end is in use.
    if (NV_InifileCheckWrite(section, key, value) != NV_SUCCESS) return 0;
    return Backend()->writeValue(path ? path : "", section, "", key, value) == NV_SUCCESS;
}

int NV_InifileWriteParamString(const char* key, const char* value, const char* path)
{
    NV_INIFILE_SCOPE();
    if (!key) return 0;  // would remove the whole unnamed section
    return NV_InifileWriteString("", key, value, path);
}

int NV_InifileRemoveKey(const char* section, const char* key, const char* path)
{
    NV_INIFILE_SCOPE();
    // A null key would reach NV_InifileWriteString as a request to remove the section.
    if (!key) return 0;
    return NV_InifileWriteString(section, key, nullptr, path);
}

int NV_InifileRemoveSection(const char* section, const char* path)
{
    NV_INIFILE_SCOPE();
    return NV_InifileWriteString(section, nullptr, nullptr, path);
}

int NV_InifileWriteInt(const char* section, const char* key, int value, const char* path)
{
    NV_INIFILE_SCOPE();
    // Room for the 11 characters of -2147483648 and the terminator.
    char text[12];
    if (NV_StrFromInt32(text, sizeof text, value, 10) != NV_SUCCESS) return 0;
    return NV_InifileWriteString(section, key, text, path);
}

// Whatever stat finds counts, a directory too. stat follows symbolic links, so a dangling one
// gives 0.
int NV_InifileExists(const char* path)
{
    struct stat st;
    return path && nv_sys.stat(path, &st) == 0;
}

// Handles the choice of back-end itself and passes the other settings to the back-end in use at
// that moment. A back-end must therefore be chosen before it is configured, since settings made
// earlier went to the previous one.
NV_RESULT NV_InifileConfigurePath(const char* path, uint32_t mode, int type)
{
    NV_INIFILE_SCOPE();
    uint32_t plain = mode & ~static_cast<uint32_t>(NV_INIFILE_MODE_PREFIX);
    // Under plainConfigure the prefix bits, the choice of a back-end and type 255 are refused,
    // though all of them can pass the checks below under the runtime rules.
    if (NV_InifileCurrentRules()->plainConfigure &&
        (mode != plain || (plain != NV_INIFILE_MODE_WRITE_POLICY && plain != NV_INIFILE_MODE_CHECKING) ||
         (type != 1 && type != 2)))
        return NV_EINVAL;
    if (plain == NV_INIFILE_MODE_BACKEND) {
        // The back-end is chosen for the whole process, so a path makes no sense here.
        if (path && *path) return NV_EINVAL;
        if (type == static_cast<int>(NV_INIFILE_BACKEND_NOCACHE)) {
            g_backend.store(&NV_InifileNoCacheBackend, std::memory_order_release);
            return NV_SUCCESS;
        }
        if (type == static_cast<int>(NV_INIFILE_BACKEND_CACHE)) {
            g_backend.store(&NV_InifileCacheBackend, std::memory_order_release);
            return NV_SUCCESS;
        }
        return NV_EINVAL;
    }
    if (plain == NV_INIFILE_MODE_WRITE_POLICY || plain == NV_INIFILE_MODE_CHECKING) {
        if (type != 1 && type != 2 && type != 255) return NV_EINVAL;
        // The mode is passed with its prefix bits, so the back-end can still tell whether they
        // were set.
        return Backend()->configure(path, mode, type);
    }
    return NV_EINVAL;
}

NV_RESULT NV_InifileConfigure(uint32_t mode, int type)
{
    NV_INIFILE_SCOPE();
    return NV_InifileConfigurePath("", mode, type);
}

NV_RESULT NV_InifileCacheFlushEx(const char* path, int mode)
{
    NV_INIFILE_SCOPE();
    // Under the bank module's rules the cache answers every mode for a path it does not hold.
    if ((mode < 0 || mode > 2) && !NV_InifileCurrentRules()->flushLooksFirst) return NV_EINVAL;
    return Backend()->flush(path ? path : "", mode);
}

NV_RESULT NV_InifileCacheFlush(const char* path)
{
    NV_INIFILE_SCOPE();
    return NV_InifileCacheFlushEx(path, 1);
}

NV_RESULT NV_InifileCacheClear()
{
    NV_INIFILE_SCOPE();
    return Backend()->clear();
}

// Makes a file writable for its owner; returns 1 if it is so afterwards, else 0. A file that
// already has the bit is left untouched.
int NV_FileClearAttributes(const char* path)
{
    struct stat st;
    if (!path || nv_sys.stat(path, &st) != 0) return 0;
    if (st.st_mode & S_IWUSR) return 1;
    // The mask drops the file type bits, which stat reports along with the permissions. The other
    // permissions stay: 0444 becomes 0644.
    return nv_sys.chmod(path, (st.st_mode & 07777) | S_IWUSR) == 0;
}
