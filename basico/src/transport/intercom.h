// intercom.h - the host link: ISO 8583 messages to and from the acquirer's host, as frames on the
// communication-driver channels of the module's network (libcomdrivers.h).
//
// Host-link frame (one queue message or one file):
//   offset 0  1  kind: bits 0-6 chosen by the sender (the module sends 0 and 1; 5 and 6 in the
//                sub-network variant); bit 7 set when the ISO message is scrambled
//          1  8  routing field, 8 characters chosen by the sender ("0000" + "0001"/"0002" in the
//                sub-network variant)
//          9  n  the ISO 8583 message, scrambled (ScrambleHostMessage) when bit 7 is set
// The whole frame, kind and routing included, is enciphered with the payload cipher
// (ipc_cipher.h) before it is stored in the send list, and deciphered after it is taken.
//
// Scrambling follows the driver: every received frame whose kind has bit 7 set, or whose kind is
// 127, switches scrambling of outgoing frames on; any other received kind switches it off.
//
// Audit: every message sent is recorded (kind '3', host request) as the plain ISO message with
// the marked fields (MarkHostMessageField, interpdv.h) masked, never the scrambled or enciphered
// bytes; a received frame is recorded whole (kind '4', host answer) after deciphering and
// unscrambling when the caller asks for it. The field list is read in one place, HostFieldList:
// per thread by default, one list for the whole process when the program chose
// MessageFieldScope::Process (audit.h) at start-up, as the bank module does.
//
// The bank module receives its answers without the audit (ReceiveHostMessageQuiet); its parser
// marks the answer's sensitive fields and then writes the audit record itself
// (AuditReceivedHostMessage), so that the answer's audit copy is masked too.
//
// The host scrambler constants are the installation's (scramblers.h): the ones given with
// SetHostLinkScramblers, or else read once from "etc/scramblers.key". Without them a frame that
// must be scrambled is not sent, and a scrambled frame that arrives is dropped (both reported).
//
// Faults mended here: a received frame shorter than its 9-byte head is dropped and reported (it
// holds no message); with the whole-frame option a frame longer than the caller's buffer is
// dropped instead of overrunning the buffer.
//
// Operator messages and audit records of the host link carry no id, the function's name and the
// source name "basico\intercom".
//
// Thread-safety: envia_msg_host may run on any thread (the module calls it under its module
// mutex); RecebeMsgHostCfg runs on one reader thread. The scramble-outgoing flag is atomic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audit.h"
#include "scramblers.h"

inline constexpr size_t kHostFrameHeadSize = 9;
inline constexpr size_t kHostRoutingSize = 8;
inline constexpr uint8_t kHostKindScrambled = 0x80;
inline constexpr uint8_t kHostKindScrambleRequest = 127;
inline constexpr int kHostReceiveRetryMs = 500;
inline constexpr size_t kRxHostBufferSize = 2048;   // what the "RxHost" thread receives at most

// Options of RecebeMsgHostCfg.
enum : unsigned {
    kHostReceiveAudit = 0x1,       // write the audit record of the frame
    kHostReceiveWholeFrame = 0x2,  // return the whole frame (kind and routing included)
};

// Sends one ISO message to the host through the current network's send channel: builds the
// frame from kind and the 8 routing characters, audits the message, scrambles it while the
// driver asks for it, enciphers the frame and stores it. A refused store is reported as the
// operator message "Erro %d envio Host" (the channel's result). 1 when the frame was stored (or
// written), 0 when it was refused; callers that must not lose the message (a reversal) read it.
int envia_msg_host(uint8_t kind, const char routing[kHostRoutingSize], const void* message, size_t length);
// The same with the sensitive-field list of the message given (null: the list of the message
// being built, as envia_msg_host), for a caller that sends after giving up the lock its builders
// hold; quiet: no operator message on a refusal, for a caller that keeps the message and tells the
// operator itself (once, not on every try); wait false: a full send list refuses the frame at once
// instead of waiting for room (CommDriverSendNow), for a caller that holds its module's lock.
int envia_msg_host_ex(uint8_t kind, const char routing[kHostRoutingSize], const void* message, size_t length,
                      const MessageFieldList* fields, bool quiet, bool wait = true);

// Waits for the next frame of the current network's receive channel and copies its ISO message
// (with kHostReceiveWholeFrame the whole frame) into the buffer; returns its length. Frames that
// do not fit are dropped. 0 only when the channel is stopped (or there is no memory).
uint16_t RecebeMsgHostCfg(void* buffer, size_t size, unsigned options);
// The same, giving up after timeoutMs in all (negative: without end): 0 when no frame came.
uint16_t RecebeMsgHostCfgTimed(void* buffer, size_t size, unsigned options, int timeoutMs);
// RecebeMsgHostCfg with the audit option; the "RxHost" thread's receive (kRxHostBufferSize).
uint16_t ReceiveHostMessage(void* buffer, size_t size);
// RecebeMsgHostCfg without options: no audit record, the ISO message only.
uint16_t ReceiveHostMessageQuiet(void* buffer, size_t size);

// Writes the audit record of a received host message (kind '4') with the host field list as
// its mask list; id, function and file name the writer in the record's context.
void AuditReceivedHostMessage(const void* message, size_t length, const char* id, const char* function,
                              const char* file, int line);

// Whether outgoing frames are scrambled now (1) or not (0).
int HostScrambleOutgoing();

// The host scrambler constants (copied). Call before the first frame.
void SetHostLinkScramblers(const ScramblerConstants& constants);

// The list of sensitive fields of the host message in hand (see Audit above).
void HostFieldList(MessageFieldList* out);

// Tests only: scrambling off, constants forgotten.
void ResetHostLinkForTest();
