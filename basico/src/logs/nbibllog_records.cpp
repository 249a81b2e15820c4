// nbibllog_records.cpp - the transaction-log library, second half: the record operations the
// module calls (insert, rewrite and read by NSU, read-back compare, sequential search), built on
// the day files and NSU rules of nbibllog.cpp. See nbibllog.h for the integrity rules.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "aux_routines.h"
#include "nv_sync.h"
#include "nbibllog.h"
#include "nbibllog_internal.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"

using namespace nbibllog;

namespace {

// The values an insertion generates.
struct Generated {
    // Six digits and a terminator. The buffers here are all sized one past their text, so that
    // they can also be passed on as plain strings.
    char nsu[7];
    char date[9];     // YYYYMMDD of the record
    char time[7];     // HHMMSS local
    char gmtDate[9];  // with the GMT option, else the local ones
    char gmtTime[7];
};

// The link is the number of the record's complement in the complement file, held in the main
// record as four little-endian bytes. 0 means no complement, since record 0 of that file is its
// header.
uint32_t LoadLink(const uint8_t* record)
{
    uint32_t v = 0;
    NV_LoadU32LE(record + g_def.linkOffset, &v);
    return v;
}

// Changes the caller's own buffer, not a copy: after an insertion or rewrite the caller's main
// record carries the link that went to disk.
void StoreLink(uint8_t* record, uint32_t value)
{
    NV_StoreU32LE(record + g_def.linkOffset, value);
}

// With terminate set this writes n + 1 bytes, so a text identifier needs one more byte of room
// than its plain form. The plain form leaves the byte after the value alone, which suits a field
// in the middle of a record.
void Copy(void* out, const char* text, size_t n, bool terminate)
{
    std::memcpy(out, text, n);
    if (terminate) static_cast<char*>(out)[n] = '\0';
}

// Two digits to a byte: the NSU "123456" fills three bytes, 12 34 56. The calls below pass even
// digit counts and an outSize of exactly half.
void PackBcd(void* out, size_t outSize, const char* digits, size_t n)
{
    NV_HexDecode(out, outSize, digits, n, NV_HEX_LEFT_ALIGN, 15);
}

// Fills the caller's (id, pointer) pairs.
void FillFields(const Generated& g, va_list fields)
{
    // The list must end with an identifier of 0, which has no pointer after it. Without it va_arg
    // would run past the arguments given, which is undefined behaviour.
    for (;;) {
        int id = va_arg(fields, int);
        if (id == 0) break;
        // The pointer is taken before it is tested, so a null one skips its own pair and leaves
        // the list in step for the next identifier.
        void* out = va_arg(fields, void*);
        if (!out) continue;
        char* p = static_cast<char*>(out);
        // Scratch for the one case that joins two values before packing: MMDD and HHMMSS, ten
        // digits, no terminator needed.
        char text[16];
        switch (id) {
        case kLogFieldNsu: Copy(p, g.nsu, 6, false); break;
        case kLogFieldNsuText: Copy(p, g.nsu, 6, true); break;
        case kLogFieldMmdd: Copy(p, g.date + 4, 4, false); break;
        case kLogFieldMmddText: Copy(p, g.date + 4, 4, true); break;
        case kLogFieldYymmdd: Copy(p, g.date + 2, 6, false); break;
        case kLogFieldYymmddText: Copy(p, g.date + 2, 6, true); break;
        case kLogFieldYyyymmdd: Copy(p, g.date, 8, false); break;
        case kLogFieldYyyymmddText: Copy(p, g.date, 8, true); break;
        case kLogFieldHhmmss: Copy(p, g.time, 6, false); break;
        case kLogFieldHhmmssText: Copy(p, g.time, 6, true); break;
        // Ten bytes in a row, MMDD then HHMMSS, without a terminator. The date part is the
        // record's date and the time part the clock's.
        case kLogFieldMmddhhmmss:
            Copy(p, g.date + 4, 4, false);
            Copy(p + 4, g.time, 6, false);
            break;
        case kLogFieldYyyyText: Copy(p, g.date, 4, true); break;
        case kLogFieldGmtHhmmss: Copy(p, g.gmtTime, 6, false); break;
        case kLogFieldGmtHhmmssText: Copy(p, g.gmtTime, 6, true); break;
        // The month and day come from the GMT date too, because the shift can move the record into
        // the next or previous day.
        case kLogFieldGmtMmddhhmmss:
            Copy(p, g.gmtDate + 4, 4, false);
            Copy(p + 4, g.gmtTime, 6, false);
            break;
        case kLogFieldNsuBcd: PackBcd(p, 3, g.nsu, 6); break;
        case kLogFieldMmddBcd: PackBcd(p, 2, g.date + 4, 4); break;
        case kLogFieldHhmmssBcd: PackBcd(p, 3, g.time, 6); break;
        // Joined first and packed in one go: "0315" and "142530" become the five bytes 03 15 14 25
        // 30.
        case kLogFieldMmddHhmmssBcd:
            std::memcpy(text, g.date + 4, 4);
            std::memcpy(text + 4, g.time, 6);
            PackBcd(p, 5, text, 10);
            break;
        // The base 36 form takes four characters; the text variant below puts its terminator at
        // index 4 and so needs five bytes.
        case kLogFieldNsuBase36: NsuToBase36(p, g.nsu); break;
        case kLogFieldNsuBase36Text:
            NsuToBase36(p, g.nsu);
            p[4] = '\0';
            break;
        default: break;  // unknown identifiers are skipped
        }
    }
}

// The remainders keep each part to two digits whatever the structure holds, so exactly six
// characters are there to copy. 9:05:07 gives "090507".
void FormatHhmmss(char out[7], const struct tm& tm)
{
    char text[40];
    std::snprintf(text, sizeof text, "%02u%02u%02u", unsigned(tm.tm_hour) % 100u, unsigned(tm.tm_min) % 100u,
                  unsigned(tm.tm_sec) % 100u);
    std::memcpy(out, text, 6);
    out[6] = '\0';
}

// The date and the time have different sources: the date is the one chosen for the record, which
// the caller may have given as MMDD, while the time is that of the clock. The GMT pair starts as a
// copy of the local pair and stays so without the option or when the conversion fails.
void BuildGenerated(Generated* g, const struct tm& date, const struct tm& now)
{
    std::memset(g, 0, sizeof *g);
    FormatYyyymmdd(g->date, date);
    FormatHhmmss(g->time, now);
    std::memcpy(g->gmtDate, g->date, sizeof g->gmtDate);
    std::memcpy(g->gmtTime, g->time, sizeof g->gmtTime);
    if (g_def.gmtEnabled) {
        // The record's date and the clock's time are joined before the shift so that the date can
        // roll over. With an offset of 10800 seconds, 20240131 at 22:30:00 becomes 20240201 at
        // 01:30:00, and the GMT MMDD is "0201".
        struct tm shifted = date;
        shifted.tm_hour = now.tm_hour;
        shifted.tm_min = now.tm_min;
        shifted.tm_sec = now.tm_sec;
        shifted.tm_isdst = 0;
        // timegm reads the fields as they stand, without the machine's time zone, so the
        // configured offset is the one shift applied.
        time_t t = timegm(&shifted) + g_def.gmtOffsetSeconds;
        struct tm gmt;
        if (gmtime_r(&t, &gmt)) {
            FormatYyyymmdd(g->gmtDate, gmt);
            FormatHhmmss(g->gmtTime, gmt);
        }
    }
}

// Cuts a file back to its size before a failed write. Reported when even that fails.
void CutBack(NV_FILE* f, int64_t size, const char* function)
{
    // A failure here is logged and not returned; the callers go on to report the write error that
    // brought them here.
    NV_RESULT rc = NV_FileObjTruncate(f, size);
    if (rc != NV_SUCCESS) Message(function, __LINE__, "Falha %d ao desfazer gravacao incompleta", rc);
}

// Writes a record at n. A record past the end extends the file: the bytes between its old end
// and the record read as zeros (zero records). A failed write leaves a record that was in the
// file as far as it was written, and the failure goes to the caller: a rewrite that did not
// complete is never taken for done. A record cut short past the old end is taken off again (the
// size is asked only then), so that the next insertion does not pass over its number.
NV_RESULT RewriteRecord(NV_FILE* f, int64_t n, size_t size, uint8_t* record, const LogArea& area)
{
    const NV_RESULT rc = WriteRecord(f, n, size, record, area);
    if (rc != NV_SUCCESS) {
        const int64_t at = n * int64_t(size);
        int64_t now = 0;
        // With records of 100 bytes and n = 5, the record spans bytes 500 to 599. A file now 540
        // bytes long holds a torn record and is cut to 500; one of 600 or more already held the
        // whole record and keeps its length. If the size can't be read, nothing is cut.
        if (FileSize(f, &now) == NV_SUCCESS && now > at && now < at + int64_t(size))
            CutBack(f, at, "GravaLogTerminal");
    }
    return rc;
}

// Hands a written record to the mirror log, its protected areas scrambled for the call.
void HandToMirror(int operation, const char* date, const char* company, const char* nsu, uint8_t* mainRecord,
                  uint8_t* complement)
{
    // The hook is copied under the mutex and called after it is released. The callers have let go
    // of the mutex by then too, so a slow mirror does not hold up other log operations.
    TransactionLogMirrorFn hook;
    const ScramblerConstants* k = nullptr;
    {
        MutexHold hold(&g_logMutex);
        hook = g_mirror;
        if (!hook) return;
        // The constants are fetched when there is a protected area to hide. From here on a null k
        // means that neither record has one, and the later steps test k for that.
        if (g_def.mainProtected.length > 0 || (complement && g_def.complementProtected.length > 0)) {
            k = Constants(nullptr);
            if (!k) return;  // never hand the areas over in clear
        }
    }
    int32_t offsets[kLogMaxMirrorAreas];
    int32_t lengths[kLogMaxMirrorAreas];
    // The mirror areas are passed on with a complement and not without one. mirrorAreaCount must
    // stay within kLogMaxMirrorAreas, the size of both arrays.
    int count = complement ? g_def.mirrorAreaCount : 0;
    for (int i = 0; i < count; ++i) {
        offsets[i] = g_def.mirrorAreas[i].offset;
        lengths[i] = g_def.mirrorAreas[i].length;
    }
    // Room for the clear bytes while the caller's buffers are scrambled in place. A protected area
    // must not be longer than kLogProtectedAreaMax.
    uint8_t savedMain[kLogProtectedAreaMax];
    uint8_t savedComplement[kLogProtectedAreaMax];
    const LogArea& ma = g_def.mainProtected;
    const LogArea& ca = g_def.complementProtected;
    if (k && ma.length > 0) {
        // Saved before scrambling, so the buffer can be put back by a plain copy, with no need to
        // reverse the scrambling.
        std::memcpy(savedMain, mainRecord + ma.offset, size_t(ma.length));
        ScrambleArea(*k, mainRecord, ma);
    }
    if (k && complement && ca.length > 0) {
        std::memcpy(savedComplement, complement + ca.offset, size_t(ca.length));
        ScrambleArea(*k, complement, ca);
    }
    hook(operation, 0, g_def.moduleId, date, company, nsu, mainRecord, g_def.mainRecordSize, complement, offsets,
         lengths, count);
    // The caller's records must be in clear again on return: the read-back compare that may follow
    // an insertion or rewrite sets these same buffers against what it reads.
    if (k && ma.length > 0) std::memcpy(mainRecord + ma.offset, savedMain, size_t(ma.length));
    if (k && complement && ca.length > 0) std::memcpy(complement + ca.offset, savedComplement, size_t(ca.length));
    // The saved areas are clear text on the stack, so they are wiped before the function returns.
    NV_MemWipe(savedMain, sizeof savedMain);
    NV_MemWipe(savedComplement, sizeof savedComplement);
}

// Finds the record of an NSU: its day files (through the cache) and its number. 0, 1 (not
// found, undatable, does not fit the day), 22 (bad MMDD) or the files' error.
int Locate(const char* company, const char* terminal, const char* nsu, const char* mmdd, bool cache,
           LogFileCacheEntry* temp, LogFileCacheEntry** entry, bool* owned, int64_t* number, char date[9])
{
    *entry = nullptr;
    *owned = false;
    // The date is settled first because it picks the day's files; only with those open is the NSU
    // base known that turns the NSU into a record number.
    int rc = NsuDate(nsu, mmdd, Now(), date);
    if (rc != 0) return rc;
    // Fewer than six characters count as not found. The length is looked for within seven bytes,
    // so a longer string is accepted and not scanned to its end.
    if (!nsu || NV_StrLenN(nsu, 7) < 6) return 1;
    rc = GetDayFiles(company, terminal, date, false, cache, temp, entry, owned);
    if (rc != 0) return rc;
    // The base belongs to the day files, not to the general settings, so the same NSU can lead to
    // different record numbers on different days.
    const int32_t base = (*entry)->nsuBase;
    int64_t n = LogNsuToRecordNumber(nsu, base, g_def.mode500k);
    // Record 0 is the file's header: no NSU names it.
    if (!LogNsuFitsDay(nsu, DayOf(date), base, g_def.mode500k) || n <= 0) {
        // Callers return at once on a non-zero result without looking at owned, so files opened
        // for this call alone have to be closed here.
        if (*owned) CloseEntryFiles(*entry);
        *entry = nullptr;
        *owned = false;
        return 1;
    }
    *number = n;
    return 0;
}

// The caller holds g_logMutex and the lock on byte 0 of the main file. The NSU comes from the
// position at the end of the main file, so finding that position and writing there must happen
// under one lock; otherwise two processes could take the same number.
int InsertLocked(LogFileCacheEntry* e, uint8_t* mainRecord, uint8_t* complement, Generated* g, int64_t now,
                 va_list fields)
{
    const size_t mainSize = size_t(g_def.mainRecordSize);
    const size_t complementSize = size_t(g_def.complementRecordSize);
    int64_t n = 0;
    NV_RESULT rc = AppendPosition(e->mainFile, mainSize, &n);
    if (rc != NV_SUCCESS) return rc;
    // Called before the NSU is formatted, so it also runs for a position that turns out to have no
    // NSU left.
    MensagemEsgotamento(e, n, now);
    int nsuRc = FormatLogNsu(g->nsu, uint32_t(n), DayOf(g->date), e->nsuBase, g_def.mode500k);
    // The record number was narrowed to 32 bits for the call above; the range test here rejects a
    // result made from a cut number. Nothing has been written at this point and the caller's
    // records are unchanged.
    if (nsuRc != 0 || n > int64_t(UINT32_MAX)) return kLogErrNoNsu;
    int64_t m = 0;
    if (complement) {
        rc = AppendPosition(e->complementFile, complementSize, &m);
        if (rc != NV_SUCCESS) return rc;
        // The link field has 32 bits, so a complement number beyond that could not be named by its
        // main record.
        if (m > int64_t(UINT32_MAX)) return NV_EFBIG;
    }
    // Filled before the writes, because the caller's pointers may lead into the records
    // themselves; the NSU, date and time then reach the disk with them. A later error still leaves
    // these values in the caller's memory.
    FillFields(*g, fields);
    // Set after the fields so that none of them can overwrite it. Without a complement m is still
    // 0, which clears any link left in the buffer from an earlier record.
    if (complement || g_def.linkOffset > 0) StoreLink(mainRecord, uint32_t(m));

    // The complement first: a main record on disk always has its complement.
    if (complement) {
        rc = WriteRecord(e->complementFile, m, complementSize, complement, g_def.complementProtected);
        if (rc != NV_SUCCESS) {
            // Back to where the record began: for m = 7 and 200-byte records, to 1400 bytes.
            CutBack(e->complementFile, m * int64_t(complementSize), "vaInsereLogTerminal");
            return rc;
        }
    }
    rc = WriteRecord(e->mainFile, n, mainSize, mainRecord, g_def.mainProtected);
    // Both files go back to their old ends, so no complement is left without a main record and the
    // next insertion can use the same two positions.
    if (rc != NV_SUCCESS) {
        CutBack(e->mainFile, n * int64_t(mainSize), "vaInsereLogTerminal");
        if (complement) CutBack(e->complementFile, m * int64_t(complementSize), "vaInsereLogTerminal");
        return rc;
    }
    return 0;
}

int CompareRecord(const char* company, const char* terminal, const void* mainRecord, const void* complement,
                  const char* nsu, const char* mmdd, char kind);

// mainFirst: a complement the record has already is written after its main record (one that the
// rewrite appends is always written first, so that no main record names a missing complement).
int Rewrite(const char* company, const char* terminal, uint8_t* mainRecord, uint8_t* complement, const char* nsu,
            const char* mmdd, char date[9], bool mainFirst)
{
    LogFileCacheEntry temp;
    LogFileCacheEntry* e = nullptr;
    bool owned = false;
    int64_t n = 0;
    int rc = Locate(company, terminal, nsu, mmdd, true, &temp, &e, &owned, &n, date);
    if (rc != 0) return rc;
    const size_t mainSize = size_t(g_def.mainRecordSize);
    const size_t complementSize = size_t(g_def.complementRecordSize);
    // The lock on the main file covers the complement file as well, which has no lock of its own.
    rc = LockFirstByte(e->mainFile);
    if (rc == NV_SUCCESS) {
        int64_t m = 0;
        // The complement file's size before a complement record appended for this rewrite
        // (negative: none appended).
        int64_t complementOldSize = -1;
        if (complement) {
            // The link is taken from the caller's buffer, not from the record on disk. The caller
            // must therefore pass a main record it has read or inserted; with a link of 0 a new
            // complement is appended even if the stored record names one.
            m = LoadLink(mainRecord);
            if (m == 0) {
                // The size is noted before the append so that the file can be cut back to exactly
                // this length if the main record then fails. It being zero or more also marks,
                // further down, that a complement is being appended.
                rc = FileSize(e->complementFile, &complementOldSize);
                if (rc == NV_SUCCESS) rc = AppendPosition(e->complementFile, complementSize, &m);
            }
            // Stored before the main record is written, so that the link of an appended complement
            // goes to disk in the same write.
            if (rc == NV_SUCCESS) StoreLink(mainRecord, uint32_t(m));
        }
        // Link 7 with mainFirst: the main record goes first, then complement 7. Link 0 with
        // mainFirst: the new complement still goes first. Without mainFirst the complement goes
        // first in both cases.
        const bool complementAfter = complement && mainFirst && complementOldSize < 0;
        if (rc == NV_SUCCESS && complement && !complementAfter)
            rc = RewriteRecord(e->complementFile, m, complementSize, complement, g_def.complementProtected);
        if (rc == NV_SUCCESS) {
            // Reached only when an earlier complement write succeeded or none was due, so a failed
            // complement leaves the old main record in place.
            rc = RewriteRecord(e->mainFile, n, mainSize, mainRecord, g_def.mainProtected);
            // A complement appended for this rewrite goes again with its main record.
            if (rc != NV_SUCCESS && complementOldSize >= 0)
                CutBack(e->complementFile, complementOldSize, "GravaLogTerminal");
        }
        // Here the main record is already on disk. If this write fails, the caller gets the error
        // although the main record has its new contents.
        if (rc == NV_SUCCESS && complementAfter)
            rc = RewriteRecord(e->complementFile, m, complementSize, complement, g_def.complementProtected);
        UnlockFirstByte(e->mainFile);
    }
    return rc;
}

// Needs the mutex and the byte 0 lock held by the caller. The buffers are cleared before each
// read, so a read that fails does not leave an earlier record's data looking like a result.
int ReadLocked(LogFileCacheEntry* e, int64_t n, uint8_t* mainBuffer, uint8_t* complementBuffer)
{
    std::memset(mainBuffer, 0, size_t(g_def.mainRecordSize));
    NV_RESULT rc = ReadRecord(e->mainFile, n, size_t(g_def.mainRecordSize), mainBuffer, g_def.mainProtected);
    if (rc != NV_SUCCESS) return rc;
    // The filter decides from the main record just read whether a complement belongs to it. When
    // it says no, the result is still success and complementBuffer is left as the caller gave it.
    if (complementBuffer && e->complementFile && g_def.recordFilter && g_def.recordFilter(mainBuffer)) {
        uint32_t link = LoadLink(mainBuffer);
        if (link == 0) return 1;  // record 0 is the header, never a complement
        // Past the end of the file: 1 (a read that comes back short).
        std::memset(complementBuffer, 0, size_t(g_def.complementRecordSize));
        rc = ReadRecord(e->complementFile, link, size_t(g_def.complementRecordSize), complementBuffer,
                        g_def.complementProtected);
    }
    return rc;
}

// Finds, locks, reads and unlocks under the mutex, which it takes itself; code that calls it must
// not be relying on a hold of its own. The date that Locate works out is not handed back.
int ReadByNsu(unsigned flags, const char* company, const char* terminal, void* mainBuffer, void* complementBuffer,
              const char* nsu, const char* mmdd)
{
    if (!Defined()) return kLogErrReadUndefined;
    if (!mainBuffer) return NV_EINVAL;
    MutexHold hold(&g_logMutex);
    LogFileCacheEntry temp;
    LogFileCacheEntry* e = nullptr;
    bool owned = false;
    int64_t n = 0;
    char date[9];
    // kLogReadCloseFiles keeps the day files out of the cache, so a single look at an old day does
    // not leave them open.
    int rc = Locate(company, terminal, nsu, mmdd, !(flags & kLogReadCloseFiles), &temp, &e, &owned, &n, date);
    if (rc != 0) return rc;
    rc = LockFirstByte(e->mainFile);
    if (rc == NV_SUCCESS) {
        // When the log is defined without complement files, the caller's complement buffer is
        // ignored and not cleared.
        rc = ReadLocked(e, n, static_cast<uint8_t*>(mainBuffer),
                        HasComplementFiles() ? static_cast<uint8_t*>(complementBuffer) : nullptr);
        UnlockFirstByte(e->mainFile);
    }
    // Outside the lock test, so files opened for this call are closed even when the lock could not
    // be had.
    if (owned) CloseEntryFiles(e);
    return rc;
}

// Reads the record back by NSU like any other reader, so it checks the whole path: date, record
// number, link and protected areas. The caller must pass its records in clear, as the read returns
// them.
int CompareRecord(const char* company, const char* terminal, const void* mainRecord, const void* complement,
                  const char* nsu, const char* mmdd, char kind)
{
    const size_t mainSize = size_t(g_def.mainRecordSize);
    const size_t complementSize = size_t(g_def.complementRecordSize);
    const bool withComplement = complement && HasComplementFiles();
    // Left uncleared because the read clears it. The complement copy below is allocated zeroed,
    // since a read may succeed without touching it.
    uint8_t* mainCopy = static_cast<uint8_t*>(NV_MemMalloc(mainSize));
    if (!mainCopy) {
        Message("ComparaGravacao", __LINE__, "NV_MemMalloc Principal");
        return kLogErrCompareNoMemMain;
    }
    uint8_t* complementCopy = nullptr;
    if (withComplement) {
        complementCopy = static_cast<uint8_t*>(NV_MemMallocZero(complementSize));
        if (!complementCopy) {
            NV_MemFree(mainCopy);
            Message("ComparaGravacao", __LINE__, "NV_MemMalloc Complemento");
            return kLogErrCompareNoMemComplement;
        }
    }
    int rc = ReadByNsu(0, company, terminal, mainCopy, complementCopy, nsu, mmdd);
    if (rc != 0) {
        Message("ComparaGravacao", __LINE__, "%c: %d/LeLog", kind, rc);
    } else {
        // The bits say which record differs, but they go to the message alone; the caller gets the
        // one code kLogErrCompareDiffers for either or both.
        int bits = 0;
        if (std::memcmp(mainCopy, mainRecord, mainSize) != 0) bits |= g_traits->compareMainBit;
        // The filter is asked again on the copy: only when it says yes did the read fill
        // complementCopy, and comparing an unread one would report a false difference.
        if (withComplement && g_def.recordFilter(mainCopy) &&
            std::memcmp(complementCopy, complement, complementSize) != 0)
            bits |= g_traits->compareComplementBit;
        if (bits) {
            Message("ComparaGravacao", __LINE__, "%c: %d/memcmp", kind, bits);
            rc = kLogErrCompareDiffers;
        }
    }
    NV_MemFree(mainCopy);
    NV_MemFree(complementCopy);
    return rc;
}

}  // namespace

