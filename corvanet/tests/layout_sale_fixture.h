// layout_sale_fixture.h - pieces shared by the end-to-end tests that run a sale through the
// module programs on a tree made by tarvo_install: the fields of a request as the host simulator
// printed them, and the installed table file with some record bytes changed and its hash made
// again.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "table_hash.h"

namespace treetest {

// The fields the host simulator printed for the first request of the MTI.
inline std::map<int, std::string> RequestFields(const std::string& host, const std::string& mti)
{
    std::map<int, std::string> fields;
    std::istringstream in(host);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside) {
            inside = line.find(" mti=" + mti + " ") != std::string::npos;
            continue;
        }
        if (line.rfind("  field ", 0) != 0) break;
        const size_t space = line.find(' ', 8);
        const size_t open = line.find('"', space);
        const size_t close = line.rfind('"');
        if (space == std::string::npos || open == std::string::npos || close <= open) continue;
        fields[std::stoi(line.substr(8, space - 8))] = line.substr(open + 1, close - open - 1);
    }
    return fields;
}

// The installed table file with the record bytes changed and its hash made again.
inline std::string ChangedTables(const std::string& text, const std::map<std::string, std::map<size_t, char>>& changes)
{
    std::istringstream in(text);
    std::string line, section, out;
    uint8_t acc[kTableHashSize];
    InitTableHash(acc);
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            out += line + "\n";
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (key == "HT") continue;
        const auto c = changes.find(key);
        if (c != changes.end())
            for (const auto& [at, byte] : c->second) value[at] = byte;
        AddTableHashEntry(acc, section.c_str(), key.c_str(), value.c_str());
        out += key + "=" + value + "\n";
    }
    char ht[kTableHashTextSize];
    TableHashToText(acc, ht);
    return out + "HT=" + ht + "\n";
}

}  // namespace treetest
