// nv_sqlite_codec.cpp - the page codec as a VFS shim over the default SQLite VFS (see the header
// for the page format and the rules).
//
// Every file SQLite opens through the shim is the real file of the default VFS with a small
// header in front. Database files carry a slot that holds their codec (none until keyed); the
// rollback journal and the WAL of a database find that slot when they are opened (through
// sqlite3_filename_database) and hold a reference to it, so they always use the codec that the
// database has at that moment. Other files (temporary files, super-journals) pass through.
//
// Which bytes are pages:
//   database  page n at (n - 1) * P, P bytes; SQLite reads and writes whole pages, except the
//             header reads of page 1, which are served from the decrypted page;
//   journal   each record is a 4-byte page number, the page and a 4-byte checksum after a header
//             of whole sectors, so page data is a P-byte transfer at an offset of 4 modulo 8
//             (headers start at multiples of the sector size);
//   WAL       a 32-byte header, then frames of a 24-byte header and the page.
// Database and WAL pages are written with key set A and read with key set B; journal pages are
// written and read with set B (the old key during a rekey).
#include "nv_sqlite_codec.h"

#include <sqlite3.h>

#include <mbedtls/entropy.h>
#include <mbedtls/hmac_drbg.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "nv_crypto.h"
#include "nv_memory.h"
#include "nv_trace.h"

namespace {

const char kTraceContext[] = "nvpr/sqlcodec";

// Key derivation constants. The salt is the file format's; the labels and the personalisation
// text only have to stay the same for files to remain readable.
const uint8_t kKdfSalt[9] = {'z', 'i', 'r', 'a', 'v', 'o', 'z', 'o', 0};
const int kKdfIterations = 1000;
const uint8_t kCipherKeyLabel[7] = {'c', 'i', 'f', 'r', 'a', 's', 0};
const uint8_t kMacKeyLabel[9] = {'a', 'u', 't', 'e', 'n', 't', 'i', 'c', 0};
const uint8_t kDrbgPersonalisation[12] = {'n', 'v', 'p', 'r', '-', 'p', 'g', 'c', 'o', 'd', 'e', 'c'};

const int kWalHeaderSize = 32;
const int kWalFrameHeaderSize = 24;

struct KeySet {
    uint8_t cipherKey[32];
    uint8_t macKey[32];
    uint8_t valid;
};

struct Codec {
    mbedtls_hmac_drbg_context drbg;
    mbedtls_entropy_context entropy;
    int sticky;        // 0 = usable
    int lastError;     // last error reported (kept for NV_SqliteCodecError)
    int wantReserve;   // reserve used until the file tells its own
    NV_CODEC_GEOMETRY geo;  // pageSize 0 until known
    KeySet a;          // writes to the database file and the WAL
    KeySet b;          // reads, and the journal
    int rekeying;      // a rekey's rewrite is running
    uint8_t* out;      // encrypted page handed to the file
    uint8_t* work;     // one page for partial reads and decryption
    size_t bufferSize;
};

struct CodecFile;

// The codec of one open database file, shared with its journal and WAL.
struct CodecSlot {
    int refs;
    Codec* codec;
    const char* dbName;  // the name SQLite opened the database with (identity for the journal)
    CodecFile* main;     // null once the database file is closed
    CodecSlot* next;
};

enum FileKind { kOther = 0, kDatabase, kJournal, kWal };

struct alignas(8) CodecFile {
    sqlite3_file base;
    int kind;
    CodecSlot* slot;
    uint32_t lastPgno;         // page number of the last record or frame header written
    sqlite3_int64 lastPgnoEnd; // offset just behind that header
    sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

std::mutex g_slotsLock;  // guards the slot list and the reference counts
CodecSlot* g_slots = nullptr;
sqlite3_vfs g_vfs;
sqlite3_vfs* g_root = nullptr;

sqlite3_vfs* Root() { return g_root; }

void TraceCodecError(int error, int line)
{
    char text[48];
    std::snprintf(text, sizeof text, "encryption error: %d", error);
    NV_TRACE_CONTEXT where;
    NV_TraceContextInit(&where, kTraceContext, "", __FILE__, line);
    where.part.next = reinterpret_cast<NV_TRACE_PART*>(NV_TraceContextTop());
    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, &where.part, kTraceContext, text, __FILE__, line, 30};
    NV_TraceDispatch(&msg);
}

int Report(Codec* c, int error, int line)
{
    if (c) c->lastError = error;
    TraceCodecError(error, line);
    return error;
}

uint32_t Be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Page size as SQLite stores it in header bytes 16-17 (1 means 65536); 0 when not a valid one.
int HeaderPageSize(const uint8_t* header)
{
    int v = (header[16] << 8) | header[17];
    if (v == 1) v = 65536;
    if (v < 512 || v > 65536 || (v & (v - 1)) != 0) return 0;
    return v;
}

// ----- keys and cryptography -----------------------------------------------------------------

int DeriveKeys(const void* pass, size_t length, KeySet* out)
{
    std::memset(out, 0, sizeof *out);
    const mbedtls_md_info_t* sha512 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    uint8_t secret[64];
    uint8_t h[64];
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    int rc = mbedtls_md_setup(&md, sha512, 1);
    if (rc == 0) {
        rc = mbedtls_pkcs5_pbkdf2_hmac(&md, static_cast<const unsigned char*>(pass), length, kKdfSalt,
                                       sizeof kKdfSalt, kKdfIterations, sizeof secret, secret);
    }
    mbedtls_md_free(&md);
    if (rc == 0) rc = mbedtls_md_hmac(sha512, secret, sizeof secret, kCipherKeyLabel, sizeof kCipherKeyLabel, h);
    if (rc == 0) std::memcpy(out->cipherKey, h, 32);
    if (rc == 0) rc = mbedtls_md_hmac(sha512, secret, sizeof secret, kMacKeyLabel, sizeof kMacKeyLabel, h);
    if (rc == 0) std::memcpy(out->macKey, h, 32);
    NV_MemWipe(secret, sizeof secret);
    NV_MemWipe(h, sizeof h);
    if (rc == 0) {
        out->valid = 1;
    } else {
        NV_MemWipe(out, sizeof *out);
    }
    return rc;
}

int PageMac(const KeySet& k, const uint8_t* page, const NV_CODEC_GEOMETRY& g, uint8_t mac[kCodecMacLength])
{
    return mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA384), k.macKey, sizeof k.macKey, page,
                           static_cast<size_t>(g.macOffset), mac);
}

