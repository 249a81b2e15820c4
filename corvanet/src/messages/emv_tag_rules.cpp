// emv_tag_rules.cpp - tag-by-tag walks over AID tag lists and chip data.
#include "emv_tag_rules.h"

#include <cstring>

namespace {

// Bounds both the tag buffers and the loop in EmvTagNameLength, so a tag that passes the length
// check fits in out[].
constexpr size_t kTagBytesMax = 8;

int Nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The byte whose two characters start at text[at]; -1 when they are not both there and hex.
int ByteAt(const char* text, size_t length, size_t at)
{
    // Both characters must lie inside length before either is read, which keeps every walk in this
    // file within its text.
    if (at + 2 > length) return -1;
    const int high = Nibble(text[at]), low = Nibble(text[at + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// A tag name as bytes; 0 when the text is no single whole tag.
size_t TagBytes(const char* tagName, unsigned char out[kTagBytesMax])
{
    // The count stops at 17 characters, one more than the longest tag, so an overlong name is not
    // scanned further and still fails the comparison below. A null name counts as length 0.
    const size_t length = tagName ? strnlen(tagName, 2 * kTagBytesMax + 1) : 0;
    const size_t n = EmvTagNameLength(tagName, length, 0);
    // The tag must use up the whole text: "9F0B24" has a first tag of 4 characters in a length of
    // 6 and is refused.
    if (n == 0 || n != length) return 0;
    // ByteAt cannot give -1 here, because EmvTagNameLength has already read each of these bytes as
    // hexadecimal.
    for (size_t i = 0; i < n / 2; ++i) out[i] = static_cast<unsigned char>(ByteAt(tagName, length, 2 * i));
    return n / 2;
}

bool SameTag(const char* text, size_t length, size_t at, size_t tagChars, const unsigned char* tag, size_t tagBytes)
{
    // Sizes are compared first, then byte values rather than characters, so "9f0b" equals "9F0B"
    // and 5F never matches the start of 5F24.
    if (tagChars != 2 * tagBytes) return false;
    for (size_t i = 0; i < tagBytes; ++i)
        if (ByteAt(text, length, at + 2 * i) != tag[i]) return false;
    return true;
}

// The object starting at text[at]: false when none is whole there.
bool ObjectAt(const char* text, size_t length, size_t at, size_t tagChars, EmvDataObject* out)
{
    size_t p = at + tagChars;
    const int first = ByteAt(text, length, p);
    if (first < 0) return false;
    p += 2;
    size_t value = 0;
    if (first < 0x80) {
        value = size_t(first);
    } else if (first == 0x81 || first == 0x82) {
        // 0x81 reads one more byte and 0x82 two: "820100" gives 1 * 256 + 0 = 256 bytes. The value
        // therefore stays at or below 65535.
        for (int i = 0; i < first - 0x80; ++i) {
            const int b = ByteAt(text, length, p);
            if (b < 0) return false;
            value = value * 256 + size_t(b);
            p += 2;
        }
    } else {
        return false;
    }
    // Each successful ByteAt has kept p at or below length, so the subtraction cannot wrap.
    // Halving the rest compares bytes with bytes.
    if (value > (length - p) / 2) return false;
    // The value's characters are checked as well, so out is filled only for an object that is
    // hexadecimal to its end.
    for (size_t i = 0; i < value; ++i)
        if (ByteAt(text, length, p + 2 * i) < 0) return false;
    out->start = at;
    out->valueStart = p;
    out->valueLength = 2 * value;
    out->end = p + 2 * value;
    return true;
}

// Calls visit for every whole top-level object of the chip data (length characters) in order
// until it returns false.
template <class Visit>
void WalkObjects(const char* text, size_t length, Visit visit)
{
    size_t at = 0;
    while (at < length) {
        const size_t tagChars = EmvTagNameLength(text, length, at);
        EmvDataObject object;
        // The walk does not try to find its place again after a broken object. For a whole one,
        // end lies behind at, so each round advances.
        if (tagChars == 0 || !ObjectAt(text, length, at, tagChars, &object)) return;
        if (!visit(object, tagChars)) return;
        at = object.end;
    }
}

}  // namespace

size_t EmvTagNameLength(const char* text, size_t length, size_t at)
{
    if (!text) return 0;
    int b = ByteAt(text, length, at);
    if (b < 0) return 0;
    size_t bytes = 1;
    // In "9F33" the low five bits of 9F are all set, so a second byte is read; 33 has bit 8 clear
    // and ends the tag, giving 4 characters.
    if ((b & 0x1F) == 0x1F) {
        do {
            if (bytes == kTagBytesMax) return 0;
            b = ByteAt(text, length, at + 2 * bytes);
            if (b < 0) return 0;
            ++bytes;
        } while (b & 0x80);
    }
    return 2 * bytes;
}

bool EmvTagListNames(const char* list, size_t length, const char* tagName)
{
    unsigned char tag[kTagBytesMax];
    const size_t tagBytes = TagBytes(tagName, tag);
    if (!list || tagBytes == 0) return false;
    for (size_t at = 0; at < length;) {
        const size_t n = EmvTagNameLength(list, length, at);
        if (n == 0) return false;
        if (SameTag(list, length, at, n, tag, tagBytes)) return true;
        // Stepping by whole tags keeps the comparison on tag boundaries: in "9F5F24" the positions
        // tried are 0 and 4.
        at += n;
    }
    return false;
}

bool FindEmvDataObject(const char* chipData, const char* tagName, EmvDataObject* found)
{
    unsigned char tag[kTagBytesMax];
    const size_t tagBytes = TagBytes(tagName, tag);
    if (!chipData || tagBytes == 0) return false;
    const size_t length = std::strlen(chipData);
    bool hit = false;
    WalkObjects(chipData, length, [&](const EmvDataObject& object, size_t tagChars) {
        if (!SameTag(chipData, length, object.start, tagChars, tag, tagBytes)) return true;
        // found may be null when only the presence matters; without a hit it is left untouched.
        if (found) *found = object;
        hit = true;
        return false;
    });
    return hit;
}

int RemoveEmvDataObjects(char* chipData, const char* tagName)
{
    unsigned char tag[kTagBytesMax];
    const size_t tagBytes = TagBytes(tagName, tag);
    if (!chipData || tagBytes == 0) return 0;
    int removed = 0;
    size_t length = std::strlen(chipData);
    size_t at = 0;
    while (at < length) {
        const size_t tagChars = EmvTagNameLength(chipData, length, at);
        EmvDataObject object;
        if (tagChars == 0 || !ObjectAt(chipData, length, at, tagChars, &object)) break;
        if (SameTag(chipData, length, at, tagChars, tag, tagBytes)) {
            const size_t cut = object.end - object.start;
            // The extra byte carries the terminating zero along. Cutting the first 8 of 16
            // characters moves 9 bytes and leaves a length of 8.
            std::memmove(chipData + at, chipData + object.end, length - object.end + 1);
            length -= cut;
            ++removed;
            // at stays where it is, because the next object has just moved there; advancing would
            // skip the second of two adjacent matches.
            continue;
        }
        at = object.end;
    }
    return removed;
}

size_t AppendEmvTagIfMissing(char* list, size_t length, size_t room, const char* tagName)
{
    if (!list || !tagName || length >= room || EmvTagListNames(list, length, tagName)) return 0;
    const size_t n = std::strlen(tagName);
    // The terminator needs its own byte: adding "9F33" to 4 characters takes a room of at least 9.
    if (length + n + 1 > room) return 0;
    std::memcpy(list + length, tagName, n + 1);
    return n;
}
