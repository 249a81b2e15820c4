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
//     de-para-prodtarvo-key=<8 decimal digits>      (optional: the product-code mapping's key)
//
// The bank module also reads the product-code mapping "config/de_para_prodtarvo.bin" (same chain,
// its own key) and looks institutions up by code: short name in [nomecurtoimutavel], label in
// [LABEL] with [IFS] as the fall-back, keys written "%03d".
//
// Thread-safety: reentrant; every call reads the key file anew and keeps nothing.
#pragma once

#include <cstddef>

#include "nv_result.h"
#include "protected_ini.h"

inline constexpr char kCommConfigDir[] = "/tarvo/./aplic.win";
inline constexpr char kCommConfigFileName[] = "comuniccnf.bin";
inline constexpr char kProtectedFileKeyPath[] = "/tarvo/./etc/protfile.key";
inline constexpr char kProductMapDir[] = "/tarvo/./config";
inline constexpr char kProductMapFileName[] = "de_para_prodtarvo.bin";

// Reads and checks a protected-file key file. Returns 0 with *out filled, or (with *out zeroed)
// the codes of ReadOwnerOnlyFile / ParseSecretFields; why (may be null) receives the reason.
NV_RESULT LoadProtectedFileKey(const char* path, ProtectedFileKey* out, char* why, size_t whySize);
// The same key file with the product-code mapping's key in the record's key field: 2 (NV_ENOENT)
// when the file does not give that key.
NV_RESULT LoadProductMapFileKey(const char* path, ProtectedFileKey* out, char* why, size_t whySize);
// Writes the record in the key-file format. 0, or 34 when the buffer is too small.
NV_RESULT FormatProtectedFileKey(const ProtectedFileKey& key, char* buffer, size_t size);

// Opens "comuniccnf.bin" in the resolved "/tarvo/./aplic.win" with the key of the resolved
// "/tarvo/./etc/protfile.key". 1 with *handle set, or 0 with *handle null (key file or
// configuration file missing or unreadable). Close with RemoveTempIniFile. Like every opening of
// a protected file (UnscrambleToTempIni) it first removes the plain "bt_iniseg_1_" leftovers of the
// older program version from the working directory.
int OpenCommConfigFile(void** handle);

// The bank module's forms (the first argument is not used).
int OpenCommConfigFile(const void* ignored, void** handle);
// "de_para_prodtarvo.bin" in the resolved "/tarvo/./config" with the product-code mapping's key.
int OpenProductMapFile(const void* ignored, void** handle);

// Called with the open communication configuration's handle, or with null when it cannot be
// opened; the handle is closed after the call.
typedef void (*CommConfigReader)(const void* handle, void* data);
void WithCommConfig(const void* ignored, CommConfigReader reader, void* data);

// The institution's short name ([nomecurtoimutavel], key "%03d"): a value present but empty is
// returned empty; the default (cut to size - 1) when the key or the file is missing. Returns the
// characters delivered.
int GetInstitutionShortName(int institution, const char* def, char* buffer, size_t size);
// The institution's label: [LABEL] "%03d"; when that is empty or missing, [IFS] "%03d" with the
// default; without the file, the default.
int GetInstitutionLabel(int institution, const char* def, char* buffer, size_t size);