// OR of the differences of the stored MAC and the computed one, without stopping early.
uint8_t MacDifference(const uint8_t* stored, const uint8_t* computed)
{
    uint8_t diff = 0;
    for (int i = 0; i < kCodecMacLength; ++i) diff |= static_cast<uint8_t>(stored[i] ^ computed[i]);
    return diff;
}

int SetGeometry(Codec* c, int pageSize, int reserve)
{
    if (c->geo.pageSize == pageSize && c->geo.reserve == reserve && c->sticky == 0) return 0;
    if (c->bufferSize < static_cast<size_t>(pageSize)) {
        uint8_t* out = static_cast<uint8_t*>(NV_MemMallocZero(static_cast<size_t>(pageSize)));
        uint8_t* work = static_cast<uint8_t*>(NV_MemMallocZero(static_cast<size_t>(pageSize)));
        if (!out || !work) {
            NV_MemFree(out);
            NV_MemFree(work);
            c->sticky = NV_CODEC_ERROR_NOMEM;
            return Report(c, c->sticky, __LINE__);
        }
        NV_MemFree(c->out);
        NV_MemFree(c->work);
        c->out = out;
        c->work = work;
        c->bufferSize = static_cast<size_t>(pageSize);
    }
    int rc = NV_CodecGeometry(pageSize, reserve, &c->geo);
    if (rc != 0) {
        c->geo.pageSize = pageSize;
        c->geo.reserve = reserve;
        c->sticky = NV_CODEC_ERROR_RESERVE;
        return Report(c, c->sticky, __LINE__);
    }
    c->sticky = 0;
    return 0;
}

// Encrypts the plain page (geometry known) for page number pgno with key set k into c->out.
int EncryptPage(Codec* c, const KeySet& k, const uint8_t* plain, uint32_t pgno)
{
    if (c->sticky) return c->sticky;
    const NV_CODEC_GEOMETRY& g = c->geo;
    uint8_t* out = c->out;
    uint8_t number[4] = {uint8_t(pgno >> 24), uint8_t(pgno >> 16), uint8_t(pgno >> 8), uint8_t(pgno)};
    uint8_t h[64];
    int rc = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA512), k.cipherKey, sizeof k.cipherKey, number,
                             sizeof number, h);
    if (rc == 0) {
        rc = mbedtls_hmac_drbg_random_with_add(&c->drbg, out, static_cast<size_t>(g.ivAreaLength), h, 8);
    }
    NV_MemWipe(h, sizeof h);
    if (rc != 0) return rc;
    if (pgno == 1) {
        out[16] = plain[16];
        out[17] = plain[17];
        out[20] = plain[20];
    }
    int plainLength = g.pageSize - g.reserve;
    const uint8_t* source = plain;
    if (g.pad) {
        std::memcpy(c->work, plain, static_cast<size_t>(plainLength));
        c->work[plainLength] = 0x80;
        std::memset(c->work + plainLength + 1, 0, static_cast<size_t>(g.pad - 1));
        source = c->work;
    }
    rc = NV_AesCrypt(0, NV_AES_MODE_CBC, source, static_cast<size_t>(g.cipherLength), k.cipherKey, 32, out,
                     out + g.ivAreaLength);
    if (g.pad) NV_MemWipe(c->work, static_cast<size_t>(g.cipherLength));
    if (rc != 0) return NV_CODEC_ERROR_CONTEXT;
    return PageMac(k, out, g, out + g.macOffset);
}

// Decrypts one stored page in place with key set k (its MAC already checked or not).
int DecryptWith(Codec* c, const KeySet& k, uint8_t* page)
{
    const NV_CODEC_GEOMETRY& g = c->geo;
    uint8_t iv[kCodecIvLength];
    std::memcpy(iv, page, sizeof iv);
    int rc = NV_AesCrypt(1, NV_AES_MODE_CBC, page + g.ivAreaLength, static_cast<size_t>(g.cipherLength), k.cipherKey,
                         32, iv, c->work);
    if (rc != 0) return NV_CODEC_ERROR_CONTEXT;
    std::memcpy(page, c->work, static_cast<size_t>(g.pageSize - g.reserve));
    std::memset(page + g.pageSize - g.reserve, 0, static_cast<size_t>(g.reserve));
    NV_MemWipe(c->work, static_cast<size_t>(g.cipherLength));
    return 0;
}

