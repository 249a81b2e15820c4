// card_data_checks.cpp - card data of a request, card range and issuer selection, and the
// issuer's rules for tracks, service code, chip, PIN and security code.
#include "card_data_checks.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "aux_routines.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "nv_memory.h"
#include "parameter_tables.h"
#include "pos_reply.h"
#include "request_field_rules.h"
#include "trace_routing.h"
#include "transaction_context.h"
#include "transaction_log_record.h"

namespace {

// Reads tagged fields from the request held by the module, selects a card range and an issuer in
// the current establishment's tables, and answers questions about tracks, service code, chip, PIN
// and security code from the issuer record's one-character switches. The searches only return a
// record; the caller passes it to the matching setter before the issuer-driven checks can see it.
// A selection is kept in g_state as table, establishment and index and is resolved again at each
// use, so it reads as nothing once another establishment is current. ParseCardTracks fills the
// transaction context that several checks read, so parsing and selecting come before checking.
const char kAuditId[] = "corvanet/cartao";
constexpr size_t kTrack2Max = 40;
constexpr size_t kTrack1Min = 20;
constexpr size_t kTrack1Max = 99;
constexpr size_t kCardholderNameMax = 26;
constexpr size_t kSecurityCodeMax = 5;
constexpr char kEot = '\x04';
constexpr size_t kLogOffsetEntryMode = 194;

// What is selected, by position in the current establishment's tables.
enum class TableKind : uint8_t { kNone, kRanges, kPrivateLabel, kIssuers };
// A value-initialised Selection means nothing selected, because kNone is the first enumerator and
// so zero; kNone has to stay first.
struct Selection {
    TableKind table;
    int32_t establishment;
    uintptr_t base;  // the table's address when selected: a reloaded table no longer matches
    int32_t index;
};

struct CardCheckState {
    int chipRead;
    Selection range;
    Selection issuer;
};
CardCheckState g_state = {};

// Gives the entry only while the index is still the current establishment, so a selection made for
// one establishment is never applied to another.
const CompanyTableEntry* SelectionEntry(int32_t index)
{
    const EstablishmentTable& t = Establishments();
    if (!t.entries || index < 0 || index >= t.count || index != CurrentRouting().current) return nullptr;
    return &t.entries[index];
}

// The table a selection kind names in an entry: records, count, width.
const char* TableOf(const CompanyTableEntry& e, TableKind kind, int32_t* count, int* width)
{
    switch (kind) {
    case TableKind::kRanges:
        *count = e.tables.rangeCount;
        *width = kRangeRecordWidth;
        return e.tables.ranges;
    case TableKind::kPrivateLabel:
        *count = e.tables.privateLabelCount;
        *width = kPrivateLabelRecordWidth;
        return e.tables.privateLabelBins;
    case TableKind::kIssuers:
        *count = e.tables.issuerCount;
        *width = kIssuerRecordWidth;
        return e.tables.issuers;
    default:
        *count = 0;
        *width = 1;
        return nullptr;
    }
}

// Every condition is checked again at each call, the index against the present count too. The
// result points into the table itself, so it should be fetched anew rather than kept across a
// reload.
const char* Resolve(const Selection& s)
{
    if (s.table == TableKind::kNone) return nullptr;
    const CompanyTableEntry* e = SelectionEntry(s.establishment);
    if (!e) return nullptr;
    int32_t count = 0;
    int width = 1;
    const char* table = TableOf(*e, s.table, &count, &width);
    if (!table || reinterpret_cast<uintptr_t>(table) != s.base || s.index < 0 || s.index >= count) return nullptr;
    return TableRecord(table, width, s.index);
}

// Selects the record p of one of the given table kinds of the current establishment.
Selection Select(const char* p, const TableKind* kinds, size_t kindCount)
{
    Selection none = {};
    const int32_t current = CurrentRouting().current;
    const CompanyTableEntry* e = SelectionEntry(current);
    if (!p || !e) return none;
    for (size_t k = 0; k < kindCount; ++k) {
        int32_t count = 0;
        int width = 1;
        const char* table = TableOf(*e, kinds[k], &count, &width);
        if (!table || count <= 0 || p < table) continue;
        const size_t offset = size_t(p - table);
        // Records lie width + 1 bytes apart, and a pointer is accepted only on a record boundary.
        // With a width of 50 the stride is 51: offset 102 is record 2, while offset 103 is
        // refused.
        const size_t stride = size_t(width) + 1;
        if (offset % stride != 0 || offset / stride >= size_t(count)) continue;
        return Selection{kinds[k], current, reinterpret_cast<uintptr_t>(table), int32_t(offset / stride)};
    }
    return none;
}

// With no issuer, or a position outside the record, the answer is '0'. Every switch therefore
// reads as off when nothing is selected, and the checks below rely on that.
char PositionOf(const char* issuer, int position)
{
    if (!issuer || position < 0 || position >= kIssuerRecordWidth) return '0';
    return issuer[position];
}

// The end of the request's fields: 30 + the length word, or the bytes received when fewer.
size_t RequestEnd()
{
    const CorvanetModule& m = Module();
    const size_t received = m.exchange.requestLength < sizeof m.exchange.request ? m.exchange.requestLength
                                                                                 : sizeof m.exchange.request;
    // With fewer bytes than the header, the length word may not have arrived, so it is not used.
    if (received < kPosHeaderSize) return received;
    // A length word of 100 claims 130 bytes: with 200 received the end is 130, with 90 received it
    // is 90. Bytes behind the claimed end are not searched.
    const size_t claimed = kPosHeaderSize + LoadLe16(m.exchange.request + kPosVariableLengthOffset);
    return claimed < received ? claimed : received;
}

// Copies at most max characters of the value into out (size > max) and terminates it.
void CopyCut(char* out, const char* value, size_t length, size_t max)
{
    const size_t n = length < max ? length : max;
    std::memcpy(out, value, n);
    out[n] = '\0';
}

// The text of a card-data value up to the next 0x04 (a leading 0x04 skipped): false when it is
// empty or longer than bound. *used is the count of characters consumed, the 0x04 included.
bool CopyUntilEot(const char* value, size_t length, char* out, size_t bound, size_t* used)
{
    size_t start = (length > 0 && value[0] == kEot) ? 1 : 0;
    const char* stop = static_cast<const char*>(std::memchr(value + start, kEot, length - start));
    // For 0x04, "ABC", 0x04, "DEF" the start is 1, the stop is at 4, the text has 3 characters and
    // 5 are consumed. The consumed count is set even when the text is then refused.
    const size_t n = stop ? size_t(stop - value) - start : length - start;
    *used = start + n + (stop ? 1 : 0);
    if (n == 0 || n > bound) return false;
    std::memcpy(out, value + start, n);
    out[n] = '\0';
    return true;
}

// Track data into out (bound characters and a terminator): a leading ';' dropped, cut at '?' or
// 0x04. Returns the count copied.
size_t CopyTrackData(const char* track, char* out, size_t bound)
{
    // One character more than the bound is examined, so that a leading ';' does not cost a
    // character of the track itself.
    const size_t length = strnlen(track, bound + 1);
    size_t i = (length > 0 && track[0] == ';') ? 1 : 0;
    size_t n = 0;
    for (; i < length && n < bound && track[i] != '?' && track[i] != kEot; ++i) out[n++] = track[i];
    out[n] = '\0';
    return n;
}

// The caller hands over its own line number, so that the audit entry points at the comparison that
// failed and not at this helper.
void AuditMismatch(const char* text, int line)
{
    WriteAuditText('C', text, kAuditId, "ConsisteTrilha_Pan_Venc_ServCode", __FILE__, line);
}

// A long reason is cut to the text buffer. The code is copied as three bytes, terminator included,
// so kCodeRefused must be at least that long.
void Refuse(char text[kRefusalTextSize], char code[3], const char* why)
{
    std::snprintf(text, kRefusalTextSize, "%s", why);
    std::memcpy(code, kCodeRefused, 3);
}

// Decides whether an issuer's product switches suit the requested kind of search. The issuer must
// not be null; an unknown kind suits no issuer, so its search finds nothing.
bool Qualifies(char kind, const char* issuer)
{
    const auto on = [issuer](int p) { return issuer[p] == '1'; };
    switch (kind) {
    case '0':
    case '4':
        return on(kIssuerCredit) || on(kIssuerPrivateLabel);
    case '1':
    case '3':
        return on(kIssuerDebit) || on(kIssuerDebit2) || on(kIssuerVoucher);
    case '5':
        // An issuer without credit is accepted even when no debit or voucher switch is on; one
        // with credit needs at least one of those three.
        return issuer[kIssuerCredit] == '0' || on(kIssuerDebit) || on(kIssuerDebit2) || on(kIssuerVoucher);
    case '6':
        return on(kIssuerRangeKind6) || on(kIssuerDebit2);
    case 'F':  // fleet ranges (FindRangeEntry)
        return on(kIssuerFleet);
    default:
        return false;
    }
}

// Goes through the table in order and returns the first range that holds the card and whose issuer
// qualifies. A matching range of an unsuitable or unknown issuer is passed over, so overlapping
// ranges of different products can coexist and their order matters.
const char* SearchRanges(const CompanyTableEntry& e, const char* table, int32_t count, int width, char kind,
                         const char* card, size_t n)
{
    if (!table) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        const char* r = TableRecord(table, width, i);
        // The lower limit is at the start of the record and the upper limit follows it; both ends
        // are included. Only the first n characters count: with n = 6 and limits starting 400000
        // and 499999, card 412345 matches and 500000 does not.
        if (std::memcmp(r, card, n) > 0 || std::memcmp(card, r + kRangeLimitWidth, n) > 0) continue;
        const char* issuer = FindIssuerRecord(e, r + kRangeIssuerOffset);
        if (issuer && Qualifies(kind, issuer)) return r;
    }
    return nullptr;
}

