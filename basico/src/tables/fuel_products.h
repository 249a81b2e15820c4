// fuel_products.h - the fuel products that an establishment's fuel control allows, read from the
// fuel-control ini files of the configuration directory; one loader for every module program.
//
// Files ("config" is the installation's configuration directory, <c> the company code):
//   config/empresas/<c>/fuel-ctrl.ini, else config/fuel-ctrl.ini
//       [FUEL-CTRL]  product code = fuel identifier (1 to 6 characters)
//   config/fuel-ctrl.ini (must exist when the network files are used)
//       [vevo_<network>]  fuel identifier = the network's product code
//       [Produtos]        fuel identifier = product text
//   config/empresas/<c>/combustivel/fuel-ctrl2.ini, else config/combustivel/fuel-ctrl2.ini
//       [<section>]  product code = fuel identifier
//   config/combustivel/basefuelctrl.ini
//       [<section>]  fuel identifier = product text
//   config/empresas/<c>/combustivel/prodcomb.ini, else config/combustivel/prodcomb.ini
//       [Geral]  product code = any non-empty value enables the product
// The section of the second-generation files is the module's (FuelFileRules.section): the bank
// module reads [Lumo], the Corvanet module [Corvanet]. Values are read with at most 20
// characters. A company code becomes part of a path: only 8 letters or digits are used; any
// other code loads nothing.
//
// A table is loaded from the second-generation files when the chosen fuel-ctrl2.ini (the
// company's, else the general one) has at least one key in its section; else from the network
// files. Loading keeps nothing between calls: the table belongs to its caller.
//
// Thread-safety: reentrant (the ini layer has its own lock); a table is its owner's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "request_fields.h"  // ProductListEntry: the product-query item

// One product: three texts of 20 characters and a terminator.
struct FuelProduct {
    char code[21];     // the product code (as the file has it, or without leading '0', see rules)
    char second[21];   // the network's product code, or the fuel identifier (second generation)
    char text[21];     // product text
};
static_assert(sizeof(FuelProduct) == 63);

// A company's table: entries null while it is not loaded; a loaded table without products holds
// the runtime's empty block.
struct FuelProductTable {
    int32_t count;
    FuelProduct* entries;
};

// What differs between the module programs.
struct FuelFileRules {
    int network;             // the "vevo_%d" section of the network files (0: fuel control off)
    const char* section;     // section of the second-generation files
    int stripCodeZeros;      // product codes are stored without their leading '0' characters
    size_t baseTextMax;      // product texts of basefuelctrl.ini keep at most this many characters
};

// 1 when the chosen fuel-ctrl2.ini (company, else general) has at least one key in the rules'
// section, else 0.
int FuelTableUsesSecondGeneration(const FuelFileRules& rules, const char* company);
// Loads the company's table (see above) into *table, which must not be loaded: 1 loaded (possibly
// without products), 0 when a file or section is missing, the company code is not usable or
// memory ran out (the table then stays not loaded). Network 0 loads nothing and gives 0.
int FuelTableLoad(const FuelFileRules& rules, const char* company, FuelProductTable* table);
// FuelTableLoad with the choice of files made by the caller (secondGeneration non-zero: the
// second-generation files, else the network files), for a module that keeps the choice it made
// when it read the company's configuration.
int FuelTableLoadFrom(const FuelFileRules& rules, const char* company, int secondGeneration, FuelProductTable* table);
// Frees the entries; the table is not loaded afterwards.
void FuelTableFree(FuelProductTable* table);
// The first entry whose product code, blanks trimmed at both ends and leading '0' removed,
// equals code exactly: 1 with its second and third texts copied (21 bytes each; either may be
// null), else 0.
int FuelTableFind(const FuelProductTable* table, const char* code, char* second, char* text);
// One page of the product query: up to max items {key of [FUEL-CTRL] (the company's file, else
// the general one), its [Produtos] text of the general file, two empty texts}, for the keys of
// fewer than 7 characters whose value has 1 to 6 characters, from index *start on (a start beyond
// the number of keys starts at 0). *start becomes the old start plus the items returned when that
// is below the number of keys, else 0; with no key it is left alone. Returns the items filled.
int FuelProductPage(const char* company, int* start, ProductListEntry* items, int max);
