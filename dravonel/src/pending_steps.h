// pending_steps.h - the steps of the bank module whose units come later: the handling of a host
// answer, the EMV files, the advice report, the chip pre-check, the product query and the table
// load. Each is a named step that does as little as the module can do without its unit; the unit
// replaces the body.
//
// Thread-safety: all are called with the module mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trn_requests.h"

// Splits and matches one host answer. Until the answer parser exists answers are dropped.
void trata_msg_host(const uint8_t* message, uint16_t length);
struct CompanyTableEntry;

// Generates the company's EMV parameter files from its installed table 061. Until the EMV unit
// exists nothing is generated; the result is not used by the callers.
int GenerateEmvFiles(CompanyTableEntry* entry);
// Whether the company's "TAB_0021.EMV" exists. Until the EMV unit exists the files count as
// present (there is nothing to generate them with).
int EmvFileExists(const CompanyTableEntry* entry);
// The advice report of a chip transaction that the card refused. Until the advice unit exists
// nothing is written.
void WriteAdviceOfflineLog(const uint8_t* request, const char* aidRecord, const char* workArea, const uint8_t* main);
// The terminal's chip pre-check (code 21), product query (code 23) and table load (code 240 with
// "31"). Until their units exist the terminal is answered "Trn. Indefinida".
void chip_precheck();
void product_query();
void request_table_load();
