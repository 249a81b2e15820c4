// emv_parameter_files.h - the EMV parameter files that the terminals of a company read: the table
// file "TAB_0021.EMV" (the accepted applications and the certification authorities' keys) and the
// version file "geral.emv", both in the company's directory config/empresas/<C>/. They are built
// from the company's installed table 061 (config/dravonel/<C>/TAB061EMV.ini, [Geral] NumeroAid,
// NumeroCaKey; [DadosDoEstabelecimento] Aid_NN, CaKey_NN), every record completed with the
// company's own data, and the records are kept in the company's AcquirerTables for the module's
// own chip handling.
//
// Table file (ini): [Aid] NN = AID record (284 characters), [Geral] NumeroAid, [CaKey] NN = CA key
// record (611 characters), [Geral] NumeroCaKey, [Geral] VersaoTabela, [Hash] 0021. The version file
// holds the same VersaoTabela and Hash; it is updated in place.
//
// Version: DDMMYYYY of the generation day and a 2-digit sequence of that day (99 is followed by
// 00). Hash: 32 bytes as 64 upper-case hexadecimal digits, the XOR of the records' MD5 digests
// (bytes 0-15), plus for an AID record whose Padrao is "03" the digest of the record with its
// number, versions to terminal type and floor limit masked (bytes 16-31); independent of order.
//
// The table file is replaced only as a whole: the new content is written to the work file
// "dravonel.tmp", flushed, and renamed over "TAB_0021.EMV"; a failed rename leaves the installed
// table as it was. Unchanged content (the same counts and records, in any order) leaves both
// files untouched.
//
// Built-in records: when table 061 lacks them, the module takes the acquirer's own debit
// application (one AID record) and two keys of its certification authority from the
// installation's file config/dravonelemv.ini:
//   [Padrao]
//   Aid=<284 characters>
//   CaKey_01=<611 characters>   the first built-in key (record 01)
//   CaKey_02=<611 characters>   the second built-in key (record 02)
// A record missing there is empty, and records shorter than their width are padded with '0'.
//
// Thread-safety: under the module mutex (the company entry and its tables).
#pragma once

#include <cstddef>
#include <cstdint>

struct CompanyTableEntry;

inline constexpr char kEmvTableFileName[] = "TAB_0021.EMV";
inline constexpr char kEmvVersionFileName[] = "geral.emv";
inline constexpr char kEmvWorkFileName[] = "dravonel.tmp";
inline constexpr char kEmvBuiltInPath[] = "/tarvo/./config/dravonelemv.ini";

// Results of GenerateEmvFiles.
enum : int {
    kEmvOk = 0,
    kEmvNoMemory = -1,
    kEmvAidMissing = -5,
    kEmvCaKeyMissing = -7,
    kEmvMoveFailed = -8,
};

// Generates the company's files and replaces its AID and CA key tables in memory: 0 (also when
// nothing changed), or one of the results above.
int GenerateEmvFiles(CompanyTableEntry* entry);
// Nonzero when the company's "TAB_0021.EMV" exists.
int EmvFileExists(const CompanyTableEntry* entry);
// 1 when both table files hold the same non-zero counts and every AID and CA key record of the
// new one is also in the installed one; else 0.
int SameEmvTables(const char* installedPath, const char* newPath);

// Writes a value into the fixed-width field at position (counted from 1) of the record: the field
// is filled with |fill| first; a text longer than the width keeps its last characters; a positive
// fill aligns the text right, a negative one left.
void SetFieldText(char* record, int position, int width, int fill, const char* text, size_t length);
void SetFieldString(char* record, int position, int width, int fill, const char* text);
void SetFieldNumber(char* record, int position, int width, int fill, long number);

// The company's file path of name (config/empresas/<C>/<name>): 1, or 0 (path empty) when the
// company code is not 8 letters or digits.
int EmvFilePath(const char* companyCode, const char* name, char* out, size_t size);
