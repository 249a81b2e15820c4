// fuel_control.h - the bank module's fuel control: its settings, the company product tables
// (loaded by the shared fuel-control loader, fuel_products.h, with the module's network number
// and section), the lookup of a product, the products of a sale's "PRODC:" field and the pages
// of the terminal's product query.
//
// Thread-safety: the settings are set once at start-up; the rest runs under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuel_products.h"

inline constexpr int kFuelPageMax = 50;
inline constexpr size_t kFuelSectionMax = 50;

// One product that a sale names ("PRODC:"), 89 bytes.
struct FuelSaleItem {
    char code[21];     // product code, blanks and leading '0' removed
    char network[21];  // the network's code (filled by the lookup)
    char text[21];     // the item's second text (replaced by the product text by the lookup)
    char value1[13];
    char value2[13];
};
static_assert(sizeof(FuelSaleItem) == 89);

// The module-wide settings: the network number (0 switches the fuel control off), the section of
// the second-generation files (at most 50 characters) and the largest page (1 to 50; any other
// value gives 50).
void SetFuelControlSettings(int network, const char* section, int largestPage);
int FuelControlNetwork();
int FuelControlLargestPage();
const char* FuelControlSection();

// 0 when the fuel control is off; 1 at once when the table is already loaded; else the loader's
// result (1 loaded, possibly without products; 0 a file or section missing, or no memory).
int LoadFuelProductTable(const char* company, FuelProductTable* table);
// 1 with the entry's second and third texts (21 bytes each) when an entry's product code, blanks
// trimmed and leading '0' removed, equals code exactly; else 0.
int FindFuelProduct(const FuelProductTable* table, const char* code, char* network, char* text);
// The products of the request's "PRODC:" field (searched from the first field): items of four
// texts separated by ',' and ended by ';' (the last one may end with the field), each cut to its
// width, the code trimmed of blanks and leading zeros. The number read (at most max); 0 for a
// missing field or when any item is malformed (fewer than four texts).
int ReadProductList(const void* request, size_t size, FuelSaleItem* items, int max);
// A page of the product query (fuel_products.h), at most min(max, the largest page) items.
int GetFuelProductPage(const char* company, int* start, ProductListEntry* items, int max);

// Tests only: the settings back to their start (off).
void ResetFuelControlForTest();
