// emv_reply_items.cpp - ICC and AID lookups and the 'R' and 'X' reply items.
#include "emv_reply_items.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "audit.h"
#include "aux_routines.h"
#include "card_data_checks.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "emv_tag_rules.h"
#include "module_config.h"
#include "pos_message.h"
#include "request_field_rules.h"
#include "request_routing.h"

namespace {

const char kAuditId[] = "corvanet/emv";

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

bool IsDigits(const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// The text of length at lengthAt (3 digits) that starts at textAt; empty when it does not fit.
void TextAt(const char* aid, size_t lengthAt, size_t textAt, const char** text, size_t* length)
{
    *text = aid + textAt;
    *length = 0;
    // A length that is not numeric or would pass the end of the record gives an empty text; the
    // pointer is set in both cases, so callers need only look at the length.
    if (!IsDigits(aid + lengthAt, 3)) return;
    const size_t n = size_t(AtoiN(aid + lengthAt, 3));
    if (textAt + n <= size_t(kAidRecordWidth)) *length = n;
}

// The R21 and R02 builders test this first; the R02 builder then reads the terminal record without
// another check.
bool HasTerminalAndCrypto(const CompanyTableEntry* e)
{
    return e && e->tables.terminal && e->tables.cryptoCount > 0;
}

// A 2-character response code (missing characters as '0').
void CodeOf(const char* code, char out[2])
{
    // A null or empty code gives "00" and "5" gives "50".
    out[0] = code && code[0] ? code[0] : '0';
    out[1] = code && code[0] && code[1] ? code[1] : '0';
}

const char* IccOfAidIndex(const CompanyTableEntry* e, int index)
{
    // FindAidEntry reports -1 when it finds nothing, so a failed AID lookup can be passed straight
    // on and gives no ICC either.
    if (index < 0) return nullptr;
    char key[3];
    // ICC keys count from 1 in two digits: index 0 looks for "01". The remainder keeps the key
    // within its three bytes.
    std::snprintf(key, sizeof key, "%02u", (unsigned(index) + 1u) % 100u);
    return FindIccEntry(e, key);
}

// The layouts that ask the terminal for EMV tags: the AID's tag list with the asked tags it does
// not name appended, into out (terminated): its length. A list that would pass the 3 length
// digits goes as it is.
size_t ListWithAskedTags(const char* list, size_t n, std::initializer_list<const char*> tags, char (&out)[1024],
                         const char* function)
{
    // n comes from a three-digit length, so it is at most 999 and the list fits with its
    // terminator.
    std::memcpy(out, list, n);
    out[n] = '\0';
    size_t length = n;
    for (const char* tag : tags) length += AppendEmvTagIfMissing(out, length, sizeof out, tag);
    if (length > 999) {
        Audit(function, __LINE__, "Lista de tags do AID longa demais para as tags pedidas");
        // Cutting at n removes all the appended tags at once, so the terminal gets the AID's own
        // list and not part of the asked ones.
        out[n] = '\0';
        length = n;
    }
    return length;
}

// The start of an "R11" item: the long-form item header (1, 'X', body length), the 10-character
// head and the host data. The position after them.
size_t PutR11Head(uint8_t* at, size_t body, const char head[10], const char* data, size_t length)
{
    at[0] = 1;
    at[1] = 'X';
    // The body length is little-endian and leaves out these four header bytes. Callers check the
    // room before calling, as nothing is checked here.
    StoreLe16(at + 2, uint16_t(body));
    std::memcpy(at + 4, head, 10);
    if (length) std::memcpy(at + 14, data, length);
    return 14 + length;
}

// "R11" of the layouts that ask for tag 9F0B: the AID's first list only, behind "000".
size_t BuildR11WithAskedTags(uint8_t* at, size_t room, const char* data, size_t length, const char head[10],
                             const char* first, size_t n1)
{
    char list[1024];
    // An empty first list stays empty: tag 9F0B is then not asked for, and the length digits are
    // left out too.
    const size_t listLength = n1 ? ListWithAskedTags(first, n1, {"9F0B"}, list, "BuildR11Field") : 0;
    // The 13 are the 10-character head and "000". With 20 characters of data and a list of 40 the
    // body is 13 + 20 + 3 + 40 = 76 and the item takes 80 bytes.
    const size_t body = 13 + length + (n1 ? 3 + listLength : 0);
    if (!at || 4 + body > room) return 0;
    size_t p = PutR11Head(at, body, head, data, length);
    std::memcpy(at + p, "000", 3);
    p += 3;
    if (n1) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03zu", listLength);
        std::memcpy(at + p, digits, 3);
        std::memcpy(at + p + 3, list, listLength);
        p += 3 + listLength;
    }
    return p;
}

}  // namespace

