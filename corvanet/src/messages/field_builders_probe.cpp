// field_builders_probe.cpp - the field builders of the probe answer 0610: the 0600's own bits 11,
// 12, 13, 42, 125 and 127 sent back as they came (11, 12, 13 and 127 left out when the 0600 had
// none), and bit 39, the probed transaction's state as the host reads it (host_probe.h).
#include "field_builder_util.h"
#include "host_answer.h"
#include "host_probe.h"

using namespace fb;

namespace {

// The bit of the received 0600 as this message's field; left out when absent and optional.
uint16_t Echo(int bit, bool optional, int fieldIndex)
{
    const HostFieldSlot& f = AnswerField(bit);
    if (!f.data) return optional ? Omit(fieldIndex) : FormatField("", 0, fieldIndex);
    return FormatField(f.data, f.length, fieldIndex);
}

}  // namespace

uint16_t BuildBit11c(const char*, int fieldIndex)
{
    return Echo(11, true, fieldIndex);
}

uint16_t BuildBit12c(const char*, int fieldIndex)
{
    return Echo(12, true, fieldIndex);
}

uint16_t BuildBit13c(const char*, int fieldIndex)
{
    return Echo(13, true, fieldIndex);
}

uint16_t BuildBit39c(const char*, int fieldIndex)
{
    char code[3];
    ProbeAnswerCode(code);
    return FormatField(code, 2, fieldIndex);
}

uint16_t BuildBit42e(const char*, int fieldIndex)
{
    return Echo(42, false, fieldIndex);
}

uint16_t BuildBit125(const char*, int fieldIndex)
{
    return Echo(125, false, fieldIndex);
}

uint16_t BuildBit127a(const char*, int fieldIndex)
{
    return Echo(127, true, fieldIndex);
}