// ---- insertion ------------------------------------------------------------------------------

int vaInsereLogTerminal(const char* company, const char* terminal, void* mainRecord, void* complement,
                        const char* mmdd, va_list fields)
{
    if (!Defined()) return kLogErrInsertUndefined;
    if (!mainRecord) return NV_EINVAL;
    uint8_t* mainBytes = static_cast<uint8_t*>(mainRecord);
    uint8_t* complementBytes = HasComplementFiles() ? static_cast<uint8_t*>(complement) : nullptr;
    Generated g;
    int rc;
    {
        // The mutex covers everything from the choice of date to the last write, and is released
        // at the end of this block because the mirror and the compare take it themselves.
        MutexHold hold(&g_logMutex);
        // Read once and used for both the date and the time, so that an insertion at midnight
        // cannot pair one day's date with the other day's time.
        const int64_t now = Now();
        PurgeOnDayChange(now);
        struct tm nowTm;
        LocalTm(now, &nowTm);
        struct tm date;
        rc = RecordDate(mmdd, now, &date);
        if (rc != NV_SUCCESS) return rc;
        BuildGenerated(&g, date, nowTm);

        LogFileCacheEntry temp;
        LogFileCacheEntry* e = nullptr;
        bool owned = false;
        rc = GetDayFiles(company, terminal, g.date, true, true, &temp, &e, &owned);
        if (rc != 0) return rc;
        rc = LockFirstByte(e->mainFile);
        if (rc != NV_SUCCESS) return rc;
        // Position, NSU and both writes all happen between lock and unlock, which keeps other
        // processes that follow the same lock from appending in between.
        rc = InsertLocked(e, mainBytes, complementBytes, &g, now, fields);
        UnlockFirstByte(e->mainFile);
        if (rc != 0) return rc;
    }
    // Operation 0 is an insertion; the rewrites pass 1. A failed insertion has returned above, so
    // the mirror hears of a record only after it was written.
    HandToMirror(0, g.date, company, g.nsu, mainBytes, complementBytes);
    // The record is already in the file here. An error from the compare does not mean that nothing
    // was inserted, and repeating the insertion would add a second record under a new NSU.
    if (g_def.compareAfterWrite)
        return CompareRecord(company, terminal, mainBytes, complementBytes, g.nsu, g.date + 4, 'I');
    return 0;
}

