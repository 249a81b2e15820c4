// comm_config.cpp - the protected communication-configuration file and its key file.
#include "comm_config.h"

#include <cstdio>
#include <cstring>

#include "base_directory.h"
#include "nv_memory.h"
#include "secret_file.h"

namespace {

const char kTraceContext[] = "basico/commconfig";
const char kShortNameSection[] = "nomecurtoimutavel";

// Fills the first four entries of f.
void BindFields(ProtectedFileKey* k, SecretField* f)
{
    // The entries point into k, so loading through them writes straight into the record and
    // formatting reads from it.
    f[0] = {"chain-initial", SecretFieldKind::Hex, 1, true, &k->initial};
    f[1] = {"chain-subtrahend", SecretFieldKind::Hex, 1, true, &k->subtrahend};
    f[2] = {"chain-xor", SecretFieldKind::Hex, 1, true, &k->xorByte};
    f[3] = {"comuniccnf-key", SecretFieldKind::Digits, 8, true, k->key};
}

// Selects which file's 8-digit key ends up in the record; the three chain bytes are the same for
// both.
enum class KeyOf { CommConfig, ProductMap };

// Parses all five fields in one pass, then swaps in the mapping's key when that is the one wanted.
// The comuniccnf-key entry is marked as required in both cases.
NV_RESULT LoadKey(const char* path, KeyOf which, ProtectedFileKey* out, char* why, size_t whySize)
{
    if (why && whySize) why[0] = '\0';
    if (!out) return NV_EINVAL;
    std::memset(out, 0, sizeof *out);
    if (!path || !*path) {
        if (why && whySize) std::snprintf(why, whySize, "no protected-file key file named");
        return NV_EINVAL;
    }
    SecretField fields[5];
    BindFields(out, fields);
    // Kept apart from out->key, so that a key file giving both keys does not disturb the
    // communication key when that one is asked for.
    char productMapKey[sizeof out->key] = {};
    fields[4] = {"de-para-prodtarvo-key", SecretFieldKind::Digits, 8, false, productMapKey};
    bool seen[5] = {};
    NV_RESULT rc = LoadSecretFile(path, fields, 5, seen, kTraceContext, why, whySize);
    if (rc == NV_SUCCESS && which == KeyOf::ProductMap) {
        // Without this test the zeroed local would be copied and pass for a key. A caller wanting
        // the communication key is not affected by the missing line.
        if (!seen[4]) {
            if (why && whySize) std::snprintf(why, whySize, "%s: no de-para-prodtarvo-key", path);
            rc = NV_ENOENT;
        } else {
            std::memcpy(out->key, productMapKey, sizeof out->key);
        }
    }
    NV_MemWipe(productMapKey, sizeof productMapKey);
    // A load that fails halfway may already have put key bytes into the record, so callers get
    // either a full record or zeros.
    if (rc != NV_SUCCESS) NV_MemWipe(out, sizeof *out);
    return rc;
}

// Returns 1 with an open handle, else 0. The reason for a key file failure is dropped here;
// callers needing it use the Load functions.
int OpenWithKey(KeyOf which, const char* dir, const char* name, void** handle)
{
    if (!handle) return 0;
    *handle = nullptr;
    ProtectedFileKey key;
    if (LoadKey(ResolveBasePath(kProtectedFileKeyPath), which, &key, nullptr, 0) != NV_SUCCESS) return 0;
    const int opened = OpenProtectedConfigFile(ResolveBasePath(dir), name, &key, handle);
    // The key is needed just for the opening, so it is wiped whether or not that succeeded.
    NV_MemWipe(&key, sizeof key);
    return opened;
}

void InstitutionKey(int institution, char (&key)[16])
{
    // The width is a minimum: 5 gives "005" and 1234 gives "1234". Even the lowest 32-bit value,
    // 11 characters, fits in the 16 bytes.
    std::snprintf(key, sizeof key, "%03d", institution);
}

int CopyDefault(const char* def, char* buffer, size_t size)
{
    // Going through the lookup function keeps the cutting and the returned count the same as for a
    // value read from the file.
    return HandleIniGetString(nullptr, nullptr, def, buffer, size, nullptr);
}

// Carries a lookup's arguments through the reader's untyped data pointer and brings the count back
// in delivered. It lives on the caller's stack, which is enough because the reader runs before
// WithCommConfig returns.
struct InstitutionQuery {
    int institution;
    const char* def;
    char* buffer;
    size_t size;
    int delivered;
};

void ReadShortName(const void* handle, void* data)
{
    auto* q = static_cast<InstitutionQuery*>(data);
    char key[16];
    InstitutionKey(q->institution, key);
    q->delivered = handle ? HandleIniGetString(kShortNameSection, key, q->def, q->buffer, q->size, handle)
                          : CopyDefault(q->def, q->buffer, q->size);
}

void ReadLabel(const void* handle, void* data)
{
    auto* q = static_cast<InstitutionQuery*>(data);
    if (!handle) {
        q->delivered = CopyDefault(q->def, q->buffer, q->size);
        return;
    }
    char key[16];
    InstitutionKey(q->institution, key);
    // Asked with an empty default so that a count of 0 means missing or empty. Passing q->def here
    // would fill the buffer and [IFS] would not be consulted.
    q->delivered = HandleIniGetString("LABEL", key, "", q->buffer, q->size, handle);
    if (q->delivered == 0) q->delivered = HandleIniGetString("IFS", key, q->def, q->buffer, q->size, handle);
}

}  // namespace