enum class Decrypted { Plain, Done, Mismatch, Error };

// Decrypts a stored page in place with key set B. A page whose MAC does not match is turned into
// noise: every differing MAC bit is flipped in its first 48 bytes before it is deciphered, so it
// never decrypts to its old content.
Decrypted DecryptPage(Codec* c, uint8_t* page, int* error)
{
    *error = 0;
    if (c->sticky) {
        *error = c->sticky;
        return Decrypted::Error;
    }
    const NV_CODEC_GEOMETRY& g = c->geo;
    uint8_t mac[kCodecMacLength];
    if (!c->b.valid) return Decrypted::Plain;
    int rc = PageMac(c->b, page, g, mac);
    if (rc != 0) {
        *error = rc;
        return Decrypted::Error;
    }
    uint8_t diff = MacDifference(page + g.macOffset, mac);
    if (diff != 0) {
        for (int i = 0; i < kCodecMacLength; ++i) page[i] ^= static_cast<uint8_t>(page[g.macOffset + i] ^ mac[i]);
    }
    rc = DecryptWith(c, c->b, page);
    if (rc != 0) {
        *error = rc;
        return Decrypted::Error;
    }
    if (diff != 0) {
        *error = NV_CODEC_ERROR_MAC;
        return Decrypted::Mismatch;
    }
    return Decrypted::Done;
}

bool NeedsCodecOnRead(const Codec* c) { return c && c->b.valid; }

void FreeCodec(Codec* c)
{
    if (!c) return;
    mbedtls_hmac_drbg_free(&c->drbg);
    mbedtls_entropy_free(&c->entropy);
    NV_MemFree(c->out);
    NV_MemFree(c->work);
    NV_MemFree(c);  // wiped on release (keys included)
}

Codec* NewCodec(int* error)
{
    Codec* c = static_cast<Codec*>(NV_MemMallocZero(sizeof(Codec)));
    if (!c) {
        *error = NV_CODEC_ERROR_CONTEXT;
        return nullptr;
    }
    mbedtls_entropy_init(&c->entropy);
    mbedtls_hmac_drbg_init(&c->drbg);
    const mbedtls_md_info_t* sha512 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    int rc = mbedtls_hmac_drbg_seed(&c->drbg, sha512, mbedtls_entropy_func, &c->entropy, kDrbgPersonalisation,
                                    sizeof kDrbgPersonalisation);
    if (rc != 0) rc = mbedtls_hmac_drbg_seed_buf(&c->drbg, sha512, kDrbgPersonalisation, sizeof kDrbgPersonalisation);
    if (rc != 0) {
        FreeCodec(c);
        *error = rc;
        return nullptr;
    }
    c->wantReserve = kCodecRequiredReserve;
    *error = 0;
    return c;
}

// ----- slots -----------------------------------------------------------------------------------

void ReleaseSlot(CodecSlot* s)
{
    Codec* drop = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_slotsLock);
        if (--s->refs > 0) return;
        for (CodecSlot** p = &g_slots; *p; p = &(*p)->next) {
            if (*p == s) {
                *p = s->next;
                break;
            }
        }
        drop = s->codec;
    }
    FreeCodec(drop);
    NV_MemFree(s);
}

CodecSlot* FindSlotFor(const char* fileName)
{
    const char* dbName = sqlite3_filename_database(fileName);
    std::lock_guard<std::mutex> hold(g_slotsLock);
    CodecSlot* byName = nullptr;
    for (CodecSlot* s = g_slots; s; s = s->next) {
        if (!s->main) continue;
        if (s->dbName == dbName) {
            ++s->refs;
            return s;
        }
        if (!byName && dbName && std::strcmp(s->dbName, dbName) == 0) byName = s;
    }
    if (byName) ++byName->refs;
    return byName;
}

Codec* CodecOf(CodecFile* f) { return f->slot ? f->slot->codec : nullptr; }

// ----- geometry of a database file -------------------------------------------------------------

int WalPageSize(const uint8_t* header)
{
    uint32_t v = Be32(header + 8);
    if (v < 512 || v > 65536 || (v & (v - 1)) != 0) return 0;
    return static_cast<int>(v);
}

// Makes sure the codec knows the page size and reserve of its database: from the stored page 1
// header (its bytes 16, 17 and 20 are readable in plain and encrypted files alike), or, while the
// database file is still empty, from the header of its WAL (page size; the reserve is the one
// asked for).
int EnsureGeometry(CodecSlot* slot, Codec* c, CodecFile* wal = nullptr)
{
    if (c->geo.pageSize) return c->sticky;
    if (slot->main) {
        sqlite3_file* real = slot->main->Real();
        uint8_t header[24];
        if (real->pMethods->xRead(real, header, sizeof header, 0) == SQLITE_OK) {
            int pageSize = HeaderPageSize(header);
            if (pageSize) return SetGeometry(c, pageSize, c->b.valid ? header[20] : c->wantReserve);
        }
    }
    if (wal) {
        sqlite3_file* real = wal->Real();
        uint8_t header[kWalHeaderSize];
        if (real->pMethods->xRead(real, header, sizeof header, 0) == SQLITE_OK) {
            int pageSize = WalPageSize(header);
            if (pageSize) return SetGeometry(c, pageSize, c->wantReserve);
        }
    }
    return 0;  // nothing written yet: the first write tells
}

