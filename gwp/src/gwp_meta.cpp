// gwp_meta.cpp - tagged fields: parsing, search, insertion and removal.
#include "gwp_meta.h"

#include <cstdio>
#include <cstring>

#include "nv_memory.h"

namespace {

// Reads a decimal number of at most 9 digits at data[*p..len) ending in `stop`; leaves *p on the
// stop byte. False when there are no digits, too many, a non-digit or no stop byte.
bool ReadLength(const uint8_t* data, size_t len, size_t* p, char stop, size_t* out)
{
    size_t v = 0, digits = 0, i = *p;
    while (i < len && data[i] >= '0' && data[i] <= '9') {
        // Leading zeros count towards the nine digits, so "007[" gives 7. The cap keeps v at or
        // below 999999999, which fits a 32-bit size_t without wrapping.
        if (++digits > 9) return false;
        v = v * 10 + static_cast<size_t>(data[i] - '0');
        ++i;
    }
    if (digits == 0 || i >= len || data[i] != static_cast<uint8_t>(stop)) return false;
    *p = i;
    *out = v;
    return true;
}

// The marker is tested with >=, so SIZE_MAX also means a zero-terminated text, and a null text
// then has length 0. GWP_MetaFindIn resolves again what its callers resolved; lengths that passed
// the GWP_META_MAX_LEN check come through unchanged because they lie below the marker.
inline size_t ResolveLen(const void* text, size_t len)
{
    if (len >= GWP_META_UNTIL_NUL) return text ? std::strlen(static_cast<const char*>(text)) : 0;
    return len;
}

inline bool SameTag(const GWP_META_FIELD& f, const void* tag, size_t tagLen)
{
    // An empty tag matches on length alone, which keeps a null tag pointer away from memcmp.
    return f.tagLen == tagLen && (tagLen == 0 || std::memcmp(f.tag, tag, tagLen) == 0);
}

size_t Digits(size_t v)
{
    // Starts at 1 because a zero length is still written as the one digit "0".
    size_t d = 1;
    while (v >= 10) {
        v /= 10;
        ++d;
    }
    return d;
}

// Appends the field tag=value to `out` in one reservation.
NV_RESULT AppendField(GWP_BUFFER* out, const void* tag, size_t tagLen, const void* value, size_t valueLen)
{
    // The 2 stands for '(' and ')'. Tag "u" with value "abc" gives 1 + 1 + 3 + 2 = 7 and the field
    // "7[1(u)abc]", ten bytes in all.
    size_t n = Digits(tagLen) + tagLen + valueLen + 2;
    char head[48];
    int hl = std::snprintf(head, sizeof head, "%zu[%zu(", n, tagLen);
    if (hl <= 0 || static_cast<size_t>(hl) >= sizeof head) return NV_EINVAL;
    GWP_IOVEC v[5] = {{head, static_cast<size_t>(hl)}, {tag, tagLen}, {")", 1}, {value, valueLen}, {"]", 1}};
    // GWP_BufferAppendV reserves the total before it copies, so a refused growth leaves no partial
    // field behind. That growth may also move the storage, so tag and value must not point into
    // out.
    return GWP_BufferAppendV(out, v, 5);
}

}  // namespace

// Works on a copy of the position and fills the outputs last, so on any error both *pos and *field
// keep their old values. For "7[1(u)abc]" the content spans offsets 2 to 9, the tag starts at 4
// and the value at 6 with length 3, and *pos ends at 10.
NV_RESULT GWP_MetaNextField(const void* list, size_t len, size_t* pos, GWP_META_FIELD* field)
{
    const uint8_t* data = static_cast<const uint8_t*>(list);
    size_t p = *pos;
    if (p >= len) return NV_ENOENT;
    size_t n;
    if (!ReadLength(data, len, &p, '[', &n)) return NV_EBADMSG;
    size_t contentStart = p + 1;
    // The content and the closing ']' must lie inside the list.
    if (contentStart > len || n > len - contentStart || len - contentStart - n < 1) return NV_EBADMSG;
    size_t contentEnd = contentStart + n;
    if (data[contentEnd] != ']') return NV_EBADMSG;
    size_t q = contentStart, t;
    // Bounded by contentEnd and not by len, so a tag length cannot run on into the next field. The
    // value itself is not scanned; since lengths delimit it, it may hold brackets or whole fields.
    if (!ReadLength(data, contentEnd, &q, '(', &t)) return NV_EBADMSG;
    size_t tagStart = q + 1;
    if (t > GWP_META_MAX_LEN || t > contentEnd - tagStart || contentEnd - tagStart - t < 1) return NV_EBADMSG;
    if (data[tagStart + t] != ')') return NV_EBADMSG;
    size_t valueStart = tagStart + t + 1;
    field->tag = data + tagStart;
    field->tagLen = t;
    field->value = data + valueStart;
    field->valueLen = contentEnd - valueStart;
    // Offset and length cover the length prefix and the closing ']' too, so a caller can cut out
    // the whole field with them.
    field->offset = *pos;
    field->length = contentEnd + 1 - *pos;
    *pos = contentEnd + 1;
    return NV_OK;
}

