// pin_key_file.cpp - reading the PIN key material from the installation's owner-only key file.
#include "pin_key_file.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base_directory.h"
#include "nv_memory.h"
#include "nv_string.h"
#include "nv_trace.h"
#include "secret_file.h"

namespace {

// Reads the PIN key material from its key file and writes it back in the same format, with one
// field table driving both directions. UsePinKeyFile stores the path under a mutex and registers
// LoadConfigured with the PIN-block unit. When the unit asks for the keys, LoadConfigured copies
// that path, calls LoadPinKeyMaterial and traces the reason if it fails.
const char kTraceContext[] = "basico/pinkeys";

struct FileSetting {
    std::mutex mutex;
    char path[4096] = {};  // empty: the built-in path
};

FileSetting& Setting()
{
    static FileSetting s;
    return s;
}

enum { kFieldCount = 5 };

// The order counts: the optional field must stay last, because LoadPinKeyMaterial reads its
// presence from seen[4] and FormatPinKeyMaterial leaves it out by shortening the count.
void BindFields(PinKeyMaterial* k, SecretField (&f)[kFieldCount])
{
    f[0] = {"master-key", SecretFieldKind::Hex, 8, true, k->masterKeyWrapped};
    f[1] = {"key-encryption-key", SecretFieldKind::Hex, 8, true, k->keyEncryptionKey};
    f[2] = {"fixed-working-key", SecretFieldKind::Hex, 8, true, k->fixedWorkingKey};
    f[3] = {"master-check", SecretFieldKind::Hex, 3, true, k->masterCheck};
    f[4] = {"master-check-alt", SecretFieldKind::Hex, 3, false, k->masterCheckAlt};
}

// The loader registered with the PIN-block unit.
int LoadConfigured(PinKeyMaterial* out)
{
    FileSetting& s = Setting();
    char path[sizeof s.path];
    {
        // The path is copied under the lock so that the file is read without holding it.
        std::lock_guard<std::mutex> lock(s.mutex);
        NV_StrCopy(path, sizeof path, s.path[0] ? s.path : ResolveBasePath(kPinKeyFilePath));
    }
    char why[320];
    NV_RESULT rc = LoadPinKeyMaterial(path, out, why, sizeof why);
    if (rc != NV_SUCCESS) {
        // The reason names the file and the field, never a value.
        NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, nullptr, kTraceContext, why, __FILE__, __LINE__, 20};
        NV_TraceDispatch(&msg);
    }
    return rc;
}

}  // namespace

NV_RESULT LoadPinKeyMaterial(const char* path, PinKeyMaterial* out, char* why, size_t whySize)
{
    if (why && whySize) why[0] = '\0';
    if (!out) return NV_EINVAL;
    std::memset(out, 0, sizeof *out);
    if (!path || !*path) {
        if (why && whySize) std::snprintf(why, whySize, "no PIN key file named");
        return NV_EINVAL;
    }
    SecretField fields[kFieldCount];
    BindFields(out, fields);
    bool seen[kFieldCount] = {};
    NV_RESULT rc = LoadSecretFile(path, fields, kFieldCount, seen, kTraceContext, why, whySize);
    // A file refused halfway may already have filled some keys, so the whole structure is wiped.
    if (rc != NV_SUCCESS)
        NV_MemWipe(out, sizeof *out);
    else
        out->hasMasterCheckAlt = seen[4];
    return rc;
}

NV_RESULT FormatPinKeyMaterial(const PinKeyMaterial& material, char* buffer, size_t size)
{
    if (!buffer || size == 0) return NV_ERANGE;
    buffer[0] = '\0';
    // The field table needs writable pointers, so it is bound to a copy of the const material; the
    // copy holds keys and is wiped below.
    PinKeyMaterial copy = material;
    SecretField fields[kFieldCount];
    BindFields(&copy, fields);
    size_t used = 0;
    NV_RESULT rc = NV_SUCCESS;
    const int count = material.hasMasterCheckAlt ? kFieldCount : kFieldCount - 1;
    for (int i = 0; i < count && rc == NV_SUCCESS; ++i) rc = FormatSecretField(fields[i], buffer, size, &used);
    NV_MemWipe(&copy, sizeof copy);
    // On failure the caller gets an empty string, not the keys formatted so far.
    if (rc != NV_SUCCESS) {
        NV_MemWipe(buffer, size);
        buffer[0] = '\0';
    }
    return rc;
}

NV_RESULT UsePinKeyFile(const char* path)
{
    FileSetting& s = Setting();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // At most 4095 characters fit beside the terminator. Refusing here leaves the earlier path
        // and loader in place.
        if (path && std::strlen(path) >= sizeof s.path) return NV_ENAMETOOLONG;
        NV_StrCopy(s.path, sizeof s.path, path ? path : "");
    }
    PinKeyMaterialSetLoader(&LoadConfigured);
    return NV_SUCCESS;
}

const char* ResolveBasePathWrap(const char* builtInPath)
{
    return ResolveBasePath(builtInPath);
}
