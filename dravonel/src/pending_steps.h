// pending_steps.h - the steps of the bank module whose units come later: the table load and its
// side of the sign-on answer. Each is a named step that does as little as the module can do
// without its unit; the unit replaces the body.
//
// Thread-safety: all are called with the module mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trn_requests.h"

// The terminal's table load (code 240 with "31"). Until its unit exists the terminal is answered
// "Trn. Indefinida".
void request_table_load();

// The table load's side of the sign-on answer (0810). Until the table-load unit exists: the
// handler of bit 70 stores nothing, and the final handler of an 0810 that answers a waiting
// sign-on makes the company ready (its parked requests run) on "00", or fails its opening on any
// other code; nothing is loaded.
int PegaCodigoGeVevo_TrataBit62(const uint8_t* start, uint16_t length);
void trata_resp_800();
// The terminal reply of a result code and a text, its header built from the main record.
void reply_table_load_result(const char* code, const char* text, const uint8_t* mainRecord);