// ----- the I/O methods -------------------------------------------------------------------------

// Reads [offset, offset + amount) of a file whose pages lie at base + k * stride, pageSize bytes
// each, decrypting every page it touches. pgnoBase + k is the page number (0 for the WAL).
int ReadPages(CodecFile* f, Codec* c, uint8_t* buf, int amount, sqlite3_int64 offset, sqlite3_int64 base,
              sqlite3_int64 stride, bool isDatabase)
{
    sqlite3_file* real = f->Real();
    const int P = c->geo.pageSize;
    int rc = real->pMethods->xRead(real, buf, amount, offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    bool shortRead = rc == SQLITE_IOERR_SHORT_READ;
    sqlite3_int64 end = offset + amount;
    sqlite3_int64 first = offset > base ? (offset - base) / stride : 0;
    for (sqlite3_int64 k = first;; ++k) {
        sqlite3_int64 pageStart = base + k * stride;
        sqlite3_int64 pageEnd = pageStart + P;
        if (pageStart >= end) break;
        if (pageEnd <= offset) continue;
        bool whole = pageStart >= offset && pageEnd <= end;
        uint8_t* page = whole ? buf + (pageStart - offset) : c->work;
        uint8_t* scratch = nullptr;
        if (!whole) {
            // The work buffer serves the decryption itself; the page goes to a buffer of its own.
            scratch = static_cast<uint8_t*>(NV_MemMalloc(static_cast<size_t>(P)));
            if (!scratch) return SQLITE_IOERR_NOMEM;
            page = scratch;
            int prc = real->pMethods->xRead(real, page, P, pageStart);
            if (prc != SQLITE_OK && prc != SQLITE_IOERR_SHORT_READ) {
                NV_MemFree(scratch);
                return prc;
            }
        }
        int result = SQLITE_OK;
        bool allZero = true;
        for (int i = 0; i < P && allZero; ++i) allZero = page[i] == 0;
        if (!(allZero && (shortRead || !whole))) {
            int error = 0;
            Decrypted d = DecryptPage(c, page, &error);
            if (d == Decrypted::Error) {
                Report(c, error, __LINE__);
                result = SQLITE_IOERR_DATA;
            } else if (d == Decrypted::Mismatch) {
                Report(c, error, __LINE__);
                bool pageOne = isDatabase && k == 0;
                if (pageOne) {
                    std::memset(page, 0, kCodecIvLength);  // never "SQLite format 3": SQLITE_NOTADB
                } else {
                    result = SQLITE_IOERR_DATA;
                }
            }
        }
        if (!whole) {
            sqlite3_int64 from = offset > pageStart ? offset : pageStart;
            sqlite3_int64 to = end < pageEnd ? end : pageEnd;
            std::memcpy(buf + (from - offset), page + (from - pageStart), static_cast<size_t>(to - from));
            NV_MemFree(scratch);
        }
        if (result != SQLITE_OK) return result;
    }
    return shortRead ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int WriteEncrypted(CodecFile* f, Codec* c, const KeySet& k, const void* buf, int amount, sqlite3_int64 offset,
                   uint32_t pgno)
{
    int rc = EncryptPage(c, k, static_cast<const uint8_t*>(buf), pgno);
    if (rc != 0) {
        Report(c, rc, __LINE__);
        return SQLITE_IOERR_WRITE;  // nothing reaches the file in the page's place
    }
    sqlite3_file* real = f->Real();
    return real->pMethods->xWrite(real, c->out, amount, offset);
}

int DatabaseWrite(CodecFile* f, Codec* c, const void* buf, int amount, sqlite3_int64 offset)
{
    sqlite3_file* real = f->Real();
    const uint8_t* plain = static_cast<const uint8_t*>(buf);
    if (!c->a.valid) return real->pMethods->xWrite(real, buf, amount, offset);
    if (offset == 0 && amount >= 24) {
        int pageSize = HeaderPageSize(plain);
        if (pageSize != amount) {
            Report(c, NV_CODEC_ERROR_RESERVE, __LINE__);
            return SQLITE_IOERR_WRITE;
        }
        if (SetGeometry(c, pageSize, plain[20]) != 0) return SQLITE_IOERR_WRITE;
    } else if (!c->geo.pageSize) {
        EnsureGeometry(f->slot, c);
        if (!c->geo.pageSize && SetGeometry(c, amount, c->wantReserve) != 0) return SQLITE_IOERR_WRITE;
    }
    if (c->sticky) {
        Report(c, c->sticky, __LINE__);
        return SQLITE_IOERR_WRITE;
    }
    if (amount != c->geo.pageSize || offset % amount != 0) {
        Report(c, NV_CODEC_ERROR_RESERVE, __LINE__);
        return SQLITE_IOERR_WRITE;  // only whole pages can be enciphered
    }
    uint32_t pgno = static_cast<uint32_t>(offset / amount) + 1;
    return WriteEncrypted(f, c, c->a, buf, amount, offset, pgno);
}

int CodecRead(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset)
{
    CodecFile* f = reinterpret_cast<CodecFile*>(file);
    sqlite3_file* real = f->Real();
    Codec* c = CodecOf(f);
    if (f->kind == kOther || !NeedsCodecOnRead(c)) return real->pMethods->xRead(real, buf, amount, offset);
    int rc = EnsureGeometry(f->slot, c, f->kind == kWal ? f : nullptr);
    if (rc != 0) {
        Report(c, rc, __LINE__);
        return SQLITE_IOERR_DATA;
    }
    const sqlite3_int64 P = c->geo.pageSize;
    if (!P) return real->pMethods->xRead(real, buf, amount, offset);  // empty database
    uint8_t* bytes = static_cast<uint8_t*>(buf);
    switch (f->kind) {
    case kDatabase:
        return ReadPages(f, c, bytes, amount, offset, 0, P, true);
    case kWal:
        return ReadPages(f, c, bytes, amount, offset, kWalHeaderSize + kWalFrameHeaderSize,
                         P + kWalFrameHeaderSize, false);
    case kJournal:
        if (amount == P && offset % 8 == 4) {
            // Only a rollback reads pages back from the journal. During a rekey that means the
            // rewrite failed: the pages go back to the database under the old key.
            if (c->rekeying) c->a = c->b;
            return ReadPages(f, c, bytes, amount, offset, offset, P, false);
        }
        return real->pMethods->xRead(real, buf, amount, offset);
    default:
        return real->pMethods->xRead(real, buf, amount, offset);
    }
}

int CodecWrite(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset)
{
    CodecFile* f = reinterpret_cast<CodecFile*>(file);
    sqlite3_file* real = f->Real();
    Codec* c = CodecOf(f);
    if (f->kind == kOther || !c) return real->pMethods->xWrite(real, buf, amount, offset);
    const uint8_t* bytes = static_cast<const uint8_t*>(buf);
    if (f->kind == kDatabase) return DatabaseWrite(f, c, buf, amount, offset);
    // Journal and WAL: remember the page number of the record or frame header being written.
    bool pageData = false;
    if (f->kind == kJournal) {
        if (amount == 4) {
            f->lastPgno = Be32(bytes);
            f->lastPgnoEnd = offset + 4;
        }
    } else if (amount == kWalFrameHeaderSize && offset >= kWalHeaderSize) {
        f->lastPgno = Be32(bytes);
        f->lastPgnoEnd = offset + amount;
    }
    const KeySet& k = f->kind == kJournal ? c->b : c->a;
    if (!k.valid) return real->pMethods->xWrite(real, buf, amount, offset);
    EnsureGeometry(f->slot, c);
    if (!c->geo.pageSize && f->kind == kWal && offset == 0 && amount >= kWalHeaderSize && WalPageSize(bytes)) {
        SetGeometry(c, WalPageSize(bytes), c->wantReserve);  // a new database written to its WAL first
    }
    if (c->sticky) {
        Report(c, c->sticky, __LINE__);
        return SQLITE_IOERR_WRITE;
    }
    const sqlite3_int64 P = c->geo.pageSize;
    if (!P) {
        if (f->kind == kJournal) return real->pMethods->xWrite(real, buf, amount, offset);  // empty database: no pages
        Report(c, NV_CODEC_ERROR_RESERVE, __LINE__);
        return SQLITE_IOERR_WRITE;
    }
    if (f->kind == kJournal) {
        pageData = amount == P && offset % 8 == 4;
    } else {
        // WAL: refuse a write that covers part of a page; a whole page is enciphered.
        const sqlite3_int64 stride = P + kWalFrameHeaderSize;
        const sqlite3_int64 base = kWalHeaderSize + kWalFrameHeaderSize;
        sqlite3_int64 end = offset + amount;
        for (sqlite3_int64 k2 = offset > base ? (offset - base) / stride : 0;; ++k2) {
            sqlite3_int64 ps = base + k2 * stride;
            if (ps >= end) break;
            if (ps + P <= offset) continue;
            if (ps == offset && amount == P) {
                pageData = true;
                break;
            }
            Report(c, NV_CODEC_ERROR_RESERVE, __LINE__);
            return SQLITE_IOERR_WRITE;
        }
    }
    if (!pageData) return real->pMethods->xWrite(real, buf, amount, offset);
    uint32_t pgno = f->lastPgnoEnd == offset ? f->lastPgno : 0;
    return WriteEncrypted(f, c, k, buf, amount, offset, pgno);
}

int CodecClose(sqlite3_file* file)
{
    CodecFile* f = reinterpret_cast<CodecFile*>(file);
    sqlite3_file* real = f->Real();
    int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
    if (f->slot) {
        if (f->kind == kDatabase) {
            std::lock_guard<std::mutex> hold(g_slotsLock);
            f->slot->main = nullptr;
        }
        ReleaseSlot(f->slot);
        f->slot = nullptr;
    }
    return rc;
}

#define NV_REAL(file) (reinterpret_cast<CodecFile*>(file)->Real())

int CodecTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    sqlite3_file* r = NV_REAL(file);
    return r->pMethods->xTruncate(r, size);
}
int CodecSync(sqlite3_file* file, int flags)
{
    sqlite3_file* r = NV_REAL(file);
    return r->pMethods->xSync(r, flags);
}
int CodecFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    sqlite3_file* r = NV_REAL(file);
    return r->pMethods->xFileSize(r, size);
}
int CodecLock(sqlite3_file* file, int level)
{
    sqlite3_file* r = NV_REAL(file);
    return r->pMethods->xLock(r, level);
}
int CodecUnlock(sqlite3_file* file, int level)
{
    sqlite3_file* r = NV_REAL(file);
    return r->pMethods->xUnlock(r, level);
}
int CodecCheckReservedLock(sqlite3_file* file, int* out)
{
    sqlite3_file* r = NV_REAL(file);
    return r->pMethods->xCheckReservedLock(r, out);
}
int CodecFileControl(sqlite3_file* file, int op, void* arg)
{
    sqlite3_file* r = NV_REAL(file);
    return r->pMethods->xFileControl(r, op, arg);
}
int CodecSectorSize(sqlite3_file* file)
{
    sqlite3_file* r = NV_REAL(file);
    return r->pMethods->xSectorSize(r);
}
int CodecDeviceCharacteristics(sqlite3_file* file)
{
    sqlite3_file* r = NV_REAL(file);
    return r->pMethods->xDeviceCharacteristics(r);
}
int CodecShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out)
{
    sqlite3_file* r = NV_REAL(file);
    if (r->pMethods->iVersion < 2 || !r->pMethods->xShmMap) return SQLITE_IOERR_SHMMAP;
    return r->pMethods->xShmMap(r, region, size, extend, out);
}
int CodecShmLock(sqlite3_file* file, int offset, int n, int flags)
{
    sqlite3_file* r = NV_REAL(file);
    if (r->pMethods->iVersion < 2 || !r->pMethods->xShmLock) return SQLITE_IOERR_SHMLOCK;
    return r->pMethods->xShmLock(r, offset, n, flags);
}
void CodecShmBarrier(sqlite3_file* file)
{
    sqlite3_file* r = NV_REAL(file);
    if (r->pMethods->iVersion >= 2 && r->pMethods->xShmBarrier) r->pMethods->xShmBarrier(r);
}
int CodecShmUnmap(sqlite3_file* file, int deleteFlag)
{
    sqlite3_file* r = NV_REAL(file);
    if (r->pMethods->iVersion < 2 || !r->pMethods->xShmUnmap) return SQLITE_OK;
    return r->pMethods->xShmUnmap(r, deleteFlag);
}
// Memory-mapped pages would bypass the codec: a keyed database is always read through xRead.
int CodecFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out)
{
    CodecFile* f = reinterpret_cast<CodecFile*>(file);
    sqlite3_file* r = f->Real();
    if (CodecOf(f) || r->pMethods->iVersion < 3 || !r->pMethods->xFetch) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return r->pMethods->xFetch(r, offset, amount, out);
}
int CodecUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page)
{
    sqlite3_file* r = NV_REAL(file);
    if (r->pMethods->iVersion < 3 || !r->pMethods->xUnfetch) return SQLITE_OK;
    return r->pMethods->xUnfetch(r, offset, page);
}

