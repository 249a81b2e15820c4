// prodtarvo.h - the module's products layer: the products database opened for the module's
// institution code, built-in tables when the database is missing or does not know a card, and
// the multi-brand settings that decide whether this module accepts a card's brand.
//
// Start-up (InicializaProdutoTarvo, with the module id as institution code) opens
// "config/prods/prods.db" under the base directory and selects the built-in issuer table of the
// institution code and the product-code table. Without the database every question is answered
// from those tables.
//
// Multi-brand settings: "config/empresas/<company>/multibandeira.ini" (the company's, when it
// exists) or else "config/multibandeira.ini", section [Bandeiras]. Every value is a list of
// fields separated by ';' with at least three of them: brand code; (unused); product type; the
// brand number the entry assigns (0: none). Brand codes of the file are translated before they
// are compared (4->1, 7->4, 23->21, 51->50, 53->52, 60->65, 61->5, 74->190). A company code is
// used in a path only when it is 8 letters or digits.
//
// Thread-safety: one process-wide products mutex (recursive; a leaf lock under the module mutex)
// is held by every function for its whole work, except FindMultiBrandCode, which keeps no state.
// The BIN update's three steps take it separately; callers run one update at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// A row of the built-in tables: a text (an issuer code, or a 5-digit product code) and three
// numbers. A row with an empty text ends a table.
inline constexpr size_t kProductRowTextSize = 40;
struct ProductTableRow {
    char text[kProductRowTextSize];
    int32_t brand;
    int32_t type;
    int32_t variant;  // the subtype
};

// The built-in issuer table of an institution code (null when there is none), and the
// product-code table shared by all institutions.
const ProductTableRow* BuiltInIssuerTable(int institution);
const ProductTableRow* BuiltInProductCodeTable();

inline constexpr size_t kProductCodeLength = 5;
inline constexpr size_t kCardProductInfoSize = 10;

// ---- The builds' variation point ------------------------------------------------------------
// What differs between the builds' products layers: which institution codes have built-in tables
// (null: every table of the catalogue) and whether brand code 74 of the multi-brand files reads as
// 190. The bank module's start-up selects its traits before InicializaProdutoTarvo.
// The bank module's build also opens the database with the library's bank rules and asks it the
// bank module's questions: the product and the service-1 code by issuer code alone (a product
// without a service-1 code then answers from the built-in tables), and ends a BIN update with
// BT_ProdsFinishBinUpdate.
struct ProdsRules;
struct ProductsTraits {
    const char* name;
    const int* institutions;
    size_t institutionCount;
    bool map74;
    const ProdsRules* prodsRules;  // the library's rules at open (null: the library's default)
    bool bankCalls;                // the bank module's library calls
};
// This module's: every institution of the catalogue, 74 -> 190.
const ProductsTraits* ProductsModuleTraits();
// The bank module's: the 29 institution codes 5, 21, 41, 47, 70, 77, 82, 94, 113, 125, 128, 146,
// 169, 181, 192, 196, 201, 203, 206, 207, 229, 265, 274, 279, 296, 297, 302, 303, 309; 74 kept;
// the library's bank rules (kProdsRulesBank) and calls.
const ProductsTraits* ProductsBankTraits();
// Selects the traits (null: this module's); returns the ones in place.
const ProductsTraits* ProductsUseTraits(const ProductsTraits* traits);

// Result of SelectProductTables for an institution without tables in this build.
inline constexpr int kNoProductTables = 65;
// Chooses the institution's issuer table and the product-code table: 0, or kNoProductTables.
int SelectProductTables(int institution);
// The options word; bit 0: IsCardBrandAccepted also accepts brand 0.
void SetProductOptions(uint32_t options);
uint32_t ProductOptions();

// Start-up for the institution code: opens the database and selects the built-in tables.
// Traces "Codigo IF invalido" for a code of 0 or less and "Falha ao carregar as tabelas" when no
// built-in table exists for the code (which then stays 0); category "PRODTARVO".
void InicializaProdutoTarvo(int institution);
// (Re)opens the products database for the institution code under the base directory; on
// failure the module goes on without it (the library's text of the failure traced, "%s").
void InicializaBaseProds(int institution);

// The BIN update of a company's table load. Begin: 1 when started, 0 when not or when the
// database is not open. Add: the library's result (0, 12; 6 when the database is not open); the
// kind and name are not used. End: commits with the flag, else rolls back.
int ProdsBeginBinUpdate(const char* companyCode);
int ProdsAddBin(const char* binLow, const char* binHigh, const char* issuerCode, int kind, const char* name);
void ProdsEndBinUpdate(int commit);

// The card's 5-digit product code into out (5 characters, no terminator): from the database's
// service-1 code, else from the built-in tables. 1 when found; 0 with "00000" when not.
int GetCardProductCodeEx(char* out, const char* issuerCode, const char* binLow, const char* binHigh);
int GetCardProductCode(char* out, const char* issuerCode);
// Card product information (10 bytes): brand (u32 LE), product (u16 LE), flags (1 brand created
// by a user, 3 product created by a user), type, subtype (u16 LE); all zero when the database is
// not open or does not know the card.
void GetCardProductInfo(uint8_t* out, const char* issuerCode);

// 1 when the card's brand is accepted for the company: private-label products always; else the
// brand number of the first matching multi-brand entry (negative counts as 0) must be one of the
// given numbers, and without a matching entry one of them must be 0.
int IsCardBrandInList(const char* companyCode, const char* issuerCode, const char* binLow, const char* binHigh,
                      const int32_t* brands, int count);
// IsCardBrandInList with the list {institution code}, or {institution code, 0} when bit 0 of
// the options word is set.
int IsCardBrandAccepted(const char* companyCode, const char* issuerCode);

// The bank module's product questions (the issuer code alone):
// GetCardProductCode with out optional: 1 found, 0 not (out "00000" when given).
int GetCardServiceCode(char* out, const char* issuerCode);
// "%05u%04d%02X%02d%02d" (brand, product, flags byte, type, subtype: exactly 15 characters) and a
// zero into out (16 bytes); all zero when the database is closed, does not know the card or the
// text would not be 15 characters.
inline constexpr size_t kProductTextSize = 16;
void GetProductText(char* out, const char* issuerCode);
// The product's name that the database gives for the issuer code into out (size bytes, cut and
// terminated): its length; 0 (out empty) when the database is closed or does not know the card.
size_t GetCardProductName(char* out, size_t size, const char* issuerCode);
// GetCardProductInfo under the bank module's name.
void GetProductRecord10(uint8_t* out, const char* issuerCode);
// The multi-brand number of the issuer code's built-in row for the company (FindMultiBrandCode),
// or -1 when the unit is not started, the row or the entry is missing, or the entry gives 0.
int GetCardMultiBrandCode(const char* companyCode, const char* issuerCode);

// 0 with the brand number of the first multi-brand entry matching the row (-1 when the entry
// gives 0); 13 when there is no usable file, no [Bandeiras] list or no matching entry. A file of
// 10,485,760 bytes or more, or that is not a regular file, counts as missing.
int FindMultiBrandCode(int32_t* brand, const ProductTableRow* row, const char* companyCode);

// Tests only: closes the database and forgets the institution code and the tables.
void ResetProdutoTarvoForTest();
