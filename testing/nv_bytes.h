// nv_bytes.h - byte strings in tests: their hexadecimal text, and an assertion that compares two
// byte strings and, when they differ, prints both sides in hexadecimal with the first offset that
// differs.
//   EXPECT_BYTES_EQ(actual, expected);   // std::vector<uint8_t>, std::string, std::array, ...
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nvtest {

// Lower-case hexadecimal (upper case when asked), two digits a byte, nothing between them.
inline std::string HexOf(const void* data, size_t length, bool upper = false)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

template <typename Bytes>
    requires requires(const Bytes& b) { b.data(); b.size(); }
std::string HexOf(const Bytes& bytes, bool upper = false)
{
    return HexOf(bytes.data(), bytes.size() * sizeof(bytes[0]), upper);
}

template <typename A, typename B>
::testing::AssertionResult BytesEqual(const char* actualText, const char* expectedText, const A& actual,
                                      const B& expected)
{
    const size_t na = actual.size() * sizeof(actual[0]);
    const size_t nb = expected.size() * sizeof(expected[0]);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(actual.data());
    const uint8_t* b = reinterpret_cast<const uint8_t*>(expected.data());
    size_t at = 0;
    while (at < na && at < nb && a[at] == b[at]) ++at;
    if (at == na && at == nb) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actualText << " and " << expectedText << " differ at byte " << at << " (" << na << " and " << nb
           << " bytes)\n  " << actualText << ": " << HexOf(a, na) << "\n  " << expectedText << ": " << HexOf(b, nb);
}

}  // namespace nvtest

#define EXPECT_BYTES_EQ(actual, expected) EXPECT_PRED_FORMAT2(::nvtest::BytesEqual, actual, expected)
#define ASSERT_BYTES_EQ(actual, expected) ASSERT_PRED_FORMAT2(::nvtest::BytesEqual, actual, expected)