const char* FindRange(char kind, const char* cardData, bool privateLabelFirst)
{
    const CompanyTableEntry* e = CurrentEstablishment();
    if (!e || !cardData) return nullptr;
    size_t n = strnlen(cardData, kRangeLimitWidth);
    // An empty card number has to stop here, since a comparison of zero characters would match
    // every range.
    if (n == 0) return nullptr;
    // A private-label hit wins over the ordinary ranges; without one the search falls through to
    // them.
    if (privateLabelFirst) {
        if (const char* r = SearchRanges(*e, e->tables.privateLabelBins, e->tables.privateLabelCount,
                                         kPrivateLabelRecordWidth, kind, cardData, n))
            return r;
    }
    return SearchRanges(*e, e->tables.ranges, e->tables.rangeCount, kRangeRecordWidth, kind, cardData, n);
}

// The short-track switch comes from the selected issuer, so the code obtained for the same card
// can change with the selection.
const char* ServiceCodeOfCard(const char* cardData, char out[4])
{
    GetServiceCode(cardData, IssuerPosition(kIssuerShortTrack101), out);
    return out;
}

// One token of a prompt answer: up to max characters before one of the separators (the excess
// skipped); *stop is the separator met (consumed) or 0 at the end.
const char* TakeToken(const char* p, const char* end, const char* separators, char* out, size_t max, char* stop)
{
    size_t n = 0;
    *stop = 0;
    for (; p < end; ++p) {
        // The test for a nonzero byte is needed because strchr also finds the terminator of the
        // separator list, which would make a zero byte count as a separator.
        if (*p && std::strchr(separators, *p)) {
            *stop = *p++;
            break;
        }
        // Excess characters are dropped but still consumed, so the next token starts at the right
        // place.
        if (n < max) out[n++] = *p;
    }
    out[n] = '\0';
    return p;
}

