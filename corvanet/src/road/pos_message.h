// pos_message.h - the message between the server core and the module (PosMessage): its 30-byte
// header, the message types of a request and the transaction codes the intake itself knows.
//
// Header (all 16-bit words little-endian, texts ASCII without terminators):
//   offset  0  2  interface version (768 for the current terminal layouts)
//           2  1  message type (PosMessageType); in a reply the result code
//           3  1  transaction code (PosTransactionCode)
//           4  8  terminal id
//          12  3  terminal number, 3 digits
//          15  1  NID, the terminal's message sequence number (wraps at 256)
//          16  2  reference word (copied back into "Terminal Aberto")
//          18  2  reserved
//          20  8  company code
//          28  2  length of the variable part
//          30  n  variable part: "TAG:value" texts each ended by a zero byte (requests), items
//                 (replies), or a fixed layout (confirmations and undos)
// The header is read and written field by field; nothing here depends on a struct's layout.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aux_routines.h"  // kPosHeaderSize, kPosVariableLengthOffset

inline constexpr size_t kPosRequestMax = 2500;  // largest request and reply
inline constexpr size_t kPosTerminalIdSize = 8;
inline constexpr size_t kPosTerminalNumberSize = 3;
inline constexpr size_t kPosCompanyCodeSize = 8;

// Field offsets inside the header.
inline constexpr size_t kPosHdrType = 2;
inline constexpr size_t kPosHdrTransactionCode = 3;
inline constexpr size_t kPosHdrTerminalId = 4;
inline constexpr size_t kPosHdrTerminalNumber = 12;
inline constexpr size_t kPosHdrNid = 15;
inline constexpr size_t kPosHdrReference = 16;
inline constexpr size_t kPosHdrReserved = 18;
inline constexpr size_t kPosHdrCompanyCode = 20;

struct PosMessageHeader {
    uint16_t interfaceVersion;
    uint8_t type;             // message type of a request, result code of a reply
    uint8_t transactionCode;
    char terminalId[kPosTerminalIdSize];
    char terminalNumber[kPosTerminalNumberSize];
    uint8_t nid;
    uint16_t reference;
    uint8_t reserved[2];
    char companyCode[kPosCompanyCodeSize];
    uint16_t variableLength;
};

// Byte 2 of a request.
enum PosMessageType : uint8_t {
    kPosMsgTransaction = 1,
    kPosMsgUndo = 2,
    kPosMsgConfirmation = 128,
    kPosMsgNonConfirmation = 129,
    kPosMsgConfirmationAlt = 130,
    kPosMsgNonConfirmationAlt = 131,
    kPosMsgPendingConfirmation = 134,
    kPosMsgPendingNonConfirmation = 135,
};

// Byte 3: the codes the intake handles itself, and those of the services that the transaction
// dispatcher hands a transaction request to (transaction_dispatcher.h).
enum PosTransactionCode : uint8_t {
    kPosTrnTerminalOpen = 1,
    kPosTrnTerminalClose = 2,
    kPosTrnTerminalLoad = 3,         // opening that may ask for the registrations ("SolicitaCarga")
    kPosTrnTerminalCloseSilent = 4,  // closing without a reply
    kPosTrnCreditSwiped = 16,
    kPosTrnCreditKeyed = 17,
    kPosTrnPreAuthorisation = 18,
    kPosTrnBinQuery = 21,
    kPosTrnAddressVerification = 22,
    kPosTrnFuelProductQuery = 23,
    kPosTrnDebit = 32,               // fleet purchase with "FUELCTRL:1"
    kPosTrnDebitPreDated = 34,
    kPosTrnCancellation = 35,
    kPosTrnDebitInstalmentQuery = 39,
    kPosTrnDebitInstalment = 40,
    kPosTrnDebitInstalmentTyped = 42,
    kPosTrnCreditWithFee = 48,
    kPosTrnCreditKeyedInstalments = 50,
    kPosTrnCreditCancellation = 54,
    kPosTrnCreditCancellationKeyed = 55,
    kPosTrnCreditByPlan = 56,
    kPosTrnCancellationByNsu = 58,
    kPosTrnCreditQuery = 63,
    kPosTrnNoService = 99,           // built as internal code 99 without any service check
    kPosTrnPinChange = 109,
    kPosTrnAdministrative = 240,
    kPosTrnBillPayment = 242,
    kPosTrnRegistration = 254,       // messages of the module to the core
};

// Reads the header from the first 30 bytes; false (out untouched) when fewer are given.
bool ParsePosMessageHeader(const uint8_t* data, size_t length, PosMessageHeader* out);
// Writes the header into out[0..29].
void SerializePosMessageHeader(const PosMessageHeader& header, uint8_t* out);

inline uint16_t LoadLe16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
inline void StoreLe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v & 0xFF);
    p[1] = uint8_t(v >> 8);
}

// The NID that follows nid (255 is followed by 0).
inline uint8_t NextNid(uint8_t nid)
{
    return uint8_t((nid + 1u) & 0xFFu);
}

