// multi_brand.h - the brands a company directs to the layout-L0502 module, and the issuer test
// that both module builds ask before they report a card range or enable an issuer.
//
// File: "config/empresas/<company>/multibandeira.ini", else "config/multibandeira.ini"; section
// [Bandeiras]; every key is one entry (names free), its value fields separated by ';'. An entry
// counts for this module when the first character after its last ';' is '5'; its first field is
// the brand number (1 or 2 digits), the first character of its third field the kind ('1' and '5'
// credit, '2', '3' and '4' debit). At most kDirectedBrandMax entries are kept.
//
// The layout-L0502 module maps an issuer's 2-digit code to a brand number and lets the issuer
// pass when a directed brand of the issuer's kind (debit when its record has a '1' at position
// 40, 41 or 44) has that number. Without a multi-brand file every issuer but "35" and "36"
// passes. The layout-L0503 module asks IsIssuerEnabled (module_config.h) instead.
//
// Thread-safety: under the module mutex (the entries belong to the establishment table).
#pragma once

#include <cstddef>

#include "company_entry.h"

inline constexpr size_t kMultiBrandTextMax = 5101;  // key list and each value, with the zero

// One value of [Bandeiras]: 1 and the slot filled when it directs a brand to this module, else 0.
int ParseMultiBrandValue(const char* value, DirectedBrandSlot* slot);

// Fills the entry's directed-brand list from the company's multi-brand file. Without a file the
// list is switched off (its count left as it was). A file that directs no brand writes
// "Empresa %s sem bandeira direcionada" (audit trail and operator message).
void CarregaMultiBandeira(const char* companyCode, CompanyTableEntry& entry);

// The brand number of an issuer code (0 for a code the table does not list).
int IssuerBrandNumber(int issuerCode);

// 1 when the issuer (its table record, the 2-digit code first) may be used by the module.
int IsBrandDirected(const CompanyTableEntry& entry, const char* issuerRecord);

// The module build's issuer test: IsBrandDirected with the directed-brand list, else
// IsIssuerEnabled.
int IsIssuerUsable(const CompanyTableEntry& entry, const char* issuerRecord);

// Loads what the module build keeps of the company's multi-brand file into the entry.
void LoadCompanyBrandChoice(const char* companyCode, CompanyTableEntry& entry);

// Before the company's card ranges are reported: the layout-L0502 module reads the company's
// multi-brand file again, so the report follows the file as it is now; the layout-L0503 module
// reports by what the entry holds.
void RefreshBrandsForRangeReport(const char* companyCode, CompanyTableEntry& entry);