// Splits "id:code,value,code,value;text". From "07:A,1,B,2;OK" come the id 07, the pairs A/1 and
// B/2 and the text OK, as far as the members have room. Without a ':' only the id is filled.
void ParseCnfpField(const char* p, const char* end, CollectedPrompt& entry)
{
    std::memset(&entry, 0, sizeof entry);
    char stop = 0;
    p = TakeToken(p, end, ":", entry.promptId, sizeof entry.promptId - 1, &stop);
    if (stop != ':') return;
    // When the pair table is full the loop ends and what remains, up to the next ';', becomes the
    // text.
    while (entry.pairCount < kCollectedPromptPairs && p < end && *p != ';') {
        auto& pair = entry.pairs[entry.pairCount];
        const char* codeStart = p;
        p = TakeToken(p, end, ",;", pair.code, sizeof pair.code - 1, &stop);
        if (stop != ',') {  // no value follows: what is there is the text
            // The token just read was no code, so the slot is cleared, the pair is not counted and
            // reading goes back to its start: "12:HELLO" yields no pairs and the text HELLO.
            std::memset(&pair, 0, sizeof pair);
            p = codeStart;
            break;
        }
        p = TakeToken(p, end, ",;", pair.value, sizeof pair.value - 1, &stop);
        ++entry.pairCount;
        if (stop != ',') break;  // ';' ends the pairs, and so does the end of the field
    }
    // Skips a ';' that stands where a pair could begin, as in "12:;TEXT". If the last token
    // already consumed its ';', another one is left alone and makes the text empty.
    if (p < end && *p == ';' && stop != ';') ++p;
    TakeToken(p, end, ";", entry.text, sizeof entry.text - 1, &stop);
}

}  // namespace

// ----- request fields ---------------------------------------------------------------------------