const char* FindIccEntry(const CompanyTableEntry* e, const char key[2])
{
    if (!e || !e->tables.icc || !key) return nullptr;
    // The key is two characters without need of a terminator, and the first matching record wins.
    for (int i = 0; i < e->tables.iccCount; ++i) {
        const char* r = TableRecord(e->tables.icc, kIccRecordWidth, i);
        if (r[0] == key[0] && r[1] == key[1]) return r;
    }
    return nullptr;
}

const char* FindAidEntry(const CompanyTableEntry* e, const char* issuer, int* index)
{
    if (index) *index = -1;
    if (!e || !e->tables.aids || !issuer) return nullptr;
    for (int i = 0; i < e->tables.aidCount; ++i) {
        const char* r = TableRecord(e->tables.aids, kAidRecordWidth, i);
        // The issuer record refers to its AID by the characters at offsets 72 and 73, so issuer
        // must be at least 74 characters long. The first match wins.
        if (r[0] == issuer[72] && r[1] == issuer[73]) {
            if (index) *index = i;
            return r;
        }
    }
    return nullptr;
}

int FindAidByValue(const CompanyTableEntry* e, const char* bytes, size_t length, int* index)
{
    if (index) *index = -1;
    // The value starts at offset 4 of each record; this bound keeps the comparison inside the
    // record.
    if (!e || !e->tables.aids || !bytes || length > size_t(kAidRecordWidth) - 4) return 0;
    for (int i = 0; i < e->tables.aidCount; ++i) {
        const char* r = TableRecord(e->tables.aids, kAidRecordWidth, i);
        // Only the given length is compared, so a shorter value also matches a longer AID that
        // begins with it, and a length of 0 matches the first record.
        if (std::memcmp(r + 4, bytes, length) == 0) {
            if (index) *index = i;
            return 1;
        }
    }
    return 0;
}

void AidTexts(const char* aid, const char** first, size_t* firstLength, const char** second, size_t* secondLength)
{
    static const char kEmpty[] = "";
    *first = *second = kEmpty;
    *firstLength = *secondLength = 0;
    if (!aid) return;
    // The first text can run to 177 + 999 = 1176, exactly where the length of the second begins.
    // The results point into the table and are not terminated, so they must be used with their
    // lengths.
    TextAt(aid, 174, 177, first, firstLength);
    TextAt(aid, 1176, 1179, second, secondLength);
}

size_t BuildR03Field(uint8_t* at, size_t room, const char* code, const char* data, size_t length)
{
    // Data beyond the limit is cut without an audit entry, unlike in BuildR04Field.
    if (length > kR03Max) length = kR03Max;
    const size_t size = 6 + length;
    if (!at || size > room) return 0;
    // The length byte counts what follows it: 'R', "03", the two code characters and the data. Ten
    // characters of data give 15 in an item of 16 bytes.
    at[0] = uint8_t(length + 5);
    at[1] = 'R';
    std::memcpy(at + 2, "03", 2);
    CodeOf(code, reinterpret_cast<char*>(at + 4));
    if (length) std::memcpy(at + 6, data, length);
    return size;
}

size_t BuildR04Field(uint8_t* at, size_t room, const char* data, size_t length)
{
    // The item has a single length byte, so the excess is cut off, and the audit entry tells how
    // many characters were lost.
    if (length > kR04Max) {
        char text[80];
        std::snprintf(text, sizeof text, "Bit 55 longo demais: %zu caracteres fora do R04", length - kR04Max);
        Audit("BuildR04Field", __LINE__, text);
        length = kR04Max;
    }
    const size_t size = 4 + length;
    if (!at || size > room) return 0;
    at[0] = uint8_t(length + 3);
    at[1] = 'R';
    std::memcpy(at + 2, "04", 2);
    if (length) std::memcpy(at + 4, data, length);
    return size;
}

