// gwp_meta.h - tagged ("meta") fields: lists of named values inside a GWP_BUFFER.
//
// One field is  N '[' T '(' tag ')' value ']'  where N is the decimal length of everything
// between '[' and ']' and T the decimal length of the tag; fields follow each other with no
// separator, and a value may itself be a list of fields. The handshake of the framed protocol
// and the "u"/"m" payload of mode '^' are such lists.
//
// Every length read from a list is checked against the bytes present before anything behind it
// is touched; a list that does not parse gives 74 (NV_EBADMSG). Lengths given as
// GWP_META_UNTIL_NUL mean "up to the terminating zero".
//
// Thread-safety: none; the functions work on the caller's buffers only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gwp_buffer.h"
#include "nv_result.h"

enum : size_t {
    GWP_META_UNTIL_NUL = 0x7FFFFFFF,
    GWP_META_MAX_LEN = 4194304,  // largest tag and largest value
};

// One parsed field; pointers into the list that was walked.
struct GWP_META_FIELD {
    const uint8_t* tag;
    size_t tagLen;
    const uint8_t* value;
    size_t valueLen;
    size_t offset;  // of the field's first byte in the list
    size_t length;  // bytes the whole field occupies
};

// Parses the field at *pos of the list (data, len) and advances *pos behind it.
// 0; 2 (NV_ENOENT) at the end of the list; 74 when the bytes there are not a whole field.
NV_RESULT GWP_MetaNextField(const void* data, size_t len, size_t* pos, GWP_META_FIELD* field);
// Checks that (data, len) is a list of whole fields: 0 or 74.
NV_RESULT GWP_MetaCheckList(const void* data, size_t len);
// Finds the first field named `tag` in the list (data, len): 0, 2 when absent, 74 when the list
// does not parse before the field is found.
NV_RESULT GWP_MetaFindIn(const void* data, size_t len, const void* tag, size_t tagLen,
                         GWP_META_FIELD* field);

// Appends one field: 0, 17 (NV_EEXIST) when the tag is already present, 22 when a length
// exceeds GWP_META_MAX_LEN, 74 when the list already held does not parse, 12.
NV_RESULT GWP_MetaAddField(GWP_BUFFER* list, const void* tag, size_t tagLen, const void* value,
                           size_t valueLen);
// Value of the field `tag` in the buffer's list: 0, 2, 74. value and valueLen may be null.
NV_RESULT GWP_MetaFindField(const GWP_BUFFER* list, const void* tag, size_t tagLen,
                            const uint8_t** value, size_t* valueLen);
// Value of the field `inner` inside the value of the field `outer`: 0, 2, 74.
NV_RESULT GWP_MetaFindSubField(const GWP_BUFFER* list, const void* outer, size_t outerLen,
                               const void* inner, size_t innerLen, const uint8_t** value,
                               size_t* valueLen);
// Adds the field inner=value to the value of the field `outer` (created when absent); the
// rebuilt outer field moves to the end of the list. 17 when `inner` is already there.
NV_RESULT GWP_MetaAddSubField(GWP_BUFFER* list, const void* outer, size_t outerLen,
                              const void* inner, size_t innerLen, const void* value,
                              size_t valueLen);
// Removes the first field named `tag`: 0, 2, 74.
NV_RESULT GWP_MetaRemoveField(GWP_BUFFER* list, const void* tag, size_t tagLen);
// Replaces the buffer's content with the list (data, len) after checking it; on a parse error the
// buffer is left as it was.
NV_RESULT GWP_MetaSetFields(GWP_BUFFER* list, const void* data, size_t len);
