// trn_requests.h - the transaction requests of the bank module and their parking: a terminal
// request of message type 1 whose code is a transaction code is prepared, built, logged with a
// new NSU, entered in the time-out table and sent to the host; while its company's sign-on 0800
// is unanswered it is parked instead, and replayed or refused when the sign-on ends.
//
// Parked-request table (Bank().parked, Bank().parkedCount): slots packed from index 0, at most
// kParkedRequestsMax used, one per (company, terminal): a newer request of the terminal replaces
// the parked copy. A slot owns its heap copy of the request until it is replayed or refused, and
// keeps the company code the terminal sent before an extended-warranty mapping for its answer.
//
// Card number: the record's card field is written by the field-2 builders, else by the track's
// builder (field 35) from the track's card number, so that a swiped card's number is logged too
// (enciphered in the complement, masked in the main record).
//
// Crash points (test builds): "bank-sale-record-inserted" after the log insert,
// "bank-sale-request-sent" after the request left for the host.
//
// Thread-safety: under the module mutex; a replay runs on the thread that ends the sign-on.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kParkedRequestsMax = 1999;

// Handles the transaction request in hand (Bank().request, Bank().requestLength).
void handle_trn_pdv();
// The request in hand is a terminal's service, not a transaction of its own: a table load (code 240
// whose first text reads 31), a product query (23) or a chip pre-check (21). None logs a request of
// the terminal, and the terminal sends it under the key byte of its last transaction.
bool request_is_terminal_service();
// 1 and *index when a slot holds the company code (8) and terminal id (8); else 0.
int find_parked_request(const char* companyCode, const char* terminalId, int32_t* index);
// Removes the slot (its copy already freed or handed over): later slots move down, the freed
// last slot is zeroed.
void remove_parked_request(int32_t index);
// The company's sign-on was answered: state 1, every parked request of the company replayed.
void release_parked_requests(int32_t index);
// The company's sign-on failed, or the daily transition asks for a new one: state 5, every
// parked request of the company answered 83 "Servico indisp." "S0".
void fail_company_load(int32_t index);
// The advice report of a chip transaction that the card refused (record in Bank().requestLog,
// already logged); always 28.
uint16_t report_chip_refused(const uint8_t* request, char* workArea);