// The arguments after mmdd are the identifier and pointer pairs of FillFields, closed by a 0,
// which is needed even when no field is wanted.
int InsertTerminalLog(const char* company, void* mainRecord, void* complement, const char* mmdd, ...)
{
    va_list ap;
    va_start(ap, mmdd);
    int rc = vaInsereLogTerminal(company, nullptr, mainRecord, complement, mmdd, ap);
    va_end(ap);
    return rc;
}

int InsertTerminalLogEx(const char* company, const char* terminal, void* mainRecord, void* complement,
                        const char* mmdd, ...)
{
    va_list ap;
    va_start(ap, mmdd);
    int rc = vaInsereLogTerminal(company, terminal, mainRecord, complement, mmdd, ap);
    va_end(ap);
    return rc;
}

// ---- rewrite ----------------------------------------------------------------------------------

namespace {

// Common path of the rewrites by NSU. Rewrite fills date with the full date it settled on, and
// that same date goes to the mirror and, as MMDD, to the compare.
int RewriteTerminalLog(const char* company, const char* terminal, void* mainRecord, void* complement,
                       const char* nsu, const char* mmdd, bool mainFirst)
{
    if (!Defined()) return kLogErrRewriteUndefined;
    if (!mainRecord) return NV_EINVAL;
    uint8_t* mainBytes = static_cast<uint8_t*>(mainRecord);
    uint8_t* complementBytes = HasComplementFiles() ? static_cast<uint8_t*>(complement) : nullptr;
    char date[9] = "";
    {
        MutexHold hold(&g_logMutex);
        int rc = Rewrite(company, terminal, mainBytes, complementBytes, nsu, mmdd, date, mainFirst);
        if (rc != 0) return rc;
    }
    HandToMirror(1, date, company, nsu, mainBytes, complementBytes);
    // As with an insertion, the new contents are already on disk when this reports a difference.
    if (g_def.compareAfterWrite) return CompareRecord(company, terminal, mainBytes, complementBytes, nsu, date + 4, 'G');
    return 0;
}

}  // namespace

