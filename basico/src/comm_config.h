// comm_config.h - the installation's protected communication-configuration file
// "aplic.win/comuniccnf.bin" and the key it is read with.
//
// The file is scrambled (protected_ini.h); the module reads from it only its short name
// (section "nomecurtoimutavel", key = module id as "%03d"). The unscrambler's three bytes and
// the file's 8-digit key are installation key material, read from the owner-only file
// "etc/protfile.key" (format and checks of secret_file.h):
//     chain-initial=<2 hex digits>
//     chain-subtrahend=<2 hex digits>
//     chain-xor=<2 hex digits>
//     comuniccnf-key=<8 decimal digits>
//
// Thread-safety: reentrant; every call reads the key file anew and keeps nothing.
#pragma once

#include <cstddef>

#include "nv_result.h"
#include "protected_ini.h"

inline constexpr char kCommConfigDir[] = "/tarvo/./aplic.win";
inline constexpr char kCommConfigFileName[] = "comuniccnf.bin";
inline constexpr char kProtectedFileKeyPath[] = "/tarvo/./etc/protfile.key";

// Reads and checks a protected-file key file. Returns 0 with *out filled, or (with *out zeroed)
// the codes of ReadOwnerOnlyFile / ParseSecretFields; why (may be null) receives the reason.
NV_RESULT LoadProtectedFileKey(const char* path, ProtectedFileKey* out, char* why, size_t whySize);
// Writes the record in the key-file format. 0, or 34 when the buffer is too small.
NV_RESULT FormatProtectedFileKey(const ProtectedFileKey& key, char* buffer, size_t size);

// Opens "comuniccnf.bin" in the resolved "/tarvo/./aplic.win" with the key of the resolved
// "/tarvo/./etc/protfile.key". 1 with *handle set, or 0 with *handle null (key file or
// configuration file missing or unreadable). Close with RemoveTempIniFile.
int OpenCommConfigFile(void** handle);
