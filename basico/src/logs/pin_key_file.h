// pin_key_file.h - the installation's PIN key material and its owner-only key file.
//
// The PIN-block unit (nv_pinblock.h) needs three DES keys and the check values of the master key;
// they belong to the installation and live in the owner-only file "etc/pinkeys.key" of the
// installation tree (format and checks of secret_file.h; every value hexadecimal):
//     master-key=<16 digits>          the master key, DES-enciphered under key-encryption-key
//     key-encryption-key=<16 digits>
//     fixed-working-key=<16 digits>   the working key of code 55
//     master-check=<6 digits>         first 3 bytes of DES(master key, eight zero bytes)
//     master-check-alt=<6 digits>     optional second check value (accepted with result -3)
// The master key never appears in the file in clear.
//
// UsePinKeyFile registers the reader with the PIN-block unit, which reads the file the first time
// it needs the key material. Reasons for a refusal name the file, the line and the field, never
// a value; the key material itself is never traced.
//
// Thread-safety: UsePinKeyFile at start-up; the loader it registers may run on any thread (the
// PIN-block unit serialises it).
#pragma once

#include <cstddef>

#include "nv_pinblock.h"
#include "nv_result.h"

// The key file of the installation, as a built-in path (resolved against the base directory).
inline constexpr char kPinKeyFilePath[] = "/tarvo/./etc/pinkeys.key";

// Reads and checks a key file. 0 with *out filled, or (with *out zeroed) the codes of
// ReadOwnerOnlyFile / ParseSecretFields (2 missing, 13 not owner-only, 27 too large,
// 74 malformed). why (may be null) receives a one-line reason.
NV_RESULT LoadPinKeyMaterial(const char* path, PinKeyMaterial* out, char* why, size_t whySize);
// Writes the record in the file format. 0, or 34 when the buffer is too small. For installation
// tools and tests.
NV_RESULT FormatPinKeyMaterial(const PinKeyMaterial& material, char* buffer, size_t size);
// Has the PIN-block unit read its key material from this file (null: kPinKeyFilePath resolved
// against the base directory when the material is first needed). The text is copied.
// 0, or 36 for a path of 4096 characters or more (nothing changed).
NV_RESULT UsePinKeyFile(const char* path);

// The PIN-block unit's forwarder to ResolveBasePath.
const char* ResolveBasePathWrap(const char* builtInPath);
