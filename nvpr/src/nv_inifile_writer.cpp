// nv_inifile_writer.cpp - the layout-keeping ini writer.
//
// The handler of a rewrite tells the writer what each parsed line becomes: written unchanged,
// written with a new value, left out, or preceded by new lines. The writer remembers the look of
// the last header and key line it was shown (brackets and text around the name; indent,
// separator, trailer and quote character around a value) and the document's line end, so that
// lines it makes up itself look like their neighbours.
#include "nv_inifile_parser.h"

#include <cstring>

#include "nv_file.h"
#include "nv_memory.h"

namespace {

NV_RESULT Put(NV_INIFILE_WRITER* w, const char* data, size_t length)
{
    if (!w->output || !length) return NV_SUCCESS;
    size_t written = 0;
    NV_RESULT rc = NV_FileObjWrite(w->output, &written, data, length);
    if (rc == NV_SUCCESS && written != length) rc = NV_EIO;
    return rc;
}

NV_RESULT PutText(NV_INIFILE_WRITER* w, const NV_INIFILE_TEXT* t)
{
    return Put(w, t->data, t->length);
}

bool HasLineBreak(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\r' || text[i] == '\n' || text[i] == 0) return true;
    }
    return false;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The key rule shared by the caller check and the writer.
bool KeyIsWritable(const char* key, size_t length)
{
    if (HasLineBreak(key, length) || memchr(key, '=', length)) return false;
    size_t i = 0;
    while (i < length && (key[i] == ' ' || key[i] == '\t' || key[i] == '\x1a')) ++i;
    return i == length || (key[i] != '[' && key[i] != ';');
}

void InitText(NV_INIFILE_TEXT* t)
{
    t->length = 0;
    t->capacity = 0;
    t->data = t->local;
}

void SetDefault(NV_INIFILE_TEXT* t, const char* text)
{
    // Defaults are short: they always fit the inline storage, so this cannot fail.
    NV_InifileWriterSetText(t, text, strlen(text));
}

}  // namespace

NV_RESULT NV_InifileWriterSetText(NV_INIFILE_TEXT* slot, const char* text, size_t length)
{
    size_t capacity = (length + 7) & ~static_cast<size_t>(7);
    if (capacity != slot->capacity) {
        char* storage = slot->local;
        if (capacity > sizeof slot->local) {
            storage = static_cast<char*>(NV_MemMalloc(capacity));
            if (!storage) return NV_ENOMEM;
        }
        if (slot->data != slot->local) NV_MemFree(slot->data);
        slot->data = storage;
        slot->capacity = capacity;
    }
    if (length) memmove(slot->data, text, length);
    slot->length = length;
    return NV_SUCCESS;
}

void NV_InifileWriterResetLayout(NV_INIFILE_WRITER* w)
{
    SetDefault(&w->opening, "[");
    SetDefault(&w->closing, "]");
    SetDefault(&w->indent, "  ");
    SetDefault(&w->separator, "=");
    SetDefault(&w->trailer, "");
    SetDefault(&w->lineEnd, "\r\n");
    w->quote = '"';
}

void NV_InifileWriterInit(NV_INIFILE_WRITER* w, NV_FILE* output)
{
    w->handlers.end = NV_InifileWriterEnd;
    w->handlers.begin = NV_InifileWriterBegin;
    w->handlers.section = NV_InifileWriterSection;
    w->handlers.keyValue = NV_InifileWriterKeyValue;
    w->handlers.sectionLayout = NV_InifileWriterSectionLayout;
    w->handlers.keyLayout = NV_InifileWriterKeyLayout;
    w->handlers.lineEnd = NV_InifileWriterLineEnd;
    w->handlers.comment = NV_InifileWriterComment;
    w->output = output;
    InitText(&w->opening);
    InitText(&w->closing);
    InitText(&w->indent);
    InitText(&w->separator);
    InitText(&w->trailer);
    InitText(&w->lineEnd);
    NV_InifileWriterResetLayout(w);
}

NV_RESULT NV_InifileWriterEnd(NV_INIFILE_WRITER* w)
{
    if (!w->output) return NV_SUCCESS;
    return NV_FileObjFlush(w->output, NV_FILE_FLUSH_LAYER);
}

NV_RESULT NV_InifileWriterBegin(NV_INIFILE_WRITER* w)
{
    NV_InifileWriterResetLayout(w);
    return NV_SUCCESS;
}

