// final_handlers.h - what a matched host answer means for its transaction: the final
// handlers of the response table (leresp.h) update the main log record's state, write the
// records back, have the receipt built, assemble the terminal's reply with its service items
// (reply_items.h) and send it, undo an approved transaction that the terminal gave up while
// it waited ("Trn. desfeita" and a reversal), confirm an approved cheque query, mark the
// transaction that an approved cancellation cancels (state 0x87), and answer the host's probes.
//
// States: a record in state 1 goes to 2 (0210 "00"), or 4 (any other 0210, every 0410 and 9010,
// an undo of a transaction that takes no reversal), or 6 (an undo of one that takes a reversal:
// written with its enciphered card number before the reversal goes, and kept so until the
// reversal is answered; a reversal that cannot go now, or whose record could not be written, is
// owed to the main loop's paced sender and the operator told it waits); a record not in state 1 is left alone and its terminal gets nothing
// from this answer. The records are always written before the reply is sent, so a terminal never
// holds an outcome the log lacks: a stop after an approval's write leaves the sale approved for
// its terminal to confirm (134), undo or reverse (135). A failed write outside the undo path ends
// the module (fatal code 5), a refusal first kept where the start-up finds it (kept_outcomes.h):
// what the host refused is written refused, never reversed. An approved cancellation is kept
// there too, and its original is marked before its own record is written; an original the log
// cannot search, read or write has its terminal answered "Servico indisp." and the cancellation
// reversed as not completed (its original left as it was), so that the host does not hold it
// approved either.
//
// Crash points (test builds): "bank-sale-answer-arrived" when a 0210 meets its record in state 1,
// "bank-sale-reply-ready" with the reply built and the record not yet written,
// "bank-sale-approved" once an approval is written and before its reply goes,
// "bank-undo-on-arrival-recorded" between an undone sale's write and its reversal, and
// "bank-cancellation-approved" once the marking of an approved 0410's original and the 0410 are written,
// before its reply.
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