// Complement first: if the main record then fails, an existing complement already has its new
// contents beside the old main record.
int GravaLogTerminal(const char* company, const char* terminal, void* mainRecord, void* complement, const char* nsu,
                     const char* mmdd)
{
    return RewriteTerminalLog(company, terminal, mainRecord, complement, nsu, mmdd, false);
}

int WriteTerminalLog(const char* company, void* mainRecord, void* complement, const char* nsu, const char* mmdd)
{
    return GravaLogTerminal(company, nullptr, mainRecord, complement, nsu, mmdd);
}

// Main record first: if that write fails, an existing complement has not been touched. A
// complement that is new to the record still goes ahead of it.
int WriteTerminalLogMainFirst(const char* company, void* mainRecord, void* complement, const char* nsu,
                              const char* mmdd)
{
    return RewriteTerminalLog(company, nullptr, mainRecord, complement, nsu, mmdd, true);
}

// ---- reads ------------------------------------------------------------------------------------

int LeLogTerminalEx(unsigned flags, const char* company, const char* terminal, void* mainBuffer,
                    void* complementBuffer, const char* nsu, const char* mmdd)
{
    return ReadByNsu(flags, company, terminal, mainBuffer, complementBuffer, nsu, mmdd);
}

int ReadTerminalLog(const char* company, void* mainBuffer, void* complementBuffer, const char* nsu,
                    const char* mmdd)
{
    return ReadByNsu(0, company, nullptr, mainBuffer, complementBuffer, nsu, mmdd);
}

