// key_material.h - the key material of the bank module that lives in owner-only files under etc/
// of the installation (format and checks of secret_file.h):
//   etc/dravonel.key   field64-key-prefix=<14 hexadecimal digits>   the 7 bytes that begin the
//                      key of the field-64 authentication value
//   etc/block8.key     the substitution table of the 8-byte block cipher (block8_table.h)
// Both are required: without either the module does not start (exit code 1).
//
// Thread-safety: read once at start-up, before the threads.
#pragma once

#include <cstddef>

#include "../messages/field_builders.h"
#include "nv_result.h"

inline constexpr char kBankKeyFilePath[] = "/tarvo/./etc/dravonel.key";

// Reads and checks the key file: 0 with prefix (kField64KeyPrefixLength bytes) filled, or (prefix
// zeroed) the codes of LoadSecretFile (2, 13, 27, 74; 74 also for a prefix holding a zero
// byte). why (may be null) gets a one-line reason that never holds the value.
NV_RESULT LoadBankKeyFile(const char* path, char* prefix, char* why, size_t whySize);
// Writes the key file's text for the prefix. 0, or 34 when the buffer is too small.
NV_RESULT FormatBankKeyFile(const char* prefix, char* buffer, size_t size);
// The start-up's check: loads etc/dravonel.key into prefix (kField64KeyPrefixLength bytes and a
// terminator, which the caller zeroed) and installs the table of etc/block8.key; without either
// it writes "Arquivo de chaves <file> invalido: <reason>" to the standard error and ends the
// process with exit code 1.
void RequireBankKeyFiles(char* prefix);
