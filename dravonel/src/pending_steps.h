// pending_steps.h - the steps of the bank module whose units come later: the dispatch of a
// terminal request, the handling of a host answer, the expiry pass over the pending host
// exchanges and the failure of a company's sign-on. Each is a named step that does as little as
// the module can do without its unit; the unit replaces the body.
//
// Thread-safety: all are called with the module mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trn_requests.h"

// Dispatches the request in hand (Bank().request) by message type. Until the request handling
// exists no request is answered.
void dispatch_pdv_request();
// Splits and matches one host answer. Until the answer parser exists answers are dropped.
void trata_msg_host(const uint8_t* message, uint16_t length);
// Expires the pending host exchanges older than now (seconds). The table is empty until the
// pending host exchanges exist.
void expire_pending_exchanges(int64_t now);
struct CompanyTableEntry;

// Generates the company's EMV parameter files from its installed table 061. Until the EMV unit
// exists nothing is generated; the result is not used by the callers.
int GenerateEmvFiles(CompanyTableEntry* entry);
// Registers the company's card ranges (BuildBinList) with the server core. Until the company
// opening exists nothing is sent.
void send_bin_list_to_core(CompanyTableEntry* entry);

// Whether the company's "TAB_0021.EMV" exists. Until the EMV unit exists the files count as
// present (there is nothing to generate them with).
int EmvFileExists(const CompanyTableEntry* entry);
// The chip results of the request's "DPCHIP:" text into the request context: 1 when parsed, 0
// without one. Until the chip unit exists a request that carries chip results gets -1 (its chip
// data cannot be read) and is refused.
int ParamsEMV(const uint8_t* request, size_t size);
// The advice report of a chip transaction that the card refused. Until the advice unit exists
// nothing is written.
void WriteAdviceOfflineLog(const uint8_t* request, const char* aidRecord, const char* workArea, const uint8_t* main);
// The terminal's chip pre-check (code 21), product query (code 23) and table load (code 240 with
// "31"). Until their units exist the terminal is answered "Trn. Indefinida".
void chip_precheck();
void product_query();
void request_table_load();
