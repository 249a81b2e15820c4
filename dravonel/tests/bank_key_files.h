// bank_key_files.h - the bank module's own key files in a test installation tree (the module
// refuses to start without them).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "key_material.h"
#include "block8_table.h"
#include "installation_fixture.h"
#include "ipc_cipher.h"
#include "nv_crypto.h"
#include "nv_test_support.h"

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

// Everything the bank module program needs to start from a test tree: the payload-cipher key file
// naming keyVariable, whose value is set in this process (the core simulator's library reads it)
// and in the program's environment (*env: the tree, a plain PATH, the key and the sanitizers'
// options), and the bank module's own key files.
inline void PrepareBankProgramTree(const std::string& base, const char* keyVariable, std::vector<std::string>* env)
{
    IpcCipherKeys keys = {};
    std::snprintf(keys.keyEnvName, sizeof keys.keyEnvName, "%s", keyVariable);
    NV_CryptoRandom(keys.keyMaterial, sizeof keys.keyMaterial);
    char text[512];
    ASSERT_EQ(FormatIpcCipherKeys(keys, text, sizeof text), 0);
    testinst::WriteFile(base + "/etc/ipccipher.key", text);
    ASSERT_NO_FATAL_FAILURE(WriteBankKeyFiles(base));
    uint8_t value[16];
    NV_CryptoRandom(value, sizeof value);
    const std::string key = nvtest::HexText(value, sizeof value);
    setenv(keyVariable, key.c_str(), 1);
    *env = {"TARVO_DIR=" + base, "PATH=/usr/bin:/bin", std::string(keyVariable) + "=" + key};
    if (const char* asan = getenv("ASAN_OPTIONS")) env->push_back(std::string("ASAN_OPTIONS=") + asan);
    if (const char* ubsan = getenv("UBSAN_OPTIONS")) env->push_back(std::string("UBSAN_OPTIONS=") + ubsan);
}
