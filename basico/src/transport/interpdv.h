// interpdv.h - the POS queue endpoint: the module's two queues to the server core.
//
// The core writes the terminals' requests into the module's input queue
// "Tarvo/queues/pdvwr.<id>" (created and read here) and reads the replies from its own output
// queue "Tarvo/queues/pdvrd.<id>" (opened and written here); <id> is the module id in base 36
// (server_core.h). Every queue message passes the payload cipher (ipc_cipher.h) as a whole and
// is recorded in the audit trail (audit.h).
//
//   request (input queue)   the PosMessage itself, at most the reader's buffer (2500 bytes)
//   reply   (output queue)  offset 0, 2 bytes: terminal number, u16 little-endian, the decimal
//                           value of the reply's bytes 12-14; offset 2: the reply unchanged
//   control messages        4096 sent once after the output queue is opened; a 4096 from the
//                           core is answered with 8192
//
// Queue flags: 65 / 65 (framed mailslots) for create / open; 3 / 5 (legacy mailslot format)
// when the identity record's build kind is "legado" (or, in the set-up with plain arguments, when
// the legacy flag is given).
//
// Two set-ups, one endpoint: the module programs of layout L0503 pass their identity record; the
// bank module (and the layout-L0502 build) pass plain arguments (legacy flag, module id, module
// type; StartPdvCommunication with the flag 0). The bank module's requests are at most
// kBankPosMessageMax bytes: it reads them into a buffer of that size.
//
// Start-up refuses to run without the payload cipher: with a failed set-up it writes the audit
// text "inicia_comunicacao_pdv: CEM retornou %d\n", prints the reason on the standard error (no
// operator message) and ends the process with exit code 1 (a module with a key no peer holds
// would only blank or garble every message).
//
// The set-up then waits for the core's output queue, trying to open it every kPosOpenRetryMs, for
// as long as the core is not there (a stop request closes the input queue, its socket file with
// it, and ends the process with code 0): the module does nothing meanwhile. A wait of
// kPosCoreWaitNoticeMs is told once on the standard error ("<program>: waiting for the core: its
// queue <name> is not open yet; ..."), and its end once more ("<program>: the core's queue <name>
// is open: going on").
//
// Receiving skips the failures that a writer causes (a malformed or too long message, a time-out
// of the first read): each is reported as "Erro - NV_MsgQueueRead retornou %d" (audit trail and
// operator message) and the next message is read. Only a queue handle that no longer works ends
// the process (assertion). A wake (PosEndpointWakeReader) while a stop is requested makes
// recebe_pdv return 0, the empty read that ends the reader thread.
//
// Sending: each message is tried up to kPosSendAttempts times, kPosSendRetryMs apart (also after
// the last), under the POS send mutex; a failed write is reported as "Erro - DosWriteQueue %d"
// (operator message), the output queue is closed and opened again at the next attempt. A reply
// that could not be sent is dropped.
//
// The reply writer (StartPdvReplyWriter; the module programs start it after the set-up): once it
// runs, EnviaMensagemPdv audits, frames and enciphers the reply in the calling thread (with that
// thread's field list) and puts it on an in-memory queue of at most kPosReplyQueueMax replies;
// the writer thread writes them in order, each with the retries above. A module thread that
// replies under its module mutex is then never held up by a core that stops reading: only the
// replies wait. While the writer has nothing queued and nothing in hand, a reply whose datagram
// the core's queue has room for is written at once by the calling thread (one try that never
// waits, NV_MsgQueueTryWrite), which spares the hand-over to the writer thread; otherwise it is
// queued behind the others, so replies always leave in the order they were made. A reply that
// finds the queue full is reported ("Erro - fila de respostas cheia
// (%u): resposta descartada", audit trail and operator message) and dropped. Without the writer
// EnviaMensagemPdv writes the reply itself before it returns.
//
// Audit masks: EnviaMensagemPdv masks the fields of the reply field list (list kind 0 of
// audit.h), the host link those of the host field list (kind 1). Both lists are per thread, or
// one list each for the whole process when the program chose MessageFieldScope::Process at
// start-up (the bank module and the layout-L0502 build; their builders hold the module mutex).
//
// Thread-safety: the set-up runs once on the main thread before the other threads exist.
// recebe_pdv runs on one reader thread. The senders may be any thread: the POS send mutex
// (a leaf lock, taken inside the module mutex) serialises them and guards the output handle and
// the reopen flag; the writer's queue has a leaf lock of its own, held to put and take and
// around a reply written at once (then with the POS send mutex inside it).
// ClosePdvCommunication runs only after the reader and senders have stopped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aux_routines.h"
#include "module_startup.h"
#include "nv_result.h"

