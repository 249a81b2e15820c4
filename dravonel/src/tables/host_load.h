// host_load.h - the load of the acquirer's five tables of a company from the host: one
// 0800/0810 exchange per part of a table, every part written at once into the table's temporary
// ini file, a complete table installed over the current one (acquirer.h) and the company's
// in-memory tables reloaded.
//
// A load starts at the sign-on of a company (the 0810 of bit 70 "001" lists the host's table
// versions: every table whose version differs is loaded once the sign-on is approved) or on a
// terminal's request (code 240 with "31": all five tables, the terminal getting "Aguarde
// processamento" after every part and the result at the end).
//
// Load state of a company (CompanyTableEntry::tableLoadState):
//   10 sign-on sent   3 sign-on answered with a version list   4 the host answered "002"
//   12 load running   13 load finished                          14 load failed
// A table's status: 0 current, 1 to load, 2 loading, 3 complete, 4 abandoned (a block of wrong
// size); an abandoned table counts as a failed one in the result the terminal gets.
//
// Temporary files (config/dravonel/<C>/TAB06x....tmp), written key by key:
//   061 [DadosDoEstabelecimento] Aid_%02d, CaKey_%02d, Tab3_CertRev_%02d, Tab4_ChaveEmissor_%02d;
//       [geral] NumeroAid, NumeroCaKey
//   062 [bins] item_%d "LLLLLL-HHHHHHTFBBB"      [geral] NumeroBins
//   063 [params] item_%d brand + 62 characters  [geral] NumeroParams
//   064 [mensagens] item_%d code + text (42)    [geral] NumeroMsg
//   065 [bandeiras] item_%d code + name (33)    [geral] NumeroBandeira
// After every block of table 065 the items 1 to 8 are the module's own brands "001" to "008",
// whose names are installation data:
//   config/bandeirasdravonel.ini   [bandeiras] 001 = <name> ... 008 = <name>
// (a missing name leaves the code with a blank name).
//
// Thread-safety: everything runs under the module mutex (the terminal's request on "RxPdv", the
// 0810 handlers on "RxHost").
#pragma once

#include <cstddef>
#include <cstdint>

struct CompanyTableEntry;

inline constexpr char kBuiltInBrandsPath[] = "/tarvo/./config/bandeirasdravonel.ini";
inline constexpr char kBuiltInBrandsSection[] = "bandeiras";
inline constexpr int kBuiltInBrandCount = 8;
// The log's transaction code of a table-load exchange, also the code of its pending entry.
inline constexpr uint8_t kTableLoadTrnCode = 12;

// The terminal's load request (the request in hand, its company current, its main record
// prepared): refused "Ha carga de tabelas em andamento." while a load runs; else every table
// is loaded again, starting with 061.
void request_table_load();
// Picks the first table (061 to 065) to be loaded: status 2, counts 0, its code in load, its
// directory made and its temporary file deleted. 1 when one was picked, else 0.
int select_next_table();
// 1 when the table in load expects more parts (status 2), else 0.
int current_table_has_more();

// Field handler of bit 70 of the 0810: reads the answer's bit 62 by the code in bit 70. Always 0.
int PegaCodigoGeVevo_TrataBit62(const uint8_t* start, uint16_t length);
// Final handler of the 0810: the sign-on's end, the next 0800 of a load, or the load's result.
void trata_resp_800();

// Sends the terminal of the main record (slot, terminal, company) the result code (2
// characters; 255 when not a number) and a 'D' text.
void reply_table_load_result(const char* code, const char* text, const uint8_t* mainRecord);
// Sends the terminal of the answer's record "Aguarde processamento" (code 15).
void reply_table_load_wait();

// The continuation key of the company's table in load (bit 62 of the 0800) into out (25 bytes,
// terminated): its length, 0 when the table code is none of 061 to 065.
size_t table_load_key(const CompanyTableEntry* entry, char* out);