bool FindRequestValue(const char* tag, size_t position, const char** value, size_t* length)
{
    const CorvanetModule& m = Module();
    const size_t end = RequestEnd();
    const char* v = FindRequestField(m.exchange.request, end, tag, position);
    if (!v) return false;
    const size_t at = size_t(reinterpret_cast<const uint8_t*>(v) - m.exchange.request);
    // A value beginning exactly at the end is accepted with length 0, so a present but empty field
    // differs from an absent one. The value points into the request buffer and is not necessarily
    // terminated at its length, so callers must use both.
    if (at > end) return false;
    *value = v;
    *length = strnlen(v, end - at);
    return true;
}

// ----- module-wide values -------------------------------------------------------------------------

int ChipReadFlag()
{
    return g_state.chipRead;
}

void SetChipReadFlag(int on)
{
    g_state.chipRead = on ? 1 : 0;
}

const char* CurrentCardRange()
{
    return Resolve(g_state.range);
}

const char* CurrentIssuer()
{
    return Resolve(g_state.issuer);
}

// Takes only a pointer to a record in one of the current establishment's two range tables. Null or
// any other pointer clears the selection, for instance a copy of a record.
void SetCurrentCardRange(const char* range)
{
    static const TableKind kinds[] = {TableKind::kRanges, TableKind::kPrivateLabel};
    g_state.range = Select(range, kinds, 2);
}

// The issuer must be a record of the current establishment's own table; otherwise the selection is
// cleared and the switches read '0'.
void SetCurrentIssuer(const char* issuer)
{
    static const TableKind kinds[] = {TableKind::kIssuers};
    g_state.issuer = Select(issuer, kinds, 1);
}

// Drops the range and the issuer but leaves the chip-read flag, which is set separately.
void ClearCardSelection()
{
    g_state.range = Selection{};
    g_state.issuer = Selection{};
}

char IssuerPosition(int position)
{
    return PositionOf(CurrentIssuer(), position);
}

void ResetCardChecksForTest()
{
    g_state = CardCheckState{};
}

// ----- tables -------------------------------------------------------------------------------------

const char* FindIssuerEntry(const char* issuerCode)
{
    const CompanyTableEntry* e = CurrentEstablishment();
    return e ? FindIssuerRecord(*e, issuerCode) : nullptr;
}

// Kinds '0' and '4' look through the private-label table before the ordinary ranges; the other
// four use the ordinary ranges alone. The fleet kind is not accepted here and has its own entry,
// FindRangeEntry.
const char* FindCardRange(char kind, const char* cardData)
{
    switch (kind) {
    case '0':
    case '4':
        return FindRange(kind, cardData, true);
    case '1':
    case '3':
    case '5':
    case '6':
        return FindRange(kind, cardData, false);
    default:
        return nullptr;
    }
}

const char* FindRangeEntry(const char* cardData)
{
    return FindRange('F', cardData, false);
}

// The special BINs are packed without a separator byte, unlike the range tables, so the step is
// the bare width. Card data shorter than one BIN never matches.
int IsSpecialBin(const char* cardData)
{
    const CompanyTableEntry* e = CurrentEstablishment();
    if (!e || !cardData || !e->tables.specialBins || strnlen(cardData, kSpecialBinWidth) < size_t(kSpecialBinWidth))
        return 0;
    for (int32_t i = 0; i < e->tables.specialBinCount; ++i)
        if (std::memcmp(e->tables.specialBins + size_t(i) * kSpecialBinWidth, cardData, kSpecialBinWidth) == 0)
            return 1;
    return 0;
}

// Takes the 15th and 16th characters after '=', and only when at least 17 follow it: 14
// characters, then "37" and one more give 37. The result 0 stands both for digits 00 and for
// nothing usable.
int GetIssuer24ProductDigits(const char* issuer, const char* cardData)
{
    if (!issuer || !cardData || std::memcmp(issuer, "24", 2) != 0) return 0;
    const size_t length = strnlen(cardData, kTrack2Max + 1);
    const char* eq = static_cast<const char*>(std::memchr(cardData, '=', length));
    if (!eq) return 0;
    const size_t after = length - size_t(eq - cardData) - 1;
    if (after <= 16) return 0;
    const char a = eq[15], b = eq[16];
    if (a < '0' || a > '9' || b < '0' || b > '9') return 0;
    return (a - '0') * 10 + (b - '0');
}

// ----- tracks -------------------------------------------------------------------------------------

