// pos_reply.cpp - reply items and builders.
#include "pos_reply.h"

#include <cstring>

#include "nv_memory.h"
#include "service_rules.h"

namespace {

// A null text counts as empty, and the scan stops at max, so a field that fills its room without a
// zero byte can be measured too.
size_t BoundedLength(const char* text, size_t max)
{
    size_t n = 0;
    if (text)
        while (n < max && text[n]) ++n;
    return n;
}

void SetVariableLength(uint8_t* reply, size_t variableLength, uint16_t* lengthOut)
{
    // Called once the last item is in place, because both lengths derive from the items written: a
    // variable part of 104 gives a message of 134 bytes.
    StoreLe16(reply + kPosVariableLengthOffset, uint16_t(variableLength));
    if (lengthOut) *lengthOut = uint16_t(kPosHeaderSize + variableLength);
}

// Header of a reply built from a log record: result 131, reference word 0.
void PutRecordHeader(uint8_t* reply, const LogRecordReplySource& r)
{
    // Zeroed first, so the reserved bytes go out as 0. The variable length also stays 0 until
    // SetVariableLength writes the real one.
    PosMessageHeader h = {};
    h.interfaceVersion = r.interfaceVersion;
    h.type = kReplyUnavailable;
    h.transactionCode = r.transactionCode;
    std::memcpy(h.terminalId, r.terminalId, sizeof h.terminalId);
    std::memcpy(h.terminalNumber, r.terminalNumber, sizeof h.terminalNumber);
    h.nid = r.nid;
    h.reference = 0;
    std::memcpy(h.companyCode, r.companyCode, sizeof h.companyCode);
    SerializePosMessageHeader(h, reply);
}

// The 'H' item of a reply built from a log record: the code, then 83 characters of the build's
// fill.
size_t PutRecordCodeItem(uint8_t* at, size_t room, const char* code)
{
    const size_t n = PutCodeItem(at, room, code);
    const char fill = ModuleServiceRules().logReplyCodeFill;
    // Offset 4 skips the length byte, the tag and the two code characters, so only the filler
    // changes. When the item did not fit, n is 0 and nothing may be written.
    if (n && fill != '0') std::memset(at + 4, fill, kReplyCodeZeros);
    return n;
}

size_t AppendR11(uint8_t* reply, size_t used, bool r11, const R11Appender* appender, uint8_t internalCode)
{
    // A return of 0 leaves the caller's running size unchanged, so the reply simply goes out
    // without this item. The code passed on is "00", although the 'H' item of the same reply says
    // "TM".
    if (!r11 || !appender || !appender->write) return 0;
    return appender->write(reply + used, kPosRequestMax - used, kCodeDone, TimeoutR11Kind(internalCode),
                           appender->context);
}

}  // namespace

size_t PutTextItem(uint8_t* at, size_t room, char tag, const char* text, size_t length)
{
    // The length byte counts the tag as well, so 254 characters give 255, the largest value one
    // byte holds.
    if (length > kReplyTextMax) length = kReplyTextMax;
    if (!at || room < length + 2) return 0;
    at[0] = uint8_t(length + 1);
    at[1] = uint8_t(tag);
    if (length) std::memcpy(at + 2, text, length);
    return length + 2;
}

size_t PutDisplayItem(uint8_t* at, size_t room, const char* text)
{
    return PutTextItem(at, room, 'D', text, BoundedLength(text, kReplyTextMax));
}

size_t PutCodeItem(uint8_t* at, size_t room, const char* code)
{
    // The item takes 87 bytes: the length byte, then the 86 it announces (tag, 2 code characters,
    // 83 fill characters).
    if (!at || room < kReplyCodeItemLength + 1) return 0;
    at[0] = uint8_t(kReplyCodeItemLength);
    at[1] = 'H';
    const size_t n = BoundedLength(code, 2);
    // The zeros cover the two code places as well as the filler, so a one-character code such as
    // "S" goes out as "S0" and a null code as "00".
    std::memset(at + 2, '0', 2 + kReplyCodeZeros);
    if (n) std::memcpy(at + 2, code, n);
    return kReplyCodeItemLength + 1;
}

void SetReplyResult(uint8_t* reply, uint8_t result)
{
    // This case overwrites the transaction code in byte 3, so the request's header has to be
    // copied into the reply before this runs.
    if (result == kReplyF0) {
        reply[kPosHdrType] = kReplyDone;
        reply[kPosHdrTransactionCode] = kReplyF0;
    } else {
        reply[kPosHdrType] = result;
    }
}

