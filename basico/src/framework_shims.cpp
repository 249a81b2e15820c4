// framework_shims.cpp - stand-ins for runtime services still to come (see framework_shims.h).
#include "framework_shims.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nv_crypto.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

// Small services for the framework units, built on libc and the nv_ helpers. Both ini readers go
// through IniLookup, which loads the file into a block, lets IniFind locate the value inside it,
// copies the value out and frees the block; nothing is kept between calls, so each read sees the
// file as it is then. The file helpers turn errno into NV_RESULT codes and give cases such as an
// existing target or a missing file a code of their own.
const char kContext[] = "basico/framework";

// Ini files the framework reads are small; a larger one is read no further.
const size_t kIniMaxSize = 65536;

// Narrows [start, end) in place; an all-blank range ends up empty. A carriage return is dropped at
// the end only, which is what lets files with CRLF line ends match.
void TrimBlanks(const char*& start, const char*& end)
{
    while (start < end && (*start == ' ' || *start == '\t')) ++start;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
}

bool SameName(const char* a, const char* aEnd, const char* b)
{
    return NV_StrCaseCompareLen(a, size_t(aEnd - a), b, std::strlen(b)) == 0;
}

// Finds the value of section/key; true with [start, end) set.
bool IniFind(const char* text, size_t length, const char* section, const char* key, const char** vs,
             const char** ve)
{
    // Goes through the text line by line, remembering whether the last header named the wanted
    // section, and the first matching key wins. The text has no terminating NUL, so each search is
    // bounded by a length. The result points into the text and lives only as long as it.
    const char* p = text;
    const char* limit = text + length;
    bool inSection = false;
    while (p < limit) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', size_t(limit - p)));
        const char* lineEnd = eol ? eol : limit;
        const char* s = p;
        const char* e = lineEnd;
        TrimBlanks(s, e);
        if (s < e && *s == '[') {
            // A header without its closing bracket changes nothing: the section before it stays in
            // force.
            const char* close = static_cast<const char*>(std::memchr(s, ']', size_t(e - s)));
            if (close) {
                const char* ns = s + 1;
                const char* ne = close;
                TrimBlanks(ns, ne);
                inSection = SameName(ns, ne, section);
            }
        } else if (inSection && s < e && *s != ';' && *s != '#') {
            // The first '=' splits the line, so a value may hold more of them: "a=b=c" gives key a
            // and value "b=c".
            const char* eq = static_cast<const char*>(std::memchr(s, '=', size_t(e - s)));
            if (eq) {
                const char* ks = s;
                const char* ke = eq;
                TrimBlanks(ks, ke);
                if (SameName(ks, ke, key)) {
                    const char* v = eq + 1;
                    const char* w = e;
                    TrimBlanks(v, w);
                    // The length test keeps a value that is one lone quote from counting as both
                    // the opening and the closing one.
                    if (w - v >= 2 && *v == '"' && w[-1] == '"') {
                        ++v;
                        --w;
                    }
                    *vs = v;
                    *ve = w;
                    return true;
                }
            }
        }
        p = eol ? eol + 1 : limit;
    }
    return false;
}

// Reads the whole (bounded) file into a new block; null when it cannot be read.
char* ReadSmallFile(const char* path, size_t* length)
{
    // The caller frees the block. When malloc fails the loop is skipped, the descriptor is still
    // closed and null is returned. An empty file gives a block with length 0, in which no key is
    // found.
    int fd = nv_sys.open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    char* data = static_cast<char*>(std::malloc(kIniMaxSize));
    size_t used = 0;
    while (data && used < kIniMaxSize) {
        ssize_t n = nv_sys.read(fd, data + used, kIniMaxSize - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += size_t(n);
    }
    nv_sys.close(fd);
    *length = used;
    return data;
}

bool IniLookup(const char* section, const char* key, const char* path, char* value, size_t size)
{
    // A size of 0 is refused here because size - 1 below would wrap. When nothing is found, value
    // stays untouched and the caller fills in its default.
    if (!section || !key || !path || size == 0) return false;
    size_t length = 0;
    char* data = ReadSmallFile(path, &length);
    if (!data) return false;
    const char* vs = nullptr;
    const char* ve = nullptr;
    bool found = IniFind(data, length, section, key, &vs, &ve);
    if (found) {
        size_t n = size_t(ve - vs);
        if (n > size - 1) n = size - 1;
        // vs and ve point into data, so the copy has to come before the free.
        std::memcpy(value, vs, n);
        value[n] = '\0';
    }
    std::free(data);
    return found;
}

}  // namespace