int ParseCardTracks(const char* field, size_t fieldSize)
{
    TransactionContext& ctx = Context();
    // The old values are wiped before anything can fail, so a refused field leaves no data of an
    // earlier card behind.
    NV_MemWipe(ctx.CardData, sizeof ctx.CardData);
    NV_MemWipe(ctx.Track1, sizeof ctx.Track1);
    NV_MemWipe(ctx.CardholderName, sizeof ctx.CardholderName);
    if (!field) return 0;
    size_t length = strnlen(field, fieldSize);
    if (length >= 4 && std::memcmp(field, "CMT:", 4) == 0) {
        // Makes CheckTrackParameters skip the comparison of the two tracks. The flag is only set
        // here, not reset when the prefix is missing.
        ctx.TrackOneOnlyFlag = 1;
        field += 4;
        length -= 4;
    }
    char track2[kTrack2Max + 1];
    size_t used = 0;
    // Track 2 is mandatory. For ";12345=2512?" and a 0x04, 13 characters are consumed and CardData
    // becomes "12345=2512"; track 1 is then sought from the 14th character on.
    if (!CopyUntilEot(field, length, track2, kTrack2Max, &used)) return 0;
    const bool filled = CopyTrackData(track2, ctx.CardData, sizeof ctx.CardData - 1) > 0;
    NV_MemWipe(track2, sizeof track2);
    if (!filled) return 0;

    const char* track1 = field + used;
    const size_t rest = length - used;
    const char* stop = static_cast<const char*>(std::memchr(track1, kEot, rest));
    const size_t n = stop ? size_t(stop - track1) : rest;
    // A track 1 outside 20 to 99 characters is left empty without failing the parse, since track 2
    // is enough for success.
    if (n >= kTrack1Min && n <= kTrack1Max) {
        std::memcpy(ctx.Track1, track1, n);
        ctx.Track1[n] = '\0';
        TakeCardholderName(ctx.Track1, ctx.CardholderName);
    }
    return 1;
}

// Returns the offset of the second '^', or 0 when the two separators are not both there.
// "B12^DOE/J^25" gives the name DOE/J and 9. The name is cut at 26 characters, but the offset
// still refers to the full track.
size_t TakeCardholderName(const char* track1, char name[27])
{
    name[0] = '\0';
    if (!track1) return 0;
    const size_t length = strnlen(track1, kTrack1Max + 1);
    const char* first = static_cast<const char*>(std::memchr(track1, '^', length));
    if (!first) return 0;
    const char* second =
        static_cast<const char*>(std::memchr(first + 1, '^', length - size_t(first + 1 - track1)));
    if (!second) return 0;
    CopyCut(name, first + 1, size_t(second - first - 1), kCardholderNameMax);
    return size_t(second - track1);
}

// Returns 1 only when both tracks carry the same card number, expiry and service code. Missing
// separators or too little data count as a mismatch, and each such failure is audited; a null
// argument returns 0 without an audit entry.
int ConsisteTrilha_Pan_Venc_ServCode(const char* track1, const char* cardData)
{
    if (!track1 || !cardData) return 0;
    const char* t2 = cardData[0] == ';' ? cardData + 1 : cardData;
    const size_t len2 = strnlen(t2, 37);
    const char* eq = static_cast<const char*>(std::memchr(t2, '=', len2));
    if (!eq) {
        AuditMismatch(kAuditTrack2NoSeparator, __LINE__);
        return 0;
    }
    // Four characters of expiry and three of service code must follow, otherwise the comparisons
    // at the end would read past the data.
    if (len2 - size_t(eq - t2) - 1 < 7) {
        AuditMismatch(kAuditTrackNoExpiry, __LINE__);
        return 0;
    }
    const char* t1 = track1[0] == 'B' ? track1 + 1 : track1;
    const size_t len1 = strnlen(t1, 100);
    const char* c1 = static_cast<const char*>(std::memchr(t1, '^', len1));
    if (!c1) {
        AuditMismatch(kAuditTrack1NoSeparator, __LINE__);
        return 0;
    }
    const char* c2 = static_cast<const char*>(std::memchr(c1 + 1, '^', len1 - size_t(c1 + 1 - t1)));
    if (!c2) {
        AuditMismatch(kAuditTrack1NoSeparator, __LINE__);
        return 0;
    }
    if (len1 - size_t(c2 - t1) - 1 < 7) {
        AuditMismatch(kAuditTrackNoExpiry, __LINE__);
        return 0;
    }
    const size_t pan2 = size_t(eq - t2), pan1 = size_t(c1 - t1);
    // The lengths are compared first, so that a number which is merely the beginning of the other
    // does not pass.
    if (pan2 == 0 || pan2 != pan1 || std::memcmp(t2, t1, pan2) != 0) {
        AuditMismatch(kAuditPanDiffers, __LINE__);
        return 0;
    }
    // For "1234=2512101" and "B1234^DOE^2512101" this compares 2512 with 2512, and the next step
    // 101 with 101.
    if (std::memcmp(eq + 1, c2 + 1, 4) != 0) {
        AuditMismatch(kAuditExpiryDiffers, __LINE__);
        return 0;
    }
    if (std::memcmp(eq + 5, c2 + 5, 3) != 0) {
        AuditMismatch(kAuditServiceCodeDiffers, __LINE__);
        return 0;
    }
    return 1;
}

