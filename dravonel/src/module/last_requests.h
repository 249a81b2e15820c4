// last_requests.h - each terminal's last request, known and kept across stops: what a terminal's
// undo (message type 2) acts on.
//
// One entry per company and terminal: the key byte (header byte 15) and the transaction code of
// the last transaction request the terminal sent, whether that request is in the log (and then its
// log day MMDD and NSU) or was refused without a record, and the day and NSU of the terminal's
// latest request that the log holds. The reception notes every transaction request as it is
// handled, before anything of it is logged or sent (refused without a record until its record is
// inserted); the insert of its record notes it logged. A terminal's opening and closing, its
// services (a table load, a product query, a chip pre-check: sent under the key byte of its last
// transaction, never logged as its request), its confirmations, non-confirmations,
// pending-transaction requests and undos are no transaction of its own and leave the entry as it is.
//
// The table is one file beside the transaction log, "ultimos_pedidos_021.tab" in the log's
// directory, owner-only (0600): fixed slots of 48 bytes, one per terminal, each written in place
// by one positioned write as its entry changes (no flush: a kill leaves the kernel's copy, which
// the next start reads), so a sale costs two writes (its reception and its insert). A slot: the
// company code (8), the terminal id (8), the key byte, the transaction code, a flags byte, a
// reserved byte, the logged request's MMDD (4) and NSU (6), six
// reserved bytes, the company its record is logged under (8) and a 32-bit FNV-1a sum of the 44
// bytes before it (low byte first). The flags byte: 1 the last request is logged, 2 a request of
// the terminal was handled under another company (its extended warranty), now or before. A slot
// whose sum does not match is left out (its terminal's entry comes back from the log at the start)
// and told to the audit trail and the operator ("<n> registro(s) danificado(s) em
// ultimos_pedidos_021.tab: ...").
//
// A terminal is known by the company code it sends: a request its extended warranty maps to
// another company is logged under that company, and its entry says so, so that the terminal's
// undo, which carries no fields and so is never mapped, reads the record where it lies, and
// another company's terminal of the same id keeps its own entry.
//
// At start-up, before the threads run, the table is read back; then the survey of the log's day
// files hands every terminal request record of this module to last_request_seen_in_log, which
// keeps the newest record of each company and terminal id, and last_requests_survey_done settles
// the entries with them. A record newer (its day, then its NSU) than the entry's latest logged
// request is a request whose insert went and whose entry did not (a kill between the two): it
// becomes the terminal's last request. A terminal with no entry (a table lost, or one written by
// an older version) gets its newest record so. The record names the company it is logged under,
// not the one its terminal sent: where another company's terminal of the same id is logged under
// that company by its extended warranty (now or before), the record may be either terminal's,
// and only an entry a kill can leave takes it (noted at its reception and not logged, under the
// record's key byte and transaction code), when a single entry is so; the others stay as the
// table has them. A record an entry names already as its logged request is never another's.
//
// A file that cannot be opened or written is told to the audit trail and the operator once
// ("Erro <n> ao gravar ultimos_pedidos_021.tab: ultimo pedido de cada PDV so em memoria; apos
// parada o desfazimento de pedido recusado sem registro pode nao ser reconhecido"); this run keeps
// the table in memory all the same and opens the file again at the next change (the start after
// it rebuilds the logged entries from the log; a refusal without a record is then lost, and the
// undo of it may act on the request before it). A file that opens and cannot be read at the start
// is read at the table's next use; until then nothing is written over it, and the start's survey
// leaves the entries alone.
//
// Thread-safety: under the module mutex (or at start-up, before the threads run).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kLastRequestsFileName[] = "ultimos_pedidos_021.tab";
inline constexpr size_t kLastRequestSlotSize = 48;

struct LastRequest {
    char company[9];
    char terminal[9];
    uint8_t keyByte;
    uint8_t trnCode;
    bool logged;        // the last request is in the log (mmdd and nsu name it)
    char mmdd[5];       // the terminal's latest logged request
    char nsu[7];
    char logCompany[9]; // the company its record is logged under: the terminal's own, or the one
                        // its extended warranty maps it to
    bool mapped;        // a request of the terminal was handled under another company (its
                        // extended warranty), now or before
};

// Start-up, once the log is defined: reads the table back and keeps its file open for the writes.
void last_requests_load();
// The reception of a terminal's transaction request (header: its 30 bytes): the terminal's last
// request, not logged (yet).
void note_terminal_request(const uint8_t* header);
// A terminal request's record inserted: its entry logged under the record's day and NSU, unless
// the terminal's entry names a later request already (another key byte, not logged: the request
// was parked and its terminal sent another since).
void note_request_logged(const uint8_t* header, const char* mmdd, const char* nsu);
// The terminal's entry: false when it has none.
bool last_request_of(const char* company, const char* terminal, LastRequest* out);
// Start-up survey: a terminal request record (main) of the day file MMDD.
void last_request_seen_in_log(const uint8_t* main, const char* mmdd);
// Start-up, the survey over: the newest records seen settle the entries.
void last_requests_survey_done();
// The table's path (log directory and name) into out.
void LastRequestsPath(char* out, size_t size);
// Tests only: the table forgotten in memory and its file closed (the file stays).
void ForgetLastRequestsForTest();
