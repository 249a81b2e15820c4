// request_cursor.h - the positional fields of a terminal request's variable part, read one after
// the other (the services' field conventions, transaction_services.h).
//
// Each field ends with a NUL; a field missing at the end of the request reads as empty. Nothing is
// read past the bytes received or past the variable-part length the header declares.
//
// Thread-safety: a cursor is its caller's; it only reads the request it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aux_routines.h"  // kPosHeaderSize, kPosVariableLengthOffset
#include "pos_message.h"

// At most n characters of a field's value into out (room bytes), terminated; longer values are cut.
inline void CopyFieldText(char* out, size_t room, const char* value, size_t n)
{
    if (room == 0) return;
    if (n > room - 1) n = room - 1;
    std::memcpy(out, value, n);
    out[n] = '\0';
}

class RequestCursor {
public:
    RequestCursor(const uint8_t* request, size_t length)
    {
        end_ = length;
        if (length >= kPosHeaderSize) {
            const size_t declared = kPosHeaderSize + LoadLe16(request + kPosVariableLengthOffset);
            if (declared < end_) end_ = declared;
        }
        base_ = reinterpret_cast<const char*>(request);
        at_ = kPosHeaderSize;
    }
    // The next field (empty once the request ends); *n its length.
    const char* Next(size_t* n)
    {
        if (at_ >= end_) {
            *n = 0;
            return "";
        }
        const char* f = base_ + at_;
        *n = strnlen(f, end_ - at_);
        at_ += *n + 1;
        return f;
    }
    // Room of the field at f up to the end of the request (for the track parser); 1 for the empty
    // field given once the request has ended.
    size_t Room(const char* f) const
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(f), start = reinterpret_cast<uintptr_t>(base_);
        return at >= start && at < start + end_ ? end_ - size_t(at - start) : 1;
    }
    // The request position of a field returned by Next (0 for the empty field past the end).
    uint32_t Position(const char* f) const
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(f), start = reinterpret_cast<uintptr_t>(base_);
        return at >= start && at < start + end_ ? uint32_t(at - start) : 0;
    }

private:
    const char* base_;
    size_t at_;
    size_t end_;
};
