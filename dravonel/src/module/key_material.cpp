// key_material.cpp - the bank module's key files (see key_material.h).
#include "key_material.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base_directory.h"
#include "block8_table.h"
#include "nv_memory.h"
#include "secret_file.h"

namespace {

// Loads the bank key prefix through the secret-file helpers and ends start-up when it or the block
// cipher table cannot be had; loading and formatting share one field description, so their name
// and length agree.
const char kTraceContext[] = "tvodravo/keys";

SecretField PrefixField(void* prefix)
{
    return {"field64-key-prefix", SecretFieldKind::Hex, kField64KeyPrefixLength, true, prefix};
}

[[noreturn]] void StopStart(const char* file, const char* why)
{
    // Flushed first so that buffered output does not appear after the reason.
    std::fflush(stdout);
    std::fprintf(stderr, "Arquivo de chaves %s invalido: %s\n", file, why);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace

NV_RESULT LoadBankKeyFile(const char* path, char* prefix, char* why, size_t whySize)
{
    // Cleared before the argument check, so NV_EINVAL leaves an empty reason, not stale text.
    if (why && whySize) why[0] = '\0';
    if (!prefix) return NV_EINVAL;
    std::memset(prefix, 0, kField64KeyPrefixLength);
    const SecretField field = PrefixField(prefix);
    const NV_RESULT rc = LoadSecretFile(path, &field, 1, nullptr, kTraceContext, why, whySize);
    // Valid hexadecimal can still hold a zero byte: 01020300050607 has one at index 3 and is
    // refused.
    if (rc == NV_SUCCESS && std::memchr(prefix, 0, kField64KeyPrefixLength)) {
        if (why && whySize) std::snprintf(why, whySize, "%s: field64-key-prefix holds a zero byte", path);
        NV_MemWipe(prefix, kField64KeyPrefixLength);
        return NV_EBADMSG;
    }
    if (rc != NV_SUCCESS) NV_MemWipe(prefix, kField64KeyPrefixLength);
    return rc;
}

NV_RESULT FormatBankKeyFile(const char* prefix, char* buffer, size_t size)
{
    char copy[kField64KeyPrefixLength];
    // The field takes a writable pointer, so the const prefix is copied.
    std::memcpy(copy, prefix, sizeof copy);
    const SecretField field = PrefixField(copy);
    const NV_RESULT rc = FormatSecretFields(&field, 1, buffer, size);
    NV_MemWipe(copy, sizeof copy);
    return rc;
}

void RequireBankKeyFiles(char* prefix)
{
    char why[320] = "";
    // Fills only the prefix bytes; the terminator must already be zero.
    if (LoadBankKeyFile(ResolveBasePath(kBankKeyFilePath), prefix, why, sizeof why) != NV_SUCCESS)
        StopStart("etc/dravonel.key", why);
    if (InstallBlock8TableFile(nullptr, why, sizeof why) != NV_SUCCESS) StopStart("etc/block8.key", why);
}
