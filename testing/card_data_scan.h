// Card data left in clear in a text (an audit record, a trace line): a stretch of 13 to 19 digits
// that passes the Luhn check anywhere inside a run of digits, or a track 2 (digits, '=', digits).
// No test framework here, so that the fuzz targets use the same scan as the tests.
#pragma once

#include <cstddef>
#include <string>

#include "aux_fields.h"

namespace cardscan {

inline bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// What was found first ("" when nothing): the kind and the digits, for the failure message.
inline std::string FindClearCardData(const std::string& text)
{
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        if (!IsDigit(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < n && IsDigit(text[end])) ++end;
        if (end < n && text[end] == '=' && end + 1 < n && IsDigit(text[end + 1])) {
            size_t after = end + 1;
            while (after < n && IsDigit(text[after])) ++after;
            return "track 2 " + text.substr(i, after - i);
        }
        for (size_t from = i; from + 13 <= end; ++from)
            for (size_t length = 13; length <= 19 && from + length <= end; ++length)
                if (LuhnCheckDigit(text.data() + from, length - 1) == text[from + length - 1])
                    return "card number " + text.substr(from, length);
        i = end;
    }
    return "";
}

}  // namespace cardscan
