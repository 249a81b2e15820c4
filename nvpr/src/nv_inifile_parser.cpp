// nv_inifile_parser.cpp - the ini line parser and the reader over a text in memory.
//
// The parse keeps one 4096-byte working buffer: the current section name at its front (it must
// stay valid for the key events that follow its header), then the pending line. When the line's
// end is not yet in the buffer, both are moved to the front and the reader fills what is left
// behind them. A line that cannot fit is refused with NV_EILSEQ.
#include "nv_inifile_parser.h"

#include <cstring>

#include "nv_string.h"

namespace {

struct Lexer {
    char buffer[NV_INIFILE_LEXER_BUFFER];
    size_t fill;      // bytes of text in the buffer; buffer[fill] is always 0
    size_t position;  // start of the next line
    size_t sectionOffset;
    size_t sectionLength;
    bool orphan;      // after a broken header: key lines are delivered as other lines
    const char* lineEnd;
    size_t lineEndLength;
    bool lineEndFixed;
    bool exhausted;
    NV_INIFILE_READER_FN reader;
    void* readerContext;
};

bool IsLeadingBlank(char c) { return c == ' ' || c == '\t' || c == '\x1a'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Moves the section name and the pending line to the front and reads behind them.
NV_RESULT Refill(Lexer* lx, size_t* lineStart)
{
    size_t pending = lx->fill - *lineStart;
    size_t keep = lx->sectionLength + pending;
    if (keep >= NV_INIFILE_LEXER_TEXT) return NV_EILSEQ;
    if (lx->sectionLength) memmove(lx->buffer, lx->buffer + lx->sectionOffset, lx->sectionLength);
    lx->sectionOffset = 0;
    if (pending) memmove(lx->buffer + lx->sectionLength, lx->buffer + *lineStart, pending);
    *lineStart = lx->sectionLength;
    lx->fill = keep;
    lx->buffer[lx->fill] = 0;

    size_t room = NV_INIFILE_LEXER_TEXT - keep;
    size_t count = 0;
    NV_RESULT rc = lx->reader(lx->readerContext, &count, lx->buffer + keep, room);
    if (rc != NV_SUCCESS && rc != NV_FINISHED) return rc;
    if (count > room) count = room;  // a reader that claims more than it was given
    lx->fill += count;
    lx->buffer[lx->fill] = 0;
    // A reader that delivers nothing has nothing more to deliver.
    if (rc == NV_FINISHED || count == 0) lx->exhausted = true;
    return NV_SUCCESS;
}

void Classify(Lexer* lx, NV_INIFILE_EVENT* ev, const char* line, size_t length, unsigned flags)
{
    static const char kEmpty[] = "";
    ev->section = kEmpty;
    ev->sectionLength = 0;
    ev->key = kEmpty;
    ev->keyLength = 0;
    ev->value = kEmpty;
    ev->valueLength = 0;
    ev->line = line;
    ev->lineLength = length;
    ev->kind = NV_INIFILE_EVENT_OTHER;

    // A zero byte ends what the line says.
    const void* nul = memchr(line, 0, length);
    size_t used = nul ? static_cast<size_t>(static_cast<const char*>(nul) - line) : length;

    size_t i = 0;
    while (i < used && IsLeadingBlank(line[i])) ++i;
    if (i == used || line[i] == ';') return;  // blank line or comment

    if (line[i] == '[') {
        size_t close = used;
        while (close > i + 1 && line[close - 1] != ']') --close;
        // close is one past the last ']', or i + 1 when there is none.
        if (close <= i + 2) {  // no ']' or an empty name: not a header
            lx->orphan = true;
            return;
        }
        lx->orphan = false;
        lx->sectionOffset = static_cast<size_t>(line - lx->buffer) + i + 1;
        lx->sectionLength = close - 1 - (i + 1);
        ev->kind = NV_INIFILE_EVENT_HEADER;
        ev->section = lx->buffer + lx->sectionOffset;
        ev->sectionLength = lx->sectionLength;
        return;
    }

    const void* eq = memchr(line + i, '=', used - i);
    if (!eq || lx->orphan) return;
    size_t e = static_cast<size_t>(static_cast<const char*>(eq) - line);
    size_t keyEnd = e;
    while (keyEnd > i && IsBlank(line[keyEnd - 1])) --keyEnd;
    size_t v = e + 1;
    while (v < used && IsBlank(line[v])) ++v;
    size_t vEnd = used;
    while (vEnd > v && IsBlank(line[vEnd - 1])) --vEnd;
    if (!(flags & NV_INIFILE_KEEP_QUOTES) && vEnd - v >= 2 && line[v] == line[vEnd - 1] &&
        (line[v] == '"' || line[v] == '\'')) {
        ++v;
        --vEnd;
    }
    ev->kind = NV_INIFILE_EVENT_KEY;
    ev->section = lx->buffer + lx->sectionOffset;
    ev->sectionLength = lx->sectionLength;
    ev->key = line + i;
    ev->keyLength = keyEnd - i;
    ev->value = line + v;
    ev->valueLength = vEnd - v;
}

}  // namespace

NV_RESULT NV_InifileParse(NV_INIFILE_READER_FN reader, void* readerContext,
                          NV_INIFILE_HANDLER_FN handler, void* handlerContext, const char* user,
                          unsigned flags)
{
    if (!reader || !handler) return NV_EINVAL;
    Lexer lx;
    lx.fill = 0;
    lx.position = 0;
    lx.buffer[0] = 0;
    lx.sectionOffset = 0;
    lx.sectionLength = 0;
    lx.orphan = false;
    lx.lineEnd = "\r\n";
    lx.lineEndLength = 2;
    lx.lineEndFixed = false;
    lx.exhausted = false;
    lx.reader = reader;
    lx.readerContext = readerContext;

    NV_INIFILE_EVENT ev;
    ev.user = user ? user : "";

    for (;;) {
        size_t start = lx.position;
        size_t scan = start;
        size_t end;        // end of the line's text
        size_t endLength;  // bytes of its line end
        for (;;) {
            while (scan < lx.fill && lx.buffer[scan] != '\r' && lx.buffer[scan] != '\n') ++scan;
            // A CR at the end of the data may still be followed by an LF.
            bool needMore = scan == lx.fill || (lx.buffer[scan] == '\r' && scan + 1 == lx.fill);
            if (!needMore || lx.exhausted) break;
            size_t before = start;
            NV_RESULT rc = Refill(&lx, &start);
            if (rc != NV_SUCCESS) return rc;
            scan = scan - before + start;
        }
        if (scan == lx.fill) {
            if (start == lx.fill) break;  // end of the document
            end = scan;
            endLength = 0;
        } else {
            end = scan;
            endLength = (lx.buffer[scan] == '\r' && scan + 1 < lx.fill && lx.buffer[scan + 1] == '\n')
                            ? 2 : 1;
        }
        if (endLength && !lx.lineEndFixed) {
            lx.lineEndFixed = true;
            if (endLength == 2) {
                lx.lineEnd = "\r\n";
            } else {
                lx.lineEnd = lx.buffer[scan] == '\n' ? "\n" : "\r";
            }
            lx.lineEndLength = endLength;
        }
        lx.position = end + endLength;

        ev.lineEnd = lx.lineEnd;
        ev.lineEndLength = lx.lineEndLength;
        Classify(&lx, &ev, lx.buffer + start, end - start, flags);
        if (ev.kind == NV_INIFILE_EVENT_OTHER && !(flags & NV_INIFILE_OTHER_LINES)) continue;
        NV_RESULT rc = handler(&ev, handlerContext);
        if (rc == NV_FINISHED) break;
        if (rc != NV_SUCCESS) return rc;
    }

    static const char kEmpty[] = "";
    ev.section = kEmpty;
    ev.sectionLength = 0;
    ev.key = kEmpty;
    ev.keyLength = 0;
    ev.value = kEmpty;
    ev.valueLength = 0;
    ev.line = kEmpty;
    ev.lineLength = 0;
    ev.lineEnd = lx.lineEnd;
    ev.lineEndLength = lx.lineEndLength;
    ev.kind = NV_INIFILE_EVENT_END;
    NV_RESULT rc = handler(&ev, handlerContext);
    return rc == NV_FINISHED ? NV_SUCCESS : rc;
}

NV_RESULT NV_InifileReaderMemory(void* context, size_t* count, void* dst, size_t room)
{
    auto* r = static_cast<NV_INIFILE_MEMORY_READER*>(context);
    size_t left = r->length - r->position;
    size_t n = left < room ? left : room;
    if (n) memcpy(dst, r->data + r->position, n);
    r->position += n;
    *count = n;
    return r->position == r->length ? NV_FINISHED : NV_SUCCESS;
}

NV_RESULT NV_InifileParseBuffer(const void* data, size_t length, NV_INIFILE_HANDLER_FN handler,
                                void* handlerContext, const char* user, unsigned flags)
{
    NV_INIFILE_MEMORY_READER r = {static_cast<const char*>(data), data ? length : 0, 0};
    return NV_InifileParse(NV_InifileReaderMemory, &r, handler, handlerContext, user, flags);
}

NV_RESULT NV_InifileFindValue(const NV_INIFILE_EVENT* ev, void* context)
{
    auto* s = static_cast<NV_INIFILE_VALUE_SEARCH*>(context);
    if (ev->kind != NV_INIFILE_EVENT_KEY) return NV_SUCCESS;
    if (NV_StrCaseCompareLen(ev->section, ev->sectionLength, s->section, s->sectionLength) != 0 ||
        NV_StrCaseCompareLen(ev->key, ev->keyLength, s->key, s->keyLength) != 0) {
        return NV_SUCCESS;
    }
    s->found = true;
    s->valueLength = ev->valueLength;
    const size_t n = ev->valueLength < s->size ? ev->valueLength : s->size - 1;
    memcpy(s->buffer, ev->value, n);
    s->buffer[n] = 0;
    s->delivered = n;
    return NV_FINISHED;
}
