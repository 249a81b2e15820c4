// libFuzzer target: the chip results of a request over any "DPCHIP:" text. The first input byte
// chooses whether the text ends with its terminator or at the very end of the request; the rest
// is the text after the tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chip_results.h"
#include "context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const bool terminated = data[0] & 1;
    ++data;
    --size;
    static const char kTag[] = "DPCHIP:";
    const size_t room = kBankPosBufferSize - kReqHeaderSize - sizeof kTag;
    const size_t n = size < room ? size : room;
    // The request in a block of its own size, so that a read past it is seen.
    std::vector<uint8_t> request(kReqHeaderSize);
    request[kReqMessageType] = 129;
    std::memcpy(&request[kReqTerminalId], "TERM0001", 8);
    std::memcpy(&request[kReqCompany], "EMP00001", 8);
    request.insert(request.end(), kTag, kTag + sizeof kTag - 1);
    request.insert(request.end(), data, data + n);
    if (terminated) request.push_back(0);
    const size_t variable = request.size() - kReqHeaderSize;
    request[kReqVariableLength] = uint8_t(variable & 0xFF);
    request[kReqVariableLength + 1] = uint8_t(variable >> 8);

    ResetBankModuleForTest();
    const int found = read_chip_results(request.data(), request.size());
    const RequestContext& c = Bank().context;
    // Every text the parser fills stays terminated inside its field.
    if (strnlen(c.chipEntryMode, sizeof c.chipEntryMode) == sizeof c.chipEntryMode ||
        strnlen(c.chipData, sizeof c.chipData) == sizeof c.chipData ||
        strnlen(c.register02, sizeof c.register02) == sizeof c.register02 ||
        strnlen(c.panSequence, sizeof c.panSequence) == sizeof c.panSequence ||
        strnlen(c.securityCode, sizeof c.securityCode) == sizeof c.securityCode ||
        (found == 0 && c.chipFlag != 0))
        std::abort();
    return 0;
}