const sqlite3_io_methods kCodecIoMethods = {
    3,
    CodecClose,
    CodecRead,
    CodecWrite,
    CodecTruncate,
    CodecSync,
    CodecFileSize,
    CodecLock,
    CodecUnlock,
    CodecCheckReservedLock,
    CodecFileControl,
    CodecSectorSize,
    CodecDeviceCharacteristics,
    CodecShmMap,
    CodecShmLock,
    CodecShmBarrier,
    CodecShmUnmap,
    CodecFetch,
    CodecUnfetch,
};

// ----- the VFS ---------------------------------------------------------------------------------

int VfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    CodecFile* f = reinterpret_cast<CodecFile*>(file);
    std::memset(f, 0, sizeof *f);
    sqlite3_file* real = f->Real();
    int rc = Root()->xOpen(Root(), name, real, flags, outFlags);
    if (rc != SQLITE_OK) {
        f->base.pMethods = nullptr;
        return rc;
    }
    if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
        CodecSlot* s = static_cast<CodecSlot*>(NV_MemMallocZero(sizeof(CodecSlot)));
        if (!s) {
            real->pMethods->xClose(real);
            f->base.pMethods = nullptr;
            return SQLITE_NOMEM;
        }
        s->refs = 1;
        s->dbName = name;
        s->main = f;
        {
            std::lock_guard<std::mutex> hold(g_slotsLock);
            s->next = g_slots;
            g_slots = s;
        }
        f->kind = kDatabase;
        f->slot = s;
    } else if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) && name) {
        f->kind = (flags & SQLITE_OPEN_WAL) ? kWal : kJournal;
        f->slot = FindSlotFor(name);
    }
    f->base.pMethods = &kCodecIoMethods;
    return SQLITE_OK;
}

