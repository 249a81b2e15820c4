// Card data left in clear in a text (an audit record, a trace line): a stretch of 13 to 19 digits
// that passes the Luhn check anywhere inside a run of digits, or a track 2 (digits, '=', digits).
// No test framework here, so that the fuzz targets use the same scan as the tests. Also the forms
// of known secrets (ClearForm) that the whole-tree scans of the end-to-end tests look for.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// The forms in which a card number, a track or a PIN block could be left in some bytes: as text
// and packed in BCD ("" when none is there).
inline std::string ClearForm(const std::string& bytes, const std::vector<std::string>& secrets)
{
    for (const std::string& s : secrets) {
        if (bytes.find(s) != std::string::npos) return "\"" + s + "\"";
        std::string packed;
        for (size_t i = 0; i + 1 < s.size(); i += 2) {
            auto nibble = [](char c) { return c <= '9' ? c - '0' : (c == '=' ? 0xD : (c | 0x20) - 'a' + 10); };
            packed.push_back(char(nibble(s[i]) << 4 | nibble(s[i + 1])));
        }
        if (bytes.find(packed) != std::string::npos) return "\"" + s + "\" packed";
    }
    return "";
}

}  // namespace cardscan
