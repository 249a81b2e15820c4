// nv_inifile_nocache.cpp - the ini back-end that keeps nothing in memory.
//
// Every read scans the file from its start and stops at the first match; every write rewrites the
// whole file at once through a temporary file, even when nothing changes. There are no settings:
// it always writes through and always reads the disk. Nothing is shared between calls, so it
// needs no lock; concurrent writers of one file each replace it whole (the last rename wins).
#include <cstring>

#include "nv_inifile.h"
#include "nv_inifile_parser.h"
#include "nv_string.h"

namespace {

bool SameName(const char* a, size_t alen, const char* b, size_t blen)
{
    return NV_StrCaseCompareLen(a, alen, b, blen) == 0;
}

NV_RESULT GetValue(const char* path, const char* section, const char*, const char* key,
                   char* buffer, size_t* length, size_t size)
{
    *length = 0;
    if (!buffer || !size) return NV_ERANGE;
    buffer[0] = 0;
    if (!key) return NV_ENOENT;
    if (!section) section = "";
    NV_INIFILE_VALUE_SEARCH s = {section, strlen(section), key, strlen(key), buffer, size, 0, 0, false};
    NV_RESULT rc = NV_InifileScanFile(NV_InifileFindValue, &s, path, 0);
    if (rc != NV_SUCCESS || !s.found) {
        buffer[0] = 0;
        return NV_ENOENT;  // a file that cannot be read holds nothing
    }
    if (s.valueLength >= size) {
        *length = size;
        return NV_ERANGE;
    }
    *length = s.valueLength + 1;
    return NV_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Lists

struct ListState;
typedef NV_RESULT (*Collector)(ListState* list, const NV_INIFILE_EVENT* ev);

struct ListState {
    char* buffer;
    size_t size;
    size_t used;  // bytes of items and their terminators
    const char* section;
    size_t sectionLength;
    Collector collect;
    bool cut;
};

// Adds an item made of up to two parts joined by "=" (second part may be null).
NV_RESULT AddItem(ListState* l, const char* a, size_t alen, const char* b, size_t blen)
{
    size_t itemLength = alen + (b ? 1 + blen : 0);
    // The item, its terminator and the list's final terminator must fit.
    if (l->used + itemLength + 2 > l->size) {
        l->cut = true;
        return NV_FINISHED;
    }
    char* p = l->buffer + l->used;
    memcpy(p, a, alen);
    p += alen;
    if (b) {
        *p++ = '=';
        memcpy(p, b, blen);
        p += blen;
    }
    *p = 0;
    l->used += itemLength + 1;
    return NV_SUCCESS;
}

NV_RESULT CollectSection(ListState* l, const NV_INIFILE_EVENT* ev)
{
    if (ev->kind != NV_INIFILE_EVENT_HEADER) return NV_SUCCESS;
    return AddItem(l, ev->section, ev->sectionLength, nullptr, 0);
}

bool KeyOfSection(ListState* l, const NV_INIFILE_EVENT* ev)
{
    return ev->kind == NV_INIFILE_EVENT_KEY && ev->keyLength &&
           SameName(ev->section, ev->sectionLength, l->section, l->sectionLength);
}

NV_RESULT CollectKey(ListState* l, const NV_INIFILE_EVENT* ev)
{
    if (!KeyOfSection(l, ev)) return NV_SUCCESS;
    return AddItem(l, ev->key, ev->keyLength, nullptr, 0);
}

NV_RESULT CollectPair(ListState* l, const NV_INIFILE_EVENT* ev)
{
    if (!KeyOfSection(l, ev)) return NV_SUCCESS;
    return AddItem(l, ev->key, ev->keyLength, ev->value, ev->valueLength);
}

NV_RESULT CollectEvent(const NV_INIFILE_EVENT* ev, void* context)
{
    auto* l = static_cast<ListState*>(context);
    return l->collect(l, ev);
}

NV_RESULT GetList(size_t size, char* buffer, const char* path, const char* section,
                  size_t* length, Collector collect)
{
    *length = 0;
    if (!buffer || !size) return NV_ERANGE;
    if (!section) section = "";
    ListState l = {buffer, size, 0, section, strlen(section), collect, false};
    NV_RESULT rc = NV_InifileScanFile(CollectEvent, &l, path, 0);
    buffer[l.used] = 0;
    *length = l.used + 1;
    if (rc != NV_SUCCESS) return rc;
    return l.cut ? NV_ERANGE : NV_SUCCESS;
}

NV_RESULT GetSections(const char* path, char* buffer, size_t* length, size_t size)
{
    return GetList(size, buffer, path, nullptr, length, CollectSection);
}

NV_RESULT GetKeys(const char* path, const char* section, char* buffer, size_t* length, size_t size)
{
    return GetList(size, buffer, path, section, length, CollectKey);
}

NV_RESULT GetKeyValues(const char* path, const char* section, char* buffer, size_t* length,
                       size_t size)
{
    return GetList(size, buffer, path, section, length, CollectPair);
}

// ---------------------------------------------------------------------------------------------
// Writing

struct WriteState {
    const char* section;
    size_t sectionLength;
    bool nameless;      // the keys before the first header
    const char* key;    // null: delete the section
    size_t keyLength;
    const char* value;  // null: delete the key
    size_t valueLength;
    bool inTarget;      // the lines being read belong to the target section
    bool seen;          // a header of the target section occurred
    bool done;          // the new value has been written
};

bool SetPending(const WriteState* s) { return s->key && s->value && !s->done; }

NV_RESULT WriteNewKey(WriteState* s, NV_INIFILE_WRITER* w)
{
    s->done = true;
    return w->handlers.keyValue(w, s->key, s->keyLength, s->value, s->valueLength);
}

NV_RESULT MergeWrite(const NV_INIFILE_EVENT* ev, NV_INIFILE_WRITER* w, void* context)
{
    auto* s = static_cast<WriteState*>(context);
    NV_RESULT rc = w->handlers.lineEnd(w, ev);
    if (rc != NV_SUCCESS) return rc;

    switch (ev->kind) {
    case NV_INIFILE_EVENT_HEADER:
        rc = w->handlers.sectionLayout(w, ev);
        if (rc == NV_SUCCESS && s->inTarget && SetPending(s)) rc = WriteNewKey(s, w);
        if (rc != NV_SUCCESS) return rc;
        s->inTarget = !s->nameless &&
                      SameName(ev->section, ev->sectionLength, s->section, s->sectionLength);
        if (s->inTarget) s->seen = true;
        if (s->inTarget && !s->key) return NV_SUCCESS;  // the section is being deleted
        return w->handlers.section(w, ev->section, ev->sectionLength);

    case NV_INIFILE_EVENT_KEY:
        if (s->inTarget) {
            if (!s->key) return NV_SUCCESS;
            if (SameName(ev->key, ev->keyLength, s->key, s->keyLength)) {
                if (!s->value || s->done) return NV_SUCCESS;
                rc = w->handlers.keyLayout(w, ev);
                if (rc != NV_SUCCESS) return rc;
                s->done = true;
                return w->handlers.keyValue(w, ev->key, ev->keyLength, s->value, s->valueLength);
            }
        }
        return w->handlers.comment(w, ev);

    case NV_INIFILE_EVENT_OTHER:
        return w->handlers.comment(w, ev);

    default:  // end of the document
        if (SetPending(s)) {
            if (!s->seen && !s->nameless) {
                rc = w->handlers.section(w, s->section, s->sectionLength);
                if (rc != NV_SUCCESS) return rc;
            }
            rc = WriteNewKey(s, w);
            if (rc != NV_SUCCESS) return rc;
        }
        return w->handlers.end(w);
    }
}

NV_RESULT Write(const char* path, const char* section, const char*, const char* key,
                const char* value)
{
    NV_RESULT rc = NV_InifileCheckWrite(section, key, value);
    if (rc != NV_SUCCESS) return rc;
    if (!section) section = "";
    WriteState s = {};
    s.section = section;
    s.sectionLength = strlen(section);
    s.nameless = s.sectionLength == 0;
    s.key = key;
    s.keyLength = key ? strlen(key) : 0;
    s.value = key ? value : nullptr;
    s.valueLength = s.value ? strlen(s.value) : 0;
    s.inTarget = s.nameless;
    return NV_InifileRewrite(nullptr, path, 1, MergeWrite, &s);
}

NV_RESULT Clear() { return NV_SUCCESS; }
NV_RESULT Flush(const char*, int) { return NV_SUCCESS; }

}  // namespace

NV_RESULT NV_InifileNoCacheConfigure(const char* path, uint32_t mode, int type)
{
    if (path && *path) return NV_EINVAL;
    mode &= ~static_cast<uint32_t>(NV_INIFILE_MODE_PREFIX);  // an empty prefix is every path
    if (mode == NV_INIFILE_MODE_WRITE_POLICY && (type == 1 || type == 255)) return NV_SUCCESS;
    if (mode == NV_INIFILE_MODE_CHECKING && type == 255) return NV_SUCCESS;
    return NV_EINVAL;
}

NV_RESULT NV_InifileNoCacheQuery(int* answer, const char*, int mode)
{
    if (mode == NV_INIFILE_MODE_WRITE_POLICY) {
        if (answer) *answer = 1;
        return NV_SUCCESS;
    }
    if (answer) *answer = 0;
    return NV_EINVAL;
}

const NV_INIFILE_BACKEND NV_InifileNoCacheBackend = {
    GetSections, GetKeys, GetKeyValues, GetValue, Write, Clear, Flush,
    NV_InifileNoCacheConfigure, NV_InifileNoCacheQuery, NV_INIFILE_BACKEND_NOCACHE,
};
