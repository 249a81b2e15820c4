// tlv_walker.h - search in EMV data objects (BER-TLV), given as bytes or as hexadecimal text.
//
// The chip data of a request reaches the module from the terminal and from the host, so every
// element is checked against the bytes held before anything of it is read: a tag, a length or a
// value that would lie beyond the data is never read.
//
// Encoding as the card and the terminal use it:
//   - tag: one byte, or two when the low 5 bits of the first are all 1 (value first * 256 +
//     second); longer tags are not used. Tags are compared as numbers, so 9F02 matches only the
//     two bytes 9F 02;
//   - length: a byte below 0x80 is the length; 0x81 is followed by one length byte, 0x82 by two
//     (most significant first); any other first byte (0x80, 0x83 and above) counts as length 0
//     and is not consumed (the next element starts on it);
//   - hexadecimal text: two characters per byte, either case; a character that is no
//     hexadecimal digit counts as the nibble 0. Lengths and positions are then in characters
//     (every byte length counts twice).
//   - constructed (walked into): 61, 6F, 70, 71, 72, 77, 80, A5 and BF0C; every other tag is
//     primitive.
//
// Walk (depth first, in order), within the bounds of the current sequence:
//   1. read the tag; stop this level when it cannot be read whole or ends at or beyond the end;
//   2. read the length (stop this level when its extra bytes are not all there);
//   3. a value that would reach beyond the end is not skipped: the walk goes on at its start;
//   4. the tag sought ends the search with this element;
//   5. a constructed tag's value is searched the same way, kTlvMaxDepth levels deep at most
//      (deeper templates are treated as primitive); a match inside ends the search;
//   6. the walk goes on behind the value.
// The first match in this order is the result.
//
// Thread-safety: every function is reentrant and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kTlvMaxDepth = 32;

// A found element, in the units of the input (bytes, or characters of hexadecimal text).
struct TlvMatch {
    size_t totalLength;   // from the start of the tag to the end of the value
    size_t valueLength;
    const uint8_t* tag;   // start of the tag
    const uint8_t* value; // start of the value
};

// hex != 0: the data is hexadecimal text of length characters (no terminator needed).
// 0 found (out filled when given), -1 for null data or length 0, -2 not found.
int SearchTlv(const void* data, size_t length, int hex, uint32_t tag, TlvMatch* out);

// Every element of the walk above, in its order: visit gets the element, its tag and whether the
// walk goes into its value next (a constructed tag within the depth limit). A visit that returns
// false ends the walk. -1 for null data, length 0 or no visit, else 0.
using TlvVisitor = bool (*)(const TlvMatch& element, uint32_t tag, bool descends, void* context);
int WalkTlv(const void* data, size_t length, int hex, TlvVisitor visit, void* context);

// In bytes: the start of the first element with the tag and its total length (when totalLength
// is given); null (and 0) when there is none.
const uint8_t* FindTlv(const void* data, size_t length, uint32_t tag, size_t* totalLength);

// In bytes: the start of the value of the first element with the tag and its length (when
// valueLength is given); null and 0 when there is none.
const uint8_t* FindTlvTag(const void* data, size_t length, uint32_t tag, size_t* valueLength);

// The same over a terminated hexadecimal text; the value's length in characters.
const char* FindTlvTagHex(const char* text, uint32_t tag, size_t* valueLength);

// Tags whose values carry the card number or track data (5A, 57, 56, 9F1F): a copy kept for an
// operator or an audit shows them masked.
inline bool IsCardDataTag(uint32_t tag)
{
    return tag == 0x5A || tag == 0x57 || tag == 0x56 || tag == 0x9F1F;
}

// Removes the whole first element with the tag (tag, length and value characters) from the
// terminated hexadecimal text in place: the rest moves left and the text stays terminated. An
// element removed from inside a template leaves the template's length as it was.
// 0 removed, -2 absent (text unchanged), -1 null or empty text.
int RemoveTlvTagHex(char* text, uint32_t tag);
