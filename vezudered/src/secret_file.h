// secret_file.h - reading the installation's owner-only key files under etc/.
//
// Key material the module needs (scrambler constants, the payload-cipher key material and its
// variable name, the protected-file keys) is never compiled in: each kind lives in a small text
// file of the installation tree that only the user running the module may read. This unit holds
// the checks every such file must pass and the one format they share, so that every loader
// refuses the same things the same way.
//
// Checks (ReadOwnerOnlyFile): a regular file, owned by the effective user, no permission bits for
// group or others (0600 or 0400), no larger than the caller's limit (at most kSecretFileMaxSize).
//
// Format (ParseSecretFields), text, Latin-1/ASCII:
//   - one "name=value" per line, no blanks around '=' (a trailing CR is tolerated);
//   - empty lines and lines starting with '#' are ignored;
//   - every name of the caller's table appears at most once, the required ones exactly once;
//     any other name is refused;
//   - a value is, by the field's kind: hexadecimal digits (two per byte), decimal digits, or a
//     variable name (A-Z, 0-9, '_', not starting with a digit), always of the field's exact size.
// Reasons for a refusal name the file, the line and the field, never a value.
//
// Thread-safety: reentrant; every call works on its own arguments. The text read is wiped from
// the stack before LoadSecretFile returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nv_memory.h"
#include "nv_result.h"

inline constexpr size_t kSecretFileMaxSize = 4096;

enum class SecretFieldKind {
    Hex,     // size bytes written as 2 * size hexadecimal digits; dst holds size bytes
    Digits,  // exactly size decimal digits; dst holds size characters and a terminator
    Name,    // exactly size characters of A-Z, 0-9, '_', not starting with a digit; dst as Digits
};

struct SecretField {
    const char* name;
    SecretFieldKind kind;
    size_t size;
    bool required;
    void* dst;
};

// Reads the whole file into buffer (which must hold limit + 1 bytes) after the checks above.
// Returns 0 with *length set, or:
//   2 (NV_ENOENT) no such file; other open/read failures as their errno translation (traced at
//                 level 30 under traceContext);
//   13 (NV_EACCES) not a regular file, not owned by the effective user, or open to group/others;
//   27 (NV_EFBIG) larger than limit;
//   22 (NV_EINVAL) no path, no buffer, or a limit above kSecretFileMaxSize.
// When why is given, a one-line reason (with the path) is written into it.
NV_RESULT ReadOwnerOnlyFile(const char* path, char* buffer, size_t limit, size_t* length,
                            const char* traceContext, char* why, size_t whySize);

// Parses the text into the fields' destinations. seen (count entries, may be null) tells which
// names were given. Returns 0, or 74 (NV_EBADMSG) with the reason in why. On failure the
// destinations may hold part of the values: the caller wipes them.
NV_RESULT ParseSecretFields(const char* path, const char* text, size_t length,
                            const SecretField* fields, size_t count, bool* seen, char* why,
                            size_t whySize);

// ReadOwnerOnlyFile (limit kSecretFileMaxSize) then ParseSecretFields; the text is wiped
// afterwards. Returns the first failure.
NV_RESULT LoadSecretFile(const char* path, const SecretField* fields, size_t count, bool* seen,
                         const char* traceContext, char* why, size_t whySize);

// Writes "name=value\n" for one field into buffer at *used (hexadecimal values in lower case).
// Returns 0, or 34 (NV_ERANGE) when it does not fit (buffer and *used unchanged). For
// installation tools and tests that write key files.
NV_RESULT FormatSecretField(const SecretField& field, char* buffer, size_t size, size_t* used);

// Writes every field, in order, from the start of buffer. Returns 0, or 34 (NV_ERANGE) when they
// do not fit; then the buffer is wiped and left empty.
NV_RESULT FormatSecretFields(const SecretField* fields, size_t count, char* buffer, size_t size);

// A key file read into a struct: bind(value, fields) points the N fields into *value. The load
// zeroes *out first and wipes it again when any step fails; the format works on a copy that it
// wipes afterwards.
template <typename T, size_t N>
NV_RESULT LoadSecretStruct(const char* path, T* out, void (*bind)(T*, SecretField (&)[N]),
                           const char* traceContext, char* why, size_t whySize)
{
    std::memset(out, 0, sizeof *out);
    SecretField fields[N];
    bind(out, fields);
    const NV_RESULT rc = LoadSecretFile(path, fields, N, nullptr, traceContext, why, whySize);
    if (rc != NV_SUCCESS) NV_MemWipe(out, sizeof *out);
    return rc;
}

template <typename T, size_t N>
NV_RESULT FormatSecretStruct(const T& value, void (*bind)(T*, SecretField (&)[N]), char* buffer, size_t size)
{
    T copy = value;
    SecretField fields[N];
    bind(&copy, fields);
    const NV_RESULT rc = FormatSecretFields(fields, N, buffer, size);
    NV_MemWipe(&copy, sizeof copy);
    return rc;
}
