// chip_records.cpp - chip service records and chip helpers (see chip_records.h).
#include "chip_records.h"

#include <cstdio>
#include <cstring>

#include "context.h"
#include "utilities.h"
#include "interpdv.h"
#include "tlv_walker.h"

namespace {

// Builds the "R21" and "R11" reply items as plain ASCII behind a seven-byte header, and offers the
// AID lookup, chip test and tag removal that go with them. Both builders leave seven bytes free,
// append the body field by field through a moving pointer, and write the header at the end. The
// BIN group picks one of two tag lists for each item. Nothing here checks the output size, so the
// caller must supply enough room.
const char kR21Group001[] = "9F1A959C829F109F269F279F369F37845F20509B5F348E9F0E9F0D9FDF9F359F459F4C5A";
const char kR21Other[] =
    "9F269F279F109F379F36959A9C9F025F2A829F1A9F345F249F159F335F28845F20509B5F348E9F0E9F0D9FDF9F359F459F4C5A";
// Unlike the R21 lists, these carry their own three-digit length: "032" precedes 32 characters,
// "062" precedes 62. No assertion guards it, so change the prefix together with the tags.
const char kR11Group001[] = "0329F1A959C829F109F269F279F369F3784";
const char kR11Other[] = "0629F269F279F109F379F36959A9C9F025F2A829F1A9F345F249F159F335F2884";
static_assert(sizeof kR21Group001 - 1 == kR21TagsGroup001);
static_assert(sizeof kR21Other - 1 == kR21TagsOther);

// These twelve tags are exactly the 40-character tail by which each R21 list exceeds its R11
// counterpart (72 - 32 and 102 - 62).
const uint32_t kKeptTags[] = {0x50, 0x9B, 0x5F20, 0x5F34, 0x8E, 0x9F0E, 0x9F0D, 0x9FDF, 0x9F35, 0x9F45, 0x9F4C, 0x5A};

bool Group001(const char* binGroup)
{
    return binGroup && std::strncmp(binGroup, "001", 3) == 0;
}

uint8_t* Put(uint8_t* at, const char* text, size_t length)
{
    std::memcpy(at, text, length);
    return at + length;
}

uint8_t* Put(uint8_t* at, const char* text)
{
    return Put(at, text, std::strlen(text));
}

// The length is little-endian and leaves out the first four bytes: an item of 177 bytes stores
// 173, as AD 00.
void ItemHeader(uint8_t* out, size_t lengthField, const char* code)
{
    out[0] = 1;
    out[1] = 'X';
    out[2] = uint8_t(lengthField & 0xFF);
    out[3] = uint8_t(lengthField >> 8);
    std::memcpy(out + 4, code, 3);
}

}  // namespace

const char* FindAidRecord(const CompanyTableEntry* company, const char* aid, int aidLength)
{
    if (debug_switch()) DebugPrint("Procurando AID:[%02d %s]", aidLength, aid ? aid : "");
    if (!company || !aid || !company->tables.aids) return nullptr;
    const size_t available = std::strlen(aid);
    for (uint16_t i = 0; i < company->tables.aid_count; ++i) {
        const char* record = company->tables.aids + size_t(i) * kAidRecordSize;
        if (record[8] < '0' || record[8] > '9' || record[9] < '0' || record[9] > '9') continue;
        // The two digits count bytes while the AID is hexadecimal text, so "07" means 14
        // characters. A longer aid still matches on its prefix, and the first such record wins.
        const size_t chars = size_t((record[8] - '0') * 10 + (record[9] - '0')) * 2;
        // The AID's text lies inside the record and inside the text given.
        if (chars > kAidRecordSize - 10 || chars > available) continue;
        if (std::memcmp(record + 10, aid, chars) != 0) continue;
        if (debug_switch()) DebugPrint("Achei ---> AID:[%02d %.32s]", aidLength, record + 10);
        return record;
    }
    return nullptr;
}

size_t BuildChipParamsR21(uint8_t* out, const char* binGroup, const CompanyTableEntry* company, const char* aid,
                          const uint8_t* replyStart)
{
    const char* tags = Group001(binGroup) ? kR21Group001 : kR21Other;
    const size_t tagLength = std::strlen(tags);
    const int32_t mk = company ? company->mkUsed : 0;
    const char* record = FindAidRecord(company, aid, aid ? int(std::strlen(aid) / 2) : 0);

    uint8_t* p = out + 7;
    p = Put(p, "000");
    p = Put(p, mk == 2 ? "0010" : "0011");
    p = Put(p, mk == 3 ? "10" : mk == 2 ? "03" : "14");
    char key[32];
    std::memset(key, ' ', sizeof key);
    // Blanks fill a short key to 32 characters, and strnlen bounds the read when the key has no
    // terminator.
    if (company) std::memcpy(key, company->signOnKey, strnlen(company->signOnKey, sizeof key));
    // Marked at p before Put advances it, while p still points at the key's first character.
    if (replyStart) MarkPdvReplyField(replyStart, p, uint16_t(sizeof key));
    p = Put(p, key, sizeof key);
    p = Put(p, "1");
    p = Put(p, record ? record + kAidFloorLimitOffset : "00000000", 8);
    p = Put(p, "000000000000");  // "00", "00000000", "00"
    p = Put(p, "000");
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03u", unsigned(tagLength));
    p = Put(p, digits);
    p = Put(p, tags, tagLength);
    // The item ends with its tag list: the length field counts the record code and the body up
    // to there (tag list + 71), as the terminals read it.
    ItemHeader(out, tagLength + kR21ItemOverhead - 4, "R21");
    return size_t(p - out);
}

size_t BuildChipTagsR11(uint8_t* out, const char* field55, size_t field55Length, const char* responseCode,
                        char resultValue, const char* binGroup)
{
    if (!field55) field55Length = 0;
    if (field55Length > 999) field55Length = 999;
    uint8_t* p = out + 7;
    *p++ = uint8_t(resultValue);
    *p++ = field55Length ? '0' : '1';
    // Exactly two characters are copied, so a non-null responseCode must hold at least two.
    p = Put(p, responseCode ? responseCode : "00", 2);
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03u", unsigned(field55Length));
    p = Put(p, digits);
    if (field55Length) p = Put(p, field55, field55Length);
    p = Put(p, "000");
    p = Put(p, Group001(binGroup) ? kR11Group001 : kR11Other);
    const size_t total = size_t(p - out);
    ItemHeader(out, total - 4, "R11");
    return total;
}

int CardHasChip(const char* track)
{
    if (!track) return 0;
    if (*track == ';') ++track;
    const char* equal = std::strchr(track, '=');
    // For "=2512201" the expiry is 2512 and equal[5] is '2', giving 1.
    if (!equal) return 0;
    // The expiry (4) lies between '=' and the service code: every character up to the code's
    // first must be there.
    for (int i = 1; i <= 5; ++i)
        if (!equal[i]) return 0;
    return equal[5] == '2' || equal[5] == '6' ? 1 : 0;
}

void RemoveKeptChipTags(char* chipData)
{
    if (!chipData) return;
    for (uint32_t tag : kKeptTags) {
        // Repeats per tag until the call no longer returns 0, so duplicates go too.
        while (RemoveTlvTagHex(chipData, tag) == 0) {
        }
    }
}
