// chip_precheck.cpp - the chip pre-check and the fuel product query (see chip_precheck.h).
#include "chip_precheck.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "aux_routines.h"
#include "context.h"
#include "utilities.h"
#include "chip_records.h"
#include "company_opening.h"
#include "interpdv.h"
#include "nv_memory.h"
#include "nv_pinblock.h"
#include "trn_parameters.h"
#include "pdv_reception.h"
#include "prodtarvo.h"
#include "service_fields.h"

namespace {

// A text that grows by formatted pieces and never passes its size (later pieces are cut).
class TextOut {
public:
    // A size of 0 leaves the buffer untouched; otherwise the text starts empty and terminated, so
    // it can be read even if nothing is ever added.
    TextOut(char* buffer, size_t size) : buffer_(buffer), size_(size), used_(0)
    {
        if (size_) buffer_[0] = '\0';
    }
    // Continues an existing terminated text.
    static TextOut Append(char* buffer, size_t size)
    {
        // The private constructor leaves the buffer alone; the public one would put a terminator
        // at position 0 and lose the text to be continued.
        TextOut t(buffer, size, 0);
        // The search stops at size - 1, so a buffer without a terminator counts as full and Add
        // then writes nothing.
        t.used_ = size ? strnlen(buffer, size - 1) : 0;
        return t;
    }
    void Add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        // One byte is kept for the terminator, so a buffer of 8 is full at 7 characters.
        if (used_ + 1 >= size_) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buffer_ + used_, size_ - used_, format, args);
        va_end(args);
        if (n < 0) return;
        // vsnprintf returns the length the whole piece would have needed, not what it wrote. With
        // size 8, 5 used and a piece of 4, the sum 9 is past the end, so the length becomes 7: two
        // characters went in and the text is full.
        used_ = used_ + size_t(n) < size_ ? used_ + size_t(n) : size_ - 1;
    }
    size_t Length() const { return used_; }

private:
    TextOut(char* buffer, size_t size, int) : buffer_(buffer), size_(size), used_(0) {}
    char* buffer_;
    size_t size_;
    size_t used_;
};

// The reply in Bank().reply: the request's header with result 0, then the items.
class PrecheckReply {
public:
    PrecheckReply()
    {
        BankModule& b = Bank();
        // Starting from the request's header sends its fields back unchanged, apart from the
        // message type here and the variable length that Send fills in.
        std::memcpy(b.reply, b.request, kReqHeaderSize);
        b.reply[kReqMessageType] = kReplyAccepted;
        used_ = kReqHeaderSize;
    }
    // The item's content starts at the returned position (null when it did not fit).
    uint8_t* Put(char tag, const void* data, size_t length)
    {
        BankModule& b = Bank();
        uint8_t* at = b.reply + used_;
        // The returned count covers the item's own prefix and the content. A count of 0 leaves
        // used_ where it was, so an item that does not fit is left out whole and later ones may
        // still go in.
        const size_t n = PutServiceField(at, sizeof b.reply - used_, tag, data, length);
        used_ += n;
        if (n == 0) return nullptr;
        // The content is the last part of the item, so its start is found by going back its length
        // from the end.
        return at + (n - length);
    }
    // Cursor, Room and Advance serve a builder that writes straight into the reply. The caller
    // must check Room first and then Advance by exactly the bytes written, or the next item
    // overlaps or leaves a gap.
    uint8_t* Cursor() { return Bank().reply + used_; }
    size_t Room() const { return sizeof Bank().reply - used_; }
    void Advance(size_t n) { used_ += n; }
    void Send()
    {
        BankModule& b = Bank();
        // The length counts only what follows the header and goes low byte first: 300 bytes of
        // items are stored as 2C 01.
        const uint16_t variable = uint16_t(used_ - kReqHeaderSize);
        b.reply[kReqVariableLength] = uint8_t(variable & 0xFF);
        b.reply[kReqVariableLength + 1] = uint8_t(variable >> 8);
        send_pdv_reply(b.reply, uint16_t(used_));
    }

private:
    size_t used_;
};

// This only sends the refusal; the caller must return afterwards, or a second answer would follow.
void Refuse(const char* text, const char* code = "FF")
{
    reply_error(kReplyRefused, text, code);
}

