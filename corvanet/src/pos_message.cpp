// pos_message.cpp - header of the messages between the core and the module.
#include "pos_message.h"

#include <cstring>

// Copies the fixed header fields into a local struct first, so *out stays untouched when the input
// is null or shorter than kPosHeaderSize. The variable length is taken as sent, without comparing
// it with the bytes received; CheckPosRequest makes that comparison.
bool ParsePosMessageHeader(const uint8_t* data, size_t length, PosMessageHeader* out)
{
    if (!data || !out || length < kPosHeaderSize) return false;
    PosMessageHeader h;
    h.interfaceVersion = LoadLe16(data);
    h.type = data[kPosTypeOffset];
    h.transactionCode = data[kPosTransactionCodeOffset];
    std::memcpy(h.terminalId, data + kPosTerminalIdOffset, kPosTerminalIdSize);
    std::memcpy(h.terminalNumber, data + kPosTerminalNumberOffset, kPosTerminalNumberSize);
    h.nid = data[kPosNidOffset];
    h.reference = LoadLe16(data + kPosReferenceOffset);
    h.reserved[0] = data[kPosReservedOffset];
    h.reserved[1] = data[kPosReservedOffset + 1];
    std::memcpy(h.companyCode, data + kPosCompanyCodeOffset, kPosCompanyCodeSize);
    h.variableLength = LoadLe16(data + kPosVariableLengthOffset);
    *out = h;
    return true;
}

// Writes the fields at the same offsets ParsePosMessageHeader reads, reserved bytes included, so a
// parsed header goes out unchanged. The caller provides kPosHeaderSize bytes at out.
void SerializePosMessageHeader(const PosMessageHeader& h, uint8_t* out)
{
    StoreLe16(out, h.interfaceVersion);
    out[kPosTypeOffset] = h.type;
    out[kPosTransactionCodeOffset] = h.transactionCode;
    std::memcpy(out + kPosTerminalIdOffset, h.terminalId, kPosTerminalIdSize);
    std::memcpy(out + kPosTerminalNumberOffset, h.terminalNumber, kPosTerminalNumberSize);
    out[kPosNidOffset] = h.nid;
    StoreLe16(out + kPosReferenceOffset, h.reference);
    out[kPosReservedOffset] = h.reserved[0];
    out[kPosReservedOffset + 1] = h.reserved[1];
    std::memcpy(out + kPosCompanyCodeOffset, h.companyCode, kPosCompanyCodeSize);
    StoreLe16(out + kPosVariableLengthOffset, h.variableLength);
}

PosRequestFault CheckPosRequest(const uint8_t* data, size_t length)
{
    if (!data || length == 0) return PosRequestFault::kEmpty;
    if (length < kPosHeaderSize) return PosRequestFault::kShortHeader;
    // The length check above must come first, or this subtraction would wrap. With 10 bytes behind
    // the header, a variable length of 11 is refused, while 10 or less passes; extra bytes are
    // accepted.
    if (LoadLe16(data + kPosVariableLengthOffset) > length - kPosHeaderSize) return PosRequestFault::kVariableTooLong;
    return PosRequestFault::kNone;
}

const char* PosRequestFaultText(PosRequestFault fault)
{
    switch (fault) {
    case PosRequestFault::kNone: return "ok";
    case PosRequestFault::kEmpty: return "vazia";
    case PosRequestFault::kShortHeader: return "menor que o cabecalho";
    case PosRequestFault::kVariableTooLong: return "parte variavel maior que o recebido";
    }
    return "?";
}

// Takes the start of the header, not of the field. Digits count up to the first other character:
// "0012" gives 12, and a field that starts with a blank gives 0.
uint16_t PosTerminalNumberValue(const uint8_t* header)
{
    uint16_t value = 0;
    for (size_t i = 0; i < kPosTerminalNumberSize; ++i) {
        const uint8_t c = header[kPosTerminalNumberOffset + i];
        if (c < '0' || c > '9') break;
        value = uint16_t(value * 10 + (c - '0'));
    }
    return value;
}
