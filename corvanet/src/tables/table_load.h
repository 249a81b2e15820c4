// table_load.h - the acquirer's table load: the 0810 handler of every network-management
// exchange (sign-on, table blocks, injector data, 0800 requests with a processing code) and the
// storing of the parameter tables the host sends in bit 48.
//
// Road of a load: a sign-on answer "LG" + version (10) + indicator ('S': new tables) starts a
// load (phase 2, ResetTableLoad); each answer then asks for the next block with a new 0800 (log
// record copied with internal code 12; the exchange keeps the first one's origin, 1 for an
// opening, 12 for a terminal's table-load request, and its terminal); a block "IN" + final flag
// ('F' on the last) + sequence (3) + version (10) + records {id (2), length (3), data} is stored
// record by record into [DadosDoEstabelecimento] of "corvanet0503.tmp" (phase 3; phase 4 after
// the last block). After the last block the counts, the stamps and the version are written, a
// load missing one of the six tables stops, the table hash is written and the file read back and
// checked with the reader of the installed tables; only then are the EMV parameter files built
// from it and the file renamed to ".new", checked again and renamed over the ".ini" and loaded.
//
// Every road that ends an opening or a load of an establishment in state 3 or 5 settles it:
// with its six tables (Terminal, Acquirer, Range, Issuer, ICC, AID) phase 1 and its parked
// requests run, without them phase 0 and its parked requests refused. A failure leaves the
// ".ini" untouched.
//
// Outside input: bit 48 is the host's. A record with an unknown id, a length that is not digits
// or runs past bit 48, or a value holding CR, LF or NUL is refused ("Ident tabela invalido"); a
// numbered record whose number is not two digits likewise. Nothing is read past bit 48.
//
// Thread-safety: under the module mutex ("RxHost").
#pragma once

#include <cstddef>
#include <cstdint>

#include "company_entry.h"

inline constexpr char kTableLoadBlockedFormat[] = "Carga bloqueada da empresa %s";
inline constexpr char kTextInvalidTable[] = "Tabela invalida";
inline constexpr char kTextIncompleteTable[] = "Tabela incompleta";
inline constexpr char kTextWait[] = "Aguarde...";
inline constexpr uint8_t kInternalInjectorData = 0x67;

// Load phases (CompanyTableEntry::tableLoadState).
enum : uint8_t {
    kLoadNone = 0,
    kLoadDone = 1,
    kLoadStarting = 2,
    kLoadReceiving = 3,
    kLoadLastBlock = 4,
};

// The 0810 handler (the response table's tableLoadAnswer hook).
void trata_resp_800();
// Bit 48 of an 0810 for the current establishment: 1, or MontaTabelaCarga's result for a block.
int PegaDadosAdicionais0800(const char* bit48, size_t length);
// The records of a table block (length may be 0 or less): 1 all stored, 0 refused or not written.
int MontaTabelaCarga(const char* records, long length);
// Starts a load for the current establishment: sequence "000", counters 0, ".tmp" removed,
// load hash restarted.
void ResetTableLoad();

// Savers: store one record of the current establishment's load (data of length bytes, no
// terminator needed); 1 stored, 0 refused (bad record number) or not written.
int SaveTerminalRecord(const char* data, size_t length);
int SaveRangeRecord(const char* data, size_t length);
int SaveIssuerRecord(const char* data, size_t length);
int SaveAcquirerRecord(const char* data, size_t length);
int SaveCryptoTableRecord(const char* data, size_t length);
int SaveIccRecord(const char* data, size_t length);
int SaveAidRecord(const char* data, size_t length);
int SaveCaKeyRecord(const char* data, size_t length);
int SaveSpecialBins(const char* data, size_t length);
int SavePromptRecord(const char* data, size_t length);
int SaveGroupRecord(const char* data, size_t length);

// After the last block: counts, stamps and version written and hashed, the six tables present,
// the table hash written and the file checked, EMV files built; 1 when the load is complete.
int TrataFimDaCarga();
// Ends a load without new tables (text may be null): the terminal of a table-load request gets
// a plain text reply, the establishment keeps its tables (phase 1) or refuses its parked requests.
void FinishEstablishmentLoad(const char* text);

// 1 when the entry has its six tables (Terminal, Acquirer, Range, Issuer, ICC, AID).
bool HasSixTables(const CompanyTableEntry& entry);

// The "Aguarde..." reply to the terminal of the answer's log record; its length.
uint16_t BuildWaitReply();

// Puts trata_resp_800 into the answer hooks (start-up).
void InstallTableLoadHandler();
