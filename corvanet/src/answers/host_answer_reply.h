// host_answer_reply.h - the handlers of the transaction answers (0110, 0210/0230, 0410, 0430,
// 9070, 9090, 9210, 9310, 9510, 9610 and the answers to offline advices) and the reply they send
// to the terminal.
//
// A handler runs after trata_msg_host (host_answer.h) has read the log record of the request
// into the work area, removed the exchange from the timeout table and run the captures. It
// decides the record's new state (2 approved, 4 answered and not approved or finished, 0x87 for
// the transaction a cancellation cancelled), writes a statistics line, has the receipt built,
// builds the reply, rewrites the log record (a failure is audited, "Erro GravaLog [n]", and the
// reply still goes out), stores the receipt for reprint and sends the reply through the POS link
// (SendPdvMessageAndClear). An answer to an exchange that no longer waits (state other than 1)
// only gets a statistics line with result "2".
//
// Reply: a PosMessage of at most 2500 bytes: the 30-byte header from the log record, then items
// {length byte = 1 + value length, tag, value}; the 'X' host-receipt item is {1, 'X', u16
// little-endian value length + 1, '0', text}. An item that does not fit in what is left of the
// 2500 bytes is left out whole (never cut, never written past the buffer). Receipt lines are
// taken only while kReplyTrailerReserve bytes stay free for the items behind them, so a long
// receipt loses its last lines (the second copy first) rather than the answer block.
//
// Thread-safety: under the module mutex (handlers on "RxHost", ReplyOfflineApproved on "RxPdv"),
// except FinishDeferredReceipts and DeferredReceiptsFull (the answer thread, under the reprint
// order only).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_sync.h"
#include "pos_reply.h"
#include "transaction_log_record.h"

inline constexpr size_t kReplyTrailerReserve = 700;
inline constexpr size_t kAnswerBlockLength = 85;

struct CompanyTableEntry;
// The establishment of the answer's log record (null when it is not in the table).
CompanyTableEntry* AnswerEstablishment();

// The handlers of the response table.
void trata_resp_100();
void trata_resp_200();
void trata_resp_9080();
void TrataResp9200();
void trata_resp_400();
void trata_resp_420();
void TrataResp9300();
void trata_resp_9060();
void TrataResp9500();
void TrataRespBaixaOs();

// Answers to offline advices (codes 0x82 and 0x83): state 4, the record rewritten ("Erro
// GravaLog off" audited when it cannot be, and the handling goes on), the NSU out of the
// pending-offline list, and for 0x83 the request its terminal parked for it resumed. The host's
// denial of an offline transaction is logged "00" with its code kept in the complement, unless
// the layout's answer rules keep the code as it came (host_answer_rules.h).
void TrataRespOffline(uint8_t internalCode);
// The immediate reply for an offline transaction approved locally.
void ReplyOfflineApproved(const uint8_t logRecord[kLogRecordSize], const uint8_t complement[kLogComplementSize]);

// Reply builders over the module's reply buffer; each returns the new length of the reply.
// Header and the 'D', 'e', '$' and 'I' items.
uint16_t BuildPosReplyFromHost(int unused);
// The 'H' item at position pos.
uint16_t BuildReplyVHBlock(uint16_t pos, const TransactionLogRecord& log, const TransactionLogComplement& complement,
                           const char* bit127, uint16_t bit127Length);
// The 'Z' item when the answer is an approval.
uint16_t AppendNsuIdField(uint16_t pos, const TransactionLogRecord& log);
// The 'Q' item.
uint16_t AppendAmountQField(uint16_t pos);
// Stores the receipt in the reprint database when the response code is "00".
void SaveReceiptForReprint();

// The reprint database's order: every use of it from this module takes this hold, under the
// module mutex; taking it stores the receipts the answer thread kept for later.
class ReprintOrderHold {
public:
    ReprintOrderHold();

private:
    MutexHold hold_;
};

// Sales' receipts after the module mutex. On a thread that asked for it (the answer thread), the
// end of a sale's answer keeps its receipt (and the crash point of the replied sale) for later:
// DeferReceipt, at the end of the handler, says whether it did. Once the thread has given the
// module mutex up it takes the next answer only if one is already there
// (DeferredReceiptsWaiting), and otherwise, or with kDeferredReceiptsMax receipts kept
// (DeferredReceiptsFull), stores them all in one transaction (FinishDeferredReceipts): the
// store's sync then holds no request or answer back, and one sync serves the answers that came
// together. Any other use of the reprint database (ReprintOrderHold) stores the kept receipts
// first, so a confirmation of the sale still finds its row.
inline constexpr int kDeferredReceiptsMax = 8;
void DeferReceiptsOnThisThread(bool on);
bool DeferReceipt();
bool DeferredReceiptsWaiting();
bool DeferredReceiptsFull();
void FinishDeferredReceipts();

// The 85 characters of the 'H' answer block.
void FormatAnswerBlock(const TransactionLogRecord& log, const TransactionLogComplement& complement,
                       const char* bit127, uint16_t bit127Length, char out[kAnswerBlockLength]);
// Bit 55 of the answer holds tag 0x91 (as hexadecimal text; how strictly it is read is a rule of
// the layout, host_answer_rules.h).
bool ResponseHasTag91();
// Whether the answer is an approval for the 'Z' item.
bool AnswerIsApproval(const TransactionLogRecord& log);

// The R11 writer of a reply built from a log record: the EMV item hook with the given code and
// kind and no EMV data (the current establishment's and issuer's tag lists).
R11Appender LogRecordR11Appender();
