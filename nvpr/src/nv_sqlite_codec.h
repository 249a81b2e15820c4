// nv_sqlite_codec.h - encrypted SQLite databases: a page codec that enciphers and authenticates
// every database page on its way to the file.
//
// The stock SQLite library has no codec interface, so the codec is a VFS shim ("nvcodec") over
// the platform's default VFS. Connections that may be keyed are opened through it (the vfs
// argument of sqlite3_open_v2, or "vfs=nvcodec" in a URI); a database opened through it without a
// key is plain SQLite, byte for byte. Once a database is keyed (NV_SqliteKeyV2), each page written
// to the database file, its rollback journal or its WAL is stored as:
//
//   bytes 0 .. R-M-e-1     IV area: random bytes (HMAC-DRBG over SHA-512); the first 16 are the
//                          CBC IV; on page 1 bytes 16, 17 and 20 carry the plain header's bytes
//                          16, 17 and 20 (page size and reserved bytes) so the geometry stays
//                          readable
//   bytes R-M-e .. P-M-1   AES-256-CBC of the plain page's bytes 0 .. P-R-1 (padded with one-and-
//                          zeros to a whole block when e > 0)
//   bytes P-M .. P-1       HMAC-SHA-384 under the MAC key over bytes 0 .. P-M-1
//
// with P the page size, R the reserved bytes per page (at least 96; the page's last R bytes are
// not stored and read back as zeros), M = 48 and e the pad length (0..15) that makes P-R+e a
// multiple of 16. Keys: PBKDF2-HMAC-SHA-512 of the pass phrase (salt "ziravozo" and its zero
// byte, 1,000 iterations, 64 bytes), then the cipher key and the MAC key as the first 32 bytes of
// HMAC-SHA-512 under that secret over two fixed labels.
//
// A page whose MAC does not match (wrong pass phrase, damaged or altered file) never reaches
// SQLite with its old content: page 1 comes back as noise that SQLite refuses as "not a database"
// (SQLITE_NOTADB); any other page, and any journal or WAL page, fails its read with
// SQLITE_IOERR_DATA. The codec's error numbers (below, or mbed TLS's negative codes) are traced
// as "encryption error: %d" (context "nvpr/sqlcodec") and kept for NV_SqliteCodecError.
//
// Temporary files (statement journals, temporary tables) are kept in memory on a keyed
// connection ("PRAGMA temp_store = MEMORY"), so that no page goes to disk in the clear.
//
// Thread-safety: the VFS is registered once per process (any thread). A codec belongs to one
// database of one connection and is used under that connection's mutex: key and rekey take it,
// and SQLite holds it around every page read and write.
#pragma once

#include <cstddef>
#include <cstdint>

struct sqlite3;

// Name of the codec VFS.
inline constexpr char kNvCodecVfsName[] = "nvcodec";

// Codec error numbers (besides mbed TLS's negative codes).
enum : int {
    NV_CODEC_ERROR_MAC = 25601,       // MAC mismatch: wrong key or damaged page
    NV_CODEC_ERROR_RESERVE = 25603,   // fewer reserved bytes per page than the codec needs
    NV_CODEC_ERROR_NOMEM = 25604,     // no memory for the page buffer
    NV_CODEC_ERROR_CONTEXT = -24960,  // the codec context could not be allocated
};

inline constexpr int kCodecIvLength = 16;
inline constexpr int kCodecMacLength = 48;
inline constexpr int kCodecRequiredReserve = 96;

// Where the parts of an encrypted page lie for a page size and a reserve.
struct NV_CODEC_GEOMETRY {
    int pageSize;
    int reserve;
    int pad;           // e
    int ivAreaLength;  // R - M - e
    int macOffset;     // P - M
    int cipherLength;  // P - R + e
};
// 0 with the geometry filled; NV_CODEC_ERROR_RESERVE (offsets cleared) when the reserve is below
// kCodecRequiredReserve or leaves no plain bytes; 22 for a page size that SQLite cannot have.
int NV_CodecGeometry(int pageSize, int reserve, NV_CODEC_GEOMETRY* out);

// Registers the codec VFS over the default VFS, once; with makeDefault it also becomes the
// process's default VFS. SQLITE_OK or SQLite's error.
int NV_SqliteCodecRegister(int makeDefault);

// Attaches a codec to database dbName of the connection (the main database when dbName is null
// or names no attached database). A key of positive length derives the key sets, raises the
// database's reserved bytes per page to 96 when fewer are requested and installs the codec; any
// other call removes the codec of that database. The database must have been opened through the
// codec VFS. SQLITE_OK, or SQLITE_ERROR after tracing "encryption error: %d".
int NV_SqliteKeyV2(sqlite3* db, const char* dbName, const void* key, int keyLength);
// The same by database index (0 main, 1 temp, 2.. attached). A negative key length (an attached
// database given no key) leaves the database plain.
int NV_SqliteCodecAttach(sqlite3* db, int dbIndex, const void* key, int keyLength);
// Re-encrypts the whole database under a new key in one transaction; an empty key (null or
// length 0) turns it back into a plain database, a key on a plain database encrypts it. The
// connection must have no transaction or running statement. SQLITE_OK, or the error (the
// database stays readable under its old key).
int NV_SqliteRekeyV2(sqlite3* db, const char* dbName, const void* key, int keyLength);

// The last codec error of the database's codec (0 when none, or when it has no codec).
int NV_SqliteCodecError(sqlite3* db, const char* dbName);
// 1 when the database has a codec with a valid key.
int NV_SqliteCodecIsKeyed(sqlite3* db, const char* dbName);

// Entry points of the usual codec interface, for code written against it. They forward to the
// functions above; stock SQLite itself never calls them.
extern "C" {
// NV_SqliteKeyV2 / NV_SqliteRekeyV2 on the main database.
int sqlite3_key(sqlite3* db, const void* key, int keyLength);
int sqlite3_rekey(sqlite3* db, const void* key, int keyLength);
// The key an attached database gets when ATTACH names none: none (null, length -1), for every
// database; NV_SqliteCodecAttach with length -1 then leaves the attached database plain.
void sqlite3CodecGetKey(sqlite3* db, int dbIndex, void** key, int* keyLength);
// Nothing to activate.
void sqlite3_activate_see(const char* text);
}