int CheckTrackParameters(char text[kRefusalTextSize], char code[3])
{
    const char t1 = IssuerPosition(kIssuerCaptureTrack1), t2 = IssuerPosition(kIssuerCaptureTrack2);
    // This also refuses when no issuer is selected, because both switches then read '0'.
    if (t1 == '0' && t2 == '0') {
        Refuse(text, code, kTextTrackParameters);
        return 0;
    }
    const TransactionContext& ctx = Context();
    // The tracks are compared only when the issuer captures both and both were really received; in
    // the other cases there is nothing to compare and the request goes on.
    if (t1 == '1' && t2 == '1' && !ctx.TrackOneOnlyFlag && ctx.Track1[0] && ctx.CardData[0] &&
        !ConsisteTrilha_Pan_Venc_ServCode(ctx.Track1, ctx.CardData)) {
        Refuse(text, code, kTextTrackReadError);
        return 0;
    }
    return 1;
}

int IsTrack2MonthValid(const char* cardData)
{
    if (!cardData) return 0;
    const size_t length = strnlen(cardData, kTrack2Max + 1);
    const char* eq = static_cast<const char*>(std::memchr(cardData, '=', length));
    if (!eq || length - size_t(eq - cardData) - 1 < 4) return 0;
    // The expiry is year then month, so the month is the third and fourth character after '=':
    // "2512" passes, "2513" does not. Equal widths let a text comparison stand for a numeric one.
    return std::memcmp(eq + 3, "01", 2) >= 0 && std::memcmp(eq + 3, "12", 2) <= 0;
}

void GetServiceCode(const char* track2, char option, char out[4])
{
    // Whole: the PIN and chip rules read the third character also behind a shorter code.
    std::memset(out, 0, 4);
    if (!track2) return;
    const size_t length = strnlen(track2, 128);
    const char* eq = static_cast<const char*>(std::memchr(track2, '=', length));
    if (!eq) return;
    const size_t after = length - size_t(eq - track2) - 1;
    // A short track behind '=' may not hold a real service code, so 101 is put in its place. For
    // "=2512201" 7 characters follow: with the option on the result is 101, unless the layout
    // keeps the code; with it off, 201.
    if (option == '1' && after <= 13 && !LayoutRequestRules().keepsServiceCode) {
        std::memcpy(out, "101", 4);
        return;
    }
    if (after <= 4) return;
    // Fewer than three characters may remain: "=25122" gives just "2". Callers must therefore
    // expect a short or empty code.
    CopyCut(out, eq + 5, after - 4, 3);
}

// ----- security code, PIN, chip -------------------------------------------------------------------

void GetCardSecurityCode(size_t position, char out[6])
{
    out[0] = '\0';
    const char* value = nullptr;
    size_t length = 0;
    // CVV: takes precedence, and once it is present CSEG: is not consulted, even when the CVV:
    // value is empty.
    if (FindRequestValue("CVV:", position, &value, &length)) {
        // One of these single characters is an indicator and not a security code, so the output
        // stays empty.
        if (length == 1 && std::strchr("01IN", value[0])) return;
        CopyCut(out, value, length, kSecurityCodeMax);
        return;
    }
    if (FindRequestValue("CSEG:", position, &value, &length)) CopyCut(out, value, length, kSecurityCodeMax);
}

// Returns 1 when the value was emptied because the issuer's switch is off, when it has more than
// one character, or when an indicator was converted. An empty value or an indicator that is not
// converted returns 0 and stays as it is.
int AdjustCvvIndicator(char* securityCode, int kind)
{
    if (!securityCode) return 0;
    if (IssuerPosition(kind == 2 ? kIssuerCvvKeyed : kIssuerCvvSwiped) == '0') {
        securityCode[0] = '\0';
        return 1;
    }
    const size_t length = strnlen(securityCode, 2);
    if (length > 1) return 1;
    if (length == 0) return 0;
    if (IssuerPosition(kIssuerCvvIndicator) != '1') return 0;
    if (securityCode[0] == '0') {
        // With the issuer's indicator switch on, '0' becomes '1' and '1' becomes '2'. The early
        // return keeps a '0' from being moved on twice.
        securityCode[0] = '1';
        return 1;
    }
    if (securityCode[0] == '1') {
        securityCode[0] = '2';
        return 1;
    }
    return 0;
}