int FwIniGetInt(const char* section, const char* key, int def, const char* path)
{
    char value[32];
    if (!IniLookup(section, key, path, value, sizeof value)) return def;
    int32_t n = 0;
    if (NV_StrToInt32(&n, value, NV_STR_UNTIL_NUL, 10) != NV_SUCCESS) return def;
    return n;
}

int FwIniGetString(const char* section, const char* key, const char* def, char* buffer, size_t size,
                   const char* path)
{
    if (!buffer || size == 0) return 0;
    // The default stands in only when the key is not found; a key that is present but empty
    // delivers an empty string.
    if (!IniLookup(section, key, path, buffer, size)) NV_StrCopy(buffer, size, def ? def : "");
    return int(std::strlen(buffer));
}

const char* FwResolveBasePath(const char* builtInPath)
{
    // The 7 is the length of "/tarvo/", so "/tarvo/./x" gives "./x". The result points into the
    // argument, and other paths, null included, come back unchanged.
    if (builtInPath && std::strncmp(builtInPath, "/tarvo/", 7) == 0) return builtInPath + 7;
    return builtInPath;
}

void FwModuleShortName(int, const char* defaultName, char* buffer, size_t size)
{
    NV_StrCopy(buffer, size, defaultName ? defaultName : "");
}

int FwIsTraceEnabled()
{
    const char* v = std::getenv("TVTRACE");
    return v && std::strcmp(v, "ON") == 0 ? 1 : 0;
}

NV_RESULT FwMakeDirs(const char* path)
{
    if (!path || !*path) return NV_EINVAL;
    char copy[NV_FILE_PATH_MAX + 1];
    if (NV_StrCopy(copy, sizeof copy, path) != NV_SUCCESS) return NV_ENAMETOOLONG;
    // Cuts the copy at each slash in turn and creates that level: "/a/b" makes "/a", then "/a/b".
    // Starting at the second character avoids a mkdir of an empty name for an absolute path.
    for (char* p = copy + 1;; ++p) {
        const bool last = *p == '\0';
        if (*p != '/' && !last) continue;
        const char saved = *p;
        *p = '\0';
        if (nv_sys.mkdir(copy, 0700) != 0 && errno != EEXIST) return NV_LIBC_FAIL(kContext, "mkdir", errno);
        *p = saved;
        if (last) break;
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so only this check shows
    // that the path really is a directory.
    struct stat st;
    if (nv_sys.stat(copy, &st) != 0) return NV_LIBC_FAIL(kContext, "stat", errno);
    return S_ISDIR(st.st_mode) ? NV_SUCCESS : NV_ENOTDIR;
}

NV_RESULT FwCreateTempFile(NV_FILE** out, char* name, size_t nameSize, const char* dir, const char* prefix,
                           const char* suffix)
{
    static const char kChars[] = "_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    NV_RESULT rc = NV_EEXIST;
    // Only a name already taken leads to another try, with up to 100 names; any other result ends
    // the loop at once.
    for (int attempt = 0; attempt < 100 && rc == NV_EEXIST; ++attempt) {
        uint8_t random[6];
        NV_CryptoRandom(random, sizeof random);
        char part[7];
        // The divisor is 63, the characters without the closing NUL; a byte of 64 gives index 1,
        // the character '0'.
        for (int i = 0; i < 6; ++i) part[i] = kChars[random[i] % (sizeof kChars - 1)];
        part[6] = '\0';
        if (NV_StrFormat(name, nameSize, "%s/%s%s%s", dir, prefix, part, suffix) >= nameSize) return NV_ENAMETOOLONG;
        rc = NV_FileOpen(out, name, NV_FILE_WRITE | NV_FILE_CREATE_NEW, nullptr);
    }
    return rc;
}

// Between link and unlink the file carries both names. Hard links cannot cross file systems, so
// both paths must lie on the same one.
NV_RESULT FwRenameNoReplace(const char* from, const char* to)
{
    // link() never replaces an existing name; the temporary name goes afterwards.
    if (nv_sys.link(from, to) != 0) {
        int err = errno;
        if (err == EEXIST) return NV_EEXIST;
        return NV_LIBC_FAIL(kContext, "link", err);
    }
    nv_sys.unlink(from);
    return NV_SUCCESS;
}

NV_RESULT FwRemoveFile(const char* path)
{
    if (nv_sys.unlink(path) == 0) return NV_SUCCESS;
    int err = errno;
    if (err == ENOENT) return NV_ENOENT;
    return NV_LIBC_FAIL(kContext, "unlink", err);
}

void FwSleepMs(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    // nanosleep writes the time still left back into ts, so a signal neither shortens the pause
    // nor starts it again.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}
