// libFuzzer target: the "PRODC:" products of a POS request, from any bytes.
#include <cstddef>
#include <cstdint>

#include "fuel_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuelSaleItem items[10];
    ReadProductList(data, size, items, 10);
    return 0;
}
