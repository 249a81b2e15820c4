// fuel_control.cpp - the bank module's fuel control (see fuel_control.h).
#include "fuel_control.h"

#include <cstdio>
#include <cstring>

#include "aux_routines.h"
#include "request_fields.h"

namespace {

struct Settings {
    int network;
    int largestPage;
    char section[kFuelSectionMax + 1];
};
Settings g_settings = {0, kFuelPageMax, ""};

FuelFileRules Rules()
{
    // The bank module keeps each product code as the file writes it and compares it trimmed.
    return FuelFileRules{g_settings.network, g_settings.section, 0, 20};
}

// Copies the text before the next separator (at most max characters kept); *cursor moves past
// the separator. False when the separator does not come before end.
bool TakeText(const char** cursor, const char* end, char separator, char* out, size_t max)
{
    const char* p = *cursor;
    const char* stop = p;
    while (stop < end && *stop != separator) ++stop;
    if (stop >= end) return false;
    const size_t n = size_t(stop - p) < max ? size_t(stop - p) : max;
    std::memcpy(out, p, n);
    out[n] = '\0';
    *cursor = stop + 1;
    return true;
}

}  // namespace

void SetFuelControlSettings(int network, const char* section, int largestPage)
{
    g_settings.network = network;
    std::snprintf(g_settings.section, sizeof g_settings.section, "%s", section ? section : "");
    g_settings.largestPage = largestPage >= 1 && largestPage <= kFuelPageMax ? largestPage : kFuelPageMax;
}

int FuelControlNetwork()
{
    return g_settings.network;
}

int FuelControlLargestPage()
{
    return g_settings.largestPage;
}

const char* FuelControlSection()
{
    return g_settings.section;
}

int LoadFuelProductTable(const char* company, FuelProductTable* table)
{
    if (g_settings.network == 0 || !table) return 0;
    if (table->entries) return 1;
    return FuelTableLoad(Rules(), company, table);
}

int FindFuelProduct(const FuelProductTable* table, const char* code, char* network, char* text)
{
    return FuelTableFind(table, code, network, text);
}

int ReadProductList(const void* request, size_t size, FuelSaleItem* items, int max)
{
    if (!items || max <= 0) return 0;
    const char* value = FindRequestFieldFromStart(request, size, "PRODC:");
    if (!value) return 0;
    // The value ends at its terminator or where the variable part ends.
    const auto* bytes = static_cast<const uint8_t*>(request);
    const size_t variableEnd = kPosHeaderSize + (size_t(bytes[kPosVariableLengthOffset]) |
                                                 size_t(bytes[kPosVariableLengthOffset + 1]) << 8);
    const char* messageEnd = static_cast<const char*>(request) + (variableEnd < size ? variableEnd : size);
    const char* end = value;
    while (end < messageEnd && *end) ++end;

    int count = 0;
    const char* cursor = value;
    while (cursor < end && count < max) {
        FuelSaleItem item = {};
        char code[21];
        if (!TakeText(&cursor, end, ',', code, 20) || !TakeText(&cursor, end, ',', item.text, 20) ||
            !TakeText(&cursor, end, ',', item.value1, 12))
            return 0;
        // The fourth text ends with ';' or with the field.
        const char* stop = cursor;
        while (stop < end && *stop != ';') ++stop;
        const size_t n = size_t(stop - cursor) < 12 ? size_t(stop - cursor) : 12;
        std::memcpy(item.value2, cursor, n);
        item.value2[n] = '\0';
        cursor = stop < end ? stop + 1 : end;
        // The code without blanks around it and without leading zeros.
        const char* c = code;
        while (*c == ' ') ++c;
        while (*c == '0') ++c;
        size_t len = std::strlen(c);
        while (len && c[len - 1] == ' ') --len;
        std::memcpy(item.code, c, len);
        item.code[len] = '\0';
        items[count++] = item;
    }
    return count;
}

int GetFuelProductPage(const char* company, int* start, ProductListEntry* items, int max)
{
    if (g_settings.network == 0) return 0;
    const int limit = max < g_settings.largestPage ? max : g_settings.largestPage;
    return FuelProductPage(company, start, items, limit);
}

void ResetFuelControlForTest()
{
    g_settings = {0, kFuelPageMax, ""};
}
