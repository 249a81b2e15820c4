// server_core.h - what the module fixes about the server core, in one place.
//
// The server core is outside this system: it starts the module, writes the terminals' requests
// into the module's input queue, reads the replies from its own output queue, reads the
// operator-message files and writes the company records. Everything the module and the core's
// stand-ins (tools/) must agree on is stated here as constants and small helpers; the units that
// do the exchanges (POS queue endpoint, payload cipher, trace routing, module configuration) take
// their names and layouts from this header.
//
//   Process start   no arguments that the module uses ("-v"/"--version" print the banner);
//                   environment: TARVO_DIR (base directory, "/Tarvo" when unset) and the
//                   payload-cipher key variable (name of kIpcKeyEnvNameLength characters, value of
//                   at least kIpcKeyMinValueLength). The variable's name is installation key
//                   material: it is read from a protected file under etc/, never compiled in.
//   POS queues      input  "Tarvo/queues/pdvwr.<id>": created by the module, written by the core,
//                          one request (PosMessage, at most 2500 bytes) per queue message;
//                   output "Tarvo/queues/pdvrd.<id>": created by the core, opened by the module
//                          (retried every 200 ms), control message 4096 sent once after opening,
//                          a 4096 from the core answered with 8192; each reply is a u16
//                          little-endian terminal number followed by the reply.
//                   <id> is the module id in base 36 (0-9, a-z), most significant first. Every
//                   queue message is enciphered as a whole by the payload cipher.
//   Registration    messages with transaction code 254 (module registration, card ranges).
//   Company record  "config/<code>.cnf", 688 bytes written by the core (layout below).
//   Operator msgs   "tmp/arq_NNNN.msg" (0000-0099), 264 bytes each, written by the module and
//                   read and removed by the core.
//
// Thread-safety: constants and pure functions only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

// ----- process start -------------------------------------------------------------------------
inline constexpr char kBaseDirEnv[] = "TARVO_DIR";
inline constexpr char kDefaultBaseDir[] = "/Tarvo";
// The payload-cipher key variable: its name is 11 characters, its value at least 20.
inline constexpr size_t kIpcKeyEnvNameLength = 11;
inline constexpr size_t kIpcKeyMinValueLength = 20;

// ----- POS queues ----------------------------------------------------------------------------
inline constexpr char kPosInputQueuePrefix[] = "Tarvo/queues/pdvwr.";   // module creates, reads
inline constexpr char kPosOutputQueuePrefix[] = "Tarvo/queues/pdvrd.";  // core creates, module writes
inline constexpr int kPosQueueIdMaxDigits = 4;          // base-36 digits of the module id
inline constexpr int kPosQueueMaxModuleId = 1679615;    // 36^4 - 1
// Buffer size that holds any queue name with its terminator.
inline constexpr size_t kPosQueueNameMax = sizeof kPosInputQueuePrefix + kPosQueueIdMaxDigits;
inline constexpr size_t kPosMessageMax = 2500;          // one request or reply
inline constexpr size_t kPosReplyPrefixSize = 2;        // u16 LE terminal number before a reply
inline constexpr uint32_t kPosControlOpen = 4096;       // sent once after opening / sent by the core
inline constexpr uint32_t kPosControlOpenAnswer = 8192; // the module's answer to a 4096
inline constexpr unsigned kPosOpenRetryMs = 200;        // wait between opens of the output queue
inline constexpr unsigned kPosCoreWaitNoticeMs = 3000;  // a wait this long for it is told on stderr
inline constexpr uint8_t kRegistrationTransactionCode = 254;

enum class PosQueue { Input, Output };

// Writes "Tarvo/queues/pdvwr.<id>" (Input) or "Tarvo/queues/pdvrd.<id>" (Output).
// Returns 0, 22 for an id outside 0..kPosQueueMaxModuleId, 34 when the buffer is too small
// (the buffer then holds an empty text when size > 0).
NV_RESULT BuildPosQueueName(PosQueue which, int moduleId, char* buffer, size_t size);

// ----- company record ("config/%.8s.cnf") ----------------------------------------------------
inline constexpr char kCompanyRecordPathFormat[] = "config/%.8s.cnf";
inline constexpr size_t kCompanyCodeLength = 8;
inline constexpr size_t kCompanyRecordSize = 688;
inline constexpr uint16_t kCompanyRecordMinVersion = 272;
inline constexpr size_t kCompanyRecordVersionOffset = 0;         // u16 LE
inline constexpr size_t kCompanyRecordAnswerTimeoutOffset = 16;  // u16 LE, seconds
inline constexpr size_t kCompanyRecordPreDatedLimitOffset = 88;  // 4 bytes: "DDD\0" or "MMDD"
inline constexpr size_t kCompanyRecordPreDatedLimitSize = 4;
inline constexpr size_t kCompanyRecordModuleBlocksOffset = 100;  // one block per module id
inline constexpr size_t kCompanyRecordModuleBlockStride = 16;
inline constexpr size_t kCompanyRecordModuleBlockSize = 15;      // characters the module uses

// Writes "config/<code>.cnf". The company code comes from outside (a terminal's request, a file
// name) and becomes part of a path, so it must be exactly 8 ASCII letters or digits; anything
// else is refused with 22. 34 when the buffer is too small.
NV_RESULT BuildCompanyRecordPath(const char* companyCode, char* buffer, size_t size);
// True when the text is a company code fit for a path (8 ASCII letters or digits).
bool IsValidCompanyCode(const char* companyCode);

// Field readers over a whole record of kCompanyRecordSize bytes.
uint16_t CompanyRecordVersion(const uint8_t* record);
uint16_t CompanyRecordAnswerTimeout(const uint8_t* record);
// The module's 15-character block, or null when the id's block does not lie inside the record
// (ids 0 to 36 fit; negative or larger ids do not).
const uint8_t* CompanyRecordModuleBlock(const uint8_t* record, int moduleId);
// A usable block: no zero byte among its 15 characters, and neither all '0' nor all blanks.
bool IsUsableModuleBlock(const uint8_t* block);

// ----- operator messages ---------------------------------------------------------------------
inline constexpr char kOperatorMessageDir[] = "tmp";
inline constexpr char kOperatorMessagePathFormat[] = "tmp/arq_%04d.msg";
inline constexpr int kOperatorMessageSlots = 100;           // arq_0000 .. arq_0099
inline constexpr char kOperatorMessageTempPrefix[] = "arq_";  // temporary: "arq_" + 6 + ".tmp"
inline constexpr char kOperatorMessageTempSuffix[] = ".tmp";
inline constexpr size_t kOperatorMessageNameOffset = 0;
inline constexpr size_t kOperatorMessageNameSize = 8;       // zero-padded, no terminator needed
inline constexpr size_t kOperatorMessageTextOffset = 8;
inline constexpr size_t kOperatorMessageTextSize = 256;     // zero-padded
inline constexpr size_t kOperatorMessageRecordSize = 264;