// The always-PIN switch outranks the service code, which counts only when its own switch is not
// '0'. Without a selected issuer no PIN is required.
int RequiresPin(const char* cardData)
{
    if (IssuerPosition(kIssuerAlwaysPin) == '1') return 1;
    if (IssuerPosition(kIssuerServiceCodePin) == '0') return 0;
    char sc[4];
    ServiceCodeOfCard(cardData, sc);
    // The third digit decides: 206 requires a PIN, 201 does not. A short code has a zero byte
    // there, which strchr would otherwise find as the list's terminator.
    return (sc[2] != '\0' && std::strchr("0567", sc[2])) ? 1 : 0;
}

// Mode '0' rules the chip out. With the service-code switch off, mode '1' alone means chip; with
// it on, the first digit must be 2 or 6, so 201 is a chip card and 101 is not.
int IsChipCard(const char* cardData, char /*fallback: the chip rule of the card alone*/)
{
    const char mode = IssuerPosition(kIssuerChipMode);
    if (mode == '0') return 0;
    if (IssuerPosition(kIssuerServiceCodeChip) == '0') return mode == '1';
    char sc[4];
    ServiceCodeOfCard(cardData, sc);
    return sc[0] == '2' || sc[0] == '6';
}

// Special BINs and cards without a valid expiry month are exempt before the card's own rule is
// asked.
int IsChipRequired(const char* cardData, char fallback)
{
    if (fallback == '0' && IssuerPosition(kIssuerChipMode) == '0') return 0;
    if (IsSpecialBin(cardData)) return 0;
    if (!IsTrack2MonthValid(cardData)) return 0;
    return IsChipCard(cardData, fallback);
}

// Returns 1 when the transaction may go on and 0 when refused with text and code. The entry mode
// is read from the log record, so that field must be filled before the call.
int RejectSwipedChipCard(char text[kRefusalTextSize], char code[3], char kind)
{
    if (ChipReadFlag()) return 1;
    if (std::memcmp(Module().logRecord[0] + kLogOffsetEntryMode, "021", 3) != 0) return 1;
    const TransactionContext& ctx = Context();
    const char mode = IssuerPosition(kIssuerChipMode);
    // Only kind '1' has the exemptions for special BINs and for an invalid expiry month; for other
    // kinds the issuer's rule applies to those cards as well.
    if (kind == '1' && (mode == '0' || IsSpecialBin(ctx.CardData) || !IsTrack2MonthValid(ctx.CardData))) return 1;
    if (mode == '0') return 1;
    bool refuse;
    // The same decision as in IsChipCard; a change to one has to be made in the other.
    if (IssuerPosition(kIssuerServiceCodeChip) == '0') {
        refuse = mode == '1';
    } else {
        char sc[4];
        ServiceCodeOfCard(ctx.CardData, sc);
        refuse = sc[0] == '2' || sc[0] == '6';
    }
    if (!refuse) return 1;
    Refuse(text, code, kTextCardNeedsChip);
    return 0;
}

// ----- tagged fields ------------------------------------------------------------------------------

void BuscaParametroTrilhaCriptografada(size_t position)
{
    TransactionContext& ctx = Context();
    const char* value = nullptr;
    size_t length = 0;
    if (FindRequestValue("TCRIP:", position, &value, &length)) {
        // Only the three settings: whatever a terminal puts behind them is not traced.
        char line[16];
        std::snprintf(line, sizeof line, "TCRIP:%.*s", int(length < 3 ? length : 3), value);
        LogTraceMessage(nullptr, 40, kAuditId, "BuscaParametroTrilhaCriptografada", __FILE__, __LINE__, line);
        // A value of one character or none leaves CipherKind unchanged. Two or three characters
        // replace it whole, the wipe keeping an old third setting from surviving a shorter value.
        if (length > 1) {
            std::memset(ctx.CipherKind, 0, sizeof ctx.CipherKind);
            std::memcpy(ctx.CipherKind, value, length < 3 ? length : 3);
            ctx.CipherFlags[kCipherPresentFlag] = 1;
        }
    } else {
        std::memset(ctx.CipherKind, 0, sizeof ctx.CipherKind);
        ctx.CipherKind[1] = '3';
        ctx.CipherFlags[kCipherPresentFlag] = 1;
    }

    const CompanyTableEntry* e = CurrentEstablishment();
    const bool mustCipher = e && e->tables.terminal && e->tables.terminal[kTerminalCardDataCipher] == '1';
    // The encrypted card fields are taken when the terminal parameters demand ciphering or
    // ChipDecision is '0'. A field that is absent keeps its earlier content, and CipherFieldsSeen
    // is set by presence, even with an empty value.
    if (mustCipher || ctx.ChipDecision == '0') {
        struct {
            const char* tag;
            char* out;
            size_t max;
        } const fields[] = {{"NUMCRP:", ctx.EncryptedPan, 24},
                            {"TR2CRP:", ctx.EncryptedTrack2, 40},
                            {"TR1CRP:", ctx.EncryptedTrack1, 100}};
        for (const auto& f : fields) {
            if (!FindRequestValue(f.tag, position, &value, &length)) continue;
            // The terminator comes on top of the maximum, so the three buffers need at least 25,
            // 41 and 101 bytes.
            CopyCut(f.out, value, length, f.max);
            ctx.CipherFieldsSeen = 1;
        }
    } else {
        // Overrides the second setting even when the request supplied one: "TCRIP:123" ends as
        // 133.
        ctx.CipherKind[1] = '3';
        ctx.CipherFieldsSeen = 1;
    }
}

