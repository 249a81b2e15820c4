// pending_steps.h - the steps of the bank module whose units come later: the undo, confirmation
// and pending-transaction requests of a terminal, the handling of a host answer, the EMV files,
// the chip results of a request, the advice report, the chip pre-check and the product query. Each
// is a named step that does as little as the module can do without its unit; the unit replaces
// the body.
//
// Thread-safety: all are called with the module mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trn_requests.h"

// Splits and matches one host answer. Until the answer parser exists answers are dropped.
void trata_msg_host(const uint8_t* message, uint16_t length);
// The terminal's requests of message types 2 (undo), 128/130 (confirmation), 129/131
// (non-confirmation), 134 (resend of a pending transaction) and 135 (its reversal), on the
// request in hand. Until their unit exists they are not answered.
void TrataTrnDesfazimento();
void trata_confirmacao_pdv();
void trata_nao_confirmacao_pdv();
void resend_pending_transaction();
void reverse_pending_transaction();
struct CompanyTableEntry;

// Generates the company's EMV parameter files from its installed table 061. Until the EMV unit
// exists nothing is generated; the result is not used by the callers.
int GenerateEmvFiles(CompanyTableEntry* entry);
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
// The terminal's chip pre-check (code 21) and product query (code 23). Until their units exist
// the terminal is answered "Trn. Indefinida".
void chip_precheck();
void product_query();
