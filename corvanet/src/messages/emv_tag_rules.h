// emv_tag_rules.h - EMV tag names in AID tag lists and chip data, compared tag by tag.
//
// Both texts are hexadecimal, two characters per byte, either case:
//   - an AID tag list is tag names one after the other without separators ("9F335F24");
//   - chip data is a sequence of data objects: tag, length, value.
// A tag (BER): one byte; a first byte whose low five bits are all set is followed by more, each
// further byte followed by another while it has bit 8 set. Tags compare whole: "9F5F24" is the
// tags 9F5F and 24, never 5F24. Lengths: a byte below 0x80, or 0x81 with one byte, 0x82 with
// two (most significant first).
//
// Malformed text is never read past its end: a list or chip data walk stops at the first
// character that is no hexadecimal digit, at a tag or length cut off by the end, at a length form
// other than the three above, or at a value that would reach past the end; what comes after is
// not looked at (so a tag there is neither found nor removed). Only the top level of the chip
// data is walked: templates are not opened.
//
// Thread-safety: no state; every function is reentrant.
#pragma once

#include <cstddef>

// Characters of the tag name at list[at] (its bytes times two), 0 when no whole tag starts there.
size_t EmvTagNameLength(const char* text, size_t length, size_t at);

// The tag list (length characters, not terminated) names the tag (a terminated tag name such as
// "9F0B"; either case): true when one of its tags equals it whole.
bool EmvTagListNames(const char* list, size_t length, const char* tagName);

// A data object of the chip data, in characters from its start.
struct EmvDataObject {
    size_t start;        // its tag
    size_t valueStart;
    size_t valueLength;
    size_t end;          // behind its value
};

// The first top-level object of the terminated chip data with the tag: true and *found.
bool FindEmvDataObject(const char* chipData, const char* tagName, EmvDataObject* found);

// Removes every top-level object with the tag from the terminated chip data in place (the rest
// moves left, the text stays terminated). Returns how many were removed.
int RemoveEmvDataObjects(char* chipData, const char* tagName);

// Appends the tag name behind the list (length characters in a buffer of room bytes; the result
// is terminated) when the list does not name it: returns the characters added (0 when named or
// no room).
size_t AppendEmvTagIfMissing(char* list, size_t length, size_t room, const char* tagName);
