// Fuzz target: the BER-TLV walker over chip data as terminals and the host send it.
//
// Input layout: byte 0 bit 0 picks hexadecimal text (else bytes); bytes 1-2 the tag sought
// (big-endian; a first byte of 0 means a one-byte tag); the rest is the data, copied into a
// buffer of exactly its size so that any read past it is caught. Checks:
//   - SearchTlv answers 0, -1 or -2; a match lies inside the data, its value ends where the
//     element ends, and the tag at its start is the tag sought;
//   - FindTlv / FindTlvTag (bytes) and FindTlvTagHex (text) agree with SearchTlv;
//   - RemoveTlvTagHex takes out exactly the element SearchTlv found and keeps the rest.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tlv_walker.h"
#include "nv_fuzz_check.h"

namespace {

unsigned Nibble(uint8_t c)
{
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    return 0;
}

// The tag at the match's start, decoded again from the input.
uint32_t TagAt(const uint8_t* p, const uint8_t* end, bool hex)
{
    const size_t u = hex ? 2 : 1;
    auto byteAt = [&](const uint8_t* q) -> unsigned {
        Require(q + u <= end);
        return hex ? (Nibble(q[0]) << 4 | Nibble(q[1])) : q[0];
    };
    unsigned first = byteAt(p);
    if ((first & 0x1F) != 0x1F) return first;
    return first * 256u + byteAt(p + u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < 3) return 0;
    const bool hex = input[0] & 1;
    const uint32_t tag = input[1] ? (uint32_t(input[1]) << 8 | input[2]) : input[2];
    const size_t length = size - 3;
    std::vector<uint8_t> data(input + 3, input + size);
    const uint8_t* base = data.empty() ? nullptr : data.data();

    TlvMatch m = {};
    int rc = SearchTlv(base, length, hex ? 1 : 0, tag, &m);
    Require(rc == 0 || rc == -1 || rc == -2);
    if (length == 0) Require(rc == -1);
    if (rc == 0) {
        const uint8_t* end = base + length;
        Require(m.tag >= base && m.tag < end);
        Require(m.value > m.tag && m.value <= end);
        Require(m.valueLength <= size_t(end - m.value));
        Require(m.tag + m.totalLength == m.value + m.valueLength);
        Require(TagAt(m.tag, end, hex) == tag);
        if (hex) Require(m.valueLength % 2 == 0 && (m.tag - base) % 2 == 0);
    }

    if (!hex) {
        size_t total = 99, valueLength = 99;
        const uint8_t* start = FindTlv(base, length, tag, &total);
        const uint8_t* value = FindTlvTag(base, length, tag, &valueLength);
        if (rc == 0) {
            Require(start == m.tag && total == m.totalLength);
            Require(value == m.value && valueLength == m.valueLength);
        } else {
            Require(!start && total == 0 && !value && valueLength == 0);
        }
        return 0;
    }

    // Text forms: the data up to its first zero byte, terminated.
    std::vector<char> text(data.begin(), data.end());
    text.push_back('\0');
    const size_t textLength = std::strlen(text.data());
    std::vector<char> bounded(text.begin(), text.begin() + textLength + 1);  // exact size
    TlvMatch t = {};
    int trc = SearchTlv(bounded.data(), textLength, 1, tag, &t);
    size_t valueLength = 99;
    const char* value = FindTlvTagHex(bounded.data(), tag, &valueLength);
    if (trc == 0)
        Require(value == reinterpret_cast<const char*>(t.value) && valueLength == t.valueLength);
    else
        Require(!value && valueLength == 0);

    const std::vector<char> before = bounded;
    const size_t offset = trc == 0 ? size_t(reinterpret_cast<const char*>(t.tag) - bounded.data()) : 0;
    int removed = RemoveTlvTagHex(bounded.data(), tag);
    if (textLength == 0) {
        Require(removed == -1);
    } else if (trc != 0) {
        Require(removed == -2 && bounded == before);
    } else {
        Require(removed == 0);
        Require(std::strlen(bounded.data()) == textLength - t.totalLength);
        Require(std::memcmp(bounded.data(), before.data(), offset) == 0);
        Require(std::strcmp(bounded.data() + offset, before.data() + offset + t.totalLength) == 0);
    }
    return 0;
}
