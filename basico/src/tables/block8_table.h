// block8_table.h - the substitution table of the keyed 8-byte block cipher (nv_block8.h), read
// from the installation's owner-only file "etc/block8.key" (format and checks of secret_file.h):
//     substitution-table=<512 hexadecimal digits>    the 256 table bytes in order
// Every party that shares data enciphered with the block cipher must hold the same table.
//
// Thread-safety: call InstallBlock8TableFile at start-up, before the cipher is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_block8.h"
#include "nv_result.h"

// The table file of the installation, as a built-in path (resolved against the base directory).
inline constexpr char kBlock8TablePath[] = "/tarvo/./etc/block8.key";

// Reads and checks a table file: 0 with the table filled, or (table zeroed) the codes of
// ReadOwnerOnlyFile / ParseSecretFields (2, 13, 27, 74). why (may be null) gets a one-line reason.
NV_RESULT LoadBlock8Table(const char* path, uint8_t table[kBlock8TableSize], char* why, size_t whySize);
// Loads the file (null: kBlock8TablePath resolved against the base directory) and installs its
// table for the cipher; on failure the cipher keeps what it had and the reason is traced.
NV_RESULT InstallBlock8TableFile(const char* path, char* why, size_t whySize);
// Writes the table in the file format. 0, or 34 when the buffer is too small.
NV_RESULT FormatBlock8Table(const uint8_t table[kBlock8TableSize], char* buffer, size_t size);
