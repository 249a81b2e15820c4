// fleet_services.h - fleet cards: voucher cards of fleet-management issuers (issuer position 45)
// used to buy fuel and other products. The per-company fuel product list, the fleet answer to a
// BIN query (query kind '7'), the product-list query (transaction code 23), the fleet sale (code
// 32 with "FUELCTRL:1") with its fleet data ("PRODX:") and the fleet block of host bit 48.
//
// The product list is read by the fuel-control loader shared with the bank module
// (fuel_products.h) with this module's rules: the network section "vevo_<module id>", the
// second-generation section [Corvanet], product ids kept without their leading '0' characters and
// product texts of basefuelctrl.ini cut to 18 characters. It hangs on the establishment entry
// (CompanyTableEntry::fleetData) from its first use until the company configuration is reloaded
// or the entry is released.
//
// Terminal texts parsed here (never read past their field):
//   "PRODC:" id,ignored,quantity;id,...   the products of a fleet BIN query
//   "PRODX:" ...Id=<id>...q=<qty>...Res[0].id=1111...Res[0]=<value>...   the fleet data of a sale
// Prompt ids: "1111" vehicle, "1110" driver, "1112" odometer.
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuel_products.h"
#include "request_routing.h"

struct CompanyTableEntry;
class BinReply;

struct FleetProductData {
    FuelProductTable table;
};

inline constexpr size_t kFleetBlockSize = 61;
inline constexpr int kFleetProductsMax = 20;

// The loader's rules of this module (network = module id).
FuelFileRules FleetFuelRules();
// 1 when a fuel-ctrl2.ini (company or global) has a key in [Corvanet].
int HasFuelControl2Config(const char* companyCode);
// Loads the entry's product list when it is empty, from the second-generation files when the
// entry's second fuel-control flag is set, else from the network files; returns its product count.
int LoadFuelProducts(CompanyTableEntry& entry);
// Frees the entry's product list (company-configuration reload, release of the entry).
void FreeFuelProducts(CompanyTableEntry& entry);
// The product of the current establishment's list with that id (leading '0' ignored): 1 with its
// description (21 bytes) and the first 4 characters of its network code (5 bytes); 0 when unknown.
int FindFuelProduct(const char* productId, char* description, char* networkCode);

// Text utilities: the first occurrence of pattern in text[0..length) ignoring case (-1 none);
// removes the leading run of c from text in place.
long FindTextNoCase(const char* pattern, const char* text, size_t length);
void StripLeadingChar(char* text, char c);

// The fleet capture record (43 characters, '0'-filled by the caller's reply); 1. Query type 2
// gets no security-code or PIN request. The layout-L0502 module (ModuleTraits::fleetRecordByIssuer)
// asks the four last digits for every query type and the PIN when issuer position 36 is not '0';
// the layout-L0503 module asks the four last digits only for types other than 2 and the PIN by
// RequiresPin.
int MontaServico1Frota0x300(char* record, int queryType);
// The product prompts of a "PRODC:" value into the reply (items 'Q' and 'X' "5PRODX:"); returns
// the number of known products (0: nothing added).
int BuildFleetProductPrompts(const char* value, size_t length, BinReply& reply);
// The fleet BIN-query reply (sent here): 1 sent / 0 refused with text and "FF".
int MontaConsultaBinsCombustivel(const uint8_t* request, size_t length, char text[kRefusalTextSize], char code[3],
                                 int queryType);
// The fleet data of a sale ("PRODX:") into the transaction context: 1 taken; 0 refused with the
// text set (left alone when "PRODX:" is missing).
int BuscaParametroFrota(const uint8_t* request, size_t length, char text[kRefusalTextSize]);
// The 61-character fleet block of bit 48 (processing code "182000") into out: 0 and *length, or
// 10 when the product network code is not exactly 4 characters (nothing written).
uint16_t BuildFleetDataField(char* out, size_t size, size_t* length);
