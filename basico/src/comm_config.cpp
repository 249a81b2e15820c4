// comm_config.cpp - the protected communication-configuration file and its key file.
#include "comm_config.h"

#include <cstdio>
#include <cstring>

#include "base_directory.h"
#include "nv_memory.h"
#include "secret_file.h"

namespace {

// Turns the key file into a ProtectedFileKey and back, and opens the scrambled configuration file
// with it. BindFields is the single description of the record, shared by the reader and the writer
// so that both use the same names, lengths and order. Key bytes are wiped from local copies after
// use and from output that failed partway.
const char kTraceContext[] = "basico/commconfig";

void BindFields(ProtectedFileKey* k, SecretField (&f)[4])
{
    f[0] = {"chain-initial", SecretFieldKind::Hex, 1, true, &k->initial};
    f[1] = {"chain-subtrahend", SecretFieldKind::Hex, 1, true, &k->subtrahend};
    f[2] = {"chain-xor", SecretFieldKind::Hex, 1, true, &k->xorByte};
    f[3] = {"comuniccnf-key", SecretFieldKind::Digits, 8, true, k->key};
}

}  // namespace

NV_RESULT LoadProtectedFileKey(const char* path, ProtectedFileKey* out, char* why, size_t whySize)
{
    if (why && whySize) why[0] = '\0';
    if (!out) return NV_EINVAL;
    // Zeroed before the path is checked, so the early return also leaves an empty record.
    std::memset(out, 0, sizeof *out);
    if (!path || !*path) {
        if (why && whySize) std::snprintf(why, whySize, "no protected-file key file named");
        return NV_EINVAL;
    }
    SecretField fields[4];
    BindFields(out, fields);
    NV_RESULT rc = LoadSecretFile(path, fields, 4, nullptr, kTraceContext, why, whySize);
    // A failed load may already have filled some fields, so the whole record is cleared.
    if (rc != NV_SUCCESS) NV_MemWipe(out, sizeof *out);
    return rc;
}

NV_RESULT FormatProtectedFileKey(const ProtectedFileKey& key, char* buffer, size_t size)
{
    if (!buffer || size == 0) return NV_ERANGE;
    buffer[0] = '\0';
    // The field table holds writable pointers, which a const key cannot supply.
    ProtectedFileKey copy = key;
    SecretField fields[4];
    BindFields(&copy, fields);
    size_t used = 0;
    NV_RESULT rc = NV_SUCCESS;
    for (int f = 0; f < 4 && rc == NV_SUCCESS; ++f) rc = FormatSecretField(fields[f], buffer, size, &used);
    NV_MemWipe(&copy, sizeof copy);
    if (rc != NV_SUCCESS) {
        NV_MemWipe(buffer, size);
        buffer[0] = '\0';
    }
    return rc;
}

int OpenCommConfigFile(void** handle)
{
    if (!handle) return 0;
    *handle = nullptr;
    ProtectedFileKey key;
    if (LoadProtectedFileKey(ResolveBasePath(kProtectedFileKeyPath), &key, nullptr, 0) != NV_SUCCESS) return 0;
    // The two sizeof values count two terminators: one makes room for the slash, the other ends
    // the string.
    char path[sizeof kCommConfigDir + sizeof kCommConfigFileName];
    std::snprintf(path, sizeof path, "%s/%s", ResolveBasePath(kCommConfigDir), kCommConfigFileName);
    const int opened = OpenProtectedIniFile(handle, path, &key);
    NV_MemWipe(&key, sizeof key);
    return opened;
}
