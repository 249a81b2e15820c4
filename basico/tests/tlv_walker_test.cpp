// Tests of the BER-TLV walker: nested templates, bytes and hexadecimal text, the length forms,
// the removal from text, and malformed data that must be refused without reading past it (every
// input sits in a buffer of exactly its size, so the sanitizer build catches an over-read).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tlv_walker.h"

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(uint8_t(v));
    return out;
}

// 6F 0A 84 02 A0 00 A5 04 50 02 41 42
const std::vector<uint8_t> kNested = Bytes({0x6F, 0x0A, 0x84, 0x02, 0xA0, 0x00, 0xA5, 0x04, 0x50, 0x02, 0x41, 0x42});

TEST(TlvWalker, FindsElementInsideNestedTemplates)
{
    TlvMatch m;
    ASSERT_EQ(SearchTlv(kNested.data(), kNested.size(), 0, 0x50, &m), 0);
    EXPECT_EQ(m.tag - kNested.data(), 8);
    EXPECT_EQ(m.value - kNested.data(), 10);
    EXPECT_EQ(m.valueLength, 2u);
    EXPECT_EQ(m.totalLength, 4u);
    EXPECT_EQ(m.value[0], 0x41);
    EXPECT_EQ(m.value[1], 0x42);

    // The templates themselves are found too, with their whole extent.
    ASSERT_EQ(SearchTlv(kNested.data(), kNested.size(), 0, 0xA5, &m), 0);
    EXPECT_EQ(m.tag - kNested.data(), 6);
    EXPECT_EQ(m.totalLength, 6u);
}

TEST(TlvWalker, HexTextGivesTheSameElementInCharacters)
{
    const std::string text = "6F0A8402a000A50450024142";  // either case
    ASSERT_EQ(text.size(), 24u);
    std::vector<uint8_t> exact(text.begin(), text.end());  // no terminator
    TlvMatch m;
    ASSERT_EQ(SearchTlv(exact.data(), exact.size(), 1, 0x50, &m), 0);
    EXPECT_EQ(m.tag - exact.data(), 16);
    EXPECT_EQ(m.valueLength, 4u);
    EXPECT_EQ(m.totalLength, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.value), m.valueLength), "4142");

    size_t valueLength = 0;
    const char* value = FindTlvTagHex(text.c_str(), 0x84, &valueLength);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value, valueLength), "a000");
}

TEST(TlvWalker, TagsCompareAsNumbers)
{
    const auto onlyOther = Bytes({0x9F, 0x03, 0x01, 0x00});
    EXPECT_EQ(SearchTlv(onlyOther.data(), onlyOther.size(), 0, 0x9F02, nullptr), -2);
    // The second byte of a two-byte tag is not a tag of its own.
    const auto twoByte = Bytes({0x9F, 0x02, 0x01, 0x05});
    EXPECT_EQ(SearchTlv(twoByte.data(), twoByte.size(), 0, 0x02, nullptr), -2);
    size_t valueLength = 0;
    const uint8_t* value = FindTlvTag(twoByte.data(), twoByte.size(), 0x9F02, &valueLength);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(valueLength, 1u);
    EXPECT_EQ(*value, 0x05);
}

TEST(TlvWalker, FirstMatchIsDepthFirstInOrder)
{
    // 50 inside the 70 template comes before the 50 behind it; 50 inside a primitive is not seen.
    const auto data = Bytes({0x5A, 0x03, 0x50, 0x01, 0xEE, 0x70, 0x03, 0x50, 0x01, 0xAA, 0x50, 0x01, 0xBB});
    size_t valueLength = 0;
    const uint8_t* value = FindTlvTag(data.data(), data.size(), 0x50, &valueLength);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 0xAA);
    size_t total = 0;
    const uint8_t* start = FindTlv(data.data(), data.size(), 0x70, &total);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start - data.data(), 5);
    EXPECT_EQ(total, 5u);
}

TEST(TlvWalker, LengthForms)
{
    // 0x81 and 0x82 lengths: the walk skips the long values whole and finds what follows.
    std::vector<uint8_t> data = {0xC1, 0x81, 0x80};
    data.insert(data.end(), 0x80, 0x50);  // 128 bytes that would look like tags
    data.insert(data.end(), {0xC2, 0x82, 0x01, 0x00});
    data.insert(data.end(), 0x100, 0x50);
    data.insert(data.end(), {0x50, 0x01, 0x99});
    TlvMatch m;
    ASSERT_EQ(SearchTlv(data.data(), data.size(), 0, 0x50, &m), 0);
    EXPECT_EQ(size_t(m.tag - data.data()), data.size() - 3);
    ASSERT_EQ(SearchTlv(data.data(), data.size(), 0, 0xC2, &m), 0);
    EXPECT_EQ(m.valueLength, 0x100u);
    EXPECT_EQ(m.totalLength, 0x104u);

    // Any other first length byte is length 0 and is not consumed: here it starts tag 83.
    const auto odd = Bytes({0xC1, 0x83, 0x01, 0x07});
    ASSERT_EQ(SearchTlv(odd.data(), odd.size(), 0, 0xC1, &m), 0);
    EXPECT_EQ(m.valueLength, 0u);
    EXPECT_EQ(m.totalLength, 1u);
    ASSERT_EQ(SearchTlv(odd.data(), odd.size(), 0, 0x83, &m), 0);
    EXPECT_EQ(m.value[0], 0x07);
}