uint8_t ResultForRefusalCode(const char* code)
{
    // Comparing three characters takes in the terminator, so only the exact code matches: "F8"
    // gives 248, while "F80" falls through to 255.
    if (code && std::strncmp(code, "F8", 3) == 0) return kReplyRefusedF8;
    if (code && std::strncmp(code, "F0", 3) == 0) return kReplyF0;
    return kReplyRefused;
}

void BuildPosReply(PosExchangeBuffers& b, uint8_t result, const char* text, const char* code, uint16_t* lengthOut)
{
    std::memcpy(b.reply, b.request, kPosHeaderSize);
    SetReplyResult(b.reply, result);
    size_t used = kPosHeaderSize;
    // Both items fit at their longest: 30 header bytes, 256 for a text of 254 characters and 87
    // for the code make 373 of the 2500.
    used += PutDisplayItem(b.reply + used, sizeof b.reply - used, text ? text : "");
    used += PutCodeItem(b.reply + used, sizeof b.reply - used, code);
    SetVariableLength(b.reply, used - kPosHeaderSize, lengthOut);
    // Wiped last, because the header, and possibly the text, are read from the request above. A
    // second reply built from the same buffers would start from a zeroed header.
    NV_MemWipe(b.request, sizeof b.request);
    b.requestLength = 0;
}

void BuildRefusalReply(PosExchangeBuffers& b, const char* text, const char* code, uint16_t* lengthOut)
{
    BuildPosReply(b, ResultForRefusalCode(code), text, code, lengthOut);
}

void BuildBareReply(PosExchangeBuffers& b, uint8_t result, uint16_t* lengthOut)
{
    std::memcpy(b.reply, b.request, kPosHeaderSize);
    SetReplyResult(b.reply, result);
    SetVariableLength(b.reply, 0, lengthOut);
}

void BuildShortReply(const uint8_t* header, uint8_t* reply, uint8_t result, const char* text, uint16_t* lengthOut)
{
    // memmove allows header and reply to be the same buffer, or to overlap.
    std::memmove(reply, header, kPosHeaderSize);
    SetReplyResult(reply, result);
    size_t used = kPosHeaderSize;
    if (text) used += PutDisplayItem(reply + used, kPosRequestMax - used, text);
    SetVariableLength(reply, used - kPosHeaderSize, lengthOut);
}

char TimeoutR11Kind(uint8_t internalCode)
{
    // For example 0x35 gives '0', while 0x20 and 0x82 give '1'.
    return (internalCode >= 0x30 && internalCode <= 0x3F) ? '0' : '1';
}

bool BuildServiceUnavailableReply(uint8_t* reply, const LogRecordReplySource& r, uint16_t* lengthOut, bool r11,
                                  const R11Appender* appender)
{
    // Set before the establishment check, so a false return cannot leave the caller with the
    // length of an earlier reply.
    if (lengthOut) *lengthOut = 0;
    if (!r.establishmentKnown) return false;
    PutRecordHeader(reply, r);
    size_t used = kPosHeaderSize;
    // The text has 15 characters, so this item takes 17 bytes; with the 87 of the code item the
    // variable part is 104 before any R11 item.
    used += PutDisplayItem(reply + used, kPosRequestMax - used, kServiceUnavailableText);
    used += PutRecordCodeItem(reply + used, kPosRequestMax - used, kCodeTimeout);
    used += AppendR11(reply, used, r11, appender, r.internalCode);
    SetVariableLength(reply, used - kPosHeaderSize, lengthOut);
    return true;
}

bool BuildReplyForLogRecord(uint8_t* reply, const LogRecordReplySource& r, uint16_t* lengthOut, bool r11,
                            const R11Appender* appender)
{
    if (lengthOut) *lengthOut = 0;
    if (!r.establishmentKnown) return false;
    PutRecordHeader(reply, r);
    size_t used = kPosHeaderSize;
    used += PutRecordCodeItem(reply + used, kPosRequestMax - used, kCodeTimeout);
    char echo[kReplyTextMax];
    const size_t prefix = sizeof kReplyEchoPrefix - 1;
    std::memcpy(echo, kReplyEchoPrefix, prefix);
    // A null NSU pointer counts as length 0, whatever hostNsuLength says.
    size_t nsu = r.hostNsu ? r.hostNsuLength : 0;
    // The prefix takes 5 of the 254 characters, so at most 249 of the NSU are kept and the copy
    // stays inside echo.
    if (nsu > sizeof echo - prefix) nsu = sizeof echo - prefix;
    if (nsu) std::memcpy(echo + prefix, r.hostNsu, nsu);
    used += PutTextItem(reply + used, kPosRequestMax - used, '5', echo, prefix + nsu);
    used += AppendR11(reply, used, r11, appender, r.internalCode);
    SetVariableLength(reply, used - kPosHeaderSize, lengthOut);
    return true;
}
