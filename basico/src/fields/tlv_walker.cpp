// tlv_walker.cpp - BER-TLV search over bytes or hexadecimal text (see tlv_walker.h).
#include "tlv_walker.h"

#include <cstring>

namespace {

// The input as a sequence of bytes, each taking `unit` positions (1 for bytes, 2 for text).
struct TlvInput {
    const uint8_t* data;
    size_t unit;

    // The byte at position pos; the caller has checked pos + unit <= end.
    unsigned ByteAt(size_t pos) const
    {
        if (unit == 1) return data[pos];
        return (Nibble(data[pos]) << 4) | Nibble(data[pos + 1]);
    }

    static unsigned Nibble(uint8_t c)
    {
        if (c >= '0' && c <= '9') return unsigned(c - '0');
        if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
        if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
        return 0;
    }
};

bool IsConstructed(uint32_t tag)
{
    switch (tag) {
    case 0x61:
    case 0x6F:
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x77:
    case 0x80:
    case 0xA5:
    case 0xBF0C:
        return true;
    default:
        return false;
    }
}

// One element's header read at pos within [pos, end): false when this level stops there.
struct TlvHeader {
    uint32_t tag;
    size_t valueStart;   // position of the value
    size_t valueLength;  // in units of the input
};

bool ReadHeader(const TlvInput& in, size_t pos, size_t end, TlvHeader* h)
{
    const size_t u = in.unit;
    // Tag.
    if (end - pos < u) return false;
    unsigned first = in.ByteAt(pos);
    size_t at = pos + u;
    uint32_t tag = first;
    if ((first & 0x1F) == 0x1F) {
        if (end - at < u) return false;
        tag = first * 256u + in.ByteAt(at);
        at += u;
    }
    // The tag must leave room for a length behind it.
    if (at >= end || end - at < u) return false;
    // Length.
    unsigned lengthByte = in.ByteAt(at);
    size_t count = 0;  // extra length bytes
    size_t length = 0;
    if (lengthByte < 0x80) {
        length = lengthByte;
        at += u;
    } else if (lengthByte == 0x81 || lengthByte == 0x82) {
        count = lengthByte == 0x81 ? 1 : 2;
        at += u;
        if ((end - at) / u < count) return false;
        for (size_t i = 0; i < count; ++i, at += u) length = length * 256 + in.ByteAt(at);
    }
    // Other first bytes: length 0, the byte stays where it is.
    h->tag = tag;
    h->valueStart = at;
    h->valueLength = length * u;
    return true;
}

// The walk, kept iterative so that nested data of any depth cannot exhaust the stack. Every
// element whose value lies within its sequence is shown to visit; false from it ends the walk
// (the result is then true).
bool Walk(const TlvInput& in, size_t length, TlvVisitor visit, void* context)
{
    size_t ends[kTlvMaxDepth + 1];
    int depth = 0;
    size_t pos = 0;
    size_t end = length;
    for (;;) {
        TlvHeader h;
        if (!ReadHeader(in, pos, end, &h)) {
            if (depth == 0) return false;
            // This template is done: the walk goes on behind it, in the enclosing sequence.
            pos = end;
            end = ends[--depth];
            continue;
        }
        if (h.valueLength > end - h.valueStart) {
            pos = h.valueStart;  // oversized: read on from the start of its value
            continue;
        }
        const size_t valueEnd = h.valueStart + h.valueLength;
        const bool descends = IsConstructed(h.tag) && depth < kTlvMaxDepth;
        TlvMatch element;
        element.totalLength = valueEnd - pos;
        element.valueLength = h.valueLength;
        element.tag = in.data + pos;
        element.value = in.data + h.valueStart;
        if (!visit(element, h.tag, descends, context)) return true;
        if (descends && h.valueLength > 0) {
            ends[depth++] = end;
            pos = h.valueStart;
            end = valueEnd;
            continue;
        }
        pos = valueEnd;
    }
}

struct Sought {
    uint32_t tag;
    TlvMatch* found;
};

bool StopAtSought(const TlvMatch& element, uint32_t tag, bool, void* context)
{
    auto* s = static_cast<Sought*>(context);
    if (tag != s->tag) return true;
    *s->found = element;
    return false;
}

}  // namespace

int SearchTlv(const void* data, size_t length, int hex, uint32_t tag, TlvMatch* out)
{
    if (!data || length == 0) return -1;
    TlvInput in = {static_cast<const uint8_t*>(data), size_t(hex ? 2 : 1)};
    TlvMatch found = {};
    Sought sought = {tag, &found};
    if (!Walk(in, length, StopAtSought, &sought)) return -2;
    if (out) *out = found;
    return 0;
}

int WalkTlv(const void* data, size_t length, int hex, TlvVisitor visit, void* context)
{
    if (!data || length == 0 || !visit) return -1;
    TlvInput in = {static_cast<const uint8_t*>(data), size_t(hex ? 2 : 1)};
    Walk(in, length, visit, context);
    return 0;
}

const uint8_t* FindTlv(const void* data, size_t length, uint32_t tag, size_t* totalLength)
{
    TlvMatch m;
    if (SearchTlv(data, length, 0, tag, &m) != 0) {
        if (totalLength) *totalLength = 0;
        return nullptr;
    }
    if (totalLength) *totalLength = m.totalLength;
    return m.tag;
}

const uint8_t* FindTlvTag(const void* data, size_t length, uint32_t tag, size_t* valueLength)
{
    TlvMatch m;
    if (SearchTlv(data, length, 0, tag, &m) != 0) {
        if (valueLength) *valueLength = 0;
        return nullptr;
    }
    if (valueLength) *valueLength = m.valueLength;
    return m.value;
}

const char* FindTlvTagHex(const char* text, uint32_t tag, size_t* valueLength)
{
    TlvMatch m;
    if (!text || SearchTlv(text, std::strlen(text), 1, tag, &m) != 0) {
        if (valueLength) *valueLength = 0;
        return nullptr;
    }
    if (valueLength) *valueLength = m.valueLength;
    return reinterpret_cast<const char*>(m.value);
}

int RemoveTlvTagHex(char* text, uint32_t tag)
{
    if (!text || !*text) return -1;
    const size_t length = std::strlen(text);
    TlvMatch m;
    if (SearchTlv(text, length, 1, tag, &m) != 0) return -2;
    char* start = reinterpret_cast<char*>(const_cast<uint8_t*>(m.tag));
    const size_t offset = size_t(start - text);
    // The rest of the text and its terminator move over the element.
    std::memmove(start, start + m.totalLength, length - offset - m.totalLength + 1);
    return 0;
}
