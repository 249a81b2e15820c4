// brand_table_internal.h - the pieces that the two card-brand tables (brand_table.cpp and the
// bank module's brand_table_bank.cpp) share: the file, the bound of a range side, the order of a
// list and the lookup.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brand_table.h"

// The table's file (the built-in path resolved, or the one set with SetBrandTableFile).
const char* BrandTablePath();
// The 9-digit bound of a range side: '?' keeps fill, and a side shorter than 9 characters is
// filled with fill on the right.
uint32_t BrandBoundValue(const char* text, char fill);
// Narrowest range first; equal widths by the low bound.
bool BrandNarrowerFirst(const BrandRange& a, const BrandRange& b);
// The first entry (in list order) whose range holds the number, or null.
const BrandRange* BrandLookup(const BrandRange* entries, size_t count, uint32_t number);