// Walks one level: a value that should itself be a list needs its own call. An empty list passes,
// because the first step already reports the end.
NV_RESULT GWP_MetaCheckList(const void* data, size_t len)
{
    size_t pos = 0;
    GWP_META_FIELD f;
    NV_RESULT r;
    while ((r = GWP_MetaNextField(data, len, &pos, &f)) == NV_OK) {
    }
    return r == NV_ENOENT ? NV_OK : r;
}

NV_RESULT GWP_MetaFindIn(const void* data, size_t len, const void* tag, size_t tagLen, GWP_META_FIELD* field)
{
    tagLen = ResolveLen(tag, tagLen);
    size_t pos = 0;
    GWP_META_FIELD f;
    NV_RESULT r;
    while ((r = GWP_MetaNextField(data, len, &pos, &f)) == NV_OK) {
        // The walk stops at the first match, so damage behind it goes unnoticed, and of two equal
        // tags the earlier one wins.
        if (SameTag(f, tag, tagLen)) {
            if (field) *field = f;
            return NV_OK;
        }
    }
    return r;
}

NV_RESULT GWP_MetaAddField(GWP_BUFFER* list, const void* tag, size_t tagLen, const void* value, size_t valueLen)
{
    tagLen = ResolveLen(tag, tagLen);
    valueLen = ResolveLen(value, valueLen);
    if (tagLen > GWP_META_MAX_LEN || valueLen > GWP_META_MAX_LEN) return NV_EINVAL;
    // An NV_ENOENT here also proves that the whole list parses, since the search had to walk it to
    // the end before the new field goes behind it.
    NV_RESULT r = GWP_MetaFindIn(GWP_BufferData(list), GWP_BufferDataLen(list), tag, tagLen, nullptr);
    if (r == NV_OK) return NV_EEXIST;
    if (r != NV_ENOENT) return r;
    return AppendField(list, tag, tagLen, value, valueLen);
}

NV_RESULT GWP_MetaFindField(const GWP_BUFFER* list, const void* tag, size_t tagLen, const uint8_t** value,
                            size_t* valueLen)
{
    GWP_META_FIELD f;
    NV_RESULT r = GWP_MetaFindIn(GWP_BufferData(list), GWP_BufferDataLen(list), tag, tagLen, &f);
    if (r != NV_OK) return r;
    // The result points into the list's storage, so it holds until the buffer is next changed or
    // freed.
    if (value) *value = f.value;
    if (valueLen) *valueLen = f.valueLen;
    return NV_OK;
}

NV_RESULT GWP_MetaFindSubField(const GWP_BUFFER* list, const void* outer, size_t outerLen, const void* inner,
                               size_t innerLen, const uint8_t** value, size_t* valueLen)
{
    GWP_META_FIELD o, f;
    NV_RESULT r = GWP_MetaFindIn(GWP_BufferData(list), GWP_BufferDataLen(list), outer, outerLen, &o);
    if (r != NV_OK) return r;
    // The outer value is searched as a list of its own. NV_ENOENT therefore means that either the
    // outer or the inner field is absent; the caller cannot tell which.
    r = GWP_MetaFindIn(o.value, o.valueLen, inner, innerLen, &f);
    if (r != NV_OK) return r;
    if (value) *value = f.value;
    if (valueLen) *valueLen = f.valueLen;
    return NV_OK;
}