int ReadTerminalLogViaEstab(const char* establishment, void* mainBuffer, void* complementBuffer, const char* nsu,
                            const char* mmdd)
{
    char company[9];
    // An establishment without a company gives 1, the same result as an NSU that was not found.
    if (!ObtemEmpresaViaEstab(company, establishment)) return 1;
    // Reads outside the cache, so the company's files are closed again after this one record.
    return ReadByNsu(kLogReadCloseFiles, company, nullptr, mainBuffer, complementBuffer, nsu, mmdd);
}

int ReadTerminalLogOfTerminal(const char* company, const char* terminal, void* mainBuffer, void* complementBuffer,
                              const char* nsu, const char* mmdd)
{
    return ReadByNsu(0, company, terminal, mainBuffer, complementBuffer, nsu, mmdd);
}

int ReadTerminalLogByEstablishment(const char* establishment, void* mainBuffer, void* complementBuffer,
                                   const char* nsu, const char* mmdd)
{
    return ReadTerminalLogViaEstab(establishment, mainBuffer, complementBuffer, nsu, mmdd);
}

// For a caller that wants the check without compareAfterWrite being set. kind only marks the log
// message; it does not change what is compared.
int ComparaGravacao(const char* company, const void* mainRecord, const void* complement, const char* nsu,
                    const char* mmdd, char kind)
{
    if (!mainRecord) return NV_EINVAL;
    return CompareRecord(company, nullptr, mainRecord, complement, nsu, mmdd, kind);
}

// ---- walking the records of a file ------------------------------------------------------------

