// kept_entries.h - the look-up shared by the fixed tables of work kept for the reversal pass (the
// kept answers, the kept cancellation marks): each entry names its transaction by company, NSU and
// day, and a free entry reads unused.
//
// Thread-safety: the tables are touched only under the module mutex.
#pragma once

#include <cstddef>
#include <cstring>

// The entry in use that names the transaction, or null.
template <typename Entry, std::size_t N>
Entry* FindKeptEntry(Entry (&table)[N], const char* company, const char* nsu, const char* mmdd)
{
    for (Entry& e : table)
        if (e.used && std::strcmp(e.company, company) == 0 && std::strcmp(e.nsu, nsu) == 0 &&
            std::strcmp(e.date, mmdd) == 0)
            return &e;
    return nullptr;
}
