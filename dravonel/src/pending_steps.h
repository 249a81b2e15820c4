// pending_steps.h - the steps of the bank module whose units come later: the transaction
// requests, the undo, confirmation and pending-transaction requests of a terminal, the handling
// of a host answer and the failure of a company's sign-on. Each is a named step that does as little as
// the module can do without its unit; the unit replaces the body.
//
// Thread-safety: all are called with the module mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

// Handles the transaction request in hand (Bank().request): makes sure its company is open,
// parks it during the company's sign-on, builds and sends the host request. Until the request
// handling exists the request is not answered.
void handle_trn_pdv();
// The company's sign-on was answered: state 1 and every parked request of the company replayed.
void release_parked_requests(int32_t index);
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
// The company's sign-on failed, or the daily transition asks for a new one: state 5, so that its
// next terminal request sends a new 0800 (its parked requests are answered by the parking unit).
void fail_company_load(int32_t index);
