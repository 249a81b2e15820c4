// pending_steps.h - the steps of the bank module whose units come later: the dispatch of a
// terminal request, the handling of a host answer, the expiry pass over the pending host
// exchanges and the failure of a company's sign-on. Each is a named step that does as little as
// the module can do without its unit; the unit replaces the body.
//
// Thread-safety: all are called with the module mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

// Dispatches the request in hand (Bank().request) by message type. Until the request handling
// exists no request is answered.
void dispatch_pdv_request();
// Handles the transaction request in hand (Bank().request): makes sure its company is open,
// parks it during the company's sign-on, builds and sends the host request. Until the request
// handling exists the request is not answered.
void handle_trn_pdv();
// The company's sign-on was answered: state 1 and every parked request of the company replayed.
void release_parked_requests(int32_t index);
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
// The company's sign-on failed, or the daily transition asks for a new one: state 5, so that its
// next terminal request sends a new 0800 (its parked requests are answered by the parking unit).
void fail_company_load(int32_t index);