NV_RESULT GWP_MetaAddSubField(GWP_BUFFER* list, const void* outer, size_t outerLen, const void* inner,
                              size_t innerLen, const void* value, size_t valueLen)
{
    outerLen = ResolveLen(outer, outerLen);
    innerLen = ResolveLen(inner, innerLen);
    valueLen = ResolveLen(value, valueLen);
    if (outerLen > GWP_META_MAX_LEN || innerLen > GWP_META_MAX_LEN || valueLen > GWP_META_MAX_LEN)
        return NV_EINVAL;
    GWP_META_FIELD o;
    NV_RESULT r = GWP_MetaFindIn(GWP_BufferData(list), GWP_BufferDataLen(list), outer, outerLen, &o);
    if (r != NV_OK && r != NV_ENOENT) return r;

    // Build the new outer value (old inner list + the new field) aside, then swap it in.
    GWP_BUFFER inner2 = {};
    if (r == NV_OK) {
        NV_RESULT c = GWP_MetaCheckList(o.value, o.valueLen);
        // The inner list has just been checked as a whole, so any result but NV_OK can be taken to
        // mean that the tag is absent.
        if (c == NV_OK) c = GWP_MetaFindIn(o.value, o.valueLen, inner, innerLen, nullptr) == NV_OK ? NV_EEXIST : NV_OK;
        if (c == NV_OK) c = GWP_BufferAppend(&inner2, o.value, o.valueLen);
        if (c != NV_OK) {
            GWP_BufferFree(&inner2);
            return c;
        }
    }
    r = AppendField(&inner2, inner, innerLen, value, valueLen);
    // The limit applies to the grown outer value as well as to the single new value, as the inner
    // list becomes the value of one field.
    if (r == NV_OK && GWP_BufferDataLen(&inner2) > GWP_META_MAX_LEN) r = NV_EINVAL;
    // Both temporaries start zero-filled, so they grow on demand and wipe what they vacate even
    // when the caller's list is plain.
    GWP_BUFFER rebuilt = {};
    if (r == NV_OK) {
        GWP_META_FIELD cur;
        // The list has not changed since the first search, so this finds the same field; its
        // offset and length tell which bytes to leave out.
        bool present = GWP_MetaFindIn(GWP_BufferData(list), GWP_BufferDataLen(list), outer, outerLen, &cur) == NV_OK;
        const uint8_t* base = GWP_BufferData(list);
        size_t len = GWP_BufferDataLen(list);
        if (present) {
            // Joins what lies before and behind the old outer field. With 30 bytes and the field
            // at offset 10, 12 long, bytes 0 to 9 and 22 to 29 are kept.
            r = GWP_BufferAppend2(&rebuilt, base, cur.offset, base + cur.offset + cur.length,
                                  len - cur.offset - cur.length);
        } else {
            r = GWP_BufferAppend(&rebuilt, base, len);
        }
        if (r == NV_OK)
            r = AppendField(&rebuilt, outer, outerLen, GWP_BufferData(&inner2), GWP_BufferDataLen(&inner2));
    }
    // By now all arguments have been copied into the temporaries, so outer, inner and value may
    // point into the list that is emptied next.
    if (r == NV_OK) {
        // Keep the caller's buffer (its flags and storage kind); replace only its content.
        GWP_BufferDiscardAll(list);
        r = GWP_BufferAppend(list, GWP_BufferData(&rebuilt), GWP_BufferDataLen(&rebuilt));
    }
    GWP_BufferFree(&rebuilt);
    GWP_BufferFree(&inner2);
    return r;
}

NV_RESULT GWP_MetaRemoveField(GWP_BUFFER* list, const void* tag, size_t tagLen)
{
    GWP_META_FIELD f;
    NV_RESULT r = GWP_MetaFindIn(GWP_BufferData(list), GWP_BufferDataLen(list), tag, tagLen, &f);
    if (r != NV_OK) return r;
    // The offset counts from the first data byte, which is what GWP_BufferRemove expects even when
    // there is head room. A later field with the same tag stays.
    return GWP_BufferRemove(list, f.offset, f.length);
}

NV_RESULT GWP_MetaSetFields(GWP_BUFFER* list, const void* data, size_t len)
{
    // The new list is checked before the buffer is touched. It must not lie in the buffer's own
    // storage, because the discard below zeroes those bytes unless the buffer is plain.
    NV_RESULT r = GWP_MetaCheckList(data, len);
    if (r != NV_OK) return r;
    // Make room first so that a failed growth leaves the old content in place.
    if (len > GWP_BufferFreeLen(list) + GWP_BufferDataLen(list)) {
        // The old data is still held here, so len bytes are asked for on top of it. With 10 of 16
        // bytes in use from offset 0 and a 20-byte list, the new block has 30 bytes.
        r = GWP_BufferReserve(list, 0, 0, static_cast<ptrdiff_t>(len), static_cast<ptrdiff_t>(len));
        if (r != NV_OK) return r;
    }
    GWP_BufferDiscardAll(list);
    return GWP_BufferAppend(list, data, len);
}