int VfsDelete(sqlite3_vfs*, const char* name, int syncDir) { return Root()->xDelete(Root(), name, syncDir); }
int VfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return Root()->xAccess(Root(), name, flags, out); }
int VfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return Root()->xFullPathname(Root(), name, size, out);
}
void* VfsDlOpen(sqlite3_vfs*, const char* name) { return Root()->xDlOpen(Root(), name); }
void VfsDlError(sqlite3_vfs*, int size, char* out) { Root()->xDlError(Root(), size, out); }
void (*VfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void)
{
    return Root()->xDlSym(Root(), handle, symbol);
}
void VfsDlClose(sqlite3_vfs*, void* handle) { Root()->xDlClose(Root(), handle); }
int VfsRandomness(sqlite3_vfs*, int size, char* out) { return Root()->xRandomness(Root(), size, out); }
int VfsSleep(sqlite3_vfs*, int micros) { return Root()->xSleep(Root(), micros); }
int VfsCurrentTime(sqlite3_vfs*, double* out) { return Root()->xCurrentTime(Root(), out); }
int VfsGetLastError(sqlite3_vfs*, int size, char* out)
{
    return Root()->xGetLastError ? Root()->xGetLastError(Root(), size, out) : 0;
}
int VfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out)
{
    if (Root()->iVersion >= 2 && Root()->xCurrentTimeInt64) return Root()->xCurrentTimeInt64(Root(), out);
    double now = 0;
    int rc = Root()->xCurrentTime(Root(), &now);
    *out = static_cast<sqlite3_int64>(now * 86400000.0);
    return rc;
}

