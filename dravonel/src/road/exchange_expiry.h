// exchange_expiry.h - what becomes of a pending host exchange that got no answer: its
// cancellation (the log record marked, the terminal answered "Servico indisp."), the marking of an
// exchange that a newer one of the same terminal supersedes, and the reversal (0420) of a logged
// transaction.
//
// Reversals wait for their answer: every 0420 sent enters the time-out table as a reversal entry
// (internal code 8: original NSU, company, the record's establishment, log date). At its expiry
// the watchdog hands it to the paced sender, which sends it again and arms it anew; only its
// answer (0430 or 9430) removes it, so a lost 0420 never leaves an approved sale charged. No
// reversal is sent when the table has no room for its entry. A repeated reversal (9420) has no
// host template: it is never sent or entered.
//
// Thread-safety: under the module mutex (the watchdog from the main loop, the others from the
// reception and answer threads), but send_owed_reversals, which takes the mutex itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transaction_log.h"

// The watchdog's reason for a cancelled exchange (the record's new state).
inline constexpr uint8_t kCancelReasonTimeout = 5;

// Handles the exchange at index that got no answer (see the unit's comment). A transaction whose
// record cannot be read (not a missing one) is removed, its terminal answered "Servico indisp."
// from what its entry kept, and *unread set: the caller hands it to the paced sender with the
// state still to write, which writes it once the record reads, whether or not a reversal follows.
void cancela_transacao(int index, uint8_t reason, bool* unread = nullptr);
struct TimeoutTableEntry;
// Keeps in the transaction's entry what its reply "Servico indisp." takes from its record.
void remember_unavailable_reply(TimeoutTableEntry* e, const uint8_t* main, const uint8_t* complement);
// The terminal of an exchange whose record cannot be read gets "Servico indisp." all the same,
// its reply made from what the entry kept of the record (nothing when it kept nothing).
void reply_unavailable_from_entry(const TimeoutTableEntry& e);
// The reply "Servico indisp." built from a logged record into reply; 1 and *total, or 0 when the
// record's company is not in the table (nothing built).
int build_unavailable_reply(uint8_t* reply, const uint8_t* mainRecord, const uint8_t* complement, uint16_t* total);
// The exchange at index is superseded by a newer one of its terminal: removed, and its logged
// transaction (when still sent and unanswered) marked cancelled with response code "00". When the
// marked transaction takes a reversal (its answer may have been an approval) and owed is given,
// owed gets its keys and the result is 1: the caller sends the reversal (send_reversal) once the
// message it is building has gone. Else 0. A record that cannot be read (not a missing one) is no
// dropped sale: its reversal is owed to the paced sender, which first writes it cancelled.
int marca_trn_cancelada(int index, PendingReversal* owed = nullptr);
// True when the logged transaction takes a reversal (0420 or 9420) by its transaction code.
bool reversal_owed(const uint8_t* mainRecord);
// Sends the reversal of the logged transaction (company code, NSU and log date MMDD) when its
// transaction code asks for one, and enters (or arms anew) its reversal entry: 1 sent (or, refused
// by the host link, left to its armed entry), else 0. The link's refusal writes no operator
// message: the caller owes the reversal and tells the operator once. With owed, *owed tells whether the
// transaction takes a reversal (or could not be read): a 0 then means a reversal owed and not
// sent (no room for its entry, the link refused it, no company, no build).
int send_reversal(const char* nsu, const char* companyCode, const char* logDate, bool* owed = nullptr);
// A terminal's undo, non-confirmation or reversal of a pending sale: the logged transaction
// (main and complement as read, under company, NSU and log date MMDD) is written with the mark,
// its card copy kept, before its reversal goes; crashPoint names the step between. A stop in
// between leaves the reversal to the start-up, which sends it from the mark. A reversal that
// cannot go now is owed: the mark and the card copy stay, the paced sender sends it (the
// recovery after a stop), and the operator is told it waits. A mark that cannot be written:
// with oweUnwritten (the terminal will not ask again) the reversal is owed all the same, its mark
// kept for the sender to write first; else nothing is owed. A transaction that takes no
// reversal is written back as it was. The request's log buffers are kept across the reversal. 1
// sent; 0 owed (or no reversal taken); -1 the mark not written.
int mark_then_reverse(const char* company, const char* nsu, const char* mmdd, uint8_t* main, uint8_t* complement,
                      uint8_t mark, const char* crashPoint, bool oweUnwritten = false);
// A reversal owed and not sent: listed for the paced sender (with the state still to write on its
// record, 0 none) and, with tell, the audit trail and the operator told once that it waits
// (company, terminal and NSU). Without tell it is only handed over: the operator hears of it when
// the link refuses it. It is due at the sender's next pass: a try made with the module mutex held
// never waited for the link's room.
void owe_reversal(const char* function, const char* company, const char* terminal, const char* nsu,
                  const char* mmdd, uint8_t mark = 0, bool tell = true);
// Sends the transaction's reversal (send_reversal); one that the transaction takes and that did not
// go is owed (owe_reversal). Company, terminal, NSU and MMDD as fixed-width fields.
void reverse_or_owe(const char* function, const char* company, const char* terminal, const char* nsu,
                    const char* mmdd);
// The paced sender of what the module owes the host, run from the main loop and once at the end
// of the start-up, WITHOUT the module mutex held (it takes it for each step). It walks the
// pending-reversal list: each reversal due is tried at most once per answer time-out of its
// company; the message is built under the mutex and handed to the link after the mutex is given
// up, since the link may wait for room before it refuses. The pass stops at the first refusal (the
// link is down: the others would wait too). One that went leaves the list (its time-out entry
// sends it again until its answer) and, when the operator was told it waited, the operator is told
// it went. A record that is gone, takes no reversal or no longer owes it (confirmed since, its
// reversal answered) leaves the list, with an audit line; one that takes no reversal is first
// given the state still to write (and stays listed while the log does not take it). The non-confirmations owed
// (owe_confirmation) go the same way, after the reversals. 1 when the pass stopped at a refusal of
// the link, else 0.
int send_owed_reversals();
// A chip non-confirmation's 0202 (field 39 "01") that the link did not take: its frame as built
// (routing field, sensitive fields) kept for the paced sender, which sends it as it sends a
// reversal owed; the operator is told once that it waits. The caller keeps the record cancelled
// with its card copy, which goes once the 0202 went (a restart finds the record owing its
// reversal: the 0420 then undoes the sale in its place). 1 kept, 0 not (no room, no memory: the
// caller owes the reversal instead).
struct MessageFieldList;
int owe_confirmation(const char* company, const char* nsu, const char* mmdd, const char* terminal,
                     const char* routing, const uint8_t* frame, uint16_t length, const MessageFieldList& fields);
int OwedConfirmationCount();
// Tests only: the owed confirmations dropped.
void ClearOwedConfirmationsForTest();
