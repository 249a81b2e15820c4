// A program's --help read as a list of items: each item (an option or a step, with the name of its
// value when it takes one) must stand on a line of its own, "\n  NAME VALUE ", that carries the
// item's text.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace nvtest {

inline void ExpectHelpLine(const std::string& help, const char* name, const char* value, const char* text)
{
    std::string head = std::string("\n  ") + name;
    if (value[0] != '\0') head += std::string(" ") + value;
    const size_t at = help.find(head + " ");
    ASSERT_NE(at, std::string::npos) << name << " has no line of its own:\n" << help;
    const std::string line = help.substr(at + 1, help.find('\n', at + 1) - at - 1);
    EXPECT_TRUE(std::string(text).size() > 5 && line.find(text) != std::string::npos) << line;
}

}  // namespace nvtest
