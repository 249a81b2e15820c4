// acquirer.h - the acquirer's five tables of a company once a load completed them: the
// installation of a complete temporary table file over the installed one, the reading of the
// installed files into memory, and the lookups of BIN ranges, brand products, brand names and
// message texts; also the card-range list that the module registers with the server core.
//
// Installed files of a company (code C, 8 letters or digits), under the base directory:
//   config/dravonel/C/TAB061EMV.ini       read by the EMV files, not here
//   config/dravonel/C/TAB062BINS.ini      [bins]      item_1 .. item_<NumeroBins>
//   config/dravonel/C/TAB063PARAMS.ini    [params]    item_1 .. item_<NumeroParams>
//   config/dravonel/C/TAB064MSG.ini       [mensagens] item_1 .. item_<NumeroMsg>
//   config/dravonel/C/TAB065BANDEIRA.ini  [bandeiras] item_1 .. item_<NumeroBandeira>
// each with [geral] timestamp = version date (8) and sequence (2) and the count key; a load
// writes them as ".tmp".
//
// The BIN table is sorted by weight (narrower ranges first, low bound next), so that the first
// range that holds a card is the most specific one.
//
// Thread-safety: everything runs under the module mutex; the in-memory tables are replaced only
// under it. Lookups never allocate.
#pragma once

#include <cstddef>
#include <cstdint>

struct CompanyTableEntry;

// Entry layouts: characters blank-filled to the width, no terminators.
struct BinRangeEntry {
    char low[6];
    char dash;
    char high[6];
    char type;        // 'C' credit, 'D' debit, other values kept
    char flag;        // service flag
    char brand[3];
    uint8_t weight[4];  // i32 little-endian
};
static_assert(sizeof(BinRangeEntry) == 22);

struct BrandProductEntry {
    char brand[3];
    char type;
    char flag;
    char transactionCode[4];
    char processingCode[6];
    char description[40];
    char minInstallments[2];
    char maxInstallments[2];
    char daysBetweenInstallments[2];
    char postDatedDays[2];
    char postDatedLimitDays[2];
};
static_assert(sizeof(BrandProductEntry) == 65);

struct MessageEntry {
    char code[2];
    char text[40];
};
static_assert(sizeof(MessageEntry) == 42);

struct BrandEntry {
    char code[3];
    char name[30];
};
static_assert(sizeof(BrandEntry) == 33);

inline constexpr size_t kAidRecordSize = 284;
inline constexpr size_t kCaKeyRecordSize = 611;
inline constexpr int kBrandEntriesMax = 99;  // products FindBrandEntries copies at most

// The company's in-memory tables (heap blocks of the runtime allocator, owned by the entry).
struct AcquirerTables {
    uint16_t aid_count;
    uint16_t cakey_count;
    uint16_t message_count;
    uint16_t product_count;
    uint16_t bin_count;
    uint16_t brand_count;
    char* aids;                 // aid_count records of kAidRecordSize characters
    char* cakeys;               // cakey_count records of kCaKeyRecordSize characters
    BrandEntry* brands;
    MessageEntry* messages;
    BrandProductEntry* products;
    BinRangeEntry* bins;        // sorted by CompareBinRanges
};

// Table codes 061 to 065 in load order, as indexes of TableLoadFields::tables.
enum : int { kTableEmv = 0, kTableBins = 1, kTableParams = 2, kTableMessages = 3, kTableBrands = 4, kTableKinds = 5 };

// Status of a table in a load.
enum : int32_t {
    kTableCurrent = 0,
    kTableToLoad = 1,
    kTableLoading = 2,
    kTableComplete = 3,
    kTableAbandoned = 4,
};

// The load fields of one table: records written, status, version stamp and the last key received
// (061 part number 3; 062 low, high, type and flag 14; 063 brand 3; 064 message 2; 065 brand 3).
struct TableLoadSlot {
    int32_t record_count;
    int32_t status;
    char version_date[8];
    char version_seq[2];
    char last_key[14];
};

// The table-load fields of a company entry.
struct TableLoadFields {
    char load_table_code[4];
    int32_t emv_aid_count;
    int32_t emv_cakey_count;
    int32_t emv_certrev_count;
    int32_t emv_issuerkey_count;
    TableLoadSlot tables[kTableKinds];
};

// "config/dravonel/<company>/TAB06xNAME<extension>" (extension ".tmp" or ".ini") for the
// table index; 0 and an empty path when the company code is not 8 letters or digits.
int TableFilePath(const char* companyCode, int table, const char* extension, char* out, size_t size);

// Installs every table whose status is complete and reloads the tables; the number of complete
// tables that failed to install (0 for a null entry). Statuses are left as they are.
int AtualizaTimeStampETabelas(CompanyTableEntry* entry);
// Puts the new file in place of the installed one: the new file is flushed to disk, then renamed
// over the installed name. 1 when the new file is in place; 0 keeps the installed file untouched.
int ReplaceTableFile(const char* newPath, const char* installedPath);
// Reads the version stamps of the five installed files into the load fields and loads tables
// 062 to 065 into memory (a table without a count keeps what was in memory, as does a file that is
// no table file or whose items cannot be entries of the table: told once per file and state), then
// registers the card ranges with the core. 1, or 0 for a null entry.
int CarregaInfoTabelasAtuais(CompanyTableEntry* entry);
// Frees the in-memory tables and zeroes them.
void FreeAcquirerTables(AcquirerTables* tables);

// Weight: (high "999") - (low "000") as 9-digit numbers; stored in the entry and returned.
int32_t SetBinRangeWeight(BinRangeEntry* entry);
// Ascending weight (unsigned), then ascending low bound; -1 or 1 when the weights differ, else
// the difference of the low bounds.
int CompareBinRanges(const BinRangeEntry* a, const BinRangeEntry* b);
void PrintBinTable(const BinRangeEntry* entries, int count);

// The brand's name (out holds 31 bytes), blanks stripped: 1; else 0 (out cleared).
int FindBrandName(const CompanyTableEntry* entry, const char* code, char* out);
// The message's text (out holds 41 bytes), trailing blanks removed: 1; else 0, out untouched.
int FindMessageText(const CompanyTableEntry* entry, const char* code, char* out);
// keyAndOut holds brand (3), type (1, '?' any) and flag (1) on entry and receives the matching
// products (at most kBrandEntriesMax entries). The count, or -1 without products.
int FindBrandEntries(const CompanyTableEntry* entry, char* keyAndOut);
// The first range (in table order) of the type or flag that holds the card's first 6 digits:
// without out 1; with out the brand's products of the range's brand, type and flag (count of
// FindBrandEntries). 0 no range; -1 without a BIN table.
int FindBinByType(const CompanyTableEntry* entry, const char* card, char type, char* out);
int FindBinByFlag(const CompanyTableEntry* entry, const char* card, char flag, char* out);
// IsCardBrandAccepted of the range's brand, type and flag.
int IsBinBrandEnabled(const BinRangeEntry* range, const char* companyCode);
// The card-range list of the company (items {length, prefix, low, '-', high}, a closing zero
// byte) in a new block that the caller frees with NV_MemFree; its length without the zero byte,
// 0 (and *out null) when there is nothing to list.
int BuildBinList(const CompanyTableEntry* entry, uint8_t** out);
