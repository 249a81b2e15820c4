// A bare build of single request fields at the module's request buffer, as the engines do after
// the bitmap room: the field definition's index, a fresh start and what the builders wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "context.h"
#include "host_templates.h"
#include "../src/messages/montamsg.h"

namespace banktest {

inline uint16_t IndexOf(uint8_t bit)
{
    uint16_t index = 0xFFFF;
    EXPECT_EQ(find_field_def(bit, &index), 1) << int(bit);
    return index;
}

inline void StartField()
{
    HostBuildState& s = Bank().build;
    std::memset(Bank().hostRequest, 0, sizeof Bank().hostRequest);
    std::memset(s.bitmap, 0, sizeof s.bitmap);
    s.messageStart = Bank().hostRequest;
    s.cursor = Bank().hostRequest;
    s.length = 0;
}

inline std::string Written()
{
    return std::string(reinterpret_cast<const char*>(Bank().hostRequest), Bank().build.length);
}

}  // namespace banktest