std::once_flag g_registerOnce;
int g_registerResult = SQLITE_ERROR;

void RegisterOnce()
{
    if (sqlite3_initialize() != SQLITE_OK) return;
    g_root = sqlite3_vfs_find(nullptr);
    if (!g_root) return;
    std::memset(&g_vfs, 0, sizeof g_vfs);
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(CodecFile)) + g_root->szOsFile;
    g_vfs.mxPathname = g_root->mxPathname;
    g_vfs.zName = kNvCodecVfsName;
    g_vfs.xOpen = VfsOpen;
    g_vfs.xDelete = VfsDelete;
    g_vfs.xAccess = VfsAccess;
    g_vfs.xFullPathname = VfsFullPathname;
    g_vfs.xDlOpen = VfsDlOpen;
    g_vfs.xDlError = VfsDlError;
    g_vfs.xDlSym = VfsDlSym;
    g_vfs.xDlClose = VfsDlClose;
    g_vfs.xRandomness = VfsRandomness;
    g_vfs.xSleep = VfsSleep;
    g_vfs.xCurrentTime = VfsCurrentTime;
    g_vfs.xGetLastError = VfsGetLastError;
    g_vfs.xCurrentTimeInt64 = VfsCurrentTimeInt64;
    g_registerResult = sqlite3_vfs_register(&g_vfs, 0);
}

// ----- entry points ----------------------------------------------------------------------------

// The slot of the named database of the connection when it was opened through the codec VFS.
CodecSlot* SlotOf(sqlite3* db, const char* dbName)
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, dbName, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file) return nullptr;
    if (file->pMethods != &kCodecIoMethods) return nullptr;
    return reinterpret_cast<CodecFile*>(file)->slot;
}

// Schema name of a database of the connection: the main one when the name is null or unknown.
const char* SchemaName(sqlite3* db, const char* dbName)
{
    if (dbName) {
        for (int i = 0;; ++i) {
            const char* n = sqlite3_db_name(db, i);
            if (!n) break;
            if (sqlite3_stricmp(n, dbName) == 0) return n;
        }
    }
    return sqlite3_db_name(db, 0);
}

void InstallCodec(CodecSlot* s, Codec* c)
{
    Codec* old = s->codec;
    s->codec = c;
    FreeCodec(old);
}

int Fail(int error, int line)
{
    TraceCodecError(error, line);
    return SQLITE_ERROR;
}

