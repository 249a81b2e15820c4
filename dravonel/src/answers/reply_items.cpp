// reply_items.cpp - the service items of the final handlers (see reply_items.h).
#include "reply_items.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context.h"
#include "transaction_log.h"

namespace {

uint8_t* Main() { return Bank().answerLog.main; }
uint8_t* Comp() { return Bank().answerLog.complement; }
// The length covers only the variable part, so the header size is added to reach the write
// position. Items chain through it: each append must be given the length the previous one
// returned, or it overwrites that item.
uint8_t* End(uint16_t length) { return Bank().reply + kReqHeaderSize + length; }

// Bits count from 1 and the arrays from 0, so field 39 is entry 38. A null pointer marks a field
// the answer did not carry.
const uint8_t* Field(int bit) { return Bank().answer.fieldPtr[bit - 1]; }
uint16_t FieldLength(int bit) { return Bank().answer.fieldLen[bit - 1]; }

// For these codes the response block carries the original transaction's NSU, date and time instead
// of zeros.
bool IsCancellation(uint8_t code) { return code == 35 || code == 54 || code == 55 || code == 58; }

// The field's characters into out, at most n (absent: nothing written).
void PutField(uint8_t* out, int bit, size_t n)
{
    if (!Field(bit)) return;
    std::memcpy(out, Field(bit), FieldLength(bit) < n ? FieldLength(bit) : n);
}

bool Settled()
{
    // The fifth byte ends the string for atoi. "0315" gives 315 and counts as settled; "0000" does
    // not.
    char date[5] = {};
    std::memcpy(date, Main() + kLogSettlementDate, 4);
    return std::atoi(date) != 0;
}

bool WantsItemU()
{
    // Code 34 qualifies whatever the date, code 35 only once settled. TrailingItemsSize asks the
    // same question, so the size and the item agree.
    const CompanyTableEntry* company = Bank().currentCompany;
    const uint8_t code = Main()[kLogTrnCode];
    return company && company->sendServiceU && (code == 34 || (code == 35 && Settled()));
}

bool WantsItemQ011()
{
    const CompanyTableEntry* company = Bank().currentCompany;
    return company && company->sendJulianDate;
}

}  // namespace

void BuildResponseBlock(uint8_t out[85])
{
    const HostAnswerState& a = Bank().answer;
    const uint8_t* m = Main();
    // Absent fields 39, 13, 12 or 127 leave their positions as zero bytes, not blanks or '0'
    // characters.
    std::memset(out, 0, 85);
    if (Field(39)) {
        PutField(out, 39, 2);
        // For code 112 an approval "00" gives way to a secondary code other than "00". The length
        // test keeps a one-character "0" from passing as "00".
        if (m[kLogTrnCode] == 112 && std::memcmp(Field(39), "00", FieldLength(39) < 2 ? FieldLength(39) : 2) == 0 &&
            FieldLength(39) >= 2 && std::strcmp(a.secondaryCode, "00") != 0)
            std::memcpy(out, a.secondaryCode, 2);
    }
    PutField(out + 2, 13, 4);
    PutField(out + 6, 12, 6);
    if (const uint8_t* ref = Field(127)) {
        const size_t n = FieldLength(127);
        // Right-justified in nine positions: "12345" becomes "000012345", while "123456789012"
        // keeps its last nine, "456789012".
        std::memset(out + 12, '0', 9);
        if (n >= 9) std::memcpy(out + 12, ref + n - 9, 9);
        else std::memcpy(out + 12 + 9 - n, ref, n);
    }
    std::memcpy(out + 21, a.establishment, std::strlen(a.establishment) < 15 ? std::strlen(a.establishment) : 15);
    if (m[kLogAuthorisation]) std::memcpy(out + 36, m + kLogAuthorisation + 3, 6);
    else std::memcpy(out + 36, "000000", 6);
    if (IsCancellation(m[kLogTrnCode])) {
        std::memcpy(out + 42, m + kLogOriginalNsu, 9);
        // The two halves of the stored date are swapped: "0315" goes out as "1503".
        std::memcpy(out + 51, m + kLogOriginalDate + 2, 2);
        std::memcpy(out + 53, m + kLogOriginalDate, 2);
        std::memcpy(out + 55, m + kLogOriginalTime, 6);
    } else {
        // The joined literals make 19 zeros, filling bytes 42-60, the same span the cancellation
        // branch writes.
        std::memcpy(out + 42, "000000000" "0000" "000000", 19);
    }
    std::memset(out + 61, ' ', 16);
    const char* product = reinterpret_cast<const char*>(Comp() + kCompProductName);
    std::memcpy(out + 61, product, strnlen(product, 16));
    std::memcpy(out + 77, m + kLogNsu, 6);
    char id[3];
    // The remainder keeps the id to two digits plus the terminator: 7 and 107 both give "07".
    std::snprintf(id, sizeof id, "%02i", int(kBankModuleId % 100));
    std::memcpy(out + 83, id, 2);
}

