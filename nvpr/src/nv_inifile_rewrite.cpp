// nv_inifile_rewrite.cpp - reading ini files from disk, their identity, and the safe rewrite.
//
// A rewrite never changes the ini file in place: the merged document goes to a new temporary file
// in the same directory (so the rename stays on one file system), which is flushed to the disk
// and then renamed over the ini file. Readers see either the old or the new file, never a mix,
// and a failure at any step leaves the old file as it was.
#include <cstdint>
#include <cstring>
#include <ctime>

#include "nv_inifile_parser.h"
#include "nv_inifile_sysio.h"

namespace {

// The identity is taken on every checked access of a cached file, so its times are broken down
// here by arithmetic (UTC, proleptic Gregorian calendar) rather than through gmtime_r, which takes
// the C library's time-zone lock on every call. Times beyond some thirty thousand years either
// side of 1970 still go through gmtime_r, so that every time gives the same fields as before.
void ToDateTime(NV_DATETIME* out, const struct statx_timestamp& ts)
{
    constexpr int64_t kArithmeticRange = int64_t(1) << 40;  // seconds
    const int64_t seconds = ts.tv_sec;
    struct tm tm;
    if (seconds > -kArithmeticRange && seconds < kArithmeticRange) {
        int64_t days = seconds / 86400, rest = seconds % 86400;
        if (rest < 0) {
            rest += 86400;
            --days;
        }
        // Day count to year, month and day, with years starting on 1 March (400-year eras).
        const int64_t z = days + 719468;
        const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        const int64_t dayOfEra = z - era * 146097;
        const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 = March
        const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
        const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
        memset(&tm, 0, sizeof tm);
        tm.tm_year = static_cast<int>(year - 1900);
        tm.tm_mon = static_cast<int>(month - 1);
        tm.tm_mday = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
        tm.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1 January 1970 was a Thursday
        tm.tm_hour = static_cast<int>(rest / 3600);
        tm.tm_min = static_cast<int>(rest / 60 % 60);
        tm.tm_sec = static_cast<int>(rest % 60);
    } else {
        time_t t = static_cast<time_t>(seconds);
        if (!gmtime_r(&t, &tm)) memset(&tm, 0, sizeof tm);
    }
    NV_DateTimeFromTm(out, &tm);
    out->nanoseconds = ts.tv_nsec;
}

void FillIdentity(NV_INIFILE_IDENTITY* id, const struct statx& st, bool withIndex)
{
    memset(id, 0, sizeof *id);
    if (st.stx_mask & STATX_BTIME) ToDateTime(&id->creationTime, st.stx_btime);
    ToDateTime(&id->lastWriteTime, st.stx_mtime);
    id->size = st.stx_size;
    if (withIndex) {
        id->fileIndex = st.stx_ino;
        id->device = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
        id->hasFileIndex = 1;
    }
    id->state = 2;
}

bool SameTime(const NV_DATETIME& a, const NV_DATETIME& b)
{
    return NV_DateTimeCompare(&a, &b) == 0;  // the weekday does not count
}

struct ParseContext {
    NV_INIFILE_WRITER* writer;
    NV_INIFILE_REWRITE_FN handler;
    void* userData;
};

NV_RESULT ForwardEvent(const NV_INIFILE_EVENT* ev, void* context)
{
    auto* c = static_cast<ParseContext*>(context);
    return c->handler(ev, c->writer, c->userData);
}

// Ini files are read through the runtime's own buffer layer (its buffer size is the profile's).
NV_RESULT OpenRead(NV_FILE* file, const char* path)
{
    NV_FILE_ATTR attr;
    NV_FileAttrGetDefaults(&attr);
    attr.mode = (attr.mode & ~static_cast<uint32_t>(NV_FILE_LAYER_MASK)) | NV_FILE_LAYER_BUFFER;
    NV_FILE_ATTR* attrp = &attr;
    return NV_FileOpenObject(file, path, NV_FILE_READ | NV_FILE_OPEN_EXISTING, &attrp);
}

}  // namespace

void NV_InifileIdentityAbsent(NV_INIFILE_IDENTITY* identity)
{
    memset(identity, 0, sizeof *identity);
    identity->size = ~static_cast<uint64_t>(0);
    identity->state = 2;
}

NV_RESULT NV_InifileIdentityOfFile(NV_INIFILE_IDENTITY* identity, NV_FILE* file)
{
    struct statx st;
    identity->state = 0;
    NV_RESULT rc = NV_InifileSysStatFile(file, &st);
    if (rc != NV_SUCCESS) return rc;
    FillIdentity(identity, st, true);
    return NV_SUCCESS;
}

NV_RESULT NV_InifileIdentityOfPath(NV_INIFILE_IDENTITY* identity, const char* path,
                                   int withFileIndex)
{
    struct statx st;
    identity->state = 0;
    NV_RESULT rc = NV_InifileSysStatPath(path ? path : "", &st);
    if (rc == NV_ENOENT) {
        NV_InifileIdentityAbsent(identity);
        return NV_SUCCESS;
    }
    if (rc != NV_SUCCESS) return rc;
    FillIdentity(identity, st, withFileIndex != 0);
    return NV_SUCCESS;
}