size_t BuildR11Field(uint8_t* at, size_t room, const char* data, size_t length, const char* code, char kind,
                     const CompanyTableEntry* entry, const char* issuer)
{
    // Only kinds '0' and '9' carry host data. Data too long for the three length digits is left
    // out whole rather than cut.
    if (kind != '0' && kind != '9') length = 0;
    if (length > 999) length = 0;
    const char *first, *second;
    size_t n1, n2;
    int index = -1;
    AidTexts(FindAidEntry(entry, issuer, &index), &first, &n1, &second, &n2);
    char c2[2];
    CodeOf(code, c2);
    char head[16];
    // Exactly 10 characters: kind '0', code "00" and 12 characters of data give "R110000012".
    // PutR11Head copies just these, without the terminator.
    std::snprintf(head, sizeof head, "R11%c0%c%c%03zu", kind, c2[0], c2[1], length);
    if (LayoutRequestRules().chipTagRules) return BuildR11WithAskedTags(at, room, data, length, head, first, n1);
    // Both texts share one three-digit length, so when the sum does not fit, both are left out and
    // the item still goes out.
    if (n1 + n2 > 999) {
        Audit("BuildR11Field", __LINE__, "Textos do AID longos demais para o R11");
        n1 = n2 = 0;
    }
    // The 16 are the 10-character head and the six digits before the texts. Data of 20 and texts
    // of 40 and 10 give a body of 86 and an item of 90 bytes.
    const size_t body = 16 + length + n1 + n2;
    if (!at || 4 + body > room || body > 0xFFFF) return 0;
    size_t p = PutR11Head(at, body, head, data, length);
    char tail[8];
    std::snprintf(tail, sizeof tail, "000%03zu", n1 + n2);
    std::memcpy(at + p, tail, 6);
    p += 6;
    if (n1) std::memcpy(at + p, first, n1);
    p += n1;
    if (n2) std::memcpy(at + p, second, n2);
    p += n2;
    return p;
}

void BuildR21Block(char out[kR21BlockSize], const char* issuer, const CompanyTableEntry& e, const char* code)
{
    std::memset(out, '0', kR21BlockSize);
    // A code that is not three digits gives -1, which matches none of the special cases below, and
    // its characters are copied unchanged.
    const int number = IsDigits(code, 3) ? AtoiN(code, 3) : -1;
    std::memcpy(out, number == 99 ? "023" : code, 3);
    // For 29 the block is the code followed by '0' throughout; BuildR21Field leaves out the AID
    // texts for the same code.
    if (number == 29) return;
    std::memcpy(out + 3, "001", 3);
    const CryptoParameterSet& b = e.cryptoB;
    // A 32-character key is preferred and fills offsets 9 to 40. A 16-character second key fills 9
    // to 24 and leaves '0' up to 40. With neither, "99" stands in place of the identifier.
    if (std::strlen(b.key) == 32) {
        out[6] = '1';
        std::memcpy(out + 7, b.identifier, 2);
        std::memcpy(out + 9, b.key, 32);
    } else if (std::strlen(b.secondKey) == 16) {
        out[6] = '0';
        std::memcpy(out + 7, "08", 2);
        std::memcpy(out + 9, b.secondKey, 16);
    } else {
        std::memcpy(out + 7, "99", 2);
    }
    out[41] = '1';
    int index = -1;
    const char* aid = FindAidEntry(&e, issuer, &index);
    char hex[16];
    // For these codes offsets 42 to 49 keep their '0' fill. The test uses the code as received, so
    // 99 is excluded although the block shows "023".
    if (aid && number != 23 && number != 24 && number != 28 && number != 99) {
        // The four digits are multiplied by 100 and written in hexadecimal: "0150" gives 15000,
        // stored as "00003A98".
        std::snprintf(hex, sizeof hex, "%08X", unsigned(AtoiN(aid + 60, 4)) * 100u);
        std::memcpy(out + 42, hex, 8);
    }
    if (const char* icc = IccOfAidIndex(&e, index)) {
        std::memcpy(out + 50, icc + 28, 2);
        // No multiplication here: "0500" gives "000001F4".
        std::snprintf(hex, sizeof hex, "%08X", unsigned(AtoiN(icc + 32, 4)));
        std::memcpy(out + 52, hex, 8);
        std::memcpy(out + 60, icc + 30, 2);
    }
}

