// Host answers on the wire, and table records and blocks of a table load as the acquirer's host
// sends them in bit 48, for the table-load tests: a complete table set in four blocks of at most
// 999 characters.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <map>

#include <gtest/gtest.h>

#include "company_entry.h"
#include "montamsg_tables.h"

namespace loadtest {

// An answer on the wire: MTI, bitmap, fields by the module's field definitions.
inline std::string Wire(const std::string& mti, const std::map<int, std::string>& fields)
{
    uint8_t bitmap[16] = {};
    bool secondary = false;
    for (const auto& f : fields) secondary = secondary || f.first > 64;
    auto set = [&](int bit) { bitmap[(bit - 1) / 8] |= uint8_t(0x80 >> ((bit - 1) % 8)); };
    if (secondary) set(1);
    for (const auto& f : fields) set(f.first);
    std::string out = mti;
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < (secondary ? 16 : 8); ++i) {
        out += hex[bitmap[i] >> 4];
        out += hex[bitmap[i] & 15];
    }
    for (const auto& [bit, value] : fields) {
        int index = 0;
        EXPECT_TRUE(FindFieldDefinition(bit, &index));
        const IsoFieldDefinition& d = IsoFieldDefinitions()[index];
        char prefix[4] = "";
        if (d.formatKind == kIsoLlvar) std::snprintf(prefix, sizeof prefix, "%02zu", value.size());
        else if (d.formatKind == kIsoLllvar) std::snprintf(prefix, sizeof prefix, "%03zu", value.size());
        out += prefix + value;
    }
    return out;
}

inline std::string Rec(int id, const std::string& data)
{
    char head[8];
    std::snprintf(head, sizeof head, "%02d%03zu", id, data.size());
    return head + data;
}

inline std::string Block(bool last, const std::vector<std::string>& records, const std::string& version = "V000000002")
{
    std::string b = std::string("IN") + (last ? 'F' : ' ') + "001" + version;
    for (const auto& r : records) b += r;
    return b;
}

inline std::string TerminalData()
{
    std::string t(kTerminalRecordWidth, '0');
    t[72] = '1';
    t.replace(142, 4, "0015");
    return t;
}

inline std::string Issuer(const std::string& number, const std::string& code, const std::string& name,
                   const std::string& aid = "00")
{
    std::string v = code + name;
    v.resize(kIssuerRecordWidth, '0');
    v[43] = '1';
    v.replace(72, 2, aid);
    return number + v;
}

// A CA key after its record number: index, modulus length and modulus, the rest '0'.
inline std::string CaKeyData()
{
    std::string v = "A0010" + std::string(10, 'B');
    v.resize(kCaKeyRecordWidth, '0');
    return v;
}

// The blocks of a complete table set (bit 48 holds at most 999 characters).
inline std::vector<std::string> FirstBlock()
{
    return {Rec(1, TerminalData()), Rec(4, "01ACQUIRER" + std::string(134, '0'))};
}
inline std::vector<std::string> SecondBlock()
{
    return {Rec(2, "4111110000000000411111999999999907"), Rec(2, "5500000000000000550000999999999935"),
            Rec(3, Issuer("01", "07", "VISA CREDITO", "01")), Rec(3, Issuer("02", "35", "OUTRO")),
            Rec(12, "0101" + std::string(98, '1'))};
}
inline std::vector<std::string> ThirdBlock()
{
    return {Rec(13, "0114A0000000031010" + std::string(182, '1')), Rec(14, "01" + CaKeyData()), Rec(20, "123456654321")};
}
inline std::vector<std::string> LastBlock()
{
    return {Rec(30, "INFORME A SENHA"), Rec(31, "G1")};
}

// The same set as a table file of the host simulator (--tables): the version, then "ID DATA"
// lines, "--" between blocks.
inline std::string HostTableFile(const std::string& version = "V000000002")
{
    std::string out = version + "\n";
    const std::vector<std::vector<std::string>> blocks = {FirstBlock(), SecondBlock(), ThirdBlock(), LastBlock()};
    for (size_t b = 0; b < blocks.size(); ++b) {
        if (b) out += "--\n";
        for (const std::string& r : blocks[b]) out += std::to_string(std::stoi(r.substr(0, 2))) + " " + r.substr(5) + "\n";
    }
    return out;
}

}  // namespace loadtest
