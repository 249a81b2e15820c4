// chip_precheck.h - two terminal services that the bank module answers without the host: the chip
// pre-check (transaction code 21), which tells the terminal what it may offer for a card it has
// just read, and the fuel product query (transaction code 23). Neither logs anything.
//
// Pre-check request, variable part by position: 1 the card type ('0' credit, '1' debit, '4' not
// allowed, '7' fleet card), 2 the track read (a leading ';' skipped, up to '?', 0x04 or the end),
// 3 a further text; with "EMV:1": 4 the 32-character chip text, 5 unused, 6 the chip decision.
// Tagged: "EMV:", "APCHIP:" (comma-separated; a value 4 says the terminal read the chip), "TRN:",
// "PRODC:".
//
// Pre-check answer (result 0), items in this order: '1' (43 characters: module id, brand code,
// card rule, instalment limits, dates, chip flags), '2' (the operations the terminal may offer:
// 10 characters for debit, 11 for credit), '3' (the key mode and the company's key; marked in the
// reply field list so that the reply's audit copy masks it), '4' (debit only, when not empty), the
// tagged text ("DPCHIP:1;..."; long item 'X' for debit, '5' for credit), the fleet text (card
// type '7', same kind of item), then "R21" when the terminal read the chip of a chip card.
//
// Brand entries are the 65-byte BrandProductEntry records that FindBinByType/FindBinByFlag give
// for the card's BIN range.
//
// Thread-safety: under the module mutex (the request, the reply and the company table).
#pragma once

#include <cstddef>
#include <cstdint>

#include "acquirer.h"
#include "fuel_control.h"

inline constexpr size_t kPrecheckRecord1Size = 43;
inline constexpr size_t kPrecheckDebitRecord2Size = 10;
inline constexpr size_t kPrecheckCreditRecord2Size = 11;
inline constexpr size_t kPrecheckTextSize = 1024;    // tagged and fleet texts
inline constexpr size_t kProductTextMax = 256;        // one '5' text of the product query
inline constexpr size_t kProductTextBreak = 217;      // a new text starts once one passes this
inline constexpr int kProductTextsMax = 4;
inline constexpr int kAllowedProductsMax = 2;         // "PRODC:" items a request may name

// What the pre-check read from the request and the card's BIN range.
struct PrecheckRequest {
    char cardType;
    char track[128];             // as read: ';' skipped, up to '?', 0x04 or the end
    char chipText[33];           // 4th value with "EMV:1"
    int chipDecision;            // 6th value with "EMV:1", else 0
    int readChip;                // the terminal read the chip ("EMV:1", or an "APCHIP:" value 4)
    int trn;                     // "TRN:" (0 without)
    int fleet;                   // card type '7'
    const BrandProductEntry* entries;  // the range's brand entries; entries[0] always holds the
    int count;                         // range's brand, kind and flag, even when count is 0
};

// The chip pre-check of the request in hand: answers the terminal.
void chip_precheck();
// Build and send the answer for a debit (any kind but 'C') or a credit card.
void debit_precheck_reply(const PrecheckRequest& request);
void credit_precheck_reply(const PrecheckRequest& request);

// The fleet text of a fleet card into text (textSize bytes): 1 when built; 0 after answering the
// terminal with the refusal ("Nao ha tabela definida", or the product list's error).
int fleet_questions(const uint8_t* request, size_t size, const char* companyCode, char* text, size_t textSize,
                    const BrandProductEntry* entries);
// Appends "PRODC:" and the request's "PRODC:" items found in the fuel table ("%s,%s,%s,%s;":
// code, the table's name, empty, empty) to out (outSize bytes, terminated). 1 on success or
// without "PRODC:" in the request (nothing appended); 0 with "Nenhum produto permitido" in
// errorText (errorSize bytes) when no item is read or none is in the table.
int allowed_products(char* out, size_t outSize, const char* companyCode, const FuelProductTable* table,
                     const uint8_t* request, size_t size, char* errorText, size_t errorSize);

// The product query (transaction code 23) of the request in hand: answers the terminal.
void product_query();

// The operation bit set of the entries' processing codes (bits[0], bits[1]); 0xFF 0xFF when no
// entry matches.
void operation_bits(const BrandProductEntry* entries, int count, uint8_t bits[2]);
// 1 when operation number (1 to length x 8) is set, counted from the top bit of bits[0].
int is_operation_allowed(const uint8_t* bits, size_t length, int number);
// The smallest minimum and the largest maximum of the entries' instalments, each at least 1.
void instalment_limits(const BrandProductEntry* entries, int count, int* minimum, int* maximum);
// The same over the "003100" entries, or over all entries when there is none.
void instalment_limits_3100(const BrandProductEntry* entries, int count, int* minimum, int* maximum);
// The same over the "003800" entries; their number (0: the limits are left at 1).
int instalment_limits_3800(const BrandProductEntry* entries, int count, int* minimum, int* maximum);
// The largest day counts of the entries: first-instalment limit, second limit, pre-dated limit.
void day_limits(const BrandProductEntry* entries, int count, int* firstLimit, int* secondLimit, int* preDatedLimit);
// The product code that the products data give for the brand key (brand, kind, flag); 0 without.
int brand_product_code(char kind, const BrandProductEntry* entry);
// The product name of the brand key into out (21 bytes): its length, 0 without one.
size_t brand_product_name(const BrandProductEntry* entry, char out[21]);
// 0 for brand "006"; 1 for kind 'D' or flag 'A', 'L' or 'B'; otherwise 1 when the first digit of
// the track's service code is '0', '5', '6' or '7'.
int card_rule_flag(const char* track, const BrandProductEntry* entry);
// 0 only when "MkUtilizada" is 2 and the brand is "002" or "003".
int is_brand_allowed(int32_t mkUsed, const BrandProductEntry* entry);