inline constexpr int kPosSendAttempts = 20;
inline constexpr size_t kPosReplyQueueMax = 2000;  // replies the writer holds at most
inline constexpr unsigned kPosSendRetryMs = 200;
inline constexpr size_t kPosAuditHeadBytes = 30;  // bytes of a request audited without the whole flag
inline constexpr size_t kPosTerminalNumberOffset = 12;
inline constexpr size_t kPosTerminalNumberDigits = 3;

// Queue flags by build kind.
inline constexpr unsigned kPosCreateFlags = 65;
inline constexpr unsigned kPosOpenFlags = 65;
inline constexpr unsigned kPosLegacyCreateFlags = 3;
inline constexpr unsigned kPosLegacyOpenFlags = 5;
inline constexpr char kPosLegacyBuildKind[] = "legado";

inline constexpr size_t kBankPosMessageMax = 4096;  // the bank module's request and reply buffers

// Opens the POS queues (see above); blocks until the core's output queue exists (a stop request
// meanwhile ends the process with exit code 0). size must be sizeof(NV_BASICO_META).
void inicia_comunicacao_pdv(const NV_BASICO_META* meta, size_t size);
// The same with plain arguments: legacy != 0 chooses the legacy queue format; requests are
// audited whole when moduleType is 3 or 5. An id outside 0..kPosQueueMaxModuleId ends the
// process (assertion) like a queue that cannot be created.
void inicia_comunicacao_pdv(int legacy, int moduleId, int moduleType);
// inicia_comunicacao_pdv(0, moduleId, moduleType): the bank module's start-up.
void StartPdvCommunication(int moduleId, int moduleType);
// Starts the reply writer (thread "EnviaPdv"); 0, also when it runs already, or the thread's
// failure (replies are then written by their callers).
NV_RESULT StartPdvReplyWriter();
// Stops the writer: the replies still queued get one attempt each, then the thread ends. Nothing
// when it does not run.
void StopPdvReplyWriter();
// Replies queued and not yet taken by the writer.
size_t PendingPdvReplies();
// True when every reply handed to the writer has been written (or given up).
bool PdvRepliesWritten();

// Stops the reply writer, closes the output queue, then the input queue, then destroys the POS
// send mutex. Sends afterwards fail with 9 (nothing is written); a new set-up may follow.
void ClosePdvCommunication();

// Waits for the next request, deciphers and audits it, and returns its length; the buffer is
// zeroed first over size (at most 65535 bytes are used).
uint16_t recebe_pdv(void* buffer, size_t size);

// EnviaMensagemPdv, then zeroes the reply over its length.
void SendPdvMessageAndClear(void* reply, uint16_t length);
// Frames, audits, enciphers and sends one reply (see the layout above). The send's result is not
// returned: a failure is reported by the operator message of EnviaPdvQueue.
void EnviaMensagemPdv(const void* reply, uint16_t length);

// One send with retries under the POS send mutex: code 0 sends data, 4096 or 8192 a control
// message without data. Returns the last attempt's result.
NV_RESULT SendPdvQueueRetry(int code, const void* data, size_t length);
// One attempt, opening the output queue first when a failure closed it: 0, the open's failure,
// or the write's failure (reported, the queue closed for a reopen). 38 from a control message
// (a queue without control messages) counts as 0.
NV_RESULT EnviaPdvQueue(int code, const void* data, size_t length);

// The terminal number of a reply: the decimal value of the characters at bytes 12-14 (read as
// atoi reads them: leading digits only), as an unsigned 16-bit value; bytes past length count
// as absent.
uint16_t PosReplyTerminalNumber(const void* reply, size_t length);

// Writes the text as an audit text record (WriteAuditText).
void WriteAuditFormatted(char kind, LogText text, const char* id, const char* function, const char* file,
                         int line);

// The list of sensitive fields of the host message (list kind 1 of audit.h): Clear empties it;
// Mark records the field at position - start with its length, and does nothing when the list
// holds 16 fields, position lies before start, the length is not positive, or offset or length
// pass 65535.
void ClearHostMessageFields();
void MarkHostMessageField(const void* start, const void* position, int length);

// The list of reply fields that the audit copy of the next reply shows as '*' (list kind 0):
// Clear empties it; Mark records the field at position - start (nothing when the list holds 16
// fields, position lies before start or the offset passes 65535); Shift adds newStart - oldStart
// to every offset when newStart lies after oldStart (fields pushed past 65535 are dropped),
// else changes nothing.
void ClearPdvReplyFields();
void MarkPdvReplyField(const void* start, const void* position, uint16_t length);
void ShiftPdvReplyFields(const void* oldStart, const void* newStart);

// Interrupts a recebe_pdv that waits (see above). 0, or the queue's failure; 9 before start-up.
NV_RESULT PosEndpointWakeReader();

// The queue names formed at start-up ("" before).
const char* PosInputQueueName();
const char* PosOutputQueueName();

// Tests only: closes both queues, drops the mutex and forgets the start-up.
void ResetPosEndpointForTest();
