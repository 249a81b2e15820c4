// bank_table_text.h - the texts of the acquirer's table blocks as the host sends them in field 62
// of an 0810, for the table-load tests.
#pragma once

#include <string>
#include <vector>

namespace {

inline std::string Digits(int value, int width)
{
    std::string s = std::to_string(value);
    return std::string(size_t(width) - s.size(), '0') + s;
}
inline std::string Pad(const std::string& text, size_t width) { return (text + std::string(width, ' ')).substr(0, width); }

// Block records of each table.
inline std::string Bin(const char* low, const char* high, char type, char flag, const char* brand)
{
    return std::string(low) + high + type + flag + brand;
}
inline std::string Product(const char* trn, const char* pc, const char* description)
{
    return std::string("CN") + trn + pc + Pad(description, 40) + "01" + "12" + "30" + "00" + "00";
}
inline std::string Message(const char* code, const char* text) { return code + Pad(text, 40); }
inline std::string Brand(const char* code, const char* name) { return code + Pad(name, 30); }

// A block of tables 062 to 065: stamp, last-block flag, count (063: brand code first), records.
inline std::string Block(int table, const std::string& stamp, bool last, const std::vector<std::string>& records,
                  int count = -1, const char* brand = "010")
{
    if (count < 0) count = int(records.size());
    std::string b = stamp + (last ? "N" : "S");
    if (table == 63) b += brand;
    b += Digits(count, table == 63 || table == 65 ? 2 : 3);
    for (const std::string& r : records) b += r;
    return b;
}

}  // namespace
