// parameter_tables.h - the parameter tables of an establishment: loading them from the company's
// table file with the table-hash check, setting a damaged file aside, the card-data cipher
// parameters, the products database's BIN ranges and the card-range list for the core.
//
// Table file: "config/corvanet/<code>/corvanet0503.ini" (names from ModuleTraits); when it is
// missing the older layout's "corvanet0502.ini" of the same directory is read and the entry's
// old-layout flag set. Records are in [DadosDoEstabelecimento], counts and stamps in [Geral].
// Every record, count (as decimal text), stamp and the table version is folded into a table
// hash (table_hash.h) that must match the stored [Geral] HT; otherwise nothing is installed, the
// loaded table version becomes blanks, "Hash da Tabela nao confere!" is audited and the file is
// rotated aside (.ini -> .000 -> .001 ... -> .009).
//
// A count that does not fit its record key (more than 99 records for "%02d" keys, 999 for
// "%03d" keys) or is negative makes the load fail: the file is not trusted.
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "company_entry.h"
#include "pos_intake.h"

// The company's table file with the given base name ("corvanet0503") and extension ("ini",
// "000"): null for a company code that is not 8 letters or digits or a path that does not fit.
const char* TableFilePath(char* out, size_t size, const char* companyCode, const char* base, const char* extension);

// Loads the tables of entry index into the entry (see above). 1 loaded, 0 not (the entry keeps
// its old tables when a table was missing, none when the hash failed).
int CarregaTabelaControle(int32_t entryIndex);

// Reads the table file at path as CarregaTabelaControle would and checks its stored hash; installs
// nothing. 1 when every table reads and the hash matches.
int VerifyTableFile(const char* path, const char* companyCode);

// Sets the company's table file aside: .008 -> .009 ... .000 -> .001, then .ini -> .000.
void RotateTableFiles(const char* companyCode, const char* base);

// AID record (kAidRecordWidth characters): the variable tail behind the length at 174-176 moves
// to 1176 (its 3-digit length) and 1179 on; where it stood is cleared to zero bytes. Records
// whose lengths are not digits or do not fit are left as they are (false).
bool MoveAidTail(char* aid);

// The two card-data cipher parameter sets from the crypto table.
void ApplyCryptoTable(CompanyTableEntry& entry);

// The products database's BIN ranges of the company from the entry's range and issuer tables.
void AtualizaProdutosBin(const char* companyCode, int32_t entryIndex);

// The issuer record with the 2-character code, or null.
const char* FindIssuerRecord(const CompanyTableEntry& entry, const char* issuerCode);

// The card ranges of the entry for the core's registration (at most max); returns the count.
size_t BuildEstablishmentBinRanges(const CompanyTableEntry& entry, BinRangeEntry* out, size_t max);
// Sends the establishment's card-range registration to the core (a list longer than one message
// holds is cut there, with an audit line).
void RegisterEstablishmentBinRanges(const CompanyTableEntry& entry, const char* companyCode);