TEST(TlvWalker, OversizedElementIsReadIntoNotSkipped)
{
    // 70 claims 5 bytes but only 3 follow: the walk goes on at its value and finds 50.
    const auto data = Bytes({0x70, 0x05, 0x50, 0x01, 0x41});
    size_t valueLength = 0;
    const uint8_t* value = FindTlvTag(data.data(), data.size(), 0x50, &valueLength);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 0x41);
    EXPECT_EQ(FindTlv(data.data(), data.size(), 0x70, nullptr), nullptr);
}

TEST(TlvWalker, NonHexCharactersCountAsZero)
{
    const std::string text = "5Z0141";  // 'Z' is nibble 0: tag 50
    size_t valueLength = 0;
    const char* value = FindTlvTagHex(text.c_str(), 0x50, &valueLength);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value, valueLength), "41");
}

// Malformed data: nothing found, nothing read beyond the buffer.
TEST(TlvWalker, MalformedDataIsRefusedWithinItsBounds)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        int hex;
        uint32_t tag;
    };
    const auto hex = [](const char* t) { return std::vector<uint8_t>(t, t + std::strlen(t)); };
    const Case cases[] = {
        {"lone tag byte", Bytes({0x50}), 0, 0x50},
        {"two-byte tag cut after its first byte", Bytes({0x9F}), 0, 0x9F02},
        {"two-byte tag without a length", Bytes({0x9F, 0x02}), 0, 0x9F02},
        {"0x81 without its length byte", Bytes({0x50, 0x81}), 0, 0x50},
        {"0x82 with one of its two length bytes", Bytes({0x50, 0x82, 0x01}), 0, 0x50},
        {"value longer than the data", Bytes({0x50, 0x7F, 0x00}), 0, 0x5A},
        {"template longer than the data", Bytes({0x6F, 0x82, 0xFF, 0xFF, 0x50}), 0, 0x5A},
        {"hex: odd character count", hex("500"), 1, 0x50},
        {"hex: length cut to one character", hex("508"), 1, 0x50},
        {"hex: 0x82 cut", hex("5082010"), 1, 0x50},
        {"hex: tag only", hex("9F"), 1, 0x9F02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> exact = c.data;  // heap buffer of exactly the data's size
        TlvMatch m;
        EXPECT_EQ(SearchTlv(exact.data(), exact.size(), c.hex, c.tag, &m), -2);
    }
    const uint8_t one = 0x50;
    EXPECT_EQ(SearchTlv(nullptr, 10, 0, 0x50, nullptr), -1);
    EXPECT_EQ(SearchTlv(&one, 0, 0, 0x50, nullptr), -1);
    size_t n = 77;
    EXPECT_EQ(FindTlv(nullptr, 0, 0x50, &n), nullptr);
    EXPECT_EQ(n, 0u);
    n = 77;
    EXPECT_EQ(FindTlvTag(&one, 1, 0x50, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(FindTlvTagHex(nullptr, 0x50, &n), nullptr);
}

TEST(TlvWalker, DeepNestingNeitherOverflowsNorLoops)
{
    // 5000 nested 6F templates of length 0x82 form, each holding the next, with 50 at the bottom.
    const int levels = 5000;
    std::vector<uint8_t> data;
    for (int i = 0; i < levels; ++i) {
        size_t inner = size_t(levels - i - 1) * 4 + 3;
        data.insert(data.end(), {0x6F, 0x82, uint8_t(inner >> 8), uint8_t(inner & 0xFF)});
    }
    data.insert(data.end(), {0x50, 0x01, 0x41});
    EXPECT_EQ(SearchTlv(data.data(), data.size(), 0, 0x50, nullptr), -2);  // too deep to walk into
    EXPECT_EQ(SearchTlv(data.data(), data.size(), 0, 0x5A, nullptr), -2);

    // Within the walked depth the element is found.
    std::vector<uint8_t> shallow;
    const int few = 8;
    for (int i = 0; i < few; ++i) shallow.insert(shallow.end(), {0x77, uint8_t((few - i - 1) * 2 + 3)});
    shallow.insert(shallow.end(), {0x50, 0x01, 0x41});
    size_t valueLength = 0;
    const uint8_t* value = FindTlvTag(shallow.data(), shallow.size(), 0x50, &valueLength);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 0x41);
}

TEST(TlvWalker, RemoveTagFromHexText)
{
    struct Case {
        const char* what;
        const char* text;
        uint32_t tag;
        int result;
        const char* after;
    };
    const Case cases[] = {
        {"first element", "8402A0009A03250101", 0x84, 0, "9A03250101"},
        {"last element", "8402A0009A03250101", 0x9A, 0, "8402A000"},
        {"two-byte tag in the middle", "50014E5F340101820200FF", 0x5F34, 0, "50014E820200FF"},
        {"inside a template, whose length stays", "6F0650014E840100", 0x50, 0, "6F06840100"},
        {"absent", "8402A0009A03250101", 0x9F02, -2, "8402A0009A03250101"},
        {"empty text", "", 0x84, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
        EXPECT_EQ(RemoveTlvTagHex(text.data(), c.tag), c.result);
        EXPECT_STREQ(text.data(), c.after);
    }
    EXPECT_EQ(RemoveTlvTagHex(nullptr, 0x84), -1);
}

}  // namespace