void TakeCtahValue(size_t position)
{
    const char* value = nullptr;
    size_t length = 0;
    // A missing or empty field keeps the value already in the context.
    if (!FindRequestValue("CTAH:", position, &value, &length) || length == 0) return;
    TransactionContext& ctx = Context();
    CopyCut(ctx.CtahValue, value, length, sizeof ctx.CtahValue - 1);
}

int TakePeripheralCode(size_t position)
{
    const char* value = nullptr;
    size_t length = 0;
    // The field is optional: when absent, the call succeeds and the earlier code stays. When
    // present, it must be one of the four known two-character codes, or 0 is returned with nothing
    // changed.
    if (!FindRequestValue("PERIFERICO:", position, &value, &length)) return 1;
    if (length != 2) return 0;
    char c;
    if (std::memcmp(value, "04", 2) == 0) c = '1';
    else if (std::memcmp(value, "06", 2) == 0) c = '2';
    else if (std::memcmp(value, "01", 2) == 0 || std::memcmp(value, "02", 2) == 0) c = '0';
    else return 0;
    TransactionContext& ctx = Context();
    ctx.PeripheralCode[0] = c;
    ctx.PeripheralCode[1] = '\0';
    return 1;
}

// Numbers 1 to 3 lie in the first array and 4 to 6 in the second, so 5 is KeySerialNumbers2[1].
// Any other number gives null, which ends the caller's list.
char* KeySerialSlot(int n)
{
    TransactionContext& ctx = Context();
    if (n >= 1 && n <= 3) return ctx.KeySerialNumbers1[n - 1];
    if (n >= 4 && n <= 6) return ctx.KeySerialNumbers2[n - 4];
    return nullptr;
}

// Reads a list such as "1=AAA,4=BBB", which fills the first slot of each array. The first
// malformed item or unknown number ends the reading, while slots filled before it keep their new
// values.
void TakeKeySerialNumbers(size_t position)
{
    const char* value = nullptr;
    size_t length = 0;
    if (!FindRequestValue("KSNKC:", position, &value, &length)) return;
    const char* p = value;
    const char* end = value + length;
    while (p < end) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', size_t(end - p)));
        const char* stop = comma ? comma : end;
        char* slot = (stop - p >= 2 && p[1] == '=') ? KeySerialSlot(p[0] - '0') : nullptr;
        if (!slot) return;
        // At most 20 characters are kept, so a slot needs 21 bytes; "2=" empties its slot.
        CopyCut(slot, p + 2, size_t(stop - p - 2), 20);
        p = comma ? comma + 1 : end;
    }
}

int ParseCnfpFields(size_t position)
{
    TransactionContext& ctx = Context();
    const CorvanetModule& m = Module();
    const size_t end = RequestEnd();
    const char* base = reinterpret_cast<const char*>(m.exchange.request);
    // A position inside the header is moved behind it, so that header bytes are not taken for
    // fields.
    size_t at = position < kPosHeaderSize ? kPosHeaderSize : position;
    int count = 0;
    while (at < end) {
        const char* field = base + at;
        const size_t length = strnlen(field, end - at);
        // The tag is matched without regard to case. Fields beyond the table's capacity are
        // skipped, and entries behind the returned count are not cleared, so callers must go by
        // the count.
        if (count < kCollectedPromptMax && length >= 4 && strncasecmp(field, "CNFP", 4) == 0)
            ParseCnfpField(field + 4, field + length, ctx.CollectedPromptTable[count++]);
        // Fields end with a zero byte, hence the extra one; it also keeps the loop moving across
        // empty fields.
        at += length + 1;
    }
    return count;
}