// The decimal number at the start of the text (at most 9 digits; 0 without one).
int ViewNumber(std::string_view text)
{
    int value = 0;
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    // Nine digits keep the value within an int (999999999 at most). Reading stops at the first
    // other character, so "12;X" gives 12.
    for (size_t digits = 0; i < text.size() && digits < 9 && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
        value = value * 10 + (text[i] - '0');
    return value;
}

// A 2-digit field of an entry; 0 when it is not two digits.
int TwoDigits(const char* p)
{
    // Entry fields have a fixed width and no terminator, so exactly two characters are read: "07"
    // gives 7, while "7 " gives 0.
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return 0;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

bool ProcessingCodeIs(const BrandProductEntry& e, const char* code)
{
    return std::memcmp(e.processingCode, code, 6) == 0;
}

bool BrandIs(const BrandProductEntry* e, const char* brand)
{
    // A missing entry matches no brand, so callers need no null check of their own.
    return e && std::memcmp(e->brand, brand, 3) == 0;
}

// Instalment limits over the entries that pass the filter (null: all): the number of them.
int Limits(const BrandProductEntry* entries, int count, const char* code, int* minimum, int* maximum)
{
    int lowest = 0, highest = 0, used = 0;
    for (int i = 0; entries && i < count; ++i) {
        if (code && !ProcessingCodeIs(entries[i], code)) continue;
        const int low = TwoDigits(entries[i].minInstallments);
        const int high = TwoDigits(entries[i].maxInstallments);
        // The first entry that passes sets the lowest value; without the test on used the initial
        // 0 would always win. Entries 02-06 and 03-12 give 2 and 12. A result below 1, as from
        // blank fields, is raised to 1 afterwards.
        if (used == 0 || low < lowest) lowest = low;
        if (high > highest) highest = high;
        ++used;
    }
    *minimum = lowest < 1 ? 1 : lowest;
    *maximum = highest < 1 ? 1 : highest;
    // A return of 0 tells the caller that no entry passed the filter, which the limits alone (1
    // and 1) would not show.
    return used;
}

// The company's fuel product table, loaded on first use and kept in its entry.
int CompanyFuelTable(CompanyTableEntry* company, FuelProductTable* table)
{
    *table = FuelProductTable{};
    if (!company) return 0;
    // The company entry holds the count and pointer between calls; the table is only a view of
    // them. Both are written back after the load whatever its result, so the entry matches what
    // the loader left.
    table->count = company->fuelCount;
    table->entries = static_cast<FuelProduct*>(company->fuelEntries);
    // The company code is taken as 8 plain characters, and the zeroed ninth byte ends the text.
    char code[9] = {};
    std::memcpy(code, company->companyCode, 8);
    const int loaded = LoadFuelProductTable(code, table);
    company->fuelCount = table->count;
    company->fuelEntries = table->entries;
    return loaded;
}

void RequestCompany(char code[9])
{
    std::memcpy(code, Bank().request + kReqCompany, 8);
    code[8] = '\0';
}

bool CardHasRangeFlag(const char* track, char flag)
{
    // A count of 0 and a negative result both mean that the card is in no range with this flag.
    return FindBinByFlag(Bank().currentCompany, track, flag, nullptr) > 0;
}

// Today plus the days as "ddmmyyyy" (9 bytes).
void TodayPlus(int days, char out[9])
{
    date_plus_days_ddmmyyyy(days < 0 ? 0 : days, nullptr, out);
    // When no date comes back, eight zeros keep the fixed width of the records; the ninth byte
    // copied is the terminator.
    if (!out[0]) std::memcpy(out, "00000000", 9);
}

// The card number of the track, at most 19 digits.
void CardNumber(const char* track, char out[20])
{
    PanFromTrack2(track, out);
}

// Fills the fixed-width record '1' by position. Whatever is not set stays '0', so each field must
// keep its exact place and width. q.entries must not be null, even when q.count is 0.
void BuildRecord1(const PrecheckRequest& q, bool credit, char r[kPrecheckRecord1Size])
{
    const CompanyTableEntry* company = Bank().currentCompany;
    const BrandProductEntry* entry = q.entries;
    std::memset(r, '0', kPrecheckRecord1Size);
    char text[16];
    std::snprintf(text, sizeof text, "%04d", int(kBankModuleId % 10000));
    // Numbers are formatted in text first and copied without the terminator, which would otherwise
    // overwrite the following position of the record.
    std::memcpy(r, text, 4);

    int brand = 0;
    char pan[20] = {};
    CardNumber(q.track, pan);
    uint8_t record[3];
    // The code from the card number comes first, low byte before high: 39 30 (hex) is 12345. Only
    // without one does the code of the brand entry count.
    if (brand_code_record(credit ? 1 : 2, pan, record)) brand = record[1] | record[2] << 8;
    else brand = brand_product_code(entry->type, entry);
    // The card number is needed only for the lookup above, so it is wiped before the rest of the
    // record is built.
    NV_MemWipe(pan, sizeof pan);
    std::snprintf(text, sizeof text, "%05d", brand % 100000);
    std::memcpy(r + 4, text, 5);

    r[14] = card_rule_flag(q.track, entry) ? '1' : '0';

    int minimum = 1, maximum = 1;
    // Credit prefers the limits of its 003100 products and falls back to all entries; debit always
    // takes all of them. Limits 2 and 12 are written as "0212".
    if (credit) instalment_limits_3100(q.entries, q.count, &minimum, &maximum);
    else instalment_limits(q.entries, q.count, &minimum, &maximum);
    std::snprintf(text, sizeof text, "%02d%02d", minimum % 100, maximum % 100);
    std::memcpy(r + 16, text, 4);

    int first = 0, second = 0, preDated = 0;
    day_limits(q.entries, q.count, &first, &second, &preDated);
    char date[9];
    // Only debit carries the pre-dated limit here; for credit the eight positions stay zeros.
    if (!credit) {
        TodayPlus(preDated, date);
        std::memcpy(r + 24, date, 8);
    }
    // For credit the interval comes from the first entry alone. For debit the company's own term
    // wins, and only when that is 0 does the largest interval over the entries apply.
    int days = 0;
    if (credit) days = q.count > 0 ? TwoDigits(q.entries[0].daysBetweenInstallments) : 0;
    else days = company && company->firstInstallmentTerm ? company->firstInstallmentTerm : first;
    TodayPlus(days, date);
    std::memcpy(r + 32, date, 8);

    const bool chipCard = CardHasChip(q.track) != 0;
    if (credit) {
        // chipDecision is also 0 when the request had no usable "EMV:" item. Credit then sets the
        // mark unless the card is in an 'L' range, without asking whether it has a chip; debit
        // requires a chip card.
        if (q.chipDecision == 0 && !CardHasRangeFlag(q.track, 'L')) r[40] = '1';
        if (q.chipDecision == 3) {
            r[40] = '0';
            r[9] = '0';
        }
    } else if (q.chipDecision == 0 && chipCard) {
        r[40] = '1';
    }
    // Either block, the module's or the company's, is enough to keep this position at '0',
    // whatever the request and the card allow.
    const bool blocked = Bank().blockChip || (company && company->blockChip);
    if (!blocked && q.readChip && chipCard) r[42] = '1';
}

// An operation is offered only when the company's switch is on and the products allow it. Without
// a company the whole record stays '0'.
void BuildDebitRecord2(const PrecheckRequest& q, char r[kPrecheckDebitRecord2Size])
{
    const CompanyTableEntry* company = Bank().currentCompany;
    std::memset(r, '0', kPrecheckDebitRecord2Size);
    if (!company) return;
    const char* sw = company->debitSwitches;
    uint8_t bits[2];
    operation_bits(q.entries, q.count, bits);
    auto offered = [&](int operation) { return is_operation_allowed(bits, sizeof bits, operation) ? '1' : '0'; };
    if (sw[0] == '1') r[0] = offered(1);
    // Cards in a 'B' or 'A' range are offered only the operation in position 0. Switches and
    // positions run in different orders here: switch 3 goes to position 1, switches 1 and 2 to
    // positions 2 and 3.
    if (!CardHasRangeFlag(q.track, 'B') && !CardHasRangeFlag(q.track, 'A')) {
        if (sw[3] == '1') r[1] = offered(5);
        if (sw[1] == '1') r[2] = offered(2);
        if (sw[2] == '1') r[3] = offered(3);
    }
    // This position follows the switch alone; the products have no say in it.
    r[8] = sw[5] == '1' ? '1' : '0';
}

void BuildCreditRecord2(const PrecheckRequest& q, char r[kPrecheckCreditRecord2Size])
{
    const CompanyTableEntry* company = Bank().currentCompany;
    std::memset(r, '0', kPrecheckCreditRecord2Size);
    if (!company) return;
    const char* sw = company->creditSwitches;
    uint8_t bits[2];
    operation_bits(q.entries, q.count, bits);
    auto offered = [&](int operation) { return is_operation_allowed(bits, sizeof bits, operation) ? '1' : '0'; };
    if (sw[0] == '1') r[0] = offered(9);
    if (sw[1] == '1') r[1] = offered(10);
    if (sw[2] == '1') r[2] = offered(11);
    // Transaction 9 replaces the three offers just computed, so this must come after them; the
    // switches and products no longer count for those positions.
    if (q.trn == 9) std::memcpy(r, "100", 3);
    auto on = [&](int i) { return sw[i] == '1' ? '1' : '0'; };
    r[5] = on(3);
    r[6] = on(4);
    r[8] = on(5);
    r[9] = on(6);
    // This comes last so that it overrides everything before it, including the offers of
    // transaction 9. Positions 2 and 6 to 9 are cleared, while position 5 keeps its switch.
    if (CardHasRangeFlag(q.track, 'L')) {
        r[2] = '0';
        std::memset(r + 6, '0', 4);
    }
}

// Record '3' into r (at most 52 characters): its length.
size_t BuildRecord3(char r[52])
{
    const CompanyTableEntry* company = Bank().currentCompany;
    const int32_t mk = company ? company->mkUsed : 0;
    const char* mode = mk == 2 ? "50" : mk == 3 ? "10" : "14";
    char key[32];
    // The key is padded with spaces to its full 32 characters, and strnlen allows for a stored key
    // that fills the field without a terminator.
    std::memset(key, ' ', sizeof key);
    if (company) std::memcpy(key, company->signOnKey, strnlen(company->signOnKey, sizeof key));
    size_t n = 0;
    std::memcpy(r, mode, 2);
    n = 2;
    // With mkUsed 2 the record has 2 + 16 + 2 = 20 characters: mode, first half of the key field
    // and its check code. Otherwise it has 2 + 16 + 2 + 32 = 52, exactly the size of r, so nothing
    // can be added without enlarging the caller's buffer.
    if (mk == 2) {
        std::memcpy(r + n, key, 16);
        n += 16;
        char check[2] = {};
        ComputeKeyCheckCode(key, check);
        std::memcpy(r + n, check, 2);
        n += 2;
    } else {
        std::memset(r + n, '0', 16);
        n += 16;
        std::memcpy(r + n, mode, 2);
        n += 2;
        std::memcpy(r + n, key, sizeof key);
        n += sizeof key;
    }
    // The working copy is wiped here; the caller must do the same with r after use.
    NV_MemWipe(key, sizeof key);
    return n;
}

void AppendEcho(TextOut& t, const BrandProductEntry* entry)
{
    char name[21];
    if (brand_product_name(entry, name) > 0) t.Add("ECHO:<prod>%s</prod>;", name);
    // The last piece has no closing ';', so this must be the final addition to a text.
    t.Add("SADQ:1;FLAGCHIP:1");
}

// The items that follow records '1' and '2' (and the fleet text built before them), then the send.
void FinishReply(PrecheckReply& reply, const PrecheckRequest& q, bool credit, const char* tagged, const char* fleet)
{
    BankModule& b = Bank();
    char r3[52];
    const size_t n3 = BuildRecord3(r3);
    // The key material is now in the reply as well, so its exact place there is reported. This is
    // skipped when the item did not fit, as there is no position to give.
    if (uint8_t* content = reply.Put('3', r3, n3)) MarkPdvReplyField(b.reply, content, uint16_t(n3));
    NV_MemWipe(r3, sizeof r3);
    const CompanyTableEntry* company = b.currentCompany;
    if (!credit && company) {
        char r4[8];
        // Both pieces together, "4;18;", take 5 characters, so 8 bytes are enough with the
        // terminator.
        TextOut t(r4, sizeof r4);
        const char* sw = company->debitSwitches;
        if (BrandIs(q.entries, "001")) {
            if (sw[4] == '1') t.Add("4;");
            if (sw[6] == '1') t.Add("18;");
        } else if (BrandIs(q.entries, "007")) {
            if (sw[4] == '1') t.Add("4;");
        }
        // With no piece added, item '4' is left out altogether instead of being sent empty.
        if (t.Length()) reply.Put('4', r4, t.Length());
    }
    const char tag = credit ? '5' : 'X';
    reply.Put(tag, tagged, std::strlen(tagged));
    // The fleet text goes out as a second item with the same tag, so each of the two texts has its
    // own length.
    if (fleet && fleet[0]) reply.Put(tag, fleet, std::strlen(fleet));
    if (q.readChip && CardHasChip(q.track)) {
        char group[4] = {};
        std::memcpy(group, q.entries->brand, 3);
        // An "R21" item takes at most its tag list and 75 bytes.
        if (reply.Room() >= kR21TagsOther + kR21ItemOverhead)
            reply.Advance(BuildChipParamsR21(reply.Cursor(), group, company, q.chipText, b.reply));
    }
    reply.Send();
}

// The fleet text (when the card is a fleet card) before anything is answered: false when the
// terminal already has its refusal.
bool FleetText(const PrecheckRequest& q, char* fleet, size_t size)
{
    fleet[0] = '\0';
    // An empty text is a success for other cards; FinishReply then adds no fleet item.
    if (!q.fleet) return true;
    char company[9];
    RequestCompany(company);
    const BankModule& b = Bank();
    return fleet_questions(b.request, sizeof b.request, company, fleet, size, q.entries) == 1;
}

}  // namespace

// ----- helpers over the brand entries ---------------------------------------------------------------

void operation_bits(const BrandProductEntry* entries, int count, uint8_t bits[2])
{
    struct Bit {
        const char* code;
        uint8_t byte0;
        uint8_t byte1;
    };
    // byte0 holds operations 1 to 8 and byte1 operations 9 to 16, highest bit first. Some codes
    // allow two: "932000" with 0x84 gives operations 1 and 6, "903000" with 0x90 gives 9 and 12.
    static const Bit kBits[] = {
        {"002000", 0x80, 0},    {"002800", 0x40, 0}, {"002890", 0x20, 0},    {"002899", 0x10, 0},
        {"002900", 0x08, 0},    {"932000", 0x84, 0}, {"912000", 0x82, 0},    {"922000", 0x81, 0},
        {"003000", 0, 0x80},    {"003100", 0, 0x40}, {"003800", 0, 0x20},    {"903000", 0, 0x90},
    };
    bits[0] = bits[1] = 0;
    bool matched = false;
    for (int i = 0; entries && i < count; ++i) {
        for (const Bit& b : kBits) {
            if (!ProcessingCodeIs(entries[i], b.code)) continue;
            bits[0] |= b.byte0;
            bits[1] |= b.byte1;
            matched = true;
        }
    }
    // When no entry has a known code, or there are no entries, every operation counts as allowed
    // and the company's switches alone decide.
    if (!matched) bits[0] = bits[1] = 0xFF;
}

int is_operation_allowed(const uint8_t* bits, size_t length, int number)
{
    if (!bits || number < 1 || size_t(number) > length * 8) return 0;
    const int bit = number - 1;
    // Operations count from 1: number 10 is bit 9, so byte 1 with mask 0x40. Numbers outside the
    // given bytes were answered with 0 above.
    return (bits[bit / 8] & (0x80 >> (bit % 8))) ? 1 : 0;
}

void instalment_limits(const BrandProductEntry* entries, int count, int* minimum, int* maximum)
{
    Limits(entries, count, nullptr, minimum, maximum);
}

void instalment_limits_3100(const BrandProductEntry* entries, int count, int* minimum, int* maximum)
{
    // The second pass runs only when no 003100 product exists and overwrites the 1 and 1 left by
    // the first.
    if (Limits(entries, count, "003100", minimum, maximum) == 0) Limits(entries, count, nullptr, minimum, maximum);
}

int instalment_limits_3800(const BrandProductEntry* entries, int count, int* minimum, int* maximum)
{
    // There is no fallback here: 0 means that the card has no 003800 product, and the caller then
    // leaves the limits out.
    return Limits(entries, count, "003800", minimum, maximum);
}

void day_limits(const BrandProductEntry* entries, int count, int* firstLimit, int* secondLimit, int* preDatedLimit)
{
    *firstLimit = *secondLimit = *preDatedLimit = 0;
    for (int i = 0; entries && i < count; ++i) {
        // Each maximum is kept on its own, so the three results may come from different entries. A
        // field that is not two digits counts as 0 and never raises one.
        const int first = TwoDigits(entries[i].daysBetweenInstallments);
        const int second = TwoDigits(entries[i].postDatedDays);
        const int preDated = TwoDigits(entries[i].postDatedLimitDays);
        if (first > *firstLimit) *firstLimit = first;
        if (second > *secondLimit) *secondLimit = second;
        if (preDated > *preDatedLimit) *preDatedLimit = preDated;
    }
}

int brand_product_code(char kind, const BrandProductEntry* entry)
{
    if (!entry) return 0;
    char key[6];
    // The key is brand, kind and flag, for example "001CL": five characters and the terminator
    // fill it exactly. The brand is cut at 3 because no terminator follows it in the entry.
    std::snprintf(key, sizeof key, "%.3s%c%c", entry->brand, kind, entry->flag);
    char code[kProductCodeLength + 1] = {};
    if (!GetCardProductCode(code, key)) return 0;
    return ViewNumber(std::string_view(code, kProductCodeLength));
}

size_t brand_product_name(const BrandProductEntry* entry, char out[21])
{
    out[0] = '\0';
    if (!entry) return 0;
    char key[6];
    std::snprintf(key, sizeof key, "%.3s%c%c", entry->brand, entry->type, entry->flag);
    return GetCardProductName(out, 21, key);
}

int card_rule_flag(const char* track, const BrandProductEntry* entry)
{
    // Brand 006 is excluded before the type and flag are looked at, so even a debit entry of that
    // brand gives 0.
    if (!entry || BrandIs(entry, "006")) return 0;
    if (entry->type == 'D' || entry->flag == 'A' || entry->flag == 'L' || entry->flag == 'B') return 1;
    if (!track) return 0;
    if (*track == ';') ++track;
    const char* equal = std::strchr(track, '=');
    if (!equal) return 0;
    // All five characters must be present before the fifth is read; a track that ends earlier
    // gives 0.
    for (int i = 1; i <= 5; ++i)
        if (!equal[i]) return 0;
    // In track 2 the four digits of the expiry date follow '=', so the fifth character is the
    // first digit of the service code: "=2512601" gives '6' and so 1, "=2512201" gives '2' and so
    // 0.
    const char digit = equal[5];
    return digit == '0' || digit == '5' || digit == '6' || digit == '7' ? 1 : 0;
}

int is_brand_allowed(int32_t mkUsed, const BrandProductEntry* entry)
{
    // Only mkUsed 2 restricts brands. A missing entry matches neither of them and is allowed.
    if (mkUsed == 2 && (BrandIs(entry, "002") || BrandIs(entry, "003"))) return 0;
    return 1;
}

// ----- the pre-check --------------------------------------------------------------------------------

void chip_precheck()
{
    BankModule& b = Bank();
    ValueCursor values(b.request, sizeof b.request);
    PrecheckRequest q = {};
    // The track is wiped by a destructor so that each return below clears it. It runs only after
    // the reply functions have finished with q.
    struct WipeTrack {
        char* track;
        ~WipeTrack() { NV_MemWipe(track, sizeof PrecheckRequest::track); }
    } wipe{q.track};
    // The plain values are read by position, so each Next must stay in this order, also where its
    // result is dropped.
    const std::string_view type = values.Next();
    q.cardType = type.empty() ? '\0' : type[0];
    std::string_view track = values.Next();
    if (!track.empty() && track[0] == ';') track.remove_prefix(1);
    size_t length = 0;
    while (length < track.size() && track[length] != '?' && track[length] != 0x04) ++length;
    // At least 20 characters are needed before the end mark. This check comes before the card type
    // is judged, so a short track is refused first, whatever the type.
    if (length <= 19) {
        Refuse("Modo Entrada Inv", "S4");
        return;
    }
    // A longer track is cut so that the last byte of the zeroed field remains as terminator.
    if (length >= sizeof q.track) length = sizeof q.track - 1;
    std::memcpy(q.track, track.data(), length);
    values.Next();  // kept by the terminal's dialogue, not read here

    std::string_view tagged;
    if (values.Tagged("EMV:", 0, &tagged) && ViewNumber(tagged) == 1) {
        const std::string_view chip = values.Next();
        std::memcpy(q.chipText, chip.data(), chip.size() < 32 ? chip.size() : 32);
        values.Next();
        q.chipDecision = ViewNumber(values.Next());
        q.readChip = 1;
    }
    if (values.Tagged("APCHIP:", 0, &tagged)) {
        // A list of applications overrides what "EMV:" decided: the chip is read only if the list
        // holds the number 4. "2,4,7" gives 1, "2,4X" gives 0 because of the letter, and "1,,4"
        // gives 0 because an empty value ends the list.
        q.readChip = 0;
        for (int i = 0; i < 10 && !tagged.empty(); ++i) {
            const size_t comma = tagged.find(',');
            std::string_view value = tagged.substr(0, comma);
            if (value.empty()) break;
            if (value.size() > 99) value = value.substr(0, 99);
            if (ViewNumber(value) == 4 && value.find_first_not_of("0123456789 ") == std::string_view::npos)
                q.readChip = 1;
            if (comma == std::string_view::npos) break;
            tagged.remove_prefix(comma + 1);
        }
    }
    if (values.Tagged("TRN:", 0, &tagged)) q.trn = ViewNumber(tagged);

    const CompanyTableEntry* company = b.currentCompany;
    // q.entries points into this static buffer, so its contents last only until the next call. It
    // must be cleared each time, since an empty first byte is how a failed search is recognised
    // below.
    static char entries[5 + kBrandEntriesMax * sizeof(BrandProductEntry)];
    std::memset(entries, 0, sizeof entries);
    int found = 0;
    switch (q.cardType) {
    case '4':
        Refuse("Tipo PV invalido. Use opc credito.");
        return;
    case '0': found = FindBinByType(company, q.track, 'C', entries); break;
    case '1': found = FindBinByType(company, q.track, 'D', entries); break;
    case '7': found = FindBinByFlag(company, q.track, 'B', entries); break;
    default:
        Refuse("Tipo invalido");
        return;
    }
    // A range found names its brand, kind and flag in the first entry, also without products;
    // none found and -1: the company has no BIN table at all.
    if (entries[0] == '\0') {
        Refuse(found < 0 ? "Nao ha tabela definida" : "Cartao nao configurado pelo Dravonel");
        return;
    }
    q.entries = reinterpret_cast<const BrandProductEntry*>(entries);
    // A negative result with a filled first entry becomes a count of 0: the brand is known, but
    // there are no products to loop over.
    q.count = found > 0 ? found : 0;
    q.fleet = q.cardType == '7';
    if (!is_brand_allowed(company ? company->mkUsed : 0, q.entries)) {
        Refuse("Cartao nao permitido");
        return;
    }
    DebugPrint("Pre-consulta chip: tipo %c bandeira %.3s produtos %d", q.cardType, q.entries->brand, q.count);
    // The type of the range found decides, not the card type asked for, so a fleet card ('7') can
    // take either path.
    if (q.entries->type == 'C') credit_precheck_reply(q);
    else debit_precheck_reply(q);
}

void debit_precheck_reply(const PrecheckRequest& q)
{
    static char fleet[kPrecheckTextSize];
    // The fleet text comes first because it can end in a refusal; once that has been sent, no
    // reply may be started.
    if (!FleetText(q, fleet, sizeof fleet)) return;
    PrecheckReply reply;
    char r1[kPrecheckRecord1Size];
    BuildRecord1(q, false, r1);
    reply.Put('1', r1, sizeof r1);
    char r2[kPrecheckDebitRecord2Size];
    BuildDebitRecord2(q, r2);
    reply.Put('2', r2, sizeof r2);

    const CompanyTableEntry* company = Bank().currentCompany;
    int first = 0, second = 0, preDated = 0;
    day_limits(q.entries, q.count, &first, &second, &preDated);
    char date[9];
    TodayPlus(preDated, date);
    char tagged[kPrecheckTextSize];
    TextOut t(tagged, sizeof tagged);
    t.Add("DPCHIP:%d;DATAPRE:%s;", 1, date);
    // With a term the date is given. Without one, the company's switch 7 still sends the item with
    // an empty value, and otherwise it is absent.
    const uint16_t term = company ? company->firstInstallmentTerm : 0;
    if (term) {
        TodayPlus(term, date);
        t.Add("DTPARC1:%s;", date);
    } else if (company && company->debitSwitches[7] == '1') {
        t.Add("DTPARC1:;");
    }
    AppendEcho(t, q.entries);
    FinishReply(reply, q, false, tagged, fleet);
}

void credit_precheck_reply(const PrecheckRequest& q)
{
    static char fleet[kPrecheckTextSize];
    if (!FleetText(q, fleet, sizeof fleet)) return;
    PrecheckReply reply;
    char r1[kPrecheckRecord1Size];
    BuildRecord1(q, true, r1);
    reply.Put('1', r1, sizeof r1);
    char r2[kPrecheckCreditRecord2Size];
    BuildCreditRecord2(q, r2);
    reply.Put('2', r2, sizeof r2);

    char tagged[kPrecheckTextSize];
    TextOut t(tagged, sizeof tagged);
    t.Add("DPCHIP:%d;", 1);
    int minimum = 1, maximum = 1;
    // The item appears only for cards with a 003800 product; the return value decides, since the
    // limits would read 1 and 1 either way.
    if (instalment_limits_3800(q.entries, q.count, &minimum, &maximum) > 0)
        t.Add("PARCADM:%02d,%02d;", minimum % 100, maximum % 100);
    if (BrandIs(q.entries, "006")) t.Add("CSEG:4;");
    AppendEcho(t, q.entries);
    FinishReply(reply, q, true, tagged, fleet);
}

// ----- fleet cards and fuel products ------------------------------------------------------------------

int fleet_questions(const uint8_t* request, size_t size, const char* companyCode, char* text, size_t textSize,
                    const BrandProductEntry* entries)
{
    TextOut t(text, textSize);
    t.Add("EXP_QTD:2;FUELCTRL:1;TCARTAO:%.1s;", entries && entries->type == 'C' ? "7" : "6");
    t.Add("PERG:01,KM,0,1,7;PERG:02,Matricula,0,1,11;PERG:03,Placa,0,4,8;");
    t.Add("PRODQ:%d;", 1);
    int32_t index = -1;
    FuelProductTable table = {};
    // The order matters: the index is valid only after the company was found, and only then may
    // its fuel table be loaded.
    if (!companyCode || !find_company_entry(companyCode, &index) ||
        !CompanyFuelTable(&Bank().companies[index], &table)) {
        Refuse("Nao ha tabela definida");
        return 0;
    }
    t.Add("XVENC:1;");
    if (FuelControlNetwork() != 0) t.Add("CONSPRO:1;");
    char error[64] = "";
    // The product list is appended to text directly, past the length that t remembers, so nothing
    // more may be added through t after this call.
    if (!allowed_products(text, textSize, companyCode, &table, request, size, error, sizeof error)) {
        Refuse(error);
        return 0;
    }
    return 1;
}

int allowed_products(char* out, size_t outSize, const char* companyCode, const FuelProductTable* table,
                     const uint8_t* request, size_t size, char* errorText, size_t errorSize)
{
    if (errorText && errorSize) errorText[0] = '\0';
    // A request without a product list restricts nothing: the answer is 1 and out stays as it was.
    if (!FindRequestField(request, size, "PRODC:", 0)) return 1;
    FuelSaleItem items[kAllowedProductsMax];
    const int count = ReadProductList(request, size, items, kAllowedProductsMax);
    // The list is built apart, so that out is not changed when no product turns out to be allowed.
    char list[kPrecheckTextSize];
    TextOut t(list, sizeof list);
    int found = 0;
    for (int i = 0; i < count; ++i) {
        char network[21] = {}, name[21] = {};
        // Products the company's table does not know are dropped silently; the request fails only
        // when none remains.
        if (!table || !FindFuelProduct(table, items[i].code, network, name)) continue;
        t.Add("%s,%s,%s,%s;", items[i].code, name, "", "");
        ++found;
    }
    if (found == 0) {
        DebugPrint("Empresa %.8s: nenhum produto permitido", companyCode ? companyCode : "");
        if (errorText && errorSize) std::snprintf(errorText, errorSize, "%s", "Nenhum produto permitido");
        return 0;
    }
    TextOut::Append(out, outSize).Add("PRODC:%s", list);
    return 1;
}

void product_query()
{
    BankModule& b = Bank();
    const uint8_t* request = b.request;
    const size_t size = sizeof b.request;
    char company[9];
    RequestCompany(company);
    FuelProductTable table = {};
    const char* query = FindRequestField(request, size, "CONSPRO:", 0);
    // Two queries share this function: a "CONSPRO:" value other than '1' asks for a page of the
    // company's products, while '1' or no such item checks the products named in the request.
    if (query && query[0] != '1') {
        const char* fuel = FindRequestField(request, size, "FUELCTRL:", 0);
        if (!fuel || fuel[0] != '1') {
            Refuse("Consulta nao permitida");
            return;
        }
        const char* cont = FindRequestField(request, size, "CONT:", 0);
        char position[10] = {};
        if (cont) {
            const char* cursor = cont;
            copy_to_separator(position, &cursor, ';', 9);
        }
        // Up to 9 characters are copied so that a position longer than 6 is noticed and refused
        // instead of being cut. Without "CONT:" the text is empty and the position is 0.
        if (std::strlen(position) > 6) {
            Refuse("Sequencia nao permitida");
            return;
        }
        int start = ViewNumber(position);
        // The page call moves start forward, so the original position is kept for the case where
        // not all products fit.
        const int first = start;
        static ProductListEntry items[kFuelPageMax];
        const int count = GetFuelProductPage(company, &start, items, kFuelPageMax);
        if (count <= 0) {
            Refuse("Nao ha tabela definida");
            return;
        }
        char texts[kProductTextsMax][kProductTextMax + 1] = {};
        int text = 0;
        int written = 0;
        TextOut t(texts[0], sizeof texts[0]);
        t.Add("PRODC:");
        for (int i = 0; i < count; ++i) {
            // The length is tested before a product is added, so a text can pass the break by one
            // product; the room between kProductTextBreak and kProductTextMax has to hold it.
            if (t.Length() > kProductTextBreak) {
                if (text + 1 >= kProductTextsMax) break;
                t = TextOut(texts[++text], sizeof texts[0]);
                t.Add("PRODC:");
            }
            t.Add("%s,%s,%s,%s;", items[i].number, items[i].name, "", "");
            ++written;
        }
        // Products that found no room come with the next page: its position is the one after the
        // last product written, counted as the page counts (a position past the list starts it
        // again from the first product).
        if (written < count) {
            start = first;
            // Repeating the call with the number written as page size moves start to the right
            // place: from 0 with 30 of 40 written, it covers only those 30. Overwriting items does
            // no harm, as the texts are already built.
            GetFuelProductPage(company, &start, items, written);
        }
        char next[40];
        std::snprintf(next, sizeof next, "PRODQ:%d;CONT:%d;", 1, start);
        PrecheckReply reply;
        // text is the index of the last text begun, not a count, so the loop includes it.
        for (int i = 0; i <= text; ++i) reply.Put('5', texts[i], std::strlen(texts[i]));
        reply.Put('5', next, std::strlen(next));
        reply.Put('D', "Transacao OK", 12);
        reply.Send();
        return;
    }
    CompanyFuelTable(b.currentCompany, &table);
    // The list must start empty: it stays so when the request names no products, and the reply
    // then carries only item 'D'.
    char list[kPrecheckTextSize] = "";
    char error[64] = "";
    if (!allowed_products(list, sizeof list, company, &table, request, size, error, sizeof error)) {
        Refuse(error);
        return;
    }
    PrecheckReply reply;
    reply.Put('D', "Transacao OK", 12);
    if (list[0]) reply.Put('5', list, std::strlen(list));
    reply.Send();
}