size_t BuildR21Field(uint8_t* at, size_t room, const char* issuer, const CompanyTableEntry* e, const char* code)
{
    if (!HasTerminalAndCrypto(e) || !code) return 0;
    char block[kR21BlockSize];
    BuildR21Block(block, issuer, *e, code);
    const char *first, *second;
    size_t n1 = 0, n2 = 0;
    // Without an AID the item ends after the block, with no length digits for the texts.
    const char* aid = (IsDigits(code, 3) && AtoiN(code, 3) == 29) ? nullptr : FindAidEntry(e, issuer, nullptr);
    AidTexts(aid, &first, &n1, &second, &n2);
    char asked[1024];
    // Here the tags are asked for even when the AID's own list is empty, unlike in R11. The buffer
    // lives outside this block because first points to it until the item is written.
    if (aid && LayoutRequestRules().chipTagRules) {
        const bool trace8F = e->acquirerConfig && e->acquirerConfig->traceTagEmv == 1;
        n1 = trace8F ? ListWithAskedTags(first, n1, {"9F33", "5F24", "9F0B", "8F"}, asked, "BuildR21Field")
                     : ListWithAskedTags(first, n1, {"9F33", "5F24", "9F0B"}, asked, "BuildR21Field");
        first = asked;
    }
    // Each text has its own three length digits, hence the 6, where R11 puts one length before
    // both.
    const size_t body = 3 + kR21BlockSize + (aid ? 6 + n1 + n2 : 0);
    if (!at || 4 + body > room) return 0;
    at[0] = 1;
    at[1] = 'X';
    StoreLe16(at + 2, uint16_t(body));
    std::memcpy(at + 4, "R21", 3);
    std::memcpy(at + 7, block, kR21BlockSize);
    size_t p = 7 + kR21BlockSize;
    if (aid) {
        char length[8];
        std::snprintf(length, sizeof length, "%03zu", n1);
        std::memcpy(at + p, length, 3);
        std::memcpy(at + p + 3, first, n1);
        p += 3 + n1;
        std::snprintf(length, sizeof length, "%03zu", n2);
        std::memcpy(at + p, length, 3);
        std::memcpy(at + p + 3, second, n2);
        p += 3 + n2;
    }
    return p;
}

size_t BuildBinQueryRField(uint8_t* at, size_t room, const char* value, const char* text, const char* issuer,
                           const CompanyTableEntry* e)
{
    if (!HasTerminalAndCrypto(e) || !value || !text) return 0;
    int index = -1;
    const char* aid = FindAidEntry(e, issuer, &index);
    const char* icc = IccOfAidIndex(e, index);
    if (!aid || !icc) return 0;
    const char *first, *second;
    size_t n1, n2;
    AidTexts(aid, &first, &n1, &second, &n2);
    // A text that is too long refuses the item instead of being cut, since the length has to fit
    // the single byte at the start.
    if (n1 > kR02TextMax) {
        Audit("BuildBinQueryRField", __LINE__, "Texto do AID longo demais para o R02");
        return 0;
    }
    const size_t size = 4 + kR02BlockSize + n1;
    if (!at || size > room) return 0;
    char block[kR02BlockSize + 1];
    const int moduleId = Module().traits ? Module().traits->moduleId : 0;
    char id[16];
    std::snprintf(id, sizeof id, "%05d", moduleId % 100000);
    std::memcpy(block, id, 5);
    std::memcpy(block + 5, icc, kIccRecordWidth);
    // The fields follow one another without gaps, the ICC record from offset 5 and these seven
    // characters from 112, so a change to one width moves all that follow.
    std::memcpy(block + 112, value + 1, 7);  // its characters 2 to 8
    std::memcpy(block + 119, e->tables.terminal + 175, 4);
    const int places = e->acquirerConfig ? e->acquirerConfig->decimalPlaces : 0;
    char number[8];
    std::snprintf(number, sizeof number, "%02d", places % 100);
    std::memcpy(block + 123, number, 2);
    // Takes at most eight characters of text, so it need not be terminated when it is that long.
    PadLeft(block + 125, 8, text, strnlen(text, 8), '0');
    // Counts everything after this byte: 'R', "02", the block and the text, one less than the
    // returned size.
    at[0] = uint8_t(136 + n1);
    at[1] = 'R';
    std::memcpy(at + 2, "02", 2);
    std::memcpy(at + 4, block, kR02BlockSize);
    if (n1) std::memcpy(at + 4 + kR02BlockSize, first, n1);
    return size;
}

size_t WriteEmvReplyItem(uint8_t* at, size_t room, EmvReplyItem item, const char* code, char kind, const char* data,
                         size_t length)
{
    switch (item) {
    case EmvReplyItem::kR11:
        // The establishment and issuer are those of the current request, so both must be set
        // before the item is asked for.
        return BuildR11Field(at, room, data, length, code, kind, CurrentEstablishment(), CurrentIssuer());
    case EmvReplyItem::kR03:
        return BuildR03Field(at, room, code, data, length);
    case EmvReplyItem::kR04:
        return BuildR04Field(at, room, data, length);
    }
    return 0;
}

void InstallEmvReplyItems()
{
    // Starts from the hooks already installed and replaces one, so the others stay in force.
    HostAnswerHooks hooks = AnswerHooks();
    hooks.emvItem = WriteEmvReplyItem;
    SetHostAnswerHooks(&hooks);
}