NV_RESULT LoadProtectedFileKey(const char* path, ProtectedFileKey* out, char* why, size_t whySize)
{
    return LoadKey(path, KeyOf::CommConfig, out, why, whySize);
}

NV_RESULT LoadProductMapFileKey(const char* path, ProtectedFileKey* out, char* why, size_t whySize)
{
    return LoadKey(path, KeyOf::ProductMap, out, why, whySize);
}

NV_RESULT FormatProtectedFileKey(const ProtectedFileKey& key, char* buffer, size_t size)
{
    if (!buffer || size == 0) return NV_ERANGE;
    buffer[0] = '\0';
    // The field entries need writable pointers, so a copy of the const record is bound; it holds
    // key material and is wiped below.
    ProtectedFileKey copy = key;
    SecretField fields[4];
    BindFields(&copy, fields);
    size_t used = 0;
    NV_RESULT rc = NV_SUCCESS;
    // used carries the write position from one field to the next. The four fields bound are
    // written, so the mapping's optional key is not part of the text.
    for (int f = 0; f < 4 && rc == NV_SUCCESS; ++f) rc = FormatSecretField(fields[f], buffer, size, &used);
    NV_MemWipe(&copy, sizeof copy);
    if (rc != NV_SUCCESS) {
        // The fields already written contain key digits, so a buffer that proved too small is
        // cleared in full, not just cut to an empty text.
        NV_MemWipe(buffer, size);
        buffer[0] = '\0';
    }
    return rc;
}

int OpenCommConfigFile(void** handle)
{
    return OpenWithKey(KeyOf::CommConfig, kCommConfigDir, kCommConfigFileName, handle);
}

int OpenCommConfigFile(const void*, void** handle)
{
    return OpenCommConfigFile(handle);
}

int OpenProductMapFile(const void*, void** handle)
{
    return OpenWithKey(KeyOf::ProductMap, kProductMapDir, kProductMapFileName, handle);
}

void WithCommConfig(const void*, CommConfigReader reader, void* data)
{
    void* handle = nullptr;
    // The reader also runs when the opening fails, which is how the lookups get to deliver their
    // default.
    if (!OpenCommConfigFile(&handle)) {
        if (reader) reader(nullptr, data);
        return;
    }
    if (reader) reader(handle, data);
    // The handle ends here, so a reader must copy what it needs and not keep the pointer.
    RemoveTempIniFile(&handle);
}

int GetInstitutionShortName(int institution, const char* def, char* buffer, size_t size)
{
    // Without room for a terminator nothing is opened or written, not even the default.
    if (!buffer || size == 0) return 0;
    InstitutionQuery q = {institution, def, buffer, size, 0};
    WithCommConfig(nullptr, ReadShortName, &q);
    return q.delivered;
}

int GetInstitutionLabel(int institution, const char* def, char* buffer, size_t size)
{
    if (!buffer || size == 0) return 0;
    InstitutionQuery q = {institution, def, buffer, size, 0};
    WithCommConfig(nullptr, ReadLabel, &q);
    return q.delivered;
}
