// Tests of the table hash: known answers, order independence, cancellation, the case rules of
// sections, keys and values, and the checks of a stored text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "table_hash.h"

namespace {

struct Entry {
    const char* section;
    const char* key;
    const char* value;
};

std::string TextOf(std::initializer_list<Entry> entries)
{
    uint8_t acc[kTableHashSize];
    InitTableHash(acc);
    for (const Entry& e : entries) AddTableHashEntry(acc, e.section, e.key, e.value);
    char text[kTableHashTextSize];
    TableHashToText(acc, text);
    return text;
}

TEST(TableHash, KnownAnswers)
{
    // base64(SHA-256(32 x FF)) and one entry folded in: SHA-256("geral" "versao" "1").
    EXPECT_EQ(TextOf({}), "r5YTdg9yY1+9tEpaCmPDnxKvMPlQpu5clxvhiOicQFE=");
    EXPECT_EQ(TextOf({{"Geral", "Versao", "1"}}), "lHEEHqV0JaTDpwULOafJL+dsfuUxwZdAVoKQ1znLA4c=");
    EXPECT_EQ(TextOf({{"Geral", "Versao", "1"}}).size(), 44u);
}

TEST(TableHash, OrderDoesNotMatterAndTwiceCancels)
{
    EXPECT_EQ(TextOf({{"A", "k1", "v1"}, {"B", "k2", "v2"}}), TextOf({{"B", "k2", "v2"}, {"A", "k1", "v1"}}));
    EXPECT_NE(TextOf({{"A", "k1", "v1"}}), TextOf({{"A", "k1", "v1"}, {"B", "k2", "v2"}}));

    uint8_t acc[kTableHashSize];
    InitTableHash(acc);
    AddTableHashEntry(acc, "Geral", "Hash", "x");
    AddTableHashEntry(acc, "Geral", "Hash", "x");
    for (uint8_t b : acc) EXPECT_EQ(b, 0xFF);
}

TEST(TableHash, CaseRulesAndNameLimit)
{
    EXPECT_EQ(TextOf({{"Geral", "Chave", "v"}}), TextOf({{"GERAL", "chave", "v"}}));
    EXPECT_NE(TextOf({{"Geral", "Chave", "abc"}}), TextOf({{"Geral", "Chave", "ABC"}}));
    // Only the first 64 characters of a section or key count; the value counts whole.
    const std::string long64(64, 's');
    EXPECT_EQ(TextOf({{(long64 + "X").c_str(), "k", "v"}}), TextOf({{(long64 + "Y").c_str(), "k", "v"}}));
    EXPECT_EQ(TextOf({{"s", (long64 + "X").c_str(), "v"}}), TextOf({{"s", (long64 + "Y").c_str(), "v"}}));
    EXPECT_NE(TextOf({{"s", "k", (long64 + "X").c_str()}}), TextOf({{"s", "k", (long64 + "Y").c_str()}}));
    // The parts are concatenated: a null section adds nothing, like an empty one.
    EXPECT_EQ(TextOf({{nullptr, "k", "v"}}), TextOf({{"", "k", "v"}}));
    EXPECT_EQ(TextOf({{"ab", "c", "v"}}), TextOf({{"a", "bc", "v"}}));
}

TEST(TableHash, CheckStoredText)
{
    uint8_t acc[kTableHashSize];
    InitTableHash(acc);
    AddTableHashEntry(acc, "Credito", "4-4", "00001");
    char text[kTableHashTextSize];
    TableHashToText(acc, text);
    EXPECT_EQ(CheckTableHash(acc, text), 0);

    uint8_t other[kTableHashSize];
    std::memcpy(other, acc, sizeof other);
    AddTableHashEntry(other, "Debito", "5-5", "00002");
    EXPECT_EQ(CheckTableHash(other, text), -2);

    struct Case {
        const char* what;
        const char* stored;
        int result;
    };
    const std::string tooLong(100, 'A');  // 75 bytes once decoded
    const Case cases[] = {
        {"character outside the alphabet", "r5YTdg9yY1+9tEpaCmPDnxKvMPlQpu5clxvhiOicQF!=", -1},
        {"padding inside the text", "r5YT=g9yY1+9tEpaCmPDnxKvMPlQpu5clxvhiOicQFE=", -1},
        {"decodes to more than 64 bytes", tooLong.c_str(), -1},
        {"null", nullptr, -1},
        {"empty", "", -2},
        {"valid base64 of another length", "QUJD", -2},
        {"the hash of another table", "r5YTdg9yY1+9tEpaCmPDnxKvMPlQpu5clxvhiOicQFE=", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckTableHash(acc, c.stored), c.result);
    }
}

}  // namespace
