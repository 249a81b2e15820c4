// kept_requests.h - terminal requests the module could not act on because the log could not be
// searched or read: a confirmation (128/130), a non-confirmation (129/131), the resend (134) or
// the reversal (135) of a pending transaction, and an undo (its 30-byte header). The protocol answers none of them (the undo was answered "Desfaz.
// recebido" on arrival), so none is answered now either: each is kept, whole, and handed again to
// its handler at the main loop's next passes until the log reads. The audit trail and the
// operator hear of each once, when it is kept, with its terminal and company (an operator message
// that could not be written is tried again at the next passes). Each is written to
// the module's journal (owed_journal.h) before it counts as kept, so that a stop or a kill does
// not lose it: the next start-up keeps it again. One that finds the list full is refused, and the
// audit trail and the operator told.
//
// Thread-safety: keep_request_for_retry under the module mutex; retry_kept_requests from the main
// loop WITHOUT it (each request's handler takes it as it does on arrival).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kKeptRequestsMax = 256;

// Keeps the request (header and variable part) for the next pass. cause (the log's result) and
// what ("na procura na LOG: ..." or "na leitura da LOG: ...") say why, function who; the audit
// trail and the operator read "Erro <cause> <what>; nova tentativa a seguir (PDV:<terminal>
// E:<company>)". 1 kept now (told), 0 kept already (a retry that failed again:
// nothing told), -1 not kept (no room: the audit trail and the operator told).
int keep_request_for_retry(const uint8_t* request, size_t length, int cause, const char* what,
                           const char* function);
// Hands every kept request to its handler again; one that did not fail again is done and goes
// (from the journal too).
void retry_kept_requests();
// Start-up: a request the journal kept in the last run, kept again (not told again).
void restore_kept_request(const uint8_t* request, size_t length);
int KeptRequestCount();
// Whether the request (its bytes whole) is among the kept ones (module mutex held).
bool IsRequestKept(const uint8_t* request, size_t length);
// Tests only: every kept request dropped.
void ClearKeptRequestsForTest();
