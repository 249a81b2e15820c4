// libFuzzer target: the dump of chip data in the advice report, over any data: the first input
// byte chooses hexadecimal text or bytes, the rest is the data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "advice_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const int hex = data[0] & 1;
    char* buffer = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&buffer, &length);
    if (!out) return 0;
    DumpEmvTlv(out, data + 1, int(size - 1), hex);
    std::fclose(out);
    std::free(buffer);
    return 0;
}