namespace nbibllog {

// Takes the last two of eight digits without checking them: "20240315" gives 15. The caller must
// supply a full, valid date.
int DayOf(const char* yyyymmdd)
{
    return (yyyymmdd[6] - '0') * 10 + (yyyymmdd[7] - '0');
}

// Accepts exactly four digits and writes out only when the date is good, so a false result leaves
// it unchanged.
bool SearchDate(const char* mmdd, char out[9])
{
    if (!mmdd || NV_StrLenN(mmdd, 5) != 4) return false;
    for (int i = 0; i < 4; ++i)
        if (mmdd[i] < '0' || mmdd[i] > '9') return false;
    int month = (mmdd[0] - '0') * 10 + (mmdd[1] - '0');
    int day = (mmdd[2] - '0') * 10 + (mmdd[3] - '0');
    // Ranges come first; the month's real length depends on the year, which is not chosen yet.
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    struct tm today;
    LocalTm(Now(), &today);
    int year = today.tm_year + 1900;
    // A month later than the current one is taken from last year. In March 2024, "1105" means
    // 20231105, while "0320" means 20240320 even if that day is still to come.
    if (month > today.tm_mon + 1) --year;
    if (day > CalendarDaysInMonth(year, month)) return false;  // "0231" names no file of its own
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", year % 10000, month, day);
    // Nine bytes: the eight digits and the terminator.
    std::memcpy(out, text, 9);
    return true;
}

// The highest record number of a main file holding the given bytes (0 without records).
int64_t LastRecordOf(int64_t size)
{
    // Numbers start at 0 with the header, hence the minus one. With 100-byte records, 1000 bytes
    // hold records 0 to 9 and give 9; 1050 bytes also give 9, as the torn tail does not count. A
    // file with just its header gives 0.
    int64_t whole = size / g_def.mainRecordSize;
    return whole > 0 ? whole - 1 : 0;
}

// Shared by both kinds of walk. Any failure, whether of the lock, the main record, the link or the
// complement, comes back as 1, so the main buffer may hold a good record even then.
int ReadWalked(NV_FILE* mainFile, NV_FILE* complementFile, int64_t n, uint8_t* mainBuffer, uint8_t* complementBuffer)
{
    MutexHold hold(&g_logMutex);
    std::memset(mainBuffer, 0, size_t(g_def.mainRecordSize));
    // The lock on byte 0 of the main file, as for every access: a writer in another process
    // (which writes the main record, then its complement) is never read half way.
    if (!mainFile || LockFirstByte(mainFile) != NV_SUCCESS) return 1;
    int rc = 0;
    if (ReadRecord(mainFile, n, size_t(g_def.mainRecordSize), mainBuffer, g_def.mainProtected) != NV_SUCCESS) {
        rc = 1;
    } else if (complementBuffer && complementFile && g_def.recordFilter && g_def.recordFilter(mainBuffer)) {
        const uint32_t link = LoadLink(mainBuffer);
        std::memset(complementBuffer, 0, size_t(g_def.complementRecordSize));
        // A link of 0 would read the complement file's header as if it were data, so it counts as
        // a failed read.
        if (link == 0 || ReadRecord(complementFile, link, size_t(g_def.complementRecordSize), complementBuffer,
                                    g_def.complementProtected) != NV_SUCCESS)
            rc = 1;
    }
    UnlockFirstByte(mainFile);
    return rc;
}

bool ExtensionMatches(const char* ext)
{
    // The configured extension matches in any letter case. When it is "dat", the module number in
    // three digits is accepted as well: module 7 also matches "007".
    if (NV_StrCaseCompare(ext, g_def.mainExtension) == 0) return true;
    char numeric[12];
    std::snprintf(numeric, sizeof numeric, "%03u", unsigned(g_def.moduleId));
    return NV_StrCaseCompare(g_def.mainExtension, "dat") == 0 && std::strcmp(ext, numeric) == 0;
}

int RewriteWalked(NV_FILE* mainFile, NV_FILE* complementFile, int64_t n, int64_t lastRecord, const char* date,
                  const char* company, int32_t nsuBase, uint8_t* mainRecord, uint8_t* complement)
{
    // Only a record that was read: never one past the end of the file (no read yet backwards).
    if (!mainFile || !mainRecord || n <= 0 || n > lastRecord) return 1;
    uint8_t* complementBytes = complementFile ? complement : nullptr;
    char nsu[7];
    {
        MutexHold hold(&g_logMutex);
        // The NSU is wanted only for the mirror, but it is made before the write so that a record
        // without one is refused while the file is still untouched.
        if (FormatLogNsu(nsu, uint32_t(n), DayOf(date), nsuBase, g_def.mode500k) != 0) return 1;
        // A link of 0: the record has no complement (the link would name the complement file's
        // header, never written over); the main record is rewritten alone.
        uint32_t link = complementBytes ? LoadLink(mainRecord) : 0;
        if (link == 0) complementBytes = nullptr;
        if (LockFirstByte(mainFile) != NV_SUCCESS) return 1;
        // Main record, then complement, both under one lock. Unlike a rewrite by NSU this never
        // appends a complement; it writes the one that the link names.
        NV_RESULT rc = WriteRecord(mainFile, n, size_t(g_def.mainRecordSize), mainRecord, g_def.mainProtected);
        if (rc == NV_SUCCESS && complementBytes)
            rc = WriteRecord(complementFile, link, size_t(g_def.complementRecordSize), complementBytes,
                             g_def.complementProtected);
        UnlockFirstByte(mainFile);
        // The mirror is not told of a failed rewrite, even if the main record had been written
        // before the complement failed.
        if (rc != NV_SUCCESS) return 1;
    }
    HandToMirror(1, date, company, nsu, mainRecord, complementBytes);
    return 0;
}

}  // namespace nbibllog

// ---- sequential search --------------------------------------------------------------------------

