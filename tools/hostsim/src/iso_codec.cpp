// iso_codec.cpp - the host simulator's ISO 8583 codec: the field tables of layout L0503 and of
// the bank layout (runs of equal definitions), splitting a message into its fields and building
// one from them.
#include <cstdio>
#include <cstring>

#include "host_sim.h"

namespace hostsim {

namespace {

// Short aliases keep a table row narrow enough to read several on a line; the unnamed namespace
// confines them to this source.
constexpr FieldKind F = FieldKind::Fixed;
constexpr FieldKind LL = FieldKind::LLVar;
constexpr FieldKind LLL = FieldKind::LLLVar;
constexpr DataType B = DataType::Binary;
constexpr DataType N = DataType::Numeric;
constexpr DataType AN = DataType::AlphaNumeric;
constexpr DataType ANS = DataType::AnyPrintable;
constexpr DataType Z = DataType::Track;

// Both ends of the range are inclusive. The size counts bits in a fixed Binary run, so 64 means 16
// hexadecimal characters on the wire; in the other runs it counts characters, variable Binary
// included, so bit 61 of the bank layout holds up to 32 of them.
struct Run {
    int from, to;
    FieldKind kind;
    DataType type;
    int max;
};

// Consecutive bits with equal definitions are one run.
constexpr Run kRuns[] = {
    {1, 1, F, B, 64},        {2, 2, LL, AN, 24},      {3, 3, F, N, 6},         {4, 6, F, N, 12},
    {7, 7, F, N, 10},        {8, 10, F, N, 8},        {11, 11, F, N, 6},       {12, 12, F, N, 6},
    {13, 14, F, N, 4},       {15, 17, F, N, 4},       {18, 18, F, N, 4},       {19, 24, F, N, 3},
    {25, 26, F, N, 2},       {27, 27, F, N, 1},       {28, 31, F, AN, 9},      {32, 33, LL, N, 11},
    {34, 34, LL, ANS, 28},   {35, 35, LL, Z, 37},     {36, 36, LLL, Z, 104},   {37, 37, F, AN, 12},
    {38, 38, F, AN, 6},      {39, 39, F, AN, 2},      {40, 40, F, AN, 3},      {41, 41, F, ANS, 8},
    {42, 42, F, ANS, 15},    {43, 43, F, ANS, 40},    {44, 44, LL, ANS, 25},   {45, 45, LL, ANS, 84},
    {46, 48, LLL, ANS, 999}, {49, 51, F, N, 3},       {52, 52, F, B, 64},      {53, 53, F, N, 16},
    {54, 54, LL, ANS, 120},  {55, 60, LLL, ANS, 999}, {61, 61, LLL, AN, 999},  {62, 63, LLL, ANS, 999},
    {64, 64, F, B, 64},      {65, 65, F, B, 1},       {66, 66, F, N, 1},       {67, 67, F, N, 2},
    {68, 70, F, N, 3},       {71, 72, F, N, 4},       {73, 73, F, N, 6},       {74, 81, F, N, 10},
    {82, 85, F, N, 12},      {86, 89, F, N, 16},      {90, 90, F, N, 42},      {91, 91, F, AN, 1},
    {92, 92, F, AN, 2},      {93, 93, F, AN, 5},      {94, 94, F, AN, 7},      {95, 95, F, AN, 42},
    {96, 96, F, B, 64},      {97, 97, F, AN, 17},     {98, 98, F, ANS, 25},    {99, 100, LL, N, 11},
    {101, 101, LL, ANS, 17}, {102, 103, LL, ANS, 28}, {104, 104, LLL, ANS, 100}, {105, 127, LLL, ANS, 999},
    {128, 128, F, B, 64},
};

// The bank layout: bits 5 and 6 undefined; the date and time kinds travel as fixed fields.
constexpr Run kBankRuns[] = {
    {1, 1, F, B, 64}, {2, 2, LL, N, 19}, {3, 3, F, N, 6}, {4, 4, F, N, 12}, {7, 7, F, N, 10}, {8, 10, F, N, 8},
    {11, 12, F, N, 6}, {13, 18, F, N, 4}, {19, 24, F, N, 3}, {25, 26, F, N, 2}, {27, 27, F, N, 1},
    {28, 31, F, AN, 9}, {32, 33, LL, N, 11}, {34, 34, LL, ANS, 28}, {35, 35, LL, Z, 37}, {36, 36, LLL, Z, 104},
    {37, 37, F, AN, 12}, {38, 38, F, AN, 6}, {39, 39, F, AN, 2}, {40, 40, F, AN, 3}, {41, 41, F, ANS, 8},
    {42, 42, F, ANS, 15}, {43, 43, F, ANS, 40}, {44, 44, LL, ANS, 25}, {45, 45, LL, ANS, 76},
    {46, 47, LLL, ANS, 999}, {48, 48, LLL, ANS, 17}, {49, 51, F, N, 3}, {52, 52, F, B, 64},
    {53, 53, F, AN, 16}, {54, 54, LL, ANS, 120}, {55, 59, LLL, ANS, 999}, {60, 60, LLL, N, 999},
    {61, 61, LLL, B, 32}, {62, 63, LLL, ANS, 999}, {64, 64, F, B, 64}, {65, 65, F, B, 1}, {66, 66, F, N, 1},
    {67, 67, F, N, 2}, {68, 70, F, N, 3}, {71, 72, F, N, 4}, {73, 73, F, N, 6}, {74, 81, F, N, 10},
    {82, 85, F, N, 12}, {86, 89, F, N, 16}, {90, 90, F, N, 42}, {91, 91, F, AN, 1}, {92, 92, F, AN, 2},
    {93, 93, F, AN, 5}, {94, 94, F, AN, 7}, {95, 95, F, AN, 42}, {96, 96, F, B, 64}, {97, 97, F, AN, 17},
    {98, 98, F, ANS, 25}, {99, 100, LL, N, 11}, {101, 101, LL, ANS, 17}, {102, 103, LL, ANS, 28},
    {104, 104, LLL, ANS, 100}, {105, 123, LLL, ANS, 999}, {124, 124, LLL, ANS, 16}, {125, 125, LLL, ANS, 9},
    {126, 126, LLL, N, 9}, {127, 127, LLL, N, 11}, {128, 128, F, B, 64},
};

bool IsDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// Takes both letter cases and gives -1 for anything else, so a caller must test the sign before it
// shifts or stores the result.
int HexValue(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The characters a value of the data type may hold (the module's formatter accepts the same).
bool Accepts(DataType type, uint8_t c)
{
    // Plain ASCII letters; an accented byte does not count and is refused in alphabetic and
    // alphanumeric fields.
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    switch (type) {
    // Binary values are held as hexadecimal text throughout, never as raw bytes, so the check is
    // on the characters.
    case DataType::Binary: return HexValue(c) >= 0;
    case DataType::Numeric: return IsDigit(c) || c == '+' || c == '-';
    case DataType::Alpha: return letter || c == ' ';
    case DataType::AlphaNumeric: return letter || IsDigit(c) || c == ' ' || c == '+' || c == '-';
    case DataType::AnyPrintable:
    // Neither type restricts the bytes: control characters and values above 0x7F pass as well as
    // printable ones.
    case DataType::Track: return true;
    }
    return false;
}

// A null reason pointer is allowed, so a caller that needs just the verdict can leave it out.
std::string Fail(std::string* why, const std::string& text)
{
    if (why) *why = text;
    return text;
}

}  // namespace

// Walks the runs of the chosen layout and expands the first one that holds the bit. When none
// does, the default definition comes back, and ParseIso and BuildIso read its bit 0 as undefined;
// bit 5 gives that in the bank layout but not in L0503.
FieldDef FieldDefinition(int bit, Layout layout)
{
    FieldDef def;
    const bool bank = layout == Layout::Bank;
    const Run* begin = bank ? kBankRuns : kRuns;
    const Run* end = bank ? kBankRuns + sizeof kBankRuns / sizeof kBankRuns[0] : kRuns + sizeof kRuns / sizeof kRuns[0];
    for (const Run* p = begin; p != end; ++p) {
        const Run& r = *p;
        if (bit >= r.from && bit <= r.to) {
            def.bit = bit;
            def.kind = r.kind;
            def.type = r.type;
            def.max = r.max;
            break;
        }
    }
    return def;
}

// Binary sizes are in bits and two characters carry eight of them: 64 / 8 * 2 = 16. The division
// comes first, so the 1-bit field 65 takes 0 characters, and a message with that bit set has
// nothing in the body for it.
size_t FixedWireLength(const FieldDef& def)
{
    return def.type == DataType::Binary ? size_t(def.max / 8 * 2) : size_t(def.max);
}

// Reads strictly from left to right: header, MTI, bitmap, then the fields in bit order. The result
// is reset first and filled on the way, so after a failure it may hold the fields read up to that
// point; the reason is written on failure alone.
bool ParseIso(const uint8_t* data, size_t length, IsoMessage* out, std::string* why, Layout layout)
{
    *out = IsoMessage();
    // A null buffer counts as empty whatever length came with it, and ends in the too-short
    // refusal below.
    if (!data) length = 0;
    size_t pos = 0;
    // The bank layout has no header.
    if (layout == Layout::L0503 && length >= 3 && !(IsDigit(data[0]) && IsDigit(data[1]) && IsDigit(data[2]))) {
        // Three bytes that are not all digits are taken for the header. Bytes 00 00 50 are one,
        // while "0200" starts with three digits and is read as the MTI at once; a header made of
        // three digits could not be told from an MTI.
        out->header.assign(reinterpret_cast<const char*>(data), 3);
        pos = 3;
    }
    // This single check covers the 4 characters of the MTI and the 16 of the first bitmap half,
    // which are then read without further tests.
    if (length < pos + 4 + 16) {
        Fail(why, "message of " + std::to_string(length) + " bytes is shorter than an MTI and a bitmap");
        return false;
    }
    for (size_t i = 0; i < 4; ++i) {
        if (!IsDigit(data[pos + i])) {
            Fail(why, "MTI is not 4 digits");
            return false;
        }
    }
    out->mti.assign(reinterpret_cast<const char*>(data + pos), 4);
    pos += 4;
    uint8_t bitmap[16] = {};
    size_t bitmapBytes = 8;
    // 16 hexadecimal characters into 8 bytes of the bitmap.
    auto readHalf = [&](size_t half) {
        for (size_t i = 0; i < 16; ++i) {
            const int v = HexValue(data[pos + i]);
            if (v < 0) return false;
            // An even position supplies the high four bits and the odd one after it the low four:
            // "B2" gives 0xB0, then 0xB2. The OR relies on the bitmap starting as zeros.
            bitmap[half * 8 + i / 2] = uint8_t(bitmap[half * 8 + i / 2] | (i % 2 ? v : v << 4));
        }
        pos += 16;
        return true;
    };
    if (!readHalf(0)) {
        Fail(why, "bitmap is not hexadecimal");
        return false;
    }
    if (bitmap[0] & 0x80) {  // bit 1: a secondary bitmap follows
        // The position has not passed the length here, so the unsigned subtraction cannot wrap;
        // the checks before each later advance keep it so.
        if (length - pos < 16) {
            Fail(why, "secondary bitmap cut short");
            return false;
        }
        if (!readHalf(1)) {
            Fail(why, "bitmap is not hexadecimal");
            return false;
        }
        bitmapBytes = 16;
    }
    // Bit 1 only announces the second half and has no value of its own, so the fields start at 2
    // and end at 64 or 128.
    for (int bit = 2; bit <= int(bitmapBytes * 8); ++bit) {
        // Bit 1 is the top bit of byte 0. Bit 11 gives byte 10 / 8 = 1 and mask 0x80 >> 2 = 0x20.
        if (!(bitmap[(bit - 1) / 8] & (0x80 >> ((bit - 1) % 8)))) continue;
        const FieldDef def = FieldDefinition(bit, layout);
        if (def.bit == 0) {
            Fail(why, "bit " + std::to_string(bit) + " has no definition");
            return false;
        }
        size_t n;
        if (def.kind == FieldKind::Fixed) {
            n = FixedWireLength(def);
        } else {
            const size_t digits = def.kind == FieldKind::LLVar ? 2 : 3;
            if (length - pos < digits) {
                Fail(why, "bit " + std::to_string(bit) + ": length prefix cut short");
                return false;
            }
            n = 0;
            for (size_t i = 0; i < digits; ++i) {
                if (!IsDigit(data[pos + i])) {
                    Fail(why, "bit " + std::to_string(bit) + ": length prefix is not decimal");
                    return false;
                }
                n = n * 10 + size_t(data[pos + i] - '0');
            }
            // The declared length is held against the table before the remaining bytes are looked
            // at, so an oversized prefix is reported as such even in a truncated message.
            if (n > size_t(def.max)) {
                Fail(why, "bit " + std::to_string(bit) + ": length " + std::to_string(n) + " over " +
                              std::to_string(def.max));
                return false;
            }
            pos += digits;
        }
        if (length - pos < n) {
            Fail(why, "bit " + std::to_string(bit) + ": field runs past the end");
            return false;
        }
        out->fields[bit].assign(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
    }
    // Leftover bytes mean that bitmap and body disagree, so the message is refused although its
    // fields were all read.
    if (pos != length) {
        Fail(why, std::to_string(length - pos) + " bytes after the last field");
        return false;
    }
    return true;
}

// The body is appended in the order in which the fields are iterated, which has to be ascending by
// bit because ParseIso reads it that way. A failure leaves the output empty. The header is written
// as given in both layouts, so a bank message needs it empty.
bool BuildIso(const IsoMessage& m, std::string* out, std::string* why, Layout layout)
{
    out->clear();
    if (m.mti.size() != 4 || !IsDigit(uint8_t(m.mti[0])) || !IsDigit(uint8_t(m.mti[1])) ||
        !IsDigit(uint8_t(m.mti[2])) || !IsDigit(uint8_t(m.mti[3]))) {
        Fail(why, "MTI is not 4 digits");
        return false;
    }
    // Bit 1 is set from the start and all 16 bytes are written, so even a message without fields
    // above 64 carries the second half.
    uint8_t bitmap[16] = {0x80};
    std::string body;
    for (const auto& [bit, value] : m.fields) {
        // Bit 1 is refused too, since the bitmap is derived from the fields and cannot be supplied
        // as one.
        if (bit < 2 || bit > 128) {
            Fail(why, "bit " + std::to_string(bit) + " does not exist");
            return false;
        }
        const FieldDef def = FieldDefinition(bit, layout);
        if (def.bit == 0) {
            Fail(why, "bit " + std::to_string(bit) + " has no definition");
            return false;
        }
        for (char c : value) {
            if (!Accepts(def.type, uint8_t(c))) {
                Fail(why, "bit " + std::to_string(bit) + ": character outside its data type");
                return false;
            }
        }
        if (def.kind == FieldKind::Fixed) {
            const size_t n = FixedWireLength(def);
            if (value.size() > n) {
                Fail(why, "bit " + std::to_string(bit) + ": longer than " + std::to_string(n));
                return false;
            }
            const size_t fill = n - value.size();
            // Numbers and binary values are filled with zeros on the left, text with blanks on the
            // right: "123" in bit 11 becomes "000123" and "AB" in bit 41 becomes "AB" and six
            // blanks. Parsing does not strip the fill.
            if (def.type == DataType::Numeric || def.type == DataType::Binary) body.append(fill, '0').append(value);
            else body.append(value).append(fill, def.type == DataType::Track ? '0' : ' ');
        } else {
            if (value.size() > size_t(def.max)) {
                Fail(why, "bit " + std::to_string(bit) + ": longer than " + std::to_string(def.max));
                return false;
            }
            char prefix[8];
            // The prefix counts the characters of the value, without padding: "HELLO" in bit 48
            // goes out as "005HELLO", and an empty value as its prefix alone.
            std::snprintf(prefix, sizeof prefix, def.kind == FieldKind::LLVar ? "%02zu" : "%03zu", value.size());
            body.append(prefix).append(value);
        }
        bitmap[(bit - 1) / 8] = uint8_t(bitmap[(bit - 1) / 8] | (0x80 >> ((bit - 1) % 8)));
    }
    *out = m.header + m.mti;
    static const char kHex[] = "0123456789ABCDEF";
    for (uint8_t b : bitmap) {
        out->push_back(kHex[b >> 4]);
        out->push_back(kHex[b & 15]);
    }
    out->append(body);
    return true;
}

// Adds 10 to the MTI as a number and restores the leading zeros: "0200" becomes 210, then "0210".
// Anything but four digits, or a sum over 9999 such as from "9990", gives an empty string.
std::string AnswerMti(const std::string& requestMti)
{
    if (requestMti.size() != 4) return std::string();
    int v = 0;
    for (char c : requestMti) {
        if (!IsDigit(uint8_t(c))) return std::string();
        v = v * 10 + (c - '0');
    }
    if (v + 10 > 9999) return std::string();
    char text[16];
    std::snprintf(text, sizeof text, "%04d", v + 10);
    return text;
}

std::string BitList(const IsoMessage& m)
{
    std::string out;
    for (const auto& field : m.fields) {
        if (!out.empty()) out += ",";
        out += std::to_string(field.first);
    }
    return out;
}

// Quotes and backslashes are escaped along with unprintable bytes, so the result stays on one line
// and can be read back without ambiguity; a line feed becomes \x0A.
std::string Quote(const std::string& bytes)
{
    std::string out = "\"";
    // The unsigned type matters for bytes above 0x7F: sign extension would turn them into large
    // values with more than two hexadecimal digits.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(char(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}

}  // namespace hostsim
