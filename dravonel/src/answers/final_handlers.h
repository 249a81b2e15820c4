// final_handlers.h - what a matched host answer means for its transaction: the final
// handlers of the response table (leresp.h) update the main log record's state, write the
// records back, have the receipt built, assemble the terminal's reply with its service items
// (reply_items.h) and send it, undo an approved transaction that the terminal gave up while
// it waited ("Trn. desfeita" and a reversal), confirm an approved cheque query, mark the
// transaction that an approved cancellation cancels (state 0x87), and answer the host's probes.
//
// States: a record in state 1 goes to 2 (0210 "00"), or 4 (any other 0210, every 0410 and 9010,
// an undo that takes no reversal), or 6 (an undo whose reversal went: the record keeps its
// enciphered card number until the reversal is answered); a record not in state 1 is left alone and its terminal gets nothing from this
// answer. The records are written before the reply is sent, except the approval of a 0210: that
// record stays "sent" on disk until its reply has gone and is then written approved, so a stop in
// between leaves it to the start-up, which reverses it (a record written approved before a reply
// that never went would be a charge no terminal confirms and nothing reverses). A failed write
// outside the undo path ends the module (fatal code 5).
//
// Crash points (test builds): "bank-sale-answer-arrived" when a 0210 meets its record in state 1,
// "bank-sale-approved" once an approval's reply has gone and its record is written.
//
// Reply size: a reply holds at most 4096 bytes. The receipt's items are copied whole while they
// fit in the room that the items after them leave; the ones that do not are left out and the cut
// is audited.
//
// Thread-safety: called only from trata_msg_host, with the module mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kBankReplyMax = 4096;

void trata_resp_200();
void trata_resp_400();
void trata_resp_9000();
void handle_resp_0430();
void handle_resp_0600();
void handle_resp_9600();

// The bytes of the receipt buffer that may go into a reply with room bytes left: whole items
// ({length, tag, data} or the long form {1, 'X', u16 length, ...}) only. Audits a cut.
uint16_t ReceiptBytesThatFit(const uint8_t* receipt, uint16_t count, size_t room);