namespace {

void FreeList(LogSearchNode* node)
{
    while (node) {
        // Taken before the node is freed, since the node's memory can't be read afterwards.
        LogSearchNode* next = node->next;
        NV_MemFree(node);
        node = next;
    }
}

void CloseSearchFiles(LogSearchHandle* h)
{
    if (h->mainFile) NV_FileClose(&h->mainFile);
    if (h->complementFile) NV_FileClose(&h->complementFile);
    // A null mainFile is the signal for LeProcuraRegistroLog to go on to the next pending
    // directory, so the pointers must be cleared here.
    h->mainFile = nullptr;
    h->complementFile = nullptr;
}

// Needs direction and lastRecord set already. Forwards it starts at the NSU offset, or at 1 to
// pass over the header; backwards it starts at the last record, and the offset is applied as the
// lower bound during the reads.
void StartWalk(LogSearchHandle* h)
{
    const int64_t offset = NsuOffset();
    h->current = h->direction == 0 ? (offset > 0 ? offset : 1) : h->lastRecord;
}

// Opens the files outside the cache, so they belong to the handle and stay open until the search
// closes them. lastRecord is left to the caller. On failure the handle is unchanged.
int AttachFiles(LogSearchHandle* h, const char* company)
{
    LogFileCacheEntry e;
    int rc = OpenDayFiles(company, nullptr, h->date, false, &e);
    if (rc != 0) return rc;
    h->mainFile = e.mainFile;
    h->complementFile = e.complementFile;
    h->nsuBase = e.nsuBase;
    CopyN(h->company, sizeof h->company, e.company, 8);
    return 0;
}

// Adds a node for the first main file of the date in dir that belongs to the log.
void AddDirectory(LogSearchHandle* h, const char* dir, const char* company)
{
    char pattern[16];
    std::snprintf(pattern, sizeof pattern, "LOG_%.4s.???", h->date + 4);
    NV_DIR_ITERATOR* it = nullptr;
    if (NV_PathDirOpen(&it, dir) != NV_SUCCESS) return;
    NV_PathDirSetFilter(&it, NV_DIR_FILTER_WILDCARD | NV_DIR_FILTER_NOCASE, pattern);
    while (NV_PathDirRead(&it) == NV_SUCCESS) {
        // The name matches LOG_MMDD.xxx, so index 9 is the first character after the dot. The
        // pattern admits other modules' extensions, which are sorted out here.
        if (!ExtensionMatches(it->entryName + 9)) continue;
        char path[kLogDirectoryMax + 32];
        std::snprintf(path, sizeof path, "%s/%s", dir, it->entryName);
        if (HasComplementFiles()) {
            char complementPath[kLogDirectoryMax + 32];
            std::snprintf(complementPath, sizeof complementPath, "%s/EXT_%.4s.%s", dir, h->date + 4,
                          g_def.complementExtension);
            // A main file without its complement file is passed over when the log is defined with
            // both.
            if (!NV_PathExists(complementPath)) continue;
        }
        int64_t size = 0;
        // Fewer than two whole records means a header and nothing to walk, so such a directory
        // gets no node.
        if (NV_PathGetSize(path, &size) != NV_SUCCESS || size / g_def.mainRecordSize < 2) continue;
        LogSearchNode* node = static_cast<LogSearchNode*>(NV_MemMallocZero(sizeof(LogSearchNode)));
        if (!node) break;
        // The end is fixed now, not when the files are opened: records inserted after the search
        // starts are not visited.
        node->lastRecord = LastRecordOf(size);
        CopyN(node->company, sizeof node->company, company, 8);
        // Added at the head, so the directories are walked in the reverse of the order in which
        // they were found.
        node->next = h->pending;
        h->pending = node;
        break;
    }
    NV_PathDirClose(&it);
}

}  // namespace

// With a company its files are opened at once; without one, the directories holding a file for the
// date are put on a list and opened one after another by the reads. On failure *out is null and
// there is nothing to finish.
int IniciaProcuraRegistroLog(LogSearchHandle** out, const char* mmdd, const char* company, int direction)
{
    if (!out) return -NV_EINVAL;
    *out = nullptr;
    LogSearchHandle* h = static_cast<LogSearchHandle*>(NV_MemMallocZero(sizeof(LogSearchHandle)));
    if (!h) return kLogErrNoMemory;
    h->reserved = -1;
    h->direction = direction;
    h->nsuBase = -1;
    MutexHold hold(&g_logMutex);
    if (!Defined() || !SearchDate(mmdd, h->date)) {
        NV_MemFree(h);
        return kLogErrSearchDate;
    }
    if (company) {
        int rc = AttachFiles(h, company);
        if (rc != 0) {
            NV_MemFree(h);
            // Results of the file opening can have either sign; turning them negative makes any of
            // them recognisable as a failure of the start.
            return rc < 0 ? rc : -rc;
        }
        int64_t size = 0;
        if (FileSize(h->mainFile, &size) != NV_SUCCESS || size < 0) {
            CloseSearchFiles(h);
            NV_MemFree(h);
            return kLogErrSearchCount;
        }
        // A file with only its header still starts well: lastRecord is 0, and the first read
        // reports the end.
        h->lastRecord = LastRecordOf(size);
        StartWalk(h);
        *out = h;
        return 0;
    }
    if (CompanyLayout(h->date)) {
        char base[kLogDirectoryMax + 16];
        std::snprintf(base, sizeof base, "%s/empresas", g_def.logDirectory);
        NV_DIR_ITERATOR* it = nullptr;
        if (NV_PathDirOpen(&it, base) == NV_SUCCESS) {
            while (NV_PathDirRead(&it) == NV_SUCCESS) {
                const char* name = it->entryName;
                // Only names of exactly eight characters that pass as a company code are entered,
                // which leaves out "." and ".." and other directories.
                if (NV_StrLenN(name, 9) != 8 || !ValidCode(name)) continue;
                char dir[sizeof base + 16];
                std::snprintf(dir, sizeof dir, "%s/%.8s", base, name);
                AddDirectory(h, dir, name);
            }
            NV_PathDirClose(&it);
        }
    } else {
        // In the single-directory layout there is one file for all, so the node carries the
        // neutral code "00000000".
        AddDirectory(h, g_def.logDirectory, "00000000");
    }
    if (!h->pending) {
        NV_MemFree(h);
        return kLogErrSearchNoFile;
    }
    *out = h;
    return 0;
}

int LeProcuraRegistroLog(LogSearchHandle* h, void* mainBuffer, void* complementBuffer)
{
    if (!h || !mainBuffer) return 1;
    int64_t n = 0;
    {
        MutexHold hold(&g_logMutex);
        // The read that reaches the end returns 2 and leaves neither file nor list; further reads
        // stop here and return 1.
        if (!h->mainFile && !h->pending) return 1;
        const int64_t offset = NsuOffset();
        for (;;) {
            if (!h->mainFile) {
                if (!h->pending) return 2;
                LogSearchNode* node = h->pending;
                h->pending = node->next;
                int rc = AttachFiles(h, node->company);
                // Set before StartWalk, which begins a backward walk at this number.
                h->lastRecord = node->lastRecord;
                NV_MemFree(node);
                // A directory whose files can't be opened any more is skipped, and the search goes
                // on with the next one.
                if (rc != 0) continue;
                StartWalk(h);
            }
            if (h->direction == 0) {
                if (h->current <= h->lastRecord) {
                    // current moves on at once and points past the record being returned, even if
                    // reading it then fails, so one bad record can't hold the walk in place.
                    n = h->current++;
                    break;
                }
            } else if (h->current > 0 && (offset <= 0 || h->current >= offset)) {
                // Backwards the walk ends at the offset, or at record 1 when no offset is in
                // force, so the header is never returned.
                n = h->current--;
                break;
            }
            // This directory is used up. With its files closed, the next round takes the next node
            // or returns 2.
            CloseSearchFiles(h);
        }
    }
    // Outside the block above because ReadWalked takes the mutex itself.
    return ReadWalked(h->mainFile, h->complementFile, n, static_cast<uint8_t*>(mainBuffer),
                      static_cast<uint8_t*>(complementBuffer));
}

