// protected_ini.h - reading scrambled ("protected") configuration files, and the thin ini
// wrappers of the transaction-log library.
//
// Some configuration files of the installation are stored scrambled with the program's own keyed
// chain. Opening one reads the whole file, unscrambles it in memory and keeps the plain ini text
// behind a checked handle (handle_util.h); values are then read from that text with the ini
// parser of the runtime, exactly as NV_InifileGetString reads a file (first match, section and
// key compared without regard to case). Closing wipes and frees the text. No plain copy is ever
// written to the disk, and no file besides the one opened is touched.
//
// Unscrambling (reverse direction of the keyed chain): b = initial; for each byte c at position
// i, the byte becomes ((c - subtrahend) XOR key[i mod 8] XOR b XOR xorByte) modulo 256, and
// b = c. The three bytes and the 8-digit key are installation key material (see the loaders of
// the callers); the writer of such files uses ScrambleProtectedFile.
//
// Thread-safety: a handle belongs to one thread at a time; different handles may be used by
// different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

struct ProtectedFileKey {
    uint8_t initial;     // the chain's first b
    uint8_t subtrahend;  // K1
    uint8_t xorByte;     // K2
    char key[9];         // 8 ASCII digits and a terminator
};

// The largest protected file that is read (a configuration file, never a data file).
inline constexpr size_t kProtectedFileMaxSize = 1 << 20;

void UnscrambleProtectedFile(const ProtectedFileKey& key, void* buffer, size_t length);
// The writer's direction (installation tools and tests).
void ScrambleProtectedFile(const ProtectedFileKey& key, void* buffer, size_t length);

// Opens the scrambled file at path with the key. 1 with *handle set, or 0 with *handle null when
// the file is missing, not a regular file, unreadable, larger than kProtectedFileMaxSize, changes
// size while read, or memory is short (each traced, context "vezudered/protected").
int OpenProtectedIniFile(void** handle, const char* path, const ProtectedFileKey* key);

// The bank module's names and additions. Its older program version unscrambled a protected file
// into a plain temporary file "bt_iniseg_1_..." of the working directory; this one never writes
// the plain text anywhere (the handle holds it in memory, as above), and only removes the plain
// leftovers such a version may have left.
inline constexpr char kStaleTempIniPrefix[] = "bt_iniseg_1_";

// The keyed chain under the bank module's names (in place).
void ConfigUnscramble(void* buffer, size_t length, const ProtectedFileKey* key);
void ConfigScramble(void* buffer, size_t length, const ProtectedFileKey* key);
// Removes the plain leftovers from the working directory ("./"), then OpenProtectedIniFile.
int UnscrambleToTempIni(void** handle, const char* path, const ProtectedFileKey* key);
// UnscrambleToTempIni on directory + "/" + file name: 1 with a handle, 0 with a null handle (also
// for a file name with a directory separator or a joined path that does not fit).
int OpenProtectedConfigFile(const char* directory, const char* fileName, const ProtectedFileKey* key,
                            void** handle);
// Removes every entry of the directory whose name begins with kStaleTempIniPrefix (directories
// excepted). Returns the number removed; failures are traced and skipped.
int RemoveStaleTempIniFiles(const char* directory);
// Reads the plain source (at most kProtectedFileMaxSize bytes), scrambles it with the key and
// writes the destination owner-only through a temporary file in its directory, flushed and then
// renamed over it (the old destination stays whole on any failure). 1 when every step
// succeeded, else 0. The plain bytes are wiped from memory afterwards.
int ScrambleConfigFile(const char* source, const char* destination, const ProtectedFileKey* key);

// With a live handle: the value of section/key in the plain text, cut to size - 1 characters;
// the default when the section or key is missing. Without one (none, freed, foreign): the
// default. The default is cut to size - 1 characters too. Returns the characters delivered.
int HandleIniGetString(const char* section, const char* key, const char* def, char* buffer,
                       size_t size, const void* handle);

// Wipes and frees the plain text and the handle and sets *handle to null; nothing when it is
// already null.
void RemoveTempIniFile(void** handle);

// The transaction-log library's ini readers: NV_InifileGetInt and NV_InifileGetString.
int GetIniInt(const char* section, const char* key, int def, const char* path);
int GetIniString(const char* section, const char* key, const char* def, char* buffer, size_t size,
                 const char* path);