NV_RESULT NV_InifileWriterSection(NV_INIFILE_WRITER* w, const char* name, size_t length)
{
    // Names read from a file may hold ']' (the header runs to the last one); only a line break
    // would change the document's structure here.
    if (HasLineBreak(name, length)) return NV_EINVAL;
    NV_RESULT rc = PutText(w, &w->opening);
    if (rc == NV_SUCCESS) rc = Put(w, name, length);
    if (rc == NV_SUCCESS) rc = PutText(w, &w->closing);
    if (rc == NV_SUCCESS) rc = PutText(w, &w->lineEnd);
    return rc;
}

NV_RESULT NV_InifileWriterKeyValue(NV_INIFILE_WRITER* w, const char* key, size_t keyLength,
                                   const char* value, size_t valueLength)
{
    if (!KeyIsWritable(key, keyLength) || HasLineBreak(value, valueLength)) return NV_EINVAL;
    // Quote what the next read would otherwise trim or unquote.
    bool quoted = valueLength >= 2 &&
                  (IsBlank(value[0]) || IsBlank(value[valueLength - 1]) ||
                   (IsQuote(value[0]) && value[0] == value[valueLength - 1]));
    NV_RESULT rc = PutText(w, &w->indent);
    if (rc == NV_SUCCESS) rc = Put(w, key, keyLength);
    if (rc == NV_SUCCESS) rc = PutText(w, &w->separator);
    if (rc == NV_SUCCESS && quoted) rc = Put(w, &w->quote, 1);
    if (rc == NV_SUCCESS) rc = Put(w, value, valueLength);
    if (rc == NV_SUCCESS && quoted) rc = Put(w, &w->quote, 1);
    if (rc == NV_SUCCESS) rc = PutText(w, &w->trailer);
    if (rc == NV_SUCCESS) rc = PutText(w, &w->lineEnd);
    return rc;
}

NV_RESULT NV_InifileWriterSectionLayout(NV_INIFILE_WRITER* w, const NV_INIFILE_EVENT* ev)
{
    if (ev->kind != NV_INIFILE_EVENT_HEADER) return NV_SUCCESS;
    size_t nameStart = static_cast<size_t>(ev->section - ev->line);
    size_t nameEnd = nameStart + ev->sectionLength;
    NV_RESULT rc = NV_InifileWriterSetText(&w->opening, ev->line, nameStart);
    if (rc == NV_SUCCESS) {
        rc = NV_InifileWriterSetText(&w->closing, ev->line + nameEnd, ev->lineLength - nameEnd);
    }
    return rc;
}

NV_RESULT NV_InifileWriterKeyLayout(NV_INIFILE_WRITER* w, const NV_INIFILE_EVENT* ev)
{
    if (ev->kind != NV_INIFILE_EVENT_KEY) return NV_SUCCESS;
    size_t keyStart = static_cast<size_t>(ev->key - ev->line);
    size_t keyEnd = keyStart + ev->keyLength;
    size_t valueStart = static_cast<size_t>(ev->value - ev->line);
    size_t valueEnd = valueStart + ev->valueLength;
    NV_RESULT rc = NV_InifileWriterSetText(&w->indent, ev->line, keyStart);
    if (rc == NV_SUCCESS) rc = NV_InifileWriterSetText(&w->separator, ev->line + keyEnd, valueStart - keyEnd);
    if (rc == NV_SUCCESS) rc = NV_InifileWriterSetText(&w->trailer, ev->line + valueEnd, ev->lineLength - valueEnd);
    if (rc == NV_SUCCESS && ev->valueLength >= 2 && IsQuote(ev->value[0]) &&
        ev->value[0] == ev->value[ev->valueLength - 1]) {
        w->quote = ev->value[0];
    }
    return rc;
}

NV_RESULT NV_InifileWriterLineEnd(NV_INIFILE_WRITER* w, const NV_INIFILE_EVENT* ev)
{
    return NV_InifileWriterSetText(&w->lineEnd, ev->lineEnd, ev->lineEndLength);
}

NV_RESULT NV_InifileWriterComment(NV_INIFILE_WRITER* w, const NV_INIFILE_EVENT* ev)
{
    NV_RESULT rc = Put(w, ev->line, ev->lineLength);
    if (rc == NV_SUCCESS) rc = PutText(w, &w->lineEnd);
    return rc;
}

NV_RESULT NV_InifileCheckWrite(const char* section, const char* key, const char* value)
{
    if (section) {
        size_t n = strlen(section);
        if (HasLineBreak(section, n) || memchr(section, ']', n)) return NV_EINVAL;
    }
    if (key && !KeyIsWritable(key, strlen(key))) return NV_EINVAL;
    if (value && HasLineBreak(value, strlen(value))) return NV_EINVAL;
    return NV_SUCCESS;
}
