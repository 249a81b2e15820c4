// confirmations.h - what a terminal says about a transaction the host approved (log state
// 2): its confirmation (message types 128 and 130), its non-confirmation (129 and 131), and its
// requests about a pending transaction: send the confirmation again (134) or reverse it (135).
//
// Variable part of these requests: the log date of the transaction (4 characters, month and
// day), its NSU (6 characters), then tagged texts ("CSEG:", "DPCHIP:", "VRSCLI:").
//
// States: 2 -> 4 confirmed (or not confirmed with a refusal code); 2 -> 6 not confirmed and
// reversed, or reported to the host as refused by the chip; 2 or 132 -> 132 confirmation sent
// again; 2 or 134 -> 134 reversed on request; the original of a confirmed cancellation -> 135.
// Nothing changes when the confirmation cannot be built. A reversal that cannot be sent now is
// owed: the record keeps its new state (6 or 134) with the card copy, and the main loop's paced
// sender sends it. A confirmation or resend whose record cannot be read, or whose cancellation's
// original cannot be searched for, gets no reply: it is kept and done at a later pass
// (kept_requests.h); so is a resend whose rewrite fails (its 0202 does not go).
//
// Thread-safety: called by the reception with the module mutex held.
#pragma once

#include <cstdint>

void trata_confirmacao_pdv();
void trata_nao_confirmacao_pdv();
void resend_pending_transaction();
void reverse_pending_transaction();

// 1 when the logged transaction is a cancellation: processing code "900020", or transaction code
// 35, 54, 55 or 58.
int is_cancellation_record(const uint8_t* mainRecord);