int NV_InifileIdentityEqual(const NV_INIFILE_IDENTITY* a, const NV_INIFILE_IDENTITY* b)
{
    if (a->hasFileIndex && b->hasFileIndex &&
        (a->fileIndex != b->fileIndex || a->device != b->device)) {
        return 0;
    }
    return a->size == b->size && SameTime(a->creationTime, b->creationTime) &&
           SameTime(a->lastWriteTime, b->lastWriteTime);
}

NV_RESULT NV_InifileReaderRead(void* context, size_t* count, void* dst, size_t room)
{
    NV_RESULT rc = NV_FileObjRead(static_cast<NV_FILE*>(context), count, dst, room);
    if (rc == NV_SUCCESS && *count == 0 && room) return NV_FINISHED;
    return rc;
}

NV_RESULT NV_InifileScanFile(NV_INIFILE_HANDLER_FN handler, void* userData, const char* path,
                             unsigned flags)
{
    if (!path) path = "";
    NV_FILE file;
    NV_RESULT rc = OpenRead(&file, path);
    if (rc != NV_SUCCESS) return rc;
    rc = NV_InifileParse(NV_InifileReaderRead, &file, handler, userData, path, flags);
    NV_RESULT closed = NV_FileCloseObject(&file);
    return rc != NV_SUCCESS ? rc : closed;
}

NV_RESULT NV_InifileParseFile(void* userData, NV_FILE* output,
                              NV_INIFILE_IDENTITY* identity, const char* path,
                              NV_INIFILE_REWRITE_FN handler)
{
    if (!path) path = "";
    NV_INIFILE_WRITER writer;
    NV_InifileWriterInit(&writer, output);
    ParseContext context = {&writer, handler, userData};

    NV_FILE file;
    NV_RESULT rc = OpenRead(&file, path);
    if (rc == NV_ENOENT) {
        if (!output && identity) NV_InifileIdentityAbsent(identity);
        // An empty document: the handler sees only the end event.
        rc = NV_InifileParseBuffer(nullptr, 0, ForwardEvent, &context, path,
                                   NV_INIFILE_OTHER_LINES | NV_INIFILE_KEEP_QUOTES);
        NV_InifileWriterResetLayout(&writer);
        return rc;
    }
    if (rc != NV_SUCCESS) {
        NV_InifileWriterResetLayout(&writer);
        return rc;
    }
    if (!output && identity) rc = NV_InifileIdentityOfFile(identity, &file);
    if (rc == NV_SUCCESS) {
        rc = NV_InifileParse(NV_InifileReaderRead, &file, ForwardEvent, &context, path,
                             NV_INIFILE_OTHER_LINES | NV_INIFILE_KEEP_QUOTES);
    }
    NV_RESULT closed = NV_FileCloseObject(&file);
    NV_InifileWriterResetLayout(&writer);
    return rc != NV_SUCCESS ? rc : closed;
}

NV_RESULT NV_InifileRewriteThroughTemp(void* userData, NV_INIFILE_IDENTITY* identity,
                                       const char* path, NV_INIFILE_REWRITE_FN handler)
{
    if (!path || !*path) return NV_EINVAL;
    char tempName[NV_INIFILE_TEMP_NAME_SIZE];
    NV_FILE temp;
    NV_RESULT rc = NV_InifileSysCreateTemp(&temp, tempName, sizeof tempName, path);
    if (rc != NV_SUCCESS) return rc;

    rc = NV_InifileParseFile(userData, &temp, nullptr, path, handler);
    if (rc == NV_SUCCESS) rc = NV_FileObjFlush(&temp, 0);  // the buffer, then to the disk
    if (rc == NV_SUCCESS) rc = NV_InifileSysRename(tempName, path);
    if (rc == NV_SUCCESS) {
        // The identity is taken from the open file after the rename: it is the file now under
        // the ini file's name (the status-change time, which the rename moves, is not part of it).
        NV_INIFILE_IDENTITY written;
        rc = NV_InifileIdentityOfFile(&written, &temp);
        NV_RESULT closed = NV_FileCloseObject(&temp);
        if (rc == NV_SUCCESS) rc = closed;
        if (rc == NV_SUCCESS && identity) *identity = written;
        return rc;
    }
    NV_FileCloseObject(&temp);  // whatever it still buffers goes with the file
    NV_InifileSysRemove(tempName);
    return rc;
}

NV_RESULT NV_InifileRewrite(NV_INIFILE_IDENTITY* identity, const char* path, int rewrite,
                            NV_INIFILE_REWRITE_FN handler, void* userData)
{
    if (rewrite) return NV_InifileRewriteThroughTemp(userData, identity, path, handler);
    return NV_InifileParseFile(userData, nullptr, identity, path, handler);
}
