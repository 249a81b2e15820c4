// reversal_sequence.cpp - the reversals' field-11 counter across starts (see reversal_sequence.h).
#include "reversal_sequence.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "audit.h"
#include "context.h"
#include "nbibllog.h"
#include "nv_file.h"
#include "trace_routing.h"
#include "utilities.h"

namespace {

const char kTraceId[] = "tvodravo";

// What this run last noted (or found noted today at its start).
struct Note {
    char day[9] = "";  // DDMMYYYY, empty: nothing noted
    uint32_t last = 0;
    bool wrapped = false;
};
Note g_note;
bool g_toldUnwritable = false;
bool g_unread = false;  // the note was there at the start and could not be read

void DayText(char out[9], int day, int month, int year)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02u%02u%04u", unsigned(day) % 100, unsigned(month) % 100, unsigned(year) % 10000);
    std::memcpy(out, text, 8);
    out[8] = '\0';
}

uint32_t After(uint32_t value)
{
    return value >= kReversalSequenceLast || value < kReversalSequenceFirst ? kReversalSequenceFirst : value + 1;
}

// The note as its 18 bytes say, or false when they do not read as a note.
bool ParseNote(const char* bytes, size_t length, Note* out)
{
    if (length != kReversalSequenceNoteSize || bytes[8] != ' ' || bytes[15] != ' ' || bytes[17] != '\n') return false;
    for (int i = 0; i < 15; ++i)
        if (i != 8 && (bytes[i] < '0' || bytes[i] > '9')) return false;
    if (bytes[16] != 'V' && bytes[16] != '-') return false;
    uint32_t value = 0;
    for (int i = 9; i < 15; ++i) value = value * 10 + uint32_t(bytes[i] - '0');
    if (value < kReversalSequenceFirst || value > kReversalSequenceLast) return false;
    std::memcpy(out->day, bytes, 8);
    out->day[8] = '\0';
    out->last = value;
    out->wrapped = bytes[16] == 'V';
    return true;
}

// The note's file without a buffering layer, owner-only when created.
NV_RESULT OpenNote(const char* path, uint32_t flags, NV_FILE** out)
{
    NV_FILE_ATTR* attr = nullptr;
    NV_RESULT rc = NV_FileAttrCreate(&attr);
    if (rc == NV_SUCCESS) rc = NV_FileAttrSetMode(&attr, NV_FILE_LAYER_NONE);
    if (rc == NV_SUCCESS) rc = NV_FileAttrSetPermissions(&attr, 0600);
    if (rc == NV_SUCCESS) rc = NV_FileOpen(out, path, flags, &attr);
    NV_FileAttrDestroy(&attr);
    return rc;
}

NV_RESULT WriteNote(const Note& n)
{
    // Nowhere to keep it before the log is defined.
    const TransactionLogDefinition* def = GetTransactionLogDefinition();
    if (!def || def->mainRecordSize == 0) return NV_SUCCESS;
    char path[NV_FILE_PATH_MAX + 1];
    ReversalSequencePath(path, sizeof path);
    char bytes[kReversalSequenceNoteSize + 1];
    std::snprintf(bytes, sizeof bytes, "%.8s %06u %c\n", n.day, unsigned(n.last), n.wrapped ? 'V' : '-');
    NV_FILE* f = nullptr;
    NV_RESULT rc = OpenNote(path, NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS, &f);
    if (rc != NV_SUCCESS) return rc;
    // One write in place: a kill leaves the old note or the new one.
    size_t written = 0;
    rc = NV_FileObjPwrite(f, &written, bytes, kReversalSequenceNoteSize, 0);
    if (rc == NV_SUCCESS && written != kReversalSequenceNoteSize) rc = NV_EIO;
    const NV_RESULT closed = NV_FileClose(&f);
    return rc == NV_SUCCESS ? closed : rc;
}

enum class Read { Missing, Unread, Found };

