// nv_path_temp.cpp - uniquely named new files (temporary files beside the files they replace,
// work files). See nv_path.h.
#include <cstring>

#include "nv_memory.h"
#include "nv_path.h"
#include "nv_path_internal.h"

namespace {

const int kDefaultRandomLength = 5;
const long kMaxAttempts = 238328;  // 62 to the third power
const uint32_t kTempPermissions = 0600;

}  // namespace

// Builds the whole name with placeholders, joins it to the directory, then rewrites only the
// random part in place until NV_FILE_CREATE_NEW succeeds. dir wins over reference, whose directory
// is used next, and "." is the last choice. With f null the file is created and closed again, so
// an empty file holds the name.
NV_RESULT NV_FileCreateTempEx(NV_FILE* f, NV_FILE_ATTR** attr, char* name, size_t size,
                              const char* dir, const char* reference, const char* prefix,
                              int randomLength, const char* suffix)
{
    if (!name || size == 0 || randomLength < 0) return NV_EINVAL;
    name[0] = '\0';
    if (!prefix) prefix = "";
    if (!suffix) suffix = "";
    size_t n = randomLength == 0 ? kDefaultRandomLength : static_cast<size_t>(randomLength);
    size_t prefixLen = strlen(prefix);
    size_t suffixLen = strlen(suffix);
    size_t baseLen = prefixLen + n + suffixLen;
    // At least a one-character directory, the separator and the terminator come on top. With
    // prefix "tmp", 5 random characters and suffix ".x" that is 10 + 3: "./tmp_____.x" needs 13
    // bytes.
    if (baseLen + 3 > size) return NV_ENAMETOOLONG;

    // The file's name with placeholders where the random characters go.
    char* base = static_cast<char*>(NV_MemMalloc(baseLen + 1));
    if (!base) return NV_ENOMEM;
    memcpy(base, prefix, prefixLen);
    memset(base + prefixLen, '_', n);
    memcpy(base + prefixLen + n, suffix, suffixLen + 1);

    NV_RESULT rc = NV_SUCCESS;
    size_t joined = 0;
    if (dir) {
        joined = NV_PathJoin(name, size, dir, base);
    } else if (reference) {
        size_t refSize = strlen(reference) + 2;
        char* refDir = static_cast<char*>(NV_MemMalloc(refSize));
        if (!refDir) rc = NV_ENOMEM;
        else if (NV_PathSplit(refDir, refSize, nullptr, 0, reference) != NV_SUCCESS) rc = NV_EINVAL;
        else joined = NV_PathJoin(name, size, refDir, base);
        NV_MemFree(refDir);
    } else {
        joined = NV_PathJoin(name, size, ".", base);
    }
    NV_MemFree(base);
    if (rc != NV_SUCCESS) return rc;
    if (joined <= 1) {
        name[0] = '\0';
        return NV_ENAMETOOLONG;
    }
    // joined counts the terminator. In the 13-byte example the text has 12 characters, and 12 - 2
    // - 5 = 5 is the place just after "./tmp".
    char* random = name + (joined - 1) - suffixLen - n;

    // Owner-only whatever the caller's attributes say; create-new never follows a link.
    NV_FILE_ATTR copy = {};
    if (attr && *attr) copy = **attr;
    copy.permissions = kTempPermissions;
    NV_FILE_ATTR* attrs = &copy;

    NV_FILE local;
    NV_FILE* target = f ? f : &local;
    for (long attempt = 0; attempt < kMaxAttempts; ++attempt) {
        NV_PathRandomName(random, random + n);
        rc = NV_FileOpenObject(target, name, NV_FILE_CREATE_NEW | NV_FILE_WRITE, &attrs);
        // Only a name already taken is worth another try; other errors end the loop at once. If
        // each attempt meets an existing file, the caller gets NV_EEXIST.
        if (rc != NV_EEXIST) break;
    }
    if (rc == NV_SUCCESS && !f) rc = NV_FileCloseObject(&local);
    return rc;
}

NV_RESULT NV_FileCreateTemp(NV_FILE** out, NV_FILE_ATTR** attr, char* name, size_t size,
                            const char* dir, const char* reference, const char* prefix,
                            int randomLength, const char* suffix)
{
    if (!out)
        return NV_FileCreateTempEx(nullptr, attr, name, size, dir, reference, prefix, randomLength,
                                   suffix);
    *out = nullptr;
    auto* f = static_cast<NV_FILE*>(NV_MemMallocZero(sizeof(NV_FILE)));
    if (!f) return NV_ENOMEM;
    NV_RESULT rc =
        NV_FileCreateTempEx(f, attr, name, size, dir, reference, prefix, randomLength, suffix);
    // The object is freed here and *out stays null, so the caller has something to close only on
    // success.
    if (rc != NV_SUCCESS) {
        NV_MemFree(f);
        return rc;
    }
    *out = f;
    return NV_SUCCESS;
}

// The file is really created, which reserves the name; it is left behind closed and empty.
NV_RESULT NV_PathMakeTemp(char* name, size_t size, const char* dir, const char* reference,
                          const char* prefix)
{
    return NV_FileCreateTempEx(nullptr, nullptr, name, size, dir, reference, prefix, 6, nullptr);
}
