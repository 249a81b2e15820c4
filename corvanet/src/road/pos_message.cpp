// pos_message.cpp - header of the messages between the core and the module.
#include "pos_message.h"

#include <cstring>

bool ParsePosMessageHeader(const uint8_t* data, size_t length, PosMessageHeader* out)
{
    // Only the header's own size is tested. variableLength is copied as the sender claims it, so a
    // caller has to compare it with the bytes received before reading past offset 29.
    if (!data || !out || length < kPosHeaderSize) return false;
    // Decoded into a local and copied out in one step at the end, so out is either left alone or
    // filled whole.
    PosMessageHeader h;
    h.interfaceVersion = LoadLe16(data);
    h.type = data[kPosHdrType];
    h.transactionCode = data[kPosHdrTransactionCode];
    std::memcpy(h.terminalId, data + kPosHdrTerminalId, kPosTerminalIdSize);
    std::memcpy(h.terminalNumber, data + kPosHdrTerminalNumber, kPosTerminalNumberSize);
    h.nid = data[kPosHdrNid];
    h.reference = LoadLe16(data + kPosHdrReference);
    h.reserved[0] = data[kPosHdrReserved];
    h.reserved[1] = data[kPosHdrReserved + 1];
    std::memcpy(h.companyCode, data + kPosHdrCompanyCode, kPosCompanyCodeSize);
    h.variableLength = LoadLe16(data + kPosVariableLengthOffset);
    *out = h;
    return true;
}

void SerializePosMessageHeader(const PosMessageHeader& h, uint8_t* out)
{
    // The writes below cover each of the bytes 0 to 29, so out needs no clearing first. A variable
    // length of 104 ends up as 0x68, 0x00 at offsets 28 and 29.
    StoreLe16(out, h.interfaceVersion);
    out[kPosHdrType] = h.type;
    out[kPosHdrTransactionCode] = h.transactionCode;
    std::memcpy(out + kPosHdrTerminalId, h.terminalId, kPosTerminalIdSize);
    std::memcpy(out + kPosHdrTerminalNumber, h.terminalNumber, kPosTerminalNumberSize);
    out[kPosHdrNid] = h.nid;
    StoreLe16(out + kPosHdrReference, h.reference);
    out[kPosHdrReserved] = h.reserved[0];
    out[kPosHdrReserved + 1] = h.reserved[1];
    std::memcpy(out + kPosHdrCompanyCode, h.companyCode, kPosCompanyCodeSize);
    StoreLe16(out + kPosVariableLengthOffset, h.variableLength);
}