// The note as the file holds it: Missing when there is none (or it is no note), Unread when the
// file is there and cannot be read.
Read ReadNote(Note* out)
{
    char path[NV_FILE_PATH_MAX + 1];
    ReversalSequencePath(path, sizeof path);
    NV_FILE* f = nullptr;
    const NV_RESULT opened = OpenNote(path, NV_FILE_READ | NV_FILE_OPEN_EXISTING, &f);
    if (opened != NV_SUCCESS) return opened == NV_ENOENT ? Read::Missing : Read::Unread;
    char bytes[kReversalSequenceNoteSize + 1] = {};
    size_t got = 0;
    const NV_RESULT rc = NV_FileObjPread(f, &got, bytes, sizeof bytes, 0);
    NV_FileClose(&f);
    if (rc != NV_SUCCESS) return Read::Unread;
    return ParseNote(bytes, got, out) ? Read::Found : Read::Missing;
}

// Where the counter goes on from start (a value of the day given) after the note found: today's
// values so far run up to the last one noted (from the first start's value, or all of them once
// the counter went round). A note of another day leaves start as it is.
uint32_t StartAfterNote(const Note& found, uint32_t start, int day, int month, int year)
{
    char today[9];
    DayText(today, day, month, year);
    if (std::strcmp(found.day, today) != 0) return start;
    g_note = found;
    if (found.wrapped || start <= found.last) return After(found.last);
    return start;
}

}  // namespace

void ReversalSequencePath(char* out, size_t size)
{
    const TransactionLogDefinition* def = GetTransactionLogDefinition();
    const char* dir = def && def->logDirectory[0] ? def->logDirectory : "log";
    std::snprintf(out, size, "%s/%s", dir, kReversalSequenceFileName);
}

uint32_t reversal_sequence_start(int hour, int minute, int day, int month, int year)
{
    const uint32_t start = kReversalSequenceFirst + uint32_t(hour) * 60u + uint32_t(minute);
    g_note = Note{};
    g_unread = false;
    Note found;
    const Read read = ReadNote(&found);
    if (read == Read::Unread) {
        // Read again before the first value is taken (and noted over it).
        g_unread = true;
        return start;
    }
    return read == Read::Found ? StartAfterNote(found, start, day, month, year) : start;
}

uint32_t next_reversal_value()
{
    uint32_t& counter = Bank().reversalSequence;
    struct tm t;
    local_time_now(&t);
    if (g_unread) {
        // The start could not read the note: read now, before the first value goes (one that still
        // cannot be read is written over).
        Note found;
        const Read read = ReadNote(&found);
        if (read != Read::Unread) g_unread = false;
        if (read == Read::Found) counter = StartAfterNote(found, counter, t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
        if (read == Read::Unread) {
            WriteAuditText('\0', "Nota dos desfazimentos ilegivel: o campo 11 pode repetir apos reinicio", kTraceId,
                           "next_reversal_value", __FILE__, __LINE__);
            g_unread = false;
        }
    }
    const uint32_t value = counter;
    counter = counter >= kReversalSequenceLast ? kReversalSequenceFirst : counter + 1;

    char today[9];
    DayText(today, t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
    if (std::strcmp(g_note.day, today) != 0) {
        g_note.wrapped = false;
        std::memcpy(g_note.day, today, sizeof today);
    } else if (value <= g_note.last) {
        g_note.wrapped = true;
    }
    g_note.last = value;
    const NV_RESULT rc = WriteNote(g_note);
    if (rc == NV_SUCCESS) {
        g_toldUnwritable = false;
    } else if (!g_toldUnwritable) {
        char text[160];
        std::snprintf(text, sizeof text, "Erro %d ao gravar %s: o campo 11 dos desfazimentos pode repetir apos reinicio",
                      int(rc), kReversalSequenceFileName);
        WriteAuditText('\0', text, kTraceId, "next_reversal_value", __FILE__, __LINE__);
        WriteOperatorMessage(text);
        g_toldUnwritable = true;
    }
    return value;
}

void ForgetReversalSequenceForTest()
{
    g_note = Note{};
    g_unread = false;
    g_toldUnwritable = false;
}
