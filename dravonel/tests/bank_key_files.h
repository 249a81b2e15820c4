// bank_key_files.h - the bank module's own key files in a test installation tree (the module
// refuses to start without them).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "bank_keys.h"
#include "block8_table.h"
#include "installation_fixture.h"
#include "nv_crypto.h"

// The bank module's own key files: the field-64 key prefix and the block cipher's table.
inline void WriteBankKeyFiles(const std::string& base)
{
    char text[1024];
    uint8_t random[kField64KeyPrefixLength];
    NV_CryptoRandom(random, sizeof random);
    char prefix[kField64KeyPrefixLength];
    for (size_t i = 0; i < sizeof prefix; ++i) prefix[i] = char('A' + random[i] % 26);
    ASSERT_EQ(FormatBankKeyFile(prefix, text, sizeof text), 0);
    testinst::WriteFile(base + "/etc/dravonel.key", text);
    uint8_t table[kBlock8TableSize];
    NV_CryptoRandom(table, sizeof table);
    ASSERT_EQ(FormatBlock8Table(table, text, sizeof text), 0);
    testinst::WriteFile(base + "/etc/block8.key", text);
}
