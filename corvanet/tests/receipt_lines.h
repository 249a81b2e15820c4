// receipt_lines.h - the receipt in the host answer's work area, one text a line ("/" for the
// blank-line item), for the receipt tests.
#pragma once

#include <string>
#include <vector>

#include "host_answer.h"

namespace rcpttest {

inline std::vector<std::string> Lines()
{
    const HostAnswerWork& w = HostAnswer();
    std::vector<std::string> out;
    for (size_t at = 0; at < w.receiptLength;) {
        const size_t n = w.receipt[at];
        if (w.receipt[at + 1] == '/') out.push_back("/");
        else out.emplace_back(reinterpret_cast<const char*>(w.receipt) + at + 2, n - 1);
        at += n + 1;
    }
    return out;
}

}  // namespace rcpttest
