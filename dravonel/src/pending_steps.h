// pending_steps.h - the steps of the bank module whose units come later: the undo, confirmation
// and pending-transaction requests of a terminal, the receipts of a host answer, the EMV files,
// the chip results of a request, the advice report, the chip pre-check, the product query and the
// table load. Each is a named step that does as little as the module can do without its unit; the
// unit replaces the body.
//
// Thread-safety: all are called with the module mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trn_requests.h"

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
// The terminal's chip pre-check (code 21), product query (code 23) and table load (code 240 with
// "31"). Until their units exist the terminal is answered "Trn. Indefinida".
void chip_precheck();
void product_query();
void request_table_load();

// The table load's side of the sign-on answer (0810). Until the table-load unit exists: the
// handler of bit 70 stores nothing, and the final handler of an 0810 that answers a waiting
// sign-on makes the company ready (its parked requests run) on "00", or fails its opening on any
// other code; nothing is loaded.
int PegaCodigoGeVevo_TrataBit62(const uint8_t* start, uint16_t length);
void trata_resp_800();
// The terminal reply of a result code and a text, its header built from the main record.
void reply_table_load_result(const char* code, const char* text, const uint8_t* mainRecord);
// The receipt of the answer in hand into the answer state's receipt buffer, and its line
// writers. Until the receipt unit exists no receipt is built; the writers add plain 'I' items.
void BuildReceiptByProcessingCode();
void AddEstablishmentHeader(int width);
uint16_t AddReceiptLine(const char* text, uint16_t length);