// Rewrites every page of the database in one transaction: VACUUM reads each page with key set B
// and writes the whole database again under key set A, while the journal keeps the old pages
// under B. The page cache does not spill meanwhile, so no page is written before the commit; a
// commit that fails is rolled back from the journal under B (see the journal read). In WAL mode
// the new pages are then checkpointed into the database file. The schema name is quoted as an
// identifier (%w), never as SQL text.
int RewriteAllPages(sqlite3* db, const char* schema, Codec* c)
{
    int spill = 1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA cache_spill", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        spill = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "PRAGMA cache_spill = OFF", nullptr, nullptr, nullptr);
    c->rekeying = 1;
    char* sql = sqlite3_mprintf("VACUUM \"%w\"", schema);
    int rc = sql ? sqlite3_exec(db, sql, nullptr, nullptr, nullptr) : SQLITE_NOMEM;
    sqlite3_free(sql);
    c->rekeying = 0;
    if (spill) sqlite3_exec(db, "PRAGMA cache_spill = ON", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    return rc;
}

int AttachByName(sqlite3* db, const char* schema, int dbIndex, const void* key, int keyLength)
{
    CodecSlot* s = SlotOf(db, schema);
    if (!key || keyLength <= 0) {
        if (s) InstallCodec(s, nullptr);  // no key: the database is plain
        (void)dbIndex;
        return SQLITE_OK;
    }
    if (!s) return Fail(NV_CODEC_ERROR_CONTEXT, __LINE__);  // not opened through the codec VFS
    int error = 0;
    Codec* c = NewCodec(&error);
    if (!c) return Fail(error, __LINE__);
    error = DeriveKeys(key, static_cast<size_t>(keyLength), &c->a);
    if (error != 0) {
        FreeCodec(c);
        return Fail(error, __LINE__);
    }
    c->b = c->a;
    // Raise the reserved bytes per page to what the codec needs (SQLite keeps the page size and
    // a larger reserve; a database whose page size is fixed keeps its own and is checked on use).
    int reserve = -1;
    sqlite3_file_control(db, schema, SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    if (reserve < kCodecRequiredReserve) {
        int wanted = kCodecRequiredReserve;
        sqlite3_file_control(db, schema, SQLITE_FCNTL_RESERVE_BYTES, &wanted);
        reserve = kCodecRequiredReserve;
    }
    c->wantReserve = reserve;
    sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    InstallCodec(s, c);
    return SQLITE_OK;
}

}  // namespace

int NV_CodecGeometry(int pageSize, int reserve, NV_CODEC_GEOMETRY* out)
{
    std::memset(out, 0, sizeof *out);
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return 22;
    out->pageSize = pageSize;
    out->reserve = reserve;
    if (reserve < kCodecRequiredReserve || reserve > 255 || reserve >= pageSize) return NV_CODEC_ERROR_RESERVE;
    out->pad = (16 - (pageSize - reserve) % 16) % 16;
    out->ivAreaLength = reserve - kCodecMacLength - out->pad;
    out->macOffset = pageSize - kCodecMacLength;
    out->cipherLength = pageSize - reserve + out->pad;
    return 0;
}

int NV_SqliteCodecRegister(int makeDefault)
{
    std::call_once(g_registerOnce, RegisterOnce);
    if (g_registerResult != SQLITE_OK) return g_registerResult;
    return makeDefault ? sqlite3_vfs_register(&g_vfs, 1) : SQLITE_OK;
}

int NV_SqliteCodecAttach(sqlite3* db, int dbIndex, const void* key, int keyLength)
{
    if (!db) return SQLITE_MISUSE;
    const char* schema = sqlite3_db_name(db, dbIndex);
    if (!schema) return Fail(NV_CODEC_ERROR_CONTEXT, __LINE__);
    sqlite3_mutex_enter(sqlite3_db_mutex(db));
    int rc = AttachByName(db, schema, dbIndex, key, keyLength);
    sqlite3_mutex_leave(sqlite3_db_mutex(db));
    return rc;
}

int NV_SqliteKeyV2(sqlite3* db, const char* dbName, const void* key, int keyLength)
{
    if (!db) return SQLITE_MISUSE;
    sqlite3_mutex_enter(sqlite3_db_mutex(db));
    int rc = AttachByName(db, SchemaName(db, dbName), 0, key, keyLength);
    sqlite3_mutex_leave(sqlite3_db_mutex(db));
    return rc;
}

int NV_SqliteRekeyV2(sqlite3* db, const char* dbName, const void* key, int keyLength)
{
    if (!db) return SQLITE_MISUSE;
    bool newKey = key && keyLength > 0;
    sqlite3_mutex_enter(sqlite3_db_mutex(db));
    const char* schema = SchemaName(db, dbName);
    CodecSlot* s = SlotOf(db, schema);
    int rc = SQLITE_OK;
    Codec* c = s ? s->codec : nullptr;
    if (!s) {
        rc = newKey ? Fail(NV_CODEC_ERROR_CONTEXT, __LINE__) : SQLITE_OK;
    } else if (!c && !newKey) {
        rc = SQLITE_OK;  // plain stays plain
    } else {
        if (!c) {
            int error = 0;
            c = NewCodec(&error);
            if (!c) {
                sqlite3_mutex_leave(sqlite3_db_mutex(db));
                return Fail(error, __LINE__);
            }
            // A plain database gets the reserve the codec needs when it is rewritten.
            int reserve = -1;
            sqlite3_file_control(db, schema, SQLITE_FCNTL_RESERVE_BYTES, &reserve);
            if (reserve < kCodecRequiredReserve) {
                int wanted = kCodecRequiredReserve;
                sqlite3_file_control(db, schema, SQLITE_FCNTL_RESERVE_BYTES, &wanted);
                reserve = kCodecRequiredReserve;
            }
            c->wantReserve = reserve;
            sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
            InstallCodec(s, c);
        }
        KeySet fresh;
        std::memset(&fresh, 0, sizeof fresh);
        if (newKey) {
            int error = DeriveKeys(key, static_cast<size_t>(keyLength), &fresh);
            if (error != 0) {
                Report(c, error, __LINE__);
                sqlite3_mutex_leave(sqlite3_db_mutex(db));
                return SQLITE_ERROR;
            }
        }
        if (!c->b.valid) {
            // Reading a plain database: pages are read as they are; the reserve grows with the
            // rewrite, so the geometry is the one the rewritten file will have.
            c->geo.pageSize = 0;
            c->sticky = 0;
        }
        c->a = fresh;
        rc = RewriteAllPages(db, schema, c);
        if (rc == SQLITE_OK) {
            c->b = c->a;
            if (!c->b.valid) InstallCodec(s, nullptr);  // plain from now on
        } else {
            Report(c, rc, __LINE__);
            c->a = c->b;
        }
        NV_MemWipe(&fresh, sizeof fresh);
    }
    sqlite3_mutex_leave(sqlite3_db_mutex(db));
    return rc;
}

int NV_SqliteCodecError(sqlite3* db, const char* dbName)
{
    if (!db) return 0;
    sqlite3_mutex_enter(sqlite3_db_mutex(db));
    CodecSlot* s = SlotOf(db, SchemaName(db, dbName));
    int error = s && s->codec ? s->codec->lastError : 0;
    sqlite3_mutex_leave(sqlite3_db_mutex(db));
    return error;
}

int NV_SqliteCodecIsKeyed(sqlite3* db, const char* dbName)
{
    if (!db) return 0;
    sqlite3_mutex_enter(sqlite3_db_mutex(db));
    CodecSlot* s = SlotOf(db, SchemaName(db, dbName));
    int keyed = s && s->codec && s->codec->b.valid ? 1 : 0;
    sqlite3_mutex_leave(sqlite3_db_mutex(db));
    return keyed;
}