int RegravaProcuraRegistroLog(LogSearchHandle* h, void* mainRecord, void* complement)
{
    if (!h) return 1;
    // Steps back to the record last returned: after reading record 5, current is 6 forwards and 4
    // backwards, and both give 5. Once the search has ended its files are closed, and
    // RewriteWalked refuses the null file.
    const int64_t n = h->direction == 0 ? h->current - 1 : h->current + 1;
    return RewriteWalked(h->mainFile, h->complementFile, n, h->lastRecord, h->date, h->company, h->nsuBase,
                         static_cast<uint8_t*>(mainRecord), static_cast<uint8_t*>(complement));
}

int FinalizaProcuraRegistroLog(LogSearchHandle** handle)
{
    // The caller's pointer is set to null at the end, so finishing twice returns 1 and frees
    // nothing again.
    if (!handle || !*handle) return 1;
    LogSearchHandle* h = *handle;
    CloseSearchFiles(h);
    FreeList(h->pending);
    NV_MemFree(h);
    *handle = nullptr;
    return 0;
}

int IniciaProcuraRegistroLogNsu(LogSearchHandle** out, const char* mmdd, const char* company, const char* nsu)
{
    if (!out) return -NV_EINVAL;
    *out = nullptr;
    if (!company) return kLogErrSearchNoCompany;
    // A first check that the NSU converts at all, made with no base before any file is opened.
    if (!nsu || NV_StrLenN(nsu, 7) != 6 || LogNsuToRecordNumber(nsu, -1, 0) < 0) return -NV_EINVAL;
    int rc = IniciaProcuraRegistroLog(out, mmdd, company, 0);
    if (rc != 0) return rc;
    LogSearchHandle* h = *out;
    // Taken only now: the start above held the mutex itself and released it on return.
    MutexHold hold(&g_logMutex);
    // The NSU's own record; a forward search never starts before the offset in force.
    const int64_t n = LogNsuToRecordNumber(nsu, h->nsuBase, g_def.mode500k);
    // For record 40 a walk starting at 1 jumps to 40, while one starting at an offset of 500 stays
    // at 500. A number past the last record is accepted, and the first read then returns 2.
    if (n > h->current) h->current = n;
    return 0;
}

// ---- sequential processing --------------------------------------------------------------------

int IniciaProcessamentoSequencialLog(LogSequentialHandle** out, const char* company, const char* terminal,
                                     const char* mmdd, int direction)
{
    // Walks a single day file, of a company or of one terminal, where the search can cover many
    // directories.
    if (!out) return -NV_EINVAL;
    *out = nullptr;
    LogSequentialHandle* h = static_cast<LogSequentialHandle*>(NV_MemMallocZero(sizeof(LogSequentialHandle)));
    if (!h) return 1;
    h->nsuBase = -1;
    h->direction = direction;
    MutexHold hold(&g_logMutex);
    if (!Defined() || !SearchDate(mmdd, h->date)) {
        NV_MemFree(h);
        return kLogErrSearchDate;
    }
    // From here on the caller holds the handle and finishes it, whatever the result.
    *out = h;
    LogFileCacheEntry e;
    int rc = OpenDayFiles(company ? company : "00000000", terminal, h->date, false, &e);
    // The handle stays with the caller although no file is open; reads on it return 1, and the
    // caller still has to finish it.
    if (rc != 0) return rc < 0 ? rc : -rc;
    h->mainFile = e.mainFile;
    h->complementFile = e.complementFile;
    h->nsuBase = e.nsuBase;
    CopyN(h->company, sizeof h->company, e.company, 8);
    int64_t size = 0;
    if (FileSize(h->mainFile, &size) != NV_SUCCESS || size < 0) {
        // The exception to the rule above: the handle is taken back and *out is null again, so a
        // finish call after this returns 1 and does nothing. Closing e closes the files, as the
        // handle holds the same pointers.
        CloseEntryFiles(&e);
        NV_MemFree(h);
        *out = nullptr;
        return kLogErrSearchCount;
    }
    h->lastRecord = LastRecordOf(size);
    // The NSU offset plays no part here, unlike in the search: the walk takes in all records from
    // 1 to the last one at the time of the start.
    h->current = direction == 0 ? 1 : h->lastRecord;
    return 0;
}

int LeRegistroSequencialLog(LogSequentialHandle* h, void* mainBuffer, void* complementBuffer)
{
    // A null mainFile is a handle whose start failed to open the day's files.
    if (!h || !mainBuffer || !h->mainFile) return 1;
    int64_t n;
    if (h->direction == 0) {
        // The files stay open at the end, so repeated reads go on returning 2.
        if (h->current > h->lastRecord) return 2;
        n = h->current++;
    } else {
        if (h->current <= 0) return 2;
        n = h->current--;
    }
    return ReadWalked(h->mainFile, h->complementFile, n, static_cast<uint8_t*>(mainBuffer),
                      static_cast<uint8_t*>(complementBuffer));
}

int RegravaRegistroSequencialLog(LogSequentialHandle* h, void* mainRecord, void* complement)
{
    if (!h) return 1;
    // The last record read can still be rewritten after a read returned 2: with lastRecord 9,
    // current rests at 10 forwards, giving 9, and at 0 backwards, giving 1. Before the first read
    // the result is 0 or lastRecord + 1, and RewriteWalked refuses both.
    const int64_t n = h->direction == 0 ? h->current - 1 : h->current + 1;
    return RewriteWalked(h->mainFile, h->complementFile, n, h->lastRecord, h->date, h->company, h->nsuBase,
                         static_cast<uint8_t*>(mainRecord), static_cast<uint8_t*>(complement));
}

int FinalizaProcessamentoSequencialLog(LogSequentialHandle** handle)
{
    if (!handle || !*handle) return 1;
    LogSequentialHandle* h = *handle;
    // Tested one by one, because a handle from a failed start has no files but must still be
    // freed.
    if (h->mainFile) NV_FileClose(&h->mainFile);
    if (h->complementFile) NV_FileClose(&h->complementFile);
    NV_MemFree(h);
    *handle = nullptr;
    return 0;
}