uint16_t AppendReplyItemU(uint16_t length)
{
    if (!WantsItemU()) return length;
    uint8_t* out = End(length);
    // An item's first byte counts what follows it, not itself: 7 here, for an item of 8 bytes.
    out[0] = 7;
    out[1] = 'U';
    out[2] = uint8_t(kBankModuleId);
    out[3] = 0;
    std::memcpy(out + 4, Main() + kLogSettlementDate, 4);
    return uint16_t(length + kReplyItemUSize);
}

uint16_t AppendReplyItemH(uint16_t length)
{
    uint8_t* out = End(length);
    out[0] = 86;
    out[1] = 'H';
    BuildResponseBlock(out + 2);
    return uint16_t(length + kReplyItemHSize);
}

uint16_t AppendReplyItemK(uint16_t length)
{
    uint8_t* out = End(length);
    out[0] = 32;
    out[1] = 'K';
    uint8_t* data = out + 2;
    // 19 for field 2, 5 for the date, one blank and 6 for the NSU make 31; whatever is not filled
    // stays blank.
    std::memset(data, ' ', 31);
    if (Field(2) && FieldLength(2) >= 19) std::memcpy(data, Field(2), 19);
    if (Field(7) && FieldLength(7) >= 4) {
        // Field 7 starts with month and day, so "0315" is written as "15/03".
        const uint8_t* f7 = Field(7);
        data[19] = f7[2];
        data[20] = f7[3];
        data[21] = '/';
        data[22] = f7[0];
        data[23] = f7[1];
    }
    std::memcpy(data + 25, Main() + kLogHostNsu + 3, 6);
    return uint16_t(length + kReplyItemKSize);
}

uint16_t AppendReplyItemZ(uint16_t length)
{
    uint8_t* out = End(length);
    out[0] = 13;
    out[1] = 'Z';
    std::memcpy(out + 2, Bank().answer.logDate, 4);
    std::memcpy(out + 6, Main() + kLogNsu, 6);
    char id[3];
    std::snprintf(id, sizeof id, "%02i", int(kBankModuleId % 100));
    std::memcpy(out + 12, id, 2);
    return uint16_t(length + kReplyItemZSize);
}

uint16_t AppendReplyItemQ011(uint16_t length)
{
    if (!WantsItemQ011()) return length;
    uint8_t* out = End(length);
    out[0] = 15;
    out[1] = 'Q';
    std::memcpy(out + 2, "011", 3);
    std::memcpy(out + 5, Comp() + kCompHostReference, 11);
    return uint16_t(length + kReplyItemQ011Size);
}

size_t CvmInfoText(char* out)
{
    const HostAnswerState& a = Bank().answer;
    size_t n = 0;
    // snprintf returns the length it wanted to write, so n can pass room when text is cut. Each
    // later append therefore tests n first, and the return value is held to room - 1.
    const size_t room = kCvmInfoTextMax + 1;
    out[0] = '\0';
    if (a.chipRecordCode[0]) n += size_t(std::snprintf(out + n, room - n, "4080:%.4s;", a.chipRecordCode));
    if (n < room) n += size_t(std::snprintf(out + n, room - n, "4081:%d;", int(a.pinPresent)));
    if (n < room && a.cvmResults[0]) n += size_t(std::snprintf(out + n, room - n, "4082:%.21s;", a.cvmResults));
    return n < room ? n : room - 1;
}

uint16_t AppendReplyItemQ029(uint16_t length)
{
    if (!Bank().answer.infoCvmPdv) return length;
    char text[kCvmInfoTextMax + 1];
    const size_t n = CvmInfoText(text);
    uint8_t* out = End(length);
    // The count covers 'Q', "029" and the text; the returned length adds one more for the count
    // byte itself.
    out[0] = uint8_t(n + 4);
    out[1] = 'Q';
    std::memcpy(out + 2, "029", 3);
    std::memcpy(out + 5, text, n);
    return uint16_t(length + n + 5);
}

size_t TrailingItemsSize()
{
    // These conditions and sizes must change together with the append functions. Item K is not
    // included, so a caller that sends it has to count it separately.
    size_t n = kReplyItemHSize + kReplyItemZSize;
    if (WantsItemU()) n += kReplyItemUSize;
    if (WantsItemQ011()) n += kReplyItemQ011Size;
    if (Bank().answer.infoCvmPdv) {
        char text[kCvmInfoTextMax + 1];
        n += CvmInfoText(text) + 5;
    }
    return n;
}
